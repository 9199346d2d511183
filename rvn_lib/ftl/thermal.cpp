// Thermal throttling, the card's power-consumption mode and the check of the
// power-loss capacitor. All of it runs on the scheduler thread except the
// threshold setters, which the feature and vendor commands call from their
// own threads without a lock: a setter may reset throttling between two
// samples, which only restarts the controller.
#include "thermal.h"

#include "block.h"
#include "feature.h"
#include "health_mode.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"

namespace {

// Fixed-point unit of the controller: 70 degrees are held as 71680, and a shift right by 10 gives
// whole degrees back, rounded down.
constexpr xt_u32 DEG = TEMP_DEGREE;
// Bounds the summed error of temp_throttle_pid: the sum stops growing at a quarter of this upwards
// (20 degrees) and at the full value downwards.
constexpr xt_64 INTEG_MAX = 80 * DEG;
constexpr xt_u32 ERR_THRD = 20 * DEG;
// Ceiling for temp_assert in derive_thresholds: a threshold of 70 gives 78, while 92 and above
// give 100.
constexpr xt_u32 ASSERT_CAP_DEG = 100;
// Milliseconds between two "get thermal" lines while throttling.
constexpr xt_u32 THERMAL_LOG_MS = 9999;

// Register values indexed by power mode; the number of entries has to match POWER_CONSUM_MODES,
// which bounds the index in set_power_consum_mode.
const xt_u32 POWER_CONSUM_SETTING[POWER_CONSUM_MODES] = {0x6C0150, 0x6C04C0};
const xt_u32 DEFAULT_POWER_FACTOR_TABLE[7] = {600, 790, 620, 780, 620, 760, 760};

// Histogram buckets by whole degree: 5-39, 40-49, 50-59, 60-64, 65-69,
// 70-74, 75-79, 80-184; other readings are not counted.
int temp_bucket(xt_u32 deg)
{
    // Inclusive upper edges of the buckets. Their order fixes the index into temperature_hist and
    // the labels of print_temp_historgram, so the three change together.
    static const xt_u32 upper[] = {39, 49, 59, 64, 69, 74, 79, 184};
    // The upper limit here equals the last edge; without it the search below would run past the
    // end of the table.
    if (deg <= 4 || deg > 184) return -1;
    int b = 0;
    while (deg > upper[b]) b++;
    // For 62 degrees the edges 39, 49 and 59 are passed and 64 is not, which gives bucket 3.
    return b;
}

bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }

// Picks both the software limit and the default threshold of a board, so the two stay matched: 106
// against 90 for these boards, 160 against 144 for the others.
bool small_cap_board(xt_u32 board_type) { return board_type == 4 || board_type == 6; }

// Software capacitor limit of a board without its own measurement.
xt_u32 sw_cap_limit(xt_u32 board_type) { return small_cap_board(board_type) ? 106 : 160; }

// Null both for a drive without controller and for one without scheduler, so the drive-level forms
// need a single test.
rvn_scheduler *sched_of(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->scheduler : nullptr;
}

// The thresholds that follow from a threshold of t whole degrees.
void derive_thresholds(TEMP_PID_CTL &tc, xt_u32 t)
{
    // For t = 70 the set point is 70, the lower bound 69, the end of throttling 68, the critical
    // mark 76 and temp_assert 78, the same figures init_tmp_throttl starts with.
    tc.temp_thrd = t * DEG;
    // temp_read is preset to the set point too, so the log line of a reset that follows at once
    // shows the new threshold instead of an old average.
    tc.temp_set = tc.temp_read = (xt_u64)t * DEG;
    tc.temp_min = (xt_u64)(t - 1) * DEG;
    tc.temp_quit = (t - 2) * DEG;
    tc.temp_max = (xt_u64)(t + 6) * DEG;
    tc.temp_assert = (t + 8 < ASSERT_CAP_DEG ? t + 8 : ASSERT_CAP_DEG) * DEG;
    tc.err_thrd = ERR_THRD;
}

