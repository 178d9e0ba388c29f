// Composing the counter picture.
#include "picture/compose.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fonts/digits.h"
#include "message/message.h"
#include "request/settings.h"

namespace kuv {

gif_image image{};
gif_image numbers{};

// The remainder that never goes below zero, so a window moved above the
// strip's first row (by an offset below zero) wraps around to the strip's
// last rows.
static int64_t floor_mod(int64_t value, int64_t modulus) {
    int64_t rest = value % modulus;
    return rest < 0 ? rest + modulus : rest;
}

void static_set(const digit_cell *cells, int count, int frame) {
    const int64_t strip_rows = numbers.height;
    const size_t cell_width = numbers.width;
    for (int i = 0; i < count; ++i) {
        int64_t window = static_cast<int64_t>(cells[i].digit) * strip_rows / 10 +
                         static_cast<int64_t>(frame) * cells[i].step + gcontrol.offset;
        unsigned char *column = image.pixels + (count - 1 - i) * cell_width;
        // One division a digit, not one a row: a hit draws some hundred rows.
        int64_t source = floor_mod(window, strip_rows);
        for (uint32_t j = 0; j < image.height; ++j) {
            memcpy(column + static_cast<size_t>(j) * image.width,
                   numbers.pixels + static_cast<size_t>(source) * cell_width, cell_width);
            if (++source == strip_rows) source = 0;
        }
    }
}

// The selected font's colour table, recoloured: the fonts themselves are
// read-only, so the next request in the same process finds them as shipped.
// Room for the largest table a picture can have; a hit writes only its
// font's (24 bytes).
static unsigned char numbers_palette[3 * 256];

// Points font at a copy of its colour table in palette, each entry mapped
// by its brightness. Luminance weights of 77, 151 and 29 add up to 257, so
// white gives 255.
static void recolour(gif_image &font, unsigned char *palette, int32_t foreground,
                     int32_t background) {
    const unsigned char *entry = font.colormap;
    unsigned char *copy = palette;
    for (int n = 1 << (font.colormap_size + 1); n > 0; --n, entry += 3, copy += 3) {
        int luminance = (77 * entry[0] + 151 * entry[1] + 29 * entry[2]) / 256;
        for (int component = 0; component < 3; ++component) {
            int shift = 16 - 8 * component;
            int ink = (foreground >> shift) & 0xFF, field = (background >> shift) & 0xFF;
            copy[component] =
                static_cast<unsigned char>((ink * luminance + field * (255 - luminance)) / 255);
        }
    }
    font.colormap = palette;
}

void select_font() {
    numbers = *get_digits(static_cast<unsigned>(gcontrol.digits));
    if (gcontrol.transparent >= 0 && numbers.transparent == 0) {
        numbers.gif89 = 1;
        numbers.transparent = 1;
        numbers.transparent_index = gcontrol.transparent;
    }
    if (gcontrol.foreground >= 0)
        recolour(numbers, numbers_palette, gcontrol.foreground, gcontrol.background);
}

int32_t set_num() {
    // Seeded here, where the one random number is drawn, rather than at the
    // start: seeding costs more than a hit that shows no random number should.
    if (gcontrol.random) {
        srand(static_cast<unsigned>(time(nullptr)));
        return static_cast<int32_t>(rand());
    }
    if (gcontrol.number < 0) error_out("INTERNAL ERROR: set_num: No Number Setting");
    return gcontrol.number;
}

// In 64 bits, so that 2147483647 with a step of -1 rolls from 2147483648.
// A count is never below 0: a 0 that a step of 1 would roll into has no
// previous number (it would roll from 9s), so it stands still.
int decompose(int32_t number, digit_cell cells[10]) {
    int step = gcontrol.progress ? gcontrol.increment : 0;
    if (static_cast<int64_t>(number) - step < 0) step = 0;
    int64_t shown = number, previous = shown - step;
    for (int i = 0; i < 10; ++i) {
        cells[i].digit = static_cast<int32_t>(previous % 10);
        cells[i].step = shown % 10 != previous % 10 ? step : 0;
        shown /= 10;
        previous /= 10;
    }
    return step;
}

int number_out() {
    int count = gcontrol.width < 1 ? 1 : gcontrol.width > 10 ? 10 : gcontrol.width;
    image = numbers;
    image.left = image.top = 0;
    image.width = static_cast<uint32_t>(count) * numbers.width;
    image.height = gcontrol.unit > 0 ? static_cast<uint32_t>(gcontrol.unit) : numbers.height / 10;
    image.interlace = 0;
    image.disposal = 2;
    // Never a short canvas: a size that wraps in 32 bits is refused outright.
    uint64_t bytes = static_cast<uint64_t>(image.width) * image.height;
    void *canvas = bytes <= UINT32_MAX ? malloc(static_cast<size_t>(bytes)) : nullptr;
    if (!canvas) error_out("number_out: Cannot Allocate Memory");
    image.pixels = static_cast<unsigned char *>(canvas);
    memset(image.pixels, image.background, static_cast<size_t>(bytes));
    return count;
}

} // namespace kuv
