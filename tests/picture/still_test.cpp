// The still counter picture: choice of the number, its digits, the canvas,
// the composition from the font strip, transparency and recolouring, each
// answer decoded with giflib.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "counter_fixture.h"

namespace {

using counter_test::RowStrip;
using counter_test::top_rows;

// EXPECT is used here because gtest's ASSERT macros need a void function. A failed answer is
// therefore still decoded, and callers must check gif.ok before they touch the frames.
kuv_test::decoded_gif decoded(const kuv_test::outcome &result) {
    EXPECT_FALSE(result.ended) << result.message;
    return kuv_test::decode_gif(kuv_test::split_answer(result.output).body);
}

TEST_F(RowStrip, CompositionWindows) {
    // The expected row is digit * 16 + offset, wrapped into 0..159, because each pixel of the
    // strip holds its row number. Width and unit are given as the request states them, so they may
    // lie outside what the canvas can take.
    struct row {
        const char *name;
        int number, width, unit, offset;
        std::vector<int> tops; // strip row at the top of each cell, left to right
    };
    // Worked rows: 45 at offset 3 gives 4 * 16 + 3 = 67 and 5 * 16 + 3 = 83. Digit 0 at offset
    // -170 gives -170 + 2 * 160 = 150, so a plain C++ remainder, which would stay negative, is not
    // enough. Digit 5 at offset 330 gives 410 - 320 = 90. At unit 20 a 9 still starts at 9 * 16 =
    // 144: the unit changes the height of the canvas, not the spacing of the glyphs.
    const row rows[] = {
        {"123 at width 2", 123, 2, 0, 0, {32, 48}},
        {"7 at width 3: leading zeros", 7, 3, 0, 0, {0, 0, 112}},
        {"width 0 gives one cell", 7, 0, 0, 0, {112}},
        {"negative width gives one cell", 7, -3, 0, 0, {112}},
        {"width 11 gives ten cells", 1234567890, 11, 0, 0,
         {16, 32, 48, 64, 80, 96, 112, 128, 144, 0}},
        {"unit 20 after a 9 runs into the 0", 9, 1, 20, 0, {144}},
        {"offset 3", 45, 2, 0, 3, {67, 83}},
        {"offset -3", 45, 2, 0, -3, {61, 77}},
        {"offset far below the strip wraps", 0, 1, 0, -170, {150}},
        {"offset past the strip wraps", 5, 1, 0, 330, {90}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rows share one fixture object, so the strip, the colour table and the settings are
        // rebuilt before each row sets its own values. Setting them first would let reset() undo
        // them.
        reset();
        kuv_test::settings.number = r.number;
        kuv_test::settings.width = r.width;
        kuv_test::settings.unit = r.unit;
        kuv_test::settings.offset = r.offset;
        kuv_test::decoded_gif gif = decoded(answer());
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.signature, "GIF87a");
        ASSERT_EQ(gif.frames.size(), 1u);
        const kuv_test::gif_frame &frame = gif.frames[0];
        // The expected width comes from the number of cells, not from r.width, because widths 0
        // and -3 are raised to one cell and 11 is cut to ten.
        EXPECT_EQ(frame.width, 16 * static_cast<int>(r.tops.size()));
        // A unit of 0 stands for the glyph's own height, 16 rows of this strip.
        EXPECT_EQ(frame.height, r.unit > 0 ? r.unit : 16);
        EXPECT_FALSE(frame.has_control);
        // This covers every pixel and not just the top row: top_rows gives -1 for a cell whose
        // later rows do not run on or whose rule column is broken, and no expected list holds -1.
        EXPECT_EQ(top_rows(frame), r.tops);
        // With no foreground requested, all 256 entries must come through as the fixture set them.
        EXPECT_EQ(gif.palette, palette);
    }
}

// Progress rolls from the number before the step; where there is none to
// roll from, no step or a previous number below 0 (a 0 would roll from
// 9s, a count the page never had), the answer is the still picture.
TEST_F(RowStrip, ProgressWithoutAStepIsTheStillPicture) {
    // The previous number is number - increment, and that is what the first picture of a roll
    // shows. A still answer shows the number itself, so the two cases differ in first as well as
    // in rolls.
    struct row {
        const char *name;
        int number, increment, animation;
        const char *first; // the digits of the answer's first picture
        bool rolls;
    };
    // Increment 1 would take 0 back to -1, which is no count, so the picture stays still.
    // Increment -1 takes 0 back to 0 - (-1) = 1, which is a valid start, so the same number rolls
    // from 00001. The five digits are the width a fresh request has.
    const row rows[] = {
        {"increment 0", 200, 0, 1, "00200", false},
        {"0, GIF89a", 0, 1, 1, "00000", false},
        {"0, server push", 0, 1, 0, "00000", false},
        {"1 rolls from 0, GIF89a", 1, 1, 1, "00000", true},
        {"1 rolls from 0, server push", 1, 1, 0, "00000", true},
        {"0 rolls from 1 downwards", 0, -1, 1, "00001", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        kuv_test::settings.number = r.number;
        kuv_test::settings.progress = 1;
        kuv_test::settings.increment = r.increment;
        kuv_test::settings.animation = r.animation;
        // The answer is captured once and split by hand here, because the header decides how the
        // body must be read: a bare picture, or a stream of parts with heads of their own.
        kuv_test::outcome result = answer();
        ASSERT_FALSE(result.ended) << result.message;
        kuv_test::answer parts = kuv_test::split_answer(result.output);
        bool push = parts.header.starts_with("Content-type: multipart/x-mixed-replace");
        // Animation 0 alone does not make a push stream. Without a step the answer must fall back
        // to an ordinary single picture with an ordinary header.
        EXPECT_EQ(push, r.rolls && r.animation == 0);
        // A push stream's first picture follows its first part's head.
        kuv_test::decoded_gif gif =
            kuv_test::decode_gif(push ? kuv_test::split_answer(parts.body).body : parts.body);
        ASSERT_TRUE(gif.ok) << gif.error;
        // In a push stream each picture stands alone, so its first one is a plain GIF87a with one
        // frame. The GIF89a roll carries all of its 18 frames in one file.
        EXPECT_EQ(gif.signature, r.rolls && r.animation ? "GIF89a" : "GIF87a");
        EXPECT_EQ(gif.frames.size(), r.rolls && r.animation ? 18u : 1u);
        EXPECT_EQ(counter_test::digits_of(gif.frames[0]), r.first);
    }
}

// The strip font has no transparent colour of its own, so the requested index 4 is used. It needs
// a control block, which GIF87a lacks, hence the change of signature. Disposal 2 restores the area
// to the background, and delay 0 marks a picture that does not move.
TEST_F(RowStrip, Transparency) {
    kuv_test::settings.number = 5;
    kuv_test::settings.transparent = 4;
    kuv_test::decoded_gif gif = decoded(answer());
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.signature, "GIF89a");
    EXPECT_EQ(gif.background, 4);
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_TRUE(gif.frames[0].has_control);
    EXPECT_EQ(gif.frames[0].transparent_index, 4);
    EXPECT_EQ(gif.frames[0].disposal, 2);
    EXPECT_EQ(gif.frames[0].delay, 0);
    // Transparency must leave the pixels alone: the digits are still found by their exact colour
    // indices.
    EXPECT_EQ(counter_test::digits_of(gif.frames[0]), "00005");
}

// The font's flags are set after SetUp has run reset(), which would replace fonts[0]. Both sources
// name a transparent index, 9 from the font and 4 from the request, and the font's must win.
TEST_F(RowStrip, AFontWithItsOwnTransparentColourKeepsIt) {
    fonts[0].gif89 = 1;
    fonts[0].transparent = 1;
    fonts[0].transparent_index = 9;
    kuv_test::settings.number = 5;
    kuv_test::settings.transparent = 4;
    kuv_test::decoded_gif gif = decoded(answer());
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_EQ(gif.frames[0].transparent_index, 9);
}

// Each entry is replaced by a mix of background and foreground weighted by its luminance: 0 gives
// the background, 255 the foreground. The entry {10, 200, 30} has luminance 0.299 * 10 + 0.587 *
// 200 + 0.114 * 30 = 123.8, rounded to 124, so red on blue gives red 124 and blue 255 - 124 = 131.
TEST_F(RowStrip, RecolouringByLuminance) {
    // Entries: black, white, grey 0x77, and one colour; the rest stay as set.
    const unsigned char entries[4][3] = {{0, 0, 0}, {255, 255, 255}, {119, 119, 119}, {10, 200, 30}};
    struct row {
        const char *name;
        int foreground, background;
        unsigned char expected[4][3];
    };
    // The second row must equal the first because just the low 24 bits of a colour count. In the
    // third, -1 means no background was given and white stands in, so the black entry turns white
    // and the white one black.
    const row rows[] = {
        {"red on blue", 0xFF0000, 0x0000FF,
         {{0, 0, 255}, {255, 0, 0}, {119, 0, 136}, {124, 0, 131}}},
        {"high bits ignored", 0x7FFF0000, 0x010000FF,
         {{0, 0, 255}, {255, 0, 0}, {119, 0, 136}, {124, 0, 131}}},
        {"no background: white", 0x000000, -1,
         {{255, 255, 255}, {0, 0, 0}, {136, 136, 136}, {131, 131, 131}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        // The entries go in after reset(), which refills the table. The font points at palette's
        // own storage, so writing here changes the font without setting it again.
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) palette[3 * i + k] = entries[i][k];
        kuv_test::settings.number = 1;
        kuv_test::settings.foreground = r.foreground;
        kuv_test::settings.background = r.background;
        kuv_test::decoded_gif gif = decoded(answer());
        ASSERT_TRUE(gif.ok) << gif.error;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(gif.palette[3 * i + k], r.expected[i][k]) << "entry " << i << " component " << k;
    }
}

// A background alone does not start recolouring; a foreground is needed.
TEST_F(RowStrip, NoForegroundLeavesTheColourTable) {
    // The copy is taken before the request because the font reads palette directly. Comparing with
    // palette afterwards would miss a change made in place.
    std::vector<unsigned char> before = palette;
    kuv_test::settings.number = 1;
    kuv_test::settings.background = 0x123456;
    kuv_test::decoded_gif gif = decoded(answer());
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.palette, before);
}

// The test repeats the draw with the same seed in the same process, so it gets the same rand()
// sequence. The value is reduced to 0..99999 and padded to the five cells of the picture, so 42
// would show as 00042.
TEST_F(RowStrip, RandomNumberIsDrawnFromTheTimeSeed) {
    auto drawn = [](time_t seed) {
        srand(static_cast<unsigned>(seed));
        char digits[16];
        snprintf(digits, sizeof digits, "%05d", rand() % 100000);
        return std::string(digits);
    };
    kuv_test::settings.random = 1;
    // The clock may pass to the next second during the request. Reading it on both sides gives the
    // two seeds that are possible then, and either drawn number is accepted.
    time_t before = time(nullptr);
    kuv_test::decoded_gif gif = decoded(answer());
    time_t after = time(nullptr);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 1u);
    std::string shown = counter_test::digits_of(gif.frames[0]);
    EXPECT_TRUE(shown == drawn(before) || shown == drawn(after)) << shown;
}

