// PEEK=yes through build/kuv.cgi as real CGI requests: the count shown as a
// hit with INCrement 0 shows it, at every restriction level, with the index
// file left byte for byte as it was and no cookie set.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support.h"

namespace {

const std::string counters = "=COUNTer\n0000000041 /top\n0000000007 /diary\n";

struct site : kuv_test::cgi_site {
    explicit site(const std::string &index) : cgi_site(index.c_str()) {}
    kuv_test::process_result request(const std::string &query, const std::string &address = "192.0.2.7",
                                     const std::string &cookie = "") const {
        std::map<std::string, std::string> variables = {{"REQUEST_METHOD", "GET"},
                                                        {"QUERY_STRING", query},
                                                        {"REMOTE_ADDR", address},
                                                        {"SCRIPT_NAME", "/cgi-bin/kuv.cgi"}};
        if (!cookie.empty()) variables["HTTP_COOKIE"] = cookie;
        return run(variables);
    }
};

std::string sample_script() {
    std::ifstream sample(KUV_SOURCE_DIR "/docs/sample.idx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(sample), {});
}

// The script with its restriction level set to 0, where INCrement=0 in the
// query shows what a peek must show.
std::string at_level_zero(std::string script) {
    size_t at = script.find("=RESTRICTion\n1\n");
    if (at != std::string::npos) script.replace(at, 15, "=RESTRICTion\n0\n");
    return script;
}

struct peek_case {
    const char *name;
    std::string index;
    const char *peek_query;      // with PEEK=yes
    const char *reference_query; // the same at level 0 with INCrement=0
    const char *address;
    std::string message; // a refusal both must show, else empty
};

TEST(Peek, ShowsWhatAnUncountedHitShowsAndWritesNothing) {
    const std::string level1 = "#!kuv.cgi\n=RESTRICTion\n1\n=Width\n6\n=Location\n/top\n" + counters;
    const std::string level1_open = "#!kuv.cgi\n=RESTRICTion\n1\n=Width\n6\n" + counters;
    const std::string closed = "#!kuv.cgi\n=APPEND\nno\n=Location\n/top\n" + counters;
    const std::string sample = sample_script() + "0000000041 /top\n";
    const peek_case cases[] = {
        {"level 0", "#!kuv.cgi\n=Location\n/top\n" + counters, "PEEK=yes", "INCrement=0", "192.0.2.7", ""},
        {"level 0, the query's location", "#!kuv.cgi\n" + counters, "Location=/diary&PEEK=yes",
         "Location=/diary&INCrement=0", "192.0.2.7", ""},
        {"level 0, a roll asked for", "#!kuv.cgi\n=Location\n/top\n" + counters, "Progress=yes&PEEK=yes",
         "Progress=yes&INCrement=0", "192.0.2.7", ""},
        {"level 1, the script's location", level1, "PEEK=yes", "INCrement=0", "192.0.2.7", ""},
        // The script chose the location: the query's is ignored, peek or not.
        {"level 1, a location the script chose", level1, "Location=/diary&PEEK=yes", "INCrement=0",
         "192.0.2.7", ""},
        {"level 1, the query's location", level1_open, "PEEK=yes&Location=/diary",
         "INCrement=0&Location=/diary", "192.0.2.7", ""},
        // Other tags stay refused at level 1 beside a peek.
        {"level 1, other tags beside it", level1, "Width=9&PEEK=yes&INCrement=1&Progress=yes&Offset=5",
         "INCrement=0", "192.0.2.7", ""},
        {"level 1, an unknown location", level1_open, "Location=/new&PEEK=yes", "Location=/new&INCrement=0",
         "192.0.2.7", ""},
        {"the sample, a visitor", sample, "Location=/top&PEEK=yes", "Location=/top&INCrement=0",
         "192.0.2.7", ""},
        {"the sample, a local visitor", sample, "Location=/top&PEEK=yes", "Location=/top&INCrement=0",
         "10.1.2.3", ""},
        {"the sample, an unknown location", sample, "Location=/new&PEEK=yes", "Location=/new&INCrement=0",
         "192.0.2.7", ""},
        {"APPEND no, an unknown location", closed, "Location=/new&PEEK=yes", "Location=/new&INCrement=0",
         "192.0.2.7", "Location Is Not In Index File"},
        {"not a yes-or-no word", level1, "PEEK=maybe", "PEEK=maybe", "192.0.2.7",
         "\"maybe\" Is Not Boolean Value"},
    };
    for (const peek_case &row : cases) {
        SCOPED_TRACE(row.name);
        site peeked(row.index), reference(at_level_zero(row.index));
        kuv_test::process_result peek = peeked.request(row.peek_query, row.address);
        kuv_test::process_result shown = reference.request(row.reference_query, row.address);
        EXPECT_EQ(peek.status, 0);
        EXPECT_EQ(peeked.index(), row.index);
        EXPECT_EQ(reference.index(), at_level_zero(row.index));
        if (!row.message.empty()) {
            EXPECT_EQ(kuv_test::message_of(peek.out), row.message);
        }
        EXPECT_EQ(peek.out, shown.out);
        EXPECT_EQ(peek.out.find("Set-Cookie"), std::string::npos);
    }
}

// A peek reads as a dry run does, without a lock: a hit holding the line's
// lock (here another process) does not hold it up.
TEST(Peek, ShowsTheCountWhileTheLineIsLocked) {
    const std::string script = "#!kuv.cgi\n=RESTRICTion\n1\n=Location\n/top\n";
    site where(script + counters), reference(at_level_zero(script + counters));
    size_t top = where.index().find("0000000041 /top");
    kuv_test::lock_holder holder(where.root.file("kuv_index/kuv.idx"), static_cast<off_t>(top), 16);
    ASSERT_NE(holder.pid, -1);
    EXPECT_EQ(where.request("PEEK=yes").out, reference.request("INCrement=0").out);
    EXPECT_EQ(where.index(), script + counters);
}

// A peek's setting as DEBUG reports it, and what the query may do to it.
TEST(Peek, TheQueryCanOnlyTurnItOnAboveLevelZero) {
    struct row {
        const char *name;
        const char *script; // settings before COUNTer
        const char *query;
        const char *report;
        const char *top_after; // the /top line after a hit of the query
    };
    const row rows[] = {
        {"off by default", "=Location\n/top\n", "", "PEEK: \"NO\"", "0000000042 /top"},
        {"on from the query at level 1", "=RESTRICTion\n1\n=Location\n/top\n", "PEEK=yes&", "PEEK: \"YES\"",
         "0000000041 /top"},
        {"the script's own cannot be undone at level 1", "=RESTRICTion\n1\n=Location\n/top\n=PEEK\nyes\n",
         "PEEK=no&", "PEEK: \"YES\"", "0000000041 /top"},
        {"the script's own undone at level 0", "=Location\n/top\n=PEEK\nyes\n", "PEEK=no&", "PEEK: \"NO\"",
         "0000000042 /top"},
        {"in an IF block", "=Location\n/top\n=IF=Mode\n3\n=PEEK\non\n=ENDIF\n", "Mode=3&", "PEEK: \"YES\"",
         "0000000041 /top"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string index = std::string("#!kuv.cgi\n") + r.script + counters;
        site where(index);
        EXPECT_EQ(kuv_test::message_of(where.request(std::string(r.query) + "DEBUG=PEEK").out), r.report);
        std::string query = r.query;
        if (!query.empty()) query.pop_back(); // the '&'
        EXPECT_EQ(where.request(query).status, 0);
        EXPECT_NE(where.index().find(r.top_after), std::string::npos) << where.index();
    }
}

// With REPEAT a peek neither sets the cookie nor uses up the window: the
// hit after it counts and sets it, and a peek within the window still shows
// the count.
TEST(Peek, LeavesTheReloadWindowAlone) {
    const std::string index = "#!kuv.cgi\n=RESTRICTion\n1\n=REPEAT\n30\n=Location\n/top\n" + counters;
    site where(index);
    for (int i = 0; i < 3; ++i) {
        kuv_test::process_result peek = where.request("PEEK=yes");
        EXPECT_EQ(peek.status, 0);
        EXPECT_EQ(peek.out.find("Set-Cookie"), std::string::npos);
    }
    EXPECT_EQ(where.index(), index);

    kuv_test::process_result hit = where.request("");
    size_t at = hit.out.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos) << "a plain hit after peeks counts and sets its cookie";
    EXPECT_NE(where.index().find("0000000042 /top"), std::string::npos);
    std::string cookie = hit.out.substr(at + 12, hit.out.find(';', at) - at - 12);

    site reference("#!kuv.cgi\n=Location\n/top\n=COUNTer\n0000000042 /top\n");
    kuv_test::process_result peek = where.request("PEEK=yes", "192.0.2.7", cookie);
    EXPECT_EQ(peek.out.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(peek.out, reference.request("INCrement=0").out);
    EXPECT_NE(where.index().find("0000000042 /top"), std::string::npos);
}

} // namespace
