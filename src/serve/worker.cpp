// One FastCGI worker (fastcgi/records.cpp draws the records).
//
// The connection is non-blocking: every wait is a ppoll with a bound, and
// the only one SIGTERM may cut short. SIGTERM stays blocked everywhere
// else, so the request in hand is never interrupted: a server-push answer
// runs to its last part, and the worker exits after it.
#include "serve/worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/request.h"
#include "fastcgi/reader.h"
#include "fastcgi/records.h"
#include "http/sink.h"
#include "message/message.h"
#include "request/intake.h"

namespace kuv {

namespace {

// A connection that brings no whole record for this long, or takes none of
// our bytes, is closed: a stalled server must not hold the worker.
constexpr int64_t stall_ms = 30000;
// What the server sent and nobody read, read and dropped before the close
// so that the close is not a reset.
constexpr size_t drain_bytes = 1024 * 1024;

volatile sig_atomic_t stopping = 0;
void note_stop(int) { stopping = 1; }

// The mask while the worker waits: the worker's own, with SIGTERM open.
sigset_t waiting_mask;

// The failure exit of a worker: only the request ends. serve_request
// catches it, sends the message's answer as it sends any answer's end, and
// gives the request back.
struct request_ended {};
[[noreturn]] void end_only_the_request(const char *) { throw request_ended{}; }

void install_worker_signals() {
    signal(SIGPIPE, SIG_IGN);
    ignore_file_size_signal();
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
}

int64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready for events or deadline (ms on the monotonic
// clock) passes: 1 ready, 0 timed out, -1 a signal (SIGTERM) or an error.
int wait_for(int fd, short events, int64_t deadline) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return 0;
    timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    pollfd entry{fd, events, 0};
    int ready = ppoll(&entry, 1, deadline == INT64_MAX ? nullptr : &timeout, &waiting_mask);
    return ready > 0 ? 1 : ready;
}

// Waits for a connection on the listening socket that the workers share.
// A poll on it would wake every idle worker for each connection, and all
// but one would find nothing to accept: an epoll instance of the worker's
// own with EPOLLEXCLUSIVE wakes one of them (at c = 32 under lighttpd the
// woken crowd cost a fifth of the requests a second). Where epoll cannot
// be had, the plain wait.
class connection_wait {
  public:
    connection_wait() {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event listening{};
        listening.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (epoll >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &listening) != 0) {
            close(epoll);
            epoll = -1;
        }
    }
    ~connection_wait() {
        if (epoll >= 0) close(epoll);
    }
    connection_wait(const connection_wait &) = delete;
    connection_wait &operator=(const connection_wait &) = delete;
    void operator()() const {
        if (epoll < 0) {
            wait_for(STDIN_FILENO, POLLIN, INT64_MAX);
            return;
        }
        epoll_event ready;
        epoll_pwait(epoll, &ready, 1, -1, &waiting_mask);
    }

  private:
    int epoll = -1;
};

struct connection {
    int fd;
    fastcgi_reader reader;
    bool gone = false;      // broken, closed by the server or stalled: no more bytes go
    bool delivered = false; // the request in hand has sent part of its answer
    std::string records;    // what deliver sends, reused
    // The request's environment and index folder, reused from request to
    // request.
    std::vector<char *> environment;
    std::string index_dir;
};

// Sends all of data, waiting while the server's buffer is full; false (and
// the connection gone) when the server has gone or stalls.
bool send_all(connection &c, const char *data, size_t length) {
    while (!c.gone && length > 0) {
        ssize_t sent = send(c.fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
        } else if (sent < 0 && errno == EAGAIN) {
            // SIGTERM does not cut this wait: the answer in hand goes out.
            int64_t deadline = now_ms() + stall_ms;
            int ready;
            do ready = wait_for(c.fd, POLLOUT, deadline);
            while (ready < 0 && errno == EINTR);
            if (ready <= 0) c.gone = true;
        } else {
            c.gone = true; // EPIPE, a reset: the client has gone
        }
    }
    return !c.gone;
}

// Sends the reader's replies due now (GET_VALUES_RESULT, UNKNOWN_TYPE,
// refusals, END_REQUEST).
bool send_output(connection &c) {
    bool sent = send_all(c, c.reader.output.data(), c.reader.output.size());
    c.reader.output.clear();
    return sent;
}

// Reads what the server sent; 0 when the connection is to close: closed
// by the server, broken, no whole record for stall_ms, or SIGTERM with no
// request begun.
size_t receive(connection &c, char *buffer, size_t size, int64_t deadline) {
    for (;;) {
        ssize_t got = read(c.fd, buffer, size);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
        if (errno == EINTR) continue;
        int ready = wait_for(c.fd, POLLIN, deadline);
        if (ready == 0) return 0;
        if (ready < 0 && (errno != EINTR || (stopping && c.reader.request.id == 0))) return 0;
    }
}

// While the answer goes out: what the server sent meanwhile, an
// ABORT_REQUEST or a refused second request, is read without waiting.
// False when the request is to end (aborted, or the connection is done).
bool still_wanted(connection &c) {
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) return !(c.gone = true);
        fastcgi_event event = feed_fastcgi(c.reader, buffer, static_cast<size_t>(got));
        if (!send_output(c)) return false;
        if (event == fastcgi_event::close_connection) return !(c.gone = true);
        if (event == fastcgi_event::request_aborted) return false;
    }
}

