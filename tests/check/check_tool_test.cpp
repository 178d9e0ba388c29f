// kuv-check, run as a process on index files in a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct check_result {
    int status;
    std::string out, err;
};

// Runs build/kuv-check in dir with no environment at all.
check_result run_check(const kuv_test::temp_dir &dir, const std::vector<std::string> &args) {
    // The empty list is the environment, and KUV_CHECK_PATH selects the program: without that
    // argument run_cgi runs kuv.cgi. The tests name index files relative to dir.path.
    kuv_test::process_result result = kuv_test::run_cgi({}, args, "", dir.path, KUV_CHECK_PATH);
    return {result.status, result.out, result.err};
}

// A small site: line 17 counts /top, line 18 /diary.
constexpr char site[] =
    "#!kuv.cgi test site\n"  // 1
    "; every page\n"         // 2
    "=Width\n"               // 3
    "6\n"                    // 4
    "=Location\n"            // 5
    "/top\n"                 // 6
    "=IF=Mode\n"             // 7
    "1\n"                    // 8
    "=DIgits\n"              // 9
    "2\n"                    // 10
    "=ENDIF\n"               // 11
    "=ADDRess\n"             // 12
    "10.*.*.*\n"             // 13
    "=INCrement\n"           // 14
    "0\n"                    // 15
    "=COUNTer\n"             // 16
    "0000000041 /top\n"      // 17
    "0000000007 /diary\n";   // 18

