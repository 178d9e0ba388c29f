// The built-in fonts as data: the four digit fonts and their lookup, and the
// character sheet of the message pictures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fonts/digits.h"

namespace generated {
// The sheet as generated; the character font's record points at this array.
#include "../src/fonts/charfont_glyphs.inc"
}

namespace {

using kuv::default_digits;
using kuv::gif_image;

// Entry n is the one byte that red, green and blue of colour n share, so pixel value 2 is the grey
// 0x55 and 7 is full white.
constexpr unsigned char grey_ramp[8] = {0x00, 0x33, 0x55, 0x77, 0x99, 0xBB, 0xDD, 0xFF};

// A strip stacks its ten digits from top to bottom, so a height of 160 gives cells of 16 rows and
// 140 gives 14.
int cell_height(const gif_image &font) { return static_cast<int>(font.height / 10); }

// One row of digit's cell, as the driver cuts it out of the strip.
std::vector<int> cell_row(const gif_image &font, int digit, int row) {
    // Digit 3, row 2 of font 0 starts at (3 * 16 + 2) * 16 = 800. Nothing is checked here, so
    // callers must keep digit within 0 to 9 and row below the cell height.
    const unsigned char *start = font.pixels + (digit * cell_height(font) + row) * font.width;
    return std::vector<int>(start, start + font.width);
}

// Joins the rows of a cell into one flat list, 256 values for font 0 and 196 for the others, which
// can then serve as a set key.
std::vector<int> cell(const gif_image &font, int digit) {
    std::vector<int> pixels;
    for (int row = 0; row < cell_height(font); ++row) {
        std::vector<int> line = cell_row(font, digit, row);
        pixels.insert(pixels.end(), line.begin(), line.end());
    }
    return pixels;
}

TEST(DigitFonts, RecordsDescribeOpaqueEightColourStrips) {
    struct row { int font; uint32_t width, height; };
    const row rows[] = {{0, 16, 160}, {1, 14, 140}, {2, 14, 140}, {3, 14, 140}};
    for (const row &r : rows) {
        SCOPED_TRACE("font " + std::to_string(r.font));
        const gif_image &font = default_digits[r.font];
        EXPECT_EQ(font.width, r.width);
        EXPECT_EQ(font.height, r.height);
        EXPECT_EQ(font.gif89, 0);
        EXPECT_EQ(font.left, 0);
        EXPECT_EQ(font.top, 0);
        EXPECT_EQ(font.interlace, 0);
        EXPECT_EQ(font.aspect, 0);
        EXPECT_EQ(font.background, 0);
        EXPECT_EQ(font.color_bits, 2);
        EXPECT_EQ(font.sort, 0);
        EXPECT_EQ(font.has_colormap, 1);
        // The size is stored as in the GIF format: n stands for 2^(n + 1) entries, so 2 means the
        // eight colours of the ramp.
        EXPECT_EQ(font.colormap_size, 2);
        EXPECT_EQ(font.transparent, 0);
        EXPECT_EQ(font.transparent_index, 0);
        EXPECT_EQ(font.disposal, 0);
        EXPECT_EQ(font.delay, 0);
        ASSERT_NE(font.pixels, nullptr);
        ASSERT_NE(font.colormap, nullptr);
    }
}

TEST(DigitFonts, GetDigitsReturnsTheRecordItselfAndFontZeroOutOfRange) {
    struct row { unsigned index; int font; uint32_t width, height; };
    // Index 4 is the first one past the table. The cast of -1 gives UINT_MAX, so a negative number
    // passed as unsigned must also end at font 0.
    const row rows[] = {
        {0, 0, 16, 160}, {1, 1, 14, 140}, {2, 2, 14, 140}, {3, 3, 14, 140},
        {4, 0, 16, 160}, {static_cast<unsigned>(-1), 0, 16, 160}, {UINT_MAX / 2, 0, 16, 160},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("index " + std::to_string(r.index));
        const gif_image *font = kuv::get_digits(r.index);
        // Compares addresses, so a copy with equal contents would fail.
        EXPECT_EQ(font, &default_digits[r.font]);
        EXPECT_EQ(font->width, r.width);
        EXPECT_EQ(font->height, r.height);
    }
}

TEST(DigitFonts, EveryFontHasTheGreyRamp) {
    for (const gif_image &font : default_digits)
        for (int entry = 0; entry < 8; ++entry)
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_EQ(font.colormap[entry * 3 + channel], grey_ramp[entry])
                    << "font " << &font - default_digits << " entry " << entry;
}

TEST(DigitFonts, FixedRowsAreExact) {
    struct row { int font, digit, cell_row; std::vector<int> pixels; };
    // Font 0 rows hold 16 values and end in the 2 of its rule; font 3 rows hold 14.
    const row rows[] = {
        {0, 0, 1, {0, 0, 0, 0, 2, 7, 7, 7, 7, 6, 2, 0, 0, 0, 0, 2}},
        {0, 0, 6, {0, 0, 4, 7, 7, 0, 0, 0, 0, 0, 7, 7, 5, 0, 0, 2}},
        {3, 1, 6, {0, 4, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0}},
    };
    for (const row &r : rows)
        EXPECT_EQ(cell_row(default_digits[r.font], r.digit, r.cell_row), r.pixels)
            << "font " << r.font << " digit " << r.digit << " row " << r.cell_row;
}

TEST(DigitFonts, OnlyFontZeroEndsInAGreyRule) {
    for (int number = 0; number < 4; ++number) {
        const gif_image &font = default_digits[number];
        const int rule = number == 0 ? 2 : 0;
        // Walks the full strip, not single cells, so the last column must run unbroken from one
        // digit into the next.
        for (uint32_t y = 0; y < font.height; ++y)
            ASSERT_EQ(font.pixels[y * font.width + font.width - 1], rule)
                << "font " << number << " strip row " << y;
    }
}

TEST(DigitFonts, BlankEdgeRowsOfEveryCell) {
    struct row { int font, cell_row; };
    // Font 0 can't be listed here: its rows are 16 wide and end in 2, while the expected row is 14
    // zeros.
    const row rows[] = {{1, 0}, {2, 0}, {2, 13}, {3, 0}};
    for (const row &r : rows)
        for (int digit = 0; digit < 10; ++digit)
            EXPECT_EQ(cell_row(default_digits[r.font], digit, r.cell_row),
                      std::vector<int>(14, 0))
                << "font " << r.font << " digit " << digit << " row " << r.cell_row;
}

// Catches an empty, unsmoothed, out-of-range or duplicated glyph.
TEST(DigitFonts, EveryCellIsADistinctAntialiasedGlyph) {
    for (int number = 0; number < 4; ++number) {
        const gif_image &font = default_digits[number];
        // Starts empty for each font, so digits are compared only within their own font.
        std::set<std::vector<int>> glyphs;
        for (int digit = 0; digit < 10; ++digit) {
            SCOPED_TRACE("font " + std::to_string(number) + " digit " + std::to_string(digit));
            std::vector<int> pixels = cell(font, digit);
            int ink = 0, edge = 0;
            for (int value : pixels) {
                // A larger value would point past the eight colours of the colour table.
                ASSERT_LE(value, 7);
                ink += value == 7;
                edge += value >= 1 && value <= 6;
            }
            EXPECT_GE(ink, 10);
            EXPECT_GE(edge, 4);
            glyphs.insert(pixels);
        }
        // The set drops equal cells, so a size below 10 means that two digits look the same.
        EXPECT_EQ(glyphs.size(), 10u) << "font " << number;
    }
}

TEST(DigitFonts, FontThreeOneIsASingleBarAcrossRowsFiveToSeven) {
    const gif_image &font = default_digits[3];
    for (int row = 0; row < 14; ++row) {
        std::vector<int> line = cell_row(font, 1, row);
        int inked = 0;
        for (int value : line) inked += value != 0;
        // Row 6, given in full in FixedRowsAreExact, has 12 nonzero pixels out of 14, so the limit
        // of 11 leaves room for blank ends.
        if (row >= 5 && row <= 7)
            EXPECT_GE(inked, 11) << "row " << row;
        else
            EXPECT_EQ(inked, 0) << "row " << row;
    }
}

// Glyph g of the 112 x 66 character sheet, row by row.
std::string glyph(int g) {
    std::string pixels;
    for (int row = 0; row < 11; ++row) {
        const unsigned char *start = generated::character_pixel + ((g / 16) * 11 + row) * 112 + (g % 16) * 7;
        // The explicit length keeps zero pixels, which would otherwise end the string.
        pixels.append(reinterpret_cast<const char *>(start), 7);
    }
    return pixels;
}

TEST(CharacterSheet, SpaceIsBlankAndGlyph95IsTheCheckerboard) {
    // 77 is 7 * 11, the pixel count of one glyph.
    EXPECT_EQ(glyph(0), std::string(77, '\0'));
    std::string checkerboard;
    for (int row = 0; row < 11; ++row)
        for (int x = 0; x < 7; ++x) checkerboard += static_cast<char>((row + x) % 2 == 0 ? 7 : 0);
    EXPECT_EQ(glyph(95), checkerboard);
}

// Message pictures are read back into text by matching cells against the
// sheet, so two equal glyphs would make two characters indistinguishable.
TEST(CharacterSheet, GlyphsAreInkedAndPairwiseDistinct) {
    std::set<std::string> seen;
    // The 96 glyphs stand for codes 32 to 127, so glyph 0 is the space.
    for (int g = 0; g < 96; ++g) {
        std::string pixels = glyph(g);
        EXPECT_TRUE(seen.insert(pixels).second) << "glyph of code " << 32 + g << " repeats";
        int ink = 0;
        for (char value : pixels) {
            // Plain char may be signed, and without the cast a byte above 127 could turn negative
            // and pass the test.
            ASSERT_LE(static_cast<unsigned char>(value), 7) << "code " << 32 + g;
            ink += value == 7;
        }
        // The space must stay blank, so it alone is excused from having ink.
        if (g != 0) {
            EXPECT_GE(ink, 1) << "code " << 32 + g;
        }
    }
}

} // namespace
