// Wear leveller: the trigger checks on freed blocks, the cold-block search by
// opening sequence with its backup choice, the preparation of the hot block
// by the device layer, and the move of the cold block by the wear leveller's
// own engine on its own thread.
#include "blk_ftl_wl.h"

#include <vector>

#include "b2n_manager.h"
#include "blk_ftl_error_handling.h"
#include "blk_meta.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "mpage_fls.h"
#include "qlm_assert.h"
#include "scheduler_hooks.h"
#include "vendor_blk.h"
#include "wear_level.h"

namespace {

constexpr xt_u32 kAssertWl = 3000;         // an impossible state of the thread or its move
constexpr xt_u32 kAssertMeta = 3004;       // an impossible trigger type or open block
constexpr xt_u64 kPollUs = 1000;           // waits on the device layer look this often
constexpr xt_u64 kProgErrRetryUs = 1000000;// selection retried while program errors wait
constexpr xt_u32 kSealLogPolls = 1000;     // polls (of kPollUs) between "wait block sealed" lines
constexpr xt_u32 kHangPolls = 10000;       // polls before a possible hang is reported
constexpr xt_u32 kStopHangReportS = 30;
constexpr xt_u32 kFewUserBlocks = 6;       // with so few blocks in use nothing is cold

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
gc_t *main_gc(qlm_mul_drv *d) { return static_cast<gc_t *>(__atomic_load_n(&d->gc, __ATOMIC_ACQUIRE)); }
qlm_blk_ftl_thread *rec(qlm_mul_drv *d) { return &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_WL]; }
bool removed(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
bool se(const qlm_mul_drv *d) { return qlm_se_running(d) != 0; }
bool stop_req(const wl_t *w) { return qlm_sync_fetch(&w->gc->is_stop_triggered) != 0; }
xt_32 hot(const wl_t *w) { return qlm_atomic_read(&w->wl_hot_candidate); }
void set_hot(wl_t *w, xt_32 b) { qlm_atomic_set(&w->wl_hot_candidate, b); }
xt_u32 prog_errs(qlm_mul_drv *d) { return rvn_get_prog_err_cnt(dev_of(d)); }
void set_state(wl_t *w, xt_u32 s) { qlm_atomic_set(&w->state, (xt_32)s); }

// The trigger flag lives in the drive's GC engine.
volatile xt_u32 *flag_of(qlm_mul_drv *d)
{
    gc_t *g = main_gc(d);
    return g ? &g->wl_program_erase_high_candidate_mem_id : nullptr;
}
bool triggered(qlm_mul_drv *d)
{
    volatile xt_u32 *f = flag_of(d);
    return f && qlm_sync_fetch(f);
}
void set_flag(qlm_mul_drv *d, xt_u32 v)
{
    if (volatile xt_u32 *f = flag_of(d)) qlm_sync_set_32bit(f, v);
}
// Sets the flag unless it is set already; true when this call set it.
bool raise_flag(qlm_mul_drv *d)
{
    volatile xt_u32 *f = flag_of(d);
    return f && __sync_bool_compare_and_swap(f, 0u, 1u);
}

// The opening sequence of a super block: the table's, else what its footer
// recorded at the seal.
// A block's state, stream and opening sequence, read together under the
// state lock: GC's deallocation clears the record under it while the wear
// leveller's searches walk the table.
struct blk_view {
    xt_u32 state, stream, seq;
};
blk_view view_of(qlm_mul_drv *d, xt_u32 b)
{
    unsigned long f = 0;
    mim_state_spin_lock(d, 0, &f);
    const mim_param_t &p = d->gpmem_id->ps.param[b];
    const blk_view v{(xt_u32)p.state, (xt_u32)p.stream, __atomic_load_n(&p.open_sequence_number, __ATOMIC_RELAXED)};
    mim_state_spin_unlock(d, 0, f);
    return v;
}

xt_u32 seq_of(qlm_mul_drv *d, xt_u32 b)
{
    const xt_u32 s = view_of(d, b).seq;
    if (s) return s;
    return fm_footer_seq(d, b);
}

// The sequence number the next super block opens with: the table's, or past
// the host stream's open block where the device layer has gone further.
xt_u32 current_seq(qlm_mul_drv *d)
{
    unsigned long f = 0;
    mim_state_spin_lock(d, 0, &f);
    xt_u32 cur = d->gpmem_id->ps.current_open_mem_id_sequence_number + 1;
    mim_state_spin_unlock(d, 0, f);
    rvn_ml_state st{};
    const xt_u32 open = blk_ftl_stream_open_block(d, 0);
    if (rvn_ml_blk_state(dev_of(d), open, &st) && st.seq_id + 1 > cur) cur = st.seq_id + 1;
    return cur;
}

xt_u32 state_of(qlm_mul_drv *d, xt_u32 b) { return view_of(d, b).state; }
xt_u32 stream_of(qlm_mul_drv *d, xt_u32 b) { return view_of(d, b).stream; }
// For a caller that holds the state lock.
xt_u32 state_locked(qlm_mul_drv *d, xt_u32 b) { return d->gpmem_id->ps.param[b].state; }
bool sealed_done(qlm_mul_drv *d, xt_u32 b) { return qlm_atomic_read(&d->gpmem_id->param_nps[b].seal) == SEAL_DONE; }

// The wear-levelling stream's open block (0 for none), and whether one
// still takes data. A block joins the stream's open queue with its first
// data, and the stream's last block stays at its head until the next one
// does. So the head is the open block only while unsealed; otherwise a
// block the device layer gave the stream that took no data yet (not yet in
// the table, no opening number) is. A sealed head taken for open would
// answer every trigger and bound every search by its opening number, and
// when no move follows (the cold blocks chosen were empty and freed at once)
// nothing replaces it: no block opened after it would be levelled again.
// A fresh block not taken for open would be asked of the device layer as
// the next hot block to recycle, which it never does for a block in use.
// The same holds for an unsealed head the stream has left for a fresh
// block (the head waits for its map log): the fresh block takes the next
// data, and the head's opening number would bound every search with a
// block that takes no more.
xt_u32 wl_open_blk(qlm_mul_drv *d, bool *fresh = nullptr)
{
    if (fresh) *fresh = false;
    const xt_u32 a = rvn_get_act_blk(dev_of(d), WL_HOT_STREAM);
    bool a_fresh = false;
    if (a >= 2 && a < mim_mem_id_count(d)) {
        const blk_view v = view_of(d, a);
        a_fresh = v.state == MIM_INVALID_MEM_ID && !v.seq && get_status_of_block(dev_of(d), a) == BS_ACTIVE_BLOCK;
    }
    unsigned long f = 0;
    if (!mim_is_open_fifo_empty(d, MIM_WL_HOT_STREAM, &f)) {
        const xt_u32 b = mim_peek_open_fifo(d, MIM_WL_HOT_STREAM, &f);
        if (b != MIM_EMPTY_FIFO && b && b < mim_mem_id_count(d) && stream_of(d, b) == MIM_WL_HOT_STREAM &&
            !sealed_done(d, b) && !(a_fresh && a != b))
            return b;
    }
    if (!a_fresh) return 0;
    if (fresh) *fresh = true;
    return a;
}
bool wl_open_in_use(qlm_mul_drv *d) { return wl_open_blk(d) && !rvn_wl_is_switched(dev_of(d)); }

// Super blocks in use by the user streams.
xt_u32 user_blocks_in_use(qlm_mul_drv *d)
{
    xt_u32 n = 0;
    unsigned long f = 0;
    mim_state_spin_lock(d, 0, &f);
    for (xt_u32 b = 2; b < mim_mem_id_count(d); b++) n += state_locked(d, b) != MIM_INVALID_MEM_ID;
    mim_state_spin_unlock(d, 0, f);
    return n;
}

struct wl_wait_arg {
    qlm_mul_drv *d;
    wl_t *w;
    bool need_work;   // also end the wait when the engine is asked to wake
    bool stop_ends;   // a stop request ends the wait
};
// A wait of the thread ends on a stop, a freeze, a removal or, for the idle
// sleep, on a wake-up request of its engine.
int wl_wait_cond(void *arg)
{
    auto *a = static_cast<wl_wait_arg *>(arg);
    gc_t *e = a->w->gc;
    // A completion asks only one side of the engine to wake; both sides
    // run on this thread.
    return (a->need_work && (qlm_sync_fetch(&e->gc_wr_need_wake_up) || qlm_sync_fetch(&e->gc_rd_need_wake_up))) ||
           (a->stop_ends && stop_req(a->w)) || qlm_drive_frozen(a->d) || removed(a->d) ||
           linux_kthread_should_stop() || qlm_atomic_read(&rec(a->d)->state) == QLM_THRD_PARKING;
}
// Sleeps `us` unless a stop, freeze or removal comes first.
void nap(qlm_mul_drv *d, wl_t *w, xt_u64 us)
{
    wl_wait_arg a{d, w, false, true};
    (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, wl_wait_cond, &a, us);
}

// Sleeps until the engine is asked to wake (a trigger, a completion) or
// `us` passes (0: no time-out). A move under way sleeps through a stop
// request (`stop_ends` false): the request is already being acted on, and a
// wait it ended at once would turn the wait for the move's completions into
// a spin; the stopper wakes the engine every second.
void wl_thread_sleep_and_wakeup(qlm_mul_drv *d, wl_t *w, xt_u64 us, bool stop_ends = true)
{
    gc_t *e = w->gc;
    qlm_sync_set_32bit(&e->is_rd_thrd_sleeping, 1);
    qlm_sync_set_32bit(&e->is_wr_thrd_sleeping, 1);
    if (!linux_kthread_should_stop() && !qlm_drive_frozen(d)) {
        wl_wait_arg a{d, w, true, stop_ends};
        if (us)
            (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, wl_wait_cond, &a, us);
        else
            (void)qlm_thread_wait_event_interruptible(&rec(d)->wait, wl_wait_cond, &a);
        qlm_sync_set_32bit(&e->gc_wr_need_wake_up, 0);
        qlm_sync_set_32bit(&e->gc_rd_need_wake_up, 0);
    }
    qlm_sync_set_32bit(&e->is_rd_thrd_sleeping, 0);
    qlm_sync_set_32bit(&e->is_wr_thrd_sleeping, 0);
}

// Waits until the device layer seals program-error block `b` (its data may
// be read only then): never gives up on a healthy drive, reports a possible
// hang now and then.
void wait_prog_err_sealed(qlm_mul_drv *d, wl_t *w, xt_u32 b)
{
    for (xt_u32 polls = 1; get_status_of_block(dev_of(d), b) != BS_SEALED_BLOCK; polls++) {
        if (stop_req(w) || se(d) || removed(d) || qlm_drive_frozen(d)) return;
        nap(d, w, kPollUs);
        if (polls % kSealLogPolls == 0) {
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: wait block sealed, %ds\n", "wl_search_candidate",
                    (int)(polls / kSealLogPolls));
            if (polls >= 3 * kSealLogPolls) wl_wait_block_sealed_debug(dev_of(d), b);
        }
        if (polls % kHangPolls == 0) {
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: error time out! wl prt wait rvn seal blk %d\n",
                    "wl_search_candidate", (int)b);
            qlm_hw_hang_do_detection(d);
        }
    }
}

}  // namespace

