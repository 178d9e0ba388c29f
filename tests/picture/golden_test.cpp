// Byte-exact answers for the pictures that matter, drawn from the row strip
// of counter_fixture.h so that they change only when the answer's bytes do,
// never with the shipped glyphs. A change here is reviewed, then the files
// are written anew (tests/golden/README.md).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "counter_fixture.h"

namespace {

using counter_test::RowStrip;

std::string golden_path(const char *name) {
    return std::string(KUV_SOURCE_DIR) + "/tests/golden/" + name;
}

void expect_golden(const char *name, const std::string &answer) {
    if (getenv("KUV_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(name), std::ios::binary) << answer;
        return;
    }
    std::ifstream in(golden_path(name), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << golden_path(name);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_TRUE(golden.str() == answer) << name << " differs from its golden file ("
                                        << answer.size() << " bytes against " << golden.str().size() << ")";
}

TEST_F(RowStrip, GoldenAnswers) {
    struct row {
        const char *file;
        void (*settings)();
    };
    const row rows[] = {
        {"still_recoloured_transparent.gif",
         [] {
             kuv_test::settings.number = 1234;
             kuv_test::settings.foreground = 0xFF8000;
             kuv_test::settings.background = 0x000040;
             kuv_test::settings.transparent = 0;
         }},
        {"roll_199_200_delays.gif",
         [] {
             kuv_test::settings.number = 200;
             kuv_test::settings.progress = 1;
             kuv_test::settings.delay_first = 1000;
             kuv_test::settings.delay_rest = 50;
         }},
        {"push_41_42_nph.bin",
         [] {
             kuv_test::head.nph = true;
             kuv_test::settings.number = 42;
             kuv_test::settings.progress = 1;
             kuv_test::settings.animation = 0;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        reset();
        r.settings();
        kuv_test::outcome result = answer();
        EXPECT_FALSE(result.ended) << result.message;
        expect_golden(r.file, result.output);
    }
}

} // namespace
