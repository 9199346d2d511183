// Feedback tuning of the throttle.
#include "blk_ftl_pid.h"

#include <cstring>

#include "blk_ftl_throttle.h"
#include "gc_pacing.h"

namespace {

constexpr xt_u32 kWindows = 8;
constexpr xt_u32 kWindowLen = QLM_PERF_HIST / kWindows;
// Compared with > on a truncated percentage, so a size class needs at least 96 percent.
constexpr xt_u64 kPureShare = 95;
constexpr xt_u32 kShareSlack = 3;
// Host bandwidth (KiB/s) per 4-ms tick of host top speed.
constexpr xt_u64 kTopSpeedDiv = 960;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
// The ring heads start at size - 1, so the first step lands on slot 0.
xt_u32 next(xt_u32 idx, xt_u32 size) { return idx + 1 >= size ? 0 : idx + 1; }
// An interval without requests gives 0 instead of dividing by zero.
xt_u64 share(xt_u64 part, xt_u64 all) { return all ? part * 100 / all : 0; }

struct walk_sums {
    xt_u64 sum[2];
    xt_u64 cnt[2];
};
// The values index walk_sums and must stay 0 and 1, because the walk gets the opposite kind as 1 -
// kind.
enum { VALLEY = 0, PEAK = 1 };

void turning_point(qlm_mul_drv *d, walk_sums &w, int kind, xt_u64 v)
{
    w.sum[kind] += v;
    w.cnt[kind]++;
    if (kind == PEAK)
        rvn_log(dev_of(d), BLK_TH, PL_LOG, "Get new peak point: peak_sum=%llu, peak_cnt=%llu",
                (unsigned long long)w.sum[PEAK], (unsigned long long)w.cnt[PEAK]);
    else
        rvn_log(dev_of(d), BLK_TH, PL_LOG, "Get new valley point: valley_sum=%llu, valley_cnt=%llu",
                (unsigned long long)w.sum[VALLEY], (unsigned long long)w.cnt[VALLEY]);
}

// Whether a[i] can follow as the other kind after a turning point of `kind`.
bool turns(const xt_u64 a[8], int kind, xt_u32 i) { return kind == PEAK ? a[i] < a[i + 1] : a[i] >= a[i + 1]; }

}  // namespace

void qlm_pid_ctxt_init(qlm_mul_drv *d)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    std::memset(p, 0, sizeof(*p));
    p->th_tune_enable = 1;
    p->io_pattern_hd_idx = QLM_IO_PATTERN_HIST - 1;
    p->gc_ratio_hd_idx = QLM_GC_RATIO_HIST - 1;
    p->perf_hist_hd_idx = QLM_PERF_HIST - 1;
}

// Clearing slot 0 alone is enough: with the count at 0 the tuning does not read the ring until
// QLM_PERF_HIST new samples have overwritten every slot.
void clear_pid_perf_data(qlm_mul_drv *d)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    p->perf_hist_hd_idx = QLM_PERF_HIST - 1;
    p->perf_hist_cnt = 0;
    p->perf_hist[0] = qlm_pid_perf_data{};
}

// Steady means a full history in which each sample has the current transfer size and a write share
// within 3 points of the average, for example 17 to 23 around 20. NAND types 2 and 3 also cap each
// sample's share at 23 and 33 percent. A current size of 0 means that no class dominated and is
// never steady.
bool pid_pattern_steady(const qlm_io_pattern *hist, xt_u32 cnt, const qlm_io_pattern *cur, xt_u32 nand_type)
{
    if (cnt < QLM_IO_PATTERN_HIST || !cur->xfer_size) return false;
    xt_u64 sum = 0;
    for (xt_u32 i = 0; i < QLM_IO_PATTERN_HIST; i++) sum += hist[i].write_percent;
    const xt_u64 avg = sum / QLM_IO_PATTERN_HIST;
    for (xt_u32 i = 0; i < QLM_IO_PATTERN_HIST; i++) {
        const xt_u64 wp = hist[i].write_percent;
        if ((wp > avg ? wp - avg : avg - wp) > kShareSlack || hist[i].xfer_size != cur->xfer_size) return false;
        if ((nand_type == 2 && wp > 23) || (nand_type == 3 && wp > 33)) return false;
    }
    return true;
}

