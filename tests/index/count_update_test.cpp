// Counting one hit: small index files before and after, compared byte for
// byte, with the count and step left for the picture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "index/count.h"
#include "index/script.h"
#include "index/store.h"
#include "request/tags.h"
#include "support.h"

namespace {

// The counter lines begin right after the line feed of the COUNTer line. The tests put this text
// before both the input and the expected result, so a write that strays into the script shows up
// as a difference.
const std::string script = "#!kuv.cgi\n=Width\n6\n=COUNTer\n";

// The defaults describe an ordinary hit: add 1 to the line of /top, or start it at 1. A number of
// -1 and a random of 0 mean that no number was chosen in place of the count. The cases use
// designated initializers, which must follow the order of these members.
struct hit_settings {
    const char *location = "/top";
    int increment = 1;
    int initial = 1;
    int number = -1;
    int random = 0;
    bool dry_run = false;
};

struct hit_result {
    kuv_test::outcome outcome;
    std::string after; // the whole file after the hit
    // Both are read back from the shared settings after the hit. The increment can differ from the
    // one asked for: it is 0 when the count could not move.
    int number = 0, increment = 0;
};

// One request's index steps on an index file holding text: open, script,
// count, close; settings stand in for the query's.
hit_result hit(const kuv_test::temp_dir &dir, const hit_settings &settings = {}) {
    // The environment and settings are shared by all tests in the process, so the reset has to
    // come before this request's own values are filled in.
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    kuv_test::env.dry_run = settings.dry_run;
    hit_result result;
    // The values are handed over in a callback, not set beforehand, so that run_index_steps
    // applies them at its own point among the steps, as a query's would be.
    result.outcome = kuv_test::run_index_steps([&](int) {
        kuv_test::settings.location = settings.location;
        kuv_test::settings.increment = settings.increment;
        kuv_test::settings.initial = settings.initial;
        kuv_test::settings.number = settings.number;
        kuv_test::settings.random = settings.random;
    });
    result.after = dir.read("kuv.idx");
    result.number = kuv_test::settings.number;
    result.increment = kuv_test::settings.increment;
    return result;
}

// Each call gets a fresh directory, so no count carries over from one case to the next. Tests that
// need two hits on the same file, or look at the file themselves, call hit with their own
// directory.
hit_result hit_on(const std::string &text, const hit_settings &settings = {}) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", text);
    return hit(dir, settings);
}

// number and increment are the values expected in the settings after the hit, which need not match
// the stored line: a hit that adds no line still leaves 0 in both.
struct count_case {
    const char *name;
    std::string before;  // the counter lines (after the script)
    hit_settings settings;
    std::string after;   // the counter lines afterwards
    int number, increment;
};

