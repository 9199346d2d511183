// Namespaces of a drive: the pool of LBA entries, namespace creation,
// deletion and shrinking of the default namespace, the translation of a
// request's sectors, the zone context, the dumps and the saved namespace map.
#include "qlm_namespace.h"

#include "l2p_map.h"
#include "master_table.h"
#include "mem_id_mgr.h"

namespace {

// Divides a drive's sectors into entries of one zone and hands them out to namespaces. The pool
// context holds one entry for each zone of the device; a namespace's tables hold copies of the ids
// it took, where the position is the logical zone and the id the device zone. Creation takes
// entries from the pool, deletion and shrinking give them back, and get_namespace_io_info uses the
// tables to turn a request's sectors into device sectors. namespace_save stores the ids as runs
// and restore_namespace claims the same ones again. The order is namespace_manager_init,
// namespace_enable, then create or restore; namespace_manager_exit empties the namespaces before
// the pool.
constexpr xt_u32 kTrailer = QLM_NSPC_TRAILER;

// Answers 255 as the device number when no drive can be reached, so that the checks below can log
// about a null manager or context without testing it first.
xt_u32 dev_of(const qlm_namespace_mgr_t *m)
{
    return m && m->drv_data ? m->drv_data->rvn_devID : 255u;
}
xt_u32 dev_of(const qlm_namespace_context_t *c)
{
    return c ? dev_of(c->nspc_manager) : 255u;
}
// Without a manager the level is PL_DBG_2, the same one namespace_manager_init sets in a new
// manager.
xt_u32 sev(const qlm_namespace_mgr_t *m)
{
    return m ? (xt_u32)m->print_severity : (xt_u32)PL_DBG_2;
}

#define NS_LOG(devid, lvl, ...) rvn_log(devid, BLK_NSPC, lvl, __VA_ARGS__)

// The page comes back zeroed, so its entries start as neither valid nor free until a build step
// fills them in.
qlm_lba_page_t *new_page()
{
    auto *p = static_cast<qlm_lba_page_t *>(qlm_alloc_pages(0, 0));
    if (p) qlm_memset(p, 0, sizeof *p);
    return p;
}
// Null is accepted: the shrinking path frees a table's page in reduce_namespace_table and passes
// the cleared pointer here once more.
void free_page(qlm_lba_page_t *p)
{
    if (!p) return;
    qlm_memset(p, 0, sizeof *p);
    qlm_free_pages(p, 0);
}

// Null when the context has no manager or the manager has no pool yet. Methods that use the answer
// without a test rely on is_blank_namespace_context having passed before.
qlm_namespace_context_t *pool_of(qlm_namespace_context_t *ctx)
{
    return ctx && ctx->nspc_manager ? ctx->nspc_manager->nspc_context[QLM_NAMESPACE_ID_pool] : nullptr;
}

// Frees the zone pages and the context, but not the tables in nspc_space. A context that owns
// tables has to go through release_namespace_space first, or its pages leak and its entries never
// return to the pool.
void free_context(qlm_namespace_context_t *ctx)
{
    if (!ctx) return;
    release_zone_context(&ctx->zone_context);
    qlm_memset(ctx, 0, sizeof *ctx);
    qlm_mfree(ctx);
}

// Derives both flags from entry_count. restore_namespace needs this because it places entries one
// at a time instead of through build_namespace_space, which sets the flags as it goes.
void sync_table_flags(qlm_lba_table_t *t)
{
    t->table_empty = t->entry_count == 0;
    t->table_full = t->entry_count == QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER && !(t->nspc_id == 0 && t->table_last);
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks.
// ---------------------------------------------------------------------------

xt_u32 is_blank_namespace_manager(qlm_namespace_mgr_t *m, const char *caller)
{
    // The tests run in this order because the later ones read through the pointers the earlier
    // ones checked. The pool counts as part of the manager: until namespace_manager_init has
    // hooked it up and set device_lba_pool, the manager is blank.
    const char *why = nullptr;
    if (!m)
        why = "nspc_mgr=NULL";
    else if (!m->drv_data)
        why = "qlm_mul_drv=NULL";
    else if (!m->dev_cfg)
        why = "dev_cfg=NULL";
    else if (!m->nspc_context[QLM_NAMESPACE_ID_pool] || !m->device_lba_pool)
        why = "device_lba_pool=FALSE";
    if (!why) return 0;
    NS_LOG(dev_of(m), PL_ERR, "%s(): is_blank_namespace_manager=%u - %s, nspc_mgr=%p, control_flag=0x%016llX, end=0x%03X \n",
           caller, 1u, why, (void *)m, m ? (unsigned long long)m->control_flag : 0ull, kTrailer);
    return 1;
}

xt_u32 is_invalid_namespace_manager(qlm_namespace_mgr_t *m, const char *caller)
{
    if (is_blank_namespace_manager(m, caller)) return 1;
    // namespace_valid is the last thing namespace_manager_init sets, so a manager whose set-up
    // ended early is refused here.
    if (m->namespace_valid) return 0;
    NS_LOG(dev_of(m), PL_ERR, "%s(): is_invalid_namespace_manager=%u - namespace_valid=FALSE, control_flag=0x%016llX, end=0x%03X \n",
           caller, 1u, (unsigned long long)m->control_flag, kTrailer);
    return 1;
}

xt_u32 is_blank_namespace_context(qlm_namespace_context_t *c, const char *caller)
{
    const char *why = nullptr;
    // The first fault found is the one logged, and it protects the tests after it. The pool's
    // tables must exist too, since a namespace can neither take nor return entries without them;
    // this is why the namespaces have to be released while the pool still stands.
    if (!c)
        why = "nspc_ctx=NULL";
    else if (!c->nspc_manager)
        why = "nspc_manager=NULL";
    else if (!c->nspc_manager->drv_data)
        why = "qlm_mul_drv=NULL";
    else if (!pool_of(c))
        why = "pool_ctx=NULL";
    else if (!pool_of(c)->nspc_space || !pool_of(c)->nspc_tables)
        why = "pool_ctx->nspc_space=NULL";
    if (!why) return 0;
    NS_LOG(dev_of(c), PL_ERR, "%s(): is_blank_namespace_context=%u - %s, nspc_ctx=%p, end=0x%03X \n", caller, 1u, why,
           (void *)c, kTrailer);
    return 1;
}

xt_u32 is_invalid_namespace_context(qlm_namespace_context_t *c, const char *caller)
{
    if (is_blank_namespace_context(c, caller)) return 1;
    // register_context sets this flag at the end of a creation. Code that handles a context before
    // that, such as build_namespace_space and release_namespace_space, therefore uses the blank
    // check and not this one.
    if (c->nspc_ctx_valid) return 0;
    NS_LOG(dev_of(c), PL_ERR, "%s(): is_invalid_namespace_context=%u - nspc_ctx_valid=FALSE, nspc_context_flag=0x%016llX, end=0x%03X \n",
           caller, 1u, (unsigned long long)c->nspc_context_flag, kTrailer);
    return 1;
}

xt_u32 is_blank_namespace_table(qlm_lba_table_t *t, const char *caller)
{
    // There is no context to take a device number from, so the line is logged for device 255;
    // otherwise the table is judged by its context.
    if (!t) {
        NS_LOG(255, PL_ERR, "%s(): is_blank_namespace_table=%u - nspc_table=NULL, end=0x%03X \n", caller, 1u, kTrailer);
        return 1;
    }
    return is_blank_namespace_context(t->nspc_context, caller);
}

xt_u32 is_invalid_namespace_table(qlm_lba_table_t *t, const char *caller)
{
    if (is_blank_namespace_table(t, caller)) return 1;
    // allocate_namespace_space leaves table_valid clear and the build steps set it. A table that
    // was allocated but never filled is refused here, so release_namespace_table returns nothing
    // to the pool for it.
    if (t->table_valid) return 0;
    NS_LOG(dev_of(t->nspc_context), PL_ERR, "%s(): is_invalid_namespace_table=%u - table_valid=FALSE, lba_table_flag=0x%016llX, end=0x%03X \n",
           caller, 1u, (unsigned long long)t->lba_table_flag, kTrailer);
    return 1;
}

xt_u32 is_invalid_namespace_id(xt_u32 id, const char *caller)
{
    // Both ends are included. The pool's own identifier lies outside this range, so
    // get_namespace_context cannot be used to reach the pool.
    if (id >= QLM_NAMESPACE_ID_first && id <= QLM_NAMESPACE_ID_last) return 0;
    NS_LOG(255, PL_ERR, "%s(): is_invalid_namespace_id=%u - nspc_id=%u, QLM_NAMESPACE_ID_first=%u, QLM_NAMESPACE_ID_last=%u, end=0x%03X \n",
           caller, 1u, id, (xt_u32)QLM_NAMESPACE_ID_first, (xt_u32)QLM_NAMESPACE_ID_last, kTrailer);
    return 1;
}

xt_u32 is_invalid_namespace_entry_id(qlm_namespace_mgr_t *m, xt_u32 entry_id, const char *caller)
{
    // Entry ids number the zones of the whole device, so the limit is the pool's size and not the
    // namespace's. The pool's nspc_entries does not fall when entries are handed out: with 3000
    // zones the ids 0 to 2999 pass, free or taken.
    qlm_namespace_context_t *pool = m ? m->nspc_context[QLM_NAMESPACE_ID_pool] : nullptr;
    if (pool && entry_id < pool->nspc_entries) return 0;
    NS_LOG(dev_of(m), PL_ERR, "%s(): (pool_ctx->nspc_entries=%u <= entry_id=%u)=TRUE - end=0x%03X \n", caller,
           pool ? pool->nspc_entries : 0u, entry_id, kTrailer);
    return 1;
}

xt_u32 is_invalid_namespace_entry(qlm_namespace_context_t *c, qlm_lba_entry_t *e, const char *caller)
{
    if (is_invalid_namespace_context(c, caller)) return 1;
    if (!e) {
        NS_LOG(dev_of(c), PL_ERR, "%s(): nspc_entry=NULL - end=0x%03X \n", caller, kTrailer);
        return 1;
    }
    // Judges the id stored in the entry, which is a device zone, and not the entry's position in
    // the namespace.
    return is_invalid_namespace_entry_id(c->nspc_manager, e->entry_id, caller);
}

// ---------------------------------------------------------------------------
// Accessors.
// ---------------------------------------------------------------------------

qlm_namespace_mgr_t *get_namespace_manager(qlm_mul_drv *drive)
{
    return drive ? drive->namespace_mgr : nullptr;
}

// A null answer has two meanings: the manager or identifier was refused, which is logged, or the
// identifier is in range but has no namespace, which is not.
qlm_namespace_context_t *get_namespace_context(qlm_namespace_mgr_t *m, xt_u32 id)
{
    if (is_invalid_namespace_manager(m, __func__) || is_invalid_namespace_id(id, __func__)) return nullptr;
    return m->nspc_context[id];
}

qlm_zone_context_t *get_namespace_zone_context(qlm_namespace_mgr_t *m, xt_u32 id)
{
    qlm_namespace_context_t *c = get_namespace_context(m, id);
    // A context in its slot but not valid gives null, so a caller sees the zone context of a
    // registered namespace or nothing.
    return c && c->nspc_ctx_valid ? &c->zone_context : nullptr;
}

qlm_lba_entry_t *get_namespace_table_entry(qlm_namespace_context_t *c, xt_u32 index)
{
    if (is_invalid_namespace_context(c, __func__)) {
        NS_LOG(dev_of(c), PL_ERR, "%s(): is_invalid_namespace_context=TRUE - end=0x%03X \n", __func__, kTrailer);
        return nullptr;
    }
    // The index is the logical position within the context. At the end of the range this is an
    // ordinary null answer without a log line.
    if (index >= c->nspc_entries) return nullptr;
    // The high bits pick the table and the remainder the slot: with a shift of 10, index 2500 is
    // table 2, slot 452. A table whose page was given up by shrinking gives null.
    const xt_u32 t = index >> c->table_entry_shift;
    if (t >= c->nspc_tables || !c->nspc_space || !c->nspc_space[t].lba_page) return nullptr;
    return &c->nspc_space[t].lba_page->entry[index % QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER];
}

xt_u64 get_namespace_entry_base_sector(qlm_namespace_context_t *c, xt_u32 index)
{
    if (!c) {
        NS_LOG(255, PL_ERR, "%s(): nspc_ctx=NULL - index=%u, end=0x%03X \n", __func__, index, kTrailer);
        return index;
    }
    // Widened before the shift, since a sector number can need more than 32 bits. With a shift of
    // 16, index 3 starts at sector 196608.
    return (xt_u64)index << c->entry_sector_shift;
}

xt_u64 get_namespace_entry_last_sector(qlm_namespace_context_t *c, xt_u32 index)
{
    if (!c) {
        NS_LOG(255, PL_ERR, "%s(): nspc_ctx=NULL - index=%u, end=0x%03X \n", __func__, index, kTrailer);
        return index;
    }
    // One less than the base of the next entry, so the range is inclusive: with a shift of 16,
    // index 3 ends at sector 262143.
    return (((xt_u64)index + 1) << c->entry_sector_shift) - 1;
}

xt_u32 get_namespace_entry_count(qlm_namespace_context_t *c)
{
    // Sums entry_count over the tables. The number means different things by context: for the pool
    // it is the entries still free, for a namespace the entries it holds. create_namespace
    // compares the two.
    if (is_invalid_namespace_context(c, __func__) || !c->nspc_space) return 0;
    xt_u32 n = 0;
    for (xt_u32 t = 0; t < c->nspc_tables; t++) n += c->nspc_space[t].entry_count;
    return n;
}

qlm_lba_table_t *get_previous_namespace_table(qlm_lba_table_t *t)
{
    // The tables of a context lie in one array in table_id order, so the one before is a step
    // back; table 0 has none.
    if (is_blank_namespace_table(t, __func__) || t->table_id == 0) return nullptr;
    return t - 1;
}

qlm_lba_table_t *get_last_available_namespace_table(qlm_lba_table_t *first)
{
    if (is_invalid_namespace_table(first, __func__)) return nullptr;
    qlm_namespace_context_t *c = first->nspc_context;
    if (!c->nspc_space || !c->nspc_tables) return nullptr;
    // Scans the whole context from its end, whichever table was passed in; the argument only leads
    // to the context. Shrinking relies on this to take entries from the tail.
    for (xt_u32 i = c->nspc_tables; i-- > 0;) {
        qlm_lba_table_t *t = &c->nspc_space[i];
        if (t->table_valid && !t->table_empty) return t;
    }
    return nullptr;
}

qlm_lba_table_t *get_available_pool_table(qlm_lba_table_t *t)
{
    if (!t || !t->nspc_context) return nullptr;
    qlm_namespace_context_t *c = t->nspc_context;
    if (t->table_id >= c->nspc_tables) return nullptr;
    // The scan begins at t itself and goes towards higher ids. For the pool, not empty means that
    // free entries remain, so passing table 0 gives the lowest table that can still supply some.
    for (xt_u32 i = (xt_u32)t->table_id; i < c->nspc_tables; i++)
        if (!c->nspc_space[i].table_empty) return &c->nspc_space[i];
    return nullptr;
}

qlm_lba_table_t *get_next_available_pool_table(qlm_lba_table_t *t)
{
    // The search includes t, so t comes back for as long as it is not marked empty.
    return get_available_pool_table(t);
}

// ---------------------------------------------------------------------------
// Storage of a context and the pool.
// ---------------------------------------------------------------------------

xt_u32 set_namespace_config_info(qlm_namespace_context_t *c)
{
    // Answers 1 without a context, 2 without a manager, 3 when the sizes were already set and 0
    // when they were set now. With 3 the old sizes stay: a second call must not undo the counts
    // after a namespace has shrunk.
    if (!c) return 1;
    qlm_namespace_mgr_t *m = c->nspc_manager;
    if (!m) return 2;
    if (c->nspc_cfg_info) {
        NS_LOG(dev_of(m), PL_ACT, "%s(nsid=%02u): nspc_cfg_info=TRUE existed - nspc_sectors=%llu, nspc_entries=%u, nspc_tables=%u, end=0x%03X \n",
               __func__, (xt_u32)c->nspc_id, (unsigned long long)c->nspc_sectors, c->nspc_entries, c->nspc_tables, kTrailer);
        return 3;
    }
    c->entry_sector_number = m->entry_sector_number;
    c->entry_sector_shift = m->entry_sector_shift;
    c->table_entry_number = m->table_entry_number;
    c->table_entry_shift = m->table_entry_shift;
    c->nspc_cfg_info = 1;
    c->nspc_capacity = c->nspc_sectors << 9;
    // Sectors that do not fill a whole entry get none, while the table count is rounded up. With a
    // shift of 16, 200000000 sectors give 3051 entries and 3 tables. Fewer sectors than one entry
    // give 0 tables, which allocate_namespace_space refuses.
    c->nspc_entries = (xt_u32)(c->nspc_sectors >> c->entry_sector_shift);
    c->nspc_tables = (c->nspc_entries + QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER - 1) / QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
    return 0;
}

qlm_lba_table_t *allocate_namespace_space(qlm_namespace_context_t *c)
{
    // Builds the table array and one zeroed page for each table, and answers the array. Storing it
    // in nspc_space is left to the caller, although nspc_allocated is set here; both callers store
    // it right away.
    if (!c) {
        NS_LOG(255, PL_ERR, "%s(): nspc_ctx=NULL - nspc_space=NULL, end=0x%03X \n", __func__, kTrailer);
        return nullptr;
    }
    if (!c->nspc_sectors) {
        NS_LOG(dev_of(c), PL_ERR, "%s(nsid=%02u): nspc_sectors=0 - nspc_space=NULL, nspc_entries=%u, nspc_tables=%u, end=0x%03X \n",
               __func__, (xt_u32)c->nspc_id, c->nspc_entries, c->nspc_tables, kTrailer);
        return nullptr;
    }
    // The sizes must be known first, because nspc_tables decides how much to allocate.
    if (!c->nspc_cfg_info && set_namespace_config_info(c) != 0) return nullptr;
    if (!c->nspc_tables) {
        NS_LOG(dev_of(c), PL_ERR, "%s(nsid=%02u): nspc_tables=0 - nspc_sectors=%llu, end=0x%03X \n", __func__,
               (xt_u32)c->nspc_id, (unsigned long long)c->nspc_sectors, kTrailer);
        return nullptr;
    }
    // Rounded up to a multiple of 4096 bytes; the part past the last table is only zeroed.
    const size_t bytes = ((c->nspc_tables * sizeof(qlm_lba_table_t) + 4095) / 4096) * 4096;
    auto *arr = static_cast<qlm_lba_table_t *>(qlm_malloc(bytes));
    if (!arr) return nullptr;
    qlm_memset(arr, 0, bytes);
    for (xt_u32 i = 0; i < c->nspc_tables; i++) {
        qlm_lba_table_t *t = &arr[i];
        t->lba_page = new_page();
        if (!t->lba_page) {
            // Undoes what was made so far: the pages of the tables before i and then the array.
            // nspc_allocated is still clear, so the caller has nothing to release but the context.
            for (xt_u32 k = 0; k < i; k++) free_page(arr[k].lba_page);
            qlm_mfree(arr);
            NS_LOG(dev_of(c), PL_ERR, "%s(nsid=%02u): qlm_malloc=NULL - table_id=%u, nspc_tables=%u, end=0x%03X \n",
                   __func__, (xt_u32)c->nspc_id, i, c->nspc_tables, kTrailer);
            return nullptr;
        }
        t->table_id = i;
        t->nspc_context = c;
        t->nspc_id = c->nspc_id;
        // Not valid until a build step has filled the table, which keeps the release path from
        // returning entries that were never taken.
        t->table_valid = 0;
        t->table_space = 1;
        t->table_empty = 1;
    }
    c->nspc_allocated = 1;
    return arr;
}

xt_u32 build_device_table(qlm_lba_table_t *t)
{
    // table_cfg_info must be set because table_entries is read below; build_device_space sets both
    // before it calls here. An answer of 0 means that nothing was built.
    if (!t || !t->table_cfg_info || !t->nspc_context || !t->nspc_context->nspc_manager ||
        !t->nspc_context->nspc_manager->drv_data)
        return 0;
    if (!t->lba_page) {
        t->lba_page = new_page();
        if (!t->lba_page) return 0;
        t->table_space = 1;
    }
    qlm_memset(t->lba_page, 0, sizeof *t->lba_page);
    const xt_u32 shift = t->nspc_context->table_entry_shift;
    for (xt_u32 i = 0; i < t->table_entries; i++) {
        qlm_lba_entry_t &e = t->lba_page->entry[i];
        // In the pool an entry's id is its own position: table 2, slot 452 holds id 2500.
        // reset_pool_table_entry depends on this to find an entry from its id alone. The id is
        // kept to 20 bits.
        e.entry_id = (((xt_u32)t->table_id << shift) + i) & 0xFFFFF;
        e.free_pool = 1;
        e.entry_valid = 1;
        e.table_id = (xt_u32)t->table_id & 0xFF;
    }
    t->table_valid = 1;
    // In the pool this counts the free entries, and at this point each one is free.
    t->entry_count = t->table_entries;
    namespace_lba_table_debug(t, __func__);
    return t->table_entries;
}

xt_u32 build_device_space(qlm_namespace_context_t *pool)
{
    if (!pool || !pool->nspc_manager || !pool->nspc_manager->drv_data || !pool->nspc_allocated || !pool->nspc_space)
        return 0;
    xt_u32 left = pool->nspc_entries, valid = 0;
    for (xt_u32 i = 0; i < pool->nspc_tables; i++) {
        qlm_lba_table_t *t = &pool->nspc_space[i];
        t->table_id = i;
        t->nspc_context = pool;
        t->nspc_id = pool->nspc_id;
        // left is what the earlier tables did not cover. With 2500 entries the tables get 1024,
        // 1024 and 452, and the third is marked last. When the count is an exact multiple of the
        // table size, no table is marked.
        if (left < QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER) {
            t->table_entries = (xt_u16)left;
            t->table_last = 1;
        } else {
            t->table_entries = QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
        }
        t->table_sectors = (xt_u32)t->table_entries << pool->entry_sector_shift;
        t->table_empty = 0;
        t->table_full = 0;
        t->table_cfg_info = 1;
        // The table counts as empty until build_device_table reports entries, because
        // allocate_pool_table_entry and get_available_pool_table go by this flag.
        t->table_empty = 1;
        const xt_u32 n = build_device_table(t);
        if (n > 0) {
            t->table_empty = 0;
            valid += n;
            left -= n;
        }
        // Set for a table of the complete size only, so a short last table is not full even with
        // all its entries free.
        if (n == QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER) t->table_full = 1;
        t->table_valid = 1;
    }
    NS_LOG(dev_of(pool), sev(pool->nspc_manager),
           "ZNS_DEBUG: %s(): valid_entries=%u -  pool_ctx=%p, nspc_context_flag=0x%016llX, nspc_tables=%u, nspc_entries=%u, end=0x%03X \n",
           __func__, valid, (void *)pool, (unsigned long long)pool->nspc_context_flag, pool->nspc_tables, pool->nspc_entries,
           kTrailer);
    return valid;
}

xt_u32 initialize_device_space(qlm_namespace_mgr_t *m, qlm_namespace_context_t *pool)
{
    // Answers 1 without a manager, 2 without a drive, 4 when the tables could not be made and 0
    // when the pool stands.
    if (!m) return 1;
    if (!m->drv_data) return 2;
    if (!pool) pool = &m->device_space;
    // Clears the context without releasing what it pointed to, so a pool that still owns tables
    // has to go through release_device_space before this.
    qlm_memset(pool, 0, sizeof *pool);
    pool->nspc_manager = m;
    pool->nspc_id = QLM_NAMESPACE_ID_pool;
    pool->dev_data = m->dev_data;
    // The pool spans the whole device; the number of entries and tables follows from these sectors
    // in set_namespace_config_info.
    pool->nspc_sectors = m->device_sectors;
    pool->nspc_capacity = m->device_capacity;
    qlm_lba_table_t *arr = allocate_namespace_space(pool);
    if (!arr) {
        NS_LOG(dev_of(m), PL_ERR, "%s(): status=%u, allocate_namespace_space=NULL - device_space=%p, device_tables=%u, end=0x%03X\n",
               __func__, 4u, (void *)pool, pool->nspc_tables, kTrailer);
        return 4;
    }
    pool->nspc_space = arr;
    (void)build_device_space(pool);
    NS_LOG(dev_of(m), sev(m),
           "ZNS_DEBUG: %s(cpu=%02d): done - control_flags=0x%016llX, nspc_capacity=%llu, nspc_sectors=%llu, nspc_entries=%u, nspc_tables=%u, end=0x%03X \n",
           __func__, qlm_get_cpuid(), (unsigned long long)m->control_flag, (unsigned long long)pool->nspc_capacity,
           (unsigned long long)pool->nspc_sectors, pool->nspc_entries, pool->nspc_tables, kTrailer);
    return 0;
}

xt_u32 release_device_table(qlm_lba_table_t *t)
{
    // Accepts tables of the manager's own pool and nothing else; a namespace's table has entries
    // to give back and goes through release_namespace_table.
    if (!t || t->nspc_id != 0 || !t->nspc_context || !t->nspc_context->nspc_manager ||
        t->nspc_context != &t->nspc_context->nspc_manager->device_space)
        return 0;
    namespace_lba_table_debug(t, __func__);
    free_page(t->lba_page);
    t->lba_page = nullptr;
    t->table_valid = 0;
    t->table_space = 0;
    // Read before it is cleared: the answer is how many entries were free, not how many slots the
    // table had.
    const xt_u32 n = t->entry_count;
    t->entry_count = 0;
    return n;
}

xt_u32 release_device_space(qlm_namespace_context_t *pool)
{
    // The pointer is compared with the manager's device_space because the tables are freed below
    // and nspc_space is the pool's only reference to them.
    if (!pool || !pool->nspc_manager || pool != &pool->nspc_manager->device_space || !pool->nspc_allocated ||
        !pool->nspc_space)
        return 0;
    namespace_context_debug(pool, __func__);
    xt_u32 freed = 0;
    for (xt_u32 i = 0; i < pool->nspc_tables; i++) {
        qlm_lba_table_t *t = &pool->nspc_space[i];
        if (t->nspc_id != 0) continue;
        freed += release_device_table(t);
        qlm_memset(t, 0, sizeof *t);
    }
    // Leaves the entries that namespaces still hold: a pool of 2500 with 500 handed out ends at
    // 500. The comparison keeps the unsigned count from wrapping.
    pool->nspc_entries -= freed <= pool->nspc_entries ? freed : pool->nspc_entries;
    pool->nspc_tables = 0;
    qlm_mfree(pool->nspc_space);
    pool->nspc_space = nullptr;
    pool->nspc_allocated = 0;
    return freed;
}

// ---------------------------------------------------------------------------
// Life cycle.
// ---------------------------------------------------------------------------

xt_u64 get_device_capacity(qlm_mul_drv *d)
{
    if (!d) {
        NS_LOG(255, PL_ERR, "%s(): qlm_mdrv=NULL - device_sectors=0, end=0x%03X \n", __func__, kTrailer);
        return 0;
    }
    // user_lba_cnt wins when it is set; zero means that the drive's mapped size counts.
    const xt_u64 lbas = d->user_lba_cnt ? d->user_lba_cnt : d->gmap.lba_per_drive;
    // One LBA here is 8 sectors of 512 bytes: 1000000 LBAs give 8000000 sectors.
    // set_device_capacity divides by the same 8.
    const xt_u64 sectors = lbas * 8;
    NS_LOG(d->rvn_devID, sev(d->namespace_mgr),
           "%s(): device_sectors=%llu - master_map_t->lba_per_drive=%u, qlm_mdrv->user_lba_cnt=%u, qlm_mdrv->fast_cycle_mode=%u, end=0x%03X \n",
           __func__, (unsigned long long)sectors, (xt_u32)d->gmap.lba_per_drive, (xt_u32)d->user_lba_cnt,
           d->fast_cycle_mode, kTrailer);
    return sectors;
}

xt_u64 set_device_capacity(qlm_mul_drv *d)
{
    if (!d || !d->namespace_mgr) {
        NS_LOG(255, PL_ERR, "%s(): qlm_mdrv=NULL - device_sectors=0, end=0x%03X \n", __func__, kTrailer);
        return 0;
    }
    const xt_u64 sectors = d->namespace_mgr->device_sectors;
    // The way back from get_device_capacity: the manager's sector count becomes the LBA count of
    // the drive, and of the master table too when one is loaded, so that the two copies agree.
    d->gmap.lba_per_drive = (xt_u32)(sectors / 8);
    if (d->gmap.pmaster) d->gmap.pmaster->lba_per_drive = (xt_u32)(sectors / 8);
    // Changed only when already set. A zero means that the mapped size is used, and writing here
    // would end that.
    if (d->user_lba_cnt) d->user_lba_cnt = sectors / 8;
    NS_LOG(d->rvn_devID, PL_ACT,
           "%s(): device_sectors=%llu - master_map_t->lba_per_drive=%u, qlm_mdrv->user_lba_cnt=%u, qlm_mdrv->fast_cycle_mode=%u, end=0x%03X \n",
           __func__, (unsigned long long)sectors, (xt_u32)d->gmap.lba_per_drive, (xt_u32)d->user_lba_cnt,
           d->fast_cycle_mode, kTrailer);
    return sectors;
}

void namespace_manager_init(qlm_mul_drv *d)
{
    if (!d) {
        NS_LOG(255, PL_ERR, "%s(cpu=%02d): invalid parameter - qlm_mdrv=NULL, status=%d \n", __func__, qlm_get_cpuid(), 1);
        return;
    }
    // An existing manager is used again, but the clear below drops its pointers to contexts and
    // tables. A manager that has been set up must therefore go through namespace_manager_exit
    // before the next init.
    if (!d->namespace_mgr) {
        d->namespace_mgr = static_cast<qlm_namespace_mgr_t *>(qlm_malloc(sizeof(qlm_namespace_mgr_t)));
        if (!d->namespace_mgr) {
            NS_LOG(d->rvn_devID, PL_ERR, "%s(cpu=%02d): invalid parameter - nspc_mgr=NULL, status=%d \n", __func__,
                   qlm_get_cpuid(), 4);
            return;
        }
    }
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    qlm_memset(m, 0, sizeof *m);
    // The drive's block-FTL settings live in its context here.
    m->dev_cfg = d;
    m->dev_data = d->qlm_bd0;
    m->drv_data = d;
    m->print_severity = PL_DBG_2;
    NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(cpu=%02d) - entry: control_flags=0x%016llX, end=0x%03X \n", __func__,
           qlm_get_cpuid(), (unsigned long long)m->control_flag, kTrailer);
    qlm_l2pmap_ctx *mc = d->l2pmap_ctx;
    // The entry size comes from the mapping context, so that one has to be initialised first. On
    // this return the manager exists but has no pool and no namespace_valid; the checks refuse it,
    // and namespace_manager_exit just frees it.
    if (!mc || !mc->init_done) {
        NS_LOG(d->rvn_devID, PL_WNT, "ZNS_DEBUG: %s(cpu=%02d): Invalid qlm_l2pmap_ctx=%p - control_flags=0x%016llX, end=0x%03X \n",
               __func__, qlm_get_cpuid(), (void *)mc, (unsigned long long)m->control_flag, kTrailer);
        return;
    }
    m->sector_byte_number = 512;
    m->sector_byte_shift = 9;
    // One entry is one zone of the mapping, so moving a namespace's entry moves a whole zone of
    // sectors.
    m->entry_sector_number = mc->num_sector_per_zone;
    m->entry_sector_shift = mc->zone_sector_shift;
    m->table_entry_number = QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
    // The shift that belongs to 1024 entries in a table; index shifts and slot masks across this
    // code depend on the two matching.
    m->table_entry_shift = 10;
    m->device_sectors = get_device_capacity(d);
    m->device_capacity = m->device_sectors << 9;
    NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(cpu=%02d) - init_zone_sector: entry_sector_number=%u, entry_sector_shift=%u, end=0x%03X \n",
           __func__, qlm_get_cpuid(), m->entry_sector_number, m->entry_sector_shift, kTrailer);
    (void)initialize_device_space(m, &m->device_space);
    // Has to follow initialize_device_space, which clears the whole context and would wipe the
    // flag.
    m->device_space.nspc_ctx_valid = 1;
    m->nspc_context[QLM_NAMESPACE_ID_pool] = &m->device_space;
    m->pool_sectors = m->device_space.nspc_sectors;
    m->nspc_bitmap = 0;
    m->nspc_count = 0;
    m->nspc_active = 0;
    m->device_lba_pool = 1;
    m->zns_support = 0;
    for (xt_u32 i = QLM_NAMESPACE_ID_first; i < QLM_NAMESPACE_ID_max; i++) m->nspc_context[i] = nullptr;
    // Set last, because from here on the manager passes is_invalid_namespace_manager.
    // namespace_enable is still clear from the memset, so creation stays refused until
    // namespace_enable is called.
    m->namespace_valid = 1;
    NS_LOG(d->rvn_devID, PL_ACT, "%s(cpu=%02d) - done\n", __func__, qlm_get_cpuid());
}

