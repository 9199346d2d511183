// Metadata cross-checker (see meta_data_verify.h): its state, its chunk
// reads, the single-LBA check, the map scan and the system-band check (the
// map-log check and the block data check have files of their own).
#include "meta_data_verify.h"

#include <cstring>

#include "fm_save.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "maplog_scanner.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "mpage.h"
#include "mpage_summary.h"
#include "mpage_trim.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

// The low 36 bits of a map entry are its address. All of them set means the entry has no address,
// so the same constant serves as mask and as test.
constexpr xt_u64 PBA36 = (1ull << 36) - 1;
// This counts the first submission too: one call before the retry loop and at most 9998 in it,
// each of those after a 1 ms sleep, so a device layer that stays busy holds the caller for roughly
// ten seconds or more.
constexpr xt_u32 SUBMIT_TRIES = 9999;
// These numbers go into the log and index the texts of mdata_vfy_loc_text, so a change here needs
// the matching case changed there.
constexpr xt_u32 LOC_SINGLE_READ = 1, LOC_SINGLE_LBA = 9, LOC_BATCH_FULL = 14, LOC_NO_PBA = 15, LOC_REFUSED = 16,
                 LOC_TRIES = 17, LOC_NO_HEADER = 18, LOC_LBA = 19;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Clearing the pointer makes a second call for the same context do nothing. The count that the
// release hands back is not used.
void release_token(qlm_mul_drv *d, mdata_vfy_cb_cntx_t *c)
{
    xt_u32 cnt = 0;
    if (c->token) (void)qlm_split_token_release(d->dev_handle, c->token, &cnt);
    c->token = nullptr;
}

// The default completion of a chunk read. It does not look at the read's status: what stands in
// the buffer decides, the signature first and then the LBA. It files the LBA found in the record
// with the same index as the context, where the waiting thread compares it again.
qlmError mdata_vfy_reverse_lba_cb(qlmError, void *ctx, xt_u32)
{
    auto *c = static_cast<mdata_vfy_cb_cntx_t *>(ctx);
    qlm_mul_drv *d = c->qlm_mdrv;
    mdata_vfy_t *v = c->g_mdata_vfy;
    mdata_vfy_lba_info_t &r = v->lba_info[c->index];
    xt_u64 hdr = 0, lbaw = 0;
    std::memcpy(&hdr, c->host_addr, 8);
    std::memcpy(&lbaw, static_cast<const xt_u8 *>(c->host_addr) + 8, 8);
    // The header's first 8 bytes carry the signature in their low 24 bits and the next 8 carry the
    // LBA word. Without the signature the record's lba keeps the 0 it was cleared to, so the
    // waiting thread's comparison also fails for any expected LBA other than 0.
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
    // The order matters: once the count reaches 0 the waiter may clear the records and reuse this
    // context for another read, so the token has to be released before the decrement. The wake
    // follows the decrement because the sleeper tests the count.
    release_token(d, c);
    qlm_atomic_dec(&v->submit_and_receive);
    linux_wake_up(&v->reads_back);
    return NO_ERROR;
}

int reads_back_cond(void *arg)
{
    auto *v = static_cast<mdata_vfy_t *>(arg);
    // A frozen drive also satisfies the condition, so the checking thread is not held by a count
    // that may no longer fall.
    return qlm_atomic_read(&v->submit_and_receive) == 0 || qlm_drive_frozen(v->qlm_mdrv);
}

}  // namespace

void mdata_vfy_wait_reads_back(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    if (!v) return;
    // The one-second timeout only makes the condition be tested again. There is no overall limit:
    // the loop ends when the count is 0 or the drive is frozen.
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
    // The state was zeroed above, so on a failed allocation the entries not reached yet are null
    // and the inner loop gives back just the buffers obtained so far.
    for (void *&b : v->buff) {
        b = qlm_mp_size_get(d->mp_mgr, MDATA_VFY_BUF_BYTES);
        if (b) continue;
        for (void *q : v->buff)
            if (q) qlm_mp_mem_put(q);
        qlm_mp_mem_put(v);
        return ERROR_MALLOC;
    }
    qlm_atomic_set(&v->submit_and_receive, 0);
    // The state is published last, so a failed set-up leaves the drive's pointer null and a later
    // call starts afresh.
    d->g_mdata_vfy = v;
    return NO_ERROR;
}

