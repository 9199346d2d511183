// Power-fail decision of the boot load: orderly stop or power loss, the
// undo of an interrupted power-fail data movement, the NAND-log locate, the
// reconciliation of the loaded block states with the media, the data-loss
// record of the open-block scan and the read-scrub move masks.
#pragma once

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

struct rvn_controller;

// Device register whose bits tell the NOR mapping (15) and ARC (25) features.
#define PF_REG_FEATURES 0x100054u
#define PF_REG_NOR_MAPPING_BIT 15
#define PF_REG_ARC_ENABLE_BIT 25
// Data losses counted at most; the time stamps are kept for counts 1 to 9.
#define PF_DATA_LOSS_MAX 10

// Boot-load steps of the decision (41), the NAND-log locate (32 to 35) and the
// block reconciliation (36).
void bt_pf_handle(pf_protection_mgr *pmp);
void bt_log_page_screen(pf_protection_mgr *pmp);
void bt_log_page_screen_status_set(pf_protection_mgr *pmp);
void bt_log_page_scan(pf_protection_mgr *pmp);
void bt_log_page_scan_wait(pf_protection_mgr *pmp);
void bt_log_page_scan_done(pf_protection_mgr *pmp);

// End of the copy back: prepares the locate of the slow NAND-log file and
// answers the next state (32 where the drive keeps a NAND log, else 36).
xt_u32 pf_log_screen_prepare(pf_protection_mgr *pmp);

// Undoes a power-fail data movement that a power loss interrupted: sealed
// blocks written after the copy began are deallocated.
void rvn_deallocate_pf_data_movement_blk(struct rvn_controller *ccp);

// Records a data loss of type `data_loss_type` (and, with a slot, closes the
// slot's block at its last good unit and marks it BS_DATA_LOSS_BLOCK).
// 0 once the data-loss counter has reached PF_DATA_LOSS_MAX, else 1.
xt_u8 set_data_loss_blk(pf_protection_mgr *pmp, xt_u8 data_loss_type, qlm_active_blk *act_blk);

// Read-scrub move masks (one bit per stripe of a superblock).
void reset_read_scrub_mask_all_one(xt_u8 dev_id);
// Clears the bit of one software PBA; ERROR_INVALID_PARAM for a superblock
// outside the table or a bit outside the mask; superblocks 0 and 1 are left.
qlmError rebuild_read_scrub_mask(xt_u8 dev_id, xt_u64 sw_pba);
// Clears every bit from the PBA's stripe to the end of its superblock.
void block_level_rebuild_read_scrub_mask(xt_u8 dev_id, xt_u8 stream, xt_u64 sw_pba);
// Clears the masks of the blocks held open or free by the active-block list.
void set_act_block_read_scrub_mask(xt_u8 dev_id);
