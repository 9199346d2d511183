// Map pages: allocation and addressing, the radix page update with its
// accounting, and the dirty-page and trim-range helpers.
#include "l2p_mpage.h"

#include "fifo.h"
#include "l2p_flex.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage_ext.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3000;
constexpr xt_u32 ASSERT_WRONG_MPAGE = 1003;
// The largest zone LBA that flex_get_extend_map looks up. It tests the bound before dividing,
// because the result is subtracted from the index of the routing's last slot.
constexpr xt_u64 MAX_EXT_ZONE_LBA = 65535999;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Tells a usable pointer from a slot value that cannot be one: null, anything in the first 4 KiB
// and the all-ones pattern are refused, so 4095 fails and 4096 passes. It does not detect a media
// location held in a slot; radix_mpage_free tests for that separately.
bool real_addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) > 4095 && reinterpret_cast<uintptr_t>(p) != ~uintptr_t(0);
}

xt_u32 lba_per_mpage(const qlm_mul_drv *d) { return l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size); }

// Bytes of one primary entry. With a map unit of 4 a page has 664 / 4 = 166 entries of 12 bytes,
// 1,992 in all; with a unit of 8 it has 1,000 / 8 = 125 entries of 16 bytes, 2,000 in all. The
// size and the entry count must change together, or the entries outgrow the 2 KiB half page.
xt_u32 flex_entry_size(const qlm_mul_drv *d) { return d->fmap_size == 4 ? 12u : 16u; }

xt_u32 sb_of(const qlm_mul_drv *d, xt_u64 pba) { return l2p_sb_of(d, pba); }
void count_invalid(qlm_mul_drv *d, xt_u32 sb) { l2p_count_invalid(d, sb, 1); }
void count_released(qlm_mul_drv *d, xt_u32 sb, xt_u32 bytes) { l2p_count_released(d, sb, bytes); }

void print_header(qlm_mul_drv *d, const char *fn, const qlm_mpage *p)
{
    const mpage_header &h = p->header;
    rvn_log(dev_of(d), BLK_MAP, PL_ERR,
            "%s %d: header: magic_num=%llxh zone_idx=%xh color=%u lba_s=%xh lba_e=%xh valid_entry=%u header_type=%u "
            "status=%u is_dirty=%u\n",
            fn, __LINE__, (unsigned long long)h.MAGIC_NUM, (unsigned)h.zone_index, (unsigned)h.color,
            (unsigned)h.LBA_start, (unsigned)h.LBA_end, (unsigned)h.valid_mentry, (unsigned)h.header_type,
            (unsigned)h.status, (unsigned)h.is_dirty);
}

}  // namespace

xt_u32 l2p_sb_of(const qlm_mul_drv *d, xt_u64 pba) { return rvn_pba2sbid(d->rvn_devID, pba); }

void l2p_count_invalid(qlm_mul_drv *d, xt_u32 sb, xt_u32 n) { mim_add_invalid_lba(d, sb, n); }

void l2p_count_released(qlm_mul_drv *d, xt_u32 sb, xt_u32 bytes) { mim_add_released_space(d, sb, bytes); }

// Adds one stored chunk to three accounts: the drive's used space, the superblock's data and, for
// a host write, the host's written total. The first and last use the chunk's used length, the
// superblock its release length. Whoever later drops or replaces the chunk has to subtract the
// same kind of length from the same account, otherwise the totals drift.
void l2p_count_written(qlm_mul_drv *d, mentry nw, bool host)
{
    qlm_atomic64_add(chunk_used_len(nw.comp_len), &d->user_used);
    mim_add_block_data(d, l2p_sb_of(d, nw.pba), 1, chunk_release_len(nw.comp_len));
    if (host) mim_count_app_written(d, 1, chunk_used_len(nw.comp_len));
}

// ---------------------------------------------------------------------------
// Page operations.
// ---------------------------------------------------------------------------

qlm_mpage *qlm_mpage_alloc(qlm_mul_drv *drive, xt_u32 zone, xt_u32 first_lba, void **spare)
{
    // Never returns null: it keeps asking the slab and yields the CPU between tries, so it must be
    // called where waiting is allowed. `spare` is only cleared; no page is handed back through it.
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (spare) *spare = nullptr;
    // The page cannot fail for good, so the caller waits until memory comes
    // back.
    void *half;
    while (!(half = mpage_slab_get(m->slab))) qlm_schedule();
    // Counted as resident as soon as the half page is taken; qlm_mpage_free takes the count back,
    // so a page has to go back to the slab through that function.
    qlm_atomic64_inc(&m->resident);
    auto *p = static_cast<qlm_mpage *>(half);
    qlm_mpage_init(drive, p, zone, first_lba);
    return p;
}

