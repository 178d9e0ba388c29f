// visit_cookie: the cookie that lets REPEAT count a visitor once per window.
//
// The cookie says which locations of which index files this browser was
// counted for, and until when; nothing about the visitor:
//
//   kuv_counted=3f2a9c01bd77:29460915.0a1b2c3d4e5f:29460920
//               |__________| |______|
//               tag          the minute (since 1970, UTC) at which the
//                            window ends; entries are joined by '.', the
//                            newest last, at most most_visits of them
//
// A tag is the low 48 bits of a keyed hash of the index file's name and the
// location (visit_tag). Whatever a browser sends can only keep a hit from
// being counted, never add one, so the cookie needs no seal: a visitor who
// edits it stops counting only their own visits, as blocking the picture
// would. Nothing here ends the request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

constexpr int most_visits = 32;
constexpr int longest_repeat = 10080; // minutes: one week

struct visit {
    uint64_t tag;  // 48 bits
    int64_t until; // the first minute no longer in the window
};
struct visit_list {
    int count;
    visit entries[most_visits]; // the oldest first
};

enum class cookie_state { absent, ignored, read };

// Finds our cookie in an HTTP_COOKIE text (null: none). A cookie that is
// malformed, holds more than most_visits entries, or comes in a header
// longer than longest_cookie_header is ignored: the list is left empty, as
// when there is none.
constexpr size_t longest_cookie_header = 8192;
cookie_state read_visit_cookie(const char *header, visit_list &list);

// The hash key of one index file (made in index/visit_filter.cpp).
struct visit_key {
    uint64_t first, second;
};
uint64_t visit_tag(const visit_key &key, const char *index, const char *location);

// The entry for tag, or null. It counts only while now_minute lies before
// its end and the end is no further away than a window of `repeat` minutes
// started now: a shortened REPEAT applies at once, and a forged end far in
// the future keeps nothing out for longer than a real one would.
const visit *find_visit(const visit_list &list, uint64_t tag);
bool within_window(const visit &entry, int64_t now_minute, int repeat);

// Records a hit counted at now_seconds for `repeat` minutes: the tag's old
// entry and entries past their window go, the new one is added last, and the
// oldest go while there are more than most_visits.
// REQUIRES: 1 <= repeat <= longest_repeat.
void add_visit(visit_list &list, uint64_t tag, int64_t now_seconds, int repeat);

// The header line that sets the cookie, with its line feed:
//   "Set-Cookie: kuv_counted=...; Path=PATH; Max-Age=N; HttpOnly; SameSite=Lax\n"
// Max-Age is the longest remaining window. False, and nothing written, when
// path is not a plain absolute URL path (null, empty, a control character,
// white space, ';' or ',': it is the server's SCRIPT_NAME, written into a
// header line) or the line does not fit size bytes.
bool visit_cookie_line(const visit_list &list, const char *path, int64_t now_seconds, char *out,
                       size_t size);

} // namespace kuv
