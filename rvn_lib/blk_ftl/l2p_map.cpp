// The map context, zone geometry and zone locks; the lookup and update
// interface; the lookup fill that returns physical runs.
#include "l2p_map.h"

#include "fifo.h"
#include "gen_mem_pool.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "mempool.h"
#include "mpage_read.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3000;
// These two only mark a log line: map_radix_zone_lock prints the first when a lock request failed
// and the second when an unlock failed.
constexpr xt_u32 LOCK_LOC = 389201;
constexpr xt_u32 UNLOCK_LOC = 29850;
constexpr xt_u32 REF_CNT_POOL_CHUNKS = 65536;
// Zones the zone table can hold: 1,024 second-level pages of 512, one spare.
constexpr xt_u32 MAX_TABLE_ZONES = (L2P_ZONE_TABLE_FIRST - 1) * L2P_ZONES_PER_PAGE;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Counts how often v can be halved before it reaches zero, so 1,000 gives 9 and 1,024 gives 10.
// Zero gives 0, the same as one, so a caller that must tell them apart has to test first.
xt_u32 log2_floor(xt_u64 v)
{
    xt_u32 r = 0;
    while (v >>= 1) r++;
    return r;
}
// Takes the floor of v - 1 and adds one, so exact powers stay put: 8 gives 2 + 1 = 3, and 9 gives
// 3 + 1 = 4. Zero and one return early, since v - 1 would wrap for zero.
xt_u32 log2_ceil(xt_u64 v) { return v <= 1 ? 0 : log2_floor(v - 1) + 1; }
// Rounds up; a zero dividend gives 0. b must not be zero, and a + b - 1 must fit in 64 bits.
xt_u64 div_up(xt_u64 a, xt_u64 b) { return (a + b - 1) / b; }

xt_u32 entries_of(xt_u32 fmap_size) { return fmap_size == 4 ? 166 : fmap_size == 8 ? 125 : L2P_RADIX_ENTRIES; }

// Finds a zone's lock through its block; null means the block was not made. The block index is not
// range-checked here, so the callers compare the zone with a limit first.
template <typename L>
L *lock_of(L *const *set, xt_u32 zone)
{
    L *blk = set[zone / L2P_LOCKS_PER_BLOCK];
    return blk ? &blk[zone % L2P_LOCKS_PER_BLOCK] : nullptr;
}

// Also serves a set that is only partly made: the context is zeroed before the locks are
// allocated, so blocks never reached are null. Clearing each pointer makes lock_of report no lock
// instead of handing out freed memory.
void free_locks(qlm_l2pmap_ctx *m)
{
    for (xt_u32 i = 0; i < L2P_LOCK_BLOCKS; i++) {
        qlm_mfree(m->zone_lock[i]);
        qlm_mfree(m->pf_scn_zone_lock[i]);
        m->zone_lock[i] = nullptr;
        m->pf_scn_zone_lock[i] = nullptr;
    }
}

// Zero-filled memory holds unlocked locks. Only the blocks of the zones the
// map may reach are made: its zones and those a capacity change may add (at
// most four times the capacity); a block costs 48 KiB of replay locks and 8
// KiB of run-time locks, resident once zeroed.
template <typename L>
bool alloc_locks(L **set, xt_u32 zones)
{
    // The multiplication is done in 64 bits so that a large zone count cannot wrap before it is
    // clamped to the block table.
    const xt_u64 reach = 4ull * zones;
    xt_u64 blocks = (reach + L2P_LOCKS_PER_BLOCK - 1) / L2P_LOCKS_PER_BLOCK;
    // A map with no zones still gets one block.
    if (blocks < 1) blocks = 1;
    if (blocks > L2P_LOCK_BLOCKS) blocks = L2P_LOCK_BLOCKS;
    for (xt_u32 i = 0; i < blocks; i++) {
        set[i] = static_cast<L *>(qlm_malloc(L2P_LOCKS_PER_BLOCK * sizeof(L)));
        // The blocks made so far stay in the set; the caller releases them with free_locks.
        if (!set[i]) return false;
    }
    return true;
}

// Shared by the first build and by a capacity change, so the derived sector fields cannot drift
// from the zone fields. The entries per page are not set here, because a capacity change leaves
// them alone. With 262,144 LBAs per zone there are 2,097,152 sectors per zone and the shift is 21.
void apply_geometry(qlm_l2pmap_ctx *m, const l2p_zone_geom &g, xt_u64 cap)
{
    m->lba_per_zone = g.lba_per_zone;
    m->order_lba_per_zone = g.order_lba_per_zone;
    m->valid_zone_num = g.valid_zone_num;
    m->lba_last_zone = g.lba_last_zone;
    m->num_radix_leave = g.num_radix_leave;
    m->ext_mpage_per_zone = g.ext_mpage_per_zone;
    m->lba_num_last_mpage = g.lba_num_last_mpage;
    m->virt_cap = cap;
    m->num_sector_per_zone = 8 * g.lba_per_zone;
    m->num_sector_last_zone = 8 * g.lba_last_zone + 8;
    m->zone_sector_shift = log2_ceil(m->num_sector_per_zone);
}

}  // namespace

// ---------------------------------------------------------------------------
// Zone geometry and the map context.
// ---------------------------------------------------------------------------

