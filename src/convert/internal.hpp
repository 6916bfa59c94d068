// What the PKCS#12/PEM conversions and the keystore and truststore builders share: reading PEM
// inputs, building and encoding PKCS#12 structures, and the check that no output replaces an
// input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "base/ossl.hpp"
#include "base/secret.hpp"

namespace convert::detail {

// Encryption and MAC iterations of every PKCS#12 file written.
constexpr int kPkcs12Iterations = 2048;

using ossl::Pkcs12Ptr;
using ossl::PkeyPtr;
using ossl::X509Ptr;
using ossl::X509StackPtr;

// Wiped when it goes out of scope: key files and PEM keys on their way to a file.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { secret::wipe_string(text); }
};

// OpenSSL's queued errors under `outer`.
brenk::Error openssl_failure(std::string outer);

// The whole file; "Failed to read {what}: {path}" over the system's error.
brenk::Result<std::string> read_file(const std::string& path, std::string_view what);

// Every PEM certificate of the text, in order; other blocks are skipped. The error is
// OpenSSL's text.
brenk::Result<std::vector<X509Ptr>> parse_pem_certs(std::string_view text);

// The certificates of a PEM file, with the caller's messages for each failure.
brenk::Result<std::vector<X509Ptr>> read_pem_certs(const std::string& path, std::string_view read_what,
                                                   std::string_view parse_message);

// The unencrypted PEM private key of a file's text (any form OpenSSL reads without a passphrase).
brenk::Result<PkeyPtr> parse_private_key(const WipedText& text, const std::string& path);

// The certificates taken over into an OpenSSL stack, in list order.
brenk::Result<X509StackPtr> vec_to_stack(std::vector<X509Ptr> certs);

// New references to the certificates from index `from` on.
std::vector<X509Ptr> copies_of(const std::vector<X509Ptr>& certs, std::size_t from);

// Sets the MAC: the same password, a fresh salt, the library's default digest.
bool set_mac(PKCS12* p12, const Secret& password);

// A PKCS#12 of a key, its certificate and further certificates, with the library's default
// bag encryption (AES-256-CBC with PBKDF2 under OpenSSL 3).
brenk::Result<Pkcs12Ptr> build_pkcs12(const Secret& password, const std::string& name, EVP_PKEY* key, X509* cert,
                                      STACK_OF(X509) * extra, std::string_view failure);

// The DER encoding; `failure` over OpenSSL's errors.
brenk::Result<std::string> pkcs12_der(PKCS12* p12, std::string_view failure);

// The formatted subject name.
std::string subject_of(const X509* x);

// The name as a PKCS#12 friendly name (a BMPString) can hold it: each character beyond U+FFFF
// and each byte sequence that is not UTF-8 becomes U+FFFD.
std::string storable_alias(std::string_view name);

// Java lower-cases every entry name of a PKCS#12 store (English rules) and keeps one entry per
// result. Names with equal keys are names Java may fold into one: ASCII letters are folded,
// KELVIN SIGN counts as "k", I WITH DOT ABOVE as "i" and a mark, and every other non-ASCII
// character as one and the same mark.
std::string java_alias_key(std::string_view alias);

// Whether Java and keytool can open a store under this password: printable ASCII only.
bool java_accepts_password(std::string_view password);

// One file an operation reads, named for the refusal ("certificate", "private key", ...).
struct NamedInput {
    std::string_view kind;
    std::string_view path;
};

// Refuses an output that is the same file as one of the inputs (files::same_file):
// "Refusing to write '{output}': it is the same file as the {kind} '{input}'".
brenk::Result<void> refuse_output_over_inputs(std::string_view output, const std::vector<NamedInput>& inputs);

}  // namespace convert::detail
