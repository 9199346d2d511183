// Completion of every read command: accounting, the decision between
// success, retry, rebuild and failure, the forwarding of a retry copy to its
// source command, group bookkeeping and the issuer's callback.
#include <cstring>

#include "address.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "kmem_cache_mgr.h"
#include "log.h"
#include "raid_rebuild.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "scheduler.h"
#include "sblock_layout.h"
#include "support_dump.h"

// Turns each finished read into one of four outcomes: success, another retry, a rebuild or a
// failure. read_nvme_cmpl is the entry; it adjusts and counts the result, then sends media errors
// to read_nvme_eor_handler_new and other results to the issuer's completion. A retry runs as a
// copy of its source command, so the copy's outcome is passed to the source, whose callback then
// runs, and the copy's slot is released after that. Pieces of a group add their lengths on the
// parent, which calls back once when the sum reaches its own length. The helper here reads
// STS_POWER_ON when there is no scheduler.
static xt_u32 rd_state(rvn_controller *ccp)
{
    return ccp->scheduler ? sched_system_state(ccp->scheduler) : (xt_u32)STS_POWER_ON;
}

// Issues a full barrier just before an issuer's completion runs, so that status stored earlier is
// ordered ahead of what the callback publishes. It applies only up to STS_WAIT_SYSTEM_READY; in
// later states it costs one state read.
static void rd_barrier_before_run(rvn_controller *ccp)
{
    if (rd_state(ccp) <= STS_WAIT_SYSTEM_READY)
        qlm_smp_mb();
}

static xt_u32 rd_sblock(rvn_controller *ccp, xt_u64 sw_pba)
{
    // The block number is the field at sw_off_blk: with an offset of 20 and a mask of 0x3FF,
    // address 0x500123 gives block 5.
    return (xt_u32)((sw_pba >> ccp->cf.sw_off_blk) & ccp->cf.sw_mask_blk);
}

// ---------------------------------------------------------------------------
// Completing a piece
// ---------------------------------------------------------------------------

static void rd_release_token(rvn_controller *ccp, rvn_app_cmd_new *cmd)
{
    if (!cmd->app_ctrl.read.splt_tk)
        return;
    xt_u32 count = 0;
    // For a command with splt_tk set, host_addr is the split token itself, not a data buffer. The
    // release reports through count how much to take off the device's cache count, which can be
    // zero.
    qlm_split_token_release(ccp->dev_handle, cmd->app_ctrl.host_addr, &count);
    if (count)
        dec_cache_cnt(ccp->rvn_devID, count);
    // One command holds one token, so this drops by one whatever count came back.
    qlm_atomic_dec(&ccp->token_cnt);
}

// Calls the request's callback once and releases the slot; false when the
// slot was released before (the assert sequence has run).
static bool rd_finish_slot(flash_mgr_t *fmp, rvn_app_cmd_new *cmd, qlmError status, bool call)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &cmd->app_ctrl;
    rd_release_token(ccp, cmd);
    if (call && c->cb) {
        // Two counters follow COLD_STREAM0 reads: gc_read_otd_rcvd drops here once per callback,
        // thus once per request, while gc_read_otd drops by cmpl_len for each completed piece in
        // handle_blk_read_completion.
        if (c->stream == COLD_STREAM0) {
            qlm_app_queue *q2 = fm_app_queue(ccp, RD_INTERNAL_QID);
            if (q2)
                qlm_atomic_dec(&q2->gc_read_otd_rcvd);
        }
        c->cb(status, c->context, c->read.read_idx);
    }
    // The first finish finds release_flag at 0 and raises it to 1; a second finish of the same
    // slot finds 1, logs the command and its parent, and asserts unless the drive is already down.
    // Releasing the id twice could free a slot that a new request has taken.
    if (qlm_atomic_read(&c->read.cmpl.release_flag)) {
        print_read_nvme_new(ccp->rvn_devID, "double release read cmd", cmd, 0, 0);
        if (c->gp_cmd_p)
            print_read_nvme_new(ccp->rvn_devID, "parent read cmd", c->gp_cmd_p, 0, 0);
        if (!rd_drive_down(ccp)) {
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "app command double release %d hct %d fid %d\n",
                    qlm_atomic_read(&c->read.cmpl.release_flag), (int)c->qid, (int)c->cid);
            FTL_ASSERT(ccp);
        }
        return false;
    }
    // Raised before the id is given back, because from that moment the slot can belong to another
    // request.
    qlm_atomic_inc(&c->read.cmpl.release_flag);
    release_app_cmd_id_new(fmp, (xt_u16)c->qid, (xt_u16)c->cid);
    return true;
}

