// The system state machine: one small function per state, looked up in a
// table by the state number and run under system_state_mutex.
#include "system_state.h"

#include <cstdio>

#include "b2n_manager.h"
#include "bbd_scan.h"
#include "block.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "recycler.h"
#include "qlm_nand_log.h"
#include "sblock_query.h"
#include "rvn_controller.h"
#include "block.h"
#include "flashmanager.h"
#include "scheduler_standins.h"
#include "writer.h"
#include "support_dump.h"
#include "hw_settings.h"

// Takes a drive from power-on, through first-time initialisation or power-loss recovery, to the
// running state, and later through an orderly stop. The scheduler calls system_tasks repeatedly;
// each call runs one step under system_state_mutex, and a step either leaves the state alone, to
// be polled again, or moves it with set_state. Steps pass long work to other parts of the driver
// through shared fields such as the load state, mf_init_state and cp_wr_state, then watch those
// fields for the result. A stop request is only a flag that later passes act on. system_comp_tasks
// runs a reduced machine of four states over the same state variable.
const xt_u32 librvn_ka_version = 55510;

namespace {

// Kernel release the library is built for, printed in the banner.
constexpr xt_u32 KERNEL_MAJOR = 4, KERNEL_MINOR = 18, KERNEL_PATCH = 0;
constexpr xt_u32 REG_PF_DETECT = 0x82B4;
constexpr xt_u32 PF_DETECT_VALUE = 0xFFFC0000;
constexpr xt_u32 BT_VERSION_ID = 4;
constexpr int NOR_DUMP_CTRL_TRIES = 11;
constexpr int NOR_DUMP_SECTORS = 16;
// Failed looks are counted per stream and each pass sleeps at least 10 us, so a stuck stream is
// reported at most about once every ten seconds.
constexpr xt_u32 OPEN_FIFO_REPORT_LOOKS = 1000000;
constexpr xt_u64 OPEN_FIFO_LOOK_SLEEP_US = 10;
// Open queue of the active-block list that holds each stream's open blocks;
// streams 3 to 5 (map logs) have none.
constexpr xt_u8 OPEN_QUEUE_OF_STREAM[RVN_NUM_STREAMS] = {3, 4, 5, 0, 0, 0, 6};

// Set once for the whole library by the first shutdown that did not become
// ready in time; the diagnostics it triggers are printed only once.
qlm_atomic_t gsd_ready_timeout_reported;

bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }
// Tested beside removed() while waiting for the final checkpoint and before the time-out assert;
// sts_run looks at removed() alone.
bool probe_removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->probe_sr) != 0; }
bool frozen(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

// Stores the state before waking the waiters, so a woken thread that tests it again sees the new
// value. Callers hold system_state_mutex.
void set_state(rvn_scheduler *s, xt_u8 st)
{
    sched_set_system_state(s, st);
    sched_wake_state_waiters(s);
}

xt_u32 queue_cnt(const block_ctrl *bcp, xt_u32 q) { return bcp->block_manager.blk_fifo.blk_que[q].cnt; }

// Set-up shared by the first-time and the recovery path, run before either declares the device
// ready. after_power_loss only decides whether the NOR contents may be dumped.
void bring_up_head(rvn_scheduler *s, bool after_power_loss)
{
    rvn_controller *ccp = s->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    check_device_feature(ccp->pfp_mgr);
    set_ldpc_iteration(ccp->pfp_mgr);
    rvn_set_num_read_per_die(dev, 3);
    rvn_set_prog_job_per_ch_thr(dev);
    print_read_retry_historgram(ccp->pfp_mgr);
    if (ccp->cf.seq_read_eh) qlm_seq_read_enhance_enable(ccp->blk_ctrl);
    // Everything below serves the NOR dump alone. A step needed on every drive must go above this
    // return.
    if (!(ccp->cf.lba_chk_4B && ccp->cf.multi_sec_nor_dump)) return;
    if (after_power_loss && !ccp->nor_cannt_close && !ccp->is_gsd) {
        char node[32];
        snprintf(node, sizeof(node), "/dev/qlmv%d", dev);
        nor_flash_dump(ccp, NOR_DUMP_SECTORS, node);
    }
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // The sum of the two counters picks the sector, so each further counted stop moves on by one
    // and sector 0 follows 15. With pf_cnt 10 and gsd_cnt 7, 17 % 16 gives sector 1.
    const xt_u32 sector = (xt_u32)(bm.pf_cnt + bm.gsd_cnt) % NOR_DUMP_SECTORS;
    driver_update_nor_dump_sector(ccp->dev_handle, sector);
    rvn_log(dev, RVN_SCHDL, PL_STH, "%s: GSD cnt %d, PF cnt %d, nor dump sub_sector_num %d\n", __func__, bm.gsd_cnt,
            bm.pf_cnt, sector);
    // The first call that returns 0 leaves the function, so the message below is reached only when
    // all tries failed. Even then the bring-up goes on.
    for (int i = 0; i < NOR_DUMP_CTRL_TRIES; i++)
        if (driver_nor_dump_ctrl(ccp->dev_handle, 1, 1) == 0) return;
    rvn_log(dev, RVN_SCHDL, PL_STH,
            "%s: NOR enabling cannot be done in %d rounds. Skip at the risk of NOR content corruption\n", __func__,
            NOR_DUMP_CTRL_TRIES - 1);
}

// Wakes those waiting on device_ready while the state is not yet STS_RUN. Whatever the host relies
// on must therefore be in place before this call, not merely before enter_run.
void declare_device_ready(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    qlm_atomic_set(&s->device_ready, CSP_READY);
    sched_wake_state_waiters(s);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "System is ready after recovery..!\n");
    init_busy_die(ccp->flash_mgr);
    print_capacity(ccp->blk_ctrl);
}

