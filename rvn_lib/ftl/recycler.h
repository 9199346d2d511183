// Recycler of the device layer: picks deallocated superblocks (lowest
// program/erase count first, or the fast-recycle FIFO) and the wear-levelling
// hot superblock, and queues them in the recycle FIFO for the free system to
// erase. It moves no data and has no thread: recycler is one step of the
// scheduler's pass.
#pragma once

#include "block.h"

struct rvn_controller;

enum recycle_type { FAST_RECYCLE = 0, SLOW_RECYCLE = 1 };
enum { RCL_IDLE = 0, RCL_BEGIN = 1, RCL_BLOCK_PICKING = 2, RCL_END = 3 };

#define RCL_NO_LS 0xFFFFFF
#define RCL_RECORDS 768
#define RCL_MEMID_ENTRIES 24

typedef struct rcl_sub_que {
    xt_u32 head;
    xt_u32 tail;
    xt_u32 count;
} rcl_sub_que;

typedef struct rcl_record {
    xt_u32 memid;
    xt_u32 offset;
    xt_u32 lba;
} rcl_record;

// One recycle context. The device layer uses cur_ls, cur_blk and
// recycle_state; the rest is reset with them.
typedef struct rcl_ctx {
    rcl_sub_que rcl_free_que;
    rcl_sub_que rcl_sub_que_;
    xt_u32 cur_ls;          // RCL_NO_LS: no logical segment attached
    xt_u32 cur_blk;         // superblock being recycled, 0 none
    xt_u32 total_size;
    xt_u32 cur_ls_pba;
    xt_u32 cur_ls_size;
    xt_u32 cur_ls_offset;
    xt_u32 cur_cpl_size;
    xt_u32 cur_wr_submit;
    xt_u32 cur_wr_ls_size;
    xt_u32 dst_ls;
    rcl_sub_que rd_que;
    rcl_sub_que wr_que;
    xt_u8 recycle_state;
    rcl_record record[RCL_RECORDS];
    FIFO memid;
    FIFO_TYPE memid_arr[RCL_MEMID_ENTRIES];
    FIFO memidLogicSize;
    FIFO_TYPE memidLogicSize_arr[RCL_MEMID_ENTRIES];
} rcl_ctx;

typedef struct recycle_mgr {
    struct rvn_controller *ccp;
    rcl_ctx *ctx;            // context of the current step
    rcl_ctx normal_rcl_ctx;
    rcl_ctx slow_rcl_ctx;
    xt_u32 count;            // steps taken; every eighth is the slow context's
} recycle_mgr;

void recycler_init(recycle_mgr *rcl);
void recycler(recycle_mgr *rcl);
xt_u32 get_recycler_state(recycle_mgr *rcl, enum recycle_type type);
void set_recycler_state(recycle_mgr *rcl, xt_u32 st, enum recycle_type type);
// The recycler's current superblock, 0 for none.
xt_u32 get_recycler_cur_blk(recycle_mgr *rcl);
xt_u8 should_run_recycler(recycle_mgr *rcl);
xt_u32 block_picking_algorithm(block_ctrl *bcp);
xt_u32 find_min_hotcnt_free_blk(block_ctrl *bcp);
xt_u8 trigger_wl(block_ctrl *bcp);
// Superblocks in BS_DEALLOCATED_BLOCK (from 2 up).
xt_u32 get_rec_candi_num(block_ctrl *bcp);
