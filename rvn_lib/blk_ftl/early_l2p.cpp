// The early-acknowledge table (see early_l2p.h).
#include "early_l2p.h"

#include <cstring>

#include "flat_map.h"
#include "l2p_fill.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"

namespace {

// Keeps locations for a few LBAs at both ends of the capacity, so that they can be answered before
// the map is back. alloc_early_l2p fixes which LBA each slot holds; the later steps change only
// locations and sequences. update_footer_early_l2p copies the map's current locations, with their
// blocks' sequences, into a footer. After a power failure recovery_early_l2p_by_footer must go
// first, taking what still holds from the newest sealed footer; update_early_l2p_from_open_blocks
// then lets newer open-block entries replace it. A missing or non-matching footer sets the disable
// flag, and that replay is then skipped.
constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u64 ALL_ONES = ~0ull;
constexpr xt_u32 NO_SEQ = ~0u;
constexpr xt_u32 USER_STREAMS = 3;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
early_l2p_t *tbl_of(qlm_mul_drv *d) { return d->gmap.early_l2p; }

void set_unused(early_l2p_entry *e)
{
    e->lba = ALL_ONES;
    e->pba = ALL_ONES;
    e->seq = NO_SEQ;
    e->unused = NO_SEQ;
    e->unused2 = ALL_ONES;
}

// An entry has no location when all 64 bits are set, and also when only its address bits are,
// whatever the other bits of the entry hold.
bool no_location(xt_u64 pba)
{
    mentry e;
    e.data = pba;
    return pba == ALL_ONES || (e.pba & PBA_NONE) == PBA_NONE;
}

// The super block of a location, or MIM_NONE when it names none the table
// has.
xt_u32 sbid_of(qlm_mul_drv *d, xt_u64 pba)
{
    mentry e;
    e.data = pba;
    const xt_u32 b = rvn_pba2sbid(dev_of(d), e.pba & PBA_NONE);
    // Any result other than MIM_NONE is below the table's count, so callers may index param[] with
    // it directly.
    return d->gpmem_id && b < mim_mem_id_count(d) ? b : MIM_NONE;
}

// The block's initial sequence; the table keeps one for the first
// MIM_INIT_SEQ_SLOTS blocks only (NO_SEQ past it: never equal to a footer's).
xt_u32 init_seq_of(qlm_mul_drv *d, xt_u32 b)
{
    return d->gpmem_id && b < MIM_INIT_SEQ_SLOTS ? d->gpmem_id->ps.init_seq[b] : NO_SEQ;
}

// The same after a power failure: a block opened after the last saved table
// has no initial sequence yet (0), but the start gave it back its opening
// sequence, which is what the initial sequence was set to.
xt_u32 restored_init_seq(qlm_mul_drv *d, xt_u32 b)
{
    const xt_u32 s = init_seq_of(d, b);
    // A zero can only have been read from the table, since the fallback of init_seq_of is NO_SEQ;
    // gpmem_id is therefore set when it is dereferenced here.
    return s == 0 && b < MIM_INIT_SEQ_SLOTS ? d->gpmem_id->ps.param[b].open_sequence_number : s;
}

// Linear search for the first slot holding `lba`. All ones marks an unused slot, so it is refused
// as a key; otherwise a lookup of it would match the first empty slot. Takes no lock itself.
early_l2p_entry *find_entry(early_l2p_entry *table, xt_u64 lba)
{
    for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++)
        if (table[i].lba == lba && lba != ALL_ONES) return &table[i];
    return nullptr;
}

}  // namespace

// Can be called again on an existing table: the memory and its lock are kept, while the slots are
// reset, the LBAs laid out for the new capacity and the disable flag cleared.
void alloc_early_l2p(qlm_mul_drv *d, xt_u64 capacity)
{
    early_l2p_t *t = tbl_of(d);
    if (!t) {
        t = static_cast<early_l2p_t *>(qlm_malloc(sizeof(early_l2p_t)));
        if (!t) {
            (void)QLM_BLK_ASSERT(d, ID_GEN);
            // The table pointer stays null, which the rest of the code takes as early acknowledge
            // being off: lookups answer NOT_EARLY_ACK_LBA and early_l2p_disabled gives 1.
            return;
        }
        std::memset(t, 0, sizeof *t);
        __linux_spin_lock_init(&t->early_l2p_lock);
        d->gmap.early_l2p = t;
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, cap: 0x%llx\n", "alloc_early_l2p", (unsigned long long)capacity);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&t->early_l2p_lock, &f);
    for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) set_unused(&t->e[i]);
    // A capacity below twelve blocks lists a block once only.
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE && i < capacity; i++) t->e[i].lba = i;
    // With a capacity of 8, slots 0-5 hold LBAs 0-5, slot 6 gets LBA 7 and slot 7 gets LBA 6; the
    // next candidate, 5, is below the edge and already listed, so slots 8-11 stay unused.
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE && i < capacity; i++)
        if (capacity - 1 - i >= EARLY_L2P_EDGE) t->e[EARLY_L2P_EDGE + i].lba = capacity - 1 - i;
    t->disable_pf_early_ack = 0;
    linux_spin_unlock_irqrestore(&t->early_l2p_lock, f);
}

