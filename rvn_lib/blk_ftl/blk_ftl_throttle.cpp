// Host and GC write throttle: the credit step, the throttle thread and its
// housekeeping.
#include "blk_ftl_throttle.h"

#include <cstring>

#include "blk_ftl_bg.h"
#include "blk_ftl_coh.h"
#include "blk_ftl_pid.h"
#include "gc_pacing.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

// Paces host writes against the space GC gives back, by refilling a host credit and a GC credit
// from one kernel thread per drive. A tick calls blk_ftl_throttle_get_speed, which settles the
// counters of the second and of the period, adjusts the invalid-page budget, sets the host credit
// and wakes the submitters; after_tick and once_a_second then do the housekeeping.
// counter_invalid_page carries the state: zero means no settled period, otherwise it is the amount
// the running period spreads over its ticks. tick_lock covers the ticks and mpage_lock the calls
// into the mpage manager, so taking either waits for work in progress.
constexpr xt_64 kMinBudget = (xt_64)THROTTLE_MIN_BUDGET;
// Period ends log a summary every 480 ticks (about 2 s).
constexpr xt_u64 kPerfLogTicks = 480;
// Host credit while the drive brings its first free blocks back.
constexpr xt_64 kBringupCredit = 400000;
// The monitor reads the erase statistics every minute and the upset
// monitor once a day.
constexpr xt_u32 kEraseSampleSec = 60;
constexpr xt_u32 kSeuSampleSec = 86400;
// The upset monitor is read until it has nothing more to report; a monitor
// that always reports is read this often at most.
constexpr xt_u32 kSeuReadsMax = 64;
// Limits on reporting a stuck drive: two reports for a throttle_loop, whose count is not reset
// here, and at least 10 s between the messages of any two drives, as the time stamp is shared.
constexpr xt_u32 kIoPendingReports = 2;
constexpr xt_u32 kIoPendingGapMs = 10000;
// Host bandwidths (KiB/s) and speeds that tell the traffic apart.
constexpr xt_u32 kMixBw = 1850000;
// Reads above kHeavyRd are heavy at any write speed. Reads between kHeavyRdSlow and kHeavyRd are
// heavy while hot_speed and gc_speed together stay below kSlowSpeed: 1700000 with a sum of 150000
// is heavy, with 250000 it is not.
constexpr xt_u32 kHeavyRd = 1950000, kHeavyRdSlow = 1600000, kSlowSpeed = 200000;
// The mirror case: reads below kLightRd are light, and up to kLightRdFast they still are when the
// speeds add up to more than kFastSpeed. 700000 with a sum of 900000 is light, with 600000 it is
// neither light nor heavy.
constexpr xt_u32 kLightRd = 500000, kLightRdFast = 800000, kFastSpeed = 800000;
constexpr xt_u64 kBusyRd = 800000, kBusySpeed = 350000;
// The counters are compared with "greater than", so a switch needs six seconds counted for it, and
// the 4 KiB workaround eight.
constexpr xt_u32 kSwitchSec = 5, kFourKbSec = 7;
// The reads per die of a NAND type 3 drive: normal and with erases among reads.
constexpr xt_u32 kReadsPerDieMax = 3, kReadsPerDieMin = 1;

// Time of the last "io pending" message, shared by the throttles of all
// drives (ms of the device layer's clock).
volatile xt_u32 g_io_pending_ms;
// Tells that g_io_pending_ms holds a time. Without it the first message could be held back while
// the clock is still below the gap.
volatile xt_u32 g_io_pending_logged;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
// GC is built while the throttle runs (published with release).
gc_t *gc_of(qlm_mul_drv *d) { return static_cast<gc_t *>(__atomic_load_n(&d->gc, __ATOMIC_ACQUIRE)); }
qlm_blk_ftl_thread *rec_of(qlm_mul_drv *d) { return &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_THROTTLE]; }
xt_64 credit_of(qlm_mul_drv *d) { return qlm_atomic64_read(&d->ftl_mq_ctx->credit); }
void set_credit(qlm_mul_drv *d, xt_64 v) { qlm_atomic64_set(&d->ftl_mq_ctx->credit, v); }
xt_u32 fifo_size(const qlm_mul_drv *d) { return qlm_free_fifo_size(d); }
xt_u32 nand_type(const qlm_mul_drv *d) { return d->card_info.nand_type; }
xt_u64 umin(xt_u64 a, xt_u64 b) { return a < b ? a : b; }
xt_u64 umax(xt_u64 a, xt_u64 b) { return a > b ? a : b; }
// b less `step`, not below the minimum budget (and never through zero).
xt_u64 sub_floor(xt_u64 b, xt_u64 step) { return umax(b > step ? b - step : 0, THROTTLE_MIN_BUDGET); }
// Increase of a sampled counter since `last`; a counter that went back
// (restarted) counts from zero.
xt_u64 increase(xt_u64 now, xt_u64 last) { return now >= last ? now - last : now; }
// a * b / den, with 0 for a zero divisor, so callers may pass a speed or budget that has not been
// set yet.
xt_u64 scaled(xt_u64 a, xt_u64 b, xt_u64 den)
{
    // The product is taken in 128 bits: a speed times a block's used space can exceed 64 bits
    // before the division brings it back.
    return den ? (xt_u64)((unsigned __int128)a * b / den) : 0;
}

// ---------------------------------------------------------------------------
// The step.
// ---------------------------------------------------------------------------

// GC's levels are set by a vendor command or a secure erase while the
// throttle runs: read whole.
bool in_gap(qlm_mul_drv *d, xt_u32 f)
{
    // The start level belongs to the gap and the stop level does not: with 20 and 25 the gap is 20
    // to 24. Equal levels leave an empty gap, which is how one_second_step keeps GC from running
    // on while the host reads.
    return f >= qlm_sync_fetch(&d->gc_start_trigger) && f < qlm_sync_fetch(&d->gc_stop_trigger);
}

// Without the block table the answer is 0, which keeps background GC from being started below.
xt_u32 user_blocks(qlm_mul_drv *d) { return d->gpmem_id ? d->gpmem_id->ps.total_user_mem_id : 0; }

// Sorts the past second by whether the read and write totals moved and sets GC's mode from it: no
// traffic lets background GC start, reads alone hold GC back, writes give it its normal levels. A
// running secure erase is handled like the write case. *idle is set when no write came in a quiet
// or erase second and stays untouched otherwise.
void one_second_step(qlm_mul_drv *d, blk_ftl_throttle_t *t, gc_t *gc, bool *idle)
{
    const xt_u8 dev = dev_of(d);
    // The budget average restarts with the second; until budget_step adds a sample, the tick falls
    // back to the current budget.
    t->ipage_tot = t->ipage_cnt = 0;
    const xt_u32 r = (xt_u32)throttle_percpu_sum(d->tot_read_bio);
    const xt_u32 w = (xt_u32)throttle_percpu_sum(d->tot_write_bio);
    const bool single = qlm_single_thread_detection(d) != 0;
    // no_irq_coal remembers the setting in force, so the device is written when the answer changes
    // and not every second.
    if (single && !t->no_irq_coal) {
        rvn_set_irq_coal(dev, 519);
        t->no_irq_coal = 1;
    } else if (!single && t->no_irq_coal) {
        rvn_set_irq_coal(dev, 1799);
        t->no_irq_coal = 0;
    }
    // Both sides were cut to 32 bits in the same way, so the test for equality holds although the
    // totals are wider.
    const bool rd_same = r == t->tot_read_bio, wr_same = w == t->tot_write_bio;
    if (rd_same && wr_same && !qlm_se_running(d)) {
        if (!qlm_sync_fetch(&gc->bg) && !qlm_sync_fetch(&gc->is_stop_triggered) && !d->no_bg_gc) {
            // Too few blocks in use leave the mode alone, but the GC threads below are woken all
            // the same, and the start is tried again in the next quiet second.
            if (user_blocks(d) > 41) {
                qlm_sync_set_32bit(&gc->bg, 1);
                qlm_atomic64_set(&d->gc_credit, 0);
                pace_set(d->gc_credit_set, 0u);
                t->carry_on_120_ms = 0;
                t->carry_on_factor = 0;
                d->gmap.fm_max_read_cmd_pending = d->gmap.max_write_cmd_pending = rvn_get_die_cnt(dev);
            }
            gc_thread_wake_up(d, gc, 5);
        }
        qlm_sync_set_32bit(&gc->purely_read, 0);
        // Undoes the lowered stop level of a read-only phase that ended without a write.
        qlm_sync_set_32bit(&d->gc_stop_trigger, qlm_sync_fetch(&d->gc_stop_trigger_prev));
        t->gc_stop_from_pure_rd = 0;
        *idle = true;
    } else if (!rd_same && wr_same && !qlm_se_running(d)) {
        if (!qlm_sync_fetch(&gc->purely_read)) {
            // Must be asked before the stop level is lowered: afterwards the gap is empty, the
            // answer would be 0, and GC would not be resumed when writes return.
            t->gc_stop_from_pure_rd = gc_is_running_on_gap(d, 1);
            rvn_log(dev, BLK_TH, PL_ACT, "purely_read ###########, gc_stop_from_rd %u\n",
                    (unsigned)t->gc_stop_from_pure_rd);
            qlm_sync_set_32bit(&gc->purely_read, 1);
            // With stop equal to start, GC has no range in which it keeps going, so it gives way
            // to the reads unless free blocks fall below the start level.
            qlm_sync_set_32bit(&d->gc_stop_trigger, qlm_sync_fetch(&d->gc_start_trigger));
            qlm_sync_set_32bit(&gc->bg, 0);
        }
    } else {
        qlm_sync_set_32bit(&gc->bg, 0);
        // The gap is GC's own again: while the host only read, its stop level
        // was lowered onto its start level, which leaves no gap to resume in.
        qlm_sync_set_32bit(&d->gc_stop_trigger, qlm_sync_fetch(&d->gc_stop_trigger_prev));
        // Needs both marks of the read-only phase, so it stands before they are cleared. GC is
        // woken if it was interrupted inside the gap and the free blocks are still there; above
        // the stop level it has nothing to resume.
        if (qlm_sync_fetch(&gc->purely_read) && t->gc_stop_from_pure_rd && in_gap(d, throttle_free_blocks(d))) {
            gc_thread_wake_up(d, gc, 3);
            rvn_log(dev, BLK_TH, PL_ACT, "Resume gc\n");
        }
        t->gc_stop_from_pure_rd = 0;
        qlm_sync_set_32bit(&gc->purely_read, 0);
        // With no new write this branch is reached during a secure erase, since the two branches
        // above ask for none.
        if (wr_same) *idle = true;
    }
    // Zero is also a signal: later in the same tick accumulators and the tuning step take check_1s
    // == 0 as the end of a second. The totals are stored after the comparison, as the base of the
    // next second.
    t->check_1s = 0;
    t->tot_read_bio = r;
    t->tot_write_bio = w;
}

