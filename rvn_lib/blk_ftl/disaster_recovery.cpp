// Disaster recovery: the map rebuilt from the chunk headers of the user
// blocks, newest location first by the device layer's program order.
#include "disaster_recovery.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "blk_meta.h"
#include "blk_table.h"
#include "data_mover.h"
#include "block.h"
#include "flat_map.h"
#include "gc.h"
#include "hdr_abstr.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "maplog_scanner.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "meta_data_verify.h"
#include "mpage.h"
#include "mpage_flush.h"
#include "mpage_load.h"
#include "mpage_pad.h"
#include "mpage_pool.h"
#include "open_blk_scan.h"
#include "pf_recovery.h"
#include "qlm_assert.h"
#include "qlm_prefetch.h"
#include "recovery_util.h"

namespace {

const char *const kFn = "disaster_recover";
constexpr xt_u32 ASSERT_ID = 3000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool stop_now(const qlm_mul_drv *d)
{
    return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) || qlm_atomic_read(&d->surprising_remove);
}
xt_u32 block_limit(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 57 : d->num_block + 2; }
bool sealed_user_block(qlm_mul_drv *d, xt_u32 b)
{
    mim_mem_id_t *t = d->gpmem_id;
    return qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE && is_user_stream(t->ps.param[b].stream);
}

// The map's entry of `lba`, or none (MENTRY_NONE).
xt_u64 current_entry(qlm_mul_drv *d, xt_u64 lba)
{
    mentry e;
    return mdata_vfy_map_entry(d, lba, &e) ? e.data : MENTRY_NONE;
}

// Where a chunk lies, whatever its length and run: two entries of the same
// chunk compare equal.
xt_u64 chunk_position(xt_u64 entry)
{
    mentry e;
    e.data = entry;
    e.type = 0;
    e.comp_len = 0;
    e.nr_extra_lba = 0;
    return e.data;
}

int fifo_pull_locked(FIFO *f, qlm_spinlock_t *lock, FIFO_TYPE *v)
{
    unsigned long fl;
    linux_spin_lock_irqsave(lock, &fl);
    const int got = fifo_pull(f, v);
    linux_spin_unlock_irqrestore(lock, fl);
    return got;
}

int fifo_push_locked(FIFO *f, qlm_spinlock_t *lock, FIFO_TYPE v)
{
    unsigned long fl;
    linux_spin_lock_irqsave(lock, &fl);
    const int put = fifo_push(f, v);
    linux_spin_unlock_irqrestore(lock, fl);
    return put;
}

// The write units of sealed block `blk` that may hold its data: those up to
// the one its map log starts in, as its footer says. The map log, CLEN and
// offset table hold no user data: one that does not read is metadata that
// disagrees, not data lost. A footer that does not read leaves only the
// units before its own; where the map log begins is unknown then, and a unit
// of it that does not read counts as lost (never taken for data).
xt_u32 data_units(qlm_mul_drv *d, xt_u32 blk)
{
    const xt_u8 dev = dev_of(d);
    const xt_u32 total = rvn_num_valid_b2n(dev, blk, 0);
    const xt_u64 footer = d->gpmem_id->param_nps[blk].footer_pba;
    if (!footer) return total;
    mentry meta{};
    meta.data = footer;
    auto *fp = static_cast<qlm_footer_page *>(qlm_vmalloc(sizeof(qlm_footer_page)));
    const char *why = nullptr;
    if (fp && fm_read_sync(d, footer, fp, 1) == NO_ERROR && fm_check_footer(&fp->f, &why) == NO_ERROR)
        meta.data = fp->f.mlog_start;
    if (fp) qlm_vfree(fp);
    const xt_u64 lead = rvn_pba2b2n(dev, meta.pba);
    // Chunks may share the map log's first unit, ahead of it.
    const bool with_meta_unit = lead != meta.pba;
    for (xt_u32 k = 0; k < total; k++)
        if (rvn_get_b2n_pba(dev, k, blk, 0).pba == lead) return with_meta_unit ? k + 1 : k;
    return total;
}

// One raw read of a 4 KiB unit, waited for. The record outlives a wait that
// gives up: the completion lets go of it last.
struct raw_probe {
    qlm_wait_queue_head_t wq;
    qlm_spinlock_t lock;
    qlm_atomic_t refs;
    qlm_atomic_t done;
    qlmError status;
    alignas(8) xt_u8 buf[4128 + 64];
};

void put_probe(raw_probe *r)
{
    if (qlm_atomic_dec_and_test(&r->refs)) qlm_vfree(r);
}

qlmError raw_probe_cb(qlmError status, void *context, xt_u32)
{
    auto *r = static_cast<raw_probe *>(context);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&r->lock, &f);
    r->status = status;
    qlm_atomic_set(&r->done, 1);
    linux_wake_up(&r->wq);
    linux_spin_unlock_irqrestore(&r->lock, f);
    put_probe(r);
    return NO_ERROR;
}

int probe_done(void *arg) { return qlm_atomic_read(&static_cast<raw_probe *>(arg)->done) != 0; }

constexpr xt_u64 kProbeWaitUs = 10ull * 1000 * 1000;

// Whether the 16 bytes at chunk position `at` hold anything but the zeros
// the card pads a page with: 1 they do, 0 they do not, -1 unknown (the read
// failed or never ended).
int bytes_at(qlm_mul_drv *d, mentry at)
{
    auto *r = static_cast<raw_probe *>(qlm_vmalloc(sizeof(raw_probe)));
    if (!r) return -1;
    qlm_memset(r, 0, sizeof *r);
    linux_init_waitqueue_head(&r->wq);
    __linux_spin_lock_init(&r->lock);
    qlm_atomic_set(&r->refs, 2);
    if (blk_ftl_direct_read(dev_of(d), r->buf, at.pba, 1, RAID_RAW, 0, raw_probe_cb, CP_BLK_FTL_DIRECT_READ, r) != 0) {
        qlm_vfree(r);
        return -1;
    }
    (void)qlm_thread_wait_event_timeout_us(&r->wq, probe_done, r, kProbeWaitUs);
    int got = -1;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&r->lock, &f);
    if (qlm_atomic_read(&r->done) && r->status == NO_ERROR) {
        const xt_u32 off = (xt_u32)at.ep_idx * 2060u + (xt_u32)at.ccp_off * 4u;
        got = 0;
        for (xt_u32 i = off; i < off + 16 && i < 4128; i++)
            if (r->buf[i]) got = 1;
    }
    linux_spin_unlock_irqrestore(&r->lock, f);
    put_probe(r);
    return got;
}

