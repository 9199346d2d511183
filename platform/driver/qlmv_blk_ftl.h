// The driver's part of the block FTL of a drive: it allocates the drive
// context, starts the block FTL's threads on an opened drive, lifts a freeze
// and stops the block FTL before the drive closes. For the host program and
// test fixtures; the libraries never include this.
#pragma once

#include "qlm_blk_ftl.h"
#include "qlmv_host.h"

// Starts the block FTL on the drive of `hd` (opened through the device layer
// or not yet): the drive context with map unit `fmap_size`, its page-order
// pool, the registration of the pool with the device layer and the assert
// thread. ERROR_DRIVER_RESOURCE_NOT_AVAILABLE when one runs already or a
// thread cannot be created; ERROR_MALLOC without memory.
qlmError qlmv_blk_ftl_start(qlmv_host_drive *hd, xt_u32 fmap_size);
// Stops the block FTL (its stop sequence, then the assert thread) and frees
// the drive context; nothing when none runs.
void qlmv_blk_ftl_stop(qlmv_host_drive *hd);
// Lifts a freeze: records `action` (QLM_ASSERT_HANDLE_ACTION) and lets every
// parked private thread of the block FTL go on; with QLM_FREEZE_TO_NORMAL or
// QLM_RDONLY_TO_NORMAL the drive is no longer frozen towards the driver.
qlmError qlmv_blk_ftl_resume(qlmv_host_drive *hd, xt_u32 action);
// Seconds between the SMART saves of the block FTL's throttle (a device
// checkpoint and the system tables).
#define QLMV_FLUSH_SMART_INTERVAL_SEC 3600u
// Host write admission: counts the request and, while the throttle paces the
// host, sleeps until the tick's credit allows `bytes` more (at most
// QLMV_CREDIT_WAIT_MAX_US), then spends them.
#define QLMV_CREDIT_WAIT_MAX_US 1000000u
void qlmv_host_io_admit(qlmv_host_drive *hd, xt_u16 op, xt_u32 bytes);
