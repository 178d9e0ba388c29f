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
// The compiler runs the same recursive-descent parser twice: first with
// regcode at regdummy, only counting bytes and finding every syntax error,
// then writing into a record allocated at exactly the counted size.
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

// The next node along node's link; none for link 0 and for regdummy.
const char *regnext(const char *node);

// ---- Compiler state, for one regcomp. ----
const char *regparse; // the next pattern character
int regnpar;          // the number the next group receives
char regdummy;        // regcode points here in the size pass
char *regcode;        // where the next byte goes
long regsize;         // bytes counted by the size pass

bool sizing() { return regcode == &regdummy; }
bool is_repeat_operator(char c) { return c == '*' || c == '+' || c == '?'; }
bool at_branch_end() { return *regparse == '\0' || *regparse == '|' || *regparse == ')'; }
char *mutable_next(char *node) { return const_cast<char *>(regnext(node)); }

void regc(char byte) {
    if (sizing())
        regsize++;
    else
        *regcode++ = byte;
}

char *regnode(int code) {
    if (sizing()) {
        regsize += 3;
        return &regdummy;
    }
    char *node = regcode;
    node[0] = static_cast<char>(code);
    node[1] = node[2] = 0;
    regcode += 3;
    return node;
}

// Puts a node header in front of node, the atom emitted last.
void reginsert(int code, char *node) {
    if (sizing()) {
        regsize += 3;
        return;
    }
    std::memmove(node + 3, node, static_cast<size_t>(regcode - node));
    node[0] = static_cast<char>(code);
    node[1] = node[2] = 0;
    regcode += 3;
}

// Links the last node of node's chain to target.
void regtail(char *node, const char *target) {
    if (node == &regdummy) return;
    char *last = node;
    for (char *next = mutable_next(last); next != nullptr; next = mutable_next(last)) last = next;
    long distance = op(last) == NODE_LOOP ? last - target : target - last;
    last[1] = static_cast<char>(distance >> 8);
    last[2] = static_cast<char>(distance & 0xFF);
}

// Links the end of an alternative's body to target.
void regoptail(char *node, const char *target) {
    if (node == nullptr || node == &regdummy || op(node) != NODE_ALT) return;
    regtail(node + 3, target);
}

char *reg(bool group, int *properties);

void regrange(int low, int high) {
    if (low > high) regerror("invalid [] range");
    for (int member = low + 1; member <= high; member++) regc(static_cast<char>(member));
}

// After "[": the members, emitted as one zero-ended string.
char *regset() {
    char *node;
    if (*regparse == '^') {
        regparse++;
        node = regnode(NODE_NOT_IN_SET);
    } else {
        node = regnode(NODE_IN_SET);
    }
    if (*regparse == ']' || *regparse == '-') regc(*regparse++);
    while (*regparse != '\0' && *regparse != ']') {
        if (*regparse != '-') {
            regc(*regparse++);
            continue;
        }
        regparse++;
        if (*regparse == ']' || *regparse == '\0') {
            regc('-');
            continue;
        }
        // The range starts at the byte before the "-", so after a range a
        // further "-" goes on from its upper bound.
        regrange(static_cast<unsigned char>(regparse[-2]), static_cast<unsigned char>(*regparse));
        regparse++;
    }
    regc('\0');
    if (*regparse != ']') regerror("unmatched []");
    regparse++;
    return node;
}

// A run of ordinary characters. Before an operator the run leaves its last
// character to be the next piece, so that "abc*" repeats only the "c".
char *regliteral(int *properties) {
    size_t length = std::strcspn(regparse, special_characters);
    if (length == 0) regerror("internal disaster");
    if (length > 1 && is_repeat_operator(regparse[length])) length--;
    *properties = PARSE_NONEMPTY | (length == 1 ? PARSE_SINGLE : 0);
    char *node = regnode(NODE_TEXT);
    for (; length > 0; length--) regc(*regparse++);
    regc('\0');
    return node;
}

