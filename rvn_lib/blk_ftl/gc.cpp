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

namespace {

constexpr xt_u32 kStopHangReportS = 30;     // a stop waiting this long reports a hang
constexpr xt_u64 kBusyRetryUs = 1000;       // a refused read or write is offered again after this
constexpr xt_u64 kTriggerCheckUs = 100000;  // an idle read thread looks at the free count this often
constexpr xt_u32 kCmdBytes = GC_WR_CHUNKS * 4120u;
constexpr xt_u32 kLbaSig = 0x434D50;
constexpr xt_u32 kMlogAssert = 3004;   // a victim's map log contradicts itself or the map

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
gc_t *gc_of(qlm_mul_drv *d) { return static_cast<gc_t *>(__atomic_load_n(&d->gc, __ATOMIC_ACQUIRE)); }
qlm_blk_ftl_thread *rec(qlm_mul_drv *d, xt_u32 slot) { return &d->priv_thrds->thread_array[slot]; }
xt_u32 limit_of(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 57 : d->num_block + 2; }
bool user_block(const qlm_mul_drv *d, xt_u32 b) { return b >= 2 && b < limit_of(d) && b < MIM_MAX_MEM_ID; }
// Free super blocks above which a stop request is honoured at once.
xt_u32 exit_level(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 12 : qlm_free_fifo_size(d) + 4; }
bool down(qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }
bool busy(qlmError rc)
{
    return rc == ERROR_WS_IS_FULL || rc == ERROR_ACT_IS_FULL || rc == ERROR_WS_UNMATCH ||
           rc == ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
}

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

// ---------------------------------------------------------------------------
// Trigger.
// ---------------------------------------------------------------------------

bool trigger_holds(qlm_mul_drv *d, gc_t *gc)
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

bool before(qlm_mul_drv *d, const gc_chunk &a, const gc_chunk &b) { return pos_cmp(dev_of(d), a.old, b.old) < 0; }

void sort_chunks(qlm_mul_drv *d, gc_chunk *c, xt_u32 n)
{
    std::sort(c, c + n, [d](const gc_chunk &x, const gc_chunk &y) { return before(d, x, y); });
}

// The victim passes from the read thread, which gathers its chunks, to the
// write thread and the read completions: it is published (release) only once
// gathered, so that they never see the chunk list as it is built, and taken
// back under gc->lock.
xt_u32 victim_of(const gc_t *gc) { return __atomic_load_n(&gc->victim, __ATOMIC_ACQUIRE); }
void set_victim(gc_t *gc, xt_u32 v) { __atomic_store_n(&gc->victim, v, __ATOMIC_RELEASE); }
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

// Reads one part of the victim's metadata (its map log or its CLEN log)
// front to back, a 4 KiB unit at a time into `buf`.
struct meta_stream {
    qlm_mul_drv *d;
    xt_u64 base;       // location of the part's first unit
    xt_u32 bytes;      // size of the part
    xt_u32 pos;        // bytes taken
    xt_u32 unit;       // unit in buf (GC_NONE: none)
    xt_u8 *buf;
    xt_u32 failed;     // a read of it failed
};

// Copies the next `n` bytes of the part to `out`. A read that fails answers
// its status: nothing read is ever taken as read.
qlmError meta_take(meta_stream *s, void *out, xt_u32 n)
{
    if (n > s->bytes - s->pos) return ERROR_FOOTER_CORRUPTED;
    auto *o = static_cast<xt_u8 *>(out);
    while (n) {
        const xt_u32 u = s->pos / BLK_META_UNIT, at = s->pos % BLK_META_UNIT;
        if (u != s->unit) {
            xt_u64 pba = 0;
            qlmError rc = fm_meta_unit_after(s->d, s->base, u, &pba);
            if (rc == NO_ERROR) rc = fm_read_sync(s->d, pba, s->buf, 1);
            if (rc != NO_ERROR) {
                s->unit = GC_NONE;
                s->failed = 1;
                return rc;
            }
            s->unit = u;
        }
        const xt_u32 k = n < BLK_META_UNIT - at ? n : BLK_META_UNIT - at;
        qlm_memcpy(o, s->buf + at, k);
        o += k;
        s->pos += k;
        n -= k;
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

// The victim's own view: every run its map log records, each LBA of it
// valid while the map's entry for it still lies inside the run (a copy
// written later elsewhere, in this block or another, makes it stale). A
// lookup may race with a host write; the compare-and-update of the GC write
// settles that.
qlmError parse_mlog(qlm_mul_drv *d, gc_t *gc, xt_u32 victim, const gc_footer_header &h, meta_stream *mlp,
                    meta_stream *clp)
{
    const xt_u8 dev = dev_of(d);
    meta_stream &ml = *mlp, &cl = *clp;
    const xt_u64 cap = d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0;
    xt_u8 run_buf[sizeof(rb_mentry) + 256];
    auto *run = reinterpret_cast<rb_mentry *>(run_buf);
    xt_u8 clen[256];
    for (xt_u32 i = 0; i < h.mlog_sz / sizeof(mlog_entry); i++) {
        if (down(d) || read_failed(gc)) return ERROR_DEVICE_NOT_READY;
        mlog_entry me;
        qlmError rc = meta_take(&ml, &me, sizeof me);
        if (rc != NO_ERROR) return rc;
        // Padding maps nothing and has no lengths.
        if (me.map_entry == MLOG_PAD_MAP_ENTRY || me.lba == MLOG_PAD_LBA) continue;
        run->entry.data = me.map_entry;
        const xt_u32 n = run->entry.nr_extra_lba + 1u;
        if (n > QLM_LBA_LIST_MAX || rvn_pba2sbid(dev, run->entry.pba) != victim)
            return mlog_inconsistent(d, victim, "entry outside the block", me.lba, me.map_entry, n);
        rc = meta_take(&cl, clen, n);
        if (rc == ERROR_FOOTER_CORRUPTED)
            return mlog_inconsistent(d, victim, "CLEN overrun", me.lba, cl.pos, h.clen_sz);
        if (rc != NO_ERROR) return rc;
        if (clen[0] != run->entry.comp_len)
            return mlog_inconsistent(d, victim, "run length differs from its CLEN", me.lba, clen[0],
                                     run->entry.comp_len);
        qlm_memcpy(run->len, clen + 1, n - 1);
        mentry start, end;
        start.data = end.data = MENTRY_NONE;
        rvn_get_pba_range(dev, run, &start, &end);
        for (xt_u32 k = 0; k < n; k++) {
            const xt_u64 lba = me.lba + k;
            // Padding blocks, and LBAs beyond the map (or a run that would
            // wrap), hold nothing to move.
            if (lba < me.lba || lba >= cap || (lba & 0xFFFFFFFFFFULL) == 0xFFFFFFFFFFULL) continue;
            mentry e;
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
            if (e.comp_len != clen[k])
                return mlog_inconsistent(d, victim, "map and map log differ in length", lba, e.comp_len, clen[k]);
            if (!add_chunk(gc, lba, e)) return ERROR_MALLOC;
        }
    }
    // Every byte of both logs is accounted for by the entries.
    if (cl.pos != h.clen_sz) return mlog_inconsistent(d, victim, "CLEN left over", 0, cl.pos, h.clen_sz);
    return NO_ERROR;
}

qlmError gather_by_mlog(qlm_mul_drv *d, gc_t *gc, xt_u32 victim, const gc_footer_header &h)
{
    if (h.mlog_sz % sizeof(mlog_entry))
        return mlog_inconsistent(d, victim, "map log of a partial entry", 0, h.mlog_sz, h.clen_sz);
    meta_stream ml{d, h.mlog_start, h.mlog_sz, 0, GC_NONE, gc->meta_buf, 0};
    meta_stream cl{d, h.clen_start, h.clen_sz, 0, GC_NONE, gc->meta_buf + BLK_META_UNIT, 0};
    const qlmError rc = parse_mlog(d, gc, victim, h, &ml, &cl);
    if ((ml.failed || cl.failed) && !down(d)) {
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s read mlog and clean with media error\n", "gc_read_mlog_clen_callback");
        __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
    }
    return rc;
}

// A victim's valid chunks in physical order. Its footer, map log and CLEN
// log say what it holds; a footer that marks them as not describing the
// block leaves it to the map. A read that fails holds GC (the victim keeps
// everything it holds) rather than guess.
qlmError gather_victim(qlm_mul_drv *d, gc_t *gc, xt_u32 victim)
{
    gc->nchunks = gc->next_read = gc->next_write = 0;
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
    } else if (rc != ERROR_MALLOC && rc != ERROR_INVALID_PARAM && rc != ERROR_ASSERT && !down(d)) {
        // The footer or its offset table did not read.
        rvn_log(dev_of(d), BLK_GC, PL_WNT, "%s read footer with media error\n", "gc_read_footer_data_callback");
        __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
    }
    if (rc != NO_ERROR) {
        gc->nchunks = 0;
        return rc;
    }
    sort_chunks(d, gc->chunks, gc->nchunks);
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
    xt_u64 hdr = 0, lbaw = 0;
    qlm_memcpy(&hdr, p, 8);
    qlm_memcpy(&lbaw, p + 8, 8);
    if ((hdr & 0xFFFFFF) != kLbaSig) return false;
    if ((lbaw & QLM_NO_LBA) != (c.lba & QLM_NO_LBA)) return false;
    const xt_u32 size4 = (xt_u32)((hdr >> 24) & 0xFFF), compressible = (xt_u32)((hdr >> 36) & 1);
    if (c.old.comp_len == 255) return size4 == 1030 && !compressible;
    return compressible && size4 * 4 == bytes_of(c.old);
}

qlmError gc_read_cb(qlmError status, void *ctx, xt_u32)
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
    if (ok) {
        c.state = GC_CH_READ;
    } else {
        // The chunk stays where it is: the victim is not freed, and a media
        // error holds the engine until the drive restarts.
        c.state = GC_CH_DROPPED;
        (void)fifo_push(&gc->q->slot_fifo, c.slot);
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
    }
    wake_writer(gc);
    wake_reader(gc);
    return NO_ERROR;
}

// Issues the reads of the next chunks while buffers and read requests are
// free; 1 when a read was refused for the moment.
int issue_reads(qlm_mul_drv *d, gc_t *gc)
{
    while (gc->next_read < gc->nchunks && !down(d) && !read_failed(gc)) {
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        gc_rd_req *r = nullptr;
        for (gc_rd_req &x : gc->rd)
            if (!x.busy) {
                r = &x;
                break;
            }
        FIFO_TYPE slot = 0;
        if (!r || !fifo_pull(&gc->q->slot_fifo, &slot)) {
            linux_spin_unlock_irqrestore(&gc->lock, f);
            return 0;
        }
        const xt_u32 idx = gc->next_read;
        gc_chunk &c = gc->chunks[idx];
        if (c.state != GC_CH_NEW) {
            // Passed over again after a write that is read anew.
            (void)fifo_push(&gc->q->slot_fifo, slot);
            gc->next_read++;
            linux_spin_unlock_irqrestore(&gc->lock, f);
            continue;
        }
        c.slot = slot;
        c.state = GC_CH_READING;
        r->busy = 1;
        gc->reads_inflight++;
        linux_spin_unlock_irqrestore(&gc->lock, f);

        qlm_memset(&r->io, 0, sizeof r->io);
        qlm_memset(&r->rd, 0, sizeof r->rd);
        r->gc = gc;
        r->chunk = idx;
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
        io.cb = gc_read_cb;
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
            continue;
        }
        // Not taken: everything goes back; a busy device is asked again.
        xt_u32 cnt = 0;
        if (r->token) (void)qlm_split_token_release(d->dev_handle, r->token, &cnt);
        linux_spin_lock_irqsave(&gc->lock, &f);
        (void)fifo_push(&gc->q->slot_fifo, slot);
        c.slot = GC_NONE;
        gc->reads_inflight--;
        r->busy = 0;
        if (!busy(rc)) {
            c.state = GC_CH_DROPPED;
            gc->param[victim_of(gc)].read_failed++;
            gc->next_read++;
        } else {
            c.state = GC_CH_NEW;
        }
        linux_spin_unlock_irqrestore(&gc->lock, f);
        if (!busy(rc)) {
            rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u lba %llxh read refused %d, chunk not moved\n",
                    "gc_issue_read", victim_of(gc), (unsigned long long)c.lba, (int)rc);
            continue;
        }
        return 1;
    }
    return 0;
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