void namespace_manager_exit(qlm_mul_drv *d)
{
    if (!d) {
        NS_LOG(255, PL_ERR, "%s(cpu=%02d): invalid parameter - qlm_mdrv=NULL, status=%d \n", __func__, qlm_get_cpuid(), 1);
        return;
    }
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    if (!m) return;
    // Without namespace_valid the set-up did not finish and there are no namespaces or pool tables
    // to take down; the manager itself is freed below.
    if (!m->namespace_valid) {
        NS_LOG(d->rvn_devID, PL_ACT, "%s(cpu=%02d) - Non-Initialized: control_flags=0x%016llX, \n", __func__,
               qlm_get_cpuid(), (unsigned long long)m->control_flag);
    } else {
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(cpu=%02d) - entry: control_flags=0x%016llX, nspc_bitmap=0x%016llX, nspc_count=%u, nspc_active=%u, \n",
               __func__, qlm_get_cpuid(), (unsigned long long)m->control_flag, (unsigned long long)m->nspc_bitmap,
               m->nspc_count, m->nspc_active);
        namespace_manager_print(d, __func__);
        // The namespaces go before the pool, because returning an entry writes to the pool's
        // tables. The loop can stop early once nspc_count reaches 0.
        for (xt_u32 id = QLM_NAMESPACE_ID_first; id <= QLM_NAMESPACE_ID_last && m->nspc_count; id++) {
            qlm_namespace_context_t *c = m->nspc_context[id];
            if (!c) continue;
            if (c->nspc_allocated) {
                (void)release_namespace_space(c);
                m->nspc_count--;
            }
            // Comes after release_namespace_space, since free_context does not look at the tables.
            free_context(c);
            m->nspc_context[id] = nullptr;
        }
        if (m->device_lba_pool && m->device_space.nspc_id == QLM_NAMESPACE_ID_pool)
            (void)release_device_space(&m->device_space);
        m->nspc_context[QLM_NAMESPACE_ID_pool] = nullptr;
        m->nspc_bitmap = 0;
        m->control_flag = 0;
        NS_LOG(d->rvn_devID, PL_ACT, "%s(cpu=%02d) - Done\n", __func__, qlm_get_cpuid());
    }
    qlm_mfree(m);
    // Later calls find a null manager and are refused instead of using freed memory.
    d->namespace_mgr = nullptr;
}

