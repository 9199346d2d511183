// Export of a drive's block device as a file through FUSE (qlmv_sim --export).
#pragma once

#include "driver/qlmv_host.h"

// Serves the drive's block device as the file "qlmv<index>" in `mountdir`
// until the directory is unmounted or the program is interrupted; the host
// I/O of the drive must run (qlmv_blk_io_start). 0 after a clean unmount;
// non-zero with a message when FUSE is missing or the mount fails.
int qlmv_fuse_export(qlmv_host_drive *hd, const char *mountdir, const char *prog);
// A null device of the same shape (reads zeros, writes dropped, no drive):
// the ceiling of the export itself, for the benchmark.
int qlmv_fuse_export_null(xt_u64 bytes, const char *mountdir, const char *prog);
