// The metadata cross-checker. It only reads: chunk reads go through the
// one-block read path (the chunk as stored, header first), the map is read
// through its lookups, and sealed blocks' map logs through the map-log
// scanner. Each finding is logged with its location number and, where one
// exists, the LBA and the block it concerns.
#include "meta_data_verify.h"

#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "maplog_scanner.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 kRetryTries = 9999;       // reads refused for a busy device
constexpr xt_u64 kProgressNs = 10000000000ull;
constexpr xt_u64 kWaitSliceUs = 1000000;   // a wait for reads re-checks the drive this often

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool down(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }
xt_u32 read_bytes(mentry e) { return e.comp_len == CHUNK_CLEN_RAW ? MDATA_VFY_BUF_BYTES : 16u * e.comp_len; }
bool busy_refusal(qlmError rc) { return rc == 129 || rc == 130; }
xt_u32 sbid_of(const qlm_mul_drv *d, xt_u64 e)
{
    mentry m;
    m.data = e;
    return rvn_pba2sbid(dev_of(d), m.pba);
}

// What a completed chunk read is compared with: the map scan records the
// header's LBA in its batch record; the map-log check compares at once.
enum read_kind { READ_SCAN = 0, READ_MAPLOG = 1 };

// A chunk read in flight. The device layer still uses the request after a
// completion that may already have run, so the submitter and the completion
// each hold a reference and the last one frees it.
struct vfy_read {
    qlm_atomic_t refs;
    blk_ftl_io_ctx io;
    blk_ftl_gc_rd_ctx rd;
    xt_u64 run;            // the map entry as a run of one
    void *token;
    void *buf;
    xt_u32 own_buf;        // the buffer is the read's own (map-log check)
    xt_u32 kind;
    xt_u32 index;          // batch record (map scan)
    xt_u64 lba;            // the LBA expected in the header
    xt_u32 sbid;
    rvn_callback_t user_cb;
    mdata_vfy_t *v;
};

int reads_done(void *arg)
{
    auto *v = static_cast<mdata_vfy_t *>(arg);
    return qlm_atomic_read(&v->submit_and_receive) == 0 || down(v->qlm_mdrv);
}

// Until every read issued has completed; a frozen drive may never complete
// them, so the wait gives up then (the reads own their records).
void wait_reads(mdata_vfy_t *v)
{
    while (!qlm_thread_wait_event_timeout_us(&v->reads_wait, reads_done, v, kWaitSliceUs)) {
    }
}

void note_error(mdata_vfy_t *v, xt_u64 lba, xt_u32 sbid, xt_u32 loc)
{
    v->last_err_lba = lba;
    v->last_err_blk = sbid;
    v->last_err_loc = loc;
}

void put_read(vfy_read *r)
{
    if (qlm_atomic_dec_return(&r->refs) != 0) return;
    xt_u32 cnt = 0;
    if (r->token) (void)qlm_split_token_release(r->v->qlm_mdrv->dev_handle, r->token, &cnt);
    if (r->own_buf) qlm_mp_mem_put(r->buf);
    qlm_free(r);
}

// The completion's end: the read no longer counts as in flight.
void finish_read(vfy_read *r)
{
    mdata_vfy_t *v = r->v;
    put_read(r);
    qlm_atomic_dec(&v->submit_and_receive);
    linux_wake_up(&v->reads_wait);
}

qlmError scan_read_cb(qlmError, void *ctx, xt_u32)
{
    auto *r = static_cast<vfy_read *>(ctx);
    mdata_vfy_t *v = r->v;
    qlm_mul_drv *d = v->qlm_mdrv;
    const auto *rec = static_cast<const chunk_record *>(r->buf);
    mdata_vfy_lba_info_t &info = v->lba_info[r->index];
    mentry e;
    e.data = r->run;
    if ((rec->hdr & 0xFFFFFFu) == CHUNK_SIGNATURE) {
        info.lba = (lba_t)rec->lp;
        if (chunk_lba(rec) != (r->lba & CHUNK_LBA_MASK)) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba mismatchl2p-lba=%llxh header-lba=%llxh, index=%xh\n",
                    "mdata_vfy_reverse_lba_cb", (unsigned long long)r->lba, (unsigned long long)chunk_lba(rec),
                    r->index);
            note_error(v, r->lba, r->sbid, VFY_LOC_HEADER_LBA);
            cross_check_tool_error(d, VFY_LOC_HEADER_LBA);
        }
    } else {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "%s: CCP header is wrong lba=%llxh pba=%llxh ep_idx=%u ccp_off=%xh from map, header sig %xh checking idx=%xh\n",
                "mdata_vfy_reverse_lba_cb", (unsigned long long)r->lba, (unsigned long long)e.pba, (unsigned)e.ep_idx,
                (unsigned)e.ccp_off, (unsigned)(rec->hdr & 0xFFFFFFu), r->index);
        note_error(v, r->lba, r->sbid, VFY_LOC_NO_HEADER);
        cross_check_tool_error(d, VFY_LOC_NO_HEADER);
    }
    if (r->user_cb) (void)r->user_cb(NO_ERROR, r, r->index);
    finish_read(r);
    return NO_ERROR;
}

