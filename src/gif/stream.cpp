// The GIF stream writers.
#include "gif/stream.h"

#include "gif/lzw.h"

namespace kuv {

void signature_save(sink &out, const gif_image &picture) {
    out.write(picture.gif89 ? "GIF89a" : "GIF87a", 6);
}

void global_save(sink &out, const gif_image &picture, int scale) {
    out.put_word(static_cast<int>(picture.width) * scale);
    out.put_word(static_cast<int>(picture.height) * scale);
    // packed flags: global colour table (bit 7), colour resolution (bits 4..6),
    // sort (bit 3), colour table size (bits 0..2)
    out.put((picture.has_colormap ? 0x80 : 0) | picture.color_bits << 4 |
            (picture.sort ? 0x08 : 0) | picture.colormap_size);
    // Disposal 2 restores a frame's area to the screen's background: with
    // transparency on that must be the transparent colour, so the page shows
    // through there.
    out.put(picture.transparent ? picture.transparent_index : picture.background);
    out.put(picture.aspect);
    out.write(picture.colormap, 3u << (picture.colormap_size + 1));
}

void local_save(sink &out, const gif_image &picture, int scale) {
    if (picture.gif89 && (picture.transparent || picture.delay)) {
        out.put(0x21); // extension introducer
        out.put(0xF9); // graphic control label
        out.put(4);    // block size
        // packed: disposal method (bits 2..4), transparent colour flag (bit 0)
        out.put(picture.transparent + 4 * picture.disposal);
        out.put_word(picture.delay);
        out.put(picture.transparent_index);
        out.put(0x00); // block terminator
    }
    out.put(0x2C); // image separator
    out.put_word(picture.left * scale);
    out.put_word(picture.top * scale);
    out.put_word(static_cast<int>(picture.width) * scale);
    out.put_word(static_cast<int>(picture.height) * scale);
    // packed: interlace (bit 6); no local colour table (bit 7 clear)
    out.put(picture.interlace * 64);
    int code_size = picture.color_bits + 1;
    out.put(code_size);
    // A picture without pixels gets no code stream at all (convert).
    lzw_coder coder;
    if (scale == 1)
        convert(out, coder, code_size, picture.pixels, picture.width * picture.height);
    else
        convert_scaled(out, coder, code_size, picture.pixels, picture.width, picture.height,
                       static_cast<uint32_t>(scale));
}

void trailer_save(sink &out) { out.put(0x3B); /* trailer */ }

void picture_save(sink &out, const gif_image &picture, int scale) {
    signature_save(out, picture);
    global_save(out, picture, scale);
    local_save(out, picture, scale);
    trailer_save(out);
}

} // namespace kuv