qlmError l2p_zone_geometry(xt_u64 cap, xt_u32 fmap_size, l2p_zone_geom *out)
{
    if (fmap_size != 1 && fmap_size != 4 && fmap_size != 8) return ERROR_INVALID_PARAM;
    l2p_zone_geom g{};
    g.num_entry_mpage = entries_of(fmap_size);
    // LBAs that one primary page maps, for example 166 * 4 = 664 for map unit 4 and 125 * 8 =
    // 1,000 for map unit 8.
    const xt_u64 p = static_cast<xt_u64>(g.num_entry_mpage) * fmap_size;
    // The smallest zone that lets L2P_MAX_ZONES zones cover the capacity, raised to a power of two
    // so that zone numbers can be had by shifting.
    xt_u64 c = div_up(cap, L2P_MAX_ZONES);
    if (c >= 2) c = 1ull << log2_ceil(c);
    // s rounds the LBAs covered by one full routing leaf down to a power of two. The zone size
    // derived from x is therefore never more than its n leaves can route. If ROUT_SLOTS * p were
    // 1,000,000, s would be 19 and one leaf would count for 524,288 LBAs.
    const xt_u32 s = log2_floor(ROUT_SLOTS * p);
    const xt_u64 m = div_up(c, p), n = div_up(m, ROUT_SLOTS), x = n << s;
    g.mpages_per_zone = static_cast<xt_u32>(m);
    g.leaves_per_zone = static_cast<xt_u32>(n);
    xt_u64 zones;
    // A capacity of zero ends up here: c, m, n and x all come to 0, and the map gets no zones.
    // Taking the logarithm of x in the other branch would hide that case, as log2_floor gives 0
    // for it.
    if (x <= 1) {
        g.lba_per_zone = 1;
        g.order_lba_per_zone = 0;
        zones = cap;
        g.ext_mpage_per_zone = 1;
    } else {
        g.order_lba_per_zone = log2_floor(x);
        // Checked before the shift below, so the shift count stays within the allowed zone size.
        if (g.order_lba_per_zone > log2_floor(L2P_MAX_LBA_PER_ZONE)) return ERROR_INVALID_PARAM;
        g.lba_per_zone = 1u << g.order_lba_per_zone;
        zones = div_up(cap, g.lba_per_zone);
        // One extended page for each L2P_RADIX_ENTRIES LBAs of the zone, rounded up. The context
        // init multiplies this by the zone count to size the ext_ref_cnt array.
        g.ext_mpage_per_zone = static_cast<xt_u32>(div_up(g.lba_per_zone, L2P_RADIX_ENTRIES));
    }
    if (zones > MAX_TABLE_ZONES) return ERROR_INVALID_PARAM;
    g.valid_zone_num = static_cast<xt_u32>(zones);
    // The last zone takes what the full zones leave. A capacity of 10,000,000 with 262,144 LBAs
    // per zone gives 39 zones, and the last holds 10,000,000 - 38 * 262,144 = 38,528. A capacity
    // that divides evenly gives a full last zone, not an empty one.
    g.lba_last_zone = zones ? static_cast<xt_u32>(cap - (zones - 1) * g.lba_per_zone) : 0;
    // Second-level table pages plus the spare one, which sits after those in use: 39 zones need
    // one page, so the count is 2.
    g.num_radix_leave = static_cast<xt_u32>(div_up(zones, L2P_ZONES_PER_PAGE) + 1);
    g.lba_num_last_mpage = static_cast<xt_u32>(g.lba_per_zone % p);
    *out = g;
    return NO_ERROR;
}