bool contains(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

TEST(CheckScript, PrintsTheFirstErrorWithItsFileAndLine) {
    struct row {
        const char *index, *output;
    };
    const row rows[] = {
        {"kuv.cgi\n=COUNTer\n", "site.idx(1): BAD kuv.idx File\n"},
        {"", "site.idx(1): BAD kuv.idx File\n"},
        {"#!kuv.cgi\n=Width\n5\n", "site.idx(4): Unexpected EOF\n"},
        {"#!kuv.cgi\n=Foo\n", "site.idx(2): \"Foo\" Is Unknown TAG Name\n"},
        {"#!kuv.cgi\n5\n", "site.idx(2): Unexpected Value Line \"5\"\n"},
        {"#!kuv.cgi\n=IF=Mode\n1\n=ELSE\n=Width\n3\n=ELSE\n", "site.idx(7): ENDIF Is Expected\n"},
        {"#!kuv.cgi\n=IF=TRUE\n=COUNTer\n",
         "site.idx(3): Unexpected \"COUNTer\" Tag Exist In IF Block\n"},
        // Messages of a value carry no line of their own: it is added.
        {"#!kuv.cgi\n; a comment\n=Width\n11\n", "site.idx(4): site.idx: 11 Is Invalid Width\n"},
        {"#!kuv.cgi\n=Progress\nY\n", "site.idx(3): \"Y\" Is Not Boolean Value\n"},
        {"#!kuv.cgi\n=IF=Width\n0\n=ENDIF\n", "site.idx(3): site.idx: 0 Is Invalid Width\n"},
        {"#!kuv.cgi\n=NEWPAGES\n100 a minute\n", "site.idx(3): site.idx: 100 a minute Is Invalid NEWPAGES\n"},
        {"#!kuv.cgi\n=NEWPAGES\n-5\n", "site.idx(3): site.idx: -5 Is Invalid NEWPAGES\n"},
        // A report in the script answers every request: shown where it stands.
        {"#!kuv.cgi\n=Width\n3\n=DEBUG\nWidth\n=COUNTer\n", "site.idx(5): WIDTH: 3\n"},
        {"#!kuv.cgi\n=ENVironment\nSITE\n=COUNTer\n", "site.idx(3): ENV: \"SITE\" Is Not Defined\n"},
        {"#!kuv.cgi\n=RESTRICTion\n2\n=COUNTer\n",
         "site.idx(4): No Permission To Use This Counter\n"},
    };
    kuv_test::temp_dir dir;
    for (const row &r : rows) {
        SCOPED_TRACE(r.index);
        dir.write("site.idx", r.index);
        check_result result = run_check(dir, {"site.idx"});
        // The whole output is compared, so a script that fails must print its one message and none
        // of the settings.
        EXPECT_EQ(result.out, r.output);
        EXPECT_EQ(result.status, 1);
    }
}

TEST(CheckScript, PatternErrorsCarryTheLineOfThePattern) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=REFerer\nexample\n(ab\n=COUNTer\n");
    check_result result = run_check(dir, {"site.idx"});
    // Only the beginning is compared, leaving the wording of the regular expression error free.
    EXPECT_TRUE(result.out.starts_with("site.idx(4): Regular Expression Error: \"")) << result.out;
    EXPECT_EQ(result.status, 1);
}

TEST(CheckScript, PrintsTheSettingsTheScriptLeaves) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    check_result result = run_check(dir, {"site.idx"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.starts_with(
        "site.idx: the script ends at line 16; its settings for a request with no query:\n"
        "  ANIMATION: GIF89a animation\n"
        "  COLOR: (Not Present)\n"))
        << result.out;
    // DIGITS 0 and INCREMENT 1 show that neither conditional part was taken: without a query Mode
    // is not 1, and without --addr the address does not match 10.*.*.*. WIDTH 6 and the location
    // come from the unconditional part.
    for (const char *report : {"  WIDTH: 6\n", "  LOCATION: \"/top\"\n", "  DIGITS: 0\n",
                               "  INCREMENT: 1\n", "  INDEX: \"site.idx\"\n", "  NUMBER: -1\n"})
        EXPECT_TRUE(contains(result.out, report)) << report << result.out;
    EXPECT_FALSE(contains(result.out, "answer")) << "no request was made";
}

TEST(CheckScript, NamesTheIndexFileAsGiven) {
    kuv_test::temp_dir dir;
    dir.write("sites/a/site.idx", "#!kuv.cgi\n=Width\n11\n");
    // Two names meet in one line: the prefix repeats the path as it was typed, relative or
    // absolute, while the message itself keeps the bare file name.
    EXPECT_EQ(run_check(dir, {"sites/a/site.idx"}).out,
              "sites/a/site.idx(3): site.idx: 11 Is Invalid Width\n");
    EXPECT_EQ(run_check(dir, {dir.file("sites/a/site.idx")}).out,
              dir.file("sites/a/site.idx") + "(3): site.idx: 11 Is Invalid Width\n");
    check_result missing = run_check(dir, {"missing.idx"});
    EXPECT_EQ(missing.out, "Cannot Open Index File \"missing.idx\"\n");
    EXPECT_EQ(missing.status, 1);
    // A file that opens and cannot be read is told apart from a damaged one,
    // at the line where the read failed.
    ASSERT_EQ(mkdir(dir.file("unreadable.idx").c_str(), 0700), 0);
    // A directory can be opened for reading, but reading it fails with EISDIR. That holds for root
    // too, whom a file without read permission would not stop.
    check_result unreadable = run_check(dir, {"unreadable.idx"});
    EXPECT_EQ(unreadable.out, "unreadable.idx(1): Cannot Read Index File \"unreadable.idx\": Is a directory\n");
    EXPECT_EQ(unreadable.status, 1);
}

TEST(CheckRequest, TellsWhatTheAnswerWouldBe) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The expected sizes follow from the site above: 6 digits of 16 pixels give 96 x 16, and font
    // 2 with 14 pixels a digit gives 84 x 14. A roll starts at the number minus INCREMENT: 42 - 1
    // = 41, and 2147483647 - (-1) = 2147483648, which a signed 32-bit value could not hold.
    // Transparency turns the still picture into GIF89a, as GIF87a has none.
    const row rows[] = {
        {{"site.idx", ""},
         {"  number: 42 (line 17 holds 41, INCREMENT 1)\n", "  digits: 000042\n", "  font: 0\n",
          "  picture: still, GIF87a, 96 x 16\n", "  ADDRESS: 0.0.0.0\n"}},
        // The request values reach the script's sections and conditions.
        {{"--addr", "10.1.2.3", "site.idx", "Mode=1"},
         {"  ADDRESS: 10.1.2.3\n", "  MODE: 1\n", "  number: 41 (line 17 holds 41, INCREMENT 0)\n",
          "  font: 2\n", "  picture: still, GIF87a, 84 x 14\n"}},
        {{"site.idx", "Location=/new"},
         {"  number: 1 (no line for \"/new\" yet: a hit adds one, starting at INITIAL 1)\n"}},
        {{"site.idx", "Location=/new&INCrement=0"},
         {"  number: 0 (no line for \"/new\", and with INCREMENT 0 a hit adds none)\n"}},
        {{"site.idx", "PEEK=yes"},
         {"  number: 41 (line 17 holds 41, INCREMENT 1: PEEK shows it and counts nothing)\n",
          "  PEEK: \"YES\"\n", "  picture: still, GIF87a, 96 x 16\n"}},
        {{"site.idx", "Location=/new&PEEK=yes"},
         {"  number: 0 (no line for \"/new\", and a PEEK adds none)\n"}},
        {{"site.idx", "Location=/diary&INCrement=-1&Width=2"},
         {"  number: 6 (line 18 holds 7, INCREMENT -1)\n", "  digits: 06\n"}},
        {{"site.idx", "Progress=yes"},
         {"  digits: 000042, rolling from 000041\n", "  picture: GIF89a roll of 18 images, 96 x 16\n"}},
        {{"site.idx", "Progress=yes&ANimation=S"},
         {"  picture: server push of 17 parts, each GIF87a 96 x 16\n"}},
        // No roll from below 0; none from past the top of 32 bits either.
        {{"site.idx", "Number=0&Progress=yes"}, {"  digits: 000000\n", "  picture: still, GIF87a, 96 x 16\n"}},
        {{"site.idx", "Number=2147483647&INCrement=-1&Progress=yes&Width=10"},
         {"  digits: 2147483647, rolling from 2147483648\n"}},
        {{"site.idx", "Number=5&Width=3&Transparent=0"},
         {"  number: 5 (set by NUMBER; the count is not read)\n", "  digits: 005\n",
          "  picture: still, GIF89a, 48 x 16\n", "  transparent: yes\n"}},
        {{"--nph", "site.idx", "RANdom=yes"},
         {"  number: random (RANDOM is on; the count is not read)\n",
          "  picture: still, GIF87a, 96 x 16\n", "  status line: HTTP/1.0 200 OK\n"}},
        {{"--nph", "site.idx", "Progress=yes&ANimation=S"},
         {"  picture: server push of 17 parts, each GIF87a 96 x 16\n", "  status line: HTTP/1.0 200 OK\n"}},
        {{"--agent", "Lynx/2.8", "--referer", "http://example.org/", "--host", "client.example",
          "site.idx", ""},
         {"  BROWSER: \"Lynx/2.8\"\n", "  REFERER: \"http://example.org/\"\n",
          "  HOST: \"client.example\"\n"}},
        // A badge service's JSON is its badge: no digits, font or picture.
        {{"json.idx", "JSON=yes"},
         {"  JSON: \"YES\"\n", "  number: 42 (line 7 holds 41, INCREMENT 1)\n",
          "  json: {\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"42\",\"color\":\"blue\"}\n"}},
    };
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    dir.write("json.idx", "#!kuv.cgi\n=JSON\nallow\n=Location\n/top\n=COUNTer\n0000000041 /top\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.args.back());
        check_result result = run_check(dir, r.args);
        EXPECT_EQ(result.status, 0) << result.out;
        // A row lists just the lines its case is about; others may stand around them in any order.
        // The line feed at the end of each piece keeps a value from matching the start of a longer
        // one.
        for (const std::string &line : r.lines)
            EXPECT_TRUE(contains(result.out, line)) << line << "in:\n" << result.out;
    }
}

