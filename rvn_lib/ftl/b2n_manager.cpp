// The buffer-to-NAND manager: one thread per drive that steps a small state
// machine per write stream. A stream gets an open superblock, posts program
// commands for its write units in parity-group order ahead of the data the
// card buffers, moves to the next superblock when the current one has no
// room left for the data booked plus its map log and footer, hands a full
// data superblock to its map-log stream, which programs the map log, pads and
// seals it. The thread sleeps while no stream can go on.
#include "b2n_manager.h"

#include "act_blk.h"
#include "address.h"
#include "b2n_stat.h"
#include "block.h"
#include "block_diag.h"
#include "cp_writer.h"
#include "diagnosis.h"
#include "error_handling.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "hw_settings.h"
#include "log.h"
#include "page_table.h"
#include "perf_stat.h"
#include "queue_diag.h"
#include "pf_protection.h"
#include "program_order.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "writer.h"

#include <cstring>
#include <initializer_list>

namespace {

// The block FTL's hooks are registered (rvn_reg_b2n_cb) while this thread
// runs: each is read whole.
blk_b2n_cb_t b2n_cb(const flash_mgr *fmp, int i) { return __atomic_load_n(&fmp->blk_b2n_cb[i], __ATOMIC_ACQUIRE); }

// Longest sleep of an idle thread, and of one whose drive was removed.
constexpr long IDLE_WAIT_DIV = 10;   // HZ / 10: 100 ms
constexpr xt_u64 SLOW_PASS_US = 100000;
// A pass this long also prints the streams' timing.
constexpr xt_u64 TIME_STAT_PASS_US = 1000000;
// Sleep of the log-print test in place of the idle wait, us.
constexpr xt_u64 VU_LOG_GAP_US = 100;
constexpr xt_u32 NO_SLOT = 0xFFFF;
constexpr xt_u32 HOOK_LIMIT_US = 10000001;
constexpr xt_u32 ML_SWITCH_LIMIT = 0x1C000;
constexpr xt_u32 FOOTER_UNITS = 1536;
constexpr xt_u32 ML_PAD_PAGES = 180;
constexpr xt_u32 ML_PAD_PAGES_T5 = 60;
constexpr xt_u32 ML_PAD_PAGES_RD = 2;
constexpr xt_u32 PADDING_CHUNK = 64;
// How long the block a data stream left may see no progress before the
// units the stream booked there are padded: longer than the gaps of a host
// that keeps writing, far shorter than what a flusher or GC waiting on the
// block's seal would stand.
constexpr xt_u64 LEFT_BLK_IDLE_US = 500000;
// How long parking streams waits for the pass in progress, and its poll.
constexpr xt_u64 PARK_WAIT_US = 1000000;
constexpr xt_u64 PARK_POLL_US = 10;
constexpr xt_u32 LOG_EVERY_MS = 10000;
// Write-stall check: writes that complete nothing for one window of 2^20 us
// lower the reads the card keeps outstanding per die to the minimum, for
// the rest of the window of 2^16 us; then they go back to the normal maximum.
constexpr unsigned STALL_WINDOW_SHIFT = 20;
constexpr unsigned LOWERED_WINDOW_SHIFT = 16;
constexpr xt_u32 READS_PER_DIE_MAX = 3;
constexpr xt_u32 READS_PER_DIE_MIN = 1;
// Lowerings and restores are logged once per this many lowerings.
constexpr xt_u32 STALL_LOG_EVERY = 128;

block_ctrl *bcp_of(b2n_manager_s *b2n) { return b2n->ccp->blk_ctrl; }
qlm_blk_fifo *fifo_of(b2n_manager_s *b2n) { return &b2n->ccp->blk_ctrl->block_manager.blk_fifo; }
bool down(b2n_manager_s *b2n) { return blk_drive_down(bcp_of(b2n)); }
void pad_left_blk(b2n_manager_s *b2n, xt_u8 stream);
xt_u8 dev_of(b2n_manager_s *b2n) { return b2n->ccp->rvn_devID; }

// Good 4 KiB units of a die page with bad-plane mask m: the plane-offset
// table of the multi-level types, else every unit of each good plane.
xt_u32 good_units(const block_ctrl *bcp, xt_u8 m)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (nand_multi_pass(cf))
        return bcp->pl_pba_off_map[m & 0xF][16];
    xt_u32 good = 0;
    for (xt_u32 p = 0; p < cf->num_hw_pl; p++)
        if (!(m & (1u << p)))
            good++;
    return good * bcp->geo.number_of_4k_per_plane;
}

void b2n_assert(b2n_manager_s *b2n, const char *func, int line)
{
    if (!down(b2n))
        (void)rvn_ftl_assert(b2n->ccp, func, line);
}
#define B2N_ASSERT(b) b2n_assert((b), __func__, __LINE__)

xt_u8 susp(const b2n_cmd_ctx *c) { return c->b2n_susp_prev & 0xF; }
xt_u8 prev_stats(const b2n_cmd_ctx *c) { return (c->b2n_susp_prev >> 4) & 0xF; }

// The slot index of the stream's current ring entry, NO_SLOT when none.
xt_u32 cur_slot_idx(b2n_cmd_ctx *c)
{
    xt_u16 wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
    if (wid == B2N_NO_WID) {
        qlm_smp_mb();
        wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
        if (wid == B2N_NO_WID)
            return NO_SLOT;
    }
    return __atomic_load_n(&c->block_idx[wid & 7], __ATOMIC_ACQUIRE);
}

xt_u64 first_pba_of(const block_ctrl *bcp, xt_u32 sblock) { return lay_sblock_start(&bcp->geo, sblock); }

bool log_due(xt_u32 *stamp)
{
    const xt_u32 now = qlm_sync_fetch(&logtime);
    if (*stamp && now - *stamp < LOG_EVERY_MS)
        return false;
    *stamp = now ? now : 1;
    return true;
}

// Rate-limit stamps of the block-init messages (per process; a message of
// one drive muting another's for a while is harmless).
xt_u32 ml_init_log_ms[B2N_NUM_STREAMS];

// The block FTL's throttle holds susp_throttle_flag only around one register
// change of its own (microseconds). A flag still up after this long was left
// behind: waiting on would hold every program of the drive, so the toggle
// goes on without it.
constexpr xt_u64 SUSP_THROTTLE_WAIT_US = 1000000;

// Waits for the throttle's high-priority-read change in progress to end, or
// gives up (the flag left up, the drive gone down, the thread stopping).
void wait_throttle_change(b2n_manager_s *b2n, qlm_ftl_mq_ctx *mq)
{
    const xt_u64 start = qlm_gettimeus();
    while (qlm_atomic_read(&mq->susp_throttle_flag)) {
        if (down(b2n) || linux_kthread_should_stop())
            return;
        if (qlm_gettimeus() - start > SUSP_THROTTLE_WAIT_US) {
            rvn_log(dev_of(b2n), RVN_PF, PL_ACT, "%s: susp_padding_flag cannot be reset \n", "susp_toggle_start");
            return;
        }
        qlm_schedule();
    }
}

}  // namespace

// Program-suspend toggle: high-priority reads stay on from the init of a
// map-log block to the end of its padding. Only the first open block
// switches them on, and only the last one to close switches them off again,
// and only when they were off before the first one opened.
void susp_toggle_start(b2n_manager_s *b2n, xt_u16 stream)
{
    rvn_controller *ccp = b2n->ccp;
    qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
    if (!mq || qlm_atomic_read(&mq->susp_pure_write))
        return;
    const xt_u8 dev = dev_of(b2n);
    qlm_atomic_inc(&mq->susp_padding_flag);
    wait_throttle_change(b2n, mq);
    if (qlm_atomic_read(&mq->susp_pure_write))
        qlm_atomic_set(&mq->susp_throttle_flag, 0);
    if (qlm_atomic_read(&mq->susp_padding_flag) == 1) {
        ccp->hp_rd_history = read_hp_rd_value(dev);
        if (!ccp->hp_rd_history)
            rvn_set_hp_rd(dev, 1, 1);
    }
    rvn_log(dev, RVN_B2N, PL_ACT, "susp_toggle_start: stream %d, hp_rd_history %d, susp_padding_flag %d\n", stream,
            ccp->hp_rd_history, qlm_atomic_read(&mq->susp_padding_flag));
}

void susp_toggle_finish(b2n_manager_s *b2n, xt_u16 stream)
{
    rvn_controller *ccp = b2n->ccp;
    qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
    if (!mq || qlm_atomic_read(&mq->susp_pure_write))
        return;
    const xt_u8 dev = dev_of(b2n);
    if (qlm_atomic_read(&mq->susp_padding_flag) == 1 && !ccp->hp_rd_history)
        rvn_set_hp_rd(dev, 0, 1);
    // The throttle may clear the count at any time: never take it below 0.
    for (xt_32 n = qlm_atomic_read(&mq->susp_padding_flag); n > 0;) {
        const xt_32 seen = qlm_atomic_cmpxchg(&mq->susp_padding_flag, n, n - 1);
        if (seen == n)
            break;
        n = seen;
    }
    rvn_log(dev, RVN_B2N, PL_ACT, "susp_toggle_finish: stream %d, hp_rd_history %d ,susp_padding_flag %d\n", stream,
            ccp->hp_rd_history, qlm_atomic_read(&mq->susp_padding_flag));
}

// ---------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------

void b2n_waitque_init(b2n_manager_s *b2n)
{
    linux_init_waitqueue_head(&b2n->thread_wait_queue);
    linux_init_waitqueue_head(&b2n->sys_prog_wait);
}

void b2n_wake(b2n_manager_s *b2n)
{
    if (!b2n)
        return;
    // Only the first wake after the thread looked pays for the wake-up.
    if (qlm_atomic_xchg(&b2n->kick, 1) == 0)
        linux_wake_up_interruptible(&b2n->thread_wait_queue);
}

void b2n_wake_for_s0_write(b2n_manager_s *b2n, xt_u32 lbas)
{
    if (!b2n)
        return;
    // A chunk takes at most a unit, and the page end it cannot straddle
    // pads at most as much again.
    const xt_64 need = (xt_64)lbas * 2 * B2N_UNIT_BYTES;
    if (qlm_atomic64_sub_return(need, &b2n->s0_slack) >= 0)
        return;
    qlm_atomic64_set(&b2n->s0_slack, 0);
    b2n_wake(b2n);
}

namespace {

// Blocks of each stream whose map logs may be pending at once: the stream
// waits for them beyond that.
constexpr xt_u8 MAX_OTD_MPLOG_BLK[B2N_NUM_STREAMS] = {4, 3, 2, 5, 5, 5, 5, 5};
static_assert(MAX_OTD_MPLOG_BLK[0] < B2N_LEFT_BLKS && MAX_OTD_MPLOG_BLK[1] < B2N_LEFT_BLKS &&
                  MAX_OTD_MPLOG_BLK[2] < B2N_LEFT_BLKS,
              "a data stream's left blocks fit");

}  // namespace

void init_b2n_manager(b2n_manager_s *b2n)
{
    const xt_u8 *max_otd = MAX_OTD_MPLOG_BLK;
    for (xt_u16 s = 0; s < B2N_NUM_STREAMS; s++) {
        b2n_cmd_ctx *c = &b2n->act_b2n_list[s];
        b2n->max_otd_mplog_blk[s] = max_otd[s];
        fifo_reset(&b2n->active_blk_Fifo[s], b2n->active_blk_FifoArray[s], B2N_ML_FIFO_SIZE);
        c->ml_blkid = 0;
        c->b2n_start = 1;
        b2n_set_status(c, s == 7 ? B2N_NEVER : B2N_IDLE);
        c->active_wid = B2N_NO_WID;
        xt_u32 n = 0;
        c->qid = (xt_u16)get_wr_qid(b2n, s, 1, &n);
        c->b2n_susp_prev = 0;
        __atomic_store_n(&c->placed_pba, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&c->prog_done_pba, 0, __ATOMIC_RELAXED);
        qlm_atomic_set(&c->supd_mpl_cnt, 0);
        for (int k = 0; k < B2N_RING; k++) {
            c->block_idx[k] = 0xFFFF;
            c->block_act_flag[k] = 0;
        }
        rvn_log(255, RVN_INIT, PL_ACT, "%s done\n", __func__);
        b2n->parity_b2n_flag[s] = 0;
    }
    for (b2n_left_blks &l : b2n->left_blk)
        l.n = 0;
    qlm_atomic_set(&b2n->act_maplog_blk, 0xFFFF);
    b2n->padding_flag = 0;
    b2n->next_maplog_blk = 0xFFFF;
    qlm_atomic_set(&b2n->total_act_wid, 0);
    qlm_atomic64_set(&b2n->s0_slack, 0);
    rvn_log(255, RVN_INIT, PL_ACT, "%s done\n", __func__);
}

