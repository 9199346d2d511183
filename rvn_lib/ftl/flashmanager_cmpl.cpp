// Completion dispatch: every completion entry the driver finds comes through
// rvn_cmpl_driver_cb, which routes it by opcode and queue to the handler of
// its command kind; and the status decoding that every handler shares.
#include <cstring>

#include "address.h"
#include "block.h"
#include "err_inject.h"
#include "error_handling.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "qual_map.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"
#include "support_dump.h"

static xt_u32 fm_system_state(rvn_controller *ccp)
{
    return ccp->scheduler ? sched_system_state(ccp->scheduler) : static_cast<xt_u32>(STS_POWER_ON);
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

static int fm_dispatch_cmpl(rvn_controller *ccp, flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag);

int rvn_cmpl_driver_cb(void *ctx, void *cmpl_ctx)
{
    if (!ctx || !cmpl_ctx)
        return 0;
    rvn_controller *ccp = static_cast<rvn_controller *>(static_cast<qlm_ftl_mq_ctx *>(ctx)->fm_ctx);
    qlm_nvme_cmpl *cmpl = static_cast<qlm_nvme_cmpl *>(cmpl_ctx);
    if (!ccp || !ccp->flash_mgr)
        return 0;
    flash_mgr_t *fmp = ccp->flash_mgr;
    xt_u16 op = cmpl->opcode;

    // Counted before the freeze check: once the drive is frozen and the
    // count is back to zero no handler runs any more.
    qlm_atomic_inc(&ccp->cmpl_in_dispatch);
    struct leave_dispatch {
        rvn_controller *c;
        ~leave_dispatch() { qlm_atomic_dec(&c->cmpl_in_dispatch); }
    } in_dispatch{ccp};
    if (qlm_atomic_read(&ccp->flag_dev_freeze))
        return 0;
    if (fm_system_state(ccp) > STS_WAIT_SHUTDOWN_JNL_FLUSH && !qlm_atomic_read(&ccp->surprising_remove)) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "RVN is exit: discard cmd cmpl: op code %d  sq_id %d, command_id %d\n",
                op, cmpl->sq_id, cmpl->command_id);
        return 0;
    }
    // Every handler owns the slot the record names; a record that names no
    // slot of this drive is dropped before anything touches it.
    if (!fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id)) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: no slot for op code %d  sq_id %d, command_id %d\n", __func__,
                op, cmpl->sq_id, cmpl->command_id);
        return 0;
    }

    xt_u8 inject_flag = 0;
    vu_error_injection_check_new(fmp, cmpl, &inject_flag);
    const int rc = fm_dispatch_cmpl(ccp, fmp, cmpl, inject_flag);
    sched_note_completion(ccp->scheduler);
    return rc;
}

bool rvn_wait_cmpl_dispatch_idle(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp)
        return true;
    // Only a frozen device layer drops its completions.
    if (!qlm_atomic_read(&ccp->flag_dev_freeze))
        return false;
    // A handler ends in microseconds; one that waits on its caller's lock
    // would never end, so the wait is bounded (a second).
    for (int i = 0; i < 1000 && qlm_atomic_read(&ccp->cmpl_in_dispatch); i++)
        qlm_msleep(1);
    return qlm_atomic_read(&ccp->cmpl_in_dispatch) == 0;
}

