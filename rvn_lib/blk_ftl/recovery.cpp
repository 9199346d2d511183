// Start-up path choice (load the newest system tables, check the host's
// memory, choose the orderly-stop, power-fail or disaster-recovery path) and
// the factory initialisation of a drive without system tables.
#include <cstring>

#include "blk_table.h"
#include "early_l2p.h"
#include "flat_map.h"
#include "l2p_map.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ID_SIZES = 3008;
constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u32 ID_MEM = 1001;
constexpr xt_u32 SEARCH_RETRIES = 10;
constexpr xt_u32 FACTORY_FLEX_RATIO = 2;
constexpr xt_u64 PROBE_RESERVE = 3221225472ull;   // host memory kept beyond the map

xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }
master_map_t &rec(qlm_mul_drv *d) { return *d->gmap.pmaster; }
bool sr(const qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }

qlmError end_step(qlm_mul_drv *d, qlmError rc)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s status: 0x%x\n", "fm_rebuild_system_tables", (unsigned)rc);
    return rc;
}

// A blank drive (or one whose start cannot read its tables because it is
// going away) is formatted.
qlmError to_factory(qlm_mul_drv *d, qlmError rc)
{
    d->pf = 0;
    fm_set_state(d, FM_0_FACTORY_INIT);
    return end_step(d, rc);
}

// The block FTL's per-CPU counters of every super block, zeroed.
qlmError zero_block_counters(qlm_mul_drv *d)
{
    mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 n = mim_mem_id_count(d);
    for (xt_u32 i = 0; i < n; i++) {
        if (!t->percpu_stat[i]) t->percpu_stat[i] = linux_alloc_percpu(sizeof(mim_percpu_param), 8);
        if (!t->percpu_stat[i]) return ERROR_MALLOC;
        for (unsigned c = 0; c < linux_num_online_cpus(); c++)
            std::memset(linux_per_cpu_ptr_to_buf(t->percpu_stat[i], (int)c), 0, sizeof(mim_percpu_param));
    }
    return NO_ERROR;
}

bool fr_cache_holds_map(qlm_mul_drv *) { return false; }   // the driver keeps no fast-recovery cache

// Steps 2 and 3: the newest copy of the system tables, loaded.
qlmError load_newest(qlm_mul_drv *d, xt_u32 *stored_state, xt_u32 *offset, bool *blank)
{
    xt_u32 latest = 0, erased = 0;
    *blank = false;
    qlmError rc = fm_linear_search_latest_master_mem_id(d, &latest, &erased);
    for (xt_u32 i = 0; rc == STATUS_SEARCH_NOT_FOUND && !erased; i++) {
        if (sr(d) || i == SEARCH_RETRIES) break;
        rc = fm_linear_search_latest_master_mem_id(d, &latest, &erased);
        if (rc == STATUS_SEARCH_NOT_FOUND && erased) rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s i: %d\n", "fm_rebuild_system_tables", (int)i);
        if (rc != STATUS_SEARCH_FOUND && rc != STATUS_SEARCH_NOT_FOUND) rc = STATUS_SEARCH_NOT_FOUND;
    }
    if (rc == STATUS_SEARCH_NOT_FOUND) {
        if (erased || sr(d)) {
            *blank = true;
            return rc;
        }
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: no copy of the system tables on a drive that is not blank\n",
                "fm_rebuild_system_tables");
        qlm_note_start_fault(d, QLM_START_FAULT_STORED, "no record of the master table reads, and the drive is not blank");
        return QLM_BLK_ASSERT(d, ID_SIZES);
    }
    if (rc != STATUS_SEARCH_FOUND) return rc;
    xt_u32 found = 0;
    qlmError bs = fm_binary_search_first_erased_page(d, latest, &found);
    if (bs != STATUS_SEARCH_FOUND && bs != STATUS_SEARCH_NOT_FOUND) return bs == ERROR_ASSERT ? bs : ERROR_CODE;
    mt_geom g;
    (void)mt_geometry(&d->card_info, &g);
    if (found < g.unit) return ERROR_CODE;
    *offset = found - g.unit;
    const qlmError lr = fm_linear_search_first_valid_page(d, latest, offset, stored_state);
    if (lr != NO_ERROR) return lr;
    d->gmap.master_mem_id = latest;
    return NO_ERROR;
}

}  // namespace

