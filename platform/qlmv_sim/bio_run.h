// The in-process run of qlmv_sim: the block device's first blocks written
// and read back through the driver's bio entry, the way a file system on the
// exported drive would reach it, for machines that cannot export it (no
// root, no /dev/fuse, no loop devices).
//
// Every block carries its LBA and a generation in a header, then data of
// its own that compresses to about half. A write pass writes generation G
// over LBAs 0 to N - 1 in order and says after every run of blocks how far
// the drive has acknowledged; a check pass reads them back. A pass killed
// midway (a power cut) leaves each block at or below the last acknowledged
// LBA at G, each block above it at G or at the generation before.
#pragma once

#include <cstdio>

#include "qlm_types.h"

struct qlmv_host_drive;

// Blocks of one run between two acknowledgement lines.
constexpr xt_u64 kBioRunBlocks = 4096;

// Writes generation `gen` (1 and up) over LBAs 0 to `blocks` - 1 and reads
// each run back; 0 when every block was written and read back.
int bio_write(qlmv_host_drive *hd, xt_u64 blocks, xt_u32 gen, FILE *out);

// Reads LBAs 0 to `blocks` - 1: each must hold generation `gen`, or, above
// LBA `acked` (all of them: ~0ull), generation `gen` - 1 (for generation 1:
// none, a block never written). 0 when all do.
int bio_check(qlmv_host_drive *hd, xt_u64 blocks, xt_u32 gen, xt_u64 acked, FILE *out);
