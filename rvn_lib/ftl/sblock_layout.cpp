// Skip maps, data offsets and the address walk of a superblock.
#include "sblock_layout.h"

#include "bbd.h"
#include "block_diag.h"
#include "health.h"
#include "program_order.h"
#include "rvn_controller.h"

namespace {

// Returned by pba_shift and get_last_pba when the superblock number is out of range, and by
// pba_shift also when the die it lands on has no good plane.
const xt_u64 ALL_ONES = ~0ULL;

const BLOCK_PARAM *param_of(const block_ctrl *bcp, xt_u32 s) { return &bcp->block_manager.blockTable[s]; }

// A superblock number outside the table counts as not system, so callers then take the user-stream
// page limit and page order.
bool sys_stream(const block_ctrl *bcp, xt_u32 s)
{
    // A sealed map-log block takes its user stream while other threads
    // address it (never from or to the system stream): read whole.
    return s < bcp->geo.cf->num_blk && __atomic_load_n(&param_of(bcp, s)->stream, __ATOMIC_RELAXED) == RVN_SYS_STREAM;
}

// Bad-plane mask of die d of group grp, limited to blk_all_bad_flags. On NAND
// type 5 the groups of the second half of a row are the remap dies, whose
// planes are bits 2-3 of the first half's bytes.
bool remap_half(const blk_geom *g, xt_u32 grp) { return g->cf->nand_type == 5 && grp >= g->groups / 2; }

// Each group has 32 bytes in the superblock's row, one per die. A remap group shares the bytes of
// its partner in the first half: with 4 groups on NAND type 5, die 3 of group 3 reads position (3
// - 2) * 32 + 3 = 35.
xt_u8 group_die_byte(const block_ctrl *bcp, xt_u32 s, xt_u32 grp, xt_u32 d)
{
    const xt_u32 pos = (remap_half(&bcp->geo, grp) ? grp - bcp->geo.groups / 2 : grp) * 32 + d;
    return fblock_load(&bcp->block_manager.fblock[s][pos]);
}

// A set bit is a bad plane, numbered from 0 within the group. For a remap group bits 2-3 are moved
// down first, so a byte of 8 gives mask 2, if blk_all_bad_flags covers that bit.
xt_u32 group_die_mask(const block_ctrl *bcp, xt_u32 s, xt_u32 grp, xt_u32 d)
{
    const blk_geom *g = &bcp->geo;
    const xt_u8 b = group_die_byte(bcp, s, grp, d);
    if (remap_half(g, grp))
        return (b >> 2) & 3 & g->blk_all_bad_flags;
    return g->blk_all_bad_flags & b & 0xF;
}

// Sum of valid_off of groups [0, grp) and of the whole row (U).
xt_u32 valid_before(const block_ctrl *bcp, xt_u32 s, xt_u32 grp)
{
    // Passing the number of groups as grp sums the whole row, which is how row_size gets U.
    xt_u32 sum = 0;
    for (xt_u32 i = 0; i < grp; i++)
        sum += skip_valid_off(&bcp->geo, skip_rec(bcp->blk_pba2off_map, &bcp->geo, s, i));
    return sum;
}

xt_u32 row_size(const block_ctrl *bcp, xt_u32 s) { return valid_before(bcp, s, bcp->geo.groups); }

// Also serves as the address just past the end of superblock s, the result for a position beyond
// its last data unit.
xt_u64 next_sblock_start(const blk_geom *g, xt_u32 s) { return lay_sblock_start(g, (xt_u64)s + 1); }

// Finds the group that holds data index r of a page row; r becomes the index
// within that group. False when r lies beyond the row.
bool walk_groups(const block_ctrl *bcp, xt_u32 s, xt_u32 *r, xt_u32 *grp)
{
    // With groups of 100 and 120 data slots, r = 130 passes group 0 and ends as index 30 in group
    // 1. A group with no data slots is passed over, since no index is below 0. On false, grp is
    // left unset and r has lost the whole row.
    for (xt_u32 i = 0; i < bcp->geo.groups; i++) {
        const xt_u32 vo = skip_valid_off(&bcp->geo, skip_rec(bcp->blk_pba2off_map, &bcp->geo, s, i));
        if (*r < vo) {
            *grp = i;
            return true;
        }
        *r -= vo;
    }
    return false;
}

// True for pages that are programmed together with others as one unit. The system stream is
// written page by page even on multi-pass NAND, so its pages never count.
bool multi_pass_page(const block_ctrl *bcp, xt_u32 s, xt_u32 page)
{
    return nand_multi_pass(bcp->geo.cf) && !sys_stream(bcp, s) && page_unit_of(bcp, page).prog_pass != 0;
}

// Builds the address from page and position, but turns a page past the stream's limit into the
// start of the next superblock. Without this the page number would run on into pages the stream
// does not use.
xt_u64 page_limit_check(const block_ctrl *bcp, xt_u32 s, xt_u64 page, xt_u64 in_page)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 limit = sys_stream(bcp, s) ? g->cf->num_slc_pg : g->cf->num_pg;
    if (page >= limit)
        return next_sblock_start(g, s);
    return lay_sblock_start(g, s) + (page << g->cf->sw_off_pg) + in_page;
}

} // namespace