// Each failure must be found before any part of a counter picture is written, since a message
// picture added after a started answer could not be read.
TEST_F(RowStrip, FailuresBeforeAnyCounterByte) {
    struct row {
        const char *name;
        int number, width, unit;
        const char *message;
    };
    // The canvas takes 16 * cells * unit bytes. In the last row that is 16 * 2^28 = 2^32, which a
    // 32-bit product would turn into 0, a size that looks harmless. The row before it goes far
    // beyond that bound.
    const row rows[] = {
        {"no number", -1, 5, 0, "INTERNAL ERROR: set_num: No Number Setting"},
        {"canvas past 32 bits", 1, 10, INT_MAX, "number_out: Cannot Allocate Memory"},
        {"exactly 2^32 bytes", 1, 1, 1 << 28, "number_out: Cannot Allocate Memory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing the request state is enough here: no row changes the strip or the colour table,
        // so those built by SetUp stay in use.
        kuv_test::reset_request_state();
        kuv_test::settings.number = r.number;
        kuv_test::settings.width = r.width;
        kuv_test::settings.unit = r.unit;
        kuv_test::outcome result = answer();
        EXPECT_TRUE(result.ended);
        EXPECT_EQ(result.message, r.message);
        // One answer only: the message picture's own header starts it.
        EXPECT_EQ(result.output.rfind("Content-type: image/gif\n", 0), 0u);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(result.output).body);
        ASSERT_TRUE(gif.ok) << gif.error;
        // Message pictures have widths that are multiples of 7. The counters asked for here would
        // be 80, 160 or 16 pixels wide, none of which is, so this tells the two kinds apart.
        EXPECT_EQ(gif.screen_width % 7, 0);
    }
}

