// The worker tests' FastCGI client and program (fastcgi_harness.h).
#include "fastcgi_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "fastcgi/records.h"

namespace kuv_test {

namespace {

// Runs the program as a FastCGI worker in a child process and talks to it as a web server would.
// fastcgi_program opens the listening socket, hands it to the child as standard input and
// publishes its address in socket_path, which fastcgi_connection then connects to. A request is
// built as one string of records, sent whole, and its reply is gathered from records until the end
// of the request. Bytes read beyond one reply stay in the connection's pending buffer for the
// next. Waits for replies and for the child's end are bounded, so a hanging worker fails a test
// instead of blocking it.
constexpr int reply_wait_ms = 10000;

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte left alone, so the path stays terminated.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// The monotonic clock keeps deadlines right when the system time is set.
int64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits for the child to end within ms; its exit status, or -2 when it is
// still running, -1 when it ended by a signal.
int wait_exit(pid_t pid, int ms) {
    for (int64_t end = now_ms() + ms;;) {
        int status;
        // Polls instead of blocking. The deadline is tested after the call, so a child that has
        // already ended is seen even with ms 0.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || now_ms() > end) return -2;
        usleep(5000);
    }
}

// Also the mark by which the connection and the destructor tell a TCP address from a socket's
// path.
constexpr char tcp_prefix[] = "127.0.0.1:";

// A listening socket on a free port of 127.0.0.1; its "127.0.0.1:PORT".
int listen_on_loopback(std::string &name) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0, so the kernel picks a free one at bind, and getsockname reads it back
    // for the name.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    name = tcp_prefix + std::to_string(ntohs(address.sin_port));
    return listener;
}

// The socket type decides whether the worker sees a byte stream or packets with kept boundaries.
int listen_on_path(const std::string &path, int socket_type) {
    int listener = socket(AF_UNIX, socket_type, 0);
    sockaddr_un address = address_of(path);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

} // namespace

fastcgi_program::fastcgi_program(const std::string &directory, const std::vector<std::string> &args,
                                 const std::string &program_name, fastcgi_transport transport) {
    int listener;
    if (transport == fastcgi_transport::tcp) {
        listener = listen_on_loopback(socket_path);
    } else {
        // A fresh folder for each program keeps tests that run side by side from meeting on one
        // socket path.
        char name[] = "/tmp/kuv-fcgi-XXXXXX";
        if (!mkdtemp(name)) return;
        socket_path = std::string(name) + "/socket";
        listener = listen_on_path(socket_path, transport == fastcgi_transport::unix_packets
                                                   ? SOCK_SEQPACKET
                                                   : SOCK_STREAM);
    }
    if (listener < 0) return;
    // Everything built before fork: the child only calls what exec needs.
    std::string program = KUV_CGI_PATH, argv0 = program_name;
    std::vector<char *> argv = {argv0.data()};
    // execve wants writable char pointers, so argv points into these copies, which must not be
    // resized or destroyed before the call.
    std::vector<std::string> copies = args;
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char *no_environment[] = {nullptr};
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that crashed
        // FastCGI programs expect their listening socket as descriptor 0.
        dup2(listener, STDIN_FILENO);
        if (chdir(directory.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), no_environment);
        // _exit skips the exit handlers and the unflushed output that the child copied from the
        // test process.
        _exit(127);
    }
    // The child holds its own copy. The socket was listening before the fork, so a client can
    // connect at once and waits in the queue until the worker accepts.
    close(listener);
}

// Asks with SIGTERM, and after ten seconds forces the end with SIGKILL. Returns the exit status,
// or -1 when a signal ended the child or none was running. A second call does nothing, so a test
// may stop the program itself before the destructor does.
int fastcgi_program::stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = wait_exit(pid, 10000);
    if (status == -2) {
        kill(pid, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie.
        waitpid(pid, nullptr, 0);
        status = -1;
    }
    pid = -1;
    return status;
}

fastcgi_program::~fastcgi_program() {
    stop();
    if (!socket_path.empty() && socket_path.rfind(tcp_prefix, 0) != 0) {
        // The socket file goes first, since rmdir removes only an empty folder.
        unlink(socket_path.c_str());
        rmdir(socket_path.substr(0, socket_path.rfind('/')).c_str());
    }
}

fastcgi_connection::fastcgi_connection(const std::string &socket_path, int socket_type) {
    int connected;
    if (socket_path.rfind(tcp_prefix, 0) == 0) {
        // Close-on-exec keeps a worker started later from inheriting this connection and holding
        // it open after the test has closed it.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(socket_path.substr(sizeof tcp_prefix - 1))));
        connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        fd = socket(AF_UNIX, socket_type | SOCK_CLOEXEC, 0);
        sockaddr_un address = address_of(socket_path);
        connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (connected != 0) {
        close(fd);
        // A failed connect leaves -1, on which send() returns false.
        fd = -1;
    }
}

fastcgi_connection::~fastcgi_connection() {
    if (fd >= 0) close(fd);
}

bool fastcgi_connection::send(const std::string &bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
        // A single call may take only part of the bytes. MSG_NOSIGNAL turns a connection closed by
        // the worker into an error instead of a SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<size_t>(sent);
    }
    return true;
}

