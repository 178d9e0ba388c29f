// param: tag words, request intake, control settings and query application.
//
// Every setting, selector and keyword is a tag: a word naming one of 32 tag
// ids. The query string (applied here) and the index file's script
// (getput.h) use the same words and the same set_control.
#pragma once

#include <cstdint>

namespace kuv {

// Tag ids, in the order of the help listing; tags from help_tags on are
// extensions that the listing leaves out. TAG_NONE: no tag found.
constexpr int TAG_ADDRESS = 0, TAG_ANIMATION = 1, TAG_BROWSER = 2, TAG_COLOR = 3,
              TAG_COUNTER = 4, TAG_DEBUG = 5, TAG_DELAY = 6, TAG_DIGITS = 7,
              TAG_ELSE = 8, TAG_ELSIF = 9, TAG_ENDIF = 10, TAG_ENVIRONMENT = 11,
              TAG_FALSE = 12, TAG_HELP = 13, TAG_HOST = 14, TAG_IF = 15,
              TAG_INCREMENT = 16, TAG_INDEX = 17, TAG_INITIAL = 18,
              TAG_LOCATION = 19, TAG_MODE = 20, TAG_NUMBER = 21, TAG_OFFSET = 22,
              TAG_OPTION = 23, TAG_PROGRESS = 24, TAG_RANDOM = 25,
              TAG_REFERER = 26, TAG_RESTRICTION = 27, TAG_TRANSPARENT = 28,
              TAG_TRUE = 29, TAG_UNIT = 30, TAG_WIDTH = 31, TAG_APPEND = 32,
              TAG_NONE = 33;
constexpr int help_tags = 32;

// The counter and display settings. Defaults in control_defaults().
struct control {
    int32_t random, progress, animation, width, unit, offset, number, increment,
        restriction, mode, digits, initial, transparent, delay_first, delay_rest,
        foreground, background;
    int32_t append;       // a location without a counter line gets one
    const char *location; // not owned; lives until the process ends
};
extern control gcontrol;

// One query pair, decoded in place in the heap copy of the query text.
struct qstr {
    char *name;
    char *value; // empty when the pair has no "="
    qstr *next;
};

// The request environment.
struct cgi_env {
    int nph;               // the program's name begins with "nph-"
    int read_only;         // the index file opened for reading only
    const char *index_dir; // where a relative index name is looked up
    const char *index;     // index file name; also the script's source name
    const char *index_path; // the file to open instead of index; null: index
    int foreign_index;     // the index file came through PATH_INFO: anyone who
                           // can place a file under the document root wrote it
    const char *browser, *referer, *host; // never null
    int address[4];        // client IPv4 address; all 0 when absent
    qstr *query;           // first pair, null when none
};
extern cgi_env env;

extern const char *const qname; // "Query String", source name of the query

// Tag lookup. A word is accepted by a spelling when, ignoring case, it is the
// spelling's upper-case part followed by a leading piece of its lower-case
// part. Returns the tag id, or TAG_NONE. Never fails.
struct tag_entry {
    int id;
    const char *name;
};
extern const tag_entry tag_table[37];
int tag_search(const char *word);

// The help listing ("kuv.cgi V0.83: ADDRess Animation ..."), as a picture.
[[noreturn]] void help_out();

// Step 2 of a request: every field of gcontrol to its default.
void control_defaults();

// Request intake: env from the CGI environment and argv (nph, browser,
// referer, host, address; with PATH_INFO, PATH_TRANSLATED as the file to
// open, named by PATH_INFO and taken as foreign), the query text (GET:
// QUERY_STRING; POST: one line of standard input; no REQUEST_METHOD: argv[1])
// cut into pairs and URL-decoded, and at once the query tags Help (the help
// listing ends the request), INDex and Mode, in pair order. A query INDex
// must be a relative name without a ".." component. Ends the request for an
// unknown method, a refused INDex or Mode value, and Help.
// REQUIRES: env.index_dir and env.index hold the built-in defaults.
void get_environ(int argc, char **argv);
void decode_qstr(char *text);      // URL decoding in place ("+", "%XX")
char *new_str(const char *text);   // heap copy, never freed; null taken as ""

// Converts, checks and stores the value of one setting tag into settings;
// ends the request with the tag's message when the value is refused. Source
// names the value's origin in messages (qname or the index file name).
void set_control(control &settings, const char *source, int tag_id, const char *value);
int next_color(const char *&cursor); // six hex digits, or -1 (cursor kept)
int yes_or_no(const char *word);     // 1 or 0; ends the request otherwise
int xtoi(int ch);                    // hex digit value

// Applies the query pairs after the script. Level 0: every setting the query
// may make; level 1: only Location, Number and RANdom, and only while none of
// the three has been chosen. Ends the request for DEBUG, ENVironment (which
// then sees only the request's own CGI variables), a refused or unknown tag
// and a refused value.
// REQUIRES: gcontrol.restriction is 0 or 1 (level 2 is refused before).
void get_param();

// The DEBUG report of one tag's current value, as a picture; a word that
// names no setting is answered with the word itself.
[[noreturn]] void debug_out(const char *word);

} // namespace kuv
