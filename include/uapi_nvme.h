// NVMe records and ioctl numbers shared by the block-device ioctl entry and the
// user-space programs: the 72-byte passthrough record, the 48-byte user I/O
// record, the 512-byte SMART/health page and the ioctl numbers of the NVMe
// block-device interface.
#pragma once

#include "qlm_types.h"

#pragma pack(push, 1)

// Passthrough of one admin or I/O command; only `result` is copied back.
typedef struct nvme_passthru_cmd {
    xt_u8 opcode;
    xt_u8 flags;
    xt_u16 rsvd1;
    xt_u32 nsid;
    xt_u32 cdw2;
    xt_u32 cdw3;
    xt_u64 metadata;
    xt_u64 addr;        // caller's data buffer
    xt_u32 metadata_len;
    xt_u32 data_len;
    xt_u32 cdw10;
    xt_u32 cdw11;
    xt_u32 cdw12;
    xt_u32 cdw13;
    xt_u32 cdw14;
    xt_u32 cdw15;
    xt_u32 timeout_ms;
    xt_u32 result;
} nvme_passthru_cmd;

// The submit-I/O record (refused by the drives' ioctl entry).
typedef struct nvme_user_io {
    xt_u8 opcode;
    xt_u8 flags;
    xt_u16 control;
    xt_u16 nblocks;
    xt_u16 rsvd;
    xt_u64 metadata;
    xt_u64 addr;
    xt_u64 slba;
    xt_u32 dsmgmt;
    xt_u32 reftag;
    xt_u16 apptag;
    xt_u16 appmask;
    xt_u32 rsvd_tail;   // the record is 8-byte aligned in the ioctl number
} nvme_user_io;

// Standard SMART / health information page (log page 0x02). The 16-byte
// counters are little-endian 128-bit numbers.
typedef struct nvme_smart_log {
    xt_u8 critical_warning;
    xt_u8 temperature[2];
    xt_u8 avail_spare;
    xt_u8 spare_thresh;
    xt_u8 percent_used;
    xt_u8 rsvd6[26];
    xt_u8 data_units_read[16];
    xt_u8 data_units_written[16];
    xt_u8 host_reads[16];
    xt_u8 host_writes[16];
    xt_u8 ctrl_busy_time[16];
    xt_u8 power_cycles[16];
    xt_u8 power_on_hours[16];
    xt_u8 unsafe_shutdowns[16];
    xt_u8 media_errors[16];
    xt_u8 num_err_log_entries[16];
    xt_u32 warning_temp_time;
    xt_u32 critical_comp_time;
    xt_u16 temp_sensor[8];
    xt_u8 rsvd216[296];
} nvme_smart_log;

#pragma pack(pop)

static_assert(sizeof(nvme_passthru_cmd) == 72);
static_assert(offsetof(nvme_passthru_cmd, addr) == 24);
static_assert(offsetof(nvme_passthru_cmd, data_len) == 36);
static_assert(offsetof(nvme_passthru_cmd, cdw10) == 40);
static_assert(offsetof(nvme_passthru_cmd, result) == 68);
static_assert(sizeof(nvme_user_io) == 48);
static_assert(sizeof(nvme_smart_log) == 512);
static_assert(offsetof(nvme_smart_log, data_units_read) == 32);
static_assert(offsetof(nvme_smart_log, num_err_log_entries) == 176);
static_assert(offsetof(nvme_smart_log, warning_temp_time) == 192);
static_assert(offsetof(nvme_smart_log, temp_sensor) == 200);

// Block-device ioctl numbers of the NVMe interface ('N' group).
#define NVME_IOCTL_ID 0x4E40u
#define NVME_IOCTL_ADMIN_CMD 0xC0484E41u
#define NVME_IOCTL_SUBMIT_IO 0x40304E42u
#define NVME_IOCTL_IO_CMD 0xC0484E43u