wl_t *wl_of_drive(qlm_mul_drv *d)
{
    gc_t *g = d ? main_gc(d) : nullptr;
    return g ? static_cast<wl_t *>(g->wl) : nullptr;
}

qlmError wl_multi_drive_init(qlm_mul_drv *d)
{
    gc_t *g = d ? main_gc(d) : nullptr;
    if (!g) return ERROR_INVALID_PARAM;
    if (g->wl) return NO_ERROR;
    auto *w = static_cast<wl_t *>(qlm_malloc(sizeof(wl_t)));
    if (!w) return ERROR_MALLOC;
    qlm_memset(w, 0, sizeof *w);
    w->gc = gc_engine_new(d, WL_HOT_STREAM, QLM_PRIV_THREAD_SLOT_WL);
    if (!w->gc) {
        qlm_mfree(w);
        return ERROR_MALLOC;
    }
    w->gc->wl = w;
    w->wl_cold_candidate = WL_NONE;
    set_hot(w, -1);
    w->recent_seq_cnt = WL_NONE;
    w->default_seq_threshold = d->fast_cycle_mode ? 55 : (d->num_block ? d->num_block : MIM_MAX_MEM_ID);
    set_state(w, WL_0_INIT);
    linux_init_waitqueue_head(&w->wl_background_process_wait);
    g->wl = w;
    unsigned long f;
    linux_spin_lock_irqsave(&d->wl_gc_spin_lock, &f);
    d->wl_gc_ready_flag = 1;
    linux_spin_unlock_irqrestore(&d->wl_gc_spin_lock, f);
    return NO_ERROR;
}

