// Small OpenSSL helpers every layer uses: owning handles for OpenSSL objects, name text and the
// one shared parse of each certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace ossl {

// Frees an object with `Free`. An empty type: a handle stays one pointer wide.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

// A unique_ptr that frees its object with `Free`.
template <typename T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

// Stacks free their members with them.
inline void free_x509_stack(STACK_OF(X509)* s) noexcept { sk_X509_pop_free(s, X509_free); }
inline void free_x509_extension_stack(STACK_OF(X509_EXTENSION)* s) noexcept {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
inline void free_pkcs12_bag_stack(STACK_OF(PKCS12_SAFEBAG)* s) noexcept {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
inline void free_pkcs7_stack(STACK_OF(PKCS7)* s) noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }

using Asn1ObjectPtr = Handle<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TimePtr = Handle<ASN1_TIME, ASN1_TIME_free>;
using BioPtr = Handle<BIO, BIO_free>;
using GeneralNamePtr = Handle<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = Handle<GENERAL_NAMES, GENERAL_NAMES_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using OcspBasicPtr = Handle<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = Handle<OCSP_CERTID, OCSP_CERTID_free>;
using OcspRequestPtr = Handle<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = Handle<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using Pkcs12BagStackPtr = Handle<STACK_OF(PKCS12_SAFEBAG), free_pkcs12_bag_stack>;
using Pkcs12Ptr = Handle<PKCS12, PKCS12_free>;
using Pkcs7StackPtr = Handle<STACK_OF(PKCS7), free_pkcs7_stack>;
using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using SslCtxPtr = Handle<SSL_CTX, SSL_CTX_free>;
using SslPtr = Handle<SSL, SSL_free>;
using StoreCtxPtr = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;
using StorePtr = Handle<X509_STORE, X509_STORE_free>;
using X509ExtensionPtr = Handle<X509_EXTENSION, X509_EXTENSION_free>;
using X509ExtensionStackPtr = Handle<STACK_OF(X509_EXTENSION), free_x509_extension_stack>;
using X509NamePtr = Handle<X509_NAME, X509_NAME_free>;
using X509Ptr = Handle<X509, X509_free>;
using X509ReqPtr = Handle<X509_REQ, X509_REQ_free>;
using X509StackPtr = Handle<STACK_OF(X509), free_x509_stack>;
static_assert(sizeof(X509Ptr) == sizeof(X509*));

// The values of a name's entries in order, without attribute keys, joined by ", "; an entry
// whose value has no UTF-8 form is left out. Never fails.
std::string format_x509_name(const X509_NAME* name);

// Parses DER into a certificate, once per process for the same bytes: OpenSSL 3.0 spends most of
// a check decoding public keys, and the handshake, the report, the trust checks and OCSP all need
// the same certificates. Returns a new reference (free it with X509_free), or null when the bytes
// don't parse.
X509* parse_der_shared(std::string_view der);
// Hands a certificate OpenSSL has already parsed (the handshake's) to parse_der_shared for its
// DER bytes, so they are not parsed again. Bytes seen before keep their first certificate.
void share_parsed(std::string_view der, X509* certificate);
// OpenSSL's error text when parse_der_shared was asked for these bytes and refused them.
std::optional<std::string> openssl_refusal(std::string_view der);

}  // namespace ossl
