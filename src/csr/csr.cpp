/*
 * Generates a key and a PKCS#10 request from CsrCreateOptions and writes both files, checks an
 * existing request PEM against compliance rules, renders both results as terminal text and JSON,
 * and runs a wizard that fills the options. create_csr goes through generate_key, build_subject,
 * add_sans and a signature with the digest of select_digest, then encodes the request and the key
 * into memory BIOs before any file is written. validate_csr reads the subject entries directly
 * from the request, but takes the signature algorithm and the SANs from OpenSSL's printed text of
 * it. Every Error finding makes the request non-compliant. The wizard only gathers answers and
 * writes nothing.
 */
#include "csr/csr.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ossl.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "convert/convert.hpp"
#include "output/output.hpp"

namespace csr {
namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ReqPtr = ossl::X509ReqPtr;
using NamePtr = ossl::X509NamePtr;
using ExtPtr = ossl::X509ExtensionPtr;
using GenNamePtr = ossl::GeneralNamePtr;
using NamesPtr = ossl::GeneralNamesPtr;
using ExtsPtr = ossl::X509ExtensionStackPtr;

// The message over OpenSSL's error queue.
tl::unexpected<brenk::Error> ossl_fail(std::string message) {
    // The message carries whatever is queued in OpenSSL's error queue, so callers clear the queue
    // before the steps this reports on.
    return brenk::fail(brenk::Error(brenk::openssl_error_text()).context(std::move(message)));
}

struct Profile {
    std::string_view name;
    std::uint32_t bits;
    std::string_view signature;
};

// profile() indexes this table by the value of CsrKeyAlgorithm, so the entries must stay in the
// order of that enum's members.
constexpr Profile kProfiles[] = {
    {"RSA 2048", 2048, "SHA-256 with RSA"},    {"RSA 4096", 4096, "SHA-256 with RSA"},
    {"ECDSA P-256", 256, "ECDSA with SHA-256"}, {"ECDSA P-384", 384, "ECDSA with SHA-384"},
    {"Ed25519", 256, "Ed25519"},
};

const Profile& profile(CsrKeyAlgorithm a) { return kProfiles[static_cast<int>(a)]; }

brenk::Result<PkeyPtr> generate_key(CsrKeyAlgorithm a) {
    EVP_PKEY* key = nullptr;
    switch (a) {
        case CsrKeyAlgorithm::Rsa2048:
        case CsrKeyAlgorithm::Rsa4096:
            // The RSA size is taken from the profile table, so it is 2048 or 4096.
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(profile(a).bits));
            break;
        case CsrKeyAlgorithm::EcdsaP256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
        case CsrKeyAlgorithm::EcdsaP384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
        case CsrKeyAlgorithm::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    // A failure returns the OpenSSL error text under a message naming the profile, for example
    // "Failed to generate ECDSA P-256 key".
    if (!key) return ossl_fail(fmt::format("Failed to generate {} key", profile(a).name));
    return PkeyPtr(key);
}

bool add_entry(X509_NAME* name, const char* field, const std::string& value) {
    // MBSTRING_UTF8 tells OpenSSL that the value is UTF-8. Position -1 with set 0 appends each
    // entry as a new RDN, so entries appear in the order they are added.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

brenk::Result<NamePtr> build_subject(const CsrCreateOptions& o) {
    NamePtr name(X509_NAME_new());
    if (!name) return ossl_fail("Failed to create X509 name builder");
    struct Field {
        const char* key;
        const std::optional<std::string>& value;
        const char* failure;
    };
    // The order is C, ST, L, O, then every OU, then CN and emailAddress. format_subject_name
    // builds the same order, so the reported subject matches the request.
    const Field before[] = {{"C", o.country, "Failed to set Country"},
                            {"ST", o.state, "Failed to set State"},
                            {"L", o.locality, "Failed to set Locality"},
                            {"O", o.organization, "Failed to set Organization"}};
    for (const auto& f : before)
        if (f.value && !add_entry(name.get(), f.key, *f.value)) return ossl_fail(f.failure);
    for (const auto& ou : o.organizational_units)
        if (!add_entry(name.get(), "OU", ou)) return ossl_fail(fmt::format("Failed to set OU: {}", ou));
    if (!add_entry(name.get(), "CN", o.common_name)) return ossl_fail("Failed to set Common Name");
    if (o.email && !add_entry(name.get(), "emailAddress", *o.email)) return ossl_fail("Failed to set Email");
    return name;
}

// One SAN text as a general name, typed by its case-sensitive prefix; anything else is a DNS name.
GENERAL_NAME* san_entry(const std::string& san) {
    struct Prefix {
        std::string_view text;
        int type;
    };
    static constexpr Prefix kPrefixes[] = {{"DNS:", GEN_DNS}, {"IP:", GEN_IPADD}, {"Email:", GEN_EMAIL}, {"URI:", GEN_URI}};
    // Prefixes are case-sensitive, and an unprefixed value stays a DNS name. Example:
    // "dns:a.example" becomes a DNS name holding the whole text "dns:a.example".
    int type = GEN_DNS;
    std::string value = san;
    for (const auto& p : kPrefixes) {
        if (text::starts_with(san, p.text)) {
            type = p.type;
            value = san.substr(p.text.size());
            break;
        }
    }
    // The IP text is parsed by a2i_GENERAL_NAME into an address, which returns null when the text
    // is not an address.
    if (type == GEN_IPADD) return a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0);
    // Names are stored as given, without the checks of the configuration parser.
    GenNamePtr gen(GENERAL_NAME_new());
    // str is owned here until GENERAL_NAME_set0_value hands it to gen, so it is freed by hand on
    // failure. gen is freed by its owning pointer.
    ASN1_IA5STRING* str = ASN1_IA5STRING_new();
    if (!gen || !str || ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
        ASN1_IA5STRING_free(str);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gen.get(), type, str);
    // The caller takes ownership of the returned name.
    return gen.release();
}

brenk::Result<void> add_sans(X509_REQ* req, const std::vector<std::string>& sans) {
    ExtsPtr exts(sk_X509_EXTENSION_new_null());
    if (!exts) return ossl_fail("Failed to create extensions stack");
    NamesPtr names(GENERAL_NAMES_new());
    if (!names) return ossl_fail("Failed to build SAN extension");
    for (const auto& san : sans) {
        GENERAL_NAME* gen = san_entry(san);
        if (!gen) return ossl_fail("Failed to build SAN extension");
        // A failed push leaves gen owned here, so it is freed before returning.
        if (sk_GENERAL_NAME_push(names.get(), gen) <= 0) {
            GENERAL_NAME_free(gen);
            return ossl_fail("Failed to build SAN extension");
        }
    }
    // The extension is encoded with criticality 0, that is, not critical.
    ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    if (!ext) return ossl_fail("Failed to build SAN extension");
    if (sk_X509_EXTENSION_push(exts.get(), ext.get()) <= 0) return ossl_fail("Failed to push SAN extension");
    // Released only after the push succeeded, because from then on the stack owns the extension.
    ext.release();
    if (X509_REQ_add_extensions(req, exts.get()) != 1) return ossl_fail("Failed to add extensions to CSR");
    return {};
}

// The contents of a memory BIO.
std::string_view bio_view(BIO* bio) {
    // The view points into the BIO's buffer, so it is valid only while the BIO lives and is not
    // written to. It is empty when the BIO holds nothing.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? std::string_view(data, static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace

std::string_view display_name(CsrKeyAlgorithm a) { return profile(a).name; }
std::uint32_t key_size_bits(CsrKeyAlgorithm a) { return profile(a).bits; }
std::string_view signature_algorithm_name(CsrKeyAlgorithm a) { return profile(a).signature; }

const EVP_MD* select_digest(CsrKeyAlgorithm a) {
    // Ed25519 is signed without a separate digest, so X509_REQ_sign gets null for it. P-384 uses
    // SHA-384, matching its profile's signature name; the other profiles use SHA-256.
    switch (a) {
        case CsrKeyAlgorithm::EcdsaP384: return EVP_sha384();
        case CsrKeyAlgorithm::Ed25519: return nullptr;
        default: return EVP_sha256();
    }
}

std::string format_subject_name(const CsrCreateOptions& o) {
    // Values are joined without escaping, so a value that contains ", " is not set apart in this
    // text.
    std::vector<std::string> parts;
    if (o.country) parts.push_back("C=" + *o.country);
    if (o.state) parts.push_back("ST=" + *o.state);
    if (o.locality) parts.push_back("L=" + *o.locality);
    if (o.organization) parts.push_back("O=" + *o.organization);
    for (const auto& ou : o.organizational_units) parts.push_back("OU=" + ou);
    parts.push_back("CN=" + o.common_name);
    if (o.email) parts.push_back("emailAddress=" + *o.email);
    return text::join(parts, ", ");
}

// The wildcard replacement runs before the separator pass, so its letters are never touched.
// Example: "*.example.com" becomes "wildcard-example-com".
std::string sanitise_cn(std::string_view common_name) {
    std::string out;
    for (char c : common_name) {
        if (c == '*')
            out += "wildcard";
        else
            out += c;
    }
    for (char& c : out)
        if (c == ':' || c == '.' || c == '/') c = '-';
    return out;
}

brenk::Result<CsrCreateResult> create_csr(const CsrCreateOptions& o, std::string_view csr_path,
                                          std::string_view key_path) {
    // Checked first: a request whose key is never written would be useless.
    if (o.encrypt_key && (!o.key_password || o.key_password->empty()))
        return brenk::fail("Private key encryption requires a non-empty passphrase");

    // Cleared so that each ossl_fail below reports only errors raised while building this request.
    brenk::openssl_clear_errors();
    auto key = generate_key(o.key_algorithm);
    if (!key) return tl::unexpected(key.error());
    auto subject = build_subject(o);
    if (!subject) return tl::unexpected(subject.error());

    ReqPtr req(X509_REQ_new());
    if (!req) return ossl_fail("Failed to create X509 request builder");
    // Version value 0 is the only version PKCS#10 defines.
    if (X509_REQ_set_version(req.get(), 0) != 1) return ossl_fail("Failed to set CSR version");
    if (X509_REQ_set_pubkey(req.get(), key->get()) != 1) return ossl_fail("Failed to set public key on CSR");
    if (X509_REQ_set_subject_name(req.get(), subject->get()) != 1) return ossl_fail("Failed to set subject name on CSR");
    // With no SANs, the request carries no extension at all.
    if (!o.sans.empty())
        if (auto r = add_sans(req.get(), o.sans); !r) return tl::unexpected(r.error());

    const EVP_MD* md = select_digest(o.key_algorithm);
    // X509_REQ_sign returns the signature size, or a value of 0 or less on failure.
    if (X509_REQ_sign(req.get(), key->get(), md) <= 0)
        return ossl_fail(md ? "Failed to sign CSR" : "Failed to sign CSR with Ed25519");

    BioPtr csr_pem(BIO_new(BIO_s_mem()));
    if (!csr_pem || PEM_write_bio_X509_REQ(csr_pem.get(), req.get()) != 1) return ossl_fail("Failed to encode CSR as PEM");

    // The key's PEM lives in secure memory, which OpenSSL clears when it is freed.
    BioPtr key_pem(BIO_new(BIO_s_secmem()));
    if (!key_pem) return ossl_fail("Failed to encode private key as PEM");
    // The passphrase is passed with its explicit size. The key is written as encrypted PKCS#8
    // under AES-256-CBC.
    if (o.encrypt_key) {
        const Secret& pass = *o.key_password;
        if (PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key->get(), EVP_aes_256_cbc(), pass.c_str(),
                                          static_cast<int>(pass.size()), nullptr, nullptr) != 1)
            return ossl_fail("Failed to encrypt private key");
    } else if (PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return ossl_fail("Failed to encode private key as PEM");
    }

    // The public request is written with the flag false. The key is written with true, as the
    // keystore and truststore files are.
    if (auto w = convert::write_replacing_links(csr_path, bio_view(csr_pem.get()), false); !w)
        return brenk::fail(std::move(w.error()).context(fmt::format("Failed to write CSR to: {}", csr_path)));
    if (auto w = convert::write_replacing_links(key_path, bio_view(key_pem.get()), true); !w)
        return brenk::fail(std::move(w.error()).context(fmt::format("Failed to write private key to: {}", key_path)));

    // The result is built from the options rather than read back from the request. The subject
    // comes from format_subject_name.
    CsrCreateResult result;
    result.csr_file = std::string(csr_path);
    result.key_file = std::string(key_path);
    result.key_algorithm = std::string(display_name(o.key_algorithm));
    result.key_size_bits = key_size_bits(o.key_algorithm);
    result.signature_algorithm = std::string(signature_algorithm_name(o.key_algorithm));
    result.subject = format_subject_name(o);
    result.sans = o.sans;
    result.key_encrypted = o.encrypt_key;
    return result;
}

// The key order is fixed, and sans is omitted when empty.
jy::ordered_json CsrCreateResult::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["csr_file"] = csr_file;
    j["key_file"] = key_file;
    j["key_algorithm"] = key_algorithm;
    j["key_size_bits"] = key_size_bits;
    j["signature_algorithm"] = signature_algorithm;
    j["subject"] = subject;
    if (!sans.empty()) j["sans"] = sans;
    j["key_encrypted"] = key_encrypted;
    return j;
}