void wl_free(qlm_mul_drv *d)
{
    gc_t *g = d ? main_gc(d) : nullptr;
    wl_t *w = g ? static_cast<wl_t *>(g->wl) : nullptr;
    if (!w) return;
    // A thread or a command still running keeps the engine: it is left
    // rather than freed under them.
    // A thread that ended, or that parks on a frozen drive, leaves the
    // engine as GC's threads do.
    const bool running = d->priv_thrds && rec(d)->thread && !qlm_drive_frozen(d) &&
                         qlm_atomic_read(&rec(d)->state) == QLM_THRD_RUNNING;
    if (running || gc_engine_in_flight(w->gc)) {
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s: wl thread or commands still running, engine kept\n", "wl_free");
        return;
    }
    gc_engine_free(w->gc);
    qlm_mfree(w);
    g->wl = nullptr;
}

// ---------------------------------------------------------------------------
// Triggers.
// ---------------------------------------------------------------------------

xt_u8 is_wl_triggered(qlm_mul_drv *d, xt_u32 blk)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !d->gpmem_id) return 0;
    const xt_u8 dev = dev_of(d);
    const xt_u32 t = w->default_seq_threshold;
    const xt_u32 lower = qlm_sync_fetch(&d->vu_dbg.vu_lower_cold_seq_thrd) ? 1 : t / 2;
    if (w->recent_seq_cnt != WL_NONE) {
        if (++w->recent_seq_cnt <= t / 4) return 0;
        w->cold_chk_level += 4;
        w->recent_seq_cnt = WL_NONE;
    }
    // A hot block prepared earlier still takes data: no need to ask.
    if (wl_open_in_use(d)) {
        set_hot(w, (xt_32)wl_open_blk(d));
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered open fifo blk %d\n", "is_wl_triggered", hot(w));
        return 1;
    }
    if (!wl_free_fifo_is_empty(dev)) {
        set_hot(w, (xt_32)wl_peek_free_fifo(dev));
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered by remained peh in free fifo %d\n", "is_wl_triggered",
                hot(w));
        return 1;
    }
    xt_u32 c = WL_NONE;
    const xt_u8 type = rvn_check_wl_trigger(dev, blk, &c, (xt_u32)qlm_atomic_read(&w->wl_src_from_gc_cnt));
    switch (type) {
    case WL_TRIGGER_NONE:
        return 0;
    case WL_TRIGGER_COLD: {
        if (c < 2 || c >= mim_mem_id_count(d)) return 0;
        // Data written just now may be rewritten soon: only old data is cold.
        if (current_seq(d) - seq_of(d, c) <= lower || stream_of(d, c) >= 3 ||
            !sealed_done(d, c) || !mim_set_gc_src_state(d, c, MIM_WL_CANDIDATE_MEM_ID))
            return 0;
        rvn_set_wl_peh_block(dev, blk);
        set_hot(w, (xt_32)blk);
        if (gc_candidate_head(w->gc) == GC_NONE) {
            rvn_set_wl_pel_block(dev, c);
            w->wl_cold_candidate = c;
            w->has_picked_one = 1;
        }
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered by PE_TOO_LOW\n", "is_wl_triggered");
        return 1;
    }
    case WL_TRIGGER_HOT:
        set_hot(w, (xt_32)blk);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered by PE_TOO_HIGH\n", "is_wl_triggered");
        return 1;
    case WL_TRIGGER_TOO_MANY:
        set_hot(w, (xt_32)blk);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered by TOO_MANY_SRC from gc, cnt %u\n", "is_wl_triggered",
                (unsigned)qlm_atomic_read(&w->wl_src_from_gc_cnt));
        return 1;
    default:
        rvn_log(dev, BLK_GC, PL_LOG, "%s: error wl trigger type %d!\n", "is_wl_triggered", (int)type);
        (void)QLM_BLK_ASSERT(d, kAssertMeta);
        return 0;
    }
}

void wl_trigger_peek(qlm_mul_drv *d, xt_u32 blk)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || triggered(d)) return;
    const xt_u8 dev = dev_of(d);
    if (is_wl_triggered(d, blk)) {
        set_flag(d, 1);
        rvn_log(dev, BLK_GC, PL_ACT, "blk %d wl is triggered \n", (int)blk);
        gc_thread_wake_up(d, w->gc, gc_free_count(d));
        return;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "%s wl isn't triggered, wl_fifo %d total_free %d total_retire %u blk %d cur pe %d\n",
            "wl_trigger_peek", (int)rvn_wl_fifo_size(dev), (int)gc_free_count(d),
            (unsigned)qlm_atomic_read(&d->gpmem_id->non_psafe.total_retire_block), (int)blk,
            (int)rvn_get_block_hotcnt(dev, blk));
}

void wl_check_prog_err_trigger(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !prog_errs(d) || !raise_flag(d)) return;
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "wl is triggered by early sealed case, err cnt %d\n", (int)prog_errs(d));
    gc_thread_wake_up(d, w->gc, 232);
}

