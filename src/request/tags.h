// The tags: every word of the query and the index file's script names one.
//
// Each tag has ONE row in tag_rows holding every fact about it: its
// spellings, the setting it makes and how its value is converted, where it
// is accepted (the query, the script's top level, an IF line, a branch
// body), what an IF line tests with it and what DEBUG shows for it. Intake,
// the query, the settings, the script, the conditions, DEBUG, Help and
// kuv-check all read these rows; none keeps a list of tags of its own.
#pragma once

#include <cstdint>
#include <iterator>

#include "request/intake.h"
#include "request/settings.h"
#include "request/visit_cookie.h"

namespace kuv {

// Tag ids: the row's place in tag_rows, in the order of the help listing.
constexpr int TAG_ADDRESS = 0, TAG_ANIMATION = 1, TAG_BROWSER = 2, TAG_COLOR = 3,
              TAG_COUNTER = 4, TAG_DEBUG = 5, TAG_DELAY = 6, TAG_DIGITS = 7,
              TAG_ELSE = 8, TAG_ELSIF = 9, TAG_ENDIF = 10, TAG_ENVIRONMENT = 11,
              TAG_FALSE = 12, TAG_HELP = 13, TAG_HOST = 14, TAG_IF = 15,
              TAG_INCREMENT = 16, TAG_INDEX = 17, TAG_INITIAL = 18,
              TAG_LOCATION = 19, TAG_MODE = 20, TAG_NUMBER = 21, TAG_OFFSET = 22,
              TAG_OPTION = 23, TAG_PROGRESS = 24, TAG_RANDOM = 25,
              TAG_REFERER = 26, TAG_RESTRICTION = 27, TAG_TRANSPARENT = 28,
              TAG_TRUE = 29, TAG_UNIT = 30, TAG_WIDTH = 31;
// Extensions, not in the help listing.
constexpr int TAG_APPEND = 32, TAG_REPEAT = 33, TAG_NEWPAGES = 34, TAG_PEEK = 35, TAG_DENSITY = 36,
              TAG_JSON = 37, TAG_PERIOD = 38, TAG_TIMEZONE = 39;

// How a tag's value is read.
enum class conversion : uint8_t {
    none,        // the tag takes no value of its own
    number,      // a decimal number within low..high, else range_message
    whole_number, // digits only, within low..high, else range_message of (source, text)
    boolean,     // a yes-or-no word
    animation,   // "G..." (GIF89a frames) or "S..." (server push)
    color,       // "RRGGBB" or "RRGGBB,RRGGBB": field and second
    delay,       // "first" or "first,rest" in milliseconds: field and second
    digits,      // one digit 0..3
    json_word,   // one of json_words (settings.h), else range_message of (source, text)
    location,    // any text but the empty one
    period,      // "total", "day", "week" or "month" (request/period.h)
    zone,        // a time zone name (request/period.h): the text itself, as zone
    help,        // the help listing
    index_name,  // the name of the index file
    debug,       // the DEBUG report of the tag its value names
    environment, // the ENVironment report of the variable its value names
};

// Where the query accepts a tag.
enum class query_use : uint8_t {
    intake,     // at intake, before the index file is read, whatever it says
    any,        // after the script, at restriction level 0 only
    count,      // after the script, also at level 1 while nothing chose the count
    peek,       // after the script at any level; above level 0 it can only be turned on
    owner_allowed, // after the script at any level, where the script left it json_allow;
                   // "TAG Cannot Be Used" elsewhere, and for the value that allows
    period,     // after the script at any level: it only picks which of the location's lines counts
    report,     // ends the request with its report
    refused,    // "TAG Cannot Be Used"
    unknown,    // no tag: "Is Unknown TAG Name"
};

// A tag line at the top level of the script.
enum class top_role : uint8_t { setting, selector, counter, if_block, unexpected, cannot_use, unknown };
// What an IF or ELSIF line tests with the tag it names.
enum class if_test : uint8_t {
    equal,       // the value, converted as a setting, equals the current setting
    text,        // a pattern against the request text `text`
    address,     // an address pattern against the client's address
    location,    // a pattern against the current location
    environment, // a pattern against the ENVironment variable the tag line names
    always,      // TRUE
    never,       // FALSE
    option,      // OPTion: the tag its value names, as that tag would test
    unexpected,  // "Unexpected ... TAG Exist In IF"
    unknown,     // no tag
};
// A tag line inside a branch body.
enum class body_role : uint8_t { setting, branch_end, if_block, unexpected, cannot_use, unknown };
// What a top-level selector section waits for; ADDRess and HOST are one kind.
enum class selects : uint8_t { nothing, client, browser, referer };
// What DEBUG shows for the tag ("NAME: ...").
enum class shows : uint8_t {
    word,      // no setting: the word itself
    number,    // field as a decimal number
    yes_no,    // field as "YES" or "NO", quoted
    text,      // the request text `text`, quoted
    address,   // the client address
    animation, // "GIF89a animation" or "Server Push"
    color,     // the two colours, or "(Not Present)"
    delay,     // both delays
    location,  // the location, quoted, or "(Not Present)"
    json_word, // field's word of json_words, quoted
    period,    // the period's word, quoted
    zone,      // the time zone, quoted; "UTC" when none is set
};

struct tag_row {
    int id;
    const char *spellings[3]; // the main spelling, then shorter ones; null after the last
    bool in_help;             // named in the help listing
    conversion convert;
    int32_t control::*field;  // the setting it makes
    int32_t control::*second; // the second field of a two-part setting
    int32_t low, high;        // conversion::number: the accepted range
    const char *range_message; // conversion::number: format of (source, number) out of range
    query_use query;
    top_role top;
    if_test test;
    body_role body;
    selects selector;
    const char *cgi_env::*text; // the request text it names
    shows debug;
    const char *debug_name;
};

// Spellings: a word is accepted by a spelling when, ignoring case, it is the
// spelling's upper-case part followed by a leading piece of its lower-case
// part. Shorter spellings let shorter words reach a tag than its main
// spelling allows ("A" for ANimation, "De" for DELay, "IN" and "I" for INDex).
// No word is accepted by the spellings of two tags.
//
// Adding an extension tag: its id constant after the last one above
// (TAG_WIDTH + 1, then + 2, ...) and its row at the end of the table, with
// in_help false. The help listing names the 32 tags ADDRess to Width and
// never an extension; TAG_NONE, the spellings' lookup and every reader of
// the rows follow the table by themselves.
namespace tag_columns {
using C = conversion;
using Q = query_use;
using T = top_role;
using I = if_test;
using B = body_role;
using S = selects;
using D = shows;
using c = control;
using e = cgi_env;
constexpr int32_t most = INT32_MAX, least = INT32_MIN;
// clang-format off
inline constexpr tag_row rows[] = {
//   id               spellings                  help  convert     field           second         low     high  range_message
//                    query       top             IF test         body            selector     text        DEBUG          name
    {TAG_ADDRESS,     {"ADDRess"},               true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::selector,   I::address,      B::unexpected,  S::client,   nullptr,    D::address,    "ADDRESS"},
    {TAG_ANIMATION,   {"ANimation", "A"},        true, C::animation, &c::animation, nullptr,     0,      0,    nullptr,
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::animation,  "ANIMATION"},
    {TAG_BROWSER,     {"BROWSER"},               true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::selector,   I::text,         B::unexpected,  S::browser,  &e::browser, D::text,      "BROWSER"},
    {TAG_COLOR,       {"Color"},                 true, C::color,   &c::foreground, &c::background, 0,     0,    nullptr,
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::color,      "COLOR"},
    {TAG_COUNTER,     {"COUNTer"},               true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::counter,    I::unexpected,   B::unexpected,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_DEBUG,       {"DEBUG"},                 true, C::debug,   nullptr,        nullptr,       0,      0,    nullptr,
                      Q::report,  T::setting,    I::unexpected,   B::setting,     S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_DELAY,       {"DELay", "De"},           true, C::delay,   &c::delay_first, &c::delay_rest, 0,    0,    nullptr,
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::delay,      "DELAY"},
    {TAG_DIGITS,      {"DIgits"},                true, C::digits,  &c::digits,     nullptr,       0,      0,    nullptr,
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "DIGITS"},
    {TAG_ELSE,        {"ELSE"},                  true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::unexpected,   B::branch_end,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_ELSIF,       {"ELSIF"},                 true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::unexpected,   B::branch_end,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_ENDIF,       {"ENDIF"},                 true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::unexpected,   B::branch_end,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_ENVIRONMENT, {"ENVironment"},           true, C::environment, nullptr,    nullptr,       0,      0,    nullptr,
                      Q::report,  T::setting,    I::environment,  B::setting,     S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_FALSE,       {"FALSE"},                 true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::never,        B::unexpected,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_HELP,        {"Help"},                  true, C::help,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::intake,  T::cannot_use, I::unexpected,   B::cannot_use,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_HOST,        {"HOST"},                  true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::selector,   I::text,         B::unexpected,  S::client,   &e::host,   D::text,       "HOST"},
    {TAG_IF,          {"IF"},                    true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::if_block,   I::unexpected,   B::if_block,    S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_INCREMENT,   {"INCrement"},             true, C::number,  &c::increment,  nullptr,       -1,     1,
                      "%s: Increment Number %d Is Out Of Range",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "INCREMENT"},
    {TAG_INDEX,       {"INDex", "IN", "I"},      true, C::index_name, nullptr,     nullptr,       0,      0,    nullptr,
                      Q::intake,  T::cannot_use, I::text,         B::cannot_use,  S::nothing,  &e::index,  D::text,       "INDEX"},
    {TAG_INITIAL,     {"INITial"},               true, C::number,  &c::initial,    nullptr,       1,      most,
                      "%s: Minus Or Zero Initial Number %d Is Used",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "INITIAL"},
    {TAG_LOCATION,    {"Location"},              true, C::location, nullptr,       nullptr,       0,      0,    nullptr,
                      Q::count,   T::setting,    I::location,     B::setting,     S::nothing,  nullptr,    D::location,   "LOCATION"},
    {TAG_MODE,        {"Mode"},                  true, C::number,  &c::mode,       nullptr,       0,      most,
                      "%s: Minus Mode %d Is Used",
                      Q::intake,  T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "MODE"},
    {TAG_NUMBER,      {"Number"},                true, C::number,  &c::number,     nullptr,       0,      most,
                      "%s: Minus Number %d Is Used",
                      Q::count,   T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "NUMBER"},
    {TAG_OFFSET,      {"Offset"},                true, C::number,  &c::offset,     nullptr,       least,  most, "",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "OFFSET"},
    {TAG_OPTION,      {"OPTion"},                true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::option,       B::unexpected,  S::nothing,  nullptr,    D::word,       nullptr},
    {TAG_PROGRESS,    {"Progress"},              true, C::boolean, &c::progress,   nullptr,       0,      0,    nullptr,
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::yes_no,     "PROGRESS"},
    {TAG_RANDOM,      {"RANdom"},                true, C::boolean, &c::random,     nullptr,       0,      0,    nullptr,
                      Q::count,   T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::yes_no,     "RANDOM"},
    {TAG_REFERER,     {"REFerer"},               true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::selector,   I::text,         B::unexpected,  S::referer,  &e::referer, D::text,      "REFERER"},
    {TAG_RESTRICTION, {"RESTRICTion"},           true, C::number,  &c::restriction, nullptr,      0,      2,
                      "%s: Restriction Level %d Out Of Range",
                      Q::refused, T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "RESTRICTION"},
    {TAG_TRANSPARENT, {"Transparent"},           true, C::number,  &c::transparent, nullptr,      0,      255,
                      "%s: Transparent Palette Number %d Is Out Of Range",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "TRANSPARENT"},
    {TAG_TRUE,        {"TRUE"},                  true, C::none,    nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::unexpected, I::always,       B::unexpected,  S::nothing,  nullptr,    D::word,       nullptr},
    // A GIF picture's height is a 16-bit field.
    {TAG_UNIT,        {"Unit"},                  true, C::number,  &c::unit,       nullptr,       1,      65535,
                      "%s: %d Is Invalid Unit",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "UNIT"},
    {TAG_WIDTH,       {"Width"},                 true, C::number,  &c::width,      nullptr,       1,      10,
                      "%s: %d Is Invalid Width",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "WIDTH"},
    // Extensions.
    // With APPEND no only the owner adds counter lines: strangers inventing
    // locations would otherwise grow the file until the disk is full.
    {TAG_APPEND,      {"APPEND"},                false, C::boolean, &c::append,    nullptr,       0,      0,    nullptr,
                      Q::refused, T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::yes_no,     "APPEND"},
    {TAG_REPEAT,      {"REPEAT"},                false, C::whole_number, &c::repeat, nullptr,     0,      longest_repeat,
                      "%s: %s Is Invalid REPEAT",
                      Q::any,     T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "REPEAT"},
    // At most this many new counter lines a minute (index/new_pages.h), so
    // that strangers cannot grow the file without end while a new page of
    // the owner's still counts on its first visit. Like APPEND, only the
    // owner's script may set it.
    {TAG_NEWPAGES,    {"NEWPAGES"},              false, C::whole_number, &c::newpages, nullptr,   0,      most,
                      "%s: %s Is Invalid NEWPAGES",
                      Q::refused, T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::number,     "NEWPAGES"},
    // Shows the location's count and counts nothing: a page that shows one
    // counter twice peeks with the second. The query may turn it on at every
    // level, since all it can do is leave the visitor's own hit uncounted.
    {TAG_PEEK,        {"PEEK"},                  false, C::boolean, &c::peek,      nullptr,       0,      0,    nullptr,
                      Q::peek,    T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::yes_no,     "PEEK"},
    // Sharp on high-DPI screens: the page names the screen's pixel density
    // and gets the picture that many times the size, each pixel a square
    // block (the answer's scale). It is the page's, taken at intake, so that
    // the index file's messages and the reports are drawn at it too; Picture
    // Too Large bounds the enlarged answer.
    {TAG_DENSITY,     {"DENsity"},               false, C::number, &c::scale,      nullptr,       1,      4,
                      "%s: %d Is Invalid Density",
                      Q::intake,  T::cannot_use, I::equal,        B::cannot_use,  S::nothing,  nullptr,    D::number,     "DENSITY"},
    // The count as JSON for a badge service, when the site owner's script
    // says yes, or says allow and the query asks. The query may choose at
    // every level, since it changes only the answer's form, never the
    // count; but only where the owner allowed it, so that no answer of a
    // site that never asked for text turns into text.
    {TAG_JSON,        {"JSON"},                  false, C::json_word, &c::json,    nullptr,       0,      0,
                      "%s: \"%s\" Is Invalid JSON",
                      Q::owner_allowed, T::setting, I::equal,     B::setting,     S::nothing,  nullptr,    D::json_word,  "JSON"},
    // Today's hits, this week's, this month's: the hit counts into the
    // location's line of the period and shows it. The query may pick it at
    // every level, since the script still chooses the location; a page that
    // shows the total and today's has an image of each, and each counts.
    {TAG_PERIOD,      {"PERIOD"},                false, C::period, &c::period,     nullptr,       0,      0,    nullptr,
                      Q::period,  T::setting,    I::equal,        B::setting,     S::nothing,  nullptr,    D::period,     "PERIOD"},
    // The site's time zone, in which its days begin. Only the owner's
    // script names it: it names a file the program opens.
    {TAG_TIMEZONE,    {"TIMEZONE"},              false, C::zone,   nullptr,        nullptr,       0,      0,    nullptr,
                      Q::refused, T::setting,    I::unexpected,   B::setting,     S::nothing,  nullptr,    D::zone,       "TIMEZONE"},
};
// The word that no tag accepts.
inline constexpr tag_row no_tag =
    {-1,              {nullptr},                 false, C::none,   nullptr,        nullptr,       0,      0,    nullptr,
                      Q::unknown, T::unknown,    I::unknown,      B::unknown,     S::nothing,  nullptr,    D::word,       nullptr};
// clang-format on
} // namespace tag_columns

// The table, one row per tag id.
inline constexpr const auto &tag_rows = tag_columns::rows;

// TAG_NONE: no tag found; one past the last row.
constexpr int TAG_NONE = static_cast<int>(std::size(tag_rows));

constexpr bool rows_in_id_order() {
    for (int i = 0; i < TAG_NONE; ++i)
        if (tag_rows[i].id != i) return false;
    return true;
}
static_assert(rows_in_id_order(), "a tag's id is its row's place");

// The row of a tag id; the row of no tag for TAG_NONE and any other id.
constexpr const tag_row &tag_of(int id) {
    return id >= 0 && id < TAG_NONE ? tag_rows[id] : tag_columns::no_tag;
}

// One spelling of a tag, for the lookup.
struct tag_entry {
    int id;
    const char *name;
};
// Every spelling of every row, sorted by its upper-cased text, so that the
// spellings of one first letter stand together, where tag_search looks.
extern const tag_entry *const tag_spellings;
extern const int tag_spelling_count;

// The id of the tag that accepts word, or TAG_NONE. Never fails.
int tag_search(const char *word);

} // namespace kuv
