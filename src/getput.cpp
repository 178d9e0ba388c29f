// getput: output primitives, number readers, and the index file.
#include "getput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "charfont.h"
#include "param.h"
#include "regstr.h"

namespace kuv {

// ---- Output primitives ----

static std::string *capture = nullptr;

void set_output_capture(std::string *buffer) { capture = buffer; }

void gwrite(const void *data, size_t len) {
    if (capture)
        capture->append(static_cast<const char *>(data), len);
    else
        fwrite(data, 1, len, stdout);
}

void gputc(int c) {
    if (capture)
        capture->push_back(static_cast<char>(c & 0xFF));
    else
        putc_unlocked(c & 0xFF, stdout);
}

void gputw(int w) {
    gputc(w);
    gputc(w >> 8);
}

void gputs(const char *text) {
    for (const char *end = text;; ++end)
        if (*end == '\0') {
            gwrite(text, static_cast<size_t>(end - text));
            return;
        }
}

void gflush() {
    if (!capture) fflush(stdout);
}

// ---- Number readers ----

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

// ---- The index file: reading lines ----
//
// Every line of the index file, the script's and the counters', is read
// straight from the descriptor with pread into a chunk of our own, never
// through the stream's buffer: the count must be read again under the lock
// from the file itself, not from bytes buffered before the lock was taken.
// A line's offset is the sum of the lengths read before it.
//
// A line is a piece of at most 1023 bytes, through its line feed when one
// comes within them; a longer physical line is read as several pieces. Byte
// counts are exact even when a line holds a NUL byte, so offsets never drift.

bool count_dry_run = false;

namespace {

int lines = 0; // the script line read last, for the "%s(%d): " of messages

constexpr size_t line_size = 1024; // one piece and its NUL

struct line_reader {
    int fd = -1;
    off_t offset = 0;       // file offset of the next piece
    off_t chunk_offset = 0; // file offset of chunk[0]
    size_t used = 0, filled = 0;
    bool at_end = false;
    bool failed = false;    // a read failed (as opposed to the end of the file)
    char chunk[65536];
};

line_reader reader;
char line_buffer[line_size]; // the script's line, shared by all its readers

void start_reading(int fd, off_t offset) {
    reader.fd = fd;
    reader.offset = reader.chunk_offset = offset;
    reader.used = reader.filled = 0;
    reader.at_end = reader.failed = false;
}

// Moves the unread bytes to the front of the chunk and reads more after them.
void refill() {
    size_t left = reader.filled - reader.used;
    memmove(reader.chunk, reader.chunk + reader.used, left);
    reader.chunk_offset += static_cast<off_t>(reader.used);
    reader.used = 0;
    reader.filled = left;
    ssize_t got;
    do got = pread(reader.fd, reader.chunk + left, sizeof reader.chunk - left,
                   reader.chunk_offset + static_cast<off_t>(left));
    while (got < 0 && errno == EINTR);
    if (got < 0) reader.failed = true;
    if (got <= 0) reader.at_end = true;
    else reader.filled += static_cast<size_t>(got);
}

// The next piece, whole within the chunk until the next call; length 0 at
// the end.
const char *next_piece(size_t &length) {
    for (;;) {
        const char *start = reader.chunk + reader.used;
        size_t room = std::min(line_size - 1, reader.filled - reader.used);
        const void *feed = memchr(start, '\n', room);
        if (feed || room == line_size - 1 || reader.at_end) {
            length = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) + 1 : room;
            reader.used += length;
            reader.offset += static_cast<off_t>(length);
            return start;
        }
        refill();
    }
}

// Reads the next piece into line (NUL-terminated); its length, 0 at the end.
size_t read_line(char *line) {
    size_t length = 0;
    const char *piece = next_piece(length);
    memcpy(line, piece, length);
    line[length] = '\0';
    return length;
}

bool is_comment(const char *text) { return *text == '\0' || *text == '#' || *text == ';'; }

} // namespace

int script_line() { return lines; }

char *clip(char *text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    return text;
}

char *get_subtag(char *text) {
    char *equals = strchr(text, '=');
    if (!equals) return text + strlen(text);
    *equals = '\0';
    return equals + 1;
}

