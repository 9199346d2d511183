// The free system: one step of the scheduler's pass per call, a table of one
// small function per state.
#include "free.h"
#include "block_diag.h"

#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "die_remap.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "pf_protection.h"
#include "recycler.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "scheduler_hooks.h"
#include "wear_level.h"

namespace {

// The end-of-recycle guard is written by the free system and the checkpoint
// (both on the scheduler thread) and read by the buffer-to-NAND thread's
// hand-out under the list lock.
void set_cp_eor_block(block_ctrl *bcp, xt_u16 blk)
{
    unsigned long fl = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    bcp->cp_eor_block = blk;
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
}

// "fifo full" messages are rate limited to one per this many ms of logtime.
constexpr xt_u32 FIFO_FULL_LOG_MS = 10000;
// Never-used superblocks left when the recycler is woken the first time.
constexpr xt_u32 VIRGIN_RESERVE = 4;

BLOCK_MANAGER *bm_of(block_ctrl *bcp) { return &bcp->block_manager; }
BLOCK_PARAM *param_of(block_ctrl *bcp, xt_u32 s) { return &bcp->block_manager.blockTable[s]; }
rvn_scheduler *sch_of(block_ctrl *bcp) { return bcp->ccp->scheduler; }
xt_u8 sys_state(block_ctrl *bcp) { return sched_system_state(sch_of(bcp)); }
const qlm_blk_que *que(block_ctrl *bcp, xt_u32 q) { return &bcp->block_manager.blk_fifo.blk_que[q]; }
bool fast_cycle(const block_ctrl *bcp) { return blk_fast_cycle_mode(bcp) != 0; }

// False without a recycler, so the callers neither log a wake-up nor attempt one on such a
// controller.
bool recycler_idle(block_ctrl *bcp)
{
    recycle_mgr *rcl = bcp->ccp->rcl_mgr;
    return rcl && get_recycler_state(rcl, FAST_RECYCLE) == RCL_IDLE;
}

void wake_recycler(block_ctrl *bcp)
{
    if (bcp->ccp->rcl_mgr)
        set_recycler_state(bcp->ccp->rcl_mgr, RCL_BEGIN, FAST_RECYCLE);
}

void log_fifo_full(block_ctrl *bcp, const FIFO *f)
{
    // A stored time of 0 means that nothing was logged yet, which is why a logtime of 0 is saved
    // as 1. The unsigned difference stays right when logtime wraps: with 5000 stored, messages are
    // held back until 15000.
    if (logtime - bcp->fifo_full_log_ms < FIFO_FULL_LOG_MS && bcp->fifo_full_log_ms)
        return;
    bcp->fifo_full_log_ms = logtime ? logtime : 1;
    rvn_log(RVN_NO_DRIVE, RVN_ACT, PL_ERR, "fifo full when push cnt %d size %d\n", f->m_cnt, f->m_size);
}

// --- States --------------------------------------------------------------------

void fs_idle(block_ctrl *) {}

// A handed-over hot superblock counts as work even when the free queues are full, so wear
// levelling is not held up by a full stock.
bool work_or_hot(block_ctrl *bcp)
{
    return get_blk_fifos_status(bcp) != FREE_BLK_FIFO_FULL || bcp->copy_wl_block_index1 != 0;
}

void fs_begin(block_ctrl *bcp)
{
    if (!work_or_hot(bcp))
        return;
    // Cleared at the start of each round. pick_candidate sets it again for a never-used
    // superblock, and fs_erase_complete advances curVirginBlock on it; a stale flag would skip a
    // superblock that was never erased.
    bcp->virgin_block_flag = 0;
    set_free_system_state(bcp, FS_GET_BLOCK);
}

// Takes the handed-over wear-levelling hot superblock as the candidate.
xt_u32 take_hot(block_ctrl *bcp, const char *msg)
{
    const xt_u32 c = bcp->copy_wl_block_index1;
    // Zero means that no hot superblock is handed over, so clearing the index here makes sure it
    // is taken once.
    bcp->copy_wl_block_index1 = 0;
    BLK_LOG(bcp, RVN_FREE, PL_LOG, msg, c);
    return c;
}

// The next superblock to erase, 0 when there is none this step.
xt_u32 pick_candidate(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    FIFO *rf = &bm->recycleBlockFifo;
    if (bm->curVirginBlock < bm->numOfSuperBlock) {
        if (bcp->copy_wl_block_index1)
            return take_hot(bcp, "FREE: SBlock[%u] is pushed to wl fifo get from wl hot.\n");
        // While never-used superblocks remain, they go first in STS_RUN even if the recycle FIFO
        // has entries. In other states a filled recycle FIFO goes first.
        if (rf->m_cnt == 0 || sys_state(bcp) == STS_RUN) {
            const xt_u32 c = bm->curVirginBlock;
            // curVirginBlock is not advanced yet: fs_erase_complete does that after the erase, so
            // until then the mark still points at the superblock being worked on.
            bcp->virgin_block_flag = 1;
            if (sblock_status(param_of(bcp, c)) != BS_FREE_BLOCK)
                BLK_LOG(bcp, RVN_FREE, PL_ACT, "FREE: SBlock[%u] has status %d!\n", c, sblock_status(param_of(bcp, c)));
            // With 100 superblocks the condition first holds at c = 96, while 96 to 99 are still
            // unused, so the recycler gets a head start before the never-used stock runs out.
            if (c + VIRGIN_RESERVE >= bm->numOfSuperBlock && recycler_idle(bcp)) {
                BLK_LOG(bcp, RVN_FREE, PL_LOG, "First time to wake up recycler..\n");
                wake_recycler(bcp);
            }
            BLK_LOG(bcp, RVN_FREE, PL_LOG, "FREE: get erase candidate block %u, Reserve: %u SBlocks.\n", c,
                    bm->numOfSuperBlock - bm->curVirginBlock);
            return c;
        }
        // The entry is looked at but stays at the head of the FIFO. It is pulled when the erased
        // superblock is queued or retired, and both places compare the head with the superblock
        // first.
        const xt_u32 c = fifo_peek(rf);
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "FREE: SBlock[%u] is pushed to free fifo, get from power fll/wl cold.\n", c);
        return c;
    }
    if (recycler_idle(bcp)) {
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "wake up recycler..\n");
        wake_recycler(bcp);
    }
    // An empty recycle FIFO ends the step unless a wear-levelling trigger is set; in that case the
    // handed-over hot superblock, if there is one, can still be the candidate.
    if (rf->m_cnt == 0 && qlm_atomic_read(&bcp->blk_ftl_trigger_wl) == 0)
        return 0;
    if (bcp->copy_wl_block_index1)
        return take_hot(bcp, "FREE: SBlock[%u] (not virgin) is pushed to free fifo, get from wl fifo .\n");
    if (rf->m_cnt == 0)
        return 0;
    const xt_u32 c = fifo_peek(rf);
    BLK_LOG(bcp, RVN_FREE, PL_ACT,
            "FREE: SBlock[%u] (not virgin) is pushed to free fifo, get from recycle fifo with blks %d, total free "
            "block num %d, total retired block num %d\n",
            c, rf->m_cnt, bcp->total_free_blk, bcp->total_retired_blk);
    return c;
}