// Projects what the period will yield at the present rate and stops GC when that is plenty.
// Otherwise GC gets the credit for the next four ticks, which is how often this step runs.
void gc_credit_step(qlm_mul_drv *d, blk_ftl_throttle_t *t, gc_t *gc, const throttle_consts &k, xt_u64 avg)
{
    const xt_64 inv = qlm_atomic64_read(&d->invalid_pages);
    const xt_64 ticks = (xt_64)(t->check_16s ? t->check_16s : 1);
    // The rate so far times the whole period: with 960 ticks gone and 960000000 reclaimed, that
    // part is 1000000 a tick, or 3840000000 over 3840 ticks. Each quotient is cut to a whole
    // number before the multiplication.
    const xt_64 projected = (xt_64)k.period * (inv / ticks + t->hot_throttle_speed / ticks);
    const xt_u32 f = throttle_free_blocks(d);
    const xt_u32 pending = __atomic_load_n(&gc->deallocate_pending_cnt, __ATOMIC_RELAXED);
    // GC keeps its credit if any one reason holds: a yield at or below the limit, credit owed by
    // the host, background GC, fewer than 13 free blocks, or more than one deallocation pending.
    const bool keep = projected <= (xt_64)d->default_mem_id_size * 12288 || t->borrow_credit > 0 ||
                      gc_check_background_gc(d, gc) || f < 13 || pending > 1;
    if (keep) {
        qlm_atomic64_set(&d->gc_credit, throttle_gc_credit(pace_get(d->gc_upper_speed),
                                                           pace_get(d->invalid_page_budget_per_4ms), avg));
        return;
    }
    qlm_atomic64_set(&d->gc_credit, 0);
    t->gc_idle++;
    rvn_log(dev_of(d), BLK_TH, PL_LOG,
            "set gc credit to 0, hot_throttle_speed %lld invalid_pages %lld, curr_invalid %lld,  max_hot_speed %lld, "
            "avg_ipage_bgt_last %d, check_16s %d, memID size %lld\n",
            (long long)t->hot_throttle_speed, (long long)inv, (long long)d->curr_invalid_page_budget,
            (long long)pace_get(d->max_hot_speed), (int)avg, (int)t->check_16s, (long long)d->default_mem_id_size);
}

// Closes a period and fixes what the host may use in the next one. Three cases: GC reclaimed
// nothing, GC's first yield ends here, or an ordinary period is settled with
// throttle_period_settle. The result in counter_invalid_page is read by budget_step and
// host_credit_step later in the same tick.
void period_end(qlm_mul_drv *d, blk_ftl_throttle_t *t, gc_t *gc, const throttle_consts &k)
{
    const xt_u8 dev = dev_of(d);
    // The bring-up limit lasts to the next period end. The value 2 marks it as used, as
    // host_credit_step starts it from 0 alone.
    if (d->bringup_limit == 1) {
        d->bringup_limit = 2;
        rvn_log(dev, BLK_TH, PL_ACT, "%s reset limit hot %d\n", "blk_ftl_throttle_get_speed", 2);
    }
    const xt_64 inv = qlm_atomic64_read(&d->invalid_pages);
    const xt_u64 period = k.period ? k.period : 1;
    // GC ran and freed nothing. If it is still needed, awake and past its first entry, the host
    // gets at least b_low and the part not covered is noted as borrowed; else the counter goes to
    // 0 and the host is no longer held to a period.
    if (inv == 0) {
        if (throttle_free_blocks(d) < d->gc_stop_trigger && !qlm_sync_fetch(&gc->is_rd_thrd_sleeping) &&
            !qlm_sync_fetch(&gc->first_enter)) {
            const xt_64 left = credit_of(d);
            // With b_low 1044480000 and 44480000 left, the counter becomes 1044480000,
            // borrow_credit grows by 1000000000, and over 3840 ticks the speed is 272000.
            if (left < k.b_low) {
                t->counter_invalid_page = k.b_low;
                t->borrow_credit += k.b_low - left;
            } else {
                t->counter_invalid_page = left;
            }
            t->hot_throttle_speed = (left > k.b_low ? left : k.b_low) / (xt_64)period;
            set_credit(d, t->hot_throttle_speed);
            // The message and the GC dump come ten times at most until an ordinary period resets
            // nop.
            if (t->nop < 10) {
                rvn_log(dev, BLK_TH, PL_WNT, "No invalid pages borrow: %d counter_invalid_pages: %d speed %lld g_t ts %u\n",
                        (int)t->nop, (int)t->counter_invalid_page, (long long)t->hot_throttle_speed,
                        (unsigned)t->check_16s);
                t->nop++;
                gc_debug_print(d, gc);
            }
        } else {
            t->counter_invalid_page = 0;
        }
    } else if (qlm_sync_fetch(&gc->first_enter)) {
        // What was counted up to GC's first entry says nothing about its steady rate, so the sums
        // are dropped and the budget starts at its upper limit. The flag is cleared first, so the
        // next period end is settled normally.
        qlm_sync_set_32bit(&gc->first_enter, 0);
        t->counter_invalid_page = t->borrow_credit = 0;
        t->prev_invalid_pages = t->inv_delta = 0;
        t->ipage_cnt = t->ipage_tot = t->credit_ov = 0;
        set_credit(d, 0);
        qlm_atomic64_sub(inv, &d->invalid_pages);
        t->prev_invalid_page_budget = umax(pace_get(d->invalid_page_budget_per_4ms), THROTTLE_MIN_BUDGET);
        rvn_log(dev, BLK_TH, PL_ACT, "Enter first enter, budget %d\n", (int)t->prev_invalid_page_budget);
    } else {
        // The host's unused credit, read once. The same value is later taken off the live credit,
        // and its difference from a second reading shows what was spent in between.
        const xt_64 c0 = credit_of(d) + t->credit_ov;
        const xt_64 cmin = throttle_min_credit(&k, d->perf_freespace, t->est_comp_pg_size);
        // The most the host can use in a period; what lies above it is carried over further down
        // instead of being handed out.
        const xt_64 cmax = (xt_64)period * (xt_64)pace_get(d->max_hot_speed);
        // An unthrottled host carries nothing over.
        const xt_64 u = inv + (t->hot_throttle_speed != (xt_64)t->full_speed ? c0 : 0);
        const throttle_settle s = throttle_period_settle(u, cmin, t->borrow_credit, period, t->resi_pages_5s);
        t->counter_invalid_page = s.counter;
        t->borrow_credit = s.borrow;
        t->resi_pages_5s = s.resi;
        t->prev_invalid_pages = (xt_u64)inv;
        // While the host has little credit left, the budget is pulled down to the configured
        // maximum. With more left over, it is kept from falling below the minimum.
        if (c0 < 4096000) {
            if (t->prev_invalid_page_budget >= pace_get(d->invalid_page_budget_per_4ms))
                t->prev_invalid_page_budget = pace_get(d->invalid_page_budget_per_4ms);
        } else if (t->prev_invalid_page_budget <= THROTTLE_MIN_BUDGET) {
            t->prev_invalid_page_budget = THROTTLE_MIN_BUDGET;
        }
        rvn_log(dev, BLK_TH, PL_ACT,
                "Total invalid pages in the last 16 seconds %llu carry on %lld, residue %d counter_invalid_pages: %llu "
                "borrow_credit: %lld, 120ms_carry_on %lld Credit %lld, min_credit %lld gc_idle times %u hot_top_speed: "
                "%llu, gc_top_speed: %llu",
                (unsigned long long)inv, (long long)c0, (int)t->resi_pages_5s,
                (unsigned long long)t->counter_invalid_page, (long long)t->borrow_credit,
                (long long)t->carry_on_120_ms, (long long)credit_of(d), (long long)cmin, (unsigned)t->gc_idle,
                (unsigned long long)pace_get(d->comp_ctx.hot_top_speed),
                (unsigned long long)pace_get(d->comp_ctx.gc_top_speed));
        t->gc_idle = 0;
        // A negative borrow_credit is a surplus saved for later. With cmax 1000 and a counter of
        // 1400 the host gets 1000 and borrow_credit goes from 0 to -400; if the next period
        // reclaims 700 with a minimum of 500, settling gives 700 + 400 = 1100.
        if (t->counter_invalid_page > cmax && c0 < 12288000) {
            rvn_log(dev, BLK_TH, PL_DBG_1, "max_credit %lld, left_credit %lld, counter_invalid_page %lld\n",
                    (long long)cmax, (long long)c0, (long long)t->counter_invalid_page);
            t->borrow_credit += cmax - t->counter_invalid_page;
            t->counter_invalid_page = cmax;
        }
        // What GC adds while the period closes belongs to the next period.
        qlm_atomic64_sub(inv, &d->invalid_pages);
        // Submitters go on spending during the settling above. Reading again shows how far the
        // credit fell since c0.
        const xt_64 before = credit_of(d);
        // Added as a difference and not stored, so that what submitters take at this moment is not
        // lost: the old remainder goes out and one tick's share comes in.
        qlm_atomic64_add(t->counter_invalid_page / (xt_64)period - c0, &d->ftl_mq_ctx->credit);
        // A count of ticks: what the host spent while the period closed,
        // never a negative difference read as a huge count.
        const xt_64 err = c0 - before;
        t->err_credit = err > 0 ? (xt_u32)umin((xt_u64)err, 0xFFFFFFFFull) : 0;
        t->credit_ov = 0;
        t->nop = 0;
        // The base against which the next tick measures how much the host has used.
        t->hot_throttle_speed = credit_of(d);
    }
    // Starts the new period and tells the rest of this tick that one has just closed:
    // host_credit_step then sets the credit instead of adding to it, and the feedback tuning runs.
    t->check_16s = 0;
}

// Every eighth tick of a throttled period, moves the invalid-page budget by the last carry-on,
// publishes it and books it for GC and for the second's average.
void budget_step(qlm_mul_drv *d, blk_ftl_throttle_t *t, gc_t *gc)
{
    t->check_32ms++;
    // While the counter is zero check_32ms runs on without a reset, so after a pause the first
    // adjustment may come in fewer than eight ticks.
    if (!t->counter_invalid_page || t->check_32ms % 8) return;
    // A zero budget is lifted to the minimum in this pass; adjusting and publishing begin with the
    // next one.
    if (t->prev_invalid_page_budget == 0) {
        t->prev_invalid_page_budget = THROTTLE_MIN_BUDGET;
    } else if (!qlm_sync_fetch(&gc->bg) && throttle_free_blocks(d) < d->gc_stop_trigger &&
               !qlm_sync_fetch(&gc->is_rd_thrd_sleeping)) {
        t->prev_invalid_page_budget = throttle_budget_adjust(t->prev_invalid_page_budget, t->carry_on_120_ms,
                                                             pace_get(d->invalid_page_budget_per_4ms), nand_type(d));
        d->curr_invalid_page_budget = throttle_budget_publish(t->prev_invalid_page_budget, t->inv_delta);
        rvn_log(dev_of(d), BLK_TH, PL_DBG_0,
                "Adjust invalid_page_budget: %llu carry_ons: %lld  borrow_credit %lld, hot_throttle_speed %lld, "
                "prev_invalid_page_budget %llu, inv_delta %llu\n",
                (unsigned long long)d->curr_invalid_page_budget, (long long)t->carry_on_120_ms,
                (long long)t->borrow_credit, (long long)t->hot_throttle_speed,
                (unsigned long long)t->prev_invalid_page_budget, (unsigned long long)t->inv_delta);
    }
    t->check_32ms = 0;
    qlm_atomic64_add((xt_64)d->curr_invalid_page_budget, &gc->tot_ipage_bgt);
    // Has to come before gc_ost_cmd_set, which does nothing while this count is zero.
    qlm_atomic_inc(&gc->tot_ipage_bgt_cnt);
    t->ipage_cnt++;
    t->ipage_tot += (xt_64)d->curr_invalid_page_budget;
    gc_ost_cmd_set(d);
}

