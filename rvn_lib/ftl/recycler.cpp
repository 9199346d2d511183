// The recycler: one step per scheduler pass, seven of every eight for the
// normal context and the eighth for the wear-levelling (slow) context.
#include "recycler.h"
#include "block_diag.h"

#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "free.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "wear_level.h"

namespace {

constexpr xt_u32 SLOW_EVERY = 8;
// Room the slow context leaves in the recycle FIFO beyond the free-queue size.
constexpr xt_u32 SLOW_FIFO_EXTRA = 250;
// Shortest time between two log lines about a full recycle FIFO.
constexpr xt_u32 FIFO_FULL_LOG_MS = 10000;
constexpr xt_u32 VIRGIN_RESERVE = 4;

block_ctrl *bcp_of(recycle_mgr *rcl) { return rcl->ccp->blk_ctrl; }
xt_u8 sys_state(recycle_mgr *rcl) { return sched_system_state(rcl->ccp->scheduler); }
BLOCK_PARAM *param_of(block_ctrl *bcp, xt_u32 s) { return &bcp->block_manager.blockTable[s]; }
// Any type other than SLOW_RECYCLE selects the normal context.
rcl_ctx *ctx_of(recycle_mgr *rcl, recycle_type t) { return t == SLOW_RECYCLE ? &rcl->slow_rcl_ctx : &rcl->normal_rcl_ctx; }
// The answer depends on the context that recycler() chose for the current pass, so the helpers
// that ask this work only for that pass.
bool is_slow(recycle_mgr *rcl) { return rcl->ctx == &rcl->slow_rcl_ctx; }

void reset_ctx(rcl_ctx *c)
{
    // This clears the fields laid out from cur_ls up to recycle_state, which keeps its value.
    // Field order in rcl_ctx therefore matters: a field moved past recycle_state is no longer
    // reset.
    memset(&c->cur_ls, 0, offsetof(rcl_ctx, recycle_state) - offsetof(rcl_ctx, cur_ls));
    // Set after the memset, which would otherwise wipe them.
    c->cur_ls = RCL_NO_LS;
    c->dst_ls = RCL_NO_LS;
}

void rcl_begin(recycle_mgr *rcl)
{
    block_ctrl *bcp = bcp_of(rcl);
    const xt_u32 f = bcp->geo.cf->free_block_fifo_size;
    // With a free-queue size of 100 the normal context waits at 100 entries and the slow one at
    // 350. A full FIFO leaves the state at RCL_BEGIN, so the test is simply repeated on the
    // context's next pass.
    const xt_u32 full = is_slow(rcl) ? f + SLOW_FIFO_EXTRA : f;
    if (bcp->block_manager.recycleBlockFifo.m_cnt >= full)
        return;
    rcl_ctx *c = rcl->ctx;
    reset_ctx(c);
    // The FIFO size is capped at RCL_MEMID_ENTRIES so that it does not run past the arrays behind
    // it.
    const xt_u32 pdu = bcp->geo.cf->page_data_unit < RCL_MEMID_ENTRIES ? bcp->geo.cf->page_data_unit : RCL_MEMID_ENTRIES;
    fifo_reset(&c->memid, c->memid_arr, pdu);
    fifo_reset(&c->memidLogicSize, c->memidLogicSize_arr, pdu);
    c->recycle_state = RCL_BLOCK_PICKING;
}

// Puts the picked superblock into the recycle FIFO (normal context) or hands
// the wear-levelling hot block to the free system (slow context).
void rcl_finish(recycle_mgr *rcl)
{
    rvn_controller *ccp = rcl->ccp;
    block_ctrl *bcp = bcp_of(rcl);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    rcl_ctx *c = rcl->ctx;
    const xt_u32 blk = c->cur_blk;
    BLOCK_PARAM *bp = param_of(bcp, blk);
    if (!is_slow(rcl)) {
        FIFO *rf = &bm->recycleBlockFifo;
        BLK_LOG(bcp, RVN_RCYCLE, PL_ACT, "%s: put block to %d RecycFifo cnt %d\n", __func__, blk, rf->m_cnt);
        // A block may come here a second time after a failed checkpoint start, so it is looked up
        // first and queued only once.
        if (fifo_search(rf, blk, nullptr) == STATUS_SEARCH_NOT_FOUND) {
            const xt_u32 now = qlm_sync_fetch(&logtime);
            if (!fifo_push(rf, blk) &&
                (bcp->fifo_full_log_ms == 0 || now - bcp->fifo_full_log_ms >= FIFO_FULL_LOG_MS)) {
                // A value of 0 means that nothing has been logged yet, so a clock reading of 0 is
                // stored as 1.
                bcp->fifo_full_log_ms = now ? now : 1;
                rvn_log(RVN_NO_DRIVE, RVN_ACT, PL_ERR, "fifo full when push cnt %d size %d\n", rf->m_cnt, rf->m_size);
            }
        } else {
            BLK_LOG(bcp, RVN_RCYCLE, PL_ACT, "%s: block %d is already in Recycle block fifo\n", __func__, blk);
        }
        if (bcp->cp_eor_block == BLK_FIFO_NONE) {
            // On this early return cur_blk and the state stay as they are. The next pass of
            // rcl_picking then skips the pick and finishes the same block again.
            if (start_checkpoint(ccp->pfp_mgr) == ERROR_ASSERT)
                return;
        } else {
            BLK_LOG(bcp, RVN_RCYCLE, PL_LOG, "%s: corner case\n", __func__);
        }
        if (bp->wl_tag == 2) {
            bm->wl_cold_count++;
            BLK_LOG(bcp, RVN_RCYCLE, PL_ACT, "Finished recycle wl cold block %d \n", blk);
        }
        FIFO *bb = &bm->fast_rcl_fifo_bb_pba;
        // The status is tested before it is overwritten below, and the queue is only peeked at, so
        // an entry that belongs to another superblock stays at the head.
        if (sblock_status(bp) == BS_FAST_RECYCLING_BLOCK && bb->m_cnt &&
            addr_sblock(&bcp->geo, fifo_peek(bb)) == blk) {
            const xt_u32 pba = fifo_peek(bb);
            BLK_LOG(bcp, RVN_RCYCLE, PL_ACT, "Finished recycle pba %08x, block %d, entity %d eor %x\n", pba, blk,
                    (xt_u32)((pba >> bcp->geo.cf->sw_off_ch) & bcp->geo.blk_phy_entrity_mask), pba & 0xF);
            // The low four bits of the queued value go along as the map argument: a value ending
            // in 5 passes 5. The entry is pulled only after the bad map has been updated.
            update_Badmap(bcp, pba, (xt_u8)(pba & 0xF));
            fifo_pull(bb, nullptr);
        }
        // Set at the end because the fast-recycle test above still needs the old status.
        sblock_set_status(bp, BS_RECYCLED_BLOCK);
        BLK_LOG(bcp, RVN_RCYCLE, PL_LOG, "Finished recycle block %d \n", blk);
    } else {
        sblock_set_status(bp, BS_WL_HOT_BLOCK);
        bm->wl_hot_count++;
        // The index is copied before it is cleared; clearing it stops trigger_wl from reporting
        // the same hot block again.
        bcp->copy_wl_block_index1 = bcp->wl_block_index1;
        bcp->wl_block_index1 = 0;
        c->recycle_state = RCL_IDLE;
        // An idle free system is started so that it can take up the block; one already at work
        // keeps its state.
        if (get_free_system_state(bcp) == FS_IDLE)
            set_free_system_state(bcp, FS_BEGIN);
        // trigger_wl answers 0 until this value is ENABLE_RVN_WL_RECYCLE again, so no new round
        // starts in the meantime.
        qlm_atomic_set(&bcp->blk_ftl_trigger_wl, RVN_RECING_WL_HOT);
        reset_se_check_point_flag(ccp->rvn_devID);
        if (start_checkpoint(ccp->pfp_mgr) == ERROR_ASSERT)
            return;
        BLK_LOG(bcp, RVN_RCYCLE, PL_ACT,
                "rcl: start check point wl hot(ds) is done,  rec state %xh, hot status %d cold status %x.\n",
                c->recycle_state, bcp->wl_hot_status, bcp->wl_cold_status);
    }
    c->cur_blk = 0;
    qlm_flushlog(QLM_LOG_SLOG);
    rcl_ctx *n = &rcl->normal_rcl_ctx;
    // The normal context continues when few untouched superblocks are left or a recycle queue has
    // entries. With 1,000 superblocks the first condition holds from curVirginBlock 996 on. This
    // is decided after a slow round as well.
    const bool busy = bm->curVirginBlock + VIRGIN_RESERVE >= bm->numOfSuperBlock || bm->fast_rcl_fifo.m_cnt ||
                      bm->slow_rcl_fifo.m_cnt;
    n->recycle_state = busy ? RCL_BEGIN : RCL_IDLE;
    BLK_LOG(bcp, RVN_RCYCLE, PL_LOG, "%s: normal rcl state %d\n", __func__, n->recycle_state);
}

void rcl_picking(recycle_mgr *rcl)
{
    block_ctrl *bcp = bcp_of(rcl);
    rcl_ctx *c = rcl->ctx;
    // A block left over from an unfinished attempt is kept; picking again would strand it in its
    // recycling status.
    if (c->cur_blk == 0)
        c->cur_blk = block_picking_algorithm(bcp);
    // With no candidate the state stays at RCL_BLOCK_PICKING, so the search runs again on this
    // context's next pass.
    if (c->cur_blk == 0)
        return;
    BLK_LOG(bcp, RVN_RCYCLE, PL_LOG, "Recycling block %d with free space %xh\n", c->cur_blk,
            sblock_free_space(param_of(bcp, c->cur_blk)));
    qlm_flushlog(QLM_LOG_SLOG);
    // rcl_begin set this to RCL_NO_LS, so another value here means that the context was changed
    // between the two steps.
    if (c->cur_ls != RCL_NO_LS) {
        FTL_PANIC(rcl->ccp);
        return;
    }
    BLK_LOG(bcp, RVN_RCYCLE, PL_LOG, "ls is deleted before recycle \n");
    rcl_finish(rcl);
}

} // namespace

