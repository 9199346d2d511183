// Stand-ins for the services of components not built yet that the read path
// calls: read retry and RAID rebuild (a read that would go there completes
// with its media error), read-disturb and read-error accounting, NAND
// qualification records and the LBA-mismatch log (nothing recorded), and the
// map-entry run walk of the address layer.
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

void qual_set_gbb_status(block_ctrl *bcp, xt_u64 pba, xt_u8 op_code, xt_u8 bad_pl_map, xt_u8 inject_flag) {}

void rvn_update_lbamismatch_log(xt_u8 dev_id, xt_u32 lba) {}

mentry rvn_get_pba(blk_ftl_pos_ctx *pos_ctx, qlmError *status)
{
    rvn_controller *ccp = rvn_get_ctrl(pos_ctx->rvn_devID);
    const mentry e = pos_ctx->map_entry->entry;
    mentry r{};
    if (!ccp || !ccp->blk_ctrl) {
        *status = ERROR_ASSERT;
        return r;
    }
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 off = pos_ctx->off;
    if (off == 0)
        return e;
    if (!pos_ctx->io_mode.comp_stream) {
        if (e.ep_idx || e.ccp_off) {
            *status = ERROR_ASSERT;
            return r;
        }
        r.pba = pba_shift(bcp, e.pba, off) & RVN_PBA_MASK;
        return r;
    }
    const xt_u8 *len = pos_ctx->map_entry->len;
    auto size = [&](xt_u32 k) { return rd_chunk_bytes(k == 0 ? (xt_u8)e.comp_len : len[k - 1], true); };
    xt_u64 pba = e.pba;
    xt_u32 hdr = e.ep_idx * RVN_HALF_UNIT_BYTES + e.ccp_off * 4;
    for (xt_u32 i = 0; i < off; i++) {
        qlmError st = NO_ERROR;
        const xt_u32 space = page_space_offset(bcp, pba, &st);
        if (st != NO_ERROR) {
            *status = st;
            return r;
        }
        const xt_u32 end = hdr + size(i);
        xt_u16 h = 0;
        pba = next_header_pba(bcp, pba, (xt_u8)(end / RVN_UNIT_BYTES), (xt_u8)pos_ctx->io_mode.slc_mode, end, space,
                              size(i + 1), &h);
        hdr = h;
    }
    r.pba = pba & RVN_PBA_MASK;
    r.ep_idx = hdr > RVN_HALF_UNIT_BYTES ? 1 : 0;
    r.ccp_off = (hdr > RVN_HALF_UNIT_BYTES ? hdr - RVN_HALF_UNIT_BYTES : hdr) / 4;
    r.comp_len = len[off - 1];
    r.nr_extra_lba = e.nr_extra_lba - off;
    return r;
}

xt_u32 rd_err_cnt_threshold(rvn_controller *ccp)
{
    return 0xFFFFFFFF;
}
