// The one pattern test the rest of the program uses.
#pragma once

namespace kuv {

// 1 when pattern matches somewhere in text; 0 for a null or empty pattern or
// a null text, without compiling. Compiles the pattern anew on every call.
// A bad pattern, or a match beyond the matcher's bounds, ends the request
// (regerror) and yields no result. Like the engine below it, it keeps
// nothing between calls: the compiled pattern goes on every way out.
int reg_strcmp(const char *pattern, const char *text);

} // namespace kuv
