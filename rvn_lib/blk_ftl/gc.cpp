// Garbage collection: the engine of one drive. The read thread picks a
// victim (the sealed user block with the highest share of released space),
// gathers the chunks the map still points at inside it, and reads each one
// raw, header and all, into a chunk buffer. The write thread writes the read
// chunks unchanged to the cold stream (up to 68 a command) and, once a write
// is placed, updates the map by compare-and-update: an LBA takes its new
// location only while its entry still lies in the victim, so a host write
// that lands between the read and the update keeps the host's data. A victim
// whose chunks are all moved (or were rewritten meanwhile) is deallocated.
#include "gc.h"

#include "fifo.h"
#include "qlm_blk_ftl_io.h"
#include <algorithm>
#include <cstdio>

#include "blk_ftl_wl.h"
#include "blk_meta.h"
#include "gc_pacing.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "mpage_fls.h"
#include "qlm_assert.h"
#include "vendor_blk.h"

struct gc_fifos {
    FIFO candidate_fifo;
    FIFO_TYPE candidate_fifo_array[GC_CANDIDATE_FIFO];
    FIFO deallocate_pending_fifo;
    FIFO_TYPE deallocate_pending_fifo_array[GC_DEALLOC_FIFO];
    FIFO slot_fifo;   // free chunk buffers
    FIFO_TYPE slot_fifo_array[GC_SLOTS];
};

gc_t *gc_get_table(qlm_mul_drv *drive)
{
    return drive ? static_cast<gc_t *>(__atomic_load_n(&drive->gc, __ATOMIC_ACQUIRE)) : nullptr;
}

