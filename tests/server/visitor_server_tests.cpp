// Visitors as a server sees them: lighttpd on [::1] passing IPv6 addresses
// to the address sections, visitors behind a load balancer whose address the
// server's real-address module takes from X-Forwarded-For, curl's cookie
// jar and headless Chromium's reloads against REPEAT.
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

// The lines of docs/shared.md's balancer section for one server, in the
// indented blocks: Apache's RemoteIP... lines, lighttpd's extforward ones.
std::string balancer_lines(server_kind kind) {
    std::ifstream docs(KUV_SOURCE_DIR "/docs/shared.md");
    const std::string indent = "      ";
    std::string lines;
    for (std::string line; std::getline(docs, line);) {
        if (line.rfind(indent, 0) != 0) continue;
        line = line.substr(indent.size());
        bool apache = line.rfind("RemoteIP", 0) == 0;
        bool lighttpd = line.find("extforward") != std::string::npos;
        if (kind == server_kind::apache ? apache : lighttpd) lines += line + "\n";
    }
    return lines;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The docs' lines name the balancer 10.0.0.5. With this test's client
// (127.0.0.1) in its place, the client is the balancer and the header's
// address is the visitor's; as written, the client is a stranger whose
// header is forged, and it stays the local visitor that the sample index
// file does not count.
TEST(BalancedVisitors, RealAddressModulesTrustTheBalancerAloneWithTheSample) {
    const std::string balancer = "10.0.0.5";
    std::ifstream sample_file(KUV_SOURCE_DIR "/docs/sample.idx", std::ios::binary);
    const std::string sample(std::istreambuf_iterator<char>(sample_file), {});
    const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
    struct row {
        server_kind kind;
        bool client_is_balancer;
        const char *forwarded; // X-Forwarded-For
        const char *agent;
        const char *seen;      // DEBUG=ADDRess
        bool counted;
    };
    const row rows[] = {
        {server_kind::apache, true, "203.0.113.7", firefox.c_str(), "203.0.113.7", true},
        {server_kind::apache, true, "192.168.1.5", firefox.c_str(), "192.168.1.5", false},
        {server_kind::apache, true, "203.0.113.7", "curl/7.88.1", "203.0.113.7", false},
        {server_kind::apache, false, "203.0.113.7", firefox.c_str(), "127.0.0.1", false},
        {server_kind::lighttpd, true, "203.0.113.7", firefox.c_str(), "203.0.113.7", true},
        {server_kind::lighttpd, true, "192.168.1.5", firefox.c_str(), "192.168.1.5", false},
        {server_kind::lighttpd, false, "203.0.113.7", firefox.c_str(), "127.0.0.1", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(name_of(r.kind)) + (r.client_is_balancer ? ", from the balancer: " : ", forged: ") +
                     r.forwarded + " " + r.agent);
        std::string missing = kuv_server::missing_programs(kuv_server::programs_of(r.kind));
        if (!missing.empty()) {
            if (kuv_server::tools_required()) ADD_FAILURE() << missing;
            continue;
        }
        std::string config = balancer_lines(r.kind);
        ASSERT_NE(config.find(balancer), std::string::npos) << "docs/shared.md names no balancer:\n" << config;
        if (r.client_is_balancer) config = replaced(config, balancer, "127.0.0.1");
        if (r.kind == server_kind::apache)
            config = "LoadModule remoteip_module /usr/lib/apache2/modules/mod_remoteip.so\n" + config;
        // The page's line is there: a new one would need the sample's
        // NEWPAGES tally beside it, which the site's directory does not
        // let the server create.
        site where(sample + "0000000000 /balanced\n");
        http_server server(r.kind, where, loopback::ipv4, config);
        const std::vector<std::string> visitor = {"-A", r.agent, "-H", std::string("X-Forwarded-For: ") + r.forwarded};
        EXPECT_EQ(message_in(fetch(server.url("/cgi-bin/kuv.cgi?DEBUG=ADDRess"), visitor)),
                  std::string("ADDRESS: ") + r.seen) << server.log();
        EXPECT_EQ(digits_of(fetch(server.url("/cgi-bin/kuv.cgi?Location=/balanced"), visitor)),
                  r.counted ? "000001" : "000000");
        EXPECT_EQ(where.index().find("0000000001 /balanced\n") != std::string::npos, r.counted) << where.index();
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

namespace {

// The day in the zone of Kiritimati, UTC+14 all year, at `when`: the far
// side of the date line from UTC for ten hours of every day.
std::string kiritimati_day(time_t when) { return kuv_test::day_at_offset(when, 14); }

// A page that shows its total and today's hits, under lighttpd at the
// sample's restriction level: each view counts each line once, today's in
// the site's time zone.
TEST(TodaysHits, APageShowsItsTotalAndTodaysHitsEachCountedOncePerView) {
    if (lighttpd_missing()) GTEST_SKIP();
    const std::string script = "#!kuv.cgi\n=RESTRICTion\n1\n=TIMEZONE\nPacific/Kiritimati\n=COUNTer\n";
    site where(script + "0000000041 /top\n");
    http_server server(server_kind::lighttpd, where);
    time_t before = time(nullptr);
    for (int view = 1; view <= 3; ++view) {
        SCOPED_TRACE(view);
        EXPECT_EQ(digits_of(fetch(server.url("/cgi-bin/kuv.cgi?Location=/top"))), "0004" + std::to_string(1 + view));
        EXPECT_EQ(digits_of(fetch(server.url("/cgi-bin/kuv.cgi?Location=/top&PERIOD=day"))),
                  "0000" + std::to_string(view));
    }
    EXPECT_EQ(digits_of(fetch(server.url("/cgi-bin/kuv.cgi?Location=/top&PERIOD=day&PEEK=yes"))), "00003");
    // The query may not name the zone; the script's stays.
    EXPECT_EQ(message_in(fetch(server.url("/cgi-bin/kuv.cgi?TIMEZONE=UTC&Location=/top"))),
              "Query String: \"TIMEZONE\" TAG Cannot Be Used");
    time_t after = time(nullptr);
    std::string index = where.index();
    // Midnight may fall between the first hit and the last.
    const std::string one_day = script + "0000000044 /top\n0000000003 /top @" + kiritimati_day(before) + "\n";
    if (kiritimati_day(before) == kiritimati_day(after)) {
        EXPECT_EQ(index, one_day);
    } else {
        EXPECT_NE(index.find("/top @" + kiritimati_day(after)), std::string::npos) << index;
    }
}

} // namespace