// After a backslash: the next character, whatever it is.
char *regescape(int *properties) {
    if (*regparse == '\0') regerror("trailing \\");
    *properties = PARSE_NONEMPTY | PARSE_SINGLE;
    char *node = regnode(NODE_TEXT);
    regc(*regparse++);
    regc('\0');
    return node;
}

char *regatom(int *properties) {
    *properties = 0;
    switch (*regparse++) {
    case '^': return regnode(NODE_AT_START);
    case '$': return regnode(NODE_AT_END);
    case '.':
        *properties = PARSE_NONEMPTY | PARSE_SINGLE;
        return regnode(NODE_ANY);
    case '[':
        *properties = PARSE_NONEMPTY | PARSE_SINGLE;
        return regset();
    case '(': {
        int group_properties;
        char *group = reg(true, &group_properties);
        *properties = group_properties & (PARSE_NONEMPTY | PARSE_OPTIONAL_START);
        return group;
    }
    case '\0':
    case '|':
    case ')': regerror("internal urp");
    case '?':
    case '+':
    case '*': regerror("?+* follows nothing");
    case '\\': return regescape(properties);
    default: regparse--; return regliteral(properties);
    }
}

// x* for a complex x: a(ALT) x LOOP(back to a) b(ALT) e(EMPTY).
void build_star(char *atom) {
    reginsert(NODE_ALT, atom);
    regoptail(atom, regnode(NODE_LOOP));
    regoptail(atom, atom);
    regtail(atom, regnode(NODE_ALT));
    regtail(atom, regnode(NODE_EMPTY));
}

// x+ for a complex x: x a(ALT) LOOP(back to x) b(ALT) e(EMPTY).
void build_plus(char *atom) {
    char *again = regnode(NODE_ALT);
    regtail(atom, again);
    regtail(regnode(NODE_LOOP), atom);
    regtail(again, regnode(NODE_ALT));
    regtail(atom, regnode(NODE_EMPTY));
}

// x?: a(ALT) x b(ALT) e(EMPTY), both ways ending at e.
void build_optional(char *atom) {
    reginsert(NODE_ALT, atom);
    regtail(atom, regnode(NODE_ALT));
    char *empty = regnode(NODE_EMPTY);
    regtail(atom, empty);
    regoptail(atom, empty);
}

// An atom with an optional "*", "+" or "?".
char *regpiece(int *properties) {
    int atom_properties;
    char *atom = regatom(&atom_properties);
    char operator_char = *regparse;
    if (!is_repeat_operator(operator_char)) {
        *properties = atom_properties;
        return atom;
    }
    if (!(atom_properties & PARSE_NONEMPTY) && operator_char != '?')
        regerror("*+ operand could be empty");
    *properties = operator_char == '+' ? PARSE_NONEMPTY : PARSE_OPTIONAL_START;
    bool single = atom_properties & PARSE_SINGLE;
    if (operator_char == '?')
        build_optional(atom);
    else if (single)
        reginsert(operator_char == '*' ? NODE_REPEAT0 : NODE_REPEAT1, atom);
    else if (operator_char == '*')
        build_star(atom);
    else
        build_plus(atom);
    regparse++;
    if (is_repeat_operator(*regparse)) regerror("nested *?+");
    return atom;
}

// One alternative: a NODE_ALT with its pieces as the body.
char *regbranch(int *properties) {
    *properties = 0;
    char *result = regnode(NODE_ALT);
    if (at_branch_end()) {
        regnode(NODE_EMPTY);
        return result;
    }
    char *previous = nullptr;
    while (!at_branch_end()) {
        int piece_properties;
        char *piece = regpiece(&piece_properties);
        *properties |= piece_properties & PARSE_NONEMPTY;
        if (previous == nullptr)
            *properties |= piece_properties & PARSE_OPTIONAL_START;
        else
            regtail(previous, piece);
        previous = piece;
    }
    return result;
}