qlmError maplog_read_cb(qlmError status, void *ctx, xt_u32)
{
    auto *r = static_cast<vfy_read *>(ctx);
    mdata_vfy_t *v = r->v;
    qlm_mul_drv *d = v->qlm_mdrv;
    const auto *rec = static_cast<const chunk_record *>(r->buf);
    mentry e;
    e.data = r->run;
    if (status != NO_ERROR) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, RVN error code: %d\n", "lp_hdr_vfy_cb", (int)status);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba 0x%llx of block %u: its chunk at 0x%llx did not read (%d)\n",
                "mdate_vfy_maplog", (unsigned long long)r->lba, r->sbid, (unsigned long long)e.pba, (int)status);
        v->err_per_blk++;
        note_error(v, r->lba, r->sbid, VFY_LOC_ML_READ_FAIL);
        cross_check_tool_error(d, VFY_LOC_ML_READ_FAIL);
    } else if (chunk_lba(rec) != (r->lba & CHUNK_LBA_MASK)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, mentry: <0x%llx, %d, %d>, maplog lba: 0x%llx, lp_lba: 0x%llx\n",
                "lp_hdr_vfy_cb", (unsigned long long)e.pba, (int)e.ep_idx, (int)e.ccp_off, (unsigned long long)r->lba,
                (unsigned long long)rec->lp);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "%s: block %u: the map log names lba 0x%llx at 0x%llx, the chunk there holds lba 0x%llx\n",
                "mdate_vfy_maplog", r->sbid, (unsigned long long)r->lba, (unsigned long long)e.pba,
                (unsigned long long)chunk_lba(rec));
        v->err_per_blk++;
        note_error(v, r->lba, r->sbid, VFY_LOC_ML_LBA);
        cross_check_tool_error(d, VFY_LOC_ML_LBA);
    }
    finish_read(r);
    return NO_ERROR;
}

// Issues one chunk read; the caller has counted it in submit_and_receive.
// 0, or the location of the error (the read is then freed and uncounted).
xt_u32 issue_chunk_read(mdata_vfy_t *v, vfy_read *r)
{
    qlm_mul_drv *d = v->qlm_mdrv;
    mentry e;
    e.data = r->run;
    void *list[2] = {r->buf, static_cast<xt_u8 *>(r->buf) + read_bytes(e)};
    if (qlm_user_set_pagelist(d->dev_handle, list, &r->io.host_addr, 1, 2, 0) != 0) return VFY_LOC_READ_REFUSED;
    r->token = r->io.host_addr;
    r->rd.bitmap[0] = 1;
    r->rd.total_valid_lba = 1;
    blk_ftl_io_ctx &io = r->io;
    io.lba = r->lba;
    io.stream = COLD_STREAM0;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.cb = r->kind == READ_SCAN ? scan_read_cb : maplog_read_cb;
    io.context = r;
    io.gc_rd_ctx = &r->rd;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&r->run);
    io.pos_ctx.io_mode.comp_stream = 1;
    for (xt_u32 tries = 0;; tries++) {
        if (down(d)) return VFY_LOC_READ_REFUSED;
        const qlmError rc = rvn_submit_read(&io);
        if (rc == NO_ERROR) return 0;
        if (!busy_refusal(rc)) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s err %x\n", "mdata_vfy_reverse_lba", (unsigned)rc);
            return VFY_LOC_READ_REFUSED;
        }
        if (tries >= kRetryTries) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Cannot submit command to RVN with error %xh\n",
                    "mdata_vfy_reverse_lba", (unsigned)rc);
            return VFY_LOC_READ_RETRIES;
        }
        qlm_msleep(1);
    }
}

