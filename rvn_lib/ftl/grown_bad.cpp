// Grown bad planes, the hash block table and the bad-plane queries.
#include "grown_bad.h"

#include "address.h"
#include "bbd.h"
#include "first_format.h"
#include "bootload.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "program_order.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

// Boot-load state once the power-loss handling has finished.
constexpr xt_u32 kBootLoadDone = 77;

// A block_ctrl may have no controller; its log lines then go out under RVN_NO_DRIVE.
xt_u8 dev_of(const block_ctrl *bcp) { return bcp->ccp ? bcp->ccp->rvn_devID : RVN_NO_DRIVE; }

// The hours field alone marks a free slot, so every path that frees a slot has to write
// HASH_BLK_EMPTY_POH there.
bool slot_empty(const HASH_BLK_ENTRY *e) { return e->poh == HASH_BLK_EMPTY_POH; }

// Only bits 4 to 19 of the sum survive, which gives a slot from 0 to 0xFFFF. Keys 0 and 1 both
// land on slot 0x3F (0x3FD >> 4, and 0x1003F0 >> 4 cut to 16 bits), so neighbouring keys collide
// routinely and the store and lookup have to probe onwards.
xt_u32 home_slot(xt_u32 key) { return (xt_u32)((((xt_u64)key * 0xFFFF3ULL + 0x3FDULL) >> 4) & 0xFFFF); }

// The key itself is not stored in an entry; this byte is what a lookup compares. The key is split
// low byte first by shifts, so the result does not depend on the byte order of the host.
xt_u8 check_byte(xt_u32 key)
{
    const xt_u8 b[4] = {(xt_u8)key, (xt_u8)(key >> 8), (xt_u8)(key >> 16), (xt_u8)(key >> 24)};
    return crc32b(b, 4);
}

// Smallest n with 2^n >= x for x of 2 or more, else 0.
xt_u32 bits_for(xt_u32 x)
{
    // Field width for values 0 to x-1: x = 4 gives 2, x = 3 also gives 2, and x = 1 gives 0
    // because a single value needs no bits.
    xt_u32 n = 0;
    while (x >= 2 && (1u << n) < x) n++;
    return n;
}

// Superblock and physical die position of a PBA, false outside the geometry.
bool sblock_die(const block_ctrl *bcp, xt_u64 pba, xt_u32 *s, xt_u32 *d)
{
    *s = addr_sblock(&bcp->geo, pba);
    *d = addr_phy_die_pos(&bcp->geo, pba);
    // Both outputs are written even when the result is false, so they may index fblock only after
    // a true result.
    return *s < bcp->geo.cf->num_blk && *d < bcp->geo.num_blk_entrity;
}

// Plane of a vendor PBA: the plane field, plus 2 for the remap die of type 5.
xt_u32 vendor_plane(const block_ctrl *bcp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    xt_u32 pl = (xt_u32)((pba >> cf->hw_off_pl) & cf->sw_mask_pl);
    // For type 5 the bit just below the page field selects the remap die, so plane field 1 with
    // that bit set becomes plane 3.
    if (cf->nand_type == 5 && ((pba >> (cf->sw_off_pg - 1)) & 1)) pl += 2;
    return pl;
}

block_ctrl *bcp_of(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->blk_ctrl : nullptr;
}

// Range check of the vendor queries: logs and sets ERROR_UNKNOWN.
bool vendor_range(block_ctrl *bcp, xt_u64 pba, xt_u32 *s, xt_u32 *d, qlmError *status, const char *func)
{
    // The status is written only on failure, here and in the queries that use this check, so a
    // caller must set it to a good value beforehand. Both coordinates are tested before returning,
    // so a PBA wrong in both logs two lines.
    const xt_u8 dev = dev_of(bcp);
    *s = addr_sblock(&bcp->geo, pba);
    *d = addr_phy_die_pos(&bcp->geo, pba);
    bool ok = true;
    if (*s >= bcp->geo.cf->num_blk) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s: eor: out of range, block: 0x%x, CFG_NUMBER_OF_BLOCK: 0x%x\n", func, *s,
                bcp->geo.cf->num_blk);
        ok = false;
    }
    if (*d >= bcp->geo.num_blk_entrity) {
        rvn_log(dev, RVN_BLK, PL_ERR, "%s: eor: out of range, entity: 0x%x, CFG_NUMBER_OF_BLOCKENTITY: 0x%x\n", func,
                *d, bcp->geo.num_blk_entrity);
        ok = false;
    }
    if (!ok && status) *status = ERROR_UNKNOWN;
    return ok;
}

