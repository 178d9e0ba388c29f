// The pattern compiler and the backtracking matcher.
//
// The code area of a compiled pattern:
//
//   byte 0     CODE_MAGIC (0x9C)
//   byte 1...  the nodes of the whole pattern; the first is a NODE_ALT
//
// A node:
//
//   +0  opcode
//   +1  link, high byte   distance in bytes from this node to the next one;
//   +2  link, low byte    0: no next node; NODE_LOOP's next node lies before it
//   +3  TEXT, IN_SET, NOT_IN_SET: the literal or set members, zero-ended;
//       ALT, REPEAT0, REPEAT1: the body, a node of its own
//
// Links are relative, so reginsert() can shift the atom emitted last three
// bytes up without fixing any link. A REPEAT body is one single-character
// node whose own link stays 0.
//
// The compiler runs the same recursive-descent parser twice: first only
// counting bytes and finding every syntax error, then writing into a record
// allocated at exactly the counted size. Its state is one compile_state
// that every step takes, so nothing of it outlives the regcomp.
#include "pattern/regexp.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kuv {

namespace {

enum opcode : int {
    NODE_DONE = 0,        // the whole pattern matched
    NODE_AT_START = 1,    // empty, at the start of the text only
    NODE_AT_END = 2,      // empty, at the end of the text only
    NODE_ANY = 3,         // any one character
    NODE_IN_SET = 4,      // one character among the members
    NODE_NOT_IN_SET = 5,  // one character not among the members
    NODE_ALT = 6,         // one alternative; the link leads to the next one
    NODE_LOOP = 7,        // empty; the link points backwards
    NODE_TEXT = 8,        // the literal
    NODE_EMPTY = 9,       // empty
    NODE_REPEAT0 = 10,    // zero or more of the body, greedy
    NODE_REPEAT1 = 11,    // one or more of the body, greedy
    NODE_GROUP_OPEN = 20, // + n: start of group n
    NODE_GROUP_CLOSE = 30 // + n: end of group n
};
constexpr unsigned char CODE_MAGIC = 0x9C;
constexpr long code_limit = 32766; // links must stay below 2^15

// What each parsing step tells its caller about the part it parsed.
enum parse_property : int {
    PARSE_NONEMPTY = 1,      // never matches the empty string
    PARSE_SINGLE = 2,        // one single-character atom
    PARSE_OPTIONAL_START = 4 // begins with a "*" or "?" piece
};

constexpr char special_characters[] = "^$.[()|?+*\\";

int op(const char *node) { return static_cast<unsigned char>(*node); }

// The next node along node's link; none for link 0.
const char *regnext(const char *node) {
    int link = (static_cast<unsigned char>(node[1]) << 8) | static_cast<unsigned char>(node[2]);
    if (link == 0) return nullptr;
    return op(node) == NODE_LOOP ? node - link : node + link;
}

// The compiler's state, for one regcomp: the parser's place and where the
// code goes. Every step takes it, so two patterns may be compiled at once.
struct compile_state {
    const char *parse; // the next pattern character
    int next_group;    // the number the next group receives
    char *code;        // where the next byte goes; &dummy in the size pass
    long size;         // bytes counted by the size pass
    char dummy;        // the node every step returns in the size pass
};

bool sizing(const compile_state *state) { return state->code == &state->dummy; }
bool is_repeat_operator(char c) { return c == '*' || c == '+' || c == '?'; }
bool at_branch_end(const compile_state *state) {
    char c = *state->parse;
    return c == '\0' || c == '|' || c == ')';
}

// regnext for the compiler, which also meets the size pass's dummy node.
char *mutable_next(const compile_state *state, char *node) {
    if (node == &state->dummy) return nullptr;
    return const_cast<char *>(regnext(node));
}

void regc(compile_state *state, char byte) {
    if (sizing(state))
        state->size++;
    else
        *state->code++ = byte;
}

char *regnode(compile_state *state, int code) {
    if (sizing(state)) {
        state->size += 3;
        return &state->dummy;
    }
    char *node = state->code;
    node[0] = static_cast<char>(code);
    node[1] = node[2] = 0;
    state->code += 3;
    return node;
}

// Puts a node header in front of node, the atom emitted last.
void reginsert(compile_state *state, int code, char *node) {
    if (sizing(state)) {
        state->size += 3;
        return;
    }
    std::memmove(node + 3, node, static_cast<size_t>(state->code - node));
    node[0] = static_cast<char>(code);
    node[1] = node[2] = 0;
    state->code += 3;
}

// Links the last node of node's chain to target.
void regtail(const compile_state *state, char *node, const char *target) {
    if (node == &state->dummy) return;
    char *last = node;
    for (char *next = mutable_next(state, last); next != nullptr; next = mutable_next(state, last))
        last = next;
    long distance = op(last) == NODE_LOOP ? last - target : target - last;
    last[1] = static_cast<char>(distance >> 8);
    last[2] = static_cast<char>(distance & 0xFF);
}

// Links the end of an alternative's body to target.
void regoptail(const compile_state *state, char *node, const char *target) {
    if (node == nullptr || node == &state->dummy || op(node) != NODE_ALT) return;
    regtail(state, node + 3, target);
}

char *reg(compile_state *state, bool group, int *properties);

void regrange(compile_state *state, int low, int high) {
    if (low > high) regerror("invalid [] range");
    for (int member = low + 1; member <= high; member++) regc(state, static_cast<char>(member));
}

// After "[": the members, emitted as one zero-ended string.
char *regset(compile_state *state) {
    char *node;
    if (*state->parse == '^') {
        state->parse++;
        node = regnode(state, NODE_NOT_IN_SET);
    } else {
        node = regnode(state, NODE_IN_SET);
    }
    if (*state->parse == ']' || *state->parse == '-') regc(state, *state->parse++);
    while (*state->parse != '\0' && *state->parse != ']') {
        if (*state->parse != '-') {
            regc(state, *state->parse++);
            continue;
        }
        state->parse++;
        if (*state->parse == ']' || *state->parse == '\0') {
            regc(state, '-');
            continue;
        }
        // The range starts at the byte before the "-", so after a range a
        // further "-" goes on from its upper bound.
        regrange(state, static_cast<unsigned char>(state->parse[-2]),
                 static_cast<unsigned char>(*state->parse));
        state->parse++;
    }
    regc(state, '\0');
    if (*state->parse != ']') regerror("unmatched []");
    state->parse++;
    return node;
}

// A run of ordinary characters. Before an operator the run leaves its last
// character to be the next piece, so that "abc*" repeats only the "c".
char *regliteral(compile_state *state, int *properties) {
    size_t length = std::strcspn(state->parse, special_characters);
    if (length == 0) regerror("internal disaster");
    if (length > 1 && is_repeat_operator(state->parse[length])) length--;
    *properties = PARSE_NONEMPTY | (length == 1 ? PARSE_SINGLE : 0);
    char *node = regnode(state, NODE_TEXT);
    // The run as one piece: a site's patterns are mostly literal text.
    if (sizing(state)) {
        state->size += static_cast<long>(length) + 1;
    } else {
        std::memcpy(state->code, state->parse, length);
        state->code[length] = '\0';
        state->code += length + 1;
    }
    state->parse += length;
    return node;
}

// After a backslash: the next character, whatever it is.
char *regescape(compile_state *state, int *properties) {
    if (*state->parse == '\0') regerror("trailing \\");
    *properties = PARSE_NONEMPTY | PARSE_SINGLE;
    char *node = regnode(state, NODE_TEXT);
    regc(state, *state->parse++);
    regc(state, '\0');
    return node;
}

char *regatom(compile_state *state, int *properties) {
    *properties = 0;
    switch (*state->parse++) {
    case '^': return regnode(state, NODE_AT_START);
    case '$': return regnode(state, NODE_AT_END);
    case '.':
        *properties = PARSE_NONEMPTY | PARSE_SINGLE;
        return regnode(state, NODE_ANY);
    case '[':
        *properties = PARSE_NONEMPTY | PARSE_SINGLE;
        return regset(state);
    case '(': {
        int group_properties;
        char *group = reg(state, true, &group_properties);
        *properties = group_properties & (PARSE_NONEMPTY | PARSE_OPTIONAL_START);
        return group;
    }
    case '\0':
    case '|':
    case ')': regerror("internal urp");
    case '?':
    case '+':
    case '*': regerror("?+* follows nothing");
    case '\\': return regescape(state, properties);
    default: state->parse--; return regliteral(state, properties);
    }
}

// x* for a complex x: a(ALT) x LOOP(back to a) b(ALT) e(EMPTY).
void build_star(compile_state *state, char *atom) {
    reginsert(state, NODE_ALT, atom);
    regoptail(state, atom, regnode(state, NODE_LOOP));
    regoptail(state, atom, atom);
    regtail(state, atom, regnode(state, NODE_ALT));
    regtail(state, atom, regnode(state, NODE_EMPTY));
}

// x+ for a complex x: x a(ALT) LOOP(back to x) b(ALT) e(EMPTY).
void build_plus(compile_state *state, char *atom) {
    char *again = regnode(state, NODE_ALT);
    regtail(state, atom, again);
    regtail(state, regnode(state, NODE_LOOP), atom);
    regtail(state, again, regnode(state, NODE_ALT));
    regtail(state, atom, regnode(state, NODE_EMPTY));
}

// x?: a(ALT) x b(ALT) e(EMPTY), both ways ending at e.
void build_optional(compile_state *state, char *atom) {
    reginsert(state, NODE_ALT, atom);
    regtail(state, atom, regnode(state, NODE_ALT));
    char *empty = regnode(state, NODE_EMPTY);
    regtail(state, atom, empty);
    regoptail(state, atom, empty);
}

// An atom with an optional "*", "+" or "?".
char *regpiece(compile_state *state, int *properties) {
    int atom_properties;
    char *atom = regatom(state, &atom_properties);
    char operator_char = *state->parse;
    if (!is_repeat_operator(operator_char)) {
        *properties = atom_properties;
        return atom;
    }
    if (!(atom_properties & PARSE_NONEMPTY) && operator_char != '?')
        regerror("*+ operand could be empty");
    *properties = operator_char == '+' ? PARSE_NONEMPTY : PARSE_OPTIONAL_START;
    bool single = atom_properties & PARSE_SINGLE;
    if (operator_char == '?')
        build_optional(state, atom);
    else if (single)
        reginsert(state, operator_char == '*' ? NODE_REPEAT0 : NODE_REPEAT1, atom);
    else if (operator_char == '*')
        build_star(state, atom);
    else
        build_plus(state, atom);
    state->parse++;
    if (is_repeat_operator(*state->parse)) regerror("nested *?+");
    return atom;
}

// One alternative: a NODE_ALT with its pieces as the body.
char *regbranch(compile_state *state, int *properties) {
    *properties = 0;
    char *result = regnode(state, NODE_ALT);
    if (at_branch_end(state)) {
        regnode(state, NODE_EMPTY);
        return result;
    }
    char *previous = nullptr;
    while (!at_branch_end(state)) {
        int piece_properties;
        char *piece = regpiece(state, &piece_properties);
        *properties |= piece_properties & PARSE_NONEMPTY;
        if (previous == nullptr)
            *properties |= piece_properties & PARSE_OPTIONAL_START;
        else
            regtail(state, previous, piece);
        previous = piece;
    }
    return result;
}

void fold_alternative(int *properties, int alternative) {
    if (!(alternative & PARSE_NONEMPTY)) *properties &= ~PARSE_NONEMPTY;
    *properties |= alternative & PARSE_OPTIONAL_START;
}

// The closing ")" of a group, or the end of the whole pattern.
void expect_end(compile_state *state, bool group) {
    if (group) {
        if (*state->parse != ')') regerror("unmatched ()");
        state->parse++;
    } else if (*state->parse != '\0') {
        regerror(*state->parse == ')' ? "unmatched ()" : "junk on end");
    }
}

// An alternation: the whole pattern, or a group after its "(".
char *reg(compile_state *state, bool group, int *properties) {
    *properties = PARSE_NONEMPTY;
    int number = 0;
    char *result = nullptr;
    if (group) {
        if (state->next_group > 9) regerror("too many ()");
        number = state->next_group++;
        result = regnode(state, NODE_GROUP_OPEN + number);
    }
    int alternative;
    char *branch = regbranch(state, &alternative);
    if (result == nullptr)
        result = branch;
    else
        regtail(state, result, branch);
    fold_alternative(properties, alternative);
    while (*state->parse == '|') {
        state->parse++;
        regtail(state, result, regbranch(state, &alternative));
        fold_alternative(properties, alternative);
    }
    char *end = regnode(state, group ? NODE_GROUP_CLOSE + number : NODE_DONE);
    regtail(state, result, end);
    for (char *node = result; node != nullptr; node = mutable_next(state, node))
        regoptail(state, node, end);
    expect_end(state, group);
    return result;
}

// One pass over the whole pattern, counting (code null) or emitting into
// code; returns the whole pattern's properties.
int compile_pass(compile_state *state, const char *pattern, char *code) {
    state->parse = pattern;
    state->next_group = 1;
    state->code = code != nullptr ? code : &state->dummy;
    regc(state, static_cast<char>(CODE_MAGIC));
    int properties;
    reg(state, false, &properties);
    return properties;
}

// The search hints, for a pattern of a single top-level alternative.
void set_hints(compiled_pattern *program, int properties) {
    const char *first = program->code + 1;
    const char *after = regnext(first);
    if (after == nullptr || op(after) != NODE_DONE) return;
    const char *body = first + 3;
    if (op(body) == NODE_TEXT)
        program->first_char = body[3];
    else if (op(body) == NODE_AT_START)
        program->anchored = 1;
    if (!(properties & PARSE_OPTIONAL_START)) return;
    // Only literals on the top-level sequence: the walk never enters bodies,
    // where a literal may be skipped.
    size_t longest = 0;
    for (const char *node = body; node != nullptr; node = regnext(node)) {
        if (op(node) != NODE_TEXT || std::strlen(node + 3) < longest) continue;
        program->required_text = node + 3;
        longest = std::strlen(node + 3);
    }
    program->required_len = static_cast<int32_t>(longest);
}

} // namespace

