// The bound on new counter lines (NEWPAGES): at most settings.newpages new
// lines a minute (UTC) in one index file, so that strangers who invent
// locations cannot grow it without end, while a new page of the owner's
// still counts on its first visit.
//
// The minute's tally lives in a state file beside the index file, named
// after it with ".newpages" added (kuv.idx.newpages), of one line:
//
//   29968275 37\n
//   |______| |_ the new counter lines added in that minute
//   the minute, counted from 1970
//
// Only a hit about to append a counter line opens it, while it holds the
// lock from the end of the index file onward. Every append takes that
// lock, on every web server that shares the file, so reading and rewriting
// the tally are serialised with the appends it counts and it is exact; a
// hit on an existing line never touches it. The state file is a file of
// its own: closing it drops none of the index file's locks (lock.h).
#pragma once

#include <cstdint>
#include <ctime>

namespace kuv {

// The minute is read from hit_time() (request/period.h).

// The state file, open, and the tally as it stands once this line is added.
struct new_page_tally {
    int fd;
    int64_t minute, count;
    size_t old_length; // the bytes the file held
};

// Opens the index file's state file and takes this line into the minute's
// tally. Ends the request, the state file closed, with "Too Many New Pages
// At Once, Try Later" when the minute already has `bound` new lines, and with
// "Cannot Count New Pages In "<index file>.newpages"" when the state file
// cannot be opened or created, read, or is not a plain file of its own
// (without its tally the bound cannot be kept). Nothing is written. The
// state file lies beside index_path, the file open_index opened; index is
// the index file's name as the request names it, for the message.
// REQUIRES: bound > 0; the lock from the end of the index file onward is
// held.
new_page_tally admit_new_page(const char *index_path, const char *index, int32_t bound);

// Writes the tally and closes the state file; false, closed all the same,
// when the write failed.
bool record_new_page(const new_page_tally &tally);

// Closes the state file, writing nothing: the line was not added.
void drop_new_page(const new_page_tally &tally);

// Ends the request with the message of a state file that cannot be written
// (index: the index file's name, as the request names it).
[[noreturn]] void new_pages_unkept(const char *index);

} // namespace kuv