// Software PBA of superblock s, die d, plane 0.
xt_u64 die_pba(const block_ctrl *bcp, xt_u32 s, xt_u32 d)
{
    return ((xt_u64)s << bcp->geo.cf->sw_off_blk) + ((xt_u64)d << bcp->geo.cf->sw_off_gr);
}

} // namespace

xt_u32 count_planes(const block_ctrl *bcp, xt_u8 map)
{
    // The maps hold four planes, so the count is capped there and bits above the real planes are
    // masked off. With 2 planes, map 0xE is cut to 0x2 and counts as 1.
    const xt_u32 np = bcp->geo.cf->num_hw_pl < 4 ? bcp->geo.cf->num_hw_pl : 4;
    return (xt_u32)__builtin_popcount(map & ((1u << np) - 1));
}

xt_u32 retired_bb_threshold(const block_ctrl *bcp)
{
    // A fifth of the planes on the physical dies, rounded down: 4 planes on 64 dies give 5120 /
    // 100 = 51.
    return bcp->geo.cf->num_hw_pl * bcp->geo.num_blk_phy_entrity * 20 / 100;
}

// ---- Hash block table ----------------------------------------------------

void hash_blk_init_empty(block_ctrl *bcp)
{
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[i];
        e->pec = 0;
        e->blk_status = 0;
        e->poh = HASH_BLK_EMPTY_POH;
        e->inject_flag = 0;
        e->crc = 0xFF;
    }
}

xt_u32 hash_blk_key(const block_ctrl *bcp, xt_u64 pba, xt_u32 plane)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // The key is built from the address after remapping, so it names the block that actually holds
    // the data. A change in the remap tables therefore changes the key that the same PBA yields.
    const xt_u64 r = get_remap(bcp, pba);
    const xt_u32 die = (xt_u32)((r >> cf->sw_off_gr) & bcp->geo.blk_phy_entrity_mask);
    return hash_blk_key_phys(bcp, addr_sblock(&bcp->geo, r), die, plane);
}

xt_u32 hash_blk_key_phys(const block_ctrl *bcp, xt_u32 block, xt_u32 die, xt_u32 plane)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // The key packs block, die and plane from the low bits up, with k bits for the block and dbits
    // for the die. With k = 10, 4 channels, 2 CEs and 1 LUN, dbits is 2 + 1 + 0 = 3, and block 5,
    // die 3, plane 1 gives 5 + 0xC00 + 0x2000 = 0x2C05. A different geometry gives different keys.
    const xt_u32 k = (xt_u32)(cf->sw_off_hi - cf->sw_off_blk);
    const xt_u32 dbits = bits_for(bcp->geo.num_ch_total) + bits_for(cf->num_ce) + bits_for(cf->num_lun);
    return block + (die << k) + (plane << (k + dbits));
}

// Overwrites the given slot without looking at what it holds; choosing a free one is up to the
// caller, as hash_blk_store does.
void hash_blk_store_uti(block_ctrl *bcp, xt_u32 key, xt_u8 status, xt_u16 poh, xt_u16 pec, xt_u8 inject_flag,
                        xt_u32 slot)
{
    HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[slot & 0xFFFF];
    // The entry is assembled in a local copy, so half-built fields do not reach the table. Values
    // are cut to their field widths rather than clamped: a pec of 300 is stored as 44.
    HASH_BLK_ENTRY v = *e;
    v.blk_status = status & 3;
    v.poh = poh & 0x7FFF;
    v.inject_flag = inject_flag & 1;
    v.pec = pec & 0xFF;
    v.crc = check_byte(key);
    // A running checkpoint copies the table live: the packed entry is
    // stored byte by byte, each whole.
    const auto *from = reinterpret_cast<const xt_u8 *>(&v);
    auto *to = reinterpret_cast<xt_u8 *>(e);
    for (size_t i = 0; i < sizeof v; i++) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
    if (inject_flag)
        rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s: inject bb in hash table. pba = %x\n", "hash_blk_store", key);
}