namespace {

constexpr xt_u32 kStopHangReportS = 30;     // a stop waiting this long reports a hang
constexpr xt_u32 kStopGiveUpS = 120;        // ... and goes on without an engine that made no progress this long
constexpr xt_u64 kBusyRetryUs = 1000;       // a refused read or write is offered again after this
constexpr xt_u64 kTriggerCheckUs = 100000;  // an idle read thread looks at the free count this often
constexpr xt_u32 kCmdBytes = GC_WR_CHUNKS * 4120u;
constexpr xt_u32 kLbaSig = 0x434D50;
constexpr xt_u32 kMlogAssert = 3004;   // a victim's map log contradicts itself or the map

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
qlm_blk_ftl_thread *rec(qlm_mul_drv *d, xt_u32 slot) { return &d->priv_thrds->thread_array[slot]; }
xt_u32 limit_of(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 57 : d->num_block + 2; }
bool user_block(const qlm_mul_drv *d, xt_u32 b) { return b >= 2 && b < limit_of(d) && b < MIM_MAX_MEM_ID; }
// Free super blocks above which a stop request is honoured at once.
xt_u32 exit_level(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 12 : qlm_free_fifo_size(d) + 4; }
bool down(qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }
void wake_slot(qlm_mul_drv *d, xt_u32 slot)
{
    if (d->priv_thrds) linux_wake_up_interruptible(&rec(d, slot)->wait);
}

void wake_writer(gc_t *gc)
{
    qlm_sync_set_32bit(&gc->gc_wr_need_wake_up, 1);
    wake_slot(gc->drive, gc->wr_slot);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
}

void wake_reader(gc_t *gc)
{
    qlm_sync_set_32bit(&gc->gc_rd_need_wake_up, 1);
    wake_slot(gc->drive, gc->rd_slot);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
}

struct sleeper {
    gc_t *gc;
    qlm_blk_ftl_thread *t;
    volatile xt_u32 *need;
};

int wake_cond(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    return qlm_sync_fetch(s->need) || linux_kthread_should_stop() || qlm_drive_frozen(s->gc->drive) ||
           qlm_atomic_read(&s->t->state) == QLM_THRD_PARKING || qlm_atomic_read(&s->gc->drive->surprising_remove);
}

// Sleeps until woken (or `us` passes when non-zero); the need-wake-up flag is
// set by the waker before its wake-up, so one that came before the sleep is
// not lost.
void sleep_until_woken(gc_t *gc, qlm_blk_ftl_thread *t, volatile xt_u32 *need, volatile xt_u32 *sleeping, xt_u64 us)
{
    sleeper s{gc, t, need};
    qlm_sync_set_32bit(sleeping, 1);
    if (us)
        (void)qlm_thread_wait_event_timeout_us(&t->wait, wake_cond, &s, us);
    else
        (void)qlm_thread_wait_event_interruptible(&t->wait, wake_cond, &s);
    qlm_sync_set_32bit(need, 0);
    qlm_sync_set_32bit(sleeping, 0);
}

xt_u32 bytes_of(mentry e) { return chunk_bytes(e.comp_len); }

// Adds to the host's share, up to its cap, and wakes the host writes that
// wait for it.
void earn_host_share(gc_t *gc, xt_u64 bytes)
{
    if (!bytes) return;
    const xt_64 add = (xt_64)std::min<xt_u64>(bytes, (xt_u64)GC_HOST_SHARE_CAP);
    for (xt_64 cur = __atomic_load_n(&gc->host_share, __ATOMIC_RELAXED); cur < GC_HOST_SHARE_CAP;)
        if (__atomic_compare_exchange_n(&gc->host_share, &cur, std::min<xt_64>(cur + add, GC_HOST_SHARE_CAP), true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            break;
    // A debt is repaid at half the pace of the earnings.
    for (xt_64 fl = __atomic_load_n(&gc->host_floor, __ATOMIC_RELAXED); fl < 0;)
        if (__atomic_compare_exchange_n(&gc->host_floor, &fl, std::min<xt_64>(fl + add / 2, 0), true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            break;
    // Ordered after the share's update as a waiter's count is before its
    // look at the share: one of the two sees the other.
    if (__atomic_load_n(&gc->room_waiters, __ATOMIC_SEQ_CST)) linux_wake_up_interruptible(&gc->room_wait);
}

// ---------------------------------------------------------------------------
// Trigger.
// ---------------------------------------------------------------------------

bool gc_check_gather_cold_data(qlm_mul_drv *d, gc_t *gc)
{
    const xt_u32 f = gc_free_count(d);
    if (qlm_sync_fetch(&gc->purely_read) && f > exit_level(d)) return false;
    return (xt_32)f < (xt_32)qlm_sync_fetch(&d->gc_stop_trigger) || gc_check_background_gc(d, gc);
}

// ---------------------------------------------------------------------------
// Gathering: the chunks the map points at inside the victim, in physical
// order (write unit, then position in it).
// ---------------------------------------------------------------------------

// Flash positions in program order: address, then half, then header offset.
int pos_cmp(xt_u8 dev, mentry a, mentry b)
{
    if (a.pba != b.pba) return rvn_compare_pba(dev, a.pba, b.pba);
    if (a.ep_idx != b.ep_idx) return a.ep_idx < b.ep_idx ? -1 : 1;
    if (a.ccp_off != b.ccp_off) return a.ccp_off < b.ccp_off ? -1 : 1;
    return 0;
}

}  // namespace

int gc_sort_cmp(const void *a, const void *b)
{
    const auto *x = static_cast<const gc_chunk *>(a), *y = static_cast<const gc_chunk *>(b);
    return pos_cmp(x->dev, x->old, y->old);
}

void gc_swap_function(void *a, void *b, int size)
{
    auto *x = static_cast<xt_u8 *>(a), *y = static_cast<xt_u8 *>(b);
    for (int i = 0; i < size; i++) {
        const xt_u8 t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

namespace {

// Heap sort of the gathered chunks by their place on flash (no memory taken).
void sort_chunks(gc_chunk *c, xt_u32 n)
{
    const auto sift = [c](xt_u32 root, xt_u32 end) {
        for (xt_u32 child; (child = 2 * root + 1) < end; root = child) {
            if (child + 1 < end && gc_sort_cmp(&c[child], &c[child + 1]) < 0) child++;
            if (gc_sort_cmp(&c[root], &c[child]) >= 0) return;
            gc_swap_function(&c[root], &c[child], (int)sizeof(gc_chunk));
        }
    };
    for (xt_u32 i = n / 2; i-- > 0;) sift(i, n);
    for (xt_u32 end = n; end > 1; end--) {
        gc_swap_function(&c[0], &c[end - 1], (int)sizeof(gc_chunk));
        sift(0, end - 1);
    }
}

// The victim passes from the read thread, which gathers its chunks, to the
// write thread and the read completions: it is published (release) only once
// gathered, so that they never see the chunk list as it is built, and taken
// back under gc->lock.
xt_u32 victim_of(const gc_t *gc) { return __atomic_load_n(&gc->victim, __ATOMIC_ACQUIRE); }
void set_victim(gc_t *gc, xt_u32 v)
{
    __atomic_add_fetch(&gc->victim_gen, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&gc->victim, v, __ATOMIC_RELEASE);
}
xt_u32 victim_gen_of(const gc_t *gc) { return __atomic_load_n(&gc->victim_gen, __ATOMIC_RELAXED); }
// Set by the read thread, the completions and the write thread, looked at
// by all of them and the throttle: a flag read and written whole.
bool read_failed(const gc_t *gc) { return __atomic_load_n(&gc->is_read_fail, __ATOMIC_RELAXED) != 0; }

// A write command's state: the write thread takes and frees it, the write's
// completion marks it done (its status stored before).
xt_u32 wr_state(const gc_wr_cmd &w) { return __atomic_load_n(&w.state, __ATOMIC_ACQUIRE); }
void set_wr_state(gc_wr_cmd *w, xt_u32 st) { __atomic_store_n(&w->state, st, __ATOMIC_RELEASE); }

bool add_chunk(gc_t *gc, xt_u64 lba, mentry e)
{
    if (gc->nchunks == gc->chunk_cap) {
        const xt_u32 cap = gc->chunk_cap ? gc->chunk_cap * 2 : 4096;
        auto *n = static_cast<gc_chunk *>(qlm_vmalloc((size_t)cap * sizeof(gc_chunk)));
        if (!n) return false;
        if (gc->chunks) {
            qlm_memcpy(n, gc->chunks, (size_t)gc->nchunks * sizeof(gc_chunk));
            qlm_vfree(gc->chunks);
        }
        gc->chunks = n;
        gc->chunk_cap = cap;
    }
    gc_chunk &c = gc->chunks[gc->nchunks++];
    c.lba = lba;
    c.dev = dev_of(gc->drive);
    c.old = e;
    c.old.nr_extra_lba = 0;
    c.nw.data = 0;
    c.slot = GC_NONE;
    c.state = GC_CH_NEW;
    return true;
}

// Whether two entries name the same chunk: its unit, the unit's half and its
// place in it.
bool same_location(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }

// The map's view of one LBA: its chunk (nr_extra_lba 0), or false when it
// has none.
bool lookup_one(qlm_mul_drv *d, xt_u64 lba, mentry *out, qlmError *rc)
{
    l2p_lookup_ctx c;
    qlm_memset(&c, 0, sizeof c);
    c.lba = lba;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    *rc = l2p_map_lookup(d, &c, &page, 0);
    if (*rc == NO_ERROR) *rc = l2p_fill_lookup_ctx(d, &c, page, nullptr, 0);
    if (*rc != NO_ERROR || c.invalid != 0 || !c.rlen || !mentry_has_data(c.mentry)) return false;
    *out = c.mentry;
    out->nr_extra_lba = 0;
    return true;
}

// The map's view of the victim: every LBA whose entry lies in it. Used for
// a victim whose footer says its map log does not describe it (a block
// reopened after a start whose earlier staging was lost): the map alone then
// says what is valid, at one lookup per exported LBA.
qlmError gather_by_walk(qlm_mul_drv *d, gc_t *gc, xt_u32 victim)
{
    const xt_u64 cap = d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0;
    for (xt_u64 lba = 0; lba < cap; lba++) {
        if (down(d) || read_failed(gc)) return ERROR_DEVICE_NOT_READY;
        mentry e;
        qlmError rc = NO_ERROR;
        if (lookup_one(d, lba, &e, &rc) && rvn_pba2sbid(dev_of(d), e.pba) == victim)
            if (!add_chunk(gc, lba, e)) return ERROR_MALLOC;
        if (rc != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

// A map log that contradicts itself or the map: the drive stops rather than
// move or drop data on its word.
qlmError mlog_inconsistent(qlm_mul_drv *d, xt_u32 victim, const char *what, xt_u64 lba, xt_u64 v1, xt_u64 v2)
{
    rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u %s, lba %llxh %llxh %llxh\n", "gc_parse_mlog", victim, what,
            (unsigned long long)lba, (unsigned long long)v1, (unsigned long long)v2);
    (void)QLM_BLK_ASSERT(d, kMlogAssert);
    return ERROR_ASSERT;
}

// Copies the next `n` bytes of the map log (or the CLEN log) to `out`,
// reading its units as they are reached. A read that fails answers its
// status: nothing read is ever taken as read.
qlmError meta_take(qlm_mul_drv *d, gc_t *gc, gc_meta_stream *s, void *out, xt_u32 n)
{
    if (n > s->bytes - s->pos) return ERROR_FOOTER_CORRUPTED;
    auto *o = static_cast<xt_u8 *>(out);
    const xt_u8 *buf = s->buf;
    while (n) {
        const xt_u32 u = s->pos / BLK_META_UNIT, at = s->pos % BLK_META_UNIT;
        if (u != s->unit) {
            const qlmError rc = s == &gc->ml ? gc_read_mlog_helper(d, gc, s->base) : gc_read_clen_helper(d, gc, s->base);
            if (rc != NO_ERROR) return rc;
        }
        const xt_u32 k = n < BLK_META_UNIT - at ? n : BLK_META_UNIT - at;
        qlm_memcpy(o, buf + at, k);
        o += k;
        s->pos += k;
        n -= k;
    }
    return NO_ERROR;
}

}  // namespace

void mentry2rb_mentry(xt_u64 map_entry, rb_mentry *out)
{
    if (out) out->entry.data = map_entry;
}

qlmError gc_read_mlog_clen_callback(qlmError status, void *context, xt_u32 idx)
{
    auto *gc = static_cast<gc_t *>(context);
    gc_meta_stream *s = idx ? &gc->ml : &gc->cl;
    if (status == NO_ERROR) return NO_ERROR;
    s->unit = GC_NONE;
    s->failed = 1;
    // The victim keeps everything it holds and GC holds until the next start.
    if (!down(gc->drive)) {
        rvn_log(dev_of(gc->drive), BLK_GC, PL_WNT, "%s read mlog and clean with media error\n",
                "gc_read_mlog_clen_callback");
        __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
    }
    return NO_ERROR;
}

qlmError gc_read_mlog_clen(qlm_mul_drv *drive, gc_t *gc, gc_read_mlog_clen_ctx *req)
{
    if (!drive || !gc || !req || req->cur_buf_idx > 1 || req->length != 1) return ERROR_INVALID_PARAM;
    const qlmError rc = fm_read_sync(drive, req->pba, gc->meta_buf + req->cur_buf_idx * BLK_META_UNIT, req->length);
    (void)gc_read_mlog_clen_callback(rc, gc, req->is_read_mlog);
    return rc;
}

namespace {
// The next unit the stream needs, read into its buffer.
qlmError read_next_unit(qlm_mul_drv *d, gc_t *gc, gc_meta_stream *s, xt_u64 base, xt_u32 is_mlog)
{
    const xt_u32 u = s->pos / BLK_META_UNIT;
    gc_read_mlog_clen_ctx req{};
    req.length = 1;
    req.cur_buf_idx = is_mlog ? 0 : 1;
    req.is_read_mlog = is_mlog;
    qlmError rc = fm_meta_unit_after(d, base, u, &req.pba);
    if (rc == NO_ERROR) rc = gc_read_mlog_clen(d, gc, &req);
    if (rc != NO_ERROR) {
        s->unit = GC_NONE;
        return rc;
    }
    s->unit = u;
    return NO_ERROR;
}
}  // namespace

qlmError gc_read_mlog_helper(qlm_mul_drv *drive, gc_t *gc, xt_u64 base)
{
    return read_next_unit(drive, gc, &gc->ml, base, 1);
}

qlmError gc_read_clen_helper(qlm_mul_drv *drive, gc_t *gc, xt_u64 base)
{
    return read_next_unit(drive, gc, &gc->cl, base, 0);
}

qlmError gc_handle_padding(qlm_mul_drv *drive, gc_t *gc, xt_u32 read_idx)
{
    (void)drive;
    (void)read_idx;
    gc->padded_entries++;
    return GC_PADDING_LBA;
}

qlmError gc_parse_mlog(qlm_mul_drv *drive, gc_t *gc, const mlog_entry *entry, xt_u32 read_idx, xt_u8 total_len)
{
    qlm_mul_drv *d = drive;
    const xt_u8 dev = dev_of(d);
    const xt_u32 victim = gc->gathering;
    const xt_u64 cap = d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0;
    const xt_u8 *clen = gc->local_len_list;
    const xt_u32 n = total_len;
    xt_u8 run_buf[sizeof(rb_mentry) + 256];
    auto *run = reinterpret_cast<rb_mentry *>(run_buf);
    mentry2rb_mentry(entry->map_entry, run);
    qlm_memcpy(run->len, clen + 1, n - 1);
    mentry start, end;
    start.data = end.data = MENTRY_NONE;
    rvn_get_pba_range(dev, run, &start, &end);
    for (xt_u32 k = 0; k < n; k++) {
        const xt_u64 lba = entry->lba + k;
        // Padding blocks, and LBAs beyond the map (or a run that would
        // wrap), hold nothing to move.
        if (lba < entry->lba || lba >= cap || (lba & 0xFFFFFFFFFFULL) == 0xFFFFFFFFFFULL) continue;
        mentry e;
        qlmError rc = NO_ERROR;
        if (!lookup_one(d, lba, &e, &rc)) {
            if (rc != NO_ERROR && rc != GC_LBA_OUT_OF_RANGE) return rc;
            continue;
        }
        xt_u8 one_buf[sizeof(rb_mentry) + 8];
        auto *one = reinterpret_cast<rb_mentry *>(one_buf);
        one->entry = e;
        mentry es, ee;
        es.data = ee.data = MENTRY_NONE;
        rvn_get_pba_range(dev, one, &es, &ee);
        if (!is_mentry_range_overlap(d, es, ee, run, start, end, lba, 0)) continue;
        if (e.comp_len != clen[k]) {
            print_mlogentry(d, entry);
            return mlog_inconsistent(d, victim, "map and map log differ in length", lba, e.comp_len, clen[k]);
        }
        if (!add_chunk(gc, lba, e)) return ERROR_MALLOC;
    }
    (void)read_idx;
    return NO_ERROR;
}

xt_u32 gc_parse_get_mentry_clen(qlm_mul_drv *drive, gc_t *gc, xt_u32 extra, xt_u32 aux_idx)
{
    (void)aux_idx;
    gc_meta_stream *s = &gc->cl;
    // The log holds every chunk's length, the run's first one included.
    const xt_u32 n = extra + 1, from = s->pos;
    if (n > sizeof gc->local_len_list) {
        s->status = ERROR_FOOTER_CORRUPTED;
        return GC_NONE;
    }
    s->status = meta_take(drive, gc, s, gc->local_len_list, n);
    if (s->status != NO_ERROR) return GC_NONE;
    return s->pos / BLK_META_UNIT - from / BLK_META_UNIT;
}

void print_clen_buf(qlm_mul_drv *drive, const gc_meta_stream *clen_buf, xt_u8 more)
{
    if (!drive || !clen_buf) return;
    const xt_u8 dev = dev_of(drive);
    // The lengths of the unit held: a whole unit but for the log's last.
    xt_u32 n = 0;
    if (clen_buf->unit != GC_NONE && clen_buf->buf && (xt_u64)clen_buf->unit * BLK_META_UNIT < clen_buf->bytes) {
        const xt_u32 left = clen_buf->bytes - clen_buf->unit * BLK_META_UNIT;
        n = left < BLK_META_UNIT ? left : BLK_META_UNIT;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "%s: has %xh clen entries\n", "print_clen_buf", n);
    if (!more || n <= 4) return;
    const xt_u8 *b = clen_buf->buf;
    for (xt_u32 i = 0; i + 5 <= n; i += 5)
        rvn_log(dev, BLK_GC, PL_ACT, "clen[%xh - %xh] = %xh-%xh-%xh-%xh-%xh \n", i, i + 4, b[i], b[i + 1], b[i + 2],
                b[i + 3], b[i + 4]);
}

qlmError gc_parse_mlog_wrapper(qlm_mul_drv *drive, gc_t *gc, const mlog_entry *entry, xt_u32 read_idx,
                               xt_u32 nr_extra_lba)
{
    qlm_mul_drv *d = drive;
    const xt_u32 victim = gc->gathering;
    // Padding maps nothing and has no lengths.
    if (entry->map_entry == MLOG_PAD_MAP_ENTRY || entry->lba == MLOG_PAD_LBA) return gc_handle_padding(d, gc, read_idx);
    const xt_u32 n = nr_extra_lba + 1u;
    mentry first;
    first.data = entry->map_entry;
    if (n > QLM_LBA_LIST_MAX || rvn_pba2sbid(dev_of(d), first.pba) != victim) {
        print_mlogentry(d, entry);
        return mlog_inconsistent(d, victim, "entry outside the block", entry->lba, entry->map_entry, n);
    }
    if (gc_parse_get_mentry_clen(d, gc, nr_extra_lba, read_idx) == GC_NONE) {
        if (gc->cl.status != ERROR_FOOTER_CORRUPTED) return (qlmError)gc->cl.status;
        print_clen_buf(d, &gc->cl, 0);
        return mlog_inconsistent(d, victim, "CLEN overrun", entry->lba, gc->cl.pos, gc->cl.bytes);
    }
    if (gc->local_len_list[0] != first.comp_len) {
        print_mlogentry(d, entry);
        print_clen_buf(d, &gc->cl, 1);
        return mlog_inconsistent(d, victim, "run length differs from its CLEN", entry->lba, gc->local_len_list[0],
                                 first.comp_len);
    }
    return gc_parse_mlog(d, gc, entry, read_idx, (xt_u8)n);
}

namespace {

// The victim's own view: every run its map log records, each LBA of it
// valid while the map's entry for it still lies inside the run (a copy
// written later elsewhere, in this block or another, makes it stale). A
// lookup may race with a host write; the compare-and-update of the GC write
// settles that.
qlmError parse_all(qlm_mul_drv *d, gc_t *gc, const gc_footer_header &h)
{
    for (xt_u32 i = 0; i < h.mlog_sz / sizeof(mlog_entry); i++) {
        if (down(d) || read_failed(gc)) return ERROR_DEVICE_NOT_READY;
        mlog_entry me;
        qlmError rc = meta_take(d, gc, &gc->ml, &me, sizeof me);
        if (rc != NO_ERROR) return rc;
        mentry e;
        e.data = me.map_entry;
        rc = gc_parse_mlog_wrapper(d, gc, &me, i, e.nr_extra_lba);
        if (rc != NO_ERROR && rc != GC_PADDING_LBA) return rc;
    }
    // Every byte of both logs is accounted for by the entries.
    if (gc->cl.pos != h.clen_sz)
        return mlog_inconsistent(d, gc->gathering, "CLEN left over", 0, gc->cl.pos, h.clen_sz);
    return NO_ERROR;
}

qlmError gather_by_mlog(qlm_mul_drv *d, gc_t *gc, xt_u32 victim, const gc_footer_header &h)
{
    if (h.mlog_sz % sizeof(mlog_entry))
        return mlog_inconsistent(d, victim, "map log of a partial entry", 0, h.mlog_sz, h.clen_sz);
    gc->ml = gc_meta_stream{h.mlog_start, h.mlog_sz, 0, GC_NONE, 0, NO_ERROR, gc->meta_buf};
    gc->cl = gc_meta_stream{h.clen_start, h.clen_sz, 0, GC_NONE, 0, NO_ERROR, gc->meta_buf + BLK_META_UNIT};
    return parse_all(d, gc, h);
}

}  // namespace

void gc_init_buffers(qlm_mul_drv *drive, gc_t *gc)
{
    (void)drive;
    gc->nchunks = gc->next_read = gc->next_write = 0;
    gc->ml = gc_meta_stream{0, 0, 0, GC_NONE, 0, NO_ERROR, gc->meta_buf};
    gc->cl = gc_meta_stream{0, 0, 0, GC_NONE, 0, NO_ERROR, gc->meta_buf + BLK_META_UNIT};
    gc->padded_entries = 0;
}

namespace {

// A victim's valid chunks in physical order. Its footer, map log and CLEN
// log say what it holds; a footer that marks them as not describing the
// block leaves it to the map. A read that fails holds GC (the victim keeps
// everything it holds) rather than guess.
qlmError gather_victim(qlm_mul_drv *d, gc_t *gc, xt_u32 victim)
{
    gc_init_buffers(d, gc);
    fm_footer_read fr;
    qlm_memset(&fr, 0, sizeof fr);
    // A block whose metadata disagrees with its data is not read by its map
    // log: what it leaves out would be freed with the block.
    const bool by_map = d->gpmem_id->ps.param[victim].dst_gc;
    qlmError rc = by_map ? ERROR_FOOTER_CORRUPTED : fm_read_blk_footer(d, victim, &fr);
    const gc_footer_header h = fr.hdr;
    fm_footer_read_free(&fr);
    if (rc == NO_ERROR) {
        rc = gather_by_mlog(d, gc, victim, h);
        if (rc == NO_ERROR) qlm_atomic64_inc(&gc->victims_by_mlog);
    } else if (rc == ERROR_FOOTER_CORRUPTED) {
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s: blk %u map log does not describe it, validity from the map\n",
                "gc_init_source_blk", victim);
        rc = gather_by_walk(d, gc, victim);
        if (rc == NO_ERROR) qlm_atomic64_inc(&gc->victims_by_walk);
        gc->param[victim].by_walk = 1;
    } else if (rc != ERROR_MALLOC && rc != ERROR_INVALID_PARAM && rc != ERROR_ASSERT && !down(d)) {
        // The footer or its offset table did not read.
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s read footer with media error\n", "gc_read_footer_data_callback");
        __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
    }
    if (rc != NO_ERROR) {
        gc->nchunks = 0;
        return rc;
    }
    sort_chunks(gc->chunks, gc->nchunks);
    gc->param[victim].total_valid = gc->nchunks;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Reads.
// ---------------------------------------------------------------------------

xt_u8 *slot_addr(gc_t *gc, xt_u32 s) { return gc->slot_buf + (size_t)s * GC_SLOT_BYTES; }

// Whether the chunk read back is the one the map named: its header's
// signature, its LBA and its size.
bool chunk_checks(const gc_chunk &c, const xt_u8 *p)
{
    ccp_header hdr;
    lp_header lp;
    qlm_memcpy(&hdr, p, sizeof hdr);
    qlm_memcpy(&lp, p + sizeof hdr, sizeof lp);
    if (hdr.signature != kLbaSig) return false;
    if ((lp.lba & QLM_NO_LBA) != (c.lba & QLM_NO_LBA)) return false;
    if (c.old.comp_len == 255) return hdr.comp_size_4B == 1030 && !hdr.compressible;
    return hdr.compressible && hdr.comp_size_4B * 4 == bytes_of(c.old);
}

}  // namespace

void print_ccp_header(qlm_mul_drv *drive, const ccp_header *h)
{
    if (!drive || !h) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ERR, "sig %xh comp sz %xh compressible %xh pad sz %xh ccp crc %xh \n",
            (unsigned)h->signature, (unsigned)h->comp_size_4B, (unsigned)h->compressible, (unsigned)h->pad_size_4B,
            (unsigned)h->ccp_crc);
}

void print_lp_header(qlm_mul_drv *drive, const lp_header *h)
{
    if (!drive || !h) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ERR, "lba %xh \n", (unsigned)(h->lba & QLM_NO_LBA));
}

xt_u32 get_gc_free_read(qlm_mul_drv *drive, gc_t *gc)
{
    (void)drive;
    for (xt_u32 i = 0; i < GC_RD_INFLIGHT; i++)
        if (!gc->rd[i].busy) return i;
    return GC_NONE;
}

void *gc_get_static_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 *index)
{
    (void)drive;
    FIFO_TYPE s = 0;
    if (!fifo_pull(&gc->q->slot_fifo, &s)) return nullptr;
    *index = s;
    return slot_addr(gc, s);
}

void gc_free_static_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 index, xt_u32 debug_loc)
{
    if (index >= GC_SLOTS) {
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: buffer index %u from %u out of range\n", "gc_free_static_buffer",
                index, debug_loc);
        (void)QLM_BLK_ASSERT(drive, kMlogAssert);
        return;
    }
    (void)fifo_push(&gc->q->slot_fifo, index);
}

int gc_is_max_gather_pending(qlm_mul_drv *drive, gc_t *gc)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const bool full = !gc->q->slot_fifo.m_cnt || get_gc_free_read(drive, gc) == GC_NONE;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return full;
}

void _poll_gc_cmd(qlm_mul_drv *drive, xt_u32 is_read)
{
    if (!drive) return;
    // 0x2001 and the most completions to take (the driver's control word).
    if (is_read) {
        (void)blk_ftl_cmpl_cmds(drive, 0, 12, 0x2001u | (16u << 16));
    } else {
        (void)blk_ftl_cmpl_cmds(drive, 0, 13, 0x2001u | (128u << 16));
        (void)blk_ftl_cmpl_cmds(drive, 0, 14, 0x2001u | (32u << 16));
    }
}

qlmError gc_read_callback(qlmError status, void *ctx, xt_u32)
{
    auto *r = static_cast<gc_rd_req *>(ctx);
    gc_t *gc = r->gc;
    qlm_mul_drv *d = gc->drive;
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(d->dev_handle, r->token, &cnt);
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    gc_chunk &c = gc->chunks[r->chunk];
    const bool ok = status == NO_ERROR && chunk_checks(c, slot_addr(gc, c.slot));
    ccp_header hdr{};
    lp_header lp{};
    if (status == NO_ERROR && !ok) {
        qlm_memcpy(&hdr, slot_addr(gc, c.slot), sizeof hdr);
        qlm_memcpy(&lp, slot_addr(gc, c.slot) + sizeof hdr, sizeof lp);
    }
    const xt_u32 bytes = bytes_of(c.old);
    if (ok) {
        c.state = GC_CH_READ;
    } else {
        // The chunk stays where it is: the victim is not freed, and a media
        // error holds the engine until the drive restarts.
        c.state = GC_CH_DROPPED;
        gc_free_static_buffer(d, gc, c.slot, __LINE__);
        c.slot = GC_NONE;
        gc->param[victim_of(gc)].read_failed++;
        if (status == ERROR_MEDIA_ERROR) __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
    }
    const xt_u64 lba = c.lba;
    gc->reads_inflight--;
    r->busy = 0;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    mim_add_hot_read_pending(d, victim_of(gc), -1);
    qlm_atomic64_inc(&gc->total_read_lba);
    __atomic_add_fetch(&gc->read_lba_len, bytes, __ATOMIC_RELAXED);
    if (ok) __atomic_add_fetch(&gc->read_valid_lba_len, bytes, __ATOMIC_RELAXED);
    if (!ok) {
        // What the device could not read, even from parity, is lost: never
        // moved as data, its LBA keeps its place and the host's read of it
        // fails.
        qlm_atomic64_inc(&gc->lost_lbas);
        rvn_set_data_loss_mode(dev_of(d));
        // A media error puts the drive into the read/write lock of data loss.
        if (status == ERROR_MEDIA_ERROR) {
            rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s read fail with media error\n", "gc_read_callback");
            rvn_set_media_err(dev_of(d), MEDIA_ERROR_RW_LOCK);
        }
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u lba %llxh read status %d, chunk not moved: data loss\n",
                "gc_read_callback", victim_of(gc), (unsigned long long)lba, (int)status);
        // Read, but not the chunk the map named: what came back.
        if (status == NO_ERROR) {
            print_ccp_header(d, &hdr);
            print_lp_header(d, &lp);
        }
    }
    wake_writer(gc);
    wake_reader(gc);
    return NO_ERROR;
}

qlmError gc_read_assign_buf(qlm_mul_drv *d, gc_t *gc)
{
    if (gc->next_read >= gc->nchunks || down(d) || read_failed(gc)) return GC_NO_READ_READY;
    if (gc_is_max_gather_pending(d, gc)) return GC_WRITE_FULL;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 ri = get_gc_free_read(d, gc);
    xt_u32 slot = GC_NONE;
    if (ri == GC_NONE || !gc_get_static_buffer(d, gc, &slot)) {
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return GC_WRITE_FULL;
    }
    const xt_u32 idx = gc->next_read;
    gc_chunk &c = gc->chunks[idx];
    if (c.state != GC_CH_NEW) {
        // Passed over again after a write that is read anew.
        gc_free_static_buffer(d, gc, slot, __LINE__);
        gc->next_read++;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return NO_ERROR;
    }
    gc_rd_req *r = &gc->rd[ri];
    c.slot = slot;
    c.state = GC_CH_READING;
    r->busy = 1;
    gc->reads_inflight++;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    r->chunk = idx;
    gc->assigned_rd = ri;
    return gc_issue_read(d, gc);
}

qlmError gc_issue_read(qlm_mul_drv *d, gc_t *gc)
{
    gc_rd_req *r = &gc->rd[gc->assigned_rd];
    const xt_u32 idx = r->chunk;
    gc_chunk &c = gc->chunks[idx];
    const xt_u32 slot = c.slot;
    qlm_memset(&r->io, 0, sizeof r->io);
    qlm_memset(&r->rd, 0, sizeof r->rd);
    r->gc = gc;
    r->run = c.old.data;
    r->rd.bitmap[0] = 1;
    r->rd.total_valid_lba = 1;
    void *list[2] = {slot_addr(gc, slot), slot_addr(gc, slot) + bytes_of(c.old)};
    qlmError rc = qlm_user_set_pagelist(d->dev_handle, list, &r->io.host_addr, 1, 2, 0) == 0
                      ? NO_ERROR
                      : ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    r->token = r->io.host_addr;
    blk_ftl_io_ctx &io = r->io;
    io.lba = c.lba;
    io.stream = COLD_STREAM0;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.cb = gc_read_callback;
    io.context = r;
    io.gc_rd_ctx = &r->rd;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&r->run);
    io.pos_ctx.io_mode.comp_stream = 1;
    if (rc == NO_ERROR) {
        mim_add_hot_read_pending(d, victim_of(gc), 1);
        rc = rvn_submit_read(&io);
        if (rc != NO_ERROR) mim_add_hot_read_pending(d, victim_of(gc), -1);
    }
    if (rc == NO_ERROR) {
        gc->next_read++;
        return NO_ERROR;
    }
    // Not taken: everything goes back; a busy device is asked again.
    xt_u32 cnt = 0;
    if (r->token) (void)qlm_split_token_release(d->dev_handle, r->token, &cnt);
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    gc_free_static_buffer(d, gc, slot, __LINE__);
    c.slot = GC_NONE;
    gc->reads_inflight--;
    r->busy = 0;
    if (!qlm_submit_busy(rc)) {
        c.state = GC_CH_DROPPED;
        gc->param[victim_of(gc)].read_failed++;
        gc->next_read++;
    } else {
        c.state = GC_CH_NEW;
    }
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (!qlm_submit_busy(rc)) {
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u lba %llxh read refused %d, chunk not moved\n",
                "gc_issue_read", victim_of(gc), (unsigned long long)c.lba, (int)rc);
        return NO_ERROR;
    }
    return (qlmError)1;
}

