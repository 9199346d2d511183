// Metadata cross-checker (see meta_data_verify.h): its state, its chunk
// reads, the single-LBA check, the map scan and the map-log check.
#include "meta_data_verify.h"

#include <cstring>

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

constexpr xt_u64 PBA36 = (1ull << 36) - 1;
constexpr xt_u32 SUBMIT_TRIES = 9999;
constexpr xt_u32 LOC_SINGLE_READ = 1, LOC_SINGLE_LBA = 9, LOC_BATCH_FULL = 14, LOC_NO_PBA = 15, LOC_REFUSED = 16,
                 LOC_TRIES = 17, LOC_NO_HEADER = 18, LOC_LBA = 19;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

bool busy(qlmError rc) { return rc == ERROR_WS_IS_FULL || rc == ERROR_ACT_IS_FULL; }

void release_token(qlm_mul_drv *d, mdata_vfy_cb_cntx_t *c)
{
    xt_u32 cnt = 0;
    if (c->token) (void)qlm_split_token_release(d->dev_handle, c->token, &cnt);
    c->token = nullptr;
}

qlmError mdata_vfy_reverse_lba_cb(qlmError, void *ctx, xt_u32)
{
    auto *c = static_cast<mdata_vfy_cb_cntx_t *>(ctx);
    qlm_mul_drv *d = c->qlm_mdrv;
    mdata_vfy_t *v = c->g_mdata_vfy;
    mdata_vfy_lba_info_t &r = v->lba_info[c->index];
    xt_u64 hdr = 0, lbaw = 0;
    std::memcpy(&hdr, c->host_addr, 8);
    std::memcpy(&lbaw, static_cast<const xt_u8 *>(c->host_addr) + 8, 8);
    if ((hdr & 0xFFFFFF) == CHUNK_SIGNATURE) {
        r.lba = (xt_u32)lbaw;
        if ((lbaw & QLM_NO_LBA) != r.l2p_lba) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba mismatchl2p-lba=%llxh header-lba=%llxh, index=%xh\n",
                    "mdata_vfy_reverse_lba_cb", (unsigned long long)r.l2p_lba, (unsigned long long)(lbaw & QLM_NO_LBA),
                    c->index);
            cross_check_tool_error(d, LOC_LBA);
        }
    } else {
        mentry e;
        e.data = c->pba;
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "%s: CCP header is wrong lba=%llxh pba=%llxh ep_idx=%u ccp_off=%xh from map, header sig %xh checking "
                "idx=%xh\n",
                "mdata_vfy_reverse_lba_cb", (unsigned long long)r.l2p_lba, (unsigned long long)e.pba,
                (unsigned)e.ep_idx, (unsigned)e.ccp_off, (unsigned)(hdr & 0xFFFFFF), c->index);
        cross_check_tool_error(d, LOC_NO_HEADER);
    }
    release_token(d, c);
    qlm_atomic_dec(&v->submit_and_receive);
    linux_wake_up(&v->reads_back);
    return NO_ERROR;
}

int reads_back_cond(void *arg)
{
    auto *v = static_cast<mdata_vfy_t *>(arg);
    return qlm_atomic_read(&v->submit_and_receive) == 0 || qlm_drive_frozen(v->qlm_mdrv);
}

}  // namespace

void mdata_vfy_wait_reads_back(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    if (!v) return;
    while (!qlm_thread_wait_event_timeout_us(&v->reads_back, reads_back_cond, v, 1000000)) {
    }
}

qlmError mdata_vfy_init(qlm_mul_drv *d)
{
    if (d->g_mdata_vfy) return NO_ERROR;
    auto *v = static_cast<mdata_vfy_t *>(qlm_mp_size_get(d->mp_mgr, (xt_u32)sizeof(mdata_vfy_t)));
    if (!v) return ERROR_MALLOC;
    std::memset(v, 0, sizeof *v);
    v->qlm_mdrv = d;
    v->print_cnt = 16;
    linux_init_waitqueue_head(&v->reads_back);
    for (void *&b : v->buff) {
        b = qlm_mp_size_get(d->mp_mgr, MDATA_VFY_BUF_BYTES);
        if (b) continue;
        for (void *q : v->buff)
            if (q) qlm_mp_mem_put(q);
        qlm_mp_mem_put(v);
        return ERROR_MALLOC;
    }
    qlm_atomic_set(&v->submit_and_receive, 0);
    d->g_mdata_vfy = v;
    return NO_ERROR;
}

