// The reload filter (REPEAT): a browser is counted once per location and
// window, as its cookies (request/visit_cookie.h) tell.
#pragma once

#include <cstdint>

#include "request/visit_cookie.h"

namespace kuv {

struct cgi_env; // request/intake.h
struct control; // request/settings.h

// What the filter made of a hit.
enum class visit_verdict {
    off,            // REPEAT 0, or nothing to count: the filter was not asked
    no_cookie,      // counted; the browser sent no cookie of ours
    ignored_cookie, // counted; its cookies of ours were malformed, oversized or the old one
    not_listed,     // counted; none of its cookies is for this location
    expired,        // counted; the location's cookie was sent, but its window is over
    within_window,  // not counted: the location's cookie holds until `until`
};
// What the filter made of a hit, and the header lines its answer carries.
// The count fills it and hands it up; the driver owns it, one per hit.
struct visit_outcome {
    visit_verdict verdict = visit_verdict::off;
    int64_t until = 0; // expired, within_window: the cookie's end (minute)
    char header[4096]; // the Set-Cookie lines of a counted hit, else ""
    // What judge_visit read, for remember_visit; set only where REPEAT is on.
    cookie_state state;
    visit_key key;
    const visit *cookie; // the location's cookie in sent, or null
    visit_list sent;
    // Only the header's first byte: the whole record would write 4 KB on
    // every hit, REPEAT or not.
    visit_outcome() { header[0] = '\0'; }
};

// Judges the hit against the browser's cookies (HTTP_COOKIE, read only
// here) when settings.repeat is above 0, for the location of the index file
// at index_path, the one open_index opened, into outcome (which it resets
// first).
void judge_visit(visit_outcome &outcome, const control &settings, const cgi_env &env, const char *index_path);

// After a counted hit that judge_visit judged into outcome: the Set-Cookie
// lines of this location's new window (visit_cookie_lines) go into
// outcome.header, for the answer's head to carry. The location's cookie
// keeps its name when the browser sent one, else gets a new one. Nothing when the filter is off, and no
// lines without a usable SCRIPT_NAME or when no random name can be had (the
// hit counts as for a browser without cookies).
void remember_visit(visit_outcome &outcome, const control &settings, const cgi_env &env);

} // namespace kuv
