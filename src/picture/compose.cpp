// Composing the counter picture.
#include "picture/compose.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fonts/digits.h"
#include "message/message.h"
#include "request/settings.h"

namespace kuv {

// The remainder that never goes below zero, so a window moved above the
// strip's first row (by an offset below zero) wraps around to the strip's
// last rows.
static int64_t floor_mod(int64_t value, int64_t modulus) {
    int64_t rest = value % modulus;
    return rest < 0 ? rest + modulus : rest;
}

void static_set(counter_canvas &canvas, int32_t offset, const digit_cell *cells, int count, int frame) {
    const gif_image &numbers = canvas.numbers;
    gif_image &image = canvas.image;
    const int64_t strip_rows = numbers.height;
    const size_t cell_width = numbers.width;
    for (int i = 0; i < count; ++i) {
        int64_t window = static_cast<int64_t>(cells[i].digit) * strip_rows / 10 +
                         static_cast<int64_t>(frame) * cells[i].step + offset;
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

void select_font(counter_canvas &canvas, const control &settings) {
    gif_image &numbers = canvas.numbers;
    numbers = *get_digits(static_cast<unsigned>(settings.digits));
    if (settings.transparent >= 0 && numbers.transparent == 0) {
        numbers.gif89 = 1;
        numbers.transparent = 1;
        numbers.transparent_index = settings.transparent;
    }
    if (settings.foreground >= 0)
        recolour(numbers, canvas.palette, settings.foreground, settings.background);
}

int32_t set_num(const control &settings) {
    // Seeded here, where the one random number is drawn, rather than at the
    // start: seeding costs more than a hit that shows no random number should.
    if (settings.random) {
        srand(static_cast<unsigned>(time(nullptr)));
        return static_cast<int32_t>(rand());
    }
    if (settings.number < 0) error_out("INTERNAL ERROR: set_num: No Number Setting");
    return settings.number;
}

// In 64 bits, so that 2147483647 with a step of -1 rolls from 2147483648.
// A count is never below 0: a 0 that a step of 1 would roll into has no
// previous number (it would roll from 9s), so it stands still.
int decompose(const control &settings, int32_t number, digit_cell cells[10]) {
    int step = settings.progress ? settings.increment : 0;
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

int number_out(counter_canvas &canvas, const control &settings) {
    const gif_image &numbers = canvas.numbers;
    gif_image &image = canvas.image;
    int count = settings.width < 1 ? 1 : settings.width > 10 ? 10 : settings.width;
    image = numbers;
    image.left = image.top = 0;
    image.width = static_cast<uint32_t>(count) * numbers.width;
    image.height = settings.unit > 0 ? static_cast<uint32_t>(settings.unit) : numbers.height / 10;
    image.interlace = 0;
    image.disposal = 2;
    // Never a short canvas: a size that wraps in 32 bits is refused outright.
    uint64_t bytes = static_cast<uint64_t>(image.width) * image.height;
    void *pixels = bytes <= UINT32_MAX ? malloc(static_cast<size_t>(bytes)) : nullptr;
    if (!pixels) error_out("number_out: Cannot Allocate Memory");
    image.pixels = static_cast<unsigned char *>(pixels);
    memset(image.pixels, image.background, static_cast<size_t>(bytes));
    return count;
}

} // namespace kuv