// Builds the context in steps, and each failing step releases what the earlier ones made before it
// returns. A new allocation must therefore be added to the failure paths after it as well as to
// the release function. The drive sees the context only through the store at the end, so a failed
// init leaves drive->l2pmap_ctx as it was.
qlmError qlm_l2p_map_ctx_init(qlm_mul_drv *drive, xt_u64 cap)
{
    const xt_u8 dev = dev_of(drive);
    l2p_zone_geom g;
    if (l2p_zone_geometry(cap, drive->fmap_size, &g) != NO_ERROR) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, unknown l2p type: %d\n", "qlm_l2p_map_ctx_init", (int)drive->fmap_size);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    // A drive without a memory manager is treated like a failed allocation.
    auto *m = static_cast<qlm_l2pmap_ctx *>(drive->mp_mgr ? qlm_mp_alloc_pages(drive->mp_mgr, L2P_CTX_ORDER) : nullptr);
    if (!m) return ERROR_MALLOC;
    // The failure paths depend on this: they pass lock blocks and pointers that may not have been
    // set yet, which must read as null.
    qlm_memset(m, 0, sizeof(*m));
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, map_size: %d\n", "qlm_l2p_map_ctx_init", (int)drive->fmap_size);
    if (!alloc_locks(m->zone_lock, g.valid_zone_num) || !alloc_locks(m->pf_scn_zone_lock, g.valid_zone_num)) {
        free_locks(m);
        qlm_mp_mem_put_order(drive->mp_mgr, m, L2P_CTX_ORDER);
        return ERROR_MALLOC;
    }
    m->mpage_type = drive->fmap_size == 1 ? RADIX_MPAGE : FLEX_MPAGE;
    m->rout_type = RADIX_ROUTING;
    drive->pba_bytes = 8;
    m->num_entry_mpage = g.num_entry_mpage;
    apply_geometry(m, g, cap);
    rvn_log(dev, BLK_REQ, PL_ACT, "%s %d: adjust nr_mpage_prleaf=%u nr_rleaf_pz=%u nr_lba_pz=%u order_lba_pz=%u\n",
            "qlm_l2p_map_ctx_init", __LINE__, g.mpages_per_zone, g.leaves_per_zone, g.lba_per_zone,
            g.order_lba_per_zone);
    __linux_spin_lock_init(&m->ref_cnt_lock);
    // Only maps with a unit above one LBA keep reference counts for extended pages; for unit 1
    // both pointers stay null, and the cleanup tests the pool pointer before deleting it.
    if (drive->fmap_size != 1) {
        m->ext_mpage_ref_cnt = new_gen_mem_pool(REF_CNT_POOL_CHUNKS, MM_VAR_ARRAY, drive);
        if (!m->ext_mpage_ref_cnt) {
            free_locks(m);
            qlm_mp_mem_put_order(drive->mp_mgr, m, L2P_CTX_ORDER);
            return ERROR_MALLOC;
        }
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, allocate new ref_cnt: %p\n", "qlm_l2p_map_ctx_init",
                static_cast<void *>(m->ext_mpage_ref_cnt));
        // One 16-bit counter for each extended page of each zone. The product is widened first so
        // that it is not computed in 32 bits.
        const size_t n = static_cast<size_t>(m->valid_zone_num) * m->ext_mpage_per_zone;
        m->ext_ref_cnt = static_cast<xt_u16 *>(qlm_malloc(n * sizeof(xt_u16)));
        if (!m->ext_ref_cnt) {
            del_gen_mem(m->ext_mpage_ref_cnt);
            free_locks(m);
            qlm_mp_mem_put_order(drive->mp_mgr, m, L2P_CTX_ORDER);
            return ERROR_MALLOC;
        }
        qlm_memset(m->ext_ref_cnt, 0, n * sizeof(xt_u16));
    }
    __linux_spin_lock_init(&m->mpage_alloc_lock);
    m->sys_page = nullptr;
    m->slab = mpage_slab_create();
    if (!m->slab) {
        if (m->ext_mpage_ref_cnt) del_gen_mem(m->ext_mpage_ref_cnt);
        qlm_mfree(m->ext_ref_cnt);
        free_locks(m);
        qlm_mp_mem_put_order(drive->mp_mgr, m, L2P_CTX_ORDER);
        return ERROR_MALLOC;
    }
    const xt_u32 pages = static_cast<xt_u32>(div_up(g.lba_per_zone, l2p_lba_per_mpage(m, drive->fmap_size)));
    // The order of the routing pages of one zone, worked out here only for the log line below:
    // pages per zone, divided into leaves of ROUT_SLOTS, rounded up to a power of two.
    const xt_u32 rout_order = log2_ceil(div_up(pages, ROUT_SLOTS));
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s %d: cap ctx (LBA): reported cap %llxh, valid radix zone %u, nr_lba_per_zone %xh, nr_lba_last_zone "
            "%xh, order_lba_per_zone %u, tot valid radix leaves %xh, radix_rout_page_order %xh, nr_lba_last_mpage "
            "%u, ext_mpage_per_zone: %d\n",
            "qlm_l2p_map_ctx_init", __LINE__, (unsigned long long)cap, m->valid_zone_num, m->lba_per_zone,
            m->lba_last_zone, m->order_lba_per_zone, m->num_radix_leave, rout_order, m->lba_num_last_mpage,
            (int)m->ext_mpage_per_zone);
    // An area left from before is kept, so a repeated init does not allocate a second one.
    if (!drive->ua_trim_ap) drive->ua_trim_ap = linux_alloc_percpu(sizeof(mentry), sizeof(mentry));
    // The throttle's space check runs during the rebuild: it finds the
    // context only once built.
    __atomic_store_n(&drive->l2pmap_ctx, m, __ATOMIC_RELEASE);
    return NO_ERROR;
}

// Undoes the init and may be called when there is no context. The map's tree has to be released
// first, because l2p_map_release does nothing once the context pointer is gone.
void qlm_l2p_map_ctx_release(qlm_mul_drv *drive)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (!m) return;
    // Cleared before anything is freed, so that l2p_map_general_check turns away later requests
    // instead of letting them reach freed locks.
    drive->l2pmap_ctx = nullptr;
    rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s %d: To free zone lock\n", "qlm_l2p_map_ctx_release", __LINE__);
    free_locks(m);
    mpage_slab_destroy(m->slab);
    qlm_mfree(m->ext_ref_cnt);
    m->ext_ref_cnt = nullptr;
    if (m->ext_mpage_ref_cnt) {
        if (drive->fast_recovery_enabled == 1)
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, fast recovery enabled, keep ref_cnt: %p\n",
                    "qlm_l2p_map_ctx_release", static_cast<void *>(m->ext_mpage_ref_cnt));
        else
            del_gen_mem(m->ext_mpage_ref_cnt);
    }
    rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s %d: To free l2pmap ctx\n", "qlm_l2p_map_ctx_release", __LINE__);
    if (drive->ua_trim_ap) linux_free_percpu(drive->ua_trim_ap);
    drive->ua_trim_ap = nullptr;
    qlm_mp_mem_put_order(drive->mp_mgr, m, L2P_CTX_ORDER);
}

// Needs the context from qlm_l2p_map_ctx_init, since the tree is laid out by its geometry; without
// one it returns null.
void **l2p_map_init(qlm_mul_drv *drive, xt_u64 cap)
{
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s qlm_mdrv: %p, map_ctx: %p\n", "l2p_map_init",
            static_cast<void *>(drive), static_cast<void *>(drive->l2pmap_ctx));
    return drive->l2pmap_ctx ? l2p_tree_alloc(drive, cap) : nullptr;
}

