#include "convert/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/ossl.hpp"
#include "base/pkcs12.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"

namespace convert {
namespace {

using brenk::fail;
using brenk::failf;

// Encryption and MAC iterations of every PKCS#12 file written.
constexpr int kPkcs12Iterations = 2048;
// Java's trusted-certificate attribute and the usage it grants (anyExtendedKeyUsage).
constexpr const char* kJavaTrustedKeyUsageOid = "2.16.840.1.113894.746875.1.1";
constexpr const char* kAnyExtendedKeyUsageOid = "2.5.29.37.0";

using ossl::BioPtr;
using ossl::Pkcs12Ptr;
using ossl::PkeyPtr;
using ossl::X509Ptr;
using ossl::X509StackPtr;
using BagStackPtr = ossl::Pkcs12BagStackPtr;
using SafeStackPtr = ossl::Pkcs7StackPtr;
using ObjPtr = ossl::Asn1ObjectPtr;

// Wiped when it goes out of scope: key files and PEM keys on their way to a file.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { secret::wipe_string(text); }
};

brenk::Error openssl_failure(std::string outer) {
    return brenk::Error(brenk::openssl_error_text()).context(std::move(outer));
}

// Whether lstat() says the path is a symbolic link; false when it cannot be inspected.
bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Never lets OpenSSL prompt for a passphrase: an encrypted key simply fails to load.
int no_passphrase(char*, int, int, void*) { return 0; }

BioPtr memory_bio(std::string_view data) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

brenk::Result<std::string> read_file(const std::string& path, std::string_view what) {
    auto data = files::read_all(path);
    if (!data) return fail(std::move(data.error()).context(fmt::format("Failed to read {}: {}", what, path)));
    return std::move(*data);
}

// Every PEM certificate of the text, in order; other blocks are skipped. The error is
// OpenSSL's text.
brenk::Result<std::vector<X509Ptr>> parse_pem_certs(std::string_view text) {
    std::vector<X509Ptr> certs;
    brenk::openssl_clear_errors();
    BioPtr bio = memory_bio(text);
    if (!bio) return fail(brenk::openssl_error_text());
    for (;;) {
        X509* x = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
        if (x == nullptr) {
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                brenk::openssl_clear_errors();
                break;
            }
            return fail(brenk::openssl_error_text());
        }
        certs.emplace_back(x);
    }
    return certs;
}

// The certificates of a PEM file, with the caller's messages for each failure.
brenk::Result<std::vector<X509Ptr>> read_pem_certs(const std::string& path, std::string_view read_what,
                                                   std::string_view parse_message) {
    auto text = read_file(path, read_what);
    if (!text) return brenk::pass_on(text);
    auto certs = parse_pem_certs(*text);
    if (!certs) return fail(std::move(certs.error()).context(fmt::format("{}: {}", parse_message, path)));
    return certs;
}

// The unencrypted PEM private key of a file's text (any form OpenSSL reads without a passphrase).
brenk::Result<PkeyPtr> parse_private_key(const WipedText& text, const std::string& path) {
    brenk::openssl_clear_errors();
    BioPtr bio = memory_bio(text.text);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!key) return fail(openssl_failure(fmt::format("Failed to parse PEM private key: {}", path)));
    brenk::openssl_clear_errors();
    return key;
}

// The contents of a memory BIO.
std::string_view bio_view(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return {p, n > 0 ? static_cast<std::size_t>(n) : 0};
}

brenk::Result<std::string> cert_pem(X509* x, std::string_view failure) {
    brenk::openssl_clear_errors();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail(openssl_failure(std::string(failure)));
    return std::string(bio_view(bio.get()));
}

// The certificates taken over into an OpenSSL stack, in list order.
brenk::Result<X509StackPtr> vec_to_stack(std::vector<X509Ptr> certs) {
    brenk::openssl_clear_errors();
    X509StackPtr stack(sk_X509_new_null());
    if (!stack) return fail(openssl_failure("Failed to create X509 stack"));
    for (auto& c : certs) {
        if (sk_X509_push(stack.get(), c.get()) <= 0) return fail("Failed to push cert onto stack");
        c.release();  // owned by the stack now
    }
    return stack;
}

