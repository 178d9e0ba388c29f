// The byte sink.
#include "gif/sink.h"

#include <cstdio>

namespace kuv {

// Bytes go to the capture string while one is set, otherwise into stdout's buffer.
sink answer;

// Only the pointer is kept, so the string must outlive its use.
void set_output_capture(std::string *buffer) { answer.capture = buffer; }

void sink::write(const void *data, size_t length) {
    if (capture)
        capture->append(static_cast<const char *>(data), length);
    else
        fwrite(data, 1, length, stdout);
}

void sink::put(int c) {
    // putc_unlocked takes no stream lock, so threads must not share stdout here.
    if (capture)
        capture->push_back(static_cast<char>(c & 0xFF));
    else
        putc_unlocked(c & 0xFF, stdout);
}

void sink::put_word(int w) {
    // put masks to 8 bits, so 0x0102 leaves as 02, then 01.
    put(w);
    put(w >> 8);
}

void sink::put_text(const char *text) {
    for (const char *end = text;; ++end)
        if (*end == '\0') {
            write(text, static_cast<size_t>(end - text));
            return;
        }
}

void sink::flush() {
    if (!capture) fflush(stdout);
}

} // namespace kuv
