// The driver's namespaces: block devices of the namespace manager, their
// making and deletion (saved in the super-block table's namespace map and
// written with the master table), and the namespace bio entry.
#include "qlmv_ns.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <shared_mutex>
#include <vector>
#include <algorithm>

#include "blk_ftl_throttle.h"
#include "qlm_namespace.h"
#include "qlm_pu_res.h"
#include "qlm_space_acct.h"
#include "qlmv_kv.h"

namespace {

constexpr xt_u32 kMaxNs = ORVEL_MAX_NS;          // the saved map holds 32
constexpr xt_u64 kPieceSectors = 1024 * 8;       // 4 MiB: at most two entries

struct ns_state {
    // Making and deleting namespaces change the tables that a translation
    // reads: they take this alone, the bio entry shares it.
    std::shared_mutex lock;
    qlm_bd_device bd[kMaxNs + 1] = {};
    std::atomic<xt_u64> generation[kMaxNs + 1] = {};
    qlmv_kv_state *kv = nullptr;
};

ns_state *state_of(qlmv_host_drive *hd)
{
    return hd ? static_cast<ns_state *>(hd->ns) : nullptr;
}

qlm_mul_drv *drive_of(qlmv_host_drive *hd)
{
    return hd && std::atomic_ref<void *>(hd->blk_io).load() ? hd->blk_ftl : nullptr;
}

xt_u8 dev_of(qlmv_host_drive *hd)
{
    return static_cast<xt_u8>(hd->index);
}

qlm_bd_device *bd_for(ns_state *s, qlm_mul_drv *d, xt_u32 id, xt_u64 sectors)
{
    qlm_bd_device *bd = &s->bd[id];
    *bd = qlm_bd_device{};
    bd->qlm_mdrv = d;
    bd->qlm_bd_id = id;
    bd->qlm_bd_lba_cnt = sectors;
    return bd;
}

// Keeps the block devices' sizes and the drive's bitmap in step with the
// manager (the default namespace shrinks when another one is made).
// A drive without namespaces has its one block device as namespace 1.
void sync_devices(ns_state *s, qlm_mul_drv *d)
{
    xt_u32 bmap = 0;
    for (xt_u32 id = 1; id <= kMaxNs; id++) {
        qlm_namespace_context_t *c = d->namespace_mgr ? d->namespace_mgr->nspc_context[id] : nullptr;
        s->bd[id].qlm_bd_lba_cnt = c ? c->nspc_sectors : 0;
        if (c) bmap |= 1u << (id - 1);
    }
    d->qlm_bd_bmap = bmap ? bmap : 1u;
}

// The saved map of every namespace, then the master table that carries it.
bool save_all(qlm_mul_drv *d)
{
    return namespace_save_all(d, kMaxNs);
}

// The device entries of namespace `c` read as zeros: a new owner must not
// see what an earlier one left there.
int trim_entries(qlmv_host_drive *hd, qlm_namespace_context_t *c)
{
    const xt_u32 n = get_namespace_entry_count(c);
    for (xt_u32 k = 0; k < n; k++) {
        qlm_lba_entry_t *e = get_namespace_table_entry(c, k);
        if (!e) return -EIO;
        const xt_u64 first = get_namespace_entry_base_sector(c, e->entry_id);
        for (xt_u64 off = 0; off < c->entry_sector_number; off += kPieceSectors) {
            const int rc = qlmv_blk_rw(hd, QLM_BIO_DISCARD, first + off, (xt_u32)(kPieceSectors * 512), nullptr);
            if (rc) return rc;
        }
    }
    return 0;
}

// A namespace of `sectors` takes free entries first, then the default
// namespace's last ones: those must hold no data of the default namespace
// (the drive's block device), or the create is refused with the range that
// has to be trimmed first (-EBUSY).
int default_tail_holds_data(qlmv_host_drive *hd, qlm_namespace_mgr_t *m, xt_u64 sectors)
{
    qlm_namespace_context_t *def = m->nspc_context[QLM_NAMESPACE_ID_default];
    const xt_u64 entry = m->entry_sector_number;
    const xt_u64 wanted = sectors / entry, free_entries = get_namespace_entry_count(&m->device_space);
    const xt_u64 have = def ? get_namespace_entry_count(def) : 0;
    if (wanted <= free_entries || wanted - free_entries > have) return 0;   // nothing taken, or refused anyway
    for (xt_u64 k = have - (wanted - free_entries); k < have; k++) {
        qlm_lba_entry_t *e = get_namespace_table_entry(def, (xt_u32)k);
        if (!e) return -EIO;
        const xt_u64 first = get_namespace_entry_base_sector(def, e->entry_id);
        xt_u64 mapped = 0;
        if (qlm_first_mapped_lba(hd->blk_ftl, first / 8, entry / 8, &mapped) != NO_ERROR) return -EIO;
        if (mapped < (first + entry) / 8) {
            const xt_u64 from = (have - (wanted - free_entries)) * entry;
            rvn_log(dev_of(hd), BLK_NSPC, PL_ERR,
                    "namespace of %llu sectors refused: it would take sectors %llu to %llu of namespace 1, which hold "
                    "data (sector %llu of the device); trim them first\n",
                    (unsigned long long)sectors, (unsigned long long)from, (unsigned long long)(have * entry - 1),
                    (unsigned long long)(mapped * 8));
            return -EBUSY;
        }
    }
    return 0;
}

// A create that made the default namespace and was refused leaves the drive
// without namespaces again.
int undo_default(ns_state *s, qlm_mul_drv *d, bool made_default, int rc)
{
    if (made_default) (void)delete_namespace(d, (xt_16)QLM_NAMESPACE_ID_default);
    sync_devices(s, d);
    return rc;
}

// One namespace bio, cut into device ranges: ends once, after its last part.
struct ns_bio {
    qlmv_bio_done_fn done;
    void *ctx;
    std::atomic<int> parts{1};
    std::atomic<int> err{0};
};

void part_done(void *arg, int err)
{
    auto *b = static_cast<ns_bio *>(arg);
    if (err) {
        int z = 0;
        (void)b->err.compare_exchange_strong(z, err);
    }
    if (b->parts.fetch_sub(1) == 1) {
        b->done(b->ctx, b->err.load());
        delete b;
    }
}

}  // namespace