// A stored line is ten digits, a space, the location and a line feed. A found line is overwritten
// in place and the bytes behind it never move, which explains the odd leftovers expected below.
TEST(CountUpdate, CounterLines) {
    // The explicit length keeps the NUL and what follows it; without it the string would end after
    // the a.
    std::string nul_line("a\0b\n", 4);
    std::string long_line = std::string(2500, 'x') + "\n";
    std::string full_piece(1023, 'x'); // one whole read, no line feed in it
    // Exactly 1023 bytes, like full_piece, so the text that looks like a counter line after it
    // starts a new read. Only the memory that the line has not ended yet keeps it from being
    // counted.
    std::string long_comment = "#" + std::string(1022, '-');
    // With three trailing spaces, the new line's feed lands on the first of them, and the other
    // two become a line of their own. A carriage return is overwritten the same way and leaves an
    // empty line. A new line starts at initial itself, so 100 gives 100, not 101, and is added
    // only for a positive increment. Counts stay within 0 and INT_MAX; a hit held at a limit
    // reports increment 0. The 1012 spaces put a read's end between the count and its location:
    // 1012 + 11 = 1023.
    const count_case cases[] = {
        {"found line", "0000000041 /top\n0000000007 /diary\n", {},
         "0000000042 /top\n0000000007 /diary\n", 42, 1},
        {"second line", "0000000041 /top\n0000000007 /diary\n", {.location = "/diary"},
         "0000000041 /top\n0000000008 /diary\n", 8, 1},
        {"new line, initial 1", "0000000041 /top\n", {.location = "/new"},
         "0000000041 /top\n0000000001 /new\n", 1, 1},
        {"new line, initial 100", "0000000041 /top\n", {.location = "/new", .initial = 100},
         "0000000041 /top\n0000000100 /new\n", 100, 1},
        {"new line in an empty counter part", "", {.location = "/new"}, "0000000001 /new\n", 1, 1},
        {"new line, increment 0", "0000000041 /top\n", {.location = "/new", .increment = 0},
         "0000000041 /top\n", 0, 0},
        {"new line, increment -1", "0000000041 /top\n", {.location = "/new", .increment = -1},
         "0000000041 /top\n", 0, 0},
        {"count 0 with -1 stays 0", "0000000000 /top\n", {.increment = -1}, "0000000000 /top\n", 0, 0},
        {"count 41 with -1", "0000000041 /top\n", {.increment = -1}, "0000000040 /top\n", 40, -1},
        {"count 41 with 0", "0000000041 /top\n", {.increment = 0}, "0000000041 /top\n", 41, 0},
        {"hand-written count", "41         /top\n", {}, "0000000042 /top\n", 42, 1},
        {"hand-written signed count", "+41        /top\n", {}, "0000000042 /top\n", 42, 1},
        {"hand-written negative count", "-000000005 /top\n", {}, "0000000000 /top\n", 0, 0},
        {"no number at all reads 0", "counter!!! /top\n", {}, "0000000001 /top\n", 1, 1},
        {"trailing spaces", "0000000041 /top   \n0000000007 /diary\n", {},
         "0000000042 /top\n  \n0000000007 /diary\n", 42, 1},
        {"carriage return", "0000000041 /top\r\n", {}, "0000000042 /top\n\n", 42, 1},
        {"last line without line feed", "0000000041 /top", {}, "0000000042 /top\n", 42, 1},
        {"last line without line feed, new line after it", "0000000041 /top", {.location = "/new"},
         "0000000041 /top\n0000000001 /new\n", 1, 1},
        {"duplicates: only the first counts", "0000000041 /top\n0000000099 /top\n", {},
         "0000000042 /top\n0000000099 /top\n", 42, 1},
        {"white space before the count is another line", " 0000000041 /top\n", {},
         " 0000000041 /top\n0000000001 /top\n", 1, 1},
        {"location case matters", "0000000041 /Top\n", {}, "0000000041 /Top\n0000000001 /top\n", 1, 1},
        {"largest count stays", "2147483647 /top\n", {}, "2147483647 /top\n", INT_MAX, 0},
        {"count beyond 32 bits reads as the largest", "9999999999 /top\n", {},
         "2147483647 /top\n", INT_MAX, 0},
        {"largest count may go down", "2147483647 /top\n", {.increment = -1}, "2147483646 /top\n",
         INT_MAX - 1, -1},
        {"largest initial", "", {.location = "/new", .initial = INT_MAX}, "2147483647 /new\n", INT_MAX, 1},
        {"a NUL byte does not shift the offsets", nul_line + "0000000041 /top\n", {},
         nul_line + "0000000042 /top\n", 42, 1},
        {"a line longer than a read", long_line + "0000000041 /top\n", {},
         long_line + "0000000042 /top\n", 42, 1},
        {"a line split in pieces is no counter line", std::string(1012, ' ') + "0000000041 /top\n", {},
         std::string(1012, ' ') + "0000000041 /top\n0000000001 /top\n", 1, 1},
        {"locations are matched exactly", "0000000041 /top/\n0000000007 /to\n", {},
         "0000000041 /top/\n0000000007 /to\n0000000001 /top\n", 1, 1},
        // The pieces of a line longer than a read after its first are no
        // counter lines, whatever they hold: a visitor could otherwise have
        // a long comment rewritten as a count.
        {"a long comment's later piece", long_comment + "0000000041 /top\n", {},
         long_comment + "0000000041 /top\n0000000001 /top\n", 1, 1},
        {"a long comment's later piece at the end of the file", long_comment + "0000000041 /top", {},
         long_comment + "0000000041 /top\n0000000001 /top\n", 1, 1},
        {"a long line's later piece", full_piece + "0000000041 /top\n", {},
         full_piece + "0000000041 /top\n0000000001 /top\n", 1, 1},
        {"the line after a long line is one", full_piece + "\n0000000041 /top\n", {},
         full_piece + "\n0000000042 /top\n", 42, 1},
    };
    for (const count_case &row : cases) {
        SCOPED_TRACE(row.name);
        hit_result result = hit_on(script + row.before, row.settings);
        // A request that ended with a message stops the whole test here, since its numbers and
        // file would say nothing about counting.
        ASSERT_FALSE(result.outcome.ended) << result.outcome.message;
        EXPECT_EQ(result.after, script + row.after);
        EXPECT_EQ(result.number, row.number);
        EXPECT_EQ(result.increment, row.increment);
    }
}

// The tag is the last thing in the file and has no line feed, so one must be written before the
// new counter line, or the two would run together.
TEST(CountUpdate, CounterLineRightAfterAnUnendedCounterTag) {
    hit_result result = hit_on("#!kuv.cgi\n=COUNTer", {.location = "/new"});
    EXPECT_EQ(result.after, "#!kuv.cgi\n=COUNTer\n0000000001 /new\n");
}

