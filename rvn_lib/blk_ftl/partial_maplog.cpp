// Rebuild of user-block metadata a power failure cut short (see
// partial_maplog.h).
//
// Ownership: the rebuild context belongs to pf_rebuild_partial_maplog from
// alloc_partial_ml_rbld_ctx to free_partial_ml_rbld_ctx; the drive-wide
// record names it meanwhile so that the parse operation finds it. Pages
// handed to the metadata writes are the rebuilt arrays themselves and stay
// allocated until every write of the block has completed.
#include "partial_maplog.h"

#include <cstring>

#include "early_l2p.h"
#include "flat_map.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "pf_services.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 kMetaGen = 3000, kThreadTimeout = 3015;
// Polls of 1 ms each for a header worker to stop (30 minutes).
constexpr xt_u32 kThreadPolls = 1800000;
constexpr xt_u32 kMlogPerPage = BLK_META_UNIT / sizeof(mlog_entry);
constexpr xt_u32 kOffPerPage = BLK_META_UNIT / sizeof(mlog_cl_offset);
constexpr xt_u64 kNoCu = ~0ull;
constexpr xt_u32 kNotFound = 0xFFFFFFFFu;
// Longest run a rebuilt map-log entry describes (blocks after its first).
constexpr xt_u32 kMaxExtra = 64;
// How long a metadata write of the rebuild may take to complete.
constexpr xt_u64 kWriteWaitUs = 60000000;
// The map-log area holds far fewer units than this; a walk that gets here
// has lost the block's end.
constexpr xt_u32 kMaxMetaPages = 1u << 16;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool gone(const qlm_mul_drv *d)
{
    return qlm_atomic_read(&d->probe_sr) != 0 || qlm_atomic_read(&d->surprising_remove) != 0;
}

g_partial_ml_rbld_ctx *global_of(qlm_mul_drv *d)
{
    return d->gmap.rebuild ? static_cast<g_partial_ml_rbld_ctx *>(d->gmap.rebuild->g_partial_ml_rbld) : nullptr;
}

// Copy-unit fields.
xt_u32 cu_flags(const ml_copy_unit &u) { return (xt_u32)(u.map_entry >> 56); }
void cu_set_flag(ml_copy_unit *u, xt_u32 f) { u->map_entry |= (xt_u64)f << 56; }
bool cu_padded(const ml_copy_unit &u) { return u.lba_word == kNoCu && u.map_entry == 0; }
xt_u64 cu_lba(const ml_copy_unit &u) { return u.lba_word & CHUNK_LBA_MASK; }
bool cu_eh_pad(const ml_copy_unit &u) { return !cu_padded(u) && cu_lba(u) == CHUNK_LBA_MASK; }
bool cu_aw(const ml_copy_unit &u) { return (u.lba_word & CHUNK_AW_BIT) != 0; }
mentry cu_entry(const ml_copy_unit &u)
{
    mentry e;
    e.data = u.map_entry;
    e.nr_extra_lba = 0;
    return e;
}
// A chunk that a map-log entry must describe (not padding of any kind).
bool cu_data(const ml_copy_unit &u) { return !cu_padded(u) && !cu_eh_pad(u); }

bool is_pad_entry(const mlog_entry &e) { return e.map_entry == MLOG_PAD_MAP_ENTRY; }
xt_u32 nr_of(const mlog_entry &e) { return (xt_u32)(e.map_entry >> 56); }
bool same_chunk(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }


template <typename T>
bool grow(T **arr, xt_u32 *cap, xt_u32 need)
{
    if (need <= *cap) return true;
    xt_u32 n = *cap ? *cap : 1024;
    while (n < need) n *= 2;
    // Whole pages: the write-back hands out the array's own pages.
    const size_t bytes = ((size_t)n * sizeof(T) + BLK_META_UNIT - 1) / BLK_META_UNIT * BLK_META_UNIT;
    auto *q = static_cast<T *>(qlm_vmalloc(bytes));
    if (!q) return false;
    qlm_memset(q, 0, bytes);
    if (*arr) {
        qlm_memcpy(q, *arr, (size_t)*cap * sizeof(T));
        qlm_vfree(*arr);
    }
    *arr = q;
    *cap = (xt_u32)(bytes / sizeof(T));
    return true;
}

// Yields the processor in long loops of the rebuild thread.
struct yielder {
    xt_u64 last = qlm_gettimeus();
    void operator()()
    {
        if (qlm_gettimeus() - last > 9999) {
            qlm_usleep(10);
            last = qlm_gettimeus();
        }
    }
};

qlmError assert_here(qlm_mul_drv *d, xt_u32 id = kMetaGen)
{
    (void)QLM_BLK_ASSERT(d, id);
    return ERROR_ASSERT;
}

// Media error on a metadata read: the drive goes into its read/write lock
// of data loss and nothing is rebuilt for the block.
void media_error(partial_ml_rbld_ctx *c, const char *fn)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, media error\n", fn);
    qlm_mdrv_state_machine(d, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    rvn_set_media_err(dev_of(d), MEDIA_ERROR_RW_LOCK);
    c->err = ERROR_MEDIA_ERROR;
}

// The location `n` units after `pba` in its block's write order (0 when the
// device layer cannot say).
xt_u64 meta_get_off_pba(qlm_mul_drv *d, xt_u64 pba, xt_u32 n)
{
    xt_u64 out = 0;
    return fm_meta_unit_after(d, pba, n, &out) == NO_ERROR ? out : 0;
}

xt_u64 pba36(xt_u64 v)
{
    mentry e;
    e.data = v;
    return e.pba;
}

}  // namespace

// ---------------------------------------------------------------------------
// Copy units
// ---------------------------------------------------------------------------

qlmError read_ext_big_array(partial_ml_rbld_ctx *c, xt_u32 kind, xt_u32 idx, ml_copy_unit *out)
{
    if (kind != MLOG) {
        rvn_log(dev_of(c->qlm_mdrv), BLK_PF, PL_ERR, "%s, type: %d\n", __func__, (int)kind);
        return assert_here(c->qlm_mdrv);
    }
    if (idx >= c->cps_append_idx) {
        rvn_log(dev_of(c->qlm_mdrv), BLK_PF, PL_ERR, "%s, <%d, %d, %d>\n", __func__, 0, (int)idx,
                (int)c->cps_append_idx);
        return assert_here(c->qlm_mdrv);
    }
    *out = c->cps[idx];
    return NO_ERROR;
}

qlmError write_ext_big_array(partial_ml_rbld_ctx *c, xt_u32 kind, xt_u32 idx, const ml_copy_unit *in)
{
    if (kind != MLOG) {
        rvn_log(dev_of(c->qlm_mdrv), BLK_PF, PL_ERR, "%s, type: %d\n", __func__, (int)kind);
        return assert_here(c->qlm_mdrv);
    }
    if (idx > c->cps_append_idx || (idx == c->cps_append_idx && !grow(&c->cps, &c->cps_cap, idx + 1))) {
        rvn_log(dev_of(c->qlm_mdrv), BLK_PF, PL_ERR, "%s, <%d, %d, %d>\n", __func__, 0, (int)idx,
                (int)c->cps_append_idx);
        return assert_here(c->qlm_mdrv);
    }
    c->cps[idx] = *in;
    if (idx == c->cps_append_idx) c->cps_append_idx++;
    return NO_ERROR;
}

