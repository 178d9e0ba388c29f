// Fuzz target: arbitrary bytes split at the first NUL into a pattern and a
// text, through reg_strcmp. A pattern error must end the request with the
// pattern engine's message; a pattern that compiles is also translated to an
// ECMAScript std::regex and both must agree on whether the text matches
// (whether a match exists does not depend on the order in which a matcher
// tries its choices). The comparison covers bytes 1..127 except CR and LF.
//
// A backtracking matcher takes time exponential in the pattern on some texts
// («(a|a)*b» against a run of «a»); patterns come from the site's own index
// file, texts from the request. Inputs are kept small enough that such a
// pattern cannot make a run hang: texts up to 24 bytes, patterns up to 2048
// bytes with at most 6 of "*+?|".
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "harness.h"
#include "pattern/regstr.h"

namespace {

constexpr size_t max_text = 24, max_pattern = 2048;
constexpr int max_choices = 6;

struct case_input {
    std::string pattern, text;
    int matched = -1;
};

void run_reg_strcmp(void *context) {
    auto *input = static_cast<case_input *>(context);
    input->matched = kuv::reg_strcmp(input->pattern.c_str(), input->text.c_str());
}

bool comparable(const std::string &text) {
    for (unsigned char c : text)
        if (c >= 128 || c == '\r' || c == '\n') return false;
    return true;
}

void add_escaped(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

// A set from "[" on: the members as the engine reads them, or false when
// the set has no closing bracket. Leaves at on the closing "]".
bool read_set(const std::string &pattern, size_t &at, std::string &out) {
    bool members[256] = {};
    bool negated = pattern[at + 1] == '^';
    at += negated ? 2 : 1;
    if (at < pattern.size() && (pattern[at] == ']' || pattern[at] == '-'))
        members[static_cast<unsigned char>(pattern[at++])] = true;
    while (at < pattern.size() && pattern[at] != ']') {
        if (pattern[at] == '-') {
            ++at;
            if (at >= pattern.size() || pattern[at] == ']') {
                members['-'] = true;
                continue;
            }
            unsigned lo = static_cast<unsigned char>(pattern[at - 2]);
            unsigned hi = static_cast<unsigned char>(pattern[at]);
            for (unsigned c = lo; c <= hi; ++c) members[c] = true;
            ++at;
        } else {
            members[static_cast<unsigned char>(pattern[at++])] = true;
        }
    }
    if (at >= pattern.size()) return false;
    out += negated ? "[^" : "[";
    for (int c = 1; c < 256; ++c)
        if (members[c]) add_escaped(out, static_cast<unsigned char>(c));
    out += "]";
    return true;
}

// The pattern in ECMAScript syntax: specials kept, every literal escaped.
// Only called for patterns the engine compiled.
std::string to_ecmascript(const std::string &pattern) {
    std::string out;
    for (size_t at = 0; at < pattern.size(); ++at) {
        char c = pattern[at];
        if (c == '^' || c == '$') {
            out += "(?:";
            out += c;
            out += ")"; // a group, since ECMAScript refuses «^?»
        } else if (strchr("()|?+*", c)) {
            out += c;
        } else if (c == '.') {
            out += "[\\s\\S]";
        } else if (c == '[') {
            if (!read_set(pattern, at, out)) return "";
        } else {
            if (c == '\\') c = pattern[++at];
            add_escaped(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

// An empty pattern matches nothing through reg_strcmp, by its contract.
int reference_match(const std::string &pattern, const std::string &text) {
    if (pattern.empty()) return 0;
    std::string translated = to_ecmascript(pattern);
    if (translated.empty())
        kuv_fuzz::finding("\"" + pattern + "\" compiled, but one of its sets has no closing \"]\"");
    try {
        return std::regex_search(text, std::regex(translated, std::regex::ECMAScript)) ? 1 : 0;
    } catch (const std::regex_error &error) {
        kuv_fuzz::finding("std::regex refuses the translation \"" + translated + "\" of \"" +
                          pattern + "\": " + error.what());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    size_t split = bytes.find('\0');
    case_input input;
    input.pattern = bytes.substr(0, split);
    if (split != std::string::npos) input.text = bytes.substr(split + 1);
    input.text = input.text.substr(0, input.text.find('\0'));
    int choices = 0;
    for (char c : input.pattern) choices += c == '*' || c == '+' || c == '?' || c == '|';
    if (input.pattern.size() > max_pattern || input.text.size() > max_text ||
        choices > max_choices)
        return -1; // not added to the corpus

    kuv_test::outcome result = kuv_fuzz::run_piece(run_reg_strcmp, &input);
    if (result.ended) {
        if (result.message.rfind("Regular Expression Error: \"", 0) != 0)
            kuv_fuzz::finding("reg_strcmp ended with another message: " + result.message);
        if (kuv_fuzz::consistency_check_fired())
            kuv_fuzz::finding("a consistency check fired: " + result.message);
        std::string problem = kuv_fuzz::answer_problem(result.output);
        if (!problem.empty()) kuv_fuzz::finding(problem, result.output);
        return 0;
    }
    if (input.matched != 0 && input.matched != 1)
        kuv_fuzz::finding("reg_strcmp returned " + std::to_string(input.matched));
    if (comparable(input.pattern) && comparable(input.text)) {
        int expected = reference_match(input.pattern, input.text);
        if (input.matched != expected)
            kuv_fuzz::finding("reg_strcmp(\"" + input.pattern + "\", \"" + input.text +
                              "\") is " + std::to_string(input.matched) +
                              ", std::regex says " + std::to_string(expected));
    }
    return 0;
}
