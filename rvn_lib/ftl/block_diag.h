// What the block manager's address and layout code needs of the controller:
// message routing, the drive's down state and the FTL assert.
#pragma once

#include "qlm_types.h"

struct block_ctrl;

// One message for the drive of bcp, to the console and the NAND-log sinks.
int blk_log(const block_ctrl *bcp, RVN_MODULE module, PRINT_LEVEL level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// True when the drive is frozen, surprise-removed or removed during probe:
// impossible states then give their fallback value without message or assert.
bool blk_drive_down(const block_ctrl *bcp);

// The FTL assert of the drive that owns bcp.
void blk_raise_assert(const block_ctrl *bcp, const char *func, int line);

#define BLK_ASSERT(bcp) blk_raise_assert((bcp), __func__, __LINE__)
