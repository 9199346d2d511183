// Super-block manager of the block FTL: the drive's table of super blocks
// (mem_ids) with their power-safe records, states, streams and open
// sequence numbers, the open FIFO of every write stream, the block I/O
// counters; the table's build, format, FIFO set-up, prints and the block
// FTL's orderly stop.
#pragma once

#include "fifo.h"
#include "qlm_blk_ftl.h"

#define MIM_MAX_MEM_ID 3002u          // entries of the table at most
#define MIM_MAX_NUM_BLOCK 3000u       // configured super blocks at most
#define MIM_INIT_SEQ_SLOTS 1500u      // super blocks whose opening sequence is kept
#define MIM_STREAM_NUM 7u             // open FIFOs: streams 0 to 6
#define MIM_OPEN_BLK_FIFO_SIZE 24u    // start-up FIFO of open blocks per stream
#define MIM_G_MEM_ID 0xCAFED00Du
#define MIM_FACTORY_TIME_STAMP 0xFFFFFFFFFFFFFFFEull
#define MIM_FAST_CYCLE_USER_BLOCKS 55u
#define MIM_PSAFE_BYTES 63304u
#define MIM_NONE 0xFFFFFFFFu          // no open block of a stream
#define MIM_EMPTY_FIFO 0xDEADBEEFu    // pull or peek of an empty FIFO
#define MIM_SYS_STREAM 6u

enum MEM_ID_STATE_E {
    MIM_INVALID_MEM_ID = 0,
    MIM_ALLOCATED_MEM_ID = 1,
    MIM_OPEN_HOT_MEM_ID = 2,
    MIM_OPEN_COLD_MEM_ID = 3,
    MIM_OPEN_WL_MEM_ID = 4,
    MIM_OPEN_L2P_TABLE_MEM_ID = 5,
    MIM_OPEN_MASTER_MEM_ID = 6,
    MIM_OPEN_PFAIL_MEM_ID = 7,
    MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID = 8,
    MIM_ERASE_PENDING_PFAIL_MEM_ID = 9,
    MIM_SEAL_PENDING_MEM_ID = 10,
    MIM_SEALED_MEM_ID = 11,
    MIM_GC_CANDIDATE_MEM_ID = 12,
    MIM_WL_CANDIDATE_MEM_ID = 13,
    MIM_SEALED_MASTER_MEM_ID = 14,
    MIM_SEALED_PFAIL_MEM_ID = 15,
    MIM_SEALED_SNAPSHOT_MEM_ID = 16,
    MIM_GC_DEALLOC_PENDING_MEM_ID = 17,
    MIM_PROG_ERR_MEM_ID = 18,
    MIM_WL_CANDIDATE_FROM_GC = 19,
    MIM_MAX_FREE_SPACE_MEM_ID = 20,
    MIM_STATE_NUM = 21,
};

enum MIM_STREAMS {
    MIM_HOT_STREAM0 = 0,
    MIM_COLD_GC = 1,
    MIM_COLD_STREAM_START = 1,
    MIM_WL_HOT_STREAM = 2,
    MIM_PFAIL_L2P = 7,
    MIM_MASTER = 8,
    MIM_RVN_WL_STREAM = 11,
};

enum MEM_ID_MGR_STATE_E {
    MIM_0_INIT = 0,
    MIM_1_IDLE = 1,
    MIM_2_FACTORY_INIT = 2,
    MIM_4_OPEN_MEM_ID = 3,
    MIM_5_SEALING_MEM_ID = 4,
    MIM_8_STOP_MEM_ID_PENDING = 5,
    MIM_9_STOP_MEM_ID_SUCCESS = 6,
};

enum SEAL_MEM_ID_STATE_E { OPEN_MID = 0, SEAL_DONE = 1, PF_ON_MLOG = 2, FREE_MID = 3, SEALING_MID = 4 };

// Callers of the open sequence.
enum { SYS_RECOVER = 1, GLOBAL_REBUILD = 2, SYS_OPEN = 3, USER_OPEN = 4 };

#pragma pack(push, 1)

