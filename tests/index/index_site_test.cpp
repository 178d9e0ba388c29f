// The 21-line example site, run through build/kuv.cgi as real CGI requests:
// a site directory with cgi-bin/ as the working directory and
// kuv_index/kuv.idx beside it, so the built-in "../kuv_index/kuv.idx" is found.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fonts/digits.h"
#include "support.h"

namespace {

// Sends CGI requests to a small counter site and checks both what comes back and what is left in
// the index file. Each test builds a site from index text and sends requests through it, then
// compares messages, picture sizes or the stored counter lines. The index file is the only state
// that passes between requests, so a test that needs known counts starts with a site of its own.
const std::string example_script =
    "#!kuv.cgi counters of one site\n"
    "; settings for every page\n"
    "=Width\n"
    "6\n"
    "=Location\n"
    "/top\n"
    "=IF=Mode\n"
    "1\n"
    "=DIgits\n"
    "2\n"
    "=ELSE\n"
    "=DIgits\n"
    "0\n"
    "=ENDIF\n"
    "=ADDRess\n"
    "10.[0-63].[0-255].[0-255]\n"
    "=INCrement\n"
    "0\n"
    "=COUNTer\n";
const std::string example_counters = "0000000041 /top\n0000000007 /diary\n";

struct site : kuv_test::cgi_site {
    explicit site(const std::string &index) : cgi_site(index.c_str()) {}
    kuv_test::process_result request(const std::string &address, const std::string &query) const {
        return run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"REMOTE_ADDR", address}});
    }
};

// The report a DEBUG query gives after the script has run.
std::string report(const site &where, const std::string &address, const std::string &query,
                   const std::string &tag) {
    return kuv_test::message_of(where.request(address, query + "DEBUG=" + tag).out);
}

struct example_request {
    const char *name;
    const char *address;
    const char *query;
    std::map<std::string, std::string> reports; // tag -> report
    // The DIgits value the row should end up with, used to look up the font whose size the picture
    // must match.
    int font;
    std::string counters_after;
};

TEST(ExampleSite, RequestsReachTheirSettingsAndCounts) {
    const example_request cases[] = {
        {"inside, Mode 1",
         "10.1.2.3",
         "Mode=1",
         {{"Width", "WIDTH: 6"}, {"Location", "LOCATION: \"/top\""}, {"DIgits", "DIGITS: 2"},
          {"INCrement", "INCREMENT: 0"}},
         2,
         "0000000041 /top\n0000000007 /diary\n"},
        {"outside, no query",
         "192.168.5.5",
         "",
         {{"Width", "WIDTH: 6"}, {"Location", "LOCATION: \"/top\""}, {"DIgits", "DIGITS: 0"},
          {"INCrement", "INCREMENT: 1"}},
         0,
         "0000000042 /top\n0000000007 /diary\n"},
        {"outside, a new location",
         "192.168.5.5",
         "Location=/new",
         {{"Location", "LOCATION: \"/new\""}, {"INCrement", "INCREMENT: 1"}},
         0,
         "0000000041 /top\n0000000007 /diary\n0000000001 /new\n"},
    };
    for (const example_request &row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh site for each row, so every expected count starts from 41 and 7.
        site where(example_script + example_counters);
        std::string separator = *row.query ? "&" : "";
        for (const auto &[tag, expected] : row.reports)
            EXPECT_EQ(report(where, row.address, row.query + separator, tag), expected) << tag;
        EXPECT_EQ(where.index(), example_script + example_counters); // reports count nothing

        kuv_test::process_result answer = where.request(row.address, row.query);
        EXPECT_EQ(answer.status, 0);
        kuv_test::decoded_gif picture = kuv_test::decode_gif(kuv_test::split_answer(answer.out).body);
        ASSERT_TRUE(picture.ok) << picture.error;
        const kuv::gif_image &font = *kuv::get_digits(static_cast<unsigned>(row.font));
        // Width 6 gives six digits side by side; the height is a tenth of the font image's.
        EXPECT_EQ(picture.screen_width, static_cast<int>(6 * font.width));
        EXPECT_EQ(picture.screen_height, static_cast<int>(font.height / 10));
        EXPECT_EQ(where.index(), example_script + row.counters_after);
    }
}

TEST(ExampleSite, RestrictionTwoRefusesBeforeTheQuery) {
    site where("#!kuv.cgi\n=RESTRICTion\n2\n=Location\n/top\n=COUNTer\n0000000041 /top\n");
    EXPECT_EQ(kuv_test::message_of(where.request("10.1.2.3", "Foo=1").out),
              "No Permission To Use This Counter");
    EXPECT_EQ(where.index(), "#!kuv.cgi\n=RESTRICTion\n2\n=Location\n/top\n=COUNTer\n0000000041 /top\n");
}

TEST(ExampleSite, ScriptErrorsAnswerWithTheirPicture) {
    site where("#!kuv.cgi\n=Width\n5\n=Frobnicate\n=COUNTer\n");
    kuv_test::process_result answer = where.request("10.1.2.3", "");
    EXPECT_EQ(answer.status, 0);
    // The number in the message is the line of the index file: "#!kuv.cgi" is 1, "=Width" 2, its
    // value 3 and "=Frobnicate" 4.
    EXPECT_EQ(kuv_test::message_of(answer.out), "kuv.idx(4): \"Frobnicate\" Is Unknown TAG Name");
}

TEST(ExampleSite, ManyRequestsCountExactly) {
    // No counter line exists yet, so the processes also race to create it; a second /top line or a
    // lost hit would break the final comparison.
    site where("#!kuv.cgi\n=Location\n/top\n=COUNTer\n");
    constexpr int processes = 8, hits = 25;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // A failed EXPECT here would be recorded only in the child's copy of memory, so the
            // exit status carries the result. _exit also keeps the child from running the
            // destructor of its copy of the site.
            for (int hit = 0; hit < hits; ++hit)
                if (where.request("10.1.2.3", "").status != 0) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 8 processes of 25 hits make 200, in a single line.
    EXPECT_EQ(where.index(), "#!kuv.cgi\n=Location\n/top\n=COUNTer\n0000000200 /top\n");
}

} // namespace
