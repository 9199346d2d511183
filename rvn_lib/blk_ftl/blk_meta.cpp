// User-block metadata: the staging of every open user block's map log and
// CLEN bytes as its writes are placed, the flush queue the blocks the device
// layer moved on from go to, and the flusher thread "qlm_maplog%d" that
// writes a block's map log, CLEN log, offset table and footer behind its data
// through the block's map-log stream once everything placed in it is staged.
// Also the footer read of garbage collection and the synchronous read both
// use.
//
// Ownership: the staging of a block belongs to the drive's metadata context
// from its first placed run until the flusher takes it; the flusher owns it
// (and the buffers built from it) until every unit it sent has completed.
// The footer record of a block stays in the context until the block is
// deallocated (fm_clear_footer).
#include "blk_meta.h"

#include <algorithm>
#include <cstdio>

#include "early_l2p.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"

struct blk_stage {
    mlog_entry *ent;   // in the order the runs were placed
    xt_u32 n, cap;
    xt_u8 *clen;
    xt_u32 nclen, clen_cap;
    // Of nclen, the blocks a start staged from what it rebuilt of a block it
    // found open, and the device layer's placed count of the block then:
    // the device goes on counting from there (0 when it started again
    // itself and opened the block anew, all it placed when only the block
    // FTL started again), so its count is whole once it equals what the
    // write paths staged since plus that base.
    xt_u32 rebuilt;
    xt_u64 placed_base;
    xt_u64 c_space;    // stored bytes of the staged blocks
    xt_u32 stream;
    xt_u32 queued;
    // The flusher gave up waiting for writes with parts in the block: its
    // map log may leave some out, and its footer says so (garbage
    // collection then takes validity from the map).
    xt_u32 writes_unsure;
};

struct blk_meta_ctx {
    // Guards the staging records, the footer records and cur_blk; never held
    // while writing to the drive.
    qlm_mutex_t stage_lock;
    xt_u32 nblk;
    blk_stage **stage;
    // Per block, once the flusher took its staging to write its map log:
    // kWrittenLife | the device's open sequence of that life, else 0. What
    // is staged for that life later (a write the flusher gave up waiting
    // for) can be in no map log: it is dropped.
    xt_u64 *written;
    qlm_footer_page **footer;
    xt_u32 cur_blk[3];   // block each data stream staged into last (0 none)
    // The flush queue (`flush_pending_last_hot_log`), guarded by
    // open_map_log_mutex, which is never held while writing.
    qlm_spinlock_t open_map_log_mutex;
    xt_u32 queue[FM_FLUSH_QUEUE_SIZE];
    xt_u32 q_head, q_cnt;
    qlm_atomic_t pending_hot_log_cnt;
    volatile xt_u32 meta_data_thread_need_wakeup;
    qlm_atomic_t flush_mlog_pending;
    volatile xt_u32 stopping;
    qlm_wait_queue_head_t meta_data_thread_wait;   // the creator waits for the thread here
    qlm_wait_queue_head_t cmpl_wait;               // the flusher waits for its units here
    xt_u32 mlvl;
    qlm_atomic64_t sealed, invalid;
    qlm_atomic64_t write_waits;   // blocks that waited for writes that may have parts in them
    qlm_atomic64_t late_stagings; // runs dropped: their block's map log was written
    qlm_atomic64_t stage_waits;   // blocks whose map log waited for its staging to catch up
    // Test cut (fm_meta_test_cut): the part and unit the next flushed block
    // stops before, as a power cut would leave it; FM_META_PARTS when unarmed.
    volatile xt_u32 cut_part, cut_unit;
    xt_u32 cut_sid;           // the block stopped, until its units sent have completed
    qlm_atomic_t cut_done;
};

namespace {

constexpr xt_u32 kFlusherSlot = QLM_PRIV_THREAD_SLOT_META_DATA;
constexpr xt_u64 kWrittenLife = 1ull << 32;
constexpr xt_u32 kMapLogAssert = 3010;
constexpr xt_u32 kReadSubmitAssert = 2002;
// How long the flusher waits for the first map-log unit, and for every unit
// it sent, before it reports the drive hung.
constexpr xt_u64 kUnitWaitUs = 60000000;
// A block whose staging stays short of what the device layer placed in it
// this long after its programs ended is written with what is staged (and an
// invalid footer).
constexpr xt_u64 kStageWaitUs = 10000000;
constexpr xt_u64 kReadWaitUs = 30000000;
// How often the flusher looks whether a stream's current block was left
// with its programs done while the stream staged nothing after it.
long left_look_ticks() { return linux_get_hz() > 0 ? linux_get_hz() : 1; }
constexpr xt_u32 kReadTries = 1000000;
constexpr xt_u64 kReadRetryUs = 10;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
blk_meta_ctx *ctx_of(qlm_mul_drv *d) { return d ? d->bmeta : nullptr; }
qlm_blk_ftl_thread *flusher_rec(qlm_mul_drv *d)
{
    return d->priv_thrds ? &d->priv_thrds->thread_array[kFlusherSlot] : nullptr;
}
bool removed(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
bool halted(qlm_mul_drv *d) { return qlm_drive_frozen(d) || removed(d); }


template <typename T>
bool grow(T **arr, xt_u32 *cap, xt_u32 need)
{
    if (need <= *cap) return true;
    xt_u32 c = *cap ? *cap : 256;
    while (c < need) c *= 2;
    auto *n = static_cast<T *>(qlm_vmalloc((size_t)c * sizeof(T)));
    if (!n) return false;
    if (*arr) {
        qlm_memcpy(n, *arr, (size_t)*cap * sizeof(T));
        qlm_vfree(*arr);
    }
    *arr = n;
    *cap = c;
    return true;
}

// What the device layer's placed count of the block must reach for the
// staging to hold all the block took.
xt_u64 staged_as_placed(const blk_stage *s) { return (xt_u64)(s->nclen - s->rebuilt) + s->placed_base; }

void free_stage(blk_stage *s)
{
    if (!s) return;
    qlm_vfree(s->ent);
    qlm_vfree(s->clen);
    qlm_mfree(s);
}

// The footer page of block `sid`, made on first use (with the stage lock).
qlm_footer_page *footer_locked(blk_meta_ctx *m, xt_u32 sid)
{
    if (sid >= m->nblk) return nullptr;
    if (!m->footer[sid]) {
        auto *p = static_cast<qlm_footer_page *>(qlm_vmalloc(sizeof(qlm_footer_page)));
        if (!p) return nullptr;
        qlm_memset(p, 0, sizeof(*p));
        m->footer[sid] = p;
    }
    return m->footer[sid];
}

}  // namespace

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

qlmError fm_meta_init(qlm_mul_drv *drive)
{
    if (!drive) return ERROR_INVALID_PARAM;
    if (drive->bmeta) return NO_ERROR;
    auto *m = static_cast<blk_meta_ctx *>(qlm_vmalloc(sizeof(blk_meta_ctx)));
    if (!m) return ERROR_MALLOC;
    qlm_memset(m, 0, sizeof(*m));
    m->nblk = drive->num_block ? drive->num_block : MIM_MAX_MEM_ID;
    m->stage = static_cast<blk_stage **>(qlm_vmalloc(m->nblk * sizeof(blk_stage *)));
    m->footer = static_cast<qlm_footer_page **>(qlm_vmalloc(m->nblk * sizeof(qlm_footer_page *)));
    m->written = static_cast<xt_u64 *>(qlm_vmalloc(m->nblk * sizeof(xt_u64)));
    if (!m->stage || !m->footer || !m->written) {
        qlm_vfree(m->stage);
        qlm_vfree(m->footer);
        qlm_vfree(m->written);
        qlm_vfree(m);
        return ERROR_MALLOC;
    }
    qlm_memset(m->stage, 0, m->nblk * sizeof(blk_stage *));
    qlm_memset(m->written, 0, m->nblk * sizeof(xt_u64));
    qlm_memset(m->footer, 0, m->nblk * sizeof(qlm_footer_page *));
    __linux_mutex_init(&m->stage_lock);
    __linux_spin_lock_init(&m->open_map_log_mutex);
    linux_init_waitqueue_head(&m->meta_data_thread_wait);
    linux_init_waitqueue_head(&m->cmpl_wait);
    m->cut_part = FM_META_PARTS;
    drive->bmeta = m;
    return NO_ERROR;
}

void fm_meta_free(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m) return;
    fm_stop_meta_data_flush_thread(drive);
    for (xt_u32 i = 0; i < m->nblk; i++) {
        free_stage(m->stage[i]);
        qlm_vfree(m->footer[i]);
    }
    qlm_vfree(m->stage);
    qlm_vfree(m->footer);
    qlm_vfree(m->written);
    linux_mutex_destroy(&m->stage_lock);
    drive->bmeta = nullptr;
    qlm_vfree(m);
}

// A deallocated block starts its next life with no staging...
void fm_init_open_map_log(qlm_mul_drv *drive, xt_u32 mem_id)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || mem_id >= m->nblk) return;
    linux_mutex_lock(&m->stage_lock);
    blk_stage *s = m->stage[mem_id];
    m->stage[mem_id] = nullptr;
    for (xt_u32 &c : m->cur_blk)
        if (c == mem_id) c = 0;
    linux_mutex_unlock(&m->stage_lock);
    free_stage(s);
}

// ...and an empty footer record.
void fm_clear_footer(qlm_mul_drv *drive, xt_u32 mem_id)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || mem_id >= m->nblk) return;
    linux_mutex_lock(&m->stage_lock);
    if (m->footer[mem_id]) qlm_memset(m->footer[mem_id], 0, sizeof(qlm_footer_page));
    linux_mutex_unlock(&m->stage_lock);
}

qlm_footer_t *fm_get_footer(qlm_mul_drv *drive, xt_u32 sid)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || sid >= m->nblk) return nullptr;
    linux_mutex_lock(&m->stage_lock);
    qlm_footer_page *p = footer_locked(m, sid);
    linux_mutex_unlock(&m->stage_lock);
    return p ? &p->f : nullptr;
}

xt_u32 fm_footer_seq(qlm_mul_drv *drive, xt_u32 sid)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || sid >= m->nblk) return 0;
    linux_mutex_lock(&m->stage_lock);
    const qlm_footer_page *p = m->footer[sid];
    const xt_u32 seq = p ? (xt_u32)p->f.seq_id : 0;
    linux_mutex_unlock(&m->stage_lock);
    return seq;
}

xt_u64 fm_meta_sealed_count(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u64)qlm_atomic64_read(&m->sealed) : 0;
}

void fm_meta_test_cut(qlm_mul_drv *drive, xt_u32 part, xt_u32 unit)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || part > FM_META_PARTS) return;
    qlm_atomic_set(&m->cut_done, 0);
    m->cut_unit = unit;
    m->cut_part = part;
}

