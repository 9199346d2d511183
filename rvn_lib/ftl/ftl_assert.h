// The FTL assert (freeze of the drive on a fatal inconsistency), the block
// FTL's freeze, the driver's registrations, the removal flags and the
// numbered assert and crash test points.
#pragma once

#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_controller.h"

// Freezes the drive and, in a registered private thread, parks the thread
// until the driver's assert thread releases it and then ends it. Returns
// ERROR_ASSERT in every other thread.
qlmError rvn_ftl_assert(rvn_controller *ccp, const char *func, int line);
// The same for a branch no valid state reaches: logs "FTL panic" first.
qlmError rvn_ftl_panic(rvn_controller *ccp, const char *func, int line);
#define FTL_ASSERT(ccp) rvn_ftl_assert((ccp), __func__, __LINE__)
#define FTL_PANIC(ccp) rvn_ftl_panic((ccp), __func__, __LINE__)

// Registration of the driver's assert thread and private-thread pool;
// answers the scheduler's thread record (null for an unopened drive).
qlm_blk_ftl_thread *get_rvn_thread(xt_u8 dev_id, void *qlm_mdrv, qlm_blk_ftl_thread *assert_thread,
                                   qlm_thread_pool *pool);
void rvn_state_machine_function(xt_u8 dev_id, qlm_mdrv_state_machine_fn cb);

void freeze_rvn(xt_u8 dev_id);
xt_32 assert_from_rvn(xt_u8 dev_id);
void set_rvn_assert_handle(xt_u8 dev_id, xt_u32 action);
void rvn_set_surprising_remove(xt_u8 dev_id);
qlmError rvn_set_probe_sr(xt_u8 dev_id);

xt_u32 rvn_get_ftl_assert_pt(xt_u8 dev_id);
void rvn_set_ftl_assert_pt(xt_u8 dev_id, xt_u64 value);
qlmError ftl_assert_pt(rvn_controller *ccp, xt_u32 module, xt_u32 location);
int trigger_rvn_crash(rvn_controller *ccp, xt_u32 location);
int trigger_rvn_crash_pf(rvn_controller *ccp, xt_u32 location);

// 1 with the pid's `asserted` completion when pid is a live private thread of
// the pool.
int is_private_thrd(qlm_thread_pool *pool, qlm_pid_t pid, qlm_completion_t **asserted);
