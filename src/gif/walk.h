// Walking a GIF stream block by block without decoding it: what a tool that
// looks at an answer needs to know of its picture.
#pragma once

#include <cstddef>
#include <string>

namespace kuv {

struct gif_summary {
    bool complete = false;  // the walk reached the trailer
    std::string signature;  // "GIF87a" or "GIF89a"
    int width = 0, height = 0; // the logical screen
    int images = 0;
    bool transparent = false; // a graphic control extension sets transparency
    size_t end = 0;           // offset just past the trailer
};

// The stream that starts at offset `at` of bytes (stream.h shows its
// blocks): signature, logical screen, colour table, then extensions and
// images up to the trailer 0x3B. Stops, incomplete, at the first block it
// does not know or at the end of the bytes.
gif_summary walk_gif(const std::string &bytes, size_t at);

} // namespace kuv
