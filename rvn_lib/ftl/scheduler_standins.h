// Entry points of components that the scheduler drives and that are built by
// later work: the background steps of the pass, the boot, format, checkpoint
// and power-fail machines, the write streams, the free system and recycler,
// thermal control and the support dumps. Each is declared here with the name
// and arguments the scheduler calls it by; the bodies in the *_standins.cpp
// files are the smallest ones that let the scheduler run.
#pragma once

#include "act_blk.h"
#include "first_format.h"
#include "free.h"
#include "recycler.h"
#include "reset_init.h"
#include "bootload.h"
#include "checkpoint_standins.h"
#include "cp_writer.h"
#include "first_format_standins.h"
#include "free_fifo.h"
#include "pf_protection.h"
#include "diagnosis.h"
#include "raid_rebuild.h"
#include "read.h"
#include "reg_script.h"
#include "qlm_types.h"

struct rvn_controller;
struct rvn_scheduler_s;
struct block_ctrl;
struct flash_mgr;
struct pf_protection_mgr;
struct b2n_manager_s;
struct write_mgr;
struct recycle_mgr;
struct raid_rebuild_mgr;
struct diag_manager;

// --- Flash command engine and read path -----------------------------------
void rvn_hw_hang_checker(xt_u8 dev_id);
// Dumps of NVMe queue qid and of the application queue (option 0 to 2).
void rvn_dump_nvme_q(xt_u8 dev_id, xt_u16 qid, xt_u32 option);
void rvn_dump_app_q(xt_u8 dev_id, xt_u32 option);

// --- Checkpoint and power-fail protection --------------------------------
void set_pf_recover_mode(struct pf_protection_mgr *pfp);
void quit_pf_recover_mode(struct pf_protection_mgr *pfp);
void set_multi_die_erase_mode(struct pf_protection_mgr *pfp);
void set_single_die_erase_mode(struct pf_protection_mgr *pfp);
void check_device_feature(struct pf_protection_mgr *pfp);
void set_ldpc_iteration(struct pf_protection_mgr *pfp);
void set_pf_backup_pba(struct pf_protection_mgr *pfp);

// --- Write streams and buffer-to-NAND -------------------------------------
qlmError flush_stream_padding_check(struct write_mgr *wm);
void flush_stream_padding(struct write_mgr *wm);
xt_u16 flush_stream_check_status(struct write_mgr *wm);
void flush_stream_seal(struct write_mgr *wm, xt_u8 mode);
void secure_erase_padding(struct rvn_controller *ccp);
void rvn_set_se_timestamp(xt_u8 dev_id, xt_u32 se_timestamp);

// --- NAND block management -------------------------------------------------
void read_scrub(struct block_ctrl *bcp);

// --- Run-time settings, dumps, NOR ---------------------------------------
void rvn_set_num_read_per_die(xt_u8 dev_id, xt_u32 num);
void rvn_set_prog_job_per_ch_thr(xt_u8 dev_id);

// --- Thermal throttling and the capacitor check --------------------------
void temp_throttle(struct rvn_controller *ccp);
void temp_historgram(struct rvn_controller *ccp, xt_u32 temp);
void temp_throttle_pid(struct rvn_controller *ccp);
void capacitor_check_state(struct rvn_controller *ccp);
