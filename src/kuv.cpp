// kuv: the request driver, the counter picture and the GIF stream writers.
//
// The answer of one picture, as save_main writes it:
//   "HTTP/1.0 200 OK\n"            only when the program runs as nph-
//   "Content-type: image/gif\n"    then the three no-cache lines and "\n";
//                                  header lines end in a bare line feed
//   "GIF87a" | "GIF89a"            signature (GIF89a when image.gif89)
//   logical screen descriptor      width:2 height:2 flags:1 background:1
//                                  aspect:1, then the colour table,
//                                  3 * 2^(colormap_size + 1) bytes
//   graphic control extension      8 bytes, only in GIF89a and only when
//                                  the image is transparent or has a delay
//   image descriptor               0x2C left:2 top:2 width:2 height:2 flags:1
//   image data                     code size byte, sub-blocks, terminator
//                                  (convert.cpp)
//   0x3B                           trailer
// Words are little-endian. A GIF89a roll repeats extension, descriptor and
// image data once per frame between the colour table and the trailer.
#include "kuv.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "charfont.h"
#include "convert.h"
#include "digits.h"
#include "getput.h"
#include "param.h"

namespace kuv {

gif_image image{};
gif_image numbers{};

// ---- Stream writers ----

// Image proxies and browsers would otherwise keep a counter picture and show
// a frozen count.
constexpr char no_cache_lines[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\n"
    "Pragma: no-cache\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\n";
constexpr char status_line[] = "HTTP/1.0 200 OK\n";
constexpr char gif_content_type[] = "Content-type: image/gif\n";

static void signature_save() { gwrite(image.gif89 ? "GIF89a" : "GIF87a", 6); }

void header_save() {
    if (env.nph) gputs(status_line);
    gputs(gif_content_type);
    gputs(no_cache_lines);
    gputc('\n');
    signature_save();
}

void global_save() {
    gputw(static_cast<int>(image.width));
    gputw(static_cast<int>(image.height));
    // packed flags: global colour table (bit 7), colour resolution (bits 4..6),
    // sort (bit 3), colour table size (bits 0..2)
    gputc((image.has_colormap ? 0x80 : 0) | image.color_bits << 4 | (image.sort ? 0x08 : 0) |
          image.colormap_size);
    // Disposal 2 restores a frame's area to the screen's background: with
    // transparency on that must be the transparent colour, so the page shows
    // through there.
    gputc(image.transparent ? image.transparent_index : image.background);
    gputc(image.aspect);
    gwrite(image.colormap, 3u << (image.colormap_size + 1));
}

int local_save() {
    if (image.gif89 && (image.transparent || image.delay)) {
        gputc(0x21); // extension introducer
        gputc(0xF9); // graphic control label
        gputc(4);    // block size
        gputc(image.transparent + 4 * image.disposal); // packed: user input bit 0
        gputw(image.delay);
        gputc(image.transparent_index);
        gputc(0x00); // block terminator
    }
    gputc(0x2C); // image separator
    gputw(image.left);
    gputw(image.top);
    gputw(static_cast<int>(image.width));
    gputw(static_cast<int>(image.height));
    gputc(image.interlace * 64); // no local colour table
    int code_size = image.color_bits + 1;
    gputc(code_size);
    return convert(code_size, image.pixels, image.width * image.height);
}

void trailer_save() { gputc(0x3B); /* trailer */ }

// The GIF stream of one picture, without the HTTP header lines.
static void picture_save() {
    signature_save();
    global_save();
    local_save();
    trailer_save();
}

void save_main() {
    header_save();
    global_save();
    local_save();
    trailer_save();
}

// ---- Composition ----

// The remainder that never goes below zero, so a window moved above the
// strip's first row (an offset far below zero, or the digit -1 of a
// previous number below zero) wraps around to the strip's last rows.
static int64_t floor_mod(int64_t value, int64_t modulus) {
    int64_t rest = value % modulus;
    return rest < 0 ? rest + modulus : rest;
}

void static_set(const digit_cell *cells, int count, int frame) {
    const int64_t strip_rows = numbers.height;
    const size_t cell_width = numbers.width;
    for (int i = 0; i < count; ++i) {
        int64_t window = static_cast<int64_t>(cells[i].digit) * strip_rows / 10 +
                         static_cast<int64_t>(frame) * cells[i].step + gcontrol.offset;
        unsigned char *column = image.pixels + (count - 1 - i) * cell_width;
        for (uint32_t j = 0; j < image.height; ++j) {
            int64_t source = floor_mod(window + j, strip_rows);
            memcpy(column + static_cast<size_t>(j) * image.width,
                   numbers.pixels + static_cast<size_t>(source) * cell_width, cell_width);
        }
    }
}

// ---- The picture half of a request ----

// Luminance weights of 77, 151 and 29 add up to 257, so white gives 255.
static void recolour(gif_image &font, int32_t foreground, int32_t background) {
    unsigned char *entry = font.colormap;
    for (int n = 1 << (font.colormap_size + 1); n > 0; --n, entry += 3) {
        int luminance = (77 * entry[0] + 151 * entry[1] + 29 * entry[2]) / 256;
        for (int component = 0; component < 3; ++component) {
            int shift = 16 - 8 * component;
            int ink = (foreground >> shift) & 0xFF, field = (background >> shift) & 0xFF;
            entry[component] =
                static_cast<unsigned char>((ink * luminance + field * (255 - luminance)) / 255);
        }
    }
}

void select_font() {
    numbers = *get_digits(static_cast<unsigned>(gcontrol.digits));
    if (gcontrol.transparent >= 0 && numbers.transparent == 0) {
        numbers.gif89 = 1;
        numbers.transparent = 1;
        numbers.transparent_index = gcontrol.transparent;
    }
    if (gcontrol.foreground >= 0) recolour(numbers, gcontrol.foreground, gcontrol.background);
}

int32_t set_num() {
    // Seeded here, where the one random number is drawn, rather than at the
    // start: seeding costs more than a hit that shows no random number should.
    if (gcontrol.random) {
        srand(static_cast<unsigned>(time(nullptr)));
        return static_cast<int32_t>(rand());
    }
    if (gcontrol.number < 0) error_out("INTERNAL ERROR: set_num: No Number Setting");
    return gcontrol.number;
}

// In 64 bits, so that 2147483647 with a step of -1 rolls from 2147483648.
int decompose(int32_t number, digit_cell cells[10]) {
    int step = gcontrol.progress ? gcontrol.increment : 0;
    int64_t shown = number, previous = shown - step;
    for (int i = 0; i < 10; ++i) {
        cells[i].digit = static_cast<int32_t>(previous % 10);
        cells[i].step = shown % 10 != previous % 10 ? step : 0;
        shown /= 10;
        previous /= 10;
    }
    return step;
}

int number_out() {
    int count = gcontrol.width < 1 ? 1 : gcontrol.width > 10 ? 10 : gcontrol.width;
    image = numbers;
    image.left = image.top = 0;
    image.width = static_cast<uint32_t>(count) * numbers.width;
    image.height = gcontrol.unit > 0 ? static_cast<uint32_t>(gcontrol.unit) : numbers.height / 10;
    image.interlace = 0;
    image.disposal = 2;
    // Never a short canvas: a size that wraps in 32 bits is refused outright.
    uint64_t bytes = static_cast<uint64_t>(image.width) * image.height;
    void *canvas = bytes <= UINT32_MAX ? malloc(static_cast<size_t>(bytes)) : nullptr;
    if (!canvas) error_out("number_out: Cannot Allocate Memory");
    image.pixels = static_cast<unsigned char *>(canvas);
    memset(image.pixels, image.background, static_cast<size_t>(bytes));
    return count;
}

// ---- The answers ----

// An upper bound of one image's data as convert writes it: one code per
// pixel, a clear code at the start and again before a decoder's table is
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

uint64_t answer_bound() {
    const gif_image &font = *get_digits(static_cast<unsigned>(gcontrol.digits));
    uint64_t count = static_cast<uint64_t>(std::clamp(gcontrol.width, 1, 10));
    uint64_t height = gcontrol.unit > 0 ? static_cast<uint64_t>(gcontrol.unit) : font.height / 10;
    uint64_t pixels = count * font.width * height;
    uint64_t frames = font.height / 10;
    // A roll unless no step can be made; the count may still hold it at 0
    // or at the top, and then a still picture goes out.
    bool rolls = gcontrol.progress && gcontrol.increment != 0;
    // The whole counter, then each frame; a frame never covers more.
    uint64_t images = !rolls ? 1 : gcontrol.animation ? frames + 2 : frames + 1;
    return images * (image_overhead + image_data_bound(pixels));
}

void refuse_large_answer() {
    if (answer_bound() > largest_answer) error_out("Picture Too Large");
}

static void still_answer(const digit_cell cells[10], int count) {
    static_set(cells, count, 0);
    save_main();
}

// A roll frame's delay in hundredths of a second; the field has 16 bits.
static int32_t frame_delay(int32_t milliseconds) {
    return milliseconds / 10 > 65535 ? 65535 : milliseconds / 10;
}

// The whole counter once without delay, then only the changing run of low
// digits, one sub-image per roll frame.
static void frames_answer(const digit_cell cells[10], int count) {
    const int frames = static_cast<int>(numbers.height / 10);
    image.gif89 = 1;
    header_save();
    global_save();
    static_set(cells, count, 0);
    image.delay = 0;
    image.disposal = 0;
    local_save();
    int run = 1;
    while (run < count && cells[run].step != 0) ++run;
    image.left = static_cast<int32_t>(numbers.width) * (count - run);
    image.width = numbers.width * static_cast<uint32_t>(run);
    image.disposal = 2;
    for (int frame = 0; frame <= frames; ++frame) {
        static_set(cells, run, frame);
        image.delay = frame_delay(frame == 0 ? gcontrol.delay_first : gcontrol.delay_rest);
        local_save();
    }
    trailer_save();
}

static void sleep_milliseconds(int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &timeout); // a signal may cut it short
}
void (*pause_hook)(int) = sleep_milliseconds;

// Each pause holds a server process (and, under Apache, a worker) while the
// client waits; a page never needs a frame to stand longer.
constexpr int longest_push_pause = 10000; // milliseconds

constexpr char push_content_type[] = "Content-type: multipart/x-mixed-replace;boundary=kuv.cgi\n";
constexpr char part_head[] = "--kuv.cgi\nContent-type: image/gif\n\n";
constexpr char closing_boundary[] = "--kuv.cgi--\n";

// Browsers show a part only once the next part's head has arrived, so each
// part's picture goes out together with the next part's head before the
// pause; the last part is followed at once by the closing boundary.
static void push_answer(const digit_cell cells[10], int count) {
    const int frames = static_cast<int>(numbers.height / 10);
    if (env.nph) gputs(status_line);
    gputs(push_content_type);
    gputs(no_cache_lines);
    gputc('\n');
    gputs(part_head);
    for (int frame = 0; frame <= frames; ++frame) {
        static_set(cells, count, frame);
        picture_save();
        gputc('\n');
        if (frame == frames) break;
        gputs(part_head);
        int pause = std::min(frame == 0 ? gcontrol.delay_first : gcontrol.delay_rest,
                             longest_push_pause);
        if (pause != 0) {
            gflush();
            pause_hook(pause);
        }
    }
    gputs(closing_boundary);
}

void counter_answer(const digit_cell cells[10], int count, int step) {
    if (step == 0)
        still_answer(cells, count);
    else if (gcontrol.animation)
        frames_answer(cells, count);
    else
        push_answer(cells, count);
}

void picture_out() {
    select_font();
    int32_t number = set_num();
    digit_cell cells[10];
    int step = decompose(number, cells);
    int count = number_out();
    counter_answer(cells, count, step);
    free(image.pixels);
    image.pixels = nullptr;
}

// ---- The request ----

void (*step_hook)(int step) = nullptr;

static void next_step(int step) {
    if (step_hook) step_hook(step);
}

int request_main(int argc, char **argv) {
    env.index_dir = "../kuv_index";
    env.index = "kuv.idx";
    control_defaults();
    next_step(4);
    get_environ(argc, argv);
    FILE *index_file = open_index();
    next_step(6);
    get_config(index_file);
    // Before the query is applied: a level set by the query must not lift it.
    if (gcontrol.restriction > 1) error_out("No Permission To Use This Counter");
    next_step(8);
    get_param();
    refuse_large_answer();
    next_step(9);
    update_count(index_file);
    // Nothing below touches the index file; no lock is held while we draw.
    if (index_file) fclose(index_file);
    next_step(11);
    picture_out();
    return 0;
}

} // namespace kuv

#ifndef KUV_NO_MAIN
int main(int argc, char **argv) { return kuv::request_main(argc, argv); }
#endif