// Builds the success report for the terminal. The SANs line appears only when there are SANs.
std::string render_create_result(const CsrCreateResult& r) {
    std::string s = term::out("CSR created successfully", term::Bold | term::Green) + "\n";
    s += fmt::format("  CSR file          : {}\n", r.csr_file);
    s += fmt::format("  Key file          : {}\n", r.key_file);
    s += fmt::format("  Key algorithm     : {}\n", r.key_algorithm);
    s += fmt::format("  Key size          : {} bits\n", r.key_size_bits);
    s += fmt::format("  Signature algo    : {}\n", r.signature_algorithm);
    s += fmt::format("  Subject           : {}\n", r.subject);
    if (!r.sans.empty()) s += fmt::format("  SANs              : {}\n", text::join(r.sans, ", "));
    s += fmt::format("  Key encrypted     : {}\n", r.key_encrypted ? "yes" : "no");
    return s;
}

// ---- Validation ------------------------------------------------------------------------------

namespace {

// The UTF-8 text of a name entry; nullopt when it cannot be converted.
std::optional<std::string> entry_text(X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0) return std::nullopt;
    std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return s;
}

std::optional<std::string> first_entry(X509_NAME* name, int nid) {
    // Only the first entry of the type is read; later ones are ignored.
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return std::nullopt;
    return entry_text(X509_NAME_get_entry(name, i));
}

