// The counter store: the counter lines below the index file's script
// (counter_line.h lays them out), read and written through the one
// descriptor a request opened the file with (index_file.h).
//
// A hit on a location that has a line: find_line scans for it without a
// lock (lines never move, so an offset found stays good), lock_line takes
// that line alone and reads it back from the file, rewrite_line writes the
// new count over it. A location without a line: lock_end, find_line again
// under that lock, from the file, in case another hit appended it
// meanwhile, then append_line. close_store gives every lock back. Pages
// never wait for each other; appends wait for each other, as all their
// ranges reach to the end of the file.
//
// A tool that changes or reads many lines at once (kuv-check --set,
// --import, --export) locks every counter line in one range instead, from
// the first to the end of the file and beyond: for writing with lock_end,
// for reading with share_lines. Every hit's lock overlaps it, so the tool
// sees and leaves no line half written and no hit counts meanwhile.
//
// Every function here that meets a fault ends the request through
// error_out, but append_line, whose caller has a tally to put back first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "index/lines.h"
#include "index/lock.h"

namespace kuv {

// A request's store: the index file open_index opened (or a tool's own
// open), the reader the store reads it with, where the counter lines begin
// (get_config sets it), the budget of the hit's lock waits, and the line in
// hand, as find_line or lock_line read it last.
struct counter_store {
    int fd = -1;
    line_reader *reader = nullptr;
    off_t counter_lines = 0;
    lock_budget budget;
    char path[1024]; // the path open_index opened, when it joined one
    char line[line_size];
};

// The store on fd read through reader, for a tool's own open. The line is
// left unset: find_line and lock_line fill it.
inline counter_store store_on(int fd, line_reader &reader) {
    counter_store store;
    store.fd = fd;
    store.reader = &reader;
    return store;
}

// Where find_line left off.
struct store_place {
    bool found = false;
    off_t offset = 0;      // found: the line's offset; else where a read on begins
    size_t length = 0;     // found: the line's bytes, its line feed included
    bool complete = false; // found: the line ends in a line feed
    off_t end = 0;         // the end of the file as read
};

// chunk: go on in the chunk the script was read from, which may hold bytes
// read before any lock (the scan a hit starts with); file: read afresh.
enum class read_from { chunk, file };

// Scans the counter lines from `from` on for the location's line, copied to
// store.line when found. Ends the request with "Cannot Get Counter Line"
// when a read fails. REQUIRES: a line starts at from; location is storable.
store_place find_line(counter_store &store, off_t from, const char *location, read_from source);

// Locks the line found and reads it back from the file into store.line;
// its length. A complete line is locked on exactly its bytes; one without a
// line feed may grow by one byte, or be one that another hit is still
// appending, so it is locked to the end of the file. Ends the request with
// the message of a lock that fails, "Cannot Get Counter Line" for a read.
size_t lock_line(counter_store &store, const store_place &line);

// Locks from `from` to the end of the file and beyond, as a new line needs.
void lock_end(counter_store &store, off_t from);

// Gives back the lock lock_end or share_lines took while the file stays
// open (a tool that goes on, kuv-check --add); its writes go to the file
// system first.
void unlock_end(counter_store &store, off_t from);

// Read-locks from `from` to the end of the file and beyond: no hit rewrites
// or appends a line until it is given back. Hits wait for it as for any
// lock of theirs, so a reader holds it only to read.
void share_lines(counter_store &store, off_t from);

// A counter line as the walk below meets it.
struct stored_line {
    off_t offset = 0; // where it starts; after the last line, the end of the file
    int32_t count = 0;
    std::string_view location; // in store.line, until the next read
};

// Every counter line from `from` on, in file order, as a hit tells them: a
// piece that starts a line, is no comment and holds a location. Of lines
// with the same location a hit counts only the first. start_walk begins;
// next_counter_line copies the next line to store.line, false after the
// last one. Ends the request with "Cannot Get Counter Line" when a read
// fails. REQUIRES: a line starts at from.
void start_walk(counter_store &store, off_t from);
bool next_counter_line(counter_store &store, stored_line &line);

// Reads the line at offset back from the file into store.line, under a lock
// the caller holds already; its length. Ends the request with "Cannot Get
// Counter Line" when the read fails.
size_t reread_line(counter_store &store, off_t offset);

// The byte before offset is a line feed, or there is none: a line appended
// at offset needs no line feed of its own first. Ends the request with
// "Cannot Get Counter Line" when that byte cannot be read.
bool ends_in_line_feed(counter_store &store, off_t offset);

// Writes the line for count over the one at offset (old_length bytes, in
// store.line as read under its lock) in one call, so that no process ever
// reads half of it. A failed write ends the request with write_failed
// (write.h), the old line put back. REQUIRES: the line's lock is held.
void rewrite_line(counter_store &store, off_t offset, size_t old_length, int32_t count, const char *location);

// Appends the line for count at end, the end of the file, with a line feed
// first when line_feed_first; false when the write failed, the file cut
// back to end. REQUIRES: the lock from end on is held.
bool append_line(counter_store &store, off_t end, bool line_feed_first, int32_t count, const char *location);

// Cuts off the line append_line added at end. REQUIRES: the lock from end
// on is still held. Best effort.
void take_back_line(counter_store &store, off_t end);

// Ends the request's use of the store: closes the descriptor, which sends
// the written line to the file system and only then drops the locks
// (lock.h tells why a hit unlocks so and not with F_UNLCK). Inline: every
// hit ends with it.
inline void close_store(counter_store &store) {
    close(store.fd);
    store.fd = -1;
}

} // namespace kuv
