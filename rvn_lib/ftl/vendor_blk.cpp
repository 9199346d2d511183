// Vendor block queries and commands; see vendor_blk.h.
#include "vendor_blk.h"

#include <cstring>

#include "b2n_manager.h"
#include "bbd_scan.h"
#include "block.h"
#include "flashmanager.h"
#include "free.h"
#include "page_table.h"
#include "writer.h"
#include "address.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_api.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"

namespace {

// A non-null result proves that the controller, its block control and the block table exist;
// callers rely on this when they use the controller without a test of its own.
block_ctrl *bcp_of(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl && ccp->blk_ctrl->block_manager.blockTable ? ccp->blk_ctrl : nullptr;
}

// Bits needed to number x items.
xt_u8 bits(xt_u32 x)
{
    // Rounds up: 5 items need 3 bits, 8 also need 3 and 9 need 4, while 0 and 1 need none. The
    // 64-bit shift keeps the comparison valid up to 32 bits.
    xt_u8 b = 0;
    while (x > 1 && (1ull << b) < x) b++;
    return b;
}

// The active-block slot of the stream's current write unit, or null.
const qlm_active_blk *active_slot(rvn_controller *ccp, xt_u32 stream)
{
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream >= B2N_NUM_STREAMS) return nullptr;
    // The block number is checked against the geometry, so callers can index with it or pass it on
    // directly.
    const qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, (xt_u8)stream, 0, 1);
    return a && a->blk_id < ccp->cf.num_blk ? a : nullptr;
}

} // namespace

// Fills the geometry from the board configuration: groups are software groups times channels,
// parallel units are the planes of the LUNs of a group, and a chunk is one block. Without a
// controller the structure is left untouched.
void geometry_collect_nand_info(xt_u8 dev, nvme_geometry *g)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !g) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 grp = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    const xt_u32 pu = (xt_u32)cf->num_ce * cf->num_lun * cf->num_hw_pl;
    const xt_u32 units = ccp->sw_cfg.number_of_4k_per_plane;
    g->lbaf_grp_len = bits(grp);
    // The widths are added per address field rather than taken from the product: 3 CEs and 5 LUNs
    // need 2 + 3 = 5 bits, although their 15 combinations would fit in 4.
    g->lbaf_pu_len = (xt_u8)(bits(cf->num_ce) + bits(cf->num_lun) + bits(cf->num_hw_pl));
    g->lbaf_chk_len = bits(cf->num_blk);
    g->lbaf_lba_len = (xt_u8)(bits(cf->num_pg) + bits(units));
    g->mccap = 0;
    g->wit = 0;
    g->num_grp = (xt_u16)grp;
    g->num_pu = (xt_u16)pu;
    g->num_chk = cf->num_blk;
    // Chunk size in 4K units: the units of one plane page times the pages of a block.
    g->clba = units * cf->num_pg;
    g->ws_min = 1;
    g->mw_cunits = 0;
    g->maxoc = 3;
    g->maxocpu = 0;
    // The optimal write size and the timings depend on the NAND type. For a type not listed, these
    // fields keep what the caller had in them.
    if (cf->nand_type == 1) {
        g->ws_opt = 24;
        g->trdt = 90000, g->trdm = 135000, g->twrt = 3200000, g->twrm = 4500000, g->tcrst = 10000000,
        g->tcrsm = 10000000;
    } else if (cf->nand_type == 2) {
        g->ws_opt = 32;
        g->trdt = 75000, g->trdm = 120000, g->twrt = 880000, g->twrm = 1000000, g->tcrst = 15000000,
        g->tcrsm = 15000000;
    } else {
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: nand type is not recognized, new cfg may need to add:%d\n", __func__,
                cf->nand_type);
    }
}