xt_u32 fm_meta_test_cut_done(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u32)qlm_atomic_read(&m->cut_done) : 0;
}

xt_u64 fm_meta_invalid_count(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u64)qlm_atomic64_read(&m->invalid) : 0;
}

xt_u64 fm_meta_write_wait_count(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u64)qlm_atomic64_read(&m->write_waits) : 0;
}

xt_u64 fm_meta_late_staging_count(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u64)qlm_atomic64_read(&m->late_stagings) : 0;
}

xt_u64 fm_meta_stage_wait_count(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m ? (xt_u64)qlm_atomic64_read(&m->stage_waits) : 0;
}

// ---------------------------------------------------------------------------
// Staging
// ---------------------------------------------------------------------------

qlmError fm_queue_flush_mlog(qlm_mul_drv *drive, xt_u32 sid)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m) return ERROR_DEVICE_NOT_READY;
    unsigned long flags;
    linux_spin_lock_irqsave(&m->open_map_log_mutex, &flags);
    const bool full = m->q_cnt >= FM_FLUSH_QUEUE_SIZE;
    if (!full) {
        m->queue[(m->q_head + m->q_cnt) % FM_FLUSH_QUEUE_SIZE] = sid;
        m->q_cnt++;
        qlm_atomic_inc(&m->pending_hot_log_cnt);
        qlm_atomic_set(&m->flush_mlog_pending, 1);
        qlm_sync_set_32bit(&m->meta_data_thread_need_wakeup, 1);
    }
    linux_spin_unlock_irqrestore(&m->open_map_log_mutex, flags);
    if (full) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "fifo full when push cnt %d size %d\n", (int)FM_FLUSH_QUEUE_SIZE,
                (int)FM_FLUSH_QUEUE_SIZE);
        return ERROR_ACT_IS_FULL;
    }
    fm_meta_data_thread_wake_up(drive, 1, FM_FLUSH_MAP_LOG_OR_FOOTER);
    if (qlm_blk_ftl_thread *r = flusher_rec(drive)) linux_wake_up_interruptible(&r->wait);
    return NO_ERROR;
}

namespace {

// The stream's block the device layer placed a first run in becomes the
// stream's open block with the next open sequence number: the footers and
// the trims' append points name blocks by it, and a start after a power
// failure replays the blocks in that order. A block that has a number
// already is one a start found open and the device layer goes on filling:
// it keeps its number, which the trims stamped before the cut carry.
void note_open_block(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid)
{
    mim_mem_id_t *t = drive->gpmem_id;
    if (!t || sid >= mim_mem_id_count(drive)) return;
    if (get_open_sblock(drive, stream) == sid) return;
    unsigned long f = 0;
    while (!mim_is_open_fifo_empty(drive, stream, &f)) (void)mim_pull_open_fifo(drive, stream, &f);
    (void)mim_push_open_fifo(drive, stream, sid, &f);
    const bool numbered = t->ps.param[sid].open_sequence_number != 0;
    mim_set_mem_id_stream(drive, sid, stream, MIM_KEEP);
    if (!numbered) (void)mim_update_open_mem_id_sequence_number(drive, sid, USER_OPEN);
}

}  // namespace

namespace {

// The block open on GC or wear-levelling stream `stream`, 0 for none. The
// stream's last block stays at the head of its open queue until the next
// one opens: once sealed it is named no more (it may be freed and opened
// on another stream before the cut).
xt_u32 open_block_of(qlm_mul_drv *drive, xt_u32 stream)
{
    const xt_u32 b = get_open_sblock(drive, stream);
    mim_mem_id_t *t = drive->gpmem_id;
    if (!t || b == MIM_NONE || b == 0 || b >= mim_mem_id_count(drive)) return 0;
    if (t->ps.param[b].stream != stream || qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE) return 0;
    return b;
}

}  // namespace

void blk_meta_name_open_blocks(qlm_mul_drv *drive, qlm_footer_t *f, xt_u32 stream)
{
    // A block opened on those streams before this hot block is sealed is
    // older than it: a hot block open at such an opening is renumbered
    // above the new block, and one opened later is numbered after it.
    f->open_cold = stream == 0 ? open_block_of(drive, MIM_COLD_GC) : stream == 1;
    f->open_wl = stream == 0 ? open_block_of(drive, MIM_WL_HOT_STREAM) : stream == 2;
}

bool blk_meta_init_seq_fits(xt_u32 sid, xt_u32 init, xt_u32 seq)
{
    return sid < MIM_INIT_SEQ_SLOTS && init && init <= (seq & 0xFFFFFF);
}

xt_u32 blk_meta_footer_init_seq(qlm_mul_drv *drive, xt_u32 sid, xt_u32 seq)
{
    const mim_mem_id_t *t = drive ? drive->gpmem_id : nullptr;
    if (!t || sid >= mim_mem_id_count(drive) || sid >= MIM_INIT_SEQ_SLOTS) return 0;
    const xt_u32 init = t->ps.init_seq[sid] & 0xFFFFFF;
    return blk_meta_init_seq_fits(sid, init, seq) ? init : 0;
}

xt_u32 blk_meta_seal_pending(qlm_mul_drv *drive, xt_u32 sid)
{
    blk_meta_ctx *m = drive ? ctx_of(drive) : nullptr;
    if (!m || sid >= m->nblk) return 0;
    linux_mutex_lock(&m->stage_lock);
    const xt_u32 r = m->stage[sid] && m->stage[sid]->queued ? 1 : 0;
    linux_mutex_unlock(&m->stage_lock);
    return r;
}

// Whether a run staged now for block `sid`, whose map log the flusher has
// taken, belongs to that life of the block: the block is no open block of
// the device's any more, or the same open block. A run of the block's next
// life (the device opened it again) clears the mark. Caller holds the stage
// lock; the device's list lock taken here is never held while taking it.
namespace {
bool late_run(qlm_mul_drv *drive, blk_meta_ctx *m, xt_u32 sid)
{
    rvn_ml_state st{};
    if (rvn_ml_blk_state(dev_of(drive), sid, &st) && (kWrittenLife | st.seq_id) != m->written[sid]) {
        m->written[sid] = 0;
        return false;
    }
    return true;
}
}  // namespace

namespace {

// A block whose map log was written without `n` blocks placed in it: its
// map log and footer no longer describe its data, and its collection takes
// what is valid in it from the map (the mark is saved with the block table
// and cleared when the block is freed). Its count of blocks takes them, so
// that its collection does not free it while the map names them there.
void mark_log_short(qlm_mul_drv *drive, xt_u32 sid, xt_u32 n)
{
    mim_mem_id_t *t = drive->gpmem_id;
    if (!t || sid >= mim_mem_id_count(drive)) return;
    qlm_atomic_add((xt_32)n, &t->param_nps[sid].blk_total_lba);
    unsigned long f = 0;
    // The mark shares its word with the block's state and stream.
    mim_state_spin_lock(drive, sid, &f);
    t->ps.param[sid].dst_gc = 1;
    mim_state_spin_unlock(drive, sid, f);
}

qlmError stage_run(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u64 lba, mentry entry, const xt_u8 *clen,
                   xt_u32 n, bool rebuilt)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || stream > 2 || !n || !clen) return ERROR_INVALID_PARAM;
    if (sid < 2 || sid >= m->nblk || n > 256) return ERROR_INVALID_PARAM;
    xt_u32 moved_on[2] = {0, 0};
    xt_u32 nmoved = 0;
    bool new_blk = false;
    qlmError rc = NO_ERROR;
    linux_mutex_lock(&m->stage_lock);
    if (m->written[sid] && late_run(drive, m, sid)) {
        linux_mutex_unlock(&m->stage_lock);
        mark_log_short(drive, sid, n);
        const xt_64 n_late = qlm_atomic64_add_return(1, &m->late_stagings);
        // One line for the first and then every 1024th: each comes from a
        // write the flusher already gave up on, and said so.
        if (n_late == 1 || (n_late & 1023) == 0)
            rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s: blk %u lba %llx staged after its map log, dropped (%lld)\n",
                    "blk_meta_stage_run", sid, (unsigned long long)lba, (long long)n_late);
        return NO_ERROR;
    }
    blk_stage *s = m->stage[sid];
    if (!s) {
        s = static_cast<blk_stage *>(qlm_malloc(sizeof(blk_stage)));
        if (!s) {
            linux_mutex_unlock(&m->stage_lock);
            return ERROR_MALLOC;
        }
        qlm_memset(s, 0, sizeof(*s));
        s->stream = stream;
        m->stage[sid] = s;
    }
    if (m->cur_blk[stream] != sid && !s->queued) {
        // A block new to the stream: the device layer has moved on from the
        // stream's earlier block, whose map log is due once all that was
        // placed in it is staged.
        const xt_u32 prev = m->cur_blk[stream];
        if (prev && prev != sid && m->stage[prev] && !m->stage[prev]->queued) {
            m->stage[prev]->queued = 1;
            moved_on[nmoved++] = prev;
        }
        m->cur_blk[stream] = sid;
        new_blk = true;
    }
    if (!grow(&s->ent, &s->cap, s->n + 1) || !grow(&s->clen, &s->clen_cap, s->nclen + n)) {
        rc = ERROR_MALLOC;
    } else {
        mentry e = entry;
        e.nr_extra_lba = n - 1;
        s->ent[s->n].lba = lba;
        s->ent[s->n].map_entry = e.data;
        s->n++;
        for (xt_u32 i = 0; i < n; i++) {
            s->clen[s->nclen + i] = clen[i];
            s->c_space += fm_stored_bytes(clen[i]);
        }
        s->nclen += n;
        if (rebuilt && !s->rebuilt) {
            // The device layer's list lock is never held while taking the
            // stage lock.
            rvn_ml_state st{};
            s->placed_base = rvn_ml_blk_state(dev_of(drive), sid, &st) ? st.lbas_placed : 0;
        }
        if (rebuilt) s->rebuilt += n;
    }
    linux_mutex_unlock(&m->stage_lock);
    if (new_blk) note_open_block(drive, stream, sid);
    for (xt_u32 i = 0; i < nmoved; i++) (void)fm_queue_flush_mlog(drive, moved_on[i]);
    if (new_blk && !nmoved) {
        // The flusher looks after the stream's new block (queue_left_blocks).
        qlm_sync_set_32bit(&m->meta_data_thread_need_wakeup, 1);
        if (qlm_blk_ftl_thread *r = flusher_rec(drive)) linux_wake_up_interruptible(&r->wait);
    }
    if (rc != NO_ERROR)
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: no memory to stage blk %u lba %llx\n", "blk_meta_stage_run",
                sid, (unsigned long long)lba);
    return rc;
}

}  // namespace

