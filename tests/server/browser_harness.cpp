/*
 * Runs a headless Chromium as a child process, drives it with JSON messages over a pair of pipes,
 * and converts PNG, GIF and BMP pictures to or from plain RGBA pixels. The constructor forks the
 * browser, and the page operations go through call(), which writes a numbered command with send()
 * and reads messages until the answer with that number arrives. Messages that arrive in between
 * are kept in events_, where wait_for_load() looks for the load event. open() must come before the
 * other page operations, since it sets the session_ that send() adds to their commands. The
 * picture functions keep no state between calls.
 */
#include "browser_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server_harness.h"

namespace kuv_browser {

using clock_type = std::chrono::steady_clock;
constexpr int call_timeout_ms = 30000;

std::string chromium_program() { return kuv_server::find_program("chromium"); }

// --- PNG --------------------------------------------------------------------

static uint32_t big_endian(const std::string &bytes, size_t at) {
    // Without the unsigned view, a byte of 0x80 or more would be sign-extended and spoil the
    // higher bits. The bytes 00 00 01 2C give 300.
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Picks the neighbour closest to left + up - up_left. With left 10, up 20 and up_left 12 the
// estimate is 18, the distances are 8, 2 and 6, and up wins. Ties go to left, then up, then
// up_left; the PNG encoder used the same order, so changing it would corrupt pixels.
static int paeth(int left, int up, int up_left) {
    int estimate = left + up - up_left;
    int to_left = abs(estimate - left), to_up = abs(estimate - up), to_up_left = abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return left;
    return to_up <= to_up_left ? up : up_left;
}

// Undoes the filter of every row in place; each row starts with its filter
// type byte. Returns false for an unknown filter type.
static bool unfilter(std::vector<uint8_t> &raw, size_t row_bytes, int height, int pixel_bytes) {
    // Rows must go from the top down and bytes from left to right, because each byte is rebuilt
    // from neighbours that are already unfiltered.
    for (int y = 0; y < height; ++y) {
        uint8_t *row = &raw[y * (row_bytes + 1)];
        const uint8_t *above = y > 0 ? row - (row_bytes + 1) : nullptr;
        int type = row[0];
        for (size_t i = 1; i <= row_bytes; ++i) {
            // The left neighbour is the same channel of the previous pixel, so it lies pixel_bytes
            // back. The first pixel has none and uses 0: with 3 bytes per pixel, i = 4 is the
            // first to look back, to byte 1, past the filter type in byte 0.
            int left = i > size_t(pixel_bytes) ? row[i - pixel_bytes] : 0;
            int up = above ? above[i] : 0;
            int up_left = above && i > size_t(pixel_bytes) ? above[i - pixel_bytes] : 0;
            int add = 0;
            switch (type) {
            case 0: add = 0; break;
            case 1: add = left; break;
            case 2: add = up; break;
            // The sum is taken as int, so 200 and 100 average to 150 instead of wrapping first.
            case 3: add = (left + up) / 2; break;
            case 4: add = paeth(left, up, up_left); break;
            default: return false;
            }
            // Filters work modulo 256: 250 + 10 is stored as 4.
            row[i] = static_cast<uint8_t>(row[i] + add);
        }
    }
    return true;
}

// The fields of a PNG that matter here, and its image data still compressed.
struct png_chunks {
    int width = 0, height = 0, depth = 0, color_type = 0, interlace = 0;
    std::string compressed;
};

static png_chunks read_chunks(const std::string &bytes) {
    // The fields stay 0 when there is no IHDR chunk, and decode_png then rejects the picture for
    // its depth.
    png_chunks png;
    // Starts after the 8-byte signature. A chunk takes at least 12 bytes, so a shorter tail ends
    // the walk.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        uint32_t length = big_endian(bytes, at);
        std::string type = bytes.substr(at + 4, 4);
        if (type == "IHDR") {
            png.width = static_cast<int>(big_endian(bytes, at + 8));
            png.height = static_cast<int>(big_endian(bytes, at + 12));
            png.depth = static_cast<unsigned char>(bytes[at + 16]);
            png.color_type = static_cast<unsigned char>(bytes[at + 17]);
            png.interlace = static_cast<unsigned char>(bytes[at + 20]);
        } else if (type == "IDAT") {
            // An encoder may split one zlib stream over several IDAT chunks, so they are joined in
            // file order before anything is decompressed.
            png.compressed += bytes.substr(at + 8, length);
        }
        at += 12 + length; // length, type, data, CRC
    }
    return png;
}

rgba_image decode_png(const std::string &bytes, std::string &error) {
    rgba_image picture;
    // Input shorter than the signature compares unequal too, so it is also reported here.
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        error = "not a PNG";
        return picture;
    }
    png_chunks png = read_chunks(bytes);
    // Colour type 2 is RGB and 6 is RGBA; palette and grey pictures are refused.
    if (png.depth != 8 || (png.color_type != 2 && png.color_type != 6) || png.interlace != 0) {
        error = "unsupported PNG: depth " + std::to_string(png.depth) + ", colour type " +
                std::to_string(png.color_type) + ", interlace " + std::to_string(png.interlace);
        return picture;
    }
    int pixel_bytes = png.color_type == 6 ? 4 : 3;
    size_t row_bytes = size_t(png.width) * pixel_bytes;
    // Each row carries one filter byte before its pixels: 100 x 50 RGB pixels need (300 + 1) * 50
    // = 15050 bytes.
    std::vector<uint8_t> raw((row_bytes + 1) * png.height);
    uLongf raw_size = raw.size();
    // raw_size goes in as the room available and comes back as the bytes written. The size check
    // must precede unfilter, which expects every row to be there.
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef *>(png.compressed.data()),
                   png.compressed.size()) != Z_OK ||
        raw_size != raw.size() || !unfilter(raw, row_bytes, png.height, pixel_bytes)) {
        error = "corrupt PNG data";
        return picture;
    }
    // The size is set only once all checks have passed, so that a failure returns an empty
    // picture.
    picture.width = png.width;
    picture.height = png.height;
    picture.pixels.resize(size_t(png.width) * png.height * 4);
    for (int y = 0; y < png.height; ++y)
        for (int x = 0; x < png.width; ++x) {
            // The + 1 steps over the row's filter type byte.
            const uint8_t *source = &raw[y * (row_bytes + 1) + 1 + size_t(x) * pixel_bytes];
            uint8_t *target = &picture.pixels[4 * (size_t(y) * png.width + x)];
            memcpy(target, source, 3);
            target[3] = pixel_bytes == 4 ? source[3] : 255;
        }
    return picture;
}

