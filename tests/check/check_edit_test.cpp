// kuv-check --edit, run as a process with scripted editors, alone, against
// a second edit, and during a burst of kuv.cgi hits that must all count.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/settings_lock.h"
#include "support.h"

namespace {

// dir/cgi-bin runs kuv.cgi on ../kuv_index/kuv.idx; kuv-check edits that
// file with scratch files under dir/tmp.
struct site {
    kuv_test::temp_dir dir;
    explicit site(const std::string &index) {
        dir.write("cgi-bin/.keep", "");
        dir.write("tmp/.keep", "");
        dir.write("kuv_index/kuv.idx", index);
    }
    std::string index() const { return dir.read("kuv_index/kuv.idx"); }

    // kuv-check --edit with the editor variables given (EDITOR, VISUAL);
    // in_child runs before exec.
    kuv_test::process_result edit(std::map<std::string, std::string> editors,
                                  const std::function<void()> &in_child = {}) const {
        editors["PATH"] = "/usr/bin:/bin";
        editors["TMPDIR"] = dir.file("tmp");
        return kuv_test::run_cgi(editors, {"--edit", "kuv_index/kuv.idx"}, "", dir.path, KUV_CHECK_PATH,
                                 "", in_child);
    }
    kuv_test::process_result hit(const std::string &query) const {
        return kuv_test::run_cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, {}, "",
                                 dir.file("cgi-bin"));
    }
};

