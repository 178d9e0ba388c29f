// Counting hits into the counter lines (counter_line.h).
//
// Concurrency: each hit is a process of its own. The lock covers only the
// one line being counted, so pages never wait for each other. A new line is
// locked from the end of the file to infinity; all such ranges overlap, so
// appends are serialised, and after taking the lock we read on from where the
// scan stopped in case another hit appended the same location meanwhile.
// The lock is given back by the driver's close of the file, once the line
// is written (lock.h tells why, and why nothing else may close the file).
#include "index/count.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "index/counter_line.h"
#include "index/lines.h"
#include "index/lock.h"
#include "index/new_pages.h"
#include "index/script.h"
#include "index/visit_filter.h"
#include "index/write.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/numbers.h"
#include "request/settings.h"

namespace kuv {

bool count_dry_run = false;

namespace {

// Where the scan left off.
struct scan_result {
    bool found = false;
    off_t offset = 0;    // found: the line's offset; else where a read on begins
    size_t length = 0;   // found: the line's bytes, its line feed included
    bool complete = false; // found: the line ends in a line feed
    off_t end = 0;       // the end of the file as read
};

char counter_text[line_size]; // the line in hand while counting

// Reads the counter lines from offset on, up to the location's line (copied
// to counter_text) or the end. A last line without a line feed may be one
// that another hit is still writing: unless it holds the location, a read on
// starts at it. Only a piece that starts a line can be the location's: the
// later pieces of a long line are that line's text, a comment's say.
// Passes at once over the complete lines ahead in the chunk when none of
// them holds the location's text anywhere, and tells whether it did: on a
// long file, finding every line's end one call at a time costs more than
// reading the file. Every piece of those lines lies within them, so none of
// them could hold the location either.
bool skip_lines_without(const char *location, size_t location_length) {
    const char *unread = reader.chunk + reader.used;
    const char *after_last_line = reader.chunk + reader.filled;
    while (after_last_line > unread && after_last_line[-1] != '\n') --after_last_line;
    size_t span = static_cast<size_t>(after_last_line - unread);
    if (span == 0 || memmem(unread, span, location, location_length)) return false;
    reader.used += span;
    reader.offset += static_cast<off_t>(span);
    reader.mid_line = false;
    return true;
}

// REQUIRES: the reader reads fd from offset on (start_reading, or
// resume_reading where the chunk may be older than the lock), where a line
// starts.
scan_result scan_lines(off_t offset, const char *location) {
    size_t location_length = strlen(location);
    scan_result result;
    result.offset = offset;
    off_t searched_to = offset; // the chunk's bytes before this were searched
    for (;;) {
        if (reader.chunk_offset + static_cast<off_t>(reader.filled) > searched_to) {
            searched_to = reader.chunk_offset + static_cast<off_t>(reader.filled);
            if (skip_lines_without(location, location_length)) result.offset = reader.offset;
        }
        off_t start = reader.offset;
        bool starts_line = !reader.mid_line;
        size_t length;
        const char *piece = next_piece(length);
        if (length == 0) break;
        bool complete = piece[length - 1] == '\n';
        if (starts_line && holds_location(piece, length, location, location_length)) {
            memcpy(counter_text, piece, length);
            counter_text[length] = '\0';
            return {true, start, length, complete, reader.offset};
        }
        if (complete) result.offset = reader.offset; // else it stays at the line's start
    }
    if (reader.failed) error_out("Cannot Get Counter Line");
    result.end = reader.offset;
    return result;
}

// The count after this hit from the count before it, held in 0..INT32_MAX;
// where it is held, no step was made and the picture must not roll.
void set_count(int64_t old_count) {
    int64_t counted = old_count + gcontrol.increment;
    if (counted < 0 || counted > INT32_MAX) gcontrol.increment = 0;
    gcontrol.number = static_cast<int32_t>(std::clamp<int64_t>(counted, 0, INT32_MAX));
}

// The byte before offset is a line feed (or there is none).
bool ends_in_line_feed(int fd, off_t offset) {
    if (offset == 0) return true;
    char last = '\n';
    if (pread(fd, &last, 1, offset - 1) != 1) error_out("Cannot Get Counter Line");
    return last == '\n';
}

// The counter line for the count in gcontrol, with a line feed first when
// line_feed_first; its length.
// Written out by hand: snprintf is the only use of the C library's printf
// machinery in a hit, and its code pages are then faulted in for this alone.
// REQUIRES: gcontrol.number lies in 0..INT32_MAX (set_count), the location
// is storable.
size_t format_line(char (&text)[line_size + 1], bool line_feed_first) {
    char *out = text;
    if (line_feed_first) *out++ = '\n';
    uint32_t count = static_cast<uint32_t>(gcontrol.number);
    for (size_t digit = count_field - 1; digit-- > 0; count /= 10)
        out[digit] = static_cast<char>('0' + count % 10);
    out += count_field - 1;
    *out++ = ' ';
    size_t length = strnlen(gcontrol.location, longest_location);
    memcpy(out, gcontrol.location, length);
    out += length;
    *out++ = '\n';
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// Writes the counter line over the old one at offset (old_length bytes, in
// counter_text as read under the lock) in one call, so that no other process
// ever reads half of it, and with no buffer of ours in between. A failed
// write ends the request with the old line back in place.
void rewrite_line(int fd, off_t offset, size_t old_length) {
    char text[line_size + 1];
    size_t length = format_line(text, false);
    if (write_all_at(fd, text, length, offset)) return;
    restore_line(fd, offset, counter_text, old_length, length);
    error_out(write_failed);
}

// Appends the counter line at end, the end of the file, with a line feed
// first after a last line without one; false when the write failed, the
// file cut back to end while the lock from end onward is still held.
bool append_line(int fd, off_t end, bool line_feed_first) {
    char text[line_size + 1];
    size_t length = format_line(text, line_feed_first);
    if (write_all_at(fd, text, length, end)) return true;
    undo_append(fd, end);
    return false;
}

// The new counter line of a hit, within NEWPAGES: the minute's tally is
// taken before the line is written and stored after it, so that a line
// that fails leaves the tally as it was and a tally that fails takes its
// line away again.
void append_new_line(int fd, off_t end) {
    bool line_feed_first = !ends_in_line_feed(fd, end);
    if (gcontrol.newpages == 0) {
        if (!append_line(fd, end, line_feed_first)) error_out(write_failed);
        return;
    }
    new_page_tally tally = admit_new_page(gcontrol.newpages);
    if (!append_line(fd, end, line_feed_first)) {
        drop_new_page(tally);
        error_out(write_failed);
    }
    if (!record_new_page(tally)) {
        undo_append(fd, end);
        new_pages_unkept();
    }
}

// With APPEND no, only the owner adds counter lines: strangers inventing
// locations would otherwise grow the file until the disk is full.
void refuse_new_line() {
    if (!gcontrol.append) error_out("Location Is Not In Index File");
}

// Counts under a lock already held from `from` to the end of the file: into
// the location's line when one stands there now, else into a new last line.
void count_at_end(int fd, off_t from) {
    start_reading(fd, from); // under the lock: from the file
    scan_result tail = scan_lines(from, gcontrol.location);
    if (tail.found) {
        set_count(decimal_value(counter_text));
        rewrite_line(fd, tail.offset, tail.length);
        return;
    }
    refuse_new_line();
    set_count(static_cast<int64_t>(gcontrol.initial) - 1);
    append_new_line(fd, tail.end);
}

// Counts into the line the scan found. A complete line is locked on exactly
// its bytes; one without a line feed may grow by one byte, or may be a line
// another hit is still appending, so it is locked to the end of the file.
void count_found_line(int fd, const scan_result &line) {
    int64_t locked = line.complete ? static_cast<int64_t>(line.length) : 0;
    lock_range(fd, line.offset, locked);
    start_reading(fd, line.offset); // from the file, not from the scan's chunk
    size_t length = read_line(counter_text);
    if (reader.failed) error_out("Cannot Get Counter Line"); // never taken for the end
    if (holds_location(counter_text, length, gcontrol.location, strlen(gcontrol.location))) {
        set_count(decimal_value(counter_text));
        rewrite_line(fd, line.offset, length);
    } else if (locked == 0) {
        count_at_end(fd, line.offset);
    } else {
        error_out("Cannot Get Counter Line");
    }
}

// What a hit would show, from the unlocked scan, writing nothing.
int count_dry(const scan_result &line) {
    set_count(line.found ? decimal_value(counter_text) : static_cast<int64_t>(gcontrol.initial) - 1);
    return 0;
}

} // namespace

int update_count(int fd, visit_outcome &visit) {
    if (gcontrol.number != -1 || gcontrol.random != 0) return 0;
    if (!gcontrol.location) error_out("Location Is Not Set");
    // A location with a line break could plant counter lines of its own, and
    // one the scan cannot find again would get a new line on every hit.
    if (!storable(gcontrol.location)) error_out("Location Cannot Be Stored In Index File");
    if (env.read_only) error_out("Index File Is Not Writable");
    // The scan before the lock may look at the bytes the script was read
    // from: the line found is read again under its lock.
    off_t counter_lines = counter_lines_offset();
    resume_reading(fd, counter_lines);
    scan_result line = scan_lines(counter_lines, gcontrol.location);
    if (!line.found) refuse_new_line();
    if (!line.found && gcontrol.increment <= 0) {
        gcontrol.number = gcontrol.increment = 0;
        return 0;
    }
    judge_visit(visit);
    // Counted for this browser within its window: the count as it stands,
    // read without a lock, and a still picture.
    if (visit.verdict == visit_verdict::within_window) {
        if (line.found) {
            gcontrol.increment = 0;
            return count_dry(line);
        }
        visit.verdict = visit_verdict::not_listed; // its line is gone: a new one
    }
    if (count_dry_run) {
        count_dry(line);
    } else if (line.found) {
        count_found_line(fd, line);
    } else {
        lock_range(fd, line.offset, 0);
        count_at_end(fd, line.offset);
    }
    remember_visit(visit);
    return 0; // the lock goes when the caller closes the file (lock.h)
}

void add_location(int fd, const char *location) {
    if (!storable(location)) error_out("\"%s\" Cannot Be Stored In Index File", location);
    off_t counter_lines = counter_lines_offset();
    start_reading(fd, counter_lines);
    scan_result line = scan_lines(counter_lines, location);
    if (!line.found) {
        // Appended as a hit appends, so that hits running meanwhile wait.
        lock_range(fd, line.offset, 0);
        start_reading(fd, line.offset); // under the lock: from the file
        scan_result tail = scan_lines(line.offset, location);
        if (!tail.found) {
            gcontrol.number = 0;
            gcontrol.location = location;
            // The owner's own lines: no NEWPAGES bound.
            if (!append_line(fd, tail.end, !ends_in_line_feed(fd, tail.end))) error_out(write_failed);
        }
        lockfile(fd, 0, line.offset, 0); // the file stays open: release by hand
        line.found = tail.found;
    }
    if (line.found) error_out("\"%s\" Is Already In Index File", location);
}

} // namespace kuv
