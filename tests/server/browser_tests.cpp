// The counter in a real browser: headless Chromium loads a page from
// lighttpd that embeds every kind of counter as <img>, and the screenshot
// must show, pixel for pixel, what the decoded GIFs say: the final frame of
// a roll and the last part of a server push included.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "browser_harness.h"
#include "fastcgi_server_harness.h"
#include "server_harness.h"

namespace {

using kuv_browser::rgba_image;

struct placed_counter {
    std::string query;
    int x, y;
};

// The patterned field behind the coloured and the transparent counter.
constexpr int field_x = 10, field_y = 150, field_width = 420, field_height = 50;

rgba_image pattern_tile() {
    rgba_image tile{6, 6, std::vector<uint8_t>(6 * 6 * 4)};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            bool dark = (x / 3 + y / 3) % 2 != 0;
            uint8_t *pixel = &tile.pixels[4 * (y * 6 + x)];
            pixel[0] = dark ? 40 : 230;
            pixel[1] = dark ? 90 : 200;
            pixel[2] = dark ? 160 : 60;
            pixel[3] = 255;
        }
    return tile;
}

// What the page shows behind an image at (x, y): the field's tile, or white.
const uint8_t *page_behind(int x, int y, const rgba_image &tile) {
    static const uint8_t white[4] = {255, 255, 255, 255};
    bool in_field = x >= field_x && x < field_x + field_width && y >= field_y && y < field_y + field_height;
    return in_field ? tile.at((x - field_x) % tile.width, (y - field_y) % tile.height) : white;
}

std::string page_html(const std::vector<placed_counter> &counters) {
    std::ostringstream html;
    html << "<!doctype html><html><head><style>body{margin:0;background:#fff}"
            "img,div{position:absolute}</style></head><body>\n"
         << "<div style=\"left:" << field_x << "px;top:" << field_y << "px;width:" << field_width
         << "px;height:" << field_height << "px;background:url(/tile.bmp)\"></div>\n";
    for (const placed_counter &counter : counters)
        html << "<img src=\"/cgi-bin/kuv.cgi?" << counter.query << "\" style=\"left:" << counter.x
             << "px;top:" << counter.y << "px\">\n";
    html << "</body></html>\n";
    return html.str();
}

// Writes the page of the counters over the patterned field into site's
// htdocs, with the field's tile; the tile.
rgba_image write_page(const kuv_server::site &site, const std::vector<placed_counter> &counters) {
    site.write("htdocs/index.html", page_html(counters));
    rgba_image tile = pattern_tile();
    site.write("htdocs/tile.bmp", kuv_browser::encode_bmp(tile));
    return tile;
}

// The last whole picture of an answer: the final frame of a GIF, the last
// part of a server push.
rgba_image shown_picture(const kuv_server::http_answer &answer) {
    std::string gif = answer.body;
    if (kuv_server::header_value(answer.header, "Content-type").starts_with("multipart/")) {
        auto parts = kuv_server::split_push(answer.body, "kuv.cgi");
        gif = parts.empty() ? "" : parts.back().body;
    }
    return kuv_browser::final_picture(kuv_test::decode_gif(gif));
}

// Empty when the screenshot shows the picture at (x, y) over the page;
// otherwise where and how it differs first.
std::string difference(const rgba_image &shot, const rgba_image &picture, int x0, int y0,
                       const rgba_image &tile) {
    if (picture.width == 0) return "no picture";
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            int px = x0 + x, py = y0 + y;
            if (px >= shot.width || py >= shot.height) return "outside the screenshot";
            const uint8_t *want = picture.at(x, y)[3] ? picture.at(x, y) : page_behind(px, py, tile);
            const uint8_t *got = shot.at(px, py);
            if (memcmp(want, got, 3) != 0) {
                std::ostringstream text;
                text << "pixel " << x << "," << y << " of the picture shows " << int(got[0]) << ","
                     << int(got[1]) << "," << int(got[2]) << " instead of " << int(want[0]) << ","
                     << int(want[1]) << "," << int(want[2]);
                return text.str();
            }
        }
    return "";
}

class browser_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> needed = kuv_server::programs_of(kuv_server::server_kind::lighttpd);
        needed.push_back("chromium");
        std::string missing = kuv_server::missing_programs(needed);
        if (missing.empty()) return;
        if (kuv_server::tools_required()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
};

// Looks at the page again and again until every counter shows its expected
// picture, for at most 20 s: the rolls run in real time in the browser.
// Returns what still differs, and leaves the last screenshot in png.
std::vector<std::string> wait_until_shown(kuv_browser::browser &chromium,
                                          const std::vector<placed_counter> &counters,
                                          const std::vector<rgba_image> &expected, const rgba_image &tile,
                                          std::string &png) {
    std::vector<std::string> differences;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        if (!differences.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        png = chromium.screenshot_png();
        std::string error;
        rgba_image shot = kuv_browser::decode_png(png, error);
        differences.clear();
        if (!error.empty()) differences.push_back("screenshot: " + error);
        for (size_t i = 0; i < counters.size() && error.empty(); ++i) {
            std::string found = difference(shot, expected[i], counters[i].x, counters[i].y, tile);
            if (!found.empty()) differences.push_back(counters[i].query + ": " + found);
        }
    } while (!differences.empty() && std::chrono::steady_clock::now() < deadline);
    return differences;
}

