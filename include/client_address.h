// client_address: the visitor's address, IPv4 or IPv6, and the address
// patterns of the script that test it.
//
// An IPv4 visitor, and an IPv6 visitor whose address is IPv4-mapped
// (::ffff:a.b.c.d), has four octets; any other IPv6 visitor has sixteen
// bytes and no octets. A visitor with neither gave no usable address.
#pragma once

namespace kuv {

struct ipv6_address {
    bool present;             // false for IPv4 visitors and for no address
    unsigned char bytes[16];  // network order
};

// Reads REMOTE_ADDR (null: absent). An IPv4 text is read as it always was
// (four decimal numbers 0..255 with scanf's leniency); else an IPv6 text by
// inet_pton, a zone ("%eth0") cut off first. octets are all 0 when the
// address is IPv6 or unusable; ipv6.present only for an IPv6 visitor.
void read_client_address(const char *text, int octets[4], ipv6_address &ipv6);

// The canonical text of an IPv6 address (inet_ntop), in a static buffer.
const char *ipv6_text(const ipv6_address &ipv6);

// Tests one address pattern against the visitor: 1 holds, 0 does not, -1
// the pattern is refused. Forms:
//   a.b.c.d with the fields "*", n, "[n]" or "[n-m]"; text after the
//     fourth field is not read, and a malformed one simply does not hold
//   a.b.c.d/len   an IPv4 network, four numbers and a length 0..32
//   any text with ':'   an IPv6 address or network, "2001:db8::/32";
//     one inside ::ffff:0:0/96 is the IPv4 network it maps
// A pattern with '/' or ':' that is not one of these is refused, whoever
// asks. An IPv4 pattern never holds for an IPv6 visitor nor the other way
// round, and no pattern holds for a visitor without an address.
int address_pattern_holds(const char *pattern, const int octets[4], const ipv6_address &ipv6);

} // namespace kuv
