// Header abstraction of user blocks: the iterator over every chunk of a
// super block and the read and parse thread pair.
#include "hdr_abstr.h"

#include <cstring>
#include <utility>

#include "open_blk_scan.h"
#include "pf_services.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

// Assert ids.
constexpr xt_u32 kIoTimeout = 2001, kIoSubmitError = 2002, kMetaGen = 3000, kProbeMetaCheck = 3014;
// A header read the device layer still works on may take long: an
// unreadable unit goes through every RAID rebuild retry, and the device
// layer takes the iterator's failing reads in turn. A read is given this
// much for each of the iterator's reads in flight when the wait begins.
constexpr xt_u64 kIterWaitUs = 10ull * 1000 * 1000;
constexpr long kPairTick = 10;                         // ms between looks of the pair's waits
// Unit k lives in slot k & 31, so units 1, 33 and 65 all share slot 1. The mask works only for a
// power of two, which the assertion below enforces.
constexpr xt_u32 kSlotMask = HDR_ABSTR_BUFS - 1;
static_assert((HDR_ABSTR_BUFS & kSlotMask) == 0);

// The iterator's waits must test this themselves: once either mark is set, hdr_read_cb1 returns
// without clearing its in-flight mark or waking the waiter.
bool drive_gone(qlm_mul_drv *d)
{
    return qlm_atomic_read(&d->surprising_remove) || qlm_atomic_read(&d->probe_sr);
}

// Returns null when no pages are left. The iterator then gives up its allocation, while the read
// thread still queues the unit, without a buffer.
void *take_buffer()
{
    void *b = qlm_alloc_pages_node(HDR_ABSTR_BUF_ORDER, -1, linux_gfp_noio_mask);
    // A response shorter than the buffer must end in bytes that are no record.
    if (b)
        memset(b, 0xFF, HDR_ABSTR_BUF_BYTES);
    return b;
}

// Only the pba is kept from the lookup and the other fields stay zero. The iterator fills in
// comp_len later, in stand_on_unit, because the length is known only from the unit's first record.
mentry unit_lead(qlm_mul_drv *d, xt_u32 sbid, xt_u32 k)
{
    mentry e = rvn_get_b2n_pba(d->rvn_devID, k, sbid, 0);
    mentry lead{};
    lead.pba = e.pba;
    return lead;
}

// ---- iterator --------------------------------------------------------------

struct hdr_read_cb1_ctx {
    hdr_abstractor *it;
    xt_u32 buf;
    xt_u32 b2n;
    xt_u64 lead;
    qlm_mul_drv *drive;
};

// The iterator's completions wake its owner here. A completion clears its
// buffer's in-flight mark and wakes under `lock`, which the free takes before
// it lets the queue go: the free never runs under a wake-up.
struct iter_state {
    // Must stay the first member: state_of casts the priv pointer straight back to the enclosing
    // iter_state.
    hdr_abstr_private_s priv;
    qlm_wait_queue_head_t wq;
    qlm_spinlock_t lock;
};

iter_state *state_of(hdr_abstractor *it) { return reinterpret_cast<iter_state *>(it->priv); }

// Completion of one iterator read. It owns the context and frees it on each path; the iterator
// learns the outcome only through data_loss and the buffer's in-flight mark.
qlmError hdr_read_cb1(qlmError errCode, void *context, xt_u32)
{
    auto *c = static_cast<hdr_read_cb1_ctx *>(context);
    qlm_mul_drv *d = c->drive;
    qlmError rc = errCode;
    // Tested before c->it is touched, because free_header_abstractor stops waiting for reads once
    // the drive is gone and may already have released the iterator.
    if (drive_gone(d)) {
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, sr in callback\n", __func__);
        qlm_free(c);
        return ERROR_DEVICE_GONE;
    }
    hdr_abstr_private_s *pv = c->it->priv;
    if (errCode == ERROR_MEDIA_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, header abstraction data loss, b2n_idx: %d, pba: 0x%llx\n", __func__,
                c->b2n, (unsigned long long)c->lead);
        // The mark covers the whole iterator, not one unit. With the walk at unit 5, a media error
        // on the read-ahead of unit 20 makes the very next get_cur_header or move_next answer
        // ERROR_MEDIA_ERROR. Nothing clears it again.
        qlm_atomic_set(&pv->data_loss, 1);
    } else if (errCode != NO_ERROR) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, errCode: %d, b2n_idx: %d, pba: 0x%llx\n", __func__, errCode, c->b2n,
                (unsigned long long)c->lead);
        rc = QLM_BLK_ASSERT(d, kMetaGen);
    }
    iter_state *st = state_of(c->it);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&st->lock, &f);
    qlm_atomic_set(&pv->ost[c->buf], 0);
    linux_wake_up(&st->wq);
    linux_spin_unlock_irqrestore(&st->lock, f);
    qlm_free(c);
    return rc;
}

