// Wear-levelling statistics, thresholds, trigger check and hot/cold naming.
#include "wear_level.h"
#include "block_diag.h"

#include <cstring>

#include "act_blk.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "recycler.h"
#include "rvn_controller.h"
#include "scheduler.h"

namespace {

// Compared with rsvd0 in rvn_xlate_blk2rvnmemid: 24 one bits mark a superblock that has no id
// there.
constexpr xt_u32 NO_ID = 0xFFFFFF;

// Gives null both for a device without a controller and for a controller without block control, so
// callers have one test to make before touching the table.
block_ctrl *bcp_of(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->blk_ctrl : nullptr;
}

BLOCK_PARAM *param_of(block_ctrl *bcp, xt_u32 s) { return &bcp->block_manager.blockTable[s]; }
// An id has to be below the block manager's count and the geometry's count alike; the table scans
// below stop at the same two limits.
bool in_table(const block_ctrl *bcp, xt_u32 s) { return s < bcp->block_manager.numOfSuperBlock && s < bcp->geo.cf->num_blk; }

// min starts at 0xFFFF and max at 0, so with nothing counted min stays above max. Retired
// superblocks appear in none of min, max and sum.
struct pe_figures {
    xt_u32 min = 0xFFFF;
    xt_u32 max = 0;
    xt_u64 sum = 0;
    xt_u32 counted = 0;
    xt_u32 retired = 0;
};

// Retired superblocks are counted apart: the average counts them at the maximum.
pe_figures gather_pe(const block_ctrl *bcp)
{
    pe_figures f;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    // Superblocks 0 and 1 stay out of the statistics, as in the other scans that start at 2.
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        if (sblock_status(bp) == BS_GROWN_DEFECT) {
            f.retired++;
            continue;
        }
        const xt_u16 pe = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);   // erases count it up
        if (pe < f.min) f.min = pe;
        if (pe > f.max) f.max = pe;
        f.sum += pe;
        f.counted++;
    }
    return f;
}

// Example: live counts 10 and 20 plus one retired superblock give (30 + 20 * 1) / 3 = 16, rounded
// down. With nothing counted or retired the result is 0 rather than a division by zero.
xt_u32 plain_avg(const pe_figures &f)
{
    const xt_u32 n = f.counted + f.retired;
    return n ? (xt_u32)((f.sum + (xt_u64)f.max * f.retired) / n) : 0;
}

// Shared by the exported query, the cached average, the log output and the trigger check. It needs
// non-null outputs and scans the whole table on each call, caching nothing itself.
xt_u32 blk_pe_min_max_avg(const block_ctrl *bcp, xt_u32 *min_pe, xt_u32 *max_pe, xt_u32 *avg_pe)
{
    // Scans start at superblock 2, so below three superblocks there is nothing to measure. The
    // average is then 0xFFFF, not 0.
    if (bcp->block_manager.numOfSuperBlock < 3) {
        *min_pe = 0xFFFF;
        *max_pe = 0;
        *avg_pe = 0xFFFF;
        return *avg_pe;
    }
    const pe_figures f = gather_pe(bcp);
    *min_pe = f.min;
    *max_pe = f.max;
    *avg_pe = plain_avg(f);
    return *avg_pe;
}

// Makes blk the current hot candidate: index, table status and checkpointed backup change
// together. It does not check blk, so callers must have tested it with in_table.
void name_hot(block_ctrl *bcp, xt_u32 blk)
{
    bcp->wl_block_index1 = blk;
    sblock_set_status(param_of(bcp, blk), BS_WL_HOT_CANDIDATE);
    // The backups are part of the block manager a running checkpoint copies
    // live: they are stored whole.
    __atomic_store_n(&bcp->block_manager.wl_hot_backup, blk, __ATOMIC_RELAXED);
}

} // namespace

// A return of 0 can mean missing block control or a null pointer, in which case the outputs are
// untouched.
xt_u32 rvn_blk_pe_min_max_avg(xt_u8 dev_id, xt_u32 *min_pe, xt_u32 *max_pe, xt_u32 *avg_pe)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !min_pe || !max_pe || !avg_pe)
        return 0;
    return blk_pe_min_max_avg(bcp, min_pe, max_pe, avg_pe);
}