void get_nand_cfg(xt_u8 dev, xt_u32 nand_cfg[VU_NAND_CFG_WORDS])
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !nand_cfg) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    // The position of a value is its meaning to the caller, and the log lines below use the same
    // indices, so entries must not be reordered.
    const xt_u32 v[VU_NAND_CFG_WORDS] = {0, 2, 1, cf->nand_type, cf->num_ch, cf->num_ce, cf->num_lun, cf->num_hw_pl,
                                         cf->num_blk, cf->num_pg, 1u << cf->hw_off_pl};
    memcpy(nand_cfg, v, sizeof v);
    rvn_log(dev, RVN_BLK, PL_ACT, "nand_type:0x%x\n", v[3]);
    rvn_log(dev, RVN_BLK, PL_ACT, "ch cnt:   0x%x\n", v[4]);
    rvn_log(dev, RVN_BLK, PL_ACT, "ce cnt:   0x%x\n", v[5]);
    rvn_log(dev, RVN_BLK, PL_ACT, "lun cnt:  0x%x\n", v[6]);
    rvn_log(dev, RVN_BLK, PL_ACT, "plane cnt:0x%x\n", v[7]);
    rvn_log(dev, RVN_BLK, PL_ACT, "blk cnt:  0x%x\n", v[8]);
    rvn_log(dev, RVN_BLK, PL_ACT, "page cnt: 0x%x\n", v[9]);
    rvn_log(dev, RVN_BLK, PL_ACT, "offset cnt: 0x%x\n", v[10]);
    rvn_log(dev, RVN_BLK, PL_ACT, "qlm_board_nand_type Info:\n");
    // One row of the configuration dump. The value is widened so that members of different widths
    // share one table; group_end puts an empty line after the row.
    struct field {
        const char *name;
        xt_u64 value;
        bool group_end;
    };
    const field fields[] = {
        {"num_blk", cf->num_blk, false},         {"num_pg", cf->num_pg, false},
        {"num_lun", cf->num_lun, false},         {"num_ce", cf->num_ce, false},
        {"num_ch", cf->num_ch, false},           {"num_hw_pt", cf->num_hw_pt, false},
        {"num_hw_pl", cf->num_hw_pl, false},     {"num_of", cf->num_of, false},
        {"num_sw_gr", cf->num_sw_gr, false},     {"num_sw_ch", cf->num_sw_ch, false},
        {"num_sw_pl", cf->num_sw_pl, true},      {"sw_off_blk", cf->sw_off_blk, false},
        {"sw_off_pg", cf->sw_off_pg, false},     {"sw_off_lu", cf->sw_off_lu, false},
        {"sw_off_ce", cf->sw_off_ce, false},     {"sw_off_gr", cf->sw_off_gr, false},
        {"sw_off_ch", cf->sw_off_ch, false},     {"sw_off_pl", cf->sw_off_pl, true},
        {"hw_off_blkh", cf->hw_off_blkh, false}, {"hw_off_blk", cf->hw_off_blk, false},
        {"hw_off_pg", cf->hw_off_pg, false},     {"hw_off_lu", cf->hw_off_lu, false},
        {"hw_off_ce", cf->hw_off_ce, false},     {"hw_off_ch", cf->hw_off_ch, false},
        {"hw_off_pt", cf->hw_off_pt, false},     {"hw_off_pl", cf->hw_off_pl, true},
        {"sw_mask_blk", cf->sw_mask_blk, false}, {"sw_mask_pg", cf->sw_mask_pg, false},
        {"sw_mask_lu", cf->sw_mask_lu, false},   {"sw_mask_ce", cf->sw_mask_ce, false},
        {"sw_mask_gr", cf->sw_mask_gr, false},   {"sw_mask_ch", cf->sw_mask_ch, false},
        {"sw_mask_pl", cf->sw_mask_pl, true},    {"hw_mask_blk", cf->hw_mask_blk, false},
        {"hw_mask_pg", cf->hw_mask_pg, false},   {"hw_mask_lu", cf->hw_mask_lu, false},
        {"hw_mask_ce", cf->hw_mask_ce, false},   {"hw_mask_ch", cf->hw_mask_ch, false},
        {"hw_mask_lp", cf->hw_mask_lp, false},   {"hw_mask_pt", cf->hw_mask_pt, false},
        {"hw_mask_pl", cf->hw_mask_pl, false},   {"hw_mask_of", cf->hw_mask_of, true},
        {"nand_type", cf->nand_type, false},     {"board_type", cf->board_type, false},
    };
    for (const field &f : fields)
        rvn_log(dev, RVN_BLK, PL_ACT, "    %-21s:0x%x\n%s", f.name, (xt_u32)f.value, f.group_end ? "\n" : "");
    rvn_log(dev, RVN_BLK, PL_ACT, "    card_cpcty        :0x%x\n", cf->card_capacity);
    rvn_log(dev, RVN_BLK, PL_ACT, "    %-21s:0x%x\n", "die_remap", cf->die_remap);
    rvn_log(dev, RVN_BLK, PL_ACT, "    %-21s:0x%x\n", "page_data_unit", cf->page_data_unit);
    rvn_log(dev, RVN_BLK, PL_ACT, "    %-21s:0x%x\n", "free_block_fifo_size", cf->free_block_fifo_size);
    rvn_log(dev, RVN_BLK, PL_ACT, "    b17_logic_page_num \t:0x%x\n", cf->b17_logic_page_num);
    rvn_log(dev, RVN_BLK, PL_ACT, "    %-21s:0x%x\n", "image_rev", cf->image_rev);
}