// The running state is published last: whoever sees it (the host, a waiter
// on the state) finds the NAND log ready and its start records written.
void enter_run(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    qlm_atomic_set(&ccp->nand_log_print.init_done, 1);
    char banner[128];
    print_lib_version(banner, sizeof(banner), "librvn.ka", librvn_ka_version);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "%s\n", banner);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "Nand_log_init_done bit set!\n");
    set_state(s, STS_RUN);
}

// Gathers the counters into plain values, so that free_pool_ready can decide without touching the
// controller.
free_pool_view free_pool_of(const rvn_controller *ccp)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    free_pool_view v{};
    v.total_free_data_blk = bcp->total_free_data_blk;
    v.wl_fifo_cnt = queue_cnt(bcp, WL_FIFO);
    // Both erase queues count alike: 3 blocks in one and 2 in the other give 5.
    v.erase_fifo_cnt = queue_cnt(bcp, ERASE_FIFO) + queue_cnt(bcp, SLC_ERASE_FIFO);
    v.recycle_fifo_cnt = bcp->block_manager.recycleBlockFifo.m_cnt;
    v.cur_virgin_block = bcp->block_manager.curVirginBlock;
    v.num_of_super_block = bcp->block_manager.numOfSuperBlock;
    v.free_block_fifo_size = ccp->cf.free_block_fifo_size;
    v.fast_cycle_mode = ccp->param.fast_cycle_mode;
    v.data_loss = ccp->pfp_mgr->data_loss;
    return v;
}

// --- one function per state --------------------------------------------------

void sts_power_on(rvn_scheduler *s)
{
    // Only posts the request. sts_wait_reset_init polls the same field until it reads
    // RESET_INIT_DONE.
    set_reset_init_state(s->ccp->flash_mgr, RESET_INIT_REQUESTED);
    set_state(s, STS_WAIT_RESET_INIT);
}

void sts_wait_reset_init(rvn_scheduler *s)
{
    // The buffer-to-NAND and error-handling threads count themselves in.
    if (get_reset_init_state(s->ccp->flash_mgr) == RESET_INIT_DONE && qlm_atomic_read(&s->ccp->thrd_init_cnt) > 1)
        set_state(s, STS_DETECT);
}

void sts_detect(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    // The write is followed by a 1 us pause before the modes below are set.
    qlm_reg_write(ccp->dev_handle, REG_PF_DETECT, PF_DETECT_VALUE);
    qlm_udelay(1);
    // Recover mode lasts through the whole bring-up. It is left by quit_pf_recover_mode just
    // before STS_RUN, unless the backup superblock is still held.
    set_pf_recover_mode(ccp->pfp_mgr);
    set_multi_die_erase_mode(ccp->pfp_mgr);
    assign_version_id(ccp->pfp_mgr, BT_VERSION_ID);
    // Hands over to the boot-page load, whose outcome sts_wait_bpage_load reads from
    // bt_page_load_state. The modes and the version id are set first so that they are in place
    // when the load begins.
    pf_set_load_state(ccp->pfp_mgr, BT_LOAD_SCREEN);
    ccp->pfp_mgr->cp_prime_read = 1;
    set_state(s, STS_WAIT_BPAGE_LOAD);
}

