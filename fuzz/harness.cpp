#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "charfont.h"
#include "digits.h"
#include "kuv.h"

// The real functions behind the wrapped names (ld --wrap=NAME).
extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
void __real_free(void *pointer);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *stream);
}

namespace kuv_fuzz {
namespace {

// True while a run is in progress; the wrappers then keep account.
bool tracking = false;
// What the run has allocated and not yet freed, and the streams it has open.
// Allocated once and never destroyed: the wrappers may run during exit.
auto *live_blocks = new std::unordered_set<void *>;
auto *open_streams = new std::unordered_set<FILE *>;

void remember(void *pointer) {
    if (!tracking || !pointer) return;
    tracking = false; // the set's own allocation must not be recorded
    live_blocks->insert(pointer);
    tracking = true;
}

void forget(void *pointer) {
    if (tracking && pointer) live_blocks->erase(pointer);
}

// Where fopen may reach during a run: the scratch directory, and nothing
// above it.
bool allowed_path(const char *path) {
    const std::string &root = scratch_dir();
    return path && strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/' &&
           !strstr(path, "/..");
}

} // namespace
} // namespace kuv_fuzz

extern "C" {
void *__wrap_malloc(size_t size) {
    void *pointer = __real_malloc(size);
    kuv_fuzz::remember(pointer);
    return pointer;
}
void *__wrap_calloc(size_t count, size_t size) {
    void *pointer = __real_calloc(count, size);
    kuv_fuzz::remember(pointer);
    return pointer;
}
void *__wrap_realloc(void *pointer, size_t size) {
    void *moved = __real_realloc(pointer, size);
    if (moved || size == 0) kuv_fuzz::forget(pointer);
    kuv_fuzz::remember(moved);
    return moved;
}
void __wrap_free(void *pointer) {
    kuv_fuzz::forget(pointer);
    __real_free(pointer);
}
FILE *__wrap_fopen(const char *path, const char *mode) {
    if (kuv_fuzz::tracking && !kuv_fuzz::allowed_path(path)) {
        errno = ENOENT;
        return nullptr;
    }
    FILE *stream = __real_fopen(path, mode);
    if (kuv_fuzz::tracking && stream) kuv_fuzz::open_streams->insert(stream);
    return stream;
}
int __wrap_fclose(FILE *stream) {
    kuv_fuzz::open_streams->erase(stream);
    return __real_fclose(stream);
}
}

namespace kuv_fuzz {
namespace {

// The font records and their tables as the program starts with them.
struct font_snapshot {
    kuv::gif_image *font;
    kuv::gif_image record;
    std::vector<unsigned char> colormap, pixels;
};

std::vector<font_snapshot> take_font_snapshots() {
    std::vector<font_snapshot> snapshots;
    auto take = [&](kuv::gif_image &font) {
        font_snapshot shot{&font, font, {}, {}};
        if (font.colormap)
            shot.colormap.assign(font.colormap, font.colormap + (3u << (font.colormap_size + 1)));
        if (font.pixels) shot.pixels.assign(font.pixels, font.pixels + font.width * font.height);
        snapshots.push_back(std::move(shot));
    };
    for (kuv::gif_image &font : kuv::default_digits) take(font);
    take(kuv::characters);
    return snapshots;
}

// Puts the colour tables back; a changed pixel strip is a finding, since
// no request may draw into a font.
void restore_fonts() {
    static const std::vector<font_snapshot> snapshots = take_font_snapshots();
    for (const font_snapshot &shot : snapshots) {
        *shot.font = shot.record;
        if (!shot.colormap.empty())
            memcpy(shot.font->colormap, shot.colormap.data(), shot.colormap.size());
        if (!shot.pixels.empty() &&
            memcmp(shot.font->pixels, shot.pixels.data(), shot.pixels.size()) != 0)
            finding("a request changed the pixels of a font strip");
    }
}

void no_pause(int) {}

// What the end of the process does for a request: close its streams (the
// record locks go with them), free what it kept.
void end_of_process() {
    for (FILE *stream : *open_streams) __real_fclose(stream);
    open_streams->clear();
    for (void *pointer : *live_blocks) __real_free(pointer);
    live_blocks->clear();
}

kuv_test::outcome run_tracked(const std::function<void()> &fn) {
    restore_fonts();
    kuv_test::reset_request_state();
    kuv::pause_hook = no_pause;
    tracking = true;
    kuv_test::outcome result = kuv_test::capture(fn);
    tracking = false;
    end_of_process();
    return result;
}

} // namespace

const std::string &scratch_dir() {
    static const std::string path = [] {
        char pattern[] = "/tmp/kuv-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) finding("cannot make the scratch directory");
        std::string made = pattern;
        static std::string to_remove = made;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(to_remove, ignored);
        });
        return made;
    }();
    return path;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *file = __real_fopen(path.c_str(), "wb");
    if (!file) finding("cannot write " + path);
    if (size) fwrite(data, 1, size, file);
    __real_fclose(file);
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = __real_fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    __real_fclose(file);
    return text;
}

