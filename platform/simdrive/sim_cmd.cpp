// Write half of the card's command model: stream buffers, placement of
// chunks into posted write units, programs with group parity, stream
// flushes, erases, the completion list and the power-loss hand-over.
#include "sim_cmd_int.h"
#include "sim_cmd_inject.h"
#include "sim_cap.h"
#include "sim_parts.h"

#include <cerrno>
#include <cstring>
#include <shared_mutex>

// ---- small shared helpers ---------------------------------------------------

qlm_nvme_cmpl sim_mk_cmpl(xt_u16 qid, xt_u16 cid, xt_u8 opcode, xt_u32 result, xt_u32 ext, xt_u16 status)
{
    qlm_nvme_cmpl c;
    memset(&c, 0, sizeof c);
    c.result = result;
    c.ext_result = ext;
    c.sq_id = qid;
    c.command_id = cid;
    c.status = status;
    c.opcode = opcode;
    return c;
}

bool sim_card_gone(simdrive_cmd *d)
{
    return sim_drive_gone(d->media) || !sim_drive_powered(d->media);
}

xt_u32 sim_good_slots(const simdrive_cmd *d, xt_u8 bd_pl, xt_u16 *slot)
{
    xt_u32 n = 0;
    for (xt_u32 p = 0; p < d->g->num_planes; p++) {
        if (bd_pl & (1u << p))
            continue;
        for (xt_u32 u = 0; u < d->g->units_per_plane && n < SIM_MAX_SLOTS; u++)
            slot[n++] = (xt_u16)(p * d->g->units_per_plane + u);
    }
    return n;
}

xt_u8 sim_dp_pages(xt_u8 dp)
{
    // dp 0: one page; 2: two pages programmed together; 1 and 3: three.
    return dp == 0 ? 1 : dp == 2 ? 2 : 3;
}

xt_u32 sim_failed_plane_bits(xt_u8 planes)
{
    // Planes 0-1 report in bits 0-1, planes 2-3 in bits 16-17; planes the
    // result word has no bit for fold into bit 0.
    xt_u32 r = 0;
    for (xt_u32 p = 0; p < 8; p++) {
        if (!(planes & (1u << p)))
            continue;
        r |= p < 2 ? (1u << p) : p < 4 ? (1u << (16 + p - 2)) : 1u;
    }
    return r;
}

xt_u32 sim_erased_plane_bits(xt_u8 planes)
{
    xt_u32 r = planes ? (xt_u32)QLM_RD_ERASED_PAGE : 0;
    for (xt_u32 p = 0; p < 4; p++)
        if (planes & (1u << p))
            r |= p < 2 ? (1u << p) : (1u << (14 + p - 2));
    return r;
}

namespace {

// The queues this thread's pushes went to since its submission began, for
// the card's ring at its end.
struct rung_queues {
    static constexpr xt_u32 kMax = 8;
    xt_u16 qid[kMax];
    xt_u32 n = 0;
    bool many = false;
    void add(xt_u16 q)
    {
        for (xt_u32 i = 0; i < n; i++)
            if (qid[i] == q)
                return;
        if (n < kMax)
            qid[n++] = q;
        else
            many = true;
    }
};
thread_local rung_queues t_rung;

xt_u32 cq_index(xt_u16 qid) { return qid < SIM_CQ_LISTS - 1 ? qid : SIM_CQ_LISTS - 1; }

}  // namespace

// Pushes `n` records of one queue, in order, under one take of its list.
static void push_recs(simdrive_cmd *d, const qlm_nvme_cmpl *c, xt_u32 n, xt_u64 due_ns)
{
    const xt_u32 i = cq_index(c[0].sq_id);
    sim_cq_list &l = d->cqs[i];
    {
        std::lock_guard<std::mutex> g(l.lock);
        while (l.n + n > l.ring.size()) {
            // Twice as long, the records in order from the start.
            std::vector<sim_cq_rec> r(l.ring.empty() ? 16 : l.ring.size() * 2);
            for (xt_u32 k = 0; k < l.n; k++)
                r[k] = l.at(k);
            l.ring.swap(r);
            l.head = 0;
        }
        const xt_u64 seq = d->pushed.fetch_add(n);
        for (xt_u32 k = 0; k < n; k++)
            l.ring[(l.head + l.n + k) & (xt_u32)(l.ring.size() - 1)] = {c[k], due_ns, seq + k};
        l.n += n;
        // Stored before its pusher looks whether the queue has a poller (the
        // driver's poll_release): one of the two sees the other.
        l.len.store(l.n);
    }
    xt_u32 hi = d->cq_hi.load(std::memory_order_relaxed);
    while (hi <= i && !d->cq_hi.compare_exchange_weak(hi, i + 1)) {
    }
    t_rung.add(c[0].sq_id);
}

static void push_rec(simdrive_cmd *d, const qlm_nvme_cmpl &c, xt_u64 due_ns) { push_recs(d, &c, 1, due_ns); }

void sim_push_cmpl(simdrive_cmd *d, const qlm_nvme_cmpl &c) { push_rec(d, c, d->take_ns); }

void sim_push_cmpl_due(simdrive_cmd *d, const qlm_nvme_cmpl &c, xt_u64 due_ns) { push_rec(d, c, due_ns); }

static xt_u64 mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (xt_u64)ts.tv_sec * 1000000000ULL + (xt_u64)ts.tv_nsec;
}

// Whether a record is still held for its command's take; `now` is read from
// the clock at the first record that has a take time (0: not yet read).
static bool held(const sim_cq_rec &r, xt_u64 &now)
{
    return r.due_ns && r.due_ns > (now ? now : (now = mono_ns()));
}

// Take time of a command arriving now with the host's gap end `gap_end_ns`
// (0: none): commands are taken in order, and a gap counts from the take of
// the previous command. 0 when the card takes it at once.
static xt_u64 pace_take(simdrive_cmd *d, xt_u64 gap_end_ns)
{
    if (gap_end_ns)
        d->gapped_cmds++;
    if (!gap_end_ns && !d->held_until_ns)
        return 0;
    const xt_u64 now = mono_ns();
    xt_u64 take = d->held_until_ns > now ? d->held_until_ns : now;
    if (gap_end_ns && gap_end_ns + d->last_delay_ns > take)
        take = gap_end_ns + d->last_delay_ns;
    d->last_delay_ns = take - now;
    if (take == now) {
        d->held_until_ns = 0;
        return 0;
    }
    d->held_until_ns = take;
    return take;
}

// Result word of a program: NAND status byte (0xE0 or the failed planes) and
// the padding bytes of the unit in 8-byte units (12 bits, saturating).
static xt_u32 program_result(xt_u8 failed, xt_u64 spare_bytes)
{
    xt_u64 s = spare_bytes / 8;
    if (s > 0xFFF)
        s = 0xFFF;
    xt_u32 r = failed ? failed : QLM_NAND_STATUS_OK;
    r |= (xt_u32)(s & 0xFF) << QLM_B2N_SPARE_LO_SHIFT;
    r |= (xt_u32)((s >> 8) & 0xF) << QLM_B2N_SPARE_HI_SHIFT;
    return r;
}

