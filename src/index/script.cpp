// The index file's configuration script. What each tag means at the top
// level, on an IF line and in a branch body is its row in the tag table
// (request/tags.h).
#include "index/script.h"

#include <cstring>

#include "index/condition.h"
#include "index/if_block.h"
#include "index/lines.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"

namespace kuv {

namespace {

off_t counter_lines = 0; // where the last script read found the counter lines

// The top-level state of the script.
struct script_state {
    int current = TAG_NONE;              // the tag of the last top-level tag line
    selects selector = selects::nothing; // nothing: settings apply
};

// One top-level tag line (text starts at '='); true for COUNTer.
bool top_level_tag(int fd, char *text, script_state &state) {
    char *word = text + 1;
    char *subvalue = get_subtag(word);
    int tag = tag_search(word);
    const tag_row &row = tag_of(tag);
    switch (row.top) {
    case top_role::selector:
        if (state.selector == selects::nothing || state.selector == row.selector)
            state.selector = row.selector;
        state.current = tag;
        return false;
    case top_role::counter: return true;
    case top_role::if_block:
        if_block(fd, subvalue, state.selector == selects::nothing);
        state.current = TAG_NONE;
        return false;
    case top_role::unexpected: script_error("Unexpected \"%s\" TAG", word);
    case top_role::cannot_use: script_error("Cannot Use \"%s\" TAG", word);
    case top_role::unknown: script_error("\"%s\" Is Unknown TAG Name", word);
    case top_role::setting: break;
    }
    state.current = tag;
    return false;
}

// One top-level value line: a pattern of a selector section, or a setting.
void top_level_value(char *text, script_state &state) {
    if (state.current == TAG_NONE) script_error("Unexpected Value Line \"%s\"", text);
    char *value = unquote(text);
    selects kind = tag_of(state.current).selector;
    if (kind != selects::nothing) {
        // Only the awaited kind is tested; other sections are passed over.
        if (state.selector == kind && condition(state.current, nullptr, value))
            state.selector = selects::nothing;
    } else if (state.selector == selects::nothing) {
        eval_body(env.index, state.current, value);
    }
}

} // namespace

void eval_body(const char *source, int tag_id, const char *value) {
    switch (tag_of(tag_id).convert) {
    case conversion::debug: debug_out(value);
    case conversion::environment: env_out(value, env.foreign_index != 0);
    // The line's buffer is read over by the next line; the location stays.
    case conversion::location: set_control(gcontrol, source, tag_id, new_str(value)); return;
    default: set_control(gcontrol, source, tag_id, value);
    }
}

void get_config(int fd) {
    start_script(fd);
    char header[line_size];
    size_t length = read_line(header);
    if (length == 0 && reader.failed) read_failed();
    if (length == 0 || strncmp(header, "#!kuv.cgi", 9) != 0) script_error("BAD kuv.idx File");
    script_state state;
    for (;;) {
        char *text = get_next_line(fd);
        if (text[0] != '=') top_level_value(text, state);
        else if (top_level_tag(fd, text, state)) break;
    }
    // A COUNTer line longer than a piece goes on after it: the counter lines
    // begin after its line feed.
    for (size_t rest = 1; reader.mid_line && rest > 0;) next_piece(rest);
    counter_lines = reader.offset;
}

off_t counter_lines_offset() { return counter_lines; }

} // namespace kuv