// Sets the host credit in one of three ways: fully open when GC has reclaimed nothing, a share of
// the top speed when GC has begun but no period is settled, or the settled amount divided over the
// ticks. The last way also works out the carry-on that steers the next budget step.
void host_credit_step(qlm_mul_drv *d, blk_ftl_throttle_t *t, gc_t *gc, const throttle_consts &k)
{
    const xt_u8 dev = dev_of(d);
    const xt_64 inv = qlm_atomic64_read(&d->invalid_pages);
    qlm_comp_ctx *cc = &d->comp_ctx;
    // Nothing settled and nothing reclaimed: there is no GC yield to pace by, so the host runs at
    // full speed and the old carry-on is dropped.
    if (!t->counter_invalid_page && !inv) {
        t->hot_throttle_speed = t->full_speed;
        set_credit(d, t->full_speed);
        qlm_atomic64_set(&cc->hot_accu_speed, t->full_speed);
        t->counter_invalid_page = 0;
        t->carry_on_120_ms = 0;
        return;
    }
    if (!t->counter_invalid_page) {
        // Free blocks before the retired ones are taken off (GC's count
        // holds no retired block).
        const xt_u32 total_free = gc->is_gc_init_done == 1 ? gc_free_count(d)
                                  : d->gpmem_id ? (xt_u32)qlm_atomic_read(&d->gpmem_id->ps.total_free_mem_id)
                                                : 0;
        const xt_u32 low = d->fast_cycle_mode ? 18 : fifo_size(d) + 10;
        // Starts once, from state 0. period_end moves it on to 2, so the small bring-up credit
        // covers the rest of one period.
        if (d->bringup_limit == 0 && d->rd_scrub_done != 2 && total_free < low) {
            d->bringup_limit = 1;
            rvn_log(dev, BLK_TH, PL_ACT, "%s bringup limit hot total free %d\n", "blk_ftl_throttle_get_speed",
                    (int)total_free);
        }
        // Without a measured yield the host gets nine tenths of its top speed, which leaves GC
        // some room: a top speed of 1000000 gives a credit of 900000.
        const xt_64 c = d->bringup_limit == 1 ? kBringupCredit : (xt_64)(pace_get(d->max_hot_speed) * 90 / 100);
        set_credit(d, c);
        // No speed estimate leaves GC's credit as gc_credit_step set it. The product by 4 is held
        // between the minimum budget and GC's upper speed.
        if (t->gc_speed_from_hot)
            qlm_atomic64_set(&d->gc_credit, (xt_64)(xt_u32)umin(pace_get(d->gc_upper_speed),
                                                                umax(THROTTLE_MIN_BUDGET, t->gc_speed_from_hot * 4)));
        qlm_atomic64_set(&cc->hot_accu_speed, c);
        // A speed of 1 kB/s is one byte a millisecond, so hot_speed * 4 is what the host writes in
        // the 4 ms a budget stands for: 512000 gives 2048000. This is the starting point for
        // budget_step once a period has been settled.
        t->prev_invalid_page_budget = d->curr_invalid_page_budget =
            umax(THROTTLE_MIN_BUDGET, (xt_u32)(t->hot_speed * 4));
        return;
    }
    // The salt is a quarter of the host speed, at most 204800. It is the amount by which a tick's
    // credit is tilted up or down with the number of free blocks.
    const xt_64 salt = (xt_64)umin(t->hot_speed / 4, 204800);
    rvn_log(dev, BLK_TH, PL_DBG_1, "salt %d, hot_speed %llu\n", (int)salt, (unsigned long long)t->hot_speed);
    const xt_u32 f = throttle_free_blocks(d);
    // The levels at which enough blocks are free to add the salt: more than 24 in act_mode, more
    // than 13 in fast_cycle_mode, otherwise eleven above the FIFO size. act_mode is asked first
    // and wins if both are set.
    bool add_salt;
    if (d->act_mode) add_salt = f > 24;
    else if (d->fast_cycle_mode) add_salt = f > 13;
    else add_salt = f >= fifo_size(d) + 11;
    // Before GC's first entry has been settled, the host gets no extra however many blocks are
    // free.
    add_salt = add_salt && !qlm_sync_fetch(&gc->first_enter);
    // A lower level than the one for adding. Between the two, half the salt is taken off, below
    // this one the whole of it.
    const bool few = d->fast_cycle_mode ? f < 13 : f < fifo_size(d) + 6;
    const xt_64 fcred =
        throttle_tick_credit(t->counter_invalid_page, k.period, t->resi_pages_5s, t->err_credit, salt, add_salt, few);
    const xt_u64 upper = pace_get(d->gc_upper_speed);
    // The budget limit as a percentage of GC's upper speed; without an upper speed it counts as
    // 100.
    const xt_u64 ratio = upper ? pace_get(d->invalid_page_budget_per_4ms) * 100 / upper : 100;
    const xt_u64 rd_bw = d->ftl_mq_ctx->ftl_moniter.host_read_bandwidth;
    const bool busy = rd_bw > kBusyRd || (t->hot_speed > kBusySpeed && t->gc_speed > kBusySpeed);
    // gc_speed_from_hot is the host's compressed speed scaled by upper speed over budget limit, so
    // multiplying by ratio leads back to the host's speed. The factor 112640 / 10000 takes out the
    // per cent and multiplies by 1126.4, which is 1024 plus a tenth; 250 turns the budget of 4 ms
    // into one second. If the host's side is smaller, GC is ahead.
    const bool too_fast = scaled(ratio * t->gc_speed_from_hot, 112640, 10000) < d->curr_invalid_page_budget * 250 &&
                          d->gc_prev_credit > 0 && busy;
    const xt_64 credit = credit_of(d);
    rvn_log(dev, BLK_TH, PL_DBG_0,
            "gc_too_fast %d, credit %lld, gc_prev_credit %lld, ftl_mq_ctx->credit %lld, inv %lld, hot_throttle_speed "
            "%lldreal_consume %lld, gc_speed %lld, gc_speed_from_hot %lld, speed_to_inv %lld\n",
            (int)too_fast, (long long)fcred, (long long)d->gc_prev_credit, (long long)credit, (long long)inv,
            (long long)t->hot_throttle_speed, (long long)(t->hot_throttle_speed - credit), (long long)t->gc_speed,
            (long long)t->gc_speed_from_hot, (long long)ratio);
    // Not the opposite of busy: slow reads with a single fast writer, host or GC, are neither.
    const bool light = rd_bw < kBusyRd && t->hot_speed < kBusySpeed && t->gc_speed < kBusySpeed;
    // Must use the credit before this tick's share is added, because the drop from
    // hot_throttle_speed to it is what the host used since the last tick.
    t->carry_on_120_ms = throttle_carry_on(too_fast, t->hot_throttle_speed, credit, d->curr_invalid_page_budget, light);
    // On the tick that closed a period the share replaces the credit, and the two correction
    // counters start to count down with the next tick.
    if (t->check_16s == 0) {
        set_credit(d, fcred);
        return;
    }
    rvn_log(dev, BLK_TH, PL_DBG_1, "credit_ov %lld, cal_credit %lld, credit %lld\n", (long long)t->credit_ov,
            (long long)fcred, (long long)credit);
    const xt_64 now = qlm_atomic64_add_return(fcred, &d->ftl_mq_ctx->credit);
    // The sum after the refill, taken from the atomic add itself, so spending between the add and
    // a second read cannot blur the next tick's figure.
    t->hot_throttle_speed = now;
    rvn_log(dev, BLK_TH, PL_DBG_1, "credit %lld, new_credit %lld\n", (long long)credit, (long long)now);
    // The remainder and the overspent credit are corrected in steps of 4096 a tick, and both
    // counters run down with the ticks.
    if (t->resi_pages_5s) t->resi_pages_5s--;
    if (t->err_credit) t->err_credit--;
}

// Type 3 drives are tuned at any size, type 2 drives when their chunk count lies in the given
// range, whose upper end is excluded.
bool tuning_drive(qlm_mul_drv *d)
{
    if (!d->pid_ctxt.th_tune_enable) return false;
    const xt_u64 lba = d->gmap.lba_per_drive;
    return nand_type(d) == 3 || (nand_type(d) == 2 && lba >= 909554030ull && lba < 965815102ull);
}

// Keeps a running allowance per second for host and GC. At the end of a second the use is cleared
// and the allowance restarts with one tick's top speed; the other ticks add theirs, so unused
// allowance lives until the second ends.
void accumulators(qlm_mul_drv *d, blk_ftl_throttle_t *t)
{
    qlm_comp_ctx *cc = &d->comp_ctx;
    if (t->check_1s == 0) {
        qlm_atomic64_set(&cc->hot_consum_speed, 0);
        qlm_atomic64_set(&cc->gc_consum_speed, 0);
        qlm_atomic64_set(&cc->hot_accu_speed, (xt_64)pace_get(cc->hot_top_speed));
        qlm_atomic64_set(&cc->gc_accu_speed, (xt_64)pace_get(cc->gc_top_speed));
    } else {
        qlm_atomic64_add((xt_64)pace_get(cc->hot_top_speed), &cc->hot_accu_speed);
        qlm_atomic64_add((xt_64)pace_get(cc->gc_top_speed), &cc->gc_accu_speed);
    }
    rvn_log(dev_of(d), BLK_TH, PL_DBG_0,
            "4ms hot_accu_speed:%15lld, hot_consum_speed:%15lld, hot_top_speed:%15lld, gc_accu_speed:%15lld, "
            "gc_consum_speed:%15lld, gc_top_speed:%15lld, gc rd cmd:%d, gc wr cmd:%d\n",
            (long long)qlm_atomic64_read(&cc->hot_accu_speed), (long long)qlm_atomic64_read(&cc->hot_consum_speed),
            (long long)pace_get(cc->hot_top_speed), (long long)qlm_atomic64_read(&cc->gc_accu_speed),
            (long long)qlm_atomic64_read(&cc->gc_consum_speed), (long long)pace_get(cc->gc_top_speed),
            (int)qlm_atomic_read(&cc->gc_rd_cnt), (int)qlm_atomic_read(&cc->gc_wr_cnt));
}

// ---------------------------------------------------------------------------
// Housekeeping of the thread.
// ---------------------------------------------------------------------------