// Accepts a null drive and a drive without state. It does not wait for reads, so they must be back
// before the call: a completion writes to the state and reads its buffer. The buffers go first
// because their pointers live in the state.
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

// The state must exist and no read may be in flight, since completions use these records and
// buffers. Setting the index to 0 makes the next read use record 0 again. The error counters and
// the last_err fields are left alone, so they outlive the batch.
void mdata_vfy_init_buffer(qlm_mul_drv *d)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    std::memset(v->lba_info, 0, sizeof v->lba_info);
    for (void *b : v->buff) std::memset(b, 0, MDATA_VFY_BUF_BYTES);
    v->lba_info_index = 0;
}

const char *mdata_vfy_loc_text(xt_u32 loc)
{
    // The cases are bare numbers that must stay in step with the LOC_ constants and enum
    // mdata_vfy_loc. Numbers with no case, such as 10, 22 to 24 and 26, give "none".
    switch (loc) {
    case 0: return "map scan: a chunk read could not be issued";
    case 1: return "single-LBA check: the chunk read could not be issued";
    case 2: return "block data check: no header buffer";
    case 3: return "block data check: a run's entry already had extra blocks";
    case 4: return "block data check: a chunk lies outside its block";
    case 5: return "block data check: a chunk's entry has extra blocks";
    case 6: return "system-band check: no summary where one must stand";
    case 7: return "system-band check: a page kind differs from its summary";
    case 8: return "map scan: the chunk holds another LBA";
    case 9: return "single-LBA check: the chunk holds another LBA";
    case 11: return "block data check: an LBA in the block is not mapped";
    case 12: return "block data check: an unmapped LBA's trim is not newer than its chunk";
    case 13: return "block data check: the block holds a newer chunk than the map";
    case 14: return "chunk read: too many reads in one batch";
    case 15: return "chunk read: the map entry has no address";
    case 16: return "chunk read: refused";
    case 17: return "chunk read: still refused after every try";
    case 18: return "chunk read: no chunk header at the location";
    case 19: return "chunk read: the header names another LBA";
    case 20: return "map-log check: the footer is not where its sizes place it";
    case 21: return "map-log check: a metadata page did not read";
    case 25: return "map-log check: an offset-table entry is misaligned";
    case 27: return "map-log check: a chunk read could not be issued";
    case 28: return "map-log check: a chunk read failed";
    case 29: return "map-log check: the chunk holds another LBA than the map log";
    case 30: return "sequence check: a location has no address";
    case 31: return "sequence check: each location is newer than the other";
    default: return "none";
    }
}

void cross_check_tool_error(qlm_mul_drv *d, xt_u32 loc)
{
    rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: cross check tool hit error at loc %d\n", "cross_check_tool_error", (int)loc);
    // The log line is written even when the drive has no state; the count needs one. It counts
    // reports rather than chunks, as one bad chunk can be reported at several locations.
    if (d->g_mdata_vfy) d->g_mdata_vfy->err_found++;
}

