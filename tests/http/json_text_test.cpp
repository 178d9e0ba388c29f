// JSON text: the string escaper, whatever bytes it is given, and the badge.
#include <gtest/gtest.h>

#include <string>

#include "http/json.h"
#include "http/sink.h"
#include "support.h"

namespace {

// Returns what the escaper put into the sink, the enclosing quotes included. The size is passed
// along, so a NUL inside text is a byte like the others and does not end it.
std::string json_string(const std::string &text) {
    return kuv_test::capture([&] { kuv::json_string_save(kuv::answer, text.data(), text.size()); }).output;
}

// A well-formed UTF-8 sequence passes unchanged, while a byte that belongs to none becomes the
// escape of its own value.
TEST(JsonText, StringsAreValidJsonAndValidUtf8) {
    struct row {
        const char *name;
        std::string text, json;
    };
    // F4 8F BF BF is U+10FFFF and passes; F4 90 80 80 would be one more and is escaped byte by
    // byte. A quote after C3 still gets its backslash: a bad lead byte must not swallow what
    // follows it.
    const row rows[] = {
        {"empty", "", "\"\""},
        {"plain", "Location Is Not Set", "\"Location Is Not Set\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control bytes", std::string("\n\t\x1f", 3) + std::string(1, '\0'), "\"\\u000a\\u0009\\u001f\\u0000\""},
        {"DEL passes", "\x7f", "\"\x7f\""},
        {"UTF-8 of each length kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"a Latin-1 byte", "caf\xE9", "\"caf\\u00e9\""},
        {"a lone continuation byte", "\x80", "\"\\u0080\""},
        {"a sequence cut short by the end", "\xE2\x82", "\"\\u00e2\\u0082\""},
        {"a sequence cut short by a quote", "\xC3\"", "\"\\u00c3\\\"\""},
        {"an overlong form", "\xC0\xAF", "\"\\u00c0\\u00af\""},
        {"a UTF-16 surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"the highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(json_string(r.text), r.json);
    }
}

// The message is escaped inside its quotes, isError is written only when true, and the object ends
// in a line feed.
TEST(JsonText, BadgeOfACountAndOfAnError) {
    auto badge = [](const char *message, const char *color, bool is_error) {
        return kuv_test::capture([&] { kuv::badge_save(kuv::answer, "hits", message, color, is_error); }).output;
    };
    EXPECT_EQ(badge("1234", "blue", false),
              "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"1234\",\"color\":\"blue\"}\n");
    EXPECT_EQ(badge("\"x\" Is Unknown", "red", true),
              "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"\\\"x\\\" Is Unknown\",\"color\":\"red\","
              "\"isError\":true}\n");
}

} // namespace
