// The one pattern test the rest of the program uses.
#pragma once

namespace kuv {

// 1 when pattern matches somewhere in text; 0 for a null or empty pattern or
// a null text, without compiling. Compiles the pattern anew on every call.
// A bad pattern, or a match beyond the matcher's bounds, ends the request
// (regerror) and yields no result. Unlike the engine below it, it keeps one
// thing between calls, the pattern of the latest test, which the next call
// frees (regstr.cpp tells why): one caller at a time.
int reg_strcmp(const char *pattern, const char *text);

} // namespace kuv
