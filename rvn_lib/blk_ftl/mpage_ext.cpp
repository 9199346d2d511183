// Extended map pages: reference counts and release.
#include "mpage_ext.h"

#include <cstring>

#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_gc.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3007;
// A page whose header carries this block number skips the bitmap and move-count step of the
// release below.
constexpr xt_u32 NO_LOC_SBID = 0x3FFF;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
// The error that follows an assertion depends on the drive: a surprise-removed one reports
// ERROR_DEVICE_GONE, so callers can tell a lost device from a broken count.
qlmError assert_rc(qlm_mul_drv *d) { return sr(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT; }

// The count of a page, or null for a page that has none.
xt_u16 *count_of(qlm_mul_drv *d, qlm_mpage *p)
{
    qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    // Primary pages must be turned away here, because the index function answers 0 for them, which
    // is also the index of a real extended page.
    if (d->fmap_size == 1 || !m || !m->ext_ref_cnt || !p || is_primary_mpage(p)) return nullptr;
    const xt_u32 idx = _get_ref_cnt_idx(d, p);
    // An index past the valid zones yields null as well. The callers then read a count of 0 or
    // report success without changing anything.
    if (idx >= m->valid_zone_num * m->ext_mpage_per_zone) return nullptr;
    return &m->ext_ref_cnt[idx];
}

void print_page(qlm_mul_drv *d, const char *fn, const qlm_mpage *p)
{
    const mpage_header &h = p->header;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, mpage <%d, %d, %d> sbid %d offset %x valid %d dirty %d index %d\n", fn,
            (int)h.zone_index, (int)h.LBA_start, (int)h.header_type, (int)h.sbid, (xt_u32)h.offset,
            (int)h.valid_mentry, (int)h.is_dirty, (int)h.index);
}

// Whether `n` entries of an extended page from entry `first` hold no data.
bool unmapped(const qlm_mpage *p, xt_u32 first, xt_u32 n)
{
    // The second bound stops the scan at the page's end, and a range of no entries counts as
    // unmapped.
    for (xt_u32 i = first; i < first + n && i < L2P_RADIX_ENTRIES; i++)
        if (p->map_entry[i].pba != PBA_NONE) return false;
    return true;
}

// Filters what a page lookup returned before it is dereferenced: values below 4096, all ones and
// odd values are refused, which covers null too.
bool page_ptr(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v != ~(uintptr_t)0 && (v & 1) == 0;
}

}  // namespace

// The count's place comes from the page's zone and first LBA, read without
// the zone lock (a whole-map flush counts the pages it takes while the host's
// updates change other fields of the same header words): they never change
// while the page is in memory and those writers store them back unchanged.
// Benign by design (suppressed by this name for ThreadSanitizer).
xt_u32 _get_ref_cnt_idx(qlm_mul_drv *drive, qlm_mpage *page)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (!m || !page || is_primary_mpage(page)) return 0;
    // The counts lie zone after zone, one for each extended page. With 100 extended pages a zone,
    // the fourth page of zone 2 gets 2 * 100 + 3 = 203.
    return page->header.zone_index * m->ext_mpage_per_zone + page->header.LBA_start / L2P_RADIX_ENTRIES;
}

// Copies the count under its lock, then checks and logs with the lock released. A count above
// MPAGE_REF_CNT_MAX asserts but is still returned; a page without a count gives 0, the same as an
// unreferenced one.
xt_u32 get_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page)
{
    xt_u16 *c = count_of(drive, page);
    if (!c) return 0;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&drive->l2pmap_ctx->ref_cnt_lock, &f);
    const xt_u32 n = *c;
    linux_spin_unlock_irqrestore(&drive->l2pmap_ctx->ref_cnt_lock, f);
    if (n > MPAGE_REF_CNT_MAX) {
        print_page(drive, "get_ref_cnt", page);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, ret: %d, idx: %d\n", "get_ref_cnt", (int)n,
                (int)_get_ref_cnt_idx(drive, page));
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    return n;
}

