// Request intake: the CGI environment, the query text and its pairs, and the
// query tags taken at once (Help, INDex, Mode).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/head.h"
#include "param_cgi_env.h"
#include "request/tags.h"
#include "support.h"

namespace {

using namespace kuv;
using pairs = std::vector<std::pair<std::string, std::string>>;
using variables = std::map<std::string, std::string>;

// Runs intake in-process with exactly these CGI variables and arguments.
kuv_test::outcome intake(const variables &set, std::vector<std::string> args = {"kuv.cgi"}) {
    // The object has to live until this function returns, so that the variables are in place for
    // the whole of the get_environ call.
    kuv_test::cgi_variables scope(set);
    kuv_test::reset_request_state();
    // The pointers lead into args, which is this function's own copy, so intake gets writable text
    // as main would. The closing null is not counted: argc comes from args.size().
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return kuv_test::capture([&] { get_environ(kuv_test::settings, kuv_test::env, static_cast<int>(args.size()), argv.data(), kuv::process_request()); });
}

// Copies the linked list that intake left in env.query, in list order, so that a test can compare
// it as a whole. A null list gives an empty vector. A pair without a value is expected to hold
// empty text, not null.
pairs query_pairs() {
    pairs result;
    for (const qstr *pair = kuv_test::env.query; pair; pair = pair->next) result.emplace_back(pair->name, pair->value);
    return result;
}

// The argument form: no REQUEST_METHOD, the query text as argv[1].
pairs pairs_of(const std::string &text) {
    // A tag that ends the request during intake, such as Help, fails here, so this helper suits
    // only queries whose pairs all pass intake.
    kuv_test::outcome result = intake({}, {"kuv.cgi", text});
    EXPECT_FALSE(result.ended) << text << ": " << result.message;
    return query_pairs();
}

// Only the part after the last slash counts, and it must begin with "nph-" in lower case. So
// "/nph-dir/kuv.cgi" is no match, "./nph-" is one with nothing after the dash, and "nph" lacks the
// dash.
TEST(Intake, NphFollowsTheProgramsBaseName) {
    struct row { const char *argv0; int nph; };
    const row rows[] = {
        {"nph-kuv.cgi", 1}, {"/usr/lib/cgi-bin/nph-kuv.cgi", 1}, {"./nph-", 1},
        {"NPH-kuv.cgi", 0}, {"kuv.cgi", 0}, {"/nph-dir/kuv.cgi", 0}, {"nph", 0},
    };
    for (const row &r : rows) {
        // argv holds non-const pointers, so the literal is copied into a string whose buffer may
        // be written.
        std::string program = r.argv0;
        char *argv[] = {program.data(), nullptr};
        EXPECT_EQ(kuv::nph_program(1, argv), r.nph != 0) << r.argv0;
    }
}

TEST(Intake, RemoteAddrNeedsFourOctetsInRange) {
    struct row { const char *text; int a, b, c, d; };
    const row rows[] = {
        {"10.0.0.1", 10, 0, 0, 1}, {"192.168.1.255", 192, 168, 1, 255},
        {" 1. 2.3.4 and more", 1, 2, 3, 4}, {"+1.2.3.4", 1, 2, 3, 4},
        {"192.168.1.300", 0, 0, 0, 0}, {"10.0.0", 0, 0, 0, 0}, {"-1.0.0.1", 0, 0, 0, 0},
        {"4294967306.0.0.1", 0, 0, 0, 0}, {"", 0, 0, 0, 0}, {"::1", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        intake({{"REMOTE_ADDR", r.text}});
        EXPECT_EQ(std::vector<int>(kuv_test::env.address, kuv_test::env.address + 4), (std::vector<int>{r.a, r.b, r.c, r.d}))
            << r.text;
    }
    // A variable that is not set at all must give the same zeros as the empty one in the table.
    intake({});
    EXPECT_EQ(std::vector<int>(kuv_test::env.address, kuv_test::env.address + 4), (std::vector<int>{0, 0, 0, 0}));
}

// The checks run after intake has returned and its variable scope is destroyed, so the texts in
// env have to outlive that scope.
TEST(Intake, ClientTextsAreCopiedAndNeverNull) {
    intake({{"HTTP_REFERER", "http://example.org/"}, {"REMOTE_HOST", "client.example.org"},
            {"HTTP_USER_AGENT", "Lynx/2.8"}});
    EXPECT_STREQ(kuv_test::env.referer, "http://example.org/");
    EXPECT_STREQ(kuv_test::env.host, "client.example.org");
    EXPECT_STREQ(kuv_test::env.browser, "Lynx/2.8");
    // EXPECT_STREQ tells a null pointer from empty text, so these lines fail if a missing variable
    // leaves null behind.
    intake({});
    EXPECT_STREQ(kuv_test::env.referer, "");
    EXPECT_STREQ(kuv_test::env.host, "");
    EXPECT_STREQ(kuv_test::env.browser, "");
}

// Intake reads the environment in one pass; it must find what getenv finds:
// the first entry of a name, never a longer name or an entry without "=".
TEST(Intake, VariablesAreFoundAsGetenvFindsThem) {
    // The near misses come first: a longer name, a bare name without "=", and a name one letter
    // short. Then HTTP_REFERER appears twice and the first must win, while "HTTP_USER_AGENT="
    // counts as found with empty text.
    std::string texts[] = {"HTTP_REFERER_X=http://wrong.example/", "HTTP_REFERER",
                           "HTTP_USER_AGEN=wrong",           "HTTP_REFERER=http://right.example/",
                           "HTTP_USER_AGENT=",               "HTTP_REFERER=http://second.example/",
                           "REMOTE_ADDR=10.1.2.3"};
    std::vector<char *> entries;
    for (std::string &text : texts) entries.push_back(text.data());
    entries.push_back(nullptr);
    // The intake helper cannot be used here, because its map can hold neither the same name twice
    // nor an entry without "=".
    kuv_test::reset_request_state();
    char **saved = environ;
    // This swaps the environment of the whole test process, so it must be put back before the test
    // ends. The array needs its closing null, and texts must stay alive while it is in use.
    environ = entries.data();
    // getenv is asked while the swapped array is in place. Its results point into texts, so they
    // can still be compared after environ is restored.
    const char *referer = getenv("HTTP_REFERER"), *browser = getenv("HTTP_USER_AGENT");
    char name[] = "kuv.cgi";
    char *argv[] = {name, nullptr};
    kuv_test::outcome result = kuv_test::capture([&] { get_environ(kuv_test::settings, kuv_test::env, 1, argv, kuv::process_request()); });
    environ = saved;
    EXPECT_FALSE(result.ended) << result.message;
    EXPECT_STREQ(kuv_test::env.referer, referer);
    // The literal is checked as well as the getenv result, so that two equally wrong answers
    // cannot agree.
    EXPECT_STREQ(kuv_test::env.referer, "http://right.example/");
    EXPECT_STREQ(kuv_test::env.browser, browser);
    EXPECT_STREQ(kuv_test::env.browser, "");
    EXPECT_EQ(std::vector<int>(kuv_test::env.address, kuv_test::env.address + 4), (std::vector<int>{10, 1, 2, 3}));
}

// PATH_INFO reaches a file anyone may have placed under the document root:
// it is opened by its translated path but named by PATH_INFO, and foreign.
TEST(Intake, PathInfoOpensAForeignIndexFileNamedByPathInfo) {
    // Both variables must be non-empty before PATH_INFO chooses the file; otherwise the name stays
    // "kuv.idx" with no path. In the last row INDex in the query takes over, which also drops the
    // translated path and the foreign mark.
    struct row { variables set; const char *index, *path; bool foreign; };
    const row rows[] = {
        {{{"PATH_INFO", "/site"}, {"PATH_TRANSLATED", "/var/www/site.idx"}}, "/site", "/var/www/site.idx", true},
        {{{"PATH_INFO", ""}, {"PATH_TRANSLATED", "/var/www/site.idx"}}, "kuv.idx", nullptr, false},
        {{{"PATH_INFO", "/site"}, {"PATH_TRANSLATED", ""}}, "kuv.idx", nullptr, false},
        {{{"PATH_TRANSLATED", "/var/www/site.idx"}}, "kuv.idx", nullptr, false},
        {{{"PATH_INFO", "/site"}, {"PATH_TRANSLATED", "/var/www/site.idx"},
          {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "INDex=other.idx"}}, "other.idx", nullptr, false},
    };
    for (const row &r : rows) {
        intake(r.set);
        EXPECT_STREQ(kuv_test::env.index, r.index);
        // EXPECT_STREQ treats two null pointers as equal, so nullptr in a row means that no
        // translated path may be set.
        EXPECT_STREQ(kuv_test::env.index_path, r.path) << r.index;
        EXPECT_EQ(kuv_test::env.foreign_index != 0, r.foreign) << r.index;
    }
}

TEST(Intake, QueryTextComesFromTheRequestMethod) {
    EXPECT_EQ(pairs_of("Width=3"), (pairs{{"Width", "3"}}));
    intake({});
    EXPECT_EQ(query_pairs(), pairs{});
    // Once REQUEST_METHOD is set, the argument is ignored: Number=7 from QUERY_STRING is taken and
    // Width=3 from argv[1] is not.
    intake({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "Number=7"}}, {"kuv.cgi", "Width=3"});
    EXPECT_EQ(query_pairs(), (pairs{{"Number", "7"}}));
    intake({{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(query_pairs(), pairs{});
}

// Reading stops at the line end, and the carriage return is dropped with it. The last body is 1102
// characters long, of which 1023 are kept: "L=" and 1021 times x.
TEST(Intake, PostReadsOneLineOfTheBody) {
    struct row { std::string body; pairs expected; };
    const row rows[] = {
        {"Width=3\r\nNumber=5\n", {{"Width", "3"}}},
        {"Width=3&Color=FF0000", {{"Width", "3"}, {"Color", "FF0000"}}},
        {"", {}},
        {"L=" + std::string(1100, 'x'), {{"L", std::string(1021, 'x')}}},
    };
    for (const row &r : rows) {
        kuv_test::stdin_text input(r.body);
        // Neither other variable may have an effect: Mode=9 must not show up among the pairs, and
        // a CONTENT_LENGTH of 3 must not cut the seven characters of "Width=3".
        intake({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "Mode=9"}, {"CONTENT_LENGTH", "3"}});
        EXPECT_EQ(query_pairs(), r.expected) << r.body.substr(0, 30);
    }
}

// The method is compared with its case, so "get" is refused. An empty method is refused too,
// unlike a missing one, which selects the argument form.
TEST(Intake, OtherMethodsAreRefused) {
    for (const char *method : {"get", "HEAD", "PUT", ""}) {
        kuv_test::outcome result = intake({{"REQUEST_METHOD", method}});
        EXPECT_EQ(result.message, std::string("Unknown Request Method \"") + method + "\"");
    }
}

// Each "&" closes a pair, even an empty one, but an empty rest after the last "&" adds none:
// "a=1&" gives one pair and "&" one empty pair. White space is trimmed at the end of the text
// only, so the name "  Width" keeps its blanks.
TEST(Intake, PairsAreCutAtAmpersandsAndTheFirstEquals) {
    struct row { const char *text; pairs expected; };
    const row rows[] = {
        {"Width=3&Color=FF0000", {{"Width", "3"}, {"Color", "FF0000"}}},
        {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"a=1&", {{"a", "1"}}},
        {"&a", {{"", ""}, {"a", ""}}},
        {"&", {{"", ""}}},
        {"", {}},
        {"Location=a=b", {{"Location", "a=b"}}},
        {"=5", {{"", "5"}}},
        {"  Width=3 \t\r\n", {{"  Width", "3"}}},
        {" \n", {}},
    };
    for (const row &r : rows) EXPECT_EQ(pairs_of(r.text), r.expected) << '"' << r.text << '"';
}

// Cutting first lets %3D and %26 stand for "=" and "&" inside a value. Decoding runs once, so
// "%25%32%30" becomes "%20" and not a blank. Incomplete or non-hex escapes stay as written, and
// %00 ends the text: "1%002" leaves "1".
TEST(Intake, NamesAndValuesAreUrlDecodedAfterCutting) {
    struct row { const char *text; pairs expected; };
    const row rows[] = {
        {"Location=a%3Db%26c", {{"Location", "a=b&c"}}},
        {"%41=%4a+b", {{"A", "J b"}}},
        {"x=%4&y=%zz%", {{"x", "%4"}, {"y", "%zz%"}}},
        {"%2B=%25%32%30", {{"+", "%20"}}},
        {"N%00x=1%002", {{"N", "1"}}},
        {"L=%C3%A9%ff", {{"L", "\xC3\xA9\xFF"}}},
    };
    for (const row &r : rows) EXPECT_EQ(pairs_of(r.text), r.expected) << r.text;
}

// Intake must not refuse these names itself; get_param does that later, once the index file's
// script has run.
TEST(Intake, UnknownNamesWaitForTheQueryApplication) {
    EXPECT_EQ(pairs_of("Foo=1&HOST=x"), (pairs{{"Foo", "1"}, {"HOST", "x"}}));
}

// Names match in any case and may be shortened, and a later pair replaces an earlier one: a.idx,
// then b.idx. Two dots are refused only as a whole path part, so "a..b.idx" and "./..." pass.
TEST(Intake, IndexAndModeAreTakenInPairOrder) {
    struct row { const char *query; const char *index; int mode; };
    const row rows[] = {
        {"Index=site.idx", "site.idx", 0},
        {"I=sub/site.idx", "sub/site.idx", 0},
        {"IN=a.idx&ind=b.idx", "b.idx", 0},
        {"INDex=a..b.idx&Mode=3", "a..b.idx", 3},
        {"INDex=./...", "./...", 0},
        {"M=2&mode=5", "kuv.idx", 5},
        {"Index=sub%2Fsite.idx", "sub/site.idx", 0},
    };
    for (const row &r : rows) {
        kuv_test::outcome result = intake({}, {"kuv.cgi", r.query});
        EXPECT_FALSE(result.ended) << r.query << ": " << result.message;
        EXPECT_STREQ(kuv_test::env.index, r.index) << r.query;
        EXPECT_EQ(kuv_test::settings.mode, r.mode) << r.query;
    }
}

// The check sees the decoded value, so %2F cannot hide a leading slash, and "%00" counts as no
// value. Messages repeat the tag as the query spelled it. With "Mode=-1&Help" the bad mode comes
// first, so its message wins over the listing.
TEST(Intake, RefusedIndexAndModeValuesEndTheRequest) {
    struct row { const char *query; const char *message; };
    const row rows[] = {
        {"INDex=", "Query String: \"INDex\" TAG Has No VALUE"},
        {"i=%00", "Query String: \"i\" TAG Has No VALUE"},
        {"INDex=/etc/passwd", "Query String: \"/etc/passwd\" Is Not A Permitted Index File Name"},
        {"INDex=%2Fetc%2Fpasswd", "Query String: \"/etc/passwd\" Is Not A Permitted Index File Name"},
        {"INDex=../x.idx", "Query String: \"../x.idx\" Is Not A Permitted Index File Name"},
        {"INDex=a/../../x.idx", "Query String: \"a/../../x.idx\" Is Not A Permitted Index File Name"},
        {"INDex=sub/..", "Query String: \"sub/..\" Is Not A Permitted Index File Name"},
        {"INDex=..", "Query String: \"..\" Is Not A Permitted Index File Name"},
        {"Mode=-1", "Query String: Minus Mode -1 Is Used"},
        {"Mode=-1&Help", "Query String: Minus Mode -1 Is Used"},
        {"INDex=&Help", "Query String: \"INDex\" TAG Has No VALUE"},
    };
    for (const row &r : rows) EXPECT_EQ(intake({}, {"kuv.cgi", r.query}).message, r.message) << r.query;
}

// Help ends the request when its turn comes, whatever its value. In the last query Foo is left for
// later and the refused index name after HELP is not reached, so the listing is the answer.
TEST(Intake, HelpAnswersWithTheListingBeforeLaterPairs) {
    for (const char *query : {"Help", "h=1", "Help&Mode=-1", "Foo&HELP&INDex=/etc/passwd"}) {
        kuv_test::outcome result = intake({}, {"kuv.cgi", query});
        EXPECT_EQ(result.message, kuv_test::help_listing) << query;
    }
}

} // namespace