// Builds two inverse tables for each group: blk_off2pba_map gives the slot of the n-th data unit,
// blk_pba2off_map the data index of a slot. All offset arithmetic below reads them, so they must
// be built before a superblock is addressed by offset, and again after its bad-plane bits change.
void create_skip_maps(block_ctrl *bcp, xt_u32 sblock, xt_u8 stream)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    if (sblock >= cf->num_blk)
        return;
    for (xt_u32 grp = 0; grp < g->groups; grp++) {
        xt_u16 *o2p = skip_rec(bcp->blk_off2pba_map, g, sblock, grp);
        xt_u16 *p2o = skip_rec(bcp->blk_pba2off_map, g, sblock, grp);
        // 0xFFFF marks a slot that holds no data, or an index past the last data slot. The loop
        // also covers the two trailing entries, which get their real values at the end of the
        // group.
        for (xt_u32 i = 0; i < g->slots_per_group + 2; i++)
            o2p[i] = p2o[i] = 0xFFFF;
        xt_u32 j = 0;
        for (xt_u32 i = 0; i < g->slots_per_group; i++) {
            const xt_u32 d = lay_die_in_group(g, i);
            if (d == RVN_PARITY_DIE)
                continue;
            // On NAND type 1 the field at hw_off_pt can hold one value too many: with a mask of 3
            // and num_hw_pt 3, values 0 to 2 are data and slots with 3 are left out.
            if (cf->nand_type == 1 && ((i >> cf->hw_off_pt) & cf->hw_mask_pt) == cf->num_hw_pt)
                continue;
            const xt_u32 mask = group_die_mask(bcp, sblock, grp, d);
            const xt_u32 p = i >> cf->hw_off_pl;
            // Type 5 uses the plane number within the group, to match group_die_mask, which has
            // already moved the remap half's bits down to 0-1.
            const xt_u32 bit = (xt_u32)(cf->nand_type == 5 ? (p & cf->sw_mask_pl) : (p & cf->hw_mask_pl));
            if (mask & (1u << bit)) {
                BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s blk %d p group %d entity %d mask %xh, org mask %xh\n", __func__,
                        sblock, grp, d, mask, group_die_byte(bcp, sblock, grp, d));
                continue;
            }
            // j grows only for usable slots, so data indexes have no gaps. If slots 0-3 lie on a
            // bad plane and slot 4 is good, then o2p[0] = 4 and p2o[4] = 0.
            o2p[j] = (xt_u16)i;
            p2o[i] = (xt_u16)j;
            j++;
        }
        xt_u32 valid_b2n = 0;
        // Counts the data dies that have at least one good plane; the parity die is outside the
        // loop's range.
        for (xt_u32 d = 0; d < RVN_PARITY_DIE; d++) {
            if (group_die_mask(bcp, sblock, grp, d) != g->blk_all_bad_flags)
                valid_b2n++;
            else
                BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s blk %d group %d all bad plane %d valid_b2n %d\n", __func__, sblock,
                        grp, d, valid_b2n);
        }
        // Both tables carry the two totals after their slots: first the number of usable dies,
        // then the number of data slots. The second one is what valid_before and walk_groups add
        // up.
        o2p[g->slots_per_group] = p2o[g->slots_per_group] = (xt_u16)valid_b2n;
        o2p[g->slots_per_group + 1] = p2o[g->slots_per_group + 1] = (xt_u16)j;
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s blk %d group %d valid_b2n %d valid_off %d\n", __func__, sblock, grp,
                valid_b2n, j);
    }
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[sblock];
    // Only a superblock without a stream gets fresh lengths. One that already has a stream keeps
    // its counts and append address, so its maps can be rebuilt while it holds data. This must
    // follow the loop above, because get_sblock_space and get_first_pba read the new maps.
    if (bp->stream == RVN_NO_STREAM) {
        bp->stream = stream;
        bp->total_aval_len = get_sblock_space(bcp, sblock, stream == RVN_SYS_STREAM ? 17 : 1);
        bp->total_padding_len = 0;
        bp->parity_start_flag = 0;
        bp->lst_val_PBA = 0xFFFFFFFF;
        bp->append_PBA = get_first_pba(bcp, (xt_u16)sblock);
        bp->total_append_len = 0;
    }
}

// Superblocks 0 and 1 are left out. Passing the stream already in the table means create_skip_maps
// rebuilds the maps only and does not reset the lengths.
void recover_skip_maps(block_ctrl *bcp)
{
    xt_u32 n = 0;
    for (xt_u32 s = 2; s < bcp->geo.cf->num_blk; s++) {
        const xt_u8 stream = bcp->block_manager.blockTable[s].stream;
        if (stream == RVN_NO_STREAM)
            continue;
        create_skip_maps(bcp, s, stream);
        n++;
    }
    BLK_LOG(bcp, RVN_BLK, PL_LOG, " Total recovered sblock num %d\n", n);
}

