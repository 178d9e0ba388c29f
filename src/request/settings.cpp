// The settings and the conversion of a tag's value into them.
#include "request/settings.h"

#include <cctype>
#include <cstdint>
#include <iterator>

#include "message/message.h"
#include "request/numbers.h"
#include "request/period.h"
#include "request/tags.h"

namespace kuv {

void control_defaults(control &settings) {
    settings = control{};
    settings.animation = 1;
    settings.width = 5;
    settings.number = -1;
    settings.increment = 1;
    settings.initial = 1;
    settings.transparent = -1;
    settings.foreground = -1;
    settings.background = -1;
    settings.append = 1;
    settings.scale = 1;
    settings.location = nullptr;
}

static bool is_hex(char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; }
static int upper(char ch) { return toupper(static_cast<unsigned char>(ch)); }

int next_color(const char *&cursor) {
    const char *end = cursor;
    uint32_t value = 0; // unsigned: a long run may overflow, and is refused anyway
    while (is_hex(*end)) value = value * 16 + static_cast<uint32_t>(xtoi(*end++));
    if (end - cursor != 6) return -1;
    cursor = end;
    return static_cast<int>(value);
}

// Boolean words: even places mean yes, odd places no.
constexpr const char *answer_words[] = {"YES", "NO",    "TRUE", "FALSE", "SET",
                                        "UNSET", "ON",  "OFF",  "1",     "0"};

static bool equals_upper(const char *word, const char *upper_text) {
    for (; *word && upper(*word) == static_cast<unsigned char>(*upper_text); ++word, ++upper_text) {
    }
    return *word == '\0' && *upper_text == '\0';
}

int yes_or_no(const char *word) {
    if (*word == '\0') return 0;
    int place = 0;
    for (const char *known : answer_words) {
        if (equals_upper(word, known)) return place % 2 == 0 ? 1 : 0;
        ++place;
    }
    error_out("\"%s\" Is Not Boolean Value", word);
}

// A decimal number within the row's range; Offset takes any number.
static void set_number(control &settings, const char *source, const tag_row &row, const char *value) {
    int32_t number = decimal_value(value);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the formats are the table's own texts
    if (number < row.low || number > row.high) error_out(row.range_message, source, number);
#pragma GCC diagnostic pop
    settings.*row.field = number;
}

// A whole number within the row's range, digits only: a value that is not
// such a number is refused with its text, not read as 0.
static void set_whole_number(control &settings, const char *source, const tag_row &row, const char *value) {
    const char *cursor = value;
    int number = next_num(cursor);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the formats are the table's own texts
    if (number < 0 || *cursor != '\0' || number < row.low || number > row.high)
        error_out(row.range_message, source, value);
#pragma GCC diagnostic pop
    settings.*row.field = number;
}

static void set_color(control &settings, const char *source, const tag_row &row, const char *value) {
    const char *cursor = value;
    int foreground = next_color(cursor), background = 0xFFFFFF;
    if (*cursor == ',') background = next_color(++cursor);
    if (foreground < 0 || background < 0)
        error_out("%s: \"%s\" Invalid Color Format", source, value);
    settings.*row.field = foreground;
    settings.*row.second = background;
}

static void set_delay(control &settings, const char *source, const tag_row &row, const char *value) {
    const char *cursor = value;
    int first = next_num(cursor), rest = first;
    if (*cursor == ',') rest = next_num(++cursor);
    if (first < 0 || rest < 0) error_out("%s: \"%s\" Invalid Delay Format", source, value);
    settings.*row.field = first;
    settings.*row.second = rest;
}

// One digit 0..3; "03" is refused as out of range, like "4".
static void set_digits(control &settings, const char *source, const tag_row &row, const char *value) {
    const char *cursor = value;
    int digits = next_num(cursor);
    if (digits < 0 || *cursor != '\0')
        error_out("%s: \"%s\" Invalid Digits Number", source, value);
    if (cursor - value > 1 || digits > 3)
        error_out("%s: Digits Number %d Is Out Of Range", source, digits);
    settings.*row.field = digits;
}

static void set_animation(control &settings, const char *source, const tag_row &row, const char *value) {
    switch (upper(*value)) {
    case 'G': settings.*row.field = 1; break;
    case 'S': settings.*row.field = 0; break;
    default: error_out("%s: \"%s\" Is Invalid Animation Mode", source, value);
    }
}

// One of json_words, in any case; the row's message of (source, value)
// otherwise.
static void set_json(control &settings, const char *source, const tag_row &row, const char *value) {
    for (int32_t form = 0; form < static_cast<int32_t>(std::size(json_words)); ++form)
        if (equals_upper(value, json_words[form])) {
            settings.*row.field = form;
            return;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the formats are the table's own texts
    error_out(row.range_message, source, value);
#pragma GCC diagnostic pop
}

void set_control(control &settings, const char *source, int tag_id, const char *value) {
    const tag_row &row = tag_of(tag_id);
    switch (row.convert) {
    case conversion::number: set_number(settings, source, row, value); return;
    case conversion::whole_number: set_whole_number(settings, source, row, value); return;
    case conversion::boolean: settings.*row.field = yes_or_no(value); return;
    case conversion::animation: set_animation(settings, source, row, value); return;
    case conversion::color: set_color(settings, source, row, value); return;
    case conversion::delay: set_delay(settings, source, row, value); return;
    case conversion::digits: set_digits(settings, source, row, value); return;
    case conversion::json_word: set_json(settings, source, row, value); return;
    case conversion::location:
        if (*value == '\0') error_out("%s: Location TAG Has No Value", source);
        settings.location = value; // the value's text lives as long as the request
        return;
    case conversion::period: {
        int period = period_of(value);
        if (period < 0) error_out("%s: \"%s\" Is Invalid PERIOD", source, value);
        settings.*row.field = period;
        return;
    }
    case conversion::zone:
        if (!known_zone(value)) error_out("%s: \"%s\" Is Unknown TIMEZONE", source, value);
        settings.zone = value; // as the location's, the text lives as long as the request
        return;
    case conversion::none:
    case conversion::help:
    case conversion::index_name:
    case conversion::debug:
    case conversion::environment: break;
    }
    error_out("set_control: INTERNAL ERROR: %s: Invalid TAG ID %d", source, tag_id);
}

} // namespace kuv
