// kuv.cgi as a FastCGI program: started with a listening socket as its
// standard input, it answers every kind of request byte for byte as a CGI
// run with the same variables and body does, leaves the index file as the
// CGI run leaves it, survives every malformed connection, keeps nothing of
// a request that is over, and its workers die, stop and are replaced
// without losing a count or leaving a lock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fastcgi/records.h"
#include "fastcgi_harness.h"
#include "support.h"

namespace {

using kuv_test::fastcgi_connection;
using kuv_test::fastcgi_program;
using kuv_test::request_records;

const char *const main_index = "#!kuv.cgi\n=Width\n6\n=COUNTer\n0000000041 /top\n";
const char *const repeat_index = "#!kuv.cgi\n=REPEAT\n30\n=COUNTer\n";

struct request_case {
    const char *query;
    const char *cookie = nullptr;
    bool post = false;
};

const request_case answer_cases[] = {
    {"Location=/top"},
    {"Location=/new-page&Width=4"},
    {"Location=/top&Progress=on&ANimation=G"},
    {"Location=/top&Progress=on&ANimation=S&DELay=0,0"}, // server push
    {"Width=99"},                                        // a message
    {"Location=/top&Bogus=1"},                           // another message
    {"Index=missing.idx"},                               // and another
    {"Help"},
    {"Location=/top&DEBUG=WIDTH"},
    {"ENVironment=QUERY_STRING"},
    {"ENVironment"}, // the whole environment: the request's params
    {"Index=repeat.idx&Location=/r"},
    {"Index=repeat.idx&Location=/r", "kuv_counted=0123456789ab:1"},
    {"Location=/posted&Width=5", nullptr, true},
    {"ENVironment", nullptr, true},
};

// The body of a POST case: the query on the first line, then more.
std::string body_of(const request_case &c) { return std::string(c.query) + "\nnot=read\n"; }

// In the order run_cgi passes them (sorted), for the environment's report.
std::vector<std::string> variables_of(const request_case &c) {
    std::vector<std::string> variables = {c.post ? "REQUEST_METHOD=POST" : "REQUEST_METHOD=GET",
                                          std::string("QUERY_STRING=") + (c.post ? "" : c.query),
                                          "SCRIPT_NAME=/cgi-bin/kuv.cgi", "REMOTE_ADDR=203.0.113.9",
                                          "HTTP_USER_AGENT=Test/1.0"};
    if (c.post) variables.push_back("CONTENT_LENGTH=" + std::to_string(body_of(c).size()));
    if (c.cookie) variables.push_back(std::string("HTTP_COOKIE=") + c.cookie);
    std::sort(variables.begin(), variables.end());
    return variables;
}

std::map<std::string, std::string> as_map(const std::vector<std::string> &variables) {
    std::map<std::string, std::string> environment;
    for (const std::string &variable : variables) {
        size_t equals = variable.find('=');
        environment[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    return environment;
}

// A REPEAT cookie's name and tag are random, and its window's end and
// Max-Age are counted from the moment of the request: compared as a shape.
// Built by appends, without std::regex or replace, in which g++ 12 warns
// falsely (under the sanitizers, and -Wrestrict at -O3).
std::string without_random(const std::string &answer) {
    auto run = [&](size_t at, const char *set) {
        size_t end = answer.find_first_not_of(set, at);
        return (end == answer.npos ? answer.size() : end) - at;
    };
    const char *const hex = "0123456789abcdef", *const digits = "0123456789";
    std::string shape;
    for (size_t at = 0; at < answer.size();) {
        if (answer.compare(at, 4, "kuv_") == 0 && run(at + 4, hex) == 12 &&
            answer.compare(at + 16, 1, "=") == 0 && run(at + 17, hex) == 12 &&
            answer.compare(at + 29, 1, ":") == 0) {
            shape += "kuv_R=T:END";
            at += 30 + run(at + 30, digits);
        } else if (answer.compare(at, 8, "Max-Age=") == 0) {
            shape += "Max-Age=N";
            at += 8 + run(at + 8, digits);
        } else {
            shape += answer[at++];
        }
    }
    return shape;
}

// Two sites alike: one served by the FastCGI program, one by CGI runs.
struct site_pair {
    kuv_test::cgi_site served{main_index}, fresh{main_index};
    site_pair() {
        for (const kuv_test::cgi_site *site : {&served, &fresh}) site->write_index("repeat.idx", repeat_index);
    }
};

std::string cgi_answer(const kuv_test::cgi_site &site, const request_case &c) {
    return site.run(as_map(variables_of(c)), {}, c.post ? body_of(c) : "").out;
}

std::string fastcgi_answer(const fastcgi_program &program, const request_case &c) {
    return kuv_test::fastcgi_ask(program.socket_path, variables_of(c), c.post ? body_of(c) : "");
}

std::string count_of(const kuv_test::cgi_site &site, const std::string &location) {
    std::istringstream lines(site.index());
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > 11 && line.substr(11) == location) return line.substr(0, 10);
    return "(none)";
}

// A plain counting request on a fresh connection answers a picture and
// counts one hit in site's index file.
bool counts(const fastcgi_program &program, const kuv_test::cgi_site &site,
            const std::string &location = "/top") {
    std::string before = count_of(site, location);
    std::string out = kuv_test::fastcgi_ask(
        program.socket_path, {"REQUEST_METHOD=GET", "QUERY_STRING=Location=" + location});
    std::string after = count_of(site, location);
    return out.rfind("Content-type: image/gif\n", 0) == 0 && after != "(none)" &&
           (before == "(none)" ? after == "0000000001" : std::stol(after) == std::stol(before) + 1);
}

int64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The worker processes of a supervisor: its children.
std::set<pid_t> children_of(pid_t parent) {
    std::set<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid;
    while (file >> pid) children.insert(pid);
    return children;
}

bool wait_until(const std::function<bool()> &condition, int ms = 10000) {
    for (int64_t end = now_ms() + ms; now_ms() < end; usleep(10000))
        if (condition()) return true;
    return condition();
}

int open_descriptors(pid_t pid) {
    int count = 0;
    DIR *directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!directory) return -1;
    while (dirent *entry = readdir(directory)) count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

// Lines of /proc/locks held by pid, or waited for ("->").
int locks_of(pid_t pid, bool waiting = false) {
    std::ifstream locks("/proc/locks");
    std::string line, mark = " ";
    mark += std::to_string(pid);
    mark += ' ';
    int count = 0;
    while (std::getline(locks, line))
        count += line.find(mark) != std::string::npos && (line.find("->") != std::string::npos) == waiting;
    return count;
}

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(FastcgiAnswers, EveryKindAsACgiRunWithTheSameVariablesAndBody) {
    for (bool tcp : {false, true}) {
        site_pair sites;
        fastcgi_program program(sites.served.cgi_bin, {}, "kuv.cgi",
                                tcp ? kuv_test::fastcgi_transport::tcp
                                    : kuv_test::fastcgi_transport::unix_socket);
        for (int round = 0; round < 2; ++round) {
            for (const request_case &c : answer_cases) {
                SCOPED_TRACE(std::string(tcp ? "TCP" : "unix socket") + ", round " +
                             std::to_string(round) + ": " + c.query + (c.post ? " (POST)" : ""));
                std::string served = fastcgi_answer(program, c);
                ASSERT_EQ(without_random(served), without_random(cgi_answer(sites.fresh, c)));
            }
        }
        EXPECT_EQ(sites.served.index(), sites.fresh.index());
        EXPECT_EQ(sites.served.index("repeat.idx"), sites.fresh.index("repeat.idx"));
        EXPECT_EQ(program.stop(), 0);
    }
}

// nph: over FastCGI the server writes the status line, so the program under
// an nph- name answers with the head a CGI answer has.
TEST(FastcgiAnswers, AnNphNameAnswersAsThePlainName) {
    site_pair sites;
    fastcgi_program program(sites.served.cgi_bin, {}, "nph-kuv.cgi");
    for (const request_case &c : {request_case{"Location=/top"}, request_case{"Width=99"}}) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(fastcgi_answer(program, c), cgi_answer(sites.fresh, c));
    }
}

// Started anywhere, the program finds the index folder beside the
// request's script, as a CGI server that starts it in the script's folder
// does; a request without an absolute SCRIPT_FILENAME looks from where the
// program was started.
TEST(FastcgiAnswers, TheIndexFolderIsBesideTheScriptFilename) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.root.path); // "../kuv_index" from here is not the site's
    const std::vector<std::string> base = {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/top"};
    struct {
        std::string script_filename;
        bool counted;
    } rows[] = {
        {"SCRIPT_FILENAME=" + site.cgi_bin + "/kuv.cgi", true},
        {"SCRIPT_FILENAME=cgi-bin/kuv.cgi", false}, // not absolute: from the start folder
        {"", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.script_filename);
        std::vector<std::string> variables = base;
        if (!row.script_filename.empty()) variables.push_back(row.script_filename);
        std::string out = kuv_test::fastcgi_ask(program.socket_path, variables);
        if (!row.counted) {
            EXPECT_EQ(kuv_test::message_of(out), "Cannot Open Index File \"kuv.idx\"");
        }
    }
    EXPECT_EQ(count_of(site, "/top"), "0000000042");
}