void recycler_init(recycle_mgr *rcl)
{
    rcl->normal_rcl_ctx.recycle_state = RCL_IDLE;
    rcl->count = 0;
    rcl->ctx = &rcl->normal_rcl_ctx;
    rvn_log(rcl->ccp->rvn_devID, RVN_RCYCLE, PL_ACT, "Recycler is initialized! normal %p, slow %p\n",
            (void *)&rcl->normal_rcl_ctx, (void *)&rcl->slow_rcl_ctx);
}

xt_u32 get_recycler_state(recycle_mgr *rcl, recycle_type type) { return ctx_of(rcl, type)->recycle_state; }

void set_recycler_state(recycle_mgr *rcl, xt_u32 st, recycle_type type)
{
    ctx_of(rcl, type)->recycle_state = (xt_u8)st;
}

xt_u32 get_recycler_cur_blk(recycle_mgr *rcl) { return rcl->ctx ? rcl->ctx->cur_blk : 0; }

void recycler(recycle_mgr *rcl)
{
    const xt_u8 st = sys_state(rcl);
    if (st < STS_WAIT_FREE_READY || st > STS_SHUTDOWN)
        return;
    block_ctrl *bcp = bcp_of(rcl);
    // Counted before the test, so passes 8, 16 and so on belong to the slow context.
    rcl->count++;
    const bool slow = rcl->count % SLOW_EVERY == 0;
    rcl->ctx = slow ? &rcl->slow_rcl_ctx : &rcl->normal_rcl_ctx;
    if (slow && !sched_stop_internal(rcl->ccp->scheduler)) {
        rcl_ctx *s = &rcl->slow_rcl_ctx;
        const xt_u8 round = trigger_wl(bcp);
        if (st < STS_SHUTDOWN_SEAL_PRE_STREAM) {
            // A new round starts only from idle, so one already under way is not restarted.
            if (round && s->recycle_state == RCL_IDLE)
                s->recycle_state = RCL_BEGIN;
        } else if (s->recycle_state < RCL_END) {
            // Once shutdown has begun sealing, a round that has not reached RCL_END is dropped.
            s->recycle_state = RCL_IDLE;
        }
    }
    // One state is handled per pass, so a recycle spreads over several calls and the scheduler
    // gets control back between them.
    switch (rcl->ctx->recycle_state) {
    case RCL_IDLE: break;
    case RCL_BEGIN: rcl_begin(rcl); break;
    case RCL_BLOCK_PICKING: rcl_picking(rcl); break;
    case RCL_END: rcl_finish(rcl); break;
    default:
        // An unknown state is a panic only while the drive is up.
        if (!blk_drive_down(bcp))
            FTL_PANIC(rcl->ccp);
        break;
    }
}

