// GC pacing: what GC work each host write pays for, derived from the space
// of the victim GC takes, published in the drive context for the throttle's
// 4 ms tick; the outstanding-work limits by capacity; the hold of GC writes
// while the map-page band lags.
#pragma once

#include "qlm_blk_ftl.h"

// The figures of one victim, computed without touching the drive.
typedef struct gc_pace_in {
    xt_u64 r;                // released space R
    xt_u64 u;                // consumed space U
    xt_u64 t;                // logical blocks written to the victim T
    xt_u32 dies;             // dies of the drive
    xt_u32 nand_type;        // the card's NAND type
    // NAND type 3: the free-space query (ok, used size, valid logical
    // blocks, space margin).
    xt_u32 space_ok;
    xt_u64 used, valid_lbas, margin;
    xt_u32 keep_ceilings;    // the ratio history is stable while the tuning loop runs
} gc_pace_in;

typedef struct gc_pace_out {
    xt_u32 huge_free, huge_valid;
    xt_u64 xhi, xlo, e;      // rate constants and IOPS base
    xt_u64 vpp;              // valid pages per millisecond
    xt_u64 hot_top_speed, gc_top_speed;   // unchanged when keep_ceilings (set to ~0 then)
    xt_u64 invalid_pages_per_read;
    xt_u64 gc_upper_speed;
    xt_u64 budget;           // invalid pages per 4 ms
    xt_u64 min_hot_speed, max_hot_speed;
} gc_pace_out;

#define GC_PACE_UPPER_FLOOR 32960ull
#define GC_PACE_KEEP ~0ull

// The pacing figures of a victim. A victim too small for the formulas
// (U below 4,096 units) counts as mostly released; T 0 gives no
// invalid pages per read.
void gc_pace_figures(const gc_pace_in *in, gc_pace_out *out);

// The published figures (speed ceilings, budget, upper speed, the credit
// mark) are stored by GC's read thread and the throttle's start and read by
// the throttle's tick: each is loaded and stored whole.
template <class T> inline T pace_get(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T> inline void pace_set(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }
// Adds one release ratio (R x 1024 / U) to the throttle's history; once it
// holds 20, the history is stable while every sample lies within 2 % of
// their average (`gc_ratio_stable_flag`).
void gc_record_ratio(qlm_mul_drv *drive, xt_u64 ratio);
// The IOPS base of NAND type 3 for the ratio m (valid blocks per used space).
xt_u64 gc_pace_e_type3(xt_u64 m);

// Recomputes and publishes every pacing output for victim `blk`; answers
// its released space.
xt_u64 gc_speed_calculation(qlm_mul_drv *drive, xt_u32 blk);
// Outstanding-work limits from the drive's capacity (secure erase, capacity
// change).
void blk_ftl_gc_osd_init(qlm_mul_drv *drive);
// Holds the GC write path while the map-page band has too many system blocks
// pending.
void _check_throttle_for_sysband(qlm_mul_drv *drive);
