// The counter store's seam: the line a count is written as reads back as
// that count and location at the limits of both, the store finds and
// rewrites what it appended, and close_store gives its locks back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "index/counter_line.h"
#include "index/store.h"
#include "support.h"

namespace {

// Stands before the table below because globals in one file are initialised in order of
// definition, and the table's last row copies this string.
const std::string longest(kuv::longest_location, 'x');

struct written_line {
    int32_t count;
    std::string location;
    std::string expected; // without the line feed first
};

// The order matters as well as the values: the append test writes these rows from top to bottom,
// and the file it expects at its end follows that order. Counts are padded to ten digits, which
// INT32_MAX fills exactly, and "/a b" shows that a location may itself hold a space.
const written_line written_lines[] = {
    {0, "/", "0000000000 /\n"},
    {7, "/a b", "0000000007 /a b\n"},
    {1000000000, "/top", "1000000000 /top\n"},
    {INT32_MAX, "/top", "2147483647 /top\n"},
    {INT32_MAX, longest, "2147483647 " + longest + "\n"},
};

TEST(CounterLineFormat, WrittenLinesReadBackAsTheirCountAndLocation) {
    for (const written_line &row : written_lines) {
        for (bool line_feed_first : {false, true}) {
            SCOPED_TRACE(std::to_string(row.count) + " " + row.location.substr(0, 20) +
                         (line_feed_first ? " after a line feed" : ""));
            kuv::counter_line_text text;
            size_t length = kuv::write_counter_line(text, row.count, row.location.c_str(), line_feed_first);
            std::string written(text, length);
            EXPECT_EQ(written, (line_feed_first ? "\n" : "") + row.expected);
            EXPECT_EQ(text[length], '\0');
            const char *piece = text + (line_feed_first ? 1 : 0);
            // Counts the closing line feed but not a leading one: "0000000007 /a b\n" is 10 + 1 +
            // 4 + 1 = 16 bytes. held_location must still return the location without that line
            // feed.
            size_t piece_length = row.expected.size();
            EXPECT_LE(piece_length, kuv::longest_piece); // one piece: the scan finds it whole
            EXPECT_TRUE(kuv::is_written_count(piece, piece_length));
            EXPECT_EQ(kuv::held_count(piece), row.count);
            EXPECT_EQ(kuv::held_location(piece, piece_length), row.location);
            EXPECT_TRUE(kuv::holds_location(piece, piece_length, row.location.c_str(), row.location.size()));
        }
    }
}

TEST(CounterLineFormat, StorableUpToTheLongestLocation) {
    EXPECT_TRUE(kuv::storable(longest.c_str()));
    EXPECT_FALSE(kuv::storable((longest + "x").c_str()));
    EXPECT_FALSE(kuv::storable(""));
}

// A store on dir/kuv.idx, opened for update; the lines start at offset 0.
struct open_store {
    kuv_test::temp_dir dir;
    kuv::counter_store store;
    explicit open_store(const std::string &text) {
        dir.write("kuv.idx", text);
        store = kuv::store_on(open(dir.file("kuv.idx").c_str(), O_RDWR), kuv_test::reader);
    }
    // A test may close the store itself; close_store leaves fd at -1, so it is not closed a second
    // time here.
    ~open_store() {
        if (store.fd >= 0) kuv::close_store(store);
    }
};

TEST(CounterStore, FindsAndRewritesWhatItAppended) {
    open_store file("0000000041 /top"); // a last line without a line feed
    kuv_test::outcome result = kuv_test::capture([&] {
        off_t end = static_cast<off_t>(file.dir.read("kuv.idx").size());
        for (const written_line &row : written_lines) {
            SCOPED_TRACE(row.location.substr(0, 20));
            kuv::store_place place = kuv::find_line(file.store, 0, row.location.c_str(), kuv::read_from::file);
            if (place.found) continue; // "/top" stands there already
            EXPECT_EQ(place.end, end);
            // The look at the last byte and the append both happen under this lock, so the answer
            // about the line feed still holds when the line is written.
            kuv::lock_end(file.store, end);
            bool line_feed_first = !kuv::ends_in_line_feed(file.store, end);
            EXPECT_TRUE(kuv::append_line(file.store, end, line_feed_first, row.count, row.location.c_str()));
            kuv::unlock_end(file.store, end);
            // Moved on only after unlock_end, which needs the offset that was locked. The file
            // starts at 15 bytes without a line feed, so the row for "/" adds 1 + 13 and end
            // becomes 29; later rows need no extra line feed.
            end += static_cast<off_t>(row.expected.size() + (line_feed_first ? 1 : 0));
        }
        kuv::store_place top = kuv::find_line(file.store, 0, "/top", kuv::read_from::file);
        ASSERT_TRUE(top.found);
        EXPECT_EQ(top.offset, 0);
        EXPECT_TRUE(top.complete);
        // Besides returning the length, this leaves the line's text in store.line, where the next
        // check reads the count. The new count has ten digits too, so the rewrite covers the same
        // bytes and the lines after it stay put.
        size_t length = kuv::lock_line(file.store, top);
        EXPECT_EQ(kuv::held_count(file.store.line), 41);
        kuv::rewrite_line(file.store, top.offset, length, 42, "/top");
    });
    EXPECT_FALSE(result.ended) << result.message;
    EXPECT_EQ(file.dir.read("kuv.idx"), "0000000042 /top\n0000000000 /\n0000000007 /a b\n2147483647 " + longest + "\n");
}

// Whether another process could take a write lock on the whole file now.
bool free_for_another_process(const std::string &path) {
    // A process's own fcntl record locks never conflict with each other, so the question has to
    // come from a child, which does not inherit its parent's locks.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock record {};
        // With l_start and l_len left at zero the lock covers the whole file, and F_SETLK fails at
        // once instead of waiting for a holder.
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &record) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CounterStore, CloseGivesTheLineLockBack) {
    open_store file("0000000041 /top\n");
    kuv_test::outcome result = kuv_test::capture([&] {
        kuv::store_place top = kuv::find_line(file.store, 0, "/top", kuv::read_from::file);
        kuv::lock_line(file.store, top);
    });
    ASSERT_FALSE(result.ended) << result.message;
    // Shows that the lock outlives the captured steps and that the helper notices it; without
    // this, the check after close_store would prove nothing.
    EXPECT_FALSE(free_for_another_process(file.dir.file("kuv.idx")));
    kuv::close_store(file.store);
    EXPECT_EQ(file.store.fd, -1);
    EXPECT_TRUE(free_for_another_process(file.dir.file("kuv.idx")));
}

} // namespace
