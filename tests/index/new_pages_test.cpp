// The bound on new counter lines (NEWPAGES): a burst of strangers' invented
// locations against the sample index file as shipped, and the minute's
// tally beside the index file, hit by hit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index/new_pages.h"
#include "request/period.h"
#include "request/intake.h"
#include "request/settings.h"
#include "support.h"

namespace {

// Lines of text after its =COUNTer line.
int counter_lines_of(const std::string &text) {
    size_t start = text.find("\n=COUNTer\n");
    if (start == std::string::npos) return -1;
    return static_cast<int>(std::count(text.begin() + static_cast<long>(start + 10), text.end(), '\n'));
}

// What an answer shows: "counter", or the text of its message.
std::string shown(const kuv_test::process_result &result) {
    kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(result.out).body);
    if (!gif.ok || gif.frames.empty()) return "<no picture>";
    // The digit fonts' colour tables begin black, 0x333333; the message
    // font's black, 0x181818.
    if (gif.palette.size() == 24 && gif.palette[3] == 0x33) return "counter";
    return kuv_test::read_message(gif.frames[0]);
}

// One outside visitor asks for `per_worker` new locations in each of
// `workers` processes at once, every request a kuv.cgi process of its own.
// Each worker writes one line per answer to its pipe: what it showed.
std::vector<std::string> burst(const kuv_test::cgi_site &site, int workers, int per_worker) {
    std::vector<std::pair<pid_t, int>> running;
    for (int w = 0; w < workers; ++w) {
        int report[2];
        if (pipe(report) != 0) break;
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            for (int i = 0; i < per_worker; ++i) {
                std::string query = "Location=/invented/" + std::to_string(w) + "/" + std::to_string(i);
                std::string line = shown(site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query},
                                                   {"REMOTE_ADDR", "203.0.113.5"}})) + "\n";
                if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
            }
            _exit(0);
        }
        close(report[1]);
        running.emplace_back(pid, report[0]);
    }
    std::vector<std::string> answers;
    for (auto [pid, reports] : running) {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(reports, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        close(reports);
        waitpid(pid, nullptr, 0);
        for (size_t at = 0, feed; (feed = text.find('\n', at)) != std::string::npos; at = feed + 1)
            answers.push_back(text.substr(at, feed - at));
    }
    return answers;
}

TEST(NewPages, BurstOfInventedLocationsAddsAtMostTheSamplesBound) {
    kuv_test::cgi_site site;
    std::ifstream sample(KUV_SOURCE_DIR "/docs/sample.idx", std::ios::binary);
    site.write_index("kuv.idx", std::string(std::istreambuf_iterator<char>(sample), {}));
    const int bound = 100; // the sample's NEWPAGES
    time_t first_minute = time(nullptr) / 60;
    std::vector<std::string> answers = burst(site, 8, 250);
    time_t minutes = time(nullptr) / 60 - first_minute + 1; // the wall-clock minutes it touched
    ASSERT_EQ(answers.size(), 2000u);
    int added = counter_lines_of(site.index());
    EXPECT_GE(added, bound);
    // Within a minute of time the burst touches one or two minutes of the
    // clock: at most 200 lines.
    EXPECT_LE(added, bound * minutes) << "in " << minutes << " minutes";
    int counters = 0, refused = 0;
    for (const std::string &answer : answers) {
        if (answer == "counter") ++counters;
        else if (answer == "Too Many New Pages At Once, Try Later") ++refused;
        else ADD_FAILURE() << answer;
    }
    EXPECT_EQ(counters, added) << "every counter picture added one line";
    EXPECT_EQ(counters + refused, 2000);
}

// ---- The tally, hit by hit, on a clock of our own ----

constexpr time_t now = 1800000000; // minute 30000000
time_t fixed_clock() { return now; }
const std::string this_minute = "30000000 ";

const std::string script = "#!kuv.cgi\n=NEWPAGES\n3\n=COUNTer\n";
const std::string counted = script + "0000000041 /top\n";

struct hit_result {
    kuv_test::outcome outcome;
    std::string index; // the whole file after the hit
};