// One worker serves two sites on opposite sides of the date line in turn
// (UTC+14 and UTC-12, a day or two apart at every moment): each hit's day
// is its own site's, never the zone the request before it left behind.
TEST(FastcgiAnswers, EachSitesDayInItsOwnTimeZone) {
    kuv_test::cgi_site east("#!kuv.cgi\n=TIMEZONE\nPacific/Kiritimati\n=COUNTer\n"),
        west("#!kuv.cgi\n=TIMEZONE\nEtc/GMT+12\n=COUNTer\n");
    fastcgi_program program(east.root.path);
    time_t before = time(nullptr);
    for (int round = 0; round < 3; ++round)
        for (const kuv_test::cgi_site *site : {&east, &west, &east})
            kuv_test::fastcgi_ask(program.socket_path, {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/top&PERIOD=day",
                                                        "SCRIPT_FILENAME=" + site->cgi_bin + "/kuv.cgi"});
    if (kuv_test::day_at_offset(before, 14) != kuv_test::day_at_offset(time(nullptr), 14) ||
        kuv_test::day_at_offset(before, -12) != kuv_test::day_at_offset(time(nullptr), -12))
        GTEST_SKIP() << "a midnight fell within the test";
    EXPECT_EQ(east.index(), "#!kuv.cgi\n=TIMEZONE\nPacific/Kiritimati\n=COUNTer\n0000000006 /top @" +
                                kuv_test::day_at_offset(before, 14) + "\n");
    EXPECT_EQ(west.index(),
              "#!kuv.cgi\n=TIMEZONE\nEtc/GMT+12\n=COUNTer\n0000000003 /top @" + kuv_test::day_at_offset(before, -12) + "\n");
}

