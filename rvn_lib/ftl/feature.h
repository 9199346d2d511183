// Numbered features of a drive (identity, activity counters, health values),
// the card's temperature and power sensors, the host totals the block FTL
// hands in, the reset of the health counters and the key-SMART backup record
// that an administration command moves between drives.
#pragma once

#include <cstddef>
#include <cstring>

#include "osal.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;
struct block_ctrl;


typedef enum FEAT_OP {
    FEAT_OP_CARD_ID = 0,
    FEAT_OP_SUB_ID = 1,
    FEAT_OP_FPGA_VER = 2,
    FEAT_OP_DRIV_VER = 3,
    FEAT_OP_CP = 4,
    FEAT_OP_OUI = 5,
    FEAT_OP_PCIE_RX_UNCORRECT_CNT = 6,
    FEAT_OP_PCIE_RX_CORRECT_CNT = 7,
    FEAT_OP_SERI = 8,
    FEAT_OP_OPN = 9,
    FEAT_OP_CARD_INFO = 10,
    FEAT_OP_PCIE_CRC_CNT = 11,
    FEAT_OP_PLL_LOST_CNT = 12,
    FEAT_OP_TIER_CP = 16,
    FEAT_OP_CACHE_CP = 17,
    FEAT_OP_PERFM_RW = 18,
    FEAT_OP_ACM_LATENCY = 19,
    FEAT_OP_FPGA_tmp = 20,
    FEAT_OP_ENDUR = 21,
    FEAT_OP_INFO = 32,
    FEAT_OP_WARN = 33,
    FEAT_OP_ERR = 34,
    FEAT_OP_ACM_TIME_DET = 48,
    FEAT_OP_SOFT_ERR = 49,
    FEAT_OP_ERZ_ERR = 50,
    FEAT_OP_PROG_ERR = 51,
    FEAT_OP_RAID_RCV = 52,
    FEAT_OP_RD_DATA = 53,
    FEAT_OP_WR_DATA = 54,
    FEAT_OP_RD_DATA_ALL = 55,
    FEAT_OP_WR_DATA_ALL = 56,
    FEAT_OP_PRINT = 57,
    FEAT_OP_POWER = 58,
    FEAT_OP_TEMP_THROTTLE = 59,
    FEAT_OP_CRITICAL_WARNING = 60,
    FEAT_OP_AVAILABLE_SPARE = 61,
    FEAT_OP_PERCENTAGE_USED = 62,
    FEAT_OP_WR_NUM = 63,
    FEAT_OP_RD_NUM = 64,
    FEAT_OP_BUSY_TIME = 65,
    FEAT_OP_PS_CNT = 66,
    FEAT_OP_POH = 67,
    FEAT_OP_UNSAFE_SHUTDOWN = 68,
    FEAT_OP_MEDIA_DATA_INTEGRITY_ERR = 69,
    FEAT_OP_NUM_ERR_INFO_ENTR = 70,
    FEAT_OP_WARNING_COMPOSITE_TEM = 71,
    FEAT_WARNING_TEMP_TIME = 72,
    FEAT_CRITICAL_TEMP_TIME = 73,
    FEAT_OP_TEM_SENSOR1 = 74,
    FEAT_OP_TEM_SENSOR2 = 75,
    FEAT_OP_TEM_SENSOR6 = 79,
    FEAT_OP_TEM_SENSOR7 = 80,
    FEAT_OP_TEM_SENSOR8 = 81,
    FEAT_OP_PF_BBD_READ_CNT = 82,
    FEAT_OP_INTEL_WR_DATA_ALL = 83,
    FEAT_OP_INTEL_WR_DATA = 84,
} FEAT_OP;

// The maker's IEEE OUI reported by FEAT_OP_OUI.
#define RVN_IEEE_OUI 0x00A0E5u
// Text of the features that have no value on this card (with its zero).
#define RVN_FEAT_NOT_AVAILABLE "Not available"

