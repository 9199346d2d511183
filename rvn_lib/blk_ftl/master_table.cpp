// System tables log in superblock 0 (see master_table.h).
#include "master_table.h"

#include <cstdio>
#include <cstring>

#include "mempool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ID_SIZES = 3008;      // inconsistent sizes, places or content
constexpr xt_u32 ID_ALIGN = 2005;      // unaligned buffer, mirror outside superblock 0
constexpr xt_u32 ID_SUBMIT = 2002;     // refused submission
constexpr xt_u32 ID_FLUSH = 3009;      // a flush that cannot go on
constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u32 PIECE_UNITS = 8;      // reads of superblock 0 go in 32 KiB pieces
constexpr xt_u64 ERASE_WAIT_US = 15000000;    // a flush waits this long for its area's erase
constexpr xt_u64 FLUSH_WAIT_US = 600000010;   // the wait for a flush's writes
constexpr xt_u64 REPAIR_WAIT_US = 10001000;   // the wait for a repaired copy

xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }
mim_mem_id_t *tbl(qlm_mul_drv *d) { return d->gpmem_id; }
system_tables_t *image(qlm_mul_drv *d) { return reinterpret_cast<system_tables_t *>(d->gmap.pmaster); }

bool down(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }

xt_u32 order_of_units(xt_u32 units)
{
    xt_u32 o = 0;
    while ((1u << o) < units) o++;
    return o;
}

// Page-aligned buffers of one page unit from the drive's page-order pool.
void *unit_buf(qlm_mul_drv *d, const mt_geom &g)
{
    void *b = qlm_mp_pages_get(d->mp_mgr, order_of_units(g.unit));
    if (b) std::memset(b, 0, (size_t)g.unit * 4096);
    return b;
}
void unit_put(qlm_mul_drv *d, const mt_geom &g, void *b)
{
    if (b) qlm_mp_mem_put_order(d->mp_mgr, b, order_of_units(g.unit));
}

// Whether the card has the two areas (a descriptor that says nothing, or a
// card whose areas are not free, keeps no system tables).
bool placed(qlm_mul_drv *d)
{
    return d->gpmem_id && d->gpmem_id->param_nps[0].mstr_mem_id && d->gpmem_id->param_nps[1].mstr_mem_id;
}
bool geom(qlm_mul_drv *d, mt_geom *g) { return mt_geometry(&d->card_info, g) && placed(d); }

xt_u64 addr_of(const mt_geom &g, xt_u64 base, xt_u32 off) { return base + ((xt_u64)(off / g.row) << g.sw_off_pg); }

bool in_sblk0(qlm_mul_drv *d, xt_u64 pba) { return rvn_pba2sbid(dev_of(d), pba) == 0; }

mim_param_not_power_safe_t &area(qlm_mul_drv *d, xt_u32 id) { return tbl(d)->param_nps[id]; }

bool erase_pending(qlm_mul_drv *d, xt_u32 id)
{
    mim_mem_id_t *t = tbl(d);
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    const bool p = t->ps.param[id].state == MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    return p;
}

void set_area_state(qlm_mul_drv *d, xt_u32 id, xt_u32 state)
{
    mim_mem_id_t *t = tbl(d);
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    t->ps.param[id].state = state & 0x1F;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
}

// Reports of one system-page write of n units: the device calls back once
// per program command (two on NAND type 5) and once per unit, per copy.
xt_u32 reports_of(const mt_geom &g, xt_u32 n, xt_u32 copies) { return copies * (n + (g.nand_type == 5 ? 2 : 1)); }

// Context of one append, from the device layer's memory module; freed by its
// last report.
struct write_callback_entry_s {
    xt_u32 mem_id;
    xt_u32 version;
    xt_u32 len;
    qlm_atomic_t wr_index;
    xt_u32 expect;
    void *pwr_buffer;
    qlm_mul_drv *qlm_mdrv;
    xt_u16 cid;
};

