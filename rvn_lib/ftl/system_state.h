// The system state machine: brings a drive from power-on to normal running
// and, at close, through the orderly shutdown of its write streams and a final
// checkpoint to STS_SHUTDOWN_END. One step per scheduler pass.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"
#include "scheduler.h"

struct rvn_controller;

// Crash points of the start-up and shutdown states.
enum {
    CRASH_PF_BEFORE_FREE_SYS = 1056,
    CRASH_PF_BEFORE_CP = 1057,
    CRASH_PF_AFTER_CP = 1058,
    CRASH_GSD_BEFORE_CP = 1059,
    CRASH_GSD_DURING_CP = 1060,
    CRASH_GSD_AFTER_CP = 1061,
};

// Time after a shutdown request within which the background writers must
// become quiet, us.
#define GSD_READY_TIMEOUT_US 180000000ULL
// Passes of STS_WAIT_SHUTDOWN between two status reports.
#define GSD_WAIT_REPORT_PASSES 1000000

// One step of the full machine / of the compression-only machine, each under
// system_state_mutex.
void system_tasks(rvn_scheduler *sch);
void system_comp_tasks(rvn_scheduler *sch);
// Stamps time_us and steps the compression-only machine.
void background_comp_tasks(rvn_scheduler *sch);

// Requests the orderly shutdown: 1 when taken, 0 when a shutdown is already
// past its request stage.
xt_u32 system_shutdown(rvn_scheduler *sch);
// 1 when the background writers are quiet enough to shut down.
xt_u32 system_shutdown_ready(rvn_scheduler *sch);
// 1 when the open-block FIFOs of streams 0 to 6 are all empty.
xt_u8 wait_open_fifo_empty(rvn_scheduler *sch);

// Inputs of the free-pool test of STS_WAIT_FREE_READY.
typedef struct free_pool_view {
    xt_u32 total_free_data_blk;
    xt_u32 wl_fifo_cnt;
    xt_u32 erase_fifo_cnt;       // ERASE_FIFO and SLC_ERASE_FIFO together
    xt_u32 recycle_fifo_cnt;
    xt_u32 cur_virgin_block;
    xt_u32 num_of_super_block;
    xt_u32 free_block_fifo_size;
    xt_u32 fast_cycle_mode;
    xt_u8 data_loss;             // the power-fail manager's data_loss
} free_pool_view;
// True when the drive has enough free superblocks to leave STS_WAIT_FREE_READY.
bool free_pool_ready(const free_pool_view *v);

// Re-seeds the per-CPU NAND read and write totals from the persisted ones.
void copy_log_data(xt_u32 dev_id);
void clean_wl_blocks(rvn_scheduler *sch);
void open_block_fifo_print(struct rvn_controller *ccp);
void print_read_retry_historgram(struct pf_protection_mgr *pfp);
