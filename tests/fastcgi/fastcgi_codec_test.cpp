// The FastCGI codec: records as a web server sends them, fed whole and in
// pieces; name-value pairs at their bounds; the replies the reader makes at
// once; the writers, read back. The records here are written out byte by
// byte, not with the codec's writers, so that a fault in both cannot hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fastcgi/reader.h"
#include "fastcgi/records.h"

namespace kuv {
// GoogleTest finds this by argument-dependent lookup, which is why it sits in namespace kuv and
// not in the anonymous one; failures then show an event by name. The array is indexed by the
// enum's value, so its names must stay in the order of fastcgi_event, and a new event needs a name
// here or the index runs past the end.
void PrintTo(fastcgi_event event, std::ostream *out) {
    const char *names[] = {"need_more", "request_ready", "request_aborted", "close_connection"};
    *out << names[static_cast<int>(event)];
}
} // namespace kuv

namespace {

using kuv::fastcgi_event;
using kuv::fastcgi_type;

// Plain uint8_t constants, so that they go into record() and compare with a decoded type without a
// cast. Some carry a suffix because abort is a C library function and stdin and stdout are macros.
enum : uint8_t { begin = 1, abort_type = 2, end = 3, params = 4, stdin_type = 5, stdout_type = 6,
                 data_type = 8, get_values = 9, get_values_result = 10, unknown_type = 11 };

// Builds one record from a header of eight bytes, the content and the padding. A negative padding
// asks for the usual fill to a multiple of 8, while 0 to 255 is taken as given, for the tests of
// unusual padding. The content must not exceed 65535 bytes, the most its two length bytes can
// tell.
std::string record(uint8_t type, uint16_t id, const std::string &content, int padding = -1,
                   uint8_t version = 1) {
    // The outer % 8 turns a full 8 into none: content of 5 bytes gets 3 of padding, content of 8
    // or 0 bytes gets 0.
    if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
    // Id and content length go high byte first: 300 bytes of content are written as 1, 44. The
    // last header byte is reserved.
    std::string out = {static_cast<char>(version), static_cast<char>(type),
                       static_cast<char>(id >> 8), static_cast<char>(id),
                       static_cast<char>(content.size() >> 8), static_cast<char>(content.size()),
                       static_cast<char>(padding), 0};
    return out + content + std::string(static_cast<size_t>(padding), '\0');
}

// The content is the role in two bytes, a flags byte whose lowest bit asks to keep the connection,
// and five reserved bytes: eight in all, so no padding follows. Role 1 is the responder.
std::string begin_record(uint16_t id, uint16_t role = 1, bool keep = true) {
    return record(begin, id, {static_cast<char>(role >> 8), static_cast<char>(role),
                              static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0});
}

// The top bit of the first byte marks the four-byte form, so one byte serves up to 127 alone. 300
// becomes 0x80 0x00 0x01 0x2c. The caller picks the form, which lets a test write a short length
// in four bytes.
std::string length_bytes(size_t length, bool four_bytes) {
    if (!four_bytes) return std::string(1, static_cast<char>(length));
    return {static_cast<char>(length >> 24 | 0x80), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

// Both lengths come before both texts, and each picks its form by its own size: ("N", "1") is 1,
// 1, 'N', '1', while a value of 128 bytes takes a four-byte length even beside a short name.
std::string pair(const std::string &name, const std::string &value) {
    return length_bytes(name.size(), name.size() > 127) +
           length_bytes(value.size(), value.size() > 127) + name + value;
}

// A stream's content as records of at most `most` bytes, then the empty one.
std::string stream(uint8_t type, uint16_t id, const std::string &content, size_t most = 65535) {
    std::string out;
    // Ten bytes with most at 3 go out as 3, 3, 3 and 1. Empty content skips the loop, so no empty
    // record is written before the closing one, where it would end the stream early.
    for (size_t at = 0; at < content.size(); at += most) out += record(type, id, content.substr(at, most));
    return out + record(type, id, "");
}

std::string whole_request(uint16_t id, const std::string &pairs, const std::string &body = "",
                          bool keep = true) {
    // The order a web server normally uses. Both streams need their empty closing record before
    // the request can be ready, so an empty body still sends one STDIN record.
    return begin_record(id, 1, keep) + stream(params, id, pairs) + stream(stdin_type, id, body);
}

// Feeds bytes in pieces of `piece` bytes; the events other than need_more,
// and need_more last when the bytes end with nothing to report.
std::vector<fastcgi_event> feed(kuv::fastcgi_reader &reader, const std::string &bytes,
                                size_t piece = 0) {
    // A piece of 0 means all at once: a step longer than the bytes makes the loop run a single
    // time.
    if (piece == 0) piece = bytes.size() + 1;
    std::vector<fastcgi_event> events;
    fastcgi_event event = fastcgi_event::need_more;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // Feeding goes on after an event, as a server's socket would, so later pieces can add
        // further events to the list.
        event = kuv::feed_fastcgi(reader, bytes.data() + at, std::min(piece, bytes.size() - at));
        if (event != fastcgi_event::need_more) events.push_back(event);
    }
    // need_more therefore stands in the list at most once, at its end. A list of exactly one
    // request_ready says that the request became ready with the last piece, neither earlier nor
    // later.
    if (event == fastcgi_event::need_more) events.push_back(event);
    return events;
}

// One decoded record without its padding; the management test also uses it for the reply it
// expects.
struct written {
    uint8_t type;
    uint16_t id;
    std::string content;
};

// Splits what the codec wrote into records, checking each header and its
// padding on the way.
std::vector<written> records_of(const std::string &out) {
    std::vector<written> found;
    for (size_t at = 0; at < out.size();) {
        // ASSERT macros need a function that returns void, so each size check here is an EXPECT
        // followed by a break, which stops the walk before it reads past the end of out.
        EXPECT_GE(out.size() - at, kuv::fastcgi_header_size);
        if (out.size() - at < kuv::fastcgi_header_size) break;
        // The header is read with the codec's own function; FixedRecordsByteForByte compares
        // written headers with literal bytes, so the two do not rest on each other alone.
        auto header = kuv::read_fastcgi_header(reinterpret_cast<const unsigned char *>(out.data() + at));
        EXPECT_EQ(header.version, 1);
        // The header is eight bytes itself, so this keeps the start of the next record on a
        // multiple of 8: content of 6 bytes must carry 2 of padding.
        EXPECT_EQ((header.content_length + header.padding_length) % 8, 0) << "padded to 8";
        size_t size = kuv::fastcgi_header_size + header.content_length + header.padding_length;
        EXPECT_LE(size, out.size() - at);
        if (size > out.size() - at) break;
        EXPECT_EQ(out.substr(at + 8 + header.content_length, header.padding_length),
                  std::string(header.padding_length, '\0'));
        found.push_back({header.type, header.request_id, out.substr(at + 8, header.content_length)});
        at += size;
    }
    return found;
}

// END_REQUEST's content: the application status in four bytes, high byte first, the protocol
// status, and three reserved bytes. The protocol statuses used below are 0 for a completed
// request, 1 for one that can't be multiplexed and 3 for an unknown role.
std::string end_body(uint32_t app_status, uint8_t protocol_status) {
    return {static_cast<char>(app_status >> 24), static_cast<char>(app_status >> 16),
            static_cast<char>(app_status >> 8), static_cast<char>(app_status),
            static_cast<char>(protocol_status), 0, 0, 0};
}

// The request's variables as fastcgi_environment points at them.
std::vector<std::string> params_of(kuv::fastcgi_request &request) {
    std::vector<char *> environment;
    // The list is laid out as execve takes it, with a closing null that is left out of the result.
    // The pointers lead into request.variables, so they are copied into strings while the request
    // still holds them.
    kuv::fastcgi_environment(request.variables, environment);
    EXPECT_EQ(environment.back(), nullptr);
    return {environment.begin(), environment.end() - 1};
}

// The same four variables as cgi_pairs below, in the form a program's environment has them; a
// change to one must be made in the other. They include a value with an '=' of its own and an
// empty value, which must still appear as "HTTP_COOKIE=".
const std::vector<std::string> cgi_params = {"REQUEST_METHOD=GET", "QUERY_STRING=Mode=1",
                                             "SCRIPT_NAME=/kuv.cgi", "HTTP_COOKIE="};
const std::string cgi_pairs = pair("REQUEST_METHOD", "GET") + pair("QUERY_STRING", "Mode=1") +
                              pair("SCRIPT_NAME", "/kuv.cgi") + pair("HTTP_COOKIE", "");

TEST(FastcgiReader, WholeRequestInPiecesOfAnySize) {
    const std::string long_value(300, 'v'); // a four-byte value length
    struct row { const char *what; std::string bytes; std::vector<std::string> params; std::string body; bool keep; };
    const std::vector<row> rows = {
        {"plain", whole_request(1, cgi_pairs), cgi_params, "", true},
        {"body, no keep", whole_request(7, cgi_pairs, "a=1\nb=2", false), cgi_params, "a=1\nb=2", false},
        {"no params", whole_request(65535, ""), {}, "", true},
        {"long value", whole_request(2, pair("HTTP_REFERER", long_value)), {"HTTP_REFERER=" + long_value}, "", true},
        {"four-byte form of a short length",
         whole_request(2, length_bytes(1, true) + length_bytes(2, true) + "AVV"), {"A=VV"}, "", true},
        // A pair cut across records, inside its length bytes and inside its
        // name; the empty PARAMS record alone ends the stream.
        {"pairs across records", begin_record(3) + stream(params, 3, cgi_pairs + pair("X", long_value), 3) +
                                     stream(stdin_type, 3, "body", 1),
         {cgi_params[0], cgi_params[1], cgi_params[2], cgi_params[3], "X=" + long_value}, "body", true},
        {"padding of any length", begin_record(4) + record(params, 4, cgi_pairs, 0) + record(params, 4, "", 255) +
                                      record(stdin_type, 4, "xy", 13) + record(stdin_type, 4, "", 1),
         cgi_params, "xy", true},
        {"STDIN before PARAMS ends", begin_record(5) + record(stdin_type, 5, "early") + record(stdin_type, 5, "") +
                                         stream(params, 5, cgi_pairs),
         cgi_params, "early", true},
        {"records for other ids ignored",
         record(params, 9, "junk") + record(stdin_type, 9, "") + record(abort_type, 9, "") + record(42, 9, "x") +
             begin_record(6) + record(params, 2, "\xff") + stream(params, 6, cgi_pairs) + stream(stdin_type, 6, ""),
         cgi_params, "", true},
    };
    for (const row &r : rows) {
        // The sizes lie around the header's eight bytes: 1 and 3 cut headers apart, 8 hands over a
        // header alone, 9 ends one byte into what follows, and 0 sends everything in one call.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{4096}}) {
            SCOPED_TRACE(std::string(r.what) + ", pieces of " + std::to_string(piece));
            kuv::fastcgi_reader reader;
            // One event in all: a reader that reported the request before its last bytes, the
            // padding included, would give a second event for the pieces still to come.
            ASSERT_EQ(feed(reader, r.bytes, piece), std::vector{fastcgi_event::request_ready});
            EXPECT_EQ(params_of(reader.request), r.params);
            EXPECT_EQ(reader.request.stdin_data, r.body);
            EXPECT_EQ(reader.request.stdin_length, r.body.size());
            EXPECT_EQ(reader.request.keep_connection, r.keep);
            // Nothing is answered while a request is read, not even for records with another id,
            // and no byte is left over.
            EXPECT_EQ(reader.output, "");
            EXPECT_EQ(reader.pending, "");
        }
    }
}

TEST(FastcgiReader, RequestsOneAfterAnotherOnAKeptConnection) {
    kuv::fastcgi_reader reader;
    std::string second = whole_request(1, pair("N", "2"), "", false);
    // Both in one piece: the second waits until the first has ended.
    ASSERT_EQ(feed(reader, whole_request(1, pair("N", "1")) + second), std::vector{fastcgi_event::request_ready});
    EXPECT_EQ(params_of(reader.request), std::vector<std::string>{"N=1"});
    // The reader holds one request at a time, so the bytes after a ready request must stay in
    // pending unchanged until end_fastcgi_request.
    EXPECT_EQ(reader.pending, second);
    kuv::append_stdout(reader.output, reader.request.id, "answer");
    // True tells the caller to keep the connection, which follows from the flag in this request's
    // BEGIN_REQUEST.
    EXPECT_TRUE(kuv::end_fastcgi_request(reader, 0));
    // A feed of no bytes makes the reader go on with what is pending. Without it a caller would
    // wait on the socket for a request that it already has.
    ASSERT_EQ(kuv::feed_fastcgi(reader, nullptr, 0), fastcgi_event::request_ready);
    EXPECT_EQ(params_of(reader.request), std::vector<std::string>{"N=2"});
    EXPECT_FALSE(kuv::end_fastcgi_request(reader, 5)); // no FCGI_KEEP_CONN: close
    EXPECT_EQ(kuv::feed_fastcgi(reader, nullptr, 0), fastcgi_event::close_connection);

    auto sent = records_of(reader.output);
    // The output was not cleared in between: the first request left its answer, the empty STDOUT
    // and END_REQUEST, the second, which wrote nothing, the last two alone.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].type, stdout_type);
    EXPECT_EQ(sent[0].content, "answer");
    EXPECT_EQ(sent[1].type, stdout_type);
    EXPECT_EQ(sent[1].content, ""); // the end of the stream
    EXPECT_EQ(sent[2].type, end);
    EXPECT_EQ(sent[2].content, end_body(0, 0));
    EXPECT_EQ(sent[3].type, stdout_type);
    EXPECT_EQ(sent[4].content, end_body(5, 0));
}

TEST(FastcgiReader, NamesThatWouldBeAnotherVariableAreDropped) {
    // Written as name=value, "A=B" with "C" would read as variable A with value "B=C", the name
    // with a NUL would be cut to PATH, and the empty name would start with '='. The explicit
    // lengths 6 and 3 keep the NULs that a plain literal would end at.
    std::string pairs = pair("A=B", "C") + pair(std::string("PATH\0X", 6), "1") + pair("", "empty") +
                        pair("GOOD", "x=y") + pair("NUL", std::string("a\0b", 3)) + pair("GOOD", "again");
    kuv::fastcgi_reader reader;
    ASSERT_EQ(feed(reader, whole_request(1, pairs)), std::vector{fastcgi_event::request_ready});
    // Values keep their '='s and end at a NUL, as an environment reads
    // them; a repeated name stays, in order.
    EXPECT_EQ(params_of(reader.request), (std::vector<std::string>{"GOOD=x=y", "NUL=a", "GOOD=again"}));
}

// PARAMS content of `size` bytes in all: one pair whose value fills it.
std::string params_of_size(size_t size) { return pair("BIG", std::string(size - 8, 'v')); }

// Pairs with distinct names and empty values. Even 4097 of them take at most 7 bytes each, under
// 29 KB, so it is the bound on their number that is met and not the one on the bytes of PARAMS.
std::string variables_named(size_t count) {
    std::string pairs;
    for (size_t i = 0; i < count; ++i) {
        std::string name = "V";
        name += std::to_string(i); // an append: g++ 12 misreads the sum at -O3 (-Wrestrict)
        pairs += pair(name, "");
    }
    return pairs;
}

TEST(FastcgiReader, BoundsOfARequest) {
    // The bounds as the header gives them.
    const size_t params_bytes = 256 * 1024, variables_kept = 4096;
    // Two bounds on STDIN: content past the first is read but not kept, and content past the
    // second closes the connection. At 65535 bytes a record, the row at the second bound is sent
    // as 17 records, so the count has to run across records.
    const size_t kept = 64 * 1024, most = 1024 * 1024;
    struct row { const char *what; std::string bytes; fastcgi_event event; size_t params, kept_stdin; };
    const std::vector<row> rows = {
        {"params at the bound", whole_request(1, params_of_size(params_bytes)),
         fastcgi_event::request_ready, 1, 0},
        {"params one byte over", whole_request(1, params_of_size(params_bytes + 1)),
         fastcgi_event::close_connection, 0, 0},
        {"most variables", whole_request(1, variables_named(variables_kept)),
         fastcgi_event::request_ready, variables_kept, 0},
        {"one variable more", whole_request(1, variables_named(variables_kept + 1)),
         fastcgi_event::close_connection, 0, 0},
        {"stdin kept whole", whole_request(1, "", std::string(kept, 's')), fastcgi_event::request_ready, 0, kept},
        {"stdin past what is kept", whole_request(1, "", std::string(kept + 1, 's')),
         fastcgi_event::request_ready, 0, kept},
        {"stdin at the bound", whole_request(1, "", std::string(most, 's')), fastcgi_event::request_ready, 0, kept},
        {"stdin one byte over", whole_request(1, "", std::string(most + 1, 's')),
         fastcgi_event::close_connection, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        kuv::fastcgi_reader reader;
        EXPECT_EQ(feed(reader, r.bytes), std::vector{r.event});
        // The rows that close expect 0 here and for STDIN: a closed reader keeps nothing of the
        // request it was reading.
        EXPECT_EQ(params_of(reader.request).size(), r.params);
        EXPECT_EQ(reader.request.stdin_data.size(), r.kept_stdin);
        // Clearing a string keeps its memory, so the capacity is checked rather than the size.
        // Below 16 is what a libstdc++ string holds inside itself, without an allocation.
        EXPECT_LT(reader.request.params_stream.capacity(), 16u) << "freed once decoded";
    }
}

TEST(FastcgiReader, MalformedPairsCloseTheConnection) {
    struct row { const char *what; std::string pairs; };
    // The cut rows claim more than they hold: 4 and 0 followed by "NA" is two bytes of a name of
    // four, and 1 and 5 followed by "NVAL" is three bytes of a value of five. In the row with both
    // lengths near 2^31, the two lengths and their eight length bytes add up to exactly 2^32,
    // which is 0 in 32 bits, so a check on such a sum would let it pass.
    const row rows[] = {
        {"value length missing", "\x04"},
        {"four-byte length cut short", std::string("\x01\x80\x00\x00", 4)},
        {"name past the end", pair("NAME", "") .substr(0, 4)},
        {"value past the end", pair("N", "VALUE").substr(0, 6)},
        // Lengths near 2^31: nothing may be added up or allocated from them.
        {"name of 2^31 - 1", length_bytes(0x7fffffff, true) + length_bytes(0, false) + "NAME"},
        {"value of 2^31 - 1", length_bytes(1, false) + length_bytes(0x7fffffff, true) + "NV"},
        {"both near 2^31", length_bytes(0x7fffffff, true) + length_bytes(0x7ffffff9, true) + "xxxx"},
        {"a good pair, then a short one", pair("A", "1") + "\x05\x00AB"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        kuv::fastcgi_reader reader;
        EXPECT_EQ(feed(reader, whole_request(1, r.pairs)), std::vector{fastcgi_event::close_connection});
        // Decoding is all or nothing: the good pair before a short one is not kept either.
        EXPECT_TRUE(reader.request.variables.empty());
        EXPECT_TRUE(reader.pending.empty());
    }
}

TEST(FastcgiReader, ProtocolErrorsCloseTheConnection) {
    // A request with id 1 in the middle of its PARAMS, for the faults that need an active request.
    const std::string started = begin_record(1) + record(params, 1, cgi_pairs);
    struct row { const char *what; std::string bytes; };
    // BEGIN_REQUEST must have exactly eight bytes of content, so 7 and 9 are both refused. The
    // HTTP request fails on its first byte, since 'G' is no version 1. The GET_VALUES content
    // promises a name of 14 bytes and then ends before the value's length.
    const row rows[] = {
        {"version 0", record(get_values, 0, "", 0, 0)},
        {"version 2, header alone", record(begin, 1, "", 0, 2)},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a bad version after a good record", started + record(params, 1, "", 0, 2)},
        {"BEGIN_REQUEST too short", record(begin, 1, std::string("\0\1\1\0\0\0\0", 7))},
        {"BEGIN_REQUEST too long", record(begin, 1, std::string("\0\1\1\0\0\0\0\0\0", 9))},
        {"BEGIN_REQUEST for the active id", started + begin_record(1)},
        {"STDOUT from the server", started + record(stdout_type, 1, "x")},
        {"END_REQUEST from the server", started + record(end, 1, end_body(0, 0))},
        {"DATA for a responder", started + record(data_type, 1, "x")},
        {"a type past the last", started + record(12, 1, "")},
        {"PARAMS after its end", started + record(params, 1, "") + record(params, 1, "x")},
        {"STDIN after the request is ready", whole_request(1, "") + record(stdin_type, 1, "x")},
        {"malformed GET_VALUES", record(get_values, 0, "\x0e")},
    };
    for (const row &r : rows) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(r.what) + (piece ? ", byte by byte" : ""));
            kuv::fastcgi_reader reader;
            std::vector<fastcgi_event> events = feed(reader, r.bytes, piece);
            // Fed whole, the record after a ready request is still pending when feed() returns,
            // and its fault shows when the reader is asked to go on.
            if (events.back() == fastcgi_event::request_ready) // the caller reads on
                events.push_back(kuv::feed_fastcgi(reader, nullptr, 0));
            EXPECT_EQ(events.back(), fastcgi_event::close_connection);
            // The eight bytes are the header of a well-formed BEGIN_REQUEST, so it is the closed
            // state that refuses them and not their content.
            EXPECT_EQ(kuv::feed_fastcgi(reader, whole_request(2, "").data(), 8),
                      fastcgi_event::close_connection) << "stays closed";
            // Id 0 means that no request is held; ending one then returns false, so the caller
            // does not keep the connection.
            EXPECT_EQ(reader.request.id, 0);
            EXPECT_FALSE(kuv::end_fastcgi_request(reader, 0));
        }
    }
}