// The write units of block `blk` (its first `units`) whose chunk list ends
// on bytes that are no chunk header: each ends where a chunk was written
// whose header does not parse (what follows it in the unit is not listed
// either). The list of a unit ends at the page's padding, or where the next
// chunk would not fit; anything else there is a chunk that did not parse.
// `last_too` false: the last unit is shared with what follows the data
// (a sealed block's map log) and is not judged.
xt_u32 units_cut_short(qlm_mul_drv *d, xt_u32 blk, xt_u32 units, bool last_too)
{
    const xt_u8 dev = dev_of(d);
    hdr_abstractor *it = alloc_header_abstractor_units(d, blk, units);
    if (!it) return 0;
    xt_u32 cut = 0;
    auto judge = [&](xt_u32 k, bool any, bool padded, mentry last) {
        // A list that ends at a padding record ends where the data does.
        if (padded) return;
        const mentry lead = rvn_get_b2n_pba(dev, k, blk, 0);
        mentry next{};
        if (any) {
            qlmError st = NO_ERROR;
            next = chunk_after(dev, last, 1, &st);
            if (st != NO_ERROR || rvn_pba2b2n(dev, next.pba) != lead.pba) return;   // the unit is full
        } else {
            next.pba = lead.pba;
        }
        // A unit that does not read raw here is not judged: what its header
        // list said stands.
        if (bytes_at(d, next) == 1) {
            rvn_log(dev, BLK_PF, PL_WNT, "%s, blk: %d, b2n: %d, the chunk list ends on bytes that are no header\n",
                    "units_cut_short", (int)blk, (int)k);
            cut++;
        }
    };
    xt_u32 unit = 0;
    bool any = false, padded = false;
    mentry last{};
    for (xt_u32 end = 0; !end && !stop_now(d);) {
        hdr_read_ret h{};
        if (it->get_cur_header(it, &h) != NO_ERROR) break;
        if (h.b2n_idx != unit) {
            judge(unit, any, padded, last);
            unit = h.b2n_idx;
            any = padded = false;
        }
        padded = padded || h.padded;
        if (!h.end && h.mentry != MENTRY_NONE && !h.padded) {
            any = true;
            last.data = h.mentry;
        }
        if (h.end || it->move_next(it, &end) != NO_ERROR) break;
    }
    if (units && last_too && !stop_now(d)) judge(unit, any, padded, last);
    (void)free_header_abstractor(it);
    return cut;
}

// Step 1 of a block: every chunk header, in write order, installed for its
// LBA. The atomic-write groups cut by padding are dropped; their lengths
// are the padded count. The positions of the chunks whose headers parsed go
// to `parsed`, sorted. ERROR_DEVICE_GONE on a stop, ERROR_ASSERT for a group
// longer than a group can be.
qlmError replay_headers(dst_rcvy_seal_blk_thrd_ctx *ctx, xt_u32 blk, xt_u32 *aw_padded, std::vector<xt_u64> *parsed)
{
    disaster_recovery_mgr *mgr = ctx->dst_rcvy_mgr;
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_seal_blk_scan";
    hdr_abstractor *it = alloc_header_abstractor_units(d, blk, data_units(d, blk));
    if (!it) {
        // Its data cannot be walked: the block is neither replayed nor
        // checked, so what it holds counts as lost.
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, ml alloc fail, blk: %d, status: %d\n", fn, (int)blk, 0);
        mgr->user_data_loss = 1;
        return NO_ERROR;
    }
    aw_pending &aw = ctx->aw_pend;
    aw.len = 0;
    qlmError rc = NO_ERROR;
    for (xt_u32 end = 0; !end;) {
        if (stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit in header abstraction\n", fn);
            rc = ERROR_DEVICE_GONE;
            break;
        }
        hdr_read_ret h{};
        qlmError st = it->get_cur_header(it, &h);
        if (st == NO_ERROR && !h.end && h.mentry != MENTRY_NONE) {
            const xt_u64 lba = h.lp_hdr & CHUNK_LBA_MASK;
            if (!h.padded && lba != CHUNK_LBA_MASK) parsed->push_back(chunk_position(h.mentry));
            if (h.padded) {
                if (d->atomic_write && aw.len) {
                    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, aw_padded: <%d, %d>\n", fn, (int)*aw_padded, (int)aw.len);
                    *aw_padded += aw.len;
                    aw.len = 0;
                }
            } else if (!d->atomic_write) {
                dst_rcvy_update_l2p(mgr, lba, h.mentry);
            } else {
                if (aw.len >= DST_RCVY_AW_MAX) {
                    rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, len: %d, lba: 0x%llx, pba: 0x%llx\n", fn, (int)aw.len,
                            (unsigned long long)lba, (unsigned long long)h.mentry);
                    rc = QLM_BLK_ASSERT(d, 3013);   // REBUILD_META_CHECK_FAIL
                    break;
                }
                if (!aw.len) aw.start_lba = lba;
                aw.pbas[aw.len++] = h.mentry;
                if (!(h.lp_hdr & CHUNK_AW_BIT)) (void)aw_pending_l2p_update(ctx);
            }
        }
        if (st == NO_ERROR && !h.end) st = it->move_next(it, &end);
        else end = 1;
        if (st == ERROR_MEDIA_ERROR) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, user data loss\n", fn);
            mgr->user_data_loss = 1;
            break;
        }
        if (st != NO_ERROR) {
            rc = st;
            break;
        }
    }
    if (rc == NO_ERROR && d->atomic_write && aw.len) (void)aw_pending_l2p_update(ctx);
    std::sort(parsed->begin(), parsed->end());
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d hdr abstr done, aw_padded: %d\n", fn, (int)blk, (int)*aw_padded);
    (void)free_header_abstractor(it);
    return rc;
}

