// Certificates, keys and PKCS#12 readers shared by the in-process conversion tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "base/ossl.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace convtest {

// Writes the key to a memory BIO as PEM. With a passphrase it is written as PKCS#8 encrypted under
// AES-256-CBC; without one it is written unencrypted.
inline std::string key_pem(EVP_PKEY* key, const char* passphrase = nullptr) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (passphrase)
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(passphrase));
    else
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    // BIO_get_mem_data only points p into the BIO's buffer, so the string must copy those bytes
    // before bio is freed at scope end.
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

// A single CN attribute, encoded as a UTF8String.
inline certfx::Attr cn(const std::string& name) { return {"CN", V_ASN1_UTF8STRING, name}; }

// The certificate gets a critical CA:TRUE basic constraint. Its issuer is set only when a
// non-empty name is given.
inline certfx::Spec ca_spec(const std::string& subject, const std::string& issuer = "") {
    certfx::Spec s;
    s.subject = {cn(subject)};
    if (!issuer.empty()) s.issuer = {cn(issuer)};
    s.exts = {{NID_basic_constraints, "critical,CA:TRUE"}};
    return s;
}

// The leaf has no extensions. The key, when given, becomes its subject key.
inline certfx::Spec leaf_spec(const std::string& subject, const std::string& issuer, EVP_PKEY* key = nullptr) {
    certfx::Spec s;
    s.subject = {cn(subject)};
    s.issuer = {cn(issuer)};
    s.subject_key = key;
    return s;
}

// A small hierarchy: a root, an intermediate and a leaf with its own key.
struct Chain {
    // Members are initialized in declaration order, so leaf_key must come before leaf and key,
    // which both read it.
    certfx::Key leaf_key = certfx::gen_key("P-256");
    std::string root = certfx::make_pem(ca_spec("Test Root"));
    std::string intermediate = certfx::make_pem(ca_spec("Test Intermediate", "Test Root"));
    std::string leaf = certfx::make_pem(leaf_spec("leaf.example.com", "Test Intermediate", leaf_key.get()));
    std::string key = key_pem(leaf_key.get());
};

// Decodes a PKCS#12 file with the password: its key, certificate and further certificates.
struct Opened {
    // ok is true only when PKCS12_parse returned 1. cert_pem may still be filled when parsing
    // failed.
    bool ok = false;
    std::string cert_pem;
    std::vector<std::string> ca_pems;
    bool has_key = false;
};

inline std::string pem_of(X509* x) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

inline Opened open_pkcs12(const std::filesystem::path& path, const char* password) {
    Opened o;
    std::string der = testsupport::read_file(path);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PKCS12 advances p. If the bytes do not decode, o comes back with ok false and every
    // field empty.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return o;
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    STACK_OF(X509)* ca = nullptr;
    o.ok = PKCS12_parse(p12, password, &key, &x, &ca) == 1;
    if (x) o.cert_pem = pem_of(x);
    // Each further certificate becomes one PEM string, in stack order. A null stack adds none.
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) o.ca_pems.push_back(pem_of(sk_X509_value(ca, i)));
    o.has_key = key != nullptr;
    // Every parsed object is freed here, so only PEM copies and the key flag leave the function.
    EVP_PKEY_free(key);
    X509_free(x);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return o;
}

}  // namespace convtest
