// charfont: the character font, message pictures and the failure exit.
//
// The program never answers with text. Every failure and every report a
// request asks for is answered with a GIF picture of the message in the
// 7 x 11 character font, and the process then ends with exit status 0.
#pragma once

namespace kuv {

// The character font: 96 glyphs of 7 x 11 pixels for the codes 32..127,
// 16 across and 6 down (112 x 66 pixels). Glyph 95 is a checkerboard, drawn
// for every byte outside 32..126.
struct gif_image;
extern gif_image characters;

// Draws strings into image, each starting on a fresh row and wrapping after
// `columns` characters; sets image.width and image.height to the grid and
// fills it with the background first. `strings` ends with a null entry.
// REQUIRES: image is a copy of characters whose pixels hold at least
// columns * 7 * lines * 11 bytes; columns >= 1. Characters that would fall
// below `lines` rows are not drawn.
void str2image(const char *const *strings, int columns, int lines);

// The failure exit. Formats the message (cut to 1023 characters, then to
// 400; an empty one reads "(NULL string)( specified )"), writes it as a
// GIF87a picture through save_main into a static canvas (it allocates
// nothing), then calls error_exit with the message as drawn. Outside text
// is passed only as an argument, never as the format.
[[noreturn]] void error_out(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// The ENVironment report: one variable ("NAME=value", or "ENV: \"NAME\" Is
// Not Defined") or, for an empty name, the whole environment, one entry per
// row ("ENV: No Environment" when nothing is left to show); past 200 rows the
// last row says how many entries were left out. With query_only, as when a
// request's query or a foreign index file asks for it, only the variables of
// query_may_show are shown and every other variable counts as unset. The
// whole report ends through error_exit with an empty message.
[[noreturn]] void env_out(const char *name, bool query_only = false);

// True for the variables a query's report may show: the CGI/1.1 variables
// but PATH_TRANSLATED, REMOTE_IDENT and REMOTE_USER, and the headers
// HTTP_ACCEPT, HTTP_ACCEPT_LANGUAGE, HTTP_HOST, HTTP_REFERER, HTTP_USER_AGENT.
bool query_may_show(const char *name);

// What the message routines do after writing the answer. The program's hook
// flushes standard output and exits with status 0; tests install one that
// throws. A hook that returns is followed by exit(0).
using exit_hook = void (*)(const char *message);
extern exit_hook error_exit;

} // namespace kuv
