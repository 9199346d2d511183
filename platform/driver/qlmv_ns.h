// The driver's namespaces of a drive whose host I/O runs (qlmv_blk_io.h):
// one block device per namespace, made, deleted and found again at a start
// through the block FTL's namespace manager, and the bio entry of a
// namespace, which translates its sectors into the drive's and submits them
// through the drive's bio entry. The parallel-unit manager is built and
// rebuilt beside the namespaces.
//
// Namespaces are off until the first is made: namespace 1, the default one,
// then takes the whole drive (or what the saved namespace map gives it),
// and every later namespace takes free entries first and the default
// namespace's last ones after. Entries are map zones: a namespace's size is
// a whole number of them. A namespace's sectors read as zeros when it is
// made (its entries are trimmed first, as they may have held another
// namespace's data).
#pragma once

#include "qlmv_blk_io.h"

// Called by qlmv_blk_io_start once the drive's map and table are up: the
// managers, and the namespaces of the saved map. NO_ERROR or ERROR_MALLOC.
qlmError qlmv_ns_start(qlmv_host_drive *hd);
// Called by qlmv_blk_io_release: the managers go.
void qlmv_ns_release(qlmv_host_drive *hd);

// 512-byte sectors of one entry (0 when the drive has no namespace manager).
xt_u64 qlmv_ns_entry_sectors(qlmv_host_drive *hd);
// Makes a namespace of `sectors` (a whole number of entries) and answers its
// identifier in *nsid: 0, -EINVAL (size), -ENOSPC (no room, or no identifier
// the saved map can hold), -ENODEV (no host I/O) or -EIO.
int qlmv_ns_create(qlmv_host_drive *hd, xt_u64 sectors, xt_u32 *nsid);
// Deletes namespace `nsid`: 0, -ENOENT or -ENODEV.
int qlmv_ns_delete(qlmv_host_drive *hd, xt_u32 nsid);
// Sectors of namespace `nsid`, 0 when it does not exist.
xt_u64 qlmv_ns_sectors(qlmv_host_drive *hd, xt_u32 nsid);
// Bitmap of the namespaces (bit n: namespace n; 1 to 32).
xt_u64 qlmv_ns_bitmap(qlmv_host_drive *hd);

// The bio entry of namespace `nsid`: as qlmv_blk_submit, in the namespace's
// sectors (-ENOENT for a namespace that does not exist).
void qlmv_ns_submit(qlmv_host_drive *hd, xt_u32 nsid, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf,
                    qlmv_bio_done_fn done, void *ctx);
int qlmv_ns_rw(qlmv_host_drive *hd, xt_u32 nsid, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf);

// Sectors of whole entries that no namespace holds: what a new namespace
// takes before the default namespace's last entries.
xt_u64 qlmv_ns_free_sectors(qlmv_host_drive *hd);
// Changes whenever namespace `nsid` is made or deleted: what a service kept
// of a namespace is stale once its generation moved.
xt_u64 qlmv_ns_generation(qlmv_host_drive *hd, xt_u32 nsid);
// The key-value service of the drive's namespaces (qlmv_kv.h); null
// without host I/O.
struct qlmv_kv_state *qlmv_ns_kv(qlmv_host_drive *hd);
