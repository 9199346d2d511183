// Controller construction: allocation through the driver's pools, the
// configuration table, the managers in their fixed order and the drive's
// threads.
#include "rvn_controller.h"

#include <cstdio>
#include <cstring>

#include "b2n_manager.h"
#include "diagnosis.h"
#include "error_handling.h"
#include "free.h"
#include "hw_settings.h"
#include "thermal.h"
#include "log.h"
#include "cp_writer.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "raid_rebuild.h"
#include "recycler.h"
#include "flashmanager.h"
#include "block.h"
#include "scheduler.h"
#include "writer.h"


// ---------------------------------------------------------------------------
// Configuration table
// ---------------------------------------------------------------------------
namespace {

// The values index BOOT_CLASSES, so an entry added here needs its row at the same position there.
enum boot_class { BC_NONE, BC_SMALL2, BC_SMALL4, BC_MID, BC_LARGE4, BC_LARGE8, BC_T1_MID, BC_T1_LARGE };

struct boot_class_row {
    // Zero marks a card without a checkpoint image, which step_config refuses.
    xt_u32 boot_page_size;
    xt_u32 boot_page_num;
    xt_u8 boot_page_die_num;
    xt_u8 bbd_group;
    int log_class;  // capacity class of the NAND-log lists (NAND type 0); -1 none
};

// Indexed by boot_class.
const boot_class_row BOOT_CLASSES[] = {
    {0, 0, 0, 0, -1},
    {1u << 20, 2, 2, 1, 0},
    {1u << 20, 4, 2, 1, 0},
    {1u << 20, 2, 2, 1, 1},
    {2u << 20, 4, 4, 2, 2},
    {2u << 20, 8, 4, 2, 2},
    {0x180000, 2, 2, 1, -1},
    {0x300000, 4, 4, 2, -1},
};

// Picks the row by NAND type and the column by capacity class. Type 5 in the last column, for
// example, gives BC_LARGE8, which stands for eight pages of 2u << 20 bytes.
boot_class boot_class_of(xt_u8 nand_type, xt_u32 gb)
{
    static const boot_class BY_TYPE[6][4] = {
        {BC_SMALL2, BC_MID, BC_LARGE4, BC_NONE},    // type 0
        {BC_NONE, BC_T1_MID, BC_T1_LARGE, BC_NONE}, // type 1
        {BC_SMALL4, BC_MID, BC_LARGE4, BC_LARGE4},  // type 2
        {BC_SMALL4, BC_MID, BC_MID, BC_LARGE4},     // type 3
        {BC_NONE, BC_NONE, BC_NONE, BC_NONE},       // type 4 does not exist
        {BC_SMALL2, BC_MID, BC_MID, BC_LARGE8},     // type 5
    };
    int col = nand_log_capacity_class(gb);
    // Both indices are tested before the table is read. Only a negative class is caught, so
    // nand_log_capacity_class has to answer at most 3.
    if (nand_type > 5 || col < 0) return BC_NONE;
    return BY_TYPE[nand_type][col];
}

// Mask of the smallest power of two not below count (0 for 0 and 1).
xt_u64 count_mask(xt_u64 count)
{
    // A count of 96 stops at p = 128 and gives 0x7F; an exact power such as 8 gives 7.
    xt_u64 p = 1;
    while (p < count) p <<= 1;
    return p - 1;
}

}  // namespace

// Derives sw_cfg from the card features in cf, so rvn_identify_board_nand_type must have run. With
// an unknown type the boot fields are left as they were, which is zero for a new controller, while
// the die counts and masks below are still computed.
void rvn_init_configuration_table(rvn_controller *ccp)
{
    CONFIG_TABLE *cfg = &ccp->sw_cfg;
    qlm_board_nand_type *cf = &ccp->cf;
    const xt_u8 t = cf->nand_type;
    const bool known = t == 0 || t == 1 || t == 2 || t == 3 || t == 5;
    if (known) {
        cfg->number_of_4k_per_plane = t == 1 ? 12 : 4;
        // A known type whose capacity has no class lands on the BC_NONE row, which sets the boot
        // fields to zero.
        const boot_class_row &row = BOOT_CLASSES[boot_class_of(t, cf->card_capacity)];
        cfg->boot_page_size = row.boot_page_size;
        cfg->boot_page_num = row.boot_page_num;
        cfg->boot_page_die_num = row.boot_page_die_num;
        cfg->bbd_group = row.bbd_group;
        // The die tables of the boot scan are the NAND-log lists of type 0.
        if (row.log_class >= 0) {
            // The fast lists sit four entries after the slow ones: class 2 uses entries 2 and 6.
            // The configuration only borrows these tables and does not free them.
            const logfile_block_map_t &slow = g_logfile_blockmap[row.log_class];
            const logfile_block_map_t &fast = g_logfile_blockmap[row.log_class + 4];
            cfg->log_slow_die_num = (xt_u16)slow.nblocks;
            cfg->log_slow_table = slow.block_list;
            cfg->log_fast_die_num = (xt_u16)fast.nblocks;
            cfg->log_fast_table = fast.block_list;
        } else {
            cfg->log_slow_die_num = cfg->log_fast_die_num = 0;
            cfg->log_slow_table = cfg->log_fast_table = nullptr;
        }
        cfg->pf_data_pba_num = 62;
        cfg->parity_map_group_bits = t == 1 ? 4 : 2;
        cfg->nand_log_each_buf_size = t == 0 ? 65536 : t == 1 ? 98304 : 0;
        if (t == 2 || t == 3 || t == 5) {
            rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "cpcty %d, total_die %d, pf_data_pba_num %d\n",
                    cf->card_capacity, cf->num_lun * cf->num_ce * cf->num_ch, 62);
            // The block count is cut here, ahead of the manager steps, because arrays such as
            // seq_id in the power-fail manager are sized from it.
            if (ccp->param.fast_cycle_mode) cf->num_blk = 55;
        }
    } else {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s nand type eor ret.\n", __func__);
    }
    // Each count builds on the one before. With 4 LUNs and 2 CEs there are 8 dies; 4 groups of 8
    // channels make 256 physical entities, and num_2pl_die of 2 makes 512 entities with the mask
    // 0x1FF.
    cfg->number_of_die = (xt_u32)cf->num_lun * cf->num_ce;
    cfg->number_of_die_bits = (xt_u32)(cf->sw_off_pg - cf->sw_off_ce);
    cfg->num_blk_phy_entrity = (xt_u32)cf->num_sw_gr * cf->num_sw_ch * cfg->number_of_die;
    cfg->num_blk_entrity = cf->num_2pl_die * cfg->num_blk_phy_entrity;
    cfg->pf_data_scan_num = cfg->num_blk_phy_entrity;
    cfg->die_mask = count_mask(cfg->number_of_die);
    cfg->blk_phy_entrity_mask = count_mask(cfg->num_blk_phy_entrity);
    cfg->blk_entrity_mask = count_mask(cfg->num_blk_entrity);
    cfg->blk_all_bad_flags = (t == 1 || t == 5) ? 3 : 15;
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT,
            "boot page size %u num %u, die num %u bits %u mask %llx, entity %u mask %llx, phy entity %u mask "
            "%llx, all bad flags %u, 4k per plane %u, nand type %u, pf pba num %u, scan num %u, bbd group %u\n",
            cfg->boot_page_size, cfg->boot_page_num, cfg->number_of_die, cfg->number_of_die_bits,
            (unsigned long long)cfg->die_mask, cfg->num_blk_entrity, (unsigned long long)cfg->blk_entrity_mask,
            cfg->num_blk_phy_entrity, (unsigned long long)cfg->blk_phy_entrity_mask, cfg->blk_all_bad_flags,
            cfg->number_of_4k_per_plane, t, cfg->pf_data_pba_num, cfg->pf_data_scan_num, cfg->bbd_group);
}