bool contains(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

ino_t inode_of(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_ino;
}

mode_t mode_of(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Width and height of an answer's picture: a message's differ from a counter's.
std::pair<int, int> picture_size(const std::string &answer) {
    kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(answer).body);
    return {gif.screen_width, gif.screen_height};
}

std::string counter_line(int count, const std::string &location) {
    char field[16];
    snprintf(field, sizeof field, "%010d ", count);
    return field + location + "\n";
}

const std::string counters = "=COUNTer\n0000000041 /top\n0000000007 /diary\n";
const std::string settings = "#!kuv.cgi\n; every page\n=Width\n6\n";

TEST(CheckEdit, WritesOnlyCheckedChangedSettings) {
    struct row {
        const char *name;
        std::map<std::string, std::string> editors;
        int status;
        std::string settings_after; // empty: the file is byte-identical
        const char *out, *err;      // pieces of the output
    };
    const row rows[] = {
        {"shorter", {{"EDITOR", "sed -i '/^;/d'"}}, 0, "#!kuv.cgi\n=Width\n6\n",
         "the new settings are written", ""},
        {"longer, last line without a line feed",
         {{"EDITOR", "printf '=DIgits\\n2' >>"}}, 0, settings + "=DIgits\n2\n", "DIGITS: 2", ""},
        {"VISUAL before EDITOR", {{"VISUAL", "sed -i s/^6$/5/"}, {"EDITOR", "false"}}, 0,
         "#!kuv.cgi\n; every page\n=Width\n5\n", "WIDTH: 5", ""},
        {"a script error", {{"EDITOR", "sed -i s/^6$/15/"}}, 1, "",
         "kuv_index/kuv.idx(4): kuv.idx: 15 Is Invalid Width\n", "your edit is kept in"},
        {"a COUNTer line among the settings", {{"EDITOR", "sed -i s/^6$/6\\\\n=COUNTer/"}}, 1, "",
         "kuv_index/kuv.idx(5): a =COUNTer line belongs below the settings", "is unchanged"},
        {"unchanged", {{"EDITOR", "true"}}, 0, "", "the settings are unchanged; nothing written", ""},
        {"emptied", {{"EDITOR", "truncate -s 0"}}, 1, "", "kuv_index/kuv.idx(1): BAD kuv.idx File", ""},
        {"the editor fails", {{"EDITOR", "sed -i s/^6$/5/ \"$1\"; exit 3; :"}}, 2, "", "",
         "the editor (sed -i s/^6$/5/ \"$1\"; exit 3; :) exited with status 3; nothing written"},
        {"the editor is killed", {{"EDITOR", "kill -9 $$; :"}}, 2, "", "", "was ended by a signal"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        site where(settings + counters);
        chmod(where.dir.file("kuv_index/kuv.idx").c_str(), 0640);
        ino_t before = inode_of(where.dir.file("kuv_index/kuv.idx"));
        kuv_test::process_result result = where.edit(r.editors);
        EXPECT_EQ(result.status, r.status) << result.out << result.err;
        EXPECT_EQ(where.index(), (r.settings_after.empty() ? settings : r.settings_after) + counters);
        // Written in place: the same file, its mode, and no journal left.
        EXPECT_EQ(inode_of(where.dir.file("kuv_index/kuv.idx")), before);
        EXPECT_EQ(mode_of(where.dir.file("kuv_index/kuv.idx")), 0640u);
        EXPECT_EQ(kuv_test::run_cgi({}, {"-c", "ls -A " + where.dir.file("kuv_index")}, "", "", "/bin/sh").out,
                  "kuv.idx\n");
        EXPECT_TRUE(contains(result.out, r.out)) << result.out;
        EXPECT_TRUE(contains(result.err, r.err)) << result.err;
    }
}

TEST(CheckEdit, FailedWriteLeavesTheFileAsItWas) {
    // A limit on file size at the old file's size and below it (where the
    // edited settings and the check's copy still fit): the journal cannot
    // be written, and the file is untouched.
    const rlim_t size = settings.size() + counters.size();
    for (rlim_t limit : {size, size - 12}) {
        SCOPED_TRACE(limit);
        site where(settings + counters);
        kuv_test::process_result result = where.edit({{"EDITOR", "echo '=DIgits\n2' >>"}}, [limit] {
            rlimit bytes{limit, limit};
            setrlimit(RLIMIT_FSIZE, &bytes);
        });
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(contains(result.err, "writing the journal: File too large; nothing written")) << result.err;
        EXPECT_EQ(where.index(), settings + counters);
        EXPECT_EQ(kuv_test::run_cgi({}, {"-c", "ls -A " + where.dir.file("kuv_index")}, "", "", "/bin/sh").out,
                  "kuv.idx\n")
            << "the journal is removed";
    }
}

// The edit keeps the file itself: through a symbolic link it writes the file
// linked to (and the journal beside it), and a second hard link shows the
// new settings too.
TEST(CheckEdit, KeepsTheFileItself) {
    const std::map<std::string, std::string> editor = {{"EDITOR", "sed -i s/^6$/5/"}};
    const std::string edited = "#!kuv.cgi\n; every page\n=Width\n5\n" + counters;
    {
        site where(settings + counters);
        where.dir.write("real/kuv.idx", settings + counters);
        std::string index = where.dir.file("kuv_index/kuv.idx");
        unlink(index.c_str());
        ASSERT_EQ(symlink("../real/kuv.idx", index.c_str()), 0);
        kuv_test::process_result result = where.edit(editor);
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat link {};
        EXPECT_EQ(lstat(index.c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays a link";
        EXPECT_EQ(where.dir.read("real/kuv.idx"), edited);
    }
    {
        site where(settings + counters);
        std::string index = where.dir.file("kuv_index/kuv.idx");
        ASSERT_EQ(link(index.c_str(), where.dir.file("second-name").c_str()), 0);
        kuv_test::process_result result = where.edit(editor);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(where.dir.read("second-name"), edited);
    }
}

TEST(CheckEdit, RefusesWhatItCannotKeepApart) {
    site where("#!kuv.cgi\n=Width\n6\n");
    kuv_test::process_result result = where.edit({{"EDITOR", "sed -i s/6/5/"}});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "it has no =COUNTer line")) << result.err;
    EXPECT_EQ(where.index(), "#!kuv.cgi\n=Width\n6\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--edit", "--counts", "kuv_index/kuv.idx"},
          std::vector<std::string>{"--edit", "kuv_index/kuv.idx", "Width=5"}}) {
        kuv_test::process_result misuse = kuv_test::run_cgi({}, args, "", where.dir.path, KUV_CHECK_PATH);
        EXPECT_EQ(misuse.status, 2) << args[1];
        EXPECT_TRUE(contains(misuse.err, "takes only INDEX-FILE")) << misuse.err;
    }
}

