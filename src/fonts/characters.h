// The character font: 96 glyphs of 7 x 11 pixels for the codes 32..127,
// 16 across and 6 down (112 x 66 pixels). Glyph 95 is a checkerboard, drawn
// for every byte outside 32..126.
#pragma once

#include "gif/picture.h"

namespace kuv {

// The font strip: a still, opaque GIF87a picture with the font's own grey
// colour table; read-only, like everything it points to.
extern const gif_image characters;

// The font the message pictures are drawn in: characters, unless a test put
// a font of its own in. A named seam (README.md, "Process-wide state").
extern const gif_image *character_font;

constexpr int glyph_width = 7, glyph_height = 11, glyphs_across = 16;

// The glyph drawn for a byte: code - 32 for 32..126, else the checkerboard.
int glyph_of(char c);

} // namespace kuv
