// The program under real HTTP servers, as a site owner runs it: lighttpd and
// Apache started from generated configurations, the site laid out with
// cgi-bin/ and kuv_index/ side by side, curl as the browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "server_harness.h"

namespace {

using kuv_server::fetch;
using kuv_server::header_value;
using kuv_server::http_answer;
using kuv_server::http_server;
using kuv_server::server_kind;
using kuv_server::site;

constexpr const char *plain_index = "#!kuv.cgi test site\n=COUNTer\n";

class server_test : public ::testing::Test {
protected:
    // Starts a server of `kind` on a fresh site; skips or fails the test
    // (under CI) when the server or curl is not installed.
    void start(server_kind kind, const std::string &index_text = plain_index) {
        std::string missing = kuv_server::missing_programs(kuv_server::programs_of(kind));
        if (!missing.empty()) {
            if (kuv_server::tools_required()) FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        site_ = std::make_unique<site>(index_text);
        server_ = std::make_unique<http_server>(kind, *site_);
    }
    http_answer get(const std::string &path) { return fetch(server_->url(path)); }

    std::unique_ptr<site> site_;
    std::unique_ptr<http_server> server_;
};

class each_server : public server_test, public ::testing::WithParamInterface<server_kind> {
protected:
    void SetUp() override { start(GetParam()); }
};

// Every answer, counter or message, is a GIF that no cache may keep.
kuv_test::decoded_gif expect_picture(const http_answer &answer) {
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.code, 200) << answer.header;
    EXPECT_EQ(header_value(answer.header, "Content-type"), "image/gif") << answer.header;
    EXPECT_EQ(header_value(answer.header, "Cache-Control"),
              "no-cache, no-store, max-age=0, must-revalidate") << answer.header;
    EXPECT_EQ(header_value(answer.header, "Pragma"), "no-cache") << answer.header;
    EXPECT_EQ(header_value(answer.header, "Expires"), "Thu, 01 Jan 1970 00:00:00 GMT") << answer.header;
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    EXPECT_TRUE(gif.ok && !gif.frames.empty()) << gif.error;
    if (gif.frames.empty()) gif.frames.emplace_back();
    return gif;
}

std::string message_in(const http_answer &answer) {
    return kuv_test::read_message(expect_picture(answer).frames[0]);
}

TEST_P(each_server, CountsEveryHitOfAPage) {
    for (const char *shown : {"00001", "00002", "00003"}) {
        kuv_test::decoded_gif gif = expect_picture(get("/cgi-bin/kuv.cgi?Location=/home"));
        EXPECT_EQ(kuv_server::read_digits(gif.frames[0]), shown);
    }
    EXPECT_EQ(site_->index(), std::string(plain_index) + "0000000003 /home\n");
}

TEST_P(each_server, BadRequestsAnswerWithMessagePictures) {
    struct row {
        const char *query, *message;
    };
    const row rows[] = {
        {"Location=/home&Width=11", "Query String: 11 Is Invalid Width"},
        {"Location=/home&Foo=1", "Query String: \"Foo\" Is Unknown TAG Name"},
        {"Location=/home&HOST=x", "Query String: \"HOST\" TAG Cannot Be Used"},
        {"INDex=../x.idx&Location=/home", "Query String: \"../x.idx\" Is Not A Permitted Index File Name"},
        {"ENVironment=SECRET_TOKEN", "ENV: \"SECRET_TOKEN\" Is Not Defined"},
        {"Width=3", "Location Is Not Set"},
    };
    for (const row &r : rows)
        EXPECT_EQ(message_in(get(std::string("/cgi-bin/kuv.cgi?") + r.query)), r.message) << r.query;
    EXPECT_EQ(site_->index(), plain_index);
}

// Where the index file allows it, a badge service's fetch with JSON=yes gets
// the count as JSON that no cache may keep; without the query, the picture.
TEST_P(each_server, JsonBadgeWhereTheIndexFileAllowsIt) {
    const std::string index = "#!kuv.cgi\n=JSON\nallow\n=COUNTer\n0000000041 /home\n";
    site_->write_index(index);
    http_answer answer = get("/cgi-bin/kuv.cgi?Location=/home&JSON=yes");
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.code, 200) << answer.header;
    EXPECT_EQ(header_value(answer.header, "Content-type"), "application/json") << answer.header;
    EXPECT_EQ(header_value(answer.header, "Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate")
        << answer.header;
    EXPECT_EQ(answer.body, "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"42\",\"color\":\"blue\"}\n");
    kuv_test::decoded_gif gif = expect_picture(get("/cgi-bin/kuv.cgi?Location=/home"));
    EXPECT_EQ(kuv_server::read_digits(gif.frames[0]), "00043");
    EXPECT_EQ(site_->index(), "#!kuv.cgi\n=JSON\nallow\n=COUNTer\n0000000043 /home\n");
}

TEST_P(each_server, QueryEnvironmentReportHidesWhatTheServerSets) {
    std::string report = message_in(get("/cgi-bin/kuv.cgi?ENVironment"));
    EXPECT_NE(report.find("REQUEST_METHOD=GET"), std::string::npos) << report;
    EXPECT_NE(report.find("QUERY_STRING=ENVironment"), std::string::npos) << report;
    EXPECT_EQ(report.find("SECRET_TOKEN"), std::string::npos) << report;
    EXPECT_EQ(report.find(http_server::secret_value), std::string::npos) << report;

    // The server does hand the variable on: the site owner's own script sees it.
    site_->write_index("#!kuv.cgi\n=ENVironment\nSECRET_TOKEN\n=COUNTer\n");
    EXPECT_EQ(message_in(get("/cgi-bin/kuv.cgi")),
              std::string("SECRET_TOKEN=") + http_server::secret_value);
}

// The line feeds of text that do not follow a CR.
int bare_line_feeds(const std::string &text) {
    int bare = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        bare += at == 0 || text[at - 1] != '\r';
    return bare;
}

// The program's parts of a server-push roll from 199 to 200 as they came in.
struct push_roll {
    http_answer answer; // header and whole body
    std::vector<kuv_server::push_part> parts;
    double first_ms = 0, last_ms = 0; // when the first and the last part had arrived
};

push_roll fetch_push(const http_server &server, const std::string &program, const char *delays) {
    kuv_server::timed_body timed = kuv_server::fetch_streaming(
        server.url("/cgi-bin/" + program + "?Number=200&Progress=on&ANimation=S&DELay=" + delays));
    push_roll roll;
    roll.answer.header = timed.header;
    roll.answer.body = timed.whole();
    roll.parts = kuv_server::split_push(roll.answer.body, "kuv.cgi");
    if (!roll.parts.empty()) {
        roll.first_ms = timed.arrival_of(roll.parts.front().end_offset - 1);
        roll.last_ms = timed.arrival_of(roll.parts.back().end_offset - 1);
    }
    return roll;
}

void expect_push_roll(const push_roll &roll, int pause_sum_ms) {
    EXPECT_EQ(header_value(roll.answer.header, "Content-type"), "multipart/x-mixed-replace;boundary=kuv.cgi")
        << roll.answer.header;
    EXPECT_EQ(header_value(roll.answer.header, "Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate");
    // Font 0 has 16 rows per glyph: a roll has 17 frames.
    ASSERT_EQ(roll.parts.size(), 17u);
    for (size_t i = 0; i < roll.parts.size(); ++i) {
        EXPECT_EQ(roll.parts[i].header, "Content-type: image/gif\n") << "part " << i;
        kuv_test::decoded_gif gif = kuv_test::decode_gif(roll.parts[i].body);
        ASSERT_TRUE(gif.ok && gif.frames.size() == 1) << "part " << i << ": " << gif.error;
        if (i == 0) {
            EXPECT_EQ(kuv_server::read_digits(gif.frames[0]), "00199");
        } else if (i == 16) {
            EXPECT_EQ(kuv_server::read_digits(gif.frames[0]), "00200");
        }
    }
    EXPECT_TRUE(roll.answer.body.ends_with("\n--kuv.cgi--\n"));
    // The parts come in as they are made, not in one lump at the end. Only a
    // lower bound: a busy machine may make the pauses longer, never shorter.
    EXPECT_GE(roll.last_ms - roll.first_ms, 0.8 * pause_sum_ms)
        << "first part at " << roll.first_ms << " ms, last at " << roll.last_ms << " ms";
}

TEST_P(each_server, ServerPushArrivesPartByPart) {
    // Under Apache the nph- name passes the stream on untouched; lighttpd
    // streams a plain CGI answer with server.stream-response-body.
    bool nph = GetParam() == server_kind::apache;
    push_roll roll = fetch_push(*server_, nph ? "nph-kuv.cgi" : "kuv.cgi", "300,20");
    // A pause follows each part but the last: 300 ms, then 15 times 20 ms.
    expect_push_roll(roll, 300 + 15 * 20);
    if (nph) {
        EXPECT_TRUE(roll.answer.header.starts_with("HTTP/1.0 200 OK\r\n")) << roll.answer.header;
        EXPECT_EQ(bare_line_feeds(roll.answer.header), 0) << roll.answer.header;
    }
}

TEST_P(each_server, ParallelClientsCountExactly) {
    constexpr int clients = 8, hits = 100;
    // curl's URL range makes each client send its 100 requests one after
    // another; Mode is a number that the plain index file does not test.
    std::string url = server_->url("/cgi-bin/kuv.cgi?Location=/busy&Mode=[1-" + std::to_string(hits) + "]");
    std::vector<kuv_server::process_result> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            results[i] = kuv_server::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}\n", url}, 120000);
        });
    for (std::thread &thread : threads) thread.join();
    std::string all_ok;
    for (int i = 0; i < hits; ++i) all_ok += "200\n";
    for (const kuv_server::process_result &result : results) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, all_ok);
    }
    EXPECT_EQ(site_->index(), std::string(plain_index) + "0000000800 /busy\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, each_server,
                         ::testing::Values(server_kind::lighttpd, server_kind::apache),
                         [](const ::testing::TestParamInfo<server_kind> &param) {
                             return std::string(kuv_server::name_of(param.param));
                         });

