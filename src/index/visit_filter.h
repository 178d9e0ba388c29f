// The reload filter (REPEAT): a browser is counted once per location and
// window, as its cookies (request/visit_cookie.h) tell.
#pragma once

#include <cstdint>

namespace kuv {

// What the filter made of this hit.
enum class visit_verdict {
    off,            // REPEAT 0, or nothing to count: the filter was not asked
    no_cookie,      // counted; the browser sent no cookie of ours
    ignored_cookie, // counted; its cookies of ours were malformed, oversized or the old one
    not_listed,     // counted; none of its cookies is for this location
    expired,        // counted; the location's cookie was sent, but its window is over
    within_window,  // not counted: the location's cookie holds until `until`
};
struct visit_outcome {
    visit_verdict verdict;
    int64_t until;     // expired, within_window: the cookie's end (minute)
    char header[4096]; // the Set-Cookie lines of a counted hit, else ""
};
// Set by update_count; the answer's header carries `header`.
extern visit_outcome counted_visit;

// Judges the hit against the browser's cookies (HTTP_COOKIE, read only
// here) when gcontrol.repeat is above 0, for the location of the index file
// that open_index opened.
void judge_visit();

// After a counted hit: the Set-Cookie lines of this location's new window
// (visit_cookie_lines) go into counted_visit.header and become the answer's
// extra header lines. The location's cookie keeps its name when the browser
// sent one, else gets a new one. Nothing when the filter is off, and no
// lines without a usable SCRIPT_NAME or when no random name can be had (the
// hit counts as for a browser without cookies).
void remember_visit();

} // namespace kuv