// Bit 0 of data_flag leaves the parity slots out; bit 4 counts num_slc_pg pages instead of num_pg.
// With two groups of 100 data slots, a die width of 16 and 10 pages, flag 1 gives 2000 and flag 0
// gives (200 + 32) * 10 = 2320. The flag 17 used for the system stream sets both bits.
xt_u32 get_sblock_space(const block_ctrl *bcp, xt_u32 sblock, xt_u8 data_flag)
{
    const blk_geom *g = &bcp->geo;
    if (sblock >= g->cf->num_blk)
        return 0;
    xt_u64 sum = 0;
    for (xt_u32 grp = 0; grp < g->groups; grp++) {
        const xt_u16 *rec = skip_rec(bcp->blk_pba2off_map, g, sblock, grp);
        const xt_u32 vo = skip_valid_off(g, rec);
        // Parity takes die_width slots of the group, so create_skip_maps cannot store a larger
        // count than this. A larger one, such as 0xFFFF, means the record does not hold a built
        // map, and the space is reported as 0.
        if (vo > g->slots_per_group - g->die_width) {
            BLK_LOG(bcp, RVN_BLK, PL_ACT,
                    "########## Block %d, data_flag %d, *pbamap_ptr0 %xh *pbamap_ptr %xh, CFG_PARITY_GROUP_SIZE %xh, "
                    "STRIPE_LEN %xh, \n",
                    sblock, data_flag, skip_valid_b2n(g, rec), vo, g->slots_per_group, g->die_width);
            if (!blk_drive_down(bcp)) {
                BLK_LOG(bcp, RVN_SYS, PL_ERR, "pba_map_ptr %d\n", vo);
                BLK_ASSERT(bcp);
            }
            return 0;
        }
        sum += vo;
        if (!(data_flag & 1))
            sum += g->die_width;
    }
    return (xt_u32)(sum * ((data_flag & 0x10) ? g->cf->num_slc_pg : g->cf->num_pg));
}

// Looks only at group 0 and needs its map to be built. An out-of-range superblock gives
// RVN_PBA_MASK, not the all-ones value that get_last_pba uses.
xt_u64 get_first_pba(const block_ctrl *bcp, xt_u16 sblock)
{
    const blk_geom *g = &bcp->geo;
    if (sblock >= g->cf->num_blk)
        return RVN_PBA_MASK;
    const xt_u16 first = skip_rec(bcp->blk_off2pba_map, g, sblock, 0)[0];
    // A group without a good slot: its last slot, as the plain search gives.
    const xt_u32 slot = first == 0xFFFF ? g->slots_per_group - 1 : first;
    return lay_sblock_start(g, sblock) + slot;
}

// Bad planes of the die that pba lies on, one bit per plane. An address outside the table reports
// every plane bad, so callers find no usable unit there. The result indexes pl_off_pba_map and
// pl_pba_off_map.
xt_u8 get_vbd_pl_mask(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 e = addr_phy_die_pos(g, pba);
    if (s >= g->cf->num_blk || e >= g->num_blk_phy_entrity)
        return (xt_u8)g->blk_all_bad_flags;
    // The grown-bad nibble of the same byte is set by the error paths
    // (fblock_or) while the reads look at the factory one.
    const xt_u8 b = __atomic_load_n(&bcp->block_manager.fblock[s][e].byte, __ATOMIC_RELAXED) & 0xF &
                    ((1u << g->cf->num_hw_pl) - 1);
    // The type 5 conversion also takes pba, so on that NAND the mask depends on the address as
    // well as on the stored byte.
    if (g->cf->nand_type == 5)
        return b47r_mask_conversion(g, pba, b);
    return b;
}

// Differs from get_vbd_pl_mask in that all four factory bits are returned, without limiting them
// to num_hw_pl planes.
xt_u8 get_bd_pl_mask(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 e = addr_phy_die_pos(g, pba);
    if (s >= g->cf->num_blk || e >= g->num_blk_phy_entrity)
        return (xt_u8)g->blk_all_bad_flags;
    const xt_u8 raw = __atomic_load_n(&bcp->block_manager.fblock[s][e].byte, __ATOMIC_RELAXED) & 0xF;
    if (g->cf->nand_type != 5)
        return raw;
    const xt_u8 vd = b47r_mask_conversion(g, pba, raw);
    if (vd && addr_page(g, pba) == 0)
        BLK_LOG(bcp, RVN_SCHDL, PL_ACT, "%s pba %llxh    bd_pl_mask %xh, bd_pl_mask %xh vd_bd_mask %xh die %d\n",
                __func__, (unsigned long long)pba, raw, raw, vd, e);
    return vd;
}

// Tests the bad-plane bytes directly instead of the skip maps, so it can be used before
// create_skip_maps has run. Only the first group is searched, and its last slot is the answer when
// no slot is good.
xt_u64 get_first_valid_pba_sblock(const block_ctrl *bcp, xt_u32 sblock)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u64 base = lay_sblock_start(g, sblock);
    for (xt_u32 i = 0; i < g->slots_per_group; i++) {
        const xt_u32 d = lay_die_in_group(g, i);
        if (d == RVN_PARITY_DIE)
            continue;
        const xt_u32 plane = (xt_u32)((i >> cf->hw_off_pl) & cf->sw_mask_pl);
        if (!(get_vbd_pl_mask(bcp, base + ((xt_u64)d << cf->sw_off_ch)) & (1u << plane)))
            return base + i;
    }
    return base + g->slots_per_group - 1;
}

