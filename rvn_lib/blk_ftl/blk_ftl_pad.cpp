// Stream padding with filler units.
#include "blk_ftl_pad.h"

#include "blk_ftl_error_handling.h"
#include "l2p_mpage.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl_io.h"

namespace {

constexpr xt_u64 kColdWaitUs = 60ull * 1000 * 1000;   // a drive silent this long hangs
constexpr xt_u8 kCheck[8] = {0x4D, 0x72, 0xCA, 0x80, 0x62, 0x7B, 0x06, 0xEC};
constexpr xt_u8 kColdHead[8] = {0xDB, 0x8A, 0x9E, 0x0A, 0xB0, 0x9D, 0x78, 0x28};
constexpr xt_u8 kColdTail[8] = {0x5F, 0xCF, 0x10, 0x58, 0xD7, 0x8F, 0xB7, 0x42};
constexpr xt_u8 kHotHead[8] = {0x7B, 0x0E, 0x88, 0x52, 0x04, 0x15, 0xCE, 0x0F};
constexpr xt_u8 kHotTail[8] = {0x3A, 0x12, 0x18, 0x55, 0xE7, 0xDF, 0x37, 0x30};

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// A fixed incompressible pattern (xorshift64 from `seed`) with the given
// first and last eight bytes.
void pattern(xt_u8 *p, xt_u64 seed, const xt_u8 *head, const xt_u8 *tail)
{
    xt_u64 x = seed;
    for (xt_u32 i = 0; i < 4096; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = (xt_u8)(x >> 32);
    }
    qlm_memcpy(p, head, 8);
    qlm_memcpy(p + 4088, tail, 8);
}

bool frozen(qlm_mul_drv *d) { return qlm_drive_frozen(d) != 0; }

// One cold padding write: the device layer's context first (it fills the
// written unit's location into pba[0]).
struct pad_cold_cmd {
    blk_ftl_gc_wr_ctx w;
    blk_ftl_io_ctx io;
    lba_ctx lc;
    // The list and the length live in the record because `w` and `lc` hold pointers to them while
    // the write is outstanding, long after the loop pass that set them up has ended.
    qlm_lba_list list;
    xt_u8 len;
    blk_ftl_err_handle_s *eh;
    blk_ftl_owed_cmd owed;   // owed by the device layer until it calls back
};

// Ends one cold write whatever its status, and frees the record. Once a write has been accepted,
// the submitting loop must therefore not touch its record again.
qlmError pad_cold_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<pad_cold_cmd *>(context);
    auto *d = static_cast<qlm_mul_drv *>(c->w.qlm_mdrv);
    blk_ftl_err_handle_s *eh = c->eh;
    // Leaves the owed list before anything else, so that a stop of the error handler cannot pass a
    // record still in use here to take_back_cold.
    blk_ftl_owed_del(&eh->owed, &c->owed);
    if (qlm_atomic_read(&d->surprising_remove)) {
        rvn_log(dev_of(d), BLK_ERH, PL_WNT, "hit sr, quit pad cb handling\n");
    } else if (status == NO_ERROR) {
        mentry m;
        m.data = c->w.pba[0];
        c->w.mentry = m.data;
        // The unit takes up room in its block but belongs to no LBA, so it is reported under the
        // all-ones LBA with its full 4120 bytes (24 of header and 4096 of payload). `u` points
        // into the record, which has to outlive the call.
        l2p_update_ctx u{};
        u.lba = QLM_NO_LBA;
        u.llen = 1;
        u.gc_candidate = c->w.gc_candi;
        u.all_mentry = reinterpret_cast<mentry *>(c->w.pba);
        u.mentry = reinterpret_cast<rb_mentry *>(&c->w.mentry);
        (void)qlm_dce_update(d, &u, 4120, rvn_pba2b2n(dev_of(d), m.pba), c->w.stream, 0, 0);
    }
    // Failed writes are counted as well; otherwise the padding would wait for them until its
    // timeout.
    qlm_atomic_inc(&eh->eh_write_received);
    qlm_atomic_inc(&eh->eh_padded_write_length);
    blk_ftl_eh_cmd_done(eh);
    xt_u32 released = 0;
    (void)qlm_split_token_release(d->dev_handle, c->w.token, &released);
    qlm_atomic64_sub((xt_64)sizeof *c, &eh->memory_allocated);
    qlm_mfree(c);
    return NO_ERROR;
}

// A filler write the frozen drive will not answer, taken back by the error
// handler's stop.
void take_back_cold(qlm_mul_drv *d, blk_ftl_owed_cmd *o)
{
    // Replaces pad_cold_cb for a write that gets no answer: the token, the accounted bytes and the
    // record go back, but no write count changes. `o` lies inside the record and is gone
    // afterwards.
    auto *c = qlm_list_entry(o, pad_cold_cmd, owed);
    xt_u32 released = 0;
    (void)qlm_split_token_release(d->dev_handle, c->w.token, &released);
    qlm_atomic64_sub((xt_64)sizeof *c, &c->eh->memory_allocated);
    qlm_mfree(c);
}