// Power-safe record of one super block (saved with the master table).
typedef struct mim_param_t {
    xt_u32 open_sequence_number;  // 0: never opened
    xt_u32 invalid_lba;
    xt_u64 r_space : 36;
    xt_u64 stream : 4;            // MIM_STREAMS
    xt_u64 state : 5;             // MEM_ID_STATE_E
    // 1: the block's map log and footer disagree with its data (found by a
    // disaster recovery): GC takes what is valid in it from the map alone.
    xt_u64 dst_gc : 1;
    xt_u64 rsvd : 18;
} mim_param_t;

// Saved block I/O counters.
typedef struct qlm_blk_log {
    qlm_atomic64_t data_units_rd;
    qlm_atomic64_t data_units_wr;
    qlm_atomic64_t host_read_cmds;
    qlm_atomic64_t host_write_cmds;
} qlm_blk_log;

// The table's power-safe part: copied into the master table and restored
// from it, so every field keeps its byte offset.
typedef struct mim_mem_id_psafe_t {
    xt_u8 unused[5600];
    xt_u32 fmap_size;
    xt_u32 flex_map_ratio;
    xt_u64 se_pt[8];
    xt_u64 chg_cap_target_cap;
    // Only super blocks below MIM_INIT_SEQ_SLOTS have a slot here.
    xt_u32 init_seq[MIM_INIT_SEQ_SLOTS];
    xt_u64 enable[2];             // bit 0 of enable[0]: atomic writes
    xt_u32 id;                    // MIM_G_MEM_ID
    xt_u32 type;
    xt_u32 stream_sel;
    xt_u32 mim_put_to_sleep_counter;
    xt_u32 map;
    xt_u32 flash_mgr_mem_id;
    xt_u64 time_stamp;
    xt_u32 state;                 // MEM_ID_MGR_STATE_E
    xt_u32 cur_virgin_mem_id;
    qlm_atomic_t total_free_mem_id;
    FIFO open_fifo[MIM_STREAM_NUM];
    xt_u32 open_fifo_array[MIM_STREAM_NUM];
    mim_param_t param[MIM_MAX_MEM_ID];
    xt_u32 current_open_mem_id_sequence_number;
    xt_u32 current_open_hot_mem_id;
    xt_u32 total_user_mem_id;
    xt_u32 pages_per_block;
    xt_u32 user_mem_id_size;
    xt_u32 rsvd;
    qlm_blk_log io_smart_log;
    xt_u8 pu_res[1128];           // saved parallel-unit resources
    xt_u8 ns_recover[2064];       // saved namespace records
    xt_32 sector_size;
    xt_u32 rsvd1;
    xt_u64 total_app_lba;
    xt_u64 total_bytes_used;
    xt_u32 open_mid_size;
    xt_u8 pading[60];
} mim_mem_id_psafe_t;

// The master record heading every copy of the system tables. Only the
// seal-pending queues are used by this component; the rest keeps its
// stored layout for the map persistence that writes it.
#define MASTER_MEM_ID_NEW 0xB105F00Eu
#define MASTER_SEAL_PENDING_HOT 1u
#define MASTER_SEAL_PENDING_COLD 2u
typedef struct master_map_t {
    xt_u32 id;                    // MASTER_MEM_ID_NEW
    FIFO seal_pending_hot_fifo;   // array address: no meaning on media
    xt_u32 seal_pending_hot_fifo_array[MASTER_SEAL_PENDING_HOT];
    FIFO seal_pending_cold_fifo;
    xt_u32 seal_pending_cold_fifo_array[MASTER_SEAL_PENDING_COLD];
    xt_u32 version;
    xt_u32 state;                 // persisted start-up state
    xt_u32 se_in_progress;
    xt_u32 tail_pba_low_4B;
    xt_u32 lba_per_drive;
    xt_u32 rsvd0;
    xt_u64 user_lba_cnt;
    xt_u32 is_graceful_shutdown;
    xt_u32 capacity;
    xt_u64 user_used_space;
    xt_u32 tail_pba_high_4B;
    xt_u32 rsvd1;
} master_map_t;

#pragma pack(pop)