qlmError partial_mlog_thrd(header_parse_ctx *p, const hdr_parse_unit *u)
{
    auto *c = static_cast<partial_ml_rbld_ctx *>(p->owner);
    qlm_mul_drv *d = c->qlm_mdrv;
    const chunk_record *r = u->rec;
    const chunk_record *end = r + HDR_ABSTR_RECORDS;
    mentry cur = u->lead;
    bool first = true;
    for (; r < end && chunk_is_record(r); r++) {
        if (!first) {
            qlmError st = NO_ERROR;
            cur = chunk_after(dev_of(d), cur, chunk_clen(r), &st);
            if (st != NO_ERROR || rvn_pba2sbid(dev_of(d), cur.pba) != c->sid) {
                rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, chunk %d of b2n %d has no place, <0x%llx, %d>\n", __func__,
                        (int)(r - u->rec), (int)u->b2n_idx, (unsigned long long)cur.data, (int)st);
                return assert_here(d);
            }
        }
        cur.comp_len = chunk_clen(r);
        cur.nr_extra_lba = 0;
        ml_copy_unit cu{r->lp, cur.data};
        if (first) cu_set_flag(&cu, CU_LEAD);
        first = false;
        if (write_ext_big_array(c, MLOG, c->cps_append_idx, &cu) != NO_ERROR) return ERROR_ASSERT;
        c->lba_num++;
        c->c_space += fm_stored_bytes(chunk_clen(r));
        if (chunk_lba(r) == CHUNK_LBA_MASK) c->eh_padded++;
    }
    if (r < end && chunk_is_pad(r)) {
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, a padded cp, b2n_idx: %d, cps_append: %d\n", __func__,
                (int)u->b2n_idx, (int)c->cps_append_idx);
        const ml_copy_unit pad{kNoCu, 0};
        if (write_ext_big_array(c, MLOG, c->cps_append_idx, &pad) != NO_ERROR) return ERROR_ASSERT;
    }
    return NO_ERROR;
}

qlmError unset_aw_padded(partial_ml_rbld_ctx *c)
{
    const xt_u8 dev = dev_of(c->qlm_mdrv);
    rvn_log(dev, BLK_PF, PL_LOG, "%s start\n", __func__);
    yielder yield;
    xt_u32 i = 0;
    while (i < c->cps_append_idx) {
        yield();
        const xt_u32 j = i;
        if (cu_padded(c->cps[j]) || !cu_aw(c->cps[j])) {
            i++;
            continue;
        }
        xt_u32 k = j + 1;
        while (k < c->cps_append_idx && !cu_padded(c->cps[k]) && cu_aw(c->cps[k])) k++;
        if (k == c->cps_append_idx) break;   // runs to the end: kept
        if (cu_padded(c->cps[k])) {
            // The group was cut by padding: none of it was acknowledged.
            rvn_log(dev, BLK_PF, PL_ACT, "%s, find open AW group, <%d, %d>, start lba: 0x%llx\n", __func__, (int)j,
                    (int)k, (unsigned long long)cu_lba(c->cps[j]));
            for (xt_u32 x = j; x < k; x++) {
                if (cu_data(c->cps[x])) c->aw_padded++;
                c->cps[x] = ml_copy_unit{kNoCu, 0};
            }
        }
        i = k;
    }
    rvn_log(dev, BLK_PF, PL_LOG, "%s, aw_padded: %d\n", __func__, (int)c->aw_padded);
    rvn_log(dev, BLK_PF, PL_LOG, "%s end\n", __func__);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

partial_ml_rbld_ctx *alloc_partial_ml_rbld_ctx(qlm_mul_drv *d, xt_u32 sid)
{
    const char *fn = "alloc_partial_ml_rbld_ctx";
    const xt_u8 dev = dev_of(d);
    g_partial_ml_rbld_ctx *g = global_of(d);
    auto *c = static_cast<partial_ml_rbld_ctx *>(qlm_vmalloc(sizeof(partial_ml_rbld_ctx)));
    if (!c || !g) {
        qlm_vfree(c);
        return nullptr;
    }
    qlm_memset(c, 0, sizeof(*c));
    mim_mem_id_t *t = d->gpmem_id;
    c->qlm_mdrv = d;
    c->sid = sid;
    c->pf_loc = MLOG;
    c->meta_start_pba = t->param_nps[sid].ml_hdr_pba;
    c->last_4k_pba = t->param_nps[sid].footer_pba;
    const xt_u32 s = (xt_u32)t->ps.param[sid].stream;
    c->stream = s >= 3 ? s - 3 : s;
    c->footer = static_cast<qlm_footer_page *>(qlm_mp_size_get(d->mp_mgr, BLK_META_UNIT));
    if (!c->footer) {
        qlm_vfree(c);
        return nullptr;
    }
    qlm_memset(c->footer, 0, BLK_META_UNIT);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sid: %d total_b2n: %d, max_mp: %d\n", fn, (int)sid,
            (int)rvn_num_valid_b2n(dev, sid, 0), 1);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sbid: %d, MLOG start PBA: 0x%llx, last_4k_PBA: 0x%llx\n", fn, (int)sid,
            (unsigned long long)c->meta_start_pba, (unsigned long long)c->last_4k_pba);
    g->maplog_rebuild_ctx = c;

    // The copy units, from a read and a parse thread over the block's data.
    c->absrt_ctx = static_cast<header_absrt_ctx *>(qlm_vmalloc(sizeof(header_absrt_ctx)));
    c->parse_ctx = static_cast<header_parse_ctx *>(qlm_vmalloc(sizeof(header_parse_ctx)));
    if (!c->absrt_ctx || !c->parse_ctx) {
        qlm_vfree(c->absrt_ctx);
        qlm_vfree(c->parse_ctx);
        c->absrt_ctx = nullptr;
        c->parse_ctx = nullptr;
        rcvy_set_delay_data_loss(d, "partial map-log header contexts");
        return c;
    }
    hdr_parse_register(PARTIAL_MLOG, partial_mlog_thrd);
    init_b2n_hdr_absrt_ctx(d, c->absrt_ctx, sid);
    // Only the data: the metadata units behind it hold no chunks, and one
    // that does not read must not count as lost data.
    if (c->meta_start_pba) {
        mlog_cl_offset *scratch = nullptr;
        bool complete = false;
        xt_u32 units = 0;
        if (fm_build_offset_table(d, sid, c->meta_start_pba, nullptr, 0, nullptr, &scratch, &units, &complete))
            c->absrt_ctx->b2n_limit = units ? units : 1;
        qlm_vfree(scratch);
    }
    init_b2n_hdr_parse_ctx(d, c->parse_ctx, PARTIAL_MLOG, c);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, threads context init done, op: %d\n", fn, (int)PARTIAL_MLOG);
    const qlmError rc = hdr_pair_run(d, c->absrt_ctx, c->parse_ctx, kThreadPolls);
    if (rc == ERROR_TIMEOUT) {
        // A worker may still run and write into the contexts and the copy
        // units: those stay allocated for good, and the frozen drive ends
        // the start.
        rvn_log(dev, BLK_PF, PL_ERR, "%s, a header thread did not stop, sid: %d\n", fn, (int)sid);
        (void)assert_here(d, kThreadTimeout);
        c->absrt_ctx = nullptr;
        c->parse_ctx = nullptr;
        c->cps = nullptr;
        c->cps_cap = c->cps_append_idx = 0;
        return c;
    }
    if (rc != NO_ERROR) rcvy_set_delay_data_loss(d, "partial map-log header threads");
    rvn_log(dev, BLK_PF, PL_ACT, "%s, lba_num: %d, c_space: %lld, eh_padded: %d\n", fn, (int)c->lba_num,
            (long long)c->c_space, (int)c->eh_padded);
    if (d->atomic_write) (void)unset_aw_padded(c);
    free_b2n_hdr_absrt_ctx(d, c->absrt_ctx);
    free_b2n_hdr_parse_ctx(d, c->parse_ctx);
    qlm_vfree(c->absrt_ctx);
    qlm_vfree(c->parse_ctx);
    c->absrt_ctx = nullptr;
    c->parse_ctx = nullptr;
    return c;
}

