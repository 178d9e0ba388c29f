// The LZW code stream of one image.
//
// The coder writes one literal code per pixel and never a string code. It
// only counts the string table a decoder builds, to widen its codes when the
// decoder does and to send a clear code when the decoder's table is full.
#pragma once

#include <cstdint>

#include "gif/sink.h"

namespace kuv {

// Writes to out the image data for the n pixel bytes at data with minimum
// code size m: the code stream in sub-blocks of at most 255 bytes, then the
// block terminator. Returns 0, or -1 when n is 0, in which case nothing is
// written.
// REQUIRES: every pixel is below 2^m; 2 <= m <= 8.
int convert(sink &out, int m, const unsigned char *data, uint32_t n);

} // namespace kuv
