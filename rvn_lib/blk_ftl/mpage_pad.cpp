// Padding and dummy pages of the system band.
#include "mpage_pad.h"

#include <cstring>

#include "blk_meta.h"
#include "mem_id_mgr.h"
#include "mpage_fls.h"
#include "mpage_gc.h"
#include "qlm_assert.h"
#include "writer.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3007;
constexpr xt_u32 ASSERT_SUBMIT = 2002;
constexpr xt_u32 DUMMY_SUBMIT_TRIES = 2000001;
constexpr xt_u32 OPEN_WAIT_US = 10000000;
// Rounds of the parity-group padding: a summary issued by the last padding
// page lands beyond the boundary and opens the next group, which is padded
// in the next round.
constexpr xt_u32 PARITY_PAD_ROUNDS = 4;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
qlmError assert_rc(qlm_mul_drv *d) { return sr(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT; }
xt_u64 tag_of(const void *half) { return *static_cast<const xt_u64 *>(half) & 0xFFFFFFFFFFull; }

sys_padding_page *half_of(void *page, xt_u32 h)
{
    return reinterpret_cast<sys_padding_page *>(static_cast<xt_u8 *>(page) + h * SYS_UNIT_BYTES);
}

void fill_half(qlm_mul_drv *d, sys_padding_page *p, xt_u32 sbid, xt_u32 offset, xt_u32 loc)
{
    p->header.magic_header = PAD_HEADER_MAGIC;
    (void)set_sumry_num_in_header(d, &p->header, d->sys_stream->sumry_num);
    p->header.sbid = sbid & 0x3FF;
    p->header.offset = offset & 0x3FFFFFFF;
    p->pad_loc = loc;
    p->wr_cb_done = 0;
}

// The open summary holds entries of slots whose pages may still be in
// flight; the count the drive gives is of the slots it has taken.
void wait_band_writes(qlm_mul_drv *d)
{
    mpage_mgr_t *m = d->mpage_mgr;
    while (m && (qlm_atomic_read(&m->tot_pend_wr) || qlm_atomic_read(&m->tot_gc_pend_wr)) && !qlm_drive_frozen(d) &&
           !sr(d))
        qlm_usleep(100);
    wait_sys_stream_traffic_done(d);
}

struct dummy_ctx {
    qlm_mul_drv *drive;
    void *buff;
    xt_u64 map_entry;
    xt_u32 offset[2];   // the page's two units
    xt_u32 own;         // the page is the write's own
    blk_ftl_owed_cmd owed;  // on the stream's list while the drive owes the completion
};
static_assert(offsetof(dummy_ctx, map_entry) == 16);

// A dummy page the frozen drive never called back: what its completion
// would have freed.
void take_back_dummy(qlm_mul_drv *, blk_ftl_owed_cmd *o)
{
    auto *c = qlm_list_entry(o, dummy_ctx, owed);
    if (c->own) qlm_vfree(c->buff);
    qlm_mfree(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Padding pages.
// ---------------------------------------------------------------------------

qlmError flush_pad(qlm_mul_drv *drive, xt_u32 pad_loc)
{
    auto *ctx = static_cast<rcovry_cb_cntx *>(qlm_malloc(sizeof(rcovry_cb_cntx)));
    void *page = qlm_valloc(SYS_SLOT_BYTES);
    if (!ctx || !page) {
        qlm_mfree(ctx);
        if (page) qlm_vfree(page);
        return QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
    }
    memset(ctx, 0, sizeof(*ctx));
    memset(page, 0, SYS_SLOT_BYTES);
    const xt_u32 k = mpage_get_current_append_point(drive, 0);
    const xt_u32 b = sys_open_block(drive);
    const xt_u32 sbid = b == SYS_NO_BLOCK || b == 0 ? 255 : b;
    fill_half(drive, half_of(page, 0), sbid, 2 * k, pad_loc);
    fill_half(drive, half_of(page, 1), sbid, 2 * k + 1, pad_loc);
    ctx->drive = drive;
    ctx->buff = page;
    ctx->offset = k;
    // Refusals are retried as long as the drive runs: the stop that pads
    // cannot go on with a slot that is neither written nor counted.
    const qlmError st =
        sys_write_slot(drive, page, flush_pad_cb, ctx, true, "flush_pad", pad_loc == PAD_LOC_PARITY ? 2 : 0);
    if (st != NO_ERROR) {
        qlm_vfree(page);
        qlm_mfree(ctx);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s assert err: %d\n", "flush_pad", (int)st);
        if (st == ERROR_DEVICE_GONE) return st;
        (void)QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
        return assert_rc(drive);
    }
    return NO_ERROR;
}

qlmError flush_pad_cb(qlmError status, void *context, xt_u32)
{
    auto *ctx = static_cast<rcovry_cb_cntx *>(context);
    qlm_mul_drv *d = ctx->drive;
    qlmError rc = NO_ERROR;
    if (status == ERROR_WRITE_CMPL_GONE) {
        // The drive is gone: nothing to check.
    } else {
        if (status != NO_ERROR)
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s status %d pba %llx, offset %x\n", "flush_pad_cb", (int)status,
                    (unsigned long long)ctx->map_entry, ctx->offset);
        (void)is_sblock_changed(d, ctx->map_entry);
        const sys_padding_page *h0 = half_of(ctx->buff, 0), *h1 = half_of(ctx->buff, 1);
        if (tag_of(h0) != PAD_HEADER_MAGIC || tag_of(h1) != PAD_HEADER_MAGIC) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, header mismatch, <0x%x, 0x%x>, pba: 0x%llx, pad_loc: <%d, %d>\n",
                    "flush_pad_cb", (xt_u32)tag_of(h0), (xt_u32)tag_of(h1), (unsigned long long)ctx->map_entry,
                    (int)h0->pad_loc, (int)h1->pad_loc);
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        } else if (status == NO_ERROR && check_sumry_location(d, ctx->map_entry, 5, 0)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, padding is flushed to a summary location\n", "flush_pad_cb");
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        }
        const xt_u32 b = rvn_pba2sbid(dev_of(d), ctx->map_entry & PBA_NONE);
        ctx->sblock = b;
        mpage_mark_slot_invalid(d, ctx->map_entry);
        if (d->gpmem_id && b < mim_mem_id_count(d)) qlm_atomic_inc(&d->gpmem_id->param_nps[b].commited_wr_count);
    }
    sys_write_slot_end(d, ctx);
    return rc;
}

