// Superblock queries and settings. They run in the caller's thread without
// locks; each reads or writes single fields of the drive's tables.
#include "sblock_query.h"

#include "address.h"
#include "b2n_manager.h"
#include "block_diag.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "scheduler_hooks.h"
#include "sblock_layout.h"
#include "writer.h"

namespace {

// Reads and sets individual facts about superblocks, such as status, erase and read counts, size
// and addresses, for callers that know only a drive number. Most calls go from the drive number to
// its controller and block control, then through sblock_rec or rdcnt, which check the indexes and
// return null when there is no such entry; getters turn that null into 0 and setters into an error
// or a plain return. A few functions take the block control directly and refresh its totals. The
// rest convert capacities, read life counters or shift the power-on counter for the
// erase-retention test.
block_ctrl *bcp_of(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->blk_ctrl : nullptr;
}

// The superblock's record, or null beyond the table.
BLOCK_PARAM *sblock_rec(xt_u8 dev, xt_u32 s)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !bcp->block_manager.blockTable || s >= bcp->geo.cf->num_blk) return nullptr;
    return &bcp->block_manager.blockTable[s];
}

// The read counters are kept per superblock and then per die, so both indexes are checked before
// the two-step lookup.
xt_u32 *rdcnt(xt_u8 dev, xt_u32 die, xt_u32 s)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !bcp->block_manager.fblock_rdcnt || s >= bcp->geo.cf->num_blk || die >= bcp->geo.num_blk_entrity)
        return nullptr;
    return &bcp->block_manager.fblock_rdcnt[s][die];
}

// count_free_sblocks in sblock_list.cpp tests the same five statuses; a change to one list belongs
// in the other, or the two free totals drift apart.
bool free_status(xt_u8 st)
{
    return st == BS_FREE_BLOCK || st == BS_FREE_BLOCK_ERASED || st == BS_DEALLOCATED_BLOCK ||
           st == BS_RECYCLED_BLOCK || st == BS_SLOW_RECYCLE_BLOCK;
}

// Power-on advance of the erase-retention test per trigger value (2^20 us).
xt_u32 fast_er_delta(xt_u32 value)
{
    // In ticks of 1.048576 s these are 90, 60 and 30 days: 7415771 ticks make about 7776000 s. Any
    // value other than 1 or 2 gets the shortest advance.
    return value == 1 ? 7415771u : value == 2 ? 4943847u : 2471923u;
}

}  // namespace

// Returns 0 for an unknown drive too, which reads the same as superblock 0.
xt_u32 get_super_block_of_pba(xt_u8 dev, xt_u64 pba)
{
    block_ctrl *bcp = bcp_of(dev);
    return bcp ? addr_sblock(&bcp->geo, pba) : 0;
}

xt_u32 get_block_entity_of_pba(xt_u8 dev, xt_u64 pba)
{
    block_ctrl *bcp = bcp_of(dev);
    return bcp ? addr_die_pos(&bcp->geo, pba) : 0;
}

xt_u8 get_status_of_block(xt_u8 dev, xt_u32 s)
{
    const BLOCK_PARAM *b = sblock_rec(dev, s);
    return b ? sblock_status(b) : 0;
}

// DT_COUNT serves as the answer for statuses with no data type. An open superblock counts as empty
// here, not as user data.
xt_u32 block_status2_data_type(xt_u32 status)
{
    switch (status) {
    case BS_FREE_BLOCK: case BS_FREE_BLOCK_ERASED: case BS_OPEN_BLOCK: return DT_EMPTY;
    case BS_DEALLOCATED_BLOCK: case BS_RECYCLING_BLOCK: case BS_RECYCLED_BLOCK: case BS_FAST_RECYCLING_BLOCK:
    case BS_FAST_RECYCLE_BLOCK: case BS_SLOW_RECYCLE_BLOCK: case BS_WAIT_SEAL_BLOCK: return DT_GARBAGE;
    case BS_SYSTEM_BLOCK: return DT_SYSTEM;
    case BS_GROWN_DEFECT: return DT_BB;
    case BS_INVALID_BLOCK: case BS_DATA_LOSS_BLOCK: return DT_COUNT;
    // Any status not named above and not beyond BS_PF_SEALED_USER_BLOCK_TEMP counts as user data,
    // so a new status added in that range lands here unless it gets its own case.
    default: return status > BS_PF_SEALED_USER_BLOCK_TEMP ? DT_COUNT : DT_USER;
    }
}

xt_u16 get_erase_count_of_block(xt_u8 dev, xt_u32 s)
{
    const BLOCK_PARAM *b = sblock_rec(dev, s);
    return b ? b->hotCount : 0;
}

xt_u16 rvn_get_block_hotcnt(xt_u8 dev, xt_u32 s) { return get_erase_count_of_block(dev, s); }