// Step 2 of a block: its map log, footer and offset table against what the
// headers said. 0 when they agree. A chunk whose header did not parse (not
// in `parsed`) was not installed by step 1: where the map log names its
// LBA, that location is installed once the block's metadata checked out,
// so that a read of it fails on the header it cannot parse instead of
// finding the LBA unwritten.
qlmError check_maplog(disaster_recovery_mgr *mgr, xt_u32 blk, xt_u32 aw_padded, const std::vector<xt_u64> &parsed)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_seal_blk_scan";
    qlmError rc = NO_ERROR;
    maplog_scanner *s = alloc_maplog_scanner(d, blk, &rc);
    if (!s) {
        if (rc == ERROR_FOOTER_CORRUPTED)
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, invalid content in maplog, sbid: %d\n", fn, (int)blk);
        else
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, maplog alloc fail, sbid: %d\n", fn, (int)blk);
        return rc != NO_ERROR ? rc : ERROR_FOOTER_CORRUPTED;
    }
    std::vector<mlog_entry> unparsed;
    for (xt_u32 end = 0; !end && rc == NO_ERROR;) {
        if (stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit in maplog scan\n", fn);
            rc = ERROR_DEVICE_GONE;
            break;
        }
        ml_scan_ret m{};
        if ((rc = s->get_cur_mlog_entry(s, &m)) != NO_ERROR) break;
        mentry at;
        at.data = m.ml_entry.map_entry;
        if (m.ml_entry.lba != MLOG_PAD_LBA && mentry_has_data(at) && rvn_pba2sbid(dev_of(d), at.pba) == blk &&
            !std::binary_search(parsed.begin(), parsed.end(), chunk_position(at.data)))
            unparsed.push_back(m.ml_entry);
        rc = s->move_next(s, &end);
        if (rc != NO_ERROR)
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, ml scan fail, blk: %d, status: %d\n", fn, (int)blk, (int)rc);
    }
    qlm_footer_page fp{};
    if (rc == NO_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d maplog scan 1\n", fn, (int)blk);
        rc = s->copy_footer(s, &fp);
    }
    if (rc == NO_ERROR) {
        const qlm_footer_t &f = fp.f;
        if (f.aw_padded != aw_padded) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, aw_padded mismatch, <%d, %d>\n", fn, (int)f.aw_padded,
                    (int)aw_padded);
            rc = ERROR_ASSERT;
        }
        xt_u32 valid = 0;
        for (xt_u32 end = 0; rc == NO_ERROR && !end;) {
            ml_offset_ret o{};
            if ((rc = s->get_cur_mc_offset(s, &o)) != NO_ERROR) break;
            if (!(o.mc_offset.ml_offset == MLOG_NO_OFFSET && o.mc_offset.cl_offset == MLOG_NO_OFFSET)) valid++;
            if (stop_now(d)) {
                rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit in mc_offset scan\n", fn);
                rc = ERROR_DEVICE_GONE;
                break;
            }
            rc = s->move_next_mc_offset(s, &end);
        }
        if (rc == NO_ERROR) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d maplog scan 2\n", fn, (int)blk);
            // The staging counts every write unit, the table only those
            // where entries begin: only a table that names more units than
            // the block holds disagrees with its data.
            if (valid != f.mlog_b2n_cnt)
                rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d, valid entry: <%d, %d>\n", fn, (int)blk, (int)valid,
                        (int)f.mlog_b2n_cnt);
            if (valid > f.total_b2n) rc = ERROR_ASSERT;
        }
        if (rc == NO_ERROR) {
            mim_mem_id_t *t = d->gpmem_id;
            qlm_atomic_set(&t->param_nps[blk].blk_total_lba, (xt_32)f.footer_total_lba);
            qlm_atomic64_set(&t->param_nps[blk].c_space, (xt_64)f.footer_c_space);
        }
    }
    if (rc == NO_ERROR && !unparsed.empty()) {
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, blk: %d, %d chunks whose headers did not parse: their map-log locations installed\n",
                fn, (int)blk, (int)unparsed.size());
        for (const mlog_entry &e : unparsed) dst_rcvy_update_l2p(mgr, e.lba, e.map_entry);
        qlm_atomic_add((xt_32)unparsed.size(), &mgr->from_maplog);
    }
    (void)free_maplog_scanner(s);
    return rc;
}

constexpr xt_u32 SEAL_WAIT_MS = 30000;   // the device layer seals a full block within ms
constexpr xt_u32 FLEX_FULL_RATIO = 100;  // a pool for an extended page behind every primary page

bool flex_map(const qlm_mul_drv *d) { return d->fmap_size == 4 || d->fmap_size == 8; }

bool sys_block(qlm_mul_drv *d, xt_u32 b) { return d->gpmem_id->ps.param[b].stream == MIM_SYS_STREAM; }

// The band's open block of the run before, padded to its end and sealed, so
// that the map is written to new blocks only; ERROR_DEVICE_GONE on a stop.
qlmError retire_open_sys_block(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_deallocate_sys";
    const xt_u32 b = sys_open_block(d);
    if (b == SYS_NO_BLOCK) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, no open system block\n", fn);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, open sys block: %d\n", fn, -1);
        return NO_ERROR;
    }
    mim_param_not_power_safe_t &nps = d->gpmem_id->param_nps[b];
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, open sys block: %d\n", fn, (int)b);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, pad_size: %d\n", fn,
            (int)(qlm_atomic_read(&nps.size) - qlm_atomic_read(&nps.append_point)));
    qlmError rc = mpage_pad_sys_block_to_end(d, b);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, wait padding done, <%d, %d>\n", fn, (int)qlm_atomic_read(&nps.append_point),
            (int)qlm_atomic_read(&nps.size));
    if (stop_now(d)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s exit 0\n", fn);
        return ERROR_DEVICE_GONE;
    }
    if (rc != NO_ERROR) return rc;
    // The next write of the band opens a new block; the device layer seals
    // the full one once it moved on.
    linux_mutex_lock(&d->mpage_mgr->fls_lock);
    rc = mpage_flush_dummy(d, nullptr, 1);
    linux_mutex_unlock(&d->mpage_mgr->fls_lock);
    if (rc != NO_ERROR) return rc;
    bool sealed = false;
    for (xt_u32 ms = 0; ms < SEAL_WAIT_MS && !stop_now(d); ms++) {
        if ((sealed = get_status_of_block(dev_of(d), b) == BS_SEALED_BLOCK)) break;
        qlm_msleep(1);
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, rvn seal block: %d, should exit: %d\n", fn, (int)b, stop_now(d) ? 1 : 0);
    if (stop_now(d)) return ERROR_DEVICE_GONE;
    if (!sealed) return ERROR_TIMEOUT;
    return mim_deallocate_blk(d, b);
}

int seal_blk_worker(void *arg)
{
    auto *ctx = static_cast<dst_rcvy_seal_blk_thrd_ctx *>(arg);
    disaster_recovery_mgr *mgr = ctx->dst_rcvy_mgr;
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_seal_blk_worker";
    for (;;) {
        FIFO_TYPE blk = 0;
        if (!fifo_pull_locked(&mgr->scan_fifo, &mgr->scan_fifo_lock, &blk)) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, thread id: %d done\n", fn, (int)ctx->thrd_id);
            break;
        }
        const qlmError rc = dst_rcvy_seal_blk_scan(ctx, blk);
        if (stop_now(d) || rc == ERROR_DEVICE_GONE) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, exit\n", fn);
            break;
        }
        if (rc != NO_ERROR) {
            rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, blk %d will disaster GC\n", fn, (int)blk);
            if (!fifo_push_locked(&mgr->disaster_gc_fifo, &mgr->disaster_gc_fifo_lock, blk)) {
                rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, disaster GC FIFO full\n", fn);
                (void)QLM_BLK_ASSERT(d, 1000);
                break;
            }
        }
    }
    return worker_stopped(&ctx->thrd);
}

}  // namespace

disaster_recovery_mgr *init_recovery_mgr(qlm_mul_drv *d)
{
    auto *mgr = static_cast<disaster_recovery_mgr *>(qlm_malloc(sizeof(disaster_recovery_mgr)));
    if (!mgr) return nullptr;
    qlm_memset(mgr, 0, sizeof *mgr);
    mgr->qlm_mdrv = d;
    fifo_reset(&mgr->scan_fifo, mgr->scan_fifo_arr, DST_RCVY_FIFO);
    fifo_reset(&mgr->disaster_gc_fifo, mgr->disaster_gc_fifo_arr, DST_RCVY_FIFO);
    __linux_spin_lock_init(&mgr->scan_fifo_lock);
    __linux_spin_lock_init(&mgr->disaster_gc_fifo_lock);
    __linux_mutex_init(&mgr->install_lock);
    return mgr;
}

void free_recovery_mgr(disaster_recovery_mgr *mgr)
{
    if (!mgr) return;
    rvn_log(dev_of(mgr->qlm_mdrv), BLK_PF, PL_ACT, "%s\n", "free_recovery_mgr");
    linux_mutex_destroy(&mgr->install_lock);
    qlm_free(mgr);
}

