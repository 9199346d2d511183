// The per-drive scheduler record: the thread that carries all background work
// of the device layer, the system state, readiness, write credits and ticks.
#pragma once

#include "fifo.h"
#include "osal.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"
#include "thermal.h"

struct rvn_controller;

#define RVN_SCHEDULER_CANARY 0x5757575757575757ULL
#define DEFER_CMD_FIFO_SIZE 1028
#define RVN_MID_OFFSET_ENTRIES 4

typedef struct MID_OFFSET_TABLE {
    xt_u32 mid;  // 0xFFFFFF marks a free entry
    qlm_atomic_t offset;
    xt_u32 status;
} MID_OFFSET_TABLE;

typedef struct rvn_scheduler_s {
    xt_u64 dummy;  // canary, RVN_SCHEDULER_CANARY for the record's whole life
    struct rvn_controller *ccp;
    // Held by each pass over the background steps, and by the host-side
    // changes of the counters those steps add to and read (the SMART log
    // reset, the key-SMART restore), so that neither sees the other half done.
    qlm_mutex_t scheduler_mutex;
    qlm_spinlock_t act_free_mutex;
    qlm_spinlock_t act_mutex;
    qlm_spinlock_t wlq_mutex;
    qlm_mutex_t system_state_mutex;  // held by every change of system_task_state
    qlm_wait_queue_head_t wait_cmd_queue;
    qlm_wait_queue_head_t thread_wait_queue;
    qlm_blk_ftl_thread scheduler_thread;
    qlm_wait_queue_head_t scheduler_thread_wait;  // the thread's creator waits here
    FIFO deferCmdFifo;
    FIFO_TYPE deferCmdFifoArray[DEFER_CMD_FIFO_SIZE];
    TEMP_PID_CTL temp_throttl;
    MID_OFFSET_TABLE mid_offset_table[RVN_MID_OFFSET_ENTRIES];
    qlm_atomic_t device_ready;   // CSP_ readiness
    qlm_atomic_t run_scheduler;  // THREAD_SLEEP / THREAD_RUN / THREAD_STOP
    qlm_atomic_t sche_state;
    qlm_atomic_t act_credit[2];  // 4 KiB units; pool 0 stream 0, pool 1 streams 1-2
    xt_u32 max_credit[2];        // credit added per 16-ms tick at full rate
    xt_u64 shutdown_time;        // us
    xt_u64 time_us;              // us at the start of the current pass
    xt_u64 cur_us;               // us at the end of the previous pass
    xt_u32 time_1ms;
    xt_u32 time_16ms;
    xt_u32 time_1sec;
    xt_u32 time_2sec;
    xt_u32 time_15sec;
    xt_u32 time_1min;
    xt_u32 time_15min;
    // Second ticks since the thread started; unlike time_1sec it does not
    // wrap after 4,096 s, so intervals of a day can be told by it.
    xt_u64 sec_ticks;
    xt_u32 cap_state;
    xt_u32 cap_time;
    xt_u32 cap_poll_interval;
    xt_u32 cap_broken_count;
    xt_u32 cap_threshold;
    xt_u32 hw_cap_detect_enable;
    xt_u32 print_flag_1sec;
    xt_u32 thermal_log_ms;  // logtime of the last "get thermal" line
    xt_u32 read_scrub_ms;
    qlm_atomic_t se_in_progress;
    // Set by the block FTL at the end of a secure erase: the free system is
    // restarted by the scheduler's own pass, whose steps it would otherwise
    // change under it.
    qlm_atomic_t free_start_req;
    xt_u8 card_is_formated;
    xt_u8 act_write_throttle;  // 0 to 5
    xt_u8 run_defer_cmd;
    xt_u8 snapshot_table_on;
    xt_u8 system_task_state;   // system_task_state enum
    xt_u8 system_shutdown;
    xt_u8 stop_rvn_internal;
    xt_u8 nor_dump_flag;
    qlm_atomic_t blk_ftl_err_hdl_ready;
    xt_u64 scrub_pba;
    xt_u32 gsd_time;
    xt_u32 hw_reset_flag;
    xt_u32 pre_sample_cnt;
    xt_u32 pre_io_flag;
    xt_u32 pre_io_cnt;
    xt_u64 prev_io_cmpl;
    xt_u64 pre_io_cktime_us;
    // Idle naps of the thread: passes in a row that found the drive idle,
    // and 1 while the thread sleeps to its next second duty (any activity
    // wakes it back to one pass per tick).
    xt_u32 idle_passes;
    qlm_atomic_t active;
    qlm_atomic_t napping;
    // While the drive comes up or shuts down, the sleep after a pass ends
    // at the first completion since the pass began (cmpl_seen); 1 in
    // pass_sleeping while the thread sleeps so.
    qlm_atomic_t cmpl_seen;
    qlm_atomic_t pass_sleeping;
    xt_u64 hang_sample_us;       // time of the watchdog's last sample
} rvn_scheduler;