qlmError set_erase_count_of_block(xt_u8 dev, xt_u32 s, xt_u32 count)
{
    BLOCK_PARAM *b = sblock_rec(dev, s);
    if (!b) return ERROR_INVALID_PARAM;
    b->hotCount = (xt_u16)count;
    bcp_of(dev)->block_manager.totalHotCount += count;
    return NO_ERROR;
}

// A result of 0 means either no reads counted or no such die or superblock.
xt_u32 get_read_count_of_block(xt_u8 dev, xt_u32 die, xt_u32 s)
{
    const xt_u32 *c = rdcnt(dev, die, s);
    return c ? *c : 0;
}

qlmError set_read_count_of_block(xt_u8 dev, xt_u32 die, xt_u32 s, xt_u32 count)
{
    xt_u32 *c = rdcnt(dev, die, s);
    if (!c) return ERROR_INVALID_PARAM;
    *c = count;
    return NO_ERROR;
}

// Rises in a straight line from the lower bound at superblock 0 towards the higher bound. With
// bounds 100 and 300 and 1000 superblocks, number 500 gets 100 + 200 * 500 / 1000 = 200.
xt_u32 get_read_disturb_threshold_of_block(xt_u8 dev, xt_u32 s)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // Also keeps the division below from dividing by zero.
    if (!ccp || ccp->cf.num_blk == 0) return 0;
    const xt_u32 lo = __atomic_load_n(&ccp->read_disturb_lower_bound, __ATOMIC_RELAXED),
                 hi = __atomic_load_n(&ccp->read_disturb_higher_bound, __ATOMIC_RELAXED);
    // Multiplying first keeps the fraction, since 200 / 1000 alone would be 0; the product must
    // fit in 32 bits.
    return lo + (hi - lo) * s / ccp->cf.num_blk;
}

xt_u32 tpx_get_blk_size(xt_u8 dev, xt_u32 s)
{
    const BLOCK_PARAM *b = sblock_rec(dev, s);
    return b ? b->total_aval_len : 0;
}

void tpx_set_blk_size(xt_u8 dev, xt_u32 s, xt_u32 len)
{
    BLOCK_PARAM *b = sblock_rec(dev, s);
    if (!b) return;
    // The length is held twice: sealed rows of the superblock listing use this one, open rows use
    // the slot's total. The table is changed even when no slot is found below.
    b->total_aval_len = len;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // A record was found, so the controller exists and needs no check of its own.
    qlm_active_blk *a = ccp->b2n_mgr ? get_act_blk(ccp->b2n_mgr, b->stream, (xt_u16)s, 0) : nullptr;
    if (!a) {
        rvn_log(dev, RVN_EH, PL_WNT, "can't get act blk frm sb %d, str %d\n", s, b->stream);
        return;
    }
    a->total_sblk_sz = len;
}

void tpx_set_blk_size_done(xt_u8 dev, xt_u32 s)
{
    const BLOCK_PARAM *b = sblock_rec(dev, s);
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // The record is tested first because a null one may mean there is no controller to look into.
    // The stream must also be a valid index into act_b2n_list.
    if (!b || !ccp->b2n_mgr || b->stream >= B2N_NUM_STREAMS) return;
    b2n_cmd_ctx *x = &ccp->b2n_mgr->act_b2n_list[b->stream];
    // Clears the low four bits and keeps the high four, so 0x35 becomes 0x30.
    x->b2n_susp_prev &= 0xF0;
    rvn_log(dev, RVN_EH, PL_ACT, "%s, str %d\n", __func__, b->stream);
}

// Data units of an SLC superblock without bad planes: one die in 32 holds parity, so 64 dies count
// as 62. The division comes first, so dies beyond a multiple of 32 add nothing.
xt_u32 tpx_get_generic_slc_blk_size(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return 0;
    return ccp->sw_cfg.number_of_4k_per_plane * ccp->cf.num_slc_pg * ccp->cf.num_sw_pl *
           (ccp->sw_cfg.num_blk_entrity / 32) * 31;
}

xt_u64 rvn_get_sys_pba(xt_u32 dev, xt_u64 sblock, xt_u32 off)
{
    // The range is checked before the cast to 8 bits; otherwise drive 256 would turn into drive 0.
    block_ctrl *bcp = dev < QLM_MAX_DRIVES ? bcp_of((xt_u8)dev) : nullptr;
    if (!bcp || sblock >= bcp->geo.cf->num_blk) return RVN_PBA_MASK;
    rb_mentry me{};
    // The lookup starts from the superblock's first valid PBA, and off is passed along for
    // rvn_get_pba to resolve in SLC, uncompressed mode.
    me.entry.pba = get_first_valid_pba_sblock(bcp, (xt_u32)sblock) & RVN_PBA_MASK;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = dev;
    pos.off = off;
    pos.b2n_pba = 0;
    pos.map_entry = &me;
    pos.io_mode.comp_stream = 0;
    pos.io_mode.slc_mode = 1;
    pos.io_mode.comp_io = 0;
    qlmError st = NO_ERROR;
    return rvn_get_pba(&pos, &st).pba;
}