int namespace_enable(qlm_mul_drv *d)
{
    if (!d || !d->namespace_mgr) {
        NS_LOG(255, PL_ERR, "%s(cpu=%02d): invalid parameter qlm_mdrv=NULL \n", __func__, qlm_get_cpuid());
        return 0;
    }
    // Opens the gate that creation, deletion and the translation of requests test. Nothing is
    // built here; the pool already exists from namespace_manager_init.
    d->namespace_mgr->namespace_enable = 1;
    NS_LOG(d->rvn_devID, PL_ACT, "%s(cpu=%02d): namespace_enable=TRUE - control_flags=0x%016llX, \n", __func__,
           qlm_get_cpuid(), (unsigned long long)d->namespace_mgr->control_flag);
    return 0;
}

int namespace_disable(qlm_mul_drv *d)
{
    if (!d || !d->namespace_mgr) {
        NS_LOG(255, PL_ERR, "%s(cpu=%02d): invalid parameter qlm_mdrv=NULL \n", __func__, qlm_get_cpuid());
        return 0;
    }
    // Closes the gate again. The contexts and their entries stay as they are, so a later
    // namespace_enable goes on with the same namespaces.
    d->namespace_mgr->namespace_enable = 0;
    NS_LOG(d->rvn_devID, PL_ACT, "%s(cpu=%02d): namespace_enable=FALSE\n", __func__, qlm_get_cpuid());
    return 0;
}

// ---------------------------------------------------------------------------
// Pool entries.
// ---------------------------------------------------------------------------

qlm_lba_entry_t *allocate_pool_table_entry(qlm_lba_table_t *t, xt_u32 *index)
{
    // index works both ways: the slot to start from on the way in, and the slot taken on the way
    // out. When nothing is found it becomes table_entries. A null pointer starts at slot 0.
    const xt_u32 at = index ? *index : 0;
    if (is_invalid_namespace_table(t, __func__)) {
        NS_LOG(255, PL_ERR, "%s(): is_invalid_namespace_table(pool_table=%p)=TRUE - entry_index=%u, end=0x%03X \n",
               __func__, (void *)t, at, kTrailer);
        return nullptr;
    }
    const xt_u32 dev = dev_of(t->nspc_context);
    // A namespace's table has the same layout, but its entry_count means entries held and not
    // entries free, so taking from it would break the count.
    if (t->nspc_id != QLM_NAMESPACE_ID_pool) {
        NS_LOG(dev, PL_ERR, "%s(): pool_table->table_id=%u != QLM_NAMESPACE_ID_pool=%u - end=0x%03X \n", __func__,
               (xt_u32)t->nspc_id, (xt_u32)QLM_NAMESPACE_ID_pool, kTrailer);
        return nullptr;
    }
    if (at >= t->table_entries) {
        NS_LOG(dev, PL_ERR, "%s(nsid=%02u, tid=%02u): entry_index=%u >= table_entries=%u - end=0x%03X \n", __func__,
               (xt_u32)t->nspc_id, (xt_u32)t->table_id, at, (xt_u32)t->table_entries, kTrailer);
        return nullptr;
    }
    if (t->table_empty) {
        NS_LOG(dev, PL_WNT,
               "%s(): pool_table->table_empty=TRUE - pool_table=%p, lba_table_flag=0x%08X, table_empty=%u, table_entries=%u, entry_count=%u, end=0x%03X \n",
               __func__, (void *)t, (xt_u32)t->lba_table_flag, (xt_u32)t->table_empty, (xt_u32)t->table_entries,
               (xt_u32)t->entry_count, kTrailer);
        return nullptr;
    }
    for (xt_u32 i = at; i < t->table_entries; i++) {
        qlm_lba_entry_t *e = &t->lba_page->entry[i];
        // Passes over entries that are handed out and slots that were never built.
        if (!e->free_pool || !e->entry_valid) continue;
        e->free_pool = 0;
        // The pool table's count of free entries goes down with the flag, and the empty and full
        // marks follow it; the search for a pool table reads those marks and not the page.
        t->entry_count--;
        if (t->entry_count == 0) t->table_empty = 1;
        t->table_full = 0;
        if (index) *index = i;
        rvn_log(dev, BLK_SYS, PL_DBG_2, "%s(tid=%02u): entry_index=%u, entry_id=%u, entry_count=%u, end=0x%03X \n",
                __func__, (xt_u32)t->table_id, i, (xt_u32)e->entry_id, (xt_u32)t->entry_count, kTrailer);
        return e;
    }
    // Tells the caller that the rest of this table has nothing more to give.
    if (index) *index = t->table_entries;
    return nullptr;
}

qlm_lba_entry_t *reset_pool_table_entry(qlm_namespace_context_t *pool, xt_u32 entry_id)
{
    // Puts one entry back into the pool by its id. Null means that the context is not the pool or
    // the id leads to no slot; otherwise the pool's own entry is answered.
    if (is_invalid_namespace_context(pool, __func__) || pool->nspc_id != QLM_NAMESPACE_ID_pool) return nullptr;
    if (is_invalid_namespace_entry_id(pool->nspc_manager, entry_id, __func__)) return nullptr;
    // The reverse of the numbering in build_device_table: id 2500 is table 2, slot 452.
    const xt_u32 tid = entry_id >> pool->table_entry_shift, pos = entry_id & (QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER - 1);
    if (tid >= pool->nspc_tables || !pool->nspc_space[tid].lba_page) return nullptr;
    qlm_lba_table_t *t = &pool->nspc_space[tid];
    qlm_lba_entry_t *e = &t->lba_page->entry[pos];
    // A slot that was never built is logged and answered as it is, without touching the count of
    // free entries.
    if (!e->entry_valid) {
        NS_LOG(dev_of(pool), PL_ERR,
               "ZNS_DEBUG: %s(): pool_entry_id=%u - pool_table_id=%u, page_entry_index=%u, pool_entry=0x%08X, pool_entry_count=%u, end=0x%03X\n",
               __func__, entry_id, tid, pos, e->entry_info, (xt_u32)t->entry_count, kTrailer);
        return e;
    }
    // An entry freed twice must not count twice.
    if (e->free_pool) return e;
    e->free_pool = 1;
    t->entry_count++;
    if (t->table_empty) {
        t->table_empty = 0;
        namespace_lba_entry_debug(pool, e, "    table_empty=FALSE:");
    }
    // The table marked last stays out of this, as it does in build_device_space.
    if (t->entry_count == t->table_entries && !t->table_last) {
        t->table_full = 1;
        namespace_lba_entry_debug(pool, e, "    table_full=TRUE:");
    }
    return e;
}

