// Generic memory pool: backing pool of 4 KiB chunks and its var-array
// clients.
#include "gen_mem_pool.h"

#include "qlm_assert.h"

namespace {

// Lends 4 KiB chunks from one shared pool to many growable client arrays. Pool and client are both
// a qlm_mm whose handle points to their own state, and each finds its chunks through a two-level
// page table. Borrowing and returning move the chunk pointer from one table to the other, so a
// chunk belongs to just one table and is freed with it. A write borrows what its end position
// needs; reads and address lookups work on chunks already held. Both locks are taken client first,
// pool second, while a FIFO under its own lock hands out buffer indexes.
constexpr int PAGE_TRIES = 3;
// A borrower waits for returns in this many sleeps of this length (5 s).
constexpr xt_u32 BORROW_WAITS = 50000;
constexpr xt_u64 BORROW_WAIT_US = 100;
constexpr xt_u64 LOW_POOL_LOG_US = 10000000;
constexpr xt_u32 ASSERT_ID = 3000;

qlm_mm_pool_int *pool_h(qlm_mm *m) { return static_cast<qlm_mm_pool_int *>(m->mm_handle); }
qlm_mm_cli_var_array *cli_h(qlm_mm *m) { return static_cast<qlm_mm_cli_var_array *>(m->mm_handle); }

// One zeroed 4 KiB page from any node, tried three times.
void *table_page()
{
    // The no-I/O mask keeps the allocation from starting block I/O to reclaim memory. The tables
    // built from these pages depend on the zeroing, since a null entry means empty.
    for (int i = 0; i < PAGE_TRIES; i++)
        if (void *p = qlm_alloc_pages_node(0, 0, linux_gfp_noio_mask)) return p;
    return nullptr;
}

// The root slot is c / fan and the second-level slot c % fan: with a fan of 512, chunk 1000 is
// slot 488 of the page in root slot 1. The root index is not range-checked, so c must stay below
// the size the table was built for.
void *chunk_at(qlm_mm_table *root, xt_u64 c)
{
    void **second = reinterpret_cast<void **>(root[c / QLM_MM_TABLE_FAN]);
    return second ? second[c % QLM_MM_TABLE_FAN] : nullptr;
}
// Unlike chunk_at it does not test the second-level page, so c must be below the n given to
// table_alloc.
void set_chunk(qlm_mm_table *root, xt_u64 c, void *v)
{
    reinterpret_cast<void **>(root[c / QLM_MM_TABLE_FAN])[c % QLM_MM_TABLE_FAN] = v;
}

// Skipping null entries lets it take a half-built table as well as one whose chunks have partly
// moved elsewhere. Chunks go before the page that lists them, and that page before the root.
void table_free(qlm_mm_table *root)
{
    if (!root) return;
    for (xt_u32 i = 0; i < QLM_MM_TABLE_FAN; i++) {
        void **second = reinterpret_cast<void **>(root[i]);
        if (!second) continue;
        for (xt_u32 j = 0; j < QLM_MM_TABLE_FAN; j++)
            if (second[j]) qlm_free_pages(second[j], 0);
        qlm_free_pages(second, 0);
    }
    qlm_free_pages(root, 0);
}

// Root and second-level pages for `n` chunks, and the chunks themselves when
// `with_chunks`; counts the pages in *pages.
qlm_mm_table *table_alloc(xt_u64 n, bool with_chunks, xt_u64 *pages)
{
    auto *root = static_cast<qlm_mm_table *>(table_page());
    if (!root) return nullptr;
    *pages = 1;
    for (xt_u64 c = 0; c < n; c += QLM_MM_TABLE_FAN) {
        void *second = table_page();
        if (!second) {
            table_free(root);
            return nullptr;
        }
        root[c / QLM_MM_TABLE_FAN] = static_cast<qlm_mm_table>(second);
        ++*pages;
    }
    for (xt_u64 c = 0; with_chunks && c < n; c++) {
        void *chunk = table_page();
        if (!chunk) {
            table_free(root);
            return nullptr;
        }
        set_chunk(root, c, chunk);
        ++*pages;
    }
    return root;
}

qlmError assert_cli(qlm_mm *cli) { return QLM_BLK_ASSERT(cli_h(cli)->qlm_muldrv, ASSERT_ID); }

xt_u8 dev_of_cli(qlm_mm *cli)
{
    qlm_mul_drv *d = cli_h(cli)->qlm_muldrv;
    return d ? d->rvn_devID : QLM_NO_DRIVE;
}

qlmError cli_put_op(qlm_mm *m, qlm_mm_data_ptr pos, xt_u32 n) { return put_mem_cli_var_array(m, pos, n); }
qlmError cli_write_op(qlm_mm *m, const void *src, qlm_mm_data_ptr pos, xt_u32 len)
{
    return write_mem_cli_var_array(m, src, pos, len);
}

const qlm_mm_ops POOL_OPS = {del_mem_pool, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const qlm_mm_ops CLI_OPS = {del_mem_cli_var_array, cli_put_op, free_mem_cli_var_array, nullptr, nullptr,
                            cli_write_op, nullptr, addr_mem_cli_var_array};

// Both locks held: moves the client's chunk c into the pool's ring.
void return_chunk(qlm_mm *cli, qlm_mm *pool, xt_u64 c)
{
    qlm_mm_pool_int *ph = pool_h(pool);
    // The pointer is copied before the client's slot is cleared, otherwise the chunk would be
    // lost. Returns fill the holes in the order borrowing left them: in a pool of 4 with both
    // indexes at 0, borrowing 3 moves free_index to 3, and the next three returns go to slots 0, 1
    // and 2.
    set_chunk(ph->mem_root, ph->release_index, chunk_at(cli_h(cli)->mem_root, c));
    set_chunk(cli_h(cli)->mem_root, c, nullptr);
    ph->release_index = static_cast<xt_u32>((ph->release_index + 1) % pool->mem_size);
    cli->avil_size--;
    pool->avil_size++;
}

void after_return(qlm_mm *pool)
{
    if (pool->avil_size == pool->mem_size) pool_h(pool)->full_flag = 1;
}

// End of a range: the chunk holding its last byte plus one when the range
// ends on a chunk boundary, as the client's accounting counts it.
qlm_mm_data_ptr end_of(qlm_mm_data_ptr pos, xt_u32 len)
{
    // Added in 64 bits so the sum cannot wrap. Offset 4000 in chunk 2 plus 200 bytes gives chunk
    // 3, offset 104; plus 96 gives chunk 3, offset 0.
    const xt_u64 l3 = static_cast<xt_u64>(pos.index_l3) + len;
    return qlm_mm_data_ptr{static_cast<xt_u32>(pos.index_l2 + l3 / QLM_MM_CHUNK),
                           static_cast<xt_u32>(l3 % QLM_MM_CHUNK)};
}

}  // namespace

qlmError new_mm_pool(qlm_mm **out, xt_u32 size)
{
    *out = nullptr;
    if (size > QLM_MM_MAX_CHUNKS) return ERROR_MALLOC;
    auto *m = static_cast<qlm_mm *>(qlm_malloc(sizeof(qlm_mm)));
    auto *h = static_cast<qlm_mm_pool_int *>(qlm_malloc(sizeof(qlm_mm_pool_int)));
    xt_u64 pages = 0;
    // The table is not built unless both headers were allocated, so one failure path serves the
    // three allocations and only has to free the headers; table_alloc has cleaned up after itself.
    qlm_mm_table *root = (m && h) ? table_alloc(size, true, &pages) : nullptr;
    if (!root) {
        qlm_mfree(h);
        qlm_mfree(m);
        return ERROR_MALLOC;
    }
    __linux_spin_lock_init(&h->mm_lock);
    h->mem_root = root;
    h->full_flag = 1;
    m->mm_handle = h;
    m->mem_size = m->avil_size = size;
    m->mm_ops = &POOL_OPS;
    rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "memory pool size %llu MB avail size %u\n",
            (unsigned long long)((pages * QLM_MM_CHUNK) >> 20), size);
    *out = m;
    return NO_ERROR;
}