void mdata_vfy_exit(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d ? d->g_mdata_vfy : nullptr;
    if (!v) return;
    for (void *b : v->buff)
        if (b) qlm_mp_mem_put(b);
    qlm_mp_mem_put(v);
    d->g_mdata_vfy = nullptr;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s ends\n", "mdata_vfy_exit");
}

void mdata_vfy_init_buffer(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    std::memset(v->lba_info, 0, sizeof v->lba_info);
    for (void *b : v->buff) std::memset(b, 0, MDATA_VFY_BUF_BYTES);
    v->lba_info_index = 0;
}

void cross_check_tool_error(qlm_mul_drv *d, xt_u32 loc)
{
    rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: cross check tool hit error at loc %d\n", "cross_check_tool_error", (int)loc);
    if (d->g_mdata_vfy) d->g_mdata_vfy->err_found++;
}

qlmError mdata_vfy_reverse_lba(qlm_mul_drv *d, xt_u64 entry, rvn_callback_t cb)
{
    const char *fn = "mdata_vfy_reverse_lba";
    mdata_vfy_t *v = d->g_mdata_vfy;
    if (v->lba_info_index + 1 > MDATA_VFY_BATCH) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Read too much lba number %u \n", fn, v->lba_info_index);
        cross_check_tool_error(d, LOC_BATCH_FULL);
        return ERROR_ASSERT;
    }
    if ((entry & PBA36) == PBA36) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: pba %xh is invalid\n", fn, (unsigned)(entry & PBA36));
        cross_check_tool_error(d, LOC_NO_PBA);
        return ERROR_ASSERT;
    }
    if (qlm_drive_frozen(d)) return ERROR_ASSERT;
    mdata_vfy_cb_cntx_t *c = &v->cb_ctx[v->lba_info_index];
    std::memset(c, 0, sizeof *c);
    c->pba = entry;
    c->index = v->lba_info_index;
    c->host_addr = v->buff[c->index];
    c->qlm_mdrv = d;
    c->g_mdata_vfy = v;
    v->lba_info_index = (v->lba_info_index + 1) % MDATA_VFY_BATCH;
    mentry e;
    e.data = entry;
    void *list[2] = {c->host_addr, static_cast<xt_u8 *>(c->host_addr) + chunk_bytes(e.comp_len)};
    if (qlm_user_set_pagelist(d->dev_handle, list, &c->token, 1, 2, 0) != 0) {
        c->token = nullptr;
        cross_check_tool_error(d, LOC_REFUSED);
        return ERROR_ASSERT;
    }
    // A one-block read of the chunk as stored, its header first.
    c->rd.bitmap[0] = 1;
    c->rd.total_valid_lba = 1;
    blk_ftl_io_ctx &io = c->io;
    io.stream = COLD_STREAM0;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.host_addr = c->token;
    io.cb = cb ? cb : mdata_vfy_reverse_lba_cb;
    io.context = c;
    io.gc_rd_ctx = &c->rd;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&c->pba);
    io.pos_ctx.io_mode.comp_stream = 1;
    // Counted before the submission: the completion may come first.
    qlm_atomic_inc(&v->submit_and_receive);
    qlmError rc = rvn_submit_read(&io);
    for (xt_u32 tries = 1; busy(rc) && tries < SUBMIT_TRIES && !qlm_drive_frozen(d); tries++) {
        qlm_msleep(1);
        rc = rvn_submit_read(&io);
    }
    if (rc == NO_ERROR) return NO_ERROR;
    qlm_atomic_dec(&v->submit_and_receive);
    if (busy(rc)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Cannot submit command to RVN with error %xh\n", fn, (unsigned)rc);
        cross_check_tool_error(d, LOC_TRIES);
    } else {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s err %x\n", fn, (unsigned)rc);
        cross_check_tool_error(d, LOC_REFUSED);
    }
    release_token(d, c);
    return ERROR_ASSERT;
}