// Gives the first good unit of the die page that holds pba, or 0xFFFFFFFF when all four plane bits
// are set. When page_data_unit is 0, or the search finds no good plane, pba comes back unchanged.
xt_u64 get_first_valid_pba_stripe(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const xt_u8 m = get_vbd_pl_mask(bcp, pba);
    if (m == 15)
        return 0xFFFFFFFF;
    if (g->cf->page_data_unit == 0)
        return pba;
    const xt_u64 base = pba & ~((1ULL << g->base_w) - 1);
    // With 4 units per plane and mask 1, units 0-3 are on the bad plane and the search stops at
    // unit 4.
    for (xt_u32 i = 0; i < g->cf->page_data_unit; i++) {
        if (!(m & (1u << (i / g->number_of_4k_per_plane))))
            return base + i;
    }
    return pba;
}

// Number of data units that come before pba in the superblock's write order, with parity and bad
// planes left out. pba_shift relies on this being the exact inverse of its own walk, so the two
// must change together. An out-of-range superblock gives 0.
xt_u32 pba2offset(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    if (s >= g->cf->num_blk)
        return 0;
    const xt_u32 page = addr_page(g, pba);
    const xt_u32 grp = lay_group(g, pba);
    const xt_u32 slot = lay_slot(g, pba);
    const xt_u32 U = row_size(bcp, s);
    const xt_u32 pre = valid_before(bcp, s, grp);
    if (!multi_pass_page(bcp, s, page))
        return page * U + pre + skip_rec(bcp->blk_pba2off_map, g, s, grp)[slot];
    // Here a die takes all F pages of the unit before the next die starts. f is the page's place
    // in its unit, so page - f is the unit's first page.
    const pg_unit u = page_unit_of(bcp, page);
    const xt_u32 f = u.del_str_page;
    const xt_u32 F = u.prog_pass == 1 ? 2 : 3;
    const xt_u8 m = get_vbd_pl_mask(bcp, pba);
    const xt_u32 unit = (xt_u32)(pba & ((1ULL << g->base_w) - 1));
    // The first good slot of pba's die, used for the map lookup so that the units of all earlier
    // dies are counted whole and pba's place in its own die is added separately.
    const xt_u32 q = (slot & ~((1u << g->base_w) - 1)) + bcp->pl_off_pba_map[m][0];
    // Example: U = 112, 16 good units per die, F = 3, page 7 with f = 1, first unit of the second
    // die. That is 6 * 112 for earlier units, 16 for page 6 on this die, 0 within the page, and 3
    // * 16 for the first die, together 736.
    return (page - f) * U + f * bcp->pl_pba_off_map[m][16] + bcp->pl_pba_off_map[m][unit] +
           F * (pre + skip_rec(bcp->blk_pba2off_map, g, s, grp)[q]);
}