void dst_rcvy_update_l2p(disaster_recovery_mgr *mgr, xt_u64 lba, xt_u64 location)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const xt_u64 cap = d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0;
    // Error-handling padding, and units that hold no chunk records (the
    // block's own metadata), carry the all-ones LBA: nothing to install.
    if ((lba & CHUNK_LBA_MASK) == CHUNK_LBA_MASK) return;
    if (lba >= cap) {
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, lba: 0x%llx, pba: 0x%llx\n", "dst_rcvy_update_l2p",
                (unsigned long long)lba, (unsigned long long)location);
        return;
    }
    linux_mutex_lock(&mgr->install_lock);
    const xt_u64 cur = current_entry(d, lba);
    if (cur != location && qlm_newer(d, location, cur, 0)) {
        mentry e;
        e.data = location;
        e.nr_extra_lba = 0;
        l2p_update_ctx u;
        qlm_memset(&u, 0, sizeof u);
        u.lba = lba;
        u.llen = 1;
        u.all_mentry = &e;
        if (l2p_map_update(d, &u) == NO_ERROR) {
            qlm_atomic_inc(&mgr->installed);
            // The chunk it replaced is space its block can give back: GC
            // and the shrink choose their blocks by it.
            for (xt_u32 i = 0; i < u.rlen && u.off + i < L2P_RCTX_NUM; i++)
                if (u.rctx[u.off + i].sid != 0xFFFF) l2p_count_released(d, u.rctx[u.off + i].sid, u.rctx[u.off + i].len);
        }
    }
    linux_mutex_unlock(&mgr->install_lock);
}

qlmError aw_pending_l2p_update(dst_rcvy_seal_blk_thrd_ctx *ctx)
{
    disaster_recovery_mgr *mgr = ctx->dst_rcvy_mgr;
    aw_pending &aw = ctx->aw_pend;
    for (xt_u32 i = 0; i < aw.len; i++) dst_rcvy_update_l2p(mgr, aw.start_lba + i, aw.pbas[i]);
    aw.len = 0;
    return NO_ERROR;
}

qlmError dst_rcvy_seal_blk_scan(dst_rcvy_seal_blk_thrd_ctx *ctx, xt_u32 blk)
{
    disaster_recovery_mgr *mgr = ctx->dst_rcvy_mgr;
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_seal_blk_scan";
    mim_mem_id_t *t = d->gpmem_id;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d, seq: <%d, %d>\n", fn, (int)blk,
            blk < MIM_INIT_SEQ_SLOTS ? (int)t->ps.init_seq[blk] : -1, (int)t->ps.param[blk].open_sequence_number);
    xt_u32 aw_padded = 0;
    std::vector<xt_u64> parsed;
    qlmError rc = replay_headers(ctx, blk, &aw_padded, &parsed);
    if (rc == NO_ERROR) rc = check_maplog(mgr, blk, aw_padded, parsed);
    if (rc != NO_ERROR && rc != ERROR_DEVICE_GONE && !stop_now(d)) {
        // Its map log does not name what its headers did not: a chunk that
        // did not parse leaves an LBA nothing can name.
        const xt_u32 cut = units_cut_short(d, blk, data_units(d, blk), false);
        if (cut) {
            qlm_atomic_add((xt_32)cut, &mgr->unknown_chunks);
            mgr->user_data_loss = 1;
        }
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d, status: %d\n", fn, (int)blk, (int)rc);
    return rc;
}

qlmError dst_rcvy_seal_blk(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_seal_blk";
    for (xt_u32 b = 2; b < block_limit(d) && b < MIM_MAX_MEM_ID; b++)
        if (sealed_user_block(d, b) && !fifo_push(&mgr->scan_fifo, b))
            rvn_log(dev_of(d), BLK_PF, PL_WNT, "fifo full when push cnt %d size %d\n", (int)mgr->scan_fifo.m_cnt,
                    (int)mgr->scan_fifo.m_size);
    xt_u32 started = 0;
    for (xt_u32 i = 0; i < DST_RCVY_WORKERS; i++) {
        dst_rcvy_seal_blk_thrd_ctx &c = mgr->vfy_ml_ctxs[i];
        c.dst_rcvy_mgr = mgr;
        c.thrd_id = i;
        char name[32];
        std::snprintf(name, sizeof name, "vfy_ml_thrd_%u", i);
        if (start_worker(&c.thrd, seal_blk_worker, &c, name) == NO_ERROR) started++;
    }
    qlmError rc = started ? NO_ERROR : ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    for (xt_u32 i = 0; i < DST_RCVY_WORKERS; i++) {
        if (join_worker(d, &mgr->vfy_ml_ctxs[i].thrd, DST_RCVY_WAIT_POLLS) != NO_ERROR) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, thread %d, timeout\n", fn, (int)i);
            rc = ERROR_TIMEOUT;
        }
    }
    return rc;
}

qlmError flex_map_alloc_full(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    if (!flex_map(d) || !d->mpage_pool) return NO_ERROR;
    mgr->flex_ratio = d->mpage_pool_ratio;
    if (d->mpage_pool_ratio >= FLEX_FULL_RATIO) return NO_ERROR;
    const qlmError rc = extend_mpage_pool(d, FLEX_FULL_RATIO);
    // The budget stays the drive's until the shrink settles it.
    d->gpmem_id->ps.flex_map_ratio = mgr->flex_ratio;
    return rc;
}

xt_u32 get_free_blk_num(qlm_mul_drv *d)
{
    // The device layer's count: the block table's free count is settled at
    // the start and not kept as user blocks are taken and freed.
    rvn_room r{};
    (void)rvn_stream_room(dev_of(d), 0, ~0ull, &r);
    return r.free_sblocks;
}

namespace {

// Free blocks a move may not take: below this the moves wait for GC.
xt_u32 free_reserve(const qlm_mul_drv *d) { return d->fast_cycle_mode ? 15 : qlm_free_fifo_size(d) + 12; }

xt_u64 pool_in_use(mpage_pool_mgr *p)
{
    unsigned long f;
    linux_spin_lock_irqsave(&p->list_lock, &f);
    const xt_u64 n = p->mpage_num - p->free_mpage_cnt;
    linux_spin_unlock_irqrestore(&p->list_lock, f);
    return n;
}

// The booking of a per-entry function: the slot, or all ones after the
// logged failure (answered in *rc).
xt_u32 book_or_fail(disaster_recovery_mgr *mgr, const char *fn, qlmError *rc)
{
    const xt_u32 idx = book_dm_slot(mgr->dm);
    if (idx != ~0u) return idx;
    if (stop_now(mgr->qlm_mdrv)) {
        *rc = ERROR_DEVICE_GONE;
    } else {
        rvn_log(dev_of(mgr->qlm_mdrv), BLK_PF, PL_ERR, "%s, no free slot\n", fn);
        *rc = ERROR_ASSERT;
    }
    return ~0u;
}

bool marked(disaster_recovery_mgr *mgr, xt_u64 pba)
{
    const xt_u32 b = rvn_pba2sbid(dev_of(mgr->qlm_mdrv), pba);
    return b < sizeof mgr->dm->is_dst_gc_blk && mgr->dm->is_dst_gc_blk[b];
}

// The narrowing when extended pages stay in use: the smallest ratio from
// the budget up that holds them and the budget's own pages free beside
// them, so that host writes can still split groups.
qlmError narrow_to_fit(disaster_recovery_mgr *mgr, mpage_pool_mgr *p)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "flex_map_shrink";
    const xt_u64 in_use = pool_in_use(p);
    const xt_u64 want = in_use + calculate_mpage_num(p, mgr->flex_ratio);
    xt_u32 r = mgr->flex_ratio;
    while (r < d->mpage_pool_ratio && calculate_mpage_num(p, r) < want) r++;
    if (r < d->mpage_pool_ratio && shrink_mpage_pool(d, r) != NO_ERROR) return ERROR_ASSERT;
    rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, %d extended pages in use: the pool keeps ratio %d, not %d\n", fn,
            (int)in_use, (int)d->mpage_pool_ratio, (int)mgr->flex_ratio);
    return NO_ERROR;
}

}  // namespace

