// Feedback tuning of the throttle: once a second the host's requests are
// classified by size and direction; while the pattern and GC's speed ratio
// stay steady the host and GC write bandwidth are kept in a 128-second
// history, and once a throttle period a history whose eight windows differ by
// more than 25 % sets a new host bandwidth target (`pid_assumption_number`)
// and the host top speed per tick derived from it.
#pragma once

#include "qlm_blk_ftl.h"

// Empties the tuning context and enables it (at the throttle's start).
void qlm_pid_ctxt_init(qlm_mul_drv *drive);
// The once-a-second pattern check; 1 when the pattern is steady for a pinned
// single job without read-ahead.
xt_u32 io_pattern_stable(qlm_mul_drv *drive);
// The once-a-second bandwidth sample.
void record_perf_data_if_stable(qlm_mul_drv *drive);
// The once-a-period tuning.
void blk_ftl_throttle_feedback_tunning(qlm_mul_drv *drive);
// Empties the bandwidth history.
void clear_pid_perf_data(qlm_mul_drv *drive);

// The arithmetic of the tuning, as functions of their inputs alone.
// Window values a[0..7] (age order, oldest first) of a full history.
void pid_windows(const qlm_pid_ctrl_ctxt *pid, xt_u64 a[8]);
// The host bandwidth target for windows with largest `max` and smallest
// `min`; 0 while they stay within 25 % of each other (no oscillation).
xt_u64 pid_target(xt_u64 max, xt_u64 min, bool quick_tune, bool *oscillates);
// The walk over alternating peaks and valleys: 1 when it reached the last
// window.
xt_u32 pid_turning_walk(qlm_mul_drv *drive, const xt_u64 a[8]);
// Steady: 20 seconds, all with the newest entry's transfer size (not 0) and
// a write share within 3 points of the average and below the NAND type's
// bound.
bool pid_pattern_steady(const qlm_io_pattern *hist, xt_u32 cnt, const qlm_io_pattern *cur, xt_u32 nand_type);