qlmError free_partial_ml_rbld_ctx(qlm_mul_drv *d)
{
    g_partial_ml_rbld_ctx *g = global_of(d);
    partial_ml_rbld_ctx *c = g ? g->maplog_rebuild_ctx : nullptr;
    if (!c) return NO_ERROR;
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, free maplog rebuild context for sbid: %d\n", __func__, (int)c->sid);
    qlm_vfree(c->meta_raw_buff);
    qlm_vfree(c->mlog);
    qlm_vfree(c->clen);
    qlm_vfree(c->ent_clen);
    qlm_vfree(c->off);
    qlm_vfree(c->cps);
    if (c->footer) qlm_mp_mem_put(c->footer);
    qlm_vfree(c);
    g->maplog_rebuild_ctx = nullptr;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Loading what reached flash and finding where the write stopped
// ---------------------------------------------------------------------------

namespace {

qlmError read_meta_page(partial_ml_rbld_ctx *c, xt_u64 pba, void *buf)
{
    const qlmError rc = fm_read_sync(c->qlm_mdrv, pba, buf, 1);
    if (rc == ERROR_MEDIA_ERROR) {
        media_error(c, "read_meta_page");
    } else if (rc != NO_ERROR) {
        rvn_log(dev_of(c->qlm_mdrv), BLK_PF, PL_ERR, "%s, meta read error: %d, pba: 0x%llx\n", "read_meta_page",
                (int)rc, (unsigned long long)pba);
    }
    return rc;
}

// A map-log area may begin with a header page: the map log starts after it.
qlmError skip_ml_hdr(partial_ml_rbld_ctx *c)
{
    const xt_u8 dev = dev_of(c->qlm_mdrv);
    rvn_log(dev, BLK_PF, PL_LOG, "%s, meta start PBA: 0x%llx start\n", __func__, (unsigned long long)c->meta_start_pba);
    if (!grow(&c->meta_raw_buff, &c->raw_buff_cap, BLK_META_UNIT)) return ERROR_MALLOC;
    const qlmError rc = read_meta_page(c, c->meta_start_pba, c->meta_raw_buff);
    if (rc != NO_ERROR) return rc;
    xt_u64 w = 0;
    qlm_memcpy(&w, c->meta_raw_buff, sizeof w);
    if (w == 0xFEFEFEFEFEFEFEFEull) {
        c->meta_start_pba = meta_get_off_pba(c->qlm_mdrv, c->meta_start_pba, 1);
        rvn_log(dev, BLK_PF, PL_ACT, "%s, ml_hdr detect, skip to: 0x%llx\n", __func__,
                (unsigned long long)c->meta_start_pba);
    }
    rvn_log(dev, BLK_PF, PL_LOG, "%s, meta start PBA: 0x%llx end\n", __func__, (unsigned long long)c->meta_start_pba);
    return NO_ERROR;
}

}  // namespace

qlmError load_raw_meta_buff(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u8 dev = dev_of(d);
    qlmError rc = skip_ml_hdr(c);
    if (rc != NO_ERROR) return c->err != NO_ERROR ? c->err : rc;
    const xt_u64 end = pba36(c->last_4k_pba);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, load partial maplog, PBA: [0x%llx, 0x%llx]\n", __func__,
            (unsigned long long)c->meta_start_pba, (unsigned long long)c->last_4k_pba);
    c->raw_buff_len = 0;
    // A start after the last unit written (the header page was the last
    // one) loads nothing.
    if (!c->meta_start_pba || rvn_pba2sbid(dev, c->meta_start_pba) != c->sid ||
        rvn_compare_pba(dev, pba36(c->meta_start_pba), end) > 0)
        return NO_ERROR;
    for (xt_u64 pba = c->meta_start_pba;; pba = meta_get_off_pba(d, pba, 1)) {
        if (!pba || rvn_pba2sbid(dev, pba) != c->sid || c->raw_buff_len >= kMaxMetaPages) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, the map-log area ends before 0x%llx, page %d\n", __func__,
                    (unsigned long long)c->last_4k_pba, (int)c->raw_buff_len);
            return assert_here(d);
        }
        if (!grow(&c->meta_raw_buff, &c->raw_buff_cap, (c->raw_buff_len + 1) * BLK_META_UNIT)) return ERROR_MALLOC;
        rc = read_meta_page(c, pba, c->meta_raw_buff + (size_t)c->raw_buff_len * BLK_META_UNIT);
        if (rc != NO_ERROR) return c->err != NO_ERROR ? c->err : rc;
        rvn_log(dev, BLK_PF, PL_LOG, "%s, pba: 0x%llx, offset: %d\n", __func__, (unsigned long long)pba,
                (int)c->raw_buff_len);
        c->raw_buff_len++;
        if (pba36(pba) == end) break;
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, raw buff len: %d\n", __func__, (int)c->raw_buff_len);
    return NO_ERROR;
}

qlmError set_pf_location(partial_ml_rbld_ctx *c)
{
    const char *fn = "set_pf_location";
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u8 dev = dev_of(d);
    // The blocks the map log must describe: every chunk of data, less the
    // atomic-write groups the cut left open.
    xt_u32 expected = 0;
    for (xt_u32 i = 0; i < c->cps_append_idx; i++) expected += cu_data(c->cps[i]);
    c->pf_loc = MLOG;
    if (c->meta_start_pba == 0) {
        rvn_log(dev, BLK_PF, PL_ACT, "%s, the metadata write had not started, expected: %d\n", fn, (int)expected);
        return NO_ERROR;
    }
    const qlmError rc = load_raw_meta_buff(c);
    if (rc != NO_ERROR) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, err code: %d\n", fn, (int)rc);
        return rc;
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, raw buffer load done, start scan\n", fn);
    const auto *ent = reinterpret_cast<const mlog_entry *>(c->meta_raw_buff);
    const xt_u32 loaded = c->raw_buff_len * kMlogPerPage;
    xt_u32 count = 0, i = 0;
    if (expected == 0) {
        // An empty map log still takes its unit.
        c->valid_mlog_4k_num = c->raw_buff_len ? 1 : 0;
        if (!c->valid_mlog_4k_num) return NO_ERROR;
    } else {
        for (;; i++) {
            if (i >= loaded) {
                // Every loaded page holds map-log entries: the write stopped in
                // the map log.
                c->mlog_end_idx = c->mlog_append_idx = c->valid_mlog_num = loaded;
                c->valid_mlog_4k_num = c->raw_buff_len;
                rvn_log(dev, BLK_PF, PL_ACT, "%s, PF at MLOG, mlog_end_idx: %d, lba_num: <%d, %d, %d>\n", fn,
                        (int)loaded, (int)count, (int)c->lba_num, (int)c->aw_padded);
                return NO_ERROR;
            }
            if (!is_pad_entry(ent[i])) count += 1 + nr_of(ent[i]);
            if (count == expected) break;
            if (count > expected) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, LBA overflow, lba: <%d, %d>, PBA: 0x%llx\n", fn, (int)count,
                        (int)c->lba_num, (unsigned long long)meta_get_off_pba(d, c->meta_start_pba, (i + 1) / kMlogPerPage));
                return assert_here(d);
            }
        }
        c->valid_mlog_4k_num = i / kMlogPerPage + 1;
        c->valid_mlog_num = c->mlog_end_idx = c->mlog_append_idx = i + 1;
        rvn_log(dev, BLK_PF, PL_ACT, "%s, found mlog end, mlog_idx: %d, mlog_4k_num: %d, PBA: 0x%llx\n", fn, (int)(i + 1),
                (int)c->valid_mlog_4k_num,
                (unsigned long long)meta_get_off_pba(d, c->meta_start_pba, c->valid_mlog_4k_num - 1));
    }
    // The CLEN log: a byte for every block the map log describes.
    const xt_u32 needed = expected;
    const xt_u32 remain = c->raw_buff_len - c->valid_mlog_4k_num;
    rvn_log(dev, BLK_PF, PL_ACT, "%s, expected clen num: %d, remain 4k: %d\n", fn, (int)needed, (int)remain);
    if ((xt_u64)remain * BLK_META_UNIT < needed) {
        c->pf_loc = CLEN;
        c->valid_clen_4k_num = remain;
        c->clen_end_idx = remain * BLK_META_UNIT;
        rvn_log(dev, BLK_PF, PL_ACT, "%s, PF at CLEN, clen_end_idx: %d, valid_clen_4k_num: %d\n", fn,
                (int)c->clen_end_idx, (int)remain);
        return NO_ERROR;
    }
    c->valid_clen_num = c->clen_end_idx = needed;
    c->valid_clen_4k_num = blk_meta_units(needed);
    // The offset table: an entry per write unit of the data before the map
    // log.
    mlog_cl_offset *scratch = nullptr;
    bool complete = false;
    const bool ok = fm_build_offset_table(d, c->sid, c->meta_start_pba, nullptr, 0, nullptr, &scratch, &c->total_b2n,
                                          &complete);
    qlm_vfree(scratch);
    if (!ok) return ERROR_MALLOC;
    const xt_u32 left = c->raw_buff_len - c->valid_mlog_4k_num - c->valid_clen_4k_num;
    rvn_log(dev, BLK_PF, PL_ACT, "%s, rebuild mc_off: <%d, %d>\n", fn, (int)left, (int)c->total_b2n);
    if (left < blk_meta_units((xt_u64)c->total_b2n * sizeof(mlog_cl_offset))) {
        c->valid_off_4k_num = left;
        c->pf_loc = OFFSET;
        rvn_log(dev, BLK_PF, PL_ACT, "%s, PF at OFFSET\n", fn);
    } else {
        rvn_log(dev, BLK_PF, PL_ACT, "%s, only last footer is lost\n", fn);
    }
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Rebuilding in memory
// ---------------------------------------------------------------------------

