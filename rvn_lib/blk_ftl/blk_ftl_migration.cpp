// Extended-map migration, run by the media error handler's thread between
// its requests. During a step the handler's tables are the step's: location
// slot k holds the collected entry of header-list-0 entry k's LBA, buffer
// slot k its data, chunk state k whether that data was read.
#include "blk_ftl_migration.h"

#include "gc.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage_flush.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 kMaxSubmitTries = 6000000;
constexpr xt_u32 kExtLeaves = 3;          // routing-leaf slots 511, 510 and 509
constexpr xt_u64 kIdleRecheckUs = 1000000;  // migration off: looked at again once a second
constexpr xt_u64 kBusyPassUs = 1000;      // a pass while migr_cnt asks for steps

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

chunk_record *step_list(blk_ftl_err_handle_s *eh) { return eh->lba_array; }

bool drive_ready(qlm_mul_drv *d)
{
    return d->ftl_mq_ctx && qlm_atomic_read(&d->ftl_mq_ctx->ftl_ctx.device_ready) == 1;
}

// The extended entry of zone LBA zl, or null when its page does not exist.
// The caller holds the zone lock.
const mentry *ext_entry_of(qlm_mpage **leaf, xt_u64 zl)
{
    const xt_u64 l = zl / ROUT_EXT_LBAS;
    if (l >= kExtLeaves) return nullptr;
    auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - l]);
    if (!mpage_is_page_ptr(second)) return nullptr;
    qlm_mpage *p = second[(zl / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
    if (!mpage_is_page_ptr(p)) return nullptr;
    return &p->map_entry[zl % L2P_RADIX_ENTRIES];
}

// What the map holds for one LBA now: the lookup's status, and its entry
// (all ones without data).
qlmError map_now(qlm_mul_drv *d, xt_u64 lba, mentry *now)
{
    l2p_lookup_ctx c{};
    c.lba = lba & QLM_NO_LBA;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    qlmError rc = l2p_map_lookup(d, &c, &page, 0);
    if (rc == NO_ERROR && page) rc = l2p_fill_lookup_ctx(d, &c, page, nullptr, 0);
    now->data = MENTRY_NONE;
    if (rc == NO_ERROR && page && !c.invalid) *now = c.mentry;
    return rc;
}

bool same_chunk(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }

// Checks member k of a group against the map; false abandons the group.
bool member_unchanged(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u32 k, bool *lost)
{
    const char *fn = "blk_ftl_err_handle_migration_write_req";
    const xt_u64 lba = step_list(eh)[k].lp & QLM_NO_LBA;
    const mentry was = eh->lba_read_loc[k];
    mentry now;
    const qlmError st = map_now(d, lba, &now);
    if (st == GC_LBA_OUT_OF_RANGE) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s: meet out of range lba: %llx\n", fn, (unsigned long long)lba);
        return false;
    }
    const bool had = mentry_has_data(was), has = st == NO_ERROR && mentry_has_data(now);
    if (!has) rvn_log(dev_of(d), BLK_ERH, PL_DBG_0, "%s: skip invalid lba: %llx, status: %d\n", fn,
                      (unsigned long long)lba, (int)st);
    if (!had) return !has;
    if (!has || !same_chunk(was, now)) return false;
    if (eh->chunk_state[k] != EH_CH_READ) {
        // Still mapped where it cannot be read: the rest of its group stays
        // as it is too, and the LBA's host reads fail.
        qlm_atomic64_inc(&eh->lost_lbas);
        rvn_log(dev_of(d), BLK_ERH, PL_ERR, "lba %llx unreadable in blk %d, not moved: data loss\n",
                (unsigned long long)lba, rvn_pba2sbid(dev_of(d), was.pba));
        rvn_set_data_loss_mode(dev_of(d));
        *lost = true;
        return false;
    }
    return true;
}

}  // namespace

xt_u32 blk_ftl_is_migration_finished(qlm_mul_drv *d)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    return !eh || !__atomic_load_n(&eh->migration_on, __ATOMIC_ACQUIRE);
}

xt_u32 blk_ftl_migration_update_iter(qlm_mul_drv *d)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    eh->migr_iter_mpage += 2;
    if (eh->migr_iter_mpage < ROUT_SLOTS) return 0;
    eh->migr_iter_mpage = 0;
    if (++eh->migr_ext_rout_leaf < kExtLeaves) return 0;
    eh->migr_ext_rout_leaf = 0;
    if (++eh->migr_radix_zone < d->l2pmap_ctx->valid_zone_num) return 0;
    eh->migr_radix_zone = 0;
    return 1;
}

