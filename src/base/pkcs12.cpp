#include "base/pkcs12.hpp"

#include <limits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <fmt/format.h>

namespace pkcs12 {

namespace {

// Whether the failure came from an algorithm that no loaded provider offers.
bool unsupported_algorithm_failure() {
    for (unsigned long e : {ERR_peek_error(), ERR_peek_last_error()}) {
        int reason = ERR_GET_REASON(e);
        if (e != 0 && (reason == ERR_R_UNSUPPORTED || (ERR_GET_LIB(e) == ERR_LIB_EVP &&
                                                       (reason == EVP_R_UNSUPPORTED_ALGORITHM ||
                                                        reason == EVP_R_UNKNOWN_CIPHER))))
            return true;
    }
    return false;
}

}  // namespace

brenk::Result<ossl::Pkcs12Ptr> decode(std::string_view der) {
    brenk::openssl_clear_errors();
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return brenk::fail("file too large");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) return brenk::fail(brenk::openssl_error_text());
    return p12;
}

brenk::Result<Contents> decrypt(PKCS12* p12, const char* password) {
    Contents out;
    brenk::openssl_clear_errors();
    // OpenSSL 3.0's parse refuses a non-empty password when there is no MAC to verify it
    // against. A MAC made here with the same password lets the parse go on to the bags, which
    // it decrypts with that password. One iteration: this MAC is never written anywhere.
    if (PKCS12_mac_present(p12) != 1) {
        out.mac_absent = true;
        if (PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, nullptr) != 1)
            return brenk::fail(brenk::openssl_error_text());
    }
    for (bool retried = false;; retried = true) {
        brenk::openssl_clear_errors();
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        if (PKCS12_parse(p12, password, &key, &cert, &ca) == 1) {
            brenk::openssl_clear_errors();
            out.key.reset(key);
            out.cert.reset(cert);
            out.ca.reset(ca);
            return out;
        }
        // Older exports use RC2-40 or RC4, which only the legacy provider offers.
        if (!retried && unsupported_algorithm_failure() && brenk::load_openssl_legacy_provider()) continue;
        return brenk::fail(brenk::openssl_error_text());
    }
}

std::string mac_absent_warning(std::string_view path) {
    return fmt::format("PKCS12 file '{}' carries no MAC, so its integrity is not checked", path);
}

}  // namespace pkcs12