// Writes the value of feature `op` of drive dev to out (sizes: 32 bytes for
// ids 8 and 9, 16 for id 48, 14 for the "Not available" ids, 12 for id 18, 8
// for ids 4, 19, 53, 54, 63 and 64, else 4). A gold-image or compression-only
// drive serves only the common features; an id without a value leaves out
// untouched. 0, or ERROR_DEVICE_NOT_READY / ERROR_INVALID_PARAM for a drive
// that is not open or a null out.
qlmError rvn_get_feature(xt_u8 dev, xt_u16 op, void *out);
qlmError rvn_get_feature_common(struct rvn_controller *ccp, xt_u16 op, void *out);
qlmError rvn_get_feature_fm_blk(struct rvn_controller *ccp, xt_u16 op, void *out);
qlmError get_feature(xt_u16 op, void *out);

// The single-value getters behind rvn_get_feature, one per feature. Each
// copies the value of its feature to out (sizes as above) and answers 0;
// ERROR_INVALID_PARAM for a missing controller or output and
// ERROR_DEVICE_NOT_READY for a value that needs the drive's managers on a
// drive without them, both without writing anything. The rate, latency and
// phase-time getters also start their next interval.
#define RVN_FEAT_TEXT_BYTES 32u
xt_u32 get_card_id(struct rvn_controller *ccp, void *out);
xt_u32 get_card_sub_id(struct rvn_controller *ccp, void *out);
xt_u32 get_fpga_ver(struct rvn_controller *ccp, void *out);
xt_u32 get_driv_ver(struct rvn_controller *ccp, void *out);
xt_u32 get_rvn_capacity(struct rvn_controller *ccp, void *out);  // two u32
xt_u32 get_oui(struct rvn_controller *ccp, void *out);
xt_u32 get_pcie_rx_uncorrect_cnt(struct rvn_controller *ccp, void *out);
xt_u32 get_pcie_rx_correct_cnt(struct rvn_controller *ccp, void *out);
xt_u32 get_seri(struct rvn_controller *ccp, void *out);  // RVN_FEAT_TEXT_BYTES
xt_u32 get_opn(struct rvn_controller *ccp, void *out);   // RVN_FEAT_TEXT_BYTES
xt_u32 get_pcie_crc_cnt(struct rvn_controller *ccp, void *out);
xt_u32 get_pll_lost_cnt(struct rvn_controller *ccp, void *out);
xt_u32 get_perfm_rw(struct rvn_controller *ccp, void *out);          // three u32
xt_u32 get_acmd_latency(struct rvn_controller *ccp, void *out);      // two u32
xt_u32 get_endurance(struct rvn_controller *ccp, void *out);
xt_u32 get_acmd_time_detail(struct rvn_controller *ccp, void *out);  // four u32
xt_u32 get_erase_error(struct rvn_controller *ccp, void *out);
xt_u32 get_prog_error(struct rvn_controller *ccp, void *out);
xt_u32 get_raid_recover_num(struct rvn_controller *ccp, void *out);
xt_u32 get_read_data(struct rvn_controller *ccp, void *out);   // u64
xt_u32 get_write_data(struct rvn_controller *ccp, void *out);  // u64
xt_u32 get_read_data_all(struct rvn_controller *ccp, void *out);
xt_u32 get_write_data_all(struct rvn_controller *ccp, void *out);
xt_u32 log_print(struct rvn_controller *ccp);
xt_u32 get_temp_throttle(struct rvn_controller *ccp, void *out);
xt_u32 get_available_spare(struct rvn_controller *ccp, void *out);
xt_u32 get_wr_num(struct rvn_controller *ccp, void *out);  // u64
xt_u32 get_rd_num(struct rvn_controller *ccp, void *out);  // u64
xt_u32 get_busy_time(struct rvn_controller *ccp, void *out);
xt_u32 get_ps_cnt(struct rvn_controller *ccp, void *out);
xt_u32 get_unsafe_shutdown(struct rvn_controller *ccp, void *out);
xt_u32 get_media_data_integrity_err(struct rvn_controller *ccp, void *out);
xt_u32 get_warning_temp_time(struct rvn_controller *ccp, void *out);
xt_u32 get_critical_temp_time(struct rvn_controller *ccp, void *out);
xt_u32 intel_get_write_data_all(struct rvn_controller *ccp, void *out);
xt_u32 intel_get_write_data(struct rvn_controller *ccp, void *out);
// Parity rebuilds that failed twice; 1 when a power loss lost data, else 0.
xt_u32 get_double_raid_err(struct rvn_controller *ccp, void *out);
xt_u32 get_qlm_critical_warning(struct rvn_controller *ccp, void *out);
// The critical warning, percentage used and power-on hours getters live with
// the health figures (health.h), the temperature ones below.

