// The three kinds of counter answer.
#include "picture/answers.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fonts/digits.h"
#include "gif/stream.h"
#include "http/head.h"
#include "http/json.h"
#include "http/sink.h"
#include "message/message.h"
#include "request/settings.h"

namespace kuv {

static void still_answer(const control &settings, counter_canvas &canvas, const http_head &head,
                         const digit_cell cells[10], int count) {
    static_set(canvas, settings.offset, cells, count, 0);
    picture_answer(head, canvas.image);
}

// A roll frame's delay in hundredths of a second; the field has 16 bits.
static int32_t frame_delay(int32_t milliseconds) {
    return milliseconds / 10 > 65535 ? 65535 : milliseconds / 10;
}

// The whole counter once without delay, then only the changing run of low
// digits, one sub-image per roll frame.
static void frames_answer(const control &settings, counter_canvas &canvas, const http_head &head,
                          const digit_cell cells[10], int count) {
    const gif_image &numbers = canvas.numbers;
    gif_image &image = canvas.image;
    const int frames = static_cast<int>(numbers.height / 10);
    image.gif89 = 1;
    head_save(answer, head, gif_content_type);
    signature_save(answer, image);
    global_save(answer, image, head.scale);
    static_set(canvas, settings.offset, cells, count, 0);
    image.delay = 0;
    image.disposal = 0;
    local_save(answer, image, head.scale);
    int run = 1;
    while (run < count && cells[run].step != 0) ++run;
    image.left = static_cast<int32_t>(numbers.width) * (count - run);
    image.width = numbers.width * static_cast<uint32_t>(run);
    image.disposal = 2;
    for (int frame = 0; frame <= frames; ++frame) {
        static_set(canvas, settings.offset, cells, run, frame);
        image.delay = frame_delay(frame == 0 ? settings.delay_first : settings.delay_rest);
        local_save(answer, image, head.scale);
    }
    trailer_save(answer);
}

// Each pause holds a server process (and, under Apache, a worker) while the
// client waits: no frame stands longer than 10 s, and the pauses of one roll
// add up to at most 30 s. No page needs a longer roll.
constexpr int longest_push_pause = 10000;    // milliseconds
constexpr int64_t longest_push_roll = 30000; // milliseconds, all pauses together

// The pause after the first part and the one after each later part but the
// last. A roll whose pauses add up to more than longest_push_roll has each of
// them shortened by the same factor, rounded down: the roll keeps its shape
// (a first part that stands longer than the rest still does) and every frame
// is still seen, only faster. Cutting the pauses off at the bound instead
// would leave the digits standing mid-roll, then jumping to the new count.
struct push_pauses {
    int first, rest;
};
static push_pauses pauses_of_roll(const control &settings, int frames) {
    int64_t first = std::min(settings.delay_first, longest_push_pause);
    int64_t rest = std::min(settings.delay_rest, longest_push_pause);
    int64_t total = first + rest * (frames - 1);
    if (total > longest_push_roll) {
        first = first * longest_push_roll / total;
        rest = rest * longest_push_roll / total;
    }
    return {static_cast<int>(first), static_cast<int>(rest)};
}

static void sleep_milliseconds(int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &timeout); // a signal may cut it short
}
void (*pause_hook)(int) = sleep_milliseconds;

// A part's head: the delimiter line, then the part's header.
static void part_head() {
    answer.put_text(push_delimiter);
    answer.put_text(push_part_header);
}

// Browsers show a part only once the next part's head has arrived, so each
// part's picture goes out together with the next part's head before the
// pause; the last part is followed at once by the closing boundary. A client
// that has gone ends the roll at the first write that fails: with SIGPIPE
// ignored by the server, the pauses would otherwise go on for nobody.
static void push_answer(const control &settings, counter_canvas &canvas, const http_head &head,
                        const digit_cell cells[10], int count) {
    const int frames = static_cast<int>(canvas.numbers.height / 10);
    const push_pauses pauses = pauses_of_roll(settings, frames);
    head_save(answer, head, push_content_type);
    part_head();
    for (int frame = 0; frame <= frames && !answer.failed; ++frame) {
        static_set(canvas, settings.offset, cells, count, frame);
        picture_save(answer, canvas.image, head.scale);
        answer.put('\n');
        if (frame == frames) break;
        part_head();
        int pause = frame == 0 ? pauses.first : pauses.rest;
        if (pause != 0) {
            answer.flush();
            if (!answer.failed) pause_hook(pause);
        }
    }
    answer.put_text(push_closing); // dropped with the rest when the client has gone
}

