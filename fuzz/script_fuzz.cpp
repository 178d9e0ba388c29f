// Fuzz target: arbitrary bytes as the index file of a whole request (header,
// script, counter lines), rewritten before every run, with an empty query
// from a fixed client whose address, host, referer and browser the script's
// conditions can test.
#include <cstdint>
#include <string>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string index_path = kuv_fuzz::scratch_dir() + "/site.idx";
    kuv_fuzz::write_file(index_path, data, size);
    kuv_fuzz::set_environment({
        {"REQUEST_METHOD", "GET"},
        {"QUERY_STRING", ""},
        {"PATH_INFO", "/site.idx"},
        {"PATH_TRANSLATED", index_path},
        {"REMOTE_ADDR", "192.168.1.20"},
        {"REMOTE_HOST", "pc20.example.com"},
        {"HTTP_REFERER", "http://www.example.com/diary/index.html"},
        {"HTTP_USER_AGENT", "Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)"},
        {"KUV_SECTION", "diary"},
    });
    kuv_test::outcome result = kuv_fuzz::run_request({"/cgi-bin/kuv.cgi"});
    kuv_fuzz::check_request(result, index_path,
                            std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
