// hit_runner: runs a CGI program once per hit, as a server does, and
// measures each hit: wall time from spawn to exit, and the child's CPU time
// (user + system, from wait4). With several processes, each runs its share
// of the hits back to back, all at once. Used by bench/process_bench.sh.
//
//   kuv_hit_runner [-d DIR] [-e NAME=VALUE]... [-n HITS] [-p PROCESSES] [-w]
//                  [-k PAGES] [-o FILE] [-a FILE] -- PROGRAM [ARG]...
//   -d  working directory of every hit;  -e  one CGI variable (the hit's
//   environment is exactly these);  -n  hits in all (default 1000);
//   -k  many pages: the text {page} in a variable's value becomes the hit's
//   number (0, 1, ... in the order the hits start) modulo PAGES;
//   -p  processes at once (default 1);  -w  the first answer is the
//   reference: every later answer of another length, or with another head
//   (header lines and GIF screen descriptor), is an "other answer", and the
//   text of the first such message picture is shown;  -o  the first answer
//   is also written to FILE;  -a  every answer is told in a line of FILE, in
//   the order the hits ended: the hit's number (as for -k), its wall time in
//   milliseconds, then "count N"
//   for a still counter picture in digit font 0 (N as its digits show it),
//   or "message TEXT" for anything else (the message picture read back),
//   so that a test can set the counts the pictures showed against the file.
//
// Prints one line of name=value pairs: hits, seconds, hits_per_s, wall_us,
// cpu_us and its user part user_us, minor_faults (means per hit; the faults
// are wait4's ru_minflt, the figure /usr/bin/time -f %R shows), slowest_ms,
// the median and 99th percentile of the wall times p50_ms and p99_ms, other
// (answers), message.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fonts/digits.h"
#include "support.h"

namespace {

struct options {
    std::string directory;
    std::vector<std::string> environment, command;
    long hits = 1000;
    int processes = 1;
    long pages = 0; // 0: every hit has the same environment
    bool check_answers = false;
    std::string answer_file;
    std::string answers_file; // -a
};

struct hit_result {
    double wall_seconds = 0, cpu_seconds = 0, user_seconds = 0;
    long minor_faults = 0;
    std::string answer;
    long number = 0; // in the order the hits started
};

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "kuv_hit_runner: %s\n", what.c_str());
    exit(2);
}

options parse(int argc, char **argv) {
    options parsed;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string flag = argv[i];
        if (flag == "-w") {
            parsed.check_answers = true;
            continue;
        }
        if (i + 1 >= argc) fail("missing value after " + flag);
        const char *value = argv[++i];
        if (flag == "-d") parsed.directory = value;
        else if (flag == "-e") parsed.environment.push_back(value);
        else if (flag == "-n") parsed.hits = atol(value);
        else if (flag == "-p") parsed.processes = atoi(value);
        else if (flag == "-o") parsed.answer_file = value;
        else if (flag == "-k") parsed.pages = atol(value);
        else if (flag == "-a") parsed.answers_file = value;
        else fail("unknown option " + flag);
    }
    for (++i; i < argc; ++i) parsed.command.push_back(argv[i]);
    if (parsed.command.empty() || parsed.hits < 1 || parsed.processes < 1 || parsed.pages < 0 ||
        (parsed.hits == 1 && parsed.check_answers))
        fail("usage: kuv_hit_runner [-d DIR] [-e NAME=VALUE]... [-n HITS] [-p PROCESSES] [-w] "
             "[-k PAGES] -- PROGRAM [ARG]...");
    return parsed;
}

double seconds_of(const timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The environment of hit number `number`: the variables as given, with
// {page} standing for the page the hit goes to.
std::vector<std::string> environment_of(const options &run, long number) {
    std::vector<std::string> environment = run.environment;
    if (run.pages == 0) return environment;
    const std::string mark = "{page}", page = std::to_string(number % run.pages);
    for (std::string &pair : environment)
        for (size_t at; (at = pair.find(mark)) != std::string::npos;) pair.replace(at, mark.size(), page);
    return environment;
}

// The wall time below which `share` of the hits ended, in seconds.
double percentile(std::vector<double> &walls, double share) {
    if (walls.empty()) return 0;
    size_t rank = static_cast<size_t>(share * static_cast<double>(walls.size() - 1) + 0.5);
    std::nth_element(walls.begin(), walls.begin() + static_cast<long>(rank), walls.end());
    return walls[rank];
}

// One hit: spawn with the answer on a pipe, read it all, reap the child.
hit_result hit(const options &run, char *const *argv, long number) {
    std::vector<std::string> variables = environment_of(run, number);
    std::vector<char *> envp;
    for (std::string &pair : variables) envp.push_back(pair.data());
    envp.push_back(nullptr);
    // Close-on-exec: a hit spawned meanwhile by another thread must not hold
    // this pipe open, or the read below would wait for that hit as well.
    int answer_pipe[2];
    if (pipe2(answer_pipe, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, answer_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, answer_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, answer_pipe[1]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!run.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.directory.c_str());
    hit_result result;
    result.number = number;
    auto start = std::chrono::steady_clock::now();
    pid_t child;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv, envp.data()) != 0) fail("spawn " + run.command[0]);
    close(answer_pipe[1]);
    char buffer[65536];
    for (ssize_t n; (n = read(answer_pipe[0], buffer, sizeof buffer)) > 0;)
        result.answer.append(buffer, static_cast<size_t>(n));
    close(answer_pipe[0]);
    int status;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child) fail("wait4");
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.user_seconds = seconds_of(usage.ru_utime);
    result.cpu_seconds = result.user_seconds + seconds_of(usage.ru_stime);
    result.minor_faults = usage.ru_minflt;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the program did not exit with 0");
    return result;
}