// A caller that passes its own cb takes over the duties of the default one: release the token,
// lower submit_and_receive and wake reads_back. Otherwise mdata_vfy_wait_reads_back keeps waiting
// for that read.
qlmError mdata_vfy_reverse_lba(qlm_mul_drv *d, xt_u64 entry, rvn_callback_t cb)
{
    const char *fn = "mdata_vfy_reverse_lba";
    mdata_vfy_t *v = d->g_mdata_vfy;
    if (v->lba_info_index + 1 > MDATA_VFY_BATCH) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Read too much lba number %u \n", fn, v->lba_info_index);
        cross_check_tool_error(d, LOC_BATCH_FULL);
        return ERROR_ASSERT;
    }
    // An entry without an address is turned away before a record is taken, so lba_info_index does
    // not move and nothing needs undoing.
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
    // The index wraps, 127 + 1 giving 0, so a full batch of 128 leaves it at the start. The 129th
    // read would reuse context 0, which is why a batch must be waited for before the next one
    // begins.
    v->lba_info_index = (v->lba_info_index + 1) % MDATA_VFY_BATCH;
    mentry e;
    e.data = entry;
    // The second address lies as far past the buffer's start as the stored chunk is long, so the
    // list depends on the compressed length in this entry.
    void *list[2] = {c->host_addr, static_cast<xt_u8 *>(c->host_addr) + chunk_bytes(e.comp_len)};
    // On refusal the read is not yet counted and no token is held, so this path returns without
    // the clean-up that a failed submission needs.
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
    // The request points at the copy of the entry inside the context, not at the local e, because
    // the context outlives this call.
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&c->pba);
    io.pos_ctx.io_mode.comp_stream = 1;
    // Counted before the submission: the completion may come first.
    qlm_atomic_inc(&v->submit_and_receive);
    qlmError rc = rvn_submit_read(&io);
    // Only a busy answer is retried, and a drive that freezes ends the retries early. That case
    // still returns the busy code and is therefore reported below at LOC_TRIES.
    for (xt_u32 tries = 1; qlm_submit_busy(rc) && tries < SUBMIT_TRIES && !qlm_drive_frozen(d); tries++) {
        qlm_msleep(1);
        rc = rvn_submit_read(&io);
    }
    if (rc == NO_ERROR) return NO_ERROR;
    // A submission that failed brings no completion, so the count raised above is taken back here
    // and the token is released below, as the callback would have done.
    qlm_atomic_dec(&v->submit_and_receive);
    if (qlm_submit_busy(rc)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s: Cannot submit command to RVN with error %xh\n", fn, (unsigned)rc);
        cross_check_tool_error(d, LOC_TRIES);
    } else {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s err %x\n", fn, (unsigned)rc);
        cross_check_tool_error(d, LOC_REFUSED);
    }
    release_token(d, c);
    return ERROR_ASSERT;
}

// The return value tells only whether the state could be created: a mismatch still returns 0 and
// shows in err_found. That counter is not reset here, so the closing log line includes errors left
// from earlier checks.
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

// Polled between batches and between slots, so a long scan gives way soon after the drive freezes
// or is removed.
bool stopping(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }

xt_u32 sbid_of(const qlm_mul_drv *d, xt_u64 entry)
{
    mentry e;
    e.data = entry;
    return rvn_pba2sbid(dev_of(d), e.pba);
}

