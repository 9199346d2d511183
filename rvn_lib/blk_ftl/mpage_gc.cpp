// Map-page garbage collection: valid-unit bitmaps, their buffer pool, the
// GC worker and the start-up rebuild of the bitmaps.
#include "mpage_gc.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "cp_writer.h"
#include "mem_id_mgr.h"
#include "mpage_ext.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "mpage_trim.h"
#include "qlm_assert.h"
#include "qlm_nvme_ioctl.h"
#include "recovery_util.h"

namespace {

// Module-wide assertion number: the failures raised here through QLM_BLK_ASSERT carry it, except
// the one in chg_cap_trigger_mpage_gc, which passes 1000.
constexpr xt_u32 ASSERT_ID = 3007;
// Stored in sys_buf_idx when a block has no bitmap. Being the largest xt_u32 it also fails the
// `idx >= max_total_buffer` test in mpage_get_8_byte_buffer, so a lookup through it yields null
// without a test of its own.
constexpr xt_u32 NO_BUF = 0xFFFFFFFFu;
// Location of a map page that has no copy on media, paired with NO_LOC_OFFSET. The update, mark
// and release functions take it as "nothing to do", while block 0 is an error for the bit update.
constexpr xt_u32 NO_LOC_SBID = 0x3FFF;
constexpr xt_u32 NO_LOC_OFFSET = 0x3FFFFFF;
// Bitmap buffers held beyond the block bound, since the count of system blocks can reach or pass
// max_smid before the GC has given a block back. With a bound of 43 and 40 blocks in use the pool
// is 93 buffers.
constexpr xt_u32 POOL_SPARE = 50;
constexpr xt_u32 FAST_CYCLE_MAX_SMID = 55;
// The times below are in microseconds: 15 s for the worker's run during a stop, 10 s for the last
// units of a victim, 60 s for summary reads, and 100 ms between voluntary yields.
constexpr xt_u64 GSD_GC_LIMIT_US = 15000000;
constexpr xt_u64 DEALLOC_WAIT_US = 10000000;
constexpr xt_u64 RD_WAIT_US = 60000000;
constexpr xt_u64 YIELD_US = 100000;
constexpr xt_u32 WORD_BITS = 64;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
mim_mem_id_t *tbl(qlm_mul_drv *d) { return d->gpmem_id; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
// Picks the result for a path that cannot go on: a removed drive reports ERROR_DEVICE_GONE, so the
// caller can tell it from a broken invariant.
qlmError assert_rc(qlm_mul_drv *d) { return sr(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT; }
xt_u32 nlists(qlm_mul_drv *d) { return d->max_mpage_seq_gap; }
xt_u32 slc_size(qlm_mul_drv *d) { return tpx_get_generic_slc_blk_size(dev_of(d)); }
bool valid_blk(qlm_mul_drv *d, xt_u32 b) { return tbl(d) && b < mim_mem_id_count(d); }
// Highest block number the table walks visit, inclusive: the loops test `b <= limit` together with
// valid_blk, which ends them earlier if the table is shorter. With num_block 100 the last
// candidate is block 101.
xt_u32 blk_limit(qlm_mul_drv *d) { return d->fast_cycle_mode ? 56 : d->num_block + 1; }
bool gsd(mpage_mgr_t *m) { return qlm_atomic_read(&m->is_gsd) != 0; }
// The victim's block, read under ll_lock: every change of it (the worker's
// choice and clean-up, a page added to the GC list by another thread) and
// the reset of its list take that lock.
xt_u32 victim(mpage_mgr_t *m)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_u32 v = m->gc_flush.sbid;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return v;
}
bool has_victim(mpage_mgr_t *m) { return victim(m) != MPAGE_NO_SBID; }
// Low 40 bits of the buffer's first 8 bytes. The upper 24 bits are masked off because they take no
// part in the comparison with the summary magics.
xt_u64 tag_of(const void *p) { return *static_cast<const xt_u64 *>(p) & 0xFFFFFFFFFFull; }

void zlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_lock(d, zone, f, nullptr, 0); }
void zunlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_unlock(d, zone, f, nullptr, 0); }

mpage_worker_ctx_t *gc_worker(qlm_mul_drv *d)
{
    mpage_mgr_t *m = d->mpage_mgr;
    if (!m || !m->thread_ctx || m->gc_thrd_index >= m->total_thrd) return nullptr;
    mpage_worker_ctx_t *w = &m->thread_ctx[m->gc_thrd_index];
    return mpage_worker_running(w) ? w : nullptr;
}

// Guards the bitmap accesses. A unit is half a slot, so a block of slc_size slots has units 0 to 2
// * slc_size - 1. It does not say whether the block has a bitmap; mpage_get_8_byte_buffer answers
// that.
bool range_ok(qlm_mul_drv *d, xt_u32 sbid, xt_u32 offset)
{
    return sbid <= SYS_MAX_SBID && valid_blk(d, sbid) && offset < 2 * slc_size(d) && d->mpage_mgr &&
           d->mpage_mgr->pppbuff;
}

// Turns "no open block" into 0, so callers can test the result as a boolean. Block 0 is refused as
// a location by the bitmap update, so the two meanings do not collide.
xt_u32 open_blk(qlm_mul_drv *d)
{
    const xt_u32 b = sys_open_block(d);
    return b == SYS_NO_BLOCK ? 0 : b;
}

// Units more than one map page stands on (trim-range pages): the count of
// those pages. A unit absent here has one page at most.
using stand_map = std::unordered_map<xt_u64, xt_u32>;
// The block sits in the upper 32 bits, so block 5, unit 3 gives 0x500000003.
// mpage_gc_release_sys_blk relies on this layout when it drops every key whose upper half is the
// ended block.
xt_u64 unit_key(xt_u32 sb, xt_u32 off) { return (xt_u64)sb << 32 | off; }
// Creates the map on first need only. Callers passing make = false read null as "no unit is
// shared"; callers passing true must still test the result, because the allocation does not throw.
stand_map *stands(mpage_mgr_t *m, bool make)
{
    if (!m->trim_stands && make) m->trim_stands = new (std::nothrow) stand_map();
    return static_cast<stand_map *>(m->trim_stands);
}

// The units the start-up rebuild marked, a bit array a block.
using marked_map = std::unordered_map<xt_u32, std::vector<xt_u64>>;

// One page of a shared unit leaves it: true while others still stand on
// it. The caller holds gc_bm_lock.
bool leave_shared_unit(mpage_mgr_t *m, xt_u32 sb, xt_u32 off)
{
    stand_map *t = stands(m, false);
    if (!t) return false;
    auto it = t->find(unit_key(sb, off));
    if (it == t->end()) return false;
    // A count of 2 or more stays in the map, and below that the entry goes. With three pages on a
    // unit the first leave stores 2, the second erases the entry, and both return true; the third
    // finds nothing and returns false, which lets the caller invalidate the unit.
    if (--it->second < 2) t->erase(it);
    return true;
}

// A unit that held a copy of a map page goes; the caller holds gc_bm_lock.
qlmError release_unit_locked(qlm_mul_drv *d, xt_u32 sb, xt_u32 off)
{
    // The share count is settled first, because its answer decides at the end whether the bit may
    // change. The move count below drops in both cases: it counts pages, not units, so each page
    // that leaves takes one off.
    const bool shared = leave_shared_unit(d->mpage_mgr, sb, off);
    if (valid_blk(d, sb)) {
        mim_param_not_power_safe_t &nps = tbl(d)->param_nps[sb];
        // The count is not taken below zero. mpage_gc_get_blk_with_less_mov_num compares it as a
        // signed number, and a negative value would make the block look like the cheapest victim.
        if (qlm_atomic_read(&nps.sys_real_move_num) > 0) {
            qlm_atomic_dec(&nps.sys_real_move_num);
        } else {
            rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s, wwarning: sbid: %d, size: %d, r_space: %d, c_space: %d\n",
                    "mpage_mark_invalid_bit_map", (int)sb, (int)qlm_atomic_read(&nps.size),
                    (int)qlm_atomic64_read(&nps.r_space), (int)qlm_atomic64_read(&nps.c_space));
        }
    }
    // Other map pages still read their (empty) copy from this unit.
    if (shared) return NO_ERROR;
    return mpage_update_bit_in_bit_map_no_lock(d, sb, off, INVALID_BIT);
}

}  // namespace

// Finds the 64-bit word that holds a unit's bit: unit 130 is bit 2 of word 2. Neither block nor
// offset is checked here, so callers run range_ok first. Null means the block has no buffer. The
// pointer goes straight into the pool, so access through it belongs under gc_bm_lock.
xt_u64 *mpage_get_8_byte_buffer(qlm_mul_drv *d, xt_u32 sbid, xt_u32 offset)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 idx = tbl(d)->param_nps[sbid].sys_buf_idx;
    if (idx >= m->max_total_buffer || !m->pppbuff || !m->pppbuff[idx]) return nullptr;
    return &m->pppbuff[idx][offset / WORD_BITS];
}

// ---------------------------------------------------------------------------
// Bitmap.
// ---------------------------------------------------------------------------

qlmError mpage_update_bit_in_bit_map_no_lock(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset, xt_u32 value)
{
    // The caller holds gc_bm_lock. A page without a location has no bit to change, so this is
    // success; block 0 is never a legal location and is an error before anything is looked up.
    if (sbid == NO_LOC_SBID) return NO_ERROR;
    if (sbid == 0) return ERROR_ASSERT;
    // A removed drive does not stop the update: the bitmap and its counters still change, and the
    // caller learns of the removal from the return value.
    const qlmError preset = sr(drive) ? ERROR_DEVICE_GONE : NO_ERROR;
    if (!range_ok(drive, sbid, offset)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s error sbid %x, offset %x\n", "mpage_update_bit_in_bit_map_no_lock",
                sbid, offset);
        return ERROR_ASSERT;
    }
    mim_param_not_power_safe_t &nps = tbl(drive)->param_nps[sbid];
    // A block without a bitmap is acceptable only if it is empty of size or its table state is
    // MIM_INVALID_MEM_ID. For a block in use the change would be lost and the counters would
    // drift, so that is reported as an error.
    if (nps.sys_buf_idx == NO_BUF) {
        if (!qlm_atomic_read(&nps.size) || tbl(drive)->ps.param[sbid].state == MIM_INVALID_MEM_ID) return preset;
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s error sbid %d, offset %x append %x, size %x, buff is not initialized\n",
                "mpage_update_bit_in_bit_map_no_lock", (int)sbid, offset, (xt_u32)qlm_atomic_read(&nps.append_point),
                (xt_u32)qlm_atomic_read(&nps.size));
        return ERROR_ASSERT;
    }
    xt_u64 *w = mpage_get_8_byte_buffer(drive, sbid, offset);
    if (!w) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s 2 error sbid %d, append %x, size %x, buff is not initialized\n",
                "mpage_update_bit_in_bit_map_no_lock", (int)sbid, (xt_u32)qlm_atomic_read(&nps.append_point),
                (xt_u32)qlm_atomic_read(&nps.size));
        return ERROR_ASSERT;
    }
    // A set bit means invalid and a clear bit valid. That is why a buffer filled with 0xFF starts
    // with all units invalid and one filled with 0x00 with all units valid.
    const xt_u64 bit = 1ull << (offset % WORD_BITS);
    if (value == INVALID_BIT) {
        // r_space counts units, so only the change from valid to invalid adds to it. Invalidating
        // a unit twice leaves it alone; otherwise the sum could reach 2 * size while a valid unit
        // remains, and the block would be given back with it.
        if (!(*w & bit)) qlm_atomic64_inc(&nps.r_space);
        *w |= bit;
    } else {
        // During the rebuild the units of loaded blocks start invalid and only the first mark of a
        // unit counts, so a unit shared by five pages adds 1 to c_space. Once the state is
        // MP_INIT_DONE each valid mark counts, because a newly opened block has its bits clear
        // before it is written.
        if ((*w & bit) || __atomic_load_n(&drive->mpage_mgr->init_state, __ATOMIC_ACQUIRE) == MP_INIT_DONE)
            qlm_atomic64_inc(&nps.c_space);
        *w &= ~bit;
    }
    return preset;
}

// Locked form for callers outside gc_bm_lock. The assertion is raised only after the unlock, so
// its handling does not run inside the spin lock. ERROR_DEVICE_GONE passes through without an
// assertion.
qlmError mpage_update_bit_in_bit_map(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset, xt_u32 value)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    const qlmError rc = mpage_update_bit_in_bit_map_no_lock(drive, sbid, offset, value);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    if (rc == ERROR_ASSERT) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    return rc;
}

// Needs gc_bm_lock held. A block without a buffer reads as invalid, so the GC finds nothing to
// move there. A bad location returns ERROR_ASSERT through the same xt_u32 as the two bit values,
// which is why callers compare with the exact value they need.
xt_u32 mpage_get_bit_map_status_no_lock(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset)
{
    if (!range_ok(drive, sbid, offset)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s error sbid %d, offset %x\n", "mpage_get_bit_map_status", (int)sbid,
                offset);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return ERROR_ASSERT;
    }
    const xt_u64 *w = mpage_get_8_byte_buffer(drive, sbid, offset);
    if (!w) return INVALID_BIT;
    return (*w >> (offset % WORD_BITS)) & 1 ? INVALID_BIT : VALID_BIT;
}