namespace {

// Issues the reads of the next chunks while buffers and read requests are
// free; 1 when a read was refused for the moment.
int issue_reads(qlm_mul_drv *d, gc_t *gc)
{
    qlmError rc;
    while ((rc = gc_read_assign_buf(d, gc)) == NO_ERROR) {
    }
    return rc == (qlmError)1;
}

// ---------------------------------------------------------------------------
// Victim selection and deallocation.
// ---------------------------------------------------------------------------

bool queued(gc_t *gc, xt_u32 b)
{
    xt_u32 i;
    return b == victim_of(gc) || b == gc->gathering || fifo_search(&gc->q->candidate_fifo, b, &i) == STATUS_SEARCH_FOUND ||
           fifo_search(&gc->q->deallocate_pending_fifo, b, &i) == STATUS_SEARCH_FOUND;
}

// Candidates waiting: other threads queue them (an injected candidate) under
// gc->lock.
xt_u32 candidates(gc_t *gc)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 n = gc->q->candidate_fifo.m_cnt;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return n;
}

// The victim's chunks are all written and applied (or left where they were).
// The write thread and the completions move the marks and chunk states under
// gc->lock: they are looked at under it.
bool victim_settled(gc_t *gc)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    bool settled = victim_of(gc) != GC_NONE && gc->next_read >= gc->nchunks && !gc->reads_inflight;
    for (xt_u32 i = gc->next_write; settled && i < gc->nchunks; i++)
        if (gc->chunks[i].state != GC_CH_DONE && gc->chunks[i].state != GC_CH_DROPPED) settled = false;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    for (const gc_wr_cmd &w : gc->wr)
        if (wr_state(w)) return false;
    return settled;
}

// Tells the throttle the victim's invalid space as its reads go on: the share
// of the chunks read so far, all of it once the victim is done.
void tell_invalid(qlm_mul_drv *d, gc_t *gc, bool done)
{
    const xt_u64 all = gc->victim_invalid;
    const xt_u64 due = done || !gc->nchunks ? all
                                            : (xt_u64)((unsigned __int128)all * gc->next_read / gc->nchunks);
    if (due <= gc->victim_invalid_told) return;
    qlm_atomic64_add((xt_64)(due - gc->victim_invalid_told), &d->invalid_pages);
    gc->victim_invalid_told = due;
}

void finish_victim(qlm_mul_drv *d, gc_t *gc)
{
    const xt_u32 v = victim_of(gc);
    gc_param_t &p = gc->param[v];
    p.done_gather = 1;
    tell_invalid(d, gc, true);
    (void)mim_set_mem_id_state(d, v, MIM_GC_DEALLOC_PENDING_MEM_ID);
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    if (!fifo_push(&gc->q->deallocate_pending_fifo, v))
        rvn_log(255, 0, PL_ERR, "fifo full when push cnt %d size %d\n", gc->q->deallocate_pending_fifo.m_cnt,
                gc->q->deallocate_pending_fifo.m_size);
    __atomic_store_n(&gc->deallocate_pending_cnt, gc->q->deallocate_pending_fifo.m_cnt, __ATOMIC_RELAXED);
    set_victim(gc, GC_NONE);
    gc->nchunks = gc->next_read = gc->next_write = 0;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: push blk %d to deallocate pending fifo, valid %u moved %u dropped %u\n",
            "gc_gather_cold_data", (int)v, p.total_valid, p.moved, p.dropped);
}

}  // namespace

int gc_deallocate_max_free_blk(qlm_mul_drv *drive, xt_u32 blk)
{
    if (!drive || blk < 2 || blk >= MIM_MAX_MEM_ID) return 0;
    // The wear leveller looks at the block while the device layer still has
    // it sealed: a block worn above the ceiling is named its hot block
    // there, and a block named so before it is handed back waits for the
    // wear leveller's recycling instead of the ordinary one (named after, it
    // could already be recycled).
    wl_trigger_peek(drive, blk);
    const qlmError rc = mim_deallocate_blk(drive, blk);
    if (rc == ERROR_ASSERT) return ERROR_ASSERT;
    return rc == NO_ERROR ? 1 : 0;
}

namespace {

// Whether victim `v`, every chunk its map log named moved or dropped, still
// counts LBAs the map places in it (its total above its invalid count).
bool left_named(qlm_mul_drv *d, gc_t *gc, xt_u32 v)
{
    const gc_blk_space s = gc_block_space(d, v);
    if (s.t <= s.i) return false;
    rvn_log(dev_of(d), BLK_GC, PL_ERR,
            "%s: blk %u total %llxh invld %llxh after its move (valid %u moved %u dropped %u): the map still names "
            "data its map log left out, moved by the map\n",
            "gc_background_deallocate", v, (unsigned long long)s.t, (unsigned long long)s.i, gc->param[v].total_valid,
            gc->param[v].moved, gc->param[v].dropped);
    return true;
}

// Victim `v` back to the candidates, marked to be gathered from the map.
void requeue_by_map(qlm_mul_drv *d, gc_t *gc, xt_u32 v)
{
    mim_mem_id_t *t = d->gpmem_id;
    unsigned long f = 0;
    mim_state_spin_lock(d, v, &f);
    t->ps.param[v].dst_gc = 1;
    mim_state_spin_unlock(d, v, f);
    (void)mim_set_mem_id_state(d, v, MIM_SEALED_MEM_ID);
    // Still at the head of the deallocation FIFO (the caller takes it off).
    xt_u32 i;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const bool put = fifo_search(&gc->q->candidate_fifo, v, &i) != STATUS_SEARCH_FOUND &&
                     fifo_push(&gc->q->candidate_fifo, v);
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (put) (void)mim_set_mem_id_state(d, v, MIM_GC_CANDIDATE_MEM_ID);
}

}  // namespace

// Frees the gathered victims whose moves are all applied and that nobody
// reads; answers ERROR_ASSERT when the device layer failed the drive.
qlmError gc_background_deallocate(qlm_mul_drv *d, gc_t *gc)
{
    while (gc->q->deallocate_pending_fifo.m_cnt && !down(d)) {
        const xt_u32 v = fifo_peek(&gc->q->deallocate_pending_fifo);
        gc_param_t &p = gc->param[v];
        if (p.move_done < p.move_pending) return NO_ERROR;
        const bool keep = p.read_failed != 0;
        // The map pages the moves changed reach the media before the block
        // can be erased: until then a cut leaves map pages on the media that
        // name the victim's old locations.
        if (!keep && gc->fls_wait_blk != v) {
            gc->fls_wait_n = mpage_note_lists(d, gc->fls_wait);
            gc->fls_wait_blk = v;
        }
        if (!keep && gc->fls_wait_n && (gc->fls_wait_n = mpage_lists_left(d, gc->fls_wait, gc->fls_wait_n)))
            return NO_ERROR;
        // A host read counts itself on its block before it looks at the map
        // again: a read this check misses sees the moves applied above.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (mim_hot_read_pending(d, v) > 0) return NO_ERROR;
        gc->fls_wait_blk = GC_NONE;
        const bool again = !keep && !p.by_walk && left_named(d, gc, v);
        if (again) {
            // Never freed while the map may name data in it: moved again,
            // by the map (a walk is the last word on what it holds).
            requeue_by_map(d, gc, v);
        } else if (keep) {
            // Some of its data could not be moved: it stays, sealed, with it.
            rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u keeps %u chunks that could not be read\n",
                    "gc_background_deallocate", v, p.read_failed);
            (void)mim_set_mem_id_state(d, v, MIM_SEALED_MEM_ID);
        } else {
            gc_deallocate_print(d, gc, v);
            const int given = gc_deallocate_max_free_blk(d, v);
            if (given == ERROR_ASSERT) return ERROR_ASSERT;
            if (given == 1) {
                // The block's program error is dealt with once its data is off it.
                if (p.prog_err) rvn_dec_prog_err_cnt(dev_of(d));
                if (gc->stream == WL_HOT_STREAM) qlm_atomic_set(&d->vu_dbg.vu_is_wl_triggered, 1);
                qlm_atomic_set(&gc->vu_is_gc_triggered, 1);
                qlm_atomic_inc(&gc->dealloc_cnt);
                linux_wake_up_interruptible(&gc->room_wait);
            }
        }
        // Off the FIFO only once handled: a victim counts as pending until then.
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        (void)fifo_pull(&gc->q->deallocate_pending_fifo, nullptr);
        __atomic_store_n(&gc->deallocate_pending_cnt, gc->q->deallocate_pending_fifo.m_cnt, __ATOMIC_RELAXED);
        qlm_memset(&p, 0, sizeof p);
        if (keep) {
            p.kept_unreadable = 1;
            p.kept_seq = d->gpmem_id->ps.param[v].open_sequence_number;
        }
        linux_spin_unlock_irqrestore(&gc->lock, f);
    }
    return NO_ERROR;
}

namespace {

// The blocks a disaster recovery found with metadata that disagrees with
// their data are emptied first, whatever the free space: GC by their map
// log would be wrong, and their space is not counted right.
void queue_disaster_victims(qlm_mul_drv *d, gc_t *gc)
{
    mim_mem_id_t *t = d->gpmem_id;
    for (xt_u32 b = 2; b < limit_of(d) && b < MIM_MAX_MEM_ID; b++) {
        if (!t->ps.param[b].dst_gc || qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE) continue;
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        const bool put = !queued(gc, b) && fifo_push(&gc->q->candidate_fifo, b);
        linux_spin_unlock_irqrestore(&gc->lock, f);
        if (put) {
            (void)mim_set_mem_id_state(d, b, MIM_GC_CANDIDATE_MEM_ID);
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: blk %u queued, its data moves by the map\n", "gc_start", b);
        }
    }
}

}  // namespace

// The next victim from the candidate FIFO: its chunks gathered.
qlmError gc_init_source_blk(qlm_mul_drv *d, gc_t *gc)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    FIFO_TYPE v = GC_NONE;
    const bool got = fifo_pull(&gc->q->candidate_fifo, &v);
    if (got) {
        qlm_memset(&gc->param[v], 0, sizeof(gc_param_t));
        gc->param[v].prog_err = mim_get_mem_id_state(d, v) == MIM_PROG_ERR_MEM_ID;
        gc->gathering = v;
    }
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (!got) return NO_ERROR;
    gc->current_candidate = v;
    // The host's pace follows the drive's collection, not wear levelling.
    if (gc->stream == COLD_STREAM0) (void)gc_speed_calculation(d, v);
    const qlmError rc = gather_victim(d, gc, v);
    if (rc != NO_ERROR) {
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u gather failed %d\n", "gc_init_source_blk", v, (int)rc);
        gc->nchunks = 0;
        linux_spin_lock_irqsave(&gc->lock, &f);
        gc->gathering = GC_NONE;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        (void)mim_set_mem_id_state(d, v, MIM_SEALED_MEM_ID);
        return rc;
    }
    // What the victim holds beyond its valid chunks is what moving it
    // reclaims: the throttle grants the host that much.
    xt_u64 valid = 0;
    for (xt_u32 i = 0; i < gc->nchunks; i++) valid += chunk_release_len(gc->chunks[i].old.comp_len);
    const xt_u64 u = gc_block_space(d, v).u;
    gc->victim_invalid = u > valid ? u - valid : 0;
    gc->victim_invalid_told = 0;
    // The host's share of each chunk: what moving the victim reclaims,
    // spread over the chunks it moves (all of it at once when none moves).
    gc->share_per_chunk = gc->nchunks ? gc->victim_invalid / gc->nchunks : 0;
    __atomic_store_n(&gc->victim_gain, u ? (xt_u32)((unsigned __int128)gc->victim_invalid * 1024 / u) : 0u,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&gc->host_advance, (xt_64)(u / 4), __ATOMIC_RELAXED);
    if (!gc->nchunks) earn_host_share(gc, gc->victim_invalid);
    linux_spin_lock_irqsave(&gc->lock, &f);
    set_victim(gc, v);
    gc->gathering = GC_NONE;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: blk %u valid chunks %u\n", "gc_init_source_blk", v, gc->nchunks);
    return NO_ERROR;
}

namespace {


// ---------------------------------------------------------------------------
// Writes and the map update.
// ---------------------------------------------------------------------------

}  // namespace

qlmError gc_write_callback(qlmError status, void *ctx, xt_u32)
{
    auto *w = static_cast<gc_wr_cmd *>(ctx);
    // Read before the hand-over: once marked completed the write thread may
    // apply the slot and fill it for its next write.
    gc_t *gc = w->gc;
    w->status = status;
    set_wr_state(w, 2);
    wake_writer(gc);
    return NO_ERROR;
}

qlmError gc_get_new_wr_buffer(qlm_mul_drv *drive, gc_t *gc)
{
    (void)drive;
    for (xt_u32 i = 0; i < GC_WR_CMDS; i++)
        if (!wr_state(gc->wr[i])) {
            gc->gather_index = i;
            return NO_ERROR;
        }
    return GC_WRITE_FULL;
}

xt_u32 gc_w_throttle(qlm_mul_drv *drive, gc_t *gc, xt_u32 size, gc_wr_cmd *pw)
{
    (void)pw;
    // The throttle's GC credit paces the moves against the host's writes:
    // while it is not positive the write waits (offered again shortly),
    // else it spends its size. A host write waiting for room earns none:
    // the moves it waits for go out unpaced.
    if (!pace_get(drive->gc_credit_set) || !__atomic_load_n(&drive->blk_ftl_throttle_is_on, __ATOMIC_RELAXED) ||
        __atomic_load_n(&gc->room_waiters, __ATOMIC_ACQUIRE))
        return 1;
    if (qlm_atomic64_read(&drive->gc_credit) <= 0) return 0;
    qlm_atomic64_sub((xt_64)size, &drive->gc_credit);
    return 1;
}

