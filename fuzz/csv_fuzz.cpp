// Fuzz target: arbitrary bytes as the CSV file of kuv-check --import. What
// read_csv_rows takes must be rows that --set would take (a location a
// counter line can hold, a count from 0 to 2147483647), no location twice;
// a file it refuses leaves no rows. And the rows written back as --export
// writes them must read back as the same rows, line for line.
#include <cstdint>
#include <set>
#include <string>

#include "counts.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    kuv::csv_rows read = kuv::read_csv_rows(text, "in.csv");
    if (!read.problem.empty()) {
        if (!read.rows.empty()) kuv_fuzz::finding("a refused file left rows: " + read.problem);
        return 0;
    }
    std::set<std::string> seen;
    std::string written = "location,count\n";
    for (const kuv::count_row &row : read.rows) {
        std::string problem = kuv::row_problem(row.location, std::to_string(row.count));
        if (!problem.empty()) kuv_fuzz::finding("a row taken that --set refuses: " + problem);
        if (!seen.insert(row.location).second) kuv_fuzz::finding("a location taken twice: " + row.location);
        written += kuv::csv_field(row.location) + "," + std::to_string(row.count) + "\n";
    }
    kuv::csv_rows again = kuv::read_csv_rows(written, "again.csv");
    if (!again.problem.empty()) kuv_fuzz::finding("the rows written back are refused: " + again.problem, written);
    if (again.rows.size() != read.rows.size()) kuv_fuzz::finding("the rows written back are others", written);
    for (size_t at = 0; at < read.rows.size(); ++at)
        if (again.rows[at].location != read.rows[at].location || again.rows[at].count != read.rows[at].count)
            kuv_fuzz::finding("row " + std::to_string(at) + " written back reads otherwise", written);
    return 0;
}
