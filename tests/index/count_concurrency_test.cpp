// Hits from many processes at once on one index file: exact counts, no
// duplicate or broken lines, processes killed mid-hit, and the lock's
// waiting budget against a holder that never lets go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/sink.h"
#include "index/count.h"
#include "index/index_file.h"
#include "index/script.h"
#include "index/settings_lock.h"
#include "index/store.h"
#include "message/message.h"
#include "request/tags.h"
#include "support.h"

namespace {

const std::string script = "#!kuv.cgi\n=COUNTer\n";

// Holds workers back until all of them are started, so that they collide.
struct start_gate {
    int fds[2] = {-1, -1};
    start_gate() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    void wait_in_child() {
        close(fds[1]);
        char byte;
        while (read(fds[0], &byte, 1) > 0) {
        }
    }
    void open_gate() {
        close(fds[0]);
        close(fds[1]);
    }
};

// A child process doing `hits` requests' index steps on dir/kuv.idx, one
// byte to report_fd after each finished hit. Exits 0, or 3 when a request
// ended with a message.
pid_t start_worker(const std::string &dir, const std::string &location, int hits, int report_fd = -1,
                   start_gate *gate = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (gate) gate->wait_in_child();
    for (int i = 0; i < hits; ++i) {
        kuv_test::reset_request_state();
        kuv_test::env.index_dir = dir.c_str();
        if (kuv_test::run_index_steps([&](int) { kuv_test::settings.location = location.c_str(); }).ended)
            _exit(3);
        if (report_fd >= 0 && write(report_fd, "x", 1) != 1) _exit(4);
    }
    _exit(0);
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The counter lines of an index file: location -> count. Every line must be
// "%010d %s\n" and every location appear once.
std::map<std::string, long> read_counters(const std::string &text) {
    std::map<std::string, long> counts;
    EXPECT_EQ(text.compare(0, script.size(), script), 0);
    size_t position = script.size();
    while (position < text.size()) {
        size_t feed = text.find('\n', position);
        EXPECT_NE(feed, std::string::npos) << "unended last line at " << position;
        if (feed == std::string::npos) break;
        std::string line = text.substr(position, feed - position);
        position = feed + 1;
        bool digits = line.size() > 11 && line[10] == ' ';
        for (int i = 0; digits && i < 10; ++i) digits = isdigit(static_cast<unsigned char>(line[i]));
        EXPECT_TRUE(digits && !isspace(static_cast<unsigned char>(line.back()))) << "bad line \"" << line << "\"";
        std::string location = line.size() > 11 ? line.substr(11) : "";
        EXPECT_EQ(counts.count(location), 0u) << "duplicate line for " << location;
        counts[location] = std::stol(line.substr(0, 10));
    }
    return counts;
}

TEST(CountConcurrency, SixteenProcessesOnOneLocation) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script + "0000000000 /top\n");
    std::vector<pid_t> workers;
    start_gate gate;
    for (int i = 0; i < 16; ++i) workers.push_back(start_worker(dir.path, "/top", 200, -1, &gate));
    gate.open_gate();
    for (pid_t pid : workers) EXPECT_EQ(exit_status(pid), 0);
    std::map<std::string, long> counts = read_counters(dir.read("kuv.idx"));
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts["/top"], 3200);
}

TEST(CountConcurrency, NewLocationsAtOnce) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script);
    std::vector<pid_t> workers;
    start_gate gate;
    for (int i = 0; i < 8; ++i) {
        workers.push_back(start_worker(dir.path, "/own-" + std::to_string(i), 50, -1, &gate));
        workers.push_back(start_worker(dir.path, "/same", 50, -1, &gate));
    }
    gate.open_gate();
    for (pid_t pid : workers) EXPECT_EQ(exit_status(pid), 0);
    std::map<std::string, long> counts = read_counters(dir.read("kuv.idx"));
    EXPECT_EQ(counts.size(), 9u);
    EXPECT_EQ(counts["/same"], 400);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(counts["/own-" + std::to_string(i)], 50) << i;
}

TEST(CountConcurrency, KilledProcessesLoseNoFinishedHit) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script + "0000000000 /same\n");
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    struct worker {
        pid_t pid;
        std::string location;
        int reports; // read end of its pipe
    };
    std::vector<worker> running, finished;
    int started = 0;
    auto start = [&] {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // Half of them share a line; the others add lines of their own.
        std::string location = started % 2 ? "/same" : "/own-" + std::to_string(started);
        ++started;
        pid_t pid = start_worker(dir.path, location, 20000, report[1]);
        close(report[1]);
        running.push_back({pid, location, report[0]});
    };
    for (int i = 0; i < 12; ++i) start();
    for (int round = 0; round < 60; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        size_t victim = random() % running.size();
        kill(running[victim].pid, SIGKILL);
        finished.push_back(running[victim]);
        running.erase(running.begin() + static_cast<long>(victim));
        start();
    }
    for (const worker &left : running) kill(left.pid, SIGKILL);
    finished.insert(finished.end(), running.begin(), running.end());

    // Each killed process may have written one hit it did not live to report.
    std::map<std::string, long> reported, unreported;
    for (const worker &done : finished) {
        EXPECT_EQ(exit_status(done.pid), -1);
        char buffer[4096];
        for (ssize_t got; (got = read(done.reports, buffer, sizeof buffer)) > 0;)
            reported[done.location] += got;
        close(done.reports);
        ++unreported[done.location];
    }
    std::map<std::string, long> counts = read_counters(dir.read("kuv.idx"));
    EXPECT_GT(reported["/same"], 0);
    for (const auto &[location, hits] : reported) {
        EXPECT_GE(counts[location], hits) << location;
        EXPECT_LE(counts[location], hits + unreported[location]) << location;
    }
}