void pad_till_sumry_boundary(qlm_mul_drv *drive)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!s || !m) return;
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, current sumry_entries: %d\n", "pad_till_sumry_boundary",
            (int)qlm_atomic_read(&s->sumry_entries));
    if (!qlm_atomic_read(&s->sumry_entries)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "summary has been issued and nothing to pad\n");
        return;
    }
    // The summary is issued by the entries of the page that fills it (or by
    // the block's end), which empties it.
    while (qlm_atomic_read(&s->sumry_entries) && !qlm_drive_frozen(drive) && !sr(drive)) {
        linux_mutex_lock(&m->fls_lock);
        qlmError rc = sys_open_block(drive) == SYS_NO_BLOCK ? ERROR_ASSERT : flush_pad(drive, PAD_LOC_SUMRY);
        if (rc == NO_ERROR) rc = add_sumry_entry_4k(drive, PAD, nullptr, PAD, nullptr);
        linux_mutex_unlock(&m->fls_lock);
        if (rc != NO_ERROR) break;
    }
    wait_sys_stream_traffic_done(drive);
}

void pad_till_next_parity_group(qlm_mul_drv *drive)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_u8 dev = dev_of(drive);
    if (!s || !m) return;
    __atomic_store_n(&s->in_pg_pad_ctx, (xt_u8)1, __ATOMIC_RELAXED);  // read by the summary completions
    for (xt_u32 round = 0; round < PARITY_PAD_ROUNDS && !qlm_drive_frozen(drive) && !sr(drive); round++) {
        // The drive counts the slots it has taken: every write of the band
        // is in before it is asked.
        wait_band_writes(drive);
        const xt_u32 b = sys_open_block(drive);
        if (b == SYS_NO_BLOCK) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, no open system block from fifo\n", "pad_till_next_parity_group");
            break;
        }
        xt_u32 head = 0;
        // Signed: a summary that takes a slot of the group counts two, and
        // the count must not wrap when that happens at its last slot.
        xt_32 pd_size = (xt_32)gsd_cal_parity_padding_size(dev, (xt_u16)b, &head);
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, open_sbid: %d, pd_size = %d\n", "pad_till_next_parity_group", (int)b,
                (int)pd_size);
        if (pd_size <= 0) break;
        while (pd_size > 0 && !qlm_drive_frozen(drive) && !sr(drive)) {
            linux_mutex_lock(&m->fls_lock);
            const bool open = sys_open_block(drive) == b;
            qlmError rc = open ? flush_pad(drive, PAD_LOC_PARITY) : ERROR_ASSERT;
            if (rc == NO_ERROR) rc = add_sumry_entry_4k(drive, PAD, nullptr, PAD, nullptr);
            const bool issued = qlm_atomic_read(&s->sumry_entries) == 0;
            linux_mutex_unlock(&m->fls_lock);
            if (rc != NO_ERROR) {
                pd_size = 0;
                round = PARITY_PAD_ROUNDS;
                break;
            }
            if (issued) {
                rvn_log(dev, BLK_MAP, PL_ACT, "%s, hit a corner case, pd_size = %d\n", "pad_till_next_parity_group",
                        (int)pd_size);
                pd_size -= 2;
            } else {
                pd_size--;
            }
        }
    }
    wait_sys_stream_traffic_done(drive);
    __atomic_store_n(&s->in_pg_pad_ctx, (xt_u8)0, __ATOMIC_RELAXED);
    rvn_log(dev, BLK_MAP, PL_ACT, "cur_sumry_entry_num = %d\n", (int)qlm_atomic_read(&s->sumry_entries));
}