// Padding done leads on to initialisation, a version mismatch or load error ends the start, and
// any other load state leaves the step to be repeated.
void sts_wait_bpage_load(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    // The managers may not exist yet on early passes; the steps after this one use them without a
    // check.
    if (!ccp->b2n_mgr || !ccp->err_hdl_mgr) return;
    ccp->sblk1_erase_state = BT_PF_ERASE_BACKUP_BLK;
    const xt_u32 bt = ccp->pfp_mgr->bt_page_load_state;
    if (bt == BT_LOAD_PADDING_DONE) {
        // ERROR_ASSERT leaves the state unchanged, so the next pass calls init_all again.
        if (init_all(s) == ERROR_ASSERT) return;
        // Published: the support dump and the driver's watchers test it
        // from their own threads before they read the counters it set up.
        __atomic_store_n(&ccp->init_ready, 1, __ATOMIC_RELEASE);
        // A formatted card has contents to recover; an unformatted one goes through first-time
        // initialisation instead.
        set_state(s, s->card_is_formated ? STS_PF_REC : STS_MF_INIT);
    } else if (bt == BT_LOAD_VERSION_MISMATCH || bt == BT_PF_ERROR) {
        // The reason is recorded before the failure is published, so a waiter woken below can
        // already find it.
        rvn_note_start_fault(ccp, bt == BT_LOAD_VERSION_MISMATCH ? "the checkpoint was written by a newer version"
                                                                 : "the checkpoint did not load");
        set_state(s, STS_SHUTDOWN_END);
        qlm_atomic_set(&s->device_ready, CSP_FAILURE);
        // A second wake-up is needed: the one inside set_state came before device_ready changed,
        // and a waiter on that field may have gone back to sleep.
        sched_wake_state_waiters(s);
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "Set rvn device_ready to fll, bt_ld_state %d\n", bt);
    }
}

void sts_mf_init(rvn_scheduler *s)
{
    // Starts the bad-block work by its state field; sts_wait_mf_bbd waits until the same field
    // reads MF_FINISHED.
    s->ccp->blk_ctrl->mf_init_state = MF_BBD_INIT;
    set_state(s, STS_WAIT_MF_BBD);
}

void sts_wait_mf_bbd(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->blk_ctrl->mf_init_state != MF_FINISHED) return;
    bring_up_head(s, false);
    // Arm the backup entries before the host is told the drive is ready: a
    // write taken in between would otherwise have nothing to save it on a cut.
    set_pf_backup_pba(ccp->pfp_mgr);
    declare_device_ready(s);
    recycler_init(ccp->rcl_mgr);
    // In recover mode a power cut saves nothing. Leaving it makes the entries armed by
    // set_pf_backup_pba count, so it must come after that call.
    quit_pf_recover_mode(ccp->pfp_mgr);
    enter_run(s);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH,
            "sizeof(BLOCK_MANAGER) = %u, sizeof(READ_SCRUB) = %u, sizeof(block_ctrl) = %u\n",
            (unsigned)sizeof(BLOCK_MANAGER), (unsigned)sizeof(READ_SCRUB), (unsigned)sizeof(block_ctrl));
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH,
            "offsetof(block_ctrl, block_manager) = %u, offsetof(block_ctrl, read_scrub) = %u\n",
            (unsigned)offsetof(block_ctrl, block_manager), (unsigned)offsetof(block_ctrl, read_scrub));
}

void sts_pf_rec(rvn_scheduler *s)
{
    // Asks the load machine for the power-loss handling and returns; sts_wait_pf_rec waits for
    // BT_PF_DONE.
    pf_set_load_state(s->ccp->pfp_mgr, BT_PF_HANDLE);
    set_state(s, STS_WAIT_PF_REC);
}

void sts_wait_pf_rec(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->pfp_mgr->bt_page_load_state != BT_PF_DONE) return;
    bring_up_head(s, true);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "Power loss handler is done!\n");
    print_sblock(ccp->blk_ctrl);
    if (ccp->pf_crash_point) trigger_rvn_crash_pf(ccp, CRASH_PF_BEFORE_FREE_SYS);
    total_retired_blk(ccp->blk_ctrl);
    // Sets going the work that fills the free pool. sts_wait_free_ready polls the pool's counters,
    // so this must be started before the state moves.
    start_free_system(ccp->blk_ctrl);
    set_state(s, STS_WAIT_FREE_READY);
}

// Holds the start until enough erased blocks are at hand, then writes the first checkpoint. The
// sanity check and the snapshot are repeated on every pass.
void sts_wait_free_ready(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    free_block_sanity_check(ccp->pfp_mgr);
    const free_pool_view v = free_pool_of(ccp);
    if (!free_pool_ready(&v)) return;
    if (ccp->pf_crash_point) trigger_rvn_crash_pf(ccp, CRASH_PF_BEFORE_CP);
    // With se_in_progress set no checkpoint is started here, and the next state needs only to find
    // cp_wr_state idle.
    if (qlm_atomic_read(&s->se_in_progress)) {
        set_state(s, STS_WAIT_SYSTEM_READY);
        return;
    }
    open_block_fifo_print(ccp);
    static const char msg[] = "start first check point after reboot!\n";
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, msg);
    qld_dbgmsg_extra_1(0, ccp->rvn_devID, RVN_SCHDL, PL_STH, msg);
    // Loads the saved totals into the per-CPU counters before the checkpoint starts. The call
    // after the checkpoint does no harm, since the counters are set anew and not added to.
    copy_log_data(ccp->rvn_devID);
    // On ERROR_ASSERT the state stays, and the next pass checks the pool and tries the checkpoint
    // again.
    if (start_checkpoint(ccp->pfp_mgr) != ERROR_ASSERT) set_state(s, STS_WAIT_SYSTEM_READY);
}

