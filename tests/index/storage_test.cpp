// A hit whose write does not reach the index file: a file-size limit on the
// process and a full file system, with kuv.cgi run as a real CGI process.
// The answer is then a message, never a count, and the file is left byte
// for byte as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "support.h"

namespace {

const std::string script = "#!kuv.cgi\n=COUNTer\n";
const std::string write_failed = "Cannot Write Index File";

// dir/cgi-bin runs kuv.cgi, which opens ../kuv_index/kuv.idx.
struct site {
    kuv_test::temp_dir dir;
    site() { dir.write("cgi-bin/.keep", ""); }
    std::string index_dir() const { return dir.file("kuv_index"); }
    std::string index_path() const { return dir.file("kuv_index/kuv.idx"); }

    // One hit; file_size_limit >= 0 limits the size of the files the
    // process may write (RLIMIT_FSIZE), set in the child before exec.
    kuv_test::process_result hit(const std::string &query, long file_size_limit = -1) const {
        auto limit = [file_size_limit] {
            if (file_size_limit < 0) return;
            rlimit bytes{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &bytes) != 0) _exit(126);
        };
        return kuv_test::run_cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, {}, "",
                                 dir.file("cgi-bin"), KUV_CGI_PATH, "", limit);
    }
    // The picture a hit that counted to number would show.
    std::string counter_picture(const std::string &location, int number) const {
        return hit("Location=" + location + "&Number=" + std::to_string(number)).out;
    }
};

TEST(WriteFailure, FileSizeLimitGivesTheMessageAndKeepsTheFile) {
    struct row {
        const char *name;
        std::string index;
        const char *location;
        long room; // bytes the limit leaves above the file's size
    };
    const std::string top = script + "0000000041 /top\n";
    const std::string unended = script + "0000000041 /top"; // no line feed at the end
    const row rows[] = {
        {"append, nothing fits", top, "/new", 0},
        {"append, part of the line fits", top, "/new", 5},
        {"line feed before an append, nothing fits", unended, "/new", 0},
        {"line feed before an append, only the line feed fits", unended, "/new", 1},
        {"line feed before an append, part of the line fits", unended, "/new", 7},
        {"rewrite of a last line that gets its line feed", unended, "/top", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        site where;
        where.dir.write("kuv_index/kuv.idx", r.index);
        long limit = static_cast<long>(r.index.size()) + r.room;
        kuv_test::process_result answer = where.hit(std::string("Location=") + r.location, limit);
        EXPECT_EQ(answer.status, 0) << "killed, or no normal exit";
        EXPECT_EQ(kuv_test::message_of(answer.out), write_failed);
        EXPECT_EQ(where.dir.read("kuv_index/kuv.idx"), r.index);
    }
}

TEST(WriteFailure, FileSizeLimitWithRoomCounts) {
    site where;
    where.dir.write("kuv_index/kuv.idx", script + "0000000041 /top");
    const std::string after = script + "0000000041 /top\n0000000001 /new\n";
    kuv_test::process_result answer = where.hit("Location=/new", static_cast<long>(after.size()));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, where.counter_picture("/new", 1));
    EXPECT_EQ(where.dir.read("kuv_index/kuv.idx"), after);
}

// A small tmpfs mounted on a directory, unmounted when the object goes,
// also when a test fails half way.
struct small_tmpfs {
    std::string path;
    bool mounted = false;
    int error = 0;
    small_tmpfs(const std::string &where, long bytes) : path(where) {
        std::string options = "size=" + std::to_string(bytes);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) error = errno;
    }
    ~small_tmpfs() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

// Fills the file system at path with the file path/name; false when the
// file cannot be written at all.
bool fill(const std::string &file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    char page[4096] = {};
    for (size_t size : {sizeof page, size_t{1}})
        while (write(fd, page, size) == static_cast<ssize_t>(size)) {
        }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// An index file of exactly `size` bytes holding /top at 41: the header,
// comment lines up to the right length, the COUNTer line and /top's line.
std::string index_of_size(size_t size) {
    const std::string counters = "=COUNTer\n0000000041 /top\n";
    std::string text = "#!kuv.cgi\n";
    while (text.size() + counters.size() < size) {
        size_t left = size - text.size() - counters.size();
        text.append("#").append(std::min<size_t>(left, 80) - 1, '-');
        text.back() = '\n';
    }
    return text + counters;
}

TEST(WriteFailure, FullFileSystemGivesTheMessageUntilThereIsRoom) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs as root)";
    constexpr long page = 4096;
    struct row {
        const char *name;
        size_t size; // of the index file
    };
    const row rows[] = {
        {"the file ends at a page boundary", page},
        {"the new line would cross into a new page", 2 * page - 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        site where;
        where.dir.write("kuv_index/.keep", "");
        small_tmpfs disk(where.index_dir(), 4 * page);
        ASSERT_TRUE(disk.mounted) << "mount tmpfs: " << strerror(disk.error);
        const std::string before = index_of_size(r.size);
        where.dir.write("kuv_index/kuv.idx", before);
        ASSERT_TRUE(fill(where.dir.file("kuv_index/filler")));

        kuv_test::process_result full = where.hit("Location=/new");
        EXPECT_EQ(full.status, 0);
        EXPECT_EQ(kuv_test::message_of(full.out), write_failed);
        EXPECT_EQ(where.dir.read("kuv_index/kuv.idx"), before);

        // A rewrite in place needs no new block: it still counts.
        EXPECT_EQ(where.hit("Location=/top").out, where.counter_picture("/top", 42));
        std::string counted = before;
        counted.replace(counted.size() - 16, 10, "0000000042");
        EXPECT_EQ(where.dir.read("kuv_index/kuv.idx"), counted);

        ASSERT_EQ(unlink(where.dir.file("kuv_index/filler").c_str()), 0);
        EXPECT_EQ(where.hit("Location=/new").out, where.counter_picture("/new", 1));
        EXPECT_EQ(where.dir.read("kuv_index/kuv.idx"), counted + "0000000001 /new\n");
    }
}

} // namespace
