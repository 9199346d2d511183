// NVMe queues of the driver: submission of commands to the card, the
// per-drive completion thread that hands every completion entry to the
// delivery target in interrupt context, polling of one queue, and the queue
// pointer queries.
//
// Completion entries travel in two steps. The card keeps one completion list
// per hardware queue; "posting" (collecting) moves a list's records into the
// driver's completion queue of that hardware queue. "Handing out" pops entries of one queue and
// calls the target for each. Every record is popped exactly once, under the
// queue's lock, so it reaches the target exactly once whichever thread (the
// completion thread or a poller) pops it.
#include <cerrno>

#include "os/os_control.h"
#include "qlm_linux_funcs.h"
#include "qlm_blk_ftl_io.h"
#include "qlmv_internal.h"

namespace {

// Ring size the pointer queries report in (the queries mask with 0x7FF).
constexpr xt_u32 kRingSize = 2048;
// Records moved from the card per call.
constexpr xt_u32 kTakeBatch = 64;
// NVMe status of an invalid opcode with Do Not Retry, as the 16-bit status
// word with the phase bit at bit 0.
constexpr xt_u16 kStatusInvalidOpcode = 0x4001 << 1;
constexpr xt_u16 kNoSlot = 0xFFFF;

// One more or one fewer command in flight on the queue. Caller holds q.lock.
void count_in_flight(qlmv_queue &q, int delta)
{
    q.in_flight += delta;
    if (q.depth)
        qlm_atomic_set(q.depth, static_cast<xt_32>(q.in_flight));
}

// The queues one collection posted to; `all` once more than fit.
struct touched_queues {
    static constexpr xt_u32 kMax = 8;
    xt_u16 qid[kMax];
    xt_u32 n = 0;
    bool all = false;
    void add(xt_u16 q)
    {
        for (xt_u32 i = 0; i < n; ++i)
            if (qid[i] == q)
                return;
        if (n < kMax)
            qid[n++] = q;
        else
            all = true;
    }
};

void post_one(qlmv_drive *d, const qlm_nvme_cmpl &rec, bool ends_cmd)
{
    if (rec.sq_id >= d->nq) {
        d->dropped.fetch_add(1);
        return;
    }
    qlmv_queue &q = d->queues[rec.sq_id];
    std::lock_guard<std::mutex> g(q.lock);
    q.cq.push_back({rec, ends_cmd});
    q.cq.back().rec.nvmeq = &q;
    q.cq_len.store(static_cast<xt_u32>(q.cq.size()));
    ++q.cq_tail;
    d->posted.fetch_add(1);
}

// The records the card produces for a command it took: one per read, erase,
// program and flush; one per 4 KiB part of a write, and two per part (a
// buffer series of 0x01, a placement series of 0xF7) for a compressed write
// of stream 0.
void owed_records(const rvn_nvme_rw_command *cmd, const simdrive_io *io, qlmv_owed_list *v)
{
    if (cmd->opcode != qlm_cmd_write && cmd->opcode != qlm_cmd_dcewrite) {
        v->push_back({cmd->opcode, 0, 0, cmd->length});
        return;
    }
    const extctr_wr_msg &w = cmd->extctr.extctr_wr;
    const bool compress = w.stream == 0 && !w.byps_comp && w.raw_size == 0;
    for (xt_u32 i = 0; i <= cmd->length; ++i) {
        const xt_u16 idx = static_cast<xt_u16>(io->idx_base + i);
        const xt_u16 beid = io->build_entry_id ? io->build_entry_id[i] : 0;
        v->push_back({qlm_cmd_write, idx, beid, cmd->length});
        if (compress)
            v->push_back({qlm_cmd_dcewrite, idx, beid, cmd->length});
    }
}

// The entry of command `cid` in the queue's owed map, made (from a kept
// entry when there is one) when it has none. Caller holds q.owed_lock.
qlmv_owed_cmd &owed_entry(qlmv_queue &q, xt_u16 cid)
{
    auto it = q.owed.find(cid);
    if (it != q.owed.end())
        return it->second;
    if (!q.n_spare_owed)
        return q.owed[cid];
    qlmv_queue::owed_map::node_type n = std::move(q.spare_owed[--q.n_spare_owed]);
    n.key() = cid;
    n.mapped().recs.clear();
    n.mapped().submitting = false;
    n.mapped().gone = false;
    return q.owed.insert(std::move(n)).position->second;
}

// Takes a settled command's entry out of the owed map, keeping it for a
// later command; answers the entry after it. Caller holds q.owed_lock.
qlmv_queue::owed_map::iterator owed_erase(qlmv_queue &q, qlmv_queue::owed_map::iterator it)
{
    auto next = std::next(it);
    qlmv_queue::owed_map::node_type n = q.owed.extract(it);
    if (q.n_spare_owed < qlmv_queue::kSpareOwed)
        q.spare_owed[q.n_spare_owed++] = std::move(n);
    return next;
}

// Settles a record from the card against what its command is owed; false
// for a record no command is owed (it is not posted). `*last` tells whether
// it was the last record the command was owed. Caller holds q.owed_lock.
bool settle_owed(qlmv_queue &q, const qlm_nvme_cmpl &rec, bool *last)
{
    auto it = q.owed.find(rec.command_id);
    if (it == q.owed.end())
        return false;
    qlmv_owed_list &v = it->second.recs;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].opcode == rec.opcode && v[i].idx == rec.idx) {
            v.erase(i);
            *last = v.empty();
            if (v.empty())
                owed_erase(q, it);
            return true;
        }
    }
    return false;
}