qlmError fm_init_l2p_table(qlm_mul_drv *d)
{
    const char *fn = "fm_init_l2p_table";
    // A radix map makes its pages as they are first written (or read back):
    // none is made for the whole capacity up front.
    if (d->fmap_size == 1) d->no_mpage_init = 1;
    void **root = d->gmap.pl2p_orvel ? d->gmap.pl2p_orvel : l2p_map_init(d, d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "fast_recovery: cache not found, reallocate l2p, addr = %p\n",
            static_cast<void *>(root));
    if (!root) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s %d: pl2p map memory allocation failed, block device cannot probe\n",
                fn, (int)dev_of(d));
        return QLM_BLK_ASSERT(d, ID_MEM);
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s ############# Init l2p checker %lx, %p\n", fn, 0ul, static_cast<void *>(root));
    return NO_ERROR;
}

xt_u64 cal_min_probe_mem(qlm_mul_drv *d)
{
    const xt_u64 c = d && d->gmap.pmaster ? d->gmap.pmaster->user_lba_cnt : 0;
    if (!d || d->fmap_size == 1) return c * 8192 / 8 / 125 + PROBE_RESERVE;
    if (d->disaster_recovery) return (c * 8192 / 8 / 125 + PROBE_RESERVE) * 14 / 10;
    return c * 4096 / 8 / 125 + PROBE_RESERVE;
}