// The in-flight record of append contexts: a context is listed from its
// submission to its last report, so that what a cut leaves unreported can
// be freed when the drive goes. A full record only leaves a context unlisted.
void track_append(qlm_mul_drv *d, void *cb)
{
    for (void *&slot : d->gmap.mt_wr_inflight) {
        void *none = nullptr;
        if (__atomic_compare_exchange_n(&slot, &none, cb, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
}
void untrack_append(qlm_mul_drv *d, void *cb)
{
    for (void *&slot : d->gmap.mt_wr_inflight) {
        void *mine = cb;
        if (__atomic_compare_exchange_n(&slot, &mine, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
}

qlmError append_done(qlmError, void *context, xt_u32)
{
    auto *cb = static_cast<write_callback_entry_s *>(context);
    qlm_mul_drv *d = cb->qlm_mdrv;
    // Everything a report reads of the context is read before its count:
    // the report that makes the count whole frees the context at once.
    const xt_u32 expect = cb->expect;
    if ((xt_u32)qlm_atomic_inc_return(&cb->wr_index) < expect) return NO_ERROR;
    untrack_append(d, cb);
    mt_geom g{};
    (void)geom(d, &g);
    if (cb->mem_id > 1) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "master_mem_id: %d cb->cid: %d cb->wr_index: %d\n", (int)cb->mem_id,
                (int)cb->cid, (int)qlm_atomic_read(&cb->wr_index));
        kmem_mfree(cb, dev_of(d));
        (void)QLM_BLK_ASSERT(d, ID_SIZES);
        return NO_ERROR;
    }
    mim_param_not_power_safe_t &a = area(d, cb->mem_id);
    // The count below ends the flush's wait, after which a secure erase
    // frees the table: the append point is read first (it already covers
    // this write) and the table is not touched after the count.
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&a.append_point);
    const xt_u32 mem_id = cb->mem_id, len = cb->len;
    kmem_mfree(cb, dev_of(d));
    // From the count on, its waiter may go on to stop the drive: the stop
    // waits for this completion's wake-up (fm_wait_master_completions).
    qlm_atomic_inc(&d->gmap.mt_cb_running);
    const xt_u32 c = (xt_u32)qlm_atomic_add_return((xt_32)len, &a.commited_wr_count);
    if (c > g.area || c > ap) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "error append %x, commit %x, mem_id %x, length %x stream %d, pid %d", ap, c,
                mem_id, len, (int)MIM_MASTER, 0);
        (void)QLM_BLK_ASSERT(d, ID_SIZES);
    }
    // The wait queue lives as long as the drive (a restart keeps it).
    linux_wake_up(&d->gmap.mt_wait);
    qlm_atomic_dec(&d->gmap.mt_cb_running);
    return NO_ERROR;
}

// Context of the erase of one area (block and mirror block).
struct erase_callback_entry_s {
    xt_u32 mem_id;
    qlm_atomic_t erased_count;
    qlm_mul_drv *qlm_mdrv;
};

qlmError erase_done(qlmError, void *context, xt_u32)
{
    auto *e = static_cast<erase_callback_entry_s *>(context);
    qlm_mul_drv *d = e->qlm_mdrv;
    // Read before the count: the second report frees the context.
    const xt_u32 mem_id = e->mem_id;
    const xt_32 n = qlm_atomic_inc_return(&e->erased_count);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s mem_id %d, count %d\n", "fm_erase_in_super_blk0_cb", (int)mem_id, (int)n);
    if (mem_id > 1) {
        (void)QLM_BLK_ASSERT(d, ID_SIZES);
        return NO_ERROR;
    }
    if (n < 2) return NO_ERROR;
    qlm_atomic_inc(&d->gmap.mt_cb_running);
    set_area_state(d, mem_id, MIM_OPEN_MASTER_MEM_ID);
    kmem_mfree(e, dev_of(d));
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s done\n", "fm_erase_in_super_blk0_cb");
    linux_wake_up(&d->gmap.mt_wait);
    qlm_atomic_dec(&d->gmap.mt_cb_running);
    return NO_ERROR;
}

// Reads of page units: the pieces of one or two copies, waited for together.
// The record is the device layer's to complete; on a frozen drive whose
// completions may never come it is left behind rather than freed under them.
struct read_wait {
    qlm_completion_t done;
    qlm_atomic_t pending;
    qlm_atomic_t status[2];
    xt_u8 dev;
};
// A checked read (RAID_CRC_CHECK) leaves its verdict in the first word of its
// context: NO_ERROR, ERROR_ERASED_PAGE, ERROR_CRC or ERROR_READ_ERROR.
struct read_piece {
    xt_u32 code;
    xt_u32 copy;
    read_wait *w;
};
static_assert(offsetof(read_piece, code) == 0);

// A real error replaces an erased status, and an erased status replaces
// success.
void merge_status(qlm_atomic_t *s, qlmError piece)
{
    for (;;) {
        const xt_32 cur = qlm_atomic_read(s);
        if (!(cur == NO_ERROR || cur == ERROR_ERASED_PAGE) || piece == NO_ERROR || piece == cur) return;
        if (qlm_atomic_cmpxchg(s, cur, (xt_32)piece) == cur) return;
    }
}

qlmError piece_done(qlmError status, void *context, xt_u32)
{
    auto *p = static_cast<read_piece *>(context);
    read_wait *w = p->w;
    // The verdict tells an erased page from a failed read; the status alone
    // reports both as a media error.
    merge_status(&w->status[p->copy], p->code != NO_ERROR ? (qlmError)p->code : status);
    kmem_mfree(p, w->dev);
    if (qlm_atomic_dec_return(&w->pending) == 0) linux_complete(&w->done);
    return NO_ERROR;
}

// Issues the pieces of the page unit at `off` of one copy into buf.
qlmError issue_unit(qlm_mul_drv *d, const mt_geom &g, xt_u64 base, xt_u32 off, xt_u32 mirror, void *buf, read_wait *w)
{
    xt_u64 a = addr_of(g, base, off);
    if (mirror) a = fm_get_mirror_pba(dev_of(d), a);
    const xt_u32 pieces = g.unit / PIECE_UNITS;
    for (xt_u32 j = 0; j < pieces; j++) {
        xt_u64 pa = a + (xt_u64)j * PIECE_UNITS;
        if (g.nand_type == 5 && g.page_data_unit)
            pa = a + ((xt_u64)(j * PIECE_UNITS / g.page_data_unit) << g.sw_off_remap_die);
        if (!in_sblk0(d, pa)) return QLM_BLK_ASSERT(d, ID_SIZES);
        auto *p = static_cast<read_piece *>(kmem_malloc(dev_of(d), sizeof(read_piece)));
        if (!p) return ERROR_MALLOC;
        p->code = NO_ERROR;
        p->w = w;
        p->copy = mirror ? 1 : 0;
        qlm_atomic_inc(&w->pending);
        void *dst = static_cast<xt_u8 *>(buf) + (size_t)j * PIECE_UNITS * 4096;
        if (blk_ftl_direct_read(dev_of(d), dst, pa, PIECE_UNITS, RAID_CRC_CHECK, 0, piece_done, 1, p) != 0) {
            qlm_atomic_dec(&w->pending);
            kmem_mfree(p, dev_of(d));
            return QLM_BLK_ASSERT(d, ID_SUBMIT);
        }
    }
    return NO_ERROR;
}

// Reads the page unit at `off` from the primary place (pbuf) and the mirror
// place (mbuf), either may be null; statuses in ps and ms.
qlmError read_unit(qlm_mul_drv *d, const mt_geom &g, xt_u64 base, xt_u32 off, void *pbuf, void *mbuf, qlmError *ps,
                   qlmError *ms)
{
    auto *w = static_cast<read_wait *>(qlm_malloc(sizeof(read_wait)));
    if (!w) return ERROR_MALLOC;
    std::memset(w, 0, sizeof(*w));
    linux_init_completion(&w->done);
    w->dev = dev_of(d);
    qlm_atomic_set(&w->pending, 1);   // the issuer's own count, dropped below
    qlmError rc = NO_ERROR;
    if (pbuf) rc = issue_unit(d, g, base, off, 0, pbuf, w);
    if (rc == NO_ERROR && mbuf) rc = issue_unit(d, g, base, off, 1, mbuf, w);
    if (qlm_atomic_dec_return(&w->pending) == 0) linux_complete(&w->done);
    // Pieces already issued end before the record goes.
    while (!linux_wait_for_completion_timeout(&w->done, 1))
        if (qlm_drive_frozen(d)) return ERROR_ASSERT;   // the record stays with the device layer
    if (rc == NO_ERROR) {
        if (ps) *ps = (qlmError)qlm_atomic_read(&w->status[0]);
        if (ms) *ms = (qlmError)qlm_atomic_read(&w->status[1]);
    }
    qlm_mfree(w);
    return rc;
}

bool has_id(const void *buf) { return static_cast<const master_map_t *>(buf)->id == MASTER_MEM_ID_NEW; }
void clear_id(void *buf) { static_cast<master_map_t *>(buf)->id = 0; }
xt_u32 version_of(const void *buf) { return static_cast<const master_map_t *>(buf)->version; }

// Clears the in-memory array addresses of `n` FIFO heads stored from byte
// `off` of a stored image.
void zero_fifo_addr(void *img, size_t off, size_t n)
{
    for (size_t i = 0; i < n; i++)
        std::memset(static_cast<xt_u8 *>(img) + off + i * sizeof(FIFO) + offsetof(FIFO, m_array), 0, sizeof(void *));
}

struct why_buf {
    char *p;
    size_t n;
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (p && n) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(p, n, fmt, ap);
            va_end(ap);
        }
        return false;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Geometry and stored form.
// ---------------------------------------------------------------------------

bool mt_geometry(const qlm_board_nand_type *cf, mt_geom *g)
{
    std::memset(g, 0, sizeof(*g));
    if (!cf) return false;
    g->unit = cf->blk0_page_data_unit;
    g->row = (xt_u32)cf->num_hw_pt * cf->num_of * cf->num_hw_pl;
    g->pages = cf->nand_type == 2 ? cf->b17_logic_page_num
               : (cf->nand_type == 3 || cf->nand_type == 5) ? cf->num_slc_pg
                                                            : cf->num_pg;
    g->area = g->row * g->pages;
    g->sw_off_pg = (xt_u32)cf->sw_off_pg;
    g->sw_off_remap_die = (xt_u32)cf->sw_off_remap_die;
    g->page_data_unit = cf->page_data_unit;
    g->nand_type = cf->nand_type;
    const size_t need = 128 + (cf->nand_type == 1 ? MT_FULL_GMIM_BYTES : MT_COMPACT_GMIM_BYTES);
    return g->unit && g->unit % PIECE_UNITS == 0 && g->row && g->unit % g->row == 0 && g->area >= 2 * g->unit &&
           (size_t)g->unit * 4096 >= need;
}

xt_u32 mt_image_bytes(const qlm_mul_drv *drive)
{
    mt_geom g;
    return mt_geometry(&drive->card_info, &g) ? g.unit * 4096 : (xt_u32)sizeof(system_tables_t);
}

bool mt_area_bases(xt_u8 t, xt_u32 gb, xt_u64 base[2])
{
    xt_u64 b0, b1;
    switch (t) {
    case 0: gb <= 4000 ? (b0 = 512, b1 = 768) : (b0 = 1024, b1 = 1280); break;
    case 1: b0 = 1024, b1 = 1536; break;
    case 2: gb <= 2000 ? (b0 = 128, b1 = 384) : gb <= 4000 ? (b0 = 512, b1 = 768) : (b0 = 1024, b1 = 1280); break;
    case 3: gb <= 8000 ? (b0 = 512, b1 = 768) : (b0 = 1024, b1 = 1280); break;
    case 5:
        if (gb > 8000) return false;
        b0 = 256, b1 = 384;
        break;
    default: return false;
    }
    base[0] = b0;
    base[1] = b1;
    return true;
}

void copy_master_table(xt_u8 nand_type, void *dst, const void *src, int read_flag)
{
    auto *o = static_cast<xt_u8 *>(dst);
    const auto *i = static_cast<const xt_u8 *>(src);
    if (nand_type == 1) {
        std::memcpy(o, i, MT_FULL_GMIM_BYTES);
        return;
    }
    constexpr size_t tail = MIM_PSAFE_BYTES - MT_FULL_TAIL_OFF;
    constexpr size_t om = offsetof(mim_mem_id_psafe_t, open_mid_size);
    if (!read_flag) {
        std::memcpy(o, i, MT_COMPACT_HEAD_BYTES);
        std::memcpy(o + MT_COMPACT_HEAD_BYTES, i + MT_FULL_TAIL_OFF, tail);
        std::memcpy(o + MT_COMPACT_OPEN_MID_OFF, i + om, 4);
        return;
    }
    std::memcpy(o, i, MT_COMPACT_HEAD_BYTES);
    std::memset(o + MT_COMPACT_HEAD_BYTES, 0, MT_FULL_TAIL_OFF - MT_COMPACT_HEAD_BYTES);
    std::memcpy(o + MT_FULL_TAIL_OFF, i + MT_COMPACT_HEAD_BYTES, tail);
    std::memcpy(o + om, i + MT_COMPACT_OPEN_MID_OFF, 4);
}

bool mt_parse_copy(const void *buf, size_t len, xt_u8 nand_type, master_map_t *master, mim_mem_id_psafe_t *table,
                   char *why, size_t why_len)
{
    why_buf w{why, why_len};
    const size_t gbytes = nand_type == 1 ? MT_FULL_GMIM_BYTES : MT_COMPACT_GMIM_BYTES;
    if (!buf || len < 128 + gbytes) return w.fail("copy of %zu bytes is shorter than %zu", len, 128 + gbytes);
    const auto *b = static_cast<const xt_u8 *>(buf);
    master_map_t m;
    std::memcpy(&m, b, sizeof(m));
    if (m.id != MASTER_MEM_ID_NEW) return w.fail("no master id (0x%x)", m.id);
    auto *t = static_cast<mim_mem_id_psafe_t *>(qlm_malloc(sizeof(mim_mem_id_psafe_t)));
    if (!t) return w.fail("no memory for the table");
    copy_master_table(nand_type, t, b + 128, 1);
    bool ok = false;
    if (t->id != MIM_G_MEM_ID) w.fail("super-block table id 0x%x is not 0x%x", t->id, MIM_G_MEM_ID);
    else if (!t->total_user_mem_id || t->total_user_mem_id > MIM_MAX_MEM_ID)
        w.fail("user super blocks %u outside 1..%u", t->total_user_mem_id, MIM_MAX_MEM_ID);
    else if (!t->user_mem_id_size) w.fail("user super-block size 0");
    else if (t->fmap_size != 0 && t->fmap_size != 1 && t->fmap_size != 4 && t->fmap_size != 8)
        w.fail("map kind %u unknown", t->fmap_size);
    else if (m.state > FM_DISASTER_RECOVERY) w.fail("start-up state %u unknown", m.state);
    else {
        ok = true;
        for (xt_u32 i = 0; i < MIM_MAX_MEM_ID && ok; i++)
            if (t->param[i].state >= MIM_STATE_NUM)
                ok = w.fail("super block %u in state %u", i, (unsigned)t->param[i].state);
        for (xt_u32 s = 0; s < MIM_STREAM_NUM && ok; s++)
            if (t->open_fifo[s].m_cnt > 1) ok = w.fail("open queue %u holds %u blocks", s, t->open_fifo[s].m_cnt);
    }
    if (ok) {
        if (master) *master = m;
        if (table) *table = *t;
    }
    qlm_mfree(t);
    return ok;
}

// ---------------------------------------------------------------------------
// Areas.
// ---------------------------------------------------------------------------

qlmError fm_init_system_mem_id(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return NO_ERROR;
    const qlm_board_nand_type &cf = drive->card_info;
    xt_u64 b[2];
    if (!mt_area_bases(cf.nand_type, cf.card_capacity, b)) return cf.nand_type == 5 ? QLM_BLK_ASSERT(drive, 0) : NO_ERROR;
    // A type-5 card whose remap-die bit falls inside the table's bases would
    // have the areas on the second half of a checkpoint die: such a card can
    // keep no system tables, and a drive that cannot find its tables again
    // would be taken for a new one at every start. It does not start.
    const xt_u64 remap = (xt_u64)cf.sw_mask_remap_die << cf.sw_off_remap_die;
    if (cf.nand_type == 5 && ((b[0] | b[1]) & remap)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: the master-table areas %llx and %llx are not free on this card, "
                "the drive does not start\n", "fm_init_system_mem_id", (unsigned long long)b[0],
                (unsigned long long)b[1]);
        t->param_nps[0].mstr_mem_id = t->param_nps[1].mstr_mem_id = 0;
        return QLM_BLK_ASSERT(drive, ID_SIZES);
    }
    t->param_nps[0].mstr_mem_id = (xt_u32)b[0];
    t->param_nps[1].mstr_mem_id = (xt_u32)b[1];
    return NO_ERROR;
}