qlmError qlmv_ns_start(qlmv_host_drive *hd)
{
    qlm_mul_drv *d = hd ? hd->blk_ftl : nullptr;
    if (!d || hd->ns) return ERROR_INVALID_PARAM;
    auto *s = new (std::nothrow) ns_state();
    if (!s) return ERROR_MALLOC;
    s->kv = qlmv_kv_new();
    if (!s->kv) {
        delete s;
        return ERROR_MALLOC;
    }
    hd->ns = s;
    namespace_manager_init(d);
    // Parallel units are an option of the drive: one that cannot have them
    // still serves its namespaces.
    if (init_pu_res_manager(d) == 0 && qlm_pu_res_recover(d) != 0)
        rvn_log(dev_of(hd), BLK_PU, PL_ERR, "parallel units of the saved table not rebuilt\n");
    const ns_map_t *saved = namespace_saved_map(d);
    if (saved && saved->ns_bmap && d->namespace_mgr) {
        namespace_enable(d);
        for (xt_u32 id = 1; id <= kMaxNs; id++) {
            if (!(saved->ns_bmap & (1u << (id - 1)))) continue;
            if (!restore_namespace(d, bd_for(s, d, id, 0)))
                rvn_log(dev_of(hd), BLK_NSPC, PL_ERR, "namespace %u of the saved map not found again\n", id);
        }
        sync_devices(s, d);
    }
    return NO_ERROR;
}

void qlmv_ns_release(qlmv_host_drive *hd)
{
    ns_state *s = state_of(hd);
    if (!s) return;
    if (hd->blk_ftl) {
        namespace_manager_exit(hd->blk_ftl);
        qlm_pu_free(hd->blk_ftl);
    }
    hd->ns = nullptr;
    qlmv_kv_free(s->kv);
    delete s;
}