xt_u32 get_cp_start_idx(const partial_ml_rbld_ctx *c, xt_u64 map_entry, xt_u32 hint)
{
    mentry want;
    want.data = map_entry;
    const xt_u32 n = c->cps_append_idx;
    for (xt_u32 dd = 0;; dd++) {
        const bool below = dd <= hint;
        const bool above = (xt_u64)hint + dd < n;
        if (!below && !above) return kNotFound;
        if (below && cu_data(c->cps[hint - dd]) && same_chunk(cu_entry(c->cps[hint - dd]), want)) return hint - dd;
        if (dd && above && cu_data(c->cps[hint + dd]) && same_chunk(cu_entry(c->cps[hint + dd]), want))
            return hint + dd;
    }
}

namespace {

bool append_clen(partial_ml_rbld_ctx *c, xt_u8 v)
{
    if (!grow(&c->clen, &c->clen_cap, c->clen_append_idx + 1)) return false;
    c->clen[c->clen_append_idx++] = v;
    return true;
}

bool append_mlog(partial_ml_rbld_ctx *c, const mlog_entry &e, xt_u32 clen_at)
{
    xt_u32 cap = c->mlog_cap;
    if (!grow(&c->mlog, &c->mlog_cap, c->mlog_append_idx + 1) || !grow(&c->ent_clen, &cap, c->mlog_cap)) return false;
    c->mlog[c->mlog_append_idx] = e;
    c->ent_clen[c->mlog_append_idx++] = clen_at;
    return true;
}

// The CLEN bytes of the map-log entries found on flash, and their copy units
// marked consumed.
qlmError rebuild_complete_clen(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    yielder yield;
    xt_u32 hint = 0;
    for (xt_u32 i = 0; i < c->mlog_end_idx; i++) {
        yield();
        const mlog_entry &e = c->mlog[i];
        c->ent_clen[i] = c->clen_append_idx;
        if (is_pad_entry(e)) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, a padded MLOG, idx: %d\n", __func__, (int)i);
            continue;
        }
        const xt_u32 f = get_cp_start_idx(c, e.map_entry, hint);
        const xt_u32 nr = nr_of(e);
        if (f == kNotFound || (xt_u64)f + nr >= c->cps_append_idx) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, not found: <0x%llx, 0x%llx>, hint: %d\n", __func__,
                    (unsigned long long)e.lba, (unsigned long long)e.map_entry, (int)hint);
            return assert_here(d);
        }
        for (xt_u32 k = f; k <= f + nr; k++) {
            if (!append_clen(c, cu_entry(c->cps[k]).comp_len)) return assert_here(d);
            cu_set_flag(&c->cps[k], CU_CONSUMED);
        }
        hint = f;
    }
    return NO_ERROR;
}

// The map-log entries and CLEN bytes that never reached flash: runs of
// consecutive LBAs written one after the other, from the copy units no
// entry on flash covers.
qlmError rebuild_incomplete_clen(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    yielder yield;
    bool open = false;
    mlog_entry run{};
    xt_u32 run_clen = 0;
    auto close_run = [&]() {
        if (!open) return true;
        open = false;
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, add mlog: <0x%llx, 0x%llx>, idx: %d\n", "rebuild_incomplete_clen",
                (unsigned long long)run.lba, (unsigned long long)run.map_entry, (int)c->mlog_append_idx);
        return append_mlog(c, run, run_clen);
    };
    for (xt_u32 u = 0; u < c->cps_append_idx; u++) {
        yield();
        ml_copy_unit &cu = c->cps[u];
        const bool take = cu_data(cu) && !(cu_flags(cu) & CU_CONSUMED);
        if (open && take && nr_of(run) < kMaxExtra && cu_lba(cu) == run.lba + nr_of(run) + 1) {
            run.map_entry += 1ull << 56;
        } else {
            if (!close_run()) return assert_here(d);
            if (take) {
                run.lba = cu_lba(cu);
                run.map_entry = cu_entry(cu).data;
                run_clen = c->clen_append_idx;
                open = true;
            }
        }
        if (take) {
            if (!append_clen(c, cu_entry(cu).comp_len)) return assert_here(d);
            cu_set_flag(&cu, CU_CONSUMED);
        }
    }
    if (!close_run()) return assert_here(d);
    return NO_ERROR;
}

// The offset table of the rebuilt map log (its location must be known).
qlmError rebuild_mc_offset(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    qlm_vfree(c->off);
    c->off = nullptr;
    bool complete = false;
    if (!fm_build_offset_table(d, c->sid, c->meta_start_pba, c->mlog, c->mlog_append_idx, c->ent_clen, &c->off,
                               &c->total_b2n, &complete))
        return assert_here(d);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, total_b2n: %d, complete: %d\n", __func__, (int)c->total_b2n,
            (int)complete);
    if (!complete && c->mlog_append_idx) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, the rebuilt map log does not lie in the data of block %d\n", __func__,
                (int)c->sid);
        return assert_here(d);
    }
    c->off_built = 1;
    return NO_ERROR;
}

}  // namespace

qlmError rebuild_partial_mlog(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    qlmError rc = NO_ERROR;
    xt_u32 cap = 0;
    if (!grow(&c->mlog, &c->mlog_cap, c->mlog_end_idx + 1) || !grow(&c->ent_clen, &cap, c->mlog_cap))
        rc = assert_here(d);
    // What the flash holds of the map log stays as it is.
    if (rc == NO_ERROR && c->mlog_end_idx)
        qlm_memcpy(c->mlog, c->meta_raw_buff, (size_t)c->mlog_end_idx * sizeof(mlog_entry));
    c->mlog_append_idx = c->mlog_end_idx;
    if (rc == NO_ERROR) rc = rebuild_complete_clen(c);
    if (rc == NO_ERROR && c->pf_loc == MLOG) rc = rebuild_incomplete_clen(c);
    // Without any map-log page on flash its location is known only once the
    // write-back has written page 0.
    if (rc == NO_ERROR && c->valid_mlog_4k_num) rc = rebuild_mc_offset(c);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, exit, sid: %d, status: %d, mlog: %d, clen: %d\n", __func__, (int)c->sid,
            (int)rc, (int)c->mlog_append_idx, (int)c->clen_append_idx);
    return NO_ERROR;
}

