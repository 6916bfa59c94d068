// Keystores and truststores for Java: a key with its chain under an alias, and CA certificates
// as trusted-certificate entries.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cert/cert.hpp"
#include "convert/convert.hpp"
#include "convert/internal.hpp"

namespace convert {

using brenk::fail;
using brenk::failf;
using namespace detail;

namespace {

using BagStackPtr = ossl::Pkcs12BagStackPtr;
using SafeStackPtr = ossl::Pkcs7StackPtr;
using ObjPtr = ossl::Asn1ObjectPtr;

// Java's trusted-certificate attribute and the usage it grants (anyExtendedKeyUsage).
constexpr const char* kJavaTrustedKeyUsageOid = "2.16.840.1.113894.746875.1.1";
// Passed to OBJ_txt2obj with no_name set, so it is parsed only as a dotted number. The resulting
// object is the value stored under the trusted-key-usage attribute of every truststore bag.
constexpr const char* kAnyExtendedKeyUsageOid = "2.5.29.37.0";

// An upper-case label used only in the keystore warning about a CA placed first; role_word gives
// the JSON form instead.
std::string_view role_label(CertRole role) {
    return role == CertRole::RootCa ? "ROOT" : role == CertRole::IntermediateCa ? "INTERMEDIATE" : "LEAF";
}

// Keeps input order, so index i of the result describes certs[i]; create_truststore relies on this
// to pair each summary with its certificate. The first certificate that cannot be summarised stops
// the loop, and its error is returned unchanged.
brenk::Result<std::vector<CertSummary>> summaries_of(const std::vector<X509Ptr>& certs) {
    std::vector<CertSummary> out;
    out.reserve(certs.size());
    for (const auto& c : certs) {
        auto s = cert_summary(c.get());
        if (!s) return brenk::pass_on(s);
        out.push_back(std::move(*s));
    }
    return out;
}

// The subject's first common name as UTF-8, or the whole formatted subject.
std::string display_name(const X509* x) {
    const X509_NAME* name = X509_get_subject_name(x);
    // A start position of -1 searches from the first entry, so a subject with several CNs yields
    // the first one.
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
        // A negative length (failure) or a zero length (empty CN) falls through to the formatted
        // subject. So does converted text that is not valid UTF-8.
        if (len > 0) {
            std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
            if (text::is_valid_utf8(cn)) return cn;
        }
    }
    // Reached on every fallback path, so an error left by a failed conversion cannot surface later
    // inside an unrelated openssl_failure message.
    ERR_clear_error();
    return subject_of(x);
}

// Each entry name: the common name, then "{cn} (2)", "{cn} (3)", ... until Java can tell it
// from every name before it.
std::string unique_alias(const X509* x, std::set<std::string>& used) {
    // The key is computed on the storable form, which is the text actually written as the friendly
    // name. A certificate whose name becomes empty is named "ca".
    std::string base = storable_alias(display_name(x));
    if (base.empty()) base = "ca";
    std::string alias = base;
    // used holds Java keys, not aliases, so insert fails whenever Java would fold the candidate
    // onto an earlier name. Example: the CNs "Root", "ROOT" and "root" give "Root", "ROOT (2)" and
    // "root (3)". All three share the key "root", and the third also collides with "root (2)".
    for (int n = 2; !used.insert(java_alias_key(alias)).second; ++n) alias = fmt::format("{} ({})", base, n);
    return alias;
}

// Certificate bags only, each marked trusted for any purpose the way Java's own keytool marks
// them; Java reads each as a trustedCertEntry.
brenk::Result<Pkcs12Ptr> build_trust_pkcs12(const Secret& password, const std::vector<X509Ptr>& certs) {
    constexpr const char* failure = "Failed to build PKCS12 truststore";
    // Cleared first, so openssl_failure reports only the errors raised while building this store.
    brenk::openssl_clear_errors();
    ObjPtr any_usage(OBJ_txt2obj(kAnyExtendedKeyUsageOid, 1));
    if (!any_usage) return fail(openssl_failure(failure));

    BagStackPtr bags;
    std::set<std::string> used;
    for (const auto& c : certs) {
        // PKCS12_add_cert may allocate the stack through the raw pointer. Ownership is lent for
        // the call and taken back at once, before the null check, so the stack is freed on every
        // return.
        STACK_OF(PKCS12_SAFEBAG)* raw_bags = bags.release();
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&raw_bags, c.get());  // creates the stack on first use
        bags.reset(raw_bags);
        // Aliases are given in certificate order, so the first certificate with a given name keeps
        // the plain name.
        const std::string alias = unique_alias(c.get(), used);
        if (bag == nullptr || PKCS12_add_friendlyname_utf8(bag, alias.c_str(), -1) != 1 ||
            PKCS12_add1_attr_by_txt(bag, kJavaTrustedKeyUsageOid, V_ASN1_OBJECT,
                                    reinterpret_cast<const unsigned char*>(any_usage.get()), -1) != 1)
            return fail(openssl_failure(failure));
    }