// Passing check: measured by the card when it can, else the board's limit.
bool capacitor_passes(rvn_controller *ccp, rvn_scheduler *sch)
{
    // Reads the result of the measurement that STATE_CAP_POLL requested one slot earlier; a value
    // above 0 is a pass.
    if (sch->hw_cap_detect_enable) return qlm_capacitor_issue(ccp->dev_handle, 3, 0) > 0;
    // Nothing is measured here: the board's fixed limit is compared with the threshold. The
    // default thresholds pass, so this fails after the threshold has been raised above 106 or 160.
    if (sw_cap_limit(ccp->cf.board_type) >= sch->cap_threshold) return true;
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "capacitor broken trigger by sw\n");
    return false;
}

}  // namespace

void enable_fpga_overheat_prt(struct rvn_scheduler_s *sch)
{
    // Both registers are read, changed and written back. This first one keeps bits 4 to 15, gets 3
    // in its low four bits and has its upper half written as zero.
    handle h = sch->ccp->dev_handle;
    xt_u32 v = qlm_reg_read(h, REG_FPGA_OVERHEAT_CTRL);
    qlm_reg_write(h, REG_FPGA_OVERHEAT_CTRL, (v & 0xFFF0u) | 3u);
    v = qlm_reg_read(h, REG_FPGA_OVERHEAT_EN);
    // Clears bit 0, keeps bits 1 to 15 and writes the upper half as zero.
    qlm_reg_write(h, REG_FPGA_OVERHEAT_EN, v & 0xFFFEu);
}

void init_tmp_throttl(rvn_scheduler *sch)
{
    TEMP_PID_CTL &tc = sch->temp_throttl;
    // Clears the whole record, so throttling starts off, sampling begins with the I2C sensor and
    // the fields not set below are zero.
    tc = TEMP_PID_CTL{};
    tc.Kd = 1;
    // One degree above the set point is an error of -1024, which this gain turns into -250 credits
    // after the shift by 10 in temp_throttle_pid.
    tc.Kp = 250;
    tc.Ki = 7;
    tc.integ_max = INTEG_MAX;
    // The two sensors trigger at different temperatures, 67 degrees here and 70 for the FPGA;
    // temp_throttle compares a sample with the entry of the sensor in turn.
    tc.temp_thrd_set[TEMP_I2CSENSOR] = 67 * DEG;
    tc.temp_thrd_set[TEMP_FPGA] = TEMP_DEFAULT_THRD * DEG;
    for (int i = 0; i < 7; i++) tc.power_factor[i] = DEFAULT_POWER_FACTOR_TABLE[i];
    // Without a controller there is no register to read; version 0 then keeps the default power
    // factors.
    const xt_u32 version = sch->ccp ? qlm_reg_read(sch->ccp->dev_handle, REG_BOARD_VERSION) : 0;
    if (version > 6 && version != 11) {
        tc.power_factor[5] = 1400;
        tc.power_factor[6] = 1350;
    }
    tc.temp_max = 76 * DEG;
    tc.temp_set = 70 * DEG;
    tc.temp_min = 69 * DEG;
    tc.temp_thrd = 70 * DEG;
    tc.temp_quit = 68 * DEG;
    tc.temp_assert = 78 * DEG;
    tc.err_thrd = ERR_THRD;
    tc.temp_read = 70 * DEG;
}

void reset_temp_i2csensor_status(rvn_scheduler *sch) { sch->temp_throttl.sensor_status = i2c_sensor_status_t{}; }

// Ends throttling and forgets the controller's history. The trigger thresholds, the derived
// thresholds and sensor_type survive, so the next sample is judged as a fresh one against the same
// limits.
void reset_temp_throttling(rvn_scheduler *sch)
{
    TEMP_PID_CTL &tc = sch->temp_throttl;
    tc.status = 0;
    tc.integ = 0;
    tc.temp_sum = 0;
    tc.temp_cnt = 0;
    tc.temp_warning_cnt = 0;
    tc.err_p = 0;
    // A credit of 0 takes nothing off the write credits, which lifts the throttling at once.
    tc.temp_credit = 0;
    reset_temp_i2csensor_status(sch);
    rvn_log(sch->ccp->rvn_devID, RVN_SCHDL, PL_LOG,
            "Temperature throttle control is turned off/reset at %d degree on temp sensor %d\n",
            (int)(tc.temp_read >> 10), tc.sensor_type);
}

// Replaces the derived thresholds but not the trigger thresholds. The values last until the next
// trigger, when temp_throttle derives them again from the sensor that tripped.
void set_temp_settings(rvn_scheduler *sch, xt_u16 t) { derive_thresholds(sch->temp_throttl, t); }