void wl_trigger_prog_err(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !raise_flag(d)) return;
    set_hot(w, -1);
    gc_thread_wake_up(d, w->gc, 233);
}

// ---------------------------------------------------------------------------
// Cold-block choice.
// ---------------------------------------------------------------------------

xt_u32 wl_search_candidate(qlm_mul_drv *d, xt_u8 mode)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !d->gpmem_id) return WL_NONE;
    const xt_u8 dev = dev_of(d);
    const xt_u32 t = w->default_seq_threshold;
    const xt_u32 e = qlm_sync_fetch(&d->vu_dbg.vu_lower_cold_seq_thrd) ? (mode ? 4 : 2) : (mode ? t : t / 2);
    bool fresh = false;
    const xt_u32 peh = wl_open_blk(d, &fresh);
    // A block that took no data yet opens after every block there is.
    const xt_u32 pseq = !peh ? WL_NONE : fresh ? current_seq(d) : seq_of(d, peh);
    if (peh && !pseq) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s: wl open blk %d has no sequence\n", "wl_search_candidate", (int)peh);
        (void)QLM_BLK_ASSERT(d, kAssertMeta);
        return WL_NONE;
    }
    const xt_u32 cur = current_seq(d);
    const xt_u32 lim = peh ? pseq : cur;
    const bool named = hot(w) != -1;
    const xt_u32 from_gc = (xt_u32)qlm_atomic_read(&w->wl_src_from_gc_cnt);
    xt_u32 allowed = lim;
    if (named) {
        if (cur <= e) return WL_NONE;
        if (from_gc <= 2) allowed = cur - e < pseq ? cur - e : pseq;
    }
    // The drive's average now: the one the device layer recorded at its last
    // trigger check is not renewed while the stream's open block answers the
    // trigger checks, and as the drive wears on every block lies above it.
    xt_u32 pe_min = 0, pe_max = 0, avg = 0;
    (void)rvn_blk_pe_min_max_avg(dev, &pe_min, &pe_max, &avg);
    rvn_log(dev, BLK_GC, PL_ACT,
            "%s: wl cur peh %d, seq %xh alw seq %xh pe ave %u src gc cnt %d prog err cnt %d wl hot candi %d act blk "
            "%d\n",
            "wl_search_candidate", (int)peh, pseq, allowed, avg, (int)from_gc, (int)prog_errs(d), hot(w),
            (int)rvn_get_act_blk(dev, WL_HOT_STREAM));

    xt_u32 p1 = WL_NONE, p2 = WL_NONE, p5 = WL_NONE, backup = WL_NONE;
    xt_u32 low1 = WL_NONE, low2 = WL_NONE, s5 = 0, bs = WL_NONE;
    xt_u64 best_ratio = ~0ull;
    for (xt_u32 b = 2; b < mim_mem_id_count(d); b++) {
        const blk_view v = view_of(d, b);
        const xt_u32 st = v.state, str = v.stream, sq = v.seq ? v.seq : seq_of(d, b);
        if (st == MIM_WL_CANDIDATE_MEM_ID) return b;
        if (st == MIM_WL_CANDIDATE_FROM_GC && sq < lim) return b;
        if (st == MIM_PROG_ERR_MEM_ID && sq < lim) {
            wait_prog_err_sealed(d, w, b);
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl pick eh block %u seq %u as candidate\n", "wl_search_candidate", b,
                    sq);
            return b;
        }
        if (peh && str < 3 && st != MIM_INVALID_MEM_ID && b != peh && sq > pseq && sq < bs) {
            backup = b;
            bs = sq;
        }
        if (st != MIM_SEALED_MEM_ID || str >= 3 || !sealed_done(d, b)) {
            rvn_log(dev, BLK_GC, PL_LOG, "%s:blk %d state %d stream %d seal %d seq_num %u alw seq %u \n",
                    "wl_search_candidate", (int)b, (int)st, (int)str, (int)sealed_done(d, b), sq, allowed);
            continue;
        }
        if (!named) {
            if (sq >= lim) continue;
            const gc_blk_space s = gc_block_space(d, b);
            if (!s.u) continue;
            const xt_u64 ratio = s.r * 1024 / s.u;
            if (ratio < best_ratio) {
                best_ratio = ratio;
                p1 = b;
            }
            continue;
        }
        const xt_u32 pe = rvn_get_block_hotcnt(dev, b);
        if (pe > avg) continue;
        if (sq < allowed) {
            if (pe < low1 || low1 == WL_NONE) {
                if (p1 != WL_NONE) {
                    // The former lowest is now the second lowest.
                    p2 = p1;
                    low2 = low1;
                }
                low1 = pe;
                p1 = b;
            } else if (pe < low2 || low2 == WL_NONE) {
                low2 = pe;
                p2 = b;
            }
        } else if (peh && sq < pseq && (p5 == WL_NONE || sq < s5)) {
            p5 = b;
            s5 = sq;
        }
    }

    // Program errors wait while the stream's own open block is in use: it is
    // switched early, and a free block is asked for when no hot one waits.
    // A fresh block (no data placed yet) is not: switched, it would be left
    // empty, waiting for a map log that nothing writes, and the wait for its
    // seal below would last until a stop. It takes the moved data instead.
    if (peh && !fresh && prog_errs(d)) {
        if (!rvn_get_blk_err_hdl_ready(dev)) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wait eh thread ready\n", "wl_search_candidate");
            nap(d, w, kPollUs);
            return WL_NONE;
        }
        rvn_set_early_switch_block(dev, WL_HOT_STREAM, peh);
        if (wl_free_fifo_is_empty(dev)) {
            rvn_set_wl_status(dev, RVN_WL_GET_PROG_ERR_HOT);
            rvn_disable_wl_hot(dev, 1);
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl inform rvn to provide a free blk when early sealed its own open blk %d\n",
                    "wl_search_candidate", (int)peh);
        }
        while (!sealed_done(d, peh) && state_of(d, peh) != MIM_SEALED_MEM_ID && !stop_req(w) && !removed(d) &&
               !se(d) && !qlm_drive_frozen(d))
            nap(d, w, kPollUs);
        set_hot(w, -1);
        return WL_NONE;
    }

    if (p1 != WL_NONE && mim_set_gc_src_state(d, p1, MIM_WL_CANDIDATE_MEM_ID)) return p1;
    if (p2 != WL_NONE && mim_set_gc_src_state(d, p2, MIM_WL_CANDIDATE_MEM_ID)) return p2;

    if (w->cold_chk_level <= 3 && from_gc <= 2 && named) return WL_NONE;
    xt_u32 pick = p5;
    xt_u32 pick_seq = s5;
    if (pick == WL_NONE) {
        if (backup == WL_NONE) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: corner case! wl choose backup candi faail\n", "wl_search_candidate");
            return WL_NONE;
        }
        if (stream_of(d, backup) >= 3) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt backup candi  %d, seq %u str %d is sys band block\n",
                    "wl_search_candidate", (int)backup, bs, (int)stream_of(d, backup));
            return WL_NONE;
        }
        // GC's own next victim is left to GC.
        gc_t *g = main_gc(d);
        const xt_u32 gcand = gc_candidate_head(g);
        if (gcand != GC_NONE &&
            (gcand == backup || (pseq < seq_of(d, gcand) && seq_of(d, gcand) < bs))) {
            rvn_log(dev, BLK_GC, PL_ACT,
                    "%s: wl cancel backup candi  %d, seq %u, alw seq %u peh seq %u cur gc candi %d seq %u \n",
                    "wl_search_candidate", (int)backup, bs, allowed, pseq, (int)gcand, seq_of(d, gcand));
            return WL_NONE;
        }
        pick = backup;
        pick_seq = bs;
    }
    if (state_of(d, pick) == MIM_PROG_ERR_MEM_ID || mim_set_gc_src_state(d, pick, MIM_WL_CANDIDATE_MEM_ID)) {
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl choose backup candi  %d, seq %u\n", "wl_search_candidate", (int)pick,
                pick_seq);
        w->cold_chk_level = 0;
        return pick;
    }
    return WL_NONE;
}