// Reads unit `b2n` into buffer `idx` (filled with 0xFF first).
void issue_header_abstract(hdr_abstractor *it, xt_u32 b2n, xt_u32 idx)
{
    hdr_abstr_private_s *pv = it->priv;
    qlm_mul_drv *d = pv->drive;
    memset(pv->buff[idx], 0xFF, HDR_ABSTR_BUF_BYTES);
    const mentry lead = unit_lead(d, pv->sbid, b2n);
    auto *c = static_cast<hdr_read_cb1_ctx *>(qlm_malloc(sizeof(hdr_read_cb1_ctx)));
    // Set before the read is submitted, since the completion may run before the submit call
    // returns. Set afterwards, it could overwrite the completion's clear and leave the waiter to
    // run into its timeout.
    qlm_atomic_set(&pv->ost[idx], 1);
    if (c) {
        *c = {it, idx, b2n, lead.pba, d};
        // A result of 0 means the read was accepted, and from then on the context belongs to
        // hdr_read_cb1. On any other result it is freed here.
        if (blk_ftl_direct_read(d->rvn_devID, pv->buff[idx], lead.pba, 1, RAID_HEADER, 0, hdr_read_cb1,
                                CP_BLK_FTL_DIRECT_READ, c) == 0)
            return;
        qlm_free(c);
    }
    // No completion will come for this buffer, so the mark is taken back here and waits on it end
    // at once. The buffer still holds 0xFF and therefore shows no records.
    qlm_atomic_set(&pv->ost[idx], 0);
    rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, idx: %d, b2n_lead_pba: 0x%llx\n", __func__, idx,
            (unsigned long long)lead.pba);
    dump_hdr_abstr(it);
    (void)QLM_BLK_ASSERT(d, kIoSubmitError);
}

// Wait condition: the argument pairs the in-flight mark of one buffer with the drive, so that a
// removal ends the wait as well.
int ost_clear(void *arg)
{
    auto *a = static_cast<std::pair<qlm_atomic_t *, qlm_mul_drv *> *>(arg);
    return qlm_atomic_read(a->first) == 0 || drive_gone(a->second);
}

// Waits until buffer `idx` has no read in flight. NO_ERROR says only that the read has ended, not
// that it brought data: a media error also clears the mark and shows up through data_loss on the
// next call of the iterator.
qlmError wait_header_absrt_done(hdr_abstractor *it, xt_u32 idx)
{
    hdr_abstr_private_s *pv = it->priv;
    std::pair<qlm_atomic_t *, qlm_mul_drv *> arg{&pv->ost[idx], pv->drive};
    xt_u64 in_flight = 0;
    for (xt_u32 i = 0; i < HDR_ABSTR_BUFS; i++) in_flight += qlm_atomic_read(&pv->ost[i]) != 0;
    // With all 32 reads in flight the bound is 320 seconds, with one it is 10. The count can be 0
    // when the read has just completed; the bound is then that of a single read.
    const xt_u64 bound = kIterWaitUs * (in_flight ? in_flight : 1);
    const int done = qlm_thread_wait_event_timeout_us(&state_of(it)->wq, ost_clear, &arg, bound);
    // The mark decides, not the result of the wait: a read that completed just as the time ran out
    // or the drive went away still counts as done.
    if (qlm_atomic_read(&pv->ost[idx]) == 0)
        return NO_ERROR;
    if (drive_gone(pv->drive))
        return ERROR_DEVICE_GONE;
    (void)done;
    rvn_log(pv->drive->rvn_devID, BLK_PF, PL_ERR, "%s, timeout, idx: %d\n", __func__, idx);
    (void)QLM_BLK_ASSERT(pv->drive, kIoTimeout);
    return ERROR_ASSERT;
}

// Puts the position on the first record of unit k. The unit's read must have completed, because
// the length of the first chunk is taken from the buffer here and chunk_after later needs it to
// find the second chunk.
void stand_on_unit(hdr_abstr_private_s *pv, xt_u32 k)
{
    pv->cur_b2n_idx = k;
    pv->cur_ptr = static_cast<const chunk_record *>(pv->buff[k & kSlotMask]);
    pv->cur_pba = unit_lead(pv->drive, pv->sbid, k);
    pv->cur_pba.comp_len = chunk_clen(pv->cur_ptr);
    pv->buff_boundary = 1;
}

// Steps to the next unit and keeps the read-ahead full. Moving from unit 0 to unit 1 waits for
// slot 1, then issues unit 32 into slot 0. If the wait fails, the position stays where it was. The
// caller has checked that a next unit exists.
qlmError move_next_b2n_buffer(hdr_abstractor *it)
{
    hdr_abstr_private_s *pv = it->priv;
    const xt_u32 k = pv->cur_b2n_idx + 1;
    const qlmError rc = wait_header_absrt_done(it, k & kSlotMask);
    if (rc != NO_ERROR)
        return rc;
    // Must come before the refill below: issue_header_abstract overwrites the buffer of unit k - 1
    // with 0xFF, and cur_ptr points into that buffer until this call.
    stand_on_unit(pv, k);
    // Buffer of unit k - 1, just walked, takes unit k + 31.
    if (k + HDR_ABSTR_BUFS - 1 < pv->total_b2n_num)
        issue_header_abstract(it, k + HDR_ABSTR_BUFS - 1, (k + HDR_ABSTR_BUFS - 1) & kSlotMask);
    return NO_ERROR;
}