compiled_pattern *regcomp(const char *pattern) {
    if (pattern == nullptr) regerror("NULL argument");
    compile_state state{};
    compile_pass(&state, pattern, nullptr);
    if (state.size > code_limit) regerror("regexp too big");
    void *memory = std::malloc(sizeof(compiled_pattern) + static_cast<size_t>(state.size));
    if (memory == nullptr) regerror("out of space");
    auto *program = new (memory) compiled_pattern{};
    program->code = static_cast<char *>(memory) + sizeof(compiled_pattern);
    program->code_size = static_cast<int32_t>(state.size);
    int properties = compile_pass(&state, pattern, program->code);
    set_hints(program, properties);
    return program;
}

// ---- The matcher. ----
//
// The walk is a loop over nodes. Where a backtracking matcher would recurse
// (a chain of alternatives, a repeat backing off, a group waiting to write
// its slot on the way out), this one puts an entry on a stack of its own
// instead. A failing node resumes the newest entry that still has a choice
// left; at NODE_DONE the entries are unwound newest first, writing the group
// slots, so a group inside a repetition reports its last iteration and
// groups on abandoned paths stay empty. The machine stack stays flat, so no
// text can overflow it: the entry stack has a bound instead, and so has the
// work, so that a pattern that backtracks without end cannot hold the
// process.