// Ends one piece of a block-FTL read. A single read calls back and frees its slot at once. A child
// frees its slot silently and adds its length to the parent. A parent that carries a piece itself
// only adds the length, and its slot stays until the whole group is done. Always returns 0.
xt_u32 app_rd_cmpl_check(flash_mgr_t *fmp, rvn_app_cmd_new *acmd, qlmError errCode)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &acmd->app_ctrl;
    rvn_app_cmd_new *parent = c->gp_cmd_p;
    if (c->stream == COLD_STREAM0)
        rvn_log(ccp->rvn_devID, RVN_READ, PL_LOG, "%s GC read cmd qid %d, cid %d\n", __func__, (int)c->qid,
                (int)c->cid);
    // Copied out first, since acmd may be reused as soon as its slot is released below.
    const xt_u16 piece = c->cmpl_len;
    const xt_u16 cid = (xt_u16)c->cid;
    if (parent != acmd) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG,
                "Release child cmd cid %d, qid %d, total cmd_len %d, cmpl_len %d, single cmd %d,otd %d, otd %d, addr "
                "%p\n",
                (int)c->cid, (int)c->qid, c->length, c->cmpl_len, (int)c->group_cmd, 0, 0, c->host_addr);
        // A single read (group_cmd 1, no parent) tells its issuer here.
        if (!rd_finish_slot(fmp, acmd, errCode, c->group_cmd && !parent))
            return 0;
    }
    if (!parent)
        return 0;
    app_cmd_ctrl *p = &parent->app_ctrl;
    // The atomic add returns the new total, so pieces finishing on different CPUs each see a
    // distinct sum and only the last one matches. With a parent length of 12 and pieces of 4 and
    // 8, the first sees 4 and returns, the second sees 12 and finishes the group.
    const xt_32 done = qlm_atomic_add_return(piece, &p->commit_len);
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG,
            "Group cmd qid %d, cid %d, child id %d,cnmd_len %d, commit_len %d, valid lba num %d\n", (int)p->qid,
            (int)p->cid, cid, p->length, done, piece);
    if ((xt_u16)done != p->length)
        return 0;
    // Saved for the log line after the release, when the parent's slot may already hold something
    // else.
    const xt_u16 pcid = (xt_u16)p->cid, pqid = (xt_u16)p->qid;
    // The status comes from the parent, where any failed piece has left its error. The issuer
    // therefore learns of a failure even when the last piece to arrive succeeded.
    if (rd_finish_slot(fmp, parent, (qlmError)p->read.read_cmpl_status, true))
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG,
                "Release group cmd cid %d, qid %d, cmd_len %d, commit_len %d by child cmd id %d, otd cmd %d\n", pcid,
                pqid, piece, done, cid, 0);
    return 0;
}

// Completes a read that did not come through the block FTL. With a context, the callback gets the
// context and the device id; without one it gets the controller and the command id instead, so a
// callback must match the way its read was issued.
qlmError handle_internal_read_completion(flash_mgr_t *fmp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                         qlmError errCode)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &app_io->app_ctrl;
    if (c->cb && c->context) {
        // For these two issuers the context is not treated as an rvn_cmpl_ctx, so nothing may be
        // written into it. Any other internal issuer that passes a context must pass one that
        // starts with that record.
        if (c->cp != CP_BLK_FTL && c->cp != CP_READ_SCRUB) {
            rvn_cmpl_ctx *x = static_cast<rvn_cmpl_ctx *>(c->context);
            // The record's command id is its submitter's: it stores what the
            // read's issue answered, perhaps after this completion.
            x->ccp = ccp;
            x->ext_result = nvme_cmpl ? (xt_u8)(nvme_cmpl->ext_result & 0x81) : 0;
            x->cmpl_status = c->read.cmpl.cmpl_status;
            x->pba = app_io->rw.slba.slba_rd.pba;
            x->sw_pba = c->read.sw_pba;
            x->partial_erase = c->read.cmpl.partial_erase;
        }
        // When the callback reports ERROR_ASSERT the slot is kept, and rd_forward_copy in turn
        // keeps the retry copy's slot.
        if (c->cb(errCode, c->context, ccp->rvn_devID) == ERROR_ASSERT)
            return ERROR_ASSERT;
    } else if (c->cb) {
        c->cb(errCode, ccp, c->cid);
    }
    release_app_cmd_id_new(fmp, (xt_u16)c->qid, (xt_u16)c->cid);
    return NO_ERROR;
}