void l2p_map_release(qlm_mul_drv *drive)
{
    if (drive->l2pmap_ctx) l2p_tree_release(drive);
}

// ---------------------------------------------------------------------------
// Zone helpers and locks.
// ---------------------------------------------------------------------------

xt_u32 get_radix_zone(qlm_mul_drv *drive, xt_u64 lba)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    // virt_cap - lba_last_zone is the first LBA of the last zone. LBAs from there on, including
    // ones past the capacity, map to the last zone, so the result stays a valid table index. With
    // 10,000,000 LBAs in zones of 262,144, LBA 9,961,471 shifts to zone 37 and LBA 9,961,472 gives
    // zone 38.
    if (lba < m->virt_cap - m->lba_last_zone) return static_cast<xt_u32>(lba >> m->order_lba_per_zone);
    return m->valid_zone_num - 1;
}

// Two steps: the first-level table gives the second-level page, whose entry is the zone's routing
// leaf. Zone 1,000 is entry 488 of page 1. Neither step checks its range, so the zone must come
// from get_radix_zone or be known to exist.
qlm_mpage **_get_rtree_root(qlm_mul_drv *drive, xt_u32 zone)
{
    auto *second = static_cast<qlm_mpage ***>(drive->gmap.pl2p_orvel[zone / L2P_ZONES_PER_PAGE]);
    return second[zone % L2P_ZONES_PER_PAGE];
}

xt_u32 get_zone_lba_num(qlm_mul_drv *drive, xt_u32 zone)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    return zone == m->valid_zone_num - 1 ? m->lba_last_zone : m->lba_per_zone;
}

xt_u64 l2p_get_start_lba_of_mpage(qlm_mul_drv *drive, qlm_mpage *page)
{
    return static_cast<xt_u32>((static_cast<xt_u32>(page->header.zone_index) << drive->l2pmap_ctx->order_lba_per_zone) +
                               static_cast<xt_u32>(page->header.LBA_start));
}

// One entry point for shared and exclusive locking. Interrupts are disabled while the lock is
// held, and the state saved in flags by the lock call must be passed to the matching unlock. If
// the zone has no lock, nothing is taken and flags is not written.
qlmError map_radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, xt_u32 op, unsigned long *flags, xt_u64 *start_time)
{
    qlm_rwlock_t *l = zone < L2P_MAX_ZONES ? lock_of(drive->l2pmap_ctx->zone_lock, zone) : nullptr;
    if (!l) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, <%d, %d>\n", "map_radix_zone_lock", (int)zone,
                (int)(op == ZONE_LOCK || op == ZONE_LOCK_SHARED ? LOCK_LOC : UNLOCK_LOC));
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    switch (op) {
    case ZONE_LOCK: linux_write_lock_irqsave(l, flags); break;
    case ZONE_LOCK_SHARED: linux_read_lock_irqsave(l, flags); break;
    case ZONE_UNLOCK_SHARED: linux_read_unlock_irqrestore(l, *flags); break;
    // Every op value not named above releases the exclusive lock, so a new op needs its own case.
    default: linux_write_unlock_irqrestore(l, *flags); break;
    }
    if (start_time && (op == ZONE_LOCK || op == ZONE_LOCK_SHARED)) *start_time = 0;
    return NO_ERROR;
}

// Takes the zone exclusively. debug_loc names the caller in the log when the zone is out of range
// and has no other effect. The flags it fills must reach radix_zone_unlock unchanged.
qlmError radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, unsigned long *flags, xt_u64 *start_time, xt_u32 debug_loc)
{
    if (zone >= L2P_MAX_ZONES) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, <%d, %d>\n", "radix_zone_lock", (int)zone, (int)debug_loc);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    return map_radix_zone_lock(drive, zone, ZONE_LOCK, flags, start_time);
}

qlmError radix_zone_unlock(qlm_mul_drv *drive, xt_u32 zone, unsigned long *flags, xt_u64 *start_time,
                           xt_u32 debug_loc)
{
    if (zone >= L2P_MAX_ZONES) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, <%d, %d>\n", "radix_zone_unlock", (int)zone, (int)debug_loc);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    return map_radix_zone_lock(drive, zone, ZONE_UNLOCK, flags, start_time);
}

// Uses a second set of locks, separate from the run-time zone locks, so holding one does not
// exclude holders of the other. The limit is the current zone count, and the blocks cover more
// than that because they were made for four times the zones known at init. Any op other than
// ZONE_LOCK unlocks.
qlmError pf_scn_radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, xt_u32 op, unsigned long *flags)
{
    if (zone >= drive->l2pmap_ctx->valid_zone_num) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, zone: %d\n", "pf_scn_radix_zone_lock", (int)zone);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    qlm_spinlock_t *l = lock_of(drive->l2pmap_ctx->pf_scn_zone_lock, zone);
    if (op == ZONE_LOCK) linux_spin_lock_irqsave(l, flags);
    else linux_spin_unlock_irqrestore(l, *flags);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Lookup and update interface.
// ---------------------------------------------------------------------------

qlmError l2p_map_general_check(qlm_mul_drv *drive, xt_u64 lba)
{
    const char *fn = "l2p_map_general_check";
    // The two pointer tests come first because the lookup and update paths dereference both
    // without testing again. Callers rely on the split of results: ERROR_ASSERT means that the map
    // or the LBA is unusable, GC_LBA_OUT_OF_RANGE only that the LBA lies past the capacity.
    if (!drive->l2pmap_ctx) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: gmap doesn't exit\n", fn);
        return ERROR_ASSERT;
    }
    if (!drive->gmap.pl2p_orvel) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: gmap pmaster doesn't exit\n", fn);
        return ERROR_ASSERT;
    }
    // Callers pass the last LBA as lba + llen - 1, so an empty request at LBA 0 wraps to this
    // value and is refused too.
    if (lba == ~0ull) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: LBA is invalid\n", fn);
        return ERROR_ASSERT;
    }
    // The user LBA count sets the limit when it is not zero; otherwise the drive's map size does.
    const xt_u64 cap = drive->user_lba_cnt ? drive->user_lba_cnt : drive->gmap.lba_per_drive;
    return lba < cap ? NO_ERROR : GC_LBA_OUT_OF_RANGE;
}

