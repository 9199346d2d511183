// The cross-checker's map-log check (see meta_data_verify.h): for every
// sealed user block its footer, map log, CLEN and offset table are read page
// by page, and the chunk of every block a map-log entry names is read to
// compare the LBA in its header with the map log's.
#include <cstring>

#include "hdr_abstr.h"
#include "mem_id_mgr.h"
#include "meta_data_verify.h"
#include "mempool.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u64 PBA36 = (1ull << 36) - 1;
constexpr xt_u32 kMetaTries = 100;         // a refused metadata read, tried again 10 us later
constexpr xt_u32 kRawTries = 10000;        // a busy chunk read, tried again 1 ms later
constexpr xt_32 kRawInFlight = 128;        // chunk reads of the check in flight at most
constexpr xt_u32 kMlogPerPage = BLK_META_UNIT / sizeof(mlog_entry);
constexpr xt_u32 kOffPerPage = BLK_META_UNIT / sizeof(mlog_cl_offset);

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

bool gone(const qlm_mul_drv *d)
{
    return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove) || qlm_atomic_read(&d->probe_sr);
}

// A footer or metadata page read. The device layer's checked direct read
// writes its read status into the context's first four bytes before the
// completion.
struct meta_read_ctx {
    xt_u32 read_code;
    xt_u32 sid;
    void *buff;
    xt_u32 type;       // meta_type
    xt_u32 offset_4k;  // the page's index in its kind
    qlm_mul_drv *qlm_mdrv;
    mentry pba;
    maplog_vfy_ctx *ml;
};
static_assert(offsetof(meta_read_ctx, read_code) == 0);

struct raw_read_ctx_hdr {
    union mentry mentry;
    void *buff;
    void *token;
    qlm_mul_drv *qlm_mdrv;
};

// One chunk read of the map-log check. The read's request lives here: the
// device layer reads it until its submission returns, which may be after
// the read completed; the submitter and the completion each hold a
// reference and the last one frees it.
struct lp_hdr_vfy_ctx {
    raw_read_ctx_hdr raw_read_hdr;
    xt_u64 lba;   // the LBA the map log names
    maplog_vfy_ctx *ml;
    qlm_atomic_t refs;
    xt_u64 pos_entry;
    blk_ftl_io_ctx io;
    blk_ftl_gc_rd_ctx rd;
};

// Takes the buffer and the context together, so whoever drops a reference must not touch either
// afterwards. For a chunk that was not submitted, vfy_single_mlog first sets the count to 1, which
// makes this call free them at once.
void put_lp_ctx(lp_hdr_vfy_ctx *c)
{
    if (qlm_atomic_dec_return(&c->refs) != 0) return;
    if (c->raw_read_hdr.buff) qlm_mp_mem_put(c->raw_read_hdr.buff);
    qlm_free(c);
}

// Counts one read of the context back and wakes the check.
void read_back(maplog_vfy_ctx *ml, qlm_atomic_t *cnt)
{
    unsigned long fl = 0;
    // The count falls and the wake-up is sent under cb_lock. wait_reads takes the same lock once
    // after its wait, so it cannot return, and the context cannot be freed, while a completion is
    // still between the two. Nothing here may touch ml after the unlock.
    linux_spin_lock_irqsave(&ml->cb_lock, &fl);
    qlm_atomic_dec(cnt);
    linux_wake_up(&ml->wq);
    linux_spin_unlock_irqrestore(&ml->cb_lock, fl);
}

struct wait_arg {
    qlm_atomic_t *cnt;
    xt_32 above;
    qlm_mul_drv *d;
};
// A frozen drive also counts as done, otherwise a wait for completions that no longer come would
// not end.
int count_down(void *arg)
{
    auto *a = static_cast<wait_arg *>(arg);
    return qlm_atomic_read(a->cnt) <= a->above || qlm_drive_frozen(a->d);
}