qlmError new_mm_cli_var_array(qlm_mm **out, xt_u32 size, qlm_mul_drv *drive)
{
    *out = nullptr;
    if (size > QLM_MM_MAX_CHUNKS) return ERROR_MALLOC;
    auto *m = static_cast<qlm_mm *>(qlm_malloc(sizeof(qlm_mm)));
    auto *h = static_cast<qlm_mm_cli_var_array *>(qlm_malloc(sizeof(qlm_mm_cli_var_array)));
    xt_u64 pages = 0;
    // Allocates the table pages for the full size but no chunks, so a later borrow can fill slots
    // under spinlocks without allocating.
    qlm_mm_table *root = (m && h) ? table_alloc(size, false, &pages) : nullptr;
    if (!root) {
        qlm_mfree(h);
        qlm_mfree(m);
        return ERROR_MALLOC;
    }
    __linux_spin_lock_init(&h->mm_lock);
    h->step_size = QLM_MM_STEP_SIZE;
    h->mem_root = root;
    h->qlm_muldrv = drive;
    m->mm_handle = h;
    m->mem_size = size;
    m->mm_ops = &CLI_OPS;
    rvn_log(QLM_NO_DRIVE, BLK_SYS, PL_LOG, "%s: total mem %u\n", "new_mm_cli_var_array", size);
    *out = m;
    return NO_ERROR;
}