// Moves pba forward by offset data units, stepping over parity and bad planes. A move past the end
// gives the start of the next superblock, which callers must expect as a normal result; ALL_ONES
// is the failure value.
xt_u64 pba_shift(const block_ctrl *bcp, xt_u64 pba, xt_u32 offset)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 s = addr_sblock(g, pba);
    if (s >= cf->num_blk) {
        BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s: eor: out of range, sblock: 0x%x, CFG_NUMBER_OF_BLOCK: 0x%x\n", __func__, s,
                cf->num_blk);
        return ALL_ONES;
    }
    // U divides below, so a superblock without any data slot has to leave here.
    const xt_u32 U = row_size(bcp, s);
    if (U == 0)
        return next_sblock_start(g, s); // nothing usable in this superblock
    const xt_u32 slot_bits = cf->sw_off_ce + 1;

    // Page-by-page order: the place in the row plus offset splits into whole rows and a rest. With
    // U = 112, index 100 and offset 30, a = 130 is one page on at index 18. The rest is below U,
    // so walk_groups finds a group and its result needs no check.
    if (!nand_multi_pass(cf) || sys_stream(bcp, s)) {
        const xt_u32 grp = lay_group(g, pba);
        const xt_u64 a = (xt_u64)valid_before(bcp, s, grp) +
                         skip_rec(bcp->blk_pba2off_map, g, s, grp)[lay_slot(g, pba)] + offset;
        const xt_u64 rows = a / U;
        xt_u32 r = (xt_u32)(a % U), g2 = 0;
        walk_groups(bcp, s, &r, &g2);
        const xt_u64 in_page = ((xt_u64)g2 << slot_bits) + skip_rec(bcp->blk_off2pba_map, g, s, g2)[r];
        return page_limit_check(bcp, s, addr_page(g, pba) + rows, in_page);
    }

    // Multi-pass order cannot be stepped row by row, so pba becomes a linear offset, the move is
    // added, and the sum is turned back into an address.
    const xt_u32 total = bcp->block_manager.blockTable[s].total_aval_len;
    const xt_u64 t = (xt_u64)pba2offset(bcp, pba) + offset;
    if (t > total) {
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s blk %d, pba %llxh, offset %xh st_offset %xh, total sp %xh\n", __func__, s,
                (unsigned long long)pba, offset, (xt_u32)(t - offset), total);
        return next_sblock_start(g, s);
    }
    xt_u64 page = t / U;
    xt_u32 r = (xt_u32)(t % U);
    // A t equal to the full length gives the page after the last one. The range test keeps
    // page_unit_of from being asked about it, and page_limit_check then returns the next
    // superblock.
    const bool multi = page < cf->num_pg && multi_pass_page(bcp, s, (xt_u32)page);
    xt_u32 k = 0, F = 1;
    if (multi) {
        // Takes the position back to the start of its unit, then shrinks it by F to find the die
        // in the one-page map. With U = 112 and t = 800, page 7 and r = 16 become page 6 and r =
        // 128, so k = 2 and r = 42.
        const pg_unit u = page_unit_of(bcp, (xt_u32)page);
        r += u.del_str_page * U;
        page -= u.del_str_page;
        F = u.prog_pass == 1 ? 2 : 3;
        k = r % F;
        r = r / F;
    }
    xt_u32 g2 = 0;
    walk_groups(bcp, s, &r, &g2);
    const xt_u32 e = r;
    const xt_u32 slot = skip_rec(bcp->blk_off2pba_map, g, s, g2)[e];
    if (!multi)
        return page_limit_check(bcp, s, page, ((xt_u64)g2 << slot_bits) + slot);

    // Needed only to look up the bad planes of the die found; the final address is put together at
    // the end.
    const xt_u64 die_pba = lay_sblock_start(g, s) + ((xt_u64)g2 << slot_bits) + slot;
    const xt_u8 m = get_vbd_pl_mask(bcp, die_pba);
    const xt_u32 b = slot & ~((1u << g->base_w) - 1);
    const xt_u32 first = bcp->pl_off_pba_map[m][0] | b;
    const xt_u32 n = bcp->pl_off_pba_map[m][16];
    // Undoes the division by F to get the distance from the start of this die's run of F pages.
    // Continuing the example with 16 good units per die, e = 42 lies on the die whose first index
    // is 32, so M = 2 + 3 * 10 = 32.
    xt_u32 M = k + F * (e - skip_rec(bcp->blk_pba2off_map, g, s, g2)[first]);
    if (M > U * F)
        BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s: pba 0x%x, bd_pl_mask 0x%x, adj_off0 0x%x, gp_pba 0x%xh, offset 0x%x, pl_off %xh\n",
                __func__, (xt_u32)pba, m, e, (xt_u32)die_pba, offset, M);
    // With n = 0 the loop below would never end, so a die without good units leaves here.
    if (m == g->blk_all_bad_flags || n == 0) {
        if (!blk_drive_down(bcp)) {
            BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s: pba 0x%x, bd_pl_mask 0x%x, adj_off0 0x%x, pg 0x%x, offset 0x%x\n",
                    __func__, (xt_u32)pba, m, e, (xt_u32)page, offset);
            BLK_ASSERT(bcp);
        }
        return ALL_ONES;
    }
    // Each n units fill one page of this die. M = 32 with n = 16 moves two pages on, from page 6
    // to page 8, and leaves unit 0, which pba2offset maps back to 800.
    while (M >= n) {
        M -= n;
        page++;
    }
    return page_limit_check(bcp, s, page, ((xt_u64)g2 << slot_bits) + (bcp->pl_off_pba_map[m][M] | b));
}

// Address of the last data unit, total - 1 steps after the first. A length of 0 gives the first
// address itself instead of wrapping to a huge offset.
xt_u64 get_last_pba(const block_ctrl *bcp, xt_u16 sblock)
{
    if (sblock >= bcp->geo.cf->num_blk)
        return ALL_ONES;
    const xt_u32 total = bcp->block_manager.blockTable[sblock].total_aval_len;
    return pba_shift(bcp, get_first_pba(bcp, sblock), total ? total - 1 : 0);
}

// Setting all bits below the group number and clearing those below the die number leaves the last
// die of the group at unit 0, which is the parity die. With sw_off_ch 4 and sw_off_ce 8 the low
// nine bits become 0x1F0.
xt_u64 get_last_parity_pba(const block_ctrl *bcp, xt_u16 sblock)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    return (get_last_pba(bcp, sblock) | ((1ULL << (cf->sw_off_ce + 1)) - 1)) & ~((1ULL << cf->sw_off_ch) - 1);
}

// Parity address of the group that pba belongs to. For user streams pba is first taken through
// get_front_pba; a system-stream address is used as it is.
xt_u64 get_parity_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 stream)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u64 p = stream == RVN_SYS_STREAM ? pba : get_front_pba(bcp, pba);
    return (p | ((1ULL << (cf->sw_off_ce + 1)) - 1)) & ~((1ULL << cf->sw_off_ch) - 1);
}

