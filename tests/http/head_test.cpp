// The head of an answer, written before any picture.
#include <gtest/gtest.h>

#include <string>

#include "http/head.h"
#include "http/sink.h"
#include "support.h"

namespace {

// The server reads a CGI answer's head and takes bare line feeds; an nph
// answer's head goes to the client untouched, and HTTP ends its lines in
// CR LF, the extra header lines too, however many they are.
TEST(Head, NphHeadEndsEveryLineInCrLf) {
    struct row {
        const char *name;
        bool nph;
        const char *content_type;
        const char *extra_lines;
        std::string head; // after the content type and the no-cache lines
    };
    const row rows[] = {
        {"CGI", false, kuv::gif_content_type, nullptr, "\n"},
        {"CGI with two cookie lines", false, kuv::gif_content_type, "Set-Cookie: a=1\nSet-Cookie: b=2\n",
         "Set-Cookie: a=1\nSet-Cookie: b=2\n\n"},
        {"CGI server push", false, kuv::push_content_type, "Set-Cookie: a=1\n", "Set-Cookie: a=1\n\n"},
        {"nph", true, kuv::gif_content_type, nullptr, "\r\n"},
        {"nph with one cookie line", true, kuv::gif_content_type, "Set-Cookie: a=1\n", "Set-Cookie: a=1\r\n\r\n"},
        {"nph with two cookie lines", true, kuv::gif_content_type, "Set-Cookie: a=1\nSet-Cookie: b=2\n",
         "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"},
        {"nph with a line already in CR LF", true, kuv::gif_content_type, "Set-Cookie: a=1\r\n",
         "Set-Cookie: a=1\r\n\r\n"},
        {"nph server push", true, kuv::push_content_type, nullptr, "\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const kuv::http_head head{.nph = r.nph, .extra_lines = r.extra_lines};
        std::string out = kuv_test::capture([&] { kuv::head_save(kuv::answer, head, r.content_type); }).output;
        std::string lines = std::string(r.content_type) + kuv_test::no_cache_lines;
        EXPECT_EQ(out, r.nph ? "HTTP/1.0 200 OK\r\n" + kuv_test::crlf_lines(lines) + r.head : lines + r.head);
    }
}

} // namespace