namespace {

void add_lba(qlm_lba_list *l, xt_u64 lba)
{
    if (l->nr_seg) {
        qlm_lba_arr &last = l->lba_arr[l->nr_seg - 1];
        if (last.lba + last.nr_seg_lba == lba) {
            last.nr_seg_lba = last.nr_seg_lba + 1;
            l->nr_lba++;
            return;
        }
    }
    qlm_lba_arr &a = l->lba_arr[l->nr_seg++];
    a.lba = lba;
    a.nr_seg_lba = 1;
    l->nr_lba++;
}

xt_u8 *cmd_buf(gc_t *gc, const gc_wr_cmd *w)
{
    return gc->slot_buf + (size_t)GC_SLOTS * GC_SLOT_BYTES + (size_t)(w - gc->wr) * kCmdBytes;
}

// The chunks of a write that did not happen are read again (their buffers
// went back at submission). Under gc->lock.
void reread(gc_t *gc, gc_wr_cmd *w)
{
    for (xt_u32 k = 0; k < w->n; k++) gc->chunks[w->chunk[k]].state = GC_CH_NEW;
    if (w->chunk[0] < gc->next_write) gc->next_write = w->chunk[0];
    if (w->chunk[0] < gc->next_read) gc->next_read = w->chunk[0];
}

// Whether the LBA's entry is still the victim's chunk `old`.
bool still_mapped(qlm_mul_drv *d, xt_u64 lba, mentry old)
{
    mentry cur{};
    qlmError rc = NO_ERROR;
    if (!lookup_one(d, lba, &cur, &rc)) return rc != NO_ERROR;   // a lookup that fails keeps the chunk
    return same_location(cur, old);
}

// One write of the read chunks from next_write on, in their physical order;
// 1 when one was submitted, -1 when the device (or the page list) refused it
// for the moment, 0 when nothing was ready or every command is in flight.
int submit_write(qlm_mul_drv *d, gc_t *gc)
{
    if (gc_get_new_wr_buffer(d, gc) != NO_ERROR) return 0;
    gc_wr_cmd *w = &gc->wr[gc->gather_index];
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    // Taken back (settled) or not yet gathered: the chunk list is the read
    // thread's.
    if (victim_of(gc) == GC_NONE) {
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return 0;
    }
    // The chunks taken here stay the write's only while the victim does: a
    // failed read's give-back (or a stop) may free their buffers and reuse
    // the list while this thread looks at them unlocked; each step back
    // under the lock checks that first.
    const xt_u32 gen = victim_gen_of(gc);
    while (gc->next_write < gc->nchunks && gc->chunks[gc->next_write].state == GC_CH_DROPPED) gc->next_write++;
    xt_u32 n = 0;
    for (xt_u32 i = gc->next_write; i < gc->nchunks && n < GC_WR_CHUNKS; i++) {
        if (gc->chunks[i].state == GC_CH_DROPPED) continue;
        if (gc->chunks[i].state != GC_CH_READ) break;
        w->chunk[n++] = i;
    }
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (!n) return 0;
    // A chunk read before the host wrote or trimmed its LBA again is not
    // written: its copy would lie in a block numbered after the host's
    // (its stream may have left that block while the copy waited), and the
    // start after a cut would take it for the newer one. Only the write
    // thread takes chunks from READ. The block the copies open, if they
    // open one, has its number before the check: a block is numbered when
    // its first write completes, and a host write or trim between the
    // check and that completion, in a block the host's stream leaves
    // meanwhile, would be numbered below the copies it makes stale.
    bool drained = true;
    for (const gc_wr_cmd &x : gc->wr) drained = drained && (&x == w || !wr_state(x));
    (void)mim_reserve_open_sequence_number(d, gc->stream, mim_open_seq_of_block(d, victim_of(gc)), drained);
    xt_u32 kept = 0, stale = 0;
    for (xt_u32 k = 0; k < n; k++) {
        gc_chunk &c = gc->chunks[w->chunk[k]];
        if (still_mapped(d, c.lba, c.old)) {
            w->chunk[kept++] = w->chunk[k];
            continue;
        }
        linux_spin_lock_irqsave(&gc->lock, &f);
        if (victim_gen_of(gc) != gen) {
            linux_spin_unlock_irqrestore(&gc->lock, f);
            return 0;
        }
        c.state = GC_CH_DROPPED;
        gc_free_static_buffer(d, gc, c.slot, __LINE__);
        c.slot = GC_NONE;
        gc->param[victim_of(gc)].dropped++;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        stale++;
    }
    if (stale) wake_reader(gc);
    n = kept;
    if (!n) {
        earn_host_share(gc, (xt_u64)stale * gc->share_per_chunk);
        return 1;
    }
    xt_u32 bytes = 0;
    for (xt_u32 k = 0; k < n; k++) bytes += bytes_of(gc->chunks[w->chunk[k]].old);
    if (!gc_w_throttle(d, gc, bytes, w)) return -1;

    qlm_memset(&w->wctx, 0, sizeof w->wctx);
    qlm_memset(&w->io, 0, sizeof w->io);
    qlm_memset(&w->list, 0, sizeof w->list);
    w->gc = gc;
    w->n = n;
    // The chunks go out back to back as they were read, headers included.
    xt_u8 *buf = cmd_buf(gc, w);
    void *list[GC_WR_CHUNKS + 1];
    xt_u32 at = 0;
    for (xt_u32 k = 0; k < n; k++) {
        const gc_chunk &c = gc->chunks[w->chunk[k]];
        const xt_u32 b = bytes_of(c.old);
        qlm_memcpy(buf + at, slot_addr(gc, c.slot), b);
        list[k] = buf + at;
        at += b;
        w->lens[k] = (xt_u8)c.old.comp_len;
        add_lba(&w->list, c.lba);
    }
    list[n] = buf + at;
    gc_print_lba_list(d, &w->list);
    if (qlm_user_set_pagelist(d->dev_handle, list, &w->token, n, 2, 0) != 0) {
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: no page list for %u chunks\n", "gc_write", n);
        return -1;
    }
    w->wctx.lba_list = &w->list;
    w->wctx.len_list = w->lens;
    w->wctx.gc_candi = victim_of(gc);
    w->wctx.stream = gc->stream;
    w->wctx.mlog_split = gc_mlog_split(d, &w->list);
    w->wctx.qlm_mdrv = d;
    w->lctx.single_lba = 0;
    w->lctx.lba_list = &w->list;
    w->lctx.start_index = 0;
    w->lctx.aes_bvalue = 0xFFFFFFFF;
    blk_ftl_io_ctx &io = w->io;
    io.lba = gc->chunks[w->chunk[0]].lba;
    io.stream = gc->stream;
    io.qid = gc->stream == WL_HOT_STREAM ? QLM_HWQ_S2_WRITE : QLM_HWQ_S1_WRITE;
    io.len = n;
    io.host_addr = w->token;
    io.lbactx = &w->lctx;
    io.cb = gc_write_callback;
    io.context = w;   // starts with the device layer's context
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.io_mode.comp_stream = 1;
    linux_spin_lock_irqsave(&gc->lock, &f);
    if (victim_gen_of(gc) != gen) {
        // Given back meanwhile: what was copied may be another's.
        linux_spin_unlock_irqrestore(&gc->lock, f);
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d->dev_handle, w->token, &cnt);
        return 0;
    }
    set_wr_state(w, 1);
    // The command holds its own copy: the chunk buffers serve further reads
    // while the write waits for the cold stream to fill its unit.
    for (xt_u32 k = 0; k < n; k++) {
        gc_chunk &c = gc->chunks[w->chunk[k]];
        c.state = GC_CH_WRITING;
        gc_free_static_buffer(d, gc, c.slot, __LINE__);
        c.slot = GC_NONE;
    }
    gc->next_write = w->chunk[n - 1] + 1;
    gc->param[victim_of(gc)].move_pending++;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    const qlmError rc = rvn_submit_write(&io);
    if (rc == NO_ERROR) {
        qlm_atomic64_add((xt_64)n, &gc->total_write_lba);
        __atomic_add_fetch(&gc->write_lba_len, bytes, __ATOMIC_RELAXED);
        earn_host_share(gc, (xt_u64)(n + stale) * gc->share_per_chunk);
        return 1;
    }
    // Not taken: the chunks wait for the next try.
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(d->dev_handle, w->token, &cnt);
    linux_spin_lock_irqsave(&gc->lock, &f);
    reread(gc, w);
    gc->param[victim_of(gc)].move_pending--;
    set_wr_state(w, 0);
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (!qlm_submit_busy(rc))
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u write refused %d\n", "gc_write", victim_of(gc), (int)rc);
    return -1;
}

// Whether the LBA's entry is the chunk written for it.
bool maps_to(qlm_mul_drv *d, xt_u64 lba, mentry nw)
{
    l2p_lookup_ctx c;
    qlm_memset(&c, 0, sizeof c);
    c.lba = lba;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR)
        return false;
    return c.invalid == 0 && same_location(c.mentry, nw);
}

}  // namespace

xt_u16 gc_mlog_split(qlm_mul_drv *drive, const qlm_lba_list *list)
{
    const qlm_l2pmap_ctx *m = drive ? drive->l2pmap_ctx : nullptr;
    if (!m || !list || !m->lba_per_zone) return 1;
    // Logical blocks of one map page.
    const xt_u32 page = l2p_lba_per_mpage(m, drive->fmap_size ? drive->fmap_size : 1);
    if (!page) return 1;
    xt_u32 split = 1;
    for (xt_u32 s = 0; s < list->nr_seg && s < QLM_LBA_LIST_MAX; s++) {
        const xt_u64 a = list->lba_arr[s].lba;
        const xt_u32 c = list->lba_arr[s].nr_seg_lba;
        if (c <= 1) continue;
        const xt_u32 o = (xt_u32)(a % m->lba_per_zone);
        if ((xt_u64)o + c > m->lba_per_zone)
            split += (xt_u64)o + m->lba_num_last_mpage < m->lba_per_zone ? 2 : 1;
        else
            split += (o % page) + c > page ? 1 : 0;
    }
    return (xt_u16)split;
}

qlmError gc_dce_update(qlm_mul_drv *drive, blk_ftl_gc_wr_ctx *cc, xt_u32 pos, xt_u32 len, xt_u64 lba)
{
    if (!drive || !cc || !cc->len_list) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(drive);
    if (!len || len > 256 || pos + len > QLM_LBA_LIST_MAX) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s %d: len is wrong %u\n", "gc_dce_update", __LINE__, len);
        return ERROR_ASSERT;
    }
    if (!user_block(drive, cc->gc_candi)) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s: candidate blk %u out of range\n", "gc_dce_update", cc->gc_candi);
        (void)QLM_BLK_ASSERT(drive, kMlogAssert);
        return ERROR_ASSERT;
    }
    // The run's first new entry and the lengths of the chunks after it.
    xt_u8 buf[sizeof(rb_mentry) + QLM_LBA_LIST_MAX];
    auto *run = reinterpret_cast<rb_mentry *>(buf);
    run->entry.data = cc->pba[pos];
    run->entry.comp_len = cc->len_list[pos];
    run->entry.nr_extra_lba = len - 1;
    const xt_u64 b2n = rvn_pba2b2n(dev, run->entry.pba);
    // The bytes the run stores in its first write unit.
    xt_u32 bytes = chunk_bytes(cc->len_list[pos]);
    bool same_unit = true;
    for (xt_u32 i = 1; i < len; i++) {
        const xt_u32 p = pos + i;
        run->len[i - 1] = cc->len_list[p];
        mentry e;
        e.data = cc->pba[p];
        same_unit = same_unit && rvn_pba2b2n(dev, e.pba) == b2n;
        if (same_unit) bytes += chunk_bytes(cc->len_list[p]);
    }
    l2p_update_ctx u;
    qlm_memset(&u, 0, sizeof u);
    u.lba = lba;
    u.llen = len;
    u.gc_candidate = cc->gc_candi;
    u.mentry = run;
    u.all_mentry = reinterpret_cast<mentry *>(cc->pba);
    u.g_off = pos;
    u.orig_len = pos + len;
    return qlm_dce_update(drive, &u, bytes, b2n, cc->stream, 0, 0);
}

namespace {

// The map update of a completed write, by runs.
qlmError apply_write(qlm_mul_drv *d, gc_t *gc, gc_wr_cmd *w)
{
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(d->dev_handle, w->token, &cnt);
    const xt_u32 v = victim_of(gc);
    gc_param_t &p = gc->param[v];
    qlmError result = NO_ERROR;
    if (w->status != NO_ERROR) {
        // Nothing of it counts: the chunks are written again (a copy that did
        // reach the card is never mapped, so it is only dead space there).
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u write failed %d, written again\n", "gc_write_callback", v,
                (int)w->status);
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        reread(gc, w);
        p.move_pending--;
        set_wr_state(w, 0);
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return down(d) ? ERROR_DEVICE_GONE : NO_ERROR;
    }
    // The command's new entries carry their chunk's length.
    for (xt_u32 k = 0; k < w->n; k++) {
        mentry nw;
        nw.data = w->wctx.pba[k];
        nw.comp_len = gc->chunks[w->chunk[k]].old.comp_len;
        nw.nr_extra_lba = 0;
        w->wctx.pba[k] = nw.data;
        gc->chunks[w->chunk[k]].nw = nw;
    }
    // The map takes the command by runs: each segment of consecutive LBAs,
    // split where its chunks went on into the next super block.
    xt_u32 pos = 0;
    for (xt_u32 s = 0; s < w->list.nr_seg; s++) {
        const xt_u64 a = w->list.lba_arr[s].lba;
        const xt_u32 c = w->list.lba_arr[s].nr_seg_lba;
        xt_u32 first = c;
        if (c > 1) {
            const xt_u8 dev = dev_of(d);
            const xt_u32 sb0 = rvn_pba2sbid(dev, gc->chunks[w->chunk[pos]].nw.pba);
            if (rvn_pba2sbid(dev, gc->chunks[w->chunk[pos + c - 1]].nw.pba) != sb0) {
                xt_u32 j = c - 1;
                while (j > 1 && rvn_pba2sbid(dev, gc->chunks[w->chunk[pos + j - 1]].nw.pba) != sb0) j--;
                first = j;
                rvn_log(dev, BLK_REQ, PL_ACT, "%s SPLIT llen %d len %d\n", "gc_write_callback", (int)c, (int)(c - j));
            }
        }
        const xt_u32 runs[2][2] = {{pos, first}, {pos + first, c - first}};
        for (const auto &r : runs) {
            if (!r[1]) continue;
            const qlmError rc = gc_dce_update(d, &w->wctx, r[0], r[1], a + (r[0] - pos));
            qlm_atomic64_inc(&gc->map_runs);
            if (rc != NO_ERROR) {
                rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: lba %llxh len %u map update %d\n", "gc_dce_update",
                        (unsigned long long)(a + (r[0] - pos)), r[1], (int)rc);
                result = rc;
            }
            // The cold block's map log names every run written into it.
            const mentry e0 = gc->chunks[w->chunk[r[0]]].nw;
            const qlmError st = blk_meta_stage_run(d, gc->stream, rvn_pba2sbid(dev_of(d), e0.pba),
                                                   a + (r[0] - pos), e0, w->lens + r[0], r[1]);
            if (st != NO_ERROR && st != ERROR_INVALID_PARAM)
                rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: lba %llxh not staged %d\n", "gc_write_callback",
                        (unsigned long long)(a + (r[0] - pos)), (int)st);
        }
        pos += c;
    }
    for (xt_u32 k = 0; k < w->n; k++) {
        const gc_chunk &c = gc->chunks[w->chunk[k]];
        if (maps_to(d, c.lba, c.nw))
            p.moved++;
        else
            p.dropped++;
    }
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    for (xt_u32 k = 0; k < w->n; k++) gc->chunks[w->chunk[k]].state = GC_CH_DONE;
    p.move_done++;
    set_wr_state(w, 0);
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return result == ERROR_ASSERT ? ERROR_ASSERT : NO_ERROR;
}

// ---------------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------------

bool stop_now(qlm_mul_drv *d, gc_t *gc)
{
    if (!qlm_sync_fetch(&gc->is_stop_triggered)) return false;
    if (qlm_atomic_read(&d->surprising_remove) || read_failed(gc)) return true;
    // Collecting goes on while it can still gain space; a drive with
    // nothing left to reclaim stops at once.
    return gc_free_count(d) > exit_level(d) || gc->nothing_to_pick;
}

}  // namespace

// The read thread's idle state: frees what is done, then chooses the next
// state, or sleeps until woken when there is nothing to do.
void gc_read_idle(qlm_mul_drv *d, gc_t *gc)
{
    qlm_blk_ftl_thread *t = rec(d, gc->rd_slot);
    if (gc_background_deallocate(d, gc) == ERROR_ASSERT) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_START);
        return;
    }
    // A victim held by a failed read moves no further: a stop ends the
    // engine once its commands have called back.
    if (victim_of(gc) != GC_NONE && read_failed(gc) && qlm_sync_fetch(&gc->is_stop_triggered)) {
        if (gc_engine_drop_held_victim(d, gc))
            qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_START);
        else
            sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, kBusyRetryUs);
        return;
    }
    if (victim_of(gc) != GC_NONE) {
        if (victim_settled(gc))
            finish_victim(d, gc);
        else
            qlm_sync_set_32bit(&gc->rd_thrd_state, GC_5_GATHER_COLD_DATA);
        return;
    }
    if (victim_of(gc) == GC_NONE && gc->q->deallocate_pending_fifo.m_cnt == 0 && stop_now(d, gc)) {
        rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s %d:  tot_free memid %u, GC_THROTTLE_WRITE %u\n", "gc_read_idle",
                __LINE__, gc_free_count(d), exit_level(d));
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_START);
        return;
    }
    if (read_failed(gc) || __atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST) ||
        __atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST)) {
        (void)gc_read_thread_sleep_and_wakeup(d);
        return;
    }
    if (candidates(gc) && !qlm_sync_fetch(&gc->is_stop_triggered)) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_5_GATHER_COLD_DATA);
        return;
    }
    if (!qlm_sync_fetch(&gc->is_stop_triggered) && gc_check_gather_cold_data(d, gc) && !gc->nothing_to_pick) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_2_SELECT_MEM_ID_ALGORITHM);
        return;
    }
    if (qlm_sync_fetch(&gc->is_stop_triggered) && !gc->nothing_to_pick &&
        gc->q->deallocate_pending_fifo.m_cnt == 0) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_2_SELECT_MEM_ID_ALGORITHM);
        return;
    }
    // A deallocation waiting on reads of others, or nothing to do: the
    // next wake-up (a completion, the throttle, a stop) looks again, and
    // so does the trigger check that falls due (the free count changes
    // as the device hands superblocks out).
    gc->nothing_to_pick = 0;
    sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping,
                      gc->q->deallocate_pending_fifo.m_cnt ? kBusyRetryUs : kTriggerCheckUs);
}

