// The start after a power failure (see pf_recovery.h).
#include "pf_recovery.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "blk_table.h"
#include "data_mover.h"
#include "early_l2p.h"
#include "fifo.h"
#include "flat_map.h"
#include "flex_pf_recovery.h"
#include "flex_pf_replay.h"
#include "fm_save.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_tree.h"
#include "maplog_scanner.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_gc.h"
#include "mpage_load.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "mpage_trim.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u32 USER_STREAMS = 3;
// A unit's halves are 2,060 bytes: a header offset (4-byte words) of 515 is
// the last within one. The field's all-ones value is no offset but a mark.
constexpr xt_u32 kHalfHeaderWords = 515;
constexpr xt_u32 kCcpOffMark = 1023;

xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }
bool down(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr); }
xt_u64 tag40(const void *p)
{
    xt_u64 w = 0;
    std::memcpy(&w, p, sizeof w);
    return w & 0xFFFFFFFFFFull;
}
bool flex(const qlm_mul_drv *d) { return d->fmap_size == 4 || d->fmap_size == 8; }
xt_u32 per_page(qlm_mul_drv *d) { return l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size); }

void data_loss(qlm_mul_drv *d, const char *fn, xt_u64 pba, qlmError st)
{
    rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, data loss in PBA: 0x%llx (%d)\n", fn, (unsigned long long)pba, (int)st);
    qlm_atomic_set(&d->delay_data_loss, 1);
}

mentry slot_loc(qlm_mul_drv *d, xt_u32 sbid, xt_u32 slot, xt_u32 half)
{
    mentry e{};
    e.pba = rvn_get_sys_pba(dev_of(d), sbid, slot) & PBA_NONE;
    e.ep_idx = half & 1;
    return e;
}

// A system read that ended in a loss: a media error, or a read the device
// layer never answered.
bool sys_read_lost(qlmError st) { return st == ERROR_MEDIA_ERROR || st == ERROR_TIMEOUT; }
// A summary page's tag: a summary, or a sealed block's last one.
bool is_sumry_tag(xt_u64 tag) { return tag == SUMRY_HEADER_MAGIC || tag == LST_SUMRY_HEADER_MAGIC; }

void log_time(qlm_mul_drv *d, const char *what, xt_u64 t0)
{
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s Total_time: %llu\n", what, (unsigned long long)(qlm_gettimeus() - t0));
}

// ---------------------------------------------------------------------------
// The system band.
// ---------------------------------------------------------------------------

// Reads the summary of one section; 1 when the slot holds a summary.
xt_u32 read_sumry(qlm_mul_drv *d, xt_u32 sbid, xt_u32 slot, qlm_mpage_sumry_t *sum, bool *lost)
{
    const xt_u64 pba = rvn_get_sys_pba(dev_of(d), sbid, slot) & PBA_NONE;
    std::memset(sum, 0xFF, sizeof *sum);
    const qlmError st = fm_read_sys_sync(d, pba, sum);
    // A summary that does not read (a media error, or a read the device
    // layer never answered) ends the block's scan as a loss, not as its end.
    if (sys_read_lost(st)) {
        data_loss(d, "read_sumry", pba, st);
        *lost = true;
        return 0;
    }
    if (st != NO_ERROR) return 0;
    return is_sumry_tag(tag40(sum)) ? 1 : 0;
}

// The slots of an open section one by one, from `slot` until one holds
// nothing the band writes.
void scan_open_section(qlm_mul_drv *d, xt_u32 sbid, xt_u32 slot, xt_u32 end, void *page)
{
    for (; slot < end && !down(d); slot++) {
        if (sys_is_sumry_slot(slot)) return;
        sys_slot_read req{d, page, sbid, slot, rvn_get_sys_pba(dev_of(d), sbid, slot) & PBA_NONE};
        std::memset(page, 0xFF, SYS_SLOT_BYTES);
        if (!submit_4k_mpage_read_cb(fm_read_sys_sync(d, req.pba, page), &req)) return;
    }
}

// Slots of an open system block that were programmed: those before the
// device layer's append point. A read of a slot past it is never answered.
xt_u32 programmed_slots(qlm_mul_drv *d, xt_u32 sbid, xt_u32 size)
{
    const xt_u8 dev = dev_of(d);
    const xt_u64 ap = blk_ftl_get_append_point(dev, sbid) & PBA_NONE;
    xt_u32 n = 0;
    while (n < size && rvn_compare_pba(dev, rvn_get_sys_pba(dev, sbid, n) & PBA_NONE, ap) < 0) n++;
    return n;
}

// The open system block: section by section, its summaries while they
// read, then the slots after the last summary.
qlmError scan_open_sys_block(qlm_mul_drv *d, xt_u32 sbid, qlm_mpage_sumry_t *sum, void *page)
{
    const char *fn = "scan_system_band";
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 size = programmed_slots(d, sbid, (xt_u32)qlm_atomic_read(&t->param_nps[sbid].size));
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s %s sblock: %d seq: %d last slot: %d\n", fn, "open", (int)sbid,
            (int)t->ps.param[sbid].open_sequence_number, (int)size);
    bool lost = false;
    for (xt_u32 first = 0; first < size && !down(d); first += SUMRY_SECTION_SLOTS) {
        const xt_u32 at = first + SUMRY_DATA_SLOTS;
        if (at < size && read_sumry(d, sbid, at, sum, &lost)) {
            const qlmError rc = pf_apply_sumry(d, sbid, first, sum);
            if (rc != NO_ERROR) return rc;
            continue;
        }
        if (!lost) scan_open_section(d, sbid, first, size, page);
        break;
    }
    return down(d) ? ERROR_ASSERT : NO_ERROR;
}

// ---------------------------------------------------------------------------
// The sealed system blocks: a read thread and a parser thread.
// ---------------------------------------------------------------------------

// The waits of the scan's threads sleep until woken; this is their safety
// net (and how often the parser looks whether the oldest read is overdue).
constexpr long kSumryTickMs = 100;
constexpr xt_u64 kSumryRetryUs = 100;   // a refused summary read is submitted again
constexpr xt_u32 kSumryRing = SUMRY_READS_IN_FLIGHT;
static_assert((kSumryRing & (kSumryRing - 1)) == 0);

qlm_blk_ftl_thread *sumry_rec(qlm_mul_drv *d, xt_u32 slot) { return &d->priv_thrds->thread_array[slot]; }
qlm_blk_ftl_thread *read_rec(sealed_sys_strm_ctx_t *c) { return sumry_rec(c->drive, QLM_PRIV_THREAD_SLOT_SUMRY_READ); }
qlm_blk_ftl_thread *parser_rec(sealed_sys_strm_ctx_t *c)
{
    return sumry_rec(c->drive, QLM_PRIV_THREAD_SLOT_SUMRY_PARSER);
}

xt_u32 ring_count(sealed_sys_strm_ctx_t *c)
{
    unsigned long f;
    linux_spin_lock_irqsave(&c->fifo_lock, &f);
    const xt_u32 n = c->sumry_reads->buff_fifo_mgr.m_cnt;
    linux_spin_unlock_irqrestore(&c->fifo_lock, f);
    return n;
}

int sumry_init_done(void *arg)
{
    return qlm_atomic_read(&static_cast<sealed_sys_strm_ctx_t *>(arg)->init_done) || linux_kthread_should_stop();
}

// Both threads give up the CPU for 1 ms every 100 passes once they have run
// a second without a pause.
void sumry_thrd_yield(xt_u32 pass, xt_u64 *rest)
{
    if (pass % 100 || qlm_gettimeus() - *rest <= 1000000) return;
    qlm_msleep(1);
    *rest = qlm_gettimeus();
}

// The read thread issues no more reads.
bool read_thrd_stop(sealed_sys_strm_ctx_t *c)
{
    return down(c->drive) || linux_kthread_should_stop() || qlm_atomic_read(&c->drive->delay_data_loss) ||
           qlm_atomic_read(&c->work_done) == sumry_parsng_thrd_done;
}
int ring_room_or_stop(void *arg)
{
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    return ring_count(c) < kSumryRing || read_thrd_stop(c);
}

// The parser has work: the oldest read has ended, or nothing is left to
// come; or it must stop.
int parser_has_work(void *arg)
{
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    if (down(c->drive) || linux_kthread_should_stop()) return 1;
    const bool issued_all = qlm_atomic_read(&c->work_done) != 0;
    sumry_read_mgr *m = c->sumry_reads;
    unsigned long f;
    linux_spin_lock_irqsave(&c->fifo_lock, &f);
    const xt_u32 n = m->buff_fifo_mgr.m_cnt;
    const bool head_done = n && m->entry[fifo_peek(&m->buff_fifo_mgr)].cmpltn_flag != SUMRY_READ_PENDING;
    linux_spin_unlock_irqrestore(&c->fifo_lock, f);
    return head_done || (issued_all && !n);
}

int both_stopped(void *arg)
{
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    return qlm_atomic_read(&read_rec(c)->state) == QLM_THRD_STOPPED &&
           qlm_atomic_read(&parser_rec(c)->state) == QLM_THRD_STOPPED;
}
int reads_ended(void *arg)
{
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    return qlm_atomic_read(&c->refs) == 1 || down(c->drive);
}

// The end of entry `idx`'s read: it takes how the read ended, the parser is
// woken, and the read's hold on the context goes.
void end_sumry_read(sealed_sys_strm_ctx_t *c, xt_u32 idx, xt_u64 state, qlmError status)
{
    sumry_read_mgr_elem *e = &c->sumry_reads->entry[idx];
    unsigned long f;
    linux_spin_lock_irqsave(&c->fifo_lock, &f);
    e->cmpltn_flag = state;
    e->status = status;
    qlm_atomic_inc(&c->sumry_parser_thrd_wakeup);
    linux_spin_unlock_irqrestore(&c->fifo_lock, f);
    linux_wake_up(&parser_rec(c)->wait);
    // The scan may wait for the reads it left in flight (it looks again
    // after its tick: this wake comes before the hold goes).
    linux_wake_up(&c->scan_wait);
    sealed_sys_strm_ctx_put(c);
}

// The summary number of a summary the parser takes: the next one of its
// block, or 0 at the start of a block; any other is logged and passed over.
void check_sumry_num(sealed_sys_strm_ctx_t *c, const sumry_read_mgr_elem *e)
{
    const char *fn = "parse_sumry_buff";
    qlm_mul_drv *d = c->drive;
    const xt_u32 num = get_sumry_num_in_header(d, e->buff);
    if (num == c->g_sumry_num) {
        c->g_sumry_num = num + 1;
        return;
    }
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s sbid: %d sumry_num: %d g_sumry_num: %d\n", fn, (int)e->sbid, (int)num,
            (int)c->g_sumry_num);
    if (num == 0) {
        c->g_sumry_num = 1;
        return;
    }
    rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s summary num is incorrect\n", fn);
    c->g_sumry_num++;
}

// A page that takes what only the card's buffer held keeps the location
// it loaded from (whose unit its next write releases) and waits on the hot
// block's list to be written again.
qlmError requeue_page(qlm_mul_drv *d, qlm_mpage *page, xt_u32 sbid, xt_u32 offset, xt_u64 od)
{
    unsigned long zf = 0;
    (void)map_radix_zone_lock(d, page->header.zone_index, ZONE_LOCK, &zf, nullptr);
    page->header.sbid = sbid & 0x3FFF;
    page->header.offset = offset & 0x3FFFFFF;
    // A page already queued (a second copy in the unit, or a trim over a
    // page the unit gave) keeps its list links, which share these words.
    if (!page->header.is_dirty) {
        page->tail.od_pba[0] = 0;
        page->tail.od_pba[1] = od;
    }
    const xt_u32 owner = newest_open_hot(d);
    int rc = NO_ERROR;
    if (owner != MIM_NONE) rc = mpage_mark_dirty(d, page, owner, nullptr);
    (void)map_radix_zone_lock(d, page->header.zone_index, ZONE_UNLOCK, &zf, nullptr);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? ERROR_ASSERT : NO_ERROR;
}

// The page of a zone-relative first LBA in memory: a radix page never
// saved (its slot empty after the load) is made now.
qlm_mpage *resident_page(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start)
{
    if (flex(d)) return get_mpage(d, zone, lba_start, 1);
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    const xt_u32 idx = lba_start / per_page(d);
    if (!leaf || idx >= ROUTE_PRIMARY_SLOTS || l2p_slot_on_media(leaf[idx])) return nullptr;
    if (reinterpret_cast<uintptr_t>(leaf[idx]) < 4096 || leaf[idx] == reinterpret_cast<qlm_mpage *>(~uintptr_t(0))) {
        leaf[idx] = qlm_mpage_alloc(d, zone, idx * per_page(d), nullptr);
        d->l2pmap_ctx->tot_mpage_alloc++;
    }
    return leaf[idx];
}

// The pages of a trim-range page that only the card's buffer held: every
// page it covers whole loses its entries now, as its read-back would.
qlmError apply_buffered_trim(qlm_mul_drv *d, const qlm_trim_mpage *tp, mentry at)
{
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u64 first = tp->entry[0].content, len = tp->entry[1].content;
    const xt_u64 end = first + len > m->virt_cap ? m->virt_cap : first + len;
    const xt_u32 pp = per_page(d);
    for (xt_u64 lba = first; lba < end;) {
        const xt_u32 zone = (xt_u32)(lba / m->lba_per_zone);
        const xt_u64 zstart = (xt_u64)zone * m->lba_per_zone;
        const xt_u64 pstart = zstart + (lba - zstart) / pp * pp;
        xt_u64 pend = pstart + pp;
        if (pend > zstart + get_zone_lba_num(d, zone)) pend = zstart + get_zone_lba_num(d, zone);
        qlm_mpage *page = pstart >= first && pend <= end ? resident_page(d, zone, (xt_u32)(pstart - zstart)) : nullptr;
        if (page) {
            const xt_u32 sb = (xt_u32)page->header.sbid, off = (xt_u32)page->header.offset;
            const xt_u64 od = page->tail.od_pba[1];
            const qlmError st = mpage_trim_rd_cb_setup(d, page, tp, at);
            if (st == NO_ERROR) pf_reset_non_cover_page(d, page);
            if (st == NO_ERROR && requeue_page(d, page, sb, off, od) != NO_ERROR) return ERROR_ASSERT;
        }
        lba = pend;
    }
    return NO_ERROR;
}

