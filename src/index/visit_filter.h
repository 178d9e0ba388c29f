// The reload filter (REPEAT): a browser is counted once per location and
// window, as its cookie (request/visit_cookie.h) tells.
#pragma once

#include <cstdint>

namespace kuv {

// What the filter made of this hit.
enum class visit_verdict {
    off,            // REPEAT 0, or nothing to count: the filter was not asked
    no_cookie,      // counted; the browser sent no cookie of ours
    ignored_cookie, // counted; its cookie was malformed or oversized
    not_listed,     // counted; the cookie does not list this location
    expired,        // counted; the cookie listed it, but its window is over
    within_window,  // not counted: the cookie lists it until `until`
};
struct visit_outcome {
    visit_verdict verdict;
    int64_t until;     // expired, within_window: the entry's end (minute)
    char header[2048]; // the Set-Cookie line of a counted hit, else ""
};
// Set by update_count; the answer's header carries `header`.
extern visit_outcome counted_visit;

// Judges the hit against the browser's cookie when gcontrol.repeat is above
// 0, for the location of the index file open on fd; returns the location's
// tag for remember_visit.
uint64_t judge_visit(int fd);

// After a counted hit: the cookie with this location's new window goes into
// counted_visit.header and becomes the answer's extra header line. Nothing
// when the filter is off, and no line without a usable SCRIPT_NAME.
void remember_visit(uint64_t tag);

} // namespace kuv