int mdata_vfy_scan_single_lba(qlm_mul_drv *d, xt_u64 lba)
{
    if (mdata_vfy_init(d) != NO_ERROR) return ERROR_MALLOC;
    mdata_vfy_t *v = d->g_mdata_vfy;
    mdata_vfy_init_buffer(d);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning single lba=%llxh / %llxh\n", (unsigned long long)lba,
            (unsigned long long)d->gmap.lba_per_drive);
    const xt_u64 entry = single_lba_read(d, lba, nullptr, nullptr, 0);
    mdata_vfy_lba_info_t &r = v->lba_info[0];
    // An LBA with no address cannot match what a read would find.
    r.l2p_lba = (xt_u32)((entry & PBA36) == PBA36 ? lba + 1 : lba);
    r.lba_pba = entry;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "hw pba %llx\n", (unsigned long long)entry);
    if (mdata_vfy_reverse_lba(d, entry, nullptr) != NO_ERROR) cross_check_tool_error(d, LOC_SINGLE_READ);
    mdata_vfy_wait_reads_back(d);
    if (r.l2p_lba != r.lba) {
        mentry e;
        e.data = entry;
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "Err %s: %u-th LBA_map %llxh LBA read %llxh pba=%llxh ep_idx=%u ccp_off=%xh comp_len=%xh\n",
                "mdata_vfy_scan_single_lba", 0u, (unsigned long long)r.l2p_lba, (unsigned long long)r.lba,
                (unsigned long long)e.pba, (unsigned)e.ep_idx, (unsigned)e.ccp_off, (unsigned)e.comp_len);
        cross_check_tool_error(d, LOC_SINGLE_LBA);
    }
    mdata_vfy_init_buffer(d);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning of L2P table is done. %d errrors are found in L2P table scanning\n",
            (int)v->err_found);
    return 0;
}

namespace {

constexpr xt_u64 kProgressUs = 10000000;   // a progress line this often

bool stopping(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }

xt_u32 sbid_of(const qlm_mul_drv *d, xt_u64 entry)
{
    mentry e;
    e.data = entry;
    return rvn_pba2sbid(dev_of(d), e.pba);
}

xt_u64 scan_capacity(const qlm_mul_drv *d)
{
    xt_u64 n = d->gmap.pmaster ? d->gmap.pmaster->lba_per_drive : d->gmap.lba_per_drive;
    if (d->l2pmap_ctx && (n == 0 || d->l2pmap_ctx->virt_cap < n)) n = d->l2pmap_ctx->virt_cap;
    return n;
}

// Reads the chunks of the batch's first `n` records (l2p_lba: the LBA
// expected, lba_pba: the entry), waits for them and counts every record
// whose chunk holds another LBA at `loc`, naming the LBA and the block.
void check_batch(qlm_mul_drv *d, xt_u32 n, xt_u32 loc, xt_u32 issue_loc, const char *fn)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    for (xt_u32 i = 0; i < n; i++)
        if (mdata_vfy_reverse_lba(d, v->lba_info[i].lba_pba, nullptr) != NO_ERROR) cross_check_tool_error(d, issue_loc);
    mdata_vfy_wait_reads_back(d);
    for (xt_u32 i = 0; i < n; i++) {
        const mdata_vfy_lba_info_t &r = v->lba_info[i];
        if (r.l2p_lba == r.lba) continue;
        mentry e;
        e.data = r.lba_pba;
        const xt_u32 blk = sbid_of(d, r.lba_pba);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR,
                "Err %s: %u-th LBA_map %llxh LBA read %llxh pba=%llxh ep_idx=%u ccp_off=%xh comp_len=%xh\n", fn, i,
                (unsigned long long)r.l2p_lba, (unsigned long long)r.lba, (unsigned long long)e.pba,
                (unsigned)e.ep_idx, (unsigned)e.ccp_off, (unsigned)e.comp_len);
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: lba 0x%x names block %u at 0x%llx, whose chunk holds lba 0x%x\n", fn,
                r.l2p_lba, blk, (unsigned long long)e.pba, r.lba);
        v->last_err_lba = r.l2p_lba;
        v->last_err_blk = blk;
        v->last_err_loc = loc;
        v->err_per_blk++;
        cross_check_tool_error(d, loc);
    }
    mdata_vfy_init_buffer(d);
}

}  // namespace

