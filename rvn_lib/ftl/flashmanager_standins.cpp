// Stand-ins for the services and completion handlers of components that are
// not built yet. Each is the smallest body that lets the command engine run:
// a handler decodes the completion, tells the issuer and releases the slot.
#include "block.h"
#include "flashmanager.h"
#include "log.h"
#include "scheduler.h"

// --- completion handlers ----------------------------------------------------

static rvn_app_cmd_new *standin_slot(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    return fm_app_cmd(fmp->ccp, cmpl->sq_id, cmpl->command_id);
}

static void standin_tell(rvn_app_cmd_new *slot, qlmError status)
{
    if (slot->app_ctrl.cb && slot->app_ctrl.context)
        slot->app_ctrl.cb(status, slot->app_ctrl.context, 0);
}

// A write slot completes when all its parts of one series are in.
static qlmError standin_write_part(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_app_cmd_new *slot = standin_slot(fmp, cmpl);
    if (!slot)
        return NO_ERROR;
    if (!app_cmd_cmpl_check_new(fmp, slot, static_cast<xt_u8>(cmpl->opcode), 1))
        return NO_ERROR;
    if (slot->app_ctrl.cb && slot->app_ctrl.context)
        slot->app_ctrl.cb(static_cast<qlmError>(cmpl->status >> 1), slot->app_ctrl.context, 0);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

qlmError write_cmpl_new1(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u64 rcv)
{
    return standin_write_part(fmp, cmpl);
}

qlmError buf2nand_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag)
{
    rvn_app_cmd_new *slot = standin_slot(fmp, cmpl);
    if (!slot)
        return NO_ERROR;
    qlmError st = find_errcode_mq_new(fmp->ccp, slot, cmpl, slot->app_ctrl.b2n.sw_pba);
    rvn_scheduler *sch = fmp->ccp->scheduler;
    if (st != ERROR_DEVICE_GONE && sch &&
        (sch->system_task_state < STS_RUN || qlm_atomic_read(&sch->se_in_progress)))
        standin_tell(slot, NO_ERROR);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return st;
}

qlmError flush_cmd_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_app_cmd_new *slot = standin_slot(fmp, cmpl);
    if (!slot)
        return NO_ERROR;
    slot->app_ctrl.flush.cmpl_type |= cmpl->cmpl_type;
    xt_u32 s = slot->app_ctrl.stream;
    if (s < FM_FLUSH_STREAMS)
        fmp->flush_stream.flush_pending[s] = 0;
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

// --- error injection ---------------------------------------------------------

void vu_error_injection_check_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 *inject_flag) {}

void init_uv_err_injection(flash_mgr_t *fmp) {}

// --- services of other components -------------------------------------------

void Init_get_feature(xt_u8 dev_id) {}

void print_read_nvme_new(xt_u8 devId, const char *title, rvn_app_cmd_new *app_io, xt_u32 result, xt_u32 ext_result)
{
    rvn_log(devId, RVN_FLASHM, PL_ACT, "%s", title);
}

void qual_err_cnt_accum(xt_u8 dev_id, xt_u64 pba, xt_u32 type, xt_u32 offset) {}

xt_32 pf_direct_write_outstanding(rvn_controller *ccp)
{
    return 0;
}
