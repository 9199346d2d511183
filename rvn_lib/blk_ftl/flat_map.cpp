// Start-up machine, rebuild thread and orderly stop of the map layer (see
// flat_map.h).
#include "flat_map.h"

#include <cstring>

#include "blk_meta.h"
#include "blk_table.h"
#include "early_l2p.h"
#include "flex_pf_recovery.h"
#include "fm_save.h"
#include "l2p_map.h"
#include "mempool.h"
#include "mpage.h"
#include "mpage_flush.h"
#include "mpage_load.h"
#include "mpage_pool.h"
#include "open_blk_scan.h"
#include "pf_recovery.h"
#include "qlm_assert.h"
#include "writer.h"

namespace {

constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u32 INTRODUCED_ASSERT_ID = 1000;
constexpr xt_u32 ID_FLUSH = 3009;
constexpr xt_u32 MAX_RD_PENDING = 32;
constexpr xt_u32 MAX_WR_PENDING = 32;
constexpr xt_u32 FAST_CYCLE_BLOCKS = 57;
constexpr xt_u64 RD_DRAIN_US = 10000001;   // the read drain's bound (reported as a hang)

xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }
system_tables_t *image(qlm_mul_drv *d) { return reinterpret_cast<system_tables_t *>(d->gmap.pmaster); }
bool down(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr); }

qlm_blk_ftl_thread *rebuild_rec(qlm_mul_drv *d)
{
    return d->priv_thrds ? &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_G_MAP1] : nullptr;
}

xt_u32 block_count(qlm_mul_drv *d) { return d->fast_cycle_mode ? FAST_CYCLE_BLOCKS : d->num_block + 2; }

xt_u32 image_order(qlm_mul_drv *d)
{
    const xt_u32 pages = (mt_image_bytes(d) + 4095) / 4096;
    xt_u32 o = 0;
    while ((1u << o) < pages) o++;
    return o;
}

// ---------------------------------------------------------------------------
// The steps, one function per live state.
// ---------------------------------------------------------------------------

void fifo_ring(FIFO *f, xt_u32 *array, xt_u32 size) { fifo_reset(f, array, size); }

qlmError fm_init_rebuild(qlm_mul_drv *d)
{
    auto *r = static_cast<rebuild_t *>(qlm_mp_size_get(d->mp_mgr, (xt_u32)sizeof(rebuild_t)));
    if (!r) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: no start-up record\n", "fm_init_rebuild");
        return QLM_BLK_ASSERT(d, ID_GEN);
    }
    std::memset(r, 0, sizeof(*r));
    const xt_u32 n = block_count(d) - 1;
    fifo_ring(&r->seal_fifo, r->seal_fifo_array, n);
    fifo_ring(&r->seal_system_fifo, r->seal_system_fifo_array, n);
    fifo_ring(&r->scan_fifo, r->scan_fifo_array, n);
    __linux_spin_lock_init(&r->seal_fifo_lock);
    __linux_spin_lock_init(&r->seal_system_fifo_lock);
    for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) fifo_ring(&r->open_fifo[s], r->open_fifo_array[s], FM_OPEN_FIFO_ENTRIES);
    d->gmap.rebuild = r;
    return NO_ERROR;
}

void fm_free_rebuild(qlm_mul_drv *d)
{
    rebuild_t *r = d->gmap.rebuild;
    if (!r) return;
    qlm_atomic_set(&r->flat_init_preverse, 0);
    qlm_mfree(r->last_recover_seqid_blks);
    r->last_recover_seqid_blks = nullptr;
    qlm_mfree(r->pf_raised_from);
    r->pf_raised_from = nullptr;
    qlm_mfree(r->pf_rebuilt);
    r->pf_rebuilt = nullptr;
    qlm_mp_mem_put(r);
    d->gmap.rebuild = nullptr;
}

void free_footers(qlm_mul_drv *d)
{
    void **f = d->gmap.popen_footer;
    if (!f) return;
    for (xt_u32 i = 0; i < MIM_MAX_MEM_ID; i++)
        if (f[i]) qlm_mp_mem_put_order(d->mp_mgr, f[i], 0);
    qlm_mfree(f);
    d->gmap.popen_footer = nullptr;
}

