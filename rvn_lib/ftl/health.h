// Health log pages of a drive: the standard SMART / health page and the
// vendor pages that the block FTL's admin handler asks for, and the rules
// that turn raw counters into health figures (critical warning, available
// spare, percentage used, time figures).
#pragma once

#include <cstddef>

#include "qlm_types.h"
#include "uapi_nvme.h"

struct rvn_controller;
struct flash_mgr;
struct block_ctrl;

// Status of a refused page id or length.
#define RVN_LOG_INVALID 0x4109u
// Largest request of every page but the media and bad-block pages.
#define RVN_LOG_MAX_LEN 0x20000u
// Bad-block page area.
#define RVN_LOG_BB_AREA 0x100000u
// Spare threshold reported on the SMART page.
#define RVN_SPARE_THRESH 10u

#pragma pack(push, 1)

// Vendor SMART page 0xC2.
typedef struct qlm_smart_log {
    xt_u32 soft_read_recoverable_errs;
    xt_u32 flash_die_raid_recoverable_errs;
    xt_u32 pcie_rx_correct_errs;
    xt_u32 pcie_rx_uncorrect_errs;
    xt_u32 data_read_from_flash;
    xt_u32 data_write_to_flash;
    xt_u32 temp_throttle_info;
    xt_u32 power_consumption;
    xt_u32 pf_bbd_read_cnt;
    xt_u32 qlm_critical_warning;
    xt_u32 raid_recovery_total_count;
} qlm_smart_log;
static_assert(sizeof(qlm_smart_log) == 44);
static_assert(offsetof(qlm_smart_log, temp_throttle_info) == 24);
static_assert(offsetof(qlm_smart_log, qlm_critical_warning) == 36);

// One item of the additional SMART page 0xCA.
typedef struct nvme_additional_smart_log_item {
    xt_u8 key;
    xt_u8 _kp[2];
    xt_u8 norm;
    xt_u8 _np;
    union {
        xt_u8 raw[6];
        struct {
            xt_u16 min;
            xt_u16 max;
            xt_u16 avg;
        } wear_level;
        struct {
            xt_u8 pct;
            xt_u32 count;
        } thermal_throttle;
    };
    xt_u8 _rp;
} nvme_additional_smart_log_item;
static_assert(sizeof(nvme_additional_smart_log_item) == 12);
static_assert(offsetof(nvme_additional_smart_log_item, raw) == 5);

typedef struct nvme_additional_smart_log {
    nvme_additional_smart_log_item program_fail_cnt;
    nvme_additional_smart_log_item erase_fail_cnt;
    nvme_additional_smart_log_item wear_leveling_cnt;
    nvme_additional_smart_log_item e2e_err_cnt;
    nvme_additional_smart_log_item crc_err_cnt;
    nvme_additional_smart_log_item timed_workload_media_wear;
    nvme_additional_smart_log_item timed_workload_host_reads;
    nvme_additional_smart_log_item timed_workload_timer;
    nvme_additional_smart_log_item thermal_throttle_status;
    nvme_additional_smart_log_item retry_buffer_overflow_cnt;
    nvme_additional_smart_log_item pll_lock_loss_cnt;
    nvme_additional_smart_log_item nand_bytes_written;
    nvme_additional_smart_log_item host_bytes_written;
    nvme_additional_smart_log_item raid_recover_cnt;
    nvme_additional_smart_log_item prog_timeout_cnt;
    nvme_additional_smart_log_item erase_timeout_cnt;
    nvme_additional_smart_log_item read_timeout_cnt;
    nvme_additional_smart_log_item read_ecc_cnt;
    nvme_additional_smart_log_item non_media_crc_err_cnt;
    nvme_additional_smart_log_item compression_path_err_cnt;
    nvme_additional_smart_log_item out_of_space_flag;
    nvme_additional_smart_log_item physical_usage_ratio;
    nvme_additional_smart_log_item grown_bb;
} nvme_additional_smart_log;
static_assert(sizeof(nvme_additional_smart_log) == 276);

