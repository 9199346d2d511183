// Stand-ins for the services of components not built yet that the read path
// calls: read retry and RAID rebuild (a read that would go there completes
// with its media error), read-disturb and read-error accounting, NAND
// qualification records and the LBA-mismatch log (nothing recorded).
#include "address.h"
#include "read.h"
#include "sblock_layout.h"

xt_32 read_retry_handler_new(flash_mgr_t *fmp, xt_u16 qid, xt_u16 slot, xt_u16 result, xt_u8 vt)
{
    rvn_app_cmd_new *src = fm_app_cmd(fmp->ccp, qid, slot);
    if (!src)
        return ERROR_ASSERT;
    return rd_complete_source(fmp, src, nullptr, ERROR_MEDIA_ERROR);
}

qlmError read_rebuild_handler(flash_mgr_t *fmp, xt_u16 qid, xt_u16 slot, qlm_nvme_cmpl *nvme_cmpl, xt_u8 bad_pl_map)
{
    return (qlmError)0xFFFFFFFF;
}

qlmError read_rebuild_callback_new(rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                   qlmError errCode)
{
    return rd_complete_source(ccp->flash_mgr, app_io, nvme_cmpl, errCode);
}

void rrb_set_rebld_fail(rvn_controller *ccp) {}

void increase_read_cnt_new(block_ctrl *bcp, rvn_app_cmd_new *app_io) {}

void check_read_err_cnt_new(rvn_controller *ccp, xt_u64 pba, xt_u32 vt, xt_u32 type) {}


void rvn_update_lbamismatch_log(xt_u8 dev_id, xt_u32 lba) {}
