// RAID rebuild of failed reads: a read whose voltage-step retries are spent
// is rebuilt from the other members of its 32-die parity strip with the
// drive's RAID engine (member reads XORed into RAID buffer 0, plane by
// plane, then a parity-buffer read into the failed command's buffer). One
// rebuild at a time, from a ring of requests that the scheduler's RAID-rebuild
// step serves in arrival order.
#pragma once

#include "fifo.h"
#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;
struct flash_mgr;

#define RRB_RING_SIZE 1024
#define RRB_BUF_SIZE (128 * 1024)
#define RRB_PBA_FIFO_SIZE 32
#define RRB_TYPE2_ENTRIES 24
#define RRB_STRIP_MEMBERS 32
// Rebuilds after which a failing read is completed with a media error.
#define RRB_MAX_RETRY_CNT 9
// Strips whose failed members are remembered, and for how long (scheduler
// milliseconds): a rebuild that needs a member whose read failed every
// read-voltage step that lately fails without reading the strip again.
#define RRB_FAILED_STRIPS 16
#define RRB_FAILED_MEMBER_MS 1000
#define RRB_NORMAL_TYPE_IDX 255
#define ASSERT_LOC_COMP_REBUILD_CALLBACK_1 4193

enum { RRB_IDLE = 0, RRB_REBUILD_READ = 1, RRB_PARITY_READ = 2, RRB_DONE = 3 };

// One rebuild request (and, with only bad_plane, nxs and LP_bitmap set, the
// option record of a member read).
typedef struct raid_ctx {
    struct rvn_app_cmd_new *app_cmd;   // the failed source command, owned by the rebuild until completed
    xt_u8 active;
    xt_u8 bad_plane;
    mentry entry;                      // pba, ep_idx and ccp_off of the failed chunk
    xt_u16 nxs;
    xt_u16 nlb;
    xt_u64 LP_bitmap;
    xt_u8 wait_for_pageout;
    xt_u8 wait_ws;
    xt_u8 cmd_offset;
    xt_u8 type_idx;                    // RRB_NORMAL_TYPE_IDX, else the t2_ctrl entry
    xt_u32 cmdid;                      // slot of the parity-buffer read
    xt_u32 cpuid;
    xt_16 qid;
    xt_u16 slot;
    rvn_callback_t cb;
    void *context;
} raid_ctx;

// Members of one strip (one page and plane of a parity group) whose reads
// failed every read-voltage step.
typedef struct rrb_failed_strip {
    xt_u64 key;                        // a member's PBA without its die and unit bits; 0 = free
    xt_u32 dies;                       // the failed members, a bit per die of the group
    xt_u32 at_ms;                      // scheduler time of the latest failure
} rrb_failed_strip;

// A power-failed open parity group whose parity was kept in reserved places.
typedef struct type2_ctrl {
    xt_u64 pba[3];                     // extra members, hardware form, 0 = absent
    xt_u8 bad_pl[3];
    xt_u64 last_pba;                   // last data PBA of the group
} type2_ctrl;

typedef struct raid_rebuild_mgr {
    struct rvn_controller *ccp;
    raid_ctx rrb_ctx[RRB_RING_SIZE];
    xt_u32 *buf;                       // host buffer of the member reads
    xt_u32 *hbuf;                      // page-out destination of a raw-read rebuild
    xt_u16 cur_active;                 // ring head: the request being rebuilt
    xt_u16 last_active;                // ring tail: next free entry
    xt_32 count;
    qlm_spinlock_t rrb_lock;           // guards cur_active, last_active, count and active
    xt_u8 rrb_task_state;
    xt_u8 rrb_parity_group;
    xt_u8 rrb_pl_map;
    xt_u8 rrb_cur_pl;
    xt_u8 rrb_last_pl;
    xt_u32 rrb_blk_id;
    xt_u16 rrb_cmd_issued;
    qlm_atomic_t rd_cmpl_cnt;
    xt_u8 prd_done;
    xt_u8 rrb_fail;
    xt_u8 org_release;
    FIFO pba_fifo;                     // last 32 distinct failed page addresses
    FIFO_TYPE pba_array[RRB_PBA_FIFO_SIZE];
    qlm_spinlock_t pba_fifo_lock;      // guards pba_fifo, failed and the rebuild counters
    rrb_failed_strip failed[RRB_FAILED_STRIPS];
    // A member of the rebuild being served failed (set before its completion
    // is counted, so the task that sees every member in sees it too): the
    // planes still to be read cannot make the rebuild good.
    xt_u8 rrb_member_failed;
    type2_ctrl t2_ctrl[RRB_TYPE2_ENTRIES];
    // Member of the current plane pass submitted next: a refused submission
    // is taken up again on the next pass of the scheduler instead of being
    // repeated in a loop that would hold the scheduler.
    xt_u16 rrb_next_member;
    xt_u32 refuse_print_ms;
    xt_u32 state_print_ms;
} raid_rebuild_mgr;