void free_early_l2p(qlm_mul_drv *d)
{
    qlm_mfree(d->gmap.early_l2p);
    d->gmap.early_l2p = nullptr;
}

// A hit says only that the LBA is one of the table's; the location handed back may still be all
// ones when nothing has been restored for it.
xt_u32 early_l2p_lookup(qlm_mul_drv *d, xt_u64 lba, xt_u64 *pba)
{
    early_l2p_t *t = d ? tbl_of(d) : nullptr;
    if (!t) return NOT_EARLY_ACK_LBA;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&t->early_l2p_lock, &f);
    const early_l2p_entry *e = find_entry(t->e, lba);
    if (e && pba) *pba = e->pba;
    linux_spin_unlock_irqrestore(&t->early_l2p_lock, f);
    return e ? EARLY_ACK_LBA : NOT_EARLY_ACK_LBA;
}

// Locations come from the map, not from the table, which supplies only the LBA of each slot. Slot
// order is kept because the mismatch check compares footer and table position by position.
void update_footer_early_l2p(qlm_mul_drv *d, early_l2p_entry *footer)
{
    const char *fn = "update_footer_early_l2p";
    early_l2p_t *t = tbl_of(d);
    for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) {
        early_l2p_entry *out = &footer[i];
        const xt_u64 lba = t ? t->e[i].lba : ALL_ONES;
        // Resetting the output first leaves defined values on every path: an empty slot, a page
        // not in memory and a drive without a table all write "none".
        set_unused(out);
        if (lba == ALL_ONES) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, entry i: %d is all f\n", fn, (int)i);
            continue;
        }
        // The entry keeps its LBA whatever is known of its location: the
        // next power-fail start matches the footer to the table by the LBAs
        // alone. A block whose map page is not in memory (never written
        // since the start, or paged out) goes without a location, which
        // the start takes as nothing to restore for it.
        qlm_mpage *page = nullptr;
        const xt_u64 loc = single_lba_read(d, lba, &page, nullptr, 0);
        out->lba = lba;
        if (!page)
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, entry %d: lba: 0x%llx, map page not in memory\n", fn, (int)i,
                    (unsigned long long)lba);
        else if (!no_location(loc)) {
            out->pba = loc;
            const xt_u32 b = sbid_of(d, loc);
            // The initial sequence is stored as a stamp of the block's current use; the restore
            // compares it to find out whether the block has been opened again since.
            out->seq = b == MIM_NONE ? NO_SEQ : init_seq_of(d, b);
        }
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, entry %d: lba: 0x%llx, pba: 0x%llx, seq: %d\n", fn, (int)i,
                (unsigned long long)out->lba, (unsigned long long)out->pba, (int)out->seq);
    }
}

// A missing table or footer counts as a mismatch, so the caller distrusts it. The loop runs on
// after the first difference in order to log each differing slot.
xt_u32 pf_early_ack_footer_mismatch(qlm_mul_drv *d, const qlm_footer_t *footer)
{
    early_l2p_t *t = tbl_of(d);
    if (!t || !footer) return 1;
    xt_u32 diff = 0;
    for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) {
        if (footer->pf_early_pba[i].lba == t->e[i].lba) continue;
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, mismatch, i: %d, <0x%llx, 0x%llx>\n", "pf_early_ack_footer_mismatch",
                (int)i, (unsigned long long)footer->pf_early_pba[i].lba, (unsigned long long)t->e[i].lba);
        diff = 1;
    }
    return diff;
}

