// One FastCGI worker: the accept loop on the listening socket, a
// connection's records, and each request run as a CGI process would run it.
#pragma once

namespace kuv {

// Serves connections from the listening socket on standard input, one at a
// time, until SIGTERM; returns 0 then, or 1 when the socket fails for good.
// program is the name the requests run under (argv[0]); pool is the
// number of workers on the socket, which GET_VALUES reports as
// FCGI_MAX_CONNS and FCGI_MAX_REQS. Installs the worker's signals (SIGPIPE
// and SIGXFSZ ignored, SIGTERM noted and blocked but while it waits for a
// connection or a record) and a failure exit that throws, so that a
// message ends only its request.
// REQUIRES: standard input is a listening socket set O_NONBLOCK.
int run_worker(const char *program, unsigned pool);

} // namespace kuv