qlmError blk_meta_stage_run(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u64 lba, mentry entry, const xt_u8 *clen,
                            xt_u32 n)
{
    return stage_run(drive, stream, sid, lba, entry, clen, n, false);
}

qlmError blk_meta_stage_rebuilt_run(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u64 lba, mentry entry,
                                    const xt_u8 *clen, xt_u32 n)
{
    return stage_run(drive, stream, sid, lba, entry, clen, n, true);
}

void blk_meta_stage_host_write(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u64 lba, xt_u32 n)
{
    if (!drive || !drive->bmeta || !w) return;
    const xt_u8 dev = dev_of(drive);
    if (n > QLM_LBA_LIST_MAX) n = QLM_LBA_LIST_MAX;
    // The parts of one write are one run in the stream; a write that crossed
    // into the next superblock is two.
    xt_u32 i = 0;
    while (i < n) {
        mentry first;
        first.data = w->each_pba[i];
        if (!first.data) {
            i++;
            continue;
        }
        const xt_u32 sid = rvn_pba2sbid(dev, first.pba);
        xt_u8 clen[QLM_LBA_LIST_MAX];
        xt_u32 k = 0;
        for (; i + k < n; k++) {
            mentry e;
            e.data = w->each_pba[i + k];
            if (!e.data || rvn_pba2sbid(dev, e.pba) != sid) break;
            clen[k] = (xt_u8)e.comp_len;
        }
        (void)blk_meta_stage_run(drive, 0, sid, lba + i, first, clen, k);
        i += k;
    }
}

void blk_meta_note_host_write(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u32 n)
{
    if (!drive || !w) return;
    if (n > QLM_LBA_LIST_MAX) n = QLM_LBA_LIST_MAX;
    mentry last;
    last.data = n ? w->each_pba[n - 1] : 0;
    mim_note_hot_placement(drive, last);
}

namespace {

// A frozen or removed drive ends no more writes: its waits end at once.
bool hot_map_gone(qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }

// How often a waiting trim looks at the drive's state: a drive that goes
// down wakes no one.
constexpr xt_u64 HOT_MAP_LOOK_US = 10000;

struct hot_map_waiter {
    qlm_mul_drv *d;
    xt_u32 slot;
    bool turn;   // the phase is this trim's to move
};

int hot_map_turn_taken(void *arg)
{
    auto *w = static_cast<hot_map_waiter *>(arg);
    if (!w->turn) w->turn = qlm_atomic_cmpxchg(&w->d->hot_map_turn, 0, 1) == 0;
    return w->turn || hot_map_gone(w->d);
}

int hot_map_slot_empty(void *arg)
{
    auto *w = static_cast<hot_map_waiter *>(arg);
    return !qlm_atomic_read(&w->d->hot_mapping[w->slot]) || hot_map_gone(w->d);
}

}  // namespace

void blk_meta_hot_map_init(qlm_mul_drv *drive) { linux_init_waitqueue_head(&drive->hot_map_wait); }

xt_u32 blk_meta_hot_map_begin(qlm_mul_drv *drive)
{
    for (;;) {
        const xt_u32 phase = (xt_u32)qlm_atomic_read(&drive->hot_map_phase);
        qlm_atomic_inc(&drive->hot_mapping[phase & 1]);
        // A trim that moved the phase meanwhile may have found the slot
        // empty already: the write counts in the new phase.
        if ((xt_u32)qlm_atomic_read(&drive->hot_map_phase) == phase) return phase & 1;
        blk_meta_hot_map_end(drive, phase & 1);
    }
}

void blk_meta_hot_map_end(qlm_mul_drv *drive, xt_u32 slot)
{
    // Counted down before the waiters are looked at, and a trim counts
    // itself waiting before it looks at the slot: one of the two sees the
    // other.
    if (qlm_atomic_dec_return(&drive->hot_mapping[slot & 1]) == 0 && qlm_atomic_read(&drive->hot_map_waiting))
        linux_wake_up(&drive->hot_map_wait);
}

qlmError blk_meta_submit_hot_write(qlm_mul_drv *drive, blk_ftl_io_ctx *io, xt_u32 *slot)
{
    *slot = blk_meta_hot_map_begin(drive);
    const qlmError rc = rvn_submit_write(io);
    // Refused: the card has nothing of it to place (and no callback
    // follows).
    if (rc != NO_ERROR) blk_meta_hot_map_end(drive, *slot);
    return rc;
}

void blk_meta_wait_hot_mapped(qlm_mul_drv *drive)
{
    hot_map_waiter w{drive, 0, false};
    qlm_atomic_inc(&drive->hot_map_waiting);
    // One trim at a time moves the phase on: a second one waits for the
    // first one's slot to empty before it moves it again.
    while (!qlm_thread_wait_event_timeout_us(&drive->hot_map_wait, hot_map_turn_taken, &w, HOT_MAP_LOOK_US)) {
    }
    if (w.turn) {
        // The writes that begin from here count in the other slot: the one
        // left only empties.
        w.slot = (xt_u32)(qlm_atomic_inc_return(&drive->hot_map_phase) - 1) & 1;
        if (qlm_atomic_read(&drive->hot_mapping[w.slot])) qlm_atomic_inc(&drive->hot_map_waits);
        while (!qlm_thread_wait_event_timeout_us(&drive->hot_map_wait, hot_map_slot_empty, &w, HOT_MAP_LOOK_US)) {
        }
        qlm_atomic_set(&drive->hot_map_turn, 0);
    }
    // The next trim waiting for its turn takes it.
    if (qlm_atomic_dec_return(&drive->hot_map_waiting) > 0 && w.turn) linux_wake_up(&drive->hot_map_wait);
}

bool blk_meta_host_write_in_current(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u32 n)
{
    blk_meta_ctx *m = drive ? ctx_of(drive) : nullptr;
    if (!m || !w) return false;
    const xt_u8 dev = dev_of(drive);
    if (n > QLM_LBA_LIST_MAX) n = QLM_LBA_LIST_MAX;
    linux_mutex_lock(&m->stage_lock);
    const xt_u32 cur = m->cur_blk[0];
    bool in = cur != 0 && m->stage[cur] && !m->stage[cur]->queued;
    for (xt_u32 i = 0; in && i < n; i++) {
        mentry e;
        e.data = w->each_pba[i];
        if (e.data && rvn_pba2sbid(dev, e.pba) != cur) in = false;
    }
    linux_mutex_unlock(&m->stage_lock);
    return in;
}

// ---------------------------------------------------------------------------
// The flusher thread
// ---------------------------------------------------------------------------

void fm_meta_data_thread_wake_up(qlm_mul_drv *drive, xt_u32 debug_loc, FLUSH_META_TYPE_S type)
{
    rvn_log(dev_of(drive), BLK_SCHD, PL_LOG, "%s %x\n", "fm_meta_data_thread_wake_up", (unsigned)(debug_loc << 8 | type));
}

namespace {

struct flusher_arg {
    qlm_mul_drv *drive;
    bool waiting;   // the head of the queue waits for the device layer
};

int flusher_has_work(void *arg)
{
    auto *a = static_cast<flusher_arg *>(arg);
    qlm_mul_drv *d = a->drive;
    blk_meta_ctx *m = ctx_of(d);
    return qlm_sync_fetch(&m->meta_data_thread_need_wakeup) || qlm_sync_fetch(&m->stopping) || halted(d) ||
           linux_kthread_should_stop() || (!a->waiting && qlm_atomic_read(&m->pending_hot_log_cnt) != 0) ||
           qlm_atomic_read(&flusher_rec(d)->state) == QLM_THRD_PARKING;
}

bool queue_peek(blk_meta_ctx *m, xt_u32 *sid)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&m->open_map_log_mutex, &flags);
    const bool any = m->q_cnt != 0;
    if (any) *sid = m->queue[m->q_head];
    linux_spin_unlock_irqrestore(&m->open_map_log_mutex, flags);
    return any;
}

void queue_pop(blk_meta_ctx *m)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&m->open_map_log_mutex, &flags);
    if (m->q_cnt) {
        m->q_head = (m->q_head + 1) % FM_FLUSH_QUEUE_SIZE;
        m->q_cnt--;
        qlm_atomic_dec(&m->pending_hot_log_cnt);
    }
    if (!m->q_cnt) qlm_atomic_set(&m->flush_mlog_pending, 0);
    linux_spin_unlock_irqrestore(&m->open_map_log_mutex, flags);
}

// The block at position `pos` of the queue (0 the oldest).
bool queue_at(blk_meta_ctx *m, xt_u32 pos, xt_u32 *sid)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&m->open_map_log_mutex, &flags);
    const bool any = pos < m->q_cnt;
    if (any) *sid = m->queue[(m->q_head + pos) % FM_FLUSH_QUEUE_SIZE];
    linux_spin_unlock_irqrestore(&m->open_map_log_mutex, flags);
    return any;
}

// Takes block `sid` out of the queue wherever it stands (the later ones
// keep their order).
void queue_remove(blk_meta_ctx *m, xt_u32 sid)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&m->open_map_log_mutex, &flags);
    for (xt_u32 i = 0; i < m->q_cnt; i++) {
        if (m->queue[(m->q_head + i) % FM_FLUSH_QUEUE_SIZE] != sid) continue;
        for (xt_u32 k = i; k > 0; k--)
            m->queue[(m->q_head + k) % FM_FLUSH_QUEUE_SIZE] = m->queue[(m->q_head + k - 1) % FM_FLUSH_QUEUE_SIZE];
        m->q_head = (m->q_head + 1) % FM_FLUSH_QUEUE_SIZE;
        m->q_cnt--;
        qlm_atomic_dec(&m->pending_hot_log_cnt);
        break;
    }
    if (!m->q_cnt) qlm_atomic_set(&m->flush_mlog_pending, 0);
    linux_spin_unlock_irqrestore(&m->open_map_log_mutex, flags);
}

enum readiness { BLK_READY, BLK_WAIT, BLK_DROP };

// Whether the map log of queued block `sid` can be written: the device layer
// handed the block to its map-log stream, every program of its data has
// completed (nothing more is placed in it), and everything placed in it is
// staged, and its map-log stream takes it next. `since` (one per data
// stream, with the block it is for) is when the block was first found
// waiting on its staging. A block whose map log the stream already closed
// (another writer's last map-log write came first) takes none from here:
// what would be sent could never be programmed, and the flusher would wait
// on it for good.
// The map-log stream opens the blocks its data stream left one by one, in
// the order they were left, and only once metadata is sent for the oldest:
// metadata sent for a later one waits unopened until the send gives up, and
// the block is never sealed, nor any the stream leaves after it. Blocks are
// queued in the order their staging began, which is not that order when a
// mover's writes are staged out of the order they were placed (GC takes its
// completed writes slot by slot).
// Programs ended is not enough: a write command whose parts in the block
// were programmed while its other parts still wait for the stream's next
// block is neither counted as placed nor staged, and a map log written then
// would leave its chunks out (the next move of the block goes by the map log
// and frees the block with them). The block waits until every command with
// parts in it has completed: a command some of whose parts' completions came
// shows in the block's counts, one none of whose did (they may come after
// the block's last program completion) only in the device layer's data
// writes, marked once the programs ended and waited for to end.
struct stage_wait {
    xt_u32 sid;
    xt_u64 since;
    rvn_wr_mark mark;   // the data writes the card had when its programs ended
};