xt_u64 scan_capacity(const qlm_mul_drv *d)
{
    // The master's size is used when there is one, then capped by the map's own capacity. With
    // lba_per_drive 1000 and virt_cap 800 the scan covers 800 LBAs; with lba_per_drive 0 it takes
    // virt_cap as it stands.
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
    // This relies on lba_info_index being 0, as mdata_vfy_init_buffer leaves it. A read that
    // cannot be issued does not end the batch. If LBA 5 is refused by the device layer, err_found
    // grows by three: LOC_REFUSED in the read call, issue_loc here, and loc below because its
    // record still holds 0.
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
    // Cleared only now because the reports above use the records. It also puts the index back to 0
    // for the next batch.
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
    // The lookup takes two steps: the first finds the map page and the second fills the context
    // from it. An error, no page, an invalid mark, a zero length or an entry without data all
    // count as not mapped, and then *out is left untouched.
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
    // The loop advances in the batch fill, not here. The fill does not test for a stop, so a stop
    // takes effect only between batches.
    for (xt_u64 lba = 0; lba < total && !stopping(d);) {
        xt_u32 n = 0;
        for (; lba < total && n < MDATA_VFY_BATCH; lba++) {
            mentry e;
            // Unmapped LBAs take no record. If only 0, 1 and 3 of four LBAs are mapped, records 0
            // to 2 hold them and n is 3, so a batch can span far more than 128 LBAs.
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
    // This line is logged after an early stop too, so it does not show that the whole map was
    // read.
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "Scanning of L2P table is done. %d errrors are found in L2P table scanning\n",
            (int)v->err_found);
}

// ---------------------------------------------------------------------------
// System-band check.
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u64 kSysIdleSampleMs = 60000;   // the band's activity is sampled once a minute
constexpr xt_u32 kSysIdleRounds = 30;
constexpr xt_u32 kSysIdleStable = 2;         // the band is idle once more unchanged samples than this came
constexpr xt_u32 VFY_NO_KIND = ~0u;

// A page or half page is recognised by the low 40 bits of its first 8 bytes. The copy avoids any
// demand on the pointer's alignment.
xt_u64 tag40(const void *p)
{
    xt_u64 w = 0;
    std::memcpy(&w, p, 8);
    return w & 0xFFFFFFFFFFull;
}

// Completions of the band's reads: the page is checked once its read is
// back, on the checking thread; a read that failed leaves it as it was
// filled (0xFF), which no check takes for a summary or a page kind.
qlmError sumry_loctn_read_cb(qlmError status, void *page, xt_u32)
{
    if (status != NO_ERROR)
        rvn_log(QLM_NO_DRIVE, BLK_SYS, PL_LOG, "%s, page: %p, errCode: %d\n", "sumry_loctn_read_cb", page, (int)status);
    return NO_ERROR;
}
qlmError parse_verify_content_cb(qlmError, void *, xt_u32) { return NO_ERROR; }
qlmError open_boundry_systm_scan_cb(qlmError, void *, xt_u32) { return NO_ERROR; }

xt_u64 sys_loc(qlm_mul_drv *d, xt_u32 blk, xt_u32 slot) { return rvn_get_sys_pba(dev_of(d), blk, slot) & PBA36; }

// What a 2 KiB half of the band holds, as its summary entry names it; all
// ones for a tag the band never writes.
xt_u32 half_kind(qlm_mul_drv *d, const xt_u8 *half)
{
    switch (tag40(half)) {
    case MPAGE_HEADER_MAGIC:
        // Two kinds of map page share one magic, and the header type tells them apart.
        return reinterpret_cast<const mpage_header *>(half)->header_type == L2P_HDR_PRIMARY ? FLX_MPAGE : RDX_MPAGE;
    case ROUTE_HEADER_MAGIC: return ROUTE;
    case TAIL_HEADER_MAGIC: return TAIL;
    case PAD_HEADER_MAGIC: return PAD;
    case 0: return DUMMY;
    case MPG_TRIM_HDR_MAGIC: return TRIM_RANGE;
    case SUMRY_HEADER_MAGIC: return SUMRY;
    case LST_SUMRY_HEADER_MAGIC: return LAST_SUMRY;
    default:
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, unknown header: 0x%llx\n", "parse_verify_content_cb",
                (unsigned long long)tag40(half));
        return VFY_NO_KIND;
    }
}

// Whether summary entry kind `entry` describes a half holding `kind`. A
// summary begun in the middle of its section (a block the drive reopened)
// names the slots before as dummies whatever they hold, and a half written
// as filler reads back as padding or as nothing.
bool entry_describes(xt_u32 entry, xt_u32 kind)
{
    // A summary or an unknown tag is refused even when the entry equals it or is DUMMY, since
    // these slots must hold neither. So DUMMY accepts a ROUTE half, PAD accepts an all-zero half,
    // and ROUTE does not accept a PAD one.
    if (entry == kind || entry == DUMMY) return kind != SUMRY && kind != LAST_SUMRY && kind != VFY_NO_KIND;
    return entry == PAD && kind == DUMMY;
}

void sys_band_error(qlm_mul_drv *d, xt_u32 blk, xt_u32 loc)
{
    mdata_vfy_t *v = d->g_mdata_vfy;
    // All ones stands for no LBA, because this check concerns pages of the band. The block and
    // location still serve a report.
    v->last_err_lba = ~0ull;
    v->last_err_blk = blk;
    v->last_err_loc = loc;
    cross_check_tool_error(d, loc);
}