// ---- capacitor ---------------------------------------------------------------
// What a power cut would save (pf_collect below) is kept in the image as it
// changes, before the card acknowledges anything that depends on it, so
// that a process that dies with the card powered loses no more than a cut.

static_assert(QLM_NUM_STREAMS == SIM_CAP_STREAMS, "the capacitor saves the streams pf_collect collects");

// A unit takes its first data: each of its pages is saved from now on.
static void cap_open_unit(simdrive_cmd *d, sim_unit &u)
{
    sim_image *img = d->media->img;
    if (!img->cap || u.stream >= SIM_CAP_STREAMS)
        return;
    for (xt_u32 k = 0; k < u.npages && k < 3; k++) {
        sim_hw_addr a = u.at;
        a.page += k;
        a.plane = u.home_plane;
        sim_cap_rec r{};
        r.seq = u.seq;
        r.orig_pba_hw = sim_hw_encode(d->desc, &a);
        r.bd_pl_mask = u.bd_pl;
        r.pe_cnt = u.pe_cnt;
        r.stream_id = u.stream;
        r.page = (xt_u8)k;
        u.cap_slot[k] = sim_cap_data_open(img, r);
    }
}

// The unit is on NAND (or was refused there, as the host is told).
static void cap_close_unit(simdrive_cmd *d, sim_unit &u)
{
    for (int &slot : u.cap_slot) {
        sim_cap_data_close(d->media->img, slot);
        slot = -1;
    }
}

// The partial parity of each stream whose group or parity unit changed, as
// pf_collect would give it.
static void cap_sync_parity(simdrive_cmd *d)
{
    sim_image *img = d->media->img;
    if (!img->cap)
        return;
    for (xt_u32 sid = 0; sid < SIM_CAP_STREAMS; sid++) {
        sim_stream &s = d->streams[sid];
        if (!s.cap_parity_dirty)
            continue;
        s.cap_parity_dirty = false;
        const sim_unit *parity = nullptr;
        for (auto &u : s.units)
            if (u->mode == RAID_PARITY_WRITE) {
                parity = u.get();
                break;
            }
        sim_cap_rec recs[SIM_CAP_PARITY_PAGES];
        xt_u32 n = 0;
        for (xt_u32 k = 0; parity && s.xacc_used && k < parity->npages && k < SIM_CAP_PARITY_PAGES; k++) {
            if (s.xacc.size() < (size_t)(k + 1) * d->die_page_bytes)
                break;
            sim_hw_addr a = parity->at;
            a.page += k;
            sim_cap_rec &r = recs[n++];
            r = sim_cap_rec{};
            r.orig_pba_hw = sim_hw_encode(d->desc, &a) | SIM_PF_OPEN_PARITY_MARK;
            r.bd_pl_mask = parity->bd_pl;
            r.pe_cnt = parity->pe_cnt;
            r.stream_id = (xt_u8)sid;
            r.abort_raid_cmd = RAID_PARITY_WRITE;
            r.page = (xt_u8)k;
        }
        sim_cap_parity(img, sid, recs, n, s.xacc.data());
    }
}

// ---- programs ----------------------------------------------------------------

static void xor_into(xt_u8 *dst, const xt_u8 *src, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        xt_u64 a, b;
        memcpy(&a, dst + i, 8);
        memcpy(&b, src + i, 8);
        a ^= b;
        memcpy(dst + i, &a, 8);
    }
    for (; i < n; i++)
        dst[i] ^= src[i];
}

// Unit buffers are recycled: a unit's pages are zero wherever no data was
// placed, which is the padding the card programs.
static void unit_buf_get(simdrive_cmd *d, sim_unit &u)
{
    if (!u.buf.empty())
        return;
    size_t n = (size_t)u.npages * d->die_page_bytes;
    if (!d->buf_pool.empty()) {
        u.buf = std::move(d->buf_pool.back());
        d->buf_pool.pop_back();
        u.buf.assign(n, 0);
    } else {
        u.buf.assign(n, 0);
    }
}

static void unit_buf_put(simdrive_cmd *d, sim_unit &u)
{
    if (u.buf.empty() || d->buf_pool.size() >= SIM_BUF_POOL)
        return;
    d->buf_pool.push_back(std::move(u.buf));
    u.buf.clear();
}

static void close_open_pages(simdrive_cmd *d, const sim_unit &u)
{
    for (xt_u32 k = 0; k < u.npages; k++)
        for (xt_u32 p = 0; p < d->g->num_planes; p++)
            if (u.good_mask & (1u << p))
                d->open_pages.erase(sim_plane_key(sim_page_key(u.die, u.at.block, u.at.page + k), p));
}

void sim_link_set(simdrive_cmd *d, xt_u64 from_key, xt_u8 good, xt_u64 to)
{
    xt_u32 die = (xt_u32)((from_key >> 44) & 0xFFF), block = (xt_u32)((from_key >> 22) & 0x3FFFFF);
    xt_u32 page = (xt_u32)(from_key & 0x3FFFFF);
    std::vector<sim_link> &v = d->links[sim_block_key(die, block)];
    if (v.size() <= page)
        v.resize(page + 1);
    sim_link &l = v[page];
    // Two units share a die page only when they hold different planes.
    int i = (l.good[0] == 0 || l.good[0] == good) ? 0 : 1;
    l.good[i] = good;
    l.to[i] = to;
}

xt_u64 sim_link_get(simdrive_cmd *d, xt_u32 die, xt_u32 block, xt_u32 page, xt_u8 good)
{
    auto it = d->links.find(sim_block_key(die, block));
    if (it == d->links.end() || it->second.size() <= page)
        return 0;
    const sim_link &l = it->second[page];
    for (int i = 0; i < 2; i++)
        if (l.good[i] && (l.good[i] & good) == l.good[i])
            return l.to[i];
    return 0;
}

// Writes the pages of a unit to NAND, a page group in one program as the
// card does; returns the failed planes and sets *gone when the card stopped
// answering.
static xt_u8 program_pages(simdrive_cmd *d, const sim_unit &u, const xt_u8 *data, bool *gone)
{
    if (!u.good_mask)
        return 0;
    sim_nand_loc loc{u.die, u.at.block, u.at.page};
    sim_nand_status st{};
    xt_u64 tag = (xt_u64)u.stream | ((xt_u64)u.mode << 8);
    qlmError e = sim_nand_program_group(d->nand, &loc, u.npages, u.good_mask, data, tag, u.slc, &st);
    if (e == ERROR_DEVICE_GONE)
        *gone = true;
    else if (e == ERROR_MEDIA_ERROR)
        return st.failed_planes;
    else if (e != NO_ERROR)
        return u.good_mask;   // refused (order, double program): nothing written
    return 0;
}

