// Health log pages of a fresh simulated drive: the SMART page (temperature in
// Kelvin, spare, percentage used, counters), the available-spare and
// critical-warning rules, and the vendor pages' ids, lengths and contents.
#include <cstring>
#include <memory>
#include <vector>

#include "card_fixture.h"
#include "block.h"
#include "feature.h"
#include "flashmanager.h"
#include "health.h"

namespace {

// Checks the health log pages and the rules behind them on a simulated card that has a flash
// manager. Each test puts values straight into the block manager, die or scheduler state, then
// asks either the log entry point or a single rule for its result, so the expected numbers follow
// from what was just set. Set-up fixes the target endurance and the temperature set point, which
// the percentage and warning tests rely on.
class Health : public CardWithFlashMgr {
protected:
    void SetUp() override
    {
        CardWithFlashMgr::SetUp();
        bcp()->wl_target_endurance = 3000;
        // The set point counts in 1/1024 of a degree Celsius, hence the factor.
        drv->sched->temp_throttl.temp_set = 70 * 1024;  // the thermal controller's set point
    }
    xt_u32 all_planes() { return ccp()->cf.num_blk * bcp()->geo.num_blk_phy_entrity * ccp()->cf.num_hw_pl; }
    // Marks n planes bad, one plane per die, superblock by superblock.
    void mark_bad_planes(xt_u32 n)
    {
        // Only plane 0 of each die is marked, so the loops stop at superblocks times dies even if
        // n is larger. Called with all_planes(), they mark one plane in every num_hw_pl.
        for (xt_u32 s = 0; s < ccp()->cf.num_blk && n; s++)
            for (xt_u32 d = 0; d < bcp()->geo.num_blk_phy_entrity && n; d++, n--) drv->die(s, d).bad_bitmap = 1;
    }
    xt_u32 get_log(xt_u8 page, std::vector<xt_u8> &buf, xt_u32 len, xt_u32 cdw11 = 0)
    {
        // The refill with 0xEE lets a test see both a write past len and any write by a refused
        // request.
        buf.assign(len + 64, 0xEE);
        return rvn_get_log(dev, page, cdw11, buf.data(), len);
    }
};

TEST_F(Health, FreshDriveSmartPage)
{
    sim_regs_set_temperature(regs(), 45000);
    const xt_u32 a = sim_regs_temp_code(45000) & 0xFFFF;
    // Repeats the conversion in integers, since truncation can cost a degree: code 42252 gives
    // 46081 / 1024 = 45, so 318 K, while code 42251 gives 46074 / 1024 = 44, so 317 K.
    const xt_u32 kelvin = (xt_u32)((xt_64)a * 501 / 64 - 284672) / 1024 + 273;
    bm().power_fail_count = 2;
    // Power cycles are the sum of both kinds of power-down, 2 + 5 = 7, while unsafe shutdowns
    // count the 2 failures alone.
    bm().power_save_count = 5;
    bm_count_set(&bm().err_log_entry_cnt, 7);
    bcp()->blk_host_io_log.data_units_rd = 123456;
    bcp()->blk_host_io_log.host_write_cmds = 99;

    nvme_smart_log s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(get_nvme_smart_log(dev, &s), 0u);
    EXPECT_EQ(s.critical_warning, 0);
    EXPECT_EQ(s.temperature[0] | s.temperature[1] << 8, (int)kelvin);
    EXPECT_EQ(s.temp_sensor[0], kelvin);
    EXPECT_EQ(s.avail_spare, 100);
    EXPECT_EQ(s.spare_thresh, 10);
    EXPECT_EQ(s.percent_used, 0);
    // Data units are reported in thousands, rounded down: 123456 / 1000 = 123. Command counts are
    // not scaled.
    EXPECT_EQ(s.data_units_read[0] | s.data_units_read[1] << 8, 123);
    EXPECT_EQ(s.host_writes[0], 99);
    EXPECT_EQ(s.power_cycles[0], 7);
    EXPECT_EQ(s.unsafe_shutdowns[0], 2);
    EXPECT_EQ(s.num_err_log_entries[0], 7);
    for (xt_u8 b : s.rsvd216) ASSERT_EQ(b, 0);
}

TEST_F(Health, AvailableSpareFollowsBadPlanesAndOverride)
{
    EXPECT_EQ(obtain_available_spare(fm.get()), 100u);
    // As many bad planes now as at the first format: the spare is whole.
    mark_bad_planes(1);
    const xt_u32 first_format_bad = get_total_bb_cnt(ccp());
    ASSERT_GT(first_format_bad, 0u);
    bm().mf_total_bbd = first_format_bad;
    EXPECT_EQ(obtain_available_spare(fm.get()), 100u);
    // A tenth of all planes bad: nothing is left.
    bm().mf_total_bbd = 0;
    mark_bad_planes(all_planes());
    // Holds although only one plane per die is bad, as long as a die has no more than ten planes.
    EXPECT_GE(get_total_bb_cnt(ccp()), all_planes() / 10);
    EXPECT_EQ(obtain_available_spare(fm.get()), 0u);
    EXPECT_EQ(obtain_available_spare(nullptr), 100u);

    // The override replaces the computed spare, which would still be 0 here.
    bcp()->vu_available_spare_flag = 1;
    bcp()->vu_available_spare_val = 5;
    EXPECT_EQ(obtain_available_spare(fm.get()), 5u);
    log();
    xt_u32 w = 0;
    // This query also changes state: a spare of 5, below the threshold of 10, sets
    // avail_spare_less and asks for read-only mode.
    get_critical_warning(fm.get(), &w);
    EXPECT_EQ(w & 1u, 1u);
    EXPECT_EQ(bm().avail_spare_less, 1);
    EXPECT_TRUE(contains(log(), "available spare is too low, enter ro mode\n"));
}

TEST_F(Health, CriticalWarningBitsAndPercentageUsed)
{
    bm().media_error = 1;
    bm().capacitor_broken = 1;
    qlm_atomic_set(&ccp()->assert_handle_action, QLM_FREEZE_TO_NORMAL);
    // An unreachable set point keeps the temperature bit out, so the three states above must give
    // exactly 0x1C.
    drv->sched->temp_throttl.temp_set = 0xFFFFFFFF;
    xt_u32 w = 0;
    get_critical_warning(fm.get(), &w);
    EXPECT_EQ(w, (1u << 2) | (1u << 3) | (1u << 4));
    drv->sched->temp_throttl.temp_set = 0;
    get_critical_warning(fm.get(), &w);
    EXPECT_TRUE(w & (1u << 1));

    // Every superblock gets the same wear, so the average is 9000. Against the endurance of 3000
    // that is 300 percent, which is capped at 255 to fit the page's one-byte field.
    for (xt_u32 s = 0; s < ccp()->cf.num_blk; s++) drv->param(s).hotCount = 9000;
    xt_u32 pct = 0;
    get_percentage_used(ccp(), &pct);
    EXPECT_EQ(pct, 255u);
}

TEST_F(Health, PageIdsAndLengthsAreChecked)
{
    std::vector<xt_u8> buf;
    log();
    // An unknown page id is refused without a message, unlike an oversized length.
    EXPECT_EQ(get_log(0xC0, buf, 16), RVN_LOG_INVALID);
    EXPECT_EQ(get_log(0xCB, buf, 16), RVN_LOG_INVALID);
    EXPECT_FALSE(contains(log(), "Invalid argument"));
    EXPECT_EQ(get_log(0xC2, buf, 0x20001), RVN_LOG_INVALID);
    // This message has two spaces after the colon and the bad-block page's has one; the match is
    // exact.
    EXPECT_TRUE(contains(log(), "Warning:  Invalid argument! \n"));
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(get_log(0xC7, buf, 0x100001), RVN_LOG_INVALID);
    EXPECT_TRUE(contains(log(), "Warning: Invalid argument! \n"));
    EXPECT_EQ(rvn_get_log(30, 0xC2, 0, buf.data(), 4), (xt_u32)-19);
}

TEST_F(Health, VendorSmartPageCopiesOnlyWhatWasAsked)
{
    std::vector<xt_u8> buf;
    bm().pfail_dataloss = 1;
    bm().raid_recover_total_cnt = 3;
    ASSERT_EQ(get_log(0xC2, buf, 44), 0u);
    qlm_smart_log p;
    memcpy(&p, buf.data(), sizeof p);
    EXPECT_EQ(p.qlm_critical_warning, 1u);
    EXPECT_EQ(p.pf_bbd_read_cnt, 0u);
    EXPECT_EQ(p.raid_recovery_total_count, 3u);
    EXPECT_EQ(buf[44], 0xEE);
    // A length that ends inside a 32-bit field is still honoured to the byte.
    ASSERT_EQ(get_log(0xC2, buf, 10), 0u);
    EXPECT_EQ(buf[10], 0xEE);
}

TEST_F(Health, LatencyMismatchIdentifyAndBadBlockPages)
{
    std::vector<xt_u8> buf;
    // 392 bytes are one version or marker word plus 97 buckets of four bytes.
    ASSERT_EQ(get_log(0xC1, buf, 392), 0u);
    xt_u32 first;
    memcpy(&first, buf.data(), 4);
    EXPECT_EQ(first, 0xFFFFFFFFu);
    for (size_t i = 4; i < 392; i++) ASSERT_EQ(buf[i], 0) << i;

    // With the statistics on, the write page carries the version and the
    // write buckets (the second table); the named bits of the control word
    // are its top five.
    qlm_ftl_mq_ctx mq{};
    std::vector<xt_u32> stats(2 * 97), flex(2 * 24);
    // Each word holds its own index, so the first bucket of the second table must read 97.
    for (size_t i = 0; i < stats.size(); i++) stats[i] = (xt_u32)i;
    mq.latency_mgt.lat_info_valid = 1;
    mq.latency_mgt.lat_info_write = 1;
    mq.latency_mgt.flex_lat_info_read = 1;
    // Pins the bit-field layout to the control word, since the language leaves the order of
    // bit-fields to the implementation.
    EXPECT_EQ(mq.latency_mgt.latency_control, (1u << 31) | (1u << 29) | (1u << 28));
    mq.latency_mgt.latency_ctrl = 1;
    mq.latency_mgt.version_major = 2;
    mq.latency_mgt.version_minor = 7;
    mq.latency_mgt.latency_stats = stats.data();
    mq.latency_mgt.flex_latency_stats = flex.data();
    qlm_ftl_mq_ctx *saved = ccp()->ftl_mq_ctx;
    ccp()->ftl_mq_ctx = &mq;
    const xt_u32 rc = get_log(0xC3, buf, 392);
    // The context lives on this stack frame, so the saved pointer goes back before any ASSERT can
    // leave the test; that is why the result is held in rc first.
    ccp()->ftl_mq_ctx = saved;
    ASSERT_EQ(rc, 0u);
    memcpy(&first, buf.data(), 4);
    // The major version sits in the low half and the minor in the high half: 0x00070002.
    EXPECT_EQ(first, 2u | 7u << 16);
    xt_u32 bucket0;
    memcpy(&bucket0, buf.data() + 4, 4);
    EXPECT_EQ(bucket0, 97u);

    // A count beyond the log's twenty entries lists (and counts) the twenty.
    bm().lba_mismatch_cnt = 1000;
    for (xt_u32 i = 0; i < 20; i++) bm().lba_mismatch_fifo[i] = 100 + i;
    ASSERT_EQ(get_log(0xC5, buf, 4096), 0u);
    qlm_lbamismatch_log m;
    memcpy(&m, buf.data(), sizeof m);
    EXPECT_EQ(m.count, 20u);
    EXPECT_EQ(m.lba[19], 119u);
    // The log is 4 + 20 * 4 = 84 bytes, and nothing is written beyond it although 4096 were asked
    // for.
    EXPECT_EQ(buf[84], 0xEE);

    ASSERT_EQ(get_log(0xCC, buf, 512), 0u);
    qlm_identify_log id;
    memcpy(&id, buf.data(), sizeof id);
    EXPECT_EQ(std::string(id.manufacturer_str, 9), "Quillmere");
    for (size_t i = 9; i < sizeof id.manufacturer_str; i++) EXPECT_EQ(id.manufacturer_str[i], 0);
    EXPECT_EQ(memcmp(id.opn, ccp()->param.opn, 32), 0);

    // This is the largest length the bad-block page accepts, well above the limit for the vendor
    // SMART page; space without entries reads 0xFF.
    ASSERT_EQ(get_log(0xC7, buf, 0x100000), 0u);
    EXPECT_EQ(buf[0x100000 - 1], 0xFF);

    ASSERT_EQ(get_log(0xCA, buf, 276), 0u);
    nvme_additional_smart_log a;
    memcpy(&a, buf.data(), sizeof a);
    EXPECT_EQ(a.program_fail_cnt.norm, 100);
    EXPECT_EQ(a.grown_bb.norm, 0);
}

}  // namespace
