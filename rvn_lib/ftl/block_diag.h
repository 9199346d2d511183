// What the block manager's address and layout code needs of its controller:
// the drive index for messages, the drive's down state, the FTL assert and the
// translation inputs kept by other managers.
#pragma once

#include "log.h"
#include "qlm_types.h"

struct block_ctrl;

// Drive index of the block manager (QLM_NO_DRIVE without controller).
xt_u8 blk_dev_id(const block_ctrl *bcp);

// One message of the drive: console and NAND-log sinks.
#define BLK_LOG(bcp, module, level, ...) rvn_log(blk_dev_id(bcp), (module), (level), __VA_ARGS__)

// True when the drive is frozen, surprise-removed or removed during probe:
// impossible states then give their fallback value without message or assert.
bool blk_drive_down(const block_ctrl *bcp);

// The FTL assert of the drive that owns bcp.
void blk_raise_assert(const block_ctrl *bcp, const char *func, int line);
#define BLK_ASSERT(bcp) blk_raise_assert((bcp), __func__, __LINE__)

// The scheduler's card_is_formated: remap and permutations apply only then.
bool blk_card_formatted(const block_ctrl *bcp);
// The driver's fast-cycle zone (0 off).
xt_u32 blk_fast_cycle_mode(const block_ctrl *bcp);