qlmError l2p_map_lookup(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage **page, xt_u32 debug)
{
    // Checking the last LBA covers the whole request, as the first one is not larger. Unlike an
    // update, a lookup that runs past the capacity is refused entirely.
    const qlmError rc = l2p_map_general_check(drive, ctx->lba + ctx->llen - 1);
    if (rc == ERROR_ASSERT || rc == GC_LBA_OUT_OF_RANGE) {
        *page = nullptr;
        return rc;
    }
    return l2p_tree_lookup(drive, ctx, page, debug);
}

namespace {

// A slot value that is a page in memory.
bool slot_page(const qlm_mpage *p)
{
    // Tells pointers from the other values a slot can hold: anything below 4,096, null included,
    // all ones, and odd values are not pages. A value that fails here must not be dereferenced;
    // callers then ask l2p_slot_on_media whether the page can be read back.
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v != ~uintptr_t(0) && !(v & 1);
}

qlmError no_page(qlm_mul_drv *d, xt_u64 lba, xt_u32 zone, qlm_mpage **leaf, xt_u64 zstart)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ERR,
            "%s %d: Found invalid mpage lba=%llxh zone=%xh rtree_root=%p  mpage index in zone %u\n", "l2p_tree_lookup",
            __LINE__, (unsigned long long)lba, zone, static_cast<void *>(leaf),
            mpage_index_in_zone(d, lba - zstart, nullptr));
    // The lookup fails whatever the assert returns, except that a vanished device keeps its own
    // error code.
    const qlmError rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    return rc == ERROR_DEVICE_GONE ? rc : ERROR_ASSERT;
}

}  // namespace

// Loops until the slot holds a page in memory, or until it is known that there is none. Success
// does not imply a page: on a map whose pages are made by their first update, an empty slot
// returns NO_ERROR with *page null, and callers must test for that.
qlmError l2p_tree_lookup(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage **page, xt_u32)
{
    const xt_u32 zone = get_radix_zone(drive, ctx->lba);
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    const xt_u64 zstart = get_start_lba_inzone(drive, zone);
    // A map above its limit (lowered, or passed while its pages were dirty)
    // moves pages out as it is used.
    if (drive->mpage_resident_max) mpage_make_room(drive, 0);
    for (;;) {
        // Lookups read the slot side by side.
        unsigned long f;
        (void)map_radix_zone_lock(drive, zone, ZONE_LOCK_SHARED, &f, nullptr);
        qlm_mpage **slot = rout_slot_of(drive, leaf, ctx->lba - zstart);
        qlm_mpage *p = slot ? *slot : nullptr;
        const bool resident = slot_page(p);
        // Logged under the lock, because clean pages can leave memory once it is dropped and the
        // header is read here.
        if (resident)
            rvn_log(dev_of(drive), BLK_MAP, PL_LOG,
                    "%s lba %lxh zone %d lbainzone %lxh mpage %lx zone %xh lba %xh %xh\n", "l2p_tree_lookup",
                    (unsigned long)ctx->lba, (int)zone, (unsigned long)(ctx->lba - zstart),
                    (unsigned long)reinterpret_cast<uintptr_t>(p), (unsigned)p->header.zone_index,
                    (unsigned)p->header.LBA_start, (unsigned)p->header.LBA_end);
        (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK_SHARED, &f, nullptr);
        *page = resident ? p : nullptr;
        if (resident) return NO_ERROR;
        if (slot && l2p_slot_on_media(p)) {
            // The read runs without the zone lock; the lookup then starts over.
            const qlmError rc = mpage_page_in_slot(drive, zone, static_cast<xt_u32>(slot - leaf), p);
            if (rc != NO_ERROR) return rc;
            // The slot is read again rather than assumed filled, since it may have changed between
            // the page-in and the next lock.
            continue;
        }
        // A page made by its first update: none yet, every LBA unmapped.
        if (slot && drive->no_mpage_init) return NO_ERROR;
        return no_page(drive, ctx->lba, zone, leaf, zstart);
    }
}

qlmError l2p_map_update(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    // The first part of a trim the journal will write (mpage_trim_flush
    // closes it).
    if (ctx->is_discard && !ctx->off && drive->mpage_mgr && drive->l2pmap_ctx)
        qlm_atomic_inc(&drive->l2pmap_ctx->trims_open);
    const qlmError rc = l2p_map_general_check(drive, ctx->lba + ctx->llen - 1);
    if (rc == ERROR_ASSERT) return rc;
    // Only a request that starts past the capacity goes to the out-of-range handler. One that
    // starts inside and runs over continues to the tree update: with a capacity of 1,000, LBAs 998
    // to 1,001 take the normal path, while a request starting at 1,000 does not.
    if (rc == GC_LBA_OUT_OF_RANGE && l2p_map_general_check(drive, ctx->lba) == GC_LBA_OUT_OF_RANGE)
        return qlm_update_out_of_range_invalid_lba(drive, ctx);
    return l2p_tree_update(drive, ctx);
}

