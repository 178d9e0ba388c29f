// The record lock on the index file.
//
// A hit's lock is never given back with F_UNLCK: the request closes the file
// instead (close_store, store.h), right after the count. On a network or
// FUSE file system a write may be acknowledged before it has reached the
// server (GlusterFS's write-behind, an NFS client's dirty pages), and an
// F_UNLCK sent after it can overtake it: the next hit then locks, reads the
// count before ours, and one hit is lost. close() first flushes the file's pending writes (FUSE's
// FLUSH, NFS's close-to-open flush) and only then drops the locks. Locally it
// costs nothing, and it saves the unlock call. One gap is left: with
// write-behind on, GlusterFS's flush-behind (its default) answers the close
// at once and sends the FLUSH only once the write is stored. The next hit on
// the same web server may start meanwhile under the same lock owner (FUSE
// names the owner after a kernel address that the next process gets again)
// and be granted the line at once, as if it held it already, and read it
// before our write is stored. So a hit reads its line back before it closes
// the file (write_all_at): write-behind holds a read that overlaps a pending
// write until the server has stored it, and the FLUSH follows at once.
//
// The trap on the other side: POSIX record locks belong to the process, not
// to a descriptor, and closing ANY descriptor of the file, even one opened
// elsewhere for reading only, drops every lock the process holds on it. So a
// request opens the index file once (open_index), keeps that one descriptor
// until the count is written, and nothing opens or closes the file in
// between. This is the one place that explains it; the others point here.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace kuv {

// A hit waits for its locks 10 seconds at most in all: the settings lock
// and its line's lock draw on one budget, which starts with the first wait.
constexpr time_t hit_lock_budget_s = 10;

// The budget of one hit: the end of it on the monotonic clock, 0 until the
// hit's first wait. A request holds one in its store (store.h).
struct lock_budget {
    int64_t deadline_ns = 0;
};

// Takes (lock != 0) or releases a write lock on `length` bytes from `offset`
// (length 0: to the end of the file and beyond). A busy range is waited for
// about 10 s, then -1 with errno EDEADLK; any other failure is -1 at once
// with fcntl's errno. A release first sends the file's writes to the file
// system (fdatasync), for writers that keep the file open; a hit releases
// by closing the file instead. The waits draw on budget.
int lockfile(int fd, int lock, off_t offset, int64_t length, lock_budget &budget);

// Takes the lock that record describes (a write or a read lock), waiting for
// a busy range as lockfile does: 0, or -1 with errno (EDEADLK once the
// hit's budget is spent).
int wait_for_lock(int fd, struct flock &record, lock_budget &budget);

// The same with a budget of its own, budget_ms milliseconds from now, for
// tools that are no hit (kuv-check --edit).
int wait_for_lock_for(int fd, struct flock &record, int64_t budget_ms);

// Takes the lock on [offset, offset + length), 0 meaning to the end and
// beyond, drawing on budget; a lock that fails ends the request with the
// message for its errno.
void lock_range(int fd, off_t offset, int64_t length, lock_budget &budget);

// The same with a read lock, for a reader that must see no line half
// written: every write of a line waits for it, and it for them.
void share_range(int fd, off_t offset, int64_t length, lock_budget &budget);

} // namespace kuv
