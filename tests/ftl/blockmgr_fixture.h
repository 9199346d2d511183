// A drive with a real block manager on a test geometry, the scheduler,
// checkpoint, recycle and buffer-to-NAND records it reads, and an erase path
// whose commands the test completes (or refuses) itself.
#pragma once

#include "first_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "act_blk.h"
#include "b2n_manager.h"
#include "bbd.h"
#include "free.h"
#include "ftl_fixture.h"
#include "layout_fixture.h"
#include "pf_protection.h"
#include "recycler.h"
#include "scheduler.h"
#include "slot_fill.h"
#include "wear_level.h"

namespace blockmgr_test {

// A copy of a field of a packed record: comparisons must not bind references
// to its unaligned bytes.
template <class T> T val(T x) { return x; }

// Block-manager test suites run on the virtual clock (the pass's sleeps move
// it) with the console captured.
struct BmTest : ::testing::Test {
    void SetUp() override
    {
        qlm_os_clock_use_virtual(1000000, true);
        qlm_os_console_capture(true);
    }
    void TearDown() override
    {
        qlm_os_console_capture(false);
        qlm_os_clock_use_real();
    }
};

struct bm_drive;
inline bm_drive *&current_drive()
{
    static bm_drive *d = nullptr;
    return d;
}

struct bm_drive {
    xt_u8 id;
    rvn_controller *ccp = nullptr;
    block_ctrl *bcp = nullptr;
    std::vector<blk_erase_cmd> pending;   // submitted, not yet completed
    std::vector<blk_erase_cmd> submitted; // every erase the engine took
    bool refuse = false;                  // the driver refuses every erase

    static xt_u8 submit(rvn_controller *, const blk_erase_cmd *cmd)
    {
        bm_drive *d = current_drive();
        if (d->refuse) return ERASE_REFUSED;
        d->pending.push_back(*cmd);
        d->submitted.push_back(*cmd);
        return ERASE_SUBMITTED;
    }

    // A drive of `sblocks` superblocks in use (numOfSuperBlock) on geometry cf,
    // started as a blank card in system state `state`.
    // `param` adjusts the driver's parameters before the build; without
    // `start` the block manager is built but not started.
    bm_drive(const qlm_board_nand_type &cf, xt_u32 sblocks, xt_u8 state = STS_RUN, xt_u8 dev = 9,
             void (*param)(bd_param_t *) = nullptr, bool start = true)
        : id(dev)
    {
        ccp = bare_controller(id, cf.nand_type);
        ccp->cf = cf;
        rvn_init_configuration_table(ccp);
        ccp->erase_group = 2;
        memset(ccp->debug_level, PL_LOG, sizeof(ccp->debug_level));
        rvn_scheduler *sch = static_cast<rvn_scheduler *>(calloc(1, sizeof(rvn_scheduler)));
        sch->ccp = ccp;
        sch->system_task_state = state;
        sch->max_credit[0] = sch->max_credit[1] = 1000;
        qlm_atomic_set(&sch->device_ready, CSP_READY);
        ccp->scheduler = sch;
        pf_protection_mgr *pfp = static_cast<pf_protection_mgr *>(calloc(1, sizeof(pf_protection_mgr)));
        pfp->ccp = ccp;
        pfp->seq_id = static_cast<xt_u32 *>(malloc(cf.num_blk * sizeof(xt_u32)));
        memset(pfp->seq_id, 0xFF, cf.num_blk * sizeof(xt_u32));
        ccp->pfp_mgr = pfp;
        recycle_mgr *rcl = static_cast<recycle_mgr *>(calloc(1, sizeof(recycle_mgr)));
        rcl->ccp = ccp;
        ccp->rcl_mgr = rcl;
        b2n_manager_s *b2n = static_cast<b2n_manager_s *>(calloc(1, sizeof(b2n_manager_s)));
        b2n->ccp = ccp;
        ccp->b2n_mgr = b2n;
        if (param) param(&ccp->param);
        if (rvn_block_manager_build(ccp) != 0) abort();
        bcp = ccp->blk_ctrl;
        bcp->erase_submit = submit;
        current_drive() = this;
        if (!start) return;
        if (init_block_manager(bcp) != NO_ERROR) abort();
        bm().numOfSuperBlock = sblocks;
        // Reserve lists as the first format leaves them: retired superblocks
        // hand their die-blocks back to them.
        for (xt_u32 e = 0; e < bcp->geo.num_blk_entrity; e++) bm().rsvDonor_tail[e] = RSV_DONOR_TAIL_BUILT;
        init_free_system(bcp);
        recycler_init(rcl);
    }

