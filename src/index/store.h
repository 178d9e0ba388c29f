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
// Every function here that meets a fault ends the request through
// error_out, but append_line, whose caller has a tally to put back first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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

// Gives back the lock lock_end took while the file stays open (a tool that
// goes on, kuv-check --add); its writes go to the file system first.
void unlock_end(counter_store &store, off_t from);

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