// The system-stream unit the power cut left only in the card's buffer: the
// newest copies of its map pages and its trims go into the loaded map.
qlmError recover_last_sumry_buffer(qlm_mul_drv *d)
{
    const xt_u8 dev = dev_of(d);
    const void *buf = nullptr;
    xt_u64 pba = 0;
    const xt_u32 n = rvn_pf_mpage_buf(dev, &buf, &pba);
    if (!n || !d->l2pmap_ctx) return NO_ERROR;
    const xt_u32 sbid = rvn_pba2sbid(dev, pba & PBA_NONE), slot0 = sys_slot_of(d, pba & PBA_NONE);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sbid: %d, slot: %d, pages: %d\n", "recover_last_sumry_buffer", (int)sbid,
            (int)slot0, (int)n);
    // A flex map's pages took the unit at the load, before they were
    // reconciled with each other (flex_pf_take_buffered_unit).
    if (flex(d)) return NO_ERROR;
    for (xt_u32 i = 0; i < n; i++)
        for (xt_u32 h = 0; h < 2; h++) {
            const xt_u8 *p = static_cast<const xt_u8 *>(buf) + (xt_u64)i * SYS_SLOT_BYTES + h * SYS_UNIT_BYTES;
            const xt_u64 t = tag40(p);
            const mentry at = slot_loc(d, sbid, slot0 + i, h);
            rvn_log(dev, BLK_PF, PL_LOG, "%s, page %d.%d: tag 0x%llx at 0x%llx\n", "recover_last_sumry_buffer", (int)i,
                    (int)h, (unsigned long long)t, (unsigned long long)at.data);
            if (t == MPG_TRIM_HDR_MAGIC) {
                if (apply_buffered_trim(d, reinterpret_cast<const qlm_trim_mpage *>(p), at) != NO_ERROR)
                    return ERROR_ASSERT;
                continue;
            }
            if (t != MPAGE_HEADER_MAGIC) continue;
            const auto *mp = reinterpret_cast<const qlm_mpage *>(p);
            if (mp->header.zone_index >= d->l2pmap_ctx->valid_zone_num) continue;
            qlm_mpage *page = resident_page(d, mp->header.zone_index, (xt_u32)mp->header.LBA_start);
            if (!page || page->header.LBA_start != mp->header.LBA_start) continue;
            const xt_u32 sb = (xt_u32)page->header.sbid, off = (xt_u32)page->header.offset;
            const xt_u64 od = page->tail.od_pba[1];
            unsigned long zf = 0;
            (void)map_radix_zone_lock(d, mp->header.zone_index, ZONE_LOCK, &zf, nullptr);
            pf_take_page_copy(page, mp);
            (void)map_radix_zone_lock(d, mp->header.zone_index, ZONE_UNLOCK, &zf, nullptr);
            // What the replay rebuilds is taken from the newer copy.
            pf_reset_non_cover_page(d, page);
            if (requeue_page(d, page, sb, off, od) != NO_ERROR) return ERROR_ASSERT;
        }
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// The user blocks.
// ---------------------------------------------------------------------------

struct replay_blk {
    xt_u32 sid, seq, stream;
};

// Equal numbers keep their order.
void sort_by_seq(replay_blk *b, xt_u32 n)
{
    std::stable_sort(b, b + n, [](const replay_blk &x, const replay_blk &y) { return x.seq < y.seq; });
}

// The replay gives up the CPU for a moment once a millisecond.
void replay_yield(usr_recvr_ctx *c)
{
    const xt_u64 now = qlm_gettimeus();
    if (now < c->prev_yield_time || now - c->prev_yield_time > 1000) {
        qlm_usleep(30);
        c->prev_yield_time = qlm_gettimeus();
    }
}

// One (LBA, chunk): decided and installed alone, or through a flex map's
// group.
void replay_lba(usr_recvr_ctx *c, xt_u64 lba, mentry e)
{
    if (c->rc != NO_ERROR) return;
    if (flex(c->qlm_mdrv)) {
        c->rc = flex_pf_update_l2p(c->qlm_mdrv, &c->grp, lba, e);
        return;
    }
    const qlmError rc = qlm_pf_do_update(c->qlm_mdrv, lba, e, c->seq, c->stream);
    if (rc == 1) c->applied++;
    else if (rc == NO_ERROR) c->skipped++;
    else c->rc = rc;
}

// The end of one block's replay: a flex group still pending is installed.
qlmError replay_blk_done(usr_recvr_ctx *c, qlmError rc)
{
    if (rc == NO_ERROR) rc = c->rc;
    if (rc == NO_ERROR && flex(c->qlm_mdrv)) rc = flex_issue_pending_update(c->qlm_mdrv, &c->grp);
    c->applied += c->grp.applied;
    c->skipped += c->grp.skipped;
    c->grp.applied = c->grp.skipped = 0;
    return rc;
}

void log_replayed(qlm_mul_drv *d, const usr_recvr_ctx *c, xt_u32 sid, bool open)
{
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, %s sbid: %d, stream: %d, seq: %d, applied: %llu, skipped: %llu\n",
            "qlm_pf_replay_user_blocks", open ? "open" : "sealed", (int)sid, (int)c->stream, (int)c->seq,
            (unsigned long long)c->applied, (unsigned long long)c->skipped);
}

}  // namespace

void usr_recvr_ctx_init(usr_recvr_ctx *c, qlm_mul_drv *d, xt_u32 seq, xt_u32 stream)
{
    *c = usr_recvr_ctx{};
    c->qlm_mdrv = d;
    c->seq = seq;
    c->stream = stream;
    c->rc = NO_ERROR;
    c->prev_yield_time = qlm_gettimeus();
    flex_pf_group_init(&c->grp, seq, stream);
}

qlmError pf_cmp_and_update_l2p(usr_recvr_ctx *c, rb_mentry *run, const mlog_entry *ml)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    mentry m;
    m.data = ml->map_entry;
    const xt_u32 nr = m.nr_extra_lba;
    m.nr_extra_lba = 0;
    for (xt_u32 i = 0; i <= nr; i++) {
        if (l2p_map_general_check(d, ml->lba + i) != NO_ERROR) break;
        // A stored chunk is at least one 16-byte unit: a length of 0 names
        // none, and the chunks after it lie where the lengths no longer tell.
        if (!m.comp_len) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, chunk %d of %d has no length\n", "pf_cmp_and_update_l2p",
                    (unsigned long long)ml->lba, (int)i, (int)nr + 1);
            rcvy_set_delay_data_loss(d, "a map-log run with a chunk of no length");
            break;
        }
        replay_lba(c, ml->lba + i, m);
        if (c->rc != NO_ERROR) return c->rc;
        if (i < nr) {
            qlmError st = NO_ERROR;
            m = chunk_after(dev_of(d), m, run->len[i], &st);
            if (st != NO_ERROR) return st;
        }
        replay_yield(c);
    }
    return NO_ERROR;
}

qlmError update_l2p_map(usr_recvr_ctx *c, const qlm_b2n_mlog *buf)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    const char *fn = "update_l2p_map";
    if (!buf || !buf->m_buf) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, mlog is NULL\n", fn);
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    const xt_u32 mx = flex(d) ? 67 : 64;
    alignas(8) xt_u8 raw[256];
    auto *run = reinterpret_cast<rb_mentry *>(raw);
    xt_u32 cl = 0;
    for (xt_u32 k = 0; k < buf->mlog_off; k++) {
        const mlog_entry *e = &buf->m_buf[k];
        if (e->map_entry == MLOG_PAD_MAP_ENTRY) continue;
        run->entry.data = e->map_entry;
        const xt_u32 nr = run->entry.nr_extra_lba;
        if (nr > mx) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, mentry: <0x%llx, %d, %d>, extra: %d\n", fn,
                    (unsigned long long)e->lba, (unsigned long long)run->entry.pba, (int)run->entry.ep_idx,
                    (int)run->entry.ccp_off, (int)nr);
            return QLM_BLK_ASSERT(d, ID_GEN);
        }
        if (cl + nr > buf->clen_off) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, extra: %d, clen: <%d, %d>\n", fn,
                    (unsigned long long)e->lba, (int)nr, (int)cl, (int)buf->clen_off);
            return QLM_BLK_ASSERT(d, ID_GEN);
        }
        std::memcpy(run->len, buf->c_buf + cl, nr);
        cl += nr;
        // A run the drive padded (its LBA all ones) maps nothing.
        if ((e->lba & 0xFFFFFFFFFFull) == 0xFFFFFFFFFFull) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s invalid_lba added due to padding\n", fn);
            continue;
        }
        const qlmError rc = pf_cmp_and_update_l2p(c, run, e);
        if (rc != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

qlmError qlm_recover_sealed_do_work(usr_recvr_ctx *c, xt_u32 sid)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    qlmError err = NO_ERROR;
    // A thread that asserts in the walk ends there: its unwinding frees the
    // scanner. Otherwise it is freed below, never from a destructor (the
    // free may wait, and assert).
    std::unique_ptr<maplog_scanner, qlmError (*)(maplog_scanner *)> held(alloc_maplog_scanner(d, sid, &err),
                                                                         free_maplog_scanner);
    maplog_scanner *s = held.get();
    if (!s) {
        // The block's metadata does not read: its data is lost to the map.
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, sbid: %d, no map log (%d)\n", "qlm_pf_recover_seal", (int)sid, (int)err);
        qlm_atomic_set(&d->delay_data_loss, 1);
        return err == ERROR_ASSERT ? err : NO_ERROR;
    }
    qlmError rc = NO_ERROR;
    for (xt_u32 end = 0; !end && rc == NO_ERROR && c->rc == NO_ERROR;) {
        ml_scan_ret r{};
        rc = s->get_cur_mlog_entry(s, &r);
        if (rc != NO_ERROR || r.end) break;
        if (r.ml_entry.map_entry != MLOG_PAD_MAP_ENTRY) {
            mentry e;
            e.data = r.ml_entry.map_entry;
            replay_lba(c, r.ml_entry.lba, e);
        }
        rc = s->move_next(s, &end);
    }
    (void)free_maplog_scanner(held.release());
    if (rc == ERROR_MEDIA_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, sbid: %d, map log cut by a media error\n", "qlm_pf_recover_seal", (int)sid);
        qlm_atomic_set(&d->delay_data_loss, 1);
        rc = NO_ERROR;
    }
    return replay_blk_done(c, rc);
}

qlmError qlm_recover_sealed(usr_recvr_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    pf_seal_usr_block_fifo *f = c->seal_usr_fifo;
    qlmError rc = NO_ERROR;
    while (rc == NO_ERROR && f) {
        if (down(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit because SR/assert\n", "qlm_recover_sealed");
            return ERROR_ASSERT;
        }
        unsigned long fl = 0;
        qlm_spin_lock(&f->fifo_lock, &fl);
        const xt_u32 k = f->next < f->cnt ? f->next++ : ~0u;
        qlm_spin_unlock(&f->fifo_lock, fl);
        if (k == ~0u) break;
        const xt_u32 sid = f->blocks[k];
        const mim_mem_id_t *t = d->gpmem_id;
        const xt_u32 seq = t->ps.param[sid].open_sequence_number, stream = (xt_u32)t->ps.param[sid].stream;
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, worker thread %d, get seal_candi_index %d, sbid %d\n",
                "qlm_recover_sealed", (int)c->thrd_id, (int)k, (int)sid);
        usr_recvr_ctx blk;
        usr_recvr_ctx_init(&blk, d, seq, stream);
        blk.thrd_id = c->thrd_id;
        rc = qlm_recover_sealed_do_work(&blk, sid);
        log_replayed(d, &blk, sid, false);
        c->applied += blk.applied;
        c->skipped += blk.skipped;
    }
    if (rc != NO_ERROR) rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit status: %d\n", "qlm_recover_sealed", (int)rc);
    return rc;
}

