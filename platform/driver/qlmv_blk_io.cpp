// The driver's host I/O on the block FTL: request records, the bio entry and
// the driver's block-FTL steps (send read, send write with the map update
// loop, read-modify-write merge, trim, completion relay hooks, completion
// polling services).
//
// Ownership: a request record belongs to the driver from the bio entry until
// every device command it issued has called back and the record has been
// released from the coherency table. A record that the freeze finishing
// completed is kept (its commands may still call back) until the drive's
// queues are empty at the stop.
#include "qlmv_blk_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "blk_ftl_bg.h"
#include "blk_ftl_coh.h"
#include "blk_ftl_error_handling.h"
#include "blk_ftl_read_disturb.h"
#include "blk_ftl_throttle.h"
#include "blk_meta.h"
#include "fm_save.h"
#include "gc.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mpage.h"
#include "mpage_pool.h"
#include "mpage_trim.h"
#include "qlm_assert.h"
#include "qlmv_internal.h"
#include "qlmv_ns.h"
#include "qlmv_prefetch.h"
#include "qlm_blk_lat_log.h"
#include "qlm_nvme_ioctl.h"

namespace {

constexpr xt_u32 kMaxReqLbas = 1024;           // 4 MiB requests
constexpr xt_u64 kSplitSectors = kMaxReqLbas * 8;
constexpr xt_u32 kMaxCmdLbas = 64;             // one data token
constexpr xt_u64 kBusyWaitUs = 100;
constexpr xt_u64 kBusyLimitUs = 10000000;      // how long a queue may stay full with the device idle
constexpr xt_u64 kBusyCapUs = 60000000;        // and how long at most while the device works
constexpr xt_u64 kDrainUs = 30000000;          // longest wait for bios in flight at the stop
// Superblocks a drive with garbage collection keeps above the host's floor,
// so that GC can open a cold block to move its victims into.
constexpr xt_u32 kGcSpareSblocks = 2;
constexpr xt_u32 kDeviceFloor = 3;                  // the device keeps these for the system
// Free superblocks new data leaves to overwrites of data already stored on
// a drive with GC: once the rest is full, a file system's journal replay and
// metadata updates still go in, and the data they replace is GC's to free.
constexpr xt_u32 kOverwriteReserve = 2;

// Free superblocks below which new data is refused: the export's keep-free
// count, or with GC the device's floor and GC's spare blocks.
xt_u32 new_data_floor(const qlmv_host_drive *hd, bool gc)
{
    return gc ? std::max(hd->keep_free_sblocks, kDeviceFloor) + kGcSpareSblocks : hd->keep_free_sblocks;
}
constexpr xt_u64 kRoomWaitStepUs = 100000;
// Free superblocks above the host's floor from which host writes are paced
// against GC's moves (gc_pace_host_write): the host then takes room no
// faster than GC reclaims it and does not reach the floor, where a write
// waits for a whole victim. The count is looked at again after this many
// LBAs or when GC freed a superblock; a paced write waits at most
// kPaceWaitUs for GC to earn its share (longer, GC's moves are held).
constexpr xt_u32 kPaceBand = 1;
constexpr xt_u64 kPaceLookLbas = 1024;
constexpr xt_u64 kPaceWaitUs = 20000;
constexpr xt_u64 kUnitBytes = 4120;   // what an LBA of data that does not compress takes
constexpr xt_u64 kRoomWaitMaxUs = 60000000;        // longest wait for GC without a superblock freed
// LBAs whose old data a read-modify-write reads: the LBAs of a head and a
// tail map unit (8 LBAs each at most).
constexpr xt_u32 kMaxEdges = 16;

struct hio;
struct io_state;

// Per-thread caches of the records every bio takes (a request record, its
// commands, the host bio): a record let go returns to the cache of the
// thread that lets it go, up to kCached of a kind, and the next bio on that
// thread takes it from there without the allocator.
template <class T>
struct cached {
    static constexpr size_t kCached = 64;
    struct cache {
        void *free[kCached];
        size_t n = 0;
        ~cache()
        {
            while (n) ::operator delete(free[--n]);
        }
    };
    static cache &mine()
    {
        thread_local cache c;
        return c;
    }
    static void *operator new(size_t bytes)
    {
        cache &c = mine();
        return c.n ? c.free[--c.n] : ::operator new(bytes);
    }
    static void operator delete(void *p)
    {
        cache &c = mine();
        if (c.n < kCached) c.free[c.n++] = p;
        else ::operator delete(p);
    }
};

// A list of records that may leave in any order, linked through the
// records themselves (no allocation per member). Caller holds its lock.
template <class T>
struct live_list {
    T *head = nullptr;
    size_t n = 0;
    void insert(T *x)
    {
        x->live_prev = nullptr;
        x->live_next = head;
        if (head) head->live_prev = x;
        head = x;
        x->listed = true;
        n++;
    }
    void erase(T *x)
    {
        if (!x->listed) return;
        if (x->live_prev) x->live_prev->live_next = x->live_next;
        else head = x->live_next;
        if (x->live_next) x->live_next->live_prev = x->live_prev;
        x->live_prev = x->live_next = nullptr;
        x->listed = false;
        n--;
    }
    size_t size() const { return n; }
    struct iterator {
        using iterator_category = std::forward_iterator_tag;
        using value_type = T *;
        using difference_type = std::ptrdiff_t;
        using pointer = T **;
        using reference = T *;
        T *at;
        T *operator*() const { return at; }
        iterator &operator++()
        {
            at = at->live_next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return at != o.at; }
        bool operator==(const iterator &o) const { return at == o.at; }
    };
    iterator begin() const { return {head}; }
    iterator end() const { return {nullptr}; }
};

// The links of a member of a live_list.
template <class T>
struct live_links {
    T *live_prev = nullptr;
    T *live_next = nullptr;
    bool listed = false;
};

// The coherency entries and page pointers a request of more than one page
// takes from its record instead of the memory module.
struct rsvd_area {
    void *pages[kMaxReqLbas];
    blk_ftl_coh_entry ents[QLM_COH_RSVD_ENTRIES];
};

struct cmd;

// The part of a request record the library sees: the request, then its
// coherency view.
struct rec_head {
    qlm_request req;
    blk_ftl_coh_bio view;
};

// One request record, its library part first.
struct rec : rec_head, cached<rec>, live_links<rec> {
    qlm_bio bio;
    hio *parent = nullptr;
    io_state *st = nullptr;
    xt_u8 *buf = nullptr;              // the host data of this request
    std::atomic<int> completed{0};
    std::atomic<int> cmds{0};
    std::atomic<int> err{0};
    rsvd_area *rsvd = nullptr;
    // Read-modify-write: the LBAs of the edge map units (index in the
    // request), each read into a page of its own, and the reads (one per
    // run the map answers).
    xt_u32 nedges = 0, nedge_cmds = 0;
    void *edge_page[kMaxEdges] = {};
    xt_u32 edge_idx[kMaxEdges] = {};
    cmd *edge_cmd[kMaxEdges] = {};
    // Commands not yet freed (a frozen drive's may never call back).
    std::mutex cmd_lock;
    live_list<cmd> cmds_live;
    // An internal rewrite of the block FTL: the library's own view, which
    // holds the LBAs in the coherency table (this record's view only
    // carries the write).
    blk_ftl_coh_bio *iv = nullptr;
};

enum cmd_kind { CMD_READ, CMD_WRITE, CMD_EDGE };

// One device command. The completion element comes first: the device layer
// treats a write's context as its write_cb_ctx.
struct cmd : cached<cmd> {
    blk_ftl_callback_elem elem;
    blk_ftl_io_ctx io;
    rec *r = nullptr;
    void *token = nullptr;
    cmd_kind kind = CMD_READ;
    // The submitter and the completion each hold one: a command may call
    // back before its submission has returned.
    std::atomic<int> refs{2};
    xt_u64 lba = 0;
    xt_u32 n = 0;
    qlm_lba_list lst;
    lba_ctx lc;
    xt_u8 run[sizeof(rb_mentry) + L2P_RCTX_NUM];
    // Links of the record's list of commands (not a base: the element
    // stays first).
    cmd *live_prev = nullptr;
    cmd *live_next = nullptr;
    bool listed = false;
    // The map entry whose block counts this read in flight (0: none).
    xt_u64 held = 0;
};

// A host bio, split into requests.
struct hio : cached<hio> {
    qlmv_bio_done_fn done;
    void *ctx;
    std::atomic<int> parts{1};
    std::atomic<int> err{0};
    io_state *st = nullptr;
    xt_u64 held = 0;   // LBAs of a write counted against the stream's room until it ends
    xt_u32 bytes = 0;  // counted in the drive's outstanding_size until it ends
    bool dsm = false;  // a discard, counted in ost_dsm_req until it ends
    // A host bio's kind in the latency page (-1: the block FTL's own) and
    // its submission.
    int lat_kind = -1;
    xt_u64 start_us = 0;
};

// The latency of one kind of host bio (log page 0xC0), in shards by CPU: every
// bio's end adds to them, and bios ending side by side on other CPUs would
// otherwise take turns at the same lines. The page adds the shards up.
constexpr xt_u32 kLatShards = 16;
struct alignas(64) lat_counts {
    std::atomic<xt_u64> count{0}, total_us{0}, max_us{0}, errors{0};
    std::atomic<xt_u32> bins[QLM_BLK_LAT_BINS] = {};
};

// The records in flight, in shards by record (each with its own lock), so
// that bios on different CPUs enter and leave them side by side.
constexpr xt_u32 kLiveShards = 16;
struct alignas(64) live_shard {
    std::mutex lock;
    live_list<rec> live;
};

struct io_state {
    qlmv_host_drive *hd = nullptr;
    qlmv_drive *drv = nullptr;
    qlm_bd_device bd{};
    // Guards the admission of writes (their room), the stop's and the
    // gate's waits and the rarer counts; a read or a discard passes the
    // gate without it, and no bio takes it on its way out unless a stop
    // waits for it.
    std::mutex lock;
    std::condition_variable cv;
    live_shard shards[kLiveShards];
    qlmv_blk_io_stats stats{};   // less the counts kept below
    // The bios and requests taken, in shards by CPU like the latencies
    // (every bio adds to both).
    struct alignas(64) cpu_counts {
        std::atomic<xt_u64> bios{0};
        std::atomic<xt_u64> requests{0};
    };
    cpu_counts counts[kLatShards];
    std::vector<qlm_atomic_t> gc_progress;
    bool own_arrays = false;
    bool own_table = false;   // the super-block table was built here
    bool threads_stopped = false;
    bool routing_saved = false;   // the orderly stop's routing save ran
    // Set by the stop (under `lock`): bios that come later are refused.
    // `entering` counts the bios from their look at the gate to the end of
    // their submission, with kStopWaits set by the stop in the same word: a
    // bio counts itself and sees the mark in one step, and the last bio out
    // after the mark sets `drained` (under `lock`), the stop's sign that
    // every bio that came before it is submitted. (The state's life is the
    // release's own wait, on the host state's `blk_io_users`.)
    std::atomic<bool> closing{false};
    bool drained = false;
    alignas(64) std::atomic<xt_u32> entering{0};
    // The request queue stopped by a management operation: bios wait at the
    // gate (not counted in `entering`) until it starts again or the stop.
    std::atomic<bool> queue_stopped{false};
    // LBAs of the writes admitted and not yet ended: the room they may still
    // take (an admission adds its LBAs with a compare-and-swap against the
    // count it judged by, so that no other admission slips in between; the
    // end takes them off). `no_room` is set from the first write refused for
    // want of room to the next one admitted (one message per such spell;
    // written under `lock`, read without it by the open-block admission).
    std::atomic<xt_u64> held_lbas{0};
    std::atomic<bool> no_room{false};
    // Host writes are paced against GC's moves while the free superblocks
    // are within kPaceBand of the floor (set from the admission's last look
    // at the count: `pace_lbas` admitted since, GC's deallocations then in
    // `pace_freed`; one admission at a time looks again, `pace_looking`).
    std::atomic<bool> paced{false};
    std::atomic<xt_u64> pace_lbas{0};
    std::atomic<xt_u32> pace_freed{0};
    std::atomic<bool> pace_looking{false};
    // New data a start that finds the drive full may still place in the
    // overwrite reserve, until its first refusal (under `lock`): a full
    // drive's file system replays its journal at its next mount, and e2fsck
    // writes what it mends.
    xt_u64 start_reserve_lbas = 0;
    qlmv_prefetch *pf = nullptr;
    // Placed writes handed to the relay thread and not yet through their
    // map update: while any is, the next one goes the same way, so that the
    // stream's writes reach the staging in the order they were placed.
    std::atomic<xt_u32> relay_owed{0};
    xt_u64 started_us = 0;
    lat_counts lat[kLatShards][QLM_BLK_LAT_KINDS];
};

// The host I/O state of `hd` (null before the start and after the release).
io_state *io_of(qlmv_host_drive *hd)
{
    return hd ? static_cast<io_state *>(std::atomic_ref<void *>(hd->blk_io).load()) : nullptr;
}

// Set in `blk_io_users` by the release: a caller that counts itself later
// finds no state.
constexpr xt_u32 kReleasing = 1u << 31;

// A look at the host I/O state by a caller the stop does not wait for (a
// bio's submission, the queries), from before its read of the pointer to
// its last touch of the state. It counts itself and sees the release's mark
// in one step: the release, which marks and then waits for the callers
// counted before its mark, never frees the state under one of them.
class io_ref {
public:
    explicit io_ref(qlmv_host_drive *hd) : hd_(hd)
    {
        if (!hd_) return;
        if (!(users().fetch_add(1) & kReleasing)) {
            st_ = io_of(hd_);
            return;
        }
        // Too late: out at once, so that callers coming one after another
        // keep the release waiting no longer than an instant each.
        leave();
        hd_ = nullptr;
    }
    ~io_ref()
    {
        if (hd_) leave();
    }
    io_ref(const io_ref &) = delete;
    io_ref &operator=(const io_ref &) = delete;
    io_state *get() const { return st_; }

private:
    std::atomic_ref<xt_u32> users() const { return std::atomic_ref<xt_u32>(hd_->blk_io_users); }
    // The last one out wakes a release that waits; the wake names the
    // address only (the host state outlives its host I/O).
    void leave()
    {
        if ((users().fetch_sub(1) & ~kReleasing) == 1) users().notify_all();
    }
    qlmv_host_drive *hd_;
    io_state *st_ = nullptr;
};

io_state *state_of(qlm_mul_drv *d)
{
    return io_of(d && d->ftl_mq_ctx ? static_cast<qlmv_host_drive *>(d->ftl_mq_ctx->driver_handle) : nullptr);
}
// The shard of the calling CPU (a thread that moves on meanwhile counts in
// the one it was on: the sums stay whole).
xt_u32 cpu_shard() { return (unsigned)qlm_get_cpuid() % kLatShards; }
io_state::cpu_counts &cpu_counts_of(io_state *st) { return st->counts[cpu_shard()]; }

rec *rec_of(blk_ftl_coh_bio *v)
{
    return static_cast<rec *>(reinterpret_cast<rec_head *>(reinterpret_cast<xt_u8 *>(v) - offsetof(rec_head, view)));
}
rec *rec_of(qlm_request *q) { return static_cast<rec *>(reinterpret_cast<rec_head *>(q)); }
cmd *cmd_of(blk_ftl_callback_elem *e) { return reinterpret_cast<cmd *>(e); }
xt_u8 dev_of(qlm_mul_drv *d) { return d->rvn_devID; }
bool frozen(qlm_mul_drv *d) { return qlm_sync_fetch(&d->flag_dev_freeze) != 0; }

void count(io_state *st, xt_u64 qlmv_blk_io_stats::*f, xt_u64 n = 1)
{
    std::lock_guard<std::mutex> g(st->lock);
    st->stats.*f += n;
}

live_shard &shard_of(io_state *st, const rec *r)
{
    return st->shards[(reinterpret_cast<uintptr_t>(r) / alignof(std::max_align_t)) % kLiveShards];
}

void enter_live(io_state *st, rec *r)
{
    live_shard &sh = shard_of(st, r);
    std::lock_guard<std::mutex> g(sh.lock);
    sh.live.insert(r);
}

constexpr xt_u32 kStopWaits = 1u << 31;

// A bio leaves the gate; the last one out once a stop waits wakes it, under
// the lock the stop looks under (its last touch of the state).
void leave(io_state *st)
{
    if (st->entering.fetch_sub(1) == (kStopWaits | 1)) {
        std::lock_guard<std::mutex> g(st->lock);
        st->drained = true;
        st->cv.notify_all();
    }
}

// Every shard locked, in order, for a look at all the records in flight.
struct all_shards {
    io_state *st;
    explicit all_shards(io_state *s) : st(s)
    {
        for (auto &sh : st->shards) sh.lock.lock();
    }
    ~all_shards()
    {
        for (auto &sh : st->shards) sh.lock.unlock();
    }
    template <class F>
    void each(F f)
    {
        for (auto &sh : st->shards)
            for (rec *r : sh.live) f(r);
    }
};

void count_latency(lat_counts *c, xt_u64 us, int err)
{
    c->count.fetch_add(1, std::memory_order_relaxed);
    c->total_us.fetch_add(us, std::memory_order_relaxed);
    if (err) c->errors.fetch_add(1, std::memory_order_relaxed);
    c->bins[qlm_blk_lat_bin(us)].fetch_add(1, std::memory_order_relaxed);
    for (xt_u64 m = c->max_us.load(std::memory_order_relaxed);
         us > m && !c->max_us.compare_exchange_weak(m, us, std::memory_order_relaxed);) {
    }
}

void end_hio(hio *h, int err)
{
    if (err) {
        int z = 0;
        (void)h->err.compare_exchange_strong(z, err);
    }
    if (h->parts.fetch_sub(1) == 1) {
        if (h->held) h->st->held_lbas.fetch_sub(h->held);
        // A quiesce waits for these: they drop before the caller hears of
        // the end, as a block device's accounting does.
        if (h->lat_kind >= 0)
            count_latency(&h->st->lat[cpu_shard()][h->lat_kind], qlm_gettimeus() - h->start_us,
                          h->err.load());
        qlm_mul_drv *d = h->st->hd->blk_ftl;
        qlm_atomic64_sub(h->bytes, &d->outstanding_size);
        if (h->dsm) qlm_atomic_dec(&d->ost_dsm_req);
        h->done(h->ctx, h->err.load());
        delete h;
    }
}

void free_rec(rec *r)
{
    io_state *st = r->st;
    live_shard &sh = shard_of(st, r);
    if (st->closing.load()) {
        // A stop waits for the records to end: it looks again, woken under
        // its lock.
        std::lock_guard<std::mutex> g(st->lock);
        {
            std::lock_guard<std::mutex> s(sh.lock);
            sh.live.erase(r);
        }
        st->cv.notify_all();
    } else {
        std::lock_guard<std::mutex> s(sh.lock);
        sh.live.erase(r);
    }
    delete r->rsvd;
    delete r;
}

// Makes and admits the request record of one part of host bio `h`.
void submit_part(io_state *st, hio *h, xt_u16 op, xt_u64 sector, xt_u32 bytes, xt_u8 *buf);

// Completes the host part of a record once; a discard admitted only in its
// first 16,384 LBAs resubmits the rest first.
void complete_host(rec *r, int err)
{
    if (r->completed.exchange(1)) return;
    io_state *st = r->st;
    const lba_info &li = r->view.coh_bio_lba;
    if (!err && r->view.is_trim && li.trim_end_lba < li.page_end_lba && !frozen(st->hd->blk_ftl)) {
        const xt_u64 next = (li.trim_end_lba + 1) * 8;
        const xt_u64 end = li.sect_end_lba + 1;
        r->parent->parts.fetch_add(1);
        count(st, &qlmv_blk_io_stats::trim_resubmits);
        submit_part(st, r->parent, QLM_BIO_DISCARD, next - st->bd.qlm_bd_lba_shift, (xt_u32)((end - next) * 512),
                    nullptr);
    }
    if (err) count(st, &qlmv_blk_io_stats::failed);
    end_hio(r->parent, err);
}

// The normal end of a request: released from the table, then completed.
void finish(rec *r)
{
    qlm_mul_drv *d = r->st->hd->blk_ftl;
    (void)blk_ftl_coh_unlock(d, r->iv ? r->iv : &r->view);
    if (!r->completed.load()) qlm_atomic_dec(&d->outstanding_req);
    complete_host(r, r->err.load() ? -EIO : 0);
    free_rec(r);
}

// One fewer command (or the sender's guard) outstanding.
void put_cmd_ref(rec *r)
{
    if (r->cmds.fetch_sub(1) == 1) finish(r);
}

void fail_rec(rec *r) { r->err.store(1); }

// A request whose host part ended before it was sent (failed by a quiesce or
// a freeze while it waited in the coherency table or for room in a queue)
// sends nothing more: its buffer is the caller's no longer.
bool given_up(rec *r) { return r->completed.load() != 0; }

// Submits the command of `r`, and again while the device has no room for it. The
// wait ends with the request given up, or once the device has completed
// nothing for kBusyLimitUs: a device that completes commands makes room,
// however long a loaded host takes to run it, and a command refused then is
// no failure of the drive's. A queue still full after kBusyCapUs while the
// device completes other queues' commands is stuck for this command: it
// fails then. The clock is read only when the queue is full (most commands
// go at once).
template <class Submit>
qlmError submit_while_busy(qlmv_drive *drv, rec *r, Submit submit)
{
    qlmError rc = submit();
    if (!qlm_submit_busy(rc)) return rc;
    const xt_u64 first = qlm_gettimeus();
    xt_u64 seen = drv->delivered.load(), since = first;
    while (qlm_submit_busy(rc) && !given_up(r)) {
        const xt_u64 now = qlm_gettimeus(), done = drv->delivered.load();
        if (now - first >= kBusyCapUs) break;
        if (done != seen) {
            seen = done;
            since = now;
        } else if (now - since >= kBusyLimitUs) {
            break;
        }
        qlmv_poll_now(drv);   // what frees the queue may be this thread's to hand out
        qlm_usleep(kBusyWaitUs);
        rc = submit();
    }
    return rc;
}

cmd *new_cmd(rec *r, cmd_kind k, xt_u64 lba, xt_u32 n)
{
    cmd *c = new cmd();
    memset(static_cast<void *>(&c->elem), 0, sizeof c->elem);
    memset(static_cast<void *>(&c->io), 0, sizeof c->io);
    memset(&c->lst, 0, sizeof c->lst);
    memset(&c->lc, 0, sizeof c->lc);
    memset(c->run, 0, sizeof c->run);
    c->elem.coh_bio = &r->view;
    c->elem.qlm_mdrv = r->st->hd->blk_ftl;
    c->r = r;
    c->kind = k;
    c->lba = lba;
    c->n = n;
    std::lock_guard<std::mutex> g(r->cmd_lock);
    r->cmds_live.insert(c);
    return c;
}

void free_cmd(cmd *c)
{
    if (c->token) (void)qlmv_token_free(c->r->st->drv, c->token);
    if (c->held) mim_count_host_read(c->elem.qlm_mdrv, c->held, -1);
    {
        std::lock_guard<std::mutex> g(c->r->cmd_lock);
        c->r->cmds_live.erase(c);
    }
    delete c;
}

void put_cmd(cmd *c)
{
    if (c->refs.fetch_sub(1) == 1) free_cmd(c);
}

// One more on this CPU's copy of a per-CPU count of the drive.
void count_percpu(void *pcp, xt_u64 n = 1)
{
    if (!pcp) return;
    linux_this_cpu_add_xt_64(pcp, (xt_64)n);
}

// Submits a read of the run in `c->run` into `pages`; retries while the
// device has no room.
qlmError submit_read(qlm_mul_drv *d, cmd *c, void **pages, rvn_callback_t cb)
{
    c->token = qlmv_token_create(c->r->st->drv, pages, c->n);
    if (!c->token) return ERROR_INVALID_PARAM;
    blk_ftl_io_ctx &io = c->io;
    qlmv_read_io(&io, d, c->lba, c->n, c->token, c->run, cb, &c->elem);
    const qlmError rc = submit_while_busy(c->r->st->drv, c->r, [&] { return rvn_submit_read(&io); });
    if (rc == NO_ERROR) count_percpu(d->tot_smt_rd_cmd);
    return rc;
}

// One lookup from `lba` for at most `n` LBAs: the run (rlen LBAs) and the
// LBAs accounted for (clen >= 1). A hot lookup answers the read-ahead's
// markers as runs of their own.
qlmError lookup(qlm_mul_drv *d, xt_u64 lba, xt_u32 n, l2p_lookup_ctx *c, bool hot = false)
{
    for (int tries = 0; tries < 3; tries++) {
        memset(c, 0, sizeof *c);
        c->lba = lba;
        c->llen = n;
        c->hot_read = hot ? 1 : 0;
        qlm_mpage *page = nullptr;
        qlmError rc = l2p_map_lookup(d, c, &page, 0);
        if (rc == NO_ERROR) rc = l2p_fill_lookup_ctx(d, c, page, nullptr, 0);
        if (rc != NO_ERROR) return rc;
        if (c->invalid != 2) break;   // the page moved on: look again
    }
    // A page that kept moving is not read as zeros.
    if (c->invalid == 2) return ERROR_INVALID_L2P_ENTRY;
    if (c->clen == 0) c->clen = 1;
    return NO_ERROR;
}

// A lookup for a read of the media: the block of the run answered counts
// the read (`*held`, to be given back once the read has ended) before the
// map is looked at again, so that garbage collection cannot hand the block
// back between the lookup and the read: a move it applied before it found
// no read counted shows in the second look, which then starts over.
qlmError held_lookup(qlm_mul_drv *d, xt_u64 lba, xt_u32 n, l2p_lookup_ctx *c, xt_u64 *held, bool hot = false)
{
    *held = 0;
    for (;;) {
        qlmError rc = lookup(d, lba, n, c, hot);
        if (rc != NO_ERROR || !c->rlen || prefetch_is_marker(c->mentry)) return rc;
        mim_count_host_read(d, c->mentry.data, 1);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        l2p_lookup_ctx again;
        rc = lookup(d, lba, n, &again, hot);
        if (rc == NO_ERROR && again.rlen == c->rlen && again.clen == c->clen &&
            memcmp(&again.mentry, &c->mentry, sizeof(mentry) + c->rlen) == 0) {
            *held = c->mentry.data;
            return NO_ERROR;
        }
        mim_count_host_read(d, c->mentry.data, -1);
        if (rc != NO_ERROR) return rc;
    }
}

void map_release(qlm_mul_drv *d, const l2p_update_ctx &u)
{
    for (xt_u32 i = 0; i < u.rlen && u.off + i < L2P_RCTX_NUM; i++) {
        const release_ctx rc = u.rctx[u.off + i];
        if (rc.sid != 0xFFFF) l2p_count_released(d, rc.sid, rc.len);
    }
}

// The map update of a placed write of `n` LBAs from `lba`: one call per map
// page, advancing by the length each call answers.
qlmError map_update_write(qlm_mul_drv *d, xt_u64 lba, xt_u32 n, write_cb_ctx *wcb, blk_ftl_coh_bio *v)
{
    l2p_update_ctx u{};
    u.lba = lba;
    u.llen = n;
    u.all_mentry = reinterpret_cast<mentry *>(wcb->each_pba);
    u.stream = HOT_STREAM0;
    u.coh_bio = v;
    while (u.llen) {
        const qlmError rc = l2p_map_update(d, &u);
        if (rc != NO_ERROR) return rc;
        if (!u.rlen) return ERROR_INVALID_L2P_ENTRY;
        map_release(d, u);
        u.lba += u.rlen;
        u.off += u.rlen;
        u.g_off += u.rlen;
        u.llen -= u.rlen;
        u.rlen = 0;
    }
    return NO_ERROR;
}

// A placed write: its map update, its map-log staging, and one command
// fewer for its request.
void place_write(qlm_mul_drv *d, cmd *c)
{
    rec *r = c->r;
    // Padding holds no LBA: nothing is mapped or staged.
    const bool filler = r->iv && r->iv->internal_lba == ~0ull;
    if (!filler && !c->elem.error) qlmv_test_placed(r->st->drv, c->lba, c->n);
    if (!filler && !c->elem.error && !r->err.load() &&
        map_update_write(d, c->lba, c->n, &c->elem.wr_ctx.wcb, &r->view) != NO_ERROR)
        fail_rec(r);
    // What was placed is in its block whatever became of the request:
    // the block's map log describes it.
    if (!filler && !c->elem.error) blk_meta_stage_host_write(d, &c->elem.wr_ctx.wcb, c->lba, c->n);
    // Noted once its block is numbered (the block's first staging numbers
    // it: the position of a block without its number is never taken for
    // the newest) and before it is acknowledged; counted since its
    // submission (blk_ftl_send_write), so that a trim whose stamp may lie
    // at or after it waits until it is in the map.
    if (!filler && !c->elem.error) blk_meta_note_host_write(d, &c->elem.wr_ctx.wcb, c->n);
    blk_meta_hot_map_end(d, c->elem.wr_ctx.map_slot);
    put_cmd(c);
    put_cmd_ref(r);
}

xt_u32 s0_write_qid(qlmv_host_drive *hd)
{
    return QLM_HWQ_HOST_READ_BASE + hd->mq.ioq_config.rdq_per_unit + QLM_HWQ_GRP_S0_WRITE;
}

// The whole 4 KiB LBAs a request's sectors cover.
void whole_lbas(const lba_info &li, xt_u64 *first, xt_u64 *last)
{
    *first = li.sect_start_lba % 8 ? li.map_start_lba + 1 : li.map_start_lba;
    *last = (li.sect_end_lba + 1) % 8 ? li.map_end_lba - 1 : li.map_end_lba;
}

void submit_part(io_state *st, hio *h, xt_u16 op, xt_u64 sector, xt_u32 bytes, xt_u8 *buf)
{
    qlm_mul_drv *d = st->hd->blk_ftl;
    rec *r = new rec();
    memset(&r->req, 0, sizeof r->req);
    memset(static_cast<void *>(&r->view), 0, sizeof r->view);
    r->parent = h;
    r->st = st;
    r->buf = buf;
    r->bio.bi_sector = sector;
    r->bio.bi_size = bytes;
    r->bio.op = op;
    const xt_u64 s0 = st->bd.qlm_bd_lba_shift + sector;
    const xt_u64 s1 = s0 + bytes / 512 - 1;
    const xt_u32 lbas = (xt_u32)(s1 / 8 - s0 / 8 + 1);
    r->bio.bi_vcnt = (xt_u16)(lbas > 0xFFFF ? 0xFFFF : lbas);
    const bool aligned = s0 % 8 == 0 && (s1 + 1) % 8 == 0;
    if (lbas > 1 && op != QLM_BIO_DISCARD) r->rsvd = new rsvd_area;
    r->req.req = &r->bio;
    r->req.qlm_dev = &st->bd;
    r->req.bvec_tot_len = lbas;
    r->req.req_type = op == QLM_BIO_DISCARD ? QLM_REQ_TRIM : 0;
    r->req.start = qlm_gettimeus();
    qlm_atomic_set(&r->req.bvec_remain_count, (xt_32)lbas);
    blk_ftl_coh_bio *v = &r->view;
    v->qlm_bd = &st->bd;
    v->bvec_cnt = lbas;
    v->unaligned = aligned ? 0 : 1;
    v->signle_lba = aligned && lbas == 1 && op != QLM_BIO_DISCARD;
    v->rcv_time = r->req.start;
    v->smp_mem_ctx = r;
    if (op == QLM_BIO_READ) v->prefetch_on = (xt_u8)qlmv_prefetch_note(st->pf, s0 / 8, lbas);
    enter_live(st, r);
    cpu_counts_of(st).requests.fetch_add(1, std::memory_order_relaxed);
    qlm_atomic_inc(&d->outstanding_req);
    coh_bio_init(v, &r->bio, &r->req, blk_ftl_cb_callback, 0);
    const qlmError rc = blk_ftl_coh_lock(&st->bd, v, blk_ftl_cb_callback, &r->req);
    if (rc == NO_ERROR) return;
    // Refused: nothing of it is in the table or in flight.
    if (rc != (qlmError)3) fail_rec(r);
    if (!r->completed.load()) {
        qlm_atomic_dec(&d->outstanding_req);
        complete_host(r, -EIO);
    }
    free_rec(r);
}

}  // namespace