xt_u32 get_cp_info(xt_u8 dev, xt_u64 databuf[VU_CP_INFO_WORDS])
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->pfp_mgr || !databuf) return 0;
    // The second copy of a checkpoint page is addressed one channel further on, which is one step
    // of the channel field in the address.
    const xt_u64 mirror = 1ull << ccp->cf.sw_off_ch;
    // Previous page first, then the current one, each followed by its copy. The return value is 0
    // with or without data, so it does not tell the caller whether the buffer was filled.
    databuf[0] = ccp->pfp_mgr->last_bpage_pba;
    databuf[1] = ccp->pfp_mgr->last_bpage_pba + mirror;
    databuf[2] = ccp->pfp_mgr->bpage_pba;
    databuf[3] = ccp->pfp_mgr->bpage_pba + mirror;
    return 0;
}

// Erases one free superblock on all its dies and waits for the end. The address may point anywhere
// inside the superblock, since just its block field is used.
qlmError rvn_vu_erase_sblock(xt_u8 dev, xt_u64 pba, xt_u8 slc_mode)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp) return ERROR_INVALID_PARAM;
    const xt_u32 sblock = (xt_u32)((pba >> ccp->cf.sw_off_blk) & ccp->cf.sw_mask_blk);
    // Erasing a superblock that holds data or belongs to a stream, the
    // recycler or the system area would lose what it holds.
    if (sblock < 2 || sblock >= bcp->block_manager.numOfSuperBlock) return ERROR_INVALID_PARAM;
    const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[sblock]);
    // Free superblocks, erased or not, are accepted; anything else is refused and logged with its
    // status.
    if (st != BS_FREE_BLOCK && st != BS_FREE_BLOCK_ERASED) {
        rvn_log(dev, RVN_BLK, PL_WNT, "erase sblock: 0x%x refused, status %d\n", sblock, st);
        return ERROR_INVALID_PARAM;
    }
    // One erase call covers a group of dies, so the loop steps by the group size: with a group of
    // 4 it visits dies 0, 4, 8 and so on. A size of 0 counts as 1, as the loop would not advance
    // otherwise.
    const xt_u32 step = ccp->erase_group ? ccp->erase_group : 1;
    for (xt_u32 d = 0; d < ccp->sw_cfg.number_of_die; d += step) {
        xt_u8 refused = 0;
        (void)erase_block_to(bcp, (xt_u16)sblock, (xt_u16)d, 0, slc_mode, &refused);
    }
    // The requests are already queued here. The wait that follows polls the pending count of the
    // whole block control, so other erases in flight prolong it; a device freeze ends it early.
    rvn_log(dev, RVN_BLK, PL_ACT, "erase sblock: 0x%x begin......\n", sblock);
    while (qlm_atomic_read(&bcp->erase_pending_count) > 0 && !qlm_atomic_read(&ccp->flag_dev_freeze)) qlm_usleep(500);
    rvn_log(dev, RVN_BLK, PL_ACT, "erase sblock: 0x%x finished\n", sblock);
    // Says that the erases were requested and the wait is over. A refused die or a wait cut short
    // by a freeze is not reported.
    return NO_ERROR;
}

// A non-zero mode turns the scrambler off and 0 restores it; the setting acts on the drive as a
// whole and lasts until the next call.
void set_read_mode(xt_u8 dev, xt_u32 mode)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp) return;
    if (mode)
        qlm_scrambler_dis(bcp);
    else
        qlm_scrambler_restore(bcp);
}

// Lists the superblocks waiting in the erase queue, the wear-levelling queue and the SLC erase
// queue, in that order. Word 0 receives the number of entries stored after it.
qlmError rvn_vu_get_free_block(xt_u8 dev, xt_u32 *buf, xt_u32 max_words)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !buf || max_words < 1) return ERROR_INVALID_PARAM;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const qlm_blk_fifo &f = bm.blk_fifo;
    xt_u32 n = 0;
    // Goes on counting when the buffer is full but stops storing; the count is cut to the stored
    // entries at the end.
    auto put = [&](xt_u32 v) {
        if (1 + n < max_words) buf[1 + n] = v;
        n++;
    };
    auto walk = [&](xt_u32 q) {
        // The queues are linked through slot indices. The walk ends at the queue's count or at an
        // index outside the slot table, so a bad link cannot lead it out of bounds.
        xt_u16 i = f.blk_que[q].head;
        for (xt_u32 k = 0; k < f.blk_que[q].cnt && i < RVN_ACT_BLK_SLOTS; k++, i = f.blk_elem[i].next)
            put(f.blk_list[i].blk_id);
    };
    unsigned long flags;
    // One lock hold covers the three queues, so a superblock that moves between them is not listed
    // twice or missed. Interrupts are off meanwhile, which is why nothing is logged inside.
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags);
    walk(ERASE_FIFO);
    const FIFO &wl = bm.freeWLBlockFifo;
    // The queue is a ring: with 4 entries from position 6 in a ring of 8, the positions read are
    // 6, 7, 0 and 1. The test of m_size keeps the modulo from dividing by zero.
    for (xt_u32 k = 0; k < wl.m_cnt && wl.m_size; k++) put(wl.m_array ? wl.m_array[(wl.m_from + k) % wl.m_size] : 0);
    walk(SLC_ERASE_FIFO);
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
    // With room for 4 words and 10 blocks queued, the answer is 3, the entries that really are in
    // the buffer.
    buf[0] = n < max_words ? n : max_words - 1;
    return NO_ERROR;
}