qlmError fm_append_super_blk0(qlm_mul_drv *d, xt_u32 debug_loc, xt_u32 mem_id, void *host_addr, xt_u32 append_size,
                              rvn_callback_t cb, void *ctx, xt_u32 type)
{
    const char *fn = "fm_append_super_blk0";
    mt_geom g;
    if (!geom(d, &g) || mem_id > 1) return QLM_BLK_ASSERT(d, ID_SIZES);
    mim_param_not_power_safe_t &a = area(d, mem_id);
    linux_mutex_lock(&d->gmap.gwr_cmd_lock);
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&a.append_point);
    qlmError rc = NO_ERROR;
    xt_u64 pba = 0;
    if (ap + append_size > g.area) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "error mem_id %d, append %x, append size %x blok0 size %x\n", (int)mem_id,
                ap, append_size, g.area);
        rc = QLM_BLK_ASSERT(d, ID_SIZES);
    } else if ((uintptr_t)host_addr % 4096) {
        rc = QLM_BLK_ASSERT(d, ID_ALIGN);
    } else if (!append_size || append_size % g.unit) {
        rc = QLM_BLK_ASSERT(d, ID_SIZES);
    } else {
        pba = addr_of(g, a.mstr_mem_id, ap);
        const xt_u64 mirror = fm_get_mirror_pba(dev_of(d), pba);
        if (!in_sblk0(d, pba)) rc = QLM_BLK_ASSERT(d, ID_SIZES);
        else if (type == WRITE_MIRROR_ONLY) pba = mirror;
        else if (!in_sblk0(d, mirror)) rc = QLM_BLK_ASSERT(d, ID_ALIGN);
    }
    if (rc != NO_ERROR) {
        linux_mutex_unlock(&d->gmap.gwr_cmd_lock);
        return rc;
    }
    qlm_atomic_add((xt_32)append_size, &a.append_point);
    rvn_log(dev_of(d), BLK_MAP, d->gmap.pers_state == FM_ALLOCATE_MEM_ID ? PL_LOG : PL_ACT,
            "%s mem_id: %d append_point: %d pba %x size %d loc %d\n", fn, (int)mem_id, (int)(ap + append_size),
            (unsigned)pba, (int)append_size, (int)debug_loc);
    for (;;) {
        rc = blk_ftl_cp_wr_fcmd_submit(dev_of(d), host_addr, pba, append_size, type == WRITE_WITH_MIRROR ? 0 : 1, 0,
                                       0xFFFF, cb, ctx);
        if (rc == NO_ERROR) break;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s blk_ftl_cp_wr_fcmd_submit faail status %d\n", fn, (int)rc);
        if (down(d)) {
            qlm_atomic_sub((xt_32)append_size, &a.append_point);
            break;
        }
        qlm_usleep(100);
    }
    linux_mutex_unlock(&d->gmap.gwr_cmd_lock);
    return rc;
}