// Takes one sample of the request mix as the difference from the previous counter readings, then
// judges the whole history. The stable flag holds the steadiness alone, while the return value
// also requires `single_job_pin`.
xt_u32 io_pattern_stable(qlm_mul_drv *d)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    p->io_pattern_hd_idx = next(p->io_pattern_hd_idx, QLM_IO_PATTERN_HIST);
    qlm_io_pattern *e = &p->io_pattern[p->io_pattern_hd_idx];
    // The driver's read-ahead runs per request: the drive never prefetches
    // as a whole.
    const xt_u32 prefetch_on = 0;
    // The saved counter readings are left alone here, so the next sample taken also covers the
    // time skipped.
    if (!mq || mq->state_remove || qlm_se_running(d) || prefetch_on) {
        qlm_atomic_set(&p->io_pat_stable_flag, 0);
        return 0;
    }
    xt_u64 rd_tot = 0, wr_tot = 0;
    for (xt_u32 i = 0; i < QLM_MQ_SIZE_CLASSES; i++) {
        const xt_u64 r = throttle_percpu_sum(mq->prd_pcnt[i]), w = throttle_percpu_sum(mq->pwr_pcnt[i]);
        // A counter below its saved reading has started again, and its whole value is then the
        // difference: from 1000, a reading of 1500 gives 500 and a reading of 200 gives 200.
        e->rd_pcnt[i] = r >= p->rd_accu_pcnt[i] ? r - p->rd_accu_pcnt[i] : r;
        e->wr_pcnt[i] = w >= p->wr_accu_pcnt[i] ? w - p->wr_accu_pcnt[i] : w;
        p->rd_accu_pcnt[i] = r;
        p->wr_accu_pcnt[i] = w;
        rd_tot += r;
        wr_tot += w;
    }
    e->tot_rd_pcnt = rd_tot >= p->tot_rd_accu_pcnt ? rd_tot - p->tot_rd_accu_pcnt : rd_tot;
    e->tot_wr_pcnt = wr_tot >= p->tot_wr_accu_pcnt ? wr_tot - p->tot_wr_accu_pcnt : wr_tot;
    p->tot_rd_accu_pcnt = rd_tot;
    p->tot_wr_accu_pcnt = wr_tot;
    e->xfer_size = 0;
    bool pure = false;
    // The class "other" never counts as a transfer size.
    for (xt_u32 i = 0; i + 1 < QLM_MQ_SIZE_CLASSES && !pure; i++)
        if (share(e->rd_pcnt[i], e->tot_rd_pcnt) > kPureShare && share(e->wr_pcnt[i], e->tot_wr_pcnt) > kPureShare) {
            // Stored as index + 1 so that 0 can mean a mixed load. With 97 of 100 reads and 48 of
            // 50 writes in class 2, the shares are 97 and 96 and the size is 3. An interval
            // without reads or without writes has a share of 0 on that side and is never pure.
            e->xfer_size = (xt_u16)(i + 1);
            pure = true;
        }
    e->write_percent = (xt_u32)share(e->tot_wr_pcnt, e->tot_wr_pcnt + e->tot_rd_pcnt);
    if (p->io_pattern_cnt < QLM_IO_PATTERN_HIST) p->io_pattern_cnt++;
    const xt_u32 nand = d->card_info.nand_type;
    const bool steady = pid_pattern_steady(p->io_pattern, p->io_pattern_cnt, e, nand);
    p->quick_tune = steady && e->write_percent <= 12 ? 1 : 0;
    qlm_atomic_set(&p->io_pat_stable_flag, steady ? 1 : 0);
    xt_u64 sum = 0, xfer = 0;
    for (xt_u32 i = 0; i < QLM_IO_PATTERN_HIST; i++) {
        sum += p->io_pattern[i].write_percent;
        xfer += p->io_pattern[i].xfer_size;
    }
    rvn_log(dev_of(d), BLK_TH, PL_LOG,
            "%s: io_pat_cnt:%d io_pat_hd_idx: %d, stable_flag: %d, quick tune: %d, cur wr percent: %d, xfer size: %d, "
            "pure flag: %d, avg wr ratio: %d, avg xfer size: %d, pin: %d, prefetch_on: %d\n",
            "io_pattern_stable", (int)p->io_pattern_cnt, (int)p->io_pattern_hd_idx, (int)steady, (int)p->quick_tune,
            (int)e->write_percent, (int)e->xfer_size, (int)pure, (int)(sum / QLM_IO_PATTERN_HIST),
            (int)(xfer / QLM_IO_PATTERN_HIST), (int)d->single_job_pin, (int)prefetch_on);
    return steady && d->single_job_pin && !prefetch_on ? 1 : 0;
}