readiness block_ready(qlm_mul_drv *d, xt_u32 sid, stage_wait *waits)
{
    blk_meta_ctx *m = ctx_of(d);
    rvn_ml_state st{};
    if (!rvn_ml_blk_state(dev_of(d), sid, &st)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: blk %u is not an open block of the device any more\n",
                "blk_ftl_flush_mlog", sid);
        return BLK_DROP;
    }
    if (st.ml_closed) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: blk %u map log already closed by the device\n", "blk_ftl_flush_mlog",
                sid);
        return BLK_DROP;
    }
    if (!st.in_map_log || st.programs_outstanding || st.data_stream > 2) return BLK_WAIT;
    if (rvn_ml_next_blk(dev_of(d), st.data_stream) != sid) return BLK_WAIT;
    stage_wait &w = waits[st.data_stream];
    if (w.sid != sid) {
        w = {sid, 0, {}};
        rvn_data_writes_mark(dev_of(d), &w.mark);
    }
    // The counts are read again once those writes have ended: read before,
    // they could miss what the last of them placed.
    const xt_u8 ds = st.data_stream;
    const xt_u8 writes = rvn_data_writes_ended(dev_of(d), ds, &w.mark);
    bool ended = writes && rvn_ml_blk_state(dev_of(d), sid, &st);
    // The stream waits for its blocks' map logs with writes not ended. The
    // counts are whole when the parts told of (and the padding) fill every
    // byte handed to the card for the block; short, a part one of those
    // writes placed here is missing: a stream that goes on at its next pass
    // is waited for, and for one that goes on only once a map log is
    // written, waiting would never end.
    const bool told_short = ended && writes >= 2 && st.bytes_told < st.bytes_booked;
    if (told_short && writes == 3) ended = false;
    // What the write paths staged, against what the device layer placed:
    // a block a start rebuilt and the device goes on filling has its
    // rebuilt blocks staged on top of what the device counts, and counted
    // with them it would look whole with its last writes placed and not
    // yet staged (their staging comes from the driver's relay once the
    // device layer has counted them).
    linux_mutex_lock(&m->stage_lock);
    const xt_u64 staged = m->stage[sid] ? staged_as_placed(m->stage[sid]) : 0;
    linux_mutex_unlock(&m->stage_lock);
    const bool whole = ended && !st.parts_unaccounted;
    if (whole && staged >= st.lbas_placed) {
        if (told_short) {
            linux_mutex_lock(&m->stage_lock);
            if (m->stage[sid]) m->stage[sid]->writes_unsure = 1;
            linux_mutex_unlock(&m->stage_lock);
            rvn_log(dev_of(d), BLK_MAP, PL_WNT,
                    "%s: blk %u: stream %u waits for its map logs with writes not ended, which may have parts in it "
                    "(bytes booked %llu, told %llu)\n",
                    "blk_ftl_flush_mlog", sid, (unsigned)ds, (unsigned long long)st.bytes_booked,
                    (unsigned long long)st.bytes_told);
        }
        return BLK_READY;
    }
    const xt_u64 now = qlm_gettimeus();
    if (!w.since) {
        w.since = now;
        qlm_atomic64_inc(whole ? &m->stage_waits : &m->write_waits);
    }
    if (now - w.since < kStageWaitUs) return BLK_WAIT;
    if (!whole) {
        linux_mutex_lock(&m->stage_lock);
        if (m->stage[sid]) m->stage[sid]->writes_unsure = 1;
        linux_mutex_unlock(&m->stage_lock);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR,
                "%s: blk %u holds %llu parts of writes not completed, writes taken before its programs ended %s\n",
                "blk_ftl_flush_mlog", sid, (unsigned long long)st.parts_unaccounted, ended ? "ended" : "not ended");
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: blk %u staged %llu of %llu placed blocks\n", "blk_ftl_flush_mlog", sid,
            (unsigned long long)staged, (unsigned long long)st.lbas_placed);
    return BLK_READY;
}

// Queues the block each data stream staged into last once the device layer
// has handed it to its map-log stream with every program done, as the next
// block's first staged write would have: a stream that stops after its
// switch (the device pads what it left booked) stages nothing more. True
// while such a block is still open, so the flusher looks again later.
bool queue_left_blocks(qlm_mul_drv *d)
{
    blk_meta_ctx *m = ctx_of(d);
    xt_u32 cur[3];
    linux_mutex_lock(&m->stage_lock);
    for (xt_u32 s = 0; s < 3; s++) {
        const xt_u32 sid = m->cur_blk[s];
        cur[s] = sid && sid < m->nblk && m->stage[sid] && !m->stage[sid]->queued ? sid : 0;
    }
    linux_mutex_unlock(&m->stage_lock);
    bool open = false;
    for (xt_u32 s = 0; s < 3; s++) {
        if (!cur[s]) continue;
        rvn_ml_state st{};
        if (!rvn_ml_blk_state(dev_of(d), cur[s], &st) || !st.in_map_log || st.programs_outstanding) {
            open = true;
            continue;
        }
        linux_mutex_lock(&m->stage_lock);
        const bool left = m->cur_blk[s] == cur[s] && !m->stage[cur[s]]->queued;
        if (left) m->stage[cur[s]]->queued = 1;
        linux_mutex_unlock(&m->stage_lock);
        if (left) {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: blk %u left by stream %u, its map log is due\n",
                    "fm_thread_meta_data_flush", cur[s], s);
            (void)fm_queue_flush_mlog(d, cur[s]);
        }
    }
    // The block each stream's map-log stream waits for has been left, also
    // when the stream staged into it before the block it staged into last
    // (its staging began later): it is due.
    for (xt_u32 s = 0; s < 3; s++) {
        const xt_u32 next = rvn_ml_next_blk(dev_of(d), (xt_u8)s);
        if (!next || next >= m->nblk) continue;
        linux_mutex_lock(&m->stage_lock);
        const bool due = m->stage[next] && !m->stage[next]->queued;
        if (due) m->stage[next]->queued = 1;
        linux_mutex_unlock(&m->stage_lock);
        if (due) {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: blk %u is next on stream %u's map-log stream, its map log is due\n",
                    "fm_thread_meta_data_flush", next, s);
            (void)fm_queue_flush_mlog(d, next);
        }
    }
    return open;
}

xt_u32 stage_stream(blk_meta_ctx *m, xt_u32 sid)
{
    linux_mutex_lock(&m->stage_lock);
    const xt_u32 s = m->stage[sid] ? m->stage[sid]->stream : 0;
    linux_mutex_unlock(&m->stage_lock);
    return s;
}

int fm_thread_meta_data_flush(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_meta_ctx *m = ctx_of(d);
    qlm_blk_ftl_thread *rec = flusher_rec(d);
    linux_wake_up_interruptible(&m->meta_data_thread_wait);
    if (qlm_cpu_pin_enable() && qlm_pin_fm_flush_thrd_to_one_cpu(d->rvn_devID) != 0)
        rvn_log(d->rvn_devID, BLK_SCHD, PL_WNT, "%s: not pinned to a CPU\n", "fm_thread_meta_data_flush");
    flusher_arg fa{d, false};
    stage_wait waits[3] = {};
    bool left_open = false;
    for (;;) {
        if (fm_meta_data_thread_sleep(d, fa.waiting ? 1 : left_open ? 2 : 0)) break;
        const bool stop = qlm_sync_fetch(&m->stopping) || linux_kthread_should_stop();
        fa.waiting = false;
        left_open = !stop && !halted(d) && queue_left_blocks(d);
        xt_u32 sid;
        // The oldest queued block that can be written goes first: one that
        // waits (its data still going to the card, or an earlier block of
        // its stream's map-log stream still to come) holds up no other.
        for (xt_u32 pos = 0; queue_at(m, pos, &sid);) {
            if (halted(d)) {
                queue_pop(m);
                break;
            }
            const readiness r = block_ready(d, sid, waits);
            if (r == BLK_WAIT) {
                pos++;
                continue;
            }
            queue_remove(m, sid);
            if (r == BLK_READY) (void)blk_ftl_flush_mlog(d, sid, stage_stream(m, sid));
            pos = 0;
        }
        if (queue_peek(m, &sid) && !halted(d)) {
            if (!stop) {
                fa.waiting = true;
            } else {
                // Stopping with blocks whose data is not all programmed: the
                // start-up's scan of the open blocks finds them.
                while (queue_peek(m, &sid)) {
                    queue_pop(m);
                    rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: blk %u left without its map log at the stop\n",
                            "fm_thread_meta_data_flush", sid);
                }
            }
        }
        qlm_sync_set_32bit(&m->meta_data_thread_need_wakeup, 0);
        if (stop && !qlm_atomic_read(&m->flush_mlog_pending)) break;
    }
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s:exit\n", "fm_thread_meta_data_flush");
    linux_complete_all(&rec->exited);
    return 0;
}

}  // namespace

xt_u32 fm_meta_data_thread_sleep(qlm_mul_drv *drive, xt_u32 debug_loc)
{
    blk_meta_ctx *m = ctx_of(drive);
    qlm_blk_ftl_thread *rec = flusher_rec(drive);
    flusher_arg fa{drive, debug_loc == 1};
    qlm_schedule();
    if (fa.waiting)
        (void)qlm_thread_wait_event_timeout(&rec->wait, flusher_has_work, &fa, 1);
    else if (debug_loc == 2)
        (void)qlm_thread_wait_event_timeout(&rec->wait, flusher_has_work, &fa, left_look_ticks());
    else
        (void)qlm_thread_wait_event_interruptible(&rec->wait, flusher_has_work, &fa);
    if (linux_kthread_should_stop() && !qlm_sync_fetch(&m->stopping)) return 1;
    if (qlm_kthread_in_sr(&drive->surprising_remove, rec, 1)) return 1;
    if (!qlm_drive_frozen(drive) && qlm_atomic_read(&rec->state) != QLM_THRD_PARKING) return 0;
    // Parks, and resumes or ends as the driver's action says.
    (void)qlm_kthread_park(drive, rec);
    return 0;
}