void qlmv_read_io(blk_ftl_io_ctx *io, qlm_mul_drv *d, xt_u64 lba, xt_u32 n, void *token, void *run, rvn_callback_t cb,
                  void *context)
{
    io->lba = lba;
    io->stream = HOT_STREAM0;
    io->qid = QLM_HWQ_HOST_READ_BASE;
    io->len = n;
    io->host_addr = token;
    io->cb = cb;
    io->context = context;
    io->pos_ctx.rvn_devID = d->rvn_devID;
    io->pos_ctx.map_entry = static_cast<rb_mentry *>(run);
    io->pos_ctx.io_mode.comp_stream = 1;
}

// ---------------------------------------------------------------------------
// Request-record services of the library.
// ---------------------------------------------------------------------------

xt_u32 qlm_get_bvec_cnt(blk_ftl_coh_bio *v, qlm_bio *) { return rec_of(v)->req.bvec_tot_len; }

int coh_bio_can_mem_pa(qlm_mul_drv *, blk_ftl_coh_bio *v)
{
    return v->source == 0 && rec_of(v)->rsvd && v->bvec_cnt <= kMaxReqLbas;
}
void **coh_bio_rsvd_pages(blk_ftl_coh_bio *v)
{
    return v->source == 0 && rec_of(v)->rsvd ? rec_of(v)->rsvd->pages : nullptr;
}
blk_ftl_coh_entry *coh_bio_rsvd_entries(blk_ftl_coh_bio *v)
{
    return v->source == 0 && rec_of(v)->rsvd ? rec_of(v)->rsvd->ents : nullptr;
}

