// Device health modes. A drive that lost data or cannot guarantee new writes
// degrades instead of asserting: the flags live in the block manager (and
// persist with every checkpoint), the block FTL reads them and asks for the
// mode, and the driver's drive state machine carries the mode out.
#include "health_mode.h"

#include <cstring>

#include "address.h"
#include "block.h"
#include "cp_writer.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "sblock_query.h"
#include "scheduler.h"

namespace {

BLOCK_MANAGER *bm_of(rvn_controller *ccp) { return ccp && ccp->blk_ctrl ? &ccp->blk_ctrl->block_manager : nullptr; }
BLOCK_MANAGER *bm_of(xt_u8 dev) { return bm_of(rvn_get_ctrl(dev)); }

// Sleep between looks at the checkpoint writer (us).
constexpr xt_u32 CP_WAIT_POLL_MS = 1;

// Asks the driver for drive state `state`; false without its callback.
bool request_state(rvn_controller *ccp, qlm_device_state state)
{
    if (!ccp->qlm_mdrv_state_machine) return false;
    ccp->qlm_mdrv_state_machine(ccp->qlm_mdrv, state);
    return true;
}

void enter_data_loss_mode(xt_u8 dev, qlm_device_state state)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    if (!request_state(ccp, state)) {
        rvn_log(dev, RVN_BLK, PL_ACT, "%s Warning!!! No qlm_mdrv_state_machine function\n", __func__);
        return;
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "%s read only start checkpoint after data loss flag set\n", __func__);
    rvn_start_checkpoint(dev);
}

bool cp_written(rvn_controller *ccp)
{
    pf_protection_mgr *p = ccp->pfp_mgr;
    return qlm_atomic_read(&p->checkpoint_cnt) == 0 && cp_wr_state_of(p) == CP_WR_IDLE;
}

}  // namespace

xt_u8 rvn_is_data_loss_mode(xt_u8 dev)
{
    const BLOCK_MANAGER *bm = bm_of(dev);
    return bm ? (xt_u8)bm_count_read(&bm->data_loss_flag) : 0;
}

void rvn_set_data_loss_mode(xt_u8 dev)
{
    if (BLOCK_MANAGER *bm = bm_of(dev)) bm_count_set(&bm->data_loss_flag, 1);
}

xt_u32 rvn_reset_data_loss_mode(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    BLOCK_MANAGER *bm = bm_of(ccp);
    if (!bm) return 0;
    if (ccp->pfp_mgr) {
        ccp->pfp_mgr->data_loss = 0;
        ccp->pfp_mgr->data_loss_type = 0;
        ccp->pfp_mgr->lost_blocks = 0;
    }
    bm_count_set(&bm->data_loss_flag, 0);
    bm->data_loss_counter = 0;
    // Read whole by the throttle's tick (the drive's state transitions).
    __atomic_store_n(&bm->media_error, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bm->pfail_dataloss, 0, __ATOMIC_RELAXED);
    memset(bm->timestamp_of_data_loss, 0, sizeof(bm->timestamp_of_data_loss));
    if (ccp->pfp_mgr) start_checkpoint(ccp->pfp_mgr);
    return 0;
}

void rvn_set_media_err(xt_u8 dev, xt_u8 value)
{
    // Copied whole by a running checkpoint (the save reads the table live).
    if (BLOCK_MANAGER *bm = bm_of(dev)) __atomic_store_n(&bm->media_error, value, __ATOMIC_RELAXED);
}

xt_u8 rvn_is_bbd_checking(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl ? (xt_u8)qlm_sync_fetch(&ccp->blk_ctrl->bctx.alloc_flag) : 0;
}

qlmError rvn_start_checkpoint(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    const qlmError r = ccp && ccp->pfp_mgr ? start_checkpoint(ccp->pfp_mgr) : ERROR_DEVICE_NOT_READY;
    rvn_log(dev, RVN_BLK, PL_LOG, "return status from start_checkpoint: %d\n", r);
    return r;
}

// The writer's done flag stays set from an earlier checkpoint, so the wait
// looks at the requests and the writer themselves: done once nothing is
// requested and the writer is idle.
void rvn_wait_checkpoint_write_done(xt_u8 dev)
{
    for (;;) {
        rvn_controller *ccp = rvn_get_ctrl(dev);
        if (!ccp || !ccp->pfp_mgr || qlm_atomic_read(&ccp->flag_dev_freeze)) return;
        if (cp_written(ccp)) return;
        qlm_msleep(CP_WAIT_POLL_MS);
    }
}

xt_u32 rvn_is_nonassert_readonly(xt_u8 dev)
{
    const BLOCK_MANAGER *bm = bm_of(dev);
    if (!bm) return 0;
    // Each mark read once and whole: the throttle's tick asks while the
    // health checks and a vendor command set and clear them.
    const xt_u8 media = __atomic_load_n(&bm->media_error, __ATOMIC_RELAXED);
    const xt_u8 cap = __atomic_load_n(&bm->capacitor_broken, __ATOMIC_RELAXED);
    const xt_u8 pfail = __atomic_load_n(&bm->pfail_dataloss, __ATOMIC_RELAXED);
    const xt_u8 spare = __atomic_load_n(&bm->avail_spare_less, __ATOMIC_RELAXED);
    if (media != MEDIA_ERROR_RO && !cap && !pfail && !spare) return 0;
    rvn_log(dev, RVN_BLK, PL_LOG, "%s, <%d, %d, %d, %d>\n", __func__, cap, media, pfail, spare);
    return 1;
}

xt_u32 rvn_is_nonassert_rwlock(xt_u8 dev)
{
    const BLOCK_MANAGER *bm = bm_of(dev);
    return bm && __atomic_load_n(&bm->media_error, __ATOMIC_RELAXED) == MEDIA_ERROR_RW_LOCK ? 1 : 0;
}