void init_raid_rebuild(raid_rebuild_mgr *rrp);
// Frees what init_raid_rebuild allocated.
void raid_rebuild_release(raid_rebuild_mgr *rrp);
qlmError read_rebuild_handler(struct flash_mgr *fmp, xt_u16 qid, xt_u16 slot, qlm_nvme_cmpl *nvme_cmpl,
                              xt_u8 bad_pl_map);
void raid_rebuild_task(raid_rebuild_mgr *rrp);
qlmError read_rebuild_callback_new(struct rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                   qlmError errCode);
qlmError rrb_read_cb(qlmError errCode, void *ccp, xt_u32 fcmd_idx);
xt_u8 rebuild_active(raid_rebuild_mgr *rrp);
// Rebuild requests queued (taken under the manager's lock).
xt_32 rrb_queued(raid_rebuild_mgr *rrp);
xt_u32 is_active_rrb_ctx(raid_rebuild_mgr *rrp, xt_u32 idx);
raid_ctx *get_rrb_ctx(raid_rebuild_mgr *rrp);
void release_rrb_ctx(raid_rebuild_mgr *rrp);
// Hands the filled request ctx the source command (qid, slot) and its
// completion, then marks it active for the rebuild task.
void active_raid_ctx(raid_rebuild_mgr *rrp, raid_ctx *ctx, rvn_app_cmd_new *app_io, xt_u16 qid, xt_u16 slot);
xt_u32 is_double_error(raid_rebuild_mgr *rrp, rvn_app_cmd_new *app_io);
int rrb_cnt_update(raid_rebuild_mgr *rrp, xt_u64 err_sw_pba, qlmError error);
// Marks the source command of the rebuild being served as failed once more
// (its parity-buffer read failed).
void rrb_set_rebld_fail(struct rvn_controller *ccp);

// Strip helpers.
xt_u32 is_same_strip(raid_rebuild_mgr *rrp, xt_u64 pba1, xt_u64 pba2);
xt_u32 is_same_chunk_page(raid_rebuild_mgr *rrp, xt_u64 pba1, xt_u64 pba2);
xt_u64 get_rrb_strip_pba(raid_rebuild_mgr *rrp, xt_u64 pba, xt_u32 stp_id);
xt_u32 get_raid_strip_len(raid_rebuild_mgr *rrp, xt_u64 pba);

// Completion of a parity-buffer read: read_rebuild_callback_new's form.
typedef qlmError (*rrb_parity_cb_t)(struct rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                    qlmError errCode);

// Parity-buffer read of the command being rebuilt (a copy of its slot on
// queue 2 in mode parity_mode whose cb is rebuild_cb; the read completion
// hands it to the rebuild by its caller_flag): its slot, or
// RD_DIRECT_NOT_ISSUED when no slot could be had or the driver refused it,
// so that the rebuild never waits for a read that was not sent.
xt_u32 parity_read(struct flash_mgr *fmp, void *buf, xt_u32 raid_buf_id, xt_u16 nid, xt_u8 len, xt_u8 parity_mode,
                   raid_ctx *rctx, rrb_parity_cb_t rebuild_cb);
