// The map layer's start-up and stop: the map context (`gmap` of the drive
// context), the rebuild thread that steps the persisted start-up state once a
// millisecond until the drive runs normally, the start-up record of the
// recovery steps, the outstanding-command counts of the map layer and its
// orderly stop.
#pragma once

#include "fifo.h"
#include "master_table.h"
#include "qlm_blk_ftl.h"

#define FM_REBUILD_SEAL_FIFO 3001u
#define FM_OPEN_FIFO_ENTRIES 8u
#define FM_REBUILD_WORKERS 16u

// Start-up record, present from state 1 to rebuild done; the recovery steps
// fill and read its queues.
typedef struct rebuild_t {
    xt_32 map_log_addr_index;
    xt_u32 gsd;
    FIFO seal_fifo;
    xt_u32 seal_fifo_array[FM_REBUILD_SEAL_FIFO];
    FIFO seal_system_fifo;
    xt_u32 seal_system_fifo_array[FM_REBUILD_SEAL_FIFO];
    FIFO scan_fifo;
    xt_u32 scan_fifo_array[FM_REBUILD_SEAL_FIFO];
    FIFO open_fifo[MIM_STREAM_NUM];
    xt_u32 open_fifo_array[MIM_STREAM_NUM][FM_OPEN_FIFO_ENTRIES];
    void *preverse;
    xt_u32 num_seal_memid;
    qlm_atomic_t start_seal_memid;
    qlm_atomic_t flat_init_preverse;
    void *rebuild_ctx[FM_REBUILD_WORKERS];
    void *seq_recover_ctx;
    void *mid_list;
    xt_u32 mid_list_len;
    xt_u32 *last_recover_seqid_blks;
    xt_u32 last_recover_seqid_num;
    xt_u32 *pf_raised_from;             // by block: a raised open hot block's former number
    // Power-fail start, by block: the footer rebuilt for a block whose map
    // log was pending, under the table's number (PF_REBUILT_SAVED) or a
    // number the start derived (PF_REBUILT_DERIVED); 0 for the others.
    xt_u8 *pf_rebuilt;
    xt_u32 pf_table_seq;                // power-fail start: the saved table's last open sequence
    xt_u32 pf_loaded_seq;               // power-fail start: the loaded table's counter, before the footers'
    qlm_spinlock_t seal_fifo_lock;
    qlm_spinlock_t seal_system_fifo_lock;
    xt_u32 prev_tail_ver;
    xt_u8 rebuild_sys_real_move_num;
    void *open_blk_scan_ctxs;
    void *g_partial_ml_rbld;
    struct pf_replay_seqs *pf_replay;   // during the power-fail replay only
    void *pf_reset;                     // power-fail start: what the load let go (mpage_load.h)
    void *pf_buffered;                  // power-fail start: a flex map's pages the card's buffer held
} rebuild_t;

enum { PF_REBUILT_SAVED = 1, PF_REBUILT_DERIVED = 2 };

// Values of the drive's pf_state.
enum pfRecoveryState {
    RECOVERY_START = 0,
    SCAN_SEAL_SYS_DONE = 1,
    SCAN_OPEN_SYS_DONE = 2,
    LOAD_ALL_MPAGE_DONE = 3,
    SCAN_SEAL_USER_DONE = 4,
    SCAN_OPEN_USER_DONE = 5,
    UPDATE_SPACE_DONE = 6,
    RECOVER_SCR_DONE = 7,
    FLUSH_DIRTY_MPAGE_DONE = 8,
    PAD_TILL_SUMRY_DONE = 9,
    RECOVERY_DONE = 10,
};

// The live start-up state; FM_0_INIT when the drive has no system-tables
// image.
xt_u32 fm_get_current_state(qlm_mul_drv *drive);
void fm_set_state(qlm_mul_drv *drive, xt_u32 state);
// One step of the start-up machine in the live state (the rebuild thread's
// body calls it once a millisecond).
qlmError fm_rebuild(qlm_mul_drv *drive);
// A start whose saved routing pages (route_load_failed) or map pages
// (mpage_load_failed) did not read stores the disaster-recovery state in the
// master table, so that the next start rebuilds the map from the user
// blocks' map logs and chunk headers, and says so with the count; nothing on
// a frozen drive. `fn` names the caller.
void fm_ask_rebuild_from_blocks(qlm_mul_drv *drive, const char *fn);
// Logical capacity of the drive in 4 KiB blocks; `loc` names the caller in
// the message.
xt_u64 fm_get_total_4k(qlm_mul_drv *drive, xt_u32 loc);
// Loads the saved I/O totals into the per-CPU counters (allocating them when
// `alloc_var` is set).
void qlm_retrieve_log(qlm_mul_drv *drive, xt_u32 alloc_var);

