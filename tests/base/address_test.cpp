/*
 * Checks two IP-literal parsers against one table and then checks how their results compare.
 * parse_ip reads bare IPv4 and IPv6 literals. parse_ip_host also accepts an IPv6 literal in square
 * brackets. Both refuse the same malformed inputs. Each result is checked for its family and for
 * the bytes that its data() and size() expose.
 */
#include "base/address.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using net::Family;

// bytes holds 4 values for IPv4 and 16 for IPv6, and is empty when both parsers refuse.
struct Case {
    std::string text;
    std::optional<Family> plain;     // what parse_ip reads, none for a refusal
    std::optional<Family> host;      // what parse_ip_host reads
    std::vector<unsigned char> bytes;  // the address read (by either)
};

TEST(Address, ReadsLiteralsOfBothFamilies) {
    const std::vector<unsigned char> loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<unsigned char> doc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    const std::vector<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    // Brackets are accepted only by parse_ip_host, and only around IPv6. Refused inputs include a
    // leading zero in an octet, surrounding spaces, zone suffixes, unbalanced or doubled brackets,
    // and an embedded NUL, which the length-12 constructor keeps in the string. An overlong run of
    // zeros is refused too.
    const std::vector<Case> cases = {
        {"192.0.2.1", Family::V4, Family::V4, {192, 0, 2, 1}},
        {"255.255.255.255", Family::V4, Family::V4, {255, 255, 255, 255}},
        {"::1", Family::V6, Family::V6, loop6},
        {"0:0:0:0:0:0:0:1", Family::V6, Family::V6, loop6},
        {"2001:DB8::102", Family::V6, Family::V6, doc6},
        {"::ffff:192.0.2.1", Family::V6, Family::V6, mapped},
        {"[::1]", std::nullopt, Family::V6, loop6},
        {"[2001:db8:0:0:0:0:0:102]", std::nullopt, Family::V6, doc6},
        // Refused by both.
        {"", std::nullopt, std::nullopt, {}},
        {"1.2.3", std::nullopt, std::nullopt, {}},
        {"1.2.3.256", std::nullopt, std::nullopt, {}},
        {"01.2.3.4", std::nullopt, std::nullopt, {}},
        {" 1.2.3.4", std::nullopt, std::nullopt, {}},
        {"1.2.3.4 ", std::nullopt, std::nullopt, {}},
        {"::1%lo", std::nullopt, std::nullopt, {}},
        {"[::1%lo]", std::nullopt, std::nullopt, {}},
        {"[1.2.3.4]", std::nullopt, std::nullopt, {}},
        {"[::1", std::nullopt, std::nullopt, {}},
        {"::1]", std::nullopt, std::nullopt, {}},
        {"[[::1]]", std::nullopt, std::nullopt, {}},
        {"[]", std::nullopt, std::nullopt, {}},
        {"1:2:3:4:5:6:7:8:9", std::nullopt, std::nullopt, {}},
        {"example.com", std::nullopt, std::nullopt, {}},
        {std::string("1.2.3.4\0junk", 12), std::nullopt, std::nullopt, {}},
        {std::string(70, '0') + "::1", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto plain = net::parse_ip(c.text);
        const auto host = net::parse_ip_host(c.text);
        ASSERT_EQ(plain.has_value(), c.plain.has_value());
        ASSERT_EQ(host.has_value(), c.host.has_value());
        // Both parsers must read the same bytes whenever each accepts the text.
        for (const auto& a : {plain, host}) {
            if (!a) continue;
            EXPECT_EQ(std::vector<unsigned char>(a->data(), a->data() + a->size()), c.bytes);
        }
        if (plain) {
            EXPECT_EQ(plain->family, *c.plain);
        }
        if (host) {
            EXPECT_EQ(host->family, *c.host);
        }
    }
}

// Addresses compare by family and bytes, whatever their spelling; an IPv4 address never equals
// an IPv6 one, mapped forms included.
TEST(Address, ComparesByFamilyAndBytes) {
    // Different spellings of one address compare equal, and a bracketed form equals the bare one.
    EXPECT_EQ(net::parse_ip("::1"), net::parse_ip("0:0:0:0:0:0:0:1"));
    EXPECT_EQ(net::parse_ip_host("[2001:db8::1]"), net::parse_ip("2001:DB8:0::1"));
    // The mapped form stays IPv6, so it differs from the IPv4 address it embeds.
    EXPECT_NE(net::parse_ip("192.0.2.1"), net::parse_ip("::ffff:192.0.2.1"));
    EXPECT_NE(net::parse_ip("0.0.0.0"), net::parse_ip("::"));
    EXPECT_NE(net::parse_ip("192.0.2.1"), net::parse_ip("192.0.2.10"));
}

}  // namespace