qlmError fm_rebuild_system_tables(qlm_mul_drv *d)
{
    const char *fn = "fm_rebuild_system_tables";
    if (sr(d)) return to_factory(d, NO_ERROR);
    xt_u32 stored = 0, offset = 0;
    bool blank = false;
    qlmError rc = load_newest(d, &stored, &offset, &blank);
    if (blank) return to_factory(d, STATUS_SEARCH_NOT_FOUND);
    if (rc != NO_ERROR) return end_step(d, rc);
    mim_mem_id_t *t = d->gpmem_id;
    master_map_t &m = rec(d);
    if (!t->ps.total_user_mem_id || !t->ps.user_mem_id_size) {
        if (!(sr(d) && qlm_se_running(d))) return end_step(d, QLM_BLK_ASSERT(d, ID_SIZES));
        if ((rc = mim_update_mem_id_parameter(d)) == ERROR_ASSERT) return end_step(d, rc);
    }
    const xt_u32 cur = d->gmap.master_mem_id;
    if ((rc = fm_init_system_mem_id(d)) != NO_ERROR) return end_step(d, rc);
    qlm_retrieve_log(d, 1);
    qlm_atomic_set(&t->param_nps[cur].append_point, (xt_32)offset);
    qlm_atomic_set(&t->param_nps[cur].commited_wr_count, (xt_32)offset);
    if ((rc = zero_block_counters(d)) != NO_ERROR) return end_step(d, QLM_BLK_ASSERT(d, ID_MEM));
    if (t->ps.fmap_size == 0) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, master table is old version, set to flat map\n", fn);
        t->ps.fmap_size = 1;
    }
    // The error handler's migration wait reads it while a restart loads it.
    __atomic_store_n(&d->fmap_size, t->ps.fmap_size, __ATOMIC_RELAXED);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s gmap->master_mem_id: %d found_offset: %d append_point: %d commited_wr_count: %d\n",
            fn, (int)cur, (int)offset, (int)offset, (int)offset);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "lba per drive after load system table %d\n", (int)m.lba_per_drive);
    if (!fr_cache_holds_map(d)) {
        const xt_u64 need = cal_min_probe_mem(d), have = qlm_get_freeram();
        if (have < need) {
            rvn_log(255, BLK_MAP, PL_ERR, "%s, card %u, probe rejected, no enough free memory, %llu required, %llu found\n",
                    fn, (unsigned)dev_of(d), (unsigned long long)need, (unsigned long long)have);
            qlm_note_start_fault(d, QLM_START_FAULT_MEMORY, "the host has %llu MiB of memory free, the map needs %llu MiB",
                                 (unsigned long long)(have >> 20), (unsigned long long)(need >> 20));
            return end_step(d, QLM_BLK_ASSERT(d, ID_SIZES));
        }
    }
    // A rebuild from the blocks that was asked for (a start whose saved map
    // pages did not read) or that did not finish runs (again).
    if (stored == FM_DISASTER_RECOVERY && !d->disaster_recovery) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s, the map is rebuilt from the blocks (disaster recovery asked for or not"
                " finished)\n", fn);
        d->disaster_recovery = 1;
    }
    bool pf_path = false;
    const xt_u8 pf_reported = rvn_report_pf(dev_of(d));
    if (pf_reported) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, RVN report PF\n", fn);
        pf_path = true;
    } else if ((stored == FM_FLUSH_MASTER_FR_STATE || stored == FM_FLUSH_MASTER_FR_STATE_EXT) && !fr_cache_holds_map(d)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, PF at fast recovery region\n", fn);
        d->is_fr_pf = 1;
        pf_path = true;
    } else if (stored != FM_FLUSH_MASTER_GSD_STATE && stored != FM_FLUSH_MASTER_FR_STATE &&
               stored != FM_FLUSH_MASTER_FR_STATE_EXT && stored != FM_DISASTER_RECOVERY && !m.se_in_progress &&
               !qlm_se_running(d)) {
        // The device layer closed in order, but the block FTL's stop saved
        // no map (the newest record is a running one): the routing save on
        // media, if any, is an older stop's and describes an older map.
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, no saved map from the last stop (state %u), rebuild as after a power loss\n",
                fn, (unsigned)stored);
        pf_path = true;
    }
    mt_geom g;
    (void)mt_geometry(&d->card_info, &g);
    if (g.area < (xt_u32)qlm_atomic_read(&t->param_nps[cur].append_point) + g.unit) {
        if ((rc = fm_seal_system_mem_id(d, cur)) == NO_ERROR) rc = fm_allocate_system_mem_id(d, MASTER_MEM_ID_NEW);
        if (rc == ERROR_ASSERT) return end_step(d, rc);
    }
    if (m.se_in_progress && pf_reported) {
        m.version -= 1;
        d->version = m.version;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: detected PF during secure erase, do it afresh, next master table version %xh.\n",
                fn, m.version);
        // The device layer's secure erase is not part of this start-up yet:
        // the drive is formatted afresh over it.
        rvn_pf_flag_clean(dev_of(d));
        fm_set_state(d, FM_0_FACTORY_INIT);
        d->user_lba_cnt = m.user_lba_cnt;
        return NO_ERROR;
    }
    if (!pf_path || qlm_se_running(d)) {
        d->pf = 0;
        d->no_mpage_init = 1;
        m.is_graceful_shutdown = 1;
        if (qlm_se_running(d)) {
            std::memset(t->ps.param, 0, sizeof(t->ps.param));
            d->open_cold_blk = d->open_wl_blk = 0;
        }
    } else {
        d->pf = 1;
        d->no_mpage_init = 1;
        for (mim_param_t &p : t->ps.param) {
            p.invalid_lba = 0;
            p.r_space = 0;
            p.stream = 0;
            p.state = 0;
            p.rsvd = 0;
        }
        m.is_graceful_shutdown = 0;
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "gmap->pmaster->is_graceful_shutdown: %d\n", (int)m.is_graceful_shutdown);
    if (!qlm_se_running(d)) {
        mim_fifo_init(d, 0);
        if ((rc = mim_update_mem_id_parameter(d)) == ERROR_ASSERT) return end_step(d, rc);
        if ((rc = fm_rebuild_gmem_id_table(d)) != NO_ERROR) return end_step(d, rc);
    }
    if (m.se_in_progress) {
        if (qlm_se_running(d)) {
            d->no_mpage_init = 0;
            fm_set_state(d, FM_0_FACTORY_INIT);
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "se before version: %x\n", d->version);
            m.version -= 1;
            d->version = m.version;
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "se after version: %x\n", d->version);
            __atomic_store_n(&d->user_lba_cnt, m.user_lba_cnt, __ATOMIC_RELAXED);   // the throttle reads it
            return NO_ERROR;
        }
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "detected pfail during secure erase, go to normal path\n");
        m.se_in_progress = 0;
    }
    set_blk_ftl_config_params(d);
    if (update_drive_size(d, 2) != 0) return end_step(d, ERROR_CODE);
    if (m.lba_per_drive == 0) {
        rvn_log(255, BLK_MAP, PL_ERR, "%s %d: tot lba in gmap is zero!\n", fn, (int)dev_of(d));
        // The start cannot go on without a capacity: the drive stops here
        // with its reason instead of waiting in this step for ever.
        return end_step(d, QLM_BLK_ASSERT(d, ID_SIZES));
    }
    xt_u64 cap = m.lba_per_drive;
    if (!d->fast_cycle_mode) {
        d->user_lba_cnt = m.user_lba_cnt;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s %d user reload lba count %llxh wrbuf %xh\n", fn, (int)dev_of(d),
                (unsigned long long)d->user_lba_cnt, 0u);
        if (m.user_lba_cnt) cap = m.user_lba_cnt;
    }
    d->gmap.lba_per_drive = m.lba_per_drive;
    if ((rc = qlm_l2p_map_ctx_init(d, cap)) == ERROR_ASSERT) return end_step(d, rc);
    if (rc != NO_ERROR) return end_step(d, QLM_BLK_ASSERT(d, ID_MEM));
    rc = fm_init_l2p_table(d);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, set flex map ratio: %d\n", fn, (int)t->ps.flex_map_ratio);
    if (rc == NO_ERROR && d->fmap_size != 1 && !d->mpage_pool) {
        d->mpage_pool_ratio = t->ps.flex_map_ratio ? t->ps.flex_map_ratio : FACTORY_FLEX_RATIO;
        if (alloc_mpage_pool(d, d->mpage_pool_ratio) != NO_ERROR) rc = QLM_BLK_ASSERT(d, ID_MEM);
    }
    if (rc != NO_ERROR) return end_step(d, rc);
    if (!qlm_se_running(d)) {
        fm_set_state(d, d->disaster_recovery ? FM_DISASTER_RECOVERY : d->pf ? FM_PF : FM_GSD);
        const xt_u64 *e = t->ps.se_pt;
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, erase point: <%d, 0x%llx, %d, 0x%llx, %d, 0x%llx>\n", fn, (int)e[0],
                (unsigned long long)e[1], (int)e[2], (unsigned long long)e[3], (int)e[4], (unsigned long long)e[5]);
        mim_set_state(d, MIM_0_INIT, 0);
    }
    return end_step(d, NO_ERROR);
}

