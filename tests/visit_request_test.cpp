// REPEAT through build/kuv.cgi as real CGI requests: which hits a browser's
// cookie keeps from being counted, what the answer shows then, and the
// cookie a counted hit sets; REPEAT 0 answers as if there were no filter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "request/intake.h"
#include "request/visit_cookie.h"
#include "support.h"

namespace {

// Each test starts from these records: a counted hit on /top turns 41 into 42, a filtered one
// leaves 41, and /diary must stay at 7 either way.
const std::string counters = "0000000041 /top\n0000000007 /diary\n";
const std::string repeat_script = "#!kuv.cgi\n=REPEAT\n10\n=COUNTer\n";
const std::string plain_script = "#!kuv.cgi\n=COUNTer\n";
// The program puts this name into the cookie's Path, so it has to agree with the path that
// entries_set_by expects.
constexpr const char *script_name = "/cgi-bin/kuv.cgi";

// A temporary server layout with two index files of the same text. Their tags for one location
// still differ, since both the file's name and its identity go into the tag.
struct site {
    kuv_test::temp_dir dir;
    explicit site(const std::string &script) {
        // This file is there only to make cgi-bin/ exist, which request() uses as the working
        // directory.
        dir.write("cgi-bin/.keep", "");
        dir.write("kuv_index/kuv.idx", script + counters);
        dir.write("kuv_index/other.idx", script + counters);
    }
    // The tag of a location of one of the site's index files, as kuv.cgi makes it.
    uint64_t tag(const std::string &index, const char *location) const {
        struct stat facts {};
        stat(dir.file("kuv_index/" + index).c_str(), &facts);
        // The key is the index file's device and inode number. A tag worked out before the file is
        // rewritten, as the tests below do, stays right only while the rewrite keeps the inode.
        kuv::visit_key key{static_cast<uint64_t>(facts.st_dev), static_cast<uint64_t>(facts.st_ino)};
        return kuv::visit_tag(key, index.c_str(), location);
    }
    // cookie empty: no HTTP_COOKIE at all.
    kuv_test::process_result request(const std::string &query, const std::string &cookie = "",
                                     const std::string &argv0 = "") const {
        std::map<std::string, std::string> variables = {
            {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", script_name}};
        if (!cookie.empty()) variables["HTTP_COOKIE"] = cookie;
        // The environment is exactly these variables. argv0 changes only the name the program sees
        // itself called by, which is how a test asks for nph behaviour; the program that runs
        // stays the same.
        return kuv_test::run_cgi(variables, {}, "", dir.file("cgi-bin"), KUV_CGI_PATH, argv0);
    }
    std::string index(const std::string &name = "kuv.idx") const { return dir.read("kuv_index/" + name); }
};

// Whole minutes since the epoch, rounded down, the unit in which cookie entries state their ends.
int64_t now_minute() { return static_cast<int64_t>(time(nullptr)) / 60; }

std::string entry(uint64_t tag, int64_t until) {
    char text[40];
    snprintf(text, sizeof text, "%012llx:%lld", static_cast<unsigned long long>(tag), static_cast<long long>(until));
    return text;
}

// Joins entries with dots into the name=value pair a browser sends back, ready to stand alone in
// HTTP_COOKIE or between other cookies.
std::string cookie_of(const std::vector<std::string> &entries) {
    std::string value;
    for (const std::string &one : entries) value += (value.empty() ? "" : ".") + one;
    return "kuv_counted=" + value;
}

// The Set-Cookie lines of a header.
std::vector<std::string> set_cookie_lines(const std::string &header) {
    std::vector<std::string> lines;
    // Matches the text anywhere, not only at the start of a line, so a stray second cookie would
    // be found too. The line feed is cut off, but the carriage return of an nph answer stays.
    for (size_t at = header.find("Set-Cookie: "); at != std::string::npos; at = header.find("Set-Cookie: ", at + 1))
        lines.push_back(header.substr(at, header.find('\n', at) - at));
    return lines;
}

// The entries of a Set-Cookie line, checked for its form; max_age gets its Max-Age.
kuv::visit_list entries_set_by(const std::string &line, int &max_age) {
    const std::string head = "Set-Cookie: ", path = "; Path=/cgi-bin/kuv.cgi; Max-Age=",
                      tail = "; HttpOnly; SameSite=Lax";
    kuv::visit_list list{};
    // The first semicolon ends the cookie's value, and the Max-Age digits start right after the
    // fixed path text. If age_end equals age, there are no digits.
    size_t cookie_end = line.find(';'), age = cookie_end + path.size();
    size_t age_end = line.find_first_not_of("0123456789", age);
    if (!line.starts_with(head) || line.compare(cookie_end, path.size(), path) != 0 || age_end == age ||
        line.compare(age_end, std::string::npos, tail) != 0) {
        // A function that returns a value cannot use ASSERT, so a bad line is recorded as a
        // failure and an empty list goes back; the caller then fails on the missing tags as well.
        ADD_FAILURE() << "not our cookie line: " << line;
        return list;
    }
    std::string cookie = line.substr(head.size(), cookie_end - head.size());
    // The value goes through the program's own reader, which shows that what it sets is a form it
    // will accept on the next request.
    EXPECT_EQ(kuv::read_visit_cookie(cookie.c_str(), list), kuv::cookie_state::read) << line;
    max_age = std::stoi(line.substr(age, age_end - age));
    return list;
}

// Each row rewrites its index file, asks once for /top with the row's cookie, and then checks
// three results that must agree: the count in the picture, the count in the file, and the new
// cookie.
TEST(RepeatRequests, CookieDecidesWhatIsCounted) {
    site where(repeat_script);
    // Taken once for all rows. Live entries end at now + 5, so they stay within the ten-minute
    // window even if the rows run on into the next minutes.
    const int64_t now = now_minute();
    const uint64_t top = where.tag("kuv.idx", "/top"), diary = where.tag("kuv.idx", "/diary"),
                   other_top = where.tag("other.idx", "/top");
    std::vector<std::string> thirty_two, thirty_three;
    for (uint64_t i = 1; i <= 32; ++i) thirty_two.push_back(entry(i, now + 5));
    thirty_three = thirty_two;
    // The added entry is a live one for /top, so the row would go uncounted if the reader used any
    // part of a list that is too long.
    thirty_three.push_back(entry(top, now + 5));
    std::vector<uint64_t> thirty_two_after;
    // A full list that takes in /top loses its oldest entry: tags 1 to 32 become 2 to 32, then
    // top.
    for (uint64_t i = 2; i <= 32; ++i) thirty_two_after.push_back(i);
    thirty_two_after.push_back(top);

    struct row {
        const char *name;
        std::string cookie;
        std::string index; // the index file asked for
        bool counted;
        std::vector<uint64_t> tags_after; // the new cookie's entries, in order
    };
    const row rows[] = {
        {"no cookie", "", "kuv.idx", true, {top}},
        {"within the window", cookie_of({entry(top, now + 5)}), "kuv.idx", false, {}},
        {"among other cookies", "a=1; " + cookie_of({entry(diary, now + 3), entry(top, now + 5)}) + "; b=2",
         "kuv.idx", false, {}},
        {"window over", cookie_of({entry(top, now)}), "kuv.idx", true, {top}},
        {"other location", cookie_of({entry(diary, now + 5)}), "kuv.idx", true, {diary, top}},
        {"other index file", cookie_of({entry(top, now + 5)}), "other.idx", true, {top, other_top}},
        {"end beyond REPEAT", cookie_of({entry(top, now + 500)}), "kuv.idx", true, {top}},
        {"malformed", "kuv_counted=" + entry(top, now + 5) + ".zz", "kuv.idx", true, {top}},
        {"33 entries", cookie_of(thirty_three), "kuv.idx", true, {top}},
        {"32 entries", cookie_of(thirty_two), "kuv.idx", true, thirty_two_after},
        {"oversized header", cookie_of({entry(top, now + 5)}) + "; pad=" + std::string(9000, 'p'), "kuv.idx",
         true, {top}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        where.dir.write("kuv_index/" + r.index, repeat_script + counters);
        std::string query = (r.index == "kuv.idx" ? "" : "INDex=" + r.index + "&") + "Location=/top";
        kuv_test::answer answer = kuv_test::split_answer(where.request(query, r.cookie).out);
        std::string count = r.counted ? "42" : "41";
        // The picture is the still one of the count it shows.
        EXPECT_EQ(answer.body, kuv_test::split_answer(where.request("Number=" + count).out).body);
        // Eight zeros and the two digits make up the ten-digit field, and the whole file is
        // compared so that a change to the script or to /diary shows as well.
        EXPECT_EQ(where.index(r.index), repeat_script + "00000000" + count + " /top\n0000000007 /diary\n");
        std::vector<std::string> lines = set_cookie_lines(answer.header);
        // A filtered hit must not renew its window: it sends no cookie, so the old end stands and
        // the checks below do not apply.
        if (!r.counted) {
            EXPECT_TRUE(lines.empty()) << answer.header;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << answer.header;
        int max_age = 0;
        kuv::visit_list set = entries_set_by(lines[0], max_age);
        std::vector<uint64_t> tags;
        for (int i = 0; i < set.count; ++i) tags.push_back(set.entries[i].tag);
        // The order counts too: entries that are kept come first and the new one last, which is
        // what later makes the oldest go first.
        EXPECT_EQ(tags, r.tags_after);
        // This location's window: ten minutes from the hit, rounded up to the minute.
        const kuv::visit *mine = kuv::find_visit(set, r.index == "kuv.idx" ? top : other_top);
        ASSERT_NE(mine, nullptr);
        // The end is the hit's minute + 10 + 1. The hit may already fall in the minute after now
        // was read, hence 11 or 12.
        EXPECT_GE(mine->until, now + 11);
        EXPECT_LE(mine->until, now + 12);
        // A hit s seconds into its minute gets 660 - s, so 601 to 660: at 30 s past, 630. The new
        // entry ends last in every row, so Max-Age follows it; the extra 60 in the upper bound is
        // slack.
        EXPECT_GT(max_age, 600);
        EXPECT_LE(max_age, 660 + 60);
        // The cookie line stands after the no-cache lines, last of the header.
        EXPECT_TRUE(answer.header.ends_with("GMT\n" + lines[0] + "\n")) << answer.header;
    }
}

// Every row sends a cookie that is live under REPEAT 10, so the count in the file tells which
// REPEAT was in force once script and query had been read. In the last row the script's 10 makes
// the IF true and its branch sets 0, so the hit counts.
TEST(RepeatRequests, SettingFromScriptBranchesAndQuery) {
    struct row {
        const char *script, *query;
        bool filtered; // a cookie within its window keeps the hit out
    };
    const row rows[] = {
        {"#!kuv.cgi\n=COUNTer\n", "Location=/top&REPEAT=10", true}, // the query, level 0
        {"#!kuv.cgi\n=RESTRICTion\n1\n=COUNTer\n", "Location=/top&REPEAT=10", false}, // not at level 1
        {"#!kuv.cgi\n=REPEAT\n10\n=COUNTer\n", "Location=/top&REPEAT=0", false},
        {"#!kuv.cgi\n=IF=Mode\n1\n=REPEAT\n10\n=ENDIF\n=COUNTer\n", "Location=/top&Mode=1", true},
        {"#!kuv.cgi\n=IF=Mode\n1\n=REPEAT\n10\n=ENDIF\n=COUNTer\n", "Location=/top", false},
        {"#!kuv.cgi\n=REPEAT\n10\n=IF=REPEAT\n10\n=REPEAT\n0\n=ENDIF\n=COUNTer\n", "Location=/top", false},
    };
    for (const row &r : rows) {
        site where(r.script);
        // The tag has to come from this row's own site, because its index file is a new one with
        // its own key.
        std::string cookie = cookie_of({entry(where.tag("kuv.idx", "/top"), now_minute() + 5)});
        kuv_test::process_result result = where.request(r.query, cookie);
        // Only the end of the file is compared, as the script before the records differs from row
        // to row.
        EXPECT_EQ(where.index().ends_with(r.filtered ? "41 /top\n0000000007 /diary\n" : "42 /top\n0000000007 /diary\n"),
                  true) << r.script << r.query << "\n" << where.index();
    }
}

// REPEAT takes whole numbers from 0 to 10080: 10081, a sign, a trailing letter and an empty value
// are reported. Leading zeros are dropped (007 reads as 7), the name may be in lower case, but it
// cannot be shortened. The script sets no REPEAT, so DEBUG shows the default 0.
TEST(RepeatRequests, ValuesAndReports) {
    site where(plain_script);
    struct row { const char *query, *message; };
    const row rows[] = {
        {"REPEAT=10081", "Query String: 10081 Is Invalid REPEAT"},
        {"REPEAT=-1", "Query String: -1 Is Invalid REPEAT"},
        {"REPEAT=5m", "Query String: 5m Is Invalid REPEAT"},
        {"REPEAT=", "Query String:  Is Invalid REPEAT"},
        {"REPEAT=10080&DEBUG=REPEAT", "REPEAT: 10080"},
        {"DEBUG=REPEAT", "REPEAT: 0"},
        {"repeat=007&DEBUG=repeat", "REPEAT: 7"},
        {"REPEA=1", "Query String: \"REPEA\" Is Unknown TAG Name"},
    };
    for (const row &r : rows) EXPECT_EQ(kuv_test::message_of(where.request(r.query).out), r.message) << r.query;
    site script_site("#!kuv.cgi\n=REPEAT\n20000\n=COUNTer\n");
    // A bad value from the script is reported under the index file's name instead of "Query
    // String", and the limit is the same.
    EXPECT_EQ(kuv_test::message_of(script_site.request("Location=/top").out), "kuv.idx: 20000 Is Invalid REPEAT");
    // The listing stays as it always was: REPEAT is not in it.
    EXPECT_EQ(kuv_test::message_of(where.request("Help").out).find("REPEAT"), std::string::npos);
}

TEST(RepeatRequests, NphAndServerPushCarryOneCookieLineInTheHeader) {
    site where(repeat_script);
    struct row { const char *name, *query, *argv0; };
    const row rows[] = {
        {"nph still", "Location=/top", "nph-kuv.cgi"},
        {"GIF89a roll", "Location=/top&Progress=on", ""},
        {"server push", "Location=/top&Progress=on&ANimation=S", ""},
        {"nph server push", "Location=/top&Progress=on&ANimation=S", "nph-kuv.cgi"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        where.dir.write("kuv_index/kuv.idx", repeat_script + counters);
        // The path is only a name for argv[0]; no file has to exist there, since KUV_CGI_PATH is
        // what gets run.
        std::string argv0 = *r.argv0 ? where.dir.file("cgi-bin/") + r.argv0 : "";
        std::string counted = where.request(r.query, "", argv0).out;
        kuv_test::answer answer = kuv_test::split_answer(counted);
        EXPECT_EQ(set_cookie_lines(answer.header).size(), 1u) << answer.header;
        // The body of a server push has part headers of its own, so it is searched as well.
        EXPECT_EQ(set_cookie_lines(answer.body).size(), 0u); // no part has one
        // Under nph the client gets the head as written: CR LF, the cookie's line too.
        bool nph = *r.argv0 != '\0';
        // Comparing with nph checks both ways: the status line must be there under nph and must be
        // missing otherwise.
        EXPECT_EQ(answer.header.starts_with("HTTP/1.0 200 OK\r\n"), nph);
        EXPECT_TRUE(answer.header.ends_with(nph ? "SameSite=Lax\r\n" : "SameSite=Lax\n")) << answer.header;
        // The reload within the window: counted not, cookie not, still picture.
        std::string cookie = set_cookie_lines(answer.header)[0].substr(12);
        // Twelve characters are "Set-Cookie: "; with the attributes cut off too, what is left is
        // the pair a browser would send back.
        cookie = cookie.substr(0, cookie.find(';'));
        kuv_test::answer reload = kuv_test::split_answer(where.request(r.query, cookie, argv0).out);
        EXPECT_TRUE(set_cookie_lines(reload.header).empty()) << reload.header;
        // Even a query that asks for a rolling or pushed picture gets the still one on a filtered
        // reload, showing the 42 that the first request stored.
        EXPECT_EQ(reload.body, kuv_test::split_answer(where.request("Number=42").out).body);
        EXPECT_TRUE(where.index().ends_with("42 /top\n0000000007 /diary\n"));
    }
}

TEST(RepeatRequests, RepeatZeroAnswersAsWithoutTheFilter) {
    site where(plain_script);
    // This entry would keep the hit out under REPEAT 10, so the test shows that the cookie is not
    // acted on, rather than that it did not match.
    std::string cookie = cookie_of({entry(where.tag("kuv.idx", "/top"), now_minute() + 5)});
    for (const char *query : {"Location=/top", "Location=/top&Progress=on", "Location=/top&Progress=on&ANimation=S"}) {
        where.dir.write("kuv_index/kuv.idx", plain_script + counters);
        std::string without = where.request(query).out;
        std::string before = where.index();
        where.dir.write("kuv_index/kuv.idx", plain_script + counters);
        std::string with = where.request(query, cookie).out;
        // The whole output is compared, header and picture. That works because the index is put
        // back to 41 before each of the two requests, so both count to 42.
        EXPECT_EQ(with, without) << query;
        EXPECT_EQ(where.index(), before);
        EXPECT_TRUE(set_cookie_lines(with).empty());
    }
}

// The script name goes into the cookie's Path, so one that is missing, does not start with a
// slash, or holds a line feed or semicolon means no cookie at all. The hit is still counted.
TEST(RepeatRequests, NoCookieWithoutAUsableScriptName) {
    site where(repeat_script);
    for (const char *name : {"", "kuv.cgi", "/cgi-bin/kuv.cgi\nSet-Cookie: x=1", "/a;b"}) {
        where.dir.write("kuv_index/kuv.idx", repeat_script + counters);
        std::map<std::string, std::string> variables = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Location=/top"}};
        if (*name) variables["SCRIPT_NAME"] = name;
        // Calls run_cgi directly, because site::request sends the usable script_name every time.
        kuv_test::process_result result = kuv_test::run_cgi(variables, {}, "", where.dir.file("cgi-bin"));
        EXPECT_EQ(result.out.find("Set-Cookie"), std::string::npos) << name;
        // Nothing of the name's second line may reach the output, in the header or elsewhere.
        EXPECT_EQ(result.out.find("x=1"), std::string::npos) << name;
        EXPECT_TRUE(where.index().ends_with("42 /top\n0000000007 /diary\n")) << name;
    }
}

} // namespace
