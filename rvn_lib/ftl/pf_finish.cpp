// End of the power-loss start (boot-load states 73 to 76). Scheduler thread
// only; the open queues are rebuilt before the writers start.
#include "pf_finish.h"

#include <cstring>

#include "act_blk.h"
#include "b2n_manager.h"
#include "diagnosis.h"
#include "free.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_scan.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "sblock_list.h"

namespace {

xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *bcp_of(const pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
BLOCK_MANAGER *bm_of(const pf_protection_mgr *pmp) { return &pmp->ccp->blk_ctrl->block_manager; }
void go(pf_protection_mgr *pmp, xt_u32 state) { pf_set_load_state(pmp, state); }
bool mlog(xt_u32 s) { return s >= 3 && s <= 5; }

void erase_done(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    bcp->sblock1_free_erase_die = 0;
    bm->blockTable[1].hotCount++;
    bm->totalHotCount++;
    bm->totalHotCountWithoutInject++;
    bm->blk1HotCountWithoutInject++;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Erasing PF backup sblock %d is done, hot_cnt %d\n", 1, bm->blockTable[1].hotCount);
    go(pmp, pmp->gsd_as_pf ? BT_PF_CLEANUP_BLKFIFO : BT_PF_DONE);
}

// Whether this start's scan already found block `b` ended: a start that
// rewrote the block's metadata and footer (the power-fail sealed state it
// was left in) and was cut before it could say so. Scanned again from the
// start, the scan would take the padding written behind its footer for
// its last unit.
bool scanned_sealed(const qlm_blk_fifo *f, xt_u32 b)
{
    for (const qlm_active_blk &a : f->blk_list)
        if (a.blk_id == b && a.status == BS_SEALED_BLOCK_TO_BE) return true;
    return false;
}

void call_state(pf_protection_mgr *pmp, qlm_device_state st)
{
    rvn_controller *ccp = pmp->ccp;
    if (ccp->qlm_mdrv_state_machine) ccp->qlm_mdrv_state_machine(ccp->qlm_mdrv, st);
}
}  // namespace

xt_u16 push_open_sblock(block_ctrl *bcp, xt_u32 fifo_id, xt_u16 sblock)
{
    qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
    // The idle-slot queue is not an open queue.
    if (fifo_id >= PENDING_IDX_FIFO) {
        rvn_log(bcp->ccp->rvn_devID, RVN_BLK, PL_ERR, "%s: bad open fifo %d\n", __func__, fifo_id);
        FTL_ASSERT(bcp->ccp);
        return BLK_FIFO_NONE;
    }
    unsigned long flags = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags);
    const xt_u16 s = blk_que_pop(bf, PENDING_IDX_FIFO);
    if (s == BLK_FIFO_NONE) {
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
        rvn_log(bcp->ccp->rvn_devID, RVN_FLASHM, PL_ERR, "no free slot for free sblock\n");
        FTL_ASSERT(bcp->ccp);
        return BLK_FIFO_NONE;
    }
    qlm_active_blk *a = &bf->blk_list[s];
    memset(a, 0, sizeof(*a));
    // The slot an earlier recovery left the block in (closed into the
    // power-fail sealed state, on no queue) goes back to the unused slots:
    // cleared in place it was lost, two slots at every start.
    blk_slots_forget(bf, s, sblock);
    a->blk_id = sblock;
    a->SLC = 0;
    a->status = BS_PF_SEALED_USER_BLOCK;
    blk_que_append(bf, (xt_u16)fifo_id, s);
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
    rvn_log(bcp->ccp->rvn_devID, RVN_BLK, PL_ACT, "%s sblock %d is pushed into open fifo: fifo_id %d, idx %d, free block cnt %d \n",
            __func__, sblock, fifo_id, s, bf->blk_que[fifo_id].cnt);
    return s;
}

void seq_num_sort(xt_u32 *seq, xt_u32 cnt)
{
    for (xt_u32 p = 0; p + 1 < cnt; p++)
        for (xt_u32 i = 0; i + 1 < cnt - p; i++)
            if (seq[i] > seq[i + 1]) {
                const xt_u32 t = seq[i];
                seq[i] = seq[i + 1];
                seq[i + 1] = t;
            }
}

