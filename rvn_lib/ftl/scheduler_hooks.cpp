// Block-FTL control hooks of the scheduler and its small helpers.
#include "scheduler_hooks.h"

#include "b2n_manager.h"
#include "block.h"
#include "ftl_assert.h"
#include "log.h"
#include "rvn_controller.h"
#include "flashmanager.h"
#include "scheduler_standins.h"
#include "system_state.h"
#include "support_dump.h"

namespace {

// Carries block FTL requests over to the scheduler thread, mostly by setting marks in the
// scheduler record that the next pass reads. Stopping internal writes and draining the queues
// block the caller by polling, with a limit after which the drive's queues are dumped. A secure
// erase is bracketed by two calls of blk_ftl_se_in_progress, the second of which restarts the free
// system and waits for the running state. The remaining helpers work out data age and check the
// record's canary.
constexpr xt_u64 STOP_INTERNAL_ROUND_SLEEP_US = 10;
constexpr xt_u64 OUTSTANDING_POLL_SLEEP_US = 1;
// One 30-day month in microseconds.
constexpr xt_u64 MONTH_US = 2592000000000ULL;

bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }
bool frozen(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

// Folds a missing controller and a missing scheduler into one null result, so callers need a
// single test.
rvn_scheduler *sched_of(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->scheduler : nullptr;
}

// First stream 0..6 with padding still outstanding, or -1.
int first_padding_stream(b2n_manager_s *b2n, bool mark_stop)
{
    // The walk ends at the first busy stream, so with mark_stop the streams behind it are marked
    // in later rounds. An answer of -1 means that all streams were marked and found without
    // padding.
    for (int st = 0; st < RVN_NUM_STREAMS; st++) {
        b2n_cmd_ctx &c = b2n->act_b2n_list[st];
        if (mark_stop) b2n_set_se_stop(&c, 1);
        if (b2n_pad_prg(&c) || b2n_pad_wr(&c)) return st;
    }
    return -1;
}

}  // namespace

// A nonzero value first drains the padding of the streams, then the NVMe queues, and stores the
// flag last; zero just stores the flag. The caller sleeps between rounds, so this needs a context
// that may block.
void blk_ftl_stop_rvn_internal(xt_u8 dev_id, xt_u8 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler || !ccp->b2n_mgr) return;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    static const char pad_msg[] = "%s: stream %d has outstanding padding_wr_cnt %d \n";
    for (int st = 0; st < RVN_NUM_STREAMS; st++)
        rvn_log(dev_id, RVN_SCHDL, PL_STH, pad_msg, __func__, st, b2n_pad_wr(&b2n->act_b2n_list[st]));
    if (value) {
        for (xt_u64 rounds = 0;;) {
            const int busy = first_padding_stream(b2n, true);
            if (busy < 0) break;
            qlm_usleep(STOP_INTERNAL_ROUND_SLEEP_US);
            // 5,000,000 rounds of 10 us make at least 50 s. Passing the limit does not end the
            // wait by itself; only drained padding or a frozen drive does.
            if (++rounds > STOP_INTERNAL_MAX_ROUNDS) {
                rvn_log(dev_id, RVN_SCHDL, PL_ERR, pad_msg, __func__, busy, b2n_pad_wr(&b2n->act_b2n_list[busy]));
                rvn_dump_nvme_q(dev_id, 0, 0);
                rvn_dump_app_q(dev_id, 0);
                FTL_ASSERT(ccp);
                // A frozen drive's padding never completes; stop waiting for it.
                if (frozen(ccp)) break;
            }
        }
        blk_ftl_wait_to_finish_outstanding_cmds(dev_id);
    }
    sched_set_stop_internal(ccp->scheduler, value);
    rvn_log(dev_id, RVN_SCHDL, PL_STH, "set stop_rvn_internal %d\n", value);
}

void blk_ftl_wait_to_finish_outstanding_cmds(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    for (xt_u64 polls = 0; !all_nvme_queue_is_empty(ccp->flash_mgr);) {
        qlm_usleep(OUTSTANDING_POLL_SLEEP_US);
        // A removed drive is exempt from the limit and is polled until its queues are empty.
        if (++polls <= OUTSTANDING_CMDS_MAX_POLLS || removed(ccp)) continue;
        rvn_log(dev_id, RVN_SCHDL, PL_ERR, "Outstanding cmds cannot be finished\n");
        rvn_dump_nvme_q(dev_id, 0, 0);
        rvn_dump_app_q(dev_id, 0);
        FTL_ASSERT(ccp);
        break;
    }
    rvn_log(dev_id, RVN_SCHDL, PL_STH, "All outstanding commands are finished\n");
}

// Takes a single look for callers that cannot block. A missing controller answers 1, as if
// drained, so a loop polling for completion ends.
xt_u8 blk_ftl_wait_to_finish_outstanding_cmds_nowait(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? all_nvme_queue_is_empty(ccp->flash_mgr) : 1;
}

