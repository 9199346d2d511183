// Map-log scanner of a sealed user block.
#include "maplog_scanner.h"

#include <cstring>
#include <memory>

#include "hdr_abstr.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "qlm_assert.h"

namespace {

// Assert ids.
constexpr xt_u32 kIoTimeout = 2001, kIoSubmitError = 2002, kIoCompleteError = 2003, kMetaGen = 3000;
// Entries per 4 KiB buffer, indexed by meta_type: 256 map-log entries of 16 bytes, 4096 CLEN
// bytes, 512 offsets of 8 bytes. An absolute entry index divided by this gives its unit, and the
// remainder gives its slot.
constexpr xt_u32 kPerBuf[META_KINDS] = {BLK_META_UNIT / sizeof(mlog_entry), BLK_META_UNIT,
                                        BLK_META_UNIT / sizeof(mlog_cl_offset)};
constexpr xt_u64 kWaitUs = 10ull * 1000 * 1000;   // one metadata read
// With the 10 ms pause, a read that keeps being refused is given up after about one second.
constexpr xt_u32 kSubmitTries = 100;              // a refused read is tried again 10 ms later

}  // namespace

// The device layer's checked direct read writes its read status into the
// first four bytes of the context before the completion: they are kept for it.
struct meta_read_ctx {
    xt_u32 read_code;
    ml_scanner_private_s *pv;
    xt_u32 type;   // meta_type, or META_KINDS for the footer
    xt_u32 idx;
    mentry pba;
};
static_assert(offsetof(meta_read_ctx, read_code) == 0);

// State behind one maplog_scanner. Each metadata kind is walked through a pair of buffers: unit k
// of a kind lands in buffer k % 2, so one buffer is consumed while the other is being refilled.
// The indices count from the start of the kind's region, not from the start of a buffer.
struct ml_scanner_private_s {
    qlm_mul_drv *qlm_mdrv;
    // Sticky: a completion sets it on a media error and the scanner does not clear it, so the
    // accessors for map-log entries and offsets then keep failing with ERROR_MEDIA_ERROR.
    qlm_atomic_t data_loss;
    xt_u32 sbid;
    qlm_footer_t *footer;
    // Also marks the end of the offset table, the last region before the footer.
    mentry footer_pba;
    // The unit the next refill of each kind will read. Once it equals the start of the following
    // region there is nothing left to read ahead.
    mentry next_pba[META_KINDS];
    // In-flight count of the footer read, 0 or 1.
    qlm_atomic_t ost_system_cmd;
    void *buff[META_KINDS][2];
    // In-flight mark per buffer: 1 from just before submission until the completion or a refused
    // submission. A buffer's content may be used only while its mark is 0.
    qlm_atomic_t ost[META_KINDS][2];
    // Set for a buffer of the offset pair that will get no further unit; a walk about to enter
    // that buffer has reached the end.
    xt_u32 mc_off_end[2];
    // For an entry that is not padding, clen_idx already stands one past the CLEN byte of the
    // current block.
    xt_u32 mlog_idx, clen_idx, mc_off_idx;
    mentry start_pba[META_KINDS];
    mentry cur_mentry;
    xt_u64 cur_lba;
    // Blocks of the current run still to be handed out after the current one. At 0 the next move
    // takes a new map-log entry.
    xt_u32 cur_remain;
    xt_u32 end;
    xt_u32 mlog_entries;
    ml_scan_read_fn reader;
    qlm_wait_queue_head_t wq;   // woken by every completion of the scanner
    // A completion clears its in-flight mark and wakes under this lock; the
    // free takes it first, so that wake-up is a completion's last touch.
    qlm_spinlock_t cb_lock;
    // The read contexts live as long as the scanner: a read whose
    // completion a frozen drive drops never frees one, and each buffer has
    // at most one read in flight.
    meta_read_ctx rd[META_KINDS][2];
    meta_read_ctx footer_rd;
    maplog_scanner *handle;
    ml_scanner_private_s *next_left;   // on the drive's list of scanners left with reads in flight
};

