// Message pictures: the layout of error_out, the environment report with
// and without the query's restriction, and the failure exit of the program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fonts/characters.h"
#include "gif/stream.h"
#include "http/head.h"
#include "message/message.h"
#include "picture/compose.h"
#include "request/report.h"
#include "request/intake.h"
#include "support.h"


namespace {

// A character font whose every glyph differs from every other, so that a
// message reads back whatever glyphs the program ships: the top row of
// glyph g holds g in binary, the other rows one pattern, and the space is
// all background as in the real font. The checkerboard is the real one.
class MessageFont : public testing::Test {
protected:
    // The sheet is 112 by 66 pixels: 16 cells of 7 across and 6 rows of 11 down, so 96 cells. The
    // shipped pixels are copied first because cell 0 (the space) and cell 95 (the checkerboard)
    // must stay as they are; the loop replaces only the cells between them.
    void SetUp() override {
        glyphs.assign(kuv::characters.pixels, kuv::characters.pixels + 112 * 66);
        // Cell 17 lies in row 1, column 1, so its pixel (x, y) is at (11 + y) * 112 + 7 + x. Its
        // top row holds 7 at x = 0 and x = 4, since 17 is 10001 in binary. Seven pixels are enough
        // because the highest number here, 94, is below 128.
        for (int g = 1; g < 95; ++g)
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 7; ++x)
                    glyphs[((g / 16) * 11 + y) * 112 + (g % 16) * 7 + x] = static_cast<unsigned char>(
                        y == 0 ? ((g >> x) & 1) * 7 : (x + 2 * y) % 8);
        // Only the pixel pointer of the copied record changes; its other fields keep their shipped
        // values.
        font.pixels = glyphs.data();
        kuv::character_font = &font;
    }
    // The fixture owns font and glyphs, so the global pointer has to leave them before they are
    // destroyed. The tests below that want the shipped glyphs depend on this too.
    void TearDown() override { kuv::character_font = &kuv::characters; }

    struct shown {
        kuv_test::outcome result;
        kuv_test::decoded_gif gif;
        std::string text; // the picture read back
    };
    // Runs fn, which has to end the request, and takes its output apart: header, picture, then
    // text. The checks are EXPECT ones because gtest's ASSERT macros return without a value and
    // cannot stand in a function that returns something.
    static shown show(const std::function<void()> &fn) {
        shown s;
        s.result = kuv_test::capture(fn);
        EXPECT_TRUE(s.result.ended);
        kuv_test::answer answer = kuv_test::split_answer(s.result.output);
        EXPECT_EQ(answer.header, std::string("Content-type: image/gif\n") + kuv_test::no_cache_lines);
        s.gif = kuv_test::decode_gif(answer.body);
        EXPECT_TRUE(s.gif.ok) << s.gif.error;
        // The text stays empty unless there is exactly one frame, so a bad picture fails the
        // caller's comparison instead of making this read frames[0] out of range.
        if (s.gif.frames.size() == 1) s.text = kuv_test::read_message(s.gif.frames[0]);
        return s;
    }

    kuv::gif_image font = kuv::characters; // the real record, with the glyphs below
    // After SetUp font.pixels points into this vector, so it must not be resized while a test
    // runs.
    std::vector<unsigned char> glyphs;
};

// Eight colours of three bytes (red, green, blue), from black at index 0 to white at 7. The
// fixture's pixel values are indexes into this table, so they stay within 0 to 7.
const std::vector<uint8_t> character_palette = {
    0x00, 0x00, 0x00, 0x18, 0x18, 0x18, 0x5A, 0x5A, 0x5A, 0x84, 0x84, 0x84,
    0xA5, 0xA5, 0xA5, 0xCE, 0xCE, 0xCE, 0xEF, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF,
};

// Cycles through the 94 characters from '!' to '~', so index 94 gives '!' again. The space is left
// out, since a blank at the end of a picture could not be told from padding.
std::string letters(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += static_cast<char>('!' + i % 94);
    return text;
}