void read_blk_wr_checker(b2n_manager_s *b2n)
{
    rvn_controller *ccp = b2n->ccp;
    if (!ccp->scheduler || sched_system_state(ccp->scheduler) != STS_RUN)
        return;
    const xt_u8 dev = dev_of(b2n);
    const xt_u64 t = b2n->time_us;
    const xt_u64 p = b2n->pre_cktime_us;
    if (b2n->die_rd_wd) {
        if ((t >> LOWERED_WINDOW_SHIFT) == (p >> LOWERED_WINDOW_SHIFT))
            return;
        b2n->die_rd_wd = 0;
        (void)rvn_set_num_read_per_die(dev, READS_PER_DIE_MAX);
        xt_u64 now_cmpl = 0;
        (void)write_io_status_check(dev, &now_cmpl);
        if (b2n->pre_w_cnt % STALL_LOG_EVERY == 0)
            rvn_log(dev, RVN_B2N, PL_ACT,
                    "%s: restore per die otd cmd to %d, pre time %lld, cur t %lld, cur cmpl num %lld, pre num%lld\n",
                    __func__, (int)READS_PER_DIE_MAX, (long long)p, (long long)t, (long long)now_cmpl,
                    (long long)b2n->prev_w_cmpl);
    }
    if ((t >> STALL_WINDOW_SHIFT) == (p >> STALL_WINDOW_SHIFT))
        return;
    xt_u64 cmpl = 0;
    const xt_u8 busy = write_io_status_check(dev, &cmpl);
    if (b2n->pre_w_flag && busy && cmpl == b2n->prev_w_cmpl) {
        (void)rvn_set_num_read_per_die(dev, READS_PER_DIE_MIN);
        b2n->die_rd_wd = 1;
        if (b2n->pre_w_cnt++ % STALL_LOG_EVERY == STALL_LOG_EVERY - 1)
            rvn_log(dev, RVN_B2N, PL_ACT,
                    "%s: change read per die otd cmd to 1, pre time %lld, cur t %lld, cmpl num %lld, cnt %d\n",
                    __func__, (long long)p, (long long)t, (long long)cmpl, (int)b2n->pre_w_cnt);
    }
    b2n->pre_cktime_us = t;
    b2n->pre_w_flag = busy;
    b2n->prev_w_cmpl = cmpl;
}

namespace {

// Ticks of the thread's wait while the reads per die are lowered: until the
// next boundary of the lowered window, where the check restores them.
long ticks_to_restore(void)
{
    constexpr xt_u64 ticks_per_window = (1ull << LOWERED_WINDOW_SHIFT) / QLM_TICK_US;
    static_assert(ticks_per_window * QLM_TICK_US == 1ull << LOWERED_WINDOW_SHIFT, "windows fall on the tick grid");
    return (long)(ticks_per_window - (qlm_gettimeus() / QLM_TICK_US) % ticks_per_window);
}

int b2n_has_work(void *data)
{
    b2n_manager_s *b2n = static_cast<b2n_manager_s *>(data);
    rvn_controller *ccp = b2n->ccp;
    return linux_kthread_should_stop() || qlm_atomic_read(&b2n->kick) || qlm_atomic_read(&ccp->probe_sr) ||
           qlm_atomic_read(&ccp->flag_dev_freeze);
}

// Stream 0's room after a pass: what its writes may still take while the
// stream keeps holding (spare_b2n_check), half of it to leave a margin for
// the writes placed during the pass whose completions it did not count yet.
void publish_s0_slack(b2n_manager_s *b2n)
{
    xt_64 slack = 0;
    const bool parked = qlm_atomic_read(&b2n->parked_streams) & 1;
    qlm_active_blk *a = b2n->ccp->blk_ctrl && b2n_status(&b2n->act_b2n_list[0]) == B2N_CHECK && !parked
                            ? get_act_blk(b2n, 0, 0, 1)
                            : nullptr;
    if (a) {
        const xt_u64 booked = a->booked_sz * B2N_UNIT_BYTES;
        const xt_u64 held = slot_count(&a->cp_cpl_sz) + slot_count(&a->size_spare_padding) + B2N_HOLD_BYTES;
        if (qlm_atomic_read(&a->bf2nand_outstanding) >= B2N_HOLD_OTD && !qlm_atomic_read(&a->prog_error) &&
            booked > held)
            slack = (xt_64)((booked - held) / 2);
    }
    qlm_atomic64_set(&b2n->s0_slack, slack);
}

bool park_until_released(rvn_controller *ccp, qlm_blk_ftl_thread *t)
{
    while (!linux_try_wait_for_completion(&t->parked) && !linux_kthread_should_stop())
        qlm_usleep_interruptible(1000);
    const xt_32 action = qlm_atomic_read(&ccp->assert_handle_action);
    return action == QLM_RDONLY_TO_NORMAL || action == QLM_FREEZE_TO_NORMAL;
}

void buf2nand_cmd_scheduler(b2n_manager_s *b2n)
{
    rvn_controller *ccp = b2n->ccp;
    qlm_blk_ftl_thread *t = &b2n->buf2nand_mgr_thread;
    rvn_log(dev_of(b2n), RVN_SCHDL, PL_LOG, "buf2nand_cmd_scheduler thread. \n");
    const long idle_ticks = linux_get_hz() / IDLE_WAIT_DIV > 0 ? linux_get_hz() / IDLE_WAIT_DIV : 1;
    while (!linux_kthread_should_stop()) {
        if (qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            if (!park_until_released(ccp, t)) {
                qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
                if (linux_kthread_should_stop())
                    break;
                qlmvdriver_do_exit((int)t->pid);
            }
            qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
        }
        if (qlm_atomic_read(&ccp->probe_sr) ||
            (ccp->pfp_mgr && pf_load_state(ccp->pfp_mgr) == BT_LOAD_VERSION_MISMATCH))
            break;
        if (qlm_atomic_read(&ccp->surprising_remove)) {
            // Nothing reaches a removed card; look again now and then.
            qlm_thread_wait_event_timeout(&b2n->thread_wait_queue, b2n_has_work, b2n, idle_ticks);
            qlm_atomic_set(&b2n->kick, 0);
            continue;
        }
        const xt_u64 now = qlm_gettimeus();
        b2n->time_us = now;
        if (b2n->cur_us && now - b2n->cur_us > SLOW_PASS_US && qlm_atomic_read(&b2n->kick))
            rvn_log(dev_of(b2n), RVN_SCHDL, PL_ACT, "buf2nand thread get cpu wait %d us cur %lld\n",
                    (int)(now - b2n->cur_us), (long long)now);
        qlm_atomic_set(&b2n->kick, 0);
        qlm_atomic_inc(&b2n->pass_seq);
        const xt_u8 progress = b2n_submit_task(b2n);
        const xt_u32 parked = (xt_u32)qlm_atomic_read(&b2n->parked_streams);
        for (xt_u8 s = 0; s < 3; s++)
            if (ccp->blk_ctrl && ccp->scheduler && !(parked & (1u << s)))
                pad_left_blk(b2n, s);
        publish_s0_slack(b2n);
        qlm_atomic_inc(&b2n->pass_seq);
        read_blk_wr_checker(b2n);
        const xt_u64 end = qlm_gettimeus();
        b2n->cur_us = end;
        if (end - now > SLOW_PASS_US)
            rvn_log(dev_of(b2n), RVN_SCHDL, PL_ACT, "buf2nand thread occupied %d us cur %lld\n", (int)(end - now),
                    (long long)end);
        if (end - now > TIME_STAT_PASS_US)
            rvn_dump_b2n_time_stat(dev_of(b2n));
        if (ccp->diag_mgr && __atomic_load_n(&ccp->diag_mgr->vu_print, __ATOMIC_ACQUIRE))
            // The log-print test takes the place of the idle sleep.
            vu_log_print(ccp->diag_mgr, VU_LOG_GAP_US);
        else if (progress || __atomic_load_n(&b2n->padding_flag, __ATOMIC_RELAXED))
            qlm_schedule();
        else if (b2n->die_rd_wd)
            // The lowered reads per die go back up at the next window.
            qlm_thread_wait_event_timeout(&b2n->thread_wait_queue, b2n_has_work, b2n, ticks_to_restore());
        else
            // Nothing can go on until a completion, a write or a new block
            // arrives: sleep until one wakes the thread, or a while passes
            // (a second while the whole drive naps: its end wakes this).
            qlm_thread_wait_event_timeout(&b2n->thread_wait_queue, b2n_has_work, b2n,
                                          ccp->scheduler && qlm_atomic_read(&ccp->scheduler->napping) ? HZ
                                                                                                       : idle_ticks);
    }
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "%s: Complete b2n_mgr->buf2nand_mgr_thread thread\n", __func__);
}

}  // namespace

int buf2nand_cmd_manager(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    b2n_manager_s *b2n = ccp->b2n_mgr;
    linux_wake_up_interruptible(&b2n->buf2nand_mgr_thread.wait);
    rvn_log(ccp->rvn_devID, RVN_B2N, PL_LOG, "init buf2nand_cmd_manager\n");
    init_b2n_manager(b2n);
    buf2nand_cmd_scheduler(b2n);
    return 0;
}

void b2n_fill_program_cmd(block_ctrl *bcp, rvn_app_cmd_new *slot, xt_u16 fid, xt_u64 pba, xt_u8 bd_pl, xt_u8 kind,
                          xt_u16 stream, xt_u8 parity_mode, xt_u16 blk_idx, xt_u32 n)
{
    slot->rw.opcode = qlm_cmd_buf2nand;
    slot->rw.command_id = fid;
    slot->rw.length = 1;
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.b2n.bd_pl = bd_pl;
    slot->rw.extctr.b2n.stream = stream;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.b2n.pba = remap_xlat(bcp, pba) & 0xFFFFFFFFFFull;
    slot->rw.slba.b2n.dp = kind & 3;
    slot->rw.slba.b2n.slc = stream == RVN_SYS_STREAM ? 1 : 0;
    slot->rw.slba.b2n.parity_mode = parity_mode;
    app_cmd_ctrl *ac = &slot->app_ctrl;
    ac->stream = stream;
    ac->lba = ~0ull;
    ac->length = 1;
    ac->b2n.sw_pba = pba;
    ac->b2n.blkid = blk_idx;
    ac->b2n.b2n_zs = (xt_u8)n;
    if (stream == 0)
        b2n_stat_record(bcp, slot->rw.slba.b2n.pba, pba, n);
}

void suspend_b2n(b2n_manager_s *b2n) { b2n_park_streams(b2n, (1u << B2N_NUM_STREAMS) - 1, B2N_SHUTDOWN); }

void b2n_park_streams(b2n_manager_s *b2n, xt_u32 mask, xt_u16 st)
{
    rvn_controller *ccp = b2n->ccp;
    qlm_atomic_or((xt_32)mask, &b2n->parked_streams);
    // A pass that began before the mark may still be stepping these
    // streams: it would write its next state over ours and could post one
    // more program. Wait for it to end; every later pass skips them.
    const xt_32 seq = qlm_atomic_read(&b2n->pass_seq);
    if (seq & 1) {
        const xt_u64 start = qlm_gettimeus();
        while (qlm_atomic_read(&b2n->pass_seq) == seq && !down(b2n) &&
               qlm_atomic_read(&b2n->buf2nand_mgr_thread.state) == QLM_THRD_RUNNING) {
            if (qlm_gettimeus() - start > PARK_WAIT_US) {
                rvn_log(dev_of(b2n), RVN_B2N, PL_ERR, "%s: pass of buf2nand thread does not end, streams %xh\n",
                        __func__, mask);
                B2N_ASSERT(b2n);
                break;
            }
            qlm_usleep(PARK_POLL_US);
        }
    }
    for (xt_u16 s = 0; s < B2N_NUM_STREAMS; s++)
        if (mask & (1u << s))
            b2n_set_status(&b2n->act_b2n_list[s], st);
    if (ccp->scheduler)
        linux_wake_up_interruptible(&ccp->scheduler->scheduler_thread.wait);
}

void b2n_release_streams(b2n_manager_s *b2n, xt_u32 mask, xt_u16 st)
{
    for (xt_u16 s = 0; s < B2N_NUM_STREAMS; s++)
        if (mask & (1u << s))
            b2n_set_status(&b2n->act_b2n_list[s], st);
    qlm_atomic_and(~(xt_32)mask, &b2n->parked_streams);
    b2n_wake(b2n);
}

// ---------------------------------------------------------------------------
// Queue predicates
// ---------------------------------------------------------------------------

xt_u8 is_rwcmdq_empty(b2n_manager_s *b2n, xt_u16 stream, xt_u16 op_code)
{
    rvn_controller *ccp = b2n->ccp;
    xt_u32 base = QLM_HWQ_INVALID, n = 0;
    if (op_code == 2)
        base = get_rd_qid(b2n, stream, &n);
    else if (op_code == 1)
        base = get_wr_qid(b2n, stream, 0, &n);
    else if (op_code == qlm_cmd_buf2nand)
        base = get_wr_qid(b2n, stream, 1, &n);
    else if (op_code == 0xF9) {
        base = QLM_HWQ_S6_WRITE;
        n = 1;
    } else
        return 1;
    if (base == QLM_HWQ_INVALID)
        return 1;
    for (xt_u32 i = 0; i < n; i++) {
        qlm_app_queue *q = fm_app_queue(ccp, base + i);
        if (q && fm_count(&q->appq_pending_commands[1]))
            return 0;
    }
    return 1;
}

xt_u8 all_nvmeq_empty(b2n_manager_s *b2n)
{
    rvn_controller *ccp = b2n->ccp;
    for (xt_u32 qid : {(xt_u32)QLM_HWQ_FLUSH, (xt_u32)QLM_HWQ_ERASE}) {
        qlm_app_queue *q = fm_app_queue(ccp, qid);
        if (q && qlm_atomic_read(&q->acmd_otd))
            return 0;
    }
    for (xt_u16 s = 0; s < B2N_NUM_STREAMS; s++)
        if (!is_rwcmdq_empty(b2n, s, 2) || !is_rwcmdq_empty(b2n, s, 1))
            return 0;
    return 1;
}