// Outstanding map-layer reads: admit one (at most 32 at a time), count one
// done, wait until none is left.
qlmError fm_increment_pending_rd_cmd(qlm_mul_drv *drive);
void fm_decrement_pending_rd_cmd(qlm_mul_drv *drive);
qlmError fm_wait_for_all_rd_cmd_done(qlm_mul_drv *drive);

// Outstanding map-layer writes, of the ordinary class or (`is_wl`) the wear
// leveller's: admit one (at most max_write_cmd_pending at a time), count one
// done. The wait polls until none of the class (stream 1: the ordinary
// class) is left, or the drive freezes; fm_wait_for_wl_wr_done says whether
// wear-levelling writes are outstanding, without waiting.
qlmError fm_increment_pending_wr_cmd(qlm_mul_drv *drive, xt_u32 is_wl);
void fm_decrement_pending_wr_cmd(qlm_mul_drv *drive, xt_u32 is_wl);
qlmError fm_wait_for_wr_done(qlm_mul_drv *drive, xt_u32 stream);
xt_u8 fm_wait_for_wl_wr_done(qlm_mul_drv *drive);
void fm_force_clean_wl_pending_wr(qlm_mul_drv *drive);

// The drive's map context.
qlm_gmap *fm_get_gmap(qlm_mul_drv *drive);
// Sleeps `usec` microseconds (`debug_loc` names the caller's place).
void fm_kernel_schedule(qlm_mul_drv *drive, xt_u32 usec, xt_u32 debug_loc);
// 1 when the master-table flush service has served every request.
xt_u32 mt_flush_ready(qlm_mul_drv *drive);
// The atomic-write mode, handed to the device layer and kept in the drive.
void blk_ftl_set_atomic_write_group(qlm_mul_drv *drive, xt_u8 atomic_wr);
// Test hook: freezes the drive through a block-FTL assert when its
// `assert_debug` is set; nothing otherwise.
void introduce_assert(qlm_mul_drv *drive);

// Steps of the map layer this drive has no work for (its map is never
// rebuilt wholesale here, GC and the hot stream update it through the map's
// own update path, the footers print with the block table): each returns 0.
qlmError fm_verify_free_space(qlm_mul_drv *drive);
qlmError fm_map_invalid(qlm_mul_drv *drive);
qlmError fm_rebuild_l2p_table_or_open_mem_id_sequence(qlm_mul_drv *drive);
qlmError fm_gc_map_update(qlm_mul_drv *drive);
qlmError fm_gc_lookup_l2p_and_update_pread_entry(qlm_mul_drv *drive);
qlmError fm_hot_stream_map_log_update(qlm_mul_drv *drive);
qlmError fm_recover_entire_l2p_table(qlm_mul_drv *drive);
qlmError fm_read_mem_no_limit(qlm_mul_drv *drive);
xt_u32 _adjust_hw_wrbuf(void);
void fm_flush_pfail_data(qlm_mul_drv *drive);
void map_footer_print_mem_id(qlm_mul_drv *drive, xt_u32 mem_id);

// The start after a power failure (pf_recovery.cpp).
qlmError pf_recovery_state14(qlm_mul_drv *drive);
// Steps of other components the start-up machine calls (stand-ins in
// recovery_standins.cpp until their components land).
qlmError disaster_recover(qlm_mul_drv *drive);
qlmError rebuild_partial_maplogs(qlm_mul_drv *drive, rvn_blk_tb *mid_list);

// Start-up path choice and factory initialisation (recovery.cpp).
qlmError fm_rebuild_system_tables(qlm_mul_drv *drive);
qlmError fm_factory_init(qlm_mul_drv *drive);
qlmError fm_init_l2p_table(qlm_mul_drv *drive);