TEST(FastcgiReader, ManagementRecordsAnsweredAtOnce) {
    const std::string conns = "FCGI_MAX_CONNS", reqs = "FCGI_MAX_REQS", mpxs = "FCGI_MPXS_CONNS";
    struct row { const char *what; std::string bytes; written reply; };
    // Values sent along with a question are ignored, as with the "9". FCGI_MPXS_CONNS is answered
    // 0 because the reader takes one request at a time. An unknown management type is sent back in
    // the first byte of the reply, 200 as 0xc8, followed by seven zeros.
    const std::vector<row> rows = {
        {"all three", record(get_values, 0, pair(conns, "") + pair(reqs, "") + pair(mpxs, "")),
         {get_values_result, 0, pair(conns, "3") + pair(reqs, "12") + pair(mpxs, "0")}},
        {"in the order asked, each once, unknown names left out",
         record(get_values, 0, pair(mpxs, "") + pair("FCGI_OTHER", "") + pair(mpxs, "") + pair(conns, "9")),
         {get_values_result, 0, pair(mpxs, "0") + pair(conns, "3")}},
        {"nothing asked", record(get_values, 0, ""), {get_values_result, 0, ""}},
        {"an unknown management type", record(200, 0, "whatever"), {unknown_type, 0, std::string("\xc8\0\0\0\0\0\0\0", 8)}},
        {"BEGIN_REQUEST with id 0", begin_record(0), {unknown_type, 0, std::string("\x01\0\0\0\0\0\0\0", 8)}},
        {"another role, keeping the connection", begin_record(8, 2), {end, 8, end_body(0, 3)}},
    };
    for (const row &r : rows) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(r.what) + (piece ? ", byte by byte" : ""));
            kuv::fastcgi_reader reader;
            // Two different numbers, so that an answer giving one in place of the other would
            // show.
            reader.max_connections = 3;
            reader.max_requests = 12;
            // The caller hears of nothing but need_more: the reply is already in reader.output,
            // and sending it is the caller's part.
            EXPECT_EQ(feed(reader, r.bytes, piece), std::vector{fastcgi_event::need_more});
            auto sent = records_of(reader.output);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, r.reply.type);
            EXPECT_EQ(sent[0].id, r.reply.id);
            EXPECT_EQ(sent[0].content, r.reply.content);
            // The connection takes a request after it, as before.
            reader.output.clear();
            EXPECT_EQ(feed(reader, whole_request(1, cgi_pairs)), std::vector{fastcgi_event::request_ready});
        }
    }
}