void fs_get_block(block_ctrl *bcp)
{
    if (!work_or_hot(bcp)) {
        set_free_system_state(bcp, FS_BEGIN);
        return;
    }
    const xt_u32 c = pick_candidate(bcp);
    // Staying in FS_GET_BLOCK makes the next pass look again. Zero can serve as "none" because
    // never-used superblocks are handed out from 2 upwards.
    if (c == 0 || c >= bcp->geo.cf->num_blk)
        return;
    bcp->free_sblock = (xt_u16)c;
    bcp->free_erase_die = 0;
    // The shortage seen now decides the erase mode and later the target queue. It is stored
    // because the queue status can change before push_erase_block_to_freefifo picks the queue.
    const xt_u8 slc = get_blk_fifos_status(bcp) == FREE_SLC_BLK_SPARE;
    bcp->slc_erase = slc;
    param_of(bcp, c)->slc_erase = slc;
    set_free_system_state(bcp, FS_ERASE_BLOCK);
    update_gbb_map(bcp, c);
}

void fs_erase_block(block_ctrl *bcp)
{
    // Without a free erase slot the state stays as it is and the next pass tries again. An
    // erase_submit hook does not go through the erase queue, so the test does not apply to it.
    if (!bcp->erase_submit && !fm_erase_slot_free(bcp->ccp))
        return;
    // At most this many die indexes are erased per pass, and 0 is taken as 1 so that the loop
    // moves on. With a group of 4 and 10 dies the passes cover 0-3, 4-7 and 8-9, with a wait for
    // completions after each.
    const xt_u32 group = bcp->ccp->erase_group ? bcp->ccp->erase_group : 1;
    for (xt_u32 i = 0; i < group && bcp->free_erase_die < bcp->ccp->sw_cfg.number_of_die; i++) {
        erase_block(bcp, bcp->free_sblock, bcp->free_erase_die, 0, bcp->slc_erase);
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "erase block %xh die %xh erase pending cmd count %d\n", bcp->free_sblock,
                bcp->free_erase_die, qlm_atomic_read(&bcp->erase_pending_count));
        // A die index with a refused erase is erased again on a later pass:
        // the superblock must not reach a free queue with a die not erased.
        if (bcp->erase_refused)
            break;
        bcp->free_erase_die++;
    }
    set_free_system_state(bcp, FS_ERASE_BLOCK_WAITING);
}

