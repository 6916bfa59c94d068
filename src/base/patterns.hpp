// The regular expressions of the knowledge bases, each compiled once per run when first tried.
#pragma once

#include <optional>
#include <string_view>

namespace patterns {

// The leftmost match of `pattern` (RE2 syntax) anywhere in `text`; nothing when there is none
// or the pattern does not compile. Safe to call from several threads.
std::optional<std::string_view> find(std::string_view pattern, std::string_view text);

}  // namespace patterns