void set_fpga_temp_thrd(rvn_scheduler *sch, xt_u16 t)
{
    sch->temp_throttl.temp_thrd_set[TEMP_FPGA] = (xt_u32)t * DEG;
    rvn_log(sch->ccp->rvn_devID, RVN_SCHDL, PL_LOG, "Reset FPGA temp threshold at %d degree for thermal throttling\n",
            t);
    // The derived thresholds come before the reset because the reset logs temp_read, which this
    // call sets to t.
    set_temp_settings(sch, t);
    reset_temp_throttling(sch);
}

void set_nand_temp_thrd(rvn_scheduler *sch, xt_u16 t)
{
    sch->temp_throttl.temp_thrd_set[TEMP_I2CSENSOR] = (xt_u32)t * DEG;
    rvn_log(sch->ccp->rvn_devID, RVN_SCHDL, PL_LOG, "Reset nand temp threshold at %d degree for thermal throttling\n",
            t);
    set_temp_settings(sch, t);
    reset_temp_throttling(sch);
}

// The sensor number is ignored: the threshold goes to the FPGA entry, which get_sensor_temp_thrd
// also reads back.
void set_sensor_temp_thrd(rvn_scheduler *sch, xt_u16 t, xt_u8) { set_fpga_temp_thrd(sch, t); }

xt_u32 get_sensor_temp_thrd(rvn_scheduler *sch, xt_u8) { return sch->temp_throttl.temp_thrd_set[TEMP_FPGA] >> 10; }

xt_u32 get_sensor_default_temp_thrd(rvn_scheduler *, xt_u8) { return TEMP_DEFAULT_THRD; }

// Takes one sample. While throttling is off, the calls alternate between the two sensors; once one
// trips, sampling stays with it and feeds the sums that temp_throttle_pid averages, until a reset.
void temp_throttle(rvn_controller *ccp)
{
    if (removed(ccp)) return;
    rvn_scheduler *sch = ccp->scheduler;
    TEMP_PID_CTL &tc = sch->temp_throttl;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    xt_u32 v = 0;
    get_tempature(ccp->rvn_devID, &v);
    // A faulty reading is replaced by the last good one, so a sensor error by itself cannot start
    // throttling or distort the average.
    if (v < TEMP_SENSOR_FAULT)
        tc.temp_real = v;
    else
        v = tc.temp_real;

    const xt_u8 i = tc.sensor_type & 1;
    if (tc.status == 0) {
        // Reaching the threshold exactly does not trigger. At 67 degrees the limit is 68608, and
        // 68609 is the first value that does.
        if (v <= tc.temp_thrd_set[i]) {
            tc.sensor_type = i ^ 1;
            // The critical count can rise without throttling, because temp_max is shared by both
            // sensors: an FPGA threshold of 60 sets it to 66 degrees, while the I2C sensor may
            // still trip at 67 only.
            if (v >= tc.temp_max) bm.temp_critical_cnt++;
            return;
        }
        tc.status = 1;
        bm.temp_event_count++;
        const xt_u32 t = tc.temp_thrd_set[i] >> 10;
        // The set point follows the sensor that tripped: a trip at the 67 degree threshold
        // regulates to 67, ends at 65 and counts as critical from 73.
        derive_thresholds(tc, t);
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH,
                "Temperature throttle control is triggered at %d degree according to read from temp sensor %d, temp "
                "threshold set %d max %d\n",
                (int)(v >> 10), i, (int)t, (int)tc.temp_max);
    }
    if (tc.status != 1) return;
    // The sample that triggered throttling also gets here, so the first average already contains
    // it.
    tc.temp_sum += v;
    tc.temp_cnt++;
    tc.temp_warning_cnt++;
    tc.temp_warning_cnt_for_log++;
    bm.temp_warning_cnt++;
    const xt_u32 now = logtime;
    if (now - sch->thermal_log_ms > THERMAL_LOG_MS) {
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH,
                "get thermal %d >> 10 = %d sensor %d thrd %d status %d temp gain %d critical cnt %d\n", (int)v,
                (int)(v >> 10), tc.sensor_type, (int)tc.temp_thrd_set[tc.sensor_type & 1], tc.status,
                (int)tc.temp_credit, (int)bm.temp_critical_cnt);
        sch->thermal_log_ms = now;
    }
    if (v >= tc.temp_max) bm.temp_critical_cnt++;
}

