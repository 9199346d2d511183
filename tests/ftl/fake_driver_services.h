// TEST FAKE of the driver's card services (device open and close, registers,
// card features) for the device-layer tests, until the driver stand-in
// provides them. Include in exactly one source file of a test program.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <array>
#include <string>

#include "qlm_linux_funcs.h"
#include "rvn_api.h"

struct fake_card {
    std::mutex lock;
    qlm_board_nand_type cf{};
    std::map<xt_u32, xt_u32> regs;
    std::set<std::string> missing;  // node names that cannot be opened
    int open_count = 0;
    int opens = 0;                  // successful opens since reset
    std::vector<std::array<xt_u16, 3>> nand_resets;
};

inline fake_card &the_fake_card()
{
    static fake_card card;
    return card;
}

// A small NAND type 0 card: 2 LUNs x 2 CEs x 16 channels, 64 superblocks.
inline void fake_card_reset()
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    c.cf = qlm_board_nand_type{};
    c.cf.num_blk = 64;
    c.cf.num_pg = 64;
    c.cf.num_slc_pg = 32;
    c.cf.num_2pl_die = 1;
    c.cf.num_lun = 2;
    c.cf.num_ce = 2;
    c.cf.num_ch = 16;
    c.cf.num_hw_pl = 4;
    c.cf.num_sw_gr = 1;
    c.cf.num_sw_ch = 16;
    c.cf.num_sw_pl = 4;
    c.cf.sw_off_ch = 4;
    c.cf.sw_off_gr = 4;
    c.cf.sw_off_ce = 8;
    c.cf.sw_off_lu = 9;
    c.cf.sw_off_pg = 10;
    c.cf.sw_off_blk = 16;
    // The rest of the layout of a NAND type 0 card, so that the block
    // manager's tables can be built.
    c.cf.num_hw_pt = 1;
    c.cf.num_of = 4;
    c.cf.sw_off_pl = 2;
    c.cf.sw_off_remap_die = 9;
    c.cf.sw_off_hi = 28;
    c.cf.sw_mask_pl = 3;
    c.cf.sw_mask_ch = 15;
    c.cf.sw_mask_ce = 1;
    c.cf.sw_mask_lu = 1;
    c.cf.sw_mask_pg = 0x3F;
    c.cf.sw_mask_blk = 0xFFF;
    c.cf.hw_off_pl = 2;
    c.cf.hw_off_pg = 4;
    c.cf.hw_off_lu = 10;
    c.cf.hw_off_ce = 11;
    c.cf.hw_off_ch = 12;
    c.cf.hw_off_blk = 16;
    c.cf.hw_off_blkh = 32;
    c.cf.hw_off_pt = 2;
    c.cf.hw_mask_of = 3;
    c.cf.hw_mask_pl = 3;
    c.cf.hw_mask_pg = 0x3F;
    c.cf.hw_mask_lu = 1;
    c.cf.hw_mask_ce = 1;
    c.cf.hw_mask_ch = 15;
    c.cf.hw_mask_blk = 0xFFF;
    c.cf.hw_mask_pt = 3;
    c.cf.hw_mask_lp = 0x3F0;
    c.cf.nand_type = 0;
    c.cf.board_type = 0;
    c.cf.card_capacity = 1600;
    c.cf.page_data_unit = 16;
    c.cf.blk0_page_data_unit = 16;
    c.cf.free_block_fifo_size = 4;
    c.regs.clear();
    c.missing.clear();
    c.open_count = 0;
    c.opens = 0;
    c.nand_resets.clear();
}

int qlm_device_open(const char *node_name, handle *h)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    if (!node_name || c.missing.count(node_name)) return -19;
    h->fdk = &c;
    c.opens++;
    return ++c.open_count;
}

int qlm_device_close(handle h)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    return c.open_count > 0 ? --c.open_count : 0;
}

xt_u32 qlm_reg_read(handle h, xt_u32 reg)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.regs.find(reg);
    return it == c.regs.end() ? 0 : it->second;
}

void qlm_reg_write(handle h, xt_u32 reg, xt_u32 value)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    c.regs[reg] = value;
}

int qlm_get_card_feature(handle h, xt_u32 feature, void *buf, xt_u32 len)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    if (feature != QLM_CARD_FEATURE_NAND_TYPE || len != sizeof(c.cf)) return -22;
    memcpy(buf, &c.cf, sizeof(c.cf));
    return 0;
}

int qlm_nand_reset(handle h, const xt_u16 *cmd)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    c.nand_resets.push_back({cmd[0], cmd[1], cmd[2]});
    return 0;
}

// NOR dump control, power-fail trigger and life counters: accepted, nothing kept.
int driver_nor_dump_ctrl(handle h, int enable, int wait) { return 0; }
int driver_update_nor_dump_sector(handle h, xt_u32 sector) { return 0; }
int qlm_trigger_pf(handle h) { return 0; }
int qlm_lifecnt_add(handle h, const xt_u32 *rec) { return 0; }
