// Extension fields of a certificate record: alternative names, authority information access,
// key usages, basic constraints and the SCT count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/der.hpp"
#include "cert/internal.hpp"

namespace cert {
namespace {

// A GeneralName element is well formed enough to be skipped or read: a context tag 0..8 whose
// constructed bit matches its CHOICE arm.
bool general_name_ok(const der::Tlv& t) {
    if ((t.tag & 0xC0) != 0x80) return false;
    const unsigned n = t.tag & 0x1f;
    const bool constructed = (t.tag & 0x20) != 0;
    switch (n) {
        case 0: case 3: case 4: case 5: return constructed;
        case 1: case 2: case 6: case 7: case 8: return !constructed;
        default: return false;
    }
}

// The GeneralNames of a SAN extension value; nullopt when it does not decode.
std::optional<std::vector<der::Tlv>> general_names(std::string_view value) {
    auto seq = der::read(value, der::tag::Sequence);
    if (!seq) return std::nullopt;
    auto names = der::read_all(seq->content);
    if (!names) return std::nullopt;
    for (const auto& n : *names)
        if (!general_name_ok(n)) return std::nullopt;
    return names;
}

struct AccessDescription {
    std::string method;  // dotted
    der::Tlv location;
};

// The access descriptions of an AIA extension value; nullopt when it does not decode.
std::optional<std::vector<AccessDescription>> access_descriptions(std::string_view value) {
    auto seq = der::read(value, der::tag::Sequence);
    if (!seq) return std::nullopt;
    auto items = der::read_all(seq->content);
    if (!items) return std::nullopt;
    std::vector<AccessDescription> out;
    for (const auto& item : *items) {
        if (item.tag != der::tag::Sequence) return std::nullopt;
        std::string_view parts = item.content;
        auto method = der::read(parts, der::tag::Oid);
        auto location = der::read(parts);
        if (!method || !location || !general_name_ok(*location)) return std::nullopt;
        std::string dotted = der::oid_text(method->content);
        if (dotted.empty()) return std::nullopt;
        out.push_back({std::move(dotted), *location});
    }
    return out;
}

constexpr unsigned char kGenEmail = 0x81, kGenDns = 0x82, kGenUri = 0x86, kGenIp = 0x87;

std::string ia5_text(std::string_view s) { return text::lossy_utf8(s); }

template <typename F>
void for_each_access_description(const der::Certificate& c, F&& f) {
    for (const auto& ext : c.extensions) {
        if (ext.oid != kOidAia) continue;
        auto descriptions = access_descriptions(ext.value);
        if (!descriptions) continue;
        for (const auto& d : *descriptions) f(d.method, d.location);
    }
}

// Key usage bit names that are set; nullopt when the value does not decode.
std::optional<std::vector<std::string>> key_usage_names(std::string_view value) {
    static const char* names[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                  "dataEncipherment", "keyAgreement",   "keyCertSign",
                                  "cRLSign",          "encipherOnly",   "decipherOnly"};
    auto bits = der::read(value, der::tag::BitString);
    if (!bits || bits->content.empty()) return std::nullopt;
    const auto unused = static_cast<unsigned char>(bits->content[0]);
    std::string_view data = bits->content.substr(1);
    if (unused > 7 || (data.empty() && unused != 0)) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t bit = 0; bit < 9; ++bit) {
        const std::size_t byte = bit / 8;
        if (byte >= data.size()) break;
        unsigned char octet = static_cast<unsigned char>(data[byte]);
        if (byte + 1 == data.size()) octet &= static_cast<unsigned char>(0xFF << unused);
        if (octet & (0x80 >> (bit % 8))) out.emplace_back(names[bit]);
    }
    return out;
}

// Basic constraints; nullopt when the value does not decode or the path length is out of range.
std::optional<BasicConstraintsInfo> basic_constraints_of(std::string_view value) {
    auto seq = der::read(value, der::tag::Sequence);
    if (!seq) return std::nullopt;
    std::string_view parts = seq->content;
    BasicConstraintsInfo b;
    if (auto ca = der::read(parts, der::tag::Boolean)) {
        if (ca->content.size() != 1) return std::nullopt;
        b.ca = ca->content[0] != 0;
    }
    if (auto len = der::read(parts, der::tag::Integer)) {
        std::string_view v = len->content;
        if (v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) return std::nullopt;
        while (!v.empty() && v[0] == 0) v.remove_prefix(1);
        if (v.size() > 4) return std::nullopt;
        std::uint64_t n = 0;
        for (char ch : v) n = (n << 8) | static_cast<unsigned char>(ch);
        if (n > kU32Max) return std::nullopt;
        b.path_len_constraint = static_cast<std::uint32_t>(n);
    }
    if (!parts.empty()) return std::nullopt;
    return b;
}

// The recognised extended key usages, in their fixed order; nullopt when it does not decode.
std::optional<std::vector<std::string>> eku_names(std::string_view value) {
    static const struct {
        std::string_view oid;
        const char* name;
    } known[] = {{"\x2b\x06\x01\x05\x05\x07\x03\x01", "serverAuth"},
                 {"\x2b\x06\x01\x05\x05\x07\x03\x02", "clientAuth"},
                 {"\x2b\x06\x01\x05\x05\x07\x03\x03", "codeSigning"},
                 {"\x2b\x06\x01\x05\x05\x07\x03\x04", "emailProtection"},
                 {"\x2b\x06\x01\x05\x05\x07\x03\x08", "timeStamping"},
                 {"\x2b\x06\x01\x05\x05\x07\x03\x09", "ocspSigning"}};
    auto seq = der::read(value, der::tag::Sequence);
    if (!seq) return std::nullopt;
    auto oids = der::read_all(seq->content);
    if (!oids) return std::nullopt;
    for (const auto& o : *oids)
        if (o.tag != der::tag::Oid || !der::oid_readable(o.content)) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& k : known) {
        for (const auto& o : *oids) {
            if (o.content == k.oid) {
                out.emplace_back(k.name);
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> count_scts(std::string_view v) {
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(v[i]); };
    std::string_view list = v;
    if (v.size() >= 3 && u(0) == 0x04) {
        std::size_t n = v.size();
        if (u(1) < 0x80) {
            std::size_t len = u(1);
            if (len + 2 <= n) list = v.substr(2);
        } else if (u(1) == 0x81) {
            if (n > 3) {
                std::size_t len = u(2);
                if (len + 3 <= n) list = v.substr(3);
            }
        } else if (u(1) == 0x82) {
            if (n >= 5) {
                std::size_t len = (static_cast<std::size_t>(u(2)) << 8) | u(3);
                if (len + 4 <= n) list = v.substr(4);
            }
        }
    }
    if (list.size() < 2) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(list[i])); };
    std::size_t declared = (b(0) << 8) | b(1);
    std::size_t end = std::min(declared + 2, list.size());
    if (end < 4) return 0;
    std::size_t pos = 2;
    std::uint64_t count = 0;
    while (pos + 2 <= end) {
        std::size_t len = (b(pos) << 8) | b(pos + 1);
        pos = pos + 2 + len;
        if (pos > end) break;
        ++count;
    }
    return count;
}

std::vector<std::string> sans_of(const der::Certificate& c) {
    std::vector<std::string> out;
    for (const auto& ext : c.extensions) {
        if (ext.oid != kOidSan) continue;
        auto names = general_names(ext.value);
        if (!names) continue;
        for (const auto& gn : *names) {
            switch (gn.tag) {
                case kGenEmail: out.push_back("Email:" + ia5_text(gn.content)); break;
                case kGenDns: out.push_back("DNS:" + ia5_text(gn.content)); break;
                case kGenUri: out.push_back("URI:" + ia5_text(gn.content)); break;
                case kGenIp: {
                    const auto* p = reinterpret_cast<const unsigned char*>(gn.content.data());
                    if (gn.content.size() == 4)
                        out.push_back(fmt::format("IP:{}.{}.{}.{}", p[0], p[1], p[2], p[3]));
                    else if (gn.content.size() == 16)
                        out.push_back("IP:" + ipv6_text(p));
                    break;
                }
                default: break;
            }
        }
    }
    return out;
}

std::vector<std::string> aia_entries_of(const der::Certificate& c) {
    std::vector<std::string> out;
    for_each_access_description(c, [&](const std::string& method, const der::Tlv& loc) {
        std::string label = method == "1.3.6.1.5.5.7.48.1"   ? "OCSP"
                            : method == "1.3.6.1.5.5.7.48.2" ? "CA Issuers"
                                                             : method;
        if (loc.tag == kGenUri)
            out.push_back(fmt::format("{}: {}", label, ia5_text(loc.content)));
        else
            out.push_back(fmt::format("{}: (non-URI)", label));
    });
    return out;
}

std::vector<std::string> aia_uris_of(const der::Certificate& c, AiaMethod method) {
    const char* wanted = method == AiaMethod::Ocsp ? "1.3.6.1.5.5.7.48.1" : "1.3.6.1.5.5.7.48.2";
    std::vector<std::string> out;
    for_each_access_description(c, [&](const std::string& m, const der::Tlv& loc) {
        if (m == wanted && loc.tag == kGenUri) out.push_back(ia5_text(loc.content));
    });
    return out;
}

void extension_fields(const der::Certificate& c, CertInfo& info) {
    for (const auto& ext : c.extensions) {
        if (ext.oid == kOidKeyUsage) {
            auto names = key_usage_names(ext.value);
            if (names && !names->empty()) info.key_usage = std::move(*names);
        } else if (ext.oid == kOidBasicConstraints) {
            if (auto b = basic_constraints_of(ext.value)) info.basic_constraints = *b;
        } else if (ext.oid == kOidExtKeyUsage) {
            auto names = eku_names(ext.value);
            if (names && !names->empty()) info.extended_key_usage = std::move(*names);
        }
    }
    auto aia = aia_entries_of(c);
    if (!aia.empty()) info.authority_info_access = std::move(aia);
}

std::string ipv6_text(const unsigned char* b) {
    std::uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // Longest run (first on a tie) of two or more zero groups is compressed.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", w[i]);
    }
    return out;
}

std::vector<std::string> extract_sans(const X509* certificate) {
    auto c = walk_x509(certificate);
    return c.parsed ? sans_of(*c.parsed) : std::vector<std::string>{};
}

std::vector<std::string> extract_sans(const der::Certificate& certificate) { return sans_of(certificate); }

std::vector<std::string> aia_entries(const X509* certificate) {
    auto c = walk_x509(certificate);
    return c.parsed ? aia_entries_of(*c.parsed) : std::vector<std::string>{};
}

std::vector<std::string> aia_entries(const der::Certificate& certificate) { return aia_entries_of(certificate); }

std::vector<std::string> aia_uris(const X509* certificate, AiaMethod method) {
    auto c = walk_x509(certificate);
    return c.parsed ? aia_uris_of(*c.parsed, method) : std::vector<std::string>{};
}

std::vector<std::string> aia_uris(const der::Certificate& certificate, AiaMethod method) {
    return aia_uris_of(certificate, method);
}

}  // namespace cert
