// Power-fail protection against the simulated card's registers: recover
// mode, erase modes, LDPC, feature bits, and the arming of the backup area
// for a full and a degraded superblock 1; the offset arithmetic of open
// superblocks.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "card_fixture.h"
#include "flashmanager.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

constexpr xt_u32 kRecover = 0x101028, kEraseSingle = 0x8280, kEraseMulti = 0x101000, kCredit = 0x2140C,
                 kLdpc = 0x101880, kFeature = 0x100054;

class PfProtection : public CardFixture {
protected:
    void SetUp() override
    {
        CardFixture::SetUp();
        pmp = std::make_unique<pf_protection_mgr>();
        pmp->ccp = ccp();
        ccp()->pfp_mgr = pmp.get();
        ccp()->sw_cfg.pf_data_scan_num = bcp()->geo.num_blk_phy_entrity;
    }
    void TearDown() override
    {
        ccp()->pfp_mgr = nullptr;
        CardFixture::TearDown();
    }
    xt_u32 reg(xt_u32 r) { return sim_reg_read(regs(), r); }
    void set(xt_u32 r, xt_u32 v) { sim_reg_write(regs(), r, v); }
    // The hardware PBA armed in entry i, or all ones.
    xt_u64 armed(xt_u32 i)
    {
        xt_u64 hw = 0;
        return sim_regs_backup_entry(regs(), i, &hw) ? hw : ~0ull;
    }
    xt_u64 backup_hw(xt_u32 die)
    {
        return remap_xlat(bcp(), ((xt_u64)die << ccp()->cf.sw_off_ch) | (1ull << ccp()->cf.sw_off_blk)) &
               0xFFFFFFFFFFull;
    }

    std::unique_ptr<pf_protection_mgr> pmp;
};

TEST_F(PfProtection, RecoverModeTouchesOnlyBitZero)
{
    set(kRecover, 0xA5A5A5A4);
    set_pf_recover_mode(pmp.get());
    set_pf_recover_mode(pmp.get());
    EXPECT_EQ(reg(kRecover), 0xA5A5A5A5u);
    quit_pf_recover_mode(pmp.get());
    EXPECT_EQ(reg(kRecover), 0xA5A5A5A4u);
    EXPECT_NE(log().find("quit_pf_recover_mode: has been triggered"), std::string::npos);
    // A test drive that keeps the hardware flush off leaves the register alone.
    set_pf_recover_mode(pmp.get());
    ccp()->disable_hw_flush = 1;
    quit_pf_recover_mode(pmp.get());
    EXPECT_EQ(reg(kRecover) & 1, 1u);
    EXPECT_NE(log().find("disable PF HW flush for testing purpose"), std::string::npos);
}

TEST_F(PfProtection, EraseModesSetTheirBitsAndCredit)
{
    set(kEraseSingle, 0x00F0000F);
    set(kEraseMulti, 0x00000300);
    set_multi_die_erase_mode(pmp.get());
    EXPECT_EQ(reg(kEraseSingle), 0x00F0000Fu);
    EXPECT_EQ(reg(kEraseMulti), 0x80000300u);
    EXPECT_EQ(reg(kCredit), 32u);
    rvn_set_erase_num(dev, 7);
    EXPECT_EQ(reg(kCredit), 7u);
    set_single_die_erase_mode(pmp.get());
    EXPECT_EQ(reg(kEraseSingle), 0x01F0000Fu);
    EXPECT_EQ(reg(kEraseMulti), 0x00000300u);
    EXPECT_EQ(reg(kCredit), 1u) << "single-die mode erases one die whatever the credit was";
}

TEST_F(PfProtection, LdpcIterationKeepsItsOtherBitsAndSkipsNandType3)
{
    set(kLdpc, 0xFFFFFFFF);
    set_ldpc_iteration(pmp.get());
    EXPECT_EQ(reg(kLdpc), (0xFFFFFFFFu & 0xC003000Fu) | 0x01E00800u);
    set(kLdpc, 0x12345678);
    ccp()->cf.nand_type = 3;
    set_ldpc_iteration(pmp.get());
    EXPECT_EQ(reg(kLdpc), 0x12345678u);
}

