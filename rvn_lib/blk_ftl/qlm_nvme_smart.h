// The admin commands' calls into the device layer's SMART and count records,
// kept apart from the super-block table's view of the same host counters
// (the two sides name their per-CPU records alike).
#pragma once

#include "qlm_types.h"

// Folds the block FTL's host totals (data units read and written, read and
// write commands) into the device layer's SMART figures.
void qlm_fold_host_totals(xt_u8 dev, const xt_u64 totals[4]);
// Sets the unsafe-shutdown and power-cycle counts.
void qlm_set_counts(xt_u8 dev, xt_u32 power_cycles, xt_u32 unsafe_shutdowns);