// Each client may grow to the full pool size, so together they can ask for more than exists;
// get_mem_from_pool_var_array waits for returns in that case. Types other than MM_VAR_ARRAY get a
// pool and a filled FIFO but no clients.
qlm_gen_mm *new_gen_mem_pool(xt_u32 pool_size, xt_u32 type, qlm_mul_drv *drive)
{
    if (pool_size > QLM_MM_MAX_CHUNKS) return nullptr;
    auto *g = static_cast<qlm_gen_mm *>(qlm_malloc(sizeof(qlm_gen_mm)));
    if (!g) return nullptr;
    __linux_spin_lock_init(&g->cli_fifo_lock);
    if (new_mm_pool(&g->mm_pool, pool_size) != NO_ERROR) {
        del_gen_mem(g);
        return nullptr;
    }
    g->mm_pool->gen_mm_entry = g;
    if (type == MM_VAR_ARRAY) {
        for (xt_u32 b = 0; b < QLM_MM_CLI_BUFS; b++)
            for (xt_u32 k = 0; k < QLM_MM_CLI_PER_BUF; k++) {
                qlm_mm *c = nullptr;
                if (new_mm_cli_var_array(&c, pool_size, drive) != NO_ERROR) {
                    del_gen_mem(g);
                    return nullptr;
                }
                c->gen_mm_entry = g;
                cli_h(c)->pool_entry = g->mm_pool;
                if (k == 2) {
                    cli_h(c)->init_flag = 1;
                    cli_h(c)->init_val = 0xFF;
                }
                g->mm_cli[b][k] = c;
            }
    }
    g->mm_type = type;
    fifo_reset(&g->mm_cli_fifo, g->mm_cli_fifo_array, QLM_MM_CLI_BUFS);
    for (xt_u32 b = 0; b < QLM_MM_CLI_BUFS; b++) fifo_push(&g->mm_cli_fifo, b);
    return g;
}

