// The drivers of check and diagnose, and of verify-key.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "error.hpp"

// Runs check (or diagnose, when `args.diagnose_only` is set) over the parsed arguments.
// `stdin_text` is the standard input already read by the bare standard-input mode; absent
// otherwise. Returns the exit status or the error that ends the run.
brenk::Status run_check_with_stdin(cli::CheckArgs args, std::optional<std::string> stdin_text);

namespace driver {

// verify-key: one key against one certificate (status 0 or 7), or every cert/key pair of a
// directory (0; 2 when a pair failed; 7 when a key did not match).
brenk::Status run_verify_key(cli::VerifyKeyArgs args);

}  // namespace driver