int blk_ftl_init_bio_page_buf(qlm_bio *, blk_ftl_coh_bio *v, xt_u32 n)
{
    rec *r = rec_of(v);
    const lba_info &li = v->coh_bio_lba;
    if (v->is_trim && !v->flex_unaligned) {
        // The partial edges of a discard are left as they are: a discard
        // does not promise zeros, and only whole LBAs are unmapped.
        memset(v->bio_buf_list_ua, 0, sizeof v->bio_buf_list_ua);
        return 0;
    }
    auto *bufs = static_cast<bio_page_buf *>(qlm_malloc(n * sizeof(bio_page_buf)));
    if (!bufs) return -ENOMEM;
    memset(bufs, 0, n * sizeof(bio_page_buf));
    v->bio_buf_list = bufs;
    blk_ftl_mem_count(r->st->hd->blk_ftl, QLM_MEM_BIO_BUF_LIST, 1);
    for (xt_u32 i = 0; i < n; i++) {
        const xt_u64 lba = li.page_start_lba + i;
        bufs[i].page_buf = qlm_malloc(QLM_PAGE_SIZE);
        if (!bufs[i].page_buf) return -ENOMEM;
        memset(bufs[i].page_buf, 0, QLM_PAGE_SIZE);
        const xt_u64 a = std::max(li.sect_start_lba, lba * 8), b = std::min(li.sect_end_lba, lba * 8 + 7);
        if (a > b) continue;
        bufs[i].off = (xt_u32)((a - lba * 8) * 512);
        bufs[i].len = (xt_u32)((b - a + 1) * 512);
        if (v->rw && r->buf)
            memcpy(static_cast<xt_u8 *>(bufs[i].page_buf) + bufs[i].off, r->buf + (a - li.sect_start_lba) * 512,
                   bufs[i].len);
    }
    return 0;
}

void blk_ftl_coh_bio_init_bio_pages(blk_ftl_coh_bio *v, qlm_bio *, int)
{
    rec *r = rec_of(v);
    const xt_u32 n = v->signle_lba ? 1 : v->bvec_cnt;
    for (xt_u32 i = 0; i < n; i++) v->bio_pages[i] = r->buf + (size_t)i * QLM_PAGE_SIZE;
}

void blk_ftl_copy_coh_buffer_to_bio_pages(blk_ftl_coh_bio *v, void **, xt_u32)
{
    rec *r = rec_of(v);
    const lba_info &li = v->coh_bio_lba;
    for (xt_u32 i = 0; v->bio_buf_list && i < v->coh_bio_pnr; i++) {
        const bio_page_buf &b = v->bio_buf_list[i];
        if (!b.len || !r->buf) continue;
        const xt_u64 lba = li.page_start_lba + i;
        memcpy(r->buf + (lba * 8 + b.off / 512 - li.sect_start_lba) * 512, static_cast<xt_u8 *>(b.page_buf) + b.off,
               b.len);
    }
}

void free_bio_page_buf(bio_page_buf *bufs, xt_u32 n)
{
    for (xt_u32 i = 0; bufs && i < n; i++) {
        qlm_mfree(bufs[i].page_buf);
        bufs[i].page_buf = nullptr;
    }
}

void qlm_set_time(qlm_request *req, xt_u32 kind)
{
    // The record keeps its receive time only; the other time points are
    // not reported by this driver.
    if (kind == QLM_TIME_COH_INSERT && !req->start) req->start = qlm_gettimeus();
}

void qlm_blk_ftl_complete_request(qlm_mul_drv *, qlm_request *req, xt_u32 error, xt_u64)
{
    complete_host(rec_of(req), error ? -EIO : 0);
}