// Makes a half page into an empty, clean page for the zone LBAs from `first_lba` on. It does not
// touch the resident count or the totals, which are kept where pages are allocated and freed.
void qlm_mpage_init(qlm_mul_drv *drive, qlm_mpage *p, xt_u32 zone, xt_u32 first_lba)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    // Fills header, entries and tail with ones, so a field that is not assigned below keeps all
    // bits set. A new header field that must start at zero needs its own assignment here and in
    // init_ext_mpage.
    qlm_memset(p, 0xFF, sizeof(qlm_mpage));
    mpage_header &h = p->header;
    h.MAGIC_NUM = MPAGE_HEADER_MAGIC;
    h.zone_index = zone;
    h.color = 1;
    h.mprefetch = 0;
    h.ua_trim = 0;
    // Only a flex map has primary pages. The fill above left each entry's bitmap with all bits
    // set, so the bitmaps are cleared one by one; the other bytes of the entries stay all ones.
    const bool primary = m->mpage_type == FLEX_MPAGE;
    if (primary)
        for (xt_u32 i = 0; i < m->num_entry_mpage; i++)
            static_cast<flex_mentry8 *>(flex_get_pentry(drive, p, i, 1))->bitmap = 0;
    // Computed in 64 bits, so the sum cannot wrap, and then cut at the zone's end. In a zone of
    // 262,144 LBAs with 250 to a page, the last page starts at 262,000; its end would be 262,249
    // and becomes 262,143.
    const xt_u64 end = static_cast<xt_u64>(first_lba) + lba_per_mpage(drive) - 1;
    h.LBA_start = first_lba;
    h.LBA_end = end < m->lba_per_zone - 1 ? end : m->lba_per_zone - 1;
    h.header_type = primary ? L2P_HDR_PRIMARY : L2P_HDR_RADIX;
    h.disable_valid_mentry = 0;
    h.valid_mentry = 0;
    p->tail.od_pba[0] = 0;
    h.is_pg_in_pending = 0;
    h.is_dirty = 0;
    h.wr_cb_done = 0;
    h.need_wr_update = 0;
    h.status = READY;
    h.index = drive->max_mpage_seq_gap;
}

// Fills a zone's routing with a fresh page in each of its first n slots, so that page i starts at
// zone LBA i * l. The slots behind them are not written.
void raidx_mpage_init(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u32 zone, void **spare)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    *spare = nullptr;
    const xt_u32 l = lba_per_mpage(drive);
    // Rounded up so that a partly filled last page gets its slot too: 262,144 LBAs at 250 a page
    // give 1,049 pages, not 1,048. radix_mpage_free computes the same number and must keep doing
    // so, or pages are left behind.
    const xt_u32 n = (m->lba_per_zone + l - 1) / l;
    for (xt_u32 i = 0; i < n; i++) {
        leaf[i] = qlm_mpage_alloc(drive, zone, i * l, spare);
        m->tot_mpage_alloc++;
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s zone %d rout %p lba per zone %xh lba per mpage %d num mpage %d\n",
            "raidx_mpage_init", (int)zone, static_cast<void *>(leaf), m->lba_per_zone, (int)l, (int)n);
}

// Gives back the pages of one zone: first the primary or radix pages at the front of the routing,
// then, for flex maps, the extended pages reached through the tables at its end. The slots are not
// cleared, so the caller must not use the routing's pointers afterwards.
void radix_mpage_free(qlm_mul_drv *drive, qlm_mpage **leaf)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u32 l = lba_per_mpage(drive);
    const xt_u32 n = (m->lba_per_zone + l - 1) / l;
    for (xt_u32 i = 0; i < n; i++) {
        qlm_mpage *p = leaf[i];
        // A slot whose page was moved out holds a media location instead of a pointer. There is no
        // slab page behind it, so it is skipped and not counted as freed.
        if (!real_addr(p) || l2p_slot_on_media(p)) continue;
        qlm_mpage_free(drive, p);
        m->tot_mpage_free++;
    }
    if (drive->fmap_size != 4 && drive->fmap_size != 8) return;
    // The second-level tables sit in the last slots of the routing, counted backwards, the same
    // order flex_get_extend_map uses. Extended pages go through flex_release_mpage and not through
    // qlm_mpage_free, and empty slots on either level are passed over.
    for (xt_u32 t = 0; t < 3; t++) {
        auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - t]);
        if (!real_addr(second)) continue;
        for (xt_u32 j = 0; j < ROUT_SLOTS; j++)
            if (real_addr(second[j])) (void)flex_release_mpage(drive, second[j]);
    }
}

// Accepts null and then does nothing. Otherwise it undoes the two steps of qlm_mpage_alloc, the
// resident count and the slab slot; tot_mpage_free is left to the caller.
void qlm_mpage_free(qlm_mul_drv *drive, qlm_mpage *page)
{
    if (!page) return;
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s %p\n", "qlm_mpage_free", static_cast<void *>(page));
    qlm_atomic64_dec(&drive->l2pmap_ctx->resident);
    mpage_slab_put(drive->l2pmap_ctx->slab, page);
}

// Prepares an extended page, which holds one plain entry for each LBA even in a flex map. It
// therefore carries the radix header type and needs no bitmap pass. As its last step it resets the
// page's reference count, so it must not run on a page that someone still holds a reference to.
void init_ext_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 zone, xt_u32 first_lba)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    qlm_memset(page, 0xFF, sizeof(qlm_mpage));
    mpage_header &h = page->header;
    h.MAGIC_NUM = MPAGE_HEADER_MAGIC;
    h.zone_index = zone;
    h.color = 1;
    h.mprefetch = 0;
    h.ua_trim = 0;
    const xt_u32 zone_lbas = get_zone_lba_num(drive, zone);
    h.LBA_start = first_lba;
    // One past the page's last entry, as the stored format has it; the
    // zone's last LBA for a shorter last page.
    h.LBA_end = first_lba + L2P_RADIX_ENTRIES <= zone_lbas ? first_lba + L2P_RADIX_ENTRIES : zone_lbas - 1;
    h.header_type = L2P_HDR_RADIX;
    h.disable_valid_mentry = 0;
    h.valid_mentry = 0;
    h.status = READY;
    h.is_pg_in_pending = 0;
    h.is_dirty = 0;
    h.wr_cb_done = 0;
    h.need_wr_update = 0;
    h.index = drive->max_mpage_seq_gap;
    page->tail.od_pba[0] = 0;
    (void)m;
    (void)reset_ref_cnt(drive, page);
}