qlmError reset_unused_cl_offset(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    if (gone(d)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, device gone\n", __func__);
        return ERROR_DEVICE_GONE;
    }
    if (qlm_drive_frozen(d)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, freeze\n", __func__);
        return ERROR_ASSERT;
    }
    // Every block of a run has its CLEN byte here, so every used entry keeps
    // its CLEN offset; the used entries must name the map log in order.
    if (!c->off_built) return NO_ERROR;
    xt_u32 prev = kNotFound;
    for (xt_u32 k = 0; k < c->total_b2n; k++) {
        const mlog_cl_offset &o = c->off[k];
        if (o.ml_offset == MLOG_NO_OFFSET) continue;
        if (prev != kNotFound && c->off[prev].ml_offset >= o.ml_offset) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, p1: %d, p2: %d, start: %d, end: %d\n", __func__, (int)prev, (int)k,
                    (int)(c->off[prev].ml_offset / 16), (int)(o.ml_offset / 16));
            return assert_here(d);
        }
        prev = k;
    }
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, ends, reset cnt: %d\n", __func__, 0);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Check against flash and write-back
// ---------------------------------------------------------------------------

qlmError maplog_rebuild_cross_check(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u8 dev = dev_of(d);
    if (gone(d)) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, device gone\n", __func__);
        return ERROR_DEVICE_GONE;
    }
    if (qlm_drive_frozen(d)) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, freeze\n", __func__);
        return ERROR_ASSERT;
    }
    qlmError rc = NO_ERROR;
    const xt_u8 *raw = c->meta_raw_buff;
    if (c->pf_loc == OFFSET && c->off_built) {
        const xt_u32 first = (c->valid_mlog_4k_num + c->valid_clen_4k_num) * kOffPerPage;
        const xt_u32 n = c->valid_off_4k_num * kOffPerPage;
        rvn_log(dev, BLK_PF, PL_LOG, "%s, OFF starts, idx: [%d, %d)\n", __func__, (int)first, (int)(first + n));
        for (xt_u32 k = 0; k < n && k < c->total_b2n; k++) {
            mlog_cl_offset f;
            qlm_memcpy(&f, raw + (size_t)(first + k) * sizeof f, sizeof f);
            if (f.ml_offset != c->off[k].ml_offset || f.cl_offset != c->off[k].cl_offset) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, rebuild OFFSET is not the same as NAND, idx: %d, <%d, %d>, <%d, %d>\n",
                        __func__, (int)k, (int)c->off[k].ml_offset, (int)c->off[k].cl_offset, (int)f.ml_offset,
                        (int)f.cl_offset);
                rc = assert_here(d);
            }
        }
        rvn_log(dev, BLK_PF, PL_LOG, "%s, OFF ends\n", __func__);
    }
    if (c->pf_loc == OFFSET || c->pf_loc == CLEN) {
        const size_t base = (size_t)c->valid_mlog_4k_num * BLK_META_UNIT;
        rvn_log(dev, BLK_PF, PL_LOG, "%s, CLEN starts, idx: [%d, %d)\n", __func__, (int)base,
                (int)(base + c->clen_end_idx));
        for (xt_u32 k = 0; k < c->clen_end_idx && k < c->clen_append_idx; k++)
            if (raw[base + k] != c->clen[k]) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, rebuild CLEN is not the same as NAND, idx: %d, <%d, %d>\n", __func__,
                        (int)k, (int)c->clen[k], (int)raw[base + k]);
                rc = assert_here(d);
            }
        rvn_log(dev, BLK_PF, PL_LOG, "%s, CLEN ends\n", __func__);
    }
    // The map-log entries on flash were taken as they are; what is checked
    // is that the rebuilt map log and CLEN log describe the same blocks.
    rvn_log(dev, BLK_PF, PL_LOG, "%s, start verify nr_extra_lba cnt\n", __func__);
    xt_u32 blocks = 0;
    for (xt_u32 i = 0; i < c->mlog_append_idx; i++)
        if (!is_pad_entry(c->mlog[i])) blocks += 1 + nr_of(c->mlog[i]);
    if (blocks != c->clen_append_idx) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, clen mismatch: <%d, %d>\n", __func__, (int)blocks, (int)c->clen_append_idx);
        rc = assert_here(d);
    }
    rvn_log(dev, BLK_PF, PL_LOG, "%s, end\n", __func__);
    return rc;
}

namespace {

struct rbld_writes;

// One metadata write of the rebuild. The flusher's completion does what it
// does for any metadata unit (the footer's records its location as the
// block's footer and seals the block); the rebuild waits on `wq`.
struct rbld_write {
    meta_cb_ctx m;   // first: the device layer stores the unit's location in its first word
    rbld_writes *ws;
};

// The rebuild frees its writes once `outstanding` reaches 0. A completion
// counts down and wakes under `lock`, and the rebuild takes `lock` before it
// frees: the wake-up is a completion's last touch of either.
struct rbld_writes {
    partial_ml_rbld_ctx *c;
    qlm_atomic_t outstanding;
    qlm_wait_queue_head_t wq;
    qlm_spinlock_t lock;
    rbld_write *w[1024];   // every write of a block: a unit each
    xt_u32 n;
    qlmError failed;
};

qlmError rbld_write_cb(qlmError err, void *context, xt_u32 idx)
{
    auto *w = static_cast<rbld_write *>(context);
    (void)orvel_flush_mlog_callback(err, &w->m, idx);
    rbld_writes *ws = w->ws;
    unsigned long flags = 0;
    linux_spin_lock_irqsave(&ws->lock, &flags);
    qlm_atomic_dec(&ws->outstanding);
    linux_wake_up(&ws->wq);
    linux_spin_unlock_irqrestore(&ws->lock, flags);
    return NO_ERROR;
}

// Waits for the completion that counted down last to let go of the lock.
void writes_quiesced(rbld_writes *ws)
{
    unsigned long flags = 0;
    linux_spin_lock_irqsave(&ws->lock, &flags);
    linux_spin_unlock_irqrestore(&ws->lock, flags);
}

int writes_done(void *arg)
{
    auto *ws = static_cast<rbld_writes *>(arg);
    return qlm_atomic_read(&ws->outstanding) == 0 || qlm_drive_frozen(ws->c->qlm_mdrv);
}

// Waits for every write sent; false on a time-out (the buffers may still be
// read then and are kept).
bool wait_writes(rbld_writes *ws)
{
    if (qlm_thread_wait_event_timeout_us(&ws->wq, writes_done, ws, kWriteWaitUs) && !qlm_atomic_read(&ws->outstanding))
        return true;
    rvn_log(dev_of(ws->c->qlm_mdrv), BLK_PF, PL_ERR, "%s, sid: %d, %d metadata writes do not complete\n", "wait_writes",
            (int)ws->c->sid, qlm_atomic_read(&ws->outstanding));
    qlm_hw_hang_do_detection(ws->c->qlm_mdrv);
    return false;
}

qlmError maplog_flush_helper(rbld_writes *ws, void *page, xt_u32 last)
{
    partial_ml_rbld_ctx *c = ws->c;
    qlm_mul_drv *d = c->qlm_mdrv;
    if (ws->n >= sizeof(ws->w) / sizeof(ws->w[0])) return ERROR_ASSERT;
    auto *w = static_cast<rbld_write *>(qlm_malloc(sizeof(rbld_write)));
    if (!w) return ERROR_MALLOC;
    qlm_memset(w, 0, sizeof(*w));
    w->m.meta_idx = 0xFFFFFFFFu;
    w->m.last = last;
    w->m.sid = c->sid;
    w->m.stream = c->stream;
    w->m.qlm_mdrv = d;
    w->m.pwr_buffer = page;
    w->m.len = 1;
    w->m.pf_rbld_maplog = c;
    w->ws = ws;
    ws->w[ws->n++] = w;
    qlm_atomic_inc(&ws->outstanding);
    const qlmError rc = blk_ftl_send_meta(d, c->sid, c->stream, page, 1, last, rbld_write_cb, w);
    if (rc != NO_ERROR) qlm_atomic_dec(&ws->outstanding);
    return rc;
}

qlmError flush_pages(rbld_writes *ws, const char *what, const xt_u8 *base, xt_u32 from, xt_u32 to)
{
    partial_ml_rbld_ctx *c = ws->c;
    const xt_u8 dev = dev_of(c->qlm_mdrv);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, flush %s, index: [%d, %d)\n", "flush_rebuild_maplog", what, (int)from, (int)to);
    for (xt_u32 k = from; k < to; k++) {
        rvn_log(dev, BLK_PF, PL_LOG, "%s, flush %s 4k index %d\n", "flush_rebuild_maplog", what, (int)k);
        const qlmError rc = maplog_flush_helper(ws, const_cast<xt_u8 *>(base) + (size_t)k * BLK_META_UNIT, 0);
        if (rc != NO_ERROR) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, flush %s failed, index: %d, status: %d\n", "flush_rebuild_maplog", what,
                    (int)k, (int)rc);
            return rc;
        }
    }
    return NO_ERROR;
}