qlmError handle_blk_read_completion(rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                    qlmError errCode)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    app_cmd_ctrl *c = &app_io->app_ctrl;
    // Once this assert point is recorded, completions stop here before they touch the command or
    // its counters.
    if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) == ASSERT_LOC_COMP_READ_COMPLETION_1)
        return ftl_assert_pt(ccp, RVN_READ, ASSERT_LOC_COMP_READ_COMPLETION_1);

    // Without the completion (a failed read ended by error handling) the
    // result word is the one stored with the command.
    const xt_u32 result = nvme_cmpl ? nvme_cmpl->result : c->read.cmpl.cmpl_status.val;
    // A mismatch is judged only on reads that otherwise succeeded, from stream 0 of the block FTL,
    // and not for read-modify-write, b2n_parse reads or a removed drive. It becomes a media error
    // here, past the retry decision in read_nvme_cmpl, so it goes straight to the issuer and is
    // not retried.
    if (errCode == NO_ERROR && ccp->cf.lba_chk_4B && ccp->cf.lba_mismatch_chk_with_mask && c->stream == 0 &&
        c->cp == CP_BLK_FTL && !c->read.b2n_parse && (result & QLM_RD_LBA_MISMATCH) && !c->read.cmpl.is_rmw &&
        !qlm_atomic_read(&ccp->surprising_remove)) {
        const xt_u8 dev = ccp->rvn_devID;
        rvn_log(dev, RVN_READ, PL_ERR, "Hit LBA mismatch eor! \n");
        rvn_log(dev, RVN_READ, PL_ERR, "(LBA mismatch) app_io info: lba 0x%llx, lba crc 0x%llx, lp_bitmap 0x%llx\n",
                (unsigned long long)c->lba, (unsigned long long)app_io->rw.metadata,
                (unsigned long long)c->read.lp_bitmap);
        rvn_log(dev, RVN_READ, PL_ERR,
                "(LBA mismatch) cmpl info: nvme_cmpl->command_id %d, nvme_cmpl->ext_result %xh, nvme_cmpl->result %xh, "
                "nvme_cmpl->sq_head %d, nvme_cmpl->sq_id %d, nvme_cmpl->status %xh\n",
                nvme_cmpl->command_id, nvme_cmpl->ext_result, nvme_cmpl->result, nvme_cmpl->sq_head,
                nvme_cmpl->sq_id, nvme_cmpl->status);
        print_read_nvme_new(dev, "read LBA mismatch eor", app_io, nvme_cmpl->result, nvme_cmpl->ext_result);
        for (xt_u32 i = 0; i <= c->length; i++)
            rvn_update_lbamismatch_log(dev, (xt_u32)(c->leading_lba + i));
        rvn_log(dev, RVN_READ, PL_ERR,
                "(LBA mismatch) assert here, please read nand sw pba: 0x%llx, hw pba: 0x%llx, sbid: %d\n",
                (unsigned long long)c->read.sw_pba, (unsigned long long)remap_xlat(ccp->blk_ctrl, c->read.sw_pba),
                rd_sblock(ccp, c->read.sw_pba));
        if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) == ASSERT_LOC_COMP_IF_LBA_MISMATCH)
            return ftl_assert_pt(ccp, RVN_READ, ASSERT_LOC_COMP_IF_LBA_MISMATCH);
        errCode = ERROR_MEDIA_ERROR;
    }
    // Only errors are written, never success, so a good piece cannot wipe out the failure an
    // earlier piece of the same group left on the parent.
    if (errCode != NO_ERROR) {
        c->read.read_cmpl_status = errCode;
        if (c->gp_cmd_p)
            c->gp_cmd_p->app_ctrl.read.read_cmpl_status = errCode;
    }
    if (c->stream == COLD_STREAM0) {
        qlm_app_queue *q2 = fm_app_queue(ccp, RD_INTERNAL_QID);
        if (q2) {
            qlm_atomic_sub(c->cmpl_len, &q2->gc_read_otd);
            rvn_log(ccp->rvn_devID, RVN_READ, PL_LOG, "%s len %d, cmpl_len %d, gc_read_otd_rcvd %d, gc_read_otd %d \n ",
                    __func__, c->length, c->cmpl_len, qlm_atomic_read(&q2->gc_read_otd_rcvd),
                    qlm_atomic_read(&q2->gc_read_otd));
        }
    }
    if (ccp->perf_profiling)
        c->t_prof.timestamp_cmpl = (xt_u64)linux_ktime_get();
    // A direct read has no group and no token to settle, so it calls back, frees its slot and
    // skips the shared path below.
    if (c->cp == CP_BLK_FTL_DIRECT_READ && c->cb && c->context) {
        if (c->read.direct_mode == RAID_CRC_CHECK) {
            // The check gets the caller's context to write to; its first four bytes are then read
            // back as a result code, so the context of a RAID_CRC_CHECK read must be at least that
            // large.
            is_crc_eor_or_erased_page(ccp, result, c->context);
            xt_u32 code = 0;
            memcpy(&code, c->context, sizeof code);
            if (code == ERROR_READ_ERROR)
                rvn_log(ccp->rvn_devID, RVN_READ, PL_WNT, "%s is_crc_eor_or_erased_page read eor %x sw_pba %llx\n",
                        __func__, result, (unsigned long long)c->read.sw_pba);
        }
        c->cb(errCode, c->context, 0);
        release_app_cmd_id_new(fmp, (xt_u16)c->qid, (xt_u16)c->cid);
        return NO_ERROR;
    }
    if (ccp->perf_profiling && c->stream == 0 && c->read.comp_stream) {
        qlm_app_queue *q = fm_app_queue(ccp, c->qid);
        const app_cmd_prof *t = &c->t_prof;
        const xt_u64 now = (xt_u64)linux_ktime_get();
        if (q) {
            unsigned long flags;
            // The sums and maxima belong to the queue, not the command, so the lock keeps CPUs
            // completing on the same queue from losing updates. Interrupts are off while it is
            // held.
            linux_spin_lock_irqsave(&q->statistic_lock, &flags);
            auto acc = [](xt_u64 *sum, xt_u64 *max, xt_u64 a, xt_u64 b) {
                // Clamped because the stamps are unsigned: a start of 500 and an end of 480 adds 0
                // instead of a huge wrapped value.
                const xt_u64 d = b > a ? b - a : 0;
                *sum += d;
                if (d > *max)
                    *max = d;
            };
            acc(&q->hot_rvn_rec2smt_lat, &q->hot_rvn_rec2smt_lat_max, t->timestamp_rec, t->timestamp_toHW);
            acc(&q->hot_rvn_smt2rtn_lat, &q->hot_rvn_smt2rtn_lat_max, t->timestamp_toHW, t->timestamp_ret);
            acc(&q->hot_rvn_rtn2cmpl_lat, &q->hot_rvn_rtn2cmpl_lat_max, t->timestamp_ret, t->timestamp_cmpl);
            acc(&q->hot_rvn_rec2cmpl_lat, &q->hot_rvn_rec2cmpl_lat_max, t->timestamp_rec, t->timestamp_cmpl);
            acc(&q->hot_rvn_cmpl2final_lat, &q->hot_rvn_cmpl2final_lat_max, t->timestamp_cmpl, now);
            linux_spin_unlock_irqrestore(&q->statistic_lock, flags);
        }
    }
    // Passes the status stored on the command, not errCode, so an error recorded on it earlier
    // still counts. This runs last because it may free the slot.
    app_rd_cmpl_check(fmp, app_io, (qlmError)c->read.read_cmpl_status);
    return NO_ERROR;
}