void blk_ftl_migration_set_on(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    // The map kind, the erase and capacity-change marks and GC's engine are
    // changed by management commands while this thread runs: each is read
    // whole, GC's engine only while no erase runs (an erase frees it).
    xt_u32 on = 0;
    if (__atomic_load_n(&d->fmap_size, __ATOMIC_RELAXED) > 1 && !qlm_atomic_read(&d->vu_dbg.vu_stop_migration) &&
        !qlm_se_running(d) && !__atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST)) {
        auto *gc = static_cast<gc_t *>(__atomic_load_n(&d->gc, __ATOMIC_ACQUIRE));
        if (!(gc && qlm_sync_fetch(&gc->purely_read))) on = check_free_blk(d);
    }
    // Only while map pages are scarce: a pool more than half free leaves
    // the extended entries where they are.
    if (on && d->mpage_pool) {
        xt_u64 total = 0, free_cnt = 0;
        get_mpage_pool_counts(d->mpage_pool, &total, &free_cnt);
        if (2 * free_cnt > total) on = 0;
    }
    __atomic_store_n(&eh->migration_on, on, __ATOMIC_RELEASE);
}

xt_u32 blk_ftl_migration_pace(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u64 now)
{
    if (now - eh->migr_time_mark <= MIGR_GAP_US && qlm_atomic_read(&d->migr_cnt) <= 0) return 0;
    eh->migr_time_mark = now;
    if (eh->migr_stop) {
        if (++eh->migr_stop_check_cnt > MIGR_BACKOFF_PASSES) {
            eh->migr_stop = 0;
            eh->migr_stop_check_cnt = 1;
        }
        return 0;
    }
    if (__atomic_load_n(&d->flex_oos, __ATOMIC_RELAXED)) eh->migr_stop_mpage_cnt++;
    else eh->migr_stop_mpage_cnt = 0;
    if (eh->migr_stop_check_cnt <= MIGR_WINDOW) {
        qlm_atomic_add(2, &d->migr_cnt);
        // Counted by this thread only; other threads read it whole.
        __atomic_store_n(&eh->migr_cnt_tot, eh->migr_cnt_tot + 1, __ATOMIC_RELAXED);
        eh->migr_stop_check_cnt++;
        return 1;
    }
    // The window is over; a pool short all along its end makes the
    // migration back off, since its rewrites would only split again.
    if (eh->migr_stop_mpage_cnt > MIGR_SHORT_PASSES) eh->migr_stop = 1;
    eh->migr_stop_mpage_cnt = 0;
    eh->migr_stop_check_cnt = 1;
    return 0;
}

xt_u32 blk_ftl_migration_gate(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u64 now)
{
    if (__atomic_load_n(&d->fmap_size, __ATOMIC_RELAXED) <= 1 || !eh->migration_on || !drive_ready(d) ||
        qlm_se_running(d))
        return 0;
    if (!blk_ftl_migration_pace(d, eh, now)) return 0;
    __atomic_store_n(&eh->eh_state, (xt_u32)EH_3_DATA_MIGRATION, __ATOMIC_RELEASE);
    return 1;
}

xt_u64 blk_ftl_migration_wait_us(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u64 now)
{
    if (__atomic_load_n(&d->fmap_size, __ATOMIC_RELAXED) <= 1) return 0;
    if (!eh->migration_on || !drive_ready(d)) return kIdleRecheckUs;
    if (qlm_atomic_read(&d->migr_cnt) > 0) return kBusyPassUs;
    const xt_u64 due = eh->migr_time_mark + MIGR_GAP_US + 1;
    return due > now + kBusyPassUs ? due - now : kBusyPassUs;
}

xt_u64 blk_ftl_migration_collect(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    const xt_u32 g = d->fmap_size;
    const xt_u32 zone = eh->migr_radix_zone;
    const xt_u64 zstart = get_start_lba_inzone(d, zone);
    const xt_u64 cap = d->l2pmap_ctx->virt_cap;
    chunk_record *list = step_list(eh);
    xt_u64 o = 0;
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (mpage_is_page_ptr(leaf)) {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d, zone, ZONE_LOCK, &f, nullptr);
        auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - eh->migr_ext_rout_leaf]);
        for (xt_u32 s = eh->migr_iter_mpage; mpage_is_page_ptr(second) && s < eh->migr_iter_mpage + 2; s++) {
            const qlm_mpage *p = second[s];
            if (!mpage_is_page_ptr(p)) continue;
            const xt_u64 first = p->header.LBA_start;
            // Every group is taken by the page of its first LBA: a group
            // across two pages (or two steps) is collected whole, once.
            for (xt_u64 zl = (first + g - 1) / g * g; zl < first + L2P_RADIX_ENTRIES && zstart + zl < cap; zl += g) {
                if (o + g > EH_UNIT_CHUNKS) break;
                bool mapped = false;
                for (xt_u32 u = 0; u < g; u++) {
                    const mentry *e = ext_entry_of(leaf, zl + u);
                    mentry v;
                    v.data = e ? e->data : MENTRY_NONE;
                    eh->lba_read_loc[o + u] = v;
                    list[o + u].lp = zstart + zl + u;
                    mapped |= mentry_has_data(v);
                }
                if (mapped) o += g;
            }
        }
        (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK, &f, nullptr);
        // Slots past the kept groups held a discarded group's LBAs.
        for (xt_u64 k = o; k < o + g && k < EH_UNIT_CHUNKS; k++) list[k].lp = ~0ull;
    }
    eh->migr_lba_cnt = o;
    if (blk_ftl_migration_update_iter(d)) qlm_atomic_set(&d->migr_cnt, 0);
    return o;
}

