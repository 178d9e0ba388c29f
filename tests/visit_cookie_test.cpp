// The reload filter's cookie on its own: reading what browsers send, the
// keyed tags, the windows, and the header line that sets it.
#include <gtest/gtest.h>

#include <string>

#include "request/visit_cookie.h"

namespace {

using kuv::cookie_state;
using kuv::visit;
using kuv::visit_list;

// Writes one entry as the cookie carries it: the tag in twelve zero-padded lower-case hex digits,
// a colon, then the end minute in decimal, so tag 0xbeef with end 7 gives "00000000beef:7". Even
// sixteen hex digits and a signed 64-bit end take 38 bytes with the NUL, so text is large enough
// for every argument.
std::string entry_text(uint64_t tag, int64_t until) {
    char text[40];
    snprintf(text, sizeof text, "%012llx:%lld", static_cast<unsigned long long>(tag),
             static_cast<long long>(until));
    return text;
}

// A cookie value of `count` entries, tags 1, 2, ...
std::string entries(int count, int64_t until = 29460915) {
    std::string value;
    for (int i = 1; i <= count; ++i) {
        // The dot goes between entries only: a value that ends in a dot is one of the forms the
        // reader has to ignore.
        if (i > 1) value += '.';
        value += entry_text(static_cast<uint64_t>(i), until);
    }
    return value;
}

TEST(VisitCookie, ReadFromTheCookieHeader) {
    const std::string two = "00000000beef:29460915.abcdef012345:7";
    struct row { std::string header; cookie_state state; int count; };
    const row rows[] = {
        {"kuv_counted=" + two, cookie_state::read, 2},
        {"a=1; kuv_counted=" + two + "; b=2", cookie_state::read, 2},
        {"a=1;kuv_counted=" + two + " ;b", cookie_state::read, 2},
        {"kuv_counted=" + entries(32), cookie_state::read, 32},
        {"xkuv_counted=" + two + "; kuv_counted2=" + two, cookie_state::absent, 0},
        {"KUV_COUNTED=" + two, cookie_state::absent, 0}, // names are case-sensitive
        {"", cookie_state::absent, 0},
        {"kuv_counted=" + entries(33), cookie_state::ignored, 0}, // we never write 33
        {"kuv_counted=", cookie_state::ignored, 0},
        {"kuv_counted=\"" + two + "\"", cookie_state::ignored, 0},
        {"kuv_counted=00000000BEEF:29460915", cookie_state::ignored, 0},
        {"kuv_counted=0000000beef:29460915", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef29460915", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef:", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef:-5", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef:12345678901", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef:29460915.", cookie_state::ignored, 0},
        {"kuv_counted=00000000beef:2946 0915", cookie_state::ignored, 0},
        {"kuv_counted=%3Cscript%3E", cookie_state::ignored, 0},
        // The first of two is ours: a bad one is not made up for by another.
        {"kuv_counted=bad; kuv_counted=" + two, cookie_state::ignored, 0},
        // A header past the bound is not read at all.
        {"kuv_counted=" + two + "; pad=" + std::string(8192, 'x'), cookie_state::ignored, 0},
    };
    for (const row &r : rows) {
        visit_list list{};
        list.count = 5; // whatever was there goes
        // Failure messages show only the first 80 characters, because the last row's header is
        // longer than 8192 bytes.
        EXPECT_EQ(kuv::read_visit_cookie(r.header.c_str(), list), r.state) << r.header.substr(0, 80);
        EXPECT_EQ(list.count, r.count) << r.header.substr(0, 80);
    }
    visit_list list{};
    EXPECT_EQ(kuv::read_visit_cookie(nullptr, list), cookie_state::absent);
    // An ASSERT, since the entries below mean something only after a successful read. They show
    // that the order of the text is kept, that tags are read as hex and that ends are read as
    // decimal.
    ASSERT_EQ(kuv::read_visit_cookie(("kuv_counted=" + two).c_str(), list), cookie_state::read);
    EXPECT_EQ(list.entries[0].tag, 0xbeefu);
    EXPECT_EQ(list.entries[0].until, 29460915);
    EXPECT_EQ(list.entries[1].tag, 0xabcdef012345u);
    EXPECT_EQ(list.entries[1].until, 7);
}

TEST(VisitCookie, TagIsSipHashOfIndexAndLocation) {
    // SipHash-2-4's published vector: key 00..0f, message 00..0e (the index
    // name's NUL, then the location's fourteen bytes), 0xa129ca6149be45e5.
    kuv::visit_key key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
    std::string location;
    // The bytes start at 1 because a zero byte would end the C string that c_str() hands over.
    for (char byte = 1; byte <= 14; ++byte) location += byte;
    // The tag is the low 48 bits of the hash: 0xa129ca6149be45e5 without its top sixteen bits is
    // 0xca6149be45e5.
    EXPECT_EQ(kuv::visit_tag(key, "", location.c_str()), 0xca6149be45e5u);

    uint64_t tag = kuv::visit_tag(key, "kuv.idx", "/top");
    // 48 bits are what the twelve hex digits of a cookie entry can hold.
    EXPECT_LT(tag, uint64_t{1} << 48);
    EXPECT_NE(kuv::visit_tag(key, "kuv.idx", "/top2"), tag);
    // Joined without the NUL between them, both pairs would be the same text, "kuv.idx/top", and
    // would share a tag.
    EXPECT_NE(kuv::visit_tag(key, "kuv.idx/", "top"), tag); // the name ends at its NUL
    EXPECT_NE(kuv::visit_tag(key, "other.idx", "/top"), tag);
    EXPECT_NE(kuv::visit_tag({key.first, key.second + 1}, "kuv.idx", "/top"), tag);
}

// An end minute is the first minute outside the window, so a visit is within it while until is
// later than now and at most repeat + 1 minutes ahead. With end 1011 and REPEAT 5, minute 1005 is
// within (6 ahead, 6 allowed), but minute 1000 is not (11 ahead).
TEST(VisitCookie, WindowHoldsFromTheHitForRepeatMinutes) {
    struct row { int64_t until, now_minute; int repeat; bool within; };
    const row rows[] = {
        {1011, 1000, 10, true},  // counted at minute 1000 with REPEAT 10
        {1011, 1010, 10, true},
        {1011, 1011, 10, false}, // the window is over
        {1011, 1100, 10, false},
        {1011, 1000, 5, false},  // REPEAT shortened since: ends too far away
        {1011, 1005, 5, true},
        {999999, 1000, 10080, false}, // a forged end far away
    };
    for (const row &r : rows)
        EXPECT_EQ(kuv::within_window(visit{1, r.until}, r.now_minute, r.repeat), r.within)
            << r.until << " at " << r.now_minute << " with " << r.repeat;
}

// Adding a visit also tidies the list: ended entries and those too far ahead go, and an older
// entry with the same tag gives way to the new one at the end. Here 8 and 9 go, 10 moves to the
// front, and 7 comes back last with the end 1000 + 30 + 1 = 1031.
TEST(VisitCookie, AddVisitKeepsTheNewestThirtyTwo) {
    const int64_t now = 1000 * 60 + 30, now_minute = 1000;
    visit_list list{};
    list.entries[list.count++] = {7, now_minute + 5};
    list.entries[list.count++] = {8, now_minute};         // over
    list.entries[list.count++] = {9, now_minute + 20000}; // beyond any window
    list.entries[list.count++] = {10, now_minute + 3};
    kuv::add_visit(list, 7, now, 30);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.entries[0].tag, 10u);
    EXPECT_EQ(list.entries[1].tag, 7u);
    EXPECT_EQ(list.entries[1].until, now_minute + 31);

    visit_list full{};
    // Every entry is still live (it ends two minutes ahead, as REPEAT 1 allows), so none goes for
    // its age and the limit alone has to push out the first.
    for (int i = 0; i < kuv::most_visits; ++i) full.entries[full.count++] = {static_cast<uint64_t>(i + 1), now_minute + 2};
    kuv::add_visit(full, 99, now, 1);
    ASSERT_EQ(full.count, kuv::most_visits);
    EXPECT_EQ(full.entries[0].tag, 2u); // the oldest went
    EXPECT_EQ(full.entries[kuv::most_visits - 1].tag, 99u);
}

TEST(VisitCookie, HeaderLine) {
    // The clock is 60030 s. Max-Age runs to the latest end in the list, wherever it stands: 1020 *
    // 60 - 60030 = 1170, whereas the last entry's 1011 would give 630.
    const int64_t now = 1000 * 60 + 30;
    visit_list list{};
    list.entries[list.count++] = {0xbeef, 1020};
    list.entries[list.count++] = {0xabcdef012345, 1011};
    char line[2048];
    ASSERT_TRUE(kuv::visit_cookie_line(list, "/cgi-bin/kuv.cgi", now, line, sizeof line));
    EXPECT_STREQ(line, "Set-Cookie: kuv_counted=00000000beef:1020.abcdef012345:1011; "
                       "Path=/cgi-bin/kuv.cgi; Max-Age=1170; HttpOnly; SameSite=Lax\n");

    const char *const refused_paths[] = {nullptr, "", "kuv.cgi", "/a b", "/a;b", "/a,b",
                                         "/a\nSet-Cookie: x=1", "/\x7f", "/caf\xc3\xa9"};
    for (const char *path : refused_paths) {
        EXPECT_FALSE(kuv::visit_cookie_line(list, path, now, line, sizeof line)) << (path ? path : "(null)");
        // The buffer still holds the accepted line when the first path is refused, so this shows
        // that a refusal empties it.
        EXPECT_STREQ(line, "");
    }
    // Each character of this path is acceptable; it is refused because the line would not fit into
    // 2048 bytes.
    std::string long_path = "/" + std::string(2100, 'p');
    EXPECT_FALSE(kuv::visit_cookie_line(list, long_path.c_str(), now, line, sizeof line));
    EXPECT_STREQ(line, "");
}

} // namespace