void hash_blk_store(block_ctrl *bcp, xt_u32 key, xt_u8 status, xt_u16 poh, xt_u16 pec, xt_u8 inject_flag)
{
    // Linear probing from the home slot, wrapping from 0xFFFF to 0. The first empty slot takes the
    // entry; if the walk finds neither an empty slot nor a match, nothing is stored and the caller
    // is not told.
    const xt_u32 home = home_slot(key);
    const xt_u8 crc = check_byte(key);
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        const xt_u32 slot = (home + i) & 0xFFFF;
        const HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[slot];
        if (slot_empty(e)) {
            hash_blk_store_uti(bcp, key, status, poh, pec, inject_flag, slot);
            return;
        }
        // A matching check byte counts as the key being present already, and the entry stays as
        // first recorded, with its old status, hours and pec.
        if (e->crc == crc) return;
    }
}

HASH_BLK_ENTRY *hash_blk_retrieve(block_ctrl *bcp, xt_u32 key)
{
    // Walks the same slots in the same order as hash_blk_store, so the two must change together.
    // The first match is returned as a pointer into the live table; an empty slot ends the search
    // with nullptr.
    const xt_u32 home = home_slot(key);
    const xt_u8 crc = check_byte(key);
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[(home + i) & 0xFFFF];
        if (slot_empty(e)) return nullptr;
        if (e->crc == crc) return e;
    }
    return nullptr;
}

void qual_set_gbb_status(block_ctrl *bcp, xt_u64 pba, xt_u8 op_code, xt_u8 bad_pl_map, xt_u8 inject_flag)
{
    xt_u32 st;
    // The operation that failed selects the status; an op code not listed is recorded as
    // ST_FMB_BAD.
    switch (op_code) {
    case 0x02: st = ST_RPV_BAD; break;
    case 0x01:
    case 0xF5: st = ST_PPV_BAD; break;
    case 0xF0: st = ST_EPV_BAD; break;
    default: st = ST_FMB_BAD; break;
    }
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u16 pec = 0;
    // The wear count comes from the superblock of the PBA, low 8 bits only. It stays 0 for
    // ST_FMB_BAD and for a superblock outside the geometry, which must not index blockTable.
    if (st != ST_FMB_BAD) {
        const xt_u32 s = addr_sblock(&bcp->geo, pba);
        if (s < bcp->geo.cf->num_blk) pec = bm->blockTable[s].hotCount & 0xFF;
    }
    // The counter is divided down to hours: 7200 is stored as 2.
    const xt_u16 poh = (xt_u16)(__atomic_load_n(&bm->power_on_hours, __ATOMIC_RELAXED) / 3600);
    // Each bad plane gets its own entry. The status is stored as its distance from ST_FMB_BAD so
    // that it fits the 2-bit field; obtain_bad_blk_num adds the base back.
    for (xt_u32 n = 0; n < bcp->geo.cf->num_hw_pl && n < 4; n++)
        if (bad_pl_map & (1u << n)) hash_blk_store(bcp, hash_blk_key(bcp, pba, n), (xt_u8)(st - ST_FMB_BAD), poh, pec, inject_flag);
}

void reset_hash_blk(block_ctrl *bcp)
{
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[i];
        // The slots stay occupied and keep their hours and wear. Status 0 reads back as
        // ST_FMB_BAD, so obtain_bad_blk_num counts all these entries under that status afterwards.
        if (!slot_empty(e)) e->blk_status = 0;
    }
}

xt_u32 obtain_bad_blk_num(block_ctrl *bcp, xt_u32 status)
{
    xt_u32 n = 0;
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        const HASH_BLK_ENTRY *e = &bcp->block_manager.hash_blk_table[i];
        n += !slot_empty(e) && (xt_u32)e->blk_status + ST_FMB_BAD == status;
    }
    return n;
}