xt_u8 cmp_b2nq_empty(b2n_manager_s *b2n, xt_u8 stream) { return is_rwcmdq_empty(b2n, stream, qlm_cmd_buf2nand); }

xt_u8 all_cmp_b2nq_empty(b2n_manager_s *b2n)
{
    return cmp_b2nq_empty(b2n, 0) && cmp_b2nq_empty(b2n, 1) && cmp_b2nq_empty(b2n, 2);
}

xt_u8 cmp_wrq_empty(b2n_manager_s *, xt_u8) { return 1; }

// ---------------------------------------------------------------------------
// Active blocks
// ---------------------------------------------------------------------------

qlm_active_blk *get_act_blk(b2n_manager_s *b2n, xt_u8 stream, xt_u16 blk_id, xt_u8 act_flag)
{
    if (!b2n || stream >= B2N_NUM_STREAMS)
        return nullptr;
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    qlm_blk_fifo *bf = fifo_of(b2n);
    xt_u16 wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
    if (wid == B2N_NO_WID) {
        qlm_smp_mb();
        wid = __atomic_load_n(&c->active_wid, __ATOMIC_ACQUIRE);
        if (wid == B2N_NO_WID)
            return nullptr;
    }
    wid &= 7;
    xt_u16 idx = __atomic_load_n(&c->block_idx[wid], __ATOMIC_ACQUIRE);
    qlm_active_blk *cur = idx < RVN_ACT_BLK_SLOTS ? &bf->blk_list[idx] : nullptr;
    if (act_flag || (cur && cur->blk_id == blk_id))
        return cur;
    for (int i = 1; i < B2N_RING; i++) {
        const xt_u16 e = __atomic_load_n(&c->block_idx[(wid + B2N_RING - i) & 7], __ATOMIC_ACQUIRE);
        if (e == 0xFFFF)
            break;
        if (e < RVN_ACT_BLK_SLOTS && bf->blk_list[e].blk_id == blk_id)
            return &bf->blk_list[e];
    }
    return nullptr;
}

xt_u32 rvn_get_act_blk(xt_u8 drive, xt_u16 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl)
        return 0xFFFFFFFFu;
    const qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, (xt_u8)stream, 0, 1);
    return a ? a->blk_id : 0xFFFFFFFFu;
}

xt_u16 get_lst_open_blk_id(b2n_manager_s *b2n, xt_u8 stream, xt_u8 indx_flag)
{
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    const xt_u16 wid = c->active_wid;
    if (wid == B2N_NO_WID || !c->block_act_flag[wid & 7])
        return 0xFFFF;
    qlm_blk_fifo *bf = fifo_of(b2n);
    xt_u16 idx = c->block_idx[wid & 7];
    if (idx >= RVN_ACT_BLK_SLOTS)
        return 0xFFFF;
    const qlm_active_blk *a = &bf->blk_list[idx];
    xt_u16 blk = a->blk_id;
    rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "stream %d, open blk_id %d, cp_cpl_sz %llxhucp_cpl %llxh, status %d\n", stream,
            blk, (unsigned long long)slot_count(&a->cp_cpl_sz), (unsigned long long)slot_count(&a->ucp_cpl_sz),
            a->status);
    const bool data = stream <= 2 || stream == 7;
    const bool empty = data ? slot_count(&a->cp_cpl_sz) == 0 : slot_count(&a->ucp_cpl_sz) == 0;
    if (empty) {
        const xt_u16 pw = (wid + B2N_RING - 1) & 7;
        if (c->block_act_flag[pw] && c->block_idx[pw] < RVN_ACT_BLK_SLOTS) {
            idx = c->block_idx[pw];
            blk = bf->blk_list[idx].blk_id;
        } else {
            idx = 0xFFFF;
            blk = 0xFFFF;
        }
    } else if (!data) {
        rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "stream %d, open blk_id %d, ucp_cpl %llxh, status %d\n", stream, blk,
                (unsigned long long)a->ucp_cpl_sz, a->status);
        if (a->status == 0)
            blk = 0xFFFF;
    }
    rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "stream %d, open blk_id %d\n", stream, blk);
    return indx_flag ? idx : blk;
}

xt_u8 empty_open_fifo(b2n_manager_s *b2n, xt_u16 stream)
{
    xt_u16 q;
    if (stream <= 2)
        q = stream + OPEN_BLK_FIFO_BASE;
    else if (stream == RVN_SYS_STREAM)
        q = OPEN_SYS_BLK_FIFO;
    else
        return 1;
    if (q >= RVN_ACT_BLK_QUEUES)
        linux_bug();
    return blk_que_count(&fifo_of(b2n)->blk_que[q]) == 0;
}

xt_u8 act_blk_full(b2n_manager_s *b2n, xt_u16 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 0;
    }
    return addr_sblock(&bcp_of(b2n)->geo, a->append_PBA) != a->blk_id;
}

xt_u8 last_meta_log_pg(b2n_manager_s *b2n, xt_u8 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 1;
    }
    return a->s_ucp_sz + a->s_cp_sz <= a->booked_sz;
}

xt_u8 spare_check(b2n_manager_s *b2n, xt_u8 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 1;
    }
    block_ctrl *bcp = bcp_of(b2n);
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Also asked by a stream change on its caller's thread: the sizes the
    // buffer-to-NAND thread moves on are read whole.
    const xt_u64 A = slot_count(&a->append_PBA);
    const xt_u64 booked = slot_count(&a->booked_sz);
    const xt_u32 grp = (xt_u32)((A >> (cf->sw_off_ce + 1)) & ((1ull << (cf->sw_off_pg - cf->sw_off_ce - 1)) - 1));
    const xt_u64 next_gp =
        (xt_u64)get_parity_size(bcp, a->blk_id, (xt_u8)grp) * (1 + page_pg_type(bcp, addr_page(&bcp->geo, A)));
    const xt_u64 spare = slot_count(&a->size_spare_padding);
    const xt_u64 booked_bytes = (booked + next_gp) * B2N_UNIT_BYTES;
    const xt_u64 used = slot_count(&a->cp_cpl_sz) + spare;
    const xt_u64 D = booked_bytes > used ? (booked_bytes - used) / 64 : 0;
    const xt_u64 wr = slot_count(&a->num_wr_cmpl);
    const xt_u64 Y = slot_count(&a->num_app_cmpl) + wr - slot_count(&a->num_wr_app_cmpl) + D + ((D + wr) >> 8);
    const xt_u64 max_ml_4k = (Y * 16) / 4096 + 1;
    const xt_u64 total_ml_4k = max_ml_4k + (slot_count(&a->cmpl_data_len) >> 12) + FOOTER_UNITS + 1;
    const xt_64 aval_sp = (xt_64)a->total_sblk_sz - (xt_64)booked - (xt_64)next_gp;
    if (total_ml_4k <= ML_SWITCH_LIMIT && aval_sp >= (xt_64)total_ml_4k)
        return 1;
    const xt_u32 b2n_cnt = __atomic_load_n(&a->b2n_cnt, __ATOMIC_RELAXED);
    rvn_log(dev_of(b2n), RVN_B2N, PL_LOG,
            "%s start to switch block:  max_ml_4k %lld, comp_len %lld B, comp_len_4k %lld, b2n_cnt %d, foot_len %lld B, "
            "foot_len_4k %lld, total_ml_4k %lld, aval_sp %lld\n",
            __func__, (long long)max_ml_4k, (long long)slot_count(&a->cmpl_data_len),
            (long long)((slot_count(&a->cmpl_data_len) >> 12) + 1),
            b2n_cnt, (long long)((b2n_cnt + 31) * 16ull), (long long)FOOTER_UNITS, (long long)total_ml_4k,
            (long long)aval_sp);
    rvn_log(dev_of(b2n), RVN_B2N, PL_LOG, "%s: total_sblk_sz %lld, booked_sz %lld, next_gp %lld\n", __func__,
            (long long)a->total_sblk_sz, (long long)booked, (long long)next_gp);
    return 0;
}

namespace {

// Takes record `k` off the stream's left blocks, keeping the rest in order.
void drop_left_blk(b2n_left_blks &q, xt_u32 k)
{
    for (xt_u32 i = k + 1; i < q.n; i++)
        q.blk[i - 1] = q.blk[i];
    q.n--;
}

// The stream has posted nothing in its next block yet: its last posted unit
// is the last one it booked in the block it leaves. The blocks it left
// before stay noted until they are padded or programmed.
void note_left_blk(b2n_manager_s *b2n, xt_u8 stream, xt_u16 idx, const qlm_active_blk *a)
{
    b2n_left_blks &q = b2n->left_blk[stream];
    const xt_u64 last = b2n->ccp->flash_mgr->flush_stream.b2n_fpba[stream];
    if (idx >= RVN_ACT_BLK_SLOTS || !last || addr_sblock(&bcp_of(b2n)->geo, last) != a->blk_id)
        return;
    // A slot that held an earlier left block holds this one now.
    for (xt_u32 k = 0; k < q.n;)
        if (q.blk[k].slot == idx)
            drop_left_blk(q, k);
        else
            k++;
    if (q.n == B2N_LEFT_BLKS) {
        // The stream waits for its map logs long before this: an older block
        // is forgotten only here, and said so.
        rvn_log(dev_of(b2n), RVN_B2N, PL_ERR, "%s: stream %d has %d left blocks, blk %d no longer padded\n", __func__,
                stream, (int)q.n, q.blk[0].blk_id);
        drop_left_blk(q, 0);
    }
    b2n_left_blk &l = q.blk[q.n++];
    l.blk_id = a->blk_id;
    l.last_pba = last;
    l.outstanding = (xt_u32)qlm_atomic_read(&a->bf2nand_outstanding);
    l.placed = slot_count(&a->num_wr_app_cmpl);
    l.since_us = b2n->time_us;
    l.slot = idx;
}

// Pads the units a stopped data stream left booked in the blocks it switched
// away from: a flush at a block's last posted unit pads and programs every
// group of that block up to it, while the units already posted in the
// stream's later blocks stay for its later data. The card pads a stream's
// posted units in the order they were posted, and takes one flush of a
// stream at a time: the oldest block goes first, the next on a later pass.
void pad_left_blk(b2n_manager_s *b2n, xt_u8 stream)
{
    b2n_left_blks &q = b2n->left_blk[stream];
    rvn_controller *ccp = b2n->ccp;
    block_ctrl *bcp = bcp_of(b2n);
    // Blocks programmed meanwhile (or their slots reused) are done with;
    // progress on the others puts their padding off.
    for (xt_u32 k = 0; k < q.n;) {
        b2n_left_blk &l = q.blk[k];
        const qlm_active_blk *a = &fifo_of(b2n)->blk_list[l.slot];
        const xt_u32 otd = (xt_u32)qlm_atomic_read(&a->bf2nand_outstanding);
        if (a->blk_id != l.blk_id || a->status < BS_ACTIVE_BLOCK || a->status > BS_SEALED_BLOCK_TO_BE || !otd) {
            drop_left_blk(q, k);
            continue;
        }
        const xt_u64 placed = slot_count(&a->num_wr_app_cmpl);
        if (otd != l.outstanding || placed != l.placed) {
            l.outstanding = otd;
            l.placed = placed;
            l.since_us = b2n->time_us;
        }
        k++;
    }
    if (!q.n)
        return;
    const b2n_left_blk &l = q.blk[0];
    const qlm_active_blk *a = &fifo_of(b2n)->blk_list[l.slot];
    // A block that holds no data yet is left for the stream's later data:
    // padded empty, nothing would ever ask for its map log, which its
    // map-log stream waits for before it takes any later block's.
    rvn_scheduler *sch = ccp->scheduler;
    if (!l.placed || b2n->time_us - l.since_us < LEFT_BLK_IDLE_US ||
        fm_flush_pending(&ccp->flash_mgr->flush_stream, stream) || sched_system_state(sch) != STS_RUN ||
        qlm_atomic_read(&sch->se_in_progress) || bcp->block_manager.pf_data_movement || qlm_atomic_read(&a->prog_error))
        return;
    rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "%s: stream %d stopped, pads blk %d up to %llxh, %d programs outstanding\n",
            __func__, stream, l.blk_id, (unsigned long long)l.last_pba, (int)l.outstanding);
    if (!data_stream_flush(b2n, stream, get_parity_pba(bcp, l.last_pba, stream), l.last_pba))
        drop_left_blk(q, 0);
}

}  // namespace

