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
// The device layer's 8100-byte backup record (key SMART) into `buf` of
// `len` bytes, after its counters were saved: 0, or non-zero when `len` is
// below the record (the buffer is left as it was).
xt_u32 qlm_key_smart_backup(xt_u8 dev, void *buf, xt_u32 len);
// Writes such a record back and re-seeds the device layer's byte counters.
xt_u32 qlm_key_smart_restore(xt_u8 dev, const void *buf, xt_u32 len);
