// The reload filter's cookies on their own: reading what browsers send, the
// keyed tags, the windows, the random names, and the header lines that set
// and expire them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "request/visit_cookie.h"

namespace {

using kuv::cookie_state;
using kuv::visit;
using kuv::visit_list;

// Exercises the cookie functions as a chain: header text is read into a visit_list, the list is
// searched for a location's keyed tag, and the same list decides which Set-Cookie lines are
// written. The helpers build headers in the exact form the reader accepts, so a change of the
// cookie format has to be made here too. Times are minutes since the epoch in the cookies but
// seconds where a test passes the current moment. The random source is a global hook, which the
// test that replaces it must put back.
std::string cookie_text(uint64_t name, uint64_t tag, int64_t until) {
    // Even 16 hex digits for name and tag and 20 characters for the end need only 4+16+1+16+1+20 =
    // 58 bytes and the NUL.
    char text[60];
    snprintf(text, sizeof text, "kuv_%012llx=%012llx:%lld", static_cast<unsigned long long>(name),
             static_cast<unsigned long long>(tag), static_cast<long long>(until));
    return text;
}

// A header of `count` cookies, names and tags 1, 2, ..., each ending one
// minute after the one before it from `until` on.
std::string cookies(int count, int64_t until = 29460915) {
    std::string header;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) header += "; ";
        // The end grows with the number, so cookie 1 is the first to end and cookie `count` the
        // last. The tests of ranking and expiry rely on this.
        header += cookie_text(static_cast<uint64_t>(i), static_cast<uint64_t>(i), until + i);
    }
    return header;
}

// Drops the returned state, for tests that only need the entries.
visit_list read(const std::string &header) {
    visit_list list{};
    kuv::read_visit_cookies(header.c_str(), list);
    return list;
}