TEST_F(MessageFont, Layout) {
    struct row {
        const char *name;
        std::string message;
        int columns, rows;
        std::string shown; // the message as drawn and given to the exit hook
        std::string read;  // read back row after row
    };
    // Eight bytes give 4 columns by 2 rows. The tab, the newline, 0x7F and the two high bytes each
    // come out as the checkerboard, which reads back as 0x7F, while the exit hook gets the bytes
    // unchanged.
    const std::string odd_bytes("a\tb\nc\x7f\x80\xff", 8);
    // Up to 160 characters go on two rows of half the length, rounded up: 3 give 2 columns, 19
    // give 10. From 161 on the rows are 80 wide, so 161 need 3 rows, and what follows the 400th
    // character (5 full rows) is cut. The text that replaces an empty message has 26 characters,
    // hence 13 columns.
    const row rows[] = {
        {"one character", "A", 1, 2, "A", "A"},
        {"two: one over the other", "AB", 1, 2, "AB", "AB"},
        {"three: the first row one longer", "ABC", 2, 2, "ABC", "ABC"},
        {"empty", "", 13, 2, "(NULL string)( specified )", "(NULL string)( specified )"},
        {"ENV: No Environment", "ENV: No Environment", 10, 2, "ENV: No Environment",
         "ENV: No Environment"},
        {"160 characters", letters(160), 80, 2, letters(160), letters(160)},
        {"161 characters", letters(161), 80, 3, letters(161), letters(161)},
        {"400 characters", letters(400), 80, 5, letters(400), letters(400)},
        {"401 characters", letters(401), 80, 5, letters(400), letters(400)},
        {"past the format buffer", letters(5000), 80, 5, letters(400), letters(400)},
        {"control and high bytes", odd_bytes, 4, 2, odd_bytes, "a\x7f" "b\x7f" "c\x7f\x7f\x7f"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        shown s = show([&] { kuv::error_out("%s", r.message.c_str()); });
        EXPECT_EQ(s.result.message, r.shown);
        EXPECT_EQ(s.gif.signature, "GIF87a");
        EXPECT_EQ(s.gif.screen_width, r.columns * 7);
        EXPECT_EQ(s.gif.screen_height, r.rows * 11);
        EXPECT_EQ(s.gif.palette, character_palette);
        ASSERT_EQ(s.gif.frames.size(), 1u);
        EXPECT_FALSE(s.gif.frames[0].has_control);
        EXPECT_EQ(s.text, r.read);
    }
}

TEST_F(MessageFont, FormatsItsArgumentsAndNeverOutsideText) {
    // The last argument holds conversions of its own. They have to come out as plain characters,
    // which shows that the finished message is not used as a format a second time.
    EXPECT_EQ(show([] { kuv::error_out("%s(%d): %s", "kuv.idx", 12, "100%d%s%n"); }).text,
              "kuv.idx(12): 100%d%s%n");
}

TEST_F(MessageFont, StatusLineWhenNph) {
    kuv_test::reset_request_state();
    // The head is shared with other tests, so the flag is cleared again as soon as the output is
    // captured. Left on, it would put a status line before the header that show() expects.
    kuv_test::head.nph = true;
    kuv_test::outcome result = kuv_test::capture([] { kuv::error_out("%s", "x"); });
    kuv_test::head.nph = false;
    std::string head = std::string("HTTP/1.0 200 OK\nContent-type: image/gif\n") + kuv_test::no_cache_lines + "\n";
    // With position 0, rfind can match only at the very start, so a result of 0 means that the
    // output begins with this head and that the picture follows its blank line at once.
    EXPECT_EQ(result.output.rfind(kuv_test::crlf_lines(head) + "GIF87a", 0), 0u);
}

TEST(CharacterFont, CheckerboardGlyph) {
    const unsigned char *pixels = kuv::characters.pixels;
    // Cell 95 is in row 5, column 15, the last of the sheet. Pixels with an even x + y are 7 and
    // the others 0, so the top left corner is 7.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(pixels[(5 * 11 + y) * 112 + 15 * 7 + x], (x + y) % 2 ? 0 : 7) << x << "," << y;
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(pixels[y * 112 + x], 0) << "space " << x << "," << y;
}

// ---- The environment report ----

// Makes these entries the request's environment for the life of the object.
class scoped_environment {
public:
    // Builds a list in the form of environ: pointers to NAME=value strings, closed by a null
    // pointer. They point into the strings of store, so store must not change afterwards.
    explicit scoped_environment(std::vector<std::string> entries) : store(std::move(entries)) {
        for (std::string &entry : store) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
        saved = kuv_test::env.environment;
        kuv_test::env.environment = pointers.data();
    }
    // The old list is put back before store and pointers are destroyed, so the request's
    // environment is not left pointing at freed strings.
    ~scoped_environment() { kuv_test::env.environment = saved; }

private:
    std::vector<std::string> store;
    std::vector<char *> pointers;
    char **saved;
};

// Of these fifteen entries a query gets to see four: QUERY_STRING, HTTP_USER_AGENT, REMOTE_ADDR
// and HTTP_ACCEPT_LANGUAGE. Their order here is the order in which the whole report below expects
// them.
const std::vector<std::string> request_environment = {
    "SECRET_TOKEN=s3cr3t",  "QUERY_STRING=ENV=x",        "PATH=/usr/bin",
    "HTTP_COOKIE=session=k1", "HTTP_AUTHORIZATION=Basic z", "HTTP_PROXY_AUTHORIZATION=Basic y",
    "HTTP_USER_AGENT=Lynx", "EMPTY=",                    "REMOTE_ADDR=127.0.0.1",
    "HTTP_X_API_KEY=k9",    "HTTP_COOKIE2=c2",           "REMOTE_USER=bob",
    "REMOTE_IDENT=bob",     "PATH_TRANSLATED=/srv/www/a", "HTTP_ACCEPT_LANGUAGE=de",
};

TEST_F(MessageFont, OneVariable) {
    struct row {
        const char *name;
        bool query_only;
        const char *message;
    };
    // A withheld variable gets the same answer as one that is not set, so the reply does not tell
    // that it exists. EMPTY is set, and so shows its name with nothing after the sign.
    const row rows[] = {
        {"SECRET_TOKEN", false, "SECRET_TOKEN=s3cr3t"},
        {"EMPTY", false, "EMPTY="},
        {"UNSET_NAME", false, "ENV: \"UNSET_NAME\" Is Not Defined"},
        {"QUERY_STRING", true, "QUERY_STRING=ENV=x"},
        {"HTTP_USER_AGENT", true, "HTTP_USER_AGENT=Lynx"},
        {"REMOTE_ADDR", true, "REMOTE_ADDR=127.0.0.1"},
        {"SECRET_TOKEN", true, "ENV: \"SECRET_TOKEN\" Is Not Defined"},
        {"PATH", true, "ENV: \"PATH\" Is Not Defined"},
        {"HTTP_COOKIE", true, "ENV: \"HTTP_COOKIE\" Is Not Defined"},
        {"HTTP_AUTHORIZATION", true, "ENV: \"HTTP_AUTHORIZATION\" Is Not Defined"},
        {"HTTP_PROXY_AUTHORIZATION", true, "ENV: \"HTTP_PROXY_AUTHORIZATION\" Is Not Defined"},
        // Headers a proxy adds, the user's names and the server's paths.
        {"HTTP_X_API_KEY", true, "ENV: \"HTTP_X_API_KEY\" Is Not Defined"},
        {"HTTP_COOKIE2", true, "ENV: \"HTTP_COOKIE2\" Is Not Defined"},
        {"REMOTE_USER", true, "ENV: \"REMOTE_USER\" Is Not Defined"},
        {"REMOTE_IDENT", true, "ENV: \"REMOTE_IDENT\" Is Not Defined"},
        {"PATH_TRANSLATED", true, "ENV: \"PATH_TRANSLATED\" Is Not Defined"},
        {"HTTP_ACCEPT_LANGUAGE", true, "HTTP_ACCEPT_LANGUAGE=de"},
        {"HTTP_X_API_KEY", false, "HTTP_X_API_KEY=k9"},
        // getenv would find the cookie "session=k1" under this name.
        {"HTTP_COOKIE=session", true, "ENV: \"HTTP_COOKIE=session\" Is Not Defined"},
    };
    scoped_environment environment(request_environment);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << (r.query_only ? " from the query" : ""));
        shown s = show([&] { kuv::env_out(kuv_test::env, r.name, r.query_only); });
        EXPECT_EQ(s.result.message, r.message);
        EXPECT_EQ(s.text, r.message);
    }
}

