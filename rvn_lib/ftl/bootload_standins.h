// Services of the read path and the power-fail write path that the boot
// load calls, declared here until their components land.
#pragma once

#include "qlm.h"
#include "qlm_types.h"

struct flash_mgr;
struct pf_protection_mgr;

// Direct read of `length` 4 KiB units at a software PBA of superblock 0;
// `context` is the read's completion record (rvn_cmpl_ctx), filled before
// `cb` runs. 0 when issued.
xt_u32 direct_read_b17(struct flash_mgr *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context);
// Power-fail direct write of padding (no LBA list, length 0) at a PBA.
qlmError pf_direct_write_submit(struct pf_protection_mgr *pmp, xt_u64 pba, xt_u8 slc, rvn_callback_t cb);