// The backup superblock is erased in two passes over its dies: first the
// entities of the data entries, then, once all of them are erased, those of
// the backup map. A cut in between leaves the map listing pages that read
// erased, which tells the next start that this backup was copied back
// already; erased before a data entry, the map would leave that entry's old
// unit looking like a dump whose map was lost. `sblock1_free_erase_die`
// counts the steps: die d of the first pass, then die d of the second.
void bt_pf_erase_backup_blk(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    if (pmp->data_loss || pmp->data_loss_type) {
        bcp->sblock1_free_erase_die = 0;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Skip erasing PF backup sblock %d due to data loss\n", 1);
        erase_done(pmp);
        return;
    }
    const xt_u32 dies = pmp->ccp->sw_cfg.number_of_die;
    const xt_u32 group = pmp->ccp->erase_group ? pmp->ccp->erase_group : dies;
    const xt_u32 map_ent = pf_backup_first_map_entity(pmp);
    for (xt_u32 i = 0; i < group && bcp->sblock1_free_erase_die < 2 * dies; i++) {
        const xt_u32 step = bcp->sblock1_free_erase_die;
        // The map's pass waits for every erase of the data pass.
        if (i && step == dies) break;
        const xt_u16 die = (xt_u16)(step % dies);
        const xt_u32 n = step < dies ? erase_block_entities(bcp, 1, die, 0, 0, 0, map_ent)
                                     : erase_block_entities(bcp, 1, die, 0, 0, map_ent, ~0u);
        if (n)
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Erasing sblock %d die %d, CFG_NUMBER_OF_DIE %d ccp->erase_group %d, %s\n",
                    1, die, dies, pmp->ccp->erase_group, step < dies ? "data entries" : "map entries");
        bcp->sblock1_free_erase_die++;
    }
    go(pmp, BT_PF_ERASE_BACKUP_WAITING);
}

void bt_pf_erase_backup_waiting(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    if (qlm_atomic_read(&bcp->erase_pending_count)) return;
    if (bcp->sblock1_free_erase_die < 2 * pmp->ccp->sw_cfg.number_of_die) {
        go(pmp, BT_PF_ERASE_BACKUP_BLK);
        return;
    }
    erase_done(pmp);
}

