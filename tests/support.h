// Test support: run request code in-process with the answer captured, decode
// GIF answers with giflib (an independent decoder), read message pictures
// back into text, and run build/kuv.cgi as a real CGI process.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/head.h"
#include "index/lines.h"
#include "index/store.h"
#include "index/visit_filter.h"
#include "picture/compose.h"
#include "request/intake.h"
#include "request/settings.h"

namespace kuv_test {

// Thrown by the failure exit's test hook instead of ending the process.
struct request_ended : std::exception {
    std::string message;
    explicit request_ended(std::string text) : message(std::move(text)) {}
    const char *what() const noexcept override { return message.c_str(); }
};

// The failure exit as a test program has it: it throws request_ended. A
// test that reaches it outside capture() fails with the message, instead of
// ending the whole test program with status 0 as if it had passed.
[[noreturn]] void throwing_exit(const char *message);

// The request that in-process tests run step by step: its settings,
// environment and canvas, as the driver hands them to each step.
extern kuv::control settings;
extern kuv::cgi_env env;
extern kuv::counter_canvas canvas;
extern kuv::request_memory memory; // env.memory
extern kuv::http_head head;          // the failure exit's too, after reset_request_state
extern kuv::line_reader reader;
extern int script_line;
// The store of run_index_steps, on reader; it stays after the steps (closed).
extern kuv::counter_store store;

// Resets the request above (settings' defaults, env, canvas) as
// request_main's first steps do, so each test starts from a fresh request.
void reset_request_state();

// What a piece of request code wrote, and whether the failure exit ended it.
struct outcome {
    std::string output;  // every byte written through the output primitives
    bool ended = false;  // error_out was called
    std::string message; // its formatted message
};
// Runs fn with the output captured and error_out throwing request_ended.
outcome capture(const std::function<void()> &fn);

// Runs the index file's steps of a request in-process as the driver does:
// open_index and get_config, then between (settings that stand in for the
// query's, or a look at the stream), then update_count when count is set,
// and closes the file, also when the failure exit ended the steps.
outcome run_index_steps(const std::function<void(int)> &between = {}, bool count = true);
// What the count of run_index_steps handed up, as the driver's value would
// hold it; reset_request_state resets it.
extern kuv::visit_outcome counted_visit;

// An HTTP answer split at its first blank line ("\n\n", or "\r\n\r\n" in
// an nph answer).
struct answer {
    std::string header; // the header lines, each with its line end as written
    std::string body;
};
answer split_answer(const std::string &output);

struct gif_frame {
    int left = 0, top = 0, width = 0, height = 0;
    bool has_control = false;   // a graphic control extension precedes it
    int disposal = 0, delay = 0;
    int transparent_index = -1; // -1: none
    std::vector<uint8_t> pixels;
};
struct decoded_gif {
    bool ok = false;
    std::string error;
    std::string signature; // "GIF87a" or "GIF89a"
    int screen_width = 0, screen_height = 0, background = 0;
    std::vector<uint8_t> palette; // r, g, b per entry
    std::vector<gif_frame> frames;
};
// Decodes a whole GIF stream (the body of an answer) with giflib.
decoded_gif decode_gif(const std::string &bytes);

// Reads a message picture back into text, cell by cell against the
// character font; the checkerboard glyph reads as '\x7f', an unknown cell as
// '?'. Trailing blanks are dropped.
std::string read_message(const gif_frame &frame);
// Shortcut: decodes the answer's body and reads its message.
std::string message_of(const std::string &output);

// A finished CGI process.
struct process_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};
// Runs program with exactly the given environment (nothing inherited), the
// given arguments (argv[0] is program's own path unless argv0 is set), stdin
// text and working directory; in_child runs in the child just before exec
// (a resource limit, say).
process_result run_cgi(const std::map<std::string, std::string> &environment,
                       const std::vector<std::string> &args = {},
                       const std::string &input = "", const std::string &directory = "",
                       const std::string &program = KUV_CGI_PATH,
                       const std::string &argv0 = "",
                       const std::function<void()> &in_child = {});

// A child process that holds a record lock (F_WRLCK or F_RDLCK) on
// `length` bytes at offset of the file at path until release() or the
// object goes; pid is -1 when it could not take it. It ends by itself after
// 60 s.
struct lock_holder {
    pid_t pid = -1;
    int release_fd = -1;
    lock_holder(const std::string &path, off_t offset, off_t length, short type = F_WRLCK);
    void release();
    ~lock_holder();
    lock_holder(const lock_holder &) = delete;
    lock_holder &operator=(const lock_holder &) = delete;
};

// A fresh temporary directory, removed when the object goes.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;
};

// A site as a server lays it out: the program runs in cgi-bin/, where the
// built-in index name "../kuv_index/kuv.idx" finds kuv_index/kuv.idx.
struct cgi_site {
    temp_dir root;
    std::string cgi_bin = root.file("cgi-bin");
    // index: the text of kuv_index/kuv.idx; with none, no index directory.
    explicit cgi_site(const char *index = "#!kuv.cgi\n=COUNTer\n");
    // Index files by their name under kuv_index/.
    void write_index(const std::string &name, const std::string &text) const;
    std::string index(const std::string &name = "kuv.idx") const;
    // The program run in cgi-bin/ (run_cgi).
    process_result run(const std::map<std::string, std::string> &environment,
                       const std::vector<std::string> &args = {}, const std::string &input = "",
                       const std::string &program = KUV_CGI_PATH) const {
        return run_cgi(environment, args, input, cgi_bin, program);
    }
};

// Texts of every answer, as the program writes them.
// The three lines that keep proxies and browsers from keeping a counter.
constexpr char no_cache_lines[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\n"
                                  "Pragma: no-cache\n"
                                  "Expires: Thu, 01 Jan 1970 00:00:00 GMT\n";
// text with each line feed as CR LF: the head of an nph answer from the
// head the server reads.
std::string crlf_lines(const std::string &text);
// The day ("2026-12-26") that `when` falls on in a zone hours_east of UTC
// all year, as a period line names it.
std::string day_at_offset(time_t when, int hours_east);
// The answer to Help.
constexpr char help_listing[] =
    "kuv.cgi V0.83: ADDRess Animation BROWSER Color COUNTer DEBUG Delay DIgits ELSE ELSIF "
    "ENDIF ENVironment FALSE Help HOST IF INCrement Index INITial Location Mode Number Offset "
    "OPTion Progress RANdom REFerer RESTRICTion Transparent TRUE Unit Width";

} // namespace kuv_test
