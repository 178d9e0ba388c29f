// The pattern compiler: the code bytes it emits, its search hints, and its
// syntax messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pattern/regexp.h"
#include "support.h"

namespace {

using program_ptr = std::unique_ptr<kuv::compiled_pattern, decltype(&std::free)>;

// The program comes back as one block to be released with free, so the pointer carries std::free
// as its deleter. On a syntax error regcomp ends the request and nothing is returned.
program_ptr compile(const std::string &pattern) {
    return program_ptr(kuv::regcomp(pattern.c_str()), &std::free);
}

// The length is passed because the code is full of zero bytes; read as a C string it would stop at
// the first link.
std::string code_of(const kuv::compiled_pattern &program) {
    return std::string(program.code, static_cast<size_t>(program.code_size));
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The bytes are taken as unsigned, since a negative char such as 0x9C would give a negative
    // index into digits.
    for (unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The message the compiler ends the request with, or "" when it compiled.
std::string compile_error(const std::string &pattern) {
    kuv_test::outcome result = kuv_test::capture([&] { compile(pattern); });
    return result.ended ? result.message : "";
}

TEST(PatternCode, BytesOfEachConstruction) {
    struct row { const char *pattern; const char *code; };
    // After the magic byte 9C come nodes: an opcode, a two-byte link with the high byte first,
    // then any operand. In "ab*" the alternative (06) at offset 1 links 16 ahead to the end node
    // at 17, the literal "a" at 4 links 5 ahead to the repeat (0A) at 9, and that links 8 ahead to
    // 17. Opcode 07 links backward: in "(ab)*c" it stands at 22 and goes back 18 to the
    // alternative at 4. A link of 0 means there is none.
    const row rows[] = {
        // one alternative whose body is an empty match
        {"", "9C 06 00 06 09 00 03 00 00 00"},
        {"ab*", "9C 06 00 10 08 00 05 61 00 0A 00 08 08 00 00 62 00 00 00 00"},
        {"(ab)*c", "9C 06 00 23 06 00 15 15 00 03 06 00 09 08 00 06 61 62 00 1F 00 03 07 00 12 "
                   "06 00 03 09 00 03 08 00 05 63 00 00 00 00"},
        // the run gives up its last character to the operator
        {"abc*", "9C 06 00 11 08 00 06 61 62 00 0A 00 08 08 00 00 63 00 00 00 00"},
        // an escaped operator is a literal of its own
        {"ab\\*", "9C 06 00 0E 08 00 06 61 62 00 08 00 05 2A 00 00 00 00"},
        {"a+", "9C 06 00 0B 0B 00 08 08 00 00 61 00 00 00 00"},
        {"a?", "9C 06 00 11 06 00 08 08 00 08 61 00 06 00 03 09 00 03 00 00 00"},
        {"(a)+", "9C 06 00 1D 15 00 03 06 00 08 08 00 05 61 00 1F 00 03 06 00 06 07 00 11 "
                 "06 00 03 09 00 03 00 00 00"},
        {"a|b", "9C 06 00 08 08 00 0D 61 00 06 00 08 08 00 05 62 00 00 00 00"},
        {"a|", "9C 06 00 08 08 00 0B 61 00 06 00 06 09 00 03 00 00 00"},
        {"^.$", "9C 06 00 0C 01 00 03 03 00 03 02 00 03 00 00 00"},
        {"[^x]", "9C 06 00 08 05 00 05 78 00 00 00 00"},
    };
    for (const row &r : rows) {
        program_ptr program = compile(r.pattern);
        EXPECT_EQ(hex(code_of(*program)), r.code) << "pattern: " << r.pattern;
    }
}

TEST(PatternCode, SetMembers) {
    struct row { const char *pattern; int opcode; std::string members; };
    // Opcode 4 is a set and 5 a negated one. Ranges are written out member by member, and in
    // "[a-c-e]" the c ends one range and starts the next without being stored twice. A "]" in
    // first place and a "-" at either end are plain members.
    const row rows[] = {
        {"[]a-c-]", 4, "]abc-"},
        {"[a-c-e]", 4, "abcde"},
        {"[-a]", 4, "-a"},
        {"[^]a]", 5, "]a"},
        {"[^-]", 5, "-"},
        {"[a-a]", 4, "a"},
        {"[aa]", 4, "aa"},          // repeats are kept
        {"[\\]", 4, "\\"},          // a backslash is an ordinary member
        {"[.*(|]", 4, ".*(|"},
        {"[\xFD-\xFF]", 4, "\xFD\xFE\xFF"},  // ranges compare unsigned bytes
    };
    for (const row &r : rows) {
        program_ptr program = compile(r.pattern);
        // Skips the magic byte and the three bytes of the alternative. The set's own opcode and
        // link take three more, and its members follow as a zero-terminated string.
        const char *set = program->code + 4;
        EXPECT_EQ(static_cast<unsigned char>(set[0]), r.opcode) << r.pattern;
        EXPECT_EQ(std::string(set + 3), r.members) << r.pattern;
    }
}

TEST(PatternCode, LinksAbove255UseBothBytes) {
    program_ptr program = compile("[ -~][ -~][ -~]");
    // Each set holds the 95 characters from space to '~' and takes 3 + 95 + 1 = 99 bytes, so the
    // total is 1 + 3 + 3 * 99 + 3 = 304. The alternative at 1 links 0x012C = 300 ahead, to the end
    // node at 301.
    ASSERT_EQ(program->code_size, 304);
    EXPECT_EQ(hex(code_of(*program).substr(1, 3)), "06 01 2C");
    EXPECT_EQ(hex(code_of(*program).substr(301)), "00 00 00");
    EXPECT_EQ(kuv::regexec(program.get(), "x~ "), 1);
    EXPECT_EQ(kuv::regexec(program.get(), "\x7Fxy\x7F"), 0);
}

TEST(PatternCode, SizeLimit) {
    // magic 1, the alternative 3, the literal 3 + run + 1, the end 3
    std::string largest(32766 - 11, 'x');
    program_ptr program = compile(largest);
    EXPECT_EQ(program->code_size, 32766);
    // The match has to start at the second character and compare the whole long literal; the next
    // line offers a text one character too short.
    EXPECT_EQ(kuv::regexec(program.get(), ("y" + largest).c_str()), 1);
    EXPECT_EQ(kuv::regexec(program.get(), largest.substr(1).c_str()), 0);

    EXPECT_EQ(compile_error(largest + "x"), "Regular Expression Error: \"regexp too big\"");
    // The size pass finds syntax errors before it looks at the size.
    EXPECT_EQ(compile_error(largest + "x("), "Regular Expression Error: \"unmatched ()\"");
}

TEST(PatternHints, FirstCharAnchorAndRequiredText) {
    struct row { const char *pattern; char first_char; bool anchored; const char *required; };
    // A first character is recorded when the only alternative starts with a literal. Required text
    // is recorded only when it starts with something optional, "*" or "?". In "a*bc*de" the c
    // belongs to its repeat, which leaves the literals "b" and "de", and the longer one is kept.
    const row rows[] = {
        {"abc", 'a', false, nullptr},
        {"abc*", 'a', false, nullptr},
        {"^ab", 0, true, nullptr},
        {"^a*b", 0, true, nullptr},           // anchored, but no optional start
        {"x*y", 0, false, "y"},
        {"a*bc*de", 0, false, "de"},          // the longest literal
        {"a*bc*d", 0, false, "d"},            // a tie: the later one
        {"(a*)bcd", 0, false, "bcd"},         // optional start inside a leading group
        {"a?(xyz)q", 0, false, "q"},          // literals inside groups never count
        {"a*(b|c)", 0, false, nullptr},
        {"x?yz", 0, false, "yz"},
        {"a+bc", 0, false, nullptr},          // "+" is no optional start
        {"ab|cd", 0, false, nullptr},         // several alternatives: no hints
        {"a*x|y", 0, false, nullptr},
        {"(ab)", 0, false, nullptr},
    };
    for (const row &r : rows) {
        program_ptr program = compile(r.pattern);
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(program->first_char, r.first_char);
        EXPECT_EQ(program->anchored, r.anchored ? 1 : 0);
        if (r.required == nullptr) {
            EXPECT_EQ(program->required_text, nullptr);
            EXPECT_EQ(program->required_len, 0);
        } else {
            ASSERT_NE(program->required_text, nullptr);
            EXPECT_EQ(std::string(program->required_text), r.required);
            EXPECT_EQ(program->required_len, static_cast<int>(std::string(r.required).size()));
            // the required text is a copy inside the code, not the pattern
            EXPECT_GT(program->required_text, program->code);
            // Since the text lies inside the program's block, it lives exactly as long as the
            // program and is not freed by itself.
            EXPECT_LT(program->required_text, program->code + program->code_size);
        }
    }
}

TEST(PatternErrors, SyntaxMessages) {
    struct row { std::string pattern; const char *message; };
    // An operand of "*" or "+" must take at least one character, or the repeat could go round
    // without moving on. That rules out "(a|)*" and the anchors. The ten groups (a) to (j) are one
    // more than the nine accepted below.
    const row rows[] = {
        {"a**", "nested *?+"},
        {"a+?", "nested *?+"},
        {"(ab)*+", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|*b", "?+* follows nothing"},
        {"(?a)", "?+* follows nothing"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"((a)", "unmatched ()"},
        {"(a*)*", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"$+", "*+ operand could be empty"},
        {"()+", "*+ operand could be empty"},
        {"(a|)*", "*+ operand could be empty"},
        {"[z-a]", "invalid [] range"},
        {"[a-c-b]", "invalid [] range"},      // the second range starts at c
        {"[abc", "unmatched []"},
        {"[", "unmatched []"},
        {"[^", "unmatched []"},
        {"[]", "unmatched []"},               // "]" first is a member
        {"[a-", "unmatched []"},
        {"ab\\", "trailing \\"},
        {"(((((((((())))))))))", "too many ()"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
    };
    for (const row &r : rows)
        EXPECT_EQ(compile_error(r.pattern), std::string("Regular Expression Error: \"") + r.message + "\"")
            << "pattern: " << r.pattern;

    // Calls regcomp directly, because compile() takes a std::string and so cannot pass a null
    // pointer on.
    kuv_test::outcome missing = kuv_test::capture([] { kuv::regcomp(nullptr); });
    EXPECT_EQ(missing.message, "Regular Expression Error: \"NULL argument\"");
}

TEST(PatternErrors, AcceptedAtTheEdges) {
    // These are the near neighbours of the errors above. "?" takes its operand at most once, so an
    // empty one as in "^?" or "(a*)?" is accepted, and "(a*b)*" passes because each round takes a
    // "b". Outside a set, "]" and braces are ordinary characters.
    const char *const patterns[] = {
        "^?", "$?", "()", "(|)", "a||b", "(a|)", "()?", "(a*)?", "(a*b)*", "(^a)*",
        "((((((((()))))))))",                    // nine groups
        "]", "{1}", "a{,}-", "\\\\", "[]]", "[]-]",
    };
    for (const char *pattern : patterns) EXPECT_EQ(compile_error(pattern), "") << pattern;
}

} // namespace