CsrSubjectInfo read_subject(X509_NAME* name) {
    CsrSubjectInfo s;
    // A missing name yields a subject with every field absent.
    if (!name) return s;
    s.common_name = first_entry(name, NID_commonName);
    s.organization = first_entry(name, NID_organizationName);
    s.country = first_entry(name, NID_countryName);
    s.state = first_entry(name, NID_stateOrProvinceName);
    s.locality = first_entry(name, NID_localityName);
    s.email = first_entry(name, NID_pkcs9_emailAddress);
    // Passing the previous index continues the search after it, so every OU is visited in order.
    // OUs that cannot be converted are skipped.
    for (int i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, i))
        if (auto ou = entry_text(X509_NAME_get_entry(name, i))) s.organizational_units.push_back(std::move(*ou));
    return s;
}

// RSA-PSS is also reported as "RSA". Any key type other than RSA and EC, Ed25519 among them, is
// "Unknown".
std::string key_name(EVP_PKEY* key) {
    int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS) return "RSA";
    if (id != EVP_PKEY_EC) return "Unknown";
    char group[80] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return "EC";
    int nid = OBJ_sn2nid(group);
    // The group is looked up first by its short name and then by its NIST name, such as "P-256". A
    // curve outside the three listed is reported as "EC".
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    switch (nid) {
        case NID_X9_62_prime256v1: return "ECDSA P-256";
        case NID_secp384r1: return "ECDSA P-384";
        case NID_secp521r1: return "ECDSA P-521";
        default: return "EC";
    }
}