TEST_F(server_test, NphNameWritesTheProgramsStatusLineUnderApache) {
    start(server_kind::apache);
    if (IsSkipped() || HasFatalFailure()) return;
    http_answer answer = get("/cgi-bin/nph-kuv.cgi?Number=5");
    // Apache's own status line would be HTTP/1.1 with a Date and a Server
    // line; the program's is HTTP/1.0, and the client gets its head as the
    // program wrote it, every line in CR LF.
    EXPECT_EQ(answer.header, kuv_test::crlf_lines(std::string("HTTP/1.0 200 OK\nContent-type: image/gif\n") +
                                                  kuv_test::no_cache_lines + "\n"));
    EXPECT_EQ(header_value(answer.header, "Server"), "");
    EXPECT_EQ(kuv_server::read_digits(expect_picture(answer).frames[0]), "00005");
}

// The processes running this site's copy of the program, found by the
// program file they run.
int running_copies(const std::string &program) {
    int found = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == program) ++found;
    }
    return found;
}

// A page asking for a pause of 24 days between the parts of a server push:
// once the client has left, the process must not stay behind for longer
// than one pause of at most 10 s.
TEST_F(server_test, ServerPushProcessEndsSoonAfterTheClientLeaves) {
    start(server_kind::lighttpd);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string program = site_->path("cgi-bin/kuv.cgi");
    http_answer answer =
        fetch(server_->url("/cgi-bin/kuv.cgi?Number=200&Progress=on&ANimation=S&DELay=2147483647"),
              {"--max-time", "1"});
    EXPECT_TRUE(answer.body.find("--kuv.cgi\nContent-type: image/gif\n") != std::string::npos)
        << "the first part arrives before the pause";
    // Polled in steps for at most 11 s; the process sleeps in its pause.
    int left = running_copies(program);
    for (int step = 0; step < 110 && left > 0; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = running_copies(program);
    }
    EXPECT_EQ(left, 0) << "the program still runs 11 s after the client left";
}

