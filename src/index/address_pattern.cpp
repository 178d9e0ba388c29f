// Address patterns: IPv4 fields, IPv4 and IPv6 networks.
#include "index/address_pattern.h"

#include <cstring>

#include "request/numbers.h"

namespace kuv {

namespace {

// One field of an IPv4 pattern: "*", n, "[n]" or "[n-m]".
bool address_field(const char *&cursor, int number) {
    if (*cursor == '*') {
        ++cursor;
        return true;
    }
    if (*cursor != '[') return next_num(cursor) == number;
    ++cursor;
    int low = next_num(cursor);
    if (low < 0 || number < low) return false;
    int high = low;
    if (*cursor == '-') {
        ++cursor;
        high = next_num(cursor);
        if (high < 0) return false;
    }
    if (number > high || *cursor != ']') return false;
    ++cursor;
    return true;
}

// The visitor's octets against four fields separated by '.'; what follows
// the fourth field is not read.
bool fields_hold(const char *pattern, const int octets[4]) {
    for (int field = 0; field < 4; ++field) {
        if (!address_field(pattern, octets[field])) return false;
        if (field == 3) break;
        if (*pattern++ != '.') return false;
    }
    return true;
}

// A network: an address of `size` bytes and how many leading bits count.
struct network {
    unsigned char bytes[16];
    int size;       // 4 or 16
    int prefix;     // 0..8 * size
};

// The whole text is decimal digits, at most three, giving 0..limit.
bool read_prefix(const char *text, int limit, int &prefix) {
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 3 || text[digits] != '\0') return false;
    prefix = next_num(text);
    return prefix <= limit;
}

// "a.b.c.d/len": four plain numbers 0..255, then the length.
bool read_ipv4_network(const char *pattern, const char *slash, network &net) {
    const char *cursor = pattern;
    for (int i = 0; i < 4; ++i) {
        int number = next_num(cursor);
        if (number < 0 || number > 255 || *cursor != (i == 3 ? '/' : '.')) return false;
        net.bytes[i] = static_cast<unsigned char>(number);
        ++cursor;
    }
    net.size = 4;
    return cursor == slash + 1 && read_prefix(cursor, 32, net.prefix);
}

// "2001:db8::/32" or "::1"; one in ::ffff:0:0/96 becomes the IPv4 network.
bool read_ipv6_network(const char *pattern, const char *slash, network &net) {
    size_t length = slash ? static_cast<size_t>(slash - pattern) : strlen(pattern);
    net.size = 16;
    net.prefix = 128;
    if (!read_ipv6(pattern, length, net.bytes)) return false;
    if (slash && !read_prefix(slash + 1, 128, net.prefix)) return false;
    if (is_ipv4_mapped(net.bytes) && net.prefix >= 96) {
        memmove(net.bytes, net.bytes + 12, 4);
        net.size = 4;
        net.prefix -= 96;
    }
    return true;
}

bool in_network(const unsigned char *address, const network &net) {
    int whole = net.prefix / 8, rest = net.prefix % 8;
    if (memcmp(address, net.bytes, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return ((address[whole] ^ net.bytes[whole]) & mask) == 0;
}

} // namespace

int address_pattern_holds(const char *pattern, const int octets[4], const ipv6_address &ipv6) {
    bool has_ipv4 = octets[0] || octets[1] || octets[2] || octets[3];
    const char *slash = strchr(pattern, '/');
    if (!slash && !strchr(pattern, ':')) return has_ipv4 && fields_hold(pattern, octets);
    network net{};
    bool readable = strchr(pattern, ':') ? read_ipv6_network(pattern, slash, net)
                                         : read_ipv4_network(pattern, slash, net);
    if (!readable) return -1;
    if (net.size == 16) return ipv6.present && in_network(ipv6.bytes, net);
    if (!has_ipv4) return 0;
    unsigned char address[4];
    for (int i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(octets[i]);
    return in_network(address, net);
}

} // namespace kuv
