// Handing a filled command slot to the driver.
#include "flashmanager.h"
#include "free.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"

// ---------------------------------------------------------------------------
// Driver submission
// ---------------------------------------------------------------------------

const fm_submit_path FM_SUBMIT_READ = {qlm_submit_nvme_cmd_new, 0, 1};
const fm_submit_path FM_SUBMIT_DATA_WRITE = {qlm_submit_nvme_cmd_wr, 1, 0};
const fm_submit_path FM_SUBMIT_ONE_WRITE = {qlm_submit_nvme_cmd_wr, 0, 0};
const fm_submit_path FM_SUBMIT_NAND = {qlm_submit_nvme_cmd, 1, 0};

// Marks the slot submitted, calls the path's submit function, gives back the reserved credit and,
// on a refusal, releases the slot. After ERROR_DRIVER_RESOURCE_NOT_AVAILABLE the caller must not
// release the slot again, and after NO_ERROR it must not touch it.
qlmError fm_submit_app_cmd(flash_mgr_t *fmp, xt_u16 qid, xt_u16 fid, const fm_submit_path *path,
                           xt_u32 reserved)
{
    rvn_controller *ccp = fmp->ccp;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q || fid >= QLM_APPQ_SLOTS)
        return ERROR_INVALID_PARAM;

    rvn_app_cmd_new *slot = &q->appq_new[fid];
    xt_u8 opcode = slot->rw.opcode;
    // Starts as a failure, so that a null path, or a path without a submit function, takes the
    // refusal branch below and releases the slot instead of leaving it waiting for a completion
    // that cannot come.
    int rc = -1;
    sched_note_activity(ccp->scheduler);
    if (path && path->submit) {
        // Written before the driver gets the command: the completion may run before submit
        // returns, and a later write could hit a slot that was already released.
        slot->app_ctrl.cmd_status = CMD_IS_SUBMITTED;
        if (path->stamp_to_hw)
            slot->app_ctrl.t_prof.timestamp_toHW = linux_ktime_to_ns(linux_ktime_get());
        if (path->submit_lock) {
            unsigned long flags;
            xt_u64 ts;
            // The slot's contents must be visible to the driver's queue
            // before the doorbell it may ring under the lock.
            qlm_smp_mb();
            linux_spin_lock_irqsave_ts(&q->app_submit_lock, &flags, &ts);
            rc = path->submit(ccp->dev_handle, &slot->rw, 0, 1);
            linux_spin_unlock_irqrestore_ts(&q->app_submit_lock, flags, ts);
        } else {
            rc = path->submit(ccp->dev_handle, &slot->rw, 0, 1);
        }
    }
    // From here an accepted slot belongs to its completion, which may already
    // have released it; only a refused one is still ours.
    if (reserved)
        fm_credit_return(q, reserved);
    if (rc < 0) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n",
                __func__, opcode, fid);
        release_app_cmd_id_new(fmp, qid, fid);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    return NO_ERROR;
}

// The answer is a snapshot: the lock is dropped before returning, so another thread can still take
// the slot. A missing erase queue counts as no free slot.
xt_u8 fm_erase_slot_free(rvn_controller *ccp)
{
    qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_ERASE);
    if (!q)
        return 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&q->q_lock, &flags);
    const xt_u8 free_slot = q->appq_que[0].cnt != 0;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    return free_slot;
}

// Three results keep the caller's pending count right: ERASE_NO_SLOT means nothing was taken,
// ERASE_REFUSED means fm_submit_app_cmd has already released the slot, and ERASE_SUBMITTED means a
// completion is due.
xt_u8 fm_submit_erase(rvn_controller *ccp, const blk_erase_cmd *cmd)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_ERASE);
    if (fid == QLM_APPQ_NO_SLOT)
        return ERASE_NO_SLOT;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_ERASE, fid);
    slot->rw.opcode = qlm_cmd_erase;
    slot->rw.command_id = fid;
    slot->rw.length = cmd->length;
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.erase.bd_pl_mask = cmd->bd_pl_mask;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.erase.pba = cmd->hw_pba;
    slot->rw.slba.erase.slc = cmd->slc;
    slot->app_ctrl.qid = QLM_HWQ_ERASE;
    slot->app_ctrl.cid = fid;
    slot->app_ctrl.cp = cmd->cp;
    // The command itself carries the remapped address in hw_pba; the software address is kept
    // beside it, as it cannot be read from the command.
    slot->app_ctrl.erase.sw_pba = cmd->sw_pba;
    slot->app_ctrl.erase.slc = cmd->slc;
    return fm_submit_app_cmd(fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 0) == NO_ERROR ? ERASE_SUBMITTED
                                                                                     : ERASE_REFUSED;
}