// Works like the plain statistics but leaves the b least-erased superblocks out of the average and
// reports the b-th lowest count as the minimum, so a few barely used superblocks do not distort
// the figures. The outputs stay unwritten if the allocation fails.
void rvn_get_smtlog_pe(xt_u8 dev_id, xt_u32 *min_pe, xt_u32 *max_pe, xt_u32 *avg_pe)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !min_pe || !max_pe || !avg_pe)
        return;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    // About five percent, rounded down, plus one: 1000 superblocks give 51 and 100 give 6. The
    // added one keeps b above zero, which low[b - 1] relies on.
    const xt_u32 b = bcp->ccp->param.fast_cycle_mode ? 5 : bm->numOfSuperBlock * 5 / 100 + 1;
    xt_u32 *low = (xt_u32 *)qlm_malloc((size_t)b * sizeof(xt_u32));
    if (!low)
        return;
    // low is kept in ascending order; 0xFFFFFFFF marks a slot not filled yet and compares above
    // any 16-bit erase count.
    for (xt_u32 k = 0; k < b; k++)
        low[k] = 0xFFFFFFFF;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        // Read from a management thread while the owners hand superblocks
        // out and erase them: status and erase count whole.
        const xt_u32 hc = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
        // A count that is not below the largest one kept cannot change the list, so most of the
        // table is passed over without shifting.
        if (sblock_status(bp) == BS_GROWN_DEFECT || hc >= low[b - 1])
            continue;
        xt_u32 k = b - 1;
        // Insertion from the top end: with 3, 7, 9 kept and a count of 5, the 9 drops out, 7 moves
        // up and the list becomes 3, 5, 7.
        while (k > 0 && low[k - 1] > hc) {
            low[k] = low[k - 1];
            k--;
        }
        low[k] = hc;
    }
    const pe_figures f = gather_pe(bcp);
    xt_u64 kept = 0;
    for (xt_u32 k = 0; k < b; k++) {
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s:total %d sw tot %d  %d th lowest pe %d\n", __func__, bm->numOfSuperBlock,
                f.counted + f.retired, k, low[k]);
        // Unfilled slots must not enter the sum that is subtracted from the total below.
        if (low[k] != 0xFFFFFFFF)
            kept += low[k];
    }
    *min_pe = low[b - 1];
    *max_pe = f.max;
    // A drive with no more superblocks than the ones left out has no figure
    // of its own: the plain average stands in.
    const xt_u32 n = f.counted + f.retired;
    *avg_pe = n > b ? (xt_u32)((f.sum + (xt_u64)f.retired * f.max - kept) / (n - b)) : plain_avg(f);
    BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s:avg %d min %d max %d\n", __func__, *avg_pe, *min_pe, *max_pe);
    qlm_mfree(low);
}

xt_u32 rvn_get_average_hotcnt(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return 0;
    // Zero means not computed yet, so a drive whose average really is 0 is scanned on each call.
    // Otherwise the value is the one last stored here, by obtain_statis or by
    // rvn_check_wl_trigger, and may lag behind the table.
    if (bcp->aveHotCount == 0) {
        xt_u32 mn, mx, avg;
        bcp->aveHotCount = blk_pe_min_max_avg(bcp, &mn, &mx, &avg);
    }
    return bcp->aveHotCount;
}

// Gives the block manager's total number of superblocks, whatever their status; it is not a count
// of free ones.
xt_u32 rvn_get_avail_blk_num(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? bcp->block_manager.numOfSuperBlock : 0;
}

// lowest_pe is input as well as output: the caller seeds it with an upper bound, such as the
// 0xFFFFFFFF rvn_check_wl_trigger uses. Neither output changes unless a sealed superblock of
// streams 0 to 2 lies strictly below it; on a tie the lower id stays.
void rvn_get_lowest_pe_blk(xt_u8 dev_id, xt_u32 *lowest_pe, xt_u32 *blk_lpe)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !lowest_pe || !blk_lpe)
        return;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        const xt_u16 pe = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
        if (sblock_status(bp) == BS_SEALED_BLOCK && bp->stream <= 2 && pe < *lowest_pe) {
            *lowest_pe = pe;
            *blk_lpe = s;
        }
    }
}