qlmError fm_create_meta_data_flush_thread(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    qlm_blk_ftl_thread *rec = drive ? flusher_rec(drive) : nullptr;
    if (!m || !rec) return ERROR_INVALID_PARAM;
    if (rec->thread) return NO_ERROR;
    char name[32];
    snprintf(name, sizeof name, "qlm_maplog%d", (int)dev_of(drive));
    // Its first pass comes at once: a start stages the blocks it found open
    // before the thread runs, and the wake-up of their staging would be
    // lost (their stream may leave them with nothing more staged, and the
    // flusher would sleep on until the next block's staging).
    qlm_sync_set_32bit(&m->meta_data_thread_need_wakeup, 1);
    qlm_sync_set_32bit(&m->stopping, 0);
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    rvn_log(dev_of(drive), BLK_SCHD, PL_ACT, "%s: Create meta_data thread\n", "fm_create_meta_data_flush_thread");
    if (!qlm_thread_create(&rec->thread, fm_thread_meta_data_flush, drive, name))
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    rec->stopped = 0;
    qlm_thread_rec_set_inited(rec);
    rvn_log(dev_of(drive), BLK_SCHD, PL_ACT, "%s: thread %p, assert cmpl %p\n", "fm_create_meta_data_flush_thread",
            (void *)rec->thread, (void *)&rec->asserted);
    return NO_ERROR;
}

void fm_stop_meta_data_flush_thread(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    qlm_blk_ftl_thread *rec = drive ? flusher_rec(drive) : nullptr;
    if (!m || !rec || !rec->thread) return;
    qlm_sync_set_32bit(&m->stopping, 1);
    linux_wake_up_interruptible(&rec->wait);
    (void)linux_kthread_stop(rec->thread);
    rec->thread = nullptr;
    wait_record_stopped(rec);
    rvn_log(dev_of(drive), BLK_MIM, PL_ACT, "%s: Finish meta_data_thread\n", "fm_stop_meta_data_flush_thread");
}

xt_u32 fm_meta_data_flusher_running(qlm_mul_drv *drive)
{
    qlm_blk_ftl_thread *rec = drive && drive->bmeta ? flusher_rec(drive) : nullptr;
    return rec && rec->thread && !qlm_sync_fetch(&drive->bmeta->stopping) ? 1 : 0;
}

xt_u32 fm_meta_data_wakeup_pending(qlm_mul_drv *drive)
{
    blk_meta_ctx *m = ctx_of(drive);
    return m && fm_meta_data_flusher_running(drive) ? qlm_sync_fetch(&m->meta_data_thread_need_wakeup) : 0;
}

// ---------------------------------------------------------------------------
// Writing one block's metadata
// ---------------------------------------------------------------------------

qlmError orvel_flush_mlog_callback(qlmError errCode, void *context, xt_u32 idx)
{
    auto *c = static_cast<meta_cb_ctx *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    blk_meta_ctx *m = ctx_of(d);
    if (errCode != NO_ERROR) {
        qlm_atomic_inc(&c->err_cnt);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: blk %u meta write %u unit %u failed %d\n", "orvel_flush_mlog_callback",
                c->sid, c->meta_idx, idx, (int)errCode);
    } else if (c->meta_idx == 0 && idx == 0) {
        qlm_footer_t *f = fm_get_footer(d, c->sid);
        if (f) {
            f->mlog_start = c->pba;
            __atomic_store_n(&f->mlog_start_set, 1, __ATOMIC_RELEASE);
        }
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "print footer blk %d  \n", (int)c->sid);
    } else if (c->last) {
        mim_mem_id_t *t = d->gpmem_id;
        if (t && c->sid < mim_mem_id_count(d)) {
            if (mim_get_mem_id_state(d, c->sid) == MIM_MAX_FREE_SPACE_MEM_ID) (void)QLM_BLK_ASSERT(d, kMapLogAssert);
            rvn_ml_state st{};
            const bool prog_err = rvn_ml_blk_state(dev_of(d), c->sid, &st) && st.prog_err;
            rvn_log(dev_of(d), BLK_GC, PL_LOG, "wl check prog err blk %d err state %d, wl state %d\n", (int)c->sid,
                    (int)prog_err, (int)mim_get_mem_id_state(d, c->sid));
            // A block switched early after a program error is the error
            // handler's to move off; its footer is recorded all the same.
            (void)mim_set_mem_id_state(d, c->sid, prog_err ? MIM_PROG_ERR_MEM_ID : MIM_SEALED_MEM_ID);
            // The footer's location before the seal mark: whoever sees the
            // block sealed (GC) reads where its footer is.
            __atomic_store_n(&t->param_nps[c->sid].footer_pba, c->pba, __ATOMIC_RELAXED);
            qlm_atomic_set(&t->param_nps[c->sid].seal, 1);
        }
    }
    // The count is the last touch of the context: once every unit of the
    // plan has counted, the flusher frees it.
    qlm_atomic_set(&c->meta_cb_flag, 1);
    qlm_atomic_inc(&c->cmpl_cnt);
    if (m) linux_wake_up(&m->cmpl_wait);
    return NO_ERROR;
}

namespace {

struct cmpl_wait_arg {
    meta_cb_ctx *ctx;
    xt_u32 n;
    qlm_mul_drv *d;
};

// Not cut short by a halted drive: a frozen or removed drive fails the
// units still in flight, and their completions write into the plan.
int units_done(void *arg)
{
    auto *a = static_cast<cmpl_wait_arg *>(arg);
    for (xt_u32 i = 0; i < a->n; i++)
        if ((xt_u32)qlm_atomic_read(&a->ctx[i].cmpl_cnt) < a->ctx[i].len) return 0;
    return 1;
}

int mlog_start_known(void *arg)
{
    auto *a = static_cast<cmpl_wait_arg *>(arg);
    const qlm_footer_t *f = fm_get_footer(a->d, a->ctx[0].sid);
    return halted(a->d) || (f && __atomic_load_n(&f->mlog_start_set, __ATOMIC_ACQUIRE)) ||
           qlm_atomic_read(&a->ctx[0].err_cnt);
}

// The parts of a block in write order, built from its staging.
struct meta_parts {
    xt_u8 *mlog = nullptr;
    xt_u32 mlog_sz = 0;
    xt_u8 *clen = nullptr;
    xt_u32 clen_sz = 0;
    xt_u32 *ent_clen = nullptr;   // CLEN offset of each sorted entry
    mlog_cl_offset *off = nullptr;
    xt_u32 total_b2n = 0;
    ~meta_parts()
    {
        qlm_vfree(mlog);
        qlm_vfree(clen);
        qlm_vfree(ent_clen);
        qlm_vfree(off);
    }
};

xt_u64 entry_pba(const mlog_entry &e)
{
    mentry m;
    m.data = e.map_entry;
    return m.pba;
}

// Runs are staged in the order their writes completed, which may differ
// from the order they were placed: the parts are laid out in program order
// (write unit, then address, then the chunk's place in the unit).
bool build_parts(qlm_mul_drv *d, const blk_stage *s, meta_parts *p)
{
    const xt_u8 dev = dev_of(d);
    auto *idx = static_cast<xt_u32 *>(qlm_vmalloc((size_t)(s->n ? s->n : 1) * sizeof(xt_u32)));
    auto *cl_at = static_cast<xt_u32 *>(qlm_vmalloc((size_t)(s->n ? s->n : 1) * sizeof(xt_u32)));
    if (!idx || !cl_at) {
        qlm_vfree(idx);
        qlm_vfree(cl_at);
        return false;
    }
    xt_u32 at = 0;
    for (xt_u32 i = 0; i < s->n; i++) {
        idx[i] = i;
        cl_at[i] = at;
        mentry e;
        e.data = s->ent[i].map_entry;
        at += e.nr_extra_lba + 1;
    }
    std::sort(idx, idx + s->n, [&](xt_u32 a, xt_u32 b) {
        mentry x, y;
        x.data = s->ent[a].map_entry;
        y.data = s->ent[b].map_entry;
        if (x.pba != y.pba) return rvn_compare_pba(dev, x.pba, y.pba) < 0;
        if (x.ep_idx != y.ep_idx) return x.ep_idx < y.ep_idx;
        return x.ccp_off < y.ccp_off;
    });
    p->mlog_sz = s->n * (xt_u32)sizeof(mlog_entry);
    p->clen_sz = s->nclen;
    p->mlog = static_cast<xt_u8 *>(qlm_vmalloc((size_t)blk_meta_units(p->mlog_sz) * BLK_META_UNIT + BLK_META_UNIT));
    p->clen = static_cast<xt_u8 *>(qlm_vmalloc((size_t)blk_meta_units(p->clen_sz) * BLK_META_UNIT + BLK_META_UNIT));
    p->ent_clen = static_cast<xt_u32 *>(qlm_vmalloc((size_t)(s->n ? s->n : 1) * sizeof(xt_u32)));
    bool ok = p->mlog && p->clen && p->ent_clen;
    if (ok) {
        qlm_memset(p->mlog, 0, (size_t)blk_meta_units(p->mlog_sz) * BLK_META_UNIT);
        qlm_memset(p->clen, 0, (size_t)blk_meta_units(p->clen_sz) * BLK_META_UNIT);
        auto *out = reinterpret_cast<mlog_entry *>(p->mlog);
        xt_u32 c = 0;
        for (xt_u32 k = 0; k < s->n; k++) {
            const mlog_entry &e = s->ent[idx[k]];
            mentry me;
            me.data = e.map_entry;
            const xt_u32 nb = me.nr_extra_lba + 1u;
            out[k] = e;
            p->ent_clen[k] = c;
            qlm_memcpy(p->clen + c, s->clen + cl_at[idx[k]], nb);
            c += nb;
        }
    }
    qlm_vfree(idx);
    qlm_vfree(cl_at);
    return ok;
}

bool build_offsets(qlm_mul_drv *d, xt_u32 sid, xt_u64 mlog_start, meta_parts *p, bool *complete)
{
    return fm_build_offset_table(d, sid, mlog_start, reinterpret_cast<const mlog_entry *>(p->mlog),
                                 p->mlog_sz / (xt_u32)sizeof(mlog_entry), p->ent_clen, &p->off, &p->total_b2n,
                                 complete);
}

struct send_plan {
    meta_cb_ctx *ctx = nullptr;
    xt_u32 cap = 0, used = 0;
    ~send_plan() { qlm_vfree(ctx); }
};

// Sends `bytes` of `data` in chunks of `chunk_units`; false when a send
// failed or the drive went away (nothing more is written then).
bool send_part(qlm_mul_drv *d, send_plan *sp, xt_u32 part, xt_u32 sid, xt_u32 stream, const xt_u8 *data,
               xt_u32 bytes, xt_u32 chunk_units, xt_64 t0, xt_32 open_sid)
{
    const xt_u32 units = blk_meta_units(bytes);
    blk_meta_ctx *m = ctx_of(d);
    // An armed test cut stops the part before its unit cut_unit (its last
    // unit at most).
    const bool cut = m->cut_part == part;
    const xt_u32 end = !cut ? units : m->cut_unit < units ? m->cut_unit : (units ? units - 1 : 0);
    for (xt_u32 u = 0; u < units;) {
        if (halted(d) || sp->used >= sp->cap) return false;
        if (cut && u >= end) {
            rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: blk %u metadata cut in part %u at unit %u\n", "blk_ftl_flush_mlog",
                    sid, part, u);
            m->cut_part = FM_META_PARTS;
            m->cut_sid = sid;
            return false;
        }
        meta_cb_ctx *c = &sp->ctx[sp->used];
        qlm_memset(c, 0, sizeof(*c));
        c->meta_idx = sp->used;
        c->sid = sid;
        c->stream = stream;
        c->qlm_mdrv = d;
        c->len = units - u < chunk_units ? units - u : chunk_units;
        if (u + c->len > end) c->len = end - u;
        c->pwr_buffer = const_cast<xt_u8 *>(data) + (size_t)u * BLK_META_UNIT;
        c->sb_start_time = t0;
        c->cur_open_sid = open_sid;
        sp->used++;
        u += c->len;
        xt_u32 taken = 0;
        const qlmError rc = blk_ftl_send_meta_units(d, sid, stream, c->pwr_buffer, c->len, 0,
                                                    orvel_flush_mlog_callback, c, &taken);
        if (rc != NO_ERROR) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: blk %u meta write %u refused %d\n", "blk_ftl_flush_mlog", sid,
                    c->meta_idx, (int)rc);
            // Only the units taken before the refusal call back.
            c->len = taken;
            return false;
        }
    }
    return true;
}

}  // namespace