TEST(CheckRequest, SeesOnlyTheVariablesItIsGiven) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=IF=ENVironment=SITE\nblue\n=Width\n2\n=ENDIF\n"
                          "=Location\n/x\n=COUNTer\n");
    // Both spellings of the option are tried. In --env=SITE=red the first equals sign ends the
    // option's name and the second belongs to the variable. Width 2 means the section was taken; 5
    // is the width when the script sets none.
    EXPECT_TRUE(contains(run_check(dir, {"--env", "SITE=blue", "site.idx", ""}).out, "  WIDTH: 2\n"));
    EXPECT_TRUE(contains(run_check(dir, {"--env=SITE=red", "site.idx", ""}).out, "  WIDTH: 5\n"));
    // The tool's own environment (PATH and the rest) never reaches the request.
    dir.write("env.idx", "#!kuv.cgi\n=ENVironment\nPATH\n=COUNTer\n");
    // PATH is set for the process itself and not through --env, so "Not Defined" proves that the
    // tool does not fall back on its own environment.
    kuv_test::process_result result =
        kuv_test::run_cgi({{"PATH", "/usr/bin"}}, {"env.idx"}, "", dir.path, KUV_CHECK_PATH);
    EXPECT_EQ(result.out, "env.idx(3): ENV: \"PATH\" Is Not Defined\n");
}

TEST(CheckRequest, ListsWhatTheWholeEnvironmentReportShows) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=ENVironment\n\"\"\n=COUNTer\n");
    check_result script = run_check(dir, {"--env", "SITE=blue", "site.idx"});
    // SITE=blue appears here because the script itself asks for the report. The same variable is
    // given to the query case below and must be missing there.
    EXPECT_EQ(script.out, "site.idx(3): ENVironment report:\n"
                          "  REQUEST_METHOD=GET\n  QUERY_STRING=\n  SITE=blue\n");
    EXPECT_EQ(script.status, 1);
    // Asked for by the query, the report shows only the request's own variables.
    dir.write("site.idx", site);
    // The query's text is itself part of the report, which is why QUERY_STRING now reads
    // ENVironment=.
    check_result query = run_check(dir, {"--env", "SITE=blue", "site.idx", "ENVironment="});
    EXPECT_EQ(query.out, "ENVironment report:\n"
                         "  REQUEST_METHOD=GET\n  QUERY_STRING=ENVironment=\n");
}

