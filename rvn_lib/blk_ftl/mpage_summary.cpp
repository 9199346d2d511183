// The system band's layout: summary pages, the append point, the open
// system block and the cover ranges.
#include "mpage_summary.h"

#include <cstring>

#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_gc.h"
#include "pf_protection.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl_io.h"

namespace {

// Keeps the bookkeeping of writes into the system band. Writers submit 4 KiB slots through
// sys_write_slot, which advances the append point, and describe each slot's two halves with
// add_sumry_entry_4k. A full summary is written out as a slot of its own, and check_end_of_blk
// then seals a block that has run full. The next block becomes known only when a completion hands
// its address to is_sblock_changed; until then, slots are counted in temp_append_point. The
// drive's sys_stream holds the summary being filled, the cover ranges and the count of writes in
// flight, so sys_stream_init must come first.
constexpr xt_u32 ASSERT_ID = 3007;
constexpr xt_u32 ASSERT_FMT = 3000;
constexpr xt_u32 ASSERT_SUBMIT = 2002;
// How often a wait for the system stream's traffic looks at a removal
// during probe, which wakes nothing.
constexpr xt_u64 SYS_TRAFFIC_RECHECK_US = 100000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
mim_mem_id_t *tbl(qlm_mul_drv *d) { return d->gpmem_id; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
// Turns a stop into the code callers expect: a removed drive reports ERROR_DEVICE_GONE, every
// other stop ERROR_ASSERT.
qlmError assert_rc(qlm_mul_drv *d) { return sr(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT; }
// Decides whether summary numbers use 16 bits or 14. A drive without card information counts as a
// small one, so the two extension bits are then neither read nor written.
bool large_card(qlm_mul_drv *d) { return mpage_card(d) && mpage_card(d)->card_capacity >= SUMRY_NUM_LARGE_CAP; }

// The head of the system stream's open FIFO; the caller holds open_fifo_lock.
bool sys_head_locked(mim_mem_id_t *t, xt_u32 *b)
{
    // Works on a copy of the FIFO, so looking at the head takes nothing out of it. When the FIFO
    // is empty, *b is left as the caller set it.
    FIFO q;
    qlm_memcpy(&q, &t->ps.open_fifo[MIM_SYS_STREAM], sizeof(q));
    if (!q.m_cnt) return false;
    *b = fifo_peek(&q);
    return true;
}

// Only the low 40 bits of a header's first word identify its kind. The upper 24 are masked off, so
// whatever they hold cannot disturb the comparison.
xt_u64 tag_of(const void *header) { return *static_cast<const xt_u64 *>(header) & 0xFFFFFFFFFFull; }

}  // namespace

// ---------------------------------------------------------------------------
// The drive's system-stream state.
// ---------------------------------------------------------------------------

qlmError sys_stream_init(qlm_mul_drv *drive)
{
    // A second call keeps the existing state and the summary being filled, but resets the section
    // number and cover ranges and initialises the locks again, so it must not run while anyone
    // holds them.
    if (!drive->sys_stream) {
        auto *s = static_cast<sys_stream_ctx_t *>(qlm_malloc(sizeof(sys_stream_ctx_t)));
        if (!s) return ERROR_MALLOC;
        memset(static_cast<void *>(s), 0, sizeof(*s));
        blk_ftl_owed_init(&s->owed);
        // The wait queue lives in the drive and is initialised once, even if the stream state is
        // freed and made again. The release store pairs with the acquire load in
        // sys_stream_wake_waiters, which therefore never wakes a queue that is not set up.
        if (!__atomic_load_n(&drive->sys_traffic_wait_ready, __ATOMIC_ACQUIRE)) {
            linux_init_waitqueue_head(&drive->sys_traffic_wait);
            __atomic_store_n(&drive->sys_traffic_wait_ready, 1u, __ATOMIC_RELEASE);
        }
        drive->sys_stream = s;
    }
    sys_stream_ctx_t *s = drive->sys_stream;
    if (!s->sumry_buff) {
        const qlmError rc = reset_sumry_buffer(drive);
        if (rc != NO_ERROR) return rc;
    }
    s->sumry_num = 0;
    s->hot_scr = s->gc_scr = s->wl_scr = 0;
    s->read_scr_from_pba.data = ~0ull;
    __linux_mutex_init(&drive->end_of_blk);
    __linux_spin_lock_init(&drive->blk_switch);
    return NO_ERROR;
}

void sys_stream_free(qlm_mul_drv *drive)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    if (!s) return;
    // A frozen drive's device layer drops the completions it still owes:
    // the writes the card held at the cut never call back, and are freed
    // here, once no completion is being handled any more.
    if (qlm_drive_frozen(drive) && rvn_wait_cmpl_dispatch_idle(dev_of(drive))) {
        const xt_u32 n = blk_ftl_owed_take_back(drive, &s->owed);
        if (n)
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s: frozen drive, %u system-band writes never answered, freed\n",
                    "sys_stream_free", n);
    }
    // The allocation is freed through orgnl_sumry_buff, because sumry_buff points at the next free
    // entry inside that page.
    if (s->orgnl_sumry_buff) qlm_vfree(s->orgnl_sumry_buff);
    s->orgnl_sumry_buff = nullptr;
    s->sumry_buff = nullptr;
    qlm_atomic_set(&s->sumry_entries, 0);
    linux_mutex_destroy(&drive->end_of_blk);
    qlm_mfree(s);
    drive->sys_stream = nullptr;
}

// ---------------------------------------------------------------------------
// Summary buffer.
// ---------------------------------------------------------------------------

