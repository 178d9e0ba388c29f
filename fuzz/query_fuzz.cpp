// Fuzz target: arbitrary bytes as the query of a whole request, over a small
// fixed index file whose script reacts to the query's Mode (restriction
// levels, a DEBUG report) and to the referring page.
//
// Input: byte 0 chooses how the query arrives and who asks; the rest is the
// query text.
//   bits 0-1  0: GET (QUERY_STRING), 1: POST (one line of standard input),
//             2: the program argument (no REQUEST_METHOD), 3: GET again
//   bit 2     the program is called nph-kuv.cgi
//   bits 3-4  the client: none, a LAN client from the site's own page, a
//             remote client with another referer, one with odd variables
// A text given through the environment or argv ends at its first NUL.
#include <cstdint>
#include <string>

#include "harness.h"

namespace {

constexpr char fixture[] =
    "#!kuv.cgi fuzz fixture: the query's counter\n"
    "; for every page\n"
    "=Width\n6\n"
    "=JSON\nallow\n"
    "=Location\n/top\n"
    "=IF=Mode\n2\n"
    "=RESTRICTion\n1\n"
    "=ELSIF=Mode\n3\n"
    "=RESTRICTion\n2\n"
    "=ELSIF=Mode\n4\n"
    "=DEBUG\nWidth\n"
    "=ELSIF=ENVironment=HTTP_USER_AGENT\n^Lynx\n"
    "=DIgits\n3\n"
    "=ELSE\n"
    "=DIgits\n1\n"
    "=ENDIF\n"
    "=REFerer\n^http://www\\.example\\.com/\n'^https?://example\\.com/'\n"
    "=Transparent\nyes\n"
    "=ADDRess\n192.168.[0-255].*\n"
    "=Color\n00FF00 000000\n"
    "=COUNTer\n"
    "0000000041 /top\n"
    "0000000007 /diary\n"
    "0000000000 /zero\n";

struct client {
    const char *address, *host, *referer, *browser;
};
constexpr client clients[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {"192.168.1.20", "pc20.example.com", "http://www.example.com/index.html", "Mozilla/4.0"},
    {"10.1.2.3", "far.example.net", "http://elsewhere.example.org/x?y=1", "Lynx/2.8"},
    {"999.1.1.1", "", "", ""},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const std::string index_path = kuv_fuzz::scratch_dir() + "/kuv.idx";
    const uint8_t choice = data[0];
    std::string query(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string text = query.substr(0, query.find('\0'));

    kuv_fuzz::write_file(index_path, reinterpret_cast<const uint8_t *>(fixture),
                         sizeof fixture - 1);
    std::vector<std::pair<std::string, std::string>> variables{
        {"PATH_INFO", "/kuv.idx"}, {"PATH_TRANSLATED", index_path}};
    const client &who = clients[(choice >> 3) & 3];
    if (who.address) variables.push_back({"REMOTE_ADDR", who.address});
    if (who.host) variables.push_back({"REMOTE_HOST", who.host});
    if (who.referer) variables.push_back({"HTTP_REFERER", who.referer});
    if (who.browser) variables.push_back({"HTTP_USER_AGENT", who.browser});

    std::vector<std::string> args{choice & 4 ? "/cgi-bin/nph-kuv.cgi" : "/cgi-bin/kuv.cgi"};
    switch (choice & 3) {
    case 1:
        variables.push_back({"REQUEST_METHOD", "POST"});
        kuv_fuzz::set_stdin(data + 1, size - 1);
        break;
    case 2: args.push_back(text); break;
    default:
        variables.push_back({"REQUEST_METHOD", "GET"});
        variables.push_back({"QUERY_STRING", text});
    }
    kuv_fuzz::set_environment(variables);

    kuv_test::outcome result = kuv_fuzz::run_request(args);
    kuv_fuzz::check_request(result, index_path, fixture);
    return 0;
}
