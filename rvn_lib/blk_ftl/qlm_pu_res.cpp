// Parallel-unit resource manager: sizing of a request, round-robin die
// picking over the channels' free-die queues, persistence of the allocation
// in the super-block table, and its rebuild at a start.
#include "qlm_pu_res.h"

#include "blk_ftl_throttle.h"
#include "drive_service.h"
#include "master_table.h"
#include "mem_id_mgr.h"

namespace {

// Ends a chain of die links and also stands as head and tail of an empty queue, so no die of a
// channel may have this number.
constexpr xt_u16 kEnd = 0xFFFF;
// Owner byte of a die that no unit holds. Unit numbers are stored in the same bytes, so a slot
// number must never reach this value.
constexpr xt_u8 kFreeDie = 0xFF;

xt_u8 dev_of(qlm_mul_drv *d)
{
    return d->rvn_devID;
}

// Rounds up, so a partly used die or channel counts as a whole one: 10 over 4 gives 3. A zero
// divisor gives 0 and not a trap, so in sizing such a figure asks for no dies.
xt_u32 ceil_div(xt_u64 a, xt_u64 b)
{
    return b ? (xt_u32)((a + b - 1) / b) : 0;
}

// The divisor that splits a drive-wide die index into channel and die. With 8 dies per channel,
// index 19 is channel 2, die 3. Allocation, release and rebuild must all use this same split.
xt_u32 dies_per_chan(const qlm_pu_res_manager *m)
{
    return m->tot_chan ? m->tot_die / m->tot_chan : 0;
}

// The channel has several queues over one shared array of links, and `l_wqnum` tells which of them
// holds the free dies. Every helper here goes through this choice, so they all work on the same
// list.
com_queue_t &free_queue(qlm_die_usage &u)
{
    return u.die_que[u.die_ll.l_wqnum];
}

// Takes the oldest free die from the head, or answers kEnd when the channel has none. The caller
// must hold the manager's lock, because head, count and link change in separate steps.
xt_u16 pop_free_die(qlm_die_usage &u)
{
    com_queue_t &q = free_queue(u);
    if (!q.cnt) return kEnd;
    const xt_u16 d = q.head;
    q.head = u.die_elem[d].next;
    // Once the last die is gone both ends are reset, so that the tail does not keep naming a die
    // that has left.
    if (--q.cnt == 0) q.head = q.tail = kEnd;
    u.die_elem[d].next = kEnd;
    return d;
}

// A die that is already queued, or one the channel does not have, means the
// free queues no longer match the owners: nothing can be trusted after it.
void push_free_die(qlm_pu_res_manager *m, qlm_die_usage &u, xt_u32 d)
{
    // Freed dies join at the tail while allocation takes from the head, so a die just released is
    // the last of its channel to be used again.
    com_queue_t &q = free_queue(u);
    linux_bug_on(d >= dies_per_chan(m) || q.cnt >= u.die_ll.l_size);
    for (xt_u16 i = q.head; i != kEnd; i = u.die_elem[i].next) linux_bug_on(i == d);
    u.die_elem[d].next = kEnd;
    if (q.cnt == 0)
        q.head = (xt_u16)d;
    else
        u.die_elem[q.tail].next = (xt_u16)d;
    q.tail = (xt_u16)d;
    q.cnt++;
}

// Takes die `d` out of the channel's free queue wherever it stands.
bool unlink_free_die(qlm_die_usage &u, xt_u32 d)
{
    // Unlike the pop, this can take a die from the middle, which the rebuild needs because saved
    // units may own dies in any position. False means the die was not queued and nothing changed.
    com_queue_t &q = free_queue(u);
    xt_u16 prev = kEnd;
    for (xt_u16 i = q.head; i != kEnd; prev = i, i = u.die_elem[i].next) {
        if (i != d) continue;
        const xt_u16 next = u.die_elem[i].next;
        if (prev == kEnd)
            q.head = next;
        else
            u.die_elem[prev].next = next;
        // Removing the last die moves the tail back to its predecessor. In the queue 0, 1, 2,
        // taking out 2 leaves 1 as the tail, and its link already holds kEnd.
        if (q.tail == i) q.tail = prev;
        if (--q.cnt == 0) q.head = q.tail = kEnd;
        u.die_elem[i].next = kEnd;
        return true;
    }
    return false;
}

// Counts channels with at least one free die, not the free dies themselves. Two channels with 1
// and 7 free dies count as 2.
xt_u32 available_channels(qlm_pu_res_manager *m)
{
    xt_u32 n = 0;
    for (xt_u32 c = 0; c < m->tot_chan; c++) n += free_queue(m->die_usage[c]).cnt ? 1 : 0;
    return n;
}

// Copies the manager's allocation into the super-block table and writes the
// master table in `state`; its answer.
qlmError persist(qlm_mul_drv *d, qlm_pu_res_manager *m, xt_u32 state)
{
    // The unit count is refreshed here, but the capacities, throughputs and die owners in
    // `persis_res` must be brought up to date by the caller first.
    m->persis_res.active_pu = m->active_pu;
    if (mim_mem_id_t *t = d->gpmem_id) {
        // The table holds the record as a plain area of fixed size. A change to the size of
        // `persis_pu_res` stops the build here, before a copy could overrun the area or leave part
        // of it stale.
        static_assert(sizeof(t->ps.pu_res) == sizeof(persis_pu_res));
        qlm_memcpy(t->ps.pu_res, &m->persis_res, sizeof(persis_pu_res));
    }
    return fm_flush_master_table(d, state);
}

// Tests the throughputs before any die is taken and changes nothing. The capacity must not be 0,
// since it is a divisor here; the allocation turns that case away beforehand.
bool legal(qlm_mul_drv *d, qlm_pu_res_manager *m, const qlm_pu_res *r)
{
    // The guaranteed rates are held to the unit's share of the drive. A request for a quarter of
    // the capacity gives share 4, so with a peak write of 4000 MB/s it may be guaranteed 1000. The
    // share is rounded down: 40 percent of the capacity gives share 2 and a quota of half the
    // peak.
    const xt_u32 share = (xt_u32)(m->user_cap / r->capacity);
    const xt_u32 qwr = share ? m->peak_wr / share : 0, qrd = share ? m->peak_rd / share : 0;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Required cap %llu, quota wr thrpt %u, quota rd thrpt %u\n",
            "qlm_check_legal_alloc", (unsigned long long)r->capacity, qwr, qrd);
    // Stays 0 when the guaranteed rates already fail, so the refusal logged below then shows 0
    // channels although some may be free.
    xt_u32 avail = 0;
    bool ok = qwr >= r->pu_thrpt.grt_wr_thrpt && qrd >= r->pu_thrpt.grt_rd_thrpt;
    if (ok) {
        avail = available_channels(m);
        rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Device available channel %u\n", "qlm_check_legal_alloc", avail);
        // Peak rates are bounded by the channels that still have a free die, not by the capacity
        // share, because a unit can be spread over those channels at most.
        ok = r->pu_thrpt.peak_wr_thrpt <= avail * QLM_PU_CHAN_THRPT && r->pu_thrpt.peak_rd_thrpt <= avail * QLM_PU_CHAN_THRPT;
    }
    if (!ok)
        rvn_log(dev_of(d), BLK_PU, PL_LOG,
                "QLM_PU: Cannot meet requirement: required capacity=%llu, free space=%llu; required guaranteed write=%u MB/s, guaranteed read=%u MB/s; required peak throughput wr=%u MB/s, rd=%u MB/s; avaiable channel=%u;\n",
                (unsigned long long)r->capacity, (unsigned long long)m->free_cap, r->pu_thrpt.grt_wr_thrpt,
                r->pu_thrpt.grt_rd_thrpt, r->pu_thrpt.peak_wr_thrpt, r->pu_thrpt.peak_rd_thrpt, avail);
    return ok;
}