static void xor_into_group(simdrive_cmd *d, sim_stream &s, const sim_unit &u)
{
    size_t span = (size_t)u.npages * d->die_page_bytes;
    if (s.xacc.size() < span)
        s.xacc.resize(span, 0);
    xor_into(s.xacc.data(), u.buf.data(), span);
    s.xacc_used = true;
    s.cap_parity_dirty = true;
}

// Stream 7 writes outside parity groups; every other stream's unit joins the
// parity of its group, which its first unit opens (once: a unit whose program
// was held joined when it filled).
static void join_group(simdrive_cmd *d, sim_stream &s, sim_unit &u)
{
    if (u.joined || u.stream >= QLM_NUM_STREAMS - 1)
        return;
    u.joined = true;
    if (u.mode == RAID_START) {
        std::fill(s.xacc.begin(), s.xacc.end(), 0);
        s.xacc_used = false;
        s.cap_parity_dirty = true;
    }
    xor_into_group(d, s, u);
}

// A page-in unit: with its paired parity-write program the card writes the
// given raw images at the unit's address as they are (data copied back after
// a power loss, or a parity page the host rebuilt); alone, the images are
// loaded into the parity engine of the stream's open group (a rebuilt partial
// parity) and nothing is programmed. Either way it reports at once.
static void finish_pagein_unit(simdrive_cmd *d, sim_stream &s, sim_unit &u)
{
    bool gone = false;
    xt_u8 failed = 0;
    if (u.pair_cid >= 0)
        failed = program_pages(d, u, u.buf.data(), &gone);
    else
        xor_into_group(d, s, u);
    close_open_pages(d, u);
    xt_u32 result = program_result(failed, (xt_u64)u.npages * u.nslots * SIM_UNIT_BYTES - u.used);
    xt_u16 status = gone ? QLM_CMPL_STATUS_GONE : 0;
    sim_push_cmpl(d, sim_mk_cmpl(u.qid, u.cid, qlm_cmd_buf2nand, result, 0, status));
    if (u.pair_cid >= 0)
        sim_push_cmpl(d, sim_mk_cmpl(u.pair_qid, (xt_u16)u.pair_cid, qlm_cmd_buf2nand, result, 0, status));
}

// Programs a data unit (padding what it was not given) and reports it: at
// once for a unit outside a parity group, else when the group's parity is
// programmed.
static void program_data_unit(simdrive_cmd *d, sim_stream &s, sim_unit &u)
{
    unit_buf_get(d, u);
    if (u.mode == RAID_PAGEINOUT) {
        finish_pagein_unit(d, s, u);
        cap_close_unit(d, u);
        unit_buf_put(d, u);
        return;
    }
    bool gone = false;
    xt_u8 failed = program_pages(d, u, u.buf.data(), &gone);
    cap_close_unit(d, u);
    close_open_pages(d, u);
    join_group(d, s, u);
    unit_buf_put(d, u);
    s.units_programmed++;
    xt_u64 space = (xt_u64)u.npages * u.nslots * SIM_UNIT_BYTES;
    qlm_nvme_cmpl c = sim_mk_cmpl(u.qid, u.cid, qlm_cmd_buf2nand, program_result(failed, space - u.used), 0,
                                  gone ? QLM_CMPL_STATUS_GONE : 0);
    // First and middle units of a parity group report with the group.
    if (u.mode == RAID_START || u.mode == RAID_XOR)
        s.held.push_back(c);
    else
        sim_push_cmpl(d, c);
}

// Programs the parity of the open group at a unit and reports the group.
static void program_parity(simdrive_cmd *d, sim_stream &s, sim_unit &u, bool report)
{
    size_t span = (size_t)u.npages * d->die_page_bytes;
    if (s.xacc.size() < span)
        s.xacc.resize(span, 0);
    const bool kept = !u.parity.empty();
    bool gone = false;
    xt_u8 failed = program_pages(d, u, kept ? u.parity.data() : s.xacc.data(), &gone);
    s.parity_programmed++;
    for (auto &h : s.held) {
        if (gone)
            h.status = QLM_CMPL_STATUS_GONE;
        sim_push_cmpl(d, h);
    }
    s.held.clear();
    if (report)
        sim_push_cmpl(d, sim_mk_cmpl(u.qid, u.cid, qlm_cmd_buf2nand, program_result(failed, 0), 0,
                                 gone ? QLM_CMPL_STATUS_GONE : 0));
    if (kept)   // the open group's parity is another group's by now
        return;
    std::fill(s.xacc.begin(), s.xacc.end(), 0);
    s.xacc_used = false;
    s.cap_parity_dirty = true;
}

// A group filled while programs are held: its parity unit keeps the group's
// parity, and the parity engine is free for the next group.
static void keep_parity(simdrive_cmd *d, sim_stream &s, sim_unit &u)
{
    size_t span = (size_t)u.npages * d->die_page_bytes;
    if (s.xacc.size() < span)
        s.xacc.resize(span, 0);
    u.parity.assign(s.xacc.begin(), s.xacc.begin() + (std::ptrdiff_t)span);
    std::fill(s.xacc.begin(), s.xacc.end(), 0);
    s.xacc_used = false;
    s.cap_parity_dirty = true;
}

// A parity unit at the front of the stream has every data unit of its group
// behind it: program it.
static void advance(simdrive_cmd *d, sim_stream &s)
{
    while (!s.units.empty() && s.units.front()->mode == RAID_PARITY_WRITE) {
        if (s.hold) {
            keep_parity(d, s, *s.units.front());
            s.filled.push_back(std::move(s.units.front()));
        } else
            program_parity(d, s, *s.units.front(), true);
        s.units.pop_front();
    }
}

// ---- placement -------------------------------------------------------------------

// The records of one write part. A compressed part reports twice: in the
// buffer (opcode 0x01, no address), then placed (0xF7). Both go out together
// at placement, so that nothing is acknowledged that a power cut could take
// away before it has a place in a write unit.
static void part_records(simdrive_cmd *d, xt_u16 qid, xt_u16 cid, xt_u8 opcode, xt_u16 idx, xt_u16 beid,
                         xt_u16 cmd_len, xt_u32 result, xt_u32 ext, xt_u16 status)
{
    qlm_nvme_cmpl c[2];
    c[0] = sim_mk_cmpl(qid, cid, qlm_cmd_write, 0, 0, status);
    c[0].idx = idx;
    c[0].build_entry_id = beid;
    c[0].length = cmd_len;
    c[1] = c[0];
    c[1].opcode = opcode;
    c[1].result = result;
    c[1].ext_result = ext;
    if (opcode == qlm_cmd_dcewrite)
        push_recs(d, c, 2, d->take_ns);
    else
        push_recs(d, c + 1, 1, d->take_ns);
}

