// Performance provisioning: how evenly host reads spread over the drive's
// dies, as the read-die utilisation (dies with a read outstanding now) and
// the die randomisation index of the reads since the last query.
#pragma once

#include "qlm_types.h"

void rvn_perf_profiling_start(xt_u8 dev_id, xt_u8 val);
void rvn_enable_perf_provision(xt_u8 dev_id, xt_u8 val);
// 0 for return_type 0, the utilisation percent for 2, the randomisation
// index for any other value.
xt_u64 rvn_perf_provision(xt_u8 dev_id, xt_u32 return_type);
