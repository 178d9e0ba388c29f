// The GIF encoder: the code stream byte for byte, the code widths and clear
// codes as a decoder reads them, the stream writers' blocks, and whole
// answers read back by giflib.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gif/lzw.h"
#include "gif/stream.h"
#include "http/head.h"
#include "message/message.h"
#include "support.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes to_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// Each call makes its own coder, so no table or bit position carries over from an earlier image.
// The result holds the sub-blocks with their length bytes and the terminator, but not the code
// size byte that precedes them in a GIF.
bytes image_data(int m, const bytes &pixels) {
    std::string out = kuv_test::capture([&] {
        kuv::lzw_coder coder;
        kuv::convert(kuv::answer, coder, m, pixels.data(), static_cast<uint32_t>(pixels.size()));
    }).output;
    return to_bytes(out);
}

// Pseudo-random pixels below 2^m, the same on every run.
bytes noise(size_t count, int m) {
    // A linear congruential generator whose overflow wraps, as unsigned arithmetic does. The pixel
    // comes from bit 16 upwards because the lowest bits of such a generator repeat after a few
    // steps. m may be at most 8, or the value would not fit the byte.
    bytes pixels(count);
    uint32_t state = 12345;
    for (uint8_t &pixel : pixels) {
        state = state * 1103515245u + 12345u;
        pixel = static_cast<uint8_t>((state >> 16) & ((1u << m) - 1));
    }
    return pixels;
}

// Image data taken apart: the length bytes go to lengths, and the bytes between them are joined in
// payload, where codes may run across block borders.
struct sub_blocks {
    std::vector<size_t> lengths;
    bytes payload;
    bool terminated = false; // ended by a 0 byte, and nothing after it
};

sub_blocks split_blocks(const bytes &data) {
    sub_blocks result;
    size_t at = 0;
    while (at < data.size()) {
        size_t length = data[at++];
        if (length == 0) {
            // For 02 08 09 00 the zero is read at the last position and at becomes 4, the size, so
            // the data counts as terminated. Bytes after the zero, or no zero at all, leave it
            // false.
            result.terminated = at == data.size();
            break;
        }
        result.lengths.push_back(length);
        // The second condition stops at the end of truncated data; lengths then still holds the
        // length that was announced.
        for (size_t i = 0; i < length && at < data.size(); ++i) result.payload.push_back(data[at++]);
    }
    return result;
}

// The width is kept beside the value because the same code, such as the end code, can appear at
// different widths.
struct code {
    int value, width;
    bool operator==(const code &) const = default;
};

// Reads the codes as a GIF decoder does: one table entry per code after the
// first that follows a clear, wider codes once the next free entry reaches
// 2^width, never wider than 12 bits. Stops after the end code.
std::vector<code> read_codes(const bytes &payload, int m, size_t *bits_used) {
    // For m = 3 clear is 8, end is 9, the first free entry is 10 and reading starts at 4 bits.
    const int clear = 1 << m, end = clear + 1;
    int width = m + 1, next = clear + 2;
    bool after_clear = true;
    size_t bit = 0;
    std::vector<code> codes;
    // Leftover bits too few for another code end the loop, so a stream without an end code is
    // handled too.
    while (bit + width <= payload.size() * 8) {
        int value = 0;
        // Codes are packed from the lowest bit up. In 08 09 the low half of the first byte is the
        // clear code 8, its high half is pixel 0, and the low half of the second byte is the end
        // code 9.
        for (int k = 0; k < width; ++k, ++bit)
            value |= ((payload[bit / 8] >> (bit % 8)) & 1) << k;
        codes.push_back({value, width});
        if (value == clear) {
            width = m + 1, next = clear + 2, after_clear = true;
            continue;
        }
        if (value == end) break;
        // The first code after a clear has no predecessor to pair with and adds no entry. With m =
        // 3 the next six raise next from 10 to 16, so seven pixels are read at 4 bits and the
        // eighth at 5. At 4096 the table is full and the width stays at 12.
        if (!after_clear && next < 4096 && ++next == (1 << width) && width < 12) ++width;
        after_clear = false;
    }
    *bits_used = bit;
    return codes;
}

