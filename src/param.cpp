// param: tag words, request intake, control settings and query application.
//
// A request's parameters arrive in three waves: intake reads the CGI
// environment and cuts the query into pairs (applying Help, INDex and Mode at
// once, since they must act before the index file is read); the index file's
// script then applies its settings through set_control; last, get_param
// applies the remaining query pairs under the script's restriction level.
#include "param.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charfont.h"
#include "getput.h"
#include "version.h"

namespace kuv {

control gcontrol;
cgi_env env;
const char *const qname = "Query String";

// ---- Tag vocabulary ----

// Sorted by upper-cased spelling: tag_search is a binary search over it.
// Upper-case letters must be typed, the lower-case tail may be cut anywhere.
// "A", "De", "I" and "IN" let shorter words reach ANimation, DELay and INDex
// than their main spellings allow.
const tag_entry tag_table[37] = {
    {TAG_ANIMATION, "A"},        {TAG_ADDRESS, "ADDRess"},
    {TAG_ANIMATION, "ANimation"}, {TAG_APPEND, "APPEND"},
    {TAG_BROWSER, "BROWSER"},
    {TAG_COLOR, "Color"},        {TAG_COUNTER, "COUNTer"},
    {TAG_DELAY, "De"},           {TAG_DEBUG, "DEBUG"},
    {TAG_DELAY, "DELay"},        {TAG_DIGITS, "DIgits"},
    {TAG_ELSE, "ELSE"},          {TAG_ELSIF, "ELSIF"},
    {TAG_ENDIF, "ENDIF"},        {TAG_ENVIRONMENT, "ENVironment"},
    {TAG_FALSE, "FALSE"},        {TAG_HELP, "Help"},
    {TAG_HOST, "HOST"},          {TAG_INDEX, "I"},
    {TAG_IF, "IF"},              {TAG_INDEX, "IN"},
    {TAG_INCREMENT, "INCrement"}, {TAG_INDEX, "INDex"},
    {TAG_INITIAL, "INITial"},    {TAG_LOCATION, "Location"},
    {TAG_MODE, "Mode"},          {TAG_NUMBER, "Number"},
    {TAG_OFFSET, "Offset"},      {TAG_OPTION, "OPTion"},
    {TAG_PROGRESS, "Progress"},  {TAG_RANDOM, "RANdom"},
    {TAG_REFERER, "REFerer"},    {TAG_RESTRICTION, "RESTRICTion"},
    {TAG_TRANSPARENT, "Transparent"}, {TAG_TRUE, "TRUE"},
    {TAG_UNIT, "Unit"},          {TAG_WIDTH, "Width"},
};
constexpr int tag_rows = sizeof tag_table / sizeof tag_table[0];

static int upper(char ch) { return toupper(static_cast<unsigned char>(ch)); }
static int lower(char ch) { return tolower(static_cast<unsigned char>(ch)); }

// Compares word with one spelling: 0 when the spelling accepts the word,
// otherwise the sign of the word's place against the spelling's (the word
// sorts at or after the spelling: 1, before it: -1).
static int compare_tag(const char *word, const char *spelling) {
    size_t i = 0;
    for (; upper(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return 0;
    for (; lower(word[i]) == static_cast<unsigned char>(spelling[i]); ++i)
        if (word[i] == '\0') return 0;
    if (word[i] == '\0' && islower(static_cast<unsigned char>(spelling[i]))) return 0;
    return upper(word[i]) >= upper(spelling[i]) ? 1 : -1;
}

int tag_search(const char *word) {
    int low = 0, high = tag_rows - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = compare_tag(word, tag_table[middle].name);
        if (order == 0) return tag_table[middle].id;
        if (order > 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return TAG_NONE;
}

// Joins an alias row into the help name of its id: "A" and "ANimation" give
// "Animation", so the upper-case letters shown are the shortest word taken.
static const char *merge_help_name(const char *current, const char *spelling) {
    size_t length = strlen(current);
    for (size_t n = 0; n < length; ++n)
        if (upper(current[n]) != static_cast<unsigned char>(spelling[n]))
            error_out("INTERNAL ERROR: help_out: Tag Table \"%s\" Is Corrupted", spelling);
    char *merged = new_str(spelling);
    memcpy(merged, current, length);
    for (char *rest = merged + length; *rest; ++rest) *rest = static_cast<char>(lower(*rest));
    return merged;
}

void help_out() {
    const char *help_name[TAG_NONE] = {};
    for (const tag_entry &row : tag_table) {
        if (row.id < 0 || row.id >= TAG_NONE)
            error_out("INTERNAL ERROR: help_out: Tag Table Is Corrupted");
        if (row.id >= help_tags) continue;
        const char *&name = help_name[row.id];
        name = name ? merge_help_name(name, row.name) : row.name;
    }
    char listing[400];
    int length = snprintf(listing, sizeof listing, "%s:", version);
    for (int id = 0; id < help_tags; ++id) {
        if (!help_name[id])
            error_out("INTERNAL ERROR: help_out: No Table For Tag Number %d", id);
        length += snprintf(listing + length, sizeof listing - static_cast<size_t>(length),
                           " %s", help_name[id]);
    }
    error_out("%s", listing);
}

// ---- Control settings ----

void control_defaults() {
    gcontrol = control{};
    gcontrol.animation = 1;
    gcontrol.width = 5;
    gcontrol.number = -1;
    gcontrol.increment = 1;
    gcontrol.initial = 1;
    gcontrol.transparent = -1;
    gcontrol.foreground = -1;
    gcontrol.background = -1;
    gcontrol.append = 1;
    gcontrol.location = nullptr;
}

int xtoi(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return ch;
}

static bool is_hex(char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; }

int next_color(const char *&cursor) {
    const char *end = cursor;
    uint32_t value = 0; // unsigned: a long run may overflow, and is refused anyway
    while (is_hex(*end)) value = value * 16 + static_cast<uint32_t>(xtoi(*end++));
    if (end - cursor != 6) return -1;
    cursor = end;
    return static_cast<int>(value);
}

// Boolean words: even places mean yes, odd places no.
constexpr const char *answer_words[] = {"YES", "NO",    "TRUE", "FALSE", "SET",
                                        "UNSET", "ON",  "OFF",  "1",     "0"};

static bool equals_upper(const char *word, const char *upper_text) {
    for (; *word && upper(*word) == static_cast<unsigned char>(*upper_text); ++word, ++upper_text) {
    }
    return *word == '\0' && *upper_text == '\0';
}

int yes_or_no(const char *word) {
    if (*word == '\0') return 0;
    int place = 0;
    for (const char *answer : answer_words) {
        if (equals_upper(word, answer)) return place % 2 == 0 ? 1 : 0;
        ++place;
    }
    error_out("\"%s\" Is Not Boolean Value", word);
}

// The settings that take a decimal number within a range, and the message
// (source name, number) of a number outside it. Offset takes any number.
struct ranged_setting {
    int tag_id;
    int32_t control::*field;
    int32_t low, high;
    const char *message;
};
constexpr int32_t unit_max = 65535; // a GIF picture's height is a 16-bit field
constexpr ranged_setting ranged_settings[] = {
    {TAG_INCREMENT, &control::increment, -1, 1, "%s: Increment Number %d Is Out Of Range"},
    {TAG_INITIAL, &control::initial, 1, INT32_MAX, "%s: Minus Or Zero Initial Number %d Is Used"},
    {TAG_MODE, &control::mode, 0, INT32_MAX, "%s: Minus Mode %d Is Used"},
    {TAG_NUMBER, &control::number, 0, INT32_MAX, "%s: Minus Number %d Is Used"},
    {TAG_OFFSET, &control::offset, INT32_MIN, INT32_MAX, ""},
    {TAG_RESTRICTION, &control::restriction, 0, 2, "%s: Restriction Level %d Out Of Range"},
    {TAG_TRANSPARENT, &control::transparent, 0, 255,
     "%s: Transparent Palette Number %d Is Out Of Range"},
    {TAG_UNIT, &control::unit, 1, unit_max, "%s: %d Is Invalid Unit"},
    {TAG_WIDTH, &control::width, 1, 10, "%s: %d Is Invalid Width"},
};

// Stores the number of a ranged setting; false when tag_id is not one.
static bool set_ranged(control &settings, const char *source, int tag_id, const char *value) {
    for (const ranged_setting &setting : ranged_settings) {
        if (setting.tag_id != tag_id) continue;
        int32_t number = decimal_value(value);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the formats are the table's own texts
        if (number < setting.low || number > setting.high) error_out(setting.message, source, number);
#pragma GCC diagnostic pop
        settings.*setting.field = number;
        return true;
    }
    return false;
}

static void set_color(control &settings, const char *source, const char *value) {
    const char *cursor = value;
    int foreground = next_color(cursor), background = 0xFFFFFF;
    if (*cursor == ',') background = next_color(++cursor);
    if (foreground < 0 || background < 0)
        error_out("%s: \"%s\" Invalid Color Format", source, value);
    settings.foreground = foreground;
    settings.background = background;
}

static void set_delay(control &settings, const char *source, const char *value) {
    const char *cursor = value;
    int first = next_num(cursor), rest = first;
    if (*cursor == ',') rest = next_num(++cursor);
    if (first < 0 || rest < 0) error_out("%s: \"%s\" Invalid Delay Format", source, value);
    settings.delay_first = first;
    settings.delay_rest = rest;
}

// One digit 0..3; "03" is refused as out of range, like "4".
static void set_digits(control &settings, const char *source, const char *value) {
    const char *cursor = value;
    int digits = next_num(cursor);
    if (digits < 0 || *cursor != '\0')
        error_out("%s: \"%s\" Invalid Digits Number", source, value);
    if (cursor - value > 1 || digits > 3)
        error_out("%s: Digits Number %d Is Out Of Range", source, digits);
    settings.digits = digits;
}

static void set_animation(control &settings, const char *source, const char *value) {
    switch (upper(*value)) {
    case 'G': settings.animation = 1; break;
    case 'S': settings.animation = 0; break;
    default: error_out("%s: \"%s\" Is Invalid Animation Mode", source, value);
    }
}

void set_control(control &settings, const char *source, int tag_id, const char *value) {
    switch (tag_id) {
    case TAG_ANIMATION: set_animation(settings, source, value); break;
    case TAG_COLOR: set_color(settings, source, value); break;
    case TAG_DELAY: set_delay(settings, source, value); break;
    case TAG_DIGITS: set_digits(settings, source, value); break;
    case TAG_LOCATION:
        if (*value == '\0') error_out("%s: Location TAG Has No Value", source);
        settings.location = value; // the value's text lives until the process ends
        break;
    case TAG_APPEND: settings.append = yes_or_no(value); break;
    case TAG_PROGRESS: settings.progress = yes_or_no(value); break;
    case TAG_RANDOM: settings.random = yes_or_no(value); break;
    default:
        if (set_ranged(settings, source, tag_id, value)) break;
        error_out("set_control: INTERNAL ERROR: %s: Invalid TAG ID %d", source, tag_id);
    }
}

// ---- Request intake ----

char *new_str(const char *text) {
    if (!text) text = "";
    size_t length = strlen(text);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) error_out("new_str: Cannot Allocate Memory");
    memcpy(copy, text, length + 1);
    return copy;
}

void decode_qstr(char *text) {
    char *out = text;
    for (const char *in = text; *in; ++out) {
        if (*in == '+') {
            *out = ' ';
            ++in;
        } else if (*in == '%' && is_hex(in[1]) && is_hex(in[2])) {
            *out = static_cast<char>(16 * xtoi(in[1]) + xtoi(in[2]));
            in += 3;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// The client's IPv4 address; 0.0.0.0 unless all four numbers read lie in
// 0..255. Read as longs so that a huge number is refused, not wrapped.
static void read_address(const char *text) {
    for (int &octet : env.address) octet = 0;
    long octets[4];
    if (!text || sscanf(text, "%ld.%ld.%ld.%ld", &octets[0], &octets[1], &octets[2], &octets[3]) != 4)
        return;
    for (long octet : octets)
        if (octet < 0 || octet > 255) return;
    for (int i = 0; i < 4; ++i) env.address[i] = static_cast<int>(octets[i]);
}

static bool is_set(const char *text) { return text && *text; }

// The query text of the request, as given (not yet copied).
static const char *query_text(int argc, char **argv) {
    const char *method = getenv("REQUEST_METHOD");
    if (!method) return argc >= 2 ? argv[1] : "";
    if (strcmp(method, "GET") == 0) {
        const char *query = getenv("QUERY_STRING");
        return query ? query : "";
    }
    if (strcmp(method, "POST") == 0) {
        // One line of the body; the rest, and CONTENT_LENGTH, are not read.
        static char line[1024];
        return fgets(line, sizeof line, stdin) ? line : "";
    }
    error_out("Unknown Request Method \"%s\"", method);
}

// The heap copy of the query text, trailing white space cut.
static char *copy_query(const char *text) {
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) error_out("get_environ: Cannot Allocate Memory");
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Cuts the text in place at every "&" and the first "=" of each piece. A
// trailing "&" starts no piece: "a&" is one pair, "&" alone one empty pair.
static qstr *make_qstr(char *text) {
    if (*text == '\0') return nullptr;
    qstr *first = nullptr, **link = &first;
    for (char *piece = text; piece;) {
        char *amp = strchr(piece, '&');
        if (amp) *amp++ = '\0';
        qstr *pair = static_cast<qstr *>(malloc(sizeof(qstr)));
        if (!pair) error_out("make_qstr: Cannot Allocate Memory");
        pair->name = piece;
        char *equals = strchr(piece, '=');
        if (equals) *equals++ = '\0';
        pair->value = equals ? equals : piece + strlen(piece);
        pair->next = nullptr;
        *link = pair;
        link = &pair->next;
        piece = amp && *amp ? amp : nullptr;
    }
    return first;
}

// The query names a file on the server: only relative names that stay below
// the index directory are taken (no leading "/", no ".." component).
static bool permitted_index(const char *name) {
    if (*name == '/') return false;
    for (const char *part = name; part;) {
        size_t length = strcspn(part, "/");
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part = part[length] ? part + length + 1 : nullptr;
    }
    return true;
}

static void take_query_index(const qstr &pair) {
    if (*pair.value == '\0') error_out("%s: \"%s\" TAG Has No VALUE", qname, pair.name);
    if (!permitted_index(pair.value))
        error_out("%s: \"%s\" Is Not A Permitted Index File Name", qname, pair.value);
    env.index = pair.value;
    env.index_path = nullptr;
    env.foreign_index = 0; // below the index directory: the owner's file
}

void get_environ(int argc, char **argv) {
    const char *program = argc >= 1 && argv[0] ? argv[0] : "";
    const char *slash = strrchr(program, '/');
    env.nph = strncmp(slash ? slash + 1 : program, "nph-", 4) == 0;

    env.referer = new_str(getenv("HTTP_REFERER"));
    env.host = new_str(getenv("REMOTE_HOST"));
    env.browser = new_str(getenv("HTTP_USER_AGENT"));
    read_address(getenv("REMOTE_ADDR"));
    // PATH_INFO makes any file under the document root the index file. It is
    // named by PATH_INFO, never by the server's path, and its reports show
    // no more than the query's would.
    const char *path_info = getenv("PATH_INFO"), *translated = getenv("PATH_TRANSLATED");
    if (is_set(path_info) && is_set(translated)) {
        env.index = new_str(path_info);
        env.index_path = new_str(translated);
        env.foreign_index = 1;
    }

    env.query = make_qstr(copy_query(query_text(argc, argv)));
    // Help, INDex and Mode act before the index file is read, whatever it
    // says; the first failure or Help ends the request.
    for (qstr *pair = env.query; pair; pair = pair->next) {
        decode_qstr(pair->name);
        decode_qstr(pair->value);
        switch (tag_search(pair->name)) {
        case TAG_HELP: help_out();
        case TAG_INDEX: take_query_index(*pair); break;
        case TAG_MODE: set_control(gcontrol, qname, TAG_MODE, pair->value); break;
        default: break;
        }
    }
}

// ---- Query application ----

// At level 1 the query may only choose what is counted, and only while
// nothing has chosen it yet.
static bool count_unchosen() {
    return gcontrol.location == nullptr && gcontrol.number == -1 && gcontrol.random == 0;
}

static void apply_pair(const qstr &pair) {
    int id = tag_search(pair.name);
    switch (id) {
    case TAG_ANIMATION: case TAG_COLOR: case TAG_DELAY: case TAG_DIGITS:
    case TAG_INCREMENT: case TAG_INITIAL: case TAG_OFFSET: case TAG_PROGRESS:
    case TAG_TRANSPARENT: case TAG_UNIT: case TAG_WIDTH:
        if (gcontrol.restriction == 0) set_control(gcontrol, qname, id, pair.value);
        break;
    case TAG_LOCATION: case TAG_NUMBER: case TAG_RANDOM:
        if (gcontrol.restriction == 0 || count_unchosen())
            set_control(gcontrol, qname, id, pair.value);
        break;
    case TAG_HELP: case TAG_INDEX: case TAG_MODE: break; // taken at intake
    case TAG_DEBUG: debug_out(pair.value);
    case TAG_ENVIRONMENT: env_out(pair.value, true);
    case TAG_NONE: error_out("%s: \"%s\" Is Unknown TAG Name", qname, pair.name);
    default: error_out("%s: \"%s\" TAG Cannot Be Used", qname, pair.name);
    }
}

void get_param() {
    for (const qstr *pair = env.query; pair; pair = pair->next) apply_pair(*pair);
}

static const char *yes_no_text(int flag) { return flag ? "YES" : "NO"; }
static const char *text_or_empty(const char *text) { return text ? text : ""; }

void debug_out(const char *word) {
    const control &c = gcontrol;
    switch (tag_search(word)) {
    case TAG_ADDRESS:
        error_out("ADDRESS: %d.%d.%d.%d", env.address[0], env.address[1], env.address[2],
                  env.address[3]);
    case TAG_ANIMATION:
        error_out("ANIMATION: %s", c.animation ? "GIF89a animation" : "Server Push");
    case TAG_BROWSER: error_out("BROWSER: \"%s\"", text_or_empty(env.browser));
    case TAG_COLOR:
        if (c.foreground < 0) error_out("COLOR: (Not Present)");
        error_out("COLOR: Foreground=%06lX, Background=%06lX",
                  static_cast<unsigned long>(c.foreground & 0xFFFFFF),
                  static_cast<unsigned long>(c.background & 0xFFFFFF));
    case TAG_DELAY: error_out("DELAY: First=%dms, Rest=%dms", c.delay_first, c.delay_rest);
    case TAG_APPEND: error_out("APPEND: \"%s\"", yes_no_text(c.append));
    case TAG_DIGITS: error_out("DIGITS: %d", c.digits);
    case TAG_HOST: error_out("HOST: \"%s\"", text_or_empty(env.host));
    case TAG_INCREMENT: error_out("INCREMENT: %d", c.increment);
    case TAG_INDEX: error_out("INDEX: \"%s\"", text_or_empty(env.index));
    case TAG_INITIAL: error_out("INITIAL: %d", c.initial);
    case TAG_LOCATION:
        if (!c.location) error_out("LOCATION: (Not Present)");
        error_out("LOCATION: \"%s\"", c.location);
    case TAG_MODE: error_out("MODE: %d", c.mode);
    case TAG_NUMBER: error_out("NUMBER: %d", c.number);
    case TAG_OFFSET: error_out("OFFSET: %d", c.offset);
    case TAG_PROGRESS: error_out("PROGRESS: \"%s\"", yes_no_text(c.progress));
    case TAG_RANDOM: error_out("RANDOM: \"%s\"", yes_no_text(c.random));
    case TAG_REFERER: error_out("REFERER: \"%s\"", text_or_empty(env.referer));
    case TAG_RESTRICTION: error_out("RESTRICTION: %d", c.restriction);
    case TAG_TRANSPARENT: error_out("TRANSPARENT: %d", c.transparent);
    case TAG_UNIT: error_out("UNIT: %d", c.unit);
    case TAG_WIDTH: error_out("WIDTH: %d", c.width);
    default: error_out("%s", word); // words that name no setting answer with themselves
    }
}

} // namespace kuv
