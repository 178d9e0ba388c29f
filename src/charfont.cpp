// charfont: the character font, message pictures and the failure exit.
//
// A message picture is the message laid out in 7 x 11 glyph cells, edge to
// edge, on the font's black field: up to 160 characters in two rows split in
// the middle, longer messages (cut to 400) in rows of 80. Its answer is a
// plain GIF87a picture with the font's own grey colour table.
#include "charfont.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "getput.h"
#include "kuv.h"

extern char **environ;

namespace kuv {

#include "charfont_glyphs.inc"

namespace {

constexpr int glyph_width = 7, glyph_height = 11, glyphs_across = 16;
constexpr int checkerboard = 95; // drawn for every byte outside 32..126
constexpr size_t message_limit = 400;
constexpr int message_columns = 80, message_rows = 5;
// The whole-environment report draws at most this many rows (560 x 2200
// pixels, an answer of under 2 MB); a real environment needs a few dozen.
constexpr size_t report_rows = 200;

unsigned char character_color_table[24] = {
    0x00, 0x00, 0x00, 0x18, 0x18, 0x18, 0x5A, 0x5A, 0x5A, 0x84, 0x84, 0x84,
    0xA5, 0xA5, 0xA5, 0xCE, 0xCE, 0xCE, 0xEF, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF,
};

// The failure exit draws here and never allocates, so it still works when
// memory has run out: exactly the largest message picture, 560 x 55.
unsigned char error_pixel[message_columns * glyph_width * message_rows * glyph_height];

} // namespace

// A still, opaque GIF87a strip with an eight-entry colour table
// (color_bits 2 and colormap_size 2: three bits, 2^3 entries).
gif_image characters = {
    .gif89 = 0, .left = 0, .top = 0, .width = 112, .height = 66, .interlace = 0,
    .aspect = 0, .background = 0, .color_bits = 2, .sort = 0, .has_colormap = 1,
    .colormap_size = 2, .transparent = 0, .transparent_index = 0, .disposal = 0,
    .delay = 0, .colormap = character_color_table, .pixels = character_pixel,
};

static void exit_process(const char *) {
    gflush();
    std::exit(0);
}
exit_hook error_exit = exit_process;

static int glyph_of(char c) {
    int code = static_cast<signed char>(c);
    return code >= 32 && code <= 127 ? code - 32 : checkerboard;
}

static void draw_glyph(int glyph, int column, int row) {
    const unsigned char *source = characters.pixels +
                                  (glyph / glyphs_across) * glyph_height * characters.width +
                                  (glyph % glyphs_across) * glyph_width;
    unsigned char *target = image.pixels + static_cast<size_t>(row) * glyph_height * image.width +
                            column * glyph_width;
    for (int y = 0; y < glyph_height; ++y)
        memcpy(target + y * image.width, source + y * characters.width, glyph_width);
}

void str2image(const char *const *strings, int columns, int lines) {
    image.width = static_cast<uint32_t>(columns * glyph_width);
    image.height = static_cast<uint32_t>(lines * glyph_height);
    memset(image.pixels, image.background, static_cast<size_t>(image.width) * image.height);
    int row = 0;
    for (; row < lines && *strings; ++strings) {
        size_t length = strlen(*strings);
        for (size_t i = 0; i < length; ++i) {
            int line = row + static_cast<int>(i / columns);
            if (line >= lines) break; // never past the canvas
            draw_glyph(glyph_of((*strings)[i]), static_cast<int>(i % columns), line);
        }
        row += static_cast<int>((length + columns - 1) / columns);
    }
}

void error_out(const char *format, ...) {
    static char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (message[0] == '\0') strcpy(message, "(NULL string)( specified )");
    size_t length = strlen(message);
    if (length > message_limit) message[length = message_limit] = '\0';
    int lines = static_cast<int>((length + message_columns - 1) / message_columns);
    int columns = message_columns;
    if (lines <= 2) {
        columns = static_cast<int>((length + 1) / 2);
        lines = 2;
    }
    image = characters;
    image.pixels = error_pixel;
    const char *const strings[] = {message, nullptr};
    str2image(strings, columns, lines);
    save_main();
    error_exit(message);
    std::exit(0);
}

// ---- The environment report ----

// What a report asked for by the query (or written in a foreign index file)
// may show: the request's own CGI variables and the headers every browser
// sends. Everything else may be a secret: the server's own settings, the
// client's credentials and cookies, and whatever header a proxy adds.
constexpr const char *shown_variables[] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",       "CONTENT_TYPE",    "GATEWAY_INTERFACE",
    "PATH_INFO",       "QUERY_STRING",         "REMOTE_ADDR",     "REMOTE_HOST",
    "REQUEST_METHOD",  "SCRIPT_NAME",          "SERVER_NAME",     "SERVER_PORT",
    "SERVER_PROTOCOL", "SERVER_SOFTWARE",      "HTTP_ACCEPT",     "HTTP_ACCEPT_LANGUAGE",
    "HTTP_HOST",       "HTTP_REFERER",         "HTTP_USER_AGENT",
};

