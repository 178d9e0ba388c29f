// Message pictures and the failure exit.
//
// A message picture is the message laid out in 7 x 11 glyph cells, edge to
// edge, on the font's black field: up to 160 characters in two rows split in
// the middle, longer messages (cut to 400) in rows of 80. Its answer is a
// plain GIF87a picture with the font's own grey colour table.
#include "message/message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fonts/characters.h"
#include "gif/stream.h"
#include "http/head.h"
#include "http/json.h"
#include "http/sink.h"

namespace kuv {

namespace {

constexpr size_t message_limit = 400;
constexpr int message_rows = 5;

// The failure exit draws on a canvas in its own frame and never allocates,
// so it still works when memory has run out: exactly the largest message
// picture, 560 x 55. The pages it takes are the ones a static canvas took.
struct message_canvas {
    unsigned char pixels[message_columns * glyph_width * message_rows * glyph_height];
};

void exit_process(const char *) {
    answer.finish();
    std::exit(0);
}

void draw_glyph(gif_image &picture, int glyph, int column, int row) {
    const gif_image &font = *character_font;
    const unsigned char *source = font.pixels + (glyph / glyphs_across) * glyph_height * font.width +
                                  (glyph % glyphs_across) * glyph_width;
    unsigned char *target = picture.pixels +
                            static_cast<size_t>(row) * glyph_height * picture.width +
                            column * glyph_width;
    for (int y = 0; y < glyph_height; ++y)
        memcpy(target + y * picture.width, source + y * font.width, glyph_width);
}

} // namespace

exit_hook error_exit = exit_process;
const http_head *failure_head = &plain_head;

void str2image(gif_image &picture, const char *const *strings, int columns, int lines) {
    picture.width = static_cast<uint32_t>(columns * glyph_width);
    picture.height = static_cast<uint32_t>(lines * glyph_height);
    memset(picture.pixels, picture.background, static_cast<size_t>(picture.width) * picture.height);
    int row = 0;
    for (; row < lines && *strings; ++strings) {
        size_t length = strlen(*strings);
        for (size_t i = 0; i < length; ++i) {
            int line = row + static_cast<int>(i / columns);
            if (line >= lines) break; // never past the canvas
            draw_glyph(picture, glyph_of((*strings)[i]), static_cast<int>(i % columns), line);
        }
        row += static_cast<int>((length + columns - 1) / columns);
    }
}

void picture_answer(const http_head &head, const gif_image &picture) {
    head_save(answer, head, gif_content_type);
    picture_save(answer, picture, head.scale);
}

// The answer of the failure exit's or a report's formatted message: a
// JSON badge where the request asked for JSON and as_json is set, else the
// picture.
[[noreturn]] static void message_answer(char *message, bool as_json) {
    if (message[0] == '\0') strcpy(message, "(NULL string)( specified )");
    size_t length = strlen(message);
    if (length > message_limit) message[length = message_limit] = '\0';
    if (as_json && failure_head->json) {
        head_save(answer, *failure_head, json_content_type);
        badge_save(answer, "hits", message, "red", true);
        error_exit(message);
        std::exit(0);
    }
    int lines = static_cast<int>((length + message_columns - 1) / message_columns);
    int columns = message_columns;
    if (lines <= 2) {
        columns = static_cast<int>((length + 1) / 2);
        lines = 2;
    }
    gif_image picture = *character_font;
    message_canvas canvas; // every pixel drawn is written first
    picture.pixels = canvas.pixels;
    const char *const strings[] = {message, nullptr};
    str2image(picture, strings, columns, lines);
    picture_answer(*failure_head, picture);
    error_exit(message);
    std::exit(0);
}

// The message buffers below are in the callers' frames: the hook copies
// what it keeps, as it never returns here.
void error_out(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message_answer(message, true);
}

void report_out(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message_answer(message, false);
}

} // namespace kuv
