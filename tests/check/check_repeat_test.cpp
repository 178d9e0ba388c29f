// kuv-check --cookie: whether REPEAT would let a request with those cookies
// count, and why, as a dry run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "request/visit_cookie.h"

namespace {

// Puts the SCRIPT_NAME variable in front of the caller's arguments, because the path of the cookie
// that the tests expect is that script name. Only standard output is returned, so a test that sees
// an empty line prints the whole output to tell why.
std::string check(const kuv_test::temp_dir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--env", "SCRIPT_NAME=/cgi-bin/kuv.cgi"});
    return kuv_test::run_cgi({}, args, "", dir.path, KUV_CHECK_PATH).out;
}

// The lines of text that begin with prefix, prefix cut off.
std::string line_after(const std::string &text, const std::string &prefix) {
    // The line feed in the search ties prefix to the start of a line, so the very first line of
    // text cannot match. An absent line and a line with nothing after the prefix both give an
    // empty string.
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return "";
    at += 1 + prefix.size();
    return text.substr(at, text.find('\n', at) - at);
}

TEST(CheckRepeat, TellsWhetherTheCookieKeepsTheHitOut) {
    const std::string index = "#!kuv.cgi\n=REPEAT\n10\n=COUNTer\n0000000041 /top\n";
    kuv_test::temp_dir dir;
    dir.write("site.idx", index);
    std::string first = check(dir, {"site.idx", "Location=/top"});
    std::string set = line_after(first, "  sets cookie: ");
    // Cuts the attributes off and keeps name=value, the part a browser sends back. The check on ";
    // Path=" below holds only if that attribute follows the pair directly.
    const std::string cookie = set.substr(0, set.find(';'));
    kuv::visit_list list{};
    ASSERT_EQ(kuv::read_visit_cookies(cookie.c_str(), list), kuv::cookie_state::read) << first;
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(set.find("; Path=/cgi-bin/kuv.cgi; Max-Age="), cookie.size()) << set;
    EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Lax")) << set;
    // The same cookie with its window over long ago.
    const std::string over = cookie.substr(0, cookie.find(':')) + ":1";
    // An empty value with Max-Age=0 makes a browser drop the cookie. The leading spaces and the
    // line feed are part of the text, so only a whole line matches.
    const std::string old_expired = "  sets cookie: kuv_counted=; Path=/cgi-bin/kuv.cgi; Max-Age=0\n";

    // The number after the colon is the end of the window in minutes since 1970: the 1 in over is
    // reported as 00:01 UTC. Of the two malformed cookies, expires_old is set just for the one
    // named kuv_counted.
    struct row { std::string cookie, location, number, repeat; bool expires_old; };
    const row rows[] = {
        {"", "/top", "42 (line 5 holds 41, INCREMENT 1)",
         "counted: the request has no cookie of the counter (REPEAT 10)", false},
        {"a=b; " + cookie, "/top", "41 (line 5 holds 41, INCREMENT 1: not counted again)",
         "not counted: this location's cookie holds until ", false},
        {over, "/top", "42 (line 5 holds 41, INCREMENT 1)",
         "counted again: the window of this location's cookie ended 1970-01-01 00:01 UTC (REPEAT 10)", false},
        {cookie, "/diary", "1 (no line for \"/diary\" yet: a hit adds one, starting at INITIAL 1)",
         "counted: no cookie of the counter is for this location (REPEAT 10)", false},
        {"kuv_counted=<b>", "/top", "42 (line 5 holds 41, INCREMENT 1)",
         "counted: the counter's cookies are malformed, too long or of an older version, and are ignored "
         "(REPEAT 10)", true},
        {"kuv_5c03e1a9b27d=<b>", "/top", "42 (line 5 holds 41, INCREMENT 1)",
         "counted: the counter's cookies are malformed, too long or of an older version, and are ignored "
         "(REPEAT 10)", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cookie);
        std::vector<std::string> args = {"site.idx", "Location=" + r.location};
        if (!r.cookie.empty()) args.insert(args.begin(), {"--cookie", r.cookie});
        std::string out = check(dir, args);
        EXPECT_EQ(line_after(out, "  number: "), r.number) << out;
        // Compared by its beginning, since the time after "holds until" depends on when the test
        // runs.
        EXPECT_TRUE(line_after(out, "  repeat: ").starts_with(r.repeat)) << out;
        EXPECT_EQ(out.find("<b>"), std::string::npos); // a foreign cookie is never shown
        // A hit that is kept out must set no cookie, and a counted one must set one.
        EXPECT_EQ(line_after(out, "  sets cookie: ").empty(), r.repeat.starts_with("not counted"));
        EXPECT_EQ(out.find(old_expired) != std::string::npos, r.expires_old) << out;
    }
    // The file still holds 41 after all the rows, which is why each of them could start from the
    // same count.
    EXPECT_EQ(dir.read("site.idx"), index);
}

TEST(CheckRepeat, SilentWithoutRepeat) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=COUNTer\n0000000041 /top\n");
    // The cookie is passed although the index has no REPEAT: even then the output must not mention
    // it.
    std::string out = check(dir, {"--cookie", "kuv_5c03e1a9b27d=000000000001:1", "site.idx", "Location=/top"});
    EXPECT_EQ(out.find("repeat"), std::string::npos) << out;
    EXPECT_EQ(out.find("REPEAT"), std::string::npos) << out;
    EXPECT_EQ(out.find("cookie"), std::string::npos) << out;
}

} // namespace