// Address of entry `idx` behind the page header. Plain entries are sizeof(mentry) apart, primary
// ones 12 or 16 bytes: entry 10 starts 120 bytes behind the header with a map unit of 4 and 160
// with a unit of 8. Null is returned for an unusable page pointer only; the index checks just log,
// so keeping the index in range is up to the caller.
void *flex_get_pentry(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 idx, xt_u32 primary)
{
    const char *fn = "flex_get_pentry";
    if (!real_addr(page)) {
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ERR, "%s, mpage: %p, idx: %d, primary: %d\n", fn, static_cast<void *>(page),
                (int)idx, (int)primary);
        return nullptr;
    }
    char *base = reinterpret_cast<char *>(page) + sizeof(mpage_header);
    if (!primary) {
        if (idx > L2P_RADIX_ENTRIES - 1)
            rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ERR, "%s, mpage: %p, idx: %d, primary: %d 3\n", fn,
                    static_cast<void *>(page), (int)idx, (int)primary);
        return base + static_cast<size_t>(idx) * sizeof(mentry);
    }
    if (drive->l2pmap_ctx && idx >= drive->l2pmap_ctx->num_entry_mpage) {
        qlm_dump_stack();
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ERR, "%s, mpage: %p, idx: %d, primary: %d 2\n", fn,
                static_cast<void *>(page), (int)idx, (int)primary);
    }
    return base + static_cast<size_t>(idx) * flex_entry_size(drive);
}

// Finds the entry for an LBA counted from the start of its zone, not of the drive. Null means that
// the LBA lies outside the page's range. In a flex map the LBAs of one unit share an entry: with a
// unit of 8, an LBA 21 behind the page's start gives entry 2. `off` is set to 0 in every case.
void *qlm_mpage_lookup(qlm_mul_drv *drive, xt_u64 zone_lba, qlm_mpage *page, xt_u32 *off)
{
    if (off) *off = 0;
    const mpage_header &h = page->header;
    if (zone_lba < h.LBA_start || zone_lba > h.LBA_end) return nullptr;
    const xt_u32 rel = static_cast<xt_u32>(zone_lba - h.LBA_start);
    if (drive->fmap_size == 1) return flex_get_pentry(drive, page, rel, 0);
    return flex_get_pentry(drive, page, rel / drive->fmap_size, 1);
}

// Two-step walk to the extended page of a zone LBA: the routing slot gives a second-level table,
// the table gives the page. A step that finds no usable pointer asserts and returns null, so a
// caller may ask only for LBAs whose extended page should exist.
qlm_mpage *flex_get_extend_map(qlm_mul_drv *drive, xt_u64 zone_lba, qlm_mpage **leaf)
{
    const char *fn = "flex_get_extend_map";
    if (zone_lba > MAX_EXT_ZONE_LBA) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, zone_lba: 0x%llx\n", fn, (unsigned long long)zone_lba);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    if (!real_addr(leaf)) {
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    // The tables are placed from the routing's end towards its front: the first ROUT_EXT_LBAS LBAs
    // use the last slot, the next ones the slot before it. The primary pages grow from the front,
    // so the two kinds share one array.
    auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - zone_lba / ROUT_EXT_LBAS]);
    if (!real_addr(second)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, zone_lba: 0x%llx, ext_routing: %p\n", fn,
                (unsigned long long)zone_lba, static_cast<void *>(second));
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    // Zone LBA 1,000 belongs to extended page 1000 / 250 = 4; the modulo turns that page number
    // into a slot of the table chosen above.
    qlm_mpage *ext = second[(zone_lba / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
    if (!real_addr(ext)) {
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    return ext;
}

// Finds an LBA's plain entry when `base` points at the entry of the first LBA of its map unit.
// Usually that is a step within the same page; a unit that crosses an extended page's end needs
// the next page, found through the routing.
mentry *flex_get_extend_mentry(qlm_mul_drv *drive, xt_u64 zone_lba, mentry *base, qlm_mpage **leaf)
{
    const xt_u32 unit = drive->fmap_size;
    // Pages hold 250 entries, which neither 4 nor 8 divides, so some units cross a page end. With
    // a unit of 4, LBA 249 has 249 >= 1 and is base + 1. LBA 250 has 0 < 2: its unit began at 248
    // on the page before, so the entry is slot 0 of the next extended page.
    if (zone_lba % L2P_RADIX_ENTRIES >= zone_lba % unit) return base + zone_lba % unit;
    if (!real_addr(leaf)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, zone_lba: 0x%llx, primary_content: 0x%llx, routing: %p\n",
                "flex_get_extend_mentry", (unsigned long long)zone_lba, (unsigned long long)base->data,
                static_cast<void *>(leaf));
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    qlm_mpage *ext = flex_get_extend_map(drive, zone_lba, leaf);
    if (!ext) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR,
                "%s, zone_lba: 0x%llx, primary_content: 0x%llx, zoue_rout: %p, mpage: %p\n", "flex_get_extend_mentry",
                (unsigned long long)zone_lba, (unsigned long long)base->data, static_cast<void *>(leaf), nullptr);
        return nullptr;
    }
    return &ext->map_entry[zone_lba % L2P_RADIX_ENTRIES];
}

// ---------------------------------------------------------------------------
// Page updates.
// ---------------------------------------------------------------------------

void _fsb_discard(qlm_mul_drv *drive, l2p_update_ctx *ctx, xt_u32 len)
{
    // Moves `len` between the partition's free space and its user size, so their sum stays the
    // same. Bit 15 of `len` reverses the direction: 3 frees three units, 0x8003 takes three back.
    // If no partition entry is found for the LBA, nothing changes.
    qlm_pt_entry *pt = nullptr;
    if (!__check_pt_update(drive, ctx->lba, &pt) || !pt) return;
    if (len & 0x8000) {
        pt->free_space -= len & 0x7FFF;
        pt->user_size += len & 0x7FFF;
    } else {
        pt->free_space += len;
        pt->user_size -= len;
    }
}

