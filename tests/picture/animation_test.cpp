// Rolling digits: the GIF89a frames and the server-push stream, every frame
// decoded with giflib and read back row by row against the strip, and the
// places of the pauses among the written bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "counter_fixture.h"

namespace {

using counter_test::digits_of;
using counter_test::RowStrip;
using counter_test::top_rows;

int floor_mod(int value, int modulus) { return ((value % modulus) + modulus) % modulus; }

void roll(int number, int width, int increment) {
    kuv_test::settings.number = number;
    kuv_test::settings.width = width;
    kuv_test::settings.increment = increment;
    kuv_test::settings.progress = 1;
}

struct roll_case {
    const char *name;
    int number, width, increment;
    const char *before;  // the whole counter at frame 0
    int run, left;       // the changing cells: count and left edge in pixels
    const char *after;   // the last sub-image
};

const roll_case roll_cases[] = {
    {"199 to 200", 200, 5, 1, "00199", 3, 32, "200"},
    {"41 to 42", 42, 5, 1, "00041", 1, 64, "2"},
    {"99 to 100 at width 2", 100, 2, 1, "99", 2, 0, "00"},
    {"200 to 199 scrolls the other way", 199, 5, -1, "00200", 3, 32, "199"},
    {"2147483648 to 2147483647", INT_MAX, 10, -1, "2147483648", 1, 144, "7"},
};

TEST_F(RowStrip, FramesRollTheChangingRun) {
    for (const roll_case &r : roll_cases) {
        SCOPED_TRACE(r.name);
        reset();
        roll(r.number, r.width, r.increment);
        kuv_test::outcome result = answer();
        EXPECT_EQ(kuv_test::split_answer(result.output).header,
                  std::string("Content-type: image/gif\n") + kuv_test::no_cache_lines);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(result.output).body);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.signature, "GIF89a");
        EXPECT_EQ(gif.screen_width, 16 * r.width);
        EXPECT_EQ(gif.screen_height, 16);
        ASSERT_EQ(gif.frames.size(), 2u + 16);

        const kuv_test::gif_frame &whole = gif.frames[0];
        EXPECT_EQ(whole.left, 0);
        EXPECT_EQ(whole.width, 16 * r.width);
        EXPECT_EQ(digits_of(whole), r.before);
        std::vector<int> start = top_rows(whole);
        start.erase(start.begin(), start.end() - r.run);
        for (int j = 0; j <= 16; ++j) {
            SCOPED_TRACE(testing::Message() << "sub-image " << j);
            const kuv_test::gif_frame &frame = gif.frames[1 + j];
            EXPECT_EQ(frame.left, r.left);
            EXPECT_EQ(frame.top, 0);
            EXPECT_EQ(frame.width, 16 * r.run);
            EXPECT_EQ(frame.height, 16);
            EXPECT_FALSE(frame.has_control) << "both delays 0, no transparency";
            std::vector<int> tops;
            for (int top : start) tops.push_back(floor_mod(top + j * r.increment, 160));
            EXPECT_EQ(top_rows(frame), tops);
        }
        EXPECT_EQ(digits_of(gif.frames.back()), r.after);
    }
}

kuv_test::decoded_gif rolled_frames() {
    kuv_test::outcome result = kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); });
    EXPECT_FALSE(result.ended) << result.message;
    return kuv_test::decode_gif(kuv_test::split_answer(result.output).body);
}

TEST_F(RowStrip, FrameDelaysInHundredths) {
    struct row {
        int delay_first, delay_rest;
        int first, rest; // in the extensions; -1: no extension
    };
    const row rows[] = {
        {1000, 50, 100, 5},
        {9, 0, -1, -1},         // below a hundredth: nothing to carry
        {655349, 655350, 65534, 65535},
        {655359, INT_MAX, 65535, 65535}, // the field has 16 bits
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.delay_first << "," << r.delay_rest);
        reset();
        roll(200, 5, 1);
        kuv_test::settings.delay_first = r.delay_first;
        kuv_test::settings.delay_rest = r.delay_rest;
        kuv_test::decoded_gif gif = rolled_frames();
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 18u);
        EXPECT_FALSE(gif.frames[0].has_control);
        for (size_t j = 1; j < gif.frames.size(); ++j) {
            int expected = j == 1 ? r.first : r.rest;
            EXPECT_EQ(gif.frames[j].has_control, expected >= 0) << "sub-image " << j - 1;
            if (expected < 0) continue;
            EXPECT_EQ(gif.frames[j].delay, expected) << "sub-image " << j - 1;
            EXPECT_EQ(gif.frames[j].disposal, 2) << "sub-image " << j - 1;
        }
    }
}

