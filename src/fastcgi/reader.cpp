// The reader of one FastCGI connection (records.cpp draws the records).
//
// A record is taken only when all of it is pending, so that no record is
// ever half handled; the version is checked as soon as a header is there,
// so that a connection speaking something else is closed at once. A record
// is at most 8 + 65535 + 255 bytes, which bounds what is left pending once
// every whole record is consumed.
//
// What a record does, by its request id:
//   0                  a management record: GET_VALUES is answered, any
//                      other type gets UNKNOWN_TYPE
//   not active         BEGIN_REQUEST starts a request (or is refused when
//                      one is active or the role is not responder); any
//                      other record is ignored
//   the active one     PARAMS and STDIN are gathered, ABORT_REQUEST aborts;
//                      any other record, a second BEGIN_REQUEST or a stream
//                      record after its stream's end closes the connection
#include "fastcgi/reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "fastcgi/records.h"

namespace kuv {

constexpr size_t begin_body_size = 8;

// Forgets the request and frees what it held: assigning a fresh one would
// keep the strings' buffers.
static void forget_request(fastcgi_request &request) {
    fastcgi_request fresh;
    std::swap(request, fresh);
}

// The connection ends here: a protocol error, or a request refused that did
// not ask to keep it.
static fastcgi_event end_connection(fastcgi_reader &reader) {
    reader.closed = true;
    return fastcgi_event::close_connection;
}

// GET_VALUES_RESULT: the variables asked for that we know, each once, in
// the order asked; values the server sends with a name are ignored.
static fastcgi_event answer_get_values(fastcgi_reader &reader, std::string_view content) {
    constexpr std::string_view names[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
    const std::string values[] = {std::to_string(reader.max_connections),
                                  std::to_string(reader.max_requests),
                                  "0"}; // one request at a time per connection
    bool answered[3] = {};
    std::string result;
    for (size_t at = 0; at < content.size();) {
        std::string_view name, value;
        if (!read_name_value(content, at, name, value)) return end_connection(reader);
        for (int i = 0; i < 3; ++i) {
            if (name != names[i] || answered[i]) continue;
            answered[i] = true;
            append_name_value(result, names[i], values[i]);
        }
    }
    append_record(reader.output, fastcgi_type::get_values_result, 0, result);
    return fastcgi_event::need_more;
}

static fastcgi_event management_record(fastcgi_reader &reader, const fastcgi_header &header,
                                       std::string_view content) {
    if (header.type == static_cast<uint8_t>(fastcgi_type::get_values))
        return answer_get_values(reader, content);
    const char body[8] = {static_cast<char>(header.type)}; // type, 7 reserved
    append_record(reader.output, fastcgi_type::unknown_type, 0, {body, sizeof body});
    return fastcgi_event::need_more;
}

static fastcgi_event begin_request(fastcgi_reader &reader, uint16_t id, std::string_view content) {
    if (content.size() != begin_body_size) return end_connection(reader);
    fastcgi_request &request = reader.request;
    if (id == request.id) return end_connection(reader); // it is active already
    if (request.id != 0) {
        // The active request goes on; this one is refused, and its flags
        // cannot close a connection that the other still uses.
        append_end_request(reader.output, id, 0, fastcgi_status::cant_mpx_conn);
        return fastcgi_event::need_more;
    }
    auto role = static_cast<uint16_t>(static_cast<unsigned char>(content[0]) << 8 |
                                      static_cast<unsigned char>(content[1]));
    bool keep_connection = (static_cast<unsigned char>(content[2]) & fastcgi_keep_conn) != 0;
    if (role != fastcgi_responder) {
        append_end_request(reader.output, id, 0, fastcgi_status::unknown_role);
        return keep_connection ? fastcgi_event::need_more : end_connection(reader);
    }
    forget_request(request);
    request.id = id;
    request.stage = fastcgi_stage::receiving;
    request.keep_connection = keep_connection;
    return fastcgi_event::need_more;
}

static fastcgi_event ready_when_whole(fastcgi_request &request) {
    if (!request.params_ended || !request.stdin_ended) return fastcgi_event::need_more;
    request.stage = fastcgi_stage::ready;
    return fastcgi_event::request_ready;
}

// The PARAMS stream, whole and within its bound, decoded in place into the
// request's variables: no allocation for each of the twenty or thirty a
// server sends. An entry never overtakes the pair it is read from, nor the
// pairs after it: a pair's two lengths take at least two bytes, as many as
// its entry's '=' and NUL. False when a pair runs past the stream's end or
// there are too many.
static bool decode_params(fastcgi_request &request, const fastcgi_bounds &bounds) {
    std::string &stream = request.params_stream;
    const std::string_view pairs = stream;
    char *entry = stream.data();
    size_t count = 0;
    for (size_t at = 0; at < pairs.size();) {
        std::string_view name, value;
        if (!read_name_value(pairs, at, name, value)) return false;
        // Two scans of the name: find_first_of would scan the set once for
        // every byte of it.
        if (name.empty() || name.find('=') != name.npos || name.find('\0') != name.npos)
            continue;
        if (count++ >= bounds.variables) return false;
        value = value.substr(0, value.find('\0'));
        memmove(entry, name.data(), name.size());
        entry += name.size();
        *entry++ = '=';
        memmove(entry, value.data(), value.size());
        entry += value.size();
        *entry++ = '\0';
    }
    stream.resize(static_cast<size_t>(entry - stream.data()));
    request.variables.swap(stream); // the stream keeps the empty string
    return true;
}

static fastcgi_event params_record(fastcgi_reader &reader, std::string_view content) {
    fastcgi_request &request = reader.request;
    if (request.params_ended) return end_connection(reader);
    if (!content.empty()) {
        size_t bound = reader.bounds.params_bytes, held = request.params_stream.size();
        if (held > bound || content.size() > bound - held) return end_connection(reader);
        request.params_stream.append(content);
        return fastcgi_event::need_more;
    }
    request.params_ended = true;
    if (!decode_params(request, reader.bounds)) return end_connection(reader);
    return ready_when_whole(request);
}

static fastcgi_event stdin_record(fastcgi_reader &reader, std::string_view content) {
    fastcgi_request &request = reader.request;
    if (request.stdin_ended) return end_connection(reader);
    if (content.empty()) {
        request.stdin_ended = true;
        return ready_when_whole(request);
    }
    size_t bound = reader.bounds.stdin_bytes, kept = reader.bounds.stdin_kept;
    if (request.stdin_length > bound || content.size() > bound - request.stdin_length)
        return end_connection(reader);
    request.stdin_length += content.size();
    if (request.stdin_data.size() < kept)
        request.stdin_data.append(content.substr(0, kept - request.stdin_data.size()));
    return fastcgi_event::need_more;
}

static fastcgi_event request_record(fastcgi_reader &reader, const fastcgi_header &header,
                                    std::string_view content) {
    fastcgi_request &request = reader.request;
    // Records of an aborted request that were under way are ignored too.
    if (header.request_id != request.id || request.stage == fastcgi_stage::aborted)
        return fastcgi_event::need_more;
    switch (static_cast<fastcgi_type>(header.type)) {
    case fastcgi_type::abort_request:
        request.stage = fastcgi_stage::aborted;
        return fastcgi_event::request_aborted;
    case fastcgi_type::params:
        if (request.stage != fastcgi_stage::receiving) return end_connection(reader);
        return params_record(reader, content);
    case fastcgi_type::stdin_stream:
        if (request.stage != fastcgi_stage::receiving) return end_connection(reader);
        return stdin_record(reader, content);
    default:
        return end_connection(reader); // a type no web server sends a responder
    }
}

static fastcgi_event take_record(fastcgi_reader &reader, const fastcgi_header &header,
                                 std::string_view content) {
    if (header.request_id == 0) return management_record(reader, header, content);
    if (header.type == static_cast<uint8_t>(fastcgi_type::begin_request))
        return begin_request(reader, header.request_id, content);
    return request_record(reader, header, content);
}

fastcgi_event feed_fastcgi(fastcgi_reader &reader, const void *data, size_t size) {
    if (reader.closed) return fastcgi_event::close_connection;
    if (size > 0) reader.pending.append(static_cast<const char *>(data), size);
    fastcgi_event event = fastcgi_event::need_more;
    size_t at = 0;
    while (event == fastcgi_event::need_more &&
           reader.pending.size() - at >= fastcgi_header_size) {
        const char *record = reader.pending.data() + at;
        fastcgi_header header = read_fastcgi_header(reinterpret_cast<const unsigned char *>(record));
        if (header.version != fastcgi_version) {
            event = end_connection(reader);
            break;
        }
        size_t record_size = fastcgi_header_size + header.content_length + header.padding_length;
        if (reader.pending.size() - at < record_size) break;
        at += record_size;
        event = take_record(reader, header, {record + fastcgi_header_size, header.content_length});
    }
    reader.pending.erase(0, at);
    if (reader.closed) { // nothing of the connection is needed any more
        std::string().swap(reader.pending);
        forget_request(reader.request);
    }
    return event;
}

bool end_fastcgi_request(fastcgi_reader &reader, uint32_t app_status) {
    fastcgi_request &request = reader.request;
    if (request.id == 0) return !reader.closed;
    append_stdout_end(reader.output, request.id);
    append_end_request(reader.output, request.id, app_status, fastcgi_status::request_complete);
    bool keep_connection = request.keep_connection;
    forget_request(request);
    if (!keep_connection) reader.closed = true;
    return keep_connection;
}

void fastcgi_environment(std::string &variables, std::vector<char *> &environment) {
    environment.clear();
    char *entry = variables.data(), *end = entry + variables.size();
    for (; entry < end; entry += strlen(entry) + 1) environment.push_back(entry);
    environment.push_back(nullptr);
}

} // namespace kuv