namespace {

using priv_t = ml_scanner_private_s;

// Only the address counts; the other fields of a mentry, such as the run length, may differ.
bool same_unit(mentry a, mentry b) { return a.pba == b.pba; }
// The unit n units after u in the block's write order (the metadata
// flusher's placement).
mentry unit_after(qlm_mul_drv *d, mentry u, xt_u32 n)
{
    // Starts as a copy, so n = 0 gives u back unchanged and otherwise only the address is
    // replaced. If the lookup fails, the address becomes PBA_NONE, which also serves as the mask
    // for a found address.
    mentry r = u;
    xt_u64 next = 0;
    if (n && fm_meta_unit_after(d, u.pba, n, &next) == NO_ERROR)
        r.pba = next & PBA_NONE;
    else if (n)
        r.pba = PBA_NONE;
    return r;
}

// Default reader. It sleeps between tries, so it must be called from a context that may sleep. On
// an error return no read was accepted.
qlmError direct_reader(qlm_mul_drv *d, mentry unit, void *buf, rvn_callback_t cb, void *ctx)
{
    for (xt_u32 i = 0; i < kSubmitTries; i++) {
        if (blk_ftl_direct_read(d->rvn_devID, buf, unit.pba, 1, RAID_CRC_CHECK, 0, cb, CP_BLK_FTL_DIRECT_READ, ctx) == 0)
            return NO_ERROR;
        qlm_msleep(10);
    }
    return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
}

// Runs at the end of every read the scanner issues. It records a loss before it clears the
// in-flight mark, so a thread that sees the mark at 0 also finds data_loss set. A media error is
// not asserted on, because callers handle it as a result; other errors are.
qlmError ml_scan_load_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<meta_read_ctx *>(context);
    priv_t *pv = c->pv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    if (status == ERROR_MEDIA_ERROR) {
        qlm_atomic_set(&pv->data_loss, 1);
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, data loss, pba: 0x%llx\n", "ml_scan_load_cb",
                (unsigned long long)c->pba.pba);
    } else if (status != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, err: %d\n", "ml_scan_load_cb", status);
        (void)QLM_BLK_ASSERT(d, kIoCompleteError);
    }
    unsigned long flags = 0;
    linux_spin_lock_irqsave(&pv->cb_lock, &flags);
    // The footer's context carries META_KINDS, which is one past the last row of ost, so it has
    // its own counter.
    if (c->type == META_KINDS)
        qlm_atomic_dec(&pv->ost_system_cmd);
    else
        qlm_atomic_set(&pv->ost[c->type][c->idx], 0);
    linux_wake_up(&pv->wq);
    linux_spin_unlock_irqrestore(&pv->cb_lock, flags);
    return status;
}

struct wait_arg {
    qlm_atomic_t *flag;
    qlm_mul_drv *d;
};
// Conditions under which a completion may no longer come, so that waiting for one has to stop.
bool gone(qlm_mul_drv *d)
{
    return qlm_atomic_read(&d->surprising_remove) || qlm_atomic_read(&d->probe_sr) || qlm_drive_frozen(d);
}
int flag_clear(void *arg)
{
    auto *a = static_cast<wait_arg *>(arg);
    return qlm_atomic_read(a->flag) == 0 || gone(a->d);
}

// Waits until the mark is clear, the drive is gone or ten seconds have passed. The wait's own
// result is ignored and the state is read again, with the mark first: a read that finished counts
// as done even if the drive vanished meanwhile. Only a timeout on a drive still present dumps the
// scanner and asserts.
qlmError wait_flag(maplog_scanner *s, qlm_atomic_t *flag)
{
    priv_t *pv = s->priv;
    wait_arg a{flag, pv->qlm_mdrv};
    (void)qlm_thread_wait_event_timeout_us(&pv->wq, flag_clear, &a, kWaitUs);
    if (qlm_atomic_read(flag) == 0)
        return NO_ERROR;
    if (gone(pv->qlm_mdrv))
        return ERROR_DEVICE_GONE;
    dump_ml_scanner(s);
    return QLM_BLK_ASSERT(pv->qlm_mdrv, kIoTimeout);
}

// NO_ERROR means only that the read has ended. A media error also clears the mark, so callers
// learn of it from data_loss.
qlmError wait_meta_load_done(maplog_scanner *s, xt_u32 type, xt_u32 idx)
{
    return type < META_KINDS ? wait_flag(s, &s->priv->ost[type][idx]) : NO_ERROR;
}

// Reads the next unit of `type` into buffer `idx`.
qlmError issue(maplog_scanner *s, xt_u32 type, xt_u32 idx, mentry unit)
{
    priv_t *pv = s->priv;
    // The context and the mark are set before the reader is called, because the completion may run
    // before the call returns. The buffer's previous read must have ended, since its context is
    // overwritten here.
    meta_read_ctx *c = &pv->rd[type][idx];
    *c = {0, pv, type, idx, unit};
    qlm_atomic_set(&pv->ost[type][idx], 1);
    const qlmError rc = pv->reader(pv->qlm_mdrv, unit, pv->buff[type][idx], ml_scan_load_cb, c);
    if (rc != NO_ERROR)
        qlm_atomic_set(&pv->ost[type][idx], 0);
    // On a refusal no completion will clear the mark, so it was taken back above; otherwise the
    // next wait on this buffer would run into its timeout.
    return rc;
}