static_assert(offsetof(master_map_t, seal_pending_hot_fifo) == 4);
static_assert(offsetof(master_map_t, seal_pending_hot_fifo_array) == 28);
static_assert(offsetof(master_map_t, seal_pending_cold_fifo) == 32);
static_assert(offsetof(master_map_t, seal_pending_cold_fifo_array) == 56);
static_assert(offsetof(master_map_t, version) == 64);
static_assert(offsetof(master_map_t, state) == 68);
static_assert(offsetof(master_map_t, se_in_progress) == 72);
static_assert(offsetof(master_map_t, tail_pba_low_4B) == 76);
static_assert(offsetof(master_map_t, lba_per_drive) == 80);
static_assert(offsetof(master_map_t, user_lba_cnt) == 88);
static_assert(offsetof(master_map_t, is_graceful_shutdown) == 96);
static_assert(offsetof(master_map_t, capacity) == 100);
static_assert(offsetof(master_map_t, user_used_space) == 104);
static_assert(offsetof(master_map_t, tail_pba_high_4B) == 112);
static_assert(sizeof(master_map_t) == 120);
static_assert(sizeof(mim_param_t) == 16);
static_assert(sizeof(FIFO) == 24);
static_assert(sizeof(qlm_blk_log) == 32);
static_assert(offsetof(mim_mem_id_psafe_t, fmap_size) == 5600);
static_assert(offsetof(mim_mem_id_psafe_t, flex_map_ratio) == 5604);
static_assert(offsetof(mim_mem_id_psafe_t, se_pt) == 5608);
static_assert(offsetof(mim_mem_id_psafe_t, chg_cap_target_cap) == 5672);
static_assert(offsetof(mim_mem_id_psafe_t, init_seq) == 5680);
static_assert(offsetof(mim_mem_id_psafe_t, enable) == 11680);
static_assert(offsetof(mim_mem_id_psafe_t, id) == 11696);
static_assert(offsetof(mim_mem_id_psafe_t, type) == 11700);
static_assert(offsetof(mim_mem_id_psafe_t, stream_sel) == 11704);
static_assert(offsetof(mim_mem_id_psafe_t, mim_put_to_sleep_counter) == 11708);
static_assert(offsetof(mim_mem_id_psafe_t, map) == 11712);
static_assert(offsetof(mim_mem_id_psafe_t, flash_mgr_mem_id) == 11716);
static_assert(offsetof(mim_mem_id_psafe_t, time_stamp) == 11720);
static_assert(offsetof(mim_mem_id_psafe_t, state) == 11728);
static_assert(offsetof(mim_mem_id_psafe_t, cur_virgin_mem_id) == 11732);
static_assert(offsetof(mim_mem_id_psafe_t, total_free_mem_id) == 11736);
static_assert(offsetof(mim_mem_id_psafe_t, open_fifo) == 11740);
static_assert(offsetof(mim_mem_id_psafe_t, open_fifo_array) == 11908);
static_assert(offsetof(mim_mem_id_psafe_t, param) == 11936);
static_assert(offsetof(mim_mem_id_psafe_t, current_open_mem_id_sequence_number) == 59968);
static_assert(offsetof(mim_mem_id_psafe_t, current_open_hot_mem_id) == 59972);
static_assert(offsetof(mim_mem_id_psafe_t, total_user_mem_id) == 59976);
static_assert(offsetof(mim_mem_id_psafe_t, pages_per_block) == 59980);
static_assert(offsetof(mim_mem_id_psafe_t, user_mem_id_size) == 59984);
static_assert(offsetof(mim_mem_id_psafe_t, io_smart_log) == 59992);
static_assert(offsetof(mim_mem_id_psafe_t, pu_res) == 60024);
static_assert(offsetof(mim_mem_id_psafe_t, ns_recover) == 61152);
static_assert(offsetof(mim_mem_id_psafe_t, sector_size) == 63216);
static_assert(offsetof(mim_mem_id_psafe_t, total_app_lba) == 63224);
static_assert(offsetof(mim_mem_id_psafe_t, total_bytes_used) == 63232);
static_assert(offsetof(mim_mem_id_psafe_t, open_mid_size) == 63240);
static_assert(offsetof(mim_mem_id_psafe_t, pading) == 63244);
static_assert(sizeof(mim_mem_id_psafe_t) == MIM_PSAFE_BYTES);
static_assert(sizeof(mim_param_t) * MIM_MAX_MEM_ID == 48032);

