// Wear-levelling support for the block FTL's wear leveller: program/erase
// statistics, the thresholds around the average, the trigger check, the
// naming and release of the hot and cold superblocks, and the request word
// blk_ftl_trigger_wl shared with the recycler and the free system.
//
// Everything runs in the caller's thread without a lock: statuses and the
// hot and cold numbers are single stores, the request word is atomic.
#pragma once

#include "block.h"
#include "rvn_api.h"

// Values of blk_ftl_trigger_wl.
enum {
    DISABLE_RVN_WL_RECYCLE = 0,
    ENABLE_RVN_WL_RECYCLE = 1,
    RVN_RECING_WL_HOT = 2,
    RVN_WL_GET_PROG_ERR_HOT = 3,
    RVN_REC_WL_HOT_DONE = 4,
    RVN_REC_WL_HOT_STOP = 5,
};

// Trigger types of rvn_check_wl_trigger.
enum { WL_TRIGGER_NONE = 0, WL_TRIGGER_COLD = 1, WL_TRIGGER_HOT = 2, WL_TRIGGER_TOO_MANY = 3 };

void rvn_get_smtlog_pe(xt_u8 dev_id, xt_u32 *min_pe, xt_u32 *max_pe, xt_u32 *avg_pe);
xt_u32 rvn_get_average_hotcnt(xt_u8 dev_id);
xt_u32 rvn_get_avail_blk_num(xt_u8 dev_id);
void rvn_get_lowest_pe_blk(xt_u8 dev_id, xt_u32 *lowest_pe, xt_u32 *blk_lpe);
// Deallocated superblocks beyond the thresholds, by program/erase count.
// result must hold numOfSuperBlock entries; ERROR_INVALID_PARAM for null
// pointers, ERROR_MALLOC without memory for the work table.
qlmError rvn_sort_blk_by_pe_count(xt_u8 dev_id, xt_u32 *result, xt_u32 *valid_len, xt_u8 wl_type);
void obtain_statis(block_ctrl *bcp);
void print_wl_info(xt_u8 dev_id);

xt_u32 get_wl_max_threshold(xt_u8 dev_id);
xt_u32 get_wl_min_threshold(xt_u8 dev_id);
xt_u32 set_wl_max_threshold(xt_u8 dev_id, xt_u32 value);
xt_u32 set_wl_min_threshold(xt_u8 dev_id, xt_u32 value);
void set_wl_target_endurance(xt_u8 dev_id, xt_u32 value);
void set_wl_default_threshold(xt_u8 dev_id, xt_u32 value);
void set_wl_default_gap(xt_u8 dev_id, xt_u32 value);
void stop_wl(xt_u8 dev_id);
void trigger_wl_early(xt_u8 dev_id, xt_u8 option);
xt_u8 is_wl_trigger_early(xt_u8 dev_id);

xt_u8 rvn_check_wl_trigger(xt_u8 dev_id, xt_u32 blk, xt_u32 *potential_pel, xt_u32 gc_src_cnt);
xt_u8 rvn_get_wl_trigger_type(xt_u8 dev_id);
void rvn_pick_wl_candidates(xt_u8 dev_id, xt_u32 *wl_hot_candidate, xt_u32 *wl_cold_candidate);
void rvn_set_wl_peh_block(xt_u8 dev_id, xt_u32 hot_blk);
void rvn_set_wl_pel_block(xt_u8 dev_id, xt_u32 cold_blk);
void rvn_disable_wl_hot(xt_u8 dev_id, xt_u8 keep);
void rvn_disable_wl_cold(xt_u8 dev_id);
void rvn_set_wl_status(xt_u8 dev_id, xt_u8 value);
xt_u8 rvn_get_wl_status(xt_u8 dev_id);
void rvn_set_wl_target_padding(xt_u8 dev_id, xt_u8 value);
xt_u32 rvn_xlate_blk2rvnmemid(xt_u8 dev_id, xt_u32 blk);
xt_u32 rvn_wl_fifo_size(xt_u8 dev_id);
xt_u8 wl_free_fifo_is_empty(xt_u8 dev_id);
xt_u32 wl_peek_free_fifo(xt_u8 dev_id);
xt_u32 rvn_wl_is_switched(xt_u8 dev_id);
void rvn_clear_wl_switched_flag(xt_u8 dev_id);
void wl_wait_block_sealed_debug(xt_u32 dev_id, xt_u32 blk);