void sts_wait_system_ready(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->pfp_mgr->cp_wr_state != CP_WR_IDLE) return;
    copy_log_data(ccp->rvn_devID);
    if (ccp->pf_crash_point) trigger_rvn_crash_pf(ccp, CRASH_PF_AFTER_CP);
    // The order matters: wait_open_fifo_empty changes device_ready as a side effect, so it must
    // not run before qlm_mdrv is set.
    if (!ccp->qlm_mdrv || !wait_open_fifo_empty(s)) return;
    // After a power loss the backup superblock keeps what the card saved
    // until the block FTL has rebuilt its map; the card stays in recover
    // mode (a cut saves nothing) until the block FTL hands control back,
    // which erases the block and leaves the mode. After any other start the
    // boot load found the block empty, or erased it once it had copied back
    // what an orderly stop left there: nothing in it is needed any more,
    // and a cut from here on must save the card's buffers. Read before the
    // drive is declared ready: the block FTL's start waits for that and
    // clears the report once it has handed control back.
    const bool backup_held = ccp->report_pf != 0 && !ccp->pfp_mgr->gsd_as_pf;
    set_pf_backup_pba(ccp->pfp_mgr);
    declare_device_ready(s);
    // With report_pf 1 and gsd_as_pf 0 the backup is held and recover mode stays on. With
    // report_pf 0, or with gsd_as_pf set, the mode is left here.
    if (!backup_held) quit_pf_recover_mode(ccp->pfp_mgr);
    // Ends the multi-die erase mode that sts_detect chose for the bring-up.
    set_single_die_erase_mode(ccp->pfp_mgr);
    enter_run(s);
}

void sts_run(rvn_scheduler *s)
{
    s->ccp->pfp_mgr->bt_status = BT_DONE;
    // Removal is tested before the stop request: a card that is gone cannot take the flush or the
    // final checkpoint, so all those states are skipped.
    if (removed(s->ccp)) {
        set_state(s, STS_SHUTDOWN_END);
    } else if (s->system_shutdown) {
        // shutdown_time starts the time-out measured in system_shutdown_ready, so it is set before
        // the state that first calls it.
        s->time_us = s->shutdown_time = qlm_gettimeus();
        set_state(s, STS_SHUTDOWN_SEAL_PRE_STREAM);
    }
}

void sts_shutdown_seal_pre_stream(rvn_scheduler *s)
{
    if (!system_shutdown_ready(s)) return;
    // Streams that need padding take the three flush states first; otherwise the stop goes
    // straight to STS_SHUTDOWN.
    set_state(s, flush_stream_padding_check(s->ccp->write_mgr) ? STS_SHUTDOWN_DATA_FLUSH : STS_SHUTDOWN);
}

void sts_shutdown_data_flush(rvn_scheduler *s)
{
    flush_stream_padding(s->ccp->write_mgr);
    set_state(s, STS_SHUTDOWN_FLUSH_CHECK);
}

// Polls until the padding is finished and the system is quiet again. Sealing sooner would close
// the streams while padding is still being written.
void sts_shutdown_flush_check(rvn_scheduler *s)
{
    if (system_shutdown_ready(s) && flush_stream_check_status(s->ccp->write_mgr) == 0)
        set_state(s, STS_SHUTDOWN_SEAL_FLUSH_STREAM);
}

void sts_shutdown_seal_flush_stream(rvn_scheduler *s)
{
    flush_stream_seal(s->ccp->write_mgr, 1);
    set_state(s, STS_SHUTDOWN);
}

// Reached after the streams are sealed, when there was nothing to pad, or directly from an
// interrupted start. It waits here until system_shutdown_ready agrees.
void sts_shutdown(rvn_scheduler *s)
{
    s->time_us = qlm_gettimeus();
    if (!system_shutdown_ready(s)) return;
    clean_wl_blocks(s);
    rvn_log(s->ccp->rvn_devID, RVN_SCHDL, PL_STH, "System ready to shutdown!\n");
    set_state(s, STS_SHUTDOWN_JNL_FLUSH);
}

void sts_shutdown_jnl_flush(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->crash_loc) trigger_rvn_crash(ccp, CRASH_GSD_BEFORE_CP);
    // A checkpoint that is still being written must finish before the final one can start.
    if (ccp->pfp_mgr->cp_wr_state != CP_WR_IDLE) return;
    // The block FTL shuts the NAND log down before the drive closes; a log
    // still running here (no block FTL on the drive) is shut down now, so
    // that the final checkpoint carries where each log file goes on.
    if (!qlm_atomic_read(&ccp->nand_log_print.thread_exited)) qlm_nand_log_exit(ccp->rvn_devID, 0);
    // Marks the coming checkpoint as the final one, so it is set before the start.
    // sts_wait_shutdown waits for this flag to return to 0. If the start fails with ERROR_ASSERT,
    // the whole step is repeated.
    ccp->pfp_mgr->gsd_cp_wr = 1;
    if (start_checkpoint(ccp->pfp_mgr) == ERROR_ASSERT) return;
    s->gsd_time = 0;
    set_state(s, STS_WAIT_SHUTDOWN);
    // Printed once per stop, because the state has already moved on. Only a device_ready value
    // above CSP_READY brings out these dumps.
    if (qlm_atomic_read(&s->device_ready) > CSP_READY) {
        print_sblock(ccp->blk_ctrl);
        rvn_dump_nvme_q(ccp->rvn_devID, 0, 2);
        rvn_dump_nvme_q(ccp->rvn_devID, 1, 2);
        rvn_dump_app_q(ccp->rvn_devID, 2);
    }
}