// Each entry starts a row; the rows read back padded to the column count.
std::string report_text(const std::vector<std::string> &rows, size_t columns) {
    std::string text;
    // With 12 columns, "A=1" gets 9 blanks, so the next entry begins a new row. The subtraction is
    // unsigned and would wrap for a row longer than columns, so long entries have to be split by
    // the caller.
    for (const std::string &row : rows) text += row + std::string(columns - row.size(), ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// "V0000=x", "V0001=x", ...
std::vector<std::string> numbered_entries(int count) {
    std::vector<std::string> entries;
    // An entry takes seven characters and the closing zero. Numbers up to 9999 keep that width, on
    // which the expected 7 columns of the report below rest.
    char entry[16];
    for (int i = 0; i < count; ++i) {
        snprintf(entry, sizeof entry, "V%04d=x", i);
        entries.push_back(entry);
    }
    return entries;
}

// The first `kept` numbered entries and the note of how many were left out.
std::vector<std::string> cut_report(int kept, int left_out) {
    std::vector<std::string> rows = numbered_entries(kept);
    rows.push_back("ENV: " + std::to_string(left_out) + " More Entries Are Not Shown");
    return rows;
}

TEST_F(MessageFont, WholeEnvironment) {
    // 5 + 195 = 200 characters, which rows of 80 split into 80, 80 and 40.
    const std::string long_entry = "LONG=" + letters(195);
    struct row {
        const char *name;
        std::vector<std::string> environment;
        bool query_only;
        int columns, rows;
        std::vector<std::string> shown; // rows of 80 at most
    };
    // The picture is as wide as its longest row, 80 at most, and no higher than 200 rows. With 201
    // short entries 199 stay and the note takes the last row; its 33 characters then set the
    // width. After 198 entries the long one would need rows 199 to 201, so it is dropped and the
    // note makes 199.
    const row rows[] = {
        {"longest entry of 12; an empty one takes no row", {"A=1", "", "LONGNAME=xyz"}, false, 12, 2,
         {"A=1", "LONGNAME=xyz"}},
        {"an entry of 200 takes 3 rows", {long_entry, "B=2"}, false, 80, 4,
         {long_entry.substr(0, 80), long_entry.substr(80, 80), long_entry.substr(160), "B=2"}},
        {"from the query: request variables only", request_environment, true, 23, 4,
         {"QUERY_STRING=ENV=x", "HTTP_USER_AGENT=Lynx", "REMOTE_ADDR=127.0.0.1",
          "HTTP_ACCEPT_LANGUAGE=de"}},
        {"200 rows: all of them", numbered_entries(200), false, 7, 200, numbered_entries(200)},
        {"201 rows: 199 and a note", numbered_entries(201), false, 33, 200, cut_report(199, 2)},
        {"an entry that would pass the last row is left out",
         [&] { auto e = numbered_entries(198); e.push_back(long_entry); return e; }(), false, 33, 199,
         cut_report(198, 1)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scoped_environment environment(r.environment);
        shown s = show([&] { kuv::env_out(kuv_test::env, "", r.query_only); });
        // The report hands no message text to the exit hook, so its contents can be checked only
        // in the picture.
        EXPECT_EQ(s.result.message, "");
        EXPECT_EQ(s.gif.screen_width, r.columns * 7);
        EXPECT_EQ(s.gif.screen_height, r.rows * 11);
        EXPECT_EQ(s.text, report_text(r.shown, static_cast<size_t>(r.columns)));
        EXPECT_EQ(s.text.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(kuv_test::canvas.image.pixels, nullptr) << "the canvas is released";
    }
}

TEST_F(MessageFont, NothingToReport) {
    struct row {
        const char *name;
        std::vector<std::string> environment;
        bool query_only;
    };
    // In the last row entries exist but each is withheld from the query, and the answer has to be
    // the one for an empty environment.
    const row rows[] = {
        {"no environment", {}, false},
        {"only empty entries", {"", ""}, false},
        {"from the query, only secrets", {"SECRET_TOKEN=s3cr3t", "HTTP_COOKIE=a", "PATH=/bin"}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scoped_environment environment(r.environment);
        shown s = show([&] { kuv::env_out(kuv_test::env, "", r.query_only); });
        EXPECT_EQ(s.result.message, "ENV: No Environment");
        EXPECT_EQ(s.text, "ENV: No Environment");
    }
}

// The program's own exit: the message picture, then status 0, nothing on
// standard error. An empty request, run where no index directory lies,
// fails somewhere in its steps.
TEST(FailureExit, ProcessEndsWithStatusZeroAfterTheMessagePicture) {
    kuv_test::cgi_site scratch(nullptr);
    kuv_test::process_result run = scratch.run({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    kuv_test::answer answer = kuv_test::split_answer(run.out);
    EXPECT_EQ(answer.header, std::string("Content-type: image/gif\n") + kuv_test::no_cache_lines);
    kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.signature, "GIF87a");
    // Which step fails is left open, so the message itself is not compared; the height only has to
    // be a whole number of 11-pixel rows.
    EXPECT_EQ(gif.screen_height % 11, 0);
    EXPECT_EQ(answer.body.back(), '\x3B') << "flushed whole";
}

} // namespace

namespace {

// With the shipped glyphs: every printable character reads back in place.
TEST(ShippedCharacters, EveryPrintableCharacterReadsBack) {
    // These are the 94 printable characters without the space. Three copies joined by two spaces
    // make 284 characters, drawn in rows of 80, so the copies start at columns 0, 15 and 30 and
    // each character is read from different places.
    std::string printable;
    for (int c = 33; c < 127; ++c) printable += static_cast<char>(c);
    const std::string messages[] = {"No Permission To Use This Counter", printable,
                                    printable + " " + printable + " " + printable};
    for (const std::string &message : messages) {
        kuv_test::outcome result = kuv_test::capture([&] { kuv::error_out("%s", message.c_str()); });
        EXPECT_EQ(kuv_test::message_of(result.output), message);
    }
}

} // namespace