qlmError reset_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page)
{
    xt_u16 *c = count_of(drive, page);
    if (!c) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&drive->l2pmap_ctx->ref_cnt_lock, &f);
    *c = 0;
    linux_spin_unlock_irqrestore(&drive->l2pmap_ctx->ref_cnt_lock, f);
    return NO_ERROR;
}

// Adds one reference. At MPAGE_REF_CNT_MAX the count stays as it is rather than wrapping, and the
// call asserts and fails, so the caller holds no reference then.
qlmError inc_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page)
{
    xt_u16 *c = count_of(drive, page);
    if (!c) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&drive->l2pmap_ctx->ref_cnt_lock, &f);
    const xt_u32 n = *c;
    if (n < MPAGE_REF_CNT_MAX) *c = (xt_u16)(n + 1);
    linux_spin_unlock_irqrestore(&drive->l2pmap_ctx->ref_cnt_lock, f);
    if (n < MPAGE_REF_CNT_MAX) return NO_ERROR;
    print_page(drive, "inc_ref_cnt", page);
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, ref_cnt: %d, idx: %d\n", "inc_ref_cnt", (int)n,
            (int)_get_ref_cnt_idx(drive, page));
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return assert_rc(drive);
}

// Drops one reference without releasing the page when the count reaches 0; that takes
// release_extended_mpage. A count already at 0 is left there, and the call dumps the stack, logs
// debug_loc to identify the caller, asserts and fails.
qlmError dec_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 debug_loc)
{
    xt_u16 *c = count_of(drive, page);
    if (!c) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&drive->l2pmap_ctx->ref_cnt_lock, &f);
    const xt_u32 n = *c;
    if (n) *c = (xt_u16)(n - 1);
    linux_spin_unlock_irqrestore(&drive->l2pmap_ctx->ref_cnt_lock, f);
    if (n) return NO_ERROR;
    qlm_dump_stack();
    print_page(drive, "dec_ref_cnt", page);
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, ref_cnt: %d, idx: %d, debug_loc: %d\n", "dec_ref_cnt", (int)n,
            (int)_get_ref_cnt_idx(drive, page), (int)debug_loc);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return assert_rc(drive);
}

