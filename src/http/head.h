// The head of an answer: what precedes its picture, or its JSON.
//
//   "HTTP/1.0 200 OK\n"          only when the answer is nph
//   "Content-type: TYPE\n"       one of the content types below
//   the three no-cache lines     so that no proxy or browser keeps a count
//   the extra header lines       the reload filter's Set-Cookie lines, if any
//   "\n"                         the blank line that ends the head
//
// Header lines end in a bare line feed, but in an nph answer every line of
// the head, the blank one included, ends in CR LF.
#pragma once

#include "http/sink.h"

namespace kuv {

// What an answer's head says beyond its content type. One per request,
// owned by its driver, which sets nph from the program's name and the extra
// lines the count hands up; every answer's head, a message's too, is
// written from it.
struct http_head {
    bool nph = false;                  // the answer begins with its own status line
    const char *extra_lines = nullptr; // more header lines, each ending in '\n', or null
    // Not a header line: how much larger than drawn the answer's pictures
    // are written (gif/stream.h), 1..4. It rides with the head because
    // the head is what every answer, the failure exit's too, is written
    // from; the driver sets it once intake has read the scale.
    int scale = 1;
    // Not a header line either: the answer is JSON (http/json.h), a
    // badge of the count or of the failure exit's message, in place of a
    // picture. It rides with the head for the same reason; the driver sets
    // it once the script, or the query where the script allows, has asked
    // for JSON. Reports stay pictures.
    bool json = false;
};

// The content type of a picture.
constexpr char gif_content_type[] = "Content-type: image/gif\n";

// The content type of a badge's JSON (http/json.h), in place of a picture.
constexpr char json_content_type[] = "Content-type: application/json\n";

// The server-push stream: its content type names the boundary; each part
// begins with the delimiter line and the part's header, and the closing
// delimiter ends the stream.
constexpr char push_content_type[] = "Content-type: multipart/x-mixed-replace;boundary=kuv.cgi\n";
constexpr char push_delimiter[] = "--kuv.cgi\n";
constexpr char push_part_header[] = "Content-type: image/gif\n\n";
constexpr char push_closing[] = "--kuv.cgi--\n";

// Writes the head of an answer of content_type (a line of the content types
// above) to out, as the table at the top lays it out.
void head_save(sink &out, const http_head &head, const char *content_type);

} // namespace kuv