void rvn_identify_board_nand_type(rvn_controller *ccp)
{
    // Cleared first, so that a field the feature call does not fill reads as zero.
    memset(&ccp->cf, 0, sizeof(ccp->cf));
    qlm_get_card_feature(ccp->dev_handle, QLM_CARD_FEATURE_NAND_TYPE, &ccp->cf, sizeof(ccp->cf));
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_LOG, "Detect nand type %d, board type %d user space %d T from OPN\n",
            ccp->cf.nand_type, ccp->cf.board_type, ccp->cf.card_capacity);
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_LOG, "nand params: lun num %d, ce num %d\n", ccp->cf.num_lun,
            ccp->cf.num_ce);
}

// ---------------------------------------------------------------------------
// Threads of the drive
// ---------------------------------------------------------------------------
namespace {

// Wait condition for a thread record, used when a thread is started and again after the
// registration callback.
int thread_handle_set(void *arg)
{
    return static_cast<qlm_blk_ftl_thread *>(arg)->thread != nullptr;
}

// Creates one device-layer thread on its record and waits until the record
// holds its handle. 0, or -12 when no thread could be created.
int rvn_start_thread(rvn_controller *ccp, qlm_blk_ftl_thread *rec, qlm_wait_queue_head_t *mgr_wait,
                     qlm_thread_fn body, const char *name_fmt)
{
    // snprintf cuts a name that is too long. A format without %d is allowed as well: the extra
    // argument is then ignored.
    char name[32] = {};
    snprintf(name, sizeof(name), name_fmt, ccp->rvn_devID);
    // The queues and completions must be ready before the thread is created, as its body may run
    // at once and use them.
    linux_init_waitqueue_head(mgr_wait);
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    if (!qlm_thread_create(&rec->thread, body, ccp, name)) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s: cannot create thread %s\n", __func__, name);
        return -12;
    }
    // The new thread can already be running here, so its body cannot rely on the fields set from
    // here on when it starts.
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    rec->stopped = 0;
    qlm_thread_rec_set_inited(rec);
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    qlm_thread_wait_event_interruptible(mgr_wait, thread_handle_set, rec);
    return 0;
}

// Asks a started thread to end and waits until it has.
void rvn_stop_thread(qlm_blk_ftl_thread *rec)
{
    // A null handle means never started or already stopped, so a second stop does nothing.
    if (!rec->thread) return;
    linux_kthread_stop(rec->thread);
    // The scheduler's last pass looks at the buffer-to-NAND thread's handle.
    __atomic_store_n(&rec->thread, nullptr, __ATOMIC_RELEASE);
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
}

// Allocates a manager filled with zeros and sets its way back to the controller. The zeros matter
// beyond the start values: rvn_controller_unbuild tells from null pointers what a build that
// stopped midway did not reach.
template <typename T>
T *alloc_mgr(rvn_controller *ccp, const char *fail_msg)
{
    T *m = static_cast<T *>(rvn_ctrl_zalloc(ccp, sizeof(T)));
    if (!m) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s", fail_msg);
        return nullptr;
    }
    m->ccp = ccp;
    return m;
}

void log_mgr(rvn_controller *ccp, const char *step, const void *mgr)
{
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_LOG, "%s: %p\n", step, mgr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Manager steps
// ---------------------------------------------------------------------------
int rvn_controller_init_block_ctrl(rvn_controller *ccp)
{
    // One counter per block entity in each array. A count of zero still allocates one element, so
    // the request is never for zero bytes.
    const xt_u32 n = ccp->sw_cfg.num_blk_entrity;
    xt_u64 **dist[] = {&ccp->read_die_dist, &ccp->read_die_dist_prev, &ccp->read_die_dist_accum,
                       &ccp->die_provision};
    for (xt_u64 **d : dist) {
        *d = static_cast<xt_u64 *>(rvn_ctrl_zalloc(ccp, (xt_u64)(n ? n : 1) * sizeof(xt_u64)));
        // A failing step does not clean up after itself. What it has stored in the controller is
        // released by rvn_controller_unbuild, and this holds for the steps below too.
        if (!*d) {
            rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "Cann't get memory for block_ctrl\n");
            return -12;
        }
    }
    return rvn_block_manager_build(ccp);
}