// Recounts free and grown-defect superblocks from 2 up and stores both totals; a superblock in any
// other status is in neither.
void total_retired_blk(block_ctrl *bcp)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u16 free_cnt = 0, retired = 0;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const xt_u8 st = sblock_status(&bm->blockTable[s]);
        if (free_status(st)) free_cnt++;
        else if (st == BS_GROWN_DEFECT) retired++;
    }
    bcp->total_free_blk = free_cnt;
    bcp->total_retired_blk = retired;
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: total_free_blk %d, total_retired_blk %d \n", __func__, free_cnt, retired);
}

xt_u32 get_bad_block_num(block_ctrl *bcp)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    // The per-die bad block counts may not be allocated, which reads as no bad blocks.
    if (!bm->rsvBad_tail) return 0;
    xt_u32 n = 0;
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) n += bm->rsvBad_tail[d];
    return n;
}

// Returns the total after the addition, so a count of 0 just reads it.
xt_u32 add_and_return_ele_num(xt_u8 dev, xt_u32 count)
{
    block_ctrl *bcp = bcp_of(dev);
    return bcp ? (xt_u32)qlm_atomic_add_return((xt_32)count, &bcp->block_manager.err_log_entry_cnt) : 0;
}

// Turns 4 KiB units into decimal gigabytes: 250000000 units give 1000, then 1024 after the 128 /
// 125 step. Each division truncates, so fewer than 250000 units give 0.
xt_u64 capacity_gbytes(xt_u64 units_4k) { return units_4k * 4 / 1000000 * 128 / 125; }

void print_capacity(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    // Besides printing, this refreshes card_capacity from the write manager; without one the
    // stored value is written back unchanged.
    const xt_u64 cap = ccp && ccp->write_mgr ? internal_get_card_size(ccp->write_mgr) : bcp->card_capacity;
    unsigned long flags;
    linux_spin_lock_irqsave(&bcp->card_capacity_mutex, &flags);
    bcp->card_capacity = (xt_u32)cap;
    linux_spin_unlock_irqrestore(&bcp->card_capacity_mutex, flags);
    BLK_LOG(bcp, RVN_BLK, PL_DBG_0, "Number of super-blocks: %d, total cpcty is %d GBytes, 4k unit %x\n",
            bcp->block_manager.numOfSuperBlock, (xt_u32)capacity_gbytes(cap), (xt_u32)cap);
}

xt_u32 get_reg_board_type(void) { return 0x10005C; }

qlmError vu_get_life_cnt_info(xt_u8 dev, xt_u32 type, xt_u32 *w0, xt_u32 *w1, xt_u32 *w2, xt_u32 *w3)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !w0 || !w1 || !w2 || !w3) return ERROR_INVALID_PARAM;
    // Type 0 is answered from the counters in memory; any other type is read through the device
    // handle.
    if (type == 0) {
        const BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
        *w0 = bm->lifeCountInfo.totalLifeCount;
        *w1 = bm->lifeCountInfo.lifeACount;
        *w2 = bm->lifeCountInfo0n1Max.totalLifeCount;
        *w3 = bm->lifeCountInfo0n1Max.lifeACount;
        return NO_ERROR;
    }
    xt_u32 words[4] = {};
    // The four outputs are written whatever this returns, so the caller must check the result
    // before using them.
    const int r = qlm_lifecnt_read(ccp->dev_handle, type, words);
    *w0 = words[0];
    *w1 = words[1];
    *w2 = words[2];
    *w3 = words[3];
    return (qlmError)r;
}

void rvn_trigger_fast_er(xt_u8 dev, xt_u32 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    if (value == 0) {
        // Puts back the counter saved when the test was triggered, which also drops any power-on
        // time gained since then.
        qlm_sync_set_32bit(&bm->power_on_hours, ccp->poh_store);
        rvn_log(dev, RVN_BLK, PL_ACT, "disable fast er\n");
    } else {
        const xt_u32 delta = fast_er_delta(value);
        // Must be saved before the addition below, or value 0 could not undo the advance.
        ccp->poh_store = __atomic_load_n(&bm->power_on_hours, __ATOMIC_RELAXED);
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: current poh %d, delta %d\n", __func__,
                ccp->scheduler ? poh_to_month(ccp->scheduler) : 0, delta);
        __atomic_fetch_add(&bm->power_on_hours, delta, __ATOMIC_RELAXED);
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: adjusted poh %d\n", __func__,
                ccp->scheduler ? poh_to_month(ccp->scheduler) : 0);
    }
    // Both turning the test on and turning it off change the counter, so each is followed by a
    // checkpoint when there is a manager to take it.
    if (ccp->pfp_mgr) start_checkpoint(ccp->pfp_mgr);
}

void rvn_monitor_fast_er(xt_u8) {}

void check_recycler_fifo(void) {}
