// Cross-check of the matcher against POSIX extended regular expressions on
// random patterns that use only the syntax both read alike: no braces (POSIX
// counts), no backslashes, only ranges POSIX defines, no operator on an
// anchor, no empty alternative or group.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "pattern/regexp.h"
#include "support.h"

namespace {

class pattern_generator {
public:
    explicit pattern_generator(uint32_t seed) : random_(seed) {}

    std::string pattern() {
        groups_ = 0;
        return alternation(0);
    }

    std::string text() {
        std::string text;
        for (int length = pick(8); length > 0; length--) text += "abc"[pick(3)];
        return text;
    }

private:
    std::mt19937 random_;
    int groups_ = 0;

    // mt19937's output is fixed by the standard, and so is this reduction.
    int pick(int choices) { return static_cast<int>(random_() % static_cast<uint32_t>(choices)); }

    std::string alternation(int depth) {
        std::string text = branch(depth);
        while (pick(4) == 0) text.append("|").append(branch(depth));
        return text;
    }

    std::string branch(int depth) {
        std::string text;
        for (int pieces = 1 + pick(3); pieces > 0; pieces--) text += piece(depth);
        return text;
    }

    std::string piece(int depth) {
        bool can_repeat = true;
        std::string text = atom(depth, can_repeat);
        if (can_repeat && pick(3) == 0) text += "*+?"[pick(3)];
        return text;
    }

    std::string atom(int depth, bool &can_repeat) {
        static const char *const sets[] = {"[ab]", "[^a]", "[a-c]", "[^bc]", "[b-c]", "[-a]", "[]c]"};
        switch (pick(10)) {
        case 0: return ".";
        case 1: return sets[pick(7)];
        case 2:
            can_repeat = false;
            return pick(2) ? "^" : "$";
        case 3:
        case 4:
            if (depth < 3 && groups_ < 9) {
                groups_++;
                return std::string("(").append(alternation(depth + 1)).append(")");
            }
            [[fallthrough]];
        default: return std::string(1, "abc"[pick(3)]);
        }
    }
};

// 1 or 0 from our engine; -1 when it does not take the pattern (an operator
// on a group that may be empty, such as "(a*)*", which POSIX allows).
int our_answer(const std::string &pattern, const std::string &text) {
    int answer = -1;
    kuv_test::capture([&] {
        kuv::compiled_pattern *program = kuv::regcomp(pattern.c_str());
        answer = kuv::regexec(program, text.c_str());
        std::free(program);
    });
    return answer;
}

TEST(PatternCrossCheck, AgreesWithPosixExtended) {
    pattern_generator generator(20240607);
    int compared = 0, skipped = 0;
    for (int round = 0; round < 3000; round++) {
        std::string pattern = generator.pattern();
        regex_t posix;
        ASSERT_EQ(::regcomp(&posix, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0) << pattern;
        for (int sample = 0; sample < 8; sample++) {
            std::string text = generator.text();
            int ours = our_answer(pattern, text);
            if (ours < 0) {
                skipped++;
                break;
            }
            int theirs = ::regexec(&posix, text.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
            EXPECT_EQ(ours, theirs) << "pattern «" << pattern << "» text «" << text << "»";
            compared++;
        }
        ::regfree(&posix);
    }
    // the generator must mostly make patterns both engines take
    EXPECT_GT(compared, 8 * 2500) << "skipped " << skipped;
}

} // namespace
