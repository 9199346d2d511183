// Wear levelling on the GC engine's moves.
#include "blk_ftl_wl.h"

#include "blk_ftl_error_handling.h"
#include "blk_meta.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "wear_level.h"

namespace {

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
wl_t *wl_of(qlm_mul_drv *d)
{
    gc_t *gc = static_cast<gc_t *>(d->gc);
    return gc ? static_cast<wl_t *>(gc->wl) : nullptr;
}

// The open sequence of a super block: the table's after a start, else what
// its footer recorded at the seal.
xt_u32 seq_of(qlm_mul_drv *d, xt_u32 b)
{
    const xt_u32 s = d->gpmem_id->ps.param[b].open_sequence_number;
    if (s) return s;
    const qlm_footer_t *f = fm_get_footer(d, b);
    return f ? (xt_u32)f->seq_id : 0;
}

// The next sequence number a super block opens with: the table's, or past
// the host stream's open block where the device layer has gone further.
xt_u32 current_seq(qlm_mul_drv *d)
{
    xt_u32 cur = d->gpmem_id->ps.current_open_mem_id_sequence_number + 1;
    rvn_ml_state st{};
    const xt_u32 open = blk_ftl_stream_open_block(d, 0);
    if (rvn_ml_blk_state(dev_of(d), open, &st) && st.seq_id + 1 > cur) cur = st.seq_id + 1;
    return cur;
}

bool movable_cold(qlm_mul_drv *d, xt_u32 c)
{
    if (c < 2 || c >= MIM_MAX_MEM_ID) return false;
    const mim_param_t &p = d->gpmem_id->ps.param[c];
    return p.state == MIM_SEALED_MEM_ID && p.stream < 3 &&
           qlm_atomic_read(&d->gpmem_id->param_nps[c].seal) == SEAL_DONE;
}

}  // namespace

qlmError wl_multi_drive_init(qlm_mul_drv *d)
{
    gc_t *gc = d ? static_cast<gc_t *>(d->gc) : nullptr;
    if (!gc) return ERROR_INVALID_PARAM;
    if (gc->wl) return NO_ERROR;
    auto *w = static_cast<wl_t *>(qlm_malloc(sizeof(wl_t)));
    if (!w) return ERROR_MALLOC;
    qlm_memset(w, 0, sizeof *w);
    w->wl_cold_candidate = WL_NONE;
    w->wl_hot_candidate = -1;
    w->recent_seq_cnt = WL_NONE;
    w->default_seq_threshold = d->fast_cycle_mode ? 55 : (d->num_block ? d->num_block : MIM_MAX_MEM_ID);
    gc->wl = w;
    return NO_ERROR;
}

void wl_free(qlm_mul_drv *d)
{
    gc_t *gc = d ? static_cast<gc_t *>(d->gc) : nullptr;
    if (!gc || !gc->wl) return;
    qlm_mfree(gc->wl);
    gc->wl = nullptr;
}

xt_u8 is_wl_triggered(qlm_mul_drv *d, xt_u32 blk, xt_u32 *cold)
{
    wl_t *w = d ? wl_of(d) : nullptr;
    if (!w || !d->gpmem_id || !cold) return 0;
    const xt_u8 dev = dev_of(d);
    const xt_u32 t = w->default_seq_threshold;
    const xt_u32 lower = d->vu_dbg.vu_lower_cold_seq_thrd ? 1 : t / 2;
    if (w->recent_seq_cnt != WL_NONE) {
        if (++w->recent_seq_cnt <= t / 4) return 0;
        w->cold_chk_level += 4;
        w->recent_seq_cnt = WL_NONE;
    }
    xt_u32 c = WL_NONE;
    const xt_u8 type = rvn_check_wl_trigger(dev, blk, &c, (xt_u32)qlm_atomic_read(&w->wl_src_from_gc_cnt));
    switch (type) {
    case WL_TRIGGER_NONE:
        return 0;
    case WL_TRIGGER_COLD: {
        if (!movable_cold(d, c)) return 0;
        const xt_u32 cur = current_seq(d), seq = seq_of(d, c);
        // Data written just now may be rewritten soon: only old data is cold.
        if (cur - seq <= lower) return 0;
        rvn_set_wl_pel_block(dev, c);
        *cold = c;
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl is triggered by PE_TOO_LOW\n", "is_wl_triggered");
        return 1;
    }
    case WL_TRIGGER_HOT:
    case WL_TRIGGER_TOO_MANY:
        // A worn block would take the cold data of a stream of its own, which
        // this engine does not write: the device layer forgets it again.
        rvn_disable_wl_hot(dev, 0);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl hot blk %d not used (trigger %d)\n", "is_wl_triggered", (int)blk,
                (int)type);
        return 0;
    default:
        rvn_log(dev, BLK_GC, PL_LOG, "%s: error wl trigger type %d!\n", "is_wl_triggered", (int)type);
        return 0;
    }
}

void wl_trigger_peek(qlm_mul_drv *d, xt_u32 blk)
{
    wl_t *w = d ? wl_of(d) : nullptr;
    if (!w) return;
    const xt_u8 dev = dev_of(d);
    if (blk == w->wl_cold_candidate) {
        // The cold block's move is done: its data lives on, its block is free.
        w->wl_cold_candidate = WL_NONE;
        rvn_disable_wl_cold(dev);
        d->vu_dbg.vu_tot_wl_done_cnt++;
        qlm_atomic_set(&d->vu_dbg.vu_is_wl_triggered, 1);
        rvn_log(dev, BLK_GC, PL_ACT, "%s: wl moved cold blk %d\n", "wl_trigger_peek", (int)blk);
    }
    if (w->wl_cold_candidate != WL_NONE) return;
    xt_u32 c = WL_NONE;
    if (is_wl_triggered(d, blk, &c)) {
        rvn_log(dev, BLK_GC, PL_ACT, "blk %d wl is triggered \n", (int)blk);
        if (blk_ftl_inject_gc_candidate(d, c) == NO_ERROR) {
            w->wl_cold_candidate = c;
        } else {
            // GC has it already, or no room in its queue: the next freed block asks again.
            rvn_disable_wl_cold(dev);
            w->recent_seq_cnt = 0;
        }
        return;
    }
    rvn_log(dev, BLK_GC, PL_LOG, "%s wl isn't triggered, wl_fifo %d blk %d cur pe %d\n", "wl_trigger_peek",
            (int)rvn_wl_fifo_size(dev), (int)blk, (int)rvn_get_block_hotcnt(dev, blk));
}
