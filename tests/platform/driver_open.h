// Opening a drive through the device layer as the driver does: the open
// waits for the drive to become ready, so it runs in a thread of its own
// while the test watches it; a drive that does not come up within the limit
// (or once `give_up` answers true) is frozen, which ends the open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "driver/qlmv_host.h"
#include "ftl_assert.h"
#include "init.h"
#include "rvn_controller.h"
#include "scheduler.h"

// With `report_ready`, the test declares the drive ready as soon as its
// scheduler exists, for tests that need the command engine but not the
// format. Returns what the open answered.
inline qlmError open_as_driver(const char *node, xt_u8 idx, qlmv_host_drive *hd, bool report_ready,
                               const std::function<bool()> &give_up = {},
                               std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::atomic<bool> done{false};
    qlmError rc = ERROR_UNKNOWN;
    std::thread opener([&] {
        xt_u8 id = 0xFF;
        rc = rvnv_open_rvn_dev(node, &id, 0, &hd->gctx, qlmv_rvn_thread_register);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done.load() && std::chrono::steady_clock::now() < deadline && !(give_up && give_up())) {
        rvn_controller *c = rvn_get_ctrl(idx);
        rvn_scheduler *s = c ? ctrl_scheduler(c) : nullptr;
        if (report_ready && s && __atomic_load_n(&c->pkmem_mgr, __ATOMIC_ACQUIRE))
            qlm_atomic_set(&s->device_ready, CSP_READY);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done.load()) freeze_rvn(idx);
    opener.join();
    return rc;
}

// The open reports ready before the state machine's last step to running;
// under load that step can lag a little.
[[maybe_unused]] inline bool reaches_run(rvn_controller *c)
{
    for (int i = 0; i < 20000 && sched_system_state(c->scheduler) != STS_RUN; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sched_system_state(c->scheduler) == STS_RUN;
}