bool fm_build_offset_table(qlm_mul_drv *d, xt_u32 sid, xt_u64 mlog_start, const mlog_entry *ent, xt_u32 n,
                           const xt_u32 *ent_clen, mlog_cl_offset **off, xt_u32 *total_b2n, bool *complete)
{
    const xt_u8 dev = dev_of(d);
    mentry ml;
    ml.data = mlog_start;
    // Units before the map log's first unit.
    xt_u32 lo = 0, hi = rvn_num_valid_b2n(dev, sid, 0) + 1;
    while (lo < hi) {
        const xt_u32 mid = lo + (hi - lo) / 2;
        const mentry u = rvn_get_b2n_pba(dev, mid, sid, 0);
        if (rvn_pba2sbid(dev, u.pba) == sid && rvn_compare_pba(dev, u.pba, ml.pba) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *total_b2n = lo;
    auto *t = static_cast<mlog_cl_offset *>(
        qlm_vmalloc((size_t)blk_meta_units((xt_u64)lo * 8) * BLK_META_UNIT + BLK_META_UNIT));
    *off = t;
    if (!t) return false;
    qlm_memset(t, 0xFF, (size_t)blk_meta_units((xt_u64)lo * 8) * BLK_META_UNIT);
    xt_u32 i = 0;
    *complete = n != 0;
    for (xt_u32 k = 0; k < lo; k++) {
        const xt_u64 next = k + 1 < lo ? rvn_get_b2n_pba(dev, k + 1, sid, 0).pba : (xt_u64)ml.pba;
        bool first_here = true;
        while (i < n && rvn_compare_pba(dev, entry_pba(ent[i]), next) < 0) {
            if (first_here) {
                t[k].ml_offset = i * (xt_u32)sizeof(mlog_entry);
                t[k].cl_offset = ent_clen[i];
                first_here = false;
                if (i == 0 && k != 0) *complete = false;
            }
            i++;
        }
    }
    if (i < n) *complete = false;   // runs beyond the data region
    return true;
}

xt_u32 blk_ftl_flush_mlog(qlm_mul_drv *drive, xt_u32 sid, xt_u32 stream)
{
    blk_meta_ctx *m = ctx_of(drive);
    if (!m || sid >= m->nblk || stream > 2) return 0;
    const xt_u8 dev = dev_of(drive);
    const xt_64 t0 = (xt_64)qlm_gettimeus() * 1000;
    // The block's life as the device has it, before the staging is taken:
    // what is staged for it from then on is in no map log.
    rvn_ml_state st{};
    const bool open = rvn_ml_blk_state(dev, sid, &st) != 0;
    linux_mutex_lock(&m->stage_lock);
    blk_stage *s = m->stage[sid];
    m->stage[sid] = nullptr;
    if (s && open) m->written[sid] = kWrittenLife | st.seq_id;
    qlm_footer_page *fp = footer_locked(m, sid);
    linux_mutex_unlock(&m->stage_lock);
    if (!s || !fp) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: blk %u has no staging\n", "blk_ftl_flush_mlog", sid);
        free_stage(s);
        return 0;
    }
    qlm_footer_t *f = &fp->f;
    meta_parts p;
    if (!build_parts(drive, s, &p)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: no memory for blk %u\n", "blk_ftl_flush_mlog", sid);
        free_stage(s);
        return 0;
    }
    const xt_u32 lvl = m->mlvl > FM_MLOG_LEVEL_MAX ? FM_MLOG_LEVEL_MAX : m->mlvl;
    const xt_u32 chunk_units = 1u << (6 - lvl);
    const xt_32 open_sid = (xt_32)get_open_sblock(drive, stream == 0 ? 0 : (stream == 2 ? 2 : 1));
    f->mlog_sz = p.mlog_sz;
    f->clen_sz = p.clen_sz;
    f->mlog_start_set = 0;
    f->stream = stream;
    blk_meta_name_open_blocks(drive, f, stream);
    // A GC or wear-levelling block opened after this footer may take a
    // number taken before it (the hot block was raised above it then).
    fp->pending_seq[0] = stream == 0 ? mim_pending_open_sequence_number(drive, MIM_COLD_GC) : 0;
    fp->pending_seq[1] = stream == 0 ? mim_pending_open_sequence_number(drive, MIM_WL_HOT_STREAM) : 0;
    f->sid = sid;
    mim_mem_id_t *t = drive->gpmem_id;
    f->seq_id = t && sid < mim_mem_id_count(drive) && t->ps.param[sid].open_sequence_number
                    ? t->ps.param[sid].open_sequence_number
                    : st.seq_id;
    fp->init_seq = blk_meta_footer_init_seq(drive, sid, (xt_u32)f->seq_id);
    rvn_log(dev, BLK_MAP, PL_LOG, "%s, tot: %d\n", "blk_ftl_flush_mlog",
            (int)((blk_meta_units(p.mlog_sz) + blk_meta_units(p.clen_sz)) / chunk_units));
    rvn_log(dev, BLK_MAP, PL_LOG,
            "%s sid %u hot %d mlog_idx %x(%x) clen_idx %x(%x) b2n_cnt %x %x 4k %x %dG eh_pad %d, padded: %d, aw_padded: "
            "%d, buf_idx %d\n",
            "blk_ftl_flush_mlog", sid, (int)(stream == 0), p.mlog_sz, f->mlog_sz, p.clen_sz, f->clen_sz, 0u, 0u,
            blk_meta_units(p.mlog_sz), 0, (int)f->eh_padded, (int)f->padded, (int)f->aw_padded, 0);

    // Enough contexts for every chunk of the three parts and the footer; the
    // offset table is at most one unit per 512 write units.
    send_plan sp;
    const xt_u32 max_off_units = blk_meta_units((xt_u64)(1u << 20) * 8);
    sp.cap = (blk_meta_units(p.mlog_sz) + blk_meta_units(p.clen_sz) + max_off_units) / chunk_units + 4;
    sp.ctx = static_cast<meta_cb_ctx *>(qlm_vmalloc((size_t)sp.cap * sizeof(meta_cb_ctx)));
    bool ok = sp.ctx != nullptr;
    rvn_log(dev, BLK_MAP, PL_LOG, "%s: ##### start to submit maplog: mlog cnt %d, len %xh, left %d\n",
            "blk_ftl_flush_mlog", (int)(blk_meta_units(p.mlog_sz) / chunk_units), p.mlog_sz,
            (int)(blk_meta_units(p.mlog_sz) % chunk_units));
    // An empty map log still takes its unit: its first unit's location is
    // where the block's metadata begins.
    if (ok) ok = send_part(drive, &sp, FM_META_MLOG, sid, stream, p.mlog, p.mlog_sz ? p.mlog_sz : 1, chunk_units, t0, open_sid);
    rvn_log(dev, BLK_MAP, PL_LOG, "%s: Start to flush clen cnt %d, len %xh left %d, cnt %d\n", "blk_ftl_flush_mlog",
            (int)(blk_meta_units(p.clen_sz) / chunk_units), p.clen_sz, (int)(blk_meta_units(p.clen_sz) % chunk_units),
            (int)sp.used);
    if (ok) ok = send_part(drive, &sp, FM_META_CLEN, sid, stream, p.clen, p.clen_sz, chunk_units, t0, open_sid);
    // The offset table needs the map log's location, and the footer must not
    // go out before it is known.
    cmpl_wait_arg wa{sp.ctx, sp.used, drive};
    if (ok) {
        if (!qlm_thread_wait_event_timeout_us(&m->cmpl_wait, mlog_start_known, &wa, kUnitWaitUs)) {
            rvn_log(dev, BLK_MAP, PL_ERR, "mlog_start not set yet\n");
            qlm_hw_hang_do_detection(drive);
            ok = false;
        }
        ok = ok && !halted(drive) && __atomic_load_n(&f->mlog_start_set, __ATOMIC_ACQUIRE);
    }
    bool complete = false;
    if (ok) ok = build_offsets(drive, sid, f->mlog_start, &p, &complete);
    if (ok) {
        if (p.mlog_sz == 0) f->mlog_sz = 0;
        f->total_b2n = p.total_b2n;
        f->mlog_b2n_cnt = p.total_b2n;
        rvn_log(dev, BLK_MAP, PL_LOG, "%s: b2n cnt %d, len %xh, left %d, cnt %d, total %d\n", "blk_ftl_flush_mlog",
                (int)(footer_offset_units(f) / chunk_units), p.total_b2n * 8,
                (int)(footer_offset_units(f) % chunk_units), (int)sp.used, (int)p.total_b2n);
        ok = send_part(drive, &sp, FM_META_OFFSET, sid, stream, reinterpret_cast<const xt_u8 *>(p.off), p.total_b2n * 8, chunk_units,
                       t0, open_sid);
    }
    if (ok) {
        // A staging that did not start with the block (a block reopened
        // after a start whose earlier map log was not rebuilt), fell short
        // of what was placed or may miss writes not completed does not
        // describe the block: its footer says so
        // rather than let garbage collection or a replay trust it.
        const bool whole = complete && staged_as_placed(s) >= st.lbas_placed && !s->writes_unsure;
        f->id = whole ? L2P_MEM_ID_FOOTER : INVALID_FOOTER;
        f->footer_total_lba = s->nclen > f->eh_padded ? s->nclen - f->eh_padded : 0;
        f->footer_c_space = s->c_space;
        // The block's logical total in its run-time record too, as a start
        // reads it back from the footer: the space report counts a block
        // sealed in this run by it.
        if (t && sid < mim_mem_id_count(drive))
            qlm_atomic_set(&t->param_nps[sid].blk_total_lba, (xt_32)f->footer_total_lba);
        f->last_sealed_cold = 0;
        f->time_stamp = qlm_gettimeus();
        update_footer_early_l2p(drive, f->pf_early_pba);
        f->qlm_mdrv = 0;
        for (xt_u64 &w : f->mtoken) w = 0;
        for (xt_u64 &w : f->ctoken) w = 0;
        if (!whole) {
            qlm_atomic64_inc(&m->invalid);
            rvn_log(dev, BLK_MAP, PL_WNT, "%s: blk %u map log does not hold the whole block: invalid footer\n",
                    "blk_ftl_flush_mlog", sid);
        }
        rvn_log(dev, BLK_MAP, PL_LOG, "%s:footer total_lba %x c_space %lx\n", "blk_ftl_flush_mlog", f->footer_total_lba,
                (unsigned long)f->footer_c_space);
        meta_cb_ctx *c = sp.used < sp.cap ? &sp.ctx[sp.used] : nullptr;
        if (m->cut_part == FM_META_FOOTER) {
            rvn_log(dev, BLK_MAP, PL_WNT, "%s: blk %u metadata cut before the footer\n", "blk_ftl_flush_mlog", sid);
            m->cut_part = FM_META_PARTS;
            m->cut_sid = sid;
            ok = false;
        } else if (!c || halted(drive)) {
            ok = false;
        } else {
            qlm_memset(c, 0, sizeof(*c));
            c->meta_idx = sp.used;
            c->last = 1;
            c->len = 1;
            c->sid = sid;
            c->stream = stream;
            c->qlm_mdrv = drive;
            c->pwr_buffer = fp;
            c->sb_start_time = t0;
            c->cur_open_sid = open_sid;
            sp.used++;
            const qlmError rc =
                blk_ftl_send_meta(drive, sid, stream, fp, 1, 1, orvel_flush_mlog_callback, c);
            if (rc != NO_ERROR) {
                c->len = 0;
                ok = false;
                rvn_log(dev, BLK_MAP, PL_ERR, "%s: blk %u footer refused %d\n", "blk_ftl_flush_mlog", sid, (int)rc);
            }
        }
    }
    // Every unit sent reads its buffer until it completes.
    wa.n = sp.used;
    if (sp.used && !qlm_thread_wait_event_timeout_us(&m->cmpl_wait, units_done, &wa, kUnitWaitUs)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: blk %u metadata writes do not complete\n", "blk_ftl_flush_mlog", sid);
        qlm_hw_hang_do_detection(drive);
        // The buffers may still be read by the card: keep them.
        p.mlog = p.clen = nullptr;
        p.off = nullptr;
        sp.ctx = nullptr;
        free_stage(s);
        return 0;
    }
    if (m->cut_sid == sid) {
        m->cut_sid = 0;
        qlm_atomic_set(&m->cut_done, (xt_32)sid);
    }
    xt_u32 errs = 0;
    for (xt_u32 i = 0; i < sp.used; i++) errs += (xt_u32)qlm_atomic_read(&sp.ctx[i].err_cnt);
    if (ok && !errs && !halted(drive)) {
        qlm_atomic64_inc(&m->sealed);
        rvn_log(dev, BLK_MAP, PL_LOG, "%s:sys time %lu mpage %lu sync time %lu cnt %d cpu %d\n", "blk_ftl_flush_mlog",
                0ul, 0ul, (unsigned long)((qlm_gettimeus() * 1000 - (xt_u64)t0) / 1000000), (int)sp.used,
                qlm_get_cpuid());
    } else {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: blk %u left unsealed (%u failed units)\n", "blk_ftl_flush_mlog", sid, errs);
    }
    free_stage(s);
    return 0;
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

namespace {

// A synchronous read's record. The waiter may see `done` and return while
// the completion is still inside its wake-up (it locks the queue after it
// set `done`): the waiter and the completion each hold a reference, and
// the last one to let go frees the record.
struct sync_read {
    qlm_wait_queue_head_t wq;
    qlm_atomic_t done;
    qlm_atomic_t refs;
    volatile qlmError status;
    qlm_mul_drv *d;
};

void put_sync_read(sync_read *r)
{
    if (!qlm_atomic_dec_and_test(&r->refs)) return;
    linux_destroy_waitqueue_head(&r->wq);
    qlm_mfree(r);
}

qlmError fm_read_mem_cb(qlmError status, void *context, xt_u32)
{
    auto *r = static_cast<sync_read *>(context);
    r->status = status;
    qlm_atomic_set(&r->done, 1);
    linux_wake_up(&r->wq);
    put_sync_read(r);
    return NO_ERROR;
}

int sync_read_done(void *arg)
{
    auto *r = static_cast<sync_read *>(arg);
    return qlm_atomic_read(&r->done) || qlm_drive_frozen(r->d);
}

bool busy(qlmError e)
{
    return e == ERROR_DEVICE_NOT_READY || e == ERROR_ACT_IS_FULL || e == ERROR_WS_IS_FULL;
}

}  // namespace

qlmError qlm_read_async_callback(qlm_mul_drv *drive, blk_ftl_io_ctx *ctx)
{
    const xt_u8 dev = dev_of(drive);
    ctx->err_rd = 0;
    qlmError st = ERROR_DEVICE_NOT_READY;
    // The request's LBA does not change between tries: checked once.
    const qlmError range = qlm_check_lba_oor(drive, ctx->lba);
    for (xt_u32 i = 0; i < kReadTries; i++) {
        if (qlm_drive_frozen(drive)) {
            rvn_log(dev, BLK_MAP, PL_ERR, "found dev freeze during retry %d", (int)i);
            return ERROR_ASSERT;
        }
        st = range != NO_ERROR ? range : rvn_submit_read(ctx);
        if (!busy(st)) break;
        qlm_usleep(kReadRetryUs);
    }
    if (st == NO_ERROR) return NO_ERROR;
    if (busy(st)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "error %d\n", (int)st);
        qlm_hw_hang_do_detection(drive);
    } else if (st == ERROR_DEVICE_GONE) {
        rvn_log(dev, BLK_MAP, PL_ERR, "device gone error %d\n", (int)st);
    } else if (st == ERROR_ASSERT) {
        rvn_log(dev, BLK_MAP, PL_ERR, "assert error %d\n", (int)st);
    } else {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s err %x\n", "qlm_read_async_callback", (unsigned)st);
    }
    return st;
}

qlmError fm_read_sync(qlm_mul_drv *drive, xt_u64 pba, void *host_addr, xt_u32 len)
{
    if (!drive || !host_addr || !len) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(drive);
    auto *r = static_cast<sync_read *>(qlm_malloc(sizeof(sync_read)));
    auto *io = static_cast<blk_ftl_io_ctx *>(qlm_malloc(sizeof(blk_ftl_io_ctx)));
    if (!r || !io) {
        qlm_mfree(r);
        qlm_mfree(io);
        return ERROR_MALLOC;
    }
    qlm_memset(r, 0, sizeof(*r));
    linux_init_waitqueue_head(&r->wq);
    r->d = drive;
    qlm_atomic_set(&r->refs, 2);
    qlm_memset(io, 0, sizeof(*io));
    io->stream = 1;
    io->qid = QLM_HWQ_INTERNAL_READ;
    io->len = len;
    io->host_addr = host_addr;
    io->cb = fm_read_mem_cb;
    io->context = r;
    io->pos_ctx.rvn_devID = dev;
    io->pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&io->rsvd_tail[0]);
    io->pos_ctx.map_entry->entry.data = pba;
    rvn_log(dev, BLK_MAP, PL_LOG, "read footer %xh \n", (unsigned)pba);
    const qlmError st = qlm_read_async_callback(drive, io);
    qlm_mfree(io);
    if (st != NO_ERROR) {
        // Nothing was queued: no completion will let go of the record.
        qlm_atomic_set(&r->refs, 1);
        put_sync_read(r);
    }
    if (qlm_drive_frozen(drive)) {
        if (st == NO_ERROR) put_sync_read(r);
        return ERROR_ASSERT;
    }
    if (st == ERROR_INVALID_PARAM) return st;
    if (st != NO_ERROR) {
        if (st == ERROR_DEVICE_GONE || removed(drive)) return ERROR_DEVICE_GONE;
        (void)QLM_BLK_ASSERT(drive, kReadSubmitAssert);
        return ERROR_ASSERT;
    }
    if (!qlm_thread_wait_event_timeout_us(&r->wq, sync_read_done, r, kReadWaitUs)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: read of %llx does not complete\n", "fm_read_sync", (unsigned long long)pba);
        qlm_hw_hang_do_detection(drive);
        // The completion may still come and write into the caller's buffer:
        // the caller waits for it as long as the drive runs.
        for (;;) {
            if (qlm_thread_wait_event_timeout_us(&r->wq, sync_read_done, r, kReadWaitUs)) break;
        }
    }
    // A frozen drive may still answer: the record is left to the completion.
    const qlmError rc = qlm_atomic_read(&r->done) ? r->status : ERROR_ASSERT;
    put_sync_read(r);
    // The read's own status: a footer that did not read is never taken as
    // read.
    return rc;
}