xt_u32 mpage_get_bit_map_status(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return INVALID_BIT;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    const xt_u32 st = mpage_get_bit_map_status_no_lock(drive, sbid, offset);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    return st;
}

// Returns the number of invalid units below the append point, whatever it prints. The argument
// selects the lines: 0 prints the invalid units, 1 the valid ones, and a larger value both. The
// lock is taken for one unit at a time, so a block in use can change during the walk.
xt_u32 mpage_print_2k_status(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 valid1_invalid0)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !range_ok(drive, sbid, 0)) return 0;
    xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&tbl(drive)->param_nps[sbid].append_point);
    // Holds the walk inside the bitmap: an append point beyond the block's size would otherwise
    // make each further unit fail range_ok and raise an assertion.
    if (units > 2 * slc_size(drive)) units = 2 * slc_size(drive);
    const xt_u32 idx = tbl(drive)->param_nps[sbid].sys_buf_idx;
    xt_u32 invalid = 0;
    for (xt_u32 u = 0; u < units; u++) {
        if (mpage_get_bit_map_status(drive, sbid, u) != VALID_BIT) {
            invalid++;
            if (valid1_invalid0 == 1) continue;
            const xt_u64 *w = mpage_get_8_byte_buffer(drive, sbid, u);
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT,
                    "invalid sbid %d, offset %x 8byte ppbuff %p, four kb buffer index %d, sys buff index %d, four kb "
                    "buff %p mod %d 8 bytes buff index %d\n",
                    (int)sbid, u, (const void *)w, (int)(u / (8 * 4096)), (int)idx,
                    (const void *)(w ? m->pppbuff[idx] : nullptr), (int)(u % WORD_BITS), (int)(u / WORD_BITS));
            // Paces the output, as a block can produce one line for each of its units. The
            // function therefore sleeps and must not be called under a spin lock.
            qlm_usleep(70);
        } else if (valid1_invalid0) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "valid sbid %d, offset %x\n", (int)sbid, u);
            qlm_usleep(50);
        }
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "total invalid %x\n", invalid);
    return invalid;
}

void mpage_print_all_2k_status(qlm_mul_drv *drive)
{
    if (!drive->mpage_mgr || !tbl(drive)) return;
    const xt_u32 n = mim_mem_id_count(drive);
    for (xt_u32 b = 0; b < n && b < MIM_MAX_MEM_ID; b++)
        if (tbl(drive)->ps.param[b].stream == MIM_SYS_STREAM && range_ok(drive, b, 0))
            (void)mpage_print_2k_status(drive, b, 0);
}

// Gives up a whole slot whose write left nothing usable: slot 7 covers units 14 and 15. Block 0
// and blocks outside the table are filtered first, because the bitmap update would raise an
// assertion for them. The results are dropped, so the caller gets no word of a failure.
void mpage_mark_slot_invalid(qlm_mul_drv *drive, xt_u64 written_address)
{
    if (!drive->mpage_mgr || !tbl(drive)) return;
    const xt_u32 b = rvn_pba2sbid(dev_of(drive), written_address & PBA_NONE);
    if (b == 0 || !valid_blk(drive, b)) return;
    const xt_u32 slot = sys_slot_of(drive, written_address);
    (void)mpage_update_bit_in_bit_map(drive, b, 2 * slot, INVALID_BIT);
    (void)mpage_update_bit_in_bit_map(drive, b, 2 * slot + 1, INVALID_BIT);
}

// Called for one page of a completed map-page write; `index` selects it among the pages the
// context carries. It gives up the superseded copy and lowers the count of pages to move in that
// copy's block. An ERROR_ASSERT is only returned, so raising it is left to the caller.
qlmError mpage_mark_invalid_bit_map(m_pg_flush_cb_cntx *c, xt_u32 index)
{
    qlm_mul_drv *d = c->drive;
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 psb = c->old_sbid[index], poff = c->old_offset[index];
    const xt_u32 nsb = c->new_sbid[index], noff = c->new_offset[index];
    // The page had no earlier copy, so nothing is released. A first write is the ordinary case;
    // for a GC flush it is worth a warning, since the GC moves pages because they have a copy in
    // the victim.
    if ((poff & NO_LOC_OFFSET) == NO_LOC_OFFSET || psb == NO_LOC_SBID || psb == 0) {
        if (c->flush_type == MPAGE_GC_FLUSH)
            rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s %d: GC flush hit a invalid legacy location: sbid %u offset %xh\n",
                    "mpage_mark_invalid_bit_map", (int)index, psb, poff);
        return NO_ERROR;
    }
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    // The older of the two copies goes: two writes of one page may complete
    // in either order.
    xt_u32 sb = psb, off = poff;
    // A block is filled upwards, so within one block the lower offset is the older copy. With an
    // old location of 40 and a new one of 12, the writes completed in reverse order and unit 12 is
    // released.
    if (psb == nsb) {
        off = poff < noff ? poff : noff;
    } else if (valid_blk(d, nsb) && valid_blk(d, psb)) {
        // Across blocks the open sequence number gives the age, a lower one being opened earlier.
        // The new location is released only if its block has a nonzero number not above the old
        // block's; a zero number cannot be compared, and the old location goes as usual.
        const xt_u32 ns = tbl(d)->ps.param[nsb].open_sequence_number, ps = tbl(d)->ps.param[psb].open_sequence_number;
        if (ns && ns <= ps) {
            sb = nsb;
            off = noff;
        }
    }
    const qlmError rc = release_unit_locked(d, sb, off);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    return rc;
}

// Gives up a copy that no new write replaces, as when a shrink cuts the page off. A page without a
// location is accepted as success, so callers need not test for one. It takes gc_bm_lock itself
// and must not be called with that lock held.
qlmError mpage_release_unit(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || sbid == NO_LOC_SBID || sbid == 0 || (offset & NO_LOC_OFFSET) == NO_LOC_OFFSET) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    const qlmError rc = release_unit_locked(drive, sbid, offset);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    return rc;
}

// Counts by asking for each unit separately, so the result is not one consistent snapshot while
// pages are being written. Units past the append point are left out, unlike in r_space's final
// value, which must cover the whole block.
xt_u32 mpage_get_total_invalid(qlm_mul_drv *drive, xt_u32 sbid)
{
    if (!valid_blk(drive, sbid)) return 0;
    const xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&tbl(drive)->param_nps[sbid].append_point);
    xt_u32 n = 0;
    for (xt_u32 u = 0; u < units; u++) n += mpage_get_bit_map_status(drive, sbid, u) == INVALID_BIT;
    return n;
}

// ---------------------------------------------------------------------------
// Buffer pool.
// ---------------------------------------------------------------------------

qlmError init_bitmap(qlm_mul_drv *drive, mpage_mgr_t *mpage_update)
{
    // Serves both the first creation and a later growth of the pool. New buffers are allocated
    // between two locked sections, because the lock is a spin lock; a failure frees only what this
    // call allocated and leaves the old pool in use.
    mpage_mgr_t *m = mpage_update;
    const xt_u32 s = slc_size(drive) ? slc_size(drive) : 1;
    const xt_u32 used = (xt_u32)qlm_atomic_read(&m->total_smid);
    const xt_u32 max_smid = __atomic_load_n(&m->max_smid, __ATOMIC_RELAXED);
    xt_u32 want = (max_smid > used ? max_smid : used) + POOL_SPARE;
    // A resize never gives back buffers the blocks may name.
    if (m->pppbuff && want < m->max_total_buffer) want = m->max_total_buffer;
    // A flat bit array a buffer: unit n is bit n mod 64 of word n / 64.
    const xt_u32 words = (2 * s + WORD_BITS - 1) / WORD_BITS;
    // Sized for `want` entries, which covers the worst case of every buffer being free at once.
    // The free index list therefore cannot overflow when kept and new buffers are all put on it.
    auto **bufs = static_cast<xt_u64 **>(qlm_malloc(want * sizeof(xt_u64 *)));
    auto *fifo = static_cast<xt_u32 *>(qlm_malloc(want * sizeof(xt_u32)));
    if (!bufs || !fifo) {
        qlm_mfree(bufs);
        qlm_mfree(fifo);
        return ERROR_MALLOC;
    }
    memset(bufs, 0, want * sizeof(xt_u64 *));
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_buff_lock, &f);
    // A resize keeps the buffers handed out (the blocks name them by index).
    const xt_u32 keep = m->pppbuff ? m->max_total_buffer : 0;
    // Only the pointers are copied. Buffer i stays buffer i, because blocks store the number and
    // not the address.
    for (xt_u32 i = 0; i < keep; i++) bufs[i] = m->pppbuff[i];
    linux_spin_unlock_irqrestore(&m->gc_buff_lock, f);
    for (xt_u32 i = keep; i < want; i++) {
        bufs[i] = static_cast<xt_u64 *>(qlm_malloc(words * sizeof(xt_u64)));
        if (!bufs[i]) {
            // Buffers below `keep` belong to the pool still in use and must survive this failure;
            // only those allocated in this loop are freed.
            for (xt_u32 k = keep; k < i; k++) qlm_mfree(bufs[k]);
            qlm_mfree(bufs);
            qlm_mfree(fifo);
            return ERROR_MALLOC;
        }
        memset(bufs[i], 0, words * sizeof(xt_u64));
    }
    linux_spin_lock_irqsave(&m->gc_buff_lock, &f);
    // The free list is read here and not in the first locked section: buffers may have been handed
    // out or returned while the lock was open, and an earlier copy would hand one out twice or
    // lose it. All pool fields change in this one section, so a reader under the lock sees either
    // the old pool or the new one.
    xt_u32 n = 0;
    for (xt_u32 i = 0; i < m->free_buf_cnt; i++) fifo[n++] = m->free_buf_idx[i];
    for (xt_u32 i = keep; i < want; i++) fifo[n++] = i;
    xt_u64 **old_bufs = m->pppbuff;
    xt_u32 *old_fifo = m->free_buf_idx;
    m->pppbuff = bufs;
    m->free_buf_idx = fifo;
    m->free_buf_cnt = n;
    m->max_total_buffer = want;
    m->words_per_buff = words;
    linux_spin_unlock_irqrestore(&m->gc_buff_lock, f);
    // Only the two index arrays go. The buffers the old one named now hang off the new array.
    qlm_mfree(old_bufs);
    qlm_mfree(old_fifo);
    return NO_ERROR;
}

// Derives the band's limits from a capacity and grows the pool if they need it. init_flag forces
// the pool set-up at start; without it, an unchanged bound or a pool that is already large enough
// ends the call early. The pool does not shrink here.
qlmError mpage_gc_init_para_update(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 init_flag)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_u8 dev = dev_of(drive);
    const xt_u32 s = slc_size(drive) ? slc_size(drive) : 1;
    const xt_u32 mu = drive->fmap_size;
    // Entries assumed per map page for the page estimate below. With fmap_size 8 a page spans 8 *
    // 125 = 1000 units of capacity, so 10,000,000 gives 10,001 pages; with fmap_size 4 the divisor
    // is 664.
    const xt_u32 e = mu == 4 ? 166 : mu == 8 ? 125 : 250;
    m->mpage_per_drive = target_cap / ((mu ? mu : 1) * e) + 1;
    // Twice the blocks that one page per 500 units of capacity would fill, plus 3. For a capacity
    // of 10,000,000 and 1000 slots a block: 10,000,000 / 500 = 20,000, over 1000 is 20, so the
    // bound is 43.
    xt_u32 max_smid = 2 * (xt_u32)((target_cap / 500) / s) + 3;
    if (max_smid <= 1) max_smid = 2;
    // The bound must leave room for other blocks on the drive. Reaching the limit raises an
    // assertion, yet the function goes on with the value it computed.
    if ((drive->fast_cycle_mode && max_smid >= FAST_CYCLE_MAX_SMID) ||
        (!drive->fast_cycle_mode && drive->num_block && max_smid >= drive->num_block)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s max_smid %d\n", "mpage_gc_init_para_update", (int)max_smid);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    if (!init_flag && max_smid == m->max_smid) return NO_ERROR;
    const xt_u32 used = (xt_u32)qlm_atomic_read(&m->total_smid);
    const xt_u32 want = (max_smid > used ? max_smid : used) + POOL_SPARE;
    // Stored before init_bitmap runs, since that function reads the bound back from the manager to
    // size the pool.
    __atomic_store_n(&m->max_smid, max_smid, __ATOMIC_RELAXED);
    if (!init_flag && m->pppbuff && want <= m->max_total_buffer) return NO_ERROR;
    const qlmError rc = init_bitmap(drive, m);
    if (rc != NO_ERROR) return rc;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s cap %llx max_smid %d total_smid %d buffers %d of %d bytes\n",
            "mpage_gc_init_para_update", (unsigned long long)target_cap, (int)max_smid, (int)used,
            (int)m->max_total_buffer, (int)(m->words_per_buff * sizeof(xt_u64)));
    return NO_ERROR;
}