// One copy of the image (mirrored) or a repaired single copy at the area's
// append point; the completion counts it committed.
static qlmError append_copy(qlm_mul_drv *d, const mt_geom &g, xt_u32 loc, xt_u32 mem_id, void *buf, xt_u32 type)
{
    auto *cb = static_cast<write_callback_entry_s *>(kmem_malloc(dev_of(d), sizeof(write_callback_entry_s)));
    if (!cb) return ERROR_MALLOC;
    std::memset(cb, 0, sizeof(*cb));
    cb->mem_id = mem_id;
    cb->version = image(d) ? image(d)->master.version : 0;
    cb->len = g.unit;
    cb->cid = type == WRITE_WITH_MIRROR ? 0 : 1;
    cb->expect = reports_of(g, g.unit, type == WRITE_WITH_MIRROR ? 2 : 1);
    cb->pwr_buffer = buf;
    cb->qlm_mdrv = d;
    track_append(d, cb);
    const qlmError rc = fm_append_super_blk0(d, loc, mem_id, buf, g.unit, append_done, cb, type);
    if (rc != NO_ERROR) {
        untrack_append(d, cb);
        kmem_mfree(cb, dev_of(d));
    }
    return rc;
}

void fm_free_unreported_appends(qlm_mul_drv *d)
{
    // Only a frozen drive's card posts nothing more: on a running one a
    // listed context still waits for its reports.
    if (!qlm_drive_frozen(d)) return;
    for (void *&slot : d->gmap.mt_wr_inflight) {
        void *cb = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL);
        if (cb) kmem_mfree(cb, dev_of(d));
    }
}