// State 1: the start-up record, the footer buffers, the drive's capacity and
// the places of the master-table areas.
qlmError fm_init(qlm_mul_drv *d)
{
    const char *fn = "fm_init";
    const xt_u32 n = block_count(d);
    if (!d->gmap.popen_footer) {
        d->gmap.popen_footer = static_cast<void **>(qlm_malloc(MIM_MAX_MEM_ID * sizeof(void *)));
        if (!d->gmap.popen_footer) return QLM_BLK_ASSERT(d, ID_GEN);
        std::memset(d->gmap.popen_footer, 0, MIM_MAX_MEM_ID * sizeof(void *));
        for (xt_u32 i = 0; i < n && i < MIM_MAX_MEM_ID; i++) {
            void *p = qlm_mp_pages_get(d->mp_mgr, 0);
            if (!p) return QLM_BLK_ASSERT(d, ID_GEN);
            std::memset(p, 0, 4096);
            d->gmap.popen_footer[i] = p;
        }
    }
    if (!d->gmap.rebuild) {
        const qlmError rc = fm_init_rebuild(d);
        if (rc != NO_ERROR) return rc;
    }
    // The device layer reports a card size once it has come up.
    while (!rvn_get_card_size(dev_of(d))) {
        if (down(d)) return ERROR_ASSERT;
        qlm_usleep(10);
    }
    const qlmError rc = mim_update_mem_id_parameter(d);
    if (rc == ERROR_ASSERT) return rc;
    const xt_u64 cap = fm_get_total_4k(d, 2);
    if (fm_init_system_mem_id(d) != NO_ERROR) return ERROR_ASSERT;
    image(d)->master.lba_per_drive = (xt_u32)cap;
    d->gmap.lba_per_drive = cap;
    const mim_mem_id_t *t = d->gpmem_id;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: fm total 4k %d, total mem_id %d, l2p size 0x%x, gmem_id size %d, total lba %d\n",
            fn, (int)cap, (int)t->ps.total_user_mem_id, (unsigned)(cap * 8), (int)sizeof(mim_mem_id_t), (int)cap);
    d->gmap.max_write_cmd_pending = MAX_WR_PENDING;
    fm_set_state(d, FM_1_REBUILD_SYSTEM_TABLE);
    qlm_atomic64_set(&d->user_used, 0);
    d->gmap.gmap_init = 1;
    return rc;
}

// The orderly stop saved where each map page lies (the routing leaves and
// their tail); the leaves are restored, then every page is read in. A map
// that is not whole fails with ERROR_ASSERT.
qlmError restore_map(qlm_mul_drv *d)
{
    const char *fn = "restore_map";
    qlmError rc = NO_ERROR;
    // The map-page workers start before the pages are read in (the loader
    // needs the manager), but their bitmaps must count the restored map,
    // not one half filled in: the flush worker waits for the end of the load.
    qlm_atomic_set(&d->map_restoring, 1);
    if (d->mpage_persist && !d->mpage_mgr) rc = mpage_start(d);
    const xt_u64 tail = rc == NO_ERROR && d->mpage_persist ? fm_tail_location(d) : 0;
    if (tail) {
        fm_restore_info info{};
        rc = scan_and_update_routing_leaves(d, tail, &info);
        rebuild_t *r = d->gmap.rebuild;
        r->prev_tail_ver = info.prev_tail_ver;
        r->rebuild_sys_real_move_num = info.rebuild_sys_real_move_num;
        d->enable_cross_check = info.enable_cross_check;
    } else if (rc == NO_ERROR && d->mpage_persist && image(d)->master.user_used_space) {
        // Nothing was ever saved: a drive whose stop wrote no map.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: the drive holds data but no saved map\n", fn);
        qlm_atomic_set(&d->delay_data_loss, 1);
    }
    // A radix map larger than the pages it may keep in memory is read back
    // page by page as it is used: the start reads none of it.
    const bool on_demand = d->fmap_size == 1 && d->mpage_resident_max && d->l2pmap_ctx &&
                           l2p_map_pages(d->l2pmap_ctx, d->fmap_size) > d->mpage_resident_max;
    if (on_demand)
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: the map is larger than its %llu resident pages: pages are read on demand\n",
                fn, (unsigned long long)d->mpage_resident_max);
    if (rc == NO_ERROR && !on_demand) rc = load_all_mpages(d, d->fmap_size < 2 ? 1 : 0);
    // A flex group held in extended entries is stored with the address they
    // had in the run that saved it: linked again to the pages just loaded.
    if (rc == NO_ERROR && !on_demand && d->fmap_size != 1) rc = flex_gsd_relink_all(d);
    mpage_map_restored(d);
    if (rc != NO_ERROR) rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: the saved map did not load (%d)\n", fn, (int)rc);
    return rc == NO_ERROR ? NO_ERROR : ERROR_ASSERT;
}