// Hands out one bitmap buffer, filled with set_val: 0x00 makes all units valid, for a block about
// to be written, and 0xFF all invalid, for one the rebuild will mark. The caller owns the index
// until mpage_gc_free_buff. NO_BUF comes back if there is no pool or the wait ran out.
xt_u32 mpage_gc_get_buff(qlm_mul_drv *drive, xt_u8 set_val, xt_u32 init_stage)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !m->pppbuff) return NO_BUF;
    // 300,000 tries of 10 us are about 3 s, in which a block that ends can return its buffer. The
    // lock is dropped between tries, as mpage_gc_free_buff needs it to do so.
    for (xt_u32 tries = 0; tries < 300000; tries++) {
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->gc_buff_lock, &f);
        if (m->free_buf_cnt) {
            // The list is used from its end, so the buffer returned last goes out first. It still
            // holds the bits of its former block, which is why it is filled before the index is
            // passed on.
            const xt_u32 idx = m->free_buf_idx[--m->free_buf_cnt];
            memset(m->pppbuff[idx], set_val, m->words_per_buff * sizeof(xt_u64));
            linux_spin_unlock_irqrestore(&m->gc_buff_lock, f);
            return idx;
        }
        linux_spin_unlock_irqrestore(&m->gc_buff_lock, f);
        // Sleeping is allowed only when the caller says so through init_stage; otherwise the wait
        // is a busy one, for callers that may not be able to sleep.
        if (init_stage) qlm_usleep(10);
        else qlm_udelay(10);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s no free buffer of %d\n", "mpage_gc_get_buff", (int)m->max_total_buffer);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return NO_BUF;
}

// NO_BUF is accepted and ignored, so a block that had no bitmap can be released the same way as
// others. An index is to be returned once: on the list twice, it would give two blocks the same
// bits.
void mpage_gc_free_buff(qlm_mul_drv *drive, xt_u32 index)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || index == NO_BUF) return;
    if (index >= m->max_total_buffer) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "error index %d max idx %d\n", (int)index, (int)m->max_total_buffer);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return;
    }
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_buff_lock, &f);
    // The test keeps the push inside the array, which has room for max_total_buffer entries.
    if (m->free_buf_cnt < m->max_total_buffer) m->free_buf_idx[m->free_buf_cnt++] = index;
    linux_spin_unlock_irqrestore(&m->gc_buff_lock, f);
}

// Frees all buffers, handed out or not, without taking a lock, so the GC and the map-page writes
// must have ended before. The trim counts are freed even when no pool was ever set up.
void mpage_gc_free_pool(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (m) {
        delete stands(m, false);
        m->trim_stands = nullptr;
    }
    if (!m || !m->pppbuff) return;
    for (xt_u32 i = 0; i < m->max_total_buffer; i++) qlm_mfree(m->pppbuff[i]);
    qlm_mfree(m->pppbuff);
    qlm_mfree(m->free_buf_idx);
    m->pppbuff = nullptr;
    m->free_buf_idx = nullptr;
    m->free_buf_cnt = m->max_total_buffer = 0;
    // The blocks keep no index into a pool that is gone.
    for (xt_u32 b = 0; tbl(drive) && b < mim_mem_id_count(drive); b++) tbl(drive)->param_nps[b].sys_buf_idx = NO_BUF;
}

// Sets the count of pages standing on a trim-range unit and replaces an earlier count. One page or
// none needs no entry, because an absent unit already reads as having at most one.
void mpage_trim_unit_stands(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 unit, xt_u32 pages)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || pages < 2) return;
    if (stand_map *t = stands(m, true)) (*t)[unit_key(sbid, unit)] = pages;
}

// Marks the unit one map page points at as valid, and finds units that several pages share.
// Outside a rebuild rebuild_marked is null and just the bit changes.
qlmError mpage_mark_page_unit(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    // Marked already by another page: a trim-range unit the pages of its
    // range stand on, which stays valid until the last of them leaves it.
    auto *marked = static_cast<marked_map *>(m->rebuild_marked);
    if (marked && sbid != NO_LOC_SBID && sbid != 0 && range_ok(drive, sbid, offset)) {
        std::vector<xt_u64> &bits = (*marked)[sbid];
        // Made when the first page of a block shows up and sized like a pool buffer: one bit a
        // unit, rounded up to whole words.
        if (bits.empty()) bits.assign((2 * slc_size(drive) + WORD_BITS - 1) / WORD_BITS, 0);
        const xt_u64 bit = 1ull << (offset % WORD_BITS);
        if (bits[offset / WORD_BITS] & bit) {
            if (stand_map *t = stands(m, true)) {
                // The second page on a unit creates the entry with 2, one for itself and one for
                // the page that set the bit; later pages add 1. Four pages on a unit thus end at
                // 4, and leave_shared_unit lets the first three go before the fourth frees it.
                const auto [it, fresh] = t->try_emplace(unit_key(sbid, offset), 2u);
                if (!fresh) it->second++;
            }
        }
        bits[offset / WORD_BITS] |= bit;
    }
    const qlmError rc = mpage_update_bit_in_bit_map_no_lock(drive, sbid, offset, VALID_BIT);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    if (rc == ERROR_ASSERT) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    return rc;
}

// Ends the bookkeeping of a system block. The index comes as an argument and the block's own
// sys_buf_idx is not changed here, although mpage_gc_open_sys_blk takes a buffer only when it
// reads NO_BUF there. Share counts go as well, or the block's next use would inherit pages it
// never held.
void mpage_gc_release_sys_blk(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 sys_buf_idx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    if (stand_map *t = stands(m, false))
        std::erase_if(*t, [mem_id](const auto &e) { return (e.first >> 32) == mem_id; });
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    mpage_gc_free_buff(drive, sys_buf_idx);
    if (qlm_atomic_read(&m->total_smid) > 0) qlm_atomic_dec(&m->total_smid);
    // The band may open this block again: its registration must not take
    // it for the block that just ended.
    if (tbl(drive) && (xt_u32)qlm_atomic_read(&tbl(drive)->non_psafe.sys_pending_sb) == mem_id)
        qlm_atomic_set(&tbl(drive)->non_psafe.sys_pending_sb, (xt_32)SYS_NO_BLOCK);
    // A victim that has ended leaves the GC without work on it; keeping it would have the worker
    // read summaries of a block that may be reused. mpage_gc_clean_up can wait for reads and
    // writes, so this function may sleep.
    if (victim(m) == mem_id) mpage_gc_clean_up(drive);
}

// Gives a newly opened system block its bitmap. If it already has one the call only wakes the
// worker, so repeated calls do not take a second buffer.
void mpage_gc_open_sys_blk(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 first_slot)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !valid_blk(drive, sbid)) return;
    mim_param_not_power_safe_t &nps = tbl(drive)->param_nps[sbid];
    if (nps.sys_buf_idx != NO_BUF) {
        mpage_gc_wake(drive);
        return;
    }
    // All bits start valid, even for units not written yet. Each unit thus adds to r_space exactly
    // once, when it is invalidated, and r_space reaches 2 * size only when nothing in the block is
    // in use.
    nps.sys_buf_idx = mpage_gc_get_buff(drive, 0x00, 0);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &f);
    // Slots before first_slot will hold no map page, so nothing would invalidate them later. With
    // first_slot 3, units 0 to 5 are given up now and r_space starts at 6; without this the block
    // could never be counted as free.
    for (xt_u32 u = 0; u < 2 * first_slot; u++) (void)mpage_update_bit_in_bit_map_no_lock(drive, sbid, u, INVALID_BIT);
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, f);
    mpage_gc_wake(drive);
}

// Takes in a system block found at start-up that has no bitmap yet, and counts it in total_smid.
// It must run before mpage_rebuild_bitmap_and_free_space, which skips blocks without a buffer.
void mpage_gc_adopt_sys_blk(qlm_mul_drv *drive, xt_u32 sbid)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !valid_blk(drive, sbid)) return;
    mim_param_not_power_safe_t &nps = tbl(drive)->param_nps[sbid];
    if (nps.sys_buf_idx != NO_BUF) return;
    // All units invalid until the rebuild marks those the map points at,
    // as for the blocks the table loaded.
    qlm_atomic_inc(&m->total_smid);
    // Slots up to the append point count as committed, since no write of this run will complete
    // for them.
    qlm_atomic_set(&nps.commited_wr_count, qlm_atomic_read(&nps.append_point));
    nps.sys_buf_idx = mpage_gc_get_buff(drive, 0xFF, 1);
    // Both counters begin at zero although all bits are set: the rebuild adds the marked units to
    // c_space and then computes r_space from it.
    qlm_atomic64_set(&nps.r_space, 0);
    qlm_atomic64_set(&nps.c_space, 0);
}

// ---------------------------------------------------------------------------
// The worker.
// ---------------------------------------------------------------------------

void mpage_gc_set_state(qlm_mul_drv *drive, xt_u32 state)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    m->gc_state = state;
    if (qlm_atomic_read(&m->gc_print_lev) == 3)
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "set state %d\n", (int)state);
}

void mpage_gc_wake(qlm_mul_drv *drive) { mpage_thread_wake_up(gc_worker(drive)); }

namespace {

// Wait condition for mpage_gc_startup. Besides the end of the rebuild it accepts a stop, a frozen
// or removed drive and a thread asked to end or park, so the worker cannot hang on a rebuild that
// will not finish.
int rebuild_reached(void *arg)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(arg);
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    return mpage_rebuild_ended(m) || gsd(m) || qlm_drive_frozen(d) || sr(d) ||
           linux_kthread_should_stop() || qlm_atomic_read(&w->thread->state) == QLM_THRD_PARKING;
}

// Nothing to collect was found and no system block ended since.
bool no_victim(mpage_mgr_t *m) { return qlm_atomic_read(&m->gc_no_victim) == qlm_atomic_read(&m->gc_seal_seq) + 1; }

// The device function answers whether its table is empty of sealed blocks, so 0 means that at
// least one is listed.
bool sbt_has_sealed(qlm_mul_drv *d) { return is_sbt_sealed_blk_empty(dev_of(d)) == 0; }

// Whether the read step runs: the band uses its allowed blocks, or the
// device layer lists a system block for refresh.
bool gc_needed(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // Reaching the bound is enough: with a bound of 43 the GC starts at block 43. need_exit uses
    // the opposite test, so a stop does not end a worker that this line would still put to work.
    if ((xt_u32)qlm_atomic_read(&m->total_smid) >= __atomic_load_n(&m->max_smid, __ATOMIC_RELAXED)) return true;
    // A victim that came from the device layer's table is finished even if the count of blocks has
    // meanwhile dropped below the bound.
    const xt_u32 v = victim(m);
    return (v != MPAGE_NO_SBID && blk_is_in_sbt(dev_of(d), v)) || sbt_has_sealed(d);
}

// The first summary buffer waiting on gc_sumry, taken off it (null: none).
qlm_mpage_sumry_t *take_sumry(mpage_mgr_t *m)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    qlm_mpage_sumry_t *psum = nullptr;
    // Unlinking and the count in total_done happen under the same lock that the completion holds
    // when it queues. The buffer then belongs to the caller, who frees it with qlm_vfree.
    if (!qlm_list_empty(&m->gc_sumry.llh)) {
        psum = qlm_list_entry(m->gc_sumry.llh.next, qlm_mpage_sumry_t, mem.fls_list);
        qlm_list_del_init(&psum->mem.fls_list);
        qlm_atomic64_inc(&m->gc_sumry.total_done);
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return psum;
}

bool lists_empty(mpage_mgr_t *m)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const bool e = qlm_list_empty(&m->gc_flush.llh) && qlm_list_empty(&m->gc_sumry.llh);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return e;
}

// Decides whether the worker has anything to do; the order of the tests is the priority. It only
// reads state, so both the thread's pass and the wait condition can call it.
bool mpage_gc_thrd_should_sleep(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // Comes before the test of is_gsd, so a held worker stays still even during a stop. A recount
    // of trim ranges has every summary queued on gc_sumry, the list this worker would otherwise
    // empty.
    if (qlm_atomic_read(&m->stop_thrd) || qlm_atomic_read(&m->is_valid_trim_range_count)) return true;
    // During a stop the worker keeps turning until need_exit lets it go; asleep, it would not
    // notice that the flush worker had ended.
    if (gsd(m)) return false;
    if (qlm_se_running(d)) return true;
    if (qlm_atomic_read(&m->tot_dum_fls) > 0 || !lists_empty(m)) return false;
    // A victim whose summaries are all read has its deallocation to come;
    // the completion of its last GC write wakes the worker for it.
    if (has_victim(m) && m->gc_rd_all_sumry_issued) return qlm_atomic_read(&m->tot_gc_pend_wr) > 0;
    // Nothing to collect: no victim could be found since the last block
    // ended (the end of a block wakes the worker).
    if (no_victim(m)) return true;
    return !gc_needed(d, m);
}

bool gc_flush_empty(mpage_mgr_t *m)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const bool e = qlm_list_empty(&m->gc_flush.llh);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return e;
}

