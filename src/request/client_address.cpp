// Reading the visitor's address.
#include "request/client_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "request/numbers.h"

namespace kuv {

// Turns address text into either four octets or sixteen bytes. The dotted-quad reader goes first,
// inet_pton second, and a mapped result is folded back into octets, so one IPv4 visitor looks the
// same in both notations.
bool is_ipv4_mapped(const unsigned char bytes[16]) {
    static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(bytes, mapped_prefix, sizeof mapped_prefix) == 0;
}

bool read_ipv6(const char *text, size_t length, unsigned char bytes[16]) {
    char address[INET6_ADDRSTRLEN];
    // inet_pton needs a terminated string, so 45 characters fit and 46 are refused.
    if (length >= sizeof address) return false;
    memcpy(address, text, length);
    address[length] = '\0';
    return inet_pton(AF_INET6, address, bytes) == 1;
}

void read_client_address(const char *text, int octets[4], ipv6_address &ipv6) {
    for (int i = 0; i < 4; ++i) octets[i] = 0;
    ipv6 = ipv6_address{};
    if (!text || read_dotted_quad(text, octets)) return;
    unsigned char bytes[16];
    // Without a "%" strcspn gives the whole length; "::1%eth0" gives 3.
    if (!read_ipv6(text, strcspn(text, "%"), bytes)) return;
    if (is_ipv4_mapped(bytes)) {
        for (int i = 0; i < 4; ++i) octets[i] = bytes[12 + i];
        return;
    }
    ipv6.present = true;
    memcpy(ipv6.bytes, bytes, sizeof bytes);
}

// Stops the build if the header's literal 46 differs from the system's constant.
static_assert(sizeof(ipv6_text_buffer::text) == INET6_ADDRSTRLEN);

const char *ipv6_text(const ipv6_address &ipv6, ipv6_text_buffer &buffer) {
    inet_ntop(AF_INET6, ipv6.bytes, buffer.text, sizeof buffer.text);
    return buffer.text;
}

} // namespace kuv