int rvn_controller_init_map_manager(rvn_controller *ccp)
{
    map_mgr *m = alloc_mgr<map_mgr>(ccp, "Cann't get memory for map_mgr\n");
    if (!m) return -12;
    ccp->map_mgr = m;
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_write_manager(rvn_controller *ccp)
{
    write_mgr *m = alloc_mgr<write_mgr>(ccp, "Cann't get memory for write_mgr\n");
    if (!m) return -12;
    // The locks are initialised before the pointer is stored, because unbuild destroys the mutexes
    // of a write manager it finds in the controller.
    __linux_mutex_init(&m->coherency_table_mutex);
    __linux_mutex_init(&m->sys_pail_session_mutex);
    __linux_spin_lock_init(&m->write_session_mutex);
    ccp->write_mgr = m;
    log_mgr(ccp, __func__, m);
    return 0;
}

// The recycle contexts are left zeroed here; init_all sets them up later through recycler_init.
int rvn_controller_init_recycle_manager(rvn_controller *ccp)
{
    recycle_mgr *m = alloc_mgr<recycle_mgr>(ccp, "Cann't get memory for recycle_mgr\n");
    if (!m) return -12;
    ccp->rcl_mgr = m;
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_raid_rebuild_manager(rvn_controller *ccp)
{
    raid_rebuild_mgr *m = alloc_mgr<raid_rebuild_mgr>(ccp, "Cann't get memory for raid_rebuild_mgr\n");
    if (!m) return -12;
    ccp->rrb_mgr = m;
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_pf_protection_manager(rvn_controller *ccp)
{
    static const char fail[] = "Cann't get memory for pf_protection_mgr\n";
    pf_protection_mgr *m = alloc_mgr<pf_protection_mgr>(ccp, fail);
    if (!m) return -12;
    // The driver's start watches the boot load through it from its own thread.
    __atomic_store_n(&ccp->pfp_mgr, m, __ATOMIC_RELEASE);
    // Both buffers are requested before either is checked. pfp_mgr is already stored, so unbuild
    // finds whichever one succeeded.
    m->pf_mapge_buf = rvn_ctrl_zalloc(ccp, PF_MPAGE_BUF_SIZE);
    const xt_u32 num_blk = ccp->cf.num_blk;
    // This array comes from qlm_malloc and goes back through qlm_mfree, while pf_mapge_buf belongs
    // to the controller's pool; the two must not be swapped.
    m->seq_id = static_cast<xt_u32 *>(qlm_malloc((size_t)(num_blk ? num_blk : 1) * sizeof(xt_u32)));
    if (!m->pf_mapge_buf || !m->seq_id) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s", fail);
        return -12;
    }
    // Sets each block's entry to 0xFFFFFFFF. With no blocks, the single placeholder element is
    // left alone.
    memset(m->seq_id, 0xFF, (size_t)num_blk * sizeof(xt_u32));
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_diag_manager(rvn_controller *ccp)
{
    static const char fail[] = "Cann't get memory for struct diag_manager\n";
    diag_manager *m = alloc_mgr<diag_manager>(ccp, fail);
    if (!m) return -12;
    // Stored before the buffers exist, so that a failure further down leaves them reachable for
    // unbuild.
    ccp->diag_mgr = m;
    __linux_spin_lock_init(&m->diag_lock);
    // ok carries the first failure through the chain: the loop ends and the later allocations are
    // skipped. Buffers not reached stay null from the zeroed manager.
    bool ok = (m->FileInfo = qlm_malloc(DIAG_FILE_INFO_SIZE)) != nullptr;
    for (int i = 0; ok && i < DIAG_NUM_BUFS; i++) {
        ok = (m->sft_rb_buf[i] = rvn_ctrl_zalloc(ccp, DIAG_BUF_SIZE)) != nullptr &&
             (m->raw_buf[i] = rvn_ctrl_zalloc(ccp, DIAG_BUF_SIZE)) != nullptr;
    }
    ok = ok && (m->pagein_buf = rvn_ctrl_zalloc(ccp, DIAG_PAGEIN_BUF_SIZE)) != nullptr;
    ok = ok && (m->header_ext_buf = rvn_ctrl_zalloc(ccp, DIAG_HEADER_EXT_BUF_SIZE)) != nullptr;
    if (!ok) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s", fail);
        return -12;
    }
    for (auto &l : m->lat_hist_lock) __linux_spin_lock_init(&l);
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_ec_manager(rvn_controller *ccp)
{
    ec_mgr *m = alloc_mgr<ec_mgr>(ccp, "Cann't get memory for ec_mgr\n");
    if (!m) return -12;
    ccp->ec_mgr = m;
    log_mgr(ccp, __func__, m);
    return 0;
}

int rvn_controller_init_comp_mgr(rvn_controller *ccp)
{
    comp_mgr *m = alloc_mgr<comp_mgr>(ccp, "Cann't get memory for comp mgr\n");
    if (!m) return -12;
    ccp->comp_mgr = m;
    return 0;
}

int rvn_controller_init_r2c_mgr(rvn_controller *ccp)
{
    r2c_mgr *m = alloc_mgr<r2c_mgr>(ccp, "Cann't get memory for r2c mgr!\n");
    if (!m) return -12;
    ccp->pr2c_mgr = m;
    return 0;
}

int rvn_controller_init_scheduler(rvn_controller *ccp)
{
    rvn_scheduler *s = alloc_mgr<rvn_scheduler>(ccp, "Cann't get memory for rvn_scheduler\n");
    if (!s) return -12;
    s->dummy = RVN_SCHEDULER_CANARY;
    // The atomics, locks and wait queues are prepared before the pointer is published and the
    // thread is created, since both make them visible to other threads.
    qlm_atomic_set(&s->device_ready, CSP_NOT_READY);
    qlm_atomic_set(&s->run_scheduler, THREAD_SLEEP);
    s->snapshot_table_on = 0;
    __linux_mutex_init(&s->scheduler_mutex);
    __linux_mutex_init(&s->system_state_mutex);
    __linux_spin_lock_init(&s->act_free_mutex);
    __linux_spin_lock_init(&s->act_mutex);
    __linux_spin_lock_init(&s->wlq_mutex);
    waitque_init(s);
    // Published built: the driver's start looks at it from its own thread.
    __atomic_store_n(&ccp->scheduler, s, __ATOMIC_RELEASE);
    // The sleep request is in place before the thread exists, so the thread finds it when it first
    // looks.
    signal_scheduler_thread(s, THREAD_SLEEP);
    rvn_set_max_credit(ccp->rvn_devID, 0, 0x100000);
    rvn_set_max_credit(ccp->rvn_devID, 1, 0x100000);
    // If the thread cannot be created, the manager stays in the controller with a null handle;
    // unbuild then has no thread to wait for but still releases the manager.
    int r = rvn_start_thread(ccp, &s->scheduler_thread, &s->scheduler_thread_wait, thread_cmd_scheduler,
                             "rvn_md_sched%d");
    if (r) return r;
    log_mgr(ccp, __func__, s);
    return 0;
}

int rvn_controller_init_buf2nand_manager_thread(rvn_controller *ccp)
{
    b2n_manager_s *m = alloc_mgr<b2n_manager_s>(ccp, "Cann't get memory for b2n_manager\n");
    if (!m) return -12;
    // The allocation leaves zeros, so start values other than zero have to be written here, before
    // the manager is published.
    for (auto &r : m->pf_malog_cal_ready) qlm_atomic_set(&r, 1);
    for (auto &b : m->mlog_rebuild_blk) b = 0xFFFFFFFFu;
    __linux_spin_lock_init(&m->wid_list_mutex);
    b2n_waitque_init(m);
    // Published built: the block FTL's queue probes look it up from their
    // own threads.
    __atomic_store_n(&ccp->b2n_mgr, m, __ATOMIC_RELEASE);
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_LOG, "%s:  Create  buf2nand_manager thread %p\n", __func__,
            (void *)&m->buf2nand_mgr_thread);
    int r = rvn_start_thread(ccp, &m->buf2nand_mgr_thread, &m->buf2nand_thread_wait, buf2nand_cmd_manager,
                             "tpx_b2n_mgr%d");
    if (r) return r;
    // In this build the counter goes up here and in the error handling step; the scheduler step
    // does not count its own thread.
    qlm_atomic_inc(&ccp->thrd_init_cnt);
    return 0;
}

int rvn_controller_init_err_hdl_manager_thread(rvn_controller *ccp)
{
    err_hdl_manager_s *m = alloc_mgr<err_hdl_manager_s>(ccp, "Cann't get memory for err_hdl_mgr\n");
    if (!m) return -12;
    // Stored before its table is built, so that a failed table still reaches err_hdl_sbt_release
    // through unbuild.
    ccp->err_hdl_mgr = m;
    if (err_hdl_sbt_init(m)) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "Cann't get memory for err_hdl_mgr\n");
        return -12;
    }
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_LOG, "%s: Create err_hdl_mgr thread %p\n", __func__,
            (void *)&m->rvn_err_hdl_mgr_thread);
    int r = rvn_start_thread(ccp, &m->rvn_err_hdl_mgr_thread, &m->err_hdl_thread_wait,
                             err_hdl_manager_thread_main, "tpx_err_hdl_mgr_thrd");
    if (r) return r;
    qlm_atomic_inc(&ccp->thrd_init_cnt);
    return 0;
}