// --- GIF, as shown ----------------------------------------------------------

rgba_image final_picture(const kuv_test::decoded_gif &gif) {
    rgba_image screen;
    screen.width = gif.screen_width;
    screen.height = gif.screen_height;
    screen.pixels.assign(size_t(screen.width) * screen.height * 4, 0);
    // Visits the pixels of one frame's area and hands colour_of the palette index and the matching
    // screen pixel. Clearing and drawing share it, so both clip alike.
    auto fill = [&](const kuv_test::gif_frame &frame, auto &&colour_of) {
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                int sx = frame.left + x, sy = frame.top + y;
                // Parts of a frame beyond the right or bottom edge of the screen are dropped.
                if (sx >= screen.width || sy >= screen.height) continue;
                colour_of(frame.pixels[y * frame.width + x],
                          &screen.pixels[4 * (size_t(sy) * screen.width + sx)]);
            }
    };
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        // A frame's disposal is applied only when the next one is about to be drawn, so the last
        // frame stays visible even if its own disposal is 2.
        if (i > 0 && gif.frames[i - 1].disposal == 2)
            fill(gif.frames[i - 1], [](int, uint8_t *pixel) { memset(pixel, 0, 4); });
        const kuv_test::gif_frame &frame = gif.frames[i];
        fill(frame, [&](int index, uint8_t *pixel) {
            // An index beyond the palette is treated like the transparent one. A palette of 4
            // colours has 12 bytes: index 3 ends at byte 11 and is drawn, index 4 would end at 14
            // and is skipped.
            if (index == frame.transparent_index || 3 * size_t(index) + 2 >= gif.palette.size()) return;
            memcpy(pixel, &gif.palette[3 * size_t(index)], 3);
            pixel[3] = 255;
        });
    }
    return screen;
}

std::string encode_bmp(const rgba_image &picture) {
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored in 16.
    size_t row_bytes = (size_t(picture.width) * 3 + 3) / 4 * 4;
    size_t data_size = row_bytes * picture.height;
    // 54 is the 14-byte file header plus the 40-byte info header. The zero fill supplies the row
    // padding and every header field not set below.
    std::string file(54 + data_size, '\0');
    auto put32 = [&](size_t at, uint32_t value) {
        // BMP numbers are little-endian, lowest byte first.
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<uint32_t>(file.size())); // file size
    put32(10, 54);                                // offset of the pixel data
    put32(14, 40);                                // size of the info header
    put32(18, static_cast<uint32_t>(picture.width));
    put32(22, static_cast<uint32_t>(picture.height)); // positive: rows from the bottom
    file[26] = 1;                                     // planes
    file[28] = 24;                                    // bits per pixel
    put32(34, static_cast<uint32_t>(data_size));
    for (int y = 0; y < picture.height; ++y) {
        // The top row of the picture goes last in the file: with height 3, y = 0 lands in stored
        // row 2.
        size_t row = 54 + row_bytes * (picture.height - 1 - y);
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t *pixel = picture.at(x, y);
            file[row + 3 * x] = static_cast<char>(pixel[2]); // blue, green, red
            file[row + 3 * x + 1] = static_cast<char>(pixel[1]);
            file[row + 3 * x + 2] = static_cast<char>(pixel[0]);
        }
    }
    return file;
}