void sts_wait_shutdown(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->crash_loc) trigger_rvn_crash(ccp, CRASH_GSD_DURING_CP);
    // Without a card the checkpoint cannot complete, so the wait is given up. The shutdown flag is
    // not cleared on this way out.
    if (removed(ccp) || probe_removed(ccp)) {
        set_state(s, STS_SHUTDOWN_END);
        return;
    }
    pf_protection_mgr *pfp = ccp->pfp_mgr;
    // An idle writer alone is not enough: gsd_cp_wr must also have been cleared, which tells the
    // final checkpoint from an earlier one.
    if (pfp->cp_wr_state == CP_WR_IDLE && pfp->gsd_cp_wr == 0 && system_shutdown_ready(s)) {
        sched_set_shutdown_flag(s, 0);
        print_background_status(s);
        set_state(s, STS_SHUTDOWN_END);
        if (ccp->crash_loc) trigger_rvn_crash(ccp, CRASH_GSD_AFTER_CP);
        return;
    }
    // gsd_time counts passes, not time. It goes back to 0 after each report, so a long wait is
    // reported again and again.
    if (++s->gsd_time > GSD_WAIT_REPORT_PASSES) {
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "%s: cp_state %d, gsd_chp_wr %d, system_shutdown_ready %d\n",
                __func__, pfp->cp_wr_state, pfp->gsd_cp_wr, system_shutdown_ready(s));
        print_background_status(s);
        s->gsd_time = 0;
    }
}

// The final state does nothing, but it needs an entry: a null one would make system_tasks panic.
void sts_shutdown_end(rvn_scheduler *) {}

using state_step = void (*)(rvn_scheduler *);

// Null entries are states no transition enters.
constexpr state_step SYSTEM_STATES[STS_SHUTDOWN_END + 1] = {
    sts_power_on,                    // STS_POWER_ON
    sts_wait_reset_init,             // STS_WAIT_RESET_INIT
    nullptr,                         // STS_REFORMAT
    sts_detect,                      // STS_DETECT
    sts_wait_bpage_load,             // STS_WAIT_BPAGE_LOAD
    sts_mf_init,                     // STS_MF_INIT
    sts_wait_mf_bbd,                 // STS_WAIT_MF_BBD
    sts_pf_rec,                      // STS_PF_REC
    sts_wait_pf_rec,                 // STS_WAIT_PF_REC
    sts_wait_free_ready,             // STS_WAIT_FREE_READY
    sts_wait_system_ready,           // STS_WAIT_SYSTEM_READY
    sts_run,                         // STS_RUN
    sts_shutdown_seal_pre_stream,    // STS_SHUTDOWN_SEAL_PRE_STREAM
    sts_shutdown_data_flush,         // STS_SHUTDOWN_DATA_FLUSH
    sts_shutdown_flush_check,        // STS_SHUTDOWN_FLUSH_CHECK
    sts_shutdown_seal_flush_stream,  // STS_SHUTDOWN_SEAL_FLUSH_STREAM
    sts_shutdown,                    // STS_SHUTDOWN
    sts_shutdown_jnl_flush,          // STS_SHUTDOWN_JNL_FLUSH
    sts_wait_shutdown,               // STS_WAIT_SHUTDOWN
    nullptr,                         // STS_WAIT_SHUTDOWN_JNL_FLUSH
    sts_shutdown_end,                // STS_SHUTDOWN_END
};

// The start-up states in which a pending shutdown request ends the bring-up
// unless the state's own transition happens in the same step.
bool shutdown_preempts(xt_u8 st) { return st <= STS_WAIT_PF_REC && st != STS_REFORMAT; }

}  // namespace

// Runs one pass of the machine. The mutex is held for the whole step, so a step must not call
// system_shutdown or anything else that takes it.
void system_tasks(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    linux_mutex_lock(&sch->system_state_mutex);
    const xt_u8 st = sched_system_state(sch);
    // The range test comes before the lookup, so a state number beyond the table is treated like a
    // null entry.
    const state_step step = st <= STS_SHUTDOWN_END ? SYSTEM_STATES[st] : nullptr;
    if (!step) {
        // The assert may end this thread: the mutex must not stay held.
        linux_mutex_unlock(&sch->system_state_mutex);
        FTL_PANIC(ccp);
        return;
    }
    if (shutdown_preempts(st) && sch->system_shutdown) {
        // The request is taken here: its ready time-out counts from now.
        sch->shutdown_time = qlm_gettimeus();
        // The step chosen above still runs and may overwrite this state. A request in STS_POWER_ON
        // ends the pass in STS_WAIT_RESET_INIT; the next pass sets STS_SHUTDOWN again, and it
        // stays if the reset is not finished. After STS_WAIT_PF_REC a request waits for sts_run.
        set_state(sch, STS_SHUTDOWN);
    }
    step(sch);
    linux_mutex_unlock(&sch->system_state_mutex);
}

