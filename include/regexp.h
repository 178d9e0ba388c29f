// regexp: the pattern compiler and the backtracking matcher.
//
// Patterns: literals, ".", "^", "$", sets "[...]" and "[^...]", groups
// "(...)" (1 to 9), alternatives "|", and the greedy "*", "+", "?". A
// backslash takes the next character literally. Characters are bytes,
// compared exactly. Every error ends the request through regerror().
#pragma once

#include <cstdint>

namespace kuv {

struct compiled_pattern; // layout in regexp.cpp

// Compiles pattern into a newly allocated record owned by the caller; does
// not return on a syntax error.
compiled_pattern *regcomp(const char *pattern);

// 1 when the pattern matches somewhere in text (leftmost match), else 0.
int regexec(compiled_pattern *program, const char *text);

} // namespace kuv