// Sleeps until at most `above` reads counted in `cnt` are in flight. A
// frozen drive drops its completions: once none is running any more,
// nothing writes into the context.
void wait_reads(qlm_mul_drv *d, maplog_vfy_ctx *ml, qlm_atomic_t *cnt, xt_32 above)
{
    wait_arg a{cnt, above, d};
    // The wait wakes after a second at the latest and is repeated, so there is no overall time
    // limit: it ends when count_down holds.
    while (!qlm_thread_wait_event_timeout_us(&ml->wq, count_down, &a, 1000000)) {
    }
    if (qlm_atomic_read(cnt) > above) (void)rvn_wait_cmpl_dispatch_idle(dev_of(d));
    // The completions' last touch is under the lock.
    unsigned long fl = 0;
    linux_spin_lock_irqsave(&ml->cb_lock, &fl);
    linux_spin_unlock_irqrestore(&ml->cb_lock, fl);
}

// Counts one error of the block being checked, under the context's lock:
// completions count theirs too.
void ml_error(qlm_mul_drv *d, maplog_vfy_ctx *ml, xt_u64 lba, xt_u32 loc)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    unsigned long fl = 0;
    linux_spin_lock_irqsave(&ml->cb_lock, &fl);
    v->err_per_blk++;
    v->last_err_lba = lba;
    v->last_err_blk = ml->sid;
    v->last_err_loc = loc;
    cross_check_tool_error(d, loc);
    linux_spin_unlock_irqrestore(&ml->cb_lock, fl);
}

// Completion of the footer read. On success the page's buffer becomes ml->footer and
// reset_maplog_vfy_ctx frees it later; on failure it is freed here and ml->footer stays null,
// which is how init_maplog_vfy_ctx learns of it. Either is settled before read_back lets the
// waiting thread go on.
qlmError footer_read_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<meta_read_ctx *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    maplog_vfy_ctx *ml = c->ml;
    if (status == NO_ERROR && c->buff) {
        ml->footer = static_cast<qlm_footer_t *>(c->buff);
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sid: %d, mlog_start: 0x%llx\n", "footer_read_cb", (int)c->sid,
                (unsigned long long)ml->footer->mlog_start);
    } else {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, ctx: %p, errCode: %d\n", "footer_read_cb", context, (int)status);
        qlm_free(c->buff);
    }
    read_back(ml, &ml->footer_read_smt);
    qlm_free(c);
    return NO_ERROR;
}

// Completion of one map-log, CLEN or offset page. It copies the page to its slot in the array,
// steps that kind's counter and frees its own buffer. These reads are issued one at a time, so the
// counter takes no lock.
qlmError maplog_read_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<meta_read_ctx *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    maplog_vfy_ctx *ml = c->ml;
    if (status == NO_ERROR) {
        auto *arr = static_cast<xt_u8 *>(get_vfy_mm(ml, (meta_type)c->type));
        // Indexed by meta_type, so the order here must match the enum. The range tests come before
        // the copy: a page past the array is reported instead of being written.
        const xt_u32 pages[META_KINDS] = {ml->mlog_4k, ml->clen_4k, ml->offset_4k};
        if (arr && c->type < META_KINDS && c->offset_4k < pages[c->type]) {
            std::memcpy(arr + (xt_u64)c->offset_4k * BLK_META_UNIT, c->buff, BLK_META_UNIT);
        } else {
            ml_error(d, ml, ~0ull, VFY_LOC_META_READ);
        }
    } else {
        // The page stays absent (0xFF: no entries) and the block is reported.
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, ctx: %p, errCode: %d\n", "maplog_read_cb", context, (int)status);
        ml_error(d, ml, ~0ull, VFY_LOC_META_READ);
    }
    // The next page goes to the next index whether this one read or not.
    (void)inc_vfy_mm_4k(ml, (meta_type)c->type);
    qlm_free(c->buff);
    read_back(ml, &ml->footer_read_smt);
    qlm_free(c);
    return NO_ERROR;
}