// The rest of a COUNTer line longer than a read is still that line.
TEST(CountUpdate, CounterLinesBeginAfterTheWholeCounterTagLine) {
    // The tag's 8 characters and 1015 spaces fill one read of 1023 bytes without reaching a line
    // feed. The count that follows therefore opens the next read, yet is still part of the tag's
    // line, and /top gets a new line with count 1.
    const std::string long_counter_tag = "#!kuv.cgi\n=COUNTer" + std::string(1015, ' ');
    hit_result result = hit_on(long_counter_tag + "0000000041 /top\n");
    EXPECT_EQ(result.after, long_counter_tag + "0000000041 /top\n0000000001 /top\n");
    EXPECT_EQ(result.number, 1);
}

TEST(CountUpdate, LongestLocationIsFoundAgain) {
    // One read must hold the complete line, 10 + 1 + 1011 + 1 bytes.
    std::string longest(1011, 'l'); // with count, space and line feed: 1023 bytes
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script);
    hit_settings settings{.location = longest.c_str()};
    hit(dir, settings);
    // The second hit on the same file is the real check: if the line written by the first were not
    // recognised, another would be added with count 1 instead of this one reaching 2.
    hit_result second = hit(dir, settings);
    EXPECT_EQ(second.after, script + "0000000002 " + longest + "\n");
    EXPECT_EQ(second.number, 2);
}

TEST(CountUpdate, Refusals) {
    // One byte beyond the longest location: its line would take 1024 bytes and no longer fit in
    // one read.
    std::string too_long(1012, 'l');
    struct refusal {
        const char *location;
        const char *message;
    };
    // A line feed would split the entry, and the second case would leave a line giving y a count
    // of 999999. White space at the end is not part of a location when lines are compared, so
    // "/top " could not be told from /top afterwards. A null location is refused because these
    // cases choose no number and so need a line to count on.
    const refusal cases[] = {
        {nullptr, "Location Is Not Set"},
        {"x\n0000999999 y", "Location Cannot Be Stored In Index File"},
        {"x\ry", "Location Cannot Be Stored In Index File"},
        {"/top ", "Location Cannot Be Stored In Index File"},
        {"/top\t", "Location Cannot Be Stored In Index File"},
        {"", "Location Cannot Be Stored In Index File"},
        {too_long.c_str(), "Location Cannot Be Stored In Index File"},
    };
    const std::string before = script + "0000000041 /top\n";
    for (const refusal &row : cases) {
        SCOPED_TRACE(row.message);
        hit_result result = hit_on(before, {.location = row.location});
        EXPECT_EQ(result.outcome.message, row.message);
        EXPECT_EQ(result.after, before);
    }
}

// Opens kuv.idx for reading only, as open_index does for a file it may not
// write, and counts.
hit_result hit_read_only(const kuv_test::temp_dir &dir, const hit_settings &settings) {
    // This path does without run_index_steps, so the descriptor and the read_only mark are set by
    // hand, the mark after the reset.
    kuv_test::reset_request_state();
    hit_result result;
    int fd = open(dir.file("kuv.idx").c_str(), O_RDONLY);
    kuv_test::env.read_only = 1;
    result.outcome = kuv_test::capture([&] {
        kuv::counter_store store = kuv::store_on(fd, kuv_test::reader);
        // The script is read before the settings are assigned, so the test's values have the last
        // word. Only location, number and random are taken over here; the other members of
        // settings have no effect on this path.
        kuv::get_config(store, kuv_test::script_line, kuv_test::settings, kuv_test::env);
        kuv_test::settings.location = settings.location;
        kuv_test::settings.number = settings.number;
        kuv_test::settings.random = settings.random;
        kuv::visit_outcome visit;
        kuv::update_count(store, kuv_test::settings, kuv_test::env, visit);
    });
    close(fd);
    result.after = dir.read("kuv.idx");
    result.number = kuv_test::settings.number;
    return result;
}

// With a number given or a random one asked for, the count is not needed, so neither a missing
// location nor a file that cannot be written is an error.
TEST(CountUpdate, ChosenNumbersTouchNothing) {
    const std::string before = script + "0000000041 /top\n";
    const hit_settings cases[] = {
        {.number = 5}, {.location = nullptr, .number = 5}, {.random = 1}, {.location = nullptr, .random = 1},
    };
    for (const hit_settings &settings : cases) {
        kuv_test::temp_dir dir;
        dir.write("kuv.idx", before);
        struct stat old_state;
        stat(dir.file("kuv.idx").c_str(), &old_state);
        for (bool read_only : {false, true}) {
            hit_result result = read_only ? hit_read_only(dir, settings) : hit(dir, settings);
            EXPECT_FALSE(result.outcome.ended) << result.outcome.message;
            EXPECT_EQ(result.after, before);
            // For the random cases this is still -1: update_count does not draw the number itself.
            EXPECT_EQ(result.number, settings.number);
        }
        struct stat new_state;
        stat(dir.file("kuv.idx").c_str(), &new_state);
        // Equal contents would not reveal a write that put the same bytes back; the modification
        // time does, down to the nanosecond part.
        EXPECT_EQ(new_state.st_mtim.tv_nsec, old_state.st_mtim.tv_nsec);
        EXPECT_EQ(new_state.st_mtim.tv_sec, old_state.st_mtim.tv_sec);
    }
}

