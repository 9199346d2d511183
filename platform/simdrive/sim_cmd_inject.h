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

// Slow programs: while `hold` is set, the units of the system band's stream
// (6) that fill are not programmed. They stay in the card's buffer, where
// reads find them and a power cut saves them as any unprogrammed unit (a
// parity unit of a group that filled meanwhile keeps the group's parity and
// is not saved), and their programs are not reported; placement goes on in
// the units posted after them. Clearing it (or a flush of the stream)
// programs and reports them in order.
void simdrive_hold_sys_programs(simdrive_cmd *d, bool hold);
