// Conditions of the script: address patterns, patterns against request
// texts and the environment, and the failures a condition can end with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "index/condition.h"
#include "request/tags.h"
#include "support.h"

namespace {

// condition() on a writable copy of value, as the script hands it a line.
int test(int tag_id, const char *variable, const std::string &value) {
    // The callee takes a mutable char pointer, so it gets a copy that lives as long as this call.
    std::string line = value;
    kuv_test::env.environment = environ; // setenv may have moved it
    return kuv::condition(kuv_test::settings, kuv_test::env, tag_id, variable, line.data());
}

void set_address(int a, int b, int c, int d) {
    int address[4] = {a, b, c, d};
    memcpy(kuv_test::env.address, address, sizeof address);
}

// A field is compared as a number, so 001 equals 1, and both ends of a range belong to it: [0-63]
// takes 0 and 63 but not 64. A malformed field such as [1-] makes the pattern not hold; it does
// not end the request with a message.
TEST(Condition, AddressPatterns) {
    struct address_case {
        int address[4];
        const char *pattern;
        int holds;
    };
    const address_case cases[] = {
        {{1, 2, 3, 4}, "*.*.*.*", 1},
        {{0, 0, 0, 0}, "*.*.*.*", 0}, // no client address
        {{0, 0, 0, 0}, "0.0.0.0", 0},
        {{192, 168, 1, 5}, "192.168.1.5", 1},
        {{192, 168, 1, 5}, "192.168.1.6", 0},
        {{192, 168, 1, 5}, "192.168.1", 0},
        {{192, 168, 1, 5}, "192.168.1.5.7", 1}, // nothing after the fourth field is read
        {{192, 168, 1, 5}, "192.168.1.5junk", 1},
        {{192, 168, 1, 5}, "192.168.001.5", 1},
        {{10, 0, 0, 1}, "10.[0-63].*.*", 1},
        {{10, 63, 255, 255}, "10.[0-63].*.*", 1},
        {{10, 64, 0, 1}, "10.[0-63].*.*", 0},
        {{10, 5, 0, 1}, "[10].*.*.*", 1},
        {{11, 5, 0, 1}, "[10].*.*.*", 0},
        {{10, 5, 0, 1}, "10.[6-3].*.*", 0}, // lower bound above upper
        {{10, 5, 0, 1}, "10 .*.*.*", 0},
        {{10, 5, 0, 1}, "10.*5.*.*", 0},
        {{10, 1, 0, 1}, "10.[1-5", 0},
        {{10, 1, 0, 1}, "10.[1-].*.*", 0},
        {{10, 1, 0, 1}, "10.[-5].*.*", 0},
        {{10, 1, 0, 1}, "10.[1-5)*.*", 0},
        {{10, 1, 0, 1}, "10.-1.*.*", 0},
        {{10, 1, 0, 1}, "", 0},
        {{10, 1, 0, 1}, "\"10.*.*.*\"", 1}, // quotes come off
        {{10, 1, 2, 3}, "10.[0-63].[0-255].[0-255]", 1},
    };
    kuv_test::reset_request_state();
    for (const address_case &row : cases) {
        set_address(row.address[0], row.address[1], row.address[2], row.address[3]);
        EXPECT_EQ(test(kuv::TAG_ADDRESS, nullptr, row.pattern), row.holds)
            << row.pattern << " for " << row.address[0] << "." << row.address[1] << "."
            << row.address[2] << "." << row.address[3];
    }
}

// A pattern may match anywhere in the text unless it is anchored. The index rows use the name that
// the reset left in env, since nothing here sets one.
TEST(Condition, RequestTexts) {
    kuv_test::reset_request_state();
    kuv_test::env.browser = "Mozilla/5.0 (X11)";
    kuv_test::env.host = "gw.example.org";
    kuv_test::env.referer = "";
    EXPECT_EQ(test(kuv::TAG_BROWSER, nullptr, "^Mozilla"), 1);
    EXPECT_EQ(test(kuv::TAG_BROWSER, nullptr, "Opera"), 0);
    EXPECT_EQ(test(kuv::TAG_HOST, nullptr, "example\\.org$"), 1);
    EXPECT_EQ(test(kuv::TAG_INDEX, nullptr, "kuv"), 1);    // the name, not the joined path
    EXPECT_EQ(test(kuv::TAG_INDEX, nullptr, "index"), 0);
    EXPECT_EQ(test(kuv::TAG_REFERER, nullptr, "^$"), 1);  // no referer: an empty text
    EXPECT_EQ(test(kuv::TAG_REFERER, nullptr, "x"), 0);
    EXPECT_EQ(test(kuv::TAG_TRUE, nullptr, "anything"), 1);
    EXPECT_EQ(test(kuv::TAG_FALSE, nullptr, ""), 0);
}

// The pattern ".*" matches any text but does not hold for the unset variable, so a missing
// variable is not treated as an empty one.
TEST(Condition, EnvironmentVariables) {
    kuv_test::reset_request_state();
    setenv("KUV_CONDITION_SET", "gamma ray", 1);
    setenv("KUV_CONDITION_EMPTY", "", 1);
    // The shell that starts the tests may have exported this name, so its absence is made certain.
    unsetenv("KUV_CONDITION_UNSET");
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_SET", "ray$"), 1);
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_SET", "^ray"), 0);
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_EMPTY", "^$"), 1);
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_EMPTY", "."), 0);
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_UNSET", "^$"), 0);
    EXPECT_EQ(test(kuv::TAG_ENVIRONMENT, "KUV_CONDITION_UNSET", ".*"), 0);
    // The environment belongs to the whole process, and variables left in it would reach the tests
    // that run later.
    unsetenv("KUV_CONDITION_SET");
    unsetenv("KUV_CONDITION_EMPTY");
}

// Here the same test runs through a whole script. "dark red" contains red and takes the IF branch
// to width 3; with the variable unset neither branch runs and the width stays at 5.
TEST(Condition, EnvironmentTestInAScript) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", "#!kuv.cgi\n=IF=ENVironment=KUV_CONDITION_SCRIPT\nred\n=Width\n3\n"
                         "=ELSIF=ENV=KUV_CONDITION_SCRIPT\n^$\n=Width\n4\n=ENDIF\n=COUNTer\n");
    struct env_case {
        const char *value; // null: unset
        int width;
    };
    const env_case cases[] = {{"dark red", 3}, {"", 4}, {nullptr, 5}};
    for (const env_case &row : cases) {
        if (row.value) setenv("KUV_CONDITION_SCRIPT", row.value, 1);
        else unsetenv("KUV_CONDITION_SCRIPT");
        // The settings are shared between runs. Without a fresh start the unset row could find the
        // width of the row before it.
        kuv_test::reset_request_state();
        kuv_test::env.index_dir = dir.path.c_str();
        kuv_test::outcome result = kuv_test::run_index_steps({}, false);
        EXPECT_FALSE(result.ended) << result.message;
        EXPECT_EQ(kuv_test::settings.width, row.width) << (row.value ? row.value : "(unset)");
    }
    unsetenv("KUV_CONDITION_SCRIPT");
}

