// Write-unit numbering, the next write unit and the program-order comparison.
#include "program_order.h"

#include "b2n_manager.h"
#include "block_diag.h"
#include "page_table.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

// The range test comes first because s indexes blockTable. An s out of range counts as not system,
// so callers fall back to the program-unit rule.
bool sys_stream(const block_ctrl *bcp, xt_u32 s)
{
    // The close of a map-log superblock hands it its user stream (stored
    // whole) while host-side comparisons look at it.
    return s < bcp->geo.cf->num_blk &&
           __atomic_load_n(&bcp->block_manager.blockTable[s].stream, __ATOMIC_RELAXED) == RVN_SYS_STREAM;
}

// Masking with the group size minus one picks one position per group, which works only while
// RVN_PARITY_GROUP_DIES is a power of two.
bool parity_position(xt_u32 pos) { return (pos & (RVN_PARITY_GROUP_DIES - 1)) == RVN_PARITY_DIE; }

// page is not masked, so a value wider than the page field would spill into the bits above it.
xt_u64 replace_page(const blk_geom *g, xt_u64 pba, xt_u64 page)
{
    return (pba & ~(g->cf->sw_mask_pg << g->cf->sw_off_pg)) | (page << g->cf->sw_off_pg);
}

// Die position pos of superblock s carries data: not all planes bad and,
// unless all positions are asked for, not a parity position.
bool valid_position(const block_ctrl *bcp, xt_u32 s, xt_u32 pos, xt_u32 all_data_flag)
{
    const blk_geom *g = &bcp->geo;
    if (!all_data_flag && parity_position(pos))
        return false;
    const xt_u64 a = lay_sblock_start(g, s) + ((xt_u64)pos << g->cf->sw_off_ch);
    return get_vbd_pl_mask(bcp, a) != g->blk_all_bad_flags;
}

// Compares instead of subtracting, because a 64-bit difference would not fit the small signed
// result.
xt_8 cmp_u64(xt_u64 a, xt_u64 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by front PBA, so a unit's pages count as one step per die. With a unit of pages 3 to 5,
// page 4 on die 0 comes before page 3 on die 1, although its address is larger.
xt_8 compare_front(const block_ctrl *bcp, xt_u64 p1, xt_u64 p2)
{
    const blk_geom *g = &bcp->geo;
    const xt_u64 f1 = get_front_pba(bcp, p1);
    const xt_u64 f2 = get_front_pba(bcp, p2);
    // Same unit page and die position: only the untouched addresses can still tell the pages
    // apart. Superblocks need no test here, as their field lies above the page and decides the raw
    // comparison.
    if (addr_page(g, f1) == addr_page(g, f2) && addr_die_pos(g, f1) == addr_die_pos(g, f2))
        return cmp_u64(p1, p2);
    return cmp_u64(f1, f2);
}

} // namespace

xt_u64 get_front_pba(const block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    return replace_page(g, pba, page_front(bcp, addr_page(g, pba)));
}

// Pages of one program unit on the same die all give the same result.
xt_u64 blk_pba2b2n(const block_ctrl *bcp, xt_u64 pba)
{
    return get_front_pba(bcp, pba) & ~((1ULL << bcp->geo.base_w) - 1);
}

// Recounted over every die position on each call. s is not range-checked here; blk_get_b2n_pba
// does that before calling.
xt_u32 blk_valid_die_count(const block_ctrl *bcp, xt_u32 s, xt_u32 all_data_flag)
{
    xt_u32 v = 0;
    for (xt_u32 pos = 0; pos < bcp->geo.num_blk_entrity; pos++)
        v += valid_position(bcp, s, pos, all_data_flag);
    return v;
}

mentry blk_get_b2n_pba(const block_ctrl *bcp, xt_u32 b2n_off, xt_u64 sblock, xt_u32 all_data_flag)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    mentry r{};
    const xt_u32 s = (xt_u32)sblock;
    // An out-of-range superblock counts as having no dies, so the early return below also keeps
    // zero out of the divisions.
    const xt_u32 V = s < cf->num_blk ? blk_valid_die_count(bcp, s, all_data_flag) : 0;
    if (V == 0) {
        // No write units at all: no address.
        r.pba = RVN_PBA_MASK;
        return r;
    }
    // First a plain split, page by page across the valid dies. It stands as it is for the system
    // stream.
    xt_u32 page = b2n_off / V;
    xt_u32 i = b2n_off % V;
    if (page >= cf->num_pg) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "b2n_off %d sblk %d pg %d valid die %d\n", b2n_off, s, page, V);
        if (!blk_drive_down(bcp))
            BLK_ASSERT(bcp);
    }
    // Other streams fill all pages of a unit on one die before moving to the next, so page and die
    // index are worked out again inside the unit.
    if (!sys_stream(bcp, s)) {
        const pg_unit u = page_unit_of(bcp, page);
        if (u.prog_pass != 0) {
            // f is the write unit's number within its program unit. With V = 4, F = 3, a page
            // offset of 1 and i = 2, f is 6: page 0 of the unit on valid die 2.
            const xt_u32 f = u.del_str_page * V + i;
            page -= u.del_str_page;
            const xt_u32 F = u.prog_pass == 1 ? 2 : 3;
            page += f % F;
            i = f / F;
        }
    }
    xt_u32 pos = g->num_blk_entrity;
    // Turns the index among valid dies into a real position: with 0, 1 and 3 valid, i = 2 gives 3.
    // The flag must match the one used for V, or the index would count different dies.
    for (xt_u32 p = 0, seen = 0; p < g->num_blk_entrity; p++) {
        if (!valid_position(bcp, s, p, all_data_flag))
            continue;
        if (seen++ == i) {
            pos = p;
            break;
        }
    }
    const xt_u64 a = (lay_sblock_start(g, s) + ((xt_u64)page << cf->sw_off_pg) + ((xt_u64)pos << cf->sw_off_ch)) &
                     RVN_PBA_MASK;
    // The plane mask selects the offset of the first good unit; only the bits below base_w are
    // replaced.
    const xt_u8 m = get_vbd_pl_mask(bcp, a);
    const xt_u64 wmask = (1ULL << g->base_w) - 1;
    r.pba = (a & ~wmask) | (bcp->pl_off_pba_map[m][0] & wmask);
    return r;
}

