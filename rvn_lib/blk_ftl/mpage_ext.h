// Extended map pages of a flex map and their reference counts: a holder
// that leaves the zone lock with an extended page in hand (a write in
// flight, the dirty marking while it waits for a list, the map-page GC
// between a summary and its list, a trim) keeps a reference, and a page is
// released only while nobody holds one. Primary and radix pages have no
// count; on a radix map every operation is a no-op answering 0.
#pragma once

#include "l2p_mpage.h"

#define MPAGE_REF_CNT_MAX 512u

// Release options.
enum {
    REL_EXT_KEEP_BITMAP = 0x1,  // leave the valid-unit bitmap and the move count alone
    REL_EXT_ANY_LIST = 0x2,     // release a page still on a list all the same (unlinked)
};

// Index of an extended page's count (0 for a primary page).
xt_u32 _get_ref_cnt_idx(qlm_mul_drv *drive, qlm_mpage *page);
// The count (above 512 asserts, the count is still answered).
xt_u32 get_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page);
qlmError reset_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page);
// inc_ref_cnt (l2p_mpage.h) refuses at 512 and dec_ref_cnt (mpage_fls.h) at
// 0: both assert and leave the count.

// Releases an extended page that holds nothing and that nobody holds: not
// referenced, no valid entry, no live chunk shared with a neighbour, on no
// list (unless REL_EXT_ANY_LIST). *ret 1 when released. 0, the pool's
// answer when released, or ERROR_ASSERT / ERROR_DEVICE_GONE. The caller
// holds the page's zone lock (or runs while no other thread changes the
// zone).
qlmError release_extended_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 option, xt_u32 *ret);

// Diagnostics of a flex map: 1 when no primary entry over the LBAs of
// extended page `mpage` is still extended (pointing into it), 0 when one
// is (logged). A null page, a primary page or a range no primary page
// holds asserts and answers 0.
xt_u32 check_primary_mentry(qlm_mul_drv *drive, qlm_mpage *mpage);
