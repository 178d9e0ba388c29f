// A digit font for counter tests whose every pixel tells where it came from:
// a strip of font 0's geometry (16 x 160, glyphs of 16 rows) in which each
// pixel of row r holds the colour index r, except the last column, which
// holds the rule colour 200. A decoded picture then shows, for every cell
// and canvas row, exactly which strip row was copied there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "driver/request.h"
#include "fonts/digits.h"
#include "gif/picture.h"
#include "gif/stream.h"
#include "http/head.h"
#include "picture/answers.h"
#include "picture/compose.h"
#include "request/intake.h"
#include "request/query.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"
#include "support.h"

namespace counter_test {

constexpr int cell_width = 16, strip_rows = 160, glyph_rows = 16, rule = 200;

class RowStrip : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { kuv::digit_fonts = kuv::default_digits; }

    // A fresh request with a fresh strip and colour table in font 0 (fonts[0],
    // which a test may change further), the shipped fonts 1..3 beside it.
    void reset() {
        kuv_test::reset_request_state();
        strip.resize(cell_width * strip_rows);
        for (int r = 0; r < strip_rows; ++r)
            for (int c = 0; c < cell_width; ++c)
                strip[r * cell_width + c] = static_cast<unsigned char>(c == cell_width - 1 ? rule : r);
        palette.resize(3 * 256);
        for (int i = 0; i < 256; ++i) {
            palette[3 * i] = static_cast<unsigned char>(i);
            palette[3 * i + 1] = static_cast<unsigned char>(255 - i);
            palette[3 * i + 2] = static_cast<unsigned char>(i * 7);
        }
        kuv::gif_image font{};
        font.width = cell_width;
        font.height = strip_rows;
        font.color_bits = 7;
        font.has_colormap = 1;
        font.colormap_size = 7;
        font.colormap = palette.data();
        font.pixels = strip.data();
        std::copy(std::begin(kuv::default_digits), std::end(kuv::default_digits), fonts);
        fonts[0] = font;
        kuv::digit_fonts = fonts;
    }

    // The picture half of a request for the settings in gcontrol.
    static kuv_test::outcome answer() { return kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); }); }

    std::vector<unsigned char> strip, palette;
    kuv::gif_image fonts[4]{};
};

// The strip row shown at the top of each cell of frame, left to right, or
// -1 for a cell whose rows do not run on from its top row (wrapping at the
// strip's end) or whose rule column is missing.
inline std::vector<int> top_rows(const kuv_test::gif_frame &frame) {
    std::vector<int> tops;
    for (int x = 0; x + cell_width <= frame.width; x += cell_width) {
        int top = frame.pixels[x];
        for (int y = 0; y < frame.height && top >= 0; ++y) {
            const uint8_t *row = &frame.pixels[y * frame.width + x];
            if (row[cell_width - 1] != rule) top = -1;
            for (int c = 0; c + 1 < cell_width && top >= 0; ++c)
                if (row[c] != (top + y) % strip_rows) top = -1;
        }
        tops.push_back(top);
    }
    return tops;
}

// The digits whose glyphs fill the cells exactly (-1: none does).
inline std::string digits_of(const kuv_test::gif_frame &frame) {
    std::string digits;
    for (int top : top_rows(frame))
        digits += top >= 0 && top % glyph_rows == 0 && frame.height == glyph_rows
                      ? static_cast<char>('0' + top / glyph_rows)
                      : '?';
    return digits;
}

} // namespace counter_test
