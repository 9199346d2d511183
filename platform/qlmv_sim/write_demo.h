// The write demonstration of qlmv_sim: host blocks written on stream 0
// through the device layer's write interface as the block FTL writes them,
// each read back through the map entry its write completion handed back; the
// entries are kept in a file beside the image (the block FTL, which keeps
// them in its map, is not persisted yet), so that a later start of the same
// image reads every block back again.
#pragma once

#include <cstdio>

#include "qlm_types.h"

// Writes `blocks` 4 KiB blocks (LBAs 0 up, contents derived from the LBA),
// reads each back and stores the map entries in `entries_path`. Reports on
// `out`; 0 when every block was written and read back bit for bit.
int demo_write(xt_u8 dev, const char *entries_path, xt_u32 blocks, FILE *out);

// Reads back every block whose entry `entries_path` holds and compares it
// with what was written. 0 when all are there bit for bit.
int demo_check(xt_u8 dev, const char *entries_path, FILE *out);
