/*
 * Short-lived adapters between the admin commands and the device layer: totals go in through
 * temporary per-CPU counters, and backup and restore each pair a record copy with a counter sync.
 */
#include "qlm_nvme_smart.h"

#include "checkpoint.h"
#include "feature.h"
#include "system_state.h"
#include "osal.h"
#include "qlm_linux_funcs.h"

void qlm_fold_host_totals(xt_u8 dev, const xt_u64 totals[4])
{
    // The device layer sums per-CPU counters: the totals go on the first
    // online CPU's copy, every other copy stays zero.
    xt_u64 *pcp[4] = {};
    bool ok = true;
    // The allocation stands before `&& ok`, so a failed one does not stop the later ones from
    // being tried.
    for (xt_u64 *&c : pcp) ok = (c = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), sizeof(xt_u64)))) && ok;
    if (ok) {
        const int cpu = qlm_cpumask_next(-1, linux_cpu_online_mask());
        for (int k = 0; k < 4; k++) *linux_per_cpu_ptr_to_xt_64(pcp[k], cpu) = (xt_64)totals[k];
        const qlm_percpu_blk_log host = {pcp[0], pcp[1], pcp[2], pcp[3]};
        rvn_set_blk_smart_log(dev, nullptr, &host);
    }
    // Runs after success and failure alike, since a partial allocation still leaves counters to
    // free.
    for (xt_u64 *c : pcp)
        if (c) linux_free_percpu(c);
}

void qlm_set_counts(xt_u8 dev, xt_u32 power_cycles, xt_u32 unsafe_shutdowns)
{
    (void)set_unsafe_shutdown(dev, unsafe_shutdowns);
    (void)set_ps_cnt(dev, power_cycles, unsafe_shutdowns);
}

xt_u32 qlm_key_smart_backup(xt_u8 dev, void *buf, xt_u32 len)
{
    // Must precede the backup, or the record would miss the latest counters.
    save_log_data(dev);
    return backup_sblock_info(dev, buf, len);
}

xt_u32 qlm_key_smart_restore(xt_u8 dev, const void *buf, xt_u32 len)
{
    const xt_u32 rc = restore_sblock_info(dev, buf, len);
    copy_log_data(dev);
    return rc;
}
