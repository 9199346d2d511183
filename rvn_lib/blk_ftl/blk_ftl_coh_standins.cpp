// Stand-ins for the garbage collection's thread probes that the coherency
// threads' priority switch reads, until garbage collection lands: no GC
// thread runs, so both count as asleep.
#include "blk_ftl_coh.h"

xt_u32 is_wr_thrd_sleeping(void *) { return 1; }
xt_u32 is_rd_thrd_sleeping(void *) { return 1; }