TEST_F(RowStrip, TransparentFrames) {
    roll(42, 5, 1);
    kuv_test::settings.transparent = 3;
    kuv_test::decoded_gif gif = rolled_frames();
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 18u);
    EXPECT_EQ(gif.background, 3);
    for (size_t j = 0; j < gif.frames.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "image " << j);
        EXPECT_TRUE(gif.frames[j].has_control);
        EXPECT_EQ(gif.frames[j].transparent_index, 3);
        EXPECT_EQ(gif.frames[j].delay, 0);
        EXPECT_EQ(gif.frames[j].disposal, j == 0 ? 0 : 2);
    }
}

// ---- Server push ----

// The pause seam writes a marker into the answer, so a test sees exactly
// between which bytes each pause falls.
void mark_pause(int milliseconds) {
    char marker[32];
    snprintf(marker, sizeof marker, "\x01<pause %d>\x01", milliseconds);
    kuv::answer.put_text(marker);
}

constexpr char part_head[] = "--kuv.cgi\nContent-type: image/gif\n\n";

struct push_stream {
    std::string head;               // up to the first part
    std::vector<std::string> parts; // each part's picture
    std::vector<std::pair<size_t, int>> pauses; // (parts written before it, milliseconds)
    std::string tail;               // after the last part's "\n"
};

push_stream parse_push(const std::string &out) {
    push_stream stream;
    size_t at = out.find(part_head);
    stream.head = out.substr(0, at);
    while (at != std::string::npos && out.compare(at, strlen(part_head), part_head) == 0) {
        at += strlen(part_head);
        int milliseconds = 0, length = 0;
        if (sscanf(out.c_str() + at, "\x01<pause %d>\x01%n", &milliseconds, &length) == 1 && length > 0) {
            stream.pauses.emplace_back(stream.parts.size(), milliseconds);
            at += static_cast<size_t>(length);
        }
        size_t end = out.find("\n--kuv.cgi", at);
        if (end == std::string::npos) break;
        stream.parts.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    stream.tail = at == std::string::npos ? "" : out.substr(at);
    return stream;
}

push_stream pushed(int delay_first, int delay_rest) {
    kuv_test::settings.animation = 0;
    kuv_test::settings.delay_first = delay_first;
    kuv_test::settings.delay_rest = delay_rest;
    auto saved = kuv::pause_hook;
    kuv::pause_hook = mark_pause;
    kuv_test::outcome result = kuv_test::capture([] { kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head); });
    kuv::pause_hook = saved;
    EXPECT_FALSE(result.ended) << result.message;
    return parse_push(result.output);
}

TEST_F(RowStrip, PushPartsAreWholePicturesOfEachFrame) {
    roll(200, 5, 1);
    push_stream stream = pushed(0, 0);
    EXPECT_EQ(stream.head, std::string("Content-type: multipart/x-mixed-replace;boundary=kuv.cgi\n") +
                               kuv_test::no_cache_lines + "\n");
    EXPECT_EQ(stream.tail, "--kuv.cgi--\n");
    EXPECT_TRUE(stream.pauses.empty()) << "no pause after a zero delay";
    ASSERT_EQ(stream.parts.size(), 17u);
    for (size_t k = 0; k < stream.parts.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "part " << k);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(stream.parts[k]);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.signature, "GIF87a");
        ASSERT_EQ(gif.frames.size(), 1u);
        const kuv_test::gif_frame &frame = gif.frames[0];
        EXPECT_EQ(frame.width, 80);
        const int j = static_cast<int>(k);
        EXPECT_EQ(top_rows(frame),
                  (std::vector<int>{0, 0, 16 + j, (144 + j) % 160, (144 + j) % 160}));
    }
    EXPECT_EQ(digits_of(kuv_test::decode_gif(stream.parts.front()).frames[0]), "00199");
    EXPECT_EQ(digits_of(kuv_test::decode_gif(stream.parts.back()).frames[0]), "00200");
}

