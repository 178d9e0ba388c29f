// The LZW code stream of one image.
//
// The coder writes one literal code per pixel and never a string code. It
// only counts the string table a decoder builds, to widen its codes when the
// decoder does and to send a clear code when the decoder's table is full.
#pragma once

#include <cstdint>

#include "http/sink.h"

namespace kuv {

// The coder's own state between its codes and the sink: the sub-block being
// filled. The writer that calls convert keeps one (in its frame will do);
// it needs no setting up, and nothing in it lasts from one convert to the
// next.
struct lzw_coder {
    // Byte 0 takes the sub-block's length, bytes 1..255 its data; the 8
    // bytes past them catch a store of pending bits that runs past a full
    // sub-block.
    unsigned char block[1 + 255 + 8];
};

// Writes to out the image data for the n pixel bytes at data with minimum
// code size m: the code stream in sub-blocks of at most 255 bytes, then the
// block terminator, filling each sub-block in coder. Returns 0, or -1 when n
// is 0, in which case nothing is written.
// REQUIRES: every pixel is below 2^m; 2 <= m <= 8.
int convert(sink &out, lzw_coder &coder, int m, const unsigned char *data, uint32_t n);

// As convert, for the width x height pixels at data (rows top first) with
// each pixel repeated as a scale x scale block: the code stream of the
// picture scale times as wide and as high. It takes no memory of its own.
// Returns 0, or -1 when there are no pixels, in which case nothing is written.
// REQUIRES: as convert; 1 <= scale <= 1024.
int convert_scaled(sink &out, lzw_coder &coder, int m, const unsigned char *data, uint32_t width,
                   uint32_t height, uint32_t scale);

} // namespace kuv
