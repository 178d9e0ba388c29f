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
//
// An index file holds a header line beginning "#!kuv.cgi", the configuration
// script, a top-level "=COUNTer" line, then one counter line per location
// (its layout is drawn in getput.cpp). Every function below that meets a
// fault ends the request through error_out (charfont.h); none returns one.

// When set, update_count reads the count without any lock, computes what the
// picture would show (gcontrol.number, gcontrol.increment) and writes
// nothing. Every refusal stays as in a real hit. For tools that check a site.
extern bool count_dry_run;

// The number of the script line read last (the header is line 1): the line a
// message about the script is about. For tools that place such messages.
int script_line();

// Opens env.index (joined to env.index_dir unless it begins with '/') for
// update, else for reading only; sets env.read_only to 0 or 1. Ends the
// request with "Index File Name Is Too Long" when the joined path needs more
// than 1023 characters, and with "Cannot Open Index File" when neither open
// works. The caller keeps this one stream for the whole request and closes it
// after update_count: closing any descriptor of the file drops our locks.
FILE *open_index();

// Reads the header and runs the script up to the top-level COUNTer line,
// applying settings to gcontrol; leaves the stream at the start of the next
// line. DEBUG and ENVironment lines end the request with their report.
// The result carries nothing.
int get_config(FILE *file);

// The next line that is neither empty nor a comment, clipped; it lives in a
// shared 1024-byte buffer until the next read. Every piece read counts as
// a line for the "%s(%d): " prefix of script messages (the header is line
// 1); ends the request with "Unexpected EOF" at the end of the file.
// REQUIRES: get_config is reading file.
char *get_next_line(FILE *file);

// Text helpers working in place on a line.
char *clip(char *text);       // skips leading, NULs out trailing white space
char *get_subtag(char *text); // cuts at the first '='; the rest, or ""
char *unquote(char *text);    // drops one pair of surrounding "" or ''

// 1 for the tags an IF line may test as settings (directly or via OPTion).
int is_option(int tag_id);

// Applies one value line of a setting, DEBUG or ENVironment tag to gcontrol.
void eval_body(const char *source, int tag_id, const char *value);

// Runs one IF block from the text after its "=IF=" to its ENDIF line; the
// block applies settings only when active. Blocks nest at most 256 deep;
// a deeper one ends the request with "IF Blocks Are Nested Too Deep".
void if_block(FILE *file, char *condition_text, bool active);

// Runs one branch body starting with the tag text in *cursor; returns the
// tag (ELSE, ELSIF, ENDIF) of the line that ends it, its sub-value in *cursor.
int if_then(FILE *file, char **cursor, bool run);

// 1 when one condition line holds: an address pattern, a regular expression
// against a request text (variable names the ENVironment variable), or a
// setting value equal to the current one. Ends the request when a setting
// value or a pattern is refused.
int condition(int tag_id, const char *variable, char *value);

// Counts the hit for gcontrol.location and leaves the count to show in
// gcontrol.number; sets gcontrol.increment to 0 where no step was made (the
// count held at 0 or at 2147483647, or a new location without a positive
// increment). Does nothing when gcontrol.number is set or gcontrol.random is
// on. Refuses, before anything is written, an unset location, one that could
// not be found again (empty, over 1011 bytes, ending in white space) or that
// holds a line feed or carriage return, a file opened read-only, and with
// APPEND no a location without a counter line (comment lines, beginning
// with '#' or ';', are never counter lines); a lock
// that fails ends the request with the message for its errno.
// REQUIRES: file is the stream of open_index, standing where get_config left
// it. Returns the result of the unlock when it wrote, else 0.
int update_count(FILE *file);

// Adds the counter line "0000000000 LOCATION" at the end of the file, under
// the lock a new line of a hit takes, so a hit of the same location running
// meanwhile counts into it or waits for it. Ends the request with
// "\"LOCATION\" Cannot Be Stored In Index File" or "\"LOCATION\" Is Already In
// Index File", and with a message for a lock that fails. Leaves the stream
// where it stood. REQUIRES: file is open for update, standing on the
// counter lines (where get_config left it).
void add_location(FILE *file, const char *location);

// Takes (lock != 0) or releases a write lock on `length` bytes from the
// descriptor's current offset (0: to the end of the file and beyond). A busy
// range is retried for about 10 s, then -1 with errno EDEADLK; any other
// failure is -1 at once with fcntl's errno. A release is one fcntl call.
int lockfile(int fd, int lock, int64_t length);

} // namespace kuv
