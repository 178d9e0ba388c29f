// The record lock on the index file (lock.h tells why a hit gives it back by
// closing the file, and why the file is never opened twice).
#include "index/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "message/message.h"

namespace kuv {

namespace {

// After the budget the timer fires again this often, in case its first
// signal came just before fcntl began to wait and so interrupted nothing.
constexpr suseconds_t refire_us = 10000;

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

void interrupt_only(int) {}

[[noreturn]] void lock_failed(int error) {
    for (const lock_failure &failure : lock_failures)
        if (failure.error == error) error_out("%s", failure.message);
    error_out("Index File Lock Error");
}

// Waits in the lock's queue (F_SETLKW): the kernel, or on GlusterFS the
// brick, wakes the waiter when the range is free, so no try is wasted and
// the hits go in about the order they came. An interval timer bounds the
// wait; its signal has a handler that does nothing and no SA_RESTART, so it
// only makes fcntl give up with EINTR. Any other signal's EINTR before the
// deadline just waits on. A CGI process inherits its signal mask from the
// server, so the signal is unblocked for the wait. Timer, handler and mask
// are put back as they were: a signal later on would cut the answer's
// writes short.
int wait_in_queue(int fd, struct flock &record, int64_t deadline) {
    int64_t left_us = (deadline - monotonic_ns()) / 1000;
    if (left_us <= 0) {
        errno = EDEADLK;
        return -1;
    }
    struct sigaction interrupt {}, saved_action;
    interrupt.sa_handler = interrupt_only;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGALRM, &interrupt, &saved_action);
    sigset_t alarm_only, saved_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &saved_mask);
    itimerval budget{{0, refire_us},
                     {static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)}},
        saved_timer;
    setitimer(ITIMER_REAL, &budget, &saved_timer);
    int result;
    do result = fcntl(fd, F_SETLKW, &record);
    while (result != 0 && errno == EINTR && monotonic_ns() < deadline);
    int error = errno;
    setitimer(ITIMER_REAL, &saved_timer, nullptr);
    sigaction(SIGALRM, &saved_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    errno = error == EINTR ? EDEADLK : error;
    return result;
}

// Nearly every lock is free: one call takes it, with no clock to read and
// no timer to set.
bool taken_at_once(int fd, struct flock &record, int &result) {
    result = fcntl(fd, F_SETLK, &record);
    return result == 0 || (errno != EACCES && errno != EAGAIN);
}

} // namespace

int wait_for_lock(int fd, struct flock &record, lock_budget &budget) {
    int result;
    if (taken_at_once(fd, record, result)) return result;
    if (budget.deadline_ns == 0) budget.deadline_ns = monotonic_ns() + hit_lock_budget_s * 1000000000;
    return wait_in_queue(fd, record, budget.deadline_ns);
}

int wait_for_lock_for(int fd, struct flock &record, int64_t budget_ms) {
    int result;
    if (taken_at_once(fd, record, result)) return result;
    return wait_in_queue(fd, record, monotonic_ns() + budget_ms * 1000000);
}

void lock_range(int fd, off_t offset, int64_t length, lock_budget &budget) {
    if (lockfile(fd, 1, offset, length, budget) != 0) lock_failed(errno);
}

void share_range(int fd, off_t offset, int64_t length, lock_budget &budget) {
    struct flock record {};
    record.l_type = F_RDLCK;
    record.l_whence = SEEK_SET;
    record.l_start = offset;
    record.l_len = static_cast<off_t>(length);
    if (wait_for_lock(fd, record, budget) != 0) lock_failed(errno);
}

int lockfile(int fd, int lock, off_t offset, int64_t length, lock_budget &budget) {
    struct flock record {};
    record.l_type = lock ? F_WRLCK : F_UNLCK;
    record.l_whence = SEEK_SET;
    record.l_start = offset;
    record.l_len = static_cast<off_t>(length);
    if (!lock) {
        // A writer that keeps the file open: the writes go to the file
        // system before the unlock, as a close would send them.
        fdatasync(fd);
        return fcntl(fd, F_SETLK, &record);
    }
    return wait_for_lock(fd, record, budget);
}

} // namespace kuv
