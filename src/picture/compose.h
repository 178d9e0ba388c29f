// Composing the counter picture: the font, the number, the cells and the
// canvas, each step reading gcontrol as the settings and the count left it.
#pragma once

#include <cstdint>

#include "gif/picture.h"

namespace kuv {

// The counter's canvas, and the selected digit font: a copy of the font's
// record that shares its strip, with the font's own colour table or a
// recoloured copy of it.
extern gif_image image;
extern gif_image numbers;

// One digit position of the counter; index 0 is the ones (rightmost) cell.
struct digit_cell {
    int32_t digit; // digit of the previous number at this position
    int32_t step;  // strip rows moved per roll frame; 0 where nothing changes
};

// Copies the font of gcontrol.digits into numbers, makes it transparent and
// recolours it: numbers then points at a recoloured copy of the colour
// table that this module keeps; the font's own table never changes.
void select_font();
// The number to show: a pseudo-random one, or gcontrol.number. Ends the
// request when there is none.
int32_t set_num();
// Splits the previous number (number minus the effective step) into the ten
// cells, low digit first; returns the effective step: 0 without progress,
// and 0 where the previous number would be below 0.
int decompose(int32_t number, digit_cell cells[10]);
// The canvas: image as a copy of numbers sized for gcontrol.width digits and
// the cell height, its pixels freshly allocated and filled with the
// background. Returns the digit count (1..10). Ends the request when the
// canvas does not fit in memory or in 32 bits.
int number_out();

// Composes positions 0..count-1 of cells into image.pixels at roll frame
// `frame`, using image.width as the row length and image.height rows; every
// source row lies within the strip of numbers, whatever the offset.
// REQUIRES: count >= 1, frame >= 0, image.pixels holds width * height bytes.
void static_set(const digit_cell *cells, int count, int frame);

} // namespace kuv