// blk_ftl_io picks the path. The choice matters because the two paths call back with different
// arguments and only the block-FTL one handles groups and tokens.
qlmError rd_complete_source(flash_mgr_t *fmp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl, qlmError errCode)
{
    if (app_io->app_ctrl.blk_ftl_io)
        return handle_blk_read_completion(fmp->ccp, app_io, nvme_cmpl, errCode);
    return handle_internal_read_completion(fmp, app_io, nvme_cmpl, errCode);
}

// ---------------------------------------------------------------------------
// Media errors
// ---------------------------------------------------------------------------

qlmError read_nvme_eor_handler_new(flash_mgr_t *fmp, qlm_nvme_cmpl *nvme_cmpl, qlmError errorCode, xt_u8 inject_flag)
{
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_app_cmd_new *cmd = fm_app_cmd(ccp, nvme_cmpl->sq_id, nvme_cmpl->command_id);
    app_cmd_ctrl *c = &cmd->app_ctrl;
    // Fixed at entry because retry_Vt is reset to 0 further down, after which it could no longer
    // tell a copy from a source command.
    const bool copy = c->read.retry_Vt > 0;
    rvn_app_cmd_new *src = cmd;
    if (copy) {
        src = fm_app_cmd(ccp, c->read.eh.rd_retry_ctx.qid, c->read.eh.rd_retry_ctx.slot);
        if (!src)
            return FTL_ASSERT(ccp);
    }
    app_cmd_ctrl *sc = &src->app_ctrl;
    const xt_u16 sq = (xt_u16)sc->qid, ss = (xt_u16)sc->cid;
    const xt_u16 low = (xt_u16)nvme_cmpl->result;
    // Frees only a retry copy. When the failing command is the source itself this does nothing,
    // since its slot is still needed for the retry or rebuild.
    auto release_copy = [&] {
        if (copy)
            release_app_cmd_id_new(fmp, nvme_cmpl->sq_id, nvme_cmpl->command_id);
    };

    // A source fails with retry_Vt 0, so its first retry is queued as step 0. A copy failing at 14
    // is still queued again, and one failing at 15 falls through to the code below.
    if (c->read.retry_Vt <= 14) {
        c->read.eh.status = NVME_RETRY_INIT;
        if (copy) {
            const xt_32 r = read_retry_handler_new(fmp, sq, ss, low, c->read.retry_Vt);
            release_copy();
            return (qlmError)r;
        }
        // The very first result is kept on the source, because the plane mask for rebuild is later
        // taken from it and not from the last retry.
        c->read.eh.vt0_result = nvme_cmpl->result;
        c->read.eh.vt0_ext_result = nvme_cmpl->ext_result;
        return (qlmError)read_retry_handler_new(fmp, sq, ss, low, 0);
    }
    print_read_nvme_new(dev, "EHANDLE:Read retry fll ", src, sc->read.eh.vt0_result, sc->read.eh.vt0_ext_result);
    const xt_u32 blk = rd_sblock(ccp, sc->read.sw_pba);
    // Blocks 0 and 1 and CP_RD_VU reads are not rebuilt. Before the system is ready only
    // CP_RD_REBLD and CP_PARITY_RB reads may be. The rest end here, and their issuer receives
    // CMD_PENDING as the status.
    if (blk <= 1 || sc->cp == CP_RD_VU ||
        (sc->cp != CP_RD_REBLD && sc->cp != CP_PARITY_RB && rd_state(ccp) <= STS_WAIT_SYSTEM_READY)) {
        const xt_u64 hw = src->rw.slba.slba_rd.pba;
        rvn_log(dev, RVN_RAID, PL_ACT,
                sc->blk_ftl_io ? "%s: skip Raid_rebuild for blk_ftl read: sw pba %08xh, HW pba %llxh, cnt %d\n"
                               : "%s: skip Raid_rebuild for a internal read: sw pba %08xh, HW pba %llxh, cnt %d\n",
                __func__, (xt_u32)sc->read.sw_pba, (unsigned long long)hw, c->read.retry_Vt);
        const qlmError r = rd_complete_source(fmp, src, nvme_cmpl, CMD_PENDING);
        if (r != ERROR_ASSERT)
            release_copy();
        return r;
    }
    rvn_report_extra(dev, RVN_RAID, PL_ACT,
                     "%s: read rebuild for qid %d slot %d, pba %llxh, length %x vt %d, retry_Vt %d, retcode %xh, orig "
                     "err %xh\n",
                     __func__, sq, ss, (unsigned long long)sc->read.sw_pba, sc->length, c->read.vt,
                     c->read.retry_Vt, nvme_cmpl->result, sc->read.eh.vt0_result);
    const xt_u32 v0 = sc->read.eh.vt0_result;
    // Gathers the failing planes of the first attempt into four bits: result bits 16 and 17 become
    // bits 2 and 3, and bits 0 and 1 stay in place. A result of 0x20001 gives binary 1001. Zero
    // means no plane was flagged, so nothing is marked bad below.
    const xt_u8 P = (xt_u8)(((v0 >> 16) & 3) << 2 | (v0 & 3));
    if (P == 0) {
        rvn_log(dev, RVN_RAID, PL_ACT, "Pure crc retry");
    } else {
        block_ctrl *bcp = ccp->blk_ctrl;
        const xt_u64 ap = get_append_point(bcp, (xt_u16)blk, 0);
        rvn_log(dev, RVN_RAID, PL_ACT,
                "%s: read rebuild for qid %d slot %d, pba %llxh, length %x vt %d, retry_Vt %d, retcode %xh, orig err "
                "%xh, skip_rr_gbb %d, cp %d\n",
                __func__, sq, ss, (unsigned long long)sc->read.sw_pba, sc->length, c->read.vt, c->read.retry_Vt,
                nvme_cmpl->result, v0, (int)sc->read.skip_rr_gbb, (int)sc->cp);
        const xt_u32 page = addr_page(&bcp->geo, sc->read.sw_pba);
        if (sc->read.skip_rr_gbb) {
            rvn_log(dev, RVN_RAID, PL_LOG, "defer to add sw pba:%xh, page %d to BB status table\n",
                    (xt_u32)sc->read.sw_pba, page);
        } else {
            xt_u32 ap_page = addr_page(&bcp->geo, ap);
            if (ap_page < 36)
                ap_page = 36;
            // An unsealed block's pages near its append point may fail just because they were read
            // soon after being written, so they are not marked when the source saw an erased page
            // (rd_after_wr). With the append point at page 100, page 63 is marked regardless,
            // since 63 + 36 is below 100, while page 64 needs a sealed block or a clear
            // rd_after_wr. The mask keeps only planes the board has.
            if (page + 36 < ap_page || sblock_status(&bcp->block_manager.blockTable[blk]) == BS_SEALED_BLOCK ||
                !sc->read.cmpl.rd_after_wr)
                qual_set_gbb_status(bcp, sc->read.sw_pba, 2, (xt_u8)(P & ((1u << ccp->cf.num_hw_pl) - 1)),
                                    inject_flag);
        }
    }
    // NO_ERROR means the rebuild has taken over the source command and will finish it, so only the
    // copy is freed here.
    if (read_rebuild_handler(fmp, sq, ss, nvme_cmpl, P) == NO_ERROR) {
        release_copy();
        return NO_ERROR;
    }
    c->read.retry_Vt = 0;
    rvn_log(dev, RVN_RAID, PL_ACT,
            "%s: EHANDLE:no resource for rebuild, do retry qid %d slot %d, pba %llxh, length %x vt %d, retry_Vt %d, "
            "retcode %xh\n",
            __func__, sq, ss, (unsigned long long)sc->read.sw_pba, sc->length, c->read.vt, c->read.retry_Vt,
            nvme_cmpl->result);
    // Step 0 is passed so that the source goes through the whole retry sequence again, which gives
    // rebuild resources time to come free.
    const xt_32 r = read_retry_handler_new(fmp, sq, ss, low, 0);
    release_copy();
    return (qlmError)r;
}