// State 13: the start after an orderly stop.
qlmError fm_gsd(qlm_mul_drv *d)
{
    const xt_u64 t0 = qlm_gettimeus();
    // The rebuilt runs go to the metadata flusher's staging, which the
    // driver makes only after the start: without it an open block filled
    // later would be sealed with a map log of its new runs only (an invalid
    // footer, which the next start takes as data loss).
    qlmError scanned = fm_meta_init(d);
    if (scanned == NO_ERROR) scanned = open_blk_scan_init(d);
    if (scanned == NO_ERROR) scanned = fm_queue_open_blocks_for_scan(d);
    if (scanned == NO_ERROR) scanned = determine_open_blk(d);
    if (scanned == NO_ERROR) scanned = scan_open_user_blks(d);
    const qlmError restored = restore_map(d);
    if (scanned == NO_ERROR) scanned = open_blk_scan_wait(d, OBS_THREAD_POLLS);
    wait_for_open_user_data_scanng(d);
    open_blk_scan_free(d);
    if (scanned != NO_ERROR && !qlm_drive_frozen(d))
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: the open-block scan failed (%d)\n", "fm_rebuild", (int)scanned);
    // A map that could not be brought in whole is never served: the drive
    // stops here and says why. Saved routing or map pages that did not read
    // make the next start rebuild the map from the blocks.
    if (restored == ERROR_ASSERT && !qlm_drive_frozen(d)) {
        fm_ask_rebuild_from_blocks(d, "fm_rebuild");
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: the map could not be loaded, the drive does not start\n", "fm_rebuild");
        (void)QLM_BLK_ASSERT(d, ID_GEN);
    }
    if (qlm_drive_frozen(d)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: ASSERT happened at state 0x%x\n", "fm_rebuild", (unsigned)FM_GSD);
        fm_set_state(d, FM_7_REBUILD_DONE);
        return ERROR_ASSERT;
    }
    mim_mem_id_t *t = d->gpmem_id;
    qlm_atomic64_add((xt_64)image(d)->master.user_used_space, &d->user_used);
    if (t->non_psafe.total_app_lba_per)
        *linux_per_cpu_ptr_to_xt_64(t->non_psafe.total_app_lba_per, 0) += (xt_64)t->ps.total_app_lba;
    if (t->non_psafe.total_bytes_used_per)
        *linux_per_cpu_ptr_to_xt_64(t->non_psafe.total_bytes_used_per, 0) += (xt_64)t->ps.total_bytes_used;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "Scanning Total_time: %llu\n", (unsigned long long)(qlm_gettimeus() - t0));
    if (!qlm_atomic_read(&d->delay_data_loss) && d->enable_cross_check) {
        (void)qlm_gsd_verify_invalid(d, "fm_rebuild", 1);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "GSD cross check done\n");
    }
    fm_set_state(d, FM_7_REBUILD_DONE);
    return NO_ERROR;
}

// State 14: power-fail recovery.
qlmError fm_pf(qlm_mul_drv *d)
{
    const qlmError rc = pf_recovery_state14(d);
    if (rc == ERROR_ASSERT || down(d)) return ERROR_ASSERT;
    d->pf_state = UPDATE_SPACE_DONE;
    fm_set_state(d, FM_7_REBUILD_DONE);
    return NO_ERROR;
}

qlmError fm_disaster(qlm_mul_drv *d)
{
    (void)disaster_recover(d);
    fm_set_state(d, FM_7_REBUILD_DONE);
    return NO_ERROR;
}

qlmError fm_normal(qlm_mul_drv *) { return NO_ERROR; }

// State 11: rebuild done. The first copy of a formatted drive is stored here.
qlmError fm_rebuild_done(qlm_mul_drv *d)
{
    const char *fn = "fm_rebuild_done";
    qlmError rc = fm_wait_for_all_rd_cmd_done(d);
    mim_mem_id_t *t = d->gpmem_id;
    if (rc == NO_ERROR && qlm_atomic_read(&d->delay_data_loss)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, enter data loss mode, enter rw lock mode\n", fn);
        rvn_enter_rwlock_mode(dev_of(d));
        qlm_atomic_set(&d->device_state, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    }
    // After a power loss, blocks sealed with nothing valid in them (GC's
    // releases the cut undid) go back once the start's map is on media: the
    // table saved next and the device layer's checkpoint below keep them
    // free, and a cut before that finds them again.
    const bool after_cut = rc == NO_ERROR && d->pf && !d->disaster_recovery && d->pf_state == UPDATE_SPACE_DONE;
    if (after_cut) (void)pf_release_empty_blocks(d);
    if (rc == NO_ERROR) {
        image(d)->master.is_graceful_shutdown = 0;
        d->gmap.cur_l2p_memid = 0;
        t->non_psafe.rebuild_system_table_done = 1;
        // The map-page GC's bitmaps and free space are rebuilt by the flush
        // worker when the map-page manager starts (after this step on a new
        // drive's path).
        rc = fm_flush_master_table(d, FM_7_REBUILD_DONE);
        if (rc == NO_ERROR) rc = fm_wait_flush_master_done(d);
    }
    if (after_cut && d->space_recount) d->space_recount_off = qlm_space_recount(d);
    if (rc == NO_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: rebuild success, user_used_space %llu  total_lba %llu total_used_bytes %llu\n",
                fn, (unsigned long long)qlm_atomic64_read(&d->user_used), (unsigned long long)t->ps.total_app_lba,
                (unsigned long long)t->ps.total_bytes_used);
        fm_set_state(d, FM_NORMAL);
        // The device layer checkpoints what the start settled (open blocks,
        // the end of a power-loss report) before host I/O comes.
        if (!down(d) && rvn_start_checkpoint(dev_of(d)) == NO_ERROR) rvn_wait_checkpoint_write_done(dev_of(d));
        // Published last: the throttle's heartbeat reads the tables the start
        // built once it sees the mark.
        __atomic_store_n(&d->gmap.is_rebuild_done, 1u, __ATOMIC_RELEASE);
        d->enable_cross_check = 0;
        d->no_mpage_init = d->fmap_size == 1 ? 1 : 0;
        d->pf_state = RECOVERY_DONE;
        mem_id_mgm_print(d);
        fm_free_rebuild(d);
    }
    return rc;
}