// Lists deallocated superblocks whose erase count lies outside the two wear-levelling thresholds;
// a count equal to a threshold is not listed. The thresholds are those last set or last computed
// by rvn_check_wl_trigger. result needs room for up to n - 1 ids.
qlmError rvn_sort_blk_by_pe_count(xt_u8 dev_id, xt_u32 *result, xt_u32 *valid_len, xt_u8 wl_type)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !result || !valid_len)
        return ERROR_INVALID_PARAM;
    struct entry {
        BLOCK_PARAM bp;
        xt_u32 blk;
    };
    static_assert(sizeof(entry) == 116);
    const xt_u32 n = bcp->block_manager.numOfSuperBlock < bcp->geo.cf->num_blk ? bcp->block_manager.numOfSuperBlock
                                                                                : bcp->geo.cf->num_blk;
    entry *t = (entry *)qlm_malloc((size_t)bcp->geo.cf->num_blk * sizeof(entry));
    if (!t)
        return ERROR_MALLOC;
    // The selection swaps entries and reads them repeatedly, so it works on a private copy and
    // leaves the block table in place. Slot 0 is never filled or read.
    for (xt_u32 s = 1; s < n; s++) {
        t[s].bp = *param_of(bcp, s);
        t[s].blk = s;
    }
    xt_u32 listed = 0;
    for (xt_u32 p = 1; p < n; p++) {
        xt_u32 v = wl_type ? 0 : 0xFFFFFFFF;
        xt_u32 best = 0;
        for (xt_u32 i = p; i < n; i++) {
            if (t[i].bp.status != BS_DEALLOCATED_BLOCK)
                continue;
            const xt_u32 pe = t[i].bp.hotCount;
            if ((pe > v && pe > bcp->wl_threshold_max) || (pe < v && pe < bcp->wl_threshold_min)) {
                v = pe;
                best = i;
            }
        }
        // Entries start at 1, so a best of 0 can only mean that no remaining entry qualified.
        if (!best)
            break;
        const entry tmp = t[p];
        t[p] = t[best];
        t[best] = tmp;
        result[listed++] = t[p].blk;
    }
    // With nothing listed valid_len keeps the caller's value, so the caller has to initialise it.
    if (listed)
        *valid_len = listed + 1;
    qlm_mfree(t);
    return NO_ERROR;
}

// Refreshes the average and finds the most-erased deallocated and the least-erased sealed
// superblock. rvn_pick_wl_candidates takes its cold candidate from sb_min_cold_hc, so this has to
// run before it for a current choice.
void obtain_statis(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // This average comes from the running total over all superblocks, so it can differ from the
    // scan's, which skips superblocks 0 and 1 and counts retired ones at the maximum.
    bcp->aveHotCount = bm->numOfSuperBlock ? (xt_u32)(bm->totalHotCount / bm->numOfSuperBlock) : 0;
    bcp->max_hot_hc = bcp->sb_max_hot_hc = 0;
    bcp->min_cold_hc = 0xFFFFFFFF;
    // Id 0 stands for no candidate; the scan starts at 2 and cannot produce it.
    bcp->sb_min_cold_hc = 0;
    if (bm->numOfSuperBlock < 3)
        return;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        if (bp->status == BS_DEALLOCATED_BLOCK && bp->hotCount > bcp->max_hot_hc) {
            bcp->max_hot_hc = bp->hotCount;
            bcp->sb_max_hot_hc = s;
        } else if (bp->status == BS_SEALED_BLOCK && bp->hotCount < bcp->min_cold_hc) {
            bcp->min_cold_hc = bp->hotCount;
            bcp->sb_min_cold_hc = s;
        }
    }
}

void print_wl_info(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return;
    xt_u32 mn, mx, avg;
    blk_pe_min_max_avg(bcp, &mn, &mx, &avg);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "wl target endurance: %d\n", bcp->wl_target_endurance);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "wl default threshold: %d\n", bcp->wl_default_threshold);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "wl current PE min %d max %d avg %d\n", mn, mx, avg);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "wl erased peh blk cnt: %d\n", bcp->block_manager.wl_hot_count);
}

xt_u32 get_wl_max_threshold(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? bcp->wl_threshold_max : 0;
}

