// visit_cookie: the cookies that let REPEAT count a visitor once per window.
//
// A counted hit sets one cookie for its location, under a name of its own:
//
//   kuv_5c03e1a9b27d=3f2a9c01bd77:29460915
//       |__________| |__________| |______|
//       name: 48     tag: 48 bits  the minute (since 1970, UTC) at which
//       random bits  of visit_tag  the window ends
//
// The pictures of a page load at once, each sending the cookies the browser
// holds at that moment; with a cookie per location, their answers stand side
// by side instead of each replacing the others'. The tag is a keyed hash of
// the name, the index file's name and the location, so the tag that a
// stranger gets for a page is made with his own name and tells nothing of
// another browser's cookie for it. A browser holds at most most_visits of
// them. Whatever a browser sends can only keep a hit from being counted,
// never add one, so the cookies need no seal: a visitor who edits them stops
// counting only their own visits, as blocking the picture would. Nothing
// here ends the request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

constexpr int most_visits = 32;
constexpr int longest_repeat = 10080; // minutes: one week
constexpr size_t longest_cookie_header = 8192;
constexpr int most_cookies_sent = 256; // of ours, as many as such a header holds

struct visit {
    uint64_t name;  // 48 bits
    uint64_t tag;   // 48 bits
    int64_t until;  // the first minute no longer in the window
};
struct visit_list {
    int count;
    bool old_cookie; // the browser sent kuv_counted, the one cookie of earlier versions
    bool malformed;  // and some other cookie named kuv_ that is not of our form
    visit entries[most_cookies_sent]; // the latest end first
};

enum class cookie_state { absent, ignored, read };

// Reads our cookies from an HTTP_COOKIE text (null: none): absent when it
// holds no cookie named kuv_..., read when it holds one of our form,
// ignored when all it holds are malformed ones or the old kuv_counted, or
// when the header is longer than longest_cookie_header (then it is not
// read at all). Cookies past most_cookies_sent are left out.
cookie_state read_visit_cookies(const char *header, visit_list &list);

// The hash key of one index file (made in index/visit_filter.cpp), and the
// tag of a location under a cookie's name.
struct visit_key {
    uint64_t first, second;
};
uint64_t visit_tag(const visit_key &key, uint64_t name, const char *index, const char *location);

// The cookie among the first most_visits of list whose tag is the
// location's under its own name, or null: a hit is judged by the windows
// that end last, the ones the answer lets the browser keep.
const visit *find_visit(const visit_list &list, const visit_key &key, const char *index,
                        const char *location);

// A window counts only while now_minute lies before its end and the end is
// no further away than a window of `repeat` minutes started now: a
// shortened REPEAT applies at once, and a forged end far in the future
// keeps nothing out for longer than a real one would.
bool within_window(const visit &entry, int64_t now_minute, int repeat);

// The window of a hit counted at now_seconds: from its minute through
// `repeat` whole minutes after it. REQUIRES: 1 <= repeat <= longest_repeat.
int64_t window_end(int64_t now_seconds, int repeat);

// 48 random bits for the name of a new cookie, from random_bytes (the
// system's getentropy; a test's seam, named in README.md, "Process-wide
// state"). False when none can be had.
using random_hook = int (*)(void *buffer, size_t length);
extern random_hook random_bytes;
bool new_visit_name(uint64_t &name);

// The header lines of a counted hit, each ending in a line feed:
//   Set-Cookie: kuv_NAME=TAG:UNTIL; Path=PATH; Max-Age=N; HttpOnly; SameSite=Lax
//   Set-Cookie: kuv_counted=; Path=PATH; Max-Age=0  (the browser sent the old cookie)
//   Set-Cookie: kuv_NAME=; Path=PATH; Max-Age=0     (one per cookie sent that must go)
// The first sets `mine`, until the end of its window (Max-Age, seconds).
// The cookies that must go are those of sent, other than mine's name, whose
// windows end first, while more than most_visits would stay. False, and
// nothing written, when path is not a plain absolute URL path (null, empty,
// a control character, white space, ';' or ',': it is the server's
// SCRIPT_NAME, written into a header line) or the first line does not fit
// size bytes; a later line that does not fit is left out, whole.
bool visit_cookie_lines(const visit_list &sent, const visit &mine, const char *path,
                        int64_t now_seconds, char *out, size_t size);

} // namespace kuv