// The reduced machine knows power-on, run, shutdown and end. It flushes nothing and writes no
// checkpoint, so STS_SHUTDOWN lasts a single pass.
void system_comp_tasks(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    linux_mutex_lock(&sch->system_state_mutex);
    switch (sched_system_state(sch)) {
    case STS_POWER_ON: set_state(sch, sch->system_shutdown ? STS_SHUTDOWN : STS_RUN); break;
    case STS_RUN:
        if (!sch->system_shutdown) break;
        // Removal is looked at only once a stop has been requested, unlike in sts_run.
        if (removed(ccp)) {
            rvn_dump_app_q(ccp->rvn_devID, 0);
            rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "9653 surprise remove status\n");
            set_state(sch, STS_SHUTDOWN_END);
        } else {
            sch->time_us = sch->shutdown_time = qlm_gettimeus();
            set_state(sch, STS_SHUTDOWN);
        }
        break;
    case STS_SHUTDOWN:
        sch->time_us = qlm_gettimeus();
        set_state(sch, STS_SHUTDOWN_END);
        break;
    case STS_SHUTDOWN_END: break;
    default:
        // Released before the panic for the same reason as in system_tasks; the return keeps the
        // mutex from being unlocked twice.
        linux_mutex_unlock(&sch->system_state_mutex);
        FTL_PANIC(ccp);
        return;
    }
    linux_mutex_unlock(&sch->system_state_mutex);
}

void background_comp_tasks(rvn_scheduler *sch)
{
    sch->time_us = qlm_gettimeus();
    system_comp_tasks(sch);
}

// Returns 1 if the request was taken and 0 if the stop is already at STS_SHUTDOWN or beyond. It
// does not wait: the state changes in a later pass. Repeating a request that is still pending is
// harmless and returns 1 again.
xt_u32 system_shutdown(rvn_scheduler *sch)
{
    linux_mutex_lock(&sch->system_state_mutex);
    const bool take = sched_system_state(sch) <= STS_SHUTDOWN_SEAL_FLUSH_STREAM;
    if (take) sched_set_shutdown_flag(sch, 1);
    linux_mutex_unlock(&sch->system_state_mutex);
    sched_note_activity(sch);
    // The running drive's wait before its next pass ends at the request.
    if (take) linux_wake_up_interruptible(&sch->scheduler_thread.wait);
    return take ? 1 : 0;
}