// OpenSSL's text form of the request, split into trimmed lines.
std::vector<std::string> text_lines(X509_REQ* req) {
    std::vector<std::string> lines;
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Returns no lines when the request cannot be printed. The callers then fall back or find no
    // SANs.
    if (!bio || X509_REQ_print(bio.get(), req) != 1) return lines;
    for (auto& line : text::split(bio_view(bio.get()), '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.emplace_back(text::trim(line));
    }
    return lines;
}

std::string signature_name(const std::vector<std::string>& lines, const std::string& key) {
    // The value after the first line that starts with this label is used. Only when no such line
    // exists is a name guessed from the key type; an "Unknown" key gives "unknown".
    constexpr std::string_view kLabel = "Signature Algorithm:";
    for (const auto& line : lines)
        if (text::starts_with(line, kLabel)) return std::string(text::trim(std::string_view(line).substr(kLabel.size())));
    if (key == "RSA") return "sha256WithRSAEncryption";
    if (key == "EC" || text::starts_with(key, "ECDSA")) return "ecdsa-with-SHA256";
    return "unknown";
}

std::vector<std::string> san_names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // OpenSSL prints the extension's header on one line and its values, separated by commas,
        // on the next; only that next line is read.
        if (lines[i].find("X509v3 Subject Alternative Name") == std::string::npos) continue;
        for (const auto& raw : text::split(lines[i + 1], ',')) {
            std::string part(text::trim(raw));
            // Items of three characters or fewer are skipped, since no kept item can be that
            // short.
            if (part.size() <= 3) continue;
            if (text::starts_with(part, "IP Address:"))
                part = "IP:" + part.substr(11);
            else if (text::starts_with(part, "email:"))
                part = "Email:" + part.substr(6);
            else if (!text::starts_with(part, "DNS:") && !text::starts_with(part, "URI:"))
                continue;
            out.push_back(std::move(part));
        }
    }
    return out;
}