// Bad-plane statistics of a drive.
typedef struct bb_static {
    xt_u32 mf_real_bad;        // factory bad planes that are really bad
    xt_u32 mf_total;           // bad planes found at first format
    xt_u32 mf_retired_good;    // mf_total - mf_real_bad
    xt_u32 mf_retired_blknum;  // superblocks retired whole
    xt_u32 total_bad;          // bad planes now
    xt_u32 thrs_per_sb;        // a tenth of all planes: where the spare ends
} bb_static;
static_assert(sizeof(bb_static) == 24);
xt_u32 get_bb_static(xt_u8 dev, bb_static *out);
// The same for a controller with a built block manager.
void bb_static_of(struct rvn_controller *ccp, bb_static *out);

// The life counters the checkpoint keeps: the pair last written to NOR and
// its superblock-0/1 maximum, then the current pair and its maximum. All
// eight outputs are needed; 0 or an error without writing anything.
xt_u32 get_life_count(xt_u8 dev, xt_u32 *nor_total, xt_u32 *nor_a, xt_u32 *nor_max_total, xt_u32 *nor_max_a,
                      xt_u32 *total, xt_u32 *a, xt_u32 *max_total, xt_u32 *max_a);

// The FPGA temperature in 1/1024 degree Celsius (an injected value as given),
// in Kelvin, and the thermal step's reading (0 unless the FPGA is the sensor).
xt_u32 get_fpga_scaled_tmp(handle h, xt_u32 *out);
xt_u32 get_fpga_tmp(handle h, xt_u32 *out);
void get_tempature(xt_u8 dev, xt_u32 *out);

// Board power in watts from the current sensor (sleeps about half a second).
xt_u32 read_power(xt_u8 dev, handle h, xt_u32 sensor_sel, struct i2c_sensor_status_t *stat, xt_u32 *out);
// One step of a polled I2C sensor read; out gets the last converted value.
qlmError read_sensor_scaled(xt_u8 dev, handle h, xt_u32 sensor_sel, struct i2c_sensor_status_t *stat,
                            xt_u32 power_factor, xt_u32 *out);

// Steps of a sensor read on the earlier I2C controller, one register access
// a step: set the controller up, send the device address, the register and
// the read address, receive one byte (two for the 0x48 group and the current
// sensor), stop, clear and switch the controller off.
typedef enum old_i2c_state_e {
    DISABLE = 0,
    SETUP_PRESCALE_L,
    SETUP_PRESCALE_H,
    DEV_ADDR_TX,
    DEV_ADDR_CMD,
    DEV_ADDR_WAIT,
    DEV_ADDR_ACKED,
    REG_ADDR_TX,
    REG_ADDR_CMD,
    REG_ADDR_WAIT,
    REG_ADDR_ACKED,
    RD_ADDR_TX,
    RD_ADDR_CMD,
    RD_ADDR_WAIT,
    RD_ADDR_ACKED,
    RD_FIRST_CMD,
    RD_FIRST_WAIT,
    RD_FIRST_ACKED,
    RD_SECOND_CMD,
    RD_SECOND_WAIT,
    RD_SECOND_ACKED,
    STOP_CMD,
    STOP_WAIT,
    STOP_ACKED,
    CLEAR_CMD,
    CLEAR_WAIT,
    CORE_OFF,
    CLEAR_ACKED,
} old_i2c_state_e;
static_assert(CLEAR_ACKED == 27);