// The slots of one section against its summary page.
void check_section(qlm_mul_drv *d, xt_u32 blk, xt_u32 first, xt_u32 s, const qlm_mpage_sumry_t *sum, xt_u8 *page)
{
    for (xt_u32 k = first; k < s && !stopping(d); k++) {
        // The buffer is reused for each slot. Without the refill, a failed read would leave the
        // previous slot's tags in place and they would be judged as this slot's.
        std::memset(page, 0xFF, SYS_SLOT_BYTES);
        (void)issue_systm_strm_read(d, sys_loc(d, blk, k), page, parse_verify_content_cb);
        // A trim-range page fills its slot: its second half has no header.
        const xt_u32 halves = half_kind(d, page) == TRIM_RANGE ? 1 : 2;
        for (xt_u32 h = 0; h < halves; h++) {
            const xt_u32 kind = half_kind(d, page + h * SYS_UNIT_BYTES);
            // The summary has two entries per slot, counted from the section's first slot: slot
            // first + 3, second half, is entry 2 * 3 + 1 = 7.
            const xt_u32 entry = (xt_u32)sum->entry[2 * (k - first) + h].type;
            if (entry_describes(entry, kind)) continue;
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s type in summary: %d actual type: %d\n", "check_sumry_loctns",
                    (int)entry, (int)kind);
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, sblock: %d, slot: %d, half: %d, pba: 0x%llx\n",
                    "check_sumry_loctns", (int)blk, (int)k, (int)h, (unsigned long long)sys_loc(d, blk, k));
            sys_band_error(d, blk, VFY_LOC_SYS_KIND);
        }
    }
}

// The slots of the open block after its last summary, logged with what
// the open summary says of them.
void log_open_boundary(qlm_mul_drv *d, xt_u32 blk, xt_u32 from, xt_u32 last, xt_u8 *page)
{
    const char *fn = "open_boundry_systm_scan_cb";
    const sys_stream_ctx_t *ss = d->sys_stream;
    const qlm_mpage_sumry_t *open = ss ? ss->orgnl_sumry_buff : nullptr;
    xt_u32 idx = 0;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, curr_pba: 0x%llx, lask_4k_pba: 0x%llx\n", "check_sumry_loctns",
            (unsigned long long)sys_loc(d, blk, from), (unsigned long long)sys_loc(d, blk, last));
    // The entry index starts at 0 with the first slot after the last summary and moves by two per
    // slot. When there is no open summary, or the index is past its entries, the kind is logged as
    // -1. Nothing is counted as an error here.
    for (xt_u32 k = from; k < last && !stopping(d); k++, idx += 2) {
        std::memset(page, 0xFF, SYS_SLOT_BYTES);
        (void)issue_systm_strm_read(d, sys_loc(d, blk, k), page, open_boundry_systm_scan_cb);
        for (xt_u32 h = 0; h < 2; h++) {
            const xt_u32 e = idx + h;
            const int kind = open && e < SUMRY_ENTRIES ? (int)open->entry[e].type : -1;
            rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, pba: 0x%llx, <0x%llx, 0x%llx>, <%d, %d>\n", fn,
                    (unsigned long long)sys_loc(d, blk, k), (unsigned long long)tag40(page + h * SYS_UNIT_BYTES),
                    (unsigned long long)kind, (int)e, ss ? (int)qlm_atomic_read(&ss->sumry_entries) : -1);
        }
    }
}

// The last slot the band wrote in `blk`: a sealed block's last summary (its
// last valid unit in the device layer's table, never past its size), or the
// slot before the device layer's append point of the open one.
xt_u32 last_sys_slot(qlm_mul_drv *d, xt_u32 blk, bool sealed, xt_u32 size)
{
    const xt_u8 dev = dev_of(d);
    if (sealed) {
        // With size 500, a table answer of slot 500 or more becomes 499. A size of 0 gives no
        // bound, so the slot is then returned as it is.
        const xt_u32 s = sys_slot_of(d, blk_ftl_get_last_val_pba(dev, blk) & PBA36);
        return s < size || !size ? s : size - 1;
    }
    // An open block: the slot before its append point.
    if (qlm_atomic_read(&d->gpmem_id->param_nps[blk].seal) == 0)
        return sys_slot_of(d, get_open_sys_blk_last_pba(d, blk, 1) & PBA36);
    // Reached when the seal state is neither 0 nor SEAL_DONE. The loop counts the slots whose
    // address comes before the append point: with the append point at slot 40 it stops at 40 and
    // the result is 39. If none comes before, the result is 0.
    const xt_u64 ap = blk_ftl_get_append_point(dev, blk) & PBA36;
    xt_u32 n = 0;
    while (n < size && rvn_compare_pba(dev, sys_loc(d, blk, n), ap) < 0) n++;
    return n ? n - 1 : 0;
}