void temp_throttle_pid(rvn_controller *ccp)
{
    rvn_scheduler *sch = ccp->scheduler;
    TEMP_PID_CTL &tc = sch->temp_throttl;
    // Without a new sample there is nothing to average and the division below would be by zero;
    // the previous credit stays in force.
    if (tc.status != 1 || tc.temp_cnt == 0) return;
    tc.temp_read = tc.temp_sum / tc.temp_cnt;
    // Throttling ends two degrees under the threshold at which it began, so a temperature hovering
    // at the threshold does not switch it on and off.
    if (tc.temp_read <= tc.temp_quit) {
        reset_temp_throttling(sch);
        return;
    }
    // Negative when the drive is hotter than the set point, which is what makes the credit
    // negative.
    tc.err_c = (xt_64)tc.temp_set - (xt_64)tc.temp_read;
    // More than a degree under the set point, the summed error from the hot phase is dropped so
    // that it no longer holds writes back.
    if (tc.temp_read < tc.temp_min) tc.integ = 0;
    // The limits are tested before the addition, so the sum can pass a limit by one error. Beyond
    // a limit it stands still until it is cleared above or by a reset.
    if (tc.integ < tc.integ_max / 4 && tc.integ > -tc.integ_max) tc.integ += tc.err_c;
    // Starts a new averaging interval; the next step sees just the samples taken after this one.
    tc.temp_sum = 0;
    tc.temp_cnt = 0;
    const xt_64 d = tc.err_c - tc.err_p;
    tc.err_p = tc.err_c;
    // For a first step at 72 degrees with the set point at 70, error, difference and sum are all
    // -2048: (250 + 1 + 7) * -2048 >> 10 gives -516.
    const xt_64 out = ((xt_64)tc.Kp * tc.err_c + (xt_64)tc.Kd * d + (xt_64)tc.Ki * tc.integ) >> 10;
    // The controller can take credits away but not grant extra ones, so a positive result counts
    // as 0.
    tc.temp_credit = out <= 0 ? out : 0;
}

// Adds one to the bucket of the given temperature, in 1/1024 degree. As it is called once a
// second, the counts read as seconds, which is how print_temp_historgram shows them.
void temp_historgram(rvn_controller *ccp, xt_u32 temp)
{
    const int b = temp_bucket(temp >> 10);
    if (b >= 0) ccp->blk_ctrl->block_manager.temperature_hist[b]++;
}

void print_temp_historgram(rvn_scheduler *sch)
{
    static const char *const labels[8] = {"Below 40: ",          "40 - 49: ",
                                          "50 \xEF\xBF\xBD 59: ", "60 \xEF\xBF\xBD 64: ",
                                          "65 \xEF\xBF\xBD 69: ", "70 \xEF\xBF\xBD 75: ",
                                          "75 \xEF\xBF\xBD 79: ", "Above 80: "};
    rvn_controller *ccp = sch->ccp;
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, " Temperature histogram:\n");
    for (int b = 0; b < 8; b++)
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, " %s %d (s)\n", labels[b], (int)bm.temperature_hist[b]);
}

void set_power_consum_mode(rvn_scheduler *sch, xt_u16 mode)
{
    rvn_controller *ccp = sch->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    // Also guards the table index: an unknown mode leaves the register as it is and logs the
    // supported modes instead.
    if (mode < POWER_CONSUM_MODES) {
        qlm_reg_write(ccp->dev_handle, REG_RS_TIMER_CTRL1, POWER_CONSUM_SETTING[mode]);
        rvn_log(dev, RVN_SCHDL, PL_LOG, "Set Power consumption mode %d  REG_RS_TIMER_CTRL1 value 0x%08x\n", mode,
                POWER_CONSUM_SETTING[mode]);
        return;
    }
    rvn_log(dev, RVN_SCHDL, PL_LOG, "Mode %d is not support, Currently, we support up to %d power mode\n", mode,
            POWER_CONSUM_MODES);
    for (int m = 0; m < POWER_CONSUM_MODES; m++)
        rvn_log(dev, RVN_SCHDL, PL_LOG, "Supported  mode %d: write 0x%08x to REG_RS_TIMER_CTRL1", m,
                POWER_CONSUM_SETTING[m]);
}

