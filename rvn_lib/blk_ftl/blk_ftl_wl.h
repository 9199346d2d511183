// Wear leveller: keeps the program/erase counts of the drive's super blocks
// close together and empties super blocks that failed a program. When GC
// frees a super block, the device layer is asked whether counts have drifted
// apart; a cold block (old data on a little-worn block) is then chosen by its
// opening sequence and moved, by an engine of its own on its own thread
// "wl_background_process%d", into the wear-levelling stream, whose block the
// device layer prepares from a worn one (the hot block).
#pragma once

#include "qlm_blk_ftl.h"

#define WL_NONE 0xFFFFFFFFu

enum WL_STATE_E {
    WL_0_INIT = 0,
    WL_1_IDLE = 1,
    WL_2_SELECT_MEM_ID_ALGORITHM = 2,
    WL_3_GC_HOT_DATA = 3,
    WL_4_GC_PREPARE_PEH_PEL = 4,
    WL_5_GC_COLD_DATA = 5,
    WL_6_EXIT_START = 6,
    WL_7_EXIT_DONE = 7,
};

struct gc_t;
typedef struct wl_s {
    struct gc_t *gc;                 // the wear leveller's engine
    xt_u32 wl_hot_candidate_mem_id;  // not used
    xt_u32 wl_cold_candidate_mem_id; // cold block the device layer reported last
    xt_u32 copy_wl_cold_candidate;   // block wl_pick_candidate marked as GC candidate
    xt_u32 wl_cold_candidate;        // the chosen cold block, WL_NONE for none
    qlm_atomic_t wl_hot_candidate;   // the hot block, -1 for none
    xt_u32 recent_seq_cnt;           // hold-off count of the trigger check; WL_NONE when off
    xt_u32 has_picked_one;           // the trigger check named the cold block
    xt_u32 last_pel_max_free;        // not used
    xt_u32 default_seq_threshold;    // sequence window T
    xt_u32 prev_write_size;
    xt_u64 prev_ts_us;
    xt_u32 cold_chk_level;           // grows by 4 per expired hold-off; above 3 a backup may be taken
    qlm_atomic_t wl_src_from_gc_cnt; // blocks GC handed over
    qlm_atomic_t wl_cold_has_more_data;
    qlm_atomic_t state;              // WL_STATE_E
    qlm_atomic_t vu_disable_wl_fifosize_check;
    // Woken once the thread runs, and whenever it ends.
    qlm_wait_queue_head_t wl_background_process_wait;
} wl_t;

// Context and engine (made with the drive's GC engine, which keeps it in its
// `wl`), the thread (started with GC's threads), its stop (before GC's) and
// the release (with GC's engine; kept while its commands are in flight).
qlmError wl_multi_drive_init(qlm_mul_drv *drive);
qlmError wl_start(qlm_mul_drv *drive);
void wl_stop_wl_thread(qlm_mul_drv *drive);
void wl_free(qlm_mul_drv *drive);
wl_t *wl_of_drive(qlm_mul_drv *drive);

// Called for every super block the GC engines free.
void wl_trigger_peek(qlm_mul_drv *drive, xt_u32 blk);
// 1 when wear levelling is to run for freed block `blk`: a hot block still
// waits in the wear-levelling stream, or the device layer names a reason.
// Holds off T / 4 checks after a search that found nothing.
xt_u8 is_wl_triggered(qlm_mul_drv *drive, xt_u32 blk);
// Program-error trigger for the driver: triggers while the device layer
// counts blocks with pending program errors.
void wl_check_prog_err_trigger(qlm_mul_drv *drive);
// The error handler met a program error in a sealed user block: wear
// levelling runs in program-error mode (no hot block).
void wl_trigger_prog_err(qlm_mul_drv *drive);

// Cold-block choice: 1 when `wl_cold_candidate` is set.
xt_u32 wl_pick_candidate_based_on_sequence(qlm_mul_drv *drive);
// The search of the user blocks, mode 1 with the full window T, mode 0 with
// T / 2: a block id or WL_NONE.
xt_u32 wl_search_candidate(qlm_mul_drv *drive, xt_u8 mode);
// Prepares the hot block and queues the cold one on the engine.
qlmError wl_blk_picking_algorithm(qlm_mul_drv *drive);
void wl_blk_disable_cold(qlm_mul_drv *drive);
void wl_blk_disable_hot(qlm_mul_drv *drive);
// Driver entries: the device layer's own cold block as GC candidate, and the
// sequence window.
xt_u32 wl_pick_candidate(qlm_mul_drv *drive);
void set_wl_default_seq(qlm_mul_drv *drive, xt_u32 val);
// Vendor debug: the hot block and the cold one (queued, else chosen), and
// the thread's state (WL_NONE while program errors are pending and it works).
qlmError wl_vu_get_peh_and_pel(qlm_mul_drv *drive, xt_u64 *peh, xt_u64 *pel);
xt_u32 get_blk_ftl_wl_stage(qlm_mul_drv *drive);