xt_u32 wl_pick_candidate_based_on_sequence(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w) return 0;
    const xt_u8 dev = dev_of(d);
    xt_u8 mode = 1;
    if (hot(w) == -1) {
        if (!prog_errs(d)) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl exit! no pending early seal block\n",
                    "wl_pick_candidate_based_on_sequence");
            return 0;
        }
    } else {
        if (user_blocks_in_use(d) <= kFewUserBlocks || stop_req(w)) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt %u user blocks in use, stop %d\n",
                    "wl_pick_candidate_based_on_sequence", user_blocks_in_use(d), (int)stop_req(w));
            return 0;
        }
        if (rvn_get_wl_trigger_type(dev) == WL_TRIGGER_COLD) {
            if (w->has_picked_one) {
                w->has_picked_one = 0;
                if (w->wl_cold_candidate != 0 && w->wl_cold_candidate != WL_NONE) return 1;
            } else {
                mode = 0;
            }
        }
    }
    const xt_u32 queued = gc_candidate_head(w->gc);
    if (queued != GC_NONE) {
        w->wl_cold_candidate = queued;
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt ++wl cold candidate %d from candidate fifo \n",
                "wl_pick_candidate_based_on_sequence", (int)queued);
        return 1;
    }
    const xt_u32 c = wl_search_candidate(d, mode);
    if (c == WL_NONE) {
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt wl can not find candidate cold\n",
                "wl_pick_candidate_based_on_sequence");
        if ((!wl_open_blk(d) && wl_free_fifo_is_empty(dev)) || prog_errs(d)) return 0;
        w->recent_seq_cnt = 0;
        return 0;
    }
    w->wl_cold_candidate = c;
    rvn_log(dev, BLK_GC, PL_ACT, "%s:wl prt ++wl cold candidate %d from rvn search \n",
            "wl_pick_candidate_based_on_sequence", (int)c);
    rvn_set_wl_pel_block(dev, c);
    return 1;
}

void wl_blk_disable_cold(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || w->wl_cold_candidate == WL_NONE) return;
    const xt_u32 c = w->wl_cold_candidate;
    if (c < mim_mem_id_count(d) && state_of(d, c) == MIM_WL_CANDIDATE_MEM_ID)
        (void)mim_set_mem_id_state(d, c, MIM_SEALED_MEM_ID);
    w->wl_cold_candidate = WL_NONE;
    w->has_picked_one = 0;
    rvn_disable_wl_cold(dev_of(d));
}

void wl_blk_disable_hot(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w) return;
    const xt_u8 dev = dev_of(d);
    rvn_disable_wl_hot(dev, !wl_open_blk(d) && wl_free_fifo_is_empty(dev) ? 0 : 1);
    set_hot(w, -1);
}

// ---------------------------------------------------------------------------
// Hot block preparation.
// ---------------------------------------------------------------------------

namespace {

// Waits for the device layer to have recycled and erased the hot block
// into the wear-levelling free queue.
void wait_hot_block(qlm_mul_drv *d, wl_t *w)
{
    const xt_u8 dev = dev_of(d);
    for (xt_u32 polls = 1; rvn_get_wl_status(dev) != RVN_REC_WL_HOT_DONE; polls++) {
        if (removed(d) || se(d) || stop_req(w) || qlm_drive_frozen(d)) return;
        nap(d, w, kPollUs);
        if (polls % kHangPolls == 0)
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt wait wl hot blk, status %d\n", "wl_blk_picking_algorithm",
                    (int)rvn_get_wl_status(dev));
    }
}

// A cold block whose every logical block was released holds nothing to
// move. One a host read still reads, or while map pages wait to be written
// (those of the writes and trims that released its blocks may be among
// them), is left to the engine, whose deallocation waits for both: freed at
// once, the device could erase and reuse it while map pages on the media
// still name its old locations, and after a cut those would name another
// block's data.
bool fully_invalid(qlm_mul_drv *d, xt_u32 c)
{
    const gc_blk_space s = gc_block_space(d, c);
    if (!s.t || s.i < s.t || mim_hot_read_pending(d, c) > 0) return false;
    std::vector<gc_fls_mark> marks(GC_FLS_MARKS);
    return mpage_note_lists(d, marks.data()) == 0;
}

}  // namespace