qlmError fm_meta_unit_after(qlm_mul_drv *drive, xt_u64 pba, xt_u32 n, xt_u64 *out)
{
    if (!drive || !out) return ERROR_INVALID_PARAM;
    xt_u8 run[sizeof(rb_mentry) + 8] = {};
    auto *rb = reinterpret_cast<rb_mentry *>(run);
    rb->entry.data = pba;
    rb->entry.nr_extra_lba = 0;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = dev_of(drive);
    pos.off = n;
    pos.map_entry = rb;
    qlmError st = NO_ERROR;
    const mentry e = rvn_get_pba(&pos, &st);
    if (st != NO_ERROR) return st;
    *out = e.data;
    return NO_ERROR;
}

void fm_footer_read_free(fm_footer_read *r)
{
    if (!r) return;
    qlm_vfree(r->footer);
    for (mlog_cl_offset *&b : r->buf) {
        qlm_vfree(b);
        b = nullptr;
    }
    r->footer = nullptr;
    r->nbuf = 0;
}

qlmError fm_read_blk_footer_helper(qlm_mul_drv *drive, fm_footer_read *out, const rb_mentry *start,
                                   xt_u32 footer_buf_needed)
{
    if (!drive || !out || !out->footer || !start || footer_buf_needed > 8) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(drive);
    const qlm_footer_t *f = &out->footer->f;
    const xt_u32 n = footer_buf_needed;
    qlmError st = NO_ERROR;
    for (xt_u32 k = 0; k < n; k++) {
        const xt_u32 entries = k + 1 < n ? FOOTER_BUF_ENTRIES : f->total_b2n - k * FOOTER_BUF_ENTRIES;
        const xt_u32 units = blk_meta_units((xt_u64)entries * 8);
        out->buf[k] = static_cast<mlog_cl_offset *>(qlm_vmalloc((size_t)units * BLK_META_UNIT));
        out->nbuf = k + 1;
        if (!out->buf[k]) {
            fm_footer_read_free(out);
            return ERROR_MALLOC;
        }
        // One read per unit: the table's units follow each other in the
        // block's write order, not necessarily in one write unit.
        for (xt_u32 u = 0; u < units && st == NO_ERROR; u++) {
            xt_u64 at = 0;
            st = fm_meta_unit_after(drive, start->entry.data, k * (FOOTER_BUF_BYTES / BLK_META_UNIT) + u, &at);
            if (st == NO_ERROR) st = fm_read_sync(drive, at, reinterpret_cast<xt_u8 *>(out->buf[k]) + u * BLK_META_UNIT, 1);
        }
        if (st != NO_ERROR) {
            rvn_log(dev, BLK_GC, PL_ERR, "%s: %d ERRROR Read gc footer pba=%llxh ep_idx=%u ccp_off=%xh off=%xh\n",
                    "fm_read_blk_footer_helper", (int)st, (unsigned long long)start->entry.data, 0u, 0u, k);
            fm_footer_read_free(out);
            return st;
        }
    }
    return NO_ERROR;
}