// Lists the sealed superblocks by wear-levelling tag. Words 0 and 1 take the hot and cold counts
// and the block numbers follow, hot ones first, so the caller splits the list at the hot count.
qlmError rvn_vu_get_wl_blocks(xt_u8 dev, xt_u32 *buf, xt_u32 max_words)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !buf || max_words < 2) return ERROR_INVALID_PARAM;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    // The smaller of the two limits keeps the scan inside both the superblocks in use and the NAND
    // geometry.
    const xt_u32 top = bm.numOfSuperBlock < bcp->geo.cf->num_blk ? bm.numOfSuperBlock : bcp->geo.cf->num_blk;
    xt_u32 h = 0, c = 0, at = 2;
    for (int hot = 1; hot >= 0; hot--) {
        // The first two superblocks are left out, as they are in the erase and double-program
        // commands.
        for (xt_u32 s = 2; s < top; s++) {
            const BLOCK_PARAM &b = bm.blockTable[s];
            if (b.wl_tag != hot || sblock_status(&b) != BS_SEALED_BLOCK || b.rsvd0 == 0xFFFFFF) continue;
            // Counting and logging go on when the buffer is full, so the two counts can add up to
            // more than the numbers stored.
            if (at < max_words) buf[at++] = s;
            rvn_log(dev, RVN_BLK, PL_ACT, hot ? "%s: wl hot block %d\n" : "%s: wl cold block %d\n", __func__, s);
            (hot ? h : c)++;
        }
    }
    buf[0] = h;
    buf[1] = c;
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: wl hot blk count:%d, wl cold block %d\n", __func__, h, c);
    return NO_ERROR;
}

qlmError rvn_vu_set_wl_blocks_hot_cold(xt_u8 dev, xt_u32 blk, xt_u32 type)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || blk <= 2 || blk >= bcp->block_manager.numOfSuperBlock || blk >= bcp->geo.cf->num_blk) {
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: block number is: %d, it is invalid\n", __func__, blk);
        return ERROR_INVALID_MID;
    }
    // Just 1 (hot) and 0 (cold) change the tag; another type is accepted without effect.
    if (type == 1) bcp->block_manager.blockTable[blk].wl_tag = 1;
    if (type == 0) bcp->block_manager.blockTable[blk].wl_tag = 0;
    return NO_ERROR;
}

xt_u32 rvn_vu_set_capacitor_threshold(xt_u8 dev, xt_u32 threshold, xt_u32 interval)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->scheduler) return 0;
    rvn_scheduler *sch = ccp->scheduler;
    // The capacitor check of the scheduler's pass reads and sets these
    // figures: they change between two passes, under the pass lock.
    linux_mutex_lock(&sch->scheduler_mutex);
    sch->cap_threshold = threshold;
    // The card holds its own copy of the threshold when it measures by itself, so both are updated
    // together.
    if (sch->hw_cap_detect_enable) qlm_capacitor_issue(ccp->dev_handle, 1, threshold);
    // Shorter intervals leave the present one in place; 15 seconds is also the floor that
    // capacitor_check_state enforces.
    if (interval > 14) {
        sch->cap_poll_interval = interval;
        sch->cap_time = __atomic_load_n(&sch->time_1sec, __ATOMIC_RELAXED) / interval;
    }
    linux_mutex_unlock(&sch->scheduler_mutex);
    return 0;
}

xt_u32 rvn_vu_get_capacitor_threshold(xt_u8 dev, xt_u32 *threshold, xt_u32 *interval)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->scheduler) return 0;
    rvn_scheduler *sch = ccp->scheduler;
    // The same lock as in the setter, so threshold and interval belong together and are not half
    // of an update.
    linux_mutex_lock(&sch->scheduler_mutex);
    if (threshold) *threshold = sch->cap_threshold;
    if (interval) *interval = sch->cap_poll_interval;
    linux_mutex_unlock(&sch->scheduler_mutex);
    return 0;
}

