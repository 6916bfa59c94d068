// The driver of check and diagnose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/cli.hpp"

// Runs check (or diagnose, when `args.diagnose_only` is set) over the parsed arguments.
// `stdin_text` is the standard input already read by the bare standard-input mode; absent
// otherwise. Returns the exit status or the error that ends the run.
brenk::Status run_check_with_stdin(cli::CheckArgs args, std::optional<std::string> stdin_text);

namespace driver {

// The targets of a list text (what "-" reads from standard input when it is not PEM): one per
// non-empty line, trimmed, a carriage return before the line feed dropped. The targets are
// views into `text`; blank lines cost no allocation. Nothing is opened.
std::vector<std::string_view> parse_target_list(std::string_view text);

}  // namespace driver