// Measures and logs the bandwidths on every call, but stores a sample only while both the GC ratio
// and the request mix are stable, so that the tuning sees one workload only.
void record_perf_data_if_stable(qlm_mul_drv *d)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    xt_u64 hot_wr = 0, hot_rd = 0, gc_wr = 0, gc_rd = 0, elapsed = 0;
    get_host_bandwidth(d, &hot_wr, &hot_rd);
    unsigned long flags;
    // The ready flag and the GC pointer are checked and used under one hold of the lock, so
    // neither can change in between for code that takes the same lock. Without GC its figures stay
    // 0.
    linux_spin_lock_irqsave(&d->wl_gc_spin_lock, &flags);
    if (d->wl_gc_ready_flag && d->gc) get_gc_perf(static_cast<gc_t *>(d->gc), &gc_wr, &gc_rd, &elapsed, 1);
    linux_spin_unlock_irqrestore(&d->wl_gc_spin_lock, flags);
    rvn_log(dev_of(d), BLK_TH, PL_LOG, "%s: hot wr: %llu KB/s, hot rd: %llu KB/s, GC wr: %llu KB/s, GC rd: %llu KB/s\n",
            "record_perf_data_if_stable", (unsigned long long)hot_wr, (unsigned long long)hot_rd,
            (unsigned long long)gc_wr, (unsigned long long)gc_rd);
    if (!qlm_atomic_read(&p->gc_ratio_stable_flag) || !qlm_atomic_read(&p->io_pat_stable_flag)) return;
    p->perf_hist_hd_idx = next(p->perf_hist_hd_idx, QLM_PERF_HIST);
    p->perf_hist[p->perf_hist_hd_idx] = qlm_pid_perf_data{hot_wr, gc_wr};
    if (p->perf_hist_cnt < QLM_PERF_HIST) p->perf_hist_cnt++;
}

// Needs a full ring: the slot after the head is then the oldest sample, so a[0] is the average of
// the oldest window and a[7] that of the newest.
void pid_windows(const qlm_pid_ctrl_ctxt *p, xt_u64 a[8])
{
    xt_u32 idx = next(p->perf_hist_hd_idx, QLM_PERF_HIST);
    for (xt_u32 k = 0; k < kWindows; k++) {
        xt_u64 sum = 0;
        for (xt_u32 i = 0; i < kWindowLen; i++, idx = next(idx, QLM_PERF_HIST)) sum += p->perf_hist[idx].hot_write_bw;
        a[k] = sum / kWindowLen;
    }
}

xt_u64 pid_target(xt_u64 max, xt_u64 min, bool quick_tune, bool *oscillates)
{
    *oscillates = min * 125 / 100 < max;
    // The host bandwidth oscillates when the best window is more than a quarter above the worst:
    // with min 100, a max of 125 is still calm and 126 is not.
    if (!*oscillates) return 0;
    // With max 200 and min 100 this gives 190. Quick tuning gives 180 for the same pair, 180 for
    // 300 and 100, and 300 for 500 and 100, so the target sits lower between the extremes when the
    // swing is wide.
    if (!quick_tune) return (max * 90 + min * 10) / 100;
    if (4 * min < max) return (max + min) / 2;
    if (2 * min < max) return min * 9 / 5;
    return (max * 80 + min * 20) / 100;
}

