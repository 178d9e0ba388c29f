// The line reader of the index file.
#include "index/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "message/message.h"
#include "request/intake.h"

namespace kuv {

line_reader reader;

namespace {

int lines = 0; // the script line read last, for script_error

char line_buffer[line_size]; // the script's line, shared by all its readers

// Moves the unread bytes to the front of the chunk and reads more after them.
void refill() {
    size_t left = reader.filled - reader.used;
    memmove(reader.chunk, reader.chunk + reader.used, left);
    reader.chunk_offset += static_cast<off_t>(reader.used);
    reader.used = 0;
    reader.filled = left;
    ssize_t got;
    do got = pread(reader.fd, reader.chunk + left, sizeof reader.chunk - left,
                   reader.chunk_offset + static_cast<off_t>(left));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        reader.failed = true;
        reader.error = errno;
    }
    if (got <= 0) reader.at_end = true;
    else reader.filled += static_cast<size_t>(got);
}

bool is_comment(const char *text) { return *text == '\0' || *text == '#' || *text == ';'; }

} // namespace

void start_reading(int fd, off_t offset) {
    reader.fd = fd;
    reader.primed = false;
    reader.offset = reader.chunk_offset = offset;
    reader.used = reader.filled = 0;
    reader.at_end = reader.failed = reader.mid_line = false;
    reader.error = 0;
}

void resume_reading(int fd, off_t offset) {
    off_t held = static_cast<off_t>(reader.filled);
    if (reader.fd != fd || offset < reader.chunk_offset || offset > reader.chunk_offset + held)
        return start_reading(fd, offset);
    reader.used = static_cast<size_t>(offset - reader.chunk_offset);
    reader.offset = offset;
    reader.mid_line = false;
}

const char *next_piece(size_t &length) {
    for (;;) {
        const char *start = reader.chunk + reader.used;
        size_t room = std::min(longest_piece, reader.filled - reader.used);
        const void *feed = memchr(start, '\n', room);
        if (feed || room == longest_piece || reader.at_end) {
            length = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) + 1 : room;
            reader.used += length;
            reader.offset += static_cast<off_t>(length);
            if (length > 0) reader.mid_line = !feed;
            return start;
        }
        refill();
    }
}

size_t read_line(char *line) {
    size_t length = 0;
    const char *piece = next_piece(length);
    memcpy(line, piece, length);
    line[length] = '\0';
    return length;
}

// From offset 0 rather than from the descriptor's offset: a fresh
// descriptor is at 0 anyway, and asking costs a system call.
void start_script(int fd) {
    if (!reader.primed || reader.fd != fd) start_reading(fd, 0);
    reader.primed = false;
    lines = 1;
}

bool prime_script(int fd) {
    start_reading(fd, 0);
    refill();
    reader.primed = true;
    return reader.filled > 0;
}

int script_line() { return lines; }

void script_error(const char *format, ...) {
    static char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    error_out("%s(%d): %s", env.index, lines, text);
}

void read_failed() { error_out("Cannot Read Index File \"%s\": %s", env.index, strerror(reader.error)); }

char *clip(char *text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    return text;
}

char *get_subtag(char *text) {
    char *equals = strchr(text, '=');
    if (!equals) return text + strlen(text);
    *equals = '\0';
    return equals + 1;
}

char *unquote(char *text) {
    size_t length = strlen(text);
    if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
        text[length - 1] = '\0';
        return text + 1;
    }
    return text;
}

char *get_next_line(int fd) {
    if (reader.fd != fd) start_reading(fd, lseek(fd, 0, SEEK_CUR));
    for (;;) {
        ++lines;
        // One comparison a piece: blank lines and comments count too.
        if (reader.offset > longest_script) script_error("Script Is Longer Than 1 MB");
        if (read_line(line_buffer) == 0) {
            if (reader.failed) read_failed();
            script_error("Unexpected EOF");
        }
        char *text = clip(line_buffer);
        if (!is_comment(text)) return text;
    }
}

} // namespace kuv