// Reports the current position without moving it, so repeated calls give the same chunk. After a
// data loss `ret` is left untouched.
qlmError get_cur_header(hdr_abstractor *it, hdr_read_ret *ret)
{
    hdr_abstr_private_s *pv = it->priv;
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    memset(ret, 0, sizeof *ret);
    ret->b2n_idx = pv->cur_b2n_idx;
    ret->end = pv->end;
    if (!pv->cur_ptr) {
        // A block with no written unit has no chunk.
        ret->mentry = MENTRY_NONE;
        ret->lp_hdr = MENTRY_NONE;
        return NO_ERROR;
    }
    // Nonzero only while the position is marked as the start of a unit, and then it holds the
    // unit's type rather than a plain flag.
    ret->lead_b2n = pv->buff_boundary ? rvn_b2n_type(pv->drive->rvn_devID, pv->cur_pba.pba) : 0;
    if (chunk_is_pad(pv->cur_ptr)) {
        ret->mentry = CHUNK_PAD_SIGNATURE;
        ret->lp_hdr = MENTRY_NONE;
        ret->padded = 1;
    } else if (!chunk_is_record(pv->cur_ptr)) {
        // The end of the unit's list, or bytes that are no header: no chunk
        // (its LBA word is not one).
        ret->mentry = MENTRY_NONE;
        ret->lp_hdr = MENTRY_NONE;
    } else {
        mentry e = pv->cur_pba;
        // The entry is to describe this one chunk alone, not a run of several.
        e.nr_extra_lba = 0;
        ret->mentry = e.data;
        ret->lp_hdr = pv->cur_ptr->lp;
    }
    return NO_ERROR;
}

// Advances by one record inside the unit, or to the next unit when the list ends, at padding or at
// the buffer's end. `*end` is written only when the walk is over, so the caller must set it to 0
// beforehand. Calls made after the end report the end again.
qlmError hdr_abstr_move_next(hdr_abstractor *it, xt_u32 *end)
{
    hdr_abstr_private_s *pv = it->priv;
    qlm_mul_drv *d = pv->drive;
    if (qlm_atomic_read(&pv->data_loss))
        return ERROR_MEDIA_ERROR;
    // Leaves the current unit. With 3 units in total, leaving unit 2 ends the walk, since 2 + 1 >=
    // 3; the position then stays on the last record seen and get_cur_header reports it with `end`
    // set.
    auto next_unit = [&](int why) -> qlmError {
        if (pv->cur_b2n_idx + 1 >= pv->total_b2n_num) {
            rvn_log(d->rvn_devID, BLK_PF, PL_LOG, "%s, hit end %d\n", __func__, why);
            pv->end = 1;
            *end = 1;
            return NO_ERROR;
        }
        return move_next_b2n_buffer(it);
    };
    if (pv->end || !pv->cur_ptr) {
        rvn_log(d->rvn_devID, BLK_PF, PL_LOG, "%s, hit end 0\n", __func__);
        pv->end = 1;
        *end = 1;
        return NO_ERROR;
    }
    // Padding closes a unit: whatever follows it in the buffer is not looked at.
    if (chunk_is_pad(pv->cur_ptr))
        return next_unit(1);
    const chunk_record *cur = pv->cur_ptr;
    const chunk_record *nx = cur + 1;
    // A buffer holds 131072 / 16 = 8192 records. A completely filled one has no closing entry, so
    // `nx` is compared with this limit before it is read.
    const chunk_record *limit = static_cast<const chunk_record *>(pv->buff[pv->cur_b2n_idx & kSlotMask]) +
                                HDR_ABSTR_RECORDS;
    if (nx >= limit || (!chunk_is_record(cur)))
        return next_unit(2);
    if (chunk_is_pad(nx)) {
        rvn_log(d->rvn_devID, BLK_PF, PL_LOG, "%s, padded sign: %d\n", __func__, pv->cur_b2n_idx);
        // Padding is reported once as a position of its own. cur_pba is not advanced, because
        // padding is answered with its signature instead of a location.
        pv->cur_ptr = nx;
        return NO_ERROR;
    }
    if (!chunk_is_record(nx))
        return next_unit(2);
    qlmError st = NO_ERROR;
    // The location is not stored in the record. It is computed from the current chunk's location
    // and length, so records have to be walked in order from the unit's first. On failure the
    // position is unchanged.
    const mentry n = chunk_after(d->rvn_devID, pv->cur_pba, chunk_clen(nx), &st);
    if (st != NO_ERROR)
        return st;
    pv->cur_pba = n;
    pv->cur_ptr = nx;
    pv->buff_boundary = 0;
    return NO_ERROR;
}

}  // namespace