    STACK_OF(PKCS7)* raw_safes = nullptr;
    // All certificate bags go into one safe, encrypted with AES-256-CBC under the password with
    // kPkcs12Iterations rounds. No key bag is ever added.
    const int added = PKCS12_add_safe(&raw_safes, bags.get(), NID_aes_256_cbc, kPkcs12Iterations, password.c_str());
    // Taken into the owning pointer before `added` is checked, so a stack built before a failure
    // is still freed.
    SafeStackPtr safes(raw_safes);
    if (added != 1) return fail(openssl_failure(failure));
    Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    // The MAC uses the same password as the safe, so one password both opens and checks the store.
    if (!p12 || !set_mac(p12.get(), password)) return fail(openssl_failure(failure));
    return p12;
}

// The pointers refer to entries of the caller's cert_roles. Each leaf is listed with its issuer,
// so the user can see which CA to export instead.
std::string leaf_refusal(const std::vector<const CertSummary*>& leaves) {
    std::string msg = fmt::format(
        "{} leaf (server) certificate(s) found in the input.\n"
        "A truststore should only contain CA certificates (root and/or intermediate),\n"
        "never the server's own certificate. The trust anchor is the CA that ISSUED\n"
        "the leaf \u2014 re-export with the issuing CA chain instead.\n\n"
        "Leaf cert(s) detected:",
        leaves.size());
    for (const auto* l : leaves) msg += fmt::format("\n  - {}  (issued by: {})", l->subject, l->issuer);
    msg +=
        "\n\n  Tip: use `brenk <host> --export-pem chain.pem` to capture the CA\n"
        "  chain that issued it, then build the truststore from those CAs only.\n\n"
        "  Override (not recommended): pass --allow-non-ca to include leaves anyway.";
    return msg;
}

// The first character beyond U+FFFF in the name, if any.
std::optional<std::int32_t> first_beyond_bmp(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        std::int32_t cp = -1;
        // Each decoded code point is compared. The result is reported in the keystore error as
        // U+{:04X}, so 0x1F600 shows as U+1F600.
        i += text::decode_utf8(name, i, cp);
        if (cp > 0xFFFF) return cp;
    }
    return std::nullopt;
}

// The warning for a store Java will not open.
constexpr const char* kJavaPasswordWarning =
    "The password holds characters other than printable ASCII: Java and keytool accept only printable ASCII "
    "passwords (space to ~) and will not open this store.";

}  // namespace

