// Features, sensors, counters and the key-SMART backup record of a drive on
// the simulated card.
#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "block.h"
#include "feature.h"
#include "flashmanager.h"
#include "health.h"
#include "thermal.h"

namespace {

class Feature : public CardWithFlashMgr {};

using getter = xt_u32 (*)(rvn_controller *, void *);
// No feature id: the getter has no row of its own in the feature table.
constexpr int kNoId = -1;

// One row of the getter table: the width of the output in bytes (4 or 8), the value expected after
// the set-up in the test, and whether the getter must refuse once the controller's blk_ctrl is
// null. An id of kNoId leaves out the comparison with rvn_get_feature.
struct getter_case {
    const char *name;
    getter get;
    int id;
    size_t size;
    xt_u64 want;
    bool needs_managers;
};

TEST_F(Feature, CommonFeaturesAndIdsWithoutValue)
{
    // 0xABCD is a marker: an answer that stores nothing leaves it in place, which is how the ids
    // without a value are told from one that writes 0.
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
    // Index 30 has no ready drive here. rvn_get_feature answers that with ERROR_DEVICE_NOT_READY,
    // whereas get_bb_static answers ERROR_INVALID_PARAM for the same index.
    EXPECT_EQ(rvn_get_feature(30, FEAT_OP_OUI, &v), ERROR_DEVICE_NOT_READY);
}

TEST_F(Feature, GoldImageServesOnlyCommonFeatures)
{
    ccp()->goldimg = 1;
    xt_u32 v = 0xABCD;
    rvn_get_feature(dev, FEAT_OP_CRITICAL_WARNING, &v);
    EXPECT_EQ(v, 0xABCDu);
    // Starts nonzero, so the zeros expected below must have been written by the call: capacity is
    // answered as 0 rather than skipped like the critical warning above.
    xt_u32 cap[2] = {7, 7};
    // The result is dropped on purpose: this takes out earlier output, so that the line looked for
    // below comes from the capacity request.
    log();
    rvn_get_feature(dev, FEAT_OP_CP, cap);
    EXPECT_EQ(cap[0], 0u);
    EXPECT_EQ(cap[1], 0u);
    EXPECT_TRUE(contains(log(), "goldimg_dev 1 comp_only 0, set capacity 0\n"));
}

// Every single-value getter writes its feature's value, exactly its size and
// at any alignment, the same value rvn_get_feature gives for its id; without
// the drive's managers or an output it refuses and writes nothing.
TEST_F(Feature, SingleValueGettersMatchTheirFeatureRows)
{
    // The upper bits of these three registers are filled too, so a getter that forgets its mask
    // fails. The rows expect the low 16 bits of the first two (0x5678, 0x4321) and the low 20 bits
    // of the third (0x12345).
    sim_regs_poke(regs(), 0x80000, 0x12345678);
    sim_regs_poke(regs(), 0x8002C, 0xABCD4321);
    sim_regs_poke(regs(), 0x100008, 0xFFF12345);
    block_ctrl *b = bcp();
    b->pcie_rx_uncorrect_cnt = 61;
    b->pcie_rx_correct_cnt = 71;
    bm().pcie_crc_count = 111;
    bm().pll_unlocked_count = 121;
    bm_count_set(&bm().erase_err_cnt, 501);
    bm_count_set(&bm().program_err_cnt, 511);
    bm().raid_recover_cnt = 521;
    b->blk_host_io_log.data_units_rd = 5300000000123ull;
    // Read through two features with different units: write_data expects the count divided by
    // 1000, 5400000000, and intel_write_data expects it divided by 65536, 82397460. Both drop the
    // remainder.
    b->blk_host_io_log.data_units_wr = 5400000000456ull;
    // Both halves of the 64-bit number are nonzero, so a getter that copies just 4 bytes is
    // noticed.
    b->blk_host_io_log.host_write_cmds = 0x630000000063ull;
    b->blk_host_io_log.host_read_cmds = 0x640000000064ull;
    // The throttle row expects both fields packed into one word: 6 * 2 + 1 = 13, the status in bit
    // 0 and the count above it.
    drv->sched->temp_throttl.temp_warning_cnt_for_log = 6;
    drv->sched->temp_throttl.status = 1;
    b->vu_available_spare_flag = 1;
    b->vu_available_spare_val = 37;
    bm().busy_time = 234375;
    // Unsafe shutdowns are the power failures alone, 3, while the power cycle count is failures
    // plus saves, 3 + 4 = 7.
    bm().power_fail_count = 3;
    bm().power_save_count = 4;
    // The media integrity row expects the sum of this count and the LBA mismatches, 2 + 5 = 7;
    // double_raid_err expects the 2 alone.
    bm().double_raid_err_cnt = 2;
    bm().lba_mismatch_cnt = 5;
    // The two temperature times are reported in units of 3750 counts, so these come back as 4 and
    // 9.
    bm().temp_warning_cnt = 3750 * 4;
    bm().temp_critical_cnt = 3750 * 9;
    bm().pfail_dataloss = 1;

    const getter_case cases[] = {
        {"card_id", get_card_id, FEAT_OP_CARD_ID, 4, 0x5678, false},
        {"card_sub_id", get_card_sub_id, FEAT_OP_SUB_ID, 4, 0x4321, false},
        {"fpga_ver", get_fpga_ver, FEAT_OP_FPGA_VER, 4, 0x12345, false},
        {"driv_ver", get_driv_ver, FEAT_OP_DRIV_VER, 4, qlm_driver_version, false},
        {"oui", get_oui, FEAT_OP_OUI, 4, RVN_IEEE_OUI, false},
        {"pcie_rx_uncorrect", get_pcie_rx_uncorrect_cnt, FEAT_OP_PCIE_RX_UNCORRECT_CNT, 4, 61, true},
        {"pcie_rx_correct", get_pcie_rx_correct_cnt, FEAT_OP_PCIE_RX_CORRECT_CNT, 4, 71, true},
        {"pcie_crc", get_pcie_crc_cnt, FEAT_OP_PCIE_CRC_CNT, 4, 111, true},
        {"pll_lost", get_pll_lost_cnt, FEAT_OP_PLL_LOST_CNT, 4, 121, true},
        {"erase_error", get_erase_error, FEAT_OP_ERZ_ERR, 4, 501, true},
        {"prog_error", get_prog_error, FEAT_OP_PROG_ERR, 4, 511, true},
        {"raid_recover_num", get_raid_recover_num, FEAT_OP_RAID_RCV, 4, 521, true},
        {"read_data", get_read_data, FEAT_OP_RD_DATA, 8, 5300000000ull, true},
        {"write_data", get_write_data, FEAT_OP_WR_DATA, 8, 5400000000ull, true},
        {"temp_throttle", get_temp_throttle, FEAT_OP_TEMP_THROTTLE, 4, 13, false},
        {"available_spare", get_available_spare, FEAT_OP_AVAILABLE_SPARE, 4, 37, true},
        {"wr_num", get_wr_num, FEAT_OP_WR_NUM, 8, 0x630000000063ull, true},
        {"rd_num", get_rd_num, FEAT_OP_RD_NUM, 8, 0x640000000064ull, true},
        {"busy_time", get_busy_time, FEAT_OP_BUSY_TIME, 4, 4096, true},
        {"ps_cnt", get_ps_cnt, FEAT_OP_PS_CNT, 4, 7, true},
        {"unsafe_shutdown", get_unsafe_shutdown, FEAT_OP_UNSAFE_SHUTDOWN, 4, 3, true},
        {"media_integrity", get_media_data_integrity_err, FEAT_OP_MEDIA_DATA_INTEGRITY_ERR, 4, 7, true},
        {"warning_temp_time", get_warning_temp_time, FEAT_WARNING_TEMP_TIME, 4, 4, true},
        {"critical_temp_time", get_critical_temp_time, FEAT_CRITICAL_TEMP_TIME, 4, 9, true},
        {"intel_write_data", intel_get_write_data, FEAT_OP_INTEL_WR_DATA, 4, 5400000000456ull / 65536, true},
        {"double_raid_err", get_double_raid_err, kNoId, 4, 2, true},
        {"qlm_critical_warning", get_qlm_critical_warning, kNoId, 4, 1, true},
    };
    for (const getter_case &c : cases) {
        // Room for a guard byte, up to 8 bytes of value and a guard behind it. Writing at buf + 1
        // gives the getter an odd address, so it may not rely on the alignment of its output.
        xt_u8 buf[17];
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(c.get(ccp(), buf + 1), 0u) << c.name;
        // Cleared first because a 4-byte value fills only the low half; leftovers in the upper
        // half would spoil the comparison.
        xt_u64 got = 0;
        memcpy(&got, buf + 1, c.size);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(buf[0], 0xEE) << c.name;
        EXPECT_EQ(buf[1 + c.size], 0xEE) << c.name;
        if (c.id != kNoId) {
            xt_u8 feat[17];
            memset(feat, 0xEE, sizeof feat);
            EXPECT_EQ(rvn_get_feature(dev, (xt_u16)c.id, feat + 1), NO_ERROR) << c.name;
            // Compares the full 17 bytes, so the feature call must also have left the same 0xEE
            // bytes untouched as the getter did.
            EXPECT_EQ(memcmp(feat, buf, sizeof buf), 0) << c.name;
        }
        EXPECT_EQ(c.get(ccp(), nullptr), (xt_u32)ERROR_INVALID_PARAM) << c.name;
        EXPECT_EQ(c.get(nullptr, buf), (xt_u32)ERROR_INVALID_PARAM) << c.name;
    }

    // Without the managers only the common values are there.
    block_ctrl *saved = ccp()->blk_ctrl;
    // The pointer has to be put back after the loop. The checks inside are EXPECT, not ASSERT, so
    // a failing row cannot leave the test before that happens.
    ccp()->blk_ctrl = nullptr;
    for (const getter_case &c : cases) {
        xt_u8 buf[8];
        memset(buf, 0xEE, sizeof buf);
        const xt_u32 rc = c.get(ccp(), buf);
        EXPECT_EQ(rc, c.needs_managers ? (xt_u32)ERROR_DEVICE_NOT_READY : 0u) << c.name;
        if (c.needs_managers) {
            EXPECT_EQ(buf[0], 0xEE) << c.name;
        }
    }
    ccp()->blk_ctrl = saved;
}

TEST_F(Feature, TextsIntervalsEnduranceAndSummary)
{
    // The text is 31 characters long, so the 32 bytes copied include its terminator.
    memcpy(ccp()->param.sn, "SN-0123456789abcdefghijklmnopqr", 32);
    char text[RVN_FEAT_TEXT_BYTES + 1] = {};
    // A guard right behind the text field: a getter that writes one byte too many, for example a
    // terminator, overwrites the 'x'.
    text[RVN_FEAT_TEXT_BYTES] = 'x';
    ASSERT_EQ(get_seri(ccp(), text), 0u);
    EXPECT_EQ(memcmp(text, ccp()->param.sn, 32), 0);
    EXPECT_EQ(text[RVN_FEAT_TEXT_BYTES], 'x');
    ASSERT_EQ(get_opn(ccp(), text), 0u);
    EXPECT_EQ(memcmp(text, ccp()->param.opn, 32), 0);

    // Phase times: the count, then each sum over the count; the sums start
    // again after every read.
    fm->log_act_cmpl_detail[0] = 4;
    fm->log_act_cmpl_detail[1] = 40;
    fm->log_act_cmpl_detail[2] = 80;
    // Deliberately not a multiple of the count: 121 / 4 is expected as 30, the remainder dropped.
    fm->log_act_cmpl_detail[3] = 121;
    xt_u32 w[4] = {9, 9, 9, 9};
    ASSERT_EQ(get_acmd_time_detail(ccp(), w), 0u);
    EXPECT_EQ(w[0], 4u);
    EXPECT_EQ(w[1], 10u);
    EXPECT_EQ(w[2], 20u);
    EXPECT_EQ(w[3], 30u);
    // The first read has cleared the count, so this one also covers a count of zero: it must give
    // four zeros and not divide by it.
    get_acmd_time_detail(ccp(), w);
    EXPECT_EQ(w[0] | w[1] | w[2] | w[3], 0u);
    // Here the sum comes first and the count second, the reverse of the detail array. The output
    // keeps that order: the average 900 / 3 = 300, then the count 3.
    fm->log_act_cmpl[0] = 900;
    fm->log_act_cmpl[1] = 3;
    xt_u32 lat[2] = {};
    ASSERT_EQ(get_acmd_latency(ccp(), lat), 0u);
    EXPECT_EQ(lat[0], 300u);
    EXPECT_EQ(lat[1], 3u);
    EXPECT_EQ(fm->log_act_cmpl[0] + fm->log_act_cmpl[1], 0u);

    // Rates: the sample moves the running counts into the previous ones.
    bm().log_rd_data_len[1] = 4096;
    bm().log_wr_op_num[1] = 17;
    xt_u32 rates[3] = {};
    ASSERT_EQ(get_perfm_rw(ccp(), rates), 0u);
    EXPECT_EQ(bm().log_rd_data_len[0], 4096u);
    EXPECT_EQ(bm().log_wr_op_num[0], 17u);

    // Endurance in tenths of a percent of the 5475-cycle life: system and
    // retired superblocks count as worn out.
    const xt_u32 n = ccp()->cf.num_blk;
    xt_u32 worn = 0;
    for (xt_u32 s = 0; s < n; s++) {
        drv->param(s).hotCount = 0;
        // With the cycle counts at zero, only these superblocks add to the result, each with a
        // full 1000. If 8 of 100 were such, the expected value would be 8 * 1000 / 100 = 80, or
        // 8.0 percent.
        if (drv->param(s).status == BS_SYSTEM_BLOCK || drv->param(s).status == BS_GROWN_DEFECT) worn++;
    }
    xt_u32 e = 0;
    ASSERT_EQ(get_endurance(ccp(), &e), 0u);
    EXPECT_EQ(e, worn * 1000 / n);
    // Now the system and retired superblocks have reached the cycle limit as well. The result must
    // be exactly 1000, so they may not be counted twice.
    for (xt_u32 s = 0; s < n; s++) drv->param(s).hotCount = 5475;
    get_endurance(ccp(), &e);
    EXPECT_EQ(e, 1000u);

    log();
    EXPECT_EQ(log_print(ccp()), 0u);
    const std::string out = log();
    EXPECT_TRUE(contains(out, "QLM smart Log \n")) << out;
    EXPECT_TRUE(contains(out, "program_err_cnt:")) << out;
}

TEST_F(Feature, BadBlockStatisticsAndLifeCounters)
{
    bm().mf_total_bbd = 9;
    bm().mf_real_bbd = 4;
    bb_static st;
    ASSERT_EQ(get_bb_static(dev, &st), 0u);
    EXPECT_EQ(st.mf_real_bad, 4u);
    EXPECT_EQ(st.mf_total, 9u);
    // Planes retired although good are the factory total less the really bad ones: 9 - 4 = 5.
    EXPECT_EQ(st.mf_retired_good, 5u);
    EXPECT_EQ(st.mf_retired_blknum, ccp()->cf.num_blk - bm().numOfSuperBlock);
    EXPECT_EQ(st.total_bad, get_total_bb_cnt(ccp()));
    // The threshold is a tenth of the planes in the drive: superblocks times dies per superblock
    // times planes per die, divided by 10.
    EXPECT_EQ(st.thrs_per_sb, ccp()->cf.num_blk * bcp()->geo.num_blk_phy_entrity * ccp()->cf.num_hw_pl / 10);
    // A really-bad count above the factory total retires no good planes.
    bm().mf_real_bbd = 12;
    get_bb_static(dev, &st);
    // 9 - 12 would wrap to a huge unsigned number, so the difference must be held at 0.
    EXPECT_EQ(st.mf_retired_good, 0u);
    EXPECT_EQ(get_bb_static(dev, nullptr), (xt_u32)ERROR_INVALID_PARAM);
    EXPECT_EQ(get_bb_static(30, &st), (xt_u32)ERROR_INVALID_PARAM);

    // The eight numbers follow the order of the output pointers of get_life_count, so v[i] == i +
    // 1 shows up any two outputs that are swapped.
    bm().lifeCountInfoInNOR = {1, 2};
    bm().lifeCountInfo0n1MaxInNOR = {3, 4};
    bm().lifeCountInfo = {5, 6};
    bm().lifeCountInfo0n1Max = {7, 8};
    xt_u32 v[8] = {};
    ASSERT_EQ(get_life_count(dev, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), 0u);
    for (xt_u32 i = 0; i < 8; i++) EXPECT_EQ(v[i], i + 1) << i;
    memset(v, 0, sizeof v);
    // Only the last pointer is null. v[0] staying 0 shows that the pointers are checked before the
    // first value is stored.
    EXPECT_EQ(get_life_count(dev, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], nullptr),
              (xt_u32)ERROR_INVALID_PARAM);
    EXPECT_EQ(v[0], 0u);
}