xt_u8 blk_switch_check(b2n_manager_s *b2n, xt_u16 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 0;
    }
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    block_ctrl *bcp = bcp_of(b2n);
    const xt_u8 dev = dev_of(b2n);
    b2n_set_status(c, B2N_CHECK);
    b2n->b2n_step[stream] = 35;
    if (stream <= 2) {
        const xt_u8 room = spare_check(b2n, (xt_u8)stream);
        const xt_32 prog_er = qlm_atomic_read(&a->prog_error);
        // The error handling (scheduler) and the read-disturb check set these
        // marks while this thread runs.
        const xt_u8 retention = __atomic_load_n(&a->erase_retention, __ATOMIC_ACQUIRE);
        const xt_u8 rd_distb = __atomic_load_n(&a->rd_distb_in, __ATOMIC_ACQUIRE);
        if (room && !(prog_er && !retention) && !rd_distb && !a->pf_ml_flush)
            return 0;
        rvn_log(dev, RVN_B2N, PL_ACT, "%s: spare_check %d, prog_er %d, erase_retetnion %d, rd_dis %d, pf_ml_flush %d\n",
                __func__, room, prog_er, retention, rd_distb, a->pf_ml_flush);
        if (!a->pf_ml_flush) {
            __atomic_store_n(&a->ml_app_PBA, a->append_PBA, __ATOMIC_RELAXED);
            __atomic_store_n(&a->s_cp_sz, __atomic_load_n(&a->booked_sz, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
        }
        b2n_set_status(c, B2N_IDLE);
        BLOCK_MANAGER *bm = &bcp->block_manager;
        const xt_u32 m = (bm->pf_data_movement ? bm->pf_data_movement_stream : stream) + 3;
        const xt_u16 idx = c->block_idx[c->active_wid & 7];
        __atomic_store_n(&a->stream, (xt_u8)m, __ATOMIC_RELEASE);
        // The block FTL's metadata flusher asks which block each map-log
        // stream takes next (rvn_ml_next_blk): the queue changes under the
        // list lock it looks under.
        unsigned long qfl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &qfl);
        const int pushed = fifo_push(&b2n->active_blk_Fifo[m], idx);
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, qfl);
        if (!pushed && log_due(&ml_init_log_ms[m]))
            rvn_log(255, RVN_ACT, PL_ERR, "fifo full when push cnt %d size %d\n", b2n->active_blk_Fifo[m].m_cnt,
                    b2n->active_blk_Fifo[m].m_size);
        if (stream == 2)
            __atomic_store_n(&bm->wl_peh_switched, 1u, __ATOMIC_RELAXED);   // the wear leveller reads it
        note_left_blk(b2n, (xt_u8)stream, idx, a);
        const xt_u32 ds = m - 3;
        const xt_32 P = qlm_atomic_inc_return(&b2n->act_b2n_list[ds].supd_mpl_cnt);
        const xt_32 L = P > bm_count_read(&bm->prog_error_blk_cnt[stream]) ? 2 : b2n->max_otd_mplog_blk[stream];
        if (P >= L)
            b2n_set_status(c, B2N_WAIT_ML);
        rvn_log(dev, RVN_B2N, PL_ACT,
                "%s, push block %d blk_idx %d to meta q %d, stream %d, prgEr %d, pend ml blk %d, prog_er_blk_cnt %d, "
                "max_otd_mplog_blk %d, next status %d, ml_app_PBA %llxh\n",
                __func__, a->blk_id, idx, c->qid, stream, prog_er, P, bm_count_read(&bm->prog_error_blk_cnt[stream]),
                b2n->max_otd_mplog_blk[stream], b2n_status(c), (unsigned long long)a->ml_app_PBA);
        return 1;
    }
    if (stream >= 3 && stream <= 5) {
        b2n->b2n_step[stream] = 36;
        if (!c->padding_flg) {
            b2n->b2n_step[stream] = 37;
            if (__atomic_load_n(&a->ml_cmpl, __ATOMIC_ACQUIRE) && last_meta_log_pg(b2n, (xt_u8)stream)) {
                rvn_log(dev, RVN_B2N, PL_LOG,
                        "%s receive last map log writestream %d, blk id %d, data app %llxh, book_sz %llxh, app cmd cnt "
                        "0x%llxh\n",
                        __func__, stream, a->blk_id, (unsigned long long)(a->s_ucp_sz + a->s_cp_sz),
                        (unsigned long long)a->booked_sz, (unsigned long long)a->num_app_cmpl);
                check_ml_padding(b2n, (xt_u8)stream);
                b2n_set_status(c, c->padding_flg ? B2N_ML_PADDING : B2N_STOPPED);
                return 1;
            }
            if (addr_sblock(&bcp->geo, a->append_PBA) == a->blk_id)
                return 0;
            rvn_log(dev, RVN_B2N, PL_LOG, "%s last parity group: blk id %d, data app %llxh, book_sz %llxh, padding flag %d\n",
                    __func__, a->blk_id,
                    // The map-log stream's writers add to these whole.
                    (unsigned long long)(__atomic_load_n(&a->s_ucp_sz, __ATOMIC_RELAXED) +
                                         __atomic_load_n(&a->s_cp_sz, __ATOMIC_RELAXED)),
                    (unsigned long long)__atomic_load_n(&a->booked_sz, __ATOMIC_RELAXED), c->padding_flg);
            return 1;
        }
        b2n->b2n_step[stream] = 38;
        if (c->padding_prg_cnt)
            return 0;
        b2n_set_status(c, B2N_ML_PADDING);
        return 1;
    }
    if (!act_blk_full(b2n, stream))
        return 0;
    // Other threads find the slot finished by its status (slot_finished).
    __atomic_store_n(&a->status, (xt_u8)BS_SEALED_BLOCK, __ATOMIC_RELEASE);
    __atomic_store_n(&a->lst_val_PBA, get_last_pba(bcp, a->blk_id), __ATOMIC_RELAXED);
    b2n_set_status(c, B2N_IDLE);
    // The write completions still add to the completed count.
    const xt_u64 ucp_cpl = slot_count(&a->ucp_cpl_sz);
    if (a->total_sblk_sz < a->s_cp_sz + ucp_cpl) {
        rvn_log(dev, RVN_SYS, PL_ERR, "total_sblk_sz %d cp_sz %d cpl_sz %d\n", (int)a->total_sblk_sz, (int)a->s_cp_sz,
                (int)ucp_cpl);
        B2N_ASSERT(b2n);
    }
    rvn_log(dev, RVN_B2N, PL_LOG, "end of map block %d, pba %x\n", a->blk_id, (xt_u32)a->append_PBA);
    return 1;
}

namespace {
// The first unit at or after pba on a die of superblock B with a good plane,
// or the next superblock's first unit when the block has none left.
// Stored whole: a checkpoint copies the slot and the superblock table while
// this thread moves the append point.
void set_append(b2n_manager_s *b2n, qlm_active_blk *a, xt_u64 pba)
{
    __atomic_store_n(&a->append_PBA, pba, __ATOMIC_RELAXED);
    __atomic_store_n(&bcp_of(b2n)->block_manager.blockTable[a->blk_id].append_PBA, (xt_u64)(xt_u32)pba, __ATOMIC_RELAXED);
}

xt_u64 past_bad_dies(const block_ctrl *bcp, xt_u32 B, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    for (xt_u32 i = (xt_u32)((pba >> cf->sw_off_ch) & 31);
         i < 32 && addr_sblock(g, pba) == B && get_vbd_pl_mask(bcp, pba) == g->blk_all_bad_flags; i++) {
        pba += 1ull << cf->sw_off_ch;
        if (addr_page(g, pba) >= cf->num_pg || addr_sblock(g, pba) != B)
            return first_pba_of(bcp, B + 1);
    }
    return pba;
}
}  // namespace

void check_ml_padding(b2n_manager_s *b2n, xt_u8 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return;
    }
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    block_ctrl *bcp = bcp_of(b2n);
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 B = a->blk_id;
    if (a->booked_sz < a->s_ucp_sz + a->s_cp_sz)
        B2N_ASSERT(b2n);
    const bool full = addr_sblock(g, a->append_PBA) != B;
    if (!full && get_vbd_pl_mask(bcp, a->append_PBA) == g->blk_all_bad_flags) {
        set_append(b2n, a, past_bad_dies(bcp, B, a->append_PBA));
    }
    xt_u64 target;
    if (addr_sblock(g, a->append_PBA) != B) {
        target = first_pba_of(bcp, B + 1);
    } else if (qlm_atomic_read(&a->prog_error)) {
        target = a->append_PBA;
    } else {
        const xt_u32 k = __atomic_load_n(&a->rd_distb_in, __ATOMIC_ACQUIRE) ? ML_PAD_PAGES_RD : (cf->nand_type == 5 ? ML_PAD_PAGES_T5 : ML_PAD_PAGES);
        xt_u32 page = addr_page(g, a->append_PBA) + k;
        if (page < cf->num_pg) {
            xt_u32 ds = 0, dl = 0;
            page_feat(bcp, page, &ds, &dl);
            if (ds)
                page += 1 + dl;
        }
        if (page >= cf->num_pg) {
            target = first_pba_of(bcp, B + 1);
        } else {
            target = first_pba_of(bcp, B) | ((xt_u64)page << cf->sw_off_pg);
            for (xt_u32 d = 0; d < g->num_blk_entrity; d++) {
                const xt_u64 p0 = first_pba_of(bcp, B) | ((xt_u64)d << cf->sw_off_ch);
                if (get_vbd_pl_mask(bcp, p0) != g->blk_all_bad_flags)
                    break;
                rvn_log(dev_of(b2n), RVN_SCHDL, PL_LOG, "%s, sw PBA %llxh, bd_pl_mask %xh\n", __func__,
                        (unsigned long long)target, get_vbd_pl_mask(bcp, p0));
                target += 1ull << cf->sw_off_ch;
            }
        }
    }
    c->padding_pba = target;
    // Data space left behind the target and behind the append point, each
    // from the first good unit of its die.
    const auto space_from = [&](xt_u64 pba) -> xt_u32 {
        if (addr_sblock(g, pba) != B)
            return 0;
        const xt_u64 v = get_first_valid_pba_stripe(bcp, pba);
        return get_data_space(bcp, v == 0xFFFFFFFF ? pba : v);
    };
    const xt_u32 sp1 = space_from(target);
    const xt_u32 sp0 = space_from(a->append_PBA);
    rvn_log(dev_of(b2n), RVN_B2N, PL_ACT,
            "valid_pd_pba %llxh, append_PBA %llxh, pba0 %llxh, sp0 %llxh, blk_id %d, bd_pl_mask %d, pba_offset %xh\n",
            (unsigned long long)target, (unsigned long long)a->append_PBA,
            (unsigned long long)(a->append_PBA & ~((1ull << cf->sw_off_ch) - 1)), (unsigned long long)sp0, B,
            full ? 0 : get_vbd_pl_mask(bcp, a->append_PBA), (xt_u32)(a->append_PBA & ((1ull << cf->sw_off_ch) - 1)));
    b2n_set_pad_prg(c, target != a->append_PBA ? 1 : 0);
    if (b2n_se_stop(c)) {
        c->padding_flg = 0;
        b2n_set_pad_prg(c, 0);
        b2n_set_pad_wr(c, 0);
        return;
    }
    // Padding fills the block's data space up to the target: what the
    // programs up to there hold (parity units hold none) less what the data
    // stream and the map log wrote. More than that would spill into the
    // stream's next block.
    const xt_u32 written = (xt_u32)(a->s_cp_sz + a->s_ucp_sz);
    const xt_u32 room = bcp->block_manager.blockTable[B].total_aval_len - sp1;
    if (written > room) {
        rvn_log(dev_of(b2n), RVN_SYS, PL_ERR, "blk %d written %xh beyond padding target %llxh (room %xh)\n", B, written,
                (unsigned long long)target, room);
        B2N_ASSERT(b2n);
    }
    b2n_set_pad_wr(c, written > room ? 0 : room - written);
    c->padding_flg = 1;
    __atomic_store_n(&a->padding_flg, (xt_u8)1, __ATOMIC_RELAXED);   // the checkpoint copies the slot live
    rvn_log(
        dev_of(b2n), RVN_B2N, PL_ACT,
        "%s padding blk %d, app pba %llxh, final pba %llxh Vapp pba %llxh, b2n pad %d, pd sz %d, loc off_sz %d, sp0 "
        "%xh, sp1 %xh, cal2 %d,lst_val_PBA %llxh, ucmp_sz %ld, act_blk->s_ucp_sz %ld\n",
        __func__, B, (unsigned long long)a->append_PBA, (unsigned long long)target, (unsigned long long)a->append_PBA,
        c->padding_prg_cnt, c->padding_wr_cnt, sp0 - sp1, sp0, sp1, (int)(sp0 - sp1),
        (unsigned long long)__atomic_load_n(&a->lst_val_PBA, __ATOMIC_RELAXED), (long)a->s_ucp_sz, (long)a->s_ucp_sz);
}

void update_padding_size(b2n_manager_s *b2n, xt_u8 stream, xt_u16 blk_id, xt_u64 padding_len, xt_u32 hd_off)
{
    qlm_active_blk *a = get_act_blk(b2n, stream, blk_id, 0);
    if (!a) {
        rvn_log(dev_of(b2n), RVN_SCHDL, PL_ACT, "%s act blk is null", __func__);
        return;
    }
    rvn_log(dev_of(b2n), RVN_SCHDL, PL_ACT,
            "%s Padding, hot sblock %d, stream %d, pd len %llxh, hd off %d, spare space %lld, otd flush b2n %d\n",
            __func__, blk_id, stream, (unsigned long long)padding_len, hd_off, (long long)slot_count(&a->size_spare_padding),
            stream < FM_FLUSH_STREAMS ? qlm_atomic_read(&b2n->ccp->flash_mgr->flush_stream.flush_cmd_cnt[stream]) : 0);
    // The padding completes the partial unit the committed data ends in:
    // those head bytes are data already counted, not padding.
    __atomic_add_fetch(&a->size_spare_padding, padding_len - hd_off, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Map-log streams and counting
// ---------------------------------------------------------------------------

xt_u8 is_mlog_stream(b2n_manager_s *, xt_u32 stream) { return stream >= 3 && stream <= 5; }

void inc_app_wr_num(b2n_manager_s *b2n, xt_u8 stream, xt_u16 len)
{
    qlm_atomic64_add(len, &b2n->act_b2n_list[stream].s_app_cmd);
}

void inc_ml_cnt(b2n_manager_s *b2n, xt_u8 stream, xt_u16 len)
{
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "%s: act_blk is NULL! stream %d, surprising_remove %d\n ", __func__, stream,
                qlm_atomic_read(&b2n->ccp->surprising_remove));
        return;
    }
    __atomic_add_fetch(&a->s_ucp_sz, (xt_u64)len, __ATOMIC_SEQ_CST);
}

