// Thermal throttling through the scheduler's housekeeping on the simulated
// card's sensor, the controller's sampling, PID and thresholds, the power
// mode, and the capacitor check with its repeat and its read-only end.
#include <gtest/gtest.h>

#include "feature.h"
#include "sched_fixture.h"
#include "simdrive/sim_drive.h"
#include "thermal.h"

namespace {

constexpr xt_u64 kTick16Us = 1ULL << 14;
constexpr xt_u32 kDeg = TEMP_DEGREE;

struct ThermalDrive : SchedDrive {
    TEMP_PID_CTL &tc = sch->temp_throttl;
    BLOCK_MANAGER &bm = bcp->block_manager;

    ThermalDrive()
    {
        init_tmp_throttl(sch);
        sch->system_task_state = STS_RUN;
        bm.power_on_hours = TEMP_THROTTLE_MIN_POH + 1;
    }
    // The FPGA sensor reads `v` (1/1024 degree) from now on.
    void sensor(xt_u32 v) { qlmv_inject_feat_data(drive, FEAT_OP_FPGA_tmp, true, v); }
    // One 16-ms tick of the housekeeping; answers the credit pool 0 got.
    xt_32 tick()
    {
        qlm_atomic_set(&sch->act_credit[0], 0);
        qlm_os_clock_advance_us(kTick16Us);
        sweeping_only();
        return qlm_atomic_read(&sch->act_credit[0]);
    }
    // A second of ticks at `deg` degrees; the credit of its last tick.
    xt_32 second_at(xt_u32 deg)
    {
        sensor(deg * kDeg);
        xt_32 c = 0;
        for (int i = 0; i < 64; i++) c = tick();
        return c;
    }
};

// A drive warming from 60 to 72 and 74 degrees gets less write credit the
// longer and the hotter it runs, and its full credit back once it cools.
TEST(Thermal, CreditFallsWhileHotAndRecoversWhenCool)
{
    ThermalDrive d;
    xt_32 full = 0;
    for (int s = 0; s < 3; s++) full = d.second_at(60);
    EXPECT_EQ(d.tc.status, 0);
    EXPECT_GT(full, 0);

    std::vector<xt_32> hot;
    for (int s = 0; s < 6; s++) hot.push_back(d.second_at(72));
    for (int s = 0; s < 6; s++) hot.push_back(d.second_at(74));
    EXPECT_EQ(d.tc.status, 1);
    EXPECT_EQ(xt_u32(d.bm.temp_event_count), 1u);
    EXPECT_LT(d.tc.temp_credit, 0);
    for (size_t i = 1; i < hot.size(); i++) EXPECT_LE(hot[i], hot[i - 1]) << "second " << i;
    EXPECT_LT(hot.back(), full - 16 * 516) << "deeper cut than the first step's";
    EXPECT_GE(hot.back(), TEMP_CREDIT_FLOOR);

    xt_32 cooled = 0;
    for (int s = 0; s < 3; s++) cooled = d.second_at(60);
    EXPECT_EQ(d.tc.status, 0);
    EXPECT_EQ(d.tc.temp_credit, 0);
    EXPECT_EQ(cooled, full);
    EXPECT_GT(xt_u32(d.bm.temperature_hist[5]), 0u) << "seconds at 70-74 degrees counted";
}

// The PID step of the worked example: an average of 72 degrees against a set
// point of 70 gives -516, then -528; an average at the quit level ends it.
TEST(Thermal, PidStepsAndQuit)
{
    ThermalDrive d;
    d.tc.status = 1;
    auto step = [&](xt_u64 avg) {
        d.tc.temp_sum = 3 * avg;
        d.tc.temp_cnt = 3;
        temp_throttle_pid(d.ccp);
    };
    step(72 * kDeg);
    EXPECT_EQ(d.tc.temp_credit, -516);
    step(72 * kDeg);
    EXPECT_EQ(d.tc.temp_credit, -528);
    EXPECT_EQ(d.tc.temp_cnt, 0u);
    step(d.tc.temp_quit);
    EXPECT_EQ(d.tc.status, 0);
    EXPECT_EQ(d.tc.temp_credit, 0);
    EXPECT_NE(d.log().find("Temperature throttle control is turned off/reset at 68 degree"), std::string::npos);
    d.tc.temp_cnt = 0;
    d.tc.status = 1;
    temp_throttle_pid(d.ccp);
    EXPECT_EQ(d.tc.status, 1) << "no samples, no step";
}

TEST(Thermal, SamplingEdges)
{
    struct {
        xt_u32 reading;
        xt_u8 status_after;
        xt_u32 temp_real_after;
        xt_u64 sum_after;
        const char *what;
    } cases[] = {
        {70 * kDeg, 0, 70 * kDeg, 0, "at the threshold: no trigger"},
        {70 * kDeg + 1, 1, 70 * kDeg + 1, 70 * kDeg + 1, "one above triggers and is summed"},
        {127999, 1, 127999, 127999, "just below 125 degrees is used"},
        {128000, 0, 50 * kDeg, 0, "125 degrees repeats the last valid reading"},
    };
    for (auto &c : cases) {
        ThermalDrive d;
        d.tc.sensor_type = TEMP_FPGA;
        d.tc.temp_real = 50 * kDeg;
        d.sensor(c.reading);
        temp_throttle(d.ccp);
        EXPECT_EQ(d.tc.status, c.status_after) << c.what;
        EXPECT_EQ(d.tc.temp_real, c.temp_real_after) << c.what;
        EXPECT_EQ(d.tc.temp_sum, c.sum_after) << c.what;
        if (c.status_after == 0) {
            EXPECT_EQ(d.tc.sensor_type, TEMP_I2CSENSOR) << c.what << ": other sensor next";
        }
    }
}

TEST(Thermal, ThresholdsAndVendorQuery)
{
    ThermalDrive d;
    struct {
        xt_u16 t;
        xt_u32 assert_deg;
    } cases[] = {{93, 100}, {92, 100}, {91, 99}};
    for (auto &c : cases) {
        rvn_set_temp_thrd(kDev, c.t, 0);
        EXPECT_EQ(d.tc.temp_assert, c.assert_deg * kDeg) << c.t;
        EXPECT_EQ(d.tc.temp_max, (c.t + 6u) * kDeg);
        EXPECT_EQ(d.tc.temp_quit, (c.t - 2u) * kDeg);
        EXPECT_EQ(rvn_get_temp_thrd(kDev, 0), c.t);
    }
    xt_32 warn = 0;
    xt_u32 crit = 0;
    rvn_get_wc_temperature(kDev, &warn, &crit);
    EXPECT_EQ(warn, 91);
    EXPECT_EQ(crit, 97u);

    d.tc.status = 1;
    const TEMP_PID_CTL before = d.tc;
    EXPECT_EQ(rvn_vu_set_temeperature_thrd(kDev, 60, 65), NO_ERROR);
    EXPECT_EQ(d.tc.temp_thrd_set[0], 60 * kDeg);
    EXPECT_EQ(d.tc.temp_thrd_set[1], 65 * kDeg);
    EXPECT_EQ(d.tc.temp_max, before.temp_max);
    EXPECT_EQ(d.tc.status, 1) << "derived values and throttling stay";

    vu_temp_setting_t v{};
    d.sensor(126 * kDeg);
    EXPECT_EQ(rvn_vu_get_temeperature(kDev, &v), (qlmError)3);
    EXPECT_EQ(v.nand_temp_thrd, 60u) << "sensor 0 filled before the failing sensor 1";
    d.sensor(45 * kDeg);
    EXPECT_EQ(rvn_vu_get_temeperature(kDev, &v), NO_ERROR);
    EXPECT_EQ(v.fpga_current_temp, 45u);
    EXPECT_EQ(v.fpga_temp_thrd, 65u);
    EXPECT_EQ(d.tc.sensor_type, TEMP_FPGA);
}

TEST(Thermal, PowerModeWritesOnlyKnownModes)
{
    ThermalDrive d;
    rvn_set_power_mode(kDev, 1);
    EXPECT_EQ(qlm_reg_read(d.ccp->dev_handle, REG_RS_TIMER_CTRL1), 0x6C04C0u);
    rvn_set_power_mode(kDev, 2);
    EXPECT_EQ(qlm_reg_read(d.ccp->dev_handle, REG_RS_TIMER_CTRL1), 0x6C04C0u) << "mode 2 writes nothing";
    EXPECT_NE(d.log().find("Mode 2 is not support"), std::string::npos);
}

struct CapDrive : ThermalDrive {
    // Second ticks move on by `s`, then the check runs once.
    void at(xt_u64 s)
    {
        sch->sec_ticks = s;
        capacitor_check_state(ccp);
    }
    // Runs the check once a second from `from` to `to`.
    void seconds(xt_u64 from, xt_u64 to)
    {
        for (xt_u64 s = from; s <= to; s++) at(s);
    }
};

// Without the card's own measurement, the board's limit of 160 passes a
// threshold of 144 and fails one of 161; three failures in a row mark the
// capacitor broken and stop the checks.
TEST(Thermal, SoftwareCapacitorCheck)
{
    CapDrive d;
    d.ccp->cf.board_type = 1;
    d.seconds(1, 40);
    EXPECT_EQ(d.sch->cap_threshold, 144u);
    EXPECT_EQ(d.sch->cap_poll_interval, (xt_u32)CAP_POLL_DAILY_S);
    EXPECT_EQ(d.bm.capacitor_broken, 0);

    d.sch->cap_threshold = 161;
    d.sch->cap_poll_interval = CAP_POLL_RETRY_S;
    d.seconds(41, 400);
    EXPECT_EQ(d.bm.capacitor_broken, 1);
    const std::string log = d.log();
    EXPECT_NE(log.find("capacitor broken trigger by sw"), std::string::npos);
    EXPECT_NE(log.find("CAPACITOR is broken 2"), std::string::npos);
    const xt_u32 state = d.sch->cap_state;
    d.seconds(401, 500);
    EXPECT_EQ(d.sch->cap_state, state) << "no check once broken";
}

// With the card's measurement: a good capacitor is measured again a day
// later (the check repeats beyond the 4,096-second tick); one that has gone
// bad fails three checks in a row and the drive goes read-only.
TEST(Thermal, CardMeasuredCapacitorRepeatsDailyAndFailsThreeTimes)
{
    CapDrive d;
    d.sch->hw_cap_detect_enable = 1;
    sim_drive_set_capacitance(d.media(), 160);
    d.seconds(1, 40);
    EXPECT_EQ(d.sch->cap_poll_interval, (xt_u32)CAP_POLL_DAILY_S);

    sim_drive_set_capacitance(d.media(), 10);
    d.seconds(41, 5000);
    EXPECT_EQ(d.sch->cap_broken_count, 0u) << "the next check waits a day";
    for (xt_u64 day = 1; day <= 3 && !d.bm.capacitor_broken; day++) {
        d.at(day * CAP_POLL_DAILY_S);
        d.seconds(day * CAP_POLL_DAILY_S + 1, day * CAP_POLL_DAILY_S + 200);
    }
    EXPECT_EQ(d.bm.capacitor_broken, 1);
    EXPECT_NE(d.log().find("CAPACITOR is broken 2"), std::string::npos);
}

}  // namespace