namespace {

// The entry a page slot stands for: the slot's saved entry when the read-
// ahead has put its marker there, else the slot itself.
mentry &real_entry(mentry &e) { return *prefetch_host2entry(&e); }

// Entries that an update wrote into a run; the entries after it are
// renumbered so that the interrupted run ends cleanly.
void close_following_run(qlm_mul_drv *d, mentry *e, xt_u32 from, xt_u32 last)
{
    // Example: a run fills entries 0 to 9 and an update overwrites 3 to 5. Entry 6 becomes a run
    // start with type 1 and count 0, entries 7, 8 and 9 get counts 1, 2 and 3, and the walk stops
    // at 9 because its type marks the run's end. An entry here that already had its type set
    // becomes a run of one.
    if (prefetch_is_marker(e[from]))
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s update following entry in l2p %lx mgm %p", "flat_mpage_update",
                (unsigned long)e[from].data, static_cast<void *>(prefetch_entry2mgm(e[from])));
    // A marker stays in the page; the change goes to the entry saved in its slot. The put-back
    // then restores an entry that already has the new run numbers.
    mentry &f = real_entry(e[from]);
    if (!mentry_has_data(f)) return;
    if (f.type) {
        f.nr_extra_lba = 0;
        return;
    }
    f.type = 1;
    f.nr_extra_lba = 0;
    xt_u32 k = 1;
    for (xt_u32 i = from + 1; i <= last && mentry_has_data(real_entry(e[i])); i++, k++) {
        mentry &r = real_entry(e[i]);
        r.nr_extra_lba = k;
        if (r.type) break;
    }
}

// An old entry that is a read-ahead marker: the entry it stands for goes
// back into the page and the slot is let go, so that the update replaces
// the real entry and the read-ahead's later put-back leaves the page alone.
void resolve_marker(qlm_mul_drv *d, mentry &e, bool first)
{
    if (!prefetch_is_marker(e)) return;
    prefetch_mgm *slot = prefetch_entry2mgm(e);
    if (first) {
        rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s write replace prefetch in l2p %p\n", "flat_mpage_update",
                static_cast<void *>(slot));
    } else {
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s update following lba mgm %p", "flat_mpage_update",
                static_cast<void *>(slot));
    }
    // The saved entry is copied before the slot is let go. From then on flat_put_back finds the
    // slot not in use and does not write its old entry over the new one.
    e.data = slot->pba;
    qlm_atomic_set(&slot->on, 0);
    if (first)
        rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s write replace prefetch in l2p %p real %lx\n", "flat_mpage_update",
                static_cast<void *>(slot), (unsigned long)e.data);
    if (e.data == 0) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s %d new content 0\n", "flat_mpage_update", __LINE__);
        qlm_dump_stack();
    }
}

// The read-ahead's put-back: the entries its markers replaced go back, slot
// i for LBA lba + i, up to the page end and the ring's last slot. A slot no
// longer in use, or whose marker an update has replaced meanwhile, changes
// nothing in the page.
void flat_put_back(qlm_mul_drv *d, mentry *e, const l2p_update_ctx *ctx, xt_u32 n)
{
    // For a put-back, ctx->mentry does not point at a run of new entries but at the first
    // read-ahead slot, so such a context must never reach the code that computes new entries.
    auto *slot = reinterpret_cast<prefetch_mgm *>(ctx->mentry);
    const xt_u32 cnt = ctx->prefetch_cnt < n ? ctx->prefetch_cnt : n;
    for (xt_u32 i = 0; i < cnt && slot; i++) {
        mentry &m = e[i];
        if (qlm_atomic_read(&slot->on)) {
            // It is not enough that the entry is some marker: it must be this slot's own. If an
            // update replaced it and another read-ahead marked the LBA since, restoring this
            // slot's entry would bring back an outdated location.
            if (prefetch_is_marker(m) && prefetch_entry2mgm(m) == slot) m.data = slot->pba;
            qlm_atomic_set(&slot->on, 0);
        }
        rvn_log(dev_of(d), BLK_SYS, PL_LOG, "%s prefetch in l2p %lx real %lx mgm %p cnt %d\n", "flat_mpage_update",
                (unsigned long)m.data, (unsigned long)slot->pba, static_cast<void *>(slot), (int)ctx->prefetch_cnt);
        if (slot->idx >= QLM_PREFETCH_SLOTS - 1) break;
        slot = prefetch_next_mgm(slot);
    }
}

}  // namespace

// Reports a page that does not cover the LBA it was chosen for: logs both ranges, prints the
// header and dumps the whole page. The assert's result is the return value, and the caller returns
// it without changing the page.
qlmError mpage_wrong_page(qlm_mul_drv *d, const char *fn, const l2p_update_ctx *ctx, qlm_mpage *p, xt_u64 first,
                          xt_u64 last)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ERR,
            "%s %d: Encounter wrong mpage, lba %llx, num_lba %u, current mpage lba range %llx <-> %llx mpage %p\n", fn,
            __LINE__, (unsigned long long)ctx->lba, ctx->llen, (unsigned long long)first, (unsigned long long)last,
            static_cast<void *>(p));
    print_header(d, fn, p);
    dump_mem(dev_of(d), "dump corrupt memory cur", p, sizeof(qlm_mpage), 4);
    return QLM_BLK_ASSERT(d, ASSERT_WRONG_MPAGE);
}

