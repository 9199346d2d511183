// Run-time hardware settings of the card.
#pragma once

#include "qlm_types.h"

#define REG_PROG_JOBS 0x101004

// Program jobs per channel of a U.2 board: 3 for power mode 1, else 4.
void reg_u2_config(xt_u8 dev_id, xt_u8 val);
