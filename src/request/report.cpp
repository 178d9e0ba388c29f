// The reports: the help listing, DEBUG and ENVironment.
#include "request/report.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fonts/characters.h"
#include "message/message.h"
#include "request/env_filter.h"
#include "request/intake.h"
#include "request/period.h"
#include "request/settings.h"
#include "request/tags.h"
#include "request/version.h"


namespace kuv {

// ---- The help listing ----

static int upper(char ch) { return toupper(static_cast<unsigned char>(ch)); }
static int lower(char ch) { return tolower(static_cast<unsigned char>(ch)); }

// Joins a shorter spelling into the help name of a longer one: "A" and
// "ANimation" give "Animation", so the upper-case letters shown are the
// shortest word taken.
static const char *merge_help_name(request_memory &memory, const char *current, const char *spelling) {
    size_t length = strlen(current);
    for (size_t n = 0; n < length; ++n)
        if (upper(current[n]) != static_cast<unsigned char>(spelling[n]))
            error_out("INTERNAL ERROR: help_out: Tag Table \"%s\" Is Corrupted", spelling);
    char *merged = new_str(memory, spelling);
    memcpy(merged, current, length);
    for (char *rest = merged + length; *rest; ++rest) *rest = static_cast<char>(lower(*rest));
    return merged;
}

// The shortest spelling merged into each longer one, up to the main one.
static const char *help_name(request_memory &memory, const tag_row &row) {
    int last = 0;
    while (last + 1 < 3 && row.spellings[last + 1]) ++last;
    const char *name = row.spellings[last];
    for (int i = last - 1; i >= 0; --i) name = merge_help_name(memory, name, row.spellings[i]);
    return name;
}

void help_out(request_memory &memory) {
    char listing[400];
    int length = snprintf(listing, sizeof listing, "%s:", version);
    for (const tag_row &row : tag_rows) {
        if (!row.in_help) continue;
        length += snprintf(listing + length, sizeof listing - static_cast<size_t>(length),
                           " %s", help_name(memory, row));
    }
    report_out("%s", listing);
}

// ---- DEBUG ----

static const char *yes_no_text(int flag) { return flag ? "YES" : "NO"; }
static const char *text_or_empty(const char *text) { return text ? text : ""; }

void debug_out(const control &settings, const cgi_env &env, const char *word) {
    const control &c = settings; // short: every case below reads it
    const tag_row &row = tag_of(tag_search(word));
    const char *name = row.debug_name;
    switch (row.debug) {
    case shows::address:
        if (env.address6.present) {
            ipv6_text_buffer text;
            report_out("%s: %s", name, ipv6_text(env.address6, text));
        }
        report_out("%s: %d.%d.%d.%d", name, env.address[0], env.address[1], env.address[2],
                  env.address[3]);
    case shows::animation:
        report_out("%s: %s", name, c.*row.field ? "GIF89a animation" : "Server Push");
    case shows::text: report_out("%s: \"%s\"", name, text_or_empty(env.*row.text));
    case shows::color:
        if (c.*row.field < 0) report_out("%s: (Not Present)", name);
        report_out("%s: Foreground=%06lX, Background=%06lX", name,
                  static_cast<unsigned long>(c.*row.field & 0xFFFFFF),
                  static_cast<unsigned long>(c.*row.second & 0xFFFFFF));
    case shows::delay: report_out("%s: First=%dms, Rest=%dms", name, c.*row.field, c.*row.second);
    case shows::number: report_out("%s: %d", name, c.*row.field);
    case shows::yes_no: report_out("%s: \"%s\"", name, yes_no_text(c.*row.field));
    case shows::location:
        if (!c.location) report_out("%s: (Not Present)", name);
        report_out("%s: \"%s\"", name, c.location);
    case shows::json_word: report_out("%s: \"%s\"", name, json_words[c.*row.field]);
    case shows::period: report_out("%s: \"%s\"", name, period_word(c.*row.field));
    case shows::zone: report_out("%s: \"%s\"", name, c.zone ? c.zone : "UTC");
    case shows::word: break;
    }
    report_out("%s", word); // words that name no setting answer with themselves
}

// ---- ENVironment ----

static bool entry_shown(const char *entry, bool query_only) {
    return !query_only || is_request_variable(entry, strcspn(entry, "="));
}

[[noreturn]] static void variable_out(const cgi_env &env, const char *name, bool query_only) {
    const char *value = environment_value(env.environment, name);
    if (!value || (query_only && !is_request_variable(name, strlen(name))))
        report_out("ENV: \"%s\" Is Not Defined", name);
    report_out("%s=%s", name, value);
}

// The shown entries of the environment, in its order, ending in a null.
static char **shown_entries(const cgi_env &env, bool query_only) {
    char *const *environment = env.environment;
    size_t total = 0;
    while (environment && environment[total]) ++total;
    // In the request's memory: a process that serves more requests gets it back.
    char **entries = static_cast<char **>(request_alloc(*env.memory, (total + 1) * sizeof(char *), "env_out"));
    size_t kept = 0;
    for (size_t i = 0; i < total; ++i)
        if (entry_shown(environment[i], query_only)) entries[kept++] = environment[i];
    entries[kept] = nullptr;
    return entries;
}

// The rows an entry takes in the report.
static size_t rows_of(const char *entry) {
    return (strlen(entry) + message_columns - 1) / message_columns;
}

// The whole-environment report draws at most this many rows (560 x 2200
// pixels, an answer of under 2 MB); a real environment needs a few dozen.
constexpr size_t report_rows = 200;

// Cuts the entries where they would pass report_rows, keeping the last row
// for a note of how many were left out.
static void cut_entries(request_memory &memory, char **entries) {
    size_t rows = 0, count = 0;
    while (entries[count]) rows += rows_of(entries[count++]);
    if (rows <= report_rows) return;
    size_t kept = 0;
    for (rows = rows_of(entries[0]); rows < report_rows; rows += rows_of(entries[kept])) ++kept;
    constexpr size_t note_size = 64;
    char *note = static_cast<char *>(request_alloc(memory, note_size, "env_out"));
    snprintf(note, note_size, "ENV: %zu More Entries Are Not Shown", count - kept);
    entries[kept] = note;
    entries[kept + 1] = nullptr;
}

void env_out(const cgi_env &env, const char *name, bool query_only) {
    if (*name) variable_out(env, name, query_only);
    char **entries = shown_entries(env, query_only);
    cut_entries(*env.memory, entries);
    size_t longest = 0, rows = 0;
    for (char **entry = entries; *entry; ++entry) {
        size_t length = strlen(*entry);
        if (length > longest) longest = length;
        rows += rows_of(*entry);
    }
    if (rows == 0) report_out("ENV: No Environment");
    size_t columns = longest < message_columns ? longest : message_columns;
    gif_image picture = *character_font;
    size_t bytes = columns * glyph_width * rows * glyph_height;
    picture.pixels = static_cast<unsigned char *>(malloc(bytes));
    if (!picture.pixels) error_out("env_out: Cannot Allocate Memory");
    str2image(picture, entries, static_cast<int>(columns), static_cast<int>(rows));
    picture_answer(*failure_head, picture); // a report ends the request as a message does
    free(picture.pixels);
    error_exit("");
    std::exit(0);
}

} // namespace kuv