std::vector<X509Ptr> copies_of(const std::vector<X509Ptr>& certs, std::size_t from) {
    std::vector<X509Ptr> out;
    for (std::size_t i = from; i < certs.size(); ++i) {
        X509_up_ref(certs[i].get());
        out.emplace_back(certs[i].get());
    }
    return out;
}

// Sets the MAC: the same password, a fresh salt, the library's default digest.
bool set_mac(PKCS12* p12, const Secret& password) {
    return PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, kPkcs12Iterations, nullptr) == 1;
}

// A PKCS#12 of a key, its certificate and further certificates, with the library's default
// bag encryption (AES-256-CBC with PBKDF2 under OpenSSL 3).
brenk::Result<Pkcs12Ptr> build_pkcs12(const Secret& password, const std::string& name, EVP_PKEY* key, X509* cert,
                                      STACK_OF(X509) * extra, std::string_view failure) {
    brenk::openssl_clear_errors();
    Pkcs12Ptr p12(PKCS12_create(password.c_str(), name.c_str(), key, cert, extra, 0, 0, kPkcs12Iterations, -1, 0));
    if (!p12 || !set_mac(p12.get(), password)) return fail(openssl_failure(std::string(failure)));
    return p12;
}

brenk::Result<std::string> pkcs12_der(PKCS12* p12, std::string_view failure) {
    brenk::openssl_clear_errors();
    unsigned char* buf = nullptr;
    int len = i2d_PKCS12(p12, &buf);
    if (len <= 0 || buf == nullptr) return fail(openssl_failure(std::string(failure)));
    std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    return der;
}

// Plain write of a certificate file: created or truncated, 0666 before the creation mask.
// Links are not followed (the caller has already refused one; this closes the race).
brenk::Result<void> write_plain(const std::string& path, std::string_view data) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(brenk::os_error_text(errno));
    if (int err = files::write_all(fd, data); err != 0) {
        ::close(fd);
        return fail(brenk::os_error_text(err));
    }
    if (::close(fd) != 0) return fail(brenk::os_error_text(errno));
    return {};
}

std::string date_text(std::chrono::sys_seconds t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string subject_of(const X509* x) { return cert::format_x509_name(X509_get_subject_name(x)); }

}  // namespace

// ---- Results ----------------------------------------------------------------------------

std::string_view role_word(CertRole role) {
    switch (role) {
        case CertRole::RootCa: return "root_ca";
        case CertRole::IntermediateCa: return "intermediate_ca";
        case CertRole::Leaf: break;
    }
    return "leaf";
}

jy::ordered_json CertSummary::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["role"] = std::string(role_word(role));
    j["subject"] = subject;
    j["issuer"] = issuer;
    j["not_after"] = not_after;
    j["fingerprint_sha256"] = fingerprint_sha256;
    j["expired"] = expired;
    return j;
}

jy::ordered_json ConvertResult::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["input_format"] = input_format;
    j["output_format"] = output_format;
    j["output_files"] = output_files;
    if (cert_subject) j["cert_subject"] = *cert_subject;
    if (key_type) j["key_type"] = *key_type;
    j["ca_certs_count"] = ca_certs_count;
    if (!cert_roles.empty()) {
        jy::ordered_json roles = jy::ordered_json::array();
        for (const auto& r : cert_roles) roles.push_back(r.to_json());
        j["cert_roles"] = std::move(roles);
    }
    if (!warnings.empty()) j["warnings"] = warnings;
    return j;
}

// ---- Shared helpers ---------------------------------------------------------------------