qlmError mpage_pad_sys_block_to_end(qlm_mul_drv *drive, xt_u32 sbid)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!drive->sys_stream || !m) return ERROR_INVALID_PARAM;
    qlmError rc = NO_ERROR;
    // The block's last summary ends it: it leaves the open FIFO then, at
    // the latest after as many pages as the block has slots.
    const xt_u32 slots = drive->gpmem_id ? (xt_u32)qlm_atomic_read(&drive->gpmem_id->param_nps[sbid].size) : 0;
    for (xt_u32 n = 0; rc == NO_ERROR && sys_open_block(drive) == sbid; n++) {
        if (qlm_drive_frozen(drive) || sr(drive)) return assert_rc(drive);
        if (n > slots) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, blk %d still open after %d pages\n",
                    "mpage_pad_sys_block_to_end", (int)sbid, (int)n);
            rc = ERROR_TIMEOUT;
            break;
        }
        linux_mutex_lock(&m->fls_lock);
        if (sys_open_block(drive) == sbid) {
            rc = flush_pad(drive, PAD_LOC_SUMRY);
            if (rc == NO_ERROR) rc = add_sumry_entry_4k(drive, PAD, nullptr, PAD, nullptr);
        }
        linux_mutex_unlock(&m->fls_lock);
    }
    wait_band_writes(drive);
    return rc;
}

void mpage_pad_for_stop(qlm_mul_drv *drive)
{
    pad_till_sumry_boundary(drive);
    pad_till_next_parity_group(drive);
}

// ---------------------------------------------------------------------------
// Dummy pages.
// ---------------------------------------------------------------------------

qlmError mpage_flush_dummy_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<dummy_ctx *>(context);
    qlm_mul_drv *d = c->drive;
    qlmError rc = NO_ERROR;
    if (status != ERROR_WRITE_CMPL_GONE && d->sys_stream) {
        // A failed dummy page still took its slot: the block is registered
        // all the same; it holds nothing anyone reads back.
        if (status != NO_ERROR)
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s status %d pba %llx\n", "mpage_flush_dummy_cb", (int)status,
                    (unsigned long long)c->map_entry);
        (void)is_sblock_changed(d, c->map_entry);
        mpage_mark_slot_invalid(d, c->map_entry);
        const xt_u32 b = rvn_pba2sbid(dev_of(d), c->map_entry & PBA_NONE);
        if (b == 0 || b > SYS_MAX_SBID) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, " err pba %x, sblk %d\n", (xt_u32)c->map_entry, (int)b);
            rc = QLM_BLK_ASSERT(d, 1003);
        } else if (status == NO_ERROR && check_sumry_location(d, c->map_entry, 4, 0)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, in a summary location!", "mpage_flush_dummy_cb");
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        } else if (tag_of(half_of(c->buff, 0)) != PAD_HEADER_MAGIC ||
                   tag_of(half_of(c->buff, 1)) != PAD_HEADER_MAGIC) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, magic_num = <0x%x, 0x%x>\n", "mpage_flush_dummy_cb",
                    (xt_u32)tag_of(half_of(c->buff, 0)), (xt_u32)tag_of(half_of(c->buff, 1)));
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        }
        if (d->gpmem_id && b < mim_mem_id_count(d)) qlm_atomic_inc(&d->gpmem_id->param_nps[b].commited_wr_count);
    }
    if (d->sys_stream) qlm_atomic_inc(&d->sys_stream->dummy_cmpl);
    if (d->mpage_mgr) mpage_dec_pend_wr(d, MPAGE_FLUSH);
    sys_write_owed_end(d, &c->owed);
    if (c->own) qlm_vfree(c->buff);
    qlm_mfree(c);
    return rc;
}