// ---------------------------------------------------------------------------
// Builds
// ---------------------------------------------------------------------------
namespace {

int step_identify(rvn_controller *ccp)
{
    rvn_identify_board_nand_type(ccp);
    return 0;
}
int step_config(rvn_controller *ccp)
{
    rvn_init_configuration_table(ccp);
    // A card whose type and capacity give no checkpoint image could never
    // keep its tables: it is refused here, not started without image buffers.
    if (ccp->sw_cfg.boot_page_size == 0) {
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ERR, "no checkpoint image for NAND type %u of %u GB\n", ccp->cf.nand_type,
                ccp->cf.card_capacity);
        return -22;
    }
    return 0;
}
int step_cmpl_lock(rvn_controller *ccp)
{
    __linux_spin_lock_init(&ccp->cmpl_lock);
    return 0;
}
int step_dce(rvn_controller *ccp)
{
    __linux_mutex_init(&ccp->dce_mutex);
    ccp->dce_active = 0;
    return 0;
}
int step_nand_log(rvn_controller *ccp)
{
    qlm_nand_log_init(ccp->rvn_devID);
    return 0;
}

// One stage of a build: 0 lets the build go on, any other value ends it and becomes its result.
struct build_step {
    int (*fn)(rvn_controller *);
    const char *fail_msg;  // null: the step cannot fail
};