// Replaces one entry and books the consequences for the chunk it pointed to. The caller must have
// resolved read-ahead markers, since `old` is read as a real entry, and must have counted `nw` as
// written, since a dropped relocation subtracts it again.
void upd_map_and_meta_flat(qlm_mul_drv *drive, mentry nw, mentry *old, l2p_update_ctx *ctx, xt_u32 idx,
                           qlm_mpage *page, xt_u32 *ri, xt_u32 *written, xt_u32 first, xt_u64 *trimmed)
{
    mpage_header &h = page->header;
    const bool trim = ctx->is_discard != 0;
    const bool reloc = ctx->stream != 0;
    if (nw.data == 0) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d new content 0\n", "flat_mpage_update", __LINE__);
        qlm_dump_stack();
    }
    const bool had = mentry_has_data(*old);
    bool write_it = true;
    release_ctx rel{};
    rel.sid = L2P_NO_SID;
    if (reloc && (!had || sb_of(drive, old->pba) != ctx->gc_candidate)) {
        // The host rewrote or trimmed the LBA after the relocation read it:
        // the relocated copy is dropped and released where it went.
        const xt_u32 nsb = sb_of(drive, nw.pba);
        count_invalid(drive, nsb);
        qlm_atomic64_sub(chunk_used_len(nw.comp_len), &drive->user_used);
        if (had) {
            rel.sid = nsb;
            rel.len = chunk_release_len(nw.comp_len);
        }
        rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0,
                "%s: lba=%llxh sw-pba=%llxh epidx=%u ccpoff=%xh skip map update stream=%u gc-cand=%xh entry "
                "sw-pba=%llxh epidx=%u ccpoff=%xh gc-open-sb=%xh \n",
                "flat_mpage_update", (unsigned long long)(l2p_get_start_lba_of_mpage(drive, page) + idx),
                (unsigned long long)nw.pba, (unsigned)nw.ep_idx, (unsigned)nw.ccp_off, ctx->stream, ctx->gc_candidate,
                (unsigned long long)old->pba, (unsigned)old->ep_idx, (unsigned)old->ccp_off, nsb);
        write_it = false;
    } else if (had) {
        const xt_u32 osb = sb_of(drive, old->pba);
        // An overwrite and a trim both leave one more invalid LBA in the old superblock. They
        // differ in the space: a trim releases it right here, while an overwrite only notes it in
        // the release record for the caller to carry out.
        count_invalid(drive, osb);
        if (trim) {
            count_released(drive, osb, chunk_release_len(old->comp_len));
            if (drive->pt_ref_cnt) _fsb_discard(drive, ctx, chunk_release_len(old->comp_len));
            *trimmed += chunk_used_len(old->comp_len);
            // Tested first because the count is unsigned in use and must not go below zero. It
            // drops only for an entry that had data, so trimming the same LBA twice counts once.
            if (h.valid_mentry) h.valid_mentry = h.valid_mentry - 1;
        } else {
            rel.sid = osb;
            rel.len = chunk_release_len(old->comp_len);
            qlm_atomic64_sub(chunk_used_len(old->comp_len), &drive->user_used);
        }
    } else if (trim) {
        write_it = false;
    } else if (h.valid_mentry < L2P_RADIX_ENTRIES) {
        h.valid_mentry = h.valid_mentry + 1;
    }
    // Every LBA of a write uses up one record, even when there is nothing to release and the
    // record keeps L2P_NO_SID. That keeps record i matched to chunk i of the request; skipping
    // empty ones would shift those behind it.
    if (!trim && *ri < L2P_RCTX_NUM) ctx->rctx[(*ri)++] = rel;
    if (!write_it) return;
    *old = nw;
    ++*written;
    // Only for callers that pass `first`: ends the run before the new entry. flat_mpage_update
    // passes 0 and closes the neighbouring runs itself once all its entries are in.
    if (first && idx > 0 && !trim) {
        mentry &prev = real_entry(page->map_entry[idx - 1]);
        if (mentry_has_data(prev)) prev.type = 1;
    }
}

// Checks that an entry matches the one expected. On a mismatch it logs both, lists the request's
// entries if it has them, and asserts.
qlmError _new_mi_check(qlm_mul_drv *drive, xt_u32 idx, xt_u32 g_idx, const l2p_update_ctx *ctx, mentry cur, mentry nw)
{
    // The position in the run is blanked in both copies, because renumbering after a neighbouring
    // update changes it without moving the data. All other bits have to agree.
    mentry a = cur, b = nw;
    a.nr_extra_lba = b.nr_extra_lba = 0;
    if (a.data == b.data) return NO_ERROR;
    const xt_u8 dev = dev_of(drive);
    const rb_mentry *run = ctx->mentry;
    const mentry lead = run ? run->entry : mentry{};
    rvn_log(dev, BLK_MAP, PL_ERR,
            "%s %d: update is wrong: iter %u g_iter %u leading entry pba %llxh, ep_idx %u ccp_off %xh; curr entry pba "
            "%llxh ep_idx %u ccp_off %xh len %xh; new pba %llxh ep_idx %u ccp_off %xh len %xh; ctx lba=%llxh "
            "llen=%u\n",
            "_new_mi_check", __LINE__, idx, g_idx, (unsigned long long)lead.pba, (unsigned)lead.ep_idx,
            (unsigned)lead.ccp_off, (unsigned long long)cur.pba, (unsigned)cur.ep_idx, (unsigned)cur.ccp_off,
            (unsigned)cur.comp_len, (unsigned long long)nw.pba, (unsigned)nw.ep_idx, (unsigned)nw.ccp_off,
            (unsigned)nw.comp_len, (unsigned long long)ctx->lba, ctx->llen);
    for (xt_u32 i = 0; ctx->all_mentry && i < ctx->llen; i++) {
        const mentry &m = ctx->all_mentry[ctx->g_off + i];
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: %u-th pba=%llxh ep-idx=%u ccp_off=%xh len=%xh\n", "_new_mi_check", i,
                (unsigned long long)m.pba, (unsigned)m.ep_idx, (unsigned)m.ccp_off, (unsigned)m.comp_len);
    }
    // A mismatch is reported as ERROR_ASSERT whatever the assert answers, except that a removed
    // device keeps its own code.
    const qlmError rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
    return rc == ERROR_DEVICE_GONE ? rc : ERROR_ASSERT;
}