static bool committed(qlm_mul_drv *d, xt_u32 id)
{
    mim_param_not_power_safe_t &a = area(d, id);
    return qlm_atomic_read(&a.commited_wr_count) == qlm_atomic_read(&a.append_point) && !erase_pending(d, id);
}

namespace {
struct commit_wait {
    qlm_mul_drv *d;
    xt_u32 id;
};
int commit_cond(void *arg)
{
    auto *c = static_cast<commit_wait *>(arg);
    return committed(c->d, c->id) || qlm_drive_frozen(c->d);
}
int erase_cond(void *arg)
{
    auto *c = static_cast<commit_wait *>(arg);
    return !erase_pending(c->d, c->id) || down(c->d);
}
}  // namespace

qlmError fm_wait_flush_master_done(qlm_mul_drv *d)
{
    if (!d->gmap.gmap_init || !tbl(d) || !placed(d)) return NO_ERROR;
    commit_wait c{d, d->gmap.master_mem_id};
    if (c.id > 1) return NO_ERROR;
    const xt_u64 t0 = qlm_gettimeus();
    while (qlm_gettimeus() - t0 < FLUSH_WAIT_US) {
        if (qlm_thread_wait_event_timeout_us(&d->gmap.mt_wait, commit_cond, &c, 100000)) return NO_ERROR;
        if (tbl(d)->ps.chg_cap_target_cap && qlm_atomic_read(&d->surprising_remove)) return ERROR_DEVICE_GONE;
    }
    mim_param_not_power_safe_t &a = area(d, c.id);
    rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: timeout %u us: mid %u append_point %u, avail_wr_space %u, state %u\n",
            "fm_wait_flush_master_done", (unsigned)FLUSH_WAIT_US, c.id, (unsigned)qlm_atomic_read(&a.append_point),
            (unsigned)qlm_atomic_read(&a.commited_wr_count), (unsigned)tbl(d)->ps.param[c.id].state);
    qlm_hw_hang_do_detection(d);
    return NO_ERROR;
}

qlmError fm_erase_in_super_blk0(qlm_mul_drv *d, xt_u32 mem_id)
{
    if (mem_id > 1) return QLM_BLK_ASSERT(d, ID_SIZES);
    auto *e = static_cast<erase_callback_entry_s *>(kmem_malloc(dev_of(d), sizeof(erase_callback_entry_s)));
    if (!e) return ERROR_MALLOC;
    std::memset(e, 0, sizeof(*e));
    e->mem_id = mem_id;
    e->qlm_mdrv = d;
    const xt_u64 b = area(d, mem_id).mstr_mem_id;
    const xt_u64 m = fm_get_mirror_pba(dev_of(d), b);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s mem_id %d pba2 %x\n", "fm_erase_in_super_blk0", (int)mem_id, (unsigned)m);
    if (blk_ftl_erase_single_block(dev_of(d), b, erase_done, e) != NO_ERROR) {
        kmem_mfree(e, dev_of(d));
        return QLM_BLK_ASSERT(d, ID_SUBMIT);
    }
    // The context belongs to the completions from here on.
    if (blk_ftl_erase_single_block(dev_of(d), m, erase_done, e) != NO_ERROR) return QLM_BLK_ASSERT(d, ID_SUBMIT);
    return NO_ERROR;
}

qlmError fm_allocate_system_mem_id(qlm_mul_drv *d, xt_u32 type)
{
    if (type != MASTER_MEM_ID_NEW) return QLM_BLK_ASSERT(d, ID_GEN);
    const xt_u32 next = d->gmap.master_mem_id == 0 ? 1 : 0;
    d->gmap.master_mem_id = next;
    mim_set_mem_id_stream(d, next, MIM_MASTER, MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID);
    mim_param_not_power_safe_t &a = area(d, next);
    qlm_atomic_set(&a.append_point, 0);
    qlm_atomic_set(&a.commited_wr_count, 0);
    qlm_atomic_set(&a.free_space, 0);
    mt_geom g;
    if (!geom(d, &g)) {
        // A card that did not describe itself keeps no system tables: the
        // area is current in memory only (nothing can be written to it).
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: no superblock-0 geometry, area %u not erased\n",
                "fm_allocate_system_mem_id", next);
        return NO_ERROR;
    }
    return fm_erase_in_super_blk0(d, next);
}

qlmError fm_seal_system_mem_id(qlm_mul_drv *d, xt_u32 mem_id)
{
    mt_geom g;
    if (!geom(d, &g) || mem_id > 1) return QLM_BLK_ASSERT(d, ID_SIZES);
    mim_param_not_power_safe_t &a = area(d, mem_id);
    void *filler = tbl(d)->non_psafe.pdummy_data;
    if ((xt_u32)qlm_atomic_read(&a.append_point) < g.area)
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "append dummy total size %d\n",
                (int)(g.area - (xt_u32)qlm_atomic_read(&a.append_point)));
    while ((xt_u32)qlm_atomic_read(&a.append_point) + g.unit <= g.area) {
        if (!filler) return QLM_BLK_ASSERT(d, ID_FLUSH);
        // The filler is never interpreted; the completion only counts it.
        if (append_copy(d, g, 6, mem_id, filler, WRITE_WITH_MIRROR) != NO_ERROR) return QLM_BLK_ASSERT(d, ID_FLUSH);
    }
    if (!qlm_drive_frozen(d)) {
        commit_wait c{d, mem_id};
        while (!qlm_thread_wait_event_timeout_us(&d->gmap.mt_wait, commit_cond, &c, 1000000)) {
        }
    }
    set_area_state(d, mem_id, MIM_SEALED_MASTER_MEM_ID);
    return NO_ERROR;
}

void qlm_blk_log_save(qlm_mul_drv *d)
{
    mim_mem_id_t *t = tbl(d);
    if (!t) return;
    qlm_blk_log &l = t->ps.io_smart_log;
    qlm_atomic64_set(&l.data_units_rd, (xt_64)mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_rd)));
    qlm_atomic64_set(&l.data_units_wr, (xt_64)mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_wr)));
    qlm_atomic64_set(&l.host_read_cmds, (xt_64)mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_read_cmds)));
    qlm_atomic64_set(&l.host_write_cmds, (xt_64)mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_write_cmds)));
}

