// Metadata cross-checker (see meta_data_verify.h): its state, its chunk
// reads and the single-LBA check.
#include "meta_data_verify.h"

#include <cstring>

#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_mpage.h"
#include "mempool.h"
#include "qlm_assert.h"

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
