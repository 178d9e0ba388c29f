// The request driver: the order of a request's steps.
//
// One process serves one request: request_main sets the defaults, has the
// request and the index file read, has the hit counted, and has the counter
// picture composed and written. Every failure ends the request inside the
// failing step through error_out (message/message.h): in kuv.cgi that ends
// the process; a process that serves more requests installs a failure exit
// that throws and calls end_request, which gives everything back. kuv.cgi's main()
// (serve/main.cpp) is request_main and the end of the answer; kuv-check and the
// tests link this layer's library and run request_main themselves.
#pragma once

#include "http/head.h"
#include "index/store.h"
#include "index/visit_filter.h"
#include "picture/compose.h"
#include "request/intake.h"
#include "request/settings.h"

namespace kuv {

// The steps of a request that a tool may stop before, in the order
// request_main runs them.
enum class step : int {
    intake,  // the CGI environment and the query text (request/intake.h)
    script,  // the index file's script (index/script.h)
    query,   // the query pairs after the script (request/query.h)
    count,   // the hit counted (index/count.h)
    picture, // the answer composed and written (picture/answers.h)
};

// Called with the step just before it starts; null in kuv.cgi. kuv-check
// follows a request through it and may end the request there by throwing.
// A named seam (README.md, "Process-wide state").
extern void (*step_hook)(step next);

// One request's state, which request_main hands each step as it needs it
// (a control &, a const cgi_env &, a counter_store &, ...), and what must be
// given back however the request ends. The settings, the environment and
// the canvas's palette are left unset here: request_main sets them before
// any step reads them, so a hit writes no byte twice. A caller may keep one
// for request after request, given back by end_request after each. The
// small values come first and the large buffers last, so that a hit writes
// few pages of it.
struct request_resources {
    control settings;     // the script's and the query's
    cgi_env env;          // what intake read; points at memory
    request_memory memory;
    http_head head;       // the answer's; the failure exit reaches it through
                          // failure_head (message/message.h) while the request runs
    int script_line = 0;  // the script line read last, for a tool's messages
    counter_canvas canvas;
    counter_store store;  // the index file, and with its descriptor every lock on it
    visit_outcome visit;  // what the reload filter made of the hit: the
                          // head points into its cookie lines until the
                          // answer is finished
    line_reader reader;   // the index file's; its 64 KiB chunk is written
                          // only as far as the file is read
};

// A server may run CGI programs with a limit on the size of the files they
// write. Crossing it raises SIGXFSZ, whose default action kills the process
// before it can answer; ignored, the write fails with EFBIG instead and the
// request answers with its message, the index file left as it was. A
// process that counts hits calls this once, before its first request
// (kuv.cgi's main, a FastCGI worker): the disposition stays for the
// process's life.
void ignore_file_size_signal();

// The whole request: the settings' defaults, then the steps above in their
// order, the index file opened with the intake and closed after the count;
// returns 0 with the answer's last bytes still gathered in the sink: the
// caller sends them (answer.flush() or finish(), http/sink.h), so that they
// can leave in one write with whatever ends the answer. The
// count hands up into held.visit what the reload filter made of the hit; the
// answer's head (held.head, http/head.h) then carries its cookies' lines
// from there, so held must stay until the answer is finished, a message's
// too. The request comes from source: by default the process's own
// environment and standard input, as a CGI server starts it.
// REQUIRES: held as constructed, or given back by end_request.
int request_main(int argc, char **argv, request_resources &held,
                 const request_source &source = process_request());

// Gives back what a request took, however it ended (returned, or left
// through a failure exit that throws): the index file and its locks, the
// request's memory, the canvas's pixels, the lock budget, the head (and
// failure_head back at the plain head) and a failed write's mark; the
// settings and the environment start afresh with the next request.
// Every way out of a request in a process that serves another after it goes
// through here. CGI's main() needs none of it: the process ends.
void end_request(request_resources &held);

} // namespace kuv
