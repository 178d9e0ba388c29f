// Counting into period lines, hit by hit on a clock of our own: each
// period's hits in a line of its own beside the total, a new line when a
// new period begins, the site's time zone, and the bounds on new lines.
#include <gtest/gtest.h>

#include <string>

#include "request/period.h"
#include "request/settings.h"
#include "support.h"

namespace {

using namespace kuv;

constexpr time_t saturday_evening = 1798318800; // 2026-12-26 21:00 UTC, 22:00 in Berlin
constexpr time_t sunday_morning = 1798362000;   // 2026-12-27 09:00 UTC
time_t now = saturday_evening;
time_t test_clock() { return now; }

struct hit_result {
    kuv_test::outcome outcome;
    int shown = 0; // the count the picture would show
    std::string lines; // the counter lines after the hit
};

// One hit on dir/kuv.idx at `when`, with the period (and what else) the
// query would set.
hit_result hit(const kuv_test::temp_dir &dir, time_t when, const char *location, int period, int peek = 0) {
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    now = when;
    hit_clock = test_clock;
    hit_result result;
    result.outcome = kuv_test::run_index_steps([&](int) {
        kuv_test::settings.location = location;
        kuv_test::settings.period = period;
        kuv_test::settings.peek = peek;
    });
    hit_clock = nullptr;
    result.shown = kuv_test::settings.number;
    std::string index = dir.read("kuv.idx");
    result.lines = index.substr(index.find("=COUNTer\n") + 9);
    return result;
}

TEST(PeriodCount, EachPeriodCountsInALineOfItsOwnBesideTheTotal) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", "#!kuv.cgi\n=COUNTer\n0000000041 /top\n");
    struct step {
        time_t when;
        int period, peek;
        int shown;
        const char *lines;
    };
    const step steps[] = {
        {saturday_evening, period_day, 0, 1, "0000000041 /top\n0000000001 /top @2026-12-26\n"},
        {saturday_evening, period_day, 0, 2, "0000000041 /top\n0000000002 /top @2026-12-26\n"},
        {saturday_evening, period_week, 0, 1,
         "0000000041 /top\n0000000002 /top @2026-12-26\n0000000001 /top @2026-W52\n"},
        {saturday_evening, period_total, 0, 42,
         "0000000042 /top\n0000000002 /top @2026-12-26\n0000000001 /top @2026-W52\n"},
        // A peek shows the period's count and writes nothing.
        {saturday_evening, period_day, 1, 2,
         "0000000042 /top\n0000000002 /top @2026-12-26\n0000000001 /top @2026-W52\n"},
        // The next day: a new line, the old one kept as history.
        {sunday_morning, period_day, 1, 0,
         "0000000042 /top\n0000000002 /top @2026-12-26\n0000000001 /top @2026-W52\n"},
        {sunday_morning, period_day, 0, 1,
         "0000000042 /top\n0000000002 /top @2026-12-26\n0000000001 /top @2026-W52\n"
         "0000000001 /top @2026-12-27\n"},
        {sunday_morning, period_week, 0, 2,
         "0000000042 /top\n0000000002 /top @2026-12-26\n0000000002 /top @2026-W52\n"
         "0000000001 /top @2026-12-27\n"},
    };
    int number = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(++number);
        hit_result result = hit(dir, s.when, "/top", s.period, s.peek);
        EXPECT_EQ(result.outcome.message, "");
        EXPECT_EQ(result.shown, s.shown);
        EXPECT_EQ(result.lines, s.lines);
    }
}

TEST(PeriodCount, TheDayIsTheSitesTimeZones) {
    struct zone_case {
        const char *zone_lines; // the script's TIMEZONE, if any
        const char *line;       // the day's line of a hit on Saturday at 21:00 UTC
    };
    const zone_case cases[] = {
        {"", "0000000001 /top @2026-12-26\n"},
        {"=TIMEZONE\nUTC\n", "0000000001 /top @2026-12-26\n"},
        {"=TIMEZONE\nAsia/Tokyo\n", "0000000001 /top @2026-12-27\n"},
        {"=TIMEZONE\nAmerica/Los_Angeles\n", "0000000001 /top @2026-12-26\n"},
    };
    for (const zone_case &c : cases) {
        SCOPED_TRACE(c.zone_lines);
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", std::string("#!kuv.cgi\n") + c.zone_lines + "=COUNTer\n");
        hit_result result = hit(dir, saturday_evening, "/top", period_day);
        EXPECT_EQ(result.outcome.message, "");
        EXPECT_EQ(result.lines, c.line);
    }
}