// The record stays with the driver until its commands have called back
// (freed at the stop): a late completion must not find it freed.
void qlm_kmem_page_free(qlm_mul_drv *, void *) {}

// ---------------------------------------------------------------------------
// Send paths.
// ---------------------------------------------------------------------------

qlmError blk_ftl_send_read(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    rec *r = rec_of(v);
    if (given_up(r)) {   // it only leaves the table
        r->cmds.store(1);
        put_cmd_ref(r);
        return NO_ERROR;
    }
    const xt_u64 first = v->coh_bio_lba.page_start_lba;
    const xt_u32 n = v->coh_bio_pnr;
    io_state *st = r->st;
    const bool hot = qlmv_prefetch_active(st->pf) != 0;
    r->cmds.store(1);   // the sender's guard
    for (xt_u32 i = 0; i < n;) {
        l2p_lookup_ctx c;
        xt_u64 held = 0;
        if (held_lookup(d, first + i, n - i, &c, &held, hot) != NO_ERROR) {
            fail_rec(r);
            break;
        }
        if (c.rlen && prefetch_is_marker(c.mentry)) {
            // Read ahead already: served from the ring while its data is
            // there, else read from the media through the saved entries.
            const xt_u32 served = qlmv_prefetch_serve(st->pf, &c, first + i, &v->bio_pages[i]);
            if (served) {
                i += served;
                continue;
            }
            if (held_lookup(d, first + i, n - i, &c, &held) != NO_ERROR) {
                fail_rec(r);
                break;
            }
        }
        if (c.rlen) {
            cmd *k = new_cmd(r, CMD_READ, first + i, c.rlen);
            k->held = held;
            memcpy(k->run, &c.mentry, sizeof(mentry) + c.rlen);
            r->cmds.fetch_add(1);
            if (submit_read(d, k, &v->bio_pages[i], blk_ftl_cb_callback) != NO_ERROR) {
                r->cmds.fetch_sub(1);
                fail_rec(r);
                free_cmd(k);
                break;
            }
            put_cmd(k);
        }
        // LBAs without data read as zeros.
        for (xt_u32 j = c.rlen; j < c.clen && i + j < n; j++) memset(v->bio_pages[i + j], 0, QLM_PAGE_SIZE);
        if (c.clen > c.rlen) count_percpu(d->tot_invalid_rd, c.clen - c.rlen);
        i += c.clen > c.rlen ? c.clen : (c.rlen ? c.rlen : 1);
    }
    if (v->prefetch_on) qlmv_prefetch_ahead(st->pf, first + n);
    put_cmd_ref(r);
    return NO_ERROR;
}

namespace {

void internal_done(void *ctx, int err)
{
    auto *v = static_cast<blk_ftl_coh_bio *>(ctx);
    if (v->cb) (void)v->cb(err ? ERROR_CODE : NO_ERROR, v->erh_cb_para, 0);
}

// An internal rewrite (or filler page) of the block FTL, admitted by the
// coherency table: written like host data by a record of its own, whose end
// releases the library's view and then calls the view's callback.
qlmError send_internal_write(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    io_state *st = state_of(d);
    const xt_u32 n = v->err_handle_size ? v->err_handle_size : 1;
    if (!st || (n > 1 && !v->bio_pages)) return ERROR_INVALID_PARAM;
    auto *h = new hio();
    h->done = internal_done;
    h->ctx = v;
    h->st = st;
    rec *r = new rec();
    memset(&r->req, 0, sizeof r->req);
    memset(static_cast<void *>(&r->view), 0, sizeof r->view);
    r->parent = h;
    r->st = st;
    r->iv = v;
    blk_ftl_coh_bio &w = r->view;
    w.source = v->source;
    w.rw = 1;
    w.smp_mem_ctx = r;
    w.coh_bio_lba = v->coh_bio_lba;
    if (v->internal_lba == ~0ull) w.coh_bio_lba.page_start_lba = QLM_NO_LBA;
    w.coh_bio_pnr = n;
    w.bvec_cnt = n;
    w.bio_pages = n == 1 ? &v->internal_page : v->bio_pages;
    enter_live(st, r);
    qlm_atomic_inc(&d->outstanding_req);
    return blk_ftl_send_write(d, &w);
}

}  // namespace

qlmError blk_ftl_send_write(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    if (v->source != 0 && !v->smp_mem_ctx) return send_internal_write(d, v);
    rec *r = rec_of(v);
    io_state *st = r->st;
    const xt_u64 first = v->coh_bio_lba.page_start_lba;
    const xt_u32 n = v->coh_bio_pnr;
    r->cmds.store(1);
    for (xt_u32 i = 0; i < n && !r->err.load() && !given_up(r); i += kMaxCmdLbas) {
        const xt_u32 len = n - i < kMaxCmdLbas ? n - i : kMaxCmdLbas;
        cmd *k = new_cmd(r, CMD_WRITE, first + i, len);
        k->token = qlmv_token_create(st->drv, &v->bio_pages[i], len);
        k->lst.nr_seg = 1;
        k->lst.nr_lba = len;
        k->lst.lba_arr[0].lba = first + i;
        k->lst.lba_arr[0].nr_seg_lba = len;
        k->lc.lba_list = &k->lst;
        blk_ftl_io_ctx &io = k->io;
        io.lba = first + i;
        io.stream = HOT_STREAM0;
        io.qid = s0_write_qid(st->hd);
        io.len = len;
        io.host_addr = k->token;
        io.lbactx = &k->lc;
        io.cb = blk_ftl_cb_callback;
        io.context = &k->elem;
        io.pos_ctx.rvn_devID = dev_of(d);
        io.pos_ctx.io_mode.comp_stream = 1;
        io.pos_ctx.io_mode.comp_io = 1;
        r->cmds.fetch_add(1);
        // Counted for the trims from each submission to its map update
        // (place_write): the card places it before the driver hears of it.
        xt_u32 &slot = k->elem.wr_ctx.map_slot;
        const qlmError rc = k->token ? submit_while_busy(st->drv, r, [&] { return blk_meta_submit_hot_write(d, &io, &slot); })
                                     : ERROR_INVALID_PARAM;
        if (rc != NO_ERROR) {
            r->cmds.fetch_sub(1);
            fail_rec(r);
            free_cmd(k);
        } else {
            count_percpu(d->tot_smt_wr_cmd);
            put_cmd(k);
        }
    }
    put_cmd_ref(r);
    return NO_ERROR;
}

namespace {

// Lets go of the edge reads' pages and commands.
void drop_edges(rec *r)
{
    for (xt_u32 k = 0; k < r->nedge_cmds; k++) put_cmd(r->edge_cmd[k]);
    for (xt_u32 k = 0; k < r->nedges; k++) {
        qlm_mfree(r->edge_page[k]);
        r->edge_page[k] = nullptr;
    }
    r->nedges = r->nedge_cmds = 0;
}

// Reads the old data of `n` LBAs of the request from index `first` into
// edge pages, one read per run; LBAs without data stay zeros. False when a
// read could not be issued: the lookup failed (*rc: its error) or the
// queue stayed full.
bool read_edge_unit(qlm_mul_drv *d, rec *r, xt_u32 first, xt_u32 n, qlmError *rc)
{
    blk_ftl_coh_bio *v = &r->view;
    const xt_u32 base = r->nedges;
    for (xt_u32 i = 0; i < n; i++) {
        void *page = qlm_malloc(QLM_PAGE_SIZE);
        if (!page) return false;
        memset(page, 0, QLM_PAGE_SIZE);
        r->edge_page[r->nedges] = page;
        r->edge_idx[r->nedges++] = first + i;
    }
    for (xt_u32 i = 0; i < n;) {
        const xt_u64 lba = v->coh_bio_lba.page_start_lba + first + i;
        l2p_lookup_ctx lk;
        xt_u64 held = 0;
        const qlmError lr = held_lookup(d, lba, n - i, &lk, &held);
        if (lr != NO_ERROR) {
            *rc = lr;
            return false;
        }
        if (lk.rlen) {
            cmd *c = new_cmd(r, CMD_EDGE, lba, lk.rlen);
            c->held = held;
            r->edge_cmd[r->nedge_cmds++] = c;
            memcpy(c->run, &lk.mentry, sizeof(mentry) + lk.rlen);
            if (submit_read(d, c, &r->edge_page[base + i], blk_ftl_rmw_callback) != NO_ERROR) {
                r->nedge_cmds--;   // never calls back
                free_cmd(c);
                return false;
            }
            put_cmd(c);
        }
        i += lk.clen > lk.rlen ? lk.clen : (lk.rlen ? lk.rlen : 1);
    }
    return true;
}

}  // namespace

// Reads the old data of the edge map units (the head unit, and the tail
// unit when it is another); the last read's completion hands the request
// back for the merge. A read that cannot be issued (no page, a queue still
// full after its retries) fails the request with an error and never stops
// the coherency thread: the reads already issued complete first, then the
// merge step fails the write and releases its LBAs; with none issued the
// request ends here.
qlmError handle_blk_ftl_rmw(qlm_mul_drv *d, blk_ftl_coh_bio *v, xt_u32 head, xt_u32 tail)
{
    rec *r = rec_of(v);
    count(r->st, &qlmv_blk_io_stats::rmw);
    if (v->is_trim) {
        // The partial edges of a discard keep their data; only its whole
        // LBAs are unmapped.
        v->rmw_state = 0;
        return handle_blk_ftl_trim(d, v);
    }
    const xt_u32 n = v->coh_bio_pnr;
    const xt_u32 unit = std::min(n, v->flex_unaligned && d->fmap_size > 1 ? d->fmap_size : 1u);
    qlmError hard = NO_ERROR;
    bool ok = true;
    if (head) ok = read_edge_unit(d, r, 0, unit, &hard);
    if (ok && tail && (!head || n > unit)) ok = read_edge_unit(d, r, n - unit, unit, &hard);
    // Every read kept in the list went to the device (a completion may
    // already have marked its element).
    const xt_u32 issued = r->nedge_cmds;
    if (!ok) {
        rvn_log(dev_of(d), BLK_REQ, PL_ERR, "%s: edge read of lba %llx not issued (%u sent), write fails\n", __func__,
                (unsigned long long)v->coh_bio_lba.page_start_lba, issued);
        fail_rec(r);
    }
    if (!issued) {
        if (ok) {
            // No edge holds data: the old bytes are zeros.
            v->rmw_state = 2;
            return rmw_merge_and_write(d, v);
        }
        drop_edges(r);
        v->rmw_state = 0;
        // The map asserted: the drive froze and its freeze finishing
        // completes the request.
        if (hard == ERROR_ASSERT || hard == ERROR_DEVICE_GONE) return hard;
        r->cmds.store(1);
        put_cmd_ref(r);
        return NO_ERROR;
    }
    // The completions wait for rmw_sent: the count they take down is set
    // first.
    qlm_atomic_set(&v->rmw_remain_act_num, (xt_32)issued);
    qlm_atomic_set(&v->rmw_sent, (xt_32)issued);
    return hard == ERROR_ASSERT || hard == ERROR_DEVICE_GONE ? hard : NO_ERROR;
}

qlmError rmw_merge_and_write(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    rec *r = rec_of(v);
    bool bad = r->err.load() != 0;
    for (xt_u32 k = 0; k < r->nedge_cmds; k++)
        if (r->edge_cmd[k]->elem.error) bad = true;
    for (xt_u32 k = 0; k < r->nedges && !bad; k++) {
        const bio_page_buf &b = v->bio_buf_list[r->edge_idx[k]];
        if (b.len == QLM_PAGE_SIZE) continue;
        auto *dst = static_cast<xt_u8 *>(b.page_buf);
        const auto *old = static_cast<const xt_u8 *>(r->edge_page[k]);
        memcpy(dst, old, b.off);
        memcpy(dst + b.off + b.len, old + b.off + b.len, QLM_PAGE_SIZE - b.off - b.len);
    }
    drop_edges(r);
    v->rmw_state = 0;
    if (bad) {
        // An edge that could not be read is not written with made-up bytes.
        rvn_log(dev_of(d), BLK_REQ, PL_ERR, "%s: edge read failed, write of lba %llx fails (%d)\n", __func__,
                (unsigned long long)v->coh_bio_lba.page_start_lba, (int)ERROR_RMW_ERROR);
        fail_rec(r);
        r->cmds.store(1);
        put_cmd_ref(r);
        return NO_ERROR;
    }
    return blk_ftl_send_write(d, v);
}

