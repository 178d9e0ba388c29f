// The program as FastCGI workers under real servers, set up as
// docs/install.md tells a site owner: nginx (fastcgi_pass) and Apache
// (mod_proxy_fcgi) to workers on a unix socket, lighttpd starting them
// itself. Each answer must be what a CGI run of the program would give.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fastcgi_server_harness.h"

namespace {

using kuv_server::fastcgi_kind;
using kuv_server::fastcgi_server;
using kuv_server::fetch;
using kuv_server::header_value;
using kuv_server::http_answer;
using kuv_server::site;

constexpr const char *plain_index = "#!kuv.cgi test site\n=COUNTer\n";

class fastcgi_test : public ::testing::TestWithParam<fastcgi_kind> {
protected:
    // Starts the server over the workers for one site, or two; skips or
    // fails the test (under CI) when a program it needs is not installed.
    void start(const std::string &index_text = plain_index, bool two_sites = false) {
        std::string missing = kuv_server::missing_programs(kuv_server::programs_of(GetParam()));
        if (!missing.empty()) {
            if (kuv_server::tools_required()) FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        site_ = std::make_unique<site>(index_text);
        if (two_sites) second_ = std::make_unique<site>(index_text);
        server_ = std::make_unique<fastcgi_server>(GetParam(), *site_, second_.get());
    }
    http_answer get(const std::string &query, const std::vector<std::string> &extra = {}) {
        return fetch(server_->url("/cgi-bin/kuv.cgi?" + query), extra);
    }

    std::unique_ptr<site> site_, second_;
    std::unique_ptr<fastcgi_server> server_;
};

// Every answer, counter or message, is a GIF that no cache may keep.
kuv_test::gif_frame expect_picture(const http_answer &answer) {
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.code, 200) << answer.header << answer.body.substr(0, 300);
    EXPECT_EQ(header_value(answer.header, "Content-type"), "image/gif") << answer.header;
    EXPECT_EQ(header_value(answer.header, "Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate")
        << answer.header;
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    EXPECT_TRUE(gif.ok && gif.frames.size() == 1) << gif.error;
    return gif.frames.empty() ? kuv_test::gif_frame{} : gif.frames[0];
}

std::string digits_of(const http_answer &answer) { return kuv_server::read_digits(expect_picture(answer)); }

TEST_P(fastcgi_test, ParallelClientsCountExactly) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    constexpr int clients = 8, hits = 200;
    // curl's URL range makes each client send its requests one after
    // another on one connection; Mode is a number the index file does not test.
    std::string url = server_->url("/cgi-bin/kuv.cgi?Location=/busy&Mode=[1-" + std::to_string(hits) + "]");
    std::vector<kuv_server::process_result> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            results[i] = kuv_server::run(
                {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{content_type}\n", url}, 120000);
        });
    for (std::thread &thread : threads) thread.join();
    std::string all_pictures;
    for (int i = 0; i < hits; ++i) all_pictures += "200 image/gif\n";
    for (const kuv_server::process_result &result : results) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, all_pictures);
    }
    EXPECT_EQ(site_->index(), std::string(plain_index) + "0000001600 /busy\n") << server_->log();
    EXPECT_EQ(digits_of(get("Location=/busy")), "01601");
}

TEST_P(fastcgi_test, BadRequestAnswersWithAMessagePicture) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(kuv_test::read_message(expect_picture(get("Location=/home&Width=11"))),
              "Query String: 11 Is Invalid Width");
    // The worker that drew the message serves the next request as before.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(digits_of(get("Location=/home")), "0000" + std::to_string(i + 1));
}

// The server writes the status line of every FastCGI answer: under an nph-
// name the program answers as under its plain one, and the client gets the
// server's own head.
TEST_P(fastcgi_test, NphNameAnswersAsThePlainName) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    http_answer answer = fetch(server_->url("/cgi-bin/nph-kuv.cgi?Number=5"));
    EXPECT_TRUE(answer.header.starts_with("HTTP/1.1 200")) << answer.header;
    EXPECT_EQ(kuv_server::read_digits(expect_picture(answer)), "00005");
    EXPECT_EQ(answer.body, get("Number=5").body);
}

