// Name texts: the X.509 parser form, the short-name form, and the subject's common name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/ossl.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/der.hpp"
#include "cert/internal.hpp"

namespace cert {
namespace {

// An OBJECT IDENTIFIER's content octets as an OpenSSL object (for its registry names).
ossl::Asn1ObjectPtr oid_from_content(std::string_view content) {
    if (content.size() > 0xff) return nullptr;
    std::string enc;
    enc.push_back(der::tag::Oid);
    if (content.size() >= 0x80) enc.push_back(static_cast<char>(0x81));
    enc.push_back(static_cast<char>(content.size()));
    enc.append(content);
    const auto* p = reinterpret_cast<const unsigned char*>(enc.data());
    ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(enc.size())));
    if (!obj) ERR_clear_error();
    return obj;
}

struct NameAttr {
    std::string_view oid;  // content octets
    unsigned char tag = 0;
    std::string_view value;
};

// The RDNs of a DER Name, each a list of attributes; nullopt when malformed.
std::optional<std::vector<std::vector<NameAttr>>> name_rdns(std::string_view name_der) {
    auto seq = der::read(name_der, der::tag::Sequence);
    if (!seq) return std::nullopt;
    std::vector<std::vector<NameAttr>> rdns;
    std::string_view rest = seq->content;
    while (!rest.empty()) {
        auto set = der::read(rest, der::tag::Set);
        if (!set) return std::nullopt;
        std::vector<NameAttr> attrs;
        std::string_view members = set->content;
        while (!members.empty()) {
            auto atv = der::read(members, der::tag::Sequence);
            if (!atv) return std::nullopt;
            std::string_view parts = atv->content;
            auto oid = der::read(parts, der::tag::Oid);
            auto val = der::read(parts);
            if (!oid || !val || !der::oid_readable(oid->content)) return std::nullopt;
            attrs.push_back({oid->content, val->tag, val->content});
        }
        rdns.push_back(std::move(attrs));
    }
    return rdns;
}

bool is_text_string_tag(unsigned char tag) {
    switch (tag) {
        case 0x0C:  // UTF8String
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x12:  // NumericString
        case 0x1A:  // VisibleString
        case 0x14:  // T61String
        case 0x15:  // VideotexString
        case 0x19:  // GraphicString
        case 0x1B:  // GeneralString
        case 0x07:  // ObjectDescriptor
            return true;
        default:
            return false;
    }
}

// UTF-16BE to UTF-8; nullopt on odd length or unpaired surrogates.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t u = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            std::uint32_t lo =
                (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            text::append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> attr_value_text(unsigned char tag, std::string_view value) {
    if (is_text_string_tag(tag)) {
        if (!text::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    }
    if (tag == 0x1E) return utf16be_to_utf8(value);  // BMPString
    return text::hex_upper(value);
}

std::string attr_short_name(const NameAttr& a) {
    static const struct {
        std::string_view oid;
        const char* name;
    } fixed[] = {
        {"\x55\x04\x03", "CN"},
        {"\x55\x04\x06", "C"},
        {"\x55\x04\x07", "L"},
        {"\x55\x04\x08", "ST"},
        {"\x55\x04\x0a", "O"},
        {"\x55\x04\x0b", "OU"},
        {"\x09\x92\x26\x89\x93\xf2\x2c\x64\x01\x19", "DC"},
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01", "Email"},
        // X.520 names where OpenSSL's short names are abbreviations
        {"\x55\x04\x04", "surname"},
        {"\x55\x04\x2a", "givenName"},
    };
    for (const auto& f : fixed)
        if (a.oid == f.oid) return f.name;
    if (ossl::Asn1ObjectPtr obj = oid_from_content(a.oid)) {
        int nid = OBJ_obj2nid(obj.get());
        if (nid != NID_undef)
            if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    return fmt::format("OID({})", der::oid_text(a.oid));
}

}  // namespace

std::string name_text_der(std::string_view name_der) {
    static const char* invalid = "<X509Error: Invalid X.509 name>";
    auto rdns = name_rdns(name_der);
    if (!rdns) return invalid;
    std::string out;
    for (const auto& rdn : *rdns) {
        std::string part;
        for (const auto& a : rdn) {
            auto value = attr_value_text(a.tag, a.value);
            if (!value) return invalid;
            if (!part.empty()) part += " + ";
            part += attr_short_name(a) + "=" + *value;
        }
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

std::optional<std::string> common_name_of(const der::Certificate& c) {
    auto rdns = name_rdns(c.subject);
    if (!rdns) return std::nullopt;
    for (const auto& rdn : *rdns) {
        for (const auto& a : rdn) {
            if (a.oid != kOidCommonName) continue;
            if (a.tag == 0x0C && text::is_valid_utf8(a.value)) return std::string(a.value);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string x509_name_text(const X509_NAME* name) {
    const unsigned char* bytes = nullptr;
    std::size_t len = 0;
    if (name == nullptr || X509_NAME_get0_der(name, &bytes, &len) != 1) return name_text_der({});
    return name_text_der(std::string_view(reinterpret_cast<const char*>(bytes), len));
}

std::string x509_name_text(std::string_view name_der) { return name_text_der(name_der); }

std::string format_x509_name_with_keys(const X509_NAME* name) {
    std::string out;
    if (name == nullptr) return out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n < 0) continue;
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        if (!out.empty()) out += ", ";
        out += fmt::format("{}={}", sn ? sn : "?",
                           std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)));
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    return out;
}

std::string format_x509_name_with_keys(std::string_view name_der) {
    auto rdns = name_rdns(name_der);
    if (!rdns) return {};
    std::string out;
    for (const auto& rdn : *rdns) {
        for (const auto& a : rdn) {
            auto value = attr_value_text(a.tag, a.value);
            // Values that are no character string have no text form.
            if (!value || (!is_text_string_tag(a.tag) && a.tag != 0x1E)) continue;
            const char* sn = nullptr;
            if (ossl::Asn1ObjectPtr obj = oid_from_content(a.oid)) {
                int nid = OBJ_obj2nid(obj.get());
                if (nid != NID_undef) sn = OBJ_nid2sn(nid);
            }
            if (!out.empty()) out += ", ";
            out += fmt::format("{}={}", sn ? sn : "?", *value);
        }
    }
    return out;
}

std::optional<std::string> extract_common_name(const X509* certificate) {
    auto c = walk_x509(certificate);
    return c.parsed ? common_name_of(*c.parsed) : std::nullopt;
}

std::optional<std::string> extract_common_name(const der::Certificate& certificate) {
    return common_name_of(certificate);
}

}  // namespace cert