// Counts and submits `r`; on a refusal everything is taken back and the
// location of the error answered.
xt_u32 submit(mdata_vfy_t *v, vfy_read *r)
{
    qlm_atomic_inc(&v->submit_and_receive);
    qlm_atomic_set(&r->refs, 2);
    const xt_u32 loc = issue_chunk_read(v, r);
    if (loc) {
        // Refused: no completion comes.
        qlm_atomic_set(&r->refs, 1);
        put_read(r);
        qlm_atomic_dec(&v->submit_and_receive);
        return loc;
    }
    put_read(r);
    return 0;
}

xt_u64 scan_capacity(const qlm_mul_drv *d)
{
    xt_u64 n = d->gmap.pmaster ? d->gmap.pmaster->lba_per_drive : d->gmap.lba_per_drive;
    if (d->l2pmap_ctx && (n == 0 || d->l2pmap_ctx->virt_cap < n)) n = d->l2pmap_ctx->virt_cap;
    return n;
}

mdata_vfy_t *state_of(qlm_mul_drv *d) { return d->g_mdata_vfy; }

// Issues the reads of the batch's records, waits for them and compares.
void check_batch(qlm_mul_drv *d, mdata_vfy_t *v, xt_u32 n, xt_u32 mismatch_loc, xt_u32 issue_loc)
{
    for (xt_u32 i = 0; i < n; i++)
        if (mdata_vfy_reverse_lba(d, v->lba_info[i].lba_pba, nullptr) != NO_ERROR) cross_check_tool_error(d, issue_loc);
    wait_reads(v);
    for (xt_u32 i = 0; i < n; i++) {
        const mdata_vfy_lba_info_t &r = v->lba_info[i];
        if (r.l2p_lba == r.lba) continue;
        mentry e;
        e.data = r.lba_pba;
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "Err %s: %u-th LBA_map %llxh LBA read %llxh pba=%llxh ep_idx=%u ccp_off=%xh comp_len=%xh\n",
                "mdata_vfy_scan_l2p_table", i, (unsigned long long)r.l2p_lba, (unsigned long long)r.lba,
                (unsigned long long)e.pba, (unsigned)e.ep_idx, (unsigned)e.ccp_off, (unsigned)e.comp_len);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba 0x%x maps to block %u at 0x%llx, whose chunk holds lba 0x%x\n",
                "mdata_vfy_scan_l2p_table", r.l2p_lba, sbid_of(d, r.lba_pba), (unsigned long long)e.pba, r.lba);
        note_error(v, r.l2p_lba, sbid_of(d, r.lba_pba), mismatch_loc);
        cross_check_tool_error(d, mismatch_loc);
    }
}

}  // namespace

bool mdata_vfy_map_entry(qlm_mul_drv *d, xt_u64 lba, mentry *out)
{
    l2p_lookup_ctx c;
    qlm_memset(&c, 0, sizeof c);
    c.lba = lba;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    qlmError rc = l2p_map_lookup(d, &c, &page, 0);
    if (rc == NO_ERROR && page) rc = l2p_fill_lookup_ctx(d, &c, page, nullptr, 0);
    if (rc != NO_ERROR || !page || c.invalid != 0 || !c.rlen || !mentry_has_data(c.mentry)) return false;
    *out = c.mentry;
    out->nr_extra_lba = 0;
    return true;
}

qlmError mdata_vfy_init(qlm_mul_drv *d)
{
    if (d->g_mdata_vfy) return NO_ERROR;
    auto *v = static_cast<mdata_vfy_t *>(qlm_mp_size_get(d->mp_mgr, sizeof(mdata_vfy_t)));
    if (!v) return ERROR_MALLOC;
    qlm_memset(v, 0, sizeof *v);
    v->qlm_mdrv = d;
    v->print_cnt = 16;
    linux_init_waitqueue_head(&v->reads_wait);
    for (void *&b : v->buff) {
        b = qlm_mp_size_get(d->mp_mgr, MDATA_VFY_BUF_BYTES);
        if (!b) {
            for (void *x : v->buff)
                if (x) qlm_mp_mem_put(x);
            qlm_mp_mem_put(v);
            return ERROR_MALLOC;
        }
    }
    qlm_atomic_set(&v->submit_and_receive, 0);
    d->g_mdata_vfy = v;
    return NO_ERROR;
}

void mdata_vfy_exit(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d ? d->g_mdata_vfy : nullptr;
    if (!v) return;
    // Reads a frozen drive never completed still hold their buffers.
    if (qlm_atomic_read(&v->submit_and_receive)) wait_reads(v);
    if (qlm_atomic_read(&v->submit_and_receive)) return;
    for (void *b : v->buff)
        if (b) qlm_mp_mem_put(b);
    d->g_mdata_vfy = nullptr;
    qlm_mp_mem_put(v);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s ends\n", "mdata_vfy_exit");
}