TEST(FastcgiReader, AnotherRoleWithoutKeepingTheConnectionCloses) {
    // 0x0101 has the responder's 1 in its low byte, so a reader that looked at that byte alone
    // would take it for role 1.
    for (uint16_t role : {uint16_t{2}, uint16_t{3}, uint16_t{0}, uint16_t{0x0101}}) {
        SCOPED_TRACE(role);
        kuv::fastcgi_reader reader;
        // The refusal is in the output although the event says close, so a caller has to write the
        // output before it closes the connection.
        EXPECT_EQ(feed(reader, begin_record(4, role, false)), std::vector{fastcgi_event::close_connection});
        auto sent = records_of(reader.output);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, 4);
        EXPECT_EQ(sent[0].content, end_body(0, 3)); // unknown role
    }
}

TEST(FastcgiReader, SecondRequestIdIsRefusedAndTheFirstGoesOn) {
    // Whether the first is still being assembled or already ready.
    for (bool first_ready : {false, true}) {
        SCOPED_TRACE(first_ready ? "first ready" : "first being assembled");
        kuv::fastcgi_reader reader;
        // The cut after 10 bytes falls inside the first name: two length bytes and "REQUEST_".
        // With the second request's records in between, the pair comes out right only if those are
        // kept out of the first one's stream.
        std::string first = begin_record(1) + record(params, 1, cgi_pairs.substr(0, 10));
        std::string rest = record(params, 1, cgi_pairs.substr(10)) + record(params, 1, "") + stream(stdin_type, 1, "b");
        std::string second = begin_record(2, 1, false) + stream(params, 2, pair("SECOND", "1")) + stream(stdin_type, 2, "");
        std::string bytes = first_ready ? first + rest + second : first + second + rest;
        std::vector<fastcgi_event> events = feed(reader, bytes, 5);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0], fastcgi_event::request_ready);
        // With the first already ready, the refused request's records come last and end in
        // need_more; otherwise the first becomes ready on the last piece and no need_more is
        // listed.
        EXPECT_EQ(std::count(events.begin(), events.end(), fastcgi_event::need_more), first_ready ? 1 : 0);
        EXPECT_EQ(reader.request.id, 1);
        EXPECT_EQ(params_of(reader.request), cgi_params);
        EXPECT_EQ(reader.request.stdin_data, "b");
        auto sent = records_of(reader.output);
        // One refusal, for the BEGIN_REQUEST; the PARAMS and STDIN that follow for id 2 are
        // ignored without a reply.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, end);
        EXPECT_EQ(sent[0].id, 2);
        EXPECT_EQ(sent[0].content, end_body(0, 1)); // can't multiplex
        EXPECT_TRUE(kuv::end_fastcgi_request(reader, 0)); // the refused one's flags do not count
    }
}