// Picks the next victim into the candidate FIFO and returns the read thread
// to its idle state; a drive with nothing to pick says so for the next look.
qlmError gc_blk_picking_algorithm(qlm_mul_drv *d)
{
    gc_t *gc = gc_get_table(d);
    const xt_u32 b = gc_find_max_free_blk(d);
    if (b == GC_NONE) {
        gc->nothing_to_pick = 1;
    } else if (mim_set_gc_src_state(d, b, MIM_GC_CANDIDATE_MEM_ID)) {
        // Only a block still sealed: the wear leveller may have taken it meanwhile.
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        (void)fifo_push(&gc->q->candidate_fifo, b);
        linux_spin_unlock_irqrestore(&gc->lock, f);
    }
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
    return NO_ERROR;
}

// One pass of the gather state: takes the next candidate as the victim when
// there is none, reads its valid chunks and returns the read thread to its
// idle state. Answers 1 when the device refused a read (the thread has
// slept a little before the next try), NO_ERROR otherwise.
qlmError gc_gather_cold_data(qlm_mul_drv *d, gc_t *gc)
{
    qlm_blk_ftl_thread *t = rec(d, gc->rd_slot);
    if (victim_of(gc) == GC_NONE) (void)gc_init_source_blk(d, gc);
    _poll_gc_cmd(d, 1);
    const int refused = victim_of(gc) != GC_NONE ? issue_reads(d, gc) : 0;
    if (victim_of(gc) != GC_NONE) tell_invalid(d, gc, false);
    if (refused) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
        sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, kBusyRetryUs);
        return (qlmError)1;
    }
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
    if (victim_of(gc) != GC_NONE && !victim_settled(gc)) (void)gc_read_thread_sleep_and_wakeup(d);
    return NO_ERROR;
}

namespace {

void read_step(qlm_mul_drv *d, gc_t *gc)
{
    switch (qlm_sync_fetch(&gc->rd_thrd_state)) {
    case GC_0_INIT:
        // Released by the end of the start (gc_rebuild_mem_id_picking).
        if (qlm_sync_fetch(&gc->is_stop_triggered)) {
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "gc exit during init\n");
            qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_START);
        } else {
            // The release and the stop both wake the thread.
            sleep_until_woken(gc, rec(d, gc->rd_slot), &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, 0);
        }
        break;
    case GC_1_IDLE:
        gc_read_idle(d, gc);
        break;
    case GC_2_SELECT_MEM_ID_ALGORITHM:
        (void)gc_blk_picking_algorithm(d);
        break;
    case GC_5_GATHER_COLD_DATA:
        (void)gc_gather_cold_data(d, gc);
        break;
    default:
        break;
    }
}

int gc_read_process(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    gc_t *gc = gc_get_table(d);
    qlm_blk_ftl_thread *t = rec(d, QLM_PRIV_THREAD_SLOT_GC_READ);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
    while (qlm_sync_fetch(&gc->rd_thrd_state) != GC_99_EXIT_START && !linux_kthread_should_stop()) {
        if (qlm_drive_frozen(d) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_DONE);
            qlm_sync_set_32bit(&gc->is_rd_thrd_sleeping, 1);
            linux_wake_up_interruptible(&gc->gc_thread_wait);
            (void)qlm_kthread_park(d, t);
            qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
            qlm_sync_set_32bit(&gc->is_rd_thrd_sleeping, 0);
            continue;
        }
        read_step(d, gc);
    }
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s %d: Complete gc read thread from EXIT state\n", "gc_read_process", __LINE__);
    qlm_sync_set_32bit(&gc->is_rd_thrd_sleeping, 1);
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_99_EXIT_DONE);
    wake_writer(gc);
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    return NO_ERROR;
}

bool writes_in_flight(gc_t *gc)
{
    for (const gc_wr_cmd &w : gc->wr)
        if (wr_state(w)) return true;
    return false;
}

}  // namespace

qlmError gc_move_data(qlm_mul_drv *drive, gc_t *gc)
{
    gc->wr_sent = 0;
    if (down(drive)) {
        qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
        return NO_ERROR;
    }
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_6_MOVE_DATA);
    int sent;
    while ((sent = submit_write(drive, gc)) > 0) gc->wr_sent++;
    _poll_gc_cmd(drive, 0);
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
    // Every command in flight is no refusal: a completion wakes the engine
    // for the next write.
    return sent < 0 ? (qlmError)1 : NO_ERROR;
}

namespace {

// The vendor break point holds the engine's writes until a stop is asked:
// the stop waits for the victim in hand to settle, which a held engine
// never lets it do.
bool at_break_point(gc_t *gc) { return gc_held(gc) && !qlm_sync_fetch(&gc->is_stop_triggered); }

}  // namespace

int gc_check_write_pending(gc_t *gc)
{
    unsigned long f;
    gc_lock_buffer(gc->drive, gc, 0, __LINE__, &f);
    const bool pending = victim_of(gc) != GC_NONE && gc->next_write < gc->nchunks &&
                         gc->chunks[gc->next_write].state == GC_CH_READ && !at_break_point(gc);
    gc_unlock_buffer(gc->drive, gc, 0, __LINE__, &f);
    return pending;
}

qlmError gc_write_thread_sleep_and_wakeup(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc || !drive->priv_thrds) return ERROR_INVALID_PARAM;
    sleep_until_woken(gc, rec(drive, QLM_PRIV_THREAD_SLOT_GC_WRITE), &gc->gc_wr_need_wake_up, &gc->is_wr_thrd_sleeping,
                      0);
    return NO_ERROR;
}

qlmError gc_read_thread_sleep_and_wakeup(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc || !drive->priv_thrds) return ERROR_INVALID_PARAM;
    sleep_until_woken(gc, rec(drive, QLM_PRIV_THREAD_SLOT_GC_READ), &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping,
                      0);
    return NO_ERROR;
}

void gc_write_idle(qlm_mul_drv *d, gc_t *gc)
{
    bool did = false;
    for (gc_wr_cmd &w : gc->wr) {
        if (wr_state(w) != 2) continue;
        if (apply_write(d, gc, &w) == ERROR_ASSERT) __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
        did = true;
    }
    if (did) wake_reader(gc);
    if (!at_break_point(gc) && victim_of(gc) != GC_NONE && !down(d)) {
        (void)gc_move_data(d, gc);
        did |= gc->wr_sent != 0;
    }
    // The thread ends once the read side has and nothing is in flight.
    if (did || (qlm_sync_fetch(&gc->rd_thrd_state) == GC_99_EXIT_DONE && !writes_in_flight(gc))) return;
    // A write the device refused for room is offered again shortly.
    if (gc_check_write_pending(gc))
        sleep_until_woken(gc, rec(d, gc->wr_slot), &gc->gc_wr_need_wake_up, &gc->is_wr_thrd_sleeping, kBusyRetryUs);
    else
        (void)gc_write_thread_sleep_and_wakeup(d);
}

namespace {

int gc_write_process(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    gc_t *gc = gc_get_table(d);
    qlm_blk_ftl_thread *t = rec(d, QLM_PRIV_THREAD_SLOT_GC_WRITE);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
    while (!linux_kthread_should_stop()) {
        if (qlm_drive_frozen(d) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            const xt_u32 st = qlm_sync_fetch(&gc->wr_thrd_state);
            qlm_sync_set_32bit(&gc->is_wr_thrd_sleeping, 1);
            qlm_sync_set_32bit(&gc->wr_thrd_state, GC_99_EXIT_DONE);
            linux_wake_up_interruptible(&gc->gc_thread_wait);
            (void)qlm_kthread_park(d, t);
            qlm_sync_set_32bit(&gc->wr_thrd_state, st);
            qlm_sync_set_32bit(&gc->is_wr_thrd_sleeping, 0);
            continue;
        }
        if (qlm_sync_fetch(&gc->rd_thrd_state) == GC_99_EXIT_DONE && !writes_in_flight(gc)) break;
        gc_write_idle(d, gc);
    }
    // What the engine still holds goes back, once the read side has ended.
    if (!down(d) && qlm_sync_fetch(&gc->rd_thrd_state) == GC_99_EXIT_DONE) (void)gc_stop(d, gc, 1);
    qlm_sync_set_32bit(&gc->is_wr_thrd_sleeping, 1);
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_99_EXIT_DONE);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    return NO_ERROR;
}

int threads_done(void *arg)
{
    auto *gc = static_cast<gc_t *>(arg);
    return qlm_sync_fetch(&gc->rd_thrd_state) == GC_99_EXIT_DONE &&
           qlm_sync_fetch(&gc->wr_thrd_state) == GC_99_EXIT_DONE;
}

int thread_set(void *arg)
{
    auto *t = static_cast<qlm_blk_ftl_thread *>(arg);
    return t->thread != nullptr;
}

qlmError start_thread(qlm_mul_drv *d, gc_t *gc, xt_u32 slot, qlm_thread_fn fn, const char *fmt)
{
    qlm_blk_ftl_thread *t = rec(d, slot);
    char name[32];
    snprintf(name, sizeof name, fmt, (int)dev_of(d));
    // Its wait queue was made with the engine (the throttle wakes it from then on).
    linux_init_completion(&t->parked);
    linux_init_completion(&t->asserted);
    linux_init_completion(&t->exited);
    qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
    if (!qlm_thread_create(&t->thread, fn, d, name)) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    (void)qlm_thread_wait_event_timeout(&gc->gc_thread_wait, thread_set, t, (long)linux_get_hz());
    qlm_thread_rec_set_pid(t, (qlm_pid_t)linux_get_thread_pid(t->thread));
    t->stopped = 0;
    qlm_thread_rec_set_inited(t);
    return NO_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

xt_u8 is_mentry_range_overlap(qlm_mul_drv *drive, mentry input1_start, mentry input1_end, rb_mentry *input2,
                              mentry input2_start, mentry input2_end, xt_u64 lba, xt_u32 debug)
{
    if (!drive || !input2) return 0;
    const xt_u8 dev = dev_of(drive);
    if (input1_start.pba == PBA_NONE || input2_start.pba == PBA_NONE) return 0;
    xt_u8 res;
    if (input1_start.nr_extra_lba == 0 && input2->entry.nr_extra_lba == 0) {
        res = input1_start.pba == input2_start.pba && input1_start.ep_idx == input2_start.ep_idx &&
              input1_start.ccp_off == input2_start.ccp_off;
    } else if (rvn_pba2sbid(dev, input1_start.pba) != rvn_pba2sbid(dev, input2_start.pba)) {
        res = 0;
    } else {
        const mentry lo = pos_cmp(dev, input1_start, input2_start) >= 0 ? input1_start : input2_start;
        const mentry hi = pos_cmp(dev, input1_end, input2_end) < 0 ? input1_end : input2_end;
        res = pos_cmp(dev, lo, hi) < 0;
    }
    if (debug)
        rvn_log(dev, BLK_GC, PL_ACT, "%s: lba %llxh start %llxh %llxh end %llxh %llxh res %u \n",
                "is_mentry_range_overlap", (unsigned long long)lba, (unsigned long long)input1_start.data,
                (unsigned long long)input2_start.data, (unsigned long long)input1_end.data,
                (unsigned long long)input2_end.data, (unsigned)res);
    return res;
}

xt_u8 is_mentry_overlap(qlm_mul_drv *drive, rb_mentry *input1, rb_mentry *input2, xt_u64 lba, xt_u32 debug)
{
    if (!drive || !input1 || !input2) return 0;
    mentry s1, e1, s2, e2;
    s1.data = e1.data = s2.data = e2.data = MENTRY_NONE;
    rvn_get_pba_range(dev_of(drive), input1, &s1, &e1);
    rvn_get_pba_range(dev_of(drive), input2, &s2, &e2);
    s1.nr_extra_lba = input1->entry.nr_extra_lba;
    const xt_u8 res = is_mentry_range_overlap(drive, s1, e1, input2, s2, e2, lba, debug);
    if (debug)
        rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: lba %llxh compare result is %d \n", "is_mentry_overlap",
                (unsigned long long)lba, (int)res);
    return res;
}

gc_blk_space gc_block_space(qlm_mul_drv *drive, xt_u32 b)
{
    gc_blk_space s{};
    mim_mem_id_t *t = drive ? drive->gpmem_id : nullptr;
    if (!t || b >= MIM_MAX_MEM_ID) return s;
    const mim_param_not_power_safe_t &q = t->param_nps[b];
    const qlm_footer_t *ft = fm_get_footer(drive, b);
    s.u = (xt_u64)qlm_atomic64_read(&q.c_space);
    if (!s.u && ft) s.u = ft->footer_c_space;
    if (!s.u) s.u = mim_percpu_sum(drive, b, offsetof(mim_percpu_param, c_space_per), 8);
    s.t = (xt_u64)(xt_u32)qlm_atomic_read(&q.blk_total_lba);
    if (!s.t && ft) s.t = ft->footer_total_lba;
    if (!s.t) s.t = mim_percpu_sum(drive, b, offsetof(mim_percpu_param, total_lba_per), 4);
    s.r = mim_percpu_sum(drive, b, offsetof(mim_percpu_param, r_space_per), 8);
    if (s.r > s.u) s.r = s.u;
    s.i = mim_percpu_sum(drive, b, offsetof(mim_percpu_param, invalid_lba_per), 4);
    return s;
}

namespace {
// A sealed user block of a data stream that holds data and that the engine
// has not taken.
bool eligible(qlm_mul_drv *drive, gc_t *gc, xt_u32 b, const mim_param_t &p)
{
    const mim_param_not_power_safe_t &q = drive->gpmem_id->param_nps[b];
    if (p.state != MIM_SEALED_MEM_ID || p.stream >= 3 || qlm_atomic_read(&q.seal) != SEAL_DONE || queued(gc, b))
        return false;
    return qlm_atomic_read(&q.size) || fm_get_footer(drive, b);
}
}  // namespace

xt_u32 gc_find_first_valid_candidate(qlm_mul_drv *drive, xt_u64 *s_open, xt_u32 ignore_seq)
{
    gc_t *gc = gc_get_table(drive);
    const xt_u32 open = drive ? get_open_sblock(drive, MIM_COLD_GC) : 0;
    const xt_u64 seq_open = open && open < MIM_MAX_MEM_ID ? mim_param_get(drive, open).open_sequence_number : 0;
    if (s_open) *s_open = seq_open;
    if (!gc || !drive->gpmem_id) return GC_NONE;
    // Without an open cold block there is nothing to be older than.
    const bool seq_test = !ignore_seq && seq_open;
    for (xt_u32 b = 2; b < limit_of(drive) && b < MIM_MAX_MEM_ID; b++) {
        const mim_param_t p = mim_param_get(drive, b);
        if (!eligible(drive, gc, b, p)) continue;
        if (seq_test && (xt_u64)p.open_sequence_number > seq_open + 1) continue;
        return b;
    }
    return GC_NONE;
}

namespace {
// The sealed user block with the highest share of released space, and that
// share (of 1024); ties go to the lowest id.
xt_u32 best_victim(qlm_mul_drv *drive, xt_u64 *ratio_out)
{
    gc_t *gc = gc_get_table(drive);
    mim_mem_id_t *t = drive->gpmem_id;
    *ratio_out = 0;
    if (!gc || !t) return GC_NONE;
    xt_u32 best = GC_NONE;
    xt_u64 best_ratio = 0;
    const xt_u32 first = gc_find_first_valid_candidate(drive, nullptr, 1);
    for (xt_u32 b = first; b < limit_of(drive) && b < MIM_MAX_MEM_ID; b++) {
        const mim_param_t p = mim_param_get(drive, b);
        if (!eligible(drive, gc, b, p)) continue;
        const gc_blk_space s = gc_block_space(drive, b);
        // A block that consumed nothing has no ratio to compare (and nothing
        // to gain): it is not divided by.
        if (!s.u) continue;
        // What is left on a block given back unreadable would only fail
        // again: picking it would hold GC on it.
        if (gc->param[b].kept_unreadable && gc->param[b].kept_seq == p.open_sequence_number && s.r < s.u) continue;
        const xt_u64 ratio = s.r * 1024 / s.u;
        if (ratio > best_ratio) {
            best_ratio = ratio;
            best = b;
        }
    }
    *ratio_out = best_ratio;
    return best;
}
}  // namespace