// Posts every record still owed to one command as from a drive that is gone.
void post_gone_recs(qlmv_drive *d, xt_u16 qid, xt_u16 cid, const qlmv_owed_list &v)
{
    for (size_t i = 0; i < v.size(); ++i) {
        const qlmv_owed &o = v[i];
        qlm_nvme_cmpl rec{};
        rec.sq_id = qid;
        rec.command_id = cid;
        rec.status = QLM_CMPL_STATUS_GONE;
        rec.opcode = o.opcode;
        rec.idx = o.idx;
        rec.build_entry_id = o.build_entry_id;
        rec.length = o.length;
        post_one(d, rec, i + 1 == v.size());
    }
}

// The card lost its work with the power: every record still owed to the
// queue's commands completes as from a drive that is gone. A command whose
// submission is still running is only marked: its submitter settles it when
// the card has answered. Caller holds q.owed_lock.
void post_gone_for_owed(qlmv_drive *d, qlmv_queue &q)
{
    for (auto it = q.owed.begin(); it != q.owed.end();) {
        if (it->second.submitting) {
            it->second.gone = true;
            ++it;
            continue;
        }
        post_gone_recs(d, static_cast<xt_u16>(q.qid), it->first, it->second.recs);
        it = owed_erase(q, it);
    }
}

bool card_down(qlmv_drive *d) { return !sim_drive_powered(d->media) || sim_drive_gone(d->media); }

// Moves the card's records of one queue into it; with the card without
// power, what the queue's commands are still owed completes as gone (a
// removed card answers its work as gone when asked for records). Takes no
// lock while the card holds nothing for the queue. `with_held` takes the
// records the card holds back for a pacing gap too, and waits for a
// collection in progress on another thread (the card shows nothing once
// that one has taken its records, which it has yet to post to the queue).
// Caller holds d->life.
void collect_queue(qlmv_drive *d, qlmv_queue &q, bool with_held = false)
{
    if (!with_held && !simdrive_cmpls_waiting_q(d->cmd, static_cast<xt_u16>(q.qid)) && !card_down(d))
        return;
    std::lock_guard<std::mutex> c(q.collect_lock);
    qlm_nvme_cmpl batch[kTakeBatch];
    bool owed[kTakeBatch];
    bool last[kTakeBatch];
    for (;;) {
        const xt_u32 n = simdrive_take_cmpls_q(d->cmd, static_cast<xt_u16>(q.qid), batch, kTakeBatch, with_held);
        if (n) {
            std::lock_guard<std::mutex> g(q.owed_lock);
            for (xt_u32 i = 0; i < n; ++i) {
                last[i] = false;
                owed[i] = settle_owed(q, batch[i], &last[i]);
            }
        }
        for (xt_u32 i = 0; i < n; ++i) {
            if (owed[i])
                post_one(d, batch[i], last[i]);
            else
                d->dropped.fetch_add(1);
        }
        if (n < kTakeBatch)
            break;
    }
    if (!sim_drive_powered(d->media)) {
        std::lock_guard<std::mutex> g(q.owed_lock);
        post_gone_for_owed(d, q);
    }
}

// Whether the card holds records of the queue back for a pacing gap (they
// are the completion thread's to hand out once due).
bool queue_held(qlmv_drive *d, const qlmv_queue &q)
{
    return simdrive_cmpls_held_until_q(d->cmd, static_cast<xt_u16>(q.qid)) != 0;
}