TEST(FastcgiReader, AbortBeforeAndAfterTheRequestIsReady) {
    const std::string started = begin_record(3) + record(params, 3, cgi_pairs);
    struct row { const char *what; std::string bytes; std::vector<fastcgi_event> events; };
    // An abort is an event of its own at any stage before the request is ended. The row that
    // becomes ready first lists both events, so a caller must expect an abort while it is already
    // working on the answer.
    const std::vector<row> rows = {
        {"while PARAMS come", started + record(abort_type, 3, ""), {fastcgi_event::request_aborted}},
        {"while STDIN comes", started + record(params, 3, "") + record(stdin_type, 3, "x") + record(abort_type, 3, ""),
         {fastcgi_event::request_aborted}},
        {"after it is ready", whole_request(3, cgi_pairs) + record(abort_type, 3, ""),
         {fastcgi_event::request_ready, fastcgi_event::request_aborted}},
        // What was under way for it is ignored, an abort too.
        {"records after the abort", started + record(abort_type, 3, "") + record(params, 3, "") +
                                        stream(stdin_type, 3, "late") + record(abort_type, 3, ""),
         {fastcgi_event::request_aborted, fastcgi_event::need_more}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        kuv::fastcgi_reader reader;
        EXPECT_EQ(feed(reader, r.bytes, 1), r.events);
        EXPECT_EQ(reader.request.stage, kuv::fastcgi_stage::aborted);
        // An aborted request still has to be ended by the caller: that writes the empty STDOUT and
        // END_REQUEST and frees the id, and the connection stays as its flag asked.
        EXPECT_TRUE(kuv::end_fastcgi_request(reader, 0));
        auto sent = records_of(reader.output);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].type, stdout_type);
        EXPECT_EQ(sent[1].id, 3);
        EXPECT_EQ(sent[1].content, end_body(0, 0));
        // The id is free again.
        EXPECT_EQ(feed(reader, whole_request(3, "")), std::vector{fastcgi_event::request_ready});
    }
    // An abort for an id that is not active is ignored.
    kuv::fastcgi_reader reader;
    EXPECT_EQ(feed(reader, started + record(abort_type, 4, "")), std::vector{fastcgi_event::need_more});
    EXPECT_EQ(reader.request.stage, kuv::fastcgi_stage::receiving);
}

