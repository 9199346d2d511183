// Pads the open system block of a running drive to its end, a summary in
// each section: the band fills (and the block seals) at the pace of many
// map-page flushes without writing them.
#pragma once

#include "mpage.h"
#include "mpage_pad.h"
#include "mpage_summary.h"

// 0, or the first pad that failed.
inline qlmError pad_open_sys_block(qlm_mul_drv *d)
{
    const xt_u32 b = sys_open_block(d);
    if (b == SYS_NO_BLOCK) return NO_ERROR;
    for (;;) {
        linux_mutex_lock(&d->mpage_mgr->fls_lock);
        if (sys_open_block(d) != b) {
            linux_mutex_unlock(&d->mpage_mgr->fls_lock);
            return NO_ERROR;
        }
        const qlmError rc = flush_pad(d, PAD_LOC_SUMRY);
        if (rc == NO_ERROR) (void)add_sumry_entry_4k(d, PAD, nullptr, PAD, nullptr);
        linux_mutex_unlock(&d->mpage_mgr->fls_lock);
        if (rc != NO_ERROR) return rc;
    }
}