// `v` is a separate 4096-byte allocation released together with this record, which is why the
// accounting always moves by sizeof *c + 4096. `expected` is kept here because v->err_handle_pba
// points to it during the write.
struct pad_hot_cmd {
    xt_u64 expected;   // all 0x01 bytes: no location a rewrite could be compared with
    blk_ftl_coh_bio *v;
    blk_ftl_err_handle_s *eh;
};

// The status is ignored so that a failed page still counts towards the wait. The submitting loop
// also calls this directly for a write that was refused.
qlmError pad_hot_cb(qlmError, void *context, xt_u32)
{
    auto *c = static_cast<pad_hot_cmd *>(context);
    blk_ftl_err_handle_s *eh = c->eh;
    qlm_atomic_inc(&eh->eh_write_received);
    qlm_atomic_inc(&eh->eh_padded_write_length);
    blk_ftl_eh_cmd_done(eh);
    qlm_vfree(c->v);
    qlm_atomic64_sub((xt_64)(sizeof *c + 4096), &eh->memory_allocated);
    qlm_mfree(c);
    return NO_ERROR;
}

}  // namespace

// Has to run before the first cold padding, which checks the header signature for every unit. The
// stream bits of `lba_word` are set later, by blk_ftl_pad_cold_by_size.
void blk_ftl_filler_init(xt_u8 *hot4k, eh_cold_filler *cold)
{
    pattern(hot4k, 0x9E3779B97F4A7C15ull, kHotHead, kHotTail);
    cold->hdr = EH_COLD_FILLER_HDR;
    cold->lba_word = QLM_NO_LBA;
    qlm_memcpy(cold->check, kCheck, sizeof kCheck);
    pattern(cold->payload, 0xC2B2AE3D27D4EB4Full, kColdHead, kColdTail);
}

// Hands over all pages without waiting in between, then waits until pad_hot_cb has counted them.
// The content is the shared `padding_buf`; only the record and the bio are allocated per page.
qlmError blk_ftl_pad_hot_by_size(qlm_mul_drv *d, xt_u8, xt_u32, xt_u32 padding_size)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh || !d->qlm_bd0) return ERROR_INVALID_PARAM;
    qlm_atomic_set(&eh->eh_padded_write_length, 0);
    for (xt_u32 i = 0; i < padding_size; i++) {
        auto *c = static_cast<pad_hot_cmd *>(qlm_malloc(sizeof(pad_hot_cmd)));
        auto *v = static_cast<blk_ftl_coh_bio *>(qlm_valloc(4096));
        if (!c || !v) {
            qlm_mfree(c);
            qlm_vfree(v);
            // Lack of memory shortens the padding instead of failing it. If 8 pages are asked for
            // and the third allocation fails, `i` is 2 and the wait is for 2 pages.
            padding_size = i;
            break;
        }
        qlm_memset(&c->expected, 0x01, sizeof c->expected);
        c->v = v;
        c->eh = eh;
        qlm_atomic64_add((xt_64)(sizeof *c + 4096), &eh->memory_allocated);
        v->cb = pad_hot_cb;
        v->erh_cb_para = c;
        v->err_handle_pba = &c->expected;
        v->err_handle_size = 1;
        v->qlm_bd = d->qlm_bd0;
        internal_coh_bio_init(d, v, eh->padding_buf, 1, ~0ull);
        // Counted before the hand-over, because the callback may already run, and end the command,
        // before blk_ftl_coh_lock returns.
        qlm_atomic_inc(&eh->in_flight);
        const qlmError rc = blk_ftl_coh_lock(d->qlm_bd0, v, pad_hot_cb, nullptr);
        if (rc != NO_ERROR) {
            // Not taken: counted as done so the wait below ends.
            rvn_log(dev_of(d), BLK_ERH, PL_WNT, "%s: padded write %u refused %d\n", __func__, i, (int)rc);
            (void)pad_hot_cb(rc, c, 0);
            // The direct call also counted a received answer that never came, so that one is taken
            // back. The padded count keeps the page, since `padding_size` still includes it.
            qlm_atomic_dec(&eh->eh_write_received);
        }
    }
    (void)blk_ftl_eh_wait_for(d, &eh->eh_padded_write_length, padding_size, 0);
    rvn_log(dev_of(d), BLK_ERH, PL_LOG, "%s: Padded writes submitted: %d received: %d\n", "blk_ftl_pad_hot_by_size",
            qlm_atomic_read(&eh->eh_padded_write_length), (int)padding_size);
    return frozen(d) ? ERROR_ASSERT : NO_ERROR;
}