// Only a listening socket makes the program a FastCGI one: a CGI run whose
// standard input is a connected socket (a server may give it one in place
// of a pipe) answers as one with a pipe.
TEST(FastcgiAnswers, ACgiRunWithAConnectedSocketStaysCgi) {
    site_pair sites;
    const request_case c{"Location=/top"};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kuv_test::process_result run = kuv_test::run_cgi(
        as_map(variables_of(c)), {}, "", sites.served.cgi_bin, KUV_CGI_PATH, "",
        [&] { dup2(pair[0], STDIN_FILENO); });
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(run.out, cgi_answer(sites.fresh, c));
    EXPECT_EQ(sites.served.index(), sites.fresh.index());
}

// An independent client: libfcgi's cgi-fcgi forwards its own environment
// and standard input to the program and prints the answer.
TEST(FastcgiAnswers, ThroughCgiFcgiAsThroughCgi) {
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi (libfcgi-bin) is missing";
    site_pair sites;
    fastcgi_program program(sites.served.cgi_bin);
    for (const request_case &c : {request_case{"Location=/top&Progress=on&ANimation=G"},
                                  request_case{"ENVironment", nullptr, true}}) {
        SCOPED_TRACE(c.query);
        std::map<std::string, std::string> environment = as_map(variables_of(c));
        kuv_test::process_result client = kuv_test::run_cgi(
            environment, {"-bind", "-connect", program.socket_path}, c.post ? body_of(c) : "", "",
            "/usr/bin/cgi-fcgi");
        EXPECT_EQ(client.status, 0) << client.err;
        EXPECT_EQ(client.out, cgi_answer(sites.fresh, c));
    }
    EXPECT_EQ(sites.served.index(), sites.fresh.index());
}

