// Stand-ins of the boot step; see init_all_standins.h.
#include "init_all_standins.h"

void init_tmp_throttl(struct rvn_scheduler_s *sch) {}
