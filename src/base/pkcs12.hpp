// Reading PKCS#12 files: the DER structure, then its key and certificates. Shared by the
// converter and the TLS client identity of the probes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ossl.hpp"

namespace pkcs12 {

struct Contents {
    ossl::PkeyPtr key;    // each one absent when the file holds none
    ossl::X509Ptr cert;
    ossl::X509StackPtr ca;
    bool mac_absent = false;  // the file carries no MAC: nothing checked its integrity
};

// The DER structure; the error is OpenSSL's text.
brenk::Result<ossl::Pkcs12Ptr> decode(std::string_view der);

// The key, certificate and CA certificates, decrypted with the password. A file without a MAC
// is read all the same (`p12` gets a MAC made with the password, in memory only); a wrong
// password then fails at the encrypted bags. Older exports (RC2-40, RC4) load the legacy
// provider. The error is OpenSSL's text.
brenk::Result<Contents> decrypt(PKCS12* p12, const char* password);

// The warning for a file read without a MAC.
std::string mac_absent_warning(std::string_view path);

}  // namespace pkcs12
