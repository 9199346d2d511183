// Padding and dummy pages of the system band: slots filled with nothing, so
// that an orderly stop leaves the open summary section closed and the open
// system block programmed up to a parity-group boundary, and so that a
// flush that finds no open system block makes the drive open one. Both
// halves of such a page carry a "PADED" header and a code saying why.
#pragma once

#include "mpage_summary.h"

enum sys_pad_loc {
    PAD_LOC_SUMRY = 1,    // padding to a summary boundary
    PAD_LOC_PARITY = 2,   // padding to a parity-group boundary
    PAD_LOC_DUMMY = 3,    // dummy page
};

#define DUMMY_FILL_NEW_BLK 0x5C
#define DUMMY_FILL_RETENTION 0x5B

#pragma pack(push, 1)
// The head of each 2 KiB half of a padding or dummy page.
typedef struct sys_padding_page {
    magic_headers header;
    xt_u32 pad_loc;      // sys_pad_loc
    xt_u32 wr_cb_done;   // 0 on media; a dummy page's completion sets it in memory
} sys_padding_page;
#pragma pack(pop)
static_assert(sizeof(sys_padding_page) == 24);
static_assert(offsetof(sys_padding_page, pad_loc) == 16);
static_assert(offsetof(sys_padding_page, wr_cb_done) == 20);

// Writes one padding page into the next slot of the band and counts the
// slot. The caller holds fls_lock and adds the PAD, PAD entries after it.
// 0, or ERROR_ASSERT / ERROR_DEVICE_GONE when nothing was written.
qlmError flush_pad(qlm_mul_drv *drive, xt_u32 pad_loc);
qlmError flush_pad_cb(qlmError status, void *context, xt_u32 index);
// Pads until the open summary page is issued, then waits for the band's
// writes. Nothing when the open summary is empty.
void pad_till_sumry_boundary(qlm_mul_drv *drive);
// Pads the open system block up to the next parity-group boundary, so that
// every slot written is programmed; the drive's open-block scan at the next
// start then finds no erased slot behind the append point.
void pad_till_next_parity_group(qlm_mul_drv *drive);
// Writes one dummy page. need_wait_and_malloc: a page of its own, expected
// in units 0 and 1 of the block the drive opens for it, waited for (the
// caller holds fls_lock); 0: the caller's page into the open block, not
// waited for (nothing when no block is open or its first slot is free).
qlmError mpage_flush_dummy(qlm_mul_drv *drive, void *buff, xt_u32 need_wait_and_malloc);
qlmError mpage_flush_dummy_cb(qlmError status, void *context, xt_u32 index);
// Starts the summary section of the open system block at `slot` (0-based
// slot of the next write): the slots before it in its section count as
// written, so its summary lands in the section's summary slot.
qlmError sumry_align_to_slot(qlm_mul_drv *drive, xt_u32 slot);
// A system block the start found open goes on at its append point.
qlmError mpage_resume_open_sys_block(qlm_mul_drv *drive);
// A start after a power cut resumes inside a section whose summary page
// the cut lost: the entries of the slots written before the cut come from
// those slots as the start reads them (`page`: slot `slot` of system block
// `sbid`), or the section's summary would describe them as never written
// and the next start would not find the map pages they hold.
void sumry_restore_slot(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 slot, const void *page);
// Data retention of an open system block the drive listed for refresh:
// the throttle's tick asks for dummy pages while the block does not move,
// the map-page GC worker writes them, so that the block fills and can be
// collected.
void mpage_data_retention_wakeup(qlm_mul_drv *drive);
qlmError mpage_dr_dummy_flush(qlm_mul_drv *drive);
qlmError mpage_dr_flush_dummy_4k(qlm_mul_drv *drive);
xt_u32 is_dr_flush_need_exit(qlm_mul_drv *drive);
// Pads system block `sbid` to its end (its summaries and last summary
// included), so that the next write of the band opens a new block; nothing
// when it is not the open block. 0, or the padding's error.
qlmError mpage_pad_sys_block_to_end(qlm_mul_drv *drive, xt_u32 sbid);
// The orderly stop's padding of the band: summary section, then parity group.
void mpage_pad_for_stop(qlm_mul_drv *drive);
