// Stand-in for the driver's NVMe status query until the driver offers it:
// the stand-in drive never has a reset completion outstanding, so the record
// (status word, completion count, results) reports none.
#include "qlm_linux_funcs.h"

int qlm_check_nvme(handle h, struct qlm_nvme_status *st)
{
    if (!st) return -22;
    xt_u32 *words = reinterpret_cast<xt_u32 *>(st);
    words[0] = 0;  // status
    words[1] = 0;  // completions found
    return 0;
}