namespace {
bool engine_runs(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc || !gc->is_gc_init_done || read_failed(gc) || qlm_sync_fetch(&gc->is_stop_triggered) || down(drive) ||
        !drive->gpmem_id)
        return false;
    return qlm_sync_fetch(&gc->rd_thrd_state) != GC_99_EXIT_START &&
           qlm_sync_fetch(&gc->rd_thrd_state) != GC_99_EXIT_DONE;
}
}  // namespace

xt_u32 gc_has_victim(qlm_mul_drv *drive)
{
    if (!engine_runs(drive)) return 0;
    xt_u64 ratio = 0;
    return gc_pending_victims(drive) || best_victim(drive, &ratio) != GC_NONE;
}

xt_u32 gc_reclaim_gain(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc || !engine_runs(drive)) return 0;
    xt_u64 gain = 0;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const bool moving = victim_of(gc) != GC_NONE;
    const xt_u32 next[2] = {gc->gathering,
                            gc->q->candidate_fifo.m_cnt ? (xt_u32)fifo_peek(&gc->q->candidate_fifo) : GC_NONE};
    // A victim whose moves are done comes back whole once its map pages are
    // written.
    const bool freeing = gc->q->deallocate_pending_fifo.m_cnt != 0;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (freeing) return 1024;
    // The victim's own share grows as its chunks move away: the one it had
    // when it was taken.
    if (moving) gain = __atomic_load_n(&gc->victim_gain, __ATOMIC_RELAXED);
    for (const xt_u32 b : next) {
        if (b == GC_NONE || b >= MIM_MAX_MEM_ID) continue;
        const gc_blk_space s = gc_block_space(drive, b);
        if (s.u) gain = std::max(gain, s.r * 1024 / s.u);
    }
    xt_u64 best = 0;
    (void)best_victim(drive, &best);
    return (xt_u32)std::max(gain, best);
}

xt_u32 gc_can_reclaim(qlm_mul_drv *drive)
{
    if (!engine_runs(drive)) return 0;
    if (gc_has_victim(drive)) return 1;
    // A full user block with released space becomes a victim once the
    // metadata flusher has sealed it (the table names it open only after a
    // start: the flusher's staging says it has left its stream).
    for (xt_u32 b = 2; b < limit_of(drive) && b < MIM_MAX_MEM_ID; b++)
        if (blk_meta_seal_pending(drive, b) && mim_percpu_sum(drive, b, offsetof(mim_percpu_param, r_space_per), 8))
            return 1;
    return 0;
}

namespace {
struct room_arg {
    qlm_mul_drv *d;
    xt_u32 freed_before;
};
int room_cond(void *arg)
{
    auto *a = static_cast<room_arg *>(arg);
    gc_t *gc = gc_get_table(a->d);
    return (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != a->freed_before || !gc_can_reclaim(a->d);
}
// Whether moves are on their way that earn the host its share: a victim is
// set whose chunks are not all written yet.
bool moves_on_their_way(gc_t *gc)
{
    if (victim_of(gc) == GC_NONE) return false;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const bool left = gc->next_write < gc->nchunks;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return left;
}
// The share a paced write must find it above: the floor of the host's debt
// while moves are on their way, the advance while none are (set in `*lends`).
xt_64 share_floor(gc_t *gc, bool *lends)
{
    const xt_64 fl = __atomic_load_n(&gc->host_floor, __ATOMIC_SEQ_CST);
    *lends = !moves_on_their_way(gc);
    return *lends ? std::min<xt_64>(fl, -__atomic_load_n(&gc->host_advance, __ATOMIC_RELAXED)) : fl;
}
bool share_above_floor(gc_t *gc)
{
    bool lends;
    const xt_64 fl = share_floor(gc, &lends);
    return __atomic_load_n(&gc->host_share, __ATOMIC_SEQ_CST) > fl;
}
int share_cond(void *arg)
{
    auto *a = static_cast<room_arg *>(arg);
    gc_t *gc = gc_get_table(a->d);
    return share_above_floor(gc) || (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != a->freed_before ||
           gc_reclaim_gain(a->d) < GC_MIN_GAIN;
}

// A host write's wait on the engine until `cond` or `timeout_us`. Counted
// as a room waiter before the engine is told, so that its writer, woken,
// moves without waiting for credit; the engine may be asleep until its next
// trigger check, so it is told.
void wait_as_room_waiter(qlm_mul_drv *drive, gc_t *gc, int (*cond)(void *), room_arg *a, xt_u64 timeout_us)
{
    __atomic_add_fetch(&gc->room_waiters, 1u, __ATOMIC_SEQ_CST);
    gc_thread_wake_up(drive, gc, 3);
    (void)qlm_thread_wait_event_timeout_us(&gc->room_wait, cond, a, timeout_us);
    __atomic_sub_fetch(&gc->room_waiters, 1u, __ATOMIC_RELEASE);
}
}  // namespace

xt_u32 gc_wait_for_room(qlm_mul_drv *drive, xt_u64 timeout_us)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc || !gc->is_gc_init_done) return 0;
    room_arg a{drive, (xt_u32)qlm_atomic_read(&gc->dealloc_cnt)};
    wait_as_room_waiter(drive, gc, room_cond, &a, timeout_us);
    return (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != a.freed_before;
}

xt_u32 gc_pace_host_write(qlm_mul_drv *drive, xt_u64 bytes, xt_u64 timeout_us)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc || !gc->is_gc_init_done) return 1;
    xt_u32 rc = 1;
    if (!share_above_floor(gc) && gc_reclaim_gain(drive) >= GC_MIN_GAIN) {
        room_arg a{drive, (xt_u32)qlm_atomic_read(&gc->dealloc_cnt)};
        wait_as_room_waiter(drive, gc, share_cond, &a, timeout_us);
        if (!share_cond(&a)) rc = 0;
    }
    // What the moves earned pays for the write. One they did not pay for
    // (lent between victims, with no victim to pace against, or after its
    // wait ran out) leaves a debt that the next moves repay at half their
    // pace, not one the host waits for whole: the floor follows the share.
    const xt_64 fl = __atomic_load_n(&gc->host_floor, __ATOMIC_SEQ_CST);
    const xt_64 before = __atomic_fetch_sub(&gc->host_share, (xt_64)bytes, __ATOMIC_ACQ_REL);
    const xt_64 left = before - (xt_64)bytes;
    if (before <= fl)
        for (xt_64 cur = fl; left < cur;)
            if (__atomic_compare_exchange_n(&gc->host_floor, &cur, left, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
                break;
    return rc;
}

xt_u32 gc_free_count(qlm_mul_drv *drive)
{
    rvn_room r{};
    (void)rvn_stream_room(dev_of(drive), 0, ~0ull, &r);
    gc_t *gc = gc_get_table(drive);
    const xt_u32 keep = gc ? __atomic_load_n(&gc->free_reserve, __ATOMIC_RELAXED) : 0;
    if (gc && r.free_sblocks < __atomic_load_n(&gc->lowest_free, __ATOMIC_RELAXED))
        __atomic_store_n(&gc->lowest_free, r.free_sblocks, __ATOMIC_RELAXED);
    return r.free_sblocks > keep ? r.free_sblocks - keep : 0;
}

void gc_set_free_reserve(qlm_mul_drv *drive, xt_u32 n)
{
    // Set once the throttle already counts with the published engine.
    if (gc_t *gc = drive ? gc_get_table(drive) : nullptr) __atomic_store_n(&gc->free_reserve, n, __ATOMIC_RELAXED);
}

void qlm_init_gc_trigger(qlm_mul_drv *drive)
{
    // The levels are read by GC and the throttle as they run (a secure erase
    // sets them again): stored whole.
    const xt_u32 q = qlm_free_fifo_size(drive);
    const xt_u32 stop = drive->fast_cycle_mode ? 17 : q + 17;
    qlm_sync_set_32bit(&drive->gc_start_trigger, drive->fast_cycle_mode ? 15 : q + 12);
    qlm_sync_set_32bit(&drive->gc_stop_trigger, stop);
    qlm_sync_set_32bit(&drive->gc_stop_trigger_prev, stop);
}

qlmError gc_init(qlm_mul_drv *drive, gc_t *gc)
{
    if (!drive || !gc) return ERROR_INVALID_PARAM;
    rvn_log(dev_of(drive), BLK_GC, PL_LOG, "%s: Start gc init\n", "gc_init");
    gc_reset_statistics(drive, gc);
    gc->q = static_cast<gc_fifos *>(qlm_vmalloc(sizeof(gc_fifos)));
    gc->slot_buf = static_cast<xt_u8 *>(qlm_vmalloc((size_t)GC_SLOTS * GC_SLOT_BYTES + (size_t)GC_WR_CMDS * kCmdBytes));
    gc->meta_buf = static_cast<xt_u8 *>(qlm_vmalloc(2 * BLK_META_UNIT));
    if (!gc->slot_buf || !gc->q || !gc->meta_buf) {
        gc->is_gc_init_done = 3;
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: no memory for the engine\n", "gc_init");
        return ERROR_MALLOC;
    }
    fifo_reset(&gc->q->candidate_fifo, gc->q->candidate_fifo_array, GC_CANDIDATE_FIFO);
    fifo_reset(&gc->q->deallocate_pending_fifo, gc->q->deallocate_pending_fifo_array,
               drive->fast_cycle_mode ? 55 : (drive->num_block && drive->num_block < GC_DEALLOC_FIFO ? drive->num_block
                                                                                                    : GC_DEALLOC_FIFO));
    fifo_reset(&gc->q->slot_fifo, gc->q->slot_fifo_array, GC_SLOTS);
    for (xt_u32 i = 0; i < GC_SLOTS; i++) (void)fifo_push(&gc->q->slot_fifo, i);
    gc->is_gc_init_done = 1;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: init_done %d, stream %u, memory used in gc %u\n", "gc_init",
            (int)gc->is_gc_init_done, gc->stream,
            (unsigned)(sizeof(gc_t) + GC_DEALLOC_FIFO * sizeof(gc_param_t) + GC_SLOTS * GC_SLOT_BYTES +
                       GC_WR_CMDS * kCmdBytes));
    return NO_ERROR;
}

gc_t *gc_engine_new(qlm_mul_drv *drive, xt_u32 stream, xt_u32 slot)
{
    if (!drive) return nullptr;
    auto *gc = static_cast<gc_t *>(qlm_vmalloc(sizeof(gc_t)));
    if (!gc) return nullptr;
    qlm_memset(gc, 0, sizeof *gc);
    gc->param = static_cast<gc_param_t *>(qlm_vmalloc(GC_DEALLOC_FIFO * sizeof(gc_param_t)));
    if (!gc->param) {
        gc_engine_free(gc);
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: no memory for the engine\n", "gc_multi_drive_init");
        return nullptr;
    }
    qlm_memset(gc->param, 0, GC_DEALLOC_FIFO * sizeof(gc_param_t));
    gc->drive = drive;
    gc->stream = stream;
    gc->rd_slot = stream == COLD_STREAM0 ? (xt_u32)QLM_PRIV_THREAD_SLOT_GC_READ : slot;
    gc->wr_slot = stream == COLD_STREAM0 ? (xt_u32)QLM_PRIV_THREAD_SLOT_GC_WRITE : slot;
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_0_INIT);
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_0_INIT);
    qlm_sync_set_32bit(&gc->wl_thrd_state, GC_0_INIT);
    gc->current_candidate = GC_NONE;
    set_victim(gc, GC_NONE);
    gc->gathering = GC_NONE;
    gc->fls_wait_blk = GC_NONE;
    gc->lowest_free = GC_NONE;
    __linux_spin_lock_init(&gc->lock);
    linux_init_waitqueue_head(&gc->gc_thread_wait);
    linux_init_waitqueue_head(&gc->room_wait);
    // Its buffers are taken at once: the throttle and the wear leveller look
    // at the engine as soon as it is published.
    if (gc_init(drive, gc) != NO_ERROR) {
        // Nothing half built is left behind.
        gc_engine_free(gc);
        return nullptr;
    }
    return gc;
}

void gc_engine_free(gc_t *gc)
{
    if (!gc) return;
    qlm_vfree(gc->chunks);
    qlm_vfree(gc->meta_buf);
    qlm_vfree(gc->slot_buf);
    qlm_vfree(gc->param);
    qlm_vfree(gc->q);
    qlm_vfree(gc);
}

namespace {
// The engine's reads and writes out; the caller holds gc->lock (the read
// count moves under it, at a read's issue and completion).
xt_u32 in_flight_locked(const gc_t *gc)
{
    xt_u32 n = gc->reads_inflight;
    for (const gc_wr_cmd &w : gc->wr) n += wr_state(w) != 0;
    return n;
}
}  // namespace

xt_u32 gc_engine_in_flight(gc_t *gc)
{
    if (!gc) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 n = in_flight_locked(gc);
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return n;
}

namespace {

// The victim, with nothing of it in flight, is given back sealed with what
// was not moved (its chunks read but not written free their buffers); a
// program-error block stays marked for the next start. The victim or GC_NONE.
// With `busy`, a read or write of the engine still out keeps the victim,
// and *busy says so: looked at under the lock of the give-back itself, as
// the write thread may submit up to the moment the victim goes.
xt_u32 give_back_victim(qlm_mul_drv *drive, gc_t *gc, bool *busy = nullptr)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    if (busy) *busy = in_flight_locked(gc) != 0;
    if (busy && *busy) {
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return GC_NONE;
    }
    const xt_u32 v = victim_of(gc);
    for (xt_u32 i = 0; i < gc->nchunks; i++) {
        gc_chunk &c = gc->chunks[i];
        if (c.slot == GC_NONE) continue;
        gc_free_static_buffer(drive, gc, c.slot, __LINE__);
        c.slot = GC_NONE;
    }
    set_victim(gc, GC_NONE);
    gc->nchunks = gc->next_read = gc->next_write = 0;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (v != GC_NONE && mim_get_mem_id_state(drive, v) != MIM_PROG_ERR_MEM_ID)
        (void)mim_set_mem_id_state(drive, v, MIM_SEALED_MEM_ID);
    return v;
}

// Blocks queued but not begun stay where they are, with their data.
void give_back_queued(qlm_mul_drv *d, gc_t *gc)
{
    FIFO_TYPE b;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    while (fifo_pull(&gc->q->candidate_fifo, &b)) {
        linux_spin_unlock_irqrestore(&gc->lock, f);
        if (mim_get_mem_id_state(d, b) != MIM_PROG_ERR_MEM_ID) (void)mim_set_mem_id_state(d, b, MIM_SEALED_MEM_ID);
        linux_spin_lock_irqsave(&gc->lock, &f);
    }
    linux_spin_unlock_irqrestore(&gc->lock, f);
}

void apply_completed_writes(qlm_mul_drv *d, gc_t *gc, qlmError *rc)
{
    for (gc_wr_cmd &w : gc->wr) {
        // Acquire: the completion stored the status and the placed units
        // before it marked the command done.
        if (wr_state(w) != 2) continue;
        if (apply_write(d, gc, &w) == ERROR_ASSERT) *rc = ERROR_ASSERT;
    }
}

}  // namespace

xt_u32 gc_engine_drop_held_victim(qlm_mul_drv *drive, gc_t *gc)
{
    if (!drive || !gc || !read_failed(gc)) return 0;
    bool busy = false;
    const xt_u32 v = give_back_victim(drive, gc, &busy);
    if (busy) return 0;
    if (v != GC_NONE)
        rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: blk %u kept with its data, the engine holds after a failed read\n",
                "gc_stop", v);
    return 1;
}

qlmError gc_stop(qlm_mul_drv *d, gc_t *gc, xt_u32 stream)
{
    (void)stream;
    if (!d || !gc) return NO_ERROR;
    qlmError rc = NO_ERROR;
    apply_completed_writes(d, gc, &rc);
    if (gc_engine_in_flight(gc)) return rc == ERROR_ASSERT ? rc : (qlmError)1;
    if (victim_of(gc) != GC_NONE) {
        if (victim_settled(gc)) {
            // Everything of it was moved: it is freed as usual.
            finish_victim(d, gc);
        } else {
            const xt_u32 v = give_back_victim(d, gc);
            rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: blk %u kept with the data not yet moved\n", "gc_stop", v);
        }
    }
    give_back_queued(d, gc);
    if (gc_background_deallocate(d, gc) == ERROR_ASSERT) rc = ERROR_ASSERT;
    if (rc == ERROR_ASSERT || down(d)) return rc;
    return gc->q->deallocate_pending_fifo.m_cnt ? (qlmError)1 : NO_ERROR;
}

