// What the buffer-to-NAND manager leaves in an active-block slot whose
// superblock it has filled to the end: all of it programmed, the last valid
// address the superblock's last, the append point past it, the slot sealed.
#pragma once

#include "block.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

inline void seal_filled_slot(block_ctrl *bcp, qlm_active_blk &a)
{
    a.s_cp_sz = 0;
    a.ucp_cpl_sz = a.total_sblk_sz;
    a.s_ucp_sz = a.total_sblk_sz;
    a.lst_val_PBA = get_last_pba(bcp, a.blk_id);
    a.append_PBA = (xt_u64)(a.blk_id + 1) << bcp->ccp->cf.sw_off_blk;
    a.status = BS_SEALED_BLOCK;
}
