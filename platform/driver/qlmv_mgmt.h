// The driver's part of the management interface: the ioctl routing of a
// drive's namespace disk (space ioctls to their handlers, every other one to
// the block FTL's ioctl entry), the identity the admin commands report, and
// the services the entry calls (trim, capacities, sector size, the
// persistent software configuration). For the host program, the FUSE export
// and test fixtures; the libraries never include this.
#pragma once

#include "qlmv_host.h"

// Fills the drive context's identity and management state from the host
// state (at the block FTL's start).
void qlmv_mgmt_init(qlmv_host_drive *hd, struct qlm_mul_drv *d);
// Serves ioctl `cmd` on the drive's disk; `arg` is the caller's pointer (or
// value). The answer of the handler: 0, an NVMe status, a namespace id, or a
// negative errno (-25 for numbers not served, -19 without host I/O).
int qlmv_blk_ioctl(qlmv_host_drive *hd, unsigned int cmd, unsigned long arg);
// Whether ioctl `cmd` (with `arg` as qlmv_blk_ioctl takes it, in the
// caller's context) is to run with no host I/O of the drive in flight: a
// command that may change the drive, sent by a caller with CAP_SYS_ADMIN.
// Queries, and everything a caller without it sends (the changes are refused
// to it), run beside host I/O.
bool qlmv_blk_ioctl_needs_quiet(qlmv_host_drive *hd, unsigned int cmd, unsigned long arg);
// Item `item` (0 capacity GB .. 4 act mode) of the drive's software
// configuration as last written (kept in memory by this stand-in).
xt_u64 qlmv_nor_sw_config(int index, xt_u32 item);