// Takes the largest die count that capacity, guaranteed write and guaranteed read ask for. With a
// capacity of 900 and 400 per die that is 3; 1000 MB/s of writes at 200 per die raises it to 5;
// reads needing 2 change nothing. With 4 dies per channel, 5 dies then need at least 2 channels.
// Whether they are free is left to pick_dies.
void size_request(qlm_mul_drv *d, qlm_pu_res_manager *m, qlm_pu_res *r)
{
    const char *fn = "qlm_get_die_chan_num";
    xt_u32 dies = ceil_div(r->capacity, m->die_cap);
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "\n%s: Get die num %u after capacity\n", fn, dies);
    const xt_u32 wr = ceil_div(r->pu_thrpt.grt_wr_thrpt, m->die_wr_thrpt);
    if (wr > dies) dies = wr;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Get die num %u after wr throughput\n", fn, dies);
    const xt_u32 rd = ceil_div(r->pu_thrpt.grt_rd_thrpt, m->die_rd_thrpt);
    if (rd > dies) dies = rd;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Get die num %u after rd throughput\n", fn, dies);
    const xt_u32 grt = r->pu_thrpt.grt_wr_thrpt > r->pu_thrpt.grt_rd_thrpt ? r->pu_thrpt.grt_wr_thrpt : r->pu_thrpt.grt_rd_thrpt;
    xt_u32 chans = grt / QLM_PU_CHAN_THRPT;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Get channel num %u after grt throughput\n", fn, chans);
    const xt_u32 by_dies = ceil_div(dies, dies_per_chan(m));
    if (by_dies > chans) chans = by_dies;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Get channel num %u after die number\n", fn, chans);
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Finnaly get channel num %u die number %u\n\n", fn, chans, dies);
    r->num_die = dies;
    r->num_chan = chans;
}

