// Map-page loading at start-up (see mpage_load.h).
#include "mpage_load.h"

#include <cstdio>
#include <cstring>

#include "data_mover.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 MAX_LOADERS = 4;
constexpr xt_u32 ZONES_PER_GROUP = 512;
constexpr xt_u64 LOAD_SPAN_LBAS = 1ull << 20;   // zones this many LBAs apart are visited in turn
constexpr xt_u64 YIELD_US = 100000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }

bool no_location(xt_u64 v) { return v == 0 || v == ~0ull; }

bool real_addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) > 4095 && reinterpret_cast<uintptr_t>(p) != ~uintptr_t(0);
}

xt_u32 per_page(qlm_mul_drv *d) { return l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size); }

int loader_main(void *arg)
{
    auto *c = static_cast<rcovry_mpage_load_ctx *>(arg);
    qlm_mul_drv *d = c->qlm_mdrv;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s first_zone: %d last_zone: %d radix_leaf: %d\n", "load_mpages_per_thrd",
            (int)c->fst_zone_per_thrd, (int)c->lst_zone_per_thrd, (int)c->iter_radix_leaf);
    qlm_atomic_set(&c->submsn, 0);
    qlm_atomic_set(&c->cmpltn, 0);
    qlm_atomic_set(&c->mpg_load_thrd_state, 1);
    if (m->lba_per_zone && m->lba_per_zone <= LOAD_SPAN_LBAS) {
        const xt_u32 stride = (xt_u32)(LOAD_SPAN_LBAS / m->lba_per_zone);
        xt_u64 last_yield = qlm_gettimeus();
        // Extended pages exist only in flex maps.
        const bool flex = d->fmap_size == 4 || d->fmap_size == 8;
        for (xt_u32 ext = 0; ext < (c->no_ext_load || !flex ? 1u : 2u); ext++) {
            const xt_u32 pages = ext ? m->lba_per_zone / L2P_RADIX_ENTRIES : m->lba_per_zone / per_page(d);
            for (xt_u32 i = 0; i <= pages && !qlm_drive_frozen(d); i++)
                for (xt_u32 k = 0; k < stride; k++) {
                    for (xt_u32 z = c->fst_zone_per_thrd + k; z < c->lst_zone_per_thrd; z += stride)
                        (void)load_mpage(c, z, i, ext);
                    if (qlm_gettimeus() - last_yield > YIELD_US) {
                        qlm_schedule();
                        last_yield = qlm_gettimeus();
                    }
                }
        }
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, thrd_id: %d, all commands sent, <%d, %d>\n", "load_mpages_per_thrd",
            (int)c->thrd_id, (int)qlm_atomic_read(&c->submsn), (int)qlm_atomic_read(&c->cmpltn));
    while (qlm_atomic_read(&c->cmpltn) != qlm_atomic_read(&c->submsn) && !qlm_drive_frozen(d)) qlm_msleep(1);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "Exit %s\n", "load_mpages_per_thrd");
    qlm_atomic_set(&c->mpage_rebuild_wrkr_thrd->state, QLM_THRD_STOPPED);
    qlm_atomic_set(&c->mpg_load_thrd_state, 2);
    linux_complete_all(&c->mpage_rebuild_wrkr_thrd->exited);
    return 0;
}

}  // namespace

qlmError load_mpage_read(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, void *page, xt_u64 location)
{
    qlm_mul_drv *d = ctx->qlm_mdrv;
    mentry at{};
    at.data = location;
    const qlmError rc = mpage_read_page_sync(d, at, static_cast<qlm_mpage *>(page));
    if (rc != NO_ERROR) {
        // A page that does not read leaves the map incomplete: the load
        // fails rather than serve that part of the map empty.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: map page %u of zone %u at 0x%llx does not read (%d)\n",
                "load_mpage_read", idx, zone, (unsigned long long)location, (int)rc);
        return rc;
    }
    qlm_atomic_inc(&ctx->cmpltn);
    return NO_ERROR;
}