// Copies n bytes into a unit page's slot space at byte offset off.
static void put_bytes(simdrive_cmd *d, sim_unit &u, xt_u32 k, xt_u32 off, const xt_u8 *src, xt_u32 n)
{
    xt_u8 *page = u.buf.data() + (size_t)k * d->die_page_bytes;
    xt_u8 *kept = k < 3 ? sim_cap_data_page(d->media->img, u.cap_slot[k]) : nullptr;
    while (n) {
        xt_u32 gi = off / SIM_UNIT_BYTES, o = off % SIM_UNIT_BYTES;
        xt_u32 m = SIM_UNIT_BYTES - o < n ? SIM_UNIT_BYTES - o : n;
        memcpy(page + (size_t)u.slot[gi] * SIM_UNIT_BYTES + o, src, m);
        if (kept)
            memcpy(kept + (size_t)u.slot[gi] * SIM_UNIT_BYTES + o, src, m);
        src += m;
        off += m;
        n -= m;
    }
}

static void finish_unit_front(simdrive_cmd *d, sim_stream &s)
{
    sim_unit &u = *s.units.front();
    if (s.hold && u.mode != RAID_PAGEINOUT) {
        join_group(d, s, u);
        s.filled.push_back(std::move(s.units.front()));
    } else {
        program_data_unit(d, s, u);
    }
    s.units.pop_front();
    advance(d, s);
}

// Programs the units that filled while programs were held, in order.
static void program_filled(simdrive_cmd *d, sim_stream &s)
{
    for (; !s.filled.empty(); s.filled.pop_front()) {
        sim_unit &u = *s.filled.front();
        if (u.mode == RAID_PARITY_WRITE)
            program_parity(d, s, u, true);
        else
            program_data_unit(d, s, u);
    }
}

// Places one part into the stream's current unit; false when no posted unit
// has room (the part then waits for the next program).
static bool place(simdrive_cmd *d, sim_stream &s, const sim_part &p)
{
    for (;;) {
        advance(d, s);
        if (s.units.empty())
            return false;
        sim_unit &u = *s.units.front();
        xt_u32 space = u.nslots * SIM_UNIT_BYTES;
        bool image = p.raw && u.mode == RAID_PAGEINOUT;
        xt_u32 off = u.cur_off;
        if (image)   // raw unit images fill whole slots
            off = (off + SIM_UNIT_BYTES - 1) / SIM_UNIT_BYTES * SIM_UNIT_BYTES;
        if (u.cur_page >= u.npages || space == 0) {
            finish_unit_front(d, s);
            continue;
        }
        if (off + p.len > space) {
            // Chunks never straddle die pages: the rest of this one is padding.
            u.cur_page++;
            u.cur_off = 0;
            if (u.cur_page >= u.npages)
                finish_unit_front(d, s);
            continue;
        }
        unit_buf_get(d, u);
        if (!u.has_data)
            cap_open_unit(d, u);
        put_bytes(d, u, u.cur_page, off, p.data, p.len);
        u.cur_off = off + p.len;
        u.used += p.len;
        u.has_data = true;
        xt_u32 page = u.at.page + u.cur_page;
        xt_u64 key = sim_page_key(u.die, u.at.block, page);
        if (!(u.open_mask & (1u << u.cur_page))) {
            u.open_mask |= (xt_u8)(1u << u.cur_page);
            for (xt_u32 pl = 0; pl < d->g->num_planes; pl++)
                if (u.good_mask & (1u << pl))
                    d->open_pages[sim_plane_key(key, pl)] = sim_open_page{&u, u.cur_page};
        }
        if (off == 0 && s.last_page_key != ~0ULL && (s.last_page_key != key || s.last_good != u.good_mask))
            sim_link_set(d, s.last_page_key, s.last_good, key | ((xt_u64)u.bd_pl << 56) | SIM_LINK_VALID);
        s.last_page_key = key;
        s.last_good = u.good_mask;

        // The placement record: where the chunk header lies.
        sim_hw_addr a = u.at;
        xt_u16 ps = u.slot[off / SIM_UNIT_BYTES];
        a.page = page;
        a.plane = ps / d->g->units_per_plane;
        a.unit = ps % d->g->units_per_plane;
        xt_u64 hw = sim_hw_encode(d->desc, &a);
        xt_u32 h = off % SIM_UNIT_BYTES;
        // A header at byte 2,060 exactly is reported in the first half.
        xt_u32 ep = h > SIM_HALF_BYTES ? 1 : 0;
        xt_u32 ccp = (ep ? h - SIM_HALF_BYTES : h) / 4;
        xt_u32 ext = (xt_u32)((hw >> 32) & 0xFF) | ((xt_u32)p.clen << QLM_WR_EXT_CLEN_SHIFT) |
                     (ccp << QLM_WR_EXT_CCP_OFF_SHIFT) | (ep ? QLM_WR_EXT_EP_IDX : 0) |
                     (p.conflict && !image ? QLM_WR_EXT_CONFLICT : 0);
        part_records(d, p.qid, p.cid, p.opcode, p.idx, p.beid, p.cmd_len, (xt_u32)hw, ext,
                     p.failed ? (xt_u16)(ERROR_MEDIA_ERROR << 1) : 0);

        // No chunk fits into what is left: the page (and maybe the unit) is done.
        if (space - u.cur_off < SIM_MIN_CHUNK) {
            u.cur_page++;
            u.cur_off = 0;
            if (u.cur_page >= u.npages)
                finish_unit_front(d, s);
        }
        return true;
    }
}

static void drain_pending(simdrive_cmd *d, sim_stream &s)
{
    while (!s.pending.empty() && place(d, s, *s.pending.front()))
        s.pending.pop_front();
}

// ---- commands ------------------------------------------------------------------------


// Bits 50-57 of a chunk's LBA word: the stream byte.
static void stamp_stream_byte(xt_u8 *chunk, xt_u64 lba_word)
{
    constexpr xt_u64 kStreamByte = 0xFFull << 50;
    xt_u8 *w = chunk + 8;
    sim_chunk_store64(w, (sim_chunk_load64(w) & ~kStreamByte) | (lba_word & kStreamByte));
}

// The chunks of a write's parts, built before the card's lock is taken:
// building (compression above all) needs nothing of the card's state, and
// the card keeps taking other commands meanwhile.
struct sim_prebuilt {
    xt_u32 n = 0;
    // The command they were built for by simdrive_prepare (none: built by
    // the submission itself).
    const rvn_nvme_rw_command *for_cmd = nullptr;
    const simdrive_io *for_io = nullptr;
    sim_part parts[68];
};

static sim_prebuilt &prebuilt_parts()
{
    thread_local std::unique_ptr<sim_prebuilt> p = std::make_unique<sim_prebuilt>();
    return *p;
}