qlmError dst_rcvy_gc_move_flat(disaster_recovery_mgr *mgr, xt_u64 lba, mentry entry)
{
    const char *fn = "dst_rcvy_gc_move_flat";
    if (stop_now(mgr->qlm_mdrv)) return ERROR_DEVICE_GONE;
    if (!mentry_has_data(entry) || !marked(mgr, entry.pba)) return NO_ERROR;
    qlmError rc = NO_ERROR;
    const xt_u32 idx = book_or_fail(mgr, fn, &rc);
    if (idx == ~0u) return rc;
    entry.nr_extra_lba = 0;
    const xt_u64 e = entry.data;
    rc = submit_user_data_read(mgr->dm, idx, lba, 1, &e, 0, nullptr, 0);
    if (rc != NO_ERROR)
        rvn_log(dev_of(mgr->qlm_mdrv), BLK_PF, PL_ERR, "%s, status: %d, <0x%llx, 0x%llx>\n", fn, (int)rc,
                (unsigned long long)lba, (unsigned long long)e);
    return rc;
}

qlmError dst_rcvy_gc_move_flex(disaster_recovery_mgr *mgr, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_gc_move_flex";
    if (stop_now(d)) return ERROR_DEVICE_GONE;
    if (!page || !is_primary_mpage(page)) return QLM_BLK_ASSERT(d, ASSERT_ID);
    const xt_u32 u = d->fmap_size;
    // The page's fixed fields: the host's writes mark it changed meanwhile.
    const page_key key = mpage_fixed_key(page);
    const xt_u32 zone = key.zone;
    const xt_u64 first = key.first + (xt_u64)idx * u;
    const xt_u64 lba = first + get_start_lba_inzone(d, zone);
    const xt_u64 cap = d->l2pmap_ctx->virt_cap;
    if (lba >= cap) return NO_ERROR;
    const xt_u32 n = cap - lba < u ? (xt_u32)(cap - lba) : u;
    // The group as the map holds it now, taken under its zone's lock: the
    // mover's writes of other groups go on changing the zone's pages.
    xt_u8 pe[16] = {};
    xt_u64 entries[8];
    bool ext = false, missing = false;
    unsigned long f = 0;
    if (map_radix_zone_lock(d, zone, ZONE_LOCK, &f, nullptr) != NO_ERROR) return ERROR_ASSERT;
    const auto *live = static_cast<const xt_u8 *>(flex_get_pentry(d, page, idx, 1));
    if (live) {
        qlm_memcpy(pe, live, 8 + u);
        ext = pe[9] == 0;
        mentry p;
        qlm_memcpy(&p, pe, sizeof p);
        if (!ext) {
            // A run the read-ahead marked: the slot keeps its real entry.
            p = *prefetch_host2entry(&p);
            qlm_memcpy(pe, &p, sizeof p);
        }
        auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(p.data));
        for (xt_u32 j = 0; ext && j < n; j++) {
            mentry *e = flex_get_extend_mentry(d, first + j, base, leaf);
            missing = missing || !e;
            entries[j] = e ? prefetch_host2entry(e)->data : MENTRY_NONE;
        }
    }
    (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK, &f, nullptr);
    if (!live || missing) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, zone: %d, lba_start: %d\n", fn, (unsigned long long)lba,
                (int)zone, (int)key.first);
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    mentry p;
    qlm_memcpy(&p, pe, sizeof p);
    xt_u8 *clens = pe + 9;
    const xt_u8 present = pe[8];
    xt_u64 zero_mask = 0;
    if (!ext) {
        if (!mentry_has_data(p)) return NO_ERROR;
        // A run: its chunks follow the first one by their lengths.
        entries[0] = p.data;
        for (xt_u32 j = 1; j < u; j++) entries[j] = 0;
        if (u > 1 && rvn_extend_flex_mentry(dev_of(d), p.data, (xt_u8)(u - 1), clens, entries + 1) != NO_ERROR) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, run: 0x%llx\n", fn, (unsigned long long)lba,
                    (unsigned long long)p.data);
            return QLM_BLK_ASSERT(d, ASSERT_ID);
        }
        // An LBA the group no longer holds (trimmed) is not its chunk's.
        for (xt_u32 j = 0; j < n; j++)
            if (!((present >> j) & 1)) zero_mask |= 1ull << j;
    }
    bool moves = false;
    for (xt_u32 j = 0; j < n && !moves; j++) {
        mentry e;
        e.data = entries[j];
        moves = !((zero_mask >> j) & 1) && mentry_has_data(e) && marked(mgr, e.pba);
    }
    if (!moves) return NO_ERROR;
    // The group is written whole again: read as the one run it is when its
    // chunks follow one another, else block by block (an LBA without data
    // goes out as the zeros it reads as).
    mentry run[8];
    for (xt_u32 j = 0; j < n; j++) run[j].data = entries[j];
    const xt_u32 is_seq = !ext && n == u && seq_pba_checker(dev_of(d), run, (xt_u8)n) ? 1 : 0;
    if (!is_seq)
        for (xt_u32 j = 0; j < n; j++)
            if ((zero_mask >> j) & 1) entries[j] = MENTRY_NONE;
    qlmError rc = NO_ERROR;
    const xt_u32 slot = book_or_fail(mgr, fn, &rc);
    if (slot == ~0u) return rc;
    rc = submit_user_data_read(mgr->dm, slot, lba, n, entries, is_seq, clens, zero_mask);
    if (rc != NO_ERROR)
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, status: %d, <0x%llx, 0x%llx>\n", fn, (int)rc, (unsigned long long)lba,
                (unsigned long long)p.data);
    return rc;
}