xt_u32 get_wl_min_threshold(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? bcp->wl_threshold_min : 0;
}

// The value holds only until the next rvn_check_wl_trigger that gets past its argument check,
// which derives both limits anew from the average. For a lasting change use
// set_wl_default_threshold. The value comes back even when there is no block control to store it
// in.
xt_u32 set_wl_max_threshold(xt_u8 dev_id, xt_u32 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) bcp->wl_threshold_max = value;
    return value;
}

xt_u32 set_wl_min_threshold(xt_u8 dev_id, xt_u32 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) bcp->wl_threshold_min = value;
    return value;
}

void set_wl_target_endurance(xt_u8 dev_id, xt_u32 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) __atomic_store_n(&bcp->wl_target_endurance, value, __ATOMIC_RELAXED);
}

void set_wl_default_threshold(xt_u8 dev_id, xt_u32 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) bcp->wl_default_threshold = value;
}

void set_wl_default_gap(xt_u8 dev_id, xt_u32 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) bcp->wl_default_gap = value;
}

// Flips the flag on each call, so a second call undoes the first; a caller has to know the present
// state to reach a given one.
void stop_wl(xt_u8 dev_id)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) bcp->stop_wl = !bcp->stop_wl;
}

void trigger_wl_early(xt_u8 dev_id, xt_u8 option)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) __atomic_store_n(&bcp->trigger_wl_early, (xt_u32)option, __ATOMIC_RELAXED);
}

xt_u8 is_wl_trigger_early(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? (xt_u8)__atomic_load_n(&bcp->trigger_wl_early, __ATOMIC_RELAXED) : 0;
}

// Decides whether blk calls for wear levelling. It first refreshes the average and both
// thresholds, then tests for a hot blk, a cold superblock elsewhere, and too many recycler
// sources, in that order. Hot and too-many results name blk as hot candidate and so change its
// status; a cold result only reports an id.
xt_u8 rvn_check_wl_trigger(xt_u8 dev_id, xt_u32 blk, xt_u32 *potential_pel, xt_u32 gc_src_cnt)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !in_table(bcp, blk))
        return WL_TRIGGER_NONE;
    // Cleared after the argument check, so a call with a bad blk leaves the type of the previous
    // check readable through rvn_get_wl_trigger_type.
    bcp->wl_trigger_type = WL_TRIGGER_NONE;
    xt_u32 mn, mx, avg;
    blk_pe_min_max_avg(bcp, &mn, &mx, &avg);
    bcp->aveHotCount = avg;
    bcp->wl_threshold_max = avg + bcp->wl_default_threshold;
    // Held at 0 to avoid unsigned wrap: average 100 and threshold 20 give limits 80 and 120, while
    // average 10 gives 0 and 30. With a lower limit of 0 the cold trigger cannot fire.
    bcp->wl_threshold_min = avg < bcp->wl_default_threshold ? 0 : avg - bcp->wl_default_threshold;
    const BLOCK_PARAM *bp = param_of(bcp, blk);
    const xt_u32 cur = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: curblk %d, cur_pe %d, ave pe %d pe thrd %d\n", __func__, blk, cur, avg,
            bcp->wl_default_threshold);
    // With limits 80 and 120, a sealed blk at 130 is hot. One at 130 that is not sealed falls
    // through to the tests below.
    if (cur > bcp->wl_threshold_max && sblock_status(bp) == BS_SEALED_BLOCK) {
        bcp->wl_trigger_type = WL_TRIGGER_HOT;
        name_hot(bcp, blk);
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: wl find good peh %d, cur_pe %d, ave pe %d pe thrd %d\n", __func__, blk, cur,
                avg, bcp->wl_default_threshold);
        return (xt_u8)bcp->wl_trigger_type;
    }
    if (cur > avg) {
        // mn covers superblocks of any status but retired, so it is only a cheap first test. The
        // search that follows accepts sealed ones of streams 0 to 2, hence the second comparison:
        // with limit 80, mn 70 but a lowest sealed count of 85 triggers nothing, however large
        // gc_src_cnt is.
        if (mn < bcp->wl_threshold_min) {
            xt_u32 lpe = 0xFFFFFFFF, lblk = 0;
            rvn_get_lowest_pe_blk(dev_id, &lpe, &lblk);
            if (lpe < bcp->wl_threshold_min) {
                bcp->wl_trigger_type = WL_TRIGGER_COLD;
                if (potential_pel)
                    *potential_pel = lblk;
                BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: wl find potential_pel %d lpe %d, cur_blk %d cur_pe %d\n", __func__,
                        lblk, lpe, blk, cur);
            }
        } else if (gc_src_cnt > 2) {
            bcp->wl_trigger_type = WL_TRIGGER_TOO_MANY;
        }
    } else if (gc_src_cnt > 4) {
        bcp->wl_trigger_type = WL_TRIGGER_TOO_MANY;
    }
    if (bcp->wl_trigger_type == WL_TRIGGER_TOO_MANY) {
        name_hot(bcp, blk);
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: wl has too many candidates (cnt %u) from gc, cur_blk %d cur_pe %d\n",
                __func__, gc_src_cnt, blk, cur);
    }
    return (xt_u8)bcp->wl_trigger_type;
}

