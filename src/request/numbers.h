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

// The value of a hexadecimal digit; -1 for any other character.
int xtoi(int ch);

} // namespace kuv
