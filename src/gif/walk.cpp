// Walking a GIF stream block by block.
#include "gif/walk.h"

namespace kuv {

namespace {

// Skips data sub-blocks (length byte, bytes) up to the block terminator.
bool skip_sub_blocks(const std::string &bytes, size_t &at) {
    while (at < bytes.size()) {
        size_t length = static_cast<unsigned char>(bytes[at]);
        at += 1 + length;
        if (length == 0) return at <= bytes.size();
    }
    return false;
}

unsigned byte_at(const std::string &bytes, size_t at) {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
}

} // namespace

gif_summary walk_gif(const std::string &bytes, size_t at) {
    gif_summary gif;
    if (bytes.compare(at, 3, "GIF") != 0 || at + 13 > bytes.size()) return gif;
    gif.signature = bytes.substr(at, 6);
    gif.width = static_cast<int>(byte_at(bytes, at + 6) | byte_at(bytes, at + 7) << 8);
    gif.height = static_cast<int>(byte_at(bytes, at + 8) | byte_at(bytes, at + 9) << 8);
    unsigned screen_flags = byte_at(bytes, at + 10);
    at += 13;
    if (screen_flags & 0x80) at += 3u << ((screen_flags & 7) + 1); // global colour table
    while (at < bytes.size()) {
        unsigned introducer = byte_at(bytes, at);
        if (introducer == 0x3B /* trailer */) {
            gif.complete = true;
            gif.end = at + 1;
            return gif;
        }
        if (introducer == 0x21 /* extension */) {
            if (byte_at(bytes, at + 1) == 0xF9 /* graphic control */ && (byte_at(bytes, at + 3) & 1))
                gif.transparent = true;
            at += 2;
        } else if (introducer == 0x2C /* image descriptor */) {
            unsigned image_flags = byte_at(bytes, at + 9);
            at += 10;
            if (image_flags & 0x80) at += 3u << ((image_flags & 7) + 1); // local colour table
            at += 1; // LZW minimum code size
            ++gif.images;
        } else {
            return gif;
        }
        if (!skip_sub_blocks(bytes, at)) return gif;
    }
    return gif;
}

} // namespace kuv