xt_u32 rvn_vu_set_tbw_endurance(xt_u8 dev, xt_u32 threshold)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // Read and written without a lock: the value stands alone, so an atomic access without
    // ordering is enough.
    if (ccp && ccp->blk_ctrl) __atomic_store_n(&ccp->blk_ctrl->wl_target_endurance, threshold, __ATOMIC_RELAXED);
    return 0;
}

xt_u32 rvn_vu_get_tbw_endurance(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl ? __atomic_load_n(&ccp->blk_ctrl->wl_target_endurance, __ATOMIC_RELAXED) : 0;
}

xt_u32 rvn_vu_set_available_spare(xt_u8 dev, xt_u32 set_flag, xt_u32 available_spare_val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return 0;
    ccp->blk_ctrl->vu_available_spare_flag = set_flag;
    ccp->blk_ctrl->vu_available_spare_val = available_spare_val;
    return 0;
}

xt_u64 vu_get_last_pba(xt_u8 dev, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    const qlm_active_blk *a = active_slot(ccp, stream);
    if (!a) {
        rvn_log(dev, BLK_ERH, PL_ACT, "%s: active_blk: 0x%x fll.\n", __func__, 0xFFFFFFFFu);
        // The failure value has its low 32 bits set, unlike the 64-bit all-ones of
        // vu_get_sblock_last_pba; callers have to compare with the right one.
        return 0xFFFFFFFFu;
    }
    return get_last_pba(ccp->blk_ctrl, a->blk_id);
}

xt_u32 vu_get_act_block(xt_u8 dev, xt_u32 stream)
{
    const qlm_active_blk *a = active_slot(rvn_get_ctrl(dev), stream);
    return a ? a->blk_id : 0xFFFFFFFFu;
}

xt_u32 vu_get_max_block_num(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->cf.num_blk : 0;
}

xt_u64 vu_get_sblock_last_pba(xt_u8 dev, xt_u32 sblock)
{
    block_ctrl *bcp = bcp_of(dev);
    // All ones marks an unknown drive or a superblock number outside the geometry; the bound also
    // comes before the number is narrowed to 16 bits.
    if (!bcp || sblock >= bcp->geo.cf->num_blk) return ~0ull;
    return get_last_pba(bcp, (xt_u16)sblock);
}

xt_u32 vu_get_read_retry_count(xt_u8 dev)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp) return 0;
    // The counter sits unaligned in the packed block manager: read its bytes.
    xt_32 n = 0;
    std::memcpy(&n, &bcp->block_manager.soft_read_recover_cnt, sizeof n);
    return (xt_u32)n;
}

void set_dr_eer_cnt(xt_u8 dev, xt_u32 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp && ccp->blk_ctrl) ccp->blk_ctrl->dr_eer_cnt_threshold = value;
}

xt_u32 get_dr_eer_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl ? ccp->blk_ctrl->dr_eer_cnt_threshold : 0;
}

// Non-zero once the superblock's early_blk_switch_flag is set. An unknown drive or number also
// reads as 0, the same as a block without the flag.
xt_u8 rvn_is_prog_err_blk(xt_u8 dev, xt_u32 sblock)
{
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || sblock >= bcp->geo.cf->num_blk) return 0;
    return __atomic_load_n(&bcp->block_manager.blockTable[sblock].early_blk_switch_flag, __ATOMIC_RELAXED);
}

void rvn_inc_prog_err_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    // The count after the addition is taken from the same atomic step, so concurrent callers log
    // different numbers.
    const xt_32 n = qlm_atomic_add_return(1, &ccp->blk_ctrl->pending_prg_err_blk_cnt);
    rvn_log(dev, RVN_BLK, PL_ACT, "%s, pending prog eor cnt %d\n", __func__, n);
}

void rvn_dec_prog_err_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    qlm_atomic_t *c = &ccp->blk_ctrl->pending_prg_err_blk_cnt;
    // A failed exchange stores the current count here, so the loop retries with a fresh value and
    // stops if that has reached 0.
    xt_32 before = qlm_atomic_read(c);
    // Takes one away only while the count is above 0, also against a
    // concurrent decrement.
    while (before > 0 && !__atomic_compare_exchange_n(&c->counter, &before, before - 1, false, __ATOMIC_SEQ_CST,
                                                      __ATOMIC_SEQ_CST)) {
    }
    // The second number is a new read; with other callers active it need not be one less than the
    // first.
    rvn_log(dev, RVN_BLK, PL_ACT, "%s, pending prog eor cnt before %d, now %d\n", __func__, before,
            qlm_atomic_read(c));
}

void rvn_clear_prog_err_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp && ccp->blk_ctrl) qlm_atomic_set(&ccp->blk_ctrl->pending_prg_err_blk_cnt, 0);
}