qlmError handle_blk_ftl_trim(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    rec *r = rec_of(v);
    xt_u64 a, b;
    whole_lbas(v->coh_bio_lba, &a, &b);
    if (b > v->coh_bio_lba.trim_end_lba) b = v->coh_bio_lba.trim_end_lba;
    if (a <= b && b != ~0ull) {
        // With map-page persistence the trim is answered once the trim
        // journal has written what makes it durable (qlm_trim_flush_done),
        // and the journal owns the update context.
        l2p_update_ctx local{};
        auto *u = d->mpage_mgr ? static_cast<l2p_update_ctx *>(qlm_malloc(sizeof(l2p_update_ctx))) : &local;
        if (!u) {
            fail_rec(r);
        } else {
            memset(static_cast<void *>(u), 0, sizeof(*u));
            u->lba = a;
            u->llen = (xt_u32)(b - a + 1);
            u->is_discard = 1;
            u->coh_bio = v;
            for (auto &t : u->tlbas) t = ~0ull;
            if (u != &local) (void)split_to_trim_range(d, a, b, u->tlbas);
            while (u->llen) {
                if (l2p_map_update(d, u) != NO_ERROR || !u->rlen) {
                    fail_rec(r);
                    break;
                }
                u->lba += u->rlen;
                u->off += u->rlen;
                u->g_off += u->rlen;
                u->llen -= u->rlen;
                u->rlen = 0;
            }
            if (u != &local) {
                u->lba = a;
                u->llen = (xt_u32)(b - a + 1);
                (void)mpage_trim_flush(d, u);
                return NO_ERROR;
            }
        }
    }
    r->cmds.store(1);
    put_cmd_ref(r);
    return NO_ERROR;
}

void qlm_trim_flush_done(qlm_mul_drv *, void *coh_bio, int err)
{
    rec *r = rec_of(static_cast<blk_ftl_coh_bio *>(coh_bio));
    if (err) fail_rec(r);
    r->cmds.store(1);
    put_cmd_ref(r);
}

// ---------------------------------------------------------------------------
// Completion relay hooks.
// ---------------------------------------------------------------------------

qlmError blk_ftl_complete_hotio(blk_ftl_callback_elem *elem, xt_u32)
{
    cmd *c = cmd_of(elem);
    rec *r = c->r;
    if (elem->error) fail_rec(r);
    if (c->kind == CMD_WRITE) {
        // A stream-0 write calls back twice (in the buffer, then placed).
        // The map update of the second runs on the submitter that polls
        // while the write stays in the block the stream stages into and no
        // placed write waits on the relay; a write that takes the stream
        // into its next block (whose staging queues the block before for
        // its map log) goes to the relay, as does every write after it
        // until the relay has placed them, and so does one delivered by
        // the completion thread.
        if (qlm_atomic_inc_return(&elem->wr_ctx.ack_seq) < 2) return NO_ERROR;
        if (!elem->error && !(r->iv && r->iv->internal_lba == ~0ull)) qlmv_test_reported(r->st->drv, c->lba, c->n);
        io_state *st = r->st;
        if (qlmv_in_polled_delivery() && st->relay_owed.load() == 0 &&
            (elem->error || blk_meta_host_write_in_current(elem->qlm_mdrv, &elem->wr_ctx.wcb, c->n))) {
            place_write(elem->qlm_mdrv, c);
            return NO_ERROR;
        }
        st->relay_owed.fetch_add(1);
        return (qlmError)1;
    }
    put_cmd(c);
    put_cmd_ref(r);
    return NO_ERROR;
}

void blk_ftl_cb_dequeue(qlm_mul_drv *d)
{
    for (;;) {
        unsigned long flags = 0;
        xt_u64 ts = 0;
        linux_spin_lock_irqsave_ts(&d->blk_ftl_cb_mutex, &flags, &ts);
        qlm_rlist *l = nullptr;
        if (!qlm_list_empty(&d->blk_ftl_cb_queue)) {
            l = qlm_list_entry(d->blk_ftl_cb_queue.next, qlm_rlist, list);
            qlm_list_del_init(&l->list);
        }
        linux_spin_unlock_irqrestore_ts(&d->blk_ftl_cb_mutex, flags, ts);
        if (!l) return;
        qlm_atomic_dec(&d->blk_ftl_cb_queue_number);
        auto *elem = reinterpret_cast<blk_ftl_callback_elem *>(reinterpret_cast<xt_u8 *>(l - l->idx) -
                                                               offsetof(blk_ftl_callback_elem, rlist));
        cmd *c = cmd_of(elem);
        io_state *st = c->r->st;
        place_write(d, c);
        st->relay_owed.fetch_sub(1);
    }
}

// A write of the block FTL's data mover (a host write of LBAs it moves):
// called back twice like any stream-0 write (in the buffer, then placed).
// Once placed, its locations go in the map and its block's map log before
// the mover's own callback frees the slot: the mover lets go of a source
// block only when every slot is free again. A write that failed changes
// nothing in the map.
qlmError blk_ftl_cmpl_write(blk_ftl_callback_elem *elem)
{
    if (qlm_atomic_inc_return(&elem->wr_ctx.ack_seq) < 2) return NO_ERROR;
    qlm_mul_drv *d = elem->qlm_mdrv;
    const auto *l = static_cast<const qlm_lba_list *>(elem->pf_lba_list);
    qlmError st = elem->error ? (qlmError)elem->error : NO_ERROR;
    if (st == NO_ERROR && (!l || l->nr_seg != 1)) st = ERROR_INVALID_PARAM;
    if (st == NO_ERROR) {
        const xt_u64 lba = l->lba_arr[0].lba;
        const xt_u32 n = l->lba_arr[0].nr_seg_lba;
        st = map_update_write(d, lba, n, &elem->wr_ctx.wcb, nullptr);
        blk_meta_stage_host_write(d, &elem->wr_ctx.wcb, lba, n);
        // Once its block is numbered, as a host write's (place_write).
        blk_meta_note_host_write(d, &elem->wr_ctx.wcb, n);
    }
    // Counted since its submission (submit_user_data_write), whatever became
    // of it.
    blk_meta_hot_map_end(d, elem->wr_ctx.map_slot);
    return elem->cb ? elem->cb(st, elem, 0) : NO_ERROR;
}

// ---------------------------------------------------------------------------
// Metadata writes of the block FTL's flusher.
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u64 kMetaRetryUs = 100;
constexpr xt_u64 kMetaLimitUs = 60000000;   // the stream may still pad and seal the block before

// One unit in flight; the device layer stores its location in the first word.
struct meta_unit {
    xt_u64 pba;
    rvn_callback_t cb;
    void *ctx;
    xt_u32 idx;
};

qlmError meta_unit_done(qlmError status, void *context, xt_u32)
{
    auto *u = static_cast<meta_unit *>(context);
    if (u->idx == 0 && status == NO_ERROR) *static_cast<xt_u64 *>(u->ctx) = u->pba;
    (void)u->cb(status, u->ctx, u->idx);
    delete u;
    return NO_ERROR;
}

bool meta_busy(qlmError e)
{
    return e == ERROR_INVALID_MID || qlm_submit_busy(e) || e == ERROR_DEVICE_NOT_READY;
}

xt_u32 meta_qid(qlmv_host_drive *hd, xt_u32 ml_stream)
{
    if (ml_stream == 4) return QLM_HWQ_S4_WRITE;
    if (ml_stream == 5) return QLM_HWQ_S5_WRITE;
    return QLM_HWQ_HOST_READ_BASE + hd->mq.ioq_config.rdq_per_unit + QLM_HWQ_GRP_S3_WRITE;
}

}  // namespace

qlmError blk_ftl_send_meta(qlm_mul_drv *d, xt_u32 sid, xt_u32 stream, const void *data, xt_u32 len, xt_u32 footer,
                           rvn_callback_t cb, void *ctx)
{
    xt_u32 taken = 0;
    return blk_ftl_send_meta_units(d, sid, stream, data, len, footer, cb, ctx, &taken);
}

