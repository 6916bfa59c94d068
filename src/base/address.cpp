/*
 * Parses address text by copying it into a NUL-terminated buffer for inet_pton, trying IPv4 and
 * then IPv6. parse_ip_host also takes one pair of brackets, but only around an IPv6 result.
 */
#include "base/address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace net {

std::optional<IpAddress> parse_ip(std::string_view text) {
    // The longest IPv6 literal has 45 characters.
    char buf[64];
    // An embedded NUL would silently cut the text short for inet_pton, so such text is refused
    // outright.
    if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress a;
    if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
    a.family = Family::V6;
    if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::optional<IpAddress> parse_ip_host(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        auto a = parse_ip(text.substr(1, text.size() - 2));
        if (a && a->family == Family::V6) return a;
        return std::nullopt;
    }
    return parse_ip(text);
}

}  // namespace net
