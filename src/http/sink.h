// The byte sink: the one place where the bytes of an answer leave, a head
// (http/head.h) and a picture (gif/stream.h) alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv {

// Takes the bytes of an answer instead of standard output.
using capture_function = void (*)(void *context, const void *data, size_t length);

// Sends gathered bytes to the client in place of a write to standard output
// (a FastCGI connection wraps them in its records); false when the client
// has gone.
using deliver_function = bool (*)(void *context, const unsigned char *data, size_t length);

// Where an answer's bytes go. To standard output they are gathered in the
// sink's buffer and leave when it is full or flushed, so that a whole
// answer usually leaves with one write. A capture function takes them
// instead, at once, for tests and tools that look at the answer.
struct sink {
    capture_function capture = nullptr; // not null: every byte goes here
    void *capture_context = nullptr;
    deliver_function deliver = nullptr; // not null: gathered bytes leave here
    void *deliver_context = nullptr;
    // A write to standard output failed: the client has gone (EPIPE, where
    // SIGPIPE is ignored), and nothing more is sent.
    bool failed = false;
    unsigned char *buffer = nullptr;    // capacity bytes, used of them gathered
    size_t capacity = 0, used = 0;
    void write(const void *data, size_t length);
    void put(int c);                 // the low 8 bits
    void put_word(int w);            // the low 16 bits, low byte first
    void put_text(const char *text); // the text without its NUL
    // Sends the gathered bytes to the client. The answer is not complete
    // until this, finish below or take_gathered has run: a request leaves
    // its last bytes gathered for its caller (driver/request.h), and a
    // server push flushes each part before its pause.
    void flush();
    // Sends the gathered bytes and ends the answer: standard output is
    // closed, and nothing may be written after. A server takes the answer
    // as whole when the program's output closes, and at exit the kernel
    // frees a process's memory before it closes its descriptors, which
    // here held the answer back 25 to 55 us. A capture, or a client that
    // takes the bytes through deliver, stays open: whoever set it up ends it.
    void finish();
    // Hands the gathered bytes to a caller that sends them itself with what
    // follows them (a FastCGI worker, with the records that end its
    // request) and empties the buffer: nothing once a write has failed.
    // The view holds until the next write.
    std::string_view take_gathered();

  private:
    bool send(const unsigned char *data, size_t length);
};

// The answer of this process: its one way out to its client, reached from
// every writer and from the failure exit. A caller that hands the bytes on
// itself sets answer.deliver before request_main. A named seam (README.md,
// "Process-wide state"), as is the 64 KiB buffer it gathers in.
extern sink answer;

// Sends every later byte of the answer to *buffer instead of standard
// output; null restores standard output. On its own (capture.cpp), so that
// kuv.cgi, which never captures, links no string code.
void set_output_capture(std::string *buffer);

} // namespace kuv
