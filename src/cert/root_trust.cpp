// Root-trust classification: where a presented chain anchors (public root, private root, a
// single self-signed certificate, or nowhere because an issuer is missing).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <nlohmann/json.hpp>

#include "base/ossl.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/der.hpp"
#include "cert/internal.hpp"
#include "cert/trust.hpp"

namespace {

constexpr const char* kDetailNoCerts = "No certificates to assess.";
constexpr const char* kDetailUnparsable = "Certificate could not be parsed for trust assessment.";
constexpr const char* kDetailPublic = "Chain anchors to a publicly trusted root CA (Mozilla/CCADB).";
constexpr const char* kDetailSelfSigned = "Single self-signed certificate \u2014 not issued by any CA.";
constexpr const char* kDetailPrivate =
    "Chain terminates in a private self-signed root not in any public root program.";
constexpr const char* kDetailIncomplete =
    "Chain does not reach a publicly trusted root and no self-signed root was presented (an issuer is "
    "missing). Re-run with --resolve-issuers to fetch it.";

}  // namespace

std::string_view to_string(RootTrustClass c) {
    switch (c) {
        case RootTrustClass::PubliclyTrusted: return "publicly_trusted";
        case RootTrustClass::PrivatePki: return "private_pki";
        case RootTrustClass::SelfSigned: return "self_signed";
        case RootTrustClass::Incomplete: return "incomplete";
        case RootTrustClass::Unknown: return "unknown";
    }
    return "unknown";
}

jy::ordered_json RootTrustInfo::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["classification"] = std::string(to_string(classification));
    j["publicly_trusted"] = publicly_trusted;
    if (trust_anchor_subject) j["trust_anchor_subject"] = *trust_anchor_subject;
    if (trust_anchor_sha256) j["trust_anchor_sha256"] = *trust_anchor_sha256;
    j["anchor_present_in_chain"] = anchor_present_in_chain;
    j["chain_completed_via_aia"] = chain_completed_via_aia;
    if (private_backend_reachable) j["private_backend_reachable"] = *private_backend_reachable;
    j["source"] = source;
    if (detail) j["detail"] = *detail;
    return j;
}

namespace trust {

bool is_self_signed(X509* cert) {
    if (!cert) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) {
        brenk::openssl_clear_errors();
        return false;
    }
    const bool ok = X509_verify(cert, key) == 1;
    brenk::openssl_clear_errors();
    return ok;
}

bool cert_in_chain(X509* cert, const std::vector<X509*>& chain) {
    auto fp = cert_sha256(cert);
    if (!fp) return false;
    for (X509* c : chain) {
        auto other = cert_sha256(c);
        if (other && *other == *fp) return true;
    }
    return false;
}

namespace {

void set_anchor(RootTrustInfo& info, X509* anchor) {
    info.trust_anchor_subject = cert::format_x509_name_with_keys(X509_get_subject_name(anchor));
    info.trust_anchor_sha256 = cert::fingerprint_hex(anchor);
}

}  // namespace

void classify(X509_STORE* store, const std::vector<X509*>& chain, RootTrustInfo& info) {
    if (!store || chain.empty()) return;
    brenk::openssl_clear_errors();
    ossl::X509StackPtr untrusted(sk_X509_new_null());
    if (untrusted) {
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (X509_up_ref(chain[i]) != 1) continue;
            if (sk_X509_push(untrusted.get(), chain[i]) <= 0) X509_free(chain[i]);
        }
    }
    ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx) {
        brenk::openssl_clear_errors();
        return;
    }
    bool verified = false;
    if (X509_STORE_CTX_init(ctx.get(), store, chain.front(), untrusted.get()) == 1) {
        verified = X509_verify_cert(ctx.get()) == 1;
    }
    if (verified) {
        info.classification = RootTrustClass::PubliclyTrusted;
        info.publicly_trusted = true;
        info.detail = kDetailPublic;
        STACK_OF(X509)* verified_chain = X509_STORE_CTX_get0_chain(ctx.get());
        const int n = verified_chain ? sk_X509_num(verified_chain) : 0;
        if (n > 0) {
            X509* anchor = sk_X509_value(verified_chain, n - 1);
            set_anchor(info, anchor);
            info.anchor_present_in_chain = cert_in_chain(anchor, chain);
        }
    } else {
        info.publicly_trusted = false;
        X509* last = chain.back();
        if (is_self_signed(last)) {
            set_anchor(info, last);
            info.anchor_present_in_chain = true;
            if (chain.size() == 1) {
                info.classification = RootTrustClass::SelfSigned;
                info.detail = kDetailSelfSigned;
            } else {
                info.classification = RootTrustClass::PrivatePki;
                info.detail = kDetailPrivate;
            }
        } else {
            info.classification = RootTrustClass::Incomplete;
            info.detail = kDetailIncomplete;
        }
    }
    brenk::openssl_clear_errors();
}

