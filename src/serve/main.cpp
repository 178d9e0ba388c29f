// kuv.cgi: one request, then the end of the process; or, started with a
// listening socket as standard input, a FastCGI responder (serve/serve.h).
#include <unistd.h>

#include "driver/request.h"
#include "http/sink.h"
#include "serve/serve.h"

// The process's one request, in static storage: among the zero-filled data
// the linker lays out in the order of a hit (cmake/hit_sections.ld), it
// takes no more pages than the hit writes, where on main's stack it would
// push every frame below it onto pages of their own. Only request_main
// reaches it, through its argument.
static kuv::request_resources held;

// By then the index file is closed and the answer gathered. finish() sends
// it with one write and closes standard output, so the server has the whole
// answer before the process is torn down; exit() would have nothing to
// flush and only run the C runtime's handlers, whose code lies apart from
// the code of a hit.
int main(int argc, char **argv) {
    // A CGI run's standard input is a pipe, a file or nothing: the one
    // system call fails at once.
    if (kuv::started_as_fastcgi()) _exit(kuv::serve_fastcgi(argc, argv));
    kuv::ignore_file_size_signal();
    int status = kuv::request_main(argc, argv, held);
    kuv::answer.finish();
    _exit(status);
}
