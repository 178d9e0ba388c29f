// Finding the counter line in index files of many 64 KB reads: the scan
// passes over whole reads that cannot hold the location, so the line must
// still be found wherever it stands, and only its own line be rewritten.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "request/tags.h"
#include "support.h"

namespace {

const std::string script = "#!kuv.cgi\n=COUNTer\n";

// count counter lines of other locations, 20 bytes each.
std::string other_lines(int count) {
    std::string text;
    char line[32];
    for (int i = 0; i < count; ++i) {
        snprintf(line, sizeof line, "%010d /p/%05d\n", 1, i % 100000);
        text += line;
    }
    return text;
}

// One hit for /bench on the counter lines; the lines afterwards.
std::string hit(const std::string &counter_lines, int &number) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script + counter_lines);
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    kuv_test::outcome result =
        kuv_test::run_index_steps([](int) { kuv_test::settings.location = "/bench"; });
    EXPECT_FALSE(result.ended) << result.message;
    number = kuv_test::settings.number;
    return dir.read("kuv.idx").substr(script.size());
}

TEST(CountScan, FindsTheLineAcrossManyReads) {
    const std::string many = other_lines(20000); // 400 000 bytes, seven reads
    // Puts the next line 8 bytes before the end of the first read (65536
    // bytes from the start of the counter lines).
    const std::string to_edge = other_lines(3276) + "0000 /x\n";
    struct scan_case {
        const char *name;
        std::string before, after;
        int number;
    };
    const scan_case cases[] = {
        {"last of many", many + "0000000041 /bench\n", many + "0000000042 /bench\n", 42},
        {"first of many", "0000000041 /bench\n" + many, "0000000042 /bench\n" + many, 42},
        {"after reads that hold the text in other lines",
         many + "0000000005 /bench/x\n0000000006 x/bench\n" + many + "0000000041 /bench\n",
         many + "0000000005 /bench/x\n0000000006 x/bench\n" + many + "0000000042 /bench\n", 42},
        {"across the end of the first read", to_edge + "0000000041 /bench\n" + many,
         to_edge + "0000000042 /bench\n" + many, 42},
        {"hand-written in a late read", many + "41         /bench  \n",
         many + "0000000042 /bench\n \n", 42},
        {"missing: added after the last line", many, many + "0000000001 /bench\n", 1},
        {"missing after a last line without a line feed", many + "0000000007 /p/last",
         many + "0000000007 /p/last\n0000000001 /bench\n", 1},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        int number = 0;
        std::string after = hit(c.before, number);
        EXPECT_EQ(number, c.number);
        EXPECT_TRUE(after == c.after) << "the counter lines differ (sizes " << after.size() << ", "
                                      << c.after.size() << ")";
    }
}

} // namespace
