// Checked writes to the index file.
//
// A write that fails or writes short (ENOSPC, EDQUOT, EFBIG past a limit on
// file size, EIO, ...) must never leave a count in the file that no picture
// showed, nor a picture showing a count the file lacks: the counting code
// puts the file back as it was and ends the request with write_failed.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kuv {

constexpr char write_failed[] = "Cannot Write Index File";

// Writes all of text at offset, then reads it back, so that the written
// bytes have reached the file system when it returns (lock.h tells why);
// false when a write fails or writes nothing, or the read back fails (a
// delayed write's error), with part of the text possibly written.
// REQUIRES: length <= 1025.
bool write_all_at(int fd, const char *text, size_t length, off_t offset);

// Cuts off what a failed append left after end, the end of the file as the
// hit found it. REQUIRES: the lock from end onward is held, so no other
// hit's line stands behind ours. Best effort.
void undo_append(int fd, off_t end);

// Puts a line's old bytes back at offset after its rewrite with new_length
// bytes failed part way, and cuts off the line feed a rewrite adds to a last
// line without one. REQUIRES: the line's lock is held. Best effort.
void restore_line(int fd, off_t offset, const char *old_text, size_t old_length, size_t new_length);

} // namespace kuv