qlmError fm_flush_master_table(qlm_mul_drv *d, xt_u32 state)
{
    // Nothing is stored before the system tables exist (state 1 builds them)
    // or after the map layer has stopped.
    if (!d || !d->gmap.gmap_init || !tbl(d) || !image(d) || !placed(d)) return NO_ERROR;
    mt_geom g;
    if (!geom(d, &g)) return QLM_BLK_ASSERT(d, ID_SIZES);
    mim_mem_id_t *t = tbl(d);
    system_tables_t *img = image(d);
    linux_mutex_lock(&d->gmap.master_table_mutex);
    d->gmap.pers_state = state;
    img->master.state = state;
    const xt_u32 cur = d->gmap.master_mem_id;
    commit_wait c{d, cur};
    if (cur > 1 || !qlm_thread_wait_event_timeout_us(&d->gmap.mt_wait, erase_cond, &c, ERASE_WAIT_US)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: Timeout in flush master table! mem_id %d\n", "fm_flush_master_table",
                (int)cur);
        mem_id_mgm_print(d);
        linux_mutex_unlock(&d->gmap.master_table_mutex);
        return QLM_BLK_ASSERT(d, ID_FLUSH);
    }
    if (down(d)) {
        linux_mutex_unlock(&d->gmap.master_table_mutex);
        return NO_ERROR;
    }
    img->master.version -= 1;
    t->ps.open_mid_size = 0;
    // System blocks keep what they must move; the open hot block says how
    // much of it was written (the block opened last when several are open).
    const xt_u32 n = mim_mem_id_count(d);
    xt_u32 open = 0;
    for (xt_u32 i = 2; i < n; i++) {
        mim_param_t &p = t->ps.param[i];
        // A block's state and stream share a word their writers change
        // under the state lock, while blocks are sealed and opened.
        const mim_param_t now = mim_param_get(d, i);
        if (now.stream == MIM_SYS_STREAM) {
            p.invalid_lba = (xt_u32)qlm_atomic_read(&t->param_nps[i].sys_real_move_num);
            rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s, system block %d, sys_real_move_num: %d\n",
                    "fm_flush_master_table", (int)i, (int)p.invalid_lba);
        }
        if (now.state == MIM_OPEN_HOT_MEM_ID &&
            (!open || __atomic_load_n(&p.open_sequence_number, __ATOMIC_RELAXED) >
                          __atomic_load_n(&t->ps.param[open].open_sequence_number, __ATOMIC_RELAXED)))
            open = i;
    }
    // A hot block opened at run time keeps the state it had while free: the
    // hot stream's open queue names it (the open block the start marked
    // open otherwise).
    const xt_u32 hot = get_open_sblock(d, MIM_HOT_STREAM0);
    if (hot >= 2 && hot < n && qlm_atomic_read(&t->param_nps[hot].seal) != SEAL_DONE) open = hot;
    if (open) t->ps.open_mid_size = (xt_u32)mim_percpu_sum(d, open, offsetof(mim_percpu_param, total_lba_per), 4);
    qlm_blk_log_save(d);
    // The stored copy is built in the staging image: the live record's FIFO
    // heads keep their array addresses for the super-block manager, while a
    // stored head carries none.
    auto *st = static_cast<system_tables_t *>(d->gmap.mt_stage);
    std::memset(st, 0, (size_t)g.unit * 4096);
    std::memcpy(&st->master, &img->master, sizeof(st->master));
    zero_fifo_addr(st, offsetof(master_map_t, seal_pending_hot_fifo), 1);
    zero_fifo_addr(st, offsetof(master_map_t, seal_pending_cold_fifo), 1);
    copy_master_table(g.nand_type, st->gmim, &t->ps, 0);
    zero_fifo_addr(st->gmim, offsetof(mim_mem_id_psafe_t, open_fifo), MIM_STREAM_NUM);
    const master_map_t &m = img->master;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT,
            "flush master version %x, mem_id %d, offset %x, state %d id=%x open_mem_id %x open_mid_size %x\n",
            m.version, (int)cur, (unsigned)qlm_atomic_read(&area(d, cur).append_point), (int)state, m.id, open,
            t->ps.open_mid_size);
    qlmError rc = append_copy(d, g, 0, cur, st, WRITE_WITH_MIRROR);
    if (rc != NO_ERROR) {
        if (rc != ERROR_ASSERT && rc != ERROR_DEVICE_GONE) rc = QLM_BLK_ASSERT(d, ID_SUBMIT);
    } else if (g.area < (xt_u32)qlm_atomic_read(&area(d, cur).append_point) + g.unit) {
        rc = fm_seal_system_mem_id(d, cur);
        if (rc == NO_ERROR) rc = fm_allocate_system_mem_id(d, MASTER_MEM_ID_NEW);
    }
    linux_mutex_unlock(&d->gmap.master_table_mutex);
    return rc;
}

// ---------------------------------------------------------------------------
// Start-up search and load.
// ---------------------------------------------------------------------------

qlmError fm_read_single_copy_sblk0(qlm_mul_drv *d, xt_u64 base, xt_u32 offset, void *buf, xt_u32 is_mirror)
{
    mt_geom g;
    if (!geom(d, &g)) return QLM_BLK_ASSERT(d, ID_SIZES);
    if ((uintptr_t)buf % 4096) return QLM_BLK_ASSERT(d, ID_ALIGN);
    qlmError s = NO_ERROR;
    const qlmError rc = is_mirror ? read_unit(d, g, base, offset, nullptr, buf, nullptr, &s)
                                  : read_unit(d, g, base, offset, buf, nullptr, &s, nullptr);
    return rc != NO_ERROR ? rc : s;
}

xt_u64 fm_mt_copy_pba(qlm_mul_drv *d, xt_u32 mem_id, xt_u32 offset)
{
    mt_geom g;
    if (mem_id > 1 || !geom(d, &g)) return ~0ull;
    return addr_of(g, area(d, mem_id).mstr_mem_id, offset);
}

