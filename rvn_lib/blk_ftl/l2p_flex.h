// Flex map update: the update of the groups of one primary page of a flex
// map (map unit 4), with the split of groups into extended entries and
// their merge back into runs.
#pragma once

#include "l2p_mpage.h"

// Applies the update request to the LBAs of `page` (a primary page of the
// zone whose routing leaf is `leaf`): 0, TRIM_SKIP_MPAGE for a trim that
// found no LBA with data, ERROR_ASSERT on a zone mismatch or a missing
// extended page, or the status of a failed chunk-position computation.
qlmError flex_mpage_update(qlm_mul_drv *drive, xt_u64 lba_start, qlm_mpage *page, l2p_update_ctx *ctx,
                           xt_u64 lba_start_zone, qlm_mpage **leaf);

// Block-level pass of a flex map: does nothing.
void flex_blockz();
