// The record lock on the index file.
//
// POSIX record locks belong to the process, not to a descriptor: closing
// ANY descriptor of the file, even one opened elsewhere for reading only,
// drops every lock the process holds on it. So a request opens the index
// file once (open_index), keeps that one stream until the count is written
// and the lock released, and nothing opens or closes the file in between.
// This is the one place that explains it; the others point here.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

namespace kuv {

// Takes (lock != 0) or releases a write lock on `length` bytes from the
// descriptor's current offset (0: to the end of the file and beyond). A busy
// range is retried for about 10 s, then -1 with errno EDEADLK; any other
// failure is -1 at once with fcntl's errno. A release is one fcntl call.
int lockfile(int fd, int lock, int64_t length);

// Takes the lock that record describes (a write or a read lock), retrying a
// busy range as lockfile does: 0, or -1 with errno (EDEADLK after the budget).
int wait_for_lock(int fd, struct flock &record);

// Takes the lock on [offset, offset + length), 0 meaning to the end and
// beyond; a lock that fails ends the request with the message for its errno.
void lock_range(int fd, off_t offset, int64_t length);

} // namespace kuv