// Works in three steps: check the client's capacity, wait for the pool to hold n chunks, then move
// pointers under both locks. The wait sleeps, for about 5 s at the longest setting, so it comes
// before the locks and the caller must not hold a spinlock either.
qlmError get_mem_from_pool_var_array(qlm_mm *cli, xt_u32 n)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    qlm_mm *pool = ch->pool_entry;
    const xt_u8 dev = dev_of_cli(cli);
    if (cli->avil_size + n > cli->mem_size) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s get size %d ERROR!\n", "get_mem_from_pool_var_array", n);
        dump_mm_cli_info(cli);
        return assert_cli(cli);
    }
    if (__atomic_load_n(&pool->avil_size, __ATOMIC_SEQ_CST) < n) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s not enough page in shared pool, retry get size %d\n",
                "get_mem_from_pool_var_array", n);
        xt_u32 waits = 0;
        while (__atomic_load_n(&pool->avil_size, __ATOMIC_SEQ_CST) < n && waits++ < BORROW_WAITS)
            qlm_usleep(BORROW_WAIT_US);
        if (__atomic_load_n(&pool->avil_size, __ATOMIC_SEQ_CST) < n) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s retry get size %d ERROR!\n", "get_mem_from_pool_var_array", n);
            dump_mm_cli_info(cli);
            return assert_cli(cli);
        }
    }
    qlm_mm_pool_int *ph = pool_h(pool);
    unsigned long cf, pf;
    linux_spin_lock_irqsave(&ch->mm_lock, &cf);
    linux_spin_lock_irqsave(&ph->mm_lock, &pf);
    xt_u32 moved = 0;
    qlmError rc = NO_ERROR;
    const xt_u32 first = ch->free_index;
    for (; moved < n; moved++) {
        // An occupied slot would be overwritten and its chunk lost, so the loop stops there;
        // chunks moved so far stay with the client.
        if (chunk_at(ch->mem_root, ch->free_index)) {
            rc = ERROR_MALLOC;
            break;
        }
        set_chunk(ch->mem_root, ch->free_index, chunk_at(ph->mem_root, ph->free_index));
        set_chunk(ph->mem_root, ph->free_index, nullptr);
        ch->free_index = static_cast<xt_u32>((ch->free_index + 1) % cli->mem_size);
        ph->free_index = static_cast<xt_u32>((ph->free_index + 1) % pool->mem_size);
    }
    // The counts follow the chunks actually moved, also when a taken slot
    // stopped the loop.
    pool->avil_size -= moved;
    cli->avil_size += moved;
    if (moved) ph->full_flag = 0;
    qlm_mul_drv *d = ch->qlm_muldrv;
    // Low-water mark for the drive's ml_th flag, judged anew on each borrow that gets this far;
    // return_chunk and after_return leave the flag alone.
    if (pool->avil_size <= QLM_MM_LOW_CHUNKS) {
        if (d) {
            d->ml_th = 1;
            const xt_u64 now = qlm_gettimeus();
            if (!d->ml_th_log_us || now - d->ml_th_log_us >= LOW_POOL_LOG_US) {
                d->ml_th_log_us = now;
                rvn_log(dev, BLK_REQ, PL_ACT, "%s: mm_pool avail-size %llu cli avail-size %llu mem-size %llu\n",
                        "get_mem_from_pool_var_array", (unsigned long long)pool->avil_size,
                        (unsigned long long)cli->avil_size, (unsigned long long)cli->mem_size);
            }
        }
    } else if (d) {
        d->ml_th = 0;
    }
    linux_spin_unlock_irqrestore(&ph->mm_lock, pf);
    // The fill runs after the pool lock is released, so other clients are not held up by the
    // memsets, and the client lock still covers the new chunks. The index wraps as free_index did.
    if (rc == NO_ERROR && ch->init_flag)
        for (xt_u32 k = 0; k < moved; k++) {
            void *c = chunk_at(ch->mem_root, (first + k) % cli->mem_size);
            if (c) qlm_memset(c, ch->init_val, QLM_MM_CHUNK);
        }
    linux_spin_unlock_irqrestore(&ch->mm_lock, cf);
    if (rc != NO_ERROR) dump_mm_cli_info(cli);
    return rc;
}

