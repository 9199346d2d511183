// Stand-ins for pf_scan_standins.h until the rest of the power-fail write
// path lands (issue 18): the padding length of a cut parity group is the
// writer's; the padding of the group and the page-in of a rebuilt parity are
// logged as not written.
#include "pf_scan_standins.h"

#include "log.h"
#include "pf_scan.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "b2n_manager.h"
#include "writer.h"

xt_u32 pf_cal_parity_padding_size(block_ctrl *bcp, const qlm_active_blk *act, xt_u32 *head_offset, xt_u8)
{
    return cal_parity_padding_size(bcp, act->blk_id, head_offset);
}

xt_u8 pf_padding_buf2nand_submit(b2n_manager_s *b2n, xt_u8 stream, qlm_active_blk *act)
{
    rvn_log(b2n->ccp->rvn_devID, RVN_PF, PL_ERR, "padding of block %d stream %d not written: no power-fail write path\n",
            act ? act->blk_id : 0, stream);
    return 0;
}

xt_u32 pf_pagein_submit(pf_protection_mgr *pmp, const pf_pagein_req *req)
{
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR, "page-in of pba %llxh not written: no power-fail write path\n",
            (unsigned long long)req->pba);
    return 0;
}
