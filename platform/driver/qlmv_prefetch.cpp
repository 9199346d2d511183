// The driver's read-ahead: the prefetch ring, its markers, the reads ahead of
// a sequential stream, hot reads and the put-back of the fetched entries.
//
// Ring use: the ring has its 8,192 slots, of which this driver cycles through
// the first kRingUse with one 4 KiB buffer each; a fetch never wraps (the
// head goes back to 0 when the window would pass the end). A slot is taken
// again only after its fetch was put back, its read has ended and no hot read
// holds it (hot_hit 0, checked after the put-back, once no lookup can find
// its marker any more).
#include "qlmv_prefetch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "qlmv_blk_io.h"
#include "qlmv_device.h"

namespace {

constexpr xt_u32 kRingUse = 1024;  // slots (and 4 KiB buffers) this driver uses
constexpr xt_u32 kWindow = 128;    // LBAs read ahead of a stream
constexpr xt_u32 kStreak = 2;      // reads that continue a stream before it reads ahead
constexpr xt_u32 kDrainMs = 10000; // longest wait for reads in flight at the end

struct piece;

}  // namespace

struct qlmv_prefetch {
    qlm_mul_drv *d = nullptr;
    qlmv_drive *drv = nullptr;
    xt_u64 cap = 0;
    prefetch_t ring{};
    prefetch_mgm *ring_mem = nullptr;
    xt_u8 *bufs = nullptr;
    std::mutex lock;  // the fetches and the ring's head
    // The stream state, noted by every read without the lock (a fetch holds
    // the lock for its whole run of lookups and reads, and readers side by
    // side would queue behind each other for a few words).
    std::atomic<xt_u64> next_lba{~0ull};
    std::atomic<xt_u32> streak{0};
    xt_u64 fetched_end = 0;
    std::deque<piece *> pieces;  // fetches in ring order
    std::atomic<int> reading{0};
    std::atomic<int> used{0};    // fetches not yet put back
    std::mutex stats_lock;
    qlmv_prefetch_stats stats{};
};