bool pick_dies(qlm_mul_drv *d, qlm_pu_res_manager *m, qlm_pu_res *r)
{
    const char *fn = "qlm_do_pu_alloc";
    // Channels without a free die are left out, so a position `k` in `avail` is not a channel
    // number; `avail[k]` is.
    xt_u32 avail[QLM_PU_MAX_CHAN], navail = 0, free_dies = 0;
    for (xt_u32 c = 0; c < m->tot_chan; c++) {
        const xt_u32 n = free_queue(m->die_usage[c]).cnt;
        if (!n) continue;
        rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: chan %u has %u available dies\n", fn, c, n);
        avail[navail++] = c;
        free_dies += n;
    }
    // Checked before anything is taken, so a refusal leaves the queues as they were. It also makes
    // the picking loop below end, since enough dies are known to be queued.
    if (r->num_chan > navail || r->num_die > free_dies) {
        rvn_log(dev_of(d), BLK_PU, PL_ACT,
                "%s: Cannot meet PU allocation requirement: required chan=%u, available chan=%u; required die=%u, available die=%u\n",
                fn, r->num_chan, navail, r->num_die, free_dies);
        return false;
    }
    // The test above leaves `num_chan` at or below the number of channels, so the list has room
    // for every channel, which the spreading below may need.
    const xt_u32 chan_slots = m->tot_chan > r->num_chan ? m->tot_chan : r->num_chan;
    r->die_list = static_cast<xt_u32 *>(qlm_malloc((r->num_die ? r->num_die : 1) * sizeof(xt_u32)));
    r->chan_list = static_cast<xt_u32 *>(qlm_malloc(chan_slots * sizeof(xt_u32)));
    // Both lists are obtained before the first die leaves its queue, so a failure here has no dies
    // to give back.
    if (!r->die_list || !r->chan_list) {
        rvn_log(dev_of(d), BLK_PU, PL_ERR, "%s: Fail to memory allocation! die_num=%u, chan_num=%u\n", fn, r->num_die,
                r->num_chan);
        qlm_mfree(r->die_list);
        qlm_mfree(r->chan_list);
        r->die_list = r->chan_list = nullptr;
        return false;
    }
    bool gave[QLM_PU_MAX_CHAN] = {};
    const xt_u32 per = dies_per_chan(m);
    xt_u32 taken = 0;
    // Each pass takes one die from every channel that still has one, which spreads the unit as
    // widely as it can. With 1, 3 and 3 free dies and 5 wanted, the first pass takes three and the
    // second takes one each from the last two channels, giving 1, 2 and 2.
    while (taken < r->num_die) {
        for (xt_u32 k = 0; k < navail && taken < r->num_die; k++) {
            const xt_u32 c = avail[k];
            const xt_u16 die = pop_free_die(m->die_usage[c]);
            if (die == kEnd) continue;
            // From here on the die is known by its drive-wide index, the form kept in the die list
            // and used to index the owner bytes.
            const xt_u32 idx = c * per + die;
            r->die_list[taken++] = idx;
            gave[k] = true;
            rvn_log(dev_of(d), BLK_SYS, PL_DBG_2,
                    "%s: Get free die (idx %u) from chan %u, idx_die_list %u, die index %u, allocated chan num %u\n", fn,
                    (xt_u32)die, c, taken - 1, idx, k + 1);
        }
    }
    xt_u32 nchan = 0;
    for (xt_u32 k = 0; k < navail; k++)
        if (gave[k]) r->chan_list[nchan++] = avail[k];
    // Unused entries are filled in two ways: 255 up to the number of channels that had free dies,
    // all ones beyond it. With 8 channels, 5 of them available and 3 used, entries 3 and 4 hold
    // 255 and entries 5 to 7 hold 0xFFFFFFFF.
    for (xt_u32 k = nchan; k < chan_slots; k++) r->chan_list[k] = k < navail ? 255u : 0xFFFFFFFFu;
    // Spreading can use more channels than were asked for: 4 dies sized for 1 channel land on 4
    // channels when that many are available. The count is raised to cover them but never lowered.
    if (nchan > r->num_chan) r->num_chan = nchan;
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Die list\n", fn);
    for (xt_u32 k = 0; k < r->num_die; k++) rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s:    idx=%u, die=%u\n", fn, k, r->die_list[k]);
    rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s: Channel list\n", fn);
    for (xt_u32 k = 0; k < nchan; k++) rvn_log(dev_of(d), BLK_SYS, PL_DBG_2, "%s:    idx=%u, chan=%u\n", fn, k, r->chan_list[k]);
    return true;
}

}  // namespace