// The sink's deliver: the gathered bytes as STDOUT records, sent at once,
// so that each part of a server-push answer reaches the server when due.
bool deliver_records(void *context, const unsigned char *data, size_t length) {
    connection &c = *static_cast<connection *>(context);
    // The first flush of a request is usually its whole answer: the look
    // for an ABORT is left to the parts after it.
    if (c.delivered && !still_wanted(c)) return false;
    c.delivered = true;
    c.records.clear();
    append_stdout(c.records, c.reader.request.id,
                  {reinterpret_cast<const char *>(data), length});
    return send_all(c, c.records.data(), c.records.size());
}

// "<folder of SCRIPT_FILENAME>/../kuv_index" into folder: where a CGI
// server, which starts the program in its own folder, has it find
// "../kuv_index". Empty when the request names no absolute script.
void index_dir_of(char *const *environment, std::string &folder) {
    folder.clear();
    const char *script = environment_value(environment, "SCRIPT_FILENAME");
    if (!script || script[0] != '/') return;
    const char *slash = strrchr(script, '/');
    folder.assign(script, static_cast<size_t>(slash - script));
    folder += "/../kuv_index";
}

// Runs the ready request as a CGI process with its variables and body
// would, and gives back everything it took, however it ended.
void serve_request(connection &c, char *program) {
    fastcgi_request &request = c.reader.request;
    // Out of the reader's hands: a record read while the answer goes out
    // may close the connection, and the reader then frees what it holds.
    std::string variables = std::move(request.variables);
    std::string body = std::move(request.stdin_data);
    fastcgi_environment(variables, c.environment);
    index_dir_of(c.environment.data(), c.index_dir);

    request_source source{c.environment.data(), body.data(), body.size(),
                          c.index_dir.empty() ? nullptr : c.index_dir.c_str()};
    char *argv[] = {program, nullptr};
    request_resources held;
    c.delivered = false;
    answer.deliver = deliver_records;
    answer.deliver_context = &c;
    try {
        request_main(1, argv, held, source);
    } catch (const request_ended &) {
    }
    // The request leaves its answer's last bytes gathered: they go out with
    // the records that end the request (serve_connection), in one send where
    // a flush here would make two. Only after a part has gone out can the
    // server have aborted the request.
    std::string_view rest = answer.take_gathered();
    if (!rest.empty() && (!c.delivered || still_wanted(c)))
        append_stdout(c.reader.output, c.reader.request.id, rest);
    end_request(held);
    answer.deliver = nullptr;
    answer.deliver_context = nullptr;
}

// Reads and drops what the server has sent and nobody read, within a
// bound, then closes: unread bytes would make the close a reset, and a
// reset can cost the server the end of an answer it has not read yet.
// Nothing is waited for: every request is answered after its whole input
// came, and a server that aborted or broke the protocol sends no more.
void close_connection(connection &c) {
    char buffer[16384];
    for (size_t dropped = 0; !c.gone && dropped < drain_bytes;) {
        ssize_t got = read(c.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        dropped += static_cast<size_t>(got);
    }
    close(c.fd);
}

// Serves one connection's requests until it closes.
void serve_connection(int fd, char *program, unsigned pool) {
    connection c{fd, {}, false, false, {}, {}, {}};
    c.reader.max_connections = c.reader.max_requests = pool; // one request per worker
    char buffer[16384];
    for (;;) {
        fastcgi_event event = feed_fastcgi(c.reader, nullptr, 0);
        int64_t deadline = now_ms() + stall_ms;
        while (event == fastcgi_event::need_more && send_output(c)) {
            size_t held = c.reader.pending.size();
            size_t got = receive(c, buffer, sizeof buffer, deadline);
            if (got == 0) break;
            event = feed_fastcgi(c.reader, buffer, got);
            // A record taken: the stall bound starts again.
            if (c.reader.pending.size() < held + got) deadline = now_ms() + stall_ms;
        }
        if (event == fastcgi_event::need_more || !send_output(c) ||
            event == fastcgi_event::close_connection)
            break;
        if (event == fastcgi_event::request_ready) serve_request(c, program);
        bool keep = end_fastcgi_request(c.reader, 0);
        if (!send_output(c) || !keep || stopping) break;
    }
    close_connection(c);
}

// "nph-..." or not, the server writes the status line of a FastCGI
// answer: the request runs under the name without "nph-", and answers with
// the head a CGI program's answer has.
std::string request_program_name(const char *program) {
    const char *slash = strrchr(program, '/');
    std::string name = slash ? slash + 1 : program;
    if (name.rfind("nph-", 0) == 0) name.erase(0, 4);
    return name;
}

} // namespace

int run_worker(const char *program, unsigned pool) {
    install_worker_signals();
    error_exit = end_only_the_request;
    std::string name = request_program_name(program);
    const connection_wait wait_for_connection;
    while (!stopping) {
        sockaddr_storage peer;
        socklen_t peer_length = sizeof peer;
        int fd = accept4(STDIN_FILENO, reinterpret_cast<sockaddr *>(&peer), &peer_length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // A server-push answer leaves in several writes; on TCP, Nagle
            // would hold each until the server acknowledged the one before,
            // which a delayed acknowledgement puts off 40 ms.
            int on = 1;
            if (peer_length > 0 && (peer.ss_family == AF_INET || peer.ss_family == AF_INET6))
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve_connection(fd, name.data(), pool);
            continue;
        }
        switch (errno) {
        case EAGAIN:
            wait_for_connection();
            break;
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: {
            // Out of descriptors or memory for now: try again a little later.
            timespec pause{0, 100 * 1000000};
            nanosleep(&pause, nullptr);
            break;
        }
        case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP:
            return 1; // the socket itself is gone
        default:
            break; // EINTR, a connection that broke before it was taken
        }
    }
    return 0;
}

} // namespace kuv
