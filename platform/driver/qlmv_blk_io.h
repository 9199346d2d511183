// The driver's host I/O on the block FTL of a drive: its block device, the
// bio entry that turns host reads, writes and trims into request records
// admitted through the coherency table, and the steps the block FTL leaves
// to the driver (send read, send write with the map update, read-modify-write
// merge, trim, completion relay). For the host program, the FUSE export and
// test fixtures; the libraries never include this.
#pragma once

#include "qlmv_blk_ftl.h"

// Completion of one host bio: 0 or a negative errno.
typedef void (*qlmv_bio_done_fn)(void *ctx, int error);

// Starts the host I/O of a drive whose block FTL runs (qlmv_blk_ftl_start):
// the map for `lba_count` 4 KiB LBAs (of the block FTL's map unit, a flex
// map with its map-page pool), the coherency table and threads, the
// completion relay, the polling manager and the background check. The map
// lives in memory only: data lives until the drive is closed.
qlmError qlmv_blk_io_start(qlmv_host_drive *hd, xt_u64 lba_count);
// Stops the host I/O before the block FTL's stop: refuses new bios
// (-ENODEV), waits for the bios in flight (a frozen drive's are failed) and
// stops the threads. Called by qlmv_blk_ftl_stop before the block FTL's stop
// sequence; nothing when none runs. No bio may be submitted once the stop
// has returned (as after the removal of a block device).
void qlmv_blk_io_stop(qlmv_host_drive *hd);
// Refuses new bios (-ENODEV), waits at most `grace_ms` for the bios in flight
// and fails the host part of the requests still in flight with -EIO (their
// records stay until their commands have called back, or the release);
// answers how many it failed. The stop begins with it (30 s); a program that
// must end while the drive cannot finish its requests calls it first.
unsigned qlmv_blk_io_quiesce(qlmv_host_drive *hd, unsigned grace_ms);
// Stops (`stop`) or restarts the drive's request queue, which its
// namespaces' disks share: while stopped, new bios wait at the gate (the
// stop refuses them) and bios already admitted go on.
void qlmv_blk_io_hold(qlmv_host_drive *hd, bool stop);
// After the stop sequence: the records a freeze left (once the drive's
// queues are empty), the map and its map-page pool and the per-drive state
// of the host I/O.
void qlmv_blk_io_release(qlmv_host_drive *hd);
// 512-byte sectors of the drive's block device (0 when none runs).
xt_u64 qlmv_blk_io_sectors(qlmv_host_drive *hd);
// The flash the host's data may fill, in 4 KiB units: the card's user band
// less the free superblocks new data leaves alone (keep_free_sblocks, and on
// a drive with GC those the device and GC keep and the one kept for
// overwrites), 0 while the card is not ready. The space figures count
// against it.
xt_u64 qlmv_blk_io_physical_lbas(const qlmv_host_drive *hd);
// The largest block device a drive of `physical` 4 KiB units exports: the
// map holds a logical capacity of up to four times the physical one (data
// that compresses earns the room above it).
constexpr xt_u64 kMaxEnlargement = 4;
// New data (4 KiB units) a start of a drive with GC that finds the drive
// full may place in the superblocks kept for overwrites: a file system's
// journal replay and what e2fsck mends (128 MiB).
constexpr xt_u64 kStartReserveLbas = 32768;
inline xt_u64 qlmv_blk_io_max_lbas(xt_u64 physical) { return physical * kMaxEnlargement; }

// The bio entry: `op` QLM_BIO_READ, QLM_BIO_WRITE or QLM_BIO_DISCARD of
// `bytes` (a multiple of 512) from 512-byte sector `sector`; `buf` holds the
// data (none for a discard) and stays the caller's until `done` has run,
// once, with 0 or a negative errno (-EIO after a freeze, -EINVAL for a range
// outside the device, -ENODEV once the stop has begun, -EROFS for a write or
// discard while the drive is read-only, -EIO for any request under the
// read/write lock, -ENOSPC at once for a write that the drive has no room to
// place: its host stream could not open the superblock it would need). Requests are split at 4 MiB boundaries; a discard is
// admitted 16,384 LBAs at a time.
// Or'ed into `op` by the driver's own requests (the ioctl trim of a
// capacity change): they pass a stopped request queue.
#define QLMV_BIO_PAST_STOP 0x100
void qlmv_blk_submit(qlmv_host_drive *hd, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf, qlmv_bio_done_fn done,
                     void *ctx);
// The same, waiting for the completion; answers its error.
int qlmv_blk_rw(qlmv_host_drive *hd, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf);
// The host bios' latency since the host I/O started (log page 0xC0; zero
// counts when none runs).
struct qlm_blk_lat_log;
void qlmv_blk_io_latency(qlmv_host_drive *hd, qlm_blk_lat_log *out);

// The read of run `run` (an rb_mentry) of `n` LBAs from `lba` into the pages
// of data token `token`, completing through `cb` with `context`.
void qlmv_read_io(blk_ftl_io_ctx *io, qlm_mul_drv *d, xt_u64 lba, xt_u32 n, void *token, void *run, rvn_callback_t cb,
                  void *context);

// Counters of the host I/O (for tests and the benchmark).
typedef struct qlmv_blk_io_stats {
    xt_u64 bios;            // host bios completed
    xt_u64 failed;          // of them with an error
    xt_u64 requests;        // request records made
    xt_u64 rmw;             // requests that read their edges first
    xt_u64 trim_resubmits;  // discard parts admitted after the first
    xt_u64 live;            // request records not yet freed
    xt_u64 prefetched;      // LBAs read ahead of sequential streams
    xt_u64 hot_reads;       // LBAs read from the read-ahead's buffers
    xt_u64 put_back;        // LBAs whose entries the read-ahead put back
} qlmv_blk_io_stats;
void qlmv_blk_io_get_stats(qlmv_host_drive *hd, qlmv_blk_io_stats *out);
