// Fuzz target: arbitrary bytes as what a web server sends on one FastCGI
// connection, fed to the reader in pieces whose sizes come from the input,
// served as a worker would serve them. After every call the reader's state
// must lie within its bounds, its output must be whole records of the kinds
// a responder sends, and what waits in pending must be under one record
// once every whole record is consumed.
//
// Input: byte 0: bits 0-3 the number n of piece sizes that follow, 0 for
// the whole input in one piece; bit 4 lowered bounds, given by the next four
// bytes (PARAMS bytes / 8, variables, STDIN kept / 4, STDIN bytes / 16), so
// that small inputs reach them; bit 5 a caller that reads on while it
// serves (it ends a ready request only when it is aborted or the input
// ends) instead of ending it at once. Then n bytes, each a piece size less
// one, used in turn; the rest is the connection's bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/reader.h"
#include "fastcgi/records.h"
#include "harness.h"

namespace {

constexpr size_t longest_record = kuv::fastcgi_header_size + kuv::fastcgi_longest_content + 255;

struct connection {
    kuv::fastcgi_reader reader;
    bool reads_while_serving = false, serving = false, ended = false;
};

void check_request(const kuv::fastcgi_reader &reader) {
    const kuv::fastcgi_request &request = reader.request;
    const kuv::fastcgi_bounds &bounds = reader.bounds;
    if (!request.variables.empty() && request.variables.back() != '\0')
        kuv_fuzz::finding("the variables do not end in a NUL");
    size_t variables = 0, params_bytes = 0;
    for (std::string_view rest = request.variables; !rest.empty(); ++variables) {
        std::string_view entry = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(entry.size() + 1);
        size_t equals = entry.find('=');
        if (equals == 0 || equals == entry.npos)
            kuv_fuzz::finding("a variable without a name: " + std::string(entry));
        params_bytes += entry.size();
    }
    if (variables > bounds.variables) kuv_fuzz::finding("more variables than the bound");
    if (params_bytes > bounds.params_bytes || request.params_stream.size() > bounds.params_bytes)
        kuv_fuzz::finding("more PARAMS bytes than the bound");
    if (request.stdin_length > bounds.stdin_bytes) kuv_fuzz::finding("more STDIN than the bound");
    if (request.stdin_data.size() != std::min(request.stdin_length, bounds.stdin_kept))
        kuv_fuzz::finding("STDIN kept is not its first stdin_kept bytes");
    if (request.stage == kuv::fastcgi_stage::ready && !(request.params_ended && request.stdin_ended))
        kuv_fuzz::finding("ready before both streams ended");
    if ((request.id == 0) != (request.stage == kuv::fastcgi_stage::idle))
        kuv_fuzz::finding("an active request without an id, or an id without one");
    if (reader.closed && (request.id != 0 || !reader.pending.empty()))
        kuv_fuzz::finding("a closed connection still holds a request or bytes");
}

// The output holds whole records of the types a responder sends, padded.
void check_output(const std::string &output) {
    for (size_t at = 0; at < output.size();) {
        if (output.size() - at < kuv::fastcgi_header_size) kuv_fuzz::finding("a cut record header in output");
        auto header = kuv::read_fastcgi_header(reinterpret_cast<const unsigned char *>(output.data() + at));
        size_t size = kuv::fastcgi_header_size + header.content_length + header.padding_length;
        auto type = static_cast<kuv::fastcgi_type>(header.type);
        bool fixed = type == kuv::fastcgi_type::end_request || type == kuv::fastcgi_type::unknown_type;
        bool management = type == kuv::fastcgi_type::get_values_result || type == kuv::fastcgi_type::unknown_type;
        if (header.version != 1 || size % 8 != 0 || size > output.size() - at)
            kuv_fuzz::finding("a malformed record in output");
        if (!fixed && !management && type != kuv::fastcgi_type::stdout_stream)
            kuv_fuzz::finding("output holds a type a responder never sends");
        if ((fixed && header.content_length != 8) || (management != (header.request_id == 0)))
            kuv_fuzz::finding("a reply of the wrong length or request id");
        at += size;
    }
}

// Serves or ends the request as the event asks; false once the connection
// is to be closed.
bool serve(connection &conn, kuv::fastcgi_event event) {
    kuv::fastcgi_reader &reader = conn.reader;
    if (event == kuv::fastcgi_event::request_ready) {
        if (conn.serving) kuv_fuzz::finding("a second request ready before the first ended");
        kuv::append_stdout(reader.output, reader.request.id, "Content-type: image/gif\n\nGIF89a");
        conn.serving = true;
        if (conn.reads_while_serving) return true;
    }
    if (event == kuv::fastcgi_event::request_ready || event == kuv::fastcgi_event::request_aborted) {
        conn.serving = false;
        return kuv::end_fastcgi_request(reader, 0);
    }
    return event != kuv::fastcgi_event::close_connection;
}

// One feed and the calls that follow its events; false once closed.
bool feed(connection &conn, const uint8_t *data, size_t size) {
    kuv::fastcgi_reader &reader = conn.reader;
    size_t offered = reader.pending.size() + size;
    kuv::fastcgi_event event = kuv::feed_fastcgi(reader, data, size);
    for (;;) {
        check_request(reader);
        // Each reply answers at least 8 bytes fed with at most twice as many.
        if (reader.output.size() > 2 * offered + 8) kuv_fuzz::finding("more output than input");
        bool open = serve(conn, event);
        check_output(reader.output);
        reader.output.clear();
        if (!open) return false;
        if (event == kuv::fastcgi_event::need_more) break;
        offered = reader.pending.size();
        event = kuv::feed_fastcgi(reader, nullptr, 0);
    }
    if (reader.pending.size() >= longest_record) kuv_fuzz::finding("a whole record left pending");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return -1;
    connection conn;
    size_t pieces = data[0] & 15, at = 1;
    if (data[0] & 0x10) {
        if (size - at < 4) return -1;
        conn.reader.bounds = {size_t{data[at]} * 8, data[at + 1], size_t{data[at + 2]} * 4,
                              size_t{data[at + 3]} * 16};
        at += 4;
    }
    conn.reads_while_serving = (data[0] & 0x20) != 0;
    if (size - at < pieces) return -1;
    std::vector<size_t> piece_sizes(data + at, data + at + pieces);
    at += pieces;
    bool open = true;
    for (size_t turn = 0; open && at < size; ++turn) {
        size_t piece = pieces == 0 ? size - at : std::min(piece_sizes[turn % pieces] + 1, size - at);
        open = feed(conn, data + at, piece);
        at += piece;
    }
    if (open && conn.serving) {
        kuv::end_fastcgi_request(conn.reader, 0);
        check_output(conn.reader.output);
    }
    return 0;
}