namespace {

// The page update's view of one call: the zone's leaf, the page's slot and
// first LBA (absolute), the zone's first LBA and the request's LBAs in it.
inner_tree_update_ctx inner_of(const l2p_update_ctx *ctx, qlm_mpage **leaf, qlm_mpage **slot, xt_u32 zone,
                               xt_u64 first, xt_u64 zstart, xt_u32 in_zone)
{
    inner_tree_update_ctx inner{};
    inner.tree_root = reinterpret_cast<uintptr_t>(leaf);
    inner.tree_leaf = reinterpret_cast<uintptr_t>(slot);
    inner.radix_zone = zone;
    inner.lba_iter = ctx->lba;
    inner.lba_start = first;
    inner.lba_inzone = ctx->lba - zstart;
    inner.lba_start_zone = zstart;
    inner.lba_proc_zone = in_zone;
    return inner;
}

// An empty slot of a map made whole at start (one whose pages are not made
// by their first update): a fatal inconsistency. The page is made and
// updated all the same, and the drive asserts.
qlmError on_media_update(qlm_mul_drv *drive, l2p_update_ctx *ctx, qlm_mpage **leaf, qlm_mpage **slot,
                         qlm_mpage *held, xt_u64 first, xt_u32 zone)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u64 zstart = get_start_lba_inzone(drive, zone);
    unsigned long f = 0;
    (void)map_radix_zone_lock(drive, zone, ZONE_LOCK, &f, nullptr);
    ctx->flags = f;
    qlm_mpage *fresh = nullptr;
    // With no slot there is nowhere to put a page, so only the log and the assert remain.
    if (slot) {
        fresh = qlm_mpage_alloc(drive, zone, static_cast<xt_u32>(first - zstart), &m->sys_page);
        m->tot_mpage_alloc++;
        *slot = fresh;
        if (held) {
            fresh->header.status = PAGING;  // its page-in registration keeps nothing
        } else {
            fresh->header.status = NEW_ALLOC;
            const xt_u32 served = get_num_lba_in_mpage(drive, leaf, ctx->lba, ctx->lba + ctx->llen - 1, fresh, first,
                                                       zstart);
            if (served) {
                inner_tree_update_ctx inner = inner_of(ctx, leaf, slot, zone, first, zstart, ctx->llen);
                const xt_u32 llen = ctx->llen;
                // The page update works on ctx->llen, so the length is cut to this page's share
                // for the call and put back for the log and the caller.
                ctx->llen = served;
                (void)qlm_mpage_update(drive, fresh, ctx, &inner);
                ctx->llen = llen;
            }
            fresh->header.status = READY;
        }
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR,
            "%s %d: no mpage found ctx lba %llx, num %ul lba_iter %llx, zone %x lba_start_zone %llx lba_inzone "
            "%llx, proc_lba  %u, mpage %llx, rlen=%u\n",
            "l2p_tree_update", __LINE__, (unsigned long long)ctx->lba, ctx->llen, (unsigned long long)ctx->lba, zone,
            (unsigned long long)zstart, (unsigned long long)(ctx->lba - zstart), ctx->llen,
            (unsigned long long)reinterpret_cast<uintptr_t>(held), ctx->rlen);
    // The flags come from ctx, which the page update was given, so a value it stored there is the
    // one restored.
    f = static_cast<unsigned long>(ctx->flags);
    (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &f, nullptr);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return ERROR_ASSERT;
}

}  // namespace

