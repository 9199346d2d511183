// The block-device ioctl entry of a drive and its NVMe admin command set
// (Identify, log pages, features, Format NVM, firmware, the vendor opcodes),
// with secure erase and capacity change. Every command that changes the
// drive needs CAP_SYS_ADMIN; the caller's lengths are checked before any
// copy.
#pragma once

#include "qlm_blk_ftl.h"
#include "uapi_nvme.h"

// NVMe statuses with Do Not Retry, as the ioctls answer them.
#define QLM_SC_INVALID_OPCODE 0x4001
#define QLM_SC_INVALID_FIELD 0x4002
#define QLM_SC_INVALID_NS 0x400B
#define QLM_SC_INVALID_LOG_PAGE 0x4109
#define QLM_SC_INVALID_FORMAT 0x410A
#define QLM_SC_FEATURE_NOT_CHANGEABLE 0x410E

// Secure erase and capacity change answers.
#define QLM_SE_REFUSED 3      // another erase or capacity change runs
#define QLM_SE_REMOVED 7      // the drive was removed during the erase

// Entry of every ioctl the driver does not serve itself; `arg` is the
// caller's pointer (or value for NVME_IOCTL_ID). -25 for numbers not served.
int qlm_ioctl(qlm_bd_device *disk, unsigned int cmd, unsigned long arg);
int qlm_ioctl_admin_cmd(qlm_bd_device *disk, void *user_cmd);
// Per-drive state of the entry, set up with the drive context.
void qlm_nvme_ioctl_init(qlm_mul_drv *drive);
// The namespace's logical block size: 512 or 4096.
xt_u32 qlm_nvme_sector_size(qlm_mul_drv *drive);

// Quiesces the drive for a management operation: with `is_host` its disks'
// request queues stop first, then the host requests in flight end and the
// background engines come to rest from the producers inward, the metadata
// flusher last. 0, or ERROR_ASSERT when the map-page writes cannot end.
// The queues stay stopped: the operation restarts them.
int stop_receiving_requests(qlm_mul_drv *drive, xt_u8 is_host);
// Restarts the request queue of every disk of the drive.
void qlm_start_all_queues(qlm_mul_drv *drive);
// The end of a capacity change: the change is over, GC is woken, and with
// `is_host` the disks' queues start again.
void chg_cap_resume_io(qlm_bd_device *disk, xt_u8 is_host);
// Records the secure-erase point: per host stream 0, 1 and 2 the open
// block's sequence number and its last programmed unit's lead address
// ({0, 0} without an open block) in the table's `se_pt`, each open block
// then padded by 32 units. 0.
int set_se_point(qlm_mul_drv *drive);
int secure_erase(qlm_mul_drv *drive, xt_u32 choice);
// Provisions the drive to `gb` GB: the value is kept for the erase that
// follows at once (the capacity changes at its end) and answered in *set.
// ERR_INVAL (-22) for a capacity of 0 or above the card's, nothing changed;
// otherwise the erase's answer.
int update_provision_capacity(qlm_mul_drv *drive, xt_u32 gb, xt_u32 *set);
// Applies a provisioned capacity to `disk` after the erase: 0 nothing to
// apply, 1 applied (the disk takes the system tables' capacity), or
// ERROR_ASSERT when the tables could not be written.
int update_prov_cap(qlm_mul_drv *drive, qlm_bd_device *disk);
// The system tables' provisioned capacity in GB (0: none) and logical
// capacity in 4 KiB blocks (0: no tables), for the driver's drive size.
xt_u32 qlm_master_prov_capacity(qlm_mul_drv *drive);
xt_u64 qlm_master_lba_per_drive(qlm_mul_drv *drive);
int qlm_change_capacity(qlm_bd_device *disk, xt_u64 target, xt_u8 is_host);
// Stores the target of a capacity change (0: none) with a copy of the
// system tables; NO_ERROR once the copy is on flash, else the flush's or
// the wait's answer.
int chg_cap_set_marker(qlm_mul_drv *drive, xt_u64 target);
// Map kind 1 (radix) or 4 (flex; 8 is taken as 4): 0 when it is the drive's
// already; a change erases the drive and restarts the block FTL with the new
// kind (0, or the erase's or the system tables' failure).
int qlm_change_map(qlm_bd_device *disk, xt_u64 map);
// Whole GB of a capacity of `units` 4 KiB blocks (IDEMA on 512-byte sectors
// from 50 GB up to 8,000,999,999,999 bytes, bytes / 10^9 below and above;
// 8001 reported as 8000).
xt_u32 qlm_idema_cap2gb(xt_u64 units);
// Admin opcodes that only read the drive (every other served one changes it).
bool qlm_admin_reads_only(xt_u8 opcode);
// The UUID of Identify CNS 3 from a serial number (16 bytes).
void qlm_sn_uuid(const char *sn, xt_u8 uuid[16]);
// Threshold text of Set Features 0xC8/0xC9 (user text): 0 and eight
// strictly rising values, else 138 (128 for a copy fault).
int qlm_parse_check_threshold(const void *user, xt_u32 len, xt_u32 values[8]);

// ---------------------------------------------------------------------------
// Driver services the entry calls (the driver stand-in in platform/driver).
// ---------------------------------------------------------------------------
// Trims `len` logical blocks of the disk's sector size from block `start`.
int qlm_handle_ioctl_trim(qlm_bd_device *disk, xt_u64 start, xt_u64 len);
// Stops and restarts the disk's request queue: while stopped, new host
// requests wait (the ioctl trim passes).
void qlm_bd_stop_queue(qlm_bd_device *disk);
void qlm_bd_start_queue(qlm_bd_device *disk);
// 512-byte sectors of the disk (0: none).
xt_u64 qlm_get_gendisk_capacity(qlm_bd_device *disk);
// Log page 0xC0 (block-layer latency) into the caller's buffer.
int qlm_get_blk_lat(qlm_bd_device *disk, void *user, xt_u32 len);
qlm_bd_device *qlm_get_bd_by_ns(qlm_mul_drv *drive, xt_u32 nsid);
int wait_pf_fully_done(qlm_mul_drv *drive, int wait);
int qlm_mdrv_restore_state(qlm_mul_drv *drive);
// Negative when the disk cannot take sector size `size`.
int qlm_verify_sec_size(handle dev, int item, xt_u32 size);
int qlm_bd_attr_config_sec_size(qlm_bd_device *disk, xt_u32 size);
// Persistent software configuration: 0 capacity GB, 1 provisioned capacity,
// 2 sector size, 3 atomic write, 4 act mode.
int qlm_update_nor_sw_config(handle dev, xt_u32 item, xt_u64 value);
// Disk capacity in 512-byte sectors; the driver's logical capacity in
// 4 KiB units.
void qlm_bd_update_cap(qlm_bd_device *disk, xt_u64 sectors, int is_host);
xt_u64 qlm_get_logic_capacity(qlm_mul_drv *drive);
int qlm_update_logic_capacity(qlm_bd_device *disk, xt_u64 units);
// Provisioning arithmetic: the 4 KiB blocks of a capacity of `gb` GB; the
// largest capacity in GB the drive can be provisioned to; the value to
// provision for a request of `gb` GB (0: refused, logged), with the card's
// capacity in GB afterwards in *card_gb.
xt_u64 qlm_prov_gb_to_units(xt_u32 gb);
xt_u32 get_max_capacity(qlm_mul_drv *drive);
xt_u32 set_provision_cap(qlm_mul_drv *drive, xt_u32 max_gb, xt_u32 gb, xt_u32 *card_gb);