    ~bm_drive()
    {
        current_drive() = nullptr;
        rvn_block_manager_release(ccp);
        free(ccp->pfp_mgr->seq_id);
        free(ccp->pfp_mgr);
        free(ccp->rcl_mgr);
        free(ccp->b2n_mgr);
        free(ccp->scheduler);
        free_bare_controller(id);
    }

    BLOCK_MANAGER &bm() { return bcp->block_manager; }
    BLOCK_PARAM &param(xt_u32 s) { return bcp->block_manager.blockTable[s]; }
    qlm_blk_fifo &fifo() { return bcp->block_manager.blk_fifo; }
    qlm_active_blk &slot(xt_u16 i) { return fifo().blk_list[i]; }
    xt_u16 count(xt_u32 q) { return fifo().blk_que[q].cnt; }
    rvn_scheduler *sch() { return ccp->scheduler; }
    pf_protection_mgr *pfp() { return ccp->pfp_mgr; }

    // The drive completes every outstanding erase; failed_pl_map of the
    // erase of die position fail_pos of superblock fail_sb.
    void complete_erases(xt_u32 fail_sb = ~0u, xt_u32 fail_pos = ~0u, xt_u8 failed_pl_map = 0)
    {
        std::vector<blk_erase_cmd> done;
        done.swap(pending);
        for (const blk_erase_cmd &c : done) {
            const bool fail = addr_sblock(&bcp->geo, c.sw_pba) == fail_sb && addr_phy_die_pos(&bcp->geo, c.sw_pba) == fail_pos;
            // What the erase completion leaves: the failed planes grown bad
            // (the erase-failure handler's mark) and a normal erase counted down.
            if (fail) fblock_set_gbb(&bm().fblock[fail_sb][fail_pos], failed_pl_map);
            if (c.cp == CP_DEFAULT) qlm_atomic_dec(&bcp->erase_pending_count);
        }
    }

    // The checkpoint writer's snapshot, the write and its completion. The
    // image covers every request taken, so the completion also raises the
    // flag its waiters poll (the hot block of a wear-levelling round is
    // erased only after it).
    void checkpoint()
    {
        next_cp_block(bcp);
        qlm_atomic_set(&pfp()->checkpoint_cnt, 0);
        pfp()->se_check_point_write_done = 1;
        qlm_atomic_inc(&pfp()->finish_cnt);
    }

    // Free-system steps with every erase completed, until it is back in
    // FS_BEGIN with nothing to do or `steps` ran out.
    void pump_free(int steps = 2000)
    {
        for (int i = 0; i < steps; i++) {
            free_system(bcp);
            complete_erases();
            if (get_free_system_state(bcp) == FS_BEGIN && free_blks_full(bcp) && !bcp->copy_wl_block_index1) return;
            if (get_free_system_state(bcp) == FS_GET_BLOCK && bm().curVirginBlock >= bm().numOfSuperBlock &&
                bm().recycleBlockFifo.m_cnt == 0 && !bcp->copy_wl_block_index1)
                return;
            if (bcp->cp_eor_block == BLK_FIFO_NONE) return;
        }
    }

    // The buffer-to-NAND manager filled the slot's superblock to its end.
    void fill_and_seal(xt_u16 s) { seal_filled_slot(bcp, slot(s)); }

    bool frozen() { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }
};

// Binds and opens superblock blk in a slot of its own for stream.
inline xt_u16 open_slot(bm_drive &d, xt_u16 blk, xt_u8 stream)
{
    unsigned long fl;
    linux_write_lock_irqsave(&d.bcp->blk_fifo_lock, &fl);
    const xt_u16 s = blk_que_pop(&d.fifo(), PENDING_IDX_FIFO);
    linux_write_unlock_irqrestore(&d.bcp->blk_fifo_lock, fl);
    create_skip_maps(d.bcp, blk, stream);
    set_block_status(d.bcp, s, blk, stream);
    return s;
}

} // namespace blockmgr_test
