// The head of an answer.
#include "http/head.h"

namespace kuv {


namespace {

// Image proxies and browsers would otherwise keep a counter picture and show
// a frozen count.
constexpr char no_cache_lines[] =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\n"
    "Pragma: no-cache\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\n";
constexpr char status_line[] = "HTTP/1.0 200 OK\n";

// The head of an nph answer goes to the client as it is, and HTTP ends its
// lines in CR LF; a CGI answer's head is read by the server, which takes a
// bare line feed, so it keeps the shorter form. A line feed that already
// follows a CR is left alone.
void head_text(sink &out, bool nph, const char *text) {
    if (!nph) return out.put_text(text);
    for (char previous = '\0'; *text != '\0'; previous = *text++) {
        if (*text == '\n' && previous != '\r') out.put('\r');
        out.put(*text);
    }
}

} // namespace

void head_save(sink &out, const http_head &head, const char *content_type) {
    if (head.nph) head_text(out, true, status_line);
    head_text(out, head.nph, content_type);
    head_text(out, head.nph, no_cache_lines);
    if (head.extra_lines) head_text(out, head.nph, head.extra_lines);
    head_text(out, head.nph, "\n");
}

} // namespace kuv