xt_u64 qlmv_ns_entry_sectors(qlmv_host_drive *hd)
{
    qlm_mul_drv *d = drive_of(hd);
    return d && d->namespace_mgr ? d->namespace_mgr->entry_sector_number : 0;
}

int qlmv_ns_create(qlmv_host_drive *hd, xt_u64 sectors, xt_u32 *nsid)
{
    ns_state *s = state_of(hd);
    qlm_mul_drv *d = drive_of(hd);
    if (!s || !d || !d->namespace_mgr) return -ENODEV;
    const xt_u64 entry = qlmv_ns_entry_sectors(hd);
    if (!entry || !sectors || sectors % entry) {
        rvn_log(dev_of(hd), BLK_NSPC, PL_ERR, "namespace of %llu sectors refused: a whole number of %llu-sector entries\n",
                (unsigned long long)sectors, (unsigned long long)entry);
        return -EINVAL;
    }
    std::unique_lock<std::shared_mutex> g(s->lock);
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    if (!m->namespace_enable) namespace_enable(d);
    // The default namespace comes first and covers what nobody else holds.
    const bool made_default = !m->nspc_context[QLM_NAMESPACE_ID_default];
    if (made_default && !create_namespace(d, bd_for(s, d, 1, 0))) {
        sync_devices(s, d);
        return -EIO;
    }
    int rc = 0;
    const xt_u16 id = get_free_namespace_id(m);
    if (id > kMaxNs) {
        rvn_log(dev_of(hd), BLK_NSPC, PL_ERR, "no namespace identifier left that the saved map can hold\n");
        return undo_default(s, d, made_default, -ENOSPC);
    }
    rc = default_tail_holds_data(hd, m, sectors);
    if (rc) return undo_default(s, d, made_default, rc);
    qlm_namespace_context_t *c = create_namespace(d, bd_for(s, d, id, sectors));
    if (!c) return undo_default(s, d, made_default, -ENOSPC);
    rc = trim_entries(hd, c);
    if (rc == 0 && !save_all(d)) rc = -EIO;
    if (rc) {
        // Not described in the saved map (or not cleared): not kept.
        (void)delete_namespace(d, (xt_16)id);
        (void)save_all(d);
        sync_devices(s, d);
        return rc == -EIO ? -EIO : rc;
    }
    sync_devices(s, d);
    // The default namespace may have given up its last entries.
    s->generation[id]++;
    s->generation[QLM_NAMESPACE_ID_default]++;
    *nsid = id;
    rvn_log(dev_of(hd), BLK_NSPC, PL_ACT, "namespace %u made: %llu sectors\n", (unsigned)id, (unsigned long long)c->nspc_sectors);
    return 0;
}

int qlmv_ns_delete(qlmv_host_drive *hd, xt_u32 nsid)
{
    ns_state *s = state_of(hd);
    qlm_mul_drv *d = drive_of(hd);
    if (!s || !d || !d->namespace_mgr) return -ENODEV;
    std::unique_lock<std::shared_mutex> g(s->lock);
    if (nsid < 1 || nsid > kMaxNs || !d->namespace_mgr->nspc_context[nsid]) return -ENOENT;
    (void)delete_namespace(d, (xt_16)nsid);
    (void)save_all(d);
    sync_devices(s, d);
    s->generation[nsid]++;
    return 0;
}

xt_u64 qlmv_ns_sectors(qlmv_host_drive *hd, xt_u32 nsid)
{
    ns_state *s = state_of(hd);
    if (!s || nsid < 1 || nsid > kMaxNs) return 0;
    std::shared_lock<std::shared_mutex> g(s->lock);
    return s->bd[nsid].qlm_bd_lba_cnt;
}

xt_u64 qlmv_ns_bitmap(qlmv_host_drive *hd)
{
    ns_state *s = state_of(hd);
    qlm_mul_drv *d = drive_of(hd);
    if (!s || !d) return 0;
    std::shared_lock<std::shared_mutex> g(s->lock);
    return d->namespace_mgr ? d->namespace_mgr->nspc_bitmap : 0;
}