// The reload filter's cookie reaches the browser through the server, and
// the browser's cookie reaches the program.
TEST_P(fastcgi_test, RepeatCookieComesAndGoesThroughTheServer) {
    start("#!kuv.cgi\n=REPEAT\n30\n=COUNTer\n");
    if (IsSkipped() || HasFatalFailure()) return;
    http_answer counted = get("Location=/r");
    EXPECT_EQ(digits_of(counted), "00001");
    std::string cookie = header_value(counted.header, "Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("kuv_")) << counted.header;
    EXPECT_NE(cookie.find("; Path=/cgi-bin/kuv.cgi; Max-Age="), std::string::npos) << cookie;

    http_answer reload = get("Location=/r", {"-H", "Cookie: " + cookie.substr(0, cookie.find(';'))});
    EXPECT_EQ(digits_of(reload), "00001");
    EXPECT_EQ(header_value(reload.header, "Set-Cookie"), "") << reload.header;
    EXPECT_EQ(digits_of(get("Location=/r")), "00002"); // another browser
    EXPECT_EQ(site_->index(), "#!kuv.cgi\n=REPEAT\n30\n=COUNTer\n0000000002 /r\n");
}

// One pool of workers serves two sites; each request's SCRIPT_FILENAME
// chooses the index file beside its own cgi-bin.
TEST_P(fastcgi_test, TwoSitesCountInTheirOwnIndexFiles) {
    start(plain_index, true);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto second = fastcgi_server::second_site();
    struct row {
        bool second;
        const char *shown;
    };
    const row rows[] = {{false, "00001"}, {true, "00001"}, {true, "00002"}, {false, "00002"}, {true, "00003"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.second ? "second site" : "first site");
        EXPECT_EQ(digits_of(get("Location=/home", r.second ? second : std::vector<std::string>{})), r.shown);
    }
    EXPECT_EQ(site_->index(), std::string(plain_index) + "0000000002 /home\n");
    EXPECT_EQ(second_->index(), std::string(plain_index) + "0000000003 /home\n");
}

// A server-push roll goes on part by part: each server must hand on what
// the worker writes as it comes (nginx's fastcgi_buffering off, lighttpd's
// stream-response-body, Apache's flushpackets).
TEST_P(fastcgi_test, ServerPushArrivesPartByPart) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    kuv_server::timed_body timed = kuv_server::fetch_streaming(
        server_->url("/cgi-bin/kuv.cgi?Number=200&Progress=on&ANimation=S&DELay=300,20"));
    EXPECT_EQ(header_value(timed.header, "Content-type"), "multipart/x-mixed-replace;boundary=kuv.cgi")
        << timed.header;
    std::vector<kuv_server::push_part> parts = kuv_server::split_push(timed.whole(), "kuv.cgi");
    // Font 0 has 16 rows per glyph: a roll has 17 frames.
    ASSERT_EQ(parts.size(), 17u) << server_->log();
    EXPECT_EQ(kuv_server::read_digits(kuv_test::decode_gif(parts.back().body).frames.at(0)), "00200");
    // A pause follows each part but the last: 300 ms, then 15 times 20 ms.
    // Only a lower bound: a busy machine may make the pauses longer.
    double first_ms = timed.arrival_of(parts.front().end_offset - 1);
    double last_ms = timed.arrival_of(parts.back().end_offset - 1);
    EXPECT_GE(last_ms - first_ms, 0.8 * (300 + 15 * 20)) << "first part at " << first_ms << " ms, last at "
                                                         << last_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(FastCGI, fastcgi_test,
                         ::testing::Values(fastcgi_kind::nginx, fastcgi_kind::lighttpd, fastcgi_kind::apache),
                         [](const ::testing::TestParamInfo<fastcgi_kind> &param) {
                             return std::string(kuv_server::name_of(param.param));
                         });

} // namespace