int init_pu_res_manager(qlm_mul_drv *d)
{
    if (!d) return ERROR_CODE;
    auto *m = static_cast<qlm_pu_res_manager *>(qlm_malloc(sizeof(qlm_pu_res_manager)));
    // A drive without dies is refused here because the die count divides the capacity below.
    if (!m || qlm_pu_init_dev_parameter(dev_of(d), m) != NO_ERROR || !m->tot_die) {
        rvn_log(dev_of(d), BLK_SYS, PL_LOG, "Fail to init QLM parallel unit resource manager\n");
        qlm_mfree(m);
        return ERROR_CODE;
    }
    // Capacities are kept in 512-byte sectors, eight to a 4 KiB block, so 1000 blocks become 8000
    // sectors. The drive's logical capacity must therefore be known before this runs.
    m->user_cap = m->free_cap = d->gmap.lba_per_drive * 8;
    m->die_cap = m->user_cap / m->tot_die;
    qlm_memset(m->persis_res.die_bm, kFreeDie, sizeof m->persis_res.die_bm);
    for (qlm_pu_res &r : m->pu_res) r.free = 1;
    // Set before the print, which finds the manager through the drive.
    d->pu_res_mgr = m;
    qlm_print_resource(d);
    return 0;
}

// Checks the request, takes the lowest free slot, sizes the request, picks its dies and writes the
// result to flash, all under one lock so that two requests cannot be given the same die or slot.
// On success `req` is filled in with its unit number and lists. Every refusal answers -1.
int alloc_pu_internal(qlm_mul_drv *d, xt_u32, qlm_pu_res *req)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    if (!m || !req) return -1;
    linux_mutex_lock(&m->pu_res_mgr_lock);
    int rc = -1;
    xt_u32 slot = QLM_PU_MAX_UNITS;
    if (m->active_pu >= QLM_PU_MAX_UNITS) {
        rvn_log(dev_of(d), BLK_PU, PL_LOG, "QLM_PU: Cannot allocate parallel unit, only support %u parallel unit!",
                (xt_u32)QLM_PU_MAX_UNITS);
    } else if (req->capacity > m->free_cap) {
        rvn_log(dev_of(d), BLK_PU, PL_LOG, "QLM_PU: Capacity is out of range: required %llu sectors, free %llu sectors\n",
                (unsigned long long)req->capacity, (unsigned long long)m->free_cap);
    } else if (req->capacity == 0) {
        // A unit of no capacity has no share of the drive to measure its
        // throughputs against.
        rvn_log(dev_of(d), BLK_PU, PL_LOG,
                "QLM_PU: Cannot meet requirement: required capacity=%llu, free space=%llu; required guaranteed write=%u MB/s, guaranteed read=%u MB/s; required peak throughput wr=%u MB/s, rd=%u MB/s; avaiable channel=%u;\n",
                0ull, (unsigned long long)m->free_cap, req->pu_thrpt.grt_wr_thrpt, req->pu_thrpt.grt_rd_thrpt,
                req->pu_thrpt.peak_wr_thrpt, req->pu_thrpt.peak_rd_thrpt, 0u);
    } else if (legal(d, m, req)) {
        for (xt_u32 s = 0; s < QLM_PU_MAX_UNITS && slot == QLM_PU_MAX_UNITS; s++)
            if (m->pu_res[s].free) slot = s;
        if (slot == QLM_PU_MAX_UNITS) {
            rvn_log(dev_of(d), BLK_PU, PL_ERR, "%s %d line: Fail to get pu id\n", "alloc_pu_internal", 493);
        } else {
            // Must come before the picking, which reads the die and channel counts this stores in
            // the request.
            size_request(d, m, req);
            if (pick_dies(d, m, req)) {
                req->free = 0;
                req->puid = slot;
                m->active_pu++;
                // Cannot wrap below zero, because a capacity above the free one was refused
                // earlier under the same lock.
                m->free_cap -= req->capacity;
                // The copy shares the die and channel lists with the caller's request. The manager
                // frees them when the unit is released, so the caller must not free them and must
                // not use them after that.
                m->pu_res[slot] = *req;
                m->persis_res.pu_thrpt[slot] = req->pu_thrpt;
                m->persis_res.capacity[slot] = req->capacity;
                // Marks each die with its owner, which is what a rebuild later reads to give the
                // unit its dies back.
                for (xt_u32 k = 0; k < req->num_die; k++) m->persis_res.die_bm[req->die_list[k]] = (xt_u8)slot;
                // Only ERROR_ASSERT from the table write is answered as a failure.
                rc = persist(d, m, FM_8_PU_ALLOCATION) == ERROR_ASSERT ? -1 : 0;
            }
        }
    }
    linux_mutex_unlock(&m->pu_res_mgr_lock);
    return rc;
}

