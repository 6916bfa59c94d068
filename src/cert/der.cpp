#include "cert/der.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <fmt/format.h>

namespace der {

std::optional<Tlv> read(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    const auto tag_byte = static_cast<unsigned char>(in[0]);
    if ((tag_byte & 0x1f) == 0x1f) return std::nullopt;
    const auto first = static_cast<unsigned char>(in[1]);
    std::size_t pos = 2;
    std::size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        const std::size_t n = first & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        pos += n;
    }
    if (in.size() - pos < len) return std::nullopt;
    Tlv t{tag_byte, in.substr(pos, len), in.substr(0, pos + len)};
    in.remove_prefix(pos + len);
    return t;
}

std::optional<Tlv> read(std::string_view& in, unsigned char expected) {
    std::string_view probe = in;
    auto t = read(probe);
    if (!t || t->tag != expected) return std::nullopt;
    in = probe;
    return t;
}

std::optional<std::vector<Tlv>> read_all(std::string_view content) {
    std::vector<Tlv> out;
    while (!content.empty()) {
        auto t = read(content);
        if (!t) return std::nullopt;
        out.push_back(*t);
    }
    return out;
}

bool oid_readable(std::string_view content) {
    if (content.empty() || (static_cast<unsigned char>(content.back()) & 0x80)) return false;
    std::size_t arc = 0;  // octets of the current arc so far
    for (char ch : content) {
        const auto b = static_cast<unsigned char>(ch);
        if (arc == 0 && b == 0x80) return false;  // non-minimal arc
        if (++arc > kMaxArcOctets) return false;
        if ((b & 0x80) == 0) arc = 0;
    }
    return true;
}

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpensslFree {
    void operator()(char* s) const { OPENSSL_free(s); }
};

// Decimal text of one arc (its base-128 digits, continuation bits included) less `minus`;
// empty when OpenSSL fails on an arc beyond 63 bits.
std::string arc_text(std::string_view arc, unsigned minus) {
    if (arc.size() <= 9) {
        std::uint64_t v = 0;
        for (char ch : arc) v = (v << 7) | (static_cast<unsigned char>(ch) & 0x7fu);
        return std::to_string(v - minus);
    }
    std::string le;  // the value in little-endian bytes
    le.reserve(arc.size() * 7 / 8 + 1);
    unsigned acc = 0, bits = 0;
    for (auto it = arc.rbegin(); it != arc.rend(); ++it) {
        acc |= (static_cast<unsigned char>(*it) & 0x7fu) << bits;
        bits += 7;
        for (; bits >= 8; bits -= 8, acc >>= 8) le.push_back(static_cast<char>(acc & 0xffu));
    }
    if (bits > 0) le.push_back(static_cast<char>(acc));
    std::unique_ptr<BIGNUM, BnFree> n(
        BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()), static_cast<int>(le.size()), nullptr));
    std::unique_ptr<char, OpensslFree> dec;
    if (n && (minus == 0 || BN_sub_word(n.get(), minus) == 1)) dec.reset(BN_bn2dec(n.get()));
    if (!dec) {
        ERR_clear_error();
        return {};
    }
    return dec.get();
}

}  // namespace

std::string oid_text(std::string_view content) {
    if (!oid_readable(content)) return {};
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (static_cast<unsigned char>(content[i]) & 0x80) continue;
        const std::string_view arc = content.substr(start, i + 1 - start);
        std::string text;
        if (start == 0) {
            // The first subidentifier holds two arcs: 40 * first + second, first at most 2.
            const auto v = static_cast<unsigned char>(arc[0]);
            const unsigned top = arc.size() > 1 ? 2 : v < 40 ? 0 : v < 80 ? 1 : 2;
            text = arc_text(arc, top * 40);
            out = fmt::format("{}.", top);
        } else {
            text = arc_text(arc, 0);
            out += '.';
        }
        if (text.empty()) return {};
        out += text;
        start = i + 1;
    }
    return out;
}

