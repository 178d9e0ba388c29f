// The byte sink and the number readers that every layer above them uses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "http/sink.h"
#include "request/numbers.h"
#include "support.h"

namespace {

// put keeps the low 8 bits, so 0x1FF gives FF, and put_word writes the low byte first, 0x1234 as
// 34 12. The literal is cut after \x12 because the hex escape would take a and b as digits too.
TEST(OutputSink, CapturesBytesInOrder) {
    kuv_test::outcome result = kuv_test::capture([] {
        kuv::answer.put_text("GIF");
        kuv::answer.put(0x1FF);
        kuv::answer.put_word(0x1234);
        kuv::answer.write("ab", 2);
    });
    EXPECT_EQ(result.output, std::string("GIF\xFF\x34\x12" "ab", 8));
    EXPECT_FALSE(result.ended);
}

// Without a digit at the cursor the result is -1 and the cursor stays. Otherwise it passes the
// whole run of digits, even when the value stops at INT_MAX: 99999999999 moves it by 11.
TEST(NumberReaders, NextNum) {
    struct row { const char *text; int value; int consumed; };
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

// Leading white space and one sign are taken, and a value beyond 32 bits becomes the nearest
// limit.
TEST(NumberReaders, DecimalValueIsAtolWithA32BitResult) {
    struct row { const char *text; int32_t value; };
    const row rows[] = {
        {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0},
        {"2147483648", INT32_MAX}, {"-2147483649", INT32_MIN}, {"-2147483648", INT32_MIN},
    };
    for (const row &r : rows) EXPECT_EQ(kuv::decimal_value(r.text), r.value) << r.text;
}

// The reader of REMOTE_ADDR reads as sscanf("%ld.%ld.%ld.%ld") does, which
// is the oracle here, and keeps only numbers 0..255.
TEST(NumberReaders, DottedQuadReadsAsScanfDoes) {
    const char *const texts[] = {
        "10.1.2.3", "0.0.0.0", "255.255.255.255", " 10. 1.\t2.\n3", "+1.-0.+2.3",
        "1.2.3.4.5", "1.2.3.4x", "1.2.3.4 ", "1.2.3", "1..2.3", "1.2.3.", "", " ",
        "1.2.3.256", "1.2.3.-1", "256.1.1.1", "99999999999999999999.1.1.1", "1.2.3.-99999999999999999999",
        "1 .2.3.4", "- 1.2.3.4", "+.1.2.3", "0x1.2.3.4", "a.b.c.d", "::ffff:1.2.3.4",
        "2001:db8::1", "001.002.003.004", "1.2.3.0255",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        long numbers[4];
        bool expected = sscanf(text, "%ld.%ld.%ld.%ld", &numbers[0], &numbers[1], &numbers[2],
                               &numbers[3]) == 4;
        // expected is tested first because sscanf leaves the later numbers unset when it stops
        // early.
        for (long number : numbers)
            if (expected && (number < 0 || number > 255)) expected = false;
        // The sevens show that a refused text leaves all four octets untouched.
        int octets[4] = {7, 7, 7, 7};
        ASSERT_EQ(kuv::read_dotted_quad(text, octets), expected);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(octets[i], expected ? numbers[i] : 7);
    }
}

} // namespace