qlm_lba_entry_t *release_pool_table_entry(qlm_namespace_context_t *pool, qlm_lba_entry_t *entry)
{
    // Reads just the id of the entry passed in, which is a namespace's copy. What comes back is
    // the pool's entry; the copy is unchanged and the caller has to clear or drop it.
    if (is_invalid_namespace_context(pool, __func__) || !entry) return nullptr;
    if (is_invalid_namespace_entry_id(pool->nspc_manager, entry->entry_id, __func__)) {
        NS_LOG(dev_of(pool), PL_ERR,
               "%s(tid=%02u): is_invalid_namespace_entry_id(entry_id=%u)=TRUE - nspc_entry=%p, table_id=%u, entry_valid=%u, free_pool=%u, entry_id=%u, end=0x%03X\n",
               __func__, (xt_u32)entry->table_id, (xt_u32)entry->entry_id, (void *)entry, (xt_u32)entry->table_id,
               (xt_u32)entry->entry_valid, (xt_u32)entry->free_pool, (xt_u32)entry->entry_id, kTrailer);
        return nullptr;
    }
    qlm_lba_entry_t *p = reset_pool_table_entry(pool, entry->entry_id);
    if (!p) {
        NS_LOG(dev_of(pool), PL_ERR,
               "ZNS_DEBUG: %s(tid=%02u): reset_pool_table_entry(pool_ctx=%p, entry_id=%u)=NULL - return pool_entry=NULL, end=0x%03X\n",
               __func__, (xt_u32)entry->table_id, (void *)pool, (xt_u32)entry->entry_id, kTrailer);
        namespace_lba_entry_debug(pool, entry, __func__);
    }
    return p;
}

// ---------------------------------------------------------------------------
// Namespace tables.
// ---------------------------------------------------------------------------

xt_u32 set_table_config_info(qlm_lba_table_t *t)
{
    // Answers 1, 2 or 3 when the table, its context or the manager is null, 4 when the table is
    // already configured and 0 when it was configured now.
    if (!t) return 1;
    qlm_namespace_context_t *c = t->nspc_context;
    if (!c) return 2;
    if (!c->nspc_manager) return 3;
    if (t->table_cfg_info) return 4;
    // What the tables before this one cover. In a namespace of 2500 entries, table 2 has 2048
    // before it and 452 of its own, and is marked last.
    const xt_u32 before = (xt_u32)t->table_id * QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
    const xt_u32 rest = c->nspc_entries > before ? c->nspc_entries - before : 0;
    if (rest < QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER) {
        t->table_entries = (xt_u16)rest;
        t->table_last = 1;
    } else {
        t->table_entries = QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
    }
    t->table_sectors = (xt_u32)t->table_entries << c->entry_sector_shift;
    t->table_cfg_info = 1;
    // Starts the filling from zero, so this must run before entries are placed. The test of
    // table_cfg_info above keeps a second call from losing the count.
    t->entry_count = 0;
    return 0;
}

xt_u32 build_namespace_table(qlm_lba_table_t *t)
{
    // The blank check is used because the table is not marked valid until build_namespace_space is
    // done with it.
    if (is_blank_namespace_table(t, __func__)) return 0;
    qlm_namespace_context_t *pool = pool_of(t->nspc_context);
    xt_u32 missing = t->table_entries - t->entry_count, taken = 0;
    while (missing && pool->nspc_space && pool->nspc_tables) {
        // Starts from pool table 0 in each round, so the lowest table with free entries is used up
        // first.
        qlm_lba_table_t *pt = get_available_pool_table(&pool->nspc_space[0]);
        // The pool has run dry; the table keeps what it got, and the answer is below the number
        // wanted.
        if (!pt) break;
        // One round takes from one pool table. With 300 missing and 100 free in the first table,
        // this round takes 100 and the next takes 200 from the following table.
        const xt_u32 n = pt->entry_count < missing ? pt->entry_count : missing;
        // The slot search starts over for each pool table and then goes on from the slot last
        // taken.
        xt_u32 idx = 0, got = 0;
        for (; got < n; got++) {
            qlm_lba_entry_t *pe = allocate_pool_table_entry(pt, &idx);
            if (!pe) break;
            // Entries are appended, so a namespace's table is filled from slot 0 without gaps.
            // get_namespace_table_entry needs this, since the position is the logical zone.
            qlm_lba_entry_t &e = t->lba_page->entry[t->entry_count];
            e.entry_info = 0;
            // The device zone is copied while table_id below is the namespace's own table.
            // free_pool stays 0 in the copy; whether a zone is free is recorded in the pool alone.
            e.entry_id = pe->entry_id;
            e.entry_valid = 1;
            e.table_id = (xt_u32)t->table_id & 0xFF;
            t->entry_count++;
            missing--;
            taken++;
        }
        // Ends the loop when a pool table is not marked empty but yields no entry; it would be
        // picked again without end.
        if (got == 0) break;
    }
    if (t->entry_count == QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER) t->table_full = 1;
    namespace_lba_table_debug(t, __func__);
    return taken;
}

xt_u32 build_namespace_space(qlm_namespace_context_t *c)
{
    if (is_blank_namespace_context(c, __func__)) {
        NS_LOG(dev_of(c), PL_WNT, "%s(): is_blank_namespace_context=TRUE - nspc_ctx=%p, end=0x%03X \n", __func__,
               (void *)c, kTrailer);
        return 0;
    }
    qlm_namespace_context_t *pool = pool_of(c);
    // The pool cannot be filled from itself, so id 0 is turned away, and both sides must have
    // their tables.
    if (c->nspc_id == 0 || !c->nspc_allocated || !pool->nspc_allocated || !c->nspc_space || !pool->nspc_space) return 0;
    xt_u32 total = 0;
    for (xt_u32 i = 0; i < c->nspc_tables; i++) {
        qlm_lba_table_t *t = &c->nspc_space[i];
        t->table_id = i;
        t->nspc_context = c;
        t->nspc_id = c->nspc_id;
        (void)set_table_config_info(t);
        // The flags are set by hand around the build, which only raises table_full when the table
        // reaches the complete size.
        t->table_full = 0;
        t->table_empty = 1;
        const xt_u32 n = build_namespace_table(t);
        if (n > 0)
            t->table_empty = 0;
        else
            NS_LOG(dev_of(c), PL_ERR,
                   "%s(nspc_id=%02u): nspc_ctx=%p - nspc_context_flag=0x%016llX, nspc_tables=%u, nspc_entries=%u, nspc_sectors=%llu, build_namespace_table=%u, end=0x%03X\n",
                   __func__, (xt_u32)c->nspc_id, (void *)c, (unsigned long long)c->nspc_context_flag, c->nspc_tables,
                   c->nspc_entries, (unsigned long long)c->nspc_sectors, n, kTrailer);
        if (n == QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER) t->table_full = 1;
        // From here on release_namespace_table accepts the table and can give its entries back.
        t->table_valid = 1;
        // The total can be below nspc_entries when the pool ran out; it counts the entries that
        // were really taken.
        total += n;
    }
    return total;
}

xt_u32 release_namespace_table(qlm_lba_table_t *t)
{
    if (is_invalid_namespace_table(t, __func__)) return 0;
    namespace_lba_table_debug(t, __func__);
    qlm_namespace_context_t *pool = pool_of(t->nspc_context);
    xt_u32 back = 0;
    // Kept apart because entry_count falls inside the loop; testing against it directly would stop
    // half way.
    const xt_u32 n = t->entry_count;
    for (xt_u32 j = 0; j < n && t->lba_page; j++) {
        // An entry the pool refuses stays counted, so afterwards entry_count shows how many did
        // not go back. The copies on the page are not cleared here.
        if (release_pool_table_entry(pool, &t->lba_page->entry[j])) {
            t->entry_count--;
            back++;
        }
    }
    if (back) t->table_full = 0;
    if (t->entry_count == 0) t->table_empty = 1;
    return back;
}

xt_u32 release_namespace_space(qlm_namespace_context_t *c)
{
    // Uses the blank check so that a context which was never registered can be taken down too;
    // creation and restoring both do so when they give up.
    if (is_blank_namespace_context(c, __func__)) {
        NS_LOG(dev_of(c), PL_ERR, "%s(): is_blank_namespace_table=TRUE - nspc_ctx=%p, end=0x%03X \n", __func__, (void *)c,
               kTrailer);
        return 0;
    }
    if (!c->nspc_allocated) {
        NS_LOG(dev_of(c), PL_ACT,
               "%s(): nspc_allocated=FALSE - nspc_ctx=%p, nspc_context_flag=0x%016llX, nspc_allocted=%u, nspc_tables=%u, nspc_entries=%u, nspc_space=%p, end=0x%03X \n",
               __func__, (void *)c, (unsigned long long)c->nspc_context_flag, (xt_u32)c->nspc_allocated, c->nspc_tables,
               c->nspc_entries, (void *)c->nspc_space, kTrailer);
        return 0;
    }
    xt_u32 total = 0;
    for (xt_u32 i = 0; i < c->nspc_tables && c->nspc_space; i++) {
        qlm_lba_table_t *t = &c->nspc_space[i];
        // The entries go back before the page is freed, because the page holds the only list of
        // which device zones the table had.
        total += release_namespace_table(t);
        free_page(t->lba_page);
        t->lba_page = nullptr;
        t->table_valid = 0;
        t->table_space = 0;
    }
    // After this the context is empty but still allocated; free_context and clearing the slot in
    // the manager are up to the caller.
    qlm_mfree(c->nspc_space);
    c->nspc_space = nullptr;
    c->nspc_allocated = 0;
    return total;
}

// ---------------------------------------------------------------------------
// Shrinking the default namespace.
// ---------------------------------------------------------------------------

qlm_lba_entry_t *get_last_valid_table_entry(qlm_lba_table_t *t, xt_u32 *index)
{
    if (is_invalid_namespace_table(t, __func__)) return nullptr;
    if (t->table_empty || !t->table_entries || !t->lba_page) {
        NS_LOG(dev_of(t->nspc_context), PL_WNT,
               "%s(): table_empty=TRUE - lba_table_flag=0x%016llX, table_entries=%u, entry_count=%u, end=0x%03X \n",
               __func__, (unsigned long long)t->lba_table_flag, (xt_u32)t->table_entries, (xt_u32)t->entry_count, kTrailer);
        return nullptr;
    }
    // index gives the slot to start from and receives the slot found. Without it the search starts
    // at the last slot, and a start past the end is pulled back to it.
    xt_u32 i = index ? *index : t->table_entries - 1u;
    if (i > t->table_entries - 1u) i = t->table_entries - 1u;
    for (;; i--) {
        if (t->lba_page->entry[i].entry_valid) {
            if (index) *index = i;
            return &t->lba_page->entry[i];
        }
        // The counter is unsigned: leaving at 0 comes before the decrement, which would wrap to a
        // huge index.
        if (i == 0) break;
    }
    if (index) *index = 0;
    return nullptr;
}

xt_u32 delocate_namespace_table_entry(qlm_lba_table_t *t)
{
    if (is_invalid_namespace_table(t, __func__)) {
        NS_LOG(255, PL_ERR, "%s(): is_invalid_namespace_table=TRUE - nspc_table=%p, return entry_id=INVALID_32BIT=%u, end=0x%03X\n",
               __func__, (void *)t, INVALID_32BIT, kTrailer);
        return INVALID_32BIT;
    }
    xt_u32 index = t->table_entries ? t->table_entries - 1u : 0;
    qlm_lba_entry_t *e = get_last_valid_table_entry(t, &index);
    qlm_namespace_context_t *c = t->nspc_context;
    // The order matters: the entry is tested for null and for a proper id before it is released,
    // and a failure at any step leaves the table's counts alone.
    if (!e || is_invalid_namespace_entry(c, e, __func__) || !release_pool_table_entry(pool_of(c), e)) {
        NS_LOG(dev_of(c), PL_ERR, "%s(tid=%02u): nspc_entry=%p not released - index=%u, end=0x%03X\n", __func__,
               (xt_u32)t->table_id, (void *)e, index, kTrailer);
        return INVALID_32BIT;
    }
    // Saved before the next line, because clearing entry_info clears the id as well.
    const xt_u32 id = e->entry_id;
    e->entry_info = 0;
    t->entry_count--;
    const bool last = t->table_entries == 1;
    // The capacity shrinks along with the entries held. The slot is gone for good, unlike a
    // release, which keeps table_entries.
    t->table_entries--;
    t->table_sectors -= c->entry_sector_number;
    if (last) t->table_empty = 1;
    return id;
}

xt_u32 reduce_namespace_table(qlm_lba_table_t *t, xt_u32 count)
{
    if (is_invalid_namespace_table(t, __func__) || !count) return 0;
    qlm_namespace_context_t *c = t->nspc_context;
    // One call cannot take more than this table holds; going on to the table before is the job of
    // reduce_default_namespace_space.
    const xt_u32 n = count < t->entry_count ? count : t->entry_count;
    xt_u32 removed = 0;
    for (xt_u32 k = 0; k < n; k++) {
        const xt_u32 id = delocate_namespace_table_entry(t);
        if (id == INVALID_32BIT || is_invalid_namespace_entry_id(c->nspc_manager, id, __func__)) {
            NS_LOG(dev_of(c), PL_ERR,
                   "%s(nspc_id=%02u, tid=%02u): is_invalid_namespace_entry_id=TRUE - pool_entry_id=%u=0x%08X, end=0x%03X\n",
                   __func__, (xt_u32)c->nspc_id, (xt_u32)t->table_id, id, id, kTrailer);
            break;
        }
        // Adjusted with each entry removed, so that the size of the namespace is right even when a
        // later entry fails and the loop ends early.
        c->nspc_entries--;
        c->nspc_sectors -= c->entry_sector_number;
        removed++;
    }
    // An empty table gives up its page but stays in the array; the caller removes it from the
    // namespace.
    if (t->entry_count == 0) {
        t->table_empty = 1;
        free_page(t->lba_page);
        t->lba_page = nullptr;
        t->table_space = 0;
    }
    return removed;
}

