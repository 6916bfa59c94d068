// The SIGINT handler and, in watch mode, the thread that waits for the signal.
#include "app/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/terminal.hpp"

namespace interrupt {
namespace {
std::atomic<std::atomic<bool>*> g_watch_flag{nullptr};
std::mutex g_install_mutex;
bool g_installed = false;
bool g_waiter_started = false;
// Composed when the handler is installed, so the handler only writes.
std::string* g_notice = nullptr;

// Clears the watch flag, or restores the terminal, writes the notice and ends the process.
// Only async-signal-safe calls.
void on_interrupt() {
    if (std::atomic<bool>* flag = g_watch_flag.load(std::memory_order_acquire)) {
        flag->store(false, std::memory_order_release);
        return;
    }
    term::restore_terminal();
    if (g_notice) {
        ssize_t ignored = ::write(STDERR_FILENO, g_notice->data(), g_notice->size());
        (void)ignored;
    }
    ::_exit(130);
}

void handle_sigint(int) {
    const int saved = errno;
    on_interrupt();
    errno = saved;
}

// Watch mode: SIGINT is blocked on this thread and on the threads it starts later, and one
// thread waits for it, so no blocking call of the run sees EINTR.
void start_waiter() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) == 0 && sig == SIGINT) on_interrupt();
            }
        }).detach();
        g_waiter_started = true;
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the handler serves instead
    }
}
}  // namespace

void set_watch_flag(std::atomic<bool>* flag) {
    g_watch_flag.store(flag, std::memory_order_release);
    if (flag == nullptr) return;
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_installed && !g_waiter_started) start_waiter();
}

brenk::Result<void> install() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_installed) return {};
    if (!g_notice)
        g_notice = new std::string(
            fmt::format("\n{} Interrupted (Ctrl+C). Exiting cleanly.\n", term::err("^C", term::Bold | term::Yellow)));
    struct sigaction sa {};
    sa.sa_handler = handle_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) return brenk::fail(std::strerror(errno));
    g_installed = true;
    return {};
}
}  // namespace interrupt