// Builds a map entry for a run of two chunks and asks rvn_get_pba for the one at offset 1, which
// leaves the address arithmetic to the same lookup that serves mapped runs. The result carries
// `next_len` in comp_len and can be passed as `cur` for the chunk after it.
mentry chunk_after(xt_u8 dev, mentry cur, xt_u8 next_len, qlmError *status)
{
    // A run of two: the current chunk and the one after it.
    alignas(8) xt_u8 raw[16] = {};
    auto *rb = reinterpret_cast<rb_mentry *>(raw);
    rb->entry = cur;
    rb->entry.nr_extra_lba = 1;
    // The entry itself carries the length of the first chunk; this array starts with the second.
    rb->len[0] = next_len;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = dev;
    pos.off = 1;
    pos.map_entry = rb;
    pos.io_mode.comp_stream = 1;
    pos.io_mode.comp_io = 1;
    *status = NO_ERROR;
    mentry n = rvn_get_pba(&pos, status);
    n.comp_len = next_len;
    n.nr_extra_lba = 0;
    return n;
}

hdr_abstractor *alloc_header_abstractor(qlm_mul_drv *drive, xt_u32 sbid)
{
    // The largest value is no limit at all, as `units` only ever lowers the block's own count.
    return alloc_header_abstractor_units(drive, sbid, ~0u);
}

// Builds the iterator, reads up to 32 units in parallel and returns once those reads have ended or
// their waits have given up. The caller releases it with free_header_abstractor. A block without
// units yields a valid iterator that is already at its end.
hdr_abstractor *alloc_header_abstractor_units(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 units)
{
    auto *it = static_cast<hdr_abstractor *>(qlm_malloc(sizeof(hdr_abstractor)));
    auto *st = static_cast<iter_state *>(qlm_malloc(sizeof(iter_state)));
    rb_mentry *rb = static_cast<rb_mentry *>(kmem_malloc(drive->rvn_devID, 256));
    if (!it || !st || !rb) {
        qlm_free(it);
        qlm_free(st);
        if (rb)
            kmem_mfree(rb, drive->rvn_devID);
        return nullptr;
    }
    memset(rb, 0, 256);
    linux_init_waitqueue_head(&st->wq);
    __linux_spin_lock_init(&st->lock);
    hdr_abstr_private_s *pv = &st->priv;
    pv->drive = drive;
    pv->sbid = sbid;
    pv->rb = rb;
    // Has to be linked before the buffers are taken, because the failure path below hands the
    // iterator to free_header_abstractor, which finds everything through priv.
    it->priv = pv;
    it->get_cur_header = get_cur_header;
    it->move_next = hdr_abstr_move_next;
    pv->total_b2n_num = rvn_num_valid_b2n(drive->rvn_devID, sbid, 0);
    if (units < pv->total_b2n_num)
        pv->total_b2n_num = units;
    // Only written units are read: a read past the last one finds erased pages.
    const xt_u32 first = pv->total_b2n_num < HDR_ABSTR_BUFS ? pv->total_b2n_num : HDR_ABSTR_BUFS;
    // All buffers are taken before the first read is issued, so a failure here has no read to wait
    // for. A block of 5 units takes only 5 buffers.
    for (xt_u32 k = 0; k < first; k++) {
        pv->buff[k] = take_buffer();
        if (!pv->buff[k]) {
            (void)free_header_abstractor(it);
            return nullptr;
        }
    }
    // Issued together, then awaited: the reads overlap on the card.
    for (xt_u32 k = 0; k < first; k++)
        issue_header_abstract(it, k, k);
    // The results are dropped on purpose: a lost unit is remembered in data_loss and reported by
    // the first get_cur_header or move_next.
    for (xt_u32 k = 0; k < first; k++)
        (void)wait_header_absrt_done(it, k);
    if (first)
        stand_on_unit(pv, 0);
    else
        pv->end = 1;
    rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, for sbid: %d\n", __func__, sbid);
    return it;
}

