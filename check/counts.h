// kuv-check --set, --export and --import: a site's counts taken out of its
// index file and put in, under the locks the hits honour (index/store.h).
//
// The counts travel as CSV (RFC 4180): a header line "location,count",
// then one row per location, a field quoted when it holds a comma, a quote
// or a line end, or begins with white space; --export writes it, --import
// reads it. --export can write JSON instead, for reading by programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"

namespace kuv {

// A count as a command line or a CSV row gives it: decimal digits only,
// from 0 to largest_count (counter_line.h); none otherwise.
std::optional<int32_t> count_of(const std::string &text);

// What is wrong with a location and its count given as text, as the
// refusal says it: a location that cannot have a counter line (storable,
// index/counter_line.h; a NUL byte), a count that count_of refuses; empty
// when nothing is.
std::string row_problem(const std::string &location, const std::string &count);

// The CSV field of a text, as --export writes it: quoted (each quote within
// doubled) when it holds a comma, a quote or a line end, or begins with
// white space; else as it is.
std::string csv_field(std::string_view text);

// One location's count to set or add: from the command line (line 0) or a
// row of a CSV file, which begins on that line of it.
struct count_row {
    std::string location;
    int32_t count = 0;
    int line = 0;
};

// The rows of a CSV file's text, or the first problem with it as
// "NAME(LINE): what", every row checked (its two fields, its count, its
// location, a location given twice). The header line is required; blank
// lines are skipped, CR LF ends a line as LF does, and a UTF-8 byte order
// mark before the header is skipped.
struct csv_rows {
    std::vector<count_row> rows;
    std::string problem;
};
csv_rows read_csv_rows(const std::string &text, const std::string &name);

// The index file a command works on: opened by the counter's own
// open_index, its script read by get_config.
struct counts_file {
    counter_store &store;
    off_t lines_start = 0; // counter_lines_offset(): where the counter lines begin
    std::string shown;     // the path as the user gave it
};

// Writes every counter line that a hit counts, in file order, to standard
// output as CSV, or as JSON (a list of {"location", "count"} objects; a
// byte that is no part of valid UTF-8 becomes \u00XX, its Latin-1 reading).
// The lines are read under share_lines, so no hit's line is seen half
// written, and printed after the lock is given back. Lines that no hit
// counts (a second line of a location, a location a request cannot give)
// are left out, and a note on standard error says how many. Returns 0, or
// 1 when standard output could not be written. A fault of the file ends
// the request (error_out). by_period: each line's page location and its
// period apart (request/period.h), as "location,period,count" with the
// period "total" for a page's own line; such a file is for reading, not
// for --import.
int export_counts(const counts_file &file, bool json, bool by_period);

// Sets (add: adds to) the count of each row's location, a new line for one
// that has none, all under one lock on every counter line (lock_end), so a
// hit counts either before all of them or after; with write false, under a
// read lock, and writes nothing. Prints one line per change,
// "FILE: "LOCATION": OLD -> NEW" or "FILE: "LOCATION": new line, COUNT",
// and, for the rows of a CSV file (rows_name, empty for the command line's
// one row), a summary. Refuses the whole set, writing nothing, when a sum would
// pass largest_count: returns 1, naming the row of rows_name. Returns 1 too
// when standard output cannot be written, saying on standard error whether
// the changes were written. A fault of
// the file ends the request (error_out); a write that fails among the
// rewrites says first which rows were written.
int apply_counts(const counts_file &file, const std::vector<count_row> &rows, const std::string &rows_name,
                 bool add, bool write);

} // namespace kuv
