// The record lock on the index file (lock.h tells why it is never opened twice).
#include "index/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "message/message.h"

namespace kuv {

namespace {

// A busy lock is retried after 1 ms, doubling to 50 ms, for 10 s in all.
constexpr long first_pause_ns = 1000000, longest_pause_ns = 50000000;
constexpr int64_t retry_budget_ns = 10000000000;

struct lock_failure {
    int error;
    const char *message;
};
constexpr lock_failure lock_failures[] = {
    {EINTR, "Interrupted By A Signal"}, {EBADF, "Bad File Descriptor"},
    {EDEADLK, "Time Out"},              {EINVAL, "Does Not Support Locking"},
    {EMFILE, "No More File Descriptor"}, {ENOLCK, "No More Locks"},
};

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Jitter from a generator of our own: rand() is seeded with the time in
// seconds, the same in every process that starts within that second.
long jittered(long pause_ns) {
    static uint64_t state = 0;
    if (state == 0)
        state = (static_cast<uint64_t>(monotonic_ns()) ^ (static_cast<uint64_t>(getpid()) << 32)) | 1;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    long spread = pause_ns / 4;
    return pause_ns - spread + static_cast<long>(state % static_cast<uint64_t>(2 * spread + 1));
}

} // namespace

void lock_range(int fd, off_t offset, int64_t length) {
    lseek(fd, offset, SEEK_SET);
    if (lockfile(fd, 1, length) == 0) return;
    int error = errno;
    for (const lock_failure &failure : lock_failures)
        if (failure.error == error) error_out("%s", failure.message);
    error_out("Index File Lock Error");
}

int lockfile(int fd, int lock, int64_t length) {
    struct flock record {};
    record.l_type = lock ? F_WRLCK : F_UNLCK;
    record.l_whence = SEEK_CUR;
    record.l_start = 0;
    record.l_len = static_cast<off_t>(length);
    if (!lock) return fcntl(fd, F_SETLK, &record);
    return wait_for_lock(fd, record);
}

// Never wait inside fcntl: the lock is held for microseconds, so a short
// sleep finds it free again, and a hung holder costs at most the budget.
int wait_for_lock(int fd, struct flock &record) {
    int64_t first_attempt = monotonic_ns();
    long pause_ns = first_pause_ns;
    for (;;) {
        if (fcntl(fd, F_SETLK, &record) == 0) return 0;
        if (errno != EACCES && errno != EAGAIN) return -1;
        int64_t left = retry_budget_ns - (monotonic_ns() - first_attempt);
        if (left <= 0) {
            errno = EDEADLK;
            return -1;
        }
        long pause = static_cast<long>(std::min<int64_t>(jittered(pause_ns), left));
        timespec sleep_for{0, pause};
        nanosleep(&sleep_for, nullptr);
        pause_ns = std::min(pause_ns * 2, longest_pause_ns);
    }
}

} // namespace kuv