// Updates the part of a request that lies on one page of a map with one entry per LBA. The order
// matters: check the range, compute all new entries, count them as written, resolve read-ahead
// markers, replace the entries, then repair the runs on both sides. Only the last steps change the
// page, so an early return leaves its entries intact.
qlmError flat_mpage_update(qlm_mul_drv *drive, xt_u64 lba_start, qlm_mpage *page, l2p_update_ctx *ctx,
                           xt_u64 lba_start_zone)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    mpage_header &h = page->header;
    const bool trim = ctx->is_discard != 0;
    const xt_u64 first = lba_start_zone + h.LBA_start, last_pg = lba_start_zone + h.LBA_end;
    if (ctx->lba < first || ctx->lba > last_pg) return mpage_wrong_page(drive, "flat_mpage_update", ctx, page, first, last_pg);
    // A page without valid entries has nothing to trim; it is neither changed nor put on the dirty
    // list.
    if (trim && h.valid_mentry == 0) return TRIM_SKIP_MPAGE;

    // The part ends at whichever comes first: the page's end, the map's last LBA or the request's
    // end. A request of 10 LBAs from 245 on a page covering 0 to 249 gives n = 5 and i0 = 245.
    xt_u64 last = last_pg < m->virt_cap - 1 ? last_pg : m->virt_cap - 1;
    if (ctx->lba + ctx->llen - 1 < last) last = ctx->lba + ctx->llen - 1;
    const xt_u32 n = static_cast<xt_u32>(last - ctx->lba + 1);
    const xt_u32 i0 = static_cast<xt_u32>(ctx->lba - first);
    const xt_u32 page_last = static_cast<xt_u32>(h.LBA_end - h.LBA_start);
    mentry *e = page->map_entry;
    // Must come before the new entries are built: here ctx->mentry holds read-ahead slots, not a
    // run. Restoring an entry changes no mapping, so the counters and the dirty list are left
    // alone.
    if (ctx->prefetch_cnt) {
        flat_put_back(drive, e + i0, ctx, n);
        return NO_ERROR;
    }
    // Every new entry is computed before any is written: a chunk position
    // that cannot be computed leaves the page, the counters and the release
    // list as they were (the caller fails the update, so nothing it could
    // release would be taken back).
    mentry nws[L2P_RADIX_ENTRIES];
    for (xt_u32 k = 0; k < n; k++) {
        mentry &nw = nws[k];
        if (trim) {
            nw.data = MENTRY_NONE;
            continue;
        }
        if (ctx->stream == HOT_STREAM0 && ctx->all_mentry) {
            nw = ctx->all_mentry[ctx->g_off + k];
            // The lead chunk's length is in the entry itself and the lengths of those after it
            // start at len[0], hence the minus one: with off 0, the third chunk (k = 2) takes
            // len[1].
            if (k) nw.comp_len = ctx->mentry ? ctx->mentry->len[ctx->off + k - 1] : nw.comp_len;
        } else {
            blk_ftl_pos_ctx pos{};
            pos.rvn_devID = drive->rvn_devID;
            pos.off = ctx->off + k;
            pos.io_mode.comp_stream = 1;
            pos.io_mode.comp_io = 1;
            pos.map_entry = ctx->mentry;
            qlmError st = NO_ERROR;
            nw = rvn_get_pba(&pos, &st);
            if (st != NO_ERROR) {
                (void)add_mpage_to_dirty(drive, ctx, page);
                return st;
            }
            if (k) nw.comp_len = ctx->mentry->len[ctx->off + k - 1];
        }
        // Each entry stores its distance from the run's start, and type 1 marks both ends. Four
        // LBAs get distances 0, 1, 2, 3 and types 1, 0, 0, 1; a single LBA is start and end at
        // once.
        nw.nr_extra_lba = k;
        nw.type = (k == 0 || k == n - 1) ? 1 : 0;
    }
    // Every chunk the update brings counts as stored before the update
    // decides where it goes: a relocated copy it drops is taken back below.
    for (xt_u32 k = 0; !trim && k < n; k++) l2p_count_written(drive, nws[k], ctx->stream == HOT_STREAM0);
    // Done for the whole range before the first replacement, so the accounting below sees the real
    // old entries. A marker left in place would be taken for a media location.
    for (xt_u32 k = 0; k < n; k++) resolve_marker(drive, e[i0 + k], k == 0);
    // Release records start at the request's chunk offset, so the parts of a request that spans
    // several pages fill separate stretches of the same list.
    xt_u32 ri = ctx->off, written = 0;
    xt_u64 trimmed = 0;
    bool found_data = false;
    for (xt_u32 k = 0; k < n; k++) {
        // Has to be read before the call below overwrites the entry. A trim that met no data at
        // all ends as a skipped page and is not marked changed.
        found_data |= mentry_has_data(e[i0 + k]);
        upd_map_and_meta_flat(drive, nws[k], &e[i0 + k], ctx, i0 + k, page, &ri, &written, 0, &trimmed);
    }

    if (!trim && written) {
        // Run markers: the run before the update ends at the entry before it,
        // the run the update cut into starts again after it.
        if (i0 > 0 && mentry_has_data(real_entry(e[i0 - 1]))) real_entry(e[i0 - 1]).type = 1;
        if (i0 + n <= page_last) close_following_run(drive, e, i0 + n, page_last);
    }
    if (trim) {
        // The trimmed bytes are summed over the range and taken off in one atomic step. Overwrites
        // subtract theirs entry by entry instead.
        qlm_atomic64_sub(static_cast<xt_64>(trimmed), &drive->user_used);
        if (!found_data) return TRIM_SKIP_MPAGE;
    } else if (ctx->stream == COLD_STREAM0 && written && drive->nr_update_ccp &&
               ctx->gc_candidate <= drive->num_block + 2) {
        qlm_atomic_add(static_cast<xt_32>(written), &drive->nr_update_ccp[ctx->gc_candidate]);
    }
    (void)add_mpage_to_dirty(drive, ctx, page);
    return NO_ERROR;
}

