// RAID-rebuild manager: rebuilds failed reads from their parity group.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

typedef struct raid_rebuild_mgr {
    struct rvn_controller *ccp;
    xt_32 count;  // entries in the rebuild ring
    xt_u32 cur_active;
} raid_rebuild_mgr;
