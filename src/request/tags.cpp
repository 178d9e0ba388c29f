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

int upper(char ch) { return toupper(static_cast<unsigned char>(ch)); }
int lower(char ch) { return tolower(static_cast<unsigned char>(ch)); }

// Compares word with one spelling: 0 when the spelling accepts the word,
// otherwise the sign of the word's place against the spelling's (the word
// sorts at or after the spelling: 1, before it: -1).
int compare_tag(const char *word, const char *spelling) {
    size_t i = 0;
    for (; upper(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return 0;
    for (; lower(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return 0;
    if (word[i] == '\0' && islower(static_cast<unsigned char>(spelling[i]))) return 0;
    return upper(word[i]) >= upper(spelling[i]) ? 1 : -1;
}

} // namespace

const tag_entry *const tag_spellings = spellings.data();
const int tag_spelling_count = static_cast<int>(spellings.size());

int tag_search(const char *word) {
    int low = 0, high = tag_spelling_count - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = compare_tag(word, spellings[static_cast<size_t>(middle)].name);
        if (order == 0) return spellings[static_cast<size_t>(middle)].id;
        if (order > 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return TAG_NONE;
}

} // namespace kuv
