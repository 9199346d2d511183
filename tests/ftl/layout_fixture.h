// Test geometries and a block manager built on them. The descriptors follow
// the relations the address arithmetic relies on; they are not the cards of
// the simulated drive.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "address.h"
#include "block.h"
#include "page_table.h"
#include "program_order.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"

namespace layout_test {

// NAND type 0: unit 0-1, plane 2-3, channel 4-7, CE 8, LUN 9, page 10-15,
// superblock 16-27. Hardware: unit, plane, page 4-9, LUN 10, CE 11,
// channel 12-15, block 16-27.
inline qlm_board_nand_type type0(xt_u32 num_pg = 64, xt_u32 num_blk = 64)
{
    qlm_board_nand_type c{};
    c.num_blk = num_blk; c.num_slc_pg = num_pg / 2; c.num_pg = num_pg;
    c.num_2pl_die = 1; c.num_lun = 2; c.num_ce = 2; c.num_ch = 16; c.num_hw_pt = 1; c.num_hw_pl = 4;
    c.num_of = 4; c.num_sw_gr = 1; c.num_sw_ch = 16; c.num_sw_pl = 4;
    c.sw_off_pl = 2; c.sw_off_ch = 4; c.sw_off_gr = 4; c.sw_off_ce = 8; c.sw_off_lu = 9; c.sw_off_remap_die = 9;
    c.sw_off_pg = 10; c.sw_off_blk = 16; c.sw_off_hi = 28;
    c.sw_mask_pl = 3; c.sw_mask_ch = 15; c.sw_mask_gr = 0; c.sw_mask_ce = 1; c.sw_mask_lu = 1; c.sw_mask_remap_die = 0;
    c.sw_mask_pg = 0x3F; c.sw_mask_blk = 0xFFF;
    c.hw_off_pl = 2; c.hw_off_pg = 4; c.hw_off_lu = 10; c.hw_off_ce = 11; c.hw_off_ch = 12; c.hw_off_blk = 16;
    c.hw_off_blkh = 32; c.hw_off_pt = 2;
    c.hw_mask_of = 3; c.hw_mask_pl = 3; c.hw_mask_pg = 0x3F; c.hw_mask_lu = 1; c.hw_mask_ce = 1; c.hw_mask_ch = 15;
    c.hw_mask_blk = 0xFFF; c.hw_mask_pt = 3; c.hw_mask_lp = 0x3F0;
    c.nand_type = 0; c.page_data_unit = 16; c.blk0_page_data_unit = 16; c.free_block_fifo_size = 4;
    return c;
}

// NAND type 2: as type 0 with a 12-bit page (10-21) and the superblock at 22.
inline qlm_board_nand_type type2(xt_u32 num_pg = 66, xt_u32 num_blk = 16)
{
    qlm_board_nand_type c = type0(num_pg, num_blk);
    c.nand_type = 2; c.num_slc_pg = num_pg;
    c.sw_mask_pg = 0xFFF; c.sw_off_blk = 22; c.sw_off_hi = 34;
    c.hw_mask_pg = 0xFFF; c.hw_off_lu = 16; c.hw_off_ce = 17; c.hw_off_ch = 18; c.hw_off_blk = 22; c.hw_mask_lp = 0xFFF0;
    c.b17_logic_page_num = 1536;
    return c;
}

// NAND type 5: two software dies of two planes per physical die. Unit 0-1,
// plane 2, channel 3-6, CE 7, LUN 8, remap die 9, page 10-21, superblock 22.
// Hardware: unit, plane 2, the remap-die plane bit 3, page 4-15, LUN 16,
// CE 17, channel 18-21, block 22.
inline qlm_board_nand_type type5(xt_u32 num_pg = 64, xt_u32 num_blk = 16)
{
    qlm_board_nand_type c{};
    c.num_blk = num_blk; c.num_slc_pg = num_pg; c.num_pg = num_pg;
    c.num_2pl_die = 2; c.num_lun = 2; c.num_ce = 2; c.num_ch = 16; c.num_hw_pt = 1; c.num_hw_pl = 4;
    c.num_of = 4; c.num_sw_gr = 1; c.num_sw_ch = 16; c.num_sw_pl = 2;
    c.sw_off_pl = 2; c.sw_off_ch = 3; c.sw_off_gr = 3; c.sw_off_ce = 7; c.sw_off_lu = 8; c.sw_off_remap_die = 9;
    c.sw_off_pg = 10; c.sw_off_blk = 22; c.sw_off_hi = 34;
    c.sw_mask_pl = 1; c.sw_mask_ch = 15; c.sw_mask_ce = 1; c.sw_mask_lu = 1; c.sw_mask_remap_die = 1;
    c.sw_mask_pg = 0xFFF; c.sw_mask_blk = 0xFFF;
    c.hw_off_pl = 2; c.hw_off_pg = 4; c.hw_off_lu = 16; c.hw_off_ce = 17; c.hw_off_ch = 18; c.hw_off_blk = 22;
    c.hw_off_blkh = 34; c.hw_off_pt = 2;
    c.hw_mask_of = 3; c.hw_mask_pl = 1; c.hw_mask_pg = 0xFFF; c.hw_mask_lu = 1; c.hw_mask_ce = 1; c.hw_mask_ch = 15;
    c.hw_mask_blk = 0xFFF; c.hw_mask_pt = 3; c.hw_mask_lp = 0xFFF0;
    c.nand_type = 5; c.page_data_unit = 8; c.blk0_page_data_unit = 8; c.free_block_fifo_size = 4;
    return c;
}

// A drive with a controller, a scheduler and the block manager built by the
// controller's block-manager step; every allocation lives as long as the
// fixture. The controller sits in a free slot of the device table so that
// its messages are routed (print levels 0: only errors reach the console).
struct drive {
    qlm_board_nand_type cf;
    std::unique_ptr<rvn_controller> ccp{new rvn_controller()};
    std::unique_ptr<rvn_scheduler> sched{new rvn_scheduler()};
    std::vector<std::unique_ptr<char[]>> arena;
    xt_u8 slot = QLM_NO_DRIVE;

