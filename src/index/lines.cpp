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

namespace kuv {

namespace {

// Moves the unread bytes to the front of the chunk and reads more after them.
void refill(line_reader &reader) {
    // next_piece calls this only with fewer than 1023 unread bytes left, so the read below always
    // has room and a result of 0 can only mean the end of the file, not a full chunk.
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
    // A failed read sets at_end too, so next_piece hands out the bytes still held and then length
    // 0 instead of retrying; callers look at failed to tell the two ends apart.
    if (got <= 0) reader.at_end = true;
    else reader.filled += static_cast<size_t>(got);
}

bool is_comment(const char *text) { return *text == '\0' || *text == '#' || *text == ';'; }

} // namespace

void start_reading(line_reader &reader, int fd, off_t offset) {
    reader.fd = fd;
    reader.primed = false;
    reader.offset = reader.chunk_offset = offset;
    reader.used = reader.filled = 0;
    reader.at_end = reader.failed = reader.mid_line = false;
    reader.error = 0;
}

void resume_reading(line_reader &reader, int fd, off_t offset) {
    off_t held = static_cast<off_t>(reader.filled);
    // An offset just past the held bytes is still accepted: used then equals filled, and the next
    // refill reads on from there.
    if (reader.fd != fd || offset < reader.chunk_offset || offset > reader.chunk_offset + held)
        return start_reading(reader, fd, offset);
    reader.used = static_cast<size_t>(offset - reader.chunk_offset);
    reader.offset = offset;
    reader.mid_line = false;
}

const char *next_piece(line_reader &reader, size_t &length) {
    for (;;) {
        const char *start = reader.chunk + reader.used;
        size_t room = std::min(longest_piece, reader.filled - reader.used);
        const void *feed = memchr(start, '\n', room);
        // A physical line of 1500 bytes, line feed included, comes out as 1023 bytes with mid_line
        // true, then 477 with mid_line false. With less than a full piece and no line feed, more
        // is read first, unless the file has ended.
        if (feed || room == longest_piece || reader.at_end) {
            length = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) + 1 : room;
            reader.used += length;
            reader.offset += static_cast<off_t>(length);
            // Length 0 at the end of the file leaves mid_line as the last real piece set it.
            if (length > 0) reader.mid_line = !feed;
            return start;
        }
        refill(reader);
    }
}

size_t read_line(line_reader &reader, char *line) {
    size_t length = 0;
    const char *piece = next_piece(reader, length);
    memcpy(line, piece, length);
    line[length] = '\0';
    return length;
}

// From offset 0 rather than from the descriptor's offset: a fresh
// descriptor is at 0 anyway, and asking costs a system call.
void start_script(script_reader &script) {
    line_reader &reader = script.reader;
    if (!reader.primed || reader.fd != script.fd) start_reading(reader, script.fd, 0);
    // The primed chunk serves one start only; a second start on the same descriptor reads the file
    // again from offset 0.
    reader.primed = false;
    script.line_number = 1;
}

bool prime_script(line_reader &reader, int fd) {
    start_reading(reader, fd, 0);
    refill(reader);
    reader.primed = true;
    return reader.filled > 0;
}

void script_error(const script_reader &script, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    error_out("%s(%d): %s", script.source, script.line_number, text);
}

void read_failed(const script_reader &script) {
    error_out("Cannot Read Index File \"%s\": %s", script.source, strerror(script.reader.error));
}

char *clip(char *text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    return text;
}

char *get_subtag(char *text) {
    char *equals = strchr(text, '=');
    // Points at the terminating NUL, so a tag without a value yields "" and never null. Only the
    // first '=' cuts: "A=b=c" gives "A" and "b=c".
    if (!equals) return text + strlen(text);
    *equals = '\0';
    return equals + 1;
}

char *unquote(char *text) {
    size_t length = strlen(text);
    // The minimum of 2 keeps a lone quote from matching itself as its own closing quote.
    if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
        text[length - 1] = '\0';
        return text + 1;
    }
    return text;
}

char *get_next_line(script_reader &script) {
    line_reader &reader = script.reader;
    if (reader.fd != script.fd) start_reading(reader, script.fd, lseek(script.fd, 0, SEEK_CUR));
    for (;;) {
        // Counted before the read, so an error in reading or parsing names this line; the first
        // call after start_script makes it 2.
        ++script.line_number;
        // One comparison a piece: blank lines and comments count too.
        if (reader.offset > longest_script) script_error(script, "Script Is Longer Than 1 MB");
        if (read_line(reader, script.line) == 0) {
            // Tested first, because a failed read also ends in length 0 and would otherwise be
            // reported as an early end of the file.
            if (reader.failed) read_failed(script);
            script_error(script, "Unexpected EOF");
        }
        char *text = clip(script.line);
        if (!is_comment(text)) return text;
    }
}

} // namespace kuv