// Vendor identify page 0xCC.
typedef struct qlm_identify_log {
    xt_u8 pcie_vendor_id[2];
    xt_u8 pcie_subsys_vendor_id[2];
    xt_u8 ieee_oui_id[3];
    xt_u8 rsvd1;
    char manufacturer_str[32];
    char model_str[32];
    char serial_number[32];
    char opn[32];
    char fpga_version[16];
    char software_revision[16];
    xt_u8 rsvd2[344];
} qlm_identify_log;
static_assert(sizeof(qlm_identify_log) == 512);
static_assert(offsetof(qlm_identify_log, opn) == 104);
static_assert(offsetof(qlm_identify_log, software_revision) == 152);

// Latency pages 0xC1 (read) and 0xC3 (write).
typedef struct io_latency_bucket_t {
    xt_u32 bucket_1[32];
    xt_u32 bucket_2[31];
    xt_u32 bucket_3[31];
    xt_u32 bucket_4[1];
    xt_u32 bucket_5[1];
    xt_u32 bucket_6[1];
} io_latency_bucket_t;
static_assert(sizeof(io_latency_bucket_t) == 388);

typedef struct qlm_latency_log {
    xt_u16 maj;
    xt_u16 min;
    io_latency_bucket_t buckets;
} qlm_latency_log;
static_assert(sizeof(qlm_latency_log) == 392);

// Flex latency pages 0xC8 (read) and 0xC9 (write).
typedef struct flex_latency_bucket_t {
    xt_u32 threshold[8];
    xt_u64 count[8];
} flex_latency_bucket_t;
static_assert(sizeof(flex_latency_bucket_t) == 96);

typedef struct qlm_flex_latency_log {
    xt_u16 maj;
    xt_u16 min;
    flex_latency_bucket_t buckets;
} qlm_flex_latency_log;
static_assert(sizeof(qlm_flex_latency_log) == 100);

// Mismatched-LBA page 0xC5.
#define RVN_LBA_MISMATCH_ENTRIES 20u
typedef struct qlm_lbamismatch_log {
    xt_u32 count;
    xt_u32 lba[RVN_LBA_MISMATCH_ENTRIES];
} qlm_lbamismatch_log;
static_assert(sizeof(qlm_lbamismatch_log) == 84);

#pragma pack(pop)

// Answers vendor page `option` of drive dev, copying at most data_len bytes
// to the caller's buffer at addr. 0, the bytes not copied, RVN_LOG_INVALID
// for a refused page or length, (u32)-12 without memory, (u32)-14 when the
// bad-block page cannot be copied, (u32)-19 for a drive that is not open.
xt_u32 rvn_get_log(xt_u8 dev, xt_u8 option, xt_u32 cdw11, void *addr, xt_u32 data_len);
// Fills the standard SMART / health page.
xt_u32 get_nvme_smart_log(xt_u8 dev, nvme_smart_log *out);

// Page builders.
void get_qlm_latency_log(const struct rvn_controller *ccp, bool write, qlm_latency_log *out);
void get_flex_latency_log(const struct rvn_controller *ccp, bool write, qlm_flex_latency_log *out);
void get_qlm_smart_log(xt_u8 dev, qlm_smart_log *out);
void get_lbamismatch_log(xt_u8 dev, qlm_lbamismatch_log *out);
void get_intel_nvme_smart_log(xt_u8 dev, nvme_additional_smart_log *out);
void get_qlm_identify_log(xt_u8 dev, qlm_identify_log *out);

// Health figures.
// Each getter answers 0, or ERROR_INVALID_PARAM without writing anything
// when it has no drive or output.
xt_u32 get_critical_warning(struct flash_mgr *fm, xt_u32 *out);
xt_u32 obtain_available_spare(struct flash_mgr *fm);
xt_u32 get_percentage_used(struct rvn_controller *ccp, xt_u32 *out);
xt_u32 get_poh(struct block_ctrl *bcp, xt_u32 *out);
xt_u32 get_total_bb_cnt(struct rvn_controller *ccp);
// Busy minutes from the 2^20-microsecond busy time.
xt_u32 health_busy_minutes(xt_u32 busy_time);
// Minutes from thermal-throttle steps.
xt_u32 health_temp_minutes(xt_u64 steps);
