// FastCGI server harness: the program as long-lived FastCGI workers behind
// a real server, as a site owner sets it up (docs/install.md, "FastCGI"):
// nginx with fastcgi_pass and Apache with mod_proxy_fcgi, both to a unix
// socket on which spawn-fcgi started `kuv.cgi --workers 2`, and lighttpd
// with mod_fastcgi starting the program itself (bin-path, max-procs 2).
// Each server serves one or two sites (server_harness.h's site) through one
// pool of workers: the first at the server's own name, the second at the
// virtual host second_host, each site's SCRIPT_FILENAME its own
// cgi-bin/kuv.cgi, so each counts in its own kuv_index/kuv.idx. Everything
// listens on 127.0.0.1 or in the first site's directory, and is stopped by
// its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "server_harness.h"

namespace kuv_server {

enum class fastcgi_kind { nginx, lighttpd, apache };
const char *name_of(fastcgi_kind kind);
// The programs each kind needs, curl included.
std::vector<std::string> programs_of(fastcgi_kind kind);

class fastcgi_server {
public:
    // The constructor starts the workers (but under lighttpd) and the
    // server, and waits until the server accepts connections; it throws
    // std::runtime_error with the logs when it cannot. The destructor stops
    // the server, then the workers, by their pids. second may be null.
    fastcgi_server(fastcgi_kind kind, const site &first, const site *second = nullptr);
    ~fastcgi_server();
    fastcgi_server(const fastcgi_server &) = delete;
    fastcgi_server &operator=(const fastcgi_server &) = delete;

    static constexpr const char *second_host = "second.test";

    // "http://127.0.0.1:<port>" followed by path, which starts with '/'.
    std::string url(const std::string &path) const;
    // curl's arguments that ask for the second site.
    static std::vector<std::string> second_site() { return {"-H", std::string("Host: ") + second_host}; }
    std::string log() const; // the server's and the workers' logs

private:
    void write_config(fastcgi_kind kind, const site &first, const site *second);
    bool start_once();

    std::string dir_, config_, socket_;
    std::vector<std::string> argv_;
    int port_ = 0;
    pid_t pid_ = -1, workers_pid_ = -1;
};

} // namespace kuv_server