// Completion of one chunk read: compares the LBA in the stored header with the one the map log
// gave. It may run while the checking thread is still submitting more reads.
qlmError lp_hdr_vfy_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<lp_hdr_vfy_ctx *>(context);
    qlm_mul_drv *d = c->raw_read_hdr.qlm_mdrv;
    maplog_vfy_ctx *ml = c->ml;
    xt_u64 lp = 0;
    // The header's second 8 bytes hold the LBA under CHUNK_LBA_MASK. They are copied whatever the
    // status, but compared on success alone.
    std::memcpy(&lp, static_cast<const xt_u8 *>(c->raw_read_hdr.buff) + 8, 8);
    if (status == NO_ERROR && (lp & CHUNK_LBA_MASK) != (c->lba & CHUNK_LBA_MASK)) {
        const mentry e = c->raw_read_hdr.mentry;
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, mentry: <0x%llx, %d, %d>, maplog lba: 0x%llx, lp_lba: 0x%llx\n",
                "lp_hdr_vfy_cb", (unsigned long long)e.pba, (int)e.ep_idx, (int)e.ccp_off,
                (unsigned long long)c->lba, (unsigned long long)lp);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba 0x%llx names block %u at 0x%llx, whose chunk holds lba 0x%llx\n",
                "mdate_vfy_maplog", (unsigned long long)c->lba, ml->sid, (unsigned long long)e.pba,
                (unsigned long long)(lp & CHUNK_LBA_MASK));
        ml_error(d, ml, c->lba, VFY_LOC_ML_LBA);
    } else if (status != NO_ERROR) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, RVN error code: %d\n", "lp_hdr_vfy_cb", (int)status);
        ml_error(d, ml, c->lba, VFY_LOC_ML_READ);
    }
    xt_u32 cnt = 0;
    if (c->raw_read_hdr.token) (void)qlm_split_token_release(d->dev_handle, c->raw_read_hdr.token, &cnt);
    c->raw_read_hdr.token = nullptr;
    // ml may be freed once the count is back, so this comes after the last ml_error; put_lp_ctx
    // below needs just the context itself.
    read_back(ml, &ml->ost_raw_read_cnt);
    put_lp_ctx(c);
    return NO_ERROR;
}

// The unit `n` units after `u` in its block's write order.
mentry unit_after(qlm_mul_drv *d, mentry u, xt_u32 n)
{
    mentry r = u;
    xt_u64 next = 0;
    if (n && fm_meta_unit_after(d, u.pba, n, &next) == NO_ERROR)
        r.pba = next & PBA_NONE;
    else if (n)
        r.pba = PBA_NONE;
    return r;
}

// Rounds up: 0 bytes need 0 pages, 1 byte or a full BLK_META_UNIT needs 1, one byte more needs 2.
xt_u32 pages_of(xt_u64 bytes) { return (xt_u32)((bytes + BLK_META_UNIT - 1) / BLK_META_UNIT); }

void *alloc_pages(xt_u32 pages)
{
    if (!pages) return nullptr;
    void *p = qlm_vmalloc((xt_u64)pages * BLK_META_UNIT);
    // Filled with 0xFF so that a page whose read fails is seen as map entries of ~0, where
    // verify_maplog stops, not as entries for LBA 0.
    if (p) std::memset(p, 0xFF, (xt_u64)pages * BLK_META_UNIT);
    return p;
}

}  // namespace

void *get_vfy_mm(maplog_vfy_ctx *ml, meta_type type)
{
    switch (type) {
    case MLOG: return ml->vfy_mm.mlog;
    case CLEN: return ml->vfy_mm.clen;
    case OFFSET: return ml->vfy_mm.offset;
    default: return nullptr;
    }
}

// The number of pages of this kind already dealt with, which is also the index of the next one.
// The footer has no counter; meta_data_read_sync uses 0 for it.
xt_u32 get_vfy_mm_4k(maplog_vfy_ctx *ml, meta_type type)
{
    switch (type) {
    case MLOG: return ml->mlog_ap;
    case CLEN: return ml->clen_ap;
    case OFFSET: return ml->offset_ap;
    default: return ~0u;
    }
}

qlmError inc_vfy_mm_4k(maplog_vfy_ctx *ml, meta_type type)
{
    switch (type) {
    case MLOG: ml->mlog_ap++; return NO_ERROR;
    case CLEN: ml->clen_ap++; return NO_ERROR;
    case OFFSET: ml->offset_ap++; return NO_ERROR;
    default: return ERROR_ASSERT;
    }
}

// Frees what one block's check gathered and leaves the context as new_ml_ctx made it, ready for
// the next block. No read may be in flight, since completions write into these arrays and take
// this lock.
void reset_maplog_vfy_ctx(maplog_vfy_ctx *ml)
{
    if (!ml) return;
    qlm_free(ml->footer);
    qlm_vfree(ml->vfy_mm.mlog);
    qlm_vfree(ml->vfy_mm.clen);
    qlm_vfree(ml->vfy_mm.offset);
    linux_destroy_waitqueue_head(&ml->wq);
    std::memset(ml, 0, sizeof *ml);
    linux_init_waitqueue_head(&ml->wq);
    __linux_spin_lock_init(&ml->cb_lock);
}

