#include "harness.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "driver/request.h"
#include "picture/answers.h"
#include "request/intake.h"

// The real functions behind the wrapped names (ld --wrap=NAME).
extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
void __real_free(void *pointer);
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
int __real_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
[[noreturn]] void __real__ZN3kuv8regerrorEPKc(const char *message); // kuv::regerror
}

namespace kuv_fuzz {
namespace {

// True while a run is in progress; the wrappers then keep account.
bool tracking = false;
// What the runs have allocated and not yet freed (with the sizes), and the
// descriptors a run has open. Allocated once and never destroyed: the wrappers
// may run during exit.
auto *live_blocks = new std::unordered_map<void *, size_t>;
auto *open_descriptors = new std::unordered_set<int>;
// The format of the modules' last formatted message (the failure exit's,
// when a run ends with one) and the pattern engine's last error: program
// texts, never outside text, so the checks below cannot be fooled by input.
const char *last_format = nullptr;
const char *last_pattern_error = nullptr;

void remember(void *pointer, size_t size) {
    if (!tracking || !pointer) return;
    tracking = false; // the map's own allocation must not be recorded
    (*live_blocks)[pointer] = size;
    tracking = true;
}

void forget(void *pointer) {
    if (tracking && pointer) live_blocks->erase(pointer);
}

bool in_modules(const void *address);

// Where open may reach during a run: the scratch directory, and nothing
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
    kuv_fuzz::remember(pointer, size);
    return pointer;
}
void *__wrap_calloc(size_t count, size_t size) {
    void *pointer = __real_calloc(count, size);
    kuv_fuzz::remember(pointer, count * size);
    return pointer;
}
void *__wrap_realloc(void *pointer, size_t size) {
    void *moved = __real_realloc(pointer, size);
    if (moved || size == 0) kuv_fuzz::forget(pointer);
    kuv_fuzz::remember(moved, size);
    return moved;
}
void __wrap_free(void *pointer) {
    kuv_fuzz::forget(pointer);
    __real_free(pointer);
}
// The modules open with two arguments only: they never create a file.
int __wrap_open(const char *path, int flags, ...) {
    bool from_request = kuv_fuzz::tracking && kuv_fuzz::in_modules(__builtin_return_address(0));
    if (from_request && !kuv_fuzz::allowed_path(path)) {
        errno = ENOENT;
        return -1;
    }
    int fd = __real_open(path, flags);
    if (from_request && fd >= 0) kuv_fuzz::open_descriptors->insert(fd);
    return fd;
}
int __wrap_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
    if (kuv_fuzz::tracking && kuv_fuzz::in_modules(__builtin_return_address(0)))
        kuv_fuzz::last_format = format;
    return __real_vsnprintf(buffer, size, format, args);
}
[[noreturn]] void __wrap__ZN3kuv8regerrorEPKc(const char *message) {
    kuv_fuzz::last_pattern_error = message;
    __real__ZN3kuv8regerrorEPKc(message);
}
int __wrap_close(int fd) {
    kuv_fuzz::open_descriptors->erase(fd);
    return __real_close(fd);
}
}