xt_u32 gc_engine_give_up(qlm_mul_drv *d, gc_t *gc, qlmError *rc)
{
    *rc = NO_ERROR;
    if (!d || !gc) return GC_PASS_DONE;
    const qlmError r = gc_stop(d, gc, gc->stream);
    if (r == ERROR_ASSERT) *rc = ERROR_ASSERT;
    if (gc_engine_in_flight(gc)) return GC_PASS_WAIT;
    return r == (qlmError)1 ? GC_PASS_RETRY : GC_PASS_DONE;
}

xt_u32 gc_engine_pass(qlm_mul_drv *d, gc_t *gc, qlmError *rc)
{
    *rc = NO_ERROR;
    if (!d || !gc) return GC_PASS_DONE;
    const bool stop = qlm_sync_fetch(&gc->is_stop_triggered) != 0;
    // Write side: completed writes reach the map, read chunks go out.
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
    apply_completed_writes(d, gc, rc);
    bool refused = false;
    if (victim_of(gc) != GC_NONE && !down(d)) refused = gc_move_data(d, gc) == (qlmError)1;
    // Read side: emptied victims are freed, the victim's chunks are read.
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
    if (gc_background_deallocate(d, gc) == ERROR_ASSERT) *rc = ERROR_ASSERT;
    if (gc->victim != GC_NONE && victim_settled(gc)) finish_victim(d, gc);
    if (stop && gc->victim == GC_NONE) give_back_queued(d, gc);
    if (victim_of(gc) == GC_NONE && gc->q->candidate_fifo.m_cnt && !down(d)) (void)gc_init_source_blk(d, gc);
    if (victim_of(gc) != GC_NONE) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_5_GATHER_COLD_DATA);
        refused |= issue_reads(d, gc) != 0;
        tell_invalid(d, gc, false);
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
        // A victim with nothing valid left is settled at once.
        if (victim_settled(gc)) {
            finish_victim(d, gc);
            if (gc_background_deallocate(d, gc) == ERROR_ASSERT) *rc = ERROR_ASSERT;
        }
    }
    if (*rc == ERROR_ASSERT || down(d)) return gc_engine_in_flight(gc) ? GC_PASS_WAIT : GC_PASS_DONE;
    if (victim_of(gc) == GC_NONE && !gc->q->candidate_fifo.m_cnt && !gc->q->deallocate_pending_fifo.m_cnt &&
        !gc_engine_in_flight(gc))
        return GC_PASS_DONE;
    // A refusal with commands of the engine in flight is looked at again on
    // their completion; with none, shortly.
    if ((refused && !gc_engine_in_flight(gc)) || gc->q->deallocate_pending_fifo.m_cnt) return GC_PASS_RETRY;
    return GC_PASS_WAIT;
}

qlmError gc_start_thread(qlm_mul_drv *drive, gc_t *gc, xt_u32 slot, qlm_thread_fn fn, const char *name_fmt)
{
    if (!drive || !gc || !drive->priv_thrds) return ERROR_INVALID_PARAM;
    return start_thread(drive, gc, slot, fn, name_fmt);
}

qlmError gc_insert_candidate_blk(qlm_mul_drv *drive, gc_t *gc, xt_u32 blk)
{
    if (!gc || !user_block(drive, blk)) return ERROR_INVALID_PARAM;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    qlmError rc = NO_ERROR;
    if (queued(gc, blk))
        rc = ERROR_INVALID_PARAM;
    else if (!fifo_push(&gc->q->candidate_fifo, blk))
        rc = ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return rc;
}

xt_u32 gc_candidate_head(gc_t *gc)
{
    if (!gc) return GC_NONE;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 b = gc->q->candidate_fifo.m_cnt ? (xt_u32)fifo_peek(&gc->q->candidate_fifo) : GC_NONE;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return b;
}

qlmError gc_multi_drive_init(qlm_mul_drv *drive)
{
    if (!drive || !drive->priv_thrds) return ERROR_INVALID_PARAM;
    if (drive->gc) return NO_ERROR;
    gc_t *gc = gc_engine_new(drive, COLD_STREAM0, 0);
    if (!gc) return ERROR_MALLOC;
    qlm_init_gc_trigger(drive);
    gc->idle_gc_threshold = drive->gc_stop_trigger;
    // The throttle starts its first period anew once GC has reclaimed
    // anything (and only then: a mark set at every victim would reset the
    // host's credit at every period end).
    qlm_sync_set_32bit(&gc->first_enter, 1);
    // The throttle wakes the engine's threads as soon as it finds the engine,
    // before they are started: their wait queues are made first.
    if (drive->priv_thrds) {
        linux_init_waitqueue_head(&rec(drive, QLM_PRIV_THREAD_SLOT_GC_WRITE)->wait);
        linux_init_waitqueue_head(&rec(drive, QLM_PRIV_THREAD_SLOT_GC_READ)->wait);
    }
    // The throttle already runs: it finds the engine only once built.
    __atomic_store_n(&drive->gc, gc, __ATOMIC_RELEASE);
    // The wear leveller runs an engine of its own.
    if (wl_multi_drive_init(drive) != NO_ERROR)
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: no memory for wear levelling\n", "gc_multi_drive_init");
    return NO_ERROR;
}

qlmError gc_start(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc) return ERROR_INVALID_PARAM;
    rvn_log(dev_of(drive), BLK_GC, PL_LOG, "gc thread start\n");
    queue_disaster_victims(drive, gc);
    qlmError rc = start_thread(drive, gc, QLM_PRIV_THREAD_SLOT_GC_WRITE, gc_write_process, "qlm_gc_write%d");
    if (rc == NO_ERROR) rc = start_thread(drive, gc, QLM_PRIV_THREAD_SLOT_GC_READ, gc_read_process, "qlm_gc_read%d");
    // The start is done: the idle-GC level is raised and the threads released.
    if (rc == NO_ERROR) {
        gc_update_idle_gc_threshold(drive);
        (void)gc_rebuild_mem_id_picking(drive);
    }
    // Without memory for the wear leveller GC still runs.
    if (rc == NO_ERROR && gc->wl) rc = wl_start(drive);
    if (rc != NO_ERROR) {
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: thread start failed\n", "gc_start");
        (void)gc_stop_gc_thread(drive);
    }
    return rc;
}

xt_u32 gc_pending_victims(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 n = gc->q->candidate_fifo.m_cnt + gc->q->deallocate_pending_fifo.m_cnt +
                     (victim_of(gc) != GC_NONE ? 1 : 0) + (gc->gathering != GC_NONE ? 1 : 0);
    linux_spin_unlock_irqrestore(&gc->lock, f);
    return n;
}

xt_u32 gc_is_sleep(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    return !gc || (qlm_sync_fetch(&gc->is_rd_thrd_sleeping) && qlm_sync_fetch(&gc->is_wr_thrd_sleeping));
}

int wgc_is_sleep(qlm_mul_drv *drive)
{
    wl_t *w = drive ? wl_of_drive(drive) : nullptr;
    gc_t *e = w ? w->gc : nullptr;
    return !e || (qlm_sync_fetch(&e->is_rd_thrd_sleeping) && qlm_sync_fetch(&e->is_wr_thrd_sleeping));
}

xt_u32 gc_cold_stream_is_sleep(qlm_mul_drv *drive) { return gc_is_sleep(drive) && wgc_is_sleep(drive); }

xt_u32 is_wr_thrd_sleeping(void *p)
{
    auto *gc = static_cast<gc_t *>(p);
    return !gc || qlm_sync_fetch(&gc->is_wr_thrd_sleeping);
}

xt_u32 is_rd_thrd_sleeping(void *p)
{
    auto *gc = static_cast<gc_t *>(p);
    return !gc || qlm_sync_fetch(&gc->is_rd_thrd_sleeping);
}

qlmError gc_stop_gc_thread(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc) return NO_ERROR;
    qlm_sync_set_32bit(&gc->is_stop_triggered, 1);
    linux_wake_up_interruptible(&gc->room_wait);
    // A context without an engine (never initialised here) has nothing to stop.
    if (qlm_drive_frozen(drive) || !gc->is_gc_init_done || !drive->priv_thrds) return NO_ERROR;
    // The wear leveller first: its moves free blocks through this engine's
    // deallocation checks.
    wl_stop_wl_thread(drive);
    const xt_u8 dev = dev_of(drive);
    qlm_blk_ftl_thread *r = rec(drive, QLM_PRIV_THREAD_SLOT_GC_READ), *w = rec(drive, QLM_PRIV_THREAD_SLOT_GC_WRITE);
    if (r->thread || w->thread) {
        // The engine finishes its victim first (its deallocation waits for
        // the map pages that name it). The wait is bounded by progress: an
        // engine that freed no block and moved no chunk for the bound is
        // reported and stopped where it is, and the stop goes on (its map
        // drain that follows writes every changed page).
        const xt_u32 give_up = gc->stop_wait_s ? gc->stop_wait_s : kStopGiveUpS;
        auto progress = [gc] {
            return (xt_u64)qlm_atomic_read(&gc->dealloc_cnt) + (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
        };
        xt_u64 seen = progress();
        for (xt_u32 s = 0, idle = 0; !threads_done(gc) && !qlm_drive_frozen(drive); s++) {
            gc_thread_wake_up(drive, gc, 2);
            (void)qlm_thread_wait_event_timeout(&gc->gc_thread_wait, threads_done, gc, (long)linux_get_hz());
            const xt_u64 now = progress();
            idle = now == seen ? idle + 1 : 0;
            seen = now;
            if (s + 1 == kStopHangReportS) {
                rvn_log(dev, BLK_PF, PL_ACT, "%s, line: %d\n", "gc_stop_gc_thread", __LINE__);
                gc_debug_print(drive, gc);
                qlm_hw_hang_do_detection(drive);
            }
            if (idle >= give_up && !threads_done(gc)) {
                rvn_log(dev, BLK_GC, PL_ERR,
                        "%s: gc made no progress for %u s (rd state %d, wr state %d, %u victims waiting for "
                        "deallocation): its threads are stopped where they are\n",
                        "gc_stop_gc_thread", give_up, (int)qlm_sync_fetch(&gc->rd_thrd_state),
                        (int)qlm_sync_fetch(&gc->wr_thrd_state),
                        __atomic_load_n(&gc->deallocate_pending_cnt, __ATOMIC_RELAXED));
                gc_debug_print(drive, gc);
                break;
            }
        }
        if (qlm_drive_frozen(drive)) return NO_ERROR;
        qlm_blk_ftl_thread *both[2] = {r, w};
        for (qlm_blk_ftl_thread *t : both) {
            if (!t->thread) continue;
            (void)linux_kthread_stop(t->thread);
            t->thread = nullptr;
        }
        rvn_log(dev, BLK_GC, PL_ACT, "gc and wl are stopped, gc rd state %d, gc wr state %d wl state %d \n",
                (int)qlm_sync_fetch(&gc->rd_thrd_state), (int)qlm_sync_fetch(&gc->wr_thrd_state), 0);
        rvn_log(dev, BLK_GC, PL_ACT, "gc: %u superblocks freed, %lld chunks moved in %lld map updates, fewest free superblocks %u\n",
                (unsigned)qlm_atomic_read(&gc->dealloc_cnt), (long long)qlm_atomic64_read(&gc->total_write_lba),
                (long long)qlm_atomic64_read(&gc->map_runs),
                __atomic_load_n(&gc->lowest_free, __ATOMIC_RELAXED));
    }
    return NO_ERROR;
}

void gc_free_engines(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    if (!gc || !gc->is_gc_init_done || !drive->priv_thrds) return;
    // A thread still running, or a command the device may still complete,
    // keeps the engine: it is left rather than freed under them.
    if (!threads_done(gc) && (rec(drive, QLM_PRIV_THREAD_SLOT_GC_READ)->thread ||
                              rec(drive, QLM_PRIV_THREAD_SLOT_GC_WRITE)->thread)) {
        rvn_log(dev_of(drive), BLK_GC, PL_WNT, "%s: gc threads still running, engine kept\n", "gc_free_engines");
        return;
    }
    bool inflight = gc->reads_inflight != 0;
    for (const gc_wr_cmd &w : gc->wr) inflight |= wr_state(w) == 1;
    if (inflight) {
        rvn_log(dev_of(drive), BLK_GC, PL_WNT, "%s: gc commands in flight, engine kept\n", "gc_free_engines");
        return;
    }
    wl_free(drive);
    // Taken off first: the throttle and the coherency threads load it whole.
    __atomic_store_n(&drive->gc, nullptr, __ATOMIC_RELEASE);
    gc_engine_free(gc);
}

xt_u32 gc_check_background_gc(qlm_mul_drv *drive, gc_t *gc)
{
    if (!drive || !gc) return 0;
    // The start raises the threshold while the throttle looks: read whole.
    return gc_free_count(drive) < __atomic_load_n(&gc->idle_gc_threshold, __ATOMIC_RELAXED) && qlm_sync_fetch(&gc->bg) &&
           !qlm_sync_fetch(&gc->is_stop_triggered);
}

void gc_thread_wake_up(qlm_mul_drv *drive, gc_t *gc, xt_u32)
{
    if (!drive || !gc) return;
    qlm_sync_set_32bit(&gc->gc_rd_need_wake_up, 1);
    qlm_sync_set_32bit(&gc->gc_wr_need_wake_up, 1);
    if (drive->priv_thrds) {
        if (qlm_sync_fetch(&gc->rd_thrd_state) != GC_99_EXIT_DONE) wake_slot(drive, gc->rd_slot);
        if (qlm_sync_fetch(&gc->wr_thrd_state) != GC_99_EXIT_DONE) wake_slot(drive, gc->wr_slot);
    }
    linux_wake_up_interruptible(&gc->gc_thread_wait);
}

void gc_debug_print(qlm_mul_drv *drive, gc_t *gc)
{
    const xt_u8 dev = drive ? dev_of(drive) : 255;
    if (!gc) {
        rvn_log(dev, BLK_GC, PL_ACT, "GC pointer is not allocated yet\n");
        return;
    }
    if (!gc->is_gc_init_done) {
        rvn_log(dev, BLK_GC, PL_ACT, "GC structure is not initialized yet\n");
        return;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "----------    State  status:    ----------\n");
    rvn_log(dev, BLK_GC, PL_ACT, "victim %u chunks %u read %u written %u reads in flight %u read fail %u\n",
            victim_of(gc), gc->nchunks, gc->next_read, gc->next_write, gc->reads_inflight, read_failed(gc));
    // The trigger levels are the throttle's, which sets them whole beside
    // this print.
    rvn_log(dev, BLK_GC, PL_ACT, "bg %u free %u idle threshold %u start %u stop %u prev %u stop flag %u\n",
            qlm_sync_fetch(&gc->bg), drive ? gc_free_count(drive) : 0,
            (unsigned)__atomic_load_n(&gc->idle_gc_threshold, __ATOMIC_RELAXED),
            drive ? (unsigned)__atomic_load_n(&drive->gc_start_trigger, __ATOMIC_RELAXED) : 0u,
            drive ? (unsigned)__atomic_load_n(&drive->gc_stop_trigger, __ATOMIC_RELAXED) : 0u,
            drive ? (unsigned)__atomic_load_n(&drive->gc_stop_trigger_prev, __ATOMIC_RELAXED) : 0u,
            qlm_sync_fetch(&gc->is_stop_triggered));
    rvn_log(dev, BLK_GC, PL_ACT, "----------    Thread status:    ----------\n");
    rvn_log(dev, BLK_GC, PL_ACT, "rd state %u wr state %u need wake %u/%u sleeping %u/%u\n",
            qlm_sync_fetch(&gc->rd_thrd_state), qlm_sync_fetch(&gc->wr_thrd_state),
            qlm_sync_fetch(&gc->gc_rd_need_wake_up), qlm_sync_fetch(&gc->gc_wr_need_wake_up),
            qlm_sync_fetch(&gc->is_rd_thrd_sleeping), qlm_sync_fetch(&gc->is_wr_thrd_sleeping));
    if (drive && drive->gpmem_id) {
        xt_u32 sealed = 0, footers = 0;
        for (xt_u32 b = 2; b < limit_of(drive) && b < MIM_MAX_MEM_ID; b++) {
            sealed += drive->gpmem_id->ps.param[b].state == MIM_SEALED_MEM_ID;
            footers += fm_get_footer(drive, b) != nullptr;
        }
        rvn_log(dev, BLK_GC, PL_ACT, "sealed user blocks %u, footers %u\n", sealed, footers);
    }
    rvn_log(dev, BLK_GC, PL_ACT, "----------    Resource status:  ----------\n");
    rvn_log(dev, BLK_GC, PL_ACT, "candidates %u free chunk buffers %u\n", gc->q->candidate_fifo.m_cnt,
            gc->q->slot_fifo.m_cnt);
    for (const gc_wr_cmd &w : gc->wr)
        if (const xt_u32 st = wr_state(w)) {
            rvn_log(dev, BLK_GC, PL_ACT, "write cmd %d: state %u status %d chunks %u first %u\n", (int)(&w - gc->wr),
                    st, (int)w.status, w.n, w.chunk[0]);
            gc_write_t_print(drive, &w);
        }
    // The chunk reads in flight.
    for (xt_u32 i = 0; i < GC_RD_INFLIGHT; i++)
        if (__atomic_load_n(&gc->rd[i].busy, __ATOMIC_RELAXED)) gc_print_read(drive, gc, i);
    if (drive && gc == gc_get_table(drive)) gc_perf_debug(drive);
    if (!gc->q->deallocate_pending_fifo.m_cnt) {
        rvn_log(dev, BLK_GC, PL_ACT, "no pending deallocate mem_id\n");
        return;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "deallocate_pending_fifo count %d\n", (int)gc->q->deallocate_pending_fifo.m_cnt);
    for (xt_u32 k = 0; k < gc->q->deallocate_pending_fifo.m_cnt; k++) {
        const xt_u32 b = gc->q->deallocate_pending_fifo.m_array[fifo_index(&gc->q->deallocate_pending_fifo, k)];
        if (gc == gc_get_table(drive)) {
            gc_param_print(drive, b);
            continue;
        }
        const gc_param_t &p = gc->param[b];
        rvn_log(dev, BLK_GC, PL_ACT, "blk: %d, move_pending %d, move_done %d, done_gather %d\n", (int)b,
                (int)p.move_pending, (int)p.move_done, (int)p.done_gather);
    }
}