CertRole classify_cert(const X509* certificate) {
    int idx = X509_get_ext_by_NID(certificate, NID_basic_constraints, -1);
    if (idx < 0) return CertRole::Leaf;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(certificate, idx)));
    ERR_clear_error();
    if (bc == nullptr) return CertRole::Leaf;
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    if (!ca) return CertRole::Leaf;

    const unsigned char *subject = nullptr, *issuer = nullptr;
    std::size_t subject_len = 0, issuer_len = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(certificate), &subject, &subject_len) != 1 ||
        X509_NAME_get0_der(X509_get_issuer_name(certificate), &issuer, &issuer_len) != 1) {
        ERR_clear_error();
        return CertRole::IntermediateCa;
    }
    const bool self_issued = subject_len == issuer_len && std::equal(subject, subject + subject_len, issuer);
    return self_issued ? CertRole::RootCa : CertRole::IntermediateCa;
}

brenk::Result<CertSummary> cert_summary(const X509* certificate) {
    CertSummary s;
    s.role = classify_cert(certificate);
    s.subject = subject_of(certificate);
    s.issuer = cert::format_x509_name(X509_get_issuer_name(certificate));

    brenk::openssl_clear_errors();
    unsigned char* buf = nullptr;
    int len = i2d_X509(certificate, &buf);
    if (len <= 0 || buf == nullptr) return failf("DER conversion failed: {}", brenk::openssl_error_text());
    std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);

    auto fp = cert::fingerprint_sha256_hex(der);
    if (!fp) return brenk::pass_on(fp);
    s.fingerprint_sha256 = std::move(*fp);

    if (auto end = cert::asn1_time_to_sys(X509_get0_notAfter(certificate))) {
        s.not_after = date_text(*end);
        // Microseconds: nanosecond ticks overflow for dates near the year 9999.
        using std::chrono::microseconds;
        const auto now = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
        s.expired = std::chrono::time_point_cast<microseconds>(*end) < now;
    }
    ERR_clear_error();
    return s;
}

std::string key_type_name(const EVP_PKEY* key) {
    return fmt::format("{} ({} bits)", cert::pkey_algorithm(key), key ? EVP_PKEY_get_bits(key) : 0);
}

// ---- Conversions ------------------------------------------------------------------------

namespace {

struct PemOutputPaths {
    std::string cert, key, ca;  // empty when that file is not written
};

// The paths of the files a PKCS#12 turns into, all checked before anything is written: a
// refused link or two names of one file (hard links) leave no file behind.
brenk::Result<PemOutputPaths> pem_output_paths(const std::string& output_dir, bool cert, bool key, bool ca) {
    PemOutputPaths out;
    struct Want {
        bool write;
        std::string* path;
        const char* name;
    };
    const Want wanted[] = {{cert, &out.cert, "cert.pem"}, {key, &out.key, "key.pem"}, {ca, &out.ca, "ca.pem"}};
    std::vector<const std::string*> planned;
    for (const Want& w : wanted) {
        if (!w.write) continue;
        auto path = output_file_path(output_dir, w.name);
        if (!path) return brenk::pass_on(path);
        *w.path = std::move(*path);
        for (const std::string* other : planned)
            if (files::same_file(*other, *w.path))
                return brenk::failf("Refusing to write '{}' and '{}': they are the same file", *other, *w.path);
        planned.push_back(w.path);
    }
    return out;
}

}  // namespace