// The handler of the completion's command kind.
static int fm_dispatch_cmpl(rvn_controller *ccp, flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag)
{
    const xt_u16 op = cmpl->opcode;
    switch (op) {
    case qlm_cmd_write:
    case qlm_cmd_dcewrite:
        if (cmpl->sq_id == QLM_HWQ_S7_WRITE)
            return direct_write_cmpl_new(fmp, cmpl);
        (void)write_cmpl_new1(fmp, cmpl, 0);
        return 0;
    case qlm_cmd_read:
        return read_nvme_cmpl(fmp, cmpl, inject_flag);
    case qlm_cmd_erase:
        return erase_nvme_cmpl(fmp, cmpl, inject_flag);
    case qlm_cmd_buf2nand:
        if (cmpl->sq_id == QLM_HWQ_S7_B2N)
            return direct_write_b2n_cmpl_new(fmp, cmpl);
        return buf2nand_cmpl_new(fmp, cmpl, inject_flag);
    case qlm_cmd_flush:
        return flush_cmd_cmpl_new(fmp, cmpl);
    default:
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "Write unknown op code %d  sq_id %d, command_id %d\n", op,
                cmpl->sq_id, cmpl->command_id);
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Status decoding
// ---------------------------------------------------------------------------

// Host read queues: 16 up to 16 + R x U, U the write-queue groups of an
// isolated ring, else 1.
static bool fm_is_host_read_queue(rvn_controller *ccp, xt_u32 qid)
{
    if (!ccp->ftl_mq_ctx)
        return false;
    const qlm_ioq_config *cfg = &ccp->ftl_mq_ctx->ioq_config;
    xt_u32 units = cfg->isolation ? cfg->num_stream : 1;
    return qid >= QLM_HWQ_HOST_READ_BASE && qid < QLM_HWQ_HOST_READ_BASE + (xt_u32)cfg->rdq_per_unit * units;
}

static qlmError fm_decode_read(rvn_controller *ccp, rvn_app_cmd_new *cmd, qlm_nvme_cmpl *cmpl)
{
    xt_u8 dev = ccp->rvn_devID;
    xt_u32 r = cmpl->result;
    xt_u32 e = cmpl->ext_result;
    xt_u64 w = r | (static_cast<xt_u64>(e) << 32);
    xt_u32 dm = cmd->app_ctrl.read.direct_mode;

    if (!(w & QLM_W_ANY_ERR))
        return NO_ERROR;
    if (r & QLM_RD_FROM_BUFFER) {
        print_read_nvme_new(dev, "read from buffer eor assert\n", cmd, r, e);
        rvn_log(dev, RVN_FLASHM, PL_WNT, "got read from buffer eor warning\n");
    }
    block_ctrl *bcp = ccp->blk_ctrl;
    if (dm == RAID_HEADER && !(r & QLM_RD_ERR_BITS) && bcp && addr_sblock(&bcp->geo, cmd->app_ctrl.read.sw_pba) == 1) {
        // Header extraction of the backup superblock reports its cut marker
        // in the extended word; the headers read are good.
        print_read_nvme_new(dev, "workaround header extract err\n", cmd, r, e);
        return NO_ERROR;
    }
    if (!(w & QLM_W_HARD_ERR) && (w & QLM_W_CRC_IND) && fm_is_host_read_queue(ccp, cmd->app_ctrl.qid)) {
        // A CRC error is corrupt data in every system state: host reads can
        // start before the running state on the power-fail path, and those
        // must not be handed bad data as good.
        print_read_nvme_new(dev, "got pure read crc eor assert \n", cmd, r, e);
        rvn_log(dev, RVN_FLASHM, PL_WNT, "got pure crc eor warning\n");
    }
    if (dm == RAID_RAW && !(r & QLM_RD_ERR_BITS))
        return NO_ERROR;

    xt_u32 pm = cmd->rw.slba.slba_rd.parity_mode;
    if (pm == RAID_PARITY_WRITE || pm == RAID_PAGEINOUT) {
        print_read_nvme_new(dev, "parityout err\n", cmd, r, e);
        if (cmd->app_ctrl.stream <= 2 &&
            ((cmd->app_ctrl.lba & 0xFFFFFFFFFFULL) == 0xFFFFFFFFFFULL || cmd->rw.slba.slba_rd.hdr_extn))
            rvn_log(dev, RVN_FLASHM, PL_WNT, "%s invalid lba to call qlm_l2pmap_query\n", __func__);
    }
    return ERROR_MEDIA_ERROR;
}

qlmError find_errcode_mq_new(rvn_controller *ccp, rvn_app_cmd_new *app_cmd, qlm_nvme_cmpl *cmpl, xt_u64 pba)
{
    xt_u32 r = cmpl->result;

    if (cmpl->status == QLM_CMPL_STATUS_GONE)
        return ERROR_DEVICE_GONE;
    switch (app_cmd->rw.opcode) {
    case qlm_cmd_erase:
        if ((r & 0xFF) == QLM_NAND_STATUS_OK)
            return NO_ERROR;
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                "Find erase fll at swpba %llxh                                 with fll code %xh\n",
                (unsigned long long)pba, r);
        return ERROR_MEDIA_ERROR;
    case qlm_cmd_buf2nand:
        if ((r & 0xFF) == QLM_NAND_STATUS_OK || app_cmd->rw.slba.b2n.parity_mode == RAID_PAGEINOUT ||
            r == QLM_B2N_RESULT_PF_OK)
            return NO_ERROR;
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                "Find buf to nand status NOT E0 at                                 swpba %llxh with status code %xh\n",
                (unsigned long long)pba, r);
        return ERROR_MEDIA_ERROR;
    case qlm_cmd_read:
        return fm_decode_read(ccp, app_cmd, cmpl);
    default:
        return NO_ERROR;
    }
}