void monitor_update(qlm_mul_drv *d)
{
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    if (!mq) return;
    const xt_u8 dev = dev_of(d);
    ftl_moniter_t *m = &mq->ftl_moniter;
    m->in_flight_write_reqs = get_nvme_queue_write_reqs_num(dev);
    qlm_mdrv_ftl_perf_update(d);
    // Counted in calls, one a second. The counter is cleared after the sample, so a reading comes
    // on every sixtieth call.
    if (++m->erase_sampling_flag >= kEraseSampleSec) {
        xt_u32 mn = 0, mx = 0, avg = 0;
        (void)rvn_blk_pe_min_max_avg(dev, &mn, &mx, &avg);
        m->max_erase_count = (xt_u16)mx;
        m->average_erase_count = (xt_u16)avg;
        m->erase_sampling_flag = 0;
    }
    if (++m->seu_sampling_flag >= kSeuSampleSec) {
        for (xt_u32 i = 0; i < kSeuReadsMax && seu_crc_error_update(d->dev_handle, &m->seu_crc_error) != 0; i++) {
        }
        m->seu_sampling_flag = 0;
    }
}

// Estimates how well the open host block compresses from its chunk count and used space, then
// scales the host and GC bandwidths by it. The bandwidths come from the monitor, so this runs
// after monitor_update, and before traffic_switching, which reads the speeds set here.
void update_gc_speed(qlm_mul_drv *d, blk_ftl_throttle_t *t)
{
    if (qlm_se_running(d) || !d->gpmem_id || !d->ftl_mq_ctx) return;
    const xt_u32 hot = d->gpmem_id->ps.current_open_hot_mem_id;
    const xt_u64 n = mim_percpu_sum(d, hot, offsetof(mim_percpu_param, total_lba_per), 4);
    const xt_u64 cs = mim_percpu_sum(d, hot, offsetof(mim_percpu_param, c_space_per), 8);
    const ftl_moniter_t &m = d->ftl_mq_ctx->ftl_moniter;
    throttle_comp_estimate(n, cs, &t->est_comp_ratio, &t->est_comp_pg_size);
    // A block just opened holds no chunk yet: the ratio goes back to uncompressed, but the speeds
    // keep their last values instead of dropping to zero.
    if (n) {
        const xt_u64 den = n * 4120;
        // The speed GC would have if it stood to the host's writes as its upper speed stands to
        // the budget limit. A limit of zero gives 0.
        const xt_u64 g =
            scaled(pace_get(d->gc_upper_speed), m.host_write_bandwidth, pace_get(d->invalid_page_budget_per_4ms));
        t->gc_speed_from_hot = scaled(g * 128 / 125, cs, den);
        // 128 / 125 turns KiB into units of 1000 bytes, and cs / den is the stored share of a
        // 4120-byte chunk. With 500000 KiB/s, 1000 chunks and 2060000 bytes of space: 512000,
        // halved to 256000.
        t->hot_speed = scaled(m.host_write_bandwidth * 128 / 125, cs, den);
        t->gc_speed = scaled(m.gc_write_bandwidth * 128 / 125, cs, den);
    }
    rvn_log(dev_of(d), BLK_TH, PL_DBG_0,
            "gc_speed_from_hot after compression %llu, gc_speed after compresion %llu, hot_speed after compression "
            "%llu, before compression %llu est_comp_ratio %d, est_comp_pg_size %d c_space %llu, total_lba %llu\n",
            (unsigned long long)t->gc_speed_from_hot, (unsigned long long)t->gc_speed,
            (unsigned long long)t->hot_speed, (unsigned long long)m.host_write_bandwidth, (int)t->est_comp_ratio,
            (int)t->est_comp_pg_size, (unsigned long long)cs, (unsigned long long)n);
}

// High-priority reads on or off; the buffer-to-NAND toggle waits while the
// change is in progress.
void set_hp_rd(qlm_mul_drv *d, xt_u32 on)
{
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    qlm_atomic_set(&mq->susp_throttle_flag, 1);
    rvn_set_hp_rd(dev_of(d), on, 0);
    qlm_atomic_set(&mq->susp_throttle_flag, 0);
}

// Counts one second in favour of high-priority reads and turns them back on at the sixth if they
// are off. If they are on already the count just grows, which does no harm as a second of the
// other kind clears it.
void light_read_second(qlm_mul_drv *d, blk_ftl_throttle_t *t, throttle_loop &ls)
{
    ls.hp_on++;
    ls.hp_off = 0;
    if (ls.hp_on >= kSwitchSec + 1 && t->hp_rd_off) {
        set_hp_rd(d, 1);
        t->hp_rd_off = 0;
        ls.hp_on = ls.hp_off = 0;
    }
}

// Decides once a second whether reads get priority. Mixed traffic is judged by read bandwidth
// against write speed; reads alone, or reads after a write-only phase, work towards "on"; writes
// alone work towards "off". A second of one kind clears the count of the other, so a brief burst
// does not flip the setting.
void hp_read_switch(qlm_mul_drv *d, blk_ftl_throttle_t *t, throttle_loop &ls, xt_u32 rb)
{
    const xt_u32 s = (xt_u32)(t->hot_speed + t->gc_speed);
    if (rb && !t->pure_wr_susp_off && t->hot_speed) {
        const bool heavy = rb > kHeavyRd || (rb > kHeavyRdSlow && s < kSlowSpeed);
        const bool light = rb < kLightRd || (rb < kLightRdFast && s > kFastSpeed);
        if (heavy) {
            ls.hp_off++;
            ls.hp_on = 0;
            if (ls.hp_off > kSwitchSec && !t->hp_rd_off) {
                set_hp_rd(d, 0);
                t->hp_rd_off = 1;
                ls.hp_on = ls.hp_off = 0;
            }
        } else if (light) {
            light_read_second(d, t, ls);
        } else {
            // Traffic between the two limits clears both counts, so heavy or light seconds must
            // follow each other without such a gap.
            ls.hp_on = ls.hp_off = 0;
        }
    } else if (rb) {
        ls.hp_on++;
        ls.hp_off = 0;
        if (ls.hp_on > kSwitchSec) {
            // Asks the device instead of hp_rd_off, then brings both flags in line with it.
            // Clearing pure_wr_susp_off lets the bandwidth limits above decide again.
            if (!read_hp_rd_value(dev_of(d))) set_hp_rd(d, 1);
            t->hp_rd_off = 0;
            t->pure_wr_susp_off = 0;
            ls.hp_on = ls.hp_off = 0;
        }
    } else if (!t->hot_speed) {
        light_read_second(d, t, ls);
    } else {
        ls.hp_off++;
        ls.hp_on = 0;
        if (ls.hp_off > kSwitchSec && !t->hp_rd_off) {
            set_hp_rd(d, 0);
            t->hp_rd_off = 1;
            // Remembers that writes alone caused the change, so that returning reads take the
            // branch that restores priority, whatever their bandwidth.
            t->pure_wr_susp_off = 1;
        }
    }
}

// Turns the second's traffic into switches: write-only, heavy mixed, 4 KiB workaround, read
// priority and reads per die. Each waits for its count of seconds before it acts. Call it once a
// second, as the counts are its clock.
void traffic_switching(qlm_mul_drv *d, blk_ftl_throttle_t *t, throttle_loop &ls)
{
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    if (!mq) return;
    const xt_u8 dev = dev_of(d);
    const xt_u32 rb = (xt_u32)mq->ftl_moniter.host_read_bandwidth;
    const xt_u32 wb = (xt_u32)mq->ftl_moniter.host_write_bandwidth;
    // Called once here and kept: the function measures the increase since its last call, so a
    // second call in the same pass would see next to nothing.
    const xt_u8 k = four_kb_mix_traffic_workaround(d);
    // A host that only writes.
    if (rb == 0 && t->hot_speed && !t->pure_wr) {
        ls.pw_on++;
        ls.pw_off = 0;
        if (ls.pw_on > kSwitchSec) {
            qlm_atomic_set(&mq->susp_pure_write, 1);
            qlm_atomic_set(&mq->susp_padding_flag, 0);
            // The suspend flags used for mixed traffic are dropped when the write-only mode
            // starts.
            qlm_atomic_set(&mq->susp_throttle_flag, 0);
            t->pure_wr = 1;
        }
    } else if (rb && t->pure_wr) {
        ls.pw_off++;
        ls.pw_on = 0;
        if (ls.pw_off > kSwitchSec) {
            qlm_atomic_set(&mq->susp_pure_write, 0);
            t->pure_wr = 0;
        }
    }
    // Heavy mixed traffic.
    if (k || (rb > kMixBw && wb > kMixBw)) {
        ls.mix_on++;
        ls.mix_off = 0;
        if (ls.mix_on > kSwitchSec && !t->mix_traffic_no_toggle) {
            qlm_atomic_set(&mq->mix_traffic_no_toggle, 1);
            qlm_atomic_set(&mq->susp_padding_flag, 0);
            qlm_atomic_set(&mq->susp_throttle_flag, 0);
            t->mix_traffic_no_toggle = 1;
        }
    } else if (!(rb >= kMixBw && wb >= kMixBw)) {
        ls.mix_off++;
        ls.mix_on = 0;
        if (ls.mix_off > kSwitchSec) {
            qlm_atomic_set(&mq->mix_traffic_no_toggle, 0);
            t->mix_traffic_no_toggle = 0;
        }
    }
    // 4 KiB mixed-traffic workaround.
    if (k) {
        ls.fkb_on++;
        ls.fkb_off = 0;
        if (ls.fkb_on > kFourKbSec && !t->four_kb_workaround) {
            // The workaround takes over the read priority: off when it starts, on again when it
            // ends. Meanwhile hp_read_switch is not called.
            set_hp_rd(d, 0);
            qlm_atomic_set(&mq->four_kb_workaround, 1);
            t->four_kb_workaround = 1;
            ls.fkb_on = 0;
        }
    } else {
        ls.fkb_off++;
        ls.fkb_on = 0;
        if (ls.fkb_off > kFourKbSec && t->four_kb_workaround) {
            set_hp_rd(d, 1);
            qlm_atomic_set(&mq->four_kb_workaround, 0);
            t->four_kb_workaround = 0;
            ls.fkb_on = ls.fkb_off = 0;
        }
    }
    // Two owners of the read-priority setting would undo each other's changes, so the general
    // switch rests while the padding flag or the workaround is active.
    if (!qlm_atomic_read(&mq->susp_padding_flag) && !qlm_atomic_read(&mq->four_kb_workaround))
        hp_read_switch(d, t, ls, rb);
    // Reads per die of NAND type 3: the fewest while erases run among
    // balanced reads and writes.
    if (nand_type(d) != 3) return;
    // Writes of 81 to 119 per cent of reads count as balanced: 900000 against 1000000 gives 90. A
    // zero on either side is ruled out before the division.
    const bool balanced = rb && wb && (xt_u64)wb * 100 / rb >= 81 && (xt_u64)wb * 100 / rb <= 119;
    if (!balanced) {
        if (t->min_rd_cmd_on) {
            (void)rvn_set_num_read_per_die(dev, kReadsPerDieMax);
            t->min_rd_cmd_on = 0;
            rvn_log(dev, BLK_TH, PL_ACT, "%s: max_read_per_die is reset to max, wb %dKB/s, rb %dKB/s\n",
                    "blk_ftl_throttle_main", (int)wb, (int)rb);
        }
    } else if (erase_page_monitor(dev) == 1 && !t->min_rd_cmd_on) {
        (void)rvn_set_num_read_per_die(dev, kReadsPerDieMin);
        t->min_rd_cmd_on = 1;
        rvn_log(dev, BLK_TH, PL_ACT, "%s: max_read_per_die is set to min, wb %dKB/s, rb %dKB/s\n",
                "blk_ftl_throttle_main", (int)wb, (int)rb);
    }
}