// Bookkeeping of a superblock whose every die index is erased.
void account_erase(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    const xt_u16 s = bcp->free_sblock;
    BLOCK_PARAM *bp = param_of(bcp, s);
    update_gbb_map(bcp, s);
    // The wear figures are gathered from other threads (the throttle's).
    __atomic_store_n(&bp->hotCount, (xt_u16)(__atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED) + 1), __ATOMIC_RELAXED);
    // One is added so that an erase in month 0 is stored as 1 and one in month 3 as 4. A
    // superblock flagged erased_by_se keeps its earlier er_time.
    const xt_u8 month = poh_to_month(sch_of(bcp));
    if (bp->erased_by_se == 0)
        __atomic_store_n(&bp->er_time, (xt_u8)(month + 1), __ATOMIC_RELAXED);   // the retention scan reads it
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: block %d, erased_by_se %d,er_time %d, poh time %d\n", "free_system", s,
            bp->erased_by_se, bp->er_time, month);
    bm->totalHotCount++;
    bm->totalHotCountWithoutInject++;
    if (s == 0)
        bm->blk0HotCountWithoutInject++;
    else if (s == 1)
        bm->blk1HotCountWithoutInject++;
    sblock_set_free_space(bp, 0);
    __atomic_store_n(&bp->stream, (xt_u8)RVN_NO_STREAM, __ATOMIC_RELAXED);   // the checkpoint's live copy reads it
    // A zero map means that the superblock has no die remap yet. An existing one is kept over
    // later erases, and its parity remap entries are left alone as well.
    if (bp->l2p_die_map == 0) {
        create_die_remap(bcp, s);
        fblock_remap(bcp, s);
        for (xt_u32 g = 0; g < bcp->geo.num_blk_entrity / RVN_PARITY_GROUP_DIES; g++)
            __atomic_store_n(&bm->remapParityList[g][s], (xt_u16)0xFFFF, __ATOMIC_RELAXED);   // read by the table walkers
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "sblock %d, add new die remap %llxh\n", s,
                (unsigned long long)bp->l2p_die_map);
    }
    // Equal counters, here both 0, are what fs_skipmap_checking takes as "nothing in flight", so
    // leftovers from the previous superblock would make it wait or would retire this one through
    // skip_bad_flag.
    bcp->skip_check_entity = bcp->skip_issued_cnt = bcp->skip_finished_cnt = bcp->skip_bad_flag = 0;
}

void fs_erase_waiting(block_ctrl *bcp)
{
    // free_erase_die tells a finished superblock from a partly erased one. After a refused erase
    // it was not advanced, so going back to FS_ERASE_BLOCK repeats that die index, including the
    // parts that were accepted.
    if (qlm_atomic_read(&bcp->erase_pending_count) != 0)
        return;
    if (bcp->free_erase_die < bcp->ccp->sw_cfg.number_of_die) {
        set_free_system_state(bcp, FS_ERASE_BLOCK);
        return;
    }
    account_erase(bcp);
    set_free_system_state(bcp, FS_SKIPMAP_BLOCK_CHECKING);
}

void fs_skipmap_checking(block_ctrl *bcp)
{
    // Different counters mean that remap erases are still out. They are driven on from here, one
    // call per pass, and the bad-block decision waits until the counters meet.
    if (bcp->skip_issued_cnt != bcp->skip_finished_cnt) {
        skip_issue_remap_erase(bcp, bcp->free_sblock);
        return;
    }
    // The second check runs only when the first returns 0. A non-zero result from either marks the
    // superblock for retirement in fs_erase_complete.
    if (skip_remap_check(bcp, bcp->free_sblock) || skip_switch_bad_paritystripe(bcp, bcp->free_sblock))
        bcp->skip_bad_flag = 1;
    set_free_system_state(bcp, FS_ERASE_BLOCK_COMPLETE);
}

// Ends the round in one of three ways: a hot superblock is queued and the wear-levelling trigger
// set to done, a good one goes to a free queue, and one with skip_bad_flag is retired as a grown
// defect.
void fs_erase_complete(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    const xt_u16 s = bcp->free_sblock;
    BLOCK_PARAM *bp = param_of(bcp, s);
    if (sblock_status(bp) == BS_WL_HOT_BLOCK) {
        FIFO *wf = &bm->freeWLBlockFifo;
        if (wf->m_cnt == 0) {
            if (!fifo_push(wf, s))
                log_fifo_full(bcp, wf);
            push_erase_block_to_freefifo(bcp);
            BLK_LOG(bcp, RVN_FREE, PL_LOG, "FREE: SBlock[%u] is erased and put to wl hot free fifo cnt %d\n", s,
                    wf->m_cnt);
        } else {
            push_erase_block_to_freefifo(bcp);
        }
        start_checkpoint(bcp->ccp->pfp_mgr);
        qlm_atomic_set(&bcp->blk_ftl_trigger_wl, RVN_REC_WL_HOT_DONE);
    } else if (!bcp->skip_bad_flag) {
        push_erase_block_to_freefifo(bcp);
    } else {
        // The state is left unchanged on this error, so the next pass enters this step again and
        // the superblock is not counted as retired.
        if (skip_detach_gbb(bcp, s) == ERROR_ASSERT)
            return;
        sblock_set_status(bp, BS_GROWN_DEFECT);
        bcp->total_retired_blk++;
        FIFO *rf = &bm->recycleBlockFifo;
        // A superblock taken from the recycle FIFO is still at its head. Left there, the retired
        // superblock would be picked as the next erase candidate.
        if (rf->m_cnt && fifo_peek(rf) == s)
            fifo_pull(rf, nullptr);
        BLK_LOG(bcp, RVN_BLK, PL_WNT, "%s Retire bad loc block %d\n", "free_system", s);
    }
    // The write throttle reads it from the thread that takes superblocks.
    if (bcp->virgin_block_flag)
        __atomic_store_n(&bm->curVirginBlock, bm->curVirginBlock + 1, __ATOMIC_RELAXED);
    set_free_system_state(bcp, FS_BEGIN);
}

typedef void (*fs_step_fn)(block_ctrl *bcp);
// Indexed by the state value, so the order must follow the FS_ constants. A new state needs its
// entry at the matching place; free_system panics on a value past the end.
const fs_step_fn FS_STEPS[] = {
    fs_idle,              // FS_IDLE
    fs_begin,             // FS_BEGIN
    fs_get_block,         // FS_GET_BLOCK
    fs_erase_block,       // FS_ERASE_BLOCK
    fs_erase_waiting,     // FS_ERASE_BLOCK_WAITING
    fs_skipmap_checking,  // FS_SKIPMAP_BLOCK_CHECKING
    fs_erase_complete,    // FS_ERASE_BLOCK_COMPLETE
};

} // namespace

