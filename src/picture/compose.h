// Composing the counter picture: the font, the number, the cells and the
// canvas, each step reading the settings as the script, the query and the
// count left them.
#pragma once

#include <cstdint>

#include "gif/picture.h"

namespace kuv {

struct control; // request/settings.h

// The counter's canvas, and the selected digit font: a copy of the font's
// record that shares its strip, with the font's own colour table or the
// recoloured copy in palette. One per request, owned by its driver, which
// frees image.pixels when a request ends while it draws.
struct counter_canvas {
    gif_image image{};
    gif_image numbers{};
    // The selected font's colour table, recoloured: the fonts themselves are
    // read-only, so the next request in the same process finds them as
    // shipped. Room for the largest table a picture can have; a hit writes
    // only its font's (24 bytes).
    unsigned char palette[3 * 256];
};

// One digit position of the counter; index 0 is the ones (rightmost) cell.
struct digit_cell {
    int32_t digit; // digit of the previous number at this position
    int32_t step;  // strip rows moved per roll frame; 0 where nothing changes
};

// Copies the font of settings.digits into canvas.numbers, makes it
// transparent and recolours it: numbers then points at the canvas's palette;
// the font's own table never changes.
void select_font(counter_canvas &canvas, const control &settings);
// The number to show: a pseudo-random one, or settings.number. Ends the
// request when there is none.
int32_t set_num(const control &settings);
// Splits the previous number (number minus the effective step) into the ten
// cells, low digit first; returns the effective step: 0 without progress,
// and 0 where the previous number would be below 0.
int decompose(const control &settings, int32_t number, digit_cell cells[10]);
// The canvas: image as a copy of numbers sized for settings.width digits and
// the cell height, its pixels freshly allocated and filled with the
// background. Returns the digit count (1..10). Ends the request when the
// canvas does not fit in memory or in 32 bits.
int number_out(counter_canvas &canvas, const control &settings);

// Composes positions 0..count-1 of cells into image.pixels at roll frame
// `frame`, moved by offset rows, using image.width as the row length and
// image.height rows; every source row lies within the strip of numbers,
// whatever the offset.
// REQUIRES: count >= 1, frame >= 0, image.pixels holds width * height bytes.
void static_set(counter_canvas &canvas, int32_t offset, const digit_cell *cells, int count, int frame);

} // namespace kuv