// Updates at most one primary page per call and reports the LBAs it covered in ctx->rlen. A longer
// request needs the caller to advance and call again. The slot is settled in a loop, because
// paging in and allocating both happen without the zone lock; the change itself is made with the
// lock held exclusively.
qlmError l2p_tree_update(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u32 zone = get_radix_zone(drive, ctx->lba);
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    const xt_u64 zstart = get_start_lba_inzone(drive, zone);
    xt_u32 in_zone = ctx->llen;
    if (in_zone > 1) {
        // Cuts the request at the zone's end, as the leaf and the lock belong to this zone alone.
        // With 262,144 LBAs per zone, 10 LBAs from 262,140 leave 4 for this call.
        const xt_u64 zend = static_cast<xt_u64>(zone + 1) << m->order_lba_per_zone;
        if (ctx->lba + in_zone > zend) in_zone = static_cast<xt_u32>(zend - ctx->lba);
    }
    qlm_mpage **slot = rout_slot_of(drive, leaf, ctx->lba - zstart);
    const xt_u32 per = l2p_lba_per_mpage(m, drive->fmap_size);
    // The slot index times the LBAs per page gives the page's first LBA: with 664 per page, slot 2
    // starts 1,328 LBAs into the zone.
    const xt_u64 first = zstart + (slot ? static_cast<xt_u64>(slot - leaf) * per : 0);
    if (!slot) return on_media_update(drive, ctx, leaf, slot, nullptr, first, zone);
    // The page is found under the zone lock, read back or made without it.
    unsigned long f = 0;
    qlm_mpage *page = nullptr, *fresh = nullptr;
    for (;;) {
        (void)map_radix_zone_lock(drive, zone, ZONE_LOCK, &f, nullptr);
        page = *slot;
        if (slot_page(page)) break;
        // A page allocated in an earlier pass is installed only if the slot is still empty under
        // the lock. If another updater filled it meanwhile, that page is used and the spare one is
        // freed after the loop.
        if (fresh && !l2p_slot_on_media(page)) {
            *slot = fresh;
            m->tot_mpage_alloc++;
            page = fresh;
            fresh = nullptr;
            break;
        }
        (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &f, nullptr);
        if (l2p_slot_on_media(page)) {
            const qlmError rc = mpage_page_in_slot(drive, zone, static_cast<xt_u32>(slot - leaf), page);
            if (rc != NO_ERROR) {
                // A spare page from an earlier pass would be lost on this exit, as it is not in
                // any slot yet.
                qlm_mpage_free(drive, fresh);
                return rc;
            }
            continue;
        }
        if (!drive->no_mpage_init) return on_media_update(drive, ctx, leaf, slot, nullptr, first, zone);
        // Room is made and the page allocated with the lock dropped; the next pass takes the lock
        // and looks at the slot again before using it.
        mpage_make_room(drive, 1);
        fresh = qlm_mpage_alloc(drive, zone, static_cast<xt_u32>(first - zstart), nullptr);
    }
    // Every update, an atomic write's as well, changes the page under the
    // zone lock: clean pages move out of memory under it.
    ctx->flags = f;
    if (fresh) qlm_mpage_free(drive, fresh);
    if (page->header.MAGIC_NUM != MPAGE_HEADER_MAGIC)
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d error header magic expect %llx, got %llx\n", "l2p_tree_update",
                __LINE__, (unsigned long long)MPAGE_HEADER_MAGIC, (unsigned long long)page->header.MAGIC_NUM);
    const xt_u32 served = in_zone == 1 ? 1
                                       : get_num_lba_in_mpage(drive, leaf, ctx->lba, ctx->lba + in_zone - 1, page,
                                                              first, zstart);
    // Nothing served would leave the caller's loop without progress.
    if (!served) {
        (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &f, nullptr);
        return ERROR_INVALID_L2P_ENTRY;
    }
    inner_tree_update_ctx inner = inner_of(ctx, leaf, slot, zone, first, zstart, in_zone);
    qlmError rc = NO_ERROR;
    // A page marked PAGING is not changed here; rc stays NO_ERROR and the LBAs still count as
    // served.
    if (page->header.status != PAGING) {
        const xt_u32 llen = ctx->llen;
        ctx->llen = served;  // the page update handles this page's part
        rc = qlm_mpage_update(drive, page, ctx, &inner);
        ctx->llen = llen;
    }
    // Set only on success, so after an error ctx->rlen keeps whatever the caller had in it.
    if (rc == NO_ERROR) ctx->rlen = served;
    f = static_cast<unsigned long>(ctx->flags);
    (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &f, nullptr);
    return rc;
}

// Only validates the request and removes nothing. A range past the capacity counts as success;
// only ERROR_ASSERT is passed on.
qlmError l2p_map_delete(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    return l2p_map_general_check(drive, ctx->lba + ctx->llen - 1) == ERROR_ASSERT ? ERROR_ASSERT : NO_ERROR;
}

qlmError dummy_discard_handle(qlm_mul_drv *, l2p_update_ctx *ctx)
{
    // Reports the whole request as handled without touching the map, so a caller that advances by
    // rlen finishes in one step.
    ctx->rlen = ctx->llen;
    return NO_ERROR;
}

qlmError qlm_l2p_lplist_rgst(qlm_mul_drv *, l2p_lookup_ctx *, qlm_mpage *) { return NO_ERROR; }

qlmError qlm_l2p_uplist_rgst(qlm_mul_drv *, l2p_update_ctx *, qlm_mpage *) { return NO_ERROR; }

qlmError l2p_corruption_check(qlm_mul_drv *, xt_u64) { return NO_ERROR; }

// ---------------------------------------------------------------------------
// Capacity change.
// ---------------------------------------------------------------------------

qlmError l2p_map_change_cap_check(qlm_mul_drv *drive, xt_u64 target)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    qlmError rc = NO_ERROR;
    if (!is_type_radix(m->mpage_type) || m->rout_type != RADIX_ROUTING) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: only support radix for now, %d %d\n", "l2p_map_change_cap_check",
                (int)m->mpage_type, (int)m->rout_type);
        // Remembered rather than returned, so that a bad target is logged as well in the same
        // call.
        rc = ERROR_INVALID_PARAM;
    }
    const xt_u64 c = drive->gmap.lba_per_drive;
    const xt_u64 b = static_cast<xt_u64>(m->lba_per_zone) * L2P_MAX_ZONES;
    // The target may not shrink the map or exceed four times its size, the factor alloc_locks uses
    // for the locks it makes. The zone size is fixed, so L2P_MAX_ZONES zones of that size are the
    // other bound.
    if (target <= b && target <= 4 * c && target >= c) return rc;
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: target cap is too large or too small,%llu %llu %llu %llu\n",
            "l2p_map_change_cap_check", (unsigned long long)target, (unsigned long long)b,
            (unsigned long long)(4 * c), (unsigned long long)c);
    return ERROR_INVALID_PARAM;
}