// Entry i must lie in one of the two units now loaded. With 256 entries per buffer, entry 600 is
// in unit 2, so in buffer 0, at slot 88. It returns a copy, which stays valid when the buffer is
// refilled.
mlog_entry mlog_at(priv_t *pv, xt_u32 i)
{
    return static_cast<const mlog_entry *>(pv->buff[MLOG][(i / kPerBuf[MLOG]) % 2])[i % kPerBuf[MLOG]];
}

// Makes e the current entry, placed on the first block of its run. The bits of a padding entry are
// a fixed pattern, not a run, so it must give no remaining blocks or the walk would consume CLEN
// bytes that do not exist.
void stand_on(priv_t *pv, const mlog_entry &e)
{
    pv->cur_lba = e.lba;
    pv->cur_mentry.data = e.map_entry;
    const bool pad = e.lba == MLOG_PAD_LBA && e.map_entry == MLOG_PAD_MAP_ENTRY;
    pv->cur_remain = pad ? 0 : pv->cur_mentry.nr_extra_lba;
}

// Reports the current position without moving. A run is handed out block by block, so nr_extra_lba
// is cleared in the result; padding keeps its exact pattern so that the caller can recognise it.
// Once end is set, the entry fields still repeat the last block.
qlmError get_cur_mlog_entry(maplog_scanner *s, ml_scan_ret *ret)
{
    priv_t *pv = s->priv;
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    ret->ml_entry.lba = pv->cur_lba;
    mentry m = pv->cur_mentry;
    if (!(pv->cur_lba == MLOG_PAD_LBA && m.data == MLOG_PAD_MAP_ENTRY))
        m.nr_extra_lba = 0;
    ret->ml_entry.map_entry = m.data;
    ret->mlog_idx = pv->mlog_idx;
    ret->clen_idx = pv->clen_idx;
    ret->end = pv->end;
    return NO_ERROR;
}

qlmError clen_skip_run_start(maplog_scanner *s);

qlmError mlog_move_next(maplog_scanner *s)
{
    priv_t *pv = s->priv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    pv->mlog_idx += 1;
    // Here mlog_idx stays equal to mlog_entries: maplog_move_next returns early once end is set,
    // so the index does not grow further.
    if (pv->mlog_idx >= pv->mlog_entries) {
        pv->end = 1;
        return NO_ERROR;
    }
    const xt_u32 b = (pv->mlog_idx / kPerBuf[MLOG]) % 2;
    qlmError rc = wait_meta_load_done(s, MLOG, b);
    if (rc != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, maplog load error <%d, %d>\n", __func__, pv->mlog_idx, pv->clen_idx);
        return rc;
    }
    // The entry may be read only after the wait above, as its buffer may still be filling when the
    // walk enters it.
    stand_on(pv, mlog_at(pv, pv->mlog_idx));
    if ((rc = clen_skip_run_start(s)) != NO_ERROR)
        return rc;
    // Entering a buffer: the other one takes the next unit.
    if (pv->mlog_idx % kPerBuf[MLOG] == 0 && !same_unit(pv->next_pba[MLOG], pv->start_pba[CLEN])) {
        // At entry 256, b is 1, and buffer 0, whose entries 0 to 255 are used up, receives the
        // third unit. The check against the start of the CLEN log keeps the read-ahead inside the
        // map log.
        if ((rc = issue(s, MLOG, 1 - b, pv->next_pba[MLOG])) != NO_ERROR) {
            dump_ml_scanner(s);
            return QLM_BLK_ASSERT(d, kMetaGen);
        }
        // Advanced only after the read was accepted, so next_pba names a unit that has not been
        // requested yet.
        pv->next_pba[MLOG] = unit_after(d, pv->next_pba[MLOG], 1);
    }
    return NO_ERROR;
}