struct step {
    xt_u32 state;
    qlmError (*run)(qlm_mul_drv *);
};

// The start-up machine top to bottom: initialise, load the system tables and
// choose the path, one of the paths, rebuild done, normal running.
const step STEPS[] = {
    {FM_0_INIT, fm_init},
    {FM_1_REBUILD_SYSTEM_TABLE, fm_rebuild_system_tables},
    {FM_0_FACTORY_INIT, fm_factory_init},
    {FM_GSD, fm_gsd},
    {FM_PF, fm_pf},
    {FM_DISASTER_RECOVERY, fm_disaster},
    {FM_7_REBUILD_DONE, fm_rebuild_done},
    {FM_NORMAL, fm_normal},
};

// A live state after which the thread has nothing left to do.
bool past_start(xt_u32 state) { return state > FM_PF && state != FM_DISASTER_RECOVERY; }

int rebuild_started_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return rebuild_rec(d)->thread != nullptr;
}

void rebuild_end(qlm_mul_drv *d, qlm_blk_ftl_thread *rec, const char *msg)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: %s\n", "fm_thread_rebuild1", msg);
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    linux_complete_all(&rec->exited);
    linux_wake_up(&d->gmap.rebuild_wait);
}

int fm_thread_rebuild1(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *rec = rebuild_rec(d);
    linux_wake_up(&d->gmap.rebuild_wait);
    while (!down(d) && !linux_kthread_should_stop()) {
        if (qlm_atomic_read(&rec->state) == QLM_THRD_PARKING) break;
        const xt_u32 st = fm_get_current_state(d);
        if (past_start(st) || fm_rebuild(d) == ERROR_ASSERT) {
            rebuild_end(d, rec, "finished rebuild");
            return 0;
        }
        // One step a millisecond; a stop or a park ends the pause early.
        (void)qlm_thread_wait_event_timeout_us(&rec->wait, [](void *) { return (int)linux_kthread_should_stop(); },
                                               nullptr, 1000);
    }
    rebuild_end(d, rec, "Complete rebuild thread");
    return 0;
}

int rebuild_ended_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *rec = rebuild_rec(d);
    return !rec || qlm_atomic_read(&rec->state) == QLM_THRD_STOPPED || qlm_drive_frozen(d);
}

// Joins the rebuild thread once it has ended (or asks it to end first).
void reap_rebuild_thread(qlm_mul_drv *d)
{
    qlm_blk_ftl_thread *rec = rebuild_rec(d);
    if (!rec || !rec->thread) return;
    (void)linux_kthread_stop(rec->thread);
    rec->thread = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

xt_u32 fm_get_current_state(qlm_mul_drv *d) { return d->gmap.pmaster ? d->gmap.pers_state : (xt_u32)FM_0_INIT; }

void fm_set_state(qlm_mul_drv *d, xt_u32 state)
{
    d->gmap.pers_state = state;
    if (d->gmap.pmaster) image(d)->master.state = state;
}

xt_u64 fm_get_total_4k(qlm_mul_drv *d, xt_u32 loc)
{
    const mim_mem_id_t *t = d->gpmem_id;
    if (t && t->ps.total_user_mem_id < 42) {
        const xt_u64 cap = ((xt_u64)t->ps.user_mem_id_size * (t->ps.total_user_mem_id - 16)) / 100 * 70;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s(): fast cycle size %u total use memid %u, TOTAL SYSTEM %u, user mem id size %u loc %d\n",
                "fm_get_total_4k", (unsigned)cap, t->ps.total_user_mem_id, 2u, t->ps.user_mem_id_size, (int)loc);
        return cap;
    }
    const xt_u64 cap = d->fast_cycle_mode ? 60375000ull : d->drive_size_in_nsec / 8;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s(): normal size %d loc %d\n", "fm_get_total_4k", (int)cap, (int)loc);
    return cap;
}

