// kuv-check --set, --export and --import (counts.h): the CSV and JSON forms
// of the counts, and the changes made under one lock on every counter line.
//
// The CSV, as RFC 4180 lays it out, with a line feed ending each line
// (the RFC's CR LF is read too):
//
//   location,count            the header
//   /top,41                   a field as it stands ...
//   "/a,""b""",7              ... or in quotes, a quote within doubled
//
// Bytes pass as they are: CSV has no escapes, so a location with bytes that
// are not UTF-8 goes out and comes back unchanged.
#include "counts.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "http/json.h"
#include "http/sink.h"
#include "index/counter_line.h"
#include "request/period.h"
#include "index/write.h"
#include "message/message.h"

namespace kuv {
namespace {

// By appends: g++ 12 misreads "\"" + text + "\"" at -O3 (-Wrestrict).
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out.append(text);
    out += '"';
    return out;
}

// "1 line", "2 lines".
std::string counted(size_t number, const char *thing) {
    return std::to_string(number) + " " + thing + (number == 1 ? "" : "s");
}

// ---- CSV in ----

struct csv_reader {
    const std::string &text;
    size_t at = 0;
    int line = 1; // the line in.at is on
};

bool at_line_end(const csv_reader &in) {
    return in.at == in.text.size() || in.text[in.at] == '\n' || in.text.compare(in.at, 2, "\r\n") == 0;
}

// Steps over the line end at in.at; none at the end of the text.
void skip_line_end(csv_reader &in) {
    if (in.at == in.text.size()) return;
    in.at += in.text[in.at] == '\r' ? 2 : 1;
    ++in.line;
}

// Reads one field up to its comma or line end; what is wrong with it, or "".
std::string read_field(csv_reader &in, std::string &field) {
    const std::string &text = in.text;
    field.clear();
    if (in.at == text.size() || text[in.at] != '"') {
        for (; !at_line_end(in) && text[in.at] != ','; ++in.at) {
            if (text[in.at] == '"') return "a quote in a field that does not begin with one";
            field += text[in.at];
        }
        return "";
    }
    const int opened = in.line;
    for (++in.at;;) {
        if (in.at == text.size()) return "the quote opened on line " + std::to_string(opened) + " is never closed";
        char ch = text[in.at++];
        if (ch == '"' && in.at < text.size() && text[in.at] == '"') ++in.at; // a quote doubled
        else if (ch == '"') break;
        if (ch == '\n') ++in.line;
        field += ch;
    }
    if (!at_line_end(in) && text[in.at] != ',') return "text after a closing quote";
    return "";
}

// The next record, skipping blank lines; false at the end of the text.
// first_line: the line it begins on; problem: what is wrong with it, or "".
bool read_record(csv_reader &in, std::vector<std::string> &fields, int &first_line, std::string &problem) {
    while (in.at < in.text.size() && at_line_end(in)) skip_line_end(in);
    first_line = in.line;
    if (in.at == in.text.size()) return false;
    fields.clear();
    for (std::string field;;) {
        problem = read_field(in, field);
        if (!problem.empty()) return true;
        fields.push_back(field);
        if (at_line_end(in)) break;
        ++in.at; // the comma
    }
    skip_line_end(in);
    return true;
}

std::string location_problem(const std::string &location) {
    if (location.find('\0') == std::string::npos && storable(location.c_str())) return "";
    return quoted(location) + " Cannot Be Stored In Index File";
}

// ---- JSON out ----

void append_bytes(void *text, const void *data, size_t length) {
    static_cast<std::string *>(text)->append(static_cast<const char *>(data), length);
}

// A JSON string of text, escaped as the counter's own JSON is (http/json.h).
std::string json_string(std::string_view text) {
    std::string out;
    sink to_text{.capture = append_bytes, .capture_context = &out};
    json_string_save(to_text, text.data(), text.size());
    return out;
}

// ---- Reading the counter lines ----

struct exported_line {
    std::string location;
    int32_t count;
};

// The lines a hit counts, in file order, read under the read lock; how many
// other lines hold a location, in left_out.
std::vector<exported_line> counted_lines(const counts_file &file, size_t &left_out) {
    counter_store &store = file.store;
    share_lines(store, file.lines_start);
    std::vector<exported_line> lines;
    std::set<std::string, std::less<>> seen;
    start_walk(store, file.lines_start);
    for (stored_line line; next_counter_line(store, line);) {
        std::string location(line.location);
        if (!location_problem(location).empty() || !seen.insert(location).second) {
            ++left_out;
            continue;
        }
        lines.push_back({location, line.count});
    }
    unlock_end(store, file.lines_start);
    return lines;
}

// A location's first counter line, the one a hit counts.
struct found_line {
    off_t offset;
    int32_t count;
};

// The first line of every location, read under a lock held; the end of the
// file as read in end.
std::map<std::string, found_line, std::less<>> lines_by_location(counter_store &store, off_t from, off_t &end) {
    std::map<std::string, found_line, std::less<>> lines;
    start_walk(store, from);
    stored_line line;
    while (next_counter_line(store, line))
        lines.emplace(std::string(line.location), found_line{line.offset, line.count});
    end = line.offset;
    return lines;
}

// ---- Changing them ----

// What a row does to the file.
struct change {
    const count_row *row;
    bool found;    // its location has a line, rewritten; else a new line
    off_t offset;  // found: the line's
    int32_t old_count, new_count;
};

// The changes the rows make to lines, or false with the row that a sum
// would carry past largest_count, said on standard output.
bool plan_changes(const counts_file &file, const std::vector<count_row> &rows, const std::string &rows_name,
                  bool add, off_t &end, std::vector<change> &changes, size_t &unchanged) {
    auto lines = lines_by_location(file.store, file.lines_start, end);
    for (const count_row &row : rows) {
        auto line = lines.find(row.location);
        change next{&row, line != lines.end(), 0, 0, row.count};
        if (next.found) {
            next.offset = line->second.offset;
            next.old_count = line->second.count;
        }
        int64_t sum = static_cast<int64_t>(next.old_count) + row.count;
        if (add && sum > largest_count) {
            printf("%s(%d): %s holds %d, and %d more passes %d: nothing written\n", rows_name.c_str(), row.line,
                   quoted(row.location).c_str(), next.old_count, row.count, largest_count);
            return false;
        }
        if (add) next.new_count = static_cast<int32_t>(sum);
        if (next.found && next.new_count == next.old_count) ++unchanged;
        else changes.push_back(next);
    }
    return true;
}

// Gives the file a line feed at its end before lines are appended to it
// and the last one rewritten: a rewrite then never grows the file, so that
// putting back a rewrite that failed cuts off none of the new lines.
void end_last_line(counter_store &store, off_t &end) {
    if (ends_in_line_feed(store, end)) return;
    if (!write_all_at(store.fd, "\n", 1, end)) {
        undo_append(store.fd, end);
        error_out(write_failed);
    }
    ++end;
}

// The new lines first, all or none: a full disk or a limit on file size
// leaves the file as it was. Then the rewrites, which keep each line's
// length, so that only an I/O error fails one: what was written by then is
// said before the failure goes on to end the command.
void write_changes(const counts_file &file, const std::string &rows_name, off_t end,
                   const std::vector<change> &changes) {
    if (changes.empty()) return;
    counter_store &store = file.store;
    const off_t old_end = end;
    end_last_line(store, end);
    size_t appended = 0;
    for (const change &next : changes) {
        if (next.found) continue;
        struct stat status {};
        if (!append_line(store, end, false, next.new_count, next.row->location.c_str()) ||
            fstat(store.fd, &status) != 0) {
            take_back_line(store, old_end);
            error_out(write_failed);
        }
        end = status.st_size;
        ++appended;
    }
    size_t rewritten = 0;
    const count_row *last_rewritten = nullptr;
    try {
        for (const change &next : changes) {
            if (!next.found) continue;
            size_t length = reread_line(store, next.offset);
            rewrite_line(store, next.offset, length, next.new_count, next.row->location.c_str());
            ++rewritten;
            last_rewritten = next.row;
        }
    } catch (...) {
        if (appended + rewritten == 0) throw;
        std::string written = counted(appended, "new line") + " and " + counted(rewritten, "count");
        if (last_rewritten)
            written += " (the rows up to " + rows_name + "(" + std::to_string(last_rewritten->line) + "))";
        printf("%s: written before the failure: %s; the other counts are not\n", file.shown.c_str(),
               written.c_str());
        throw;
    }
}

void print_change(const counts_file &file, const change &next, bool add) {
    const char *shown = file.shown.c_str();
    std::string location = quoted(next.row->location);
    if (!next.found)
        printf("%s: %s: new line, %d\n", shown, location.c_str(), next.new_count);
    else if (add)
        printf("%s: %s: %d + %d -> %d\n", shown, location.c_str(), next.old_count, next.row->count, next.new_count);
    else
        printf("%s: %s: %d -> %d\n", shown, location.c_str(), next.old_count, next.new_count);
}

void print_summary(const counts_file &file, const std::vector<change> &changes, size_t unchanged, bool write) {
    size_t added = 0;
    for (const change &next : changes) added += next.found ? 0 : 1;
    std::string counts = counted(changes.size() - added, "count"), lines = counted(added, "line"),
                rows = counted(unchanged, "row");
    if (write)
        printf("%s: changed %s and added %s; %s as the file had them\n", file.shown.c_str(), counts.c_str(),
               lines.c_str(), rows.c_str());
    else
        printf("%s: a dry run: would change %s and add %s; %s as the file has them; nothing written (--write "
               "writes them)\n",
               file.shown.c_str(), counts.c_str(), lines.c_str(), rows.c_str());
}

} // namespace

