// Power-fail services the block FTL calls, declared here until their
// component lands.
#pragma once

#include "qlm_types.h"

// Records the block FTL's system-band tail page, written at an orderly stop;
// the next start takes a stop with a saved tail as orderly.
void gsd_sys_band_tail_pba(xt_u8 dev, xt_u64 pba);
