// Stand-ins for the services of components still to come that the throttle
// thread calls. Each does what a drive without that component needs: no system
// table is written.
#include "blk_ftl_throttle.h"

// Stands in for the system-table write (drive start-up and shutdown): the
// tables are not persisted yet.
qlmError fm_flush_master_table(qlm_mul_drv *, xt_u32) { return NO_ERROR; }