qlmError reset_sumry_buffer(qlm_mul_drv *drive)
{
    // Installs a fresh, zeroed page and puts the entry cursor on its first entry. The previous
    // page is not freed: a caller replacing one must have saved its pointer first, as
    // issue_summary_flush does.
    sys_stream_ctx_t *s = drive->sys_stream;
    auto *p = static_cast<qlm_mpage_sumry_t *>(qlm_valloc(SYS_SLOT_BYTES));
    if (!p) {
        s->orgnl_sumry_buff = nullptr;
        s->sumry_buff = nullptr;
        return ERROR_MALLOC;
    }
    memset(static_cast<void *>(p), 0, sizeof(*p));
    p->hdr.magic_header = SUMRY_HEADER_MAGIC;
    s->orgnl_sumry_buff = p;
    s->sumry_buff = &p->entry[0];
    qlm_atomic_set(&s->sumry_entries, 0);
    return NO_ERROR;
}

// Fills the entry under the cursor and moves the cursor on. There is no bound check here, so
// callers must watch sumry_entries themselves. Types without a branch of their own, such as TAIL,
// record nothing but the type, and the rest of the entry keeps what the page held.
xt_u32 add_sumry_entry_2k(qlm_mul_drv *drive, xt_u32 type, void *page)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    m_pg_sumry *e = s->sumry_buff;
    e->type = type & 0xF;
    if ((type == RDX_MPAGE || type == FLX_MPAGE) && page) {
        // A page's zone and range never change: no zone lock is needed.
        const mpage_header &h = static_cast<const qlm_mpage *>(page)->header;
        e->LBA_start = h.LBA_start;
        // The length is stored modulo 2048, so a difference of 512 is stored as 512 while one of
        // 2048 is stored as 0.
        e->size = (h.LBA_end - h.LBA_start) % 2048;
        e->zone_index = h.zone_index;
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, add mpage summary: <0x%llx, 0x%llx, %d>\n", "add_sumry_entry_2k",
                (unsigned long long)h.zone_index, (unsigned long long)h.LBA_start, (int)e->size);
    } else if (type == TRIM_RANGE && page) {
        // A trim-range page: its first LBA, then (PAD) its length.
        e->data = static_cast<const xt_u64 *>(page)[4];
    } else if (type == PAD && page) {
        m_pg_trim_sumry len{};
        len.data = static_cast<const xt_u64 *>(page)[5];
        // The tag is set after the length word is loaded, since loading the whole word afterwards
        // would overwrite it.
        len.type = PAD;
        e->data = len.data;
    } else if (type == DUMMY) {
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, dummy entry is added\n", "add_sumry_entry_2k");
    }
    s->sumry_buff = e + 1;
    qlm_atomic_inc(&s->sumry_entries);
    return 0;
}

// Describes one 4 KiB slot as two 2 KiB units, after that slot has been written. An entry count
// that reaches SUMRY_ENTRIES sends the summary out at once, so the next pair starts in a fresh
// page.
qlmError add_sumry_entry_4k(qlm_mul_drv *drive, xt_u32 type0, void *page0, xt_u32 type1, void *page1)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    (void)add_sumry_entry_2k(drive, type0, page0);
    (void)add_sumry_entry_2k(drive, type1, page1);
    const xt_32 n = qlm_atomic_read(&s->sumry_entries);
    if (n > (xt_32)SUMRY_ENTRIES) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, sumry_entries: %d, type: <%d, %d>", "add_sumry_entry_4k", (int)n,
                (int)type0, (int)type1);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    if (n == (xt_32)SUMRY_ENTRIES) {
        const qlmError rc = issue_summary_flush(drive);
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    }
    // Comes after the flush because the summary takes a slot too and may itself have filled the
    // block; the append point read there must include it.
    check_end_of_blk(drive, type0);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Open system block and append point.
// ---------------------------------------------------------------------------

xt_u32 sys_open_block(qlm_mul_drv *drive)
{
    // Without a block table, or with no block registered, the answer is SYS_NO_BLOCK. The latter
    // is normal between the sealing of one block and the first completion in the next.
    if (!tbl(drive)) return SYS_NO_BLOCK;
    const xt_u32 b = get_open_sblock(drive, MIM_SYS_STREAM);
    return b == MIM_NONE ? SYS_NO_BLOCK : b;
}

// Gives the slot the next write will take. With no open block, a padding caller gets 0, while
// others get the count of slots already taken. If that count is 1, the first write of the new
// block is still out and the call asserts. The value is returned even after an assert, so the
// caller has to notice the frozen drive by other means.
xt_u32 mpage_get_current_append_point(qlm_mul_drv *drive, xt_u32 pad_flag)
{
    mim_mem_id_t *t = tbl(drive);
    unsigned long f = 0;
    xt_u32 ap = 0, b = SYS_NO_BLOCK;
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, &f);
    const bool open = sys_head_locked(t, &b);
    if (open) {
        ap = (xt_u32)qlm_atomic_read(&t->param_nps[b].append_point);
    } else if (!pad_flag) {
        ap = (xt_u32)qlm_atomic_read(&t->non_psafe.temp_append_point);
    }
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, f);
    // A writer that needs a slot number must not write while the first
    // write of a new block is still in flight.
    if ((!open && ap != 0) || ap >= tpx_get_generic_slc_blk_size(dev_of(drive))) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s err sblk %d offset %x\n", "mpage_get_current_append_point", (int)b,
                ap);
        mpage_debug_print(drive, 3007);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    return ap;
}

// Counts one slot taken. Choosing the counter and incrementing it happen under one hold of
// open_fifo_lock, the same lock under which is_sblock_changed moves the temporary count into the
// block, so a slot is neither lost nor counted twice.
void inc_append_point(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, &f);
    xt_u32 b = 0;
    if (sys_head_locked(t, &b)) {
        qlm_atomic_inc(&t->param_nps[b].append_point);
    } else {
        qlm_atomic_inc(&t->non_psafe.temp_append_point);
    }
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, f);
}

