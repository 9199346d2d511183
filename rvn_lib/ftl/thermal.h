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

struct rvn_scheduler_s;

#define REG_FPGA_OVERHEAT_CTRL 0x10054C
#define REG_FPGA_OVERHEAT_EN 0x100504

// Arms the FPGA's own overheat protection.
void enable_fpga_overheat_prt(struct rvn_scheduler_s *sch);
