// Stand-ins for the map-page persistence services the map updates call,
// until map-page persistence is built. The whole map stays in memory and no
// page is flushed yet, so a changed page needs no flush list, earns no
// flush credit and no extended page needs a reference.
#include "l2p_mpage.h"

// Stands in for queuing a changed page on a flush list (map page
// persistence): the page is only marked changed.
void mpage_mark_dirty(qlm_mul_drv *, qlm_mpage *page, xt_u32, xt_u64 *)
{
    if (page) page->header.is_dirty = 1;
}
// Stands in for the flush credit of an update (map page persistence).
void mpage_upd_fls_credit(qlm_mul_drv *, xt_u64) {}
// Stands in for the reference count of an extended page (map page
// persistence); radix and primary pages have none.
void inc_ref_cnt(qlm_mul_drv *, qlm_mpage *) {}
