// The address patterns of the script, tested against the visitor's address.
#pragma once

#include "request/client_address.h"

namespace kuv {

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