qlmError last_ml_write(b2n_manager_s *b2n, xt_u8 stream)
{
    qlm_atomic_set(&b2n->act_b2n_list[stream].ml_flag, 1);
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return ERROR_ASSERT;
    }
    if (a->total_sblk_sz < a->s_ucp_sz + a->s_cp_sz) {
        rvn_log(dev_of(b2n), RVN_SYS, PL_ERR, "stream %d ucp_sz %d cp_sz %d\n", stream, (int)a->s_ucp_sz,
                (int)a->s_cp_sz);
        B2N_ASSERT(b2n);
    }
    return NO_ERROR;
}

xt_u8 ml_blk_closed(b2n_manager_s *b2n, xt_u8 stream, const qlm_active_blk *a)
{
    if (!b2n || !a || !is_mlog_stream(b2n, stream))
        return 1;
    switch (__atomic_load_n(&a->status, __ATOMIC_ACQUIRE)) {
    case BS_FREE_BLOCK:
    case BS_SEALED_BLOCK:
    case BS_DEALLOCATED_BLOCK:
    case BS_DATA_LOSS_BLOCK:
        return 1;
    default:
        break;
    }
    if (__atomic_load_n(&a->ml_cmpl, __ATOMIC_ACQUIRE))
        return 1;
    // The stream marks the last write before submitting it and the slot
    // after: a write checked in between is refused all the same.
    const b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    return qlm_atomic_read(&c->ml_flag) && __atomic_load_n(&c->ml_blkid, __ATOMIC_ACQUIRE) == a->blk_id;
}

xt_u8 maplog_update_ready(b2n_manager_s *b2n, xt_u8 stream)
{
    if (stream >= B2N_MLOG_REBUILD_STREAMS)
        return 1;
    const xt_u32 idx = cur_slot_idx(&b2n->act_b2n_list[stream]);
    const xt_u32 cur = idx < RVN_ACT_BLK_SLOTS ? fifo_of(b2n)->blk_list[idx].blk_id : 0xFFFFFFFFu;
    if (cur != b2n->mlog_rebuild_blk[stream])
        return 1;
    rvn_log(dev_of(b2n), RVN_B2N, PL_LOG, "%s: stream %d, curr b2n blk %d, PF maplog rebuild blk %d, pf_malog_cal_ready %d\n",
            __func__, stream, cur, b2n->mlog_rebuild_blk[stream], qlm_atomic_read(&b2n->pf_malog_cal_ready[stream]));
    return qlm_atomic_read(&b2n->pf_malog_cal_ready[stream]) != 0;
}

xt_u32 rvn_cur_valid_b2n(xt_u8 drive, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    if (!ccp || !ccp->blk_ctrl)
        return 0;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 blk = addr_sblock(g, pba);
    if (blk >= cf->num_blk)
        return 0;
    const xt_u32 c = (xt_u32)((pba >> cf->sw_off_ch) & g->blk_entrity_mask);
    const xt_u32 p = addr_page(g, pba);
    // Good die entities of the block (parity positions skipped), and those
    // before the PBA's.
    xt_u32 k = 0, j = 0;
    for (xt_u32 e = 0; e < g->num_blk_entrity; e++) {
        const xt_u64 pe = (pba & ~((xt_u64)g->blk_entrity_mask << cf->sw_off_ch)) | ((xt_u64)e << cf->sw_off_ch);
        if ((e & 31) == 31 || (get_vbd_pl_mask(bcp, pe) & 0xF) == (g->blk_all_bad_flags & 0xF))
            continue;
        k++;
        if (e < c)
            j++;
    }
    const xt_u32 stream = bcp->block_manager.blockTable ? bcp->block_manager.blockTable[blk].stream : RVN_SYS_STREAM;
    const bool user = stream != RVN_SYS_STREAM;
    xt_u32 n = j + p * k;
    if (cf->nand_type == 5) {
        if (user) {
            switch (page_pg_type(bcp, p)) {
            case 0: n = j + p * k; break;
            case 1: n = 2 * j + p * k; break;
            case 2: n = k * (p - 1) + 1 + 2 * j; break;
            case 3: n = 3 * j + p * k; break;
            case 4: n = k * (p - 2) + 3 * j + 2; break;
            case 5: n = k * (p - 1) + 1 + 3 * j; break;
            default: n = 0; break;
            }
        }
    } else if (user) {
        page_feature f{};
        get_page_feature(bcp, p, &f);
        if (f.prog_pass) {
            const xt_u32 u = (xt_u32)f.del_str_page;
            n = u + k * (p - u) + j * (f.prog_pass == 1 ? 2 : 3);
        }
    }
    rvn_log(drive, RVN_B2N, PL_ACT, "%s: sblock %d stream %d app pba 0x%xh, page %d, k %d, j %d, b2n_num %d\n", __func__,
            blk, stream, (xt_u32)pba, p, k, j, n);
    return n;
}

void pf_maplog_update_stream(xt_u32 drive, open_blk_ml_update *rec, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl((xt_u8)drive);
    if (!ccp || !ccp->b2n_mgr || !rec || stream >= B2N_NUM_STREAMS)
        return;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    b2n->ml_update[stream] = *rec;
    if (rec->blk_id != 0xFFFF) {
        qlm_blk_fifo *bf = fifo_of(b2n);
        for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
            if (bf->blk_list[i].blk_id == rec->blk_id) {
                bf->blk_list[i].num_app_cmpl = rec->maplog_len / 16;
                bf->blk_list[i].cmpl_data_len = rec->cmpl_data_len;
                break;
            }
    }
    const BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    if (!(stream == 0 && bm->pf_data_movement))
        qlm_atomic_set(&b2n->pf_malog_cal_ready[stream], 1);
    rvn_log(ccp->rvn_devID, RVN_B2N, PL_ACT, "%s: stream is %d, pf_data_movement %d, pf_malog_cal_ready %d\n", __func__,
            stream, bm->pf_data_movement, qlm_atomic_read(&b2n->pf_malog_cal_ready[stream]));
    b2n_wake(b2n);
}

void pf_data_movement_update_stream(xt_u32 drive, xt_u32 first_stream)
{
    rvn_controller *ccp = rvn_get_ctrl((xt_u8)drive);
    if (!ccp || !ccp->b2n_mgr)
        return;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    rvn_log(ccp->rvn_devID, RVN_B2N, PL_ACT, "%s: pf_malog_cal_ready %d\n", __func__,
            qlm_atomic_read(&b2n->pf_malog_cal_ready[0]));
    ccp->blk_ctrl->block_manager.pf_data_movement_stream = (xt_u8)first_stream;
    qlm_atomic_set(&b2n->pf_malog_cal_ready[0], 1);
    rvn_log(ccp->rvn_devID, RVN_B2N, PL_ACT, "%s: first stream is %d\n", __func__, first_stream);
    b2n_wake(b2n);
}

void pf_maplog_update(xt_u32, void *) {}

void scan_act_blk_seq(block_ctrl *bcp)
{
    const xt_u8 dev = bcp->ccp->rvn_devID;
    qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    xt_u32 max = 0;
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk &a = f->blk_list[i];
        if (!a.seq_id) continue;
        if (a.seq_id > max) max = a.seq_id;
        rvn_log(dev, RVN_B2N, PL_ACT, "%s actblk %d seq %d status %d max %d\n", __func__, i, a.seq_id, a.status, max);
    }
    bcp->seq_num = max + 1;
    // Slots the scan left without an id follow, data streams before their
    // map-log streams.
    for (xt_u8 j = 0; j < 3; j++)
        for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
            qlm_active_blk &a = f->blk_list[i];
            if (a.seq_id || a.status > BS_OPEN_BLOCK || (a.stream != j && a.stream != j + 3)) continue;
            a.seq_id = bcp->seq_num++;
            rvn_log(dev, RVN_B2N, PL_ACT, "%s set actblk %d seq %d status %d max %d stream %d\n", __func__, i, a.seq_id,
                    a.status, max, a.stream);
        }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// A diagnostic print from whichever thread asks: it reads the slots without
// the FIFO lock, so that a stuck drive can still be shown, and may print a
// slot half changed (benign by design; suppressed in scripts/tsan.supp).
void print_act_blk(b2n_manager_s *b2n)
{
    if (!b2n || !b2n->ccp->blk_ctrl)
        return;
    const xt_u8 dev = dev_of(b2n);
    qlm_blk_fifo *bf = fifo_of(b2n);
    rvn_log(dev, RVN_B2N, PL_LOG, "=========Act sblock list=========\n");
    for (xt_u32 q = 0; q < RVN_ACT_BLK_QUEUES; q++)
        if (bf->blk_que[q].cnt)
            rvn_log(dev, RVN_B2N, PL_LOG, "fifo idx %d, fifo empty %d, blk cnt %d, peek blk %d\n", q, 0,
                    bf->blk_que[q].cnt, bf->blk_que[q].head < RVN_ACT_BLK_SLOTS ? bf->blk_list[bf->blk_que[q].head].blk_id : -1);
    const bool running = b2n->ccp->scheduler && sched_system_state(b2n->ccp->scheduler) == STS_RUN;
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk *a = &bf->blk_list[i];
        if (running && !a->status)
            continue;
        rvn_log(dev, RVN_B2N, PL_ACT,
                "BLOCK[%d]: idx: %d, stream: %d, status: %d, A_PBA: %10xh, ML_PBA: %10xh,lst_DA_PBA %10xh, seq_id %d\n",
                a->blk_id, i, a->stream, a->status, (xt_u32)a->append_PBA, (xt_u32)a->ml_app_PBA,
                (xt_u32)a->lst_val_PBA, a->seq_id);
        rvn_log(dev, RVN_B2N, PL_ACT,
                "    SPACE TS: %8xh, BK: %8xh, S_CMP: %8xh, cp_CMP B: %llxh, s_UCMP: %llxh, cp_UCMP: %llxh, sp B: %llxh, "
                "cmp_len %llxh\n",
                (xt_u32)a->total_sblk_sz, (xt_u32)a->booked_sz, (xt_u32)a->s_cp_sz, (unsigned long long)a->cp_cpl_sz,
                (unsigned long long)a->s_ucp_sz, (unsigned long long)a->ucp_cpl_sz,
                (unsigned long long)a->size_spare_padding, (unsigned long long)a->cmpl_data_len);
        rvn_log(dev, RVN_B2N, PL_ACT, "    CMD APP: %llxh, DCE(cb): %llxh, cmpl DCE: %llxh, b2n: %d, b2n: %d, lst_ml: %d\n",
                (unsigned long long)a->num_app_cmpl, (unsigned long long)a->num_wr_app_cmpl,
                (unsigned long long)a->num_wr_cmpl, qlm_atomic_read(&a->bf2nand_outstanding), a->b2n_cnt, a->ml_cmpl);
    }
}

void act_sblock_print_line(rvn_controller *ccp, void *log_file, xt_u32 index, const qlm_active_blk *a)
{
    // The row goes through the drive's message routing like every listing
    // line; the sink a caller names is not written to directly.
    (void)log_file;
    if (!ccp || !a)
        return;
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ACT,
            " %2d, SBLOCK[%4d] %2d, %2d, %10xh, %10xh, %10xh, %8xh, %8xh, %12xh, %12xh, %12xh, %8xh, %8xh, %8xh, %8xh, "
            "%8xh, %3d, %7d, %1d\n",
            index, a->blk_id, a->stream, a->status, (xt_u32)a->append_PBA, (xt_u32)a->ml_app_PBA,
            (xt_u32)a->lst_val_PBA, (xt_u32)a->total_sblk_sz, (xt_u32)a->booked_sz, (xt_u32)a->s_cp_sz,
            (xt_u32)a->cp_cpl_sz, (xt_u32)a->size_spare_padding, (xt_u32)a->s_ucp_sz, (xt_u32)a->ucp_cpl_sz,
            (xt_u32)a->num_app_cmpl, (xt_u32)a->num_wr_app_cmpl, (xt_u32)a->num_wr_cmpl,
            qlm_atomic_read(&a->bf2nand_outstanding), a->b2n_cnt, a->ml_cmpl);
}