namespace {

// One fetch: `n` LBAs from `lba` in the slots from `slot`, read as one run.
struct piece {
    qlmv_prefetch *p = nullptr;
    xt_u32 slot = 0;
    xt_u64 lba = 0;
    xt_u32 n = 0;
    void *token = nullptr;
    bool in_flight = false;
    blk_ftl_io_ctx io;
    xt_u8 run[sizeof(rb_mentry) + L2P_RCTX_NUM];
};

prefetch_mgm *slot_at(qlmv_prefetch *p, xt_u32 i) { return &p->ring.pre_mgm[i % QLM_PREFETCH_SLOTS]; }

void add_stat(qlmv_prefetch *p, xt_u64 qlmv_prefetch_stats::*f, xt_u64 n)
{
    std::lock_guard<std::mutex> g(p->stats_lock);
    p->stats.*f += n;
}

// A slot whose marker would have a PBA field of 0 would read as an empty run.
bool usable_ring(const prefetch_mgm *ring)
{
    for (xt_u32 i = 0; i < QLM_PREFETCH_SLOTS; i++)
        if (prefetch_mgm2entry(&ring[i]).pba == 0) return false;
    return true;
}

bool ensure_ring(qlmv_prefetch *p)
{
    if (p->ring.pre_mgm) return true;
    prefetch_mgm *ring = nullptr;
    prefetch_mgm *refused[4] = {};
    for (int tries = 0; tries < 4 && !ring; tries++) {
        auto *r = new (std::nothrow) prefetch_mgm[QLM_PREFETCH_SLOTS];
        if (!r) break;
        if (usable_ring(r)) ring = r;
        else refused[tries] = r;  // kept until the next block comes from elsewhere
    }
    for (prefetch_mgm *r : refused) delete[] r;
    if (!ring) return false;
    p->bufs = static_cast<xt_u8 *>(qlm_malloc((size_t)kRingUse * QLM_PAGE_SIZE));
    if (!p->bufs) {
        delete[] ring;
        return false;
    }
    memset(static_cast<void *>(ring), 0, sizeof(prefetch_mgm) * QLM_PREFETCH_SLOTS);
    for (xt_u32 i = 0; i < QLM_PREFETCH_SLOTS; i++) {
        ring[i].prefetch = &p->ring;
        ring[i].idx = i;
        ring[i].buf = i < kRingUse ? p->bufs + (size_t)i * QLM_PAGE_SIZE : nullptr;
    }
    p->ring_mem = ring;
    p->ring.pre_mgm = ring;
    p->ring.head = 0;
    return true;
}

// Puts the fetch's saved entries back where its markers still are.
void put_back(qlmv_prefetch *p, piece *pc)
{
    l2p_update_ctx u{};
    u.lba = pc->lba;
    u.llen = pc->n;
    u.prefetch_cnt = (xt_u16)pc->n;
    u.mgm_idx = (xt_u16)pc->slot;
    u.mentry = reinterpret_cast<rb_mentry *>(slot_at(p, pc->slot));
    for (auto &t : u.tlbas) t = ~0ull;
    while (u.llen) {
        if (l2p_map_update(p->d, &u) != NO_ERROR || !u.rlen) break;
        u.lba += u.rlen;
        u.llen -= u.rlen;
        u.mgm_idx = (xt_u16)(u.mgm_idx + u.rlen);
        u.prefetch_cnt = (xt_u16)(u.prefetch_cnt - u.rlen);
        u.mentry = reinterpret_cast<rb_mentry *>(slot_at(p, u.mgm_idx));
        u.rlen = 0;
    }
    add_stat(p, &qlmv_prefetch_stats::put_back, pc->n);
}

// Whether the fetch's slots can be taken again: put back first, so that no
// lookup finds its markers any more, then no read of it in flight and no hot
// read holding a slot.
bool reclaim(qlmv_prefetch *p, piece *pc)
{
    if (__atomic_load_n(&pc->in_flight, __ATOMIC_SEQ_CST)) return false;
    put_back(p, pc);
    for (xt_u32 j = 0; j < pc->n; j++)
        if (qlm_atomic_read(&slot_at(p, pc->slot + j)->hot_hit)) return false;
    for (xt_u32 j = 0; j < pc->n; j++) qlm_atomic_set(&slot_at(p, pc->slot + j)->data, QLM_PF_EMPTY);
    return true;
}

// Frees the slots [h, h + want) of earlier fetches.
bool make_room(qlmv_prefetch *p, xt_u32 h, xt_u32 want)
{
    for (auto it = p->pieces.begin(); it != p->pieces.end();) {
        piece *pc = *it;
        if (pc->slot < h + want && h < pc->slot + pc->n) {
            if (!reclaim(p, pc)) return false;
            it = p->pieces.erase(it);
            p->used--;
            delete pc;
        } else {
            ++it;
        }
    }
    return true;
}

qlmError read_done(qlmError status, void *context, xt_u32)
{
    auto *pc = static_cast<piece *>(context);
    qlmv_prefetch *p = pc->p;
    const xt_32 state = status == NO_ERROR ? QLM_PF_READY : QLM_PF_FAILED;
    for (xt_u32 j = 0; j < pc->n; j++) qlm_atomic_set(&slot_at(p, pc->slot + j)->data, state);
    if (pc->token) (void)qlmv_token_free(p->drv, pc->token);
    pc->token = nullptr;
    __atomic_store_n(&pc->in_flight, false, __ATOMIC_SEQ_CST);
    p->reading--;
    return NO_ERROR;
}

bool submit(qlmv_prefetch *p, piece *pc)
{
    void *pages[L2P_MAX_RUN_LBAS];
    for (xt_u32 j = 0; j < pc->n; j++) pages[j] = slot_at(p, pc->slot + j)->buf;
    pc->token = qlmv_token_create(p->drv, pages, pc->n);
    if (!pc->token) return false;
    blk_ftl_io_ctx &io = pc->io;
    memset(static_cast<void *>(&io), 0, sizeof io);
    qlmv_read_io(&io, p->d, pc->lba, pc->n, pc->token, pc->run, read_done, pc);
    pc->in_flight = true;
    p->reading++;
    // A read ahead is worth no waiting: a full queue drops it.
    if (rvn_submit_read(&io) == NO_ERROR) return true;
    pc->in_flight = false;
    p->reading--;
    (void)qlmv_token_free(p->drv, pc->token);
    pc->token = nullptr;
    return false;
}

// One fetch from `lba`, at most `n` LBAs: the LBAs it covered (taken or
// skipped), 0 when the map answered nothing usable.
xt_u32 fetch_run(qlmv_prefetch *p, xt_u64 lba, xt_u32 n)
{
    l2p_lookup_ctx c;
    const xt_u32 first = p->ring.head;
    for (int tries = 0; tries < 3; tries++) {
        memset(&c, 0, sizeof c);
        c.lba = lba;
        c.llen = n;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(p->d, &c, &page, 0) != NO_ERROR) return 0;
        if (l2p_fill_lookup_ctx(p->d, &c, page, &p->ring, 0) != NO_ERROR) return 0;
        if (c.invalid != 2) break;
    }
    const xt_u32 taken = (p->ring.head + QLM_PREFETCH_SLOTS - first) % QLM_PREFETCH_SLOTS;
    const xt_u32 covered = std::max<xt_u32>(std::max(c.clen, c.rlen), 1);
    if (!taken) return covered;  // unmapped, or fetched already
    auto *pc = new piece();
    pc->p = p;
    pc->slot = first;
    pc->lba = lba;
    pc->n = taken;
    memcpy(pc->run, &c.mentry, sizeof(mentry) + taken);
    for (xt_u32 j = 0; j < taken; j++) qlm_atomic_set(&slot_at(p, first + j)->data, QLM_PF_READING);
    p->pieces.push_back(pc);
    p->used++;
    if (!submit(p, pc)) {
        for (xt_u32 j = 0; j < taken; j++) qlm_atomic_set(&slot_at(p, first + j)->data, QLM_PF_FAILED);
    } else {
        add_stat(p, &qlmv_prefetch_stats::fetched, taken);
    }
    return covered;
}

}  // namespace