TEST(CountUpdate, ReadOnlyFile) {
    kuv_test::temp_dir dir;
    const std::string before = script + "0000000041 /top\n";
    dir.write("kuv.idx", before);
    hit_result result = hit_read_only(dir, {});
    EXPECT_EQ(result.outcome.message, "Index File Is Not Writable");
    EXPECT_EQ(result.after, before);

    // A descriptor that cannot write cannot take a write lock either.
    kuv_test::reset_request_state();
    // The same steps as in hit_read_only but without setting read_only, so the update gets as far
    // as asking for the lock. The system refuses a write lock on this descriptor with EBADF, and
    // that error becomes the message.
    int fd = open(dir.file("kuv.idx").c_str(), O_RDONLY);
    kuv_test::outcome locked = kuv_test::capture([&] {
        kuv::counter_store store = kuv::store_on(fd, kuv_test::reader);
        kuv::get_config(store, kuv_test::script_line, kuv_test::settings, kuv_test::env);
        kuv_test::settings.location = "/top";
        kuv::visit_outcome visit;
        kuv::update_count(store, kuv_test::settings, kuv_test::env, visit);
    });
    close(fd);
    EXPECT_EQ(locked.message, "Bad File Descriptor");
    EXPECT_EQ(dir.read("kuv.idx"), before);
}

// Makes path unwritable even for root (the immutable flag), or says it can't.
bool make_read_only(const std::string &path) {
    chmod(path.c_str(), 0444);
    // For an ordinary user the mode is enough. Root passes this check whatever the mode says, and
    // needs the flag below.
    if (access(path.c_str(), W_OK) != 0) return true;
    int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    // The present flags are read first so that the others survive the change. Any failure, such as
    // a file system without these flags or a missing privilege, gives false, and the caller skips
    // its test.
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) close(fd);
    return done;
}

void make_writable(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    // The flag has to go before the chmod below, because the mode of an immutable file cannot be
    // changed. Reading access is enough for both ioctl calls, and the file allows no more at this
    // point.
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
    chmod(path.c_str(), 0644);
}

// Here the index steps open the file themselves and have to notice that writing is refused: a
// chosen number is still shown, while a count ends with a message.
TEST(CountUpdate, OpenIndexFallsBackToReadingOnly) {
    kuv_test::temp_dir dir;
    const std::string before = script + "0000000041 /top\n";
    dir.write("kuv.idx", before);
    if (!make_read_only(dir.file("kuv.idx"))) GTEST_SKIP() << "cannot make a file read-only here";
    hit_result shown = hit(dir, {.number = 5});
    // Checked before the next hit, which resets the environment.
    EXPECT_EQ(kuv_test::env.read_only, 1);
    EXPECT_FALSE(shown.outcome.ended) << shown.outcome.message;
    hit_result counted = hit(dir, {});
    EXPECT_EQ(counted.outcome.message, "Index File Is Not Writable");
    // An immutable file cannot be deleted, so this must run before dir goes out of scope. The
    // checks above are EXPECT, not ASSERT, so that a failed one does not skip it.
    make_writable(dir.file("kuv.idx"));
    EXPECT_EQ(dir.read("kuv.idx"), before);
}

// A dry run works out the same numbers as a real hit, 41 + 1 = 42 for a found line, the initial
// 100 for a missing one and 41 - 1 = 40 downwards, but leaves the file as it was.
TEST(CountUpdate, DryRunWritesNothing) {
    const std::string before = script + "0000000041 /top\n";
    hit_result found = hit_on(before, {.dry_run = true});
    hit_result added = hit_on(before, {.location = "/new", .initial = 100, .dry_run = true});
    hit_result held = hit_on(before, {.increment = -1, .dry_run = true});
    EXPECT_EQ(found.after, before);
    EXPECT_EQ(found.number, 42);
    EXPECT_EQ(added.after, before);
    EXPECT_EQ(added.number, 100);
    EXPECT_EQ(held.number, 40);
    EXPECT_EQ(held.increment, -1);
}

} // namespace
