// Power-fail services the block FTL calls during its own recovery: the
// power-loss and orderly-stop reports, the system-band tail saved at an
// orderly stop, the map-log block of a stream, the page kind of a unit, the
// end of a power-fail data copy and the hand-back that erases and re-arms the
// backup superblock. All take the drive index first.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"

// 1 when the last boot load found an orderly stop (the power-loss report,
// its end and the hand-back are in rvn_api.h).
xt_u8 rvn_report_gsd(xt_u8 dev);
// Ends a power-fail data copy: the copied superblocks are deallocated and a
// checkpoint is written before it returns.
void pf_user_block_copy_flag_clean(xt_u8 dev);
// Superblock at the head of the stream's active-block FIFO, 0xFFFF when none
// or when that block still has programs outstanding in its user region.
xt_u32 rvn_report_maplog_blk(xt_u8 dev, xt_u32 stream);
// Program kind of the page of pba (0 for a single-page program).
xt_u32 rvn_b2n_type(xt_u8 devId, xt_u64 pba);
// Driver entry after power-fail data movement into `block`: closes its open
// parity group with padding and a stream-0 flush and hands the block to
// `stream` (1 or 2). Blocks the caller; NO_ERROR when done (or for stream 0),
// ERROR_INVALID_PARAM for another stream, ERROR_TIMEOUT or ERROR_ASSERT
// (after the assert sequence) when the change cannot be made.
qlmError pf_change_stream(xt_u32 dev, xt_u32 block, xt_u32 stream);
