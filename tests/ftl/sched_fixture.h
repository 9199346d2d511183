// A drive as the scheduler sees it, stepped pass by pass in the test's own
// thread: the command engine's test drive plus every manager the scheduler
// pass steps, a small superblock table and a virtual clock that the pass's
// own sleeps move. Include from one source file per program.
#pragma once

#include <string>
#include <vector>

#include "b2n_manager.h"
#include "cp_writer.h"
#include "bbd_scan.h"
#include "cmdengine_drive.h"
#include "diagnosis.h"
#include "error_handling.h"
#include "housekeeping.h"
#include "pf_protection.h"
#include "raid_rebuild.h"
#include "read_scrub.h"
#include "recycler.h"
#include "err_inject.h"
#include "scheduler_standins.h"
#include "scheduler_hooks.h"
#include "system_state.h"
#include "writer.h"

constexpr xt_u64 kClockStartUs = 1ULL << 32;  // low 32 bits 0: every tick counter starts at 0

struct SchedDrive : TestDrive {
    pf_protection_mgr pfp{};
    recycle_mgr rcl{};
    raid_rebuild_mgr rrb{};
    write_mgr wm{};
    diag_manager diag{};
    b2n_manager_s b2n{};
    err_hdl_manager_s eh{};
    BLOCK_PARAM *table = nullptr;  // the superblock table
    BLOCK_PARAM *table_mem = nullptr;

    explicit SchedDrive(xt_u32 num_sblocks = 16)
    {
        qlm_os_clock_use_virtual(kClockStartUs, true);
        // QLM_TEST_ECHO=1 also prints what the drive logs.
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        (void)qlm_os_console_take();
        fake_card_reset();
        fake_card_sched_reset();
        sch->ccp = ccp;
        sch->dummy = RVN_SCHEDULER_CANARY;
        __linux_mutex_init(&sch->system_state_mutex);
        sch->system_task_state = STS_POWER_ON;
        sch->cur_us = kClockStartUs;
        for (auto &e : sch->mid_offset_table) e.mid = 0xFFFFFF;
        pfp.ccp = rcl.ccp = rrb.ccp = wm.ccp = diag.ccp = b2n.ccp = eh.ccp = ccp;
        ccp->pfp_mgr = &pfp;
        ccp->rcl_mgr = &rcl;
        ccp->rrb_mgr = &rrb;
        ccp->write_mgr = &wm;
        ccp->diag_mgr = &diag;
        ccp->b2n_mgr = &b2n;
        ccp->err_hdl_mgr = &eh;
        ccp->qlm_mdrv = this;
        ccp->cf.free_block_fifo_size = 4;
        qlm_atomic_set(&ccp->thrd_init_cnt, 2);
        ccp->rvn_mp_size_get = test_pool_alloc;
        ccp->rvn_mp_mem_put = [](void *, void *p) { free(p); };
        // The block manager's tables for the small card, as the build makes them.
        ccp->cf = the_fake_card().cf;
        ccp->cf.num_blk = num_sblocks;
        bcp->ccp = ccp;
        rvn_init_configuration_table(ccp);
        if (alloc_block_manager_contex(bcp) != 0) abort();
        BLOCK_MANAGER &bm = bcp->block_manager;
        table = table_mem = bm.blockTable;
        bm.numOfSuperBlock = num_sblocks;
        bm.curVirginBlock = num_sblocks;
        for (xt_u32 s = 0; s < num_sblocks; s++) bm.remapBlockList[0][s] = (xt_u16)s;
        bcp->read_scrub.freq = 1;
        bcp->read_scrub.total_time = ~0ULL;
        rvn_set_max_credit(kDev, 0, 0x100000);
        rvn_set_max_credit(kDev, 1, 0x100000);
        g_fake.card = card();
    }

    ~SchedDrive()
    {
        raid_rebuild_release(&rrb);  // a scheduler thread's start allocates them
        release_uv_err_injection(fmp);
        cp_writer_ctx_free(&pfp);
        bbd_free_buffers(bcp);
        read_scrub_release(bcp);
        bcp->block_manager.blockTable = table_mem;
        blk_free_tables(bcp, [](void *, void *p) { free(p); }, nullptr);
        qlm_os_console_capture(false);
        qlm_os_clock_use_real();
    }

    // Passes until the machine is in `st` (at most `max` passes); the states
    // it went through, the first one included.
    std::vector<int> run_until(xt_u8 st, int max = 200000)
    {
        std::vector<int> seen{sch->system_task_state};
        for (int i = 0; i < max && sch->system_task_state != st; i++) {
            scheduler_pass(ccp);
            poll();
            if (seen.back() != sch->system_task_state) seen.push_back(sch->system_task_state);
        }
        return seen;
    }

    // Hands every completion the card has posted to the dispatcher, as the
    // driver's interrupt would.
    void poll()
    {
        for (xt_u32 q = 0; q < qlmv_queue_count(drive); q++)
            qlmv_process_cq(qlmv_queue_qp(drive, q), 0, QLM_CQ_PROCESS_DEVICE_LAYER);
    }

    std::string log() { return qlm_os_console_take(); }

    // Starts the drive's machines again as a new start would (the tables in
    // memory stay; the boot load replaces them from the card) and drops the
    // log so far.
    void restart()
    {
        sch->system_task_state = STS_POWER_ON;
        sch->card_is_formated = 0;
        qlm_atomic_set(&sch->device_ready, CSP_NOT_READY);
        pfp.bt_page_load_state = 0;
        pfp.cp_wr_state = CP_WR_IDLE;
        set_reset_init_state(fmp, RESET_INIT_REQUESTED);
        (void)log();
    }

    // The housekeeping step of a pass on its own, with the pass's clock.
    void sweeping_only()
    {
        sch->time_us = qlm_gettimeus();
        sweeping_tasks(sch);
    }

    xt_u32 the_reg(xt_u32 reg) { return the_fake_card().regs[reg]; }
};

inline bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