// Builds the chunks of a valid write the card compresses or stores whole
// (not one given as chunks by the host); none for any other command.
static void prebuild(const rvn_nvme_rw_command *cmd, const simdrive_io *io, sim_prebuilt &pre)
{
    pre.n = 0;
    if (cmd->opcode != qlm_cmd_write && cmd->opcode != qlm_cmd_dcewrite)
        return;
    const extctr_wr_msg &w = cmd->extctr.extctr_wr;
    const xt_u32 n = (xt_u32)cmd->length + 1;
    if (w.raw_size || n > 68 || !io || !io->sg || io->nsg < n)
        return;
    for (xt_u32 i = 0; i < n; i++)
        if (!io->sg[i].addr || io->sg[i].len < 4096)
            return;
    const xt_u32 stream = w.stream;
    const bool compress = stream == 0 && !w.byps_comp;
    for (xt_u32 i = 0; i < n; i++) {
        sim_part &p = pre.parts[i];
        const xt_u64 lw = io->lba_words ? io->lba_words[i] : (SIM_LBA_WORD_LBA_MASK | ((xt_u64)(stream & 0xFF) << 50));
        xt_u32 clen = 0;
        p.len = sim_chunk_build((const xt_u8 *)io->sg[i].addr, lw, compress, p.data, &clen);
        p.clen = (xt_u8)clen;
    }
    pre.n = n;
}

static int handle_write(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io,
                        sim_prebuilt *pre)
{
    const extctr_wr_msg &w = cmd->extctr.extctr_wr;
    xt_u32 n = (xt_u32)cmd->length + 1;
    xt_u32 stream = w.stream;
    xt_u32 raw = (xt_u32)w.raw_size * 8;
    bool compress = stream == 0 && !w.byps_comp && raw == 0;
    if (n > 68 || raw > SIM_CHUNK_RAW_BYTES || (w.raw_size && raw < SIM_MIN_CHUNK))
        return -EINVAL;
    if (io->nsg < n)
        return -EINVAL;
    xt_u32 need = raw ? raw : 4096;
    for (xt_u32 i = 0; i < n; i++)
        if (!io->sg[i].addr || io->sg[i].len < need)
            return -EINVAL;
    xt_u8 place_op = compress ? (xt_u8)qlm_cmd_dcewrite : (xt_u8)qlm_cmd_write;
    sim_stream &s = d->streams[stream];
    bool gone = sim_card_gone(d);
    for (xt_u32 i = 0; i < n; i++) {
        xt_u16 idx = (xt_u16)(io->idx_base + i);
        xt_u16 beid = io->build_entry_id ? io->build_entry_id[i] : 0;
        if (gone) {
            part_records(d, qid, cmd->command_id, place_op, idx, beid, cmd->length, 0, 0, QLM_CMPL_STATUS_GONE);
            continue;
        }
        // Built in place (or before the lock); copied to the heap only when
        // it has to wait.
        const bool built = !raw && pre && i < pre->n;
        sim_part &p = built ? pre->parts[i] : d->wr_part;
        p.qid = qid;
        p.cid = cmd->command_id;
        p.idx = idx;
        p.beid = beid;
        p.cmd_len = cmd->length;
        p.opcode = place_op;
        p.raw = raw != 0;
        p.conflict = false;
        p.failed = false;
        const xt_u8 *src = (const xt_u8 *)io->sg[i].addr;
        if (raw) {
            memcpy(p.data, src, raw);
            p.len = raw;
            p.clen = raw == SIM_CHUNK_RAW_BYTES ? 255 : (xt_u8)((raw + 15) / 16);
            // A given chunk whose header disagrees with its size is kept as
            // given and reported (response-type conflict), never refused.
            if (stream != 7 && sim_chunk_stored_bytes(sim_chunk_load64(p.data)) != raw)
                p.conflict = true;
            // A rewritten chunk keeps its LBA but takes the stream byte of
            // the write that moves it, so the block it lands in names its
            // own stream.
            else if ((stream == 1 || stream == 2) && io->lba_words)
                stamp_stream_byte(p.data, io->lba_words[i]);
        } else if (!built) {
            xt_u64 lw = io->lba_words ? io->lba_words[i]
                                      : (SIM_LBA_WORD_LBA_MASK | ((xt_u64)(stream & 0xFF) << 50));
            xt_u32 clen = 0;
            p.len = sim_chunk_build(src, lw, compress, p.data, &clen);
            p.clen = (xt_u8)clen;
        }
        if (stream != 7 && d->inject_conflicts) {
            d->inject_conflicts--;
            p.conflict = true;
        }
        if (d->inject_failures && stream == d->inject_fail_stream) {
            d->inject_failures--;
            p.failed = true;
        }
        if (!s.pending.empty() || !place(d, s, p))
            s.pending.push_back(std::make_unique<sim_part>(p));
    }
    return 0;
}

static int handle_b2n(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd)
{
    auto u = std::make_unique<sim_unit>();
    if (sim_hw_decode(d->desc, cmd->slba.b2n.pba, &u->at) != NO_ERROR)
        return -EINVAL;
    u->home_plane = (xt_u8)u->at.plane;
    u->at.plane = 0;
    u->at.unit = 0;
    u->npages = sim_dp_pages((xt_u8)cmd->slba.b2n.dp);
    u->slc = (xt_u8)cmd->slba.b2n.slc;
    xt_u32 pages = u->slc ? d->g->num_slc_pg : d->g->num_pg;
    if (u->at.page + u->npages > pages)
        return -EINVAL;
    u->qid = qid;
    u->cid = cmd->command_id;
    u->die = sim_die_index(d->g, u->at.ch, u->at.ce, u->at.lun);
    u->bd_pl = (xt_u8)cmd->extctr.b2n.bd_pl;
    u->good_mask = (xt_u8)(~u->bd_pl & ((1u << d->g->num_planes) - 1));
    u->mode = (xt_u8)cmd->slba.b2n.parity_mode;
    u->pe_cnt = (xt_u8)cmd->extctr.b2n.pe_cnt;
    u->stream = (xt_u8)cmd->extctr.b2n.stream;
    u->nslots = sim_good_slots(d, u->bd_pl, u->slot);
    u->seq = ++d->unit_seq;
    sim_stream &s = d->streams[u->stream];
    if (sim_card_gone(d)) {
        sim_push_cmpl(d, sim_mk_cmpl(qid, u->cid, qlm_cmd_buf2nand, 0, 0, QLM_CMPL_STATUS_GONE));
        return 0;
    }
    // A parity write right behind a page-in of the same die page writes the
    // page-in's data there; it is no parity unit of a group.
    if (u->mode == RAID_PARITY_WRITE && !s.units.empty()) {
        sim_unit &b = *s.units.back();
        if (b.mode == RAID_PAGEINOUT && b.pair_cid < 0 && !b.has_data && b.die == u->die &&
            b.at.block == u->at.block && b.at.page == u->at.page) {
            b.pair_qid = qid;
            b.pair_cid = u->cid;
            return 0;
        }
    }
    if (u->mode == RAID_PARITY_WRITE)
        s.cap_parity_dirty = true;
    s.units.push_back(std::move(u));
    drain_pending(d, s);
    advance(d, s);
    return 0;
}

