// REPEAT through build/kuv.cgi as real CGI requests: which hits a browser's
// cookie keeps from being counted, what the answer shows then, and the
// cookie a counted hit sets; REPEAT 0 answers as if there were no filter;
// and two requests in one process, whose cookies stay apart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "driver/request.h"
#include "http/sink.h"
#include "index/visit_filter.h"
#include "request/intake.h"
#include "request/settings.h"
#include "request/visit_cookie.h"
#include "support.h"

namespace {

const std::string counters = "0000000041 /top\n0000000007 /diary\n";
const std::string repeat_script = "#!kuv.cgi\n=REPEAT\n10\n=COUNTer\n";
const std::string plain_script = "#!kuv.cgi\n=COUNTer\n";
constexpr const char *script_name = "/cgi-bin/kuv.cgi";

struct site {
    kuv_test::temp_dir dir;
    explicit site(const std::string &script) {
        dir.write("cgi-bin/.keep", "");
        dir.write("kuv_index/kuv.idx", script + counters);
        dir.write("kuv_index/other.idx", script + counters);
    }
    // The tag of a location of one of the site's index files under a
    // cookie's name, as kuv.cgi makes it.
    uint64_t tag(const std::string &index, uint64_t name, const char *location) const {
        struct stat facts {};
        stat(dir.file("kuv_index").c_str(), &facts);
        return kuv::visit_tag({static_cast<uint64_t>(facts.st_ino), 0}, name, index.c_str(), location);
    }
    // cookie empty: no HTTP_COOKIE at all.
    kuv_test::process_result request(const std::string &query, const std::string &cookie = "",
                                     const std::string &argv0 = "") const {
        std::map<std::string, std::string> variables = {
            {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", script_name}};
        if (!cookie.empty()) variables["HTTP_COOKIE"] = cookie;
        return kuv_test::run_cgi(variables, {}, "", dir.file("cgi-bin"), KUV_CGI_PATH, argv0);
    }
    std::string index(const std::string &name = "kuv.idx") const { return dir.read("kuv_index/" + name); }
};

int64_t now_minute() { return static_cast<int64_t>(time(nullptr)) / 60; }

std::string cookie(uint64_t name, uint64_t tag, int64_t until) {
    char text[60];
    snprintf(text, sizeof text, "kuv_%012llx=%012llx:%lld", static_cast<unsigned long long>(name),
             static_cast<unsigned long long>(tag), static_cast<long long>(until));
    return text;
}

// The Set-Cookie lines of a header.
std::vector<std::string> set_cookie_lines(const std::string &header) {
    std::vector<std::string> lines;
    for (size_t at = header.find("Set-Cookie: "); at != std::string::npos; at = header.find("Set-Cookie: ", at + 1))
        lines.push_back(header.substr(at, header.find('\n', at) - at));
    return lines;
}

// "NAME=VALUE" of the answer's first Set-Cookie line, as a browser sends it back.
std::string cookie_sent_back(const std::string &answer) {
    std::vector<std::string> lines = set_cookie_lines(kuv_test::split_answer(answer).header);
    if (lines.empty()) return "";
    return lines[0].substr(12, lines[0].find(';') - 12);
}

// What a counted hit's Set-Cookie lines say: the cookie set, its Max-Age,
// and the names of the cookies expired, each line checked for its form.
struct cookies_set {
    kuv::visit mine{};
    std::string text; // "kuv_NAME=TAG:UNTIL", as the browser sends it back
    int max_age = -1;
    std::vector<std::string> expired;
};
cookies_set cookies_set_by(const std::vector<std::string> &lines) {
    const std::string head = "Set-Cookie: ", path = "; Path=/cgi-bin/kuv.cgi; Max-Age=",
                      tail = "; HttpOnly; SameSite=Lax", expiry = "=; Path=/cgi-bin/kuv.cgi; Max-Age=0";
    cookies_set set;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        size_t cookie_end = line.find(';'), age = cookie_end + path.size();
        size_t age_end = line.find_first_not_of("0123456789", age);
        if (i > 0 && line.starts_with(head) && line.ends_with(expiry)) {
            set.expired.push_back(line.substr(head.size(), line.size() - head.size() - expiry.size()));
            continue;
        }
        if (i > 0 || !line.starts_with(head) || line.compare(cookie_end, path.size(), path) != 0 || age_end == age ||
            line.compare(age_end, std::string::npos, tail) != 0) {
            ADD_FAILURE() << "not our cookie line: " << line;
            continue;
        }
        set.text = line.substr(head.size(), cookie_end - head.size());
        kuv::visit_list list{};
        EXPECT_EQ(kuv::read_visit_cookies(set.text.c_str(), list), kuv::cookie_state::read) << line;
        set.mine = list.entries[0];
        set.max_age = std::stoi(line.substr(age, age_end - age));
    }
    return set;
}

TEST(RepeatRequests, CookiesDecideWhatIsCounted) {
    site where(repeat_script);
    const int64_t now = now_minute();
    const uint64_t mine = 0x5c03e1a9b27d, stranger = 0x0badc0ffee00;
    const std::string top = cookie(mine, where.tag("kuv.idx", mine, "/top"), now + 5);
    std::string thirty_one, thirty_two; // of other locations, the first ending first
    for (uint64_t i = 1; i <= 32; ++i) {
        std::string other = cookie(i, where.tag("kuv.idx", i, "/diary"), now + 5 + static_cast<int64_t>(i));
        if (i <= 31) thirty_one += "; " + other;
        thirty_two += "; " + other;
    }

    struct row {
        const char *name;
        std::string cookie;
        std::string index; // the index file asked for
        bool counted;
        uint64_t name_kept;  // the name of the cookie set; 0: a new one
        std::vector<std::string> expired;
    };
    const row rows[] = {
        {"no cookie", "", "kuv.idx", true, 0, {}},
        {"within the window", top, "kuv.idx", false, 0, {}},
        {"among other cookies", "a=1; " + cookie(7, where.tag("kuv.idx", 7, "/diary"), now + 3) + "; " + top + "; b=2",
         "kuv.idx", false, 0, {}},
        {"window over", cookie(mine, where.tag("kuv.idx", mine, "/top"), now), "kuv.idx", true, mine, {}},
        {"end beyond REPEAT", cookie(mine, where.tag("kuv.idx", mine, "/top"), now + 500), "kuv.idx", true, mine, {}},
        {"other location", cookie(mine, where.tag("kuv.idx", mine, "/diary"), now + 5), "kuv.idx", true, 0, {}},
        {"other index file", top, "other.idx", true, 0, {}},
        {"a stranger's tag", cookie(mine, where.tag("kuv.idx", stranger, "/top"), now + 5), "kuv.idx", true, 0, {}},
        {"malformed", "kuv_5c03e1a9b27d=" + top.substr(17) + ".zz", "kuv.idx", true, 0, {}},
        {"31 others stay", thirty_one.substr(2), "kuv.idx", true, 0, {}},
        {"32 others: the first to end goes", thirty_two.substr(2), "kuv.idx", true, 0, {"kuv_000000000001"}},
        {"32 with its own: all stay", thirty_one.substr(2) + "; " + cookie(mine, where.tag("kuv.idx", mine, "/top"), now),
         "kuv.idx", true, mine, {}},
        {"the old cookie", "kuv_counted=" + top.substr(17), "kuv.idx", true, 0, {"kuv_counted"}},
        {"the old cookie within a window", "kuv_counted=000000000001:1; " + top, "kuv.idx", false, 0, {}},
        {"oversized header", top + "; pad=" + std::string(9000, 'p'), "kuv.idx", true, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        where.dir.write("kuv_index/" + r.index, repeat_script + counters);
        std::string query = (r.index == "kuv.idx" ? "" : "INDex=" + r.index + "&") + "Location=/top";
        kuv_test::answer answer = kuv_test::split_answer(where.request(query, r.cookie).out);
        std::string count = r.counted ? "42" : "41";
        // The picture is the still one of the count it shows.
        EXPECT_EQ(answer.body, kuv_test::split_answer(where.request("Number=" + count).out).body);
        EXPECT_EQ(where.index(r.index), repeat_script + "00000000" + count + " /top\n0000000007 /diary\n");
        std::vector<std::string> lines = set_cookie_lines(answer.header);
        if (!r.counted) {
            EXPECT_TRUE(lines.empty()) << answer.header;
            continue;
        }
        ASSERT_FALSE(lines.empty()) << answer.header;
        cookies_set set = cookies_set_by(lines);
        if (r.name_kept) {
            EXPECT_EQ(set.mine.name, r.name_kept);
        } else {
            EXPECT_EQ(r.cookie.find(set.text.substr(0, 17)), std::string::npos) << set.text; // a new name
        }
        EXPECT_EQ(set.mine.tag, where.tag(r.index, set.mine.name, "/top"));
        EXPECT_EQ(set.expired, r.expired);
        // Ten minutes from the hit, rounded up to the minute.
        EXPECT_GE(set.mine.until, now + 11);
        EXPECT_LE(set.mine.until, now + 12);
        EXPECT_GT(set.max_age, 600);
        EXPECT_LE(set.max_age, 660 + 60);
        // The cookie lines stand after the no-cache lines, last of the header.
        std::string all;
        for (const std::string &line : lines) all += line + "\n";
        EXPECT_TRUE(answer.header.ends_with("GMT\n" + all)) << answer.header;
    }
}

// The tag a browser's cookie holds for a page is made with that browser's
// own random name: a stranger who asks for the same page gets another name
// and another tag, and cannot match his to the browser's.
TEST(RepeatRequests, AStrangersCookieTellsNothingOfAnothers) {
    site where(repeat_script);
    const std::string browser = cookie_sent_back(where.request("Location=/top").out);
    const std::string name = browser.substr(0, browser.find('=')), tag = browser.substr(name.size() + 1, 12);
    for (int stranger = 0; stranger < 3; ++stranger) {
        std::string header = kuv_test::split_answer(where.request("Location=/top").out).header;
        EXPECT_EQ(header.find(tag), std::string::npos) << browser << "\n" << header;
        EXPECT_EQ(header.find(name + "="), std::string::npos) << browser << "\n" << header;
    }
    EXPECT_TRUE(where.index().ends_with("45 /top\n0000000007 /diary\n"));
    // The browser's cookie still keeps its reload out.
    EXPECT_TRUE(set_cookie_lines(where.request("Location=/top", browser).out).empty());
    EXPECT_TRUE(where.index().ends_with("45 /top\n0000000007 /diary\n"));
}

// Editors that save by writing a new file rename it over the index file:
// the windows of its cookies hold on.
TEST(RepeatRequests, WindowsSurviveANewFileRenamedOverTheIndexFile) {
    site where(repeat_script);
    const std::string sent = cookie_sent_back(where.request("Location=/top").out);
    where.dir.write("kuv_index/kuv.idx.new", where.index());
    struct stat before {}, after {};
    stat(where.dir.file("kuv_index/kuv.idx").c_str(), &before);
    ASSERT_EQ(rename(where.dir.file("kuv_index/kuv.idx.new").c_str(), where.dir.file("kuv_index/kuv.idx").c_str()), 0);
    stat(where.dir.file("kuv_index/kuv.idx").c_str(), &after);
    ASSERT_NE(before.st_ino, after.st_ino);
    kuv_test::answer reload = kuv_test::split_answer(where.request("Location=/top", sent).out);
    EXPECT_TRUE(set_cookie_lines(reload.header).empty()) << reload.header;
    EXPECT_TRUE(where.index().ends_with("42 /top\n0000000007 /diary\n")) << where.index();
}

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
        const std::string cookie_sent = cookie(1, where.tag("kuv.idx", 1, "/top"), now_minute() + 5);
        kuv_test::process_result result = where.request(r.query, cookie_sent);
        EXPECT_EQ(where.index().ends_with(r.filtered ? "41 /top\n0000000007 /diary\n" : "42 /top\n0000000007 /diary\n"),
                  true) << r.script << r.query << "\n" << where.index();
    }
}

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
    EXPECT_EQ(kuv_test::message_of(script_site.request("Location=/top").out), "kuv.idx: 20000 Is Invalid REPEAT");
    // The listing stays as it always was: REPEAT is not in it.
    EXPECT_EQ(kuv_test::message_of(where.request("Help").out).find("REPEAT"), std::string::npos);
}

