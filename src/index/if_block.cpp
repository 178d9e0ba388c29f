// IF blocks of the index file's script.
#include "index/if_block.h"

#include <cstdio>

#include "index/condition.h"
#include "index/lines.h"
#include "index/script.h"
#include "request/tags.h"

namespace kuv {

namespace {

// The tag an IF or ELSIF line tests (text is what follows "=IF=");
// an ENVironment test's variable name goes to name.
int condition_tag(const script_reader &lines, char *text, char *name, size_t name_size) {
    char *subvalue = get_subtag(text);
    int tag = tag_search(text);
    switch (tag_of(tag).test) {
    case if_test::equal:
    case if_test::text:
    case if_test::address:
    case if_test::location:
    case if_test::always:
    case if_test::never: return tag;
    case if_test::environment: snprintf(name, name_size, "%s", subvalue); return tag;
    case if_test::option: {
        int named = tag_search(subvalue);
        if (named == TAG_NONE) script_error(lines, "\"%s\" Is Unknown IF OPTION TAG", subvalue);
        if (!is_option(named)) script_error(lines, "Unexpected \"%s\" TAG Exist In IF OPTION", subvalue);
        return named;
    }
    case if_test::unexpected: script_error(lines, "Unexpected \"%s\" TAG Exist In IF", text);
    case if_test::unknown: break;
    }
    script_error(lines, "\"%s\" Is Unknown IF TAG", text);
}

// Each nested IF block is a frame of if_block and if_then on the machine
// stack, holding a 1024-byte name buffer: a hand-written file could nest
// deep enough to overflow the stack and crash the process unanswered, so the
// depth has a bound far beyond any real script. The depth travels as an
// argument: nothing has to be undone when the failure exit leaves a block
// (in tests, by throwing), and no destructor runs on the way out.
constexpr int deepest_nesting = 256;

int if_then(const script_run &run, char **cursor, bool active, int depth);

// Reads the next line of a branch body, which must be a tag line; the text
// after its '='.
char *next_tag_text(script_reader &lines) {
    char *text = get_next_line(lines);
    if (text[0] != '=') script_error(lines, "Unexpected Value Line \"%s\"", text);
    return text + 1;
}

// One IF block, nested `depth` blocks deep (1 for a block at the top level).
void if_block(const script_run &run, char *condition_text, bool active, int depth) {
    if (depth > deepest_nesting) script_error(run.lines, "IF Blocks Are Nested Too Deep");
    bool pending = true; // no branch has held yet
    char name[1024] = "";
    char *text = condition_text;
    for (;;) {
        int tested = condition_tag(run.lines, text, name, sizeof name);
        bool matched = tested == TAG_TRUE;
        char *line = get_next_line(run.lines);
        for (; line[0] != '='; line = get_next_line(run.lines)) {
            char *value = unquote(line);
            if (!matched && condition(run.settings, run.env, tested, name, value)) matched = true;
        }
        char *cursor = line + 1;
        int end = if_then(run, &cursor, matched && pending && active, depth);
        if (matched) pending = false;
        if (end == TAG_ELSIF) {
            text = cursor;
            continue;
        }
        if (end == TAG_ELSE) {
            line = get_next_line(run.lines);
            if (line[0] != '=')
                script_error(run.lines, "ELSE Does Not Need Conditional Line \"%s\"", line);
            cursor = line + 1;
            if (if_then(run, &cursor, pending && active, depth) != TAG_ENDIF)
                script_error(run.lines, "ENDIF Is Expected");
        }
        return;
    }
}

// A branch body of a block nested `depth` blocks deep (0: the top level).
int if_then(const script_run &run, char **cursor, bool active, int depth) {
    char *text = *cursor;
    for (;;) {
        char *subvalue = get_subtag(text);
        int tag = tag_search(text);
        switch (tag_of(tag).body) {
        case body_role::branch_end: *cursor = subvalue; return tag;
        case body_role::if_block:
            if_block(run, subvalue, active, depth + 1);
            text = next_tag_text(run.lines);
            continue;
        case body_role::unexpected:
            script_error(run.lines, "Unexpected \"%s\" Tag Exist In IF Block", text);
        case body_role::cannot_use: script_error(run.lines, "Cannot Use \"%s\" TAG", text);
        case body_role::unknown: script_error(run.lines, "\"%s\" Is Unknown TAG Name", text);
        case body_role::setting: break;
        }
        // A setting or report in a branch body has exactly one value line.
        char *line = get_next_line(run.lines);
        if (line[0] == '=')
            script_error(run.lines, "Missing Value Line Before \"%s\"", line);
        char *value = unquote(line);
        if (active) eval_body(run, tag, value);
        line = get_next_line(run.lines);
        if (line[0] != '=')
            script_error(run.lines, "Unexpected Another Value Line \"%s\"", line);
        text = line + 1;
    }
}

} // namespace

void if_block(const script_run &run, char *condition_text, bool active) {
    if_block(run, condition_text, active, 1);
}

int if_then(const script_run &run, char **cursor, bool active) { return if_then(run, cursor, active, 0); }

} // namespace kuv