// ---------------------------------------------------------------------------
// The read handler of the dispatcher
// ---------------------------------------------------------------------------

// Result bits of the planes a partial-erase check compares.
static bool rd_partly_erased(rvn_controller *ccp, rvn_app_cmd_new *cmd, xt_u32 result)
{
    const xt_u8 B0 = (xt_u8)cmd->rw.slba.slba_rd.bd_pl_mask;
    const xt_u32 all_bad = ccp->sw_cfg.blk_all_bad_flags;
    // With bit 15 set the page is not treated as partly erased, whatever the plane bits say.
    if (result & (1u << 15))
        return false;
    if (ccp->cf.nand_type == 5) {
        const xt_u64 sw = cmd->app_ctrl.read.sw_pba;
        const xt_u8 B = ccp->blk_ctrl ? b47r_mask_conversion(&ccp->blk_ctrl->geo, sw, B0) : B0;
        // On this NAND type the two page halves report in separate bit pairs, and the bit just
        // below sw_off_pg selects which. A result of 0x20001 gives 2 when that bit is set and 1
        // when it is clear.
        xt_u32 X = ((sw >> (ccp->cf.sw_off_pg - 1)) & 1) ? (result >> 16) & 3 : result & 3;
        // Planes known to be bad are flipped before the comparison. With all-bad flags of 3 and
        // bad mask 1, plane bits of 2 give 3, so the page is not partly erased; plane bits of 0
        // give 1, which does not match, so it is.
        X ^= B;
        if (X == (all_bad & 3))
            return false;
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "partly erase page pba %llxh, result %llx, bad_pl %x xor=%x\n",
                (unsigned long long)sw, (unsigned long long)result, B, X);
        return true;
    }
    const xt_u32 X = (((result >> 14) & 3) << 2) | (result & 3);
    if ((B0 ^ X) == all_bad)
        return false;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "partly erase page result %llx, bad_pl %x xor=%x\n",
            (unsigned long long)result, B0, B0 ^ X);
    return true;
}

