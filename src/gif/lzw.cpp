// The LZW code stream of one image, in three stages: put_code and put_run
// pack codes least significant bit first into a 64-bit accumulator whose
// whole words fill a sub-block (in the writer's lzw_coder); write_sub_block
// hands each sub-block to the sink; convert drives them with one literal
// code per pixel, in runs of pixels whose codes have one width.
//
// Image data as it leaves here:
//   code size byte            written by the caller (local_save)
//   sub-block*                length byte 1..255, then that many code bytes;
//                             every sub-block but the last holds 255 bytes
//   0x00                      block terminator
//
// Code stream for minimum code size m: a clear code (2^m), then each pixel
// as its own code, then the end-of-information code (2^m + 1). A decoder
// adds a table entry for every code after the first one that follows a
// clear and widens its codes when its next free entry reaches 2^width, so we
// widen at the same moments, and send a clear when its 4096-entry table is
// full, without ever keeping a table of our own.
#include "gif/lzw.h"

#include "gif/lzw_packer.h"

namespace kuv {

int convert(sink &out, lzw_coder &coder, int m, const unsigned char *data, uint32_t n) {
    if (n == 0) return -1;
    packer c = start_image(out, coder, m);
    put_pixels(out, c, data, n);
    end_image(out, c);
    return 0;
}

} // namespace kuv