// The newest block of `stream` the device layer lists as open, or 0.
xt_u32 listed_open_block(qlm_mul_drv *d, xt_u32 stream)
{
    const g_partial_ml_rbld_ctx *g = global_of(d);
    if (!g || !g->rows) return 0;
    xt_u32 best = 0, seq = 0;
    for (xt_u32 i = 0; i < g->nrows; i++) {
        const rvn_blk_tb &r = g->rows[i];
        if (r.status != RVN_BLK_TB_OPEN || r.stream != stream || r.sblock < 2 || r.sblock >= mim_mem_id_count(d))
            continue;
        if (!best || r.seq_id > seq) {
            best = r.sblock;
            seq = r.seq_id;
        }
    }
    return best;
}

}  // namespace

qlmError rebuild_maplog_footer(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u8 dev = dev_of(d);
    qlm_footer_t *f = &c->footer->f;
    mim_mem_id_t *t = d->gpmem_id;
    f->id = L2P_MEM_ID_FOOTER;
    f->mlog_sz = c->mlog_append_idx * (xt_u32)sizeof(mlog_entry);
    f->clen_sz = c->clen_append_idx;
    f->stream = c->stream;
    blk_meta_name_open_blocks(d, f, c->stream);
    // The start rebuilds a hot block's footer before the blocks open at the
    // cut are back on their streams: the cold and wear-levelling blocks the
    // device layer lists as open are the ones open at this block's seal (a
    // footer written at run time names them the same way).
    if (c->stream == 0) {
        if (!f->open_cold) f->open_cold = listed_open_block(d, MIM_COLD_GC);
        if (!f->open_wl) f->open_wl = listed_open_block(d, MIM_WL_HOT_STREAM);
    }
    f->mlog_start = c->meta_start_pba;
    f->mlog_start_set = 1;
    f->total_b2n = c->total_b2n;
    f->mlog_b2n_cnt = c->total_b2n;
    xt_u32 padded = 0;
    for (xt_u32 i = 0; i < c->mlog_append_idx; i++)
        if (c->mlog[i].lba == MLOG_PAD_LBA && c->mlog[i].map_entry == MLOG_PAD_MAP_ENTRY) {
            rvn_log(dev, BLK_PF, PL_LOG, "%s, padded mlog at index %d\n", __func__, (int)i);
            padded++;
        }
    f->padded = padded;
    rvn_ml_state st{};
    (void)rvn_ml_blk_state(dev, c->sid, &st);
    f->seq_id = t->ps.param[c->sid].open_sequence_number ? t->ps.param[c->sid].open_sequence_number : st.seq_id;
    // The table's opening number only with the table's number.
    c->footer->init_seq =
        t->ps.param[c->sid].open_sequence_number ? blk_meta_footer_init_seq(d, c->sid, (xt_u32)f->seq_id) : 0;
    f->sid = c->sid;
    xt_u64 cs = 0;
    for (xt_u32 k = 0; k < c->clen_append_idx; k++) cs += fm_stored_bytes(c->clen[k]);
    f->footer_c_space = cs;
    f->aw_padded = c->aw_padded;
    f->eh_padded = c->eh_padded;
    f->footer_total_lba = c->lba_num - c->eh_padded - c->aw_padded;
    f->time_stamp = qlm_gettimeus();
    // The early-acknowledge entries: the newest sealed footer's, brought up
    // to date by this block's chunks (newer locations win).
    g_partial_ml_rbld_ctx *g = global_of(d);
    if (g) {
        for (xt_u32 u = 0; u < c->cps_append_idx; u++) {
            const ml_copy_unit &cu = c->cps[u];
            xt_u64 loc = 0;
            if (!cu_data(cu) || early_l2p_lookup(d, cu_lba(cu), &loc) != EARLY_ACK_LBA) continue;
            unsigned long fl = 0;
            linux_spin_lock_irqsave(&g->temp_early_l2p_lock, &fl);
            (void)update_early_l2p_helper(d, cu_lba(cu), cu_entry(cu), g->temp_early_l2p);
            linux_spin_unlock_irqrestore(&g->temp_early_l2p_lock, fl);
        }
        qlm_memcpy(f->pf_early_pba, g->temp_early_l2p, sizeof(f->pf_early_pba));
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, c_space: 0x%llx, mlog_b2n_cnt: %d, seq: %d\n", __func__,
            (unsigned long long)f->footer_c_space, (int)f->mlog_b2n_cnt, (int)f->seq_id);
    print_footer(d, f);
    if (f->clen_sz != f->footer_total_lba) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, footer counts disagree: clen_sz %d, total_lba %d\n", __func__,
                (int)f->clen_sz, (int)f->footer_total_lba);
        return assert_here(d);
    }
    return NO_ERROR;
}

qlmError flush_rebuild_maplog(partial_ml_rbld_ctx *c)
{
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u8 dev = dev_of(d);
    const char *fn = "flush_rebuild_maplog";
    if (gone(d)) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, device gone\n", fn);
        return ERROR_DEVICE_GONE;
    }
    if (qlm_drive_frozen(d)) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, freeze\n", fn);
        return ERROR_ASSERT;
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, start, sbid: %d, last valid 4k: 0x%llx, pf_loc: %d, append_idx: <%d, %d>\n", fn,
            (int)c->sid, (unsigned long long)c->last_4k_pba, (int)c->pf_loc, (int)c->mlog_append_idx,
            (int)c->clen_append_idx);
    auto *ws = static_cast<rbld_writes *>(qlm_vmalloc(sizeof(rbld_writes)));
    if (!ws) return assert_here(d);
    qlm_memset(ws, 0, sizeof(*ws));
    ws->c = c;
    linux_init_waitqueue_head(&ws->wq);
    __linux_spin_lock_init(&ws->lock);
    qlmError rc = NO_ERROR;
    if (c->pf_loc == MLOG) {
        // An empty map log still takes its unit (see the flusher).
        const xt_u32 pages = c->mlog_append_idx ? blk_meta_units((xt_u64)c->mlog_append_idx * sizeof(mlog_entry)) : 1;
        rc = flush_pages(ws, "MLOG", reinterpret_cast<const xt_u8 *>(c->mlog), c->valid_mlog_4k_num, pages);
        if (rc == NO_ERROR && !c->valid_mlog_4k_num) {
            // The map log begins where its page 0 landed: the offset table
            // needs it.
            if (!wait_writes(ws)) {
                rc = ERROR_TIMEOUT;
            } else if (ws->n == 0 || qlm_drive_frozen(d) || qlm_atomic_read(&ws->w[0]->m.err_cnt)) {
                rc = ERROR_ASSERT;
            } else {
                c->meta_start_pba = ws->w[0]->m.pba;
                rvn_log(dev, BLK_PF, PL_ACT, "%s, map log page 0 at 0x%llx\n", fn, (unsigned long long)c->meta_start_pba);
                rc = rebuild_mc_offset(c);
            }
        }
    }
    if (rc == NO_ERROR && (c->pf_loc == MLOG || c->pf_loc == CLEN))
        rc = flush_pages(ws, "CLEN", c->clen, c->valid_clen_4k_num, blk_meta_units(c->clen_append_idx));
    if (rc == NO_ERROR && !c->off_built) rc = assert_here(d);
    if (rc == NO_ERROR)
        rc = flush_pages(ws, "OFFSET", reinterpret_cast<const xt_u8 *>(c->off),
                         c->pf_loc == OFFSET ? c->valid_off_4k_num : 0,
                         blk_meta_units((xt_u64)c->total_b2n * sizeof(mlog_cl_offset)));
    // Every page before the footer is on flash before the footer says the
    // block is whole.
    if (rc == NO_ERROR && !wait_writes(ws)) rc = ERROR_TIMEOUT;
    for (xt_u32 i = 0; rc == NO_ERROR && i < ws->n; i++)
        if (qlm_atomic_read(&ws->w[i]->m.err_cnt)) rc = ERROR_MEDIA_ERROR;
    if (rc == NO_ERROR) rc = rebuild_maplog_footer(c);
    if (rc == NO_ERROR) {
        rc = maplog_flush_helper(ws, c->footer, 1);
        if (rc == NO_ERROR && !wait_writes(ws)) rc = ERROR_TIMEOUT;
        if (rc == NO_ERROR && qlm_atomic_read(&ws->w[ws->n - 1]->m.err_cnt)) rc = ERROR_MEDIA_ERROR;
        if (rc == NO_ERROR) {
            d->gpmem_id->param_nps[c->sid].footer_pba = ws->w[ws->n - 1]->m.pba;
            rvn_log(dev, BLK_PF, PL_ACT, "%s, flush footer done\n", fn);
        } else {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, flush footer failed, status: %d\n", fn, (int)rc);
        }
    }
    if (rc != NO_ERROR && !qlm_drive_frozen(d) && !gone(d)) (void)assert_here(d);
    // Pages and contexts stay until every write sent has completed.
    if (qlm_atomic_read(&ws->outstanding) == 0 || wait_writes(ws)) {
        writes_quiesced(ws);
        for (xt_u32 i = 0; i < ws->n; i++) qlm_mfree(ws->w[i]);
        linux_destroy_waitqueue_head(&ws->wq);
        qlm_vfree(ws);
    } else {
        // The card may still read them: the rebuilt arrays are kept too.
        c->mlog = nullptr;
        c->clen = nullptr;
        c->off = nullptr;
        c->footer = nullptr;
    }
    return rc;
}