// Without a random name a counted hit sets no cookie, as for a browser that
// refuses them; one that is named already keeps its name.
TEST(RepeatRequests, NoRandomNameCountsWithoutACookie) {
    kuv_test::temp_dir dir;
    const kuv::random_hook saved = kuv::random_bytes;
    kuv::random_bytes = [](void *, size_t) {
        errno = EIO;
        return -1;
    };
    struct row { const char *name; bool sends_own_cookie; bool sets_cookie; };
    const row rows[] = {{"new", false, false}, {"named already", true, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dir.write("kuv.idx", repeat_script + counters);
        struct stat facts {};
        stat(dir.path.c_str(), &facts);
        const std::string sent = cookie(7, kuv::visit_tag({static_cast<uint64_t>(facts.st_ino), 0}, 7, "kuv.idx", "/top"),
                                        now_minute());
        kuv_test::reset_request_state();
        kuv_test::env.index_dir = dir.path.c_str();
        kuv_test::env.script_name = script_name;
        kuv_test::env.cookie_header = r.sends_own_cookie ? sent.c_str() : nullptr;
        kuv_test::outcome outcome = kuv_test::run_index_steps([](int) { kuv_test::settings.location = "/top"; });
        EXPECT_FALSE(outcome.ended) << outcome.message;
        EXPECT_EQ(dir.read("kuv.idx"), repeat_script + "0000000042 /top\n0000000007 /diary\n");
        EXPECT_EQ(std::string(kuv_test::counted_visit.header).starts_with("Set-Cookie: kuv_000000000007="), r.sets_cookie)
            << kuv_test::counted_visit.header;
    }
    kuv::random_bytes = saved;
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
        std::string argv0 = *r.argv0 ? where.dir.file("cgi-bin/") + r.argv0 : "";
        std::string counted = where.request(r.query, "", argv0).out;
        kuv_test::answer answer = kuv_test::split_answer(counted);
        EXPECT_EQ(set_cookie_lines(answer.header).size(), 1u) << answer.header;
        EXPECT_EQ(set_cookie_lines(answer.body).size(), 0u); // no part has one
        // Under nph the client gets the head as written: CR LF, the cookie's line too.
        bool nph = *r.argv0 != '\0';
        EXPECT_EQ(answer.header.starts_with("HTTP/1.0 200 OK\r\n"), nph);
        EXPECT_TRUE(answer.header.ends_with(nph ? "SameSite=Lax\r\n" : "SameSite=Lax\n")) << answer.header;
        // The reload within the window: counted not, cookie not, still picture.
        const std::string sent = cookie_sent_back(counted);
        kuv_test::answer reload = kuv_test::split_answer(where.request(r.query, sent, argv0).out);
        EXPECT_TRUE(set_cookie_lines(reload.header).empty()) << reload.header;
        EXPECT_EQ(reload.body, kuv_test::split_answer(where.request("Number=42").out).body);
        EXPECT_TRUE(where.index().ends_with("42 /top\n0000000007 /diary\n"));
    }
}

