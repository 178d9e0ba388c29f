// Compile plus match, as every pattern test of a request does it, for the
// referer and browser patterns an index file typically holds, against
// 200-character request values.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pattern/regexp.h"
#include "pattern/regstr.h"

namespace {

// Brings every text to exactly 200 characters, filling a shorter one and cutting a longer one, so
// that times of different cases compare at equal length. The referer below has 109 characters of
// its own and gets 91 of the filler.
std::string padded(std::string text, char filler) {
    text.resize(200, filler);
    return text;
}

const std::string referer =
    padded("http://www.example.com/archive/2024/06/articles/counter-pictures/index.html"
           "?page=3&sort=date&lang=en&session=",
           'q');
const std::string search_referer =
    padded("https://www.google.com/search?q=web+access+counter+gif+digits&client=firefox-b-d"
           "&sca_esv=1&source=hp&ei=",
           'x');
const std::string browser =
    padded("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91 ",
           ' ');
const std::string crawler =
    padded("Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html) ", ' ');

// Holds a pointer to one of the strings above, which live as long as the program, so copying a
// case copies no text.
struct bench_case {
    const char *name;
    const char *pattern;
    const std::string *text;
};

// A miss costs differently by where it fails: the .org pattern matches the referer up to
// "example." and only then stops, while "MSIE" finds no place to start in the browser text. In the
// version case [0-9]+ takes "120" and [0-9.]* the "0.0.0" before " Safari".
const bench_case cases[] = {
    {"referer/anchored_site", "^https?://(www\\.)?example\\.com/", &referer},
    {"referer/anchored_site_miss", "^https?://(www\\.)?example\\.org/", &referer},
    {"referer/plain_site", "example\\.com", &referer},
    {"referer/search_engine", "(google|bing|yahoo)\\.[a-z]+/search", &search_referer},
    {"referer/dot_star", ".*google\\..*/search\\?", &search_referer},
    {"referer/dot_star_miss", ".*bing\\..*/search\\?", &referer},
    {"browser/mozilla", "^Mozilla/[45]\\.0", &browser},
    {"browser/msie_miss", "MSIE [5-9]\\.", &browser},
    {"browser/crawler", "(Googlebot|bingbot|Slurp)", &crawler},
    {"browser/crawler_miss", "(Googlebot|bingbot|Slurp)", &browser},
    {"browser/version", "Chrome/[0-9]+\\.[0-9.]* Safari", &browser},
};

void compile_and_match(benchmark::State &state, const bench_case &c) {
    for (auto _ : state) benchmark::DoNotOptimize(kuv::reg_strcmp(c.pattern, c.text->c_str()));
}

// Compiles once, outside the timed loop, so the gap to compile_and_match for the same case is
// roughly the cost of compiling.
void match_only(benchmark::State &state, const bench_case &c) {
    kuv::compiled_pattern *program = kuv::regcomp(c.pattern);
    for (auto _ : state) benchmark::DoNotOptimize(kuv::regexec(program, c.text->c_str()));
    std::free(program);
}

// The initializer runs for its side effect: the cases are registered during static initialization,
// each under two names, such as reg_strcmp/browser/mozilla and regexec/browser/mozilla.
const bool registered = [] {
    for (const bench_case &c : cases) {
        benchmark::RegisterBenchmark((std::string("reg_strcmp/") + c.name).c_str(), compile_and_match, c);
        benchmark::RegisterBenchmark((std::string("regexec/") + c.name).c_str(), match_only, c);
    }
    return true;
}();

} // namespace