// Frees the gathered victims whose moves are all applied and that nobody
// reads; answers ERROR_ASSERT when the device layer failed the drive.
qlmError gc_background_deallocate(qlm_mul_drv *d, gc_t *gc)
{
    while (gc->q->deallocate_pending_fifo.m_cnt && !down(d)) {
        const xt_u32 v = fifo_peek(&gc->q->deallocate_pending_fifo);
        gc_param_t &p = gc->param[v];
        if (p.move_done < p.move_pending) return NO_ERROR;
        qlmError rc = NO_ERROR;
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
        if (keep) {
            // Some of its data could not be moved: it stays, sealed, with it.
            rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: blk %u keeps %u chunks that could not be read\n",
                    "gc_background_deallocate", v, p.read_failed);
            (void)mim_set_mem_id_state(d, v, MIM_SEALED_MEM_ID);
        } else {
            // The wear leveller looks at the block while the device layer
            // still has it sealed: a block worn above the ceiling is named
            // its hot block there, and a block named so before it is handed
            // back waits for the wear leveller's recycling instead of the
            // ordinary one (named after, it could already be recycled).
            wl_trigger_peek(d, v);
            rc = mim_deallocate_blk(d, v);
            if (rc == ERROR_ASSERT) return rc;
            if (rc == NO_ERROR) {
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

// The next victim from the candidate FIFO: its chunks gathered.
qlmError start_victim(qlm_mul_drv *d, gc_t *gc)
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
    linux_spin_lock_irqsave(&gc->lock, &f);
    set_victim(gc, v);
    gc->gathering = GC_NONE;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "%s: blk %u valid chunks %u\n", "gc_init_source_blk", v, gc->nchunks);
    return NO_ERROR;
}


// ---------------------------------------------------------------------------
// Writes and the map update.
// ---------------------------------------------------------------------------

qlmError gc_write_cb(qlmError status, void *ctx, xt_u32)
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
    gc_wr_cmd *w = nullptr;
    for (gc_wr_cmd &x : gc->wr)
        if (!wr_state(x)) {
            w = &x;
            break;
        }
    if (!w) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    // Taken back (settled) or not yet gathered: the chunk list is the read
    // thread's.
    if (victim_of(gc) == GC_NONE) {
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return 0;
    }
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
        c.state = GC_CH_DROPPED;
        (void)fifo_push(&gc->q->slot_fifo, c.slot);
        c.slot = GC_NONE;
        gc->param[victim_of(gc)].dropped++;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        stale++;
    }
    if (stale) wake_reader(gc);
    n = kept;
    if (!n) return 1;
    // The throttle's GC credit paces the moves against the host's writes:
    // while it is not positive the write waits (offered again shortly),
    // else it spends its size. A host write waiting for room earns none:
    // the moves it waits for go out unpaced.
    if (pace_get(d->gc_credit_set) && __atomic_load_n(&d->blk_ftl_throttle_is_on, __ATOMIC_RELAXED) &&
        !__atomic_load_n(&gc->room_waiters, __ATOMIC_ACQUIRE)) {
        xt_64 bytes = 0;
        for (xt_u32 k = 0; k < n; k++) bytes += bytes_of(gc->chunks[w->chunk[k]].old);
        if (qlm_atomic64_read(&d->gc_credit) <= 0) return -1;
        qlm_atomic64_sub(bytes, &d->gc_credit);
    }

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
    if (qlm_user_set_pagelist(d->dev_handle, list, &w->token, n, 2, 0) != 0) {
        rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: no page list for %u chunks\n", "gc_write", n);
        return -1;
    }
    w->wctx.lba_list = &w->list;
    w->wctx.len_list = w->lens;
    w->wctx.gc_candi = victim_of(gc);
    w->wctx.stream = gc->stream;
    w->wctx.mlog_split = 1;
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
    io.cb = gc_write_cb;
    io.context = w;   // starts with the device layer's context
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.io_mode.comp_stream = 1;
    set_wr_state(w, 1);
    linux_spin_lock_irqsave(&gc->lock, &f);
    // The command holds its own copy: the chunk buffers serve further reads
    // while the write waits for the cold stream to fill its unit.
    for (xt_u32 k = 0; k < n; k++) {
        gc_chunk &c = gc->chunks[w->chunk[k]];
        c.state = GC_CH_WRITING;
        (void)fifo_push(&gc->q->slot_fifo, c.slot);
        c.slot = GC_NONE;
    }
    gc->next_write = w->chunk[n - 1] + 1;
    gc->param[victim_of(gc)].move_pending++;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    const qlmError rc = rvn_submit_write(&io);
    if (rc == NO_ERROR) {
        qlm_atomic64_add((xt_64)n, &gc->total_write_lba);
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
    if (!busy(rc))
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

// The map update of a completed write, chunk by chunk.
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
    for (xt_u32 k = 0; k < w->n; k++) {
        gc_chunk &c = gc->chunks[w->chunk[k]];
        mentry nw;
        nw.data = w->wctx.pba[k];
        nw.comp_len = c.old.comp_len;
        nw.nr_extra_lba = 0;
        c.nw = nw;
        xt_u64 run = nw.data;
        l2p_update_ctx u;
        qlm_memset(&u, 0, sizeof u);
        u.lba = c.lba;
        u.llen = 1;
        u.gc_candidate = v;
        u.mentry = reinterpret_cast<rb_mentry *>(&run);
        u.all_mentry = reinterpret_cast<mentry *>(w->wctx.pba);
        u.g_off = k;
        u.orig_len = k + 1;
        const qlmError rc =
            qlm_dce_update(d, &u, bytes_of(c.old), rvn_pba2b2n(dev_of(d), nw.pba), gc->stream, 0, 0);
        if (rc != NO_ERROR) {
            rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: lba %llxh map update %d\n", "gc_dce_update",
                    (unsigned long long)c.lba, (int)rc);
            result = rc;
        }
        // The cold block's map log names every chunk written into it.
        const xt_u8 clen = (xt_u8)nw.comp_len;
        const qlmError st = blk_meta_stage_run(d, gc->stream, rvn_pba2sbid(dev_of(d), nw.pba), c.lba, nw, &clen, 1);
        if (st != NO_ERROR && st != ERROR_INVALID_PARAM)
            rvn_log(dev_of(d), BLK_GC, PL_ERR, "%s: lba %llxh not staged %d\n", "gc_write_callback",
                    (unsigned long long)c.lba, (int)st);
        if (maps_to(d, c.lba, nw))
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
        sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, 0);
        return;
    }
    if (candidates(gc) && !qlm_sync_fetch(&gc->is_stop_triggered)) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_5_GATHER_COLD_DATA);
        return;
    }
    if (!qlm_sync_fetch(&gc->is_stop_triggered) && trigger_holds(d, gc) && !gc->nothing_to_pick) {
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
    gc_t *gc = gc_of(d);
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
    if (victim_of(gc) == GC_NONE) (void)start_victim(d, gc);
    const int refused = victim_of(gc) != GC_NONE ? issue_reads(d, gc) : 0;
    if (victim_of(gc) != GC_NONE) tell_invalid(d, gc, false);
    if (refused) {
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
        sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, kBusyRetryUs);
        return (qlmError)1;
    }
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
    if (victim_of(gc) != GC_NONE && !victim_settled(gc))
        sleep_until_woken(gc, t, &gc->gc_rd_need_wake_up, &gc->is_rd_thrd_sleeping, 0);
    return NO_ERROR;
}