// Malformed or unusual connections: each gets its answer or its close, and
// the next connection is served.
TEST(FastcgiProtocol, EveryConnectionEndsAndTheNextIsServed) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin);
    const std::vector<std::string> plain = {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/p"};
    auto record = [](kuv::fastcgi_type type, uint16_t id, std::string_view content) {
        std::string out;
        kuv::append_record(out, type, id, content);
        return out;
    };
    std::string get_values;
    for (const char *name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"})
        kuv::append_name_value(get_values, name, "");
    std::string too_many_params; // past the 256 KiB of PARAMS in all
    kuv::append_record(too_many_params, kuv::fastcgi_type::begin_request, 1,
                       std::string("\0\1\0\0\0\0\0\0", 8));
    for (int i = 0; i < 5; ++i)
        kuv::append_record(too_many_params, kuv::fastcgi_type::params, 1, std::string(65535, 'x'));
    std::string padded = request_records(1, plain);
    padded[6] = 3; // BEGIN_REQUEST with 3 bytes of padding more than needed
    padded.insert(16, 3, '\0');
    const std::string begin = request_records(1, plain).substr(0, 16);
    struct {
        const char *name;
        std::string bytes;
        bool closes;                // the program closes the connection
        uint16_t reply_id;          // 0: a management reply is read
        std::vector<uint8_t> types; // the record types of the reply
    } rows[] = {
        {"version 2", std::string("\2\1\0\1\0\10\0\0", 8) + std::string(8, '\0'), true, 1, {}},
        {"truncated header", std::string("\1\1\0", 3), false, 1, {}},
        {"PARAMS past the bound", too_many_params, true, 1, {}},
        {"padding", padded, true, 1, {6, 3}},
        {"unknown management type", record(kuv::fastcgi_type{42}, 0, ""), false, 0, {11}},
        {"GET_VALUES", record(kuv::fastcgi_type::get_values, 0, get_values), false, 0, {10}},
        {"second id while one is active", begin + request_records(2, plain), false, 0, {3}},
        {"ABORT before the request is whole",
         begin + record(kuv::fastcgi_type::abort_request, 1, ""), true, 1, {6, 3}},
        {"a stream record after its end",
         request_records(1, plain) + record(kuv::fastcgi_type::stdin_stream, 1, "late"), true, 1,
         {6, 3}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        {
            fastcgi_connection connection(program.socket_path);
            // Past a bound the program closes while the rest is still sent.
            bool sent = connection.send(row.bytes);
            if (!row.closes) {
                ASSERT_TRUE(sent);
            }
            if (!row.types.empty()) {
                fastcgi_connection::reply reply = connection.read_reply(row.reply_id);
                std::vector<uint8_t> types = reply.types;
                // The answer's STDOUT records, however many, as one.
                types.erase(std::unique(types.begin(), types.end()), types.end());
                EXPECT_EQ(types, row.types);
                if (row.reply_id == 0 && row.types[0] == 10) {
                    EXPECT_NE(reply.management.find("FCGI_MPXS_CONNS0"), std::string::npos);
                }
            }
            if (row.closes) {
                EXPECT_TRUE(connection.closed_within(5000));
            }
        }
        EXPECT_TRUE(counts(program, site, "/p"));
    }
    EXPECT_EQ(program.stop(), 0);
}

// A server that stalls in the middle of a record holds the worker only for
// the stall bound (30 s): the connection is closed, and the connection
// waiting behind it is served.
TEST(FastcgiProtocol, AStalledConnectionIsClosedAndTheNextServed) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin);
    fastcgi_connection stalled(program.socket_path);
    ASSERT_TRUE(stalled.send(request_records(1, {"REQUEST_METHOD=GET"}).substr(0, 20)));
    fastcgi_connection behind(program.socket_path);
    ASSERT_TRUE(behind.send(request_records(1, {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/s"})));
    EXPECT_TRUE(stalled.closed_within(45000));
    EXPECT_TRUE(behind.read_reply(1).ended);
    EXPECT_EQ(count_of(site, "/s"), "0000000001");
    EXPECT_EQ(program.stop(), 0);
}

// FCGI_KEEP_CONN: kept, the connection serves one request after another;
// without it the program closes after END_REQUEST.
TEST(FastcgiProtocol, KeepConnKeepsTheConnectionElseItCloses) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin);
    const std::vector<std::string> plain = {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/k"};
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        fastcgi_connection connection(program.socket_path);
        for (uint16_t id = 1; id <= (keep ? 3 : 1); ++id) {
            ASSERT_TRUE(connection.send(request_records(id, plain, "", keep)));
            fastcgi_connection::reply reply = connection.read_reply(id);
            EXPECT_TRUE(reply.ended);
            EXPECT_EQ(reply.protocol_status, 0);
            EXPECT_FALSE(reply.out.empty());
        }
        EXPECT_EQ(connection.closed_within(keep ? 300 : 5000), !keep);
    }
    EXPECT_EQ(count_of(site, "/k"), "0000000004");
}

// Past a limit on the size of the files it writes, the worker's append of
// a new counter line fails: the request answers its message, the index file
// stays as it was, and the worker serves the next request.
TEST(FastcgiProtocol, AFileSizeLimitEndsOnlyTheRequest) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin);
    ASSERT_TRUE(counts(program, site)); // the worker is up
    const std::string before = site.index();
    rlimit limit{before.size() + 4, before.size() + 4}; // room for part of a line
    ASSERT_EQ(prlimit(program.pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    std::string answer = kuv_test::fastcgi_ask(
        program.socket_path, {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/a-new-page"});
    EXPECT_EQ(answer.rfind("Content-type: image/gif\n", 0), 0u) << answer.substr(0, 40);
    EXPECT_EQ(site.index(), before);
    EXPECT_TRUE(counts(program, site)); // a count in place writes no byte past the end
}

// What a client on a packet socket receives until END_REQUEST for id:
// each packet one write of the program's, and each packet's record types.
// Bounded by 10 s and 1000 packets.
std::vector<std::vector<uint8_t>> packets_of_reply(const fastcgi_connection &connection, uint16_t id) {
    std::vector<std::vector<uint8_t>> packets;
    for (int64_t end = now_ms() + 10000; packets.size() < 1000;) {
        pollfd entry{connection.fd, POLLIN, 0};
        if (now_ms() >= end || poll(&entry, 1, static_cast<int>(end - now_ms())) <= 0) break;
        std::string packet(1 << 17, '\0');
        ssize_t got = recv(connection.fd, packet.data(), packet.size(), 0);
        if (got <= 0) break;
        packet.resize(static_cast<size_t>(got));
        std::vector<uint8_t> &types = packets.emplace_back();
        bool ended = false;
        for (size_t at = 0; at + kuv::fastcgi_header_size <= packet.size();) {
            kuv::fastcgi_header header =
                kuv::read_fastcgi_header(reinterpret_cast<const unsigned char *>(packet.data() + at));
            types.push_back(header.type);
            ended |= header.type == static_cast<uint8_t>(kuv::fastcgi_type::end_request) &&
                     header.request_id == id;
            at += kuv::fastcgi_header_size + header.content_length + header.padding_length;
        }
        if (ended) break;
    }
    return packets;
}

// A still answer, a message's too, leaves in one write with the records
// that end it (its STDOUT, the empty STDOUT, END_REQUEST); a server push
// still sends each part when it is due, in a write of its own.
TEST(FastcgiProtocol, AStillAnswerLeavesWithItsEndInOneWrite) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin, {}, "kuv.cgi", kuv_test::fastcgi_transport::unix_packets);
    constexpr uint8_t out = static_cast<uint8_t>(kuv::fastcgi_type::stdout_stream),
                      end = static_cast<uint8_t>(kuv::fastcgi_type::end_request);
    struct row { const char *query; bool one_write; };
    const row rows[] = {
        {"Location=/top", true},
        {"Location=/top&Progress=on&ANimation=G", true},
        {"Width=99", true}, // a message
        {"Help", true},
        {"Location=/top&Progress=on&ANimation=S&DELay=0,0", true}, // no pause: nothing is due sooner
        {"Location=/top&Progress=on&ANimation=S&DELay=20,20", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        fastcgi_connection connection(program.socket_path, SOCK_SEQPACKET);
        ASSERT_TRUE(connection.send(
            request_records(1, {"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + r.query})));
        std::vector<std::vector<uint8_t>> packets = packets_of_reply(connection, 1);
        ASSERT_FALSE(packets.empty());
        const std::vector<uint8_t> &last = packets.back();
        ASSERT_GE(last.size(), 3u);
        EXPECT_EQ(std::vector<uint8_t>(last.end() - 3, last.end()), (std::vector<uint8_t>{out, out, end}))
            << "the answer's last bytes, then its end";
        if (r.one_write) EXPECT_EQ(packets.size(), 1u);
        else EXPECT_GT(packets.size(), 2u);
    }
    EXPECT_EQ(program.stop(), 0);
}

// A push the server gives up: ABORT_REQUEST after its first part ends the
// request (END_REQUEST), a client that closes mid-push ends it too, and
// neither ends the worker.
TEST(FastcgiProtocol, APushAbortedOrLeftEndsOnlyItsRequest) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin);
    const std::vector<std::string> push = {"REQUEST_METHOD=GET",
                                           "QUERY_STRING=Location=/top&Progress=on&ANimation=S&DELay=200,100"};
    const size_t whole = kuv_test::fastcgi_ask(program.socket_path, push).size();
    for (bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "aborted" : "left");
        {
            fastcgi_connection connection(program.socket_path);
            ASSERT_TRUE(connection.send(request_records(1, push)));
            fastcgi_connection::reply first = connection.read_reply(1, true);
            ASSERT_FALSE(first.out.empty()); // the first part is under way
            if (abort) {
                std::string record;
                kuv::append_record(record, kuv::fastcgi_type::abort_request, 1, "");
                ASSERT_TRUE(connection.send(record));
                fastcgi_connection::reply rest = connection.read_reply(1);
                EXPECT_TRUE(rest.ended);
                // Ended at the next part, not after the last.
                EXPECT_LT(first.out.size() + rest.out.size(), whole);
            }
        }
        EXPECT_TRUE(counts(program, site));
    }
    EXPECT_EQ(program.stop(), 0);
}

// Mixed requests through one worker: its descriptors, locks and resident
// memory are the same after 100 000 requests as after 10 000.
TEST(FastcgiLoad, OneWorkerServesManyRequestsAndKeepsNothing) {
    site_pair sites;
    fastcgi_program program(sites.served.cgi_bin);
    struct kind {
        request_case request;
        int every;            // one in `every` requests
        bool keep = false;    // on the kept connection
        bool drop = false;    // the client closes after the first bytes
        bool abort = false;   // ABORT_REQUEST after the first bytes
    };
    const kind mix[] = {
        {{"Location=/top"}, 1, true},
        {{"Number=5&Width=4"}, 1, true},
        {{"Location=/new-page-a"}, 7, true},
        {{"Location=/top&Progress=on&ANimation=G"}, 5, true},
        {{"Location=/top&Progress=on&ANimation=S&DELay=0,0"}, 11, true},
        {{"Location=/top&Progress=on&ANimation=S&DELay=0,0"}, 97, false, true},
        {{"Location=/top&Progress=on&ANimation=S&DELay=0,0"}, 89, true, false, true},
        {{"Width=99"}, 3, true},
        {{"Help"}, 13, true},
        {{"Location=/top&DEBUG=WIDTH"}, 17, true},
        {{"ENVironment"}, 19, true},
        {{"Index=repeat.idx&Location=/r", "kuv_counted=0123456789ab:1"}, 23, true},
        {{"Location=/posted", nullptr, true}, 29, true},
        {{"Index=missing.idx"}, 31, false},
    };
    struct planned {
        std::string records;
        bool drop, abort;
    };
    std::vector<planned> requests;
    for (int i = 0; requests.size() < 100; ++i)
        for (const kind &k : mix)
            if (i % k.every == 0 && requests.size() < 100)
                requests.push_back({request_records(1, variables_of(k.request),
                                                    k.request.post ? body_of(k.request) : "", k.keep),
                                    k.drop, k.abort});
    std::string abort_record;
    kuv::append_record(abort_record, kuv::fastcgi_type::abort_request, 1, "");
    constexpr int total = 100000, first_look = 10000;
    constexpr int64_t bound_ms = 60000;
    int64_t start = now_ms();
    int descriptors = 0, served = 0;
    long memory = 0;
    // One worker serves one connection at a time: the kept connection is
    // closed before a request on a connection of its own, which would
    // otherwise wait behind it.
    std::unique_ptr<fastcgi_connection> kept;
    for (int n = 1; n <= total; ++n) {
        const auto &[records, drop, abort] = requests[static_cast<size_t>(n) % requests.size()];
        bool keep = records[10] != 0;
        if (!keep) kept.reset();
        if (keep && !kept) kept = std::make_unique<fastcgi_connection>(program.socket_path);
        if (drop) {
            fastcgi_connection left(program.socket_path);
            ASSERT_TRUE(left.send(records));
            ASSERT_FALSE(left.read_reply(1, true).out.empty()) << "request " << n;
        } else {
            std::unique_ptr<fastcgi_connection> single;
            if (!keep) single = std::make_unique<fastcgi_connection>(program.socket_path);
            fastcgi_connection &on = keep ? *kept : *single;
            ASSERT_TRUE(on.send(records)) << "request " << n << (keep ? " kept" : "");
            if (abort) {
                ASSERT_FALSE(on.read_reply(1, true).out.empty()) << "request " << n;
                ASSERT_TRUE(on.send(abort_record));
            }
            fastcgi_connection::reply reply = on.read_reply(1);
            ASSERT_TRUE(reply.ended) << "request " << n;
            if (!abort) {
                ASSERT_FALSE(reply.out.empty()) << "request " << n;
            }
            ++served;
        }
        // 10 000 and 100 000 are the same place of the mix: the worker
        // holds the same connections at both looks.
        if (n == first_look) {
            int64_t elapsed = now_ms() - start;
            if (elapsed * (total / first_look) > bound_ms)
                GTEST_SKIP() << "10 000 requests took " << elapsed << " ms: 100 000 would pass "
                             << bound_ms / 1000 << " s on this machine";
            descriptors = open_descriptors(program.pid);
            memory = resident_kb(program.pid);
        }
    }
    int descriptors_after = open_descriptors(program.pid);
    long resident = resident_kb(program.pid);
    EXPECT_EQ(descriptors_after, descriptors);
    EXPECT_EQ(locks_of(program.pid), 0);
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed blocks in its quarantine
    EXPECT_LE(resident, memory + 256) << "VmRSS " << memory << " kB after 10 000, " << resident
                                      << " kB after 100 000";
#endif
    kept.reset();
    RecordProperty("served", served);
    RecordProperty("vmrss_kb_10000", static_cast<int>(memory));
    RecordProperty("vmrss_kb_100000", static_cast<int>(resident));
    RecordProperty("descriptors_10000", descriptors);
    RecordProperty("descriptors_100000", descriptors_after);
    RecordProperty("ms", static_cast<int>(now_ms() - start));
    EXPECT_TRUE(counts(program, sites.served));
    EXPECT_EQ(program.stop(), 0);
}

// A worker killed while it waits for the counter line's lock dies without
// a count and leaves no lock: the next request, served by another worker,
// counts, and so does a CGI hit on the same line, without waiting out the
// lock's budget. The supervisor replaces the dead worker.
TEST(FastcgiWorkers, AKilledWorkerLosesNoCountLeavesNoLockAndIsReplaced) {
    kuv_test::cgi_site site(main_index);
    fastcgi_program program(site.cgi_bin, {"--workers", "3"});
    ASSERT_TRUE(wait_until([&] { return children_of(program.pid).size() == 3; }));
    std::set<pid_t> before = children_of(program.pid);
    const std::string index = site.root.file("kuv_index/kuv.idx");
    std::string text = site.index();
    off_t line = static_cast<off_t>(text.find("0000000041 /top"));
    pid_t killed = -1;
    {
        kuv_test::lock_holder holder(index, line, 16);
        ASSERT_GT(holder.pid, 0);
        fastcgi_connection connection(program.socket_path);
        ASSERT_TRUE(connection.send(request_records(
            1, {"REQUEST_METHOD=GET", "QUERY_STRING=Location=/top"})));
        ASSERT_TRUE(wait_until([&] {
            for (pid_t worker : before)
                if (locks_of(worker, true) > 0) killed = worker;
            return killed > 0;
        })) << "no worker waits for the line's lock";
        kill(killed, SIGKILL);
        EXPECT_TRUE(connection.closed_within(5000));
    }
    EXPECT_EQ(count_of(site, "/top"), "0000000041");
    EXPECT_TRUE(counts(program, site));
    kuv_test::process_result hit = site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Location=/top"}});
    EXPECT_FALSE(hit.out.empty());
    EXPECT_EQ(count_of(site, "/top"), "0000000043");
    ASSERT_TRUE(wait_until([&] {
        std::set<pid_t> now = children_of(program.pid);
        return now.size() == 3 && !now.count(killed);
    })) << "the killed worker was not replaced";
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(counts(program, site));
    EXPECT_EQ(count_of(site, "/top"), "0000000049");
    std::set<pid_t> workers = children_of(program.pid);
    EXPECT_EQ(program.stop(), 0);
    for (pid_t worker : workers) EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived it";
}

// SIGTERM while a push is under way: the push goes on to its last part and
// END_REQUEST, then the worker exits with status 0; with --workers the
// supervisor passes the signal on and waits for it.
TEST(FastcgiWorkers, SigtermFinishesThePushInHandThenExits) {
    for (bool supervised : {false, true}) {
        SCOPED_TRACE(supervised ? "--workers 2" : "one process");
        site_pair sites;
        std::vector<std::string> args;
        if (supervised) args = {"--workers", "2"};
        fastcgi_program program(sites.served.cgi_bin, args);
        if (supervised) {
            ASSERT_TRUE(wait_until([&] { return children_of(program.pid).size() == 2; }));
        }
        const request_case push{"Location=/top&Progress=on&ANimation=S&DELay=200,30"};
        fastcgi_connection connection(program.socket_path);
        ASSERT_TRUE(connection.send(request_records(1, variables_of(push))));
        // The push holds its first frame for 200 ms: the signal comes while
        // the worker is in it.
        usleep(100 * 1000);
        kill(program.pid, SIGTERM);
        fastcgi_connection::reply reply = connection.read_reply(1);
        ASSERT_TRUE(reply.ended);
        EXPECT_EQ(reply.out, cgi_answer(sites.fresh, push));
        EXPECT_EQ(program.stop(), 0);
    }
}

} // namespace