xt_u8 parity_mode_check(const block_ctrl *bcp, BLOCK_PARAM *bp, xt_u64 pba)
{
    if (!bcp || !bp)
        return 0;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // The die in its parity group: die 0 opens a group, the last die holds
    // its parity.
    const xt_u64 all = (1ull << (cf->sw_off_ce - cf->sw_off_ch + 1)) - 1;
    const xt_u64 die = (pba >> cf->sw_off_ch) & all;
    if (die == 0) {
        bp->parity_start_flag = 1;
        return 1;
    }
    if (die == all) {
        bp->parity_start_flag = 0;
        return 3;
    }
    const xt_u8 mode = bp->parity_start_flag ? 2 : 1;
    bp->parity_start_flag = 1;
    return mode;
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------

namespace {

// Whether the stream's open block a keeps what it has buffered back from its
// program for now (enough written to it is still unprogrammed). Any thread
// may ask: the slot's sizes, which the buffer-to-NAND thread moves on, are
// read whole.
xt_u8 spare_held(b2n_manager_s *b2n, xt_u16 stream, const qlm_active_blk *a)
{
    xt_u32 n = 0;
    qlm_app_queue *q = fm_app_queue(b2n->ccp, get_wr_qid(b2n, stream, 1, &n));
    const xt_u64 booked = slot_count(&a->booked_sz);
    if (stream <= 2)
        return qlm_atomic_read(&a->bf2nand_outstanding) >= B2N_HOLD_OTD && !qlm_atomic_read(&a->prog_error) &&
               booked * B2N_UNIT_BYTES >= slot_count(&a->cp_cpl_sz) + slot_count(&a->size_spare_padding) + B2N_HOLD_BYTES;
    const xt_32 otd = q ? qlm_atomic_read(&q->acmd_otd) : 0;
    if (otd >= B2N_HOLD_OTD) {
        const xt_u64 cp = slot_count(&a->s_cp_sz);
        if (booked >= cp + slot_count(&a->ucp_cpl_sz) + B2N_HOLD_UNITS)
            return 1;
        if (otd > 300)
            rvn_log(dev_of(b2n), RVN_B2N, PL_WNT, "stream %d, qid %d, otd %d, booked_sz %xh, s_cp_sz %xh, ucp_cpl_sz %xh\n",
                    stream, q->appq_ll.l_size, otd, (xt_u32)booked, (xt_u32)cp, (xt_u32)slot_count(&a->ucp_cpl_sz));
    }
    return 0;
}

}  // namespace

xt_u8 spare_b2n_check(b2n_manager_s *b2n, xt_u16 stream)
{
    qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
    b2n->b2n_step[stream] = 42;
    if (!a) {
        B2N_ASSERT(b2n);
        return 1;
    }
    b2n->b2n_step[stream] = stream <= 2 ? 41 : 43;
    return spare_held(b2n, stream, a);
}

xt_u8 b2n_spare_held(b2n_manager_s *b2n, xt_u16 stream)
{
    const qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 1;
    }
    return spare_held(b2n, stream, a);
}

namespace {

// Whether the allocator has a superblock for the stream now: its open queue
// or its free queue holds one. The allocator polls an empty free queue for a
// second; the stream looks again on a later pass instead.
bool sblock_ready(b2n_manager_s *b2n, xt_u16 stream)
{
    const qlm_blk_fifo *bf = fifo_of(b2n);
    auto has = [bf](xt_u16 q) { return blk_que_count(&bf->blk_que[q]) != 0; };
    switch (stream) {
    case 0: return has(OPEN_HOT_BLK_FIFO) || has(ERASE_FIFO);
    case 1: return has(OPEN_GC_BLK_FIFO) || has(ERASE_FIFO);
    case 2: return has(OPEN_WL_BLK_FIFO) || has(WL_FIFO) || has(ERASE_FIFO);
    case RVN_SYS_STREAM: return has(OPEN_SYS_BLK_FIFO) || has(SLC_ERASE_FIFO);
    default: return false;
    }
}

}  // namespace

void b2n_blk_init(b2n_manager_s *b2n, xt_u16 stream)
{
    rvn_controller *ccp = b2n->ccp;
    if (qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_NOT_READY)
        return;
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    block_ctrl *bcp = bcp_of(b2n);
    xt_u16 slot = 0xFFFF;
    if (stream == 0) {
        if (!sblock_ready(b2n, 0))
            return;
        slot = get_sblock(bcp, 0);
    } else if (stream == 1 || stream == 2 || stream == RVN_SYS_STREAM) {
        const bool no_block = c->active_wid == B2N_NO_WID;
        const bool fifo_empty = empty_open_fifo(b2n, stream);
        if (no_block && fifo_empty && is_rwcmdq_empty(b2n, stream, 1))
            return;
        if (no_block)
            rvn_log(dev_of(b2n), RVN_B2N, PL_LOG,
                    fifo_empty ? "%s stream %d status %x open fifo is empty, rwcmdq is not empty\n"
                               : "%s stream %d status %x open fifo is not empty\n",
                    __func__, stream, b2n_status(c));
        if (!sblock_ready(b2n, stream))
            return;
        slot = get_sblock(bcp, (xt_u8)stream);
    } else if (stream >= 3 && stream <= 5) {
        FIFO *f = &b2n->active_blk_Fifo[stream];
        const xt_u16 next_ml = __atomic_load_n(&b2n->next_maplog_blk, __ATOMIC_ACQUIRE);
        if (log_due(&ml_init_log_ms[stream]))
            rvn_log(dev_of(b2n), RVN_EH, PL_LOG, "stream %d, act_maplog_blk %d, next_maplog_blk %d, FifoIsEmpty %d \n",
                    stream, qlm_atomic_read(&b2n->act_maplog_blk), next_ml, f->m_cnt == 0);
        if (qlm_atomic_read(&b2n->act_maplog_blk) != 0xFFFF || next_ml == 0xFFFF || !f->m_cnt)
            return;
        const xt_u32 idx = fifo_peek(f);
        const xt_u16 blk = idx < RVN_ACT_BLK_SLOTS ? fifo_of(b2n)->blk_list[idx].blk_id : 0xFFFF;
        if (blk != next_ml)
            return;
        qlm_atomic_set(&b2n->act_maplog_blk, blk);
        rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "%s stream %d block %d pull from active_blk_Fifo\n", __func__, stream, blk);
        {
            unsigned long qfl = 0;
            linux_write_lock_irqsave(&bcp_of(b2n)->blk_fifo_lock, &qfl);
            (void)fifo_pull(f, nullptr);
            linux_write_unlock_irqrestore(&bcp_of(b2n)->blk_fifo_lock, qfl);
        }
        qlm_atomic_set(&c->ml_flag, 0);
        rvn_log(dev_of(b2n), RVN_B2N, PL_LOG, "%s stream %d blk_idx %d\n", __func__, stream, idx);
        slot = (xt_u16)idx;
    } else {
        return;
    }
    if (ccp->scheduler)
        linux_wake_up_interruptible(&ccp->scheduler->scheduler_thread.wait);
    if (slot == 0xFFFF || slot >= RVN_ACT_BLK_SLOTS)
        return;
    c->padding_flg = 0;
    b2n_set_pad_prg(c, 0);
    b2n_set_pad_wr(c, 0);
    c->padding_pba = 0;
    const xt_u16 n = c->active_wid == B2N_NO_WID ? 0 : (xt_u16)((c->active_wid + 1) & 7);
    // Stored whole: the slot's release and the hand-out look the entries up.
    __atomic_store_n(&c->block_idx[n], slot, __ATOMIC_RELEASE);
    c->block_act_flag[n] = 1;
    b2n_set_status(c, B2N_CHECK);
    qlm_smp_mb();
    __atomic_store_n(&c->active_wid, n, __ATOMIC_RELEASE);
    __atomic_store_n(&c->ml_blkid, fifo_of(b2n)->blk_list[slot].blk_id, __ATOMIC_RELEASE);
    if (stream == 2 && ccp->pfp_mgr)
        (void)start_checkpoint(ccp->pfp_mgr);
    if (stream >= 3 && stream <= 5)
        susp_toggle_start(b2n, stream);
}

xt_u8 b2n_submit_task(b2n_manager_s *b2n)
{
    rvn_controller *ccp = b2n->ccp;
    if (!ccp->scheduler || !ccp->blk_ctrl || qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_NOT_READY)
        return 0;
    xt_u8 progress = 0;
    const xt_u32 parked = (xt_u32)qlm_atomic_read(&b2n->parked_streams);
    for (xt_u16 s = 0; s < B2N_NUM_STREAMS; s++) {
        if (parked & (1u << s))
            continue;
        b2n_cmd_ctx *c = &b2n->act_b2n_list[s];
        const xt_u16 before = b2n_status(c);
        const xt_u16 wid_before = c->active_wid;
        const xt_u64 booked_before = c->active_wid != B2N_NO_WID && c->block_idx[c->active_wid & 7] < RVN_ACT_BLK_SLOTS
                                         ? fifo_of(b2n)->blk_list[c->block_idx[c->active_wid & 7]].booked_sz
                                         : 0;
        const xt_u32 pad_before = c->padding_wr_cnt;
        b2n->entry_point_time[s] = b2n->time_us;
        b2n->b2n_step[s] = 1;
        if (susp(c) && b2n_status(c) != B2N_STANDBY && c->ml_blkid == c->err_blkid) {
            c->b2n_susp_prev = (xt_u8)((c->b2n_susp_prev & 0xF) | ((b2n_status(c) & 0xF) << 4));
            b2n_set_status(c, B2N_STANDBY);
            rvn_log(dev_of(b2n), RVN_EH, PL_LOG, "b2n task enter standby mode\n");
        }
        switch (b2n_status(c)) {
        case B2N_IDLE:
            b2n->entry_case0_time[s] = b2n->time_us;
            b2n->b2n_step[s] = 2;
            b2n_blk_init(b2n, s);
            break;
        case B2N_CHECK: {
            b2n->b2n_step[s] = 4;
            if (!maplog_update_ready(b2n, (xt_u8)s))
                break;
            b2n->entry_case1_time[s] = b2n->time_us;
            b2n->b2n_step[s] = 5;
            if (is_mlog_stream(b2n, s)) {
                qlm_active_blk *a = get_act_blk(b2n, (xt_u8)s, 0, 1);
                b2n->b2n_step[s] = 6;
                if (!a) {
                    B2N_ASSERT(b2n);
                    break;
                }
                b2n->b2n_step[s] = 7;
                bool do_switch = true;
                if (spare_b2n_check(b2n, s)) {
                    do_switch = false;
                    if (c->padding_flg)
                        b2n_set_status(c, B2N_ML_PADDING);
                    else if (__atomic_load_n(&a->ml_cmpl, __ATOMIC_ACQUIRE)) {
                        if (last_meta_log_pg(b2n, (xt_u8)s))
                            do_switch = true;
                        else if (c->padding_flg)
                            b2n_set_status(c, B2N_ML_PADDING);
                    }
                }
                if (do_switch) {
                    b2n->b2n_step[s] = 8;
                    if (!blk_switch_check(b2n, s)) {
                        b2n->b2n_submit_time[s] = b2n->time_us;
                        b2n_set_status(c, B2N_SUBMIT);
                    }
                    b2n->b2n_step[s] = 9;
                }
            } else {
                b2n->b2n_step[s] = 7;
                if (spare_b2n_check(b2n, s))
                    break;
                b2n->b2n_step[s] = 8;
                if (!blk_switch_check(b2n, s)) {
                    b2n->b2n_submit_time[s] = b2n->time_us;
                    b2n_set_status(c, B2N_SUBMIT);
                }
                b2n->b2n_step[s] = 11;
            }
            break;
        }
        case B2N_SUBMIT: {
            b2n->entry_case2_time[s] = b2n->time_us;
            b2n->b2n_step[s] = 12;
            const qlmError r = buf2nand_submit(b2n, s);
            if (r == NO_ERROR)
                b2n_set_status(c, (is_mlog_stream(b2n, s) && c->padding_flg) ? B2N_ML_PADDING : B2N_CHECK);
            else if (r == ERROR_ASSERT)
                return progress;
            else if ((xt_u32)r >= 1 && (xt_u32)r <= 9)
                rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "b2n submission retry stream %d\n", s);
            break;
        }
        case B2N_ML_PADDING: {
            qlm_active_blk *a = get_act_blk(b2n, (xt_u8)s, 0, 1);
            if (!a) {
                B2N_ASSERT(b2n);
                break;
            }
            b2n->entry_case3_time[s] = b2n->time_us;
            b2n->b2n_step[s] = 14;
            // The target lies behind the dies of its page row that have no
            // good plane, which the append point stops in front of: the
            // padding programs end once the append point, past those dies,
            // reaches the target or any later unit. Another row would be
            // programmed without padding to fill it.
            const xt_u64 at = past_bad_dies(bcp_of(b2n), a->blk_id, a->append_PBA);
            if (addr_sblock(&bcp_of(b2n)->geo, at) != a->blk_id || at >= c->padding_pba)
                b2n_set_pad_prg(c, 0);
            b2n->b2n_step[s] = 15;
            (void)padding_append(b2n, (xt_u8)s, 1);
            __atomic_fetch_or(&b2n->padding_flag, 1u << s, __ATOMIC_RELAXED);
            b2n->b2n_step[s] = 17;
            if (c->padding_prg_cnt || c->padding_wr_cnt) {
                if (c->padding_prg_cnt)
                    b2n_set_status(c, B2N_CHECK);
                break;
            }
            b2n->b2n_step[s] = 18;
            __atomic_store_n(&a->status, (xt_u8)BS_SEALED_BLOCK, __ATOMIC_RELEASE);
            b2n_set_status(c, B2N_IDLE);
            susp_toggle_finish(b2n, s);
            __atomic_fetch_and(&b2n->padding_flag, ~(1u << s), __ATOMIC_RELAXED);
            rvn_log(dev_of(b2n), RVN_B2N, PL_LOG,
                    "%s metlog padding done: data app %llxh, book_sz %llxh, blk sz %llxh, pba %llxh, pd pba %llxh\n",
                    __func__, (unsigned long long)(a->s_ucp_sz + a->s_cp_sz), (unsigned long long)a->booked_sz,
                    (unsigned long long)a->total_sblk_sz, (unsigned long long)a->append_PBA,
                    (unsigned long long)c->padding_pba);
            if (!__atomic_load_n(&a->ml_cmpl, __ATOMIC_ACQUIRE))
                B2N_ASSERT(b2n);
            if (a->total_sblk_sz < a->s_ucp_sz + a->s_cp_sz) {
                rvn_log(dev_of(b2n), RVN_SYS, PL_ERR, "blk %d total_sblk_sz %d s_cp_sz %d, ucp_sz %d\n", a->blk_id,
                        (int)a->total_sblk_sz, (int)a->s_cp_sz, (int)a->s_ucp_sz);
                B2N_ASSERT(b2n);
            }
            if (ccp->scheduler)
                linux_wake_up_interruptible(&ccp->scheduler->scheduler_thread.wait);
            break;
        }
        case B2N_WAIT_ML:
            b2n->b2n_step[s] = 22;
            if (qlm_atomic_read(&c->supd_mpl_cnt) < b2n->max_otd_mplog_blk[s]) {
                rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "Resume b2n for stream%d", s);
                b2n_set_status(c, B2N_IDLE);
            }
            break;
        case B2N_STANDBY:
            if (c->ml_blkid != c->err_blkid || !susp(c)) {
                c->err_blkid = 0;
                b2n_set_status(c, prev_stats(c));
                c->b2n_susp_prev = 0;
            }
            break;
        default:
            break;
        }
        b2n->b2n_step[s] = 25;
        b2n->b2n_exit_time[s] = b2n->time_us;
        const xt_u64 booked_after = c->active_wid != B2N_NO_WID && c->block_idx[c->active_wid & 7] < RVN_ACT_BLK_SLOTS
                                        ? fifo_of(b2n)->blk_list[c->block_idx[c->active_wid & 7]].booked_sz
                                        : 0;
        if (b2n_status(c) != before || c->active_wid != wid_before || booked_after != booked_before ||
            c->padding_wr_cnt != pad_before)
            progress = 1;
    }
    return progress;
}

