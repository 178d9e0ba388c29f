// The GIF stream writers: each writes one part of a GIF stream to a sink,
// from the picture it is given, and checks nothing. They write no HTTP: an
// answer's head (http/head.h) goes first, written by the answer's writer.
//
// The stream of one picture, as picture_save writes it:
//   "GIF87a" | "GIF89a"            signature (GIF89a when picture.gif89)
//   logical screen descriptor      width:2 height:2 flags:1 background:1
//                                  aspect:1, then the colour table,
//                                  3 * 2^(colormap_size + 1) bytes
//   graphic control extension      8 bytes, only in GIF89a and only when
//                                  the image is transparent or has a delay
//   image descriptor               0x2C left:2 top:2 width:2 height:2 flags:1
//   image data                     code size byte, sub-blocks, terminator
//                                  (lzw.h)
//   0x3B                           trailer
// Words are little-endian. A GIF89a roll repeats extension, descriptor and
// image data once per frame between the colour table and the trailer.
//
// Scale: a writer given a scale above 1 writes the picture that many times
// as large, each pixel a scale x scale block (nearest neighbour): the
// screen's and the image's width and height, and the image's left and top,
// are multiplied by it, and so are the pixels. A scale of 1 writes the
// picture as it is, byte for byte.
// REQUIRES: 1 <= scale <= 4, and every size and place times scale fits 16 bits.
#pragma once

#include "gif/picture.h"
#include "http/sink.h"

namespace kuv {

void signature_save(sink &out, const gif_image &picture); // "GIF87a" or "GIF89a"
void global_save(sink &out, const gif_image &picture, int scale = 1); // logical screen descriptor and colour table
void local_save(sink &out, const gif_image &picture, int scale = 1);  // graphic control extension where due, descriptor, image data
void trailer_save(sink &out);                                         // the trailer byte 0x3B
void picture_save(sink &out, const gif_image &picture, int scale = 1); // the whole stream of one picture

} // namespace kuv