// Moves every record the card has into the queues. Caller holds d->life.
// (The card makes records only for commands the driver gave it, on one of
// its queues.)
void post_from_card(qlmv_drive *d)
{
    for (xt_u32 i = 0; i < d->nq; ++i)
        collect_queue(d, d->queues[i]);
}

bool post_from_card_locked(qlmv_drive *d)
{
    std::shared_lock<std::shared_mutex> life(d->life);
    if (!d->cmd)
        return false;
    post_from_card(d);
    return true;
}

// Whether this thread is inside a call of a delivery target.
thread_local bool t_delivering = false;
// Whether that call comes from the thread's own poll after its submissions.
thread_local bool t_polled = false;
// The drive whose submissions this thread completes itself (qlmv_poll_begin),
// and whether the card has rung for it since the thread last looked.
thread_local qlmv_drive *t_poll_drive = nullptr;
thread_local bool t_poll_owed = false;
// The queues this thread submitted to since it began polling, each counted
// in its `pollers` (past kMax, the rest are not counted).
thread_local touched_queues t_poll_own;
// The queues the card rang this thread for (records its submissions made,
// for its own queues or others).
thread_local touched_queues t_poll_rung;

// Waits until no call of the target is in progress but the caller's own
// (a target that changes the target would otherwise wait for itself).
// Caller holds d->target_lock through `g`.
void wait_delivery_idle(qlmv_drive *d, std::unique_lock<std::mutex> &g)
{
    const int own = t_delivering ? 1 : 0;
    d->idle_waiters.fetch_add(1);
    d->delivery_idle.wait(g, [d, own] { return d->in_delivery.load() <= own; });
    d->idle_waiters.fetch_sub(1);
}

// Counts a delivery in and answers the target to call (null: none). The
// count comes before the read: a change that finds no delivery counted
// after publishing its target is never followed by a call of the old one.
const qlmv_drive::target_rec *delivery_begin(qlmv_drive *d)
{
    d->in_delivery.fetch_add(1);
    const qlmv_drive::target_rec *t = d->target.load();
    if (t->fn && !(t->ctx && d->host_closed.load()))
        return t;
    d->in_delivery.fetch_sub(1);
    if (d->idle_waiters.load()) {
        std::lock_guard<std::mutex> g(d->target_lock);
        d->delivery_idle.notify_all();
    }
    return nullptr;
}

void delivery_end(qlmv_drive *d)
{
    d->in_delivery.fetch_sub(1);
    // A waiter counts itself before it looks at in_delivery: either it sees
    // this end or this end sees it and wakes it.
    if (d->idle_waiters.load()) {
        std::lock_guard<std::mutex> g(d->target_lock);
        d->delivery_idle.notify_all();
    }
}

// Hands out up to `max` entries of one queue; answers how many. Returns at
// once when another thread is handing out this queue.
int hand_out(qlmv_queue &q, xt_u32 max, bool irq_context)
{
    qlmv_drive *d = q.drive;
    int n = 0;
    // Whoever posts an entry hands it out or wakes a thread that does, after
    // the entry is counted.
    if (q.cq_len.load() == 0)
        return n;
    for (;;) {
        if (q.busy.exchange(true))
            return n;
        while (static_cast<xt_u32>(n) < max) {
            qlm_nvme_cmpl rec;
            {
                std::lock_guard<std::mutex> g(q.lock);
                if (q.cq.empty())
                    break;
                rec = q.cq.front().rec;
                // The issuer hears of the command with this entry: it is no
                // longer in flight.
                if (q.cq.front().ends_cmd)
                    count_in_flight(q, -1);
                q.cq.pop_front();
                q.cq_len.store(static_cast<xt_u32>(q.cq.size()));
                ++q.cq_head;
            }
            const qlmv_drive::target_rec *t = delivery_begin(d);
            ++n;
            if (!t) {
                d->dropped.fetch_add(1);
                continue;
            }
            const qlmv_cmpl_target_fn fn = t->fn;
            void *const ctx = t->ctx;
            t_delivering = true;
            if (irq_context)
                qlm_os_irq_enter();
            fn(ctx, &rec);
            if (irq_context)
                qlm_os_irq_exit();
            t_delivering = false;
            delivery_end(d);
            d->delivered.fetch_add(1);
        }
        q.busy.store(false);
        // An entry posted after the last look but before busy was cleared
        // would otherwise wait for the next wake-up.
        std::lock_guard<std::mutex> g(q.lock);
        if (q.cq.empty() || static_cast<xt_u32>(n) >= max)
            return n;
    }
}