int idle_wait(qlm_mul_drv *d)
{
    // The whole minute is slept before the stop is looked at, so a frozen or removed drive is
    // noticed up to a minute late.
    qlm_msleep(kSysIdleSampleMs);
    return stopping(d) ? 1 : 0;
}

}  // namespace

qlmError issue_systm_strm_read(qlm_mul_drv *d, xt_u64 loc, void *page, rvn_callback_t cb)
{
    // The read waits for its completion (and gives up a read the device
    // layer never answers); the completion then runs on this thread.
    const qlmError st = fm_read_sys_sync(d, loc & PBA36, page);
    if (st == ERROR_ASSERT && qlm_drive_frozen(d))
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s assert err: %d\n", "issue_systm_strm_read", (int)st);
    // The callback has run by the time this returns, so the caller can examine the page straight
    // away. Its own result is dropped; the caller gets the read's status.
    if (cb) (void)cb(st, page, 0);
    return st;
}

qlmError wait_system_stream_idle(qlm_mul_drv *d)
{
    const char *fn = "wait_system_stream_idle";
    // Without a page manager the count is a constant 0, so the band counts as idle after the
    // shortest wait.
    auto smid = [d] { return d->mpage_mgr ? qlm_atomic_read(&d->mpage_mgr->total_smid) : 0; };
    xt_32 prev = smid();
    if (idle_wait(d)) return ERROR_TIMEOUT;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s\n", fn);
    xt_u32 stable = 0;
    for (xt_u32 round = 0; round < kSysIdleRounds; round++) {
        const xt_32 cur = smid();
        if (cur == prev) {
            // The test comes before the increment, so three equal samples raise stable to 3 and
            // the fourth returns: with the first wait that makes four minutes. A change resets it
            // to 0, so a change after round 25 of 0 to 29 leaves too few rounds and ends in the
            // timeout.
            if (stable > kSysIdleStable) {
                rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, wait done\n", fn);
                return NO_ERROR;
            }
            stable++;
        } else {
            stable = 0;
            rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, system stream GC still running, <%d, %d>\n", fn, (int)prev,
                    (int)cur);
        }
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, <%d, %d>\n", fn, (int)stable, (int)round);
        prev = cur;
        if (idle_wait(d)) return ERROR_TIMEOUT;
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, timeout\n", fn);
    return ERROR_TIMEOUT;
}