void qlm_retrieve_log(qlm_mul_drv *d, xt_u32 alloc_var)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (!t) return;
    qlm_percpu_blk_log &pcp = t->non_psafe.qlmblk_log;
    const qlm_blk_log &s = t->ps.io_smart_log;
    xt_u64 *qlm_percpu_blk_log::*const counters[] = {&qlm_percpu_blk_log::data_units_rd, &qlm_percpu_blk_log::data_units_wr,
                                                     &qlm_percpu_blk_log::host_read_cmds,
                                                     &qlm_percpu_blk_log::host_write_cmds};
    const xt_u64 stored[] = {(xt_u64)qlm_atomic64_read(&s.data_units_rd), (xt_u64)qlm_atomic64_read(&s.data_units_wr),
                             (xt_u64)qlm_atomic64_read(&s.host_read_cmds), (xt_u64)qlm_atomic64_read(&s.host_write_cmds)};
    for (xt_u32 k = 0; k < 4; k++) {
        xt_u64 *&c = pcp.*counters[k];
        if (alloc_var && !c) c = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), 8));
        if (!c) continue;
        // The saved total on CPU 0, the others from zero; stored whole, as
        // the heartbeat sums the counters meanwhile.
        for (unsigned cpu = 0; cpu < linux_num_online_cpus(); cpu++)
            linux_per_cpu_set_xt_64(c, (int)cpu, cpu ? 0 : (xt_64)stored[k]);
    }
}

qlmError fm_rebuild(qlm_mul_drv *d)
{
    const xt_u32 st = fm_get_current_state(d);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s enter status: %d\n", "fm_rebuild", (int)st);
    for (const step &s : STEPS) {
        if (s.state != st) continue;
        const qlmError rc = s.run(d);
        if (st == FM_1_REBUILD_SYSTEM_TABLE)
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s status: 0x%x gmap->pmaster->state: %d\n", "fm_rebuild", (unsigned)rc,
                    (int)fm_get_current_state(d));
        return rc;
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: live state %u has no step\n", "fm_rebuild", st);
    return QLM_BLK_ASSERT(d, ID_GEN);
}

qlmError fm_master_record_init(qlm_mul_drv *d)
{
    if (d->gmap.pmaster) return NO_ERROR;
    const xt_u32 o = image_order(d);
    void *img = qlm_mp_pages_get(d->mp_mgr, o);
    void *stage = qlm_mp_pages_get(d->mp_mgr, o);
    if (!img || !stage) {
        if (img) qlm_mp_mem_put_order(d->mp_mgr, img, o);
        if (stage) qlm_mp_mem_put_order(d->mp_mgr, stage, o);
        return ERROR_MALLOC;
    }
    std::memset(img, 0, (size_t)4096 << o);
    std::memset(stage, 0, (size_t)4096 << o);
    d->gmap.pmaster = static_cast<master_map_t *>(img);
    d->gmap.mt_stage = stage;
    return NO_ERROR;
}

void fm_master_record_release(qlm_mul_drv *d)
{
    fm_free_unreported_appends(d);
    const xt_u32 o = image_order(d);
    if (d->gmap.pmaster) qlm_mp_mem_put_order(d->mp_mgr, d->gmap.pmaster, o);
    if (d->gmap.mt_stage) qlm_mp_mem_put_order(d->mp_mgr, d->gmap.mt_stage, o);
    d->gmap.pmaster = nullptr;
    d->gmap.mt_stage = nullptr;
}

int fm_start_rebuild(qlm_mul_drv *d)
{
    if (!d || !d->mp_mgr || !d->priv_thrds) return 1;
    const xt_u8 dev = dev_of(d);
    qlm_gmap &g = d->gmap;
    g.fm_max_read_cmd_pending = MAX_RD_PENDING;
    __linux_mutex_init(&g.gwr_cmd_lock);
    __linux_mutex_init(&g.master_table_mutex);
    __linux_spin_lock_init(&g.rd_cmd_lock);
    __linux_spin_lock_init(&g.wl_wr_cmd_lock);
    // Once per drive: a completion of the system-table writes before a
    // secure erase's restart may still wake them.
    if (!g.waits_ready) {
        linux_init_waitqueue_head(&g.mt_wait);
        linux_init_waitqueue_head(&g.rebuild_wait);
        g.waits_ready = 1;
    }
    g.total_rd_cmd_pending = g.total_wl_wr_cmd_pending = 0;
    qlm_atomic_set(&g.total_wr_cmd_pending, 0);
    __atomic_store_n(&g.is_rebuild_done, 0u, __ATOMIC_RELAXED);
    if (fm_master_record_init(d) != NO_ERROR) return 1;
    fm_set_state(d, FM_0_INIT);
    blk_ftl_set_atomic_write_group(d, get_atomic_wr(d));
    rvn_log(dev, BLK_MAP, PL_ACT, "%s memory check, gmap: %p, pmaster: %p\n", "fm_multi_drive_init",
            static_cast<void *>(&g), static_cast<void *>(g.pmaster));
    if (!d->gpmem_id && mim_multidrive_init(d) != NO_ERROR) return 1;
    blk_ftl_mt_flush_init(d);
    // The pool was checked above: the record is there.
    qlm_blk_ftl_thread *rec = &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_G_MAP1];
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s: Create rebuild thread\n", "fm_create_rebuild_thread");
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    rec->stopped = 0;
    qlm_thread_rec_set_inited(rec);
    if (!qlm_thread_create(&rec->thread, fm_thread_rebuild1, d, "fm_thread_rebuild1")) {
        qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
        return 1;
    }
    (void)qlm_thread_wait_event_interruptible(&g.rebuild_wait, rebuild_started_cond, d);
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    rvn_log(dev, BLK_MAP, PL_ACT, "%s: thread %p, cmpl signal %p, pid %u\n", "fm_create_rebuild_thread",
            static_cast<void *>(rec->thread), static_cast<void *>(&rec->exited), rec->pid);
    return 0;
}