TEST(CheckRequest, PrintsTheMessageTheRequestWouldGet) {
    struct row {
        const char *query, *output;
    };
    // The prefix tells who is at fault: "Query String" for a value in the query, the file name for
    // one found later. %0A decodes to a line feed, which would split a counter line in two, so
    // that location is refused.
    const row rows[] = {
        {"Foo=1", "Query String: \"Foo\" Is Unknown TAG Name\n"},
        {"Width=11", "Query String: 11 Is Invalid Width\n"},
        {"HOST=x", "Query String: \"HOST\" TAG Cannot Be Used\n"},
        {"Width=3&DEBUG=Width", "WIDTH: 3\n"},
        {"Location=a%0Ab", "site.idx: Location Cannot Be Stored In Index File\n"},
        {"INDex=other.idx", "Cannot Open Index File \"other.idx\"\n"},
    };
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        // site.idx is valid by itself, so each message and the status 1 come from the query alone.
        check_result result = run_check(dir, {"site.idx", r.query});
        EXPECT_EQ(result.out, r.output);
        EXPECT_EQ(result.status, 1);
    }
    dir.write("bare.idx", "#!kuv.cgi\n=COUNTer\n");
    // This script sets no location and neither does the query, so there is nothing to count for.
    EXPECT_EQ(run_check(dir, {"bare.idx", ""}).out, "bare.idx: Location Is Not Set\n");
    // The query's INDex finds its file beside the one given, as on the server.
    dir.write("other.idx", "#!kuv.cgi\n=Width\n11\n");
    EXPECT_EQ(run_check(dir, {"site.idx", "INDex=other.idx"}).out,
              "other.idx(3): other.idx: 11 Is Invalid Width\n");
}

// What a dry run must not change. The time is kept beside the bytes because a rewrite with
// identical content would leave the bytes equal.
struct file_state {
    std::string bytes;
    timespec modified;
};

file_state state_of(const kuv_test::temp_dir &dir, const std::string &name) {
    struct stat status {};
    stat(dir.file(name).c_str(), &status);
    // Reading the file can touch its access time but not st_mtim, so taking a state does not
    // disturb the next comparison.
    return {dir.read(name), status.st_mtim};
}

TEST(CheckRequest, DryRunLeavesTheIndexFileAsItWas) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    // An old time: a write within the same second would still show.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("site.idx").c_str(), old_times, 0), 0);
    // Taken once, before all the runs, and after the old time is set: any run that wrote to the
    // file would make its own check fail and those of the runs after it.
    file_state before = state_of(dir, "site.idx");
    // The cases include requests that would write if they were real hits: /new would add a line,
    // and /diary would go from 7 to 8. The picture goes to a file of its own.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"site.idx", ""},
             {"site.idx", "Location=/new"},
             {"site.idx", "Location=/diary&Progress=yes&ANimation=S"},
             {"--write-gif", dir.file("out.gif"), "site.idx", "Progress=yes"},
             {"--counts", "site.idx"},
             {"site.idx"},
         }) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run_check(dir, args).status, 0);
        file_state after = state_of(dir, "site.idx");
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
        EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    }
}

TEST(CheckRequest, WriteGifWritesThePictureKuvCgiAnswersWith) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    // Number fixes the value, so neither program takes it from the count and both must draw the
    // same roll to 005.
    const std::string query = "Number=5&Progress=yes&Width=3";
    check_result checked = run_check(dir, {"--write-gif", "roll.gif", "site.idx", query});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    // With no program path given, run_cgi starts kuv.cgi, which gets the same query the way a web
    // server passes it: through the environment, with the index file in PATH_TRANSLATED.
    kuv_test::process_result served = kuv_test::run_cgi(
        {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"PATH_INFO", "/site.idx"},
         {"PATH_TRANSLATED", dir.file("site.idx")}},
        {}, "", dir.path);
    std::string body = kuv_test::split_answer(served.out).body;
    ASSERT_TRUE(body.starts_with("GIF89a"));
    // Comparing inside EXPECT_TRUE instead of using EXPECT_EQ keeps a failure from printing two
    // binary pictures.
    EXPECT_TRUE(dir.read("roll.gif") == body) << "the picture differs from kuv.cgi's";

    // A request that ends with a message gets the message picture.
    EXPECT_EQ(run_check(dir, {"--write-gif", "message.gif", "site.idx", "Foo=1"}).status, 1);
    kuv_test::decoded_gif message = kuv_test::decode_gif(dir.read("message.gif"));
    ASSERT_TRUE(message.ok) << message.error;
    // The text is read back from the pixels of the first frame. It equals the message on standard
    // output, but without a line feed.
    EXPECT_EQ(kuv_test::read_message(message.frames[0]), "Query String: \"Foo\" Is Unknown TAG Name");
}

