// A block-FTL drive context without a card: its own multi-queue context and
// thread pool, on a device-layer controller that knows a geometry (for super
// blocks, chunk positions and message routing) but has no threads. For tests
// of the assert, the thread protocol, the pools and the map.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "driver/qlmv_blk_ftl.h"
#include "ftl/layout_fixture.h"
#include "log.h"
#include "os/os_control.h"
#include "qlm_blk_ftl.h"

struct blk_ftl_rig {
    layout_test::drive dev;
    // Host state of a drive that is never attached: the driver's resume
    // and the pool only use its pool and multi-queue context.
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlm_mul_drv d{};

    explicit blk_ftl_rig(xt_u32 fmap_size = 1, const qlm_board_nand_type &card = layout_test::type2(66, 64))
        : dev(card)
    {
        d.rvn_devID = dev.slot;
        // Block-FTL messages up to PL_ACT reach the console.
        for (xt_u32 m = BLK_SYS; m <= BLK_NSPC; m++) rvn_set_debug_level(dev.slot, m, PL_ACT);
        // Super blocks laid out for chunk positions (0 is the system's).
        for (xt_u32 s = 1; s < 64; s++) dev.bind(s);
        d.ftl_mq_ctx = &hd->mq;
        d.priv_thrds = &hd->pool;
        d.fmap_size = fmap_size;
        hd->blk_ftl = &d;
        hd->index = dev.slot;
        qlm_atomic_set(&hd->mq.rvn_init_done, 1);
    }
    ~blk_ftl_rig()
    {
        for (xt_u32 s = 0; s < QLM_PRIV_THREAD_SLOT_TOTAL; s++) stop(s);
        hd->blk_ftl = nullptr;
    }
    qlm_blk_ftl_thread *rec(xt_u32 slot) { return &hd->pool.thread_array[slot]; }

    // Starts `fn(this)` as the private thread of `slot`; the thread fills in
    // its own pid before the record counts as filled.
    void start(xt_u32 slot, qlm_thread_fn fn, void *arg, const char *name)
    {
        qlm_blk_ftl_thread *t = rec(slot);
        qlm_atomic_set(&t->state, QLM_THRD_CREATED);
        ASSERT_NE(qlm_thread_create(&t->thread, fn, arg, name), nullptr);
        t->pid = static_cast<qlm_pid_t>(linux_get_thread_pid(t->thread));
        t->inited = 1;
    }
    int stop(xt_u32 slot)
    {
        qlm_blk_ftl_thread *t = rec(slot);
        if (!t->thread) return -22;
        linux_complete_all(&t->parked);
        int rc = linux_kthread_stop(t->thread);
        t->thread = nullptr;
        return rc;
    }
};

// Waits (bounded) until `cond` holds; the test reads the outcome itself.
inline bool eventually(const std::function<bool()> &cond, int limit_ms = 20000)
{
    for (int i = 0; i < limit_ms && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

inline size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}