// Says whether the worker leaves its loop for good. Outside a stop only a frozen or removed drive,
// or a missing flush worker, ends it.
bool need_exit(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // A start time of 0 means the clock has not been set, and the 15 s bound does not apply yet.
    const xt_u64 t0 = (xt_u64)qlm_atomic64_read(&m->gsd_start_time);
    if (gsd(m) && t0 && qlm_gettimeus() - t0 > GSD_GC_LIMIT_US) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s force exit mpage gc because too slow\n", "mpage_gc_need_exit");
        return true;
    }
    if (sr(d) || qlm_drive_frozen(d)) return true;
    mpage_worker_ctx_t *fw = mpage_flush_worker(d);
    if (!fw) return true;
    if (!gsd(m)) return false;
    if (qlm_se_running(d)) return true;
    const bool flush_done = qlm_atomic_read(&fw->thread->state) == QLM_THRD_STOPPED;
    // The stop ends the worker once the band is back within its blocks, or
    // when there is nothing it could collect; but not while pages wait on
    // its own list or its writes are in flight (a failed one puts its pages
    // back there): they would stay dirty. The stop's time bound ends a
    // worker that cannot write them.
    if (!flush_done || !gc_flush_empty(m) || qlm_atomic_read(&m->tot_gc_pend_wr)) return false;
    // Strictly below the bound: at a bound of 43 the worker may leave with 42 blocks. Otherwise it
    // leaves only if the last search failed, no block ended since, and no victim or queued work
    // remains.
    return (xt_u32)qlm_atomic_read(&m->total_smid) < __atomic_load_n(&m->max_smid, __ATOMIC_RELAXED) ||
           (no_victim(m) && !has_victim(m) && lists_empty(m));
}

void reset_ll(mpage_ll_t *l, xt_u32 sbid)
{
    mpage_ll_init(l);
    l->sbid = sbid;
}

// The summary reads of block `sbid` start over from its first summary; the
// caller holds ll_lock.
void start_sumry_reads(mpage_mgr_t *m, xt_u32 sbid)
{
    // Two cursors run side by side. gc_sumry.offset is the slot of the next summary, first at
    // SUMRY_DATA_SLOTS behind its data; start_offset is the first unit that summary describes and
    // counts half slots. They must be reset together.
    reset_ll(&m->gc_sumry, sbid);
    m->gc_sumry.offset = SUMRY_DATA_SLOTS;
    m->start_offset = 0;
    m->gc_rd_all_sumry_issued = 0;
}

// Chooses the victim and starts its summary reads over.
bool mpage_gc_select_candidate(qlm_mul_drv *d, mpage_mgr_t *m)
{
    mpage_gc_set_state(d, MP_GC_FIND_MAX_FREE_SBID);
    // A block that ends while the search runs makes it worth another.
    const xt_32 seen = qlm_atomic_read(&m->gc_seal_seq);
    const xt_u8 dev = dev_of(d);
    // The device layer's request goes first. If it lists nothing usable, the sealed system block
    // with the fewest pages to move is taken.
    xt_u32 v = sbt_peek(dev);
    bool from_table = false;
    if (v != MPAGE_NO_SBID) {
        // The device layer's table may list user blocks too: only a sealed
        // system block is this worker's to collect.
        if (valid_blk(d, v) && tbl(d)->ps.param[v].stream == MIM_SYS_STREAM &&
            tbl(d)->ps.param[v].state == MIM_SEALED_MEM_ID) {
            from_table = true;
        } else {
            rvn_log(dev, BLK_MAP, PL_LOG, "%s stream %d state %d\n", "mpage_gc_select_candidate",
                    valid_blk(d, v) ? (int)tbl(d)->ps.param[v].stream : -1,
                    valid_blk(d, v) ? (int)tbl(d)->ps.param[v].state : -1);
            v = MPAGE_NO_SBID;
        }
    }
    if (v == MPAGE_NO_SBID) v = mpage_gc_get_blk_with_less_mov_num(d);
    if (v == MPAGE_NO_SBID) {
        // Stores the sequence read before the search, plus 1. With gc_seal_seq 7 this stores 8,
        // and no_victim holds until a block ends and the sequence becomes 8, which would need a 9.
        // Zero is thus free to mean "no failed search".
        qlm_atomic_set(&m->gc_no_victim, seen + 1);
        return false;
    }
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    start_sumry_reads(m, v);
    // Pages still queued from before must not be unlinked by a list reset, so in that case only
    // the block number changes. Both lists and the cursors move to the new victim in one locked
    // section.
    if (qlm_list_empty(&m->gc_flush.llh)) reset_ll(&m->gc_flush, v);
    m->gc_flush.sbid = v;
    m->gc_flush.offset = 0;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    m->start_gc_time = qlm_gettimeus();
    m->mgc_throttle_time = 0;
    mim_param_not_power_safe_t &nps = tbl(d)->param_nps[v];
    if (from_table) mpage_debug_print(d, 1707);
    rvn_log(dev, BLK_MAP, PL_ACT,
            "mpage gc candi %d, free space %llx offset %x, total system blk %d seq %d, real_sys_move_num: %d, open blk "
            "%d, 2k offset %x\n",
            (int)v, (unsigned long long)qlm_atomic64_read(&nps.r_space), SUMRY_DATA_SLOTS,
            (int)qlm_atomic_read(&m->total_smid), (int)tbl(d)->ps.param[v].open_sequence_number,
            (int)qlm_atomic_read(&nps.sys_real_move_num), (int)open_blk(d),
            open_blk(d) ? 2 * (xt_u32)qlm_atomic_read(&tbl(d)->param_nps[open_blk(d)].append_point) : 0);
    return true;
}

// Issues the reads of the victim's summaries not yet read: 0, 1 (too many
// reads in flight: later), or ERROR_ASSERT.
qlmError mpage_gc_rd_valid_sumry(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // Works on gc_sumry.sbid and not on the victim, so mpage_gc_rd_all_valid_sumry can use it for
    // any block. The cursors live in the manager: a call that returns 1 stops in the middle, and
    // the next one continues at the same summary.
    const xt_u32 v = m->gc_sumry.sbid;
    mim_param_not_power_safe_t &nps = tbl(d)->param_nps[v];
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&nps.append_point), size = (xt_u32)qlm_atomic_read(&nps.size);
    const xt_u32 w = 2 * ap;
    if (qlm_atomic_read(&m->tot_pend_rd) >= MPAGE_GC_MAX_RD) return (qlmError)1;
    if (m->gc_sumry.offset == SUMRY_DATA_SLOTS) mpage_gc_set_state(d, MP_GC_RD_ALL_SUMRY);
    qlmError rc = NO_ERROR;
    while (m->start_offset < w) {
        if (qlm_drive_frozen(d)) {
            m->gc_rd_all_sumry_issued = 0;
            return ERROR_ASSERT;
        }
        if (m->gc_sumry.offset >= ap) {
            // The sections past the append point are not written.
            m->start_offset = w;
            break;
        }
        if (qlm_atomic_read(&m->tot_pend_rd) >= MPAGE_GC_MAX_RD) return (qlmError)1;
        const xt_u32 slot = m->gc_sumry.offset;
        // A full section reports SUMRY_ENTRIES; the last one gets only the units left below the
        // append point. If a section were 10 slots and the append point 25, then w is 50, and the
        // section starting at unit 40 has 50 - 40 = 10 units.
        const xt_u32 section = w > m->start_offset + 2 * SUMRY_SECTION_SLOTS ? SUMRY_ENTRIES : w - m->start_offset;
        mentry at{};
        at.pba = rvn_get_sys_pba(dev_of(d), v, slot) & PBA_NONE;
        if (at.pba == PBA_NONE) return QLM_BLK_ASSERT(d, ASSERT_ID);
        m_pg_rd_cb_cntx_t *c = mpage_rd_cntx_setup(d, at, nullptr, MPAGE_READ_SUMRY);
        if (!c) return QLM_BLK_ASSERT(d, ASSERT_ID);
        c->sbid = v;
        c->offset = slot;
        c->start_offset = m->start_offset;
        c->section_size = (xt_32)section;
        rvn_log(dev_of(d), BLK_MAP, (xt_u32)qlm_atomic_read(&m->gc_print_lev),
                "%s pba %llx, sbid %d offset %x start offset %x\n", "mpage_gc_rd_sumry", (unsigned long long)at.pba,
                (int)v, slot, m->start_offset);
        void *args[2] = {nullptr, c};
        rc = mpage_read(d, at, args, MPAGE_READ_SUMRY);
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
        if (rc != NO_ERROR) return (qlmError)1;   // not taken: tried again next pass
        // Advanced only after the read was accepted, so a refused read is issued again for the
        // same section. The steps match: one section of slots is twice as many units.
        m->start_offset += 2 * SUMRY_SECTION_SLOTS;
        m->gc_sumry.offset += SUMRY_SECTION_SLOTS;
        // The last section of a block may be shorter, and its summary then lies in the block's
        // final slot. With sections of 10 slots and a size of 25, the summaries are in slots 9, 19
        // and, instead of 29, slot 24.
        if (m->gc_sumry.offset >= size) m->gc_sumry.offset = size - 1;
        if (slot == size - 1) {
            m->start_offset = w;
            break;
        }
    }
    // Says that all reads were issued, not that they completed. The deallocation therefore also
    // tests tot_pend_gc_rd and the lists.
    m->gc_rd_all_sumry_issued = 1;
    return rc;
}

// Waits until the GC's summary reads have completed.
void wait_gc_reads(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // Waits up to 60 s for tot_pend_gc_rd to reach zero. The completion lowers that count after it
    // has queued its summary, so after the wait the lists are complete. A frozen or removed drive
    // ends the wait early; a timeout starts the hang detection.
    struct Arg {
        qlm_mul_drv *d;
    } a{d};
    auto cond = [](void *p) -> int {
        qlm_mul_drv *dd = static_cast<Arg *>(p)->d;
        return !qlm_atomic_read(&dd->mpage_mgr->tot_pend_gc_rd) || qlm_drive_frozen(dd) ||
               qlm_atomic_read(&dd->surprising_remove);
    };
    if (!qlm_thread_wait_event_timeout_us(&m->pg_in_wait, cond, &a, RD_WAIT_US)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, line: %d\n", "mpage_gc_wait_read", 1);
        qlm_hw_hang_do_detection(d);
    }
}

// One read step of the worker: choose a victim if there is none, issue summary reads, wait for
// them, and process a single summary. Taking one at a time lets mpage_gc_write empty the flush
// list between summaries. Only ERROR_ASSERT gets out; "try later" becomes NO_ERROR.
qlmError mpage_gc_read(qlm_mul_drv *d, mpage_mgr_t *m)
{
    if (!has_victim(m)) {
        // Without a victim, summaries still queued belong to an earlier block. A new choice would
        // reset gc_sumry and lose them, so none is made until they are taken.
        if (qlm_atomic64_read(&m->gc_sumry.total_pending) != qlm_atomic64_read(&m->gc_sumry.total_done) &&
            !qlm_list_empty(&m->gc_sumry.llh))
            return NO_ERROR;
        if (!mpage_gc_select_candidate(d, m)) return NO_ERROR;
    }
    qlmError rc = mpage_gc_rd_valid_sumry(d, m);
    if (rc == ERROR_ASSERT) return rc;
    wait_gc_reads(d, m);
    qlm_mpage_sumry_t *psum = take_sumry(m);
    rc = NO_ERROR;
    if (psum) {
        m->mgc_proc_time = qlm_gettimeus();
        // Uses the block recorded in the summary when it was read, not the current victim, which
        // can have changed since.
        rc = mpage_gc_process_sumry(d, psum, psum->mem.sbid);
        qlm_vfree(psum);
        m->mgc_proc_time = 0;
        // Processing freed time for completions, so reads that found too many in flight before may
        // be accepted now.
        if (rc != ERROR_ASSERT && !m->gc_rd_all_sumry_issued) rc = mpage_gc_rd_valid_sumry(d, m);
    }
    if (qlm_gettimeus() - m->mgc_sche_time > YIELD_US) {
        qlm_schedule();
        m->mgc_sche_time = qlm_gettimeus();
    }
    return rc == ERROR_ASSERT ? rc : NO_ERROR;
}

// Writes queued pages two at a time, up to MPAGE_GC_MAX_PAIRS pairs, and then returns so that the
// worker can look at its other duties. An odd last page goes out with a null partner.
qlmError mpage_gc_write(qlm_mul_drv *d, mpage_mgr_t *m)
{
    if (gc_flush_empty(m)) return NO_ERROR;
    mpage_gc_set_state(d, MP_GC_WRITE_CHUNK);
    for (xt_u32 pairs = 0; pairs < MPAGE_GC_MAX_PAIRS; pairs++) {
        qlm_mpage *pages[2] = {mpage_get_next_mpage(d, &m->gc_flush), nullptr};
        if (!pages[0]) {
            mpage_gc_set_state(d, MP_GC_LL_IS_EMPTY);
            break;
        }
        // Counted when the page leaves the list, before the write is known to have started;
        // tot_gc_mpage_add is the matching count on entry.
        qlm_atomic_inc(&m->tot_gc_mpage_done);
        pages[1] = mpage_get_next_mpage(d, &m->gc_flush);
        if (pages[1]) qlm_atomic_inc(&m->tot_gc_mpage_done);
        const qlmError rc = mpage_flush(d, pages, &m->gc_flush, MPAGE_GC_FLUSH);
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
        // A missing second page means the list ran empty. Other refusals are not fatal: the step
        // ends here and a later pass tries again.
        if (rc != NO_ERROR || !pages[1]) break;
    }
    return NO_ERROR;
}

