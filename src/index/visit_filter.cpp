// The reload filter: judging a hit by the browser's cookie, and the cookie
// that a counted hit sets.
#include "index/visit_filter.h"

#include <sys/stat.h>

#include <ctime>

#include "gif/sink.h"
#include "request/intake.h"
#include "request/settings.h"
#include "request/visit_cookie.h"

namespace kuv {

visit_outcome counted_visit{};

namespace {

// The key of the cookie's tags: the device and inode numbers of the index
// file, facts that the server alone sees and that are never written
// anywhere, so no secret is stored and nothing about visitors is kept on
// the server. It keeps a reader of a cookie (a shared computer, a copied
// cookie store, a logged request header) from telling which pages the
// entries stand for by hashing names they guess, and keeps another index
// file's entries from ever matching ours. It is no strong secret: anyone
// with an account on the server can stat the file, and inode numbers are
// few enough to be searched. A new inode (an editor that saves by writing a
// new file and renaming it) makes every browser count once more.
visit_key visit_key_of(int fd) {
    struct stat facts {};
    fstat(fd, &facts);
    return {static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino)};
}

visit_verdict verdict_of(const visit *entry) {
    if (env.cookie == cookie_state::absent) return visit_verdict::no_cookie;
    if (env.cookie == cookie_state::ignored) return visit_verdict::ignored_cookie;
    if (!entry) return visit_verdict::not_listed;
    return within_window(*entry, time(nullptr) / 60, gcontrol.repeat) ? visit_verdict::within_window
                                                                       : visit_verdict::expired;
}

} // namespace

uint64_t judge_visit(int fd) {
    // Field by field: the whole record would write its 2 KB header on
    // every hit, REPEAT or not.
    counted_visit.verdict = visit_verdict{};
    counted_visit.until = 0;
    counted_visit.header[0] = '\0';
    if (gcontrol.repeat <= 0) return 0;
    uint64_t tag = visit_tag(visit_key_of(fd), env.index, gcontrol.location);
    const visit *entry = find_visit(env.visits, tag);
    counted_visit.verdict = verdict_of(entry);
    if (entry) counted_visit.until = entry->until;
    return tag;
}

// The cookie is not extended by a hit that is not counted: this is only
// called for one that is.
void remember_visit(uint64_t tag) {
    if (counted_visit.verdict == visit_verdict::off) return;
    int64_t now = time(nullptr);
    add_visit(env.visits, tag, now, gcontrol.repeat);
    if (visit_cookie_line(env.visits, env.script_name, now, counted_visit.header,
                          sizeof counted_visit.header))
        answer.header_lines = counted_visit.header;
}

} // namespace kuv