qlmError fm_wait_rebuild_done(qlm_mul_drv *d, xt_u32 timeout_ms)
{
    if (!d) return ERROR_INVALID_PARAM;
    if (!qlm_thread_wait_event_timeout_us(&d->gmap.rebuild_wait, rebuild_ended_cond, d, (xt_u64)timeout_ms * 1000))
        return ERROR_ASSERT;
    // A rebuild thread that asserted stays parked until the assert handling
    // of the stop lets it go.
    if (qlm_drive_frozen(d)) return ERROR_ASSERT;
    reap_rebuild_thread(d);
    return d->gmap.is_rebuild_done ? NO_ERROR : ERROR_ASSERT;
}

qlmError fm_increment_pending_rd_cmd(qlm_mul_drv *d)
{
    qlm_gmap &g = d->gmap;
    for (xt_u64 tries = 1;; tries++) {
        unsigned long f;
        linux_spin_lock_irqsave(&g.rd_cmd_lock, &f);
        const bool room = g.total_rd_cmd_pending + 1 <= g.fm_max_read_cmd_pending;
        if (room) g.total_rd_cmd_pending++;
        linux_spin_unlock_irqrestore(&g.rd_cmd_lock, f);
        if (room) return NO_ERROR;
        if (tries % 500001 == 0) rvn_log(dev_of(d), BLK_MAP, PL_ERR, "error wait lock pending rd %x\n", g.total_rd_cmd_pending);
        qlm_usleep(10);
        if (down(d) || qlm_atomic_read(&d->surprising_remove)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: device is gone or assert happened %u\n",
                    "fm_increment_pending_rd_cmd", g.total_rd_cmd_pending);
            // Not admitted: the caller must not submit.
            return ERROR_DEVICE_GONE;
        }
    }
}

void fm_decrement_pending_rd_cmd(qlm_mul_drv *d)
{
    unsigned long f;
    linux_spin_lock_irqsave(&d->gmap.rd_cmd_lock, &f);
    if (d->gmap.total_rd_cmd_pending) d->gmap.total_rd_cmd_pending--;
    linux_spin_unlock_irqrestore(&d->gmap.rd_cmd_lock, f);
}

qlmError fm_wait_for_all_rd_cmd_done(qlm_mul_drv *d)
{
    const xt_u64 t0 = qlm_gettimeus();
    while (__atomic_load_n(&d->gmap.total_rd_cmd_pending, __ATOMIC_ACQUIRE)) {
        if (qlm_drive_frozen(d)) return ERROR_ASSERT;
        if (qlm_gettimeus() - t0 > RD_DRAIN_US) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: total_rd_cmd_pending %d\n", "fm_wait_for_all_rd_cmd_done",
                    (int)d->gmap.total_rd_cmd_pending);
            qlm_hw_hang_do_detection(d);
            return ERROR_TIMEOUT;
        }
        qlm_usleep(1);
    }
    return NO_ERROR;
}

qlmError fm_increment_pending_wr_cmd(qlm_mul_drv *d, xt_u32 is_wl)
{
    qlm_gmap &g = d->gmap;
    const xt_u32 bound = g.max_write_cmd_pending ? g.max_write_cmd_pending : MAX_RD_PENDING;
    for (xt_u64 tries = 1;; tries++) {
        bool room;
        if (is_wl) {
            unsigned long f;
            linux_spin_lock_irqsave(&g.wl_wr_cmd_lock, &f);
            room = g.total_wl_wr_cmd_pending + 1 <= bound;
            if (room) g.total_wl_wr_cmd_pending++;
            linux_spin_unlock_irqrestore(&g.wl_wr_cmd_lock, f);
        } else {
            room = (xt_u32)qlm_atomic_inc_return(&g.total_wr_cmd_pending) <= bound;
            if (!room) qlm_atomic_dec(&g.total_wr_cmd_pending);
        }
        if (room) return NO_ERROR;
        if (tries % 6000001 == 0) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "error !!! wait lock pending wr %d\n",
                    is_wl ? (int)g.total_wl_wr_cmd_pending : (int)qlm_atomic_read(&g.total_wr_cmd_pending));
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s qlm_schedule wait\n", "fm_increment_pending_wr_cmd");
            qlm_hw_hang_do_detection(d);
            return NO_ERROR;
        }
        qlm_usleep(10);
        if (qlm_drive_frozen(d)) return ERROR_ASSERT;
    }
}

