// kuv-check: a site owner's check of an index file, from a terminal.
//
// The program runs the request code of kuv.cgi itself (the same layers and
// the same request_main), with three seams turned towards the terminal:
//   - the failure exit (error_exit) ends the request by throwing its message
//     to us, so every message the counter would draw as a picture is
//     printed as text instead;
//   - every answer byte goes to a buffer (set_output_capture), so nothing
//     binary reaches the terminal unless --write-gif asks for the picture;
//   - the count is read in a dry run (cgi_env::dry_run): no lock, no write;
//     only --add writes, through the counter's own append of a new line,
//     --set and --import --write, through the counter store
//     (check/counts.h), and --edit and --trim-periods --write, in place
//     through the edit journal (check/edit.h).
// step_hook tells us which step of the request runs, so a message can be
// placed (script, query, count) and the settings read before counting.
//
// Modes:
//   kuv-check [request options] INDEX-FILE          the script, no query
//   kuv-check [request options] INDEX-FILE QUERY    one whole request, dry
//   kuv-check --counts [--by-period] INDEX-FILE     the counter lines
//   kuv-check --edit INDEX-FILE                     the settings, in an editor
//                                                   (check/edit.h); which writes
//                                                   the file
//   kuv-check --add INDEX-FILE LOCATION...          new counter lines, which
//                                                   writes the file too
//   kuv-check --set INDEX-FILE LOCATION COUNT       one count, written
//   kuv-check --export [--json] [--by-period] INDEX-FILE  every count (check/counts.h)
//   kuv-check --import [--write] [--add-counts] INDEX-FILE CSV-FILE
//                                                   many counts, written only
//                                                   with --write
//   kuv-check --trim-periods [--write] INDEX-FILE DAY
//                                                   old period lines, taken out
//                                                   only with --write (check/edit.h)
// Exit status: 0 the request gets a counter picture (or the table was
// printed), 1 it gets a message picture instead, 2 the tool was misused, 3
// the script checks out but counter lines are damaged.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "counts.h"
#include "edit.h"
#include "driver/request.h"
#include "gif/walk.h"
#include "http/head.h"
#include "index/count.h"
#include "index/counter_line.h"
#include "index/index_file.h"
#include "index/script.h"
#include "index/store.h"
#include "index/visit_filter.h"
#include "message/message.h"
#include "picture/answers.h"
#include "request/period.h"
#include "request/report.h"
#include "request/tags.h"

extern char **environ;