xt_u32 reduce_default_namespace_space(qlm_namespace_context_t *c, xt_u32 count)
{
    if (is_invalid_namespace_context(c, __func__)) {
        NS_LOG(dev_of(c), PL_ERR,
               "ZNS_DEBUG: %s(nsid=%02u): is_invalid_namespace_context=TRUE - default_ctx=%p, entry_number=%u, reduced_number=%u, end=0x%03X \n",
               __func__, c ? (xt_u32)c->nspc_id : 0u, (void *)c, c ? c->nspc_entries : 0u, count, kTrailer);
        return 0;
    }
    qlm_namespace_mgr_t *m = c->nspc_manager;
    // Shrinking drops the tail of a namespace and with it the mapping of those sectors, so it is
    // limited to the registered default namespace.
    if (c->nspc_id != QLM_NAMESPACE_ID_default || m->nspc_context[QLM_NAMESPACE_ID_default] != c) {
        NS_LOG(dev_of(c), PL_ERR, "ZNS_DEBUG: %s(nsid=%02u): Wrong namespace - QLM_NAMESPACE_ID_default=%u, end=0x%03X \n",
               __func__, (xt_u32)c->nspc_id, (xt_u32)QLM_NAMESPACE_ID_default, kTrailer);
        return 0;
    }
    if (!c->nspc_allocated || !pool_of(c)->nspc_allocated) {
        NS_LOG(dev_of(c), PL_WNT, "ZNS_DEBUG: %s(nsid=%02u): nspc_allocated=FALSE - end=0x%03X \n", __func__,
               (xt_u32)c->nspc_id, kTrailer);
        return 0;
    }
    if (!count) return 0;
    xt_u32 remaining = count, total = 0;
    while (remaining) {
        // Works from the last table that still holds entries, so the remaining ones keep their
        // positions from 0 up. Taking 500 from tables of 1024, 1024 and 452 removes table 2 and
        // then 48 entries of table 1, which keeps 976.
        qlm_lba_table_t *t = c->nspc_space ? get_last_available_namespace_table(&c->nspc_space[0]) : nullptr;
        if (!t || !t->table_valid) {
            NS_LOG(dev_of(c), PL_WNT, "%s(nspc_id=%02u): no table left - remaining=%u, end=0x%03X\n", __func__,
                   (xt_u32)c->nspc_id, remaining, kTrailer);
            break;
        }
        const xt_u32 take = remaining < t->entry_count ? remaining : t->entry_count;
        const xt_u32 r = reduce_namespace_table(t, take);
        remaining -= r;
        total += r;
        // The table before becomes the last one and nspc_tables goes down, since lookups are
        // bounded by it. The array keeps its allocation; just this element is cleared.
        if (t->table_empty) {
            free_page(t->lba_page);
            if (t->table_id > 0) c->nspc_space[t->table_id - 1].table_last = 1;
            qlm_memset(t, 0, sizeof *t);
            if (c->nspc_tables) c->nspc_tables--;
        }
        // Less came out than the table should have given, so a further round could repeat the
        // failure without end. The total so far is answered and the caller compares it with its
        // request.
        if (r < take) {
            NS_LOG(dev_of(c), PL_ERR,
                   "%s(nspc_id=%02u): available_entries=%u - requested_entries=%u, reduced_entries=%u, reducing_entries=%u, entry_number=%u, end=0x%03X\n",
                   __func__, (xt_u32)c->nspc_id, get_namespace_entry_count(c), count, total, take, c->nspc_entries, kTrailer);
            break;
        }
    }
    NS_LOG(dev_of(c), sev(m), "ZNS_DEBUG: %s(nsid=%02u): reduced_entries=%u - nspc_sectors=%llu, nspc_entries=%u, end=0x%03X \n",
           __func__, (xt_u32)c->nspc_id, total, (unsigned long long)c->nspc_sectors, c->nspc_entries, kTrailer);
    return total;
}

// ---------------------------------------------------------------------------
// Create and delete.
// ---------------------------------------------------------------------------

xt_u64 set_namespace_capacity(qlm_namespace_context_t *c)
{
    if (!c) {
        NS_LOG(255, PL_ERR, "%s(): nspc_ctx=NULL - namespace_sectors=0, end=0x%03X \n", __func__, kTrailer);
        return 0;
    }
    // Zero is also the answer when no size is found, and allocate_namespace_space refuses a
    // context with zero sectors.
    c->nspc_sectors = 0;
    qlm_bd_device *bd = c->dev_data;
    if (!bd) {
        NS_LOG(dev_of(c), PL_ERR, "%s(nsid=%02u): qlm_bd=NULL - namespace_sectors=0, end=0x%03X \n", __func__,
               (xt_u32)c->nspc_id, kTrailer);
        return 0;
    }
    qlm_namespace_mgr_t *m = c->nspc_manager;
    // The size has three sources in this order: the block device's own count, the saved record of
    // this identifier, and for the default namespace the whole device.
    xt_u64 sectors = bd->qlm_bd_lba_cnt;
    const ns_map_t *saved = m ? namespace_saved_map(m->drv_data) : nullptr;
    const xt_u32 id = (xt_u32)c->nspc_id;
    if (!sectors && saved && id >= 1 && id <= ORVEL_MAX_NS) sectors = saved->ns_entry[id - 1].ns_lba_cnt;
    // The whole device is taken only when the saved map is absent or lists no namespace. With
    // other namespaces saved, their zones are not there for the default one to claim.
    if (!sectors && id == QLM_NAMESPACE_ID_default && m && (!saved || (!saved->ns_cnt && !saved->ns_bmap))) {
        sectors = m->device_sectors;
        NS_LOG(dev_of(c), sev(m),
               "ZNS_DEBUG: %s(nsid=%02d): clean bootup for QLM_NAMESPACE_ID_default - qlm_bd=%p, qlm_bd_lba_cnt=%llu, device_sectors=%llu, nspc_recover=%p, ns_cnt=%u, ns_bmap=0x%08X, ns_bd0_edirty=%llu, end=0x%03X \n",
               __func__, (int)id, (void *)bd, (unsigned long long)bd->qlm_bd_lba_cnt, (unsigned long long)m->device_sectors,
               (const void *)saved, saved ? saved->ns_cnt : 0u, saved ? saved->ns_bmap : 0u,
               saved ? (unsigned long long)saved->ns_bd0_edirty : 0ull, kTrailer);
    }
    c->nspc_sectors = sectors;
    NS_LOG(dev_of(c), sev(m), "ZNS_DEBUG: %s(nsid=%02d): namespace_sectors=%llu - nspc_ctx=%p, nspc_sectors=%llu, end=0x%03X \n",
           __func__, (int)id, (unsigned long long)sectors, (void *)c, (unsigned long long)c->nspc_sectors, kTrailer);
    return sectors;
}

namespace {

// A new, unregistered context of namespace `id` for `bd`, sized and with its
// (still empty) tables; none with the refusal logged.
qlm_namespace_context_t *new_context(qlm_mul_drv *d, qlm_bd_device *bd, const char *caller)
{
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    // The identifier is the low 16 bits of the block device's id; may_create checks the same bits.
    const xt_u32 id = bd->qlm_bd_id & 0xFFFF;
    auto *c = static_cast<qlm_namespace_context_t *>(qlm_malloc(sizeof(qlm_namespace_context_t)));
    if (!c) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): nspc_ctx=NULL - qlm_bd_lba_cnt=%llu, end=0x%03X \n", caller, id,
               (unsigned long long)bd->qlm_bd_lba_cnt, kTrailer);
        return nullptr;
    }
    qlm_memset(c, 0, sizeof *c);
    c->nspc_id = id;
    c->nspc_manager = m;
    c->dev_data = bd;
    (void)set_namespace_capacity(c);
    // Follows set_namespace_capacity, which has just filled in the sectors. nspc_cfg_info is
    // cleared so that allocate_namespace_space works out the entries and tables from them.
    c->nspc_capacity = c->nspc_sectors << m->sector_byte_shift;
    c->nspc_cfg_info = 0;
    c->nspc_allocated = 0;
    qlm_lba_table_t *arr = allocate_namespace_space(c);
    if (!arr) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(): allocate_namespace_space=NULL - nspc_space=%p, nspc_tables=%u, end=0x%03X\n",
               caller, (void *)m->device_space.nspc_space, m->device_space.nspc_tables, kTrailer);
        // The context is all there is to free here, because a failed allocation has already undone
        // its own tables.
        free_context(c);
        return nullptr;
    }
    c->nspc_space = arr;
    return c;
}

// The last step of creating or restoring: once nspc_ctx_valid is set and the slot is filled,
// lookups and the translation of requests accept the namespace, so its entries must be in place by
// then.
void register_context(qlm_namespace_mgr_t *m, qlm_namespace_context_t *c)
{
    const xt_u32 id = (xt_u32)c->nspc_id;
    c->nspc_ctx_valid = 1;
    m->nspc_context[id] = c;
    m->nspc_count++;
    // Counted up here so that the deletion's count down stays balanced.
    m->nspc_active++;
    // The bitmap has 64 bits and a shift by 64 is undefined, so a larger identifier is known by
    // its slot and the counts alone.
    if (id < 64) m->nspc_bitmap |= 1ull << id;
    if (id == QLM_NAMESPACE_ID_default) m->nspc_default = 1;
}

// Checks of create_namespace and restore_namespace before a context is made.
bool may_create(qlm_mul_drv *d, qlm_bd_device *bd, const char *caller)
{
    if (!d) {
        NS_LOG(255, PL_ERR, "%s(): qlm_mdrv=NULL - end=0x%03X \n", caller, kTrailer);
        return false;
    }
    if (!bd) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(): qlm_bd=NULL - qlm_bd_cnt=%u, qlm_bd_bmap=0x%08X, end=0x%03X \n", caller,
               (xt_u32)__builtin_popcount(d->qlm_bd_bmap), d->qlm_bd_bmap, kTrailer);
        return false;
    }
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    const xt_u32 id = bd->qlm_bd_id & 0xFFFF;
    if (is_blank_namespace_manager(m, caller)) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): is_blank_namespace_manager=TRUE - qlm_bd_lba_cnt=%llu, end=0x%03X \n",
               caller, id, (unsigned long long)bd->qlm_bd_lba_cnt, kTrailer);
        return false;
    }
    // A manager that is set up but not enabled is an ordinary state, which is why this refusal is
    // logged as an action and not as an error.
    if (!m->namespace_enable) {
        NS_LOG(d->rvn_devID, PL_ACT, "%s(nsid=%02u): namespace_enable=FALSE - qlm_bd_lba_cnt=%llu, end=0x%03X \n", caller,
               id, (unsigned long long)bd->qlm_bd_lba_cnt, kTrailer);
        return false;
    }
    // Has to come before the slot is read below, since the identifier is used as an index into
    // nspc_context.
    if (is_invalid_namespace_id(id, caller)) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): is_invalid_namespace_id=TRUE - qlm_bd_lba_cnt=%llu, end=0x%03X \n",
               caller, id, (unsigned long long)bd->qlm_bd_lba_cnt, kTrailer);
        return false;
    }
    // A second context for a registered identifier would orphan the first
    // one's entries.
    if (m->nspc_context[id]) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): namespace exists - nspc_ctx=%p, end=0x%03X \n", caller, id,
               (void *)m->nspc_context[id], kTrailer);
        return false;
    }
    return true;
}

}  // namespace

qlm_namespace_context_t *create_namespace(qlm_mul_drv *d, qlm_bd_device *bd)
{
    // Makes the context first, because only then is the number of entries known; then makes room
    // in the pool, fills the tables and registers the result. Until the room is certain, nothing
    // is taken from the pool.
    if (!may_create(d, bd, __func__)) return nullptr;
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    qlm_namespace_context_t *c = new_context(d, bd, __func__);
    if (!c) return nullptr;
    const xt_u32 id = (xt_u32)c->nspc_id;
    const xt_u32 requested = c->nspc_entries;
    const xt_u32 free_entries = get_namespace_entry_count(&m->device_space);
    NS_LOG(d->rvn_devID, sev(m),
           "ZNS_DEBUG: %s(nsid=%02u): nspc_ctx=%p - nspc_context_flag=0x%016llX, request_entries=%u, pool_entries=%u, end=0x%03X \n",
           __func__, id, (void *)c, (unsigned long long)c->nspc_context_flag, requested, free_entries, kTrailer);
    // The default namespace cannot make room for itself, so its own creation skips this step.
    if (requested > free_entries && id != QLM_NAMESPACE_ID_default) {
        // The default namespace gives up entries only when that makes room
        // for the whole request: a refused creation leaves it as it was.
        qlm_namespace_context_t *def = m->nspc_context[QLM_NAMESPACE_ID_default];
        const xt_u32 reducible = def && def->nspc_ctx_valid ? get_namespace_entry_count(def) : 0;
        xt_u32 reduced = 0;
        // With 800 requested, 300 free and 1000 in the default namespace, 500 are taken from it.
        // With 400 there, 700 would not be enough, so nothing is taken and the request is refused
        // below.
        if (free_entries + reducible >= requested) reduced = reduce_default_namespace_space(def, requested - free_entries);
        if (reduced < requested - free_entries) {
            NS_LOG(d->rvn_devID, sev(m),
                   "ZNS_DEBUG: %s(nsid=%02u): reduced_entries=%u < request_entries=%u - nspc_sectors=%llu, nspc_entries=%u, end=0x%03X \n",
                   __func__, id, reduced, requested - free_entries, def ? (unsigned long long)def->nspc_sectors : 0ull,
                   def ? def->nspc_entries : 0u, kTrailer);
            NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): not enough entries - request_entries=%u, pool_entries=%u, default_entries=%u, end=0x%03X \n",
                   __func__, id, requested, free_entries, reducible, kTrailer);
            (void)release_namespace_space(c);
            // The new tables were never marked valid, so the release before this gave no entries
            // to the pool; it freed the pages and the array. The context goes last because it
            // holds the pointers to them.
            free_context(c);
            return nullptr;
        }
        // The default context cannot be null here: entries were needed and reduced covers them,
        // which takes an existing namespace.
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(nsid=%02u): - request_entries=%u - reduced_entries=%u - nspc_sectors=%llu, nspc_entries=%u, end=0x%03X \n",
               __func__, id, requested, reduced, (unsigned long long)def->nspc_sectors, def->nspc_entries, kTrailer);
    }
    (void)build_namespace_space(c);
    // Comes after the tables are filled, since registering makes the namespace visible to lookups.
    register_context(m, c);
    NS_LOG(d->rvn_devID, sev(m),
           "ZNS_DEBUG: %s(nsid=%02u): nspc_ctx=%p - nspc_context_flag=0x%016llX, nspc_capacity=%llu, nspc_sectors=%llu, nspc_entries=%u, nspc_tables=%u, end=0x%03X \n",
           __func__, id, (void *)c, (unsigned long long)c->nspc_context_flag, (unsigned long long)c->nspc_capacity,
           (unsigned long long)c->nspc_sectors, c->nspc_entries, c->nspc_tables, kTrailer);
    return c;
}