// The order carries dependencies. The card must be identified before the configuration is derived,
// and the managers size their arrays from that configuration. The three steps that start threads
// come last, after the managers that have none.
const build_step FULL_BUILD[] = {
    {step_identify, nullptr},
    {step_config, "rvn_init_configuration_table flled with chk:%d\n"},
    {step_cmpl_lock, nullptr},
    {rvn_controller_init_block_ctrl, "rvn_controller_init_block_ctrl flled with chk:%d\n"},
    {rvn_controller_init_map_manager, "rvn_controller_init_map_manager flled with chk:%d\n"},
    {rvn_controller_init_flash_manager, "rvn_controller_init_flash_manager flled with chk:%d\n"},
    {rvn_controller_init_write_manager, "rvn_controller_init_write_manager flled with chk:%d\n"},
    {rvn_controller_init_recycle_manager, "rvn_controller_init_recycle_manager flled with chk:%d\n"},
    {rvn_controller_init_raid_rebuild_manager, "rvn_controller_init_raid_rebuild_manager flled with chk:%d\n"},
    {rvn_controller_init_pf_protection_manager, "rvn_controller_init_pf_protection_manager flled with chk:%d\n"},
    {rvn_controller_init_diag_manager, "rvn_controller_init_diag_manager flled with chk:%d\n"},
    {rvn_controller_init_ec_manager, "rvn_controller_init_ec_manager flled with chk:%d\n"},
    {step_dce, nullptr},
    {rvn_controller_init_comp_mgr, "rvn_controller_init_comp_mgr flled with chk:%d\n"},
    {rvn_controller_init_r2c_mgr, "rvn_controller_init_r2c_mgr flled with chk:%d\n"},
    {step_nand_log, nullptr},
    {rvn_controller_init_scheduler, "rvn_controller_init_scheduler flled with chk:%d\n"},
    {rvn_controller_init_buf2nand_manager_thread, "buf2nand_manager_thread flled with chk:%d\n"},
    {rvn_controller_init_err_hdl_manager_thread, "err_hdl_manager_thread flled with chk:%d\n"},
};

// Leaves out the configuration and most managers, so sw_cfg is not filled by this build and many
// controller pointers stay null. That is one reason why unbuild tests the managers before it
// reaches into them.
const build_step COMP_BUILD[] = {
    {step_identify, nullptr},
    {rvn_controller_init_ec_manager, "rvn_controller_init_ec_manager flled with chk:%d\n"},
    {step_dce, nullptr},
    {rvn_controller_init_comp_mgr, "rvn_controller_init_comp_mgr flled with chk:%d\n"},
    {rvn_controller_init_r2c_mgr, "rvn_controller_init_r2c_mgr flled with chk:%d\n"},
    {rvn_controller_init_scheduler, "rvn_controller_init_scheduler flled with chk:%d\n"},
};

// Runs the steps in order and stops at the first that fails: a manager that
// could not be built must never be reached through the controller.
template <size_t N>
int run_build(rvn_controller *ccp, const build_step (&steps)[N])
{
    for (const build_step &s : steps) {
        int r = s.fn(ccp);
        if (r) {
            // A message in the tables must take exactly one %d, the step's result. A step without
            // a message falls back to the bare number.
            rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ERR, s.fail_msg ? s.fail_msg : "%d\n", r);
            return r;
        }
    }
    return 0;
}

}  // namespace

int rvn_controller_init(rvn_controller *ccp)
{
    if (!ccp) return -22;
    // Marks the controller as not ready; get_rvn_controller raises state to 1 once the build and
    // the board settings are through.
    __atomic_store_n(&ccp->state, 0, __ATOMIC_RELAXED);
    qlm_atomic_set(&ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&ccp->signle_to_blk, 0);
    ccp->aerospike_mode = 0;
    ccp->erase_point0 = 0;
    ccp->erase_point1 = 4;
    qlm_atomic64_set(&ccp->num_check_bar, 0);
    qlm_atomic64_set(&ccp->num_check_bar_100, 0);
    if (ccp->ftl_mq_ctx) qlm_atomic_set(&ccp->ftl_mq_ctx->rvn_init_done, 1);
    qlm_atomic_set(&ccp->thrd_init_cnt, 0);
    // Only interleaved mode, multi_stream_mode 1, resets all the work entries; otherwise just the
    // first one is touched.
    const int work = ccp->param.multi_stream_mode == 1 ? RVN_NUM_WORK_DATA : 1;
    for (int i = 0; i < work; i++) ccp->wk_data[i].perf_prof = 0;
    return run_build(ccp, FULL_BUILD);
}

int rvn_controller_comp_init(rvn_controller *ccp)
{
    if (!ccp) return -22;
    __atomic_store_n(&ccp->state, 0, __ATOMIC_RELAXED);
    return run_build(ccp, COMP_BUILD);
}

