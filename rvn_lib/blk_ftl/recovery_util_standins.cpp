// Stand-ins for the map-page persistence services the map-page walk calls,
// until map-page garbage collection and the reference counts of extended
// pages land: no GC bitmap is kept, no extended page is referenced and none
// is released.
#include "recovery_util.h"

qlmError mpage_update_bit_in_bit_map(qlm_mul_drv *, xt_u32, xt_u32, xt_u32) { return NO_ERROR; }

xt_u32 get_ref_cnt(qlm_mul_drv *, struct qlm_mpage *) { return 0; }

qlmError release_extended_mpage(qlm_mul_drv *, struct qlm_mpage *, xt_u32) { return NO_ERROR; }