qlmError mpage_flush_dummy(qlm_mul_drv *d, void *buff, xt_u32 need_wait_and_malloc)
{
    sys_stream_ctx_t *s = d->sys_stream;
    xt_u32 unit = 0;
    if (!need_wait_and_malloc) {
        const xt_u32 ap = mpage_get_current_append_point(d, 1);
        if (ap == 0) {
            static xt_u32 last_ms;
            if (logtime - last_ms > 9999) {
                last_ms = logtime;
                rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s meet new blk\n", "mpage_flush_dummy");
            }
            return NO_ERROR;
        }
        unit = 2 * ap;
    }
    auto *c = static_cast<dummy_ctx *>(qlm_malloc(sizeof(dummy_ctx)));
    // Every write has a buffer of its own: a caller's buffer is the filler
    // its writes share, and a write's completion still reads its buffer
    // after the next one is made (or after the caller's buffer is freed).
    void *buf = qlm_valloc(SYS_SLOT_BYTES);
    if (!c || !buf) {
        qlm_mfree(c);
        if (buf) qlm_vfree(buf);
        return ERROR_MALLOC;
    }
    memset(c, 0, sizeof(*c));
    if (need_wait_and_malloc || !buff) memset(buf, DUMMY_FILL_NEW_BLK, SYS_SLOT_BYTES);
    else memcpy(buf, buff, SYS_SLOT_BYTES);
    mpage_set_flush_state(d, MP_FLS_DUMMY);
    for (xt_u32 h = 0; h < 2; h++) {
        // The sequence word keeps the filler.
        sys_padding_page *p = half_of(buf, h);
        p->header.magic_header = PAD_HEADER_MAGIC;
        (void)set_sumry_num_in_header(d, &p->header, s->sumry_num);
        p->header.sbid = 0x3FF;
        p->header.offset = 0x3FFFFFFF;
        p->pad_loc = PAD_LOC_DUMMY;
        p->wr_cb_done = 0;
    }
    c->drive = d;
    c->buff = buf;
    c->offset[0] = unit;
    c->offset[1] = unit + 1;
    c->own = 1;
    blk_ftl_io_ctx *io = make_general_sys_write_cntx(d, buf, mpage_flush_dummy_cb, c);
    if (!io) {
        if (c->own) qlm_vfree(buf);
        qlm_mfree(c);
        return ERROR_MALLOC;
    }
    mpage_inc_pend_wr(d, MPAGE_FLUSH);
    const xt_32 done_before = qlm_atomic_read(&s->dummy_cmpl);
    sys_write_owed(d, &c->owed, take_back_dummy);
    const qlmError st = sys_submit_write(d, io, DUMMY_SUBMIT_TRIES, "mpage_flush_dummy");
    qlm_mfree(io);
    if (st != NO_ERROR) {
        sys_write_owed_end(d, &c->owed);
        mpage_dec_pend_wr(d, MPAGE_FLUSH);
        if (c->own) qlm_vfree(buf);
        qlm_mfree(c);
        if (st == ERROR_ASSERT) {
            (void)QLM_BLK_ASSERT(d, ASSERT_SUBMIT);
            return assert_rc(d);
        }
        if (st != ERROR_DEVICE_GONE) qlm_hw_hang_do_detection(d);
        return st;
    }
    inc_append_point(d);
    if (!need_wait_and_malloc) return add_sumry_entry_4k(d, PAD, nullptr, PAD, nullptr);
    // The slot number of the next write needs the block the drive opened:
    // the completion registers it within microseconds (the block shows in
    // the open FIFO before its append point is set, so the completion
    // itself is waited for). Only this writer, under fls_lock, writes while
    // no block is open.
    xt_u32 b = SYS_NO_BLOCK;
    for (xt_u32 w = 0; (qlm_atomic_read(&s->dummy_cmpl) == done_before || (b = sys_open_block(d)) == SYS_NO_BLOCK) &&
                       w < OPEN_WAIT_US / 10;
         w++) {
        if (qlm_drive_frozen(d)) return ERROR_ASSERT;
        if (sr(d)) return ERROR_DEVICE_GONE;
        qlm_usleep(10);
    }
    if (b == SYS_NO_BLOCK) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s no system block opened\n", "mpage_flush_dummy");
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    // The drive may have opened the block at an earlier run's append point
    // (the band of a drive that was closed in order): the summary of that
    // section starts where the dummy page landed.
    const xt_u32 slot = mpage_get_current_append_point(d, 0) - 1;
    if (sys_is_sumry_slot(slot)) {
        s->sumry_num = sys_section_of(slot) + 1;
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s dummy page in summary slot %x of blk %d\n", "mpage_flush_dummy", slot,
                (int)b);
        check_end_of_blk(d, PAD);
        return NO_ERROR;
    }
    const qlmError rc = sumry_align_to_slot(d, slot);
    return rc != NO_ERROR ? rc : add_sumry_entry_4k(d, PAD, nullptr, PAD, nullptr);
}