// Reads one metadata page and waits for it. NO_ERROR says that the read was submitted and waited
// for, not that the page is good: a failed footer read leaves ml->footer null, and another page's
// failure is counted by maplog_read_cb. From a successful submission on, the callback owns both c
// and buf.
qlmError meta_data_read_sync(qlm_mul_drv *d, xt_u32 blk, mentry loc, meta_type type)
{
    maplog_vfy_ctx *ml = d->g_mdata_vfy->ml_vfy_ctx;
    auto *c = static_cast<meta_read_ctx *>(qlm_malloc(sizeof(meta_read_ctx)));
    void *buf = qlm_malloc(BLK_META_UNIT);
    if (!c || !buf) {
        qlm_free(c);
        qlm_free(buf);
        return ERROR_MALLOC;
    }
    std::memset(c, 0, sizeof *c);
    std::memset(buf, 0, BLK_META_UNIT);
    c->sid = blk;
    c->buff = buf;
    c->type = type;
    c->offset_4k = type == FOOTER ? 0 : get_vfy_mm_4k(ml, type);
    c->qlm_mdrv = d;
    c->pba = loc;
    c->ml = ml;
    rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, sid: %d, pba: 0x%llx, type: %d\n", "meta_data_read_sync", (int)blk,
            (unsigned long long)loc.pba, (int)type);
    rvn_callback_t cb = type == FOOTER ? footer_read_cb : maplog_read_cb;
    qlm_atomic_inc(&ml->footer_read_smt);
    qlmError rc = ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    for (xt_u32 i = 0; i < kMetaTries && !gone(d); i++) {
        if (blk_ftl_direct_read(dev_of(d), buf, loc.pba, 1, RAID_CRC_CHECK, 0, cb, CP_BLK_FTL_DIRECT_READ, c) == 0) {
            rc = NO_ERROR;
            break;
        }
        qlm_usleep(10);
    }
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&ml->footer_read_smt);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, sid: %d, pba: 0x%llx, type: %d, not submitted\n",
                "meta_data_read_sync", (int)blk, (unsigned long long)loc.pba, (int)type);
        qlm_free(buf);
        qlm_free(c);
        return rc;
    }
    rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, submit read OK\n", "meta_data_read_sync");
    wait_reads(d, ml, &ml->footer_read_smt, 0);
    return rc;
}