// With a step, decompose fills the cells with the digits of the previous number and marks the
// positions that turn on the way to the new one. Without a step it fills in the number itself and
// marks none.
TEST(Decomposition, PreviousNumberAndSteps) {
    struct row {
        const char *name;
        int32_t number;
        int progress, increment, step;
        std::vector<int> digits, steps; // positions 0 upward; the rest 0
    };
    // From 199 to 200 the units and tens carry, so all three positions step; from 201 to 200 the
    // units alone do. INT32_MAX with increment -1 comes from 2147483648, which no int32_t can
    // hold, so the previous number has to be worked out in a wider type.
    const row rows[] = {
        {"199 to 200", 200, 1, 1, 1, {9, 9, 1}, {1, 1, 1}},
        {"201 to 200", 200, 1, -1, -1, {1, 0, 2}, {-1}},
        {"no progress", 123, 0, 1, 0, {3, 2, 1}, {}},
        {"progress, increment 0", 123, 1, 0, 0, {3, 2, 1}, {}},
        {"0 has no previous number", 0, 1, 1, 0, {}, {}},
        {"0 from 1", 0, 1, -1, -1, {1}, {-1}},
        {"1 from 0", 1, 1, 1, 1, {}, {1}},
        {"2147483647 from 2147483648", INT32_MAX, 1, -1, -1,
         {8, 4, 6, 3, 8, 4, 7, 4, 1, 2}, {-1}},
        {"2147483647 from 2147483646", INT32_MAX, 1, 1, 1, {6, 4, 6, 3, 8, 4, 7, 4, 1, 2}, {1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kuv_test::reset_request_state();
        kuv_test::settings.progress = r.progress;
        kuv_test::settings.increment = r.increment;
        kuv::digit_cell cells[10];
        EXPECT_EQ(kuv::decompose(kuv_test::settings, r.number, cells), r.step);
        // All ten positions are checked, also those past the end of the expected lists, so a cell
        // left unset above the highest digit is noticed.
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(cells[i].digit, i < r.digits.size() ? r.digits[i] : 0) << "position " << i;
            EXPECT_EQ(cells[i].step, i < r.steps.size() ? r.steps[i] : 0) << "position " << i;
        }
    }
}

} // namespace

