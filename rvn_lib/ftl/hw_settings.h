// Run-time hardware settings of the card and a few drive counters: reads
// outstanding per die, interrupt coalescing, the card's command scheduler,
// high-priority reads, program jobs per channel, the active mode, the
// multi-die erase credit, the read-disturb and wear-levelling start points,
// and the helpers that report outstanding commands and read-retry counts.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;

#define REG_CMD_SCHED 0x8280u        // bits 0-3 scheduling, 4-7 reads per die, 24 multi-die erase off
#define REG_IRQ_COAL 0x20110u
#define REG_SUSP_CTRL 0x1018BCu      // bit 0: high-priority read
#define REG_CARD_FEATURE 0x100054u   // bit 14: high-priority read supported
#define CARD_FEATURE_HP_RD 0x4000u
#define REG_PROG_JOBS 0x101004u      // bits 0-3: program jobs per channel
#define REG_ERASE_CREDIT 0x2140Cu
#define REG_ERASE_MODE 0x101000u

// Program jobs per channel of a U.2 board: 3 for power mode 1, else 4.
void reg_u2_config(xt_u8 dev_id, xt_u8 val);
xt_u32 rvn_get_irq_coal(xt_u8 dev_id);
// Command scheduling 0 to 15; another value is refused.
qlmError rvn_set_hw_cmd_sched(xt_u8 dev_id, xt_u32 val);
xt_u32 rvn_get_hw_cmd_sched(xt_u8 dev_id);
void rvn_set_prog_job_per_ch_thr(xt_u8 dev_id);
void rvn_actmode_config(xt_u8 dev_id, xt_u8 set);
// Register access of the vendor commands; ERROR_INVALID_PARAM for a null
// value or an address that is not 32-bit aligned.
qlmError rvn_hwreg_access(xt_u8 dev_id, xt_u8 set, xt_u32 addr, xt_u32 *value);
void rvn_erase_point_config(xt_u8 dev_id, xt_u8 p0, xt_u8 p1, xt_u8 clean);
void rvn_update_param(xt_u8 dev_id, xt_u8 option, xt_u32 value);
void rvn_set_read_distb_values(xt_u8 dev_id, xt_u32 val);
void rvn_set_cmd_sched_realtime(xt_u8 dev_id);
void rvn_crash_trigger(xt_u8 dev_id, xt_u32 loc);
void clean_readonly_rwlock_flag(xt_u8 dev_id);
void rvn_get_nand_type(xt_u8 dev_id, xt_u32 *nand_type);
struct rvn_controller *rvn_get_ccp(xt_u8 dev_id);
xt_32 driver_sq_outstanding_cmd(struct rvn_controller *ccp, xt_u32 qid);
xt_32 driver_cq_outstanding_cmd(struct rvn_controller *ccp, xt_u32 qid);
// Programs outstanding on the stream's open block; 0 without one.
xt_u32 return_b2n_outstanding_cmd(struct rvn_controller *ccp, xt_u32 stream);
void rvn_read_retry_cnt(xt_u8 dev_id);
void rvn_internal_status(xt_u8 dev_id);
void internal_status(void);
void rvn_inject_messages(xt_u8 dev_id, const xt_u8 *str);
void rvn_get_ctx(xt_u8 dev_id);