compliance::Finding finding(compliance::Severity s, std::string category, std::string message) {
    return compliance::Finding{s, std::move(category), std::move(message)};
}

}  // namespace

// Exactly two ASCII capital letters: "GB" passes, while "gb" and "GBR" fail.
bool valid_country_code(std::string_view c) {
    return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

brenk::Result<CsrValidationResult> validate_csr(std::string_view pem) {
    using compliance::Severity;
    brenk::openssl_clear_errors();
    // The BIO reads the caller's buffer without copying it, so pem must outlive it. Only the first
    // request in the text is read.
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ReqPtr req(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!req)
        return ossl_fail(
            "Failed to parse CSR PEM data. Ensure the file contains a valid PKCS#10 certificate request.");
    // get0 does not transfer ownership; the key is freed along with the request.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (!key) return ossl_fail("Failed to extract public key from CSR");
    // A failed check leaves entries in the error queue, so the queue is cleared before later steps
    // could report them.
    bool signature_ok = X509_REQ_verify(req.get(), key) == 1;
    brenk::openssl_clear_errors();

    CsrValidationResult r;
    r.subject = read_subject(X509_REQ_get_subject_name(req.get()));
    r.public_key_algorithm = key_name(key);
    // A size of 0 or less is stored as 0.
    int bits = EVP_PKEY_get_bits(key);
    r.public_key_size_bits = bits > 0 ? static_cast<std::uint32_t>(bits) : 0;
    std::vector<std::string> lines = text_lines(req.get());
    brenk::openssl_clear_errors();
    r.signature_algorithm = signature_name(lines, r.public_key_algorithm);
    r.subject_alternative_names = san_names(lines);

    auto& f = r.findings;
    // Findings come in a fixed order: signature, key size, subject checks, SANs, then signature
    // algorithm.
    f.push_back(signature_ok ? finding(Severity::Info, "Signature", "CSR signature is valid")
                             : finding(Severity::Error, "Signature",
                                       "CSR signature verification failed — the CSR may be corrupted or tampered with"));
    for (auto& k : compliance::key_size_findings(r.public_key_algorithm, r.public_key_size_bits)) f.push_back(std::move(k));
    const CsrSubjectInfo& s = r.subject;
    if (!s.common_name)
        f.push_back(finding(Severity::Warning, "Subject",
                            "Common Name (CN) is missing. While SANs are preferred, most CAs still expect a CN."));
    if (s.country && !valid_country_code(*s.country))
        f.push_back(finding(Severity::Error, "Subject",
                            fmt::format("Country code '{}' is not a valid 2-letter ISO 3166 code (e.g., GB, US, DE)",
                                        *s.country)));
    if (!s.organizational_units.empty())
        f.push_back(finding(Severity::Warning, "Subject",
                            "OU (Organizational Unit) is deprecated for publicly-trusted certificates (CA/Browser "
                            "Forum Ballot SC47v2, Sep 2022). Public CAs will strip or reject this field. For "
                            "internal/private PKI, OU is still valid and commonly used for metadata identifiers."));
    if (s.email)
        f.push_back(finding(Severity::Info, "Subject",
                            "Email in subject DN is uncommon for TLS certificates. Consider using SAN Email instead."));
    if (!r.subject_alternative_names.empty()) {
        // The CN is checked against the SANs only when there are SANs.
        if (auto cn = compliance::cn_in_sans_finding(s.common_name, r.subject_alternative_names)) f.push_back(*cn);
        f.push_back(finding(Severity::Info, "SAN", fmt::format("{} SAN entries found", r.subject_alternative_names.size())));
    } else {
        f.push_back(finding(Severity::Error, "SAN",
                            "No Subject Alternative Names (SANs) found. SANs are required by CA/Browser Forum "
                            "Baseline Requirements since 2018. Browsers will reject certificates without SANs."));
    }
    if (auto sig = compliance::signature_name_finding(r.signature_algorithm)) f.push_back(*sig);

    // Any Error finding clears compliant; nothing here sets it back to true.
    for (const auto& x : f)
        if (x.severity == Severity::Error) r.compliant = false;
    return r;
}

// Absent fields are omitted. OUs follow the organization here, while the text report lists them
// after every other field.
jy::ordered_json CsrSubjectInfo::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    if (common_name) j["common_name"] = *common_name;
    if (organization) j["organization"] = *organization;
    if (!organizational_units.empty()) j["organizational_units"] = organizational_units;
    if (country) j["country"] = *country;
    if (state) j["state"] = *state;
    if (locality) j["locality"] = *locality;
    if (email) j["email"] = *email;
    return j;
}

