// Device health modes: the health flags of the block manager, the data-loss,
// read-only and read/write-lock modes the block FTL enters through the
// driver's drive state machine, the LBA-mismatch log, the checkpoint wrappers
// of the block FTL and the periodic system-status report. The block FTL's
// entry points are declared in rvn_api.h.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"

// Entries of the LBA-mismatch log.
#define LBA_MISMATCH_LOG_LEN 20

// Prints the system status and the history of every superblock in use
// (scheduler thread, every 128 minutes).
void rvn_maintain_log(xt_u8 dev_id);