// Must be called with system_state_mutex held, because the time-out path releases and retakes it.
// It is more than a query: a positive answer also sets the fast recycler's state to 1.
xt_u32 system_shutdown_ready(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    block_ctrl *bcp = ccp->blk_ctrl;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    const xt_u32 fbs = ccp->cf.free_block_fifo_size;
    const xt_u32 rcl_cnt = bcp->block_manager.recycleBlockFifo.m_cnt;
    // Past STS_SHUTDOWN the recycler takes no more blocks: deallocated blocks
    // still waiting for it must not hold the shutdown for ever.
    const xt_u32 target = sched_system_state(sch) > STS_SHUTDOWN ? rcl_cnt
                          : get_rec_candi_num(bcp) + rcl_cnt > fbs ? fbs
                                                                   : rcl_cnt;

    bool ready = b2n != nullptr;
    // The map-log streams must each be idle or shut down; the loop stops at the first busy one.
    // Without a buffer-to-NAND manager the answer is always not ready.
    for (xt_u32 st = 3; ready && st <= 5; st++) {
        const xt_u8 b2n_st = (xt_u8)b2n_status(&b2n->act_b2n_list[st]);
        ready = b2n_st == B2N_IDLE || b2n_st == B2N_SHUTDOWN;
    }
    const xt_u8 nvmeq_empty = b2n ? all_nvmeq_empty(b2n) : 0;
    const xt_u32 rcl0 = get_recycler_state(ccp->rcl_mgr, FAST_RECYCLE);
    const xt_u32 rcl1 = get_recycler_state(ccp->rcl_mgr, SLOW_RECYCLE);
    // The fast recycler must be idle or enough blocks must wait. With a fifo size of 8, 6
    // candidates and 5 waiting, 11 exceeds 8, so the target is 8 and 5 is too few. With 2
    // candidates the sum is 7, the target is the 5 already waiting, and the test passes.
    ready = ready && nvmeq_empty && (rcl0 == 0 || rcl_cnt >= target) && rcl1 <= 1;
    if (ready) set_recycler_state(ccp->rcl_mgr, 1, FAST_RECYCLE);

    // The exchange is tried only after the time-out, and only the first caller gets 0 back, so one
    // report is printed for all drives together.
    if (qlm_gettimeus() - sch->shutdown_time > GSD_READY_TIMEOUT_US &&
        qlm_atomic_cmpxchg(&gsd_ready_timeout_reported, 0, 1) == 0) {
        const xt_u8 fs = get_free_system_state(bcp);
        const xt_u32 cur = get_recycler_cur_blk(ccp->rcl_mgr);
        rvn_log(dev, RVN_SCHDL, PL_STH, "Shutdown st %d, wait for ready timeout!\n", sched_system_state(sch));
        rvn_log(dev, RVN_SCHDL, PL_STH,
                "FifoGetCnt(&bcp->block_manager.recycleBlockFifo) returns %d corrected recycle fifo size %d\n",
                rcl_cnt, target);
        // Block 0 stands for no current block and is printed as -1.
        rvn_log(dev, RVN_SCHDL, PL_STH, "get_recycler_state() returns %d, %d cur blk %d\n", rcl0, rcl1,
                cur ? (int)cur : -1);
        rvn_log(dev, RVN_SCHDL, PL_STH, "get_free_system_state() returns %d\n", fs);
        rvn_log(dev, RVN_SCHDL, PL_STH, "bcp->block_manager.curVirginBlock %d, bcp->block_manager.numOfSuperBlock %d\n",
                bcp->block_manager.curVirginBlock, bcp->block_manager.numOfSuperBlock);
        rvn_log(dev, RVN_SCHDL, PL_STH, " Nvme_queue empty %d \n", nvmeq_empty);
        if (fs > 1)
            rvn_log(dev, RVN_SCHDL, PL_STH, "currently erasing sblock %d, erase pending cmd cnt %d\n", bcp->free_sblock,
                    qlm_atomic_read(&bcp->erase_pending_count));
        print_background_status(sch);
        if (!frozen(ccp) && !removed(ccp) && !probe_removed(ccp)) {
            // The assert may end this thread; the caller's mutex must not stay held.
            linux_mutex_unlock(&sch->system_state_mutex);
            FTL_ASSERT(ccp);
            // Retaken because the caller will unlock it. The state may have changed in the gap,
            // while the answer returned was worked out before it.
            linux_mutex_lock(&sch->system_state_mutex);
        }
    }
    return ready ? 1 : 0;
}

// Tells whether the start may go on. With a fifo size of 8, l is 10 and m is 8. For 15 free blocks
// less 1 in WL_FIFO, d is 14, so 4 blocks must wait for recycling unless virgin blocks remain, and
// 10 must be in the erase queues.
bool free_pool_ready(const free_pool_view *v)
{
    // Signed on purpose: if the queue holds more than the total, d is negative, l takes that value
    // and the erase-queue test passes.
    const xt_32 d = (xt_32)v->total_free_data_blk - (xt_32)v->wl_fifo_cnt;
    xt_32 l = v->fast_cycle_mode ? 6 : (xt_32)v->free_block_fifo_size + 2;
    const xt_32 m = v->fast_cycle_mode ? 4 : (xt_32)v->free_block_fifo_size;
    bool short_pool = false;
    if (d > l) {
        const xt_32 t = d - l < m ? d - l : m;
        // A short recycle queue matters only when no virgin superblock is left to draw on.
        short_pool = (xt_32)v->recycle_fifo_cnt < t && v->cur_virgin_block >= v->num_of_super_block;
    } else {
        // With few free blocks all of them must be in the erase queues: for d = 7, seven are asked
        // for and not ten.
        l = d;
    }
    if (!short_pool) short_pool = (xt_32)v->erase_fifo_cnt < l;
    // After a data loss the start goes on even with a short pool.
    return !short_pool || v->data_loss;
}

// Returns 1 only when every stream's open fifo is found empty in one scan. The first one that is
// not ends the scan with 0, and the next call starts again from stream 0.
xt_u8 wait_open_fifo_empty(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    // Written again on every call; declare_device_ready replaces it once the scan has succeeded.
    qlm_atomic_set(&sch->device_ready, CSP_READY_BEFORE_B2N_INIT);
    int last_empty = -1;
    for (xt_u16 st = 0; st < RVN_NUM_STREAMS; st++) {
        qlm_usleep(OPEN_FIFO_LOOK_SLEEP_US);
        rvn_log(dev, RVN_SCHDL, PL_LOG, "%s: stream %d, curr_time %10u\n", __func__, st, (xt_u32)qlm_gettimeus());
        if (empty_open_fifo(ccp->b2n_mgr, st)) {
            last_empty = st;
            continue;
        }
        // The count is kept in the controller, so it builds up over many calls. It is cleared only
        // by a report, not when the fifo becomes empty.
        if (++ccp->open_fifo_empty[st] > OPEN_FIFO_REPORT_LOOKS) {
            const qlm_blk_fifo &f = ccp->blk_ctrl->block_manager.blk_fifo;
            const xt_u16 head = f.blk_que[OPEN_QUEUE_OF_STREAM[st]].head;
            // A head outside the slot array refers to no block; -1 is then printed instead of
            // reading past the list.
            const bool slot = head < RVN_ACT_BLK_SLOTS;
            rvn_log(dev, RVN_SCHDL, PL_STH,
                    "%s: stream %d, b2n_blk_init cannot pop from open block fifo: curr_time %10u, open_fifo_empty %d, "
                    "stream_finished %d, block %d, status %d\n",
                    __func__, st, (xt_u32)qlm_gettimeus(), ccp->open_fifo_empty[st], last_empty,
                    slot ? f.blk_list[head].blk_id : -1, slot ? f.blk_list[head].status : -1);
            ccp->open_fifo_empty[st] = 0;
        }
        return 0;
    }
    return 1;
}