// Undoes either build, whether finished or stopped midway, and relies on the controller having
// been zeroed when it was allocated. The controller's own memory stays with the caller.
void rvn_controller_unbuild(rvn_controller *ccp)
{
    // Threads first: none of them may run on a manager released below.
    if (ccp->err_hdl_mgr) rvn_stop_thread(&ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread);
    // Threads are stopped in the reverse of their start order. The scheduler goes last, since its
    // final pass still looks at the handle cleared here.
    if (ccp->b2n_mgr) rvn_stop_thread(&ccp->b2n_mgr->buf2nand_mgr_thread);
    if (ccp->scheduler) {
        // The stop request is posted before rvn_stop_thread, which blocks until the thread has
        // ended.
        signal_scheduler_thread(ccp->scheduler, THREAD_STOP);
        rvn_stop_thread(&ccp->scheduler->scheduler_thread);
    }
    // The orderly close and the block FTL's stop have shut the log down and
    // programmed its last page already. A log still running here belongs to a
    // drive let go without either: no completion would come for a padded
    // page any more, so the buffers are only freed.
    qlm_nand_log_exit(ccp->rvn_devID, 1);
    // The queue context is not owned by the controller, so it is only detached: its flag and its
    // pointer back are cleared.
    if (ccp->ftl_mq_ctx) {
        qlm_atomic_set(&ccp->ftl_mq_ctx->rvn_init_done, 0);
        ccp->ftl_mq_ctx->fm_ctx = nullptr;
    }
    // The queues are gone and no completion reaches the controller any more:
    // what the log kept for commands the card never answered goes now.
    qlm_nand_log_release(ccp);

    // From here on the inner buffers go first and the manager structures that point to them go in
    // the loop further down; the other order would lose the pointers.
    if (ccp->err_hdl_mgr) err_hdl_sbt_release(ccp->err_hdl_mgr);
    raid_rebuild_release(ccp->rrb_mgr);
    if (diag_manager *d = ccp->diag_mgr) {
        // FileInfo came from qlm_malloc, the other diagnosis buffers from the controller's pool,
        // and each goes back the way it came.
        qlm_mfree(d->FileInfo);
        for (int i = 0; i < DIAG_NUM_BUFS; i++) {
            rvn_ctrl_free(ccp, d->sft_rb_buf[i]);
            rvn_ctrl_free(ccp, d->raw_buf[i]);
        }
        rvn_ctrl_free(ccp, d->pagein_buf);
        rvn_ctrl_free(ccp, d->header_ext_buf);
    }
    if (pf_protection_mgr *p = ccp->pfp_mgr) {
        // Called while the manager is still whole, before its own buffers are released.
        cp_writer_ctx_free(p);
        qlm_mfree(p->seq_id);
        rvn_ctrl_free(ccp, p->pf_mapge_buf);
    }
    // The build initialises these mutexes before it stores the manager, so a pointer that is set
    // means they can be destroyed.
    if (ccp->write_mgr) {
        linux_mutex_destroy(&ccp->write_mgr->coherency_table_mutex);
        linux_mutex_destroy(&ccp->write_mgr->sys_pail_session_mutex);
    }
    if (ccp->scheduler) {
        linux_mutex_destroy(&ccp->scheduler->scheduler_mutex);
        linux_mutex_destroy(&ccp->scheduler->system_state_mutex);
    }
    // The block and flash managers have release functions of their own, which is why neither
    // appears in the list below.
    rvn_block_manager_release(ccp);
    rvn_flash_manager_release(ccp);
    // Addresses of the controller's pointers, the managers in the reverse of their build order, so
    // that one loop can free each block and clear its pointer. A new pool allocation that hangs
    // directly on the controller has to be added here.
    void **owned[] = {(void **)&ccp->err_hdl_mgr, (void **)&ccp->b2n_mgr,     (void **)&ccp->scheduler,
                      (void **)&ccp->pr2c_mgr,    (void **)&ccp->comp_mgr,    (void **)&ccp->ec_mgr,
                      (void **)&ccp->diag_mgr,    (void **)&ccp->pfp_mgr,     (void **)&ccp->rrb_mgr,
                      (void **)&ccp->rcl_mgr,     (void **)&ccp->write_mgr,   (void **)&ccp->map_mgr,
                      (void **)&ccp->read_die_dist, (void **)&ccp->read_die_dist_prev,
                      (void **)&ccp->read_die_dist_accum, (void **)&ccp->die_provision};
    for (void **p : owned) {
        rvn_ctrl_free(ccp, *p);
        *p = nullptr;
    }
    // Per-CPU memory needs its own free call and so its own list. Entries can be null when
    // alloc_percpu_counters stopped partway.
    void **percpu[] = {(void **)&ccp->log_read_data_all, (void **)&ccp->log_write_data_all,
                       (void **)&ccp->rd_cmd_num, (void **)&ccp->erase_page_num, (void **)&ccp->die_busy};
    for (void **p : percpu) {
        if (*p) linux_free_percpu(*p);
        *p = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Allocation and parameter copy
// ---------------------------------------------------------------------------
int rvn_get_power_mode(rvn_controller *ccp, const bd_param_t *param, xt_u8 *mode)
{
    *mode = 1;
    // Without parameters the mode stays 1 and the call succeeds.
    if (!param) return 0;
    char text[4] = {};
    // The number sits in characters 7 to 9 of opn. A leading '0' is skipped because base 0 would
    // read it as an octal prefix: "016" is parsed as "16", giving 16 and mode 2, while "032" gives
    // 32 and mode 1. At most three characters are copied, so text keeps its closing NUL.
    const int from = param->opn[7] == '0' ? 8 : 7;
    memcpy(text, &param->opn[from], (size_t)(10 - from));
    unsigned int val = 0;
    int res = kstrtouint(text, 0, &val);
    // mode already holds 1 here, but the non-zero result makes get_rvn_controller discard the
    // controller.
    if (res) {
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ERR, "Fail to convert OPN number!\n");
        return 1;
    }
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "Get opn and power mode: opn %s, val = %u, res %d\n", text, val, 0);
    *mode = val <= 20 ? 2 : 1;
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "Set power mode to be %u %s\n", *mode,
            val <= 20 ? "1.6T mode" : "power mode");
    return 0;
}

namespace {

// Settings that depend on the board type; -2 for a board type the card
// family does not have.
int board_settings(rvn_controller *ccp, xt_u8 power_mode)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    switch (cf->board_type) {
    case 1:
    case 3: {
        ccp->card_form_factor = 2;
        const xt_u32 ch = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
        // With 16 channels the group becomes 2. With a channel count of zero the division is
        // skipped and the value set by the caller remains.
        if (ch) ccp->erase_group = 32 / ch;
        reg_u2_config(ccp->rvn_devID, power_mode);
        xt_u32 v = qlm_reg_read(ccp->dev_handle, REG_PROG_JOBS);
        // Replaces the lowest four bits with 4 and keeps the rest: 0x1234567F becomes 0x12345674.
        qlm_reg_write(ccp->dev_handle, REG_PROG_JOBS, (v & 0xFFFFFFF0u) | 4u);
        break;
    }
    // These board types, and type 5 below, keep the erase group that get_rvn_controller set before
    // the call.
    case 0: case 2: case 4: case 6:
        ccp->card_form_factor = 1;
        break;
    case 5:
        ccp->card_form_factor = 2;
        break;
    default:
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "%s board type %d eor ret.\n", __func__, cf->board_type);
        return -2;
    }
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_LOG, "QLM card type %xh, erase group is set to %d\n", cf->board_type,
            ccp->erase_group);
    return 0;
}