// Each pause falls after the next part's head, so a browser shows the part
// before it at once; none follows the last part or a zero delay.
TEST_F(RowStrip, PushPausesFallAfterTheNextPartsHead) {
    struct row {
        int delay_first, delay_rest;
        std::vector<std::pair<size_t, int>> pauses;
    };
    // The pause after part 1, then the one after each of parts 2 to 16.
    auto first_then_rest = [](int first, int rest) {
        std::vector<std::pair<size_t, int>> pauses;
        if (first != 0) pauses.emplace_back(1, first);
        for (size_t k = 2; k <= 16; ++k) pauses.emplace_back(k, rest);
        return pauses;
    };
    // A pause holds the server's process: none is longer than 10 s, and the
    // 16 of a roll add up to at most 30 s, each shortened by one factor.
    const row rows[] = {
        {1000, 50, first_then_rest(1000, 50)},
        {0, 20, first_then_rest(0, 20)},
        {1500, 0, {{1, 1500}}},
        {10000, 0, {{1, 10000}}},
        {10000, 1333, first_then_rest(10000, 1333)},  // 29995 ms: as asked
        {10000, 1334, first_then_rest(9996, 1333)},   // 30010 ms: rounded down
        {10000, 2000, first_then_rest(7500, 1500)},   // 40000 ms: three quarters
        {2147483647, 10001, first_then_rest(1875, 1875)},
        {0, 1000000, first_then_rest(0, 2000)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.delay_first << "," << r.delay_rest);
        reset();
        roll(42, 5, 1);
        push_stream stream = pushed(r.delay_first, r.delay_rest);
        EXPECT_EQ(stream.parts.size(), 17u);
        EXPECT_EQ(stream.pauses, r.pauses);
        int all_pauses = 0;
        for (const auto &pause : stream.pauses) all_pauses += pause.second;
        EXPECT_LE(all_pauses, 30000);
        EXPECT_EQ(stream.tail, "--kuv.cgi--\n");
    }
}

// The pause seam of a roll whose client leaves during the first pause: it
// waits until the reader has closed its end of the pipe, and counts.
int pauses_taken = 0;
void wait_for_the_reader_to_leave(int) {
    ++pauses_taken;
    pollfd output{STDOUT_FILENO, 0, 0}; // POLLERR comes without being asked for
    poll(&output, 1, 10000);
}