// Entry point for changing one page: checks the target superblock, runs the flat or flex update,
// then marks the pages on the dirty list. The caller holds the zone lock, with its saved state in
// ctx->flags.
qlmError qlm_mpage_update(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx, inner_tree_update_ctx *inner)
{
    xt_u32 sb = 0;
    xt_u64 pba = 0;
    // Trims and read-ahead put-backs bring no new location, so there is no superblock to check;
    // for a put-back ctx->mentry would not even be a run.
    if (!ctx->is_discard && !ctx->prefetch_cnt) {
        // The run's lead entry is used when there is one, otherwise the request's own entry at its
        // group offset. Only this first location is checked, before the page is touched.
        pba = ctx->mentry ? ctx->mentry->entry.pba : ctx->all_mentry ? ctx->all_mentry[ctx->g_off].pba : PBA_NONE;
        sb = sb_of(drive, pba);
        const xt_u32 limit = drive->fast_cycle_mode ? 57 : drive->num_block + 2;
        if (sb == 0 || sb > limit) {
            rvn_log(dev_of(drive), BLK_MAP, qlm_atomic_read(&drive->surprising_remove) ? PL_ACT : PL_ERR,
                    "%s %d:super block id %xh from RVN is wrong, pba=%llxh, lba = %llx\n", "qlm_mpage_update", __LINE__,
                    sb, (unsigned long long)pba, (unsigned long long)ctx->lba);
            (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
            return ERROR_ASSERT;
        }
    }
    // A chunk position that could not be computed left entries unwritten:
    // the caller must not take the part as done.
    const qlmError st =
        drive->fmap_size == 1
            ? flat_mpage_update(drive, inner->lba_start, page, ctx, inner->lba_start_zone)
            : flex_mpage_update(drive, inner->lba_start, page, ctx, inner->lba_start_zone,
                                reinterpret_cast<qlm_mpage **>(static_cast<uintptr_t>(inner->tree_root)));
    if (st >= ERROR_CODE) return st;
    if (ctx->prefetch_cnt) return NO_ERROR;
    if (ctx->is_discard) {
        // The trim journal writes the pages a trim changed; without map-page
        // persistence they are only marked changed.
        if (drive->mpage_mgr) return NO_ERROR;
        // Drops the reference add_mpage_to_dirty took on each page a flex trim listed; maps with a
        // unit of 1 take none. With a map-page manager the function has already returned, and the
        // list keeps its pages and references.
        for (xt_u32 i = 0; i < ctx->dirty_mpage_num; i++) {
            qlm_mpage *p = ctx->dirty_mpages[i];
            if (!p) continue;
            (void)mpage_mark_dirty(drive, p, 0, nullptr);
            if (drive->fmap_size != 1) (void)dec_ref_cnt(drive, p, 5);
        }
        ctx->dirty_mpage_num = 0;
        return NO_ERROR;
    }
    for (xt_u32 i = 0; i < ctx->dirty_mpage_num; i++) {
        if (!ctx->dirty_mpages[i]) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, dirty_mpages: <%p, %p, %p, %p>, num: %d\n", "qlm_mpage_update",
                    static_cast<void *>(ctx->dirty_mpages[0]), static_cast<void *>(ctx->dirty_mpages[1]),
                    static_cast<void *>(ctx->dirty_mpages[2]), static_cast<void *>(ctx->dirty_mpages[3]),
                    (int)ctx->dirty_mpage_num);
            (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
            continue;
        }
        // The zone lock's saved state lives in ctx->flags while the caller
        // holds it.
        mpage_mark_dirty(drive, ctx->dirty_mpages[i], sb, &ctx->flags);
    }
    // Emptied so that the request's next page starts with a fresh list; otherwise these pages
    // would be marked again and the list could reach L2P_MAX_DIRTY.
    ctx->dirty_mpage_num = 0;
    if (drive->pf_state != 3) mpage_upd_fls_credit(drive, pba);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Dirty pages, trim ranges, out-of-range writes.
// ---------------------------------------------------------------------------

int flat_cover_by_trim_range(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx)
{
    // Only the page's first LBA is compared, both bounds included. That is enough only while the
    // range is made of whole pages, which split_to_trim_range sets up; all ones in the lower bound
    // means that no page is covered.
    const xt_u64 c = l2p_get_start_lba_of_mpage(drive, page);
    return ctx->tlbas[0] != ~0ull && ctx->tlbas[0] <= c && c <= ctx->tlbas[1];
}

int flex_cover_by_trim_range(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx)
{
    const xt_u64 c = l2p_get_start_lba_of_mpage(drive, page);
    // Primary and extended pages cover different numbers of LBAs, so each kind has its own pair of
    // bounds: 0 and 1 for primary pages, 2 and 3 for extended ones.
    const xt_u32 a = is_primary_mpage(page) ? 0 : 2;
    const int in = ctx->tlbas[a] != ~0ull && ctx->tlbas[a] <= c && c <= ctx->tlbas[a + 1];
    if (in)
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, mpage: <%d, %d, %d> in trim range\n", "flex_cover_by_trim_range",
                (int)page->header.zone_index, (int)page->header.LBA_start, (int)page->header.header_type);
    return in;
}