qlmError wl_blk_picking_algorithm(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(d);
    gc_t *e = w->gc;
    if (!stop_req(w) && !se(d) && wl_free_fifo_is_empty(dev) && !wl_open_in_use(d)) {
        if (hot(w) == -1) {
            rvn_set_wl_status(dev, RVN_WL_GET_PROG_ERR_HOT);
            rvn_disable_wl_hot(dev, 1);
            rvn_log(dev, BLK_GC, PL_ACT, "%s: wl inform rvn to provide a free blk for early sealed blk %d\n",
                    "wl_blk_picking_algorithm", (int)w->wl_cold_candidate);
        } else {
            rvn_set_wl_status(dev, ENABLE_RVN_WL_RECYCLE);
            rvn_log(dev, BLK_GC, PL_ACT, "%s: trigger lower cycler, wl current status %d wl done state %d gc stoped %d\n",
                    "wl_blk_picking_algorithm", (int)rvn_get_wl_status(dev), RVN_REC_WL_HOT_DONE, (int)stop_req(w));
            wait_hot_block(d, w);
        }
        rvn_clear_wl_switched_flag(dev);
    }
    if (stop_req(w) || se(d)) {
        qlm_sync_set_32bit(&e->wl_thrd_state, GC_99_EXIT_START);
        rvn_set_wl_status(dev, RVN_REC_WL_HOT_STOP);
        // The cold block keeps its data where it is.
        wl_blk_disable_cold(d);
        return NO_ERROR;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "%s: trigger lower cycler done, wl status %d gc stoped %d\n",
            "wl_blk_picking_algorithm", (int)rvn_get_wl_status(dev), (int)stop_req(w));
    const xt_u32 queued = gc_candidate_head(e);
    const xt_u32 c = w->wl_cold_candidate;
    if (queued != GC_NONE) {
        rvn_log(dev, BLK_GC, PL_ACT, "%s: use previous round of wl cold block \n", "wl_blk_picking_algorithm");
        if (queued != c) {
            rvn_log(dev, BLK_GC, PL_ERR, "%s: wrong wl candidate of high trigger, in_fifo %d, by_pick %d\n",
                    "wl_blk_picking_algorithm", (int)queued, (int)c);
            (void)QLM_BLK_ASSERT(d, kAssertWl);
            return ERROR_ASSERT;
        }
    } else {
        if (c == WL_NONE || c >= mim_mem_id_count(d)) {
            set_state(w, WL_2_SELECT_MEM_ID_ALGORITHM);
            return NO_ERROR;
        }
        if (state_of(d, c) == MIM_WL_CANDIDATE_MEM_ID && fully_invalid(d, c)) {
            // Nothing to move: the block is freed at once and another chosen.
            rvn_disable_wl_cold(dev);
            if (mim_set_mem_id_state(d, c, MIM_GC_DEALLOC_PENDING_MEM_ID) == NO_ERROR) {
                const qlmError rc = mim_deallocate_blk(d, c);
                if (rc == ERROR_ASSERT) return rc;
                if (rc == NO_ERROR) qlm_atomic_set(&d->vu_dbg.vu_is_wl_triggered, 1);
            }
            set_state(w, WL_2_SELECT_MEM_ID_ALGORITHM);
            w->wl_cold_candidate = WL_NONE;
            return NO_ERROR;
        }
        rvn_log(dev, BLK_GC, PL_ACT, "%s: push new blk %d to wl candidate fifo \n", "wl_blk_picking_algorithm",
                (int)c);
        const qlmError rc = gc_insert_candidate_blk(d, e, c);
        if (rc != NO_ERROR) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: blk %d not queued %d\n", "wl_blk_picking_algorithm", (int)c, (int)rc);
            wl_blk_disable_cold(d);
            set_state(w, WL_2_SELECT_MEM_ID_ALGORITHM);
            return NO_ERROR;
        }
    }
    const gc_blk_space s = gc_block_space(d, c);
    rvn_log(dev, BLK_GC, PL_ACT,
            "wl candidate %d stream %d c_space %llxh tot %llxh invld %llxh free %u retire %u state %u\n", (int)c,
            (int)stream_of(d, c), (unsigned long long)s.u, (unsigned long long)s.t, (unsigned long long)s.i,
            gc_free_count(d), (unsigned)qlm_atomic_read(&d->gpmem_id->non_psafe.total_retire_block),
            state_of(d, c));
    // The device layer's cold mark served the hot block's preparation; kept
    // on, it would seal the block again once the move has freed it.
    rvn_disable_wl_cold(dev);
    qlm_sync_set_32bit(&e->wl_thrd_state, GC_1_IDLE);
    return NO_ERROR;
}

xt_u32 wl_pick_candidate(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w) return 0;
    const xt_u8 dev = dev_of(d);
    qlm_atomic_set(&w->wl_cold_has_more_data, 0);
    xt_u32 h = 0, c = 0;
    rvn_pick_wl_candidates(dev, &h, &c);
    unsigned long f = 0;
    mim_state_spin_lock(d, 0, &f);
    w->wl_cold_candidate_mem_id = c;
    const bool ok = c >= 2 && c < mim_mem_id_count(d) && state_locked(d, c) == MIM_SEALED_MEM_ID;
    const xt_u32 st = c < mim_mem_id_count(d) ? state_locked(d, c) : (xt_u32)MIM_INVALID_MEM_ID;
    if (ok) {
        const xt_u32 q = gc_candidate_head(w->gc);
        const xt_u32 b = q != GC_NONE ? q : c;
        w->copy_wl_cold_candidate = b;
        if (state_locked(d, b) == MIM_SEALED_MEM_ID) d->gpmem_id->ps.param[b].state = MIM_GC_CANDIDATE_MEM_ID;
    }
    mim_state_spin_unlock(d, 0, f);
    if (ok) return 1;
    rvn_log(dev, BLK_GC, PL_ACT, "%s: PE low memid is not sealed: cold memid %d, state %d. \n", "wl_pick_candidate",
            (int)c, (int)st);
    rvn_disable_wl_hot(dev, 0);
    rvn_disable_wl_cold(dev);
    return 0;
}

