// The interrupt handler: a registered watch flag is cleared, otherwise a notice and status 130.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/interrupt.hpp"

namespace {

TEST(CliInterruptDeathTest, WatchFlagThenNoticeAndStatus130) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!interrupt::install()) std::_Exit(3);
            std::atomic<bool> running{true};
            interrupt::set_watch_flag(&running);
            ::kill(::getpid(), SIGINT);
            for (int i = 0; i < 500 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (running.load()) std::_Exit(4);  // the flag was not cleared
            interrupt::set_watch_flag(nullptr);
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(5);
        },
        testing::ExitedWithCode(130), "\n\\^C Interrupted \\(Ctrl\\+C\\)\\. Exiting cleanly\\.\n");
}

}  // namespace
