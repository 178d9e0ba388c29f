// The byte sink: the one place where the bytes of an answer leave.
#pragma once

#include <cstddef>
#include <string>

namespace kuv {

// Where an answer's bytes go: standard output, or a string for tests and
// tools that look at the answer instead of sending it.
struct sink {
    std::string *capture = nullptr; // not null: every byte is appended here
    bool nph = false;               // the answer begins with its own status line
    const char *header_lines = nullptr; // more header lines, each ending in '\n', or null
    void write(const void *data, size_t length);
    void put(int c);                 // the low 8 bits
    void put_word(int w);            // the low 16 bits, low byte first
    void put_text(const char *text); // the text without its NUL
    void flush();                    // pushes buffered output to the client
};

// The answer of this process.
extern sink answer;

// Sends every later byte of the answer to *buffer instead of standard
// output; null restores standard output.
void set_output_capture(std::string *buffer);

} // namespace kuv