qlmError check_avail_size_var_array(qlm_mm *cli, qlm_mm_data_ptr pos)
{
    const xt_u64 c = pos.index_l2;
    // Takes the held chunks to be 0 to avil_size - 1, so the count alone decides.
    if (c < cli->avil_size) return NO_ERROR;
    if (c < cli->mem_size) {
        // Borrows ahead by step_size to make further borrows rarer: with 4 held, chunk 6 wanted
        // and a step of 8, it asks for 6 + 8 - 4 = 10, or for 8 if mem_size is 12.
        xt_u64 want = c + cli_h(cli)->step_size - cli->avil_size;
        if (want > cli->mem_size - cli->avil_size) want = cli->mem_size - cli->avil_size;
        return get_mem_from_pool_var_array(cli, static_cast<xt_u32>(want));
    }
    rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR, "%s out of bound, off_ptr (%d %d), mem_size %d\n",
            "check_avail_size_var_array", pos.index_l2, pos.index_l3, (int)cli->mem_size);
    return ERROR_MALLOC;
}

// Grows the client through check_avail_size_var_array, then copies chunk by chunk. The copy holds
// no lock, so the caller must keep the range from being returned to the pool meanwhile.
qlmError write_mem_cli_var_array(qlm_mm *cli, const void *src, qlm_mm_data_ptr pos, xt_u32 len)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    const qlm_mm_data_ptr end = end_of(pos, len);
    // Since the end position is checked, a write that fills chunk 2 to its last byte also needs
    // chunk 3, and the end must lie below mem_size chunks.
    qlmError rc = check_avail_size_var_array(cli, end);
    if (rc != NO_ERROR) return rc;
    if (end.index_l2 > ch->tail_ptr.index_l2 ||
        (end.index_l2 == ch->tail_ptr.index_l2 && end.index_l3 > ch->tail_ptr.index_l3))
        ch->tail_ptr = end;
    auto *s = static_cast<const char *>(src);
    xt_u64 c = pos.index_l2;
    xt_u32 l3 = pos.index_l3, left = len;
    while (left) {
        auto *chunk = static_cast<char *>(chunk_at(ch->mem_root, c));
        // Possible although the count check passed: put_mem_cli_var_array can empty slots in the
        // middle, while avil_size only counts chunks.
        if (!chunk) {
            rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR,
                    "%s 1 start l2 %d l3 %d, size %d end l2 %d l3 %d idx %d idy %d leftLen %d  addr %p host_addr %p\n",
                    "write_mem_cli_var_array", pos.index_l2, pos.index_l3, len, end.index_l2, end.index_l3,
                    (int)(c / QLM_MM_TABLE_FAN), (int)(c % QLM_MM_TABLE_FAN), left, static_cast<void *>(chunk),
                    static_cast<const void *>(s));
            dump_mm_cli_info(cli);
            return assert_cli(cli);
        }
        // 200 bytes from offset 4000 go as 96, then 104 from offset 0 of the next chunk.
        const xt_u32 n = left < QLM_MM_CHUNK - l3 ? left : QLM_MM_CHUNK - l3;
        qlm_memcpy(chunk + l3, s, n);
        s += n;
        left -= n;
        l3 = 0;
        c++;
    }
    return NO_ERROR;
}