// Must not be called from a background step: the pass holds scheduler_mutex, so taking it here
// would deadlock, and the state awaited below is advanced by the passes themselves.
void blk_ftl_se_in_progress(xt_u8 dev_id, xt_u8 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler) return;
    rvn_scheduler *s = ccp->scheduler;
    qlm_atomic_set(&s->se_in_progress, value);
    if (value) {
        // A pass already under way still steps the free system and the
        // other background machines: the erase begins once it is over (the
        // next pass sees the mark and leaves them).
        linux_mutex_lock(&s->scheduler_mutex);
        linux_mutex_unlock(&s->scheduler_mutex);
    } else {
        // scheduler_pass takes this request with an exchange, and only when it finds
        // se_in_progress clear, so one request starts the free system once.
        qlm_atomic_set(&s->free_start_req, 1);
        rvn_security_reset_scheduler_state(dev_id);
    }
    // At the end of an erase the state was just set to STS_WAIT_FREE_READY, so this holds the
    // caller until the passes reach STS_RUN again. Removal or a freeze ends the wait, as the state
    // may then never get there.
    while (sched_system_state(s) != STS_RUN && !removed(ccp) && !frozen(ccp))
        qlm_schedule();
    rvn_log(dev_id, RVN_SCHDL, PL_STH, "%s system_state: %d", __func__, sched_system_state(s));
    print_act_blk(ccp->b2n_mgr);
}

xt_u8 blk_ftl_thermal_on(xt_u8 dev_id)
{
    rvn_scheduler *s = sched_of(dev_id);
    return s ? s->temp_throttl.status : 0;
}

void rvn_set_blk_err_hdl_ready(xt_u8 dev_id, xt_u8 is_ready)
{
    if (rvn_scheduler *s = sched_of(dev_id)) qlm_atomic_set(&s->blk_ftl_err_hdl_ready, is_ready);
}

xt_u8 rvn_get_blk_err_hdl_ready(xt_u8 dev_id)
{
    rvn_scheduler *s = sched_of(dev_id);
    return s ? (xt_u8)qlm_atomic_read(&s->blk_ftl_err_hdl_ready) : 0;
}

void rvn_security_reset_scheduler_state(xt_u8 dev_id)
{
    rvn_scheduler *s = sched_of(dev_id);
    if (!s) return;
    linux_mutex_lock(&s->system_state_mutex);
    sched_set_system_state(s, STS_WAIT_FREE_READY);
    linux_mutex_unlock(&s->system_state_mutex);
}

qlmError RVNV_GetRVNCmdStatus(xt_u8 dev_id, xt_u16 cid, xt_u32 *ret_len) { return NO_ERROR; }

xt_u8 poh_to_month(rvn_scheduler *sch)
{
    const xt_u64 poh = __atomic_load_n(&sch->ccp->blk_ctrl->block_manager.power_on_hours, __ATOMIC_RELAXED);
    // The counter is in units of 2^20 us, about a second, despite its name. For example, 5,000,000
    // units are about 5.24e12 us, which gives month 2.
    return (xt_u8)((poh << 20) / MONTH_US);
}

xt_u8 handle_erase_retention(rvn_scheduler *sch, xt_u32 blk)
{
    rvn_controller *ccp = sch->ccp;
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    if (!ctrl_blk_ftl_ready(ccp) || !bm.blockTable || blk >= bm.numOfSuperBlock) return 0;
    const BLOCK_PARAM &b = bm.blockTable[blk];
    // The erase month is read whole: a vendor command or a test may set it
    // while the scan runs.
    const xt_u8 er = __atomic_load_n(&b.er_time, __ATOMIC_RELAXED);
    // An erase month of 0 never qualifies. With er 5, month 6 is not yet enough (6 > 6 fails) and
    // month 7 is the first that passes.
    return er != 0 && poh_to_month(sch) > (xt_u32)er + 1 && b.slc_erase == 0 && sblock_status(&b) == BS_ACTIVE_BLOCK;
}

xt_u32 ccp_checker(void *ccp0, xt_u32 m_num) { return 0; }

xt_u32 ccp_ck(void *ccp0, xt_u32 m_num) { return 0; }

void ccp_checker_dummy(xt_u8 dev_id, xt_u32 m_num)
{
    rvn_scheduler *s = sched_of(dev_id);
    // The canary holds one fixed value for the record's whole life, so any other value means that
    // memory was overwritten. The value found and the caller's m_num are logged before the halt.
    if (!s || s->dummy == RVN_SCHEDULER_CANARY) return;
    rvn_log(dev_id, RVN_SCHDL, PL_ERR, "Fatal eor! dummy %llu, loc %d\n", (unsigned long long)s->dummy, m_num);
    linux_bug();
}

void submit_aes_cmd(rvn_scheduler *sch, xt_u16 keyid) {}
