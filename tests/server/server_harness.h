// Server harness: real HTTP servers (lighttpd, Apache) started by the tests
// themselves as child processes, from configurations written into a
// temporary directory, listening on 127.0.0.1 at free ports and stopped by
// their process id; curl as the client. The site has the layout a site owner
// gives it: htdocs/ (the pages), cgi-bin/kuv.cgi and cgi-bin/nph-kuv.cgi, and
// kuv_index/kuv.idx beside cgi-bin, where the program looks by default.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace kuv_server {

// The full path of a program found in PATH, /usr/sbin or /sbin; empty when
// it is not installed.
std::string find_program(const std::string &name);

// True when missing servers, clients or browsers must fail the tests instead
// of skipping them: under CI (CI set) and under tests/run_all.sh, which
// installs them (KUV_REQUIRE_SERVERS set).
bool tools_required();

// Empty when every named program is installed; otherwise a sentence naming
// the missing ones, for the failure or the skip message.
std::string missing_programs(const std::vector<std::string> &names);

// A finished process: its exit status (-1 when killed or not started), its
// standard output and standard error.
struct process_result {
    int status = -1;
    std::string out, err;
};
// Runs argv with the inherited environment and waits, at most timeout_ms;
// a process still running then is killed.
process_result run(const std::vector<std::string> &argv, int timeout_ms = 60000);

// Starts argv in a process group of its own, so that a timeout can stop it
// with everything it started: standard input /dev/null, standard output and
// error on the given descriptors. The child ends when the test process does.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd);
// Stops pid by SIGTERM and waits for it, at most 10 s; then kills its
// process group, which takes along whatever it left behind.
void stop_process(pid_t pid);

// Starts a server as spawn does, its output appended to log_path, and waits
// up to 15 s for ready() to say it serves: its pid then, or -1 when it ended
// first (a port another process took meanwhile) or never got ready (it is
// stopped).
pid_t spawn_until_ready(const std::vector<std::string> &argv, const std::string &log_path,
                        const std::function<bool()> &ready);

// A site: a temporary directory with htdocs/, cgi-bin/ holding copies of
// build/kuv.cgi as kuv.cgi and nph-kuv.cgi, and kuv_index/ holding kuv.idx.
// Run as root, the site is given to the servers' user (www-data), who must
// read the pages and write the index file, as on a real server.
class site {
public:
    explicit site(const std::string &index_text = "#!kuv.cgi test site\n=COUNTer\n");
    const std::string &root() const { return dir_.path; }
    std::string path(const std::string &relative) const { return dir_.file(relative); }
    void write(const std::string &relative, const std::string &text) const;
    std::string read(const std::string &relative) const { return dir_.read(relative); }
    std::string index() const { return read("kuv_index/kuv.idx"); }
    void write_index(const std::string &text) const { write("kuv_index/kuv.idx", text); }

private:
    kuv_test::temp_dir dir_;
};

// The user that servers started as root run their CGI programs as; empty
// when not running as root (then everything runs as the current user).
std::string server_user();
// Gives path to server_user(); nothing when not running as root.
void give_to_server_user(const std::string &path);

enum class server_kind { lighttpd, apache };
const char *name_of(server_kind kind);
// The server binaries each kind needs.
std::vector<std::string> programs_of(server_kind kind);

// The loopback address a server listens on.
enum class loopback { ipv4, ipv6 }; // 127.0.0.1, [::1]

// One running server for one site. The constructor writes the configuration,
// starts the server in the foreground as a child process and waits until it
// accepts connections; it throws std::runtime_error with the server's log
// when it cannot. The destructor stops it by its pid (SIGTERM, then SIGKILL).
// Every CGI program of the site also sees SECRET_TOKEN in its environment,
// set by the server configuration as a site owner might set a password.
// more_config is appended to the configuration as it is: lines a test adds
// in the server's own syntax, such as a module and its settings.
class http_server {
public:
    // Listening on [::1] is offered by lighttpd only.
    http_server(server_kind kind, const site &site, loopback address = loopback::ipv4,
                const std::string &more_config = "");
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by path,
    // which starts with '/'.
    std::string url(const std::string &path) const;
    std::string log() const; // the server's error log, for failure messages

    static constexpr const char *secret_value = "kuv-test-secret-4711";

private:
    void write_config(server_kind kind, const site &site);
    bool start_once(server_kind kind);
    void stop();

    std::string dir_; // configuration, logs and pid files
    std::string config_, log_;
    std::vector<std::string> argv_;
    int port_ = 0;
    loopback address_ = loopback::ipv4;
    pid_t pid_ = -1;
};

// A free TCP port on the loopback address, found by binding port 0.
int free_port(loopback address = loopback::ipv4);

// One HTTP answer as curl received it. header holds the status line and the
// header lines exactly as they arrived (line ends included).
struct http_answer {
    int code = 0;
    std::string header, body, error;
};
// Fetches url with curl (GET), with extra curl arguments.
http_answer fetch(const std::string &url, const std::vector<std::string> &extra = {});
// The value of header line `name` (case-insensitive), without its line end;
// empty when absent.
std::string header_value(const std::string &header, const std::string &name);

// A body read as it arrived, with the moment each piece came in.
struct timed_piece {
    double at_ms; // since the request started
    std::string bytes;
};
struct timed_body {
    std::string header;
    std::vector<timed_piece> pieces;
    std::string whole() const;
    // When the byte at `offset` of the whole body arrived.
    double arrival_of(size_t offset) const;
};
timed_body fetch_streaming(const std::string &url, int timeout_ms = 60000);

// The parts of a multipart/x-mixed-replace body: each part's own header
// lines and its body (a whole GIF), and the offset in the body where each
// part's body ends. Empty when the body has no such parts.
struct push_part {
    std::string header, body;
    size_t end_offset = 0;
};
std::vector<push_part> split_push(const std::string &body, const std::string &boundary);

// Reads the digits shown by a still counter picture drawn in digit font
// `font` with the default unit and offset: one character per cell, '?' for
// a cell that matches no glyph.
std::string read_digits(const kuv_test::gif_frame &frame, int font = 0);

} // namespace kuv_server