// Raises out_of_space when no free space is left and the margin has reached the limit, and takes
// it back with the related counters as soon as one of the two no longer holds. The result stands
// until the next second.
void space_check(qlm_mul_drv *d, throttle_loop &ls)
{
    if (!__atomic_load_n(&d->user_lba_cnt, __ATOMIC_RELAXED) || qlm_se_running(d))
        return;
    xt_u64 free_space = 0, usize = 0, valid = 0, margin = 0;
    if (qlm_get_free_space(d, &free_space, &usize, &valid, &margin) != 0) return;
    // One hundredth of the drive's chunks. While a capacity increase is marked, the limit grows by
    // 2621440 for each count, which is 10 GiB in the 4 kB units the log prints.
    xt_u64 limit = d->gmap.lba_per_drive / 100;
    if (d->qlm_capacity_increase_flag == 1) limit += (xt_u32)(d->qlm_capacity_add_counter * 2621440u);
    const xt_u8 dev = dev_of(d);
    if (free_space == 0 && margin >= limit) {
        __atomic_store_n(&d->out_of_space, 1u, __ATOMIC_RELAXED);   // the space ioctl reads it
        // One message per phase; the flag falls when space is back, so the next shortage is logged
        // again.
        if (!ls.space_warned) {
            rvn_log(dev, BLK_TH, PL_WNT,
                    "%s: Space warning detected: free space %llxh(4kB) physcial capacity %llxh(4kB), margin %llxh\n",
                    "blk_ftl_throttle_main", (unsigned long long)free_space, (unsigned long long)(usize + free_space),
                    (unsigned long long)margin);
            ls.space_warned = true;
        }
        return;
    }
    d->oos_stop = 0;
    __atomic_store_n(&d->out_of_space, 0u, __ATOMIC_RELAXED);
    d->oos_buf_size = 0;
    if (ls.space_warned) {
        rvn_log(dev, BLK_TH, PL_ACT, "%s: Space status: usize %llx(4kB) physcial capacity %llx(4kB)\n",
                "blk_ftl_throttle_main", (unsigned long long)usize, (unsigned long long)(usize + free_space));
        ls.space_warned = false;
    }
    // The raised limit is given up when the margin has gone down to zero, so a later check starts
    // from one per cent.
    if (d->qlm_capacity_add_counter && margin == 0) d->qlm_capacity_add_counter = d->qlm_capacity_increase_flag = 0;
}

bool host_io_up(const blk_ftl_throttle_t *t) { return __atomic_load_n(&t->host_io_up, __ATOMIC_ACQUIRE) != 0; }

// The order matters: the speeds of update_gc_speed are input for traffic_switching. The estimate
// and the space check wait for host_io_up, the other two run from the first second.
void once_a_second(qlm_mul_drv *d, blk_ftl_throttle_t *t, throttle_loop &ls)
{
    monitor_update(d);
    if (host_io_up(t)) update_gc_speed(d, t);
    traffic_switching(d, t, ls);
    if (host_io_up(t)) space_check(d, ls);
}

// Carries a state found on the device over to the driver while no request does it. The data-loss
// state is asked before plain read-only, since both show as read-only here, and the read-write
// lock is asked last because it may apply on top of either.
void drive_state_transitions(qlm_mul_drv *d)
{
    const xt_u8 dev = dev_of(d);
    const xt_32 ds = qlm_atomic_read(&d->device_state);
    // Nothing follows the data-loss lock, so the device queries are saved.
    if (ds == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS) return;
    const char *fn = "blk_ftl_throttle_main";
    if (ds != QLM_DEVICE_STATE_READONLY_BY_DATALOSS && rvn_is_nonassert_readonly(dev)) {
        if (rvn_is_nonassert_data_loss(dev)) {
            rvn_enter_readonly_mode(dev);
            rvn_log(dev, BLK_TH, PL_ACT, "%s: enter data loss mode background\n", fn);
        } else if (ds != QLM_DEVICE_STATE_READONLY) {
            rvn_enter_non_data_loss_readonly_mode(dev);
            rvn_log(dev, BLK_TH, PL_ACT, "%s: enter read only mode background\n", fn);
            // Marking the block device read-only may fail at this moment; the flag makes
            // after_tick try again on the following ticks.
            if (!qlm_set_and_fetch_bd_ro(d, 1, 0)) {
                d->ro_set_background = 1;
                rvn_log(dev, BLK_TH, PL_ACT, "%s: ro set need retry\n", fn);
            }
        }
    }
    if (rvn_is_nonassert_rwlock(dev)) {
        rvn_enter_rwlock_mode(dev);
        rvn_log(dev, BLK_TH, PL_ACT, "%s: enter rwlock background\n", fn);
    }
}

// Work after the credits of a tick: state changes, the read-only retry, the periodic SMART flush,
// the heartbeat and the search for stuck requests.
void after_tick(qlm_mul_drv *d, blk_ftl_throttle_t *t, throttle_loop &ls)
{
    const xt_u8 dev = dev_of(d);
    const char *fn = "blk_ftl_throttle_main";
    drive_state_transitions(d);
    if (__atomic_load_n(&d->read_mode, __ATOMIC_RELAXED) && d->ro_set_background && qlm_set_and_fetch_bd_ro(d, 1, 1)) {
        d->ro_set_background = 0;
        rvn_log(dev, BLK_TH, PL_ACT, "%s: background set ro success\n", fn);
    }
    // Counted on this thread alone; the tests and the debug dump read it.
    const xt_u64 count = d->flush_smart_check_count;
    __atomic_store_n(&d->flush_smart_check_count, (xt_u32)(count + 1), __ATOMIC_RELEASE);
    // Time is counted in ticks: at 4000 us a tick, 3600 s have passed after 900000. During a
    // secure erase or a bad-block check the count runs on, so the flush follows on the first free
    // tick afterwards.
    if (count * t->sleep_us > (xt_u64)d->flush_smart_interval_sec * 1000000 && !qlm_se_running(d) &&
        !rvn_is_bbd_checking(dev)) {
        rvn_log(dev, BLK_TH, PL_ACT, "%s: background flush smart\n", fn);
        (void)rvn_start_checkpoint(dev);
        (void)fm_flush_master_table(d, FM_NORMAL);
        __atomic_store_n(&d->flush_smart_check_count, 0u, __ATOMIC_RELAXED);
    }
    heart_beat_print(d);
    if (ls.ticks % THROTTLE_IO_PENDING_TICKS) return;
    const xt_u32 e = (xt_u32)qlm_atomic_read(&d->stop_io_enter_cnt);
    const xt_u32 x = (xt_u32)qlm_atomic_read(&d->stop_io_exit_cnt);
    // Requests have entered and not left, and none has entered since the last look: that is taken
    // as stuck. A busy drive also has open requests, but its entry count moves between two looks.
    if (e == ls.stop_enter_seen && x < e && ls.io_pending_reports < kIoPendingReports) {
        const xt_u32 now = logtime;
        // The unsigned difference stays right when the millisecond clock wraps. The gap limits the
        // message alone; the dumps below and the count of reports go on without it.
        if (!g_io_pending_logged || now - g_io_pending_ms >= kIoPendingGapMs) {
            g_io_pending_ms = now;
            g_io_pending_logged = 1;
            rvn_log(dev, BLK_SYS, PL_ACT,
                    "%s: io pending detected, enter:%u, exit:%u, ost size:%u, ost dsm:%u, ost req:%u, ioctl cnt:%u\n",
                    fn, e, x, (unsigned)qlm_atomic64_read(&d->outstanding_size),
                    (unsigned)qlm_atomic_read(&d->ost_dsm_req), (unsigned)qlm_atomic_read(&d->outstanding_req),
                    (unsigned)qlm_atomic_read(&d->ref_cnt_ioctl));
        }
        ls.io_pending_reports++;
        print_coh(d);
        blk_ftl_schedule_print(d);
    }
    ls.stop_enter_seen = e;
}

// What the wait conditions need, gathered because they take a single pointer. It lives on the
// thread's stack for as long as the thread runs.
struct tick_wait {
    qlm_mul_drv *d;
    qlm_blk_ftl_thread *rec;
    blk_ftl_throttle_t *t;
};

// True when the thread has something more urgent than its tick: a stop, a frozen drive or a
// request to park.
int tick_wait_cond(void *arg)
{
    auto *w = static_cast<tick_wait *>(arg);
    return linux_kthread_should_stop() || qlm_drive_frozen(w->d) ||
           qlm_atomic_read(&w->rec->state) == QLM_THRD_PARKING;
}

// An idle sleep ends early when the host's request entry took the flag back.
int idle_wait_cond(void *arg)
{
    auto *w = static_cast<tick_wait *>(arg);
    return tick_wait_cond(arg) || !__atomic_load_n(&w->t->idle_sleep, __ATOMIC_SEQ_CST);
}

// Total of host requests, 0 until the host side is up. The first real total then differs from the
// 0 seen before, so the drive counts as active.
xt_u64 host_bios(qlm_mul_drv *d)
{
    const blk_ftl_throttle_t *t = d->g_blk_ftl_throttle;
    if (!t || !host_io_up(t)) return 0;
    return throttle_percpu_sum(d->tot_read_bio) + throttle_percpu_sum(d->tot_write_bio);
}

// Sleeps through up to `left` ticks of a quiet drive and answers how many
// passed (at least 1). A host request that comes in between the second's
// check and the flag is seen here and ends the idle sleep before it begins.
xt_u32 idle_sleep(tick_wait &w, throttle_loop &ls, xt_u32 left)
{
    blk_ftl_throttle_t *t = w.t;
    // The flag goes up before the counters are read again. The other way round, a request arriving
    // between the two would find no flag to take back and would not be noticed here either, and
    // the sleep would run its full length.
    __atomic_store_n(&t->idle_sleep, 1, __ATOMIC_SEQ_CST);
    if (host_bios(w.d) != ls.host_bios) {
        __atomic_store_n(&t->idle_sleep, 0, __ATOMIC_SEQ_CST);
        ls.quiet = false;
        (void)qlm_thread_wait_event_timeout_us(&w.rec->wait, tick_wait_cond, &w, t->sleep_us);
        return 1;
    }
    const xt_u64 t0 = qlm_gettimeus();
    (void)qlm_thread_wait_event_timeout_us(&w.rec->wait, idle_wait_cond, &w, (xt_u64)left * t->sleep_us);
    // Zero here means a submitter has taken the flag back. The exchange reads and clears in one
    // step, so a submitter and this thread cannot both believe they ended the sleep.
    const bool woken = !__atomic_exchange_n(&t->idle_sleep, 0, __ATOMIC_SEQ_CST);
    // Whole ticks slept, kept between 1 and `left`: 500000 us at 4000 us a tick are 125. The cap
    // keeps a late wake-up from running past the second the sleep was meant for.
    const xt_u64 passed = (qlm_gettimeus() - t0) / t->sleep_us;
    // Woken by the host: the ticks go on one by one until the next second
    // tells again.
    if (woken) ls.quiet = false;
    return passed < 1 ? 1 : passed > left ? left : (xt_u32)passed;
}