void fm_decrement_pending_wr_cmd(qlm_mul_drv *d, xt_u32 is_wl)
{
    qlm_gmap &g = d->gmap;
    if (!is_wl) {
        if (qlm_atomic_read(&g.total_wr_cmd_pending) > 0) qlm_atomic_dec(&g.total_wr_cmd_pending);
        return;
    }
    unsigned long f;
    linux_spin_lock_irqsave(&g.wl_wr_cmd_lock, &f);
    if (g.total_wl_wr_cmd_pending) g.total_wl_wr_cmd_pending--;
    linux_spin_unlock_irqrestore(&g.wl_wr_cmd_lock, f);
}

qlmError fm_wait_for_wr_done(qlm_mul_drv *d, xt_u32 stream)
{
    qlm_gmap &g = d->gmap;
    for (xt_u32 polls = 0; polls < 1000000; polls++) {
        const xt_u32 left = stream == 1 ? (xt_u32)qlm_atomic_read(&g.total_wr_cmd_pending)
                                        : __atomic_load_n(&g.total_wl_wr_cmd_pending, __ATOMIC_ACQUIRE);
        if (!left || qlm_drive_frozen(d)) return NO_ERROR;
        qlm_usleep(stream == 1 ? 10 : 30);
    }
    qlm_hw_hang_do_detection(d);
    return NO_ERROR;
}

xt_u8 fm_wait_for_wl_wr_done(qlm_mul_drv *d)
{
    return __atomic_load_n(&d->gmap.total_wl_wr_cmd_pending, __ATOMIC_ACQUIRE) ? 1 : 0;
}

void fm_force_clean_wl_pending_wr(qlm_mul_drv *d)
{
    unsigned long f;
    linux_spin_lock_irqsave(&d->gmap.wl_wr_cmd_lock, &f);
    d->gmap.total_wl_wr_cmd_pending = 0;
    linux_spin_unlock_irqrestore(&d->gmap.wl_wr_cmd_lock, f);
}

qlm_gmap *fm_get_gmap(qlm_mul_drv *d) { return &d->gmap; }

void fm_kernel_schedule(qlm_mul_drv *, xt_u32 usec, xt_u32) { qlm_usleep(usec); }

xt_u32 mt_flush_ready(qlm_mul_drv *d)
{
    return qlm_atomic_read(&d->gmap.mt_flush.mt_flush_req) == qlm_atomic_read(&d->gmap.mt_flush.mt_flush_done) ? 1 : 0;
}

void blk_ftl_set_atomic_write_group(qlm_mul_drv *d, xt_u8 atomic_wr)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s %d\n", "blk_ftl_set_atomic_write_group", (int)atomic_wr);
    set_tpx_atomic_write_group(dev_of(d), atomic_wr);
    d->atomic_write = atomic_wr;
}

void introduce_assert(qlm_mul_drv *d)
{
    if (d && d->assert_debug) (void)QLM_BLK_ASSERT(d, INTRODUCED_ASSERT_ID);
}

