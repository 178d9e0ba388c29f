// kuv-check --edit ended at any moment: killed with SIGKILL at many points
// of the write, and stopped at each of its system calls in turn and killed
// there. Every time, once the next hit has opened it (and finished an edit
// that was cut short, from its journal), the index file must be the old
// file or the new one, whole, and hits counting meanwhile must all count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

const std::string old_settings = "#!kuv.cgi\n; the settings before\n=Width\n6\n";
const std::string new_settings = "#!kuv.cgi\n=Width\n6\n"; // shorter: the lines move

// dir/cgi-bin runs kuv.cgi on ../kuv_index/kuv.idx; dir/new holds the
// settings the editor writes.
struct site {
    kuv_test::temp_dir dir;
    std::string counter_lines; // after the /top line
    site(int pages) {
        for (int page = 0; page < pages; ++page) {
            char line[48];
            snprintf(line, sizeof line, "%010d /page-%d\n", page, page);
            counter_lines += line;
        }
        dir.write("cgi-bin/.keep", "");
        dir.write("tmp/.keep", "");
        dir.write("new", new_settings);
        dir.write("kuv_index/kuv.idx", old_settings + "=COUNTer\n0000000041 /top\n" + counter_lines);
    }
    std::string index() const { return dir.read("kuv_index/kuv.idx"); }
    kuv_test::process_result hit(const std::string &query) const {
        return kuv_test::run_cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, {}, "",
                                 dir.file("cgi-bin"));
    }
    // A hit that counts nothing but opens the file, as every hit does: it
    // finishes an edit that was cut short.
    void look() const { hit("Location=/top&Number=1"); }

    // The environment and arguments of `kuv-check --edit` whose editor
    // writes dir/new over the settings.
    std::vector<std::string> edit_environment() const {
        return {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.file("tmp"), "EDITOR=cp " + dir.file("new")};
    }

    // The file is the old one or the new one, whole: one of the settings,
    // then the counter lines with /top's count, whatever hits made it.
    // Returns which settings, or "torn".
    std::string state(int &top_count) const {
        std::string text = index();
        for (const std::string *settings : {&old_settings, &new_settings}) {
            std::string head = *settings + "=COUNTer\n";
            const size_t top_line = 16; // "0000000041 /top\n"
            if (text.size() != head.size() + top_line + counter_lines.size() || !text.starts_with(head) ||
                text.compare(head.size() + 10, 6, " /top\n") != 0 ||
                text.compare(head.size() + top_line, std::string::npos, counter_lines) != 0)
                continue;
            top_count = std::stoi(text.substr(head.size(), 10));
            return settings == &old_settings ? "old" : "new";
        }
        return "torn";
    }
};

// Runs kuv-check --edit in site's directory as a child and returns its pid;
// with traced, it stops itself before exec for the parent to trace it.
pid_t start_edit(const site &where, bool traced) {
    std::vector<std::string> environment = where.edit_environment();
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(where.dir.path.c_str()) != 0) _exit(127);
    std::vector<char *> envp;
    for (std::string &variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const char *argv[] = {KUV_CHECK_PATH, "--edit", "kuv_index/kuv.idx", nullptr};
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (traced) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
    }
    execve(KUV_CHECK_PATH, const_cast<char **>(argv), envp.data());
    _exit(127);
}

// Hits on /top from one thread, until told to stop; counts the counter
// answers (a message picture has another size).
struct hitter {
    const site &where;
    std::atomic<bool> stop{false};
    int hits = 0, counted = 0;
    std::pair<int, int> counter_size;
    std::thread thread;

    static std::pair<int, int> size_of(const std::string &answer) {
        kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(answer).body);
        return {gif.screen_width, gif.screen_height};
    }
    explicit hitter(const site &s) : where(s) {
        counter_size = size_of(where.hit("Location=/top&Number=1").out);
        thread = std::thread([this] {
            // Bounded: at most 20 000 hits.
            for (; !stop && hits < 20000; ++hits)
                if (size_of(where.hit("Location=/top").out) == counter_size) ++counted;
        });
    }
    void finish() {
        stop = true;
        thread.join();
    }
};

