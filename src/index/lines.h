// The line reader of the index file, and the text helpers of its lines.
//
// Every line of the index file, the script's and the counters', is read
// straight from the descriptor with pread into a chunk of our own, never
// through a stream's buffer: the count must be read again under the lock
// from the file itself, not from bytes buffered before the lock was taken.
// A line's offset is the sum of the lengths read before it.
//
// A line is a piece of at most 1023 bytes, through its line feed when one
// comes within them; a longer physical line is read as several pieces. Byte
// counts are exact even when a line holds a NUL byte, so offsets never drift.
// The script takes every piece as a line; among the counter lines only a
// piece that starts a line can be one (mid_line tells).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kuv {

constexpr size_t longest_piece = 1023;
constexpr size_t line_size = longest_piece + 1; // one piece and its NUL

// The reader's state: the file's bytes from chunk_offset, of which `used`
// are read and `filled` are in chunk. As constructed it holds nothing of
// descriptor 0 from offset 0, and reads as a fresh start_reading would; the
// chunk is left as it is, so that making a reader writes none of its pages.
// One per request, owned by its driver.
struct line_reader {
    int fd = 0;
    off_t offset = 0;       // file offset of the next piece
    off_t chunk_offset = 0; // file offset of chunk[0]
    size_t used = 0, filled = 0;
    bool at_end = false;
    bool failed = false;    // a read failed (as opposed to the end of the file)
    int error = 0;          // and its errno, for the message
    bool primed = false;    // prime_script filled the chunk from offset 0 for fd
    bool mid_line = false;  // the last piece ended without a line feed: the
                            // next one goes on with its line
    char chunk[65536];
};

// Reads from offset of fd on, forgetting the chunk.
// REQUIRES (both): a line starts at offset.
void start_reading(line_reader &reader, int fd, off_t offset);
// Reads from offset of fd on, keeping what the chunk already holds from
// there on: the scan of the counter lines goes on in the chunk the script
// was read from, so a small index file is read once before the lock.
void resume_reading(line_reader &reader, int fd, off_t offset);
// The next piece, whole within the chunk until the next call; length 0 at
// the end.
const char *next_piece(line_reader &reader, size_t &length);
// Reads the next piece into line (NUL-terminated); its length, 0 at the end.
size_t read_line(line_reader &reader, char *line);

// Reads the first chunk of fd; false when it holds no byte (an empty file,
// or a read that failed: errno tells). open_index asks it of a file that may
// have been replaced, and the script is then read from the same chunk.
bool prime_script(line_reader &reader, int fd);

// A read of the script: the reader on its file, the name the script's
// messages give the file, the number of the script line read last (the
// header is line 1: the line a message about the script is about, kept
// where the request's caller can see it), and the line read last.
struct script_reader {
    line_reader &reader;
    int fd;
    const char *source;
    int &line_number;
    char line[line_size]; // left unset: every read fills it
    script_reader(line_reader &on, int file, const char *name, int &number)
        : reader(on), fd(file), source(name), line_number(number) {}
};

// Starts the script: reads the file from its first byte, the header, and
// counts the header as line 1; after prime_script on the same descriptor it
// goes on with the bytes that read.
void start_script(script_reader &script);

// The script, the bytes before the top-level COUNTer line, is at most this
// long. A real script is a few kilobytes; without a bound an index file named
// by the request's path could be a sparse file of gigabytes, all of it read
// on every hit.
constexpr off_t longest_script = 1 << 20;

// The next line that is neither empty nor a comment, clipped; it lives in
// script.line until the next read. Every piece read counts as a line for
// script_error (the header is line 1); ends the request with "Unexpected
// EOF" at the end of the file, with read_failed when a read failed, and
// with "Script Is Longer Than 1 MB" at a piece that begins past
// longest_script.
char *get_next_line(script_reader &script);

// Ends the request with a message about the script line read last:
// "<index file>(<line>): " and the formatted text.
[[noreturn]] void script_error(const script_reader &script, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Ends the request with "Cannot Read Index File "<index file>": <the read's
// error>" after a read of the reader failed. A file that cannot be read (a
// lost network mount: "Transport endpoint is not connected", a disk's
// "Input/output error") is not a damaged file, and its message must not send
// the site owner looking for one.
// REQUIRES: script.reader.failed.
[[noreturn]] void read_failed(const script_reader &script);

// Text helpers working in place on a line.
char *clip(char *text);       // skips leading, NULs out trailing white space
char *get_subtag(char *text); // cuts at the first '='; the rest, or ""
char *unquote(char *text);    // drops one pair of surrounding "" or ''

} // namespace kuv