// The next byte of the CLEN log: the compressed length of the next block
// written. The log holds one byte for every block, the first of a run too.
qlmError clen_take(maplog_scanner *s, xt_u8 *len)
{
    priv_t *pv = s->priv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    const xt_u32 b = (pv->clen_idx / kPerBuf[CLEN]) % 2;
    qlmError rc = wait_meta_load_done(s, CLEN, b);
    if (rc != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, maplog load error <%d, %d>\n", __func__, pv->mlog_idx, pv->clen_idx);
        return rc;
    }
    *len = static_cast<const xt_u8 *>(pv->buff[CLEN][b])[pv->clen_idx % kPerBuf[CLEN]];
    // The byte has been copied out by now, which matters because the refill below overwrites this
    // same buffer. After byte 4095 the index is 4096, buffer 0 is reloaded and the next take reads
    // buffer 1.
    pv->clen_idx += 1;
    // Leaving a buffer: it takes the next unit.
    if (pv->clen_idx % kPerBuf[CLEN] == 0 && !same_unit(pv->next_pba[CLEN], pv->start_pba[OFFSET])) {
        if ((rc = issue(s, CLEN, b, pv->next_pba[CLEN])) != NO_ERROR) {
            dump_ml_scanner(s);
            return QLM_BLK_ASSERT(d, kMetaGen);
        }
        pv->next_pba[CLEN] = unit_after(d, pv->next_pba[CLEN], 1);
    }
    return NO_ERROR;
}

// A run's first block has its length in the run's entry: its CLEN byte is
// passed over (padding has none).
qlmError clen_skip_run_start(maplog_scanner *s)
{
    priv_t *pv = s->priv;
    if (pv->cur_lba == MLOG_PAD_LBA && pv->cur_mentry.data == MLOG_PAD_MAP_ENTRY)
        return NO_ERROR;
    // The value is dropped, but the byte has to be consumed: left in place, it would shift every
    // later length by one block. Going through clen_take also keeps the refill at a buffer's edge
    // working.
    xt_u8 own = 0;
    return clen_take(s, &own);
}

// Steps to the next block inside the current run. An entry at lba 100 with nr_extra_lba 2 stands
// on 100 with 2 remaining; two of these steps give 101 and 102, and the move after that takes the
// next map-log entry. Such an entry uses three CLEN bytes, one of them skipped on arrival.
qlmError clen_move_next(maplog_scanner *s)
{
    priv_t *pv = s->priv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    xt_u8 len = 0;
    qlmError rc = clen_take(s, &len);
    if (rc != NO_ERROR)
        return rc;
    // The new position is worked out from the previous block's entry and the CLEN byte, so blocks
    // of a run can be reached only in order, without skipping.
    pv->cur_mentry = chunk_after(d->rvn_devID, pv->cur_mentry, len, &rc);
    if (rc != NO_ERROR)
        return rc;
    pv->cur_lba += 1;
    pv->cur_remain -= 1;
    return NO_ERROR;
}

qlmError maplog_move_next(maplog_scanner *s, xt_u32 *end)
{
    priv_t *pv = s->priv;
    // Checked before data_loss: a walk that has already reached its end keeps reporting the end
    // rather than an error.
    if (pv->end) {
        *end = 1;
        return NO_ERROR;
    }
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    const qlmError rc = pv->cur_remain > 0 ? clen_move_next(s) : mlog_move_next(s);
    *end = pv->end;
    return rc;
}

qlmError ml_copy_footer(maplog_scanner *s, void *dst)
{
    priv_t *pv = s->priv;
    if (!pv->footer || !dst) {
        rvn_log(pv->qlm_mdrv->rvn_devID, BLK_PF, PL_ERR, "%s, fail, <%p, %p>\n", __func__,
                static_cast<void *>(pv->footer), dst);
        return QLM_BLK_ASSERT(pv->qlm_mdrv, kMetaGen);
    }
    // dst must have room for a whole BLK_META_UNIT.
    memcpy(dst, pv->footer, BLK_META_UNIT);
    return NO_ERROR;
}

// Reads the current offset entry without moving. On data loss both offsets are left at
// MLOG_NO_OFFSET. The end flag is set here only for an empty table; the end of a longer one is
// reported by move_next_mc_offset.
qlmError get_cur_mc_offset(maplog_scanner *s, ml_offset_ret *ret)
{
    priv_t *pv = s->priv;
    ret->mc_offset.ml_offset = MLOG_NO_OFFSET;
    ret->mc_offset.cl_offset = MLOG_NO_OFFSET;
    ret->end = 0;
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    const xt_u32 b = (pv->mc_off_idx / kPerBuf[OFFSET]) % 2;
    ret->end = pv->mc_off_end[b];
    ret->mc_offset = static_cast<const mlog_cl_offset *>(pv->buff[OFFSET][b])[pv->mc_off_idx % kPerBuf[OFFSET]];
    return NO_ERROR;
}

