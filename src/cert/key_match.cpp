// Key/certificate matching: does a private key belong to a certificate, and its short report.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/ossl.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "probe/proxy.hpp"
#include "probe/tls/tls.hpp"

namespace cert {
namespace {

using brenk::failf;

int no_passphrase(char*, int, int, void*) { return 0; }

void verbose_line(bool verbose, std::string_view message) {
    if (!verbose) return;
    term::write(term::Stream::Err, fmt::format("{} {}\n", term::err("*", term::Dim), message));
}

}  // namespace

void to_json(jy::ordered_json& j, const KeyMatchResult& k) {
    j = jy::ordered_json::object();
    j["matches"] = k.matches;
    j["key_type"] = k.key_type;
    j["key_size_bits"] = k.key_size_bits;
    j["cert_subject"] = k.cert_subject;
    j["cert_public_key_algorithm"] = k.cert_public_key_algorithm;
    j["cert_public_key_size_bits"] = k.cert_public_key_size_bits;
    j["details"] = k.details;
}

jy::ordered_json to_json_value(const KeyMatchResult& k) {
    jy::ordered_json j;
    to_json(j, k);
    return j;
}

std::string pkey_algorithm_id(int id) {
    switch (id) {
        case 6: return "RSA";
        case 116: return "DSA";
        case 408: return "EC";
        case 912: return "RSA-PSS";
        case 1087: return "Ed25519";
        case 1088: return "Ed448";
        default: return fmt::format("Unknown (Id({}))", id);
    }
}

std::string pkey_algorithm(const EVP_PKEY* key) { return pkey_algorithm_id(key ? EVP_PKEY_get_id(key) : 0); }

namespace {

// The private key of a PEM file; its bytes are wiped once read.
brenk::Result<ossl::PkeyPtr> read_private_key(const std::string& key_path, bool verbose) {
    verbose_line(verbose, fmt::format("Loading private key from: {}", key_path));
    auto key_bytes = files::read_all(key_path);
    if (!key_bytes) return failf("Failed to read private key '{}': {}", key_path, key_bytes.error().message());

    brenk::openssl_clear_errors();
    ossl::PkeyPtr key;
    if (key_bytes->size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        ossl::BioPtr bio(BIO_new_mem_buf(key_bytes->data(), static_cast<int>(key_bytes->size())));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    }
    secret::wipe_string(*key_bytes);
    if (!key) return failf("Failed to parse private key '{}': {}", key_path, brenk::openssl_error_text());
    return key;
}

// The server's own certificate of an https:// source, as PEM: the first block of its chain.
brenk::Result<std::string> fetch_server_certificate(const std::string& cert_source, bool verbose) {
    verbose_line(verbose, fmt::format("Fetching certificate from: {}", cert_source));
    const ProxyConfig proxy = ProxyConfig::from_env();
    const ConnectOverrides no_overrides;
    tls::HttpsProbeOptions probe;
    probe.url = std::string(cert_source);
    probe.overrides = &no_overrides;
    probe.proxy = &proxy;
    probe.timeout = 10;
    probe.read_timeout = 5;
    probe.body_limit = 0;
    probe.debug = verbose;
    probe.advice = tls::HandshakeAdvice::EnvironmentOnly;
    auto conn = tls::fetch_tls_chain_openssl(probe);
    if (!conn) return brenk::pass_on(conn);
    const std::string_view chain = conn->pem_chain;
    const std::string_view end_marker = "-----END CERTIFICATE-----";
    const auto end = chain.find(end_marker);
    return std::string(end == std::string_view::npos ? chain : chain.substr(0, end + end_marker.size() + 1));
}

// The first certificate of a PEM file or of an https:// source.
brenk::Result<ossl::X509Ptr> read_certificate(const std::string& cert_source, bool verbose) {
    std::string cert_text;
    if (text::starts_with(cert_source, "https://")) {
        auto fetched = fetch_server_certificate(cert_source, verbose);
        if (!fetched) return brenk::pass_on(fetched);
        cert_text = std::move(*fetched);
    } else {
        auto data = files::read_all(cert_source);
        if (!data) return failf("Failed to read certificate '{}': {}", cert_source, data.error().message());
        if (!text::is_valid_utf8(*data))
            return failf("Failed to read certificate '{}': {}", cert_source, "stream did not contain valid UTF-8");
        cert_text = std::move(*data);
    }

    brenk::openssl_clear_errors();
    ossl::X509Ptr x;
    if (cert_text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        ossl::BioPtr bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
        if (bio) x.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    }
    if (!x) return failf("Failed to parse PEM certificate: {}", brenk::openssl_error_text());
    return x;
}

}  // namespace

brenk::Result<KeyMatchResult> verify_key_matches_cert(const std::string& key_path, const std::string& cert_source,
                                                      bool verbose) {
    auto key = read_private_key(key_path, verbose);
    if (!key) return brenk::pass_on(key);

    KeyMatchResult r;
    r.key_type = pkey_algorithm(key->get());
    r.key_size_bits = static_cast<std::uint32_t>(std::max(0, EVP_PKEY_get_bits(key->get())));
    verbose_line(verbose, fmt::format("Key type: {} ({} bits)", r.key_type, r.key_size_bits));

    auto x = read_certificate(cert_source, verbose);
    if (!x) return brenk::pass_on(x);

    r.cert_subject = format_x509_name(X509_get_subject_name(x->get()));
    verbose_line(verbose, fmt::format("Certificate subject: {}", r.cert_subject));

    brenk::openssl_clear_errors();
    EVP_PKEY* pub = X509_get0_pubkey(x->get());
    if (pub == nullptr)
        return failf("Failed to extract public key from certificate: {}", brenk::openssl_error_text());
    r.cert_public_key_algorithm = pkey_algorithm(pub);
    r.cert_public_key_size_bits = static_cast<std::uint32_t>(std::max(0, EVP_PKEY_get_bits(pub)));

    r.matches = EVP_PKEY_eq(key->get(), pub) == 1;
    brenk::openssl_clear_errors();
    if (r.matches)
        r.details = "Public key from private key matches certificate's public key";
    else if (r.key_type == r.cert_public_key_algorithm)
        r.details = "Public key from private key does not match certificate's public key";
    else
        r.details = fmt::format("Key type mismatch: private key is {} but certificate uses {}", r.key_type,
                                r.cert_public_key_algorithm);
    verbose_line(verbose, fmt::format("Match result: {}", r.matches ? "true" : "false"));
    return r;
}

void print_single_result(const KeyMatchResult& result, const std::optional<std::string>& cert_file,
                         const std::optional<std::string>& key_file) {
    std::string out;
    if (cert_file && key_file) {
        out += fmt::format("  Cert file      : {}\n", term::escape_line(*cert_file));
        out += fmt::format("  Key file       : {}\n", term::escape_line(*key_file));
    }
    if (result.matches)
        out += term::out("  Key matches certificate", term::Bold | term::Green) + "\n";
    else
        out += term::out("  Key does NOT match certificate", term::Bold | term::Red) + "\n";
    out += fmt::format("  Key type       : {}\n", result.key_type);
    out += fmt::format("  Key size       : {} bits\n", result.key_size_bits);
    out += fmt::format("  Cert subject   : {}\n", term::escape_line(result.cert_subject));
    out += fmt::format("  Cert key algo  : {}\n", result.cert_public_key_algorithm);
    out += fmt::format("  Cert key size  : {} bits\n", result.cert_public_key_size_bits);
    if (!result.details.empty()) out += fmt::format("  Details        : {}\n", result.details);
    term::write(term::Stream::Out, out);
}

}  // namespace cert
