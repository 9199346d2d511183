// Thermal controller of one drive, kept inside its scheduler record.
#pragma once

#include "qlm_types.h"

typedef struct i2c_sensor_status_t {
    xt_u32 sensor_value;
    xt_u32 i2c_state;
    xt_u32 ack_retry_cnt;
    xt_u32 i2c_rst_cnt;
    xt_u32 read_data;
} i2c_sensor_status_t;

// The same for the earlier I2C controller: the two data bytes of the last
// transaction, converted when it ends.
typedef struct old_i2c_sensor_status_t {
    xt_u32 sensor_value;
    xt_u32 i2c_state;  // old_i2c_state_e
    xt_u32 ack_retry_cnt;
    xt_u32 read_first;
    xt_u32 read_second;
} old_i2c_sensor_status_t;

enum { TEMP_I2CSENSOR = 0, TEMP_FPGA = 1 };

// Temperatures in 1/1024 degree Celsius.
typedef struct TEMP_PID_CTL {
    i2c_sensor_status_t sensor_status;
    xt_64 err_c;
    xt_64 err_p;
    xt_64 integ;
    xt_64 integ_max;
    xt_u64 temp_cnt;
    xt_u64 temp_warning_cnt;
    xt_u64 temp_warning_cnt_for_log;
    xt_u64 temp_sum;
    xt_u64 temp_read;
    xt_u64 temp_set;
    xt_u32 temp_thrd_set[2];
    xt_u32 power_factor[7];
    xt_u32 temp_thrd;
    xt_u32 temp_quit;
    xt_u32 temp_assert;
    xt_u32 temp_real;
    xt_u32 err_thrd;
    xt_u64 temp_max;
    xt_u64 temp_min;
    xt_32 Kp;
    xt_32 Ki;
    xt_32 Kd;
    xt_64 temp_credit;  // at most 0; taken off the write credits
    xt_u8 status;       // 1 while throttling
    xt_u8 sensor_type;
} TEMP_PID_CTL;

// Vendor temperature query, whole degrees.
typedef struct vu_temp_setting_t {
    xt_u32 nand_temp_thrd;
    xt_u32 fpga_temp_thrd;
    xt_u32 nand_current_temp;
    xt_u32 fpga_current_temp;
} vu_temp_setting_t;
static_assert(sizeof(vu_temp_setting_t) == 16);

struct rvn_scheduler_s;
struct rvn_controller;

#define REG_FPGA_OVERHEAT_CTRL 0x10054C
#define REG_FPGA_OVERHEAT_EN 0x100504
#define REG_RS_TIMER_CTRL1 0x101844

// One degree Celsius in the controller's unit.
#define TEMP_DEGREE 1024
// Readings at or above 125 degrees are sensor faults.
#define TEMP_SENSOR_FAULT (125 * TEMP_DEGREE)
#define TEMP_DEFAULT_THRD 70
#define POWER_CONSUM_MODES 2

// Capacitor check machine (cap_state of the scheduler record).
enum { STATE_CAP_INIT = 0, STATE_CAP_SET_THRD = 1, STATE_CAP_POLL = 2, STATE_CAP_GET = 3, STATE_CAP_STOP = 4 };
// Second ticks between checks: after a failed check, and after a passing one.
#define CAP_POLL_RETRY_S 15
#define CAP_POLL_DAILY_S 86400
// Failed checks in a row that mark the capacitor broken.
#define CAP_BROKEN_CHECKS 3

// Arms the FPGA's own overheat protection.
void enable_fpga_overheat_prt(struct rvn_scheduler_s *sch);
// Initial values of the controller; the boot step calls it.
void init_tmp_throttl(struct rvn_scheduler_s *sch);

// Steps of the scheduler's housekeeping: a sample every 16-ms tick, and once
// a second the PID step, the histogram count and the capacitor check.
void temp_throttle(struct rvn_controller *ccp);
void temp_throttle_pid(struct rvn_controller *ccp);
void temp_historgram(struct rvn_controller *ccp, xt_u32 temp);
void capacitor_check_state(struct rvn_controller *ccp);

void reset_temp_throttling(struct rvn_scheduler_s *sch);
void reset_temp_i2csensor_status(struct rvn_scheduler_s *sch);
// Thresholds in whole degrees.
void set_fpga_temp_thrd(struct rvn_scheduler_s *sch, xt_u16 t);
void set_nand_temp_thrd(struct rvn_scheduler_s *sch, xt_u16 t);
void set_sensor_temp_thrd(struct rvn_scheduler_s *sch, xt_u16 t, xt_u8 sensor);
// The thresholds derived from t, throttling state untouched.
void set_temp_settings(struct rvn_scheduler_s *sch, xt_u16 t);
xt_u32 get_sensor_temp_thrd(struct rvn_scheduler_s *sch, xt_u8 sensor);
xt_u32 get_sensor_default_temp_thrd(struct rvn_scheduler_s *sch, xt_u8 sensor);
void set_power_consum_mode(struct rvn_scheduler_s *sch, xt_u16 mode);
xt_u32 get_cap_threshold(xt_u32 board_type);
void print_temp_historgram(struct rvn_scheduler_s *sch);

// Drive-level forms (drive index first); unknown drives do nothing or answer 0.
void rvn_set_fpga_temp_thrd(xt_u8 dev_id, xt_u32 val);
void rvn_set_nand_temp_thrd(xt_u8 dev_id, xt_u32 val);
void rvn_set_temp_thrd(xt_u8 dev_id, xt_u16 temp_thrd, xt_u8 sensor_id);
xt_u32 rvn_get_temp_thrd(xt_u8 dev_id, xt_u8 sensor_id);
xt_u32 rvn_get_temp_default_thrd(xt_u8 dev_id, xt_u8 sensor_id);
xt_u32 rvn_get_temp_sensor_num(xt_u8 dev_id);
void rvn_set_power_mode(xt_u8 dev_id, xt_u32 mode);
// Warning and critical temperatures in degrees.
void rvn_get_wc_temperature(xt_u8 dev_id, xt_32 *wctemp, xt_u32 *cctemp);
qlmError rvn_vu_get_temeperature(xt_u8 dev_id, vu_temp_setting_t *out);
qlmError rvn_vu_set_temeperature_thrd(xt_u8 dev_id, xt_u32 nand_thrd, xt_u32 fpga_thrd);
// Sets (set_flag non-zero) or clears the override of the FPGA temperature
// the drive reports, `temp_val` in degrees Celsius (the caller keeps it to
// 0..120).
qlmError rvn_vu_set_temeperature(xt_u8 dev_id, xt_u32 set_flag, xt_u32 temp_val);
