// Query application.
#include "request/query.h"

#include "http/head.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"

namespace kuv {

// At level 1 the query may only choose what is counted, and only while
// nothing has chosen it yet.
static bool count_unchosen(const control &settings) {
    return settings.location == nullptr && settings.number == -1 && settings.random == 0;
}

// The query's JSON: yes or no where the script allowed it, never allow
// itself (a query cannot hand the choice on). Accepted at every level: it
// changes only the answer's form. From here on the answer's head says which
// form, so that a later message of the query is JSON too.
static bool apply_json(control &settings, http_head &head, bool script_allows, int id, const char *value) {
    if (!script_allows) return false;
    set_control(settings, qname, id, value);
    if (settings.json == json_allow) return false;
    head.json = settings.json == json_yes;
    return true;
}

static void apply_pair(control &settings, const cgi_env &env, http_head &head, bool script_allows_json,
                       const qstr &pair) {
    int id = tag_search(pair.name);
    const tag_row &row = tag_of(id);
    switch (row.query) {
    case query_use::any:
        if (settings.restriction == 0) set_control(settings, qname, id, pair.value);
        return;
    case query_use::count:
        if (settings.restriction == 0 || count_unchosen(settings))
            set_control(settings, qname, id, pair.value);
        return;
    case query_use::peek:
        // Above level 0 a peek can only leave the hit uncounted, never undo
        // the script's own PEEK.
        if (settings.restriction == 0 || yes_or_no(pair.value)) set_control(settings, qname, id, pair.value);
        return;
    case query_use::owner_allowed:
        if (apply_json(settings, head, script_allows_json, id, pair.value)) return;
        break;
    case query_use::period: set_control(settings, qname, id, pair.value); return;
    case query_use::intake: return; // taken at intake
    case query_use::report:
        if (row.convert == conversion::debug) debug_out(settings, env, pair.value);
        env_out(env, pair.value, true);
    case query_use::unknown: error_out("%s: \"%s\" Is Unknown TAG Name", qname, pair.name);
    case query_use::refused: break;
    }
    error_out("%s: \"%s\" TAG Cannot Be Used", qname, pair.name);
}

void get_param(control &settings, const cgi_env &env, http_head &head) {
    // The script's word, not the query's: JSON=yes then JSON=no is still allowed.
    const bool script_allows_json = settings.json == json_allow;
    for (const qstr *pair = env.query; pair; pair = pair->next)
        apply_pair(settings, env, head, script_allows_json, *pair);
}

} // namespace kuv