// Moves to the next offset entry. *end is written only when the walk stops, so the caller clears
// it beforehand.
qlmError move_next_mc_offset(maplog_scanner *s, xt_u32 *end)
{
    priv_t *pv = s->priv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    pv->mc_off_idx += 1;
    if (pv->mc_off_idx % kPerBuf[OFFSET])
        return NO_ERROR;
    const xt_u32 c = (pv->mc_off_idx / kPerBuf[OFFSET]) % 2;
    if (pv->mc_off_end[c]) {
        *end = 1;
        // Steps back onto the last entry, so get_cur_mc_offset still reads a loaded slot and
        // another move reports the end again. With a single unit, the move from 511 to 512 finds
        // buffer 1 marked and returns to 511.
        pv->mc_off_idx -= 1;
        return NO_ERROR;
    }
    qlmError rc = wait_meta_load_done(s, OFFSET, c);
    if (rc != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, wait error, cur_idx: %d\n", __func__, c);
        dump_ml_scanner(s);
        return rc;
    }
    if (same_unit(pv->next_pba[OFFSET], pv->footer_pba)) {
        // The buffer just entered holds the last unit, so the other one gets no refill and marks
        // the end. With two units, entering buffer 1 at 512 marks buffer 0, and the walk ends when
        // it would reach 1024.
        pv->mc_off_end[1 - c] = 1;
        return NO_ERROR;
    }
    if ((rc = issue(s, OFFSET, 1 - c, pv->next_pba[OFFSET])) != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, IO submit error: 0x%llx, %d\n", __func__,
                (unsigned long long)pv->next_pba[OFFSET].pba, rc);
        dump_ml_scanner(s);
        return rc;
    }
    pv->next_pba[OFFSET] = unit_after(d, pv->next_pba[OFFSET], 1);
    return NO_ERROR;
}

// First units of each kind, at most two, one after the other.
qlmError init_maplog_buff(maplog_scanner *s)
{
    priv_t *pv = s->priv;
    qlm_mul_drv *d = pv->qlm_mdrv;
    // Each region ends where the next kind begins, and the offset table ends at the footer.
    const mentry region_end[META_KINDS] = {pv->start_pba[CLEN], pv->start_pba[OFFSET], pv->footer_pba};
    for (xt_u32 t = 0; t < META_KINDS; t++) {
        mentry u = pv->start_pba[t];
        for (xt_u32 b = 0; b < 2; b++) {
            // At the region's end u stays where it is, so the second buffer is skipped too and
            // next_pba becomes the region's end. The later refill checks take that as nothing left
            // to read.
            if (same_unit(u, region_end[t])) {
                if (t == OFFSET)
                    pv->mc_off_end[b] = 1;   // a short table: the walk ends before this buffer
                continue;
            }
            qlmError rc = issue(s, t, b, u);
            if (rc != NO_ERROR) {
                rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, pba: 0x%llx, error: %d\n", __func__,
                        (unsigned long long)u.pba, rc);
                dump_ml_scanner(s);
                (void)QLM_BLK_ASSERT(d, kIoSubmitError);
                return rc;
            }
            if ((rc = wait_meta_load_done(s, t, b)) != NO_ERROR)
                return rc;
            u = unit_after(d, u, 1);
        }
        pv->next_pba[t] = u;
    }
    return NO_ERROR;
}

}  // namespace

