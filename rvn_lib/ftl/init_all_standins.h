// Stand-ins for the parts of the boot step whose components are built by
// later work: the thermal controller's initial values.
#pragma once

#include "qlm_types.h"

struct rvn_scheduler_s;

void init_tmp_throttl(struct rvn_scheduler_s *sch);
