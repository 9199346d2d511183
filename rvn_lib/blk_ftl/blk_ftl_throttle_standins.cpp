// Stand-ins for the services of components still to come that the throttle
// thread calls. Each does what a drive without that component needs: no space
// is accounted, no system table is written.
#include "blk_ftl_throttle.h"

// Stands in for the heartbeat (device management interface).
void heart_beat_print(qlm_mul_drv *) {}
// Stands in for the space query (device management interface): the map
// keeps no space accounting yet, so it answers "not ready".
xt_u32 qlm_get_free_space(qlm_mul_drv *, xt_u64 *, xt_u64 *, xt_u64 *, xt_u64 *) { return 1; }
// Stands in for the system-table write (drive start-up and shutdown): the
// tables are not persisted yet.
qlmError fm_flush_master_table(qlm_mul_drv *, xt_u32) { return NO_ERROR; }