// The reason is logged only on the first call; later calls leave the flag at 1 without another
// message.
void early_l2p_disable(qlm_mul_drv *d, const char *why)
{
    early_l2p_t *t = tbl_of(d);
    if (!t) return;
    if (!t->disable_pf_early_ack)
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, early ack disabled: %s\n", "early_l2p_disable", why);
    t->disable_pf_early_ack = 1;
}

xt_u32 early_l2p_disabled(qlm_mul_drv *d)
{
    const early_l2p_t *t = tbl_of(d);
    return !t || t->disable_pf_early_ack ? 1 : 0;
}

// The secure-erase point of a stream is a pair in se_pt: a sequence at 2*s and a location at
// 2*s+1, so stream 2 uses elements 4 and 5. A location that names no known block gives 0, meaning
// not erased.
xt_u32 is_before_or_equal_se_pt(qlm_mul_drv *d, mentry e)
{
    const xt_u32 b = sbid_of(d, e.data);
    if (b == MIM_NONE) return 0;
    xt_u32 s = (xt_u32)d->gpmem_id->ps.param[b].stream;
    // A map-log stream counts as its user stream.
    if (s >= USER_STREAMS && s < 2 * USER_STREAMS) s -= USER_STREAMS;
    if (s >= USER_STREAMS) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, a non user data stream, <%d, 0x%llx, %d>\n", "is_before_or_equal_se_pt",
                (int)b, (unsigned long long)e.data, (int)s);
        (void)QLM_BLK_ASSERT(d, ID_GEN);
        return 0;
    }
    const xt_u64 *se = d->gpmem_id->ps.se_pt;
    const xt_u32 init = b < MIM_INIT_SEQ_SLOTS ? d->gpmem_id->ps.init_seq[b] : 0;
    // A block whose initial sequence is above the point's was opened after the erase, so all its
    // data is later and positions need no comparing.
    if (init > se[2 * s]) return 0;
    mentry pos{};
    pos.pba = rvn_pba2b2n(dev_of(d), e.pba & PBA_NONE) & PBA_NONE;
    // Equal positions are not newer, so a location exactly at the point counts as erased.
    return qlm_newer(d, pos.data, se[2 * s + 1], 0) ? 0 : 1;
}

qlmError recovery_early_l2p_by_footer(qlm_mul_drv *d, const xt_u32 *sids, xt_u32 n)
{
    const char *fn = "recovery_early_l2p_by_footer";
    early_l2p_t *t = tbl_of(d);
    if (!t) return NO_ERROR;
    auto **footers = reinterpret_cast<qlm_footer_t **>(d->gmap.popen_footer);
    const mim_mem_id_t *m = d->gpmem_id;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, sealed footer num: %d\n", fn, (int)n);
    // The newest sealed footer: the first of the largest open sequence.
    xt_u32 best = MIM_NONE, best_seq = 0;
    for (xt_u32 k = 0; footers && m && k < n; k++) {
        const xt_u32 b = sids[k];
        // Blocks out of range, without a loaded footer or with a footer of another id are passed
        // over, so that `best` always names a footer that can be read.
        if (b >= mim_mem_id_count(d) || !footers[b] || footers[b]->id != L2P_MEM_ID_FOOTER) continue;
        const xt_u32 seq = m->ps.param[b].open_sequence_number;
        // The strict comparison keeps the first of equal sequences: for 7, 9, 9 the second block
        // wins. A block whose sequence is 0 is never chosen.
        if (seq > best_seq) {
            best = b;
            best_seq = seq;
        }
    }
    if (best == MIM_NONE) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, no sealed footer yet\n", fn);
        early_l2p_disable(d, "no sealed footer");
        return NO_ERROR;
    }
    const qlm_footer_t *f = footers[best];
    if (pf_early_ack_footer_mismatch(d, f)) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, early ack disabled because last footer is old.\n", fn);
        early_l2p_disable(d, "last footer is old");
        return NO_ERROR;
    }
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blk: %d, seq: %d\n", fn, (int)best, (int)best_seq);
    // Each footer entry has to pass every check below before it is copied. A rejected one leaves
    // its table slot as it was, and the other entries are still tried.
    for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) {
        const early_l2p_entry &fe = f->pf_early_pba[i];
        if (fe.lba == ALL_ONES) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, entry %d: empty\n", fn, (int)i);
            continue;
        }
        if (no_location(fe.pba)) {
            rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, entry %d, lba: 0x%llx, not writtern\n", fn, (int)i,
                    (unsigned long long)fe.lba);
            continue;
        }
        const xt_u32 b = sbid_of(d, fe.pba);
        if (b == MIM_NONE || m->ps.param[b].state == MIM_INVALID_MEM_ID) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, entry %d, lba: 0x%llx, pba: 0x%llx, sbid: %d, deallocated\n", fn,
                    (int)i, (unsigned long long)fe.lba, (unsigned long long)fe.pba, (int)b);
            continue;
        }
        // A block freed and opened again carries another sequence than the footer recorded; its
        // address then points at different data and must not be restored.
        if (restored_init_seq(d, b) != fe.seq) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, entry %d, lba: 0x%llx, pba: 0x%llx, sbid: %d, reused, seq: <%d, %d>\n",
                    fn, (int)i, (unsigned long long)fe.lba, (unsigned long long)fe.pba, (int)b,
                    (int)restored_init_seq(d, b), (int)fe.seq);
            continue;
        }
        mentry e;
        e.data = fe.pba;
        // Data at or before the secure-erase point must not reappear through the table after a
        // restart.
        if (is_before_or_equal_se_pt(d, e)) {
            rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, entry %d, lba: 0x%llx, pba: 0x%llx, sbid: %d, seq: %d, is before se_pt\n",
                    fn, (int)i, (unsigned long long)fe.lba, (unsigned long long)fe.pba, (int)b, (int)fe.seq);
            continue;
        }
        unsigned long fl = 0;
        linux_spin_lock_irqsave(&t->early_l2p_lock, &fl);
        // Slot i of the footer can go straight to slot i of the table because the mismatch check
        // has shown that both hold the same LBA there.
        t->e[i].pba = fe.pba;
        t->e[i].seq = NO_SEQ;
        linux_spin_unlock_irqrestore(&t->early_l2p_lock, fl);
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, entry %d, lba: 0x%llx, pba: 0x%llx is valid and updated\n", fn, (int)i,
                (unsigned long long)fe.lba, (unsigned long long)fe.pba);
    }
    return NO_ERROR;
}