TEST(RepeatRequests, RepeatZeroAnswersAsWithoutTheFilter) {
    site where(plain_script);
    const std::string sent = "kuv_counted=x; " + cookie(1, where.tag("kuv.idx", 1, "/top"), now_minute() + 5);
    for (const char *query : {"Location=/top", "Location=/top&Progress=on", "Location=/top&Progress=on&ANimation=S"}) {
        where.dir.write("kuv_index/kuv.idx", plain_script + counters);
        std::string without = where.request(query).out;
        std::string before = where.index();
        where.dir.write("kuv_index/kuv.idx", plain_script + counters);
        std::string with = where.request(query, sent).out;
        EXPECT_EQ(with, without) << query;
        EXPECT_EQ(where.index(), before);
        EXPECT_TRUE(set_cookie_lines(with).empty());
    }
}

TEST(RepeatRequests, NoCookieWithoutAUsableScriptName) {
    site where(repeat_script);
    for (const char *name : {"", "kuv.cgi", "/cgi-bin/kuv.cgi\nSet-Cookie: x=1", "/a;b"}) {
        where.dir.write("kuv_index/kuv.idx", repeat_script + counters);
        std::map<std::string, std::string> variables = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Location=/top"}};
        if (*name) variables["SCRIPT_NAME"] = name;
        kuv_test::process_result result = kuv_test::run_cgi(variables, {}, "", where.dir.file("cgi-bin"));
        EXPECT_EQ(result.out.find("Set-Cookie"), std::string::npos) << name;
        EXPECT_EQ(result.out.find("x=1"), std::string::npos) << name;
        EXPECT_TRUE(where.index().ends_with("42 /top\n0000000007 /diary\n")) << name;
    }
}

} // namespace

