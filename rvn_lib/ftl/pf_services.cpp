// Power-fail services for the block FTL.
#include "pf_services.h"

#include "b2n_manager.h"
#include "bootload_standins.h"
#include "block.h"
#include "block_diag.h"
#include "fifo.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "raid_rebuild.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "support_dump.h"

namespace {
constexpr xt_u32 CP_WAIT_CHECKS = 15000000;
constexpr xt_u32 CP_WAIT_BUSY_CHECKS = 100000;
constexpr xt_u32 ERASE_WAIT_CHECKS = 100000;
constexpr xt_u64 ERASE_WAIT_MIN_US = 999999;
constexpr xt_u32 MULTI_PAGE_TYPES = 0x92;  // page types 1, 4 and 7
}  // namespace

xt_u8 rvn_report_pf(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->report_pf : 0;
}

xt_u8 rvn_report_gsd(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->is_gsd : 0;
}

void rvn_pf_flag_clean(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp) ccp->report_pf = 0;
}

void gsd_sys_band_tail_pba(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    ccp->blk_ctrl->block_manager.sys_band_tail_pba = pba;
    rvn_log(dev, RVN_PF, PL_ACT, "%s: sys_band_tail_pba %llxh\n", __func__, (unsigned long long)pba);
}

void pf_user_block_copy_flag_clean(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->pfp_mgr) return;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    for (xt_u8 &f : bm->user_blk_pf_rec) f = 0;
    bm->pf_data_movement_cnt = 0;
    rvn_log(dev, RVN_PF, PL_ACT,
            "%s: user_blk_pf_rec and  pf_data_movement_cnt has been reset to 0: before checkpoint write \n", __func__);
    for (xt_u32 s = 2; s < bm->numOfSuperBlock; s++) {
        if (bm->blockTable[s].status != BS_PF_SEALED_USER_BLOCK) continue;
        bm->blockTable[s].status = BS_DEALLOCATED_BLOCK;
        rvn_log(dev, RVN_BLK, PL_ACT, "%s, sblock %d, has finished pf data copy and is deallocated \n", __func__, s);
    }
    pmp->wl_block = bm->wl_blk;
    qlm_atomic_inc(&pmp->checkpoint_cnt);
    // The checkpoint writer runs in the scheduler thread: wait until it has
    // taken the request and written it.
    for (xt_u32 n = 0; pmp->cp_wr_state != CP_WR_IDLE || qlm_atomic_read(&pmp->checkpoint_cnt) != 0; n++) {
        if (n > CP_WAIT_CHECKS) {
            rvn_log(dev, RVN_PF, PL_ERR, "%s: checkpoint write cannot be finished \n", __func__);
            if (!blk_drive_down(ccp->blk_ctrl)) FTL_ASSERT(ccp);
            break;
        }
        if (n > CP_WAIT_BUSY_CHECKS) qlm_schedule();
        qlm_smp_mb();
    }
    rvn_log(dev, RVN_PF, PL_ACT, "%s: user_blk_pf_rec has been reset to 0: after checkpoint write \n", __func__);
}

xt_u32 rvn_report_maplog_blk(xt_u8 dev, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream >= B2N_NUM_STREAMS) return 0xFFFF;
    block_ctrl *bcp = ccp->blk_ctrl;
    FIFO *f = &ccp->b2n_mgr->active_blk_Fifo[stream];
    xt_u32 idx = 0xFFFF, b = 0xFFFF;
    if (f->m_cnt) {
        idx = (xt_u32)fifo_peek(f);
        if (idx < RVN_ACT_BLK_SLOTS) b = bcp->block_manager.blk_fifo.blk_list[idx].blk_id;
    }
    xt_u32 result = b;
    for (xt_u32 i = 0; b != 0xFFFF && i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[i];
        if (a->blk_id != b) continue;
        const xt_u64 app = get_append_point(bcp, (xt_u16)b, 0);
        rvn_log(dev, RVN_PF, PL_ACT, "%s: blk %d, input_stream %d, blk_stream %d, status %d, append_pba %llxh, ml_pba %llxh\n",
                __func__, b, stream, a->stream, a->status, (unsigned long long)app, (unsigned long long)a->ml_app_PBA);
        if (a->status == BS_PF_SEALED_USER_BLOCK && a->ml_app_PBA && rvn_compare_pba(dev, app, a->ml_app_PBA) == -1) {
            rvn_log(dev, RVN_PF, PL_ACT, "%s: blk %d hasn't consumed all oustanding B2Ns in user region\n", __func__, b);
            result = 0xFFFF;
        }
    }
    rvn_log(dev, RVN_PF, PL_ACT, "%s stream %d, blk_idx %d, sblock %d\n", __func__, stream, idx, b);
    return result;
}

xt_u32 rvn_b2n_type(xt_u8 devId, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(devId);
    if (!ccp || !ccp->blk_ctrl) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 p = (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg);
    if (cf->nand_type == 5) {
        page_feature f{};
        get_page_feature(bcp, p, &f);
        const xt_u64 w = f.word;
        if ((w & 0xF) <= 1) return (xt_u32)((w >> 20) & 0xFFFF);
        if ((w & 0xF) == 2) return ((w >> 4) & 0xFFFF) == 0 ? 2u : 0u;
        return 0;
    }
    if (!bcp->page_property_B17 || p >= cf->num_pg) return 0;
    const xt_u8 t = bcp->page_property_B17[p].page_type;
    return t < 8 && (MULTI_PAGE_TYPES & (1u << t)) ? 1u : 0u;
}

void set_bt_ld_state(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->pfp_mgr) return;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    if (ccp->rrb_mgr)
        for (type2_ctrl &t : ccp->rrb_mgr->t2_ctrl) t.last_pba = 0;
    pmp->bt_page_load_state = ccp->sblk1_erase_state;
    qlm_usleep(100);
    qlm_smp_mb();
    xt_u64 start = qlm_gettimeus();
    bool busy_delay = false;
    for (xt_u32 n = 0; __atomic_load_n(&pmp->bt_page_load_state, __ATOMIC_ACQUIRE) != BT_PF_DONE;) {
        qlm_usleep(100);
        if (busy_delay) qlm_udelay(10);
        if (++n < ERASE_WAIT_CHECKS) continue;
        const xt_u64 waited = qlm_gettimeus() - start;
        if (waited > ERASE_WAIT_MIN_US || busy_delay) {
            rvn_log(dev, RVN_SCHDL, PL_ERR, "sblock 1 erase cannot be finished in 10seconds: time2 %xh, udelay_trigger %d\n",
                    (xt_u32)waited, busy_delay ? 1 : 0);
            rvn_snapshot_tables_pf(dev);
            if (!blk_drive_down(ccp->blk_ctrl)) FTL_ASSERT(ccp);
            break;
        }
        // The sleeps came back early: count again with a busy delay added.
        rvn_log(dev, RVN_SCHDL, PL_ACT, "operation triggers udelay\n");
        busy_delay = true;
        n = 0;
        start = qlm_gettimeus();
    }
    if (pmp->sblock1_erase_failure) {
        rvn_log(dev, RVN_PF, PL_ACT, "%s: sblock1 mal-erase is detected\n", __func__);
        set_pf_backup_pba(pmp);
    }
    quit_pf_recover_mode(pmp);
    rvn_log(dev, RVN_PF, PL_ACT, "%s: quit_pf_recover_mode is done\n", __func__);
    qlm_usleep(500);
}
