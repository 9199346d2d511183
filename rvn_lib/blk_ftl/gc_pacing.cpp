// GC pacing. All figures are unsigned 64-bit with integer division; the rate
// constants are fixed-point values whose units the throttle interprets.
#include "gc_pacing.h"

#include "gc.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl_io.h"
#include "qlm_space_acct.h"

namespace {

// Turns the released and consumed space of a GC victim into speed ceilings, a page budget and
// hot-write limits, and publishes them in the drive context. gc_speed_calculation gathers the
// inputs, records the release ratio if the drive qualifies, lets gc_pace_figures do the arithmetic
// and stores the results. The history's stable flag feeds back into that step: while it is set and
// the tuning loop runs, earlier ceilings may stay. Two further functions stand apart, one deriving
// outstanding-command limits from capacity, one putting the caller to sleep while too many
// map-page system blocks are pending.
constexpr xt_u64 kXhi = 9448928, kXlo = 8589932;          // NAND type 2 and others
constexpr xt_u64 kXhi3 = 8589932, kXlo3 = 7730940;        // NAND type 3
constexpr xt_u64 kE2 = 600000, kE3 = 340000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

bool records_ratio(const qlm_mul_drv *d)
{
    if (!d->pid_ctxt.th_tune_enable) return false;
    const xt_u32 t = d->card_info.nand_type;
    const xt_u64 lpd = d->gmap.lba_per_drive;
    return t == 3 || (t == 2 && lpd >= 909554030ull && lpd <= 965815101ull);
}

}  // namespace

void gc_record_ratio(qlm_mul_drv *d, xt_u64 ratio)
{
    qlm_pid_ctrl_ctxt *p = &d->pid_ctxt;
    // The head moves before the store, so gc_ratio_hd_idx names the newest sample and a full ring
    // overwrites its oldest.
    p->gc_ratio_hd_idx = (p->gc_ratio_hd_idx + 1) % QLM_GC_RATIO_HIST;
    p->gc_ratio[p->gc_ratio_hd_idx] = ratio;
    if (p->gc_ratio_cnt < QLM_GC_RATIO_HIST) p->gc_ratio_cnt++;
    // The sample that fills the ring is judged at once; before that the stable flag is left as it
    // was.
    if (p->gc_ratio_cnt < QLM_GC_RATIO_HIST) return;
    xt_u64 sum = 0;
    for (xt_u64 v : p->gc_ratio) sum += v;
    const xt_u64 avg = sum / QLM_GC_RATIO_HIST;
    // Bounds of 98 % and 102 % in integers: an average of 500 gives 490 and 510, and a sample
    // equal to either bound still counts as stable.
    const xt_u64 lo = ((avg * 98) >> 2) / 25, hi = ((avg * 102) >> 2) / 25;
    int stable = 1;
    for (xt_u32 i = 0; i < QLM_GC_RATIO_HIST; i++) {
        if (p->gc_ratio[i] < lo || p->gc_ratio[i] > hi) {
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s i: %d, gc_ratio: %llu, gc_ratio_hd_idx: %d, gc_ratio_cnt: %d",
                    "record_gc_ratio", (int)i, (unsigned long long)p->gc_ratio[i], (int)p->gc_ratio_hd_idx,
                    (int)p->gc_ratio_cnt);
            stable = 0;
            break;
        }
    }
    qlm_atomic_set(&p->gc_ratio_stable_flag, stable);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s gc ratio stable: %d, avg_ratio: %llu", "record_gc_ratio", stable,
            (unsigned long long)avg);
}

// A flat, rising, flat curve whose pieces meet without a jump: 310000 up to m = 210, 340000 at
// 260, 400000 from 310 on.
xt_u64 gc_pace_e_type3(xt_u64 m)
{
    if (m > 310) return 400000;
    if (m >= 261) return ((m * 60000 - 15600000) >> 1) / 25 + 340000;
    if (m >= 211) return ((m * 30000 - 6300000) >> 1) / 25 + 310000;
    return 310000;
}