xt_u32 get_cap_threshold(xt_u32 board_type) { return small_cap_board(board_type) ? 90 : 144; }

// The interval slots count second ticks that never wrap (sec_ticks), so that
// a passing check is repeated a day later; the 4,096-second tick would keep
// the daily slot at 0 and never check again.
void capacitor_check_state(rvn_controller *ccp)
{
    rvn_scheduler *sch = ccp->scheduler;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    const xt_u8 dev = ccp->rvn_devID;
    // A broken capacitor is final for this machine: nothing in it clears the mark, and no further
    // check is made.
    if (bm.capacitor_broken) return;
    if (sch->cap_state == STATE_CAP_POLL || sch->cap_state == STATE_CAP_GET) {
        // The floor also keeps the division below from dividing by zero.
        if (sch->cap_poll_interval < CAP_POLL_RETRY_S) sch->cap_poll_interval = CAP_POLL_RETRY_S;
        // Work is done when the slot number changes, not on each call: with an interval of 15,
        // ticks 30 to 44 are all slot 2. Requesting a measurement and reading it therefore fall
        // into different slots.
        const xt_u32 slot = (xt_u32)(sch->sec_ticks / sch->cap_poll_interval);
        if (slot == sch->cap_time) return;
        sch->cap_time = slot;
    }
    switch (sch->cap_state) {
    case STATE_CAP_INIT:
        sch->cap_broken_count = 0;
        sch->cap_poll_interval = CAP_POLL_RETRY_S;
        sch->cap_threshold = get_cap_threshold(ccp->cf.board_type);
        rvn_log(dev, RVN_SCHDL, PL_STH, "capacitor init\n");
        if (sch->hw_cap_detect_enable) qlm_capacitor_issue(ccp->dev_handle, 0, sch->cap_threshold);
        sch->cap_state = STATE_CAP_POLL;
        break;
    case STATE_CAP_POLL:
        if (sch->hw_cap_detect_enable) qlm_capacitor_issue(ccp->dev_handle, 2, 0);
        sch->cap_state = STATE_CAP_GET;
        break;
    case STATE_CAP_GET:
        if (capacitor_passes(ccp, sch)) {
            if (sch->cap_poll_interval != CAP_POLL_DAILY_S) {
                sch->cap_poll_interval = CAP_POLL_DAILY_S;
                // The slot number has to be recomputed in the new, longer unit; the old one,
                // counted in 15 s slots, would differ at the next call and start a check at once.
                sch->cap_time = (xt_u32)(sch->sec_ticks / CAP_POLL_DAILY_S);
            }
            // A pass clears the count, so only failures in a row add up.
            sch->cap_broken_count = 0;
        } else if (sch->cap_broken_count + 1 >= CAP_BROKEN_CHECKS) {
            // Reached on the third failure: the first two raise the count to 1 and 2, and 2 + 1
            // meets CAP_BROKEN_CHECKS.
            rvn_log(dev, RVN_SCHDL, PL_STH, "CAPACITOR is broken %d\n", sch->cap_broken_count);
            bm.capacitor_broken = 1;
            rvn_enter_non_data_loss_readonly_mode(dev);
        } else {
            // After a failure the daily rhythm is given up, so the confirming checks follow within
            // seconds instead of days.
            sch->cap_poll_interval = CAP_POLL_RETRY_S;
            sch->cap_broken_count++;
        }
        sch->cap_state = STATE_CAP_POLL;
        break;
    case STATE_CAP_STOP:
        break;
    default:
        // A state without a case of its own, such as STATE_CAP_SET_THRD, starts the machine over.
        sch->cap_state = STATE_CAP_INIT;
        break;
    }
}

// --- Drive-level forms ------------------------------------------------------

void rvn_set_fpga_temp_thrd(xt_u8 dev_id, xt_u32 val)
{
    if (rvn_scheduler *s = sched_of(dev_id)) set_fpga_temp_thrd(s, (xt_u16)val);
}

void rvn_set_nand_temp_thrd(xt_u8 dev_id, xt_u32 val)
{
    if (rvn_scheduler *s = sched_of(dev_id)) set_nand_temp_thrd(s, (xt_u16)val);
}