// Walks die by die from pba and keeps the bits below the die position until a page jump rebuilds
// the address.
xt_u64 get_next_b2n_pba(const block_ctrl *bcp, xt_u64 pba, xt_u32 stream, xt_u32 seq_rd)
{
    (void)seq_rd;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u64 step = 1ULL << cf->sw_off_ch;
    const xt_u32 last_pos = g->num_blk_entrity - 1;
    xt_u64 a = pba;
    // Every die position of every page is visited at most once, so the walk
    // ends at the latest after the last page.
    for (;;) {
        a += step;
        bool past_last_page = false;
        // The last position is not offered as a result: the system stream steps over it, other
        // streams jump to the next page to program, at the superblock's start.
        if (addr_die_pos(g, a) == last_pos) {
            if (stream == RVN_SYS_STREAM) {
                a += step;
            } else {
                // A page beyond the last would carry into the superblock
                // field, which the OR below hides on odd superblocks.
                const xt_u32 np = page_next_prog(bcp, addr_page(g, a));
                past_last_page = np >= cf->num_pg;
                a = ((xt_u64)np << cf->sw_off_pg) | lay_sblock_start(g, s);
            }
        }
        // Tested before the plane mask is looked up, so that lookup stays inside superblock s.
        if (past_last_page || addr_page(g, a) >= cf->num_pg || addr_sblock(g, a) != s) {
            // The end of s is reported as the start of the next superblock, without testing
            // whether its first die is usable.
            a = lay_sblock_start(g, (xt_u64)s + 1);
            BLK_LOG(bcp, RVN_SCHDL, PL_LOG, "blk %d is done in next pba is removed, final pba %08xh\n", s, (xt_u32)a);
            return a;
        }
        if (get_vbd_pl_mask(bcp, a) == g->blk_all_bad_flags || parity_position(addr_phy_die_pos(g, a)))
            continue;
        return a;
    }
}

// Only pba1's superblock chooses the rule, so both addresses should belong to the same kind of
// stream.
xt_8 blk_compare_pba(const block_ctrl *bcp, xt_u64 pba1, xt_u64 pba2)
{
    if (sys_stream(bcp, addr_sblock(&bcp->geo, pba1)))
        return cmp_u64(pba1, pba2);
    return compare_front(bcp, pba1, pba2);
}

// Clearing the superblock field in both leaves page, die and lower bits to decide.
xt_8 blk_compare_pba_ua(const block_ctrl *bcp, xt_u64 pba1, xt_u64 pba2)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u64 clear = ~(cf->sw_mask_blk << cf->sw_off_blk);
    return compare_front(bcp, pba1 & clear, pba2 & clear);
}

xt_u8 check_read_pba(block_ctrl *bcp, xt_u64 pba, xt_u32 stream)
{
    // Missing structures and unknown streams give 1, the same answer as an address that is not
    // beyond the append point.
    if (!bcp || !bcp->ccp || !bcp->ccp->b2n_mgr || stream >= B2N_NUM_STREAMS) return 1;
    const qlm_active_blk *a = get_act_blk(bcp->ccp->b2n_mgr, (xt_u8)stream, 0, 1);
    const xt_u32 sb = addr_sblock(&bcp->geo, pba);
    if (!a || a->blk_id != sb || sb >= bcp->geo.cf->num_blk) return 1;
    // Padding is added before the division: 8000 and 240 make 2 units, and a ucp_cpl_sz of 3
    // brings the total to 5.
    const xt_u64 units = (a->cp_cpl_sz + a->size_spare_padding) / 4120 + a->ucp_cpl_sz;
    const xt_u64 append = pba_shift(bcp, get_first_valid_pba_sblock(bcp, sb), (xt_u32)units);
    // An address equal to the append point also returns 1; only a strictly later one gets 0.
    if (blk_compare_pba(bcp, pba, append) != 1) return 1;
    BLK_LOG(bcp, RVN_READ, PL_ACT, "%s: blk %d, append_pba %llxh, input_pba %llxh \n", __func__, sb,
            (unsigned long long)append, (unsigned long long)pba);
    return 0;
}