// Runs once for every completion that finds its command, retry copies included, before any
// decision about errors.
static void rd_count(rvn_controller *ccp, rvn_app_cmd_new *cmd, bool erased)
{
    app_cmd_ctrl *c = &cmd->app_ctrl;
    if (ccp->log_read_data_all) {
        linux_this_cpu_add_xt_64(ccp->log_read_data_all, c->cmpl_len);
    }
    if (ccp->blk_ctrl)
        __atomic_add_fetch(&ccp->blk_ctrl->block_manager.log_rd_op_num[1], 1, __ATOMIC_RELAXED);
    // Takes this command off the outstanding count of its block entity. It has to happen for
    // failed reads too, or the die would go on looking busy.
    rd_die_busy(ccp, c->read.sw_pba, -1);
    if (ccp->cf.nand_type == 3 && c->cp != CP_READ_SCRUB) {
        if (ccp->rd_cmd_num) {
            linux_this_cpu_add_xt_64(ccp->rd_cmd_num, 1);
        }
        if (erased && ccp->erase_page_num) {
            linux_this_cpu_add_xt_64(ccp->erase_page_num, 1);
        }
    }
}

// Forwards the outcome of a retry copy to the command it copies.
static qlmError rd_forward_copy(flash_mgr_t *fmp, rvn_app_cmd_new *copy, qlm_nvme_cmpl *nvme_cmpl, qlmError errCode)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &copy->app_ctrl;
    const read_retry_context *rr = &c->read.eh.rd_retry_ctx;
    rvn_app_cmd_new *src = fm_app_cmd(ccp, rr->qid, rr->slot);
    if (!src || src->app_ctrl.cid != rr->slot) {
        if (rd_drive_down(ccp))
            return ERROR_ASSERT;
        FTL_ASSERT(ccp);
        if (!src)
            return ERROR_ASSERT;
    }
    // The completion handlers below look at the source command, so it must carry the status word
    // of the attempt that decided the outcome.
    src->app_ctrl.read.cmpl.cmpl_status = c->read.cmpl.cmpl_status;
    if (c->cp == CP_PARITY_RB)
        rvn_log(ccp->rvn_devID, RVN_RAID, PL_ACT, "ORIG fid %d, cmd id %d, statu0 %xh, statu1 %xh, cp %d\n", rr->slot,
                (int)src->app_ctrl.cid, src->app_ctrl.read.eh.vt0_result, nvme_cmpl->result, (int)c->cp);
    rd_barrier_before_run(ccp);
    const qlmError r = c->blk_ftl_io ? handle_blk_read_completion(ccp, src, nvme_cmpl, errCode)
                                     : handle_internal_read_completion(fmp, src, nvme_cmpl, errCode);
    // After an assert the copy's slot is left as it is; otherwise it is freed only now, once
    // nothing more is read from the copy.
    if (r == ERROR_ASSERT)
        return r;
    release_app_cmd_id_new(fmp, nvme_cmpl->sq_id, nvme_cmpl->command_id);
    return r;
}