void fold_alternative(int *properties, int alternative) {
    if (!(alternative & PARSE_NONEMPTY)) *properties &= ~PARSE_NONEMPTY;
    *properties |= alternative & PARSE_OPTIONAL_START;
}

// The closing ")" of a group, or the end of the whole pattern.
void expect_end(bool group) {
    if (group) {
        if (*regparse != ')') regerror("unmatched ()");
        regparse++;
    } else if (*regparse != '\0') {
        regerror(*regparse == ')' ? "unmatched ()" : "junk on end");
    }
}

// An alternation: the whole pattern, or a group after its "(".
char *reg(bool group, int *properties) {
    *properties = PARSE_NONEMPTY;
    int number = 0;
    char *result = nullptr;
    if (group) {
        if (regnpar > 9) regerror("too many ()");
        number = regnpar++;
        result = regnode(NODE_GROUP_OPEN + number);
    }
    int alternative;
    char *branch = regbranch(&alternative);
    if (result == nullptr)
        result = branch;
    else
        regtail(result, branch);
    fold_alternative(properties, alternative);
    while (*regparse == '|') {
        regparse++;
        regtail(result, regbranch(&alternative));
        fold_alternative(properties, alternative);
    }
    char *end = regnode(group ? NODE_GROUP_CLOSE + number : NODE_DONE);
    regtail(result, end);
    for (char *node = result; node != nullptr; node = mutable_next(node)) regoptail(node, end);
    expect_end(group);
    return result;
}

// One pass over the whole pattern, counting (code is regdummy) or emitting.
int compile_pass(const char *pattern, char *code) {
    regparse = pattern;
    regnpar = 1;
    regcode = code;
    regc(static_cast<char>(CODE_MAGIC));
    int properties;
    reg(false, &properties);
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

const char *regnext(const char *node) {
    if (node == &regdummy) return nullptr;
    int link = (static_cast<unsigned char>(node[1]) << 8) | static_cast<unsigned char>(node[2]);
    if (link == 0) return nullptr;
    return op(node) == NODE_LOOP ? node - link : node + link;
}

} // namespace

compiled_pattern *regcomp(const char *pattern) {
    if (pattern == nullptr) regerror("NULL argument");
    regsize = 0;
    compile_pass(pattern, &regdummy);
    if (regsize > code_limit) regerror("regexp too big");
    void *memory = std::malloc(sizeof(compiled_pattern) + static_cast<size_t>(regsize));
    if (memory == nullptr) regerror("out of space");
    auto *program = new (memory) compiled_pattern{};
    program->code = static_cast<char *>(memory) + sizeof(compiled_pattern);
    program->code_size = static_cast<int32_t>(regsize);
    int properties = compile_pass(pattern, program->code);
    set_hints(program, properties);
    return program;
}

// ---- The matcher. ----
//
// The walk is a loop over nodes. Where a backtracking matcher would recurse
// (a chain of alternatives, a repeat backing off, a group waiting to write
// its slot on the way out), this one puts an entry on a heap stack instead.
// A failing node resumes the newest entry that still has a choice left; at
// NODE_DONE the entries are unwound newest first, writing the group slots,
// so a group inside a repetition reports its last iteration and groups on
// abandoned paths stay empty. The machine stack stays flat, so no text can
// overflow it: the heap stack has a bound instead, and so has the work, so
// that a pattern that backtracks without end cannot hold the process.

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

// Matcher state, for one regexec.
const char *reginput;    // the current position in the text
const char *regbol;      // the start of the text
const char **regstartp;  // the pattern's group_start slots
const char **regendp;    // the pattern's group_end slots
const char *regprogram;  // the code area, for entry node offsets
long long work_left;

backtrack_entry *entries; // kept from one match to the next
size_t entry_count, entry_capacity;

void charge(long long work) {
    work_left -= work;
    if (work_left < 0) regerror("match too slow");
}

