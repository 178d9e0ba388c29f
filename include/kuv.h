// kuv: the request driver and the GIF stream writers.
//
// One process serves one request: main() sets the defaults, has the request
// and the index file read, has the hit counted, composes the counter picture
// and writes it through the stream writers below. Every failure ends the
// process inside the failing step through error_out (charfont.h).
#pragma once

#include <cstdint>

namespace kuv {

// One GIF picture or one font strip. The record never owns its tables: copies
// are made by value and share colormap and pixels with the original.
// REQUIRES: transparent is 0 or 1; disposal, color_bits, colormap_size lie in
// 0..7; width, height, left, top and delay fit 16 bits (they are written as
// their low 16 bits).
struct gif_image {
    int32_t gif89;          // 1: "GIF89a" and graphic control extensions
    int32_t left, top;      // position in the logical screen
    uint32_t width, height; // width is also the row length of pixels
    int32_t interlace;
    int32_t aspect;
    int32_t background;     // screen background; fill colour of new canvases
    int32_t color_bits;     // LZW minimum code size is color_bits + 1
    int32_t sort;
    int32_t has_colormap;
    int32_t colormap_size;  // the table has 2^(colormap_size + 1) entries
    int32_t transparent;    // 0 or 1
    int32_t transparent_index;
    int32_t disposal;
    int32_t delay;          // hundredths of a second
    unsigned char *colormap; // red, green, blue per entry
    unsigned char *pixels;   // width * height colour indexes, top row first
};

// The picture the stream writers write, and the selected digit font.
extern gif_image image;
extern gif_image numbers;

// One digit position of the counter; index 0 is the ones (rightmost) cell.
struct digit_cell {
    int32_t digit; // digit of the previous number at this position
    int32_t step;  // strip rows moved per roll frame; 0 where nothing changes
};

// ---- Stream writers. They read the global image and env.nph, write through
// the output primitives of getput.h and check nothing. ----
// The status line when env.nph, "Content-type: image/gif", the three
// no-cache lines, the blank line, then the signature.
void header_save();
void global_save();  // logical screen descriptor and colour table
int local_save();    // graphic control extension where due, descriptor, image data
void trailer_save(); // the trailer byte 0x3B
void save_main();    // all four: one complete answer with one image

// Composes positions 0..count-1 of cells into image.pixels at roll frame
// `frame`, using image.width as the row length and image.height rows; every
// source row lies within the strip of numbers, whatever the offset.
// REQUIRES: count >= 1, frame >= 0, image.pixels holds width * height bytes.
void static_set(const digit_cell *cells, int count, int frame);

// ---- The picture half of a request (steps 11 to 18), in order. Each reads
// gcontrol as the settings and the count update left it. ----
// Copies the font of gcontrol.digits into numbers, makes it transparent and
// recolours its colour table (in place: the font's own table changes).
void select_font();
// The number to show: a pseudo-random one, or gcontrol.number. Ends the
// request when there is none.
int32_t set_num();
// Splits the previous number (number minus the effective step) into the ten
// cells, low digit first; returns the effective step (0 without progress).
int decompose(int32_t number, digit_cell cells[10]);
// The canvas: image as a copy of numbers sized for gcontrol.width digits and
// the cell height, its pixels freshly allocated and filled with the
// background. Returns the digit count (1..10). Ends the request when the
// canvas does not fit in memory or in 32 bits.
int number_out();
// Writes the answer: the still picture when step is 0, else the roll as
// GIF89a frames (gcontrol.animation not 0) or as a server-push stream.
void counter_answer(const digit_cell cells[10], int count, int step);
// All of the above, then the canvas is released.
void picture_out();

// No answer grows past this many bytes: a page could otherwise make each of
// its visitors fetch hundreds of megabytes from the site.
constexpr uint64_t largest_answer = 4 * 1024 * 1024;
// An upper bound, never below the truth, of the size of the counter answer
// of the settings in gcontrol, from the font, Width, Unit and Progress.
uint64_t answer_bound();
// Ends the request with "Picture Too Large" when answer_bound() passes
// largest_answer. Called before the hit is counted: a refused request
// counts nothing.
void refuse_large_answer();

// Sleeps between the parts of a server-push stream; called only for a pause
// that is not 0, after the output has been flushed. Tests replace it to see
// where the pauses fall among the written bytes.
extern void (*pause_hook)(int milliseconds);

// Called with the step's number just before steps 4 (intake), 6 (the
// script), 8 (the query), 9 (the count) and 11 (the picture) of
// request_main; null in kuv.cgi. kuv-check follows a request through it and
// may end the request there by throwing.
extern void (*step_hook)(int step);

// The whole request, steps 1 to 18; returns 0. main() is only this call.
int request_main(int argc, char **argv);

} // namespace kuv
