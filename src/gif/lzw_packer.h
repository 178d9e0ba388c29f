// The LZW coder's packer: its registers and the stages that pack codes into
// sub-blocks (lzw.cpp lays out the image data they write). Only the two
// writers of image data include it, convert (lzw.cpp) and convert_scaled
// (lzw_scaled.cpp); no other file and no other layer. Everything here has
// internal linkage, so each writer's loop gets the stages in line as its
// own, and neither writer changes the code the compiler makes of the other.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

#include "gif/lzw.h"
#include "http/sink.h"

namespace kuv {

namespace {


constexpr uint16_t table_limit = 4095; // the last entry a decoder's table holds
constexpr uint32_t block_bytes = 255;
static_assert(sizeof(lzw_coder::block) == 1 + block_bytes + 8);

// The packer's registers for one image. They live in convert's own frame,
// not in the writer's lzw_coder, so that the loop over the pixels keeps
// them in registers: no store into the sub-block can be taken to change
// them.
struct packer {
    uint16_t clear;      // 2^m
    uint16_t eoinf;      // 2^m + 1
    uint16_t first;      // the first code a decoder gives a table entry
    int32_t min_n_bits, n_bits;
    uint16_t maxcode;    // 2^n_bits; the width grows when next_w passes it
    uint16_t next_w;     // first + the pixel codes written since the last clear
    uint64_t pending;    // bits not yet in the sub-block, lowest first
    uint32_t bit_offset; // how many bits pending holds (below 8 between codes)
    uint32_t filled;     // whole data bytes of the sub-block already filled
    unsigned char *block; // the writer's sub-block: length byte, then data
};

// Writes the first `bytes` data bytes of block as one sub-block; nothing at
// all when there are none.
void write_sub_block(sink &out, unsigned char *block, uint32_t bytes) {
    if (bytes == 0) return;
    block[0] = static_cast<unsigned char>(bytes);
    out.write(block, bytes + 1);
}

// Sends every full sub-block and moves the bytes past it to the front;
// returns how many bytes are left.
uint32_t flush_full_blocks(sink &out, unsigned char *block, uint32_t filled) {
    while (filled >= block_bytes) {
        write_sub_block(out, block, block_bytes);
        filled -= block_bytes;
        memmove(block + 1, block + 1 + block_bytes, filled);
    }
    return filled;
}

// Codes are packed least significant bit first. All of pending is stored in
// the sub-block at once and the filled count moves past its whole bytes, so
// the partial byte stays in pending and is stored again with the next
// codes. A sub-block goes out as soon as its 255th byte is whole, so only
// the last one may be shorter.
[[gnu::always_inline]] inline void take_bytes(sink &out, packer &c) {
    uint64_t bytes = htole64(c.pending); // lowest bits first
    memcpy(c.block + 1 + c.filled, &bytes, sizeof bytes);
    uint32_t whole = c.bit_offset / 8;
    c.filled += whole;
    c.pending >>= whole * 8;
    c.bit_offset -= whole * 8;
    if (c.filled >= block_bytes) c.filled = flush_full_blocks(out, c.block, c.filled);
}

[[gnu::always_inline]] inline void put_code(sink &out, packer &c, uint32_t code) {
    c.pending |= static_cast<uint64_t>(code) << c.bit_offset;
    c.bit_offset += static_cast<uint32_t>(c.n_bits);
    take_bytes(out, c);
}

// The last bits, filled up to a whole byte, and the sub-blocks they end.
void flush_pending(sink &out, packer &c) {
    for (; c.bit_offset > 0; c.bit_offset = c.bit_offset > 8 ? c.bit_offset - 8 : 0) {
        c.block[1 + c.filled++] = static_cast<unsigned char>(c.pending);
        c.pending >>= 8;
    }
    write_sub_block(out, c.block, flush_full_blocks(out, c.block, c.filled));
}

[[gnu::always_inline]] inline void put_clear(sink &out, packer &c) {
    put_code(out, c, c.clear);
    c.n_bits = c.min_n_bits;
    c.maxcode = static_cast<uint16_t>(1u << c.min_n_bits);
    c.next_w = c.first;
}

// Packs `count` pixels as codes of `width` bits. A group of codes that fits
// in 56 bits is put together with constant shifts and joins the accumulator
// at once, so the loop tests nothing per pixel.
template <uint32_t width>
void put_run_of(sink &out, packer &c, const unsigned char *data, uint32_t count) {
    constexpr uint32_t group = 56 / width; // fits above any bit_offset below 8
    for (; count >= group; count -= group, data += group) {
        uint64_t bits = 0;
#pragma GCC unroll 18
        for (uint32_t i = 0; i < group; ++i) bits |= static_cast<uint64_t>(data[i]) << (i * width);
        c.pending |= bits << c.bit_offset;
        c.bit_offset += group * width;
        take_bytes(out, c);
    }
    for (; count > 0; --count) put_code(out, c, *data++);
}

void put_run(sink &out, packer &c, const unsigned char *data, uint32_t count) {
    switch (c.n_bits) {
    case 3: return put_run_of<3>(out, c, data, count);
    case 4: return put_run_of<4>(out, c, data, count);
    case 5: return put_run_of<5>(out, c, data, count);
    case 6: return put_run_of<6>(out, c, data, count);
    case 7: return put_run_of<7>(out, c, data, count);
    case 8: return put_run_of<8>(out, c, data, count);
    case 9: return put_run_of<9>(out, c, data, count);
    case 10: return put_run_of<10>(out, c, data, count);
    case 11: return put_run_of<11>(out, c, data, count);
    default: return put_run_of<12>(out, c, data, count);
    }
}

// The packer of an image of m-bit pixels, its first clear code written.
packer start_image(sink &out, lzw_coder &coder, int m) {
    packer c{};
    c.block = coder.block;
    c.clear = static_cast<uint16_t>(1u << m);
    c.eoinf = static_cast<uint16_t>(c.clear + 1);
    c.first = static_cast<uint16_t>(c.clear + 2);
    c.min_n_bits = c.n_bits = m + 1;
    put_clear(out, c);
    return c;
}

// Codes for the n pixels at data, going on from where the last call
// stopped. The widths change only at fixed counts of codes since the last
// clear: below 12 bits a code widens them once next_w passes maxcode, and at
// 12 bits the code written with next_w at 4096 fills the decoder's table and
// is followed by a clear. A run cut short by the end of data is kept count
// of in next_w.
void put_pixels(sink &out, packer &c, const unsigned char *data, uint32_t n) {
    while (n > 0) {
        uint32_t run = c.n_bits < 12 ? c.maxcode + 1u - c.next_w : table_limit + 2u - c.next_w;
        uint32_t count = run < n ? run : n;
        put_run(out, c, data, count);
        data += count;
        n -= count;
        if (count < run) {
            c.next_w = static_cast<uint16_t>(c.next_w + count);
            return;
        }
        if (c.n_bits < 12) {
            c.next_w = static_cast<uint16_t>(c.maxcode + 1);
            ++c.n_bits;
            c.maxcode = static_cast<uint16_t>(1u << c.n_bits);
        } else {
            put_clear(out, c);
        }
    }
}

// The end of an image's codes: the end-of-information code, the bits still
// pending and the block terminator.
void end_image(sink &out, packer &c) {
    put_code(out, c, c.eoinf);
    flush_pending(out, c);
    out.put(0x00); // block terminator
}

} // namespace

} // namespace kuv