// Expects the caller to hold the table's lock when `table` is the shared one. An LBA outside the
// table is an assert here, not a normal miss, so callers filter first.
qlmError update_early_l2p_helper(qlm_mul_drv *d, xt_u64 lba, mentry e, early_l2p_entry *table)
{
    const char *fn = "update_early_l2p_helper";
    early_l2p_entry *x = find_entry(table, lba);
    if (!x) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, can not find entry for lba: 0x%llx\n", fn, (unsigned long long)lba);
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    if (is_before_or_equal_se_pt(d, e)) {
        rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, lba: 0x%llx, pba: 0x%llx, is secure erased\n", fn,
                (unsigned long long)lba, (unsigned long long)e.data);
        return NO_ERROR;
    }
    // An empty slot takes any location; a filled one only gives way to a newer one, so an older
    // copy replayed later cannot undo a newer one.
    if (!no_location(x->pba) && !qlm_newer(d, e.data, x->pba, 0)) return NO_ERROR;
    rvn_log(dev_of(d), BLK_PF, PL_LOG, "%s, lba: 0x%llx, pba: 0x%llx -> 0x%llx\n", fn, (unsigned long long)lba,
            (unsigned long long)x->pba, (unsigned long long)e.data);
    x->pba = e.data;
    const xt_u32 b = sbid_of(d, e.data);
    x->seq = b == MIM_NONE ? NO_SEQ : d->gpmem_id->ps.param[b].open_sequence_number;
    return NO_ERROR;
}

void update_early_l2p(void *arg, xt_u32, xt_u64 lba, mentry e)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    early_l2p_t *t = tbl_of(d);
    // The replay also brings LBAs that are not in the table, and the helper would assert on those.
    // The check can run before the lock because it reads only LBAs, which the replay does not
    // change.
    if (!find_entry(t->e, lba)) return;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&t->early_l2p_lock, &f);
    (void)update_early_l2p_helper(d, lba, e, t->e);
    linux_spin_unlock_irqrestore(&t->early_l2p_lock, f);
}

qlmError update_early_l2p_from_open_blocks(qlm_mul_drv *d)
{
    // Being disabled covers a missing table too, so update_early_l2p can use the table pointer
    // unchecked during the replay.
    if (early_l2p_disabled(d) || !d->obscan) return NO_ERROR;
    return open_blk_scan_replay(d, update_early_l2p, d);
}
