// Features, sensors, counters and the key-SMART backup record of a drive on
// the simulated card.
#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "block.h"
#include "feature.h"

namespace {

class Feature : public CardFixture {};

TEST_F(Feature, CommonFeaturesAndIdsWithoutValue)
{
    xt_u32 v = 0xABCD;
    EXPECT_EQ(rvn_get_feature(dev, FEAT_OP_OUI, &v), NO_ERROR);
    EXPECT_EQ(v, RVN_IEEE_OUI);
    for (xt_u16 id : {FEAT_OP_CARD_INFO, FEAT_OP_TEM_SENSOR7}) {
        v = 0xABCD;
        rvn_get_feature(dev, id, &v);
        EXPECT_EQ(v, 0xABCDu) << id;
    }
    char text[16];
    rvn_get_feature(dev, FEAT_OP_TIER_CP, text);
    EXPECT_STREQ(text, "Not available");
    EXPECT_EQ(rvn_get_feature(30, FEAT_OP_OUI, &v), ERROR_DEVICE_NOT_READY);
}

TEST_F(Feature, GoldImageServesOnlyCommonFeatures)
{
    ccp()->goldimg = 1;
    xt_u32 v = 0xABCD;
    rvn_get_feature(dev, FEAT_OP_CRITICAL_WARNING, &v);
    EXPECT_EQ(v, 0xABCDu);
    xt_u32 cap[2] = {7, 7};
    log();
    rvn_get_feature(dev, FEAT_OP_CP, cap);
    EXPECT_EQ(cap[0], 0u);
    EXPECT_EQ(cap[1], 0u);
    EXPECT_TRUE(contains(log(), "goldimg_dev 1 comp_only 0, set capacity 0\n"));
}

TEST_F(Feature, CountersAndPowerCycles)
{
    set_unsafe_shutdown(dev, 7);
    set_ps_cnt(dev, 5, 7);
    EXPECT_EQ(bm().power_save_count, 0u);
    set_ps_cnt(dev, 9, 7);
    EXPECT_EQ(bm().power_save_count, 2u);
    xt_u32 v = 0;
    rvn_get_feature(dev, FEAT_OP_PS_CNT, &v);
    EXPECT_EQ(v, 9u);
    bm().temp_warning_cnt = 3750 * 4;
    rvn_get_feature(dev, FEAT_WARNING_TEMP_TIME, &v);
    EXPECT_EQ(v, 4u);

    char digits[12] = {};
    EXPECT_EQ(int2ascii(1234, digits, 10), 4u);
    EXPECT_STREQ(digits, "1234");
    EXPECT_EQ(int2ascii(0, digits, 10), 0u);
}

TEST_F(Feature, FpgaTemperatureReadOrInjected)
{
    xt_u32 v = 1;
    for (xt_32 mc : {-30000, 20000, 45000}) {
        sim_regs_set_temperature(regs(), mc);
        const xt_64 a = sim_regs_temp_code(mc) & 0xFFFF;
        const xt_u32 want = a < 36366 ? 0 : (xt_u32)(a * 501 / 64 - 284672);
        get_fpga_scaled_tmp(h, &v);
        EXPECT_EQ(v, want) << mc;
        get_fpga_tmp(h, &v);
        EXPECT_EQ(v, want / 1024 + 273) << mc;
    }
    qlmv_inject_feat_data(qlmv_drive_at(kCard), FEAT_OP_FPGA_tmp, true, 51200);
    get_fpga_scaled_tmp(h, &v);
    EXPECT_EQ(v, 51200u);
    qlmv_inject_feat_data(qlmv_drive_at(kCard), FEAT_OP_FPGA_tmp, false, 0);
}

TEST_F(Feature, BoardPowerFromTheCurrentSensorIsCapped)
{
    // Each transaction converts what the previous one latched: 6500 is
    // 26 W at the default power factor.
    sim_regs_poke(regs(), 0x100130, 1);
    sim_regs_poke(regs(), 0x100134, 6500);
    xt_u32 w = 0;
    read_power(dev, h, 0x928, nullptr, &w);
    EXPECT_EQ(w, 25u);
}

TEST_F(Feature, BackupAndRestoreOfKeySmart)
{
    std::vector<xt_u8> buf(sizeof(t_backup_sblock_info), 0x5A);
    EXPECT_EQ(backup_sblock_info(dev, buf.data(), (xt_u32)buf.size() - 1), 1u);
    EXPECT_EQ(buf[0], 0x5A);

    const xt_u32 n = ccp()->cf.num_blk;
    ASSERT_LT(n, RVN_BACKUP_SBLOCKS);
    for (xt_u32 s = 0; s < n; s++) drv->param(s).hotCount = (xt_u16)(s + 1);
    bm_count_set(&bm().program_err_cnt, 11);
    bm().lba_mismatch_cnt = 3;
    ASSERT_EQ(backup_sblock_info(dev, buf.data(), (xt_u32)buf.size()), 0u);
    t_backup_sblock_info r;
    memcpy(&r, buf.data(), sizeof r);
    EXPECT_EQ(r.pe[n - 1], n);
    EXPECT_EQ(r.pe[n], 0x5A5A);
    EXPECT_EQ(r.phy_blk[1], bm().remapBlockList[0][1]);
    EXPECT_EQ(r.prog_err_cnt, 11u);
    EXPECT_EQ(r.lba_mismatch_cnt, 3u);

    r.pe[0] = 4321;
    r.phy_blk[0] = 777;
    r.prog_err_cnt = 99;
    memcpy(buf.data(), &r, sizeof r);
    const xt_u16 remap0 = bm().remapBlockList[0][0];
    log();
    EXPECT_EQ(restore_sblock_info(dev, buf.data(), (xt_u32)buf.size()), 0u);
    EXPECT_TRUE(contains(log(), "restore_sblock_info: restore key smart info\n"));
    EXPECT_EQ(drv->param(0).hotCount, 4321);
    EXPECT_EQ(bm().remapBlockList[0][0], remap0);
    EXPECT_EQ(bm_count_read(&bm().program_err_cnt), 99);
    EXPECT_EQ(restore_sblock_info(dev, buf.data(), 100), 1u);
}

}  // namespace