xt_u32 rvn_is_nonassert_data_loss(xt_u8 dev)
{
    const BLOCK_MANAGER *bm = bm_of(dev);
    if (!bm) return 0;
    return __atomic_load_n(&bm->media_error, __ATOMIC_RELAXED) || __atomic_load_n(&bm->pfail_dataloss, __ATOMIC_RELAXED)
               ? 1
               : 0;
}

xt_u32 rvn_pf_lost_blocks(xt_u8 dev)
{
    const rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->pfp_mgr ? ccp->pfp_mgr->lost_blocks : 0;
}

void rvn_clear_read_only_signal(xt_u8 dev)
{
    BLOCK_MANAGER *bm = bm_of(dev);
    if (!bm) return;
    bm_count_set(&bm->data_loss_flag, 0);
    // Read whole by the throttle's tick (the drive's state transitions).
    __atomic_store_n(&bm->media_error, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bm->pfail_dataloss, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bm->avail_spare_less, 0, __ATOMIC_RELAXED);
}

void rvn_enter_readonly_mode(xt_u8 dev) { enter_data_loss_mode(dev, QLM_DEVICE_STATE_READONLY_BY_DATALOSS); }

void rvn_enter_rwlock_mode(xt_u8 dev) { enter_data_loss_mode(dev, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS); }

void rvn_enter_non_data_loss_readonly_mode(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    const BLOCK_MANAGER *bm = bm_of(ccp);
    if (!bm || bm_count_read(&bm->data_loss_flag)) return;  // the data-loss mode already rules
    if (!request_state(ccp, QLM_DEVICE_STATE_READONLY)) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s Warning!!! No qlm_mdrv_state_machine function\n", __func__);
        return;
    }
    rvn_log(dev, RVN_BLK, PL_WNT, "%s start checkpoint after read only flag set\n", __func__);
    rvn_start_checkpoint(dev);
}

void rvn_update_lbamismatch_log(xt_u8 dev, xt_u32 lba)
{
    BLOCK_MANAGER *bm = bm_of(dev);
    if (!bm) return;
    // A count above the log's length (a restored record) is treated as full.
    if (bm->lba_mismatch_cnt >= LBA_MISMATCH_LOG_LEN) {
        rvn_log(dev, RVN_BLK, PL_ACT, "Warning, LBA mismatch FIFO overflow , %d !!\n", bm->lba_mismatch_cnt);
        return;
    }
    for (xt_u32 i = 0; i < bm->lba_mismatch_cnt; i++)
        if (bm->lba_mismatch_fifo[i] == lba) return;
    bm->lba_mismatch_fifo[bm->lba_mismatch_cnt++] = lba;
}

// A periodic print of the superblock table, from the scheduler thread while
// the others change it. The hand-out opens a row (its skip maps, stream,
// starting append point and status) under the list lock, so each row is
// copied under that lock and printed from the copy: a row being opened is
// never printed half built. The fields their owners move on without that
// lock (the buffer-to-NAND thread's append point as it writes, the counts,
// the hot count) may still print stale (benign by design; suppressed in
// scripts/tsan.supp).
void rvn_maintain_log(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->scheduler) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const qlm_board_nand_type *cf = &ccp->cf;
    print_background_status(ccp->scheduler);
    qld_dbgmsg_extra_1(0, dev, RVN_BLK, PL_LOG, "<===================system status:==============>\n");
    qld_dbgmsg_extra_1(0, dev, RVN_BLK, PL_LOG,
                       "Current total free block num %d, total retired block num %d, checkpoint # %d\n",
                       bcp->total_free_blk, bcp->total_retired_blk, ccp->pfp_mgr ? ccp->pfp_mgr->cp_version : 0);
    qld_dbgmsg_extra_1(0, dev, RVN_BLK, PL_LOG, "Time stamp: %d ms, %d min: sblock history:\n",
                       ccp->scheduler->time_1ms, ccp->scheduler->time_1min);
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        const BLOCK_PARAM *row = &bm->blockTable[s];
        if (sblock_status(row) == BS_FREE_BLOCK) continue;
        BLOCK_PARAM copy;
        unsigned long fl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        memcpy(&copy, row, sizeof(copy));
        copy.status = sblock_status(row);
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        const BLOCK_PARAM *b = &copy;
        const xt_u64 first = get_first_valid_pba_sblock(bcp, s);
        const xt_u32 hw_blk = (xt_u32)((remap_xlat(bcp, first) >> cf->hw_off_blk) & cf->hw_mask_blk);
        qld_dbgmsg_extra_1(0, dev, RVN_BLK, PL_LOG,
                           "BLOCK[%d<-%d] status %d HC %d stream %d TSP %xh rec %d wl_tag %d alloc_t %d, die_remap %8xh\n",
                           s, hw_blk, b->status, b->hotCount, b->stream, b->total_aval_len, b->rhc, b->wl_tag,
                           b->alloc_time, (xt_u32)b->l2p_die_map);
        qld_dbgmsg_extra_1(0, dev, RVN_BLK, PL_LOG,
                           "      cmp_sz %xh ucmp_sz %xh pd_sz %xh st_PBA %llxh ML_PBA %llxh lst_pba %llxh App PBA "
                           "0x%llxh, FS %xh\n",
                           b->total_cp_sz, b->total_ucp_sz, b->total_padding_len, (unsigned long long)first,
                           (unsigned long long)b->ml_PBA, (unsigned long long)b->lst_val_PBA,
                           (unsigned long long)b->append_PBA, b->freeSpace);
        // Paces the console.
        qlm_udelay(2);
    }
}