// An editor that says it is open (dir/open) and waits, at most 10 s, until
// it is told to close (dir/close).
std::map<std::string, std::string> waiting_editor(const site &where) {
    std::string open = where.dir.file("open"), close = where.dir.file("close");
    return {{"EDITOR", "wait_to_close() { touch " + open + "; i=0; while [ ! -e " + close +
                           " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; }; wait_to_close"}};
}

bool wait_for_file(const std::string &path) {
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(CheckEdit, SecondEditIsRefusedWhileHitsCount) {
    site where(settings + counters);
    kuv_test::process_result first;
    std::thread editing([&] { first = where.edit(waiting_editor(where)); });
    bool opened = wait_for_file(where.dir.file("open"));
    kuv_test::process_result second = where.edit({{"EDITOR", "sed -i s/6/5/"}});
    kuv_test::process_result counted = where.hit("Location=/top");
    where.dir.write("close", "");
    editing.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(contains(second.err, "another kuv-check --edit (process ")) << second.err;
    EXPECT_EQ(picture_size(counted.out), picture_size(where.hit("Location=/top&Number=1").out));
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(where.index(), settings + "=COUNTer\n0000000042 /top\n0000000007 /diary\n");
}

TEST(CheckEdit, BurstOfHitsDuringEditsLosesNone) {
    // Two versions of the settings of different lengths, so that every edit
    // moves the counter lines.
    std::string long_settings = settings;
    for (int i = 0; i < 20; ++i) long_settings += "; a comment line that moves the counter lines\n";
    site where(settings + counters);
    where.dir.write("short", settings);
    where.dir.write("long", long_settings);
    const std::pair<int, int> counter_size = picture_size(where.hit("Location=/top&Number=1").out);

    constexpr int hitters = 4, hits_each = 150;
    std::atomic<int> running{hitters};
    std::vector<int> counter_answers(hitters, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < hitters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < hits_each; ++i) {
                // Half on one line, half on new lines appended meanwhile.
                std::string location = i % 2 ? "/top" : "/new-" + std::to_string(t);
                if (picture_size(where.hit("Location=" + location).out) == counter_size) ++counter_answers[t];
            }
            --running;
        });
    int edits = 0, written = 0;
    for (; running > 0 && edits < 200; ++edits) {
        std::string version = edits % 2 ? "short" : "long";
        kuv_test::process_result result = where.edit({{"EDITOR", "cp " + where.dir.file(version)}});
        written += result.status == 0 ? 1 : 0;
        EXPECT_EQ(result.status, 0) << result.err;
    }
    for (std::thread &thread : threads) thread.join();

    const int hits = hitters * hits_each;
    int answered = 0;
    for (int count : counter_answers) answered += count;
    std::string after = where.index();
    std::string expected_counters = "=COUNTer\n" + counter_line(41 + hits / 2, "/top") + "0000000007 /diary\n";
    RecordProperty("hits", hits);
    RecordProperty("edits", written);
    EXPECT_EQ(answered, hits) << "every hit answered with a counter";
    EXPECT_GE(written, 2) << "the edits ran during the hits";
    size_t counter_start = after.find("=COUNTer\n");
    ASSERT_NE(counter_start, std::string::npos);
    EXPECT_EQ(after.substr(0, counter_start), edits % 2 ? long_settings : settings);
    std::string lines = after.substr(counter_start);
    EXPECT_TRUE(lines.starts_with(expected_counters)) << lines;
    for (int t = 0; t < hitters; ++t) {
        std::string line = counter_line(hits_each / 2, "/new-" + std::to_string(t));
        EXPECT_TRUE(contains(lines, line)) << line << lines;
    }
    EXPECT_EQ(lines.size(), expected_counters.size() + hitters * (11 + 6 + 1)) << "no other line";
}