namespace {

// Two requests in one process, as a server that keeps the program running
// would send them: a counted hit that sets a cookie, then a request that
// ends with a message before anything is counted. The cookie lines live in
// the first request's own value, so the second answer's head must not
// carry them. In a child: the requests read the process's environment and
// find the index file from the working directory.
TEST(RepeatRequests, ASecondRequestInTheProcessSetsNoCookieOfTheFirst) {
    site where(repeat_script);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(where.dir.file("cgi-bin").c_str()) != 0) _exit(10);
        clearenv();
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("SCRIPT_NAME", script_name, 1);
        char program[] = "kuv.cgi";
        char *argv[] = {program, nullptr};
        const char *const queries[] = {"Location=/top", "Index=../elsewhere.idx"};
        std::string answers[2];
        kuv::request_resources helds[2]; // the first stays, with its lines, as a server's might
        kuv_test::reset_request_state(); // once: nothing of the test's between the requests
        for (int i = 0; i < 2; ++i) {
            setenv("QUERY_STRING", queries[i], 1);
            answers[i] = kuv_test::capture([&] { kuv::request_main(1, argv, helds[i]); }).output;
        }
        bool first_sets = kuv_test::split_answer(answers[0]).header.find("Set-Cookie: ") != std::string::npos;
        bool second_sets = kuv_test::split_answer(answers[1]).header.find("Set-Cookie: ") != std::string::npos;
        _exit(!first_sets ? 11 : second_sets ? 12 : 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the first answer set no cookie; 12: the second set the first's";
}

} // namespace
