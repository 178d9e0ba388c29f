// FastCGI records, read and written.
//
// Everything on a FastCGI connection is a record (numbers big-endian):
//
//   byte 0     version          always 1
//   byte 1     type             fastcgi_type
//   bytes 2-3  request id       0 for the management records (GET_VALUES
//                               and its answers), else the request's
//   bytes 4-5  content length   0..65535
//   byte 6     padding length   0..255 zero bytes after the content; we
//                               pad to a multiple of 8, others may not
//   byte 7     reserved
//   then the content, then the padding.
//
// The contents that are not streams:
//
//   BEGIN_REQUEST  role (2 bytes), flags (bit 0: keep the connection),
//                  5 reserved                               8 bytes
//   END_REQUEST    application status (4 bytes), protocol status,
//                  3 reserved                               8 bytes
//   UNKNOWN_TYPE   the type not understood, 7 reserved     8 bytes
//   ABORT_REQUEST  nothing
//
// PARAMS, STDIN, STDOUT, STDERR and DATA are streams: each is the content
// of its records in order, and an empty record ends it. The PARAMS stream,
// GET_VALUES and GET_VALUES_RESULT hold name-value pairs:
//
//   name length, value length, name bytes, value bytes
//
// where each length is one byte 0..127, or four bytes with the top bit of
// the first set and the other 31 bits the length.
#include "fastcgi/records.h"

namespace kuv {


fastcgi_header read_fastcgi_header(const unsigned char *bytes) {
    fastcgi_header header;
    header.version = bytes[0];
    header.type = bytes[1];
    header.request_id = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    header.content_length = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    header.padding_length = bytes[6];
    return header;
}

static void put_byte(std::string &out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
}

// The header in one append: a byte at a time, each with its own check of
// the string's room, cost the answer's records more than their content.
void append_record(std::string &out, fastcgi_type type, uint16_t request_id,
                   std::string_view content) {
    size_t padding = (8 - content.size() % 8) % 8;
    const char header[fastcgi_header_size] = {
        static_cast<char>(fastcgi_version),
        static_cast<char>(type),
        static_cast<char>(request_id >> 8),
        static_cast<char>(request_id),
        static_cast<char>(content.size() >> 8),
        static_cast<char>(content.size()),
        static_cast<char>(padding),
        0, // reserved
    };
    constexpr char zeros[8] = {};
    out.append(header, sizeof header);
    out.append(content);
    out.append(zeros, padding);
}

void append_stdout(std::string &out, uint16_t request_id, std::string_view data) {
    while (!data.empty()) {
        std::string_view piece = data.substr(0, fastcgi_longest_content);
        append_record(out, fastcgi_type::stdout_stream, request_id, piece);
        data.remove_prefix(piece.size());
    }
}

void append_stdout_end(std::string &out, uint16_t request_id) {
    append_record(out, fastcgi_type::stdout_stream, request_id, {});
}

void append_end_request(std::string &out, uint16_t request_id, uint32_t app_status,
                        fastcgi_status status) {
    const char body[8] = {
        static_cast<char>(app_status >> 24), static_cast<char>(app_status >> 16),
        static_cast<char>(app_status >> 8),  static_cast<char>(app_status),
        static_cast<char>(status),           0, 0, 0, // reserved
    };
    append_record(out, fastcgi_type::end_request, request_id, {body, sizeof body});
}

static void put_length(std::string &out, size_t length) {
    if (length < 128) {
        put_byte(out, static_cast<unsigned>(length));
        return;
    }
    put_byte(out, static_cast<unsigned>(length >> 24) | 0x80); // four-byte form
    put_byte(out, static_cast<unsigned>(length >> 16));
    put_byte(out, static_cast<unsigned>(length >> 8));
    put_byte(out, static_cast<unsigned>(length));
}

void append_name_value(std::string &out, std::string_view name, std::string_view value) {
    put_length(out, name.size());
    put_length(out, value.size());
    out.append(name);
    out.append(value);
}

// A length at `at`, moving `at` past it; false when its bytes are not all
// there. A four-byte length is at most 2^31 - 1, which size_t holds.
static bool read_length(std::string_view text, size_t &at, size_t &length) {
    if (at >= text.size()) return false;
    auto first = static_cast<unsigned char>(text[at]);
    if (first < 128) {
        length = first;
        at += 1;
        return true;
    }
    if (text.size() - at < 4) return false;
    length = size_t{first & 0x7Fu} << 24 | size_t{static_cast<unsigned char>(text[at + 1])} << 16 |
             size_t{static_cast<unsigned char>(text[at + 2])} << 8 |
             size_t{static_cast<unsigned char>(text[at + 3])};
    at += 4;
    return true;
}

bool read_name_value(std::string_view text, size_t &at, std::string_view &name,
                     std::string_view &value) {
    size_t next = at, name_length = 0, value_length = 0;
    if (!read_length(text, next, name_length) || !read_length(text, next, value_length))
        return false;
    // Each length against what is left, before any sum of them is formed.
    size_t left = text.size() - next;
    if (name_length > left || value_length > left - name_length) return false;
    name = text.substr(next, name_length);
    value = text.substr(next + name_length, value_length);
    at = next + name_length + value_length;
    return true;
}

} // namespace kuv