jy::ordered_json CsrValidationResult::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["subject"] = subject.to_json();
    j["public_key_algorithm"] = public_key_algorithm;
    j["public_key_size_bits"] = public_key_size_bits;
    j["signature_algorithm"] = signature_algorithm;
    if (!subject_alternative_names.empty()) j["subject_alternative_names"] = subject_alternative_names;
    jy::ordered_json list = jy::ordered_json::array();
    for (const auto& x : findings) list.push_back(compliance::to_json_value(x));
    j["findings"] = std::move(list);
    j["compliant"] = compliant;
    return j;
}

std::string render_csr_validation(const CsrValidationResult& r) {
    // Values come from the request file, so each one passes through escape_line before reaching
    // the terminal. Labels are padded to 14 characters.
    auto bold = [](std::string_view t) { return term::out(t, term::Bold) + "\n"; };
    auto line = [](std::string_view label, std::string_view value) {
        return fmt::format("  {:<14} : {}\n", label, term::escape_line(value));
    };
    std::string s = bold("=== CSR Validation Report ===") + "\n";
    s += bold("Subject:");
    const CsrSubjectInfo& sub = r.subject;
    // Pointers to the optionals, so that only the fields present are printed, in this order.
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"Common Name", &sub.common_name}, {"Organization", &sub.organization}, {"Country", &sub.country},
        {"State", &sub.state},            {"Locality", &sub.locality},         {"Email", &sub.email}};
    for (const auto& [label, value] : fields)
        if (*value) s += line(label, **value);
    for (const auto& ou : sub.organizational_units) s += line("Org Unit", ou);
    s += "\n" + bold("Public Key:");
    s += line("Algorithm", r.public_key_algorithm);
    s += line("Size", fmt::format("{} bits", r.public_key_size_bits));
    s += line("Signature algo", r.signature_algorithm);
    s += "\n";
    if (!r.subject_alternative_names.empty()) {
        s += bold("Subject Alternative Names:");
        for (const auto& san : r.subject_alternative_names) s += "  " + term::escape_line(san) + "\n";
        s += "\n";
    }
    s += bold("Compliance Findings:");
    s += output::render_findings(r.findings, "  ");
    s += "\n";
    s += r.compliant ? term::out("Result: COMPLIANT", term::Bold | term::Green)
                     : term::out("Result: NON-COMPLIANT", term::Bold | term::Red);
    s += "\n";
    return s;
}

}  // namespace csr