void rvn_set_temp_thrd(xt_u8 dev_id, xt_u16 temp_thrd, xt_u8 sensor_id)
{
    if (rvn_scheduler *s = sched_of(dev_id)) set_sensor_temp_thrd(s, temp_thrd, sensor_id);
}

xt_u32 rvn_get_temp_thrd(xt_u8 dev_id, xt_u8 sensor_id)
{
    rvn_scheduler *s = sched_of(dev_id);
    return s ? get_sensor_temp_thrd(s, sensor_id) : 0;
}

xt_u32 rvn_get_temp_default_thrd(xt_u8 dev_id, xt_u8 sensor_id)
{
    rvn_scheduler *s = sched_of(dev_id);
    return s ? get_sensor_default_temp_thrd(s, sensor_id) : TEMP_DEFAULT_THRD;
}

xt_u32 rvn_get_temp_sensor_num(xt_u8) { return 1; }

void rvn_set_power_mode(xt_u8 dev_id, xt_u32 mode)
{
    // Clamped before it is narrowed: 0x10001 would otherwise become 1 and pass as a supported
    // mode.
    if (rvn_scheduler *s = sched_of(dev_id)) set_power_consum_mode(s, (xt_u16)(mode > 0xFFFF ? 0xFFFF : mode));
}

// The warning temperature is the set point and the critical one temp_max, 70 and 76 by default.
// Either pointer may be null, and without a scheduler the outputs stay as they were.
void rvn_get_wc_temperature(xt_u8 dev_id, xt_32 *wctemp, xt_u32 *cctemp)
{
    rvn_scheduler *s = sched_of(dev_id);
    if (!s) return;
    if (wctemp) *wctemp = (xt_32)(s->temp_throttl.temp_set >> 10);
    if (cctemp) *cctemp = (xt_u32)(s->temp_throttl.temp_max >> 10);
}

qlmError rvn_vu_get_temeperature(xt_u8 dev_id, vu_temp_setting_t *out)
{
    rvn_scheduler *s = sched_of(dev_id);
    if (!s || !out) return ERROR_INVALID_PARAM;
    TEMP_PID_CTL &tc = s->temp_throttl;
    for (xt_u8 sensor = 0; sensor < 2; sensor++) {
        // The sensor is chosen through the controller's own sensor_type field, which temp_throttle
        // uses as well; it stays at the last sensor read.
        tc.sensor_type = sensor;
        xt_u32 raw = 0;
        get_tempature(dev_id, &raw);
        const xt_32 v = (xt_32)raw >> 10;
        // Ends the query at the first implausible reading; if that is the FPGA's, the NAND fields
        // of the result are already filled.
        if (v > 125) return (qlmError)3;
        if (sensor == TEMP_I2CSENSOR) {
            out->nand_current_temp = (xt_u32)v;
            out->nand_temp_thrd = tc.temp_thrd_set[TEMP_I2CSENSOR] >> 10;
        } else {
            out->fpga_current_temp = (xt_u32)v;
            out->fpga_temp_thrd = tc.temp_thrd_set[TEMP_FPGA] >> 10;
        }
    }
    return NO_ERROR;
}

qlmError rvn_vu_set_temeperature(xt_u8 dev_id, xt_u32 set_flag, xt_u32 temp_val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->ftl_mq_ctx) return ERROR_INVALID_PARAM;
    // The value first: a reader that sees the flag reads the value it goes with.
    __atomic_store_n(&ccp->ftl_mq_ctx->vu_feat_val, temp_val * DEG, __ATOMIC_RELAXED);
    __atomic_store_n(&ccp->ftl_mq_ctx->vu_feat_flag, set_flag, __ATOMIC_RELEASE);
    return NO_ERROR;
}

qlmError rvn_vu_set_temeperature_thrd(xt_u8 dev_id, xt_u32 nand_thrd, xt_u32 fpga_thrd)
{
    rvn_scheduler *s = sched_of(dev_id);
    if (!s) return ERROR_INVALID_PARAM;
    // Changes the trigger thresholds alone. Unlike set_fpga_temp_thrd it neither derives the other
    // limits nor resets, so throttling in progress keeps its set point.
    s->temp_throttl.temp_thrd_set[TEMP_I2CSENSOR] = nand_thrd * DEG;
    s->temp_throttl.temp_thrd_set[TEMP_FPGA] = fpga_thrd * DEG;
    return NO_ERROR;
}
