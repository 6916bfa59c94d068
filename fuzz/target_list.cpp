// The list of targets that `check -` reads from standard input, one per line. Only the parser
// runs: the lines name files and hosts, and nothing here opens or resolves them. The text is
// made valid UTF-8 first, as the standard-input reader does. Each target is a trimmed,
// non-empty piece of one line, in the order of the text, and the list written back one per
// line (with CRLF, blank lines and padding) reads as the same list. The host a report would
// name for each target is taken as the driver takes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/check.hpp"
#include "base/text.hpp"
#include "diagnose/diagnose.hpp"
#include "fuzz_support.hpp"
#include "output/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = text::lossy_utf8(fuzz::as_text(data, size));
    const auto targets = driver::parse_target_list(input);

    std::size_t from = 0;
    for (const auto& t : targets) {
        fuzz::require(!t.empty() && t.find('\n') == std::string::npos, "a target is a non-empty piece of one line", t);
        fuzz::require(text::trim(t) == t, "a target carries no surrounding white space", t);
        const auto at = input.find(t, from);
        fuzz::require(at != std::string::npos, "targets come from the text in its order", t);
        from = at + t.size();
        (void)diagnose::target_host(t);
        (void)output::https_target_host(t);
    }

    std::string lf, crlf;
    for (const auto t : targets) {
        fuzz::require(t.data() >= input.data() && t.data() + t.size() <= input.data() + input.size(),
                      "a target is a view into the text", t);
        lf.append(t).append("\n");
        crlf.append("\t ").append(t).append(" \r\n\r\n");
    }
    fuzz::require(driver::parse_target_list(lf) == targets, "the list written one per line reads back", lf);
    fuzz::require(driver::parse_target_list(crlf) == targets, "padding, CRLF and blank lines do not change the list",
                  crlf);
    return 0;
}
