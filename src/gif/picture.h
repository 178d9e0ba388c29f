// The picture record: one GIF picture or one font strip.
#pragma once

#include <cstdint>

namespace kuv {

// The record never owns its tables: copies are made by value and share
// colormap and pixels with the original.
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
    const unsigned char *colormap; // red, green, blue per entry
    unsigned char *pixels;         // width * height colour indexes, top row first
};

} // namespace kuv