void clear_injected_bb(block_ctrl *bcp)
{
    const xt_u8 dev = dev_of(bcp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 np = bcp->geo.cf->num_hw_pl < 4 ? bcp->geo.cf->num_hw_pl : 4;
    // The bitmaps are cleaned before the table, because the inject flag that tells an injected
    // plane from a real one exists only in the hash entries. Wiping those first would leave the
    // injected bits set for good.
    for (xt_u32 s = 0; s < bcp->geo.cf->num_blk; s++)
        for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) {
            PHYBLOCK *pb = &bm->fblock[s][d];
            for (xt_u32 p = 0; p < np; p++) {
                const bool in_bad = pb->bad_bitmap & (1u << p), in_gbb = pb->gbb_bitmap & (1u << p);
                if (!in_bad && !in_gbb) continue;
                const xt_u64 pba = die_pba(bcp, s, d);
                const xt_u32 key = hash_blk_key(bcp, pba, p);
                const HASH_BLK_ENTRY *e = hash_blk_retrieve(bcp, key);
                if (!e || !e->inject_flag) continue;
                if (in_bad) {
                    // The low four bits of the block's byte are bad_bitmap and the high four are
                    // gbb_bitmap, hence the mask 0x10 << p further down. Only bad_bitmap planes
                    // are part of total_badpl, so the grown branch leaves the counter alone.
                    fblock_clear(pb, (xt_u8)(1u << p));
                    __atomic_sub_fetch(&bm->total_badpl, 1, __ATOMIC_RELAXED);
                    rvn_log(dev, RVN_BLK, PL_ACT,
                            "%s: on bad_bitmap block %d entity %d, sw_pba %llx, hash pba %x, total_badpl %x\n",
                            __func__, s, d, (unsigned long long)pba, key, bm->total_badpl);
                }
                if (in_gbb) {
                    fblock_clear(pb, (xt_u8)(0x10u << p));
                    rvn_log(dev, RVN_BLK, PL_ACT,
                            "%s: on gbb_bitmap block %d entity %d, gbb_bitmap %d, sw_pba %llx, hash pba %x\n", __func__,
                            s, d, pb->gbb_bitmap, (unsigned long long)pba, key);
                }
            }
        }
    xt_u32 injected = 0;
    for (xt_u32 i = 0; i < HASH_BLK_SLOTS; i++) {
        HASH_BLK_ENTRY *e = &bm->hash_blk_table[i];
        if (slot_empty(e) || !e->inject_flag) continue;
        *e = HASH_BLK_ENTRY{};
        // Has to follow the zeroing above, since slot_empty recognises a free slot by this value
        // and not by zeros.
        e->poh = HASH_BLK_EMPTY_POH;
        e->crc = 0xFF;
        injected++;
    }
    // The manufacturer count is recomputed once both passes are done, so the log line below shows
    // the value without the injected planes.
    rescan_mfbb_cnt(bcp);
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: injected_cnt %x, mf_total_bbd %d\n", __func__, injected, bm->mf_total_bbd);
}

qlmError mark_bb(xt_u8 dev_id, xt_u32 key)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp) return ERROR_DEVICE_NOT_READY;
    // The key must already be in the table. Without an entry there are no hours and wear to pass
    // on, and the call ends before add_bbd.
    const HASH_BLK_ENTRY *e = hash_blk_retrieve(bcp, key);
    if (!e) {
        rvn_log(dev_id, RVN_LOG, PL_DBG_0, "given pba:%08x is not in hash table\n", key);
        return ERROR_UNKNOWN;
    }
    hash_blk_store(bcp, key, ST_RPV_BAD - ST_FMB_BAD, e->poh, e->pec, 1);
    add_bbd(bcp, key);
    return NO_ERROR;
}

// ---- Grown bad planes ----------------------------------------------------

xt_u32 is_new_gbb(block_ctrl *bcp, xt_u64 pba, xt_u8 bad_pl_map)
{
    xt_u32 s, d;
    if (!sblock_die(bcp, pba, &s, &d)) return 0;
    // One copy of the block's byte serves both the test and the log line. With bad_bitmap 0x1,
    // gbb_bitmap 0x2 and a request of 0x6, only plane 2 is fresh (0x4) and the result is 1. A PBA
    // outside the geometry is reported as not new.
    const PHYBLOCK pb = bcp->block_manager.fblock[s][d];
    const xt_u8 fresh = (xt_u8)(bad_pl_map & 0xF & ~(pb.bad_bitmap | pb.gbb_bitmap));
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s, pba %08x, bad_bitmap:%x, gbb_bitmap:%x, new_bad:%x\n", __func__,
            (xt_u32)pba, pb.bad_bitmap, pb.gbb_bitmap, fresh);
    return fresh ? 1 : 0;
}

