// Completions of the direct writes of stream 7 (system pages and power-fail
// writes): the data write on queue 5 and its program on queue 6.
#include "flashmanager.h"
#include "log.h"
#include "qlm.h"
#include "rvn_controller.h"

namespace {
// Bytes a part adds to the written-bytes counter.
xt_u64 part_bytes(const qlm_nvme_cmpl *cmpl)
{
    const xt_u32 len = (cmpl->ext_result >> 8) & 0x1FF;
    return len < 255 ? 16ull * len : 4096ull;
}

void count_written(rvn_controller *ccp, const qlm_nvme_cmpl *cmpl)
{
    // A per-CPU total: this CPU's copy, held while it is added to.
    if (!ccp->log_write_data_all) return;
    *linux_get_cpu_ptr_to_xt_64(ccp->log_write_data_all) += (xt_64)part_bytes(cmpl);
    linux_put_cpu_ptr(ccp->log_write_data_all);
}
}  // namespace

qlmError direct_write_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot) return NO_ERROR;
    app_cmd_ctrl *c = &slot->app_ctrl;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, c->write.sw_pba);
    if (st == ERROR_MEDIA_ERROR)
        rvn_log(ccp->rvn_devID, RVN_PF, PL_LOG, "%s write_err. opcode %xh, pba %llxh\n", __func__, cmpl->opcode & 0xFF,
                (unsigned long long)c->write.sw_pba);
    const xt_32 n = qlm_atomic_inc_return(&c->write.commitLength);
    // The data write reports no media result of its own (the program does);
    // only a drive that is gone is passed on.
    const qlmError told = st == ERROR_DEVICE_GONE ? ERROR_DEVICE_GONE : NO_ERROR;
    const bool in_page = c->cp != CP_CHECKPOINT || n <= (xt_32)ccp->cf.blk0_page_data_unit;
    if (c->cb && c->context && in_page) c->cb(told, c->context, 0);
    count_written(ccp, cmpl);
    if (n >= (xt_32)c->length) release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

qlmError direct_write_b2n_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot) return NO_ERROR;
    app_cmd_ctrl *c = &slot->app_ctrl;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, c->b2n.sw_pba);
    if (st == ERROR_MEDIA_ERROR)
        rvn_log(ccp->rvn_devID, RVN_PF, PL_LOG, "%s prog_err. opcode %xh, pba %llxh\n", __func__, cmpl->opcode & 0xFF,
                (unsigned long long)c->b2n.sw_pba);
    if (st == ERROR_DEVICE_GONE) {
        release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        return ERROR_DEVICE_GONE;
    }
    if (c->cb && c->context) c->cb(st, c->context, 0);
    count_written(ccp, cmpl);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}