qlmError dst_rcvy_migration_move(disaster_recovery_mgr *mgr, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_migration_move";
    if (stop_now(d)) return ERROR_DEVICE_GONE;
    if (!page || !is_primary_mpage(page)) return QLM_BLK_ASSERT(d, ASSERT_ID);
    // Writes need free blocks: the shrink runs a GC first.
    if (get_free_blk_num(d) < free_reserve(d)) return NO_ERROR;
    const auto *pe = static_cast<const xt_u8 *>(flex_get_pentry(d, page, idx, 1));
    if (!pe) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, idx: %d\n", fn, (int)idx);
        const page_key k = mpage_fixed_key(page);
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, mpage: <%d, %d, %d>\n", fn, (int)k.zone, (int)k.first, (int)k.kind);
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    mentry p;
    qlm_memcpy(&p, pe, sizeof p);
    if (pe[9] != 0 || p.data == MENTRY_NONE) return NO_ERROR;
    const xt_u32 u = d->fmap_size;
    // The page's fixed fields: the host's writes mark it changed meanwhile.
    const page_key key = mpage_fixed_key(page);
    const xt_u32 zone = key.zone;
    const xt_u64 first = key.first + (xt_u64)idx * u;
    const xt_u64 lba = first + get_start_lba_inzone(d, zone);
    auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(p.data));
    xt_u64 entries[8];
    bool mapped = false;
    for (xt_u32 j = 0; j < u; j++) {
        const mentry *e = flex_get_extend_mentry(d, first + j, base, leaf);
        if (!e) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, zone: %d, lba_start: %d\n", fn,
                    (unsigned long long)(lba + j), (int)zone, (int)key.first);
            return QLM_BLK_ASSERT(d, ASSERT_ID);
        }
        mentry v = *e;
        v = *prefetch_host2entry(&v);
        entries[j] = v.data;
        mapped = mapped || mentry_has_data(v);
    }
    if (!mapped) return NO_ERROR;
    qlmError rc = NO_ERROR;
    const xt_u32 slot = book_or_fail(mgr, fn, &rc);
    if (slot == ~0u) return rc;
    return submit_user_data_read(mgr->dm, slot, lba, u, entries, 0, nullptr, 0);
}

qlmError dst_rcvy_gc_helper(disaster_recovery_mgr *mgr, const xt_u8 *flags, xt_u32 n)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_gc_helper";
    data_move_mgr *dm = init_data_move_mgr(mgr, d);
    if (!dm) return ERROR_MALLOC;
    for (xt_u32 b = 0; b < n && b < sizeof dm->is_dst_gc_blk; b++) dm->is_dst_gc_blk[b] = flags[b];
    mgr->dm = dm;
    const qlmError rc = dm_run(dm, DST_GC_MOVE_DATA);
    const xt_u32 unread = (xt_u32)qlm_atomic_read(&dm->read_fail_cnt),
                 unwritten = (xt_u32)qlm_atomic_read(&dm->write_fail_cnt);
    // A block is freed only once every move out of it is written and in
    // the map; data that did not read stays where it is (its LBAs lost).
    const bool all_moved = rc == NO_ERROR && !unread && !unwritten;
    if (unread) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, %d moves not read: their data is lost\n", fn, (int)unread);
        mgr->user_data_loss = 1;
        qlm_atomic64_add((xt_64)unread, &mgr->lost_lbas);
    }
    for (xt_u32 b = 0; b < n && b < sizeof dm->is_dst_gc_blk; b++) {
        if (!dm->is_dst_gc_blk[b]) continue;
        if (!all_moved) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, blk: %d kept, status: %d, <%d, %d>\n", fn, (int)b, (int)rc,
                    (int)unread, (int)unwritten);
            continue;
        }
        const qlmError st = mim_deallocate_blk(d, b);
        if (st != NO_ERROR)
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, blk: %d, deallocate: %d\n", fn, (int)b, (int)st);
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, free_blk: <%d, %d>\n", fn,
            (int)qlm_atomic_read(&d->gpmem_id->ps.total_free_mem_id),
            (int)qlm_atomic_read(&d->gpmem_id->non_psafe.total_retire_block));
    mgr->dm = nullptr;
    free_data_move_mgr(dm);
    if (flex_map(d)) (void)print_mpage_pool_status(d);
    return rc;
}

qlmError dst_rcvy_migration(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    data_move_mgr *dm = init_data_move_mgr(mgr, d);
    if (!dm) return ERROR_MALLOC;
    mgr->dm = dm;
    const qlmError rc = dm_run(dm, DST_MIGR_MOVE_DATA);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, end move: %d\n", "dst_rcvy_migration",
            (int)qlm_atomic64_read(&dm->move_4k_cnt));
    mgr->dm = nullptr;
    free_data_move_mgr(dm);
    return rc;
}

bool need_handle_last_flex_mentry(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 u = d->fmap_size;
    if (!flex_map(d) || !m || !m->valid_zone_num) return false;
    const xt_u32 last = m->lba_last_zone;
    if (!last || last % u == 0) return false;
    qlm_mpage **leaf = _get_rtree_root(d, m->valid_zone_num - 1);
    if (!leaf) return false;
    auto mapped = [&](xt_u64 zl) {
        qlm_mpage *ep = flex_get_extend_map(d, zl, leaf);
        return ep && mentry_has_data(ep->map_entry[zl % L2P_RADIX_ENTRIES]);
    };
    // The extended page the last, partial group lies in holds nothing of a
    // full group: only that group keeps it.
    const xt_u32 g0 = last / u * u;
    for (xt_u32 zl = g0 / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES; zl < g0; zl++)
        if (mapped(zl)) return false;
    for (xt_u32 zl = g0; zl < last; zl++) {
        if (!mapped(zl)) continue;
        qlm_mpage *ep = flex_get_extend_map(d, zl, leaf);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, zone_lba: 0x%llx, pba: 0x%llx\n", "need_handle_last_flex_mentry",
                (unsigned long long)zl, (unsigned long long)ep->map_entry[zl % L2P_RADIX_ENTRIES].data);
        return true;
    }
    return false;
}

xt_u32 select_dst_gc_blk(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    xt_u32 best = ~0u;
    xt_u64 most = 0;
    for (xt_u32 b = 2; b < block_limit(d) && b < MIM_MAX_MEM_ID; b++) {
        if (!sealed_user_block(d, b)) continue;
        const xt_u64 r = gc_block_space(d, b).r;
        if (r > most) {
            most = r;
            best = b;
        }
    }
    if (best != ~0u)
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d, r_space: %lld\n", "select_dst_gc_blk", (int)best,
                (long long)most);
    return best;
}

