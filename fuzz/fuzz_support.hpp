// Shared helpers of the fuzz targets: splitting one input into fields, and the checks whose
// failure is a finding (they abort, so libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sanitizer/common_interface_defs.h>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Reports are judged as a pipe receives them: no colour, whatever the terminal.
inline const bool kPlainOutput = [] {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("CLICOLOR_FORCE");
    return true;
}();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes (an argument vector, or the fields of one case).
inline std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\0', start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Written where the sanitizers report: the target's own standard error is closed while fuzzing.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
    const std::string text = "fuzz check failed: " + std::string(what) + "\n" + std::string(detail);
    __sanitizer_report_error_summary(text.c_str());
    std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// A byte that would drive a terminal: C0 controls other than tab and line feed, DEL, and
// the C1 controls in their UTF-8 form (U+0080..U+009F).
inline bool has_terminal_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace fuzz