// ---------------------------------------------------------------------------
// Program and flush commands
// ---------------------------------------------------------------------------

namespace {

// Program kind of a page: 0 one page, 2 two pages, 1 three (type 5).
xt_u8 page_kind(const block_ctrl *bcp, xt_u32 page, xt_u8 stream)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (stream == RVN_SYS_STREAM || !nand_multi_pass(cf) || !bcp->page_property_B17)
        return 0;
    const xt_u8 t = bcp->page_property_B17[page].page_type;
    if (cf->nand_type != 5)
        return (t == 1 || t == 4 || t == 7) ? 2 : 0;
    switch (t) {
    case 0: return 0;
    case 1:
    case 2: return 2;
    case 3: return 1;
    default: return 255;
    }
}

}  // namespace

qlmError buf2nand_submit(b2n_manager_s *b2n, xt_u16 stream)
{
    rvn_controller *ccp = b2n->ccp;
    rvn_scheduler *sch = ccp->scheduler;
    if (sched_stop_internal(sch))
        return NO_ERROR;
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    block_ctrl *bcp = bcp_of(b2n);
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u8 dev = dev_of(b2n);
    const xt_u16 idx = c->block_idx[c->active_wid & 7];
    if (idx >= RVN_ACT_BLK_SLOTS)
        return NO_ERROR;
    qlm_active_blk *a = &fifo_of(b2n)->blk_list[idx];
    const xt_u32 id = a->blk_id;
    const xt_u16 qid = c->qid;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q)
        return NO_ERROR;
    if (qlm_atomic_read(&q->acmd_otd) > (xt_32)QLM_APPQ_CREDIT) {
        rvn_log(dev, RVN_SCHDL, PL_LOG, "b2n_que %d cnt %d full blk %d, last pba %08x, ap %x\n", qid,
                qlm_atomic_read(&q->acmd_otd), id, (xt_u32)get_last_parity_pba(bcp, (xt_u16)id), (xt_u32)a->append_PBA);
        return NO_ERROR;
    }
    if (!c->smt_start) {
        c->smt_start = 1;
        c->smt_start_time = b2n->time_us;
    }
    xt_u32 die = (xt_u32)((a->append_PBA >> cf->sw_off_ch) & g->blk_phy_entrity_mask & 0x1F);
    bool start = c->b2n_start != 0;
    bool resume = c->b2n_start == 0;
    const xt_u32 pages = stream == RVN_SYS_STREAM ? (cf->num_slc_pg < cf->num_pg ? cf->num_slc_pg : cf->num_pg)
                                                  : cf->num_pg;
    while (die < 32) {
        const xt_u64 pba = a->append_PBA & ~((1ull << cf->sw_off_ch) - 1) & 0xFFFFFFFFFFull;
        const xt_u32 page = addr_page(g, pba);
        const xt_u8 kind = page_kind(bcp, page, (xt_u8)stream);
        bool last_unit;
        xt_u64 next;
        const xt_u32 pos = (xt_u32)((pba >> cf->sw_off_ch) & g->blk_entrity_mask);
        if (pos + 1 >= g->num_blk_entrity) {
            const xt_u32 np = stream == RVN_SYS_STREAM || !nand_multi_pass(cf) ? page + 1 : page_next_prog(bcp, page);
            next = first_pba_of(bcp, id) | ((xt_u64)np << cf->sw_off_pg);
            last_unit = np >= pages;
        } else {
            next = a->append_PBA + (1ull << cf->sw_off_ch);
            last_unit = stream == RVN_SYS_STREAM && pba >= get_last_parity_pba(bcp, (xt_u16)id);
        }
        if (last_unit) {
            rvn_log(dev, RVN_SCHDL, PL_LOG,
                    "blk %d is done in buf2nand list and is removed, final pba %08xh, last pba %08x, ap %x, cur die %d\n", id,
                    (xt_u32)pba, (xt_u32)get_last_parity_pba(bcp, (xt_u16)id), (xt_u32)a->append_PBA, die);
            next = first_pba_of(bcp, id + 1);
        }
        const xt_u32 phy = addr_phy_die_pos(g, pba);
        // The grown-bad nibble of the same byte is set by the erase and
        // program handlers meanwhile: the byte is loaded whole.
        const xt_u8 raw =
            phy < g->num_blk_phy_entrity ? (__atomic_load_n(&bcp->block_manager.fblock[id][phy].byte, __ATOMIC_RELAXED) & 0xF)
                                         : 0xF;
        xt_u8 cmd_mask = raw;
        const xt_u8 tested = get_vbd_pl_mask(bcp, pba);
        if (cf->nand_type == 5)
            cmd_mask = b47r_plane_mask_add(g, pba, raw);
        if ((tested & g->blk_all_bad_flags) == g->blk_all_bad_flags) {
            set_append(b2n, a, next);
            die++;
            if (last_unit)
                break;
            continue;
        }
        const xt_u8 mode = start ? RAID_START : (die == 31 ? RAID_PARITY_WRITE : RAID_XOR);
        const xt_u32 n = good_units(bcp, tested) * (kind == 2 ? 2u : kind ? 3u : 1u);
        if (stream <= 2 && mode != RAID_PARITY_WRITE && b2n_cb(fmp, 0) && c->announced_pba != pba) {
            const xt_u8 hs = bcp->block_manager.pf_data_movement && stream == 0
                                 ? (xt_u8)bcp->block_manager.pf_data_movement_stream
                                 : (xt_u8)stream;
            const qlmError hr = b2n_cb(fmp, 0)(ccp->qlm_mdrv, pba, n * B2N_UNIT_BYTES, a->b2n_cnt, hs, b2n->time_us);
            if (hr != NO_ERROR) {
                if ((xt_u32)hr < 10)
                    rvn_log(dev, RVN_B2N, PL_ACT, "B2n out of b2n slots: pba %llxh, parity %d\n", (unsigned long long)pba,
                            mode);
                qlm_udelay(10);
                if (b2n->time_us - c->smt_start_time < HOOK_LIMIT_US)
                    return hr;
                rvn_log(dev, RVN_B2N, PL_ACT, "B2n submission cannot be finished in 1-sec: pba %llxh, stream %d\n",
                        (unsigned long long)pba, stream);
                B2N_ASSERT(b2n);
                return ERROR_ASSERT;
            }
        }
        const xt_u64 prev_append = a->append_PBA;
        set_append(b2n, a, next);
        const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
        if (fid == QLM_APPQ_NO_SLOT) {
            set_append(b2n, a, prev_append);
            B2N_ASSERT(b2n);
            return NO_ERROR;
        }
        rvn_app_cmd_new *slot = fm_app_cmd(ccp, qid, fid);
        qlm_atomic_inc(&a->bf2nand_outstanding);
        if (addr_sblock(g, pba) != id || page >= pages) {
            rvn_log(dev, RVN_B2N, PL_ACT, "B2n out of range: stream %d, active_wid %d blk_idx %d, sblock %d, pba %xh, qid %d pba %llxh\n",
                    stream, c->active_wid, idx, id, (xt_u32)pba, qid, (unsigned long long)pba);
            print_act_blk(b2n);
            rvn_log(dev, RVN_SYS, PL_ERR, "pba %llx sblk %d\n", (unsigned long long)pba, id);
            B2N_ASSERT(b2n);
        }
        b2n_fill_program_cmd(bcp, slot, fid, pba, cmd_mask, kind, stream, mode, idx, n);
        app_cmd_ctrl *ac = &slot->app_ctrl;
        const xt_u8 saved_start = c->b2n_start;
        const xt_u32 saved_cnt = a->b2n_cnt;
        if (mode == RAID_PARITY_WRITE) {
            c->b2n_start = 1;
            ac->b2n.b2n_idx = 0xFFFFFFFFu;
        } else {
            __atomic_add_fetch(&a->booked_sz, (xt_u64)n, __ATOMIC_SEQ_CST);
            ac->b2n.b2n_idx = a->b2n_cnt;
            __atomic_store_n(&a->b2n_cnt, a->b2n_cnt + 1, __ATOMIC_RELAXED);
            c->b2n_start = 0;
        }
        if (resume) {
            rvn_log(dev, RVN_B2N, PL_ACT, "Resume: pba %xh parity mode %d\n", (xt_u32)pba, mode);
            resume = false;
        }
        if (stream < FM_FLUSH_STREAMS)
            fmp->flush_stream.b2n_fpba[stream] = pba;
        if (fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_NAND, 0) != NO_ERROR) {
            // The card has no such program: take back everything the unit
            // booked, so the same unit is tried again on a later pass.
            // The driver already holds the unit's announcement and the
            // statistics entry would wait for a completion that never comes.
            qlm_atomic_dec(&a->bf2nand_outstanding);
            if (mode != RAID_PARITY_WRITE)
                __atomic_sub_fetch(&a->booked_sz, (xt_u64)n, __ATOMIC_SEQ_CST);
            __atomic_store_n(&a->b2n_cnt, saved_cnt, __ATOMIC_RELAXED);
            c->b2n_start = saved_start;
            set_append(b2n, a, prev_append);
            if (stream <= 2 && mode != RAID_PARITY_WRITE && b2n_cb(fmp, 0))
                c->announced_pba = pba;
            if (stream == 0)
                b2n_stat_withdraw(bcp, slot->rw.slba.b2n.pba);
            return (qlmError)1;
        }
        c->announced_pba = 0;
        if (mode == RAID_PARITY_WRITE || last_unit)
            break;
        start = false;
        die++;
    }
    c->smt_start = 0;
    return NO_ERROR;
}

xt_u8 data_stream_flush(b2n_manager_s *b2n, xt_u8 stream, xt_u64 ppba, xt_u64 fpba)
{
    rvn_controller *ccp = b2n->ccp;
    const xt_u8 dev = dev_of(b2n);
    if (stream > 2) {
        rvn_log(dev, RVN_SYS, PL_ERR, "stream %d\n", stream);
        B2N_ASSERT(b2n);
        return 3;
    }
    flash_mgr_t *fmp = ccp->flash_mgr;
    block_ctrl *bcp = bcp_of(b2n);
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_FLUSH);
    if (fid == QLM_APPQ_NO_SLOT) {
        B2N_ASSERT(b2n);
        return 1;
    }
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_FLUSH, fid);
    const xt_u64 hp = remap_xlat(bcp, ppba) & 0xFFFFFFFFFFull;
    const xt_u64 hf = remap_xlat(bcp, fpba) & 0xFFFFFFFFFFull;
    slot->rw.opcode = qlm_cmd_flush;
    slot->rw.command_id = fid;
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.flush.ppba = (xt_u32)hp;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.flush.fpba = hf;
    slot->rw.slba.flush.ppba_h8 = (hp >> 32) & 0xFF;
    slot->rw.slba.flush.stream = stream;
    slot->app_ctrl.stream = stream;
    slot->app_ctrl.flush.sw_pba = fpba;
    fm_set_flush_pending(&fmp->flush_stream, stream, 1);
    rvn_log(dev, RVN_B2N, PL_ACT, "%s: flush data stream %d qid %d, op_code %xhppba %xh, fpba %xh\n", __func__, stream, 0,
            qlm_cmd_flush, (xt_u32)ppba, (xt_u32)fpba);
    if (fm_submit_app_cmd(fmp, QLM_HWQ_FLUSH, fid, &FM_SUBMIT_NAND, 0) != NO_ERROR) {
        fm_set_flush_pending(&fmp->flush_stream, stream, 0);
        return 1;
    }
    return 0;
}