qlmError flex_map_shrink(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "flex_map_shrink";
    mpage_pool_mgr *p = d->mpage_pool;
    if (!flex_map(d) || !p || !mgr->flex_ratio) return NO_ERROR;
    // Map-log staging of the moves' blocks (the flusher writes them once
    // the drive runs).
    if (fm_meta_init(d) != NO_ERROR) return ERROR_MALLOC;
    bool last_page = false;
    for (;;) {
        if (stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit on exception\n", fn);
            return ERROR_DEVICE_GONE;
        }
        const xt_u64 in_use = pool_in_use(p);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, run, <%d, %d>\n", fn, (int)p->free_mpage_cnt, (int)p->mpage_num);
        if (!in_use) break;
        // The drive's last group is partial: no write makes it whole, its
        // extended page stays. The pool gives back its free pages in place,
        // so the page keeps its place in the map and the pool still goes
        // back to its budget.
        if (in_use == 1 && need_handle_last_flex_mentry(mgr)) {
            last_page = true;
            break;
        }
        qlmError rc = NO_ERROR;
        const xt_u32 free_before = get_free_blk_num(d);
        if (free_before < free_reserve(d)) {
            // The moves would take the blocks the drive keeps free: the
            // block with the most to reclaim is emptied first (its groups
            // written whole, which empties extended pages too).
            rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, trigger GC, free blk: <%d, %d>\n", fn, (int)free_before,
                    (int)free_reserve(d));
            const xt_u32 b = select_dst_gc_blk(mgr);
            if (b == ~0u) {
                // Nothing to reclaim: the drive is full of valid data. What
                // stays split waits for host trims and the run-time
                // migration; the pool is narrowed around it.
                mem_id_mgm_print(d);
                break;
            }
            auto *flags = static_cast<xt_u8 *>(qlm_vmalloc(MIM_MAX_MEM_ID));
            if (!flags) return ERROR_MALLOC;
            qlm_memset(flags, 0, MIM_MAX_MEM_ID);
            flags[b] = 1;
            rc = dst_rcvy_gc_helper(mgr, flags, MIM_MAX_MEM_ID);
            qlm_vfree(flags);
            if (rc == NO_ERROR) rc = qlm_scan_mpages(d, SCAN_MP_REL_EXT, 0);
            (void)print_mpage_pool_status(d);
            if (rc != NO_ERROR) return rc;
            // A GC that gained no free block (the block was kept, or its
            // valid data took a block of its own) ends the loop.
            if (get_free_blk_num(d) <= free_before) break;
            continue;
        }
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, do migration, free blk: <%d, %d>\n", fn, (int)free_before,
                (int)free_reserve(d));
        rc = dst_rcvy_migration(mgr);
        // The emptied extended pages go back to the pool.
        if (rc == NO_ERROR) rc = qlm_scan_mpages(d, SCAN_MP_REL_EXT, 0);
        (void)print_mpage_pool_status(d);
        if (rc != NO_ERROR) return rc;
        // Pages a migration cannot empty (a group whose extended blocks are
        // all unmapped) end the loop: the pool is narrowed around them.
        if (pool_in_use(p) >= in_use) break;
    }
    qlmError rc = NO_ERROR;
    if (!pool_in_use(p) || last_page) {
        if (mgr->flex_ratio < d->mpage_pool_ratio) rc = shrink_mpage_pool(d, mgr->flex_ratio);
    } else {
        rc = narrow_to_fit(mgr, p);
    }
    if (rc != NO_ERROR) return ERROR_ASSERT;
    // The width the pool has now is the one the next start needs.
    d->gpmem_id->ps.flex_map_ratio = d->mpage_pool_ratio;
    (void)print_mpage_pool_status(d);
    return NO_ERROR;
}

qlmError dst_rcvy_gc(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_gc";
    mim_mem_id_t *t = d->gpmem_id;
    if (fm_meta_init(d) != NO_ERROR) return ERROR_MALLOC;
    auto *flags = static_cast<xt_u8 *>(qlm_vmalloc(MIM_MAX_MEM_ID));
    if (!flags) return ERROR_MALLOC;
    qlm_memset(flags, 0, MIM_MAX_MEM_ID);
    qlmError rc = NO_ERROR;
    for (FIFO_TYPE b = 0; rc == NO_ERROR && fifo_pull_locked(&mgr->disaster_gc_fifo, &mgr->disaster_gc_fifo_lock, &b);) {
        if (stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit on exception\n", fn);
            rc = ERROR_DEVICE_GONE;
            break;
        }
        // The mark is saved with the block table: a block the run cannot
        // empty (or a cut before it ends) leaves it to GC, by the map. It
        // shares its word with the block's stream and state, which the
        // space query reads under their lock meanwhile.
        mim_state_spin_lock(d, 0, nullptr);
        t->ps.param[b].dst_gc = 1;
        mim_state_spin_unlock(d, 0, 0);
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, start gc block: %d\n", fn, (int)b);
        flags[b] = 1;
        rc = dst_rcvy_gc_helper(mgr, flags, MIM_MAX_MEM_ID);
        flags[b] = 0;
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, end gc block: %d\n", fn, (int)b);
    }
    qlm_vfree(flags);
    return rc;
}

qlmError dst_rcvy_deallocate_sys(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    qlmError rc = retire_open_sys_block(mgr);
    if (rc != NO_ERROR) return rc;
    // Every other block of the band holds pages of the map the recovery did
    // not trust; the one the band now writes stays.
    const xt_u32 open = sys_open_block(d);
    mim_mem_id_t *t = d->gpmem_id;
    for (xt_u32 b = 2; b < block_limit(d) && b < MIM_MAX_MEM_ID; b++) {
        if (b == open || !sys_block(d, b)) continue;
        if (t->ps.param[b].state != 0 && qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE) continue;
        const qlmError st = mim_deallocate_blk(d, b);
        if (st != NO_ERROR && rc == NO_ERROR) rc = st;
    }
    return rc;
}

void dst_rcvy_open_seq(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "dst_rcvy_open_seq";
    mim_mem_id_t *t = d->gpmem_id;
    xt_u32 max_seq = 0;
    for (xt_u32 b = 2; b < block_limit(d) && b < MIM_MAX_MEM_ID; b++) {
        const mim_param_t &p = t->ps.param[b];
        if (p.open_sequence_number > max_seq) max_seq = p.open_sequence_number;
        if (p.state != 0 && qlm_atomic_read(&t->param_nps[b].seal) != SEAL_DONE && is_user_stream(p.stream)) {
            qlm_atomic_set(&t->param_nps[b].blk_open, 1);
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, open block: %d, stream: %d\n", fn, (int)b, (int)p.stream);
        }
    }
    // The sequence only goes forward: numbers given out stay given out.
    if (max_seq > t->ps.current_open_mem_id_sequence_number) t->ps.current_open_mem_id_sequence_number = max_seq;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, max_seq: %d\n", fn, (int)max_seq);
}

void exit_data_loss(disaster_recovery_mgr *mgr)
{
    qlm_mul_drv *d = mgr->qlm_mdrv;
    const char *fn = "exit_data_loss";
    const xt_32 st = qlm_atomic_read(&d->device_state);
    const bool abnormal = st == QLM_DEVICE_STATE_READONLY || st == QLM_DEVICE_STATE_READONLY_BY_DATALOSS ||
                          st == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS || qlm_atomic_read(&d->delay_data_loss);
    // Lost user data puts the drive in data-loss mode whatever state it
    // started in: a read of a lost LBA would otherwise answer an older copy
    // or zeros.
    if (mgr->user_data_loss) {
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, user data loss\n", fn);
        qlm_atomic_set(&d->delay_data_loss, 1);
        return;
    }
    if (!abnormal && qlm_set_and_fetch_bd_ro(d, 1, 0) == 0) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s: not in abormal state\n", fn);
        return;
    }
    (void)rvn_reset_data_loss_mode(dev_of(d));
    rvn_clear_read_only_signal(dev_of(d));
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s: clear read only state\n", fn);
    qlm_atomic_set(&d->delay_data_loss, 0);
    qlm_atomic_set(&d->device_state, 0);
    qlm_mdrv_state_machine(d, QLM_DEVICE_STATE_RUNNING);
}

