/*
 * Runs the counter program behind a real lighttpd or Apache and lets tests talk to it through
 * curl. A site lays out a document root, a cgi-bin with the program and an index file in a
 * temporary directory; http_server writes a configuration for it, starts the server on a free
 * loopback port and stops it when destroyed. Server starts and curl runs go through spawn, which
 * puts each child in a process group of its own, so a hung one can be killed with its descendants.
 * The remaining functions take answers apart: header fields, the parts of a server push, arrival
 * times and the digits drawn in a GIF.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fonts/digits.h"

namespace kuv_server {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

static double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The sbin directories are searched after PATH because servers are often installed there, while an
// ordinary user's PATH may leave them out. The first match wins; a directory is passed over, since
// X_OK on it only means it can be entered.
std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    return "";
}

// Being set is enough: a variable with an empty value counts too.
bool tools_required() { return getenv("CI") || getenv("KUV_REQUIRE_SERVERS"); }

// An empty result means that everything was found. With neither lighttpd nor curl present, the
// text begins "not installed: lighttpd, curl".
std::string missing_programs(const std::vector<std::string> &names) {
    std::string missing;
    for (const std::string &name : names)
        if (find_program(name).empty()) missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return "";
    return "not installed: " + missing + " (tests/run_all.sh installs what the tests need)";
}

// Starts argv with the two descriptors as its stdout and stderr and returns its pid, or -1 when
// fork fails. The descriptors stay the caller's to close, and the caller must reap the child.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    // Built before fork: the tests fork from several threads at once, and a
    // child must not allocate (another thread may hold the allocator's lock).
    std::vector<char *> words;
    for (const std::string &word : argv) words.push_back(const_cast<char *>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        // Parent and child both set the group, so it exists whichever of them runs first; a later
        // kill(-pid) relies on it.
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
    setpgid(0, 0);
    // The test process may die without stopping its children: take them along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the
    // descriptors they came from close.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvp(words[0], words.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied
    // from the test process; 127 is the shell's status for a command not found.
    _exit(127);
}

// The exit status of pid, or -1 when it was killed at the deadline (with its
// group) or by a signal.
static int wait_or_kill(pid_t pid, clock_type::time_point deadline) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clock_type::now() >= deadline) {
            // The negative pid addresses the whole group. The blocking waitpid after it reaps the
            // child, so no zombie stays behind.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects stdout and stderr in one loop: reading one to its end first could leave the child
// blocked on the other, full pipe. One deadline covers both the reading and the wait for the exit.
process_result run(const std::vector<std::string> &argv, int timeout_ms) {
    process_result result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        result.err = strerror(errno);
        return result;
    }
    pid_t pid = spawn(argv, out[1], err[1]);
    // While the parent holds a write end open, the read end never reports end of file and the loop
    // would run to the deadline.
    close(out[1]);
    close(err[1]);
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    bool open_fds[2] = {true, true};
    while ((open_fds[0] || open_fds[1]) && clock_type::now() < deadline) {
        // poll skips a negative descriptor and sets its revents to 0, so a stream that has ended
        // is no longer read.
        pollfd fds[2] = {{open_fds[0] ? out[0] : -1, POLLIN, 0}, {open_fds[1] ? err[0] : -1, POLLIN, 0}};
        // The 100 ms limit brings a silent child back to the deadline check.
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents as well; the read then returns 0 and marks the stream as
            // ended.
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else open_fds[i] = false;
        }
    }
    close(out[0]);
    close(err[0]);
    result.status = wait_or_kill(pid, deadline);
    return result;
}

// Empty unless the tests run as root: only root can switch users, so the configurations then name
// no user and the server runs as the caller.
std::string server_user() {
    if (geteuid() != 0) return "";
    return getpwnam("www-data") ? "www-data" : "nobody";
}

void give_to_server_user(const std::string &path) {
    std::string user = server_user();
    if (user.empty()) return;
    const passwd *entry = getpwnam(user.c_str());
    if (entry && chown(path.c_str(), entry->pw_uid, entry->pw_gid) != 0)
        throw std::runtime_error("cannot give " + path + " to " + user);
}

// The directories must exist before the program is copied and the index written into them. chmod
// follows each creation because the umask may have taken away bits the server's user needs.
site::site(const std::string &index_text) {
    // mkdtemp makes the directory private; the servers' user must get in.
    chmod(dir_.path.c_str(), 0755);
    for (const char *dir : {"htdocs", "cgi-bin", "kuv_index"}) {
        fs::create_directories(path(dir));
        chmod(path(dir).c_str(), 0755);
    }
    // The same program under two names, copied into each site so that it sits next to that site's
    // own kuv_index.
    for (const char *name : {"cgi-bin/kuv.cgi", "cgi-bin/nph-kuv.cgi"}) {
        fs::copy_file(KUV_CGI_PATH, path(name), fs::copy_options::overwrite_existing);
        chmod(path(name).c_str(), 0755);
    }
    write_index(index_text);
}

void site::write(const std::string &relative, const std::string &text) const {
    dir_.write(relative, text);
    chmod(path(relative).c_str(), 0644);
    // Only the index file needs to be writable by the server's user: the
    // program rewrites it in place and never creates files.
    if (relative.rfind("kuv_index/", 0) == 0) give_to_server_user(path(relative));
}

const char *name_of(server_kind kind) { return kind == server_kind::lighttpd ? "lighttpd" : "apache"; }

std::vector<std::string> programs_of(server_kind kind) {
    if (kind == server_kind::lighttpd) return {"lighttpd", "curl"};
    return {"apache2", "curl"};
}

// The loopback socket address of port.
struct loopback_address {
    // Large enough and suitably aligned for an IPv4 or an IPv6 address; length holds the size of
    // the one in use.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

// Port 0 is allowed and lets the kernel choose when the address is bound.
static loopback_address address_of(loopback address, int port) {
    loopback_address result;
    if (address == loopback::ipv6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&result.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        v6->sin6_addr = in6addr_loopback;
        result.length = sizeof *v6;
        result.family = AF_INET6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&result.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result.length = sizeof *v4;
    }
    return result;
}

// Binds to port 0, asks which port the kernel chose and releases it again. Nothing reserves the
// port afterwards, so callers must be ready to try another. Returns 0 when the bind fails.
int free_port(loopback where) {
    loopback_address address = address_of(where, 0);
    int fd = socket(address.family, SOCK_STREAM, 0);
    socklen_t length = address.length;
    int port = 0;
    // getsockname overwrites the address with the bound one, whose port is in network byte order.
    if (bind(fd, address.get(), address.length) == 0 && getsockname(fd, address.get(), &length) == 0)
        port = ntohs(address.family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6 *>(&address.storage)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&address.storage)->sin_port);
    close(fd);
    return port;
}

// A completed TCP connection is the whole test; no HTTP request is sent, so probing counts no
// page.
static bool accepts_connections(int port, loopback where) {
    loopback_address address = address_of(where, port);
    int fd = socket(address.family, SOCK_STREAM, 0);
    bool ok = connect(fd, address.get(), address.length) == 0;
    close(fd);
    return ok;
}

static std::string lighttpd_config(const site &site, const std::string &dir, int port,
                                   loopback address) {
    std::string user = server_user();
    std::ostringstream c;
    c << "server.document-root = \"" << site.path("htdocs") << "\"\n"
      << "server.bind = \"" << (address == loopback::ipv6 ? "[::1]" : "127.0.0.1") << "\"\n"
      << "server.port = " << port << "\n"
      << "server.errorlog = \"" << dir << "/error.log\"\n";
    if (!user.empty())
        c << "server.username = \"" << user << "\"\nserver.groupname = \"" << user << "\"\n";
    // The empty cgi.assign pair runs every file under /cgi-bin/ directly, without an interpreter.
    // setenv.add-environment needs mod_setenv.
    c << "server.modules += (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
      // Without it lighttpd holds a CGI answer until it is complete, and a
      // server-push counter would arrive as one lump at the end.
      << "server.stream-response-body = 2\n"
      << "index-file.names = (\"index.html\")\n"
      << "alias.url = (\"/cgi-bin/\" => \"" << site.path("cgi-bin") << "/\")\n"
      << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n"
      << "setenv.add-environment = (\"SECRET_TOKEN\" => \"" << http_server::secret_value << "\")\n"
      << "mimetype.assign = (\".html\" => \"text/html\", \".gif\" => \"image/gif\",\n"
      << "  \".bmp\" => \"image/bmp\", \".png\" => \"image/png\", \".txt\" => \"text/plain\")\n";
    return c.str();
}

// The pid file, the logs and the sockets all go into dir, so the server needs no system directory
// for writing and does not meet another Apache's files.
static std::string apache_config(const site &site, const std::string &dir, int port) {
    const std::string modules = "/usr/lib/apache2/modules";
    std::string user = server_user();
    std::ostringstream c;
    c << "ServerRoot \"" << dir << "\"\n"
      << "ServerName 127.0.0.1\n"
      << "Listen 127.0.0.1:" << port << "\n"
      << "PidFile \"" << dir << "/apache.pid\"\n"
      << "DefaultRuntimeDir \"" << dir << "\"\n"
      << "ErrorLog \"" << dir << "/error.log\"\n"
      << "LogLevel warn\n";
    // mod_cgid is the CGI module for threaded MPMs such as mpm_event; it hands scripts to a daemon
    // through the socket that ScriptSock names.
    for (const char *module : {"mpm_event", "authz_core", "alias", "mime", "env", "dir", "cgid"})
        c << "LoadModule " << module << "_module " << modules << "/mod_" << module << ".so\n";
    if (!user.empty()) c << "User " << user << "\nGroup " << user << "\n";
    c << "ScriptSock \"" << dir << "/cgid.sock\"\n"
      << "TypesConfig /etc/mime.types\n"
      << "DirectoryIndex index.html\n"
      << "DocumentRoot \"" << site.path("htdocs") << "\"\n"
      << "ScriptAlias /cgi-bin/ \"" << site.path("cgi-bin") << "/\"\n"
      << "SetEnv SECRET_TOKEN " << http_server::secret_value << "\n"
      << "<Directory \"" << site.root() << "\">\n  Require all granted\n</Directory>\n";
    return c.str();
}

// Returns only once the server accepts connections, otherwise throws with the logs. A throwing
// constructor runs no destructor, but each failed attempt has already ended its own process.
// more_config comes after the generated text.
http_server::http_server(server_kind kind, const site &site, loopback address, const std::string &more_config)
    : address_(address) {
    if (address == loopback::ipv6 && kind != server_kind::lighttpd)
        throw std::runtime_error("only lighttpd is started on [::1]");
    dir_ = site.path(std::string("run-") + name_of(kind));
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    // lighttpd opens its error log after it has become the server's user.
    give_to_server_user(dir_);
    config_ = dir_ + "/server.conf";
    log_ = dir_ + "/error.log";
    // A free port can be taken by someone else before the server binds it:
    // then the server exits at once, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port(address);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the server reads it. Each attempt replaces the previous file, as the port has
        // changed.
        std::ofstream(config_) << (kind == server_kind::lighttpd ? lighttpd_config(site, dir_, port_, address)
                                                                  : apache_config(site, dir_, port_))
                              << more_config;
        // -D, like Apache's -DFOREGROUND, keeps the server in the foreground. A server that went
        // into the background would exit in the process being watched and look like a failed
        // start.
        if (kind == server_kind::lighttpd)
            argv_ = {find_program("lighttpd"), "-D", "-f", config_};
        else
            argv_ = {find_program("apache2"), "-f", config_, "-DFOREGROUND"};
        if (start_once(kind)) return;
    }
    throw std::runtime_error(std::string(name_of(kind)) + " did not start:\n" + log());
}

bool http_server::start_once(server_kind) {
    pid_ = spawn_until_ready(argv_, dir_ + "/server.out", [&] { return accepts_connections(port_, address_); });
    return pid_ > 0;
}

// The guard matters: kill with 0 would signal the test's own group, and with -1 every process it
// may signal.
void stop_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Apache stops its children before it exits; the group kill after the
    // deadline catches whatever a hung server left behind.
    wait_or_kill(pid, clock_type::now() + std::chrono::seconds(10));
    kill(-pid, SIGKILL);
}

// Returns the pid of a running server, or -1 with the process already gone and reaped. Output is
// appended to log_path, so the messages of earlier attempts remain.
pid_t spawn_until_ready(const std::vector<std::string> &argv, const std::string &log_path,
                        const std::function<bool()> &ready) {
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = spawn(argv, out, out);
    close(out);
    auto deadline = clock_type::now() + std::chrono::seconds(15);
    while (clock_type::now() < deadline) {
        int status = 0;
        // Checked before ready(): if another process holds the port, it could answer the probe in
        // place of a server that has already exited.
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        if (ready()) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop_process(pid);
    return -1;
}

void http_server::stop() {
    stop_process(pid_);
    // Makes a second stop harmless, such as the destructor's after an explicit one; the old pid
    // may by then belong to another process.
    pid_ = -1;
}

http_server::~http_server() { stop(); }

std::string http_server::url(const std::string &path) const {
    const char *host = address_ == loopback::ipv6 ? "[::1]" : "127.0.0.1";
    return "http://" + std::string(host) + ":" + std::to_string(port_) + path;
}

static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

std::string http_server::log() const { return read_file(log_) + read_file(dir_ + "/server.out"); }

// Header and body go to files, which leaves stdout to the status code alone. The 90 s for the run
// exceed curl's own 60 s, so curl normally gives up first and can report why.
http_answer fetch(const std::string &url, const std::vector<std::string> &extra) {
    kuv_test::temp_dir dir;
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-D", dir.file("header"),
                                     "-o", dir.file("body"), "-w", "%{http_code}"};
    // After the defaults, so that an option given again wins: "--max-time 2" replaces the 60 s.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    process_result done = run(argv, 90000);
    http_answer answer;
    // curl prints 000 when no response came, which becomes 0; callers can test for that as "no
    // answer".
    answer.code = atoi(done.out.c_str());
    answer.header = read_file(dir.file("header"));
    answer.body = read_file(dir.file("body"));
    if (done.status != 0) answer.error = "curl exit " + std::to_string(done.status) + ": " + done.err;
    return answer;
}

// Takes the first field of that name, ignoring case, and returns its value without leading spaces.
// A missing field and an empty one both give "".
std::string header_value(const std::string &header, const std::string &name) {
    std::stringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The colon must follow the name directly: for "Content-type", 12 characters long,
        // line[12] has to be ':'. This also rules out longer names that begin the same way.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        size_t start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

std::string timed_body::whole() const {
    std::string bytes;
    for (const timed_piece &piece : pieces) bytes += piece.bytes;
    return bytes;
}

// The offset counts from 0 in the joined body. With pieces of 100 and 50 bytes, offset 99 gives
// the first piece's time, 100 the second's, and 150 gives -1.
double timed_body::arrival_of(size_t offset) const {
    size_t seen = 0;
    for (const timed_piece &piece : pieces) {
        seen += piece.bytes.size();
        if (offset < seen) return piece.at_ms;
    }
    return -1;
}

// Times count from just before curl starts, so its start-up is included; differences between
// pieces are the steadier measure. A failed pipe gives an empty result.
timed_body fetch_streaming(const std::string &url, int timeout_ms) {
    kuv_test::temp_dir dir;
    int out[2], null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    timed_body result;
    if (pipe2(out, O_CLOEXEC)) return result;
    auto start = clock_type::now();
    // -N: curl hands on every piece as it comes instead of filling a buffer.
    pid_t pid = spawn({"curl", "-sSN", "--max-time", std::to_string(timeout_ms / 1000), "-D",
                       dir.file("header"), "-o", "-", url},
                      out[1], null_fd);
    close(out[1]);
    close(null_fd);
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    char buffer[65536];
    while (clock_type::now() < deadline) {
        pollfd fd = {out[0], POLLIN, 0};
        // A quiet interval is no end of the answer: only end of file, a read error or the deadline
        // stops the loop.
        if (poll(&fd, 1, 100) <= 0) continue;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.pieces.push_back({ms_since(start), std::string(buffer, static_cast<size_t>(n))});
    }
    close(out[0]);
    wait_or_kill(pid, deadline + std::chrono::seconds(5));
    // Read after curl has ended, when the header file is complete.
    result.header = read_file(dir.file("header"));
    return result;
}

// For boundary "b", the body "--b\nT: x\n\nGIF\n--b--\n" gives one part: header "T: x\n", body
// "GIF", and end offset 13, one past the last body byte. A body that does not start with the
// boundary gives no parts.
std::vector<push_part> split_push(const std::string &body, const std::string &boundary) {
    std::vector<push_part> parts;
    const std::string opening = "--" + boundary + "\n", between = "\n--" + boundary;
    if (body.rfind(opening, 0) != 0) return parts;
    size_t position = opening.size();
    while (position < body.size()) {
        size_t header_end = body.find("\n\n", position);
        if (header_end == std::string::npos) break;
        size_t body_start = header_end + 2;
        size_t next = body.find(between, body_start);
        // A part without a boundary after it is left out, so an answer cut short shows up as fewer
        // parts.
        if (next == std::string::npos) break;
        parts.push_back({body.substr(position, header_end + 1 - position),
                         body.substr(body_start, next - body_start), next});
        position = next + between.size();
        if (body.compare(position, 3, "--\n") == 0) break; // the closing boundary
        if (body.compare(position, 1, "\n") != 0) break;
        ++position;
    }
    return parts;
}

// Cuts the frame into cells as wide as the font's strip and compares each with the ten glyphs
// stacked in it, 0 at the top. A strip 160 rows high has glyphs of 16 rows, and digit 3 starts at
// row 48. A cell that matches no glyph reads as '?'.
std::string read_digits(const kuv_test::gif_frame &frame, int font) {
    const kuv::gif_image &strip = kuv::default_digits[font];
    const int cell_width = static_cast<int>(strip.width);
    const int glyph_height = static_cast<int>(strip.height) / 10;
    // A width of 0 would keep the loop below from ever advancing.
    if (cell_width <= 0) return "<no digit font>";
    std::string digits;
    for (int x = 0; x + cell_width <= frame.width; x += cell_width) {
        char shown = '?';
        for (int digit = 0; digit < 10 && shown == '?'; ++digit) {
            // A frame of another height matches nothing, and its pixels are not compared, which
            // keeps memcmp inside the frame's rows.
            bool same = frame.height == glyph_height;
            for (int row = 0; row < glyph_height && same; ++row)
                same = memcmp(&frame.pixels[row * frame.width + x],
                              &strip.pixels[(digit * glyph_height + row) * cell_width],
                              static_cast<size_t>(cell_width)) == 0;
            if (same) shown = static_cast<char>('0' + digit);
        }
        digits += shown;
    }
    return digits;
}

} // namespace kuv_server
