// The host part of a drive open, in one place for the host program and the
// test fixtures: the parameter block the driver hands to the device layer
// (with its six memory-pool callbacks), the multi-queue context, the
// thread-registration and drive-state callbacks, and the drive's pool of
// private threads.
#pragma once

#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"

// Host state of one drive. It must stay at one address from qlmv_host_init
// to qlmv_host_fini: the device layer keeps pointers into it.
typedef struct qlmv_host_drive {
    int index;
    char node[32];
    bd_param_t param;
    qlm_ftl_mq_ctx mq;
    ftl_global_ctx gctx;
    // Private threads of the drive; slot QLM_PRIV_THREAD_SLOT_ASSERT is the
    // driver's assert thread record.
    qlm_thread_pool pool;
    // The device layer's scheduler thread, as its build registered it.
    qlm_blk_ftl_thread *sched_thread;
    // Last state the device layer reported through the state callback
    // (qlm_device_state).
    qlm_atomic_t mdrv_state;
    // Memory handed out through the pool callbacks and not yet put back.
    qlm_atomic_t mp_live;
    // Host read queue of each CPU, as an offset from queue 16 (the map the
    // multi-queue context points at).
    xt_u16 cpu2rdqid[QLM_MAX_CPUS];
    // The block FTL of the drive (qlmv_blk_ftl.h): its drive context while it
    // runs, and the asserts it has reported to the driver.
    struct qlm_mul_drv *blk_ftl;
    qlm_atomic_t assert_probecnt;
    // The host I/O on the block FTL (qlmv_blk_io.h) while it runs, and its
    // namespaces (qlmv_ns.h). `blk_io` is read and cleared through
    // std::atomic_ref (a bio may look at it while the release clears it), and
    // so is `blk_io_users`: the callers between their look at `blk_io` and
    // their last touch of what it points at, with a mark the release sets
    // before it waits for them to leave.
    void *blk_io;
    xt_u32 blk_io_users;
    void *ns;
    // The block FTL's last start and stop: how long each took (us), the map
    // pages the start read in and the map-page writes the stop made.
    xt_u64 blk_start_us, blk_stop_us;
    xt_u64 blk_mpages_loaded, blk_mpage_writes_saved;
    // Host bytes read and written through the block device, and the last
    // samples of them (time us, read, written) of the throttle's monitor and
    // of its tuning.
    qlm_atomic64_t host_rd_bytes;
    qlm_atomic64_t host_wr_bytes;
    xt_u64 mon_sample[3];
    xt_u64 bw_sample[3];
    // Host writes that waited for the throttle's credit until the driver's
    // limit and went on without it.
    qlm_atomic_t credit_waits_cut;
    // Free superblocks host writes leave alone (0: only the system's floor):
    // a host setting that makes the card as small as a test needs. Writes
    // that would open a superblock with no more than this many free are
    // refused like writes to a full drive.
    xt_u32 keep_free_sblocks;
    // Radix map pages the host I/O's start lets the block FTL keep in memory
    // (its `mpage_resident_max`; 0 leaves the drive's own, the whole map):
    // a map larger than its memory moves clean pages out and pages them in.
    xt_u64 mpage_resident_max;
    // 1: the host I/O's start has the block FTL recount the space from the
    // map at the end of a start after a power loss (its `space_recount`).
    xt_u32 space_recount;
} qlmv_host_drive;

typedef struct qlmv_host_opts {
    const char *opn;       // part number text; null: a 1.6 TB part
    const char *sn;        // serial number text; null: derived from the index
    xt_u8 clean;           // 0 keeps a formatted card, 2 full reset
    xt_u8 goldimg;
    xt_u8 comp_only;
    xt_u32 sn_start_addr;  // NOR bad-block area; 0: the card's default
    // Ring layout: host read queues, stream-0 write queues per group,
    // write-queue groups (0: one read and one write queue per online CPU,
    // up to 16 of each and what the driver's queues hold, and one group).
    xt_u8 rdq_per_unit;
    xt_u8 wrq_per_stream;
    xt_u8 num_stream;
    // Firmware images: 1 (the default) takes signed images only, 0 unsigned
    // ones too (an engineering setting).
    xt_u32 rsa_mode;
} qlmv_host_opts;

void qlmv_default_host_opts(qlmv_host_opts *o);

// Fills the host state of attached drive `index`: parameter block, the
// multi-queue context with one queue context and command table per hardware
// queue of the ring layout, and the completion target (the device layer's
// dispatcher with this multi-queue context). ERROR_INVALID_PARAM without an
// attached drive, with text that does not fit its field or a layout with
// more queues than the drive has; ERROR_MALLOC without memory.
qlmError qlmv_host_init(qlmv_host_drive *hd, int index, const qlmv_host_opts *opts);
// Stops the private threads still running, frees the queue tables and takes
// the completion target back to its default; the drive stays attached.
void qlmv_host_fini(qlmv_host_drive *hd);

// Host state of drive index `dev_id` (null when none was initialised).
qlmv_host_drive *qlmv_host_of(xt_u32 dev_id);

// Starts private thread `slot` of the pool: the record is (re)initialised,
// the thread created with `name` and the record marked QLM_THRD_CREATED.
qlmError qlmv_host_thread_start(qlmv_host_drive *hd, xt_u32 slot, qlm_thread_fn fn, void *arg, const char *name);
// Stops private thread `slot` and answers its result (-22 when none runs).
int qlmv_host_thread_stop(qlmv_host_drive *hd, xt_u32 slot);

// The driver's callbacks handed to the device layer at open.
void qlmv_rvn_thread_register(xt_u8 *dev_id, qlm_blk_ftl_thread *thread, void *ccp);
void qlmv_mdrv_state_machine(void *mdrv, qlm_device_state state);

// The six memory-pool callbacks of the parameter block; `mdrv` is the
// drive's host state. Every allocation is zero-filled; null means no memory.
void *qlmv_mp_alloc_mem(void *mdrv, xt_u64 size);
void *qlmv_mp_alloc_pages(void *mdrv, xt_u32 order);
void *qlmv_mp_size_get(void *mdrv, xt_u64 size);
void *qlmv_mp_pages_get(void *mdrv, xt_u32 order);
void qlmv_mp_mem_put(void *mdrv, void *ptr);
void qlmv_mp_mem_put_order(void *mdrv, void *ptr, xt_u32 order);