namespace {

// The digit whose glyph in font fills the cell at column x of frame, or '?'.
char glyph_digit(const kuv_test::gif_frame &frame, const kuv::gif_image &font, int x) {
    // A font is a strip of ten glyphs stacked from 0 to 9, so one glyph is a tenth of its height.
    const int cell_height = static_cast<int>(font.height / 10), width = static_cast<int>(font.width);
    for (int digit = 0; digit < 10; ++digit) {
        bool same = true;
        // The rows are compared one at a time because they lie frame.width apart in the picture
        // but just one glyph width apart in the font.
        for (int y = 0; y < cell_height && same; ++y)
            same = memcmp(&frame.pixels[y * frame.width + x],
                          &font.pixels[(digit * cell_height + y) * width], font.width) == 0;
        if (same) return static_cast<char>('0' + digit);
    }
    // A '?' makes the whole string differ from the expected digits, so a damaged cell shows its
    // position in the failure text.
    return '?';
}

std::string font_digits(const kuv_test::gif_frame &frame, const kuv::gif_image &font) {
    std::string digits;
    for (int x = 0; x + static_cast<int>(font.width) <= frame.width; x += static_cast<int>(font.width))
        digits += glyph_digit(frame, font, x);
    return digits;
}

// This suite does not use the RowStrip fixture, whose TearDown puts the shipped fonts back, so the
// requests here draw from kuv::default_digits.
TEST(ShippedFonts, CountersShowTheFontsGlyphs) {
    struct row {
        int font, number, width;
        const char *digits;
    };
    const row rows[] = {
        {0, 123, 2, "23"},           {0, 7, 3, "007"},           {0, 1234567890, 10, "1234567890"},
        {1, 1234567890, 10, "1234567890"}, {2, 1234567890, 10, "1234567890"},
        {3, 1234567890, 10, "1234567890"}, {3, 7, 3, "007"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "font " << r.font << ", " << r.number);
        kuv_test::reset_request_state();
        kuv_test::settings.digits = r.font;
        kuv_test::settings.number = r.number;
        kuv_test::settings.width = r.width;
        kuv_test::decoded_gif gif = decoded(kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); }));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 1u);
        const kuv::gif_image &font = kuv::default_digits[r.font];
        EXPECT_EQ(gif.screen_width, static_cast<int>(font.width) * r.width);
        EXPECT_EQ(gif.screen_height, static_cast<int>(font.height / 10));
        EXPECT_EQ(font_digits(gif.frames[0], font), r.digits);
        // The 24 bytes are eight entries of three components, and no colours were asked for, so
        // they must equal the font's table.
        EXPECT_EQ(gif.palette, std::vector<uint8_t>(font.colormap, font.colormap + 24));
    }
}

