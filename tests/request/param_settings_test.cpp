// Control settings: each tag's conversion, range and refusal message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "request/intake.h"
#include "request/query.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"
#include "support.h"

namespace {

using namespace kuv;

// This name stands in front of most refusal messages, as it would for a value read from an index
// file. The boolean refusals of Progress and Random leave it out.
constexpr const char *source = "site.idx";

// Applies one value to a fresh record; the message is empty when accepted.
struct applied {
    // A copy of the freshly reset global record. set_control writes to this copy, so the global
    // settings keep their defaults.
    control settings;
    std::string message;
};
// The reset has to come before the copy, or values left by an earlier test would show up in the
// result. The settings are returned even when the value was refused.
applied apply(int tag_id, const char *value) {
    kuv_test::reset_request_state();
    applied result{kuv_test::settings, ""};
    kuv_test::outcome outcome =
        kuv_test::capture([&] { set_control(result.settings, source, tag_id, value); });
    // An ended request without a message must not look accepted, so it is marked with a text that
    // no row expects.
    if (outcome.ended) result.message = outcome.message.empty() ? "<empty>" : outcome.message;
    return result;
}

// Text without digits reads as 0, and the range check follows: "abc" is accepted as an increment
// of 0 but refused as a width. Text after the number is ignored, so " 42 pages" gives 42. Numbers
// too large for 32 bits stop at the limit: 2147483648 is stored as INT32_MAX.
TEST(SetControl, NumbersAreStoredWithinTheirRange) {
    // The pointer to member names the field a tag should write, so one loop can check tags that
    // store into different fields.
    struct row { int tag; const char *value; int32_t control::*field; int32_t stored; };
    const row rows[] = {
        {TAG_INCREMENT, "-1", &control::increment, -1}, {TAG_INCREMENT, "0", &control::increment, 0},
        {TAG_INCREMENT, "1", &control::increment, 1}, {TAG_INCREMENT, "abc", &control::increment, 0},
        {TAG_INITIAL, "1", &control::initial, 1}, {TAG_INITIAL, "2147483648", &control::initial, INT32_MAX},
        {TAG_MODE, "0", &control::mode, 0}, {TAG_MODE, " 42 pages", &control::mode, 42},
        {TAG_NUMBER, "", &control::number, 0}, {TAG_NUMBER, "123", &control::number, 123},
        {TAG_OFFSET, "-30", &control::offset, -30}, {TAG_OFFSET, "+7", &control::offset, 7},
        {TAG_OFFSET, "-99999999999", &control::offset, INT32_MIN},
        {TAG_RESTRICTION, "2", &control::restriction, 2},
        {TAG_TRANSPARENT, "0", &control::transparent, 0}, {TAG_TRANSPARENT, "255", &control::transparent, 255},
        {TAG_UNIT, "1", &control::unit, 1}, {TAG_UNIT, "65535", &control::unit, 65535},
        {TAG_WIDTH, "1", &control::width, 1}, {TAG_WIDTH, "10", &control::width, 10},
    };
    for (const row &r : rows) {
        applied result = apply(r.tag, r.value);
        EXPECT_EQ(result.message, "") << r.tag << " " << r.value;
        EXPECT_EQ(result.settings.*r.field, r.stored) << r.tag << " " << r.value;
    }
}

// Boolean words are read in any case, and empty text counts as no. Animation stores 1 for gif and
// 0 for server, and takes a shortened word such as "s". Digits accepts the single characters "0"
// and "3".
TEST(SetControl, BooleanAndWordSettings) {
    struct row { int tag; const char *value; int32_t control::*field; int32_t stored; };
    const row rows[] = {
        {TAG_ANIMATION, "gif", &control::animation, 1}, {TAG_ANIMATION, "Server", &control::animation, 0},
        {TAG_ANIMATION, "s", &control::animation, 0},
        {TAG_PROGRESS, "yes", &control::progress, 1}, {TAG_PROGRESS, "Off", &control::progress, 0},
        {TAG_PROGRESS, "", &control::progress, 0}, {TAG_PROGRESS, "TrUe", &control::progress, 1},
        {TAG_RANDOM, "set", &control::random, 1}, {TAG_RANDOM, "unset", &control::random, 0},
        {TAG_RANDOM, "1", &control::random, 1}, {TAG_RANDOM, "0", &control::random, 0},
        {TAG_RANDOM, "on", &control::random, 1}, {TAG_RANDOM, "false", &control::random, 0},
        {TAG_DIGITS, "0", &control::digits, 0}, {TAG_DIGITS, "3", &control::digits, 3},
    };
    for (const row &r : rows) {
        applied result = apply(r.tag, r.value);
        EXPECT_EQ(result.message, "") << r.tag << " " << r.value;
        EXPECT_EQ(result.settings.*r.field, r.stored) << r.tag << " " << r.value;
    }
}

// A missing second part is filled in: one colour gets the background FFFFFF, not the default -1,
// and one delay is used for both fields, so "500" gives 500 and 500. Text after the first part is
// ignored unless it starts with a comma, and a third part is ignored as well.
TEST(SetControl, ColorsAndDelaysReadTheirPairs) {
    // Each member pointer needs its own "control::*"; without it the second name would be declared
    // as a plain int32_t.
    struct row { int tag; const char *value; int32_t control::*first, control::*second; int32_t a, b; };
    const row rows[] = {
        {TAG_COLOR, "ff0000", &control::foreground, &control::background, 0xFF0000, 0xFFFFFF},
        {TAG_COLOR, "FF0000,000000", &control::foreground, &control::background, 0xFF0000, 0},
        {TAG_COLOR, "FF0000X", &control::foreground, &control::background, 0xFF0000, 0xFFFFFF},
        {TAG_COLOR, "FF0000,00FF00,0000FF", &control::foreground, &control::background, 0xFF0000, 0x00FF00},
        {TAG_COLOR, "000000,aBcDeF", &control::foreground, &control::background, 0, 0xABCDEF},
        {TAG_DELAY, "500", &control::delay_first, &control::delay_rest, 500, 500},
        {TAG_DELAY, "500,100", &control::delay_first, &control::delay_rest, 500, 100},
        {TAG_DELAY, "500x", &control::delay_first, &control::delay_rest, 500, 500},
        {TAG_DELAY, "0,0,9", &control::delay_first, &control::delay_rest, 0, 0},
    };
    for (const row &r : rows) {
        applied result = apply(r.tag, r.value);
        EXPECT_EQ(result.message, "") << r.value;
        EXPECT_EQ(result.settings.*r.first, r.a) << r.value;
        EXPECT_EQ(result.settings.*r.second, r.b) << r.value;
    }
}

TEST(SetControl, LocationKeepsTheValueTextItself) {
    const char *value = "home";
    applied result = apply(TAG_LOCATION, value);
    // Both sides are pointers, so this compares addresses and not text. The record refers to the
    // caller's text, which must therefore live as long as the setting is used.
    EXPECT_EQ(result.settings.location, value);
}

// A comma demands a valid second part, so "FF0000," and "500,x" fail although "FF0000X" and "500x"
// pass. Digits is strict about its spelling: "03" reads as 3 but is refused, and " 3" fails as a
// format error. The clamped value appears in messages, so -99999999999 is reported as -2147483648.
TEST(SetControl, RefusedValuesEndTheRequestWithTheTagsMessage) {
    // The last three rows use tags that set_control does not handle. Their messages contain the
    // numeric tag ids 14, 13 and 4, so renumbering the tags means changing these rows.
    struct row { int tag; const char *value; const char *message; };
    const row rows[] = {
        {TAG_ANIMATION, "x", "site.idx: \"x\" Is Invalid Animation Mode"},
        {TAG_ANIMATION, "", "site.idx: \"\" Is Invalid Animation Mode"},
        {TAG_COLOR, "FF000", "site.idx: \"FF000\" Invalid Color Format"},
        {TAG_COLOR, "FF00000", "site.idx: \"FF00000\" Invalid Color Format"},
        {TAG_COLOR, "FF0000,", "site.idx: \"FF0000,\" Invalid Color Format"},
        {TAG_COLOR, ",FF0000", "site.idx: \",FF0000\" Invalid Color Format"},
        {TAG_COLOR, "", "site.idx: \"\" Invalid Color Format"},
        {TAG_COLOR, "123456789abcdef01", "site.idx: \"123456789abcdef01\" Invalid Color Format"},
        {TAG_DELAY, "x", "site.idx: \"x\" Invalid Delay Format"},
        {TAG_DELAY, "-5", "site.idx: \"-5\" Invalid Delay Format"},
        {TAG_DELAY, "500,x", "site.idx: \"500,x\" Invalid Delay Format"},
        {TAG_DIGITS, "4", "site.idx: Digits Number 4 Is Out Of Range"},
        {TAG_DIGITS, "03", "site.idx: Digits Number 3 Is Out Of Range"},
        {TAG_DIGITS, "00", "site.idx: Digits Number 0 Is Out Of Range"},
        {TAG_DIGITS, "3x", "site.idx: \"3x\" Invalid Digits Number"},
        {TAG_DIGITS, " 3", "site.idx: \" 3\" Invalid Digits Number"},
        {TAG_DIGITS, "", "site.idx: \"\" Invalid Digits Number"},
        {TAG_INCREMENT, "2", "site.idx: Increment Number 2 Is Out Of Range"},
        {TAG_INCREMENT, "-2", "site.idx: Increment Number -2 Is Out Of Range"},
        {TAG_INITIAL, "0", "site.idx: Minus Or Zero Initial Number 0 Is Used"},
        {TAG_LOCATION, "", "site.idx: Location TAG Has No Value"},
        {TAG_MODE, "-1", "site.idx: Minus Mode -1 Is Used"},
        {TAG_NUMBER, "-1", "site.idx: Minus Number -1 Is Used"},
        {TAG_NUMBER, "-99999999999", "site.idx: Minus Number -2147483648 Is Used"},
        {TAG_PROGRESS, "Y", "\"Y\" Is Not Boolean Value"},
        {TAG_RANDOM, "yess", "\"yess\" Is Not Boolean Value"},
        {TAG_RESTRICTION, "3", "site.idx: Restriction Level 3 Out Of Range"},
        {TAG_RESTRICTION, "-1", "site.idx: Restriction Level -1 Out Of Range"},
        {TAG_TRANSPARENT, "256", "site.idx: Transparent Palette Number 256 Is Out Of Range"},
        {TAG_TRANSPARENT, "-1", "site.idx: Transparent Palette Number -1 Is Out Of Range"},
        {TAG_UNIT, "0", "site.idx: 0 Is Invalid Unit"},
        {TAG_UNIT, "65536", "site.idx: 65536 Is Invalid Unit"},
        {TAG_WIDTH, "0", "site.idx: 0 Is Invalid Width"},
        {TAG_WIDTH, "11", "site.idx: 11 Is Invalid Width"},
        {TAG_WIDTH, "abc", "site.idx: 0 Is Invalid Width"},
        {TAG_HOST, "x", "set_control: INTERNAL ERROR: site.idx: Invalid TAG ID 14"},
        {TAG_HELP, "", "set_control: INTERNAL ERROR: site.idx: Invalid TAG ID 13"},
        {TAG_COUNTER, "1", "set_control: INTERNAL ERROR: site.idx: Invalid TAG ID 4"},
    };
    // An accepted value leaves an empty message, which matches no row, so this line also catches a
    // value that should have been refused.
    for (const row &r : rows) EXPECT_EQ(apply(r.tag, r.value).message, r.message) << r.tag << " " << r.value;
    // The id past the table's last row, whichever that is.
    EXPECT_EQ(apply(TAG_NONE, "1").message,
              "set_control: INTERNAL ERROR: site.idx: Invalid TAG ID " + std::to_string(TAG_NONE));
}

// Guards against a tag writing outside its fields. Both records start as copies of the same one,
// and once the two colour fields are put back they must be equal byte for byte. Fields added to
// control later are covered without being named here.
TEST(SetControl, WritesOnlyItsOwnFields) {
    kuv_test::reset_request_state();
    control before = kuv_test::settings, after = kuv_test::settings;
    // Both colours differ from the default -1, so both fields really change before they are put
    // back.
    kuv_test::capture([&] { set_control(after, source, TAG_COLOR, "102030,405060"); });
    after.foreground = before.foreground;
    after.background = before.background;
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// Success moves the cursor past exactly six digits and leaves a following comma for the caller.
// Failure gives -1 and leaves the cursor where it was; a seventh hex digit is a failure too. The
// last literal is split because "\xAA00000" would be read as one long escape. Its first byte is
// negative where char is signed and must still be refused.
TEST(ValueReaders, NextColorReadsExactlySixHexDigits) {
    struct row { const char *text; int value; int consumed; };
    const row rows[] = {
        {"A0b1C2", 0xA0B1C2, 6}, {"ffffff,", 0xFFFFFF, 6}, {"FFFFF", -1, 0},
        {"FFFFFFF", -1, 0}, {"g00000", -1, 0}, {"", -1, 0}, {"\xAA" "00000", -1, 0},
    };
    for (const row &r : rows) {
        // next_color moves the pointer it is given, so a separate cursor is used and r.text stays
        // as the start to measure from.
        const char *cursor = r.text;
        EXPECT_EQ(next_color(cursor), r.value) << r.text;
        EXPECT_EQ(cursor - r.text, r.consumed) << r.text;
    }
}

// Two fields are changed first, so the test shows that control_defaults overwrites old values and
// does not rely on a fresh record.
TEST(Defaults, EveryFieldStartsAtItsDefault) {
    kuv_test::settings.width = 9;
    kuv_test::settings.location = "x";
    control_defaults(kuv_test::settings);
    const control &c = kuv_test::settings;
    EXPECT_EQ(c.random, 0); EXPECT_EQ(c.progress, 0); EXPECT_EQ(c.animation, 1);
    EXPECT_EQ(c.width, 5); EXPECT_EQ(c.unit, 0); EXPECT_EQ(c.offset, 0);
    // The number starts at -1 because 0 is a valid count. Transparent and the colours use -1 for
    // the same reason: palette entry 0 and the colour 000000 can both be chosen.
    EXPECT_EQ(c.number, -1); EXPECT_EQ(c.increment, 1); EXPECT_EQ(c.restriction, 0);
    EXPECT_EQ(c.mode, 0); EXPECT_EQ(c.digits, 0); EXPECT_EQ(c.initial, 1);
    EXPECT_EQ(c.transparent, -1); EXPECT_EQ(c.delay_first, 0); EXPECT_EQ(c.delay_rest, 0);
    EXPECT_EQ(c.foreground, -1); EXPECT_EQ(c.background, -1); EXPECT_EQ(c.location, nullptr);
}

} // namespace
