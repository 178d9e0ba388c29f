// kuv.cgi as a FastCGI responder: the same program, started by a web server
// (or spawn-fcgi, or systemd) with a listening socket as its standard input
// instead of as a CGI program with a request.
//
// A worker accepts one connection at a time on that socket and serves its
// requests one after another, each through request_main and end_request
// (driver/request.h) exactly as a CGI process would answer it: the request's
// FCGI_PARAMS are its environment, FCGI_STDIN its body, and the answer goes
// back as FCGI_STDOUT records. What one request took is given back before
// the next one is read, however it ended.
#pragma once

namespace kuv {

// True when standard input is a listening socket (FastCGI's
// FCGI_LISTENSOCK_FILENO): one getsockopt, which on a CGI run's pipe, file
// or closed descriptor fails at once. The one cost FastCGI adds to a hit.
bool started_as_fastcgi();

// Serves FastCGI on the listening socket of standard input until SIGTERM
// and returns the process's exit status: 0 after a SIGTERM, 2 for wrong
// arguments. With "--workers N" (1 to 256) it forks N workers that share
// the socket, replaces one that dies, and passes SIGTERM on to them and
// waits for them; without it this process is the one worker. In a worker
// SIGPIPE is ignored, a client that goes away ends only its request, and
// SIGTERM ends the process once the request in hand is answered.
// REQUIRES: started_as_fastcgi().
int serve_fastcgi(int argc, char **argv);

} // namespace kuv
