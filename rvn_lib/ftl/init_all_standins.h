// Stand-ins for the parts of the boot step whose components are built by
// later work: the block manager's start, the free system, the recycler and
// the thermal controller's initial values.
#pragma once

#include "qlm_types.h"

struct block_ctrl;
struct recycle_mgr;
struct rvn_scheduler_s;

qlmError init_block_manager(struct block_ctrl *bcp);
void init_free_system(struct block_ctrl *bcp);
void recycler_init(struct recycle_mgr *rcl);
void init_tmp_throttl(struct rvn_scheduler_s *sch);