namespace kuv_fuzz {
namespace {

void no_pause(int) {}

struct memory_range {
    uintptr_t start;
    size_t size;
};

int find_load_bias(dl_phdr_info *info, size_t, void *bias) {
    *static_cast<uintptr_t *>(bias) = info->dlpi_addr;
    return 1; // the first object listed is the program itself
}

// What the symbol table of our own executable says of the program's
// modules: their writable static data (every data object of namespace kuv,
// mangled "_ZN3kuv...", function statics "_ZZN3kuv...") and their code.
struct module_symbols {
    std::vector<memory_range> statics, functions; // functions sorted by start
};

bool in_namespace_kuv(const char *name) {
    return strncmp(name, "_ZN3kuv", 7) == 0 || strncmp(name, "_ZZN3kuv", 8) == 0;
}

module_symbols read_module_symbols() {
    module_symbols found;
    uintptr_t bias = 0;
    dl_iterate_phdr(find_load_bias, &bias);
    std::string file = read_file("/proc/self/exe");
    auto *header = reinterpret_cast<const Elf64_Ehdr *>(file.data());
    auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const char *names = file.data() + sections[sections[i].sh_link].sh_offset;
        auto *symbols = reinterpret_cast<const Elf64_Sym *>(file.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym &symbol = symbols[k];
            if (symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF ||
                symbol.st_shndx >= header->e_shnum || !in_namespace_kuv(names + symbol.st_name))
                continue;
            memory_range range{bias + symbol.st_value, symbol.st_size};
            int type = ELF64_ST_TYPE(symbol.st_info);
            if (type == STT_FUNC) found.functions.push_back(range);
            else if (type == STT_OBJECT && (sections[symbol.st_shndx].sh_flags & SHF_WRITE))
                found.statics.push_back(range);
        }
    }
    if (found.statics.empty() || found.functions.empty())
        finding("the symbol table has no data or code of the modules");
    std::sort(found.functions.begin(), found.functions.end(),
              [](const memory_range &a, const memory_range &b) { return a.start < b.start; });
    return found;
}

const module_symbols &modules() {
    static const module_symbols symbols = read_module_symbols();
    return symbols;
}

// Whether code at address belongs to the program's modules (and not to the
// fuzzer, which opens and writes files of its own too).
bool in_modules(const void *address) {
    const std::vector<memory_range> &functions = modules().functions;
    auto at = reinterpret_cast<uintptr_t>(address);
    auto after = std::upper_bound(
        functions.begin(), functions.end(), at,
        [](uintptr_t value, const memory_range &function) { return value < function.start; });
    return after != functions.begin() && at < (after - 1)->start + (after - 1)->size;
}

// One word of the memory scanned for pointers. With the address sanitizer
// on, a symbol's size may take in the red zone behind its object; reading
// that is the point of a conservative scan, not an error.
__attribute__((no_sanitize_address, noinline)) uintptr_t load_word(uintptr_t at) {
    return *reinterpret_cast<const uintptr_t *>(at);
}

// The live blocks by address, for the scan.
struct block_index {
    std::vector<memory_range> blocks; // sorted by start
    uintptr_t lowest = 0, highest = 0; // bounds of all blocks, for a quick no
};

// Marks every live block that a pointer-sized word in range points into
// (or just past), and queues it to be scanned in turn.
void mark_from(const memory_range &range, const block_index &index,
               std::unordered_set<uintptr_t> &reached, std::vector<memory_range> &queue) {
    uintptr_t first = (range.start + 7) & ~uintptr_t{7};
    for (uintptr_t at = first; at + 8 <= range.start + range.size; at += 8) {
        uintptr_t word = load_word(at);
        if (word < index.lowest || word > index.highest) continue;
        auto block = std::upper_bound(
            index.blocks.begin(), index.blocks.end(), word,
            [](uintptr_t value, const memory_range &candidate) { return value < candidate.start; });
        if (block == index.blocks.begin()) continue;
        --block;
        if (word > block->start + block->size || !reached.insert(block->start).second) continue;
        queue.push_back(*block);
    }
}

// What the end of the process does for a request: closes its descriptors (the
// record locks go with them) and releases its heap. A block that the
// modules' static data still reaches, directly or through other blocks, is
// a cache that outlives a request and stays; the request records are reset
// first, so the copies they held are released.
void end_of_process() {
    for (int fd : *open_descriptors) __real_close(fd);
    open_descriptors->clear();
    if (live_blocks->empty()) return;
    kuv_test::reset_request_state();
    const std::vector<memory_range> &roots = modules().statics;
    block_index index;
    for (const auto &[pointer, size] : *live_blocks)
        index.blocks.push_back({reinterpret_cast<uintptr_t>(pointer), size});
    std::sort(index.blocks.begin(), index.blocks.end(),
              [](const memory_range &a, const memory_range &b) { return a.start < b.start; });
    index.lowest = index.blocks.front().start;
    index.highest = index.blocks.back().start + index.blocks.back().size;
    std::unordered_set<uintptr_t> reached;
    std::vector<memory_range> queue(roots);
    while (!queue.empty()) {
        memory_range range = queue.back();
        queue.pop_back();
        mark_from(range, index, reached, queue);
    }
    for (const memory_range &block : index.blocks)
        if (!reached.count(block.start)) {
            void *pointer = reinterpret_cast<void *>(block.start);
            live_blocks->erase(pointer);
            __real_free(pointer);
        }
}

kuv_test::outcome run_tracked(const std::function<void()> &fn) {
    modules(); // read before the first run, never inside one
    kuv_test::reset_request_state();
    kuv::pause_hook = no_pause;
    last_format = last_pattern_error = nullptr;
    tracking = true;
    kuv_test::outcome result = kuv_test::capture(fn);
    kuv::release_request_memory(kuv_test::memory); // a piece's request memory, before the end frees it all
    tracking = false;
    end_of_process();
    if (result.ended && !result.message.empty() && !last_format)
        finding("the harness did not see the format of the failure exit's message");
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
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) finding("cannot write " + path);
    if (size) fwrite(data, 1, size, file);
    fclose(file);
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    fclose(file);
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
    kuv::request_resources held;
    // end_request runs while the allocations are still tracked, on either
    // way out, as a process that serves more requests would run it.
    return run_tracked([&] {
        try {
            kuv::request_main(static_cast<int>(words.size()), argv.data(), held);
        } catch (...) {
            kuv::end_request(held);
            throw;
        }
        kuv::end_request(held);
    });
}

kuv_test::outcome run_piece(void (*fn)(void *), void *context) {
    return run_tracked([&] { fn(context); });
}