TEST(CodeStream, ByteExamples) {
    struct row {
        const char *name;
        bytes pixels;
        bytes data;
    };
    // In the last row the clear code and seven pixels fill 18 32 54 76 at 4 bits each. Pixel 0 and
    // the end code 9 follow at 5 bits, giving 9 << 5 = 0x120, stored as 20 01.
    const row rows[] = {
        {"one pixel of colour 0", {0}, {0x02, 0x08, 0x09, 0x00}},
        {"one pixel of colour 7", {7}, {0x02, 0x78, 0x09, 0x00}},
        {"eight pixels: the eighth at 5 bits", {1, 2, 3, 4, 5, 6, 7, 0},
         {0x06, 0x18, 0x32, 0x54, 0x76, 0x20, 0x01, 0x00}},
    };
    for (const row &r : rows) EXPECT_EQ(image_data(3, r.pixels), r.data) << r.name;
}

TEST(CodeStream, EmptyImageWritesNothing) {
    kuv_test::outcome result = kuv_test::capture([] {
        static const unsigned char none[1] = {0};
        kuv::lzw_coder coder;
        // With a count of zero the call reports -1 and writes no clear code, end code or
        // terminator.
        EXPECT_EQ(kuv::convert(kuv::answer, coder, 3, none, 0), -1);
    });
    EXPECT_EQ(result.output, "");
}

// Every pixel is one literal code at the width the decoder expects, a clear
// code follows each 4087th pixel (m = 3: the decoder's table is full), the
// end code closes the stream, and the sub-blocks are full but the last.
TEST(CodeStream, CodesAndClearsAsADecoderReadsThem) {
    struct row {
        int m;
        size_t pixels;
    };
    // The sizes sit on both sides of the limits for m = 3: the first widening after 7 pixels and
    // the full table at 4087. 9000 pixels need two clears, and the other values of m move the
    // limit.
    const row rows[] = {{3, 1},    {3, 7},    {3, 8},    {3, 502},  {3, 4086}, {3, 4087},
                        {3, 4088}, {3, 9000}, {2, 5000}, {8, 5000}, {8, 4600}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "m " << r.m << ", " << r.pixels << " pixels");
        bytes pixels = noise(r.pixels, r.m);
        sub_blocks blocks = split_blocks(image_data(r.m, pixels));
        ASSERT_TRUE(blocks.terminated);
        // Adding 1 to i, instead of taking 1 from the size, avoids unsigned wraparound if there
        // are no blocks.
        for (size_t i = 0; i + 1 < blocks.lengths.size(); ++i) ASSERT_EQ(blocks.lengths[i], 255u);
        size_t bits = 0;
        std::vector<code> codes = read_codes(blocks.payload, r.m, &bits);
        // The last byte may be partly padding, so the bits are rounded up: one pixel at m = 3
        // takes 12 bits and 2 bytes.
        EXPECT_EQ((bits + 7) / 8, blocks.payload.size()) << "bytes after the end code";

        // The free entries plus one, since the first pixel after a clear adds none: 4096 - 10 + 1
        // = 4087 for m = 3 and 3839 for m = 8.
        const int clear = 1 << r.m, per_clear = 4096 - (clear + 2) + 1;
        std::vector<int> expected{clear};
        for (size_t i = 0; i < pixels.size(); ++i) {
            expected.push_back(pixels[i]);
            // The clear is due even if no pixel follows, so 4087 pixels end in clear and end code.
            if ((i + 1) % per_clear == 0) expected.push_back(clear);
        }
        expected.push_back(clear + 1);
        std::vector<int> values;
        for (const code &c : codes) values.push_back(c.value);
        // Widths need no check of their own: a code written at another width than the reader's
        // would shift the codes after it.
        EXPECT_EQ(values, expected);
    }
}