void dealloc_pu_internal(qlm_mul_drv *d, xt_u32 puid)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    if (!m || puid >= QLM_PU_MAX_UNITS) return;
    linux_mutex_lock(&m->pu_res_mgr_lock);
    qlm_pu_res &r = m->pu_res[puid];
    // Releasing a unit that is not in use does nothing, so a repeated call cannot queue its dies
    // twice or count its capacity again.
    if (r.free) {
        linux_mutex_unlock(&m->pu_res_mgr_lock);
        return;
    }
    const xt_u32 per = dies_per_chan(m);
    for (xt_u32 k = 0; k < r.num_die && r.die_list; k++) {
        const xt_u32 die = r.die_list[k];
        // Stops on a die index beyond the last channel before it is used to reach into
        // `die_usage`.
        linux_bug_on(!per || die / per >= m->tot_chan);
        push_free_die(m, m->die_usage[die / per], die % per);
        // Without this a later rebuild could still find the die under its old owner.
        m->persis_res.die_bm[die] = kFreeDie;
    }
    m->persis_res.capacity[puid] = 0;
    m->persis_res.pu_thrpt[puid] = qlm_pu_thrpt{};
    qlm_mfree(r.chan_list);
    qlm_mfree(r.die_list);
    m->active_pu--;
    // The capacity is given back before the slot is cleared, as the clearing would lose the
    // amount.
    m->free_cap += r.capacity;
    r = qlm_pu_res{};
    r.free = 1;
    (void)persist(d, m, FM_9_PU_DEALLOCATION);
    linux_mutex_unlock(&m->pu_res_mgr_lock);
}