void print_csr_validation_pretty(const csr::CsrValidationResult& result) {
    term::write(term::Stream::Out, csr::render_csr_validation(result));
}

// ---- Wizard ------------------------------------------------------------------------------------

namespace csr {

brenk::Result<WizardAnswers> interactive_create(const PromptIo& io) {
    // Checked before any prompt, so piped input is refused without printing the wizard's text.
    if (::isatty(io.in) != 1)
        return brenk::fail("Interactive mode requires a terminal. Use --cn and other flags for non-interactive mode.");
    auto note = [&](std::string_view t) { prompt_note(t, io); };
    WizardAnswers w;
    CsrCreateOptions& o = w.options;

    note("=== CSR Creation Wizard ===\n\n");
    note("Enter certificate subject fields. Press Enter to skip optional fields.\n\n");
    auto cn = prompt_required("Common Name (CN) [e.g., www.example.com]", io);
    if (!cn) return tl::unexpected(cn.error());
    o.common_name = std::move(*cn);
    const std::pair<const char*, std::optional<std::string>*> optional_fields[] = {
        {"Organization (O) [e.g., Example Inc]", &o.organization},
        {"Country (C) [2-letter code, e.g., GB]", &o.country},
        {"State/Province (ST)", &o.state},
        {"Locality/City (L)", &o.locality},
        {"Email Address", &o.email},
    };
    for (const auto& [label, field] : optional_fields) {
        auto answer = prompt_optional(label, io);
        if (!answer) return tl::unexpected(answer.error());
        *field = std::move(*answer);
    }

    note("\n--- Organizational Units ---\n");
    note("You can add multiple OUs, including metadata identifiers (e.g., \"AppId:my-app-123\").\n");
    note("Note: OU is deprecated for public CA certificates (CA/B Forum, Sep 2022).\n");
    note("      For internal/private PKI, OU with metadata identifiers is widely supported.\n\n");
    for (;;) {
        auto ou = prompt_optional(o.organizational_units.empty() ? "Organizational Unit (OU) [press Enter to skip]"
                                                                  : "Additional OU [press Enter to finish]",
                                  io);
        if (!ou) return tl::unexpected(ou.error());
        // An absent answer ends the loop, so the user finishes by pressing Enter.
        if (!*ou) break;
        o.organizational_units.push_back(std::move(**ou));
    }

    note("\n--- Subject Alternative Names (SANs) ---\n");
    note("SANs are required by modern CAs. The CN will be added automatically.\n");
    note("Use prefixes: DNS:, IP:, Email: (DNS: is default)\n\n");
    // The CN is always the first SAN, as a DNS name.
    o.sans.push_back("DNS:" + o.common_name);
    note(fmt::format("  Auto-added: DNS:{}\n", o.common_name));
    for (;;) {
        auto san = prompt_optional("Additional SAN [press Enter to finish]", io);
        if (!san) return tl::unexpected(san.error());
        if (!*san) break;
        o.sans.push_back((*san)->find(':') != std::string::npos ? std::move(**san) : "DNS:" + **san);
    }

    note("\n--- Key Algorithm ---\n");
    note("  1. RSA 4096 (default) — strongest RSA, widely compatible\n");
    note("  2. ECDSA P-256 (recommended) — modern, fast, smaller keys, excellent security\n");
    note("  3. ECDSA P-384 — higher security margin, good for sensitive workloads\n");
    note("  4. RSA 2048 — minimum accepted, use only if compatibility requires it\n");
    auto algo = prompt_optional("Key algorithm [1-4, default: 1]", io);
    if (!algo) return tl::unexpected(algo.error());
    std::string choice = algo->value_or("");
    // Anything other than "2", "3" or "4", including an empty answer, selects RSA 4096. Ed25519 is
    // not offered.
    o.key_algorithm = choice == "2"   ? CsrKeyAlgorithm::EcdsaP256
                      : choice == "3" ? CsrKeyAlgorithm::EcdsaP384
                      : choice == "4" ? CsrKeyAlgorithm::Rsa2048
                                      : CsrKeyAlgorithm::Rsa4096;
    note(fmt::format("  Selected: {}\n", display_name(o.key_algorithm)));

    note("\n--- Private Key Protection ---\n");
    auto encrypt = prompt_optional("Encrypt private key with passphrase? [y/N]", io);
    if (!encrypt) return tl::unexpected(encrypt.error());
    std::string yes = encrypt->value_or("");
    // Only these four spellings enable encryption; "YES", for example, leaves the key unencrypted.
    if (yes == "y" || yes == "Y" || yes == "yes" || yes == "Yes") {
        auto pass = prompt_secret("Enter passphrase for private key", io);
        if (!pass) return tl::unexpected(pass.error());
        o.key_password = std::move(*pass);
        o.encrypt_key = true;
    }

    note("\n--- Output Files ---\n");
    // The default file names come from the CN. Example: "*.example.com" gives
    // "wildcard-example-com.csr" and "wildcard-example-com.key".
    std::string stem = sanitise_cn(o.common_name);
    auto csr_path = prompt_with_default("CSR output file", stem + ".csr", io);
    if (!csr_path) return tl::unexpected(csr_path.error());
    auto key_path = prompt_with_default("Key output file", stem + ".key", io);
    if (!key_path) return tl::unexpected(key_path.error());
    w.csr_path = std::move(*csr_path);
    w.key_path = std::move(*key_path);

    // An invalid country only produces a note here and is not refused; validate_csr reports the
    // same value as an Error finding.
    if (o.country && !valid_country_code(*o.country))
        note(fmt::format("\nWARNING: Country code '{}' should be a 2-letter ISO 3166 code (e.g., GB, US)\n", *o.country));
    return w;
}

}  // namespace csr
