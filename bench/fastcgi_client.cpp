// The FastCGI benchmark's two helpers, on the program's own codec (not part
// of the program):
//
//   kuv_fastcgi_client listen SOCKET -- PROGRAM [ARG]...
//       runs PROGRAM with a unix socket listening at SOCKET as its standard
//       input, as a web server or spawn-fcgi starts a FastCGI program, and
//       waits for it to end; a SIGTERM to this helper is passed on to it
//       and to whatever it runs
//   kuv_fastcgi_client ask SOCKET COUNT [keep]
//       sends COUNT requests one after another, each with this process's
//       environment as its params, each on a connection of its own or, with
//       keep, all on one (FCGI_KEEP_CONN); exits 1 when an answer is
//       missing
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fastcgi/records.h"

extern char **environ;

namespace {

sockaddr_un address_of(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

pid_t running = 0;
// To the child's whole process group: a tool (strace) that runs the
// program as its own child would only detach from it.
void pass_on(int signal_number) {
    if (running > 0) kill(-running, signal_number);
}

int listen_and_run(const char *path, char **program) {
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(path);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        perror(path);
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(listener, STDIN_FILENO);
        close(listener);
        execv(program[0], program);
        _exit(127);
    }
    close(listener);
    setpgid(pid, pid); // before any signal can come, whichever runs first
    running = pid;
    signal(SIGTERM, pass_on);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unlink(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string request_records(bool keep) {
    std::string out, params;
    const char begin[8] = {0, 1, static_cast<char>(keep ? kuv::fastcgi_keep_conn : 0)};
    kuv::append_record(out, kuv::fastcgi_type::begin_request, 1, {begin, sizeof begin});
    for (char **entry = environ; *entry; ++entry) {
        std::string_view variable = *entry;
        size_t equals = variable.find('=');
        if (equals != variable.npos)
            kuv::append_name_value(params, variable.substr(0, equals), variable.substr(equals + 1));
    }
    kuv::append_record(out, kuv::fastcgi_type::params, 1, params);
    kuv::append_record(out, kuv::fastcgi_type::params, 1, {});
    kuv::append_record(out, kuv::fastcgi_type::stdin_stream, 1, {});
    return out;
}

int connect_to(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads records until END_REQUEST; false when the connection ends first.
bool read_answer(int fd, std::string &pending) {
    for (;;) {
        while (pending.size() >= kuv::fastcgi_header_size) {
            kuv::fastcgi_header header =
                kuv::read_fastcgi_header(reinterpret_cast<const unsigned char *>(pending.data()));
            size_t size = kuv::fastcgi_header_size + header.content_length + header.padding_length;
            if (pending.size() < size) break;
            pending.erase(0, size);
            if (header.type == static_cast<uint8_t>(kuv::fastcgi_type::end_request)) return true;
        }
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

int ask(const char *path, long count, bool keep) {
    const std::string records = request_records(keep);
    int fd = -1;
    std::string pending;
    for (long n = 0; n < count; ++n) {
        if (fd < 0) fd = connect_to(path);
        if (fd < 0 || write(fd, records.data(), records.size()) != static_cast<ssize_t>(records.size()) ||
            !read_answer(fd, pending)) {
            fprintf(stderr, "request %ld: no answer\n", n + 1);
            return 1;
        }
        if (!keep) {
            close(fd);
            fd = -1;
            pending.clear();
        }
    }
    if (fd >= 0) close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "listen") == 0 && strcmp(argv[3], "--") == 0)
        return listen_and_run(argv[2], argv + 4);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "ask") == 0)
        return ask(argv[2], atol(argv[3]), argc == 5 && strcmp(argv[4], "keep") == 0);
    fprintf(stderr, "usage: %s listen SOCKET -- PROGRAM [ARG]... | ask SOCKET COUNT [keep]\n", argv[0]);
    return 2;
}