TEST_F(PfProtection, FeatureBitsReachTheDescriptor)
{
    struct Case {
        xt_u32 word;
        xt_u8 susp, lba4b, nor_dump, nor_map, arc;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1u << 15, 0, 0, 0, 1, 0},
        {(1u << 9) | (1u << 10) | (1u << 25) | (1u << 28), 1, 1, 1, 0, 1},
    };
    for (const Case &c : cases) {
        sim_regs_poke(regs(), kFeature, c.word);
        check_device_feature(pmp.get());
        const qlm_board_nand_type &cf = ccp()->cf;
        EXPECT_EQ(cf.b17_mlc_prog_susp, c.susp) << std::hex << c.word;
        EXPECT_EQ(cf.lba_chk_4B, c.lba4b);
        EXPECT_EQ(cf.multi_sec_nor_dump, c.nor_dump);
        EXPECT_EQ(cf.nor_mapping, c.nor_map);
        EXPECT_EQ(cf.seq_read_eh, c.nor_map) << "bit 15 turns on all three";
        EXPECT_EQ(cf.lba_mismatch_chk_with_mask, c.nor_map);
        EXPECT_EQ(cf.arc_enable, c.arc);
    }
}

// All 64 dies good: data entries 0-61 on dies 0-61, the map on dies 62, 63.
// With bad dies the entries skip them; data entries beyond the good dies stay
// unarmed, and the map takes the two good dies after the last data die.
TEST_F(PfProtection, BackupArmingFollowsTheGoodDies)
{
    const xt_u32 dies = bcp()->geo.num_blk_phy_entrity;
    ASSERT_EQ(dies, 64u);
    set_pf_backup_pba(pmp.get());
    for (xt_u32 i = 0; i < PF_BACKUP_ENTRIES; i++) EXPECT_EQ(armed(i), backup_hw(i)) << i;

    // 24 bad dies (every third from die 1 up to 70 % of the range): 40 good.
    std::vector<xt_u32> good;
    for (xt_u32 d = 0; d < dies; d++) {
        const bool bad = d % 3 == 1 && d < 72;
        bm().fblock[PF_BACKUP_SBLOCK][d].byte = bad ? 0x2 : 0;
        if (!bad) good.push_back(d);
    }
    // One grown-bad plane waiting to be folded in after a failed erase.
    bm().fblock[PF_BACKUP_SBLOCK][good[5]].byte = 0x10;
    pmp->sblock1_erase_failure = 1;
    set_pf_backup_pba(pmp.get());
    good.erase(good.begin() + 5);
    EXPECT_EQ(pmp->sblock1_erase_failure, 0);
    const xt_u32 data = (xt_u32)good.size() - 2;
    for (xt_u32 i = 0; i < PF_BACKUP_DATA_ENTRIES; i++) {
        if (i < data) {
            EXPECT_EQ(armed(i), backup_hw(good[i])) << i;
            EXPECT_EQ(pmp->pf_flush_pba_HW[i] >> ccp()->cf.sw_off_ch & 0xFF, good[i]);
        } else {
            EXPECT_EQ(armed(i), ~0ull) << i;
            EXPECT_EQ(pmp->pf_flush_pba_HW[i], PF_ALL_ONES32);
        }
    }
    EXPECT_EQ(armed(62), backup_hw(good[data]));
    EXPECT_EQ(armed(63), backup_hw(good[data + 1]));
    EXPECT_EQ(get_next_sp_die(pmp.get(), PF_BACKUP_SBLOCK, 1, 1), 1u);
    EXPECT_EQ(get_next_sp_die(pmp.get(), PF_BACKUP_SBLOCK, 1, 0), 2u);
    EXPECT_EQ(get_next_sp_die(pmp.get(), PF_BACKUP_SBLOCK, dies, 0), dies);
}

// Offsets within one superblock count the usable units between two
// addresses: zero to itself, a row's usable total one page row apart, and a
// start after the end is refused with 0.
TEST_F(PfProtection, OffsetsCountUsableUnits)
{
    const xt_u32 s = 10;
    create_skip_maps(bcp(), s, 0);
    const xt_u64 first = get_first_valid_pba_sblock(bcp(), s);
    const xt_u64 next = pba_shift(bcp(), first, 1);
    const xt_u64 row = first + (1ull << ccp()->cf.sw_off_pg);
    const xt_u32 T = pf_pba_offset(bcp(), first, row, 0);
    EXPECT_EQ(pf_pba_offset(bcp(), first, first, 0), 0u);
    EXPECT_EQ(pf_pba_offset(bcp(), first, next, 0), 1u);
    EXPECT_EQ(pf_pba_offset(bcp(), first, pba_shift(bcp(), first, T + 3), 0), T + 3);
    EXPECT_EQ(pba_offset_in_4K(dev, first, next, 0), 1u);
    // The usable units of a row are the superblock's space spread over its pages.
    EXPECT_EQ(T, get_sblock_space(bcp(), s, 1) / ccp()->cf.num_pg);
    // A bad plane shrinks the row.
    bm().fblock[s][3].byte = 0x1;
    create_skip_maps(bcp(), s, 0);
    EXPECT_EQ(pf_pba_offset(bcp(), first, row, 0), T - ccp()->cf.page_data_unit / ccp()->cf.num_hw_pl);
    qlm_atomic_set(&ccp()->flag_dev_freeze, 1);  // the refusal without the assert sequence
    EXPECT_EQ(pf_pba_offset(bcp(), row, first, 0), 0u);
    qlm_atomic_set(&ccp()->flag_dev_freeze, 0);
}