std::string csv_field(std::string_view text) {
    bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                 (!text.empty() && isspace(static_cast<unsigned char>(text.front())));
    if (!quote) return std::string(text);
    std::string field = "\"";
    for (char ch : text) {
        if (ch == '"') field += '"';
        field += ch;
    }
    return field + "\"";
}

std::optional<int32_t> count_of(const std::string &text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + (digit - '0');
        if (value > largest_count) return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::string row_problem(const std::string &location, const std::string &count) {
    std::string problem = location_problem(location);
    if (problem.empty() && !count_of(count))
        problem = quoted(count) + " is no count: a counter line holds 0 to " + std::to_string(largest_count);
    return problem;
}

csv_rows read_csv_rows(const std::string &text, const std::string &name) {
    csv_rows result;
    csv_reader in{text};
    if (text.starts_with("\xEF\xBB\xBF")) in.at = 3; // a byte order mark
    std::vector<std::string> fields;
    std::map<std::string, int, std::less<>> line_of;
    int line = 1;
    std::string problem;
    auto refuse = [&](const std::string &what) {
        result.rows.clear();
        result.problem = name + "(" + std::to_string(line) + "): " + what;
        return result;
    };
    if (!read_record(in, fields, line, problem)) return refuse("no header line location,count");
    if (!problem.empty()) return refuse(problem);
    if (fields != std::vector<std::string>{"location", "count"})
        return refuse("the first line is not the header location,count");
    while (read_record(in, fields, line, problem)) {
        if (problem.empty() && fields.size() != 2)
            problem = counted(fields.size(), "field") + ": a row is location,count";
        if (problem.empty()) problem = row_problem(fields[0], fields[1]);
        if (!problem.empty()) return refuse(problem);
        auto [first, fresh] = line_of.emplace(fields[0], line);
        if (!fresh) return refuse(quoted(fields[0]) + " again: its row is on line " + std::to_string(first->second));
        result.rows.push_back({fields[0], *count_of(fields[1]), line});
    }
    return result;
}

// The period of a line as --by-period writes it: "total" for a page's own.
static std::string period_text(const period_split &split) {
    return split.period.empty() ? "total" : std::string(split.period);
}

static void print_json(const std::vector<exported_line> &lines, bool by_period) {
    printf("[");
    for (size_t at = 0; at < lines.size(); ++at) {
        period_split split = split_period(lines[at].location);
        if (by_period)
            printf("%s\n  {\"location\": %s, \"period\": %s, \"count\": %d}", at ? "," : "",
                   json_string(split.location).c_str(), json_string(period_text(split)).c_str(), lines[at].count);
        else
            printf("%s\n  {\"location\": %s, \"count\": %d}", at ? "," : "",
                   json_string(lines[at].location).c_str(), lines[at].count);
    }
    printf("\n]\n");
}

static void print_csv(const std::vector<exported_line> &lines, bool by_period) {
    printf(by_period ? "location,period,count\n" : "location,count\n");
    for (const exported_line &line : lines) {
        period_split split = split_period(line.location);
        if (by_period)
            printf("%s,%s,%d\n", csv_field(split.location).c_str(), period_text(split).c_str(),
                   line.count);
        else
            printf("%s,%d\n", csv_field(line.location).c_str(), line.count);
    }
}

int export_counts(const counts_file &file, bool json, bool by_period) {
    size_t left_out = 0;
    std::vector<exported_line> lines = counted_lines(file, left_out);
    if (json)
        print_json(lines, by_period);
    else
        print_csv(lines, by_period);
    if (left_out > 0)
        fprintf(stderr, "kuv-check: %s: %s left out, which no hit counts (kuv-check --counts %s names them)\n",
                file.shown.c_str(), counted(left_out, "counter line").c_str(), file.shown.c_str());
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kuv-check: cannot write the counts: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int apply_counts(const counts_file &file, const std::vector<count_row> &rows, const std::string &rows_name,
                 bool add, bool write) {
    counter_store &store = file.store;
    if (write) lock_end(store, file.lines_start);
    else share_lines(store, file.lines_start);
    off_t end = 0;
    std::vector<change> changes;
    size_t unchanged = 0;
    if (!plan_changes(file, rows, rows_name, add, end, changes, unchanged)) return 1;
    if (write) write_changes(file, rows_name, end, changes);
    unlock_end(store, file.lines_start);
    for (const change &next : changes) print_change(file, next, add);
    if (rows_name.empty() && changes.empty()) // --set of the count the line holds
        print_change(file, {&rows[0], true, 0, rows[0].count, rows[0].count}, add);
    if (!rows_name.empty()) print_summary(file, changes, unchanged, write);
    // The list is what a dry run is for, and the record of what was written.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kuv-check: cannot write the list of changes: %s%s\n", strerror(errno),
                write ? " (the changes are written)" : "");
        return 1;
    }
    return 0;
}

} // namespace kuv