// Called from completions with the address just written. Registers that block as the open system
// block if none is open, and returns its number, or 0 when nothing was registered. Block 0 is
// refused, so the two answers cannot be confused.
xt_u32 is_sblock_changed(qlm_mul_drv *drive, xt_u64 written_address)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return 0;
    const xt_u8 dev = dev_of(drive);
    const xt_u32 b = rvn_pba2sbid(dev, written_address & PBA_NONE);
    unsigned long sf = 0, f = 0;
    // Held across both the check and the registration, so that of several completions arriving for
    // the same new block only one registers it. open_fifo_lock is taken inside this lock, never
    // the other way round here.
    linux_spin_lock_irqsave(&drive->blk_switch, &sf);
    // sys_pending_sb names the block sealed last. Its late completions, the last summary's among
    // them, can arrive when the FIFO is already empty; without this test they would open the full
    // block again.
    if (!mim_is_open_fifo_empty(drive, MIM_SYS_STREAM, &f) ||
        (xt_u32)qlm_atomic_read(&t->non_psafe.sys_pending_sb) == b || b == 0 || b >= mim_mem_id_count(drive)) {
        linux_spin_unlock_irqrestore(&drive->blk_switch, sf);
        return 0;
    }
    memset(&t->ps.param[b], 0, sizeof(t->ps.param[b]));
    mim_param_not_power_safe_t &nps = t->param_nps[b];
    // A block the start-up found in use keeps its bitmap and counters.
    const xt_u32 buf = nps.sys_buf_idx;
    const xt_64 r = qlm_atomic64_read(&nps.r_space), c = qlm_atomic64_read(&nps.c_space);
    const xt_32 mv = qlm_atomic_read(&nps.sys_real_move_num);
    memset(static_cast<void *>(&nps), 0, sizeof(nps));
    if (buf != ~0u) {
        qlm_atomic64_set(&nps.r_space, r);
        qlm_atomic64_set(&nps.c_space, c);
        qlm_atomic_set(&nps.sys_real_move_num, mv);
    }
    const xt_u32 size = tpx_get_blk_size(dev, b);
    if (size > tpx_get_generic_slc_blk_size(dev)) {
        linux_spin_unlock_irqrestore(&drive->blk_switch, sf);
        rvn_log(dev, BLK_MAP, PL_ERR, "%s blk %d size %x\n", "is_sblock_changed", (int)b, size);
        (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
        return 0;
    }
    qlm_atomic_set(&nps.size, (xt_32)size);
    mim_set_mem_id_stream(drive, b, MIM_SYS_STREAM, MIM_OPEN_COLD_MEM_ID);
    (void)mim_push_open_fifo(drive, MIM_SYS_STREAM, b, &f);
    // The slots taken while no block was open follow the one this write
    // landed in: the first slot of a new block, or the append point of a
    // block the drive reopened from an earlier run. Added: the writer may
    // already have counted its slot in the block pushed above.
    const xt_u32 first = sys_slot_of(drive, written_address);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, &f);
    // The memset left append_point at 0, which this addition relies on. A new block written at
    // slot 0 with one slot counted gives 0 + 1 = 1; a reopened block written at slot 40 gives 41.
    // If the writer had not counted yet, its own increment goes to the block directly and the sum
    // is the same.
    qlm_atomic_add((xt_32)(first + (xt_u32)qlm_atomic_xchg(&t->non_psafe.temp_append_point, 0)), &nps.append_point);
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, f);
    // Lifts the bar on the block sealed before, which may be registered again when it is next
    // used.
    qlm_atomic_set(&t->non_psafe.sys_pending_sb, (xt_32)SYS_NO_BLOCK);
    (void)mim_update_open_mem_id_sequence_number(drive, b, SYS_OPEN);
    qlm_atomic_dec(&t->ps.total_free_mem_id);
    nps.sys_buf_idx = buf;
    // Counted before the GC worker is woken for it.
    if (drive->mpage_mgr) qlm_atomic_inc(&drive->mpage_mgr->total_smid);
    mpage_gc_open_sys_blk(drive, b, first);
    const xt_u32 free_blk = (xt_u32)qlm_atomic_read(&t->ps.total_free_mem_id);
    const xt_u32 retired = blk_ftl_total_retired_blk(dev);
    // The retired count is published only while it does not exceed the free count: 5 retired with
    // 100 free gives 5, but 100 retired with 50 free gives 0.
    qlm_atomic_set(&t->non_psafe.total_retire_block, retired <= free_blk ? (xt_32)retired : 0);
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s Allocate block %xh %d pba: 0x%x size_of_blk: 0x%x append_point: 0x%x free blk %u retire blk %u, mpage "
            "padding speed up: %d\n",
            "is_sblock_changed", b, (int)b, (xt_u32)written_address, size, (xt_u32)qlm_atomic_read(&nps.append_point),
            free_blk, retired, 0);
    linux_spin_unlock_irqrestore(&drive->blk_switch, sf);
    return b;
}

// Gives the 4 KiB slot of an address, counted from the first address of its own superblock.
// Masking with PBA_NONE drops any bits of the entry that are not part of the address.
xt_u32 sys_slot_of(qlm_mul_drv *drive, xt_u64 address)
{
    const xt_u8 dev = dev_of(drive);
    mentry first{};
    sblock2rvn_pba(dev, rvn_pba2sbid(dev, address & PBA_NONE), &first);
    return (xt_u32)pba_offset_in_4K(dev, first.pba, address & PBA_NONE, MIM_SYS_STREAM);
}

// Returns 0 when the slot's kind matches `expect` (nonzero for a summary slot) and 1 after logging
// a mismatch. It does not assert, so the caller must act on the result; `loc` only appears in the
// log line.
xt_u32 check_sumry_location(qlm_mul_drv *drive, xt_u64 address, xt_u32 loc, xt_u32 expect)
{
    const xt_u32 slot = sys_slot_of(drive, address);
    if (sys_is_sumry_slot(slot) == (expect != 0)) return 0;
    const xt_u8 dev = dev_of(drive);
    mentry first{};
    const xt_u32 b = rvn_pba2sbid(dev, address & PBA_NONE);
    sblock2rvn_pba(dev, b, &first);
    rvn_log(dev, BLK_MAP, PL_ERR, "%s faailed loc: %d, pba: 0x%llx, sbid: %d, start_pba: 0x%llx, valid_4k_off: %d",
            "check_sumry_location", (int)loc, (unsigned long long)address, (int)b, (unsigned long long)first.pba,
            (int)slot);
    return 1;
}

