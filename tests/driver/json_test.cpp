// JSON: the count, and from then on every message but a report, as the
// badge of a badge service's endpoint schema, where the site owner's index
// file says JSON yes, or says allow and the query asks; run against
// build/kuv.cgi as a CGI process, each JSON body checked by a real JSON
// parser against shields.io's schema.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support.h"

namespace {

constexpr char counted[] = "=Location\n/top\n=COUNTer\n0000000041 /top\n";
const std::string allow_index = std::string("#!kuv.cgi\n=JSON\nallow\n") + counted;
const std::string yes_index = std::string("#!kuv.cgi\n=JSON\nyes\n") + counted;

// The JSON badge of a count of `message` in `color`, and of an error.
std::string badge(const std::string &message, const std::string &color = "blue") {
    return "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"" + message + "\",\"color\":\"" + color + "\"}\n";
}
std::string error_badge(const std::string &message) {
    return "{\"schemaVersion\":1,\"label\":\"hits\",\"message\":\"" + message +
           "\",\"color\":\"red\",\"isError\":true}\n";
}

// Reads a JSON body as a badge service would, with Python's parser: the
// bytes must be UTF-8, the value an object with shields.io's endpoint keys
// only, each of its type. Prints the message; exits non-zero otherwise.
constexpr char schema_check[] = R"(
import json, sys
badge = json.loads(sys.stdin.buffer.read().decode('utf-8'))
keys = {'schemaVersion', 'label', 'message', 'color', 'labelColor', 'isError', 'namedLogo',
        'logoSvg', 'logoColor', 'logoWidth', 'style', 'cacheSeconds'}
assert type(badge) is dict, badge
assert set(badge) <= keys, set(badge) - keys
assert type(badge['schemaVersion']) is int and badge['schemaVersion'] == 1, badge
assert type(badge['label']) is str and type(badge['message']) is str, badge
assert type(badge.get('color', '')) is str, badge
assert type(badge.get('isError', False)) is bool, badge
sys.stdout.write(badge['message'])
)";

std::string schema_message(const std::string &body) {
    kuv_test::process_result check =
        kuv_test::run_cgi({{"PATH", "/usr/bin:/bin"}}, {"-c", schema_check}, body, "", "/usr/bin/python3");
    EXPECT_EQ(check.status, 0) << check.err;
    return check.out;
}

struct json_case {
    const char *name;
    std::string index;
    const char *query;
    std::string json;    // the JSON body; empty: a GIF answer
    const char *message; // a GIF answer's message; null: the counter
    int count = 0;       // /top's count in the file after; 0: not looked at
};

