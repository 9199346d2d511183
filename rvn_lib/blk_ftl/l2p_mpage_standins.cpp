// Stand-ins for the reference counts of extended map pages, until extended
// map pages and their reference counts are built. Flex maps release an
// extended page only under its zone lock, and no holder keeps one outside
// it yet, so no count is needed.
#include "mpage_fls.h"

// Stands in for raising an extended page's reference count (extended map
// pages and reference counts); radix and primary pages have none.
qlmError inc_ref_cnt(qlm_mul_drv *, qlm_mpage *) { return NO_ERROR; }
// Stands in for lowering it.
qlmError dec_ref_cnt(qlm_mul_drv *, qlm_mpage *, xt_u32) { return NO_ERROR; }