xt_u32 delete_namespace(qlm_mul_drv *d, xt_16 sid)
{
    if (!d) {
        NS_LOG(255, PL_ERR, "%s(): qlm_mdrv=NULL - end=0x%03X \n", __func__, kTrailer);
        return 0;
    }
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    // Goes through the unsigned 16-bit type so that a negative id is not extended to 32 bits: -1
    // is logged as 65535.
    const xt_u32 id = (xt_u32)(xt_u16)sid;
    if (!m || !m->namespace_enable) {
        NS_LOG(d->rvn_devID, PL_ACT, "%s(nsid=%02u): namespace_enable=FALSE - end=0x%03X \n", __func__, id, kTrailer);
        return 0;
    }
    // Compared as signed values, so negative ids fall below the first identifier and are refused.
    if (sid < (xt_16)QLM_NAMESPACE_ID_first || sid > (xt_16)QLM_NAMESPACE_ID_last) {
        NS_LOG(d->rvn_devID, PL_ACT,
               "%s(nsid=%02u): is_invalid_namespace_id=TRUE - QLM_NAMESPACE_ID_first=%u, QLM_NAMESPACE_ID_last=%u, delete nspc_id=%u, end=0x%03X \n",
               __func__, id, (xt_u32)QLM_NAMESPACE_ID_first, (xt_u32)QLM_NAMESPACE_ID_last, id, kTrailer);
        return 0;
    }
    qlm_namespace_context_t *c = get_namespace_context(m, id);
    if (!c || is_blank_namespace_context(c, __func__)) {
        NS_LOG(d->rvn_devID, PL_ACT, "%s(nsid=%02u): is_blank_namespace_context=TRUE - nspc_ctx=%p, delete nspc_id=%u, end=0x%03X \n",
               __func__, id, (void *)c, id, kTrailer);
        return 0;
    }
    // The entries return to the pool and not to the default namespace, even if that one was shrunk
    // to make room for them.
    const xt_u32 released = release_namespace_space(c);
    // The tests keep the unsigned counters from wrapping below zero.
    if (m->nspc_active) m->nspc_active--;
    if (m->nspc_count) m->nspc_count--;
    if (id < 64) m->nspc_bitmap &= ~(1ull << id);
    NS_LOG(d->rvn_devID, PL_ACT,
           "%s(nsid=%02u): released_entries=%u - nspc_ctx=%p, nspc_context_flag=0x%016llX, nspc_tables=%u, nspc_entries=%u, nspc_active=%u, nspc_count=%u, nspc_bitmap=0x%016llX, end=0x%03X \n",
           __func__, id, released, (void *)c, (unsigned long long)c->nspc_context_flag, c->nspc_tables, c->nspc_entries,
           m->nspc_active, m->nspc_count, (unsigned long long)m->nspc_bitmap, kTrailer);
    c->nspc_context_flag = 0;
    free_context(c);
    // Frees the identifier for get_free_namespace_id and a new creation. An answer of 0 stands for
    // a refused deletion as well as for a namespace without entries.
    m->nspc_context[id] = nullptr;
    return released;
}

xt_u16 get_free_namespace_id(qlm_namespace_mgr_t *m)
{
    if (is_invalid_namespace_manager(m, __func__)) {
        NS_LOG(dev_of(m), PL_ERR, "%s(): is_invalid_namespace_manager=TRUE - free_nspc_id=QLM_NAMESPACE_ID_max=%u, end=0x%03X \n",
               __func__, (xt_u32)QLM_NAMESPACE_ID_max, kTrailer);
        // QLM_NAMESPACE_ID_max is no valid identifier and stands for none free.
        return QLM_NAMESPACE_ID_max;
    }
    if (m->nspc_count >= QLM_NAMESPACE_ID_max) {
        NS_LOG(dev_of(m), PL_WNT, "%s(): nspc_count=QLM_NAMESPACE_ID_max - free_nspc_id=QLM_NAMESPACE_ID_max=%u, end=0x%03X \n",
               __func__, (xt_u32)QLM_NAMESPACE_ID_max, kTrailer);
        return QLM_NAMESPACE_ID_max;
    }
    // The lowest identifier without a context; the bitmap has no bit for 64.
    for (xt_u32 id = QLM_NAMESPACE_ID_first; id <= QLM_NAMESPACE_ID_last; id++) {
        if (m->nspc_context[id]) continue;
        const xt_u64 mask = id < 64 ? 1ull << id : 0;
        NS_LOG(dev_of(m), PL_ACT,
               "%s(): free_nspc_id=%u - nspc_bitmap=0x%016llX, nspc_id_mask=0x%016llX, (nspc_mgr->nspc_bitmap & nspc_id_mask)=0x%016llX, end=0x%03X \n",
               __func__, id, (unsigned long long)m->nspc_bitmap, (unsigned long long)mask,
               (unsigned long long)(m->nspc_bitmap & mask), kTrailer);
        // The identifier is not reserved: until a namespace is registered under it, the next call
        // gives the same one.
        return (xt_u16)id;
    }
    return QLM_NAMESPACE_ID_max;
}

// ---------------------------------------------------------------------------
// Translation.
// ---------------------------------------------------------------------------

xt_u32 get_namespace_io_info(qlm_mul_drv *d, xt_u16 id, blk_ftl_coh_bio *req)
{
    // Translates the request's sectors within the namespace into sectors of the device. Answers 0
    // when nothing was translated, 1 when coh_bio_lba alone describes the request and 2 when the
    // second part lies in coh_bio_lba_more.
    const int cpu = qlm_get_cpuid();
    if (!d || !req || !req->bio) {
        NS_LOG(255, PL_ERR, "%s(cpu=%02u, nsid=%02u): qlm_mdrv=NULL or coh_bio=NULL - drv_data=%p, coh_data=%p, \n",
               __func__, (xt_u32)cpu, (xt_u32)id, (void *)d, (void *)req);
        return 0;
    }
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    if (!m || !m->namespace_enable) {
        NS_LOG(d->rvn_devID, sev(m), "%s(cpu=%02u, nsid=%02u): namespace_enable=FALSE - \n", __func__, (xt_u32)cpu, (xt_u32)id);
        return 0;
    }
    qlm_namespace_context_t *c = get_namespace_context(m, id);
    if (!c) {
        NS_LOG(d->rvn_devID, sev(m), "%s(cpu=%02u, nsid=%02u): nspc_ctx=NULL - \n", __func__, (xt_u32)cpu, (xt_u32)id);
        return 0;
    }
    const bool trace = m->printing;
    namespace_io_t &ns = req->nspc_io;
    device_io_t &dv = req->dev_io;
    // Cleared because a request within one entry does not set the fields of the second one, and
    // they should read as zero.
    qlm_memset(&ns, 0, sizeof ns);
    qlm_memset(&dv, 0, sizeof dv);
    const xt_u32 shift = c->entry_sector_shift;
    ns.s_sector = linux_get_bio_bi_sector(req->bio);
    ns.n_sector = linux_get_bio_bi_size(req->bio) / 512;
    // An empty request has no last sector; the n_sector - 1 below would point before its start.
    if (!ns.n_sector) return 0;
    ns.s_entry = (xt_u32)(ns.s_sector >> shift) & 0xFFFFFF;
    // Counts the entries touched from the first to the last sector. With a shift of 16, 16 sectors
    // from sector 65530 end at 65545, so s_entry is 0 and n_entry is 2.
    ns.n_entry = (xt_u32)(((ns.s_sector + ns.n_sector - 1) >> shift) - (ns.s_sector >> shift) + 1) & 0xFF;
    if (trace)
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(cpu=%02d, req=%llu): namespace_io_t - s_sector=%llu, n_sector=%u, end_sector=%llu, s_entry=%u, n_entry=%u, end=0x%03X\n",
               __func__, cpu, (unsigned long long)req->req_id, (unsigned long long)ns.s_sector, ns.n_sector,
               (unsigned long long)(ns.s_sector + ns.n_sector - 1), (xt_u32)ns.s_entry, (xt_u32)ns.n_entry, kTrailer);
    // A request reaching past the namespace's last entry is not translated:
    // its sectors beyond would belong to no entry of this namespace.
    if ((ns.s_sector >> shift) != ns.s_entry || ((ns.s_sector + ns.n_sector - 1) >> shift) >= c->nspc_entries) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(cpu=%02d, req=%llu): beyond the namespace - s_sector=%llu, n_sector=%u, nspc_entries=%u, end=0x%03X\n",
               __func__, cpu, (unsigned long long)req->req_id, (unsigned long long)ns.s_sector, ns.n_sector, c->nspc_entries,
               kTrailer);
        return 0;
    }
    qlm_lba_entry_t *e = get_namespace_table_entry(c, ns.s_entry);
    if (!e) {
        NS_LOG(d->rvn_devID, PL_ERR,
               "%s(cpu=%02d, req=%llu): nspc_entry=NULL - qlm_bsec(bio)=%llu, entry_sector_number=%u, entry_sector_shift=%u, nspc_io->s_sector=%llu, nspc_entry_id=%u, end=0x%03X\n",
               __func__, cpu, (unsigned long long)req->req_id, (unsigned long long)linux_get_bio_bi_sector(req->bio),
               c->entry_sector_number, shift, (unsigned long long)ns.s_sector, (xt_u32)ns.s_entry, kTrailer);
        return 0;
    }
    if (trace)
        NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(cpu=%02d): entry_id=%u, entry_sector=[%llu, %llu], end=0x%03X\n", __func__,
               cpu, (xt_u32)e->entry_id, (unsigned long long)get_namespace_entry_base_sector(c, e->entry_id),
               (unsigned long long)get_namespace_entry_last_sector(c, e->entry_id), kTrailer);
    dv.entry_count = ns.n_entry;
    dv.entry_attribute = 0;
    dv.entry_start = e->entry_id;
    // The distance from the start of the entry, which is the same in the namespace and on the
    // device because whole zones are mapped.
    dv.entry_io[IO_ENTRY_ID_start].offset_sector = (xt_u32)(ns.s_sector - ((xt_u64)ns.s_entry << shift));
    dv.entry_io[IO_ENTRY_ID_start].number_sector = ns.n_sector;
    if (ns.n_entry > 1) {
        qlm_lba_entry_t *nx = get_namespace_table_entry(c, ns.s_entry + 1);
        if (!nx) return 0;
        dv.entry_next = nx->entry_id;
        // Neighbours in the namespace need not be neighbours on the device; 1 marks that the
        // second entry lies elsewhere.
        dv.entry_attribute = nx->entry_id != (xt_u32)dv.entry_start + 1 ? 1 : 0;
        const xt_u32 off = dv.entry_io[IO_ENTRY_ID_start].offset_sector;
        // Cuts the request at the end of the first entry: 16 sectors at offset 65530 of 65536
        // leave 6 here and 10 for the next entry.
        dv.entry_io[IO_ENTRY_ID_start].number_sector = c->entry_sector_number - off;
        dv.entry_io[IO_ENTRY_ID_next].offset_sector = 0;
        dv.entry_io[IO_ENTRY_ID_next].number_sector = off + ns.n_sector - c->entry_sector_number;
    } else {
        dv.entry_io[IO_ENTRY_ID_next].number_sector = 0;
    }
    if (trace) {
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(cpu=%02d, req=%llu): device_io_t - entry_count=%u, entry_attribute=0x%02X, entry_start=%u, entry_next=%u, end=0x%03X\n",
               __func__, cpu, (unsigned long long)req->req_id, (xt_u32)dv.entry_count, (xt_u32)dv.entry_attribute,
               (xt_u32)dv.entry_start, (xt_u32)dv.entry_next, kTrailer);
        for (xt_u32 k = 0; k < IO_ZONE_NUMBER_max; k++)
            NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(cpu=%02d): entry_io[%u] - offset_sector=%u, number_sector=%u, end=0x%03X\n",
                   __func__, cpu, k, dv.entry_io[k].offset_sector, dv.entry_io[k].number_sector, kTrailer);
    }
    lba_info &first = req->coh_bio_lba;
    // The device entry replaces the namespace's one and the offset stays. If entry 0 is device
    // entry 7, the 6 sectors from offset 65530 become 524282 to 524287, both ends included.
    first.sect_start_lba = ((xt_u64)dv.entry_start << shift) + dv.entry_io[IO_ENTRY_ID_start].offset_sector;
    first.sect_end_lba = first.sect_start_lba + dv.entry_io[IO_ENTRY_ID_start].number_sector - 1;
    // Cleared before the split is decided, so that an answer of 1 leaves no range of an earlier
    // use behind.
    qlm_memset(&req->coh_bio_lba_more, 0, sizeof req->coh_bio_lba_more);
    if (trace)
        NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(cpu=%02d): coh_lba_1st - sect_start_lba=%llu, sect_end_lba=%llu, end=0x%03X\n",
               __func__, cpu, (unsigned long long)first.sect_start_lba, (unsigned long long)first.sect_end_lba, kTrailer);
    xt_u32 answer = 1;
    if (dv.entry_count == 2) {
        if (dv.entry_attribute == 1) {
            lba_info &more = req->coh_bio_lba_more;
            // The rest begins at the start of the other device entry: with entry 9 the 10 sectors
            // are 589824 to 589833.
            more.sect_start_lba = ((xt_u64)dv.entry_next << shift) + dv.entry_io[IO_ENTRY_ID_next].offset_sector;
            more.sect_end_lba = more.sect_start_lba + dv.entry_io[IO_ENTRY_ID_next].number_sector - 1;
            answer = 2;
        } else {
            // The two device entries touch, so one range is enough: with entries 7 and 8 it grows
            // by 10 sectors to 524297 and the answer stays 1.
            first.sect_end_lba += dv.entry_io[IO_ENTRY_ID_next].number_sector;
        }
    }
    if (trace)
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(cpu=%02d): bi_sector=%llu, first=[%llu, %llu], more=[%llu, %llu], first_entry_left=%u, end=0x%03X\n",
               __func__, cpu, (unsigned long long)ns.s_sector, (unsigned long long)first.sect_start_lba,
               (unsigned long long)first.sect_end_lba, (unsigned long long)req->coh_bio_lba_more.sect_start_lba,
               (unsigned long long)req->coh_bio_lba_more.sect_end_lba,
               c->entry_sector_number - dv.entry_io[IO_ENTRY_ID_start].offset_sector, kTrailer);
    return answer;
}