// Frees an extended page once nothing needs it: no references, no valid entries, no neighbour
// sharing a live group and, unless the option allows it, no list membership. A page that must stay
// is not an error: the call returns NO_ERROR with *ret at 0, so callers have to read *ret to learn
// whether the pointer is still usable.
qlmError release_extended_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 option, xt_u32 *ret)
{
    const xt_u8 dev = dev_of(drive);
    const char *fn = "release_extended_mpage";
    xt_u32 dummy = 0;
    if (!ret) ret = &dummy;
    *ret = 0;
    if (!page) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, pmpage is NULL\n", fn);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return assert_rc(drive);
    }
    if (drive->fmap_size == 1 || !drive->l2pmap_ctx) return NO_ERROR;
    mpage_header &h = page->header;
    rvn_log(dev, BLK_MAP, PL_LOG, "%s, try release mpage: <%d, %d, %d>\n", fn, (int)h.zone_index, (int)h.LBA_start,
            (int)h.header_type);
    if (is_primary_mpage(page)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, mpage: <%d, %d, %d>\n", fn, (int)h.zone_index, (int)h.LBA_start,
                (int)h.header_type);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return assert_rc(drive);
    }
    mpage_mgr_t *mgr = drive->mpage_mgr;
    unsigned long lf = 0;
    // Held from the checks to the release, so that the flush lists stay still meanwhile. The count
    // lock and gc_bm_lock are taken inside it; code taking them in the opposite order could
    // deadlock.
    if (mgr) linux_spin_lock_irqsave(&mgr->ll_lock, &lf);
    // Each return from here on goes through this helper, or ll_lock would stay held.
    auto done = [&](qlmError rc) {
        if (mgr) linux_spin_unlock_irqrestore(&mgr->ll_lock, lf);
        return rc;
    };
    if (get_ref_cnt(drive, page) != 0 || h.valid_mentry > 0) return done(NO_ERROR);
    const xt_u32 zone = h.zone_index, first = h.LBA_start, mu = drive->fmap_size;
    const xt_u32 zone_lbas = get_zone_lba_num(drive, zone);
    // A compressed group that straddles the page's edge keeps its
    // neighbour's entries alive.
    if (first != 0 && first % mu) {
        // Were a page 512 entries and a group 3 LBAs, the page at 512 would give 512 % 3 = 2: its
        // first group starts at 510, so entries 510 and 511 of the previous page are checked.
        qlm_mpage *prev = get_mpage(drive, zone, first - L2P_RADIX_ENTRIES, 0);
        if (page_ptr(prev) && !unmapped(prev, L2P_RADIX_ENTRIES - first % mu, first % mu)) return done(NO_ERROR);
    }
    // The zone's last page has no follower. Otherwise, with the same numbers, a is 1024 and the
    // shared group ends before (341 + 1) * 3 = 1026, so entries 0 and 1 of the next page are
    // checked.
    if (first + L2P_RADIX_ENTRIES < zone_lbas) {
        qlm_mpage *next = get_mpage(drive, zone, first + L2P_RADIX_ENTRIES, 0);
        const xt_u32 a = first + L2P_RADIX_ENTRIES;
        if (page_ptr(next) && a % mu && !unmapped(next, 0, (a / mu + 1) * mu - a)) return done(NO_ERROR);
    }
    // The null test comes first because a list node that was never set up has no next pointer for
    // the emptiness test to judge.
    const bool linked = h.is_dirty && page->tail.fls_list.next && !qlm_list_empty(&page->tail.fls_list);
    if (!(option & REL_EXT_ANY_LIST) && linked) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, still in some list\n", fn);
        print_page(drive, fn, page);
        return done(NO_ERROR);
    }
    // The lookup slot is cleared before the memory goes back, so that a later lookup through it
    // can't return a released page.
    qlm_mpage **slot = get_rout_slot_ptr(drive, zone, first);
    if (slot) *slot = nullptr;
    const xt_u32 sb = h.sbid;
    // The block number indexes param_nps, hence the bound against the block count.
    if (!(option & REL_EXT_KEEP_BITMAP) && mgr && sb != NO_LOC_SBID && drive->gpmem_id &&
        sb < mim_mem_id_count(drive)) {
        unsigned long bf = 0;
        // The move count and the valid bit change under one hold of this lock, so other holders
        // see both or neither. The count is lowered only when above 0, which keeps it from going
        // negative.
        linux_spin_lock_irqsave(&mgr->gc_bm_lock, &bf);
        mim_param_not_power_safe_t &nps = drive->gpmem_id->param_nps[sb];
        if (qlm_atomic_read(&nps.sys_real_move_num) > 0) qlm_atomic_dec(&nps.sys_real_move_num);
        else
            rvn_log(dev, BLK_MAP, PL_LOG, "%s, wwarning: sbid: %d, size: %d, r_space: %d, c_space: %d\n", fn, (int)sb,
                    (int)qlm_atomic_read(&nps.size), (int)qlm_atomic64_read(&nps.r_space),
                    (int)qlm_atomic64_read(&nps.c_space));
        (void)mpage_update_bit_in_bit_map_no_lock(drive, sb, (xt_u32)h.offset, INVALID_BIT);
        // Read back before unlocking, so the answer reflects this update alone. A unit that is
        // still valid is only logged, and the release goes on.
        const bool still = mpage_get_bit_map_status_no_lock(drive, sb, (xt_u32)h.offset) == VALID_BIT;
        linux_spin_unlock_irqrestore(&mgr->gc_bm_lock, bf);
        if (still) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, bitmap still valid\n", fn);
            print_page(drive, fn, page);
        }
    }
    rvn_log(dev, BLK_MAP, PL_LOG, "%s, release mpage: <%d, %d, %d>\n", fn, (int)zone, (int)first, (int)h.header_type);
    if (linked) {
        // The index names the list whose counter must move: with 8 flush lists, 0 to 7 select one
        // of them and 8 the GC list. Without this, total_done would stay one short of the pages
        // added.
        const xt_u32 idx = h.index;
        qlm_list_del_init(&page->tail.fls_list);
        // The list it left no longer waits for it.
        if (mgr && idx < drive->max_mpage_seq_gap) qlm_atomic64_inc(&mgr->flush[idx].total_done);
        else if (mgr && idx == drive->max_mpage_seq_gap) qlm_atomic64_inc(&mgr->gc_flush.total_done);
    }
    // Overwriting the header and tail has to come after the last use of them: the count's place,
    // the list links and the bitmap position can't be found from this page any more.
    h.MAGIC_NUM = RELEASED_MPAGE;
    h.zone_index = 0xFEFEF;
    h.LBA_start = 0xFEFEF;
    memset(&page->tail, 0xFE, sizeof(page->tail));
    *ret = 1;
    // The page is released while ll_lock is still held, since the argument is evaluated before the
    // helper unlocks. *ret is already 1, whatever result comes back.
    return done(flex_release_mpage(drive, page));
}

