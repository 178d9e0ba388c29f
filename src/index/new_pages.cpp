// The bound on new counter lines and its tally (new_pages.h shows the
// state file's line).
#include "index/new_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "index/write.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/period.h"

namespace kuv {

namespace {

constexpr char state_suffix[] = ".newpages";
constexpr size_t longest_tally = 64; // "MINUTE COUNT\n" with room to spare

int64_t current_minute() { return hit_time() / 60; }

// Opens (or creates, for the server's user alone) the state file beside the
// index file; -1 when it cannot. Not through a symbolic link, and only a
// plain file with no other name: a stranger's index file (one named in the
// address) lies where strangers may place files, and a link planted there
// beside it would have us overwrite the file it leads to.
int open_state_file(const char *index_path) {
    char path[4096];
    size_t length = index_path ? strlen(index_path) : sizeof path;
    if (length + sizeof state_suffix > sizeof path) return -1;
    memcpy(path, index_path, length);
    memcpy(path + length, state_suffix, sizeof state_suffix);
    int fd;
    do fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    struct stat state;
    if (fd >= 0 && (fstat(fd, &state) != 0 || !S_ISREG(state.st_mode) || state.st_nlink != 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads "MINUTE COUNT\n" at text: false when it is not that line.
bool parse_tally(const char *text, int64_t &minute, int64_t &count) {
    int64_t *fields[2] = {&minute, &count};
    for (int field = 0; field < 2; ++field) {
        const char *digits = text;
        *fields[field] = 0;
        for (; *text >= '0' && *text <= '9' && text - digits < 18; ++text)
            *fields[field] = *fields[field] * 10 + (*text - '0');
        if (text == digits || *text++ != (field == 0 ? ' ' : '\n')) return false;
    }
    return true;
}

// Writes number in decimal at out; returns the end.
char *put_decimal(char *out, int64_t number) {
    char digits[20];
    size_t count = 0;
    do digits[count++] = static_cast<char>('0' + number % 10);
    while ((number /= 10) > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

} // namespace

void new_pages_unkept(const char *index) { error_out("Cannot Count New Pages In \"%s%s\"", index, state_suffix); }

new_page_tally admit_new_page(const char *index_path, const char *index, int32_t bound) {
    new_page_tally tally{open_state_file(index_path), current_minute(), 0, 0};
    if (tally.fd < 0) new_pages_unkept(index);
    char text[longest_tally + 1];
    ssize_t got;
    do got = pread(tally.fd, text, longest_tally, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        close(tally.fd);
        new_pages_unkept(index);
    }
    tally.old_length = static_cast<size_t>(got);
    text[got] = '\0';
    // A tally of another minute, or none (a new state file), starts afresh;
    // so does one that no hit wrote: it can only make the bound late by a
    // minute.
    int64_t minute = 0, count = 0;
    if (parse_tally(text, minute, count) && minute == tally.minute) tally.count = count;
    if (tally.count >= bound) {
        close(tally.fd);
        error_out("Too Many New Pages At Once, Try Later");
    }
    ++tally.count;
    return tally;
}

bool record_new_page(const new_page_tally &tally) {
    char text[longest_tally];
    char *end = put_decimal(text, tally.minute);
    *end++ = ' ';
    end = put_decimal(end, tally.count);
    *end++ = '\n';
    size_t length = static_cast<size_t>(end - text);
    bool written = write_all_at(tally.fd, text, length, 0) &&
                   (tally.old_length <= length || ftruncate(tally.fd, static_cast<off_t>(length)) == 0);
    close(tally.fd);
    return written;
}

void drop_new_page(const new_page_tally &tally) { close(tally.fd); }

} // namespace kuv
