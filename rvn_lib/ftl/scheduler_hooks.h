// Entry points with which the block FTL steers the device layer's background
// work (internal writes, queue drain, secure erase, error-handler readiness,
// thermal state), and the small helpers of the scheduler: the power-on month,
// the erase-retention test, the integrity hooks and the canary check.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"
#include "scheduler.h"

// Rounds of 10 us after which undrained padding is a fault (50 s).
#define STOP_INTERNAL_MAX_ROUNDS 5000000
// Polls of 1 us after which undrained NVMe queues are a fault (10 s).
#define OUTSTANDING_CMDS_MAX_POLLS 10000000

void blk_ftl_stop_rvn_internal(xt_u8 dev_id, xt_u8 value);
void blk_ftl_wait_to_finish_outstanding_cmds(xt_u8 dev_id);
xt_u8 blk_ftl_wait_to_finish_outstanding_cmds_nowait(xt_u8 dev_id);
void blk_ftl_se_in_progress(xt_u8 dev_id, xt_u8 value);
xt_u8 blk_ftl_thermal_on(xt_u8 dev_id);
void rvn_set_blk_err_hdl_ready(xt_u8 dev_id, xt_u8 is_ready);
xt_u8 rvn_get_blk_err_hdl_ready(xt_u8 dev_id);
void rvn_security_reset_scheduler_state(xt_u8 dev_id);

// Power-on time in 30-day months, truncated to 8 bits.
xt_u8 poh_to_month(rvn_scheduler *sch);
// 1 when an open superblock's data is more than a month past the month after
// its erase.
xt_u8 handle_erase_retention(rvn_scheduler *sch, xt_u32 blk);
xt_u32 ccp_checker(void *ccp0, xt_u32 m_num);
xt_u32 ccp_ck(void *ccp0, xt_u32 m_num);
// Halts on a scheduler record whose canary was overwritten.
void ccp_checker_dummy(xt_u8 dev_id, xt_u32 m_num);
void submit_aes_cmd(rvn_scheduler *sch, xt_u16 keyid);
