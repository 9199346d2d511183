// Stand-ins for what the block manager, the free system and the recycler use
// of components built by later work: the NAND-log rings, the write manager's
// power-fail flags, the checkpoint-written flag, the power-fail offset count,
// the erase submission through the flash command engine and the detaching of
// grown bad planes. Each is the smallest body that lets the block manager's
// cycle run.
#include "block.h"
#include "block_diag.h"
#include "free.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "writer.h"

void rvn_data_copy_flag_clean(xt_u8) {}

xt_u32 pf_pba_offset(block_ctrl *bcp, xt_u64 start, xt_u64 pba, xt_u8)
{
    return pba2offset(bcp, pba) - pba2offset(bcp, start);
}