TEST_F(Feature, CountersAndPowerCycles)
{
    set_unsafe_shutdown(dev, 7);
    // The saves are stored as total cycles less unsafe shutdowns. A total of 5 with 7 unsafe would
    // be negative and is stored as 0; 9 with 7 stores 2, and reading the feature adds the parts up
    // to 9 again.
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
    // Zero yields no digits at all, so a caller that wants a "0" printed must handle a length of 0
    // itself.
    EXPECT_EQ(int2ascii(0, digits, 10), 0u);
}

TEST_F(Feature, FpgaTemperatureReadOrInjected)
{
    xt_u32 v = 1;
    for (xt_32 mc : {-30000, 20000, 45000}) {
        sim_regs_set_temperature(regs(), mc);
        const xt_64 a = sim_regs_temp_code(mc) & 0xFFFF;
        // 36366 is the lowest code whose result is not negative: 36366 * 501 / 64 is 284677, which
        // leaves 5, while 36365 gives 284669, below the offset. Smaller codes must read 0, since
        // the unsigned result would wrap.
        const xt_u32 want = a < 36366 ? 0 : (xt_u32)(a * 501 / 64 - 284672);
        get_fpga_scaled_tmp(h, &v);
        EXPECT_EQ(v, want) << mc;
        get_fpga_tmp(h, &v);
        // The scaled value counts 1024 to the degree; the plain getter drops the fraction and adds
        // 273 to give kelvin, so a scaled 0 reads 273.
        EXPECT_EQ(v, want / 1024 + 273) << mc;
    }
    // 51200 is 50 * 1024, so the injected number is already in scaled form and is returned without
    // conversion.
    qlmv_inject_feat_data(qlmv_drive_at(kCard), FEAT_OP_FPGA_tmp, true, 51200);
    get_fpga_scaled_tmp(h, &v);
    EXPECT_EQ(v, 51200u);
    // Switched off again so that the injected value does not stand in for the sensor in later
    // reads of this drive.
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

// The earlier I2C controller, one register access a call. The test plays
// the controller: it finishes each transfer (clears the busy bit) and hands
// over the received bytes when they are latched.
TEST_F(Feature, OldSensorReadStepsThroughOneTransaction)
{
    constexpr xt_u32 kCtrl = 0x100130, kData = 0x10012C;
    // Expected values are scaled by 1024. The first sensor gives one byte, hence 25 calls instead
    // of 28. The second gives two: 0x19 and 0x80 make 26112, which is 25.5 * 1024. The third joins
    // its bytes to 0x210 = 528, and 528 * 1024 * 2400 / 1200 / 1000 is 1081. A power factor of 0
    // must give 0 instead of a division by zero.
    struct {
        xt_u32 sensor;
        xt_u32 first, second;
        xt_u32 power_factor;
        int calls;  // from the first step back to it
        xt_u32 want;
    } cases[] = {
        {0x7000, 26, 0, 0, 25, 26 * 1024},
        {0x4900, 0x19, 0x80, 0, 28, ((0x19u << 18) + (0x80u << 10)) / 256},
        {0x928, 0x10, 0x02, 1200, 28, (xt_u32)((xt_u64)0x210 * 1024 * 2400 / 1200 / 1000)},
        {0x928, 0x10, 0x02, 0, 28, 0},  // no power factor: nothing converted
    };
    for (const auto &c : cases) {
        old_i2c_sensor_status_t st{};
        xt_u32 v = 7;
        int calls = 0;
        do {
            // The state before the call names the step that the call is about to carry out;
            // afterwards st already holds the next one. The pokes and the register checks below
            // therefore go by this copy.
            const xt_u32 before = st.i2c_state;
            // The byte has to be in the data register before the call that latches it, so it is
            // supplied ahead of the step and not after it.
            if (before == RD_FIRST_ACKED) sim_regs_poke(regs(), kData, c.first);
            if (before == RD_SECOND_ACKED) sim_regs_poke(regs(), kData, c.second);
            ASSERT_EQ(old_read_sensor_scaled(dev, h, c.sensor, &st, c.power_factor, &v), NO_ERROR) << before;
            if (before == DEV_ADDR_TX) {
                // An I2C address byte is the 7-bit device address shifted left with the direction
                // in bit 0. For sensor 0x7000 that is 0xE0 for the write here and 0xE1 for the
                // read after the repeated address.
                EXPECT_EQ(sim_reg_read(regs(), kData), (c.sensor >> 8) * 2);
            }
            if (before == RD_ADDR_TX) {
                EXPECT_EQ(sim_reg_read(regs(), kData), (c.sensor >> 8) * 2 + 1);
            }
            // The transfer the controller just started is done.
            if (sim_reg_read(regs(), kCtrl) & 0x80) sim_regs_poke(regs(), kCtrl, 0);
            // A bound above the longest transaction of 28 calls, so a state machine that never
            // gets back to DISABLE fails the test instead of hanging it.
            ASSERT_LT(++calls, 40);
        } while (st.i2c_state != DISABLE);
        EXPECT_EQ(calls, c.calls) << c.sensor;
        EXPECT_EQ(v, c.want) << c.sensor;
        EXPECT_EQ(st.sensor_value, c.want) << c.sensor;
        EXPECT_EQ(sim_reg_read(regs(), 0x100120), 0xC4u);
        EXPECT_EQ(sim_reg_read(regs(), 0x100128), 0u);  // switched off again
    }

    // A transfer that never finishes: the 30th poll gives up, the last value
    // stays, and the next call sets the controller up again.
    old_i2c_sensor_status_t st{};
    st.sensor_value = 5 * 1024;
    // Starts in the middle of the transaction, at the step that starts a transfer. Nothing clears
    // the busy bit this time, so the calls that follow keep polling.
    st.i2c_state = DEV_ADDR_CMD;
    xt_u32 v = 0;
    ASSERT_EQ(old_read_sensor_scaled(dev, h, 0x7000, &st, 0, &v), NO_ERROR);
    // The call above issued the command; these are polls 1 to 29, which still report NO_ERROR. The
    // next call is the 30th poll and returns ERROR_TIMEOUT.
    for (int i = 1; i < 30; i++) ASSERT_EQ(old_read_sensor_scaled(dev, h, 0x7000, &st, 0, &v), NO_ERROR) << i;
    EXPECT_EQ(old_read_sensor_scaled(dev, h, 0x7000, &st, 0, &v), ERROR_TIMEOUT);
    EXPECT_EQ(v, 5u * 1024);
    EXPECT_EQ(st.i2c_state, (xt_u32)DISABLE);

    // Not a state the machine knows: the call is refused, and the state goes back to DISABLE so
    // that the record can be used again.
    st.i2c_state = 28;
    EXPECT_EQ(old_read_sensor_scaled(dev, h, 0x7000, &st, 0, &v), ERROR_INVALID_PARAM);
    EXPECT_EQ(st.i2c_state, (xt_u32)DISABLE);
    EXPECT_EQ(old_read_sensor_scaled(dev, h, 0x7000, nullptr, 0, &v), ERROR_INVALID_PARAM);
}

TEST_F(Feature, BackupAndRestoreOfKeySmart)
{
    std::vector<xt_u8> buf(sizeof(t_backup_sblock_info), 0x5A);
    // One byte short of the record is refused with 1, and the buffer must keep its 0x5A fill.
    EXPECT_EQ(backup_sblock_info(dev, buf.data(), (xt_u32)buf.size() - 1), 1u);
    EXPECT_EQ(buf[0], 0x5A);

    const xt_u32 n = ccp()->cf.num_blk;
    // Strictly less, because pe[n], the first entry past the drive's superblocks, is examined
    // below.
    ASSERT_LT(n, RVN_BACKUP_SBLOCKS);
    for (xt_u32 s = 0; s < n; s++) drv->param(s).hotCount = (xt_u16)(s + 1);
    bm_count_set(&bm().program_err_cnt, 11);
    bm().lba_mismatch_cnt = 3;
    ASSERT_EQ(backup_sblock_info(dev, buf.data(), (xt_u32)buf.size()), 0u);
    t_backup_sblock_info r;
    memcpy(&r, buf.data(), sizeof r);
    EXPECT_EQ(r.pe[n - 1], n);
    // Entries beyond the drive are left as the caller's buffer had them: two fill bytes of 0x5A.
    EXPECT_EQ(r.pe[n], 0x5A5A);
    EXPECT_EQ(r.phy_blk[1], bm().remapBlockList[0][1]);
    EXPECT_EQ(r.prog_err_cnt, 11u);
    EXPECT_EQ(r.lba_mismatch_cnt, 3u);

    r.pe[0] = 4321;
    r.phy_blk[0] = 777;
    r.prog_err_cnt = 99;
    memcpy(buf.data(), &r, sizeof r);
    // Kept to show that the remap list is not restored: the record now says 777 for this entry,
    // yet the drive's own value must survive, while the cycle count and the program error count
    // are taken over.
    const xt_u16 remap0 = bm().remapBlockList[0][0];
    log();
    EXPECT_EQ(restore_sblock_info(dev, buf.data(), (xt_u32)buf.size()), 0u);
    EXPECT_TRUE(contains(log(), "restore_sblock_info: restore key smart info\n"));
    EXPECT_EQ(drv->param(0).hotCount, 4321);
    EXPECT_EQ(bm().remapBlockList[0][0], remap0);
    EXPECT_EQ(bm_count_read(&bm().program_err_cnt), 99);
    EXPECT_EQ(restore_sblock_info(dev, buf.data(), 100), 1u);

    // A record that claims more mismatched LBAs than the log holds restores
    // the log's room.
    r.lba_mismatch_cnt = 5000;
    memcpy(buf.data(), &r, sizeof r);
    EXPECT_EQ(restore_sblock_info(dev, buf.data(), (xt_u32)buf.size()), 0u);
    // The claimed 5000 is cut to 20, the number of entries the mismatch log has room for.
    EXPECT_EQ(bm().lba_mismatch_cnt, 20u);
}

}  // namespace