qlmError read_mem_cli_var_array(qlm_mm *cli, void *dst, qlm_mm_data_ptr pos, xt_u32 len)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    const qlm_mm_data_ptr end = end_of(pos, len);
    // Reads do not borrow. The end position counts here too, so a read up to a chunk's last byte
    // needs the following chunk to be held.
    if (end.index_l2 >= cli->avil_size) {
        rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR, "%s, off: <%d, %d>\n", "read_mem_cli_var_array", pos.index_l2,
                pos.index_l3);
        dump_mm_cli_info(cli);
        return assert_cli(cli);
    }
    auto *d = static_cast<char *>(dst);
    xt_u64 c = pos.index_l2;
    xt_u32 l3 = pos.index_l3, left = len;
    while (left) {
        auto *chunk = static_cast<const char *>(chunk_at(ch->mem_root, c));
        if (!chunk) {
            rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR,
                    "%s, <%p, %p>, off: <%d, %d>, offset: <%d, %d>, idx: <%d, %d>, left_len: %d, left_l3: %d\n",
                    "read_mem_cli_var_array", dst, static_cast<const void *>(chunk), pos.index_l2, pos.index_l3,
                    (int)c, l3, (int)(c / QLM_MM_TABLE_FAN), (int)(c % QLM_MM_TABLE_FAN), left, l3);
            dump_mm_cli_info(cli);
            return ERROR_MALLOC;
        }
        const xt_u32 n = left < QLM_MM_CHUNK - l3 ? left : QLM_MM_CHUNK - l3;
        qlm_memcpy(d, chunk + l3, n);
        d += n;
        left -= n;
        l3 = 0;
        c++;
    }
    return NO_ERROR;
}

namespace {

qlmError check_elem_size(qlm_mm *cli, xt_u32 elem_size)
{
    // Elements must divide a chunk evenly so that none straddles two: 64 passes, 96 leaves a
    // remainder of 64 and fails. Zero is tested first because the remainder would otherwise divide
    // by it.
    if (elem_size && QLM_MM_CHUNK % elem_size == 0) return NO_ERROR;
    rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR, "%s, elem_size: %d\n", "write_big_array", elem_size);
    const qlmError rc = assert_cli(cli);
    // A bad size must stop the caller even if the assertion itself reports NO_ERROR.
    return rc == NO_ERROR ? ERROR_ASSERT : rc;
}

}  // namespace

qlmError write_big_array(qlm_mm *cli, xt_u32 elem_size, xt_u32 idx, const void *buf)
{
    const qlmError rc = check_elem_size(cli, elem_size);
    if (rc != NO_ERROR) return rc;
    // The product is formed in 64 bits: 64 bytes times index 67,108,864 is 2^32, which would wrap
    // to 0 in 32 bits.
    return write_mem_cli_var_array(cli, buf, mm_trans_data_ptr(static_cast<xt_u64>(elem_size) * idx), elem_size);
}

qlmError read_big_array(qlm_mm *cli, xt_u32 elem_size, xt_u32 idx, void *buf)
{
    const qlmError rc = check_elem_size(cli, elem_size);
    if (rc != NO_ERROR) return rc;
    return read_mem_cli_var_array(cli, buf, mm_trans_data_ptr(static_cast<xt_u64>(elem_size) * idx), elem_size);
}

// Gives a direct pointer into a held chunk and borrows nothing. The pointer is good up to the end
// of that chunk, and only until the chunk is returned or the client deleted; index_l3 must be
// below the chunk size.
qlmError addr_mem_cli_var_array(qlm_mm *cli, qlm_mm_data_ptr pos, void **out)
{
    *out = nullptr;
    if (pos.index_l2 >= cli->mem_size) {
        rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR, "%s out of bound, off_ptr (%d %d), mem_size %d\n",
                "addr_mem_cli_var_array", pos.index_l2, pos.index_l3, (int)cli->mem_size);
        return ERROR_MALLOC;
    }
    auto *chunk = static_cast<char *>(chunk_at(cli_h(cli)->mem_root, pos.index_l2));
    if (!chunk) {
        rvn_log(dev_of_cli(cli), BLK_MAP, PL_ERR, "%s idx_l2 %d (%d %d), idx_l3 %d\n", "addr_mem_cli_var_array",
                pos.index_l2, (int)(pos.index_l2 / QLM_MM_TABLE_FAN), (int)(pos.index_l2 % QLM_MM_TABLE_FAN),
                pos.index_l3);
        dump_mm_cli_info(cli);
        return ERROR_MALLOC;
    }
    *out = chunk + pos.index_l3;
    return NO_ERROR;
}

