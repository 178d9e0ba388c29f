// The edit journal (edit_journal.h lays out the steps and the format).
#include "index/edit_journal.h"

#include <fcntl.h>
#include <limits.h>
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
// A journal larger than this is no journal of ours: an index file's
// settings are at most a megabyte, its counter lines rarely a hundred.
constexpr size_t longest_content = size_t{1} << 31;

std::string error_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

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

bool read_all(int fd, std::string &text) {
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (text.size() + static_cast<size_t>(got) > longest_content + 64) {
            errno = EFBIG;
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The journal's removal or creation reaches the disk only with its directory.
void sync_directory(const std::string &path) {
    int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd); // some file systems cannot sync a directory; nothing to do then
    close(fd);
}

// Steps 3 and 4: the content after the mark's bytes, the cut, the first
// bytes; each synced.
std::string write_content(int fd, std::string_view content) {
    const size_t mark = edit_mark.size();
    if (!write_all_at(fd, content.substr(mark), static_cast<off_t>(mark)) ||
        ftruncate(fd, static_cast<off_t>(content.size())) != 0 || fdatasync(fd) != 0)
        return error_text("writing the new content");
    if (!write_all_at(fd, content.substr(0, mark), 0) || fdatasync(fd) != 0)
        return error_text("writing the new header");
    return "";
}

// The journal's content, or why there is none to trust.
std::string read_journal(const std::string &path, std::string &content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return error_text(("opening the journal " + path).c_str());
    std::string text;
    bool read = read_all(fd, text);
    close(fd);
    if (!read) return error_text(("reading the journal " + path).c_str());
    const size_t head = strlen(format_line);
    unsigned long long length = 0, sum = 0;
    int used = 0;
    if (text.compare(0, head, format_line) != 0 ||
        sscanf(text.c_str() + head, "%llu\n%16llx\n%n", &length, &sum, &used) != 2 || used == 0 ||
        length > longest_content || text.size() - head - static_cast<size_t>(used) != length)
        return "the journal " + path + " is not whole";
    content = text.substr(head + static_cast<size_t>(used));
    if (checksum(content) != sum || content.size() < edit_mark.size())
        return "the journal " + path + " does not check out";
    return "";
}

} // namespace

std::string journal_path(const char *index_path) {
    char real[PATH_MAX];
    if (!realpath(index_path, real)) return "";
    return std::string(real) + ".kuv-edit";
}

std::string write_through_journal(int fd, const char *index_path, std::string_view content) {
    std::string path = journal_path(index_path);
    if (path.empty()) return error_text("finding where the index file lies");
    // Step 1. The journal holds the counts, so it gets the index file's
    // owner and mode; a hit that finishes an edit must be able to read it.
    struct stat facts {};
    if (fstat(fd, &facts) != 0) return error_text("reading the index file's owner and mode");
    int journal = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal < 0) return error_text(("creating the journal " + path).c_str());
    // Not root and not the owner: the journal stays ours, and only we (or
    // root) can finish an edit that is cut short.
    [[maybe_unused]] int owned = fchown(journal, facts.st_uid, facts.st_gid);
    fchmod(journal, facts.st_mode & 0666);
    char head[64];
    snprintf(head, sizeof head, "%s%zu\n%016" PRIx64 "\n", format_line, content.size(), checksum(content));
    bool written = write_all_at(journal, head, 0) &&
                   write_all_at(journal, content, static_cast<off_t>(strlen(head))) && fsync(journal) == 0;
    int error = errno;
    close(journal);
    if (!written) {
        unlink(path.c_str());
        errno = error;
        return error_text("writing the journal");
    }
    sync_directory(path);
    // Step 2: from here on, the file is finished from the journal. The mark
    // lies within the file's bytes; should even it fail half way, the old
    // first bytes go back.
    char old_head[edit_mark.size()];
    if (pread(fd, old_head, sizeof old_head, 0) != static_cast<ssize_t>(sizeof old_head))
        return error_text("reading the index file's header");
    if (!write_all_at(fd, edit_mark, 0) || fdatasync(fd) != 0) {
        std::string failed = error_text("marking the index file");
        if (write_all_at(fd, std::string_view(old_head, sizeof old_head), 0) && fdatasync(fd) == 0)
            unlink(path.c_str());
        return failed;
    }
    // Steps 3 to 5.
    std::string failed = write_content(fd, content);
    if (!failed.empty()) return failed;
    unlink(path.c_str());
    sync_directory(path);
    return "";
}

std::string finish_edit(int fd, const char *index_path) {
    std::string path = journal_path(index_path), content;
    if (path.empty()) return error_text("finding where the index file lies");
    std::string failed = read_journal(path, content);
    if (failed.empty()) failed = write_content(fd, content);
    if (!failed.empty()) return failed;
    unlink(path.c_str()); // may fail for a hit without the right: it means nothing now
    sync_directory(path);
    return "";
}

} // namespace kuv