// ---------------------------------------------------------------------------
// Summary pages.
// ---------------------------------------------------------------------------

qlmError issue_summary_flush(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    sys_stream_ctx_t *s = drive->sys_stream;
    mim_mem_id_t *t = tbl(drive);
    auto *ctx = static_cast<rcovry_cb_cntx *>(qlm_malloc(sizeof(rcovry_cb_cntx)));
    qlm_mpage_sumry_t *page = s->orgnl_sumry_buff;
    if (!ctx || reset_sumry_buffer(drive) != NO_ERROR) {
        qlm_mfree(ctx);
        rvn_log(dev, BLK_MAP, PL_ERR, "%s no memory\n", "issue_summary_flush");
        // Gives the page back to the stream, so that sys_stream_free still finds and releases it.
        s->orgnl_sumry_buff = page;
        return QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
    }
    // The slot number needs the block registered: its first write is in
    // flight and completes within microseconds.
    xt_u32 b = SYS_NO_BLOCK;
    while ((b = sys_open_block(drive)) == SYS_NO_BLOCK && !qlm_drive_frozen(drive) && !sr(drive)) qlm_usleep(10);
    // Reached only when the wait was ended by a freeze or a removal. The page is no longer the
    // stream's by now, so it has to be freed here.
    if (b == SYS_NO_BLOCK) {
        qlm_vfree(page);
        qlm_mfree(ctx);
        return assert_rc(drive);
    }
    (void)set_sumry_num_in_header(drive, &page->hdr, s->sumry_num);
    // The section number, the block's open sequence number and the three cover ranges are taken at
    // this moment, so the page describes the band as it stood when the summary was written.
    page->hdr.sequence_number = t->ps.param[b].open_sequence_number;
    page->hot_scr = s->hot_scr;
    page->gc_scr = s->gc_scr;
    page->wl_scr = s->wl_scr;
    page->hdr.sbid = b & 0x3FF;
    // Asked for just before the write and recorded in both the page and the context. Another slot
    // write between here and the submission would make the recorded offset wrong.
    const xt_u32 slot = mpage_get_current_append_point(drive, 0);
    page->hdr.offset = slot & 0x3FFFFFFF;
    memset(ctx, 0, sizeof(*ctx));
    ctx->drive = drive;
    ctx->buff = page;
    ctx->offset = slot;
    ctx->sblock = b;
    // The completion may run before the submission returns: the section
    // number and the append point move on under fls_lock, which it does not
    // take.
    const qlmError st = sys_write_slot(drive, page, issue_summary_flush_cb, ctx, false, "issue_summary_flush");
    // From here on the page and the context belong to the completion and may already be freed, so
    // nothing but the stream's own counter is touched.
    if (st == NO_ERROR) {
        s->sumry_num++;
        return NO_ERROR;
    }
    // A refused submission leaves both with this method: sys_write_slot has already taken the
    // context off the owed list.
    qlm_vfree(page);
    qlm_mfree(ctx);
    // The slot stays unwritten and the section undescribed: nothing may be
    // written after it as if the band were in order.
    qlm_atomic_inc(&s->sumry_failed);
    rvn_log(dev, BLK_MAP, PL_ERR, st == ERROR_ASSERT ? "%s assert err: %d\n" : "%s err: %d\n", "issue_summary_flush",
            (int)st);
    // A failed allocation or an assert says nothing new about the hardware, so hang detection runs
    // only for the other errors.
    if (st != ERROR_ASSERT && st != ERROR_MALLOC) qlm_hw_hang_do_detection(drive);
    (void)QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
    return assert_rc(drive);
}