TEST(CodeStream, TableFullEndings) {
    // 4087 pixels: a 12-bit clear, then the end code at 4 bits again;
    // 4086 pixels: the end code at 12 bits.
    struct row {
        size_t pixels;
        std::vector<code> tail;
    };
    const row rows[] = {
        {4087, {{8, 12}, {9, 4}}},
        {4086, {{9, 12}}},
    };
    for (const row &r : rows) {
        // All pixels are 5, a run that could be compressed, yet the codes must still count one per
        // pixel for the table to fill at 4087.
        sub_blocks blocks = split_blocks(image_data(3, bytes(r.pixels, 5)));
        size_t bits = 0;
        std::vector<code> codes = read_codes(blocks.payload, 3, &bits);
        ASSERT_GE(codes.size(), r.tail.size());
        std::vector<code> tail(codes.end() - static_cast<long>(r.tail.size()), codes.end());
        EXPECT_EQ(tail, r.tail) << r.pixels;
        // The code just before the tail is the last pixel, at the full 12 bits in both rows.
        EXPECT_EQ(codes[codes.size() - r.tail.size() - 1], (code{5, 12})) << r.pixels;
    }
}

// 502 pixels at m = 3 take exactly 4080 bits: two full sub-blocks and the
// terminator, with no empty sub-block between.
TEST(CodeStream, EndCodeFillingTheSubBlockExactly) {
    bytes data = image_data(3, noise(502, 3));
    // Each full sub-block is one length byte and 255 data bytes, hence 2 * 256, and the terminator
    // adds one.
    ASSERT_EQ(data.size(), 2u * 256 + 1);
    EXPECT_EQ(data[0], 255);
    EXPECT_EQ(data[256], 255);
    EXPECT_EQ(data[512], 0);
}

// ---- The stream writers ----

unsigned char ramp[24] = {0,   0,   0,   51,  51,  51,  85,  85,  85,  119, 119, 119,
                          153, 153, 153, 187, 187, 187, 221, 221, 221, 255, 255, 255};
unsigned char one_pixel[1] = {7};

// The braces zero the remaining fields, so the picture starts as GIF87a, not transparent and
// without delay. Its pointers lead to file-level arrays, so the returned copy stays valid.
kuv::gif_image tiny_picture() {
    kuv::gif_image picture{};
    picture.width = picture.height = 1;
    picture.color_bits = 2;
    picture.has_colormap = 1;
    picture.colormap_size = 2;
    picture.colormap = ramp;
    picture.pixels = one_pixel;
    return picture;
}

std::string saved(const kuv::gif_image &picture, bool nph = false) {
    kuv_test::reset_request_state();
    // Set after the reset, so that the reset can't overwrite it.
    kuv_test::head.nph = nph;
    return kuv_test::capture([&] { kuv::picture_answer(kuv_test::head, picture); }).output;
}

TEST(Answer, WholeOnePixelPictureByteForByte) {
    // The length 13 is given because the text contains zero bytes. 0xA2 packs the colour table
    // flag, color_bits 2 in bits 4 to 6 and colormap_size 2 in the low three bits.
    std::string stream("GIF87a"
                       "\x01\x00\x01\x00\xA2\x00\x00", 13);
    stream.append(reinterpret_cast<const char *>(ramp), 24);
    stream.append("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00" // image descriptor
                  "\x03"                                     // code size
                  "\x02\x78\x09\x00"                         // image data
                  "\x3B", 16);
    std::string head = std::string("Content-type: image/gif\n") + kuv_test::no_cache_lines + "\n";
    EXPECT_EQ(saved(tiny_picture()), head + stream);
    EXPECT_EQ(saved(tiny_picture(), true), "HTTP/1.0 200 OK\r\n" + kuv_test::crlf_lines(head) + stream);
}

