// The GIF stream writers.
#include "gif/stream.h"

#include "gif/lzw.h"

namespace kuv {

void signature_save(sink &out, const gif_image &picture) {
    out.write(picture.gif89 ? "GIF89a" : "GIF87a", 6);
}

void global_save(sink &out, const gif_image &picture) {
    out.put_word(static_cast<int>(picture.width));
    out.put_word(static_cast<int>(picture.height));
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

void local_save(sink &out, const gif_image &picture) {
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
    out.put_word(picture.left);
    out.put_word(picture.top);
    out.put_word(static_cast<int>(picture.width));
    out.put_word(static_cast<int>(picture.height));
    // packed: interlace (bit 6); no local colour table (bit 7 clear)
    out.put(picture.interlace * 64);
    int code_size = picture.color_bits + 1;
    out.put(code_size);
    // A picture without pixels gets no code stream at all (convert).
    lzw_coder coder;
    convert(out, coder, code_size, picture.pixels, picture.width * picture.height);
}

void trailer_save(sink &out) { out.put(0x3B); /* trailer */ }

void picture_save(sink &out, const gif_image &picture) {
    signature_save(out, picture);
    global_save(out, picture);
    local_save(out, picture);
    trailer_save(out);
}

} // namespace kuv