// Where the owner lists pages (APPEND no) or bounds new ones (NEWPAGES),
// a listed page's period line still begins each period; a stranger's
// invented location gets none.
TEST(PeriodCount, NewPeriodLinesOfTheOwnersPagesPassTheBoundsOnNewLines) {
    struct bound_case {
        const char *name;
        const char *settings;
        const char *tally_before; // null: no state file
        const char *location;
        const char *message;
        const char *lines_after;
    };
    const char *listed = "0000000041 /top\n";
    const char *full = "29971980 1\n"; // saturday_evening's minute, its one new line taken
    const bound_case cases[] = {
        {"APPEND no, a listed page", "=APPEND\nno\n", nullptr, "/top", "",
         "0000000041 /top\n0000000001 /top @2026-12-26\n"},
        {"APPEND no, an invented location", "=APPEND\nno\n", nullptr, "/new", "Location Is Not In Index File",
         listed},
        {"NEWPAGES full, a listed page", "=NEWPAGES\n1\n", full, "/top", "",
         "0000000041 /top\n0000000001 /top @2026-12-26\n"},
        {"NEWPAGES full, an invented location", "=NEWPAGES\n1\n", full, "/new",
         "Too Many New Pages At Once, Try Later", listed},
        {"NEWPAGES, an invented location within it", "=NEWPAGES\n1\n", nullptr, "/new", "",
         "0000000041 /top\n0000000001 /new @2026-12-26\n"},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", std::string("#!kuv.cgi\n") + c.settings + "=COUNTer\n" + listed);
        if (c.tally_before) dir.write("kuv.idx.newpages", c.tally_before);
        hit_result result = hit(dir, saturday_evening, c.location, period_day);
        EXPECT_EQ(result.outcome.message, c.message);
        EXPECT_EQ(result.lines, c.lines_after);
        if (c.tally_before) {
            EXPECT_EQ(dir.read("kuv.idx.newpages"), c.tally_before);
        }
    }
}

TEST(PeriodCount, ALocationTooLongForItsPeriodMarkIsRefused) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", "#!kuv.cgi\n=COUNTer\n");
    std::string longest(1011, 'a'); // the longest location a line holds
    EXPECT_EQ(hit(dir, saturday_evening, longest.c_str(), period_total).outcome.message, "");
    hit_result refused = hit(dir, saturday_evening, longest.c_str(), period_day);
    EXPECT_EQ(refused.outcome.message, "Location Cannot Be Stored In Index File");
    EXPECT_EQ(refused.lines, "0000000001 " + longest + "\n");
}

} // namespace

namespace {

TEST(PeriodCount, TheScriptSetsAndTestsThemAsItsOtherSettings) {
    struct script_case {
        const char *name;
        const char *script;
        const char *message;
        const char *lines_after;
    };
    const script_case cases[] = {
        {"PERIOD in the script", "=PERIOD\nmonth\n", "", "0000000001 /top @2026-12\n"},
        {"INITial is the total's", "=PERIOD\nday\n=INITial\n1000\n", "", "0000000001 /top @2026-12-26\n"},
        {"IF PERIOD", "=PERIOD\nweek\n=IF=PERIOD\nweek\n=PERIOD\nday\n=ENDIF\n", "",
         "0000000001 /top @2026-12-26\n"},
        {"an unknown zone", "=TIMEZONE\nMars/Olympus\n", "kuv.idx: \"Mars/Olympus\" Is Unknown TIMEZONE", ""},
        {"a path for a zone", "=TIMEZONE\n../../../etc/passwd\n",
         "kuv.idx: \"../../../etc/passwd\" Is Unknown TIMEZONE", ""},
        {"an unknown period", "=PERIOD\nyear\n", "kuv.idx: \"year\" Is Invalid PERIOD", ""},
    };
    for (const script_case &c : cases) {
        SCOPED_TRACE(c.name);
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", std::string("#!kuv.cgi\n") + c.script + "=COUNTer\n");
        kuv_test::reset_request_state();
        kuv_test::env.index_dir = dir.path.c_str();
        now = saturday_evening;
        hit_clock = test_clock;
        kuv_test::outcome outcome = kuv_test::run_index_steps([&](int) { kuv_test::settings.location = "/top"; });
        hit_clock = nullptr;
        EXPECT_EQ(outcome.message, c.message);
        std::string index = dir.read("kuv.idx");
        EXPECT_EQ(index.substr(index.find("=COUNTer\n") + 9), c.lines_after);
    }
}

} // namespace