// Entry for each read completion. The order matters: scrub results are cleared before the erased
// flag is taken, the partial-erase check can withdraw that flag, and only then is the error
// exempted, handled or passed on. A completion whose id has no command is ignored with NO_ERROR.
qlmError read_nvme_cmpl(flash_mgr_t *fmp, qlm_nvme_cmpl *nvme_cmpl, xt_u8 inject_flag)
{
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_app_cmd_new *cmd = fm_app_cmd(ccp, nvme_cmpl->sq_id, nvme_cmpl->command_id);
    if (!cmd)
        return NO_ERROR;
    app_cmd_ctrl *c = &cmd->app_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;

    if (ccp->perf_profiling) {
        c->t_prof.timestamp_ret = (xt_u64)linux_ktime_get();
        qlm_app_queue *q = fm_app_queue(ccp, c->qid);
        if (q) {
            unsigned long flags;
            linux_spin_lock_irqsave(&q->app_return_lock, &flags);
            q->cmd_returned++;
            linux_spin_unlock_irqrestore(&q->app_return_lock, flags);
        }
    }
    const xt_u64 sw = c->read.sw_pba;
    if (c->cp == CP_READ_SCRUB) {
        // Builds a mask of the address bits from sw_off_ch through sw_off_ce: offsets 2 and 5 give
        // 0x3C. A scrub read with all of those bits set, or one that hit an erased page, has its
        // result cleared, so later steps see neither an error nor an erased page.
        const xt_u64 ones = ((1ULL << (cf->sw_off_ce + 1)) - 1) & ~((1ULL << cf->sw_off_ch) - 1);
        if ((sw & ones) == ones || (nvme_cmpl->result & QLM_RD_ERASED_PAGE)) {
            nvme_cmpl->result = 0;
            nvme_cmpl->ext_result = 0;
        }
    }
    bool E = (nvme_cmpl->result & QLM_RD_ERASED_PAGE) != 0;
    rd_count(ccp, cmd, E);
    const xt_u32 blk = rd_sblock(ccp, sw);
    if (blk == 0)
        rvn_log(dev, RVN_FLASHM, PL_ACT, "read cmpl sw_pba %llxh, status %xh, erase page %d\n",
                (unsigned long long)sw, nvme_cmpl->result, E ? 1 : 0);

    qlmError errCode = find_errcode_mq_new(ccp, cmd, nvme_cmpl, sw);
    const bool gone = nvme_cmpl->status == QLM_CMPL_STATUS_GONE;
    if (gone) {
        rvn_log(dev, RVN_FLASHM, PL_ACT, "otd rrd cnt %d empty retry %d\n",
                ccp->rrb_mgr ? rrb_queued(ccp->rrb_mgr) : 0, rvn_bg_read_retry_count(ccp) == 0 ? 1 : 0);
        print_read_nvme_new(dev, "Surprise remove cmd 0", cmd, nvme_cmpl->result, nvme_cmpl->ext_result);
    }
    const xt_u32 pm = cmd->rw.slba.slba_rd.parity_mode;
    if (errCode == NO_ERROR && pm == RAID_PAGEINOUT)
        print_read_nvme_new(dev, "parityout suc", cmd, nvme_cmpl->result, nvme_cmpl->ext_result);

    // Clearing E takes away the erased-page exemption below, so a page with only some planes
    // erased can go on to retry or rebuild. partial_erase keeps the fact for an internal issuer's
    // record.
    if (E && (cmd->rw.slba.slba_rd.hdr_extn || c->read.parity_rebuild) && rd_partly_erased(ccp, cmd, nvme_cmpl->result)) {
        E = false;
        c->read.cmpl.partial_erase = 1;
    }
    const bool copy = c->read.eh.rd_retry_ctx.is_valid != 0;
    // Judges scrub reads that needed a retry. Past step 6 for the system stream, or 5 for others,
    // the block is reported under EHDM_DR_GC. At or below that step it is reported under
    // EHDM_READ_SCRUB if error bits are set or the average count is over the threshold: a count of
    // 300 with nxs 2 averages 100.
    if (ccp->blk_ctrl && ctrl_read_distb_ready(ccp) && errCode != ERROR_DEVICE_GONE && c->cp == CP_READ_SCRUB && !E && copy &&
        c->read.vt > 1) {
        const BLOCK_PARAM *bp = &ccp->blk_ctrl->block_manager.blockTable[blk < cf->num_blk ? blk : 0];
        const xt_u32 T = bp->stream == RVN_SYS_STREAM ? 6 : 5;
        const xt_u32 nxs = cmd->rw.dsmgmt.dsmgmt_member.nxs;
        if (c->read.vt > T) {
            check_read_err_cnt_new(ccp->blk_ctrl, sw, c->read.vt, EHDM_DR_GC);
        } else if ((nvme_cmpl->result & QLM_RD_ERR_BITS) ||
                   ((nvme_cmpl->result >> 16) & 0xFFF) / (nxs + 1) > ccp->blk_ctrl->dr_eer_cnt_threshold) {
            if (__atomic_load_n(&ccp->fast_read_scrub, __ATOMIC_RELAXED))
                rvn_log(dev, RVN_FLASHM, PL_ACT,
                        "%s, sw pba %x, hw_pba %llxh, vt %d, count %d, slot %d, nvme_cmpl %p, nvme_cmpl->result %xh "
                        "nxs %d \n",
                        __func__, (xt_u32)sw, (unsigned long long)cmd->rw.slba.slba_rd.pba, c->read.vt,
                        (nvme_cmpl->result >> 16) & 0xFFF, (int)c->cid, (void *)nvme_cmpl, nvme_cmpl->result, nxs);
            check_read_err_cnt_new(ccp->blk_ctrl, sw, c->read.vt, EHDM_READ_SCRUB);
        }
    }
    if (E && blk > 1 && rd_state(ccp) > STS_WAIT_SYSTEM_READY) {
        rvn_log(dev, RVN_FLASHM, PL_LOG, "%s: read an erase page at sw_pba %xh, hw_pba %llxh, owl %d \n", __func__,
                (xt_u32)sw, (unsigned long long)cmd->rw.slba.slba_rd.pba, (int)cmd->rw.extctr.extctr_rd.owl);
        // Only the source is marked. The error handler reads rd_after_wr from the source to decide
        // whether to mark planes bad, and the time is kept for its retries.
        if (!copy) {
            c->read.cmpl.rd_after_wr = 1;
            c->read.eh.rd_after_wr_retry_ms =
                ccp->scheduler ? __atomic_load_n(&ccp->scheduler->time_1ms, __ATOMIC_RELAXED) : 0;
        }
    }
    const xt_u64 hw = cmd->rw.slba.slba_rd.pba;
    if (((hw >> cf->hw_off_blk) & cf->hw_mask_blk) == 1 &&
        ((nvme_cmpl->result & 0x20038007U) || nvme_cmpl->ext_result))
        rvn_log(dev, RVN_FLASHM, PL_ACT, " read qid %d, HW pba %llxh, parity mode %d, length %d, statu %xh ext %xh\n",
                nvme_cmpl->sq_id, (unsigned long long)hw, pm, cmd->rw.length, nvme_cmpl->result,
                nvme_cmpl->ext_result);

    const xt_32 ready = ccp->scheduler ? qlm_atomic_read(&ccp->scheduler->device_ready) : CSP_NOT_READY;
    const xt_u32 early_exempt = cf->nand_type == 5 ? 1 : cmd->rw.extctr.extctr_rd.owl;
    // An exempt media error skips retry and rebuild and goes to the issuer as it stands. In blocks
    // 0 and 1 an erased page is exempt once the drive is past CSP_READY_BEFORE_B2N_INIT, and
    // before that only if early_exempt is set; a page that is not erased is exempt when none of
    // the 0x38003 bits are set. Elsewhere only erased pages early in start-up qualify.
    bool exempt;
    if (blk <= 1)
        exempt = E ? (ready <= CSP_READY_BEFORE_B2N_INIT ? early_exempt != 0 : true)
                   : !(nvme_cmpl->result & 0x38003U);
    else
        exempt = E && ready <= CSP_READY_BEFORE_B2N_INIT && early_exempt != 0;

    // The raw result is stored because later steps use it without the completion: rd_forward_copy
    // hands it to the source, and an internal issuer finds it in its context record.
    if (c->cp != CP_DEFAULT) {
        c->read.cmpl.cmpl_status.val = nvme_cmpl->result;
        rd_barrier_before_run(ccp);
        if (c->cp == CP_BBD && (nvme_cmpl->result & (1u << 15)))
            rvn_log(dev, RVN_FLASHM, PL_ACT, "bad pl sw_pba %x hw_pba %llxh block %d die %d\n", (xt_u32)sw,
                    (unsigned long long)hw, blk, (int)((sw >> cf->sw_off_ch) & ccp->sw_cfg.blk_entrity_mask));
    }
    if (pm == RAID_PARITY_WRITE || pm == RAID_PAGEINOUT) {
        // A media error in these two parity modes is reported as success to the command, and the
        // failure is signalled to the rebuild instead. Sending it to the error handler would start
        // a retry for a step the rebuild already manages.
        if (errCode == ERROR_MEDIA_ERROR) {
            errCode = NO_ERROR;
            // The rebuild retries or fails the request on its own.
            rrb_set_rebld_fail(ccp);
        }
    } else if (errCode == ERROR_MEDIA_ERROR && c->cp != CP_BBD &&
               (c->read.direct_mode != RAID_RAW || c->cp == CP_PARITY_RB || c->read.retry_Vt <= 14) && !exempt) {
        if (!copy) {
            if (E)
                c->read.cmpl.rd_after_wr = 1;
            // Low bits of exactly 8 with no error bits set mark a CRC-only failure on the source:
            // 0x8 qualifies, 0x9 does not.
            if ((nvme_cmpl->result & 0xF) == 8 && !(nvme_cmpl->result & QLM_RD_ERR_BITS))
                c->read.cmpl.read_crc_error = 1;
        }
        return read_nvme_eor_handler_new(fmp, nvme_cmpl, errCode, inject_flag);
    }
    // A source command ends here, through the rebuild's own callback when caller_flag is 1. A
    // retry copy must not, since the request and its callback belong to the command it copies.
    if (!copy) {
        if (c->read.caller_flag == 1)
            return read_rebuild_callback_new(ccp, cmd, nvme_cmpl, errCode);
        return rd_complete_source(fmp, cmd, nvme_cmpl, errCode);
    }
    return rd_forward_copy(fmp, cmd, nvme_cmpl, errCode);
}
