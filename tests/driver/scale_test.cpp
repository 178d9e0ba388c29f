// DENsity: every answer of a request that asks for a scale is the answer of
// the same request without it, each picture that many times as large with
// every pixel a square block, run against build/kuv.cgi as a CGI process;
// the bound on an answer's size at the enlarged size; the values refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr char counter_index[] = "#!kuv.cgi\n=Location\n/top\n=COUNTer\n";

// The answer of one request to a fresh site, so that two requests see the
// same count.
kuv_test::answer request(const char *index, const std::string &query) {
    kuv_test::cgi_site site(index);
    kuv_test::process_result result = site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    EXPECT_EQ(result.status, 0);
    return kuv_test::split_answer(result.out);
}

// The GIF streams of an answer's body: the one picture, or each part of a
// server-push stream.
std::vector<std::string> pictures_of(const kuv_test::answer &answer) {
    const std::string part_head = std::string(kuv::push_delimiter) + kuv::push_part_header;
    if (answer.header.find("multipart/x-mixed-replace") == std::string::npos) return {answer.body};
    std::vector<std::string> parts;
    for (size_t start = answer.body.find(part_head); start != std::string::npos;) {
        start += part_head.size();
        size_t end = answer.body.find(std::string("\n") + kuv::push_delimiter, start);
        if (end == std::string::npos) end = answer.body.find(std::string("\n") + kuv::push_closing, start);
        if (end == std::string::npos) break;
        parts.push_back(answer.body.substr(start, end - start));
        start = answer.body.find(part_head, end);
    }
    return parts;
}

// scaled is plain enlarged by scale: sizes and places times scale, the
// rest of each frame as it was, and each pixel the plain one at
// (x / scale, y / scale).
void expect_enlarged(const kuv_test::decoded_gif &plain, const kuv_test::decoded_gif &scaled, int scale) {
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(scaled.ok) << scaled.error;
    EXPECT_EQ(scaled.signature, plain.signature);
    EXPECT_EQ(scaled.screen_width, plain.screen_width * scale);
    EXPECT_EQ(scaled.screen_height, plain.screen_height * scale);
    EXPECT_EQ(scaled.palette, plain.palette);
    ASSERT_EQ(scaled.frames.size(), plain.frames.size());
    for (size_t f = 0; f < plain.frames.size(); ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        const kuv_test::gif_frame &small = plain.frames[f], &large = scaled.frames[f];
        EXPECT_EQ(large.left, small.left * scale);
        EXPECT_EQ(large.top, small.top * scale);
        ASSERT_EQ(large.width, small.width * scale);
        ASSERT_EQ(large.height, small.height * scale);
        EXPECT_EQ(large.has_control, small.has_control);
        EXPECT_EQ(large.disposal, small.disposal);
        EXPECT_EQ(large.delay, small.delay);
        EXPECT_EQ(large.transparent_index, small.transparent_index);
        int wrong = 0;
        for (int y = 0; y < large.height; ++y)
            for (int x = 0; x < large.width; ++x)
                wrong += large.pixels[static_cast<size_t>(y) * large.width + x] !=
                         small.pixels[static_cast<size_t>(y / scale) * small.width + x / scale];
        EXPECT_EQ(wrong, 0);
    }
}

// Every scale-th pixel of every scale-th row: the picture as drawn, for
// reading its message back.
kuv_test::gif_frame shrunk(const kuv_test::gif_frame &large, int scale) {
    kuv_test::gif_frame small = large;
    small.width = large.width / scale;
    small.height = large.height / scale;
    small.pixels.clear();
    for (int y = 0; y < small.height; ++y)
        for (int x = 0; x < small.width; ++x)
            small.pixels.push_back(large.pixels[static_cast<size_t>(y * scale) * large.width + x * scale]);
    return small;
}

struct scale_case {
    const char *name;
    const char *index;
    const char *query; // without DENsity
    const char *message; // the message the answer shows; null: a counter
    size_t images;       // GIF images in the whole answer, its pictures' frames together
};

// Every kind of answer, each one drawn after intake: the counter's three,
// a message of the index file, a report, and the size bound's own.
const scale_case scale_cases[] = {
    {"a still counter", counter_index, "Width=3", nullptr, 1},
    {"a GIF89a roll", counter_index, "Width=4&Progress=YES&DELay=0,0", nullptr, 18},
    {"a server-push roll", counter_index, "Width=2&Progress=YES&ANimation=S&DELay=0,0", nullptr, 17},
    {"a transparent counter", counter_index, "Transparent=0&Color=FF0000,000000", nullptr, 1},
    {"a message of the index file", "#!kuv.cgi\n=Width\n11\n=COUNTer\n", "", "Is Invalid Width", 1},
    {"a message of the count", "#!kuv.cgi\n=COUNTer\n", "", "Location Is Not Set", 1},
    // 560 pixels wide: its rows are widened in more than one piece.
    {"a message in rows of 80", counter_index,
     "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ=1",
     "Query String: \"ZZZZ", 1},
    {"a report", counter_index, "Width=7&DEBUG=Width", "WIDTH: 7", 1},
    {"Picture Too Large", counter_index, "Width=10&Unit=60000", "Picture Too Large", 1},
};