qlmError qlm_pf_recover_seal(qlm_mul_drv *d)
{
    rebuild_t *r = d->gmap.rebuild;
    mim_mem_id_t *t = d->gpmem_id;
    if (!r || !t) return QLM_BLK_ASSERT(d, ID_GEN);
    const xt_u32 nseal = r->seal_fifo.m_cnt;
    // Held by the stack: a thread that asserts during the replay ends
    // there, and its unwinding frees them.
    std::vector<replay_blk> blks(nseal + 1);
    xt_u32 n = 0;
    for (xt_u32 k = 0; k < nseal; k++) {
        const xt_u32 b = r->seal_fifo.m_array[fifo_index(&r->seal_fifo, k)];
        const xt_u32 s = (xt_u32)t->ps.param[b].stream;
        // A block inside its stream's cover range has every map update in
        // the map pages already.
        if (s >= USER_STREAMS || is_scr_block(d, b)) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, block in scr: <%d, %d, %d>\n", "qlm_pf_recover_seal", (int)b,
                    (int)s, (int)t->ps.param[b].open_sequence_number);
            continue;
        }
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, block not in scr <%d, %d, %d>\n", "qlm_pf_recover_seal", (int)b,
                (int)s, (int)t->ps.param[b].open_sequence_number);
        blks[n++] = {b, t->ps.param[b].open_sequence_number, s};
    }
    sort_by_seq(blks.data(), n);
    std::vector<xt_u32> order(n + 1);
    for (xt_u32 k = 0; k < n; k++) order[k] = blks[k].sid;
    pf_seal_usr_block_fifo fifo{order.data(), n, 0, {}};
    __linux_spin_lock_init(&fifo.fifo_lock);
    // One worker, on the rebuild thread: the blocks go in open order.
    usr_recvr_ctx worker;
    usr_recvr_ctx_init(&worker, d, 0, 0);
    worker.seal_usr_fifo = &fifo;
    const qlmError rc = qlm_recover_sealed(&worker);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, all workers exit, done\n", "qlm_pf_recover_seal");
    return rc;
}

qlmError pf_update_l2p_by_maplog(qlm_mul_drv *d, const open_blk_scan_ctx *S)
{
    const obs_blk_log *L = &S->log;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, stream: %d, blk: %d, end_idx: %d, clen_idx: %d\n",
            "pf_update_l2p_by_maplog", (int)S->stream, (int)S->sid, (int)L->ml_cnt, (int)L->cl_cnt);
    usr_recvr_ctx c;
    usr_recvr_ctx_init(&c, d, S->seq, S->stream);
    // The block's whole rebuilt map log as one buffer.
    qlm_b2n_mlog view{};
    view.m_buf = L->ml;
    view.c_buf = L->cl;
    view.sid = S->sid;
    view.mlog_off = L->ml_cnt;
    view.clen_off = L->cl_cnt;
    mlog_entry none{};
    if (!view.m_buf) view.m_buf = &none;   // an empty log replays nothing
    // A log of single-block runs only has no CLEN bytes (nor a buffer).
    xt_u8 no_clen = 0;
    if (!view.c_buf) view.c_buf = &no_clen;
    const qlmError rc = replay_blk_done(&c, update_l2p_map(&c, &view));
    log_replayed(d, &c, S->sid, true);
    return rc;
}

qlmError pf_recover_open_usr_blks(qlm_mul_drv *d)
{
    const auto *o = static_cast<const open_blk_scan_s *>(d->obscan);
    const xt_u32 nopen = o ? o->ctx_cnt : 0;
    std::vector<const open_blk_scan_ctx *> blks;
    for (xt_u32 k = 0; k < nopen; k++) {
        const open_blk_scan_ctx *c = o->ctx[k];
        if (c->result != NO_ERROR || c->stream >= USER_STREAMS || is_scr_block(d, c->sid)) continue;
        blks.push_back(c);
    }
    std::stable_sort(blks.begin(), blks.end(),
                     [](const open_blk_scan_ctx *x, const open_blk_scan_ctx *y) { return x->seq < y->seq; });
    qlmError rc = NO_ERROR;
    for (size_t k = 0; k < blks.size() && rc == NO_ERROR && !down(d); k++) rc = pf_update_l2p_by_maplog(d, blks[k]);
    return rc;
}

namespace {

// ---------------------------------------------------------------------------
// The steps of state 14.
// ---------------------------------------------------------------------------

qlmError step_scan_open_user(qlm_mul_drv *d)
{
    // The rebuilt runs go to the metadata flusher's staging (see fm_gsd).
    qlmError rc = fm_meta_init(d);
    if (rc == NO_ERROR) rc = open_blk_scan_init(d);
    if (rc == NO_ERROR) rc = fm_queue_open_blocks_for_scan(d);
    if (rc == NO_ERROR) rc = determine_open_blk(d);
    if (rc == NO_ERROR) rc = scan_open_user_blks(d);
    if (rc == NO_ERROR) rc = open_blk_scan_wait(d, OBS_THREAD_POLLS);
    wait_for_open_user_data_scanng(d);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, scan open blocks done\n", "pf_recovery_state14");
    return rc;
}

// The early-acknowledge table from the newest sealed footer; off for a
// start that changes the capacity or recovers from a disaster (the table's
// LBAs or the footers' locations cannot be trusted then).
void restore_early_l2p(qlm_mul_drv *d)
{
    rebuild_t *r = d->gmap.rebuild;
    if (d->disaster_recovery) return early_l2p_disable(d, "disaster recovery");
    if (d->gpmem_id && d->gpmem_id->ps.chg_cap_target_cap) return early_l2p_disable(d, "capacity change pending");
    if (!r) return early_l2p_disable(d, "no start-up record");
    const xt_u32 n = r->seal_fifo.m_cnt;
    auto *sids = static_cast<xt_u32 *>(qlm_malloc((n + 1) * sizeof(xt_u32)));
    if (!sids) return early_l2p_disable(d, "no memory");
    for (xt_u32 k = 0; k < n; k++) sids[k] = r->seal_fifo.m_array[fifo_index(&r->seal_fifo, k)];
    (void)recovery_early_l2p_by_footer(d, sids, n);
    qlm_mfree(sids);
}

}  // namespace

xt_u32 out_of_range_mpage(qlm_mul_drv *d, xt_u32 zone, xt_u64 lba_start)
{
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    if (!m) return 0;
    const xt_u64 lba = (xt_u64)zone * m->lba_per_zone + lba_start;
    if (l2p_map_general_check(d, lba) != GC_LBA_OUT_OF_RANGE) return 0;
    return d->target_user_lba_cnt > lba ? 0 : 1;
}

qlmError update_radix_mpage_pba(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, mentry scan_pba)
{
    if (out_of_range_mpage(d, zone, lba_start)) return NO_ERROR;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    if (!m || zone >= m->valid_zone_num || lba_start >= m->lba_per_zone) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, <%d, 0x%x, 0x%llx>\n", "update_radix_mpage_pba", (int)zone,
                (unsigned)lba_start, (unsigned long long)scan_pba.data);
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    const xt_u32 idx = lba_start / per_page(d);
    if (!leaf || idx >= ROUTE_PRIMARY_SLOTS) return QLM_BLK_ASSERT(d, ID_GEN);
    // A radix slot holds the marked location of a page not read in yet.
    leaf[idx] = flex(d) ? reinterpret_cast<qlm_mpage *>(static_cast<uintptr_t>(scan_pba.data))
                        : l2p_location_slot(scan_pba);
    return NO_ERROR;
}

qlmError update_flex_mpage_pba(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, mentry scan_pba)
{
    if (out_of_range_mpage(d, zone, lba_start)) return NO_ERROR;
    if (!flex(d)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, flex mpage detect, zone: <%d, %d>, pba: 0x%llx, sbid: %d\n",
                "update_flex_mpage_pba", (int)zone, (int)lba_start, (unsigned long long)scan_pba.pba,
                (int)rvn_pba2sbid(dev_of(d), scan_pba.pba));
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, find flex mpage, <%d, %d>, pba: 0x%llx\n", "update_flex_mpage_pba",
            (int)zone, (int)lba_start, (unsigned long long)scan_pba.pba);
    // A flex map's primary page: the zone's routing root, as a radix page's.
    return update_radix_mpage_pba(d, zone, lba_start, scan_pba);
}

// An extended page's location goes to its slot in the zone's extended
// leaves (0 there: no page yet).
static qlmError update_ext_mpage_pba(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, mentry scan_pba)
{
    if (out_of_range_mpage(d, zone, lba_start)) return NO_ERROR;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    qlm_mpage **slot = m && zone < m->valid_zone_num && lba_start < m->lba_per_zone
                           ? get_rout_slot_ptr(d, zone, lba_start) : nullptr;
    if (!slot) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, <%d, 0x%llx, 0x%llx>\n", "flex_tr_update_mpage_pba_pf", (int)zone,
                (unsigned long long)lba_start, (unsigned long long)scan_pba.data);
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    *slot = reinterpret_cast<qlm_mpage *>(static_cast<uintptr_t>(scan_pba.data));
    return NO_ERROR;
}

qlmError flat_tr_update_mpage_pba_pf(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, mentry at)
{
    return update_radix_mpage_pba(d, zone, lba_start, at);
}

qlmError flex_tr_update_mpage_pba_pf(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, xt_u32 primary, mentry at)
{
    return primary ? update_radix_mpage_pba(d, zone, lba_start, at) : update_ext_mpage_pba(d, zone, lba_start, at);
}

qlmError parse_trim_range_sumry(qlm_mul_drv *d, xt_u64 first, xt_u64 len, mentry scan_pba)
{
    return scan_trim_range_mpage(d, first, len, TRIM_SCAN_PF, &scan_pba, 0, 0);
}

qlmError pf_apply_sumry(qlm_mul_drv *d, xt_u32 sbid, xt_u32 first_slot, const qlm_mpage_sumry_t *sum)
{
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) {
        const m_pg_sumry e = sum->entry[i];
        const mentry at = slot_loc(d, sbid, first_slot + i / 2, i);
        qlmError rc = NO_ERROR;
        if (e.type == TRIM_RANGE && i + 1 < SUMRY_ENTRIES) {
            m_pg_trim_sumry t0{}, t1{};
            t0.data = sum->entry[i].data;
            t1.data = sum->entry[i + 1].data;
            rc = parse_trim_range_sumry(d, t0.content, t1.content, at);
            i++;
        } else if (e.type == RDX_MPAGE && !flex(d)) {
            rc = update_radix_mpage_pba(d, e.zone_index, (xt_u32)e.LBA_start, at);
        } else if (e.type == FLX_MPAGE && flex(d)) {
            rc = update_flex_mpage_pba(d, e.zone_index, (xt_u32)e.LBA_start, at);
        } else if (e.type == RDX_MPAGE) {
            // A flex map's extended page.
            rc = update_ext_mpage_pba(d, e.zone_index, (xt_u32)e.LBA_start, at);
        }
        if (rc != NO_ERROR) return rc;
    }
    // The newest summary's cover ranges replace the current ones.
    (void)update_sys_cover_range(d, 0, sum->hot_scr, 0);
    (void)update_sys_cover_range(d, 1, sum->gc_scr, 0);
    (void)update_sys_cover_range(d, 2, sum->wl_scr, 0);
    return NO_ERROR;
}

qlmError open_sumry_recover_mpage(qlm_mul_drv *d, const void *half, mentry loc)
{
    const auto *mp = static_cast<const qlm_mpage *>(half);
    const xt_u32 zone = mp->header.zone_index, first = (xt_u32)mp->header.LBA_start;
    if (!flex(d)) return update_radix_mpage_pba(d, zone, first, loc);
    return is_primary_mpage(mp) ? update_flex_mpage_pba(d, zone, first, loc) : update_ext_mpage_pba(d, zone, first, loc);
}

qlmError open_sumry_recover(qlm_mul_drv *d, const void *half, mentry loc, xt_u32 *kind)
{
    const char *fn = "open_sumry_recover";
    const xt_u64 t = tag40(half);
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s magic_num: 0x%x, sumry_num: %d, pba: 0x%llx, ep_idx: %d\n", fn,
            (unsigned)t, d->sys_stream ? (int)qlm_atomic_read(&d->sys_stream->sumry_entries) : -1,
            (unsigned long long)loc.pba, (int)loc.ep_idx);
    *kind = ~0u;
    qlmError rc = NO_ERROR;
    switch (t) {
    case 0:
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s hardware padding, pba: 0x%llx\n", fn, (unsigned long long)loc.pba);
        *kind = DUMMY;
        break;
    case MPG_TRIM_HDR_MAGIC: {
        const auto *tp = static_cast<const qlm_trim_mpage *>(half);
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, find trim range, <0x%llx, 0x%llx>, sys loc: <%d, 0x%llx>\n", fn,
                (unsigned long long)tp->entry[0].content, (unsigned long long)tp->entry[1].content, (int)loc.ep_idx,
                (unsigned long long)loc.pba);
        rc = parse_trim_range_sumry(d, tp->entry[0].content, tp->entry[1].content, loc);
        *kind = TRIM_RANGE;
        break;
    }
    case MPAGE_HEADER_MAGIC:
        rc = open_sumry_recover_mpage(d, half, loc);
        if (rc != NO_ERROR)
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, parse mpage fail, status: %d\n", fn, (int)rc);
        *kind = static_cast<const qlm_mpage *>(half)->header.header_type == L2P_HDR_PRIMARY ? FLX_MPAGE : RDX_MPAGE;
        break;
    case PAD_HEADER_MAGIC:
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, padding is added, loc: %d, pba %llx\n", fn, (int)loc.ep_idx,
                (unsigned long long)loc.pba);
        *kind = PAD;
        break;
    case ROUTE_HEADER_MAGIC: *kind = ROUTE; break;
    case TAIL_HEADER_MAGIC: *kind = TAIL; break;
    default:
        // The end of what the band wrote: its caller decides.
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s unknow header %llx, pba: 0x%llx\n", fn, (unsigned long long)t,
                (unsigned long long)loc.pba);
        break;
    }
    return rc == NO_ERROR ? NO_ERROR : ERROR_ASSERT;
}

xt_u32 pf_apply_sys_slot(qlm_mul_drv *d, xt_u64 slot_pba, const void *page)
{
    const auto *half = static_cast<const xt_u8 *>(page);
    xt_u32 known = 0;
    for (xt_u32 h = 0; h < 2; h++) {
        mentry at{};
        at.pba = slot_pba & PBA_NONE;
        at.ep_idx = h;
        xt_u32 kind = ~0u;
        if (open_sumry_recover(d, half + h * SYS_UNIT_BYTES, at, &kind) != NO_ERROR) return 0;
        // A first half the band never writes ends what was written; halves
        // the drive padded hold no map page.
        if (kind == ~0u) {
            if (h == 0) return 0;
            continue;
        }
        if (kind != DUMMY) known = 1;
    }
    return known;
}