// Number of superblocks at which a queue counts as full: 4 or the configured size for ERASE_FIFO,
// and 2 for the others.
xt_u32 free_fifo_limit(const block_ctrl *bcp, xt_u32 q)
{
    if (q == ERASE_FIFO)
        return fast_cycle(bcp) ? 4 : bcp->geo.cf->free_block_fifo_size;
    return 2;
}

// Reports the first shortage found, and the order sets the priority: SLC stock is refilled before
// normal stock. An empty element list reads as full, so no erase is started for queues that do not
// exist.
xt_u8 get_blk_fifos_status(block_ctrl *bcp)
{
    if (bcp->block_manager.blk_fifo.blk_ll.l_size == 0)
        return FREE_BLK_FIFO_FULL;
    // A hot superblock in work is measured against the WL queue alone, whatever the other queues
    // lack. The answer therefore depends on free_sblock and its status, not just on the queue
    // counts.
    if (sblock_status(param_of(bcp, bcp->free_sblock)) == BS_WL_HOT_BLOCK)
        return blk_que_count(que(bcp, WL_FIFO)) < 2 ? FREE_WL_BLK_SPARE : FREE_BLK_FIFO_FULL;
    if (blk_que_count(que(bcp, SLC_ERASE_FIFO)) < 2)
        return FREE_SLC_BLK_SPARE;
    if (blk_que_count(que(bcp, ERASE_FIFO)) < free_fifo_limit(bcp, ERASE_FIFO))
        return FREE_NM_BLK_SPARE;
    return FREE_BLK_FIFO_FULL;
}

xt_u8 free_blks_full(block_ctrl *bcp) { return get_blk_fifos_status(bcp) == FREE_BLK_FIFO_FULL; }

// The state changes on the scheduler thread only; others (a test, a print)
// look at it, and what the free system wrote before a state is seen with it.
xt_u8 get_free_system_state(block_ctrl *bcp) { return __atomic_load_n(&bcp->freeSystemState, __ATOMIC_ACQUIRE); }

void set_free_system_state(block_ctrl *bcp, xt_u8 st) { __atomic_store_n(&bcp->freeSystemState, st, __ATOMIC_RELEASE); }

// Tells the scheduler whether a pass is worthwhile. Up to FS_ERASE_BLOCK a shortage is needed.
// Past it a pass runs once erase_pending_count is 0, even with full queues, so that a superblock
// already started is finished.
xt_u8 should_run_free(block_ctrl *bcp)
{
    const xt_u8 st = sys_state(bcp);
    const bool marked = st <= STS_SHUTDOWN && bcp->cp_eor_block != BLK_FIFO_NONE;
    if (st <= STS_WAIT_SYSTEM_READY)
        return marked;
    if (!marked)
        return 0;
    const xt_u8 fs = get_free_system_state(bcp);
    return (get_blk_fifos_status(bcp) != FREE_BLK_FIFO_FULL && fs <= FS_ERASE_BLOCK) ||
           (fs > FS_ERASE_BLOCK && qlm_atomic_read(&bcp->erase_pending_count) == 0);
}

void free_system(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    ccp_checker(ccp, 0);
    // Nothing is erased while a checkpoint write is under way or while no end-of-recycle guard is
    // set. push_erase_block_to_freefifo clears the guard when it reaches that superblock, and
    // next_cp_block sets a new one.
    if (sys_state(bcp) > STS_SHUTDOWN || ccp->pfp_mgr->cp_wr_state != 0 || bcp->cp_eor_block == BLK_FIFO_NONE)
        return;
    // A handed-over hot superblock has to wait until the checkpoint flag is set, which holds back
    // the whole pass and not just that superblock.
    if (bcp->copy_wl_block_index1 && !return_se_check_point_flag(ccp->rvn_devID))
        return;
    const xt_u8 st = get_free_system_state(bcp);
    if (st >= sizeof(FS_STEPS) / sizeof(FS_STEPS[0])) {
        FTL_PANIC(ccp);
        return;
    }
    FS_STEPS[st](bcp);
}