// Gives the victim back, the last step of a collection. All reads must be issued and completed,
// both lists empty, no GC write in flight and each page added to the GC list accounted as done;
// otherwise it returns at once and a later pass tests again.
qlmError mpage_background_deallocate(qlm_mul_drv *d, mpage_mgr_t *m)
{
    if (!has_victim(m) || !m->gc_rd_all_sumry_issued || qlm_atomic_read(&m->tot_pend_gc_rd) ||
        qlm_atomic_read(&m->tot_gc_pend_wr) || !lists_empty(m) ||
        qlm_atomic64_read(&m->gc_flush.total_add) != qlm_atomic64_read(&m->gc_flush.total_done))
        return NO_ERROR;
    const xt_u32 v = victim(m);
    mim_param_not_power_safe_t &nps = tbl(d)->param_nps[v];
    // The full size counts, not just the written part: a block of 128 slots must show 256 released
    // units. Any lower number means that a map page may still have its only copy there.
    const xt_u64 units = 2ull * (xt_u32)qlm_atomic_read(&nps.size);
    // Map-page writes of the flush worker that release units of the victim
    // may still be in flight.
    const xt_u64 t0 = qlm_gettimeus();
    while ((xt_u64)qlm_atomic64_read(&nps.r_space) != units && qlm_gettimeus() - t0 < DEALLOC_WAIT_US &&
           !qlm_drive_frozen(d) && !sr(d))
        qlm_usleep(100);
    const xt_u64 freed = (xt_u64)qlm_atomic64_read(&nps.r_space);
    if (freed == units) {
        const xt_u64 ms = (qlm_gettimeus() - m->start_gc_time) / 1000;
        const qlmError rc = mim_deallocate_blk(d, v);
        qlm_atomic_inc(&m->gc_dealloc_cnt);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT,
                "dealloc sys sbid %d, free space %llx, size %x total time %d msec, throttle time %u us tot sys blk %d\n",
                (int)v, (unsigned long long)freed, (xt_u32)units, (int)ms, (unsigned)m->mgc_throttle_time,
                (int)qlm_atomic_read(&m->total_smid));
        // The victim is read again because the block's release can already have cleared it through
        // mpage_gc_release_sys_blk. Cleaning up without the test could drop a different victim
        // chosen meanwhile.
        if (victim(m) == v) mpage_gc_clean_up(d);
        return rc == ERROR_ASSERT ? rc : NO_ERROR;
    }
    if (qlm_drive_frozen(d) || sr(d)) return assert_rc(d);
    rvn_log(dev_of(d), BLK_MAP, PL_ERR,
            "error try to deallocate sbid %d but free space does not match,2k size %x, free space %llx\n", (int)v,
            (xt_u32)units, (unsigned long long)freed);
    // Not freeing is deliberate: after 10 s units are still counted as valid, and giving the block
    // back could destroy current map pages. The state is printed and an assertion raised instead.
    mpage_debug_print(d, 1731);
    (void)QLM_BLK_ASSERT(d, ASSERT_ID);
    return assert_rc(d);
}

}  // namespace

// Queues a page for the GC to rewrite, which moves it out of block sbid. The locks nest as zone,
// then ll_lock, and code here must keep that order. An extended page arrives with a reference
// taken by the caller, and this function drops it in every outcome.
qlmError _mpage_gc_add_flush_ll(qlm_mul_drv *d, qlm_mpage *p, xt_u32 sbid, xt_u32 offset)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 zone = p->header.zone_index;
    unsigned long zf = 0, f = 0;
    qlmError rc = NO_ERROR;
    zlock(d, zone, &zf);
    if (p->header.MAGIC_NUM != MPAGE_HEADER_MAGIC) {
        rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    } else if ((p->header.sbid == sbid && p->header.offset == offset) ||
               mpage_get_bit_map_status(d, sbid, offset) == VALID_BIT) {
        // Reached only if the page still has its copy at this unit, or the unit is still marked
        // valid. A page rewritten since the summary was read is skipped, since its new copy is
        // elsewhere.
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        bool add = true;
        if (p->header.is_dirty) {
            const xt_u32 idx = p->header.index;
            if (idx >= nlists(d)) {
                // Already on the GC list (or the start-up's): written from there.
                add = false;
            } else {
                mpage_gc_set_state(d, MP_GC_REMOVE_FROM_MPAGE_FLUSH_LL);
                mpage_ll_t *l = &m->flush[idx];
                if (qlm_list_empty(&l->llh)) {
                    // The lock is opened for the log and the assertion and taken again afterwards,
                    // because the common path below unlocks it.
                    linux_spin_unlock_irqrestore(&m->ll_lock, f);
                    rvn_log(dev_of(d), BLK_MAP, PL_ERR,
                            "%s error ll empty total added %d done %d, pending %d, next %p, prev %p\n",
                            "_mpage_gc_add_flush_ll", (int)qlm_atomic64_read(&l->total_add),
                            (int)qlm_atomic64_read(&l->total_done), (int)qlm_atomic64_read(&l->total_pending),
                            static_cast<void *>(l->llh.next), static_cast<void *>(l->llh.prev));
                    rc = QLM_BLK_ASSERT(d, ASSERT_ID);
                    linux_spin_lock_irqsave(&m->ll_lock, &f);
                    add = false;
                } else {
                    // The user list no longer waits for it: the GC writes it.
                    qlm_list_del_init(&p->tail.fls_list);
                    qlm_atomic64_inc(&l->total_done);
                    qlm_atomic64_inc(&l->tot_don_mp_gc);
                }
            }
        }
        // The GC list serves one block at a time. An unclaimed list is reset and takes this block;
        // one held for another block refuses the page, and the error is reported after ll_lock is
        // released.
        const xt_u32 held = m->gc_flush.sbid;
        if (add && held != sbid) {
            if (held == MPAGE_NO_SBID) {
                mpage_gc_set_state(d, MP_GC_CLEAN_UP_MPAGE_LL);
                reset_ll(&m->gc_flush, sbid);
            } else {
                add = false;
                rc = ERROR_ASSERT;
            }
        }
        if (add) {
            mpage_gc_set_state(d, MP_GC_ADD_FLUSH_LL);
            qlm_list_add_tail(&p->tail.fls_list, &m->gc_flush.llh);
            qlm_atomic_inc(&m->tot_gc_mpage_add);
            qlm_atomic64_inc(&m->gc_flush.total_add);
            // A clean page becomes dirty here although its content did not change; that is what
            // gets it written to a new place.
            p->header.is_dirty = 1;
            qlm_atomic_inc(&m->gc_fls_credit);
            // User lists are numbered 0 to nlists - 1, so this number names none of them. A later
            // call sees idx >= nlists and leaves the page where it is instead of linking it twice.
            p->header.index = nlists(d) & 0xFF;
        }
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        if (rc == ERROR_ASSERT) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s GC list of blk %d, victim %d\n", "_mpage_gc_add_flush_ll",
                    (int)held, (int)sbid);
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        }
    }
    // Pairs with inc_ref_cnt in mpage_gc_lookup_and_add and is skipped under the same condition,
    // so the two conditions must change together.
    if (d->fmap_size != 1 && !is_primary_mpage(p)) (void)dec_ref_cnt(d, p, 0);
    zunlock(d, zone, &zf);
    return rc;
}

namespace {

// Turns one summary entry into a queued page. The summary tells which page was written to the unit
// at that time; the lookups below find out whether that page still exists, and
// _mpage_gc_add_flush_ll whether it is still there.
qlmError mpage_gc_lookup_and_add(qlm_mul_drv *d, xt_u32 sbid, xt_u32 i, qlm_mpage_sumry_t *psum)
{
    mpage_gc_set_state(d, MP_GC_RD_VALID_DATA);
    const m_pg_sumry e = psum->entry[i];
    // Entry i describes the i-th unit of the section: with a section starting at unit 160, entry 5
    // is unit 165.
    const xt_u32 unit = psum->mem.start_two_kb_offset + i;
    const xt_u32 primary = d->fmap_size != 1 && e.type == FLX_MPAGE ? 1 : 0;
    if (!d->l2pmap_ctx || e.zone_index >= d->l2pmap_ctx->valid_zone_num) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: during mpage GC: <%d, 0x%llx, %d> %p offset %x\n",
                "mpage_gc_lookup_and_add", (int)e.zone_index, (unsigned long long)e.LBA_start, (int)e.size, nullptr, 0);
        return NO_ERROR;
    }
    // A page moved out of memory whose copy is this unit comes back to be
    // moved: the victim would take its only copy with it.
    const qlmError in = mpage_page_in_at(d, e.zone_index, e.LBA_start, sbid, unit);
    if (in != NO_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: map page <%d, 0x%llx> not read back for GC (%d)\n",
                "mpage_gc_lookup_and_add", (int)e.zone_index, (unsigned long long)e.LBA_start, (int)in);
        return in == ERROR_ASSERT || in == ERROR_DEVICE_GONE ? in : QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    unsigned long zf = 0;
    zlock(d, e.zone_index, &zf);
    qlm_mpage *p = get_mpage(d, e.zone_index, e.LBA_start, primary);
    // The page no longer exists or has given up its location, so there is nothing to move. The
    // entry is merely out of date, and this is no error.
    if (!p || p->header.sbid == NO_LOC_SBID) {
        zunlock(d, e.zone_index, &zf);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: during mpage GC: <%d, 0x%llx, %d> %p offset %x\n",
                "mpage_gc_lookup_and_add", (int)e.zone_index, (unsigned long long)e.LBA_start, (int)e.size,
                static_cast<void *>(p), p ? (xt_u32)p->header.offset : 0u);
        return NO_ERROR;
    }
    // The lookup returned a page with another identity. Moving it would leave the right one in the
    // victim, so the GC stops here.
    if (p->header.LBA_start != e.LBA_start || p->header.zone_index != e.zone_index) {
        zunlock(d, e.zone_index, &zf);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR,
                "%s error mpage->header.LBA_start %x psum->entry[i].LBA_start %d mpage->header.zone_index %d "
                "psum->entry[i].zone_index %d\n",
                "mpage_gc_lookup_and_add", (xt_u32)p->header.LBA_start, (int)e.LBA_start, (int)p->header.zone_index,
                (int)e.zone_index);
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    // The page leaves the zone lock in hand: a reference keeps an extended
    // page from being released meanwhile.
    if (d->fmap_size != 1 && !is_primary_mpage(p) && inc_ref_cnt(d, p) != NO_ERROR) {
        zunlock(d, e.zone_index, &zf);
        return assert_rc(d);
    }
    const bool pending = p->header.is_pg_in_pending;
    zunlock(d, e.zone_index, &zf);
    if (pending) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s page-in pending <%d, %x>\n", "mpage_gc_lookup_and_add",
                (int)e.zone_index, (xt_u32)e.LBA_start);
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    return _mpage_gc_add_flush_ll(d, p, sbid, unit);
}

}  // namespace

// Wait condition with a side effect: it publishes the decision in need_wake_up and is_sleeping.
// wait_mpage_sleep polls is_sleeping, so another thread learns from this function that the worker
// is at rest. A frozen or removed drive and a thread told to end or park also end the sleep.
int mpage_gc_thrd_slp_wakeup_cond_func(mpage_worker_ctx_t *w)
{
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    if (mpage_gc_thrd_should_sleep(d, m)) {
        qlm_atomic_set(&w->need_wake_up, 0);
        qlm_atomic_set(&w->is_sleeping, 1);
    } else {
        qlm_atomic_set(&w->need_wake_up, 1);
        qlm_atomic_set(&w->is_sleeping, 0);
    }
    return qlm_atomic_read(&w->need_wake_up) || qlm_drive_frozen(d) || sr(d) || linux_kthread_should_stop() ||
           qlm_atomic_read(&w->thread->state) == QLM_THRD_PARKING;
}

// Runs before the worker's first pass and waits up to one hour for the rebuild. Its wait condition
// also gives way to a stop or a lost drive, so reaching the end does not prove that the rebuild
// completed.
qlmError mpage_gc_startup(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    // The bitmaps count from the map the start-up rebuilt: the worker waits
    // for the rebuild's flush.
    if (!qlm_thread_wait_event_timeout_us(&m->init_wait, rebuild_reached, w, 3600000000ull)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, line: %d\n", "mpage_gc_startup", 1);
        qlm_hw_hang_do_detection(d);
    }
    (void)mpage_wait_read_done(d);
    m->mgc_sche_time = qlm_gettimeus();
    // From here on each valid mark adds to c_space. The release store pairs with the acquire load
    // in the bit update, and it comes after the outstanding reads are done, so none of them is
    // counted under the new rule.
    __atomic_store_n(&m->init_state, (xt_u32)MP_INIT_DONE, __ATOMIC_RELEASE);
    linux_wake_up_interruptible(&m->init_wait);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s done\n", "mpage_gc_startup");
    return NO_ERROR;
}

