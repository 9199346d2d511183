// Space accounting of a drive for the host tools: the drive's free and used
// physical space, the partitions' physical budgets and the physical size of
// a file's extents (the ioctls 'N' 0x40..0x42, records in qlm_space_ioctl.h),
// and the heartbeat lines that report the same figures once a minute.
#pragma once

#include "qlm_blk_ftl.h"
#include "qlm_space_ioctl.h"

// Free, used, valid-logical and excess space in 4 KiB units: 0, or 1 when the
// drive cannot answer now (no map or table, a secure erase, a capacity change
// or a removal running).
xt_u32 qlm_get_free_space(qlm_mul_drv *drive, xt_u64 *free_space, xt_u64 *usize, xt_u64 *nr_valid_lba,
                          xt_u64 *space_margin);
// The three ioctl handlers; `user` is the caller's record. 0, or -14 for
// every refusal (-13 for a partition change without CAP_SYS_ADMIN).
int qlm_get_free_space_ioctl(qlm_mul_drv *drive, void *user);
int qlm_partition_admin_ioctl(qlm_mul_drv *drive, void *user);
int qlm_ext_physical_ioctl(qlm_mul_drv *drive, void *user);
// Physical bytes of `len` sectors from sector `start` (whole 4 KiB blocks
// only): 0 and *bytes, or the map's error.
qlmError ext_physical(qlm_mul_drv *drive, xt_u64 start, xt_u64 len, xt_u64 *bytes);
// The first 4 KiB block from block `lba` on, among `n`, that the map holds
// an entry for (*first), or `lba` + `n` when none; NO_ERROR or the map's
// error.
qlmError qlm_first_mapped_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u64 n, xt_u64 *first);
// The compressed-length code of the 4 KiB block holding `sector`:
// NO_ERROR, or ERROR_UNKNOWN when the block has no entry.
qlmError ioctl_lba_to_pba(qlm_mul_drv *drive, xt_u64 sector, xt_u32 *code);
// Size of super block index *user (u64, copied in and back): 0, -14, -6
// without map, -34 for an index outside the table.
int qlm_get_euid_size(qlm_mul_drv *drive, void *user);
xt_u64 qlm_get_init_free_space(qlm_mul_drv *drive);
int qlm_get_euid(void);
// The throttle's once-a-minute report; the partition table's set-up at the
// drive context's build (every slot free).
void heart_beat_print(qlm_mul_drv *drive);
void qlm_space_init(qlm_mul_drv *drive);
// The heartbeat's ratio of logical to physical sectors, as integer part and
// hundredths.
void hb_ratio(xt_u64 logical, xt_u64 physical, xt_u64 used, xt_u32 *whole, xt_u32 *hundredths);