// Ends the open block once its slots are used up. With a size of 0x100, an append point of 0xFF
// leaves one slot, which is filled with the last summary; at 0x100 the block is already full and
// is just closed. Below 0xFF nothing happens.
void check_end_of_blk(qlm_mul_drv *drive, xt_u32 type)
{
    const xt_u8 dev = dev_of(drive);
    sys_stream_ctx_t *s = drive->sys_stream;
    mim_mem_id_t *t = tbl(drive);
    linux_mutex_lock(&drive->end_of_blk);
    const xt_u32 b = sys_open_block(drive);
    if (b == SYS_NO_BLOCK) {
        linux_mutex_unlock(&drive->end_of_blk);
        return;
    }
    mim_param_not_power_safe_t &nps = t->param_nps[b];
    const xt_u32 size = (xt_u32)qlm_atomic_read(&nps.size);
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&nps.append_point);
    if (size < ap) {
        linux_mutex_unlock(&drive->end_of_blk);
        rvn_log(dev, BLK_MAP, PL_ERR, "%s blk %d size %x append %x\n", "check_end_of_blk", (int)b, size, ap);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return;
    }
    bool ended = false;
    if (type == TAIL && ap == size) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s TAIL has been flushed at the end of the block\n", "check_end_of_blk");
        // The two entries just added for the tail page are dropped again, so they do not show up
        // in the summary of the next block.
        s->sumry_buff -= 2;
        qlm_atomic_sub(2, &s->sumry_entries);
        ended = true;
    } else if (ap == size) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s Summary has already been flushed sbid: %d\n", "check_end_of_blk", (int)b);
        // The regular summary took the block's last slot, so there is nothing left to write and
        // the numbering starts again for the next block.
        s->sumry_num = 0;
        ended = true;
    } else if (size == ap + 1) {
        // The rest of the summary is padded with add_sumry_entry_2k, not add_sumry_entry_4k,
        // because the latter would come back into this method and wait for the mutex held here. If
        // a regular summary has just gone out, the last one consists of dummies alone.
        rvn_log(dev, BLK_MAP, PL_ACT, "%s size: 0x%x append_point: 0x%x type: %d sumry_num: %d blk %d\n",
                "check_end_of_blk", size, ap, (int)type, (int)s->sumry_num, (int)b);
        while (qlm_atomic_read(&s->sumry_entries) < (xt_32)SUMRY_ENTRIES) (void)add_sumry_entry_2k(drive, DUMMY, nullptr);
        // The tag has to change before the flush. It tells verify_sumry that this summary sits
        // wherever the block ended, which need not be a regular summary slot.
        s->orgnl_sumry_buff->hdr.magic_header = LST_SUMRY_HEADER_MAGIC;
        rvn_log(dev, BLK_MAP, PL_LOG, "flush last summary for blk %d, header %llx\n", (int)b,
                (unsigned long long)s->orgnl_sumry_buff->hdr.magic_header);
        (void)issue_summary_flush(drive);
        qlm_atomic_set(&nps.seal, SEAL_DONE);
        s->sumry_num = 0;
        ended = true;
    }
    if (ended) {
        mim_set_mem_id_stream(drive, b, MIM_KEEP, MIM_SEALED_MEM_ID);
        // Must be set before the block leaves the FIFO. Once the FIFO is empty, only this value
        // keeps a late completion from registering the sealed block as a new one.
        qlm_atomic_set(&t->non_psafe.sys_pending_sb, (xt_32)b);
        unsigned long f = 0;
        (void)mim_pull_open_fifo(drive, MIM_SYS_STREAM, &f);
    }
    linux_mutex_unlock(&drive->end_of_blk);
    // Done after the mutex is released, with the sequence advanced before the wake, so the worker
    // that wakes can see that a block was sealed.
    if (ended && drive->mpage_mgr) {
        // A sealed block is something the map-page GC may collect.
        qlm_atomic_inc(&drive->mpage_mgr->gc_seal_seq);
        mpage_gc_wake(drive);
    }
}

qlmError verify_last_sumry(qlm_mul_drv *, xt_u32)
{
    // The block's end wrote it into the block's last slot, whatever that
    // slot's place in its section: there is no slot to check it against.
    return NO_ERROR;
}

// Checks a summary against the address it was written to: a regular one must lie on a summary
// slot, the last one of a block may lie anywhere, and every other tag asserts.
qlmError verify_sumry(qlm_mul_drv *drive, rcovry_cb_cntx *ctx)
{
    const auto *page = static_cast<const qlm_mpage_sumry_t *>(ctx->buff);
    const xt_u64 tag = page->hdr.magic_header;
    if (tag == SUMRY_HEADER_MAGIC) {
        if (check_sumry_location(drive, ctx->map_entry, 1, 1)) return QLM_BLK_ASSERT(drive, ASSERT_ID);
        return NO_ERROR;
    }
    if (tag == LST_SUMRY_HEADER_MAGIC) return verify_last_sumry(drive, ctx->sblock);
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, this is not a sumry header, pba = 0x%llx, sumry_num = %d\n",
            "verify_sumry", (unsigned long long)ctx->map_entry, (int)get_sumry_num_in_header(drive, &page->hdr));
    return QLM_BLK_ASSERT(drive, ASSERT_ID);
}

// Checks the first `n` entries of a summary against the map's geometry without changing anything.
// `why` is set only on failure. Entries that are neither map pages nor trim ranges are passed
// over.
qlmError mpage_check_sumry(const qlm_mpage_sumry_t *s, xt_u32 n, const sumry_map_geom *g, const char **why)
{
    const xt_u64 tag = tag_of(s);
    if (tag != SUMRY_HEADER_MAGIC && tag != LST_SUMRY_HEADER_MAGIC) {
        *why = "not a summary page";
        return ERROR_INVALID_PARAM;
    }
    // A per_page of 0 is refused here because it may become the divisor of the alignment test
    // below.
    if (n > SUMRY_ENTRIES || !g->per_page) {
        *why = "more entries than a summary holds";
        return ERROR_INVALID_PARAM;
    }
    for (xt_u32 i = 0; i < n; i++) {
        const m_pg_sumry &e = s->entry[i];
        // A trim range takes two entries. The second holds a length, whose bits must not be read
        // as a map page. If the pair is cut off at `n`, the loop just ends.
        if (e.type == TRIM_RANGE) {
            i++;   // its length entry
            continue;
        }
        if (e.type != RDX_MPAGE && e.type != FLX_MPAGE) continue;
        // A flex map's primary pages span per_page LBAs; radix and extended
        // pages L2P_RADIX_ENTRIES.
        const xt_u32 span = g->fmap_size != 1 && e.type == FLX_MPAGE ? g->per_page : L2P_RADIX_ENTRIES;
        if (e.zone_index >= g->zones) {
            *why = "a map page of a zone the map does not have";
            return ERROR_INVALID_PARAM;
        }
        // With a zone of 4096 LBAs and a span of 512, a start of 3584 passes as the last page,
        // 4096 lies outside the zone and 1000 is not on a page boundary.
        if (e.LBA_start >= g->lba_per_zone || e.LBA_start % span) {
            *why = "a map page that does not start on a page of its zone";
            return ERROR_INVALID_PARAM;
        }
    }
    return NO_ERROR;
}