qlmError flush_invalid_footer(qlm_mul_drv *d, xt_u32 sid)
{
    partial_ml_rbld_ctx c{};
    c.qlm_mdrv = d;
    c.sid = sid;
    const xt_u32 s = (xt_u32)d->gpmem_id->ps.param[sid].stream;
    c.stream = s >= 3 ? s - 3 : s;
    auto *page = static_cast<xt_u8 *>(qlm_mp_size_get(d->mp_mgr, BLK_META_UNIT));
    auto *ws = static_cast<rbld_writes *>(qlm_vmalloc(sizeof(rbld_writes)));
    if (!page || !ws) {
        if (page) qlm_mp_mem_put(page);
        qlm_vfree(ws);
        return ERROR_MALLOC;
    }
    qlm_memset(page, 0, BLK_META_UNIT);   // footer id INVALID_FOOTER
    qlm_memset(ws, 0, sizeof(*ws));
    ws->c = &c;
    linux_init_waitqueue_head(&ws->wq);
    __linux_spin_lock_init(&ws->lock);
    qlmError rc = maplog_flush_helper(ws, page, 1);
    if (rc == NO_ERROR && !wait_writes(ws)) rc = ERROR_TIMEOUT;
    if (rc == NO_ERROR) d->gpmem_id->param_nps[sid].footer_pba = ws->w[0]->m.pba;
    if (qlm_atomic_read(&ws->outstanding) == 0) {
        writes_quiesced(ws);
        for (xt_u32 i = 0; i < ws->n; i++) qlm_mfree(ws->w[i]);
        linux_destroy_waitqueue_head(&ws->wq);
        qlm_vfree(ws);
        qlm_mp_mem_put(page);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// One block, and the pre-pass over every block a cut left short
// ---------------------------------------------------------------------------

qlmError pf_rebuild_partial_maplog(qlm_mul_drv *d, xt_u32 sid)
{
    const char *fn = "pf_rebuild_partial_maplog";
    const xt_u8 dev = dev_of(d);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, start rebuild partial maplog for block: %d\n", fn, (int)sid);
    if (d->disaster_recovery) {
        rvn_log(dev, BLK_PF, PL_ACT, "%s, disaster recovery, flush invalid footer\n", fn);
        (void)flush_invalid_footer(d, sid);
        return NO_ERROR;
    }
    const xt_32 loss_before = qlm_atomic_read(&d->delay_data_loss);
    partial_ml_rbld_ctx *c = alloc_partial_ml_rbld_ctx(d, sid);
    if (!c) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, no memory for block %d\n", fn, (int)sid);
        return ERROR_MALLOC;
    }
    qlmError status = NO_ERROR;
    if (qlm_atomic_read(&d->delay_data_loss) && !loss_before) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, loc 0, status: %d, %d\n", fn, 0, qlm_atomic_read(&d->delay_data_loss));
        status = ERROR_MEDIA_ERROR;
    } else if (qlm_drive_frozen(d)) {
        status = ERROR_ASSERT;
    } else {
        status = set_pf_location(c);
        if (status != NO_ERROR) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, loc 1, status: %d\n", fn, (int)status);
        } else {
            (void)rebuild_partial_mlog(c);
            (void)reset_unused_cl_offset(c);
            (void)maplog_rebuild_cross_check(c);
            // The block counts as rebuilt only once its footer is on flash.
            status = flush_rebuild_maplog(c);
        }
    }
    rvn_log(dev, BLK_PF, PL_ACT, "%s done, status: %d\n", fn, (int)status);
    (void)free_partial_ml_rbld_ctx(d);
    return status;
}

namespace {

// The early-acknowledge entries of the newest sealed user block's footer
// (no locations when no sealed footer reads as one of this table's).
void scan_last_sealed_footer(qlm_mul_drv *d, const rvn_blk_tb *rows, xt_u32 nrows, g_partial_ml_rbld_ctx *g)
{
    const char *fn = "scan_last_sealed_footer";
    if (d->gmap.early_l2p) qlm_memcpy(g->temp_early_l2p, d->gmap.early_l2p->e, sizeof(g->temp_early_l2p));
    xt_u32 best = nrows, seq = 0;
    for (xt_u32 i = 0; i < nrows; i++) {
        const rvn_blk_tb &r = rows[i];
        // The table's sequence numbers come back only with the footers read
        // after this pre-pass: the device layer's opening order ranks them.
        if (r.status != RVN_BLK_TB_SEALED || !is_user_stream(r.stream) || r.sblock >= MIM_MAX_MEM_ID) continue;
        if (best == nrows || r.seq_id > seq) {
            seq = r.seq_id;
            best = i;
        }
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, max_seq: %d, footer_pba: 0x%llx\n", fn, (int)seq,
            (unsigned long long)(best < nrows ? rows[best].last_4k_pba : 0));
    if (best == nrows) return;
    auto *page = static_cast<qlm_footer_page *>(qlm_mp_size_get(d->mp_mgr, BLK_META_UNIT));
    if (!page) return;
    temp_early_l2p_read rd{d, g, page};
    (void)rebuild_temp_early_l2p_cb(fm_read_sync(d, rows[best].last_4k_pba, page, 1), &rd, 0);
    qlm_mp_mem_put(page);
}

// The block FTL's opening number of block `rows[at]`, whose map log is
// rebuilt while the loaded table gives it none (it was opened after the
// table's save). Every number the table gives was handed out before that
// opening, and so was every number a sealed block opened before it at the
// device layer carries in its footer: the block's number comes after all of
// them, and after the numbers of the unnumbered blocks the device layer
// opened before it (open at the cut, their numbers given afresh between
// the sealed blocks). The device layer's own sequence ranks the blocks only: it does not
// count the numbers the block FTL takes when GC or wear levelling opens a
// block and the open hot block is raised above it, so it is never taken as
// a number. A number some other block already carries is passed over. 0
// when there is no room for a footer read.
xt_u32 derive_open_number(qlm_mul_drv *d, const rvn_blk_tb *rows, xt_u32 nrows, xt_u32 at)
{
    const mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 n = mim_mem_id_count(d);
    auto *page = static_cast<qlm_footer_page *>(qlm_mp_size_get(d->mp_mgr, BLK_META_UNIT));
    auto *used = static_cast<xt_u32 *>(qlm_malloc((nrows + 1) * sizeof(xt_u32)));
    if (!page || !used) {
        if (page) qlm_mp_mem_put(page);
        qlm_mfree(used);
        return 0;
    }
    xt_u32 nused = 0, top = 0, unnumbered = 0;
    for (xt_u32 i = 0; i < nrows; i++) {
        const rvn_blk_tb &r = rows[i];
        if (i == at || r.sblock < 2 || r.sblock >= n || !is_user_stream(r.stream)) continue;
        xt_u32 num = t->ps.param[r.sblock].open_sequence_number;
        const bool before = r.seq_id < rows[at].seq_id;
        if (r.status == RVN_BLK_TB_SEALED && fm_read_sync(d, r.last_4k_pba, page, 1) == NO_ERROR &&
            page->f.id == L2P_MEM_ID_FOOTER)
            num = (xt_u32)page->f.seq_id;
        else if (r.status == RVN_BLK_TB_SEALED && !before)
            continue;
        if (num) used[nused++] = num;
        if (num > top && (before || r.status != RVN_BLK_TB_SEALED)) top = num;
        // A block opened before it after the save took a number too.
        if (!num && before && r.status != RVN_BLK_TB_SEALED) unnumbered++;
    }
    xt_u32 num = top + 1 + unnumbered;
    for (bool again = true; again;) {
        again = false;
        for (xt_u32 k = 0; k < nused; k++)
            if (used[k] == num) {
                num++;
                again = true;
            }
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, sbid: %d, device seq: %d, numbered %d after %d\n", "derive_open_number",
            (int)rows[at].sblock, (int)rows[at].seq_id, (int)num, (int)top);
    qlm_mp_mem_put(page);
    qlm_mfree(used);
    return num;
}

}  // namespace