TEST(FastcgiWriter, StdoutOfAnySizeReadsBack) {
    // 65535 is the most one record holds, so 65536 needs a second record for a single byte, and
    // 200000 needs four.
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{65535}, size_t{65536}, size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string data;
        // i * 7 alone would repeat after 256 bytes; adding i / 256 shifts each block, so that a
        // block lost or put twice changes the result.
        for (size_t i = 0; i < size; ++i) data += static_cast<char>(i * 7 + i / 256);
        // Text already in the output shows that the writer appends and does not replace.
        std::string out = "kept";
        kuv::append_stdout(out, 513, data);
        ASSERT_EQ(out.substr(0, 4), "kept");
        std::string joined;
        for (const written &w : records_of(out.substr(4))) {
            EXPECT_EQ(w.type, stdout_type);
            EXPECT_EQ(w.id, 513);
            EXPECT_FALSE(w.content.empty()) << "an empty STDOUT would end the stream";
            joined += w.content;
        }
        EXPECT_EQ(joined, data);
        // The size divided by 65535, rounded up: 0 for no data, 1 for 65535 bytes and 2 for 65536.
        EXPECT_EQ(records_of(out.substr(4)).size(), (size + 65534) / 65535);
    }
}

TEST(FastcgiWriter, FixedRecordsByteForByte) {
    std::string out;
    kuv::append_stdout_end(out, 0x0102);
    // Four different bytes in the status and two in the id, so that a wrong byte order shows. The
    // expected text needs its length given, since its NULs would end a plain literal.
    kuv::append_end_request(out, 0x0102, 0x0A0B0C0D, kuv::fastcgi_status::unknown_role);
    EXPECT_EQ(out, std::string("\1\6\1\2\0\0\0\0"                     // STDOUT, id 0x0102, empty
                               "\1\3\1\2\0\x08\0\0\x0a\x0b\x0c\x0d\3\0\0\0", // END_REQUEST
                               24));
    out.clear();
    kuv::append_record(out, fastcgi_type::stderr_stream, 1, "abc");
    // Three bytes of content get five of padding, 16 bytes with the header.
    EXPECT_EQ(out, std::string("\1\7\0\1\0\3\5\0abc\0\0\0\0\0", 16));
}

