// kuv-check --trim-periods: the period lines of periods that ended before a
// day, listed and taken out of the file in place, also while a burst of
// kuv.cgi hits counts in the lines that stay.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

kuv_test::process_result run_check(const kuv_test::temp_dir &dir, const std::vector<std::string> &args) {
    return kuv_test::run_cgi({}, args, "", dir.path, KUV_CHECK_PATH);
}

// Whatever a hit would count, each kind of period, and what is no period
// line.
const std::string script = "#!kuv.cgi\n=Width\n6\n=COUNTer\n";
const std::string lines_before =
    "0000000041 /top\n"
    "0000000003 /top @2026-11-30\n"
    "0000000004 /top @2026-12-01\n"
    "; 0000000009 /top @2026-01-01\n"
    "0000000005 /top @2026-W48\n" // Monday 23 to Sunday 29 November
    "0000000006 /top @2026-W49\n" // ends 6 December
    "0000000007 /top @2026-11\n"
    "0000000008 /top @2026-12\n"
    "2          /a,b @2026-11-02\n" // a hand-written count
    "0000000001 /top @home\n"
    "short\n"
    "0000000010 /top @2026-02-30\n"; // no real day: never written by a hit
const std::string lines_after =
    "0000000041 /top\n"
    "0000000004 /top @2026-12-01\n"
    "; 0000000009 /top @2026-01-01\n"
    "0000000006 /top @2026-W49\n"
    "0000000008 /top @2026-12\n"
    "0000000001 /top @home\n"
    "short\n"
    "0000000010 /top @2026-02-30\n";
const std::string taken_out =
    "location,period,count\n"
    "/top,2026-11-30,3\n"
    "/top,2026-W48,5\n"
    "/top,2026-11,7\n"
    "\"/a,b\",2026-11-02,2\n";

TEST(CheckTrimPeriods, TakesOutTheLinesOfPeriodsThatEndedAndListsThem) {
    struct trim_case {
        std::vector<std::string> args;
        std::string out, err, lines; // the counter lines afterwards
    };
    const trim_case cases[] = {
        {{"--trim-periods", "site.idx", "2026-12-01"}, taken_out,
         "kuv-check: site.idx: a dry run: would take out 4 period lines of periods that ended before 2026-12-01 "
         "(listed on standard output); nothing written (--write writes it)\n",
         lines_before},
        {{"--trim-periods", "--write", "site.idx", "2026-12-01"}, taken_out,
         "kuv-check: site.idx: took out 4 period lines of periods that ended before 2026-12-01; they are on "
         "standard output\n",
         lines_after},
        {{"--trim-periods", "--write", "site.idx", "2026-11-01"}, "location,period,count\n",
         "kuv-check: site.idx: no period line of a period that ended before 2026-11-01; nothing written\n",
         lines_before},
    };
    for (const trim_case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        kuv_test::temp_dir dir;
        dir.write("site.idx", script + lines_before);
        kuv_test::process_result result = run_check(dir, c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(dir.read("site.idx"), script + c.lines);
    }
}

// The list is the history: when it cannot be written, nothing is taken out.
TEST(CheckTrimPeriods, NothingIsTakenOutWhenTheListCannotBeWritten) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", script + lines_before);
    std::string command =
        "cd '" + dir.path + "' && '" KUV_CHECK_PATH "' --trim-periods --write site.idx 2026-12-01 >/dev/full 2>err";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(dir.read("err"), "kuv-check: site.idx: cannot write the lines to take out to standard output: No "
                               "space left on device; nothing written\n");
    EXPECT_EQ(dir.read("site.idx"), script + lines_before);
}

// Old period lines are added (kuv-check --add, under the hits' lock) and
// taken out again, over and over, while hits count into the total and into
// today's line: every hit counts, and every old line is listed once.
TEST(CheckTrimPeriods, ABurstOfHitsDuringTrimsLosesNone) {
    kuv_test::cgi_site site("#!kuv.cgi\n=Width\n6\n=COUNTer\n0000000041 /top\n");
    const std::string index = site.root.file("kuv_index/kuv.idx");
    const std::string today = kuv_test::day_at_offset(time(nullptr), 0);
    constexpr int hitters = 4, hits_each = 100;
    std::atomic<int> running{hitters};
    std::vector<int> answered(hitters, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < hitters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < hits_each; ++i) {
                std::string query = i % 2 ? "Location=/top" : "Location=/top&PERIOD=day";
                kuv_test::process_result hit = site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
                // Six digits of font 0: a message is a picture of another size.
                kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(hit.out).body);
                if (gif.ok && gif.screen_width == 96 && gif.screen_height == 16) ++answered[t];
            }
            --running;
        });
    int trims = 0, listed = 0;
    for (; running > 0 && trims < 100; ++trims) {
        std::string old = "/old @2020-01-" + std::string(trims % 28 < 9 ? "0" : "") + std::to_string(trims % 28 + 1);
        kuv_test::process_result added = kuv_test::run_cgi({}, {"--add", index, old}, "", site.root.path, KUV_CHECK_PATH);
        EXPECT_EQ(added.status, 0) << added.out << added.err;
        kuv_test::process_result trimmed =
            kuv_test::run_cgi({}, {"--trim-periods", "--write", index, "2020-02-01"}, "", site.root.path, KUV_CHECK_PATH);
        EXPECT_EQ(trimmed.status, 0) << trimmed.err;
        EXPECT_EQ(trimmed.out, "location,period,count\n/old," + old.substr(6) + ",0\n");
        listed += trimmed.out.find("/old,") != std::string::npos ? 1 : 0;
    }
    for (std::thread &thread : threads) thread.join();
    if (kuv_test::day_at_offset(time(nullptr), 0) != today) GTEST_SKIP() << "midnight fell within the test";
    int counted = 0;
    for (int count : answered) counted += count;
    EXPECT_EQ(counted, hitters * hits_each) << "every hit answered with its count";
    EXPECT_GE(listed, 2) << "the trims ran during the hits";
    EXPECT_EQ(listed, trims);
    char total[16], day[16];
    snprintf(total, sizeof total, "%010d", 41 + hitters * hits_each / 2);
    snprintf(day, sizeof day, "%010d", hitters * hits_each / 2);
    EXPECT_EQ(site.index(), "#!kuv.cgi\n=Width\n6\n=COUNTer\n" + std::string(total) + " /top\n" + day + " /top @" +
                                today + "\n");
}

} // namespace
