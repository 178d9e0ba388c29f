// The end of an answer: build/kuv.cgi closes its standard output before it
// exits, so a server that reads the answer to its end has all of it while
// the kernel is still tearing the process down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support.h"

namespace {

// What a process had written when it began to exit, and whether its output
// was closed by then.
struct output_at_exit {
    std::string out;
    bool closed = false;
};

// Runs the program in site's cgi-bin/ as a traced child. With
// PTRACE_O_TRACEEXIT the kernel stops it as it begins to exit, before its
// memory is freed and its descriptors are closed; there, the pipe of its
// output is read without waiting.
output_at_exit run_to_exit(const kuv_test::cgi_site &site, const std::string &query) {
    output_at_exit result;
    int from_child[2];
    if (pipe(from_child) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(from_child[1], 1);
        close(from_child[0]);
        close(from_child[1]);
        if (chdir(site.cgi_bin.c_str()) != 0) _exit(127);
        std::string method = "REQUEST_METHOD=GET", query_string = "QUERY_STRING=" + query;
        char *argv[] = {const_cast<char *>(KUV_CGI_PATH), nullptr};
        char *envp[] = {method.data(), query_string.data(), nullptr};
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP); // the parent sets its options while we wait here
        execve(KUV_CGI_PATH, argv, envp);
        _exit(127);
    }
    close(from_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void *>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    bool exiting = false;
    while (!exiting && waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        exiting = status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
        if (exiting) break;
        // The exec's own stop passes no signal on; any other signal goes on.
        bool event = status >> 16 != 0;
        ptrace(PTRACE_CONT, pid, nullptr,
               reinterpret_cast<void *>(static_cast<long>(event ? 0 : WSTOPSIG(status))));
    }
    EXPECT_TRUE(exiting) << "the program did not stop at its exit";
    if (exiting) {
        fcntl(from_child[0], F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (;;) {
            ssize_t n = read(from_child[0], buffer, sizeof buffer);
            if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
            if (n == 0) result.closed = true;
            if (n <= 0 && errno != EINTR) break;
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    waitpid(pid, &status, 0);
    close(from_child[0]);
    return result;
}

struct ending {
    const char *name;
    const char *index; // null: no index file
    const char *query;
    const char *message; // null: the counter's picture
};

const ending endings[] = {
    {"counter", "#!kuv.cgi\n=COUNTer\n", "", nullptr},
    {"failure exit", nullptr, "", "Cannot Open Index File \"kuv.idx\""},
    {"report", "#!kuv.cgi\n=COUNTer\n", "Help", kuv_test::help_listing},
};

TEST(AnswerEnd, OutputIsClosedWhenTheProcessBeginsToExit) {
    for (const ending &e : endings) {
        SCOPED_TRACE(e.name);
        kuv_test::cgi_site site(e.index);
        output_at_exit result = run_to_exit(site, e.query);
        EXPECT_TRUE(result.closed) << "standard output still open at exit";
        // All of the answer was there: its picture decodes.
        kuv_test::answer answer = kuv_test::split_answer(result.out);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
        ASSERT_TRUE(gif.ok) << gif.error;
        if (e.message) {
            EXPECT_EQ(kuv_test::message_of(result.out), e.message);
        }
    }
}

} // namespace
