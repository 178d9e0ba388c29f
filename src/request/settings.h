// The counter and display settings, and the conversion of a tag's value
// into them.
//
// The query string and the index file's script set them through the same
// set_control; what each tag converts and into which field is its row in
// the tag table (tags.h).
#pragma once

#include <cstdint>

namespace kuv {

// The counter and display settings of one request, owned by the request's
// driver and handed to each step that reads or sets them. Defaults in
// control_defaults().
struct control {
    int32_t random, progress, animation, width, unit, offset, number, increment,
        restriction, mode, digits, initial, transparent, delay_first, delay_rest,
        foreground, background;
    int32_t append;       // a location without a counter line gets one
    int32_t repeat; // minutes in which a browser's hit is counted once; 0: every hit
    int32_t newpages; // new counter lines a minute at most; 0: no bound
    int32_t peek;     // show the count, count nothing and write nothing
    int32_t scale;    // each pixel of the answer drawn as a scale x scale block, 1..4
    int32_t json;     // json_no, json_yes or json_allow, below
    int32_t period;   // which line of the location counts: its total or a period's (request/period.h)
    const char *zone; // the site's time zone for the periods; null: UTC. Not owned
    const char *location; // not owned; lives as long as the request
};

// The values of control::json, each the place of its word in json_words:
// the answer is a picture; the answer is JSON (http/json.h); the answer is
// a picture, but the query may ask for JSON (JSON=yes) or for the picture.
constexpr int32_t json_no = 0, json_yes = 1, json_allow = 2;
inline constexpr const char *json_words[] = {"NO", "YES", "ALLOW"};

// Every field of settings to its default: the first thing a request does,
// before it reads the CGI environment (driver/request.h).
void control_defaults(control &settings);

// Converts, checks and stores the value of one setting tag into settings;
// ends the request with the tag's message when the value is refused. Source
// names the value's origin in messages (qname or the index file name).
void set_control(control &settings, const char *source, int tag_id, const char *value);
int next_color(const char *&cursor); // six hex digits, or -1 (cursor kept)
int yes_or_no(const char *word);     // 1 or 0; ends the request otherwise

} // namespace kuv
