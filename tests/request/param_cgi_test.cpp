// The request parameters seen from outside: build/kuv.cgi run as a CGI
// process with a clean environment, its answer decoded and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fonts/digits.h"
#include "support.h"

namespace {

using variables = std::map<std::string, std::string>;

// The site, with a second index file below the index directory.
struct site : kuv_test::cgi_site {
    // The nested file gives the index test a permitted name with a directory in it.
    site() { write_index("sub/site.idx", "#!kuv.cgi\n=Width\n7\n=COUNTer\n"); }
};

// The answer is one picture, delivered like a counter picture.
std::string message_of(const kuv_test::process_result &result) {
    // Refusals are pictures too, so even an error must end with status 0, write nothing to
    // standard error and carry an image header. Every test that reads its message through here
    // checks that as well.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(kuv_test::split_answer(result.out).header.rfind("Content-type: image/gif\n", 0), 0u);
    return kuv_test::message_of(result.out);
}

variables get(const std::string &query) {
    return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"PATH", "/usr/bin:/bin"}};
}

using kuv_test::help_listing;

// The query may come from QUERY_STRING, from standard input for POST, or from the command line
// when no request method is set.
TEST(CgiRequest, EachWayOfGivingTheQueryIsAnswered) {
    site s;
    EXPECT_EQ(message_of(s.run(get("Help"))), help_listing);
    // Settings are read from left to right, and DEBUG answers at once: here it reports the default
    // 5 because Width=3 comes after it. The next query has them the other way round and reports 3.
    EXPECT_EQ(message_of(s.run({{"REQUEST_METHOD", "POST"}}, {}, "DEBUG=Width&Width=3\r\nHelp\n")),
              "WIDTH: 5");
    EXPECT_EQ(message_of(s.run({}, {"Width=3&DEBUG=W"})), "WIDTH: 3");
    EXPECT_EQ(message_of(s.run({{"REQUEST_METHOD", "HEAD"}})), "Unknown Request Method \"HEAD\"");
}

TEST(CgiRequest, NphNameWritesItsOwnStatusLine) {
    site s;
    // The same program is run under another name. The nph- at its start is what makes it write the
    // status line itself, with lines that end in CR LF.
    std::string link = s.cgi_bin + "/nph-kuv.cgi";
    std::filesystem::create_symlink(KUV_CGI_PATH, link);
    kuv_test::process_result result = s.run(get("DEBUG=Number"), {}, "", link);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n", 0), 0u);
    // With no number given the setting is -1, the value that the counter picture refuses as
    // missing.
    EXPECT_EQ(kuv_test::message_of(result.out), "NUMBER: -1");
}