// --- JSON and base64, as much as the DevTools answers need ------------------

std::string json_string(const std::string &message, const std::string &key) {
    // This is a text search, not a parse: it finds the key at any nesting depth, but only when no
    // space stands between the colon and the value's opening quote.
    std::string opening = "\"" + key + "\":\"";
    size_t at = message.find(opening);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + opening.size(); i < message.size() && message[i] != '"'; ++i) {
        // Stepping over the backslash also keeps an escaped quote from ending the value.
        if (message[i] == '\\' && i + 1 < message.size()) ++i; // \" \\ \/ stand for themselves
        value += message[i];
    }
    return value;
}

std::string base64_decode(const std::string &text) {
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr would find a NUL character at the end of the alphabet, as if it were digit 64, so
        // NUL is ruled out first.
        const char *found = c ? strchr(alphabet, c) : nullptr;
        if (!found) continue; // padding and line breaks
        bits = bits << 6 | uint32_t(found - alphabet);
        // count is the number of bits not yet written out. For "TW" the digits 19 and 22 give 1238
        // in 12 bits; shifting by the 4 left over yields 77, the letter M. Fewer than 8 bits left
        // at the end are dropped.
        if ((count += 6) >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count);
        }
    }
    return bytes;
}

// --- Chromium ---------------------------------------------------------------

// In the child: the DevTools pipe on descriptors 3 (commands in) and 4
// (answers out), the log on standard output and error, then Chromium.
[[noreturn]] static void exec_chromium(char *const *argv, int commands_in, int answers_out, int log_fd) {
    setpgid(0, 0);
    // Has the kernel kill the browser if the test process dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe ends may sit on 3 or 4 themselves: move them out of the way first.
    int reads = fcntl(commands_in, F_DUPFD, 10), writes = fcntl(answers_out, F_DUPFD, 10);
    int null_fd = ::open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    dup2(reads, 3);
    dup2(writes, 4);
    execv(argv[0], argv);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent notices
    // the failure when the pipe closes.
    _exit(127);
}

