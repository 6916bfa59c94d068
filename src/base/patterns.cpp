#include "base/patterns.hpp"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace patterns {
namespace {

// Patterns keyed by their text, so every base and every target of a run shares them; null for
// one that does not compile.
class Compiled {
public:
    std::shared_ptr<const RE2> get(std::string_view pattern) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = cache_.find(std::string(pattern)); it != cache_.end()) return it->second;
        if (cache_.size() >= kMaxKept) cache_.clear();  // only very large operator bases get here
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
        if (!re->ok()) re.reset();
        return cache_.emplace(std::string(pattern), std::move(re)).first->second;
    }

private:
    static constexpr std::size_t kMaxKept = 4096;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const RE2>> cache_;
};

Compiled& compiled() {
    static auto* patterns = new Compiled;  // never destroyed: used until exit
    return *patterns;
}

}  // namespace

std::optional<std::string_view> find(std::string_view pattern, std::string_view text) {
    const auto re = compiled().get(pattern);
    if (!re) return std::nullopt;
    re2::StringPiece m;
    if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1))
        return std::nullopt;
    return std::string_view(m.data(), m.size());
}

}  // namespace patterns