kuv_test::outcome hit_in_process(const kuv_test::temp_dir &dir, const char *location) {
    kuv_test::reset_request_state();
    kuv_test::env.index_dir = dir.path.c_str();
    return kuv_test::run_index_steps([&](int) { kuv_test::settings.location = location; });
}

TEST(CountLocking, OtherLinesDoNotWait) {
    kuv_test::temp_dir dir;
    const std::string before = script + "0000000041 /top\n0000000007 /diary\n";
    dir.write("kuv.idx", before);
    kuv_test::lock_holder holder(dir.file("kuv.idx"), static_cast<off_t>(script.size() + 16), 17); // /diary
    ASSERT_GT(holder.pid, 0);
    EXPECT_FALSE(hit_in_process(dir, "/top").ended);
    EXPECT_FALSE(hit_in_process(dir, "/new").ended); // a new line is locked from the end on
    holder.release();
    EXPECT_EQ(dir.read("kuv.idx"), script + "0000000042 /top\n0000000007 /diary\n0000000001 /new\n");
}

// What a wait for the lock must leave as it found it: no timer running (its
// signal would cut the answer's writes short), SIGALRM's handler and its
// place in the signal mask.
struct alarm_state {
    itimerval timer{};
    struct sigaction action {};
    bool blocked = false;
    static alarm_state now() {
        alarm_state state;
        getitimer(ITIMER_REAL, &state.timer);
        sigaction(SIGALRM, nullptr, &state.action);
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        state.blocked = sigismember(&mask, SIGALRM) == 1;
        return state;
    }
};

void expect_alarm_as_before(const alarm_state &before) {
    alarm_state after = alarm_state::now();
    EXPECT_EQ(after.timer.it_value.tv_sec + after.timer.it_value.tv_usec, 0);
    EXPECT_EQ(after.timer.it_interval.tv_sec + after.timer.it_interval.tv_usec, 0);
    EXPECT_EQ(after.action.sa_handler, before.action.sa_handler);
    EXPECT_EQ(after.blocked, before.blocked);
}

TEST(CountLocking, BusyLineIsRetried) {
    kuv_test::temp_dir dir;
    dir.write("kuv.idx", script + "0000000041 /top\n");
    kuv_test::lock_holder holder(dir.file("kuv.idx"), static_cast<off_t>(script.size()), 16);
    ASSERT_GT(holder.pid, 0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
    });
    alarm_state before = alarm_state::now();
    kuv_test::outcome result = hit_in_process(dir, "/top");
    releaser.join();
    EXPECT_FALSE(result.ended) << result.message;
    EXPECT_EQ(kuv_test::settings.number, 42);
    expect_alarm_as_before(before);
}

// About ten seconds: the only proof of the wait's budget. SIGALRM is blocked,
// as a server may hand it down to a CGI process, and the budget still holds.
TEST(CountLocking, HeldLineTimesOut) {
    kuv_test::temp_dir dir;
    const std::string before = script + "0000000041 /top\n";
    dir.write("kuv.idx", before);
    kuv_test::lock_holder holder(dir.file("kuv.idx"), static_cast<off_t>(script.size()), 16);
    ASSERT_GT(holder.pid, 0);
    sigset_t alarm_only, saved_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, &saved_mask);
    alarm_state blocked = alarm_state::now();
    EXPECT_EQ(hit_in_process(dir, "/top").message, "Time Out");
    expect_alarm_as_before(blocked);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    holder.release();
    EXPECT_EQ(dir.read("kuv.idx"), before);
}

} // namespace

namespace {

// One budget for the whole hit: 6 s at the closed edit gate leave 4 s for
// its line, which is given back only after 12 s, too late.
TEST(CountLocking, OneBudgetForTheWholeHit) {
    kuv_test::temp_dir dir;
    const std::string before = script + "0000000041 /top\n";
    dir.write("kuv.idx", before);
    kuv_test::lock_holder gate(dir.file("kuv.idx"), kuv::edit_gate_byte, 1);
    kuv_test::lock_holder line(dir.file("kuv.idx"), static_cast<off_t>(script.size()), 16);
    ASSERT_GT(gate.pid, 0);
    ASSERT_GT(line.pid, 0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        gate.release();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        line.release();
    });
    EXPECT_EQ(hit_in_process(dir, "/top").message, "Time Out");
    releaser.join();
    EXPECT_EQ(dir.read("kuv.idx"), before);
}

} // namespace
