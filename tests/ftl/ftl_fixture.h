// Helpers of the device-layer tests: the driver's memory pools (with failure
// injection), a parameter block, a minimal controller in a table slot, and
// the release of an opened drive (until the drive close exists).
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init.h"
#include "kmem_cache_mgr.h"
#include "os/os_control.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"

// Pool allocations answer null from this many successful ones on (-1: never).
inline std::atomic<int> &pool_fail_after()
{
    static std::atomic<int> n{-1};
    return n;
}

inline void *test_pool_alloc(void *mdrv, xt_u64 size)
{
    int n = pool_fail_after().load();
    if (n == 0) return nullptr;
    if (n > 0) pool_fail_after().store(n - 1);
    return calloc(1, size);
}

inline void test_pool_put(void *mdrv, void *ptr) { free(ptr); }

// A parameter block of a normal drive with power mode 2 ("...016...").
inline bd_param_t test_param()
{
    bd_param_t p{};
    memcpy(p.opn, "QLM1600016XYZ", 13);
    p.rvn_mp_alloc_mem = test_pool_alloc;
    p.rvn_mp_mem_put = test_pool_put;
    return p;
}

// Releases an opened drive and empties its slot. The device is closed first,
// as the drive close does: from then on the driver hands the dispatcher no
// completion, and none is still in it while the controller is released.
inline void release_drive(xt_u8 id)
{
    rvn_controller *ccp = g_rvn_ctrl[id];
    if (!ccp) return;
    qlm_device_close(ccp->dev_handle);
    kmem_page_mgr_exit(id);
    destroy_memory_module(ccp->pkmem_mgr, id);
    rvn_controller_unbuild(ccp);
    g_rvn_ctrl[id] = nullptr;
    rvn_ctrl_free(ccp, ccp);
}

// For its life, the scheduler threads of drives opened meanwhile are created
// but never run their body: tests of the open and build paths see the drive
// as built, without the background machines acting on the test card. The
// release drive path stops such a thread without waiting for any state.
struct HeldScheduler {
    HeldScheduler() { qlm_os_hold_threads("rvn_md_sched"); }
    ~HeldScheduler() { qlm_os_release_held_threads(); }
    HeldScheduler(const HeldScheduler &) = delete;
    HeldScheduler &operator=(const HeldScheduler &) = delete;
};

// A controller without managers in slot `id`, every module at PL_ACT, with
// the NAND log taking records when `nand_log` is set.
inline rvn_controller *bare_controller(xt_u8 id, xt_u8 nand_type = 0, bool nand_log = true)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
    ccp->rvn_devID = id;
    ccp->cf.nand_type = nand_type;
    ccp->sw_cfg.nand_log_each_buf_size = 65536;
    ccp->rvn_mp_alloc_mem = test_pool_alloc;
    ccp->rvn_mp_mem_put = test_pool_put;
    memset(ccp->debug_level, PL_ACT, sizeof(ccp->debug_level));
    g_rvn_ctrl[id] = ccp;
    qlm_nand_log_init(id);
    // The log's own start messages are no test's business.
    (void)qlm_os_console_take();
    // Nothing here programs the log's pages: its thread would race the
    // fixtures that free their managers before the controller.
    if (ccp->nand_log_print.log_thread) {
        linux_kthread_stop(ccp->nand_log_print.log_thread);
        ccp->nand_log_print.log_thread = nullptr;
    }
    if (nand_log) qlm_atomic_set(&ccp->nand_log_print.init_done, 1);
    return ccp;
}

inline void free_bare_controller(xt_u8 id)
{
    rvn_controller *ccp = g_rvn_ctrl[id];
    if (!ccp) return;
    // A bare controller has no card to pad the log onto (its managers, when a
    // fixture added some, may be gone already): the log is dropped as after
    // an assert.
    qlm_nand_log_exit(id, 1);
    g_rvn_ctrl[id] = nullptr;
    free(ccp);
}

inline bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
