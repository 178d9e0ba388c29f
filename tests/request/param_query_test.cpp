// Query application under the restriction level, and the DEBUG reports.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "param_cgi_env.h"
#include "request/query.h"
#include "request/report.h"
#include "request/tags.h"
#include "support.h"

namespace {

using namespace kuv;

// What the index file's script would have done before the query is applied.
using script = std::function<void()>;

// One request in-process: intake of the query (argument form), the script,
// then the query application. kuv_test::settings keeps the result.
kuv_test::outcome request(const char *query, const script &index_script = {},
                          const std::map<std::string, std::string> &variables = {}) {
    // The variables stay in place for all three steps below. With the default empty map there is
    // no REQUEST_METHOD, so intake reads the query from argv[1].
    kuv_test::cgi_variables scope(variables);
    kuv_test::reset_request_state();
    char program[] = "kuv.cgi";
    std::string text = query;
    char *argv[] = {program, text.data(), nullptr};
    // One capture spans all three steps, so the message in the outcome comes from whichever step
    // ended the request.
    return kuv_test::capture([&] {
        get_environ(kuv_test::settings, kuv_test::env, 2, argv, kuv::process_request());
        // Calling an empty std::function would throw, so a request without a script skips this
        // step. The script has to run before get_param, which consults the restriction and the
        // settings it leaves.
        if (index_script) index_script();
        get_param(kuv_test::settings, kuv_test::env, kuv_test::head);
    });
}

// Builds a script that sets the restriction and then runs the extra steps. The level must be set
// inside the script, because request() resets the state first. Both arguments are captured by
// copy, since the script is called after this function has returned.
script level(int restriction, const script &more = {}) {
    return [=] {
        kuv_test::settings.restriction = restriction;
        if (more) more();
    };
}

// No script sets a restriction here, so the default level 0 applies. The query is applied last and
// therefore replaces the script's width 8 with 3 and its digits 1 with 2.
TEST(QueryApplication, Level0AppliesSettingsOverTheScript) {
    kuv_test::outcome result = request("Width=3&Color=FF0000&DIgits=2&Number=123", [] {
        kuv_test::settings.width = 8;
        kuv_test::settings.digits = 1;
    });
    EXPECT_FALSE(result.ended) << result.message;
    EXPECT_EQ(kuv_test::settings.width, 3);
    EXPECT_EQ(kuv_test::settings.digits, 2);
    EXPECT_EQ(kuv_test::settings.foreground, 0xFF0000);
    EXPECT_EQ(kuv_test::settings.number, 123);
}

// A skipped tag's value is not even checked. Width=11, Color=nonsense and Progress=maybe would
// each end the request at level 0, but here the request goes on with the script's width 8 and no
// colour set.
TEST(QueryApplication, Level1SkipsDisplaySettingsSilently) {
    kuv_test::outcome result =
        request("Width=3&Width=11&Color=nonsense&Progress=maybe&Transparent=0",
                level(1, [] { kuv_test::settings.width = 8; }));
    EXPECT_FALSE(result.ended) << result.message;
    EXPECT_EQ(kuv_test::settings.width, 8);
    EXPECT_EQ(kuv_test::settings.foreground, -1);
    EXPECT_EQ(kuv_test::settings.transparent, -1);
}

// At level 1 the first of number, location or random to be chosen blocks the others, whether
// script or query chose it. "Number=5&Location=home" keeps 5 and no location. RANdom=no chooses
// nothing, so a number may still follow. At level 0 the last pair wins: 5, then 6.
TEST(QueryApplication, Level1ChoosesWhatIsCountedOnlyOnce) {
    // A number of -1, a null location and a random of 0 each mean that nothing was chosen that
    // way.
    struct row { const char *query; script before; int number; const char *location; int random; };
    // The scripts copy only this pointer. The literal it points to lasts for the whole program, so
    // settings.location may keep it after the script is gone.
    const char *top = "top";
    const row rows[] = {
        {"Number=5&Location=home", level(1), 5, nullptr, 0},
        {"Location=home&Number=5", level(1), -1, "home", 0},
        {"Location=other", level(1, [=] { kuv_test::settings.location = top; }), -1, "top", 0},
        {"Number=5", level(1, [] { kuv_test::settings.random = 1; }), -1, nullptr, 1},
        {"RANdom=no&Number=5", level(1), 5, nullptr, 0},
        {"RANdom=yes&Number=5", level(1), -1, nullptr, 1},
        {"Number=5&Number=6", level(0), 6, nullptr, 0},
        {"Location=other", level(0, [=] { kuv_test::settings.location = top; }), -1, "other", 0},
    };
    for (const row &r : rows) {
        kuv_test::outcome result = request(r.query, r.before);
        EXPECT_FALSE(result.ended) << r.query << ": " << result.message;
        EXPECT_EQ(kuv_test::settings.number, r.number) << r.query;
        EXPECT_EQ(kuv_test::settings.random, r.random) << r.query;
        if (r.location)
            EXPECT_STREQ(kuv_test::settings.location, r.location) << r.query;
        else
            EXPECT_EQ(kuv_test::settings.location, nullptr) << r.query;
    }
}

// Messages show the decoded name as the query spelled it: "Wid%74h2" is reported as "Width2",
// which is no match because it is longer than the tag. An empty pair has an empty name, so a stray
// "&" in front or in the middle ends the request.
TEST(QueryApplication, RefusedAndUnknownTagsFailAtBothLevels) {
    struct row { const char *query; const char *message; };
    const row rows[] = {
        {"HOST=x", "Query String: \"HOST\" TAG Cannot Be Used"},
        {"RESTRICTion=0", "Query String: \"RESTRICTion\" TAG Cannot Be Used"},
        {"addr=1.2.3.4", "Query String: \"addr\" TAG Cannot Be Used"},
        {"Foo=1", "Query String: \"Foo\" Is Unknown TAG Name"},
        {"Width=1&&b=2", "Query String: \"\" Is Unknown TAG Name"},
        {"&Width=3", "Query String: \"\" Is Unknown TAG Name"},
        {"Wid%74h2=3", "Query String: \"Width2\" Is Unknown TAG Name"},
    };
    // These tags are sent bare, without "=" or a value, so the refusal must depend on the name
    // alone.
    const char *refused[] = {"ADDRess", "BROWSER", "COUNTer", "ELSE", "ELSIF", "ENDIF", "FALSE",
                             "HOST", "IF", "OPTion", "REFerer", "RESTRICTion", "TRUE", "NEWPAGES",
                             "TIMEZONE"};
    // Both levels share one set of expected messages, so level 1 must not skip such tags silently
    // as it does with display settings.
    for (int restriction : {0, 1}) {
        for (const row &r : rows)
            EXPECT_EQ(request(r.query, level(restriction)).message, r.message) << r.query;
        for (const char *tag : refused)
            EXPECT_EQ(request(tag, level(restriction)).message,
                      std::string("Query String: \"") + tag + "\" TAG Cannot Be Used");
    }
}

// JSON changes only the answer's form, so the query may choose it at both
// levels, but only where the script left it allow; the answer's head says
// JSON from the pair that asks for it on.
TEST(QueryApplication, JsonOnlyWhereTheScriptAllowsIt) {
    // The json column is the setting after the request and head_json the answer's head. The head
    // follows accepted pairs only: after "JSON=yes&JSON=allow" the setting is allow again, but the
    // head still says JSON. Where the script chose yes itself, the query is refused and this step
    // leaves the head false. The value 1, a valid boolean elsewhere, is refused.
    struct row { const char *query; int32_t script; int32_t json; bool head_json; const char *message; };
    const row rows[] = {
        {"JSON=yes", json_allow, json_yes, true, ""},
        {"JSON=Yes&JSON=NO", json_allow, json_no, false, ""},
        {"JSON=no&JSON=yes", json_allow, json_yes, true, ""},
        {"JSON=no", json_allow, json_no, false, ""},
        {"JSON=yes&Foo=1", json_allow, json_yes, true, "Query String: \"Foo\" Is Unknown TAG Name"},
        {"JSON=allow", json_allow, json_allow, false, "Query String: \"JSON\" TAG Cannot Be Used"},
        {"JSON=yes&JSON=allow", json_allow, json_allow, true, "Query String: \"JSON\" TAG Cannot Be Used"},
        {"JSON=1", json_allow, json_allow, false, "Query String: \"1\" Is Invalid JSON"},
        {"JSON=yes", json_no, json_no, false, "Query String: \"JSON\" TAG Cannot Be Used"},
        {"JSON=no", json_no, json_no, false, "Query String: \"JSON\" TAG Cannot Be Used"},
        {"JSON=no", json_yes, json_yes, false, "Query String: \"JSON\" TAG Cannot Be Used"},
    };
    for (int restriction : {0, 1}) {
        for (const row &r : rows) {
            // Several rows share the query "JSON=no", so a failure has to name the script's choice
            // and the level too.
            SCOPED_TRACE(testing::Message() << r.query << " after " << json_words[r.script] << " at level "
                                            << restriction);
            // The inner script refers to r and does not copy it, which works because request()
            // runs it before this loop step ends.
            kuv_test::outcome result = request(r.query, level(restriction, [&] { kuv_test::settings.json = r.script; }));
            EXPECT_EQ(result.message, r.message);
            EXPECT_EQ(kuv_test::settings.json, r.json);
            // The head must start at false for each row. The "JSON=allow" row follows one that
            // left it true, so a value carried over would show up there.
            EXPECT_EQ(kuv_test::head.json, r.head_json);
        }
    }
}

// A DEBUG pair ends the request with its report, so it shows the state reached by then: Width=3
// before it gives 3, after it the default 5. A later Foo=1 is not reached. At level 1 Width is
// skipped, so 5 is shown, yet a bad Number still ends the request because numbers may be chosen
// there.
TEST(QueryApplication, PairsActInOrderUntilTheFirstThatEndsTheRequest) {
    struct row { const char *query; script before; const char *message; };
    const row rows[] = {
        {"Width=3&DEBUG=Width", level(0), "WIDTH: 3"},
        {"DEBUG=Width&Width=3", level(0), "WIDTH: 5"},
        {"DEBUG=Width&Width=3", level(0, [] { kuv_test::settings.width = 7; }), "WIDTH: 7"},
        {"DEBUG=Width&Foo=1", level(0), "WIDTH: 5"},
        {"Width=0&DEBUG=Width", level(0), "Query String: 0 Is Invalid Width"},
        {"Foo=1&DEBUG=Width", level(0), "Query String: \"Foo\" Is Unknown TAG Name"},
        {"Width=3&DEBUG=Width", level(1), "WIDTH: 5"},
        {"Number=-1", level(1), "Query String: Minus Number -1 Is Used"},
        {"Mode=3&Index=a.idx&DEBUG=Mode", level(0), "MODE: 3"},
        {"Mode=3&Index=a.idx&DEBUG=ind", level(1), "INDEX: \"a.idx\""},
        {"Color=FF0000&DEBUG=C", level(0), "COLOR: Foreground=FF0000, Background=FFFFFF"},
        {"DEBUG=", level(0), "(NULL string)( specified )"},
        // PERIOD only picks which of the location's lines counts: at level 1
        // too, even where the script chose the location.
        {"PERIOD=day&DEBUG=PERIOD", level(1, [] { kuv_test::settings.location = "/top"; }), "PERIOD: \"DAY\""},
        {"PERIOD=Month&DEBUG=PERIOD", level(0), "PERIOD: \"MONTH\""},
        {"PERIOD=year", level(1), "Query String: \"year\" Is Invalid PERIOD"},
        {"DEBUG=TIMEZONE", level(1), "TIMEZONE: \"UTC\""},
    };
    for (const row &r : rows) EXPECT_EQ(request(r.query, r.before).message, r.message) << r.query;
}

// SECRET_TOKEN really is set while the request runs, yet the report must call it not defined.
// REMOTE_HOST shows that a variable of the request itself is reported, as NAME=value, at both
// levels.
TEST(QueryApplication, EnvironmentReportShowsOnlyTheRequestsVariables) {
    const std::map<std::string, std::string> variables = {
        {"SECRET_TOKEN", "hunter2"}, {"REMOTE_HOST", "client.example.org"}};
    for (int restriction : {0, 1}) {
        EXPECT_EQ(request("ENV=SECRET_TOKEN", level(restriction), variables).message,
                  "ENV: \"SECRET_TOKEN\" Is Not Defined");
        EXPECT_EQ(request("ENVironment=REMOTE_HOST", level(restriction), variables).message,
                  "REMOTE_HOST=client.example.org");
    }
}

// Calls debug_out directly, without a query. Short forms select a setting: "D" is the delay and
// "DI" the digits, "I" the index, "INC" and "INIT" the two that need more letters. Words without a
// setting to show, known tags or not, come back as they were written.
TEST(DebugReport, ShowsEachSettingsCurrentValue) {
    struct row { const char *word; const char *message; };
    const row defaults[] = {
        {"ADDRess", "ADDRESS: 0.0.0.0"}, {"A", "ANIMATION: GIF89a animation"},
        {"BROWSER", "BROWSER: \"\""}, {"Color", "COLOR: (Not Present)"},
        {"D", "DELAY: First=0ms, Rest=0ms"}, {"DI", "DIGITS: 0"}, {"HOST", "HOST: \"\""},
        {"INC", "INCREMENT: 1"}, {"I", "INDEX: \"kuv.idx\""}, {"INIT", "INITIAL: 1"},
        {"Location", "LOCATION: (Not Present)"}, {"M", "MODE: 0"}, {"N", "NUMBER: -1"},
        {"O", "OFFSET: 0"}, {"Progress", "PROGRESS: \"NO\""}, {"RAN", "RANDOM: \"NO\""},
        {"REF", "REFERER: \"\""}, {"RESTRICT", "RESTRICTION: 0"}, {"T", "TRANSPARENT: -1"},
        {"U", "UNIT: 0"}, {"W", "WIDTH: 5"}, {"APPEND", "APPEND: \"YES\""}, {"NEWPAGES", "NEWPAGES: 0"},
        {"IF", "IF"}, {"debug", "debug"}, {"env", "env"}, {"xyz", "xyz"}, {"Help", "Help"},
    };
    // One reset serves every row of the first table, so a report that changed the state would
    // disturb the rows after it.
    kuv_test::reset_request_state();
    for (const row &r : defaults)
        EXPECT_EQ(kuv_test::capture([&] { debug_out(kuv_test::settings, kuv_test::env, r.word); }).message, r.message) << r.word;

    // These texts belong to the values assigned below the table. Colours are padded to six
    // upper-case digits, so 0x00AB0C shows as 00AB0C and 0 as 000000.
    const row chosen[] = {
        {"addr", "ADDRESS: 10.0.200.1"}, {"Anim", "ANIMATION: Server Push"},
        {"browser", "BROWSER: \"Lynx/2.8\""},
        {"c", "COLOR: Foreground=00AB0C, Background=000000"},
        {"delay", "DELAY: First=500ms, Rest=100ms"}, {"digits", "DIGITS: 3"},
        {"host", "HOST: \"client.example.org\""}, {"increment", "INCREMENT: -1"},
        {"index", "INDEX: \"sub/site.idx\""}, {"initial", "INITIAL: 1000"},
        {"l", "LOCATION: \"home\""}, {"mode", "MODE: 4"}, {"number", "NUMBER: 123"},
        {"offset", "OFFSET: -3"}, {"p", "PROGRESS: \"YES\""}, {"random", "RANDOM: \"YES\""},
        {"referer", "REFERER: \"http://example.org/\""}, {"restriction", "RESTRICTION: 1"},
        {"t", "TRANSPARENT: 0"}, {"unit", "UNIT: 20"}, {"width", "WIDTH: 10"},
    };
    // A reference, so the assignments reach the same record that debug_out is given. They go past
    // set_control and its range checks, so the values here must be sensible by themselves.
    control &c = kuv_test::settings;
    c.animation = 0; c.foreground = 0x00AB0C; c.background = 0; c.delay_first = 500;
    c.delay_rest = 100; c.digits = 3; c.increment = -1; c.initial = 1000; c.location = "home";
    c.mode = 4; c.number = 123; c.offset = -3; c.progress = 1; c.random = 1; c.restriction = 1;
    c.transparent = 0; c.unit = 20; c.width = 10;
    // The second octet is not assigned and keeps the 0 from the reset, which gives 10.0.200.1.
    kuv_test::env.address[0] = 10; kuv_test::env.address[2] = 200; kuv_test::env.address[3] = 1;
    kuv_test::env.browser = "Lynx/2.8"; kuv_test::env.host = "client.example.org"; kuv_test::env.index = "sub/site.idx";
    kuv_test::env.referer = "http://example.org/";
    for (const row &r : chosen)
        EXPECT_EQ(kuv_test::capture([&] { debug_out(kuv_test::settings, kuv_test::env, r.word); }).message, r.message) << r.word;
}

} // namespace