bool mdata_vfy_map_entry(qlm_mul_drv *d, xt_u64 lba, mentry *out)
{
    l2p_lookup_ctx c;
    std::memset(&c, 0, sizeof c);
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

void mdata_vfy_scan_l2p_table(qlm_mul_drv *d)
{
    if (!d->l2pmap_ctx || mdata_vfy_init(d) != NO_ERROR) return;
    mdata_vfy_t *v = d->g_mdata_vfy;
    const char *fn = "mdata_vfy_scan_l2p_table";
    v->err_found = 0;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Start scanning L2P MAP\n");
    mdata_vfy_init_buffer(d);
    const xt_u64 total = scan_capacity(d);
    xt_u64 last = qlm_gettimeus();
    for (xt_u64 lba = 0; lba < total && !stopping(d);) {
        xt_u32 n = 0;
        for (; lba < total && n < MDATA_VFY_BATCH; lba++) {
            mentry e;
            if (!mdata_vfy_map_entry(d, lba, &e)) continue;
            v->lba_info[n].l2p_lba = (xt_u32)lba;
            v->lba_info[n].lba_pba = e.data;
            n++;
        }
        if (qlm_gettimeus() - last > kProgressUs) {
            last = qlm_gettimeus();
            rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning... lba=%llxh / %llxh, so far %d error found\n",
                    (unsigned long long)lba, (unsigned long long)total, (int)v->err_found);
        }
        check_batch(d, n, VFY_LOC_SCAN_MISMATCH, VFY_LOC_SCAN_ISSUE, fn);
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning of L2P table is done. %d errrors are found in L2P table scanning\n",
            (int)v->err_found);
}

xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *d, xt_u32 sbid)
{
    const char *fn = "mdate_vfy_maplog";
    if (mdata_vfy_init(d) != NO_ERROR) return 0;
    mdata_vfy_t *v = d->g_mdata_vfy;
    v->err_per_blk = 0;
    mdata_vfy_init_buffer(d);
    qlmError rc = NO_ERROR;
    maplog_scanner *s = alloc_maplog_scanner(d, sbid, &rc);
    if (!s) {
        // A footer that is not where the block's sizes place it, or
        // metadata that does not read: the block's map log cannot be used.
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: block %u: its footer or map log does not read (%d)\n", fn, sbid,
                (int)rc);
        v->err_per_blk++;
        v->last_err_lba = ~0ull;
        v->last_err_blk = sbid;
        v->last_err_loc = rc == ERROR_FOOTER_CORRUPTED ? VFY_LOC_FOOTER_PLACE : VFY_LOC_META_READ;
        cross_check_tool_error(d, v->last_err_loc);
        return v->err_per_blk;
    }
    xt_u32 n = 0;
    for (xt_u32 end = 0; !end && !stopping(d);) {
        ml_scan_ret ret{};
        if ((rc = s->get_cur_mlog_entry(s, &ret)) != NO_ERROR || ret.end) break;
        mentry e;
        e.data = ret.ml_entry.map_entry;
        if (ret.ml_entry.lba != MLOG_PAD_LBA && mentry_has_data(e)) {
            v->lba_info[n].l2p_lba = (xt_u32)ret.ml_entry.lba;
            v->lba_info[n].lba_pba = e.data;
            if (++n == MDATA_VFY_BATCH) {
                check_batch(d, n, VFY_LOC_ML_LBA, VFY_LOC_ML_ISSUE, fn);
                n = 0;
            }
        }
        if ((rc = s->move_next(s, &end)) != NO_ERROR)
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, ml scan fail, blk: %d, status: %d\n", fn, (int)sbid, (int)rc);
    }
    check_batch(d, n, VFY_LOC_ML_LBA, VFY_LOC_ML_ISSUE, fn);
    if (rc != NO_ERROR) {
        v->err_per_blk++;
        cross_check_tool_error(d, VFY_LOC_META_READ);
    }
    (void)free_maplog_scanner(s);
    return v->err_per_blk;
}

qlmError mdate_vfy_maplog(qlm_mul_drv *d)
{
    if (!d->gpmem_id || mdata_vfy_init(d) != NO_ERROR) return NO_ERROR;
    mdata_vfy_t *v = d->g_mdata_vfy;
    v->err_found = 0;
    v->err_per_blk = 0;
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 limit = d->fast_cycle_mode ? 57 : d->num_block + 2;
    for (xt_u32 b = 0; b < limit && b < MIM_MAX_MEM_ID && !stopping(d); b++) {
        if (qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE || !is_user_stream(t->ps.param[b].stream)) continue;
        const xt_u32 n = mdata_vfy_maplog_block(d, b);
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, block %d done, error in block: %d, total error so far: %d\n",
                "mdate_vfy_maplog", (int)b, (int)n, (int)v->err_found);
        v->err_per_blk = 0;
    }
    return v->err_found ? ERROR_ASSERT : NO_ERROR;
}