qlmError scan_open_system_blocks(qlm_mul_drv *d)
{
    mim_mem_id_t *t = d->gpmem_id;
    unsigned long f = 0;
    if (mim_is_open_fifo_empty(d, MIM_SYS_STREAM, &f)) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s STREAM_ID_SYS fifo is empty\n", "scan_open_system_blocks");
        return NO_ERROR;
    }
    const xt_u32 b = mim_peek_open_fifo(d, MIM_SYS_STREAM, &f);
    if (b >= mim_mem_id_count(d)) return NO_ERROR;
    auto *sum = static_cast<qlm_mpage_sumry_t *>(qlm_valloc(sizeof(qlm_mpage_sumry_t)));
    void *page = qlm_valloc(SYS_SLOT_BYTES);
    if (!sum || !page) {
        qlm_vfree(sum);
        qlm_vfree(page);
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    // The open block is the band's newest; the table loaded may predate its
    // opening (number 0, no unit bitmap).
    (void)mim_update_open_mem_id_sequence_number(d, b, SYS_RECOVER);
    mpage_gc_adopt_sys_blk(d, b);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s open sblock: %d, seq: %d\n", "scan_system_band", (int)b,
            (int)t->ps.param[b].open_sequence_number);
    const qlmError rc = scan_open_sys_block(d, b, sum, page);
    qlm_vfree(sum);
    qlm_vfree(page);
    if (rc == NO_ERROR) update_global_seq(d, d->sys_stream);
    return rc;
}

void recover_scr_pf(qlm_mul_drv *d)
{
    const char *fn = "recover_scr_pf";
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || !d->sys_stream) return;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, begin scr = <%d, %d, %d>\n", fn, (int)get_scr_by_stream(d, 0),
            (int)get_scr_by_stream(d, 1), (int)get_scr_by_stream(d, 2));
    const xt_u32 nb = mim_mem_id_count(d);
    for (xt_u32 b = 0; b < nb && b < MIM_MAX_MEM_ID; b++) {
        // Only a seal that completed: a freed block's number says nothing
        // of what the map pages hold.
        if (qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE) continue;
        // The stream under the record's lock and the number whole: the
        // map-page GC, already running, frees system blocks' records beside
        // this walk.
        const xt_u32 stream = mim_param_get(d, b).stream;
        if (stream >= USER_STREAMS) continue;
        (void)update_sys_cover_range(d, stream, mim_open_seq_of_block(d, b), 1);
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, end scr = <%d, %d, %d>\n", fn, (int)get_scr_by_stream(d, 0),
            (int)get_scr_by_stream(d, 1), (int)get_scr_by_stream(d, 2));
}

void update_global_seq(qlm_mul_drv *d, sys_stream_ctx_t *s)
{
    const char *fn = "update_global_seq";
    rebuild_t *r = d->gmap.rebuild;
    mim_mem_id_t *t = d->gpmem_id;
    if (!s || !r || !t || !r->last_recover_seqid_blks) return;
    const xt_u32 nb = mim_mem_id_count(d);
    xt_u32 top = 0;
    for (xt_u32 k = 0; k < 3; k++) {
        const xt_u32 v = get_scr_by_stream(d, k);
        top = v > top ? v : top;
    }
    xt_u32 low = ~0u;
    for (xt_u32 k = 0; k < r->last_recover_seqid_num; k++) {
        const xt_u32 b = r->last_recover_seqid_blks[k];
        if (b < nb && t->ps.param[b].open_sequence_number < low) low = t->ps.param[b].open_sequence_number;
    }
    // Every open block this start numbered must stand above every cover
    // range, or its writes would count as already in the map pages.
    if (top < low) return;
    const xt_u32 offset = top - low + 1;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, open block seq is less than max SCR, update their seq, offset: %d\n", fn,
            (int)offset);
    auto **footers = reinterpret_cast<qlm_footer_t **>(d->gmap.popen_footer);
    xt_u32 newest = 0;
    for (xt_u32 k = 0; k < r->last_recover_seqid_num; k++) {
        const xt_u32 b = r->last_recover_seqid_blks[k];
        if (b >= nb) continue;
        mim_param_t &p = t->ps.param[b];
        const xt_u32 old = p.open_sequence_number;
        __atomic_store_n(&p.open_sequence_number, old + offset, __ATOMIC_RELAXED);
        if (footers && footers[b]) footers[b]->seq_id = old + offset;
        // A raised hot block keeps its opening number: only one that opened
        // under the number moved takes the new one there too.
        if (b < MIM_INIT_SEQ_SLOTS && t->ps.init_seq[b] == old) t->ps.init_seq[b] = old + offset;
        newest = old + offset > newest ? old + offset : newest;
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk %d seq is updated to %d, max_seq: %d\n", fn, (int)b,
                (int)(old + offset), (int)top);
    }
    // A raised hot block's trims keep naming the number it had before this
    // start (pf_raised_from); a block numbered afresh recorded none. The
    // next number never falls back below one given out already.
    if (newest && newest + 1 > t->ps.current_open_mem_id_sequence_number) {
        __atomic_store_n(&t->ps.current_open_mem_id_sequence_number, newest + 1, __ATOMIC_RELAXED);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, new global_seq: %d\n", fn, (int)(newest + 1));
    }
}

sealed_sys_strm_ctx_t *sealed_sys_strm_ctx_alloc(qlm_mul_drv *d, const xt_u32 *blks, xt_u32 n)
{
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(qlm_malloc(sizeof(sealed_sys_strm_ctx_t)));
    auto *m = static_cast<sumry_read_mgr *>(qlm_malloc(sizeof(sumry_read_mgr)));
    if (!c || !m) {
        qlm_mfree(c);
        qlm_mfree(m);
        return nullptr;
    }
    std::memset(c, 0, sizeof *c);
    std::memset(m, 0, sizeof *m);
    c->sumry_reads = m;
    for (sumry_read_mgr_elem &e : m->entry)
        if (!(e.buff = qlm_valloc(SYS_SLOT_BYTES))) {
            sealed_sys_strm_ctx_put(c);
            return nullptr;
        }
    c->drive = d;
    c->blks = blks;
    c->blk_cnt = n;
    c->skip_sbid = MIM_NONE;
    c->rc = NO_ERROR;
    qlm_atomic_set(&c->refs, 1);
    fifo_reset(&m->buff_fifo_mgr, m->buff_fifo_arr, kSumryRing);
    __linux_spin_lock_init(&c->fifo_lock);
    linux_init_waitqueue_head(&c->scan_wait);
    return c;
}

void sealed_sys_strm_ctx_put(sealed_sys_strm_ctx_t *c)
{
    if (!c || !qlm_atomic_dec_and_test(&c->refs)) return;
    for (sumry_read_mgr_elem &e : c->sumry_reads->entry) qlm_vfree(e.buff);
    linux_destroy_waitqueue_head(&c->scan_wait);
    qlm_mfree(c->sumry_reads);
    qlm_mfree(c);
}

xt_u32 sumry_read_entry_take(sealed_sys_strm_ctx_t *c, xt_u32 sbid, xt_u32 first_slot, xt_u32 sumry_slot)
{
    qlm_mul_drv *d = c->drive;
    sumry_read_mgr *m = c->sumry_reads;
    unsigned long f;
    linux_spin_lock_irqsave(&c->fifo_lock, &f);
    const xt_u32 idx = m->curr_idx;
    const bool room = m->buff_fifo_mgr.m_cnt < kSumryRing;
    if (room) {
        sumry_read_mgr_elem *e = &m->entry[idx];
        std::memset(e->buff, 0xFF, SYS_SLOT_BYTES);
        e->prev_sumry_pba = slot_loc(d, sbid, first_slot, 0);
        e->sumry_pba = slot_loc(d, sbid, sumry_slot, 0);
        e->cmpltn_flag = SUMRY_READ_PENDING;
        e->status = NO_ERROR;
        e->sbid = sbid;
        e->first_slot = first_slot;
        e->issued_us = qlm_gettimeus();
        (void)fifo_push(&m->buff_fifo_mgr, idx);
        m->curr_idx = (idx + 1) & (kSumryRing - 1);
    }
    linux_spin_unlock_irqrestore(&c->fifo_lock, f);
    if (room) return idx;
    rvn_log(dev_of(d), BLK_PF, PL_ERR, "fifo full when push cnt %d size %d\n", (int)kSumryRing, (int)kSumryRing);
    return ~0u;
}

qlmError issue_sumry_read(sealed_sys_strm_ctx_t *c, xt_u32 sbid, xt_u32 first_slot, xt_u32 sumry_slot)
{
    qlm_mul_drv *d = c->drive;
    // The entry is whole before its read can end.
    const xt_u32 idx = sumry_read_entry_take(c, sbid, first_slot, sumry_slot);
    // The caller waits for room first: a full ring is a fault of the scan.
    if (idx == ~0u) return QLM_BLK_ASSERT(d, ID_GEN);
    sumry_read_mgr_elem *e = &c->sumry_reads->entry[idx];
    auto *req = static_cast<sumry_read_req *>(qlm_malloc(sizeof(sumry_read_req)));
    // The read holds the context until its completion has run.
    qlm_atomic_inc(&c->refs);
    if (!req) {
        end_sumry_read(c, idx, SUMRY_READ_NO_SUMRY, ERROR_MALLOC);
        return ERROR_MALLOC;
    }
    *req = {c, idx};
    const qlmError st = submit_sys_read(d, e->buff, e->sumry_pba.pba, issue_sumry_read_cb, req, kSumryRetryUs);
    if (st != NO_ERROR) (void)issue_sumry_read_cb(st, req, 0);
    return st;
}

qlmError issue_sumry_read_cb(qlmError status, void *context, xt_u32)
{
    const char *fn = "issue_sumry_read_cb";
    auto *req = static_cast<sumry_read_req *>(context);
    sealed_sys_strm_ctx_t *c = req->ctx;
    qlm_mul_drv *d = c->drive;
    const xt_u32 req_idx = req->idx;
    sumry_read_mgr_elem *e = &c->sumry_reads->entry[req_idx];
    xt_u64 state = SUMRY_READ_NO_SUMRY;
    // A summary that does not read (a media error, or a read the device
    // layer never answered) is a loss, not the end of its block; the parser
    // decides, in order, whether the scan got that far.
    if (sys_read_lost(status)) {
        state = SUMRY_READ_LOST;
    } else if (status == NO_ERROR) {
        const xt_u64 tag = tag40(e->buff);
        if (is_sumry_tag(tag)) {
            state = SUMRY_READ_DONE;
        } else {
            // The number the summary of that slot has in its block.
            const xt_u32 slot = sys_slot_of(d, e->sumry_pba.pba);
            rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, sbid: %d, start_pba: 0x%llx\n", fn, (int)e->sbid,
                    (unsigned long long)e->prev_sumry_pba.pba);
            rvn_log(dev_of(d), BLK_PF, PL_WNT,
                    "%s buff: %p sumry_magic: 0x%x received_magic: 0x%x, sumry_num: %dcntx->map_entry.content: "
                    "0x%llx, valid_4k_off: %d, prev_sumry_pba: 0x%llx, prev_sumry_num: %d\n",
                    fn, e->buff, (unsigned)SUMRY_HEADER_MAGIC, (unsigned)tag, (int)sys_section_of(slot),
                    (unsigned long long)e->sumry_pba.pba, (int)slot, (unsigned long long)e->prev_sumry_pba.pba,
                    (int)sys_section_of(slot) - 1);
        }
    }
    qlm_mfree(req);
    end_sumry_read(c, req_idx, state, status);
    return NO_ERROR;
}
xt_u32 parse_sumry_buff(sealed_sys_strm_ctx_t *c)
{
    const char *fn = "parse_sumry_buff";
    qlm_mul_drv *d = c->drive;
    sumry_read_mgr *m = c->sumry_reads;
    for (;;) {
        unsigned long f;
        linux_spin_lock_irqsave(&c->fifo_lock, &f);
        if (!m->buff_fifo_mgr.m_cnt) {
            linux_spin_unlock_irqrestore(&c->fifo_lock, f);
            return 1;
        }
        // The head stays in the ring (its page with it) until it is applied.
        sumry_read_mgr_elem *e = &m->entry[fifo_peek(&m->buff_fifo_mgr)];
        const xt_u64 state = e->cmpltn_flag;
        const qlmError status = e->status;
        linux_spin_unlock_irqrestore(&c->fifo_lock, f);
        bool go_on = true;
        qlmError rc = NO_ERROR;
        if (state == SUMRY_READ_PENDING) {
            if (qlm_gettimeus() - e->issued_us < FM_SYS_READ_GIVE_UP_US) return 1;
            // Never answered: the summary is lost as for a media error.
            data_loss(d, fn, e->sumry_pba.pba, ERROR_TIMEOUT);
            return 0;
        }
        if (e->sbid == c->skip_sbid) {
            // A section after the end of its block's scan: never taken.
        } else if (state == SUMRY_READ_LOST) {
            data_loss(d, "read_sumry", e->sumry_pba.pba, status);
            go_on = false;
        } else if (state == SUMRY_READ_NO_SUMRY) {
            // No summary there: the block's scan ends, the next block's goes on.
            rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s sbid: %d, no summary at 0x%llx (%d): the block's scan ends\n", fn,
                    (int)e->sbid, (unsigned long long)e->sumry_pba.pba, (int)status);
            c->skip_sbid = e->sbid;
        } else {
            check_sumry_num(c, e);
            rc = pf_apply_sumry(d, e->sbid, e->first_slot, static_cast<const qlm_mpage_sumry_t *>(e->buff));
        }
        FIFO_TYPE idx = 0;
        linux_spin_lock_irqsave(&c->fifo_lock, &f);
        const bool pulled = fifo_pull(&m->buff_fifo_mgr, &idx) != 0;
        if (pulled) m->entry[idx].cmpltn_flag = SUMRY_READ_PENDING;
        linux_spin_unlock_irqrestore(&c->fifo_lock, f);
        if (!pulled) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s Fifo is empty\n", fn);
            (void)QLM_BLK_ASSERT(d, ID_GEN);
            return 0;
        }
        qlm_atomic_dec(&c->sumry_parser_thrd_wakeup);
        linux_wake_up(&read_rec(c)->wait);
        if (rc != NO_ERROR) {
            c->rc = rc;
            return 0;
        }
        if (!go_on) return 0;
    }
}

