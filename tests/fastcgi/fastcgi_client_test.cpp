// The FastCGI codec against a client it did not write: libfcgi's cgi-fcgi
// (Debian's libfcgi-bin), run as a CGI program would be, forwards its
// environment and standard input to the unix socket this test listens on.
// The reader must take the request from the bytes as they arrive, and
// cgi-fcgi must print the answer the writers send back and exit with its
// application status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fastcgi/reader.h"
#include "fastcgi/records.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *client_path = "/usr/bin/cgi-fcgi";
constexpr int wait_ms = 10000; // for each step; the whole exchange takes milliseconds

// A scratch directory, removed with everything in it.
struct scratch {
    fs::path dir;
    scratch() {
        char name[] = "/tmp/kuv-fastcgi-XXXXXX";
        if (mkdtemp(name)) dir = name;
    }
    ~scratch() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// cgi-fcgi in a child with exactly `environment`, standard input from
// in_path and output to out_path, connecting to the socket at socket_path.
pid_t start_client(const std::vector<std::string> &environment, const fs::path &in_path,
                   const fs::path &out_path, const fs::path &socket_path) {
    // Everything built before fork: the child only calls what exec needs.
    std::string socket_text = socket_path.string();
    std::vector<char *> argv = {const_cast<char *>(client_path), const_cast<char *>("-bind"),
                                const_cast<char *>("-connect"), socket_text.data(), nullptr};
    std::vector<char *> envp;
    for (const std::string &entry : environment) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with the test, should it die first
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    return pid;
}

// The client's exit status; it is killed if it has not ended within wait_ms.
int wait_for_client(pid_t pid) {
    int status = 0;
    for (int waited = 0; waited < wait_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool readable(int fd) {
    pollfd polled{fd, POLLIN, 0};
    return poll(&polled, 1, wait_ms) == 1;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FastcgiClient, CgiFcgiRequestReadAndAnswered) {
    if (access(client_path, X_OK) != 0) {
        const char *missing = "cgi-fcgi not installed (libfcgi-bin; tests/run_all.sh installs it)";
        if (getenv("CI") || getenv("KUV_REQUIRE_SERVERS")) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    scratch place;
    ASSERT_FALSE(place.dir.empty());
    fs::path socket_path = place.dir / "fcgi.sock", in_path = place.dir / "body",
             out_path = place.dir / "answer";
    std::string body;
    for (int i = 0; body.size() < 100000; ++i) body += "line " + std::to_string(i) + "\n";
    body.resize(100000); // over what the reader keeps: several STDIN records
    { std::ofstream(in_path, std::ios::binary) << body; }
    const std::string referer = "HTTP_REFERER=http://127.0.0.1/" + std::string(300, 'p');
    const std::vector<std::string> environment = {
        "REQUEST_METHOD=POST", "CONTENT_LENGTH=100000", "QUERY_STRING=Mode=1&x=a=b", referer};

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    pid_t client = start_client(environment, in_path, out_path, socket_path);
    ASSERT_GT(client, 0);

    kuv::fastcgi_reader reader;
    kuv::fastcgi_event event = kuv::fastcgi_event::need_more;
    int connection = readable(listener) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    size_t pieces = 0;
    while (connection >= 0 && event == kuv::fastcgi_event::need_more && readable(connection)) {
        char buffer[4096];
        ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        event = kuv::feed_fastcgi(reader, buffer, static_cast<size_t>(got));
        ++pieces;
    }
    bool ready = event == kuv::fastcgi_event::request_ready;
    kuv::fastcgi_request taken = reader.request; // ending it forgets it
    std::string answer = "Content-Type: text/plain\r\n\r\n" + std::string(150000, 'a') + "end";
    if (ready) {
        kuv::append_stdout(reader.output, reader.request.id, answer);
        kuv::end_fastcgi_request(reader, 3);
        std::string_view output = reader.output;
        while (!output.empty()) {
            ssize_t sent = write(connection, output.data(), output.size());
            if (sent <= 0) break;
            output.remove_prefix(static_cast<size_t>(sent));
        }
    }
    if (connection >= 0) close(connection);
    close(listener);
    int status = wait_for_client(client);

    ASSERT_TRUE(ready) << "event " << static_cast<int>(event) << " after " << pieces << " reads";
    std::vector<char *> entries;
    kuv::fastcgi_environment(taken.variables, entries);
    const std::vector<std::string> params(entries.begin(), entries.end() - 1);
    for (const std::string &entry : environment)
        EXPECT_NE(std::find(params.begin(), params.end(), entry), params.end()) << entry;
    EXPECT_EQ(taken.stdin_length, body.size());
    EXPECT_EQ(taken.stdin_data, body.substr(0, kuv::fastcgi_bounds{}.stdin_kept));
    EXPECT_FALSE(taken.keep_connection);
    EXPECT_EQ(status, 3);
    std::string printed = read_file(out_path);
    EXPECT_EQ(printed.size(), answer.size());
    EXPECT_TRUE(printed == answer) << "cgi-fcgi printed another answer";
}

} // namespace
