#include "error.hpp"

#include <cstring>

#include <openssl/err.h>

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

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace brenk