namespace detail {

// Characters within the BMP are copied as their original bytes. A character above U+FFFF, or a
// sequence that decodes to a negative code point, becomes the three UTF-8 bytes of U+FFFD.
// Example: "A" followed by a four-byte character gives "A" plus EF BF BD.
std::string storable_alias(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::int32_t cp = -1;
        const std::size_t n = text::decode_utf8(name, i, cp);
        if (cp < 0 || cp > 0xFFFF)
            out += "\xEF\xBF\xBD";
        else
            out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

std::string java_alias_key(std::string_view alias) {
    // A byte with value 0xFF cannot appear in UTF-8, so a mark in a key never equals a byte taken
    // from an ASCII character.
    constexpr char kMark = '\xFF';  // never a byte of UTF-8
    std::string key;
    for (std::size_t i = 0; i < alias.size();) {
        std::int32_t cp = -1;
        i += text::decode_utf8(alias, i, cp);
        // Only A-Z is folded; other ASCII is kept as it is. Every remaining non-ASCII character
        // except the two special cases maps to the same mark, so "Éa" and "ßa" share a key. Such a
        // shared key only adds a numeric suffix; it never merges two entries.
        if (cp >= 'A' && cp <= 'Z')
            key += static_cast<char>(cp - 'A' + 'a');
        else if (cp >= 0 && cp < 0x80)
            key += static_cast<char>(cp);
        else if (cp == 0x212A)  // KELVIN SIGN lower-cases to "k"
            key += 'k';
        else if (cp == 0x130)  // I WITH DOT ABOVE lower-cases to "i" and U+0307
            key += {'i', kMark};
        else
            key += kMark;
    }
    return key;
}

bool java_accepts_password(std::string_view password) {
    // The test is done on bytes, so every byte of a multi-byte UTF-8 character fails it, whether
    // char is signed (the byte is negative) or unsigned (the byte is above 0x7E). An empty
    // password passes.
    return std::all_of(password.begin(), password.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace detail

brenk::Result<ConvertResult> create_keystore(const std::string& cert_path, const std::string& key_path,
                                             std::string_view password_text, const std::string& output_path,
                                             const std::string& alias) {
    // Checked before any file is read, so an output path that is an input is refused with nothing
    // read or written.
    if (auto ok = refuse_output_over_inputs(output_path, {{"certificate file", cert_path}, {"private key file", key_path}});
        !ok)
        return brenk::pass_on(ok);
    const Secret password(password_text);
    auto cert_text = read_file(cert_path, "certificate file");
    if (!cert_text) return brenk::pass_on(cert_text);
    auto key_data = read_file(key_path, "private key file");
    if (!key_data) return brenk::pass_on(key_data);
    // Moved into WipedText at once, so the key text is wiped on every later return, including
    // error returns.
    WipedText key_text(std::move(*key_data));

    auto certs = parse_pem_certs(*cert_text);
    if (!certs) return fail(std::move(certs.error()).context(fmt::format("Failed to parse PEM certificates: {}", cert_path)));
    // A file that parses but holds no certificate block is refused here; parse_pem_certs skips
    // other blocks.
    if (certs->empty()) return failf("No certificates found in: {}", cert_path);

    auto key = parse_private_key(key_text, key_path);
    if (!key) return brenk::pass_on(key);

    ConvertResult result;
    result.input_format = "PEM";
    result.output_format = "PKCS12 KeyStore";
    result.cert_subject = subject_of(certs->front().get());
    result.key_type = key_type_name(key->get());
    // The first certificate is the keystore entry's own certificate, so only the ones after it
    // count as CA certificates. Example: 3 certificates give 2.
    result.ca_certs_count = certs->size() - 1;

    auto summaries = summaries_of(*certs);
    if (!summaries) return brenk::pass_on(summaries);
    result.cert_roles = std::move(*summaries);

    // Leaf alone gives the lone-leaf warning. Leaf followed by a chain gives no warning. A CA in
    // first place gives the CA-first warning, whatever follows it.
    const CertRole first = result.cert_roles.front().role;
    if (first == CertRole::Leaf && certs->size() == 1) {
        result.warnings.emplace_back(
            "Only a leaf certificate was supplied. Java clients usually need the full issuer chain \u2014 "
            "concatenate the issuing CA(s) into --cert (leaf first, then intermediates, optionally root).");
    } else if (first != CertRole::Leaf) {
        result.warnings.push_back(fmt::format(
            "First certificate in --cert appears to be a {} (CA), not the server's leaf certificate. The leaf cert "
            "must come first; CA certs follow. Re-export with the leaf at the top of the PEM.",
            role_label(first)));
    }
    // Positions are zero-based, so the first certificate is reported as position 0.
    for (std::size_t i = 0; i < result.cert_roles.size(); ++i) {
        const auto& s = result.cert_roles[i];
        if (s.expired)
            result.warnings.push_back(fmt::format(
                "Certificate at position {} ({}) expired on {}. Java clients will reject the keystore identity.", i,
                s.subject, s.not_after));
    }
    if (!java_accepts_password(password.view())) result.warnings.emplace_back(kJavaPasswordWarning);

    // Stays null for a single certificate, and null is passed to build_pkcs12 as "no further
    // certificates". With more than one, it holds new references to every certificate after the
    // first.
    X509StackPtr chain;
    if (certs->size() > 1) {
        auto stack = vec_to_stack(copies_of(*certs, 1));
        if (!stack) return brenk::pass_on(stack);
        chain = std::move(*stack);
    }
    // Checked only after the warnings and the chain are prepared. The alias is refused rather than
    // passed through storable_alias, so the keystore never silently holds a replaced character.
    if (auto beyond = first_beyond_bmp(alias))
        return fail(brenk::Error(fmt::format("The alias holds U+{:04X}, a character beyond U+FFFF that a PKCS12 "
                                             "friendly name cannot hold",
                                             *beyond))
                        .context("Failed to build PKCS12 keystore"));
    auto p12 = build_pkcs12(password, alias, key->get(), certs->front().get(), chain.get(),
                            "Failed to build PKCS12 keystore");
    if (!p12) return brenk::pass_on(p12);
    auto der = pkcs12_der(p12->get(), "Failed to serialize keystore");
    if (!der) return brenk::pass_on(der);
    if (auto w = write_replacing_links(output_path, *der, true); !w)
        return fail(std::move(w.error()).context(fmt::format("Failed to write keystore: {}", output_path)));
    // Recorded only after the write succeeds, so output_files never lists a file that failed to be
    // written.
    result.output_files.push_back(output_path);
    return result;
}

brenk::Result<ConvertResult> create_truststore(const std::vector<std::string>& cert_paths,
                                               std::string_view password_text, const std::string& output_path,
                                               bool allow_non_ca) {
    std::vector<NamedInput> inputs;
    for (const auto& path : cert_paths) inputs.push_back({"certificate file", path});
    // Every input file is checked before any is read.
    if (auto ok = refuse_output_over_inputs(output_path, inputs); !ok) return brenk::pass_on(ok);
    const Secret password(password_text);
    std::vector<X509Ptr> all;
    // Files are read in the order given, and certificates keep their order within each file. The
    // first unreadable or unparsable file stops the whole operation.
    for (const auto& path : cert_paths) {
        auto certs = read_pem_certs(path, "certificate file", "Failed to parse PEM certificates");
        if (!certs) return brenk::pass_on(certs);
        for (auto& c : *certs) all.push_back(std::move(c));
    }
    // Refused only when all files together hold no certificate; a single empty file among others
    // passes.
    if (all.empty())
        return fail(
            "No certificates found in the provided files\n"
            "  Tip: give PEM files that hold the CA certificates to trust, as \"-----BEGIN CERTIFICATE-----\" "
            "blocks.");

    auto summaries = summaries_of(all);
    if (!summaries) return brenk::pass_on(summaries);

    ConvertResult result;
    result.input_format = "PEM";
    result.output_format = "PKCS12 TrustStore";

    std::vector<X509Ptr> kept;
    std::set<std::string> seen;
    std::size_t dropped = 0;
    // The first occurrence of each fingerprint wins. Summaries are moved into cert_roles alongside
    // their certificates, so kept and cert_roles stay parallel. Example: inputs A, B, A keep A and
    // B, with dropped = 1.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!seen.insert((*summaries)[i].fingerprint_sha256).second) {
            ++dropped;
            continue;
        }
        kept.push_back(std::move(all[i]));
        result.cert_roles.push_back(std::move((*summaries)[i]));
    }
    if (dropped > 0)
        result.warnings.push_back(fmt::format(
            "Skipped {} duplicate certificate(s) (matched by SHA-256 fingerprint). Kept {} unique cert(s).", dropped,
            kept.size()));

    // Checked after duplicate removal, so each leaf is counted once. The pointers stay valid
    // because cert_roles is not modified after this point.
    std::vector<const CertSummary*> leaves;
    for (const auto& s : result.cert_roles)
        if (s.role == CertRole::Leaf) leaves.push_back(&s);
    if (!leaves.empty()) {
        if (!allow_non_ca) return fail(leaf_refusal(leaves));
        result.warnings.push_back(fmt::format(
            "{} leaf (non-CA) certificate(s) included via --allow-non-ca. Truststores normally hold CA certs only.",
            leaves.size()));
    }

    // CA rotation: several CAs under one subject, listed in input order.
    std::map<std::string, std::vector<const CertSummary*>> by_subject;
    for (const auto& s : result.cert_roles)
        if (s.role != CertRole::Leaf) by_subject[s.subject].push_back(&s);
    // The std::map visits subjects in sorted order, so these warnings come out sorted by subject;
    // members within a subject stay in input order.
    for (const auto& [subject, members] : by_subject) {
        if (members.size() < 2) continue;
        std::string list;
        for (const auto* m : members) {
            if (!list.empty()) list += "; ";
            // The first 11 characters of the fingerprint, for example "AB:CD:EF:01", which are its
            // first four bytes.
            list += fmt::format("fp:{}.. expires {}", m->fingerprint_sha256.substr(0, 11), m->not_after);
        }
        result.warnings.push_back(fmt::format(
            "{} CAs share subject \"{}\" (different fingerprints). This is normal during a CA rotation \u2014 both will "
            "be trusted until you remove the old one. {}",
            members.size(), subject, list));
    }

    // Every kept certificate is checked here, including leaves admitted by allow_non_ca.
    for (const auto& s : result.cert_roles)
        if (s.expired)
            result.warnings.push_back(fmt::format(
                "CA \"{}\" expired on {}. Java clients will not trust certificates that chain to it.", s.subject,
                s.not_after));
    if (!java_accepts_password(password.view())) result.warnings.emplace_back(kJavaPasswordWarning);

    auto p12 = build_trust_pkcs12(password, kept);
    if (!p12) return brenk::pass_on(p12);
    auto der = pkcs12_der(p12->get(), "Failed to serialize truststore");
    if (!der) return brenk::pass_on(der);
    if (auto w = write_replacing_links(output_path, *der, true); !w)
        return fail(std::move(w.error()).context(fmt::format("Failed to write truststore: {}", output_path)));

    // Counts every kept certificate, including any admitted leaves.
    result.ca_certs_count = kept.size();
    result.output_files.push_back(output_path);
    return result;
}

}  // namespace convert