// Runs when the drive answers a summary write. Whatever the status, it ends the write through
// sys_write_slot_end and returns NO_ERROR; a failure shows in sumry_failed and in the assert
// instead.
qlmError issue_summary_flush_cb(qlmError status, void *context, xt_u32)
{
    auto *ctx = static_cast<rcovry_cb_cntx *>(context);
    qlm_mul_drv *drive = ctx->drive;
    sys_stream_ctx_t *s = drive->sys_stream;
    qlmError rc = NO_ERROR;
    if (status == ERROR_WRITE_CMPL_GONE) {
        // The drive is gone: nothing to check or count.
    } else if (status != NO_ERROR) {
        // A summary the drive did not write leaves its section without a
        // description: the band cannot be trusted past it.
        qlm_atomic_inc(&s->sumry_failed);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s status %d, sbid %d, offset %x\n", "issue_summary_flush_cb",
                (int)status, (int)ctx->sblock, ctx->offset);
        rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
    } else {
        rc = verify_sumry(drive, ctx);
        (void)is_sblock_changed(drive, ctx->map_entry);
        // Comes after is_sblock_changed, as does the commit count below, because registering a
        // block clears its record and would wipe out a count made earlier.
        mpage_mark_slot_invalid(drive, ctx->map_entry);
        const xt_u32 b = rvn_pba2sbid(dev_of(drive), ctx->map_entry & PBA_NONE);
        // The figures of the summary written, from its page: the submitter
        // has moved the stream's own on meanwhile.
        const auto *page = static_cast<const qlm_mpage_sumry_t *>(ctx->buff);
        if (__atomic_load_n(&s->in_pg_pad_ctx, __ATOMIC_RELAXED))
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, sbid = %d, sumry_num = %d, pba = %llx, scr = <%d, %d, %d>\n",
                    "issue_summary_flush_cb", (int)b, (int)get_sumry_num_in_header(drive, &page->hdr),
                    (unsigned long long)ctx->map_entry, (int)page->hot_scr, (int)page->gc_scr, (int)page->wl_scr);
        if (b > SYS_MAX_SBID) {
            rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
        } else if (tbl(drive)) {
            qlm_atomic_inc(&tbl(drive)->param_nps[b].commited_wr_count);
        }
    }
    // Frees the page and the context, so every use of either has to come before this line.
    sys_write_slot_end(drive, ctx);
    (void)rc;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Summary numbers in headers.
// ---------------------------------------------------------------------------

xt_u32 get_sumry_num_in_header(qlm_mul_drv *drive, const void *header)
{
    const xt_u64 tag = tag_of(header);
    if (tag == SUMRY_HEADER_MAGIC || tag == LST_SUMRY_HEADER_MAGIC || tag == PAD_HEADER_MAGIC ||
        tag == TAIL_HEADER_MAGIC) {
        const auto *h = static_cast<const magic_headers *>(header);
        // On a large card the number is split in two. 20000 is 0x4E20: the low 14 bits hold 3616
        // and the extension holds 1, and 3616 + 16384 gives 20000 again.
        return h->sumry_num | (large_card(drive) ? (xt_u32)h->sumry_num_ext << 14 : 0u);
    }
    if (tag == MPAGE_HEADER_MAGIC || tag == MPG_TRIM_HDR_MAGIC)
        return static_cast<const mpage_header *>(header)->sumry_num;
    if (tag == ROUTE_HEADER_MAGIC) {
        // A routing header keeps the number in its second word: 14 bits from bit 28 and, on a
        // large card, two more from bit 45.
        const xt_u64 w1 = static_cast<const xt_u64 *>(header)[1];
        return (xt_u32)((w1 >> 28) & 0x3FFF) | (large_card(drive) ? (xt_u32)((w1 >> 45) & 3) << 14 : 0u);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, unknown header: 0x%x, %p\n", "get_sumry_num_in_header", (xt_u32)tag,
            header);
    if (!rvn_is_data_loss_mode(dev_of(drive))) {
        qlm_dump_stack();
        (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
    }
    return 0xFFFFFFFFu;
}

qlmError set_sumry_num_in_header(qlm_mul_drv *drive, void *header, xt_u32 num)
{
    const xt_u64 tag = tag_of(header);
    const bool large = large_card(drive);
    // Without the extension bits the largest number that fits is 0x3FFF (16383). A bigger one
    // would be cut to a wrong but plausible value, so it is refused before the header is touched.
    // Map and trim pages are exempt, as their number is stored with 16 bits.
    if (!large && num > 0x3FFF &&
        (tag == SUMRY_HEADER_MAGIC || tag == LST_SUMRY_HEADER_MAGIC || tag == PAD_HEADER_MAGIC ||
         tag == TAIL_HEADER_MAGIC || tag == ROUTE_HEADER_MAGIC)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, sumry_num overflow 0x%x, %p, sumry_num: %d\n",
                "set_sumry_num_in_header", (xt_u32)tag, header, (int)num);
        return QLM_BLK_ASSERT(drive, ASSERT_FMT);
    }
    if (tag == SUMRY_HEADER_MAGIC || tag == LST_SUMRY_HEADER_MAGIC || tag == PAD_HEADER_MAGIC ||
        tag == TAIL_HEADER_MAGIC) {
        auto *h = static_cast<magic_headers *>(header);
        h->sumry_num = num & 0x3FFF;
        if (large) h->sumry_num_ext = (num >> 14) & 3;
        return NO_ERROR;
    }
    if (tag == MPAGE_HEADER_MAGIC || tag == MPG_TRIM_HDR_MAGIC) {
        static_cast<mpage_header *>(header)->sumry_num = num & 0xFFFF;
        return NO_ERROR;
    }
    if (tag == ROUTE_HEADER_MAGIC) {
        xt_u64 &w1 = static_cast<xt_u64 *>(header)[1];
        // Clears just the number's own bits before setting them, so the other fields in the same
        // word keep their values.
        w1 = (w1 & ~(0x3FFFull << 28)) | ((xt_u64)(num & 0x3FFF) << 28);
        if (large) w1 = (w1 & ~(3ull << 45)) | ((xt_u64)((num >> 14) & 3) << 45);
        return NO_ERROR;
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, unknown header: 0x%x, %p, sumry_num: %d\n", "set_sumry_num_in_header",
            (xt_u32)tag, header, (int)num);
    return QLM_BLK_ASSERT(drive, ASSERT_FMT);
}