// Builds the scanner in a fixed order: buffers, footer, region starts computed from the footer,
// first units of each kind, then the first entry. Each stage depends on the one before it. The
// caller owns the result and gives it back through free_maplog_scanner.
maplog_scanner *alloc_maplog_scanner(qlm_mul_drv *drive, xt_u32 sbid, qlmError *err, ml_scan_read_fn reader)
{
    const xt_u8 dev = drive->rvn_devID;
    *err = ERROR_MALLOC;
    if (!drive->gpmem_id || sbid >= MIM_MAX_MEM_ID || !drive->mp_mgr) {
        *err = ERROR_INVALID_PARAM;
        return nullptr;
    }
    auto *s = static_cast<maplog_scanner *>(qlm_malloc(sizeof(maplog_scanner)));
    auto *pv = static_cast<priv_t *>(qlm_malloc(sizeof(priv_t)));
    if (!s || !pv) {
        qlm_free(s);
        qlm_free(pv);
        return nullptr;
    }
    s->priv = pv;
    pv->handle = s;
    s->get_cur_mlog_entry = get_cur_mlog_entry;
    s->move_next = maplog_move_next;
    s->copy_footer = ml_copy_footer;
    s->get_cur_mc_offset = get_cur_mc_offset;
    s->move_next_mc_offset = move_next_mc_offset;
    pv->qlm_mdrv = drive;
    pv->sbid = sbid;
    pv->reader = reader ? reader : direct_reader;
    // The queue, the lock and the link back to the handle must be ready before the buffers are
    // taken, because a failed allocation below goes through free_maplog_scanner, which uses all
    // three.
    linux_init_waitqueue_head(&pv->wq);
    __linux_spin_lock_init(&pv->cb_lock);
    pv->footer = static_cast<qlm_footer_t *>(qlm_mp_size_get(drive->mp_mgr, BLK_META_UNIT));
    for (auto &kind : pv->buff)
        for (void *&b : kind)
            b = qlm_mp_size_get(drive->mp_mgr, BLK_META_UNIT);
    for (auto &kind : pv->buff)
        for (void *b : kind)
            if (!b || !pv->footer) {
                (void)free_maplog_scanner(s);
                return nullptr;
            }
    // A read below that asserts may end this thread (a drive cut during a
    // start): its unwinding frees the scanner, as it would the caller's.
    std::unique_ptr<maplog_scanner, qlmError (*)(maplog_scanner *)> held(s, free_maplog_scanner);
    // Footer.
    pv->footer_pba.data = drive->gpmem_id->param_nps[sbid].footer_pba;
    // Set before the submission, as the completion decrements it and may run before the reader
    // returns.
    qlm_atomic_set(&pv->ost_system_cmd, 1);
    pv->footer_rd = {0, pv, META_KINDS, 0, pv->footer_pba};
    qlmError rc = pv->reader(drive, pv->footer_pba, pv->footer, ml_scan_load_cb, &pv->footer_rd);
    if (rc != NO_ERROR) {
        qlm_atomic_set(&pv->ost_system_cmd, 0);
        rvn_log(dev, BLK_PF, PL_ERR, "%s, read footer error: %d, sbid: %d, pba: 0x%llx\n", __func__, rc, sbid,
                (unsigned long long)pv->footer_pba.pba);
        (void)QLM_BLK_ASSERT(drive, kIoSubmitError);
    } else {
        rc = wait_flag(s, &pv->ost_system_cmd);
    }
    // Releasing the holder first means the scanner is freed once, here, and not again when the
    // holder goes out of scope.
    auto fail = [&](qlmError e) {
        *err = e;
        (void)free_maplog_scanner(held.release());
        return nullptr;
    };
    // Tested before rc and before the footer's content: a media error ends the wait normally, so
    // rc can be NO_ERROR while the buffer holds no usable footer.
    if (qlm_atomic_read(&pv->data_loss)) {
        rvn_log(dev, BLK_PF, PL_WNT, "%s, data loss detected 1, sbid: %d\n", __func__, sbid);
        return fail(ERROR_MEDIA_ERROR);
    }
    if (rc == NO_ERROR && pv->footer->id == INVALID_FOOTER) {
        rvn_log(dev, BLK_PF, PL_ACT, "%s, sbid: %d, invalid footer\n", __func__, sbid);
        print_footer(drive, pv->footer);
        return fail(ERROR_FOOTER_CORRUPTED);
    }
    if (rc != NO_ERROR) {
        rvn_log(dev, BLK_PF, PL_WNT, "%s, error when read footer, sbid: %d, status: <%d, %d>\n", __func__, sbid,
                qlm_atomic_read(&pv->data_loss), rc);
        return fail(rc);
    }
    const qlm_footer_t *f = pv->footer;
    // mlog_sz is in bytes: 4096 of them make 256 entries.
    pv->mlog_entries = f->mlog_sz / sizeof(mlog_entry);
    pv->start_pba[MLOG].data = f->mlog_start;
    // Only the address of the stored entry is wanted; units derived from this one copy its other
    // fields.
    pv->start_pba[MLOG].nr_extra_lba = 0;
    pv->start_pba[CLEN] = unit_after(drive, pv->start_pba[MLOG], footer_clen_units_after_mlog(f));
    pv->start_pba[OFFSET] = unit_after(drive, pv->start_pba[MLOG], footer_offset_units_after_mlog(f));
    rc = init_maplog_buff(s);
    if (qlm_atomic_read(&pv->data_loss)) {
        rvn_log(dev, BLK_PF, PL_WNT, "%s, data loss detected 2, sbid: %d\n", __func__, sbid);
        return fail(ERROR_MEDIA_ERROR);
    }
    if (rc != NO_ERROR) {
        rvn_log(dev, BLK_PF, PL_WNT, "%s, error when read maplog, sbid: %d, status: <%d, %d>\n", __func__, sbid,
                qlm_atomic_read(&pv->data_loss), rc);
        return fail(rc);
    }
    // A map log without entries has nothing to stand on.
    if (pv->mlog_entries == 0)
        pv->end = 1;
    else
        stand_on(pv, mlog_at(pv, 0));
    // The same step mlog_move_next does on arrival: the first entry's own CLEN byte is passed, so
    // the first clen_move_next reads the length of the run's second block.
    if (pv->mlog_entries && (rc = clen_skip_run_start(s)) != NO_ERROR)
        return fail(rc);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, blk: %d, pba: <0x%llx, 0x%llx, 0x%llx, 0x%llx>, size: <%d, %d, %d>, padded: <%d, %d>\n",
            __func__, sbid, (unsigned long long)pv->start_pba[MLOG].pba, (unsigned long long)pv->start_pba[CLEN].pba,
            (unsigned long long)pv->start_pba[OFFSET].pba, (unsigned long long)pv->footer_pba.pba, f->mlog_sz,
            f->clen_sz, f->mlog_b2n_cnt, f->padded, f->aw_padded);
    *err = NO_ERROR;
    return held.release();
}