bool mpage_gc_need_exit(qlm_mul_drv *drive) { return drive->mpage_mgr && need_exit(drive, drive->mpage_mgr); }

// One pass of the worker; the loop around it calls again until GSD_EXIT comes back. The order
// matters: leaving is tested first, sleeping next, and then read, write and deallocate follow the
// way a page takes. ERROR_ASSERT from any step ends the pass.
qlmError mpage_gc_thread(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    if (need_exit(d, m)) {
        // Summaries still queued would leak once the worker is gone, so they are freed after its
        // reads and writes have ended.
        mpage_gsd_gc_cleanup(d);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT,
                "exit %s, gsd %d, se %d total sblk %d max sblk %d tot free blk %d retire blk %u\n", "mpage_gc_thread",
                (int)gsd(m), (int)qlm_se_running(d), (int)qlm_atomic_read(&m->total_smid), (int)m->max_smid,
                tbl(d) ? (int)qlm_atomic_read(&tbl(d)->ps.total_free_mem_id) : 0,
                tbl(d) ? (unsigned)qlm_atomic_read(&tbl(d)->non_psafe.total_retire_block) : 0u);
        m->gc_exit_done = 1;
        return static_cast<qlmError>(GSD_EXIT);
    }
    (void)mpage_dr_dummy_flush(d);
    if (mpage_gc_thrd_should_sleep(d, m)) {
        // Two flush triggers are in use: this one while the GC sleeps, and
        // mpage_gc_on_flush_trigger while it works. The second is set again as soon as the sleep
        // ends, whatever ended it.
        qlm_atomic_set(&m->mpg_fls_trig, m->mpage_flush_trigger);
        const qlmError r = mpage_thread_sleep_and_wakeup(w);
        qlm_atomic_set(&m->mpg_fls_trig, m->mpage_gc_on_flush_trigger);
        m->mgc_proc_time = 0;
        return r == static_cast<qlmError>(FM_NEED_EXIT_THREAD) ? static_cast<qlmError>(GSD_EXIT) : NO_ERROR;
    }
    m->mgc_proc_time = 0;
    qlmError rc = NO_ERROR;
    // Only reading depends on the need. Writing and deallocation below run in any case, so pages
    // already queued and a victim already read are finished.
    if (gc_needed(d, m)) rc = mpage_gc_read(d, m);
    if (rc == ERROR_ASSERT) return rc;
    rc = mpage_gc_write(d, m);
    if (rc == ERROR_ASSERT) return rc;
    rc = mpage_background_deallocate(d, m);
    // The stop does not wait for a worker that finds nothing to do.
    if (gsd(m) && !has_victim(m) && lists_empty(m)) qlm_usleep(100);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? ERROR_ASSERT : NO_ERROR;
}

// Scans the table for the sealed system block with the fewest map pages to move, the cheapest to
// collect. Open blocks are left out, as they still take writes. MPAGE_NO_SBID means that none
// qualifies.
xt_u32 mpage_gc_get_blk_with_less_mov_num(qlm_mul_drv *drive)
{
    if (!tbl(drive)) return MPAGE_NO_SBID;
    xt_u32 best = MPAGE_NO_SBID;
    xt_32 best_n = 0;
    for (xt_u32 b = 2; b <= blk_limit(drive) && valid_blk(drive, b); b++) {
        const mim_param_t &p = tbl(drive)->ps.param[b];
        const mim_param_not_power_safe_t &nps = tbl(drive)->param_nps[b];
        if (p.stream != MIM_SYS_STREAM || p.state != MIM_SEALED_MEM_ID || !qlm_atomic_read(&nps.size)) continue;
        const xt_32 n = qlm_atomic_read(&nps.sys_real_move_num);
        // Strictly less, so the lowest block number wins a tie: counts of 5, 3 and 3 in blocks 2,
        // 3 and 4 choose block 3. The first candidate is taken whatever its count.
        if (best == MPAGE_NO_SBID || n < best_n) {
            best = b;
            best_n = n;
        }
    }
    return best;
}

// Completion of a summary read. It checks the tag, records where the summary came from, and either
// queues the buffer for the worker or drops it. It must not wait, so pages are looked up later in
// mpage_gc_process_sumry.
qlmError mpage_read_sumry_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<m_pg_rd_cb_cntx_t *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    auto *psum = static_cast<qlm_mpage_sumry_t *>(c->buff);
    qlmError rc = NO_ERROR;
    qlm_atomic64_inc(&d->mpage_cmpl);
    if (status == ERROR_MEDIA_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s, media error PBA: 0x%llx\n", "mpage_read_sumry_cb",
                (unsigned long long)c->input_pba.pba);
    }
    const bool gone = status == ERROR_WRITE_CMPL_GONE || status == ERROR_DEVICE_GONE;
    const xt_u64 tag = tag_of(psum);
    // The tag decides whether the buffer is a summary. A media error alone is only logged, and the
    // content is still judged by its tag; for a lost drive the check is skipped, as the buffer may
    // not have been filled.
    if (!gone && tag != SUMRY_HEADER_MAGIC && tag != LST_SUMRY_HEADER_MAGIC) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "err header %llx, pba %x, blk %d, offset %x start offset %x\n",
                (unsigned long long)tag, (xt_u32)c->input_pba.pba, (int)c->sbid, c->offset, c->start_offset);
        rc = ERROR_ASSERT;
    }
    // Records the origin in the buffer itself, since the read context is finished below and the
    // worker sees only the summary. Slots become units here: slot 99 is stored as 198.
    psum->mem.sbid = c->sbid;
    psum->mem.two_kb_offset = 2 * c->offset;
    psum->mem.start_two_kb_offset = c->start_offset;
    psum->mem.section_size = (xt_u32)c->section_size;
    if (m && !gone && rc == NO_ERROR && qlm_atomic_read(&m->enable_sumry_print)) {
        // Verification mode: a summary whose units still hold valid pages
        // is printed whole.
        const xt_u32 n = (xt_u32)c->section_size < SUMRY_ENTRIES ? (xt_u32)c->section_size : SUMRY_ENTRIES;
        xt_u32 valid = 0;
        for (xt_u32 i = 0; i < n; i++)
            if (mpage_get_bit_map_status(d, c->sbid, c->start_offset + i) == VALID_BIT) valid++;
        if (valid) {
            rvn_log(dev_of(d), BLK_MAP, (xt_u32)qlm_atomic_read(&m->gc_print_lev),
                    "%s sbid %d start offset %x, offset %x\n", "mpage_read_sumry_cb", (int)c->sbid, c->start_offset,
                    c->offset);
            mpage_print_sumry(d, psum);
        }
    }
    bool keep = false;
    if (m && !gone && rc == NO_ERROR) {
        // A summary without anything left to move is done at once; a
        // recount of trim ranges takes every summary (it counts them in its
        // own thread: a page-in may be needed, which a completion cannot
        // wait for).
        const xt_u32 n = (xt_u32)c->section_size < SUMRY_ENTRIES ? (xt_u32)c->section_size : SUMRY_ENTRIES;
        keep = qlm_atomic_read(&m->is_valid_trim_range_count) != 0;
        // The loop stops at the first reason to keep the buffer. A trim range is kept without
        // asking the bitmap, so the length entry that follows it is never taken for a page entry.
        for (xt_u32 i = 0; i < n && !keep; i++)
            keep = psum->entry[i].type == TRIM_RANGE ||
                   mpage_get_bit_map_status(d, c->sbid, c->start_offset + i) == VALID_BIT;
        if (keep) {
            unsigned long f = 0;
            linux_spin_lock_irqsave(&m->ll_lock, &f);
            qlm_list_add_tail(&psum->mem.fls_list, &m->gc_sumry.llh);
            qlm_atomic64_inc(&m->gc_sumry.total_add);
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            // The list owns the buffer from here; the context is finished with none, so the two
            // cannot both claim it.
            c->buff = nullptr;
        }
    }
    if (m) {
        // total_pending counts completed reads, kept or not. A dropped summary is done at once,
        // while a queued one is counted in total_done by take_sumry.
        qlm_atomic64_inc(&m->gc_sumry.total_pending);
        if (!keep) qlm_atomic64_inc(&m->gc_sumry.total_done);
        // Lowered after the queueing, because wait_gc_reads takes zero to mean that all summaries
        // are on the list.
        qlm_atomic_dec(&m->tot_pend_gc_rd);
    }
    mpage_rd_cntx_finish(d, c, rc == NO_ERROR ? NO_ERROR : ERROR_READ_ERROR);
    if (rc == ERROR_ASSERT) (void)QLM_BLK_ASSERT(d, ASSERT_ID);
    return NO_ERROR;
}

// Walks the entries of one summary and queues the pages that still have their copy in block sbid.
// The summary is checked as a whole first, so a bad one moves nothing. The caller keeps the buffer
// and frees it afterwards.
qlmError mpage_gc_process_sumry(qlm_mul_drv *drive, qlm_mpage_sumry_t *psum, xt_u32 sbid)
{
    const xt_u64 tag = tag_of(psum);
    if (tag != SUMRY_HEADER_MAGIC && tag != LST_SUMRY_HEADER_MAGIC) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    const xt_u32 size = (xt_u32)qlm_atomic_read(&tbl(drive)->param_nps[sbid].size);
    xt_u32 n = SUMRY_ENTRIES;
    // True if the summary lies in the block's last slot, where the section can be short. For a
    // size of 100, slot 99 and a section starting at unit 160, 198 + 2 equals 200 and n is 200 -
    // 160 - 2 = 38: units 160 to 197, without the summary's own two.
    if (2 * size == psum->mem.two_kb_offset + 2) {
        const xt_u32 start = psum->mem.start_two_kb_offset;
        n = 2 * size > start + 2 ? 2 * size - start - 2 : 0;
        if (n > SUMRY_ENTRIES) n = SUMRY_ENTRIES;
    }
    // A damaged summary cannot say which pages the victim still holds: the
    // GC stops rather than give the block back.
    const qlm_l2pmap_ctx *mc = drive->l2pmap_ctx;
    const sumry_map_geom g{mc ? mc->valid_zone_num : 0, mc ? mc->lba_per_zone : 0, drive->fmap_size,
                           mc ? l2p_lba_per_mpage(mc, drive->fmap_size) : 0};
    const char *why = nullptr;
    if (mpage_check_sumry(psum, n, &g, &why) != NO_ERROR) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: summary of block %d at %x refused: %s\n", "mpage_gc_process_sumry",
                (int)sbid, psum->mem.start_two_kb_offset, why);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    qlmError rc = NO_ERROR;
    for (xt_u32 i = 0; i < n; i++) {
        const xt_u32 type = psum->entry[i].type;
        if (type == TRIM_RANGE) {
            rc = mpage_trim_gc_lookup_and_add(drive, sbid, i, psum);
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
            // A trim range takes two entries. Without this step its length would be read as the
            // type and place of a page.
            i++;   // the length entry
        } else if ((type == RDX_MPAGE || type == FLX_MPAGE) &&
                   mpage_get_bit_map_status(drive, sbid, psum->mem.start_two_kb_offset + i) == VALID_BIT) {
            rc = mpage_gc_lookup_and_add(drive, sbid, i, psum);
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
        }
    }
    return rc;
}

// Empties the summary queue. The waits come first: a read still in flight would queue another
// buffer after the loop had ended. Each take adds to total_done, so the counters balance again.
void mpage_gsd_gc_cleanup(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return;
    (void)mpage_wait_read_done(drive);
    (void)mpage_gc_wait_flush_done(drive);
    xt_u32 n = 0;
    for (;;) {
        qlm_mpage_sumry_t *psum = take_sumry(m);
        if (!psum) break;
        qlm_vfree(psum);
        n++;
    }
    if (n) rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "mpage clean up sumry count %d\n", (int)n);
}

void mpage_gc_clean_up(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return;
    // Done before ll_lock is taken, because the cleanup sleeps and take_sumry needs that same
    // lock.
    if (qlm_atomic64_read(&m->gc_sumry.total_done) != qlm_atomic64_read(&m->gc_sumry.total_add) ||
        !qlm_list_empty(&m->gc_sumry.llh))
        mpage_gsd_gc_cleanup(drive);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    // Pages still waiting on the GC list keep it; only the victim goes.
    if (qlm_list_empty(&m->gc_flush.llh)) mpage_ll_init(&m->gc_flush);
    mpage_ll_init(&m->gc_sumry);
    // Clearing the block number is what ends the collection: has_victim reads this field. The
    // cursors go back to the start with it, so a later victim does not inherit a half-read
    // position.
    m->gc_flush.sbid = MPAGE_NO_SBID;
    m->gc_sumry.sbid = MPAGE_NO_SBID;
    m->gc_rd_all_sumry_issued = 0;
    m->start_offset = 0;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
}

qlmError mpage_gc_wait_flush_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    mpage_set_flush_state(drive, MP_WAIT_MP_GC_DONE);
    xt_u32 i = 0;
    // Up to 100,000 rounds of 100 us, about 10 s. If the rounds run out, the final comparison
    // still increments i, to 100,001; that is the value tested below to tell a timeout from a
    // last-moment finish.
    while (qlm_atomic_read(&m->tot_gc_pend_wr) && !qlm_drive_frozen(drive) && !sr(drive) && i++ < 100000)
        qlm_usleep(100);
    if (i > 100000) {
        rvn_log(dev_of(drive), BLK_PF, PL_ERR, "%s, line: %d\n", "mpage_gc_wait_flush_done", 1);
        qlm_hw_hang_do_detection(drive);
    }
    return NO_ERROR;
}