// These calls end the request instead of returning, so capture() is needed to stop the exit and
// hand back the message.
TEST(Condition, Failures) {
    kuv_test::reset_request_state();
    // The value is checked before it is compared: 11 is an error here, not just a width that
    // differs.
    EXPECT_EQ(kuv_test::capture([] { test(kuv::TAG_WIDTH, nullptr, "11"); }).message,
              "kuv.idx: 11 Is Invalid Width");
    EXPECT_EQ(kuv_test::capture([] { test(kuv::TAG_LOCATION, nullptr, "\"\""); }).message,
              "kuv.idx: Location TAG Has No Value");
    // The 4 is the number of TAG_COUNTER, so renumbering the tags changes this text.
    EXPECT_EQ(kuv_test::capture([] { test(kuv::TAG_COUNTER, nullptr, "1"); }).message,
              "INTERNAL ERROR: condition: Invalid TAG ID 4");
    // The open group makes the pattern invalid. Searching backwards from position 0 can match only
    // at the start, so just the beginning of the message is fixed.
    kuv_test::outcome pattern = kuv_test::capture([] { test(kuv::TAG_REFERER, nullptr, "(a"); });
    EXPECT_TRUE(pattern.ended);
    EXPECT_EQ(pattern.message.rfind("Regular Expression Error: \"", 0), 0u) << pattern.message;
    EXPECT_EQ(kuv_test::message_of(pattern.output), pattern.message);
}

// The settings are written directly, without a script. Tags whose setting is not assigned here are
// tested against the values left by the reset.
TEST(Condition, SettingTestsUseTheCurrentValues) {
    kuv_test::reset_request_state();
    kuv_test::settings.width = 6;
    kuv_test::settings.foreground = 0x00FF00;
    kuv_test::settings.background = 0xFFFFFF;
    EXPECT_EQ(test(kuv::TAG_WIDTH, nullptr, "0006"), 1);
    EXPECT_EQ(test(kuv::TAG_WIDTH, nullptr, "5"), 0);
    // A single colour is compared with the foreground and also needs a white background, hence the
    // FFFFFF above. A pair must match in both parts, so 00ff00,000000 fails on its second colour.
    EXPECT_EQ(test(kuv::TAG_COLOR, nullptr, "00ff00"), 1);
    EXPECT_EQ(test(kuv::TAG_COLOR, nullptr, "00ff00,000000"), 0);
    EXPECT_EQ(test(kuv::TAG_NUMBER, nullptr, "0"), 0); // number -1: not chosen
    EXPECT_EQ(test(kuv::TAG_ANIMATION, nullptr, "gif"), 1);
    EXPECT_EQ(test(kuv::TAG_RANDOM, nullptr, "no"), 1);
    EXPECT_EQ(test(kuv::TAG_TRANSPARENT, nullptr, "0"), 0); // -1: none
    EXPECT_EQ(test(kuv::TAG_LOCATION, nullptr, "."), 0);    // no location yet
    kuv_test::settings.location = "/diary/2024";
    EXPECT_EQ(test(kuv::TAG_LOCATION, nullptr, "^/diary"), 1);
    EXPECT_EQ(test(kuv::TAG_LOCATION, nullptr, "^/top"), 0);
}

} // namespace
