// The number readers.
#include "request/numbers.h"

#include <cctype>
#include <climits>

namespace kuv {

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

// Not sscanf itself: the scanf family brings the whole of the C library's
// floating-point reading into the program, some hundred kilobytes that every
// hit would map while it starts.
bool read_dotted_quad(const char *text, int octets[4]) {
    int read[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *text++ != '.') return false;
        while (isspace(static_cast<unsigned char>(*text))) ++text;
        bool negative = false;
        if (*text == '+' || *text == '-') negative = *text++ == '-';
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
        int64_t value = 0;
        while (isdigit(static_cast<unsigned char>(*text))) value = add_digit(value, *text++ - '0', 256);
        if (value > 255 || (negative && value != 0)) return false;
        read[i] = static_cast<int>(value);
    }
    for (int i = 0; i < 4; ++i) octets[i] = read[i];
    return true;
}

int xtoi(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

} // namespace kuv