namespace {

void read_step(qlm_mul_drv *d, gc_t *gc)
{
    switch (qlm_sync_fetch(&gc->rd_thrd_state)) {
    case GC_0_INIT:
        qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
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
    gc_t *gc = gc_of(d);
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

int gc_write_process(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    gc_t *gc = gc_of(d);
    qlm_blk_ftl_thread *t = rec(d, QLM_PRIV_THREAD_SLOT_GC_WRITE);
    linux_wake_up_interruptible(&gc->gc_thread_wait);
    qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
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
        bool did = false;
        for (gc_wr_cmd &w : gc->wr) {
            if (wr_state(w) != 2) continue;
            if (apply_write(d, gc, &w) == ERROR_ASSERT) __atomic_store_n(&gc->is_read_fail, 1u, __ATOMIC_RELAXED);
            did = true;
        }
        if (did) wake_reader(gc);
        if (!gc_held(gc) && victim_of(gc) != GC_NONE && !down(d)) {
            qlm_sync_set_32bit(&gc->wr_thrd_state, GC_6_MOVE_DATA);
            while (submit_write(d, gc) > 0) did = true;
            qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
        }
        if (qlm_sync_fetch(&gc->rd_thrd_state) == GC_99_EXIT_DONE && !writes_in_flight(gc)) break;
        if (!did) {
            // A write the device refused for room is offered again shortly.
            unsigned long f;
            linux_spin_lock_irqsave(&gc->lock, &f);
            const bool pending = victim_of(gc) != GC_NONE && gc->next_write < gc->nchunks &&
                                 gc->chunks[gc->next_write].state == GC_CH_READ && !gc_held(gc);
            linux_spin_unlock_irqrestore(&gc->lock, f);
            sleep_until_woken(gc, t, &gc->gc_wr_need_wake_up, &gc->is_wr_thrd_sleeping, pending ? kBusyRetryUs : 0);
        }
    }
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
// The sealed user block with the highest share of released space, and that
// share (of 1024).
xt_u32 best_victim(qlm_mul_drv *drive, xt_u64 *ratio_out)
{
    gc_t *gc = gc_of(drive);
    mim_mem_id_t *t = drive->gpmem_id;
    if (!gc || !t) return GC_NONE;
    xt_u32 best = GC_NONE;
    xt_u64 best_ratio = 0;
    for (xt_u32 b = 2; b < limit_of(drive) && b < MIM_MAX_MEM_ID; b++) {
        const mim_param_t p = mim_param_get(drive, b);
        const mim_param_not_power_safe_t &q = t->param_nps[b];
        if (p.state != MIM_SEALED_MEM_ID || p.stream >= 3 || qlm_atomic_read(&q.seal) != SEAL_DONE || queued(gc, b))
            continue;
        if (!qlm_atomic_read(&q.size) && !fm_get_footer(drive, b)) continue;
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
    gc_t *gc = drive ? gc_of(drive) : nullptr;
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
    gc_t *gc = gc_of(a->d);
    return (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != a->freed_before || !gc_can_reclaim(a->d);
}
}  // namespace

xt_u32 gc_wait_for_room(qlm_mul_drv *drive, xt_u64 timeout_us)
{
    gc_t *gc = drive ? gc_of(drive) : nullptr;
    if (!gc || !gc->is_gc_init_done) return 0;
    room_arg a{drive, (xt_u32)qlm_atomic_read(&gc->dealloc_cnt)};
    // Counted before the engine is told, so that its writer, woken, moves
    // without waiting for credit.
    __atomic_add_fetch(&gc->room_waiters, 1u, __ATOMIC_RELEASE);
    // The engine may be asleep until its next trigger check: it is told.
    gc_thread_wake_up(drive, gc, 3);
    (void)qlm_thread_wait_event_timeout_us(&gc->room_wait, room_cond, &a, timeout_us);
    __atomic_sub_fetch(&gc->room_waiters, 1u, __ATOMIC_RELEASE);
    return (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != a.freed_before;
}

xt_u32 gc_free_count(qlm_mul_drv *drive)
{
    rvn_room r{};
    (void)rvn_stream_room(dev_of(drive), 0, ~0ull, &r);
    gc_t *gc = gc_of(drive);
    const xt_u32 keep = gc ? __atomic_load_n(&gc->free_reserve, __ATOMIC_RELAXED) : 0;
    if (gc && r.free_sblocks < __atomic_load_n(&gc->lowest_free, __ATOMIC_RELAXED))
        __atomic_store_n(&gc->lowest_free, r.free_sblocks, __ATOMIC_RELAXED);
    return r.free_sblocks > keep ? r.free_sblocks - keep : 0;
}

void gc_set_free_reserve(qlm_mul_drv *drive, xt_u32 n)
{
    // Set once the throttle already counts with the published engine.
    if (gc_t *gc = drive ? gc_of(drive) : nullptr) __atomic_store_n(&gc->free_reserve, n, __ATOMIC_RELAXED);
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

gc_t *gc_engine_new(qlm_mul_drv *drive, xt_u32 stream, xt_u32 slot)
{
    if (!drive) return nullptr;
    auto *gc = static_cast<gc_t *>(qlm_vmalloc(sizeof(gc_t)));
    if (!gc) return nullptr;
    qlm_memset(gc, 0, sizeof *gc);
    gc->param = static_cast<gc_param_t *>(qlm_vmalloc(GC_DEALLOC_FIFO * sizeof(gc_param_t)));
    gc->q = static_cast<gc_fifos *>(qlm_vmalloc(sizeof(gc_fifos)));
    gc->slot_buf = static_cast<xt_u8 *>(qlm_vmalloc((size_t)GC_SLOTS * GC_SLOT_BYTES + (size_t)GC_WR_CMDS * kCmdBytes));
    gc->meta_buf = static_cast<xt_u8 *>(qlm_vmalloc(2 * BLK_META_UNIT));
    if (!gc->param || !gc->slot_buf || !gc->q || !gc->meta_buf) {
        // Nothing half built is left behind.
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
    fifo_reset(&gc->q->candidate_fifo, gc->q->candidate_fifo_array, GC_CANDIDATE_FIFO);
    fifo_reset(&gc->q->deallocate_pending_fifo, gc->q->deallocate_pending_fifo_array,
               drive->fast_cycle_mode ? 55 : (drive->num_block && drive->num_block < GC_DEALLOC_FIFO ? drive->num_block
                                                                                                    : GC_DEALLOC_FIFO));
    fifo_reset(&gc->q->slot_fifo, gc->q->slot_fifo_array, GC_SLOTS);
    for (xt_u32 i = 0; i < GC_SLOTS; i++) (void)fifo_push(&gc->q->slot_fifo, i);
    gc->is_gc_init_done = 1;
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

xt_u32 gc_engine_in_flight(gc_t *gc)
{
    if (!gc) return 0;
    // The read count moves under gc->lock (issue and completion of a read).
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    xt_u32 n = gc->reads_inflight;
    linux_spin_unlock_irqrestore(&gc->lock, f);
    for (const gc_wr_cmd &w : gc->wr) n += wr_state(w) != 0;
    return n;
}

namespace {

// The victim, with nothing of it in flight, is given back sealed with what
// was not moved (its chunks read but not written free their buffers); a
// program-error block stays marked for the next start. The victim or GC_NONE.
xt_u32 give_back_victim(qlm_mul_drv *drive, gc_t *gc)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gc->lock, &f);
    const xt_u32 v = victim_of(gc);
    for (xt_u32 i = 0; i < gc->nchunks; i++) {
        gc_chunk &c = gc->chunks[i];
        if (c.slot == GC_NONE) continue;
        (void)fifo_push(&gc->q->slot_fifo, c.slot);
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
    if (!drive || !gc || !read_failed(gc) || gc_engine_in_flight(gc)) return 0;
    const xt_u32 v = give_back_victim(drive, gc);
    if (v != GC_NONE)
        rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: blk %u kept with its data, the engine holds after a failed read\n",
                "gc_stop", v);
    return 1;
}

xt_u32 gc_engine_give_up(qlm_mul_drv *d, gc_t *gc, qlmError *rc)
{
    *rc = NO_ERROR;
    if (!d || !gc) return GC_PASS_DONE;
    apply_completed_writes(d, gc, rc);
    if (gc_engine_in_flight(gc)) return GC_PASS_WAIT;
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
    if (gc_background_deallocate(d, gc) == ERROR_ASSERT) *rc = ERROR_ASSERT;
    if (*rc == ERROR_ASSERT || down(d)) return GC_PASS_DONE;
    return gc->q->deallocate_pending_fifo.m_cnt ? GC_PASS_RETRY : GC_PASS_DONE;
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
    if (victim_of(gc) != GC_NONE && !down(d)) {
        qlm_sync_set_32bit(&gc->wr_thrd_state, GC_6_MOVE_DATA);
        int sent;
        while ((sent = submit_write(d, gc)) > 0) {
        }
        qlm_sync_set_32bit(&gc->wr_thrd_state, GC_1_IDLE);
        // Every command in flight is no refusal: a completion wakes the
        // engine for the next write.
        refused = sent < 0;
    }
    // Read side: emptied victims are freed, the victim's chunks are read.
    qlm_sync_set_32bit(&gc->rd_thrd_state, GC_1_IDLE);
    if (gc_background_deallocate(d, gc) == ERROR_ASSERT) *rc = ERROR_ASSERT;
    if (gc->victim != GC_NONE && victim_settled(gc)) finish_victim(d, gc);
    if (stop && gc->victim == GC_NONE) give_back_queued(d, gc);
    if (victim_of(gc) == GC_NONE && gc->q->candidate_fifo.m_cnt && !down(d)) (void)start_victim(d, gc);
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
        rvn_log(dev_of(drive), BLK_GC, PL_ERR, "%s: no memory for wear levelling\n", "gc_init");
    rvn_log(dev_of(drive), BLK_GC, PL_ACT, "%s: init_done %d, memory used in gc %u\n", "gc_init", 1,
            (unsigned)(sizeof(gc_t) + GC_DEALLOC_FIFO * sizeof(gc_param_t) + GC_SLOTS * GC_SLOT_BYTES +
                       GC_WR_CMDS * kCmdBytes));
    return NO_ERROR;
}

qlmError gc_start(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_of(drive) : nullptr;
    if (!gc) return ERROR_INVALID_PARAM;
    rvn_log(dev_of(drive), BLK_GC, PL_LOG, "gc thread start\n");
    queue_disaster_victims(drive, gc);
    qlmError rc = start_thread(drive, gc, QLM_PRIV_THREAD_SLOT_GC_WRITE, gc_write_process, "qlm_gc_write%d");
    if (rc == NO_ERROR) rc = start_thread(drive, gc, QLM_PRIV_THREAD_SLOT_GC_READ, gc_read_process, "qlm_gc_read%d");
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
    gc_t *gc = drive ? gc_of(drive) : nullptr;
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
    gc_t *gc = drive ? gc_of(drive) : nullptr;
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
    gc_t *gc = drive ? gc_of(drive) : nullptr;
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
        for (xt_u32 s = 0; !threads_done(gc) && !qlm_drive_frozen(drive); s++) {
            gc_thread_wake_up(drive, gc, 2);
            (void)qlm_thread_wait_event_timeout(&gc->gc_thread_wait, threads_done, gc, (long)linux_get_hz());
            if (s + 1 == kStopHangReportS) {
                rvn_log(dev, BLK_PF, PL_ACT, "%s, line: %d\n", "gc_stop_gc_thread", __LINE__);
                gc_debug_print(drive, gc);
                qlm_hw_hang_do_detection(drive);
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
        rvn_log(dev, BLK_GC, PL_ACT, "gc: %u superblocks freed, %lld chunks moved, fewest free superblocks %u\n",
                (unsigned)qlm_atomic_read(&gc->dealloc_cnt), (long long)qlm_atomic64_read(&gc->total_write_lba),
                __atomic_load_n(&gc->lowest_free, __ATOMIC_RELAXED));
    }
    return NO_ERROR;
}

void gc_free_engines(qlm_mul_drv *drive)
{
    gc_t *gc = drive ? gc_of(drive) : nullptr;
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
    return gc_free_count(drive) < gc->idle_gc_threshold && qlm_sync_fetch(&gc->bg) &&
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
        if (const xt_u32 st = wr_state(w))
            rvn_log(dev, BLK_GC, PL_ACT, "write cmd %d: state %u status %d chunks %u first %u\n", (int)(&w - gc->wr),
                    st, (int)w.status, w.n, w.chunk[0]);
    if (!gc->q->deallocate_pending_fifo.m_cnt) {
        rvn_log(dev, BLK_GC, PL_ACT, "no pending deallocate mem_id\n");
        return;
    }
    rvn_log(dev, BLK_GC, PL_ACT, "deallocate_pending_fifo count %d\n", (int)gc->q->deallocate_pending_fifo.m_cnt);
    for (xt_u32 k = 0; k < gc->q->deallocate_pending_fifo.m_cnt; k++) {
        const xt_u32 b = gc->q->deallocate_pending_fifo.m_array[fifo_index(&gc->q->deallocate_pending_fifo, k)];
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
    gc_t *gc = drive ? gc_of(drive) : nullptr;
    const qlmError rc = gc_insert_candidate_blk(drive, gc, blk);
    if (rc == NO_ERROR) gc_thread_wake_up(drive, gc, 1);
    return rc;
}