void init_free_system(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    const xt_u32 f = bcp->geo.cf->free_block_fifo_size;
    set_free_system_state(bcp, FS_IDLE);
    // On a formatted card the FIFO counters are kept and the array pointers are set again, since a
    // pointer from an earlier run means nothing now. The recovery FIFO is the exception and starts
    // empty.
    if (blk_card_formatted(bcp)) {
        for (int i = 0; i < 8; i++)
            bm->openBlockFifo[i].m_array = bm->openBlockFifoArray[i];
        bm->freeWLBlockFifo.m_array = bm->freeWLBlockFifoArray;
        bm->recycleBlockFifo.m_array = bm->recycleBlockFifoArray;
        bm->fast_rcl_fifo.m_array = bm->fast_rcl_fifo_arr;
        bm->fast_rcl_fifo_bb_pba.m_array = bm->fast_rcl_fifo_bb_pba_arr;
        bm->slow_rcl_fifo.m_array = bm->slow_rcl_fifo_arr;
        bm->HotMidFifo.m_array = bm->HotMidFifoArray;
        fifo_reset(&bm->recoveryBlockFifo, bm->recoveryBlockFifoArray, f);
        reload_blk_fifo(bcp);
        return;
    }
    for (int i = 0; i < 8; i++) {
        fifo_reset(&bm->openBlockFifo[i], bm->openBlockFifoArray[i], 16);
        memset(bm->openBlockFifoArray[i], 0, sizeof(bm->openBlockFifoArray[i]));
    }
    fifo_reset(&bm->freeWLBlockFifo, bm->freeWLBlockFifoArray, 2);
    fifo_reset(&bm->recycleBlockFifo, bm->recycleBlockFifoArray, f + 256);
    fifo_reset(&bm->recoveryBlockFifo, bm->recoveryBlockFifoArray, f);
    fifo_reset(&bm->fast_rcl_fifo, bm->fast_rcl_fifo_arr, 256);
    fifo_reset(&bm->fast_rcl_fifo_bb_pba, bm->fast_rcl_fifo_bb_pba_arr, 256);
    fifo_reset(&bm->slow_rcl_fifo, bm->slow_rcl_fifo_arr, 256);
    fifo_reset(&bm->HotMidFifo, bm->HotMidFifoArray, fast_cycle(bcp) ? 4 : f);
    memset(bm->freeWLBlockFifoArray, 0, sizeof(bm->freeWLBlockFifoArray));
    memset(bm->recycleBlockFifoArray, 0, sizeof(bm->recycleBlockFifoArray));
    memset(bm->recoveryBlockFifoArray, 0, sizeof(bm->recoveryBlockFifoArray));
    memset(bm->fast_rcl_fifo_arr, 0, sizeof(bm->fast_rcl_fifo_arr));
    memset(bm->fast_rcl_fifo_bb_pba_arr, 0, sizeof(bm->fast_rcl_fifo_bb_pba_arr));
    memset(bm->slow_rcl_fifo_arr, 0, sizeof(bm->slow_rcl_fifo_arr));
    memset(bm->HotMidFifoArray, 0, sizeof(bm->HotMidFifoArray));
    // Superblocks 0 and 1 stay out of the free cycle; the garbage loops below start at 2 for the
    // same reason.
    bm->curVirginBlock = 2;
    init_blk_fifo(bcp);
}

// Leaves FS_IDLE, whose step does nothing, so passes have no effect before this call. It also
// wakes the recycler at once when fewer than VIRGIN_RESERVE never-used superblocks are left.
void start_free_system(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    set_free_system_state(bcp, FS_BEGIN);
    if (bm->curVirginBlock + VIRGIN_RESERVE > bm->numOfSuperBlock && recycler_idle(bcp)) {
        BLK_LOG(bcp, RVN_FREE, PL_ACT, "First time to wake up recycler..\n");
        wake_recycler(bcp);
    }
}

xt_u8 slc_mode_erase(block_ctrl *bcp, xt_u16 sblock)
{
    const xt_u8 t = bcp->geo.cf->nand_type;
    return (t == 3 || t == 5) && sblock < 2;
}

// Leaves the refusal in bcp->erase_refused, where fs_erase_block reads it right after the call.
// That field is shared, so code that must not disturb the free system's own result uses
// erase_block_to.
xt_u32 erase_block(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode)
{
    xt_u8 refused = 0;
    const xt_u32 submitted = erase_block_to(bcp, sblock, die, cp, slc_mode, &refused);
    bcp->erase_refused = refused;
    return submitted;
}

namespace {
xt_u32 erase_die_entities(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u32 ent_lo,
                          xt_u32 ent_hi, xt_u8 *refused);
}  // namespace

// Erases just the entities from ent_lo up to, but not including, ent_hi: 8 and 16 select 8 to 15.
// Like erase_block, it overwrites bcp->erase_refused.
xt_u32 erase_block_entities(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u32 ent_lo,
                            xt_u32 ent_hi)
{
    xt_u8 refused = 0;
    const xt_u32 submitted = erase_die_entities(bcp, sblock, die, cp, slc_mode, ent_lo, ent_hi, &refused);
    bcp->erase_refused = refused;
    return submitted;
}

xt_u32 erase_block_to(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u8 *refused)
{
    // The upper bound ~0u sets no limit of its own, as entities at or beyond num_blk_entrity are
    // skipped anyway.
    return erase_die_entities(bcp, sblock, die, cp, slc_mode, 0, ~0u, refused);
}

