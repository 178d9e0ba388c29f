// The LZW code stream of an image drawn larger: each pixel a scale x scale
// block. The same codes as convert would write for the enlarged pixels,
// packed by the same stages (lzw_packer.h), in a file of its own so that the
// plain picture's coder is compiled as it is without it.
#include "gif/lzw.h"

#include "gif/lzw_packer.h"

namespace kuv {

int convert_scaled(sink &out, lzw_coder &coder, int m, const unsigned char *data, uint32_t width,
                   uint32_t height, uint32_t scale) {
    if (width == 0 || height == 0) return -1;
    packer c = start_image(out, coder, m);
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
    end_image(out, c);
    return 0;
}

} // namespace kuv