brenk::Result<ConvertResult> pfx_to_pem(const std::string& input, std::string_view password_text,
                                        const std::string& output_dir) {
    const Secret password(password_text);
    auto data = files::read_all(input);
    if (!data) return fail(std::move(data.error()).context(fmt::format("Failed to read PKCS12 file: {}", input)));

    auto p12 = pkcs12::decode(*data);
    if (!p12) return fail(std::move(p12.error()).context(fmt::format("Failed to parse PKCS12 file: {}", input)));
    auto contents = pkcs12::decrypt(p12->get(), password.c_str());
    if (!contents)
        return fail(std::move(contents.error()).context(fmt::format("Failed to decrypt PKCS12 '{}' (wrong password?)", input)));

    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) {
        return fail(brenk::Error(brenk::os_error_text(ec.value()))
                        .context(fmt::format("Failed to create output directory: {}", output_dir)));
    }

    const int ca_count = contents->ca ? sk_X509_num(contents->ca.get()) : 0;
    auto paths = pem_output_paths(output_dir, contents->cert != nullptr, contents->key != nullptr, ca_count > 0);
    if (!paths) return brenk::pass_on(paths);
    const auto& [cert_path, key_path, ca_path] = *paths;

    ConvertResult result;
    result.input_format = "PKCS12/PFX";
    result.output_format = "PEM";
    if (contents->mac_absent) result.warnings.push_back(pkcs12::mac_absent_warning(input));

    if (contents->cert) {
        auto pem = cert_pem(contents->cert.get(), "Failed to encode certificate as PEM");
        if (!pem) return brenk::pass_on(pem);
        if (auto w = write_plain(cert_path, *pem); !w)
            return fail(std::move(w.error()).context(fmt::format("Failed to write certificate: {}", cert_path)));
        result.output_files.push_back(cert_path);
        result.cert_subject = subject_of(contents->cert.get());
    }

    if (contents->key) {
        brenk::openssl_clear_errors();
        // Secure-memory BIO: its buffer is cleansed when freed.
        BioPtr bio(BIO_new(BIO_s_secmem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), contents->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return fail(openssl_failure("Failed to encode private key as PEM"));
        if (auto w = write_replacing_links(key_path, bio_view(bio.get()), true); !w) return brenk::pass_on(w);
        result.output_files.push_back(key_path);
        result.key_type = key_type_name(contents->key.get());
    }

    result.ca_certs_count = static_cast<std::uint64_t>(ca_count);
    if (ca_count > 0) {
        std::string pems;
        for (int i = 0; i < ca_count; ++i) {
            auto pem = cert_pem(sk_X509_value(contents->ca.get(), i), "Failed to encode CA certificate as PEM");
            if (!pem) return brenk::pass_on(pem);
            pems += *pem;
        }
        if (auto w = write_plain(ca_path, pems); !w)
            return fail(std::move(w.error()).context(fmt::format("Failed to write CA certificates: {}", ca_path)));
        result.output_files.push_back(ca_path);
    }
    return result;
}

brenk::Result<ConvertResult> pem_to_pfx(const std::string& cert_path, const std::string& key_path,
                                        std::string_view password_text, const std::string& output_path,
                                        const std::optional<std::string>& ca_path) {
    const Secret password(password_text);
    auto cert_text = read_file(cert_path, "certificate file");
    if (!cert_text) return brenk::pass_on(cert_text);
    auto key_data = read_file(key_path, "private key file");
    if (!key_data) return brenk::pass_on(key_data);
    WipedText key_text(std::move(*key_data));

    brenk::openssl_clear_errors();
    BioPtr cert_bio = memory_bio(*cert_text);
    X509Ptr certificate(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!certificate) return fail(openssl_failure(fmt::format("Failed to parse PEM certificate: {}", cert_path)));

    auto key = parse_private_key(key_text, key_path);
    if (!key) return brenk::pass_on(key);

    ConvertResult result;
    result.input_format = "PEM";
    result.output_format = "PKCS12/PFX";
    result.cert_subject = subject_of(certificate.get());
    result.key_type = key_type_name(key->get());

    X509StackPtr chain;
    if (ca_path) {
        auto ca = read_pem_certs(*ca_path, "CA certificate file", "Failed to parse CA certificates");
        if (!ca) return brenk::pass_on(ca);
        result.ca_certs_count = ca->size();
        auto stack = vec_to_stack(std::move(*ca));
        if (!stack) return brenk::pass_on(stack);
        chain = std::move(*stack);
    }

    auto p12 = build_pkcs12(password, "brenk-export", key->get(), certificate.get(), chain.get(), "Failed to build PKCS12");
    if (!p12) return brenk::pass_on(p12);
    auto der = pkcs12_der(p12->get(), "Failed to serialize PKCS12 to DER");
    if (!der) return brenk::pass_on(der);
    if (auto w = write_replacing_links(output_path, *der, true); !w)
        return fail(std::move(w.error()).context(fmt::format("Failed to write PKCS12 file: {}", output_path)));
    result.output_files.push_back(output_path);
    return result;
}