// ---------------------------------------------------------------------------
// Cover ranges.
// ---------------------------------------------------------------------------

qlmError update_sys_cover_range(qlm_mul_drv *drive, xt_u32 stream, xt_u32 new_seq, xt_u32 do_cmp)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    if (!s || stream > 2) return NO_ERROR;
    xt_u32 *scr = stream == 0 ? &s->hot_scr : stream == 1 ? &s->gc_scr : &s->wl_scr;
    // Read whole by the other threads (the throttle's checks, the stop).
    if (!do_cmp || new_seq > __atomic_load_n(scr, __ATOMIC_RELAXED)) __atomic_store_n(scr, new_seq, __ATOMIC_RELAXED);
    return NO_ERROR;
}

xt_u32 get_scr_by_stream(qlm_mul_drv *drive, xt_u32 stream)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    // All ones stands for "no range". Since is_scr_block compares with <=, a block with a sequence
    // number counts as covered while there is no stream state.
    if (!s || stream > 2) return 0xFFFFFFFFu;
    return __atomic_load_n(stream == 0 ? &s->hot_scr : stream == 1 ? &s->gc_scr : &s->wl_scr, __ATOMIC_RELAXED);
}

// Tells whether a block lies within its stream's cover range. With the range at 120, a block
// opened as 120 is covered and one opened as 121 is not. Sequence number 0 never counts as
// covered.
xt_u32 is_scr_block(qlm_mul_drv *drive, xt_u32 block)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t || block >= mim_mem_id_count(drive)) return 0;
    const xt_u32 stream = t->ps.param[block].stream;
    const xt_u32 seq = t->ps.param[block].open_sequence_number;
    if (stream > 2 || seq == 0) return 0;
    return seq <= get_scr_by_stream(drive, stream) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Requests and waits.
// ---------------------------------------------------------------------------

blk_ftl_io_ctx *make_general_sys_write_cntx(qlm_mul_drv *drive, void *buffer, rvn_callback_t cb, void *context)
{
    auto *io = static_cast<blk_ftl_io_ctx *>(qlm_malloc(sizeof(blk_ftl_io_ctx)));
    if (!io) return nullptr;
    memset(static_cast<void *>(io), 0, sizeof(*io));
    io->stream = SYS_MP_STREAM;
    io->qid = QLM_HWQ_S6_WRITE;
    io->len = 1;
    io->host_addr = buffer;
    io->cb = cb;
    io->context = context;
    io->pos_ctx.rvn_devID = dev_of(drive);
    io->pos_ctx.io_mode.slc_mode = 1;
    return io;
}

blk_ftl_io_ctx *make_general_sys_read_cntx(qlm_mul_drv *drive, void *buffer, rvn_callback_t cb, void *context,
                                           xt_u64 map_entry)
{
    blk_ftl_io_ctx *io = make_general_sys_write_cntx(drive, buffer, cb, context);
    if (!io) return nullptr;
    io->qid = QLM_HWQ_S6_READ;
    // The entry to read from is stored in the request's own tail, so it needs no allocation of its
    // own. The pointer refers back into the request, which must not be copied elsewhere.
    io->pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&io->rsvd_tail[0]);
    io->pos_ctx.map_entry->entry.data = map_entry;
    io->pf_open_str6_read = qlm_atomic_read(&drive->device_state) == QLM_DEVICE_STATE_NOT_READY ? 1 : 0;
    return io;
}

// Submits up to `tries` times and sleeps between attempts, so it must not be called where sleeping
// is forbidden. A freeze or a removal ends the attempts early with its own code; otherwise the
// last refusal is returned.
qlmError sys_submit_write(qlm_mul_drv *drive, blk_ftl_io_ctx *io, xt_u32 tries, const char *fn)
{
    qlmError st = NO_ERROR;
    for (xt_u32 i = 0; i < tries; i++) {
        st = rvn_submit_write(io);
        if (st == NO_ERROR || st == ERROR_ASSERT) return st;
        if (qlm_drive_frozen(drive)) return ERROR_ASSERT;
        if (sr(drive)) return ERROR_DEVICE_GONE;
        qlm_usleep(SYS_SUBMIT_RETRY_US);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s error status %d\n", fn, (int)st);
    return st;
}

namespace {

// A slot write the frozen drive never called back: what its completion
// would have freed.
void take_back_slot_write(qlm_mul_drv *drive, blk_ftl_owed_cmd *o)
{
    sys_write_slot_end(drive, qlm_list_entry(o, rcovry_cb_cntx, owed));
}

// A slot write leaves the stream's count; the last one out wakes the
// waiters for the stream's traffic.
void slot_write_left(qlm_mul_drv *drive, sys_stream_ctx_t *s)
{
    // The queue belongs to the drive, not to the stream state, so waking it stays valid even if a
    // waiter goes on to free that state.
    if (qlm_atomic_dec_and_test(&s->submission_cnt)) linux_wake_up(&drive->sys_traffic_wait);
}

int sys_traffic_done(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    const sys_stream_ctx_t *s = d->sys_stream;
    // Also true when the drive is frozen or was removed during probe, because the missing
    // completions may then never come.
    return !s || !qlm_atomic_read(&s->submission_cnt) || qlm_atomic_read(&d->probe_sr) || qlm_drive_frozen(d);
}

}  // namespace

// Writes one slot and counts it. On success the completion owns `page` and `ctx`; on any failure
// they stay with the caller. With `until_stopped`, refusals are retried until the drive takes the
// write, asserts or goes away.
qlmError sys_write_slot(qlm_mul_drv *drive, void *page, rvn_callback_t cb, rcovry_cb_cntx *ctx, bool until_stopped,
                        const char *fn, xt_u32 pd_flag)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    blk_ftl_io_ctx *io = make_general_sys_write_cntx(drive, page, cb, ctx);
    if (!io) return ERROR_MALLOC;
    io->pd_flag = (xt_u16)pd_flag;
    // The traffic count and the owed record are set up before the submission, because the
    // completion can run before it returns and undoes both. On failure they are undone here
    // instead.
    qlm_atomic_inc(&s->submission_cnt);
    sys_write_owed(drive, &ctx->owed, take_back_slot_write);
    qlmError st = sys_submit_write(drive, io, SYS_SUBMIT_TRIES, fn);
    while (until_stopped && st != NO_ERROR && st != ERROR_ASSERT && st != ERROR_DEVICE_GONE)
        st = sys_submit_write(drive, io, SYS_SUBMIT_TRIES, fn);
    qlm_mfree(io);
    if (st != NO_ERROR) {
        sys_write_owed_end(drive, &ctx->owed);
        slot_write_left(drive, s);
        return st;
    }
    // Counted only after the drive took the write, so a refused one uses up no slot. The
    // completion may already have registered a new block by now, and the slot is then counted in
    // that block.
    inc_append_point(drive);
    return NO_ERROR;
}