qlmError disaster_recover(qlm_mul_drv *d)
{
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 0\n", kFn);
    disaster_recovery_mgr *mgr = init_recovery_mgr(d);
    if (!mgr) {
        (void)QLM_BLK_ASSERT(d, 1001);   // MEM_ALLOC_FAIL
        return NO_ERROR;
    }
    auto leave = [&](const char *why) {
        rvn_log(dev_of(d), BLK_PF, PL_WNT, why, kFn);
        free_recovery_mgr(mgr);
        return NO_ERROR;
    };
    // Whatever the system band still holds is not trusted: the map starts
    // from empty pages and is rebuilt from the user blocks.
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 1\n", kFn);
    if (flex_map_alloc_full(mgr) != NO_ERROR || stop_now(d)) return leave("%s, exit after widening the map pool\n");
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 2\n", kFn);
    if (pf_all_load_mpages(d) != NO_ERROR || stop_now(d)) return leave("%s, exit after loading map pages\n");
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 3\n", kFn);
    if (dst_rcvy_seal_blk(mgr) != NO_ERROR || stop_now(d)) return leave("%s, exit after sealed blocks scanning\n");
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 4\n", kFn);
    // The open blocks: their map logs are rebuilt from their chunk headers
    // (as at any start) and what they hold is installed. The rebuilt runs
    // go to the metadata flusher's staging, made here as at any start: the
    // data mover's writes and the host's go on filling those blocks, whose
    // map logs must name what they held before too.
    qlmError rc = fm_meta_init(d);
    if (rc == NO_ERROR) rc = open_blk_scan_init(d);
    if (rc == NO_ERROR) rc = fm_queue_open_blocks_for_scan(d);
    if (rc == NO_ERROR) rc = determine_open_blk(d);
    if (rc == NO_ERROR) rc = scan_open_user_blks(d);
    if (rc == NO_ERROR) rc = open_blk_scan_wait(d, OBS_THREAD_POLLS);
    // The open blocks' written counts are what their scans found: the
    // replay's installs into them are taken back out after it.
    pf_open_counts open_counts;
    if (rc == NO_ERROR) pf_note_open_counts(d, &open_counts);
    if (rc == NO_ERROR)
        rc = open_blk_scan_replay(
            d, [](void *arg, xt_u32, xt_u64 lba, mentry e) {
                dst_rcvy_update_l2p(static_cast<disaster_recovery_mgr *>(arg), lba, e.data);
            },
            mgr);
    if (rc == NO_ERROR) pf_restore_open_counts(d, open_counts);
    wait_for_open_user_data_scanng(d);
    open_blk_scan_free(d);
    // An open block has no map log: a chunk of it whose header does not
    // parse names no LBA, and the LBA it held reads as unwritten unless the
    // drive refuses what it cannot vouch for.
    for (xt_u32 b = 2; rc == NO_ERROR && b < block_limit(d) && b < MIM_MAX_MEM_ID && !stop_now(d); b++) {
        const mim_param_t &p = d->gpmem_id->ps.param[b];
        if (p.state == 0 || qlm_atomic_read(&d->gpmem_id->param_nps[b].seal) == SEAL_DONE || !is_user_stream(p.stream))
            continue;
        const xt_u32 cut = units_cut_short(d, b, ~0u, true);
        if (cut) {
            qlm_atomic_add((xt_32)cut, &mgr->unknown_chunks);
            mgr->user_data_loss = 1;
        }
    }
    if (rc != NO_ERROR || stop_now(d)) return leave("%s, exit after open blocks scanning 2\n");
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 6\n", kFn);
    dst_rcvy_open_seq(mgr);
    if (rvn_report_pf(dev_of(d))) {
        set_bt_ld_state(dev_of(d));
        rvn_pf_flag_clean(dev_of(d));
    }
    // A power loss from here on starts disaster recovery again.
    if (fm_flush_master_table(d, FM_DISASTER_RECOVERY) == NO_ERROR) (void)fm_wait_flush_master_done(d);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 7\n", kFn);
    if (dst_rcvy_gc(mgr) != NO_ERROR) return leave("%s, exit after disaster GC\n");
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 9\n", kFn);
    // Every block's space is counted again from the rebuilt map: what the
    // replay counted on the way (a block's installs, chunks it replaced)
    // does not stand.
    if (qlm_update_spaces(d) != NO_ERROR || stop_now(d)) return leave("%s, exit after migration\n");
    if (flex_map_shrink(mgr) != NO_ERROR || stop_now(d)) return leave("%s, exit after migration\n");
    // The band of the run before is discarded and the rebuilt map goes to
    // new blocks whole. The map-page writer starts here for it; its flush
    // worker waits until the old band is gone, so that nothing is written
    // to (and then lost with) a block being discarded.
    if (d->mpage_persist && d->l2pmap_ctx) {
        qlm_atomic_set(&d->map_restoring, 1);
        rc = d->mpage_mgr ? NO_ERROR : mpage_start(d);
        if (rc == NO_ERROR) rc = mpage_wait_init_done(d);
        if (rc == NO_ERROR) rc = dst_rcvy_deallocate_sys(mgr);
        mpage_map_restored(d);
        // The flush worker's start-up counts the bitmaps from the pages'
        // locations, which the whole map's writes below stamp anew: those
        // writes come after it, not beside it.
        if (rc == NO_ERROR && !stop_now(d)) rc = mpage_wait_rebuild_flushed(d);
        if (rc != NO_ERROR || stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, deallocate sys: %d\n", kFn, (int)rc);
            return leave("%s, exit after deallocate sys\n");
        }
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 10\n", kFn);
        rc = mpage_flush_all_mpage(d, d->l2pmap_ctx->virt_cap);
        if (rc != NO_ERROR)
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, map pages not written: %d\n", kFn, (int)rc);
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, debug 14, %d locations installed\n", kFn,
            (int)qlm_atomic_read(&mgr->installed));
    d->rebuild_lost_lbas = (xt_u64)qlm_atomic64_read(&mgr->lost_lbas);
    rvn_log(dev_of(d), BLK_PF, PL_ERR,
            "%s: the map was rebuilt from the blocks: %llu LBAs rebuilt, %llu lost; %d chunk headers did not parse, "
            "their LBAs named by their blocks' map logs; %d chunks did not read, their LBAs are unknown%s\n",
            kFn, (unsigned long long)d->valid_lbas_counted, (unsigned long long)d->rebuild_lost_lbas,
            (int)qlm_atomic_read(&mgr->from_maplog), (int)qlm_atomic_read(&mgr->unknown_chunks),
            mgr->user_data_loss ? " (data-loss mode: no reads or writes)" : "");
    exit_data_loss(mgr);
    free_recovery_mgr(mgr);
    return NO_ERROR;
}