void gc_credit_control_print(qlm_mul_drv *drive)
{
    if (!drive) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "gc credit %lld set %u upper speed %llu\n",
            (long long)qlm_atomic64_read(&drive->gc_credit), drive->gc_credit_set,
            (unsigned long long)drive->gc_upper_speed);
}

void get_gc_perf(gc_t *gc, xt_u64 *w, xt_u64 *r, xt_u64 *t, xt_u32 mode)
{
    *w = *r = *t = 0;
    if (!gc || mode > 1) return;
    const xt_u64 now = qlm_gettimeus();
    const xt_u64 rd = (xt_u64)qlm_atomic64_read(&gc->total_read_lba), wr = (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
    const xt_u64 dt = now - gc->prev_time_perf[mode];
    if (gc->prev_time_perf[mode] && dt) {
        // 4 KiB blocks over microseconds, in KiB/s.
        *r = (rd - gc->last_read_mode[mode]) * 4 * 1000000 / dt;
        *w = (wr - gc->last_write_mode[mode]) * 4 * 1000000 / dt;
        *t = dt;
    }
    gc->prev_time_perf[mode] = now;
    gc->last_read_mode[mode] = rd;
    gc->last_write_mode[mode] = wr;
}


xt_u32 gc_find_max_free_blk(qlm_mul_drv *drive)
{
    xt_u64 ratio = 0;
    const xt_u32 best = best_victim(drive, &ratio);
    if (best != GC_NONE)
        rvn_log(dev_of(drive), BLK_GC, PL_LOG, "%s: blk %u release ratio %llu/1024\n", "gc_find_max_free_blk", best,
                (unsigned long long)ratio);
    return best;
}

qlmError blk_ftl_inject_gc_candidate(qlm_mul_drv *drive, xt_u32 blk)
{
    gc_t *gc = drive ? gc_get_table(drive) : nullptr;
    const qlmError rc = gc_insert_candidate_blk(drive, gc, blk);
    if (rc == NO_ERROR) gc_thread_wake_up(drive, gc, 1);
    return rc;
}

// ---------------------------------------------------------------------------
// Debug prints and the driver's small services.
// ---------------------------------------------------------------------------

void print_mentry(qlm_mul_drv *drive, mentry e)
{
    if (!drive) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%lxh pba %xh, type %xh, ep idx %xh, ccp off %xh, comp_len %xh, nr_extra_lba %xh \n",
            (unsigned long)e.data, (unsigned)e.pba, (unsigned)e.type, (unsigned)e.ep_idx, (unsigned)e.ccp_off,
            (unsigned)e.comp_len, (unsigned)e.nr_extra_lba);
}

void print_rb_mentry(qlm_mul_drv *drive, const rb_mentry *r)
{
    if (!drive || !r) return;
    print_mentry(drive, r->entry);
    for (xt_u32 i = 0; i < r->entry.nr_extra_lba; i++)
        rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: len[%d] = %xh \n", "print_rb_mentry", (int)i, (unsigned)r->len[i]);
}

void print_mlogentry(qlm_mul_drv *drive, const mlog_entry *m)
{
    if (!drive || !m) return;
    mentry e;
    e.data = m->map_entry;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "lba: %xh, pba %xh, type %xh, ep idx %xh, ccp off %xh, comp len %xh, extra lba %xh \n",
            (unsigned)m->lba, (unsigned)e.pba, (unsigned)e.type, (unsigned)e.ep_idx, (unsigned)e.ccp_off,
            (unsigned)e.comp_len, (unsigned)e.nr_extra_lba);
}

void gc_print_read(qlm_mul_drv *drive, gc_t *gc, xt_u32 read_idx)
{
    if (!drive || !gc || read_idx >= GC_RD_INFLIGHT) return;
    const xt_u8 dev = dev_of(drive);
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const gc_rd_req &r = gc->rd[read_idx];
    const bool busy_now = r.busy != 0;
    const xt_u32 ci = r.chunk;
    const bool has = busy_now && ci < gc->nchunks;
    const gc_chunk c = has ? gc->chunks[ci] : gc_chunk{};
    linux_spin_unlock_irqrestore(&gc->lock, f);
    if (!has) {
        rvn_log(dev, BLK_GC, PL_ACT, "%s: read %u is free\n", "gc_print_read", read_idx);
        return;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "map entry content\n");
    print_mentry(drive, c.old);
    rvn_log(dev, BLK_GC, PL_ACT, "idx %d, lba %llxh, len %xh, valid %c\n", (int)ci, (unsigned long long)c.lba,
            (unsigned)c.old.comp_len, c.state == GC_CH_DROPPED ? 'I' : 'V');
    rvn_log(dev, BLK_GC, PL_ACT, "buf num %d last valid %d valid %d total %d sid %u\n", (int)c.slot, 0, 1, 1,
            victim_of(gc));
}

void blk_ftl_gc_print_mlog_loc(void *drive, xt_u32 buf_idx, xt_u32 entry_idx)
{
    auto *d = static_cast<qlm_mul_drv *>(drive);
    gc_t *gc = gc_get_table(d);
    // The engine holds one unit of the victim's map log (buffer 0).
    if (!gc || !gc->meta_buf || buf_idx != 0 || entry_idx >= BLK_META_UNIT / sizeof(mlog_entry)) return;
    mlog_entry m;
    qlm_memcpy(&m, gc->meta_buf + entry_idx * sizeof(mlog_entry), sizeof m);
    print_mlogentry(d, &m);
}

void blk_ftl_gc_print_clen_loc(void *drive, xt_u32 buf_idx, xt_u32 byte_idx)
{
    auto *d = static_cast<qlm_mul_drv *>(drive);
    gc_t *gc = gc_get_table(d);
    // And one unit of its CLEN log (buffer 0 of the CLEN buffers).
    if (!gc || !gc->meta_buf || buf_idx != 0 || byte_idx >= BLK_META_UNIT) return;
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "clen[%d] = %xh \n", (int)byte_idx, (unsigned)gc->meta_buf[BLK_META_UNIT + byte_idx]);
}

void gc_print_lba_list(qlm_mul_drv *drive, const qlm_lba_list *list)
{
    if (!drive || !list) return;
    if (list->nr_seg <= GC_WR_CHUNKS && list->nr_lba) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: lba list, nr lbas %u, nr segs %u\n", "gc_print_lba_list", list->nr_lba,
            list->nr_seg);
    (void)QLM_BLK_ASSERT(drive, kMlogAssert);
}

void gc_write_t_print(qlm_mul_drv *drive, const gc_wr_cmd *pw)
{
    if (!drive) return;
    if (!pw) {
        rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s %d: pwr is empty\n", "gc_write_t_print", __LINE__);
        return;
    }
    rvn_log(dev_of(drive), BLK_GC, PL_ACT,
            "pwr %p buff %p forced %d issued %d gather_pending %d gather_done %d wr_buf_ap %u app_pt %d\n",
            (const void *)pw, (const void *)pw->token, 1, wr_state(*pw) != 0, (int)pw->n, wr_state(*pw) == 2 ? (int)pw->n : 0,
            0u, 0);
}

void gc_param_print(qlm_mul_drv *drive, xt_u32 blk)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc || blk >= GC_DEALLOC_FIFO) return;
    const gc_param_t &p = gc->param[blk];
    rvn_log(dev_of(drive), BLK_GC, PL_ACT,
            "blk: %d, move_pending %d, move_done %d, done_gather %d, valid %u moved %u dropped %u read failed %u\n",
            (int)blk, (int)p.move_pending, (int)p.move_done, (int)p.done_gather, p.total_valid, p.moved, p.dropped,
            p.read_failed);
}

void gc_deallocate_print(qlm_mul_drv *drive, gc_t *gc, xt_u32 blk)
{
    if (!drive || !gc || blk >= GC_DEALLOC_FIFO) return;
    const gc_blk_space s = gc_block_space(drive, blk);
    const gc_param_t &p = gc->param[blk];
    mim_mem_id_t *t = drive->gpmem_id;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT,
            "%s: Deallocate blk %d total %xh invld %xh read %xh write %xh parse %xh parse valid %xh read valid %xh wr "
            "valid %xh update valid %xh free %d retire %u\n",
            "gc_deallocate_print", (int)blk, (unsigned)s.t, (unsigned)s.i, p.total_valid, p.move_done, p.total_valid,
            p.total_valid, p.total_valid - p.read_failed, p.moved + p.dropped, p.moved, (int)gc_free_count(drive),
            t ? (unsigned)qlm_atomic_read(&t->non_psafe.total_retire_block) : 0u);
}

xt_u32 gc_verify_l2p(qlm_mul_drv *drive, xt_u32 blk)
{
    if (!drive || !drive->l2pmap_ctx) return 0;
    const xt_u8 dev = dev_of(drive);
    rvn_log(dev, BLK_GC, PL_ACT, "%s: Get into\n", "gc_verify_l2p");
    const xt_u64 cap = drive->l2pmap_ctx->virt_cap;
    xt_u64 last_yield = qlm_gettimeus(), mapped = 0;
    for (xt_u64 lba = 0; lba < cap; lba++) {
        l2p_lookup_ctx c;
        qlm_memset(&c, 0, sizeof c);
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(drive, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(drive, &c, page, nullptr, 0) != NO_ERROR) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: lba %lxh not in the map \n", "gc_verify_l2p", (unsigned long)lba);
            continue;
        }
        if (c.invalid || !c.rlen || !mentry_has_data(c.mentry)) continue;
        if (rvn_pba2sbid(dev, c.mentry.pba) == blk) {
            rvn_log(dev, BLK_GC, PL_ACT, "%s: lba %lxh still points to blk %d after gc update \n", "gc_verify_l2p",
                    (unsigned long)lba, (int)blk);
            gc_t *gc = gc_get_table(drive);
            gc_debug_print(drive, gc);
            gc_deallocate_print(drive, gc, blk);
            (void)QLM_BLK_ASSERT(drive, kMlogAssert);
            return 1;
        }
        if (++mapped % 1000 == 0 && qlm_gettimeus() - last_yield > 10000000ull) {
            qlm_schedule();
            last_yield = qlm_gettimeus();
        }
    }
    return 0;
}

void gc_set_idle_gc_threshold(qlm_mul_drv *drive, xt_u32 val)
{
    if (gc_t *gc = gc_get_table(drive)) __atomic_store_n(&gc->idle_gc_threshold, val, __ATOMIC_RELAXED);
}

void gc_update_idle_gc_threshold(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc || drive->fast_cycle_mode) return;
    const xt_u32 th = qlm_free_fifo_size(drive) + 18;
    __atomic_store_n(&gc->idle_gc_threshold, th, __ATOMIC_RELAXED);
    const xt_u64 gb = (drive->drive_size_in_nsec & ((1ull << 55) - 1)) / 1953125ull;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s %d drive size %llu GB\n", "gc_update_idle_gc_threshold", (int)th,
            (unsigned long long)gb);
}

void enable_gc_distribution_check(qlm_mul_drv *drive, xt_u32 val)
{
    if (gc_t *gc = gc_get_table(drive)) gc->gc_distribution_check = val;
}

qlmError gc_rebuild_mem_id_picking(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc) return NO_ERROR;
    // The threads leave their init state.
    for (volatile xt_u32 *st : {&gc->rd_thrd_state, &gc->wr_thrd_state}) {
        xt_u32 init = GC_0_INIT;
        (void)__atomic_compare_exchange_n(st, &init, (xt_u32)GC_1_IDLE, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    gc_thread_wake_up(drive, gc, 0);
    return NO_ERROR;
}

GC_STATE_E get_blk_ftl_gc_write_stage(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    return gc ? (GC_STATE_E)qlm_sync_fetch(&gc->wr_thrd_state) : GC_0_INIT;
}

GC_STATE_E get_blk_ftl_gc_read_stage(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    return gc ? (GC_STATE_E)qlm_sync_fetch(&gc->rd_thrd_state) : GC_0_INIT;
}

void gc_lock_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 idx, xt_u32 debug_loc, unsigned long *flags)
{
    (void)drive;
    (void)idx;
    (void)debug_loc;
    // One lock guards every write command of the engine.
    linux_spin_lock_irqsave(&gc->lock, flags);
}

void gc_unlock_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 idx, xt_u32 debug_loc, unsigned long *flags)
{
    (void)drive;
    (void)idx;
    (void)debug_loc;
    linux_spin_unlock_irqrestore(&gc->lock, *flags);
}

qlmError gc_fake_write_prepare(qlm_mul_drv *drive, int flag)
{
    if (!drive) return NO_ERROR;
    if (flag == 50) {
        if (drive->priv_thrds)
            linux_wake_up_interruptible(&rec(drive, QLM_PRIV_THREAD_SLOT_BLK_FTL_ERR_HANDLE)->wait);
    } else if (flag == 1 && drive->tot_smt_wr_cmd) {
        xt_u64 t = 0;
        for (int cpu = 0; cpu < (int)linux_num_online_cpus(); cpu++)
            if (xt_64 *p = linux_per_cpu_ptr_to_xt_64(drive->tot_smt_wr_cmd, cpu)) t += (xt_u64)*p;
        // The driver counts no 16 KiB-aligned writes apart.
        if (t >= 100)
            rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s write tot %lx 16k align %lx proportion %lu\n",
                    "gc_fake_write_prepare", (unsigned long)t, 0ul, 0ul);
    }
    return NO_ERROR;
}

void gc_reset_statistics(qlm_mul_drv *drive, gc_t *gc)
{
    (void)drive;
    if (!gc) return;
    __atomic_store_n(&gc->read_valid_lba_len, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&gc->write_lba_len, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&gc->read_lba_len, 0u, __ATOMIC_RELAXED);
}

void gc_perf_debug(qlm_mul_drv *drive)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc) return;
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "outstanding read %d write %d gather idx %d wr idx %d\n",
            (int)gc->reads_inflight, (int)gc_engine_in_flight(gc) - (int)gc->reads_inflight, (int)gc->next_read,
            (int)gc->next_write);
}

void gc_perf_iops(qlm_mul_drv *drive) { (void)drive; }

void gc_ftl_perf_update(qlm_mul_drv *drive, ftl_moniter_t *mon)
{
    gc_t *gc = gc_get_table(drive);
    if (!gc || !mon) return;
    unsigned long f;
    linux_spin_lock_irqsave(&drive->wl_gc_spin_lock, &f);
    wl_t *w = wl_of_drive(drive);
    gc_t *wgc = w ? w->gc : nullptr;
    if (drive->wl_gc_ready_flag && wgc) {
        xt_u64 wr = 0, rd = 0, ns = 0;
        get_gc_perf(gc, &wr, &rd, &ns, 0);
        mon->gc_write_bandwidth = wr;
        mon->gc_read_bandwidth = rd;
        mon->total_gc_logicbs = (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
        rvn_log(dev_of(drive), BLK_PERF, PL_LOG, "GC wr: %d KB/s, rd: %d KB/s, time_ns %d\n", (int)wr, (int)rd, (int)ns);
        get_gc_perf(wgc, &wr, &rd, &ns, 0);
        mon->wl_write_bandwidth = wr;
        mon->total_wl_logicbs = (xt_u64)qlm_atomic64_read(&wgc->total_write_lba);
        rvn_log(dev_of(drive), BLK_PERF, PL_LOG, "WL wr: %d KB/s, rd: %d KB/s, time_ns %d\n", (int)wr, (int)rd, (int)ns);
    }
    linux_spin_unlock_irqrestore(&drive->wl_gc_spin_lock, f);
}