// Hands out the pending entries of every queue of the drive; answers how
// many.
int hand_out_all(qlmv_drive *d, bool irq_context)
{
    int n = 0;
    for (xt_u32 q = 0; q < d->nq; ++q)
        n += hand_out(d->queues[q], UINT32_MAX, irq_context);
    return n;
}

// When the first record the card holds for a pacing gap becomes due
// (CLOCK_MONOTONIC ns), 0 for none.
xt_u64 card_held_until(qlmv_drive *d)
{
    std::shared_lock<std::shared_mutex> life(d->life);
    return d->cmd ? simdrive_cmpls_held_until(d->cmd) : 0;
}

void cmpl_thread_body(qlmv_drive *d)
{
    xt_u64 held_until = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(d->wake_lock);
            // The card rings on every completion it posts and when it loses
            // power; removal and re-enabled interrupts ring too. While it
            // holds records back for a pacing gap the thread sleeps until
            // the first is due: whatever rings meanwhile (records held
            // longer still) is looked at then, without a wake-up each.
            if (held_until && !d->kick && !d->stop) {
                const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(held_until));
                d->wake.wait_until(g, due);
            }
            while (!held_until && !d->kick && !d->stop) {
                d->sleeping = true;
                d->wake.wait(g);
                d->sleeping = false;
            }
            if (d->stop)
                return;
            d->kick = false;
        }
        const bool posted = post_from_card_locked(d);
        held_until = posted ? card_held_until(d) : 0;
        if (posted && d->irq_on.load())
            (void)hand_out_all(d, true);
    }
}

// The card rings on the thread that submitted, naming the queues it made
// records for: a submitter that polls takes them itself, and nobody is
// woken. A submission made inside a delivery (a map page read in for a
// placed write's map update) may be waited for there: the completion thread
// is woken as well, or the record would wait for the very thread that waits.
void card_notify(void *ctx, const xt_u16 *qids, xt_u32 n)
{
    auto *d = static_cast<qlmv_drive *>(ctx);
    if (t_poll_drive == d) {
        t_poll_owed = true;
        if (!n)
            t_poll_rung.all = true;
        for (xt_u32 i = 0; i < n; ++i)
            t_poll_rung.add(qids[i]);
        if (!t_delivering)
            return;
    }
    qlmv_cmpl_kick(d);
}

bool own_queue(xt_u32 qid)
{
    for (xt_u32 k = 0; k < t_poll_own.n; ++k)
        if (t_poll_own.qid[k] == qid)
            return true;
    return false;
}

// Collects the records of the given queues from the card (caller holds
// d->life); true when the card holds some of them back for a pacing gap.
bool collect_queues(qlmv_drive *d, const touched_queues &qs)
{
    bool held = false;
    for (xt_u32 i = 0; i < qs.n; ++i) {
        qlmv_queue &q = d->queues[qs.qid[i]];
        collect_queue(d, q);
        held |= queue_held(d, q);
    }
    return held;
}

// Hands out the given queues on this thread (not while completion
// interrupts are off: entries then wait for a poll of their queue).
void hand_out_polled(qlmv_drive *d, const touched_queues &qs)
{
    if (!qs.n || !d->irq_on.load())
        return;
    const bool outer = !t_polled;
    t_polled = true;
    for (xt_u32 i = 0; i < qs.n; ++i)
        (void)hand_out(d->queues[qs.qid[i]], UINT32_MAX, false);
    if (outer)
        t_polled = false;
}

// Collects this thread's own queues and hands them out: records of them
// another thread's commands made wait in the card for this poller.
void collect_own(qlmv_drive *d, const touched_queues &own)
{
    if (!own.n)
        return;
    bool held = false;
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (!d->cmd)
            return;
        held = collect_queues(d, own);
    }
    if (held)
        qlmv_cmpl_kick(d);
    hand_out_polled(d, own);
}