// Run-time record of one super block (not saved).
typedef struct mim_param_not_power_safe_t {
    qlm_atomic64_t r_space;
    qlm_atomic64_t c_space;
    qlm_atomic64_t invalid_space;
    qlm_atomic_t free_space;
    qlm_atomic_t append_point;
    qlm_atomic_t commited_wr_count;
    qlm_atomic_t buf_idx;
    qlm_atomic_t b2n_idx;
    qlm_atomic_t seal;            // SEAL_MEM_ID_STATE_E
    qlm_atomic_t avail_space;
    qlm_atomic_t size;
    qlm_atomic_t blk_total_lba;
    qlm_atomic_t trim_lba;
    qlm_atomic_t blk_open;
    xt_u32 mstr_mem_id;
    xt_u32 sys_buf_idx;           // map-page GC bitmap buffer; all ones for none
    xt_u64 footer_pba;
    xt_u64 sys_time;
    xt_u64 sync_time;
    xt_u64 sync_cnt;
    qlm_atomic64_t mpage_time;
    xt_u32 num_padded_4K;
    xt_u32 total_parse;
    xt_u32 total_valid;
    xt_u32 total_read;
    xt_u32 total_valid_mpage;
    qlm_atomic_t sys_real_move_num;
    qlm_atomic_t hdr_rd;
    xt_u64 ml_hdr_pba;
    xt_u64 ml_size;
} mim_param_not_power_safe_t;

// Per-CPU counters of one super block.
typedef struct mim_percpu_param {
    xt_u32 total_lba_per;
    xt_u32 invalid_lba_per;
    xt_u64 c_space_per;
    xt_u64 r_space_per;
    xt_u32 scan_l2p_valid_lba;
    xt_u32 rsvd;
    xt_u64 v_space;
} mim_percpu_param;

typedef struct mim_mem_id_not_psafe_t {
    xt_u32 rebuild_system_table_done;
    qlm_mutex_t gseal_lock;       // serialises sealing
    xt_u32 mim_need_wake_up;
    xt_u32 is_mim_sleeping;
    xt_u32 is_mim_init_done;
    qlm_mutex_t mim_state_lock;   // guards the blocks' states
    qlm_wait_queue_head_t mem_id_mgr_thread_wait;
    qlm_percpu_blk_log qlmblk_log;  // per-CPU block I/O counters
    void *hot_rd;                 // per CPU xt_32[MIM_MAX_MEM_ID]
    void *total_app_lba_per;      // per CPU xt_u64
    void *total_bytes_used_per;   // per CPU xt_u64
    xt_u32 total_skip_section;
    void *pdummy_data;
    xt_u32 dummy_order;
    qlm_atomic_t total_retire_block;
    qlm_spinlock_t open_sequence_lock;  // the sequence counter; taken before open_fifo_lock
    qlm_spinlock_t open_fifo_lock;      // the saved open FIFOs
    qlm_atomic_t sys_pending_sb;
    qlm_atomic_t temp_append_point;
    FIFO open_blk_fifo[MIM_STREAM_NUM];
    xt_u32 open_blk_fifo_array[MIM_STREAM_NUM][MIM_OPEN_BLK_FIFO_SIZE];
    // Per stream, the number its next block opens with when it was taken
    // ahead of the opening (GC's and the wear leveller's streams); 0 for
    // none; and the count of hot block openings when it was taken. Under
    // open_sequence_lock.
    xt_u32 reserved_seq[MIM_STREAM_NUM];
    xt_u32 reserved_hot_opens[MIM_STREAM_NUM];
    xt_u32 hot_opens;
    // By block, the open sequence a table this run saved and waited for
    // holds of it at least (mim_keep_sequence_saved), and that table save
    // serialised.
    xt_u32 *saved_seq;
    qlm_mutex_t seq_save_lock;
    qlm_atomic64_t seq_saves;   // tables saved for it
} mim_mem_id_not_psafe_t;

// The super-block table: one block of whole pages from the page-order pool.
typedef struct mim_mem_id_t {
    mim_mem_id_psafe_t ps;
    mim_param_not_power_safe_t param_nps[MIM_MAX_MEM_ID];
    void *percpu_stat[MIM_MAX_MEM_ID];  // per CPU mim_percpu_param, one per block
    mim_mem_id_not_psafe_t non_psafe;
} mim_mem_id_t;

