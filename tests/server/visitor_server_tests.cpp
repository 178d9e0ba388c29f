// Visitors as a server sees them: lighttpd on [::1] passing IPv6 addresses
// to the address sections, curl's cookie jar and headless Chromium's
// reloads against REPEAT.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "browser_harness.h"
#include "server_harness.h"

namespace {

using kuv_server::fetch;
using kuv_server::http_server;
using kuv_server::loopback;
using kuv_server::server_kind;
using kuv_server::site;

bool lighttpd_missing(bool with_browser = false) {
    std::vector<std::string> needed = kuv_server::programs_of(server_kind::lighttpd);
    if (with_browser) needed.push_back("chromium");
    std::string missing = kuv_server::missing_programs(needed);
    if (missing.empty()) return false;
    if (kuv_server::tools_required()) ADD_FAILURE() << missing;
    return true;
}

std::string message_in(const kuv_server::http_answer &answer) {
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    return gif.ok && !gif.frames.empty() ? kuv_test::read_message(gif.frames[0]) : "<" + gif.error + ">";
}

std::string digits_of(const kuv_server::http_answer &answer) {
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    if (!gif.ok || gif.frames.empty()) return "<" + gif.error + ">";
    return kuv_server::read_digits(gif.frames.back());
}

TEST(Ipv6Visitors, AddressSectionsUnderLighttpdOnLoopback) {
    if (lighttpd_missing()) GTEST_SKIP();
    struct row { const char *pattern; bool counted; };
    const row rows[] = {
        {"::1", false}, {"::1/128", false}, {"::/0", false}, {"::/1", false},
        {"127.*.*.*", true}, {"127.0.0.0/8", true}, {"fe80::/10", true}, {"::2", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        site where("#!kuv.cgi\n=ADDRess\n" + std::string(r.pattern) + "\n=INCrement\n0\n=COUNTer\n0000000041 /top\n");
        http_server server(server_kind::lighttpd, where, loopback::ipv6);
        for (int hit = 0; hit < 2; ++hit) fetch(server.url("/cgi-bin/kuv.cgi?Location=/top"));
        EXPECT_EQ(digits_of(fetch(server.url("/cgi-bin/kuv.cgi?Location=/top"))), r.counted ? "00044" : "00041");
        EXPECT_EQ(message_in(fetch(server.url("/cgi-bin/kuv.cgi?DEBUG=ADDRess"))), "ADDRESS: ::1");
    }
}

// The jar's lines of our cookies: domain, flag, path, secure, expiry, name
// ("kuv_" and twelve digits), value.
std::string edit_jar(const std::string &jar, const std::function<std::string(const std::string &)> &change) {
    std::stringstream lines(jar);
    std::string edited;
    const size_t name_length = 1 + 4 + 12 + 1; // with the tabs around it
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("\tkuv_");
        if (at != std::string::npos && line[at + name_length - 1] == '\t')
            line = line.substr(0, at + name_length) + change(line.substr(at + name_length));
        edited += line + "\n";
    }
    return edited;
}

TEST(RepeatUnderServer, CurlCookieJarCountsOncePerWindow) {
    if (lighttpd_missing()) GTEST_SKIP();
    site where("#!kuv.cgi\n=REPEAT\n1\n=COUNTer\n");
    http_server server(server_kind::lighttpd, where);
    kuv_test::temp_dir client;
    const std::string jar = client.file("jar");
    auto hit = [&] { return fetch(server.url("/cgi-bin/kuv.cgi?Location=/top"), {"-b", jar, "-c", jar}); };

    kuv_server::http_answer first = hit();
    EXPECT_EQ(digits_of(first), "00001");
    EXPECT_NE(kuv_server::header_value(first.header, "Set-Cookie"), "") << first.header;
    for (int reload = 0; reload < 3; ++reload) {
        kuv_server::http_answer again = hit();
        EXPECT_EQ(digits_of(again), "00001");
        EXPECT_EQ(kuv_server::header_value(again.header, "Set-Cookie"), "") << again.header;
    }
    EXPECT_EQ(where.index(), "#!kuv.cgi\n=REPEAT\n1\n=COUNTer\n0000000001 /top\n");

    // The window over, as the jar would hold it two minutes later: the entry
    // ends at the current minute. The browser still sends the cookie.
    std::string held;
    {
        std::ifstream in(jar);
        std::stringstream text;
        text << in.rdbuf();
        held = text.str();
    }
    ASSERT_NE(edit_jar(held, [](const std::string &) { return "edited"; }), held) << held;
    std::string minute = std::to_string(time(nullptr) / 60);
    std::ofstream(jar) << edit_jar(held, [&](const std::string &value) {
        return value.substr(0, value.find(':') + 1) + minute;
    });
    kuv_server::http_answer later = hit();
    EXPECT_EQ(digits_of(later), "00002");
    EXPECT_NE(kuv_server::header_value(later.header, "Set-Cookie"), "");
    EXPECT_EQ(digits_of(hit()), "00002");
    EXPECT_EQ(where.index(), "#!kuv.cgi\n=REPEAT\n1\n=COUNTer\n0000000002 /top\n");
}

// The ten pictures of a page load at once, each sending the cookies the
// browser holds at that moment: each answer's cookie must stand beside the
// others', not replace them.
TEST(RepeatInBrowser, FiveLoadsOfAPageOfTenCountersCountEachOnce) {
    if (lighttpd_missing(true)) GTEST_SKIP();
    const std::string script = "#!kuv.cgi\n=REPEAT\n30\n=COUNTer\n";
    site where(script);
    // The last counter has no window: it counts every load of the page.
    std::string page = "<!doctype html><html><body>";
    for (int counter = 0; counter < 10; ++counter)
        page += "<img src=\"/cgi-bin/kuv.cgi?Location=/page" + std::to_string(counter) + "\">";
    page += "<img src=\"/cgi-bin/kuv.cgi?Location=/loads&amp;REPEAT=0\"></body></html>\n";
    where.write("htdocs/index.html", page);
    http_server server(server_kind::lighttpd, where);
    kuv_browser::browser chromium;
    chromium.open(server.url("/"), 800, 80);
    for (int reload = 0; reload < 4; ++reload) chromium.reload();
    // The pictures load in any order, and so their lines are appended.
    std::map<std::string, int> counts;
    std::stringstream lines(where.index().substr(script.size()));
    for (std::string line; std::getline(lines, line);) counts[line.substr(11)] = std::stoi(line.substr(0, 10));
    std::map<std::string, int> expected = {{"/loads", 5}};
    for (int counter = 0; counter < 10; ++counter) expected["/page" + std::to_string(counter)] = 1;
    EXPECT_EQ(counts, expected) << where.index();
}

} // namespace