// Collects what the card rang this thread for and hands it out on this
// thread, as long as the targets' own submissions ring again: this thread's
// own queues, and the queues it rang for that no other submitter polls (a
// queue another submitter polls is that submitter's to collect and hand
// out: its command then completes on its own thread, which wakes nobody).
// Records the card holds for a pacing gap (and everything while completion
// interrupts are off) are left to the completion thread, and so is a card
// without power or removed, after this thread collected every queue (what
// the card still owes completes as gone).
void poll_owed(qlmv_drive *d)
{
    while (t_poll_owed) {
        t_poll_owed = false;
        const touched_queues rung = t_poll_rung;
        t_poll_rung = touched_queues{};
        if (!d->irq_on.load()) {
            qlmv_cmpl_kick(d);
            return;
        }
        touched_queues mine = t_poll_own;
        bool all = rung.all;
        bool held = false;
        {
            std::shared_lock<std::shared_mutex> life(d->life);
            if (!d->cmd)
                return;
            for (xt_u32 i = 0; i < rung.n; ++i)
                if (!own_queue(rung.qid[i]) && d->queues[rung.qid[i]].pollers.load() == 0)
                    mine.add(rung.qid[i]);
            all = all || mine.all || card_down(d);
            if (all) {
                post_from_card(d);
                held = simdrive_cmpls_held_until(d->cmd) != 0;
            } else {
                held = collect_queues(d, mine);
            }
        }
        if (held)
            qlmv_cmpl_kick(d);
        const bool outer = !t_polled;
        t_polled = true;
        if (all) {
            (void)hand_out_all(d, false);
        } else {
            for (xt_u32 i = 0; i < mine.n; ++i)
                (void)hand_out(d->queues[mine.qid[i]], UINT32_MAX, false);
        }
        if (outer)
            t_polled = false;
    }
}

// A polling submitter's command goes to queue `qid`: the queue is counted as
// polled until the submitter stops polling.
void poll_own_queue(qlmv_drive *d, xt_u16 qid)
{
    if (own_queue(qid))
        return;
    if (t_poll_own.n == touched_queues::kMax)
        return;
    t_poll_own.qid[t_poll_own.n++] = qid;
    d->queues[qid].pollers.fetch_add(1);
}

// Stops counting this thread's queues as polled, then collects and hands
// them out once more: a record another thread's command made for them while
// they were counted waits in the card for this thread (that thread pushed
// it before it looked at the count; this one looks at the card after
// leaving the count: one of the two sees the other). Deliveries that submit
// again count their queues anew (and ring), so this goes on until a round
// submits nothing.
void poll_release(qlmv_drive *d)
{
    do {
        poll_owed(d);
        const touched_queues own = t_poll_own;
        t_poll_own = touched_queues{};
        for (xt_u32 i = 0; i < own.n; ++i)
            d->queues[own.qid[i]].pollers.fetch_sub(1);
        collect_own(d, own);
    } while (t_poll_owed || t_poll_own.n);
}

}  // namespace

void qlmv_cmpl_collect(qlmv_drive *d) { post_from_card(d); }

namespace {

// A polling submitter about to sleep (a map page it read in for its
// request, waited for before the request goes on) would wait for records
// the card rang it for and that only it hands out: the completion thread
// takes them, as it would without polling.
void poll_before_block(void *arg)
{
    auto *d = static_cast<qlmv_drive *>(arg);
    if (t_poll_drive == d && t_poll_owed)
        qlmv_cmpl_kick(d);
}

}  // namespace

bool qlmv_poll_begin(qlmv_drive *d)
{
    if (!d || t_poll_drive)
        return false;
    t_poll_drive = d;
    t_poll_owed = false;
    t_poll_own = touched_queues{};
    t_poll_rung = touched_queues{};
    qlm_os_set_block_hook(poll_before_block, d);
    return true;
}

void qlmv_poll_now(qlmv_drive *d)
{
    if (d && t_poll_drive == d) {
        poll_owed(d);
        // Records of this thread's queues other threads' commands made wait
        // for it.
        collect_own(d, t_poll_own);
    }
}

void qlmv_poll_end(qlmv_drive *d)
{
    if (!d || t_poll_drive != d)
        return;
    poll_release(d);
    qlm_os_set_block_hook(nullptr, nullptr);
    t_poll_drive = nullptr;
    t_poll_owed = false;
    t_poll_rung = touched_queues{};
}

bool qlmv_in_polled_delivery() { return t_polled && t_delivering; }

void qlmv_cmpl_post(qlmv_drive *d, const qlm_nvme_cmpl &rec) { post_one(d, rec, false); }

void qlmv_cmpl_kick(qlmv_drive *d)
{
    if (!d)
        return;
    bool wake;
    {
        std::lock_guard<std::mutex> g(d->wake_lock);
        // A ring while one is pending, or while the thread is awake (it looks
        // at `kick` before it sleeps), needs no wake-up: on a card that
        // completes as fast as it is fed, waking the thread for every
        // command cost more than the commands.
        wake = !d->kick && d->sleeping;
        d->kick = true;
    }
    // Signalled after the lock is let go, so the woken thread does not
    // block on it at once.
    if (wake) d->wake.notify_one();
}