void check_sumry_loctns(qlm_mul_drv *d, xt_u32 blk, xt_u64 last, xt_u32 debug)
{
    const char *fn = "check_sumry_loctns";
    mim_mem_id_t *t = d->gpmem_id;
    const bool sealed = qlm_atomic_read(&t->param_nps[blk].seal) == SEAL_DONE;
    const xt_u32 size = (xt_u32)qlm_atomic_read(&t->param_nps[blk].size);
    const xt_u32 last_slot = sys_slot_of(d, last);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sblock: %d, <0x%llx, 0x%llx>\n", fn, (int)blk,
            (unsigned long long)sys_loc(d, blk, 0), (unsigned long long)last);
    auto *sum = static_cast<qlm_mpage_sumry_t *>(qlm_valloc(SYS_SLOT_BYTES));
    auto *page = static_cast<xt_u8 *>(qlm_valloc(SYS_SLOT_BYTES));
    // If either buffer is missing the block goes unchecked and no error is counted.
    if (!sum || !page) {
        qlm_vfree(sum);
        qlm_vfree(page);
        return;
    }
    xt_u32 next = 0;   // first slot after the last summary checked
    for (xt_u32 first = 0; first < last_slot && !stopping(d); first += SUMRY_SECTION_SLOTS) {
        xt_u32 s = first + SUMRY_DATA_SLOTS;
        bool final = false;
        if (s >= size) {
            // The block's last section ends with the block.
            rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s sbid: %d sblock: %d\n", fn, (int)blk, (int)blk);
            s = last_slot;
            final = true;
        }
        // A section the band is still writing has no summary yet.
        if (s > last_slot) break;
        // A failed read leaves this fill in place, so its tag matches no summary magic and the
        // slot is reported as having no summary.
        std::memset(sum, 0xFF, SYS_SLOT_BYTES);
        (void)issue_systm_strm_read(d, sys_loc(d, blk, s), sum, sumry_loctn_read_cb);
        const xt_u64 tag = tag40(sum);
        // A block the orderly stop's tail page ended carries it in its last
        // slot instead of a last summary.
        const bool tail_end = tag == TAIL_HEADER_MAGIC && s + 1 == size;
        if (tag != SUMRY_HEADER_MAGIC && tag != LST_SUMRY_HEADER_MAGIC && !tail_end) {
            rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s buff: %p sumry_magic: 0x%x received_magic: 0x%x sumry_pba: 0x%llx\n",
                    "sumry_loctn_read_cb", static_cast<void *>(sum), (unsigned)(final ? LST_SUMRY_HEADER_MAGIC : SUMRY_HEADER_MAGIC),
                    (unsigned)tag, (unsigned long long)sys_loc(d, blk, s));
            sys_band_error(d, blk, VFY_LOC_SYS_SUMRY);
        } else if (debug == 1 && !tail_end) {
            check_section(d, blk, first, s, sum, page);
        }
        // Moves on even when the summary was missing, so the open-block log below starts after the
        // last section looked at.
        next = s + 1;
        if (final) break;
    }
    if (debug && !sealed && !stopping(d)) {
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sblock: %d is open, last_sumry_pba: 0x%llx\n", fn, (int)blk,
                (unsigned long long)(next ? sys_loc(d, blk, next - 1) : 0));
        // The end is exclusive, hence the + 1 that takes in the last written slot.
        log_open_boundary(d, blk, next, last_slot + 1, page);
    }
    qlm_vfree(sum);
    qlm_vfree(page);
}

void mdata_vfy_sys_band(qlm_mul_drv *d, xt_u32 debug)
{
    if (!d->gpmem_id || mdata_vfy_init(d) != NO_ERROR) return;
    mdata_vfy_t *v = d->g_mdata_vfy;
    v->err_found = 0;
    mim_mem_id_t *t = d->gpmem_id;
    // The loop below also stops at MIM_MAX_MEM_ID, which keeps b within the block tables whichever
    // limit applies.
    const xt_u32 limit = d->fast_cycle_mode ? 57 : d->num_block + 2;
    for (xt_u32 b = 0; b < limit && b < MIM_MAX_MEM_ID && !stopping(d); b++) {
        if (t->ps.param[b].stream != MIM_SYS_STREAM) continue;
        const bool sealed = qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE;
        const xt_u32 size = (xt_u32)qlm_atomic_read(&t->param_nps[b].size);
        // The slot becomes an address here and check_sumry_loctns turns it back into a slot, so
        // both conversions have to agree.
        const xt_u64 last = sys_loc(d, b, last_sys_slot(d, b, sealed, size));
        rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, sblock: %d, seal: %d, last_4k_pba: 0x%llx\n", "all_system_stream_scan",
                (int)b, sealed ? 1 : 0, (unsigned long long)last);
        check_sumry_loctns(d, b, last, debug);
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, done, debug: %d, errror found: %d\n", "all_system_stream_scan", (int)debug,
            (int)v->err_found);
}

void all_system_stream_scan(qlm_mul_drv *d, xt_u32 debug)
{
    if (!d->gpmem_id || mdata_vfy_init(d) != NO_ERROR) return;
    // Reset before the wait, so that a band that never became idle leaves 0 and not the count of
    // an earlier check. A result of 0 may therefore also mean that nothing was checked.
    d->g_mdata_vfy->err_found = 0;
    if (wait_system_stream_idle(d) == ERROR_TIMEOUT) {
        rvn_log(dev_of(d), BLK_SYS, PL_ERR, "%s, wait system stream idle timeout\n", "all_system_stream_scan");
        return;
    }
    mdata_vfy_sys_band(d, debug);
}