// Accepts null. Waits out the reads in flight, for as long as it takes while the drive is present,
// then releases buffers, scratch and state.
qlmError free_header_abstractor(hdr_abstractor *it)
{
    if (!it)
        return NO_ERROR;
    hdr_abstr_private_s *pv = it->priv;
    for (xt_u32 k = 0; k < HDR_ABSTR_BUFS; k++) {
        if (!pv->buff[k])
            continue;
        // A read still in flight writes into the buffer until it completes.
        while (qlm_atomic_read(&pv->ost[k]) && !drive_gone(pv->drive))
            (void)wait_header_absrt_done(it, k);
        // The mark can still be set only when the drive is gone. Such a buffer is not given back,
        // since its read has not been seen to complete.
        if (!qlm_atomic_read(&pv->ost[k]))
            qlm_free_pages(pv->buff[k], HDR_ABSTR_BUF_ORDER);
    }
    kmem_mfree(pv->rb, pv->drive->rvn_devID);
    // The completion that cleared the last mark may still be waking.
    unsigned long f = 0;
    linux_spin_lock_irqsave(&state_of(it)->lock, &f);
    linux_spin_unlock_irqrestore(&state_of(it)->lock, f);
    linux_destroy_waitqueue_head(&state_of(it)->wq);
    // Goes before `it`, because state_of reads it->priv.
    qlm_free(state_of(it));
    qlm_free(it);
    return NO_ERROR;
}

void dump_hdr_abstr(hdr_abstractor *it)
{
    hdr_abstr_private_s *pv = it->priv;
    rvn_log(pv->drive->rvn_devID, BLK_PF, PL_ACT, "%s, sbid: %d, b2n: %d/%d, lp: 0x%llx, cur_pba: 0x%llx, boundary: %d\n",
            __func__, pv->sbid, pv->cur_b2n_idx, pv->total_b2n_num,
            (unsigned long long)(pv->cur_ptr ? pv->cur_ptr->lp : 0), (unsigned long long)pv->cur_pba.data,
            pv->buff_boundary);
}

// ---------------------------------------------------------------------------
// Read and parse threads.
// ---------------------------------------------------------------------------
namespace {

// Indexed by hdr_parse_op. Only SCAN_AND_REBUILD has a parser from the start; the empty entries
// are filled through hdr_parse_register.
hdr_parse_fn g_parsers[HDR_PARSE_OPS] = {nullptr, parse_headr_abstrcn_buff, nullptr, nullptr};

struct hdr_read_cb0_ctx {
    qlm_mul_drv *drive;
    void *buf;
    mentry lead;
    xt_u32 slot;
    xt_u64 t0;
    header_absrt_ctx *a;
};

// Completion of one read of the thread pair; the read thread also calls it directly for a unit it
// could not submit. Reads may finish in any order: if slot 1 completes before slot 0, its flag is
// set but the parse thread keeps waiting for slot 0, which preserves unit order.
qlmError hdr_read_cb0(qlmError errCode, void *context, xt_u32)
{
    auto *c = static_cast<hdr_read_cb0_ctx *>(context);
    header_absrt_ctx *a = c->a;
    qlm_mul_drv *d = c->drive;
    if (errCode != NO_ERROR) {
        // The unit is parsed as it arrived (0xFF where nothing did): a unit
        // without records counts as padded.
        rvn_log(d->rvn_devID, BLK_PF, PL_WNT, "%s, RVN report err code: %d\n", __func__, errCode);
        rcvy_set_delay_data_loss(d, "header read");
    }
    unsigned long fl;
    linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
    a->cmpl_flag[c->slot] = 1;
    // Counted under the lock that also guards the flag, so the parse thread cannot take the slot
    // and count down before this increment.
    qlm_atomic_inc(&a->hdr_parse_ctx->b2n_parser_thrd_wakeup);
    linux_wake_up(&a->hdr_parse_ctx->thrd.wait);
    linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
    qlm_atomic64_add((xt_64)(qlm_gettimeus() - c->t0), &d->gsd_acc_time);
    qlm_atomic64_inc(&d->gsd_total_num);
    qlm_free(c);
    return NO_ERROR;
}

bool pair_down(qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr); }

// Takes b2n_fifo_lock itself and must not be called with that lock held.
xt_u32 fifo_count(header_absrt_ctx *a)
{
    unsigned long fl;
    linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
    const xt_u32 n = a->buff_fifo_mgr.m_cnt;
    linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
    return n;
}

int slot_free_or_down(void *arg)
{
    auto *a = static_cast<header_absrt_ctx *>(arg);
    // Slots are filled in a ring and leave the queue in the same order, so a count below 32 means
    // that the slot at curr_idx is free.
    return fifo_count(a) < HDR_ABSTR_BUFS || pair_down(a->drive) || linux_kthread_should_stop();
}
int fifo_empty_or_down(void *arg)
{
    auto *a = static_cast<header_absrt_ctx *>(arg);
    return fifo_count(a) == 0 || pair_down(a->drive) || linux_kthread_should_stop();
}

}  // namespace

// Operations out of range are ignored, and a later registration replaces an earlier one. A parse
// context copies the function when it is initialised, so registration has to happen before that.
void hdr_parse_register(xt_u32 op, hdr_parse_fn fn)
{
    if (op > INVALID_OP && op < HDR_PARSE_OPS)
        g_parsers[op] = fn;
}