void gc_pace_figures(const gc_pace_in *in, gc_pace_out *o)
{
    *o = gc_pace_out{};
    // Capping R at U keeps v = u - r from wrapping below zero.
    const xt_u64 r = in->r > in->u ? in->u : in->r;
    const xt_u64 u = in->u, v = u - r;
    // A victim of less than 4,096 units cannot be divided by its U >> 12:
    // it is paced as a mostly released one, and the divisors read as 1.
    const xt_u64 u12 = (u >> 12) ? (u >> 12) : 1;
    o->huge_valid = v > u * 9 / 10;
    o->huge_free = r > u * 8 / 10 || (u >> 12) == 0;
    if (in->nand_type == 3) {
        o->xhi = kXhi3;
        o->xlo = kXlo3;
        if (!in->space_ok || in->used == 0) {
            o->e = kE3;
        } else {
            // Amounts to 100 times valid_lbas over used plus margin: 300 valid against 90 + 10
            // gives m = 300 and a base of 388000.
            const xt_u64 m = (in->valid_lbas * 800) / ((in->used + in->margin) * 8);
            o->e = gc_pace_e_type3(m);
        }
    } else {
        o->xhi = kXhi;
        o->xlo = kXlo;
        o->e = kE2;
    }
    o->vpp = (o->huge_free ? o->xhi : o->xlo) * (v >> 12);
    if (o->huge_free || o->huge_valid) {
        // Ten times the whole e / 250, so 600000 gives 24000 for both ceilings. U = 0 ends up here
        // through huge_free, which keeps the divisions by u below from seeing zero.
        o->hot_top_speed = o->gc_top_speed = ((o->e >> 1) / 125) * 10;
    } else if (in->keep_ceilings) {
        o->hot_top_speed = o->gc_top_speed = GC_PACE_KEEP;
    } else {
        // Here e / 250 is shared out by R and V: with e = 600000 and a quarter of U released, hot
        // gets 600 and GC 1800 + 200 = 2000.
        o->hot_top_speed = o->e * r / (u * 250);
        o->gc_top_speed = o->e * v / (u * 250) + 200;
    }
    // The low 32 bits of T are taken as signed, so zero or a set top bit gives 0 instead of a
    // division.
    o->invalid_pages_per_read = (xt_32)in->t > 0 ? (r * 64) / (xt_u64)(xt_32)in->t : 0;
    o->gc_upper_speed = o->vpp / u12;
    if (o->gc_upper_speed < GC_PACE_UPPER_FLOOR) o->gc_upper_speed = GC_PACE_UPPER_FLOOR;
    const xt_u64 x = (o->huge_free || in->dies != 64) ? kXhi : kXlo;
    o->budget = ((r >> 12) * x) / u12;
    // 80 % and 95 % of the budget: with 500 of 1,000 units released at kXlo, the budget is 4294966
    // and the limits are 3435972 and 4080217.
    o->min_hot_speed = ((o->budget * 80) >> 2) / 25;
    o->max_hot_speed = ((o->budget * 95) >> 2) / 25;
}

xt_u64 gc_speed_calculation(qlm_mul_drv *d, xt_u32 blk)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || blk >= MIM_MAX_MEM_ID) return 0;
    gc_pace_in in{};
    // The figures the picker chose the victim by: a sealed user block's
    // consumed space and count are in the table only after a start, else in
    // its footer.
    const gc_blk_space sp = gc_block_space(d, blk);
    in.u = sp.u;
    in.r = sp.r;
    in.t = sp.t;
    const xt_u64 inv = sp.i;
    in.dies = rvn_get_die_cnt(dev_of(d));
    in.nand_type = d->card_info.nand_type;
    if (in.nand_type == 3) {
        xt_u64 fs = 0;
        in.space_ok = qlm_get_free_space(d, &fs, &in.used, &in.valid_lbas, &in.margin) == 0;
    } else if (in.nand_type != 2) {
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "Setting BW budget for Unknown nand type ! Type:%d\n", (int)in.nand_type);
    }
    if (records_ratio(d) && in.u) gc_record_ratio(d, in.r * 1024 / in.u);
    // Read after this victim's ratio was recorded, so that sample already counts in the choice to
    // keep the ceilings.
    in.keep_ceilings = qlm_atomic_read(&d->pid_ctxt.gc_ratio_stable_flag) && d->pid_ctxt.in_pid;
    gc_pace_out o;
    gc_pace_figures(&in, &o);
    if (o.huge_free || o.huge_valid)
        rvn_log(dev_of(d), BLK_GC, PL_LOG, "blk:%d, huge_free:%d, huge_valid:%d\n", (int)blk, (int)o.huge_free,
                (int)o.huge_valid);
    if (o.hot_top_speed != GC_PACE_KEEP) {
        pace_set(d->comp_ctx.hot_top_speed, o.hot_top_speed);
        pace_set(d->comp_ctx.gc_top_speed, o.gc_top_speed);
    }
    pace_set(d->invalid_pages_per_read, o.invalid_pages_per_read);
    pace_set(d->gc_upper_speed, o.gc_upper_speed);
    pace_set(d->invalid_page_budget_per_4ms, o.budget);
    pace_set(d->min_hot_speed, o.min_hot_speed);
    pace_set(d->max_hot_speed, o.max_hot_speed);
    d->perf_validpages = in.u - in.r;
    d->perf_freespace = in.r;
    d->temp_gc_upper_speed = o.gc_upper_speed;
    if (gc_t *gc = static_cast<gc_t *>(d->gc)) {
        if (qlm_atomic_read(&gc->tot_ipage_bgt_cnt)) {
            qlm_atomic_set(&gc->tot_ipage_bgt_cnt, 0);
            qlm_atomic64_set(&gc->tot_ipage_bgt, 0);
        }
    }
    pace_set(d->gc_credit_set, 1u);
    rvn_log(dev_of(d), BLK_GC, PL_ACT,
            "%s invld budget %lxh release space %lxh consum space %lxh invld lba %x total lba %x hot bw %llu iops gc bw "
            "%llu iops\n",
            "gc_speed_calculation", (unsigned long)o.budget, (unsigned long)in.r, (unsigned long)in.u, (unsigned)inv,
            (unsigned)in.t, (unsigned long long)d->comp_ctx.hot_top_speed,
            (unsigned long long)d->comp_ctx.gc_top_speed);
    rvn_log(dev_of(d), BLK_GC, PL_LOG,
            "invalid_unit: %llu 0x%x invalid_page_budget_per_4ms: %llu 0x%x\nmin_hot_speed %d, max_hot_speed %d\n",
            (unsigned long long)((in.r >> 12) * o.budget), (unsigned)((in.r >> 12) * o.budget),
            (unsigned long long)o.budget, (unsigned)o.budget, (int)o.min_hot_speed, (int)o.max_hot_speed);
    return in.r;
}

