// The visitor's address, IPv4 or IPv6, as REMOTE_ADDR gives it.
//
// An IPv4 visitor, and an IPv6 visitor whose address is IPv4-mapped
// (::ffff:a.b.c.d), has four octets; any other IPv6 visitor has sixteen
// bytes and no octets. A visitor with neither gave no usable address.
#pragma once

#include <cstddef>

namespace kuv {

struct ipv6_address {
    bool present;            // false for IPv4 visitors and for no address
    unsigned char bytes[16]; // network order
};

// Reads REMOTE_ADDR (null: absent). An IPv4 text is read as it always was
// (four decimal numbers 0..255 with scanf's leniency); else an IPv6 text by
// inet_pton, a zone ("%eth0") cut off first. octets are all 0 when the
// address is IPv6 or unusable; ipv6.present only for an IPv6 visitor.
void read_client_address(const char *text, int octets[4], ipv6_address &ipv6);

// The canonical text of an IPv6 address (inet_ntop), in the caller's text.
struct ipv6_text_buffer {
    char text[46]; // INET6_ADDRSTRLEN
};
const char *ipv6_text(const ipv6_address &ipv6, ipv6_text_buffer &buffer);

// The first `length` bytes of text as an IPv6 address (inet_pton, nothing
// else around it); false when they are none.
bool read_ipv6(const char *text, size_t length, unsigned char bytes[16]);

// The address lies in ::ffff:0:0/96, the IPv6 form of IPv4 addresses.
bool is_ipv4_mapped(const unsigned char bytes[16]);

} // namespace kuv
