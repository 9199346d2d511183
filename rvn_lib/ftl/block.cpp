// Geometry derivation and the plane offset maps of the block manager.
#include "block.h"

#include "page_table.h"

#include <cstdarg>
#include <cstring>

#include "act_blk.h"
#include "die_remap.h"
#include "free.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "writer.h"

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
        cf->sw_off_pg <= cf->sw_off_ce + 1 || geo->groups != (1u << (cf->sw_off_pg - cf->sw_off_ce - 1)) ||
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

xt_32 blk_alloc_tables(block_ctrl *bcp, blk_table_alloc_fn alloc, void *ctx, bool fast_cycle)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const size_t nb = cf->num_blk;
    const size_t n = g->num_blk_entrity;
    bool ok = true;
    auto get = [&](size_t bytes) -> void * {
        void *p = ok ? alloc(ctx, bytes) : nullptr;
        if (!p)
            ok = false;
        return p;
    };
    // A table of rows: one pointer per row into a single block.
    auto rows = [&](size_t count, size_t row_bytes) -> void ** {
        void **ptrs = (void **)get(count * sizeof(void *));
        char *block = (char *)get(count * row_bytes);
        if (!ok)
            return nullptr;
        for (size_t i = 0; i < count; i++)
            ptrs[i] = block + i * row_bytes;
        return ptrs;
    };

    bm->blockTable = (BLOCK_PARAM *)get(nb * sizeof(BLOCK_PARAM));
    bm->fblock = (PHYBLOCK **)rows(nb, n * sizeof(PHYBLOCK));
    bm->fblock_rdcnt = (xt_u32 **)rows(nb, n * sizeof(xt_u32));
    bm->fblock_rdcnt_bak = (xt_u8 **)rows(nb, n);
    bm->rsvBlockList = (RESERVE_BLOCK_STRUCT **)rows(n, 256 * sizeof(RESERVE_BLOCK_STRUCT));
    bm->rsvBad_tail = (xt_u16 *)get(n * 2);
    bm->rsvDonor_tail = (xt_u16 *)get(n * 2);
    bm->remapBlockList = (xt_u16 **)rows(1, nb * 2);
    bm->remapParityList = (xt_u16 **)rows(n / RVN_PARITY_GROUP_DIES, nb * 2);
    bm->hash_blk_table = (HASH_BLK_ENTRY *)get(65536 * sizeof(HASH_BLK_ENTRY));
    const size_t maps = (size_t)1 << g->parity_map_group_bits;
    const size_t map_bytes = blk_skip_map_bytes(g);
    for (size_t k = 0; k < maps; k++) {
        bcp->blk_off2pba_map[k] = (xt_u16 *)get(map_bytes);
        bcp->blk_pba2off_map[k] = (xt_u16 *)get(map_bytes);
        if (ok) {
            std::memset(bcp->blk_off2pba_map[k], 0xFF, map_bytes);
            std::memset(bcp->blk_pba2off_map[k], 0xFF, map_bytes);
        }
    }
    bcp->hw2sw_blk_list_len = fast_cycle ? RVN_FAST_CYCLE_HW2SW_LEN : cf->num_blk;
    bcp->hw2sw_blk_list = (xt_u16 *)get(bcp->hw2sw_blk_list_len * 2);
    if (nand_multi_pass(cf)) {
        bcp->page_property_B17 = (PAGE_PROPERTY_B17 *)get(cf->num_pg * sizeof(PAGE_PROPERTY_B17));
        bcp->page_map = (PAGE_MAP_B17 *)get(cf->num_pg * sizeof(PAGE_MAP_B17));
    }
    if (!ok)
        return -12;
    for (size_t i = 0; i < bcp->hw2sw_blk_list_len; i++)
        bcp->hw2sw_blk_list[i] = 0xFFFF;
    page_tbl_init(bcp);
    blk_init_pl_maps(bcp);
    return 0;
}