namespace {

// Answers 1 without a drive, 2 when namespaces are not enabled, 3 for an identifier out of range
// and 0 otherwise. Whether the identifier has a namespace is not looked up.
xt_u32 io_check(qlm_mul_drv *d, xt_u16 id, const char *caller)
{
    if (!d) return 1;
    if (!d->namespace_mgr || !d->namespace_mgr->namespace_enable) return 2;
    if (is_invalid_namespace_id(id, caller)) return 3;
    return 0;
}

}  // namespace

xt_u32 get_device_io_info(qlm_mul_drv *d, xt_u16 id, blk_ftl_coh_bio *)
{
    // Gives the result of the check alone; the request is neither read nor changed.
    return io_check(d, id, __func__);
}

xt_u32 set_coh_io_info(qlm_mul_drv *d, xt_u16 id, blk_ftl_coh_bio *)
{
    // The same check as get_device_io_info, with its own name in the log.
    return io_check(d, id, __func__);
}

// ---------------------------------------------------------------------------
// Zone context.
// ---------------------------------------------------------------------------

xt_u32 initialize_zone_context(qlm_namespace_mgr_t *m, qlm_zone_context_t *z, xt_u64 sector_number)
{
    if (!m) return 1;
    if (!z) return 2;
    // Returns the pages of an earlier use before the record is cleared. It reads the page
    // pointers, so the record must be zeroed or initialised before the first call.
    release_zone_context(z);
    qlm_memset(z, 0, sizeof *z);
    z->sector_number = sector_number;
    z->zone_sector_number = m->entry_sector_number;
    z->zone_sector_shift = m->entry_sector_shift;
    z->page_zone_number = QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER;
    z->page_zone_shift = 10;
    // Rounded up, unlike the entries of a namespace, so a partial zone at the end counts. With
    // zones of 65536 sectors, 200000 sectors make 4 zones, and 3392 sectors lie in the last one.
    z->zone_number = (xt_u32)((sector_number + z->zone_sector_number - 1) >> z->zone_sector_shift);
    // Masking gives the remainder only for a power of two, which the shift used above requires
    // too.
    z->zone_sector_partial = (xt_u32)(sector_number & (z->zone_sector_number - 1));
    // The zones on the last page, or 0 when it is complete: 2500 zones take 3 pages with 452 on
    // the last.
    z->page_zone_partial = z->zone_number & 1023;
    z->page_number = (z->zone_number + 1023) >> 10;
    if (z->page_zone_partial) z->partial_page = 1;
    NS_LOG(dev_of(m), sev(m), "ZNS_DEBUG: %s(cpu=%02d) - zone_number=%u, page_number=%u, page_zone_partial=%u, end=0x%03X \n",
           __func__, qlm_get_cpuid(), z->zone_number, z->page_number, z->page_zone_partial, kTrailer);
    xt_u32 rc = 0;
    // Pages past the record's capacity are not made: the record cannot hold them.
    if (z->page_number > QLM_ZONE_CONTEXT_PAGES) {
        NS_LOG(dev_of(m), PL_ERR, "%s(cpu=%02d) - page_number=%u > %u, end=0x%03X \n", __func__, qlm_get_cpuid(),
               z->page_number, QLM_ZONE_CONTEXT_PAGES, kTrailer);
        rc = 4;
    }
    for (xt_u32 p = 0; !rc && p < z->page_number; p++) {
        z->pages[p] = new_page();
        if (!z->pages[p]) {
            // The pages made before stay in the record and are counted in page_count;
            // release_zone_context frees them later.
            NS_LOG(dev_of(m), PL_ERR, "%s(cpu=%02d) - qlm_malloc=NULL: page_id=%u, page_count=%u, sizeof(qlm_zone_page_it)=%u, end=0x%03X \n",
                   __func__, qlm_get_cpuid(), p, z->page_count, (xt_u32)sizeof(qlm_lba_page_t), kTrailer);
            rc = 4;
            break;
        }
        z->page_count++;
    }
    if (!rc) {
        xt_u32 next = 0;
        for (xt_u32 p = 0; p < z->page_number; p++) {
            // Numbers the zones on through the pages: page 1 starts at zone 1024, and the last
            // page gets only what is left.
            const xt_u32 left = z->zone_number - next;
            const xt_u32 n = left < 1024 ? left : 1024;
            for (xt_u32 i = 0; i < n; i++) z->pages[p]->entry[i].entry_id = (next + i) & 0xFFFFF;
            NS_LOG(dev_of(m), sev(m), "ZNS_DEBUG: %s(): page=%u - first entry_id=%u, last entry_id=%u, end=0x%03X \n", __func__,
                   p, n ? (xt_u32)z->pages[p]->entry[0].entry_id : 0u, n ? (xt_u32)z->pages[p]->entry[n - 1].entry_id : 0u,
                   kTrailer);
            next += n;
        }
    }
    // Turns the number of zones into a plain 1 for yes. After this, page_zone_partial no longer
    // tells how many zones the last page holds.
    if (z->page_zone_partial) z->page_zone_partial = 1;
    z->zctx_valid = 1;
    return rc;
}

void release_zone_context(qlm_zone_context_t *z)
{
    if (!z) return;
    // Goes over all slots and not just page_count, since free_page accepts null. With the pointers
    // cleared, a second call finds nothing to free.
    for (xt_u32 p = 0; p < QLM_ZONE_CONTEXT_PAGES; p++) {
        free_page(z->pages[p]);
        z->pages[p] = nullptr;
    }
    z->page_count = 0;
}

xt_u32 build_zone_page(qlm_namespace_mgr_t *m, qlm_lba_table_t *t, xt_u32 entry_start, xt_u32 count)
{
    if (!m || !t || !count || !t->lba_page) return 0;
    const xt_u32 n = count < 1024 ? count : 1024;
    for (xt_u32 i = 0; i < n; i++) {
        const xt_u32 pos = entry_start + i;
        if (pos >= 1024) break;
        qlm_lba_entry_t &e = t->lba_page->entry[pos];
        // The id is the slot's position within this one page; table_id tells which page it is.
        e.entry_id = pos & 0xFFFFF;
        e.table_id = (xt_u32)t->table_id & 0xFF;
    }
    return n;
}

xt_u32 initialize_pool_page(qlm_lba_table_t *, xt_u32)
{
    return 0;
}