namespace kuv {
namespace {

// A script check that passes but finds damaged counter lines has a status
// of its own: the counter still answers with counter pictures (so not 1),
// and nothing was wrong with the use of kuv-check (so not 2).
constexpr int exit_ok = 0, exit_message = 1, exit_usage = 2, exit_damaged = 3;

constexpr char help_text[] =
    "Usage: kuv-check [OPTION]... INDEX-FILE [QUERY]\n"
    "       kuv-check --counts [--by-period] INDEX-FILE\n"
    "       kuv-check --edit INDEX-FILE\n"
    "       kuv-check --add INDEX-FILE LOCATION...\n"
    "       kuv-check --set INDEX-FILE LOCATION COUNT\n"
    "       kuv-check --export [--json] [--by-period] INDEX-FILE\n"
    "       kuv-check --import [--write] [--add-counts] INDEX-FILE CSV-FILE\n"
    "       kuv-check --trim-periods [--write] INDEX-FILE DAY\n"
    "Checks a kuv.cgi index file from a terminal, with the counter's own code.\n"
    "\n"
    "  kuv-check INDEX-FILE          reads the header and the whole script as a\n"
    "                                request with no query would; prints the first\n"
    "                                error as INDEX-FILE(LINE): message, or the\n"
    "                                settings the script leaves and the counter\n"
    "                                lines that are damaged\n"
    "  kuv-check INDEX-FILE QUERY    runs the request with that query text: its\n"
    "                                settings and what the answer would be (number,\n"
    "                                digits, font, still picture or roll)\n"
    "  kuv-check --counts INDEX-FILE the counter lines, highest count first, with\n"
    "                                the lines that no location can match and the\n"
    "                                damaged ones flagged\n"
    "  kuv-check --edit INDEX-FILE   edits the settings (the lines before =COUNTer)\n"
    "                                in $VISUAL or $EDITOR, checks them as above and\n"
    "                                writes them in place while hits go on counting;\n"
    "                                a plain editor would lose the hits meanwhile\n"
    "  kuv-check --add INDEX-FILE LOCATION...\n"
    "                                adds a counter line 0000000000 LOCATION for each\n"
    "                                location, under the counter's own lock; refuses\n"
    "                                one that cannot be stored or is there already\n"
    "  kuv-check --set INDEX-FILE LOCATION COUNT\n"
    "                                sets the location's count, under the counter's\n"
    "                                own lock: rewrites its line, or adds one\n"
    "  kuv-check --export INDEX-FILE the counted lines' locations and counts, in file\n"
    "                                order, as CSV (location,count) on standard output\n"
    "  kuv-check --import INDEX-FILE CSV-FILE\n"
    "                                lists what the counts of CSV-FILE (as --export\n"
    "                                writes it; - for standard input) would change\n"
    "  kuv-check --trim-periods INDEX-FILE DAY\n"
    "                                lists (as --export --by-period) the PERIOD lines\n"
    "                                of days, weeks and months that ended before DAY\n"
    "                                (YYYY-MM-DD, yesterday at the latest); --write\n"
    "                                takes them out of the file, as --edit writes it\n"
    "\n"
    "With --counts, --export, --import and --trim-periods:\n"
    "  --by-period         --counts, --export: each line's page and period apart\n"
    "                      (total, or the day, week or month of a PERIOD line)\n"
    "  --json              --export: JSON instead of CSV\n"
    "  --write             --import: writes the changes, all under one lock;\n"
    "                      --trim-periods: takes the lines out\n"
    "  --add-counts        --import: adds the counts to those of the file instead of\n"
    "                      setting them\n"
    "\n"
    "The request as the HTTP server would pass it:\n"
    "  --addr A.B.C.D      the client's address (REMOTE_ADDR)\n"
    "  --host NAME         the client's host name (REMOTE_HOST)\n"
    "  --referer URL       the referring page (HTTP_REFERER)\n"
    "  --agent TEXT        the browser (HTTP_USER_AGENT)\n"
    "  --cookie TEXT       the browser's cookies (HTTP_COOKIE): with REPEAT, whether\n"
    "                      the request would be counted, and why\n"
    "  --env NAME=VALUE    any other variable of the request (repeatable)\n"
    "  --nph               run as nph-kuv.cgi (the answer has its own status line)\n"
    "  --write-gif FILE    also write the picture the request would get to FILE\n"
    "                      (a server push: its last part)\n"
    "  --help              this text\n"
    "\n"
    "Except with --edit, --add, --set, --import --write and --trim-periods --write,\n"
    "kuv-check never modifies the index file: the count is read without a lock\n"
    "and nothing is written to the file (a dry run).\n"
    "The request sees only the variables given above, not the environment of your\n"
    "shell.\n"
    "\n"
    "Exit status: 0 the request would get a counter picture, 1 it would get a\n"
    "message picture (an error or a report), 2 wrong use of kuv-check, 3 the\n"
    "script checks out but counter lines are damaged. --edit: 0 written or\n"
    "unchanged, 1 the new script has an error, 2 nothing written; --trim-periods:\n"
    "0 done (or a dry run), 2 nothing written.\n"
    "--add: 0 every line was added, 1 a location or the file was refused.\n"
    "--set, --export, --import: 0 done, 1 a location, a count, a row or the file\n"
    "was refused (nothing written), or standard output could not be written.\n";

// ---- The command line ----

struct options {
    bool counts = false;
    bool edit = false;
    bool add = false; // the operands after INDEX-FILE are locations to add
    bool set = false, export_counts = false, import_counts = false, trim = false;
    bool json = false, write = false, add_counts = false, by_period = false; // their companions
    bool nph = false;
    const char *index_file = nullptr;
    const char *query = nullptr; // null: check the script alone
    const char *write_gif = nullptr;
    std::vector<std::pair<std::string, std::string>> variables; // in order given
    std::vector<const char *> locations; // --add
    const char *location = nullptr, *count = nullptr; // --set
    const char *csv_file = nullptr;                   // --import
    const char *before = nullptr;                     // --trim-periods
};

// The request options that set one CGI variable.
struct variable_option {
    const char *name; // the option without its "--"
    const char *variable;
};
constexpr variable_option variable_options[] = {
    {"addr", "REMOTE_ADDR"},
    {"host", "REMOTE_HOST"},
    {"referer", "HTTP_REFERER"},
    {"agent", "HTTP_USER_AGENT"},
    {"cookie", "HTTP_COOKIE"},
};

// What getopt_long returns for each option: a variable option's code is
// first_variable_option plus its row above.
enum option_code : int {
    env_option = 256, // past every character
    write_gif_option,
    counts_option,
    edit_option,
    add_option,
    set_option,
    export_option,
    import_option,
    json_option,
    write_option,
    add_counts_option,
    by_period_option,
    trim_option,
    nph_option,
    help_option,
    first_variable_option,
};

// getopt_long's table of the options.
std::vector<option> option_table() {
    std::vector<option> table;
    for (const variable_option &entry : variable_options)
        table.push_back({entry.name, required_argument, nullptr,
                         first_variable_option + static_cast<int>(table.size())});
    const option others[] = {
        {"env", required_argument, nullptr, env_option},
        {"write-gif", required_argument, nullptr, write_gif_option},
        {"counts", no_argument, nullptr, counts_option},
        {"edit", no_argument, nullptr, edit_option},
        {"add", no_argument, nullptr, add_option},
        {"set", no_argument, nullptr, set_option},
        {"export", no_argument, nullptr, export_option},
        {"import", no_argument, nullptr, import_option},
        {"json", no_argument, nullptr, json_option},
        {"write", no_argument, nullptr, write_option},
        {"add-counts", no_argument, nullptr, add_counts_option},
        {"by-period", no_argument, nullptr, by_period_option},
        {"trim-periods", no_argument, nullptr, trim_option},
        {"nph", no_argument, nullptr, nph_option},
        {"help", no_argument, nullptr, help_option},
        {nullptr, 0, nullptr, 0}, // the end of the table
    };
    table.insert(table.end(), std::begin(others), std::end(others));
    return table;
}

[[noreturn]] void usage_error(const std::string &problem) {
    fprintf(stderr, "kuv-check: %s\nTry 'kuv-check --help'.\n", problem.c_str());
    exit(exit_usage);
}

// getopt_long also takes any unambiguous start of a name; an option here is
// spelt out ("--name" or "--name=value"), so that a new option never
// changes what an old command line means.
bool spelt_out(const char *word, const option &entry) {
    size_t length = strlen(entry.name);
    if (strncmp(word, "--", 2) != 0 || strncmp(word + 2, entry.name, length) != 0) return false;
    return word[2 + length] == '\0' || word[2 + length] == '=';
}

void add_variable(options &chosen, const char *assignment) {
    const char *equals = strchr(assignment, '=');
    if (!equals || equals == assignment) usage_error(std::string("--env needs NAME=VALUE, not \"") + assignment + "\"");
    chosen.variables.emplace_back(std::string(assignment, equals), equals + 1);
}

// One option getopt_long has found, with its value (null for none).
void take_option(options &chosen, int code, const char *value) {
    switch (code) {
    case env_option: add_variable(chosen, value); break;
    case write_gif_option: chosen.write_gif = value; break;
    case counts_option: chosen.counts = true; break;
    case edit_option: chosen.edit = true; break;
    case add_option: chosen.add = true; break;
    case set_option: chosen.set = true; break;
    case export_option: chosen.export_counts = true; break;
    case import_option: chosen.import_counts = true; break;
    case json_option: chosen.json = true; break;
    case write_option: chosen.write = true; break;
    case add_counts_option: chosen.add_counts = true; break;
    case by_period_option: chosen.by_period = true; break;
    case trim_option: chosen.trim = true; break;
    case nph_option: chosen.nph = true; break;
    case help_option: fputs(help_text, stdout); exit(exit_ok);
    default: chosen.variables.emplace_back(variable_options[code - first_variable_option].variable, value);
    }
}

// The options that shape a request: no mode that reads or writes counts
// takes them.
bool request_options(const options &chosen) {
    return chosen.write_gif || !chosen.variables.empty() || chosen.nph;
}

// The modes that read or write counts, with their operands.
struct counts_mode {
    bool options::*mode;
    const char *name, *takes;
    size_t operands;
};
constexpr counts_mode counts_modes[] = {
    {&options::set, "--set", "INDEX-FILE LOCATION COUNT", 3},
    {&options::export_counts, "--export", "INDEX-FILE (and --json, --by-period)", 1},
    {&options::import_counts, "--import", "INDEX-FILE CSV-FILE (and --write, --add-counts)", 2},
    {&options::trim, "--trim-periods", "INDEX-FILE DAY (and --write)", 2},
};

// The options that only one or two modes take.
struct companion {
    bool options::*flag;
    const char *name;
    bool options::*mode, options::*other_mode; // other_mode: null for none
    const char *mode_name;
};
constexpr companion companions[] = {
    {&options::json, "--json", &options::export_counts, nullptr, "--export"},
    {&options::write, "--write", &options::import_counts, &options::trim, "--import or --trim-periods"},
    {&options::add_counts, "--add-counts", &options::import_counts, nullptr, "--import"},
    {&options::by_period, "--by-period", &options::counts, &options::export_counts, "--counts or --export"},
};

// --trim-periods' DAY: a real day, and yesterday (UTC) at the latest. A
// day's line ends at its midnight in the site's zone, which may lie up to
// 12 hours west of UTC: a period that ended before yesterday has ended in
// every zone, and no hit counts into its line any more.
void refuse_late_day(const char *day) {
    if (!is_day(day)) usage_error(std::string("--trim-periods takes a day as YYYY-MM-DD, not \"") + day + "\"");
    time_t yesterday = time(nullptr) - 24 * 60 * 60;
    struct tm utc {};
    gmtime_r(&yesterday, &utc);
    day_text latest;
    strftime(latest, sizeof latest, "%Y-%m-%d", &utc);
    if (strcmp(day, latest) > 0)
        usage_error(std::string("--trim-periods takes yesterday (") + latest + ") at the latest, not " + day +
                    ": a later period may still be counting");
}

options counts_options(options &chosen, const std::vector<const char *> &operands) {
    const counts_mode &mode = *std::find_if(std::begin(counts_modes), std::end(counts_modes),
                                            [&](const counts_mode &row) { return chosen.*row.mode; });
    int modes = chosen.counts + chosen.edit + chosen.add + chosen.set + chosen.export_counts + chosen.import_counts +
                chosen.trim;
    if (modes > 1 || request_options(chosen) || operands.size() != mode.operands)
        usage_error(std::string(mode.name) + " takes " + mode.takes);
    chosen.index_file = operands[0];
    if (chosen.set) {
        chosen.location = operands[1];
        chosen.count = operands[2];
    }
    if (chosen.import_counts) chosen.csv_file = operands[1];
    if (chosen.trim) {
        chosen.before = operands[1];
        refuse_late_day(chosen.before);
    }
    return chosen;
}

options adding_options(options &chosen, const std::vector<const char *> &operands) {
    if (chosen.counts || chosen.edit || request_options(chosen))
        usage_error("--add takes only INDEX-FILE and locations");
    if (operands.size() < 2) usage_error("--add needs at least one LOCATION");
    chosen.index_file = operands[0];
    chosen.locations.assign(operands.begin() + 1, operands.end());
    return chosen;
}

options parse_command_line(int argc, char **argv) {
    options chosen;
    std::vector<const char *> operands;
    const std::vector<option> table = option_table();
    // "-": the operands come back in order as code 1, so options may stand
    // after them (whatever POSIXLY_CORRECT says) and argv is never
    // reordered; ":": a missing value is told from an unknown option, and
    // getopt_long prints nothing of its own.
    for (;;) {
        const char *word = argv[optind]; // the word the next code comes from
        int code = getopt_long(argc, argv, "-:", table.data(), nullptr);
        if (code == -1) break;
        if (code == 1) {
            operands.push_back(optarg);
            continue;
        }
        if (code == '?') usage_error(std::string("unknown option ") + word);
        const option &entry = *std::find_if(table.begin(), table.end(), [&](const option &row) {
            return row.val == (code == ':' ? optopt : code);
        });
        if (!spelt_out(word, entry)) usage_error(std::string("unknown option ") + word);
        if (code == ':') usage_error(std::string("option --") + entry.name + " needs a value");
        take_option(chosen, code, optarg);
    }
    operands.insert(operands.end(), argv + optind, argv + argc); // the words after "--"
    if (operands.empty()) usage_error("no INDEX-FILE given");
    for (const companion &row : companions)
        if (chosen.*row.flag && !(chosen.*row.mode) && !(row.other_mode && chosen.*row.other_mode))
            usage_error(std::string(row.name) + " goes with " + row.mode_name);
    if (chosen.set || chosen.export_counts || chosen.import_counts || chosen.trim)
        return counts_options(chosen, operands);
    if (chosen.add) return adding_options(chosen, operands);
    if (operands.size() > 2) usage_error(std::string("too many operands, from \"") + operands[2] + "\" on");
    chosen.index_file = operands[0];
    if (operands.size() == 2) chosen.query = operands[1];
    if (chosen.counts && (chosen.query || chosen.write_gif || !chosen.variables.empty() || chosen.nph))
        usage_error("--counts takes only INDEX-FILE");
    if (chosen.edit && (chosen.counts || chosen.query || chosen.write_gif || !chosen.variables.empty() || chosen.nph))
        usage_error("--edit takes only INDEX-FILE");
    if (chosen.write_gif && !chosen.query) chosen.query = "";
    return chosen;
}

// ---- The request's surroundings ----

// The request sees exactly the variables an HTTP server would pass, never
// the environment of the shell that runs the tool.
void set_request_environment(const options &chosen) {
    static char *no_variables[] = {nullptr};
    environ = no_variables;
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", chosen.query ? chosen.query : "", 1);
    for (const auto &[name, value] : chosen.variables) setenv(name.c_str(), value.c_str(), 1);
}

// Where the index file lives: its directory takes the place of the built-in
// index directory, so an INDex query tag finds its files beside it, as on
// the server.
struct index_place {
    std::string directory, name;
};

index_place split_index_path(const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash) return {".", path};
    if (slash == path) return {"/", slash + 1};
    return {std::string(path, slash), slash + 1};
}

// ---- Following the request ----

// Thrown by our failure exit: the request ends with this message picture.
struct request_ended {
    std::string message;
};
// Thrown by our step hook: we have seen what we came for.
struct request_stopped {};

[[noreturn]] void throw_message(const char *message) { throw request_ended{message}; }

enum class phase { intake, script, query, count, answer };


struct follower {
    index_place place;
    phase now = phase::intake;
    bool stop_before_count = false;
    std::string answer; // every byte the request wrote
    std::vector<std::string> settings, request_values;
    control before_count{};
    request_resources held; // the request's index file and what the count made of the hit (visit)
    int script_end_line = 0;
    std::string shown_path; // names the index file in what we print, when set
};
follower run;

// The index file as the user sees it: the path that open_index opens.
std::string shown_index_path() {
    std::string name = run.held.env.index ? run.held.env.index : "";
    std::string directory = run.held.env.index_dir ? run.held.env.index_dir : ".";
    if (name.starts_with("/") || directory == ".") return name;
    return directory + (directory.ends_with("/") ? "" : "/") + name;
}

// The index file as what we print names it.
std::string printed_index_path() { return run.shown_path.empty() ? shown_index_path() : run.shown_path; }

// The message that report ends the request with, its picture thrown away:
// the report routines end the request through our failure exit, which throws.
template <typename Report> std::string message_of(Report report) {
    std::string scratch;
    set_output_capture(&scratch);
    std::string text;
    try {
        report();
    } catch (const request_ended &ended) {
        text = ended.message;
    }
    set_output_capture(&run.answer);
    return text;
}

// A DEBUG report of the settings as they stand.
std::string report_of(const char *tag) {
    return message_of([tag] { debug_out(run.held.settings, run.held.env, tag); });
}

// The DEBUG report of every tag that has one, in the order of the tag
// table: the selectors' (the request's own values) apart from the settings'.
void take_reports() {
    for (const tag_row &row : tag_rows) {
        if (row.debug == shows::word) continue;
        // An extension's setting is shown only where it is used: away from
        // its least value, which leaves it off (0, or DENsity's 1), and a
        // time zone where one is set.
        if (!row.in_help && row.field && run.held.settings.*row.field == std::max(row.low, 0)) continue;
        if (row.convert == conversion::zone && !run.held.settings.zone) continue;
        std::string report = report_of(row.spellings[0]);
        (row.selector == selects::nothing ? run.settings : run.request_values).push_back(report);
    }
}

void follow_step(step next) {
    switch (next) {
    case step::intake: // the built-in index directory and name are set: use ours
        run.held.env.index_dir = run.place.directory.c_str();
        run.held.env.index = run.place.name.c_str();
        run.held.env.dry_run = true;
        break;
    case step::script: run.now = phase::script; break;
    case step::query:
        run.now = phase::query;
        run.script_end_line = run.held.script_line;
        break;
    case step::count:
        take_reports();
        run.before_count = run.held.settings;
        if (run.stop_before_count) throw request_stopped{};
        run.now = phase::count;
        break;
    case step::picture: run.now = phase::answer; break;
    }
}

// "name(12): " at the head of a message of the script.
bool has_line_prefix(const std::string &message, const std::string &name) {
    if (!message.starts_with(name + "(")) return false;
    size_t close = message.find("): ", name.size() + 1);
    if (close == std::string::npos || close == name.size() + 1) return false;
    for (size_t i = name.size() + 1; i < close; ++i)
        if (message[i] < '0' || message[i] > '9') return false;
    return true;
}

// The message as the terminal shows it: a message about the index file
// carries INDEX-FILE(LINE), with the path the user gave.
std::string placed_message(const std::string &message) {
    std::string name = run.held.env.index ? run.held.env.index : "";
    std::string path = printed_index_path();
    if (has_line_prefix(message, name)) return path + message.substr(name.size());
    switch (run.now) {
    case phase::script:
        return path + "(" + std::to_string(run.held.script_line) + "): " + message;
    case phase::count:
        return path + ": " + message;
    default:
        return message;
    }
}

// ---- The answer ----

// The answer as the browser would get it: header lines, then one GIF or a
// server-push stream of parts, each the delimiter line, part header, GIF, "\n".
struct answer_summary {
    bool push = false;
    int parts = 0;
    gif_summary gif; // the one picture, or the last part's
    size_t gif_start = 0;
    std::string json; // a JSON answer's badge (http/json.h), without its line end; else empty
};

// Where the body begins, after the head's blank line: "\n\n", or "\r\n\r\n"
// in an nph answer, whose head ends its lines in CR LF; npos without one.
size_t body_start(const std::string &bytes) {
    size_t blank = bytes.find("\n\n"), crlf_blank = bytes.find("\r\n\r\n");
    if (crlf_blank < blank) return crlf_blank + 4;
    return blank == std::string::npos ? blank : blank + 2;
}

answer_summary summarize_answer(const std::string &bytes) {
    answer_summary summary;
    size_t body = body_start(bytes);
    if (body == std::string::npos) return summary;
    summary.push = bytes.substr(0, body).find("multipart/x-mixed-replace") != std::string::npos;
    if (bytes.substr(0, body).find("application/json") != std::string::npos) {
        summary.json = bytes.substr(body, bytes.find('\n', body) - body);
        return summary;
    }
    if (!summary.push) {
        summary.gif_start = body;
        summary.gif = walk_gif(bytes, summary.gif_start);
        return summary;
    }
    size_t at = body;
    const std::string delimiter = push_delimiter;
    while (bytes.compare(at, delimiter.size(), delimiter) == 0) {
        size_t part_body = bytes.find("\n\n", at + delimiter.size());
        if (part_body == std::string::npos) break;
        gif_summary gif = walk_gif(bytes, part_body + 2);
        if (!gif.complete) break;
        ++summary.parts;
        summary.gif = gif;
        summary.gif_start = part_body + 2;
        at = gif.end + 1; // the "\n" after the part
    }
    return summary;
}

// The low `width` digits of number, as the counter shows them.
std::string shown_digits(int64_t number, int32_t width) {
    width = std::clamp(width, 1, 10);
    std::string digits(static_cast<size_t>(width), '0');
    for (int32_t position = width - 1; position >= 0 && number > 0; --position, number /= 10)
        digits[static_cast<size_t>(position)] = static_cast<char>('0' + number % 10);
    return digits;
}

// ---- The counter lines ----

// One counter line, as the count update reads it: a line holds a location
// when its text from the 12th character on, without trailing white space,
// equals the location; the count is read like atol from the line's start.
struct counter_line {
    int line = 0;
    int32_t count = 0;
    std::string location; // empty when the line holds none
    std::string note;     // why it is never counted, or what to know about it
    std::string damage;   // the part of the note that says how it is
                          // damaged; empty for a sound line
    bool counted = true;
};

bool is_blank(char ch) { return isspace(static_cast<unsigned char>(ch)) != 0; }

// The line's text as shown: up to a NUL, as the counter reads it, without
// trailing white space.
std::string shown_text(const std::string &piece) {
    size_t length = strlen(piece.c_str());
    while (length > 0 && is_blank(piece[length - 1])) --length;
    return piece.substr(0, length);
}

// What is wrong with the count field, the first 11 characters: a count as
// atol reads it (blanks, a sign, digits), then blanks up to the location,
// at least the one before it. Empty when nothing is.
// REQUIRES: text is longer than the count field.
std::string count_field_fault(const std::string &text) {
    size_t at = 0;
    while (at < count_field && is_blank(text[at])) ++at;
    if (at < count_field && (text[at] == '+' || text[at] == '-')) ++at;
    size_t digits = at;
    while (at < count_field && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return "no count at its start: read as 0";
    if (at == count_field) return "the count runs into the location";
    while (at < count_field && is_blank(text[at])) ++at;
    if (at < count_field) return "text between the count and the location";
    return "";
}

void add_note(counter_line &entry, const std::string &note, bool damage = false) {
    entry.note += (entry.note.empty() ? "" : "; ") + note;
    if (damage) entry.damage += (entry.damage.empty() ? "" : "; ") + note;
}

// One piece as the counter's own line reader takes it. False at the end.
bool read_piece(line_reader &reader, std::string &piece) {
    size_t length = 0;
    const char *start = next_piece(reader, length);
    piece.assign(start, length);
    return length > 0;
}

// One line of the file, up to its line feed, as the counter's reader takes
// it: the first piece, the only one that can be a counter line.
struct file_line {
    std::string first;
    bool continues = false; // more text follows the first piece
    bool ended = false;     // a line feed ends it
};

// The next line; false at the end of the file.
bool read_file_line(line_reader &reader, file_line &line) {
    line.continues = false;
    if (!read_piece(reader, line.first)) return false;
    line.ended = line.first.back() == '\n';
    // A whole piece fits the reader; one more character before the line
    // feed does not, and the line is then read in pieces. A line feed alone
    // after it ends this line.
    for (std::string piece; !line.ended && read_piece(reader, piece);) {
        if (piece != "\n") line.continues = true;
        line.ended = piece.back() == '\n';
    }
    return true;
}

// A line of the counter part.
counter_line describe_line(int number, const file_line &line) {
    const std::string &first = line.first;
    counter_line entry;
    entry.line = number;
    entry.count = held_count(first.c_str());
    entry.location = held_location(first.data(), first.size());
    entry.counted = !entry.location.empty() && entry.location.size() <= longest_location;
    if (entry.location.empty())
        add_note(entry, "\"" + shown_text(first) + "\" has " + std::to_string(count_field) +
                            " characters or fewer: never counted", true);
    else if (!entry.counted)
        add_note(entry, "location longer than " + std::to_string(longest_location) +
                            " characters: never counted", true);
    if (first.find('\0') != std::string::npos)
        add_note(entry, "a NUL byte: the line is read only up to it", true);
    if (line.continues)
        add_note(entry, "longer than " + std::to_string(longest_piece) +
                            " characters: the rest of it is never counted", true);
    std::string fault = entry.counted ? count_field_fault(first) : "";
    if (!fault.empty())
        add_note(entry, fault, true);
    else if (entry.counted && !is_written_count(first.data(), first.size()))
        add_note(entry, "the count is not " + std::to_string(count_digits) + " digits and a space: rewritten as such");
    if (entry.counted && !line.continues && shown_text(first).size() < strcspn(first.c_str(), "\n"))
        add_note(entry, "trailing white space: its rewrite leaves a blank line");
    if (!line.ended) add_note(entry, "the last line has no line feed: it may have been cut off", true);
    return entry;
}

// The counter lines: every line after the first `script_pieces` pieces (the
// script as the counter read it, through its COUNTer line) and the rest of
// the COUNTer line. Blank lines are left over from rewrites and are no
// counter lines, nor are comments, however long.
std::vector<counter_line> read_counter_lines(const counter_store &store, int script_pieces) {
    std::vector<counter_line> entries;
    std::map<std::string, int> first_of;
    std::string piece;
    int line = 1;
    line_reader &reader = *store.reader;
    start_reading(reader, store.fd, 0);
    for (int read = 0; read < script_pieces && read_piece(reader, piece); ++read)
        if (piece.back() == '\n') ++line;
    while (reader.mid_line && read_piece(reader, piece))
        if (piece.back() == '\n') ++line;
    for (file_line text; read_file_line(reader, text);) {
        int number = line++;
        bool blank = std::all_of(text.first.begin(), text.first.end(), is_blank);
        if (blank || is_comment_line(text.first.data(), text.first.size())) continue;
        counter_line entry = describe_line(number, text);
        if (entry.counted) {
            auto [found, fresh] = first_of.emplace(entry.location, entry.line);
            if (!fresh) {
                entry.counted = false;
                entry.note = entry.damage =
                    "duplicate of line " + std::to_string(found->second) + ": never counted";
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

// What to do about damaged lines, after the lines themselves.
void print_damage_advice(size_t damaged) {
    printf("%s: %zu damaged counter line%s: restore the file from a backup, or correct %s in an "
           "editor while no hits arrive (kuv-check --edit changes only the settings)\n",
           printed_index_path().c_str(), damaged, damaged == 1 ? "" : "s", damaged == 1 ? "it" : "them");
}

// ---- Running it ----

// The whole-environment report is a picture with no message: list the
// variables it shows, each asked of the report of one variable, which shows
// exactly those the whole report shows.
void print_environment_report() {
    printf("%s\n", placed_message("ENVironment report:").c_str());
    bool query_only = run.now == phase::query;
    std::vector<std::string> names;
    for (char **entry = environ; *entry; ++entry) names.emplace_back(*entry, strcspn(*entry, "="));
    for (const std::string &name : names) {
        std::string shown = message_of([&] { env_out(run.held.env, name.c_str(), query_only); });
        if (shown.starts_with(name + "=")) printf("  %s\n", shown.c_str());
    }
}

int print_ended(const std::string &message) {
    if (message.empty())
        print_environment_report();
    else
        printf("%s\n", placed_message(message).c_str());
    return exit_message;
}

bool same_file(const char *one, const char *other) {
    struct stat first, second;
    return stat(one, &first) == 0 && stat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The file that --write-gif names must not be the index file.
void refuse_index_as_output(const char *output, const char *index_file) {
    if (output && same_file(output, index_file))
        usage_error(std::string("--write-gif ") + output + " would overwrite the index file");
}

bool write_file(const char *path, const std::string &bytes, size_t start, size_t end) {
    FILE *out = fopen(path, "wb");
    if (!out) return false;
    bool written = fwrite(bytes.data() + start, 1, end - start, out) == end - start;
    return fclose(out) == 0 && written;
}

// Writes the picture of the answer to --write-gif's file.
void write_picture(const char *path, const answer_summary &summary) {
    refuse_index_as_output(path, shown_index_path().c_str()); // the query's INDex too
    if (!summary.gif.complete) {
        fprintf(stderr, "kuv-check: the answer holds no complete picture; %s not written\n", path);
        exit(exit_usage);
    }
    if (!write_file(path, run.answer, summary.gif_start, summary.gif.end)) {
        fprintf(stderr, "kuv-check: cannot write %s: %s\n", path, strerror(errno));
        exit(exit_usage);
    }
}

void print_indented(const std::vector<std::string> &reports) {
    for (const std::string &report : reports) printf("  %s\n", report.c_str());
}

// The counter lines of the index file the request read, read again.
std::vector<counter_line> index_counter_lines() {
    std::string path = shown_index_path();
    counter_store store = store_on(open(path.c_str(), O_RDONLY), run.held.reader); // the request's reader: it is over
    if (store.fd < 0) {
        fprintf(stderr, "kuv-check: cannot read %s again: %s\n", path.c_str(), strerror(errno));
        exit(exit_usage);
    }
    std::vector<counter_line> entries = read_counter_lines(store, run.script_end_line);
    close_store(store);
    return entries;
}

// Where the number comes from, in words.
std::string number_origin() {
    const control &before = run.before_count;
    if (before.random) return "RANDOM is on; the count is not read";
    if (before.number != -1) return "set by NUMBER; the count is not read";
    std::string location = run.held.settings.location;
    for (const counter_line &entry : index_counter_lines()) {
        if (!entry.counted || entry.location != location) continue;
        std::string origin = "line " + std::to_string(entry.line) + " holds " +
                             std::to_string(entry.count) + ", INCREMENT " +
                             std::to_string(before.increment);
        if (before.peek) origin += ": PEEK shows it and counts nothing";
        else if (run.held.visit.verdict == visit_verdict::within_window) origin += ": not counted again";
        else if (run.held.settings.increment != before.increment) origin += ": the count is held there";
        return origin;
    }
    if (before.peek) return "no line for \"" + location + "\", and a PEEK adds none";
    if (before.increment <= 0)
        return "no line for \"" + location + "\", and with INCREMENT " +
               std::to_string(before.increment) + " a hit adds none";
    return "no line for \"" + location + "\" yet: a hit adds one, starting at INITIAL " +
           std::to_string(before.initial);
}

void print_picture(const answer_summary &summary) {
    const gif_summary &gif = summary.gif;
    if (summary.push)
        printf("  picture: server push of %d parts, each %s %d x %d\n", summary.parts,
               gif.signature.c_str(), gif.width, gif.height);
    else if (gif.images > 1)
        printf("  picture: %s roll of %d images, %d x %d\n", gif.signature.c_str(), gif.images,
               gif.width, gif.height);
    else
        printf("  picture: still, %s, %d x %d\n", gif.signature.c_str(), gif.width, gif.height);
    if (gif.transparent) printf("  transparent: yes\n");
    if (run.answer.starts_with("HTTP/"))
        printf("  status line: %s\n", run.answer.substr(0, run.answer.find_first_of("\r\n")).c_str());
}

// A minute since 1970 as "2026-12-24 07:12 UTC".
std::string minute_text(int64_t minute) {
    time_t seconds = static_cast<time_t>(minute * 60);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Why REPEAT lets the hit count or not, and the cookie the answer sets.
void print_repeat() {
    const visit_outcome &visit = run.held.visit;
    std::string why;
    switch (visit.verdict) {
    case visit_verdict::off: return;
    case visit_verdict::no_cookie: why = "counted: the request has no cookie of the counter"; break;
    case visit_verdict::ignored_cookie:
        why = "counted: the counter's cookies are malformed, too long or of an older version, and are ignored";
        break;
    case visit_verdict::not_listed: why = "counted: no cookie of the counter is for this location"; break;
    case visit_verdict::expired:
        why = "counted again: the window of this location's cookie ended " + minute_text(visit.until);
        break;
    case visit_verdict::within_window:
        why = "not counted: this location's cookie holds until " + minute_text(visit.until);
        break;
    }
    printf("  repeat: %s (REPEAT %d)\n", why.c_str(), run.held.settings.repeat);
    if (visit.verdict == visit_verdict::within_window) return;
    if (!visit.header[0])
        printf("  sets cookie: none, without a usable SCRIPT_NAME (--env SCRIPT_NAME=/cgi-bin/kuv.cgi)\n");
    // One line each: the location's cookie, then those the answer expires.
    const char *const prefix = "Set-Cookie: ";
    for (const char *line = visit.header; *line;) {
        const char *end = strchr(line, '\n');
        std::string text(line, end ? static_cast<size_t>(end - line) : strlen(line));
        if (text.starts_with(prefix)) text.erase(0, strlen(prefix));
        printf("  sets cookie: %s\n", text.c_str());
        line = end ? end + 1 : line + strlen(line);
    }
}

// The digits the picture shows, and those it rolls from.
void print_digits(const answer_summary &summary) {
    std::string digits = shown_digits(run.held.settings.number, run.held.settings.width);
    // A roll never starts below 0: a 0 that would roll from -1 is still.
    int64_t previous = static_cast<int64_t>(run.held.settings.number) - run.held.settings.increment;
    if (summary.push || summary.gif.images > 1)
        digits += ", rolling from " + shown_digits(previous, run.held.settings.width);
    printf("  digits: %s\n", digits.c_str());
}

void print_answer(const answer_summary &summary) {
    printf("answer (a dry run: nothing is written to the index file):\n");
    if (run.before_count.random)
        printf("  number: random (%s)\n", number_origin().c_str());
    else
        printf("  number: %d (%s)\n", run.held.settings.number, number_origin().c_str());
    if (!summary.json.empty()) {
        // A badge service's JSON: no digits, font or picture, the badge is all.
        printf("  json: %s\n", summary.json.c_str());
    } else {
        if (!run.before_count.random) print_digits(summary);
        printf("  font: %d\n", run.held.settings.digits);
        print_picture(summary);
    }
    print_repeat();
}

// Runs request_main under our seams; returns the exit status.
int run_request(const options &chosen, bool stop_before_count) {
    run.place = split_index_path(chosen.index_file);
    run.stop_before_count = stop_before_count;
    set_request_environment(chosen);
    char program[] = "kuv.cgi", nph_program[] = "nph-kuv.cgi";
    char *argv[] = {chosen.nph ? nph_program : program, nullptr};
    error_exit = throw_message;
    step_hook = follow_step;
    pause_hook = [](int) {};
    set_output_capture(&run.answer);
    try {
        request_main(1, argv, run.held);
    } catch (const request_ended &ended) {
        set_output_capture(nullptr);
        if (chosen.write_gif) write_picture(chosen.write_gif, summarize_answer(run.answer));
        return print_ended(ended.message);
    } catch (const request_stopped &) {
    }
    set_output_capture(nullptr);
    return exit_ok;
}

// ---- An index file on a shared mount ----

// File systems through which several web servers may share one index file;
// each needs the mount options that docs/shared.md gives.
// A replicated volume keeps a copy on each of its servers, and whether they
// agree is seen only on a server, so the note says where to look.
struct shared_file_system {
    decltype(statfs::f_type) magic;
    const char *name;
    const char *replicas; // where the state of the copies is shown, or ""
};
constexpr shared_file_system shared_file_systems[] = {
    // FUSE_SUPER_MAGIC: GlusterFS, CephFS, sshfs ...
    {0x65735546, "a FUSE mount",
     "; on GlusterFS, `gluster volume heal VOLUME info` on a storage server shows whether its copies agree"},
    {0x6969, "an NFS mount", ""}, // NFS_SUPER_MAGIC
};

// One line when the index file lies on such a file system.
void note_shared_mount(const std::string &path) {
    struct statfs place;
    if (statfs(path.c_str(), &place) != 0) return;
    for (const shared_file_system &system : shared_file_systems)
        if (place.f_type == system.magic)
            printf("note: %s lies on %s: shared by several web servers, it counts exactly only "
                   "with the options in docs/shared.md%s\n",
                   path.c_str(), system.name, system.replicas);
}

// The damaged counter lines, each with its line as a script's error is
// shown, and what to do; how many there are.
size_t print_damaged_lines() {
    size_t damaged = 0;
    for (const counter_line &entry : index_counter_lines()) {
        if (entry.damage.empty()) continue;
        printf("%s(%d): damaged counter line: %s\n", printed_index_path().c_str(), entry.line,
               entry.damage.c_str());
        ++damaged;
    }
    if (damaged > 0) print_damage_advice(damaged);
    return damaged;
}

// ---- Who can stop the count ----

// Others than the file's owner and group can open it: its mode lets them
// read or write it, and every directory above it lets them through. Anyone
// who holds a lock on the file, and a read lock needs only the right to
// read it, makes every hit wait and answer "Time Out".
bool open_to_others(const std::string &path, mode_t &mode) {
    struct stat file;
    if (stat(path.c_str(), &file) != 0 || !(file.st_mode & (S_IROTH | S_IWOTH))) return false;
    mode = file.st_mode & 07777;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    std::string real = resolved;
    free(resolved);
    for (size_t slash = real.rfind('/'); slash != std::string::npos; slash = real.rfind('/', slash - 1)) {
        struct stat place;
        if (stat(slash == 0 ? "/" : real.substr(0, slash).c_str(), &place) != 0 || !(place.st_mode & S_IXOTH))
            return false;
        if (slash == 0) break;
    }
    return true;
}

// One line when every user of the machine can open the index file.
void warn_open_to_others(const std::string &path) {
    mode_t mode = 0;
    if (open_to_others(path, mode))
        printf("warning: %s is open to every user of this machine (mode %04o): anyone who can open it "
               "can lock it and stop every count; let only the web server's user open it "
               "(docs/install.md)\n",
               printed_index_path().c_str(), static_cast<unsigned>(mode));
}

int check_script(const options &chosen) {
    int status = run_request(chosen, true);
    if (status != exit_ok) return status;
    printf("%s: the script ends at line %d; its settings for a request with no query:\n",
           printed_index_path().c_str(), run.script_end_line);
    print_indented(run.settings);
    size_t damaged = print_damaged_lines();
    warn_open_to_others(shown_index_path());
    note_shared_mount(shown_index_path());
    return damaged > 0 ? exit_damaged : exit_ok;
}

// The script check of the file at path, printed as the check of shown_path.
int check_script_shown_as(const char *path, const char *shown_path) {
    options chosen;
    chosen.index_file = path;
    run.shown_path = shown_path;
    return check_script(chosen);
}

int check_request(const options &chosen) {
    int status = run_request(chosen, false);
    if (status != exit_ok) return status;
    answer_summary summary = summarize_answer(run.answer);
    if (chosen.write_gif) write_picture(chosen.write_gif, summary);
    printf("%s: the script ends at line %d; the request's settings:\n", shown_index_path().c_str(),
           run.script_end_line);
    print_indented(run.settings);
    printf("request:\n");
    print_indented(run.request_values);
    print_answer(summary);
    return exit_ok;
}

// A location for the table: quoted, and cut when it would fill the screen.
std::string shown_location(const std::string &location) {
    constexpr size_t widest = 60;
    if (location.empty()) return "-";
    if (location.size() <= widest) return "\"" + location + "\"";
    return "\"" + location.substr(0, widest) + "\"...";
}

// --by-period: each page's lines together, its pages in the order of their
// highest count, and within a page the total first, then the periods in
// the order of the file, which is the order they began in.
void sort_by_period(std::vector<counter_line> &entries) {
    std::map<std::string, int32_t> highest;
    for (const counter_line &entry : entries) {
        int32_t &top = highest[std::string(split_period(entry.location).location)];
        top = std::max(top, entry.count);
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const counter_line &a, const counter_line &b) {
        period_split one = split_period(a.location), other = split_period(b.location);
        if (one.location != other.location) {
            int32_t first = highest[std::string(one.location)], second = highest[std::string(other.location)];
            if (first != second) return first > second;
            return one.location < other.location;
        }
        return one.period.empty() && !other.period.empty();
    });
}

int list_counts(const options &chosen) {
    int status = run_request(chosen, true);
    if (status != exit_ok) return status;
    std::vector<counter_line> entries = index_counter_lines();
    if (chosen.by_period)
        sort_by_period(entries);
    else
        std::stable_sort(entries.begin(), entries.end(),
                         [](const counter_line &a, const counter_line &b) { return a.count > b.count; });
    if (chosen.by_period)
        printf("%6s %10s  %-10s  %s\n", "LINE", "COUNT", "PERIOD", "LOCATION");
    else
        printf("%6s %10s  %s\n", "LINE", "COUNT", "LOCATION");
    int never = 0;
    for (const counter_line &entry : entries) {
        if (chosen.by_period) {
            period_split split = split_period(entry.location);
            printf("%6d %10d  %-10s  %s", entry.line, entry.count,
                   split.period.empty() ? "total" : std::string(split.period).c_str(),
                   shown_location(std::string(split.location)).c_str());
        } else {
            printf("%6d %10d  %s", entry.line, entry.count, shown_location(entry.location).c_str());
        }
        if (!entry.note.empty()) printf("  (%s)", entry.note.c_str());
        printf("\n");
        never += entry.counted ? 0 : 1;
    }
    printf("%zu counter lines, %d never counted\n", entries.size(), never);
    size_t damaged = std::count_if(entries.begin(), entries.end(),
                                   [](const counter_line &entry) { return !entry.damage.empty(); });
    if (damaged > 0) print_damage_advice(damaged);
    return exit_ok;
}

// The request's surroundings for a mode that opens the index file without
// running a request: the file given stands in for the built-in one.
void aim_at_index_file(const options &chosen) {
    run.place = split_index_path(chosen.index_file);
    set_request_environment(chosen);
    error_exit = throw_message;
    set_output_capture(&run.answer);
    control_defaults(run.held.settings);
    run.held.env.memory = &run.held.memory;
    run.held.env.index_dir = run.place.directory.c_str();
    run.held.env.index = run.place.name.c_str();
}

// Runs work on the index file opened as a request opens it, and its script
// read to the COUNTer line as a request with no query reads it, which finds
// where the counter lines begin. work's status, or exit_message when the
// request ended with a message, printed to out.
template <typename Work> int on_counter_lines(const options &chosen, bool writes, FILE *out, Work work) {
    aim_at_index_file(chosen);
    counter_store store = store_on(-1, run.held.reader);
    int status;
    try {
        open_index(run.held.env, store);
        if (writes && run.held.env.read_only) error_out("Index File Is Not Writable");
        run.now = phase::script;
        get_config(store, run.held.script_line, run.held.settings, run.held.env);
        run.now = phase::count;
        status = work(store);
    } catch (const request_ended &ended) {
        fflush(stdout);
        fprintf(out, "%s\n", placed_message(ended.message).c_str());
        status = exit_message;
    }
    if (store.fd >= 0) close_store(store);
    set_output_capture(nullptr);
    return status;
}

// Adds the locations' counter lines, each as the counter would append it.
int add_counter_lines(const options &chosen) {
    return on_counter_lines(chosen, true, stdout, [&](counter_store &store) {
        int status = exit_ok;
        for (const char *location : chosen.locations) {
            try {
                add_location(store, location);
                printf("%s: added \"%s\"\n", shown_index_path().c_str(), location);
            } catch (const request_ended &ended) {
                printf("%s\n", placed_message(ended.message).c_str());
                status = exit_message;
            }
        }
        return status;
    });
}

counts_file counts_file_of(counter_store &store) { return {store, store.counter_lines, shown_index_path()}; }

int set_count(const options &chosen) {
    std::string problem = row_problem(chosen.location, chosen.count);
    if (!problem.empty()) {
        aim_at_index_file(chosen);
        printf("%s: %s\n", shown_index_path().c_str(), problem.c_str());
        return exit_message;
    }
    std::vector<count_row> row = {{chosen.location, *count_of(chosen.count), 0}};
    return on_counter_lines(chosen, true, stdout, [&](counter_store &store) {
        return apply_counts(counts_file_of(store), row, "", false, true);
    });
}

int export_all(const options &chosen) {
    return on_counter_lines(chosen, false, stderr,
                            [&](counter_store &store) { return export_counts(counts_file_of(store), chosen.json, chosen.by_period); });
}

// The CSV file's text, "-" standard input's; false when it cannot be read.
bool read_text(const char *path, std::string &text) {
    FILE *in = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!in) return false;
    char buffer[65536];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
    bool read = !ferror(in);
    if (in != stdin) fclose(in);
    return read;
}

int import_rows(const options &chosen) {
    std::string text;
    if (!read_text(chosen.csv_file, text)) {
        printf("kuv-check: cannot read %s: %s\n", chosen.csv_file, strerror(errno));
        return exit_message;
    }
    std::string name = strcmp(chosen.csv_file, "-") == 0 ? "standard input" : chosen.csv_file;
    csv_rows rows = read_csv_rows(text, name);
    if (!rows.problem.empty()) {
        // fwrite: a location may hold a NUL byte, where printf would stop.
        fwrite(rows.problem.data(), 1, rows.problem.size(), stdout);
        printf("; nothing written\n");
        return exit_message;
    }
    return on_counter_lines(chosen, chosen.write, stdout, [&](counter_store &store) {
        return apply_counts(counts_file_of(store), rows.rows, name, chosen.add_counts, chosen.write);
    });
}

} // namespace
} // namespace kuv

int main(int argc, char **argv) {
    // Past a limit on file size (ulimit -f) a write must fail with EFBIG, as
    // in kuv.cgi, so that --add cuts off the part of a line it wrote and
    // says so; the signal's default action would kill us half way.
    signal(SIGXFSZ, SIG_IGN);
    kuv::options chosen = kuv::parse_command_line(argc, argv);
    kuv::refuse_index_as_output(chosen.write_gif, chosen.index_file);
    if (chosen.edit) return kuv::edit_settings(chosen.index_file, kuv::check_script_shown_as);
    if (chosen.counts) return kuv::list_counts(chosen);
    if (chosen.add) return kuv::add_counter_lines(chosen);
    if (chosen.set) return kuv::set_count(chosen);
    if (chosen.export_counts) return kuv::export_all(chosen);
    if (chosen.import_counts) return kuv::import_rows(chosen);
    if (chosen.trim) return kuv::trim_periods(chosen.index_file, chosen.before, chosen.write);
    if (chosen.query) return kuv::check_request(chosen);
    return kuv::check_script(chosen);
}