TEST_F(PfProtection, PaddingGroupsLeftAreCapped)
{
    const qlm_board_nand_type &cf = ccp()->cf;
    const xt_u32 groups = bcp()->geo.num_blk_entrity / 32;
    const xt_u64 near_end = (10ull << cf.sw_off_blk) | ((xt_u64)(cf.num_pg - 2) << cf.sw_off_pg);
    EXPECT_EQ(pf_cal_padding_group(near_end, bcp()), groups * 1 + groups);
    const xt_u64 start = (10ull << cf.sw_off_blk);
    const xt_u32 pages = cf.num_pg - 1 < 180 ? cf.num_pg - 1 : 180;
    EXPECT_EQ(pf_cal_padding_group(start, bcp()), groups * pages + groups);
    EXPECT_EQ(prev_prog_page(pmp.get(), 3, near_end), 3u) << "single-pass NAND steps back page for page";
}

}  // namespace

namespace {

// The padding that completes the open parity group of an active-block slot:
// to the end of the group the committed data ends in (a row end starts the
// next row), nothing at a group end
// without a partial unit, the whole next group less one unit with one.
TEST_F(PfProtection, ParityPaddingCompletesTheOpenGroup)
{
    auto fm = std::make_unique<flash_mgr_t>();
    ccp()->flash_mgr = fm.get();
    const xt_u32 s = 10, slot = 0;
    create_skip_maps(bcp(), s, 0);
    const xt_u32 space = get_sblock_space(bcp(), s, 1);
    const xt_u32 group = get_parity_size(bcp(), s, 0);
    ASSERT_EQ(bcp()->geo.num_blk_entrity / 32, 2u) << "two groups a row";
    qlm_active_blk &a = bm().blk_fifo.blk_list[slot];
    a.blk_id = s;
    a.status = BS_ACTIVE_BLOCK;
    a.total_sblk_sz = space;
    struct Case {
        xt_u32 units, head, pad;
    } cases[] = {
        {13, 0, group - 13},
        {group + 100, 0, group - 100},
        {group, 0, 0},
        {group, 1608, group - 1},
        {2 * group, 1608, group},  // a row end counts as the start of the next row
        {space, 0, 0},
    };
    for (const Case &c : cases) {
        a.cp_cpl_sz = (xt_u64)c.units * 4120 + c.head;
        xt_u32 head = 99;
        fm_set_padding_start(&fm->flush_stream, 0, 1);
        EXPECT_EQ(pf_cal_parity_padding_size(bcp(), slot, &head, 0), c.pad) << c.units << "+" << c.head;
        EXPECT_EQ(head, c.head);
    }
    ccp()->flash_mgr = nullptr;
}

// The direct writes of a power-fail start (a parity page-in among them)
// complete in any order, on the completion thread: the waiter finds the first
// failure whatever completes after it, and finds it as soon as it sees
// nothing outstanding.
TEST_F(PfProtection, DirectWriteFailureIsNotHiddenByALaterSuccess)
{
    const qlmError fail = ERROR_MEDIA_ERROR;
    qlm_atomic_set(&pmp->cmpl_status, NO_ERROR);
    qlm_atomic_set(&pmp->direct_write, 3);
    for (qlmError e : {NO_ERROR, fail, NO_ERROR}) EXPECT_EQ(direct_wr_cmpl_cb(e, ccp(), 0), e);
    EXPECT_EQ(pf_direct_write_outstanding(ccp()), 0);
    EXPECT_EQ(qlm_atomic_read(&pmp->cmpl_status), (xt_32)fail);

    for (int round = 0; round < 200; round++) {
        qlm_atomic_set(&pmp->cmpl_status, NO_ERROR);
        qlm_atomic_set(&pmp->direct_write, 1);
        std::thread completion([&] { (void)direct_wr_cmpl_cb(fail, ccp(), 0); });
        while (pf_direct_write_outstanding(ccp()) != 0) std::this_thread::yield();
        const xt_32 seen = qlm_atomic_read(&pmp->cmpl_status);
        completion.join();
        ASSERT_EQ(seen, (xt_32)fail) << "round " << round;
    }
}

}  // namespace
