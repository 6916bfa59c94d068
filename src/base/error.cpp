#include "base/error.hpp"

#include <cstdlib>
#include <cstring>

#include <mutex>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace brenk {

std::string Error::full() const {
    std::string out;
    for (const auto& m : messages_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

std::string openssl_error_text() {
    std::string out;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        if (!out.empty()) out += ", ";
        // A name OpenSSL does not know shows as its number (OpenSSL 3 keeps no function codes).
        const char* lib = ERR_lib_error_string(code);
        const char* reason = ERR_reason_error_string(code);
        out += fmt::format("error:{:08X}:{}:{}:{}:{}:{}:{}", code,
                           lib ? std::string(lib) : fmt::format("lib({})", ERR_GET_LIB(code)),
                           func && *func ? std::string(func) : std::string("func(0)"),
                           reason ? std::string(reason) : fmt::format("reason({})", ERR_GET_REASON(code)),
                           file ? file : "", line, (data && (flags & ERR_TXT_STRING)) ? data : "");
    }
    return out.empty() ? std::string("OpenSSL error") : out;
}

void openssl_clear_errors() { ERR_clear_error(); }

namespace {
OSSL_PROVIDER* default_provider = nullptr;
OSSL_PROVIDER* legacy_provider = nullptr;

// OpenSSL's own exit clean-up keeps explicitly loaded providers: unload them first (exit
// handlers run in reverse order, and OpenSSL registered its handler before this one).
void unload_providers() {
    if (legacy_provider) OSSL_PROVIDER_unload(legacy_provider);
    if (default_provider) OSSL_PROVIDER_unload(default_provider);
    legacy_provider = default_provider = nullptr;
}
}  // namespace

bool load_openssl_legacy_provider() {
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading a provider explicitly stops the default one from loading implicitly.
        default_provider = OSSL_PROVIDER_load(nullptr, "default");
        legacy_provider = default_provider ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
        loaded = legacy_provider != nullptr;
        std::atexit(unload_providers);
        ERR_clear_error();
    });
    return loaded;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace brenk