int init_wait_cond(void *arg)
{
    return rec_of(static_cast<qlm_mul_drv *>(arg))->thread != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic.
// ---------------------------------------------------------------------------

throttle_consts throttle_mode_consts(xt_u32 act_mode, xt_u32 fast_cycle_mode)
{
    // Period, ticks per second and the two minimum credits. Short and long cycles give the same
    // minimum per tick: 1632000 / 6 and 1044480000 / 3840 are both 272000, and in act_mode both
    // come to 1280000. If a period length changes, its minimums must change in the same
    // proportion.
    if (act_mode) return fast_cycle_mode ? throttle_consts{6, 6, 7680000, 7680000} : throttle_consts{3840, 240, 4915200000, 4915200000};
    return fast_cycle_mode ? throttle_consts{6, 6, 1632000, 1920000} : throttle_consts{3840, 240, 1044480000, 1228800000};
}

// Moves the budget against the carry-on c. A negative c means the host used more than the budget,
// and the budget grows in steps up to max_budget; from 8192 on it shrinks; -4095 to 8191 leaves it
// alone. With c = -500000 the budget rises by 24576, with c = 50000 it falls by 4096.
xt_u64 throttle_budget_adjust(xt_u64 b, xt_64 c, xt_u64 max_budget, xt_u32 nand)
{
    if (c < -819199) return umin(b + 40960, max_budget);
    if (c <= -409600) return umin(b + 24576, max_budget);
    if (c <= -40960) return umin(b + 12288, max_budget);
    if (c <= -4096) return umin(b + 4096, max_budget);
    if (c <= 8191) return b;
    if (c <= 409599) return sub_floor(b, 4096);
    if (c <= 1638399) {
        // Type 3 flash has a band of its own from 819200 to 1638399, where the budget falls faster
        // than the 8192 below. Above a budget of 819200 the step is larger still.
        if (c >= 819200 && nand == 3) return b > 819200 ? b - 12288 : sub_floor(b, 10240);
        return sub_floor(b, 8192);
    }
    return b > 819200 ? b - 16384 : sub_floor(b, 12288);
}

// Takes inv_delta off the budget, but at most half of it, and keeps the minimum: 1000000 less
// 300000 is 700000, less 600000 it is 500000.
xt_u64 throttle_budget_publish(xt_u64 b, xt_u64 inv_delta)
{
    const xt_u64 half = b * 50 / 100;
    return umax(inv_delta < half ? b - inv_delta : half, THROTTLE_MIN_BUDGET);
}

// GC's credit for four ticks: its upper speed scaled by average budget over budget limit, with 30
// per cent on top, held between the minimum budget and the upper speed. For 1000000, an average of
// 250000 and a limit of 500000 that is 650000 a tick, so 2600000 if the minimum is lower. Without
// an average or a limit the plain upper speed is returned.
xt_64 throttle_gc_credit(xt_u64 gc_upper_speed, xt_u64 budget_per_4ms, xt_u64 avg)
{
    if (!budget_per_4ms || !avg) return (xt_64)gc_upper_speed;
    const xt_u64 want = scaled(avg, gc_upper_speed * 130, budget_per_4ms * 100);
    return (xt_64)(4 * umin(gc_upper_speed, umax(THROTTLE_MIN_BUDGET, want)));
}

// The least a period gives the host, scaled by the estimated chunk size. The division comes last
// to keep precision: 1044480000 at 4120 bytes a chunk gives 1050600000. Large values of
// perf_freespace select the higher base.
xt_64 throttle_min_credit(const throttle_consts *k, xt_u64 perf_freespace, xt_u32 est_comp_pg_size)
{
    const xt_64 base = perf_freespace < 3841982465ull ? k->b_low : k->b_high;
    return base * (xt_64)est_comp_pg_size * 1000 / 4096000;
}

// Pays the host from what was reclaimed, with cmin as the floor and borrow as the debt. With cmin
// 1000, a debt of 200 and 900 reclaimed, the host gets 1000 and owes 300; if 1500 follow, it gets
// 1200 and owes nothing. Over both periods, 2400 reclaimed less the old 200 were handed out.
throttle_settle throttle_period_settle(xt_64 reclaimed, xt_64 cmin, xt_64 borrow, xt_u64 period, xt_u32 resi)
{
    throttle_settle s{};
    // The remainder lost by dividing over the ticks, used as the number of ticks that get a little
    // more. If nothing was reclaimed, the old count goes on.
    s.resi = reclaimed > 0 && period ? (xt_u32)((xt_u64)reclaimed % period) : resi;
    if (reclaimed < cmin + borrow) {
        s.counter = cmin;
        s.borrow = cmin + borrow - reclaimed;
    } else {
        s.counter = reclaimed - borrow;
        s.borrow = 0;
    }
    return s;
}

// One tick's share of the period, corrected for rounding and overspending and tilted by the salt.
// A counter of 1044480000 over 3840 ticks is 272000; with a salt of 40000 it becomes 292000 when
// blocks are plentiful, 252000 in between and 232000 when few are free.
xt_64 throttle_tick_credit(xt_64 counter, xt_u64 period, xt_u32 resi, xt_u32 err, xt_64 salt, bool add_salt,
                           bool few_free)
{
    xt_64 f = counter / (xt_64)(period ? period : 1);
    if (resi) f += 4096;
    if (err) f -= 4096;
    if (add_salt) f += salt;
    f -= few_free ? salt : salt / 2;
    return f;
}

// Compares what the host used since the last refill with the budget and returns the value
// throttle_budget_adjust works on. Using 100000 of a 150000 budget with credit left gives 50000, a
// smaller budget; using 800000 of 300000 gives -500000, a larger one.
xt_64 throttle_carry_on(bool gc_too_fast, xt_64 hot_throttle_speed, xt_64 credit, xt_u64 budget, bool light)
{
    if (gc_too_fast) return 8192;
    const xt_64 consumed = hot_throttle_speed - credit;
    // The same as budget less consumed, so a positive w means the host stayed under the budget.
    const xt_64 w = credit - hot_throttle_speed + (xt_64)budget;
    // The host stayed under the budget, but nearly used up its credit, so the credit and not the
    // host was the limit. A small gap then returns -4096 to raise the budget; a wide one holds it
    // with 0 when no credit is left and the load is not light, or returns 409600 to lower it when
    // some is left.
    if (consumed < (xt_64)budget && credit <= 16384) {
        if (credit < 1) return (w < 81920 || light) ? -4096 : 0;
        if (w == 81920) return 8192;
        return w < 81920 ? -4096 : 409600;
    }
    return w;
}

// Ratio in 1024ths and the matching size of a 4120-byte chunk. Half the space gives 512 and 2060;
// more space than the plain data counts as uncompressed, and below 10 the values stop at 10 and 40
// so that the minimum credit does not vanish.
void throttle_comp_estimate(xt_u64 n, xt_u64 cs, xt_u32 *ratio, xt_u32 *pg_size)
{
    if (!n) {
        *ratio = 1024;
        *pg_size = 4120;
        return;
    }
    const xt_u64 r = scaled(cs, 1024, n * 4120);
    if (r < 10) {
        *ratio = 10;
        *pg_size = 40;
    } else if (r <= 1024) {
        *ratio = (xt_u32)r;
        *pg_size = (xt_u32)(r * 4120 / 1024);
    } else {
        *ratio = 1024;
        *pg_size = 4120;
    }
}

// ---------------------------------------------------------------------------
// The step and its services.
// ---------------------------------------------------------------------------

xt_u64 throttle_percpu_sum(void *pcp)
{
    // Counters that have not been allocated count as zero, so callers need no test of their own.
    if (!pcp) return 0;
    xt_u64 sum = 0;
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) sum += (xt_u64)linux_per_cpu_read_xt_64(pcp, (int)c);
    return sum;
}

xt_u32 throttle_free_blocks(qlm_mul_drv *d)
{
    // GC's levels are compared with GC's own count: the super-block table
    // does not follow the user blocks the device layer hands out, so once
    // the engine runs its count is the one that moves.
    const gc_t *gc = gc_of(d);
    if (gc && gc->is_gc_init_done == 1) return gc_free_count(d);
    if (!d->gpmem_id) return 0;
    return (xt_u32)qlm_atomic_read(&d->gpmem_id->ps.total_free_mem_id) -
           (xt_u32)qlm_atomic_read(&d->gpmem_id->non_psafe.total_retire_block);
}

// One tick. The counters of the second and the period come first, then GC's credit, the period
// end, the budget and the host credit, as each uses what the one before has set; submitters are
// woken last. During a secure erase both credits are opened and the rest is left out, so the
// period does not advance.
void blk_ftl_throttle_get_speed(qlm_mul_drv *d)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    gc_t *gc = d ? gc_of(d) : nullptr;
    if (!t || !gc || !d->ftl_mq_ctx) return;
    // The mode and the erase, capacity-change and map-kind marks are set by
    // management commands while the tick runs: each is read whole.
    const throttle_consts k =
        throttle_mode_consts(__atomic_load_n(&d->act_mode, __ATOMIC_RELAXED), d->fast_cycle_mode);
    bool idle = false;
    if (++t->check_1s % k.one_sec == 0) one_second_step(d, t, gc, &idle);
    if (qlm_se_running(d)) {
        qlm_atomic64_set(&d->gc_credit, (xt_64)pace_get(d->gc_upper_speed));
        set_credit(d, t->full_speed);
        return;
    }
    t->check_16s++;
    // Read by the submitters' coherency entries.
    const bool flex = !__atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST) &&
                      __atomic_load_n(&d->fmap_size, __ATOMIC_RELAXED) != 1 && d->mpage_pool;
    xt_u64 pool_total = 0, pool_free = 0;
    if (flex) get_mpage_pool_counts(d->mpage_pool, &pool_total, &pool_free);
    // True when the flex pool is down to a sixth of the total: at most 200 out of 1200.
    const xt_u8 flex_oos = flex && qlm_flex_pool_size(d) <= pool_total * 20 / 120;
    __atomic_store_n(&d->flex_oos, flex_oos, __ATOMIC_RELAXED);
    // Kept before gc_credit_step replaces it; host_credit_step calls GC too fast only if it had
    // credit in the tick before.
    d->gc_prev_credit = qlm_atomic64_read(&d->gc_credit);
    // The average budget of the running second, or the current budget when the second has no
    // sample yet.
    const xt_u64 avg = t->ipage_cnt ? (xt_u64)(t->ipage_tot / t->ipage_cnt) : d->curr_invalid_page_budget;
    if (t->check_16s % 4 == 0) gc_credit_step(d, t, gc, k, avg);
    if (t->check_16s % kPerfLogTicks == 0)
        rvn_log(dev_of(d), BLK_PERF, PL_LOG,
                "Period invalid pages accumulated in the last 2 seconds %llu carry on %lld, residue %d "
                "counter_invalid_pages: %llu borrow_credit: %lld, 120ms_carry_on %lld Credit %lld, gc_idle times %u\n",
                (unsigned long long)qlm_atomic64_read(&d->invalid_pages), (long long)(credit_of(d) + t->credit_ov),
                (int)t->resi_pages_5s, (unsigned long long)t->counter_invalid_page, (long long)t->borrow_credit,
                (long long)t->carry_on_120_ms, (long long)credit_of(d), (unsigned)t->gc_idle);
    // Closing the period comes before the budget and the host credit, because both read
    // counter_invalid_page and the second one looks for check_16s being zero.
    if (t->check_16s % k.period == 0) period_end(d, t, gc, k);
    budget_step(d, t, gc);
    rvn_log(dev_of(d), BLK_TH, PL_DBG_0,
            "4ms adjust hot credit %15lld, hot throttle speed %15lld, real_consume:%15lld, ipage_bgt_4ms %15lld, "
            "prev_ipage_bgt %15lld, gc_credit:%15lld, counter_invalid_page:%15lld, gc upper speed:%15lld\n",
            (long long)credit_of(d), (long long)t->hot_throttle_speed, (long long)(t->hot_throttle_speed - credit_of(d)),
            (long long)d->curr_invalid_page_budget, (long long)t->prev_invalid_page_budget,
            (long long)qlm_atomic64_read(&d->gc_credit), (long long)t->counter_invalid_page,
            (long long)pace_get(d->gc_upper_speed));
    host_credit_step(d, t, gc, k);
    if (tuning_drive(d)) {
        if (t->check_1s == 0) {
            (void)io_pattern_stable(d);
            record_perf_data_if_stable(d);
        }
        if (t->check_16s == 0) blk_ftl_throttle_feedback_tunning(d);
    }
    accumulators(d, t);
    // Held across the calls into the manager: when blk_ftl_throttle_mpage_up has set the mark to 0
    // and returned, this thread is out of the manager and does not enter it again.
    linux_mutex_lock(&t->mpage_lock);
    if (t->mpage_up) {
        mpage_perf_main(d, idle ? 1 : 0);
        mpage_data_retention_wakeup(d);
    }
    linux_mutex_unlock(&t->mpage_lock);
    // The mark is set before the wake-up. In the other order, a waiter that tests it could find it
    // unset and lie down until the next tick.
    qlm_sync_set_32bit(&d->ftl_mq_ctx->credit_recharged, 1);
    linux_wake_up(&d->blk_ftl_credit_wait);
}

