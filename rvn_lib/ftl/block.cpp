// Geometry derivation and the plane offset maps of the block manager.
#include "block.h"

#include <cstring>

namespace {

// Mask of the smallest power of two not below count (0 for 0 or 1).
xt_u64 count_mask(xt_u64 count)
{
    xt_u64 p = 1;
    while (p < count)
        p <<= 1;
    return count <= 1 ? 0 : p - 1;
}

bool multi_pass_type(xt_u8 t) { return t == 2 || t == 3 || t == 5; }

} // namespace

qlmError blk_geom_init(blk_geom *geo, const qlm_board_nand_type *cf)
{
    if (!geo || !cf)
        return ERROR_NULL_POINTER;
    std::memset(geo, 0, sizeof(*geo));
    geo->cf = cf;
    switch (cf->nand_type) {
    case 1:
        geo->number_of_4k_per_plane = 12;
        geo->parity_map_group_bits = 4;
        break;
    case 0: case 2: case 3: case 5:
        geo->number_of_4k_per_plane = 4;
        geo->parity_map_group_bits = 2;
        break;
    default:
        return ERROR_INVALID_PARAM;
    }
    geo->number_of_die = (xt_u32)cf->num_lun * cf->num_ce;
    geo->num_blk_phy_entrity = (xt_u32)cf->num_sw_gr * cf->num_sw_ch * geo->number_of_die;
    geo->num_blk_entrity = (xt_u32)cf->num_2pl_die * geo->num_blk_phy_entrity;
    geo->blk_phy_entrity_mask = count_mask(geo->num_blk_phy_entrity);
    geo->blk_entrity_mask = count_mask(geo->num_blk_entrity);
    geo->blk_all_bad_flags = (cf->nand_type == 1 || cf->nand_type == 5) ? 3 : 15;
    geo->groups = geo->num_blk_entrity / RVN_PARITY_GROUP_DIES;
    geo->slots_per_group = RVN_PARITY_GROUP_DIES << cf->sw_off_ch;
    geo->die_width = (xt_u32)cf->num_sw_pl * geo->number_of_4k_per_plane;
    geo->base_w = cf->nand_type == 5 ? (xt_u32)cf->sw_off_pl + 1 : (xt_u32)cf->sw_off_ch;
    geo->num_ch_total = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;

    // Relations the arithmetic relies on: five die bits per parity group,
    // whole parity groups, at most 16 dies (die-map nibbles), 16-bit skip-map
    // slots, and a hardware page field right above unit and planes so that
    // the low part of an address carries over unchanged between the forms.
    const xt_u32 extra_pl = cf->nand_type == 5 ? 1 : 0;
    if (geo->number_of_die == 0 || geo->number_of_die > 16 || geo->num_ch_total > 16 ||
        geo->num_blk_entrity == 0 || geo->num_blk_entrity % RVN_PARITY_GROUP_DIES ||
        cf->sw_off_ce != cf->sw_off_ch + 4 || cf->sw_off_ch > 10 ||
        cf->hw_off_pg != cf->sw_off_ch + extra_pl || cf->sw_off_blk >= 36 ||
        (1u << geo->parity_map_group_bits) > RVN_SKIP_MAPS || cf->num_pg == 0 ||
        cf->num_blk == 0 || cf->num_blk > 0xFFFF || geo->die_width == 0 ||
        (cf->nand_type == 5 && (cf->num_2pl_die != 2 || cf->sw_off_remap_die + 1 != cf->sw_off_pg)))
        return ERROR_INVALID_PARAM;
    return NO_ERROR;
}

size_t blk_skip_map_bytes(const blk_geom *geo)
{
    const xt_u32 b = geo->parity_map_group_bits;
    return 2 * (((size_t)geo->cf->num_blk >> b) + 1) * geo->groups * (geo->slots_per_group + 2);
}

void blk_init_pl_maps(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (!multi_pass_type(cf->nand_type)) {
        std::memset(bcp->pl_pba_off_map, 0, sizeof(bcp->pl_pba_off_map));
        std::memset(bcp->pl_off_pba_map, 0, sizeof(bcp->pl_off_pba_map));
        return;
    }
    std::memset(bcp->pl_pba_off_map, 0xFF, sizeof(bcp->pl_pba_off_map));
    std::memset(bcp->pl_off_pba_map, 0xFF, sizeof(bcp->pl_off_pba_map));
    const xt_u32 masks = cf->nand_type == 5 ? 4 : 16;
    const xt_u32 units = cf->nand_type == 5 ? 8 : 16;
    for (xt_u32 m = 0; m < masks; m++) {
        xt_u32 k = 0;
        for (xt_u32 i = 0; i < units; i++) {
            const xt_u32 plane = (xt_u32)((i >> cf->hw_off_pl) & cf->hw_mask_pl);
            if (m & (1u << plane))
                continue;
            bcp->pl_pba_off_map[m][i] = k;
            bcp->pl_off_pba_map[m][k] = i;
            k++;
        }
        bcp->pl_pba_off_map[m][16] = k;
        bcp->pl_off_pba_map[m][16] = k;
    }
}