// Units committed to the superblock. An open block is counted from its slot in blk_list, others
// from the block table. head_off receives the bytes beyond the last whole unit: two and a half
// units committed give 2 and half a unit. A nonzero user_data_flag leaves the ucp count out.
xt_u32 get_block_commit_len(const block_ctrl *bcp, xt_u16 sblock, xt_u32 *head_off, xt_u32 user_data_flag)
{
    xt_u32 dummy;
    if (!head_off)
        head_off = &dummy;
    *head_off = 0;
    const qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
    // The free system and the hand-out clear and refill slots under the
    // list lock (a slot may name this superblock for a moment while being
    // rebuilt): the slot is found and read under it, held shared (every
    // read's snap-read check comes here; readers look side by side and a
    // change waits for them).
    qlm_rwlock_t *lock = const_cast<qlm_rwlock_t *>(&bcp->blk_fifo_lock);
    unsigned long fl = 0;
    linux_read_lock_irqsave(lock, &fl);
    const qlm_active_blk *slot = nullptr, *pf_slot = nullptr;
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk *a = &bf->blk_list[i];
        // The buffer-to-NAND thread marks a slot sealed outside the lock.
        const xt_u8 st = __atomic_load_n(&a->status, __ATOMIC_ACQUIRE);
        if (a->blk_id == sblock && ((st >= BS_ACTIVE_BLOCK && st <= BS_SEALED_BLOCK_TO_BE) || st == BS_WAIT_SEAL_BLOCK))
            slot = a;
        else if (a->blk_id == sblock && st == BS_PF_SEALED_USER_BLOCK)
            pf_slot = a;
    }
    // An open block a power-loss start recovered keeps that state while its
    // stream writes on in it: once the slot holds more than the recovered
    // length (the table's), the slot's counts are the block's (the stop's
    // padding is judged by them: by the recovered length it could leave the
    // new writes' open unit unprogrammed).
    if (!slot && pf_slot && sblock < bcp->geo.cf->num_blk) {
        const xt_u64 total = slot_count(&pf_slot->cp_cpl_sz) + slot_count(&pf_slot->size_spare_padding);
        if (total / RVN_UNIT_BYTES > param_of(bcp, sblock)->total_cp_sz)
            slot = pf_slot;
    }
    if (slot) {
        const xt_u64 total = slot_count(&slot->cp_cpl_sz) + slot_count(&slot->size_spare_padding);
        const xt_u64 n = total / RVN_UNIT_BYTES;
        // Added to n without a division, so this counter is in units while the two above are in
        // bytes.
        const xt_u64 ucp = slot_count(&slot->ucp_cpl_sz);
        linux_read_unlock_irqrestore(lock, fl);
        *head_off = (xt_u32)(total - n * RVN_UNIT_BYTES);
        return (xt_u32)(user_data_flag ? n : n + ucp);
    }
    linux_read_unlock_irqrestore(lock, fl);
    if (sblock >= bcp->geo.cf->num_blk)
        return 0;
    const BLOCK_PARAM *bp = param_of(bcp, sblock);
    switch (sblock_status(bp)) {
    // A block in one of these states counts as empty, whatever lengths its table entry still
    // holds.
    case BS_FREE_BLOCK: case BS_FREE_BLOCK_ERASED: case BS_DEALLOCATED_BLOCK: case BS_RECYCLED_BLOCK:
        return 0;
    default:
        return user_data_flag ? bp->total_cp_sz : bp->total_cp_sz + bp->total_ucp_sz;
    }
}

// Address where the next unit goes. A full superblock gives the start of the next one, and 0 means
// an invalid superblock or a committed length above its capacity.
xt_u64 get_append_point(const block_ctrl *bcp, xt_u16 sblock, xt_u32 user_data_flag)
{
    if (sblock >= bcp->geo.cf->num_blk)
        return 0;
    const xt_u32 n = get_block_commit_len(bcp, sblock, nullptr, user_data_flag);
    const BLOCK_PARAM *bp = param_of(bcp, sblock);
    if (n > bp->total_aval_len) {
        BLK_LOG(bcp, RVN_BLK, PL_ACT,
                "offset eor: block %d, offset %xh, total_append_len %xh, total_padding_len %xh, total_aval_len %xh\n",
                sblock, n, bp->total_append_len, bp->total_padding_len, bp->total_aval_len);
        if (!blk_drive_down(bcp))
            BLK_ASSERT(bcp);
        return 0;
    }
    if (n == 0)
        return get_first_pba(bcp, sblock);
    if (n == bp->total_aval_len)
        return next_sblock_start(&bcp->geo, sblock);
    return pba_shift(bcp, get_first_pba(bcp, sblock), n);
}

// Address back_off units from the append position; negative values go back. Failures give
// 0xFFFFFFFF, which get_data_space accepts and answers with 0.
xt_u64 get_offset_pba(const block_ctrl *bcp, xt_u16 sblock, xt_64 back_off, xt_u32 data_flag)
{
    if (sblock >= bcp->geo.cf->num_blk)
        return 0xFFFFFFFF;
    xt_u32 head_off = 0;
    xt_64 n = get_block_commit_len(bcp, sblock, &head_off, data_flag);
    // A partly filled unit counts as used. With 10 whole units and some bytes, n is 11, so a
    // back_off of -1 gives index 10, the partly filled unit itself.
    if (head_off)
        n++;
    const BLOCK_PARAM *bp = param_of(bcp, sblock);
    // Kept signed so that stepping back before the start shows as a negative value and is refused.
    const xt_64 want = n + back_off;
    if (want > (xt_64)bp->total_aval_len || want < 0) {
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s offset eor: block %d, status %d, app len %llxh, offset %d, sblk cap %llxh\n",
                __func__, sblock, sblock_status(bp), (unsigned long long)n, (int)back_off,
                (unsigned long long)bp->total_aval_len);
        return 0xFFFFFFFF;
    }
    if (want == 0)
        return get_first_pba(bcp, sblock);
    if (want == (xt_64)bp->total_aval_len)
        return next_sblock_start(&bcp->geo, sblock);
    return pba_shift(bcp, get_first_pba(bcp, sblock), (xt_u32)want);
}

