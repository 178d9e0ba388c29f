// The edit journal (edit_journal.h lays out the steps and the format).
#include "index/edit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kuv {

namespace {

constexpr char format_line[] = "kuv-edit journal 1\n";
// The format line, the length and the checksum, each with its line feed.
constexpr size_t longest_head = sizeof format_line + 21 + 17;
// A journal larger than this is no journal of ours.
constexpr uint64_t longest_content = uint64_t{1} << 31;

uint64_t checksum(std::string_view bytes) {
    uint64_t sum = 14695981039346656037ull; // FNV-1a offset basis
    for (unsigned char byte : bytes) sum = (sum ^ byte) * 1099511628211ull;
    return sum;
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t written = pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
        offset += written;
    }
    return true;
}

bool read_all_at(int fd, char *into, size_t length, off_t offset) {
    while (length > 0) {
        ssize_t got = pread(fd, into, length, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        into += got;
        length -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// The journal's creation or removal reaches the disk only with its
// directory; some file systems cannot sync one, and then there is nothing
// more to do.
void sync_directory_of(const char *path) {
    char directory[sizeof(journal_name)];
    const char *slash = strrchr(path, '/');
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(directory, path, length);
    directory[length] = '\0';
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Steps 3 and 4: the content after the mark's bytes, the cut, the first
// bytes; each synced.
const char *write_content(int fd, std::string_view content) {
    // Views made by hand: substr's range check would pull the exception
    // machinery into kuv.cgi.
    const size_t mark = edit_mark.size();
    if (!write_all_at(fd, {content.data() + mark, content.size() - mark}, static_cast<off_t>(mark)) ||
        ftruncate(fd, static_cast<off_t>(content.size())) != 0 || fdatasync(fd) != 0)
        return "writing the new content";
    if (!write_all_at(fd, {content.data(), mark}, 0) || fdatasync(fd) != 0) return "writing the new header";
    return nullptr;
}

// Step 3 and 4 again from the journal at path; its head is checked, its
// length bounded and its sum compared before a byte of it is written.
const char *replay(int fd, const char *path) {
    int journal = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (journal < 0) return "opening the journal";
    char head[longest_head + 1] = {};
    ssize_t got = pread(journal, head, longest_head, 0);
    unsigned long long length = 0, sum = 0;
    int used = 0;
    const size_t format = sizeof format_line - 1;
    if (got < static_cast<ssize_t>(format) || memcmp(head, format_line, format) != 0 ||
        sscanf(head + format, "%20llu\n%16llx\n%n", &length, &sum, &used) != 2 || used == 0 ||
        length > longest_content || length < edit_mark.size()) {
        close(journal);
        return "reading the journal: it is not whole";
    }
    struct stat facts {};
    char *content = static_cast<char *>(malloc(length));
    const char *failed = nullptr;
    off_t start = static_cast<off_t>(format) + used;
    if (!content || fstat(journal, &facts) != 0 || facts.st_size != start + static_cast<off_t>(length) ||
        !read_all_at(journal, content, length, start) || checksum({content, length}) != sum)
        failed = "reading the journal: it does not check out";
    else
        failed = write_content(fd, {content, length});
    free(content);
    close(journal);
    return failed;
}

} // namespace

bool journal_path(const char *index_path, journal_name &path) {
    char real[PATH_MAX];
    if (!realpath(index_path, real)) return false;
    return snprintf(path, sizeof path, "%s.kuv-edit", real) < static_cast<int>(sizeof path);
}

const char *write_through_journal(int fd, const char *index_path, std::string_view content) {
    journal_name path;
    if (!journal_path(index_path, path)) return "finding where the index file lies";
    // Step 1. The journal holds the counts, so it gets the index file's
    // owner and mode: a hit that finishes an edit must be able to read it.
    // Not root and not the owner, the journal stays ours, and only we (or
    // root) can finish an edit cut short.
    struct stat facts {};
    if (fstat(fd, &facts) != 0) return "reading the index file's owner and mode";
    int journal = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal < 0) return "creating the journal";
    [[maybe_unused]] int owned = fchown(journal, facts.st_uid, facts.st_gid);
    fchmod(journal, facts.st_mode & 0666);
    char head[longest_head + 1];
    int head_length =
        snprintf(head, sizeof head, "%s%zu\n%016" PRIx64 "\n", format_line, content.size(), checksum(content));
    bool written = write_all_at(journal, {head, static_cast<size_t>(head_length)}, 0) &&
                   write_all_at(journal, content, head_length) && fsync(journal) == 0;
    int error = errno;
    close(journal);
    if (!written) {
        unlink(path);
        errno = error;
        return "writing the journal";
    }
    sync_directory_of(path);
    // Step 2: from here on, the file is finished from the journal. The mark
    // lies within the file's bytes; should even it fail half way, the old
    // first bytes go back.
    char old_head[edit_mark.size()];
    if (!read_all_at(fd, old_head, sizeof old_head, 0)) return "reading the index file's header";
    if (!write_all_at(fd, edit_mark, 0) || fdatasync(fd) != 0) {
        error = errno;
        if (write_all_at(fd, {old_head, sizeof old_head}, 0) && fdatasync(fd) == 0) unlink(path);
        errno = error;
        return "marking the index file";
    }
    // Steps 3 to 5.
    if (const char *failed = write_content(fd, content)) return failed;
    unlink(path);
    sync_directory_of(path);
    return nullptr;
}

const char *finish_edit(int fd, const char *index_path) {
    journal_name path;
    if (!journal_path(index_path, path)) return "finding where the index file lies";
    if (const char *failed = replay(fd, path)) return failed;
    unlink(path); // may fail for a hit without the right: it means nothing now
    sync_directory_of(path);
    return nullptr;
}

} // namespace kuv