// ---------------------------------------------------------------------------
// Run-time operations.
// ---------------------------------------------------------------------------
// Entries of the drive's table: 57 on a fast-cycle drive, else num_block + 2.
xt_u32 mim_mem_id_count(const qlm_mul_drv *drive);
// Whether the state of a block may go from `from` to `to`.
bool mim_state_change_allowed(xt_u32 from, xt_u32 to);
// Sets the block's state under mim_state_lock when the change is one the
// blocks' lifecycle has; refuses any other (ERROR_INVALID_PARAM, state kept).
qlmError mim_set_mem_id_state(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 state);
xt_u32 mim_get_mem_id_state(qlm_mul_drv *drive, xt_u32 mem_id);
// The stream and state of a block share a word with its released space: the
// threads that change them while the drive runs (the map-log writer, the
// system-block switch, the media error handler) and those that read them
// (the space query, the GC picker) do so under mim_state_lock. Sets the
// block's stream and state; MIM_KEEP for either keeps it.
enum { MIM_KEEP = 0xFF };
void mim_set_mem_id_stream(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 stream, xt_u32 state);
// The block's released space, stream and state, taken under the lock (the
// rest of the record zero; all zero for an id out of range).
mim_param_t mim_param_get(qlm_mul_drv *drive, xt_u32 mem_id);
xt_u8 mim_set_gc_src_state(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 state);
void mim_state_spin_lock(qlm_mul_drv *drive, xt_u32 location, unsigned long *flags);
void mim_state_spin_unlock(qlm_mul_drv *drive, xt_u32 location, unsigned long flags);
void mim_set_state(qlm_mul_drv *drive, xt_u32 state, xt_u32 location);
void mim_lock_seal(qlm_mul_drv *drive);
void mim_unlock_seal(qlm_mul_drv *drive);

qlmError mim_push_open_fifo(qlm_mul_drv *drive, xt_u32 stream, xt_u32 mem_id, unsigned long *flags);
xt_u32 mim_pull_open_fifo(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags);
xt_u32 mim_peek_open_fifo(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags);
void mim_open_fifo_remove_blk(qlm_mul_drv *drive, xt_u32 stream, xt_u32 mem_id, unsigned long *flags);
xt_u32 mim_is_open_fifo_empty(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags);
xt_u32 mim_is_open_fifo_full(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags);
xt_u32 get_open_sblock(qlm_mul_drv *drive, xt_u32 stream);

void mim_update_mem_id_to_latest_sequence_number(qlm_mul_drv *drive, xt_u32 mem_id);
void mim_sync_all_open_hot_mem_id_sequence_number(qlm_mul_drv *drive);
qlmError mim_update_open_mem_id_sequence_number(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 from);
// The opening number of the next block of GC or wear-levelling stream
// `stream`, taken now if none is taken, the one taken is not above `above`,
// or `drained` (nothing checked under it is still to be written) and the
// hot stream has opened a block since; the open hot block is raised above
// it. The block the stream opens next takes it.
xt_u32 mim_reserve_open_sequence_number(qlm_mul_drv *drive, xt_u32 stream, xt_u32 above, bool drained);
// The number stream `stream` (GC or wear levelling) has taken for a block it
// has not opened yet, or 0.
xt_u32 mim_pending_open_sequence_number(qlm_mul_drv *drive, xt_u32 stream);
qlmError mim_rebuild_global_sequence_number(qlm_mul_drv *drive);
// Once this returns NO_ERROR a table on media holds block `mem_id` at open
// sequence `seq` or above it, with its opening number (the table is saved
// and waited for unless one this run saved already holds it): a start after
// a cut can then tell which block a trim that recorded `seq` lay in, however
// the block was renumbered since. A drive not running normally saves none.
qlmError mim_keep_sequence_saved(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 seq);

