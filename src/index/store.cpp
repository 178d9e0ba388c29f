// The counter store: the scan, the locks and the writes of counter lines.
//
// Concurrency: each hit is a process of its own. The lock covers only the
// one line being counted, so pages never wait for each other. A new line is
// locked from the end of the file to infinity; all such ranges overlap, so
// appends are serialised, and after taking the lock the scan reads on from
// where it stopped in case another hit appended the same location meanwhile.
// A hit's lock goes with the close of the file, once the line is written
// (lock.h tells why, and why nothing else may close the file).
#include "index/store.h"

#include <unistd.h>

#include <cstring>

#include "index/counter_line.h"
#include "index/lock.h"
#include "index/write.h"
#include "message/message.h"

namespace kuv {

namespace {

// Passes at once over the complete lines ahead in the chunk when none of
// them holds the location's text anywhere, and tells whether it did: on a
// long file, finding every line's end one call at a time costs more than
// reading the file. Every piece of those lines lies within them, so none of
// them could hold the location either.
bool skip_lines_without(line_reader &reader, const char *location, size_t location_length) {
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

} // namespace

// Reads the counter lines up to the location's line or the end. A last line
// without a line feed may be one that another hit is still writing: unless
// it holds the location, a read on starts at it. Only a piece that starts a
// line can be the location's: the later pieces of a long line are that
// line's text, a comment's say.
store_place find_line(counter_store &store, off_t from, const char *location, read_from source) {
    line_reader &reader = *store.reader;
    if (source == read_from::chunk)
        resume_reading(reader, store.fd, from);
    else
        start_reading(reader, store.fd, from);
    size_t location_length = strlen(location);
    store_place result;
    result.offset = from;
    off_t searched_to = from; // the chunk's bytes before this were searched
    for (;;) {
        if (reader.chunk_offset + static_cast<off_t>(reader.filled) > searched_to) {
            searched_to = reader.chunk_offset + static_cast<off_t>(reader.filled);
            if (skip_lines_without(reader, location, location_length)) result.offset = reader.offset;
        }
        off_t start = reader.offset;
        bool starts_line = !reader.mid_line;
        size_t length;
        const char *piece = next_piece(reader, length);
        if (length == 0) break;
        bool complete = piece[length - 1] == '\n';
        if (starts_line && holds_location(piece, length, location, location_length)) {
            memcpy(store.line, piece, length);
            store.line[length] = '\0';
            return {true, start, length, complete, reader.offset};
        }
        if (complete) result.offset = reader.offset; // else it stays at the line's start
    }
    if (reader.failed) error_out("Cannot Get Counter Line");
    result.end = reader.offset;
    return result;
}

size_t lock_line(counter_store &store, const store_place &line) {
    lock_range(store.fd, line.offset, line.complete ? static_cast<int64_t>(line.length) : 0, store.budget);
    return reread_line(store, line.offset);
}

size_t reread_line(counter_store &store, off_t offset) {
    line_reader &reader = *store.reader;
    start_reading(reader, store.fd, offset); // from the file, not from a scan's chunk
    size_t length = read_line(reader, store.line);
    if (reader.failed) error_out("Cannot Get Counter Line"); // never taken for the end
    return length;
}

void lock_end(counter_store &store, off_t from) { lock_range(store.fd, from, 0, store.budget); }

void unlock_end(counter_store &store, off_t from) { lockfile(store.fd, 0, from, 0, store.budget); }

void share_lines(counter_store &store, off_t from) { share_range(store.fd, from, 0, store.budget); }

void start_walk(counter_store &store, off_t from) { start_reading(*store.reader, store.fd, from); }

// The same test as find_line's: a piece holds location exactly when its
// held_location equals it (holds_location, counter_line.h).
bool next_counter_line(counter_store &store, stored_line &line) {
    line_reader &reader = *store.reader;
    for (;;) {
        off_t start = reader.offset;
        bool starts_line = !reader.mid_line;
        size_t length;
        const char *piece = next_piece(reader, length);
        if (length == 0) {
            if (reader.failed) error_out("Cannot Get Counter Line");
            line = {start, 0, {}};
            return false;
        }
        if (!starts_line || is_comment_line(piece, length)) continue;
        memcpy(store.line, piece, length);
        store.line[length] = '\0';
        std::string_view location = held_location(store.line, length);
        if (location.empty()) continue;
        line = {start, held_count(store.line), location};
        return true;
    }
}

bool ends_in_line_feed(counter_store &store, off_t offset) {
    if (offset == 0) return true;
    char last = '\n';
    if (pread(store.fd, &last, 1, offset - 1) != 1) error_out("Cannot Get Counter Line");
    return last == '\n';
}

// Straight from our buffer to the file, with no stream's in between.
void rewrite_line(counter_store &store, off_t offset, size_t old_length, int32_t count, const char *location) {
    counter_line_text text;
    size_t length = write_counter_line(text, count, location, false);
    if (write_all_at(store.fd, text, length, offset)) return;
    restore_line(store.fd, offset, store.line, old_length, length);
    error_out(write_failed);
}

bool append_line(counter_store &store, off_t end, bool line_feed_first, int32_t count, const char *location) {
    counter_line_text text;
    size_t length = write_counter_line(text, count, location, line_feed_first);
    if (write_all_at(store.fd, text, length, end)) return true;
    undo_append(store.fd, end);
    return false;
}

void take_back_line(counter_store &store, off_t end) { undo_append(store.fd, end); }

} // namespace kuv