// Puts a page on the request's dirty list once. Returns 1 if it was added, 0 if it was already
// there or lies in the trim's whole-page range, and the assert's result if the list is full.
int add_mpage_to_dirty(qlm_mul_drv *drive, l2p_update_ctx *ctx, qlm_mpage *page)
{
    const bool flex = drive->fmap_size != 1;
    if (ctx->is_discard &&
        (flex ? flex_cover_by_trim_range(drive, page, ctx) : flat_cover_by_trim_range(drive, page, ctx)))
        return 0;
    for (xt_u32 i = 0; i < ctx->dirty_mpage_num; i++)
        if (ctx->dirty_mpages[i] == page) return 0;
    if (ctx->dirty_mpage_num >= L2P_MAX_DIRTY) {
        const char *fn = "add_mpage_to_dirty";
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, dirty mpage idx overflow, dirty_mpage_num: %d\n", fn,
                (int)ctx->dirty_mpage_num);
        print_header(drive, fn, page);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, lba: 0x%llx, llen: %d, off: %d\n", fn,
                (unsigned long long)ctx->lba, (int)ctx->llen, (int)ctx->off);
        for (xt_u32 i = 0; i < ctx->dirty_mpage_num; i++) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: i: %d, mpage: %p\n", fn, (int)i,
                    static_cast<void *>(ctx->dirty_mpages[i]));
            print_header(drive, fn, ctx->dirty_mpages[i]);
        }
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    ctx->dirty_mpages[ctx->dirty_mpage_num++] = page;
    if (flex && ctx->is_discard) {
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, add mpage <%d, %d, %d>\n", "add_mpage_to_dirty",
                (int)page->header.zone_index, (int)page->header.LBA_start, (int)page->header.header_type);
        // Keeps the extended page from going away while the list points to it. Since a page is
        // listed only once, it gets one reference, matched by the one dec_ref_cnt in
        // qlm_mpage_update.
        inc_ref_cnt(drive, page);
    }
    return 1;
}

// Writes two pairs of bounds to `out`, the first for primary or radix pages and the second for
// extended pages, in the layout the cover tests read.
int split_to_trim_range(qlm_mul_drv *drive, xt_u64 s0, xt_u64 e0, xt_u64 out[4])
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u32 u = lba_per_mpage(drive);
    // If either bound is missing or the start lies behind the end, no whole page fits. Both values
    // then become all ones, which the cover tests take as no range.
    auto pick = [&](xt_u64 s, xt_u64 e, xt_u64 *o) {
        const bool none = s == ~0ull || e == ~0ull || s > e;
        o[0] = none ? ~0ull : s;
        o[1] = none ? ~0ull : e;
    };
    pick(get_trim_range_start_lba(drive, s0, u), get_trim_range_end_lba(drive, e0, u), out);
    // Set before the early return, so that a map with a unit of 1, which has no extended pages,
    // still hands back a defined second pair.
    out[2] = out[3] = ~0ull;
    if (drive->fmap_size == 1) return 0;
    const xt_u64 p = 664, z = m->lba_per_zone;
    const xt_u64 zone = s0 / z, r = s0 % z, mm = (r / p + 1) * p;
    const xt_u64 zone_cnt = zone == m->valid_zone_num - 1 ? m->lba_last_zone : z;
    const xt_u64 a = mm >= zone_cnt ? zone * z + zone_cnt - 1 : zone * z + mm - 1;
    const xt_u64 b = (e0 / z) * z + ((e0 % z) / p) * p;
    pick(get_trim_range_start_lba(drive, a, L2P_RADIX_ENTRIES), get_trim_range_end_lba(drive, b, L2P_RADIX_ENTRIES),
         out + 2);
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, lba: <0x%llx, 0x%llx>, split: <0x%llx, 0x%llx, 0x%llx, 0x%llx>\n",
            "split_to_trim_range", (unsigned long long)s0, (unsigned long long)e0, (unsigned long long)out[0],
            (unsigned long long)out[1], (unsigned long long)out[2], (unsigned long long)out[3]);
    return 0;
}

// Accounts for a write that has no place in the map: the chunks are on the media but no entry will
// point to them, so all of its LBAs are counted invalid in the superblock of its first location.
// No page is read or changed.
qlmError qlm_update_out_of_range_invalid_lba(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    const xt_u64 pba = ctx->mentry ? ctx->mentry->entry.pba : ctx->all_mentry ? ctx->all_mentry[ctx->g_off].pba : PBA_NONE;
    const xt_u32 sb = sb_of(drive, pba);
    l2p_count_invalid(drive, sb, ctx->llen);
    rvn_log(dev_of(drive), BLK_SYS, PL_ACT, "%s add invalid %xh to blk %d\n", "qlm_update_out_of_range_invalid_lba",
            ctx->llen, (int)sb);
    // Reports the whole length as handled, so the caller has nothing left to map for this request.
    ctx->rlen = ctx->llen;
    return NO_ERROR;
}