void set_gbb_bitmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bad_pl_map, xt_u8 force_chkpt)
{
    if (!is_new_gbb(bcp, pba, bad_pl_map)) return;
    xt_u32 s, d;
    // The result can be ignored: is_new_gbb has already rejected a PBA outside the geometry.
    sblock_die(bcp, pba, &s, &d);
    PHYBLOCK *pb = &bcp->block_manager.fblock[s][d];
    const xt_u64 bb_pba = die_pba(bcp, s, d) + (pba & (bcp->geo.cf->sw_mask_pl << bcp->geo.cf->hw_off_pl));
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "set gbb, pba %08x, bb pba %x last btmp:%x bd_pl_map %x\n", (xt_u32)pba,
            (xt_u32)bb_pba, pb->byte, bad_pl_map);
    fblock_set_gbb(pb, bad_pl_map);
    pf_protection_mgr *pfp = bcp->ccp ? bcp->ccp->pfp_mgr : nullptr;
    // A new grown bad plane is saved by a checkpoint at once, but only after boot load has reached
    // its final state. Before that, or without a power-loss manager, just the bitmap in memory
    // changes.
    if (pfp && pf_load_state(pfp) == kBootLoadDone) start_checkpoint(pfp);
}

void update_Badmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bp_bit_map)
{
    xt_u32 s, d;
    if (!sblock_die(bcp, pba, &s, &d)) return;
    PHYBLOCK *pb = &bcp->block_manager.fblock[s][d];
    // The earlier bits come from the setting call itself, not from a separate read, and decide
    // what is counted. With old map 0x1 and a request of 0x3 the new map is 0x3 and total_badpl
    // grows by 1; a repeated report returns early and adds nothing.
    const xt_u8 old = (xt_u8)(fblock_set_bad(pb, bp_bit_map) & 0xF);
    const xt_u8 now = (xt_u8)(old | (bp_bit_map & 0xF));
    if (now == old) return;
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT,
            "Check for growing bad plane: sblock %d, entity %d old bad map %x, gr badpl map %x, new badpl map %x\n", s,
            d, old, bp_bit_map, now);
    __atomic_add_fetch(&bcp->block_manager.total_badpl, count_planes(bcp, (xt_u8)(now & ~old)), __ATOMIC_RELAXED);
}

// ---- Vendor queries ------------------------------------------------------

xt_u64 vu_mark_bb(xt_u8 dev_id, xt_u64 pba, xt_u32 type, qlmError *status)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp) {
        if (status) *status = ERROR_DEVICE_NOT_READY;
        return pba;
    }
    xt_u32 s, d;
    if (!vendor_range(bcp, pba, &s, &d, status, __func__)) return pba;
    const xt_u32 pl = vendor_plane(bcp, pba);
    PHYBLOCK *pb = &bcp->block_manager.fblock[s][d];
    // Type 1 marks a grown bad plane and type 0 a manufacturer one. Only type 0 moves total_badpl,
    // and only if the plane's bit was clear before. The PBA is returned unchanged in every case,
    // so errors show only in the status.
    if (type == 1) {
        fblock_set_gbb(pb, (xt_u8)(1u << pl));
    } else if (type == 0) {
        if (!(fblock_set_bad(pb, (xt_u8)(1u << pl)) & (1u << pl)))
            __atomic_add_fetch(&bcp->block_manager.total_badpl, 1, __ATOMIC_RELAXED);
    } else {
        rvn_log(dev_id, RVN_BLK, PL_ERR, "%s: eor PARAM: type should be 0 or 1, current one is 0x%x\n", __func__, type);
        if (status) *status = ERROR_INVALID_PARAM;
    }
    return pba;
}