// Prepares ml for one block: reads and checks the footer, works out where the three metadata kinds
// lie, and makes their arrays. After a failure the block's error is already counted and
// mdata_vfy_maplog_block goes straight to the clean-up.
qlmError init_maplog_vfy_ctx(qlm_mul_drv *d, xt_u32 blk)
{
    const char *fn = "init_maplog_vfy_ctx";
    maplog_vfy_ctx *ml = d->g_mdata_vfy->ml_vfy_ctx;
    ml->sid = blk;
    mentry fpba;
    fpba.data = d->gpmem_id->param_nps[blk].footer_pba;
    const qlmError rc = meta_data_read_sync(d, blk, fpba, FOOTER);
    const char *why = nullptr;
    if (rc != NO_ERROR || !ml->footer || fm_check_footer(ml->footer, &why) != NO_ERROR) {
        // The footer is not used: the block is reported and not checked.
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, sid: %d, footer at 0x%llx does not read as one (%d, %s)\n", fn,
                (int)blk, (unsigned long long)fpba.pba, (int)rc, why ? why : "no page");
        ml_error(d, ml, ~0ull, ml->footer ? VFY_LOC_FOOTER_PLACE : VFY_LOC_META_READ);
        return ERROR_ASSERT;
    }
    const qlm_footer_t *f = ml->footer;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, read done, mlog_start: 0x%llx, <%d, %d>, b2n_num: %d\n", fn,
            (unsigned long long)f->mlog_start, (int)f->mlog_sz, (int)f->clen_sz, (int)f->total_b2n);
    ml->mlog_start.data = f->mlog_start;
    ml->mlog_start.nr_extra_lba = 0;
    ml->mlog_4k = pages_of(f->mlog_sz);
    // The kinds lie one after the other in write order: map log, CLEN, offset table, footer. With
    // 3, 1 and 2 pages, CLEN starts 3 units after the map log's start, the offset table 4 units
    // after it, and the footer is expected at 6.
    ml->clen_start = unit_after(d, ml->mlog_start, ml->mlog_4k);
    ml->clen_4k = pages_of(f->clen_sz);
    ml->offset_start = unit_after(d, ml->clen_start, ml->clen_4k);
    ml->offset_4k = pages_of((xt_u64)get_maplog_entry_size(d, OFFSET) * f->total_b2n);
    const mentry expected = unit_after(d, ml->offset_start, ml->offset_4k);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sid: %d, clen PBA: 0x%llx, off PBA: 0x%llx, <%d, %d, %d>, b2n: <%d, %d>\n",
            fn, (int)blk, (unsigned long long)ml->clen_start.pba, (unsigned long long)ml->offset_start.pba,
            (int)ml->mlog_4k, (int)ml->clen_4k, (int)ml->offset_4k, (int)f->total_b2n,
            (int)rvn_num_valid_b2n(dev_of(d), blk, 0));
    // A footer found elsewhere is counted, but the check goes on with the locations worked out
    // from mlog_start.
    if ((expected.pba & PBA36) != (fpba.pba & PBA36)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, <0x%llx, 0x%llx>\n", fn, (unsigned long long)expected.pba,
                (unsigned long long)fpba.pba);
        ml_error(d, ml, ~0ull, VFY_LOC_FOOTER_PLACE);
    }
    ml->vfy_mm.mlog = static_cast<mlog_entry *>(alloc_pages(ml->mlog_4k));
    ml->vfy_mm.clen = static_cast<xt_u8 *>(alloc_pages(ml->clen_4k));
    ml->vfy_mm.offset = static_cast<mlog_cl_offset *>(alloc_pages(ml->offset_4k));
    if ((ml->mlog_4k && !ml->vfy_mm.mlog) || (ml->clen_4k && !ml->vfy_mm.clen) ||
        (ml->offset_4k && !ml->vfy_mm.offset)) {
        ml_error(d, ml, ~0ull, VFY_LOC_META_READ);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

// Pages of one kind must be read in ascending order: unit_after gives the location from i while
// the array slot comes from the kind's own counter, and the two have to stay equal.
void read_all_meta(qlm_mul_drv *d)
{
    maplog_vfy_ctx *ml = d->g_mdata_vfy->ml_vfy_ctx;
    const struct {
        meta_type type;
        const char *what;
        mentry start;
        xt_u32 pages;
    } kinds[] = {{MLOG, "%s, mlog_4k: %d\n", ml->mlog_start, ml->mlog_4k},
                 {CLEN, "%s, clen_4k: %d\n", ml->clen_start, ml->clen_4k},
                 {OFFSET, "%s, offset_4k: %d\n", ml->offset_start, ml->offset_4k}};
    for (const auto &k : kinds) {
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, k.what, "read_all_meta", (int)k.pages);
        for (xt_u32 i = 0; i < k.pages && !gone(d); i++) {
            if (meta_data_read_sync(d, ml->sid, unit_after(d, k.start, i), k.type) != NO_ERROR) {
                ml_error(d, ml, ~0ull, VFY_LOC_META_READ);
                // Later pages go where they belong all the same.
                (void)inc_vfy_mm_4k(ml, k.type);
            }
        }
    }
}

