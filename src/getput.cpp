// getput: output primitives, number readers, and the index file.
#include "getput.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "charfont.h"
#include "param.h"

namespace kuv {

// ---- Output primitives ----

static std::string *capture = nullptr;

void set_output_capture(std::string *buffer) { capture = buffer; }

void gwrite(const void *data, size_t len) {
    if (capture)
        capture->append(static_cast<const char *>(data), len);
    else
        fwrite(data, 1, len, stdout);
}

void gputc(int c) {
    if (capture)
        capture->push_back(static_cast<char>(c & 0xFF));
    else
        putc_unlocked(c & 0xFF, stdout);
}

void gputw(int w) {
    gputc(w);
    gputc(w >> 8);
}

void gputs(const char *text) {
    for (const char *end = text;; ++end)
        if (*end == '\0') {
            gwrite(text, static_cast<size_t>(end - text));
            return;
        }
}

void gflush() {
    if (!capture) fflush(stdout);
}

// ---- Number readers ----

// Adds one decimal digit to a magnitude that saturates at `limit`.
static int64_t add_digit(int64_t value, int digit, int64_t limit) {
    value = value * 10 + digit;
    return value > limit ? limit : value;
}

int next_num(const char *&cursor) {
    if (!isdigit(static_cast<unsigned char>(*cursor))) return -1;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*cursor)))
        value = add_digit(value, *cursor++ - '0', INT32_MAX);
    return static_cast<int>(value);
}

int32_t decimal_value(const char *text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*text)))
        value = add_digit(value, *text++ - '0', limit);
    return static_cast<int32_t>(negative ? -value : value);
}

// ---- The index file (not built yet) ----

FILE *open_index() { return nullptr; }
int get_config(FILE *) { return 0; }
int update_count(FILE *) { return 0; }

} // namespace kuv