int sumry_read_thrd(void *arg)
{
    const char *fn = "sumry_read_thrd";
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    qlm_mul_drv *d = c->drive;
    qlm_blk_ftl_thread *rec = read_rec(c);
    while (!sumry_init_done(c)) (void)qlm_thread_wait_event_timeout(&rec->wait, sumry_init_done, c, kSumryTickMs);
    mim_mem_id_t *t = d->gpmem_id;
    xt_u32 pass = 0;
    xt_u64 rest = qlm_gettimeus();
    bool stop = false;
    for (xt_u32 k = 0; k < c->blk_cnt && !stop; k++) {
        const xt_u32 sbid = c->blks[k];
        const xt_u32 size = (xt_u32)qlm_atomic_read(&t->param_nps[sbid].size);
        // A sealed block's last summary ("LASUM") is its last valid slot.
        const xt_u32 last = sys_slot_of(d, t->param_nps[sbid].footer_pba);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s sealed sblock: %d pba: 0x%llx, last 4k pba %llx\n", fn, (int)sbid,
                (unsigned long long)slot_loc(d, sbid, 0, 0).pba, (unsigned long long)t->param_nps[sbid].footer_pba);
        for (xt_u32 first = 0; first < size; first += SUMRY_SECTION_SLOTS) {
            // A frozen drive parks the thread; it ends there unless the
            // drive resumes.
            (void)qlm_kthread_park(d, rec);
            sumry_thrd_yield(++pass, &rest);
            while (!ring_room_or_stop(c))
                (void)qlm_thread_wait_event_timeout(&rec->wait, ring_room_or_stop, c, kSumryTickMs);
            if (read_thrd_stop(c)) {
                if (qlm_atomic_read(&d->delay_data_loss)) rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, data loss detected\n", fn);
                stop = true;
                break;
            }
            xt_u32 at = first + SUMRY_DATA_SLOTS;
            if (at >= last) {
                at = last;
                rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s block swtiched sbid: %d sblock: %d, lst val pba %llx\n", fn,
                        (int)sbid, (int)sbid, (unsigned long long)t->param_nps[sbid].footer_pba);
            }
            if (at >= size) break;
            (void)issue_sumry_read(c, sbid, first, at);
            if (at == last) break;
        }
    }
    if (!stop) rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s No more system sealed blk\n", fn);
    (void)qlm_atomic_cmpxchg(&c->work_done, 0, sumry_read_thrd_done);
    linux_wake_up(&parser_rec(c)->wait);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s work_done: %d\n", fn, (int)qlm_atomic_read(&c->work_done));
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "Exit %s\n", fn);
    // The scan joins the thread before it lets the context go.
    worker_stopped(rec);
    linux_wake_up(&c->scan_wait);
    return 0;
}

int sumry_parser_thrd(void *arg)
{
    const char *fn = "sumry_parser_thrd";
    auto *c = static_cast<sealed_sys_strm_ctx_t *>(arg);
    qlm_mul_drv *d = c->drive;
    qlm_blk_ftl_thread *rec = parser_rec(c);
    while (!sumry_init_done(c)) (void)qlm_thread_wait_event_timeout(&rec->wait, sumry_init_done, c, kSumryTickMs);
    xt_u64 rest = qlm_gettimeus();
    for (xt_u32 pass = 1;; pass++) {
        // The timed wait only lets the parser look whether the oldest read
        // is overdue.
        if (!parser_has_work(c)) (void)qlm_thread_wait_event_timeout(&rec->wait, parser_has_work, c, kSumryTickMs);
        if (qlm_drive_frozen(d)) {
            (void)qlm_kthread_park(d, rec);
            if (qlm_drive_frozen(d)) {
                rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s: Complete b2n_read thread\n", fn);
                break;
            }
        }
        if (down(d) || linux_kthread_should_stop()) break;
        sumry_thrd_yield(pass, &rest);
        // Whether the read thread had issued its last read before the ring
        // was found empty.
        const bool issued_all = qlm_atomic_read(&c->work_done) != 0;
        if (!parse_sumry_buff(c)) break;
        if (issued_all && !ring_count(c)) break;
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "sumry_parser_thrd stopped\n");
    qlm_atomic_set(&c->work_done, sumry_parsng_thrd_done);
    linux_wake_up(&read_rec(c)->wait);
    worker_stopped(rec);
    linux_wake_up(&c->scan_wait);
    return 0;
}

qlmError scan_sealed_system_blocks(qlm_mul_drv *d)
{
    const char *fn = "scan_sealed_system_blocks";
    rebuild_t *r = d->gmap.rebuild;
    mim_mem_id_t *t = d->gpmem_id;
    if (!r || !t || !d->priv_thrds) return QLM_BLK_ASSERT(d, ID_GEN);
    const xt_u32 n = r->seal_system_fifo.m_cnt;
    if (!n || qlm_atomic_read(&d->delay_data_loss)) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s No more system sealed blk\n", "sumry_read_thrd");
        return NO_ERROR;
    }
    std::vector<replay_blk> blks(n);
    for (xt_u32 k = 0; k < n; k++) {
        const xt_u32 b = r->seal_system_fifo.m_array[fifo_index(&r->seal_system_fifo, k)];
        blks[k] = {b, t->ps.param[b].open_sequence_number, MIM_SYS_STREAM};
    }
    // The band is written in order: the later a copy of a page is applied,
    // the newer it is.
    sort_by_seq(blks.data(), n);
    std::vector<xt_u32> sids(n);
    for (xt_u32 k = 0; k < n; k++) sids[k] = blks[k].sid;
    sealed_sys_strm_ctx_t *c = sealed_sys_strm_ctx_alloc(d, sids.data(), n);
    if (!c) return QLM_BLK_ASSERT(d, ID_GEN);
    qlm_blk_ftl_thread *rd = read_rec(c), *ps = parser_rec(c);
    for (qlm_blk_ftl_thread *rec : {rd, ps}) {
        linux_init_waitqueue_head(&rec->wait);
        rec->stopped = 0;
    }
    __atomic_store_n(&d->sealed_sys_strm_ctx, c, __ATOMIC_RELEASE);
    qlmError rc = start_worker(ps, sumry_parser_thrd, c, "blk_ftl_b2n_parser_thread");
    if (rc == NO_ERROR && (rc = start_worker(rd, sumry_read_thrd, c, "blk_ftl_b2n_read_thread")) != NO_ERROR) {
        // The parser takes nothing and ends.
        qlm_atomic_set(&rd->state, QLM_THRD_STOPPED);
        qlm_atomic_set(&c->work_done, sumry_read_thrd_done);
    }
    if (ps->thread) {
        qlm_atomic_set(&c->init_done, 1);
        linux_wake_up(&ps->wait);
        linux_wake_up(&rd->wait);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s: init done. trd pid: %d %d\n", fn, (int)rd->pid, (int)ps->pid);
        // No time limit: a frozen drive parks the threads until its stop
        // or its resume ends them.
        while (!both_stopped(c)) (void)qlm_thread_wait_event_timeout(&c->scan_wait, both_stopped, c, kSumryTickMs);
        (void)join_worker(d, rd, 1);
        (void)join_worker(d, ps, 1);
        // Reads still in flight (the scan ended early) end before their
        // pages go, unless the drive went down or they are never answered.
        const xt_u64 t0 = qlm_gettimeus();
        while (!reads_ended(c) && qlm_gettimeus() - t0 < FM_SYS_READ_GIVE_UP_US)
            (void)qlm_thread_wait_event_timeout(&c->scan_wait, reads_ended, c, kSumryTickMs);
    }
    if (rc == NO_ERROR) rc = c->rc;
    // A state dump that found the context looks at it until it is done.
    __atomic_store_n(&d->sealed_sys_strm_ctx, nullptr, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&d->sealed_sys_strm_dumpers, __ATOMIC_SEQ_CST)) qlm_usleep(100);
    sealed_sys_strm_ctx_put(c);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s: done\n", fn);
    if (rc != NO_ERROR) return rc;
    return down(d) ? ERROR_ASSERT : NO_ERROR;
}

qlmError scan_system_band(qlm_mul_drv *d)
{
    qlmError rc = scan_sealed_system_blocks(d);
    d->pf_state = SCAN_SEAL_SYS_DONE;
    if (rc == NO_ERROR && !qlm_atomic_read(&d->delay_data_loss)) rc = scan_open_system_blocks(d);
    d->pf_state = SCAN_OPEN_SYS_DONE;
    return rc;
}

bool pf_seq_known(const pf_replay_seqs *r, xt_u32 seq)
{
    xt_u32 lo = 0, hi = r->n;
    while (lo < hi) {
        const xt_u32 mid = (lo + hi) / 2;
        if ((r->seqs[mid] & 0xFFFFFF) < seq) lo = mid + 1;
        else hi = mid;
    }
    return lo < r->n && (r->seqs[lo] & 0xFFFFFF) == seq;
}

namespace {

xt_u32 pf_placed_top(const pf_replay_seqs *r)
{
    // A trim is answered only once a table on media holds its block at the
    // number it recorded (mim_keep_sequence_saved): the loaded table places
    // every number up to its last one, the footers every one they hold.
    return std::max(r->table_seq & 0xFFFFFF, r->loaded_seq & 0xFFFFFF);
}

}  // namespace

xt_u32 pf_trim_seq(const pf_replay_seqs *r, xt_u32 ua_seq)
{
    ua_seq &= 0xFFFFFF;
    if (!r) return ua_seq;
    // A hot block the start raised above the GC blocks open at the cut
    // keeps the trims it recorded under its former number.
    for (xt_u32 i = 0; i < r->raised_n; i++)
        if (r->raised_old[i] == ua_seq) return r->raised_new[i];
    // A number no block had before this start, above the saved table's:
    // one the run gave a hot block after the save (its opening number, or
    // one it was raised to when GC or wear levelling opened a block), which
    // neither the table nor a footer holds. Any hot block the start
    // numbered itself, or whose footer holds a number at or above it, may
    // have been the one: the trim is taken as the oldest's, so that no
    // write a later block took is counted before it. A number a start gave
    // out is never taken for it (the starts number on from where the run
    // before stopped, so the same number may have named another block then).
    if (ua_seq > pf_placed_top(r) && !pf_seq_known(r, ua_seq)) {
        for (xt_u32 i = 0; i < r->unk_n; i++)
            if (r->unk_seq[i] == ua_seq) return r->unk_to[i];
        for (xt_u32 i = 0; i < r->hot_n; i++)
            if (r->hot_top[i] >= ua_seq) return r->hot_seq[i];
        if (r->newest_hot) return r->newest_hot;
    }
    // A number no block bears now that lies between a hot block's opening
    // number and its number now: the run raised that block past it (GC or
    // wear levelling opened a block while it was open) after the trim. Its
    // chunks all carry the raised number, those before the trim as well.
    if (!pf_seq_known(r, ua_seq)) {
        for (xt_u32 i = 0; i < r->rise_n; i++)
            if (r->rise_from[i] <= ua_seq && ua_seq < r->rise_to[i]) return r->rise_to[i];
        // The same for a block open at the cut that the start raised: the
        // table holds its opening number and the number the trim recorded,
        // or one it was raised to after the trim.
        for (xt_u32 i = 0; i < r->raised_n; i++)
            if (r->raised_init[i] && r->raised_init[i] <= ua_seq && ua_seq < r->raised_old[i]) return r->raised_new[i];
    }
    return ua_seq;
}

bool pf_older_than_trim(qlm_mul_drv *d, const mpage_header *h, mentry e, xt_u32 seq)
{
    if (!h->ua_trim) return false;
    // The trim names the hot block it happened in by its open sequence.
    const pf_replay_seqs *r = d->gmap.rebuild ? d->gmap.rebuild->pf_replay : nullptr;
    const xt_u32 ua_seq = pf_trim_seq(r, (xt_u32)h->ua_seq);
    if ((seq & 0xFFFFFF) != ua_seq) return (seq & 0xFFFFFF) < ua_seq;
    const xt_u8 dev = dev_of(d);
    const mentry ua = compose_ua_trim_pba(d, h);
    // The trim recorded the hot stream's newest placement: what lies at or
    // before it in the same block was written before the trim (chunks of
    // one unit in their order in it).
    const xt_8 c = rvn_compare_pba_ua(dev, e.pba, ua.pba);
    if (c) return c < 0;
    if (e.ep_idx != ua.ep_idx) return e.ep_idx < ua.ep_idx;
    return e.ccp_off <= ua.ccp_off;
}

