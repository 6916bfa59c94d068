// Reading IPv4 and IPv6 address literals.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace net {

enum class Family { V4, V6 };

struct IpAddress {
    Family family = Family::V4;
    // Network byte order; an IPv4 address fills the first four bytes, the rest stay zero.
    std::array<unsigned char, 16> bytes{};

    std::size_t size() const { return family == Family::V4 ? 4 : 16; }
    const unsigned char* data() const { return bytes.data(); }
    bool operator==(const IpAddress&) const = default;
};

// An IPv4 dotted quad or an IPv6 address, as inet_pton reads them: no brackets, no zone
// ("%eth0"), no blanks around it. None for anything else, a text holding a NUL included.
std::optional<IpAddress> parse_ip(std::string_view text);

// The same, and also an IPv6 address in one pair of square brackets, as a URL writes its host
// (an IPv4 address in brackets is none).
std::optional<IpAddress> parse_ip_host(std::string_view text);

}  // namespace net