qlmError erase_nvme_cmpl(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot)
        return NO_ERROR;
    const xt_u64 sw_pba = slot->app_ctrl.erase.sw_pba;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, sw_pba);
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 sb = bcp ? addr_sblock(&bcp->geo, sw_pba) : 0;
    if (st == ERROR_MEDIA_ERROR && bcp) {
        if (sb == 0) {
            // The checkpoint area cannot lose a block: the drive stops here.
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                    "EHANDLE:Found erase fll at block 0 \t\t\t\t eorcodes %d, pba %xh, hw_pba %llxh \n", cmpl->result,
                    (xt_u32)sw_pba, (unsigned long long)remap_xlat(bcp, sw_pba));
            return FTL_ASSERT(ccp);
        }
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "EHANDLE:erase fll handler.sb=%d\n", sb);
        // The status byte names the planes that failed; 0 means all of them.
        const xt_u32 all = (1u << ccp->cf.num_hw_pl) - 1;
        const xt_u8 planes = (xt_u8)((cmpl->result & 0xFF) ? (cmpl->result & all) : all);
        qual_set_gbb_status(bcp, sw_pba, slot->rw.opcode, planes, inject_flag);
        erase_eor_handler(fmp, sw_pba, cmpl->result);
    }
    if (bcp && slot->app_ctrl.cp == CP_DEFAULT)
        qlm_atomic_dec(&bcp->erase_pending_count);
    if (bcp && sb != 0 && __atomic_load_n(&bcp->trigger_wl_early, __ATOMIC_RELAXED))
        endurance_inject(bcp, sb);
    if (slot->app_ctrl.cb)
        slot->app_ctrl.cb(st, slot->app_ctrl.context, ccp->rvn_devID);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

void is_crc_eor_or_erased_page(rvn_controller *ccp, xt_u32 result, void *cb_ctx)
{
    xt_u32 code = NO_ERROR;

    if (result & QLM_RD_ERASED_PAGE) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "%s erased page result %x\n", __func__, result);
        code = ERROR_ERASED_PAGE;
    } else if ((result & QLM_RD_ERR_BITS) == QLM_RD_CRC_BIT) {
        code = ERROR_CRC;
    } else if (result & 0xF) {
        code = ERROR_READ_ERROR;
    }
    if (cb_ctx)
        memcpy(cb_ctx, &code, sizeof(code));
}

// ---------------------------------------------------------------------------
// Write parts and error counters
// ---------------------------------------------------------------------------