browser::browser() {
    int commands[2], answers[2];
    // Close-on-exec keeps the parent's pipe ends out of Chromium; the dup2 copies made in the
    // child do not carry the flag and stay open.
    if (pipe2(commands, O_CLOEXEC) || pipe2(answers, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {chromium_program(), "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile_.file("profile"),
                                     "--remote-debugging-pipe", "--force-device-scale-factor=1",
                                     "--force-color-profile=srgb", "--hide-scrollbars",
                                     // CI containers often give /dev/shm only 64 MB.
                                     "--disable-dev-shm-usage"};
    // Chromium refuses to run as root with its sandbox on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    // These pointers lead into the strings of argv, which must not change from here until the
    // fork. execv needs the closing null pointer.
    std::vector<char *> words;
    for (std::string &word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    int log_fd = ::open(profile_.file("chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) exec_chromium(words.data(), commands[0], answers[1], log_fd);
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(pid_, pid_);
    close(log_fd);
    // The parent must give up the child's ends: while it held answers[1] open, reading would never
    // report the end of the stream after Chromium exits.
    close(commands[0]);
    close(answers[1]);
    to_browser_ = commands[1];
    from_browser_ = answers[0];
    signal(SIGPIPE, SIG_IGN); // a browser that died must fail the call, not end the tests
}

browser::~browser() {
    if (pid_ > 0) {
        session_.clear(); // Browser.close goes to the browser, not to a page
        try {
            // Id 0 is never used by call(), whose ids start at 1, and nobody waits for this
            // answer. send() throws if the browser is already gone, which must not escape a
            // destructor.
            send("Browser.close", "{}", 0);
        } catch (const std::runtime_error &) {
        }
        auto deadline = clock_type::now() + std::chrono::seconds(10);
        int status;
        // waitpid returns 0 while the browser still runs; it gets up to 10 seconds to close by
        // itself before the group is killed.
        while (waitpid(pid_, &status, WNOHANG) == 0 && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Chromium's helper processes share its process group.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, WNOHANG);
    }
    close(to_browser_);
    close(from_browser_);
}

std::string browser::log() const { return profile_.read("chromium.log"); }

void browser::send(const std::string &method, const std::string &params, int id) {
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    // Without a session id the command addresses the browser itself, as creating and attaching to
    // pages requires.
    if (!session_.empty()) message += ",\"sessionId\":\"" + session_ + "\"";
    message += "}";
    message.push_back('\0');
    // write may accept only part of a long message, so the rest is sent in further rounds.
    for (size_t done = 0; done < message.size();) {
        ssize_t n = write(to_browser_, message.data() + done, message.size() - done);
        if (n <= 0) throw std::runtime_error("Chromium is gone:\n" + log());
        done += static_cast<size_t>(n);
    }
}

bool browser::read_message(int timeout_ms, std::string &message) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Looks at the bytes in hand before reading, since one read can bring several messages or
        // only a piece of one.
        size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            message = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // The time left is worked out anew each round, so a message arriving in pieces cannot
        // stretch the limit. A false result means timeout, end of stream or read error alike.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - clock_type::now()).count());
        pollfd fd = {from_browser_, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, left) <= 0) return false;
        char buffer[1 << 16];
        ssize_t n = read(from_browser_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string browser::call(const std::string &method, const std::string &params) {
    int id = next_id_++;
    send(method, params, id);
    // The comma keeps id 1 from matching the answer to id 12. The match relies on Chromium writing
    // the id first.
    std::string answer_start = "{\"id\":" + std::to_string(id) + ",";
    std::string message;
    while (read_message(call_timeout_ms, message)) {
        if (!message.starts_with(answer_start)) {
            // The load event can arrive before the answer to the command that caused it, so it
            // must be kept for wait_for_load().
            events_.push_back(message);
            continue;
        }
        if (message.find("\"error\":") != std::string::npos)
            throw std::runtime_error(method + " failed: " + message);
        return message;
    }
    throw std::runtime_error(method + ": no answer from Chromium:\n" + log());
}

void browser::open(const std::string &url, int width, int height) {
    // Creating and attaching to a page are commands to the browser, so the session of an earlier
    // page must be dropped first.
    session_.clear();
    std::string target = json_string(call("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    std::string attached = call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}");
    session_ = json_string(attached, "sessionId");
    // Chromium sends page events, the load event among them, only after this.
    call("Page.enable", "{}");
    resize(width, height);
    // Drops any load event of the blank page, which would end the wait too early. It has to happen
    // before navigating, because call() may already store the new page's event.
    events_.clear();
    call("Page.navigate", "{\"url\":\"" + url + "\"}");
    wait_for_load(url);
}

void browser::reload() {
    // An old load event would satisfy the wait at once, so it is cleared before the command is
    // sent.
    events_.clear();
    call("Page.reload", "{}");
    wait_for_load("reload");
}

void browser::wait_for_load(const std::string &what) {
    auto loaded = [&] {
        for (const std::string &event : events_)
            if (event.find("\"method\":\"Page.loadEventFired\"") != std::string::npos) return true;
        return false;
    };
    std::string message;
    auto deadline = clock_type::now() + std::chrono::milliseconds(call_timeout_ms);
    // Reads in slices of at most a second and checks the deadline between them, so a steady flow
    // of other events cannot prolong the wait.
    while (!loaded() && clock_type::now() < deadline)
        if (read_message(1000, message)) events_.push_back(message);
    if (!loaded()) throw std::runtime_error("page did not load: " + what + "\n" + log());
}

void browser::resize(int width, int height) {
    call("Emulation.setDeviceMetricsOverride", "{\"width\":" + std::to_string(width) + ",\"height\":" +
                                                   std::to_string(height) +
                                                   ",\"deviceScaleFactor\":1,\"mobile\":false}");
}

int browser::page_height() {
    std::string answer = call("Runtime.evaluate",
                              "{\"expression\":\"document.documentElement.scrollHeight\",\"returnByValue\":true}");
    // {"id":N,"result":{"result":{"type":"number","value":2345,...}}}
    size_t at = answer.find("\"value\":");
    if (at == std::string::npos) throw std::runtime_error("no page height in " + answer);
    // 8 is the length of "value": with its quotes and colon; atoi then stops at the first
    // character after the digits.
    return atoi(answer.c_str() + at + 8);
}

std::string browser::screenshot_png() {
    return base64_decode(json_string(call("Page.captureScreenshot", "{\"format\":\"png\"}"), "data"));
}

} // namespace kuv_browser
