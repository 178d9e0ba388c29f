// digits: the four built-in digit fonts.
//
// Each font is a vertical strip of the glyphs 0..9 (font 0: 16 x 160 pixels,
// fonts 1..3: 14 x 140) with its own eight-entry grey colour table: index 0
// is the background (black), 7 full ink (white), 1..6 edge levels. Font 0
// ends every row with a grey rule (index 2); font 3 draws CJK numerals.
#pragma once

#include "kuv.h"

namespace kuv {

// The fonts, in writable data: recolouring rewrites the selected font's
// colour table in place.
extern gif_image default_digits[4];

// Returns the font record itself (not a copy) for index 0..3, and font 0 for
// any other index (a negative one read as unsigned included).
gif_image *get_digits(unsigned index);

} // namespace kuv
