// Wear levelling: when garbage collection frees a super block, the device
// layer is asked whether program/erase counts have drifted apart; a sealed
// user block far below the average (cold data that never moves) is then
// handed to the GC engine, whose move frees it for the device layer to reuse.
// The checks run on the thread that frees the block (GC's read thread).
#pragma once

#include "qlm_blk_ftl.h"

#define WL_NONE 0xFFFFFFFFu

typedef struct wl_s {
    xt_u32 wl_cold_candidate;       // block handed to GC, WL_NONE for none
    xt_32 wl_hot_candidate;         // -1: this engine names no hot block
    xt_u32 recent_seq_cnt;          // hold-off count of the trigger check; WL_NONE when off
    xt_u32 default_seq_threshold;   // sequence window T
    xt_u32 cold_chk_level;
    qlm_atomic_t wl_src_from_gc_cnt;
} wl_t;

// The context, kept by the GC engine (`wl` of its gc_t): made once the
// engine is, freed before it.
qlmError wl_multi_drive_init(qlm_mul_drv *drive);
void wl_free(qlm_mul_drv *drive);
// 1 when the device layer's check for freed block `blk` names a cold block
// that may be moved (in `*cold`): sealed, of a user stream, and written at
// least the window's half (T / 2 sequence numbers, 1 under the vendor
// relaxation) before the current one. While the hold-off runs the answer is 0.
xt_u8 is_wl_triggered(qlm_mul_drv *drive, xt_u32 blk, xt_u32 *cold);
// Called for every super block GC frees: the move of the cold block the check
// names, and the end of the one before when `blk` is that block.
void wl_trigger_peek(qlm_mul_drv *drive, xt_u32 blk);