namespace {

enum pf_decision { PF_APPLIED, PF_OLDER, PF_OLDER_THAN_TRIM };

void count_decision(qlm_mul_drv *d, xt_u32 stream, pf_decision what)
{
    pf_replay_seqs *r = d->gmap.rebuild ? d->gmap.rebuild->pf_replay : nullptr;
    if (!r) return;
    if (what == PF_APPLIED) r->applied++;
    else if (stream != HOT_STREAM0 && stream < USER_STREAMS) r->dropped_relocations++;
    else if (what == PF_OLDER) r->dropped_older++;
    else r->dropped_trim++;
}

}  // namespace

qlmError pf_should_update_l2p(qlm_mul_drv *d, xt_u64 lba, mentry e, xt_u32 seq, xt_u32 stream)
{
    if (l2p_map_general_check(d, lba) != NO_ERROR) return NO_ERROR;
    if (e.data == MENTRY_NONE || (e.pba & PBA_NONE) == PBA_NONE) return NO_ERROR;
    // An entry of no length names no chunk (and would read as a read-ahead
    // slot's mark in the map): what it stood for is lost.
    if (!e.comp_len) {
        rcvy_set_delay_data_loss(d, "a replayed map entry of no length");
        return NO_ERROR;
    }
    // A chunk header lies within its 2,060-byte half of the unit: an offset
    // past it (516 to 1022 words) names no chunk either.
    if (e.ccp_off > kHalfHeaderWords && e.ccp_off < kCcpOffMark) {
        rcvy_set_delay_data_loss(d, "a replayed map entry whose header offset lies past its half");
        return NO_ERROR;
    }
    e.nr_extra_lba = 0;
    qlm_mpage *page = nullptr;
    mentry cur{};
    cur.data = single_lba_read(d, lba, &page, nullptr, 0);
    const bool mapped = cur.data != MENTRY_NONE && (cur.pba & PBA_NONE) != PBA_NONE;
    // An entry replaces the map's only when it is newer, whatever order the
    // blocks are replayed in: the loaded map pages may already hold a later
    // write (a block outside its stream's cover range replayed against a
    // page written after a newer block of another stream changed it).
    if (mapped && (is_equal_mentry(cur, e) || pf_loc_newer(d, cur, e))) {
        count_decision(d, stream, PF_OLDER);
        return NO_ERROR;
    }
    if (stream < USER_STREAMS && is_before_or_equal_se_pt(d, e)) {
        count_decision(d, stream, PF_OLDER);
        return NO_ERROR;
    }
    // A flex map keeps a trim's order in the group's primary page (the
    // extended page of a split group is written later).
    if (page && flex(d) && !is_primary_mpage(page)) {
        const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
        const xt_u64 zl = lba % m->lba_per_zone;
        page = get_mpage(d, (xt_u32)(lba / m->lba_per_zone), (xt_u32)(zl / per_page(d) * per_page(d)), 1);
    }
    // Moved copies as much as host writes: a trim newer than the entry keeps
    // the LBA it emptied empty. An LBA the load found live in a replayed
    // block (or present in a split group whose extended page is older) was
    // not emptied by a trim, whatever the page's trim says.
    if (!mapped && page && pf_older_than_trim(d, &page->header, e, seq) && !pf_lba_reset(d, lba)) {
        // The first few such skips of a start are logged with what decided
        // them: a trim taken for newer than it was loses a write.
        pf_replay_seqs *r = d->gmap.rebuild ? d->gmap.rebuild->pf_replay : nullptr;
        if (r && r->trim_skips_logged < 16) {
            r->trim_skips_logged++;
            const mpage_header &h = page->header;
            rvn_log(dev_of(d), BLK_PF, PL_ACT,
                    "%s, lba 0x%llx entry 0x%llx seq %d older than the trim: ua_seq %d -> %d, ua <%d %d %d %d %d %d %d %d>\n",
                    "pf_should_update_l2p", (unsigned long long)lba, (unsigned long long)e.data, (int)seq, (int)h.ua_seq,
                    (int)pf_trim_seq(r, (xt_u32)h.ua_seq), (int)h.ua_pba_page, (int)h.ua_pba_lun, (int)h.ua_pba_ce,
                    (int)h.ua_pba_ch, (int)h.ua_pba_plane, (int)h.ua_pba_off, (int)h.ua_ep, (int)h.ua_ccp);
        }
        count_decision(d, stream, PF_OLDER_THAN_TRIM);
        return NO_ERROR;
    }
    count_decision(d, stream, PF_APPLIED);
    return static_cast<qlmError>(1);
}

qlmError pf_install_l2p(qlm_mul_drv *d, xt_u64 lba, const mentry *e, xt_u32 n)
{
    // Freed however the update ends (a thread that asserts in it ends there).
    const std::unique_ptr<l2p_update_ctx, void (*)(l2p_update_ctx *)> held(
        static_cast<l2p_update_ctx *>(qlm_malloc(sizeof(l2p_update_ctx))), [](l2p_update_ctx *x) { qlm_mfree(x); });
    l2p_update_ctx *u = held.get();
    if (!u) return QLM_BLK_ASSERT(d, ID_GEN);
    mentry run[8];
    qlmError rc = n && n <= 8 ? NO_ERROR : ERROR_INVALID_PARAM;
    for (xt_u32 k = 0; k < n && k < 8; k++) {
        run[k] = e[k];
        run[k].nr_extra_lba = 0;
    }
    // Each call installs what one map page holds of the rest.
    for (xt_u32 done = 0; rc == NO_ERROR && done < n;) {
        std::memset(static_cast<void *>(u), 0, sizeof(*u));
        u->lba = lba + done;
        u->llen = n - done;
        u->all_mentry = run + done;
        // The replay has decided: the chunks are installed as they stand,
        // whatever stream wrote them (a relocation's update would take its
        // location from a run it does not have here, and keep it only over
        // its victim).
        u->stream = HOT_STREAM0;
        rc = l2p_map_update(d, u);
        if (rc == NO_ERROR && (!u->rlen || u->rlen > n - done)) rc = ERROR_INVALID_L2P_ENTRY;
        if (rc == NO_ERROR)
            for (xt_u32 i = 0; i < u->rlen && u->off + i < L2P_RCTX_NUM; i++) {
                const release_ctx rel = u->rctx[u->off + i];
                if (rel.sid != 0xFFFF) l2p_count_released(d, rel.sid, rel.len);
            }
        if (rc == NO_ERROR) done += u->rlen;
    }
    if (rc != NO_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, entry: 0x%llx, blocks: %d, update failed: %d\n",
                "qlm_pf_do_update", (unsigned long long)lba, (unsigned long long)e[0].data, (int)n, (int)rc);
        return rc == ERROR_ASSERT ? rc : QLM_BLK_ASSERT(d, ID_GEN);
    }
    return NO_ERROR;
}

qlmError qlm_pf_do_update(qlm_mul_drv *d, xt_u64 lba, mentry e, xt_u32 seq, xt_u32 stream)
{
    const qlmError dec = pf_should_update_l2p(d, lba, e, seq, stream);
    if (dec != static_cast<qlmError>(1)) return dec;
    const qlmError rc = pf_install_l2p(d, lba, &e, 1);
    return rc == NO_ERROR ? static_cast<qlmError>(1) : rc;
}

namespace {

// The trims the map pages record name their hot blocks in this start's
// numbering from now on: a page whose trim named a block by a number the
// start replaced takes the block's number now and is written at once (it
// may wait on a block's list long after the start, while the table saved
// at the end of the start gives the number it had to another block). A
// later start (whose numbers go on from this one's) would otherwise read
// the old number as another block's, or as its own newest hot block's, and
// take writes made after the trim for older. 0, or the writes' failure.
qlmError pf_restamp_trims(qlm_mul_drv *d, const pf_replay_seqs *r)
{
    const qlm_l2pmap_ctx *c = d->l2pmap_ctx;
    if (!c || !d->gmap.pl2p_orvel) return NO_ERROR;
    std::vector<qlm_mpage *> renamed;
    for (xt_u32 z = 0; z < c->valid_zone_num; z++) {
        unsigned long zf = 0;
        (void)map_radix_zone_lock(d, z, ZONE_LOCK, &zf, nullptr);
        (void)mpage_walk_zone_pages(d, z, [&](qlm_mpage *p) {
            mpage_header &h = p->header;
            // A flex map keeps a trim's order in the group's primary page.
            if (!h.ua_trim || h.MAGIC_NUM != MPAGE_HEADER_MAGIC || (flex(d) && !is_primary_mpage(p))) return;
            const xt_u32 now = pf_trim_seq(r, (xt_u32)h.ua_seq);
            if (now == ((xt_u32)h.ua_seq & 0xFFFFFF)) return;
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, zone %d, lba_s 0x%x: trim seq %d -> %d\n", "pf_restamp_trims",
                    (int)z, (unsigned)h.LBA_start, (int)h.ua_seq, (int)now);
            h.ua_seq = now & 0xFFFFFF;
            renamed.push_back(p);
        });
        (void)map_radix_zone_lock(d, z, ZONE_UNLOCK, &zf, nullptr);
    }
    if (renamed.empty() || !d->mpage_mgr) return NO_ERROR;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, %zu map pages renamed their trim's block\n", "pf_restamp_trims",
            renamed.size());
    // Written as they stand, each alone; they keep their lists and dirty
    // marks. The completions count on `ll`: a wait that gives up leaves it
    // to them.
    auto *ll = static_cast<mpage_ll_t *>(qlm_malloc(sizeof(mpage_ll_t)));
    if (!ll) return QLM_BLK_ASSERT(d, ID_GEN);
    mpage_ll_init(ll);
    qlmError rc = NO_ERROR;
    for (size_t k = 0; k < renamed.size() && rc == NO_ERROR; k++) {
        qlm_mpage *pair[2] = {renamed[k], nullptr};
        qlm_atomic64_add(1, &ll->total_pending);
        qlm_atomic64_add(1, &ll->total_add);
        rc = mpage_flush(d, pair, ll, MPAGE_FLUSH);
        if (rc != NO_ERROR) qlm_atomic64_add(-1, &ll->total_pending);
    }
    for (xt_u32 polls = 0; qlm_atomic64_read(&ll->total_done) != qlm_atomic64_read(&ll->total_pending); polls++) {
        if (down(d) || polls > 60000) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, renamed pages not written: %d of %d\n", "pf_restamp_trims",
                    (int)qlm_atomic64_read(&ll->total_done), (int)qlm_atomic64_read(&ll->total_pending));
            return down(d) ? ERROR_ASSERT : QLM_BLK_ASSERT(d, ID_GEN);
        }
        qlm_usleep(1000);
    }
    qlm_mfree(ll);
    if (rc != NO_ERROR)
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, renamed page write: %d\n", "pf_restamp_trims", (int)rc);
    return rc == NO_ERROR ? NO_ERROR : rc == ERROR_ASSERT ? rc : QLM_BLK_ASSERT(d, ID_GEN);
}

}  // namespace

namespace {

bool pf_raised_number(const pf_replay_seqs *r, xt_u32 seq)
{
    for (xt_u32 i = 0; i < r->raised_n; i++)
        if (r->raised_old[i] == seq) return true;
    return false;
}

// The trims the loaded map pages record under numbers no block has at this
// start (pf_trim_seq), each taken for the oldest hot block that may have
// carried its number, and for a later one where their places show that
// the hot stream had left a block between them: the numbers grow with
// time, and so does the append point's page within one block (a block's
// pages are programmed in order), so a trim at a lower page than an
// earlier-numbered one lay in a later block. A place left at a block's end
// (a trim before any host write after a start) shows nothing. Each number
// is then still taken for a block no later than its own.
void pf_place_unknown_trims(qlm_mul_drv *d, pf_replay_seqs *s, std::vector<xt_u32> &seq_out,
                            std::vector<xt_u32> &to_out)
{
    const qlm_l2pmap_ctx *c = d->l2pmap_ctx;
    if (!c || !d->gmap.pl2p_orvel || !s->hot_n) return;
    std::map<xt_u32, std::pair<xt_u32, xt_u32>> pages;   // number -> lowest and highest page
    for (xt_u32 z = 0; z < c->valid_zone_num; z++) {
        unsigned long zf = 0;
        (void)map_radix_zone_lock(d, z, ZONE_LOCK, &zf, nullptr);
        (void)mpage_walk_zone_pages(d, z, [&](qlm_mpage *p) {
            const mpage_header &h = p->header;
            if (!h.ua_trim || h.MAGIC_NUM != MPAGE_HEADER_MAGIC || (flex(d) && !is_primary_mpage(p))) return;
            const xt_u32 q = (xt_u32)h.ua_seq & 0xFFFFFF;
            if (q <= pf_placed_top(s) || pf_seq_known(s, q) || pf_raised_number(s, q)) return;
            const bool at_end = h.ua_ccp == 0x3FF;
            const xt_u32 pg = (xt_u32)h.ua_pba_page;
            auto it = pages.find(q);
            if (it == pages.end()) it = pages.emplace(q, std::make_pair(~0u, 0u)).first;
            if (at_end) return;
            it->second.first = std::min(it->second.first, pg);
            it->second.second = std::max(it->second.second, pg);
        });
        (void)map_radix_zone_lock(d, z, ZONE_UNLOCK, &zf, nullptr);
    }
    // The first candidate from `i` on that may carry `q`.
    auto from = [&](xt_u32 i, xt_u32 q) {
        while (i < s->hot_n && s->hot_top[i] < q) i++;
        return i;
    };
    xt_u32 at = s->hot_n, top_page = 0;
    bool any_page = false;
    for (const auto &[q, pg] : pages) {
        xt_u32 i = from(at == s->hot_n ? 0 : at, q);
        const bool placed = pg.first != ~0u;
        if (at != s->hot_n && placed && any_page && pg.first < top_page) {
            const xt_u32 next = from(at + 1, q);
            if (next < s->hot_n) i = std::max(i, next);
        }
        if (i >= s->hot_n) continue;
        if (i != at) {
            any_page = false;
            top_page = 0;
        }
        at = i;
        if (placed) {
            top_page = any_page ? std::max(top_page, pg.second) : pg.second;
            any_page = true;
        }
        seq_out.push_back(q);
        to_out.push_back(s->hot_seq[i]);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, trim number %d (pages %d-%d) taken for hot block number %d\n",
                "pf_place_unknown_trims", (int)q, placed ? (int)pg.first : -1, placed ? (int)pg.second : -1,
                (int)s->hot_seq[i]);
    }
    s->unk_seq = seq_out.data();
    s->unk_to = to_out.data();
    s->unk_n = (xt_u32)seq_out.size();
}

}  // namespace

