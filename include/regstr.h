// regstr: the one pattern test the rest of the program uses, and the error
// report of the pattern engine.
#pragma once

namespace kuv {

// 1 when pattern matches somewhere in text; 0 for a null or empty pattern or
// a null text. A bad pattern ends the request (regerror).
int reg_strcmp(const char *pattern, const char *text);

// Ends the request with "Regular Expression Error: \"message\"".
[[noreturn]] void regerror(const char *message);

} // namespace kuv
