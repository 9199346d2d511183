// Helpers shared by the OS-layer tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "os/os_control.h"
#include "qlm_linux_funcs.h"

// Puts the layer back into its default state around every test.
class OsTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        qlm_os_clock_use_real();
        qlm_os_clear_alloc_failure();
        qlm_os_console_capture(false);
        qlm_os_set_fatal_handler(nullptr);
    }
};

// Moves virtual time in 1 ms steps, letting waiters run between steps, until
// `done` holds or `max_ms` have been added. Answers the ms added.
inline xt_u64 AdvanceUntil(const std::function<bool()> &done, xt_u64 max_ms)
{
    xt_u64 ms = 0;
    while (!done() && ms < max_ms) {
        qlm_os_clock_advance_us(1000);
        ms++;
        for (int i = 0; i < 50 && !done(); i++) usleep(100);
    }
    return ms;
}

// Waits (real time, bounded) for `done`; false when it never held.
inline bool Eventually(const std::function<bool()> &done, int max_ms = 5000)
{
    for (int i = 0; i < max_ms * 10; i++) {
        if (done()) return true;
        usleep(100);
    }
    return done();
}