// Any file under the document root can be named as the index file through
// PATH_INFO; one that a visitor uploaded must not show what the server sets
// nor what the client sent in its cookie, and messages name it by PATH_INFO.
// Apache translates PATH_INFO under the document root (lighttpd under the
// alias's directory).
TEST_F(server_test, UploadedIndexFileSeesNoSecretsUnderApache) {
    start(server_kind::apache);
    if (IsSkipped() || HasFatalFailure()) return;
    site_->write("htdocs/uploads/notes.txt", "#!kuv.cgi\n=ENVironment\n\"\"\n=COUNTer\n");
    http_answer answer = fetch(server_->url("/cgi-bin/kuv.cgi/uploads/notes.txt?Location=/a"),
                               {"-H", "Cookie: session=kuv-test-cookie"});
    std::string report = message_in(answer);
    EXPECT_NE(report.find("PATH_INFO=/uploads/notes.txt"), std::string::npos) << report;
    EXPECT_EQ(report.find(http_server::secret_value), std::string::npos) << report;
    EXPECT_EQ(report.find("kuv-test-cookie"), std::string::npos) << report;
    EXPECT_EQ(report.find(site_->root()), std::string::npos) << report;

    site_->write("htdocs/uploads/notes.txt", "#!kuv.cgi\n=ENVironment\nSECRET_TOKEN\n=COUNTer\n");
    EXPECT_EQ(message_in(get("/cgi-bin/kuv.cgi/uploads/notes.txt")), "ENV: \"SECRET_TOKEN\" Is Not Defined");
    EXPECT_EQ(message_in(get("/cgi-bin/kuv.cgi/nothing/here")), "Cannot Open Index File \"/nothing/here\"");
}

} // namespace