// A process that can only read the file holds a read lock on its settings
// byte for good. The edit closes the gate only briefly at a time, so hits go
// on counting while it tries, and after 30 s it gives up naming the holder.
TEST(CheckEdit, LockHeldForGoodNamesItsHolderWhileHitsCount) {
    site where(settings + counters);
    kuv_test::lock_holder holder(where.dir.file("kuv_index/kuv.idx"), kuv::settings_byte, 1, F_RDLCK);
    ASSERT_GT(holder.pid, 0);
    const std::pair<int, int> counter_size = picture_size(where.hit("Location=/top&Number=1").out);
    std::atomic<bool> done{false};
    kuv_test::process_result result;
    std::thread editing([&] {
        result = where.edit({{"EDITOR", "sed -i s/^6$/5/"}});
        done = true;
    });
    int hits = 0, counted = 0;
    for (; !done && hits < 3000; ++hits) { // bounded; the edit takes 30 s
        if (picture_size(where.hit("Location=/top").out) == counter_size) ++counted;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    editing.join();
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(contains(result.err, "it stayed locked for 30 s by process " + std::to_string(holder.pid)))
        << result.err;
    EXPECT_GT(hits, 100);
    EXPECT_EQ(counted, hits) << "every hit during the edit answered with a counter";
    EXPECT_EQ(where.index(), settings + "=COUNTer\n" + counter_line(41 + hits, "/top") + "0000000007 /diary\n");
}

// A file an edit left marked (index/edit_journal.h), with its journal as
// the format says: the next hit finishes the edit and counts; one without a
// journal, or a look by kuv-check, changes nothing and says why.
std::string journal_of(const std::string &content) {
    uint64_t sum = 14695981039346656037ull;
    for (unsigned char byte : content) sum = (sum ^ byte) * 1099511628211ull;
    char head[64];
    snprintf(head, sizeof head, "kuv-edit journal 1\n%zu\n%016llx\n", content.size(),
             static_cast<unsigned long long>(sum));
    return head + content;
}

TEST(CheckEdit, MarkedFileIsFinishedFromItsJournal) {
    const std::string edited = "#!kuv.cgi\n=Width\n6\n" + counters;
    // A crash between the rewrite and the header: the new content, marked.
    const std::string marked = std::string("\0kuv-edit", 9) + edited.substr(9);
    struct row {
        const char *name;
        bool journal;
        bool by_check; // kuv-check FILE looks instead of a hit
        const char *message; // null: a counter, and the edit finished
    };
    const row rows[] = {
        {"a hit finishes it", true, false, nullptr},
        {"no journal", false, false, "Unfinished Edit Of Index File"},
        {"kuv-check only looks", true, true, "Unfinished Edit Of Index File"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        site where(marked);
        if (r.journal) where.dir.write("kuv_index/kuv.idx.kuv-edit", journal_of(edited));
        std::string said;
        if (r.by_check) {
            said = kuv_test::run_cgi({}, {"kuv_index/kuv.idx"}, "", where.dir.path, KUV_CHECK_PATH).out;
            EXPECT_TRUE(contains(said, r.message)) << said;
        } else {
            std::string answer = where.hit("Location=/top").out;
            if (r.message) EXPECT_EQ(kuv_test::message_of(answer), r.message);
            else EXPECT_EQ(picture_size(answer), picture_size(where.hit("Location=/top&Number=1").out));
        }
        if (r.message) {
            EXPECT_EQ(where.index(), marked) << "left as it was";
        } else {
            EXPECT_EQ(where.index(), "#!kuv.cgi\n=Width\n6\n=COUNTer\n0000000042 /top\n0000000007 /diary\n");
            EXPECT_EQ(access(where.dir.file("kuv_index/kuv.idx.kuv-edit").c_str(), F_OK), -1);
        }
    }
}

} // namespace
