// Disaster recovery (start-up state 51): the map is rebuilt from the user
// blocks themselves when the map pages cannot be trusted. Every sealed user
// block's chunk headers are walked and each chunk's location installed for
// its LBA where it is newer than what the map holds; the block's map log,
// footer and offset table are then checked against what the headers said.
// The open blocks are scanned and replayed as at any start, the map is
// written anew and the drive leaves data-loss mode unless user data was
// lost.
#pragma once

#include "fifo.h"
#include "qlm_blk_ftl.h"

#define DST_RCVY_FIFO 3002u
#define DST_RCVY_WORKERS 4u
#define DST_RCVY_AW_MAX 64u
#define DST_RCVY_WAIT_POLLS 1800000u   // ms a scan worker may take

struct disaster_recovery_mgr;

// An atomic-write group whose chunks are installed together once its last
// chunk is seen.
typedef struct aw_pending {
    xt_u64 start_lba;
    xt_u32 len;
    xt_u64 pbas[DST_RCVY_AW_MAX];
} aw_pending;

typedef struct dst_rcvy_seal_blk_thrd_ctx {
    struct disaster_recovery_mgr *dst_rcvy_mgr;
    qlm_blk_ftl_thread thrd;
    xt_u32 thrd_id;
    aw_pending aw_pend;
} dst_rcvy_seal_blk_thrd_ctx;

typedef struct disaster_recovery_mgr {
    qlm_mul_drv *qlm_mdrv;
    FIFO scan_fifo;                       // sealed user blocks to scan
    FIFO_TYPE scan_fifo_arr[DST_RCVY_FIFO];
    qlm_spinlock_t scan_fifo_lock;
    dst_rcvy_seal_blk_thrd_ctx vfy_ml_ctxs[DST_RCVY_WORKERS];
    FIFO disaster_gc_fifo;                // blocks whose metadata disagrees with their data
    FIFO_TYPE disaster_gc_fifo_arr[DST_RCVY_FIFO];
    qlm_spinlock_t disaster_gc_fifo_lock;
    // A map entry is looked up and replaced as one step: workers on the
    // same LBA must not both find the older entry.
    qlm_mutex_t install_lock;
    xt_u32 user_data_loss;                // a header read reported data loss
    qlm_atomic_t installed;               // locations installed
} disaster_recovery_mgr;

// The whole of state 51; 0 in every case.
qlmError disaster_recover(qlm_mul_drv *drive);
disaster_recovery_mgr *init_recovery_mgr(qlm_mul_drv *drive);
void free_recovery_mgr(disaster_recovery_mgr *mgr);
// Queues and scans the sealed user blocks with four workers: 0 when every
// worker ended in time.
qlmError dst_rcvy_seal_blk(disaster_recovery_mgr *mgr);
// Replay and check of one block: 0 when its metadata agrees with its data.
qlmError dst_rcvy_seal_blk_scan(dst_rcvy_seal_blk_thrd_ctx *ctx, xt_u32 blk);
// Installs `location` for `lba` when it is newer than the map's entry.
void dst_rcvy_update_l2p(disaster_recovery_mgr *mgr, xt_u64 lba, xt_u64 location);
qlmError aw_pending_l2p_update(dst_rcvy_seal_blk_thrd_ctx *ctx);
void dst_rcvy_open_seq(disaster_recovery_mgr *mgr);
// The system band of the run before discarded: its open block padded to its
// end and sealed, then every block of the band deallocated but the one the
// map-page writer goes on in. 0, or the first failure.
qlmError dst_rcvy_deallocate_sys(disaster_recovery_mgr *mgr);
void exit_data_loss(disaster_recovery_mgr *mgr);