// ---- Keystores and truststores ----------------------------------------------------------

namespace {

std::string_view role_label(CertRole role) {
    return role == CertRole::RootCa ? "ROOT" : role == CertRole::IntermediateCa ? "INTERMEDIATE" : "LEAF";
}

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
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
        if (len > 0) {
            std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
            if (text::is_valid_utf8(cn)) return cn;
        }
    }
    ERR_clear_error();
    return subject_of(x);
}

// Java keys entries by the lower-cased friendly name, so each name is made unique ignoring
// ASCII case: the common name, then "{cn} (2)", "{cn} (3)", ...
std::string unique_alias(const X509* x, std::set<std::string>& used) {
    std::string base = display_name(x);
    if (base.empty()) base = "ca";
    std::string alias = base;
    for (int n = 2; !used.insert(text::ascii_lower(alias)).second; ++n) alias = fmt::format("{} ({})", base, n);
    return alias;
}

// Certificate bags only, each marked trusted for any purpose the way Java's own keytool marks
// them; Java reads each as a trustedCertEntry.
brenk::Result<Pkcs12Ptr> build_trust_pkcs12(const Secret& password, const std::vector<X509Ptr>& certs) {
    constexpr const char* failure = "Failed to build PKCS12 truststore";
    brenk::openssl_clear_errors();
    ObjPtr any_usage(OBJ_txt2obj(kAnyExtendedKeyUsageOid, 1));
    if (!any_usage) return fail(openssl_failure(failure));

    BagStackPtr bags;
    std::set<std::string> used;
    for (const auto& c : certs) {
        STACK_OF(PKCS12_SAFEBAG)* raw_bags = bags.release();
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&raw_bags, c.get());  // creates the stack on first use
        bags.reset(raw_bags);
        const std::string alias = unique_alias(c.get(), used);
        if (bag == nullptr || PKCS12_add_friendlyname_utf8(bag, alias.c_str(), -1) != 1 ||
            PKCS12_add1_attr_by_txt(bag, kJavaTrustedKeyUsageOid, V_ASN1_OBJECT,
                                    reinterpret_cast<const unsigned char*>(any_usage.get()), -1) != 1)
            return fail(openssl_failure(failure));
    }

    STACK_OF(PKCS7)* raw_safes = nullptr;
    const int added = PKCS12_add_safe(&raw_safes, bags.get(), NID_aes_256_cbc, kPkcs12Iterations, password.c_str());
    SafeStackPtr safes(raw_safes);
    if (added != 1) return fail(openssl_failure(failure));
    Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    if (!p12 || !set_mac(p12.get(), password)) return fail(openssl_failure(failure));
    return p12;
}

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

}  // namespace