std::unique_ptr<ChainCert> chain_cert(std::string bytes) {
    auto c = std::make_unique<ChainCert>();
    c->bytes = std::move(bytes);
    auto walked = der::parse_certificate(c->bytes);
    if (!walked.certificate) return nullptr;
    c->walked = std::move(*walked.certificate);
    return c;
}

namespace {

// Whether the certificate's signature verifies with its own key, checked on the DER for a
// certificate OpenSSL does not read.
bool self_signed_der(const der::Certificate& c) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.spki.data());
    ossl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(c.spki.size())));
    bool ok = false;
    const int sig_nid = OBJ_txt2nid(der::oid_text(c.signature_algorithm).c_str());
    int md_nid = NID_undef, pkey_nid = NID_undef;
    if (key && sig_nid != NID_undef && OBJ_find_sigid_algs(sig_nid, &md_nid, &pkey_nid) == 1) {
        const EVP_MD* md = md_nid == NID_undef ? nullptr : EVP_get_digestbynid(md_nid);
        const bool one_shot = pkey_nid == NID_ED25519 || pkey_nid == NID_ED448;
        ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        if (ctx && (md || one_shot) &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1)
            ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(c.signature.data()),
                                  c.signature.size(), reinterpret_cast<const unsigned char*>(c.tbs.data()),
                                  c.tbs.size()) == 1;
    }
    brenk::openssl_clear_errors();
    return ok;
}

}  // namespace

bool chain_cert_self_signed(ChainCert& c) {
    if (X509* x = c.openssl()) return is_self_signed(x);
    return self_signed_der(c.walked);
}

namespace {

// A name value as UTF-8 the way OpenSSL converts it for comparison: T61String one byte per
// character, BMPString two, UniversalString four; other types as their bytes.
std::optional<std::string> value_text(unsigned char tag, std::string_view bytes) {
    std::size_t width = tag == 0x14 ? 1 : tag == 0x1E ? 2 : tag == 0x1C ? 4 : 0;
    if (width == 0) {
        if (tag == 0x0C && !text::is_valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (bytes.size() % width != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += width) {
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < width; ++k) cp = (cp << 8) | static_cast<unsigned char>(bytes[i + k]);
        if (cp > 0x10FFFF) return std::nullopt;
        text::append_utf8(out, cp);
    }
    return out;
}

// A comparison key of a DER Name that is equal whenever OpenSSL's canonical forms are equal:
// text values lower-cased and stripped of white space, multi-valued RDNs sorted. nullopt when
// the name holds values this key cannot normalise; such a name matches anything.
std::optional<std::string> loose_name_key(std::string_view name_der) {
    auto seq = der::read(name_der, der::tag::Sequence);
    if (!seq) return std::nullopt;
    auto rdns = der::read_all(seq->content);
    if (!rdns) return std::nullopt;
    std::string key;
    for (const auto& rdn : *rdns) {
        auto atvs = der::read_all(rdn.content);
        if (rdn.tag != der::tag::Set || !atvs) return std::nullopt;
        std::vector<std::string> parts;
        for (const auto& atv : *atvs) {
            std::string_view in = atv.content;
            auto oid = der::read(in, der::tag::Oid);
            auto value = der::read(in);
            if (atv.tag != der::tag::Sequence || !oid || !value) return std::nullopt;
            auto v = value_text(value->tag, value->content);
            if (!v) return std::nullopt;
            std::string norm;
            for (char ch : *v) {
                if (ch == ' ' || (ch >= '\t' && ch <= '\r')) continue;
                norm.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
            }
            parts.push_back(fmt::format("{}={}", text::hex_upper(oid->content), text::hex_upper(norm)));
        }
        std::sort(parts.begin(), parts.end());
        key += "/" + text::join(parts, "+");
    }
    return key;
}

// The OpenSSL objects to verify with: the first certificate OpenSSL reads, then those later
// certificates whose subject can be an issuer on its path (by name, loosely), so a large bundle
// costs only the certificates that matter. Refused certificates are left out.
std::vector<X509*> verification_chain(Chain& chain) {
    std::vector<X509*> out;
    std::size_t target = chain.size();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (X509* x = chain[i]->openssl()) {
            out.push_back(x);
            target = i;
            break;
        }
    }
    if (out.empty()) return out;
    std::vector<std::optional<std::string>> subjects(chain.size()), issuers(chain.size());
    for (std::size_t i = target; i < chain.size(); ++i) {
        subjects[i] = loose_name_key(chain[i]->walked.subject);
        issuers[i] = loose_name_key(chain[i]->walked.issuer);
    }
    std::vector<bool> taken(chain.size(), false);
    std::vector<std::optional<std::string>> wanted{issuers[target]};
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        for (std::size_t i = target + 1; i < chain.size(); ++i) {
            if (taken[i]) continue;
            if (wanted[w] && subjects[i] && *wanted[w] != *subjects[i]) continue;
            taken[i] = true;
            wanted.push_back(issuers[i]);
        }
    }
    for (std::size_t i = target + 1; i < chain.size(); ++i)
        if (taken[i])
            if (X509* x = chain[i]->openssl()) out.push_back(x);
    return out;
}

