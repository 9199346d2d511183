// Stand-ins for pf_scan_standins.h until the power-fail write path lands
// (issue 18). The sizes are computed as the protection manager will; the
// writes are not made: the padding of a cut parity group, the map-log
// padding and the page-in of a rebuilt parity are logged as not written, and
// the scan goes on as if they had completed.
#include "pf_scan_standins.h"

#include "log.h"
#include "pf_scan.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "b2n_manager.h"
#include "writer.h"

xt_u64 pf_get_last_pba(block_ctrl *bcp, const qlm_active_blk *act)
{
    const xt_u32 n = act->total_sblk_sz ? (xt_u32)act->total_sblk_sz - 1 : 0;
    return pba_shift(bcp, get_first_valid_pba_sblock(bcp, act->blk_id), n);
}

xt_u32 pf_cal_parity_padding_size(block_ctrl *bcp, const qlm_active_blk *act, xt_u32 *head_offset, xt_u8)
{
    return cal_parity_padding_size(bcp, act->blk_id, head_offset);
}

void pf_padding_buf2nand_submit(b2n_manager_s *b2n, xt_u8 stream, qlm_active_blk *act)
{
    rvn_log(b2n->ccp->rvn_devID, RVN_PF, PL_ERR, "padding of block %d stream %d not written: no power-fail write path\n",
            act ? act->blk_id : 0, stream);
}

void pf_padding_submit(pf_protection_mgr *pmp, xt_u64 pba)
{
    block_ctrl *bcp = pmp->ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR, "map-log padding at pba %llxh not written: no power-fail write path\n",
            (unsigned long long)pba);
    // One group further, as the write would have gone.
    const xt_u32 n = get_paritygroup_size(bcp, pba, 0);
    pmp->maplog_padding_pba = pba_shift(bcp, pba, n ? n : 1);
    if (((pmp->maplog_padding_pba >> cf->sw_off_blk) & cf->sw_mask_blk) != pmp->scan_sblock) pmp->padding_gp = 0;
}

xt_u16 pf_cal_padding_group(xt_u64 append_pba, block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 d = cf->nand_type == 5 ? 60 : 180;
    const xt_u32 groups = bcp->geo.num_blk_entrity / 32;
    const xt_u32 gbits = (xt_u32)(cf->sw_off_pg - cf->sw_off_ce - 1);
    const xt_u32 g = (xt_u32)((append_pba >> (cf->sw_off_ce + 1)) & ((1ull << gbits) - 1));
    const xt_u32 page = (xt_u32)((append_pba >> cf->sw_off_pg) & cf->sw_mask_pg);
    const xt_u32 pages_after = cf->num_pg > page + 1 ? cf->num_pg - page - 1 : 0;
    const xt_64 n = (xt_64)groups * (d + 1) - g;
    const xt_64 cap = pages_after;
    return (xt_u16)(n < 0 ? 0 : n < cap ? n : cap);
}

xt_u32 pf_pagein_submit(pf_protection_mgr *pmp, const pf_pagein_req *req)
{
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR, "page-in of pba %llxh not written: no power-fail write path\n",
            (unsigned long long)req->pba);
    return 0;
}