brenk::Result<ConvertResult> create_keystore(const std::string& cert_path, const std::string& key_path,
                                             std::string_view password_text, const std::string& output_path,
                                             const std::string& alias) {
    const Secret password(password_text);
    auto cert_text = read_file(cert_path, "certificate file");
    if (!cert_text) return brenk::pass_on(cert_text);
    auto key_data = read_file(key_path, "private key file");
    if (!key_data) return brenk::pass_on(key_data);
    WipedText key_text(std::move(*key_data));

    auto certs = parse_pem_certs(*cert_text);
    if (!certs) return fail(std::move(certs.error()).context(fmt::format("Failed to parse PEM certificates: {}", cert_path)));
    if (certs->empty()) return failf("No certificates found in: {}", cert_path);

    auto key = parse_private_key(key_text, key_path);
    if (!key) return brenk::pass_on(key);

    ConvertResult result;
    result.input_format = "PEM";
    result.output_format = "PKCS12 KeyStore";
    result.cert_subject = subject_of(certs->front().get());
    result.key_type = key_type_name(key->get());
    result.ca_certs_count = certs->size() - 1;

    auto summaries = summaries_of(*certs);
    if (!summaries) return brenk::pass_on(summaries);
    result.cert_roles = std::move(*summaries);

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
    for (std::size_t i = 0; i < result.cert_roles.size(); ++i) {
        const auto& s = result.cert_roles[i];
        if (s.expired)
            result.warnings.push_back(fmt::format(
                "Certificate at position {} ({}) expired on {}. Java clients will reject the keystore identity.", i,
                s.subject, s.not_after));
    }

    X509StackPtr chain;
    if (certs->size() > 1) {
        auto stack = vec_to_stack(copies_of(*certs, 1));
        if (!stack) return brenk::pass_on(stack);
        chain = std::move(*stack);
    }
    auto p12 = build_pkcs12(password, alias, key->get(), certs->front().get(), chain.get(),
                            "Failed to build PKCS12 keystore");
    if (!p12) return brenk::pass_on(p12);
    auto der = pkcs12_der(p12->get(), "Failed to serialize keystore");
    if (!der) return brenk::pass_on(der);
    if (auto w = write_replacing_links(output_path, *der, true); !w)
        return fail(std::move(w.error()).context(fmt::format("Failed to write keystore: {}", output_path)));
    result.output_files.push_back(output_path);
    return result;
}

brenk::Result<ConvertResult> create_truststore(const std::vector<std::string>& cert_paths,
                                               std::string_view password_text, const std::string& output_path,
                                               bool allow_non_ca) {
    const Secret password(password_text);
    std::vector<X509Ptr> all;
    for (const auto& path : cert_paths) {
        auto certs = read_pem_certs(path, "certificate file", "Failed to parse PEM certificates");
        if (!certs) return brenk::pass_on(certs);
        for (auto& c : *certs) all.push_back(std::move(c));
    }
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
    for (const auto& [subject, members] : by_subject) {
        if (members.size() < 2) continue;
        std::string list;
        for (const auto* m : members) {
            if (!list.empty()) list += "; ";
            list += fmt::format("fp:{}.. expires {}", m->fingerprint_sha256.substr(0, 11), m->not_after);
        }
        result.warnings.push_back(fmt::format(
            "{} CAs share subject \"{}\" (different fingerprints). This is normal during a CA rotation \u2014 both will "
            "be trusted until you remove the old one. {}",
            members.size(), subject, list));
    }

    for (const auto& s : result.cert_roles)
        if (s.expired)
            result.warnings.push_back(fmt::format(
                "CA \"{}\" expired on {}. Java clients will not trust certificates that chain to it.", s.subject,
                s.not_after));

    auto p12 = build_trust_pkcs12(password, kept);
    if (!p12) return brenk::pass_on(p12);
    auto der = pkcs12_der(p12->get(), "Failed to serialize truststore");
    if (!der) return brenk::pass_on(der);
    if (auto w = write_replacing_links(output_path, *der, true); !w)
        return fail(std::move(w.error()).context(fmt::format("Failed to write truststore: {}", output_path)));

    result.ca_certs_count = kept.size();
    result.output_files.push_back(output_path);
    return result;
}

brenk::Result<std::string> output_file_path(std::string_view directory, std::string_view file_name) {
    // Trailing slashes would make lstat() follow a link to a directory: inspect the name itself.
    std::string_view dir_name = directory;
    while (dir_name.size() > 1 && dir_name.back() == '/') dir_name.remove_suffix(1);
    if (!dir_name.empty() && is_symlink(std::string(dir_name)))
        return brenk::failf("Output directory '{}' is a symlink; refusing to write through it", directory);

    std::string joined;
    if (directory.empty()) {
        joined = std::string(file_name);
    } else {
        joined = std::string(directory);
        if (joined.back() != '/') joined += '/';
        joined += file_name;
    }

    if (is_symlink(joined)) return brenk::failf("Refusing to overwrite '{}': it is a symlink", joined);
    return text::lossy_utf8(joined);
}

}  // namespace convert