namespace {

enum class entry_kind : unsigned char { alternative, repeat, group_start, group_end };

struct backtrack_entry {
    const char *position; // alternative: input to restore; repeat: its start;
                          // group: the input where the group started or ended
    const char *end;      // repeat: the end of the count being tried
    uint16_t node;        // offset in code of the ALT or REPEAT node
    entry_kind kind;
    uint8_t group;
};

// Four entries per character for "(a|b)*" on a 64 KB text is 2^18, so this
// leaves room for twice that (12 MB at most).
constexpr size_t depth_limit = size_t{1} << 19;
// Most matches push a few entries: the first 32 (768 bytes) lie in the
// state, in regexec's own frame, and only a deeper match takes the heap.
constexpr size_t first_capacity = 32;
// The work of one regexec, counted in the time a repeat takes to back off
// over one position; walking one node costs about eight of those. The limit,
// reached by texts of 46 KB and more, is a few seconds of work; a sensible
// pattern on a 64 KB text needs less (the worst we know, ".*x.*y" failing on
// every start, needs half of it).
// The fuzz build lowers it (KUV_MATCH_WORK_LIMIT), since its instrumented
// matcher runs some twenty times slower.
#ifndef KUV_MATCH_WORK_LIMIT
#define KUV_MATCH_WORK_LIMIT (1LL << 32)
#endif
constexpr long long work_limit = KUV_MATCH_WORK_LIMIT;
constexpr long long node_work = 8;
// The budget of one search grows with the square of the text's length, up to
// the limit: trying every start and scanning on from each is quadratic, which
// an honest long value may need, while a blow-up on a short value, such as a
// referer crafted against "(.+\.)*example", ends within a fraction of a
// second instead of holding the process for seconds.
constexpr long long least_work = std::min(work_limit, 1LL << 28);

long long work_budget(const char *text) {
    long long length = static_cast<long long>(std::strlen(text)) + 1;
    return std::clamp(2 * length * length, least_work, work_limit);
}

// The matcher's state, for one regexec: its place in the text, the work
// left and the entry stack. Every step takes it, so two patterns may be
// matched at once, and nothing of it outlives the regexec: the entries that
// went to the heap are freed on every way out, the failure exit included.
struct match_state {
    const char *input = nullptr;       // the current position in the text
    const char *text_start = nullptr;  // where NODE_AT_START matches
    const char *code = nullptr;        // the code area, for entry node offsets
    compiled_pattern *program = nullptr; // whose group slots a match writes
    bool owns_program = false;         // the program goes with the state (regexec_once)
    long long work_left = 0;
    backtrack_entry *entries = first_entries; // first_entries, or the heap
    size_t entry_count = 0, entry_capacity = first_capacity;
    backtrack_entry first_entries[first_capacity]; // written before it is read
};

void release_entries(match_state *state) {
    if (state->entries != state->first_entries) std::free(state->entries);
    state->entries = state->first_entries;
    state->entry_capacity = first_capacity;
}

// Every error of the matcher leaves through here, so that its heap (and a
// program it owns) goes back before the failure exit ends the request.
[[noreturn]] void match_error(match_state *state, const char *message) {
    release_entries(state);
    if (state->owns_program) std::free(state->program);
    regerror(message);
}

void charge(match_state *state, long long work) {
    state->work_left -= work;
    if (state->work_left < 0) match_error(state, "match too slow");
}

// Doubles the entry stack; the first time, the entries move to the heap.
[[gnu::noinline]] void grow_entries(match_state *state) {
    if (state->entry_capacity == depth_limit) match_error(state, "match too deep");
    size_t capacity = state->entry_capacity * 2;
    size_t bytes = capacity * sizeof(backtrack_entry);
    bool on_heap = state->entries != state->first_entries;
    void *grown = on_heap ? std::realloc(state->entries, bytes) : std::malloc(bytes);
    if (grown == nullptr) match_error(state, "out of space");
    if (!on_heap) std::memcpy(grown, state->first_entries, sizeof state->first_entries);
    state->entries = static_cast<backtrack_entry *>(grown);
    state->entry_capacity = capacity;
}

void push(match_state *state, entry_kind kind, const char *node, const char *position,
          int group = 0) {
    if (state->entry_count == state->entry_capacity) grow_entries(state);
    state->entries[state->entry_count++] = {position, nullptr,
                                            static_cast<uint16_t>(node - state->code), kind,
                                            static_cast<uint8_t>(group)};
}

backtrack_entry &newest(match_state *state) { return state->entries[state->entry_count - 1]; }

bool in_members(const char *node, char c) { return std::strchr(node + 3, c) != nullptr; }

// One character against ANY, IN_SET or NOT_IN_SET; none matches the end.
bool single_matches(const char *node, char c) {
    if (c == '\0') return false;
    switch (op(node)) {
    case NODE_IN_SET: return in_members(node, c);
    case NODE_NOT_IN_SET: return !in_members(node, c);
    default: return true;
    }
}

bool text_matches(match_state *state, const char *node) {
    const char *literal = node + 3;
    if (*literal != *state->input) return false;
    size_t length = std::strlen(literal);
    if (length > 1 && std::strncmp(literal, state->input, length) != 0) return false;
    state->input += length;
    return true;
}

// How many characters from start the repeat's body matches in a row.
size_t repeat_count(match_state *state, const char *body, const char *start) {
    switch (op(body)) {
    case NODE_ANY: return std::strlen(start);
    case NODE_IN_SET: return std::strspn(start, body + 3);
    case NODE_NOT_IN_SET: return std::strcspn(start, body + 3);
    case NODE_TEXT: {
        const char *end = start;
        while (*end == body[3]) end++;
        return static_cast<size_t>(end - start);
    }
    default: match_error(state, "internal foulup");
    }
}

// Tries the newest entry, a repeat, at count characters and then one fewer
// at a time down to its minimum, skipping counts where the next literal
// cannot start. Returns the node to go on with, or null (entry dropped).
const char *try_repeat(match_state *state, ptrdiff_t count) {
    backtrack_entry &entry = newest(state);
    const char *node = state->code + entry.node;
    const char *next = regnext(node);
    char hint = next != nullptr && op(next) == NODE_TEXT ? next[3] : '\0';
    ptrdiff_t minimum = op(node) == NODE_REPEAT1 ? 1 : 0;
    const char *start = entry.position;
    for (; count >= minimum; count--) {
        charge(state, 1);
        if (hint != '\0' && start[count] != hint) continue;
        if (next == nullptr) match_error(state, "corrupted pointers");
        state->input = start + count;
        entry.end = state->input;
        if (count == minimum) state->entry_count--; // no choice left to come back to
        return next;
    }
    state->entry_count--;
    return nullptr;
}

const char *enter_repeat(match_state *state, const char *node) {
    push(state, entry_kind::repeat, node, state->input);
    return try_repeat(state, static_cast<ptrdiff_t>(repeat_count(state, node + 3, state->input)));
}

// A lone alternative is walked straight into. In a chain the later
// alternatives wait in an entry, which always names an alternative with
// another one behind it.
const char *enter_alternative(match_state *state, const char *node, const char *next) {
    if (next != nullptr && op(next) == NODE_ALT)
        push(state, entry_kind::alternative, node, state->input);
    return node + 3;
}

const char *next_alternative(match_state *state) {
    backtrack_entry &entry = newest(state);
    const char *alternative = regnext(state->code + entry.node);
    state->input = entry.position;
    const char *after = regnext(alternative);
    if (after != nullptr && op(after) == NODE_ALT)
        entry.node = static_cast<uint16_t>(alternative - state->code);
    else
        state->entry_count--; // the last alternative: nothing left to try here
    return alternative + 3;
}

// Resumes the newest choice left open; null when there is none.
const char *backtrack(match_state *state) {
    while (state->entry_count > 0) {
        const backtrack_entry &entry = newest(state);
        switch (entry.kind) {
        case entry_kind::alternative: return next_alternative(state);
        case entry_kind::repeat:
            if (const char *next = try_repeat(state, entry.end - entry.position - 1)) return next;
            break;
        default: state->entry_count--; // a group on the failed path writes nothing
        }
    }
    return nullptr;
}

// The walk reached NODE_DONE: the waiting groups write their slots, newest
// first, and a slot once written is kept. The slots are cleared only here:
// an attempt that fails writes none, so most searches never touch them.
void write_group_slots(match_state *state) {
    // Through two pointers, the ten pairs of stores become ten 16-byte
    // stores; as one loop over the record, g++ makes a slower rep stos.
    const char **starts = state->program->group_start, **ends = state->program->group_end;
    for (int slot = 0; slot < 10; slot++) starts[slot] = ends[slot] = nullptr;
    for (; state->entry_count > 0; state->entry_count--) {
        const backtrack_entry &entry = newest(state);
        const char **slots = entry.kind == entry_kind::group_start ? starts
                             : entry.kind == entry_kind::group_end ? ends
                                                                   : nullptr;
        if (slots != nullptr && slots[entry.group] == nullptr) slots[entry.group] = entry.position;
    }
}

// A group's start or end waits in an entry until the whole pattern matched.
void enter_group(match_state *state, const char *node, int code) {
    if (code > NODE_GROUP_OPEN && code < NODE_GROUP_OPEN + 10)
        push(state, entry_kind::group_start, node, state->input, code - NODE_GROUP_OPEN);
    else if (code > NODE_GROUP_CLOSE && code < NODE_GROUP_CLOSE + 10)
        push(state, entry_kind::group_end, node, state->input, code - NODE_GROUP_CLOSE);
    else
        match_error(state, "memory corruption");
}

enum class walk { next, failed, done };

// Acts on one node: walk::next with node set to the node to go on with.
walk regstep(match_state *state, const char *&node) {
    const char *next = regnext(node);
    int code = op(node);
    switch (code) {
    case NODE_DONE: return walk::done;
    case NODE_AT_START:
        if (state->input != state->text_start) return walk::failed;
        break;
    case NODE_AT_END:
        if (*state->input != '\0') return walk::failed;
        break;
    case NODE_ANY:
    case NODE_IN_SET:
    case NODE_NOT_IN_SET:
        if (!single_matches(node, *state->input)) return walk::failed;
        state->input++;
        break;
    case NODE_TEXT:
        if (!text_matches(state, node)) return walk::failed;
        break;
    case NODE_ALT: next = enter_alternative(state, node, next); break;
    case NODE_LOOP:
    case NODE_EMPTY: break;
    case NODE_REPEAT0:
    case NODE_REPEAT1:
        next = enter_repeat(state, node);
        if (next == nullptr) return walk::failed;
        break;
    default: enter_group(state, node, code);
    }
    node = next;
    return walk::next;
}

// 1 when the nodes from node to the end of the pattern match the text from
// state->input, leaving state->input behind the matched part.
int regmatch(match_state *state, const char *node) {
    state->entry_count = 0;
    for (;;) {
        if (node == nullptr) match_error(state, "corrupted pointers");
        charge(state, node_work);
        walk result = regstep(state, node);
        if (result == walk::done) break;
        if (result == walk::failed && (node = backtrack(state)) == nullptr) return 0;
    }
    write_group_slots(state);
    return 1;
}

// One attempt at a match that starts exactly at start.
int regtry(match_state *state, const char *start) {
    compiled_pattern *program = state->program;
    state->input = start;
    if (!regmatch(state, state->code + 1)) return 0;
    program->group_start[0] = start;
    program->group_end[0] = state->input;
    return 1;
}

// Every start the hints leave, leftmost first.
int search(match_state *state, const char *text) {
    const compiled_pattern *program = state->program;
    if (program->anchored) return regtry(state, text);
    if (program->first_char != '\0') {
        for (const char *start = text; (start = std::strchr(start, program->first_char)); start++)
            if (regtry(state, start)) return 1;
        return 0;
    }
    const char *start = text;
    do {
        if (regtry(state, start)) return 1;
    } while (*start++ != '\0');
    return 0;
}

} // namespace

// The match of regexec; an owned program is freed on every way out.
static int match(compiled_pattern *program, const char *text, bool owned) {
    // The required literal is zero-ended in the code, so strstr finds it.
    if (program->required_text != nullptr && std::strstr(text, program->required_text) == nullptr) {
        if (owned) std::free(program);
        return 0;
    }
    match_state state;
    state.text_start = text;
    state.code = program->code;
    state.program = program;
    state.owns_program = owned;
    state.work_left = work_budget(text);
    int matched = search(&state, text);
    release_entries(&state);
    if (owned) std::free(program);
    return matched;
}

int regexec(compiled_pattern *program, const char *text) {
    if (program == nullptr || text == nullptr) regerror("NULL parameter");
    if (static_cast<unsigned char>(program->code[0]) != CODE_MAGIC) regerror("corrupted program");
    return match(program, text, false);
}

int regexec_once(compiled_pattern *program, const char *text) {
    if (program == nullptr || text == nullptr || static_cast<unsigned char>(program->code[0]) != CODE_MAGIC) {
        std::free(program);
        regerror(program == nullptr || text == nullptr ? "NULL parameter" : "corrupted program");
    }
    return match(program, text, true);
}

} // namespace kuv
