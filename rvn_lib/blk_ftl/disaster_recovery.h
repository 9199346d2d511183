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
    xt_u32 flex_ratio;                    // a flex map's pool budget before the recovery widened it
    qlm_atomic_t installed;               // locations installed
    qlm_atomic_t from_maplog;             // chunks whose headers did not parse, named by their map logs
    qlm_atomic_t unknown_chunks;          // write units cut short by a header that did not parse, nothing naming it
    qlm_atomic64_t lost_lbas;             // LBAs whose data did not read when moved
    struct data_move_mgr *dm;             // the data mover of the move run going on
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
// Empties every block of disaster_gc_fifo by the rebuilt map (their
// metadata is not trusted), one data-mover run a block, and frees it once
// every move is written. A block some of whose data did not read or whose
// moves were not all written keeps its mark (saved with the block table):
// GC empties it by the map when it starts. Data that did not read is lost
// (data-loss mode). ERROR_DEVICE_GONE on a stop.
qlmError dst_rcvy_gc(disaster_recovery_mgr *mgr);
// One data-mover run emptying the blocks `flags` marks (one byte a block,
// `n` of them); the blocks whose moves were all written are freed. 0, or
// the run's failure.
qlmError dst_rcvy_gc_helper(disaster_recovery_mgr *mgr, const xt_u8 *flags, xt_u32 n);
// One data-mover run writing every split group of a flex map whole again,
// so that its extended pages empty and go back to the pool.
qlmError dst_rcvy_migration(disaster_recovery_mgr *mgr);
// The sealed user block with the most reclaimable space, or all ones.
xt_u32 select_dst_gc_blk(disaster_recovery_mgr *mgr);
// Whether the only extended page a flex map still needs is that of the
// drive's last group, partial (the capacity is no multiple of the map
// unit) and mapped.
bool need_handle_last_flex_mentry(disaster_recovery_mgr *mgr);
// Free blocks: the free count less the retired blocks.
xt_u32 get_free_blk_num(qlm_mul_drv *drive);
// A flex map's pool widened to the whole map for the rebuild (the replay
// splits groups as it installs their blocks one by one). The shrink then
// migrates split groups back into whole ones (a GC run first while free
// blocks are short) until no extended page is in use, and gives the pool
// its budget again. When pages stay in use (nothing left to migrate), the
// pool is narrowed to the smallest ratio from the budget up that holds them
// and as many free ones as the budget gives. Nothing for a radix map.
qlmError flex_map_alloc_full(disaster_recovery_mgr *mgr);
qlmError flex_map_shrink(disaster_recovery_mgr *mgr);
// The system band of the run before discarded: its open block padded to its
// end and sealed, then every block of the band deallocated but the one the
// map-page writer goes on in. 0, or the first failure.
qlmError dst_rcvy_deallocate_sys(disaster_recovery_mgr *mgr);
void exit_data_loss(disaster_recovery_mgr *mgr);