void qlmv_cmpl_start(qlmv_drive *d)
{
    {
        std::lock_guard<std::mutex> g(d->wake_lock);
        d->stop = false;
        d->kick = false;
    }
    simdrive_set_cmpl_notify(d->cmd, card_notify, d);
    d->cmpl_thread = std::thread(cmpl_thread_body, d);
}

void qlmv_cmpl_stop(qlmv_drive *d)
{
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (d->cmd)
            simdrive_set_cmpl_notify(d->cmd, nullptr, nullptr);
    }
    {
        std::lock_guard<std::mutex> g(d->wake_lock);
        d->stop = true;
        d->wake.notify_one();
    }
    if (d->cmpl_thread.joinable())
        d->cmpl_thread.join();
}

qlmv_drive::~qlmv_drive()
{
    {
        std::lock_guard<std::mutex> g(wake_lock);
        stop = true;
        wake.notify_one();
    }
    if (cmpl_thread.joinable())
        cmpl_thread.join();
}

void qlmv_set_cmpl_target(qlmv_drive *d, qlmv_cmpl_target_fn fn, void *ctx)
{
    if (!d)
        return;
    std::unique_lock<std::mutex> g(d->target_lock);
    const qlmv_drive::target_rec *old = d->target.load();
    qlmv_drive::target_rec *next = old == &d->target_slot[0] ? &d->target_slot[1] : &d->target_slot[0];
    next->fn = fn ? fn : rvn_cmpl_driver_cb;
    next->ctx = fn ? ctx : nullptr;
    d->target.store(next);
    // The caller may free what the old target reads once this returns.
    wait_delivery_idle(d, g);
}

void qlmv_cmpl_host_gate(qlmv_drive *d, bool open)
{
    std::lock_guard<std::mutex> g(d->target_lock);
    d->host_closed.store(!open);
}

void qlmv_cmpl_drain(qlmv_drive *d)
{
    std::unique_lock<std::mutex> g(d->target_lock);
    wait_delivery_idle(d, g);
}

void qlmv_get_cmpl_stats(qlmv_drive *d, qlmv_cmpl_stats *out)
{
    if (!d || !out)
        return;
    out->posted = d->posted.load();
    out->delivered = d->delivered.load();
    out->dropped = d->dropped.load();
}

void *qlmv_queue_qp(qlmv_drive *d, xt_u32 qid)
{
    if (!d || qid >= d->nq)
        return nullptr;
    return &d->queues[qid];
}