void bt_pf_cleanup_blkfifo(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    qlm_blk_fifo *f = &bm->blk_fifo;
    b2n_manager_s *b2n = pmp->ccp->b2n_mgr;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_CLEANUP_BLKFIFO, %d %d %d\n", bm->user_blk_pf_rec[0], bm->user_blk_pf_rec[1],
            bm->user_blk_pf_rec[2]);
    const bool rec = bm->user_blk_pf_rec[0] || bm->user_blk_pf_rec[1] || bm->user_blk_pf_rec[2];
    if (rec || !pmp->push_open_block) {
        const xt_u32 end = bm->numOfSuperBlock < bcp->geo.cf->num_blk ? bm->numOfSuperBlock : bcp->geo.cf->num_blk;
        for (xt_u32 b = 2; b < end; b++) {
            BLOCK_PARAM *bp = &bm->blockTable[b];
            if (bp->status != BS_PF_SEALED_USER_BLOCK) continue;
            const xt_u8 s = bp->stream;
            if (scanned_sealed(f, b)) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_CLEANUP_BLKFIFO: block %d, stream %d, already found sealed\n", b,
                        s);
                continue;
            }
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_CLEANUP_BLKFIFO: stream %d, block %d, is_mlog_stream %d\n", s, b,
                    bp->is_mlog_stream);
            if (s > 2) {
                rvn_log(dev(pmp), RVN_SYS, PL_ERR, "stream %d\n", s);
                FTL_ASSERT(pmp->ccp);
                return;
            }
            const xt_u16 idx = push_open_sblock(bcp, s + 3u, (xt_u16)b);
            if (idx == BLK_FIFO_NONE) return;
            pf_create_skip_maps(bcp, b, bp->is_mlog_stream ? (xt_u8)(s + 3) : s);
            qlm_active_blk *a = &f->blk_list[idx];
            a->stream = bp->is_mlog_stream ? (xt_u8)(s + 3) : s;
            a->seq_id = bp->seq_id;
            a->s_cp_sz = bp->total_cp_sz;
            a->total_sblk_sz = bp->total_aval_len;
            pmp->push_open_block = 1;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Previous PF in PF, push blk %d back to open fifo %d, fifo que size %d\n", b,
                    s + 3, f->blk_que[s + 3].cnt);
        }
        if (rec) memset(bm->user_blk_pf_rec, 0, sizeof(bm->user_blk_pf_rec));
        if (pmp->push_open_block) {
            pmp->scan_open_blk = 0;
            go(pmp, BT_PF_SCAN);
            return;
        }
    }
    // Open blocks per user stream, in the order of their sequence numbers.
    xt_u32 cnt[3] = {0, 0, 0}, idx[3][4] = {}, seq[3][4] = {};
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *a = &f->blk_list[i];
        if (a->status == BS_ACTIVE_BLOCK || a->status == BS_OPEN_BLOCK || a->status == BS_DATA_LOSS_BLOCK)
            pf_block_table_update(pmp, a);
        if (a->status == BS_SEALED_BLOCK_TO_BE) {
            a->status = BS_SEALED_BLOCK;
            if (pmp->ccp->pf_upgrade_incompatible && a->stream != RVN_SYS_STREAM && a->blk_id < bcp->geo.cf->num_blk) {
                bm->blockTable[a->blk_id].seq_id = 0;
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d, stream %d reset seq_id\n", a->blk_id, a->stream);
            }
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
        }
        if (a->status != BS_ACTIVE_BLOCK) continue;
        if (a->stream < 3) {
            const xt_u8 s = a->stream;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "@@@@@@@@@@ stream %d, block %d, cnt %d\n", s, a->blk_id, cnt[s]);
            if (cnt[s] >= 4) {
                rvn_log(dev(pmp), RVN_SYS, PL_ERR, "stream %d, cnt %d\n", s, cnt[s]);
                FTL_ASSERT(pmp->ccp);
                return;
            }
            idx[s][cnt[s]] = i;
            seq[s][cnt[s]] = a->seq_id;
            cnt[s]++;
        } else if (a->stream < PENDING_IDX_FIFO) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "1. add block %d, stream %d, to open fifo_id %d\n", a->blk_id, a->stream,
                    a->stream);
            blk_que_append(f, a->stream, (xt_u16)i);
        } else {
            FTL_ASSERT(pmp->ccp);
            return;
        }
    }
    for (xt_u32 s = 0; s < 3; s++) {
        if (!cnt[s]) continue;
        b2n->pf_b2n_wait[s] = 1;
        if (cnt[s] == 1) {
            qlm_active_blk *a = &f->blk_list[idx[s][0]];
            b2n->mlog_rebuild_blk[s] = a->blk_id;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "2. add block %d, stream %d, seq_id %d, blk_idx %d, to open fifo_id %d\n",
                    a->blk_id, s, a->seq_id, idx[s][0], s + 3);
            blk_que_append(f, (xt_u16)(s + 3), (xt_u16)idx[s][0]);
            continue;
        }
        xt_u32 sorted[4];
        memcpy(sorted, seq[s], sizeof(sorted));
        seq_num_sort(sorted, cnt[s]);
        bool used[4] = {};
        for (xt_u32 j = 0; j < cnt[s]; j++) {
            xt_u32 k = 0;
            while (k < cnt[s] && (used[k] || seq[s][k] != sorted[j])) k++;
            if (k == cnt[s]) continue;
            used[k] = true;
            qlm_active_blk *a = &f->blk_list[idx[s][k]];
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "2. add block %d, stream %d, seq_id %d, blk_idx %d, to open fifo_id %d\n",
                    a->blk_id, s, a->seq_id, idx[s][k], s + 3);
            blk_que_append(f, (xt_u16)(s + 3), (xt_u16)idx[s][k]);
            if (j + 1 < cnt[s]) {
                a->ml_app_PBA = a->append_PBA;
                a->pf_ml_flush = 1;
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "######### corner case: multiple blocks open in user region, block %d stream %d seq_id %d, needs "
                        "maplog flush, ml_app_PBA %llxh, append_PBA %llxh\n",
                        a->blk_id, s, a->seq_id, (unsigned long long)a->ml_app_PBA, (unsigned long long)a->append_PBA);
            } else {
                b2n->mlog_rebuild_blk[s] = a->blk_id;
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "stream %d, mlog_rebuild_blk %d\n", s, a->blk_id);
            }
        }
    }
    go(pmp, BT_PF_BACKGROUND_HANDLE);
}

