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

// Notes why the drive's start failed, in words a user can act on: which
// stored structure did not load, with its counts. The first note of a start
// stays; later ones (what followed from it) are dropped. An FTL assert
// before the drive has run notes the step of the start it stopped.
void rvn_note_start_fault(rvn_controller *ccp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A text slot the first of several threads writes once (`taken`: 0 empty, 1
// being written, 2 readable), with `*tag` := `tag_value` when `tag` is
// given: true when this call wrote it. Both layers' start reasons are kept
// this way.
bool rvn_note_once(xt_u32 *taken, char *text, size_t size, xt_u32 *tag, xt_u32 tag_value, const char *fmt,
                   va_list ap);
// The slot's text, or "" while it is not written.
const char *rvn_note_read(const xt_u32 *taken, const char *text);
// The note of the drive's start: "" when none was taken.
const char *rvn_start_fault(xt_u8 dev_id);

// get_rvn_thread and is_private_thrd: qlm_thread_pool.h.
void rvn_state_machine_function(xt_u8 dev_id, qlm_mdrv_state_machine_fn cb);

void set_rvn_assert_handle(xt_u8 dev_id, xt_u32 action);
void rvn_set_surprising_remove(xt_u8 dev_id);
qlmError rvn_set_probe_sr(xt_u8 dev_id);

xt_u32 rvn_get_ftl_assert_pt(xt_u8 dev_id);
void rvn_set_ftl_assert_pt(xt_u8 dev_id, xt_u64 value);
qlmError ftl_assert_pt(rvn_controller *ccp, xt_u32 module, xt_u32 location);
int trigger_rvn_crash(rvn_controller *ccp, xt_u32 location);
int trigger_rvn_crash_pf(rvn_controller *ccp, xt_u32 location);