qlmError fm_linear_search_latest_master_mem_id(qlm_mul_drv *d, xt_u32 *latest, xt_u32 *erasepage_flag)
{
    *latest = 0;
    *erasepage_flag = 1;
    mt_geom g;
    if (!placed(d)) return STATUS_SEARCH_NOT_FOUND;   // nothing is ever kept: as blank
    if (!geom(d, &g)) return QLM_BLK_ASSERT(d, ID_SIZES);
    void *pb[2] = {unit_buf(d, g), unit_buf(d, g)};
    void *mb[2] = {unit_buf(d, g), unit_buf(d, g)};
    qlmError rc = NO_ERROR;
    if (!pb[0] || !pb[1] || !mb[0] || !mb[1]) rc = ERROR_MALLOC;
    for (xt_u32 i = 0; i < 2 && rc == NO_ERROR; i++) {
        std::memset(pb[i], 0xFF, (size_t)g.unit * 4096);
        std::memset(mb[i], 0xFF, (size_t)g.unit * 4096);
        const xt_u64 base = area(d, i).mstr_mem_id;
        xt_u32 off = 0;
        for (; off < g.area; off += g.unit) {
            qlmError ps = NO_ERROR, ms = NO_ERROR;
            rc = read_unit(d, g, base, off, pb[i], mb[i], &ps, &ms);
            if (rc != NO_ERROR) break;
            if (ps != NO_ERROR && ps != ERROR_ERASED_PAGE)
                rvn_log(dev_of(d), BLK_MAP, PL_ACT, "sblk0 read errror status 0x%x, mem_id %x, offset %x\n",
                                        (unsigned)ps, i, off);
            if (ps == NO_ERROR || ms == NO_ERROR) {
                *erasepage_flag = 0;
                if (ps != NO_ERROR) clear_id(pb[i]);
                if (ms != NO_ERROR) clear_id(mb[i]);
                break;
            }
            if (ps == ERROR_ERASED_PAGE && ms == ERROR_ERASED_PAGE) {
                clear_id(pb[i]);
                clear_id(mb[i]);
                break;
            }
            *erasepage_flag = 0;
            clear_id(pb[i]);
            clear_id(mb[i]);
        }
        if (off >= g.area) {
            clear_id(pb[i]);
            clear_id(mb[i]);
        }
    }
    bool any = false;
    xt_u32 best = 0xFFFFFFFFu;
    for (xt_u32 i = 0; i < 2 && rc == NO_ERROR; i++) {
        const bool pv = has_id(pb[i]), mv = has_id(mb[i]);
        if (!pv && !mv) {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "pmaster[i]->id: %d\n", (int)static_cast<master_map_t *>(pb[i])->id);
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "read invalid mem_id %d\n", (int)i);
            continue;
        }
        const xt_u32 v = pv ? version_of(pb[i]) : version_of(mb[i]);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "mem_id %d, version %x, mirror version %x id=%x\n", (int)i,
                version_of(pb[i]), version_of(mb[i]), static_cast<master_map_t *>(pv ? pb[i] : mb[i])->id);
        // Equal versions: the later area wins (a new area starts with a
        // copy newer than all of the other's).
        if (!any || v <= best) {
            *latest = i;
            best = v;
        }
        any = true;
    }
    for (xt_u32 i = 0; i < 2; i++) {
        unit_put(d, g, pb[i]);
        unit_put(d, g, mb[i]);
    }
    if (rc != NO_ERROR) return rc;
    return any ? STATUS_SEARCH_FOUND : STATUS_SEARCH_NOT_FOUND;
}

qlmError fm_binary_search_first_erased_page(qlm_mul_drv *d, xt_u32 mem_id, xt_u32 *found)
{
    mt_geom g;
    if (!geom(d, &g) || mem_id > 1) return QLM_BLK_ASSERT(d, ID_SIZES);
    void *pb = unit_buf(d, g), *mb = unit_buf(d, g);
    const xt_u64 base = area(d, mem_id).mstr_mem_id;
    xt_u32 low = 0, high = g.area - 1;
    bool written = false;
    qlmError rc = (pb && mb) ? NO_ERROR : ERROR_MALLOC;
    *found = g.area;
    while (rc == NO_ERROR) {
        xt_u32 mid = low + (high - low) / 2;
        mid = mid < g.unit ? 0 : (mid + g.unit - 1) / g.unit * g.unit;
        if (written && low + g.unit == high) break;
        if (mid >= g.area) break;
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "bin read mem_id %d, min %x, max %x, middle %x\n", (int)mem_id, low, high,
                mid);
        qlmError ps = NO_ERROR, ms = NO_ERROR;
        rc = read_unit(d, g, base, mid, pb, mb, &ps, &ms);
        if (rc != NO_ERROR) break;
        if (ps != NO_ERROR && ps != ERROR_ERASED_PAGE)
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "binany search sblk0 read errror status %x, mem_id %x, offset %x\n",
                    (unsigned)ps, mem_id, mid);
        if (ps == ERROR_ERASED_PAGE && ms == ERROR_ERASED_PAGE) {
            *found = mid;
            high = mid;
        } else {
            written = true;
            low = mid;
        }
        if (low >= high) break;
    }
    unit_put(d, g, pb);
    unit_put(d, g, mb);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s found_offset: %d", "fm_binary_search_first_erased_page", (int)*found);
    if (rc != NO_ERROR) return rc;
    return written ? STATUS_SEARCH_FOUND : STATUS_SEARCH_NOT_FOUND;
}

namespace {
// How one copy of a master-table record read, in words.
const char *copy_read(qlmError st) { return st == NO_ERROR ? "reads" : st == ERROR_ERASED_PAGE ? "is erased" : "does not read"; }
void note_unreadable(qlm_mul_drv *d, xt_u32 mem_id, xt_u32 off, qlmError ps, qlmError ms)
{
    qlm_note_start_fault(d, QLM_START_FAULT_STORED,
                         "the master table's newest record does not read (area %u, offset %xh: first copy %s, mirror %s)",
                         mem_id, off, copy_read(ps), copy_read(ms));
}
}  // namespace