void init_b2n_hdr_absrt_ctx(qlm_mul_drv *drive, header_absrt_ctx *a, xt_u32 sid)
{
    // Clears b2n_limit too, so a caller that wants fewer units sets the limit after this call.
    memset(a, 0, sizeof *a);
    a->drive = drive;
    a->sid = sid;
    fifo_reset(&a->buff_fifo_mgr, a->buff_fifo_arr, HDR_ABSTR_BUFS);
    __linux_spin_lock_init(&a->b2n_fifo_lock);
    linux_init_waitqueue_head(&a->thrd.wait);
}

void init_b2n_hdr_parse_ctx(qlm_mul_drv *drive, header_parse_ctx *p, xt_u32 op, void *owner)
{
    memset(p, 0, sizeof *p);
    p->drive = drive;
    p->op = op;
    p->fn = op < HDR_PARSE_OPS ? g_parsers[op] : nullptr;
    p->owner = owner;
    // -1 rather than 0, because 0 is the number of a real unit.
    qlm_atomic_set(&p->b2n_parsng_done, -1);
    linux_init_waitqueue_head(&p->thrd.wait);
}

void free_b2n_hdr_absrt_ctx(qlm_mul_drv *, header_absrt_ctx *a)
{
    // Buffers left in the queue (a pair ended by a freeze) go back here.
    FIFO_TYPE slot;
    // Only slots whose read has completed give their buffer back; for the others the read may
    // still be writing. Slots already taken by the parse thread are no longer queued.
    while (fifo_pull(&a->buff_fifo_mgr, &slot))
        if (a->buff[slot] && a->cmpl_flag[slot]) {
            qlm_free_pages(a->buff[slot], HDR_ABSTR_BUF_ORDER);
            a->buff[slot] = nullptr;
        }
    linux_destroy_waitqueue_head(&a->thrd.wait);
}

void free_b2n_hdr_parse_ctx(qlm_mul_drv *, header_parse_ctx *p) { linux_destroy_waitqueue_head(&p->thrd.wait); }

// Queues each unit in order, then submits its read, with at most 32 units queued. A unit that
// fails at any step is still queued and flagged complete, so the parse thread sees an unbroken
// sequence. The thread stays until the queue has been drained.
int b2n_hdr_abstract_thrd(void *arg)
{
    auto *a = static_cast<header_absrt_ctx *>(arg);
    qlm_mul_drv *d = a->drive;
    const xt_u8 dev = d->rvn_devID;
    xt_u32 n = rvn_num_valid_b2n(dev, a->sid, 0);
    if (a->b2n_limit && a->b2n_limit < n) n = a->b2n_limit;
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, start, b2n: %d\n", __func__, a->sid, n);
    xt_u64 last_log = qlm_gettimeus();
    for (xt_u32 i = 0; i < n; i++) {
        if (qlm_gettimeus() - last_log > 3000000) {
            last_log = qlm_gettimeus();
            rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, b2n: <%d, %d>, fifo_cnt: %d\n", __func__, a->sid, i, n,
                    fifo_count(a));
        }
        // The condition is tested again at least every 10 ms, so a missed wake-up costs one tick
        // and not a hang.
        while (!slot_free_or_down(a))
            (void)qlm_thread_wait_event_timeout(&a->thrd.wait, slot_free_or_down, a, kPairTick);
        if (pair_down(d) || linux_kthread_should_stop()) {
            rvn_log(dev, BLK_PF, PL_WNT, "%s, SR/assert happens, issued_b2n: %d, <%d, %d>\n", __func__,
                    a->issue_b2n_num, i, n);
            return worker_stopped(&a->thrd);
        }
        void *buf = take_buffer();
        const mentry lead = unit_lead(d, a->sid, i);
        unsigned long fl;
        // The slot is filled and queued before the read is submitted: the completion needs a slot
        // to flag, and queueing in submission order is what keeps units in order.
        linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
        const xt_u32 slot = a->curr_idx;
        a->buff[slot] = buf;
        a->b2n_lead_pba[slot] = lead;
        a->b2n_idx[slot] = i;
        a->cmpl_flag[slot] = 0;
        (void)fifo_push(&a->buff_fifo_mgr, slot);
        a->curr_idx = (slot + 1) & kSlotMask;
        linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
        if (rvn_pba2sbid(dev, lead.pba) != a->sid) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s b2n_sid: %d sblock: %d", __func__, rvn_pba2sbid(dev, lead.pba), a->sid);
            (void)QLM_BLK_ASSERT(d, kProbeMetaCheck);
        }
        rvn_log(dev, BLK_PF, PL_LOG, "%s issue, sbid: %d, b2n_idx: %d\n", __func__, a->sid, i);
        a->issue_b2n_num++;
        auto *c = static_cast<hdr_read_cb0_ctx *>(qlm_malloc(sizeof(hdr_read_cb0_ctx)));
        if (c && buf) {
            *c = {d, buf, lead, slot, qlm_gettimeus(), a};
            if (blk_ftl_direct_read(dev, buf, lead.pba, 1, RAID_HEADER, 0, hdr_read_cb0, CP_BLK_FTL_DIRECT_READ, c) == 0)
                continue;
        }
        // A unit that cannot be read is parsed as an unreadable one; the
        // start ends in data-loss mode.
        rvn_log(dev, BLK_PF, PL_ERR, "%s, sid: %d, b2n: %d not read\n", __func__, a->sid, i);
        // Without a context there is nothing to hand to hdr_read_cb0. After a second failed
        // attempt the slot is flagged by hand in the same way, as the parse thread would otherwise
        // wait on it.
        if (!c) {
            c = static_cast<hdr_read_cb0_ctx *>(qlm_malloc(sizeof(hdr_read_cb0_ctx)));
            if (!c) {
                rcvy_set_delay_data_loss(d, "header read context");
                linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
                a->cmpl_flag[slot] = 1;
                qlm_atomic_inc(&a->hdr_parse_ctx->b2n_parser_thrd_wakeup);
                linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
                linux_wake_up(&a->hdr_parse_ctx->thrd.wait);
                continue;
            }
        }
        *c = {d, buf, lead, slot, qlm_gettimeus(), a};
        (void)hdr_read_cb0(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE, c, 0);
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, all header read issued, b2n: %d\n", __func__, a->sid, n);
    while (!fifo_empty_or_down(a))
        (void)qlm_thread_wait_event_timeout(&a->thrd.wait, fifo_empty_or_down, a, kPairTick);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, exit\n", __func__, a->sid);
    // The stopped state is set before the wake-up, because the parse thread's wait condition looks
    // for exactly that state together with an empty queue.
    worker_stopped(&a->thrd);
    linux_wake_up(&a->hdr_parse_ctx->thrd.wait);
    return 0;
}

