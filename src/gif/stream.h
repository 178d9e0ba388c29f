// The GIF stream writers: each writes one part of an answer to a sink, from
// the picture it is given, and checks nothing.
//
// The answer of one picture, as save_main writes it:
//   "HTTP/1.0 200 OK\n"            only when the sink's answer is nph
//   "Content-type: image/gif\n"    then the three no-cache lines, the
//                                  sink's own header lines (the reload
//                                  filter's cookies) and "\n"; header lines
//                                  end in a bare line feed, but in an nph
//                                  answer every line of the head, the
//                                  blank one included, ends in CR LF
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
#pragma once

#include "gif/picture.h"
#include "gif/sink.h"

namespace kuv {

// The header lines of an answer of the given content type ("Content-type:
// ...\n"): the status line when out.nph, the type, the three no-cache lines,
// out.header_lines and the blank line; each line feed written as CR LF when
// out.nph.
void http_head(sink &out, const char *content_type);

void header_save(sink &out, const gif_image &picture);  // http_head for image/gif, then the signature
void global_save(sink &out, const gif_image &picture);  // logical screen descriptor and colour table
void local_save(sink &out, const gif_image &picture);   // graphic control extension where due, descriptor, image data
void trailer_save(sink &out);                           // the trailer byte 0x3B
void picture_save(sink &out, const gif_image &picture); // the GIF stream of one picture, without header lines
void save_main(sink &out, const gif_image &picture);    // one complete answer with one image

} // namespace kuv
