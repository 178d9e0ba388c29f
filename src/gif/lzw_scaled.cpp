// The LZW code stream of an image drawn larger: each pixel a scale x scale
// block. The same codes as convert would write for the enlarged pixels,
// packed by the same stages (lzw_packer.h), in a file of its own so that the
// plain picture's coder is compiled as it is without it.
#include "gif/lzw.h"

#include "gif/lzw_packer.h"

namespace kuv {

namespace {

// Codes for the n pixels at data, going on from where the last call
// stopped: the widths change at the same counts of codes as in convert,
// and a run cut short by the end of data is kept count of in next_w.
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

} // namespace

int convert_scaled(sink &out, lzw_coder &coder, int m, const unsigned char *data, uint32_t width,
                   uint32_t height, uint32_t scale) {
    if (width == 0 || height == 0) return -1;
    packer c{};
    c.block = coder.block;
    c.clear = static_cast<uint16_t>(1u << m);
    c.eoinf = static_cast<uint16_t>(c.clear + 1);
    c.first = static_cast<uint16_t>(c.clear + 2);
    c.min_n_bits = c.n_bits = m + 1;
    put_clear(out, c);
    // A row is widened a piece at a time in this frame, so that no scale
    // and no width needs memory of its own.
    constexpr uint32_t piece = 1024;
    unsigned char wide[piece];
    const uint32_t per_piece = piece / scale;
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char *row = data + static_cast<size_t>(y) * width;
        for (uint32_t copy = 0; copy < scale; ++copy) {
            for (uint32_t x = 0; x < width; x += per_piece) {
                uint32_t pixels = width - x < per_piece ? width - x : per_piece;
                for (uint32_t i = 0; i < pixels; ++i) memset(wide + i * scale, row[x + i], scale);
                put_pixels(out, c, wide, pixels * scale);
            }
        }
    }
    put_code(out, c, c.eoinf);
    flush_pending(out, c);
    out.put(0x00); // block terminator
    return 0;
}

} // namespace kuv