xt_u32 find_min_hotcnt_free_blk(block_ctrl *bcp)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    // 0 can stand for no candidate because the scan starts at superblock 2.
    xt_u32 best = 0, best_pe = 0xFFFFFFFF;
    xt_u16 free_cnt = 0, retired = 0;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        // Statuses and erase counts change under GC's deallocation and the
        // free system's erases while the pick walks the table.
        switch (sblock_status(bp)) {
        case BS_DEALLOCATED_BLOCK: {
            const xt_u16 pe = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
            // The strict comparison keeps the lowest index on a tie: erase counts 7, 3 and 3 at
            // superblocks 5, 6 and 7 pick 6.
            if (pe < best_pe) {
                best_pe = pe;
                best = s;
            }
            free_cnt++;
            break;
        }
        case BS_FREE_BLOCK: case BS_FREE_BLOCK_ERASED: case BS_RECYCLED_BLOCK: case BS_SLOW_RECYCLE_BLOCK:
            free_cnt++;
            break;
        case BS_GROWN_DEFECT:
            retired++;
            break;
        default:
            break;
        }
    }
    // The scan also refreshes these totals, so they are only as recent as the last call.
    bcp->total_free_blk = free_cnt;
    bcp->total_retired_blk = retired;
    return best;
}

xt_u32 block_picking_algorithm(block_ctrl *bcp)
{
    recycle_mgr *rcl = bcp->ccp->rcl_mgr;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 st = sched_system_state(bcp->ccp->scheduler);
    xt_u32 victim = 0;
    if (!is_slow(rcl)) {
        FIFO_TYPE v;
        // Queued fast recycles come before the erase-count scan, which runs only when this queue
        // is empty.
        if (fifo_pull(&bm->fast_rcl_fifo, &v)) {
            victim = v;
            // The new status claims the block, so a later scan does not pick it again. An entry
            // outside the table is used up and gives no victim.
            if (victim < bcp->geo.cf->num_blk)
                sblock_set_status(param_of(bcp, victim), BS_FAST_RECYCLING_BLOCK);
            else
                victim = 0;
        } else {
            victim = find_min_hotcnt_free_blk(bcp);
            if (victim)
                sblock_set_status(param_of(bcp, victim), BS_RECYCLING_BLOCK);
        }
    } else {
        FIFO_TYPE v;
        // A hot and cold pair takes the hot block, type 0 takes the slow queue, and type 1 picks
        // nothing here. The hot index is only read; rcl_finish clears it.
        if (bcp->wl_type == 2)
            victim = bcp->wl_block_index1;
        else if (bcp->wl_type == 0 && fifo_pull(&bm->slow_rcl_fifo, &v))
            victim = v;
        if (victim >= bcp->geo.cf->num_blk)
            victim = 0;
        if (victim)
            sblock_set_status(param_of(bcp, victim), BS_RECYCLING_BLOCK);
    }
    if (st != STS_RUN && victim)
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s, sb %d, sys state %d\n", __func__, victim, st);
    return victim;
}