void set_wl_default_seq(qlm_mul_drv *d, xt_u32 val)
{
    if (wl_t *w = d ? wl_of_drive(d) : nullptr) w->default_seq_threshold = val;
}

qlmError wl_vu_get_peh_and_pel(qlm_mul_drv *d, xt_u64 *peh, xt_u64 *pel)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !peh || !pel) return NO_ERROR;
    *peh = (xt_u64)(xt_64)hot(w);
    const xt_u32 q = gc_candidate_head(w->gc);
    *pel = q != GC_NONE ? q : w->wl_cold_candidate;
    return NO_ERROR;
}

xt_u32 get_blk_ftl_wl_stage(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w) return 0;
    const xt_u32 st = (xt_u32)qlm_atomic_read(&w->state);
    return st > WL_1_IDLE && prog_errs(d) ? WL_NONE : st;
}

// ---------------------------------------------------------------------------
// The thread.
// ---------------------------------------------------------------------------

namespace {

// The move of the queued cold block, one engine pass at a time; answers
// ERROR_ASSERT when the thread is to end.
qlmError wl_move_cold_data(qlm_mul_drv *d, wl_t *w)
{
    gc_t *e = w->gc;
    const xt_u8 dev = dev_of(d);
    switch (qlm_sync_fetch(&e->wl_thrd_state)) {
    case GC_0_INIT:
        return NO_ERROR;
    case GC_99_EXIT_START:
    case GC_99_EXIT_DONE:
        set_state(w, WL_1_IDLE);
        return NO_ERROR;
    case GC_1_IDLE:
        break;
    default:
        rvn_log(dev, BLK_GC, PL_ERR, "%s: state %d \n", "wl_move_cold_data", (int)qlm_sync_fetch(&e->wl_thrd_state));
        if (removed(d)) {
            set_state(w, WL_1_IDLE);
            return NO_ERROR;
        }
        (void)QLM_BLK_ASSERT(d, kAssertWl);
        return ERROR_ASSERT;
    }
    // The stream left its block while the cold block still has data to move
    // (the block filled, or a read-disturb mark or a program error switched
    // it): the device layer gives the stream its next block only from its
    // wear-levelling queue, and the move's writes would wait for one for
    // ever (and the stop with them). With that queue empty the stream takes
    // an ordinary free block, as it does to empty a failing block. The
    // switched mark alone does not tell: the preparation clears it, also
    // after a switch that came between the trigger and the preparation,
    // whose hot block (the stream's open one) gave the queue nothing.
    if ((rvn_wl_is_switched(dev) || !rvn_stream_units_left(dev, WL_HOT_STREAM)) && wl_free_fifo_is_empty(dev) &&
        rvn_get_wl_status(dev) != RVN_WL_GET_PROG_ERR_HOT)
        rvn_set_wl_status(dev, RVN_WL_GET_PROG_ERR_HOT);
    qlmError rc = NO_ERROR;
    // A stop or a secure erase ends the move where it stands: what was
    // written reaches the map, nothing more is read or written, and once its
    // commands have called back the cold block keeps what was not moved.
    // Finishing it instead could wait for ever on writes the drive keeps
    // refusing or failing.
    if (stop_req(w) || se(d)) {
        const xt_u32 left = gc_engine_give_up(d, e, &rc);
        if (rc == ERROR_ASSERT && !removed(d)) return ERROR_ASSERT;
        if (left == GC_PASS_DONE) {
            w->wl_cold_candidate = WL_NONE;
            qlm_sync_set_32bit(&e->wl_thrd_state, GC_99_EXIT_START);
            return NO_ERROR;
        }
        wl_thread_sleep_and_wakeup(d, w, kPollUs, false);
        return NO_ERROR;
    }
    const xt_u32 pass = gc_engine_pass(d, e, &rc);
    if (rc == ERROR_ASSERT && !removed(d)) return ERROR_ASSERT;
    if (pass == GC_PASS_DONE) {
        // The cold block is empty and freed: its data lives on in the
        // wear-levelling stream, whose block takes the next move too.
        __atomic_fetch_add(&d->vu_dbg.vu_tot_wl_done_cnt, 1u, __ATOMIC_RELEASE);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl prt moved blk %d to peh %d, prog err cnt %d\n", "gc_wl_idle",
                (int)w->wl_cold_candidate, hot(w), (int)prog_errs(d));
        w->wl_cold_candidate = WL_NONE;
        set_hot(w, -1);
        if (!prog_errs(d)) set_flag(d, 0);
        qlm_sync_set_32bit(&e->wl_thrd_state, GC_99_EXIT_START);
        return NO_ERROR;
    }
    // A completion wakes the thread; a refused command or a deallocation
    // waiting on host reads is looked at again shortly, and so is the stream
    // while writes are in flight: its leaving its block (above) wakes
    // nobody. A stop that comes meanwhile wakes the engine.
    const bool look_again = pass == GC_PASS_RETRY || gc_engine_in_flight(e);
    wl_thread_sleep_and_wakeup(d, w, look_again ? kPollUs : 0, false);
    return NO_ERROR;
}

