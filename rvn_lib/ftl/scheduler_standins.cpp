// Stand-ins for the components the scheduler drives until they are built
// (declared in scheduler_standins.h). Each keeps to its contract as far as
// the scheduler relies on it and does no more: every queue is empty and no
// stream needs padding.
#include "scheduler_standins.h"

#include "b2n_manager.h"
#include "block.h"
#include "flashmanager.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "writer.h"

// --- Flash command engine and read path ------------------------------------
void rvn_hw_hang_checker(xt_u8) {}
void rvn_dump_nvme_q(xt_u8, xt_u16, xt_u32) {}
void rvn_dump_app_q(xt_u8, xt_u32) {}

// --- Checkpoint and power-fail protection ----------------------------------
void set_pf_recover_mode(pf_protection_mgr *) {}
void quit_pf_recover_mode(pf_protection_mgr *) {}
void set_multi_die_erase_mode(pf_protection_mgr *) {}
void set_single_die_erase_mode(pf_protection_mgr *) {}
void check_device_feature(pf_protection_mgr *) {}
void set_ldpc_iteration(pf_protection_mgr *) {}
void set_pf_backup_pba(pf_protection_mgr *) {}

// --- Write streams and buffer-to-NAND --------------------------------------
// The streams stop taking superblocks and programming at the orderly stop;
// their open parity groups are not padded yet.
qlmError flush_stream_padding_check(write_mgr *wm)
{
    if (wm && wm->ccp && wm->ccp->b2n_mgr) suspend_b2n(wm->ccp->b2n_mgr);
    return NO_ERROR;
}
void flush_stream_padding(write_mgr *) {}
xt_u16 flush_stream_check_status(write_mgr *) { return 0; }
void flush_stream_seal(write_mgr *, xt_u8) {}
void secure_erase_padding(rvn_controller *) {}
void rvn_set_se_timestamp(xt_u8 dev_id, xt_u32 se_timestamp)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp && ccp->blk_ctrl && (se_timestamp & 0xFF) == 0) ccp->blk_ctrl->block_manager.secure_erase_time = 0;
}

// --- NAND block management -------------------------------------------------
void read_scrub(block_ctrl *) {}

// --- Run-time settings, dumps, NOR -----------------------------------------
void rvn_set_num_read_per_die(xt_u8, xt_u32) {}
void rvn_set_prog_job_per_ch_thr(xt_u8) {}

// --- Thermal throttling and the capacitor check ----------------------------
void temp_throttle(rvn_controller *) {}
void temp_historgram(rvn_controller *, xt_u32) {}
void temp_throttle_pid(rvn_controller *) {}
void capacitor_check_state(rvn_controller *) {}