// Sets how many commands may be under way: reads up to the number of dies, writes 12 for
// background GC and 32 otherwise. Until a budget has been booked for GC the limits stay as they
// are.
void gc_ost_cmd_set(qlm_mul_drv *d)
{
    gc_t *gc = gc_of(d);
    if (!gc || !qlm_atomic_read(&gc->tot_ipage_bgt_cnt)) return;
    const xt_u8 dev = dev_of(d);
    d->gmap.fm_max_read_cmd_pending = rvn_get_die_cnt(dev);
    d->gmap.max_write_cmd_pending = qlm_sync_fetch(&gc->bg) ? 12 : 32;
    rvn_set_erase_num(dev, 32);
}

// Judged by the bandwidths the monitor keeps, not by the GC threads' state, so the answer follows
// a start or stop with some delay.
xt_u32 gc_is_running(qlm_mul_drv *d)
{
    if (!d->ftl_mq_ctx) return 0;
    const ftl_moniter_t &m = d->ftl_mq_ctx->ftl_moniter;
    return m.gc_write_bandwidth || m.gc_read_bandwidth ? 1 : 0;
}

// With check_run zero, the position of the free blocks alone decides.
xt_u32 gc_is_running_on_gap(qlm_mul_drv *d, xt_u32 check_run)
{
    return (!check_run || gc_is_running(d)) && in_gap(d, throttle_free_blocks(d)) ? 1 : 0;
}

void blk_ftl_no_bg_gc(qlm_mul_drv *d, xt_u32 val)
{
    if (d) d->no_bg_gc = val;
}

// Tells whether the host runs one job of nearly pure 4 KiB traffic with about as many reads as
// writes. It measures the increase since its last call and stores the totals, so the caller sets
// the length of the interval.
xt_u8 four_kb_mix_traffic_workaround(qlm_mul_drv *d)
{
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    if (!mq) return 0;
    // During removal or a secure erase the totals are taken as zero. The increases are then zero
    // too, the stored totals are cleared, and the next real reading counts from zero.
    const bool quiet = mq->state_remove || qlm_se_running(d);
    xt_u64 rd4 = 0, wr4 = 0, rd = 0, wr = 0;
    if (!quiet) {
        rd4 = throttle_percpu_sum(mq->prd_pcnt[0]);
        wr4 = throttle_percpu_sum(mq->pwr_pcnt[0]);
        for (xt_u32 i = 0; i < QLM_MQ_SIZE_CLASSES; i++) {
            rd += throttle_percpu_sum(mq->prd_pcnt[i]);
            wr += throttle_percpu_sum(mq->pwr_pcnt[i]);
        }
    }
    const xt_u64 drd4 = increase(rd4, mq->four_kb_rd_cnt), dwr4 = increase(wr4, mq->four_kb_wr_cnt);
    const xt_u64 drd = increase(rd, mq->rd_pcnt), dwr = increase(wr, mq->wr_pcnt);
    mq->four_kb_rd_cnt = rd4;
    mq->four_kb_wr_cnt = wr4;
    mq->rd_pcnt = rd;
    mq->wr_pcnt = wr;
    const xt_u64 rd_ratio = drd ? drd4 * 100 / drd : 0;
    const xt_u64 wr_ratio = dwr ? dwr4 * 100 / dwr : 0;
    // More than 95 per cent on both sides, with at least one write in the interval: 97 of 100
    // pass, 95 of 100 do not.
    const bool pure = dwr && rd_ratio > 95 && wr_ratio > 95;
    // Taken over the 4 KiB requests alone: 900 reads against 1000 writes give 90, within the 81 to
    // 119 that count as balanced.
    const xt_u64 rw = dwr4 ? drd4 * 100 / dwr4 : 0;
    const bool balance = dwr4 && rw >= 81 && rw <= 119;
    const bool prefetch = false;  // the driver's read-ahead runs per request, not per drive
    rvn_log(dev_of(d), BLK_TH, PL_DBG_0,
            "%s 4K rd %d, wr %d, total rd %d, total wr %d, rd_ratio %d, wr_ratio %d, pure_four_kb %d, rw_balance %d, "
            "single_job_pin %d, prefetch_on %d\n",
            "four_kb_mix_traffic_workaround", (int)drd4, (int)dwr4, (int)drd, (int)dwr, (int)rd_ratio, (int)wr_ratio,
            (int)pure, (int)balance, (int)d->single_job_pin, (int)prefetch);
    return d->single_job_pin && pure && balance && !prefetch ? 1 : 0;
}

void throttle_traffic_second(qlm_mul_drv *d, throttle_loop *ls)
{
    if (d && d->g_blk_ftl_throttle && ls) traffic_switching(d, d->g_blk_ftl_throttle, *ls);
}

void throttle_after_tick(qlm_mul_drv *d, throttle_loop *ls)
{
    if (d && d->g_blk_ftl_throttle && ls) after_tick(d, d->g_blk_ftl_throttle, *ls);
}

// Answers whether the thread may sleep up to a whole second: no host request since the last call,
// none open, nothing reclaimed or owed, and both GC threads asleep or GC not yet set up. Called at
// second ends under the tick lock.
bool throttle_quiet(qlm_mul_drv *d, throttle_loop *ls)
{
    const xt_u64 bios = host_bios(d);
    const bool same = bios == ls->host_bios;
    // Stored before the first return, even when the drive is busy: it is the base for the next
    // call and for the check in idle_sleep.
    ls->host_bios = bios;
    const blk_ftl_throttle_t *t = d->g_blk_ftl_throttle;
    if (!t || !same || qlm_atomic_read(&d->outstanding_req) || qlm_se_running(d) ||
        d->ro_set_background || qlm_drive_frozen(d))
        return false;
    // Nothing for the credits to pace: every tick sets the unthrottled credit.
    if (t->counter_invalid_page || t->borrow_credit || qlm_atomic64_read(&d->invalid_pages)) return false;
    const gc_t *gc = gc_of(d);
    return !gc || gc->is_gc_init_done != 1 ||
           (__atomic_load_n(&gc->is_rd_thrd_sleeping, __ATOMIC_SEQ_CST) &&
            __atomic_load_n(&gc->is_wr_thrd_sleeping, __ATOMIC_SEQ_CST));
}

// Released here and read with acquire by host_io_up, so that what was set up before the call is
// visible to the throttle thread when it starts to use the counters.
void blk_ftl_throttle_host_io_up(qlm_mul_drv *d)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    if (t) __atomic_store_n(&t->host_io_up, 1, __ATOMIC_RELEASE);
}

// Called by the host's request entry to end an idle sleep. Outside such a sleep it costs one load.
void blk_ftl_throttle_host_io(qlm_mul_drv *d)
{
    blk_ftl_throttle_t *t = d->g_blk_ftl_throttle;
    if (!t || !__atomic_load_n(&t->idle_sleep, __ATOMIC_SEQ_CST)) return;
    // Several submitters may arrive together; the exchange lets one of them do the wake-ups.
    if (!__atomic_exchange_n(&t->idle_sleep, 0, __ATOMIC_SEQ_CST)) return;
    linux_wake_up(&rec_of(d)->wait);
    background_wake_pollers(d);
}

