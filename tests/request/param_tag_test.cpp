// Tag words: the abbreviation rule of the lookup and the help listing.
#include <gtest/gtest.h>

#include <cctype>
#include <span>
#include <string>

#include "request/report.h"
#include "request/tags.h"
#include "support.h"

namespace {

using namespace kuv;

// Checks the tag lookup from two sides and then the help text built on the same words. A
// hand-written table fixes single spellings, near misses and non-ASCII bytes; a second test
// derives every accepted spelling from tag_spellings itself, so a new row is covered without being
// listed here. The last test runs help_out under capture and compares the whole message.
TEST(TagSearch, AcceptsRequiredPartPlusAnyLeadingPieceOfTheRest) {
    struct row { const char *word; int id; };
    const row rows[] = {
        {"ADDR", TAG_ADDRESS}, {"addr", TAG_ADDRESS}, {"Address", TAG_ADDRESS},
        {"aDdReSs", TAG_ADDRESS}, {"ADD", TAG_NONE}, {"ADDRESSES", TAG_NONE},
        {"A", TAG_ANIMATION}, {"an", TAG_ANIMATION}, {"Anim", TAG_ANIMATION},
        {"ANIMATIONS", TAG_NONE},
        {"D", TAG_DELAY}, {"de", TAG_DELAY}, {"DEL", TAG_DELAY}, {"DEB", TAG_NONE},
        {"debug", TAG_DEBUG},
        {"I", TAG_INDEX}, {"IN", TAG_INDEX}, {"ind", TAG_INDEX}, {"INDEX", TAG_INDEX},
        {"IF", TAG_IF}, {"INC", TAG_INCREMENT}, {"INI", TAG_NONE}, {"INIT", TAG_INITIAL},
        {"T", TAG_TRANSPARENT}, {"tr", TAG_TRANSPARENT}, {"TRANS", TAG_TRANSPARENT},
        {"TRU", TAG_NONE}, {"true", TAG_TRUE},
        {"RESTRICT", TAG_RESTRICTION}, {"REST", TAG_NONE},
        {"ELS", TAG_NONE}, {"ELSEIF", TAG_NONE}, {"else", TAG_ELSE}, {"elsif", TAG_ELSIF},
        {"", TAG_NONE}, {"H", TAG_HELP}, {"w", TAG_WIDTH}, {"Widthx", TAG_NONE},
        {"ENV", TAG_ENVIRONMENT}, {"EN", TAG_NONE}, {"browse", TAG_NONE},
        {"W\xC3\xA9", TAG_NONE}, {"\xFF", TAG_NONE}, {"Z", TAG_NONE},
        {"append", TAG_APPEND}, {"APPEN", TAG_NONE}, {"AP", TAG_NONE}, {"APPENDS", TAG_NONE},
        {"newpages", TAG_NEWPAGES}, {"NEWPAGE", TAG_NONE}, {"NEW", TAG_NONE},
        {"peek", TAG_PEEK}, {"PEE", TAG_NONE}, {"PEEKS", TAG_NONE}, {"P", TAG_PROGRESS}, {"pro", TAG_PROGRESS},
        {"json", TAG_JSON}, {"JSO", TAG_NONE}, {"J", TAG_NONE}, {"JSONS", TAG_NONE},
    };
    // The word is streamed into the failure text because the rows share one assertion.
    for (const row &r : rows) EXPECT_EQ(tag_search(r.word), r.id) << '"' << r.word << '"';
}

// Every word the rule accepts, in three cases, must be found by the binary
// search: a misordered row or a wrong turn in the search loses some of them.
TEST(TagSearch, FindsEveryAcceptedSpellingOfEveryRow) {
    for (const tag_entry &row : std::span(tag_spellings, static_cast<size_t>(tag_spelling_count))) {
        std::string spelling = row.name;
        // The leading capitals of a row's name are its required part. A row written ADDRess gives
        // 4, so the lengths 4 to 7 are tried: ADDR, ADDRe, ADDRes and ADDRess.
        size_t required = 0;
        while (required < spelling.size() && isupper(static_cast<unsigned char>(spelling[required])))
            ++required;
        for (size_t length = required; length <= spelling.size(); ++length) {
            std::string word = spelling.substr(0, length), upper = word, lower = word;
            // The cast matters because toupper is undefined for a negative char.
            for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            // Expecting row.id here also means that no two rows with different ids may accept the
            // same word.
            for (const std::string &typed : {word, upper, lower})
                EXPECT_EQ(tag_search(typed.c_str()), row.id) << typed;
        }
    }
}

TEST(HelpListing, NamesEveryTagOnceWithItsShortestWord) {
    kuv_test::reset_request_state();
    kuv_test::outcome result = kuv_test::capture([] { help_out(kuv_test::memory); });
    // help_out has to end the request; otherwise the message compared below would not be its final
    // output.
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.message, kuv_test::help_listing);
    EXPECT_EQ(result.message.size(), 244u);
}

} // namespace
