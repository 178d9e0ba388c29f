// Period lines: the hits of a location in the current day, ISO week or
// month, beside its total.
//
// A period's hits count into a plain counter line of their own, whose
// location is the page's with the period after it:
//
//   0000000041 /top                 the total, as always
//   0000000007 /top @2026-12-26     the hits of that day
//   0000000019 /top @2026-W52       of that ISO week (weeks begin on Monday)
//   0000000030 /top @2026-12        of that month
//
// The day is the site's: the index file's TIMEZONE (a zone of the
// system's time zone database, "Europe/Berlin"), UTC by default. A new
// period starts a new line, and the old ones stay as the history, which
// kuv-check --counts --by-period and --export --by-period show per period.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace kuv {

// PERIOD's values: which of a location's lines a hit counts and shows.
enum period_kind : int { period_total = 0, period_day = 1, period_week = 2, period_month = 3 };

// The period a word names ("total", "day", "week", "month", any case), or
// -1.
int period_of(const char *word);
// The word of a period, upper-case, for DEBUG ("TOTAL", ...).
const char *period_word(int period);

// Where the time zone database lies; TIMEZONE names a file below it.
constexpr char zone_folder[] = "/usr/share/zoneinfo/";

// A time zone name TIMEZONE accepts: "UTC", or the name of a time zone
// file of the database below zone_folder, made of letters, digits and
// "_+-" in parts joined by "/" (so no ".." and no way out of the folder),
// at most 64 bytes, whose file begins as a time zone file does.
bool known_zone(const char *name);

// The wall clock a hit counts at: NEWPAGES's minutes and the periods; null:
// time(). A seam for tests (README.md, "Process-wide state").
extern time_t (*hit_clock)();
time_t hit_time();

// The room the period's mark takes after a location: " @2026-12-26".
constexpr size_t period_mark_size = 12;

// Writes the location of the period's line at `now` in the zone (null or
// "UTC": UTC) into out: location, a space, "@" and the period, with a NUL;
// its length. REQUIRES: period is day, week or month; room >= the
// location's length + period_mark_size + 1; a zone other than UTC passed
// known_zone.
size_t period_location(char *out, size_t room, const char *location, int period, const char *zone,
                       time_t now);

// A counter line's location split into the page's location and its
// period: for "/top @2026-12-26", "/top" and "2026-12-26" (day); for a
// location with no period mark, itself and an empty period (total).
struct period_split {
    std::string_view location;
    std::string_view period; // empty: the total
    int kind = period_total;
};
period_split split_period(std::string_view location);

// A day as "2026-12-26", with its NUL.
using day_text = char[11];

// The last day of the period a split names: the day itself, the Sunday of
// its ISO week, the last day of its month. False for the total, or a mark
// that names no real day ("2026-02-30", "2026-W60").
bool period_last_day(const period_split &split, day_text &out);

// Whether text is a real day written as "YYYY-MM-DD".
bool is_day(std::string_view text);

} // namespace kuv