// Fails the test with what still differs after 20 s, and keeps the last
// screenshot for a look.
void expect_shown(kuv_browser::browser &chromium, const std::vector<placed_counter> &counters,
                  const std::vector<rgba_image> &expected, const rgba_image &tile) {
    std::string png;
    std::vector<std::string> differences = wait_until_shown(chromium, counters, expected, tile, png);
    for (const std::string &found : differences) ADD_FAILURE() << found;
    if (!differences.empty()) {
        std::string kept = "/tmp/kuv-browser-test-" + std::to_string(getpid()) + ".png";
        std::ofstream(kept, std::ios::binary) << png;
        ADD_FAILURE() << "the last screenshot is in " << kept;
    }
}

TEST_F(browser_test, PageShowsEveryKindOfCounterAsItsGifSays) {
    const std::vector<placed_counter> counters = {
        {"Number=1234567890&Width=10&DIgits=0", 10, 10},
        {"Number=1234567890&Width=10&DIgits=1", 10, 40},
        {"Number=1234567890&Width=10&DIgits=2", 10, 70},
        {"Number=1234567890&Width=10&DIgits=3", 10, 100},
        {"Number=2468&Width=4&DIgits=1&Color=FF8000,000080", 20, 160}, // coloured, over the field
        {"Number=13579&DIgits=2&Color=00C000&Transparent=0", 120, 160}, // the field transparent
        {"Number=97531&Transparent=7", 220, 175},                       // the ink transparent
        {"Number=200&Progress=on&DELay=100,20", 10, 220},               // a GIF89a roll, 199 to 200
        {"Number=200&Progress=on&ANimation=S&DELay=100,20", 110, 220},  // a server-push roll
        {"Width=11", 10, 250},                                          // a message picture
        {"Location=/gallery&Width=6", 10, 290},                         // a counting counter
    };
    kuv_server::site site;
    rgba_image tile = write_page(site, counters);
    kuv_server::http_server server(kuv_server::server_kind::lighttpd, site);

    kuv_browser::browser chromium;
    chromium.open(server.url("/"), 480, 320);
    // The browser's visit counted the page once; fetching it again would
    // count again, so its expected picture is asked for by number.
    EXPECT_EQ(site.index(), "#!kuv.cgi test site\n=COUNTer\n0000000001 /gallery\n");
    std::vector<rgba_image> expected;
    for (const placed_counter &counter : counters) {
        std::string query = counter.query.starts_with("Location=") ? counter.query + "&Number=1" : counter.query;
        expected.push_back(shown_picture(kuv_server::fetch(server.url("/cgi-bin/kuv.cgi?" + query))));
    }

    expect_shown(chromium, counters, expected, tile);
}

// Under FastCGI: a GIF89a roll, a server-push roll and a counting counter,
// each as its answer fetched again says.
class fastcgi_browser_test : public ::testing::TestWithParam<kuv_server::fastcgi_kind> {};

TEST_P(fastcgi_browser_test, PageShowsRollsAsTheirGifsSay) {
    std::vector<std::string> needed = kuv_server::programs_of(GetParam());
    needed.push_back("chromium");
    std::string missing = kuv_server::missing_programs(needed);
    if (!missing.empty()) {
        if (kuv_server::tools_required()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    const std::vector<placed_counter> counters = {
        {"Number=200&Progress=on&DELay=100,20", 10, 220},              // a GIF89a roll, 199 to 200
        {"Number=200&Progress=on&ANimation=S&DELay=100,20", 110, 220}, // a server-push roll
        {"Location=/gallery&Width=6", 10, 290},                        // a counting counter
    };
    kuv_server::site site;
    rgba_image tile = write_page(site, counters);
    kuv_server::fastcgi_server server(GetParam(), site);

    kuv_browser::browser chromium;
    chromium.open(server.url("/"), 480, 320);
    EXPECT_EQ(site.index(), "#!kuv.cgi test site\n=COUNTer\n0000000001 /gallery\n");
    std::vector<rgba_image> expected;
    for (const placed_counter &counter : counters) {
        std::string query = counter.query.starts_with("Location=") ? counter.query + "&Number=1" : counter.query;
        kuv_server::http_answer answer = kuv_server::fetch(server.url("/cgi-bin/kuv.cgi?" + query));
        // A roll is one: a GIF of several images, or a push of several parts.
        bool push = kuv_server::header_value(answer.header, "Content-type").starts_with("multipart/");
        size_t pictures = push ? kuv_server::split_push(answer.body, "kuv.cgi").size()
                               : kuv_test::decode_gif(answer.body).frames.size();
        EXPECT_EQ(pictures > 1, counter.query.find("Progress=on") != std::string::npos) << query;
        expected.push_back(shown_picture(answer));
    }
    expect_shown(chromium, counters, expected, tile);
}

INSTANTIATE_TEST_SUITE_P(FastCGI, fastcgi_browser_test,
                         ::testing::Values(kuv_server::fastcgi_kind::nginx, kuv_server::fastcgi_kind::lighttpd,
                                           kuv_server::fastcgi_kind::apache),
                         [](const ::testing::TestParamInfo<kuv_server::fastcgi_kind> &param) {
                             return std::string(kuv_server::name_of(param.param));
                         });

} // namespace
