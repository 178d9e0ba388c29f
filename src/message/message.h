// Message pictures and the failure exit.
//
// The program never answers with text unless the site owner asks for JSON.
// Every failure and every report a request asks for is answered with a GIF
// picture of the message in the 7 x 11 character font (a failure, where the
// request asked for JSON, with a JSON badge), and the process then ends with
// exit status 0.
#pragma once

#include "gif/picture.h"
#include "http/head.h"

namespace kuv {

// The widest row of a message picture, in characters.
constexpr int message_columns = 80;

// Draws strings into picture, each starting on a fresh row and wrapping
// after `columns` characters; sets picture.width and picture.height to the
// grid and fills it with the background first. `strings` ends with a null
// entry.
// REQUIRES: picture is a copy of *character_font whose pixels hold at least
// columns * 7 * lines * 11 bytes; columns >= 1. Characters that would fall
// below `lines` rows are not drawn.
void str2image(gif_image &picture, const char *const *strings, int columns, int lines);

// Writes a whole answer of one picture to the answer's sink: the head of an
// image/gif answer (http/head.h, from head), then the picture's GIF stream.
// Every still picture leaves through here: a message, a report, a counter
// that does not roll.
void picture_answer(const http_head &head, const gif_image &picture);

// The head the failure exit writes: the one way it reaches the request it
// ends. error_out is called from every depth of a request, where no step
// has the head to hand it, so request_main points this at its request's
// head for as long as the request runs (and end_request back at a plain
// one: no status line, no extra lines). A report, which ends the request
// as a message does, goes out with it too. A named seam (README.md,
// "Process-wide state").
extern const http_head *failure_head;
inline constexpr http_head plain_head{};

// The failure exit. Formats the message (cut to 1023 characters, then to
// 400; an empty one reads "(NULL string)( specified )"), writes it as a
// GIF87a picture to the answer's sink, with the head of failure_head, from a
// canvas in its own frame (it allocates nothing), then calls error_exit with
// the message as drawn. Where failure_head says JSON, the message goes out
// as the JSON badge of an error instead (http/json.h: "color":"red",
// "isError":true), with the head of application/json. Outside text is
// passed only as an argument, never as the format.
[[noreturn]] void error_out(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
// A report's one-line answer (DEBUG, ENVironment's one variable, Help): as
// error_out, but always the picture: a report is for the site owner's
// eyes, and JSON asks only for the count's form.
[[noreturn]] void report_out(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// What the message routines do after writing the answer; the message they
// pass lives only while the hook runs. The program's hook
// ends the answer (answer.finish(): the gathered bytes sent and standard
// output closed, http/sink.h) and exits with status 0; test programs install
// one that throws. A hook that returns is followed by exit(0). A named seam
// (README.md, "Process-wide state").
using exit_hook = void (*)(const char *message);
extern exit_hook error_exit;

} // namespace kuv