namespace {

// The parse thread goes on when the oldest queued unit is complete, when the
// read thread is done with nothing queued, or when the pair must end.
int b2n_parser_sleep_wakeup_cond(void *arg)
{
    auto *p = static_cast<header_parse_ctx *>(arg);
    header_absrt_ctx *a = p->hdr_absrt_ctx;
    if (pair_down(p->drive) || linux_kthread_should_stop())
        return 1;
    unsigned long fl;
    linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
    // The count is tested first, since fifo_peek has a meaningful slot only when something is
    // queued.
    const bool ready = a->buff_fifo_mgr.m_cnt && a->cmpl_flag[fifo_peek(&a->buff_fifo_mgr)];
    const bool empty = a->buff_fifo_mgr.m_cnt == 0;
    linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
    return ready || (empty && qlm_atomic_read(&a->thrd.state) == QLM_THRD_STOPPED);
}

}  // namespace

// Takes the oldest complete unit off the queue, runs the operation's parser on it without holding
// the lock, then frees the buffer. It ends when the read thread has stopped with nothing queued,
// when the pair goes down, or when a parser returns an error.
int b2n_hdr_parse_thrd(void *arg)
{
    auto *p = static_cast<header_parse_ctx *>(arg);
    header_absrt_ctx *a = p->hdr_absrt_ctx;
    qlm_mul_drv *d = p->drive;
    const xt_u8 dev = d->rvn_devID;
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, start\n", __func__, p->sid);
    xt_u64 rest = qlm_gettimeus(), last_log = rest;
    for (xt_u32 pass = 1;; pass++) {
        while (!b2n_parser_sleep_wakeup_cond(p))
            (void)qlm_thread_wait_event_timeout(&p->thrd.wait, b2n_parser_sleep_wakeup_cond, p, kPairTick);
        if (pair_down(d) || linux_kthread_should_stop()) {
            rvn_log(dev, BLK_PF, PL_WNT, "%s, SR/assert happened, parse done: %d, <%d, %d>\n", __func__,
                    qlm_atomic_read(&p->b2n_parsng_done), fifo_count(a), qlm_atomic_read(&p->b2n_parser_thrd_wakeup));
            break;
        }
        if (qlm_gettimeus() - last_log > 3000000) {
            last_log = qlm_gettimeus();
            rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, b2n finished: %d, wake_up: %d, fifo_cnt: %d\n", __func__,
                    p->sid, qlm_atomic_read(&p->b2n_parsng_done), qlm_atomic_read(&p->b2n_parser_thrd_wakeup),
                    fifo_count(a));
        }
        // Looks at the clock every 100 passes and sleeps when more than 10 ms have gone by since
        // the last rest. If pass 100 comes at 4 ms it goes on; if pass 200 comes at 12 ms it
        // sleeps 1 ms and starts counting again.
        if (pass % 100 == 0 && qlm_gettimeus() - rest > 10000) {
            qlm_msleep(1);
            rest = qlm_gettimeus();
        }
        // The slot is free for the read thread once it leaves the queue: what
        // the parse needs is taken out with it.
        unsigned long fl;
        linux_spin_lock_irqsave(&a->b2n_fifo_lock, &fl);
        FIFO_TYPE slot = 0;
        void *buf = nullptr;
        xt_u32 b2n = 0;
        mentry lead{};
        const bool have = a->buff_fifo_mgr.m_cnt && a->cmpl_flag[fifo_peek(&a->buff_fifo_mgr)];
        if (have) {
            (void)fifo_pull(&a->buff_fifo_mgr, &slot);
            a->cmpl_flag[slot] = 0;
            buf = a->buff[slot];
            // The buffer now belongs to this thread alone; the slot may be refilled as soon as the
            // lock is dropped.
            a->buff[slot] = nullptr;
            b2n = a->b2n_idx[slot];
            lead = a->b2n_lead_pba[slot];
        }
        linux_spin_unlock_irqrestore(&a->b2n_fifo_lock, fl);
        if (!have) {
            // The state is read before the count: a stopped read thread queues nothing more, so an
            // empty queue seen after that is final.
            if (qlm_atomic_read(&a->thrd.state) == QLM_THRD_STOPPED && fifo_count(a) == 0)
                break;
            continue;
        }
        qlm_atomic_dec(&p->b2n_parser_thrd_wakeup);
        // Serves a unit that got no buffer. Its single entry is neither a record nor padding, and
        // a parser must stop at such an entry, as nothing lies behind it.
        static const chunk_record kNone[1] = {{~0ull, ~0ull}};
        const hdr_parse_unit u{buf ? static_cast<const chunk_record *>(buf) : kNone, b2n, lead};
        const xt_u64 t0 = qlm_gettimeus();
        // Stays in force when the operation has no parser, so the thread ends after the assert.
        qlmError rc = ERROR_ASSERT;
        if (p->fn)
            rc = p->fn(p, &u);
        else
            (void)QLM_BLK_ASSERT(d, kMetaGen);
        qlm_atomic64_add((xt_64)(qlm_gettimeus() - t0), &d->gsd_acc_time_parse);
        qlm_atomic64_inc(&d->gsd_total_num_parse);
        qlm_atomic_set(&p->b2n_parsng_done, (xt_32)u.b2n_idx);
        // The records are gone from here on, so a parser must copy whatever it wants to keep.
        if (buf)
            qlm_free_pages(buf, HDR_ABSTR_BUF_ORDER);
        linux_wake_up(&a->thrd.wait);
        if (rc != NO_ERROR)
            break;
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d, exit\n", __func__, p->sid);
    worker_stopped(&p->thrd);
    linux_wake_up(&a->thrd.wait);
    return 0;
}