// Follows alternating peaks and valleys through the windows, each at most two windows after the
// last. 10 20 15 25 18 30 12 28 turns at every window and answers 1; a steady rise finds no peak
// in reach and answers 0. The tuning pass logs this answer and decides from max and min.
xt_u32 pid_turning_walk(qlm_mul_drv *d, const xt_u64 a[8])
{
    walk_sums w{};
    int kind = a[0] >= a[1] ? PEAK : VALLEY;
    xt_u32 p = 0;
    turning_point(d, w, kind, a[0]);
    while (p < 7) {
        const int other = 1 - kind;
        // Windows 5 and 6 are handled apart because looking two windows ahead from there would
        // compare with a[8], past the end of the series.
        if (p == 6) {
            turning_point(d, w, other, a[7]);
            return 1;
        }
        if (p == 5) {
            // The last two windows close the series.
            if (turns(a, kind, 6)) {
                turning_point(d, w, other, a[6]);
                turning_point(d, w, kind, a[7]);
            } else {
                turning_point(d, w, other, a[7]);
            }
            return 1;
        }
        if (turns(a, kind, p + 1)) p += 1;
        else if (turns(a, kind, p + 2)) p += 2;
        else return 0;
        kind = other;
        turning_point(d, w, kind, a[p]);
    }
    return 1;
}

// Works only on a full history gathered under stable conditions. An oscillating one sets a new
// host top speed and restarts the history, so the next decision rests on samples taken at that
// speed.
void blk_ftl_throttle_feedback_tunning(qlm_mul_drv *d)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    const xt_u8 dev = dev_of(d);
    const xt_32 gc_stable = qlm_atomic_read(&p->gc_ratio_stable_flag);
    const xt_32 io_stable = qlm_atomic_read(&p->io_pat_stable_flag);
    rvn_log(dev, BLK_TH, PL_LOG, "gc_ratio_stable_flag: %d, io_pat_stable_flag: %d, perf_hist_cnt: %u, perf_hist_hd_idx: %u",
            (int)gc_stable, (int)io_stable, (unsigned)p->perf_hist_cnt, (unsigned)p->perf_hist_hd_idx);
    if (!gc_stable || !io_stable) {
        // A change of workload ends the tuning and drops its samples; of the two in this function,
        // this is the only place that resets `in_pid`, since a calm history leaves it set.
        p->in_pid = 0;
        clear_pid_perf_data(d);
        return;
    }
    if (p->perf_hist_cnt != QLM_PERF_HIST) return;
    xt_u64 a[kWindows];
    pid_windows(p, a);
    xt_u64 max = 0, min = 99999999;
    for (xt_u32 k = 0; k < kWindows; k++) {
        if (a[k] > max) max = a[k];
        if (a[k] < min) min = a[k];
        rvn_log(dev, BLK_TH, PL_ACT, "perf_period_hist[%d]: %llu", (int)k, (unsigned long long)a[k]);
    }
    const xt_u32 check_enter_pid = pid_turning_walk(d, a);
    bool osc = false;
    const xt_u64 t = pid_target(max, min, p->quick_tune != 0, &osc);
    if (osc) {
        p->in_pid = 1;
        // Tiny figures can truncate to 0 (max 1 and min 0 give 90 / 100), and the previous speed
        // is then kept. Otherwise a target of 190000 KiB/s sets 197 per tick.
        if (t) {
            qlm_atomic64_set(&p->pid_assumption_number, (xt_64)t);
            pace_set(d->comp_ctx.hot_top_speed, (xt_u64)(t / kTopSpeedDiv));
        }
        clear_pid_perf_data(d);
    } else if (p->in_pid) {
        // Once tuning has begun, a calm result also waits for a whole new history. Before that the
        // ring keeps rolling, and each later call judges the latest QLM_PERF_HIST samples.
        clear_pid_perf_data(d);
    }
    // Read back rather than taken from `t`, so a pass without a new target logs the last one set.
    const xt_u64 target = (xt_u64)qlm_atomic64_read(&p->pid_assumption_number);
    rvn_log(dev, BLK_TH, PL_ACT,
            "check_enter_pid:%d, in_pid: %d, quick_tune:%d, new_hot_bw: %llu KB/s, new_hot_iops_4ms: %llu, max:%llu, "
            "min:%llu, xfer_sz_idx: %d, hot_top_speed: %llu, gc_top_speed: %llu",
            (int)check_enter_pid, (int)p->in_pid, (int)p->quick_tune, (unsigned long long)target,
            (unsigned long long)(target / kTopSpeedDiv), (unsigned long long)max, (unsigned long long)min,
            (int)p->io_pattern[p->io_pattern_hd_idx].xfer_size, (unsigned long long)d->comp_ctx.hot_top_speed,
            (unsigned long long)d->comp_ctx.gc_top_speed);
}