xt_u32 rvn_get_prog_err_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl ? (xt_u32)qlm_atomic_read(&ccp->blk_ctrl->pending_prg_err_blk_cnt) : 0;
}

#define REG_HW_FLUSH 0x101028u

void disable_hw_flush(xt_u8 dev, xt_u8 disable)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    const xt_u32 v = qlm_reg_read(ccp->dev_handle, REG_HW_FLUSH);
    // Bit 0 set means disabled; the other bits are written back as they were read.
    qlm_reg_write(ccp->dev_handle, REG_HW_FLUSH, disable ? (v | 1u) : (v & ~1u));
}

// ---- Stream positions ------------------------------------------------------

namespace {

// Ends the polling loops below, as a frozen device may not complete what they wait for.
bool frozen(rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

// The system stream programs whole pages: an append point inside a page
// moves on to the next page boundary of its channel (two planes on NAND
// type 5), in the card's 40-bit address space.
xt_u64 sys_stream_round(rvn_controller *ccp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    // An address with its low four bits clear is taken as a page start and returned unchanged.
    if (!(pba & 0xF)) return pba;
    rvn_log(ccp->rvn_devID, BLK_ERH, PL_ACT, "debug next pba %llx\n", (unsigned long long)pba);
    const xt_u32 low = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
    // Steps one page unit on and clears the bits below the boundary: with a page unit of 16 and a
    // boundary at bit 4, 0x25 becomes 0x35 and then 0x30. The last mask drops a carry out of the
    // 40 bits.
    return ((pba + cf->page_data_unit) & ~((1ull << low) - 1)) & ((1ull << 40) - 1);
}

// The open slot of the stream in the active-block list, or null.
const qlm_active_blk *open_slot_of(block_ctrl *bcp, xt_u32 stream)
{
    const qlm_blk_fifo &f = bcp->block_manager.blk_fifo;
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
        if (f.blk_list[i].stream == stream && f.blk_list[i].status == BS_ACTIVE_BLOCK) return &f.blk_list[i];
    return nullptr;
}

} // namespace

// Finds where the stream will write next: from its active write unit to the active-block slot,
// from there to the superblock, then to a position inside it. A non-zero type asks for the
// committed position, 0 for the append point.
xt_u64 vu_get_next_pba(xt_u8 dev, xt_u32 stream, xt_u32 type, qlmError *status)
{
    // Stands in when the caller passes no status, so the code below can store one without testing.
    qlmError dummy;
    if (!status) status = &dummy;
    *status = NO_ERROR;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !ccp->b2n_mgr || stream >= B2N_NUM_STREAMS) {
        *status = ERROR_INVALID_PARAM;
        return 0;
    }
    const qlm_board_nand_type *cf = &ccp->cf;
    b2n_cmd_ctx *c = &ccp->b2n_mgr->act_b2n_list[stream];
    xt_u16 wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
    // Between two write units the stream can briefly have none. Up to four pauses of 50 ms, 200 ms
    // together, are allowed before this is reported as an error.
    for (int tries = 1; wid == B2N_NO_WID && tries < 5; tries++) {
        qlm_msleep(50);
        wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
    }
    rvn_log(dev, BLK_ERH, PL_ACT, "%s: active_wid: 0x%x\n", __func__, wid);
    if (wid == B2N_NO_WID) {
        *status = ERROR_UNKNOWN;
        return 0;
    }
    // For the system stream the slot marked active decides, ahead of the write unit's block. If no
    // slot is open, the general path below is taken.
    if (stream == RVN_SYS_STREAM) {
        if (const qlm_active_blk *o = open_slot_of(bcp, stream)) {
            const qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, (xt_u8)stream, o->blk_id, 0);
            rvn_log(dev, BLK_ERH, PL_ACT, "get ap pba of sblock %d\n", o->blk_id);
            // The buffer-to-NAND manager's slot is preferred; the append point in the block list
            // serves when the manager has none for this superblock.
            const xt_u64 pba = sys_stream_round(ccp, a ? a->append_PBA : o->append_PBA);
            rvn_log(dev, BLK_ERH, PL_ACT, "blk: %d, base_pba: 0x%llx, pba: 0x%llx, tblock: %d\n", o->blk_id,
                    (unsigned long long)get_first_pba(bcp, o->blk_id), (unsigned long long)pba, o->blk_id);
            return pba;
        }
    }
    // Masking equals a modulo only while B2N_RING is a power of two.
    const xt_u16 idx = __atomic_load_n(&c->block_idx[wid & (B2N_RING - 1)], __ATOMIC_ACQUIRE);
    // The ring entry and then the block number in the slot are both checked before use, as either
    // can hold a value that names nothing.
    if (idx >= RVN_ACT_BLK_SLOTS) {
        *status = ERROR_UNKNOWN;
        return 0;
    }
    const xt_u16 blk = bcp->block_manager.blk_fifo.blk_list[idx].blk_id;
    if (blk >= cf->num_blk) {
        *status = ERROR_UNKNOWN;
        return 0;
    }
    const xt_u64 base = get_first_pba(bcp, blk);
    xt_u64 pba;
    if (type) {
        xt_u32 head = 0;
        const xt_u32 off = get_block_commit_len(bcp, blk, &head, 0);
        rvn_log(dev, BLK_ERH, PL_ACT, "%s: blk_commited_offset: 0x%x\n", __func__, off);
        // The committed length is a count of units, so pba_shift converts it into an address
        // instead of a plain addition to the base.
        pba = pba_shift(bcp, base, off);
    } else {
        const qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, (xt_u8)stream, blk, 0);
        rvn_log(dev, BLK_ERH, PL_ACT, "get ap pba of sblock %d\n", blk);
        // Without a slot for this superblock the address returned is all ones, and the adjustments
        // below are skipped.
        pba = a ? __atomic_load_n(&a->append_PBA, __ATOMIC_RELAXED) : ~0ull;   // moved by the buffer-to-NAND thread
        if (a && stream == RVN_SYS_STREAM) pba = sys_stream_round(ccp, pba);
        // An append point in page 0 of the superblock is reported as page 1 for this stream.
        if (a && stream == 1 && ((pba >> cf->sw_off_pg) & cf->sw_mask_pg) == 0) pba += 1ull << cf->sw_off_pg;
    }
    rvn_log(dev, BLK_ERH, PL_ACT, "blk: %d, base_pba: 0x%llx, pba: 0x%llx, tblock: %d\n", blk,
            (unsigned long long)base, (unsigned long long)pba, blk);
    return pba;
}