TEST(FastcgiPairs, ReadBackWhatIsWritten) {
    // 127 and 128 lie on either side of the change from one length byte to four, and 70000 is more
    // than a single record could carry, since a pair is not bound to one.
    for (size_t name_size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{70000}}) {
        for (size_t value_size : {size_t{0}, size_t{127}, size_t{128}, size_t{300}}) {
            SCOPED_TRACE(std::to_string(name_size) + ", " + std::to_string(value_size));
            std::string name(name_size, 'n'), value(value_size, 'v'), text;
            kuv::append_name_value(text, name, value);
            // The writer is held against the pair built by hand above, so that the reading below
            // starts from bytes known to be right.
            EXPECT_EQ(text, pair(name, value));
            // A second pair shows that reading the first leaves `at` exactly on the byte after it.
            kuv::append_name_value(text, "B", "2");
            size_t at = 0;
            std::string_view read_name, read_value;
            ASSERT_TRUE(kuv::read_name_value(text, at, read_name, read_value));
            EXPECT_EQ(read_name, name);
            EXPECT_EQ(read_value, value);
            ASSERT_TRUE(kuv::read_name_value(text, at, read_name, read_value));
            EXPECT_EQ(read_name, "B");
            EXPECT_EQ(at, text.size());
            // At the end of the text a read returns false and leaves `at` where it was, so a loop
            // over the pairs stops there with `at` equal to the size.
            EXPECT_FALSE(kuv::read_name_value(text, at, read_name, read_value));
            EXPECT_EQ(at, text.size());
        }
    }
}

} // namespace