// Font 0 ends every cell in a grey rule, so neighbouring digits stand apart.
TEST(ShippedFonts, RuleColumnAtTheRightOfEveryFont0Cell) {
    kuv_test::reset_request_state();
    kuv_test::settings.number = 80417;
    kuv_test::decoded_gif gif = decoded(kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); }));
    ASSERT_TRUE(gif.ok) << gif.error;
    const kuv_test::gif_frame &frame = gif.frames.at(0);
    // The number has five digits for the five default cells. Column cell * 16 + 15 is the last of
    // each 16-pixel cell, where every row must hold index 2.
    for (int cell = 0; cell < 5; ++cell)
        for (int y = 0; y < frame.height; ++y)
            EXPECT_EQ(frame.pixels[y * frame.width + cell * 16 + 15], 2) << "cell " << cell << " row " << y;
}

// A request in other colours recolours a copy of the font's table: the
// next request in the same process, in other colours or in none, starts
// from the font as shipped, and no font ever changes.
TEST(ShippedFonts, RecolouringLeavesTheFontsAsShipped) {
    // The tables are copied before the first request, so the later comparisons do not depend on
    // what a request may have written.
    std::vector<std::vector<uint8_t>> shipped;
    for (const kuv::gif_image &font : kuv::default_digits)
        shipped.emplace_back(font.colormap, font.colormap + 24);
    struct row {
        const char *name;
        int32_t foreground, background;
        std::vector<uint8_t> ink; // the last entry, the font's white
    };
    // The order of the rows matters: each starts from what the one before left behind. If green
    // had stayed in the table, the second row would not show white, and the third would mix red
    // from the wrong luminance.
    const row rows[] = {
        {"green on black", 0x00FF00, 0x000000, {0, 255, 0}},
        {"then no colours: the font's own white", -1, -1, {255, 255, 255}},
        {"then red on black, from the grey ramp again", 0xFF0000, 0x000000, {255, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kuv_test::reset_request_state();
        kuv_test::settings.digits = 2;
        kuv_test::settings.number = 5;
        kuv_test::settings.foreground = r.foreground;
        kuv_test::settings.background = r.background;
        kuv_test::decoded_gif gif = decoded(kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); }));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.palette.size(), 24u);
        // Bytes 21 to 23 are entry 7 of 8. White has luminance 255, so it takes the foreground in
        // full.
        EXPECT_EQ(std::vector<uint8_t>(gif.palette.begin() + 21, gif.palette.end()), r.ink);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(std::vector<uint8_t>(kuv::default_digits[i].colormap,
                                           kuv::default_digits[i].colormap + 24),
                      shipped[i])
                << "font " << i;
    }
}

} // namespace