namespace {
// Sends one erase per group and channel of a die index and returns how many were accepted. A
// refusal sets *refused and the loop goes on, so a non-zero return does not mean that the whole
// die index was erased.
xt_u32 erase_die_entities(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u32 ent_lo,
                          xt_u32 ent_hi, xt_u8 *refused)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    BLOCK_MANAGER *bm = bm_of(bcp);
    rvn_controller *ccp = bcp->ccp;
    if (sblock >= cf->num_blk)
        return 0;
    // The per-superblock marks are reset before any erase goes out. Setting SBLK_KEPT again also
    // keeps sblk_release_garbage from acting on a note made about the old data.
    memset(bcp->read_scrub_data_move[sblock], 0, blk_scrub_move_bytes(g));
    if (bcp->sblk_release)
        __atomic_store_n(&bcp->sblk_release[sblock], (xt_u8)SBLK_KEPT, __ATOMIC_RELAXED);
    // The checkpoint ring of a card with two dies uses only the lower half
    // of a page's positions (cp_ring_next), and only that half is erased:
    // half the die groups, or half the channels of the only group (halving
    // one group would erase nothing and the ring would come back to
    // programmed pages).
    xt_u32 groups = cf->num_sw_gr, channels = cf->num_sw_ch;
    if (cp == 1 && (xt_u32)cf->num_lun * cf->num_ce == 2) {
        if (groups > 1)
            groups /= 2;
        else
            channels /= 2;
    }
    const xt_u64 base = ((xt_u64)sblock << cf->sw_off_blk) + ((xt_u64)die << cf->sw_off_ce);
    // One bit per hardware plane: 4 planes give 0x0F. A block with all bits set has nothing left
    // to erase and is skipped, while one with some bits set is erased with its bad planes passed
    // in bd_pl_mask.
    const xt_u8 all_bad = (xt_u8)((1u << cf->num_hw_pl) - 1);
    const xt_u32 n = g->num_blk_entrity;
    xt_u32 submitted = 0;
    *refused = 0;
    for (xt_u32 gr = 0; gr < groups; gr++) {
        for (xt_u32 ch = 0; ch < channels; ch++) {
            const xt_u64 sw = base + ((xt_u64)gr << cf->sw_off_gr) + ((xt_u64)ch << cf->sw_off_ch);
            // The address bits from the channel offset upwards, masked, give the entity number
            // used as index into fblock and the read counters. It comes from the software address,
            // before remapping, so the counters stay tied to the logical position.
            const xt_u32 ent = (xt_u32)((sw >> cf->sw_off_ch) & g->blk_phy_entrity_mask);
            if (ent >= n || ent < ent_lo || ent >= ent_hi)
                continue;
            const xt_u8 bad = bm->fblock[sblock][ent].bad_bitmap;
            if (bad == all_bad)
                continue;
            blk_erase_cmd cmd{};
            cmd.sw_pba = sw;
            // Only the low 40 bits of the translation go into the command.
            cmd.hw_pba = remap_xlat(bcp, sw) & 0xFFFFFFFFFFULL;
            cmd.bd_pl_mask = bad;
            cmd.slc = slc_mode_erase(bcp, sblock);
            cmd.cp = (xt_u8)cp;
            cmd.length = RVN_ERASE_LENGTH;
            if (sblock < 2)
                BLK_LOG(bcp, RVN_FLASHM, PL_ACT, "%s sw_pba %llxh, hw pba %llxh, slc %d\n", __func__,
                        (unsigned long long)sw, (unsigned long long)cmd.hw_pba, cmd.slc);
            // An erased die starts its read-disturb count afresh.
            bm->fblock_rdcnt[sblock][ent] = 0;
            bm->fblock_rdcnt_bak[sblock][ent] = 0;
            for (xt_u32 c = 0; c < bcp->num_rdcnt_cpus; c++)
                bcp->fblock_rdcnt[c][(size_t)sblock * n + ent] = 0;
            // For this type the read counts also have a second entry, num_blk_phy_entrity further
            // on. With 64 physical entities, erasing entity 3 clears 67 too, provided that it is
            // below num_blk_entrity.
            if (cf->nand_type == 5 && ent + g->num_blk_phy_entrity < n) {
                bm->fblock_rdcnt[sblock][ent + g->num_blk_phy_entrity] = 0;
                bm->fblock_rdcnt_bak[sblock][ent + g->num_blk_phy_entrity] = 0;
            }
            // Counted before the submission: the completion may run first.
            if (cp == 0)
                qlm_atomic_inc(&bcp->erase_pending_count);
            const xt_u8 r = bcp->erase_submit ? bcp->erase_submit(ccp, &cmd) : fm_submit_erase(ccp, &cmd);
            if (r == ERASE_NO_SLOT) {
                // Takes back the count made before the submission. No completion will arrive for
                // this command, and fs_erase_waiting would otherwise never see zero.
                if (cp == 0)
                    qlm_atomic_dec(&bcp->erase_pending_count);
                if (!blk_drive_down(bcp))
                    BLK_ASSERT(bcp);
                return submitted;
            }
            if (r == ERASE_REFUSED) {
                // No completion will come for a refused command: the count
                // goes back, so that the free system does not wait for it.
                if (cp == 0)
                    qlm_atomic_dec(&bcp->erase_pending_count);
                *refused = 1;
                BLK_LOG(bcp, RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n", __func__,
                        RVN_ERASE_OPCODE, 0xFFFF);
                continue;
            }
            submitted++;
        }
    }
    return submitted;
}
}  // namespace