void qlmv_ns_submit(qlmv_host_drive *hd, xt_u32 nsid, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf,
                    qlmv_bio_done_fn done, void *ctx)
{
    ns_state *s = state_of(hd);
    qlm_mul_drv *d = drive_of(hd);
    if (!s || !d) {
        done(ctx, -ENODEV);
        return;
    }
    std::shared_lock<std::shared_mutex> g(s->lock);
    qlm_namespace_context_t *c =
        nsid >= 1 && nsid <= kMaxNs && d->namespace_mgr ? d->namespace_mgr->nspc_context[nsid] : nullptr;
    if (!c) {
        done(ctx, -ENOENT);
        return;
    }
    const xt_u64 end = sector + bytes / 512;
    if (!bytes || bytes % 512 || end > c->nspc_sectors || end < sector || (op != QLM_BIO_DISCARD && !buf)) {
        done(ctx, -EINVAL);
        return;
    }
    // Pieces of at most 4 MiB of the namespace lie in one or two entries;
    // the translation answers one device range, or two when the second entry
    // is not the device's next.
    struct range {
        xt_u64 sector;
        xt_u32 bytes;
        xt_u8 *buf;
    };
    std::vector<range> ranges;
    auto *data = static_cast<xt_u8 *>(buf);
    for (xt_u64 at = sector; at < end;) {
        const xt_u64 cut = std::min(end, (at / kPieceSectors + 1) * kPieceSectors);
        qlm_bio bio{};
        bio.bi_sector = at;
        bio.bi_size = (xt_u32)((cut - at) * 512);
        blk_ftl_coh_bio v{};
        v.bio = &bio;
        const xt_u32 n = get_namespace_io_info(d, (xt_u16)nsid, &v);
        if (n == 0) {
            done(ctx, -EIO);
            return;
        }
        xt_u8 *p = data ? data + (at - sector) * 512 : nullptr;
        const lba_info *li[2] = {&v.coh_bio_lba, &v.coh_bio_lba_more};
        for (xt_u32 k = 0; k < n; k++) {
            const xt_u32 b = (xt_u32)((li[k]->sect_end_lba - li[k]->sect_start_lba + 1) * 512);
            ranges.push_back({li[k]->sect_start_lba, b, p});
            if (p) p += b;
        }
        at = cut;
    }
    auto *nb = new ns_bio();
    nb->done = done;
    nb->ctx = ctx;
    nb->parts.store((int)ranges.size());
    for (const range &r : ranges) qlmv_blk_submit(hd, op, r.sector, r.bytes, r.buf, part_done, nb);
}

int qlmv_ns_rw(qlmv_host_drive *hd, xt_u32 nsid, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf)
{
    std::promise<int> answer;
    qlmv_ns_submit(hd, nsid, op, sector, bytes, buf,
                   [](void *p, int err) { static_cast<std::promise<int> *>(p)->set_value(err); }, &answer);
    return answer.get_future().get();
}

xt_u64 qlmv_ns_free_sectors(qlmv_host_drive *hd)
{
    ns_state *s = state_of(hd);
    qlm_mul_drv *d = drive_of(hd);
    const xt_u64 entry = qlmv_ns_entry_sectors(hd);
    if (!s || !d || !entry) return 0;
    std::shared_lock<std::shared_mutex> g(s->lock);
    // Before the first namespace the default one is to take the whole drive.
    if (!d->namespace_mgr->nspc_context[QLM_NAMESPACE_ID_default]) return 0;
    xt_u64 held = 0;
    for (xt_u32 id = 1; id <= kMaxNs; id++) held += s->bd[id].qlm_bd_lba_cnt;
    const xt_u64 all = qlmv_blk_io_sectors(hd) / entry * entry;
    return all > held ? all - held : 0;
}

xt_u64 qlmv_ns_generation(qlmv_host_drive *hd, xt_u32 nsid)
{
    ns_state *s = state_of(hd);
    return s && nsid <= kMaxNs ? s->generation[nsid].load() : 0;
}

qlmv_kv_state *qlmv_ns_kv(qlmv_host_drive *hd)
{
    ns_state *s = state_of(hd);
    return s ? s->kv : nullptr;
}
