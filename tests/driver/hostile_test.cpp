// Requests from visitors who mean harm, each beside its nearest harmless
// neighbour, run against build/kuv.cgi as a CGI process: what the answer
// shows, and what becomes of the index file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support.h"

namespace {

using variables = std::map<std::string, std::string>;

constexpr const char *secret = "hunter2-db-password";

// The site: cgi-bin beside kuv_index (the owner's files) and htdocs, where
// anyone who can upload may place a file.
struct site {
    kuv_test::temp_dir root;
    site() { std::filesystem::create_directories(root.file("cgi-bin")); }
};

struct row {
    const char *name;
    const char *query;
    const char *index;     // the index file's text
    bool through_path;     // placed under htdocs and reached through PATH_INFO
    const char *message;   // null: a counter picture; "..." first: the message's end
    const char *file_after; // null: the file is unchanged
    variables extra = {};  // more of the request's variables
};

const std::string uploaded = "/uploads/notes.txt";

kuv_test::process_result request(const site &s, const row &r) {
    variables set = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", r.query}, {"DB_PASSWORD", secret}};
    if (r.through_path) {
        set["PATH_INFO"] = uploaded;
        set["PATH_TRANSLATED"] = s.root.file("htdocs" + uploaded);
    }
    for (const auto &[name, value] : r.extra) set[name] = value;
    return kuv_test::run_cgi(set, {}, "", s.root.file("cgi-bin"));
}

// The answer's picture: a counter, or a message that reads as expected.
void expect_answer(const kuv_test::process_result &result, const char *message) {
    ASSERT_EQ(result.status, 0);
    kuv_test::answer answer = kuv_test::split_answer(result.out);
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_FALSE(gif.frames.empty());
    EXPECT_LE(result.out.size(), 4u << 20);
    // The digit fonts' colour tables begin black, 0x333333; the message
    // font's black, 0x181818.
    bool counter = gif.palette.size() == 24 && gif.palette[3] == 0x33;
    std::string shown = kuv_test::read_message(gif.frames[0]);
    if (!message) {
        EXPECT_TRUE(counter) << "a message: " << shown;
        return;
    }
    EXPECT_FALSE(counter);
    std::string expected = message;
    if (expected.starts_with("..."))
        EXPECT_TRUE(shown.ends_with(expected.substr(3))) << shown.substr(shown.size() - std::min<size_t>(shown.size(), 200));
    else
        EXPECT_EQ(shown, expected);
}

// Ninety request headers of 4000 bytes each, as a hostile client may send.
variables large_headers() {
    variables headers;
    for (int i = 0; i < 90; ++i) headers["HTTP_X_FILLER_" + std::to_string(i)] = std::string(4000, 'x');
    return headers;
}

const std::string env_script = "#!kuv.cgi\n=ENVironment\nDB_PASSWORD\n=COUNTer\n";
const std::string env_test_script =
    "#!kuv.cgi\n=IF=ENVironment=DB_PASSWORD\n\"^hunter\"\n=Mode\n1\n=ENDIF\n=DEBUG\nMode\n=COUNTer\n";
const std::string counted = "#!kuv.cgi\n=COUNTer\n0000000041 /a\n";
const std::string closed = "#!kuv.cgi\n=APPEND\nno\n=COUNTer\n0000000041 /a\n";
const std::string commented = "#!kuv.cgi\n=COUNTer\n0000000041 /a\n# ---- old pages below (do not remove) ----\n"
                              "  ;;;;;;;;;; indented\n";

TEST(HostileRequests, AreRefusedOrBoundedAndLeaveTheIndexFileAlone) {
    const std::string comment_hit = commented + "0000000001 pages below (do not remove) ----\n";
    const std::string indented_hit = commented + "0000000001 indented\n";
    const std::string closed_commented = closed + "# ---- old pages below (do not remove) ----\n";
    // Its second read begins "0000000001 /longcomment".
    const std::string long_commented = counted + "# " + std::string(1021, '-') + "0000000001 /longcomment\n";
    const std::string long_comment_hit = long_commented + "0000000001 /longcomment\n";
    const row rows[] = {
        // A file anyone could upload, made the index file through PATH_INFO.
        {"foreign file asks for a secret", "Location=/a", env_script.c_str(), true,
         "ENV: \"DB_PASSWORD\" Is Not Defined", nullptr},
        {"the owner's file may show it", "Location=/a", env_script.c_str(), false,
         "DB_PASSWORD=hunter2-db-password", nullptr},
        {"foreign file tests a secret", "", env_test_script.c_str(), true, "MODE: 0", nullptr},
        {"the owner's file may test it", "", env_test_script.c_str(), false, "MODE: 1", nullptr},
        {"foreign file's whole report", "", "#!kuv.cgi\n=ENVironment\n\"\"\n=COUNTer\n", true,
         "...REQUEST_METHOD=GET", nullptr},
        {"foreign file is named by PATH_INFO", "", "#!kuv.cgi\n=Bogus\n", true,
         "/uploads/notes.txt(2): \"Bogus\" Is Unknown TAG Name", nullptr},
        {"missing foreign file", "", nullptr, true, "Cannot Open Index File \"/uploads/notes.txt\"", nullptr},
        // Reports asked for by the query.
        {"query asks for a proxy's header", "ENVironment=HTTP_X_API_KEY", counted.c_str(), false,
         "ENV: \"HTTP_X_API_KEY\" Is Not Defined", nullptr, {{"HTTP_X_API_KEY", "k-123"}}},
        {"query asks for the browser", "ENVironment=HTTP_USER_AGENT", counted.c_str(), false,
         "HTTP_USER_AGENT=Lynx", nullptr, {{"HTTP_USER_AGENT", "Lynx"}}},
        // Answers of unbounded size.
        {"the owner's report of huge headers is cut", "", "#!kuv.cgi\n=ENVironment\n\"\"\n=COUNTer\n",
         false, "...ENV: 89 More Entries Are Not Shown", nullptr, large_headers()},
        {"a huge server push", "Number=1999999999&Width=10&Unit=65535&Progress=on&ANimation=S",
         counted.c_str(), false, "Picture Too Large", nullptr},
        {"a huge roll counts nothing", "Location=/a&Width=10&Unit=65535&Progress=on", counted.c_str(),
         false, "Picture Too Large", nullptr},
        {"a tall still picture", "Number=5&Width=1&Unit=65535", counted.c_str(), false, nullptr, nullptr},
        {"a wide roll", "Location=/a&Width=10&Progress=on", counted.c_str(), false, nullptr,
         "#!kuv.cgi\n=COUNTer\n0000000042 /a\n"},
        // A file that takes only the pages it knows.
        {"invented location", "Location=/invented", closed.c_str(), false,
         "Location Is Not In Index File", nullptr},
        {"invented location that would count nothing", "Location=/invented&INCrement=0", closed.c_str(),
         false, "Location Is Not In Index File", nullptr},
        {"known location", "Location=/a", closed.c_str(), false, nullptr,
         "#!kuv.cgi\n=APPEND\nno\n=COUNTer\n0000000042 /a\n"},
        {"the query may not open it", "Location=/invented&APPEND=yes", closed.c_str(), false,
         "Query String: \"APPEND\" TAG Cannot Be Used", nullptr},
        {"nor read it", "DEBUG=APPEND", closed.c_str(), false, "APPEND: \"NO\"", nullptr},
        // A comment among the counter lines.
        {"comment named as a location", "Location=pages+below+(do+not+remove)+----", commented.c_str(),
         false, nullptr, comment_hit.c_str()},
        {"indented comment named as a location", "Location=indented", commented.c_str(), false, nullptr,
         indented_hit.c_str()},
        {"...and with APPEND no", "Location=pages+below+(do+not+remove)+----",
         closed_commented.c_str(), false,
         "Location Is Not In Index File", nullptr},
        {"the rest of a long comment named as a location", "Location=/longcomment",
         long_commented.c_str(), false, nullptr, long_comment_hit.c_str()},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        site s;
        std::string index_name = r.through_path ? "htdocs" + uploaded : "kuv_index/kuv.idx";
        if (r.index) s.root.write(index_name, r.index);
        kuv_test::process_result result = request(s, r);
        expect_answer(result, r.message);
        if (r.through_path || std::string(r.query).starts_with("ENV")) {
            EXPECT_EQ(result.out.find(secret), std::string::npos);
        }
        if (r.index) {
            EXPECT_EQ(s.root.read(index_name), r.file_after ? r.file_after : r.index);
        }
    }
}

} // namespace
