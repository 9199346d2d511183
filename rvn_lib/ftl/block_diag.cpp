// The block manager's messages, down state and assert, through the drive's
// controller.
#include "block_diag.h"

#include <cstdarg>

#include "block.h"
#include "ftl_assert.h"
#include "log.h"
#include "rvn_controller.h"
#include "scheduler.h"

// Gives the block manager its messages, down test and assert, each reaching the drive through
// bcp->ccp and accepting a null bcp or controller: the message then carries RVN_NO_DRIVE, the
// drive counts as up and the assert is dropped.
int blk_log(const block_ctrl *bcp, RVN_MODULE module, PRINT_LEVEL level, const char *fmt, ...)
{
    const xt_u32 dev = bcp && bcp->ccp ? bcp->ccp->rvn_devID : RVN_NO_DRIVE;
    va_list a, b;
    va_start(a, fmt);
    // A va_list handed to one sink cannot be relied on afterwards, so the second sink gets its own
    // copy, taken before the first runs.
    va_copy(b, a);
    qld_vdbgmsg_1(0, dev, module, level, fmt, a);
    qlm_vdbgmsg(dev, module, level, fmt, b);
    va_end(b);
    va_end(a);
    return 0;
}

bool blk_drive_down(const block_ctrl *bcp)
{
    const rvn_controller *ccp = bcp ? bcp->ccp : nullptr;
    if (!ccp)
        return false;
    const bool frozen = qlm_atomic_read(&ccp->flag_dev_freeze) ||
                        (ccp->scheduler && qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_FREEZE);
    return frozen || qlm_atomic_read(&ccp->surprising_remove) || qlm_atomic_read(&ccp->probe_sr);
}

void blk_raise_assert(const block_ctrl *bcp, const char *func, int line)
{
    if (bcp && bcp->ccp)
        rvn_ftl_assert(bcp->ccp, func, line);
}