qlmError fm_read_blk_footer(qlm_mul_drv *drive, xt_u32 blk, fm_footer_read *out)
{
    if (!drive || !out || !drive->gpmem_id || blk >= mim_mem_id_count(drive)) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(drive);
    fm_footer_read_free(out);
    qlm_memset(&out->hdr, 0, sizeof(out->hdr));
    // Set by the seal's completion while GC may already be looking.
    const xt_u64 footer_pba = __atomic_load_n(&drive->gpmem_id->param_nps[blk].footer_pba, __ATOMIC_RELAXED);
    if (!footer_pba) return ERROR_FOOTER_CORRUPTED;
    out->footer = static_cast<qlm_footer_page *>(qlm_vmalloc(sizeof(qlm_footer_page)));
    if (!out->footer) return ERROR_MALLOC;
    qlmError st = fm_read_sync(drive, footer_pba, out->footer, 1);
    if (st != NO_ERROR) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s: footer of blk %u at %llxh does not read: %d\n", "fm_read_blk_footer", blk,
                (unsigned long long)footer_pba, (int)st);
        fm_footer_read_free(out);
        return st;
    }
    const qlm_footer_t *f = &out->footer->f;
    qlm_memcpy(&out->hdr, f, 52);
    out->hdr.padded = f->padded;
    out->hdr.eh_padded = f->eh_padded;
    if (drive->atomic_write) out->hdr.aw_padded = f->aw_padded;
    const char *why = nullptr;
    if (fm_check_footer(f, &why) != NO_ERROR) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s: blk %u has no valid footer (id %x): %s\n", "fm_read_blk_footer", blk, f->id,
                why);
        fm_footer_read_free(out);
        return ERROR_FOOTER_CORRUPTED;
    }
    st = fm_meta_unit_after(drive, f->mlog_start, footer_clen_units_after_mlog(f), &out->hdr.clen_start);
    if (st == NO_ERROR)
        st = fm_meta_unit_after(drive, f->mlog_start, footer_offset_units_after_mlog(f), &out->hdr.footer_start);
    if (st != NO_ERROR) {
        fm_footer_read_free(out);
        return st;
    }
    (void)fm_verify_footer(drive, out);
    const xt_u32 n = f->total_b2n ? ((f->total_b2n - 1) >> 14) + 1 : 0;
    rvn_log(dev, BLK_GC, PL_LOG, "footer read for blk %d needs  %d 128k buffer footer pba %xh clen start %xh\n", (int)blk,
            (int)n, (unsigned)footer_pba, (unsigned)out->hdr.clen_start);
    rb_mentry table{};
    table.entry.data = out->hdr.footer_start;
    st = fm_read_blk_footer_helper(drive, out, &table, n);
    if (st != NO_ERROR) return st;
    if (fm_check_offset_table(out, &why) != NO_ERROR) {
        rvn_log(dev, BLK_GC, PL_ERR, "%s: offset table of blk %u is damaged: %s\n", "fm_read_blk_footer", blk, why);
        fm_footer_read_free(out);
        return ERROR_FOOTER_CORRUPTED;
    }
    rvn_log(dev, BLK_GC, PL_LOG, "footer is ready!\n");
    return NO_ERROR;
}

qlmError fm_check_footer(const qlm_footer_t *f, const char **why)
{
    const char *bad = nullptr;
    if (f->id != L2P_MEM_ID_FOOTER)
        bad = "not a footer id";
    else if (!f->mlog_start)
        bad = "no map-log start";
    else if (f->mlog_sz % sizeof(mlog_entry))
        bad = "map log of a partial entry";
    else if (f->total_b2n > sizeof(fm_footer_read::buf) / sizeof(fm_footer_read::buf[0]) * FOOTER_BUF_ENTRIES)
        bad = "offset table beyond its buffers";
    if (why) *why = bad;
    return bad ? ERROR_FOOTER_CORRUPTED : NO_ERROR;
}

qlmError fm_check_offset_table(const fm_footer_read *r, const char **why)
{
    const gc_footer_header &h = r->hdr;
    const xt_u32 want = h.total_b2n ? (h.total_b2n - 1) / FOOTER_BUF_ENTRIES + 1 : 0;
    const char *bad = nullptr;
    if (want > sizeof(r->buf) / sizeof(r->buf[0]) || r->nbuf != want) bad = "offset table not read whole";
    bool any = false;
    xt_u32 prev_ml = 0, prev_cl = 0;
    for (xt_u32 k = 0; k < r->nbuf && !bad; k++) {
        if (!r->buf[k]) {
            bad = "offset table not read whole";
            break;
        }
        const xt_u32 entries = k + 1 < r->nbuf ? FOOTER_BUF_ENTRIES : h.total_b2n - k * FOOTER_BUF_ENTRIES;
        for (xt_u32 i = 0; i < entries && !bad; i++) {
            const mlog_cl_offset &e = r->buf[k][i];
            if (e.ml_offset == MLOG_NO_OFFSET || e.cl_offset == MLOG_NO_OFFSET) {
                if (e.ml_offset != e.cl_offset) bad = "entry names one log only";
                continue;
            }
            if (e.ml_offset % sizeof(mlog_entry) || e.ml_offset >= h.mlog_sz || e.cl_offset >= h.clen_sz)
                bad = "entry beyond its log";
            else if (any && (e.ml_offset <= prev_ml || e.cl_offset < prev_cl))
                bad = "entries out of order";
            any = true;
            prev_ml = e.ml_offset;
            prev_cl = e.cl_offset;
        }
    }
    if (why) *why = bad;
    return bad ? ERROR_FOOTER_CORRUPTED : NO_ERROR;
}

xt_u32 fm_verify_footer(qlm_mul_drv *drive, const fm_footer_read *r)
{
    const gc_footer_header &h = r->hdr;
    rvn_log(dev_of(drive), BLK_GC, PL_LOG,
            "%s: id %x b2n_cnt %xh %xh mlog_sz %xh clen %xh mlog start %lxh, seq %xh pad %xh %xh %xh\n", "fm_verify_footer",
            h.id, h.mlog_b2n_cnt, h.total_b2n, h.mlog_sz, h.clen_sz, (unsigned long)h.mlog_start, (unsigned)h.seq_id,
            h.padded, h.eh_padded, h.aw_padded);
    return 0;
}

void print_footer(qlm_mul_drv *drive, const qlm_footer_t *f)
{
    if (!f) return;
    rvn_log(drive ? drive->rvn_devID : QLM_NO_DRIVE, BLK_GC, PL_ACT,
            "mlog cnt %xh, clen cnt %xh mlog b2n cnt %xh total b2n %xh mlog start %xh seqid=%llxh open_cold =%u, "
            "mlog_cur=%u mlog_consum=%u, padded = <%d, %d>\n",
            f->mlog_sz, f->clen_sz, f->mlog_b2n_cnt, f->total_b2n, (unsigned)f->mlog_start,
            (unsigned long long)f->seq_id, f->open_cold, f->mlog_cur, f->mlog_consum, (int)f->padded,
            (int)f->aw_padded);
}

xt_u32 fm_print_footer(qlm_mul_drv *drive, const fm_footer_read *r, xt_u32 idx, xt_u8 all)
{
    const xt_u8 dev = dev_of(drive);
    rvn_log(dev, BLK_GC, PL_LOG, "%s: footer idx %d\n", "fm_print_footer", (int)idx);
    if (idx >= r->nbuf || !r->buf[idx]) {
        rvn_log(dev, BLK_GC, PL_LOG, "%s: footer buf %d is not read done \n", "fm_print_footer", (int)idx);
        return 0;
    }
    const xt_u32 total = r->hdr.total_b2n;
    const xt_u32 entries = idx + 1 < r->nbuf ? FOOTER_BUF_ENTRIES : total - idx * FOOTER_BUF_ENTRIES;
    const mlog_cl_offset *b = r->buf[idx];
    xt_u32 wrong = 0;
    for (xt_u32 i = 0; i < entries; i++) {
        const xt_u32 ft_idx = idx * FOOTER_BUF_ENTRIES + i;
        const xt_u32 ml = b[i].ml_offset;
        if (ml != MLOG_NO_OFFSET) {
            // The next entry that has one, in this buffer.
            xt_u32 next = MLOG_NO_OFFSET;
            for (xt_u32 j = i + 1; j < entries && next == MLOG_NO_OFFSET; j++) next = b[j].ml_offset;
            const bool bad = next != MLOG_NO_OFFSET ? ml > next : (ft_idx + 1 == total && ml > r->hdr.mlog_sz);
            if (bad) {
                wrong++;
                rvn_log(dev, BLK_GC, PL_ERR, "%s %d: mlog off is wrong%xh next %xh size %xh ft_idx=%u index=%u\n",
                        "fm_print_footer", __LINE__, ml, next, r->hdr.mlog_sz, ft_idx, i);
            }
        }
        if (all || i == 0 || i + 1 == entries)
            rvn_log(dev, BLK_GC, PL_LOG, "buf %d, entry %d num %d, ml_offset %xh  cl_offset %xh \n", (int)idx, (int)i,
                    (int)ft_idx, ml, b[i].cl_offset);
    }
    return wrong;
}
