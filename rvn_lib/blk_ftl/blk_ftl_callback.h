// Completion relay: the callback of every host command, which lets the
// driver finish the completion at once or defers it to the relay thread
// "blk_ftl_cb"; and the completion of each read-modify-write read.
#pragma once

#include "qlm_blk_ftl.h"

// Completions slower than this are reported (us), at most once per
// QLM_CB_SLOW_REPORT_MS for all drives.
#define QLM_CB_SLOW_US 40000ull
#define QLM_CB_SLOW_REPORT_MS 9999u
// Dequeues of the relay between two yields.
#define QLM_CB_BUDGET 129

void blk_ftl_cb_free(qlm_mul_drv *drive);