// A relaxed look at the flag, good as a hint but not as a basis for sleeping: the answer may be
// out of date when it is used.
xt_u32 blk_ftl_throttle_idle(qlm_mul_drv *d)
{
    const blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    return t && __atomic_load_n(&t->idle_sleep, __ATOMIC_RELAXED) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The thread.
// ---------------------------------------------------------------------------

int blk_ftl_throttle_main(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_throttle_t *t = d->g_blk_ftl_throttle;
    qlm_blk_ftl_thread *rec = rec_of(d);
    t->hp_rd_off = 0;
    linux_wake_up(&d->blk_ftl_throttle_thread_wait);
    // A tick longer than a second (or none) does the once-a-second work on
    // every tick.
    const xt_u32 per_sec = t->sleep_us && t->sleep_us <= 1000000 ? 1000000 / t->sleep_us : 1;
    throttle_loop ls{};
    tick_wait tw{d, rec, t};
    for (;;) {
        // The single way out. The state is set before the completion, so whoever waits for
        // `exited` finds the thread marked as stopped.
        if (linux_kthread_should_stop()) {
            rvn_log(dev_of(d), BLK_TH, PL_ACT, "Exit block FTL throttle %p thread!\n", static_cast<void *>(rec));
            qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
            linux_complete_all(&rec->exited);
            return 0;
        }
        // The tick: a stop, a freeze or a park ends it early. A quiet drive
        // sleeps to the next second instead and then does the ticks it slept
        // through, so that the counts, periods and the neighbours' per-tick
        // steps come out as if it had woken for each.
        xt_u32 n = 1;
        if (ls.quiet)
            n = idle_sleep(tw, ls, per_sec - ls.tick);
        else
            (void)qlm_thread_wait_event_timeout_us(&rec->wait, tick_wait_cond, &tw, t->sleep_us);
        __atomic_add_fetch(&t->wakeups, 1, __ATOMIC_RELAXED);
        // Goes back to the top instead of leaving here, so a stop seen after the wait takes the
        // same exit and no further tick runs.
        if (linux_kthread_should_stop()) continue;
        (void)qlm_kthread_park(d, rec);
        // Held for the whole batch of ticks. blk_ftl_throttle_hold takes it too, and so returns
        // with no tick half done.
        linux_mutex_lock(&t->tick_lock);
        // A held throttle's ticks are not made up for later.
        for (xt_u32 i = 0; i < n && !t->held; i++) {
            ls.ticks++;
            // At the turn of a second the once-a-second work goes before the tick, so that the
            // tick already uses the new speeds.
            if (++ls.tick >= per_sec) {
                ls.tick = 0;
                once_a_second(d, t, ls);
            }
            blk_ftl_throttle_get_speed(d);
            after_tick(d, t, ls);
        }
        // tick is zero right after a second's work, which makes this the one place in the loop
        // where a long sleep can be allowed. It is skipped under a hold, as no tick has run.
        if (ls.tick == 0 && !t->held) {
            const bool was = ls.quiet;
            ls.quiet = throttle_quiet(d, &ls);
            // The pollers slept with the throttle.
            if (was && !ls.quiet) background_wake_pollers(d);
        }
        linux_mutex_unlock(&t->tick_lock);
    }
}

// Builds the throttle state, publishes it on the drive and starts the thread. Needs the thread
// table and the queue context; a second call is refused while the first state is in place. If the
// thread cannot be created, the pointer is taken back and the memory freed.
qlmError blk_ftl_throttle_init(qlm_mul_drv *d)
{
    if (!d || !d->priv_thrds || !d->ftl_mq_ctx) return ERROR_INVALID_PARAM;
    if (d->g_blk_ftl_throttle) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    const xt_u8 dev = dev_of(d);
    // From the driver's heap: the device layer's memory module may not be up
    // yet when the driver starts the block FTL.
    auto *t = static_cast<blk_ftl_throttle_t *>(qlm_malloc(sizeof(blk_ftl_throttle_t)));
    if (!t) return ERROR_MALLOC;
    std::memset(t, 0, sizeof(*t));
    t->sleep_us = THROTTLE_SLEEP_US;
    t->full_speed = THROTTLE_FULL_SPEED;
    t->prev_invalid_page_budget = t->curr_invalid_page_budget = THROTTLE_INIT_BUDGET;
    // 1024 and 4120 stand for uncompressed data and hold until update_gc_speed has a first sample.
    t->est_comp_ratio = 1024;
    t->est_comp_pg_size = 4120;
    t->timer = qlm_gettimeus();
    // The card's geometry: the free-block FIFO size and NAND type the
    // thresholds depend on (all zero when the card does not answer).
    if (qlm_get_card_feature(d->dev_handle, QLM_CARD_FEATURE_NAND_TYPE, &d->card_info, sizeof(d->card_info)) != 0)
        std::memset(&d->card_info, 0, sizeof(d->card_info));
    qlm_comp_ctx *cc = &d->comp_ctx;
    std::memset(cc, 0, sizeof(*cc));
    pace_set(cc->hot_top_speed, (xt_u64)t->full_speed);
    pace_set(cc->gc_top_speed, (xt_u64)t->full_speed);
    pace_set(d->gc_upper_speed, (xt_u64)0);
    qlm_atomic64_set(&d->gc_credit, 0);
    pace_set(d->gc_credit_set, 0u);
    set_credit(d, 0);
    qlm_sync_set_32bit(&d->ftl_mq_ctx->credit_recharged, 0);
    // A value of 1 makes throttle_min_credit take the lower base until a real figure is stored.
    d->perf_validpages = d->perf_freespace = 1;
    // Both locks must be ready before the state is published, since hold and mpage_up take them as
    // soon as they find the pointer.
    __linux_mutex_init(&t->mpage_lock);
    __linux_mutex_init(&t->tick_lock);
    // A manager started before the throttle (the start after an orderly
    // stop reads the saved map with it) is up already.
    t->mpage_up = d->mpage_mgr ? 1 : 0;
    // Set before the thread is created, because the thread reads it once at its start and works
    // with that pointer from then on.
    d->g_blk_ftl_throttle = t;

    qlm_blk_ftl_thread *rec = rec_of(d);
    linux_init_waitqueue_head(&d->blk_ftl_throttle_thread_wait);
    linux_init_waitqueue_head(&d->blk_ftl_credit_wait);
    // The queue and the completions are set up before the thread exists, as it waits on the one
    // and completes the other.
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    rvn_log(dev, BLK_TH, PL_ACT, "%s: Create throttle thread\n", "blk_ftl_throttle_init");
    if (!qlm_thread_create(&rec->thread, blk_ftl_throttle_main, d, "blk_ftl_throttle")) {
        // Taken back before the memory goes, so the drive does not keep a pointer to freed state
        // and the start can be repeated.
        d->g_blk_ftl_throttle = nullptr;
        qlm_mfree(t);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    // The handle is set before the body runs; the wait is bounded anyway.
    (void)qlm_thread_wait_event_timeout(&d->blk_ftl_throttle_thread_wait, init_wait_cond, d, (long)linux_get_hz());
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    qlm_thread_rec_set_inited(rec);
    rec->stopped = 0;
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    rvn_log(dev, BLK_TH, PL_LOG, "%s full_speed: %lu credit: %d\n", "blk_ftl_throttle_init",
            (unsigned long)t->full_speed, (int)credit_of(d));
    const xt_u32 fifo = fifo_size(d);
    rvn_log(dev, BLK_TH, PL_ACT, "%s GC_START_TRIGGER: %d GC_STOP_TRIGGER: %d\n", "blk_ftl_throttle_init",
            (int)(d->fast_cycle_mode ? 15 : fifo + 12), (int)(d->fast_cycle_mode ? 17 : fifo + 17));
    d->blk_ftl_throttle_is_on = 1;
    d->no_bg_gc = 0;
    qlm_pid_ctxt_init(d);
    return NO_ERROR;
}

// Tells the throttle whether it may call the mpage manager. After a call with false has returned,
// no tick is inside the manager, so it can be taken down. The lock is also held by the tick, so
// this must not be called from within those manager calls.
void blk_ftl_throttle_mpage_up(qlm_mul_drv *d, bool up)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    if (!t) return;
    linux_mutex_lock(&t->mpage_lock);
    t->mpage_up = up ? 1 : 0;
    linux_mutex_unlock(&t->mpage_lock);
}

// Stops or resumes the ticks. When it returns after a hold, the tick in progress is finished; the
// thread goes on waking but does no work. As it waits for the tick lock, it must not be called
// from inside a tick.
void blk_ftl_throttle_hold(qlm_mul_drv *d, bool hold)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    if (!t) return;
    linux_mutex_lock(&t->tick_lock);
    t->held = hold ? 1 : 0;
    linux_mutex_unlock(&t->tick_lock);
}

// Ends the thread, then frees the state. If the drive is frozen and the thread has not stopped
// yet, the state stays allocated and the pointer stays in place. Does nothing when the throttle
// was not started.
void blk_ftl_throttle_exit(qlm_mul_drv *d)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    if (!t) return;
    const xt_u8 dev = dev_of(d);
    qlm_blk_ftl_thread *rec = rec_of(d);
    if (!qlm_drive_frozen(d)) {
        if (rec->thread) {
            // The stop wakes the tick wait or the park; the thread leaves
            // through its stop request and completes `exited`.
            (void)linux_kthread_stop(rec->thread);
            rec->thread = nullptr;
        }
        qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    } else if (rec->thread) {
        // On a frozen drive the assert sequence parks and ends the thread;
        // a thread that is still running keeps its state (it would read it
        // after the free).
        if (qlm_atomic_read(&rec->state) != QLM_THRD_STOPPED) {
            rvn_log(dev, BLK_TH, PL_WNT, "%s: thread still running, state kept\n", "blk_ftl_throttle_exit");
            d->blk_ftl_throttle_is_on = 0;
            return;
        }
        (void)linux_kthread_stop(rec->thread);
        rec->thread = nullptr;
    }
    // The thread has ended, so the pointer can go before the memory: later callers find null and
    // return.
    d->g_blk_ftl_throttle = nullptr;
    d->blk_ftl_throttle_is_on = 0;
    linux_mutex_destroy(&t->mpage_lock);
    linux_mutex_destroy(&t->tick_lock);
    qlm_mfree(t);
    // No further tick will refill the credit. Submitters still waiting for it are woken to look
    // again, after blk_ftl_throttle_is_on has been cleared.
    linux_wake_up(&d->blk_ftl_credit_wait);
    rvn_log(dev, BLK_TH, PL_ACT, "%s ends\n", "blk_ftl_throttle_exit");
}

// Prints the throttle's counters without taking the tick lock, so the values may come from two
// different ticks. Works without a drive as well, with 255 as the device number.
void blk_ftl_throttle_debug(qlm_mul_drv *d)
{
    blk_ftl_throttle_t *t = d ? d->g_blk_ftl_throttle : nullptr;
    const xt_u8 dev = d ? dev_of(d) : 255;
    if (!t) {
        rvn_log(dev, BLK_TH, PL_LOG, "g_blk_ftl_throttle pointer is not allocated yet\n");
        return;
    }
    rvn_log(dev, BLK_TH, PL_LOG, "blk_ftl_throttle: nop %d\n", (int)t->nop);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: sleep_us %d\n", (int)t->sleep_us);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: full_speed %d\n", (int)t->full_speed);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: hot_throttle_speed %lld\n", (long long)t->hot_throttle_speed);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: resi_pages_5s %d\n", (int)t->resi_pages_5s);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: counter_invalid_page %llu\n",
            (unsigned long long)t->counter_invalid_page);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: carry_on_factor %llu\n", (unsigned long long)t->carry_on_factor);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: prev_gc_credit %llu\n", (unsigned long long)t->prev_gc_credit);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: prev_invalid_page_budget %llu\n",
            (unsigned long long)t->prev_invalid_page_budget);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: curr_invalid_page_budget %llu\n",
            (unsigned long long)t->curr_invalid_page_budget);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: check_16s %llu\n", (unsigned long long)t->check_16s);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: check_1s %llu\n", (unsigned long long)t->check_1s);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: check_32ms %llu\n", (unsigned long long)t->check_32ms);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: carry_on_120_ms %llu\n", (unsigned long long)t->carry_on_120_ms);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: tot_read_bio %d\n", (int)t->tot_read_bio);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: tot_write_bio %d\n", (int)t->tot_write_bio);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: borrow_credit %llu\n", (unsigned long long)t->borrow_credit);
    rvn_log(dev, BLK_TH, PL_ACT, "blk_ftl_throttle: flag_borrow_credit %d\n", (int)t->flag_borrow_credit);
    gc_credit_control_print(d);
}