// Queues the erased superblock as free. Everything about it, status, queue type and the removal
// from the recycle FIFO, is settled before push_erase_sblock makes it available to whoever takes
// free superblocks.
void push_erase_block_to_freefifo(block_ctrl *bcp)
{
    const xt_u16 s = bcp->free_sblock;
    BLOCK_PARAM *bp = param_of(bcp, s);
    const xt_u8 need = get_blk_fifos_status(bcp);
    if (need == FREE_BLK_FIFO_FULL) {
        sblock_set_status(bp, BS_SEALED_BLOCK);
        return;
    }
    // The SLC choice stored by fs_get_block wins over the hot status. The status has to be read
    // here, before it is changed to BS_FREE_BLOCK_ERASED below.
    const xt_u32 q = bcp->slc_erase ? SLC_ERASE_FIFO : sblock_status(bp) == BS_WL_HOT_BLOCK ? WL_FIFO : ERASE_FIFO;
    bp->free_fifo_type = (xt_u8)q;
    FIFO *rf = &bm_of(bcp)->recycleBlockFifo;
    if (rf->m_cnt && fifo_peek(rf) == s)
        fifo_pull(rf, nullptr);
    sblock_set_status(bp, BS_FREE_BLOCK_ERASED);
    bp->erased_by_se = 0;
    BLK_LOG(bcp, RVN_FREE, PL_ACT, "FREE: SBlock[%u] is erased and put to free fifo %d\n", s, q);
    // The guard has been reached, so it is cleared and free_system stops erasing until
    // next_cp_block marks a new one.
    if (s == bcp->cp_eor_block) {
        recycle_mgr *rcl = bcp->ccp->rcl_mgr;
        BLK_LOG(bcp, RVN_FREE, PL_LOG,
                "Recycle FIFO hit cp_eor_block %d, hold on the erase. rmp->ctx->cur_blk %d, recycler status %d \n", s,
                rcl && rcl->ctx ? rcl->ctx->cur_blk : 0, rcl ? get_recycler_state(rcl, FAST_RECYCLE) : 0);
        set_cp_eor_block(bcp, BLK_FIFO_NONE);
    }
    push_erase_sblock(bcp, q, s);
    update_write_throttle(sch_of(bcp));
}

// Works out a write throttle level from the superblocks still available, where 0 is no throttling
// and a higher level means less stock. It is published atomically because other threads may read
// it.
void update_write_throttle(rvn_scheduler *sch)
{
    block_ctrl *bcp = sch->ccp->blk_ctrl;
    BLOCK_MANAGER *bm = bm_of(bcp);
    const xt_u32 f = bcp->geo.cf->free_block_fifo_size;
    const bool fc = fast_cycle(bcp);
    const xt_u32 t = fc ? 5 : 2 * f;
    const xt_u32 u = fc ? 5 : 2 * f + 2;
    const xt_u32 q0 = blk_que_count(que(bcp, ERASE_FIFO)), q1 = blk_que_count(que(bcp, SLC_ERASE_FIFO)),
                 q2 = blk_que_count(que(bcp, WL_FIFO));
    const xt_u32 rc = bm->recycleBlockFifo.m_cnt;
    const xt_u32 spare = q0 + q1 + q2 + rc;
    const xt_u32 virgin = __atomic_load_n(&bm->curVirginBlock, __ATOMIC_RELAXED);
    // Never-used superblocks plus those in the free queues and the recycle FIFO. With 100
    // superblocks, curVirginBlock at 90 and 5 spare, 15 are available.
    const xt_u32 avail = bm->numOfSuperBlock + spare - virgin;
    xt_u8 level = 0;
    if (avail < t) {
        // With f = 8, t is 16 and u is 18: 10 available give 50 / 18 = 2 and level 2, and 3
        // available give 0 and level 4. In fast cycle mode 3 available give level 1.
        const xt_u32 q = (avail * 5 / u) % 256;
        level = q == 5 ? 0 : q > 4 ? 4 : (xt_u8)(4 - q);
    } else if (!fc) {
        const xt_u32 x = q0 + rc;
        // Enough superblocks in total can still mean too few erased or ready to erase. With f = 8,
        // an empty recycle FIFO and 4 in the erase queue, the level is 5 - 20 / 8 = 3; from 8 on
        // it is 0.
        const xt_u32 l = rc ? 2 * f : f;
        if (x < l)
            level = (xt_u8)(5 - x * 5 / l);
    }
    __atomic_store_n(&sch->act_write_throttle, level, __ATOMIC_RELAXED);
    if (level > 2)
        BLK_LOG(bcp, RVN_FREE, PL_ACT,
                "RVN write throttle level: %d, numSuperblock %d, curVirgin %d, blk_thrd %d full %d spare %d avail %d "
                "recycle Fifo %d, free tlc fifo %d free slc fifo %d free wl fifo %d \n",
                level, bm->numOfSuperBlock, virgin, t, u, spare, avail, rc, q0, q1, q2);
}

// The guard marks are set under the list lock: the buffer-to-NAND thread's
// hand-out reads them under it (checkpoint_guard), and the free queues they
// are taken from change under it.
void update_eof_blk(block_ctrl *bcp)
{
    // Records the tail of each free queue as its end-of-free guard. A queue with fewer than two
    // entries gets BLK_FIFO_NONE, so its single superblock is not used as a guard.
    const qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
    xt_u16 cnt[SLC_ERASE_FIFO + 1], eof[SLC_ERASE_FIFO + 1], eor;
    unsigned long fl = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    for (xt_u32 q = ERASE_FIFO; q <= SLC_ERASE_FIFO; q++) {
        const qlm_blk_que *qu = &bf->blk_que[q];
        cnt[q] = qu->cnt;
        if (qu->cnt >= 2) {
            xt_u16 s = qu->head;
            // The elements are linked one way, so the tail is found by cnt - 1 steps from the
            // head: 3 entries take 2 steps. The test for BLK_FIFO_NONE stops the walk before a
            // broken link is used as an index.
            for (xt_u16 k = 1; k < qu->cnt && s != BLK_FIFO_NONE; k++)
                s = bf->blk_elem[s].next;
            bcp->cp_eof_block[q] = s == BLK_FIFO_NONE ? BLK_FIFO_NONE : bf->blk_list[s].blk_id;
        } else {
            bcp->cp_eof_block[q] = BLK_FIFO_NONE;
        }
        eof[q] = bcp->cp_eof_block[q];
    }
    eor = bcp->cp_eor_block;
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    // Logging works on the copies taken above, so the list lock is not held while messages are
    // printed.
    for (xt_u32 q = ERASE_FIFO; q <= SLC_ERASE_FIFO; q++) {
        if (cnt[q] == 0) {
            BLK_LOG(bcp, RVN_FREE, PL_WNT, "ATT! queue %d is empty! %d.\n", q, cnt[q]);
            print_background_status(sch_of(bcp));
        }
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "qlm_schedule next ckpt at fifo id %d block %d, guard block %d.\n", q, eof[q], eor);
    }
}