TEST(Scale, EveryAnswerEnlargedPixelForPixel) {
    for (const scale_case &c : scale_cases) {
        SCOPED_TRACE(c.name);
        kuv_test::answer plain = request(c.index, c.query);
        std::vector<std::string> plain_pictures = pictures_of(plain);
        size_t images = 0;
        for (const std::string &picture : plain_pictures) images += kuv_test::decode_gif(picture).frames.size();
        ASSERT_EQ(images, c.images);
        // The digit fonts' colour tables begin black, 0x333333; the message
        // font's black, 0x181818.
        kuv_test::decoded_gif first = kuv_test::decode_gif(plain_pictures[0]);
        ASSERT_TRUE(first.ok && first.palette.size() > 3) << first.error;
        if (c.message)
            EXPECT_NE(kuv_test::read_message(first.frames[0]).find(c.message), std::string::npos);
        else
            EXPECT_EQ(first.palette[3], 0x33) << "a counter, not " << kuv_test::read_message(first.frames[0]);
        for (int scale : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "DENsity=" << scale);
            std::string query = std::string(c.query) + (c.query[0] ? "&" : "") + "DENsity=" + std::to_string(scale);
            kuv_test::answer scaled = request(c.index, query);
            EXPECT_EQ(scaled.header, plain.header);
            if (scale == 1) {
                EXPECT_TRUE(scaled.body == plain.body) << "DENsity=1 is the answer without it, byte for byte";
                continue;
            }
            std::vector<std::string> scaled_pictures = pictures_of(scaled);
            ASSERT_EQ(scaled_pictures.size(), plain_pictures.size());
            for (size_t i = 0; i < plain_pictures.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "picture " << i);
                expect_enlarged(kuv_test::decode_gif(plain_pictures[i]), kuv_test::decode_gif(scaled_pictures[i]),
                                scale);
            }
        }
    }
}

// The bound on an answer's size holds for the enlarged answer: what fits at
// one scale may be refused at the next, and a counter whose enlarged height
// would not fit the GIF's 16 bits is refused though its bytes would fit.
TEST(Scale, PictureTooLargeAtTheEnlargedSize) {
    struct row {
        const char *query;
        int scale;
        bool refused;
    };
    const row rows[] = {
        {"Width=10&Unit=1500&DENsity=3", 3, false},
        {"Width=10&Unit=1500&DENsity=4", 4, true},
        {"Width=1&Unit=32767&DENsity=2", 2, false},
        {"Width=1&Unit=32768&DENsity=2", 2, true},
        {"Width=1&Unit=32768", 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        kuv_test::answer answer = request(counter_index, r.query);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 1u);
        ASSERT_GT(gif.palette.size(), 3u);
        std::string message = kuv_test::read_message(shrunk(gif.frames[0], r.scale));
        if (r.refused) {
            EXPECT_EQ(message, "Picture Too Large");
            EXPECT_EQ(gif.screen_width, 9 * 7 * r.scale) << "the message drawn at the scale";
        } else {
            EXPECT_EQ(gif.palette[3], 0x33) << "a counter, not the message " << message;
            EXPECT_EQ(gif.screen_height, r.scale * std::stoi(std::string(r.query).substr(std::string(r.query).find("Unit=") + 5)));
        }
    }
}

// A refused value ends the request at intake, before any scale is known:
// its message is drawn at 1.
TEST(Scale, RefusedValuesAreMessagesAtScaleOne) {
    struct row {
        const char *value;
        const char *message;
    };
    const row rows[] = {
        {"0", "Query String: 0 Is Invalid Density"},
        {"5", "Query String: 5 Is Invalid Density"},
        {"-2", "Query String: -2 Is Invalid Density"},
        {"2147483647", "Query String: 2147483647 Is Invalid Density"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        kuv_test::answer answer = request(counter_index, std::string("DENsity=") + r.value);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 1u);
        EXPECT_EQ(kuv_test::read_message(gif.frames[0]), r.message);
        EXPECT_EQ(gif.screen_height, 2 * 11) << "two rows of the 7 x 11 font, at scale 1";
    }
}

} // namespace