// Links the two contexts before starting either thread, since each thread reaches the other
// through those pointers. The parse thread starts first. Both contexts must already be
// initialised.
qlmError hdr_pair_run(qlm_mul_drv *drive, header_absrt_ctx *a, header_parse_ctx *p, xt_u32 polls)
{
    a->hdr_parse_ctx = p;
    p->hdr_absrt_ctx = a;
    p->sid = a->sid;
    if (start_worker(&p->thrd, b2n_hdr_parse_thrd, p, "blk_ftl_b2n_parser_thread") != NO_ERROR)
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    if (start_worker(&a->thrd, b2n_hdr_abstract_thrd, a, "blk_ftl_b2n_read_thread") != NO_ERROR) {
        // The read thread never ran, so its state is set to stopped here. The parse thread,
        // already running, then finds a stopped partner and an empty queue and ends, which lets
        // the join below succeed.
        worker_stopped(&a->thrd);
        linux_wake_up(&p->thrd.wait);
        (void)join_worker(drive, &p->thrd, polls);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, both threads init done, sid: %d, thread id: <%d, %d>\n", __func__,
            a->sid, a->thrd.pid, p->thrd.pid);
    // The read thread is joined first because it normally ends first: it leaves once the queue is
    // empty, and its stopped state is what lets the parse thread finish.
    qlmError rc = join_worker(drive, &a->thrd, polls);
    if (rc != NO_ERROR) {
        rvn_log(drive->rvn_devID, BLK_PF, PL_ERR, "%s, timeout for abstraction thread, sid: %d, <%d, %d>\n", __func__,
                a->sid, qlm_atomic_read(&p->b2n_parsng_done), qlm_atomic_read(&p->b2n_parser_thrd_wakeup));
        // The parse thread has not been joined at this point, so both contexts must remain valid
        // for as long as it runs.
        return rc;
    }
    rc = join_worker(drive, &p->thrd, polls);
    if (rc != NO_ERROR)
        rvn_log(drive->rvn_devID, BLK_PF, PL_ERR, "%s, timeout for parsing thread, sid: %d, <%d, %d>\n", __func__,
                a->sid, qlm_atomic_read(&p->b2n_parsng_done), qlm_atomic_read(&p->b2n_parser_thrd_wakeup));
    return rc;
}