// Takes the whole records of pending into result; true when the reply is
// complete.
static bool take_records(std::string &pending, uint16_t id, bool first_part,
                  fastcgi_connection::reply &result) {
    size_t at = 0;
    // With first_part, some output is enough; this lets a test look at a reply that is still being
    // written.
    auto done = [&] { return result.ended || (first_part && !result.out.empty()); };
    while (!done() && pending.size() - at >= kuv::fastcgi_header_size) {
        kuv::fastcgi_header header =
            kuv::read_fastcgi_header(reinterpret_cast<const unsigned char *>(pending.data() + at));
        size_t size = kuv::fastcgi_header_size + header.content_length + header.padding_length;
        // A record that has only partly arrived stays in pending until more bytes come.
        if (pending.size() - at < size) break;
        std::string content = pending.substr(at + kuv::fastcgi_header_size, header.content_length);
        at += size;
        result.types.push_back(header.type);
        auto type = static_cast<kuv::fastcgi_type>(header.type);
        if (header.request_id == 0) result.management += content;
        if (type == kuv::fastcgi_type::stdout_stream && header.request_id == id) result.out += content;
        // A caller waiting with id 0 also accepts the end of any request whose protocol status is
        // not 0, that is, a refusal.
        if (type == kuv::fastcgi_type::end_request && content.size() == 8 &&
            (header.request_id == id || (id == 0 && content[4] != 0))) {
            result.ended = true;
            // The status comes highest byte first: 0, 0, 1, 2 make 258.
            for (int i = 0; i < 4; ++i)
                result.app_status = result.app_status << 8 | static_cast<unsigned char>(content[i]);
            result.protocol_status = static_cast<uint8_t>(content[4]);
        }
        // Answers to management records have no END_REQUEST after them, so the answer itself
        // completes the reply.
        if (id == 0 && (type == kuv::fastcgi_type::get_values_result ||
                        type == kuv::fastcgi_type::unknown_type))
            result.ended = true;
    }
    pending.erase(0, at);
    return done();
}

fastcgi_connection::reply fastcgi_connection::read_reply(uint16_t id, bool first_part) {
    reply result;
    // take_records runs before the first read, so a reply already held in pending is returned
    // without touching the socket. The deadline is for the whole reply, not for each read.
    for (int64_t end = now_ms() + reply_wait_ms; !take_records(pending, id, first_part, result);) {
        pollfd entry{fd, POLLIN, 0};
        if (now_ms() >= end || poll(&entry, 1, static_cast<int>(end - now_ms())) <= 0) break;
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            // End of stream or a read error. What has arrived is still returned, and ended tells
            // whether it was complete.
            result.closed = true;
            break;
        }
        pending.append(buffer, static_cast<size_t>(got));
    }
    return result;
}

bool fastcgi_connection::closed_within(int ms) const {
    for (int64_t end = now_ms() + ms; now_ms() < end;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(end - now_ms())) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // Data still arriving is read and thrown away; only end of stream or an error counts as
        // closed.
        if (got <= 0) return true;
    }
    return false;
}

std::string request_records(uint16_t id, const std::vector<std::string> &variables,
                            const std::string &body, bool keep_connection) {
    std::string out;
    // Two bytes of role, high byte first, then the flags; the other five are reserved and zero.
    const char begin[8] = {0, static_cast<char>(kuv::fastcgi_responder),
                           static_cast<char>(keep_connection ? kuv::fastcgi_keep_conn : 0)};
    kuv::append_record(out, kuv::fastcgi_type::begin_request, id, {begin, sizeof begin});
    std::string params;
    for (const std::string &variable : variables) {
        // Splits at the first equals sign, so "QUERY_STRING=a=1" has the value "a=1". Each
        // variable needs one.
        size_t equals = variable.find('=');
        kuv::append_name_value(params, std::string_view(variable).substr(0, equals),
                               std::string_view(variable).substr(equals + 1));
    }
    // A record's length field has 16 bits, so long streams are cut. The cut may fall inside a name
    // or value, and the worker has to join the pieces.
    for (size_t at = 0; at < params.size(); at += kuv::fastcgi_longest_content)
        kuv::append_record(out, kuv::fastcgi_type::params, id,
                           std::string_view(params).substr(at, kuv::fastcgi_longest_content));
    // An empty record ends a stream. It is sent even when nothing came before it, as for a request
    // without a body.
    kuv::append_record(out, kuv::fastcgi_type::params, id, {});
    for (size_t at = 0; at < body.size(); at += kuv::fastcgi_longest_content)
        kuv::append_record(out, kuv::fastcgi_type::stdin_stream, id,
                           std::string_view(body).substr(at, kuv::fastcgi_longest_content));
    kuv::append_record(out, kuv::fastcgi_type::stdin_stream, id, {});
    return out;
}

std::string fastcgi_ask(const std::string &socket_path, const std::vector<std::string> &variables,
                        const std::string &body) {
    fastcgi_connection connection(socket_path);
    // Failures come back as texts in brackets, so a test comparing the output shows which step
    // went wrong.
    if (!connection.send(request_records(1, variables, body))) return "(no connection)";
    fastcgi_connection::reply reply = connection.read_reply(1);
    if (!reply.ended) return "(no END_REQUEST)";
    return reply.out;
}

} // namespace kuv_test