// Data units from lspba to the end of its superblock, lspba's own unit included.
xt_u32 get_data_space(const block_ctrl *bcp, xt_u64 lspba)
{
    if (lspba == 0xFFFFFFFF)
        return 0;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, lspba);
    if (s >= g->cf->num_blk)
        return 0;
    const xt_u32 U = row_size(bcp, s);
    const xt_u32 size = U * (sys_stream(bcp, s) ? g->cf->num_slc_pg : g->cf->num_pg);
    xt_u32 used;
    // On multi-pass NAND the units before lspba depend on the program order, so pba2offset has to
    // count them; otherwise whole rows plus the place in the row are enough.
    if (nand_multi_pass(g->cf)) {
        used = pba2offset(bcp, lspba);
    } else {
        const xt_u32 grp = lay_group(g, lspba);
        used = U * addr_page(g, lspba) + valid_before(bcp, s, grp) +
               skip_rec(bcp->blk_pba2off_map, g, s, grp)[lay_slot(g, lspba)];
    }
    if (used > size)
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s append point pba %08x, total data size %x, used %x, available %x\n", __func__,
                (xt_u32)lspba, size, used, size - used);
    return size - used;
}

// Place of lspba among the data units of its parity group; 0xFFFF for a parity slot or a bad
// plane. The superblock is not checked, so the address must lie inside the tables.
xt_u32 get_offset_in_parity(const block_ctrl *bcp, xt_u64 lspba)
{
    const blk_geom *g = &bcp->geo;
    return skip_rec(bcp->blk_pba2off_map, g, addr_sblock(g, lspba), lay_group(g, lspba))[lay_slot(g, lspba)];
}

// True at the first good slot, which need not be slot 0: when the first plane is bad, it is the
// first slot of the next good one.
xt_u8 isfirstpba_paritygroup(const block_ctrl *bcp, xt_u64 lspba) { return get_offset_in_parity(bcp, lspba) == 0; }

// A nonzero offset_flag gives the data size of the whole group, zero only the part before lspba.
xt_u32 get_paritygroup_size(const block_ctrl *bcp, xt_u64 lspba, xt_u8 offset_flag)
{
    const blk_geom *g = &bcp->geo;
    if (offset_flag)
        return skip_valid_off(g, skip_rec(bcp->blk_pba2off_map, g, addr_sblock(g, lspba), lay_group(g, lspba)));
    return get_offset_in_parity(bcp, lspba);
}

// Units still needed to fill the group from lspba on: a group of 112 with lspba at index 30 needs
// 82.
xt_u32 get_padding_size(const block_ctrl *bcp, xt_u64 lspba)
{
    const xt_u32 total = get_paritygroup_size(bcp, lspba, 1);
    const xt_u32 occ = get_offset_in_parity(bcp, lspba);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "total available data size: %d, occup size: %d\n", total, occ);
    return total - occ;
}

// A group or superblock outside the tables has no slots.
static bool group_ok(const block_ctrl *bcp, xt_u32 sblock, xt_u32 group_id)
{
    return sblock < bcp->geo.cf->num_blk && group_id < bcp->geo.groups;
}

xt_u32 get_parity_size(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id)
{
    if (!group_ok(bcp, sblock, group_id))
        return 0;
    return skip_valid_off(&bcp->geo, skip_rec(bcp->blk_pba2off_map, &bcp->geo, sblock, group_id));
}

// Counts dies with at least one good plane, not slots, and leaves the parity die out.
xt_u32 get_parity_b2n_num(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id)
{
    if (!group_ok(bcp, sblock, group_id))
        return 0;
    return skip_valid_b2n(&bcp->geo, skip_rec(bcp->blk_pba2off_map, &bcp->geo, sblock, group_id));
}

// Only the slot is taken from pba; superblock and group come from the arguments. 0xFFFF stands
// both for a group outside the tables and for a slot without data.
xt_u32 get_parity_offset(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id, xt_u64 pba)
{
    if (!group_ok(bcp, sblock, group_id))
        return 0xFFFF;
    return skip_rec(bcp->blk_pba2off_map, &bcp->geo, sblock, group_id)[lay_slot(&bcp->geo, pba)];
}

// Tells whether the append point has moved past the whole group of pba, its parity included. The
// append point is asked for with flag 0, so the ucp units count too.
xt_u32 blk_parity_written(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    if (s >= g->cf->num_blk)
        return 0;
    xt_u64 a = get_append_point(bcp, (xt_u16)s, 0);
    xt_u64 p = pba;
    // Both addresses go through get_front_pba, so that two pages of one program unit compare by
    // their dies and not by page number.
    if (!sys_stream(bcp, s)) {
        p = get_front_pba(bcp, p);
        a = get_front_pba(bcp, a);
    }
    const xt_u64 end = p | ((1ULL << (g->cf->sw_off_ce + 1)) - 1);
    return end < a ? 1 : 0;
}