xt_u8 check_pba_is_bb(xt_u8 dev_id, xt_u64 pba, qlmError *status)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp) {
        if (status) *status = ERROR_DEVICE_NOT_READY;
        return 1;
    }
    xt_u32 s, d;
    // Starts as bad, so an address outside the geometry is reported as 1, like a missing drive
    // above. A plane set in both bitmaps also gives 1, because bad_bitmap is tested first; 2 means
    // grown bad only.
    xt_u8 r = 1;
    if (vendor_range(bcp, pba, &s, &d, status, __func__)) {
        const xt_u32 pl = vendor_plane(bcp, pba);
        const PHYBLOCK pb = bcp->block_manager.fblock[s][d];
        if (pb.bad_bitmap & (1u << pl)) {
            rvn_log(dev_id, RVN_BLK, PL_ACT, "mf bad plane detected\n");
        } else if (pb.gbb_bitmap & (1u << pl)) {
            rvn_log(dev_id, RVN_BLK, PL_ACT, "grown bad plane detected\n");
            r = 2;
        } else {
            r = 0;
        }
    }
    rvn_log(dev_id, RVN_BLK, PL_ACT, "pba:%llx, is bad block? %d\n", (unsigned long long)pba, r);
    return r;
}

xt_u8 get_data_type_of_user_data(xt_u8 dev_id, xt_u64 pba, qlmError *status)
{
    const xt_u8 bb = check_pba_is_bb(dev_id, pba, status);
    // Result 1 also covers a missing drive and an address out of range, so the code below may
    // index blockTable with this superblock.
    if (bb == 1) return DT_BB;
    if (bb == 2) return DT_GBB;
    block_ctrl *bcp = bcp_of(dev_id);
    const xt_u32 s = addr_sblock(&bcp->geo, pba);
    const BLOCK_PARAM *bp = &bcp->block_manager.blockTable[s];
    const xt_u8 st = sblock_status(bp);
    switch (st) {
    case BS_FREE_BLOCK:
    case BS_FREE_BLOCK_ERASED:
    case BS_OPEN_BLOCK: return DT_EMPTY;
    case BS_DEALLOCATED_BLOCK:
    case BS_RECYCLING_BLOCK:
    case BS_RECYCLED_BLOCK:
    case BS_FAST_RECYCLING_BLOCK:
    case BS_FAST_RECYCLE_BLOCK:
    case BS_SLOW_RECYCLE_BLOCK:
    case BS_WAIT_SEAL_BLOCK: return DT_GARBAGE;
    case BS_SYSTEM_BLOCK: return DT_SYSTEM;
    case BS_GROWN_DEFECT: return DT_BB;
    case BS_INVALID_BLOCK:
    case BS_DATA_LOSS_BLOCK: return DT_COUNT;
    default:
        // States above this one have no data type of their own and share DT_COUNT with the invalid
        // and data loss states. The remaining states hold data and are sorted by position below.
        if (st > BS_PF_SEALED_USER_BLOCK_TEMP) return DT_COUNT;
        break;
    }
    if (bp->stream == RVN_SYS_STREAM) return DT_L2P;
    constexpr xt_u64 none = ~0ULL;
    xt_u64 end, ml = none;
    // Two borders split the block: ml, where the footer begins, and end, where the written part
    // stops. A sealed block has both stored. For the others ml comes from the active block list,
    // streams 3 to 5 only, and end is computed; ml stays unset if the block is not listed.
    if (st == BS_SEALED_BLOCK) {
        end = bp->lst_val_PBA;
        ml = bp->ml_PBA;
    } else {
        const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
        for (const qlm_active_blk &a : f->blk_list)
            if (a.blk_id == s && a.stream >= 3 && a.stream <= 5) ml = a.ml_app_PBA;
        end = get_offset_pba(bcp, (xt_u16)s, -1, 0);
    }
    xt_u8 r;
    // An unset end appears in three forms, and each means that nothing is written. Otherwise, with
    // ml at position 100 and end at 120, position 99 is user data, 100 to 119 footer, and 120
    // onwards empty. Without ml everything before end is user data.
    if (end == none || end == 0xFFFFFFFFULL || end == RVN_PBA_MASK)
        r = DT_EMPTY;
    else if (ml == none || ml == RVN_PBA_MASK)
        r = blk_compare_pba(bcp, pba, end) >= 0 ? DT_EMPTY : DT_USER;
    else if (blk_compare_pba(bcp, pba, ml) < 0)
        r = DT_USER;
    else
        r = blk_compare_pba(bcp, pba, end) < 0 ? DT_FOOTER : DT_EMPTY;
    rvn_log(dev_id, RVN_BLK, PL_LOG, "pba: 0x%llx, ml_pba: 0x%llx, lst_pba: 0x%llx\n", (unsigned long long)pba,
            (unsigned long long)ml, (unsigned long long)end);
    return r;
}

