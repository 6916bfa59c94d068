// The entry: start-up, the command-line rewrite and the dispatch to the drivers. Only
// main.cpp calls it; the drivers (app/app.hpp, app/check.hpp) never call back into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/cli.hpp"

// The process entry: installs the interrupt handler, runs the bare standard-input mode when
// there is no argument, otherwise `run`; returns the process exit status.
int brenk_main(int argc, char** argv);

// Rewrites, parses and dispatches the process arguments; returns the driver's result.
brenk::Status run();
// The same over an explicit argument vector (program path first).
brenk::Status run_with_args(std::vector<std::string> args);

// Whether a word is one of the fifteen that are left alone by the rewrite.
bool is_command_word(std::string_view word);
// Puts "check" after the program path unless the first argument is a command word or a help
// or version request.
std::vector<std::string> rewrite_args(std::vector<std::string> args);

// Hands the parsed command to its driver.
brenk::Status dispatch(cli::Command command);

// Installs the start-up interrupt handler (app/interrupt.hpp); warns on standard error when
// that fails.
void register_sigint_handler();