// Submits the read described by a lp_hdr_vfy_ctx. It leaves the reference count, the token and the
// in-flight count to vfy_single_mlog, which undoes them on ERROR_ASSERT, the one failure code
// given back.
qlmError issue_raw_data_read(qlm_mul_drv *d, rvn_callback_t cb, void *ctx)
{
    auto *c = static_cast<lp_hdr_vfy_ctx *>(ctx);
    // A one-block read of the chunk as stored, its header first.
    c->rd.bitmap[0] = 1;
    c->rd.total_valid_lba = 1;
    c->pos_entry = c->raw_read_hdr.mentry.data;
    blk_ftl_io_ctx &io = c->io;
    io.stream = COLD_STREAM0;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.host_addr = c->raw_read_hdr.token;
    io.cb = cb;
    io.context = c;
    io.gc_rd_ctx = &c->rd;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&c->pos_entry);
    io.pos_ctx.io_mode.comp_stream = 1;
    if (qlm_drive_frozen(d)) return ERROR_ASSERT;
    qlmError rc = rvn_submit_read(&io);
    // tries starts at 1 for the submission above, so the read is given up after 10000 busy
    // answers, about 10 seconds of sleeping. A drive that freezes meanwhile ends the loop with rc
    // still busy, which falls through to the error return.
    for (xt_u32 tries = 1; qlm_submit_busy(rc) && !qlm_drive_frozen(d); tries++) {
        if (tries >= kRawTries) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, timeoue, mentry: 0x%llx\n", "issue_raw_data_read",
                    (unsigned long long)c->pos_entry);
            return ERROR_ASSERT;
        }
        qlm_msleep(1);
        rc = rvn_submit_read(&io);
    }
    if (rc == NO_ERROR) return NO_ERROR;
    rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, error: %d, mentry: 0x%llx\n", "issue_raw_data_read", (int)rc,
            (unsigned long long)c->pos_entry);
    return ERROR_ASSERT;
}

// Checks one map-log entry, which stands for a run of consecutive LBAs stored as consecutive
// chunks: one read is issued per block of the run and lp_hdr_vfy_cb does the comparing. clen is
// the index of the run's first byte in the CLEN log.
void vfy_single_mlog(qlm_mul_drv *d, const mlog_entry *ent, xt_u32 clen)
{
    const char *fn = "vfy_single_mlog";
    maplog_vfy_ctx *ml = d->g_mdata_vfy->ml_vfy_ctx;
    mentry loc;
    loc.data = ent->map_entry;
    const xt_u32 blocks = (xt_u32)loc.nr_extra_lba + 1;
    // The run's last LBA must fit in 64 bits: with 4 blocks, a first LBA above ~0 - 3 would wrap
    // round to 0.
    if (ent->lba > ~0ull - (blocks - 1)) return;
    const xt_u32 clen_bytes = ml->clen_4k * BLK_META_UNIT;
    loc.nr_extra_lba = 0;
    for (xt_u32 k = 0; k < blocks && !gone(d); k++) {
        const xt_u64 lba = ent->lba + k;
        // The first block's location and length come from the entry itself; later ones are stepped
        // to. With clen 40 and a run of 3, k = 1 takes its chunk's length from byte 41 and k = 2
        // from byte 42.
        if (k) {
            // The CLEN log holds a byte for the run's first block too.
            const xt_u32 at = clen + k;
            if (at >= clen_bytes) return;
            qlmError st = NO_ERROR;
            loc = chunk_after(dev_of(d), loc, ml->vfy_mm.clen[at], &st);
            if (st != NO_ERROR || rvn_pba2sbid(dev_of(d), loc.pba) != ml->sid) {
                rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, lba: 0x%llx, mentry: 0x%llx\n", fn, (unsigned long long)lba,
                        (unsigned long long)loc.data);
                ml_error(d, ml, lba, VFY_LOC_ML_ISSUE);
                return;
            }
        }
        auto *c = static_cast<lp_hdr_vfy_ctx *>(qlm_malloc(sizeof(lp_hdr_vfy_ctx)));
        void *buf = qlm_mp_size_get(d->mp_mgr, MDATA_VFY_BUF_BYTES);
        if (!c || !buf) {
            qlm_free(c);
            if (buf) qlm_mp_mem_put(buf);
            ml_error(d, ml, lba, VFY_LOC_ML_ISSUE);
            continue;
        }
        std::memset(c, 0, sizeof *c);
        std::memset(buf, 0, MDATA_VFY_BUF_BYTES);
        c->raw_read_hdr = {loc, buf, nullptr, d};
        c->lba = lba;
        c->ml = ml;
        // One reference for the completion and one for this thread, set before the submission
        // because the completion may drop its own at once.
        qlm_atomic_set(&c->refs, 2);
        void *list[2] = {buf, static_cast<xt_u8 *>(buf) + fm_stored_bytes(loc.comp_len)};
        if (qlm_user_set_pagelist(d->dev_handle, list, &c->raw_read_hdr.token, 1, 2, 0) != 0) {
            c->raw_read_hdr.token = nullptr;
            qlm_atomic_set(&c->refs, 1);
            put_lp_ctx(c);
            ml_error(d, ml, lba, VFY_LOC_ML_ISSUE);
            continue;
        }
        wait_reads(d, ml, &ml->ost_raw_read_cnt, kRawInFlight - 1);
        // Counted before the submission: the completion may come first.
        qlm_atomic_inc(&ml->ost_raw_read_cnt);
        if (issue_raw_data_read(d, lp_hdr_vfy_cb, c) == NO_ERROR) {
            rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, issue success, lba: 0x%llx, mentry: 0x%llx\n", fn,
                    (unsigned long long)lba, (unsigned long long)loc.data);
            // The completion may have dropped its reference already, so c can go with this call;
            // the log line above uses the local copies.
            put_lp_ctx(c);
            continue;
        }
        // No completion follows a failed submission, so its work is done here: the count, the
        // token and its reference. Setting the count to 1 drops the completion's share and lets
        // put_lp_ctx free the context.
        qlm_atomic_dec(&ml->ost_raw_read_cnt);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, lba: 0x%llx, mentry: 0x%llx\n", fn, (unsigned long long)lba,
                (unsigned long long)loc.data);
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d->dev_handle, c->raw_read_hdr.token, &cnt);
        qlm_atomic_set(&c->refs, 1);
        put_lp_ctx(c);
        ml_error(d, ml, lba, VFY_LOC_ML_ISSUE);
    }
}

