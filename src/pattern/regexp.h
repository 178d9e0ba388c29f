// The pattern compiler and the backtracking matcher.
//
// Patterns: literals, ".", "^", "$", sets "[...]" and "[^...]", groups
// "(...)" (1 to 9), alternatives "|", and the greedy "*", "+", "?". A
// backslash takes the next character literally. Characters are bytes,
// compared exactly. Every error ends the request through regerror().
//
// A compiled pattern is a small byte code of linked nodes; its layout is
// written down at the top of regexp.cpp, where it is produced.
//
// The engine keeps nothing between calls: the compiler's and the matcher's
// state are values in the call's own frame, so two patterns may be compiled
// or matched at once (in two threads too). A compiled pattern holds the
// slots of its latest match: one pattern is matched by one regexec at a time.
#pragma once

#include <cstdint>

namespace kuv {

struct compiled_pattern {
    const char *group_start[10]; // slot 0: the whole match; 1..9: groups
    const char *group_end[10];   // one past the last matched character
    char first_char;             // every match starts with it; 0: unknown
    char anchored;               // 1: every match starts at the text start
    const char *required_text;   // a literal every match holds, in code
    int32_t required_len;        // its length; 0 without one
    int32_t code_size;           // bytes in code
    char *code;                  // the node code, in the same allocation
};

// Compiles pattern into one malloc'd record owned by the caller (free() it
// when done); does not return on a syntax error or a code area over 32766
// bytes.
compiled_pattern *regcomp(const char *pattern);

// 1 when the pattern matches somewhere in text (the leftmost match, and at
// that start the first in node order), else 0. After a match the slots hold
// it and unused slots are null; after none they hold nothing of use. The matcher never recurses; it keeps its
// choices on a stack of its own: the first 32 in its frame, more on the
// heap, which is freed on every way out, the failure exit included. A match
// that would need more than 2^19 of them (about four per character of
// "(a|b)*c", so 128 KB) ends the request with "match too deep", and one that
// backtracks past a work budget with "match too slow": about a third of a
// second for a value of up to some 11 KB, growing with the square of the
// length to a few seconds at 46 KB and more. A sensible pattern on a 64 KB
// value stays inside both.
int regexec(compiled_pattern *program, const char *text);

// regexec for a program the call takes over: it is freed on every way out,
// the failure exit included, so a compiled pattern that ends the request
// is not left behind.
int regexec_once(compiled_pattern *program, const char *text);

// Ends the request through the failure exit with
// "Regular Expression Error: \"message\"", for compile and match errors.
[[noreturn]] void regerror(const char *message);

} // namespace kuv
