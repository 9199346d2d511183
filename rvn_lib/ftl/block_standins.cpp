// Stand-ins for what the block manager, the free system and the recycler use
// of components built by later work: the NOR bad-block load, the NAND-log
// rings, the write manager's resets, the checkpoint writer, the scheduler's
// month counter and credit table, the flash command engine's erase
// submission and the grown-bad-plane handling. Each is the smallest body that
// lets the block manager's cycle run.
#include "block.h"
#include "block_diag.h"
#include "free.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "writer.h"

// A NOR without bad-block data: no factory bad planes.
qlmError nor_bbd_load(block_ctrl *) { return NO_ERROR; }

void nand_log_blk_erase_state(xt_u8) {}

void rvn_reset_read_scrub(xt_u8 dev_id)
{
    if (rvn_controller *ccp = rvn_get_ctrl(dev_id); ccp && ccp->blk_ctrl) {
        BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
        bm->read_scrub_block = bm->read_scrub_b2n_idx = bm->read_scrub_page = bm->read_scrub_offset = 0;
    }
}

void rvn_data_copy_flag_clean(xt_u8) {}

// No checkpoint writer runs: nothing is ever pending.
xt_u32 return_se_check_point_flag(xt_u8) { return 1; }
void reset_se_check_point_flag(xt_u8) {}

xt_u32 pf_pba_offset(block_ctrl *bcp, xt_u64 start, xt_u64 pba, xt_u8)
{
    return pba2offset(bcp, pba) - pba2offset(bcp, start);
}

// No command engine: an erase is queued and completes at once, successfully.
xt_u8 fm_submit_erase(rvn_controller *ccp, const blk_erase_cmd *cmd)
{
    free_erase_done(ccp->blk_ctrl, cmd->sw_pba, cmd->cp, 0);
    return ERASE_SUBMITTED;
}
xt_u8 fm_erase_slot_free(rvn_controller *) { return 1; }

void set_gbb_bitmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bad_pl_map, xt_u8)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = (xt_u32)((pba >> g->cf->sw_off_blk) & g->cf->sw_mask_blk);
    const xt_u32 d = (xt_u32)((pba >> g->cf->sw_off_ch) & g->blk_phy_entrity_mask);
    if (s >= g->cf->num_blk || d >= g->num_blk_entrity) return;
    unsigned long flags;
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
    bcp->block_manager.fblock[s][d].gbb_bitmap |= bad_pl_map & 0xF;
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
}

xt_u8 update_gbb_map(block_ctrl *bcp, xt_u32 sblock)
{
    const blk_geom *g = &bcp->geo;
    if (sblock >= g->cf->num_blk) return 0;
    xt_u32 count = 0;
    xt_u8 folded = 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
    for (xt_u32 d = 0; d < g->num_blk_phy_entrity; d++) {
        PHYBLOCK *pb = &bcp->block_manager.fblock[sblock][d];
        if (!pb->gbb_bitmap) continue;
        for (xt_u32 p = 0; p < g->cf->num_hw_pl && p < 4; p++) count += (pb->gbb_bitmap >> p) & 1;
        pb->bad_bitmap |= pb->gbb_bitmap;
        pb->gbb_bitmap = 0;
        folded = 1;
    }
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
    bcp->block_manager.total_badpl += count;
    return folded;
}

xt_u8 skip_remap_check(block_ctrl *bcp, xt_u32 blk)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 t = g->cf->num_hw_pl * g->num_blk_phy_entrity * 20 / 100;
    xt_u32 bad = 0;
    for (xt_u32 d = 0; d < g->num_blk_phy_entrity; d++)
        for (xt_u32 p = 0; p < g->cf->num_hw_pl && p < 4; p++)
            bad += (bcp->block_manager.fblock[blk][d].bad_bitmap >> p) & 1;
    return bad > t;
}

xt_u8 skip_switch_bad_paritystripe(block_ctrl *, xt_u32) { return 0; }
void skip_issue_remap_erase(block_ctrl *, xt_u32) {}
qlmError skip_detach_gbb(block_ctrl *, xt_u32) { return NO_ERROR; }

void update_Badmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bp_bit_map)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = (xt_u32)((pba >> g->cf->sw_off_blk) & g->cf->sw_mask_blk);
    const xt_u32 d = (xt_u32)((pba >> g->cf->sw_off_ch) & g->blk_phy_entrity_mask);
    if (s >= g->cf->num_blk || d >= g->num_blk_entrity)
        return;
    unsigned long fl;
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &fl);
    PHYBLOCK *pb = &bcp->block_manager.fblock[s][d];
    const xt_u8 added = (xt_u8)(bp_bit_map & 0xF & ~pb->bad_bitmap);
    pb->bad_bitmap |= added;
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, fl);
    for (xt_u32 p = 0; p < 4; p++)
        bcp->block_manager.total_badpl += (added >> p) & 1;
}