namespace {

// The content of a BIT STRING without its unused-bits octet.
std::optional<std::string_view> bit_string_bytes(const Tlv& t) {
    if (t.tag != tag::BitString || t.content.empty()) return std::nullopt;
    return t.content.substr(1);
}

std::vector<Extension> read_extensions(std::string_view explicit_content) {
    std::vector<Extension> out;
    auto seq = read(explicit_content, tag::Sequence);
    if (!seq) return out;
    std::string_view rest = seq->content;
    while (!rest.empty()) {
        auto ext = read(rest, tag::Sequence);
        if (!ext) return {};
        std::string_view parts = ext->content;
        auto oid = read(parts, tag::Oid);
        if (!oid) return {};
        Extension e;
        e.oid = oid->content;
        if (auto crit = read(parts, tag::Boolean)) e.critical = !crit->content.empty() && crit->content[0] != 0;
        auto value = read(parts, tag::OctetString);
        if (!value) return {};
        e.value = value->content;
        out.push_back(e);
    }
    return out;
}

}  // namespace

ParseResult parse_certificate(std::string_view bytes) {
    ParseResult r;
    auto fail = [&r](const char* why) {
        r.error = why;
        return r;
    };
    std::string_view in = bytes;
    auto outer = read(in, tag::Sequence);
    if (!outer) return fail("not a DER SEQUENCE");
    Certificate c;
    c.whole = outer->whole;
    std::string_view body = outer->content;

    auto tbs = read(body, tag::Sequence);
    if (!tbs) return fail("missing TBSCertificate");
    c.tbs = tbs->whole;
    auto sig_alg = read(body, tag::Sequence);
    if (!sig_alg) return fail("missing signature algorithm");
    std::string_view sig_alg_parts = sig_alg->content;
    auto sig_oid = read(sig_alg_parts, tag::Oid);
    if (!sig_oid) return fail("malformed signature algorithm");
    c.signature_algorithm = sig_oid->content;
    auto sig = read(body);
    if (!sig) return fail("missing signature");
    auto sig_bytes = bit_string_bytes(*sig);
    if (!sig_bytes) return fail("malformed signature");
    c.signature = *sig_bytes;

    std::string_view t = tbs->content;
    read(t, 0xA0);  // version, absent in v1 certificates
    auto serial = read(t, tag::Integer);
    if (!serial) return fail("missing serial number");
    c.serial = serial->content;
    if (!read(t, tag::Sequence)) return fail("missing TBS signature algorithm");
    auto issuer = read(t, tag::Sequence);
    if (!issuer) return fail("missing issuer name");
    c.issuer = issuer->whole;
    auto validity = read(t, tag::Sequence);
    if (!validity) return fail("missing validity");
    std::string_view v = validity->content;
    auto nb = read(v);
    auto na = read(v);
    if (!nb || !na) return fail("malformed validity");
    c.not_before = *nb;
    c.not_after = *na;
    auto subject = read(t, tag::Sequence);
    if (!subject) return fail("missing subject name");
    c.subject = subject->whole;
    auto spki = read(t, tag::Sequence);
    if (!spki) return fail("missing subject public key info");
    c.spki = spki->whole;
    std::string_view sp = spki->content;
    auto alg = read(sp, tag::Sequence);
    if (!alg) return fail("malformed subject public key algorithm");
    std::string_view alg_parts = alg->content;
    auto alg_oid = read(alg_parts, tag::Oid);
    if (!alg_oid) return fail("malformed subject public key algorithm");
    c.key_algorithm = alg_oid->content;
    auto key = read(sp);
    if (!key) return fail("missing subject public key");
    auto key_bytes = bit_string_bytes(*key);
    if (!key_bytes) return fail("malformed subject public key");
    c.key_bits = *key_bytes;

    read(t, 0x81);  // issuerUniqueID
    read(t, 0x82);  // subjectUniqueID
    if (auto exts = read(t, 0xA3)) c.extensions = read_extensions(exts->content);
    r.certificate = std::move(c);
    return r;
}

}  // namespace der
