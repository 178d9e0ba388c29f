// The spellings of the tags and their lookup.
#include "request/tags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

namespace kuv {

namespace {

constexpr size_t spelling_count() {
    size_t count = 0;
    for (const tag_row &row : tag_rows)
        for (const char *spelling : row.spellings)
            if (spelling) ++count;
    return count;
}

constexpr char upper_ascii(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

// The order of upper-cased spellings, which the lookup's comparison follows.
constexpr bool sorts_before(const tag_entry &a, const tag_entry &b) {
    size_t i = 0;
    while (a.name[i] && upper_ascii(a.name[i]) == upper_ascii(b.name[i])) ++i;
    return static_cast<unsigned char>(upper_ascii(a.name[i])) <
           static_cast<unsigned char>(upper_ascii(b.name[i]));
}

constexpr std::array<tag_entry, spelling_count()> sorted_spellings() {
    std::array<tag_entry, spelling_count()> entries{};
    size_t n = 0;
    for (const tag_row &row : tag_rows)
        for (const char *spelling : row.spellings)
            if (spelling) entries[n++] = {row.id, spelling};
    std::sort(entries.begin(), entries.end(), sorts_before);
    return entries;
}

constexpr std::array<tag_entry, spelling_count()> spellings = sorted_spellings();

// Where the spellings of each first letter begin in the sorted table, and
// (at 26) its end. Every spelling begins with a capital letter, and only a
// word that begins with that letter, in either case, can be one of its
// spellings: a lookup compares the word with those alone.
constexpr std::array<uint8_t, 27> first_letter_starts() {
    std::array<uint8_t, 27> starts{};
    size_t at = 0;
    for (int letter = 0; letter < 26; ++letter) {
        starts[static_cast<size_t>(letter)] = static_cast<uint8_t>(at);
        while (at < spellings.size() && spellings[at].name[0] == 'A' + letter) ++at;
    }
    starts[26] = static_cast<uint8_t>(at);
    return starts;
}
constexpr std::array<uint8_t, 27> letter_starts = first_letter_starts();
static_assert(letter_starts[26] == spellings.size(), "every spelling begins with a capital letter");

// Case folding as the C locale does it, which is the program's only
// locale: in line rather than a library call for each letter of each word
// the script and the query name.
int upper(char ch) {
    unsigned char byte = static_cast<unsigned char>(ch);
    return byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte;
}
int lower(char ch) {
    unsigned char byte = static_cast<unsigned char>(ch);
    return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
}

// Whether the spelling accepts the word: its upper-case part, then a
// leading piece of its lower-case part, in either case.
bool accepts(const char *word, const char *spelling) {
    size_t i = 0;
    for (; upper(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return true;
    for (; lower(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return true;
    // The word ends inside the lower-case part: a leading piece of it.
    return word[i] == '\0' && spelling[i] >= 'a' && spelling[i] <= 'z';
}

} // namespace

const tag_entry *const tag_spellings = spellings.data();
const int tag_spelling_count = static_cast<int>(spellings.size());

int tag_search(const char *word) {
    int letter = upper(word[0]) - 'A';
    if (letter < 0 || letter >= 26) return TAG_NONE;
    // A handful of spellings share a first letter: the first that accepts
    // the word is its only one.
    for (size_t at = letter_starts[static_cast<size_t>(letter)]; at < letter_starts[static_cast<size_t>(letter) + 1];
         ++at)
        if (accepts(word, spellings[at].name)) return spellings[at].id;
    return TAG_NONE;
}

} // namespace kuv