qlmError fm_factory_init(qlm_mul_drv *d)
{
    const char *fn = "fm_factory_init";
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s start\n", fn);
    master_map_t &m = rec(d);
    mim_mem_id_t *t = d->gpmem_id;
    set_blk_ftl_config_params(d);
    if (m.se_in_progress) {
        // A provisioned capacity is the drive's size from this format on;
        // the map then covers all of it.
        if (d->provision_capacity) {
            m.capacity = d->provision_capacity;
            d->user_lba_cnt = 0;
        }
        if (update_drive_size(d, 2) != 0) return ERROR_CODE;
    } else if (update_drive_size(d, 1) != 0) {
        return ERROR_CODE;
    }
    // The error handler's migration check reads the map kind whole meanwhile.
    if (t->ps.fmap_size == 0) {
        if (!d->fmap_size) __atomic_store_n(&d->fmap_size, 1u, __ATOMIC_RELAXED);
    } else if (d->pending_fmap_size) {
        t->ps.fmap_size = d->pending_fmap_size;
        __atomic_store_n(&d->fmap_size, d->pending_fmap_size, __ATOMIC_RELAXED);
    }
    m.lba_per_drive = (xt_u32)fm_get_total_4k(d, 1);
    d->gmap.lba_per_drive = m.lba_per_drive;
    xt_u64 u = d->user_lba_cnt;
    if (d->exp_dev_cr) {
        u = ((xt_u64)d->exp_dev_cr * m.lba_per_drive / 200) * 2;
        d->user_lba_cnt = u;
    }
    if (u && (u < m.lba_per_drive || u > 4ull * m.lba_per_drive)) {
        rvn_log(dev_of(d), BLK_MAP, PL_WNT,
                "%s: cannot format card with capacity %llu (4kB) with physical capacity %u (4kB). Format to physical capacity\n",
                fn, (unsigned long long)u, m.lba_per_drive);
        u = 0;
        d->user_lba_cnt = 0;
    }
    m.user_lba_cnt = u;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: se %u user_lba_cnt %llxh, lba_cnt %xh, wrbuf %x\n", fn, m.se_in_progress,
            (unsigned long long)u, m.lba_per_drive, 0u);
    if (m.se_in_progress)
        for (mim_param_t &p : t->ps.param) p.stream = 0;
    const xt_u64 cap = (d->fast_cycle_mode || !u) ? m.lba_per_drive : u;
    qlmError rc = d->l2pmap_ctx ? NO_ERROR : qlm_l2p_map_ctx_init(d, cap);
    alloc_early_l2p(d, u ? u : m.lba_per_drive);
    if (rc == ERROR_ASSERT) return rc;
    if (rc != NO_ERROR) return QLM_BLK_ASSERT(d, ID_MEM);
    rc = fm_init_l2p_table(d);
    if (rc == NO_ERROR && d->fmap_size != 1 && !d->mpage_pool) {
        d->mpage_pool_ratio = FACTORY_FLEX_RATIO;
        if (alloc_mpage_pool(d, FACTORY_FLEX_RATIO) != NO_ERROR) rc = QLM_BLK_ASSERT(d, ID_MEM);
    }
    if (rc != NO_ERROR) return rc;
    if ((rc = mim_update_mem_id_parameter(d)) == ERROR_ASSERT) return rc;
    m.id = MASTER_MEM_ID_NEW;
    m.version = d->version;
    d->gmap.cur_l2p_memid = 0;
    qlm_retrieve_log(d, 1);
    fm_set_state(d, FM_7_REBUILD_DONE);
    mim_set_state(d, MIM_2_FACTORY_INIT, 0);
    rc = mim_factory_init(d);
    if (rc != NO_ERROR) return rc == ERROR_ASSERT ? rc : QLM_BLK_ASSERT(d, ID_MEM);
    // The table keeps the map kind the drive was formatted with, so that the
    // next start builds the same map.
    if (!m.se_in_progress) {
        t->ps.fmap_size = d->fmap_size;
        if (d->fmap_size != 1) t->ps.flex_map_ratio = d->mpage_pool_ratio;
    }
    // A drive formatted after a power loss has nothing to recover: the device
    // layer gets control back and stops reporting the loss.
    if (rvn_report_pf(dev_of(d))) {
        set_bt_ld_state(dev_of(d));
        rvn_pf_flag_clean(dev_of(d));
    }
    return NO_ERROR;
}