// Rebuilds the units from the record in the super-block table, on top of a manager fresh from
// init_pu_res_manager whose dies are still queued as free. Without a manager or a table there is
// nothing to rebuild and the answer is 0.
int qlm_pu_res_recover(qlm_mul_drv *d)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    mim_mem_id_t *t = d ? d->gpmem_id : nullptr;
    if (!m || !t) return 0;
    persis_pu_res saved;
    qlm_memcpy(&saved, t->ps.pu_res, sizeof saved);
    const xt_u32 per = dies_per_chan(m);
    // The saved count is capped at the number of slots, so a larger value cannot run past the
    // arrays.
    const xt_u32 units = saved.active_pu < QLM_PU_MAX_UNITS ? (xt_u32)saved.active_pu : QLM_PU_MAX_UNITS;
    for (xt_u32 i = 0; i < units; i++) {
        qlm_pu_res &r = m->pu_res[i];
        r = qlm_pu_res{};
        r.puid = i;
        r.capacity = saved.capacity[i];
        r.pu_thrpt = saved.pu_thrpt[i];
        // The lists are sized for all dies and channels of the drive, because the unit's own
        // counts are not saved and only become known during the scan.
        r.die_list = static_cast<xt_u32 *>(qlm_malloc(m->tot_die * sizeof(xt_u32)));
        r.chan_list = static_cast<xt_u32 *>(qlm_malloc(m->tot_chan * sizeof(xt_u32)));
        if (!r.die_list || !r.chan_list) {
            qlm_mfree(r.die_list);
            qlm_mfree(r.chan_list);
            r = qlm_pu_res{};
            r.free = 1;
            return ERROR_CODE;
        }
        qlm_memset(r.die_list, 0xFF, m->tot_die * sizeof(xt_u32));
        qlm_memset(r.chan_list, 0xFF, m->tot_chan * sizeof(xt_u32));
        for (xt_u32 die = 0; die < m->tot_die && die < QLM_PU_DIE_BITMAP; die++) {
            // The owner bytes alone decide which dies a unit gets. With 8 dies per channel, a
            // value of 1 at index 19 gives unit 1 the die 19 and adds channel 2 to its list.
            if (saved.die_bm[die] != i) continue;
            r.die_list[r.num_die++] = die;
            const xt_u32 c = die / per;
            // Dies are visited in rising order, so those of one channel come together and
            // comparing with the last entry is enough to list each channel once.
            if (!r.num_chan || r.chan_list[r.num_chan - 1] != c) r.chan_list[r.num_chan++] = c;
            // A rebuilt unit's dies are no longer free: later allocations
            // must not hand them out again.
            (void)unlink_free_die(m->die_usage[c], die % per);
        }
        r.free = 0;
        m->active_pu++;
        // Held at 0 if the saved capacities add up to more than the drive has, as the unsigned
        // value would otherwise wrap to a huge free capacity.
        m->free_cap -= r.capacity <= m->free_cap ? r.capacity : m->free_cap;
    }
    // The manager takes over the whole saved record, so the next allocation or release writes the
    // rebuilt units out again along with its own change.
    m->persis_res = saved;
    m->persis_res.active_pu = m->active_pu;
    return 0;
}

// Frees the memory only. The saved record is left alone, so the units can be rebuilt at the next
// start.
void qlm_pu_free(qlm_mul_drv *d)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    if (!m) return;
    for (qlm_pu_res &r : m->pu_res) {
        if (r.free) continue;
        qlm_mfree(r.chan_list);
        qlm_mfree(r.die_list);
    }
    linux_mutex_destroy(&m->pu_res_mgr_lock);
    qlm_mfree(m);
    // With the pointer cleared, the other entries find no manager and return at once, and so does
    // a second call of this one.
    d->pu_res_mgr = nullptr;
}

void qlm_print_resource(qlm_mul_drv *d)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    if (!m) return;
    const xt_u8 dev = dev_of(d);
    rvn_log(dev, BLK_PU, PL_LOG, "Resource of device:\n");
    rvn_log(dev, BLK_PU, PL_LOG, "    Number of channel: %u\n", m->tot_chan);
    rvn_log(dev, BLK_PU, PL_LOG, "    Number of die per channel: %u\n", dies_per_chan(m));
    // Shifting by 21 turns 512-byte sectors into units of 2^30 bytes: 4194304 sectors print as 2.
    rvn_log(dev, BLK_PU, PL_LOG, "    Device capacity: %llu sectors %llu(GB)\n", (unsigned long long)m->user_cap,
            (unsigned long long)(m->user_cap >> 21));
    rvn_log(dev, BLK_PU, PL_LOG, "    Die capacity: %llu sectors %llu(GB)\n", (unsigned long long)m->die_cap,
            (unsigned long long)(m->die_cap >> 21));
    rvn_log(dev, BLK_PU, PL_LOG, "    Free capacity: %llu sectors %llu(GB)\n", (unsigned long long)m->free_cap,
            (unsigned long long)(m->free_cap >> 21));
    rvn_log(dev, BLK_PU, PL_LOG, "    Number of prog plane: %u\n", m->num_prog_plane);
    rvn_log(dev, BLK_PU, PL_LOG, "    Max number of prog plane: %u\n", m->max_prog_plane);
    rvn_log(dev, BLK_PU, PL_LOG, "    Number of read plane: %u\n", m->num_read_plane);
    rvn_log(dev, BLK_PU, PL_LOG, "    Die write throughput: %u(MB/s)\n", m->die_wr_thrpt);
    rvn_log(dev, BLK_PU, PL_LOG, "    Die peak write throughput: %u(MB/s)\n", m->peak_wr_die_thrpt);
    rvn_log(dev, BLK_PU, PL_LOG, "    Die read throughput: %u(MB/s)\n", m->die_rd_thrpt);
    rvn_log(dev, BLK_PU, PL_LOG, "    Active PU: %u\n", m->active_pu);
}