TEST(CheckEditCrash, KilledAtRandomMomentsLeavesOneWholeFile) {
    site where(200000); // about 5 MB of counter lines
    // How long one whole edit takes here, to spread the kills over it.
    auto started = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(start_edit(where, false), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int64_t whole_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    int top = 0;
    ASSERT_EQ(where.state(top), "new");
    where.dir.write("new", old_settings);
    std::string want = "old";

    hitter hits(where);
    constexpr int kills = 40;
    int whole = 0, killed = 0;
    for (int k = 0; k < kills; ++k) {
        pid_t pid = start_edit(where, false);
        std::this_thread::sleep_for(std::chrono::microseconds(whole_us * (k + 1) / kills));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        killed += WIFSIGNALED(status) ? 1 : 0;
        where.look();
        std::string state = where.state(top);
        EXPECT_NE(state, "torn") << "kill " << k << " after " << whole_us * (k + 1) / kills << " us";
        whole += state != "torn" ? 1 : 0;
        if (state == want) { // the edit got through: the next one goes back
            want = want == "old" ? "new" : "old";
            where.dir.write("new", want == "old" ? old_settings : new_settings);
        }
    }
    hits.finish();
    RecordProperty("kills", killed);
    RecordProperty("whole", whole);
    EXPECT_GT(killed, 0);
    EXPECT_EQ(hits.counted, hits.hits) << "every hit answered with a counter";
    EXPECT_NE(where.state(top), "torn");
    EXPECT_EQ(top, 41 + hits.counted) << "every hit counted";
}

// Runs an edit traced, stopping it at every system call's entry and exit,
// and kills it at stop number kill_at; false when it ended before.
bool kill_at_stop(const site &where, int kill_at) {
    pid_t pid = start_edit(where, true);
    int status = 0;
    waitpid(pid, &status, 0); // its SIGSTOP
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    int stops = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal_number = WSTOPSIG(status);
        bool syscall_stop = signal_number == (SIGTRAP | 0x80);
        if (syscall_stop && ++stops == kill_at) {
            kill(pid, SIGKILL);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
            waitpid(pid, &status, 0);
            return true;
        }
        bool event = status >> 16 != 0;
        ptrace(PTRACE_SYSCALL, pid, nullptr,
               reinterpret_cast<void *>(static_cast<long>(syscall_stop || event ? 0 : signal_number)));
    }
    return false;
}

TEST(CheckEditCrash, KilledBetweenAnyTwoSystemCallsLeavesOneWholeFile) {
    site where(2000);
    std::string want = "new";
    int kills = 0, kept = 0, written = 0; // killed before the new header, after it
    // Bounded: an edit makes a few hundred system calls.
    for (int stop = 1; stop < 5000; ++stop) {
        bool killed = kill_at_stop(where, stop);
        where.look();
        int top = 0;
        std::string state = where.state(top);
        ASSERT_NE(state, "torn") << "killed at system call stop " << stop;
        EXPECT_EQ(top, 41);
        if (!killed) break;
        ++kills;
        (state == want ? written : kept) += 1;
        if (state == want) { // got through before the kill: edit back again
            want = want == "old" ? "new" : "old";
            where.dir.write("new", want == "old" ? old_settings : new_settings);
        }
    }
    RecordProperty("kills", kills);
    EXPECT_GT(kills, 50);
    EXPECT_GT(kept, 0);
    EXPECT_GT(written, 0);
    // A later edit goes through and leaves no journal behind.
    int status = 0;
    waitpid(start_edit(where, false), &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kuv_test::run_cgi({}, {"-c", "ls -A " + where.dir.file("kuv_index")}, "", "", "/bin/sh").out,
              "kuv.idx\n");
}

} // namespace
