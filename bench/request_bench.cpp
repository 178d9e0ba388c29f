// The steps of a request that run on every hit, one at a time: the LZW code
// stream of a counter picture (80 x 16, a 5-digit counter, and 800 x 160),
// tag lookup, setting a value, and the script of a 50-line index file. The
// pattern tests a script makes are in regexp_bench.cpp.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gif/lzw.h"
#include "index/script.h"
#include "request/intake.h"
#include "request/settings.h"
#include "request/tags.h"

namespace {

// Pixels as a counter picture has them: runs of background with edge
// levels and ink between, in 8 grey levels.
std::vector<unsigned char> counter_pixels(size_t width, size_t height) {
    std::vector<unsigned char> pixels(width * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>((i * 7 / 5 + i / width) % 11 < 4 ? (i % 7) + 1 : 0);
    return pixels;
}

void BM_convert(benchmark::State &state) {
    const size_t width = static_cast<size_t>(state.range(0)), height = static_cast<size_t>(state.range(1));
    std::vector<unsigned char> pixels = counter_pixels(width, height);
    std::string output;
    output.reserve(pixels.size() * 2 + 1024);
    kuv::set_output_capture(&output);
    kuv::lzw_coder coder;
    for (auto _ : state) {
        output.clear();
        benchmark::DoNotOptimize(
            kuv::convert(kuv::answer, coder, 3, pixels.data(), static_cast<uint32_t>(pixels.size())));
    }
    kuv::set_output_capture(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
    state.counters["code_bytes"] = static_cast<double>(output.size());
}
BENCHMARK(BM_convert)->Args({80, 16})->Args({800, 160});

// Words as queries and scripts write them: whole spellings, abbreviations,
// other cases, and words that are no tag.
void BM_tag_search(benchmark::State &state) {
    static const char *const words[] = {
        "Width", "Location", "COUNTer", "REFerer", "Transparent", "DIgits",
        "RESTRICT", "inc", "animation", "ENV", "Unit", "Frobnicate", "",
    };
    for (auto _ : state)
        for (const char *word : words) benchmark::DoNotOptimize(kuv::tag_search(word));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(words)));
}
BENCHMARK(BM_tag_search);

// The request the benchmarks run steps of.
static kuv::control bench_settings;
static kuv::cgi_env bench_env;
static kuv::line_reader bench_reader;
static kuv::request_memory bench_memory;
static int bench_script_line;

// One value of each kind of setting: numbers, ranges, colours, delays,
// yes-or-no words, a location.
void BM_set_control(benchmark::State &state) {
    struct setting {
        int tag;
        const char *value;
    };
    static const setting settings[] = {
        {kuv::TAG_WIDTH, "6"},           {kuv::TAG_DIGITS, "2"},
        {kuv::TAG_COLOR, "FF0000 000000"}, {kuv::TAG_DELAY, "100,50"},
        {kuv::TAG_TRANSPARENT, "yes"},   {kuv::TAG_PROGRESS, "no"},
        {kuv::TAG_LOCATION, "/diary/index.html"}, {kuv::TAG_INCREMENT, "1"},
        {kuv::TAG_OFFSET, "2"},          {kuv::TAG_UNIT, "16"},
    };
    kuv::control_defaults(bench_settings);
    for (auto _ : state)
        for (const setting &one : settings)
            kuv::set_control(bench_settings, kuv::qname, one.tag, one.value);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(settings)));
}
BENCHMARK(BM_set_control);

// A site's index file of 50 lines: settings for every page, a referer
// section, an IF block on the browser and one on the mode, a client
// section, then the counter lines.
constexpr char index_50_lines[] =
    "#!kuv.cgi counters of www.example.com\n"
    "; settings for every page\n"
    "=Width\n6\n"
    "=DIgits\n1\n"
    "=Location\n/index.html\n"
    "=Transparent\nyes\n"
    "=Offset\n0\n"
    "; only our own pages may show a counter\n"
    "=REFerer\n"
    "^https?://(www\\.)?example\\.com/\n"
    "^http://localhost/\n"
    "=Color\nFFFFFF 000000\n"
    "=IF=BROWSER\n"
    "MSIE [4-6]\\.\n"
    "Mozilla/[34]\\.\n"
    "=Progress\nno\n"
    "=ELSIF=ENVironment=HTTP_ACCEPT\n"
    "image/gif\n"
    "=Progress\nyes\n"
    "=ELSE\n"
    "=ANimation\nG\n"
    "=ENDIF\n"
    "=IF=Mode\n1\n"
    "=DELay\n100,50\n"
    "=ENDIF\n"
    "=ADDRess\n"
    "192.168.*.*\n"
    "10.[0-63].*.*\n"
    "; our own machines do not count\n"
    "=INCrement\n0\n"
    "=COUNTer\n"
    "0000000041 /index.html\n"
    "0000000007 /diary/\n"
    "0000001234 /photos/\n"
    "0000000099 /links.html\n"
    "0000000003 /guestbook/\n"
    "0000000560 /diary/2024/\n"
    "0000000012 /contact.html\n";

void BM_script_50_lines(benchmark::State &state) {
    char path[] = "/tmp/kuv-bench-XXXXXX";
    int fd = mkstemp(path);
    if (write(fd, index_50_lines, strlen(index_50_lines)) != static_cast<ssize_t>(strlen(index_50_lines)))
        state.SkipWithError("cannot write the index file");
    bench_env = kuv::cgi_env{};
    bench_env.memory = &bench_memory;
    bench_env.index = path;
    bench_env.referer = "http://www.example.com/diary/2024/06/index.html";
    bench_env.browser = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
    bench_env.host = "pc20.example.com";
    bench_env.address[0] = 192, bench_env.address[1] = 168, bench_env.address[2] = 1;
    bench_env.address[3] = 20;
    for (auto _ : state) {
        kuv::control_defaults(bench_settings);
        kuv::counter_store store = kuv::store_on(fd, bench_reader);
        kuv::get_config(store, bench_script_line, bench_settings, bench_env); // reads from the first byte
    }
    close(fd);
    unlink(path);
    kuv::release_request_memory(bench_memory);
}
BENCHMARK(BM_script_50_lines);

} // namespace