void qlm_print_pu_resource(qlm_mul_drv *d, xt_u32 puid)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    if (!m || puid >= QLM_PU_MAX_UNITS) return;
    const xt_u8 dev = dev_of(d);
    const qlm_pu_res &r = m->pu_res[puid];
    rvn_log(dev, BLK_PU, PL_LOG, "Resource of pu id=%u\n", puid);
    rvn_log(dev, BLK_PU, PL_LOG, "    Required capacity: %llu sectors %llu(GB)\n", (unsigned long long)r.capacity,
            (unsigned long long)(r.capacity >> 21));
    rvn_log(dev, BLK_PU, PL_LOG, "    Required write throughput: %u(MB/s) peak %u(MB/s)\n", r.pu_thrpt.grt_wr_thrpt,
            r.pu_thrpt.peak_wr_thrpt);
    rvn_log(dev, BLK_PU, PL_LOG, "    Required read throughput: %u(MB/s) peak %u(MB/s)\n", r.pu_thrpt.grt_rd_thrpt,
            r.pu_thrpt.peak_rd_thrpt);
    rvn_log(dev, BLK_PU, PL_LOG, "    Allocated channel number: %u, die number: %u\n", r.num_chan, r.num_die);
    rvn_log(dev, BLK_PU, PL_LOG, "    Channel list:\n");
    // The lists of a slot not in use may be null, hence the test of the pointer beside the count.
    for (xt_u32 k = 0; k < r.num_chan && r.chan_list; k++) rvn_log(dev, BLK_PU, PL_LOG, "        %u\n", r.chan_list[k]);
    rvn_log(dev, BLK_PU, PL_LOG, "    Die list:\n");
    for (xt_u32 k = 0; k < r.num_die && r.die_list; k++) rvn_log(dev, BLK_PU, PL_LOG, "        %u\n", r.die_list[k]);
}

// Prints the record as it stands in the super-block table, not the manager's own state, so the two
// can be compared. A free die shows as pu_id 255.
void qlm_print_pu_checkpoint(qlm_mul_drv *d)
{
    qlm_pu_res_manager *m = d ? d->pu_res_mgr : nullptr;
    mim_mem_id_t *t = d ? d->gpmem_id : nullptr;
    if (!m || !t) return;
    const xt_u8 dev = dev_of(d);
    persis_pu_res p;
    qlm_memcpy(&p, t->ps.pu_res, sizeof p);
    rvn_log(dev, BLK_PU, PL_LOG, "Device die allocation bitmap:\n");
    for (xt_u32 die = 0; die < m->tot_die && die < QLM_PU_DIE_BITMAP; die++)
        rvn_log(dev, BLK_PU, PL_LOG, "    Die index: %u, pu_id: %u\n", die, (xt_u32)p.die_bm[die]);
    rvn_log(dev, BLK_PU, PL_LOG, "Persist pu status:\n");
    for (xt_u32 i = 0; i < m->active_pu && i < QLM_PU_MAX_UNITS; i++) {
        rvn_log(dev, BLK_PU, PL_LOG, "    pu_id %u: Capacity %llusector %llu(GB)\n", i, (unsigned long long)p.capacity[i],
                (unsigned long long)(p.capacity[i] >> 21));
        rvn_log(dev, BLK_PU, PL_LOG, "    pu_id %u throughput: wr: %u(MB/s) peak %u(MB/s); rd: %u(MB/s) peak %u(MB/s)\n", i,
                p.pu_thrpt[i].grt_wr_thrpt, p.pu_thrpt[i].peak_wr_thrpt, p.pu_thrpt[i].grt_rd_thrpt,
                p.pu_thrpt[i].peak_rd_thrpt);
    }
}
