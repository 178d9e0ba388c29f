// convert: the LZW code stream of one image, in three stages: put_code packs
// codes least significant bit first into a sub-block buffer, write_code_buf
// hands each filled sub-block to the output primitives, and convert drives
// them with one literal code per pixel.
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
#include "convert.h"

#include "getput.h"

namespace kuv {

namespace {

constexpr uint16_t table_limit = 4095; // the last entry a decoder's table holds
constexpr uint32_t block_bits = 255 * 8;

uint16_t clear;  // 2^m
uint16_t eoinf;  // 2^m + 1
uint16_t first;  // the first code a decoder gives a table entry
int32_t min_n_bits, n_bits;
uint16_t maxcode; // 2^n_bits; the width grows when next_w passes it
uint16_t next_w;  // first + the pixel codes written since the last clear

// Byte 0 takes the sub-block's length, bytes 1..255 its data; bytes 256 and
// 257 catch the bits of a code that runs past a full sub-block.
unsigned char buf[258];
unsigned char *const code_buf_base = buf;
unsigned char *const code_buf = buf + 1;
uint32_t bit_offset; // bits of code_buf already filled

// Writes the first `bits` bits of code_buf, filled up to whole bytes, as one
// sub-block; nothing at all when there are none.
void write_code_buf(uint32_t bits) {
    uint32_t length = (bits + 7) / 8;
    if (length == 0) return;
    code_buf_base[0] = static_cast<unsigned char>(length);
    gwrite(code_buf_base, length + 1);
}

// No code we write has more than 9 significant bits (pixels below 2^m, the
// clear and end codes 2^m and 2^m + 1, m at most 8), so two bytes take them
// all; the zeroed third byte stands for the high zero bits of a wider code,
// and leaves every byte past the bit position clear for the next OR.
void put_code(uint32_t code) {
    uint32_t byte = bit_offset / 8, shift = bit_offset % 8;
    code_buf[byte] = static_cast<unsigned char>(code_buf[byte] | ((code << shift) & 0xFF));
    code_buf[byte + 1] = static_cast<unsigned char>((code >> (8 - shift)) & 0xFF);
    code_buf[byte + 2] = 0;
    bit_offset += static_cast<uint32_t>(n_bits);
    if (bit_offset > block_bits - 1) {
        write_code_buf(block_bits);
        code_buf[0] = code_buf[255];
        code_buf[1] = code_buf[256];
        bit_offset -= block_bits;
    }
}

void put_clear() {
    put_code(clear);
    n_bits = min_n_bits;
    maxcode = static_cast<uint16_t>(1u << min_n_bits);
    next_w = first;
}

} // namespace

int convert(int m, const unsigned char *data, uint32_t n) {
    if (n == 0) return -1;
    clear = static_cast<uint16_t>(1u << m);
    eoinf = static_cast<uint16_t>(clear + 1);
    first = static_cast<uint16_t>(clear + 2);
    min_n_bits = n_bits = m + 1;
    bit_offset = 0;
    code_buf[0] = 0;
    put_clear();
    for (uint32_t i = 0; i < n; ++i) {
        put_code(data[i]);
        if (next_w > table_limit) {
            put_clear(); // at 12 bits: the decoder's table is full now
            continue;
        }
        if (++next_w > maxcode) {
            ++n_bits;
            maxcode = static_cast<uint16_t>(1u << n_bits);
        }
    }
    put_code(eoinf);
    write_code_buf(bit_offset);
    gputc(0x00); // block terminator
    return 0;
}

} // namespace kuv
