// The visitor's address over IPv4 and IPv6: reading REMOTE_ADDR, the
// address patterns and networks that test it, and what DEBUG shows.
#include <gtest/gtest.h>

#include <string>

#include "index/address_pattern.h"
#include "index/condition.h"
#include "request/client_address.h"
#include "request/intake.h"
#include "request/report.h"
#include "request/tags.h"
#include "support.h"

namespace {

using kuv::ipv6_address;

struct visitor {
    int octets[4];
    ipv6_address ipv6;
};

visitor visitor_at(const char *remote_addr) {
    visitor seen{};
    kuv::read_client_address(remote_addr, seen.octets, seen.ipv6);
    return seen;
}

// The string returned is built before the local text buffer goes, so it does not refer to it.
std::string shown(const visitor &seen) {
    kuv::ipv6_text_buffer text;
    if (seen.ipv6.present) return kuv::ipv6_text(seen.ipv6, text);
    return std::to_string(seen.octets[0]) + "." + std::to_string(seen.octets[1]) + "." +
           std::to_string(seen.octets[2]) + "." + std::to_string(seen.octets[3]);
}

TEST(ClientAddress, ReadAsIpv4OrIpv6) {
    struct row { const char *remote_addr, *seen; };
    // The mapped form may be written in hexadecimal: c000:0207 is the bytes c0 00 02 07, that is
    // 192.0.2.7. "::" is a proper IPv6 address and keeps its text, whereas malformed IPv6 text is
    // dropped as a whole and not read up to its first error.
    const row rows[] = {
        {"10.0.0.1", "10.0.0.1"},
        {" 1. 2.3.4 and more", "1.2.3.4"}, // IPv4 is read as leniently as before
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"}, // canonical text
        {"fe80::1%eth0", "fe80::1"},             // the zone is not part of the address
        {"::ffff:192.0.2.7", "192.0.2.7"},       // mapped: the IPv4 visitor
        {"::FFFF:c000:0207", "192.0.2.7"},
        {"::ffff:0.0.0.0", "0.0.0.0"},           // no usable address either way
        {"::", "::"},
        {"1:2:3:4:5:6:7:8:9", "0.0.0.0"}, {"2001:db8::1/64", "0.0.0.0"},
        {"::1 ", "0.0.0.0"}, {"12345::1", "0.0.0.0"}, {":", "0.0.0.0"},
        {"1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa:bbbb", "0.0.0.0"},
        {"", "0.0.0.0"},
    };
    for (const row &r : rows) EXPECT_EQ(shown(visitor_at(r.remote_addr)), r.seen) << r.remote_addr;
    // getenv gives a null pointer for a variable that is not set, so null has to read like an
    // empty address.
    EXPECT_EQ(shown(visitor_at(nullptr)), "0.0.0.0");
}

TEST(AddressPattern, AddressesAndNetworks) {
    struct row { const char *pattern, *remote_addr; int holds; };
    const row rows[] = {
        {"::1", "::1", 1},
        {"::1", "::2", 0},
        {"2001:db8::5", "2001:0db8:0000::0005", 1},
        {"::/0", "2001:db8::1", 1},
        {"::/0", "::", 1},
        {"8000::/1", "8000::", 1},
        {"8000::/1", "ffff::1", 1},
        {"8000::/1", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", 1},
        {"2001:db8:1:2::/64", "2001:db8:1:3::", 0},
        {"2001:db8::/127", "2001:db8::1", 1},
        {"2001:db8::/127", "2001:db8::2", 0},
        {"2001:db8::1/128", "2001:db8::1", 1},
        {"2001:db8::1/128", "2001:db8::", 0},
        {"2001:db8::ff/120", "2001:db8::1", 1}, // bits past the length do not count
        {"fe80::/10", "febf::1", 1},
        {"fe80::/10", "fec0::1", 0},
        {"fc00::/7", "fd12:3456::1", 1},
        // IPv6 patterns and IPv4 visitors meet only through the mapped form.
        {"::ffff:10.0.0.0/104", "10.9.8.7", 1},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.8.7", 1},
        {"::ffff:10.0.0.0/104", "11.0.0.1", 0},
        {"::ffff:192.0.2.7", "192.0.2.7", 1},
        {"::/0", "10.0.0.1", 0},
        {"::/0", "", 0},
        {"::ffff:0:0/95", "10.0.0.1", 0},
        // IPv4 networks.
        {"10.0.0.0/8", "10.200.3.4", 1},
        {"10.0.0.0/8", "11.0.0.0", 0},
        {"172.16.0.0/12", "172.31.255.255", 1},
        {"172.16.0.0/12", "172.32.0.0", 0},
        {"192.168.1.7/32", "192.168.1.7", 1},
        {"192.168.1.7/32", "192.168.1.6", 0},
        {"0.0.0.0/0", "203.0.113.9", 1},
        {"128.0.0.0/1", "200.1.1.1", 1},
        {"128.0.0.0/1", "127.255.255.255", 0},
        {"10.0.0.0/31", "10.0.0.1", 1},
        {"10.0.0.0/31", "10.0.0.2", 0},
        {"0.0.0.0/0", "", 0},               // no address is in no network
        {"10.0.0.0/8", "::ffff:10.1.1.1", 1}, // the mapped visitor is IPv4
        {"10.0.0.0/8", "::1", 0},
        {"*.*.*.*", "::1", 0},               // field patterns are IPv4 only
        {"127.0.0.1", "::ffff:127.0.0.1", 1},
    };
    for (const row &r : rows) {
        visitor seen = visitor_at(r.remote_addr);
        EXPECT_EQ(kuv::address_pattern_holds(r.pattern, seen.octets, seen.ipv6), r.holds)
            << r.pattern << " for " << r.remote_addr;
    }
}

// A malformed pattern gives -1, apart from the 0 of a sound pattern that does not match, so that a
// script's mistake is reported and not taken for a visitor from elsewhere.
TEST(AddressPattern, MalformedNetworksAreRefusedForEveryVisitor) {
    // Patterns are read more strictly than REMOTE_ADDR: the leading blank, accepted in a visitor's
    // IPv4 address, is refused here. A length also rules out wildcards and character ranges in the
    // fields.
    const char *const patterns[] = {
        "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-8", "10.0.0.0/0008",
        "10.*.0.0/8", "10.[0-9].0.0/8", "10.0.0/8", "10.0.0.0.0/8", "256.0.0.0/8",
        "10.0.0.0/8/8", " 10.0.0.0/8", "::1/129", "::1/", "::1/64x", "2001:db8::g",
        "2001:db8::/32 ", "fe80::1%eth0", ":::1", "10.0.0.1:80",
        "1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa:bbbb:cccc", "/8",
    };
    // One visitor of each kind: IPv4, IPv6 and none. The pattern must be checked in full before
    // the visitor's kind decides the result, or a mistake would show for some visitors and stay
    // hidden for others.
    const char *const visitors[] = {"10.0.0.1", "::1", ""};
    for (const char *pattern : patterns)
        for (const char *remote_addr : visitors) {
            visitor seen = visitor_at(remote_addr);
            EXPECT_EQ(kuv::address_pattern_holds(pattern, seen.octets, seen.ipv6), -1)
                << pattern << " for " << remote_addr;
        }
}

TEST(AddressPattern, ScriptMessageForARefusedPattern) {
    kuv_test::reset_request_state();
    kuv::read_client_address("::1", kuv_test::env.address, kuv_test::env.address6);
    // condition takes a writable char pointer, so the pattern lives in a std::string and not in a
    // literal.
    std::string line = "fe80::/300";
    kuv_test::outcome result =
        kuv_test::capture([&] { kuv::condition(kuv_test::settings, kuv_test::env, kuv::TAG_ADDRESS, nullptr, line.data()); });
    // The length 300 is above the 128 bits of an IPv6 address. The message must quote the pattern
    // whole, and the next check reads the same text back from the picture sent to the visitor.
    EXPECT_EQ(result.message, "kuv.idx: \"fe80::/300\" Is Invalid Address Pattern");
    EXPECT_EQ(kuv_test::message_of(result.output), result.message);
}

// The short name ADDR is enough to select the ADDRESS report. A mapped visitor is shown as IPv4,
// the same form in which patterns test it.
TEST(AddressPattern, DebugShowsTheVisitor) {
    struct row { const char *remote_addr, *report; };
    const row rows[] = {
        {"2001:DB8::0:1", "ADDRESS: 2001:db8::1"},
        {"::ffff:10.1.2.3", "ADDRESS: 10.1.2.3"},
        {"10.1.2.3", "ADDRESS: 10.1.2.3"},
        {"not an address", "ADDRESS: 0.0.0.0"},
    };
    for (const row &r : rows) {
        kuv_test::reset_request_state();
        kuv::read_client_address(r.remote_addr, kuv_test::env.address, kuv_test::env.address6);
        EXPECT_EQ(kuv_test::capture([] { kuv::debug_out(kuv_test::settings, kuv_test::env, "ADDR"); }).message, r.report) << r.remote_addr;
    }
}

} // namespace
