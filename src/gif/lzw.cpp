// The LZW code stream of one image, in three stages: put_code packs codes
// least significant bit first into a 64-bit accumulator whose whole words
// fill a sub-block; write_code_buf hands each sub-block to the sink; convert
// drives them with one literal code per pixel.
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

#include <endian.h>

#include <cstring>

namespace kuv {

namespace {

constexpr uint16_t table_limit = 4095; // the last entry a decoder's table holds
constexpr uint32_t block_bytes = 255;

// The coder's state for one image. It lives in convert's own frame, not in
// variables of the file, so that the loop over the pixels keeps it in registers:
// no store into the sub-block can be taken to change it.
struct coder {
    uint16_t clear;      // 2^m
    uint16_t eoinf;      // 2^m + 1
    uint16_t first;      // the first code a decoder gives a table entry
    int32_t min_n_bits, n_bits;
    uint16_t maxcode;    // 2^n_bits; the width grows when next_w passes it
    uint16_t next_w;     // first + the pixel codes written since the last clear
    uint64_t pending;    // bits not yet in code_buf, lowest first
    uint32_t bit_offset; // how many bits pending holds (below 32 between codes)
    uint32_t filled;     // whole bytes of code_buf already filled
};

// Byte 0 takes the sub-block's length, bytes 1..255 its data; the bytes past
// them catch the few whole bytes that run past a full sub-block.
unsigned char buf[1 + block_bytes + 8];
unsigned char *const code_buf_base = buf;
unsigned char *const code_buf = buf + 1;

// Writes the first `bytes` bytes of code_buf as one sub-block; nothing at all
// when there are none.
void write_code_buf(sink &out, uint32_t bytes) {
    if (bytes == 0) return;
    code_buf_base[0] = static_cast<unsigned char>(bytes);
    out.write(code_buf_base, bytes + 1);
}

// Sends every full sub-block and moves the bytes past it to the front;
// returns how many bytes are left.
uint32_t flush_full_blocks(sink &out, uint32_t filled) {
    while (filled >= block_bytes) {
        write_code_buf(out, block_bytes);
        filled -= block_bytes;
        memmove(code_buf, code_buf + block_bytes, filled);
    }
    return filled;
}

// Codes are packed least significant bit first; whole 32-bit words of them
// move into the sub-block at once, and a sub-block goes out as soon as its
// 255th byte is whole, so only the last one may be shorter.
[[gnu::always_inline]] inline void put_code(sink &out, coder &c, uint32_t code) {
    c.pending |= static_cast<uint64_t>(code) << c.bit_offset;
    c.bit_offset += static_cast<uint32_t>(c.n_bits);
    if (c.bit_offset < 32) return;
    uint32_t word = htole32(static_cast<uint32_t>(c.pending)); // lowest bits first
    memcpy(code_buf + c.filled, &word, sizeof word);
    c.filled += 4;
    c.pending >>= 32;
    c.bit_offset -= 32;
    if (c.filled >= block_bytes) c.filled = flush_full_blocks(out, c.filled);
}

// The last bits, filled up to a whole byte, and the sub-blocks they end.
void flush_code_buf(sink &out, coder &c) {
    for (; c.bit_offset > 0; c.bit_offset = c.bit_offset > 8 ? c.bit_offset - 8 : 0) {
        code_buf[c.filled++] = static_cast<unsigned char>(c.pending);
        c.pending >>= 8;
    }
    write_code_buf(out, flush_full_blocks(out, c.filled));
}

[[gnu::always_inline]] inline void put_clear(sink &out, coder &c) {
    put_code(out, c, c.clear);
    c.n_bits = c.min_n_bits;
    c.maxcode = static_cast<uint16_t>(1u << c.min_n_bits);
    c.next_w = c.first;
}

} // namespace

int convert(sink &out, int m, const unsigned char *data, uint32_t n) {
    if (n == 0) return -1;
    coder c{};
    c.clear = static_cast<uint16_t>(1u << m);
    c.eoinf = static_cast<uint16_t>(c.clear + 1);
    c.first = static_cast<uint16_t>(c.clear + 2);
    c.min_n_bits = c.n_bits = m + 1;
    put_clear(out, c);
    for (uint32_t i = 0; i < n; ++i) {
        put_code(out, c, data[i]);
        if (c.next_w > table_limit) {
            put_clear(out, c); // at 12 bits: the decoder's table is full now
            continue;
        }
        if (++c.next_w > c.maxcode) {
            ++c.n_bits;
            c.maxcode = static_cast<uint16_t>(1u << c.n_bits);
        }
    }
    put_code(out, c, c.eoinf);
    flush_code_buf(out, c);
    out.put(0x00); // block terminator
    return 0;
}

} // namespace kuv
