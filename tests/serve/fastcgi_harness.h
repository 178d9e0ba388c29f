// A FastCGI client of our own for the worker's tests, on the codec's
// writers and its header reader, and build/kuv.cgi started as a FastCGI
// program: a listening unix socket as its standard input.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kuv_test {

// The listening socket a program is started with: a unix stream socket, a
// free port of 127.0.0.1, or a unix packet socket (SOCK_SEQPACKET), on
// which each of the program's writes arrives as a packet of its own.
enum class fastcgi_transport { unix_socket, tcp, unix_packets };

// kuv.cgi (or kuv.cgi --workers N) serving on a socket of its own, in
// directory, with no environment. Stopped with SIGTERM, then SIGKILL after
// 10 s, when the object goes.
struct fastcgi_program {
    std::string socket_path; // a path, or "127.0.0.1:PORT"
    pid_t pid = -1;
    fastcgi_program(const std::string &directory, const std::vector<std::string> &args = {},
                    const std::string &program_name = "kuv.cgi",
                    fastcgi_transport transport = fastcgi_transport::unix_socket);
    ~fastcgi_program();
    // SIGTERM, then the exit status once it has ended (-1: it did not
    // exit by itself within 10 s, and was killed).
    int stop();
    fastcgi_program(const fastcgi_program &) = delete;
    fastcgi_program &operator=(const fastcgi_program &) = delete;
};

// A client's connection, for tests that write records by hand.
struct fastcgi_connection {
    int fd = -1;
    // socket_type: SOCK_SEQPACKET for a program on unix_packets.
    explicit fastcgi_connection(const std::string &socket_path, int socket_type = SOCK_STREAM);
    ~fastcgi_connection();
    bool send(const std::string &bytes) const;
    // Reads records until END_REQUEST for id (or one refusing any id with
    // a protocol status other than complete, when id is 0), the server
    // closing, or 10 s; what came is in the result.
    struct reply {
        std::string out;                  // STDOUT content of the request
        bool ended = false;               // END_REQUEST for the request came
        uint32_t app_status = 0;
        uint8_t protocol_status = 0;
        std::vector<uint8_t> types;       // every record's type, in order
        std::string management;           // content of the id 0 records
        bool closed = false;              // the server closed the connection
    };
    // With first_part, it stops after the first STDOUT record instead.
    reply read_reply(uint16_t id, bool first_part = false);
    // True when the server has closed the connection within ms.
    bool closed_within(int ms) const;
    std::string pending; // read, not yet taken as records
    fastcgi_connection(const fastcgi_connection &) = delete;
    fastcgi_connection &operator=(const fastcgi_connection &) = delete;
};

// The records of a whole request: BEGIN_REQUEST (responder, flags),
// PARAMS of the variables ("NAME=value") and their end, STDIN of body and
// its end.
std::string request_records(uint16_t id, const std::vector<std::string> &variables,
                            const std::string &body = "", bool keep_connection = false);

// One request on a connection of its own: the answer's STDOUT.
std::string fastcgi_ask(const std::string &socket_path, const std::vector<std::string> &variables,
                        const std::string &body = "");

} // namespace kuv_test
