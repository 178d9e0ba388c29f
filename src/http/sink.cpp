// The byte sink. No stdio: its first write on a stream asks the kernel what
// the descriptor is (fstat, and a terminal test) and allocates a buffer,
// which a CGI answer of a few kilobytes does not need.
#include "http/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kuv {

namespace {

// The sink's buffer, in static storage with it: a hit allocates nothing.
// Page-aligned, so that an answer of up to 4 KB touches one page.
alignas(4096) unsigned char answer_buffer[1 << 16];

// A pipe to a slow client takes part of a write at a time; a client that
// has gone takes nothing, and then nobody reads the rest either. False
// once a write has failed.
bool write_all(const unsigned char *data, size_t length) {
    if (length == 0) return true;
    while (length > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

sink answer{.buffer = answer_buffer, .capacity = sizeof answer_buffer};

bool sink::send(const unsigned char *data, size_t length) {
    return deliver ? deliver(deliver_context, data, length) : write_all(data, length);
}

void sink::write(const void *data, size_t length) {
    if (capture) return capture(capture_context, data, length);
    if (length > capacity - used) {
        flush();
        if (length >= capacity) {
            if (!failed) failed = !send(static_cast<const unsigned char *>(data), length);
            return;
        }
    }
    memcpy(buffer + used, data, length);
    used += length;
}

void sink::put(int c) {
    unsigned char byte = static_cast<unsigned char>(c & 0xFF);
    if (capture || used == capacity) return write(&byte, 1);
    buffer[used++] = byte;
}

void sink::put_word(int w) {
    put(w);
    put(w >> 8);
}

void sink::put_text(const char *text) { write(text, strlen(text)); }

void sink::flush() {
    if (!failed && used > 0) failed = !send(buffer, used);
    used = 0;
}

std::string_view sink::take_gathered() {
    std::string_view gathered{reinterpret_cast<const char *>(buffer), failed ? 0 : used};
    used = 0;
    return gathered;
}

void sink::finish() {
    flush();
    if (!capture && !deliver) close(STDOUT_FILENO);
}

} // namespace kuv