TEST(Answer, GraphicControlExtension) {
    struct row {
        const char *name;
        int gif89, transparent, transparent_index, disposal, delay;
        std::string extension; // empty: none
    };
    // The flag byte is disposal * 4 + transparent, so 2 and 1 give 09. The delay is stored low
    // byte first: 300 is 2C 01. Only a GIF89a picture with transparency or a delay gets the block,
    // and the index is written even when transparency is off.
    const row rows[] = {
        {"transparent, disposal 2", 1, 1, 0, 2, 0, std::string("\x21\xF9\x04\x09\x00\x00\x00\x00", 8)},
        {"delay only", 1, 0, 3, 2, 300, std::string("\x21\xF9\x04\x08\x2C\x01\x03\x00", 8)},
        {"index 6, disposal 0", 1, 1, 6, 0, 65535, std::string("\x21\xF9\x04\x01\xFF\xFF\x06\x00", 8)},
        {"disposal alone", 1, 0, 0, 2, 0, ""},
        {"GIF87a never", 0, 1, 0, 2, 500, ""},
    };
    for (const row &r : rows) {
        kuv::gif_image picture = tiny_picture();
        picture.gif89 = r.gif89;
        picture.transparent = r.transparent;
        picture.transparent_index = r.transparent_index;
        picture.disposal = r.disposal;
        picture.delay = r.delay;
        std::string body = kuv_test::split_answer(saved(picture)).body;
        EXPECT_EQ(body.substr(0, 6), r.gif89 ? "GIF89a" : "GIF87a") << r.name;
        // After signature, screen descriptor and the 24-byte table.
        EXPECT_EQ(body.substr(37, body.size() - 37 - 16), r.extension) << r.name;
    }
}

TEST(Answer, ScreenBackgroundByteIsTheTransparentIndexWhenTransparent) {
    kuv::gif_image picture = tiny_picture();
    picture.background = 3;
    picture.transparent_index = 5;
    // Byte 11 follows the signature (6), width and height (4) and the packed byte (1). The index
    // is already 5 here but must not show until transparent is set.
    EXPECT_EQ(kuv_test::split_answer(saved(picture)).body[11], 3);
    picture.transparent = 1;
    EXPECT_EQ(kuv_test::split_answer(saved(picture)).body[11], 5);
}

// giflib reads back what we wrote, across the widths and the clears.
TEST(Answer, GiflibDecodesPixelsAndPalette) {
    struct row {
        uint32_t width, height;
        int colormap_size;
    };
    const row rows[] = {{1, 1, 2}, {80, 16, 2}, {560, 55, 2}, {97, 131, 7}, {63, 64, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << " x " << r.height);
        // GIF allows no code size below 2, so the two-colour picture is coded with m = 2.
        int m = r.colormap_size + 1 < 2 ? 2 : r.colormap_size + 1;
        // Uses the palette's own bit count, not m, so that two-colour pixels stay 0 or 1 and don't
        // point past the table.
        bytes pixels = noise(r.width * r.height, r.colormap_size + 1);
        bytes palette(3u << (r.colormap_size + 1));
        // Neighbouring bytes differ, entry 0 being 1, 8, 15, so swapped channels or shifted
        // entries would show.
        for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 7 + 1);
        kuv::gif_image picture{};
        picture.gif89 = 1;
        picture.width = r.width;
        picture.height = r.height;
        picture.color_bits = m - 1;
        picture.has_colormap = 1;
        picture.colormap_size = r.colormap_size;
        picture.transparent = 1;
        // Index 1 exists even in the smallest palette used here.
        picture.transparent_index = 1;
        picture.disposal = 2;
        picture.delay = 7;
        picture.colormap = palette.data();
        picture.pixels = pixels.data();
        kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(saved(picture)).body);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.signature, "GIF89a");
        EXPECT_EQ(gif.palette, palette);
        // Stops the test before frames[0] is read from an empty list.
        ASSERT_EQ(gif.frames.size(), 1u);
        const kuv_test::gif_frame &frame = gif.frames[0];
        EXPECT_EQ(frame.width, static_cast<int>(r.width));
        EXPECT_EQ(frame.height, static_cast<int>(r.height));
        EXPECT_EQ(frame.pixels, pixels);
        EXPECT_EQ(frame.transparent_index, 1);
        EXPECT_EQ(frame.disposal, 2);
        EXPECT_EQ(frame.delay, 7);
    }
}

} // namespace
