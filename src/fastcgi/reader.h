// The reader of one FastCGI connection, as a responder that takes one
// request at a time. Fed the bytes read from the socket in pieces of any
// size, it consumes whole records and says what happened. The replies due
// at once (GET_VALUES_RESULT, UNKNOWN_TYPE, END_REQUEST refusing a role or
// a second request id) go to its output, which the caller sends and clears
// after every call. Records for an id that is not active are ignored. A
// malformed record or a bound passed closes the connection, never the
// process. The caller's loop: feed; on request_ready serve the request
// (append_stdout to output), then end_fastcgi_request; on request_aborted
// end it likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kuv {

// Bounds of one request: past them the connection is closed, but for STDIN
// past stdin_kept, which is read and dropped. A caller may lower them
// before the first feed (the fuzz target does, to reach them).
struct fastcgi_bounds {
    size_t params_bytes = 256 * 1024; // all PARAMS content
    size_t variables = 4096;          // params kept
    size_t stdin_kept = 64 * 1024;    // the counter reads one line of the body
    size_t stdin_bytes = 1024 * 1024; // STDIN in all
};

enum class fastcgi_event {
    need_more,        // every whole record fed is consumed
    request_ready,    // request holds a whole request (params and STDIN ended)
    request_aborted,  // the server gave up the active request
    close_connection, // send output, then close the connection
};
enum class fastcgi_stage : uint8_t { idle, receiving, ready, aborted };

struct fastcgi_request {
    uint16_t id = 0; // active from BEGIN_REQUEST to end_fastcgi_request; 0: none
    fastcgi_stage stage = fastcgi_stage::idle;
    bool keep_connection = false; // false: close after end_fastcgi_request
    // The variables in the server's order, each "NAME=VALUE" and a NUL, one
    // after another in one block (fastcgi_environment points at them). A
    // pair whose name is empty or holds '=' or NUL is dropped, as in an
    // environment it would read as another variable; a value ends at its
    // first NUL, where an environment's reader would end it.
    std::string variables;
    std::string stdin_data;  // the first stdin_kept bytes of STDIN
    size_t stdin_length = 0; // every STDIN byte received
    bool params_ended = false, stdin_ended = false;
    std::string params_stream; // the PARAMS content until its end
};

struct fastcgi_reader {
    unsigned max_connections = 1, max_requests = 1; // GET_VALUES answers these
    fastcgi_bounds bounds;
    fastcgi_request request;
    std::string output;  // records to send now
    std::string pending; // fed, not consumed: a part record, what follows an event
    bool closed = false; // close_connection was said: every feed says it again
};

// Adds size bytes and consumes whole records until one gives an event; the
// bytes after that record stay pending for the next feed (size 0 is fine).
fastcgi_event feed_fastcgi(fastcgi_reader &reader, const void *data, size_t size);
// Ends the active request: appends the empty STDOUT that ends its stream and
// END_REQUEST (app_status, request complete) to output, and frees its id.
// True when the connection stays open; false: send output, then close.
bool end_fastcgi_request(fastcgi_reader &reader, uint32_t app_status);

// Sets environment to a pointer at each entry of variables (a request's
// block, above), then a null: the request's environment, in its order. The
// pointers hold while variables is not changed.
void fastcgi_environment(std::string &variables, std::vector<char *> &environment);

} // namespace kuv
