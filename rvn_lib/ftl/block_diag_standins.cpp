// Stand-ins until the controller's message routing and FTL assert are merged:
// messages are dropped, the drive is never down, the assert does nothing.
#include "block_diag.h"

int blk_log(const block_ctrl *, RVN_MODULE, PRINT_LEVEL, const char *, ...) { return 0; }

bool blk_drive_down(const block_ctrl *) { return false; }

void blk_raise_assert(const block_ctrl *, const char *, int) {}