xt_u8 rvn_get_wl_trigger_type(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? (xt_u8)bcp->wl_trigger_type : 0;
}

// Hands out the rsvd0 values of the two candidates, not their superblock ids. The hot one must
// have been named beforehand; the cold one is the choice obtain_statis left, and it is marked
// here.
void rvn_pick_wl_candidates(xt_u8 dev_id, xt_u32 *wl_hot_candidate, xt_u32 *wl_cold_candidate)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !wl_hot_candidate || !wl_cold_candidate)
        return;
    bcp->wl_block_index2 = bcp->sb_min_cold_hc;
    *wl_hot_candidate = param_of(bcp, bcp->wl_block_index1)->rsvd0;
    *wl_cold_candidate = param_of(bcp, bcp->wl_block_index2)->rsvd0;
    // Without a cold candidate the index is 0, and superblock 0 must not be given the cold status.
    if (bcp->wl_block_index2 && in_table(bcp, bcp->wl_block_index2)) {
        sblock_set_status(param_of(bcp, bcp->wl_block_index2), BS_WL_COLD_BLOCK);
        __atomic_store_n(&bcp->block_manager.wl_cold_backup, bcp->wl_block_index2, __ATOMIC_RELAXED);
    }
}

// Ids 0, 1 and those beyond the table are ignored without any report to the caller.
void rvn_set_wl_peh_block(xt_u8 dev_id, xt_u32 hot_blk)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (bcp && in_table(bcp, hot_blk) && hot_blk >= 2)
        name_hot(bcp, hot_blk);
}

// Replaces the cold choice that rvn_pick_wl_candidates made, under the same id limits as the hot
// setter.
void rvn_set_wl_pel_block(xt_u8 dev_id, xt_u32 cold_blk)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !in_table(bcp, cold_blk) || cold_blk < 2)
        return;
    bcp->wl_block_index2 = cold_blk;
    sblock_set_status(param_of(bcp, cold_blk), BS_WL_COLD_BLOCK);
    __atomic_store_n(&bcp->block_manager.wl_cold_backup, cold_blk, __ATOMIC_RELAXED);
}

// Withdraws the hot candidate. The status is changed while the index still names the superblock,
// then index and backup are cleared; a repeated call finds index 0 and changes no status. The
// second argument is unused.
void rvn_disable_wl_hot(xt_u8 dev_id, xt_u8)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return;
    if (bcp->wl_block_index1 && in_table(bcp, bcp->wl_block_index1)) {
        sblock_set_status(param_of(bcp, bcp->wl_block_index1), BS_DEALLOCATED_BLOCK);
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s: peh blk %d is marked as BS_DEALLOCATED_BLOCK %d\n", __func__,
                bcp->wl_block_index1, BS_DEALLOCATED_BLOCK);
    }
    bcp->wl_block_index1 = 0;
    __atomic_store_n(&bcp->block_manager.wl_hot_backup, 0, __ATOMIC_RELAXED);
}

