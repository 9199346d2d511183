// Stand-ins for the health modes and the bad-block report (declared in
// health_standins.h).
#include "health_standins.h"

#include "ftl_assert.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

// Stands in for the bad-block report: no table is written, the page keeps
// its 0xFF fill.
void get_bb_table(xt_u8, void *, xt_u32) {}

// Stands in for the write manager's usable card size: the user capacity of
// the geometry descriptor (GB) in 4 KiB units.
xt_u64 feature_card_size_4k(rvn_controller *ccp) { return ccp ? (xt_u64)ccp->cf.card_capacity * 262144 : 0; }