// Walks the block's map log one b2n at a time. The offset table gives a b2n's first map-log entry
// and CLEN index; vfy_single_mlog issues the reads for an entry, and their results come in through
// lp_hdr_vfy_cb.
void verify_maplog(qlm_mul_drv *d)
{
    const char *fn = "verify_maplog";
    maplog_vfy_ctx *ml = d->g_mdata_vfy->ml_vfy_ctx;
    const qlm_footer_t *f = ml->footer;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sid: %d\n", fn, (int)ml->sid);
    const xt_u32 nb2n = f->total_b2n < ml->offset_4k * kOffPerPage ? f->total_b2n : ml->offset_4k * kOffPerPage;
    const xt_u32 mlog_n = ml->mlog_4k * kMlogPerPage;
    for (xt_u32 b = 0; b < nb2n && !gone(d); b++) {
        const mlog_cl_offset o = ml->vfy_mm.offset[b];
        if (o.ml_offset == MLOG_NO_OFFSET) {
            rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, b2n: %d, is padded b2n\n", fn, (int)b);
            continue;
        }
        const xt_u32 esz = get_maplog_entry_size(d, MLOG);
        // Offsets are in bytes and must fall on an entry. With 16-byte entries, 48 is entry 3 and
        // 50 is reported, the b2n being left out.
        if (o.ml_offset % esz) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, b2n: %d, offset: <%d, %d>\n", fn, (int)b, (int)o.ml_offset,
                    (int)esz);
            ml_error(d, ml, ~0ull, VFY_LOC_ML_OFFSET);
            continue;
        }
        const xt_u32 start = o.ml_offset / esz;
        // A b2n ends where the next one that is not padded begins, and the last at the footer's
        // sizes. With entry indexes 0, none and 3, b2n 0 covers entries 0 to 2. end_clen serves
        // the log line alone.
        xt_u32 end = f->mlog_sz / esz, end_clen = f->clen_sz;
        for (xt_u32 n = b + 1; n < nb2n; n++) {
            const mlog_cl_offset &x = ml->vfy_mm.offset[n];
            if (x.ml_offset == MLOG_NO_OFFSET) continue;
            end = x.ml_offset / esz;
            end_clen = x.cl_offset;
            break;
        }
        xt_u32 clen = o.cl_offset;
        rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, parse b2n: %d, idx: <%d, %d>, end_idx: <%d, %d>\n", fn, (int)b,
                (int)start, (int)clen, (int)end, (int)end_clen);
        // end comes from metadata that may be bad; mlog_n keeps i inside the array.
        for (xt_u32 i = start; i < end && i < mlog_n && !gone(d); i++) {
            const mlog_entry e = ml->vfy_mm.mlog[i];
            rvn_log(dev_of(d), BLK_SYS, PL_LOG, "mlog_idx: %d, mlog: <0x%llx, 0x%llx>\n", (int)i,
                    (unsigned long long)e.lba, (unsigned long long)e.map_entry);
            if (e.map_entry == MLOG_PAD_MAP_ENTRY || e.map_entry == ~0ull) {
                rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s, b2n: %d, hit next padded b2n\n", fn, (int)b);
                break;
            }
            vfy_single_mlog(d, &e, clen);
            mentry m;
            m.data = e.map_entry;
            // Moves past the run even if vfy_single_mlog gave it up early, as the next entry's
            // bytes follow: runs of 3 and 1 take clen from 40 to 43 and then 44.
            clen += (xt_u32)m.nr_extra_lba + 1;
        }
    }
    // The caller reads the error count and then frees or resets ml, so the last completion must be
    // in first.
    wait_reads(d, ml, &ml->ost_raw_read_cnt, 0);
}