xt_u32 initialize_namespace_lba_pool(qlm_namespace_context_t *c)
{
    if (!c) return 1;
    for (xt_u32 i = 0; i < c->nspc_tables && c->nspc_space; i++) {
        // Sets the sizes of each table back to a complete table without sectors. Pages, entries
        // and entry_count are not touched.
        c->nspc_space[i].table_sectors = 0;
        c->nspc_space[i].table_entries = (xt_u16)c->table_entry_number;
    }
    return c->nspc_cfg_info ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Dumps.
// ---------------------------------------------------------------------------

void namespace_lba_entry_debug(qlm_namespace_context_t *c, qlm_lba_entry_t *e, const char *caller)
{
    // Returns silently without a manager or drive, so the build and release paths can call it in
    // any state.
    if (!c || !e || !c->nspc_manager || !c->nspc_manager->drv_data) return;
    NS_LOG(dev_of(c), sev(c->nspc_manager),
           "ZNS_DEBUG: %s lba_entry=%p - entry_info=0x%08X, entry_id=%06u=0x%05X, free_pool=%u, entry_valid=%u, table_id=%02u, end=0x%03X\n",
           caller, (void *)e, e->entry_info, (xt_u32)e->entry_id, (xt_u32)e->entry_id, (xt_u32)e->free_pool,
           (xt_u32)e->entry_valid, (xt_u32)e->table_id, kTrailer);
}

void namespace_lba_table_debug(qlm_lba_table_t *t, const char *caller)
{
    if (!t || !t->nspc_context || !t->nspc_context->nspc_manager || !t->nspc_context->nspc_manager->drv_data) return;
    qlm_namespace_mgr_t *m = t->nspc_context->nspc_manager;
    NS_LOG(dev_of(m), sev(m),
           "ZNS_DEBUG: %s(nsid=%02u, tid=%02u): lba_table=%p - lba_table_flag=0x%016llX, table_sectors=%u, table_entries=%04u, entry_count=%04u, nspc_context=%p, lba_page=%p, end=0x%03X\n",
           caller, (xt_u32)t->nspc_id, (xt_u32)t->table_id, (void *)t, (unsigned long long)t->lba_table_flag,
           t->table_sectors, (xt_u32)t->table_entries, (xt_u32)t->entry_count, (void *)t->nspc_context, (void *)t->lba_page,
           kTrailer);
    // Prints the first and last entry as a sample. table_entries must not be zero, because the
    // last index is one below it.
    if (t->table_valid && t->lba_page && t->table_entries) {
        namespace_lba_entry_debug(t->nspc_context, &t->lba_page->entry[0], caller);
        namespace_lba_entry_debug(t->nspc_context, &t->lba_page->entry[t->table_entries - 1], caller);
    }
}

void namespace_context_debug(qlm_namespace_context_t *c, const char *caller)
{
    if (!c || !c->nspc_manager || !c->nspc_manager->drv_data) return;
    qlm_namespace_mgr_t *m = c->nspc_manager;
    NS_LOG(dev_of(m), sev(m),
           "ZNS_DEBUG: %s(nsid=%02u): nspc_ctx=%p - nspc_ctx_valid=%u, nspc_cfg_info=%u, nspc_allocated=%u, nspc_manager=%p, nspc_capacity=%llu, nspc_sectors=%llu, nspc_entries=%u, nspc_tables=%u, nspc_space=%p, end=0x%03X\n",
           caller, (xt_u32)c->nspc_id, (void *)c, (xt_u32)c->nspc_ctx_valid, (xt_u32)c->nspc_cfg_info,
           (xt_u32)c->nspc_allocated, (void *)m, (unsigned long long)c->nspc_capacity, (unsigned long long)c->nspc_sectors,
           c->nspc_entries, c->nspc_tables, (void *)c->nspc_space, kTrailer);
    // Each table prints its own line and sample entries; the pool, whose context passes through
    // here too, can make this long.
    for (xt_u32 i = 0; i < c->nspc_tables && c->nspc_space; i++) namespace_lba_table_debug(&c->nspc_space[i], caller);
    if (c->dev_data)
        NS_LOG(dev_of(m), sev(m), "ZNS_DEBUG: %s(nsid=%02u): qlm_bd_id=%u, qlm_bd_lba_cnt=%llu, qlm_bd_lba_shift=%llu, end=0x%03X\n",
               caller, (xt_u32)c->nspc_id, c->dev_data->qlm_bd_id, (unsigned long long)c->dev_data->qlm_bd_lba_cnt,
               (unsigned long long)c->dev_data->qlm_bd_lba_shift, kTrailer);
}

void namespace_manager_print(qlm_mul_drv *d, const char *caller)
{
    qlm_namespace_mgr_t *m = d ? d->namespace_mgr : nullptr;
    // The dumps of the manager stay silent until its printing flag is set, even if the log level
    // would let them through.
    if (!m || !m->printing) return;
    const xt_u32 dev = d->rvn_devID, s = sev(m);
    NS_LOG(dev, s, "ZNS_DEBUG===================================================ZNS_DEBUG\n");
    NS_LOG(dev, s,
           "ZNS_DEBUG: %s(): control_flag=0x%016llX - namespace_enable=%u, namespace_valid=%u, device_lba_pool=%u, nspc_default=%u, zns_enable=%u, zns_support=%u, profiling=%u, debugging=%u, printing=%u, print_severity=%u, end=0x%03X\n",
           caller, (unsigned long long)m->control_flag, (xt_u32)m->namespace_enable, (xt_u32)m->namespace_valid,
           (xt_u32)m->device_lba_pool, (xt_u32)m->nspc_default, (xt_u32)m->zns_enable, (xt_u32)m->zns_support,
           (xt_u32)m->profiling, (xt_u32)m->debugging, (xt_u32)m->printing, (xt_u32)m->print_severity, kTrailer);
    NS_LOG(dev, s,
           "ZNS_DEBUG: %s(): drv_data=%p, dev_cfg=%p, dev_data=%p, entry_sector_number=%u, entry_sector_shift=%u, device_capacity=%llu, device_sectors=%llu, pool_sectors=%llu, nspc_bitmap=0x%016llX, nspc_count=%u, nspc_active=%u, end=0x%03X\n",
           caller, (void *)m->drv_data, m->dev_cfg, (void *)m->dev_data, m->entry_sector_number, m->entry_sector_shift,
           (unsigned long long)m->device_capacity, (unsigned long long)m->device_sectors, (unsigned long long)m->pool_sectors,
           (unsigned long long)m->nspc_bitmap, m->nspc_count, m->nspc_active, kTrailer);
    // Starts at 0 to include the pool, which the loops over the namespaces leave out.
    for (xt_u32 id = 0; id < QLM_NAMESPACE_ID_max; id++) {
        NS_LOG(dev, s, "ZNS_DEBUG: nspc_context[nspc_id=%02d]=%p, end=0x%03X\n", (int)id, (void *)m->nspc_context[id], kTrailer);
        if (m->nspc_context[id]) namespace_context_debug(m->nspc_context[id], caller);
    }
    NS_LOG(dev, s, "ZNS_DEBUG---------------------------------------------------ZNS_DEBUG\n");
}

void namespace_qlm_bd_device_debug(qlm_mul_drv *d, const char *caller)
{
    qlm_namespace_mgr_t *m = d ? d->namespace_mgr : nullptr;
    if (!m || !m->printing) return;
    NS_LOG(d->rvn_devID, sev(m), "ZNS_DEBUG: %s(): qlm_bd_cnt=%u, qlm_bd_bmap=0x%08X, qlm_bd0=%p, end=0x%03X\n", caller,
           (xt_u32)__builtin_popcount(d->qlm_bd_bmap), d->qlm_bd_bmap, (void *)d->qlm_bd0, kTrailer);
    for (xt_u32 id = 0; id < QLM_NAMESPACE_ID_max; id++) {
        qlm_namespace_context_t *c = m->nspc_context[id];
        // The block devices are found through the contexts, so one without a namespace is not
        // listed here.
        qlm_bd_device *bd = c ? c->dev_data : nullptr;
        if (!bd) continue;
        NS_LOG(d->rvn_devID, sev(m),
               "ZNS_DEBUG: %s(): qlm_bd_id=%u, qlm_bd_lba_cnt=%llu, qlm_bd_cap=%llu, qlm_bd_lba_shift=%llu, end=0x%03X\n", caller,
               bd->qlm_bd_id, (unsigned long long)bd->qlm_bd_lba_cnt, (unsigned long long)(bd->qlm_bd_lba_cnt * 512),
               (unsigned long long)bd->qlm_bd_lba_shift, kTrailer);
    }
}

void namespace_blk_ftl_cfg_debug(qlm_mul_drv *d, const char *caller)
{
    qlm_namespace_mgr_t *m = d ? d->namespace_mgr : nullptr;
    if (!m || !m->printing) return;
    NS_LOG(d->rvn_devID, sev(m),
           "ZNS_DEBUG: %s(): num_block=%u, default_mem_id_size=%u, pages_per_blk=%u, fmap_size=%u, user_lba_cnt=%llu, end=0x%03X\n",
           caller, d->num_block, d->default_mem_id_size, d->pages_per_blk, d->fmap_size,
           (unsigned long long)d->user_lba_cnt, kTrailer);
}

void namespace_manager_debug(qlm_mul_drv *d, const char *caller)
{
    qlm_namespace_mgr_t *m = d ? d->namespace_mgr : nullptr;
    if (!m || !m->printing) return;
    const xt_u32 dev = d->rvn_devID, s = sev(m);
    NS_LOG(dev, s, "ZNS_DEBUG***************************************************ZNS_DEBUG\n");
    NS_LOG(dev, s,
           "ZNS_DEBUG: %s(): QLM_NAMESPACE_ID_pool=%u, QLM_NAMESPACE_ID_first=%u, QLM_NAMESPACE_ID_last=%u, QLM_NAMESPACE_ID_max=%u, IO_ZONE_NUMBER_max=%u, QLM_NAMESPACE_LBA_PAGE_NUMBER=%u, end=0x%03X\n",
           caller, (xt_u32)QLM_NAMESPACE_ID_pool, (xt_u32)QLM_NAMESPACE_ID_first, (xt_u32)QLM_NAMESPACE_ID_last,
           (xt_u32)QLM_NAMESPACE_ID_max, IO_ZONE_NUMBER_max, QLM_NAMESPACE_LBA_PAGE_NUMBER, kTrailer);
    NS_LOG(dev, s, "ZNS_DEBUG: %s(): sizeof mgr=%u, context=%u, table=%u, zone_context=%u, end=0x%03X\n", caller,
           (xt_u32)sizeof(qlm_namespace_mgr_t), (xt_u32)sizeof(qlm_namespace_context_t), (xt_u32)sizeof(qlm_lba_table_t),
           (xt_u32)sizeof(qlm_zone_context_t), kTrailer);
    if (const ns_map_t *r = namespace_saved_map(d)) {
        NS_LOG(dev, s, "ZNS_DEBUG: %s(): ORVEL_MAX_NS=%u, ns_cnt=%u, ns_bmap=0x%08X, ns_bd0_edirty=%llu, end=0x%03X\n", caller,
               ORVEL_MAX_NS, r->ns_cnt, r->ns_bmap, (unsigned long long)r->ns_bd0_edirty, kTrailer);
        // Bit i of the map stands for namespace i + 1, as in namespace_save.
        for (xt_u32 i = 0; i < ORVEL_MAX_NS; i++)
            if (r->ns_bmap & (1u << i))
                NS_LOG(dev, s, "ZNS_DEBUG: %s(): ns_entry[%02u] - ns_lba_cnt=%llu, nr_runs=%u, end=0x%03X\n", caller, i,
                       (unsigned long long)r->ns_entry[i].ns_lba_cnt, r->ns_entry[i].nr_runs, kTrailer);
    }
    namespace_manager_print(d, caller);
    namespace_qlm_bd_device_debug(d, caller);
    namespace_blk_ftl_cfg_debug(d, caller);
}

// ---------------------------------------------------------------------------
// The saved namespace map.
// ---------------------------------------------------------------------------

ns_map_t *namespace_saved_map(qlm_mul_drv *d)
{
    // The map lives as raw bytes inside the drive's table, so writing through the answer changes
    // that table in memory; it reaches the flash when namespace_save_all flushes. The assertion
    // makes a change of either size fail to compile.
    mim_mem_id_t *t = d ? d->gpmem_id : nullptr;
    static_assert(sizeof(t->ps.ns_recover) == sizeof(ns_map_t));
    return t ? reinterpret_cast<ns_map_t *>(t->ps.ns_recover) : nullptr;
}

xt_u32 namespace_save(qlm_mul_drv *d, xt_u32 id)
{
    ns_map_t *r = namespace_saved_map(d);
    if (!r || id < 1 || id > ORVEL_MAX_NS) return 1;
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    qlm_namespace_context_t *c = m && id < QLM_NAMESPACE_ID_max ? m->nspc_context[id] : nullptr;
    // Built apart from the map and copied in at the end, so that a namespace which cannot be
    // stored leaves its previous record as it was.
    ns_entry_t rec{};
    xt_u32 rc = 0;
    // Without a valid context the record stays empty, and the code below then clears the slot:
    // saving a deleted namespace removes it from the map.
    if (c && c->nspc_ctx_valid) {
        rec.ns_lba_cnt = c->nspc_sectors;
        const xt_u32 n = get_namespace_entry_count(c);
        for (xt_u32 k = 0; k < n; k++) {
            qlm_lba_entry_t *e = get_namespace_table_entry(c, k);
            if (!e) break;
            const xt_u32 dev_entry = e->entry_id;
            // The entry follows directly on the last run, so that run grows by one. Device entries
            // 5, 6, 7 and 20 become the runs {5, 3} and {20, 1}; the order of the entries is kept,
            // because it is the logical order.
            if (rec.nr_runs && rec.runs[rec.nr_runs - 1].first + rec.runs[rec.nr_runs - 1].count == dev_entry) {
                rec.runs[rec.nr_runs - 1].count++;
                continue;
            }
            // A namespace scattered over more runs than the record can hold is refused as a whole,
            // since a part of its entries would not describe it.
            if (rec.nr_runs == NS_ENTRY_RUNS) {
                NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): entries lie in more than %u runs - not saved, end=0x%03X\n",
                       __func__, id, NS_ENTRY_RUNS, kTrailer);
                rc = 1;
                break;
            }
            rec.runs[rec.nr_runs++] = {dev_entry, 1};
        }
    }
    // Identifiers start at 1 and both the bits and the slots at 0.
    const xt_u32 bit = 1u << (id - 1);
    if (rc == 0 && rec.ns_lba_cnt) {
        r->ns_entry[id - 1] = rec;
        r->ns_bmap |= bit;
    } else if (rc == 0) {
        r->ns_entry[id - 1] = ns_entry_t{};
        r->ns_bmap &= ~bit;
    }
    // Counted anew from the bitmap, so the two agree even when the same namespace is saved again.
    r->ns_cnt = (xt_u32)__builtin_popcount(r->ns_bmap);
    return rc;
}

bool namespace_saved_record_fits(const ns_entry_t *rec, xt_u32 entry_sector_shift, xt_u32 pool_entries)
{
    // nr_runs is tested before the loop uses it as a bound for the runs array, and a shift of 64
    // or more would be undefined.
    if (!rec->ns_lba_cnt || rec->nr_runs > NS_ENTRY_RUNS || entry_sector_shift >= 64) return false;
    xt_u64 entries = 0;
    for (xt_u32 k = 0; k < rec->nr_runs; k++) {
        const ns_entry_run_t &run = rec->runs[k];
        // Written as a subtraction because first + count could wrap in 32 bits; the test of first
        // before it keeps the difference positive.
        if (run.first >= pool_entries || run.count > pool_entries - run.first) return false;
        entries += run.count;
    }
    // The runs must cover exactly the entries that set_namespace_config_info will work out from
    // the same sectors, or the tables would be too small or left with gaps.
    return entries == (rec->ns_lba_cnt >> entry_sector_shift);
}

qlm_namespace_context_t *restore_namespace(qlm_mul_drv *d, qlm_bd_device *bd)
{
    // Gives a saved namespace the same device entries in the same order, so that its sectors lead
    // to the data they had. create_namespace would take whatever is free.
    if (!may_create(d, bd, __func__)) return nullptr;
    const xt_u32 id = bd->qlm_bd_id & 0xFFFF;
    const ns_map_t *r = namespace_saved_map(d);
    // No record for this identifier is an ordinary answer and is not logged.
    if (!r || id > ORVEL_MAX_NS || !(r->ns_bmap & (1u << (id - 1)))) return nullptr;
    const ns_entry_t &rec = r->ns_entry[id - 1];
    xt_u64 entries = 0;
    // Only for the log line below. The second bound is needed because nr_runs has not been checked
    // at this point.
    for (xt_u32 k = 0; k < rec.nr_runs && k < NS_ENTRY_RUNS; k++) entries += rec.runs[k].count;
    qlm_namespace_mgr_t *m = d->namespace_mgr;
    // Checked before a context is made, so a bad record costs nothing to undo.
    if (!namespace_saved_record_fits(&rec, m->entry_sector_shift, m->device_space.nspc_entries)) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): saved record does not describe the namespace - ns_lba_cnt=%llu, nr_runs=%u, entries=%llu, end=0x%03X\n",
               __func__, id, (unsigned long long)rec.ns_lba_cnt, rec.nr_runs, (unsigned long long)entries, kTrailer);
        return nullptr;
    }
    // The block device asks for nothing: its size is the record's.
    qlm_bd_device probe = *bd;
    // A zero count makes set_namespace_capacity fall through to the saved record for the size.
    probe.qlm_bd_lba_cnt = 0;
    qlm_namespace_context_t *c = new_context(d, &probe, __func__);
    if (!c) return nullptr;
    // The copy ends with this method, so the context has to point to the real block device before
    // it is used further.
    c->dev_data = bd;
    qlm_namespace_context_t *pool = &m->device_space;
    // The logical position, counted on across the runs; it picks the table and slot while the run
    // gives the device entry.
    xt_u32 k = 0;
    bool ok = true;
    for (xt_u32 run = 0; ok && run < rec.nr_runs; run++) {
        for (xt_u32 j = 0; ok && j < rec.runs[run].count; j++, k++) {
            const xt_u32 dev_entry = rec.runs[run].first + j;
            const xt_u32 tid = dev_entry >> pool->table_entry_shift, pos = dev_entry & 1023;
            if (dev_entry >= pool->nspc_entries || tid >= pool->nspc_tables) {
                ok = false;
                break;
            }
            qlm_lba_table_t *pt = &pool->nspc_space[tid];
            xt_u32 idx = pos;
            // Asks for one certain slot. allocate_pool_table_entry goes on to a later slot when
            // its start is taken, so the slot is tested first and idx compared afterwards.
            qlm_lba_entry_t *pe = pt->lba_page && pt->lba_page->entry[pos].free_pool ? allocate_pool_table_entry(pt, &idx) : nullptr;
            if (!pe || idx != pos) {
                // A different entry was taken by the search, so it goes back at once; the
                // namespace has no record of it and could not return it later.
                if (pe) (void)reset_pool_table_entry(pool, pe->entry_id);
                ok = false;
                break;
            }
            qlm_lba_table_t *t = &c->nspc_space[k >> c->table_entry_shift];
            // The first entry of a table sets its sizes. Later ones must not, because that would
            // start entry_count from zero again.
            if (!t->table_cfg_info) {
                t->table_id = k >> c->table_entry_shift;
                t->nspc_context = c;
                t->nspc_id = c->nspc_id;
                (void)set_table_config_info(t);
            }
            qlm_lba_entry_t &e = t->lba_page->entry[t->entry_count];
            e.entry_info = 0;
            e.entry_id = dev_entry;
            e.entry_valid = 1;
            e.table_id = (xt_u32)t->table_id & 0xFF;
            t->entry_count++;
        }
    }
    // Done on failure too: release_namespace_table skips tables that are not valid, and the
    // entries claimed so far would stay out of the pool.
    for (xt_u32 i = 0; i < c->nspc_tables; i++) {
        qlm_lba_table_t *t = &c->nspc_space[i];
        t->table_valid = 1;
        sync_table_flags(t);
    }
    if (!ok) {
        NS_LOG(d->rvn_devID, PL_ERR, "%s(nsid=%02u): saved entry %u is not free in the pool - end=0x%03X\n", __func__, id, k,
               kTrailer);
        (void)release_namespace_space(c);
        free_context(c);
        return nullptr;
    }
    // Reached when all saved entries were claimed; until here no lookup could see the half-filled
    // namespace.
    register_context(m, c);
    return c;
}

bool namespace_save_all(qlm_mul_drv *d, xt_u32 last)
{
    bool ok = true;
    // The save stands before ok in the condition, so the remaining namespaces are still saved
    // after one has failed.
    for (xt_u32 id = 1; id <= last; id++) ok = namespace_save(d, id) == 0 && ok;
    // The flush runs whatever the saves answered, so the records that could be stored are written
    // out. True needs both the saves and the flush to have worked.
    return fm_flush_master_table(d, FM_NORMAL) != ERROR_ASSERT && ok;
}
