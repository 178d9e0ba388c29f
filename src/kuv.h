// The request driver: the order of a request's steps.
//
// One process serves one request: request_main sets the defaults, has the
// request and the index file read, has the hit counted, and has the counter
// picture composed and written. Every failure ends the process inside the
// failing step through error_out (message/message.h).
#pragma once

namespace kuv {

// The steps of a request that a tool may stop before, by their number in
// the whole order of steps 1 to 18.
enum class step : int {
    intake = 4,   // the CGI environment and the query text (request/intake.h)
    script = 6,   // the index file's script (index/script.h)
    query = 8,    // the query pairs after the script (request/query.h)
    count = 9,    // the hit counted (index/count.h)
    picture = 11, // the answer composed and written (picture/answers.h)
};

// Called with the step just before it starts; null in kuv.cgi. kuv-check
// follows a request through it and may end the request there by throwing.
extern void (*step_hook)(step next);

// The whole request, steps 1 to 18; returns 0. main() is only this call.
int request_main(int argc, char **argv);

} // namespace kuv
