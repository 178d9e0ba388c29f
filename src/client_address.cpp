// client_address: reading the visitor's address and testing address patterns.
#include "client_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "getput.h"

namespace kuv {

namespace {

// ::ffff:0:0/96, the IPv6 form of an IPv4 address.
constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_mapped(const unsigned char bytes[16]) { return memcmp(bytes, mapped_prefix, 12) == 0; }

// Four decimal numbers 0..255 separated by '.', as scanf reads them (white
// space and a sign before a number, anything after the fourth). Read as
// longs so that a huge number is refused, not wrapped.
bool read_ipv4(const char *text, int octets[4]) {
    long numbers[4];
    if (sscanf(text, "%ld.%ld.%ld.%ld", &numbers[0], &numbers[1], &numbers[2], &numbers[3]) != 4)
        return false;
    for (long number : numbers)
        if (number < 0 || number > 255) return false;
    for (int i = 0; i < 4; ++i) octets[i] = static_cast<int>(numbers[i]);
    return true;
}

// An IPv6 text without a zone; false when it is none or too long for one.
bool read_ipv6(const char *text, size_t length, unsigned char bytes[16]) {
    char address[INET6_ADDRSTRLEN];
    if (length >= sizeof address) return false;
    memcpy(address, text, length);
    address[length] = '\0';
    return inet_pton(AF_INET6, address, bytes) == 1;
}

} // namespace

void read_client_address(const char *text, int octets[4], ipv6_address &ipv6) {
    for (int i = 0; i < 4; ++i) octets[i] = 0;
    ipv6 = ipv6_address{};
    if (!text || read_ipv4(text, octets)) return;
    unsigned char bytes[16];
    if (!read_ipv6(text, strcspn(text, "%"), bytes)) return;
    if (is_mapped(bytes)) {
        for (int i = 0; i < 4; ++i) octets[i] = bytes[12 + i];
        return;
    }
    ipv6.present = true;
    memcpy(ipv6.bytes, bytes, sizeof bytes);
}

const char *ipv6_text(const ipv6_address &ipv6) {
    static char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, ipv6.bytes, text, sizeof text);
    return text;
}

// ---- Address patterns ----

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
    if (is_mapped(net.bytes) && net.prefix >= 96) {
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