void rvn_disable_wl_cold(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return;
    if (bcp->wl_block_index2 && in_table(bcp, bcp->wl_block_index2)) {
        // Back to sealed, the status obtain_statis requires of a cold candidate, so the superblock
        // can be chosen again.
        sblock_set_status(param_of(bcp, bcp->wl_block_index2), BS_SEALED_BLOCK);
        BLK_LOG(bcp, RVN_SYS, PL_LOG, "%s: seal wl blk %d\n", __func__, bcp->wl_block_index2);
    }
    bcp->wl_block_index2 = 0;
    __atomic_store_n(&bcp->block_manager.wl_cold_backup, 0, __ATOMIC_RELAXED);
}

void rvn_set_wl_status(xt_u8 dev_id, xt_u8 value)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return;
    // The stop value is a command, not a state: it sets the recycler idle and is not stored, so
    // rvn_get_wl_status keeps giving the earlier value. Only values below it are stored.
    if (value == RVN_REC_WL_HOT_STOP) {
        if (bcp->ccp->rcl_mgr)
            set_recycler_state(bcp->ccp->rcl_mgr, RCL_IDLE, SLOW_RECYCLE);
        return;
    }
    if (value > RVN_REC_WL_HOT_STOP) {
        BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s: invalid wl status %d\n", __func__, value);
        return;
    }
    qlm_atomic_set(&bcp->blk_ftl_trigger_wl, value);
}

xt_u8 rvn_get_wl_status(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? (xt_u8)qlm_atomic_read(&bcp->blk_ftl_trigger_wl) : 0;
}

void rvn_set_wl_target_padding(xt_u8 dev_id, xt_u8 value)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) qlm_atomic_set(&bcp->is_wl_target_padding, value);
}

// Returns the table's rsvd0 for blk, widening the 24-bit no-id mark to 0xFFFFFFFF so that callers
// test one value for both a bad blk and a missing id.
xt_u32 rvn_xlate_blk2rvnmemid(xt_u8 dev_id, xt_u32 blk)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !in_table(bcp, blk))
        return 0xFFFFFFFF;
    const xt_u32 id = param_of(bcp, blk)->rsvd0;
    return id == NO_ID ? 0xFFFFFFFF : id;
}

// Reads the counter of freeWLBlockFifo, whereas the empty test and the peek below look at the
// WL_FIFO queue of blk_fifo; do not take one for the other.
xt_u32 rvn_wl_fifo_size(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? bcp->block_manager.freeWLBlockFifo.m_cnt : 0;
}

xt_u8 wl_free_fifo_is_empty(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return !bcp || blk_que_count(&bcp->block_manager.blk_fifo.blk_que[WL_FIFO]) == 0;
}

// Returns the id at the head and leaves it queued, so another thread may take it once the lock is
// released. 0 means an empty queue or no block control.
xt_u32 wl_peek_free_fifo(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return 0;
    const qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
    unsigned long fl;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    // The head index and the entry it points to are read under one lock, or the entry could be
    // unlinked and reused in between.
    const xt_u16 head = bf->blk_que[WL_FIFO].head;
    const xt_u32 blk = head == BLK_FIFO_NONE ? 0 : bf->blk_list[head].blk_id;
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    return blk;
}

xt_u32 rvn_wl_is_switched(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    // Set by the buffer-to-NAND thread, cleared by the hand-out: read whole.
    return bcp ? __atomic_load_n(&bcp->block_manager.wl_peh_switched, __ATOMIC_RELAXED) : 0;
}

void rvn_clear_wl_switched_flag(xt_u8 dev_id)
{
    if (block_ctrl *bcp = bcp_of(dev_id)) __atomic_store_n(&bcp->block_manager.wl_peh_switched, 0u, __ATOMIC_RELAXED);
}

// Only logs and returns at once; it does not wait. Each active-block slot that holds blk gets a
// line, and the times print as 0 without a scheduler.
void wl_wait_block_sealed_debug(xt_u32 dev_id, xt_u32 blk)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return;
    const rvn_scheduler *sch = bcp->ccp->scheduler;
    for (const qlm_active_blk &a : bcp->block_manager.blk_fifo.blk_list)
        if (a.blk_id == blk)
            BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: block %d, status %d, bf2nand_outstanding %d, csp->time_us %lld, csp->cur_us %lld\n",
                    __func__, blk, a.status, qlm_atomic_read(&a.bf2nand_outstanding),
                    (long long)(sch ? sch->time_us : 0), (long long)(sch ? sch->cur_us : 0));
}