// One hit's index steps on dir/kuv.idx, on the fixed clock.
hit_result hit(const kuv_test::temp_dir &dir, const char *location, int increment = 1) {
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    kuv::hit_clock = fixed_clock;
    hit_result result;
    result.outcome = kuv_test::run_index_steps([&](int) {
        kuv_test::settings.location = location;
        kuv_test::settings.increment = increment;
    });
    kuv::hit_clock = nullptr;
    result.index = dir.read("kuv.idx");
    return result;
}

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

TEST(NewPages, TheMinutesTallyAdmitsNewLinesUpToTheBound) {
    const char *none = nullptr;
    struct tally_case {
        const char *name;
        const char *tally_before; // none: no state file
        const char *location;
        int increment;
        const char *message; // null: counted
        const char *lines_after; // the counter lines afterwards
        const char *tally_after;
    };
    const std::string full = this_minute + "3\n";
    const char *top = "0000000041 /top\n", *top_new = "0000000041 /top\n0000000001 /new\n";
    const tally_case cases[] = {
        {"a new page in a quiet minute", none, "/new", 1, nullptr, top_new, "30000000 1\n"},
        {"within the bound", "30000000 2\n", "/new", 1, nullptr, top_new, "30000000 3\n"},
        {"past the bound", full.c_str(), "/new", 1, "Too Many New Pages At Once, Try Later", top, full.c_str()},
        {"the next minute starts afresh", "29999999 3\n", "/new", 1, nullptr, top_new, "30000000 1\n"},
        {"a tally no hit wrote starts afresh", "3 of them, written by hand\n", "/new", 1, nullptr,
         top_new, "30000000 1\n"},
        {"existing lines count past the bound", full.c_str(), "/top", 1, nullptr, "0000000042 /top\n",
         full.c_str()},
        {"a hit that adds no line", full.c_str(), "/new", 0, nullptr, top, full.c_str()},
    };
    for (const tally_case &c : cases) {
        SCOPED_TRACE(c.name);
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", counted);
        if (c.tally_before) dir.write("kuv.idx.newpages", c.tally_before);
        hit_result result = hit(dir, c.location, c.increment);
        EXPECT_EQ(result.outcome.message, c.message ? c.message : "");
        EXPECT_EQ(result.index, script + c.lines_after);
        EXPECT_EQ(dir.read("kuv.idx.newpages"), c.tally_after);
    }
}

// Without its tally the bound cannot be kept: no new line then.
TEST(NewPages, AStateFileThatCannotBeKeptRefusesNewLines) {
    const std::string message = "Cannot Count New Pages In \"kuv.idx.newpages\"";
    struct state_case {
        const char *name;
        void (*make)(const kuv_test::temp_dir &dir);
    };
    const state_case cases[] = {
        {"a directory", [](const kuv_test::temp_dir &dir) { mkdir(dir.file("kuv.idx.newpages").c_str(), 0700); }},
        {"a symbolic link",
         [](const kuv_test::temp_dir &dir) {
             dir.write("other", "keep");
             symlink("other", dir.file("kuv.idx.newpages").c_str());
         }},
        {"a file of two names",
         [](const kuv_test::temp_dir &dir) {
             dir.write("other", "keep");
             link(dir.file("other").c_str(), dir.file("kuv.idx.newpages").c_str());
         }},
    };
    for (const state_case &c : cases) {
        SCOPED_TRACE(c.name);
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", counted);
        c.make(dir);
        hit_result result = hit(dir, "/new");
        EXPECT_EQ(result.outcome.message, message);
        EXPECT_EQ(result.index, counted);
        if (exists(dir.file("other"))) {
            EXPECT_EQ(dir.read("other"), "keep");
        }
        // An existing line still counts.
        EXPECT_FALSE(hit(dir, "/top").outcome.ended);
    }
}

TEST(NewPages, WithoutTheBoundNoStateFileIsMade) {
    for (const char *settings : {"", "=NEWPAGES\n0\n"}) {
        SCOPED_TRACE(settings);
        kuv_test::temp_dir dir;
        const std::string unbounded = std::string("#!kuv.cgi\n") + settings + "=COUNTer\n";
        dir.write("kuv.idx", unbounded);
        for (int i = 0; i < 5; ++i) hit(dir, ("/new" + std::to_string(i)).c_str());
        EXPECT_EQ(counter_lines_of(dir.read("kuv.idx")), 5);
        EXPECT_FALSE(exists(dir.file("kuv.idx.newpages")));
    }
}

} // namespace
