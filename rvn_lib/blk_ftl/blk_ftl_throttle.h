// Host and GC write throttle: every 4-ms tick its thread sets the host credit
// (`credit` of the multi-queue context) and the GC credit (`gc_credit` of the
// drive context) so that the host writes, over a period of 3,840 ticks, what
// garbage collection reclaimed in the previous period, with a floor the host
// borrows against later periods. The same thread does the drive's
// housekeeping (once-a-second monitor, traffic switches, drive-state
// transitions, SMART flush, heartbeat, stuck request-stop report).
#pragma once

#include "gc.h"
#include "qlm_blk_ftl.h"
#include "qlm_space_acct.h"

// Credits, budgets and speeds are bytes of the write paths' charge.
#define THROTTLE_SLEEP_US 4000u
#define THROTTLE_FULL_SPEED 68719424u
#define THROTTLE_INIT_BUDGET 2457600ull
#define THROTTLE_MIN_BUDGET 32960ull
#define THROTTLE_IO_PENDING_TICKS 2500u

typedef struct blk_ftl_throttle_s {
    xt_u32 sleep_us;
    xt_u32 full_speed;
    xt_64 hot_throttle_speed;
    xt_u32 resi_pages_5s;
    xt_u32 err_credit;
    xt_u64 prev_invalid_pages;
    xt_64 counter_invalid_page;
    xt_u64 carry_on_factor;
    xt_u64 prev_gc_credit;
    xt_u64 prev_invalid_page_budget;
    xt_u64 curr_invalid_page_budget;
    xt_u64 check_16s;
    xt_u64 check_1s;
    xt_u64 check_32ms;
    xt_64 carry_on_120_ms;
    xt_64 credit_ov;
    xt_u64 inv_delta;
    xt_u32 tot_read_bio;
    xt_u32 tot_write_bio;
    xt_u8 r2_die;
    xt_u8 no_irq_coal;
    xt_u8 hp_rd_off;
    xt_u8 pure_wr_susp_off;
    xt_u32 pure_wr;
    xt_u32 mix_traffic_no_toggle;
    xt_u32 four_kb_workaround;
    xt_u64 gc_speed_from_hot;
    xt_u64 gc_speed;
    xt_u64 hot_speed;
    xt_u32 est_comp_ratio;
    xt_u32 est_comp_pg_size;
    xt_64 borrow_credit;
    xt_64 ipage_tot;
    xt_64 ipage_cnt;
    xt_u32 flag_borrow_credit;
    xt_u32 nop;
    xt_u64 timer;
    xt_u64 gc_idle;
    xt_u64 gc_stop_from_pure_rd;
    xt_u64 min_rd_cmd_on;
    // Set while the thread sleeps through the ticks of a quiet drive; the
    // host's next request clears it and wakes the thread.
    volatile xt_u32 idle_sleep;
    xt_u64 wakeups;  // passes of the thread's loop (each one a wake-up)
    // Set (release) once host I/O has started: the host side's counts, the
    // mem-id table and the capacity the throttle sums are built by then.
    xt_u8 host_io_up;
    // The map-page manager's per-tick duties run under mpage_lock and only
    // while mpage_up: the manager is built and freed by other threads while
    // the throttle runs (a start, a format, a disaster recovery).
    qlm_mutex_t mpage_lock;
    xt_u8 mpage_up;
    // The ticks run under tick_lock and skip their work while `held`: a
    // secure erase and a capacity change free and rebuild what the ticks
    // read (GC's engines and levels, the map, the space counts).
    qlm_mutex_t tick_lock;
    xt_u8 held;
} blk_ftl_throttle_t;

// ---------------------------------------------------------------------------
// The step's arithmetic, as functions of their inputs alone.
// ---------------------------------------------------------------------------
// Period, one-second step (ticks) and the floor bases by the drive's modes.
typedef struct throttle_consts {
    xt_u64 period;
    xt_u64 one_sec;
    xt_64 b_low;
    xt_64 b_high;
} throttle_consts;
throttle_consts throttle_mode_consts(xt_u32 act_mode, xt_u32 fast_cycle_mode);

// The budget b moved by the carry c of the last 32 ms, within
// [THROTTLE_MIN_BUDGET, max_budget] where the table bounds it.
xt_u64 throttle_budget_adjust(xt_u64 b, xt_64 c, xt_u64 max_budget, xt_u32 nand_type);
// The GC budget published for budget b: b less the delta (while the delta is
// below half of b), else half of b; at least THROTTLE_MIN_BUDGET.
xt_u64 throttle_budget_publish(xt_u64 b, xt_u64 inv_delta);
// GC credit of four ticks for the average published budget `avg`.
xt_64 throttle_gc_credit(xt_u64 gc_upper_speed, xt_u64 budget_per_4ms, xt_u64 avg);
// Floor of a period's host credit.
xt_64 throttle_min_credit(const throttle_consts *k, xt_u64 perf_freespace, xt_u32 est_comp_pg_size);

// A normal period end: what the host earned (`reclaimed`, U) against the
// floor `cmin` and what it still owes (`*borrow`) gives the period's credit;
// `*resi` takes U mod period when U is positive.
typedef struct throttle_settle {
    xt_64 counter;   // host credit of the new period
    xt_64 borrow;    // owed after it
    xt_u32 resi;     // residue of the division by the period
} throttle_settle;
throttle_settle throttle_period_settle(xt_64 reclaimed, xt_64 cmin, xt_64 borrow, xt_u64 period, xt_u32 resi);