static int handle_flush(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd)
{
    sim_stream &s = d->streams[cmd->slba.flush.stream];
    xt_u64 ppba = (xt_u64)cmd->extctr.flush.ppba | ((xt_u64)cmd->slba.flush.ppba_h8 << 32);
    sim_hw_addr pa;
    if (sim_hw_decode(d->desc, ppba, &pa) != NO_ERROR)
        return -EINVAL;
    if (sim_card_gone(d)) {
        sim_push_cmpl(d, sim_mk_cmpl(qid, cmd->command_id, qlm_cmd_flush, 0, 0, QLM_CMPL_STATUS_GONE));
        return 0;
    }
    program_filled(d, s);
    // Pad every posted unit of the open group and program it with its
    // parity; when the flush address is a posted unit further on, every
    // group up to the one holding it is padded and closed.
    size_t through = 0;
    sim_hw_addr fa;
    const xt_u64 fpba = cmd->slba.flush.fpba;
    if (sim_hw_decode(d->desc, fpba, &fa) == NO_ERROR) {
        for (size_t i = 0; i < s.units.size(); i++) {
            const sim_hw_addr &u = s.units[i]->at;
            if (u.block == fa.block && u.page == fa.page && u.ch == fa.ch && u.ce == fa.ce && u.lun == fa.lun)
                through = i + 1;
        }
    }
    bool parity_done = false;
    for (size_t done = 0; !s.units.empty();) {
        if (s.units.front()->mode == RAID_PARITY_WRITE) {
            program_parity(d, s, *s.units.front(), true);
            s.units.pop_front();
            parity_done = ++done >= through;
            if (parity_done) break;
            continue;
        }
        program_data_unit(d, s, *s.units.front());
        s.units.pop_front();
        done++;
    }
    if (!parity_done && (s.xacc_used || !s.held.empty())) {
        // The host aborted its run before posting the parity unit: the card
        // still closes the group at the parity address it was given.
        sim_unit pu;
        pu.at = pa;
        pu.at.plane = 0;
        pu.at.unit = 0;
        pu.die = sim_die_index(d->g, pa.ch, pa.ce, pa.lun);
        pu.npages = 1;
        // The planes of the parity die (one plane pair of it on type 5)
        // that can still be programmed.
        xt_u8 planes = (xt_u8)((1u << d->g->num_planes) - 1);
        if (d->g->nand_type == 5)
            planes = (xt_u8)(3u << (pa.plane & ~1u));
        for (xt_u32 pl = 0; pl < d->g->num_planes; pl++) {
            sim_block_info bi;
            if (sim_nand_block_info(d->nand, pu.die, pl, pa.block, &bi) != NO_ERROR || bi.factory_bad || bi.grown_bad)
                planes &= (xt_u8)~(1u << pl);
        }
        pu.good_mask = planes;
        pu.bd_pl = (xt_u8)(~planes & ((1u << d->g->num_planes) - 1));
        pu.mode = RAID_PARITY_WRITE;
        pu.stream = (xt_u8)cmd->slba.flush.stream;
        pu.slc = 0;
        program_parity(d, s, pu, false);
    }
    sim_push_cmpl(d, sim_mk_cmpl(qid, cmd->command_id, qlm_cmd_flush, 0, 0, 0));
    return 0;
}

static int handle_erase(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd)
{
    sim_hw_addr a;
    if (sim_hw_decode(d->desc, cmd->slba.erase.pba, &a) != NO_ERROR)
        return -EINVAL;
    xt_u32 die = sim_die_index(d->g, a.ch, a.ce, a.lun);
    xt_u8 all = (xt_u8)((1u << d->g->num_planes) - 1);
    xt_u8 mask = (xt_u8)(all & ~cmd->extctr.erase.bd_pl_mask);
    sim_nand_status st{};
    qlmError e = mask ? sim_nand_erase(d->nand, die, a.block, mask, (xt_u8)cmd->slba.erase.slc, &st) : NO_ERROR;
    xt_u16 status = 0;
    xt_u32 result = QLM_NAND_STATUS_OK;
    if (e == ERROR_DEVICE_GONE) {
        status = QLM_CMPL_STATUS_GONE;
        result = 0;
    } else if (e == ERROR_MEDIA_ERROR) {
        // The failed planes; all of them reads as a status byte of 0.
        result = (st.failed_planes & mask) == mask ? 0 : st.failed_planes;
    } else if (e != NO_ERROR) {
        result = 0;
    }
    if (e == NO_ERROR)   // erased pages lose the program order that started there
        d->links.erase(sim_block_key(die, a.block));
    sim_push_cmpl(d, sim_mk_cmpl(qid, cmd->command_id, qlm_cmd_erase, result, 0, status));
    return 0;
}

// Everything the card still owes the host when it stops answering completes
// with the status of a vanished drive.
static void fail_outstanding(simdrive_cmd *d)
{
    for (auto &s : d->streams) {
        for (auto &p : s.pending)
            part_records(d, p->qid, p->cid, p->opcode, p->idx, p->beid, p->cmd_len, 0, 0, QLM_CMPL_STATUS_GONE);
        for (auto &h : s.held) {
            h.status = QLM_CMPL_STATUS_GONE;
            sim_push_cmpl(d, h);
        }
        for (auto *q : {&s.filled, &s.units})
            for (auto &u : *q) {
                sim_push_cmpl(d, sim_mk_cmpl(u->qid, u->cid, qlm_cmd_buf2nand, 0, 0, QLM_CMPL_STATUS_GONE));
                if (u->pair_cid >= 0)
                    sim_push_cmpl(d, sim_mk_cmpl(u->pair_qid, (xt_u16)u->pair_cid, qlm_cmd_buf2nand, 0, 0,
                                             QLM_CMPL_STATUS_GONE));
            }
        s.pending.clear();
        s.held.clear();
        s.filled.clear();
        s.units.clear();
        s.xacc_used = false;
        s.last_page_key = ~0ULL;
    }
    d->open_pages.clear();
    sim_cap_drop_buffers(d->media->img);
}

// Only a removed card owes its host those completions. A card losing its
// power answers nothing from that moment: its capacitor saves the buffered
// units (collected by the power cut, which needs them intact until then) and
// everything else is forgotten with the power.
static void fail_if_removed(simdrive_cmd *d)
{
    if (sim_drive_gone(d->media))
        fail_outstanding(d);
}

// ---- power -----------------------------------------------------------------------------

