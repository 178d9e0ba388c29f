// FastCGI's start: the socket test, the arguments, and with --workers the
// supervisor that keeps its workers running.
#include "serve/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "serve/worker.h"

namespace kuv {

bool started_as_fastcgi() {
    int listening = 0;
    socklen_t length = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
           listening != 0;
}

namespace {

constexpr long most_workers = 256;
// A worker that dies sooner than this after its start is replaced only
// after the same pause: a setup that kills every worker at once must not
// become a loop of forks.
constexpr time_t quick_death_s = 1;

struct worker_slot {
    pid_t pid = 0; // 0: none running
    time_t started = 0;
};

void start_worker(worker_slot &slot, const char *program, unsigned pool) {
    slot.started = time(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The worker sets its own mask; SIGCHLD is the supervisor's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        _exit(run_worker(program, pool));
    }
    slot.pid = pid > 0 ? pid : 0;
}

// Waits for a worker to end (any, with pid -1) and empties its slot;
// false when none is left.
bool reap(worker_slot *slots, long count, int options) {
    int status;
    pid_t pid = waitpid(-1, &status, options);
    if (pid <= 0) return false;
    for (long i = 0; i < count; ++i)
        if (slots[i].pid == pid) slots[i].pid = 0;
    return true;
}

// The supervisor: it serves nothing itself, only starts the workers,
// replaces one that dies, and on SIGTERM (or SIGINT) passes it on and
// waits until every worker has finished its request and exited.
int supervise(const char *program, unsigned workers) {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    worker_slot slots[most_workers];
    for (unsigned i = 0; i < workers; ++i) start_worker(slots[i], program, workers);
    for (;;) {
        // A slot whose fork failed, or whose worker died quickly, is filled
        // after a pause: the wait below wakes up for it.
        bool empty = false;
        for (unsigned i = 0; i < workers; ++i) empty |= slots[i].pid == 0;
        timespec pause{quick_death_s, 0};
        int signal_number = empty ? sigtimedwait(&watched, nullptr, &pause)
                                  : sigwaitinfo(&watched, nullptr);
        if (signal_number == SIGTERM || signal_number == SIGINT) break;
        while (reap(slots, workers, WNOHANG)) {
        }
        time_t now = time(nullptr);
        for (unsigned i = 0; i < workers; ++i)
            if (slots[i].pid == 0 && (signal_number < 0 || now - slots[i].started >= quick_death_s))
                start_worker(slots[i], program, workers);
    }
    for (unsigned i = 0; i < workers; ++i)
        if (slots[i].pid > 0) kill(slots[i].pid, SIGTERM);
    while (reap(slots, workers, 0)) {
    }
    return 0;
}

// "--workers N": N, 1 to most_workers; 0 without the option; -1 when the
// arguments are anything else.
long workers_asked(int argc, char **argv) {
    if (argc == 1) return 0;
    if (argc != 3 || strcmp(argv[1], "--workers") != 0) return -1;
    char *end;
    errno = 0;
    long workers = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || workers < 1 || workers > most_workers)
        return -1;
    return workers;
}

} // namespace

int serve_fastcgi(int argc, char **argv) {
    long workers = workers_asked(argc, argv);
    if (workers < 0) {
        static const char usage[] = "usage: kuv.cgi [--workers N]   (N 1 to 256; standard input "
                                    "a listening socket)\n";
        if (write(STDERR_FILENO, usage, sizeof usage - 1) < 0) return 2;
        return 2;
    }
    // Workers that share the socket each take a connection without
    // waiting; the one that loses the race goes back to its wait, where
    // SIGTERM reaches it, instead of blocking in accept.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    const char *program = argc >= 1 && argv[0] ? argv[0] : "kuv.cgi";
    if (workers == 0) return run_worker(program, 1);
    return supervise(program, static_cast<unsigned>(workers));
}

} // namespace kuv
