// Period words, time zones and the period lines' locations.
#include "request/period.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kuv {

time_t (*hit_clock)() = nullptr;

time_t hit_time() { return hit_clock ? hit_clock() : time(nullptr); }

namespace {

constexpr const char *period_words[] = {"TOTAL", "DAY", "WEEK", "MONTH"};
// strftime's format of each period's mark, after the " @".
constexpr const char *period_formats[] = {"", "%Y-%m-%d", "%G-W%V", "%Y-%m"};

constexpr size_t longest_zone = 64;

bool zone_character(char ch) {
    return isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+' || ch == '-';
}

// Letters, digits and "_+-" in parts joined by single slashes.
bool zone_name_shape(const char *name) {
    size_t length = strnlen(name, longest_zone + 1);
    if (length == 0 || length > longest_zone) return false;
    bool part_begins = true;
    for (const char *at = name; *at; ++at) {
        if (*at == '/') {
            if (part_begins) return false;
            part_begins = true;
        } else if (zone_character(*at)) {
            part_begins = false;
        } else {
            return false;
        }
    }
    return !part_begins;
}

bool is_utc(const char *zone) { return zone == nullptr || strcmp(zone, "UTC") == 0; }

// The broken-down time of now in the zone. The C library reads a zone only
// from TZ, so the zone's file is named there, by its whole path, so that
// nothing but the file known_zone checked is read; tzset reads it again
// only when TZ changes, as from one FastCGI request's site to the next.
void zone_time(time_t now, const char *zone, struct tm &out) {
    if (is_utc(zone)) {
        gmtime_r(&now, &out);
        return;
    }
    char value[1 + sizeof zone_folder + longest_zone];
    value[0] = ':';
    memcpy(value + 1, zone_folder, sizeof zone_folder - 1);
    strcpy(value + sizeof zone_folder, zone);
    const char *current = getenv("TZ");
    if (!current || strcmp(current, value) != 0) setenv("TZ", value, 1);
    tzset();
    localtime_r(&now, &out);
}

// Midnight UTC of a day; timegm carries a day or month past its end over.
time_t utc_day(int year, int month, int day) {
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    return timegm(&when);
}

void write_day(time_t when, day_text &out) {
    struct tm day {};
    gmtime_r(&when, &day);
    strftime(out, sizeof out, "%Y-%m-%d", &day);
}

int number_at(std::string_view text, size_t from, size_t count) {
    int number = 0;
    for (size_t at = from; at < from + count; ++at) number = number * 10 + (text[at] - '0');
    return number;
}

constexpr time_t one_day = 24 * 60 * 60;

bool all_digits(std::string_view text, size_t from, size_t count) {
    for (size_t at = from; at < from + count; ++at)
        if (!isdigit(static_cast<unsigned char>(text[at]))) return false;
    return true;
}

} // namespace

int period_of(const char *word) {
    for (int period = 0; period < static_cast<int>(std::size(period_words)); ++period)
        if (strcasecmp(word, period_words[period]) == 0) return period;
    return -1;
}

const char *period_word(int period) {
    return period >= 0 && period < static_cast<int>(std::size(period_words)) ? period_words[period] : "";
}

bool known_zone(const char *name) {
    if (strcmp(name, "UTC") == 0) return true;
    if (!zone_name_shape(name)) return false;
    char path[sizeof zone_folder + longest_zone];
    memcpy(path, zone_folder, sizeof zone_folder - 1);
    strcpy(path + sizeof zone_folder - 1, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4];
    bool zone_file = read(fd, magic, sizeof magic) == sizeof magic && memcmp(magic, "TZif", 4) == 0;
    close(fd);
    return zone_file;
}

size_t period_location(char *out, size_t room, const char *location, int period, const char *zone,
                       time_t now) {
    struct tm local {};
    zone_time(now, zone, local);
    size_t length = strlen(location);
    memcpy(out, location, length);
    out[length++] = ' ';
    out[length++] = '@';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the formats are the table's own texts
    length += strftime(out + length, room - length, period_formats[period], &local);
#pragma GCC diagnostic pop
    out[length] = '\0';
    return length;
}

period_split split_period(std::string_view location) {
    period_split split{location, {}, period_total};
    size_t mark = location.rfind(" @");
    if (mark == std::string_view::npos) return split;
    std::string_view period = location.substr(mark + 2);
    auto digits = [&](size_t from, size_t count) { return all_digits(period, from, count); };
    int kind = period_total;
    if (period.size() == 10 && digits(0, 4) && period[4] == '-' && digits(5, 2) && period[7] == '-' &&
        digits(8, 2))
        kind = period_day;
    else if (period.size() == 8 && digits(0, 4) && period[4] == '-' && period[5] == 'W' && digits(6, 2))
        kind = period_week;
    else if (period.size() == 7 && digits(0, 4) && period[4] == '-' && digits(5, 2))
        kind = period_month;
    if (kind == period_total) return split;
    return {location.substr(0, mark), period, kind};
}

bool is_day(std::string_view text) {
    if (text.size() != 10 || !all_digits(text, 0, 4) || text[4] != '-' || !all_digits(text, 5, 2) ||
        text[7] != '-' || !all_digits(text, 8, 2))
        return false;
    day_text written;
    write_day(utc_day(number_at(text, 0, 4), number_at(text, 5, 2), number_at(text, 8, 2)), written);
    return text == written; // not carried over into the next month
}

bool period_last_day(const period_split &split, day_text &out) {
    std::string_view period = split.period;
    int year = split.kind == period_total ? 0 : number_at(period, 0, 4);
    switch (split.kind) {
    case period_day:
        if (!is_day(period)) return false;
        memcpy(out, period.data(), period.size());
        out[period.size()] = '\0';
        return true;
    case period_week: {
        int week = number_at(period, 6, 2);
        // Week 1 is the one that holds 4 January; its Monday begins it.
        time_t fourth = utc_day(year, 1, 4);
        struct tm day {};
        gmtime_r(&fourth, &day);
        time_t monday = fourth - ((day.tm_wday + 6) % 7) * one_day;
        time_t sunday = monday + ((week - 1) * 7 + 6) * one_day;
        write_day(sunday, out);
        // A week past the year's last is no week of that year.
        char check[16];
        struct tm last {};
        gmtime_r(&sunday, &last);
        strftime(check, sizeof check, "%G-W%V", &last);
        return week >= 1 && period == check;
    }
    case period_month: {
        int month = number_at(period, 5, 2);
        if (month < 1 || month > 12) return false;
        write_day(utc_day(year, month + 1, 1) - one_day, out);
        return true;
    }
    default: return false;
    }
}

} // namespace kuv
