// Many requests in one process: every kind of request, served one after
// another through request_main and end_request with a failure exit that
// throws, answers byte for byte as fresh kuv.cgi processes do, and the
// process keeps no descriptor, lock or memory of a request that is over.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "driver/request.h"
#include "support.h"

namespace {

const char *const main_index = "#!kuv.cgi\n=Width\n6\n=COUNTer\n0000000041 /top\n";
const char *const repeat_index = "#!kuv.cgi\n=REPEAT\n30\n=COUNTer\n";
const char *const closed_index = "#!kuv.cgi\n=APPEND\nno\n=COUNTer\n0000000001 /known\n";
const char *const json_index = "#!kuv.cgi\n=JSON\nallow\n=COUNTer\n0000000007 /badge\n";

// A request: its query, a cookie when it has one, whether the query comes
// as a POST body (the rest of the body after its first line unread), and
// the index file named by the request's path, when it names one.
struct request_case {
    const char *query;
    const char *cookie;
    bool post = false;
    const char *path_info = nullptr; // "/closed.idx": PATH_TRANSLATED closed.idx, below the index directory
};

const request_case cases[] = {
    {"Location=/top", nullptr},
    {"Location=/new-page&Width=4", nullptr},
    {"Location=/top&Progress=on&ANimation=G", nullptr},
    {"Location=/top&Progress=on&ANimation=S&DELay=0,0", nullptr},
    {"Number=5&Color=FFCC00,003366", nullptr},
    {"Width=99", nullptr},                  // a message
    {"Location=/top&Bogus=1", nullptr},     // an unknown tag
    {"Help", nullptr},                      // a report
    {"Location=/top&DEBUG=WIDTH", nullptr}, // a report
    {"ENVironment=QUERY_STRING", nullptr},  // a report of the environment
    {"Index=missing.idx", nullptr},         // no index file
    {"Index=repeat.idx&Location=/r", nullptr},
    {"Index=repeat.idx&Location=/r", "kuv_counted=0123456789ab:1"}, // an old cookie
    {"Index=closed.idx&Location=/unknown", nullptr},               // APPEND no
    {"Index=closed.idx&Location=/known", nullptr},
    {"Location=/known", nullptr, false, "/closed.idx"},
    {"Index=json.idx&Location=/badge&JSON=yes", nullptr},
    {"Index=json.idx&JSON=yes&Bogus=1", nullptr}, // a JSON error
    {"Location=/top&Bogus=1", nullptr},           // a picture again after it
    {"Location=/top&Transparent=Y", nullptr}, // the file of the request before is not this one's
    {"Location=/posted&Width=5", nullptr, true},
    {"ENVironment", nullptr, true}, // the whole environment, the server's order
};

// The body of a POST case: the query on the first line, then more.
std::string body_of(const request_case &c) { return std::string(c.query) + "\nnot=read\n"; }

std::vector<std::string> environment_of(const request_case &c) {
    std::vector<std::string> variables = {c.post ? "REQUEST_METHOD=POST" : "REQUEST_METHOD=GET",
                                          std::string("QUERY_STRING=") + (c.post ? "" : c.query),
                                          "SCRIPT_NAME=/cgi-bin/kuv.cgi", "REMOTE_ADDR=203.0.113.9"};
    if (c.cookie) variables.push_back(std::string("HTTP_COOKIE=") + c.cookie);
    if (c.path_info) {
        variables.push_back(std::string("PATH_INFO=") + c.path_info);
        variables.push_back(std::string("PATH_TRANSLATED=") + (c.path_info + 1));
    }
    // In the order a fresh process gets them (run_cgi passes them sorted),
    // for the whole environment's report.
    std::sort(variables.begin(), variables.end());
    return variables;
}

// A REPEAT cookie's name and tag are random, and its window's end and
// Max-Age are counted from the moment of the request: they are compared as
// a shape.
std::string without_random(const std::string &answer) {
    static const std::regex random("kuv_[0-9a-f]{12}=[0-9a-f]{12}:[0-9]+"), age("Max-Age=[0-9]+");
    return std::regex_replace(std::regex_replace(answer, random, "kuv_R=T:END"), age, "Max-Age=N");
}

int open_descriptors() {
    int count = 0;
    DIR *directory = opendir("/proc/self/fd");
    while (dirent *entry = readdir(directory)) count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

int locks_held() {
    std::ifstream locks("/proc/locks");
    // Built by appends, which g++ 12 does not misread at -O3 (-Wrestrict).
    std::string line, pid = " ";
    pid += std::to_string(getpid());
    pid += ' ';
    int count = 0;
    while (std::getline(locks, line)) count += line.find(pid) != std::string::npos;
    return count;
}

struct site_pair {
    kuv_test::cgi_site served{main_index}, fresh{main_index};
    site_pair() {
        for (const kuv_test::cgi_site *site : {&served, &fresh}) {
            site->write_index("repeat.idx", repeat_index);
            site->write_index("closed.idx", closed_index);
            site->write_index("json.idx", json_index);
        }
    }
};

// One request in this process, in served's cgi-bin, handed its variables
// and body as a process serving many requests is, never through this
// process's own environment or standard input.
std::string serve(const site_pair &sites, const request_case &c) {
    std::vector<std::string> variables = environment_of(c);
    std::vector<char *> envp;
    for (std::string &variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string body = c.post ? body_of(c) : "";
    const kuv::request_source source{envp.data(), body.data(), body.size()};
    char program[] = "kuv.cgi";
    char *argv[] = {program, nullptr};
    char *previous = get_current_dir_name();
    EXPECT_EQ(chdir(sites.served.cgi_bin.c_str()), 0);
    kuv::request_resources held;
    std::string answer = kuv_test::capture([&] { kuv::request_main(1, argv, held, source); }).output;
    kuv::end_request(held);
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    return answer;
}

std::string fresh(const site_pair &sites, const request_case &c) {
    std::map<std::string, std::string> environment;
    for (const std::string &variable : environment_of(c)) {
        size_t equals = variable.find('=');
        environment[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    return sites.fresh.run(environment, {}, c.post ? body_of(c) : "").out;
}

TEST(ServeManyRequests, EveryKindAnswersAsAFreshProcessAndLeavesNothingBehind) {
    site_pair sites;
    kuv_test::reset_request_state(); // once: from here on only end_request
    constexpr int rounds = 120;
    int descriptors = 0, requests = 0;
    size_t memory = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const request_case &c : cases) {
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + c.query);
            ASSERT_EQ(without_random(serve(sites, c)), without_random(fresh(sites, c)));
            ++requests;
        }
        if (round == 1) { // after the first allocations of the C library
            descriptors = open_descriptors();
            memory = mallinfo2().uordblks;
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(locks_held(), 0);
    EXPECT_LT(mallinfo2().uordblks, memory + 64 * 1024) << "grew from " << memory;
    EXPECT_EQ(sites.served.index(), sites.fresh.index());
    EXPECT_EQ(sites.served.index("repeat.idx"), sites.fresh.index("repeat.idx"));
    RecordProperty("requests", requests);
}

} // namespace
