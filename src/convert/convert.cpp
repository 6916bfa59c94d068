#include "convert/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/ossl.hpp"
#include "base/pkcs12.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "convert/internal.hpp"

namespace convert {

using brenk::fail;
using brenk::failf;
using namespace detail;

namespace {

using ossl::BioPtr;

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

}  // namespace

namespace detail {

brenk::Error openssl_failure(std::string outer) {
    return brenk::Error(brenk::openssl_error_text()).context(std::move(outer));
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

std::string subject_of(const X509* x) { return cert::format_x509_name(X509_get_subject_name(x)); }

brenk::Result<void> refuse_output_over_inputs(std::string_view output, const std::vector<NamedInput>& inputs) {
    const std::string out(output);
    for (const auto& in : inputs)
        if (files::same_file(std::string(in.path), out))
            return failf("Refusing to write '{}': it is the same file as the {} '{}'", output, in.kind, in.path);
    return {};
}

}  // namespace detail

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
// refused link, the input itself or two names of one file (hard links) leave no file behind.
brenk::Result<PemOutputPaths> pem_output_paths(const std::string& output_dir, const std::string& input, bool cert,
                                               bool key, bool ca) {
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
        if (auto ok = refuse_output_over_inputs(*w.path, {{"PKCS12 file", input}}); !ok) return brenk::pass_on(ok);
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
    auto paths = pem_output_paths(output_dir, input, contents->cert != nullptr, contents->key != nullptr, ca_count > 0);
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
                                        const std::optional<std::string>& ca_path, EmptyCaFile empty_ca) {
    std::vector<NamedInput> inputs = {{"certificate file", cert_path}, {"private key file", key_path}};
    if (ca_path) inputs.push_back({"CA certificate file", *ca_path});
    if (auto ok = refuse_output_over_inputs(output_path, inputs); !ok) return brenk::pass_on(ok);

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
        if (ca->empty() && empty_ca == EmptyCaFile::Refuse) return failf("No certificates found in: {}", *ca_path);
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
