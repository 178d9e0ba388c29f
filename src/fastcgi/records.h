// FastCGI records: the header, the name-value pairs, and the writers of the
// records a responder sends. The byte layout of every field is drawn once,
// at the top of records.cpp. Nothing here allocates beyond the caller's
// string, and nothing ends the request or the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kuv {

enum class fastcgi_type : uint8_t {
    begin_request = 1, abort_request = 2, end_request = 3, params = 4, stdin_stream = 5,
    stdout_stream = 6, stderr_stream = 7, data = 8, get_values = 9, get_values_result = 10,
    unknown_type = 11,
};
enum class fastcgi_status : uint8_t { // END_REQUEST's protocol status
    request_complete = 0, cant_mpx_conn = 1, overloaded = 2, unknown_role = 3,
};
constexpr uint8_t fastcgi_version = 1;
constexpr uint16_t fastcgi_responder = 1; // BEGIN_REQUEST's role
constexpr uint8_t fastcgi_keep_conn = 1;  // BEGIN_REQUEST's flags
constexpr size_t fastcgi_header_size = 8;
constexpr size_t fastcgi_longest_content = 65535;

struct fastcgi_header {
    uint8_t version, type;
    uint16_t request_id, content_length;
    uint8_t padding_length;
};
// The header in the 8 bytes at bytes. The version is not checked here.
fastcgi_header read_fastcgi_header(const unsigned char *bytes);

// Appends one record: the header, content, and zero bytes to the next
// multiple of 8. REQUIRES: content.size() <= fastcgi_longest_content.
void append_record(std::string &out, fastcgi_type type, uint16_t request_id,
                   std::string_view content);

// Appends data as STDOUT records of at most 65535 bytes each. Empty data
// appends nothing: an empty STDOUT record would end the stream.
void append_stdout(std::string &out, uint16_t request_id, std::string_view data);
// Appends the empty STDOUT record that ends the stream.
void append_stdout_end(std::string &out, uint16_t request_id);
void append_end_request(std::string &out, uint16_t request_id, uint32_t app_status,
                        fastcgi_status status);

// Appends one name-value pair, each length in 1 byte below 128, else in 4.
// REQUIRES: both lengths below 2^31.
void append_name_value(std::string &out, std::string_view name, std::string_view value);
// Reads the pair at `at` of text into views of text and moves `at` past it.
// False, with `at` and the views unchanged, when the pair's lengths or bytes
// run past the end of text: every length is checked against what is left
// before it is used.
bool read_name_value(std::string_view text, size_t &at, std::string_view &name,
                     std::string_view &value);

} // namespace kuv
