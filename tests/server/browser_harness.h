// Browser harness: headless Chromium driven over its DevTools pipe (fd 3
// and 4, JSON messages ended by a NUL byte), so that a test can open a page,
// wait while its animations run in real time, and take screenshots; a PNG
// reader for the screenshots; a GIF compositor that gives what a browser
// shows once an animation has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace kuv_browser {

// The Chromium program (Debian's package chromium) from PATH; empty when it
// is not installed.
std::string chromium_program();

// A picture of RGBA pixels, row by row from the top.
struct rgba_image {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels; // 4 bytes per pixel
    const uint8_t *at(int x, int y) const { return &pixels[4 * (static_cast<size_t>(y) * width + x)]; }
};

// Decodes a non-interlaced 8-bit RGB or RGBA PNG (what Chromium writes);
// error names what was wrong, and the picture is then empty.
rgba_image decode_png(const std::string &bytes, std::string &error);

// What a browser shows of a GIF after its last image: the images drawn in
// order over a transparent screen, each one's disposal 2 clearing its area
// before the next, transparent pixels leaving what is below.
rgba_image final_picture(const kuv_test::decoded_gif &gif);

// One headless Chromium with a fresh profile in a temporary directory,
// started with --headless --disable-gpu --no-first-run
// --disable-background-networking --disable-component-update --disable-sync
// (and --no-sandbox only when running as root). Every call waits at most
// 30 s and throws std::runtime_error with Chromium's log when it fails.
class browser {
public:
    browser();
    ~browser();
    browser(const browser &) = delete;
    browser &operator=(const browser &) = delete;

    // Opens url in a page with a viewport of width x height CSS pixels at
    // one device pixel each, and waits for the page's load event.
    void open(const std::string &url, int width, int height);
    // Reloads the open page, as the reload button does, and waits for its
    // load event.
    void reload();
    // Gives the open page a viewport of width x height CSS pixels.
    void resize(int width, int height);
    // The height of the open page's whole document, in CSS pixels, as laid
    // out in the viewport's width.
    int page_height();
    // A screenshot of the viewport, as PNG bytes.
    std::string screenshot_png();
    std::string log() const;

private:
    std::string call(const std::string &method, const std::string &params);
    void send(const std::string &method, const std::string &params, int id);
    bool read_message(int timeout_ms, std::string &message);
    void wait_for_load(const std::string &what);

    kuv_test::temp_dir profile_;
    pid_t pid_ = -1;
    int to_browser_ = -1, from_browser_ = -1;
    int next_id_ = 1;
    std::string pending_;             // bytes read after the last whole message
    std::vector<std::string> events_; // events seen while waiting for answers
    std::string session_;
};

// The value of the first string field `key` in a JSON message, unescaped;
// empty when there is none.
std::string json_string(const std::string &message, const std::string &key);

std::string base64_decode(const std::string &text);

// An uncompressed 24-bit BMP file of the picture (alpha ignored), which
// every browser shows pixel for pixel.
std::string encode_bmp(const rgba_image &picture);

} // namespace kuv_browser