qlmError sumry_align_to_slot(qlm_mul_drv *d, xt_u32 slot)
{
    sys_stream_ctx_t *s = d->sys_stream;
    s->sumry_num = sys_section_of(slot);
    if (slot % SUMRY_SECTION_SLOTS == (xt_u32)qlm_atomic_read(&s->sumry_entries) / 2) return NO_ERROR;
    qlm_vfree(s->orgnl_sumry_buff);
    if (reset_sumry_buffer(d) != NO_ERROR) return ERROR_MALLOC;
    for (xt_u32 i = 0; i < 2 * (slot % SUMRY_SECTION_SLOTS); i++) (void)add_sumry_entry_2k(d, DUMMY, nullptr);
    return NO_ERROR;
}

qlmError mpage_resume_open_sys_block(qlm_mul_drv *d)
{
    const xt_u32 b = sys_open_block(d);
    if (b == SYS_NO_BLOCK || !d->sys_stream || !d->mpage_mgr) return NO_ERROR;
    const xt_u32 slot = mpage_get_current_append_point(d, 0);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: system block %d goes on at slot %x\n", "mpage_resume_open_sys_block",
            (int)b, slot);
    linux_mutex_lock(&d->mpage_mgr->fls_lock);
    qlmError rc = NO_ERROR;
    if (sys_is_sumry_slot(slot)) {
        // The earlier run's close padded over this section's summary slot:
        // that slot is the first this run writes, so the section's summary
        // goes there, all its entries padding.
        rc = sumry_align_to_slot(d, slot - 1);
        if (rc == NO_ERROR) rc = add_sumry_entry_4k(d, PAD, nullptr, PAD, nullptr);
    } else {
        rc = sumry_align_to_slot(d, slot);
    }
    linux_mutex_unlock(&d->mpage_mgr->fls_lock);
    return rc;
}

void sumry_restore_slot(qlm_mul_drv *d, xt_u32 sbid, xt_u32 slot, const void *page)
{
    sys_stream_ctx_t *s = d->sys_stream;
    if (!s || !d->mpage_mgr || sys_is_sumry_slot(slot)) return;
    const xt_u32 i = 2 * (slot % SUMRY_SECTION_SLOTS);
    linux_mutex_lock(&d->mpage_mgr->fls_lock);
    m_pg_sumry *e = s->orgnl_sumry_buff ? &s->orgnl_sumry_buff->entry[i] : nullptr;
    // Only the open section's entries of slots the resume counted as written.
    if (e && sys_open_block(d) == sbid && s->sumry_num == sys_section_of(slot) &&
        i + 1 < (xt_u32)qlm_atomic_read(&s->sumry_entries)) {
        const auto *half = static_cast<const xt_u8 *>(page);
        for (xt_u32 h = 0; h < 2; h++) {
            const xt_u8 *p = half + h * SYS_UNIT_BYTES;
            const xt_u64 tag = blk_meta_tag40(p);
            m_pg_sumry w{};
            if (tag == MPAGE_HEADER_MAGIC) {
                const auto *mp = reinterpret_cast<const qlm_mpage *>(p);
                w.type = is_primary_mpage(mp) ? FLX_MPAGE : RDX_MPAGE;
                w.LBA_start = mp->header.LBA_start;
                w.size = (mp->header.LBA_end - mp->header.LBA_start) % 2048;
                w.zone_index = mp->header.zone_index;
            } else if (tag == MPG_TRIM_HDR_MAGIC && h == 0) {
                // A trim-range page takes the whole slot: its first LBA, then
                // (PAD) its length, as its writer enters them.
                const auto *words = reinterpret_cast<const xt_u64 *>(p);
                e[0].data = words[4];
                m_pg_trim_sumry len{};
                len.data = words[5];
                len.type = PAD;
                e[1].data = len.data;
                break;
            } else if (tag == PAD_HEADER_MAGIC) {
                w.type = PAD;
            } else if (tag == ROUTE_HEADER_MAGIC) {
                w.type = ROUTE;
            } else if (tag == TAIL_HEADER_MAGIC) {
                w.type = TAIL;
            } else {
                continue;
            }
            e[h] = w;
        }
    }
    linux_mutex_unlock(&d->mpage_mgr->fls_lock);
}