void counter_answer(const control &settings, counter_canvas &canvas, const http_head &head,
                    const digit_cell cells[10], int count, int step) {
    if (step == 0)
        still_answer(settings, canvas, head, cells, count);
    else if (settings.animation)
        frames_answer(settings, canvas, head, cells, count);
    else
        push_answer(settings, canvas, head, cells, count);
}

// An upper bound of one image's data as the LZW coder writes it: one code
// per pixel, a clear code at the start and again before a decoder's table is
// full (after at least 3838 codes), the end code, no code wider than 12
// bits; a length byte per sub-block, the code size byte and the terminator.
static uint64_t image_data_bound(uint64_t pixels) {
    uint64_t code_bytes = (12 * (pixels + pixels / 2048 + 3) + 7) / 8;
    return code_bytes + code_bytes / 255 + 3;
}

// What surrounds the image data of one image at most: the HTTP header
// lines, the part head, signature, screen descriptor, the largest colour
// table, graphic control extension, image descriptor and trailer.
constexpr uint64_t image_overhead = 2048;

uint64_t answer_bound(const control &settings) {
    const gif_image &font = *get_digits(static_cast<unsigned>(settings.digits));
    uint64_t count = static_cast<uint64_t>(std::clamp(settings.width, 1, 10));
    uint64_t height = settings.unit > 0 ? static_cast<uint64_t>(settings.unit) : font.height / 10;
    uint64_t scale = static_cast<uint64_t>(std::clamp(settings.scale, 1, 4));
    // A GIF picture's height is a 16-bit field: a tall counter enlarged
    // past it cannot be written at all. (Ten cells of the widest font, at
    // any scale, stay far narrower.)
    if (height * scale > 65535) return UINT64_MAX;
    uint64_t pixels = count * font.width * height * scale * scale;
    uint64_t frames = font.height / 10;
    // A roll unless no step can be made; the count may still hold it at 0
    // or at the top, and then a still picture goes out.
    bool rolls = settings.progress && settings.increment != 0;
    // The whole counter, then each frame; a frame never covers more.
    uint64_t images = !rolls ? 1 : settings.animation ? frames + 2 : frames + 1;
    return images * (image_overhead + image_data_bound(pixels));
}

void refuse_large_answer(const control &settings) {
    if (answer_bound(settings) > largest_answer) error_out("Picture Too Large");
}

// The count as a badge service reads it (http/json.h): the number in plain
// digits, whole, whatever Width the picture would have, in the Color
// tag's ink where it set one. It never rolls: a badge shows a number.
static void badge_answer(const control &settings, const http_head &head) {
    char number[16], color[8] = "blue";
    snprintf(number, sizeof number, "%d", static_cast<int>(set_num(settings)));
    if (settings.foreground >= 0)
        snprintf(color, sizeof color, "%06x", static_cast<unsigned>(settings.foreground & 0xFFFFFF));
    head_save(answer, head, json_content_type);
    badge_save(answer, "hits", number, color, false);
}

void picture_out(const control &settings, counter_canvas &canvas, const http_head &head) {
    if (head.json) return badge_answer(settings, head);
    select_font(canvas, settings);
    int32_t number = set_num(settings);
    digit_cell cells[10];
    int step = decompose(settings, number, cells);
    int count = number_out(canvas, settings);
    counter_answer(settings, canvas, head, cells, count, step);
    free(canvas.image.pixels);
    canvas.image.pixels = nullptr;
}

} // namespace kuv