TEST(VisitCookie, ReadFromTheCookieHeader) {
    const std::string one = cookie_text(0x5c03e1a9b27d, 0xbeef, 29460915);
    // 256 of the shortest cookies fill the longest header we read.
    std::string full;
    // With a one-digit end a cookie takes 4+12+1+12+1+1 = 31 bytes, so 256 of them and 255
    // semicolons make 8191.
    for (int i = 0; i < kuv::most_cookies_sent; ++i) {
        if (i > 0) full += ";";
        full += cookie_text(i, i, 7);
    }
    // Without this the row for the full header could fail on the length bound instead of showing
    // that the highest count is read.
    ASSERT_LE(full.size(), kuv::longest_cookie_header);
    // The state says whether a usable cookie was found, and the two flags are independent of it: a
    // header can be read and still have carried the old cookie or a malformed one.
    struct row { std::string header; cookie_state state; int count; bool old_cookie, malformed; };
    const row rows[] = {
        {one, cookie_state::read, 1, false, false},
        {"a=1; " + one + "; b=2", cookie_state::read, 1, false, false},
        {"a=1;" + one + " ;b", cookie_state::read, 1, false, false},
        {cookies(33), cookie_state::read, 33, false, false}, // all are read; a hit is judged by 32
        {full, cookie_state::read, kuv::most_cookies_sent, false, false},
        {"", cookie_state::absent, 0, false, false},
        {"a=1; xkuv_5c03e1a9b27d=00000000beef:7", cookie_state::absent, 0, false, false},
        {"KUV_5C03E1A9B27D=00000000beef:7", cookie_state::absent, 0, false, false}, // case matters
        // The one cookie of earlier versions, whatever it holds.
        {"kuv_counted=3f2a9c01bd77:29460915.0a1b2c3d4e5f:29460920", cookie_state::ignored, 0, true, false},
        {"kuv_counted=; " + one, cookie_state::read, 1, true, false},
        // Malformed ones are passed over; the others still count.
        {"kuv_5C03E1A9B27D=00000000beef:7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27=00000000beef:7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d0=00000000beef:7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000BEEF:7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=0000000beef:7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000beef7", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000beef:", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000beef:-5", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000beef:12345678901", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=00000000beef:2946 0915", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=\"00000000beef:7\"", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d =00000000beef:7", cookie_state::ignored, 0, false, true},
        {"kuv_session=%3Cscript%3E", cookie_state::ignored, 0, false, true},
        {"kuv_5c03e1a9b27d=bad; " + one, cookie_state::read, 1, false, true},
        // A header past the bound is not read at all.
        {one + "; pad=" + std::string(8192, 'x'), cookie_state::ignored, 0, false, false},
    };
    for (const row &r : rows) {
        // Cut to 80 characters because some headers are thousands of bytes long.
        SCOPED_TRACE(r.header.substr(0, 80));
        visit_list list{};
        list.count = 5; // whatever was there goes
        list.old_cookie = list.malformed = true;
        EXPECT_EQ(kuv::read_visit_cookies(r.header.c_str(), list), r.state);
        EXPECT_EQ(list.count, r.count);
        EXPECT_EQ(list.old_cookie, r.old_cookie);
        EXPECT_EQ(list.malformed, r.malformed);
    }
    visit_list list{};
    // A missing header, as opposed to an empty one, is accepted and also means absent.
    EXPECT_EQ(kuv::read_visit_cookies(nullptr, list), cookie_state::absent);
    list = read(one);
    // Name and tag are hexadecimal in the text and numbers in the entry; the end is decimal.
    EXPECT_EQ(list.entries[0].name, 0x5c03e1a9b27du);
    EXPECT_EQ(list.entries[0].tag, 0xbeefu);
    EXPECT_EQ(list.entries[0].until, 29460915);
}

TEST(VisitCookie, LatestEndFirstAsSentWhenEqual) {
    // The ends are 20, 30, 10, 30, 20. Cookies 2 and 4 share the latest, 1 and 5 the next, and
    // within each pair the order of the header must survive the sort.
    visit_list list = read(cookie_text(1, 1, 20) + "; " + cookie_text(2, 2, 30) + "; " + cookie_text(3, 3, 10) +
                           "; " + cookie_text(4, 4, 30) + "; " + cookie_text(5, 5, 20));
    std::vector<uint64_t> names;
    for (int i = 0; i < list.count; ++i) names.push_back(list.entries[i].name);
    EXPECT_EQ(names, (std::vector<uint64_t>{2, 4, 1, 5, 3}));
}

TEST(VisitCookie, TagIsSipHashOfIndexNameAndLocation) {
    // SipHash-2-4's published vector: key 00..0f, message 00..0e (the index
    // name's NUL, the cookie's name 01..06, the location 07..0e),
    // 0xa129ca6149be45e5.
    kuv::visit_key key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
    std::string location;
    for (char byte = 7; byte <= 14; ++byte) location += byte;
    // The message is 1 + 6 + 8 = 15 bytes, with the cookie's name also lowest byte first. The tag
    // keeps the low 48 bits of the hash, so the leading a129 of the vector is gone.
    EXPECT_EQ(kuv::visit_tag(key, 0x060504030201, "", location.c_str()), 0xca6149be45e5u);

    const uint64_t name = 0x5c03e1a9b27d, tag = kuv::visit_tag(key, name, "kuv.idx", "/top");
    EXPECT_LT(tag, uint64_t{1} << 48);
    EXPECT_NE(kuv::visit_tag(key, name + 1, "kuv.idx", "/top"), tag); // another browser's
    EXPECT_NE(kuv::visit_tag(key, name, "kuv.idx", "/top2"), tag);
    // Joined without the NUL, both pairs would give the same bytes "kuv.idx/top" and so the same
    // tag.
    EXPECT_NE(kuv::visit_tag(key, name, "kuv.idx/", "top"), tag); // the name ends at its NUL
    EXPECT_NE(kuv::visit_tag(key, name, "other.idx", "/top"), tag);
    EXPECT_NE(kuv::visit_tag({key.first + 1, key.second}, name, "kuv.idx", "/top"), tag);
}

TEST(VisitCookie, FindsTheLocationsCookieAmongTheLatest32) {
    const kuv::visit_key key{4711, 0};
    auto mine = [&](uint64_t name, int64_t until) {
        // The tag covers the cookie's own name, so it has to be computed anew for each name; a
        // fixed tag would match under one name only.
        return cookie_text(name, kuv::visit_tag(key, name, "kuv.idx", "/top"), until);
    };
    // A valid tag, but made for the name 0x222. Placed under 0x111 it must not match.
    const uint64_t stranger_tag = kuv::visit_tag(key, 0x222, "kuv.idx", "/top");
    struct row { const char *name; std::string header; uint64_t found; /* 0: none */ };
    // In the last two rows the other cookies end at minutes 101 and later, so the one ending at 50
    // ranks behind all of them: 32nd after 31 others and still searched, 33rd after 32 and passed
    // over, although its tag is right.
    const row rows[] = {
        {"alone", mine(0x111, 50), 0x111},
        {"among others", cookies(5) + "; " + mine(0x111, 50) + "; a=b", 0x111},
        {"another location's", cookie_text(0x111, kuv::visit_tag(key, 0x111, "kuv.idx", "/diary"), 50), 0},
        {"a stranger's tag under my name", cookie_text(0x111, stranger_tag, 50), 0},
        {"the later of two", mine(0x111, 40) + "; " + mine(0x333, 60), 0x333},
        {"32nd by its end", cookies(31, 100) + "; " + mine(0x111, 50), 0x111},
        {"33rd by its end", cookies(32, 100) + "; " + mine(0x111, 50), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        visit_list list = read(r.header);
        const visit *found = kuv::find_visit(list, key, "kuv.idx", "/top");
        if (r.found == 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // Stops the test here, since the next line reads through the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, r.found);
        EXPECT_EQ(kuv::find_visit(list, {4712, 0}, "kuv.idx", "/top"), nullptr); // another directory's key
    }
}

TEST(VisitCookie, WindowHoldsFromTheHitForRepeatMinutes) {
    // Second 60000 begins minute 1000 and 60059 is its last second. Both give 1000 + 10 + 1: the
    // extra minute makes up for the seconds dropped, so even a hit at the end of its minute gets
    // the full ten minutes.
    EXPECT_EQ(kuv::window_end(1000 * 60, 10), 1011);
    EXPECT_EQ(kuv::window_end(1000 * 60 + 59, 10), 1011);
    struct row { int64_t until, now_minute; int repeat; bool within; };
    // A window holds while its end is still ahead, but by no more than repeat + 1 minutes. With
    // repeat 5, an end of 1011 is 11 minutes away at 1000 and refused, and 6 away at 1005 and
    // accepted.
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
        EXPECT_EQ(kuv::within_window(visit{1, 1, r.until}, r.now_minute, r.repeat), r.within)
            << r.until << " at " << r.now_minute << " with " << r.repeat;
}

// Gives a1, a2, a3 and so on, so that the order in which bytes enter the name shows in the result.
int fixed_bytes(void *buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) static_cast<unsigned char *>(buffer)[i] = static_cast<unsigned char>(0xa1 + i);
    return 0;
}
// Stands for a system without a random source.
int no_bytes(void *, size_t) {
    errno = ENOSYS;
    return -1;
}

TEST(VisitCookie, NamesAre48RandomBits) {
    // The hook is shared by the whole process. The checks made while it is replaced are EXPECTs,
    // which carry on after a failure, so the restoring line is still reached.
    const kuv::random_hook saved = kuv::random_bytes;
    uint64_t name = 0, other = 0;
    ASSERT_TRUE(kuv::new_visit_name(name));
    ASSERT_TRUE(kuv::new_visit_name(other));
    EXPECT_LT(name, uint64_t{1} << 48);
    // Two equal names from 48 random bits are possible, but at odds of one in 2^48.
    EXPECT_NE(name, other);
    kuv::random_bytes = fixed_bytes;
    EXPECT_TRUE(kuv::new_visit_name(name));
    // The first byte drawn becomes the highest of the name.
    EXPECT_EQ(name, 0xa1a2a3a4a5a6u);
    kuv::random_bytes = no_bytes;
    EXPECT_FALSE(kuv::new_visit_name(name));
    kuv::random_bytes = saved;
}

TEST(VisitCookie, HeaderLines) {
    // Half a minute past minute 1000. The cookie below ends at minute 1020, second 61200, which
    // leaves 61200 - 60030 = 1170 seconds for Max-Age.
    const int64_t now = 1000 * 60 + 30;
    const char *const path = "/cgi-bin/kuv.cgi";
    const visit mine{0x5c03e1a9b27d, 0xbeef, 1020};
    const std::string set_line = "Set-Cookie: kuv_5c03e1a9b27d=00000000beef:1020; Path=/cgi-bin/kuv.cgi; "
                                 "Max-Age=1170; HttpOnly; SameSite=Lax\n";
    // A browser replaces a cookie only under the same name and path, so the expiring line repeats
    // the Path of the setting one.
    auto expiry = [](const std::string &name) { return "Set-Cookie: " + name + "=; Path=/cgi-bin/kuv.cgi; Max-Age=0\n"; };
    const std::string mine_sent = cookie_text(mine.name, 0x1234, 990); // its window over: named again
    struct row { const char *name; std::string sent; std::string lines; };
    // The new cookie counts towards the limit of 32 unless its name was already sent. With 34
    // others there would be 35, so three are expired, the latest end of them first: 3, 2, 1. The
    // old cookie is expired whatever the count.
    const row rows[] = {
        {"nothing sent", "", set_line},
        {"its own name again", mine_sent, set_line},
        {"the old cookie goes", "kuv_counted=3f2a9c01bd77:29460915", set_line + expiry("kuv_counted")},
        {"31 others stay", cookies(31), set_line},
        {"32 others: the first to end goes", cookies(32), set_line + expiry("kuv_000000000001")},
        {"32 with its own: all stay", cookies(31) + "; " + mine_sent, set_line},
        {"34 others: three go, the old one too", "kuv_counted=x; " + cookies(34),
         set_line + expiry("kuv_counted") + expiry("kuv_000000000003") + expiry("kuv_000000000002") +
             expiry("kuv_000000000001")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char out[4096];
        ASSERT_TRUE(kuv::visit_cookie_lines(read(r.sent), mine, path, now, out, sizeof out));
        EXPECT_EQ(out, r.lines);
    }
}

TEST(VisitCookie, HeaderLinesThatDoNotFit) {
    const int64_t now = 1000 * 60 + 30;
    const visit mine{0x5c03e1a9b27d, 0xbeef, 1020};
    // Forty others, the new one and the old one: far more lines to write than the small buffers
    // below can hold.
    const visit_list sent = read("kuv_counted=x; " + cookies(40));
    char out[4096];
    const char *const refused_paths[] = {nullptr, "", "kuv.cgi", "/a b", "/a;b", "/a,b",
                                         "/a\nSet-Cookie: x=1", "/\x7f", "/caf\xc3\xa9"};
    for (const char *path : refused_paths) {
        EXPECT_FALSE(kuv::visit_cookie_lines(sent, mine, path, now, out, sizeof out)) << (path ? path : "(null)");
        // A refusal must also leave an empty string, so that a caller printing the buffer sends
        // nothing.
        EXPECT_STREQ(out, "");
    }
    // A long path: the first line alone fits, the others are left out whole.
    std::string long_path = "/" + std::string(3900, 'p');
    // The first line takes 3993 bytes with this path and the next would add 3944, more than 4096
    // in all. Leaving out expiries is still a success, as the new cookie is set.
    ASSERT_TRUE(kuv::visit_cookie_lines(sent, mine, long_path.c_str(), now, out, sizeof out));
    EXPECT_EQ(std::string(out), "Set-Cookie: kuv_5c03e1a9b27d=00000000beef:1020; Path=" + long_path +
                                    "; Max-Age=1170; HttpOnly; SameSite=Lax\n");
    // In a small buffer, as many whole lines as fit.
    ASSERT_TRUE(kuv::visit_cookie_lines(sent, mine, "/k", now, out, 180));
    EXPECT_STREQ(out, "Set-Cookie: kuv_5c03e1a9b27d=00000000beef:1020; Path=/k; Max-Age=1170; HttpOnly; "
                      "SameSite=Lax\nSet-Cookie: kuv_counted=; Path=/k; Max-Age=0\n");
    EXPECT_FALSE(kuv::visit_cookie_lines(sent, mine, "/k", now, out, 80)); // not even the first
    EXPECT_STREQ(out, "");
    // Here the path alone is longer than the buffer.
    long_path = "/" + std::string(4100, 'p');
    EXPECT_FALSE(kuv::visit_cookie_lines(sent, mine, long_path.c_str(), now, out, sizeof out));
    EXPECT_STREQ(out, "");
}

} // namespace