    static void *alloc(void *mdrv, xt_u64 bytes)
    {
        auto *self = static_cast<drive *>(mdrv);
        self->arena.emplace_back(new char[bytes]());
        return self->arena.back().get();
    }
    static void put(void *, void *) {}

    explicit drive(const qlm_board_nand_type &c, bool fast_cycle = false) : cf(c)
    {
        for (int i = QLM_MAX_DRIVES - 1; i >= 16 && slot == QLM_NO_DRIVE; i--)
            if (!g_rvn_ctrl[i])
                slot = (xt_u8)i;
        if (slot == QLM_NO_DRIVE)
            std::abort();
        ccp->rvn_devID = slot;
        ccp->cf = cf;
        ccp->scheduler = sched.get();
        ccp->qlm_mdrv = this;
        ccp->rvn_mp_alloc_mem = alloc;
        ccp->rvn_mp_size_get = alloc;
        ccp->rvn_mp_mem_put = put;
        ccp->param.fast_cycle_mode = fast_cycle ? 1 : 0;
        g_rvn_ctrl[slot] = ccp.get();
        if (rvn_block_manager_build(ccp.get()) != 0)
            std::abort();
        BLOCK_MANAGER *bm = &b()->block_manager;
        bm->numOfSuperBlock = cf.num_blk;
        for (xt_u32 s = 0; s < cf.num_blk; s++) {
            bm->blockTable[s].stream = RVN_NO_STREAM;
            bm->remapBlockList[0][s] = (xt_u16)s;
            for (xt_u32 gi = 0; gi < b()->geo.groups; gi++)
                bm->remapParityList[gi][s] = 0xFFFF;
            for (int c2 = 0; c2 < 16; c2++)
                bm->blockTable[s].l2p_ch_map[c2] = bm->blockTable[s].p2l_ch_map[c2] = (xt_u8)c2;
        }
        init_hw2sw_map(b());
    }
    ~drive()
    {
        rvn_block_manager_release(ccp.get());
        g_rvn_ctrl[slot] = nullptr;
    }

    block_ctrl *b() { return ccp->blk_ctrl; }
    const blk_geom *g() { return &ccp->blk_ctrl->geo; }
    void set_formatted(xt_u8 v) { sched->card_is_formated = v; }
    // The FTL assert was raised (and the drive frozen); clear lets it rise again.
    bool asserted() { return qlm_atomic_read(&ccp->signle_to_blk) != 0; }
    void clear_assert()
    {
        qlm_atomic_set(&ccp->signle_to_blk, 0);
        qlm_atomic_set(&ccp->flag_dev_freeze, 0);
        qlm_atomic_set(&sched->device_ready, CSP_READY);
    }
    BLOCK_PARAM &param(xt_u32 s) { return b()->block_manager.blockTable[s]; }
    PHYBLOCK &die(xt_u32 s, xt_u32 pos) { return b()->block_manager.fblock[s][pos]; }
    // Binds superblock s to a stream and builds its maps.
    void bind(xt_u32 s, xt_u8 stream = 0)
    {
        param(s).stream = RVN_NO_STREAM;
        create_skip_maps(b(), s, stream);
    }
};

} // namespace layout_test