namespace {

maplog_vfy_ctx *new_ml_ctx()
{
    auto *ml = static_cast<maplog_vfy_ctx *>(qlm_malloc(sizeof(maplog_vfy_ctx)));
    if (!ml) return nullptr;
    std::memset(ml, 0, sizeof *ml);
    linux_init_waitqueue_head(&ml->wq);
    __linux_spin_lock_init(&ml->cb_lock);
    return ml;
}

void free_ml_ctx(maplog_vfy_ctx *ml)
{
    reset_maplog_vfy_ctx(ml);
    // reset_maplog_vfy_ctx leaves a freshly set up queue head behind, so it is taken down once
    // more.
    linux_destroy_waitqueue_head(&ml->wq);
    qlm_free(ml);
}

}  // namespace

// Checks the sealed user blocks and returns ERROR_ASSERT if errors were found in this run. Without
// a block table or verify state nothing is checked and the result is NO_ERROR.
qlmError mdate_vfy_maplog(qlm_mul_drv *d)
{
    const char *fn = "mdate_vfy_maplog";
    if (!d->gpmem_id || mdata_vfy_init(d) != NO_ERROR) return NO_ERROR;
    mdata_vfy_t *v = d->g_mdata_vfy;
    // Held in v for the whole scan, so mdata_vfy_maplog_block finds it, resets it after its block
    // and leaves the freeing to this function.
    if (!(v->ml_vfy_ctx = new_ml_ctx())) return ERROR_MALLOC;
    v->err_found = 0;
    v->err_per_blk = 0;
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 limit = d->fast_cycle_mode ? 57 : d->num_block + 2;
    for (xt_u32 b = 0; b < limit && b < MIM_MAX_MEM_ID && !gone(d); b++) {
        if (qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE || !is_user_stream(t->ps.param[b].stream)) continue;
        if (t->ps.param[b].dst_gc) {
            // Known to disagree with its data since a disaster recovery: GC
            // empties it by the map, its map log is used by nobody.
            rvn_log(dev_of(d), BLK_SYS, PL_WNT, "%s, block %d: metadata known bad, left to GC\n", fn, (int)b);
            continue;
        }
        const xt_u32 n = mdata_vfy_maplog_block(d, b);
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, block %d done, error in block: %d, total error so far: %d\n", fn,
                (int)b, (int)n, (int)v->err_found);
        v->err_per_blk = 0;
    }
    free_ml_ctx(v->ml_vfy_ctx);
    v->ml_vfy_ctx = nullptr;
    return v->err_found ? ERROR_ASSERT : NO_ERROR;
}

// Checks one block and returns its error count. It can be called by itself or from the scan of
// mdate_vfy_maplog. 0 is also returned when the check could not start, so it does not prove that
// the block was read.
xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *d, xt_u32 sbid)
{
    if (mdata_vfy_init(d) != NO_ERROR || !d->gpmem_id || sbid >= MIM_MAX_MEM_ID) return 0;
    mdata_vfy_t *v = d->g_mdata_vfy;
    const bool own = !v->ml_vfy_ctx;
    if (own && !(v->ml_vfy_ctx = new_ml_ctx())) return 0;
    v->err_per_blk = 0;
    if (init_maplog_vfy_ctx(d, sbid) == NO_ERROR) {
        read_all_meta(d);
        verify_maplog(d);
    }
    const xt_u32 n = v->err_per_blk;
    if (own) {
        free_ml_ctx(v->ml_vfy_ctx);
        v->ml_vfy_ctx = nullptr;
    } else {
        reset_maplog_vfy_ctx(v->ml_vfy_ctx);
    }
    return n;
}
