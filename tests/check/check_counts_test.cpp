// kuv-check --set, --export and --import, run as processes on index files in
// a temporary directory, alone and during a burst of kuv.cgi hits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/sink.h"
#include "index/count.h"
#include "index/index_file.h"
#include "index/script.h"
#include "index/store.h"
#include "message/message.h"
#include "request/intake.h"
#include "request/settings.h"
#include "support.h"

namespace {

kuv_test::process_result run_check(const kuv_test::temp_dir &dir, const std::vector<std::string> &args,
                                   const std::string &input = "") {
    return kuv_test::run_cgi({}, args, input, dir.path, KUV_CHECK_PATH);
}

std::string counter_line(long count, const std::string &location) {
    char field[16];
    snprintf(field, sizeof field, "%010ld ", count);
    return field + location + "\n";
}

const std::string script = "#!kuv.cgi\n=Width\n6\n=COUNTer\n";
const std::string site = script + "0000000041 /top\n0000000007 /diary\n";

TEST(CheckSet, RefusesWhatNoCounterLineHolds) {
    struct row {
        std::vector<std::string> args; // after --set site.idx
        std::string said;
    };
    const row rows[] = {
        {{"/trail ", "5"}, "site.idx: \"/trail \" Cannot Be Stored In Index File\n"},
        {{"/two\nlines", "5"}, "site.idx: \"/two\nlines\" Cannot Be Stored In Index File\n"},
        {{"/cr\r", "5"}, "site.idx: \"/cr\r\" Cannot Be Stored In Index File\n"},
        {{"", "5"}, "site.idx: \"\" Cannot Be Stored In Index File\n"},
        {{std::string(1012, 'x'), "5"},
         "site.idx: \"" + std::string(1012, 'x') + "\" Cannot Be Stored In Index File\n"},
        {{"/top", "2147483648"}, "site.idx: \"2147483648\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"/top", "99999999999999999999"},
         "site.idx: \"99999999999999999999\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"--", "/top", "-5"}, "site.idx: \"-5\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"/top", "+5"}, "site.idx: \"+5\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"/top", " 5"}, "site.idx: \" 5\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"/top", "5x"}, "site.idx: \"5x\" is no count: a counter line holds 0 to 2147483647\n"},
        {{"/top", ""}, "site.idx: \"\" is no count: a counter line holds 0 to 2147483647\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        kuv_test::temp_dir dir;
        dir.write("site.idx", site);
        std::vector<std::string> args = {"--set", "site.idx"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        kuv_test::process_result result = run_check(dir, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, r.said);
        EXPECT_EQ(dir.read("site.idx"), site);
    }
    kuv_test::temp_dir dir;
    dir.write("script.idx", "#!kuv.cgi\n=Width\n5\n");
    EXPECT_EQ(run_check(dir, {"--set", "script.idx", "/top", "5"}).out, "script.idx(4): Unexpected EOF\n");
}

// The line a hit counts is rewritten in place, the rest of the file left as
// it is; a location without one gets a new line, as a hit appends it.
TEST(CheckSet, RewritesTheLineAHitCountsOrAddsOne) {
    struct row {
        std::string lines, location, count, said, lines_after;
    };
    const row rows[] = {
        {"0000000041 /top\n0000000007 /diary\n", "/diary", "2147483647", "\"/diary\": 7 -> 2147483647",
         "0000000041 /top\n2147483647 /diary\n"},
        {"0000000041 /top\n", "/top", "0", "\"/top\": 41 -> 0", "0000000000 /top\n"},
        {"0000000041 /top\n", "/top", "00000000000041", "\"/top\": 41 -> 41", "0000000041 /top\n"},
        // A hand-written count is written as a hit writes it; a second
        // line of the location is never counted, nor is a comment.
        {"        41 /top\n0000000003 /top\n", "/top", "50", "\"/top\": 41 -> 50",
         "0000000050 /top\n0000000003 /top\n"},
        {"# 0000000041 /top\n", "/top", "9", "\"/top\": new line, 9", "# 0000000041 /top\n0000000009 /top\n"},
        // The last line has no line feed: it gets one, or keeps it.
        {"0000000041 /top", "/new", "3", "\"/new\": new line, 3", "0000000041 /top\n0000000003 /new\n"},
        {"0000000041 /top", "/top", "3", "\"/top\": 41 -> 3", "0000000003 /top\n"},
        {"0000000041 /top", "/top", "41", "\"/top\": 41 -> 41", "0000000041 /top"}, // unchanged: not a byte
        {"", "/top", "3", "\"/top\": new line, 3", "0000000003 /top\n"},
        {"", std::string(1011, 'y'), "1", "\"" + std::string(1011, 'y') + "\": new line, 1",
         counter_line(1, std::string(1011, 'y'))}, // the longest location
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        kuv_test::temp_dir dir;
        dir.write("site.idx", script + r.lines);
        kuv_test::process_result result = run_check(dir, {"--set", "site.idx", r.location, r.count});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "site.idx: " + r.said + "\n");
        EXPECT_EQ(dir.read("site.idx"), script + r.lines_after);
    }
}

// Locations whose CSV and JSON forms need care, each with its count.
const std::vector<std::pair<std::string, std::string>> tricky_locations = {
    {"/plain", "/plain"},
    {"/a,b", "\"/a,b\""},
    {"/say \"hi\"", "\"/say \"\"hi\"\"\""},
    {" /lead", "\" /lead\""},
    {"/in side", "/in side"},
    {"/back\\slash", "/back\\slash"},
    {"/tab\there", "/tab\there"},
    {"/caf\xc3\xa9", "/caf\xc3\xa9"},
    {"/latin\xe9", "/latin\xe9"},
};

TEST(CheckExport, QuotesEachLocationAsItsFormNeeds) {
    struct row {
        std::string location, json;
    };
    const row rows[] = {
        {"/plain", "\"/plain\""},
        {"/say \"hi\"", "\"/say \\\"hi\\\"\""},
        {"/back\\slash", "\"/back\\\\slash\""},
        {"/tab\there", "\"/tab\\u0009here\""},
        {"/bell\x07", "\"/bell\\u0007\""},
        {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},            // UTF-8 as it is
        {"/g\xf0\x9f\x98\x80", "\"/g\xf0\x9f\x98\x80\""}, // four bytes
        {"/latin\xe9", "\"/latin\\u00e9\""},             // a byte that is no UTF-8
        {"/overlong\xc0\xaf", "\"/overlong\\u00c0\\u00af\""},
        {"/surrogate\xed\xa0\x80", "\"/surrogate\\u00ed\\u00a0\\u0080\""},
        {"/past\xf4\x90\x80\x80", "\"/past\\u00f4\\u0090\\u0080\\u0080\""},
        {"/cut\xe2\x82", "\"/cut\\u00e2\\u0082\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location);
        kuv_test::temp_dir dir;
        dir.write("site.idx", script + counter_line(5, r.location));
        kuv_test::process_result json = run_check(dir, {"--export", "--json", "site.idx"});
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out, "[\n  {\"location\": " + r.json + ", \"count\": 5}\n]\n");
    }
    kuv_test::temp_dir dir;
    std::string lines, csv = "location,count\n";
    for (size_t at = 0; at < tricky_locations.size(); ++at) {
        lines += counter_line(static_cast<long>(at), tricky_locations[at].first);
        csv += tricky_locations[at].second + "," + std::to_string(at) + "\n";
    }
    dir.write("site.idx", script + lines);
    kuv_test::process_result result = run_check(dir, {"--export", "site.idx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, csv);
    EXPECT_EQ(result.err, "");
    dir.write("empty.idx", script);
    EXPECT_EQ(run_check(dir, {"--export", "--json", "empty.idx"}).out, "[\n]\n");
}

// Only what a hit counts: blank lines, comments, a line without a location,
// a second line of a location and a location no request can give are left
// out, with a note; messages go to standard error, not into the data.
TEST(CheckExport, LeavesOutWhatNoHitCounts) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", script + "0000000041 /top\n\n# 0000000001 /old\nshort\n0000000003 /top\n0000000002 /a\rb\n"
                              "0000000007 /diary");
    kuv_test::process_result result = run_check(dir, {"--export", "site.idx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "location,count\n/top,41\n/diary,7\n");
    EXPECT_EQ(result.err, "kuv-check: site.idx: 2 counter lines left out, which no hit counts "
                          "(kuv-check --counts site.idx names them)\n");
    dir.write("script.idx", "#!kuv.cgi\n=Width\n5\n");
    result = run_check(dir, {"--export", "script.idx"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "script.idx(4): Unexpected EOF\n");
}

// The lines of text in order.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0, feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What --export writes, --import reads back: on a copy with other counts
// and fewer lines the copy then exports the same rows (its own lines first),
// on one with none the same text.
TEST(CheckImport, ExportsRoundTrip) {
    std::string lines, other_lines;
    for (size_t at = 0; at < tricky_locations.size(); ++at) {
        lines += counter_line(static_cast<long>(at * 1000 + 7), tricky_locations[at].first);
        if (at % 2) other_lines += counter_line(static_cast<long>(at), tricky_locations[at].first);
    }
    kuv_test::temp_dir dir;
    dir.write("site.idx", script + lines);
    kuv_test::process_result exported = run_check(dir, {"--export", "site.idx"});
    ASSERT_EQ(exported.status, 0);
    for (const std::string &copy : {other_lines, std::string()}) {
        SCOPED_TRACE(copy);
        dir.write("copy.idx", script + copy);
        dir.write("counts.csv", exported.out);
        kuv_test::process_result imported = run_check(dir, {"--import", "--write", "copy.idx", "counts.csv"});
        EXPECT_EQ(imported.status, 0) << imported.out;
        std::string copy_exported = run_check(dir, {"--export", "copy.idx"}).out;
        if (copy.empty()) EXPECT_EQ(copy_exported, exported.out);
        else EXPECT_EQ(sorted_lines(copy_exported), sorted_lines(exported.out));
        // Standard input serves as well, and a second import changes nothing.
        imported = run_check(dir, {"--import", "copy.idx", "-"}, exported.out);
        EXPECT_EQ(imported.out, "copy.idx: a dry run: would change 0 counts and add 0 lines; 9 rows as the file "
                                "has them; nothing written (--write writes them)\n");
    }
}

TEST(CheckImport, DryRunListsTheChangesAndWritesNothing) {
    // A byte order mark, CR LF and a blank line, as a spreadsheet may write.
    const std::string csv = "\xEF\xBB\xBFlocation,count\r\n/top,50\r\n/diary,7\r\n\r\n\"/new\",3\r\n";
    struct row {
        std::vector<std::string> flags;
        std::string said, lines_after; // lines_after empty: the file as it was
    };
    const row rows[] = {
        {{},
         "site.idx: \"/top\": 41 -> 50\nsite.idx: \"/new\": new line, 3\n"
         "site.idx: a dry run: would change 1 count and add 1 line; 1 row as the file has them; nothing "
         "written (--write writes them)\n",
         ""},
        {{"--add-counts"},
         "site.idx: \"/top\": 41 + 50 -> 91\nsite.idx: \"/diary\": 7 + 7 -> 14\nsite.idx: \"/new\": new line, 3\n"
         "site.idx: a dry run: would change 2 counts and add 1 line; 0 rows as the file has them; nothing "
         "written (--write writes them)\n",
         ""},
        {{"--write"},
         "site.idx: \"/top\": 41 -> 50\nsite.idx: \"/new\": new line, 3\n"
         "site.idx: changed 1 count and added 1 line; 1 row as the file had them\n",
         "0000000050 /top\n0000000007 /diary\n0000000003 /new\n"},
        {{"--add-counts", "--write"},
         "site.idx: \"/top\": 41 + 50 -> 91\nsite.idx: \"/diary\": 7 + 7 -> 14\nsite.idx: \"/new\": new line, 3\n"
         "site.idx: changed 2 counts and added 1 line; 0 rows as the file had them\n",
         "0000000091 /top\n0000000014 /diary\n0000000003 /new\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        kuv_test::temp_dir dir;
        dir.write("site.idx", site);
        dir.write("rows.csv", csv);
        std::vector<std::string> args = {"--import"};
        args.insert(args.end(), r.flags.begin(), r.flags.end());
        args.insert(args.end(), {"site.idx", "rows.csv"});
        kuv_test::process_result result = run_check(dir, args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, r.said);
        EXPECT_EQ(dir.read("site.idx"), r.lines_after.empty() ? site : script + r.lines_after);
    }
}

// A bad row refuses the whole import, the good rows before it too, with or
// without --write.
TEST(CheckImport, RefusesTheWholeFileForOneBadRow) {
    struct row {
        std::string csv, said;
        bool add = false;
    };
    const row rows[] = {
        {"", "rows.csv(1): no header line location,count"},
        {"loc,count\n/top,5\n", "rows.csv(1): the first line is not the header location,count"},
        {"location,count\n/top,5\n/x,-1\n", "rows.csv(3): \"-1\" is no count: a counter line holds 0 to 2147483647"},
        {"location,count\n/top,5\n/x,2147483648\n",
         "rows.csv(3): \"2147483648\" is no count: a counter line holds 0 to 2147483647"},
        {"location,count\n/top,5\n/x,\n", "rows.csv(3): \"\" is no count: a counter line holds 0 to 2147483647"},
        {"location,count\n/top,5\n/x\n", "rows.csv(3): 1 field: a row is location,count"},
        {"location,count\n/top,5\n/x,1,2\n", "rows.csv(3): 3 fields: a row is location,count"},
        {"location,count\n/top,5\n\"/x \",1\n", "rows.csv(3): \"/x \" Cannot Be Stored In Index File"},
        {"location,count\n/top,5\n\"/two\nlines\",1\n", "rows.csv(3): \"/two\nlines\" Cannot Be Stored In Index File"},
        {"location,count\n/top,5\n,1\n", "rows.csv(3): \"\" Cannot Be Stored In Index File"},
        {"location,count\n/top,5\n/x" + std::string(1, '\0') + "y,1\n",
         "rows.csv(3): \"/x" + std::string(1, '\0') + "y\" Cannot Be Stored In Index File"},
        {"location,count\n/top,5\n/" + std::string(1011, 'x') + ",1\n",
         "rows.csv(3): \"/" + std::string(1011, 'x') + "\" Cannot Be Stored In Index File"},
        {"location,count\n/top,5\n\n/top,6\n", "rows.csv(4): \"/top\" again: its row is on line 2"},
        {"location,count\n/top,5\n/a\"b,1\n", "rows.csv(3): a quote in a field that does not begin with one"},
        {"location,count\n/top,5\n\"/a\"b,1\n", "rows.csv(3): text after a closing quote"},
        {"location,count\n/top,5\n\"/a,1\n", "rows.csv(3): the quote opened on line 3 is never closed"},
        // Against the file: a sum past the largest count.
        {"location,count\n/diary,5\n/top,2147483607\n",
         "rows.csv(3): \"/top\" holds 41, and 2147483607 more passes 2147483647", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        for (const char *write : {"--write", ""}) {
            kuv_test::temp_dir dir;
            dir.write("site.idx", site);
            dir.write("rows.csv", r.csv);
            std::vector<std::string> args = {"--import", "site.idx", "rows.csv"};
            if (*write) args.push_back(write);
            if (r.add) args.push_back("--add-counts");
            kuv_test::process_result result = run_check(dir, args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, r.said + (r.add ? ": nothing written\n" : "; nothing written\n"));
            EXPECT_EQ(dir.read("site.idx"), site);
        }
    }
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    kuv_test::process_result result = run_check(dir, {"--import", "site.idx", "none.csv"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "kuv-check: cannot read none.csv: No such file or directory\n");
}

// Past a limit on file size the new lines are cut off again, and no count
// is changed either.
TEST(CheckImport, FileSizeLimitLeavesTheFileAsItWas) {
    kuv_test::temp_dir dir;
    const std::string index = script + "0000000041 /top"; // its last line gets a line feed first
    dir.write("site.idx", index);
    dir.write("rows.csv", "location,count\n/top,5\n/first,1\n/second,2\n");
    kuv_test::process_result result =
        kuv_test::run_cgi({}, {"--import", "--write", "site.idx", "rows.csv"}, "", dir.path, KUV_CHECK_PATH, "", [&] {
            rlimit limit{index.size() + 24, index.size() + 24}; // the first new line fits, not the second
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "site.idx: Cannot Write Index File\n");
    EXPECT_EQ(dir.read("site.idx"), index);
}

// A hit holding its line's lock while kuv-check starts: each command waits
// for it and sees the count the hit wrote, never the one before.
TEST(CheckCountsUnderHits, WaitForAHitThatHoldsItsLine) {
    struct row {
        std::vector<std::string> args;
        std::string said;
    };
    const row rows[] = {
        {{"--export", "site.idx"}, "location,count\n/top,99\n/diary,7\n"},
        {{"--import", "site.idx", "rows.csv"}, "site.idx: \"/top\": 99 -> 5\n"},
        {{"--set", "site.idx", "/top", "5"}, "site.idx: \"/top\": 99 -> 5\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        kuv_test::temp_dir dir;
        dir.write("site.idx", site);
        dir.write("rows.csv", "location,count\n/top,5\n");
        const off_t line = static_cast<off_t>(script.size());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t hit = fork();
        ASSERT_GE(hit, 0);
        if (hit == 0) {
            int fd = open(dir.file("site.idx").c_str(), O_RDWR);
            struct flock held {};
            held.l_type = F_WRLCK;
            held.l_whence = SEEK_SET;
            held.l_start = line;
            held.l_len = 16;
            if (fd < 0 || fcntl(fd, F_SETLK, &held) != 0) _exit(1);
            [[maybe_unused]] ssize_t sent = write(ready[1], "x", 1);
            usleep(300000); // long enough for kuv-check to start and wait
            const char counted[] = "0000000099 /top\n";
            if (pwrite(fd, counted, sizeof counted - 1, line) < 0) _exit(1);
            _exit(0); // the lock goes with the process
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        kuv_test::process_result result = run_check(dir, r.args);
        int status = 0;
        waitpid(hit, &status, 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(r.said)) << result.out;
    }
}

// A rewrite that fails (here past a limit on file size below the file's
// size, so that the second line cannot be written) puts that line back and
// says which counts were written before it.
TEST(CheckImport, FailedRewriteSaysWhatIsWritten) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    dir.write("rows.csv", "location,count\n/top,5\n/diary,6\n");
    const rlim_t second_line = script.size() + 16;
    kuv_test::process_result result =
        kuv_test::run_cgi({}, {"--import", "--write", "site.idx", "rows.csv"}, "", dir.path, KUV_CHECK_PATH, "", [&] {
            rlimit limit{second_line + 4, second_line + 4};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "site.idx: written before the failure: 0 new lines and 1 count (the rows up to "
                          "rows.csv(2)); the other counts are not\nsite.idx: Cannot Write Index File\n");
    EXPECT_EQ(dir.read("site.idx"), script + "0000000005 /top\n0000000007 /diary\n");
}

// ---- During a burst of hits ----

// A child process that counts `hits` hits on dir/kuv.idx with the counter's
// own request steps, the locations in turn. Exits 0, or 3 when a hit ended
// with a message.
pid_t start_hitter(const std::string &dir, const std::vector<std::string> &locations, int hits) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (int i = 0; i < hits; ++i) {
        kuv_test::reset_request_state();
        kuv_test::env.index_dir = dir.c_str();
        const char *location = locations[static_cast<size_t>(i) % locations.size()].c_str();
        if (kuv_test::run_index_steps([&](int) { kuv_test::settings.location = location; }).ended) _exit(3);
    }
    _exit(0);
}

// The counter lines: location -> count; every line as a hit writes it, and
// every location once.
std::map<std::string, long> read_counters(const std::string &text) {
    std::map<std::string, long> counts;
    EXPECT_EQ(text.compare(0, script.size(), script), 0);
    for (size_t position = script.size(); position < text.size();) {
        size_t feed = text.find('\n', position);
        EXPECT_NE(feed, std::string::npos) << "unended last line at " << position;
        if (feed == std::string::npos) break;
        std::string line = text.substr(position, feed - position);
        position = feed + 1;
        bool written = line.size() > 11 && line[10] == ' ' && line.find_first_not_of("0123456789") == 10;
        EXPECT_TRUE(written) << "bad line \"" << line << "\"";
        std::string location = line.size() > 11 ? line.substr(11) : "";
        EXPECT_EQ(counts.count(location), 0u) << "duplicate line for " << location;
        counts[location] = std::stol(line.substr(0, 10));
    }
    return counts;
}

// "kuv.idx: "/top": OLD -> NEW" of a --set.
bool read_set(const std::string &said, long &old_count, long &new_count) {
    return sscanf(said.c_str(), "kuv.idx: \"/top\": %ld -> %ld", &old_count, &new_count) == 2;
}

// The rows of an export are whole, each location once.
void expect_whole_rows(const std::string &csv) {
    std::map<std::string, int> rows;
    size_t start = csv.find('\n') + 1;
    for (size_t feed; (feed = csv.find('\n', start)) != std::string::npos; start = feed + 1) {
        std::string row = csv.substr(start, feed - start);
        size_t comma = row.rfind(',');
        EXPECT_NE(comma, std::string::npos) << row;
        EXPECT_EQ(row.find_first_not_of("0123456789", comma + 1), std::string::npos) << row;
        EXPECT_EQ(++rows[row.substr(0, comma)], 1) << row;
    }
    EXPECT_EQ(start, csv.size()) << csv;
}

// Hits on /top, on /added and on new lines of their own, while --set sets
// /top again and again, --import --add-counts adds to /added and --export
// reads: every hit is counted on top of what was set or added (the hits
// between two sets are the second's old count less the first's new one),
// and each export is whole.
TEST(CheckCountsUnderHits, BurstLosesNoHit) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script + "0000000041 /top\n0000000000 /added\n");
    dir.write("add.csv", "location,count\n/added,1000\n");
    constexpr int hitters = 8, hits_each = 3000;
    std::vector<pid_t> workers;
    for (int t = 0; t < hitters; ++t)
        workers.push_back(start_hitter(dir.path, {"/top", "/added", "/new-" + std::to_string(t)}, hits_each));
    long top_hits_seen = 0, last_set = 41, value = 1000000;
    int sets = 0, imports = 0;
    // Each worker's exit status, -1 while it runs.
    std::vector<int> statuses(hitters, -1);
    for (int round = 0; round < 3000; ++round) {
        bool any = false;
        for (int t = 0; t < hitters; ++t) {
            if (statuses[t] != -1) continue;
            int status = 0;
            pid_t done = waitpid(workers[t], &status, WNOHANG);
            if (done == 0) any = true;
            else statuses[t] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        if (!any) break;
        kuv_test::process_result result;
        switch (round % 3) {
        case 0: {
            result = run_check(dir, {"--set", "kuv.idx", "/top", std::to_string(value += 1000)});
            long old_count = -1, new_count = -1;
            EXPECT_TRUE(read_set(result.out, old_count, new_count)) << result.out;
            EXPECT_GE(old_count, last_set) << "hits since the last set, none lost";
            EXPECT_EQ(new_count, value);
            top_hits_seen += old_count - last_set;
            last_set = new_count;
            ++sets;
            break;
        }
        case 1:
            result = run_check(dir, {"--import", "--add-counts", "--write", "kuv.idx", "add.csv"});
            imports += result.status == 0 ? 1 : 0;
            break;
        case 2:
            result = run_check(dir, {"--export", "kuv.idx"});
            expect_whole_rows(result.out);
            break;
        }
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }
    for (int t = 0; t < hitters; ++t) {
        if (statuses[t] == -1) {
            int status = 0;
            waitpid(workers[t], &status, 0);
            statuses[t] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        EXPECT_EQ(statuses[t], 0) << "a hit ended with a message, or the hitter died";
    }
    RecordProperty("sets", sets);
    RecordProperty("imports", imports);
    EXPECT_GE(sets, 3) << "the sets ran during the hits";
    std::map<std::string, long> counts = read_counters(dir.read("kuv.idx"));
    const long per_location = hitters * hits_each / 3;
    EXPECT_EQ(counts["/top"] - last_set + top_hits_seen, per_location) << "every hit on /top counted";
    EXPECT_EQ(counts["/added"], 1000L * imports + per_location);
    for (int t = 0; t < hitters; ++t) EXPECT_EQ(counts["/new-" + std::to_string(t)], hits_each / 3) << t;
    EXPECT_EQ(counts.size(), 2u + hitters) << "no other line";
}

} // namespace

namespace {

// Standard output that takes no bytes (/dev/full): a list that cannot be
// written is a failure, and a written change says it is written.
TEST(CheckCounts, StandardOutputThatCannotBeWrittenFails) {
    struct full_case {
        std::string args;
        const char *error;       // on standard error
        std::string index_after; // the index file afterwards
    };
    const full_case cases[] = {
        {"--set site.idx /top 5", "kuv-check: cannot write the list of changes: No space left on device "
                                  "(the changes are written)\n",
         script + "0000000005 /top\n0000000007 /diary\n"},
        {"--import site.idx counts.csv", "kuv-check: cannot write the list of changes: No space left on device\n",
         site},
        {"--export site.idx", "kuv-check: cannot write the counts: No space left on device\n", site},
    };
    for (const full_case &c : cases) {
        SCOPED_TRACE(c.args);
        kuv_test::temp_dir dir;
        dir.write("site.idx", site);
        dir.write("counts.csv", "location,count\n/top,5\n");
        std::string command = "cd '" + dir.path + "' && '" KUV_CHECK_PATH "' " + c.args + " >/dev/full 2>err";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(dir.read("err"), c.error);
        EXPECT_EQ(dir.read("site.idx"), c.index_after);
    }
}

} // namespace