void vu_flush_single_stream(xt_u8 dev, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->write_mgr || stream >= B2N_NUM_STREAMS) return;
    // Padding is requested first, then the status is polled every millisecond until the stream
    // reports success. A freeze also ends the wait, and the caller is not told which of the two
    // happened.
    flush_single_stream_padding(ccp->write_mgr, (xt_u8)stream);
    while (flush_single_stream_check_status(ccp->write_mgr, (xt_u8)stream) != NO_ERROR && !frozen(ccp))
        qlm_usleep(1000);
}

// ---- Double-program test ---------------------------------------------------

namespace {

// One program of the test and its wait; the units the submit reported.
xt_u32 double_program_once(rvn_controller *ccp, xt_u8 *buf, xt_u64 pba, xt_u32 len, xt_u8 slc, xt_u8 value,
                           qlmError *status)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u32 sblock = addr_sblock(&bcp->geo, pba), die = addr_phy_die_pos(&bcp->geo, pba);
    // Both indices have been checked against the geometry by double_program_one_chunk_data.
    const xt_u8 bad = bcp->block_manager.fblock[sblock][die].bad_bitmap;
    rvn_log(dev, RVN_PF, PL_ACT, "issue double program 1, pba %x, value %x, bd pl msk %x\n", (xt_u32)pba, value, bad);
    // Reset before the submit, so that the status read after the wait does not come from an
    // earlier write.
    qlm_atomic_set(&pmp->cmpl_status, NO_ERROR);
    // The return value is either the number of units submitted or ERROR_ACT_IS_FULL. The second is
    // turned into a status, and into 0 units at the end.
    const xt_u32 n = pf_direct_write_submit(pmp, reinterpret_cast<xt_u32 *>(buf), nullptr, 0xFFFFFFFF, pba, len, 0xFF,
                                            0, 0, slc, ccp, direct_wr_cmpl_cb);
    while (!direct_write_finished(ccp->flash_mgr) && !frozen(ccp)) qlm_usleep(1000);
    *status = n == ERROR_ACT_IS_FULL ? ERROR_ACT_IS_FULL : (qlmError)qlm_atomic_read(&pmp->cmpl_status);
    rvn_log(dev, RVN_PF, PL_ACT,
            "double program 1, pba:0x%xh, first pba:0x%x, data len:%d, slc: %d, rand_num: %d, sblock 0x%x, sblock "
            "stream 0x%x, cmpl sta %x\n",
            (xt_u32)pba, (xt_u32)pba, n, slc, value, sblock, bcp->block_manager.blockTable[sblock].stream, *status);
    return n == ERROR_ACT_IS_FULL ? 0 : n;
}

} // namespace

