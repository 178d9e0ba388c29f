// The reload filter: judging a hit by the browser's cookies, and the cookies
// that a counted hit sets.
#include "index/visit_filter.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "request/intake.h"
#include "request/settings.h"
#include "request/visit_cookie.h"

namespace kuv {

namespace {

// The key of the tags: the inode number of the directory that holds the
// index file, a fact that the server alone sees and that is never written
// anywhere, so no secret is stored and nothing about visitors is kept on
// the server. A new file renamed over the index file keeps it, and so does
// every mount of a shared GlusterFS volume (its inode numbers come from the
// volume's own file ids; the device number, which differs per mount, is
// left out). With the cookie's own random name in the hash, the key keeps a
// reader of a cookie (a shared computer, a copied cookie store, a logged
// request header) from telling which page it stands for by hashing the
// names of pages they guess. It is no strong secret: anyone with an
// account on the server can stat the directory, and a local file system's
// inode numbers are few enough (ext4's fit 32 bits) to be searched by
// someone who holds a cookie of their own and knows the index file's name
// and a location of it; GlusterFS's are 64 bits of its random file ids.
visit_key visit_key_of(const char *index_path) {
    char directory[PATH_MAX] = "."; // the file opened, so its path fits
    const char *slash = strrchr(index_path, '/');
    if (slash) {
        size_t length = slash == index_path ? 1 : static_cast<size_t>(slash - index_path);
        if (length >= sizeof directory) length = sizeof directory - 1;
        memcpy(directory, index_path, length);
        directory[length] = '\0';
    }
    struct stat facts {};
    stat(directory, &facts);
    return {static_cast<uint64_t>(facts.st_ino), 0};
}

visit_verdict verdict_of(cookie_state state, const visit *cookie, int repeat) {
    if (state == cookie_state::absent) return visit_verdict::no_cookie;
    if (state == cookie_state::ignored) return visit_verdict::ignored_cookie;
    if (!cookie) return visit_verdict::not_listed;
    return within_window(*cookie, time(nullptr) / 60, repeat) ? visit_verdict::within_window
                                                                        : visit_verdict::expired;
}

} // namespace

void judge_visit(visit_outcome &outcome, const control &settings, const cgi_env &env, const char *index_path) {
    // Field by field: the whole record would write its 4 KB header.
    outcome.verdict = visit_verdict::off;
    outcome.until = 0;
    outcome.header[0] = '\0';
    if (settings.repeat <= 0) return;
    visit_outcome &judged = outcome;
    judged.state = read_visit_cookies(env.cookie_header, judged.sent);
    judged.key = visit_key_of(index_path);
    judged.cookie = find_visit(judged.sent, judged.key, env.index, settings.location);
    outcome.verdict = verdict_of(judged.state, judged.cookie, settings.repeat);
    if (judged.cookie) outcome.until = judged.cookie->until;
}

// The cookie is not extended by a hit that is not counted: this is only
// called for one that is.
void remember_visit(visit_outcome &outcome, const control &settings, const cgi_env &env) {
    if (outcome.verdict == visit_verdict::off) return;
    const visit_outcome &judged = outcome;
    visit mine{};
    if (judged.cookie)
        mine.name = judged.cookie->name;
    else if (!new_visit_name(mine.name))
        return;
    int64_t now = time(nullptr);
    mine.tag = visit_tag(judged.key, mine.name, env.index, settings.location);
    mine.until = window_end(now, settings.repeat);
    // Lines that did not fit are no lines: the answer carries none of them.
    if (!visit_cookie_lines(judged.sent, mine, env.script_name, now, outcome.header, sizeof outcome.header))
        outcome.header[0] = '\0';
}

} // namespace kuv