// The part of a counter answer that every count shares: the header lines
// and the GIF screen descriptor.
std::string head_of(const std::string &answer) {
    size_t blank = answer.find("\n\n");
    return blank == std::string::npos ? answer : answer.substr(0, blank + 2 + 13);
}

// The digits of a still counter picture in digit font 0, cell by cell
// against the font's strip; "" when any cell is no digit of it (a message).
std::string digits_shown(const std::string &answer) {
    kuv_test::decoded_gif gif = kuv_test::decode_gif(kuv_test::split_answer(answer).body);
    if (!gif.ok || gif.frames.size() != 1) return "";
    const kuv_test::gif_frame &frame = gif.frames[0];
    const kuv::gif_image &strip = kuv::default_digits[0];
    const int width = static_cast<int>(strip.width), height = static_cast<int>(strip.height) / 10;
    if (frame.height != height || width <= 0 || frame.width % width != 0) return "";
    std::string digits;
    for (int x = 0; x < frame.width; x += width) {
        int shown = -1;
        for (int digit = 0; digit < 10 && shown < 0; ++digit) {
            bool same = true;
            for (int row = 0; row < height && same; ++row)
                same = memcmp(&frame.pixels[static_cast<size_t>(row * frame.width + x)],
                              &strip.pixels[static_cast<size_t>((digit * height + row) * width)],
                              static_cast<size_t>(width)) == 0;
            if (same) shown = digit;
        }
        if (shown < 0) return "";
        digits += static_cast<char>('0' + shown);
    }
    return digits;
}

// The line of -a for one answer.
std::string told(const hit_result &one) {
    char wall[64];
    snprintf(wall, sizeof wall, "%ld %.1f ", one.number, one.wall_seconds * 1e3);
    std::string digits = digits_shown(one.answer);
    if (!digits.empty()) return wall + ("count " + std::to_string(std::stol(digits)));
    return wall + ("message " + kuv_test::message_of(one.answer));
}

struct totals {
    std::mutex lock;
    double wall = 0, cpu = 0, user = 0, slowest = 0;
    std::vector<double> walls;
    long minor_faults = 0, other = 0;
    std::string message;
    FILE *answers = nullptr; // -a
};

} // namespace

int main(int argc, char **argv) {
    options run = parse(argc, argv);
    std::vector<char *> command;
    for (std::string &word : run.command) command.push_back(word.data());
    command.push_back(nullptr);
    std::atomic<long> next_number{0};

    hit_result first;
    std::string &reference = first.answer;
    long hits = run.hits;
    if (run.check_answers || !run.answer_file.empty()) {
        first = hit(run, command.data(), next_number++);
        --hits; // the reference is one of the hits
    }
    if (!run.answer_file.empty()) {
        FILE *file = fopen(run.answer_file.c_str(), "wb");
        if (!file) fail("cannot write " + run.answer_file);
        fwrite(reference.data(), 1, reference.size(), file);
        fclose(file);
    }
    totals sum;
    if (!run.answers_file.empty()) {
        sum.answers = fopen(run.answers_file.c_str(), "w");
        if (!sum.answers) fail("cannot write " + run.answers_file);
        if (!reference.empty()) fprintf(sum.answers, "%s\n", told(first).c_str());
    }
    auto worker = [&](long share) {
        for (long i = 0; i < share; ++i) {
            hit_result one = hit(run, command.data(), next_number++);
            std::lock_guard<std::mutex> hold(sum.lock);
            sum.walls.push_back(one.wall_seconds);
            sum.wall += one.wall_seconds;
            sum.cpu += one.cpu_seconds;
            sum.user += one.user_seconds;
            sum.minor_faults += one.minor_faults;
            if (one.wall_seconds > sum.slowest) sum.slowest = one.wall_seconds;
            if (sum.answers) fprintf(sum.answers, "%s\n", told(one).c_str());
            if (run.check_answers &&
                (one.answer.size() != reference.size() || head_of(one.answer) != head_of(reference))) {
                if (sum.other++ == 0) sum.message = kuv_test::message_of(one.answer);
            }
        }
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int p = 0; p < run.processes; ++p)
        workers.emplace_back(worker, hits / run.processes + (p < hits % run.processes ? 1 : 0));
    for (std::thread &thread : workers) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (sum.answers) fclose(sum.answers);
    const double count = static_cast<double>(hits);
    printf("hits=%ld seconds=%.3f hits_per_s=%.0f wall_us=%.1f cpu_us=%.1f user_us=%.1f "
           "minor_faults=%.1f slowest_ms=%.2f p50_ms=%.2f p99_ms=%.2f other=%ld message=\"%s\"\n",
           hits, seconds, count / seconds, sum.wall / count * 1e6, sum.cpu / count * 1e6,
           sum.user / count * 1e6, static_cast<double>(sum.minor_faults) / count,
           sum.slowest * 1e3, percentile(sum.walls, 0.5) * 1e3, percentile(sum.walls, 0.99) * 1e3,
           sum.other, sum.message.c_str());
    return 0;
}