TEST(CgiRequest, QuerySettingsShapeTheCounterPicture) {
    site s;
    kuv_test::process_result result = s.run({}, {"Number=123&Width=6&DIgits=2&Color=FF0000"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(result.out).body);
    ASSERT_TRUE(gif.ok) << gif.error;
    // The expected size comes from the font's own measures: six cells wide, although the number
    // has three digits, and a tenth of the strip high.
    const kuv::gif_image &font = kuv::default_digits[2];
    EXPECT_EQ(gif.screen_width, static_cast<int>(6 * font.width));
    EXPECT_EQ(gif.screen_height, static_cast<int>(font.height / 10));
    ASSERT_GE(gif.palette.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(gif.palette.begin() + 21, gif.palette.begin() + 24),
              (std::vector<uint8_t>{0xFF, 0x00, 0x00})); // the font's white takes the colour
}

TEST(CgiRequest, RefusedValuesAnswerWithTheirMessage) {
    site s;
    struct row { const char *query; const char *message; };
    // The query is stricter than the picture code: a width of 11 is refused here, while the
    // drawing itself would cut it to ten cells. In the last row the bad Mode is answered before
    // Help is reached.
    const row rows[] = {
        {"Width=11", "Query String: 11 Is Invalid Width"},
        {"Color=FF000", "Query String: \"FF000\" Invalid Color Format"},
        {"Foo=1", "Query String: \"Foo\" Is Unknown TAG Name"},
        {"HOST=x", "Query String: \"HOST\" TAG Cannot Be Used"},
        {"Unit=65536", "Query String: 65536 Is Invalid Unit"},
        {"Mode=-1&Help", "Query String: Minus Mode -1 Is Used"},
    };
    for (const row &r : rows) EXPECT_EQ(message_of(s.run(get(r.query))), r.message) << r.query;
}

TEST(CgiRequest, QueryIndexMustStayBelowTheIndexDirectory) {
    site s;
    // The three names leave the directory in different ways: by an absolute path, by a leading ..
    // and by a .. further in, where a/.. cancels out and the second one climbs above the start.
    for (const char *name : {"/etc/passwd", "../x.idx", "a/../../x.idx"})
        EXPECT_EQ(message_of(s.run(get(std::string("INDex=") + name))),
                  std::string("Query String: \"") + name + "\" Is Not A Permitted Index File Name");
    EXPECT_EQ(message_of(s.run(get("INDex=sub/site.idx&DEBUG=INDex"))), "INDEX: \"sub/site.idx\"");
}

// The report must not tell a hidden variable from one that does not exist, so the answer for a
// variable that is set says it is not defined.
TEST(CgiRequest, QueryEnvironmentReportHidesTheServersOwnVariables) {
    site s;
    variables set = get("ENV=SECRET_TOKEN");
    set["SECRET_TOKEN"] = "hunter2-secret";
    EXPECT_EQ(message_of(s.run(set)), "ENV: \"SECRET_TOKEN\" Is Not Defined");

    // An empty name asks for the list of variables instead of a single one.
    set["QUERY_STRING"] = "ENV=";
    std::string report = message_of(s.run(set));
    // Finding QUERY_STRING proves that the list was really written; without this, the two checks
    // for absence below would also pass on an empty report.
    EXPECT_NE(report.find("QUERY_STRING=ENV="), std::string::npos) << report;
    EXPECT_EQ(report.find("SECRET_TOKEN"), std::string::npos) << report;
    EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
}

// The answer leaves through a buffer of its own: a picture larger than the
// buffer goes out in several writes, a server-push roll is sent before each
// pause, and every byte must arrive once and in order.
TEST(CgiRequest, AnswersArriveWholeHoweverTheyAreCutIntoWrites) {
    site s;
    struct row {
        const char *query;
        size_t parts;        // pictures in the answer
        int width, height;   // of each picture
        size_t longer_than;  // bytes of the whole answer
    };
    // The widths are cells * 16: six, ten and the default five. Unit 2000 makes a canvas of 160 *
    // 2000 pixels, whose answer must exceed 65536 bytes even when compressed. The push roll sends
    // 17 pictures.
    const row rows[] = {
        {"Number=5&Width=6", 1, 96, 16, 1000},
        {"Number=1234567890&Width=10&Unit=2000", 1, 160, 2000, 1u << 16},
        {"Number=5&Progress=on&ANimation=S&DELay=1", 17, 80, 16, 1000},
    };
    constexpr char part_head[] = "--kuv.cgi\nContent-type: image/gif\n\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        kuv_test::process_result result = s.run(get(r.query));
        ASSERT_EQ(result.status, 0);
        // The length is checked so that a row cannot pass with an answer too short to put the
        // buffer to work.
        EXPECT_GT(result.out.size(), r.longer_than);
        std::string body = kuv_test::split_answer(result.out).body;
        std::vector<std::string> pictures;
        if (r.parts == 1) {
            pictures.push_back(body);
        } else {
            const std::string closing = "--kuv.cgi--\n";
            ASSERT_GE(body.size(), closing.size());
            // The closing line must be the very last bytes, which shows that the end of the stream
            // was sent too. Its length is then taken off the last picture.
            EXPECT_EQ(body.substr(body.size() - closing.size()), closing);
            // Each picture runs from the end of its head to the next head, or to the closing line
            // for the last one. The head is 35 bytes, so with heads at 0 and 500 the picture is
            // bytes 35 to 498, and byte 499 is the newline that is left out.
            for (size_t at = body.find(part_head); at != std::string::npos;) {
                size_t start = at + strlen(part_head);
                at = body.find(part_head, start);
                size_t end = at == std::string::npos ? body.size() - closing.size() : at;
                pictures.push_back(body.substr(start, end - 1 - start)); // less the '\n'
            }
        }
        // A lost or repeated part changes this count, and bytes lost inside a picture should show
        // when it is decoded below.
        ASSERT_EQ(pictures.size(), r.parts);
        for (const std::string &picture : pictures) {
            kuv_test::decoded_gif gif = kuv_test::decode_gif(picture);
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(gif.screen_width, r.width);
            EXPECT_EQ(gif.screen_height, r.height);
        }
    }
}

} // namespace