// Looks up one LBA per primary page from LBA 0 up to length and stops at the first page that is
// absent or does not belong. The second argument is not used. The inner loop restarts at each
// zone, because a zone's last page may cover fewer LBAs than per_page.
qlmError lba_range_mpage_sanity_check(qlm_mul_drv *drive, xt_u64, xt_u64 length)
{
    if (!length) return NO_ERROR;
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u8 dev = dev_of(drive);
    const char *fn = "lba_range_mpage_sanity_check";
    const xt_u32 per_page = l2p_lba_per_mpage(m, drive->fmap_size);
    for (xt_u64 zs = 0; zs < length; zs += m->lba_per_zone) {
        for (xt_u64 lba = zs; lba < zs + m->lba_per_zone && lba < length; lba += per_page) {
            l2p_lookup_ctx c{};
            c.lba = lba;
            c.llen = 1;
            qlm_mpage *page = nullptr;
            (void)l2p_map_lookup(drive, &c, &page, 0);
            // The lookup's status can be ignored, since a null page covers its failures. A page
            // that has not been made yet also ends the check here.
            if (!page) {
                rvn_log(dev, BLK_MAP, PL_ERR, "%s: lba=%llxh was not wrttien because of invalid mpage\n", fn,
                        (unsigned long long)lba);
                return ERROR_UNKNOWN;
            }
            const xt_u32 zone = get_radix_zone(drive, lba);
            const mpage_header &h = page->header;
            if (h.zone_index == zone && zone <= m->valid_zone_num && h.sbid != 0) continue;
            qlm_mpage **leaf = _get_rtree_root(drive, zone);
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: zone is not match : impage %d test %d mpage %p, sbid:%d, root: %p\n",
                    fn, (int)h.zone_index, (int)zone, static_cast<void *>(page), (int)h.sbid,
                    static_cast<void *>(leaf));
            // From here on it is diagnosis only: the place the header claims is looked up too, so
            // that the log shows the page found there next to the mismatched one.
            const xt_u64 own = get_start_lba_inzone(drive, static_cast<xt_u32>(h.zone_index)) + h.LBA_start;
            l2p_lookup_ctx o{};
            o.lba = own;
            o.llen = 1;
            qlm_mpage *good = nullptr;
            (void)l2p_map_lookup(drive, &o, &good, 0);
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: mpage %p badmpage %plba: 0x%llx badlba:0x%llx\n", fn,
                    static_cast<void *>(good), static_cast<void *>(page), (unsigned long long)own,
                    (unsigned long long)lba);
            dump_mem(dev, "mpage", page, sizeof(mpage_header), 4);
            return ERROR_UNKNOWN;
        }
    }
    return NO_ERROR;
}

// Changes the number of zones while the zone size stays fixed, so the pages of surviving zones
// keep their places. The context's geometry is replaced only at the end, which means the old
// counts still describe the table while it is being changed. When the zone count is unchanged,
// only the capacity and the last zone's length move.
qlmError l2p_change_cap_rout_update(qlm_mul_drv *drive, xt_u64 cap)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    void **table = drive->gmap.pl2p_orvel;
    const xt_u64 e64 = div_up(cap, m->lba_per_zone);
    const xt_u64 f64 = div_up(e64, L2P_ZONES_PER_PAGE) + 1;
    // Both refusals come before any change to the table.
    if (!e64 || f64 > L2P_ZONE_TABLE_FIRST) return ERROR_INVALID_PARAM;
    const xt_u32 e = static_cast<xt_u32>(e64), f = static_cast<xt_u32>(f64);
    if (e > m->valid_zone_num) {
        // Only table pages beyond those already present are added: going from 39 to 600 zones
        // raises the count from 2 to 3, so just table[2] is made. On failure the pages added in
        // this call are freed and the context still holds the old geometry.
        for (xt_u32 i = m->num_radix_leave; i < f; i++) {
            table[i] = qlm_alloc_pages_node(0, 0, linux_gfp_noio_mask);
            if (!table[i]) {
                for (xt_u32 k = m->num_radix_leave; k < i; k++) {
                    qlm_free_pages(table[k], 0);
                    table[k] = nullptr;
                }
                return ERROR_MALLOC;
            }
            // All ones marks entries without a leaf until the routing init below fills those of
            // the new zones.
            qlm_memset(table[i], 0xFF, QLM_PAGE_SIZE);
        }
        radix_routing_tree_mem_magr_zone_range(drive, table, _ROUT_INIT, m->valid_zone_num, e - m->valid_zone_num, 0);
    } else if (e < m->valid_zone_num) {
        // The leaves go first, as they are reached through the table pages that the loop then
        // frees.
        radix_routing_tree_mem_magr_zone_range(drive, table, _ROUT_FREE, e, m->valid_zone_num - e, 0);
        for (xt_u32 i = f; i < m->num_radix_leave; i++) {
            qlm_free_pages(table[i], 0);
            table[i] = nullptr;
        }
    }
    l2p_zone_geom g{};
    g.lba_per_zone = m->lba_per_zone;
    g.order_lba_per_zone = m->order_lba_per_zone;
    g.valid_zone_num = e;
    g.lba_last_zone = static_cast<xt_u32>(cap - (e64 - 1) * m->lba_per_zone);
    g.num_radix_leave = f;
    g.ext_mpage_per_zone = m->ext_mpage_per_zone;
    g.lba_num_last_mpage = m->lba_num_last_mpage;
    apply_geometry(m, g, cap);
    return NO_ERROR;
}