void mdata_vfy_init_buffer(qlm_mul_drv *d)
{
    mdata_vfy_t *v = state_of(d);
    if (!v) return;
    qlm_memset(v->lba_info, 0, sizeof v->lba_info);
    for (void *b : v->buff) qlm_memset(b, 0, MDATA_VFY_BUF_BYTES);
    v->lba_info_index = 0;
}

void cross_check_tool_error(qlm_mul_drv *d, xt_u32 loc)
{
    rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: cross check tool hit error at loc %d\n", "cross_check_tool_error", (int)loc);
    if (d->g_mdata_vfy) d->g_mdata_vfy->err_found++;
}

qlmError mdata_vfy_reverse_lba(qlm_mul_drv *d, xt_u64 e, rvn_callback_t cb)
{
    mdata_vfy_t *v = state_of(d);
    if (!v) return ERROR_ASSERT;
    mentry m;
    m.data = e;
    if (v->lba_info_index + 1 > MDATA_VFY_BATCH) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Read too much lba number %u \n", "mdata_vfy_reverse_lba",
                v->lba_info_index + 1);
        cross_check_tool_error(d, VFY_LOC_BATCH_FULL);
        return ERROR_ASSERT;
    }
    if (!mentry_has_data(m)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: pba %xh is invalid\n", "mdata_vfy_reverse_lba", (unsigned)m.pba);
        cross_check_tool_error(d, VFY_LOC_NO_ADDRESS);
        return ERROR_ASSERT;
    }
    auto *r = static_cast<vfy_read *>(qlm_malloc(sizeof(vfy_read)));
    if (!r) return ERROR_ASSERT;
    qlm_memset(r, 0, sizeof *r);
    r->v = v;
    r->run = e;
    r->kind = READ_SCAN;
    r->index = v->lba_info_index;
    r->buf = v->buff[r->index];
    r->lba = v->lba_info[r->index].l2p_lba;
    r->sbid = sbid_of(d, e);
    r->user_cb = cb;
    v->lba_info_index = (v->lba_info_index + 1) % MDATA_VFY_BATCH;
    const xt_u32 loc = submit(v, r);
    if (loc) {
        cross_check_tool_error(d, loc);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

void mdata_vfy_scan_l2p_table(qlm_mul_drv *d)
{
    mdata_vfy_t *v = state_of(d);
    if (!v || !d->l2pmap_ctx) return;
    v->err_found = 0;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Start scanning L2P MAP\n");
    const xt_u64 total = scan_capacity(d);
    xt_u64 last = qlm_gettimeus() * 1000;
    for (xt_u64 lba = 0; lba < total && !down(d);) {
        mdata_vfy_init_buffer(d);
        xt_u32 n = 0;
        for (; lba < total && n < MDATA_VFY_BATCH; lba++) {
            mentry e;
            if (!mdata_vfy_map_entry(d, lba, &e)) continue;
            v->lba_info[n].l2p_lba = (lba_t)lba;
            v->lba_info[n].lba_pba = e.data;
            n++;
            if (qlm_gettimeus() * 1000 - last > kProgressNs) {
                last = qlm_gettimeus() * 1000;
                rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning... lba=%llxh / %llxh, so far %d error found\n",
                        (unsigned long long)lba, (unsigned long long)total, (int)v->err_found);
            }
        }
        check_batch(d, v, n, VFY_LOC_SCAN_MISMATCH, VFY_LOC_SCAN_ISSUE);
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s: done, %d error found\n", "mdata_vfy_scan_l2p_table", (int)v->err_found);
}

qlmError mdata_vfy_scan_single_lba(qlm_mul_drv *d, xt_u64 lba)
{
    mdata_vfy_t *v = state_of(d);
    if (!v || !d->l2pmap_ctx) return NO_ERROR;
    mdata_vfy_init_buffer(d);
    mentry e;
    if (lba >= scan_capacity(d) || !mdata_vfy_map_entry(d, lba, &e)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba 0x%llx is not mapped\n", "mdata_vfy_scan_single_lba",
                (unsigned long long)lba);
        cross_check_tool_error(d, VFY_LOC_SINGLE_ISSUE);
        return NO_ERROR;
    }
    v->lba_info[0].l2p_lba = (lba_t)lba;
    v->lba_info[0].lba_pba = e.data;
    check_batch(d, v, 1, VFY_LOC_SINGLE_MISMATCH, VFY_LOC_SINGLE_ISSUE);
    return NO_ERROR;
}

xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *d, xt_u32 sbid)
{
    mdata_vfy_t *v = state_of(d);
    if (!v) return 0;
    v->err_per_blk = 0;
    qlmError rc = NO_ERROR;
    maplog_scanner *s = alloc_maplog_scanner(d, sbid, &rc);
    if (!s) {
        // A footer that does not stand where the block's sizes place it, or
        // metadata that does not read: the block's map log cannot be used.
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: block %u: its footer or map log does not read (%d)\n",
                "mdate_vfy_maplog", sbid, (int)rc);
        v->err_per_blk++;
        note_error(v, ~0ull, sbid, VFY_LOC_FOOTER_PLACE);
        cross_check_tool_error(d, rc == ERROR_FOOTER_CORRUPTED ? VFY_LOC_FOOTER_PLACE : VFY_LOC_META_READ);
        return v->err_per_blk;
    }
    for (xt_u32 end = 0; !end && !down(d);) {
        ml_scan_ret ret{};
        if ((rc = s->get_cur_mlog_entry(s, &ret)) != NO_ERROR) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: block %u: map-log entry %u does not read (%d)\n",
                    "mdate_vfy_maplog", sbid, ret.mlog_idx, (int)rc);
            v->err_per_blk++;
            note_error(v, ~0ull, sbid, VFY_LOC_META_READ);
            cross_check_tool_error(d, VFY_LOC_META_READ);
            break;
        }
        if (ret.end) break;
        mentry e;
        e.data = ret.ml_entry.map_entry;
        if (ret.ml_entry.lba != MLOG_PAD_LBA && mentry_has_data(e)) {
            auto *r = static_cast<vfy_read *>(qlm_malloc(sizeof(vfy_read)));
            void *buf = qlm_mp_size_get(d->mp_mgr, MDATA_VFY_BUF_BYTES);
            if (!r || !buf) {
                if (r) qlm_free(r);
                if (buf) qlm_mp_mem_put(buf);
                cross_check_tool_error(d, VFY_LOC_ML_ISSUE);
                break;
            }
            qlm_memset(r, 0, sizeof *r);
            qlm_memset(buf, 0, MDATA_VFY_BUF_BYTES);
            r->v = v;
            r->run = e.data;
            r->kind = READ_MAPLOG;
            r->buf = buf;
            r->own_buf = 1;
            r->lba = ret.ml_entry.lba;
            r->sbid = sbid;
            // At most a batch of reads in flight.
            while (qlm_atomic_read(&v->submit_and_receive) >= (xt_32)MDATA_VFY_BATCH && !down(d))
                (void)qlm_thread_wait_event_timeout_us(&v->reads_wait, reads_done, v, 1000);
            if (submit(v, r)) {
                rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, lba: 0x%llx, mentry: 0x%llx\n", "vfy_single_mlog",
                        (unsigned long long)ret.ml_entry.lba, (unsigned long long)e.data);
                v->err_per_blk++;
                cross_check_tool_error(d, VFY_LOC_ML_ISSUE);
            }
        }
        if ((rc = s->move_next(s, &end)) != NO_ERROR) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, ml scan fail, blk: %d, status: %d\n", "mdate_vfy_maplog",
                    (int)sbid, (int)rc);
            v->err_per_blk++;
            cross_check_tool_error(d, VFY_LOC_META_READ);
            break;
        }
    }
    wait_reads(v);
    (void)free_maplog_scanner(s);
    return v->err_per_blk;
}

qlmError mdate_vfy_maplog(qlm_mul_drv *d)
{
    mdata_vfy_t *v = state_of(d);
    if (!v || !d->gpmem_id) return NO_ERROR;
    v->err_found = 0;
    v->err_per_blk = 0;
    const xt_u32 limit = d->fast_cycle_mode ? 57 : d->num_block + 2;
    mim_mem_id_t *t = d->gpmem_id;
    for (xt_u32 b = 0; b < limit && b < MIM_MAX_MEM_ID && !down(d); b++) {
        if (qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE || !is_user_stream(t->ps.param[b].stream)) continue;
        const xt_u32 n = mdata_vfy_maplog_block(d, b);
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, block %d done, error in block: %d, total error so far: %d\n",
                "mdate_vfy_maplog", (int)b, (int)n, (int)v->err_found);
        v->err_per_blk = 0;
    }
    return v->err_found ? ERROR_ASSERT : NO_ERROR;
}