char *unquote(char *text) {
    size_t length = strlen(text);
    if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
        text[length - 1] = '\0';
        return text + 1;
    }
    return text;
}

char *get_next_line(FILE *file) {
    if (reader.fd != fileno(file)) start_reading(fileno(file), ftello(file));
    for (;;) {
        ++lines;
        if (read_line(line_buffer) == 0) error_out("%s(%d): Unexpected EOF", env.index, lines);
        char *text = clip(line_buffer);
        if (!is_comment(text)) return text;
    }
}

// ---- The index file: opening it ----

FILE *open_index() {
    static char path[1024];
    const char *name = env.index_path ? env.index_path : env.index;
    if (name[0] != '/') {
        int length = snprintf(path, sizeof path, "%s%c%s", env.index_dir, '/', name);
        if (length < 0 || static_cast<size_t>(length) >= sizeof path)
            error_out("Index File Name Is Too Long");
        name = path;
    }
    // The one stream of the request: POSIX record locks belong to the process
    // and all of them drop when ANY descriptor of the file is closed, so the
    // file must never be opened a second time while a hit is being counted.
    FILE *file = fopen(name, "r+");
    env.read_only = 0;
    if (!file) {
        file = fopen(name, "r");
        env.read_only = 1;
    }
    if (!file) error_out("Cannot Open Index File \"%s\"", env.index);
    // Every read and write goes straight to the descriptor (pread, pwrite):
    // a stream buffer would only cost a page and the reads that fill it.
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// ---- The index file: the script ----
//
// What each tag means in the three contexts of the script. The rows follow
// the tag ids of param.h; the last row is the word that no tag accepts.

namespace {

enum class top_role { setting, selector, counter, if_block, unexpected, cannot_use, unknown };
enum class test_role { setting, environment, always, never, option, unexpected, unknown };
enum class body_role { setting, branch_end, if_block, unexpected, cannot_use, unknown };

struct tag_roles {
    top_role top;    // a tag line at the top level
    test_role test;  // the tag named by an IF or ELSIF line
    body_role body;  // a tag line inside a branch body
};

using T = top_role;
using C = test_role;
using B = body_role;
constexpr tag_roles roles[TAG_NONE + 1] = {
    {T::selector, C::setting, B::unexpected},        // ADDRess
    {T::setting, C::setting, B::setting},            // ANimation
    {T::selector, C::setting, B::unexpected},        // BROWSER
    {T::setting, C::setting, B::setting},            // Color
    {T::counter, C::unexpected, B::unexpected},      // COUNTer
    {T::setting, C::unexpected, B::setting},         // DEBUG
    {T::setting, C::setting, B::setting},            // DELay
    {T::setting, C::setting, B::setting},            // DIgits
    {T::unexpected, C::unexpected, B::branch_end},   // ELSE
    {T::unexpected, C::unexpected, B::branch_end},   // ELSIF
    {T::unexpected, C::unexpected, B::branch_end},   // ENDIF
    {T::setting, C::environment, B::setting},        // ENVironment
    {T::unexpected, C::never, B::unexpected},        // FALSE
    {T::cannot_use, C::unexpected, B::cannot_use},   // Help
    {T::selector, C::setting, B::unexpected},        // HOST
    {T::if_block, C::unexpected, B::if_block},       // IF
    {T::setting, C::setting, B::setting},            // INCrement
    {T::cannot_use, C::setting, B::cannot_use},      // INDex
    {T::setting, C::setting, B::setting},            // INITial
    {T::setting, C::setting, B::setting},            // Location
    {T::setting, C::setting, B::setting},            // Mode
    {T::setting, C::setting, B::setting},            // Number
    {T::setting, C::setting, B::setting},            // Offset
    {T::unexpected, C::option, B::unexpected},       // OPTion
    {T::setting, C::setting, B::setting},            // Progress
    {T::setting, C::setting, B::setting},            // RANdom
    {T::selector, C::setting, B::unexpected},        // REFerer
    {T::setting, C::setting, B::setting},            // RESTRICTion
    {T::setting, C::setting, B::setting},            // Transparent
    {T::unexpected, C::always, B::unexpected},       // TRUE
    {T::setting, C::setting, B::setting},            // Unit
    {T::setting, C::setting, B::setting},            // Width
    {T::setting, C::setting, B::setting},            // APPEND
    {T::unknown, C::unknown, B::unknown},            // no tag
};

const tag_roles &roles_of(int tag_id) {
    return roles[tag_id >= 0 && tag_id < TAG_NONE ? tag_id : TAG_NONE];
}

// What a top-level selector section waits for; ADDRess and HOST are one kind.
enum class awaiting { nothing, client, browser, referer };

awaiting kind_of(int tag_id) {
    switch (tag_id) {
    case TAG_ADDRESS:
    case TAG_HOST: return awaiting::client;
    case TAG_BROWSER: return awaiting::browser;
    case TAG_REFERER: return awaiting::referer;
    default: return awaiting::nothing;
    }
}

// The top-level state of the script.
struct script_state {
    int current = TAG_NONE;                // the tag of the last top-level tag line
    awaiting selector = awaiting::nothing; // nothing: settings apply
};

// One top-level tag line (text starts at '='); true for COUNTer.
bool top_level_tag(FILE *file, char *text, script_state &state) {
    char *word = text + 1;
    char *subvalue = get_subtag(word);
    int tag = tag_search(word);
    switch (roles_of(tag).top) {
    case top_role::selector: {
        awaiting kind = kind_of(tag);
        if (state.selector == awaiting::nothing || state.selector == kind) state.selector = kind;
        state.current = tag;
        return false;
    }
    case top_role::counter: return true;
    case top_role::if_block:
        if_block(file, subvalue, state.selector == awaiting::nothing);
        state.current = TAG_NONE;
        return false;
    case top_role::unexpected: error_out("%s(%d): Unexpected \"%s\" TAG", env.index, lines, word);
    case top_role::cannot_use: error_out("%s(%d): Cannot Use \"%s\" TAG", env.index, lines, word);
    case top_role::unknown: error_out("%s(%d): \"%s\" Is Unknown TAG Name", env.index, lines, word);
    case top_role::setting: break;
    }
    state.current = tag;
    return false;
}

// One top-level value line: a pattern of a selector section, or a setting.
void top_level_value(char *text, script_state &state) {
    if (state.current == TAG_NONE)
        error_out("%s(%d): Unexpected Value Line \"%s\"", env.index, lines, text);
    char *value = unquote(text);
    awaiting kind = kind_of(state.current);
    if (kind != awaiting::nothing) {
        // Only the awaited kind is tested; other sections are passed over.
        if (state.selector == kind && condition(state.current, nullptr, value))
            state.selector = awaiting::nothing;
    } else if (state.selector == awaiting::nothing) {
        eval_body(env.index, state.current, value);
    }
}

} // namespace

int is_option(int tag_id) { return roles_of(tag_id).test == test_role::setting; }

void eval_body(const char *source, int tag_id, const char *value) {
    switch (tag_id) {
    case TAG_DEBUG: debug_out(value);
    case TAG_ENVIRONMENT: env_out(value, env.foreign_index != 0);
    case TAG_LOCATION: set_control(gcontrol, source, TAG_LOCATION, new_str(value)); return;
    default: set_control(gcontrol, source, tag_id, value);
    }
}

int get_config(FILE *file) {
    start_reading(fileno(file), ftello(file));
    lines = 1;
    char header[line_size];
    if (read_line(header) == 0 || strncmp(header, "#!kuv.cgi", 9) != 0)
        error_out("%s(%d): BAD kuv.idx File", env.index, lines);
    script_state state;
    for (;;) {
        char *text = get_next_line(file);
        if (text[0] != '=') top_level_value(text, state);
        else if (top_level_tag(file, text, state)) break;
    }
    // The counter lines begin here; leave the stream standing on them.
    fseeko(file, reader.offset, SEEK_SET);
    return 0;
}

// ---- The index file: IF blocks ----

namespace {

// The tag an IF or ELSIF line tests (text is what follows "=IF=");
// an ENVironment test's variable name goes to name.
int condition_tag(char *text, char *name, size_t name_size) {
    char *subvalue = get_subtag(text);
    int tag = tag_search(text);
    switch (roles_of(tag).test) {
    case test_role::setting:
    case test_role::always:
    case test_role::never: return tag;
    case test_role::environment: snprintf(name, name_size, "%s", subvalue); return tag;
    case test_role::option: {
        int named = tag_search(subvalue);
        if (named == TAG_NONE)
            error_out("%s(%d): \"%s\" Is Unknown IF OPTION TAG", env.index, lines, subvalue);
        if (!is_option(named))
            error_out("%s(%d): Unexpected \"%s\" TAG Exist In IF OPTION", env.index, lines, subvalue);
        return named;
    }
    case test_role::unexpected:
        error_out("%s(%d): Unexpected \"%s\" TAG Exist In IF", env.index, lines, text);
    case test_role::unknown: break;
    }
    error_out("%s(%d): \"%s\" Is Unknown IF TAG", env.index, lines, text);
}

// Each nested IF block is a frame of if_block and if_then on the machine
// stack, holding a 1024-byte name buffer: a hand-written file could nest
// deep enough to overflow the stack and crash the process unanswered, so the
// depth has a bound far beyond any real script.
constexpr int deepest_nesting = 256;
int nesting = 0; // IF blocks being read

// Counts one IF block in for as long as it is being read.
struct nesting_level {
    nesting_level() {
        if (nesting == deepest_nesting)
            error_out("%s(%d): IF Blocks Are Nested Too Deep", env.index, lines);
        ++nesting;
    }
    ~nesting_level() { --nesting; }
    nesting_level(const nesting_level &) = delete;
    nesting_level &operator=(const nesting_level &) = delete;
};

// Reads the next line of a branch body, which must be a tag line; the text
// after its '='.
char *next_tag_text(FILE *file) {
    char *text = get_next_line(file);
    if (text[0] != '=') error_out("%s(%d): Unexpected Value Line \"%s\"", env.index, lines, text);
    return text + 1;
}

} // namespace

void if_block(FILE *file, char *condition_text, bool active) {
    nesting_level level;
    bool pending = true; // no branch has held yet
    char name[1024] = "";
    char *text = condition_text;
    for (;;) {
        int tested = condition_tag(text, name, sizeof name);
        bool matched = tested == TAG_TRUE;
        char *line = get_next_line(file);
        for (; line[0] != '='; line = get_next_line(file)) {
            char *value = unquote(line);
            if (!matched && condition(tested, name, value)) matched = true;
        }
        char *cursor = line + 1;
        int end = if_then(file, &cursor, matched && pending && active);
        if (matched) pending = false;
        if (end == TAG_ELSIF) {
            text = cursor;
            continue;
        }
        if (end == TAG_ELSE) {
            line = get_next_line(file);
            if (line[0] != '=')
                error_out("%s(%d): ELSE Does Not Need Conditional Line \"%s\"", env.index, lines, line);
            cursor = line + 1;
            if (if_then(file, &cursor, pending && active) != TAG_ENDIF)
                error_out("%s(%d): ENDIF Is Expected", env.index, lines);
        }
        return;
    }
}

int if_then(FILE *file, char **cursor, bool run) {
    char *text = *cursor;
    for (;;) {
        char *subvalue = get_subtag(text);
        int tag = tag_search(text);
        switch (roles_of(tag).body) {
        case body_role::branch_end: *cursor = subvalue; return tag;
        case body_role::if_block:
            if_block(file, subvalue, run);
            text = next_tag_text(file);
            continue;
        case body_role::unexpected:
            error_out("%s(%d): Unexpected \"%s\" Tag Exist In IF Block", env.index, lines, text);
        case body_role::cannot_use: error_out("%s(%d): Cannot Use \"%s\" TAG", env.index, lines, text);
        case body_role::unknown: error_out("%s(%d): \"%s\" Is Unknown TAG Name", env.index, lines, text);
        case body_role::setting: break;
        }
        // A setting or report in a branch body has exactly one value line.
        char *line = get_next_line(file);
        if (line[0] == '=')
            error_out("%s(%d): Missing Value Line Before \"%s\"", env.index, lines, line);
        char *value = unquote(line);
        if (run) eval_body(env.index, tag, value);
        line = get_next_line(file);
        if (line[0] != '=')
            error_out("%s(%d): Unexpected Another Value Line \"%s\"", env.index, lines, line);
        text = line + 1;
    }
}

// ---- The index file: conditions ----

namespace {

// The settings a condition compares, with the field or fields of each.
struct setting_test {
    int tag_id;
    int32_t control::*first;
    int32_t control::*second; // null when the tag sets one field
};

constexpr setting_test setting_tests[] = {
    {TAG_ANIMATION, &control::animation, nullptr},
    {TAG_APPEND, &control::append, nullptr},
    {TAG_COLOR, &control::foreground, &control::background},
    {TAG_DELAY, &control::delay_first, &control::delay_rest},
    {TAG_DIGITS, &control::digits, nullptr},
    {TAG_INCREMENT, &control::increment, nullptr},
    {TAG_INITIAL, &control::initial, nullptr},
    {TAG_MODE, &control::mode, nullptr},
    {TAG_NUMBER, &control::number, nullptr},
    {TAG_OFFSET, &control::offset, nullptr},
    {TAG_PROGRESS, &control::progress, nullptr},
    {TAG_RANDOM, &control::random, nullptr},
    {TAG_RESTRICTION, &control::restriction, nullptr},
    {TAG_TRANSPARENT, &control::transparent, nullptr},
    {TAG_UNIT, &control::unit, nullptr},
    {TAG_WIDTH, &control::width, nullptr},
};

// The value parsed as the tag's setting equals the current setting.
int setting_equal(int tag_id, const char *value) {
    for (const setting_test &test : setting_tests) {
        if (test.tag_id != tag_id) continue;
        control scratch{};
        set_control(scratch, env.index, tag_id, value);
        bool equal = scratch.*test.first == gcontrol.*test.first;
        if (test.second) equal = equal && scratch.*test.second == gcontrol.*test.second;
        return equal;
    }
    error_out("INTERNAL ERROR: condition: Invalid TAG ID %d", tag_id);
}

// One field of an address pattern: "*", n, "[n]" or "[n-m]".
bool address_field(const char *&cursor, int number) {
    if (*cursor == '*') {
        ++cursor;
        return true;
    }
    if (*cursor != '[') return next_num(cursor) == number;
    ++cursor;
    int low = next_num(cursor);
    if (low < 0 || number < low) return false;
    int high = low;
    if (*cursor == '-') {
        ++cursor;
        high = next_num(cursor);
        if (high < 0) return false;
    }
    if (number > high || *cursor != ']') return false;
    ++cursor;
    return true;
}

// The client address against four fields separated by '.'; what follows the
// fourth field is not read. No address (0.0.0.0) never matches.
int address_matches(const char *pattern) {
    const int *address = env.address;
    if (address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0) return 0;
    for (int field = 0; field < 4; ++field) {
        if (!address_field(pattern, address[field])) return 0;
        if (field == 3) break;
        if (*pattern++ != '.') return 0;
    }
    return 1;
}

} // namespace

int condition(int tag_id, const char *variable, char *value) {
    value = unquote(value);
    switch (tag_id) {
    case TAG_ADDRESS: return address_matches(value);
    case TAG_BROWSER: return reg_strcmp(value, env.browser);
    case TAG_HOST: return reg_strcmp(value, env.host);
    case TAG_INDEX: return reg_strcmp(value, env.index);
    case TAG_REFERER: return reg_strcmp(value, env.referer);
    case TAG_ENVIRONMENT: {
        const char *text = variable ? getenv(variable) : nullptr;
        // A foreign file could otherwise guess a secret one test at a time.
        if (env.foreign_index && text && !query_may_show(variable)) text = nullptr;
        return text ? reg_strcmp(value, text) : 0;
    }
    case TAG_LOCATION: {
        control scratch{};
        set_control(scratch, env.index, TAG_LOCATION, value);
        return gcontrol.location ? reg_strcmp(scratch.location, gcontrol.location) : 0;
    }
    case TAG_TRUE: return 1;
    case TAG_FALSE: return 0;
    default: return setting_equal(tag_id, value);
    }
}

// ---- The index file: counting hits ----
//
// A counter line, one per location, after the script's COUNTer line:
//
//   0000000041 /top\n
//   |________| ||___ the location, exactly as in gcontrol.location
//   count      | (the line's text from its 12th character, trailing white
//   "%010d"    | space removed, is what identifies the line)
//              one space
//
// A count never leaves 0..2147483647, so the field is always 10 digits and a
// rewritten line keeps its length: lines never move, which is why the scan
// may run without a lock. Hand-written lines count too; their count is read
// like atol from the line's start.
//
// Concurrency: each hit is a process of its own. The lock covers only the
// one line being counted, so pages never wait for each other. A new line is
// locked from the end of the file to infinity; all such ranges overlap, so
// appends are serialised, and after taking the lock we read on from where the
// scan stopped in case another hit appended the same location meanwhile.

namespace {

constexpr size_t count_field = 11; // "%010d "
// The whole line, with its line feed, must fit one 1023-byte piece.
constexpr size_t longest_location = line_size - 1 - count_field - 1;

// A busy lock is retried after 1 ms, doubling to 50 ms, for 10 s in all.
constexpr long first_pause_ns = 1000000, longest_pause_ns = 50000000;
constexpr int64_t retry_budget_ns = 10000000000;

struct lock_failure {
    int error;
    const char *message;
};
constexpr lock_failure lock_failures[] = {
    {EINTR, "Interrupted By A Signal"}, {EBADF, "Bad File Descriptor"},
    {EDEADLK, "Time Out"},              {EINVAL, "Does Not Support Locking"},
    {EMFILE, "No More File Descriptor"}, {ENOLCK, "No More Locks"},
};

// Where the scan left off.
struct scan_result {
    bool found = false;
    off_t offset = 0;    // found: the line's offset; else where a read on begins
    size_t length = 0;   // found: the line's bytes, its line feed included
    bool complete = false; // found: the line ends in a line feed
    off_t end = 0;       // the end of the file as read
};

char counter_text[line_size]; // the line in hand while counting

// A comment, as in the script: '#' or ';' after any leading white space.
bool is_comment_line(const char *piece, size_t length) {
    size_t first = 0;
    while (first < length && isspace(static_cast<unsigned char>(piece[first]))) ++first;
    return first < length && (piece[first] == '#' || piece[first] == ';');
}

bool storable(const char *location) {
    size_t length = strlen(location);
    return length > 0 && length <= longest_location && !strpbrk(location, "\n\r") &&
           !isspace(static_cast<unsigned char>(location[length - 1]));
}

// The piece's text from its 12th character, trailing white space removed,
// is the location; the text ends at a NUL byte, as a C string would. A
// comment line holds none: a visitor could otherwise name its text from the
// 12th character on and have the comment rewritten as a counter line.
bool holds_location(const char *piece, size_t length, const char *location, size_t location_length) {
    size_t end = count_field + location_length;
    if (length < end || is_comment_line(piece, length)) return false;
    // Most lines hold another location of another length: the byte where
    // ours would end tells, before any comparing.
    if (length > end && piece[end] != '\0' && !isspace(static_cast<unsigned char>(piece[end])))
        return false;
    if (memcmp(piece + count_field, location, location_length) != 0) return false;
    if (memchr(piece, '\0', count_field)) return false;
    for (size_t i = end; i < length && piece[i] != '\0'; ++i)
        if (!isspace(static_cast<unsigned char>(piece[i]))) return false;
    return true;
}

// Reads the counter lines from offset on, up to the location's line (copied
// to counter_text) or the end. A last piece without a line feed may be a line
// that another hit is still writing: unless it holds the location, a read on
// starts at it.
// Passes at once over the complete lines ahead in the chunk when none of
// them holds the location's text anywhere, and tells whether it did: on a
// long file, finding every line's end one call at a time costs more than
// reading the file. Every piece of those lines lies within them, so none of
// them could hold the location either.
bool skip_lines_without(const char *location, size_t location_length) {
    const char *unread = reader.chunk + reader.used;
    const char *after_last_line = reader.chunk + reader.filled;
    while (after_last_line > unread && after_last_line[-1] != '\n') --after_last_line;
    size_t span = static_cast<size_t>(after_last_line - unread);
    if (span == 0 || memmem(unread, span, location, location_length)) return false;
    reader.used += span;
    reader.offset += static_cast<off_t>(span);
    return true;
}

scan_result scan_lines(int fd, off_t offset, const char *location) {
    size_t location_length = strlen(location);
    start_reading(fd, offset);
    scan_result result;
    result.offset = offset;
    off_t searched_to = offset; // the chunk's bytes before this were searched
    for (;;) {
        if (reader.chunk_offset + static_cast<off_t>(reader.filled) > searched_to) {
            searched_to = reader.chunk_offset + static_cast<off_t>(reader.filled);
            if (skip_lines_without(location, location_length)) result.offset = reader.offset;
        }
        off_t start = reader.offset;
        size_t length;
        const char *piece = next_piece(length);
        if (length == 0) break;
        bool complete = piece[length - 1] == '\n';
        if (holds_location(piece, length, location, location_length)) {
            memcpy(counter_text, piece, length);
            counter_text[length] = '\0';
            return {true, start, length, complete, reader.offset};
        }
        result.offset = complete ? reader.offset : start;
    }
    if (reader.failed) error_out("Cannot Get Counter Line");
    result.end = reader.offset;
    return result;
}

// The count after this hit from the count before it, held in 0..INT32_MAX;
// where it is held, no step was made and the picture must not roll.
void set_count(int64_t old_count) {
    int64_t counted = old_count + gcontrol.increment;
    if (counted < 0 || counted > INT32_MAX) gcontrol.increment = 0;
    gcontrol.number = static_cast<int32_t>(std::clamp<int64_t>(counted, 0, INT32_MAX));
}

// Takes the lock on [offset, offset + length), 0 meaning to the end and beyond.
// The lock belongs to the process, not to fd: closing any descriptor of the
// index file, even one opened elsewhere for reading, would drop it, so
// nothing opens or closes the file between here and the unlock.
void lock_range(int fd, off_t offset, int64_t length) {
    lseek(fd, offset, SEEK_SET);
    if (lockfile(fd, 1, length) == 0) return;
    int error = errno;
    for (const lock_failure &failure : lock_failures)
        if (failure.error == error) error_out("%s", failure.message);
    error_out("Index File Lock Error");
}

// The byte before offset is a line feed (or there is none).
bool ends_in_line_feed(int fd, off_t offset) {
    if (offset == 0) return true;
    char last = '\n';
    if (pread(fd, &last, 1, offset - 1) != 1) error_out("Cannot Get Counter Line");
    return last == '\n';
}

// Writes the counter line at offset in one call, so that no other process
// ever reads half of it, and with no buffer in between, so that it is in the
// file before the lock is released. A new line after a last line without a
// line feed gets one first.
void write_line(int fd, off_t offset, bool line_feed_first) {
    char text[line_size + 1];
    int length = snprintf(text, sizeof text, "%s%010d %s\n", line_feed_first ? "\n" : "",
                          static_cast<int>(gcontrol.number), gcontrol.location);
    [[maybe_unused]] ssize_t written = pwrite(fd, text, static_cast<size_t>(length), offset);
}

// With APPEND no, only the owner adds counter lines: strangers inventing
// locations would otherwise grow the file until the disk is full.
void refuse_new_line() {
    if (!gcontrol.append) error_out("Location Is Not In Index File");
}

// Counts under a lock already held from `from` to the end of the file: into
// the location's line when one stands there now, else into a new last line.
void count_at_end(int fd, off_t from) {
    scan_result tail = scan_lines(fd, from, gcontrol.location);
    if (tail.found) {
        set_count(decimal_value(counter_text));
        write_line(fd, tail.offset, false);
        return;
    }
    refuse_new_line();
    set_count(static_cast<int64_t>(gcontrol.initial) - 1);
    write_line(fd, tail.end, !ends_in_line_feed(fd, tail.end));
}

// Counts into the line the scan found. A complete line is locked on exactly
// its bytes; one without a line feed may grow by one byte, or may be a line
// another hit is still appending, so it is locked to the end of the file.
int count_found_line(int fd, const scan_result &line) {
    int64_t locked = line.complete ? static_cast<int64_t>(line.length) : 0;
    lock_range(fd, line.offset, locked);
    start_reading(fd, line.offset); // from the file, not from the scan's chunk
    size_t length = read_line(counter_text);
    if (holds_location(counter_text, length, gcontrol.location, strlen(gcontrol.location))) {
        set_count(decimal_value(counter_text));
        write_line(fd, line.offset, false);
    } else if (locked == 0) {
        count_at_end(fd, line.offset);
    } else {
        error_out("Cannot Get Counter Line");
    }
    lseek(fd, line.offset, SEEK_SET);
    return lockfile(fd, 0, locked);
}

// What a hit would show, from the unlocked scan, writing nothing.
int count_dry(const scan_result &line) {
    set_count(line.found ? decimal_value(counter_text) : static_cast<int64_t>(gcontrol.initial) - 1);
    return 0;
}

} // namespace

int update_count(FILE *file) {
    if (gcontrol.number != -1 || gcontrol.random != 0) return 0;
    if (!gcontrol.location) error_out("Location Is Not Set");
    // A location with a line break could plant counter lines of its own, and
    // one the scan cannot find again would get a new line on every hit.
    if (!storable(gcontrol.location)) error_out("Location Cannot Be Stored In Index File");
    if (env.read_only) error_out("Index File Is Not Writable");
    int fd = fileno(file);
    scan_result line = scan_lines(fd, ftello(file), gcontrol.location);
    if (!line.found) refuse_new_line();
    if (!line.found && gcontrol.increment <= 0) {
        gcontrol.number = gcontrol.increment = 0;
        return 0;
    }
    if (count_dry_run) return count_dry(line);
    if (line.found) return count_found_line(fd, line);
    lock_range(fd, line.offset, 0);
    count_at_end(fd, line.offset);
    lseek(fd, line.offset, SEEK_SET);
    return lockfile(fd, 0, 0);
}

void add_location(FILE *file, const char *location) {
    if (!storable(location)) error_out("\"%s\" Cannot Be Stored In Index File", location);
    int fd = fileno(file);
    off_t counter_lines = ftello(file);
    scan_result line = scan_lines(fd, counter_lines, location);
    if (!line.found) {
        // Appended as a hit appends, so that hits running meanwhile wait.
        lock_range(fd, line.offset, 0);
        scan_result tail = scan_lines(fd, line.offset, location);
        if (!tail.found) {
            gcontrol.number = 0;
            gcontrol.location = location;
            write_line(fd, tail.end, !ends_in_line_feed(fd, tail.end));
        }
        lseek(fd, line.offset, SEEK_SET);
        lockfile(fd, 0, 0);
        line.found = tail.found;
    }
    lseek(fd, counter_lines, SEEK_SET);
    if (line.found) error_out("\"%s\" Is Already In Index File", location);
}

// ---- The index file: the record lock ----

namespace {

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Jitter from a generator of our own: rand() is seeded with the time in
// seconds, the same in every process that starts within that second.
long jittered(long pause_ns) {
    static uint64_t state = 0;
    if (state == 0)
        state = (static_cast<uint64_t>(monotonic_ns()) ^ (static_cast<uint64_t>(getpid()) << 32)) | 1;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    long spread = pause_ns / 4;
    return pause_ns - spread + static_cast<long>(state % static_cast<uint64_t>(2 * spread + 1));
}

} // namespace

int lockfile(int fd, int lock, int64_t length) {
    struct flock record {};
    record.l_type = lock ? F_WRLCK : F_UNLCK;
    record.l_whence = SEEK_CUR;
    record.l_start = 0;
    record.l_len = static_cast<off_t>(length);
    if (!lock) return fcntl(fd, F_SETLK, &record);
    // Never wait inside fcntl: the lock is held for microseconds, so a short
    // sleep finds it free again, and a hung holder costs at most the budget.
    int64_t first_attempt = monotonic_ns();
    long pause_ns = first_pause_ns;
    for (;;) {
        if (fcntl(fd, F_SETLK, &record) == 0) return 0;
        if (errno != EACCES && errno != EAGAIN) return -1;
        int64_t left = retry_budget_ns - (monotonic_ns() - first_attempt);
        if (left <= 0) {
            errno = EDEADLK;
            return -1;
        }
        long pause = static_cast<long>(std::min<int64_t>(jittered(pause_ns), left));
        timespec sleep_for{0, pause};
        nanosleep(&sleep_for, nullptr);
        pause_ns = std::min(pause_ns * 2, longest_pause_ns);
    }
}

} // namespace kuv