namespace {
// Statuses of a superblock whose data nothing reads again (deallocated,
// picked by the recycler, waiting in the recycle FIFO).
bool sblk_garbage(xt_u8 status)
{
    return status == BS_DEALLOCATED_BLOCK || status == BS_RECYCLING_BLOCK || status == BS_RECYCLED_BLOCK;
}
}  // namespace

// First half of a two-step release: notes superblocks that hold garbage now. sblk_release_garbage
// acts on the notes once the checkpoint is written, so superblocks that turn to garbage in between
// wait for the next round.
void sblk_note_garbage(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    if (!bcp->sblk_release || !bm->blockTable)
        return;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock; s++) {
        xt_u8 *st = &bcp->sblk_release[s];
        if (__atomic_load_n(st, __ATOMIC_RELAXED) == SBLK_KEPT && sblk_garbage(sblock_status(param_of(bcp, (xt_u16)s))))
            __atomic_store_n(st, (xt_u8)SBLK_GARBAGE_NOTED, __ATOMIC_RELAXED);
    }
}

xt_u32 sblk_release_garbage(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    rvn_controller *ccp = bcp->ccp;
    // With an erase_submit hook in place nothing is released, because the release below goes
    // straight to the driver and would bypass the hook.
    if (!bcp->sblk_release || !bm->blockTable || bcp->erase_submit)
        return 0;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u8 all_bad = (xt_u8)((1u << cf->num_hw_pl) - 1);
    const xt_u32 n = bcp->geo.num_blk_entrity;
    xt_u32 released = 0;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < cf->num_blk; s++) {
        xt_u8 *st = &bcp->sblk_release[s];
        if (__atomic_load_n(st, __ATOMIC_RELAXED) != SBLK_GARBAGE_NOTED)
            continue;
        // Garbage stays garbage until its erase, which clears the state: a
        // superblock still noted and still garbage was garbage in the
        // snapshot of the checkpoint just written.
        if (!sblk_garbage(sblock_status(param_of(bcp, (xt_u16)s))))
            continue;
        // One refused block keeps the superblock noted, but the loops go on. The next attempt
        // covers all its blocks again, including those that were already released.
        bool refused = false;
        for (xt_u32 die = 0; die < ccp->sw_cfg.number_of_die; die++) {
            const xt_u64 base = ((xt_u64)s << cf->sw_off_blk) + ((xt_u64)die << cf->sw_off_ce);
            for (xt_u32 gr = 0; gr < cf->num_sw_gr; gr++) {
                for (xt_u32 ch = 0; ch < cf->num_sw_ch; ch++) {
                    const xt_u64 sw = base + ((xt_u64)gr << cf->sw_off_gr) + ((xt_u64)ch << cf->sw_off_ch);
                    const xt_u32 ent = (xt_u32)((sw >> cf->sw_off_ch) & bcp->geo.blk_phy_entrity_mask);
                    if (ent >= n)
                        continue;
                    const xt_u8 bad = bm->fblock[s][ent].bad_bitmap;
                    if (bad == all_bad)
                        continue;
                    if (qlmv_release_block(ccp->dev_handle, remap_xlat(bcp, sw) & 0xFFFFFFFFFFULL, bad) != 0)
                        refused = true;
                }
            }
        }
        // A refusal (a card without power) leaves the superblock noted for
        // the next checkpoint.
        if (!refused) {
            __atomic_store_n(st, (xt_u8)SBLK_RELEASED, __ATOMIC_RELAXED);
            released++;
        }
    }
    if (released)
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "FREE: %u superblocks without valid data released to the card\n", released);
    return released;
}

// Sets the guard up to which the free system may erase, then refreshes the free-queue guards. This
// is also what lets free_system run again after the guard was reached.
void next_cp_block(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = bm_of(bcp);
    FIFO *rf = &bm->recycleBlockFifo;
    xt_u16 eor = bcp->cp_eor_block;
    if (rf->m_cnt) {
        // The newest entry becomes the guard, so everything queued now may be erased. With 12, 7
        // and 30 in the FIFO the guard is 30, and entries added later wait for the next call.
        eor = (xt_u16)fifo_peek_last(rf);
    } else if (bm->curVirginBlock < bm->numOfSuperBlock) {
        eor = (xt_u16)(bm->numOfSuperBlock - 1);
    } else if (trigger_wl(bcp) == 0) {
        // With nothing to recycle, no never-used superblock and no wear levelling started,
        // clearing the guard holds the free system. If trigger_wl returns non-zero, the previous
        // guard stays in force.
        BLK_LOG(bcp, RVN_FREE, PL_LOG, "Recycle FIFO is empty, hold on the erase.\n");
        eor = BLK_FIFO_NONE;
    }
    set_cp_eor_block(bcp, eor);
    update_eof_blk(bcp);
}
