/*
 * Supplies the request state, child processes and decoders that tests stand on. Steps run inside
 * the test process share the globals below, which reset_request_state puts back to their defaults,
 * while capture collects what they send and turns the error exit into an exception. run_cgi
 * instead executes a program with pipes on its standard streams. Either way the output can pass
 * through split_answer and decode_gif to read_message, which recovers text from pixels by matching
 * them with the font.
 */
#include "support.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/request.h"
#include "fonts/characters.h"
#include "gif/picture.h"
#include "gif/stream.h"
#include "http/head.h"
#include "http/sink.h"
#include "index/condition.h"
#include "index/count.h"
#include "index/counter_line.h"
#include "index/if_block.h"
#include "index/index_file.h"
#include "index/lines.h"
#include "index/lock.h"
#include "index/script.h"
#include "index/store.h"
#include "index/visit_filter.h"
#include "message/message.h"
#include "picture/answers.h"
#include "picture/compose.h"
#include "request/intake.h"
#include "request/numbers.h"
#include "request/query.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"

namespace kuv_test {

kuv::visit_outcome counted_visit;
kuv::control settings;
kuv::request_memory memory;
// Its memory set from the start: some tests run a step without a reset.
kuv::cgi_env env = [] {
    kuv::cgi_env fresh{};
    fresh.memory = &memory;
    return fresh;
}();
kuv::counter_canvas canvas;
kuv::http_head head;
kuv::line_reader reader;
int script_line = 0;
kuv::counter_store store;

// Does not touch store: run_index_steps sets that itself before each run.
void reset_request_state() {
    kuv::control_defaults(settings);
    env = kuv::cgi_env{};
    env.index_dir = "../kuv_index";
    env.index = "kuv.idx";
    env.browser = env.referer = env.host = "";
    env.environment = environ; // as a CGI process's request sees it
    kuv::release_request_memory(memory);
    // The assignment of a fresh cgi_env above dropped this pointer, so it has to be set again
    // after it.
    env.memory = &memory;
    head = kuv::http_head{};
    kuv::failure_head = &head;
    kuv::answer.failed = false;
    canvas.image = kuv::gif_image{};
    counted_visit = kuv::visit_outcome{};
    reader = kuv::line_reader{};
    script_line = 0;
}

// A process never conflicts with its own fcntl locks, so a forked child has to hold this one. The
// constructor returns once the child has reported through the ready pipe, so with pid above 0 the
// lock is already in place.
lock_holder::lock_holder(const std::string &path, off_t offset, off_t length, short type) {
    int ready[2], release[2];
    if (pipe(ready) || pipe(release)) return;
    pid = fork();
    if (pid == 0) {
        // Only our own pipe ends: a holder started before us must see its
        // release pipe close when its owner closes it, not wait for us.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1] && fd != release[0]) close(fd);
        // SIGALRM ends the child after a minute, and its lock with it, even if the owner never
        // releases it.
        alarm(60);
        // fcntl wants a descriptor open for reading for a read lock and one open for writing for a
        // write lock.
        int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock record {};
        record.l_type = type;
        record.l_whence = SEEK_SET;
        record.l_start = offset;
        record.l_len = length;
        // F_SETLK does not wait: if the range is already locked the child exits without its byte,
        // and the parent sets pid to -1.
        if (fd < 0 || fcntl(fd, F_SETLK, &record) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        char byte;
        // Nothing is ever written to this pipe. The read returns 0 when the owner closes its end
        // or dies, and that is the signal to let go.
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    // With this copy of the write end left open, the read below would never see the end of the
    // pipe if the child failed.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) pid = -1;
    close(ready[0]);
    release_fd = release[1];
}

// May be called repeatedly, as the destructor does after an explicit release. The lock goes when
// the child exits, which is waited for in the destructor.
void lock_holder::release() {
    if (release_fd >= 0) close(release_fd);
    release_fd = -1;
}

lock_holder::~lock_holder() {
    // Must precede waitpid, or the wait would last until the child's alarm.
    release();
    if (pid > 0) waitpid(pid, nullptr, 0);
}

void throwing_exit(const char *message) { throw request_ended{message}; }

// Runs fn with the error exit replaced by throwing_exit, so a request that ends early unwinds to
// the catch here with its message, and the test process lives on. Output sent before that point
// stays in the result.
outcome capture(const std::function<void()> &fn) {
    outcome result;
    kuv::exit_hook saved = kuv::error_exit;
    kuv::error_exit = throwing_exit;
    kuv::set_output_capture(&result.output);
    try {
        fn();
    } catch (const request_ended &ended) {
        result.ended = true;
        result.message = ended.message;
    }
    // The sink holds a pointer into the local result, so it is detached before the function
    // returns.
    kuv::set_output_capture(nullptr);
    kuv::error_exit = saved;
    return result;
}

outcome run_index_steps(const std::function<void(int)> &between, bool count) {
    store = kuv::store_on(-1, reader);
    outcome result = capture([&] {
        kuv::open_index(env, store);
        kuv::get_config(store, script_line, settings, env);
        // Runs after the configuration is read and before the count, with the open descriptor, so
        // a test can act on the file at that point.
        if (between) between(store.fd);
        if (count) kuv::update_count(store, settings, env, counted_visit);
    });
    // Kept outside the capture because a step that ends the request skips the rest of the lambda
    // and may leave the file open.
    if (store.fd >= 0) kuv::close_store(store);
    return result;
}

std::string day_at_offset(time_t when, int hours_east) {
    // Shifting the time and formatting it as UTC keeps the machine's own zone out of it. For 14
    // hours east, 36000 (10:00 on 1970-01-01) becomes 86400, which prints as 1970-01-02.
    time_t shifted = when + hours_east * 3600;
    struct tm day {};
    gmtime_r(&shifted, &day);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

// Expects bare line feeds: a text that already has "\r\n" would get "\r\r\n".
std::string crlf_lines(const std::string &text) {
    std::string lines;
    for (char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    return lines;
}

answer split_answer(const std::string &output) {
    // A pattern not found gives npos, the largest size_t, so the comparison picks whichever blank
    // line comes first, and one inside the body does not matter. The head keeps its last line's
    // ending: "A: b\n\nGIF" has its blank at 4 and splits into "A: b\n" and "GIF".
    size_t blank = output.find("\n\n"), crlf_blank = output.find("\r\n\r\n");
    if (crlf_blank < blank) return {output.substr(0, crlf_blank + 2), output.substr(crlf_blank + 4)};
    if (blank == std::string::npos) return {output, ""};
    return {output.substr(0, blank + 1), output.substr(blank + 2)};
}

namespace {
struct memory_reader {
    const std::string *bytes;
    size_t position;
};

// The callback giflib reads through; UserData is the source given to DGifOpen. At the end of the
// bytes it returns a short count, down to 0, so a truncated picture becomes a decoding error.
int read_memory(GifFileType *gif, GifByteType *buffer, int length) {
    auto *reader = static_cast<memory_reader *>(gif->UserData);
    size_t left = reader->bytes->size() - reader->position;
    size_t count = std::min(left, static_cast<size_t>(length));
    memcpy(buffer, reader->bytes->data() + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}
} // namespace

decoded_gif decode_gif(const std::string &bytes) {
    decoded_gif result;
    memory_reader source{&bytes, 0};
    int error = 0;
    GifFileType *gif = DGifOpen(&source, read_memory, &error);
    if (!gif) {
        result.error = GifErrorString(error);
        return result;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        // The error is read before the close, which frees gif.
        result.error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return result;
    }
    result.signature = bytes.substr(0, 6);
    result.screen_width = gif->SWidth;
    result.screen_height = gif->SHeight;
    result.background = gif->SBackGroundColor;
    if (gif->SColorMap)
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType &c = gif->SColorMap->Colors[i];
            result.palette.insert(result.palette.end(), {c.Red, c.Green, c.Blue});
        }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage &saved = gif->SavedImages[i];
        gif_frame frame;
        frame.left = saved.ImageDesc.Left;
        frame.top = saved.ImageDesc.Top;
        frame.width = saved.ImageDesc.Width;
        frame.height = saved.ImageDesc.Height;
        GraphicsControlBlock control;
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.has_control = true;
            frame.disposal = control.DisposalMode;
            frame.delay = control.DelayTime;
            frame.transparent_index = control.TransparentColor;
        }
        // One palette index per byte, copied because DGifCloseFile frees the raster.
        frame.pixels.assign(saved.RasterBits, saved.RasterBits + frame.width * frame.height);
        result.frames.push_back(std::move(frame));
    }
    DGifCloseFile(gif, &error);
    result.ok = true;
    return result;
}

// Which character's glyph the 7 x 11 cell at (x, y) of frame shows.
static char glyph_at(const gif_frame &frame, int x, int y) {
    const kuv::gif_image &font = *kuv::character_font;
    for (int glyph = 0; glyph < 96; ++glyph) {
        // The font picture holds 16 glyphs a row, starting at character 32. 'A' is glyph 65 - 32 =
        // 33, so its cell is at column 1, row 2: gx 7, gy 22. Raw palette indexes are compared, so
        // text drawn with other indexes than the font's reads as '?'.
        int gx = (glyph % 16) * 7, gy = (glyph / 16) * 11;
        bool same = true;
        for (int row = 0; row < 11 && same; ++row)
            same = memcmp(&frame.pixels[(y + row) * frame.width + x],
                          &font.pixels[(gy + row) * font.width + gx], 7) == 0;
        if (same) return glyph == 95 ? '\x7f' : static_cast<char>(32 + glyph);
    }
    return '?';
}

// Reads whole cells only: a frame 20 wide gives two characters a row, at x 0 and 7. Rows are
// joined without a separator, and spaces are trimmed at the very end alone, so the padding of
// earlier rows stays in the text.
std::string read_message(const gif_frame &frame) {
    std::string text;
    for (int y = 0; y + 11 <= frame.height; y += 11)
        for (int x = 0; x + 7 <= frame.width; x += 7) text += glyph_at(frame, x, y);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Takes a whole answer, head included. A body that does not decode gives a bracketed text with the
// reason, which then shows up in the failed comparison.
std::string message_of(const std::string &output) {
    decoded_gif gif = decode_gif(split_answer(output).body);
    if (!gif.ok || gif.frames.empty()) return "<no picture: " + gif.error + ">";
    return read_message(gif.frames[0]);
}

process_result run_cgi(const std::map<std::string, std::string> &environment,
                       const std::vector<std::string> &args, const std::string &input,
                       const std::string &directory, const std::string &program,
                       const std::string &argv0, const std::function<void()> &in_child) {
    int to_child[2], from_child[2], errors[2];
    // Close-on-exec: a child that another thread forks meanwhile must not
    // keep this one's output open after its exec, or the wait below for the
    // end of the output would last as long as that other child.
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC) || pipe2(errors, O_CLOEXEC)) return {};
    // The child's words are made here: between fork and exec a child of a
    // process with other threads may not allocate, since another thread may
    // have held the allocator's lock at the fork (seen under ASan: a child
    // that never reached its exec, and a test that waited for it for good).
    std::vector<std::string> words{argv0.empty() ? program : argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto &[name, value] : environment) pairs.push_back(name + "=" + value);
    // These pointers lead into the strings themselves, so words and pairs must not grow once argv
    // and envp are filled.
    for (auto &pair : pairs) envp.push_back(pair.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(errors[1], 2);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], errors[0], errors[1]})
            close(fd);
        for (int fd = 0; fd <= 2; ++fd) fcntl(fd, F_SETFD, 0); // dup2 onto itself keeps close-on-exec
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
        // Runs between fork and exec, so the ban on allocating applies to the caller's function
        // too.
        if (in_child) in_child();
        // The child gets the given variables and nothing of the test's own environment. Status 127
        // below means the program could not be started.
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent gives up its copies of the child's ends; holding the output ones would keep the
    // reads below from ever reaching the end.
    close(to_child[0]);
    close(from_child[1]);
    close(errors[1]);
    // The program may not read its input at all: never block on writing it.
    fcntl(to_child[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) close(to_child[1]);
    process_result result;
    bool out_open = true, err_open = true, in_open = !input.empty();
    while (out_open || err_open) {
        // poll skips a negative descriptor, so once the input is finished its slot reports
        // nothing.
        pollfd fds[3] = {{from_child[0], POLLIN, 0}, {errors[0], POLLIN, 0},
                         {in_open ? to_child[1] : -1, POLLOUT, 0}};
        // A minute of silence ends the wait on a hung program (kuv-check
        // --edit may rightly wait 30 s for a lock without a word).
        if (poll(fds, 3, 60000) <= 0) {
            kill(pid, SIGKILL); // ours, and hung: the wait below must end
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as an event too: the read still delivers what is buffered, and
            // returns 0 once the pipe is drained.
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else (i == 0 ? out_open : err_open) = false;
        }
        if (in_open && fds[2].revents) {
            ssize_t n = write(to_child[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(to_child[1]);
                in_open = false;
            }
        }
    }
    if (in_open) close(to_child[1]);
    close(from_child[0]);
    close(errors[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal, the SIGKILL above included, gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

temp_dir::temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kuv-test-XXXXXX";
    path = mkdtemp(pattern);
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path, ignored);
}

void temp_dir::write(const std::string &name, const std::string &text) const {
    // Names may contain directories, as "kuv_index/kuv.idx" does; they are made on demand.
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream(file(name), std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string temp_dir::read(const std::string &name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

cgi_site::cgi_site(const char *index) {
    std::filesystem::create_directories(cgi_bin);
    // A null index leaves the site without an index file, while "" creates an empty one.
    if (index) write_index("kuv.idx", index);
}

void cgi_site::write_index(const std::string &name, const std::string &text) const {
    root.write("kuv_index/" + name, text);
}

std::string cgi_site::index(const std::string &name) const { return root.read("kuv_index/" + name); }

} // namespace kuv_test