// Capacity is divided rounding up and capped at 2: one block above lba_per_drive already doubles
// the limits from 32 to 64. A zero on either side leaves the limits unchanged.
void blk_ftl_gc_osd_init(qlm_mul_drv *d)
{
    if (!d->user_lba_cnt || !d->gmap.lba_per_drive) return;
    xt_u64 f = (d->user_lba_cnt + d->gmap.lba_per_drive - 1) / d->gmap.lba_per_drive;
    if (f > 2) f = 2;
    d->gmap.max_write_cmd_pending = (xt_u32)(32 * f);
    d->gmap.fm_max_read_cmd_pending = (xt_u32)(32 * f);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: capacity mode factor %u gc max_gather_pend %u max wr_cmd_pend %u max_rd_cmd_pend %u\n",
            "blk_ftl_gc_osd_init", (unsigned)f, (unsigned)(30 * f), d->gmap.max_write_cmd_pending,
            d->gmap.fm_max_read_cmd_pending);
}

// Has two thresholds: with a gap of 16, 12 pending blocks cost one round of completions and a 50
// microsecond sleep, and 15 start the 10 ms waits. It sleeps, so the caller must not hold a
// spinlock.
void _check_throttle_for_sysband(qlm_mul_drv *d)
{
    mpage_mgr_t *m = d->mpage_mgr;
    if (!m) return;
    const xt_32 g = (xt_32)(xt_u8)d->max_mpage_seq_gap;
    if (qlm_atomic_read(&m->tot_pend_sbid) >= g - 4) {
        (void)blk_ftl_cmpl_cmds(d, 0, 7, 0x01002001u);
        (void)blk_ftl_cmpl_cmds(d, 0, 8, 0xFFFF2001u);
        qlm_usleep(50);
    }
    xt_u32 waited = 0;
    // Lets the wait end on a frozen or removed drive, where the pending count might not come down.
    auto gone = [d] {
        return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove) ||
               (d->ftl_mq_ctx && d->ftl_mq_ctx->state_remove);
    };
    while (qlm_atomic_read(&m->tot_pend_sbid) >= g - 1 && !gone()) {
        qlm_msleep(10);
        waited += 10;
        const bool loud = waited == 10 || waited == 1010 || waited == 10010 || waited == 600010 || waited == 3600010;
        rvn_log(dev_of(d), BLK_GC, loud ? PL_ACT : PL_LOG,
                "%s: GC is holding to wait slow mpage flush. wait time %u ms, pend sbid %u\n",
                "_check_throttle_for_sysband", waited, (unsigned)qlm_atomic_read(&m->tot_pend_sbid));
    }
}