// ---------------------------------------------------------------------------
// Marker services of the ring.
// ---------------------------------------------------------------------------

prefetch_mgm *prefetch_entry2mgm(mentry marker)
{
    const xt_u64 v = marker.data;
    // Bits 56 to 63 count the markers that follow in a run of markers.
    const xt_u64 a = (v & 0x0000FFFFFFFFFF00ull) | ((v & 0xFFull) << 48);
    return reinterpret_cast<prefetch_mgm *>(static_cast<uintptr_t>(a));
}

mentry prefetch_mgm2entry(const prefetch_mgm *slot)
{
    const xt_u64 a = static_cast<xt_u64>(reinterpret_cast<uintptr_t>(slot));
    mentry m;
    m.data = (a & ~(0xFFull << 48)) | ((a >> 48) & 0xFF);
    return m;
}

mentry *prefetch_host2entry(mentry *e)
{
    if (!prefetch_is_marker(*e)) return e;
    return reinterpret_cast<mentry *>(&prefetch_entry2mgm(*e)->pba);
}

prefetch_mgm *prefetch_next_mgm(prefetch_mgm *slot)
{
    return &slot->prefetch->pre_mgm[(slot->idx + 1) % QLM_PREFETCH_SLOTS];
}

// ---------------------------------------------------------------------------
// The driver's read-ahead.
// ---------------------------------------------------------------------------

qlmv_prefetch *qlmv_prefetch_create(qlm_mul_drv *drive, qlmv_drive *drv, xt_u64 lba_count)
{
    auto *p = new qlmv_prefetch();
    p->d = drive;
    p->drv = drv;
    p->cap = lba_count;
    return p;
}