xt_u32 app_cmd_cmpl_check_new(flash_mgr_t *fmp, rvn_app_cmd_new *app_cmd, xt_u8 op_code, xt_u16 cmpl_len)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_write *wr = &app_cmd->app_ctrl.write;
    xt_32 done = 0;

    if (op_code == qlm_cmd_write)
        done = qlm_atomic_add_return(cmpl_len, &wr->commitLength);
    else if (op_code == qlm_cmd_dcewrite)
        done = qlm_atomic_add_return(cmpl_len, &wr->dce_length);
    if (done != app_cmd->app_ctrl.length)
        return 0;

    if (ccp->perf_profiling && app_cmd->app_ctrl.stream == 0 && op_code == qlm_cmd_write) {
        app_cmd->app_ctrl.t_prof.timestamp_ret = linux_ktime_to_ns(linux_ktime_get());
        qlm_app_queue *q = fm_app_queue(ccp, app_cmd->app_ctrl.qid);
        if (q) {
            unsigned long flags;
            linux_spin_lock_irqsave(&q->app_return_lock, &flags);
            q->cmd_returned++;
            linux_spin_unlock_irqrestore(&q->app_return_lock, flags);
        }
    }
    return static_cast<xt_u32>(qlm_atomic_inc_return(&wr->cmpl_flag));
}

// The block manager's counters lie at fixed offsets of its packed stored
// record, not all of them 4-byte aligned; a locked add on x86 is atomic
// whatever the alignment, so they are counted through the raw address.
static void fm_packed_counter_inc(qlm_atomic_t *c)
{
    __atomic_add_fetch(reinterpret_cast<xt_32 *>(c), 1, __ATOMIC_SEQ_CST);
}

void update_non_media_crc_err_cnts(flash_mgr_t *fmp, xt_u32 result, xt_u32 ext_result)
{
    block_ctrl *bcp = fmp->ccp->blk_ctrl;
    // result bits 0, 1, 15-17 and 29: a media error, counted elsewhere
    if ((result & 0x20038003U) || (ext_result & QLM_EXT_HDR_CUT) || !bcp)
        return;
    if (ext_result & QLM_EXT_NON_MEDIA_CRC)
        fm_packed_counter_inc(&bcp->block_manager.non_media_crc_err_cnt);
    else if (result & QLM_RD_CRC_BIT)
        fm_packed_counter_inc(&bcp->block_manager.compression_path_err_cnt);
}

void nand_reset_all(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    xt_u32 inner = static_cast<xt_u32>(ccp->cf.num_sw_gr) * ccp->cf.num_sw_ch;

    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "Reseting all NAND dies and channels..");
    for (xt_u32 die = 0; die < ccp->sw_cfg.number_of_die; die++) {
        for (xt_u32 i = 0; i < inner; i++) {
            const xt_u16 req[3] = {0x1FFF, static_cast<xt_u16>(i), static_cast<xt_u16>(die)};
            qlm_nand_reset(ccp->dev_handle, req);
        }
    }
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "done!\n");
}

void qual_read_err_check(flash_mgr_t *fmp, xt_u64 pba0, xt_u32 read_status, xt_u8 retry_level)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp)
        return;
    xt_u64 pba = get_remap(bcp, pba0);
    if (bcp->qual_err_cnt_flag == 2) {
        qual_err_cnt_accum(ccp->rvn_devID, pba, 0, (read_status >> 14) & 0xFF);
        qual_err_cnt_accum(ccp->rvn_devID, pba, 0, (read_status >> 22) & 0xFF);
    } else {
        qual_err_cnt_accum(ccp->rvn_devID, pba, 0, (read_status >> 16) & 0xFFF);
    }
    qual_err_cnt_accum(ccp->rvn_devID, pba, 1, retry_level);
}

qlmError ec_read_back_cmd(flash_mgr_t *fmp, xt_u16 fid, xt_u16 ssid)
{
    return NO_ERROR;
}
