// The driver's key-value service on the drive's namespaces: the vendor
// ioctls of the key-value SDK (qlm_kv_ioctl.h), BLKDISCARD and the
// Namespace Management create, on the block device of namespace n (the
// SDK's "/dev/qld0n<n>", its namespace index n - 1).
//
// Model: a linked memory block records, in order, the namespace pages its
// stream writes into it (append point 16 is the page written just before
// the link, data points follow from 17, the drive keeps 32 points after
// every 16384; pages in the block's last segment take no data point); each
// stream has a power-safe staging buffer; `preserve` counts the records
// announced. Every change is on the drive before the call answers.
//
// The service's own records live at the end of the namespace, after the
// sectors it hands the SDK (qlmv_kv_sectors): two state slots written in
// turn (the newer whole one counts) and the append order of every block.
#pragma once

#include "qlmv_blk_io.h"
#include "qlmv_kv_ops.h"

struct qlmv_kv_state;

// Made with the drive's namespaces (qlmv_ns_start) and freed with them.
qlmv_kv_state *qlmv_kv_new();
void qlmv_kv_free(qlmv_kv_state *kv);

// Append points of the memory blocks the service links in namespaces it
// sets up from now on (a namespace keeps the size it was set up with), and
// the memory blocks one namespace may have linked at once. Defaults: 1296
// (four data segments and the last one), 64. 0 or -EINVAL.
int qlmv_kv_configure(qlmv_host_drive *hd, xt_u32 block_pages, xt_u32 mem_blocks);

// Sectors of namespace `nsid` that the SDK may use (its size less the
// service's records); 0 when the namespace does not exist or is too small.
xt_u64 qlmv_kv_sectors(qlmv_host_drive *hd, xt_u32 nsid);

// One ioctl on the block device of namespace `nsid`; `arg` is the caller's
// address, reached with the user copies. `writable`: the device was opened
// for writing. 0 or an NVMe status on success, -errno on failure.
int qlmv_kv_ioctl(qlmv_host_drive *hd, xt_u32 nsid, bool writable, unsigned int cmd, unsigned long arg);

// Whether a new namespace of `sectors` is to be refused: it would take the
// last entries of the default namespace (no free entries hold it) while
// that one holds key-value content, whose records lie at its end (said in
// the drive's log).
bool qlmv_kv_refuses_create(qlmv_host_drive *hd, xt_u64 sectors);

// ---- Test control (the SDK's fault cases) ----

// After `skip` more calls of `op` succeed, the next `count` fail with -EIO
// and change nothing.
void qlmv_kv_test_fail(qlmv_host_drive *hd, qlmv_kv_op op, unsigned skip, unsigned count);
void qlmv_kv_test_clear_faults(qlmv_host_drive *hd);
// Calls of `op` served since the host I/O started.
unsigned qlmv_kv_test_calls(qlmv_host_drive *hd, qlmv_kv_op op);
// Overwrites the status byte of a linked block of namespace `nsid` (on the
// drive too); -1 when the block is not linked.
int qlmv_kv_test_set_preserve(qlmv_host_drive *hd, xt_u32 nsid, unsigned bid, xt_u8 preserve);

// The checks a state slot read back from a namespace of `sectors` passes
// (`bytes` of it given, the rest of its 32 KiB read as zeros): 1 blank, 0
// taken (*blocks: the linked blocks it names), -EUCLEAN damaged or not a
// state of such a namespace.
int qlmv_kv_test_parse_slot(const void *slot, size_t bytes, xt_u64 sectors, xt_u32 *blocks);
