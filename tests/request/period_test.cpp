// Period lines' locations: the day, ISO week and month of a moment in a
// time zone, the zones TIMEZONE accepts, and a line's location split back.
#include <gtest/gtest.h>

#include <string>

#include "request/period.h"

namespace {

using namespace kuv;

// 2026-12-26 23:30:00 UTC.
constexpr time_t late_saturday = 1798327800;

std::string mark(int period, const char *zone, time_t now) {
    char text[64];
    size_t length = period_location(text, sizeof text, "/top", period, zone, now);
    return std::string(text, length);
}

TEST(PeriodLocation, NamesTheDayWeekAndMonthOfTheSitesZone) {
    struct mark_case {
        const char *name;
        int period;
        const char *zone;
        time_t now;
        const char *location;
    };
    const mark_case cases[] = {
        {"a day in UTC", period_day, nullptr, late_saturday, "/top @2026-12-26"},
        {"UTC by name", period_day, "UTC", late_saturday, "/top @2026-12-26"},
        {"a week in UTC", period_week, nullptr, late_saturday, "/top @2026-W52"},
        {"a month in UTC", period_month, nullptr, late_saturday, "/top @2026-12"},
        // East of Greenwich the next day has begun, west of it not.
        {"Berlin is past midnight", period_day, "Europe/Berlin", late_saturday, "/top @2026-12-27"},
        {"Berlin's Sunday is still in week 52", period_week, "Europe/Berlin", late_saturday,
         "/top @2026-W52"},
        {"New York is still in the afternoon", period_day, "America/New_York", late_saturday,
         "/top @2026-12-26"},
        {"Tokyo", period_day, "Asia/Tokyo", late_saturday, "/top @2026-12-27"},
        // Summer time: 2026-03-29 00:30 UTC is 01:30 in Berlin's winter time
        // and 2026-03-28 in New York (summer time there since 03-08).
        {"Berlin on the night summer time begins", period_day, "Europe/Berlin", 1774744200,
         "/top @2026-03-29"},
        {"New York in summer time", period_day, "America/New_York", 1774744200, "/top @2026-03-28"},
        // ISO weeks at the turn of the year: 2027-01-01 is a Friday, so it is
        // still in 2026's week 53; 2027-01-04 (Monday) begins week 1.
        {"new year's day in the old year's last week", period_week, nullptr, 1798761600, "/top @2026-W53"},
        {"the first Monday begins week 1", period_week, nullptr, 1799020800, "/top @2027-W01"},
        {"the new year's month", period_month, nullptr, 1798761600, "/top @2027-01"},
    };
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mark(c.period, c.zone, c.now), c.location);
    }
}

TEST(PeriodLocation, TimeZoneNamesAreTheDatabasesFilesAndNothingElse) {
    struct zone_case {
        const char *name;
        bool known;
    };
    const zone_case cases[] = {
        {"UTC", true},
        {"Europe/Berlin", true},
        {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT-14", true},
        {"", false},
        {"Nowhere/Atlantis", false},
        {"Europe", false},               // a folder, not a zone
        {"zone.tab", false},             // a file of the database, but no zone (and a dot)
        {"../../../etc/passwd", false},  // out of the folder
        {"/etc/localtime", false},       // a path of its own
        {"Europe//Berlin", false},
        {"Europe/Berlin/", false},
        {"Europe/Berlin extra", false},
        {"europe/berlin", false},        // the database's names are as written
        {"UTC\nEurope/Berlin", false},
    };
    for (const zone_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(known_zone(c.name), c.known);
    }
}

TEST(PeriodLocation, SplitsALinesLocationIntoPageAndPeriod) {
    struct split_case {
        const char *location;
        const char *page;
        const char *period;
        int kind;
    };
    const split_case cases[] = {
        {"/top", "/top", "", period_total},
        {"/top @2026-12-26", "/top", "2026-12-26", period_day},
        {"/top @2026-W52", "/top", "2026-W52", period_week},
        {"/top @2026-12", "/top", "2026-12", period_month},
        {"/a @b @2026-12", "/a @b", "2026-12", period_month},
        // Only the marks the counter writes are periods.
        {"/top @home", "/top @home", "", period_total},
        {"/top @2026-12-2", "/top @2026-12-2", "", period_total},
        {"/top @2026-w52", "/top @2026-w52", "", period_total},
        {"/top@2026-12", "/top@2026-12", "", period_total},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.location);
        period_split split = split_period(c.location);
        EXPECT_EQ(split.location, c.page);
        EXPECT_EQ(split.period, c.period);
        EXPECT_EQ(split.kind, c.kind);
    }
}

TEST(PeriodLocation, ThePeriodsLastDay) {
    struct last_case {
        const char *location;
        const char *last; // null: none
    };
    const last_case cases[] = {
        {"/top @2026-12-26", "2026-12-26"},
        {"/top @2026-W52", "2026-12-27"},  // its Sunday
        {"/top @2026-W53", "2027-01-03"},  // 2026 has 53 weeks: its last ends in 2027
        {"/top @2027-W01", "2027-01-10"},
        {"/top @2021-W53", nullptr},       // 2021 has 52
        {"/top @2026-W00", nullptr},
        {"/top @2026-12", "2026-12-31"},
        {"/top @2028-02", "2028-02-29"},   // a leap year
        {"/top @2026-02", "2026-02-28"},
        {"/top @2026-13", nullptr},
        {"/top @2026-02-30", nullptr},
        {"/top", nullptr},
    };
    for (const last_case &c : cases) {
        SCOPED_TRACE(c.location);
        day_text last{};
        bool found = period_last_day(split_period(c.location), last);
        EXPECT_EQ(found, c.last != nullptr);
        if (c.last) {
            EXPECT_STREQ(last, c.last);
        }
    }
    EXPECT_TRUE(is_day("2026-01-31"));
    EXPECT_FALSE(is_day("2026-02-29"));
    EXPECT_FALSE(is_day("2026-1-31"));
    EXPECT_FALSE(is_day("2026-01-31x"));
}

TEST(PeriodLocation, PeriodWordsInAnyCase) {
    EXPECT_EQ(period_of("total"), period_total);
    EXPECT_EQ(period_of("Day"), period_day);
    EXPECT_EQ(period_of("WEEK"), period_week);
    EXPECT_EQ(period_of("month"), period_month);
    EXPECT_EQ(period_of("year"), -1);
    EXPECT_EQ(period_of("d"), -1);
    EXPECT_EQ(period_of(""), -1);
}

} // namespace
