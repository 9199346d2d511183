// Error-handling manager of the device layer: the block FTL's registered
// callbacks and the registry that decides which media errors they hear of,
// the program, erase and read error handlers, early switches, the sealed
// block table, read-disturb counting and the thread "tpx_err_hdl_mgr_thrd"
// that watches the map-page stream for a superblock that failed a program.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;
struct flash_mgr;
struct block_ctrl;

typedef struct rvn_sbt_param {
    xt_u32 pe;          // program/erase count when listed
    xt_u32 is_in_sbt;
} rvn_sbt_param;

// Sealed block table: map-page superblocks to move for data retention,
// indexed by superblock (0 and 1 never listed). Sized by the drive's
// superblock count so that no superblock of a large drive is dropped.
typedef struct sealed_blk_table {
    qlm_spinlock_t lock;        // guards everything below; the is-sealed callback runs under it
    xt_u32 tot_blk;
    xt_u32 num_blk;             // entries of param
    rvn_sbt_param *param;
    xt_u32 en_open_usr_blk;
    xt_u32 en_closed_usr_blk;
    xt_u32 en_open_sys_blk;
    xt_u32 en_closed_sys_blk;
} sealed_blk_table;

typedef struct err_hdl_manager_s {
    struct rvn_controller *ccp;
    qlm_blk_ftl_thread rvn_err_hdl_mgr_thread;
    xt_u64 time_us;                             // start of the last pass
    xt_u64 cur_us;                              // end of the last pass
    qlm_wait_queue_head_t thread_wait_queue;
    qlm_wait_queue_head_t err_hdl_thread_wait;  // start handshake with the creator
    xt_u32 mpage_reported_blk;                  // map-page superblock last reported, 0xFFFFFFFF none
    sealed_blk_table rvn_sbt;
} err_hdl_manager_s;

// Read-error kinds of check_read_err_cnt_new (ehdm_type_e).
enum { EHDM_READ_SCRUB = 0, EHDM_DR_GC = 1, EHDM_ERASE_RETENTION = 2, EHDM_ERASE_RETENTION_SE = 3 };

// Builds the sealed block table of the manager; 0 or -12.
int err_hdl_sbt_init(err_hdl_manager_s *m);
void err_hdl_sbt_release(err_hdl_manager_s *m);

xt_u8 reg_eor_info(struct flash_mgr *fmp, xt_u64 pba, eh_err_type_e err_type);
void program_eor_handler_new(struct flash_mgr *fmp, rvn_app_cmd_new *fcmd, xt_u32 status);
void erase_eor_handler(struct flash_mgr *fmp, xt_u64 pba, xt_u32 status);
void check_read_err_cnt_new(struct block_ctrl *bcp, xt_u64 pba, xt_u8 vt, xt_u32 err_type);
xt_u32 get_aval_len_from_pba(struct flash_mgr *fmp, xt_u64 pba);

// Read-disturb counting of one read, and the relocation range of a die.
void increase_read_cnt_new(struct block_ctrl *bcp, rvn_app_cmd_new *app_io);
void reg_read_distb_info(struct flash_mgr *fmp, xt_u64 pba);

// Body of the thread "tpx_err_hdl_mgr_thrd"; data = the drive's controller.
int err_hdl_manager_thread_main(void *data);
void err_hdl_manager_loop_body(err_hdl_manager_s *m);
void mpage_block_err_hdl_task(err_hdl_manager_s *m);
int wait_err_hdl_cond(void *data);
// Wakes the error-handling thread.
void err_hdl_wake(struct rvn_controller *ccp);