qlmError blk_ftl_migration_submit_read(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    eh->curr_err_handle_req = &eh->eh_migration_req;
    eh->migr_tries = 0;
    for (xt_u64 k = 0; k < eh->migr_lba_cnt; k++) {
        const mentry m = eh->lba_read_loc[k];
        void *buf = qlm_valloc(4096);
        if (!buf) return ERROR_MALLOC;  // the groups without their buffers are left alone
        eh->eh_buff[k] = buf;
        if (!mentry_has_data(m)) {
            qlm_memset(buf, 0, 4096);
            eh->chunk_state[k] = EH_CH_READ;
            continue;
        }
        const xt_u32 blk = rvn_pba2sbid(dev_of(d), m.pba);
        eh->eh_migration_req.blk = blk;
        eh->chunk_state[k] = EH_CH_READING;
        qlm_atomic_inc(&eh->in_flight);
        const qlmError rc = blk_ftl_int_read(d, blk, step_list(eh)[k].lp & QLM_NO_LBA, m, buf, blk_ftl_eh_read_done,
                                             eh, (xt_u32)k, &eh->migr_tries, &eh->owed);
        if (rc == NO_ERROR) {
            qlm_atomic_inc(&eh->eh_read_submitted);
            continue;
        }
        qlm_atomic_dec(&eh->in_flight);
        eh->chunk_state[k] = EH_CH_FAILED;
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
        if (rc == ERROR_MALLOC) continue;
        // Refused for room more than the limit allows: the drive is stuck.
        (void)QLM_BLK_ASSERT(d, 2001);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

qlmError blk_ftl_err_handle_migration_write_req(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    const xt_u32 g = d->fmap_size;
    eh->data_move = 0;
    bool lost = false;
    for (xt_u64 k0 = 0; k0 + g <= eh->migr_lba_cnt; k0 += g) {
        bool ok = true;
        for (xt_u32 u = 0; u < g && ok; u++) {
            ok = eh->eh_buff[k0 + u] && member_unchanged(d, eh, (xt_u32)(k0 + u), &lost);
            if (!ok && !lost) eh->data_move = 1;
        }
        if (!ok) continue;
        qlm_atomic_inc(&eh->eh_write_submitted);
        qlm_atomic_inc(&eh->in_flight);
        const qlmError rc =
            blk_ftl_int_rewrite_group(d, step_list(eh)[k0].lp & QLM_NO_LBA, &eh->lba_read_loc[k0], &eh->eh_buff[k0], g,
                                      blk_ftl_eh_write_done, eh, (xt_u32)k0, &eh->migr_memory_allocated);
        if (rc == NO_ERROR) continue;
        qlm_atomic_dec(&eh->eh_write_submitted);
        qlm_atomic_dec(&eh->in_flight);
        if (rc == (qlmError)3) eh->data_move = 1;
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
    }
    if (!eh->data_move) {
        // Nothing changed under the step: the pace it raised goes back.
        const xt_32 c = qlm_atomic_read(&d->migr_cnt);
        qlm_atomic_set(&d->migr_cnt, c > 2 ? c - 2 : 0);
    }
    return NO_ERROR;
}

void blk_ftl_migration_completion(blk_ftl_err_handle_s *eh)
{
    __atomic_store_n(&eh->is_migration, 0u, __ATOMIC_RELEASE);
    const xt_u64 n = eh->migr_lba_cnt;
    for (xt_u64 k = 0; k < n; k++) {
        qlm_vfree(eh->eh_buff[k]);
        eh->eh_buff[k] = nullptr;
        eh->chunk_state[k] = EH_CH_NONE;
        eh->lba_read_loc[k].data = ~0ull;
    }
    for (xt_u32 k = 0; k < EH_UNIT_CHUNKS; k++) eh->lba_array[k].lp = ~0ull;
    eh->migr_lba_cnt = 0;
}