void qlmv_prefetch_destroy(qlmv_prefetch *p)
{
    if (!p) return;
    for (xt_u32 i = 0; p->reading.load() && i < kDrainMs; i++) qlm_usleep(1000);
    {
        std::lock_guard<std::mutex> g(p->lock);
        // The map goes back to its real entries (a frozen drive's map is
        // only freed).
        if (!qlm_sync_fetch(&p->d->flag_dev_freeze))
            for (piece *pc : p->pieces) put_back(p, pc);
        // A read the card never answered keeps what it would write into.
        if (p->reading.load()) return;
        for (piece *pc : p->pieces) delete pc;
        p->pieces.clear();
    }
    delete[] p->ring_mem;
    qlm_mfree(p->bufs);
    delete p;
}

int qlmv_prefetch_note(qlmv_prefetch *p, xt_u64 first, xt_u32 n)
{
    if (!p) return 0;
    // Each read takes the place of the one before in one step; one that
    // continues it adds to the streak, any other ends it (a random read
    // finds the streak ended already and leaves it be). Reads that race
    // may each miss a step of the other's stream: a read-ahead starts a
    // read later, nothing else.
    if (p->next_lba.exchange(first + n, std::memory_order_relaxed) == first)
        return p->streak.fetch_add(1, std::memory_order_relaxed) + 1 >= kStreak;
    if (p->streak.load(std::memory_order_relaxed))
        p->streak.store(0, std::memory_order_relaxed);
    return 0;
}

void qlmv_prefetch_ahead(qlmv_prefetch *p, xt_u64 next)
{
    if (!p || next >= p->cap) return;
    std::unique_lock<std::mutex> g(p->lock, std::try_to_lock);
    if (!g.owns_lock() || !ensure_ring(p)) return;
    // Only a stream whose window ahead runs short reads ahead again; a
    // window of another stream position starts afresh.
    xt_u64 start = next;
    if (p->fetched_end > next && p->fetched_end <= next + kWindow) {
        if (p->fetched_end >= next + kWindow / 2) return;
        start = p->fetched_end;
    }
    const xt_u64 end = std::min<xt_u64>(next + kWindow, p->cap);
    if (start >= end) return;
    const xt_u32 want = (xt_u32)(end - start);
    if (p->ring.head + want > kRingUse) p->ring.head = 0;
    if (!make_room(p, p->ring.head, want)) return;
    xt_u64 lba = start;
    while (lba < end) {
        const xt_u32 covered = fetch_run(p, lba, (xt_u32)(end - lba));
        if (!covered) break;
        lba += covered;
    }
    p->fetched_end = lba;
}

int qlmv_prefetch_active(qlmv_prefetch *p) { return p && p->used.load() > 0; }

xt_u32 qlmv_prefetch_serve(qlmv_prefetch *p, const l2p_lookup_ctx *c, xt_u64 lba, void **pages)
{
    prefetch_mgm *s = prefetch_entry2mgm(c->mentry);
    xt_u32 served = 0;
    bool ok = true;
    for (xt_u32 j = 0; j < c->rlen; j++, s = prefetch_next_mgm(s)) {
        if (ok && qlm_atomic_read(&s->data) == QLM_PF_READY && s->lba == lba + j) {
            memcpy(pages[j], s->buf, QLM_PAGE_SIZE);
            served++;
        } else {
            ok = false;
        }
        qlm_atomic_dec(&s->hot_hit);
    }
    if (p) add_stat(p, &qlmv_prefetch_stats::hot, served);
    return served;
}

void qlmv_prefetch_get_stats(qlmv_prefetch *p, qlmv_prefetch_stats *out)
{
    *out = qlmv_prefetch_stats{};
    if (!p) return;
    std::lock_guard<std::mutex> g(p->stats_lock);
    *out = p->stats;
}