namespace {

// Usable units of superblock sblock from its start to the end of the parity
// group that holds pba, the whole program pass of a multi-pass page counted.
xt_u32 group_end_offset(const block_ctrl *bcp, xt_u16 sblock, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    xt_u32 page = addr_page(g, pba), passes = 1;
    if (nand_multi_pass(cf)) {
        page_feature f{};
        get_page_feature(bcp, page, &f);
        if (f.prog_pass && page >= f.del_str_page) {
            passes = f.prog_pass + 1u;
            page -= f.del_str_page;
        }
    }
    xt_u32 end = bcp->block_manager.blockTable[sblock].total_aval_len / cf->num_pg * page;
    for (xt_u32 grp = 0; grp <= lay_group(g, pba); grp++)
        end += get_parity_size(bcp, sblock, (xt_u8)grp) * passes;
    return end;
}

}  // namespace

xt_u8 padding_append(b2n_manager_s *b2n, xt_u8 stream, xt_u8 abort_b2n)
{
    rvn_controller *ccp = b2n->ccp;
    block_ctrl *bcp = bcp_of(b2n);
    flash_mgr_t *fmp = ccp->flash_mgr;
    b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    if (stream <= 2) {
        const xt_u16 blk = fmp->flush_stream.flush_blk_id[stream];
        if (blk == 0xFFFF)
            return 0;
        const xt_u64 app = get_append_point(bcp, blk, 0);
        xt_u32 hd = 0;
        xt_u32 pad = cal_parity_padding_size(bcp, blk, &hd);
        if (!pad)
            return 0;
        const xt_u64 ppba = get_parity_pba(bcp, app, stream);
        rvn_log(dev_of(b2n), RVN_B2N, PL_ACT, "%s, act sw_pba %llxh, hw_pba %llxh\n", __func__, (unsigned long long)ppba,
                (unsigned long long)remap_xlat(bcp, ppba));
        const xt_u64 fpba = abort_b2n ? fmp->flush_stream.b2n_fpba[stream] : ppba;
        if (abort_b2n && addr_sblock(&bcp->geo, fpba) == blk) {
            // The drive pads and programs every unit posted up to the group
            // of the flush PBA, and the units posted run ahead of the data:
            // the padding is all of that, or the next start would append
            // inside pages already programmed.
            const xt_u32 end = group_end_offset(bcp, blk, fpba);
            const xt_u32 padded = get_block_commit_len(bcp, blk, nullptr, 0) + pad;
            if (end > padded)
                pad += end - padded;
        }
        const xt_u8 r = data_stream_flush(b2n, stream, ppba, fpba);
        if (!r)
            update_padding_size(b2n, stream, blk, (xt_u64)pad * B2N_UNIT_BYTES, hd);
        return r;
    }
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        B2N_ASSERT(b2n);
        return 0;
    }
    if (!c->padding_wr_cnt)
        return 0;
    blk_ftl_io_ctx io{};
    const xt_u32 n = c->padding_wr_cnt < PADDING_CHUNK ? c->padding_wr_cnt : PADDING_CHUNK;
    xt_u32 nq = 0;
    io.stream = stream;
    io.qid = get_wr_qid(b2n, stream, 0, &nq);
    io.len = n;
    io.pd_flag = 1;
    io.sid = a->blk_id;
    io.host_addr = fmp->flush_stream.flush_buf_addr;
    io.pos_ctx.rvn_devID = ccp->rvn_devID;
    const qlmError r = rvn_submit_write(&io);
    if (r == NO_ERROR)
        b2n_set_pad_wr(c, c->padding_wr_cnt - n);
    return (xt_u8)(r & 0xFF ? r & 0xFF : (r ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Program and flush completions
// ---------------------------------------------------------------------------

namespace {

// Bytes of a completed program that the power-fail flush of a data movement
// wrote: part of the unit for flush kind 1, all of it for kinds 2 and 3.
xt_u64 pf_flush_bytes(rvn_controller *ccp, const rvn_app_cmd_new *slot, xt_u32 result)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp->block_manager.pf_data_movement || bcp->pf_data_movement_padding != 1)
        return 0;
    const app_cmd_ctrl *c = &slot->app_ctrl;
    const xt_u64 unit = (xt_u64)c->b2n.b2n_zs * B2N_UNIT_BYTES;
    const xt_u32 kind = (result >> QLM_B2N_PF_FLUSH_SHIFT) & QLM_B2N_PF_FLUSH_MASK;
    if (kind == 2 || kind == 3)
        return unit;
    if (kind != 1)
        return 0;
    const blk_geom *g = &bcp->geo;
    const xt_u32 sb = addr_sblock(g, c->b2n.sw_pba);
    const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk *a = &f->blk_list[i];
        if (a->blk_id != sb || a->status < BS_ACTIVE_BLOCK || a->status > BS_SEALED_BLOCK_TO_BE)
            continue;
        const xt_u64 before = (xt_u64)pf_pba_offset(bcp, get_first_valid_pba_sblock(bcp, sb), c->b2n.sw_pba,
                                                    (xt_u8)c->stream) *
                              B2N_UNIT_BYTES;
        // What of the unit lies beyond the data the block had committed.
        const xt_64 n = (xt_64)unit - (xt_64)bcp->pf_padding_sz - (xt_64)a->cp_cpl_sz + (xt_64)before;
        return n > 0 ? (xt_u64)n : 0;
    }
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "PF data movement: cannot find block %d in active block list!\n", sb);
    B2N_ASSERT(ccp->b2n_mgr);
    return 0;
}

// Tells the driver a data unit is programmed (its hook slot 1). During a
// power-fail data movement the programs the flush made past the flush
// point, and those of a block being discarded, are not announced; the
// others are announced for the stream the data moves to, without what the
// flush wrote.
void announce_b2n_cmpl(rvn_controller *ccp, const rvn_app_cmd_new *slot, xt_u32 result, xt_u8 s, xt_u32 spare)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const app_cmd_ctrl *c = &slot->app_ctrl;
    const xt_u64 pba = c->b2n.sw_pba;
    xt_u64 size = (xt_u64)c->b2n.b2n_zs * B2N_UNIT_BYTES - spare;
    xt_u8 stream = s;
    xt_u64 flag = 0;
    if (bcp && bcp->block_manager.pf_data_movement) {
        const blk_geom *g = &bcp->geo;
        const xt_u32 sb = addr_sblock(g, pba);
        if (bcp->pf_data_movement_padding == 1 && sb == addr_sblock(g, bcp->pf_data_movement_ppba) &&
            blk_compare_pba(bcp, pba, bcp->pf_data_movement_ppba) == 1)
            return;
        if (bcp->pf_data_movement_discard == 1 && bcp->pf_data_movement_discard_block == sb)
            return;
        const xt_u64 flush = pf_flush_bytes(ccp, slot, result);
        size = size > flush ? size - flush : 0;
        stream = (xt_u8)bcp->block_manager.pf_data_movement_stream;
        flag = flush && size ? 1 : 0;
        if (bcp->pf_data_movement_padding == 1)
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "b2n %llxh has callback b2n_sz %d flush sz %d spare %d\n",
                    (unsigned long long)pba, (xt_u32)size, (xt_u32)flush, spare);
    }
    (void)b2n_cb(fmp, 1)(ccp->qlm_mdrv, pba, (xt_u32)size, c->b2n.b2n_idx, stream, flag);
}

}  // namespace

namespace {

// Moves a mark of the system stream on to pba: a completion processed late
// never takes it back inside its superblock (another superblock is a newer
// one, the stream fills one at a time).
void move_sys_mark(b2n_manager_s *b2n, xt_u64 *mark, xt_u64 pba)
{
    block_ctrl *bcp = b2n->ccp->blk_ctrl;
    const xt_u64 last = __atomic_load_n(mark, __ATOMIC_ACQUIRE);
    if (bcp && last && addr_sblock(&bcp->geo, last) == addr_sblock(&bcp->geo, pba) && blk_compare_pba(bcp, pba, last) < 0)
        return;
    __atomic_store_n(mark, pba, __ATOMIC_RELEASE);
}

// A data unit of the system stream is programmed: the units before it are
// too, and the hand-back of a start may be waiting for it.
void note_sys_prog_done(b2n_manager_s *b2n, xt_u64 pba)
{
    if (!b2n)
        return;
    move_sys_mark(b2n, &b2n->act_b2n_list[RVN_SYS_STREAM].prog_done_pba, pba);
    linux_wake_up(&b2n->sys_prog_wait);
}

}  // namespace

void b2n_sys_note_placed(b2n_manager_s *b2n, xt_u64 pba)
{
    if (b2n)
        move_sys_mark(b2n, &b2n->act_b2n_list[RVN_SYS_STREAM].placed_pba, pba);
}

qlmError buf2nand_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot)
        return NO_ERROR;
    app_cmd_ctrl *c = &slot->app_ctrl;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    c->b2n.cmpl_type |= cmpl->cmpl_type;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, c->b2n.sw_pba);
    if (st == ERROR_DEVICE_GONE) {
        release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        return st;
    }
    rvn_scheduler *sch = ccp->scheduler;
    const xt_u32 idx = c->b2n.blkid;
    qlm_active_blk *a = idx < RVN_ACT_BLK_SLOTS && ccp->blk_ctrl ? &ccp->blk_ctrl->block_manager.blk_fifo.blk_list[idx]
                                                                  : nullptr;
    // The data units this thread posted; a page-in (the start's copy back or
    // rebuilt parity) reports at once, ahead of the stream's order.
    const xt_u8 mode = (xt_u8)slot->rw.slba.b2n.parity_mode;
    if (slot->rw.extctr.b2n.stream == RVN_SYS_STREAM && (mode == RAID_START || mode == RAID_XOR))
        note_sys_prog_done(b2n, c->b2n.sw_pba);
    if (sch && (sched_system_state(sch) < STS_RUN || qlm_atomic_read(&sch->se_in_progress))) {
        if (c->cb && c->context)
            c->cb(NO_ERROR, c->context, 0);
        // The program is no longer in flight whatever the state.
        if (a)
            qlm_atomic_dec(&a->bf2nand_outstanding);
        release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        b2n_wake(b2n);
        return st;
    }
    if (st == ERROR_MEDIA_ERROR && sch && sched_system_state(sch) == STS_RUN) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "Program  fll: eor %x, fcmd->pba: %08xh, fcmd->pe_count %d \n",
                cmpl->result, (xt_u32)slot->rw.slba.b2n.pba, (int)slot->rw.extctr.b2n.pe_cnt);
        // The handler marks the failed planes grown bad and registers the
        // failure (the open superblock's prog_error counts it).
        program_eor_handler_new(fmp, slot, cmpl->result);
        if (ccp->blk_ctrl)
            qual_set_gbb_status(ccp->blk_ctrl, c->b2n.sw_pba, slot->rw.opcode, (xt_u8)(cmpl->result & 0xF), inject_flag);
    }
    const xt_u8 s = (xt_u8)slot->rw.extctr.b2n.stream;
    const xt_u32 spare_cnt = ((cmpl->result >> QLM_B2N_SPARE_LO_SHIFT) & 0xFF) |
                             (((cmpl->result >> QLM_B2N_SPARE_HI_SHIFT) & 0xF) << 8);
    const xt_u32 spare = 8 * spare_cnt;
    const xt_u64 hw_pba = slot->rw.slba.b2n.pba;
    if (s == 0)
        b2n_stat_cmpl(ccp->blk_ctrl, hw_pba, spare);
    const bool parity = slot->rw.slba.b2n.parity_mode == RAID_PARITY_WRITE;
    FLASH_FLUSH_STREAM *fs = &fmp->flush_stream;
    if (s < FM_FLUSH_STREAMS && !fm_padding_started(fs, s)) {
        if (s <= 2 && !parity) {
            if (a)
                __atomic_add_fetch(&a->size_spare_padding, (xt_u64)spare, __ATOMIC_SEQ_CST);
            if (sch && sched_system_state(sch) == STS_RUN && b2n_cb(fmp, 1))
                announce_b2n_cmpl(ccp, slot, cmpl->result, s, spare);
        }
    } else if (s < FM_FLUSH_STREAMS && (s <= 2 || !parity)) {
        qlm_atomic_dec(&fs->flush_cmd_cnt[s]);
    }
    if (a)
        qlm_atomic_dec(&a->bf2nand_outstanding);
    if (s == 0)
        b2n_stat_cmpl_done(ccp->blk_ctrl, hw_pba);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    if (s == 0)
        b2n_stat_released(ccp->blk_ctrl);
    b2n_wake(b2n);
    return st;
}

qlmError flush_cmd_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot)
        return NO_ERROR;
    slot->app_ctrl.flush.cmpl_type |= cmpl->cmpl_type;
    const xt_u32 s = slot->app_ctrl.stream;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "flush cmd with stream %d, qid %d, op %xh completed\n", s, cmpl->sq_id,
            cmpl->opcode);
    if (s < FM_FLUSH_STREAMS)
        fm_set_flush_pending(&fmp->flush_stream, s, 0);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    b2n_wake(ccp->b2n_mgr);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Program shapes shared with the power-fail padding run
// ---------------------------------------------------------------------------

xt_u8 b2n_page_kind(const block_ctrl *bcp, xt_u32 page, xt_u8 stream) { return page_kind(bcp, page, stream); }

xt_u32 b2n_good_units(const block_ctrl *bcp, xt_u8 mask) { return good_units(bcp, mask); }