void sys_write_owed(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed,
                    void (*take_back)(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed))
{
    sys_stream_ctx_t *s = drive->sys_stream;
    // The take_back handler is what sys_stream_free relies on to release a write the frozen drive
    // never answers. Without stream state the link is merely initialised, and sys_write_owed_end
    // skips it too.
    owed->take_back = take_back;
    if (s) blk_ftl_owed_add(&s->owed, owed);
    else QLM_INIT_LIST_HEAD(&owed->link);
}

void sys_write_owed_end(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    if (s) blk_ftl_owed_del(&s->owed, owed);
}

// The common end of a slot write, answered or taken back. The context leaves the owed list before
// it is freed, because the link lies inside it. The traffic count drops last, so a waiter that is
// let go finds the buffers already released.
void sys_write_slot_end(qlm_mul_drv *drive, rcovry_cb_cntx *ctx)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    sys_write_owed_end(drive, &ctx->owed);
    qlm_vfree(ctx->buff);
    qlm_mfree(ctx);
    if (s) slot_write_left(drive, s);
}

void sys_stream_wake_waiters(qlm_mul_drv *drive)
{
    if (__atomic_load_n(&drive->sys_traffic_wait_ready, __ATOMIC_ACQUIRE)) linux_wake_up(&drive->sys_traffic_wait);
}

// Polls for both kinds of completions, but the result counts just the SYS_POLL_SYS ones.
xt_u32 _poll_sys_cmd(qlm_mul_drv *drive)
{
    const xt_u32 got = blk_ftl_cmpl_cmds(drive, 0, 7, SYS_POLL_SYS);
    (void)blk_ftl_cmpl_cmds(drive, 0, 8, SYS_POLL_COLD);
    return got;
}

// Blocks until no slot write is in flight. It also returns on a freeze or a removal during probe,
// so a caller must not take the return as proof that every write was answered.
void wait_sys_stream_traffic_done(qlm_mul_drv *drive)
{
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, start\n", "wait_sys_stream_traffic_done");
    // Woken by the completion that ends the last write and by a freeze; a
    // removal during probe wakes nothing, and is looked at again after each
    // period.
    while (!qlm_thread_wait_event_timeout_us(&drive->sys_traffic_wait, sys_traffic_done, drive,
                                             SYS_TRAFFIC_RECHECK_US)) {
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, end\n", "wait_sys_stream_traffic_done");
}

// ---------------------------------------------------------------------------
// Prints.
// ---------------------------------------------------------------------------

namespace {

xt_u32 sumry_print_level(qlm_mul_drv *drive)
{
    // The level can be changed while running through the manager's gc_print_lev; without a manager
    // the lines go out at PL_LOG.
    const mpage_mgr_t *m = drive->mpage_mgr;
    return m ? (xt_u32)qlm_atomic_read(&m->gc_print_lev) : (xt_u32)PL_LOG;
}

}  // namespace

void mpage_print_sumry_entry(qlm_mul_drv *drive, const qlm_mpage_sumry_t *sum, xt_u32 i)
{
    if (!sum || i >= SUMRY_ENTRIES) return;
    // Entry i describes the i-th 2 KiB unit of its section, so with a start offset of 0x200, entry
    // 3 is printed as offset 203.
    const m_pg_sumry e = sum->entry[i];
    rvn_log(dev_of(drive), BLK_MAP, sumry_print_level(drive),
            "mp gc index %d offset %x type %d,zone_index %x LBA_start %x size %d\n", (int)i,
            (unsigned)(i + sum->mem.start_two_kb_offset), (int)e.type, (unsigned)e.zone_index, (unsigned)e.LBA_start,
            (int)e.size);
}

void mpage_print_sumry(qlm_mul_drv *drive, const qlm_mpage_sumry_t *sum)
{
    if (!sum) return;
    // Puts the number together directly instead of calling get_sumry_num_in_header, which can
    // assert on an unknown tag. A damaged summary can thus still be printed.
    const xt_u32 num = (xt_u32)sum->hdr.sumry_num | ((xt_u32)sum->hdr.sumry_num_ext << 14);
    rvn_log(dev_of(drive), BLK_MAP, sumry_print_level(drive),
            "mp gc sum magic %llx, seq %llx, sum num %d, sbid %d, offset %x start_offset %x\n",
            (unsigned long long)sum->hdr.magic_header, (unsigned long long)sum->hdr.sequence_number, (int)num,
            (int)sum->mem.sbid, (unsigned)sum->mem.two_kb_offset, (unsigned)sum->mem.start_two_kb_offset);
    // Printed from read completions too, which must not sleep: the lines go
    // out back to back.
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) mpage_print_sumry_entry(drive, sum, i);
}
