// Interrupt handling: installed by the entry before any thread starts, used by the drivers.
// An interrupt writes a notice and ends the process with status 130, unless a watch loop has
// registered its flag: then the flag is cleared and the loop ends on its own.
#pragma once

#include <atomic>

#include "base/error.hpp"

namespace interrupt {
// Installs the SIGINT handler; the error says why it could not be. Idempotent.
brenk::Result<void> install();
// While a flag is registered, an interrupt clears it instead of ending the process (the
// watch loop). Registering blocks SIGINT in the calling thread (call before the loop starts
// other threads) and starts the thread that waits for it. nullptr restores the default.
void set_watch_flag(std::atomic<bool>* flag);
}  // namespace interrupt