qlmv_queue *qlmv_queue_from_qp(void *qp)
{
    if (!qp)
        return nullptr;
    const uintptr_t a = reinterpret_cast<uintptr_t>(qp);
    for (int i = 0; i < static_cast<int>(QLMV_MAX_NODES); ++i) {
        qlmv_drive *d = qlmv_drive_at(i);
        if (!d || !d->queues)
            continue;
        const uintptr_t first = reinterpret_cast<uintptr_t>(&d->queues[0]);
        if (a < first || a >= first + d->nq * sizeof(qlmv_queue) || (a - first) % sizeof(qlmv_queue))
            continue;
        return &d->queues[(a - first) / sizeof(qlmv_queue)];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Submission.
// ---------------------------------------------------------------------------

int qlmv_submit(qlmv_drive *d, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd, const simdrive_io *io)
{
    // A gap the submitting thread asked for after its previous command goes
    // to the card with this one, which keeps it (see qlm_udelay); a delay
    // after a command the card did not take is no gap.
    const xt_64 gap_end = qlm_os_card_gap_take();
    qlm_os_card_submitted(false);
    if (!d || !cmd)
        return -EINVAL;
    std::shared_lock<std::shared_mutex> life(d->life);
    if (!d->cmd || d->detaching.load() || d->open_count.load() <= 0)
        return -ENODEV;
    if (qid >= d->nq)
        return -EINVAL;
    // The card reports the slot index as the command identifier; the
    // caller's command is left as it was.
    rvn_nvme_rw_command wire = *cmd;
    wire.command_id = cid;
    qlmv_queue &q = d->queues[qid];
    if (t_poll_drive == d)
        poll_own_queue(d, qid);
    {
        // Counted before the card has it: its completion may be handed out
        // before this submission returns.
        std::lock_guard<std::mutex> g(q.lock);
        ++q.sq_tail;
        count_in_flight(q, 1);
    }
    // The card's work that needs none of its state (a write's compression)
    // is done before the card takes the command.
    simdrive_prepare(&wire, io);
    // What the command is owed is entered before the card can answer it: a
    // collection on another thread may take its records at once.
    qlmv_owed_list recs;
    owed_records(&wire, io, &recs);
    const size_t n_recs = recs.size();
    {
        std::lock_guard<std::mutex> g(q.owed_lock);
        qlmv_owed_cmd &c = owed_entry(q, cid);
        if (c.recs.empty())
            c.recs = std::move(recs);
        else
            c.recs.append(recs);
        c.submitting = true;
    }
    const int rc = simdrive_submit_paced(d->cmd, qid, &wire, io, gap_end > 0 ? static_cast<xt_u64>(gap_end) : 0);
    bool gone_posted = false;
    {
        std::lock_guard<std::mutex> g(q.owed_lock);
        auto it = q.owed.find(cid);
        if (it != q.owed.end()) {
            qlmv_owed_cmd &c = it->second;
            c.submitting = false;
            if (rc < 0) {
                // Refused: the card answers nothing; the records entered for
                // it go (the card checks a command before it answers any
                // part of it).
                c.recs.truncate(c.recs.size() > n_recs ? c.recs.size() - n_recs : 0);
            } else if (c.gone) {
                // The power went while the card took it: what the card did
                // not answer completes as from a drive that is gone.
                post_gone_recs(d, qid, cid, c.recs);
                c.recs.clear();
                gone_posted = true;
            }
            if (c.recs.empty())
                owed_erase(q, it);
        }
    }
    if (gone_posted)
        qlmv_cmpl_kick(d);
    qlm_os_card_submitted(rc >= 0);
    std::lock_guard<std::mutex> g(q.lock);
    if (rc < 0) {
        --q.sq_tail;
        count_in_flight(q, -1);
    } else {
        ++q.sq_head;
    }
    return rc;
}

int qlm_submit_invalid_cmd(handle h, xt_u32 qid)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (qid >= d->nq)
        return -EINVAL;
    // The card refuses an invalid opcode; the queue sees the completion the
    // hardware would post for it, which names no slot.
    qlm_nvme_cmpl rec{};
    rec.sq_id = static_cast<xt_u16>(qid);
    rec.command_id = kNoSlot;
    rec.status = kStatusInvalidOpcode;
    rec.opcode = qlm_cmd_invalid;
    post_one(d.get(), rec, false);
    qlmv_cmpl_kick(d.get());
    return 0;
}

int qlmv_set_dce_irq(handle h, int enable)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    d->irq_on = enable != 0;
    if (enable)
        qlmv_cmpl_kick(d.get());
    return 0;
}

// ---------------------------------------------------------------------------
// Polling and queue queries.
// ---------------------------------------------------------------------------

int qlmv_process_cq(void *driver_qp, int poll, xt_u64 ctrl)
{
    qlmv_queue *q = qlmv_queue_from_qp(driver_qp);
    if (!q)
        return -EINVAL;
    int hooked = 0;
    if (qlmv_test_service(q->drive, QLMV_SVC_PROCESS_CQ, driver_qp, 0, ctrl, &hooked))
        return hooked;
    // Control word: bit 0 valid, bits 16-31 the number of entries wanted
    // (0xFFFF: everything found).
    const bool valid = ctrl & 1u;
    const xt_u32 wanted = static_cast<xt_u32>(ctrl >> 16) & 0xFFFFu;
    const xt_u32 max = (valid && wanted != 0xFFFFu) ? wanted : UINT32_MAX;
    qlmv_drive *d = q->drive;
    bool down = false;
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (!d->cmd)
            return -ENODEV;
        // The queue's own records only: the others stay in the card for
        // the thread it rang for them. A card without power or removed has
        // every queue collected (what it still owes completes as gone), and
        // the completion thread hands the others out.
        down = card_down(d);
        if (down)
            post_from_card(d);
        else
            collect_queue(d, *q);
    }
    if (down)
        qlmv_cmpl_kick(d);
    return hand_out(*q, max, false);
}

int qlmv_process_all_cq(handle h)
{
    qlmv_use d(h);
    if (!d || !post_from_card_locked(d.get()))
        return -ENODEV;
    return hand_out_all(d.get(), false);
}

int qlmv_is_completion_queue_sleep(void *driver_qp, int, xt_u16)
{
    qlmv_queue *q = qlmv_queue_from_qp(driver_qp);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    // Entries wait for polling while the drive's completion interrupt is off.
    return !q->cq.empty() && !q->drive->irq_on.load();
}