// ---------------------------------------------------------------------------
// Data retention.
// ---------------------------------------------------------------------------

xt_u32 is_dr_flush_need_exit(qlm_mul_drv *drive)
{
    const mpage_mgr_t *m = drive->mpage_mgr;
    return sr(drive) || qlm_se_running(drive) || qlm_drive_frozen(drive) || !m || qlm_atomic_read(&m->is_gsd) ||
                   qlm_atomic_read(&drive->probe_sr)
               ? 1
               : 0;
}

void mpage_data_retention_wakeup(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive ? drive->mpage_mgr : nullptr;
    if (!m || !m->thread_ctx || qlm_se_running(drive) || qlm_atomic_read(&m->stop_thrd) || sr(drive)) return;
    if (m->gc_thrd_index >= m->total_thrd) return;
    mpage_worker_ctx_t *gw = &m->thread_ctx[m->gc_thrd_index];
    if (!gw->thread || !qlm_atomic_read(&gw->is_sleeping)) return;
    if (++m->dr_four_ms_cnt % 250 || qlm_atomic_read(&m->is_gsd)) return;
    const xt_u32 b = sys_open_block(drive);
    if (b == SYS_NO_BLOCK || !blk_is_in_sbt(dev_of(drive), b)) return;
    linux_mutex_lock(&m->fls_lock);
    const xt_u32 ap = mpage_get_current_append_point(drive, 0);
    linux_mutex_unlock(&m->fls_lock);
    xt_32 want = 0;
    if (!m->dr_prev_append_point || b != m->dr_open_blk) {
        m->dr_open_blk = b;
        m->dr_prev_append_point = ap;
        want = 2;
    } else if (ap == m->dr_prev_append_point) {
        want = 2;
    } else if (ap == m->dr_prev_append_point + 1) {
        want = 1;
    }
    // A block that moves on by itself needs no help.
    if (!want) return;
    qlm_atomic_set(&m->tot_dum_fls, qlm_atomic_read(&m->vu_gc_padding) ? 200 : want);
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s wake up, fls cnt %d\n", "mpage_data_retention_wakeup",
            (int)qlm_atomic_read(&m->tot_dum_fls));
    mpage_thread_wake_up(gw);
}

qlmError mpage_dr_flush_dummy_4k(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (is_dr_flush_need_exit(drive)) return NO_ERROR;
    // The manager is up once its GC worker's start-up is done.
    if (__atomic_load_n(&m->init_state, __ATOMIC_ACQUIRE) < MP_INIT_DONE) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s exit gc init done %d\n", "mpage_dr_flush_dummy_4k", 0);
        return NO_ERROR;
    }
    linux_mutex_lock(&m->fls_lock);
    // The block may have ended since the request: the dummy page goes only
    // into an open block past its first slot.
    (void)mpage_flush_dummy(drive, m->dr_buff, 0);
    linux_mutex_unlock(&m->fls_lock);
    return NO_ERROR;
}

qlmError mpage_dr_dummy_flush(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_32 n = qlm_atomic_read(&m->tot_dum_fls);
    if (n <= 0) return NO_ERROR;
    qlmError rc = NO_ERROR;
    if (qlm_atomic_read(&m->vu_gc_padding)) {
        for (xt_32 i = 0; i < n && rc == NO_ERROR; i++) {
            rc = mpage_dr_flush_dummy_4k(drive);
            if (i % 50 == 49) qlm_schedule();
        }
    } else {
        rc = mpage_dr_flush_dummy_4k(drive);
        if (rc == NO_ERROR && n == 2) rc = mpage_dr_flush_dummy_4k(drive);
    }
    linux_mutex_lock(&m->fls_lock);
    if (sys_open_block(drive) != SYS_NO_BLOCK) m->dr_prev_append_point = mpage_get_current_append_point(drive, 0);
    qlm_atomic_set(&m->tot_dum_fls, 0);
    linux_mutex_unlock(&m->fls_lock);
    return rc;
}