const json_case json_cases[] = {
    // Where it is asked for, and where not.
    {"the script says yes", yes_index, "", badge("42"), nullptr, 42},
    {"the script allows, the query asks", allow_index, "JSON=yes", badge("42"), nullptr, 42},
    {"the script allows, the query does not ask", allow_index, "", "", nullptr, 42},
    {"the query takes it back", allow_index, "JSON=YES&JSON=no", "", nullptr, 42},
    {"the query asks after taking it back", allow_index, "JSON=no&JSON=yes", badge("42"), nullptr, 42},
    {"allowed at level 1", "#!kuv.cgi\n=RESTRICTion\n1\n=JSON\nallow\n" + std::string(counted), "JSON=yes",
     badge("42"), nullptr},
    {"a branch says yes", "#!kuv.cgi\n=JSON\nAllow\n=IF=JSON\nallow\n=JSON\nyes\n=ENDIF\n" + std::string(counted), "",
     badge("42"), nullptr, 42},
    {"the script says no", "#!kuv.cgi\n=JSON\nno\n" + std::string(counted), "JSON=yes", "",
     "Query String: \"JSON\" TAG Cannot Be Used", 41},
    {"the script says nothing", std::string("#!kuv.cgi\n") + counted, "JSON=yes", "",
     "Query String: \"JSON\" TAG Cannot Be Used"},
    {"at level 1 the script says nothing", "#!kuv.cgi\n=RESTRICTion\n1\n" + std::string(counted), "JSON=yes", "",
     "Query String: \"JSON\" TAG Cannot Be Used"},
    {"the query cannot hand the choice on", allow_index, "JSON=allow", "",
     "Query String: \"JSON\" TAG Cannot Be Used"},
    {"the query's other word", allow_index, "JSON=maybe", "", "Query String: \"maybe\" Is Invalid JSON"},
    {"the script's other word", "#!kuv.cgi\n=JSON\nsometimes\n" + std::string(counted), "", "",
     "kuv.idx: \"sometimes\" Is Invalid JSON"},
    // The count: the number the counter counts, whole, whatever the picture
    // would be; the Color tag's ink.
    {"Color", allow_index, "JSON=yes&Color=FF00aa,000000", badge("42", "ff00aa"), nullptr},
    {"Offset and Width", allow_index, "JSON=yes&Offset=5&Width=1", badge("42"), nullptr, 42},
    {"a roll", allow_index, "JSON=yes&Progress=yes", badge("42"), nullptr},
    {"a server-push roll", allow_index, "JSON=yes&Progress=yes&ANimation=S", badge("42"), nullptr},
    {"no picture to be too large", allow_index, "JSON=yes&Width=10&Unit=60000", badge("42"), nullptr, 42},
    {"INCrement", allow_index, "JSON=yes&INCrement=-1", badge("40"), nullptr, 40},
    {"PEEK", allow_index, "JSON=yes&PEEK=yes", badge("41"), nullptr, 41},
    // Messages: JSON once JSON is known, the reports always pictures.
    {"a query error after JSON=yes", allow_index, "JSON=yes&Foo=1",
     error_badge("Query String: \\\"Foo\\\" Is Unknown TAG Name"), nullptr, 41},
    {"an error of the count", "#!kuv.cgi\n=JSON\nyes\n=COUNTer\n", "", error_badge("Location Is Not Set"), nullptr},
    {"bytes that are not UTF-8", allow_index, "JSON=yes&%FFx%C3%A9%E9=1",
     error_badge("Query String: \\\"\\u00ffx\xC3\xA9\\u00e9\\\" Is Unknown TAG Name"), nullptr},
    {"a query error before JSON=yes", allow_index, "Foo=1&JSON=yes", "", "Query String: \"Foo\" Is Unknown TAG Name"},
    {"a message before the script", yes_index, "INDex=none.idx", "", "Cannot Open Index File \"none.idx\""},
    {"DEBUG", allow_index, "JSON=yes&DEBUG=JSON", "", "JSON: \"YES\""},
    {"DEBUG of the script's word", allow_index, "DEBUG=JSON", "", "JSON: \"ALLOW\""},
    {"ENVironment", yes_index, "ENVironment=QUERY_STRING", "", "QUERY_STRING=ENVironment=QUERY_STRING"},
    {"Help", yes_index, "Help", "", kuv_test::help_listing},
};

TEST(Json, AnswersWhereTheIndexFileAsksOrAllows) {
    for (const json_case &c : json_cases) {
        SCOPED_TRACE(c.name);
        kuv_test::cgi_site site(c.index.c_str());
        kuv_test::process_result result = site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
        ASSERT_EQ(result.status, 0);
        kuv_test::answer answer = kuv_test::split_answer(result.out);
        if (c.count) {
            EXPECT_NE(site.index().find("00000000" + std::to_string(c.count) + " /top"), std::string::npos);
        }
        if (c.json.empty()) {
            EXPECT_EQ(answer.header, std::string(kuv::gif_content_type) + kuv_test::no_cache_lines);
            kuv_test::decoded_gif gif = kuv_test::decode_gif(answer.body);
            ASSERT_TRUE(gif.ok) << gif.error;
            if (c.message) {
                EXPECT_EQ(kuv_test::read_message(gif.frames[0]), c.message);
            }
            continue;
        }
        EXPECT_EQ(answer.header, std::string(kuv::json_content_type) + kuv_test::no_cache_lines);
        EXPECT_EQ(answer.body, c.json);
        schema_message(answer.body);
    }
}

// REPEAT's cookie rides on a JSON answer's head as on a picture's, and a
// reload within the window that sends it back is not counted.
TEST(Json, RepeatCookieOnTheJsonHead) {
    kuv_test::cgi_site site(("#!kuv.cgi\n=REPEAT\n30\n=JSON\nyes\n" + std::string(counted)).c_str());
    const std::map<std::string, std::string> request = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/kuv.cgi"}};
    kuv_test::answer first = kuv_test::split_answer(site.run(request).out);
    EXPECT_EQ(first.body, badge("42"));
    const std::string head = std::string(kuv::json_content_type) + kuv_test::no_cache_lines + "Set-Cookie: kuv_";
    ASSERT_EQ(first.header.compare(0, head.size(), head), 0) << first.header;
    size_t name = first.header.find("kuv_", head.size() - 4);
    std::string cookie = first.header.substr(name, first.header.find(';', name) - name);
    std::map<std::string, std::string> reload = request;
    reload["HTTP_COOKIE"] = cookie;
    kuv_test::answer second = kuv_test::split_answer(site.run(reload).out);
    EXPECT_EQ(second.header, std::string(kuv::json_content_type) + kuv_test::no_cache_lines);
    EXPECT_EQ(second.body, badge("42"));
    schema_message(second.body);
}

} // namespace
