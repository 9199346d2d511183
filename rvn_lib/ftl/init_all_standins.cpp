// Stand-ins of the boot step; see init_all_standins.h.
#include "init_all_standins.h"

qlmError init_block_manager(struct block_ctrl *bcp) { return NO_ERROR; }

void init_free_system(struct block_ctrl *bcp) {}

void recycler_init(struct recycle_mgr *rcl) {}

void init_tmp_throttl(struct rvn_scheduler_s *sch) {}
