// The one error type of the program: a chain of messages, outermost first,
// optionally carrying a typed cause that survives any number of context layers.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace brenk {

class Error {
public:
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // An error carrying a typed cause, recoverable later with cause<T>().
    template <typename T>
    static Error with_cause(std::string message, T cause) {
        Error e(std::move(message));
        e.cause_ = std::make_shared<const std::any>(std::move(cause));
        return e;
    }

    // Wraps this error in an outer message.
    Error context(std::string outer) && {
        messages_.insert(messages_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // Outermost message.
    const std::string& message() const { return messages_.front(); }
    // All messages joined by ": ".
    std::string full() const;
    const std::vector<std::string>& chain() const { return messages_; }

    template <typename T>
    const T* cause() const {
        return cause_ ? std::any_cast<T>(cause_.get()) : nullptr;
    }

private:
    std::vector<std::string> messages_;
    std::shared_ptr<const std::any> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<int>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Passes the error of a failed result on to the caller, unchanged:
// `if (!r) return brenk::pass_on(r);`. Moves the error out of a result the caller owns; copies
// it from a const one.
template <typename T>
tl::unexpected<Error> pass_on(Result<T>& r) {
    return tl::unexpected<Error>(std::move(r.error()));
}
template <typename T>
tl::unexpected<Error> pass_on(const Result<T>& r) {
    return tl::unexpected<Error>(r.error());
}

template <typename... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return fail(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace brenk

// Evaluates `expr` (a brenk::Result); on failure returns its error from the enclosing function,
// otherwise moves the value into `lhs`.
#define BRENK_ASSIGN_OR_RETURN(lhs, expr)                                       \
    do {                                                                        \
        auto brenk_result_ = (expr);                                            \
        if (!brenk_result_) return ::brenk::pass_on(brenk_result_);             \
        lhs = std::move(*brenk_result_);                                        \
    } while (0)

namespace brenk {

// The text of OpenSSL's error queue, drained: "error:%08X:lib:func:reason:file:line:data"
// joined by ", ", or "OpenSSL error" when the queue is empty.
std::string openssl_error_text();
// Clears OpenSSL's error queue; call before an operation whose errors are reported.
void openssl_clear_errors();
// Loads OpenSSL's legacy provider beside the default one, once per process, so files
// protected with RC2-40 or RC4 (older PKCS#12 exports) can be decrypted. False when the
// provider is not available.
bool load_openssl_legacy_provider();
// "{message} (os error {errno})" as system errors read.
std::string os_error_text(int err);

}  // namespace brenk
