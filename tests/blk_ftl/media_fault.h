// Media faults on the simulated drive of a running test drive: where the
// map points an LBA, where a map location lies on the NAND, and reads of
// that die page made to fail.
#pragma once

#include <gtest/gtest.h>

#include "address.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_device.h"
#include "rvn_controller.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

// The map's entry of `lba` (all ones without data).
inline mentry rig_map_entry(qlm_mul_drv *d, xt_u64 lba)
{
    l2p_lookup_ctx c{};
    c.lba = lba;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    EXPECT_EQ(l2p_map_lookup(d, &c, &page, 0), NO_ERROR);
    EXPECT_EQ(l2p_fill_lookup_ctx(d, &c, page, nullptr, 0), NO_ERROR);
    mentry e = c.mentry;
    if (c.invalid) e.data = MENTRY_NONE;
    return e;
}

inline sim_nand *rig_nand(int idx) { return sim_drive_nand(qlmv_media(qlmv_drive_at(idx))); }

// The die page that holds the unit at `pba`.
inline sim_nand_loc rig_nand_loc(int idx, rvn_controller *ccp, xt_u64 pba)
{
    sim_drive *m = qlmv_media(qlmv_drive_at(idx));
    sim_hw_addr a{};
    EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(ccp->blk_ctrl, pba), &a), NO_ERROR);
    return sim_nand_loc{sim_die_index(sim_drive_geometry(m), a.ch, a.ce, a.lun), a.block, a.page};
}

// Reads of the die page of `pba` fail on the card (every die's same page
// with `all_dies`: no parity can rebuild them).
inline void rig_fail_reads(int idx, rvn_controller *ccp, xt_u64 pba, bool all_dies,
                           sim_fault_kind kind = SIM_FAULT_READ)
{
    const sim_nand_loc l = rig_nand_loc(idx, ccp, pba);
    sim_fault f{};
    f.kind = kind;
    f.die = all_dies ? SIM_ANY : l.die;
    f.block = l.block;
    f.page = l.page;
    f.clear_step = SIM_STEP_NEVER;
    ASSERT_EQ(sim_nand_fault_add(rig_nand(idx), &f, nullptr), NO_ERROR);
}
