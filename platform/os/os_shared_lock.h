// A reader-writer lock of two words: whole (exclusive) holders are alone,
// shared holders run side by side. Whole holders queue on a lock word of
// their own that a running thread takes as soon as it is let go, after a
// short spin: a lock that hands itself over to a sleeping waiter stays idle
// for that waiter's whole wake-up (tens to hundreds of microseconds on a busy
// host), against holds of a microsecond or a few here, and its users then
// spend most of their time asleep. A whole holder bars new readers and waits
// (spinning first, then asleep) for those inside to leave, so a stream of
// readers never starves it. All-zero storage is an unlocked lock.
#pragma once

#include <atomic>

#include "qlm_types.h"

class os_shared_lock {
public:
    void lock()
    {
        take_whole();
        xt_u32 s = st_.fetch_or(kWhole, std::memory_order_acquire) | kWhole;
        for (int spins = 0; s != kWhole;) {
            if (spins < kSpins) {
                spins++;
                pause();
                s = st_.load(std::memory_order_acquire);
            } else {
                st_.wait(s, std::memory_order_acquire);
                s = st_.load(std::memory_order_acquire);
            }
        }
    }
    void unlock()
    {
        st_.fetch_and(~kWhole, std::memory_order_release);
        // Readers that came meanwhile sleep on the word (a notify without
        // sleepers makes no system call).
        st_.notify_all();
        if (whole_.exchange(0, std::memory_order_release) == 2)
            whole_.notify_one();
    }
    void lock_shared()
    {
        xt_u32 s = st_.load(std::memory_order_relaxed);
        for (int spins = 0;;) {
            if (!(s & kWhole)) {
                if (st_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
            } else if (spins < kSpins) {
                spins++;
                pause();
                s = st_.load(std::memory_order_relaxed);
            } else {
                st_.wait(s, std::memory_order_relaxed);
                s = st_.load(std::memory_order_relaxed);
            }
        }
    }
    void unlock_shared()
    {
        // The last reader out wakes a whole holder waiting for it.
        if (st_.fetch_sub(1, std::memory_order_release) == kWhole + 1)
            st_.notify_all();
    }

private:
    static constexpr xt_u32 kWhole = 1u << 31;
    // Spin rounds (about 0.4 us each) before a waiter sleeps.
    static constexpr int kSpins = 40;
    static void pause()
    {
        for (int k = 0; k < 8; k++)
            __builtin_ia32_pause();
    }
    // whole_: 0 free, 1 taken, 2 taken with sleepers (they sleep on it).
    void take_whole()
    {
        int v = 0;
        if (whole_.compare_exchange_strong(v, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        for (int spins = 0; spins < kSpins; spins++) {
            pause();
            v = 0;
            if (whole_.load(std::memory_order_relaxed) == 0 &&
                whole_.compare_exchange_weak(v, 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        while (whole_.exchange(2, std::memory_order_acquire) != 0)
            whole_.wait(2, std::memory_order_relaxed);
    }
    std::atomic<int> whole_{0};
    std::atomic<xt_u32> st_{0};   // kWhole | readers inside
};