qlmError load_mpage(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, xt_u32 ext)
{
    qlm_mul_drv *d = ctx->qlm_mdrv;
    qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 l = ext ? L2P_RADIX_ENTRIES : per_page(d);
    if (idx >= (m->lba_per_zone + l - 1) / l) return NO_ERROR;
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (!real_addr(leaf)) {
        qlm_atomic_set(&ctx->err, 1);
        return ERROR_ASSERT;
    }
    qlm_mpage **slot = ext ? get_rout_slot_ptr(d, zone, (xt_u64)idx * L2P_RADIX_ENTRIES) : &leaf[idx];
    if (!slot) {
        qlm_atomic_set(&ctx->err, 1);
        return ERROR_ASSERT;
    }
    const bool radix = d->fmap_size == 1;
    // A radix slot marks its saved location; a radix page never saved is
    // made by its first write.
    const xt_u64 loc = radix ? (l2p_slot_on_media(*slot) ? l2p_slot_location(*slot).data : 0)
                             : reinterpret_cast<uintptr_t>(*slot);
    if ((ext || radix) && no_location(loc)) {
        if (radix) *slot = nullptr;
        return NO_ERROR;
    }
    qlm_mpage *page = nullptr;
    if (!ext) {
        page = qlm_mpage_alloc(d, zone, idx * l, &ctx->psys_page);
        m->tot_mpage_alloc++;
        *slot = page;
        if (no_location(loc)) return NO_ERROR;
    } else {
        page = static_cast<qlm_mpage *>(flex_alloc_mpage(d));
        if (!page) {
            qlm_atomic_set(&ctx->err, 1);
            return ERROR_ASSERT;
        }
        init_ext_mpage(d, page, zone, idx * L2P_RADIX_ENTRIES);
        *slot = page;
    }
    if (qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) || qlm_atomic_read(&d->surprising_remove)) {
        qlm_atomic_set(&ctx->err, 1);
        return qlm_drive_frozen(d) ? ERROR_ASSERT : ERROR_DEVICE_GONE;
    }
    qlm_atomic_inc(&ctx->submsn);
    const qlmError rc = load_mpage_read(ctx, zone, idx, page, loc);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&ctx->submsn);
        qlm_atomic_set(&ctx->err, 1);
    }
    return rc;
}