// Returns at the first failure and leaves the counters made so far in the controller, where the
// caller's discard releases them.
int alloc_percpu_counters(rvn_controller *ccp)
{
    xt_u64 **counters[] = {&ccp->log_read_data_all, &ccp->log_write_data_all, &ccp->rd_cmd_num,
                           &ccp->erase_page_num};
    for (xt_u64 **c : counters) {
        *c = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), sizeof(xt_u64)));
        if (!*c) return -12;
        for (unsigned int cpu = 0; cpu < linux_num_online_cpus(); cpu++)
            linux_per_cpu_set_xt_64(*c, (int)cpu, 0);
    }
    ccp->die_busy = static_cast<xt_u32 *>(linux_alloc_percpu(RVN_DIE_BUSY_ENTRIES * sizeof(xt_u32), 4));
    if (!ccp->die_busy) return -12;
    // The get and the put form a pair around the access to this CPU's copy, so no return may be
    // placed between them.
    void *mine = linux_get_cpu_ptr_to_die_busy(ccp->die_busy);
    memset(mine, 0, RVN_DIE_BUSY_ENTRIES * sizeof(xt_u32));
    linux_put_cpu_ptr(ccp->die_busy);
    return 0;
}

// Undoes a build that did not finish and empties the slot.
void discard_controller(rvn_controller **slot, rvn_controller *ccp)
{
    // The order matters: unbuild still needs the controller, the slot is emptied before the memory
    // goes so that it does not point at freed memory, and the controller is released last, through
    // itself.
    rvn_controller_unbuild(ccp);
    rvn_ctrl_slot_set(slot, nullptr);
    rvn_ctrl_free(ccp, ccp);
}

}  // namespace

// Builds a controller in one of three forms: goldimg only identifies the card, comp_only runs the
// short build, and otherwise the full build is followed by the callback and the board settings.
// Success returns 0 with the slot filled. A failure after the allocation empties the slot again;
// the two checks before it leave the slot untouched.
int get_rvn_controller(rvn_controller **slot, handle dev_handle, xt_u8 rvn_devID, xt_u32 nid, bd_param_t *param,
                       qlm_ftl_mq_ctx *ftl_mq_ctx, rvn_thread_register cb, xt_u8 *dev_id_out)
{
    rvn_log(RVN_NO_DRIVE, RVN_BLK, PL_ACT, "===>%s, param %p, ftx ctx %p\n", __func__, (void *)param,
            (void *)ftl_mq_ctx);
    qlm_initlog(QLM_LOG_SLOG);
    // The controller itself comes from this function, so nothing can start without it.
    if (!param || !param->rvn_mp_alloc_mem) {
        rvn_log(RVN_NO_DRIVE, RVN_BLK, PL_ERR, "rvn_mp_alloc_mem not initialized\n");
        return -12;
    }
    void *mdrv = ftl_mq_ctx ? ftl_mq_ctx->blk_ftl_ctx : nullptr;
    rvn_controller *ccp = static_cast<rvn_controller *>(param->rvn_mp_alloc_mem(mdrv, sizeof(rvn_controller)));
    if (!ccp) {
        rvn_log(RVN_NO_DRIVE, RVN_BLK, PL_ERR, "Cann't get memory for rvn_ctrl\n");
        return -12;
    }
    // The null tests in rvn_controller_unbuild depend on this clearing.
    memset(ccp, 0, sizeof(*ccp));
    // Filled before the build starts, so a slot that is not empty does not yet mean a finished
    // controller; state tells that.
    rvn_ctrl_slot_set(slot, ccp);
    ccp->dev_handle = dev_handle;
    ccp->rvn_devID = rvn_devID;
    ccp->numa_id = nid;
    ccp->read_scrub_freq = 1;
    ccp->wl_start_thrd = 1500;
    ccp->adaptive_read = 0;
    ccp->goldimg = (xt_u8)param->goldimg;
    ccp->comp_only = param->comp_only;
    ccp->nor_dump = param->nor_dump;
    ccp->sn_start_addr = param->sn_start_addr;
    ccp->fm = param->fm;
    ccp->debug_mode = param->debug_mode;
    ccp->pe_preload = param->pe_preload;
    ccp->pf_crash_point = param->pf_crash_point;
    // The pool functions are copied into the controller before the build makes its first pool
    // allocation.
    ccp->rvn_mp_alloc_mem = param->rvn_mp_alloc_mem;
    ccp->rvn_mp_alloc_pages = param->rvn_mp_alloc_pages;
    ccp->rvn_mp_size_get = param->rvn_mp_size_get;
    ccp->rvn_mp_pages_get = param->rvn_mp_pages_get;
    ccp->rvn_mp_mem_put = param->rvn_mp_mem_put;
    ccp->rvn_mp_mem_put_order = param->rvn_mp_mem_put_order;
    ccp->qlm_mdrv = mdrv;

    // The queue context is not attached yet, so a discard at this point does not touch it.
    if (alloc_percpu_counters(ccp)) {
        rvn_log(RVN_NO_DRIVE, RVN_BLK, PL_ERR, "Cann't get memory for per-cpu counters\n");
        discard_controller(slot, ccp);
        return -12;
    }
    if (param->assert_at_probe) qlm_atomic_set(&ccp->assert_pt, (xt_32)param->assert_at_probe);
    // Must come before the build, which reads fast_cycle_mode and multi_stream_mode from this
    // copy. The copy is shallow: pointers inside param are shared with the caller.
    memcpy(&ccp->param, param, sizeof(ccp->param));
    ccp->clean = param->clean;

    if (ftl_mq_ctx) {
        // Linked both ways before the build, as rvn_controller_init reaches the queue context
        // through the controller.
        ftl_mq_ctx->fm_ctx = ccp;
        ccp->ftl_mq_ctx = ftl_mq_ctx;
    }
    rvn_log(rvn_devID, RVN_INIT, PL_ACT, "%s: Register ccp %p [%p] to ftl_mq_ctx %p, get blk gp %p\n", __func__,
            (void *)ccp, (void *)slot, (void *)ftl_mq_ctx, mdrv);
    rvn_log(rvn_devID, RVN_INIT, PL_ACT,
            param->multi_stream_mode == 1 ? "%s: MAPLOG type is interleaved\n" : "%s: MAPLOG type is compact\n",
            __func__);
    ccp->crash_loc = 0;

    int r = 0;
    // goldimg wins when comp_only is set as well.
    if (ccp->goldimg) {
        rvn_identify_board_nand_type(ccp);
    } else if (ccp->comp_only) {
        rvn_log(rvn_devID, RVN_INIT, PL_ACT, "%s: COMP_ONLY call rvn_controller_comp_init\n", __func__);
        r = rvn_controller_comp_init(ccp);
        if (r) {
            rvn_log(rvn_devID, RVN_INIT, PL_ERR, "rvn_controller_comp_init flled with chk:%d\n", r);
            discard_controller(slot, ccp);
            return r;
        }
    } else {
        r = rvn_controller_init(ccp);
        if (r) {
            rvn_log(rvn_devID, RVN_INIT, PL_ERR, "rvn_controller_init flled with chk:%d\n", r);
            discard_controller(slot, ccp);
            return r;
        }
        // The callback is handed the address of the scheduler's thread record, not a copy. The
        // wait after it returns at once if the record still holds a handle.
        if (cb) {
            rvn_scheduler *s = ccp->scheduler;
            cb(dev_id_out, &s->scheduler_thread, ccp);
            qlm_printk("%s: register rvn thread, cb %p, ccp %p, thread %p\n", __func__, (void *)cb, (void *)ccp,
                       (void *)&s->scheduler_thread);
            qlm_thread_wait_event_interruptible(&s->scheduler_thread_wait, thread_handle_set, &s->scheduler_thread);
        }
        // Default of half the dies, so 8 dies give 4. It has to be set before board_settings,
        // which replaces it for board types 1 and 3.
        ccp->erase_group = ccp->sw_cfg.number_of_die / 2;
        const bool t3 = ccp->cf.nand_type == 3;
        // Type 3 gets higher limits than the other types; in both cases the two bounds lie 500,000
        // apart.
        ccp->read_disturb_lower_bound = t3 ? 5500000 : 2500000;
        ccp->read_disturb_higher_bound = t3 ? 6000000 : 3000000;
        xt_u8 power_mode = 1;
        // The drive's threads are running by now, so this failure and the next must go through
        // discard_controller, which stops them before anything is freed.
        if (rvn_get_power_mode(ccp, param, &power_mode)) {
            discard_controller(slot, ccp);
            return 1;
        }
        r = board_settings(ccp, power_mode);
        if (r) {
            discard_controller(slot, ccp);
            return r;
        }
    }

    // memset writes single bytes, so each entry gets PL_ACT only as long as the entries are one
    // byte wide.
    memset(ccp->debug_level, PL_ACT, sizeof(ccp->debug_level));
    // The release order means that a thread which loads 1 with acquire order also sees the fields
    // written above.
    __atomic_store_n(&ccp->state, 1, __ATOMIC_RELEASE);
    rvn_log(rvn_devID, RVN_INIT, PL_ACT, "===>%s done dev_handle: 0x%p\n", __func__, dev_handle.fdk);
    return 0;
}

