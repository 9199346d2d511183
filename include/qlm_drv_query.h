// Diagnostic queries the driver answers for the device layer.
#pragma once

#include "qlm_types.h"

// The current map entry of `lba` on drive `dev_id` as the block FTL holds it
// (no lock: for diagnosis of a quiet LBA); all ones when no block FTL runs on
// the drive or the LBA is not mapped.
xt_u64 qlm_l2pmap_query(xt_u32 dev_id, xt_u64 lba);