qlmError qlm_pf_replay_user_blocks(qlm_mul_drv *d)
{
    rebuild_t *r = d->gmap.rebuild;
    mim_mem_id_t *t = d->gpmem_id;
    const auto *o = static_cast<const open_blk_scan_s *>(d->obscan);
    if (!r || !t) return QLM_BLK_ASSERT(d, ID_GEN);
    // The number of the newest open hot block the replay takes.
    xt_u32 newest_hot = 0;
    for (xt_u32 k = 0; o && k < o->ctx_cnt; k++) {
        const open_blk_scan_ctx *c = o->ctx[k];
        if (c->result != NO_ERROR || c->stream != 0 || is_scr_block(d, c->sid)) continue;
        newest_hot = c->seq > newest_hot ? c->seq : newest_hot;
    }
    const xt_u32 nb = mim_mem_id_count(d);
    std::vector<xt_u32> seq_store(nb + 1);
    pf_replay_seqs seqs{seq_store.data(), 0, newest_hot & 0xFFFFFF, {}, {}, 0, r->pf_table_seq, 0};
    std::vector<bool> renumbered(nb, false);
    // The blocks this start numbered (afresh or raised) had no number, or
    // another, when the trims were recorded.
    for (xt_u32 k = 0; r->last_recover_seqid_blks && k < r->last_recover_seqid_num; k++)
        if (r->last_recover_seqid_blks[k] < nb) renumbered[r->last_recover_seqid_blks[k]] = true;
    // A number the start derived for a block whose footer it rebuilt is
    // its own as well.
    for (xt_u32 b = 0; r->pf_rebuilt && b < nb; b++)
        if (r->pf_rebuilt[b] == PF_REBUILT_DERIVED) renumbered[b] = true;
    // Of the hot blocks whose rebuilt footer took the table's number, only
    // the newest may have been open at the save (the others were sealed
    // before it opened) and raised past the table's last number since.
    xt_u32 saved_top = 0;
    for (xt_u32 b = 2; r->pf_rebuilt && b < nb && b < MIM_MAX_MEM_ID; b++)
        if (r->pf_rebuilt[b] == PF_REBUILT_SAVED && t->ps.param[b].stream == MIM_HOT_STREAM0)
            saved_top = std::max(saved_top, t->ps.param[b].open_sequence_number);
    std::vector<std::pair<xt_u32, xt_u32>> hot, rise;
    for (xt_u32 b = 2; b < nb && b < MIM_MAX_MEM_ID; b++) {
        const xt_u32 q = t->ps.param[b].open_sequence_number;
        if (!q || t->ps.param[b].stream >= USER_STREAMS) continue;
        if (!renumbered[b]) seqs.seqs[seqs.n++] = q & 0xFFFFFF;
        if (t->ps.param[b].stream != MIM_HOT_STREAM0) continue;
        const xt_u32 init = b < MIM_INIT_SEQ_SLOTS ? t->ps.init_seq[b] & 0xFFFFFF : 0;
        if (!renumbered[b] && init && init < (q & 0xFFFFFF)) rise.emplace_back(init, q & 0xFFFFFF);
        const xt_u8 rebuilt = r->pf_rebuilt ? r->pf_rebuilt[b] : 0;
        const bool unbounded =
            renumbered[b] || rebuilt == PF_REBUILT_DERIVED || (rebuilt == PF_REBUILT_SAVED && q == saved_top);
        hot.emplace_back(q & 0xFFFFFF, unbounded ? PF_SEQ_UNBOUNDED : q & 0xFFFFFF);
    }
    std::sort(seqs.seqs, seqs.seqs + seqs.n);
    std::sort(hot.begin(), hot.end());
    std::vector<xt_u32> hot_seq(hot.size() + 1), hot_top(hot.size() + 1);
    for (const auto &[s, top] : hot) {
        hot_seq[seqs.hot_n] = s;
        hot_top[seqs.hot_n++] = top;
    }
    seqs.hot_seq = hot_seq.data();
    seqs.hot_top = hot_top.data();
    // A raised block's span is taken only where no other hot block's number
    // lies in it: an opening number left from the block's use before (a
    // table saved before it was freed) would span hot blocks opened since,
    // and a trim taken for newer than it was loses writes.
    std::sort(rise.begin(), rise.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    std::vector<xt_u32> rise_from, rise_to;
    for (const auto &[from, to] : rise) {
        bool alone = true;
        for (const auto &[s, top] : hot)
            if (s != to && from <= s && s < to) alone = false;
        if (!alone) continue;
        rise_from.push_back(from);
        rise_to.push_back(to);
    }
    seqs.rise_from = rise_from.data();
    seqs.rise_to = rise_to.data();
    seqs.rise_n = (xt_u32)rise_from.size();
    seqs.loaded_seq = r->pf_loaded_seq;
    for (xt_u32 b = 0; r->pf_raised_from && b < mim_mem_id_count(d) && seqs.raised_n < 4; b++)
        if (r->pf_raised_from[b]) {
            const xt_u32 old = r->pf_raised_from[b] & 0xFFFFFF, now = t->ps.param[b].open_sequence_number & 0xFFFFFF;
            // Its opening number spans only this block's numbers: one left
            // from the block's use before (a table saved before it was freed)
            // would span hot blocks opened since.
            xt_u32 init = b < MIM_INIT_SEQ_SLOTS ? t->ps.init_seq[b] & 0xFFFFFF : 0;
            for (const auto &[s, top] : hot)
                if (s != now && init <= s && s < old) init = 0;
            seqs.raised_init[seqs.raised_n] = init < old ? init : 0;
            seqs.raised_old[seqs.raised_n] = old;
            seqs.raised_new[seqs.raised_n++] = now;
        }
    std::vector<xt_u32> unk_seq, unk_to;
    pf_place_unknown_trims(d, &seqs, unk_seq, unk_to);
    r->pf_replay = &seqs;
    // Never left naming this frame, however the replay ends.
    const std::unique_ptr<rebuild_t, void (*)(rebuild_t *)> replaying(r, [](rebuild_t *x) { x->pf_replay = nullptr; });
    qlmError rc = qlm_pf_recover_seal(d);
    d->pf_state = SCAN_SEAL_USER_DONE;
    if (rc == NO_ERROR && !down(d)) rc = pf_recover_open_usr_blks(d);
    rvn_log(dev_of(d), BLK_PF, PL_ACT,
            "%s, applied: %llu, dropped as older: %llu, dropped as older than a trim: %llu, relocations dropped as "
            "stale: %llu\n",
            "qlm_pf_replay_user_blocks", (unsigned long long)seqs.applied, (unsigned long long)seqs.dropped_older,
            (unsigned long long)seqs.dropped_trim, (unsigned long long)seqs.dropped_relocations);
    if (rc == NO_ERROR && !down(d)) rc = pf_restamp_trims(d, &seqs);
    if (down(d)) return ERROR_ASSERT;
    return rc == ERROR_ASSERT ? rc : rc == NO_ERROR ? NO_ERROR : QLM_BLK_ASSERT(d, ID_GEN);
}

namespace {

void set_percpu(void *f, xt_u32 v) { __atomic_store_n(static_cast<xt_u32 *>(f), v, __ATOMIC_RELAXED); }
void set_percpu(void *f, xt_u64 v) { __atomic_store_n(static_cast<xt_u64 *>(f), v, __ATOMIC_RELAXED); }

// A block's counters become the given figures, held by the first CPU's copy.
void set_block_counts(mim_mem_id_t *t, xt_u32 b, xt_u32 total, xt_u32 invalid, xt_u64 consumed, xt_u64 released)
{
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        auto *p = static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(t->percpu_stat[b], (int)c));
        set_percpu(&p->total_lba_per, c ? 0u : total);
        set_percpu(&p->invalid_lba_per, c ? 0u : invalid);
        set_percpu(&p->c_space_per, c ? (xt_u64)0 : consumed);
        set_percpu(&p->r_space_per, c ? (xt_u64)0 : released);
    }
}

bool user_block(const mim_mem_id_t *t, xt_u32 b)
{
    return t->percpu_stat[b] && t->ps.param[b].state != MIM_INVALID_MEM_ID && t->ps.param[b].stream < USER_STREAMS;
}

bool sealed_block(mim_mem_id_t *t, xt_u32 b) { return qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE; }

}  // namespace

void pf_note_open_counts(qlm_mul_drv *d, pf_open_counts *o)
{
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 n = t ? mim_mem_id_count(d) : 0;
    o->total.assign(n, 0);
    o->consumed.assign(n, 0);
    for (xt_u32 b = 0; b < n; b++) {
        if (!user_block(t, b) || sealed_block(t, b)) continue;
        o->total[b] = (xt_u32)mim_percpu_sum(d, b, offsetof(mim_percpu_param, total_lba_per), sizeof(xt_u32));
        o->consumed[b] = mim_percpu_sum(d, b, offsetof(mim_percpu_param, c_space_per), sizeof(xt_u64));
    }
    o->hot.clear();
    const auto *s = static_cast<const open_blk_scan_s *>(d->obscan);
    for (xt_u32 k = 0; s && k < s->ctx_cnt; k++) {
        const open_blk_scan_ctx *c = s->ctx[k];
        if (c && c->stream == MIM_HOT_STREAM0 && c->sid < n) o->hot.push_back({c->sid, c->footer.eh_padded});
    }
}

void pf_restore_open_counts(qlm_mul_drv *d, const pf_open_counts &o)
{
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 n = t ? mim_mem_id_count(d) : 0;
    for (xt_u32 b = 0; b < n && b < o.total.size() && b < o.consumed.size(); b++) {
        if (!user_block(t, b) || sealed_block(t, b)) continue;
        for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
            auto *p = static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(t->percpu_stat[b], (int)c));
            set_percpu(&p->total_lba_per, c ? 0u : o.total[b]);
            set_percpu(&p->c_space_per, c ? (xt_u64)0 : o.consumed[b]);
        }
    }
}

namespace {

// The table saved the written units up to its save, and the written count
// of the hot block open then (`open_mid_size`); what the open hot blocks
// took since is counted in again, as 512-byte units. A block that holds
// less than that (opened after the save) adds nothing rather than wrapping.
void recover_smart_log(qlm_mul_drv *d, const pf_open_counts &open)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (open.hot.empty()) return;
    qlm_blk_log &l = t->ps.io_smart_log;
    for (const pf_open_counts::hot_blk &h : open.hot) {
        const xt_u64 tot = h.sid < open.total.size() ? open.total[h.sid] : 0;
        const xt_u64 before = (xt_u64)h.eh_padded + t->ps.open_mid_size;
        const xt_u64 written = tot > before ? tot - before : 0;
        qlm_atomic64_add((xt_64)(written * 8), &l.data_units_wr);
        rvn_log(dev_of(d), BLK_PF, PL_ACT,
                "%s recover smart log: sblock %d tot_lba %x partial_mid_size %x data_units_wr %llx\n",
                "qlm_update_spaces", (int)h.sid, (unsigned)tot, (unsigned)t->ps.open_mid_size,
                (unsigned long long)qlm_atomic64_read(&l.data_units_wr));
    }
    if (xt_u64 *pcp = t->non_psafe.qlmblk_log.data_units_wr)
        *linux_per_cpu_ptr_to_xt_64(pcp, 0) = (xt_64)qlm_atomic64_read(&l.data_units_wr);
}

// Every block's map-walk counts back to zero, on every CPU, before a walk
// of the map counts them again.
void clear_scan_counts(mim_mem_id_t *t, xt_u32 n)
{
    for (xt_u32 b = 0; b < n; b++) {
        if (!t->percpu_stat[b]) continue;
        for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
            auto *p = static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(t->percpu_stat[b], (int)c));
            p->scan_l2p_valid_lba = 0;
            p->v_space = 0;
        }
    }
}

}  // namespace