// Stores signal (THREAD_SLEEP, THREAD_RUN, THREAD_STOP) in run_scheduler.
void signal_scheduler_thread(rvn_scheduler *sch, xt_u8 signal);
void waitque_init(rvn_scheduler *sch);
// Wakes the threads waiting on thread_wait_queue for a change of the drive's
// readiness, its system state or the scheduler thread's state (the open's
// readiness wait and the close).
void sched_wake_state_waiters(rvn_scheduler *sch);
// Work for the drive (a command submitted, a state change, a stop): a
// scheduler thread that naps goes back to one pass per tick at once.
void sched_note_activity(rvn_scheduler *sch);
// A completion of the drive was handled: a pass sleep waiting for one ends.
void sched_note_completion(rvn_scheduler *sch);
// Sets the per-16-ms credit quota of the pool of a stream (0; 1 and 2).
void rvn_set_max_credit(xt_u8 dev_id, xt_u32 stream, xt_u64 credit);
// Body of the thread "rvn_md_sched%d"; data = the drive's controller.
int thread_cmd_scheduler(void *data);

// ---------------------------------------------------------------------------
// The background loop
// ---------------------------------------------------------------------------

// A pool's credit quota per tick: set by the write-credit setting from the
// caller's thread while the scheduler refills and tests against it.
static inline xt_u32 sched_max_credit(const rvn_scheduler *sch, int pool)
{
    return __atomic_load_n(&sch->max_credit[pool], __ATOMIC_RELAXED);
}
static inline void sched_set_max_credit(rvn_scheduler *sch, int pool, xt_u32 quota)
{
    __atomic_store_n(&sch->max_credit[pool], quota, __ATOMIC_RELAXED);
}

// Per-mille of the credit quota granted at write-throttle levels 0 to 4;
// level 5 (no free superblock left to write into) grants none.
#define ACT_WRITE_THROTTLE_LEVELS 5
extern xt_u16 ACT_WRITE_THROTTLE[ACT_WRITE_THROTTLE_LEVELS];
extern const xt_u16 ACT_SPEED_CLASS[2];
// Per-mille factor of the credit quota at write-throttle level `level`.
xt_u32 act_write_throttle_factor(xt_u8 level);
// The write throttle level: set where a superblock is handed out or erased,
// read by the scheduler's credit refill and the write path.
static inline xt_u8 sched_write_throttle(const rvn_scheduler *sch)
{
    return __atomic_load_n(&sch->act_write_throttle, __ATOMIC_RELAXED);
}

// Library-wide millisecond clock `logtime` (rvn_api.h, us / 1000) stored by
// every drive's pass; readers only compare differences.

// Sleep after a pass, us: short while read retry, RAID rebuild or the
// checkpoint writer have work, so that they advance quickly.
#define SCHED_BUSY_SLEEP_US 1
#define SCHED_IDLE_SLEEP_US 150
// Passes and scheduling delays longer than this are logged, us.
#define SCHED_SLOW_PASS_US 100000

// The system state as another thread sees it (it changes only under
// system_state_mutex).
static inline xt_u8 sched_system_state(const rvn_scheduler *sch)
{
    return __atomic_load_n(&sch->system_task_state, __ATOMIC_SEQ_CST);
}
static inline void sched_set_system_state(rvn_scheduler *sch, xt_u8 st)
{
    __atomic_store_n(&sch->system_task_state, st, __ATOMIC_SEQ_CST);
}
// The stop of internal writes: set and cleared by management commands (a
// secure erase, a support dump), read by the threads that issue them.
static inline xt_u8 sched_stop_internal(const rvn_scheduler *sch)
{
    return __atomic_load_n(&sch->stop_rvn_internal, __ATOMIC_ACQUIRE);
}
static inline void sched_set_stop_internal(rvn_scheduler *sch, xt_u8 v)
{
    __atomic_store_n(&sch->stop_rvn_internal, v, __ATOMIC_RELEASE);
}
// The shutdown request, set and cleared under system_state_mutex and read
// by the scheduler's idle and wake checks without it.
static inline xt_u8 sched_shutdown_flag(const rvn_scheduler *sch)
{
    return __atomic_load_n(&sch->system_shutdown, __ATOMIC_SEQ_CST);
}
static inline void sched_set_shutdown_flag(rvn_scheduler *sch, xt_u8 v)
{
    __atomic_store_n(&sch->system_shutdown, v, __ATOMIC_SEQ_CST);
}

// One pass of the loop after its park and pause checks: waits at most one
// tick for work, marks a surprise removal, holds the background machines idle
// during a secure erase and runs the background steps. Answers the sleep (us)
// the loop takes next. Tests step a drive with it.
xt_u32 scheduler_pass(struct rvn_controller *ccp);
// The seventeen background steps of a pass, in their fixed order.
void background_tasks(rvn_scheduler *sch);
// Wake conditions of the pass's wait (data = the controller).
int wait_thread_cond(void *data);
int wait_thread_comp_cond(void *data);
// True when the drive has every manager the full pass steps; a build that
// lacks one has nothing to schedule.
bool sched_full_pass_ready(const struct rvn_controller *ccp);

// The mid-offset list: answers the offset held for the mid (adding len when
// acc is set), or takes a free entry for stream 0; 0 when none.
xt_u32 update_mid_offset(rvn_scheduler *sch, xt_u32 mid, xt_u32 len, xt_u32 stream, xt_u32 acc);
void delete_mid_offset(rvn_scheduler *sch, xt_u32 mid);

// One-line status of every background machine, for stuck shutdowns and dumps.
void print_background_status(rvn_scheduler *sch);