// Returns 1 when no primary entry covering the page's LBAs is still in extended form, and 0 when
// one is or the arguments don't fit. It takes no lock itself and changes no entry.
xt_u32 check_primary_mentry(qlm_mul_drv *drive, qlm_mpage *mpage)
{
    const char *fn = "check_primary_mentry";
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (!mpage) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, pmpage is NULL\n", fn);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return 0;
    }
    const xt_u32 zone = mpage->header.zone_index;
    if (is_primary_mpage(mpage) || !m || drive->fmap_size < 2 || zone >= m->valid_zone_num) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, mpage: <%d, %d, %d>\n", fn, (int)zone,
                (int)mpage->header.LBA_start, (int)mpage->header.header_type);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return 0;
    }
    // The extended page's LBAs, and the primary pages whose groups hold
    // them (one, or two when the page straddles a primary page's end).
    const xt_u32 unit = drive->fmap_size, per_primary = l2p_lba_per_mpage(m, unit);
    const xt_u32 zone_lbas = get_zone_lba_num(drive, zone);
    const xt_u32 s = (xt_u32)mpage->header.LBA_start;
    xt_u32 e = s + L2P_RADIX_ENTRIES - 1;
    // A page at the zone's end may reach past it, so the range is cut to the zone's last LBA.
    if (e > zone_lbas - 1) e = zone_lbas - 1;
    qlm_mpage *first = get_mpage(drive, zone, s - s % per_primary, 1);
    qlm_mpage *last = get_mpage(drive, zone, e - e % per_primary, 1);
    if (s > e || !first || !last || !is_primary_mpage(first) || !is_primary_mpage(last)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, mpage: <%d, %d, %d>, primary: <%p, %p>\n", fn, (int)zone, (int)s,
                (int)mpage->header.header_type, (void *)first, (void *)last);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return 0;
    }
    // Starts at the beginning of the group that holds s, which may lie before the page. With
    // groups of 3 and a page covering 1024 to 1535, the walk runs from 1023 to 1533.
    for (xt_u32 lba = s - s % unit; lba <= e; lba += unit) {
        // With 1500 LBAs a primary page, that walk uses the first page up to 1497 and the last
        // from 1500; LBA 1533 is entry 33 / 3 = 11 there. A null entry is passed over.
        qlm_mpage *p = lba - lba % per_primary == s - s % per_primary ? first : last;
        const auto *pe = static_cast<const xt_u8 *>(flex_get_pentry(drive, p, (lba % per_primary) / unit, 1));
        // A group whose first length is 0 is extended: its entries are
        // still those of the extended page.
        if (pe && pe[sizeof(mentry) + 1] == 0) {
            // The number logged tells which primary page holds the entry: 0 when there is just
            // one, 1 for the first of two, 2 for the second.
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, primary mentry is still valid pointer %d\n", fn,
                    first == last ? 0 : p == first ? 1 : 2);
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, mpage: <%d, %d, %d>, primary: <%d, %d>\n", fn, (int)zone,
                    (int)s, (int)mpage->header.header_type, (int)p->header.LBA_start, (int)(lba % per_primary) / unit);
            return 0;
        }
    }
    return 1;
}