static xt_u32 pf_collect(void *ctx, sim_pf_unit *out, xt_u32 max)
{
    simdrive_cmd *d = (simdrive_cmd *)ctx;
    // Called from the media's power cut, which the host side never runs
    // under this model's lock.
    std::lock_guard<sim_card_lock> g(d->lock);
    xt_u32 n = 0;
    for (xt_u32 sid = 0; sid < QLM_NUM_STREAMS; sid++) {
        sim_stream &s = d->streams[sid];
        const sim_unit *parity = nullptr;
        std::vector<const sim_unit *> order;
        for (auto *q : {&s.filled, &s.units})
            for (auto &u : *q)
                order.push_back(u.get());
        for (const sim_unit *u : order) {
            if (u->mode == RAID_PARITY_WRITE) {
                // The open group's parity unit; one that keeps the parity of
                // a group filled while programs were held is not saved.
                if (!parity && u->parity.empty())
                    parity = u;
                continue;
            }
            if (!u->has_data)
                continue;
            for (xt_u32 k = 0; k < u->npages && n < max; k++) {
                sim_hw_addr a = u->at;
                a.page += k;
                a.plane = u->home_plane;
                sim_pf_unit &o = out[n++];
                o.orig_pba_hw = sim_hw_encode(d->desc, &a);
                o.bd_pl_mask = u->bd_pl;
                o.pe_cnt = u->pe_cnt;
                o.stream_id = (xt_u8)sid;
                o.abort_raid_cmd = 0;
                o.abort_flush = 0;
                o.data = u->buf.data() + (size_t)k * d->die_page_bytes;
            }
        }
        // The partial parity of the open group goes with it. The group is
        // still open (a posted parity unit is programmed as soon as the
        // group's data is), so its address carries the open-group mark: the
        // low four bits set.
        if (parity && s.xacc_used) {
            for (xt_u32 k = 0; k < parity->npages && n < max; k++) {
                if (s.xacc.size() < (size_t)(k + 1) * d->die_page_bytes)
                    break;
                sim_hw_addr a = parity->at;
                a.page += k;
                sim_pf_unit &o = out[n++];
                o.orig_pba_hw = sim_hw_encode(d->desc, &a) | SIM_PF_OPEN_PARITY_MARK;
                o.bd_pl_mask = parity->bd_pl;
                o.pe_cnt = parity->pe_cnt;
                o.stream_id = (xt_u8)sid;
                o.abort_raid_cmd = RAID_PARITY_WRITE;
                o.abort_flush = 0;
                o.data = s.xacc.data() + (size_t)k * d->die_page_bytes;
            }
        }
    }
    return n;
}

static void pf_lost(void *ctx)
{
    simdrive_cmd *d = (simdrive_cmd *)ctx;
    std::lock_guard<sim_card_lock> g(d->lock);
    for (auto &s : d->streams) {
        s.filled.clear();
        s.units.clear();
        s.pending.clear();
        s.held.clear();
        s.xacc.clear();
        s.xacc_used = false;
        s.last_page_key = ~0ULL;
    }
    d->open_pages.clear();
    d->links.clear();
    for (auto &r : d->raid)
        r.clear();
    sim_cap_drop_buffers(d->media->img);
    // The host that was waiting for these is gone with the power.
    const xt_u32 hi = d->cq_hi.load();
    for (xt_u32 i = 0; i < hi; i++) {
        sim_cq_list &l = d->cqs[i];
        std::lock_guard<std::mutex> q(l.lock);
        l.head = l.n = 0;
        l.len.store(0);
    }
}

static void pf_on(void *ctx) { (void)ctx; }

// ---- entry points ------------------------------------------------------------------------

qlmError simdrive_cmd_open(sim_drive *media, simdrive_cmd **out)
{
    if (!media || !out)
        return ERROR_INVALID_PARAM;
    auto *d = new simdrive_cmd;
    d->media = media;
    d->desc = sim_drive_descriptor(media);
    d->g = sim_drive_geometry(media);
    d->nand = sim_drive_nand(media);
    d->die_page_bytes = d->g->num_planes * d->g->plane_page_bytes;
    d->slots_per_page = d->g->num_planes * d->g->units_per_plane;
    if (d->slots_per_page > SIM_MAX_SLOTS) {
        delete d;
        return ERROR_INVALID_PARAM;
    }
    (void)sim_good_slots(d, 0, d->all_slots);
    sim_power_hooks h{pf_collect, pf_lost, pf_on, d};
    sim_drive_set_power_hooks(media, &h);
    *out = d;
    return NO_ERROR;
}

void simdrive_cmd_close(simdrive_cmd *d)
{
    if (!d)
        return;
    sim_power_hooks none{nullptr, nullptr, nullptr, nullptr};
    sim_drive_set_power_hooks(d->media, &none);
    delete d;
}

void simdrive_prepare(const rvn_nvme_rw_command *cmd, const simdrive_io *io)
{
    sim_prebuilt &pre = prebuilt_parts();
    prebuild(cmd, io, pre);
    pre.for_cmd = cmd;
    pre.for_io = io;
}

int simdrive_submit(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io)
{
    return simdrive_submit_paced(d, qid, cmd, io, 0);
}

// The record writes of one command, as the image's puncher sees them.
struct image_writes {
    sim_image *img;
    explicit image_writes(sim_image *i) : img(i) { sim_image_writes_begin(img); }
    ~image_writes() { sim_image_writes_end(img); }
    image_writes(const image_writes &) = delete;
    image_writes &operator=(const image_writes &) = delete;
};

int simdrive_submit_paced(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io,
                          xt_u64 gap_end_ns)
{
    // Chunks prepared for this very command serve it once.
    sim_prebuilt &pre = prebuilt_parts();
    const bool prepared = cmd && pre.for_cmd == cmd && pre.for_io == io;
    pre.for_cmd = nullptr;
    pre.for_io = nullptr;
    if (!d || !cmd)
        return -EINVAL;
    bool needs_io = cmd->opcode == qlm_cmd_write || cmd->opcode == qlm_cmd_dcewrite;
    if (needs_io && (!io || !io->sg))
        return -ENOMEM;
    // A RAID member read moves no host data; every other read finds out
    // below whether its pages are there.
    static const simdrive_io no_io{nullptr, 0, nullptr, nullptr, 0};
    if (!io || !io->sg)
        io = &no_io;
    if (!prepared)
        prebuild(cmd, io, pre);
    int rc = 0;
    bool done = false;
    t_rung = rung_queues{};
    // A plain read changes nothing of the card's state: readers hold the
    // lock shared and walk their pages side by side. One the card paces or
    // that meets a removed card takes the lock whole, as every other command.
    if (!gap_end_ns && sim_read_shared(cmd)) {
        std::shared_lock<sim_card_lock> g(d->lock);
        if (!d->held_until_ns && !sim_drive_gone(d->media)) {
            rc = sim_read_submit(d, qid, cmd, io);
            done = true;
        }
    }
    if (!done) {
        std::lock_guard<sim_card_lock> g(d->lock);
        // A command may program several units: the image's puncher starts
        // no hole between their record writes (each would wait behind it).
        image_writes w(d->media->img);
        fail_if_removed(d);
        d->take_ns = pace_take(d, gap_end_ns);
        switch (cmd->opcode) {
        case qlm_cmd_write:
        case qlm_cmd_dcewrite:
            rc = handle_write(d, qid, cmd, io, &pre);
            break;
        case qlm_cmd_read:
            rc = sim_read_submit(d, qid, cmd, io);
            break;
        case qlm_cmd_buf2nand:
            rc = handle_b2n(d, qid, cmd);
            break;
        case qlm_cmd_flush:
            rc = handle_flush(d, qid, cmd);
            break;
        case qlm_cmd_erase:
            rc = handle_erase(d, qid, cmd);
            break;
        default:
            rc = -EINVAL;
            break;
        }
        d->take_ns = 0;
        cap_sync_parity(d);
    }
    // A chunk read decodes its chunks now, outside the lock, and then
    // answers.
    if (cmd->opcode == qlm_cmd_read)
        (void)sim_read_finish(d);
    if ((t_rung.n || t_rung.many) && d->notify)
        d->notify(d->notify_ctx, t_rung.qid, t_rung.many ? 0 : t_rung.n);
    return rc;
}

