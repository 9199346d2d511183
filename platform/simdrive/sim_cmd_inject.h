// Faults the card's command model can be told to report.
#pragma once

#include "sim_cmd.h"

// Fault injection: the next `n` parts written on streams 0 to 6 are placed
// as usual but their address-carrying completion records report a
// response-type conflict.
void simdrive_inject_write_conflicts(simdrive_cmd *d, xt_u32 n);

// Fault injection: the next `n` parts written on `stream` are placed as
// usual but their address-carrying completion records report a media error
// (the part is not to be taken as written).
void simdrive_inject_write_failures(simdrive_cmd *d, xt_u32 stream, xt_u32 n);