xt_u32 get_bad_block_of_sblock(xt_u8 dev_id, xt_u64 pba, xt_u64 *table)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!table) return 0;
    // Cleared before the other checks, so an early return leaves a valid empty list. Entry 0 holds
    // the count and the PBAs start at entry 1, so the caller's table needs GBB_SBLOCK_TABLE_MAX +
    // 1 entries. The return value is 0 in every case; the list is the result.
    table[0] = 0;
    if (!bcp) return 0;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 s = addr_sblock(&bcp->geo, pba);
    if (s >= cf->num_blk) return 0;
    xt_u32 n = 0;
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++)
        for (xt_u32 p = 0; p < cf->num_hw_pl && p < 4; p++)
            if ((bcp->block_manager.fblock[s][d].bad_bitmap & (1u << p)) && n < GBB_SBLOCK_TABLE_MAX)
                table[1 + n++] = ((xt_u64)s << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr) + ((xt_u64)p << cf->hw_off_pl);
    table[0] = n;
    return 0;
}

xt_u32 get_retired_bb_threshold_of_sblock(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of(dev_id);
    return bcp ? retired_bb_threshold(bcp) : 0;
}

// ---- Retirement checks ---------------------------------------------------

xt_u8 skip_remap_check(block_ctrl *bcp, xt_u32 blk)
{
    if (blk >= bcp->geo.cf->num_blk) return 0;
    xt_u32 bad = 0;
    for (xt_u32 d = 0; d < bcp->geo.num_blk_phy_entrity; d++)
        bad += count_planes(bcp, bcp->block_manager.fblock[blk][d].bad_bitmap);
    // The threshold itself is still accepted: with a limit of 51, a block with 51 bad planes stays
    // and one with 52 is retired.
    if (bad <= retired_bb_threshold(bcp)) return 0;
    rvn_log(dev_of(bcp), RVN_BLK, PL_WNT, " retire block %d with total bad pl %d\n", blk, bad);
    return 1;
}

