// Counting hits into the counter store (store.h): what a hit counts, and
// when it adds a line.
#include "index/count.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "index/counter_line.h"
#include "index/index_file.h"
#include "index/new_pages.h"
#include "index/script.h"
#include "index/visit_filter.h"
#include "index/write.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/period.h"
#include "request/settings.h"

namespace kuv {

namespace {

// The count after this hit from the count before it, held in 0..INT32_MAX;
// where it is held, no step was made and the picture must not roll.
void set_count(control &settings, int64_t old_count) {
    int64_t counted = old_count + settings.increment;
    if (counted < 0 || counted > INT32_MAX) settings.increment = 0;
    settings.number = static_cast<int32_t>(std::clamp<int64_t>(counted, 0, INT32_MAX));
}

// The new counter line of a hit, within NEWPAGES: the minute's tally is
// taken before the line is written and stored after it, so that a line
// that fails leaves the tally as it was and a tally that fails takes its
// line away again.
void append_new_line(counter_store &store, const control &settings, const cgi_env &env, off_t end) {
    bool line_feed_first = !ends_in_line_feed(store, end);
    if (settings.newpages == 0) {
        if (!append_line(store, end, line_feed_first, settings.number, settings.location)) error_out(write_failed);
        return;
    }
    new_page_tally tally = admit_new_page(index_file_path(env, store), env.index, settings.newpages);
    if (!append_line(store, end, line_feed_first, settings.number, settings.location)) {
        drop_new_page(tally);
        error_out(write_failed);
    }
    if (!record_new_page(tally)) {
        take_back_line(store, end);
        new_pages_unkept(env.index);
    }
}

// With APPEND no, only the owner adds counter lines: strangers inventing
// locations would otherwise grow the file until the disk is full.
void refuse_new_line(const control &settings) {
    if (!settings.append) error_out("Location Is Not In Index File");
}

// Counts under a lock already held from `from` to the end of the file: into
// the location's line when one stands there now, else into a new last line.
void count_at_end(counter_store &store, control &settings, const cgi_env &env, off_t from) {
    store_place tail = find_line(store, from, settings.location, read_from::file);
    if (tail.found) {
        set_count(settings, held_count(store.line));
        rewrite_line(store, tail.offset, tail.length, settings.number, settings.location);
        return;
    }
    refuse_new_line(settings);
    set_count(settings, static_cast<int64_t>(settings.initial) - 1);
    append_new_line(store, settings, env, tail.end);
}

// Counts into the line the scan found, read again under its lock. A last
// line without a line feed may have been another hit's append of another
// location, still being written: ours is then further on, or new.
void count_found_line(counter_store &store, control &settings, const cgi_env &env, const store_place &line) {
    size_t length = lock_line(store, line);
    if (holds_location(store.line, length, settings.location, strlen(settings.location))) {
        set_count(settings, held_count(store.line));
        rewrite_line(store, line.offset, length, settings.number, settings.location);
    } else if (!line.complete) {
        count_at_end(store, settings, env, line.offset);
    } else {
        error_out("Cannot Get Counter Line");
    }
}

// What a hit would show, from the unlocked scan, writing nothing.
int count_dry(const counter_store &store, control &settings, const store_place &line) {
    set_count(settings, line.found ? held_count(store.line) : static_cast<int64_t>(settings.initial) - 1);
    return 0;
}

// What the hit would show with INCrement 0, from the unlocked scan as a dry
// run reads it: no lock, no new line, no cookie, no reload window used up.
int peek_count(const counter_store &store, control &settings, const store_place &line) {
    settings.increment = 0;
    if (!line.found) {
        settings.number = 0;
        return 0;
    }
    return count_dry(store, settings, line);
}

// The location of the line a hit of the period counts into, in the
// request's memory (request/period.h).
const char *period_line_location(const control &settings, const cgi_env &env) {
    size_t room = strlen(settings.location) + period_mark_size + 1;
    char *text = static_cast<char *>(request_alloc(*env.memory, room, "period_line_location"));
    period_location(text, room, settings.location, settings.period, settings.zone, hit_time());
    return text;
}

// A new period line of a page that has a counter line of its own is the
// owner's page's line too: APPEND no and NEWPAGES, which keep strangers
// from growing the file, let it in, as such lines grow only with the
// owner's lines, one a period.
void admit_owners_period_line(counter_store &store, control &settings, const char *page) {
    if (settings.append && settings.newpages == 0) return;
    if (!find_line(store, store.counter_lines, page, read_from::file).found) return;
    settings.append = 1;
    settings.newpages = 0;
}

} // namespace

int update_count(counter_store &store, control &settings, const cgi_env &env, visit_outcome &visit) {
    if (settings.number != -1 || settings.random != 0) return 0;
    if (!settings.location) error_out("Location Is Not Set");
    // A location with a line break could plant counter lines of its own, and
    // one the scan cannot find again would get a new line on every hit.
    if (!storable(settings.location)) error_out("Location Cannot Be Stored In Index File");
    if (env.read_only) error_out("Index File Is Not Writable");
    const char *page = settings.location;
    if (settings.period != period_total) {
        // A period counts its own hits from the first: INITial is the
        // starting count of the page's total.
        settings.initial = 1;
        settings.location = period_line_location(settings, env);
        if (!storable(settings.location)) error_out("Location Cannot Be Stored In Index File");
    }
    // The scan before the lock may look at the bytes the script was read
    // from: the line found is read again under its lock.
    store_place line = find_line(store, store.counter_lines, settings.location, read_from::chunk);
    if (!line.found && settings.period != period_total) admit_owners_period_line(store, settings, page);
    if (!line.found) refuse_new_line(settings);
    if (settings.peek) return peek_count(store, settings, line);
    if (!line.found && settings.increment <= 0) {
        settings.number = settings.increment = 0;
        return 0;
    }
    judge_visit(visit, settings, env, index_file_path(env, store));
    // Counted for this browser within its window: the count as it stands,
    // read without a lock, and a still picture.
    if (visit.verdict == visit_verdict::within_window) {
        if (line.found) {
            settings.increment = 0;
            return count_dry(store, settings, line);
        }
        visit.verdict = visit_verdict::not_listed; // its line is gone: a new one
    }
    if (env.dry_run) {
        count_dry(store, settings, line);
    } else if (line.found) {
        count_found_line(store, settings, env, line);
    } else {
        lock_end(store, line.offset);
        count_at_end(store, settings, env, line.offset);
    }
    remember_visit(visit, settings, env);
    return 0; // the lock goes with close_store (store.h)
}

void add_location(counter_store &store, const char *location) {
    if (!storable(location)) error_out("\"%s\" Cannot Be Stored In Index File", location);
    store_place line = find_line(store, store.counter_lines, location, read_from::file);
    if (!line.found) {
        // Appended as a hit appends, so that hits running meanwhile wait.
        lock_end(store, line.offset);
        store_place tail = find_line(store, line.offset, location, read_from::file);
        // The owner's own lines: no NEWPAGES bound.
        if (!tail.found && !append_line(store, tail.end, !ends_in_line_feed(store, tail.end), 0, location))
            error_out(write_failed);
        unlock_end(store, line.offset); // the file stays open for the next location
        line.found = tail.found;
    }
    if (line.found) error_out("\"%s\" Is Already In Index File", location);
}

} // namespace kuv
