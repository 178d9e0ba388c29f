// Fuzz target: arbitrary bytes as the sizes, flags and pixels of one picture
// through the encoder (picture_answer), decoded back with giflib and compared
// field by field and pixel by pixel; the sub-block layout of the image data
// is checked as well (every sub-block but the last holds 255 bytes).
//
// Input: byte 0: bits 0-2 colour resolution (1..7 after mapping 0 to 7),
// bit 3 GIF89a, bit 4 transparency, bits 5-7 disposal; bytes 1-2 width,
// 3-4 height (little-endian), 5 delay, 6 transparent index; the rest are
// the pixels, repeated to fill the picture and cut to the colour depth. A
// width or height of 0 asks for an empty picture, which convert refuses
// without writing anything.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gif/lzw.h"
#include "gif/stream.h"
#include "harness.h"
#include "message/message.h"

namespace {

constexpr size_t header_bytes = 7, max_pixels = 1 << 18;

struct picture_case {
    kuv::gif_image record{};
    std::vector<unsigned char> colormap, pixels;
    int empty_result = 0;
};

void save_picture(void *context) {
    kuv::picture_answer(kuv::plain_head, static_cast<picture_case *>(context)->record);
}

void convert_nothing(void *context) {
    auto *picture = static_cast<picture_case *>(context);
    kuv::lzw_coder coder;
    picture->empty_result =
        kuv::convert(kuv::answer, coder, picture->record.color_bits + 1, picture->pixels.data(), 0);
}

int word_at(const uint8_t *data, size_t at) { return data[at] | data[at + 1] << 8; }

// The image data from its code size byte on: code size, sub-blocks with 255
// bytes each except the last, terminator, trailer, end of the stream.
std::string data_problem(const std::string &gif, size_t at, int code_size) {
    if (at >= gif.size() || gif[at] != code_size) return "wrong LZW minimum code size";
    ++at;
    bool short_seen = false;
    while (at < gif.size() && gif[at] != 0) {
        size_t length = static_cast<unsigned char>(gif[at]);
        if (short_seen) return "a sub-block follows a short one";
        short_seen = length < 255;
        at += 1 + length;
    }
    if (at + 2 != gif.size() || static_cast<unsigned char>(gif[at + 1]) != 0x3B)
        return "the image data does not end with terminator and trailer";
    return "";
}

void compare(const picture_case &picture, const std::string &output) {
    const kuv::gif_image &record = picture.record;
    std::string gif = kuv_test::split_answer(output).body;
    kuv_test::decoded_gif decoded = kuv_test::decode_gif(gif);
    if (!decoded.ok) kuv_fuzz::finding("giflib cannot decode: " + decoded.error, output);
    bool control = record.gif89 && (record.transparent || record.delay);
    std::string expected_signature = record.gif89 ? "GIF89a" : "GIF87a";
    const kuv_test::gif_frame *frame = decoded.frames.size() == 1 ? &decoded.frames[0] : nullptr;
    std::string problem =
        decoded.signature != expected_signature ? "signature"
        : decoded.screen_width != static_cast<int>(record.width) ||
                decoded.screen_height != static_cast<int>(record.height)
            ? "screen size"
        : decoded.palette != picture.colormap ? "colour table"
        : !frame ? "number of images"
        : frame->width != static_cast<int>(record.width) ||
                frame->height != static_cast<int>(record.height) || frame->left || frame->top
            ? "image position or size"
        : frame->has_control != control ? "graphic control extension present or not"
        : control && (frame->disposal != record.disposal || frame->delay != record.delay ||
                      frame->transparent_index !=
                          (record.transparent ? record.transparent_index : -1))
            ? "graphic control extension fields"
        : frame->pixels != picture.pixels ? "pixels"
                                          : "";
    if (!problem.empty()) kuv_fuzz::finding("decoded picture differs: " + problem, output);
    size_t data_at = 6 + 7 + picture.colormap.size() + (control ? 8 : 0) + 10;
    problem = data_problem(gif, data_at, record.color_bits + 1);
    if (!problem.empty()) kuv_fuzz::finding(problem, output);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header_bytes) return -1;
    picture_case picture;
    kuv::gif_image &record = picture.record;
    record.color_bits = (data[0] & 7) ? data[0] & 7 : 7;
    record.colormap_size = record.color_bits;
    record.has_colormap = 1;
    record.gif89 = data[0] >> 3 & 1;
    record.transparent = data[0] >> 4 & 1;
    record.disposal = data[0] >> 5 & 7;
    record.width = static_cast<uint32_t>(word_at(data, 1));
    record.height = static_cast<uint32_t>(word_at(data, 3));
    record.delay = data[5];
    record.transparent_index = data[6];
    const unsigned depth_mask = (1u << (record.color_bits + 1)) - 1;

    picture.colormap.resize(3u << (record.colormap_size + 1));
    for (size_t i = 0; i < picture.colormap.size(); ++i)
        picture.colormap[i] = static_cast<unsigned char>(i * 37 + data[i % size]);
    record.colormap = picture.colormap.data();

    if (record.width == 0 || record.height == 0) {
        picture.pixels.resize(1);
        kuv_test::outcome result = kuv_fuzz::run_piece(convert_nothing, &picture);
        if (picture.empty_result != -1 || !result.output.empty() || result.ended)
            kuv_fuzz::finding("convert of no pixels did not refuse them silently", result.output);
        return 0;
    }
    size_t count = static_cast<size_t>(record.width) * record.height;
    if (count > max_pixels) return -1;
    picture.pixels.resize(count);
    const uint8_t *source = data + header_bytes;
    size_t sources = size - header_bytes;
    for (size_t i = 0; i < count; ++i)
        picture.pixels[i] = static_cast<unsigned char>(sources ? source[i % sources] & depth_mask : 0);
    record.pixels = picture.pixels.data();

    kuv_test::outcome result = kuv_fuzz::run_piece(save_picture, &picture);
    if (result.ended) kuv_fuzz::finding("the encoder ended the request: " + result.message);
    compare(picture, result.output);
    return 0;
}