namespace {

// An nph answer's head ends its lines in CR LF; the server reads the head of
// any other, and there they end in a bare line feed.
constexpr char status_line[] = "HTTP/1.0 200 OK\r\n";
constexpr char gif_type[] = "Content-type: image/gif";
constexpr char push_type[] = "Content-type: multipart/x-mixed-replace;boundary=kuv.cgi";
constexpr char part_head[] = "--kuv.cgi\nContent-type: image/gif\n\n";
constexpr char closing_boundary[] = "--kuv.cgi--\n";
constexpr char json_type[] = "Content-type: application/json";

// Where the JSON string that begins with a quote at text[at] ends (past its
// closing quote), read by JSON's own rules rather than the writer's: no raw
// control byte, only JSON's escapes, and only whole UTF-8 sequences
// (RFC 3629: no overlong form, surrogate or code point past U+10FFFF);
// npos when it is no such string.
size_t json_string_end(const std::string &text, size_t at) {
    auto byte = [&](size_t index) -> unsigned char {
        return index < text.size() ? static_cast<unsigned char>(text[index]) : 0;
    };
    if (byte(at) != '"') return std::string::npos;
    for (size_t i = at + 1; i < text.size();) {
        unsigned char first = byte(i);
        if (first == '"') return i + 1;
        if (first < 0x20) return std::string::npos;
        if (first == '\\') {
            if (byte(i + 1) == 'u') {
                for (size_t digit = i + 2; digit < i + 6; ++digit)
                    if (!isxdigit(byte(digit))) return std::string::npos;
                i += 6;
            } else if (byte(i + 1) != 0 && strchr("\"\\/bfnrt", byte(i + 1))) {
                i += 2;
            } else {
                return std::string::npos;
            }
            continue;
        }
        if (first < 0x80) {
            ++i;
            continue;
        }
        uint32_t point = 0;
        size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
        if (length == 0 || first > 0xF4) return std::string::npos;
        point = first & (0x7F >> length);
        for (size_t next = 1; next < length; ++next) {
            if ((byte(i + next) & 0xC0) != 0x80) return std::string::npos;
            point = point << 6 | (byte(i + next) & 0x3F);
        }
        constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return std::string::npos;
        i += length;
    }
    return std::string::npos;
}

// A badge's JSON: the count's or an error's, on one line.
std::string badge_problem(const std::string &body) {
    const std::string start = "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":";
    if (body.compare(0, start.size(), start) != 0) return "the JSON answer does not begin as a badge";
    size_t end = json_string_end(body, start.size());
    if (end == std::string::npos) return "the badge's message is not a valid JSON string of UTF-8";
    std::string rest = body.substr(end);
    if (rest == ",\"color\":\"red\",\"isError\":true}\n") return "";
    if (rest == ",\"color\":\"blue\"}\n") return "";
    // The Color tag's ink: six lower-case hex digits.
    const std::string ink = ",\"color\":\"ffffff\"}\n";
    bool is_ink = rest.size() == ink.size();
    for (size_t i = 0; is_ink && i < ink.size(); ++i)
        is_ink = ink[i] == 'f' ? strchr("0123456789abcdef", rest[i]) && rest[i] : rest[i] == ink[i];
    if (is_ink) return "";
    return "the badge does not end with its colour";
}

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
    bool nph = starts_with(output, 0, "HTTP/");
    if (nph && !starts_with(output, 0, status_line)) return "the status line is not \"HTTP/1.0 200 OK\" in CR LF";
    size_t at = nph ? strlen(status_line) : 0;
    const char *blank_line = nph ? "\r\n\r\n" : "\n\n";
    size_t blank = output.find(blank_line, at);
    if (blank == std::string::npos) return "the answer has no end of header";
    size_t body_start = blank + strlen(blank_line);
    for (size_t feed = output.find('\n'); nph && feed < body_start; feed = output.find('\n', feed + 1))
        if (output[feed - 1] != '\r') return "a line of the nph head ends in a bare line feed";
    const std::string line_end = nph ? "\r\n" : "\n";
    std::string body = output.substr(body_start);
    if (starts_with(output, at, (push_type + line_end).c_str())) return push_problem(body);
    if (starts_with(output, at, (json_type + line_end).c_str())) return badge_problem(body);
    if (!starts_with(output, at, (gif_type + line_end).c_str())) return "the answer is not a GIF picture";
    return picture_problem(body);
}

bool consistency_check_fired() {
    static const char *const pattern_checks[] = {
        "internal urp",      "internal disaster",  "internal foulup",   "junk on end",
        "corrupted program", "corrupted pointers", "memory corruption", "NULL argument",
        "NULL parameter",
    };
    if (last_format && (strncmp(last_format, "INTERNAL ERROR", 14) == 0 ||
                        strncmp(last_format, "set_control: INTERNAL ERROR", 27) == 0))
        return true;
    for (const char *check : pattern_checks)
        if (last_pattern_error && strcmp(last_pattern_error, check) == 0) return true;
    return false;
}

void check_request(const kuv_test::outcome &result, const std::string &index_path,
                   const std::string &before) {
    std::string problem = answer_problem(result.output);
    if (!problem.empty()) finding(problem, result.output);
    if (!result.ended) return;
    if (consistency_check_fired())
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