void bt_pf_background_handle(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = bcp_of(pmp);
    BLOCK_MANAGER *bm = bm_of(pmp);
    qlm_blk_fifo *f = &bm->blk_fifo;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    if (pmp->data_loss || (bm->data_loss_flag && bm->pfail_dataloss)) {
        rvn_log(dev(pmp), RVN_BLK, PL_WNT, "Drive enters data loss mode: data loss type %d, media value %d\n",
                pmp->data_loss_type, bm->media_error);
        if (ccp->diag_mgr && ccp->diag_mgr->double_read_error) {
            bm->media_error = 3;
            rvn_log(dev(pmp), RVN_BLK, PL_WNT, "Due to double read rebuild doing diag raid rebuild\n");
        }
        bm->pfail_dataloss = 1;
        // A block this scan closed as lost is not replayed: its LBAs would
        // read from older locations or as zeros. The lock is then kept in
        // the block manager's mark too, which the throttle's state
        // transitions follow (without it they turn the lock into read-only)
        // and the checkpoint keeps.
        if (pmp->lost_blocks) rvn_set_media_err(dev(pmp), MEDIA_ERROR_RW_LOCK);
        call_state(pmp, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    } else if (bm->data_loss_flag) {
        bm->pfail_dataloss = 1;
        rvn_log(dev(pmp), RVN_BLK, PL_ACT, "Drive enters data loss mode as data_loss_flag is set, media value %d\n",
                bm->media_error);
        if (bm->media_error == 0 || bm->media_error == 3)
            call_state(pmp, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
        else if (bm->media_error == 1)
            call_state(pmp, QLM_DEVICE_STATE_READONLY_BY_DATALOSS);
    }
    auto slot_stream_mlog = [&](xt_u16 q) {
        return f->blk_que[q].cnt == 1 && f->blk_que[q].head < RVN_ACT_BLK_SLOTS &&
               mlog(f->blk_list[f->blk_que[q].head].stream);
    };
    const bool M = f->blk_que[OPEN_GC_BLK_FIFO].cnt >= 2 || f->blk_que[OPEN_WL_BLK_FIFO].cnt >= 2 ||
                   slot_stream_mlog(OPEN_GC_BLK_FIFO) || slot_stream_mlog(OPEN_WL_BLK_FIFO);
    bm->pf_data_movement_cnt = 0;
    bm->pf_data_movement = 0;
    pmp->pf_data_movement_cnt = 0;
    for (xt_u16 q = OPEN_HOT_BLK_FIFO; q <= OPEN_WL_BLK_FIFO; q++) {
        const xt_u32 n = f->blk_que[q].cnt;
        if (!n) continue;
        xt_u16 s = f->blk_que[q].head;
        if (n == 1) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "######### ln_cnt = 1, pf_data_movement %d, i %d \n", bm->pf_data_movement,
                    q - OPEN_HOT_BLK_FIFO);
            qlm_active_blk *a = &f->blk_list[s];
            if (M || mlog(a->stream)) {
                qlm_atomic_set(&a->bf2nand_outstanding, 0);
                if (a->status != BS_DATA_LOSS_BLOCK) a->status = BS_PF_SEALED_USER_BLOCK;
                pf_block_table_update(pmp, a);
            } else if (a->stream < 3) {
                b2n->pf_b2n_wait[a->stream] = 1;
            }
            continue;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "######### ln_cnt = %d, pf_data_movement %d, i %d \n", n, bm->pf_data_movement,
                q - OPEN_HOT_BLK_FIFO);
        xt_u32 open_user = 0, lost = 0;
        for (xt_u32 k = 0; k < n && s < RVN_ACT_BLK_SLOTS; k++, s = f->blk_elem[s].next) {
            qlm_active_blk *a = &f->blk_list[s];
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
            if (a->status == BS_DATA_LOSS_BLOCK) {
                lost++;
            } else {
                a->status = BS_PF_SEALED_USER_BLOCK;
                if (!mlog(a->stream)) open_user++;
            }
            pf_block_table_update(pmp, a);
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "######### open_in_user_region %d, data_loss_block %d\n", open_user, lost);
    }
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *a = &f->blk_list[i];
        if (a->status == BS_ACTIVE_BLOCK && a->blk_id < bcp->geo.cf->num_blk)
            sblock_set_status(&bm->blockTable[a->blk_id], BS_ACTIVE_BLOCK);
        if (a->status == BS_ACTIVE_BLOCK || a->status == BS_OPEN_BLOCK || a->status == BS_PF_SEALED_USER_BLOCK) {
            if (a->stream <= 2 && a->ml_app_PBA && !a->pf_ml_flush) a->ml_app_PBA = 0;
        }
        if (a->status == BS_PF_SEALED_USER_BLOCK) {
            a->status = BS_PF_SEALED_USER_BLOCK_TEMP;
            if (mlog(a->stream)) a->pf_ml_flush = 1;
        }
    }
    if (ccp->map_mgr) get_free_sblock_num(ccp->map_mgr);
    for (xt_u32 s = 0; s < B2N_MLOG_REBUILD_STREAMS; s++) {
        if (!b2n->pf_b2n_wait[s]) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "pf_b2n_wait enabled for stream %d, mlog_rebuild_blk %d\n", s,
                b2n->mlog_rebuild_blk[s]);
        qlm_atomic_set(&b2n->pf_malog_cal_ready[s], 0);
    }
    rvn_log(dev(pmp), RVN_B2N, PL_ACT,
            "BT_PF_BACKGROUND_HANDLE:  pf_data_movement %d, pf_data_movement_stream %d, pf_data_movement_cnt %d/%d \n",
            bm->pf_data_movement, bm->pf_data_movement_stream, pmp->pf_data_movement_cnt, bm->pf_data_movement_cnt);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "################## pf_rec %d %d %d \n", bm->user_blk_pf_rec[0],
            bm->user_blk_pf_rec[1], bm->user_blk_pf_rec[2]);
    // The open queues are rebuilt once: a later restart of the machine at the
    // backup erase ends at the done state instead of linking them again.
    pmp->gsd_as_pf = 0;
    pmp->bt_status = BT_DONE;
    go(pmp, BT_PF_DONE);
}
