// The driver's NVMe status check as the reset-init step calls it: the
// simulated card keeps no controller-level status, so the check answers a
// healthy controller with no completion left to collect. Kept in a file of
// its own so that a test program may answer the check itself.
#include <cstring>

#include "qlm_linux_funcs.h"
#include "qlm_types.h"

int qlm_check_nvme(handle h, struct qlm_nvme_status *st)
{
    if (st) {
        xt_u32 *words = reinterpret_cast<xt_u32 *>(st);
        words[0] = 0;  // status
        words[1] = 0;  // completions found
    }
    return 0;
}