// Finishes the current victim in the calling thread, using the worker's own steps. The worker must
// be held still, or both would use the same cursors and lists. It ends when the victim is cleared
// and does not go on to another.
qlmError mpage_wait_full_gc_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    qlmError rc = NO_ERROR;
    while (has_victim(m) && !qlm_drive_frozen(drive) && !sr(drive)) {
        rc = mpage_gc_read(drive, m);
        if (rc == NO_ERROR) rc = mpage_gc_write(drive, m);
        // The deallocation needs all units of the victim released, and completed writes are what
        // releases them.
        if (rc == NO_ERROR) (void)mpage_wait_all_wr_done(drive);
        if (rc == NO_ERROR) rc = mpage_background_deallocate(drive, m);
        if (rc != NO_ERROR) break;
    }
    return rc;
}

namespace {

constexpr xt_u32 SLEEP_WAIT_ROUNDS = 100000;  // 1 ms each

}  // namespace

// Returns 1 if the worker is asleep, stopped or not running at all, 0 if the drive was frozen or
// removed during the wait, and -1 on a timeout. Callers test for -1, so a lost drive is not
// treated as a failure to sleep.
int wait_mpage_sleep(qlm_mul_drv *drive, xt_u32 idx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    mpage_worker_ctx_t *w = m && m->thread_ctx && idx < m->total_thrd ? &m->thread_ctx[idx] : nullptr;
    if (w && !mpage_worker_running(w)) w = nullptr;
    xt_u32 cnt = 0;
    while (w && !qlm_atomic_read(&w->is_sleeping) && qlm_atomic_read(&w->thread->state) != QLM_THRD_STOPPED) {
        if (qlm_drive_frozen(drive) || qlm_atomic_read(&drive->surprising_remove)) return 0;
        if (time_out_check(drive, &cnt, SLEEP_WAIT_ROUNDS) == ERROR_ASSERT) return -1;
        qlm_msleep(1);
    }
    return 1;
}

// Issues the reads of all summaries of a block without making it the victim: only gc_sumry gets
// the block number, so has_victim stays unaffected. The caller then waits with
// mpage_gc_wait_sumry_reads and takes the results with mpage_gc_take_sumry.
qlmError mpage_gc_rd_all_valid_sumry(qlm_mul_drv *drive, xt_u32 sbid)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !valid_blk(drive, sbid)) return ERROR_INVALID_PARAM;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    start_sumry_reads(m, sbid);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    mpage_gc_set_state(drive, MP_GC_RD_ALL_SUMRY);
    for (;;) {
        if (qlm_drive_frozen(drive) || sr(drive)) return assert_rc(drive);
        const qlmError rc = mpage_gc_rd_valid_sumry(drive, m);
        if (rc != (qlmError)1) return rc;
        qlm_usleep(10);   // too many reads in flight: their completions make room
    }
}

// Passes ownership to the caller, who frees the buffer with qlm_vfree. Null means that the queue
// is empty or there is no manager, so the results are all taken once null appears after the reads
// have completed.
qlm_mpage_sumry_t *mpage_gc_take_sumry(qlm_mul_drv *drive) { return drive->mpage_mgr ? take_sumry(drive->mpage_mgr) : nullptr; }

void mpage_gc_wait_sumry_reads(qlm_mul_drv *drive)
{
    if (drive->mpage_mgr) wait_gc_reads(drive, drive->mpage_mgr);
}

// The wake comes first so that the worker evaluates its sleep condition again and is_sleeping
// reflects the current state. Without a manager there is no worker to wait for and the answer is
// 1.
int mpage_gc_wait_sleep(qlm_mul_drv *drive)
{
    mpage_gc_wake(drive);
    return drive->mpage_mgr ? wait_mpage_sleep(drive, drive->mpage_mgr->gc_thrd_index) : 1;
}

qlmError mpage_force_gc_wakeup_and_sleep(qlm_mul_drv *drive)
{
    // Only the GC worker: the flush worker may have host writes' pages to
    // write for as long as the host writes.
    if (!drive->mpage_mgr) return NO_ERROR;
    return mpage_gc_wait_sleep(drive) == -1 ? ERROR_ASSERT : NO_ERROR;
}

// Checks after a capacity change that each page location below the new end names a block with a
// bitmap. It covers pages in memory and then, through the routing leaf, those that are only on
// media. The first miss in a zone ends the check and raises an assertion.
qlmError mpage_verify_bit_map_after_cap_chg(qlm_mul_drv *drive, xt_u64 target_cap)
{
    const qlm_l2pmap_ctx *mc = drive->l2pmap_ctx;
    mim_mem_id_t *t = tbl(drive);
    const xt_u64 logical = qlm_get_logic_capacity(drive);
    const xt_u64 n = target_cap < logical ? target_cap : logical;
    if (!mc || !t || !n) return NO_ERROR;
    qlmError rc = NO_ERROR;
    // A page with a location names a block whose bitmap releases the unit
    // when the page is written again.
    auto has_bitmap = [&](xt_u32 zone, xt_u32 sbid, xt_u64 lba) {
        if (sbid == NO_LOC_SBID || (valid_blk(drive, sbid) && t->param_nps[sbid].sys_buf_idx != NO_BUF)) return true;
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s sbid %d, lba %llx\n", "mpage_verify_bit_map_after_cap_chg", (int)sbid,
                (unsigned long long)((xt_u64)zone * mc->lba_per_zone + lba));
        return false;
    };
    for (xt_u32 z = 0; z < mc->valid_zone_num && (xt_u64)z * mc->lba_per_zone < n && rc == NO_ERROR; z++) {
        unsigned long zf = 0;
        zlock(drive, z, &zf);
        bool ok = true;
        (void)mpage_walk_zone_pages(drive, z, [&](qlm_mpage *p) {
            // Pages past the new end are not checked: their copies may lie in blocks already given
            // back.
            if ((xt_u64)z * mc->lba_per_zone + p->header.LBA_start < n)
                ok = ok && has_bitmap(z, p->header.sbid, p->header.LBA_start);
        });
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        for (xt_u32 sl = 0; ok && mpage_is_page_ptr(leaf) && sl < ROUT_SLOTS - 6; sl++) {
            if (!l2p_slot_on_media(leaf[sl])) continue;
            const mentry at = l2p_slot_location(leaf[sl]);
            ok = has_bitmap(z, rvn_pba2sbid(dev_of(drive), at.pba), 0);
        }
        zunlock(drive, z, &zf);
        if (!ok) rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    return rc;
}

namespace {

constexpr xt_u32 CHG_CAP_GC_POLLS = 20002;   // 10 ms each
constexpr xt_u32 CHG_CAP_DEBUG_LOC = 0xD92015CA;

// The shrink collects the band below a lower bound than the target's own
// before it rewrites every page: fewer blocks to give back afterwards.
qlmError chg_cap_trigger_mpage_gc(qlm_mul_drv *d, xt_u64 target_cap)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const char *fn = "mpage_chg_cap_trigger_mpage_gc";
    const xt_u32 s = slc_size(d) ? slc_size(d) : 1;
    // Example: a current bound of 43 and a target of 10,000,000 with 1000 slots a block give drop
    // = 1 + 20 = 21 and a temporary bound of 22. It may not fall below half the current one, here
    // 21, or the function refuses.
    const xt_u32 cur = m->max_smid, drop = 1 + (xt_u32)((target_cap / 500) / s);
    const xt_u32 trg = cur > drop ? cur - drop : 0;
    if (trg < cur / 2) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: cur %d, trg: %d, total: %d\n", fn, (int)cur, (int)trg,
                (int)qlm_atomic_read(&m->total_smid));
        return QLM_BLK_ASSERT(d, 1000);
    }
    if (trg == cur) return NO_ERROR;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: cur %d, trg: %d, total: %d\n", fn, (int)cur, (int)trg,
            (int)qlm_atomic_read(&m->total_smid));
    __atomic_store_n(&m->max_smid, trg, __ATOMIC_RELAXED);
    // A search that found nothing under the old bound does not hold the
    // worker back under the new one.
    qlm_atomic_set(&m->gc_no_victim, 0);
    if ((xt_u32)qlm_atomic_read(&m->total_smid) >= trg) mpage_gc_wake(d);
    xt_u32 polls = 0;
    // Polls about 200 s at 10 ms each while the worker collects, so the worker must not be held
    // yet. The wake is repeated because the worker can fall asleep between two victims.
    while ((xt_u32)qlm_atomic_read(&m->total_smid) >= trg && !sr(d) && !qlm_drive_frozen(d) &&
           polls++ < CHG_CAP_GC_POLLS) {
        mpage_gc_wake(d);
        qlm_msleep(10);
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: wait mpage gc done, total: %d\n", fn, (int)qlm_atomic_read(&m->total_smid));
    if (polls > CHG_CAP_GC_POLLS || sr(d)) {
        if (!sr(d)) rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: wait gc done timeout %d s\n", fn, 200);
        mem_id_mgm_print(d);
    } else {
        (void)mpage_gc_wait_flush_done(d);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: mpage gc is idle\n", fn);
    }
    // The lowered bound was only a lever, so the former one returns even after a timeout, which is
    // logged but not returned as an error. mpage_gc_init_para_update sets the target's own bound
    // later.
    __atomic_store_n(&m->max_smid, cur, __ATOMIC_RELAXED);
    return NO_ERROR;
}

// Every system block of the band in use, with its open sequence number.
template <class F>
void for_each_sys_blk(qlm_mul_drv *d, F f)
{
    mim_mem_id_t *t = tbl(d);
    // The walk starts at block 2 and passes over blocks whose open sequence number is 0, as those
    // cannot be ordered by age.
    for (xt_u32 b = 2; b <= SYS_MAX_SBID && valid_blk(d, b); b++)
        if (t->ps.param[b].stream == MIM_SYS_STREAM && t->ps.param[b].open_sequence_number)
            f(b, t->ps.param[b].open_sequence_number);
}

// A system block goes back only once none of its units holds the current
// copy of a map page: a page out of memory keeps its copy there, and the GC
// moves it under the new bound later.
qlmError release_old_sys_blk(qlm_mul_drv *d, xt_u32 b)
{
    const mim_param_not_power_safe_t &nps = tbl(d)->param_nps[b];
    const xt_u64 units = 2ull * (xt_u32)qlm_atomic_read(&nps.size);
    const xt_u64 freed = (xt_u64)qlm_atomic64_read(&nps.r_space);
    if (freed != units) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, keep blk %d: %llx of %llx units released\n",
                "mpage_force_deallocate_exist_sys_blk", (int)b, (unsigned long long)freed, (unsigned long long)units);
        return NO_ERROR;
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, deallocate blk %d\n", "mpage_force_deallocate_exist_sys_blk", (int)b);
    const qlmError rc = mim_deallocate_blk(d, b);
    // ERROR_INVALID_MID is taken as success, so one block the table no longer accepts does not
    // stop the release of the others.
    return rc == ERROR_INVALID_MID ? NO_ERROR : rc;
}

// Every map page below the target is written anew and the blocks that held
// the older copies go back.
qlmError force_deallocate_exist_sys_blk(qlm_mul_drv *d, xt_u64 target_cap)
{
    const char *fn = "mpage_force_deallocate_exist_sys_blk";
    const xt_u8 dev = dev_of(d);
    qlmError rc = NO_ERROR;
    std::vector<xt_u32> old;
    const xt_u32 open = open_blk(d);
    if (open) {
        const xt_u32 seq = tbl(d)->ps.param[open].open_sequence_number;
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, cur sys block is %d, seq is %d\n", fn, (int)open, (int)seq);
        // Rewritten until the band moves on: the open block's older copies
        // then lie in a sealed block like all the others.
        while (rc == NO_ERROR && open_blk(d) == open) {
            if (sr(d)) return ERROR_DEVICE_GONE;
            rc = mpage_flush_all_mpage(d, target_cap);
        }
        if (rc != NO_ERROR) return rc;
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, retired old done, the new sys block is %d\n", fn, (int)open_blk(d));
        // Lists the blocks opened before the formerly open one, leaving out the new ones the
        // rewrite has opened. They are collected first and released afterwards, so the table does
        // not change under the walk.
        for_each_sys_blk(d, [&](xt_u32 b, xt_u32 s) {
            if (s < seq) old.push_back(b);
        });
        for (size_t i = 0; i < old.size() && rc == NO_ERROR; i++) rc = release_old_sys_blk(d, old[i]);
        // A second rewrite is needed for the formerly open block itself: during the first rounds
        // some pages got their newest copy there. After this one it should hold none, and it can
        // be released like the rest.
        if (rc == NO_ERROR) rc = mpage_flush_all_mpage(d, target_cap);
        if (rc == NO_ERROR) rc = release_old_sys_blk(d, open);
    } else {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, all sys block is sealed\n", fn);
        xt_u32 seq = 0;
        for_each_sys_blk(d, [&](xt_u32, xt_u32 s) { seq = s > seq ? s : seq; });
        if (!seq) return NO_ERROR;
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, cur sys block is %d, seq is %d\n", fn, -1, (int)seq);
        // The list is made before the rewrite. It contains every system block that exists now;
        // blocks the rewrite opens are not on it and so cannot be released with the old ones.
        for_each_sys_blk(d, [&](xt_u32 b, xt_u32 s) {
            if (s <= seq) old.push_back(b);
        });
        rc = mpage_flush_all_mpage(d, target_cap);
        for (size_t i = 0; i < old.size() && rc == NO_ERROR; i++) rc = release_old_sys_blk(d, old[i]);
    }
    if (rc != NO_ERROR) return rc;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, flush newest mpages done\n", fn);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, Success!\n", fn);
    // The given-back blocks are free in the table a start reads.
    rvn_trigger_checkpoint(dev);
    // Waits for the checkpoint, so success is not reported before the table that lists the blocks
    // as free has been written.
    rvn_wait_checkpoint_write_done(dev);
    return NO_ERROR;
}