TEST(CheckRequest, WriteGifRefusesToOverwriteTheIndexFile) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    // The two spellings differ but lead to the same file, so comparing the names as text would not
    // notice the clash.
    check_result result = run_check(dir, {"--write-gif", "./site.idx", "site.idx", "Number=5"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "would overwrite the index file")) << result.err;
    // The refusal has to come before the output file is opened for writing, since truncating it
    // would already destroy the counts.
    EXPECT_EQ(dir.read("site.idx"), site);
    // Also the index file that the query's INDex names.
    const std::string other = "#!kuv.cgi\n=COUNTer\n";
    dir.write("other.idx", other);
    // Here the operand and the output differ; the clash appears only once the query's INDex has
    // been followed. A check made on the operand alone would let the picture replace other.idx.
    result = run_check(dir, {"--write-gif", "other.idx", "site.idx", "INDex=other.idx&Number=5"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(dir.read("other.idx"), other);
}

TEST(CheckCounts, ListsTheLinesByCountAndFlagsThoseNeverCounted) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n"
                          "=COUNTer\n"
                          "0000000041 /top\n"         // 3
                          "0000000007 /diary\n"       // 4
                          "short\n"                   // 5
                          "0000000003 /top\n"         // 6
                          "0000000099 /trail  \r\n"   // 7
                          "41         /hand\n"        // 8
                          "\n"                        // 9: blank, not listed
                          "# moved pages\n"           // 10: a comment, not listed
                          "0000000002 " + std::string(1012, 'y') + "\n" // 11
                          "0000000001 /last");        // 12
    check_result result = run_check(dir, {"--counts", "site.idx"});
    // The listing succeeds although it reports damage; the check of the script on a damaged file
    // ends with 3 instead.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "  LINE      COUNT  LOCATION\n"
              "     7         99  \"/trail\"  (trailing white space: its rewrite leaves a blank line)\n"
              "     3         41  \"/top\"\n"
              "     8         41  \"/hand\"  (the count is not 10 digits and a space: rewritten as such)\n"
              "     4          7  \"/diary\"\n"
              "     6          3  \"/top\"  (duplicate of line 3: never counted)\n"
              "    11          2  \"" + std::string(60, 'y') +
                  "\"...  (location longer than 1011 characters: never counted)\n"
              "    12          1  \"/last\"  (the last line has no line feed: it may have been cut off)\n"
              "     5          0  -  (\"short\" has 11 characters or fewer: never counted)\n"
              "8 counter lines, 3 never counted\n"
              "site.idx: 4 damaged counter lines: restore the file from a backup, or correct them in "
              "an editor while no hits arrive (kuv-check --edit changes only the settings)\n");
}