// ---------------------------------------------------------------------------
// Boot step and NAND reset
// ---------------------------------------------------------------------------
qlmError init_all(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    // Seeds with the microseconds within the current second, a value from 0 to 999999.
    qlm_srand((xt_u32)(qlm_gettimeus() % 1000000));
    const qlmError r = init_block_manager(ccp->blk_ctrl);
    // Only ERROR_ASSERT stops the boot step. Another result lets the remaining parts start and is
    // handed to the caller at the end.
    if (r == ERROR_ASSERT) return r;
    init_free_system(ccp->blk_ctrl);
    recycler_init(ccp->rcl_mgr);
    init_tmp_throttl(sch);
    enable_fpga_overheat_prt(sch);
    ccp->board_type = qlm_reg_read(ccp->dev_handle, REG_BOARD_TYPE);
    // This value decides the capacitor flag below: 6 and 11 give 0, while 7 and 12 give 1.
    const xt_u32 version = qlm_reg_read(ccp->dev_handle, REG_BOARD_VERSION);
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ACT, "%s: board_version %d\n", __func__, version);
    // Older boards cannot measure the capacitor themselves.
    sch->hw_cap_detect_enable = (version <= 6 || version == 11) ? 0 : 1;
    return r;
}

void sub_reset(rvn_controller **slot)
{
    // Accepts a null slot as well as an empty one and does nothing for either.
    rvn_controller *ccp = slot ? *slot : nullptr;
    if (!ccp) return;
    rvn_log(ccp->rvn_devID, RVN_SYS, PL_WNT, "Sending resets to all NAND dies and channels..");
    const xt_u32 channels = (xt_u32)ccp->cf.num_sw_gr * ccp->cf.num_sw_ch;
    // Goes through the channels of die 0 first, then die 1 and so on: 8 dies on 32 channels make
    // 256 resets. The die count comes from the configuration table, so while that is still zero no
    // reset is sent.
    for (xt_u32 d = 0; d < ccp->sw_cfg.number_of_die; d++) {
        for (xt_u32 c = 0; c < channels; c++) {
            // The channel goes into the second word and the die into the third.
            const xt_u16 cmd[3] = {0x1FFF, (xt_u16)c, (xt_u16)d};
            qlm_nand_reset(ccp->dev_handle, cmd);
        }
    }
}