// Programs one page unit, or a full program pass, with a repeated random byte at the given
// address. Returns the units submitted; 0 goes with an error status when a check fails or the
// submit is refused.
xt_u32 double_program_one_chunk_data(xt_u8 dev, xt_u64 pba, qlmError *status)
{
    qlmError dummy;
    if (!status) status = &dummy;
    *status = NO_ERROR;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    block_ctrl *bcp = bcp_of(dev);
    if (!bcp || !ccp->pfp_mgr || !ccp->flash_mgr || !ccp->write_mgr) {
        *status = ERROR_UNKNOWN;
        return 0;
    }
    const qlm_board_nand_type *cf = &ccp->cf;
    const blk_geom *g = &bcp->geo;
    const xt_u32 pdu = cf->page_data_unit ? cf->page_data_unit : 1;
    // Rounds down to the start of the page unit: with a unit of 4, 0x1236 becomes 0x1234.
    pba -= pba % pdu;
    xt_u32 len = pdu;
    const xt_u32 sblock = addr_sblock(g, pba), entity = addr_phy_die_pos(g, pba);
    if (sblock >= cf->num_blk) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s: eor: out of range, sblock: 0x%x, CFG_NUMBER_OF_BLOCK: 0x%x\n", __func__,
                sblock, cf->num_blk);
        *status = ERROR_UNKNOWN;
        return 0;
    }
    // The die position later indexes the per-die block records, so it has to lie below both
    // limits.
    if (entity >= g->num_blk_entrity || entity >= g->num_blk_phy_entrity) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s: eor: out of range, entity: 0x%x, CFG_NUMBER_OF_BLOCKENTITY: 0x%x\n",
                __func__, entity, g->num_blk_entrity);
        *status = ERROR_UNKNOWN;
        return 0;
    }
    // Programming over a superblock that holds data, belongs to the system
    // area (checkpoints, the power-fail backup) or is counted as erased would
    // destroy what it holds or break its next program: only a free superblock
    // that waits for its erase is a target.
    const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[sblock]);
    if (sblock < 2 || st != BS_FREE_BLOCK) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s: sblock 0x%x refused, status %d\n", __func__, sblock, st);
        *status = ERROR_UNKNOWN;
        return 0;
    }
    // Clearing the plane field makes the program start at plane 0.
    pba &= ~((xt_u64)cf->sw_mask_pl << cf->sw_off_pl);
    xt_u8 value = (xt_u8)qlm_random();
    if (value == 0xFF) value = 0;  // never the erased pattern
    // The mode follows the stream still recorded for the superblock: SLC for the system stream,
    // the normal mode for the others.
    const xt_u8 slc = bcp->block_manager.blockTable[sblock].stream == RVN_SYS_STREAM ? 1 : 0;
    if (!slc && (cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5)) {
        page_feature f{};
        const xt_u32 page = addr_page(g, pba);
        get_page_feature(bcp, page, &f);
        // All pages of the program pass, from the pass's first page.
        pba -= (xt_u64)f.del_str_page << cf->sw_off_pg;
        // With prog_pass 2 and del_str_page 1, page 7 moves back to page 6 and the length becomes
        // three page units, pages 6 to 8.
        len *= (xt_u32)f.prog_pass + 1;
    }
    // A unit is 4096 bytes, so 16 units take 64 KiB; the buffer is at least one boot page even
    // when the program is shorter.
    const xt_u32 bytes = len * 4096u > ccp->sw_cfg.boot_page_size ? len * 4096u : ccp->sw_cfg.boot_page_size;
    xt_u8 *buf = static_cast<xt_u8 *>(qlm_vmalloc(bytes));
    if (!buf) {
        *status = ERROR_MALLOC;
        return 0;
    }
    memset(buf, value, bytes);
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    // Reports the pending writes but does not wait for them; the waiting is done by the poll and
    // the call that follow.
    if (qlm_atomic_read(&pmp->bpage_write))
        rvn_log(dev, RVN_PF, PL_ACT, "wait chpt write or master write finished, curr pending %d\n",
                qlm_atomic_read(&pmp->bpage_write));
    // Counts just the polls that found writes unfinished. At 1 ms or more each, the limit of
    // 100000 is reached after 100 seconds at the earliest.
    xt_u32 polls = 0;
    while (!direct_write_finished(ccp->flash_mgr) && ++polls < 100000) qlm_usleep(1000);
    if (polls >= 100000) {
        rvn_log(dev, RVN_PF, PL_WNT, "%s %d, wait timeout\n", __func__, __LINE__);
        qlm_atomic_set(&pmp->bpage_write, 0);
    }
    rvn_wait_checkpoint_write_done(dev);
    // Sets the final status as well: the completion result, or ERROR_ACT_IS_FULL when nothing was
    // submitted.
    const xt_u32 n = double_program_once(ccp, buf, pba, len, slc, value, status);
    qlm_vfree(buf);
    return n;
}