// Lines no program wrote, as a crash of an in-place edit leaves them: the
// script check names each with its line and fails.
TEST(CheckScript, ReportsDamagedCounterLines) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=COUNTer\n"
                          "0000000041 /top\n"                              // 3
                          "short\n"                                        // 4
                          "counter!!! /x\n"                                // 5
                          "000000000041 /z\n"                              // 6
                          "41xxxxxxxxx/w\n" +                              // 7
                          std::string("0000000001 /a\0b\n", 16) +          // 8
                          "0000000003 /top\n" +                            // 9
                          std::string(1023, 'x') + "0000000041 /top\n" +   // 10
                          "0000000000 /newpage");                          // 11
    check_result result = run_check(dir, {"site.idx"});
    // Damage has a status of its own, apart from 1 for a script that ends with a message and 2 for
    // misuse.
    EXPECT_EQ(result.status, 3);
    const std::string damaged = "site.idx(";
    // Skips the settings printed first: their heading starts with "site.idx:" and not "site.idx(".
    // If no damaged line were reported, substr would throw and the test would fail.
    EXPECT_EQ(result.out.substr(result.out.find(damaged)),
              "site.idx(4): damaged counter line: \"short\" has 11 characters or fewer: never counted\n"
              "site.idx(5): damaged counter line: no count at its start: read as 0\n"
              "site.idx(6): damaged counter line: the count runs into the location\n"
              "site.idx(7): damaged counter line: text between the count and the location\n"
              "site.idx(8): damaged counter line: a NUL byte: the line is read only up to it\n"
              "site.idx(9): damaged counter line: duplicate of line 3: never counted\n"
              "site.idx(10): damaged counter line: location longer than 1011 characters: never counted; "
              "longer than 1023 characters: the rest of it is never counted\n"
              "site.idx(11): damaged counter line: the last line has no line feed: it may have been cut off\n"
              "site.idx: 8 damaged counter lines: restore the file from a backup, or correct them in an "
              "editor while no hits arrive (kuv-check --edit changes only the settings)\n");

    // Lines written by hand as the counter reads them are not damaged.
    dir.write("site.idx", "#!kuv.cgi\n=COUNTer\n"
                          "0000000041 /top\n"
                          "41         /hand\n"
                          "+7         /signed\n"
                          "0000000099 /trail  \r\n"
                          "\n   \n"
                          "# " + std::string(2000, '-') + "0000000041 /top\n");
    // The short counts are padded so that the location still starts at the 12th character: "41"
    // and nine spaces make 11. The tail of the long comment resembles a line for /top and must not
    // count as a duplicate of the first.
    result = run_check(dir, {"site.idx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(contains(result.out, "damaged")) << result.out;
}

// Anyone who can open the index file can lock it and stop the count.
TEST(CheckScript, WarnsWhenEveryUserCanOpenTheFile) {
    struct row {
        mode_t directory, file;
        bool warned;
    };
    // A file is open to others when two things hold: its own mode lets them read or write, and its
    // directory gives them the execute bit needed to pass through. 0711 has that bit without read
    // permission and still warns, while 0750 hides even a file of mode 0666.
    const row rows[] = {
        {0755, 0644, true},  {0711, 0604, true},  {0755, 0602, true}, // readable or writable, reachable
        {0755, 0600, false}, {0755, 0640, false},                     // the file is closed to others
        {0700, 0644, false}, {0750, 0666, false},                     // its directory is
    };
    for (const row &r : rows) {
        // The modes appear in decimal in a failure message: 0755 0644 reads as "493 420".
        SCOPED_TRACE(std::to_string(r.directory) + " " + std::to_string(r.file));
        kuv_test::temp_dir dir;
        dir.write("site/site.idx", site);
        // Set explicitly, because the modes given to new files and directories depend on the
        // umask.
        chmod(dir.file("site").c_str(), r.directory);
        chmod(dir.file("site/site.idx").c_str(), r.file);
        // The directory above counts as well: were it closed to others, the file could not be
        // reached and the rows that expect a warning would fail.
        chmod(dir.path.c_str(), 0755);
        check_result result = run_check(dir, {"site/site.idx"});
        EXPECT_EQ(result.status, 0);
        // The text stops at the leading 0 of the mode, so one piece serves for all the rows. A
        // warning leaves the status at 0.
        EXPECT_EQ(contains(result.out, "warning: site/site.idx is open to every user of this machine (mode 0"),
                  r.warned)
            << result.out;
    }
}

TEST(CheckCounts, NeedsAScriptThatReachesItsCounterLine) {
    kuv_test::temp_dir dir;
    dir.write("site.idx", "#!kuv.cgi\n=Width\n5\n");
    check_result result = run_check(dir, {"--counts", "site.idx"});
    // The lines to list begin after COUNTer. A script that ends before it gets its error instead
    // of an empty list.
    EXPECT_EQ(result.out, "site.idx(4): Unexpected EOF\n");
    EXPECT_EQ(result.status, 1);
}

// Each problem names the word at fault as it was given.
TEST(CheckUsage, MisuseExitsWithStatusTwo) {
    struct row {
        std::vector<std::string> args;
        std::string problem;
    };
    // A few rows turn on small details. "--env==x" gives the value "=x", whose name part is empty.
    // After "--" the word --nph is an operand, and the third one. 2026-13-01 has the right shape
    // but no such month, while 26-12-01 lacks the four-digit year. The latest day allowed moves
    // with the clock, so its row computes yesterday's date.
    const row rows[] = {
        {{}, "no INDEX-FILE given"},
        {{"--bogus", "site.idx"}, "unknown option --bogus"},
        {{"--he"}, "unknown option --he"}, // an option is spelt out
        {{"--counts=yes", "site.idx"}, "unknown option --counts=yes"},
        {{"-x", "site.idx"}, "unknown option -x"},
        {{"site.idx", "-nph"}, "unknown option -nph"},
        {{"site.idx", "q", "extra"}, "too many operands, from \"extra\" on"},
        {{"--", "site.idx", "q", "--nph"}, "too many operands, from \"--nph\" on"},
        {{"--counts", "site.idx", "Width=3"}, "--counts takes only INDEX-FILE"},
        {{"--counts", "--addr", "1.2.3.4", "site.idx"}, "--counts takes only INDEX-FILE"},
        {{"--edit", "site.idx", "--nph"}, "--edit takes only INDEX-FILE"},
        {{"--env", "NOEQUALS", "site.idx"}, "--env needs NAME=VALUE, not \"NOEQUALS\""},
        {{"--env==x", "site.idx"}, "--env needs NAME=VALUE, not \"=x\""},
        {{"site.idx", "--addr"}, "option --addr needs a value"},
        {{"site.idx", "--write-gif"}, "option --write-gif needs a value"},
        {{"--add", "site.idx"}, "--add needs at least one LOCATION"},
        {{"--add", "--nph", "site.idx", "/new"}, "--add takes only INDEX-FILE and locations"},
        {{"--set", "site.idx", "/top"}, "--set takes INDEX-FILE LOCATION COUNT"},
        {{"--set", "site.idx", "/top", "5", "6"}, "--set takes INDEX-FILE LOCATION COUNT"},
        {{"--set", "--addr", "1.2.3.4", "site.idx", "/top", "5"}, "--set takes INDEX-FILE LOCATION COUNT"},
        {{"--set", "--import", "site.idx", "/top", "5"}, "--set takes INDEX-FILE LOCATION COUNT"},
        {{"--export", "site.idx", "Width=3"}, "--export takes INDEX-FILE (and --json, --by-period)"},
        {{"--counts", "--export", "site.idx"}, "--export takes INDEX-FILE (and --json, --by-period)"},
        {{"--import", "site.idx"}, "--import takes INDEX-FILE CSV-FILE (and --write, --add-counts)"},
        {{"--import", "--add", "site.idx", "rows.csv"}, "--import takes INDEX-FILE CSV-FILE (and --write, --add-counts)"},
        {{"--json", "site.idx"}, "--json goes with --export"},
        {{"--import", "--json", "site.idx", "rows.csv"}, "--json goes with --export"},
        {{"--set", "--write", "site.idx", "/top", "5"}, "--write goes with --import or --trim-periods"},
        {{"--trim-periods", "site.idx"}, "--trim-periods takes INDEX-FILE DAY (and --write)"},
        {{"--trim-periods", "site.idx", "2026-13-01"}, "--trim-periods takes a day as YYYY-MM-DD, not \"2026-13-01\""},
        {{"--trim-periods", "site.idx", "26-12-01"}, "--trim-periods takes a day as YYYY-MM-DD, not \"26-12-01\""},
        {{"--trim-periods", "site.idx", "9999-12-31"},
         "--trim-periods takes yesterday (" + kuv_test::day_at_offset(time(nullptr) - 86400, 0) +
             ") at the latest, not 9999-12-31: a later period may still be counting"},
        {{"--export", "--add-counts", "site.idx"}, "--add-counts goes with --import"},
    };
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    for (const row &r : rows) {
        // Named by the problem and not by args.back() as in other tests: the first row has no
        // arguments, and back() on an empty vector is undefined.
        SCOPED_TRACE(r.problem);
        check_result result = run_check(dir, r.args);
        EXPECT_EQ(result.status, 2);
        // Misuse goes to standard error alone, in full: the problem and then the hint. Standard
        // output must stay empty so that a script reading it does not take a message for a result.
        EXPECT_EQ(result.err, "kuv-check: " + r.problem + "\nTry 'kuv-check --help'.\n");
        EXPECT_EQ(result.out, "");
    }
    check_result help = run_check(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // The expected piece spans a line break, so wrapping the help text differently breaks this
    // test too.
    EXPECT_TRUE(contains(help.out, "Except with --edit, --add, --set, --import --write and --trim-periods --write,\n"
                                        "kuv-check never modifies")) << help.out;
}

// Options stand before, between or after the operands, their value the
// next word whatever it looks like, or after '='; after "--" every word is
// an operand.
TEST(CheckUsage, OptionsStandAnywhereBeforeTheirEnd) {
    struct row {
        std::vector<std::string> args;
        std::string shown;
    };
    // The word after --referer is taken as its value even though --nph is itself an option.
    // "--referer=" has an empty value and does not swallow the next word. A lone "-" is an
    // operand, and here it becomes the query.
    const row rows[] = {
        {{"site.idx", "", "--addr", "10.1.2.3"}, "  ADDRESS: 10.1.2.3\n"},
        {{"site.idx", "--addr=10.1.2.3", ""}, "  ADDRESS: 10.1.2.3\n"},
        {{"--referer", "--nph", "site.idx", ""}, "  REFERER: \"--nph\"\n"},
        {{"--referer=", "site.idx", "-"}, "Query String: \"-\" Is Unknown TAG Name\n"},
        {{"--", "site.idx", "--nph"}, "Query String: \"--nph\" Is Unknown TAG Name\n"},
    };
    kuv_test::temp_dir dir;
    dir.write("site.idx", site);
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        check_result result = run_check(dir, r.args);
        EXPECT_TRUE(contains(result.out, r.shown)) << result.out;
        // An empty error output shows that the words were accepted as options and operands; the
        // messages about "-" and "--nph" come from the query.
        EXPECT_EQ(result.err, "");
    }
}

TEST(CheckAdd, AddsTheLinesAHitWouldCountAndRefusesTheRest) {
    kuv_test::temp_dir dir;
    // The comment "# old pages" has the same text as a location added below, to show that a
    // comment does not make a location present. The last line is left without a line feed on
    // purpose.
    const std::string closed = "#!kuv.cgi\n=APPEND\nno\n=COUNTer\n0000000041 /top\n# old pages\n0000000007 /diary";
    dir.write("site.idx", closed);
    // /new is given twice: the second one has to see the line written for the first. A location
    // with trailing white space or a line feed could not be read back as it was given.
    check_result result =
        run_check(dir, {"--add", "site.idx", "/new", "/top", "/trail ", "/two\nlines", "/new", "# old pages"});
    // One refused location is enough for status 1, but it does not undo or stop the others: the
    // last one is still added.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "site.idx: added \"/new\"\n"
              "site.idx: \"/top\" Is Already In Index File\n"
              "site.idx: \"/trail \" Cannot Be Stored In Index File\n"
              "site.idx: \"/two\nlines\" Cannot Be Stored In Index File\n"
              "site.idx: \"/new\" Is Already In Index File\n"
              "site.idx: added \"# old pages\"\n");
    // The last line had no line feed: it gets one first.
    EXPECT_EQ(dir.read("site.idx"), closed + "\n0000000000 /new\n0000000000 # old pages\n");

    // kuv.cgi counts into the new line.
    kuv_test::process_result hit = kuv_test::run_cgi(
        {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Location=/new"}, {"PATH_INFO", "/site.idx"},
         {"PATH_TRANSLATED", dir.file("site.idx")}},
        {}, "", dir.path);
    EXPECT_EQ(hit.status, 0);
    // The digits were changed in place: the count is now 1, and the line feeds on both sides show
    // that the line kept its format.
    EXPECT_TRUE(contains(dir.read("site.idx"), "\n0000000001 /new\n"));

    dir.write("script.idx", "#!kuv.cgi\n=Width\n5\n");
    // Without a COUNTer line there is no place for counter lines, so the error of the script is
    // reported and no location is tried.
    EXPECT_EQ(run_check(dir, {"--add", "script.idx", "/new"}).out, "script.idx(4): Unexpected EOF\n");
}