static qlmv_queue *queue_of(qlmv_use &d, xt_u32 qid) { return (d && qid < d->nq) ? &d->queues[qid] : nullptr; }

xt_u32 qlm_get_nvmeq_sq_pt(handle h, xt_u32 qid, xt_u32 which)
{
    qlmv_use d(h);
    qlmv_queue *q = queue_of(d, qid);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    return (which == 0 ? q->sq_tail : q->sq_head) % kRingSize;
}

xt_u32 qlm_get_nvmeq_cq_pt(handle h, xt_u32 qid, xt_u32 which)
{
    qlmv_use d(h);
    qlmv_queue *q = queue_of(d, qid);
    if (!q)
        return 0;
    // What the card made for the queue is in its ring as far as the host
    // can tell: the card's list of the queue is collected first.
    if (d->cmd)
        collect_queue(d.get(), *q);
    std::lock_guard<std::mutex> g(q->lock);
    return (which == 0 ? q->cq_tail : q->cq_head) % kRingSize;
}

xt_u32 qlm_get_nvmeq_cq_phase(handle h, xt_u32 qid)
{
    qlmv_use d(h);
    qlmv_queue *q = queue_of(d, qid);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    // The phase flips each time the consumer wraps the ring.
    return (q->cq_head / kRingSize + 1) & 1;
}

int qlmv_free_nvmeq(void *driver_handle, xt_u32 qid, xt_u32 fr_flag)
{
    handle h;
    h.fdk = driver_handle;
    qlmv_use d(h);
    qlmv_queue *q = queue_of(d, qid);
    if (!q)
        return -EINVAL;
    int hooked = 0;
    if (qlmv_test_service(d.get(), QLMV_SVC_FREE_NVMEQ, nullptr, 0, qid, &hooked))
        return hooked;
    // Entries nobody took are discarded with the queue, those still in the
    // card as well (held back for a pacing gap or not), and those another
    // thread's collection has taken from the card and not yet posted.
    collect_queue(d.get(), *q, true);
    std::lock_guard<std::mutex> g(q->lock);
    d->dropped.fetch_add(q->cq.size());
    q->cq_head += static_cast<xt_u32>(q->cq.size());
    for (const qlmv_queue::entry &e : q->cq)
        if (e.ends_cmd)
            count_in_flight(*q, -1);
    q->cq.clear();
    q->cq_len.store(0);
    return 0;
}

void qlmv_queue_set_depth(void *driver_qp, qlm_atomic_t *depth)
{
    qlmv_queue *q = qlmv_queue_from_qp(driver_qp);
    if (!q)
        return;
    std::lock_guard<std::mutex> g(q->lock);
    q->depth = depth;
    if (depth)
        qlm_atomic_set(depth, static_cast<xt_32>(q->in_flight));
}

void qlmv_dump_driver_counter(void *driver_handle)
{
    handle h;
    h.fdk = driver_handle;
    qlmv_use d(h);
    if (!d)
        return;
    qlm_printk("qlmv%d: completions posted %llu, delivered %llu, dropped %llu\n", d->index,
               static_cast<unsigned long long>(d->posted.load()), static_cast<unsigned long long>(d->delivered.load()),
               static_cast<unsigned long long>(d->dropped.load()));
}

void qlmv_dump_driver_polling_profile(handle h)
{
    qlmv_use d(h);
    if (!d)
        return;
    for (xt_u32 q = 0; q < d->nq; ++q) {
        qlmv_queue &Q = d->queues[q];
        std::lock_guard<std::mutex> g(Q.lock);
        if (Q.sq_tail || Q.cq_tail)
            qlm_printk("qlmv%d: queue %u SQ %u/%u CQ %u/%u\n", d->index, q, Q.sq_head, Q.sq_tail, Q.cq_head,
                       Q.cq_tail);
    }
}

void qlmv_dump_nvme_cmd(handle h, xt_u32 qid, xt_u32 sq_head, xt_u32 cq_head, xt_u32 free_cnt)
{
    qlmv_use d(h);
    qlmv_queue *q = queue_of(d, qid);
    if (!q)
        return;
    std::lock_guard<std::mutex> g(q->lock);
    qlm_printk("qlmv%d: queue %u SQ %u/%u CQ %u/%u pending %zu (device layer: SQ head %u, CQ head %u, free %u)\n",
               d->index, qid, q->sq_head, q->sq_tail, q->cq_head, q->cq_tail, q->cq.size(), sq_head, cq_head, free_cnt);
}
