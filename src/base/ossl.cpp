/*
 * Formats certificate names and keeps a process-wide, mutex-guarded cache that maps DER bytes to a
 * parsed X509 or to OpenSSL's refusal text. parse_der_shared fills the cache on a miss,
 * share_parsed adds a certificate parsed elsewhere, and openssl_refusal reports why bytes failed
 * earlier. The cache holds one reference per stored certificate, and every non-null result hands
 * the caller a reference of its own to free. The cache stops growing at 4096 entries.
 */
#include "base/ossl.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/error.hpp"

namespace ossl {

std::string format_x509_name(const X509_NAME* name) {
    std::string out;
    if (name == nullptr) return out;
    bool first = true;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n < 0) continue;  // not convertible: the entry adds nothing, not even a separator
        if (!first) out += ", ";
        first = false;
        out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    // Failed conversions leave entries on OpenSSL's queue; clearing them keeps a later
    // openssl_error_text from reporting them.
    ERR_clear_error();
    return out;
}

namespace {

struct SharedEntry {
    X509* certificate = nullptr;
    std::string refusal;  // OpenSSL's error text when it refused the bytes
};

struct SharedCache {
    static constexpr std::size_t kMaxEntries = 4096;
    std::mutex mutex;
    std::unordered_map<std::string, SharedEntry> entries;
};

SharedCache& shared_cache() {
    // Never destroyed: the certificates must not outlive OpenSSL's own clean-up at exit.
    static auto* cache = new SharedCache();
    return *cache;
}

}  // namespace

X509* parse_der_shared(std::string_view der) {
    auto& cache = shared_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A hit, whether a success or a refusal, skips parsing; a refused entry returns nullptr again
    // and leaves nothing new on the error queue.
    if (auto it = cache.entries.find(std::string(der)); it != cache.entries.end()) {
        if (it->second.certificate) X509_up_ref(it->second.certificate);
        return it->second.certificate;
    }
    // d2i_X509 takes the length as a long.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
    brenk::openssl_clear_errors();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Once the cache is full, results are still returned but not remembered, so openssl_refusal
    // has nothing for those bytes.
    if (cache.entries.size() < SharedCache::kMaxEntries) {
        SharedEntry e;
        if (x) {
            X509_up_ref(x);
            e.certificate = x;
        } else {
            e.refusal = brenk::openssl_error_text();
        }
        cache.entries.emplace(std::string(der), std::move(e));
    }
    return x;
}

void share_parsed(std::string_view der, X509* certificate) {
    if (!certificate) return;
    auto& cache = shared_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.entries.size() >= SharedCache::kMaxEntries) return;
    auto [it, added] = cache.entries.try_emplace(std::string(der));
    // An existing entry, a refusal included, is kept as it is.
    if (!added) return;
    X509_up_ref(certificate);
    it->second.certificate = certificate;
}

std::optional<std::string> openssl_refusal(std::string_view der) {
    auto& cache = shared_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(std::string(der));
    if (it == cache.entries.end() || it->second.certificate) return std::nullopt;
    return it->second.refusal;
}

}  // namespace ossl
