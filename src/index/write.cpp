// Checked writes to the index file.
#include "index/write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kuv {

bool write_all_at(int fd, const char *text, size_t length, off_t offset) {
    const off_t start = offset;
    const size_t total = length;
    while (length > 0) {
        ssize_t written = pwrite(fd, text, length, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    // A read of the bytes just written waits for a write-behind cache to
    // deliver them (lock.h). Locally it is a copy from the page cache.
    char back[1025];
    ssize_t got;
    do got = pread(fd, back, std::min(total, sizeof back), start);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(std::min(total, sizeof back));
}

// When even the cut fails, the part stays as a last line without a line
// feed: the next append completes it with one, and no location matches it.
void undo_append(int fd, off_t end) {
    while (ftruncate(fd, end) != 0 && errno == EINTR) {
    }
}

// Rarely needed: a rewrite has the old line's length (one byte more at most,
// at the end of the file) and lies in blocks the file already has, so on
// ordinary file systems it needs no new block and a full disk cannot tear
// it. On copy-on-write file systems (Btrfs, ZFS) every rewrite goes to a new
// block, so a full disk can fail it with part of it written.
void restore_line(int fd, off_t offset, const char *old_text, size_t old_length, size_t new_length) {
    write_all_at(fd, old_text, old_length, offset);
    if (new_length > old_length) undo_append(fd, offset + static_cast<off_t>(old_length));
}

} // namespace kuv