qlmError fm_linear_search_first_valid_page(qlm_mul_drv *d, xt_u32 mem_id, xt_u32 *poffset, xt_u32 *pstate)
{
    const char *fn = "fm_linear_search_first_valid_page";
    mt_geom g;
    if (!geom(d, &g) || mem_id > 1 || !tbl(d) || !image(d)) return QLM_BLK_ASSERT(d, ID_SIZES);
    const xt_u32 off = *poffset;
    const xt_u64 base = area(d, mem_id).mstr_mem_id;
    void *pb = unit_buf(d, g), *mb = unit_buf(d, g);
    qlmError ps = NO_ERROR, ms = NO_ERROR;
    qlmError rc = (pb && mb) ? read_unit(d, g, base, off, pb, mb, &ps, &ms) : ERROR_MALLOC;
    void *good = nullptr;
    xt_u32 repair = 0xFF;
    if (rc == NO_ERROR) {
        if (ps != NO_ERROR && ms != NO_ERROR)
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s err, mem_id %x, offset %x, mirror status %x, original status %x\n",
                    fn, mem_id, off, (unsigned)ms, (unsigned)ps);
        if (ms == ERROR_ERASED_PAGE) {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s found mirror erased page on %d\n", fn, (int)off);
            clear_id(mb);
            if (ps != NO_ERROR) {
                rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s primary has read error %xh mirror is erase\n", fn, (unsigned)ps);
                note_unreadable(d, mem_id, off, ps, ms);
                rc = QLM_BLK_ASSERT(d, ID_SIZES);
            } else {
                good = pb;
                repair = WRITE_MIRROR_ONLY;
            }
        } else if (ps == ERROR_ERASED_PAGE) {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s found original erased page on %d\n", fn, (int)off);
            clear_id(pb);
            if (ms != NO_ERROR) {
                rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s mirror has read error %xh primary is erase\n", fn, (unsigned)ms);
                note_unreadable(d, mem_id, off, ps, ms);
                rc = QLM_BLK_ASSERT(d, ID_SIZES);
            } else {
                good = mb;
                repair = WRITE_ORIGINAL_ONLY;
            }
        } else {
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s no erased page on %x, %d %d\n", fn, off, (int)ps, (int)ms);
            if (ps != NO_ERROR && ms != NO_ERROR) {
                rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s primary %u mirror %u\n", fn, (unsigned)ps, (unsigned)ms);
                note_unreadable(d, mem_id, off, ps, ms);
                rc = QLM_BLK_ASSERT(d, ID_SIZES);
            }
        }
    }
    // The missing copy is written again from the good one before the load.
    if (rc == NO_ERROR && good && has_id(good)) {
        mim_param_not_power_safe_t &a = area(d, mem_id);
        qlm_atomic_set(&a.append_point, (xt_32)off);
        qlm_atomic_set(&a.commited_wr_count, (xt_32)off);
        rc = append_copy(d, g, 11, mem_id, good, repair);
        if (rc != NO_ERROR && rc != ERROR_ASSERT && rc != ERROR_DEVICE_GONE) rc = QLM_BLK_ASSERT(d, ID_SUBMIT);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s write to append %x, committed wr %x\n", fn,
                (unsigned)qlm_atomic_read(&a.append_point), (unsigned)qlm_atomic_read(&a.commited_wr_count));
        commit_wait c{d, mem_id};
        if (rc == NO_ERROR && !qlm_thread_wait_event_timeout_us(&d->gmap.mt_wait, commit_cond, &c, REPAIR_WAIT_US)) {
            qlm_hw_hang_do_detection(d);
            rc = ERROR_CODE;
        }
    }
    // Which copy is loaded: the primary when it holds a copy and did not
    // read erased, else the mirror.
    void *pick = nullptr;
    if (rc == NO_ERROR) {
        if (ps != ERROR_ERASED_PAGE && ps == NO_ERROR && has_id(pb)) pick = pb;
        else if (ms != ERROR_ERASED_PAGE && ms == NO_ERROR && has_id(mb)) pick = mb;
        const master_map_t *pm = static_cast<const master_map_t *>(pick ? pick : pb);
        if (pick)
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "found master at %smem_id %x, offset %x state %x, version %x\n",
                    pick == mb ? "mirror " : "", mem_id, off, pm->state, pm->version);
        else {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "master table content wrong: at mem_id %x, offset %x, state %x, %x id %x %x\n",
                    mem_id, off, static_cast<master_map_t *>(pb)->state, static_cast<master_map_t *>(mb)->state,
                    static_cast<master_map_t *>(pb)->id, static_cast<master_map_t *>(mb)->id);
            qlm_note_start_fault(d, QLM_START_FAULT_STORED,
                                 "the master table's newest record holds no table in either copy (area %u, offset %xh)",
                                 mem_id, off);
            rc = QLM_BLK_ASSERT(d, ID_SIZES);
        }
    }
    if (rc == NO_ERROR) {
        char why[128] = "";
        master_map_t m;
        auto *t = static_cast<mim_mem_id_psafe_t *>(qlm_malloc(sizeof(mim_mem_id_psafe_t)));
        if (!t) rc = ERROR_MALLOC;
        else if (!mt_parse_copy(pick, (size_t)g.unit * 4096, g.nand_type, &m, t, why, sizeof why)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: copy at mem_id %x, offset %x refused: %s\n", fn, mem_id, off, why);
            qlm_note_start_fault(d, QLM_START_FAULT_STORED,
                                 "the master table's newest record is damaged (area %u, offset %xh: %s)", mem_id, off, why);
            rc = QLM_BLK_ASSERT(d, ID_SIZES);
        } else {
            *pstate = m.state;
            m.state = FM_1_REBUILD_SYSTEM_TABLE;
            system_tables_t *img = image(d);
            // The live record's seal-pending heads keep their arrays (the
            // super-block manager relinks them when it rebuilds its queues).
            std::memcpy(&img->master, &m, sizeof(m));
            mim_mem_id_t *live = tbl(d);
            linux_mutex_lock(&live->non_psafe.mim_state_lock);
            std::memcpy(&live->ps, t, sizeof(*t));
            live->ps.state = MIM_0_INIT;
            linux_mutex_unlock(&live->non_psafe.mim_state_lock);
            d->gmap.pers_state = FM_1_REBUILD_SYSTEM_TABLE;
            *poffset = off + g.unit;
        }
        qlm_mfree(t);
    }
    unit_put(d, g, pb);
    unit_put(d, g, mb);
    if (rc == NO_ERROR) return NO_ERROR;
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? rc : ERROR_CODE;
}

void fm_wait_master_completions(qlm_mul_drv *drive)
{
    // A completion runs for microseconds past its count.
    while (drive && qlm_atomic_read(&drive->gmap.mt_cb_running)) qlm_schedule();
}