// Host credit F of one tick: the period's share, corrected by the residue
// and error counts and by `salt` as the free super blocks allow.
xt_64 throttle_tick_credit(xt_64 counter, xt_u64 period, xt_u32 resi, xt_u32 err, xt_64 salt, bool add_salt,
                           bool few_free);
// The budget's adjustment signal from the tick's spending.
xt_64 throttle_carry_on(bool gc_too_fast, xt_64 hot_throttle_speed, xt_64 credit, xt_u64 budget, bool light);

// Compression estimate over N logical blocks written in Cs bytes of space:
// ratio in 1/1024 (10 to 1024) and the compressed size of a 4,120-byte unit.
void throttle_comp_estimate(xt_u64 n, xt_u64 cs, xt_u32 *ratio, xt_u32 *pg_size);

// ---------------------------------------------------------------------------
// The step, the thread and the services around them.
// ---------------------------------------------------------------------------
// Loop state of one throttle thread: counts of consecutive seconds of each
// kind of traffic and what it reported.
typedef struct throttle_loop {
    xt_u32 tick;           // ticks within the second
    xt_u64 ticks;          // ticks since the thread started
    xt_u32 pw_on, pw_off;  // pure writes
    xt_u32 mix_on, mix_off;
    xt_u32 fkb_on, fkb_off;
    xt_u32 hp_on, hp_off;
    bool space_warned;
    xt_u32 stop_enter_seen;
    xt_u32 io_pending_reports;
    xt_u64 host_bios;      // host bios admitted, as of the last second
    bool quiet;            // the last second was quiet (throttle_quiet)
} throttle_loop;
// A drive whose ticks may be slept through: no host bio admitted in the last
// second (`host_bios` is the count then, `*ls` takes the new one), none in
// flight, nothing reclaimed or owed that the credits would pace, GC asleep,
// no secure erase and no background read-only retry. While it stays so every
// tick only sets the unthrottled credit and counts; the thread then sleeps to
// the next second and does the ticks it slept through at once.
bool throttle_quiet(qlm_mul_drv *drive, throttle_loop *ls);
// The host's request entry: a throttle sleeping through a quiet drive's ticks
// is woken (with the per-CPU completion pollers that sleep with it).
void blk_ftl_throttle_host_io(qlm_mul_drv *drive);
// Host I/O has started: the throttle's work on the host side's figures
// (space, GC speed, host requests) begins; until then it only ticks.
void blk_ftl_throttle_host_io_up(qlm_mul_drv *drive);
// 1 while the throttle sleeps through a quiet drive's ticks.
xt_u32 blk_ftl_throttle_idle(qlm_mul_drv *drive);
// The thread's once-a-second traffic switching (pure writes, mixed traffic,
// the 4 KiB workaround, high-priority reads, reads per die) on the host
// monitor's bandwidths as they stand.
void throttle_traffic_second(qlm_mul_drv *drive, throttle_loop *ls);
// What the thread does after each credit step: drive-state transitions, the
// read-only retry, the SMART save, the heartbeat and, every 2,500 ticks, the
// report of a request stop that hangs.
void throttle_after_tick(qlm_mul_drv *drive, throttle_loop *ls);
// One tick of the credits (a drive without a GC engine has nothing to pace).
void blk_ftl_throttle_get_speed(qlm_mul_drv *drive);
// The map-page manager is built and started (up) or about to be freed: the
// throttle's per-tick duties on it begin, or end once a tick in progress has
// left them.
void blk_ftl_throttle_mpage_up(qlm_mul_drv *drive, bool up);
// Holds the throttle's ticks (hold) or lets them go on: once the hold
// returns no tick is in progress and none begins until the release. The
// thread still sleeps, wakes and answers a stop or a park meanwhile.
void blk_ftl_throttle_hold(qlm_mul_drv *drive, bool hold);
// Body of the throttle thread (argument: the drive context).
int blk_ftl_throttle_main(void *drive);
// Publishes GC's command limits while GC has had budgets published.
void gc_ost_cmd_set(qlm_mul_drv *drive);
// 1 while the host monitor shows GC bandwidth.
xt_u32 gc_is_running(qlm_mul_drv *drive);
// 1 when (check_run is 0 or GC runs) and the free super blocks lie in
// [gc_start_trigger, gc_stop_trigger).
xt_u32 gc_is_running_on_gap(qlm_mul_drv *drive, xt_u32 check_run);
// The once-a-second 4 KiB mixed-traffic test: 1 when a pinned single job
// reads and writes 4 KiB requests in balance without read-ahead.
xt_u8 four_kb_mix_traffic_workaround(qlm_mul_drv *drive);
// Free super blocks: GC's count while its engine runs, else the super-block
// table's free less retired (0 without a table).
xt_u32 throttle_free_blocks(qlm_mul_drv *drive);
// Sum of a per-CPU 64-bit counter over the online CPUs (0 for none).
xt_u64 throttle_percpu_sum(void *pcp);

// Services of the neighbours the thread calls.
void mpage_perf_main(qlm_mul_drv *drive, xt_u32 idle_hot);
void mpage_data_retention_wakeup(qlm_mul_drv *drive);
void blk_ftl_schedule_print(qlm_mul_drv *drive);
