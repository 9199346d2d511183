// Stand-in until the health figures are built: the spare is reported full,
// so folding grown bad planes never switches the drive to read-only here.
#include "block_diag.h"

xt_u32 obtain_available_spare(struct flash_mgr *) { return 100; }
