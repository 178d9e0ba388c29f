// The configuration script of the index file: small index files as text,
// each run through open_index and get_config with the failure exit caught,
// giving either the settings reached or the exact message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "index/index_file.h"
#include "index/lines.h"
#include "index/script.h"
#include "request/tags.h"
#include "support.h"

namespace {

// The request a script runs for.
struct request {
    int address[4] = {0, 0, 0, 0};
    const char *referer = "";
    const char *browser = "";
    // Copied into the settings before the script runs, where a Mode test finds it. The tests fill
    // this struct with designated initializers, which C++ accepts only in declaration order, so
    // moving a field can break them.
    int mode = 0;
};

// Holds what is not kept elsewhere. The settings a script reaches stay in the shared
// kuv_test::settings and have to be read before the next run resets them.
struct script_result {
    kuv_test::outcome outcome;
    long counter_offset = -1; // where get_config found the counter lines
};

// Writes the index file kuv.idx (header added) and runs the script.
script_result run_script(const std::string &script, const request &from = {},
                         const char *header = "#!kuv.cgi test site\n") {
    // The index_dir pointer borrows the path of this object, so it has to live until
    // run_index_steps is done. Callers get results only, nothing that needs the directory.
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", header + script);
    // The reset comes first and the request is laid over it, so a row sees its own request and
    // nothing of the row before.
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    memcpy(kuv_test::env.address, from.address, sizeof from.address);
    kuv_test::env.referer = from.referer;
    kuv_test::env.browser = from.browser;
    kuv_test::settings.mode = from.mode;
    script_result result;
    // The offset is taken inside the callback, while the run is still in progress. If the callback
    // is not reached, it stays -1.
    result.outcome =
        kuv_test::run_index_steps([&](int) { result.counter_offset = kuv_test::store.counter_lines; }, false);
    return result;
}

// The width a successful script leaves; the failure message otherwise.
std::string width_or_message(const script_result &result) {
    // A script that failed may have changed the width before it stopped, so the message is
    // returned alone and the width is not reported.
    if (result.outcome.ended) return result.outcome.message;
    return "width " + std::to_string(kuv_test::settings.width);
}

struct script_case {
    const char *name;
    std::string script;
    std::string expected; // "width N" or the message
    request from = {};
};

void check_cases(const std::vector<script_case> &cases) {
    for (const script_case &row : cases) {
        SCOPED_TRACE(row.name);
        // The run is an argument of width_or_message and is therefore complete before the width is
        // read. The failure text is cut to 200 characters because some scripts in these tables are
        // over 1 MB long.
        EXPECT_EQ(width_or_message(run_script(row.script, row.from)), row.expected)
            << row.script.substr(0, 200);
    }
}

// Width 5 is the value after a reset, so a row that expects it shows that the script left the
// width alone. The other rows expect a different number, which proves that their value line was
// applied.
TEST(IndexScript, LinesAndValues) {
    // Value lines are applied one by one, so 4 and then 7 leaves 7. Matching quotes and
    // surrounding blanks come off before the number is read; in the mismatched row they stay, the
    // text reads as 0, and that is refused as a width. The 99 after COUNTer would be refused too
    // if it were read.
    check_cases({
        {"plain setting", "=Width\n7\n=COUNTer\n", "width 7"},
        {"abbreviated tag, any case", "=wid\n7\n=counter\n", "width 7"},
        {"sub-value of a setting is ignored", "=Width=3\n7\n=COUNTer\n", "width 7"},
        {"several values: the last wins", "=Width\n4\n7\n=COUNTer\n", "width 7"},
        {"a setting without value", "=Width\n=Unit\n=COUNTer\n", "width 5"},
        {"comments, blank and indented", "# a\n; b\n\n \t \n   # c\n=Width\n  8  \n=COUNTer\n",
         "width 8"},
        {"quoted value", "=Width\n\"9\"\n=COUNTer\n", "width 9"},
        {"apostrophes", "=Width\n'3'\n=COUNTer\n", "width 3"},
        {"CR LF line ends", "=Width\r\n6\r\n=COUNTer\r\n", "width 6"},
        {"nothing after COUNTer is read", "=COUNTer\n=Width\n99\n", "width 5"},
        {"COUNTer sub-value", "=COUNTer=x\n", "width 5"},
        {"mismatched quotes are kept", "=Width\n\"3'\n=COUNTer\n",
         "kuv.idx: 0 Is Invalid Width"},
    });
}

// A block runs the first branch that holds and passes over the rest, but the condition lines of a
// later ELSIF are still checked. Several rows therefore use 11, an invalid width, as a probe:
// after a condition line that held it goes unnoticed, in an ELSIF after a branch that ran it ends
// the request, and in a body that does not run it is ignored.
TEST(IndexScript, IfBlocks) {
    request mode1{.mode = 1};
    // In the row where ELSIF follows a holding branch, the width is already 3 when ELSIF tests for
    // 3, so only the memory of the earlier branch keeps width 4 out. In the nested row the outer
    // ELSE runs and the inner ELSE sets 3. The second outer block is FALSE, so its inner TRUE must
    // not set 4, and the inner ENDIF must not be taken for the end of the outer block.
    check_cases({
        {"TRUE with no condition line runs", "=IF=TRUE\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"FALSE never runs", "=IF=FALSE\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 5"},
        {"a setting test without condition lines does not hold",
         "=IF=Width\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 5"},
        {"setting test holds", "=IF=Width\n5\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"setting test compares numbers", "=IF=Width\n0005\n=Width\n3\n=ENDIF\n=COUNTer\n",
         "width 3"},
        {"OPTion names the same test", "=IF=OPTion=W\n5\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"one of several condition lines", "=IF=Width\n4\n5\n=Width\n3\n=ENDIF\n=COUNTer\n",
         "width 3"},
        {"lines after a holding one are not tested",
         "=IF=Width\n5\n11\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"ELSE runs when nothing held", "=IF=Width\n4\n=Width\n3\n=ELSE\n=Width\n2\n=ENDIF\n=COUNTer\n",
         "width 2"},
        {"ELSIF after a holding branch does not run",
         "=IF=TRUE\n=Width\n3\n=ELSIF=Width\n3\n=Width\n4\n=ELSE\n=Width\n2\n=ENDIF\n=COUNTer\n",
         "width 3"},
        {"ELSIF runs when the first did not",
         "=IF=FALSE\n=Width\n3\n=ELSIF=Mode\n1\n=Width\n4\n=ELSE\n=Width\n2\n=ENDIF\n=COUNTer\n",
         "width 4", mode1},
        {"settings in a body see earlier lines",
         "=Width\n9\n=IF=Width\n9\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"nested block in a branch that runs",
         "=IF=TRUE\n=IF=TRUE\n=Width\n3\n=ENDIF\n=Unit\n2\n=ENDIF\n=COUNTer\n", "width 3"},
        {"nested block in a branch that does not run",
         "=IF=FALSE\n=Unit\n2\n=ELSE\n=IF=FALSE\n=Unit\n2\n=ELSE\n=Width\n3\n=ENDIF\n=ENDIF\n"
         "=IF=FALSE\n=IF=TRUE\n=Width\n4\n=ENDIF\n=Unit\n2\n=ENDIF\n=COUNTer\n",
         "width 3"},
        {"condition values fail even where nothing can run",
         "=IF=TRUE\n=Width\n3\n=ELSIF=Width\n11\n=Width\n4\n=ENDIF\n=COUNTer\n",
         "kuv.idx: 11 Is Invalid Width"},
        {"body values are checked only when they run",
         "=IF=FALSE\n=Width\n11\n=ENDIF\n=COUNTer\n", "width 5"},
        {"a condition value in two pairs of quotes", "=IF=Width\n'\"5\"'\n=Width\n3\n=ENDIF\n=COUNTer\n",
         "width 3"},
        {"a Mode test sees the query's Mode", "=IF=Mode\n1\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3",
         mode1},
        {"Location test before any Location line",
         "=IF=Location\n.\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 5"},
        {"Location test as a pattern",
         "=Location\n/diary/2024\n=IF=Location\n^/diary\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"Color with one colour needs a white background",
         "=Color\n00ff00,ffffff\n=IF=Color\n00FF00\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"Color pair must match both",
         "=Color\n00ff00,000000\n=IF=Color\n00FF00\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 5"},
        {"DELay with one number sets both",
         "=DELay\n500,500\n=IF=DELay\n500\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"boolean tests take any boolean word",
         "=Progress\nyes\n=IF=Progress\nON\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"APPEND is yes unless the script says no",
         "=IF=APPEND\nyes\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"APPEND no, set in a branch, tested by OPTion",
         "=IF=TRUE\n=APPEND\nno\n=ENDIF\n=IF=OPTion=APPEND\noff\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"NEWPAGES set in a branch, tested",
         "=IF=TRUE\n=NEWPAGES\n100\n=ENDIF\n=IF=NEWPAGES\n100\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 3"},
        {"sub-values of ELSE and ENDIF are ignored",
         "=IF=FALSE\n=Unit\n2\n=ELSE=x\n=Width\n3\n=ENDIF=y\n=COUNTer\n", "width 3"},
    });
}

// A section whose patterns do not match makes the script wait for the next section of the same
// kind. Until then sections of other kinds are passed over, even those that would match. Once a
// section has matched, a section of another kind starts a search of its own.
TEST(IndexScript, Selectors) {
    request inside{.address = {10, 1, 2, 3}};
    request outside{.address = {192, 168, 5, 5}};
    request referred{.address = {10, 1, 2, 3},
                     .referer = "http://example.org/page",
                     .browser = "Mozilla/5.0"};
    // In the row about a new kind, REFerer matches and sets 3, then BROWSER Opera fails and the
    // script waits for a BROWSER section. The second REFerer section would match but is skipped,
    // and BROWSER Mozilla then sets 7. The skipped parts hold width 11, so running them by mistake
    // would end in a message instead of a wrong number.
    check_cases({
        {"matched address section", "=ADDRess\n10.*.*.*\n=Width\n3\n=COUNTer\n", "width 3", inside},
        {"unmatched address section", "=ADDRess\n10.*.*.*\n=Width\n3\n=COUNTer\n", "width 5", outside},
        {"settings before a section apply", "=Width\n4\n=ADDRess\n10.*.*.*\n=COUNTer\n", "width 4",
         outside},
        {"any pattern of a section", "=ADDRess\n11.*.*.*\n10.*.*.*\n=Width\n3\n=COUNTer\n", "width 3",
         inside},
        {"HOST and ADDRess are one kind",
         "=HOST\nnever\n=ADDRess\n10.*.*.*\n=Width\n3\n=COUNTer\n", "width 3", inside},
        {"unmatched REFerer passes over an ADDRess section that would match",
         "=REFerer\nnowhere\n=ADDRess\n10.*.*.*\n=Width\n3\n=COUNTer\n", "width 5", inside},
        {"a later REFerer section reopens",
         "=REFerer\nnowhere\n=ADDRess\n10.*.*.*\n=Width\n11\n=REFerer\nexample\n=Unit\n2\n=Width\n4\n"
         "=COUNTer\n",
         "width 4", referred},
        {"after a matched section a new kind starts a new search",
         "=REFerer\nexample\n=Width\n3\n=BROWSER\nOpera\n=Width\n11\n=REFerer\nexample\n=Width\n11\n"
         "=BROWSER\nMozilla\n=Width\n7\n=COUNTer\n",
         "width 7", referred},
        {"a section waiting at COUNTer", "=REFerer\nexample\n=Width\n3\n=BROWSER\nOpera\n=Width\n11\n=COUNTer\n",
         "width 3", referred},
        {"an IF block in an unmatched section applies nothing",
         "=ADDRess\n11.*.*.*\n=IF=TRUE\n=Width\n3\n=ENDIF\n=COUNTer\n", "width 5", inside},
        {"reports in an unmatched section are passed over",
         "=ADDRess\n11.*.*.*\n=DEBUG\nWidth\n=ENVironment\nPATH\n=COUNTer\n", "width 5", inside},
        {"setting values in an unmatched section are not checked",
         "=ADDRess\n11.*.*.*\n=Width\n11\n=COUNTer\n", "width 5", inside},
        {"patterns after the matching one are not tested",
         "=REFerer\nexample\n(\n=Width\n3\n=COUNTer\n", "width 3", referred},
        {"COUNTer ends the script while waiting", "=ADDRess\n11.*.*.*\n=COUNTer\n=Width\n3\n",
         "width 5", inside},
    });
}

TEST(IndexScript, Messages) {
    std::string long_comment = std::string(";").append(1100, ' ').append("\n"); // two comment pieces
    check_cases({
        {"3: no COUNTer", "=Width\n5\n", "kuv.idx(4): Unexpected EOF"},
        {"3: inside an IF block", "=IF=TRUE\n=Width\n5\n", "kuv.idx(5): Unexpected EOF"},
        {"3: last line without line feed", "=Width\n5", "kuv.idx(4): Unexpected EOF"},
        {"4: ELSE", "=ELSE\n", "kuv.idx(2): Unexpected \"ELSE\" TAG"},
        {"4: ENDIF", "=Width\n3\n=ENDIF=x\n", "kuv.idx(4): Unexpected \"ENDIF\" TAG"},
        {"4: OPTion, without its sub-value", "=OPT=Width\n", "kuv.idx(2): Unexpected \"OPT\" TAG"},
        {"4: TRUE", "=TRUE\n", "kuv.idx(2): Unexpected \"TRUE\" TAG"},
        {"5: Help", "=Help\n", "kuv.idx(2): Cannot Use \"Help\" TAG"},
        {"5: INDex in a body", "=IF=TRUE\n=ind\nx\n", "kuv.idx(3): Cannot Use \"ind\" TAG"},
        {"6: unknown word", "=Foo=1\n", "kuv.idx(2): \"Foo\" Is Unknown TAG Name"},
        {"6: empty word", "=\n", "kuv.idx(2): \"\" Is Unknown TAG Name"},
        {"6: in a body", "=IF=TRUE\n=Bar\n", "kuv.idx(3): \"Bar\" Is Unknown TAG Name"},
        {"7: before any tag, as written", "\"x\"\n", "kuv.idx(2): Unexpected Value Line \"\"x\"\""},
        {"7: after a top-level ENDIF", "=IF=TRUE\n=ENDIF\n3\n",
         "kuv.idx(4): Unexpected Value Line \"3\""},
        {"7: after a nested ENDIF", "=IF=TRUE\n=IF=TRUE\n=ENDIF\n3\n",
         "kuv.idx(5): Unexpected Value Line \"3\""},
        {"8: unknown IF tag", "=IF=Foo=x\n", "kuv.idx(2): \"Foo\" Is Unknown IF TAG"},
        {"8: ELSIF", "=IF=TRUE\n=ELSIF=Bar\n", "kuv.idx(3): \"Bar\" Is Unknown IF TAG"},
        {"9: COUNTer in IF", "=IF=COUNTer\n", "kuv.idx(2): Unexpected \"COUNTer\" TAG Exist In IF"},
        {"9: DEBUG in IF", "=IF=DEBUG\n", "kuv.idx(2): Unexpected \"DEBUG\" TAG Exist In IF"},
        {"9: Help in IF", "=IF=H\n", "kuv.idx(2): Unexpected \"H\" TAG Exist In IF"},
        {"10: unknown OPTion tag", "=IF=OPTion=Foo\n",
         "kuv.idx(2): \"Foo\" Is Unknown IF OPTION TAG"},
        {"11: OPTion of no setting", "=IF=OPTion=TRUE\n",
         "kuv.idx(2): Unexpected \"TRUE\" TAG Exist In IF OPTION"},
        {"12: value after ELSE", "=IF=TRUE\n=ELSE\n5\n",
         "kuv.idx(4): ELSE Does Not Need Conditional Line \"5\""},
        {"13: ELSE body ends with ELSE", "=IF=TRUE\n=ELSE\n=Width\n3\n=ELSE\n",
         "kuv.idx(6): ENDIF Is Expected"},
        {"13: ELSE body ends with ELSIF", "=IF=TRUE\n=ELSE\n=ELSIF=TRUE\n",
         "kuv.idx(4): ENDIF Is Expected"},
        {"14: ADDRess in a body", "=IF=TRUE\n=ADDR=x\n",
         "kuv.idx(3): Unexpected \"ADDR\" Tag Exist In IF Block"},
        {"14: COUNTer in a body", "=IF=TRUE\n=COUNTer\n",
         "kuv.idx(3): Unexpected \"COUNTer\" Tag Exist In IF Block"},
        {"14: TRUE in a body", "=IF=FALSE\n=TRUE\n",
         "kuv.idx(3): Unexpected \"TRUE\" Tag Exist In IF Block"},
        {"15: setting followed by a tag line", "=IF=TRUE\n=Width\n=Unit=3\n",
         "kuv.idx(4): Missing Value Line Before \"=Unit=3\""},
        {"16: second value line", "=IF=FALSE\n=Width\n4\n'7'\n",
         "kuv.idx(5): Unexpected Another Value Line \"'7'\""},
        {"a long line is read in pieces, each counted", long_comment + "=Foo\n",
         "kuv.idx(4): \"Foo\" Is Unknown TAG Name"},
        {"the piece after a long comment is a value line", std::string(";").append(1030, 'x').append("\n"),
         "kuv.idx(3): Unexpected Value Line \"xxxxxxxx\""},
        {"setting values name the file", "=Width\n0\n", "kuv.idx: 0 Is Invalid Width"},
    });
}

// Nested IF blocks recurse, so their depth has a bound that keeps the stack
// small: a hand-written file can nest far deeper than any script needs.
TEST(IndexScript, NestingHasABound) {
    // Builds as many IF lines as asked, one setting in the innermost body, and the same number of
    // ENDIF lines.
    auto nested = [](int depth) {
        std::string script;
        for (int level = 0; level < depth; ++level) script += "=IF=TRUE\n";
        script += "=Width\n3\n";
        for (int level = 0; level < depth; ++level) script += "=ENDIF\n";
        return script + "=COUNTer\n";
    };
    check_cases({
        {"256 levels", nested(256), "width 3"},
        {"257 levels", nested(257), "kuv.idx(258): IF Blocks Are Nested Too Deep"},
        {"far deeper", nested(100000), "kuv.idx(258): IF Blocks Are Nested Too Deep"},
    });
}

// Every hit reads the whole script, so its length has a bound: blank lines
// and comments count, and so do the NUL bytes of a sparse file.
TEST(IndexScript, LengthHasABound) {
    const std::string settings = "=Width\n3\n"; // after the 20-byte header
    // Pads with blank lines so that the COUNTer line begins at exactly the given offset. The 20
    // bytes of the default header and the 9 bytes of the settings come off the count, so a longer
    // header would need a new number here.
    auto blank_lines_before_counter = [&](size_t counter_offset) {
        return settings + std::string(counter_offset - 20 - settings.size(), '\n') + "=COUNTer\n";
    };
    // Four times the bound, yet the expected line is that of the script one byte too long: reading
    // stops at the bound instead of going on to the end of the file.
    const std::string many_blank_lines = settings + std::string(4 << 20, '\n') + "=COUNTer\n";
    // A piece that begins past the bound is refused: the 1048548th blank line,
    // line 1048552 (the header is line 1, the two settings lines 2 and 3).
    check_cases({
        {"COUNTer at the bound", blank_lines_before_counter(kuv::longest_script), "width 3"},
        {"COUNTer one byte past it", blank_lines_before_counter(kuv::longest_script + 1),
         "kuv.idx(1048552): Script Is Longer Than 1 MB"},
        {"4 MB of blank lines", many_blank_lines, "kuv.idx(1048552): Script Is Longer Than 1 MB"},
        {"a line of 1 MB of blanks, read in pieces",
         std::string(kuv::longest_script, ' ') + "\n=COUNTer\n",
         "kuv.idx(1027): Script Is Longer Than 1 MB"},
    });

    // 2 GB of NUL bytes after the header take 4 KB on disk. Its pieces are
    // 1023 bytes long from offset 10 on: the 1026th, line 1027, begins past
    // the bound.
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", "#!kuv.cgi\n");
    // The file grows without being written, which leaves a hole that reads as NUL bytes. The shift
    // is done in off_t because 2 shifted by 30 is 2147483648, one more than a 32-bit int holds.
    ASSERT_EQ(truncate(dir.file("kuv.idx").c_str(), off_t{2} << 30), 0);
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    EXPECT_EQ(kuv_test::run_index_steps({}, false).message, "kuv.idx(1027): Script Is Longer Than 1 MB");
}

// The file has to begin with "#!kuv.cgi" at its first byte and in this case. What follows on the
// line is free, so "#!kuv.cgiX" passes, while a blank or an empty line in front is refused.
TEST(IndexScript, Headers) {
    // With no header and no script the file is empty, which is reported as a bad file and not as
    // an unexpected end.
    EXPECT_EQ(width_or_message(run_script("", {}, "")), "kuv.idx(1): BAD kuv.idx File");
    struct header_case {
        const char *header;
        bool valid;
    };
    const header_case cases[] = {
        {"#!kuv.cgi\n", true},          {"#!kuv.cgi any text at all\n", true},
        {"#!kuv.cgiX\n", true},         {"#!kuv\n", false},
        {" #!kuv.cgi\n", false},        {"#!KUV.CGI\n", false},
        {"\n#!kuv.cgi\n", false},
    };
    for (const header_case &row : cases) {
        // The script is a bare COUNTer line, so the header alone decides whether the run fails.
        script_result result = run_script("=COUNTer\n", {}, row.header);
        EXPECT_EQ(result.outcome.ended, !row.valid) << row.header;
        if (!row.valid) {
            EXPECT_EQ(result.outcome.message, "kuv.idx(1): BAD kuv.idx File");
        }
    }
}

// A file that cannot be read is no damaged file: its message names the read
// and its error, at the header as well as within the settings. A directory
// opens (read only) and every read of it fails; a pipe cannot be read at an
// offset.
TEST(IndexScript, AReadThatFailsIsNoDamagedFile) {
    kuv_test::temp_dir dir;
    // The directory takes the place of the index file, so opening succeeds and the first read,
    // that of the header, is what fails.
    ASSERT_EQ(mkdir(dir.file("kuv.idx").c_str(), 0700), 0);
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    EXPECT_EQ(kuv_test::run_index_steps().message, "Cannot Read Index File \"kuv.idx\": Is a directory");

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The bytes form a valid setting and are ready to be read, so the failure comes from reading
    // at an offset and not from missing data. Nine bytes fit the pipe's buffer, so the write does
    // not block.
    ASSERT_EQ(write(ends[1], "=Width\n3\n", 9), 9);
    kuv_test::reset_request_state();
    kuv::line_reader reader;
    int line_number = 0;
    // The reader is set up by hand, without open_index, because the header check would otherwise
    // be the first to read. This way the failure is met in get_next_line.
    kuv::script_reader script(reader, ends[0], "kuv.idx", line_number);
    kuv::start_reading(reader, ends[0], 0);
    EXPECT_EQ(kuv_test::capture([&] { kuv::get_next_line(script); }).message,
              "Cannot Read Index File \"kuv.idx\": Illegal seek");
    close(ends[0]);
    close(ends[1]);
}

// The counter lines begin right after the line feed of COUNTer. Here that is 20 bytes of header, 9
// of the Width setting and 9 of the COUNTer line, offset 38. Any bytes the reader has already
// buffered beyond that must not move the offset.
TEST(IndexScript, StreamStopsAfterCounterLine) {
    script_result result = run_script("=Width\n3\n=COUNTer\n0000000041 /top\n");
    ASSERT_FALSE(result.outcome.ended) << result.outcome.message;
    EXPECT_EQ(result.counter_offset, long(strlen("#!kuv.cgi test site\n=Width\n3\n=COUNTer\n")));
}

// More lines are read after the location, so a pointer into the line buffer would show a later
// line by the time of the check. Blanks outside the quotes come off with them, and the one inside
// stays.
TEST(IndexScript, LocationOutlivesTheLineBuffer) {
    run_script("=Location\n  '/top page'  \n=Width\n3\n=COUNTer\n");
    // Ends the test on null, since the string comparison below is meant for a real text.
    ASSERT_NE(kuv_test::settings.location, nullptr);
    EXPECT_STREQ(kuv_test::settings.location, "/top page");
}

// The values all differ, so one that lands in the wrong field is noticed. Offset is set within an
// IF body, which covers settings applied from there as well.
TEST(IndexScript, SettingsReachTheirFields) {
    run_script("=DIgits\n2\n=INCrement\n-1\n=INITial\n100\n=RESTRICTion\n1\n=Number\n7\n"
               "=IF=TRUE\n=Offset\n-3\n=ENDIF\n=COUNTer\n");
    EXPECT_EQ(kuv_test::settings.digits, 2);
    EXPECT_EQ(kuv_test::settings.increment, -1);
    EXPECT_EQ(kuv_test::settings.initial, 100);
    EXPECT_EQ(kuv_test::settings.restriction, 1);
    EXPECT_EQ(kuv_test::settings.number, 7);
    EXPECT_EQ(kuv_test::settings.offset, -3);
}

// A report ends the run where it stands and shows the settings reached so far: 3 in the first
// script, although a later line would set 4. It therefore comes back through the message and not
// as a width.
TEST(IndexScript, ReportsStandWhereTheyAre) {
    EXPECT_EQ(width_or_message(run_script("=Width\n3\n=DEBUG\nWidth\n=Width\n4\n=COUNTer\n")),
              "WIDTH: 3");
    EXPECT_EQ(width_or_message(run_script("=IF=TRUE\n=Width\n6\n=DEBUG\nwid\n=ENDIF\n=COUNTer\n")),
              "WIDTH: 6");
    kuv_test::outcome environment =
        run_script("=ENVironment\nKUV_SURELY_NOT_SET\n=COUNTer\n").outcome;
    EXPECT_TRUE(environment.ended);
    // The variable is not expected to exist, so the check asks only that the output names it.
    EXPECT_NE(kuv_test::message_of(environment.output).find("KUV_SURELY_NOT_SET"), std::string::npos);
}

TEST(IndexScript, OpeningTheFile) {
    kuv_test::temp_dir dir;
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    kuv_test::env.index = "missing.idx";
    EXPECT_EQ(kuv_test::capture([] { kuv::counter_store store = kuv::store_on(-1, kuv_test::reader); kuv::open_index(kuv_test::env, store); }).message,
              "Cannot Open Index File \"missing.idx\"");

    // The joined path needs its NUL within 1024 bytes.
    std::string directory = std::string("/").append(1020, 'd');
    // The pointer borrows from the local string, which has to stay alive through the calls below.
    kuv_test::env.index_dir = directory.c_str();
    kuv_test::env.index = "ab"; // 1021 + 1 + 2 = 1024 characters
    EXPECT_EQ(kuv_test::capture([] { kuv::counter_store store = kuv::store_on(-1, kuv_test::reader); kuv::open_index(kuv_test::env, store); }).message, "Index File Name Is Too Long");
    // With its NUL this path fills the 1024 bytes exactly. Getting the open error instead of the
    // length error shows that the length check let it through.
    kuv_test::env.index = "a"; // 1023 characters: fits, and is simply not there
    EXPECT_EQ(kuv_test::capture([] { kuv::counter_store store = kuv::store_on(-1, kuv_test::reader); kuv::open_index(kuv_test::env, store); }).message, "Cannot Open Index File \"a\"");

    // An absolute name is used as it is.
    dir.write("abs.idx", "#!kuv.cgi\n=Width\n3\n=COUNTer\n");
    std::string absolute = dir.file("abs.idx");
    // index_dir still points to the directory of 1021 characters. Joining it with this name would
    // be refused as too long, so a successful run proves that the directory is left out.
    kuv_test::env.index = absolute.c_str();
    kuv_test::outcome opened = kuv_test::run_index_steps({}, false);
    EXPECT_FALSE(opened.ended) << opened.message;
    EXPECT_EQ(kuv_test::env.read_only, 0);
    EXPECT_EQ(kuv_test::settings.width, 3);
}

} // namespace
