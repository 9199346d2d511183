// Export of a drive's block device as a file through FUSE (qlmv_sim --export).
#pragma once

#include "driver/qlmv_host.h"

// Serves the drive's block device as the file "qlmv<index>" in `mountdir`
// until the directory is unmounted or the program is interrupted; the host
// I/O of the drive must run (qlmv_blk_io_start). 0 after a clean unmount;
// non-zero with a message when FUSE is missing or the mount fails.
// SIGINT, SIGTERM or SIGHUP ends it in order: the requests in flight get a
// few seconds, the rest fail with an I/O error.
int qlmv_fuse_export(qlmv_host_drive *hd, const char *mountdir, const char *prog);
// Blocks the stop signals in the calling thread and the threads it creates
// later: the first thing main does, so that the export's own thread is the
// one that takes them.
void qlmv_fuse_block_signals();
// Checks, before the drive starts, that the export can be mounted on `dir`:
// root, /dev/fuse, and an empty directory that exists (a dead FUSE mount is
// named with the command that clears it). 0, or -1 with the message printed.
int qlmv_fuse_check_export(const char *dir, const char *prog);
// A null device of the same shape (reads zeros, writes dropped, no drive):
// the ceiling of the export itself, for the benchmark.
int qlmv_fuse_export_null(xt_u64 bytes, const char *mountdir, const char *prog);
// One ioctl of process `pid` on the drive (`ns` 0) or on its namespace `ns`,
// carried to the driver's entry point as the driver serves it from user
// space: `rec` is this process's copy of the record at the caller's `arg`
// (rec_len bytes, copied in and back by the kernel), or null when every copy
// goes to the caller's memory; the caller's CAP_SYS_ADMIN is its own. Host
// I/O of the export waits while a drive ioctl that may change the drive
// runs. The file export and the drive's character node both serve through it.
int qlmv_sim_ioctl(qlmv_host_drive *hd, int ns, bool writable, unsigned int nr, unsigned long arg, int pid, void *rec,
                   unsigned long rec_len);
