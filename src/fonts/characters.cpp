// The character font: data and lookup.
#include "fonts/characters.h"

namespace kuv {

#include "charfont_glyphs.inc"

namespace {

constexpr int checkerboard = 95; // drawn for every byte outside 32..126

constexpr unsigned char character_color_table[24] = {
    0x00, 0x00, 0x00, 0x18, 0x18, 0x18, 0x5A, 0x5A, 0x5A, 0x84, 0x84, 0x84,
    0xA5, 0xA5, 0xA5, 0xCE, 0xCE, 0xCE, 0xEF, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF,
};

} // namespace

// color_bits 2 and colormap_size 2: three bits, 2^3 entries. The pixels are
// never written (a message picture is drawn on a canvas of its own).
constexpr gif_image characters = {
    .gif89 = 0, .left = 0, .top = 0, .width = 112, .height = 66, .interlace = 0,
    .aspect = 0, .background = 0, .color_bits = 2, .sort = 0, .has_colormap = 1,
    .colormap_size = 2, .transparent = 0, .transparent_index = 0, .disposal = 0,
    .delay = 0, .colormap = character_color_table,
    .pixels = const_cast<unsigned char *>(character_pixel),
};

const gif_image *character_font = &characters;

// Read as unsigned: a byte of 128 or more is no glyph of ours either.
int glyph_of(char c) {
    int code = static_cast<unsigned char>(c);
    return code >= 32 && code < 127 ? code - 32 : checkerboard;
}

} // namespace kuv
