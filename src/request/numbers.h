// The number readers of settings and counter lines.
#pragma once

#include <cstdint>

namespace kuv {

// The decimal run at cursor (no sign), moving the cursor past it; -1 with
// the cursor unchanged when no digit stands there. Clamped to INT32_MAX.
int next_num(const char *&cursor);

// atol with a 32-bit result: leading white space, optional sign, digits up
// to the first other character; 0 without digits; clamped to the int32 range.
int32_t decimal_value(const char *text);

// Four numbers 0..255 separated by '.', read as scanf's "%ld.%ld.%ld.%ld"
// reads them: white space and a sign may stand before each number, and
// anything may follow the fourth. False, with octets unchanged, when four
// are not read or one lies outside 0..255.
bool read_dotted_quad(const char *text, int octets[4]);

// The value of a hexadecimal digit; -1 for any other character.
int xtoi(int ch);

} // namespace kuv