qlmError mim_deallocate_blk(qlm_mul_drv *drive, xt_u32 mem_id);
// Lead address of the first write unit of user super block `sbid` that is
// not programmed yet; all ones (after an assert) for a block outside the
// user range or of another stream.
xt_u64 get_last_b2n_lead_pba(qlm_mul_drv *drive, xt_u32 sbid);
// One read of a list: `length` LBAs read from super block `mim_mem_id`.
typedef struct mim_read_t {
    xt_u32 mim_mem_id;
    xt_u32 length;
} mim_read_t;
// Hot-read count of a block over all CPUs.
xt_64 mim_hot_read_pending(qlm_mul_drv *drive, xt_u32 mem_id);
void mim_add_hot_read_pending(qlm_mul_drv *drive, xt_u32 mem_id, xt_32 n);
xt_u32 mim_decrement_hot_read_pending(qlm_mul_drv *drive, const mim_read_t *list, xt_u32 index);
// The hot-read record of a read list: reads 0 to `index` are counted.
typedef struct mim_hot_read_rec {
    xt_u32 index;
    mim_read_t read[16];
} mim_hot_read_rec;
// The newest of the hot stream's per-CPU append positions: the one in the
// block with the highest open sequence, the later written on a tie; all
// ones when no CPU has one.
mentry get_hot_append_mentry(qlm_mul_drv *drive);
// A host write placed on this CPU at `placed` becomes the CPU's append
// position when it is newer: in a block of a higher open sequence, or later
// in the same block (a stream's next block may lie at a lower address).
void mim_note_hot_placement(qlm_mul_drv *drive, mentry placed);
qlm_blk_log *fm_get_smart_log(qlm_mul_drv *drive);
void fm_reset_blk_smart_log(qlm_mul_drv *drive);
// Sum over CPUs of one of a block's per-CPU counters (member offset).
xt_u64 mim_percpu_sum(qlm_mul_drv *drive, xt_u32 mem_id, size_t member, size_t size);
// The map's counts of a block, added on the calling CPU: LBAs whose copy in
// the block is no longer the mapped one, and bytes released in it. A block
// outside the table, or a drive without one, counts nothing.
void mim_add_invalid_lba(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 n);
void mim_add_released_space(qlm_mul_drv *drive, xt_u32 mem_id, xt_u64 bytes);
// Data written into a block or found in it by the start-up's scan: LBAs and
// stored bytes, added on the calling CPU.
void mim_add_block_data(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 lbas, xt_u64 bytes);
// Clears a block's per-CPU LBA and stored-byte counts on every CPU (before a
// restored total is added on the calling one).
void mim_reset_block_data(qlm_mul_drv *drive, xt_u32 mem_id);
// The host's written totals (LBAs, bytes stored for them), on the calling CPU.
void mim_count_app_written(qlm_mul_drv *drive, xt_u64 lbas, xt_u64 bytes);
// The drive's per-CPU host counters (qlm_percpu_blk_log): `sectors` of an
// admitted host read or write (512-byte units) added on the calling CPU, and
// the sum over CPUs of one of them (member offset). Nothing without a table.
void mim_count_host_sectors(qlm_mul_drv *drive, bool write, xt_u64 sectors);
xt_u64 mim_blk_log_sum(qlm_mul_drv *drive, size_t member);

// ---------------------------------------------------------------------------
// Lifecycle.
// ---------------------------------------------------------------------------
// mim_multidrive_init, mim_factory_init, mim_release_table: qlm_blk_ftl.h.
qlmError mim_update_mem_id_parameter(qlm_mul_drv *drive);
void mim_fifo_init(qlm_mul_drv *drive, xt_u32 is_factory_init);
void mem_id_mgm_print(qlm_mul_drv *drive);
xt_u32 mim_print_mem_id_parameter(qlm_mul_drv *drive, mim_mem_id_t *table);
void mem_id_open_map_log_print(qlm_mul_drv *drive, xt_u32 mem_id);
// mim_stop_mem_id_mgr: qlm_assert.h.

// Services of other components the super-block manager calls (stand-ins
// until their components land: mem_id_mgr_standins.cpp).
qlmError gc_stop_gc_thread(qlm_mul_drv *drive);
void gc_free_engines(qlm_mul_drv *drive);
qlmError mpage_stop(qlm_mul_drv *drive);
void mpage_gc_release_sys_blk(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 sys_buf_idx);
void mpage_fls_list_lower_seq(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 seq);
void fm_init_open_map_log(qlm_mul_drv *drive, xt_u32 mem_id);
void fm_clear_footer(qlm_mul_drv *drive, xt_u32 mem_id);
void mpage_gsd_free_all_memory(qlm_mul_drv *drive);
// The drive's system-tables image (gmap.pmaster, its first 120 bytes the
// master record): taken zeroed at the table's build when the drive has none,
// released with the table (flat_map.cpp).
qlmError fm_master_record_init(qlm_mul_drv *drive);
void fm_master_record_release(qlm_mul_drv *drive);
