// Query application.
#include "request/query.h"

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

static void apply_pair(control &settings, const cgi_env &env, const qstr &pair) {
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

void get_param(control &settings, const cgi_env &env) {
    for (const qstr *pair = env.query; pair; pair = pair->next) apply_pair(settings, env, *pair);
}

} // namespace kuv