// Returns the held chunks among the n starting at index_l2; index_l3 plays no part and empty slots
// are skipped, so fewer than n may go back. free_index and tail_ptr stay as they are, unlike in
// free_mem_cli_var_array.
qlmError put_mem_cli_var_array(qlm_mm *cli, qlm_mm_data_ptr pos, xt_u32 n)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    qlm_mm *pool = ch->pool_entry;
    if (n > cli->avil_size || pool->avil_size + n > pool->mem_size) return assert_cli(cli);
    unsigned long cf, pf;
    linux_spin_lock_irqsave(&ch->mm_lock, &cf);
    linux_spin_lock_irqsave(&pool_h(pool)->mm_lock, &pf);
    for (xt_u64 c = pos.index_l2; c < static_cast<xt_u64>(pos.index_l2) + n && c < cli->mem_size; c++)
        if (chunk_at(ch->mem_root, c)) return_chunk(cli, pool, c);
    after_return(pool);
    linux_spin_unlock_irqrestore(&pool_h(pool)->mm_lock, pf);
    linux_spin_unlock_irqrestore(&ch->mm_lock, cf);
    return NO_ERROR;
}

qlmError free_mem_cli_var_array(qlm_mm *cli)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    qlm_mm *pool = ch->pool_entry;
    unsigned long cf, pf;
    linux_spin_lock_irqsave(&ch->mm_lock, &cf);
    linux_spin_lock_irqsave(&pool_h(pool)->mm_lock, &pf);
    for (xt_u64 c = 0; c < cli->mem_size && cli->avil_size; c++)
        if (chunk_at(ch->mem_root, c)) return_chunk(cli, pool, c);
    after_return(pool);
    linux_spin_unlock_irqrestore(&pool_h(pool)->mm_lock, pf);
    const bool left = cli->avil_size != 0;
    // Borrowing must start again at slot 0, because check_avail_size_var_array takes the first
    // avil_size slots as the held ones.
    ch->free_index = 0;
    ch->tail_ptr = qlm_mm_data_ptr{0, 0};
    linux_spin_unlock_irqrestore(&ch->mm_lock, cf);
    return left ? assert_cli(cli) : NO_ERROR;
}

qlmError reset_mm_cli_size_var_array(qlm_mm *cli)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    if (!cli->avil_size && !ch->free_index && !ch->release_index && !ch->tail_ptr.index_l2) return NO_ERROR;
    rvn_log(dev_of_cli(cli), BLK_MAP, PL_ACT, "%s avil_size %d, free_idx %d, rel_idx %d, tail_l2 %d, tail_l3 %d\n",
            "reset_mm_cli_size_var_array", (int)cli->avil_size, ch->free_index, ch->release_index,
            ch->tail_ptr.index_l2, ch->tail_ptr.index_l3);
    return free_mem_cli_var_array(cli);
}

void dump_mm_cli_info(qlm_mm *cli)
{
    qlm_mm_cli_var_array *ch = cli_h(cli);
    qlm_mm *pool = ch->pool_entry;
    const xt_u8 dev = dev_of_cli(cli);
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s mm_cli , mem_size %d, avail_size %d, type %d, free_idx %d, rel_idx %d, tail_l2 %d, tail_l3 %d\n",
            "dump_mm_cli_info", (int)cli->mem_size, (int)cli->avil_size, (int)cli->type, ch->free_index,
            ch->release_index, ch->tail_ptr.index_l2, ch->tail_ptr.index_l3);
    if (pool)
        rvn_log(dev, BLK_MAP, PL_ACT,
                "%s mm_pool, mem_size %d, avail_size %d, type %d, free_idx %d, rel_idx %d, full_flag %d\n",
                "dump_mm_cli_info", (int)pool->mem_size, (int)pool->avil_size, (int)pool->type,
                pool_h(pool)->free_index, pool_h(pool)->release_index, pool_h(pool)->full_flag);
    qlm_dump_stack();
}