qlmError qlm_update_spaces(qlm_mul_drv *d, const pf_open_counts *open)
{
    // After the replay every block's counts come from the map: what it
    // holds valid, against what was written into it (a sealed block's
    // footer; an open block's chunks its scan found). Whatever the replay
    // counted on the way is replaced.
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    mim_mem_id_t *t = d->gpmem_id;
    if (!m || !t) return NO_ERROR;
    const xt_u8 dev = dev_of(d);
    const xt_u32 n = mim_mem_id_count(d);
    clear_scan_counts(t, n);
    // The walk counts the drive's used bytes afresh.
    qlm_atomic64_set(&d->user_used, 0);
    const qlmError rc = qlm_scan_l2p(d, COUNT_SPACE, nullptr);
    if (rc != NO_ERROR || down(d)) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, map walk failed: %d\n", "qlm_update_spaces", (int)rc);
        return down(d) ? ERROR_ASSERT : QLM_BLK_ASSERT(d, ID_GEN);
    }
    xt_u64 all = 0;
    for (xt_u32 b = 0; b < n; b++) {
        if (!t->percpu_stat[b]) continue;
        const xt_u64 valid = mim_percpu_sum(d, b, offsetof(mim_percpu_param, scan_l2p_valid_lba), sizeof(xt_u32));
        const xt_u64 vspace = mim_percpu_sum(d, b, offsetof(mim_percpu_param, v_space), sizeof(xt_u64));
        all += valid;
        if (!user_block(t, b)) {
            if (valid)
                rvn_log(dev, BLK_PF, PL_ERR, "%s, sbid %d (state %d, stream %d) holds %llu valid lba\n",
                        "qlm_update_spaces", (int)b, (int)t->ps.param[b].state, (int)t->ps.param[b].stream,
                        (unsigned long long)valid);
            continue;
        }
        mim_param_not_power_safe_t &q = t->param_nps[b];
        const bool sealed = sealed_block(t, b);
        xt_u64 total, consumed;
        if (sealed) {
            total = (xt_u32)qlm_atomic_read(&q.blk_total_lba);
            consumed = (xt_u64)qlm_atomic64_read(&q.c_space);
        } else {
            total = open && b < open->total.size()
                        ? open->total[b]
                        : mim_percpu_sum(d, b, offsetof(mim_percpu_param, total_lba_per), sizeof(xt_u32));
            consumed = open && b < open->consumed.size()
                           ? open->consumed[b]
                           : mim_percpu_sum(d, b, offsetof(mim_percpu_param, c_space_per), sizeof(xt_u64));
            qlm_atomic64_set(&q.c_space, (xt_64)consumed);
        }
        // Counts that disagree (more valid than written) are logged and
        // held at zero, never wrapped below it.
        if (total < valid || consumed < vspace)
            rvn_log(dev, BLK_PF, PL_ERR,
                    "%s, sbid %d sealed %d: valid %llu of %llu written, valid space 0x%llx of 0x%llx consumed\n",
                    "qlm_update_spaces", (int)b, (int)sealed, (unsigned long long)valid, (unsigned long long)total,
                    (unsigned long long)vspace, (unsigned long long)consumed);
        const xt_u64 invalid = total > valid ? total - valid : 0;
        const xt_u64 released = consumed > vspace ? consumed - vspace : 0;
        set_block_counts(t, b, (xt_u32)(total > valid ? total : valid), (xt_u32)invalid, consumed > vspace ? consumed : vspace,
                         released);
        qlm_atomic_set(&q.trim_lba, 0);
        if (total || consumed)
            rvn_log(dev, BLK_PF, PL_LOG, "%s sbid %d seq %d v %llxh r %llxh c %llxh valid 0x%llxh invalid 0x%llxh total 0x%llxh\n",
                    "qlm_update_spaces", (int)b, (int)t->ps.param[b].open_sequence_number, (unsigned long long)vspace,
                    (unsigned long long)released, (unsigned long long)consumed, (unsigned long long)valid,
                    (unsigned long long)invalid, (unsigned long long)total);
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, drive total valid lba: 0x%llx\n", "qlm_update_spaces", (unsigned long long)all);
    d->valid_lbas_counted = all;
    if (open) recover_smart_log(d, *open);
    return NO_ERROR;
}

namespace {

xt_u64 block_sum32(qlm_mul_drv *d, xt_u32 b, size_t member) { return mim_percpu_sum(d, b, member, sizeof(xt_u32)); }
xt_u64 block_sum64(qlm_mul_drv *d, xt_u32 b, size_t member) { return mim_percpu_sum(d, b, member, sizeof(xt_u64)); }

// LBAs the block's counters hold valid: written less invalid.
xt_u64 counted_valid(qlm_mul_drv *d, xt_u32 b)
{
    const xt_u64 total = block_sum32(d, b, offsetof(mim_percpu_param, total_lba_per));
    const xt_u64 invalid = block_sum32(d, b, offsetof(mim_percpu_param, invalid_lba_per));
    return total > invalid ? total - invalid : 0;
}

bool releasable(qlm_mul_drv *d, xt_u32 b)
{
    mim_mem_id_t *t = d->gpmem_id;
    return user_block(t, b) && sealed_block(t, b) && t->ps.param[b].state == MIM_SEALED_MEM_ID &&
           counted_valid(d, b) == 0;
}

}  // namespace

xt_u32 pf_release_empty_blocks(qlm_mul_drv *d)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || down(d) || qlm_atomic_read(&d->delay_data_loss)) return 0;
    const xt_u32 n = mim_mem_id_count(d);
    xt_u32 released = 0;
    for (xt_u32 b = 2; b < n && b < MIM_MAX_MEM_ID && !down(d); b++) {
        if (!releasable(d, b)) continue;
        const xt_u32 seq = t->ps.param[b].open_sequence_number;
        const qlmError rc = mim_deallocate_blk(d, b);
        rvn_log(dev_of(d), BLK_PF, rc == NO_ERROR ? PL_ACT : PL_ERR,
                "%s, sbid %d seq %d holds nothing valid: released (%d)\n", "pf_release_empty_blocks", (int)b, (int)seq,
                (int)rc);
        if (rc != NO_ERROR) break;
        released++;
    }
    return released;
}

xt_u32 qlm_space_recount(qlm_mul_drv *d)
{
    const char *fn = "qlm_space_recount";
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || !d->l2pmap_ctx) return 0;
    const xt_u8 dev = dev_of(d);
    const xt_u32 n = mim_mem_id_count(d);
    clear_scan_counts(t, n);
    // The walk adds what it finds to the used bytes: it counts from zero and
    // the drive's figure is put back after.
    const xt_u64 used = (xt_u64)qlm_atomic64_read(&d->user_used);
    qlm_atomic64_set(&d->user_used, 0);
    const qlmError rc = qlm_scan_l2p(d, COUNT_SPACE, nullptr);
    const xt_u64 walked = (xt_u64)qlm_atomic64_read(&d->user_used);
    qlm_atomic64_set(&d->user_used, (xt_64)used);
    if (rc != NO_ERROR) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, map walk failed: %d\n", fn, (int)rc);
        return 1;
    }
    xt_u32 off = 0;
    if (walked != used) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, the map holds 0x%llx used bytes, the drive counts 0x%llx\n", fn,
                (unsigned long long)walked, (unsigned long long)used);
        off++;
    }
    for (xt_u32 b = 0; b < n; b++) {
        if (!t->percpu_stat[b]) continue;
        const xt_u64 valid = block_sum32(d, b, offsetof(mim_percpu_param, scan_l2p_valid_lba));
        const xt_u64 vspace = block_sum64(d, b, offsetof(mim_percpu_param, v_space));
        if (!user_block(t, b)) {
            if (valid) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, sbid %d (state %d, stream %d) is not in use and the map names %llu lba in it\n",
                        fn, (int)b, (int)t->ps.param[b].state, (int)t->ps.param[b].stream, (unsigned long long)valid);
                off++;
            }
            continue;
        }
        const xt_u64 counted = counted_valid(d, b);
        const xt_u64 consumed = block_sum64(d, b, offsetof(mim_percpu_param, c_space_per));
        const xt_u64 released = block_sum64(d, b, offsetof(mim_percpu_param, r_space_per));
        const xt_u64 held = consumed > released ? consumed - released : 0;
        if (counted != valid || held != vspace) {
            rvn_log(dev, BLK_PF, PL_ERR,
                    "%s, sbid %d: the map names %llu lba (space 0x%llx) in it, its counters %llu (space 0x%llx)\n", fn,
                    (int)b, (unsigned long long)valid, (unsigned long long)vspace, (unsigned long long)counted,
                    (unsigned long long)held);
            off++;
        } else if (!valid && releasable(d, b) && !qlm_atomic_read(&d->delay_data_loss)) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, sbid %d is sealed with nothing valid and still in use\n", fn, (int)b);
            off++;
        }
    }
    rvn_log(dev, BLK_PF, off ? PL_ERR : PL_ACT, "%s: %u difference(s)\n", fn, off);
    return off;
}

qlmError pf_recovery_state14(qlm_mul_drv *d)
{
    const char *fn = "pf_recovery_state14";
    d->pf_state = RECOVERY_START;
    qlmError rc = NO_ERROR;
    // The map-page bitmaps count the map once it is loaded, not before.
    qlm_atomic_set(&d->map_restoring, 1);
    if (d->mpage_persist && !d->mpage_mgr) rc = mpage_start(d);
    if (rc == NO_ERROR && d->mpage_persist) rc = mpage_wait_init_done(d);
    xt_u64 t0 = qlm_gettimeus();
    if (rc == NO_ERROR && d->mpage_persist) rc = scan_system_band(d);
    log_time(d, "Scanning system blks", t0);
    if (rc != NO_ERROR || down(d)) {
        mpage_map_restored(d);
        return ERROR_ASSERT;
    }
    restore_early_l2p(d);
    t0 = qlm_gettimeus();
    const qlmError scanned = step_scan_open_user(d);
    log_time(d, "Scanning open user blks", t0);
    if (scanned == NO_ERROR) {
        if (update_early_l2p_from_open_blocks(d) != NO_ERROR) early_l2p_disable(d, "open-block feed failed");
    } else {
        early_l2p_disable(d, "open-block scan failed");
    }
    t0 = qlm_gettimeus();
    rc = pf_reset_init(d);
    if (rc == NO_ERROR) rc = pf_all_load_mpages(d);
    d->pf_state = LOAD_ALL_MPAGE_DONE;
    if (rc != NO_ERROR) {
        // A map page that does not load leaves part of the map unknown.
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s: the map pages did not load (%d)\n", fn, (int)rc);
        qlm_atomic_set(&d->delay_data_loss, 1);
        fm_ask_rebuild_from_blocks(d, fn);
    }
    if (rc == NO_ERROR && recover_last_sumry_buffer(d) != NO_ERROR) rc = ERROR_ASSERT;
    mpage_map_restored(d);
    // The device layer erases its backup next, the card's buffered unit
    // with it, and leaves recover mode, in which a cut saves nothing: the
    // pages that took that unit's copies are written first (the load ends
    // with them), and the open system block is padded to its next parity
    // group, so that the card programs them rather than holding them in its
    // buffer (a write is acknowledged once the card has placed it).
    if (rc == NO_ERROR && d->mpage_mgr) rc = mpage_wait_rebuild_flushed(d);
    if (rc == NO_ERROR && d->mpage_mgr && !down(d)) pad_till_next_parity_group(d);
    log_time(d, "Loading all mpages", t0);
    set_bt_ld_state(dev_of(d));
    if (rc == ERROR_ASSERT || down(d)) {
        pf_reset_free(d);
        open_blk_scan_free(d);
        return ERROR_ASSERT;
    }
    t0 = qlm_gettimeus();
    if (scanned != NO_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s: the open-block scan failed (%d)\n", fn, (int)scanned);
        qlm_atomic_set(&d->delay_data_loss, 1);
    }
    // The open blocks' written counts are what their scans found; the
    // replay's installs must not add to them.
    pf_open_counts open_counts;
    pf_note_open_counts(d, &open_counts);
    rc = qlm_pf_replay_user_blocks(d);
    if (rc == NO_ERROR && flex(d)) rc = flex_pf_settle_groups(d);
    pf_reset_free(d);
    d->pf_state = SCAN_OPEN_USER_DONE;
    log_time(d, "Scanning user blks", t0);
    open_blk_scan_free(d);
    t0 = qlm_gettimeus();
    if (rc == NO_ERROR) rc = qlm_update_spaces(d, &open_counts);
    log_time(d, "Update spaces", t0);
    // What the replay changed and what only the card's buffer held is
    // written before host I/O starts.
    if (rc == NO_ERROR && d->mpage_mgr && mpage_rebuild_flush_mpage(d) != NO_ERROR) rc = ERROR_ASSERT;
    d->pf_state = FLUSH_DIRTY_MPAGE_DONE;
    // Once every sealed block's map updates are in pages on media the next
    // start need not replay them again. The replay's own changes went to
    // their blocks' flush lists (the start-up's list was written before
    // it), so while a page is still dirty the ranges stay as found and rise
    // as the run writes those lists; raised now, a cut before those writes
    // would leave the replayed blocks out of the next start and their
    // entries nowhere. A start that lost data keeps the ranges it found, so
    // that the next one tries those blocks again.
    if (rc == NO_ERROR && d->mpage_mgr && !qlm_atomic_read(&d->delay_data_loss) && !mpage_any_dirty(d)) {
        recover_scr_pf(d);
        d->pf_state = RECOVER_SCR_DONE;
    }
    // Whatever the replay found, the device layer stops reporting the loss.
    rvn_pf_flag_clean(dev_of(d));
    if (rc != NO_ERROR || down(d)) return ERROR_ASSERT;
    d->pf_state = UPDATE_SPACE_DONE;
    return NO_ERROR;
}

xt_u32 submit_4k_mpage_read_cb(qlmError status, sys_slot_read *req)
{
    qlm_mul_drv *d = req->drive;
    if (sys_read_lost(status)) data_loss(d, "submit_4k_mpage_read_cb", req->pba, status);
    // A slot that did not read is not applied: what the page holds then is
    // not what the band wrote there.
    if (status != NO_ERROR || !pf_apply_sys_slot(d, req->pba, req->page)) return 0;
    sumry_restore_slot(d, req->sbid, req->slot, req->page);
    return 1;
}