void set_stdin(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        std::string path = scratch_dir() + "/stdin";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 0) < 0) finding("cannot set up standard input");
        close(fd);
        return true;
    }();
    (void)ready;
    if (ftruncate(0, 0) != 0 || (size && pwrite(0, data, size, 0) != static_cast<ssize_t>(size)))
        finding("cannot write standard input");
    fseek(stdin, 0, SEEK_SET); // drops what the last run left buffered
    clearerr(stdin);
}

void set_environment(const std::vector<std::pair<std::string, std::string>> &variables) {
    // The symbolizer of a sanitizer report is found through PATH.
    static const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    clearenv();
    setenv("PATH", path.c_str(), 1);
    for (const auto &[name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
}

kuv_test::outcome run_request(const std::vector<std::string> &args) {
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return run_tracked([&] { kuv::request_main(static_cast<int>(words.size()), argv.data()); });
}

kuv_test::outcome run_piece(void (*fn)(void *), void *context) {
    return run_tracked([&] { fn(context); });
}

namespace {

constexpr char status_line[] = "HTTP/1.0 200 OK\n";
constexpr char gif_type[] = "Content-type: image/gif\n";
constexpr char push_type[] = "Content-type: multipart/x-mixed-replace;boundary=kuv.cgi\n";
constexpr char part_head[] = "--kuv.cgi\nContent-type: image/gif\n\n";
constexpr char closing_boundary[] = "--kuv.cgi--\n";

bool starts_with(const std::string &text, size_t at, const char *prefix) {
    return text.compare(at, strlen(prefix), prefix) == 0;
}

std::string picture_problem(const std::string &gif) {
    if (gif.empty() || static_cast<unsigned char>(gif.back()) != 0x3B)
        return "the picture does not end with the trailer";
    kuv_test::decoded_gif decoded = kuv_test::decode_gif(gif);
    if (!decoded.ok) return "giflib cannot decode the picture: " + decoded.error;
    if (decoded.frames.empty()) return "the picture has no image";
    return "";
}

// The parts of a server-push body: part head, picture, "\n", ..., closing.
std::string push_problem(const std::string &body) {
    size_t at = 0;
    while (starts_with(body, at, part_head)) {
        size_t start = at + strlen(part_head);
        size_t end = body.find("\n--kuv.cgi", start);
        if (end == std::string::npos) return "a server-push part has no end";
        std::string problem = picture_problem(body.substr(start, end - start));
        if (!problem.empty()) return "server-push part: " + problem;
        at = end + 1;
    }
    if (body.compare(at, std::string::npos, closing_boundary) != 0)
        return "the server-push stream does not end with its closing boundary";
    return "";
}

} // namespace

std::string answer_problem(const std::string &output) {
    size_t at = starts_with(output, 0, status_line) ? strlen(status_line) : 0;
    size_t blank = output.find("\n\n", at);
    if (blank == std::string::npos) return "the answer has no end of header";
    std::string body = output.substr(blank + 2);
    if (starts_with(output, at, push_type)) return push_problem(body);
    if (!starts_with(output, at, gif_type)) return "the answer is not a GIF picture";
    return picture_problem(body);
}

// Messages of the program's consistency checks: no input may reach them.
constexpr const char *internal_errors[] = {
    "INTERNAL ERROR",     "internal urp",      "internal disaster", "internal foulup",
    "junk on end",        "corrupted program", "corrupted pointers", "memory corruption",
};

void check_request(const kuv_test::outcome &result, const std::string &index_path,
                   const std::string &before) {
    std::string problem = answer_problem(result.output);
    if (!problem.empty()) finding(problem, result.output);
    if (!result.ended) return;
    for (const char *internal : internal_errors)
        if (result.message.find(internal) != std::string::npos)
            finding("a consistency check fired: " + result.message);
    // Drawing the picture comes after the count, and may fail on memory.
    if (result.message.rfind("number_out:", 0) == 0) return;
    if (read_file(index_path) != before)
        finding("the request ended with \"" + result.message + "\" and changed the index file");
}

void finding(const std::string &what, const std::string &output) {
    fprintf(stderr, "FINDING: %s\n", what.c_str());
    if (!output.empty()) {
        fprintf(stderr, "answer (%zu bytes):", output.size());
        for (size_t i = 0; i < output.size() && i < 256; ++i)
            fprintf(stderr, " %02x", static_cast<unsigned char>(output[i]));
        fprintf(stderr, "\n");
    }
    abort();
}

} // namespace kuv_fuzz
