// Counting a hit into the index file's counter lines.
#pragma once

#include "index/store.h"
#include "index/visit_filter.h"

namespace kuv {

struct cgi_env; // request/intake.h
struct control; // request/settings.h


// Counts the hit for settings.location and leaves the count to show in
// settings.number; sets settings.increment to 0 where no step was made (the
// count held at 0 or at 2147483647, or a new location without a positive
// increment). Does nothing when settings.number is set or settings.random is
// on. Refuses, before anything is written, an unset location, one that could
// not be found again (not storable, counter_line.h) or that holds a line
// feed or carriage return, a file opened read-only, with APPEND no a
// location without a counter line (comment lines are never counter lines),
// and a new line past the minute's NEWPAGES (index/new_pages.h); a lock
// that fails ends the request with the message for its errno.
// With settings.repeat above 0, a hit whose browser sent the location's
// cookie within its window is not counted: nothing is locked or written,
// the current count is shown and settings.increment is 0. What the filter
// made of the hit, with the header lines of a counted hit's cookies, is
// handed up in visit (index/visit_filter.h), which starts as constructed.
// With settings.period not total, the hit counts and shows the location's
// line of the current period instead, settings.location pointed at that
// line's location (request/period.h), and INITial 1; a new period line of a
// location that has a line of its own passes APPEND no and NEWPAGES.
// With settings.peek on, the count as it stands is shown exactly as with
// INCrement 0, but from the scan without a lock: nothing is locked or
// written, the visit filter is not asked (no cookie), and a location without
// a counter line shows 0 and gets none. Every refusal stays as in a hit.
// In a dry run (env.dry_run) it reads the count without any lock, computes
// what the picture would show and writes nothing; every refusal stays as in
// a real hit.
// REQUIRES: the store is on the descriptor of open_index, whose script
// get_config has read. The lock it took is held until the caller's
// close_store, right after, reading and writing nothing more. Returns 0.
int update_count(counter_store &store, control &settings, const cgi_env &env, visit_outcome &visit);

// Adds the counter line "0000000000 LOCATION" at the end of the file, under
// the lock a new line of a hit takes, so a hit of the same location running
// meanwhile counts into it or waits for it. Ends the request with
// "\"LOCATION\" Cannot Be Stored In Index File" or "\"LOCATION\" Is Already
// In Index File", and with a message for a lock that fails. For kuv-check
// --add: the owner's lines, never bounded by NEWPAGES. The lock is given
// back, the file left open for the next location. REQUIRES: the store's
// file is open for update and get_config has read its script.
void add_location(counter_store &store, const char *location);

} // namespace kuv