// Servers run their CGI programs with SIGPIPE ignored, so a write to a
// client that has gone fails with EPIPE instead of ending the process: the
// roll must stop there, not go on pausing for nobody. The child process
// writes the roll into a pipe whose reader takes the first part and the
// second part's head, then closes it; the child's exit status is the number
// of pauses it took.
TEST_F(RowStrip, PushStopsAtTheFirstWriteToAClientThatHasGone) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        roll(42, 5, 1);
        kuv_test::settings.animation = 0;
        kuv_test::settings.delay_first = kuv_test::settings.delay_rest = 1000;
        kuv::pause_hook = wait_for_the_reader_to_leave;
        kuv::picture_out(kuv_test::settings, kuv_test::canvas, kuv_test::head);
        kuv::answer.flush();
        _exit(pauses_taken);
    }
    close(ends[1]);
    std::string arrived;
    const std::string second_head = std::string("\n") + part_head;
    for (int polls = 0; polls < 100 && arrived.find(second_head) == std::string::npos; ++polls) {
        pollfd input{ends[0], POLLIN, 0}; // bounded: at most 10 s
        if (poll(&input, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        arrived.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(arrived.find(second_head), std::string::npos) << "the first part never arrived";
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed: SIGPIPE was not ignored";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "pauses taken after the client had left";
}

TEST_F(RowStrip, PushWithStatusLineAndTransparency) {
    roll(42, 5, 1);
    kuv_test::head.nph = true;
    kuv_test::settings.transparent = 0;
    push_stream stream = pushed(0, 0);
    // The head in CR LF, as it reaches the client; the parts' heads unchanged.
    EXPECT_EQ(stream.head, kuv_test::crlf_lines(std::string("HTTP/1.0 200 OK\n"
                                                            "Content-type: multipart/x-mixed-replace;boundary=kuv.cgi\n") +
                                                kuv_test::no_cache_lines + "\n"));
    ASSERT_EQ(stream.parts.size(), 17u);
    for (const std::string &part : stream.parts) {
        EXPECT_EQ(part.find("HTTP/1.0"), std::string::npos);
        kuv_test::decoded_gif gif = kuv_test::decode_gif(part);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.signature, "GIF89a");
        ASSERT_EQ(gif.frames.size(), 1u);
        EXPECT_EQ(gif.frames[0].transparent_index, 0);
        EXPECT_EQ(gif.frames[0].disposal, 2);
    }
}

// ---- Server push from the real program ----

struct live_run {
    std::string out;
    bool running_at_marker = false; // the process still ran when marker arrived
    int status = -1;
};

// Runs kuv.cgi as nph-kuv.cgi in directory with the query, reading its
// answer as it comes; notes whether the process was still running (in its
// pause) once the text `marker` had arrived.
live_run run_live(const std::string &directory, const std::string &query,
                  const std::string &marker) {
    int pipe_ends[2];
    live_run run;
    if (pipe(pipe_ends) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_ends[1], 1);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (chdir(directory.c_str()) != 0) _exit(127);
        std::string method = "REQUEST_METHOD=GET", text = "QUERY_STRING=" + query;
        char *envp[] = {method.data(), text.data(), nullptr};
        char name[] = "nph-kuv.cgi";
        char *argv[] = {name, nullptr};
        execve(KUV_CGI_PATH, argv, envp);
        _exit(127);
    }
    close(pipe_ends[1]);
    bool seen = false;
    for (int polls = 0; polls < 100; ++polls) { // bounded: at most 100 s
        pollfd input{pipe_ends[0], POLLIN, 0};
        if (poll(&input, 1, 1000) <= 0) continue;
        char buffer[65536];
        ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.out.append(buffer, static_cast<size_t>(n));
        if (!seen && run.out.find(marker) != std::string::npos) {
            seen = true;
            int status = 0;
            run.running_at_marker = waitpid(pid, &status, WNOHANG) == 0;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The first part and the second part's head reach the client before the
// first pause, not when the process ends.
TEST(PushProcess, PartsArriveBeforeThePause) {
    kuv_test::cgi_site site;
    live_run run = run_live(site.cgi_bin, "Number=42&Progress=Yes&ANimation=S&DELay=1500,0",
                            std::string("\n") + part_head);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.running_at_marker) << "the first part waited for the end of the process";
    EXPECT_EQ(run.out.rfind("HTTP/1.0 200 OK\r\nContent-type: multipart/x-mixed-replace;boundary=kuv.cgi\r\n", 0), 0u);
    push_stream stream = parse_push(run.out);
    ASSERT_EQ(stream.parts.size(), 17u) << run.out.substr(0, 200);
    EXPECT_EQ(stream.tail, "--kuv.cgi--\n");
    for (const std::string &part : stream.parts) {
        kuv_test::decoded_gif gif = kuv_test::decode_gif(part);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.frames.size(), 1u);
    }
}

// The size bound must never be below an answer's size, or a picture could
// grow past the limit; and with the default Unit every answer must lie far
// below the limit. Font 0 here is the test strip, of 256 colours, the others
// are the shipped fonts of 8.
TEST_F(RowStrip, AnswerBoundIsNeverBelowTheAnswer) {
    struct kind {
        const char *name;
        int progress, animation;
    };
    const kind kinds[] = {{"still", 0, 1}, {"GIF89a roll", 1, 1}, {"server push", 1, 0}};
    for (const kind &k : kinds)
        for (int digits : {0, 1, 3})
            for (int width : {1, 10})
                for (int unit : {0, 1, 14, 700}) {
                    SCOPED_TRACE(testing::Message() << k.name << ", font " << digits << ", width "
                                                    << width << ", unit " << unit);
                    reset();
                    roll(2000000000, width, 1); // every digit rolls
                    kuv_test::head.nph = true;
                    kuv_test::settings.progress = k.progress;
                    kuv_test::settings.animation = k.animation;
                    kuv_test::settings.digits = digits;
                    kuv_test::settings.unit = unit;
                    uint64_t bound = kuv::answer_bound(kuv_test::settings);
                    kuv_test::outcome result = answer();
                    ASSERT_FALSE(result.ended) << result.message;
                    EXPECT_LE(result.output.size(), bound);
                    if (unit == 0) {
                        EXPECT_LE(bound, kuv::largest_answer / 16);
                    }
                }
}

} // namespace