// Makes the per-CPU counters add up to the totals kept in the block manager. Does nothing when the
// device has no controller or block control.
void copy_log_data(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    struct {
        xt_u64 *pcp;
        xt_u64 total;
    } totals[] = {{ccp->log_write_data_all, bm.log_write_data_all}, {ccp->log_read_data_all, bm.log_read_data_all}};
    for (auto &t : totals) {
        if (!t.pcp) continue;
        const qlm_cpumask_t *online = linux_cpu_online_mask();
        // The online CPUs are cleared first and the total is then added on the current one. A
        // total of 500 leaves 500 there and 0 on the others, and a second call gives the same sum,
        // not 1000.
        for (int cpu = qlm_cpumask_next(-1, online); cpu < (int)qlm_nr_cpu_ids(); cpu = qlm_cpumask_next(cpu, online))
            linux_per_cpu_set_xt_64(t.pcp, cpu, 0);
        linux_this_cpu_add_xt_64(t.pcp, (xt_64)t.total);
    }
}

// For the banner this gives "librvn.ka version = 55510 [CK-4.18.0]". Longer text is cut to
// buf_size and still terminated; a null or empty buffer is left alone.
void print_lib_version(char *buf, xt_u32 buf_size, const char *lib_name, xt_u32 lib_version)
{
    if (!buf || !buf_size) return;
    snprintf(buf, buf_size, "%s version = %u [CK-%u.%u.%u]", lib_name ? lib_name : "", lib_version, KERNEL_MAJOR,
             KERNEL_MINOR, KERNEL_PATCH);
}

void clean_wl_blocks(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    const xt_u32 cold = bm.wl_cold_backup;
    // Index 0 means no block. The range and table tests come before the status is read, and a
    // block that has since left BS_WL_COLD_BLOCK keeps its status.
    if (cold != 0 && cold < bm.numOfSuperBlock && bm.blockTable && sblock_status(&bm.blockTable[cold]) == BS_WL_COLD_BLOCK) {
        sblock_set_status(&bm.blockTable[cold], BS_SEALED_BLOCK);
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "seal cold block %d!\n", cold);
    }
    // Cleared even when no block was sealed, so that no stale block number outlives the stop.
    bm.wl_blk = 0;
    bm.wl_hot_backup = 0;
    bm.wl_cold_backup = 0;
}

void open_block_fifo_print(rvn_controller *ccp)
{
    const qlm_blk_fifo &f = ccp->blk_ctrl->block_manager.blk_fifo;
    for (xt_u16 st = 0; st < RVN_NUM_STREAMS; st++) {
        const xt_u8 q = OPEN_QUEUE_OF_STREAM[st];
        // Queue number 0 marks a stream without an open queue; such streams are skipped, as are
        // empty ones.
        if (!q || empty_open_fifo(ccp->b2n_mgr, st)) continue;
        const xt_u16 cnt = f.blk_que[q].cnt;
        xt_u16 idx = f.blk_que[q].head;
        // blk_elem holds the links and blk_list the data under the same index. The walk ends at
        // the count or at an index outside the slots, so a chain shorter than its count cannot
        // lead it past the arrays.
        for (xt_u16 i = 0; i < cnt && idx < RVN_ACT_BLK_SLOTS; i++, idx = f.blk_elem[idx].next)
            rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_STH, "%s: stream %d, fifo cnt %d, i %d, block %d, status %d\n",
                    __func__, st, cnt, i, f.blk_list[idx].blk_id, f.blk_list[idx].status);
    }
}

void print_read_retry_historgram(pf_protection_mgr *pfp)
{
    rvn_controller *ccp = pfp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_log(dev, RVN_PF, PL_STH, "Read-retry histogram:\n");
    // The counts are printed in hexadecimal with an h after them: 26 appears as 1ah.
    for (int vt = 0; vt < 15; vt++)
        rvn_log(dev, RVN_PF, PL_STH, "%s Read-retry Vt %d, cnt %xh \n", __func__, vt,
                (unsigned)ccp->blk_ctrl->block_manager.read_retry_cnt[vt]);
}