// A removed card owes its host the completions of everything it holds.
static void settle_if_removed(simdrive_cmd *d)
{
    if (sim_drive_gone(d->media)) {
        std::lock_guard<sim_card_lock> g(d->lock);
        fail_outstanding(d);
    }
}

xt_u32 simdrive_take_cmpls(simdrive_cmd *d, qlm_nvme_cmpl *out, xt_u32 max)
{
    if (!d || !out)
        return 0;
    settle_if_removed(d);
    // Every list that holds records, locked in index order (a take of one
    // queue or a push locks one list only), merged by the order the card
    // made the records in.
    const xt_u32 hi = d->cq_hi.load();
    std::vector<sim_cq_list *> ls;
    for (xt_u32 i = 0; i < hi; i++) {
        sim_cq_list &l = d->cqs[i];
        if (l.len.load() == 0)
            continue;
        l.lock.lock();
        ls.push_back(&l);
    }
    xt_u32 n = 0;
    xt_u64 now = 0;
    while (n < max) {
        sim_cq_list *first = nullptr;
        for (sim_cq_list *l : ls)
            if (l->n && (!first || l->at(0).seq < first->at(0).seq))
                first = l;
        // Records are due in order: the first one held holds the rest.
        if (!first || held(first->at(0), now))
            break;
        out[n++] = first->at(0).rec;
        first->head = (first->head + 1) & (xt_u32)(first->ring.size() - 1);
        first->n--;
    }
    for (sim_cq_list *l : ls) {
        l->len.store(l->n);
        l->lock.unlock();
    }
    return n;
}

xt_u32 simdrive_take_cmpls_q(simdrive_cmd *d, xt_u16 qid, qlm_nvme_cmpl *out, xt_u32 max, bool with_held)
{
    if (!d || !out)
        return 0;
    settle_if_removed(d);
    sim_cq_list &l = d->cqs[cq_index(qid)];
    if (l.len.load() == 0)
        return 0;
    std::lock_guard<std::mutex> g(l.lock);
    xt_u32 n = 0;
    // A clock read of "the end of time" holds nothing back.
    xt_u64 now = with_held ? UINT64_MAX : 0;
    if (cq_index(qid) != SIM_CQ_LISTS - 1) {
        while (n < max && l.n && !held(l.at(0), now)) {
            out[n++] = l.at(0).rec;
            l.head = (l.head + 1) & (xt_u32)(l.ring.size() - 1);
            l.n--;
        }
    } else {
        // A list that several queues share: the others' records stay, in
        // their order.
        xt_u32 kept = 0;
        bool stop = false;
        for (xt_u32 k = 0; k < l.n; k++) {
            sim_cq_rec r = l.at(k);
            stop = stop || n == max || held(r, now);
            if (!stop && r.rec.sq_id == qid)
                out[n++] = r.rec;
            else
                l.at(kept++) = r;
        }
        l.n = kept;
    }
    l.len.store(l.n);
    return n;
}

xt_u64 simdrive_cmpls_held_until(simdrive_cmd *d)
{
    xt_u64 first = 0;
    const xt_u32 hi = d->cq_hi.load();
    for (xt_u32 i = 0; i < hi; i++) {
        if (d->cqs[i].len.load() == 0)
            continue;
        const xt_u64 due = simdrive_cmpls_held_until_q(d, (xt_u16)i);
        if (due && (!first || due < first))
            first = due;
    }
    return first;
}

xt_u64 simdrive_cmpls_held_until_q(simdrive_cmd *d, xt_u16 qid)
{
    sim_cq_list &l = d->cqs[cq_index(qid)];
    if (l.len.load() == 0)
        return 0;
    std::lock_guard<std::mutex> g(l.lock);
    // Take times only grow along a list: the first one held back is the
    // first that is due.
    for (xt_u32 k = 0; k < l.n; k++)
        if (l.at(k).due_ns)
            return l.at(k).due_ns;
    return 0;
}

xt_u64 simdrive_gapped_cmds(simdrive_cmd *d)
{
    std::lock_guard<sim_card_lock> g(d->lock);
    return d->gapped_cmds;
}

bool simdrive_cmpls_waiting(simdrive_cmd *d)
{
    return d && simdrive_cmpls_pending(d) != 0;
}

bool simdrive_cmpls_waiting_q(simdrive_cmd *d, xt_u16 qid)
{
    return d && d->cqs[cq_index(qid)].len.load() != 0;
}

xt_u32 simdrive_cmpls_pending(simdrive_cmd *d)
{
    xt_u32 n = 0;
    const xt_u32 hi = d->cq_hi.load();
    for (xt_u32 i = 0; i < hi; i++)
        n += d->cqs[i].len.load();
    return n;
}

void simdrive_set_cmpl_notify(simdrive_cmd *d, simdrive_cmpl_notify_fn fn, void *ctx)
{
    std::lock_guard<sim_card_lock> g(d->lock);
    d->notify = fn;
    d->notify_ctx = ctx;
}

void simdrive_cmd_get_stats(simdrive_cmd *d, xt_u32 stream, simdrive_cmd_stats *out)
{
    std::lock_guard<sim_card_lock> g(d->lock);
    memset(out, 0, sizeof *out);
    if (stream >= SIM_STREAM_SLOTS)
        return;
    sim_stream &s = d->streams[stream];
    out->pending_write_units = (xt_u32)s.pending.size();
    out->posted_units = (xt_u32)(s.units.size() + s.filled.size());
    out->held_programs = (xt_u32)s.held.size();
    out->units_programmed = s.units_programmed;
    out->parity_programmed = s.parity_programmed;
}

void simdrive_hold_sys_programs(simdrive_cmd *d, bool hold)
{
    t_rung = rung_queues{};
    {
        std::lock_guard<sim_card_lock> g(d->lock);
        sim_stream &s = d->streams[SIM_SYS_STREAM];
        s.hold = hold;
        if (!hold && !sim_card_gone(d)) {
            program_filled(d, s);
            advance(d, s);
        }
    }
    if ((t_rung.n || t_rung.many) && d->notify)
        d->notify(d->notify_ctx, t_rung.qid, t_rung.many ? 0 : t_rung.n);
}

void simdrive_inject_write_conflicts(simdrive_cmd *d, xt_u32 n)
{
    std::lock_guard<sim_card_lock> g(d->lock);
    d->inject_conflicts = n;
}

void simdrive_inject_write_failures(simdrive_cmd *d, xt_u32 stream, xt_u32 n)
{
    std::lock_guard<sim_card_lock> g(d->lock);
    d->inject_fail_stream = stream;
    d->inject_failures = n;
}