xt_u8 should_run_recycler(recycle_mgr *rcl)
{
    const xt_u8 st = sys_state(rcl);
    if (st < STS_WAIT_FREE_READY || st > STS_SHUTDOWN)
        return 0;
    const block_ctrl *bcp = bcp_of(rcl);
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    // While untouched superblocks remain there is no need to recycle.
    if (bm->curVirginBlock < bm->numOfSuperBlock)
        return 0;
    // In STS_RUN one place is held back: with a size of 100 the answer is yes up to 98 entries,
    // and up to 99 in the other states.
    return bm->recycleBlockFifo.m_cnt + (st == STS_RUN ? 1u : 0u) < bcp->geo.cf->free_block_fifo_size;
}

xt_u8 trigger_wl(block_ctrl *bcp)
{
    if (qlm_atomic_read(&bcp->blk_ftl_trigger_wl) != ENABLE_RVN_WL_RECYCLE)
        return 0;
    const bool hot = bcp->wl_block_index1 != 0, cold = bcp->wl_block_index2 != 0;
    // Without either block the type returns to 0, which lets the slow context serve its own queue.
    if (!hot && !cold) {
        bcp->wl_type = 0;
        return 0;
    }
    if (hot && cold)
        bcp->wl_type = 2;
    else if (cold)
        bcp->wl_type = 1;
    return bcp->wl_type;
}

xt_u32 get_rec_candi_num(block_ctrl *bcp)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u32 n = 0;
    // The comparison adds 1 for each deallocated superblock. Unlike find_min_hotcnt_free_blk, this
    // scan leaves the stored totals alone.
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++)
        n += sblock_status(&bm->blockTable[s]) == BS_DEALLOCATED_BLOCK;
    return n;
}
