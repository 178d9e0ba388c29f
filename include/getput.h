// getput: the output primitives, the number readers, and the index file
// (its configuration script, conditions and counter lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kuv {

// ---- Output primitives: the one place where the answer's bytes leave. ----
void gwrite(const void *data, size_t len);
void gputc(int c);   // the low 8 bits
void gputw(int w);   // the low 16 bits, low byte first
void gputs(const char *text); // the text without its NUL
void gflush();       // pushes buffered output to the client
// Sends every later byte to *buffer instead of standard output (tests);
// null restores standard output.
void set_output_capture(std::string *buffer);

// ---- Number readers. ----
// The decimal run at cursor (no sign), moving the cursor past it; -1 with
// the cursor unchanged when no digit stands there. Clamped to INT32_MAX.
int next_num(const char *&cursor);
// atol with a 32-bit result: leading white space, optional sign, digits up
// to the first other character; 0 without digits; clamped to the int32 range.
int32_t decimal_value(const char *text);

// ---- The index file. ----
// Opens the index file (read-write, else read-only with env.read_only set);
// ends the request when it opens neither way. The one stream stays open for
// the whole request: closing any descriptor of the file drops our locks.
FILE *open_index();
// Reads the header and runs the script up to the top-level COUNTer line,
// leaving the stream at the start of the next line.
int get_config(FILE *file);
// Counts the hit for gcontrol.location and leaves the count in
// gcontrol.number (see getput.cpp for the counter line format).
int update_count(FILE *file);

} // namespace kuv