TEST(CheckAdd, TheRestOfALongLineIsNoCounterLine) {
    kuv_test::temp_dir dir;
    // The # and 1022 dashes make 1023 characters, so the text after them starts just where a
    // reader taking that many at a time begins its next piece. Read as a line of its own, it would
    // be a counter line for /top, and the location would be refused as already present.
    const std::string index = "#!kuv.cgi\n=COUNTer\n#" + std::string(1022, '-') + "0000000041 /top\n";
    dir.write("site.idx", index);
    check_result result = run_check(dir, {"--add", "site.idx", "/top"});
    EXPECT_EQ(result.out, "site.idx: added \"/top\"\n");
    EXPECT_EQ(dir.read("site.idx"), index + "0000000000 /top\n");
}

// Past a limit on file size the append fails instead of killing kuv-check
// half way (SIGXFSZ), and the part it wrote is cut off again.
TEST(CheckAdd, FileSizeLimitLeavesTheFileAsItWas) {
    kuv_test::temp_dir dir;
    const std::string index = "#!kuv.cgi\n=COUNTer\n0000000041 /top\n";
    dir.write("site.idx", index);
    kuv_test::process_result result =
        kuv_test::run_cgi({}, {"--add", "site.idx", "/newpage"}, "", dir.path, KUV_CHECK_PATH, "", [&] {
            // The new line "0000000000 /newpage" takes 20 bytes with its line feed, and the limit
            // leaves room for 10. The write can therefore begin but not finish.
            rlimit limit{index.size() + 10, index.size() + 10}; // room for part of the line
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "site.idx: Cannot Write Index File\n");
    // Ten leftover bytes without a line feed would be a damaged last line, so the file must be
    // back at its old length.
    EXPECT_EQ(dir.read("site.idx"), index);
}

// A hit appending the same location while kuv-check waits for the lock: the
// line is looked for again under the lock, and not written twice.
TEST(CheckAdd, LooksAgainUnderTheLock) {
    kuv_test::temp_dir dir;
    const std::string index = "#!kuv.cgi\n=COUNTer\n0000000041 /top\n";
    dir.write("site.idx", index);
    // Carries one byte from the child once it holds the lock. Without this signal kuv-check could
    // run first and add the line itself.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string path = dir.file("site.idx");
    // The lock has to belong to another process for its whole life: record locks are not inherited
    // across fork, so the child takes it itself.
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDWR);
        // Zeroed start and length mean the whole file, including bytes appended later.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // F_SETLK does not wait, so a lock that cannot be had ends the child at once. It leaves
        // through _exit, which runs no destructors: the child's copy of dir must not clean up the
        // directory the parent still uses.
        if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0) _exit(1);
        [[maybe_unused]] ssize_t sent = write(ready[1], "x", 1);
        usleep(500000); // long enough for kuv-check to scan and wait
        const char line[] = "0000000001 /held\n";
        // The offset is the old end of the file, and the index ends with a line feed, so this adds
        // a line. The 1 taken off leaves out the terminating NUL.
        if (pwrite(fd, line, sizeof line - 1, static_cast<off_t>(index.size())) < 0) _exit(1);
        _exit(0); // the lock goes with the process
    }
    // The parent's copy of the write end must be closed: if the child died before sending, the
    // read below would otherwise wait forever instead of reporting the end of the pipe.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Starts while the child still holds the lock, and the file does not yet contain /held. A
    // result based on a scan made before the lock was granted would add the line a second time.
    check_result result = run_check(dir, {"--add", "site.idx", "/held"});
    int status = 0;
    waitpid(holder, &status, 0);
    // A status of 0 confirms that the child got the lock and wrote its line. Otherwise the checks
    // below would say nothing about the race.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result.out, "site.idx: \"/held\" Is Already In Index File\n");
    // The count stays at the 1 written by the child: the new line is neither doubled nor reset to
    // 0.
    EXPECT_EQ(dir.read("site.idx"), index + "0000000001 /held\n");
}

} // namespace