qlmError load_all_mpages(qlm_mul_drv *d, xt_u32 no_ext_load)
{
    qlm_thread_pool *pool = d->priv_thrds;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 cpus = linux_num_online_cpus();
    const xt_u32 n = cpus < MAX_LOADERS ? cpus : MAX_LOADERS;
    if (!n || !pool || !m) return NO_ERROR;
    const xt_u32 zones = m->valid_zone_num;
    const xt_u32 groups = zones / ZONES_PER_GROUP;
    auto *ctx = static_cast<rcovry_mpage_load_ctx *>(qlm_malloc(n * sizeof(rcovry_mpage_load_ctx)));
    auto **recs = static_cast<qlm_blk_ftl_thread **>(qlm_malloc(n * sizeof(qlm_blk_ftl_thread *)));
    if (!ctx || !recs) {
        qlm_mfree(ctx);
        qlm_mfree(recs);
        return QLM_BLK_ASSERT(d, 1001);
    }
    std::memset(ctx, 0, n * sizeof(*ctx));
    std::memset(recs, 0, n * sizeof(*recs));
    __atomic_store_n(&d->mpage_load_thread_state, 1, __ATOMIC_RELEASE);
    d->mpage_loaded = 0;
    pool->mpage_load_threads = recs;
    pool->mpage_load_thd_cnt = 0;
    qlmError rc = NO_ERROR;
    xt_u32 next = 0;
    for (xt_u32 i = 0; i < n && rc == NO_ERROR; i++) {
        const xt_u32 g = groups / n + (i < groups % n ? 1 : 0);
        rcovry_mpage_load_ctx &c = ctx[i];
        c.thrd_id = i;
        c.fst_zone_per_thrd = next;
        next += g * ZONES_PER_GROUP;
        c.lst_zone_per_thrd = i + 1 == n ? zones : next;
        c.iter_radix_leaf = c.fst_zone_per_thrd / ZONES_PER_GROUP;
        c.no_ext_load = no_ext_load;
        c.qlm_mdrv = d;
        auto *rec = static_cast<qlm_blk_ftl_thread *>(qlm_malloc(sizeof(qlm_blk_ftl_thread)));
        if (!rec) {
            rc = QLM_BLK_ASSERT(d, 1001);
            break;
        }
        std::memset(rec, 0, sizeof(*rec));
        linux_init_waitqueue_head(&rec->wait);
        linux_init_completion(&rec->parked);
        linux_init_completion(&rec->asserted);
        linux_init_completion(&rec->exited);
        qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
        rec->inited = 1;
        c.mpage_rebuild_wrkr_thrd = rec;
        recs[i] = rec;
        pool->mpage_load_thd_cnt = i + 1;
        char name[32];
        std::snprintf(name, sizeof name, "mpage_load_thrd_%u", i);
        if (!qlm_thread_create(&rec->thread, loader_main, &c, name)) {
            qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
            rc = QLM_BLK_ASSERT(d, 1001);
            break;
        }
        rec->pid = (qlm_pid_t)linux_get_thread_pid(rec->thread);
    }
    // Every loader that started ends its range before the records go.
    for (xt_u32 i = 0; i < pool->mpage_load_thd_cnt; i++) {
        qlm_blk_ftl_thread *rec = recs[i];
        wait_record_stopped(rec);
        if (rec->thread) (void)linux_kthread_stop(rec->thread);
        if (qlm_atomic_read(&ctx[i].err)) rc = ERROR_ASSERT;
        d->mpage_loaded += (xt_u64)qlm_atomic_read(&ctx[i].cmpltn);
    }
    for (xt_u32 i = 0; i < pool->mpage_load_thd_cnt; i++) qlm_mfree(recs[i]);
    pool->mpage_load_threads = nullptr;
    pool->mpage_load_thd_cnt = 0;
    qlm_mfree(recs);
    qlm_mfree(ctx);
    __atomic_store_n(&d->mpage_load_thread_state, 0, __ATOMIC_RELEASE);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "All mapge loading is done\n");
    return rc;
}

void reset_ext_rout_leaf(qlm_mul_drv *d, xt_u32 first, xt_u32 end)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset: [%d, %d)\n", "reset_ext_rout_leaf", (int)first, (int)end);
    for (xt_u32 z = first; z < end; z++) {
        qlm_mpage **leaf = _get_rtree_root(d, z);
        if (!real_addr(leaf)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, NULL routing leaf, zone: %d\n", "reset_ext_rout_leaf", (int)z);
            (void)QLM_BLK_ASSERT(d, 3000);
            return;
        }
        for (xt_u32 t = 0; t < 3; t++) {
            auto **ext = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - t]);
            if (real_addr(ext)) std::memset(ext, 0, ROUT_SLOTS * sizeof(*ext));
        }
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset: [%d, %d) done\n", "reset_ext_rout_leaf", (int)first, (int)end);
}

qlmError pf_all_load_mpages(qlm_mul_drv *d)
{
    const bool flex = d->fmap_size == 4 || d->fmap_size == 8;
    if (flex) rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, load all primary mpages starts\n", "pf_all_load_mpages");
    const qlmError rc = load_all_mpages(d, 1);
    if (!flex) return rc;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, load all primary mpages done, status: %d\n", "pf_all_load_mpages", (int)rc);
    if (rc != NO_ERROR) {
        if (d->l2pmap_ctx) reset_ext_rout_leaf(d, 0, d->l2pmap_ctx->valid_zone_num);
        return rc;
    }
    // The extended pages come in zone by zone, each reconciled with its
    // zone's primary pages: a split group links to them again.
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, recover extended mpages starts\n", "pf_all_load_mpages");
    const qlmError ext = qlm_scan_l2p(d, FLEX_SYS_PF_RECOVERY, nullptr);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, recover extended mpages done\n", "pf_all_load_mpages");
    return ext;
}
