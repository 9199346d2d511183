// Stand-ins for what the block manager, the free system and the recycler use
// of components built by later work: the NAND-log rings, the write manager's
// power-fail flags, the checkpoint-written flag,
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

void nand_log_blk_erase_state(xt_u8) {}


qlmError skip_detach_gbb(block_ctrl *, xt_u32) { return NO_ERROR; }