void push(entry_kind kind, const char *node, const char *position, int group = 0) {
    if (entry_count == entry_capacity) {
        if (entry_capacity == depth_limit) regerror("match too deep");
        // Most matches push a few entries: a first array of 32 (768 bytes)
        // shares a page of the heap with what came before it.
        size_t capacity = entry_capacity == 0 ? 32 : entry_capacity * 2;
        void *grown = std::realloc(entries, capacity * sizeof(backtrack_entry));
        if (grown == nullptr) regerror("out of space");
        entries = static_cast<backtrack_entry *>(grown);
        entry_capacity = capacity;
    }
    entries[entry_count++] = {position, nullptr, static_cast<uint16_t>(node - regprogram), kind,
                              static_cast<uint8_t>(group)};
}

backtrack_entry &newest() { return entries[entry_count - 1]; }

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

bool text_matches(const char *node) {
    const char *literal = node + 3;
    if (*literal != *reginput) return false;
    size_t length = std::strlen(literal);
    if (length > 1 && std::strncmp(literal, reginput, length) != 0) return false;
    reginput += length;
    return true;
}

// How many characters from start the repeat's body matches in a row.
size_t repeat_count(const char *body, const char *start) {
    switch (op(body)) {
    case NODE_ANY: return std::strlen(start);
    case NODE_IN_SET: return std::strspn(start, body + 3);
    case NODE_NOT_IN_SET: return std::strcspn(start, body + 3);
    case NODE_TEXT: {
        const char *end = start;
        while (*end == body[3]) end++;
        return static_cast<size_t>(end - start);
    }
    default: regerror("internal foulup");
    }
}

// Tries the newest entry, a repeat, at count characters and then one fewer
// at a time down to its minimum, skipping counts where the next literal
// cannot start. Returns the node to go on with, or null (entry dropped).
const char *try_repeat(ptrdiff_t count) {
    backtrack_entry &entry = newest();
    const char *node = regprogram + entry.node;
    const char *next = regnext(node);
    char hint = next != nullptr && op(next) == NODE_TEXT ? next[3] : '\0';
    ptrdiff_t minimum = op(node) == NODE_REPEAT1 ? 1 : 0;
    const char *start = entry.position;
    for (; count >= minimum; count--) {
        charge(1);
        if (hint != '\0' && start[count] != hint) continue;
        if (next == nullptr) regerror("corrupted pointers");
        reginput = start + count;
        entry.end = reginput;
        if (count == minimum) entry_count--; // no choice left to come back to
        return next;
    }
    entry_count--;
    return nullptr;
}

const char *enter_repeat(const char *node) {
    push(entry_kind::repeat, node, reginput);
    return try_repeat(static_cast<ptrdiff_t>(repeat_count(node + 3, reginput)));
}

// A lone alternative is walked straight into. In a chain the later
// alternatives wait in an entry, which always names an alternative with
// another one behind it.
const char *enter_alternative(const char *node, const char *next) {
    if (next != nullptr && op(next) == NODE_ALT) push(entry_kind::alternative, node, reginput);
    return node + 3;
}

const char *next_alternative() {
    backtrack_entry &entry = newest();
    const char *alternative = regnext(regprogram + entry.node);
    reginput = entry.position;
    const char *after = regnext(alternative);
    if (after != nullptr && op(after) == NODE_ALT)
        entry.node = static_cast<uint16_t>(alternative - regprogram);
    else
        entry_count--; // the last alternative: nothing left to try here
    return alternative + 3;
}

// Resumes the newest choice left open; null when there is none.
const char *backtrack() {
    while (entry_count > 0) {
        switch (newest().kind) {
        case entry_kind::alternative: return next_alternative();
        case entry_kind::repeat:
            if (const char *next = try_repeat(newest().end - newest().position - 1)) return next;
            break;
        default: entry_count--; // a group on the failed path writes nothing
        }
    }
    return nullptr;
}

