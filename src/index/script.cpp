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

// The top-level state of the script.
struct script_state {
    int current = TAG_NONE;              // the tag of the last top-level tag line
    selects selector = selects::nothing; // nothing: settings apply
};

// One top-level tag line (text starts at '='); true for COUNTer.
bool top_level_tag(const script_run &run, char *text, script_state &state) {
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
        if_block(run, subvalue, state.selector == selects::nothing);
        state.current = TAG_NONE;
        return false;
    case top_role::unexpected: script_error(run.lines, "Unexpected \"%s\" TAG", word);
    case top_role::cannot_use: script_error(run.lines, "Cannot Use \"%s\" TAG", word);
    case top_role::unknown: script_error(run.lines, "\"%s\" Is Unknown TAG Name", word);
    case top_role::setting: break;
    }
    state.current = tag;
    return false;
}

// One top-level value line: a pattern of a selector section, or a setting.
void top_level_value(const script_run &run, char *text, script_state &state) {
    if (state.current == TAG_NONE) script_error(run.lines, "Unexpected Value Line \"%s\"", text);
    char *value = unquote(text);
    selects kind = tag_of(state.current).selector;
    if (kind != selects::nothing) {
        // Only the awaited kind is tested; other sections are passed over.
        if (state.selector == kind && condition(run.settings, run.env, state.current, nullptr, value))
            state.selector = selects::nothing;
    } else if (state.selector == selects::nothing) {
        eval_body(run, state.current, value);
    }
}

} // namespace

void eval_body(const script_run &run, int tag_id, const char *value) {
    const cgi_env &env = run.env;
    switch (tag_of(tag_id).convert) {
    case conversion::debug: debug_out(run.settings, env, value);
    case conversion::environment: env_out(env, value, env.foreign_index != 0);
    // The line's buffer is read over by the next line; the location and the
    // time zone stay.
    case conversion::location:
    case conversion::zone: set_control(run.settings, env.index, tag_id, new_str(*env.memory, value)); return;
    default: set_control(run.settings, env.index, tag_id, value);
    }
}

void get_config(counter_store &store, int &line_number, control &settings, const cgi_env &env) {
    line_reader &reader = *store.reader;
    script_reader lines(reader, store.fd, env.index, line_number);
    start_script(lines);
    size_t length = read_line(reader, lines.line);
    if (length == 0 && reader.failed) read_failed(lines);
    if (length == 0 || strncmp(lines.line, "#!kuv.cgi", 9) != 0) script_error(lines, "BAD kuv.idx File");
    const script_run run{lines, settings, env};
    script_state state;
    for (;;) {
        char *text = get_next_line(lines);
        if (text[0] != '=') top_level_value(run, text, state);
        else if (top_level_tag(run, text, state)) break;
    }
    // A COUNTer line longer than a piece goes on after it: the counter lines
    // begin after its line feed.
    for (size_t rest = 1; reader.mid_line && rest > 0;) next_piece(reader, rest);
    store.counter_lines = reader.offset;
}

} // namespace kuv