// Keeps the parity die of each group free of bad planes by trading places with a clean die of the
// same group. Returns 1 as soon as a group has no clean die left; swaps already made for earlier
// groups stay in place.
xt_u8 skip_switch_bad_paritystripe(block_ctrl *bcp, xt_u32 s)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (s >= cf->num_blk) return 0;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = dev_of(bcp);
    const xt_u32 nphy = bcp->geo.num_blk_phy_entrity;
    const xt_u32 g = 1u << (cf->sw_off_ce - cf->sw_off_gr + 1);
    for (xt_u32 i = 0; i < nphy / RVN_PARITY_GROUP_DIES; i++) {
        // Parity sits on the last die of a group. With g = 8, group 0 has it on die 7 and group 1
        // on die 15.
        const xt_u32 pd = (i + 1) * g - 1;
        if (pd >= nphy) break;
        PHYBLOCK *fb = bm->fblock[s];
        if (!count_planes(bcp, fb[pd].bad_bitmap)) continue;
        rvn_log(dev, RVN_BLK, PL_ACT, "Bad parity strip at sblock %d, entity %d, badmap %x\n", s, pd, fb[pd].bad_bitmap);
        const xt_u16 prev = bm->remapParityList[i][s];
        // 0xFFFF means that the group has no swap yet. An earlier swap is undone first by
        // exchanging the two bitmaps, so that each again describes its own die; a second swap on
        // top would mix up three dies.
        if (prev != 0xFFFF && prev < nphy) {
            rvn_log(dev, RVN_BLK, PL_ACT, "Firstly, swap bad parity entity back!\n");
            const xt_u8 a = fb[pd].bad_bitmap, b = fb[prev].bad_bitmap;
            fblock_store_bad(&fb[pd], b);
            fblock_store_bad(&fb[prev], a);
        }
        // Searches downwards from the die before parity to the first die of the group; for group 1
        // with g = 8 that is 14 down to 8. If j still equals pd afterwards, no clean die was
        // found.
        xt_u32 j = pd;
        for (xt_u32 c = pd; c-- > i * g;)
            if (!count_planes(bcp, fb[c].bad_bitmap)) {
                j = c;
                break;
            }
        if (j == pd) return 1;
        // The bitmaps follow the swap: die j takes over the bad planes and the parity position
        // becomes clean. The parity bitmap must be copied before it is zeroed.
        fblock_store_bad(&fb[j], fb[pd].bad_bitmap);
        fblock_store_bad(&fb[pd], 0);
        // Read whole by the table walkers' address translations.
        __atomic_store_n(&bm->remapParityList[i][s], (xt_u16)j, __ATOMIC_RELAXED);
        rvn_log(dev, RVN_BLK, PL_ACT,
                "Swap parity entity of sblock %d, from entity %d of fblock %d to entity %d  of fblock %d, par_group %d, "
                "remapParityList_entity %d, \n",
                s, pd, s, j, s, i, j);
        if (cf->nand_type == 5) {
            // Type 5 has a second set of dies numbered nphy higher, with its own rows after those
            // of the first set. It gets the same swap, shifted: with nphy = 64, die 14 becomes 78.
            const xt_u32 row = i + nphy / RVN_PARITY_GROUP_DIES;
            __atomic_store_n(&bm->remapParityList[row][s], (xt_u16)(j + nphy), __ATOMIC_RELAXED);
            rvn_log(dev, RVN_BLK, PL_ACT,
                    "Swap parity entity of sblock %d, from entity %d of fblock %d to entity %d  of fblock %d, "
                    "par_group %d, remapParityList_entity %d, \n",
                    s, pd + nphy, s, j + nphy, s, row, j + nphy);
        }
    }
    return 0;
}

void skip_issue_remap_erase(block_ctrl *, xt_u32) {}

// Replaces the block behind a superblock on one die with a spare from the reserve list and returns
// the spare's PBA. Failures come back through the same return value as error codes.
xt_u64 add_gbb(block_ctrl *bcp, xt_u64 pba)
{
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    xt_u32 s, d;
    if (!sblock_die(bcp, pba, &s, &d)) return ERROR_INVALID_PARAM;
    const xt_u32 tail = bm->rsvBad_tail[d];
    if (tail > 255) {
        rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "rsvBad_tail[%d]=%d %d\n", d, tail, s);
        FTL_ASSERT(bcp->ccp);
        return ERROR_ASSERT;
    }
    RESERVE_BLOCK_STRUCT *list = bm->rsvBlockList[d];
    // The block in use now goes on the list as a grown defect. It has to be read before
    // remapBlockList is overwritten with the donor further down.
    list[tail].blockID = bm->remapBlockList[0][s] & 0xFFF;
    list[tail].status = RB_GROWN_DEFECT;
    bm->rsvBad_tail[d] = (xt_u16)(tail + 1);
    const xt_u32 donor_tail = bm->rsvDonor_tail[d];
    if (donor_tail >= RSV_DONOR_TAIL_BUILT) {
        rvn_log(dev_of(bcp), RVN_BLK, PL_ERR, "Run out of donor block! Adding skip bad blocks.\n");
        FTL_ASSERT(bcp->ccp);
        return ERROR_ASSERT;
    }
    // donor_tail names the last donor handed out, so the next one is a place further: with a tail
    // of 9, entry 10 is used and the tail becomes 10.
    const xt_u32 donor = list[donor_tail + 1].blockID;
    bm->rsvDonor_tail[d] = (xt_u16)(donor_tail + 1);
    bm->remapBlockList[0][s] = (xt_u16)donor;
    // The reverse map is derived from the remap list, so it is rebuilt after the new donor has
    // been entered.
    init_hw2sw_map(bcp);
    return ((xt_u64)donor << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr);
}