qlmError fm_verify_free_space(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_map_invalid(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_rebuild_l2p_table_or_open_mem_id_sequence(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_gc_map_update(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_gc_lookup_l2p_and_update_pread_entry(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_hot_stream_map_log_update(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_recover_entire_l2p_table(qlm_mul_drv *) { return NO_ERROR; }
qlmError fm_read_mem_no_limit(qlm_mul_drv *) { return NO_ERROR; }
xt_u32 _adjust_hw_wrbuf(void) { return 0; }
void fm_flush_pfail_data(qlm_mul_drv *) {}
void map_footer_print_mem_id(qlm_mul_drv *, xt_u32) {}

void fm_stop_flat_map(qlm_mul_drv *d)
{
    const char *fn = "fm_stop_flat_map";
    if (!d) return;
    reap_rebuild_thread(d);
    // A rebuild thread that asserted inside the power-fail start ended
    // there, leaving what the start frees on its way out: the open-block
    // scan (its stream threads joined first), the load's record of the
    // entries the replay rebuilds, the pages the card's buffer held.
    open_blk_scan_free(d);
    pf_reset_free(d);
    flex_pf_drop_buffered_unit(d);
    qlm_gmap &g = d->gmap;
    if (!g.gmap_init) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: detected double stop, will do nothing.\n", fn);
        return;
    }
    const bool gone = qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove);
    // A map layer that never came to normal running has no complete map to
    // describe: nothing of it is stored.
    const bool complete = g.is_rebuild_done != 0;
    // The routing leaves and their tail were saved by the stop before (after
    // the last map-page writes); the copy stored below names that tail.
    if (!qlm_se_running(d) && !gone && !qlm_atomic_read(&d->probe_sr) && complete && d->enable_cross_check) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: cross check at shutdown, fast recovery: %d\n", fn,
                (int)d->fast_recovery_enabled);
        (void)qlm_gsd_verify_invalid(d, fn, 1);
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "fast_recovery disabled, release l2p\n");
    wait_for_load_mpage_stop(d);
    l2p_map_release(d);
    if (qlm_se_running(d)) qlm_l2p_map_ctx_release(d);
    mim_mem_id_t *t = d->gpmem_id;
    if (t && image(d)) {
        const xt_u32 n = mim_mem_id_count(d);
        for (xt_u32 i = 0; i < n; i++) {
            mim_param_t &p = t->ps.param[i];
            p.r_space = mim_percpu_sum(d, i, offsetof(mim_percpu_param, r_space_per), 8) & ((1ull << 36) - 1);
            p.invalid_lba = (xt_u32)mim_percpu_sum(d, i, offsetof(mim_percpu_param, invalid_lba_per), 4);
        }
        image(d)->master.user_used_space = (xt_u64)qlm_atomic64_read(&d->user_used);
        xt_u64 app = 0, bytes = 0;
        for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
            if (t->non_psafe.total_app_lba_per)
                app += (xt_u64)linux_per_cpu_read_xt_64(t->non_psafe.total_app_lba_per, (int)c);
            if (t->non_psafe.total_bytes_used_per)
                bytes += (xt_u64)linux_per_cpu_read_xt_64(t->non_psafe.total_bytes_used_per, (int)c);
        }
        t->ps.total_app_lba = app;
        t->ps.total_bytes_used = bytes;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: total_user_space %llu  total_used_lba %llu total bytes_used %llu\n", fn,
                (unsigned long long)image(d)->master.user_used_space, (unsigned long long)app,
                (unsigned long long)bytes);
        // "Orderly stop" is stored only over this stop's routing save: a stop
        // that could not save where the map pages lie (a read-only drive, a
        // map-page drain that timed out, a save that failed) stores nothing,
        // and the record of the start before stays newest, which makes the
        // next start rebuild the map as after a power loss. A secure erase's
        // restart stores its record over an empty map.
        const bool saved = g.stop_map_saved != 0 || qlm_se_running(d);
        g.stop_map_saved = 0;
        if (!gone && complete && !saved) {
            rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: the map was not saved, the next start rebuilds it\n", fn);
            // A record stored while running (the read-only throttle's) may
            // still be on its way: its completion must not find the drive
            // gone.
            if (fm_wait_flush_master_done(d) != NO_ERROR) qlm_hw_hang_do_detection(d);
        }
        if (!gone && complete && saved) {
            image(d)->master.is_graceful_shutdown = 1;
            const xt_u32 st = d->fast_recovery_enabled == 1 ? FM_FLUSH_MASTER_FR_STATE : FM_FLUSH_MASTER_GSD_STATE;
            qlmError rc = fm_flush_master_table(d, st);
            if (rc == ERROR_ASSERT) (void)QLM_BLK_ASSERT(d, ID_FLUSH);
            else if (rc == NO_ERROR && fm_wait_flush_master_done(d) != NO_ERROR) qlm_hw_hang_do_detection(d);
        }
    }
    prepare_fast_recovery_cache(d);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s memory check, gmap: %p, pmaster: %p\n", fn, static_cast<void *>(&g),
            static_cast<void *>(g.pmaster));
    fm_free_rebuild(d);
    free_footers(d);
    free_early_l2p(d);
    // The start may have made the metadata staging before the driver's
    // start of host I/O, which would free it.
    fm_meta_free(d);
    linux_mutex_destroy(&g.gwr_cmd_lock);
    linux_mutex_destroy(&g.master_table_mutex);
    g.gmap_init = 0;
}

void fm_ask_rebuild_from_blocks(qlm_mul_drv *d, const char *fn)
{
    // Routing pages that did not read leave no map page loaded at all.
    const xt_u64 route = __atomic_load_n(&d->route_load_failed, __ATOMIC_RELAXED);
    const xt_u64 unread = route ? route : __atomic_load_n(&d->mpage_load_failed, __ATOMIC_RELAXED);
    const char *what = route ? "routing pages" : "map pages";
    if (!unread || qlm_drive_frozen(d)) return;
    const qlmError rc = fm_flush_master_table(d, FM_DISASTER_RECOVERY);
    if (rc == NO_ERROR && fm_wait_flush_master_done(d) == NO_ERROR)
        rvn_log(dev_of(d), BLK_MAP, PL_ERR,
                "%s: %llu %s did not read: the next start rebuilds the map from the blocks' map logs and chunk"
                " headers\n",
                fn, (unsigned long long)unread, what);
    else
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: %llu %s did not read, and the request to rebuild the map was"
                " not stored (%d)\n", fn, (unsigned long long)unread, what, (int)rc);
}
