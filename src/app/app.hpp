// The drivers of convert, csr, vault, kb and verify-key, called by the dispatch in run.cpp
// (check and diagnose: run_check_with_stdin in app/check.hpp).
#pragma once

#include "base/error.hpp"
#include "cli/cli.hpp"

brenk::Status run_convert(cli::ConvertArgs args);
brenk::Status run_csr_create(cli::CsrCreateArgs args);
brenk::Status run_csr_validate(cli::CsrValidateArgs args);
brenk::Status run_vault(cli::VaultArgs args);
brenk::Status run_kb(cli::KbArgs args);

namespace driver {
// verify-key: one key against one certificate (status 0 or 7), or every cert/key pair of a
// directory (0; 2 when a pair failed; 7 when a key did not match).
brenk::Status run_verify_key(cli::VerifyKeyArgs args);
}  // namespace driver