void classify_chain(const PublicRoots& roots, Chain& chain, RootTrustInfo& info) {
    const auto saved_subject = info.trust_anchor_subject;
    const auto saved_sha = info.trust_anchor_sha256;
    const bool saved_present = info.anchor_present_in_chain;
    info.publicly_trusted = false;
    auto verify = verification_chain(chain);
    if (!verify.empty()) classify(roots.store_for(verify), verify, info);
    if (info.publicly_trusted) {
        // Compared with every presented certificate, also those verification did not need.
        if (info.trust_anchor_sha256 && !info.anchor_present_in_chain) {
            for (const auto& c : chain) {
                auto fp = cert::fingerprint_sha256_hex(c->walked.whole);
                if (fp && *fp == *info.trust_anchor_sha256) info.anchor_present_in_chain = true;
            }
        }
        return;
    }
    info.trust_anchor_subject = saved_subject;
    info.trust_anchor_sha256 = saved_sha;
    info.anchor_present_in_chain = saved_present;
    ChainCert& last = *chain.back();
    if (chain_cert_self_signed(last)) {
        if (X509* x = last.openssl())
            info.trust_anchor_subject = cert::format_x509_name_with_keys(X509_get_subject_name(x));
        else
            info.trust_anchor_subject = cert::format_x509_name_with_keys(last.walked.subject);
        auto fp = cert::fingerprint_sha256_hex(last.walked.whole);
        info.trust_anchor_sha256 = fp ? *fp : std::string();
        info.anchor_present_in_chain = true;
        info.classification = chain.size() == 1 ? RootTrustClass::SelfSigned : RootTrustClass::PrivatePki;
        info.detail = chain.size() == 1 ? kDetailSelfSigned : kDetailPrivate;
    } else {
        info.classification = RootTrustClass::Incomplete;
        info.detail = kDetailIncomplete;
    }
}

}  // namespace

RootTrustInfo assess_root_trust(const PublicRoots& roots, const std::vector<std::string>& chain_der,
                                const IssuerFetchOptions& options, const ProxyConfig& proxy) {
    RootTrustInfo info;
    info.source = roots.source();
    if (chain_der.empty()) {
        info.detail = kDetailNoCerts;
        return info;
    }
    Chain chain;
    for (const auto& der : chain_der) {
        auto c = chain_cert(der);
        if (!c) {
            info.detail = kDetailUnparsable;
            return info;
        }
        chain.push_back(std::move(c));
    }
    classify_chain(roots, chain, info);
    if (options.fetch_issuers &&
        (info.classification == RootTrustClass::PrivatePki || info.classification == RootTrustClass::Incomplete)) {
        const auto outcome = retrieve_issuers(chain, options, proxy);
        info.chain_completed_via_aia = outcome.completed;
        info.private_backend_reachable = outcome.reachable;
        classify_chain(roots, chain, info);
    }
    return info;
}

}  // namespace trust