// The manager's workers held and idle, no write in flight and the GC's
// state forgotten: the lists and the pool can change.
qlmError chg_cap_hold_workers(qlm_mul_drv *d)
{
    // The flag stays set when this returns, on errors too; mpage_chg_cap_gc_resume clears it.
    // Setting it comes first, as the workers go to sleep only because of it.
    qlm_atomic_set(&d->mpage_mgr->stop_thrd, 1);
    if (wait_mpage_flsh_and_mpage_gc_sleep(d) == -1) return ERROR_ASSERT;
    const qlmError wr = mpage_wait_all_wr_done(d);
    if (wr == ERROR_ASSERT || wr == ERROR_DEVICE_GONE) return wr;
    mpage_gsd_gc_cleanup(d);
    mpage_gc_clean_up(d);
    return NO_ERROR;
}

// The shrink's own part, in a fixed order: write out waiting pages, let the worker collect under a
// lower bound, hold both workers, finish the victim here, forget the pages cut off, and last
// rewrite the remaining pages and give back the old blocks.
qlmError chg_cap_shrink_band(qlm_mul_drv *d, xt_u64 target_cap)
{
    const char *fn = "mpage_chg_cap_update_mpage_mgt";
    qlmError rc = mpage_force_flush_ost_mpages(d);
    if (rc == ERROR_ASSERT) return rc;
    rc = mpage_wait_all_wr_done(d);
    if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s before trigger mpage gc\n", fn);
    mpage_debug_print(d, CHG_CAP_DEBUG_LOC);
    // Still runs with the workers free, since the GC worker does the collecting. Holding them
    // earlier would make this wait run into its timeout.
    rc = chg_cap_trigger_mpage_gc(d, target_cap);
    if (rc != NO_ERROR) return rc;
    // The rest runs in this thread: the workers stay still meanwhile.
    qlm_atomic_set(&d->mpage_mgr->stop_thrd, 1);
    if (wait_mpage_flsh_and_mpage_gc_sleep(d) == -1) return ERROR_ASSERT;
    rc = mpage_wait_full_gc_done(d);
    if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s mpage gc done\n", fn);
    mpage_debug_print(d, CHG_CAP_DEBUG_LOC);
    (void)mpage_remove_sbid(d);
    mpage_gsd_gc_cleanup(d);
    // The pages cut off give up their copies before the blocks that hold
    // them are given back.
    rc = mpage_cleanup_shrink_area_of_last_zone(d, target_cap);
    return rc == NO_ERROR ? force_deallocate_exist_sys_blk(d, target_cap) : rc;
}

}  // namespace

// Makes the map forget what lies past the new end, in memory and in the routing leaves, zone by
// zone under the zone lock. It starts in the zone that contains the new end, where pages before
// the end must stay.
qlmError mpage_cleanup_shrink_area_of_last_zone(qlm_mul_drv *drive, xt_u64 target_cap)
{
    const qlm_l2pmap_ctx *mc = drive->l2pmap_ctx;
    if (!drive->mpage_mgr || !mc || !mc->lba_per_zone) return NO_ERROR;
    const xt_u64 z_lbas = mc->lba_per_zone;
    const xt_u32 first = (xt_u32)(target_cap / z_lbas);
    // A page forgets its copy (and the copy's unit is released) when no LBA
    // of it stays: from the first page at or after the new end in its zone,
    // and every page of the zones cut off whole.
    const xt_u64 per_page = l2p_lba_per_mpage(mc, drive->fmap_size);
    auto cut = [&](xt_u32 z, xt_u64 lba_in_zone) {
        if (z > first) return true;
        const xt_u64 rem = target_cap % z_lbas;
        // Rounds the new end up to a page border. With 500 LBAs a page and the end at 1050 in its
        // zone, the limit is 1500: the page at 1000 still holds LBAs that stay, and the one at
        // 1500 goes. An end exactly on a zone border gives 0, so the whole zone goes.
        return per_page && lba_in_zone >= per_page * ((rem + per_page - 1) / per_page);
    };
    qlmError rc = NO_ERROR;
    for (xt_u32 z = first; z < mc->valid_zone_num && rc == NO_ERROR; z++) {
        if (sr(drive)) return ERROR_DEVICE_GONE;
        unsigned long zf = 0;
        zlock(drive, z, &zf);
        // A page out of memory, or a trim's pages standing on its trim-range
        // page, have only the slot: it forgets the location (a grow back
        // starts the page empty, as the trim left it).
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        for (xt_u32 sl = 0; mpage_is_page_ptr(leaf) && sl < ROUT_SLOTS - 6; sl++)
            if (l2p_slot_on_media(leaf[sl]) && cut(z, (xt_u64)sl * per_page))
                leaf[sl] = reinterpret_cast<qlm_mpage *>(~uintptr_t(0));
        (void)mpage_walk_zone_pages(drive, z, [&](qlm_mpage *p) {
            mpage_header &h = p->header;
            // Every queued page was written out before: a page dirtied since
            // keeps its own way (its write releases its copy); the others
            // are linked on no list, so `tail` holds od_pba.
            if (rc != NO_ERROR || h.is_dirty || !cut(z, h.LBA_start)) return;
            // The unit is released before the location is overwritten below, since the location is
            // the only link to it. An error is kept in rc; the walk then skips the remaining pages
            // and the outer loop ends.
            if (h.sbid != NO_LOC_SBID) rc = mpage_release_unit(drive, (xt_u32)h.sbid, (xt_u32)h.offset);
            h.mprefetch = 0;
            h.ua_trim = 0;
            h.valid_mentry = 0;
            h.status = 2;
            h.is_pg_in_pending = 0;
            h.wr_cb_done = h.need_wr_update = h.disable_valid_mentry = 0;
            h.sbid = NO_LOC_SBID;
            h.offset = NO_LOC_OFFSET;
            // The routing leaves a stop saves name a clean page by the copy
            // it was read from or written to: none any more.
            p->tail.od_pba[0] = 0;
            p->tail.od_pba[1] = MENTRY_NONE;
        });
        zunlock(drive, z, &zf);
    }
    return rc == ERROR_ASSERT ? QLM_BLK_ASSERT(drive, ASSERT_ID) : rc;
}

// Entry point of a capacity change. A grow skips the band work and only resizes. The workers are
// held before the lists and the pool are changed, and they stay held on success and on error until
// mpage_chg_cap_gc_resume is called.
qlmError mpage_chg_cap_update_mpage_mgt(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 is_shrink)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    qlmError rc = is_shrink ? chg_cap_shrink_band(drive, target_cap) : NO_ERROR;
    // The workers stay still until the capacity change resumes I/O: the
    // lists, the pool and the GC's state change under them otherwise.
    if (rc == NO_ERROR) rc = chg_cap_hold_workers(drive);
    if (rc == NO_ERROR) rc = mpage_init_para_update(drive, target_cap, is_shrink);
    if (rc == NO_ERROR) rc = mpage_gc_init_para_update(drive, target_cap, 0);
    if (rc != NO_ERROR) return rc;
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s: update mpage management finish\n", "mpage_chg_cap_update_mpage_mgt");
    return mpage_verify_bit_map_after_cap_chg(drive, target_cap);
}

void mpage_chg_cap_gc_resume(qlm_mul_drv *drive)
{
    if (!drive->mpage_mgr) return;
    // Cleared before the wakes: a worker woken with the flag still set would test its condition,
    // find itself held and go back to sleep.
    qlm_atomic_set(&drive->mpage_mgr->stop_thrd, 0);
    mpage_gc_wake(drive);
    mpage_wake_flush(drive);
}

// ---------------------------------------------------------------------------
// Start-up rebuild.
// ---------------------------------------------------------------------------

qlmError mpage_rebuild_bitmap_and_free_space(qlm_mul_drv *drive)
{
    // Derives the bitmaps and both space counters of all system blocks from the map itself. The
    // blocks come in with all units invalid; the scan marks those that map pages point at, and the
    // loop after it turns the counts into r_space.
    mpage_mgr_t *m = drive->mpage_mgr;
    mim_mem_id_t *t = tbl(drive);
    if (!m || !t) return NO_ERROR;
    const xt_u8 dev = dev_of(drive);
    const xt_u64 t0 = qlm_gettimeus();
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, init bitmap and c_space r_space\n", "mpage_rebuild_bitmap_and_free_space");
    const xt_u32 limit = blk_limit(drive);
    for (xt_u32 b = 1; b <= limit && valid_blk(drive, b); b++)
        if (t->ps.param[b].stream == MIM_SYS_STREAM) qlm_atomic_set(&t->param_nps[b].sys_real_move_num, 0);
    // The walk counts again the pages that stand on each trim-range unit
    // (the counts of the run before went with it).
    auto *marked = new (std::nothrow) marked_map();
    unsigned long bf = 0;
    linux_spin_lock_irqsave(&m->gc_bm_lock, &bf);
    if (stand_map *st = stands(m, false)) st->clear();
    m->rebuild_marked = marked;
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, bf);
    (void)qlm_scan_mpages(drive, SCAN_MP_MARK_VALID | SCAN_MP_COUNT, 0);
    // Detached under the lock before it is deleted, so a later mpage_mark_page_unit cannot reach
    // the freed object and no longer takes a second mark for a shared unit.
    linux_spin_lock_irqsave(&m->gc_bm_lock, &bf);
    m->rebuild_marked = nullptr;
    linux_spin_unlock_irqrestore(&m->gc_bm_lock, bf);
    delete marked;
    xt_u64 total = 0, ys = qlm_gettimeus();
    for (xt_u32 b = 1; b <= limit && valid_blk(drive, b); b++) {
        mim_param_not_power_safe_t &nps = t->param_nps[b];
        if (t->ps.param[b].stream != MIM_SYS_STREAM || nps.sys_buf_idx == NO_BUF) continue;
        const xt_u64 w = 2ull * (xt_u32)qlm_atomic_read(&nps.append_point);
        const xt_u64 c = (xt_u64)qlm_atomic64_read(&nps.c_space);
        // More valid units than written ones cannot be right, and the subtraction below would
        // wrap. The block is reported and left out.
        if (c > w) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s error sbid %d total_2k %llx, c_space %llx\n",
                    "mpage_rebuild_bitmap_and_free_space", (int)b, (unsigned long long)w, (unsigned long long)c);
            (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
            continue;
        }
        // Written units that no page points at are the released ones. With an append point of 100
        // there are 200 written units; if 30 of them are valid, r_space becomes 170.
        qlm_atomic64_set(&nps.r_space, (xt_64)(w - c));
        total += c;
        const xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&nps.size);
        // Units not written yet change from invalid to valid, as in a newly opened block. For a
        // size of 128, units 200 to 255 become valid; these 56 and the 30 valid ones still have to
        // be invalidated before 170 grows to the 256 that frees the block.
        for (xt_u32 u = (xt_u32)w; u < units; u++) {
            (void)mpage_update_bit_in_bit_map(drive, b, u, VALID_BIT);
            if (u % 1024 == 0 && qlm_gettimeus() - ys > YIELD_US) {
                qlm_schedule();
                ys = qlm_gettimeus();
            }
        }
    }
    const xt_u32 ob = open_blk(drive);
    rvn_log(dev, BLK_MAP, PL_ACT, "total valid after %llx, is_empty %d, append point %x rebuild bit map time %lld\n",
            (unsigned long long)total, ob ? 0 : 1, ob ? (xt_u32)qlm_atomic_read(&t->param_nps[ob].append_point) : 0u,
            (long long)((qlm_gettimeus() - t0) / 1000));
    return NO_ERROR;
}

// Waits for the GC worker first and then the flush worker. It returns 1 only if both are at rest;
// a 0 or -1 from the first is returned at once without waiting for the second.
int wait_mpage_flsh_and_mpage_gc_sleep(qlm_mul_drv *drive)
{
    if (!drive->mpage_mgr) return 1;
    const int gc = wait_mpage_sleep(drive, drive->mpage_mgr->gc_thrd_index);
    if (gc != 1) return gc;
    return wait_mpage_sleep(drive, drive->mpage_mgr->flush_thrd_index);
}