qlmError push_mm_cli_fifo(qlm_mul_drv *drive, qlm_gen_mm *gen, xt_u32 buf_idx)
{
    unsigned long f;
    linux_spin_lock_irqsave(&gen->cli_fifo_lock, &f);
    const int ok = fifo_push(&gen->mm_cli_fifo, buf_idx);
    linux_spin_unlock_irqrestore(&gen->cli_fifo_lock, f);
    return ok ? NO_ERROR : QLM_BLK_ASSERT(drive, ASSERT_ID);
}

xt_u32 pull_mm_cli_fifo(qlm_mul_drv *drive, qlm_gen_mm *gen)
{
    unsigned long f;
    FIFO_TYPE v = 0;
    linux_spin_lock_irqsave(&gen->cli_fifo_lock, &f);
    const int ok = fifo_pull(&gen->mm_cli_fifo, &v);
    linux_spin_unlock_irqrestore(&gen->cli_fifo_lock, f);
    // Index 0 is a real buffer, so an empty FIFO needs its own value, which the caller must test
    // for before indexing mm_cli.
    if (!ok) {
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return QLM_MM_BAD_INDEX;
    }
    rvn_log(drive ? drive->rvn_devID : QLM_NO_DRIVE, BLK_MAP, PL_LOG, "%s pull buf_idx %d\n", "pull_mm_cli_fifo",
            (int)v);
    return v;
}

// Points an existing pool and its clients at the operation tables above and at the given drive;
// chunks, indexes and the FIFO stay untouched.
void reset_mm_cli(qlm_mul_drv *drive, qlm_gen_mm *gen)
{
    if (!gen || gen->mm_type != MM_VAR_ARRAY) return;
    if (gen->mm_pool) gen->mm_pool->mm_ops = &POOL_OPS;
    for (auto &buf : gen->mm_cli)
        for (qlm_mm *c : buf)
            if (c) {
                c->mm_ops = &CLI_OPS;
                cli_h(c)->qlm_muldrv = drive;
            }
}

namespace {

// Chunks a client still holds are freed with its table and do not go back to the pool.
qlmError del_mm(qlm_mm *m, bool is_pool)
{
    if (!m) return ERROR_MALLOC;
    if (!m->mm_handle) {
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ERR, "%s mm_handle NULL Pointer\n",
                is_pool ? "del_mem_pool" : "del_mem_cli_var_array");
        return ERROR_MALLOC;
    }
    qlm_spinlock_t *lock = is_pool ? &pool_h(m)->mm_lock : &cli_h(m)->mm_lock;
    qlm_mm_table *root = is_pool ? pool_h(m)->mem_root : cli_h(m)->mem_root;
    unsigned long f;
    linux_spin_lock_irqsave(lock, &f);
    table_free(root);
    // The lock lives inside the handle, so it is released before the handle is freed.
    linux_spin_unlock_irqrestore(lock, f);
    qlm_mfree(m->mm_handle);
    qlm_mfree(m);
    return NO_ERROR;
}

}  // namespace

qlmError del_mem_cli_var_array(qlm_mm *cli) { return del_mm(cli, false); }
qlmError del_mem_pool(qlm_mm *pool) { return del_mm(pool, true); }

// Also clears up a half-built object, as null clients and a null pool are skipped. A chunk is
// listed in just one table, so deleting the clients and then the pool frees it once.
void del_gen_mem(qlm_gen_mm *gen)
{
    if (!gen) return;
    rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s gen_mm %p\n", "del_gen_mem", static_cast<void *>(gen));
    unsigned long f;
    linux_spin_lock_irqsave(&gen->cli_fifo_lock, &f);
    for (auto &buf : gen->mm_cli)
        for (qlm_mm *&c : buf) {
            if (c) (void)del_mem_cli_var_array(c);
            c = nullptr;
        }
    if (gen->mm_pool) (void)del_mem_pool(gen->mm_pool);
    gen->mm_pool = nullptr;
    linux_spin_unlock_irqrestore(&gen->cli_fifo_lock, f);
    qlm_mfree(gen);
}