static bool is_request_variable(const char *name, size_t length) {
    for (const char *known : shown_variables)
        if (strlen(known) == length && strncmp(name, known, length) == 0) return true;
    return false;
}

bool query_may_show(const char *name) { return is_request_variable(name, strlen(name)); }

static bool entry_shown(const char *entry, bool query_only) {
    return !query_only || is_request_variable(entry, strcspn(entry, "="));
}

[[noreturn]] static void variable_out(const char *name, bool query_only) {
    const char *value = getenv(name);
    if (!value || (query_only && !is_request_variable(name, strlen(name))))
        error_out("ENV: \"%s\" Is Not Defined", name);
    error_out("%s=%s", name, value);
}

// The shown entries of the environment, in its order, ending in a null.
static char **shown_entries(bool query_only) {
    size_t total = 0;
    while (environ && environ[total]) ++total;
    char **entries = static_cast<char **>(malloc((total + 1) * sizeof(char *)));
    if (!entries) error_out("env_out: Cannot Allocate Memory");
    size_t kept = 0;
    for (size_t i = 0; i < total; ++i)
        if (entry_shown(environ[i], query_only)) entries[kept++] = environ[i];
    entries[kept] = nullptr;
    return entries;
}

// The rows an entry takes in the report.
static size_t rows_of(const char *entry) {
    return (strlen(entry) + message_columns - 1) / message_columns;
}

// Cuts the entries where they would pass report_rows, keeping the last row
// for a note of how many were left out.
static void cut_entries(char **entries) {
    size_t rows = 0, count = 0;
    while (entries[count]) rows += rows_of(entries[count++]);
    if (rows <= report_rows) return;
    size_t kept = 0;
    for (rows = rows_of(entries[0]); rows < report_rows; rows += rows_of(entries[kept])) ++kept;
    static char note[64];
    snprintf(note, sizeof note, "ENV: %zu More Entries Are Not Shown", count - kept);
    entries[kept] = note;
    entries[kept + 1] = nullptr;
}

void env_out(const char *name, bool query_only) {
    if (*name) variable_out(name, query_only);
    char **entries = shown_entries(query_only);
    cut_entries(entries);
    size_t longest = 0, rows = 0;
    for (char **entry = entries; *entry; ++entry) {
        size_t length = strlen(*entry);
        if (length > longest) longest = length;
        rows += rows_of(*entry);
    }
    if (rows == 0) error_out("ENV: No Environment");
    size_t columns = longest < message_columns ? longest : message_columns;
    image = characters;
    size_t bytes = columns * glyph_width * rows * glyph_height;
    image.pixels = static_cast<unsigned char *>(malloc(bytes));
    if (!image.pixels) error_out("env_out: Cannot Allocate Memory");
    str2image(entries, static_cast<int>(columns), static_cast<int>(rows));
    save_main();
    free(image.pixels);
    free(entries);
    image.pixels = nullptr;
    error_exit("");
    std::exit(0);
}

} // namespace kuv