// The walk reached NODE_DONE: the waiting groups write their slots, newest
// first, and a slot once written is kept.
void write_group_slots() {
    for (; entry_count > 0; entry_count--) {
        const backtrack_entry &entry = newest();
        const char **slots = entry.kind == entry_kind::group_start ? regstartp
                             : entry.kind == entry_kind::group_end ? regendp
                                                                   : nullptr;
        if (slots != nullptr && slots[entry.group] == nullptr) slots[entry.group] = entry.position;
    }
}

// A group's start or end waits in an entry until the whole pattern matched.
void enter_group(const char *node, int code) {
    if (code > NODE_GROUP_OPEN && code < NODE_GROUP_OPEN + 10)
        push(entry_kind::group_start, node, reginput, code - NODE_GROUP_OPEN);
    else if (code > NODE_GROUP_CLOSE && code < NODE_GROUP_CLOSE + 10)
        push(entry_kind::group_end, node, reginput, code - NODE_GROUP_CLOSE);
    else
        regerror("memory corruption");
}

enum class walk { next, failed, done };

// Acts on one node: walk::next with node set to the node to go on with.
walk regstep(const char *&node) {
    const char *next = regnext(node);
    int code = op(node);
    switch (code) {
    case NODE_DONE: return walk::done;
    case NODE_AT_START:
        if (reginput != regbol) return walk::failed;
        break;
    case NODE_AT_END:
        if (*reginput != '\0') return walk::failed;
        break;
    case NODE_ANY:
    case NODE_IN_SET:
    case NODE_NOT_IN_SET:
        if (!single_matches(node, *reginput)) return walk::failed;
        reginput++;
        break;
    case NODE_TEXT:
        if (!text_matches(node)) return walk::failed;
        break;
    case NODE_ALT: next = enter_alternative(node, next); break;
    case NODE_LOOP:
    case NODE_EMPTY: break;
    case NODE_REPEAT0:
    case NODE_REPEAT1:
        next = enter_repeat(node);
        if (next == nullptr) return walk::failed;
        break;
    default: enter_group(node, code);
    }
    node = next;
    return walk::next;
}

// 1 when the nodes from node to the end of the pattern match the text from
// reginput, leaving reginput behind the matched part.
int regmatch(const char *node) {
    entry_count = 0;
    for (;;) {
        if (node == nullptr) regerror("corrupted pointers");
        charge(node_work);
        walk result = regstep(node);
        if (result == walk::done) break;
        if (result == walk::failed && (node = backtrack()) == nullptr) return 0;
    }
    write_group_slots();
    return 1;
}

// One attempt at a match that starts exactly at start.
int regtry(compiled_pattern *program, const char *start) {
    regstartp = program->group_start;
    regendp = program->group_end;
    reginput = start;
    for (int slot = 0; slot < 10; slot++) regstartp[slot] = regendp[slot] = nullptr;
    if (!regmatch(program->code + 1)) return 0;
    regstartp[0] = start;
    regendp[0] = reginput;
    return 1;
}

} // namespace

int regexec(compiled_pattern *program, const char *text) {
    if (program == nullptr || text == nullptr) regerror("NULL parameter");
    if (static_cast<unsigned char>(program->code[0]) != CODE_MAGIC) regerror("corrupted program");
    // The required literal is zero-ended in the code, so strstr finds it.
    if (program->required_text != nullptr && std::strstr(text, program->required_text) == nullptr)
        return 0;
    regbol = text;
    regprogram = program->code;
    work_left = work_budget(text);
    if (program->anchored) return regtry(program, text);
    if (program->first_char != '\0') {
        for (const char *start = text; (start = std::strchr(start, program->first_char)); start++)
            if (regtry(program, start)) return 1;
        return 0;
    }
    const char *start = text;
    do {
        if (regtry(program, start)) return 1;
    } while (*start++ != '\0');
    return 0;
}

} // namespace kuv