// One step of the thread by its state; false when the thread is to end.
bool wl_step(qlm_mul_drv *d, wl_t *w, qlmError *result)
{
    const xt_u8 dev = dev_of(d);
    switch ((xt_u32)qlm_atomic_read(&w->state)) {
    case WL_0_INIT:
        if (stop_req(w)) {
            rvn_log(dev, BLK_GC, PL_ACT, "wl exit during init\n");
            set_state(w, WL_6_EXIT_START);
            return true;
        }
        // The drive's start is done once its host I/O (and with it this thread) starts.
        set_state(w, WL_1_IDLE);
        return true;
    case WL_1_IDLE:
        if (qlm_drive_frozen(d) || removed(d)) {
            rvn_log(dev, BLK_GC, PL_LOG, "wl idle exits due to BLK FTL Freeze.\n");
            set_state(w, WL_6_EXIT_START);
        } else if (stop_req(w)) {
            set_state(w, WL_6_EXIT_START);
        } else if (triggered(d) && !se(d)) {
            set_state(w, WL_2_SELECT_MEM_ID_ALGORITHM);
            rvn_log(dev, BLK_GC, PL_ACT, "wl is triggered .\n");
        } else {
            rvn_log(dev, BLK_GC, PL_ACT, "wl status %d.\n", (int)triggered(d));
            wl_thread_sleep_and_wakeup(d, w, 0);
        }
        return true;
    case WL_2_SELECT_MEM_ID_ALGORITHM:
        if (triggered(d) && wl_pick_candidate_based_on_sequence(d)) {
            set_state(w, WL_3_GC_HOT_DATA);
        } else if (!prog_errs(d) || !triggered(d)) {
            rvn_log(dev, BLK_GC, PL_LOG, "wl did not get a good candidate\n");
            set_state(w, WL_1_IDLE);
            set_flag(d, 0);
            wl_blk_disable_hot(d);
            wl_blk_disable_cold(d);
        } else if (stop_req(w) || removed(d) || se(d)) {
            set_state(w, WL_1_IDLE);
        } else {
            nap(d, w, kProgErrRetryUs);
        }
        return true;
    case WL_3_GC_HOT_DATA:
        // The vendor hold is set and let go from another thread.
        if (!qlm_sync_fetch(&d->vu_dbg.vu_wl_stop_here) || stop_req(w) || se(d)) {
            set_state(w, WL_4_GC_PREPARE_PEH_PEL);
        } else if (removed(d)) {
            set_state(w, WL_1_IDLE);
        } else {
            qlm_sync_set_32bit(&d->vu_dbg.vu_wl_stop_here, 2);
            nap(d, w, kPollUs);
        }
        return true;
    case WL_4_GC_PREPARE_PEH_PEL: {
        const qlmError rc = wl_blk_picking_algorithm(d);
        if (rc == ERROR_ASSERT) {
            *result = rc;
            return false;
        }
        if (rc == ERROR_DEVICE_GONE)
            set_state(w, WL_1_IDLE);
        else if ((xt_u32)qlm_atomic_read(&w->state) != WL_2_SELECT_MEM_ID_ALGORITHM)
            set_state(w, WL_5_GC_COLD_DATA);
        return true;
    }
    case WL_5_GC_COLD_DATA:
        if (wl_move_cold_data(d, w) == ERROR_ASSERT) {
            *result = ERROR_ASSERT;
            return false;
        }
        return true;
    case WL_6_EXIT_START:
        set_state(w, WL_7_EXIT_DONE);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: Complete wl thread\n", "wl_stop");
        return false;
    default:
        rvn_log(dev, BLK_GC, PL_ERR, "%s: state %d\n", "wl_background_process", (int)qlm_atomic_read(&w->state));
        (void)QLM_BLK_ASSERT(d, kAssertWl);
        *result = ERROR_ASSERT;
        return false;
    }
}

int wl_background_process(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    wl_t *w = wl_of_drive(d);
    qlm_blk_ftl_thread *t = rec(d);
    linux_wake_up_interruptible(&w->gc->gc_thread_wait);
    qlmError result = NO_ERROR;
    while (!linux_kthread_should_stop()) {
        if ((xt_u32)qlm_atomic_read(&w->state) != WL_6_EXIT_START &&
            (qlm_drive_frozen(d) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING)) {
            (void)qlm_kthread_park(d, t);
            continue;
        }
        if (!wl_step(d, w, &result)) break;
    }
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: end state %d \n", "wl_background_process",
            (int)qlm_atomic_read(&w->state));
    rvn_log(dev_of(d), BLK_GC, PL_LOG, "%s: Complete gc thread\n", "wl_background_process");
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    linux_wake_up_interruptible(&w->wl_background_process_wait);
    return result;
}

int wl_thread_ended(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return qlm_atomic_read(&rec(d)->state) == QLM_THRD_STOPPED || qlm_drive_frozen(d);
}

}  // namespace

qlmError wl_start(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !d->priv_thrds) return ERROR_INVALID_PARAM;
    rvn_log(dev_of(d), BLK_GC, PL_LOG, "wl thread start \n");
    rvn_log(dev_of(d), BLK_GC, PL_LOG, "%s: Create wl thread\n", "wl_start");
    return gc_start_thread(d, w->gc, QLM_PRIV_THREAD_SLOT_WL, wl_background_process, "wl_background_process%d");
}

void wl_stop_wl_thread(qlm_mul_drv *d)
{
    wl_t *w = d ? wl_of_drive(d) : nullptr;
    if (!w || !d->priv_thrds) return;
    qlm_sync_set_32bit(&w->gc->is_stop_triggered, 1);
    qlm_blk_ftl_thread *t = rec(d);
    if (!t->thread) return;
    // The thread ends the move under way once its commands in flight have
    // called back into the engine's buffers (the cold block keeps what was
    // not moved) before it ends.
    for (xt_u32 s = 0; !wl_thread_ended(d); s++) {
        gc_thread_wake_up(d, w->gc, 2);
        (void)qlm_thread_wait_event_timeout(&w->wl_background_process_wait, wl_thread_ended, d,
                                            (long)linux_get_hz());
        if (s + 1 == kStopHangReportS) {
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: wl state %d move %d\n", "wl_stop", (int)qlm_atomic_read(&w->state),
                    (int)qlm_sync_fetch(&w->gc->wl_thrd_state));
            gc_debug_print(d, w->gc);
            qlm_hw_hang_do_detection(d);
        }
    }
    if (qlm_drive_frozen(d)) return;
    (void)linux_kthread_stop(t->thread);
    t->thread = nullptr;
}
