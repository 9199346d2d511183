// Lookup fill and physical runs.
#include "l2p_fill.h"

#include "l2p_tree.h"
#include "qlm_assert.h"

namespace {

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Asks the device layer where chunk `k` of the run lies, k > 0.
mentry chunk_of_run(qlm_mul_drv *d, rb_mentry *run, xt_u32 k, xt_u8 *same, qlmError *st)
{
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = d->rvn_devID;
    pos.off = k;
    pos.map_entry = run;
    pos.io_mode.comp_stream = 1;
    pos.io_mode.comp_io = 1;
    return rvn_get_next_pba(&pos, same, st);
}

}  // namespace

int qlm_update_rb_mentry_flat(qlm_mul_drv *drive, rb_mentry *run, mentry entry, xt_u32, xt_u32, mentry *)
{
    if (run->entry.pba == 0) {
        run->entry = entry;
        run->entry.nr_extra_lba = 0;
        return 0;
    }
    if (!mentry_has_data(entry)) return 1;
    const xt_u32 n = run->entry.nr_extra_lba;
    run->len[n] = static_cast<xt_u8>(entry.comp_len);
    run->entry.nr_extra_lba = n + 1;
    xt_u8 same = 0;
    qlmError st = NO_ERROR;
    const mentry at = chunk_of_run(drive, run, n + 1, &same, &st);
    if (st == NO_ERROR && same && at.pba == entry.pba && at.ep_idx == entry.ep_idx && at.ccp_off == entry.ccp_off)
        return 0;
    run->entry.nr_extra_lba = n;
    return 1;
}

qlmError flat_fill_lookup_ctx(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage *page, void *prefetch, xt_u32)
{
    if (prefetch) return ERROR_INVALID_PARAM;  // read-ahead is off: no prefetch ring exists
    const xt_u32 zone = get_radix_zone(drive, ctx->lba);
    const xt_u64 zstart = get_start_lba_inzone(drive, zone);
    const xt_u64 zlba = ctx->lba - zstart;
    unsigned long f;
    (void)map_radix_zone_lock(drive, zone, ZONE_LOCK, &f, nullptr);
    qlmError rc = NO_ERROR;
    const mpage_header &h = page->header;
    auto *run = reinterpret_cast<rb_mentry *>(&ctx->mentry);
    if (zlba < h.LBA_start || zlba > h.LBA_end) {
        ctx->invalid = 2;
    } else if (h.status == PAGING) {
        ctx->mentry.data = 0;
        const xt_u64 inpage = h.LBA_end - zlba + 1;
        ctx->clen = static_cast<xt_u32>(ctx->llen < inpage ? ctx->llen : inpage);
    } else if (h.header_type == L2P_HDR_PRIMARY) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d: inmem_mpage corrupted, header type value %u\n",
                "flat_fill_lookup_ctx", __LINE__, (unsigned)h.header_type);
        rc = ERROR_ASSERT;
    } else if (h.header_type == 1) {
        ctx->off = 0;
        xt_u32 n = 0, b = 0;
        for (xt_u64 i = zlba;; i++) {
            auto *e = static_cast<mentry *>(qlm_mpage_lookup(drive, i, page, nullptr));
            if (!e) {
                if (!n) ctx->invalid = 1;
                break;
            }
            // A run is one NAND read: at most 64 chunks and 32,960 bytes from
            // its first chunk's header on.
            const xt_u32 nb = (b ? b : e->ccp_off * 4u) + chunk_bytes(e->comp_len);
            if (n && (nb > L2P_MAX_RUN_BYTES || n + 1 > L2P_MAX_RUN_LBAS)) break;
            if (qlm_update_rb_mentry_flat(drive, run, *e, h.header_type, ctx->off, nullptr)) break;
            b = nb;
            if (e->pba == PBA_NONE) {
                ctx->clen++;
                ctx->invalid = 1;
                break;
            }
            if (e->pba == PBA_NONE_M1) {
                ctx->clen++;
                ctx->invalid = 3;
                break;
            }
            ctx->clen++;
            ctx->rlen++;
            ctx->plen[n] = static_cast<xt_u8>(e->comp_len);
            n++;
            if (n == ctx->llen || i == h.LBA_end) break;
        }
    }
    (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &f, nullptr);
    return rc;
}

qlmError l2p_fill_lookup_ctx(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage *page, void *prefetch, xt_u32 debug)
{
    if (drive->fmap_size != 1) return ERROR_INVALID_PARAM;  // the flex fill is not part of this map yet
    return flat_fill_lookup_ctx(drive, ctx, page, prefetch, debug);
}

xt_u64 single_lba_read(qlm_mul_drv *drive, xt_u64 lba, qlm_mpage **page, rb_mentry *, xt_u32 len_only)
{
    const xt_u32 zone = get_radix_zone(drive, lba);
    const xt_u64 zlba = lba - get_start_lba_inzone(drive, zone);
    qlm_mpage *p = rout_tree_lookup(drive, _get_rtree_root(drive, zone), zlba, nullptr, nullptr);
    if (page) *page = p;
    if (!p) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, NULL mpage, <%d, %d, %d>\n", "single_lba_read", (int)zone,
                (int)zlba, 0);
        return MENTRY_NONE;
    }
    if (drive->fmap_size != 1) return MENTRY_NONE;  // flex groups are not part of this map yet
    auto *e = static_cast<mentry *>(qlm_mpage_lookup(drive, zlba, p, nullptr));
    if (!e) return MENTRY_NONE;
    if (!len_only) return e->data;
    mentry only{};
    only.comp_len = e->comp_len;
    return only.data;
}

xt_u64 get_pba_from_map_entry(qlm_mul_drv *drive, rb_mentry *run, xt_u32 k)
{
    if (!k) return run->entry.data;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = drive->rvn_devID;
    pos.off = k;
    pos.map_entry = run;
    pos.io_mode.comp_stream = 1;
    qlmError st = NO_ERROR;
    const mentry e = rvn_get_pba(&pos, &st);
    return st == NO_ERROR ? e.data : MENTRY_NONE;
}

xt_u8 get_len_from_map_entry(qlm_mul_drv *, rb_mentry *run, xt_u32 k)
{
    return k ? run->len[k - 1] : static_cast<xt_u8>(run->entry.comp_len);
}
