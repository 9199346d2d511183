// Services of the power-fail write path that the boot load calls, declared
// here until their component lands.
#pragma once

#include "qlm.h"
#include "qlm_types.h"

struct pf_protection_mgr;

// Power-fail direct write of padding (no LBA list, length 0) at a PBA.
qlmError pf_direct_write_submit(struct pf_protection_mgr *pmp, xt_u64 pba, xt_u8 slc, rvn_callback_t cb);
