// The byte sink and the number readers that every layer above them uses.
#include <gtest/gtest.h>

#include <climits>

#include "gif/sink.h"
#include "request/numbers.h"
#include "support.h"

namespace {

TEST(OutputSink, CapturesBytesInOrder) {
    kuv_test::outcome result = kuv_test::capture([] {
        kuv::answer.put_text("GIF");
        // The sink keeps one byte per put: 0x1FF is expected back as 0xFF. put_word sends the low
        // byte first, so 0x1234 comes out as 0x34, 0x12.
        kuv::answer.put(0x1FF);
        kuv::answer.put_word(0x1234);
        kuv::answer.write("ab", 2);
    });
    // The literal is split because \x12ab would read as one long hex escape; the length is 3 + 1 +
    // 2 + 2 = 8.
    EXPECT_EQ(result.output, std::string("GIF\xFF\x34\x12" "ab", 8));
    EXPECT_FALSE(result.ended);
}

TEST(NumberReaders, NextNum) {
    struct row { const char *text; int value; int consumed; };
    // Without a leading digit the result is -1 and the cursor stays put. An overflowing number
    // stops at INT_MAX, yet all its 11 digits are consumed.
    const row rows[] = {
        {"123x", 123, 3}, {"x1", -1, 0}, {"", -1, 0}, {"-5", -1, 0},
        {"0007", 7, 4}, {"99999999999", INT_MAX, 11}, {"\xB2", -1, 0},
    };
    for (const row &r : rows) {
        const char *cursor = r.text;
        EXPECT_EQ(kuv::next_num(cursor), r.value) << r.text;
        EXPECT_EQ(cursor - r.text, r.consumed) << r.text;
    }
}

TEST(NumberReaders, DecimalValueIsAtolWithA32BitResult) {
    struct row { const char *text; int32_t value; };
    const row rows[] = {
        {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0},
        {"2147483648", INT32_MAX}, {"-2147483649", INT32_MIN}, {"-2147483648", INT32_MIN},
    };
    for (const row &r : rows) EXPECT_EQ(kuv::decimal_value(r.text), r.value) << r.text;
}

} // namespace