qlmError blk_ftl_pad_cold_by_size(qlm_mul_drv *d, xt_u8 stream, xt_u32 sblock, xt_u32 padding_size)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh) return ERROR_INVALID_PARAM;
    auto *unit = reinterpret_cast<eh_cold_filler *>(eh->padding_cold);
    qlm_atomic_set(&eh->eh_padded_write_length, 0);
    xt_u32 submitted = 0;
    for (xt_u32 i = 0; i < padding_size; i++) {
        // The low 24 bits of EH_COLD_FILLER_HDR are 0x434D50, so a unit that was never filled in
        // stops here instead of reaching the flash. After a surprise removal the answer is the
        // same, but nothing is asserted.
        if ((unit->hdr & 0xFFFFFF) != 0x434D50) {
            if (!qlm_atomic_read(&d->surprising_remove)) (void)QLM_BLK_ASSERT(d, 2005);
            return ERROR_ASSERT;
        }
        // The old stream has to be cleared first: going from stream 1 to stream 2 with the OR
        // alone would leave 3. All writes in flight share this unit, so the value must stay the
        // same for the whole call.
        unit->lba_word = (unit->lba_word & ~EH_FILLER_STREAM_MASK) | ((xt_u64)stream << EH_FILLER_STREAM_SHIFT);
        auto *c = static_cast<pad_cold_cmd *>(qlm_malloc(sizeof(pad_cold_cmd)));
        if (!c) break;
        qlm_atomic64_add((xt_64)sizeof *c, &eh->memory_allocated);
        c->eh = eh;
        void *list[2] = {unit, reinterpret_cast<xt_u8 *>(unit) + sizeof(eh_cold_filler)};
        if (qlm_user_set_pagelist(d->dev_handle, list, &c->w.token, 1, 2, 0) != 0) {
            qlm_atomic64_sub((xt_64)sizeof *c, &eh->memory_allocated);
            qlm_mfree(c);
            break;
        }
        c->list.nr_seg = 1;
        c->list.nr_lba = 1;
        c->list.lba_arr[0].lba = QLM_NO_LBA;
        c->list.lba_arr[0].nr_seg_lba = 1;
        c->lc.lba_list = &c->list;
        c->lc.aes_bvalue = 0xFFFFFFFF;
        c->len = 255;
        c->w.lba_list = &c->list;
        c->w.len_list = &c->len;
        c->w.gc_candi = sblock;
        c->w.stream = stream;
        c->w.qlm_mdrv = d;
        blk_ftl_io_ctx &io = c->io;
        io.lba = ~0ull;
        io.stream = stream;
        // Stream 1 has its own write queue; every other stream number goes to the second one.
        io.qid = stream == 1 ? QLM_HWQ_S1_WRITE : QLM_HWQ_S2_WRITE;
        io.len = 1;
        io.host_addr = c->w.token;
        io.lbactx = &c->lc;
        io.cb = pad_cold_cb;
        io.context = c;
        io.pos_ctx.rvn_devID = dev_of(d);
        io.pos_ctx.io_mode.comp_stream = 1;
        qlmError rc;
        // The take-back routine, the in-flight count and the owed entry must be in place before
        // the submission, as pad_cold_cb may run and free the record before rvn_submit_write
        // returns.
        c->owed.take_back = take_back_cold;
        qlm_atomic_inc(&eh->in_flight);
        blk_ftl_owed_add(&eh->owed, &c->owed);
        // Offered again while the card has no room for it; any other
        // refusal ends the padding (asking again would never change it).
        while (qlm_submit_busy(rc = rvn_submit_write(&io)) && !frozen(d)) qlm_usleep(10);
        // No callback follows a refusal, so everything set up for this unit is undone by hand.
        // Units accepted earlier are not waited for on this path; their callbacks free their own
        // records.
        if (rc != NO_ERROR) {
            blk_ftl_owed_del(&eh->owed, &c->owed);
            qlm_atomic_dec(&eh->in_flight);
            xt_u32 cnt = 0;
            (void)qlm_split_token_release(d->dev_handle, c->w.token, &cnt);
            qlm_atomic64_sub((xt_64)sizeof *c, &eh->memory_allocated);
            qlm_mfree(c);
            if (rc == ERROR_ASSERT || frozen(d)) return ERROR_ASSERT;
            rvn_log(dev_of(d), BLK_ERH, PL_ERR, "%s: stream %d blk %u pad write refused %d\n",
                    "blk_ftl_pad_cold_by_size", (int)stream, sblock, (int)rc);
            return rc;
        }
        // Only accepted units are counted, so the wait below has a reachable target even when the
        // loop broke off early for want of memory or a token.
        submitted++;
    }
    const bool done = blk_ftl_eh_wait_for(d, &eh->eh_padded_write_length, submitted, kColdWaitUs);
    // A short count is treated as a hang only if neither a freeze nor a request to stop the thread
    // explains it. The records still outstanding stay on the owed list.
    if (!done && !frozen(d) && !linux_kthread_should_stop()) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "padd write timeout!, pad submitted: %d recvd: %d\n", (int)padding_size,
                qlm_atomic_read(&eh->eh_padded_write_length));
        qlm_hw_hang_do_detection(d);
        return NO_ERROR;
    }
    rvn_log(dev_of(d), BLK_ERH, PL_LOG, "%s: Padded writes submitted: %d received: %d\n", "blk_ftl_pad_cold_by_size",
            qlm_atomic_read(&eh->eh_padded_write_length), (int)padding_size);
    return frozen(d) ? ERROR_ASSERT : NO_ERROR;
}
