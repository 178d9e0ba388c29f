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

int xtoi(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

} // namespace kuv