qlmError rebuild_temp_early_l2p_cb(qlmError status, void *context, xt_u32)
{
    auto *rd = static_cast<temp_early_l2p_read *>(context);
    qlm_mul_drv *d = rd->qlm_mdrv;
    g_partial_ml_rbld_ctx *g = rd->g;
    const qlm_footer_t *f = &rd->page->f;
    if (status == NO_ERROR && f->id == L2P_MEM_ID_FOOTER && !pf_early_ack_footer_mismatch(d, f)) {
        qlm_memcpy(g->temp_early_l2p, f->pf_early_pba, sizeof(g->temp_early_l2p));
        for (xt_u32 i = 0; i < FOOTER_EARLY_ENTRIES; i++)
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, i: %d, <0x%llx, %d, 0x%llx>\n", "rebuild_temp_early_l2p_cb",
                    (int)i, (unsigned long long)g->temp_early_l2p[i].pba, (int)g->temp_early_l2p[i].seq,
                    (unsigned long long)g->temp_early_l2p[i].unused2);
    } else {
        // The table's own entries stand (the block rebuilt brings them up
        // to date).
        rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s, the last sealed footer gives no early-acknowledge entries (%d)\n",
                "rebuild_temp_early_l2p_cb", (int)status);
    }
    g->max_footer_read_done = 1;
    return NO_ERROR;
}

qlmError rebuild_partial_maplogs(qlm_mul_drv *d, rvn_blk_tb *rows)
{
    const char *fn = "rebuild_partial_maplogs";
    const xt_u8 dev = dev_of(d);
    rebuild_t *r = d->gmap.rebuild;
    if (!r || !rows) return ERROR_INVALID_PARAM;
    const xt_u32 nrows = r->mid_list_len;
    auto *g = static_cast<g_partial_ml_rbld_ctx *>(qlm_vmalloc(sizeof(g_partial_ml_rbld_ctx)));
    if (!g) return ERROR_MALLOC;
    qlm_memset(g, 0, sizeof(*g));
    __linux_spin_lock_init(&g->temp_early_l2p_lock);
    g->rows = rows;
    g->nrows = nrows;
    r->g_partial_ml_rbld = g;
    scan_last_sealed_footer(d, rows, nrows, g);
    qlmError rc = NO_ERROR;
    mim_mem_id_t *t = d->gpmem_id;
    for (xt_u32 m = 3; m <= 5 && rc == NO_ERROR; m++) {
        for (xt_u32 last = 0xFFFF;;) {
            const xt_u32 b = rvn_report_maplog_blk(dev, m);
            if (b == 0xFFFF) break;
            if (b == last) {
                // The device layer still names the block just rebuilt: it
                // has nothing more to report for this stream.
                rvn_log(dev, BLK_PF, PL_WNT, "%s, stream %d reports block %d again\n", fn, (int)m, (int)b);
                break;
            }
            last = b;
            xt_u32 i = 0;
            while (i < nrows && rows[i].sblock != b) i++;
            if (i == nrows || b >= mim_mem_id_count(d)) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, sblock: %d not found in mid list\n", fn, (int)b);
                rc = assert_here(d);
                break;
            }
            rvn_blk_tb &row = rows[i];
            rvn_log(dev, BLK_PF, PL_ACT, "%s, maplog rebuild: %d, i: %d\n", fn, (int)b, (int)i);
            // A block whose metadata write had not begun is listed as open.
            if (row.status == RVN_BLK_TB_SEALED) {
                rvn_log(dev, BLK_PF, PL_WNT, "%s, sid: %d is sealed\n", fn, (int)b);
                break;
            }
            t->param_nps[b].ml_hdr_pba = row.ml_PBA;
            t->param_nps[b].ml_size = row.ml_avail_size;
            if (row.stream > 5) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, sid: %d, stream: %d\n", fn, (int)b, (int)row.stream);
                rc = assert_here(d);
                break;
            }
            const xt_u32 ms = row.stream < 3 ? row.stream + 3u : row.stream;
            t->ps.param[b].stream = ms;
            t->param_nps[b].footer_pba = row.last_4k_pba;
            // The footer written below carries the block's opening number.
            // Neither that number nor a derived one need be the last the
            // run gave the block (GC and wear-levelling openings raise the
            // open hot block after the table's save): the replay keeps that
            // in mind where a trim recorded the run's number.
            if (!r->pf_rebuilt) {
                r->pf_rebuilt = static_cast<xt_u8 *>(qlm_malloc(mim_mem_id_count(d)));
                if (!r->pf_rebuilt) {
                    rc = assert_here(d);
                    break;
                }
                qlm_memset(r->pf_rebuilt, 0, mim_mem_id_count(d));
            }
            const bool derived = !t->ps.param[b].open_sequence_number;
            if (derived)
                __atomic_store_n(&t->ps.param[b].open_sequence_number, derive_open_number(d, rows, nrows, i),
                                 __ATOMIC_RELAXED);
            r->pf_rebuilt[b] = derived ? PF_REBUILT_DERIVED : PF_REBUILT_SAVED;
            rvn_log(dev, BLK_PF, PL_ACT, "%s, rebuild parital maplog start, sbid: %d, stream: %d\n", fn, (int)b, (int)ms);
            rc = pf_rebuild_partial_maplog(d, b);
            rvn_log(dev, BLK_PF, PL_ACT, "%s, rebuild parital maplog end, sbid: %d, status: %d\n", fn, (int)b, (int)rc);
            if (rc != NO_ERROR) break;
            // The row now describes a sealed block ending at its new footer.
            row.status = RVN_BLK_TB_SEALED;
            row.avail_space = 0;
            row.stream = (xt_u8)(ms - 3);
            row.last_4k_pba = t->param_nps[b].footer_pba;
        }
        rvn_log(dev, BLK_PF, PL_ACT, "%s maplog rebuild done, stream: %d\n", fn, (int)(m - 3));
    }
    r->g_partial_ml_rbld = nullptr;
    qlm_vfree(g);
    return rc;
}