qlmError blk_ftl_send_meta_units(qlm_mul_drv *d, xt_u32 sid, xt_u32 stream, const void *data, xt_u32 len,
                                 xt_u32 footer, rvn_callback_t cb, void *ctx, xt_u32 *taken)
{
    *taken = 0;
    io_state *st = state_of(d);
    if (!st || !data || !cb || !ctx || stream > 2 || sid > 0xFFFF || (footer && len != 1)) return ERROR_INVALID_PARAM;
    const xt_u32 ml_stream = stream + 3;
    for (xt_u32 i = 0; i < len; i++) {
        auto *u = new meta_unit{0, cb, ctx, i};
        blk_ftl_io_ctx io{};
        io.stream = ml_stream;
        io.qid = meta_qid(st->hd, ml_stream);
        io.len = 1;
        io.sid = (xt_u16)sid;
        io.last = footer ? 1 : 0;
        io.host_addr = const_cast<xt_u8 *>(static_cast<const xt_u8 *>(data)) + (size_t)i * 4096;
        io.cb = meta_unit_done;
        io.context = u;
        io.pos_ctx.rvn_devID = dev_of(d);
        qlmError rc = rvn_submit_write(&io);
        for (const xt_u64 t0 = qlm_gettimeus(); meta_busy(rc) && qlm_gettimeus() - t0 < kMetaLimitUs;) {
            if (frozen(d)) break;
            if (qlm_atomic_read(&d->surprising_remove)) break;
            qlm_usleep(kMetaRetryUs);
            io.len = 1;
            rc = rvn_submit_write(&io);
        }
        if (rc != NO_ERROR) {
            delete u;
            *taken = i;
            if (frozen(d)) return ERROR_ASSERT;
            if (qlm_atomic_read(&d->surprising_remove)) return ERROR_DEVICE_GONE;
            return meta_busy(rc) ? ERROR_TIMEOUT : rc;
        }
    }
    *taken = len;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Queue services of the polling manager.
// ---------------------------------------------------------------------------

namespace {

xt_u32 queue_pending(qlmv_drive *drv, xt_u32 qid)
{
    if (!drv || qid >= drv->nq) return 0;
    qlmv_queue &q = drv->queues[qid];
    std::lock_guard<std::mutex> g(q.lock);
    return (q.sq_tail - q.sq_head) + (xt_u32)q.cq.size();
}

xt_u32 drain(qlmv_drive *drv, xt_u32 qid, xt_u32 credit)
{
    void *qp = qlmv_queue_qp(drv, qid);
    if (!qp) return 0;
    const int n = qlmv_process_cq(qp, 1, (xt_u64)(credit & 0xFFFF) << 16 | 1);
    return n > 0 ? (xt_u32)n : 0;
}

xt_u32 read_qid(qlmv_host_drive *hd, xt_u32 cpu)
{
    return QLM_HWQ_HOST_READ_BASE + (cpu < QLM_MAX_CPUS ? hd->cpu2rdqid[cpu] : 0);
}

// The stream-0 write queue of a CPU, as the device layer picks it for a
// write submitted there.
xt_u32 cpu_write_qid(qlmv_host_drive *hd, xt_u32 cpu)
{
    const xt_u32 w = hd->mq.ioq_config.wrq_per_stream;
    return s0_write_qid(hd) + (w ? cpu % w : 0);
}

}  // namespace

xt_u32 qlmv_cpu_pending(qlm_mul_drv *d, xt_u32 cpu)
{
    io_state *st = state_of(d);
    if (!st) return 0;
    const xt_u32 rd = queue_pending(st->drv, read_qid(st->hd, cpu));
    const xt_u32 wr = queue_pending(st->drv, cpu_write_qid(st->hd, cpu));
    return (rd > 0xFFFF ? 0xFFFF : rd) | (wr > 0xFFFF ? 0xFFFF : wr) << 16;
}

void *qlmv_cpu_queue(qlm_mul_drv *d, xt_u32 cpu, xt_u32 kind)
{
    io_state *st = state_of(d);
    if (!st || (kind != 1 && kind != 2)) return nullptr;
    return qlmv_queue_qp(st->drv, kind == 2 ? read_qid(st->hd, cpu) : cpu_write_qid(st->hd, cpu));
}

xt_u32 blk_ftl_cmpl_cmds(qlm_mul_drv *d, xt_u32 cpu, xt_u32 kind, xt_u32 credit)
{
    io_state *st = state_of(d);
    if (!st) return 0;
    switch (kind) {
    case 2:
        return drain(st->drv, read_qid(st->hd, cpu), credit);
    case 1:
        return drain(st->drv, cpu_write_qid(st->hd, cpu), credit);
    case 7: {
        // The device layer's own queues (below the host read queues).
        xt_u32 n = 0;
        for (xt_u32 q = 0; q < QLM_HWQ_HOST_READ_BASE; q++) n += drain(st->drv, q, credit);
        return n;
    }
    default:
        return 0;   // this driver has no queues of the other kinds
    }
}

void qlm_resubmit_bios(qlm_bd_device *) {}   // the driver never holds bios back

// The card's side: no command of the drive is owed a completion.
static bool card_idle(qlmv_drive *drv)
{
    if (!drv) return true;
    for (xt_u32 q = 0; q < drv->nq; q++) {
        std::lock_guard<std::mutex> g(drv->queues[q].owed_lock);
        if (!drv->queues[q].owed.empty()) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Start, stop and the bio entry.
// ---------------------------------------------------------------------------

// The block FTL's start-up (table, map, the start-up machine's path) runs
// on its rebuild thread; the driver waits this long for normal running.
constexpr xt_u32 kRebuildWaitMs = 600000;

namespace {

bool read_only_state(xt_32 st)
{
    return st == QLM_DEVICE_STATE_READONLY || st == QLM_DEVICE_STATE_READONLY_BY_DATALOSS ||
           st == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS;
}

// The state a start ends in is the one its recovery decided: the rebuild's
// (a data-loss start leaves the read/write lock in the block FTL's state), or
// the device layer's, which may have reached only the driver's record while
// no block FTL was attached yet. Running only when neither decided one; a
// state the device layer sets meanwhile is never overwritten. The bio entry
// reads the driver's record, so it is made to agree.
void settle_start_state(qlmv_host_drive *hd, qlm_mul_drv *d)
{
    const xt_32 decided = qlm_atomic_read(&hd->mdrv_state);
    const xt_32 target = read_only_state(decided) ? decided : QLM_DEVICE_STATE_RUNNING;
    xt_32 now = qlm_atomic_cmpxchg(&d->device_state, QLM_DEVICE_STATE_NOT_READY, target);
    if (now == QLM_DEVICE_STATE_NOT_READY) now = target;
    if (!read_only_state(now)) return;
    // Read by the throttle's tick while the state changes.
    __atomic_store_n(&d->read_mode, (xt_u8)1, __ATOMIC_RELAXED);
    if (!read_only_state(decided)) (void)qlm_atomic_cmpxchg(&hd->mdrv_state, decided, now);
}

}  // namespace

qlmError qlmv_blk_io_start(qlmv_host_drive *hd, xt_u64 lba_count)
{
    if (!hd || !hd->blk_ftl || io_of(hd) || !lba_count) return ERROR_INVALID_PARAM;
    qlm_mul_drv *d = hd->blk_ftl;
    auto *st = new io_state();
    st->hd = hd;
    st->started_us = qlm_gettimeus();
    st->drv = qlmv_drive_at(hd->index);
    st->bd.qlm_mdrv = d;
    st->bd.qlm_bd_lba_cnt = lba_count * 8;
    st->bd.qlm_bd_id = 1;
    if (!d->num_block) {
        xt_u32 blocks = 0, pages = 0;
        blk_ftl_get_sblock_pg_num((xt_u8)hd->index, &blocks, &pages);
        d->num_block = blocks + 2;
    }
    if (!d->default_mem_id_size) {
        // The configured size of a user super block: every unit of every
        // die page of its pages (4 KiB units).
        const qlm_board_nand_type &c = d->card_info;
        d->pages_per_blk = c.num_pg;
        d->default_mem_id_size = c.num_pg * c.page_data_unit * c.num_ch * c.num_ce * c.num_lun;
    }
    if (!d->nr_update_ccp) {
        st->gc_progress.resize(d->num_block + 3);
        d->nr_update_ccp = st->gc_progress.data();
        st->own_arrays = true;
    }
    std::atomic_ref<void *>(hd->blk_io).store(st);
    // The capacity a new drive is formatted to; a drive with system tables
    // keeps the one it was formatted to.
    d->user_lba_cnt = lba_count;
    d->qlm_bd0 = &st->bd;
    (void)update_drive_size(d, 1);
    st->own_table = true;
    if (hd->mpage_resident_max) d->mpage_resident_max = hd->mpage_resident_max;
    d->space_recount = hd->space_recount;
    qlmError rc = NO_ERROR;
    const xt_u64 t0 = qlm_gettimeus();
    if (fm_start_rebuild(d) != 0) rc = ERROR_DEVICE_NOT_READY;
    if (rc == NO_ERROR) rc = fm_wait_rebuild_done(d, kRebuildWaitMs);
    hd->blk_start_us = qlm_gettimeus() - t0;
    // A start that did not come up in time may still be loading.
    hd->blk_mpages_loaded = __atomic_load_n(&d->mpage_loaded, __ATOMIC_RELAXED);
    // The physical capacity the space figures count against: the card's
    // (the drive size this stand-in reports is the export's).
    // Stored whole: the throttle's heartbeat already reads it.
    if (rc == NO_ERROR) __atomic_store_n(&d->gmap.lba_per_drive, qlmv_blk_io_physical_lbas(hd), __ATOMIC_RELAXED);
    if (rc == NO_ERROR) {
        const xt_u64 cap = qlm_get_logic_capacity(d);
        if (cap && cap != lba_count) {
            rvn_log(dev_of(d), BLK_REQ, PL_WNT, "%s: the drive holds %llu blocks of 4 KiB, not %llu: exported as it is\n",
                    "qlmv_blk_io_start", (unsigned long long)cap, (unsigned long long)lba_count);
            st->bd.qlm_bd_lba_cnt = cap * 8;
        }
    }
    // Map-page persistence writes every changed map page to the system band
    // (on unless the drive switched it off before host I/O starts; the start
    // after an orderly stop has started it already to read the saved map).
    if (rc == NO_ERROR && d->mpage_persist && !d->mpage_mgr) rc = mpage_start(d);
    d->coh_time = static_cast<xt_u64 *>(qlm_malloc(QLM_COH_BUCKETS * sizeof(xt_u64)));
    d->coh_lba_chk = static_cast<xt_u64 *>(qlm_malloc(QLM_COH_BUCKETS * sizeof(xt_u64)));
    if (!d->coh_time || !d->coh_lba_chk) rc = ERROR_MALLOC;
    if (rc == NO_ERROR) {
        memset(d->coh_time, 0, QLM_COH_BUCKETS * sizeof(xt_u64));
        memset(d->coh_lba_chk, 0, QLM_COH_BUCKETS * sizeof(xt_u64));
        d->io_pa_mem = 1;
        settle_start_state(hd, d);
        rc = blk_ftl_coh_init(d);
    }
    if (rc == NO_ERROR) st->pf = qlmv_prefetch_create(d, st->drv, st->bd.qlm_bd_lba_cnt / 8);
    if (rc == NO_ERROR) rc = blk_ftl_cb_init(d);
    if (rc == NO_ERROR) rc = background_manager_init(d);
    if (rc == NO_ERROR) {
        (void)background_enable(d);
        rc = qlmv_host_thread_start(hd, QLM_PRIV_THREAD_SLOT_BLK_FTL_BG, blk_ftl_bg_check, d, "blk_ftl_bg_check");
        if (rc == NO_ERROR) qlm_atomic_set(&hd->pool.thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_BG].state, QLM_THRD_RUNNING);
    }
    // The metadata flusher writes the map logs of the blocks the host fills.
    if (rc == NO_ERROR) rc = fm_meta_init(d);
    if (rc == NO_ERROR) rc = fm_create_meta_data_flush_thread(d);
    // Garbage collection, once the device layer programs again (on unless
    // the drive switched it off before host I/O starts). A drive with a GC
    // engine has its host writes paced by the throttle against GC's credit.
    if (rc == NO_ERROR && d->gc_on) rc = gc_multi_drive_init(d);
    // Superblocks the export leaves alone are not free for GC either.
    if (rc == NO_ERROR && d->gc_on) gc_set_free_reserve(d, hd->keep_free_sblocks);
    if (rc == NO_ERROR && d->gc_on) rc = gc_start(d);
    if (rc == NO_ERROR && d->gc_on) {
        rvn_room room;
        (void)rvn_stream_room(dev_of(d), 0, 0, &room);
        if (room.free_sblocks <= new_data_floor(hd, true) + kOverwriteReserve) st->start_reserve_lbas = kStartReserveLbas;
    }
    // The media error handler moves data off blocks the device layer
    // reports failing (through the coherency table, so after it).
    if (rc == NO_ERROR) rc = blk_ftl_err_handle_init(d);
    if (rc == NO_ERROR) rc = blk_ftl_read_distb_init(d);
    if (rc == NO_ERROR) rc = qlmv_ns_start(hd);
    // The device layer's duties that need the block FTL (the one-unit read
    // path, the sweeps over its blocks) start once it is attached.
    if (rc == NO_ERROR) rvn_set_blk_ftl_ready(dev_of(d), 1);
    if (rc == NO_ERROR) blk_ftl_throttle_host_io_up(d);
    return rc;
}

void qlm_bd_stop_engines(qlm_mul_drv *d)
{
    io_state *st = state_of(d);
    if (!st || frozen(d)) return;
    (void)gc_stop_gc_thread(d);
    qlm_prefetch_exit(d);
    fm_stop_meta_data_flush_thread(d);
    (void)mpage_stop(d);
}

qlmError qlm_bd_restart_empty(qlm_mul_drv *d)
{
    io_state *st = state_of(d);
    if (!st || frozen(d)) return ERROR_ASSERT;
    // Everything the start builds goes: the map layer, the map and its
    // pool, the blocks' metadata stages, GC's engines and the table.
    fm_stop_flat_map(d);
    fm_meta_free(d);
    gc_free_engines(d);
    __atomic_store_n(&d->gc, nullptr, __ATOMIC_RELEASE);
    d->wl = nullptr;
    mpage_gsd_free_all_memory(d);
    l2p_map_release(d);
    if (d->mpage_pool) (void)free_mpage_pool(d);
    qlm_l2p_map_ctx_release(d);
    mim_release_table(d);
    qlmError rc = fm_start_rebuild(d) == 0 ? fm_wait_rebuild_done(d, kRebuildWaitMs) : ERROR_DEVICE_NOT_READY;
    if (rc == NO_ERROR) __atomic_store_n(&d->gmap.lba_per_drive, qlmv_blk_io_physical_lbas(st->hd), __ATOMIC_RELAXED);
    if (rc == NO_ERROR && d->mpage_persist && !d->mpage_mgr) rc = mpage_start(d);
    if (rc == NO_ERROR) st->pf = qlmv_prefetch_create(d, st->drv, st->bd.qlm_bd_lba_cnt / 8);
    if (rc == NO_ERROR) rc = fm_meta_init(d);
    if (rc == NO_ERROR) rc = fm_create_meta_data_flush_thread(d);
    if (rc == NO_ERROR && d->gc_on) rc = gc_multi_drive_init(d);
    if (rc == NO_ERROR && d->gc_on) gc_set_free_reserve(d, st->hd->keep_free_sblocks);
    if (rc == NO_ERROR && d->gc_on) rc = gc_start(d);
    return rc;
}

// The drive's size is the one the driver exports (the block device's),
// unless the system tables hold a provisioned capacity (in GB): then it is
// that capacity, on a reload and on the format that provisions it.
void set_blk_ftl_config_params(qlm_mul_drv *) {}

int update_drive_size(qlm_mul_drv *drive, xt_u32 how)
{
    const xt_u32 gb = drive && how == 2 ? qlm_master_prov_capacity(drive) : 0;
    const xt_u64 units = gb ? qlm_prov_gb_to_units(gb) : 0;
    if (units && units <= rvn_get_card_size(drive->rvn_devID)) {
        drive->drive_size_in_nsec = units * 8;
        return 0;
    }
    // A capacity the card cannot hold (another card under the same tables)
    // does not stop the start: the export's size serves.
    if (gb)
        rvn_log(drive->rvn_devID, BLK_REQ, PL_WNT, "%s: provisioned capacity %u GB does not fit the card\n",
                "update_drive_size", gb);
    if (!drive || !drive->qlm_bd0 || !drive->qlm_bd0->qlm_bd_lba_cnt) return 1;
    // A block device larger than the flash is formatted to the flash's
    // capacity with the export's as its user capacity above it.
    const xt_u64 card = rvn_get_card_size(drive->rvn_devID);
    const xt_u64 lbas = drive->qlm_bd0->qlm_bd_lba_cnt / 8;
    drive->drive_size_in_nsec = (card && lbas > card ? card : lbas) * 8;
    return 0;
}

xt_u64 qlmv_blk_io_physical_lbas(const qlmv_host_drive *hd)
{
    if (!hd) return 0;
    const xt_u64 card = rvn_get_card_size(static_cast<xt_u8>(hd->index));
    xt_u32 blocks = 0, pages = 0;
    blk_ftl_get_sblock_pg_num(static_cast<xt_u8>(hd->index), &blocks, &pages);
    if (!card || !blocks) return card;
    // The card's user band spread evenly over its user superblocks, less
    // the free ones new data leaves alone.
    const xt_u64 per_sblock = card / blocks;
    const bool gc = hd->blk_ftl && hd->blk_ftl->gc_on;
    const xt_u32 floor = new_data_floor(hd, gc) + (gc ? kOverwriteReserve : 0);
    return floor < blocks ? card - per_sblock * floor : per_sblock;
}

xt_u64 qlmv_blk_io_sectors(qlmv_host_drive *hd)
{
    const io_ref ref(hd);
    io_state *st = ref.get();
    return st ? st->bd.qlm_bd_lba_cnt : 0;
}

namespace {

void stop_threads(qlmv_host_drive *hd)
{
    io_state *st = io_of(hd);
    if (st->threads_stopped) return;
    st->threads_stopped = true;
    (void)qlmv_host_thread_stop(hd, QLM_PRIV_THREAD_SLOT_BLK_FTL_BG);
    // The pollers ask the throttle whether it naps and the throttle wakes
    // them: the pollers end first, then the throttle (with host I/O and GC
    // ended it has nothing left to pace, and its space check would sum the
    // per-block space figures the map layer stores back at the stop's end),
    // then the manager they shared is freed.
    background_stop_pollers(hd->blk_ftl);
    blk_ftl_throttle_exit(hd->blk_ftl);
    background_manager_exit(hd->blk_ftl);
}

}  // namespace

void qlmv_blk_io_hold(qlmv_host_drive *hd, bool stop)
{
    const io_ref ref(hd);
    io_state *st = ref.get();
    if (!st) return;
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->queue_stopped.store(stop);
    }
    st->cv.notify_all();
}

unsigned qlmv_blk_io_quiesce(qlmv_host_drive *hd, unsigned grace_ms)
{
    const io_ref ref(hd);
    io_state *st = ref.get();
    if (!st) return 0;
    qlm_mul_drv *d = hd->blk_ftl;
    std::vector<hio *> failed;
    {
        // No new bio from here on; those already past the gate and every
        // request in flight end first (a frozen drive's are failed by its
        // freeze finishing).
        std::unique_lock<std::mutex> g(st->lock);
        st->closing.store(true);
        st->drained = (st->entering.fetch_or(kStopWaits) & ~kStopWaits) == 0;
        // Bios held by a stopped queue are refused now.
        st->cv.notify_all();
        // A record whose host part has ended already (failed by an earlier
        // quiesce, or a freeze) is not waited for again.
        st->cv.wait_for(g, std::chrono::milliseconds(grace_ms), [&] {
            if (frozen(d)) return true;
            if (!st->drained) return false;
            all_shards all(st);
            bool ended = true;
            all.each([&](rec *r) { ended = ended && r->completed.load() != 0; });
            return ended;
        });
        // The host part of a request still in flight is taken here, under
        // the lock that its record's free takes too; the record stays until
        // its commands have called back (or the release).
        all_shards all(st);
        all.each([&](rec *r) {
            // An internal rewrite ends through its own completion.
            if (r->iv || r->completed.exchange(1)) return;
            qlm_atomic_dec(&d->outstanding_req);
            st->stats.failed++;
            failed.push_back(r->parent);
        });
    }
    for (hio *h : failed) end_hio(h, -EIO);
    return (unsigned)failed.size();
}

void qlmv_blk_io_stop(qlmv_host_drive *hd)
{
    io_state *st = io_of(hd);
    if (!st) return;
    qlm_mul_drv *d = hd->blk_ftl;
    (void)qlmv_blk_io_quiesce(hd, kDrainUs / 1000);
    rvn_set_blk_ftl_ready(dev_of(d), 0);
    // A frozen drive's threads park and end in the stop sequence.
    if (!frozen(d)) {
        // Neither the error handler nor GC moves anything once host I/O has
        // ended (the map is written out next).
        blk_ftl_read_distb_exit(d);
        blk_ftl_error_handle_exit(d);
        (void)gc_stop_gc_thread(d);
        qlm_prefetch_exit(d);
        stop_threads(hd);
        // The blocks whose data is all placed get their map logs first.
        const xt_u64 t0 = qlm_gettimeus();
        const xt_64 writes = qlm_atomic64_read(&d->mpage_wr_cmpl);
        fm_stop_meta_data_flush_thread(d);
        // The whole map is written out before the stop sequence, then where
        // each of its pages lies (the routing save), which the next start
        // after this orderly stop reads back; last the map layer stores its
        // master table with the stop's state.
        if (mpage_stop(d) == NO_ERROR && d->mpage_persist && d->mpage_mgr && !st->routing_saved) {
            st->routing_saved = true;
            (void)flush_routing_leaves(d, 0);
        }
        fm_stop_flat_map(d);
        hd->blk_stop_us = qlm_gettimeus() - t0;
        hd->blk_mpage_writes_saved = (xt_u64)(qlm_atomic64_read(&d->mpage_wr_cmpl) - writes);
    }
}

void qlmv_blk_io_release(qlmv_host_drive *hd)
{
    io_state *st = io_of(hd);
    if (!st) return;
    qlm_mul_drv *d = hd->blk_ftl;
    // Bios and queries that come from here on find no state; those that
    // found it (refused by the stop, or a write that waited for room) leave
    // before anything they may touch goes.
    std::atomic_ref<xt_u32> users(hd->blk_io_users);
    users.fetch_or(kReleasing);
    for (xt_u32 v; (v = users.load()) != kReleasing;) users.wait(v);
    stop_threads(hd);
    // Records the freeze finishing completed stay until no command of the
    // drive can call back any more.
    std::vector<rec *> left;
    {
        all_shards all(st);
        all.each([&](rec *r) { left.push_back(r); });
    }
    for (xt_u32 i = 0; !left.empty() && i < 10000 && !card_idle(st->drv); i++) qlm_usleep(1000);
    for (rec *r : left) {
        if (!r->completed.load()) complete_host(r, -EIO);
        for (xt_u32 k = 0; k < kMaxEdges; k++) qlm_mfree(r->edge_page[k]);
        std::vector<cmd *> cmds;
        {
            std::lock_guard<std::mutex> g(r->cmd_lock);
            for (cmd *c : r->cmds_live) cmds.push_back(c);
        }
        for (cmd *c : cmds) free_cmd(c);
        if (r->view.unaligned && !r->view.is_trim && r->view.bio_buf_list) {
            free_bio_page_buf(r->view.bio_buf_list, r->view.coh_bio_pnr);
            qlm_mfree(r->view.bio_buf_list);
        }
        // An internal rewrite's pages are the library's view's, which its
        // completion above has already released.
        if (!r->iv && r->view.bio_pages && r->view.bio_pages != &r->view.signle_bio_page &&
            r->view.bio_pages != r->view.bio_pages_ua && (!r->rsvd || r->view.bio_pages != r->rsvd->pages))
            qlm_mfree(r->view.bio_pages);
        free_rec(r);
    }
    qlmv_ns_release(hd);
    qlm_prefetch_exit(d);
    blk_ftl_read_distb_exit(d);
    blk_ftl_error_handle_release(d);
    // A frozen drive's map layer is only released (a second stop does nothing).
    fm_stop_flat_map(d);
    fm_meta_free(d);
    (void)gc_stop_gc_thread(d);
    gc_free_engines(d);
    mpage_gsd_free_all_memory(d);
    // The map hands its extended pages back to the pool before the pool goes.
    l2p_map_release(d);
    if (d->mpage_pool) (void)free_mpage_pool(d);
    qlm_l2p_map_ctx_release(d);
    qlm_mfree(d->coh_time);
    qlm_mfree(d->coh_lba_chk);
    d->coh_time = d->coh_lba_chk = nullptr;
    d->qlm_bd0 = nullptr;
    if (st->own_arrays) d->nr_update_ccp = nullptr;
    if (st->own_table) mim_release_table(d);
    // The pointer is cleared before the mark: a caller that counts itself
    // once the mark is gone reads it as cleared.
    std::atomic_ref<void *>(hd->blk_io).store(nullptr);
    users.fetch_and(~kReleasing);
    delete st;
}

namespace {

// Admits a write of `lbas` LBAs against stream 0's room (with st->lock
// held): a write the drive cannot place is refused at once, as a full block
// device refuses it, instead of waiting in the card's buffer for a superblock
// that does not come. Every LBA may take a whole 4,120-byte unit (data that
// does not compress), and the writes admitted before it may still be on
// their way. Full blocks waiting for their map logs hold a write back only
// for the moment while the metadata flusher runs: it writes them and the
// stream takes data again, so the write is admitted and waits for its turn.
// On a drive with garbage collection the host leaves GC a few superblocks
// for its cold stream, and a write that finds no room waits for GC (ADMIT_WAIT,
// when `may_wait`) while GC can still free a superblock.
enum admit_t { ADMIT_OK, ADMIT_WAIT, ADMIT_NO_ROOM, ADMIT_AGAIN };

// Says once that writes are taken again after the drive had no room.
void room_again(io_state *st)
{
    if (!st->no_room.load()) return;
    st->no_room.store(false);
    rvn_log(dev_of(st->hd->blk_ftl), BLK_REQ, PL_ERR, "room for data again: writes are taken\n");
}

// True when every LBA of the write at `sector` holds data: what it replaces
// becomes GC's to free.
bool overwrites_stored_data(qlm_mul_drv *d, xt_u64 sector, xt_u64 lbas)
{
    xt_u32 code = 0;
    for (xt_u64 k = 0; k < lbas; k++)
        if (ioctl_lba_to_pba(d, (sector / 8 + k) * 8, &code) != NO_ERROR) return false;
    return true;
}

// Whether host writes are to be paced for `free_sblocks` free superblocks:
// the count and GC's deallocations are noted for the next look.
void note_pace(io_state *st, xt_u32 free_sblocks)
{
    qlm_mul_drv *d = st->hd->blk_ftl;
    gc_t *gc = static_cast<gc_t *>(d->gc);
    st->pace_lbas.store(0, std::memory_order_relaxed);
    st->pace_freed.store(gc ? (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) : 0, std::memory_order_relaxed);
    st->paced.store(gc && free_sblocks <= new_data_floor(st->hd, true) + kOverwriteReserve + kPaceBand,
                    std::memory_order_relaxed);
}

// Looks at the free count again once kPaceLookLbas were admitted since the
// last look or GC freed a superblock (one admission looks; the others go on).
void look_at_pace(io_state *st, xt_u64 lbas)
{
    qlm_mul_drv *d = st->hd->blk_ftl;
    gc_t *gc = static_cast<gc_t *>(d->gc);
    if (!gc) return;
    const xt_u64 since = st->pace_lbas.fetch_add(lbas, std::memory_order_relaxed) + lbas;
    if (since < kPaceLookLbas &&
        (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) == st->pace_freed.load(std::memory_order_relaxed))
        return;
    if (st->pace_looking.exchange(true)) return;
    rvn_room room{};
    (void)rvn_stream_room(dev_of(d), 0, ~0ull, &room);
    note_pace(st, room.free_sblocks);
    st->pace_looking.store(false);
}

// The room the held writes and `lbas` more need in the stream's blocks.
xt_u64 room_needed(xt_u64 held, xt_u64 lbas)
{
    const xt_u64 want = held + lbas;
    return want + want / 32 + 1;
}

// A write the open block takes is admitted without the rest of the judgement
// (which counts the free superblocks, a walk of the block table) and without
// the state's lock: true once its LBAs are held.
bool admit_in_open_block(io_state *st, xt_u64 lbas)
{
    if (st->no_room.load()) return false;
    const xt_u64 left = rvn_stream_units_left(dev_of(st->hd->blk_ftl), 0);
    for (xt_u64 held = st->held_lbas.load();;) {
        if (room_needed(held, lbas) > left) return false;
        if (st->held_lbas.compare_exchange_weak(held, held + lbas)) {
            look_at_pace(st, lbas);
            return true;
        }
    }
}

// The whole judgement of a write, under the state's lock; ADMIT_AGAIN when
// another admission took room after the held LBAs it was judged against.
admit_t judge_write(io_state *st, xt_u64 sector, xt_u64 lbas, bool may_wait)
{
    qlm_mul_drv *d = st->hd->blk_ftl;
    const bool gc = d->gc != nullptr;
    const xt_u64 held_seen = st->held_lbas.load();
    rvn_room room;
    const xt_u64 need = room_needed(held_seen, lbas);
    bool ok = rvn_stream_room(dev_of(d), 0, need, &room) ||
              (room.why == RVN_ROOM_MAP_LOG && fm_meta_data_flusher_running(d));
    if (gc) note_pace(st, room.free_sblocks);
    xt_u32 floor = new_data_floor(st->hd, gc);
    // New data stops short of the reserve; an overwrite of stored data may
    // take it (looked up only when the reserve is all that is left).
    const bool at_reserve = gc && room.free_sblocks <= floor + kOverwriteReserve;
    const bool overwrite = at_reserve && overwrites_stored_data(d, sector, lbas);
    // What a start needs: new data from the reserve, up to its share, in one
    // block at most below the floor (a stop and a start may have taken one
    // for the map meanwhile).
    const bool start_share = at_reserve && !overwrite && lbas <= st->start_reserve_lbas &&
                             room.free_sblocks >= floor;
    // Taken from the reserve: it makes no room for new data.
    const bool from_reserve = overwrite || start_share;
    // What an overwrite replaces is GC's to free only once the block it
    // fills is sealed: overwrites may open a block more below the floor.
    if (at_reserve && !from_reserve) floor += kOverwriteReserve;
    else if (start_share && floor > kDeviceFloor + 1) floor -= 1;
    else if (overwrite) floor = std::max(floor, kDeviceFloor + 3) - 2;
    // The room left above is larger than what the device keeps at a block's
    // end for its map log and footer: a host block held back at the floor
    // stays open short of its switch, is never sealed, and once GC has taken
    // every sealed block it has nothing to free but the blocks its own moves
    // filled, which it would only move on to the next. So while GC has no
    // victim that gives back a good share of its block a write is still
    // admitted at the floor itself: it fills the open block until the device
    // switches it (its next block comes out of GC's spare) and the flusher
    // seals it for GC. Below the floor writes wait for GC.
    const bool held = gc ? room.free_sblocks < floor ||
                               (room.free_sblocks == floor && gc_reclaim_gain(d) >= GC_MIN_GAIN)
                         : room.free_sblocks <= floor;
    if (ok && need > room.cur_units && held) {
        ok = false;
        room.why = RVN_ROOM_FREE_FLOOR;
    }
    if (ok) {
        // Writes that ended meanwhile only left more room; one admitted
        // meanwhile took some of it.
        for (xt_u64 h = held_seen; !st->held_lbas.compare_exchange_weak(h, h + lbas);)
            if (h > held_seen) return ADMIT_AGAIN;
        if (start_share) st->start_reserve_lbas -= lbas;
        if (!from_reserve) room_again(st);
        return ADMIT_OK;
    }
    if (gc && room.why == RVN_ROOM_FREE_FLOOR && may_wait && gc_can_reclaim(d)) return ADMIT_WAIT;
    // The share of a start ends with its first refusal.
    st->start_reserve_lbas = 0;
    if (!st->no_room.load()) {
        st->no_room.store(true);
        if (room.why == RVN_ROOM_MAP_LOG)
            rvn_log(dev_of(d), BLK_REQ, PL_ERR,
                    "no room for more data: %u full superblocks wait for their map logs and no metadata flusher"
                    " runs; writes fail with ENOSPC, reads go on\n",
                    room.pending_ml);
        else
            rvn_log(dev_of(d), BLK_REQ, PL_ERR,
                    "no room for more data: %u free superblocks left, kept for the system; writes fail with ENOSPC,"
                    " reads go on\n",
                    room.free_sblocks);
    }
    return ADMIT_NO_ROOM;
}

// A write's admission, under the state's lock.
admit_t admit_write(io_state *st, xt_u64 sector, xt_u64 lbas, bool may_wait)
{
    for (;;) {
        if (admit_in_open_block(st, lbas)) return ADMIT_OK;
        const admit_t a = judge_write(st, sector, lbas, may_wait);
        if (a != ADMIT_AGAIN) return a;
    }
}

void submit_parts(io_state *st, hio *h, xt_u16 op, xt_u64 sector, xt_u32 bytes, xt_u8 *buf)
{
    if (op == QLM_BIO_DISCARD) {
        submit_part(st, h, op, sector, bytes, nullptr);
        return;
    }
    // Cut at 4 MiB boundaries of the device: every part covers at most
    // 1,024 LBAs and the inner parts are whole LBAs.
    // The bio counts all of its parts before the first goes out (a part may
    // end before the next is submitted).
    const xt_u64 end = sector + bytes / 512;
    auto cut_after = [&](xt_u64 s) { return std::min(end, (s / kSplitSectors + 1) * kSplitSectors); };
    int n = 0;
    for (xt_u64 s = sector; s < end; s = cut_after(s)) n++;
    h->parts.fetch_add(n - 1);
    for (xt_u64 s = sector; s < end;) {
        const xt_u64 cut = cut_after(s);
        submit_part(st, h, op, s, (xt_u32)((cut - s) * 512), buf ? buf + (s - sector) * 512 : nullptr);
        s = cut;
    }
}

}  // namespace

void qlmv_blk_submit(qlmv_host_drive *hd, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf, qlmv_bio_done_fn done,
                     void *ctx)
{
    const xt_u64 t0 = qlm_gettimeus();   // a host sees its wait for room too
    const io_ref ref(hd);
    io_state *st = ref.get();
    const bool past_stop = (op & QLMV_BIO_PAST_STOP) != 0;
    op = (xt_u16)(op & ~QLMV_BIO_PAST_STOP);
    if (!st || !bytes || bytes % 512 || sector + bytes / 512 > st->bd.qlm_bd_lba_cnt ||
        (op != QLM_BIO_DISCARD && !buf) || op > QLM_BIO_DISCARD) {
        done(ctx, st ? -EINVAL : -ENODEV);
        return;
    }
    if (frozen(hd->blk_ftl)) {
        done(ctx, -EIO);
        return;
    }
    // A drive in a health mode keeps its data as it is: the read-only modes
    // refuse writes and discards, the read/write lock reads as well.
    const xt_32 state = qlm_atomic_read(&hd->mdrv_state);
    if (state == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS) {
        done(ctx, -EIO);
        return;
    }
    if (op != QLM_BIO_READ && (state == QLM_DEVICE_STATE_READONLY || state == QLM_DEVICE_STATE_READONLY_BY_DATALOSS)) {
        done(ctx, -EROFS);
        return;
    }
    const xt_u64 lbas = (sector % 8 + bytes / 512 + 7) / 8;
    // Short of room, a write takes its share of what GC's moves reclaim.
    if (op == QLM_BIO_WRITE && st->paced.load(std::memory_order_relaxed))
        (void)gc_pace_host_write(hd->blk_ftl, lbas * kUnitBytes, kPaceWaitUs);
    // A write waits while garbage collection frees superblocks; it is
    // refused once GC has nothing left to reclaim or frees nothing for long.
    for (xt_u64 idle_us = 0;;) {
        {
            // Past the gate without its lock while no stop and no held queue
            // stands in the way: a read or a discard has nothing to admit, a
            // write the open block takes holds its LBAs there and then. The
            // rest wait or are judged under the lock.
            const xt_u32 v = st->entering.fetch_add(1);
            if (!(v & kStopWaits) && (past_stop || !st->queue_stopped.load()) &&
                (op != QLM_BIO_WRITE || admit_in_open_block(st, lbas))) {
                cpu_counts_of(st).bios.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            if (v & kStopWaits) {
                // Refused; its leave is its last touch of the drive's state.
                done(ctx, -ENODEV);
                leave(st);
                return;
            }
            leave(st);
        }
        std::unique_lock<std::mutex> g(st->lock);
        if (st->closing) {
            done(ctx, -ENODEV);
            return;
        }
        if (st->queue_stopped && !past_stop) {
            st->cv.wait(g, [&] { return !st->queue_stopped || st->closing; });
            continue;
        }
        const admit_t a = op == QLM_BIO_WRITE ? admit_write(st, sector, lbas, idle_us < kRoomWaitMaxUs) : ADMIT_OK;
        if (a == ADMIT_WAIT) {
            g.unlock();
            idle_us = gc_wait_for_room(hd->blk_ftl, kRoomWaitStepUs) ? 0 : idle_us + kRoomWaitStepUs;
            continue;
        }
        if (a == ADMIT_NO_ROOM) {
            cpu_counts_of(st).bios.fetch_add(1, std::memory_order_relaxed);
            st->stats.failed++;
            done(ctx, -ENOSPC);
            return;
        }
        st->entering.fetch_add(1);
        cpu_counts_of(st).bios.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    qlmv_host_io_admit(hd, op, bytes);
    auto *h = new hio();
    h->done = done;
    h->ctx = ctx;
    h->st = st;
    h->held = op == QLM_BIO_WRITE ? lbas : 0;
    h->bytes = bytes;
    h->dsm = op == QLM_BIO_DISCARD;
    h->lat_kind = op == QLM_BIO_READ ? QLM_BLK_LAT_READ : op == QLM_BIO_WRITE ? QLM_BLK_LAT_WRITE : QLM_BLK_LAT_DISCARD;
    h->start_us = t0;
    qlm_atomic64_add(bytes, &hd->blk_ftl->outstanding_size);
    if (h->dsm) qlm_atomic_inc(&hd->blk_ftl->ost_dsm_req);
    // The card finishes most commands while they are submitted: their
    // completions run here once the bio is sent, as a polling driver's
    // would, and wake no thread.
    const bool polls = qlmv_poll_begin(st->drv);
    submit_parts(st, h, op, sector, bytes, static_cast<xt_u8 *>(buf));
    if (polls) qlmv_poll_end(st->drv);
    leave(st);
}

namespace {
// The end of a bio its submitter waits for. Most bios end on the submitting
// thread itself (it polls the card), which then finds `state` set and never
// sleeps; one that ends elsewhere wakes it with a single futex wake, without
// a mutex it would have to take once woken.
struct sync_wait {
    std::atomic<int> state{0};   // 1 once the bio ended
    int err = 0;
};
void sync_done(void *ctx, int err)
{
    auto *w = static_cast<sync_wait *>(ctx);
    w->err = err;
    w->state.store(1, std::memory_order_release);
    // The waiter may return as soon as it sees the store: the wake names
    // the address only (the kernel finds no sleeper there, or wakes one that
    // looks again), it reads nothing of the record.
    w->state.notify_one();
}
}  // namespace

int qlmv_blk_rw(qlmv_host_drive *hd, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf)
{
    sync_wait w;
    qlmv_blk_submit(hd, op, sector, bytes, buf, sync_done, &w);
    while (!w.state.load(std::memory_order_acquire)) w.state.wait(0, std::memory_order_acquire);
    return w.err;
}

void qlmv_blk_io_get_stats(qlmv_host_drive *hd, qlmv_blk_io_stats *out)
{
    const io_ref ref(hd);
    io_state *st = ref.get();
    *out = qlmv_blk_io_stats{};
    if (!st) return;
    qlmv_prefetch_stats ps;
    qlmv_prefetch_get_stats(st->pf, &ps);
    {
        std::lock_guard<std::mutex> g(st->lock);
        *out = st->stats;
    }
    out->bios = out->requests = 0;
    for (const io_state::cpu_counts &c : st->counts) {
        out->bios += c.bios.load(std::memory_order_relaxed);
        out->requests += c.requests.load(std::memory_order_relaxed);
    }
    {
        all_shards all(st);
        out->live = 0;
        for (auto &sh : st->shards) out->live += sh.live.size();
    }
    out->prefetched = ps.fetched;
    out->hot_reads = ps.hot;
    out->put_back = ps.put_back;
}

void qlmv_blk_io_latency(qlmv_host_drive *hd, qlm_blk_lat_log *out)
{
    memset(out, 0, sizeof *out);
    out->version = QLM_BLK_LAT_VERSION;
    out->bins = QLM_BLK_LAT_BINS;
    const io_ref ref(hd);
    io_state *st = ref.get();
    if (!st) return;
    out->uptime_us = qlm_gettimeus() - st->started_us;
    for (xt_u32 k = 0; k < QLM_BLK_LAT_KINDS; k++) {
        qlm_blk_lat_kind &o = out->kind[k];
        for (const auto &shard : st->lat) {
            const lat_counts &c = shard[k];
            o.count += c.count.load(std::memory_order_relaxed);
            o.total_us += c.total_us.load(std::memory_order_relaxed);
            o.max_us = std::max<xt_u64>(o.max_us, c.max_us.load(std::memory_order_relaxed));
            o.errors += c.errors.load(std::memory_order_relaxed);
            for (xt_u32 b = 0; b < QLM_BLK_LAT_BINS; b++) o.bins[b] += c.bins[b].load(std::memory_order_relaxed);
        }
    }
}

// The read-ahead of the drive ends with the host I/O (or the super-block
// table's stop, whichever comes first): the map gets its real entries back.
void qlm_prefetch_exit(qlm_mul_drv *drive)
{
    io_state *st = state_of(drive);
    if (!st || !st->pf) return;
    qlmv_prefetch_destroy(st->pf);
    st->pf = nullptr;
}