// Bytes from the start of pba's unit to the end of the good units on its die page. With 16 good
// units and pba at index 12, that is 4 units.
xt_u32 page_space_offset(const block_ctrl *bcp, xt_u64 pba, qlmError *status)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 e = addr_die_pos(g, pba);
    if (s >= g->cf->num_blk || e >= g->num_blk_entrity) {
        if (!blk_drive_down(bcp)) {
            BLK_LOG(bcp, RVN_READ, PL_ERR, "%s: pba %llxh, sblock %d, entity %d \n", __func__,
                    (unsigned long long)pba, s, e);
            BLK_ASSERT(bcp);
        }
        // The error code is also the return value and could be taken for a size, so callers need
        // status to tell them apart. status is not written on success and must be set beforehand.
        if (status)
            *status = ERROR_ASSERT;
        return ERROR_ASSERT;
    }
    const xt_u8 m = get_vbd_pl_mask(bcp, pba);
    const xt_u32 unit = (xt_u32)(pba & ((1ULL << g->base_w) - 1));
    const xt_u32 good = bcp->pl_pba_off_map[m][16];
    const xt_u32 idx = bcp->pl_pba_off_map[m][unit];
    if (idx >= good)
        return 0; // a unit of a bad plane holds nothing
    return (good - idx) * RVN_UNIT_BYTES;
}

// Finds where the next header of len bytes goes after data that ends at byte end. hdr receives the
// byte offset within the unit returned.
xt_u64 next_header_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 cross, xt_u8 slc_mode, xt_u32 end, xt_u32 space,
                       xt_u32 len, xt_u16 *hdr)
{
    const blk_geom *g = &bcp->geo;
    const xt_u64 wmask = (1ULL << g->base_w) - 1;
    const xt_u64 base = pba & ~wmask;
    // Compared as signed values, so an end beyond space counts as no room instead of wrapping to a
    // large number.
    if ((xt_64)space - (xt_64)end >= (xt_64)len) {
        const xt_u8 m = get_vbd_pl_mask(bcp, pba);
        // cross is added to the index among good units, so a bad plane in between is stepped over.
        // With cross = 1 and an end 64 bytes into the following unit, hdr is 64.
        const xt_u32 idx = bcp->pl_pba_off_map[m][pba & wmask] + cross;
        *hdr = (xt_u16)(end - (xt_u32)cross * RVN_UNIT_BYTES);
        return base | bcp->pl_off_pba_map[m][idx & 0xF];
    }
    *hdr = 0;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 page = addr_page(g, pba);
    const bool page_by_page = slc_mode || sys_stream(bcp, s);
    xt_u64 next;
    // In a multi-pass unit the same die continues on the next page until the unit's last page.
    // After that, or in page-by-page order, the search moves on from the front page through
    // get_next_b2n_pba.
    if (!page_by_page && page_unit_of(bcp, page).del_lst_page != 0) {
        next = base + (1ULL << g->cf->sw_off_pg);
    } else {
        const xt_u64 unit_start = page_by_page ? base : get_front_pba(bcp, base);
        next = get_next_b2n_pba(bcp, unit_start, page_by_page ? RVN_SYS_STREAM : 0, 0) & ~wmask;
    }
    // The next die page can have other bad planes, so its own mask picks the first good unit.
    return next | bcp->pl_off_pba_map[get_vbd_pl_mask(bcp, next)][0];
}

// Moves grown-bad planes into the factory bitmap, the one the plane masks and skip maps are read
// from. Returns 1 when any byte changed. The skip maps are not rebuilt here, so offsets stay as
// they were until create_skip_maps runs again.
xt_u8 update_gbb_map(block_ctrl *bcp, xt_u32 sblock)
{
    const blk_geom *g = &bcp->geo;
    if (sblock >= g->cf->num_blk)
        return 0;
    PHYBLOCK *row = bcp->block_manager.fblock[sblock];
    const xt_u32 plane_mask = (1u << g->cf->num_hw_pl) - 1;
    xt_u32 count = 0;
    xt_u8 folded = 0;
    unsigned long flags;
    // Reading, merging and clearing a byte happen under one hold of the lock, so other holders
    // never see a plane missing from both bitmaps.
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
    for (xt_u32 e = 0; e < g->num_blk_phy_entrity; e++) {
        const xt_u8 gbb = row[e].gbb_bitmap;
        if (!gbb)
            continue;
        count += (xt_u32)__builtin_popcount(gbb & plane_mask);
        row[e].bad_bitmap |= gbb;
        row[e].gbb_bitmap = 0;
        folded = 1;
    }
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
    // Counted from the scheduler and the completions, read by the card-size query.
    __atomic_add_fetch(&bcp->block_manager.total_badpl, count, __ATOMIC_RELAXED);
    // The spare is looked up only when this call counted planes. The flag is set here and not
    // cleared again when the spare is above the limit.
    if (count && bcp->ccp && obtain_available_spare(bcp->ccp->flash_mgr) <= 9) {
        bcp->block_manager.avail_spare_less = 1;
        BLK_LOG(bcp, RVN_LOG, PL_WNT, "available spare is too low, enter ro mode\n");
    }
    return folded;
}

xt_u64 get_prev_b2n_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 stream)
{
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    if (s >= g->cf->num_blk)
        return 1;
    const xt_u64 p = stream == RVN_SYS_STREAM ? pba : get_front_pba(bcp, pba);
    const xt_u64 first = get_first_pba(bcp, (xt_u16)s);
    const xt_u64 keep = ~g->cf->hw_mask_lp;
    if ((p & keep) == (first & keep) && !blk_drive_down(bcp)) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "lst_pba %llx pba %llx stream %d\n", (unsigned long long)first,
                (unsigned long long)pba, stream);
        BLK_ASSERT(bcp);
    }
    return 1;
}
