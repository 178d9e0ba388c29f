// The pattern matcher: which texts match, where the match and its groups
// lie, the consistency checks, and the bounds that keep long texts safe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "pattern/regexp.h"
#include "pattern/regstr.h"
#include "support.h"

namespace {

using program_ptr = std::unique_ptr<kuv::compiled_pattern, decltype(&std::free)>;

program_ptr compile(const std::string &pattern) {
    return program_ptr(kuv::regcomp(pattern.c_str()), &std::free);
}

// The first `count` slots as "start-end" pairs, "." for an empty slot.
std::string slots(const kuv::compiled_pattern &program, const char *text, int count) {
    std::string shown;
    for (int slot = 0; slot < count; slot++) {
        if (slot > 0) shown += ',';
        if (program.group_start[slot] == nullptr && program.group_end[slot] == nullptr) {
            shown += '.';
            continue;
        }
        auto at = [&](const char *position) {
            return position == nullptr ? std::string("?") : std::to_string(position - text);
        };
        shown += at(program.group_start[slot]) + "-" + at(program.group_end[slot]);
    }
    return shown;
}

int slot_count(const std::string &expected) {
    int count = 1;
    for (char c : expected) count += c == ',';
    return count;
}

struct match_row {
    const char *pattern;
    const char *text;
    const char *expected; // the slots from 0 on, or nullptr for no match
};

void check_rows(const match_row *begin, const match_row *end) {
    for (const match_row *row = begin; row != end; row++) {
        SCOPED_TRACE(std::string("pattern «") + row->pattern + "» text «" + row->text + "»");
        program_ptr program = compile(row->pattern);
        int matched = kuv::regexec(program.get(), row->text);
        if (row->expected == nullptr) {
            EXPECT_EQ(matched, 0);
            continue;
        }
        ASSERT_EQ(matched, 1);
        EXPECT_EQ(slots(*program, row->text, slot_count(row->expected)), row->expected);
    }
}

TEST(PatternMatch, AnchorsLiteralsAndBytes) {
    const match_row rows[] = {
        {"^abc", "xabc", nullptr},          // one attempt, at the start
        {"^abc", "abcx", "0-3"},
        {"abc$", "xxabc", "2-5"},
        {"abc$", "abcd", nullptr},
        {"A", "a", nullptr},                // exact bytes, no case folding
        {"b*", "", "0-0"},
        {"b*", "xyz", "0-0"},               // the leftmost match is empty
        {"$", "abc", "3-3"},                // tried at the terminating zero
        {"^", "", "0-0"},
        {"", "abc", "0-0"},
        {"a^b", "a^b", nullptr},            // "^" is an anchor anywhere
        {"a$b", "a$b", nullptr},
        {"x(^a)", "xa", nullptr},
        {"(^a|b)c", "bc", "0-2,0-1"},
        {"(^a|b)c", "xac", nullptr},
        {"a(b$|c)", "abx", nullptr},
        {"a(b$|c)", "xab", "1-3,2-3"},
        {"^?a", "ba", "1-2"},
        {"a\\.b", "axb", nullptr},
        {"a\\.b", "a.b", "0-3"},
        {"\\[a]", "x[a]", "1-4"},
        {"\\^a\\$", "^a$", "0-3"},
        {"a\\*", "aaa", nullptr},
        {"a\\*", "a*", "0-2"},
        {"\\\\", "a\\b", "1-2"},
        {"\\(\\)", "()", "0-2"},
        {"a{2}", "aa", nullptr},            // braces are ordinary characters
        {"a{2}", "a{2}", "0-4"},
        {"\xE9+", "caf\xE9\xE9", "3-5"},     // bytes above 127
        {".", "\xFF", "0-1"},
        {"x*y", "aaa", nullptr},
        {"x*yz", "yyzz", "1-3"},
    };
    check_rows(std::begin(rows), std::end(rows));
}

TEST(PatternMatch, Sets) {
    const match_row rows[] = {
        {"a[xyz]", "a", nullptr},           // a set never matches the end
        {"[^a]", "a", nullptr},
        {"[^a]", "", nullptr},
        {"[^a]", "ab", "1-2"},
        {"a[^b]", "a", nullptr},
        {"a[^b]*", "a", "0-1"},
        {"x[^b]*", "xaab", "0-3"},
        {"[]a]", "]", "0-1"},
        {"[]a]", "b", nullptr},
        {"[^]]", "]", nullptr},
        {"[^]]", "]x", "1-2"},
        {"[-z]", "-", "0-1"},
        {"[a-]", "-", "0-1"},
        {"[a-c-e]x", "dx", "0-2"},
        {"[a-c-e]", "f", nullptr},
        {"[^a-c]", "abc", nullptr},
        {"[^a-c]", "abcd", "3-4"},
        {"[0-9]+", "port 8080/", "5-9"},
        {"[\xE0-\xEF]", "\xE9", "0-1"},
        {"[\\]", "\\", "0-1"},
        {"[.]", "x", nullptr},
        {"[ab]*b", "aabab", "0-5"},
    };
    check_rows(std::begin(rows), std::end(rows));
}

TEST(PatternMatch, RepeatsAndAlternatives) {
    const match_row rows[] = {
        {"a+b", "aaab", "0-4"},
        {"a+b", "b", nullptr},
        {"a?b", "b", "0-1"},
        {"a?", "ba", "0-0"},
        {"a*ab", "aaab", "0-4"},            // backs off one to let "ab" in
        {".*x", "axbxc", "0-4"},            // greedy: the last x
        {".*", "abc", "0-3"},
        {"a|ab", "ab", "0-1"},              // node order, not the longest
        {"ab|a", "ab", "0-2"},
        {"(a|ab)c", "abc", "0-3,0-2"},      // the first alternative fails at b
        {"(a|ab)(c|bcd)", "abcd", "0-4,0-1,1-4"},
        {"(foo|bar)baz", "xbarbaz", "1-7,1-4"},
        {"(a|b|c)+d", "cabd", "0-4,2-3"},
        {"x(a|)y", "xy", "0-2,1-1"},
        {"(a?)a", "a", "0-1,0-0"},          // "?" gives its one back
        {"(a?)", "a", "0-1,0-1"},           // "?" prefers one
        {"(a*)b", "aab", "0-3,0-2"},
        {"(ab)*c", "ababc", "0-5,2-4"},     // the last iteration
        {"((a)b)*", "abab", "0-4,2-4,2-3"},
        {"(ab)*ab", "abab", "0-4,0-2"},
        {"(a*b)*", "aabab", "0-5,3-5"},
        {"(a)b|ac", "ac", "0-2,."},         // the abandoned path stays empty
        {"(a|(b))*c", "bac", "0-3,1-2,0-1"}, // kept from an earlier iteration
        {"(a)+", "aaa", "0-3,2-3"},
        {"x(ab)?y", "xy", "0-2,."},
        {"(a|b)*c", "abd", nullptr},
    };
    check_rows(std::begin(rows), std::end(rows));
}

TEST(PatternMatch, RegStrcmp) {
    struct row { const char *pattern; const char *text; int result; };
    const row rows[] = {
        {nullptr, "abc", 0}, {"", "abc", 0}, {"", "", 0}, {"a", nullptr, 0},
        {"b", "abc", 1}, {"^b", "abc", 0}, {"x*", "", 1},
        {"^Mozilla/[45]\\.", "Mozilla/5.0 (X11; Linux x86_64)", 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(kuv::reg_strcmp(r.pattern, r.text), r.result)
            << (r.pattern ? r.pattern : "(null)") << " / " << (r.text ? r.text : "(null)");
}

TEST(PatternMatch, BadPatternEndsTheRequestWithItsMessage) {
    kuv_test::outcome result = kuv_test::capture([] { kuv::reg_strcmp("a**", "aaa"); });
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.message, "Regular Expression Error: \"nested *?+\"");
    // 38 characters, drawn as two rows of 19
    kuv_test::decoded_gif picture = kuv_test::decode_gif(kuv_test::split_answer(result.output).body);
    ASSERT_TRUE(picture.ok) << picture.error;
    EXPECT_EQ(picture.screen_width, 19 * 7);
    EXPECT_EQ(picture.screen_height, 2 * 11);
}

TEST(PatternMatch, ConsistencyChecks) {
    struct row { const char *pattern; int offset; int byte; const char *text; const char *message; };
    const row rows[] = {
        {"a", 0, 0x9B, "a", "corrupted program"},
        {"ab", 4, 15, "ab", "memory corruption"},
        {"ab", 4, 20, "ab", "memory corruption"},   // never emitted
        {"ab", 4, 30, "ab", "memory corruption"},
        {"ab", 4, 40, "ab", "memory corruption"},
        {"ab", 6, 0, "ab", "corrupted pointers"},   // the literal loses its link
        {"a*", 7, 9, "", "internal foulup"},        // a repeat of an empty node
    };
    for (const row &r : rows) {
        program_ptr program = compile(r.pattern);
        program->code[r.offset] = static_cast<char>(r.byte);
        kuv_test::outcome result = kuv_test::capture([&] { kuv::regexec(program.get(), r.text); });
        EXPECT_EQ(result.message, std::string("Regular Expression Error: \"") + r.message + "\"")
            << r.pattern << " with byte " << r.offset << " = " << r.byte;
    }
    program_ptr program = compile("a");
    for (auto call : {+[](kuv::compiled_pattern *p) { kuv::regexec(p, nullptr); },
                      +[](kuv::compiled_pattern *) { kuv::regexec(nullptr, "a"); }}) {
        kuv_test::outcome result = kuv_test::capture([&] { call(program.get()); });
        EXPECT_EQ(result.message, "Regular Expression Error: \"NULL parameter\"");
    }
}

std::string repeated(const std::string &unit, size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// Two threads compile and match patterns of their own at the same time, each
// many times over: every answer and every group slot must be its own, as if
// the other thread did not run. A compiler or matcher that kept its place,
// its work budget or its entry stack anywhere but in the call itself would
// have the two overwrite each other.
TEST(PatternReentrancy, TwoThreadsMatchAtOnce) {
    struct job {
        const char *pattern;
        std::string text;
        std::string expected; // the slots of the match, as slots() shows them
    };
    // Long enough that each match pushes hundreds of entries, so the two
    // stacks grow onto the heap while the other thread is in its match.
    const std::string pairs = repeated("ab", 1200);
    const job jobs[] = {
        {"(ab)*c", "x" + pairs + "c", "1-1202,1199-1201,."},
        {"^((a|b)+)$", repeated("ba", 1000), "0-1000,0-1000,999-1000"},
    };
    constexpr int rounds = 300;
    std::atomic<int> wrong{0};
    std::latch start(2);
    auto run = [&](const job &work) {
        start.arrive_and_wait();
        for (int round = 0; round < rounds; ++round) {
            try {
                program_ptr program = compile(work.pattern);
                if (kuv::regexec(program.get(), work.text.c_str()) != 1 ||
                    slots(*program, work.text.c_str(), 3) != work.expected)
                    ++wrong;
            } catch (...) { // an error message where there is none
                ++wrong;
            }
        }
    };
    for (const job &work : jobs) { // each alone first: the expectations hold
        program_ptr program = compile(work.pattern);
        ASSERT_EQ(kuv::regexec(program.get(), work.text.c_str()), 1) << work.pattern;
        ASSERT_EQ(slots(*program, work.text.c_str(), 3), work.expected) << work.pattern;
    }
    std::thread other(run, std::cref(jobs[1]));
    run(jobs[0]);
    other.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << 2 * rounds << " matches";
}

// A referer or browser name is the client's to choose. Every iteration of a
// repeated group costs the matcher a few entries, so these are the texts
// that would overflow a recursive matcher's stack.
TEST(PatternBounds, SixtyFourKilobytesMatchInFull) {
    const std::string pairs = repeated("ab", 65536);
    std::string text = pairs + "c";
    program_ptr program = compile("(ab)*c");
    ASSERT_EQ(kuv::regexec(program.get(), text.c_str()), 1);
    EXPECT_EQ(slots(*program, text.c_str(), 2), "0-65537,65534-65536");

    program = compile("(a|b)*c");
    ASSERT_EQ(kuv::regexec(program.get(), text.c_str()), 1);
    EXPECT_EQ(slots(*program, text.c_str(), 2), "0-65537,65535-65536");

    text = repeated("ba", 65536);
    program = compile("^((a|b))*$");
    ASSERT_EQ(kuv::regexec(program.get(), text.c_str()), 1);
    EXPECT_EQ(slots(*program, text.c_str(), 3), "0-65536,65535-65536,65535-65536");

    // Failing at the very end unwinds every iteration.
    text = pairs + "x";
    EXPECT_EQ(kuv::regexec(compile("^(a|b)*c").get(), text.c_str()), 0);
    EXPECT_EQ(kuv::regexec(compile("^(ab)*$").get(), text.c_str()), 0);
    EXPECT_EQ(kuv::regexec(compile("^(ab)*$").get(), pairs.c_str()), 1);
}

TEST(PatternBounds, MegabyteEndsTheRequestWithAMessage) {
    const std::string megabyte = repeated("ab", 1 << 20);
    struct row { const char *pattern; std::string text; };
    const row rows[] = {
        {"(ab)*", megabyte},
        {"(a|b)*c", megabyte + "c"},
        {"^((a|b))*$", megabyte},
    };
    for (const row &r : rows) {
        kuv_test::outcome result = kuv_test::capture([&] { kuv::reg_strcmp(r.pattern, r.text.c_str()); });
        EXPECT_TRUE(result.ended) << r.pattern;
        EXPECT_EQ(result.message, "Regular Expression Error: \"match too deep\"") << r.pattern;
        EXPECT_TRUE(kuv_test::decode_gif(kuv_test::split_answer(result.output).body).ok) << r.pattern;
    }
    // The engine is sound again for the next request's patterns.
    EXPECT_EQ(kuv::reg_strcmp("(ab)*c", "xababc"), 1);
}

TEST(PatternBounds, BacktrackingBlowUpEndsTheRequest) {
    std::string dots;
    for (int i = 0; i < 40; ++i) dots += "a.";
    struct row { const char *pattern; std::string text; };
    const row rows[] = {
        // Each "a" can be either alternative: 2^40 ways to fail before the "b".
        {"(a|a)*c", std::string(40, 'a') + "bc"},
        // A referer crafted against a plausible site pattern: every split of
        // the dotted run into pieces is tried before the match fails.
        {"^http://(.+\\.)*example\\.com/", "http://" + dots},
    };
    for (const row &r : rows) {
        kuv_test::outcome result = kuv_test::capture([&] { kuv::reg_strcmp(r.pattern, r.text.c_str()); });
        EXPECT_EQ(result.message, "Regular Expression Error: \"match too slow\"") << r.pattern;
    }
}

TEST(PatternBounds, CubicSearchOnAShortValueStillAnswers) {
    // A referer-sized text whose failing search tries every start and every
    // pair of split points: well within the budget of a short value.
    std::string text = "b" + std::string(300, 'a');
    kuv_test::outcome result =
        kuv_test::capture([&] { EXPECT_EQ(kuv::reg_strcmp(".*(a).*(a)b", text.c_str()), 0); });
    EXPECT_FALSE(result.ended) << result.message;
}

TEST(PatternBounds, QuadraticSearchOnSixtyFourKilobytesStillAnswers) {
    // Every start position scans to the end and back; no start matches.
    std::string text = std::string(65536 - 6, 'x') + "search";
    kuv_test::outcome result =
        kuv_test::capture([&] { EXPECT_EQ(kuv::reg_strcmp(".*google.*search", text.c_str()), 0); });
    EXPECT_FALSE(result.ended) << result.message;
}

} // namespace
