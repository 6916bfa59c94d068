#include "error.hpp"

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
        const char* lib = ERR_lib_error_string(code);
        const char* reason = ERR_reason_error_string(code);
        out += fmt::format("error:{:08X}:{}:{}:{}:{}:{}:{}", code, lib ? lib : "", func ? func : "",
                           reason ? reason : "", file ? file : "", line,
                           (data && (flags & ERR_TXT_STRING)) ? data : "");
    }
    return out.empty() ? std::string("OpenSSL error") : out;
}

void openssl_clear_errors() { ERR_clear_error(); }

bool load_openssl_legacy_provider() {
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading a provider explicitly stops the default one from loading implicitly.
        loaded = OSSL_PROVIDER_load(nullptr, "default") != nullptr &&
                 OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
        ERR_clear_error();
    });
    return loaded;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace brenk