// One step of a sensor read on the earlier I2C controller; out gets the last
// converted value. ERROR_TIMEOUT when a transfer did not finish within 30
// polls (the read starts again with the next call), ERROR_INVALID_PARAM for
// a state record that is not one of the steps (reset to the first step).
qlmError old_read_sensor_scaled(xt_u8 dev, handle h, xt_u32 sensor_sel, struct old_i2c_sensor_status_t *stat,
                                xt_u32 power_factor, xt_u32 *out);


xt_u32 set_unsafe_shutdown(xt_u8 dev, xt_u32 pf_count);
xt_u32 set_ps_cnt(xt_u8 dev, xt_u32 ps_cnt, xt_u32 pf_count);
void Init_get_feature(xt_u8 dev);
void rvn_reset_log(xt_u8 dev);

// Device read and write totals summed over the online CPUs (4 KiB units and
// bytes).
xt_u64 rvn_device_read_total(const struct rvn_controller *ccp);
xt_u64 rvn_device_write_total(const struct rvn_controller *ccp);

// Writes x in base 2 to 16 without terminator, most significant digit first;
// nothing for 0. Returns the characters written.
xt_u32 int2ascii(xt_u32 x, char *memory, xt_u32 base);

#pragma pack(push, 1)
#define RVN_BACKUP_SBLOCKS 2000u
// Key-SMART backup record; the block FTL stores it behind its own header.
typedef struct t_backup_sblock_info {
    xt_u16 pe[RVN_BACKUP_SBLOCKS];
    xt_u16 phy_blk[RVN_BACKUP_SBLOCKS];
    xt_u64 total_nand_write;
    xt_u64 total_nand_read;
    xt_u64 temp_warn_cnt;
    xt_u64 temp_critical_cnt;
    xt_u32 temp_event_count;
    xt_u32 prog_err_cnt;
    xt_u32 erase_err_cnt;
    xt_u32 read_ecc_cnt;
    xt_u32 err_log_entry_cnt;
    xt_u32 raid_recover_cnt;
    xt_u32 raid_recover_total_cnt;
    xt_u32 double_raid_err_cnt;
    xt_u32 busy_time_sec;
    xt_u32 power_on_sec;
    xt_u32 power_save_count;
    xt_u32 power_fail_count;
    xt_u32 lba_mismatch_cnt;
    xt_u32 pcie_crc_count;
    xt_u32 pll_unlocked_count;
    xt_u32 non_media_crc_err_cnt;
    xt_u32 compression_path_err_cnt;
} t_backup_sblock_info;
#pragma pack(pop)
static_assert(sizeof(t_backup_sblock_info) == 8100);
static_assert(offsetof(t_backup_sblock_info, phy_blk) == 4000);
static_assert(offsetof(t_backup_sblock_info, total_nand_write) == 8000);
static_assert(offsetof(t_backup_sblock_info, temp_event_count) == 8032);
static_assert(offsetof(t_backup_sblock_info, lba_mismatch_cnt) == 8080);
static_assert(offsetof(t_backup_sblock_info, compression_path_err_cnt) == 8096);

// 0 done, 1 refused (no drive, or a buffer shorter than the record). The
// restore writes the counters back, not the remap table, and returns once
// the checkpoint that carries them is written.
xt_u32 backup_sblock_info(xt_u8 dev, void *buf, xt_u32 len);
xt_u32 restore_sblock_info(xt_u8 dev, const void *buf, xt_u32 len);