namespace {

bool reads_in_flight(priv_t *pv)
{
    bool inflight = qlm_atomic_read(&pv->ost_system_cmd) != 0;
    for (auto &kind : pv->ost)
        for (qlm_atomic_t &o : kind)
            inflight = inflight || qlm_atomic_read(&o);
    return inflight;
}

// A frozen drive's device layer calls its reads back no more (it drops
// their completions): what they would write into may go once no
// completion that passed its freeze check is still running.
bool reads_dropped(qlm_mul_drv *d)
{
    return qlm_drive_frozen(d) && rvn_wait_cmpl_dispatch_idle(d->rvn_devID);
}

// Pushes the scanner on the drive's list without a lock. A failed exchange stores the current head
// in next_left, so the empty loop body simply tries again. After the push the scanner belongs to
// the drive.
void leave_to_drive(qlm_mul_drv *d, priv_t *pv)
{
    pv->next_left = __atomic_load_n(&d->ml_left, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&d->ml_left, &pv->next_left, pv, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

void release(priv_t *pv)
{
    // A completion's wake-up under the lock is its last touch.
    unsigned long flags = 0;
    linux_spin_lock_irqsave(&pv->cb_lock, &flags);
    linux_spin_unlock_irqrestore(&pv->cb_lock, flags);
    // Pointers may be null here, because a scanner whose buffers could not all be allocated is
    // released the same way.
    if (pv->footer)
        qlm_mp_mem_put(pv->footer);
    for (auto &kind : pv->buff)
        for (void *b : kind)
            if (b)
                qlm_mp_mem_put(b);
    linux_destroy_waitqueue_head(&pv->wq);
    // The handle is reached through pv, so it has to go first.
    qlm_free(pv->handle);
    qlm_free(pv);
}

}  // namespace

// Ends the caller's use of s in either case, freed or left to the drive; both return NO_ERROR. It
// can block, since each of the seven waits may last up to its timeout on a drive that does not
// answer.
qlmError free_maplog_scanner(maplog_scanner *s)
{
    if (!s)
        return NO_ERROR;
    priv_t *pv = s->priv;
    // A read in flight writes into its buffer until it completes.
    (void)wait_flag(s, &pv->ost_system_cmd);
    for (xt_u32 t = 0; t < META_KINDS; t++)
        for (xt_u32 b = 0; b < 2; b++)
            (void)wait_flag(s, &pv->ost[t][b]);
    // A drive that is gone may still answer a read, or be about to drop
    // its answers (its device layer not frozen yet, a completion still
    // running): nothing is freed under a read. The scanner is left to the
    // drive, whose stop frees it (free_left_maplog_scanners).
    if (reads_in_flight(pv) && !reads_dropped(pv->qlm_mdrv)) {
        qlm_mul_drv *d = pv->qlm_mdrv;
        // Logged before the hand-over: once the scanner is on the list, the drive's stop may free
        // it, so pv is not touched after leave_to_drive.
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, sbid: %d, reads in flight (frozen: %d): left to the drive\n",
                __func__, (int)pv->sbid, (int)qlm_drive_frozen(d));
        leave_to_drive(d, pv);
        return NO_ERROR;
    }
    release(pv);
    return NO_ERROR;
}

xt_u32 free_left_maplog_scanners(qlm_mul_drv *drive)
{
    if (!drive)
        return 0;
    // Takes the whole list in one exchange. Scanners that are kept go back on the drive's now
    // separate list, so this loop does not meet them again.
    priv_t *pv = __atomic_exchange_n(&drive->ml_left, nullptr, __ATOMIC_ACQ_REL);
    const bool dropped = pv && reads_dropped(drive);
    xt_u32 freed = 0, kept = 0;
    while (pv) {
        // Read first, because release frees the scanner and leave_to_drive overwrites next_left.
        priv_t *next = pv->next_left;
        // Its reads have ended since, or will never end.
        if (dropped || !reads_in_flight(pv)) {
            release(pv);
            freed++;
        } else {
            // Still answerable: kept rather than freed under a read.
            leave_to_drive(drive, pv);
            kept++;
        }
        pv = next;
    }
    if (freed || kept)
        rvn_log(drive->rvn_devID, BLK_PF, kept ? PL_ERR : PL_ACT,
                "%s, map-log scanners left to the drive: %u freed, %u kept with reads still in flight\n",
                __func__, freed, kept);
    return freed;
}

// Logs positions, next units and in-flight marks when a wait times out or a read is refused. It
// accepts a null scanner or one without private state.
void dump_ml_scanner(maplog_scanner *s)
{
    priv_t *pv = s ? s->priv : nullptr;
    if (!pv) {
        rvn_log(QLM_NO_DRIVE, BLK_PF, PL_ACT, "%s, private is NULL\n", __func__);
        return;
    }
    const xt_u8 dev = pv->qlm_mdrv->rvn_devID;
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sbid: %d, maplog_pba: <0x%llx, 0x%llx, 0x%llx>, data_loss: %d\n", __func__,
            pv->sbid, (unsigned long long)pv->start_pba[MLOG].pba, (unsigned long long)pv->start_pba[CLEN].pba,
            (unsigned long long)pv->start_pba[OFFSET].pba, qlm_atomic_read(&pv->data_loss));
    rvn_log(dev, BLK_PF, PL_ACT, "%s, cur_loc: <%d, %d>, lba: 0x%llx, mentry: 0x%llx, remain: %d, mc_off_idx: %d\n",
            __func__, pv->mlog_idx, pv->clen_idx, (unsigned long long)pv->cur_lba,
            (unsigned long long)pv->cur_mentry.data, pv->cur_remain, pv->mc_off_idx);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, next pba: <0x%llx, 0x%llx, 0x%llx>\n", __func__,
            (unsigned long long)pv->next_pba[MLOG].pba, (unsigned long long)pv->next_pba[CLEN].pba,
            (unsigned long long)pv->next_pba[OFFSET].pba);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, ost: %d, mlog: <%d, %d>, clen: <%d, %d>, mc_off: <%d, %d>\n", __func__,
            qlm_atomic_read(&pv->ost_system_cmd), qlm_atomic_read(&pv->ost[MLOG][0]),
            qlm_atomic_read(&pv->ost[MLOG][1]), qlm_atomic_read(&pv->ost[CLEN][0]), qlm_atomic_read(&pv->ost[CLEN][1]),
            qlm_atomic_read(&pv->ost[OFFSET][0]), qlm_atomic_read(&pv->ost[OFFSET][1]));
    if (pv->footer)
        rvn_log(dev, BLK_PF, PL_ACT, "%s, maplog size: <%d, %d, %d>\n", __func__, pv->footer->mlog_sz,
                pv->footer->clen_sz, pv->footer->mlog_b2n_cnt);
    else
        rvn_log(dev, BLK_PF, PL_ACT, "%s, footer is NULL\n", __func__);
}

xt_u32 get_maplog_entry_size(qlm_mul_drv *drive, xt_u32 type)
{
    switch (type) {
    case MLOG: return sizeof(mlog_entry);
    case CLEN: return 1;
    case OFFSET: return sizeof(mlog_cl_offset);
    default:
        // drive may be null here; it is used only to pick the device number for the log. FOOTER
        // also ends up in this branch, as it has no entries.
        rvn_log(drive ? drive->rvn_devID : 255, BLK_MAP, PL_ERR, "%s, unknown maplog type: %d\n",
                "get_maplog_entry_size", (int)type);
        return ~0u;
    }
}
