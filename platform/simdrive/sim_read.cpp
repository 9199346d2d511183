// Read half of the card's command model: chunk reads (decompressed or raw),
// raw units, header lists, and the RAID engine's member reads and
// parity-buffer reads. A read sees a die page either from NAND or, while
// its write unit is still in a stream buffer, from the buffer.
#include "sim_cmd_int.h"

#include <cerrno>
#include <cstring>

namespace {

// Die-page read buffers of the calling thread: plain reads run side by side
// (under a shared hold of the card's lock), each with buffers of its own.
xt_u8 *scratch(const simdrive_cmd *d, int i)
{
    thread_local std::vector<xt_u8> bufs[2];
    std::vector<xt_u8> &b = bufs[i];
    if (b.size() < d->die_page_bytes)
        b.assign(d->die_page_bytes, 0);
    return b.data();
}

// One die page as a read sees it, its slots fetched on demand.
struct page_view {
    simdrive_cmd *d = nullptr;
    xt_u32 die = 0, block = 0, page = 0;
    xt_u8 bd_pl = 0, vt = 0;
    const xt_u16 *slot = nullptr;   // own_slots, or the card's table of a page with no bad plane
    xt_u16 own_slots[SIM_MAX_SLOTS];
    xt_u32 nslots = 0;
    const xt_u8 *forced = nullptr;   // the page from a RAID buffer
    const xt_u8 *plane_buf[8];      // buffered plane pages (page base), or null
    xt_u8 *cache = nullptr;         // die page bytes
    const xt_u8 *at[SIM_MAX_SLOTS];  // where each loaded slot's bytes lie
    xt_u64 loaded = 0;
    xt_u32 err = 0;                 // error and erased bits of what was read
    bool gone = false;
    bool from_buf = false;
    // Chunk reads: a slot is fetched with the next one of its plane page.
    bool pairs = false;
    // A header list is read: data faults leave it alone.
    bool headers = false;

    page_view() = default;
    page_view(const page_view &) = delete;   // slot may point into own_slots
    page_view &operator=(const page_view &) = delete;

    void open(simdrive_cmd *dd, xt_u32 di, xt_u32 bl, xt_u32 pg, xt_u8 bd, xt_u8 step, xt_u8 *cbuf,
              const xt_u8 *raid)
    {
        d = dd;
        die = di;
        block = bl;
        page = pg;
        bd_pl = bd;
        vt = step;
        cache = cbuf;
        loaded = 0;
        if (bd_pl & ((1u << d->g->num_planes) - 1)) {
            nslots = sim_good_slots(d, bd_pl, own_slots);
            slot = own_slots;
        } else {
            nslots = d->slots_per_page;
            slot = d->all_slots;
        }
        forced = raid;
        from_buf = false;
        for (const xt_u8 *&b : plane_buf)
            b = nullptr;
        if (forced || d->open_pages.empty())
            return;
        const xt_u64 key = sim_page_key(die, block, page);
        for (xt_u32 p = 0; p < d->g->num_planes && p < 8; p++) {
            auto it = d->open_pages.find(sim_plane_key(key, p));
            if (it != d->open_pages.end())
                plane_buf[p] = it->second.unit->buf.data() + (size_t)it->second.k * d->die_page_bytes;
        }
    }

    // Scrambler off (the factory scan's raw reads): the decoder does not
    // run, so an erased page is flagged without its plane bits, which would
    // take bit 15, the marker flag.
    bool scrambler_off() const
    {
        return (sim_reg_read(sim_drive_regs(d->media), SIM_REG_NAND_CTRL) & SIM_NAND_CTRL_SCRAMBLER_OFF) ==
               SIM_NAND_CTRL_SCRAMBLER_OFF;
    }

    xt_u8 good_mask() const { return (xt_u8)(~bd_pl & ((1u << d->g->num_planes) - 1)); }

    xt_u32 space() const { return nslots * SIM_UNIT_BYTES; }

    // Where slot ps lies, fetched on its first use.
    const xt_u8 *phys_slot(xt_u32 ps)
    {
        if (loaded & (1ULL << ps))
            return at[ps];
        if (forced) {
            loaded |= 1ULL << ps;
            return at[ps] = forced + (size_t)ps * SIM_UNIT_BYTES;
        }
        if (const xt_u8 *b = plane_buf[ps / d->g->units_per_plane]) {
            from_buf = true;
            loaded |= 1ULL << ps;
            return at[ps] = b + (size_t)ps * SIM_UNIT_BYTES;
        }
        xt_u8 *dst = cache + (size_t)ps * SIM_UNIT_BYTES;
        {
            sim_nand_loc loc{die, block, page};
            sim_nand_status st{};
            // A chunk reaches at most into the slot after its first: the
            // next slot of the same plane page comes with this one.
            const xt_u32 upp = d->g->units_per_plane;
            const xt_u32 count = pairs && (ps + 1) % upp && !(loaded & (2ULL << ps)) ? 2 : 1;
            // The card's lock keeps erases out while the view is in use.
            qlmError e = sim_nand_read_at(d->nand, &loc, ps, count, vt, dst, &st, &at[ps]);
            if (e == ERROR_DEVICE_GONE)
                gone = true;
            else if (e != NO_ERROR)
                err |= sim_failed_plane_bits((xt_u8)(1u << (ps / d->g->units_per_plane)));
            err |= sim_failed_plane_bits((xt_u8)(st.failed_planes | st.partial_planes));
            if (st.erased_planes)
                err |= scrambler_off() ? (xt_u32)QLM_RD_ERASED_PAGE : sim_erased_plane_bits(st.erased_planes);
            if (st.marker_planes)
                err |= (xt_u32)QLM_RD_BBD_MARKER;
            if (st.crc_planes)
                err |= (xt_u32)QLM_RD_CRC_BIT;
            if (st.lba_planes)
                err |= (xt_u32)QLM_RD_LBA_MISMATCH;
            if (st.data_planes && !headers)
                err |= sim_failed_plane_bits(st.data_planes);
            loaded |= 1ULL << ps;
            // The second slot counts as read only when no fault rule took
            // part: read on its own it would have met no rule either, and
            // its plane's state is the first slot's. Otherwise it is read
            // again when it is wanted, as every slot was.
            if (count == 2 && e == NO_ERROR && !st.failed_planes && !st.crc_planes && !st.lba_planes && !st.data_planes &&
                !st.ldpc_errors) {
                at[ps + 1] = at[ps] + SIM_UNIT_BYTES;
                loaded |= 2ULL << ps;
            }
        }
        return at[ps];
    }

    // The n bytes at slot-space offset off where they lie, else null (past
    // the page's space, or across slots that do not lie back to back, as
    // slots of one plane page kept in memory do).
    const xt_u8 *span(xt_u32 off, xt_u32 n)
    {
        if ((xt_u64)off + n > space())
            return nullptr;
        const xt_u32 first = off / SIM_UNIT_BYTES, last = (off + n - 1) / SIM_UNIT_BYTES;
        const xt_u8 *base = phys_slot(slot[first]);
        for (xt_u32 gi = first + 1; gi <= last; gi++)
            if (phys_slot(slot[gi]) != base + (size_t)(gi - first) * SIM_UNIT_BYTES)
                return nullptr;
        return base + off % SIM_UNIT_BYTES;
    }

    // The 8 bytes at slot-space offset off (within the page's space).
    xt_u64 load64(xt_u32 off)
    {
        const xt_u32 o = off % SIM_UNIT_BYTES;
        if (o + 8 <= SIM_UNIT_BYTES)
            return sim_chunk_load64(phys_slot(slot[off / SIM_UNIT_BYTES]) + o);
        xt_u8 b[8];
        copy(off, 8, b);
        return sim_chunk_load64(b);
    }

    // Copies n bytes at slot-space offset off; false past the page's space.
    bool copy(xt_u32 off, xt_u32 n, xt_u8 *dst)
    {
        if ((xt_u64)off + n > space())
            return false;
        while (n) {
            xt_u32 gi = off / SIM_UNIT_BYTES, o = off % SIM_UNIT_BYTES;
            xt_u32 m = SIM_UNIT_BYTES - o < n ? SIM_UNIT_BYTES - o : n;
            memcpy(dst, phys_slot(slot[gi]) + o, m);
            dst += m;
            off += m;
            n -= m;
        }
        return true;
    }
};

// The host pages of a read taken as one byte stream.
struct sg_stream {
    const simdrive_sg *sg;
    xt_u32 nsg;
    xt_u32 i = 0, off = 0;
    bool overflow = false;

    void put(const xt_u8 *src, xt_u32 n)
    {
        while (n && i < nsg) {
            xt_u32 room = sg[i].addr ? sg[i].len - off : 0;
            if (room == 0) {
                i++;
                off = 0;
                continue;
            }
            xt_u32 m = room < n ? room : n;
            if (src)
                memcpy((xt_u8 *)sg[i].addr + off, src, m);
            else
                memset((xt_u8 *)sg[i].addr + off, 0, m);
            off += m;
            n -= m;
            src = src ? src + m : nullptr;
        }
        if (n)
            overflow = true;
    }
    xt_u64 room() const
    {
        xt_u64 r = 0;
        for (xt_u32 k = i; k < nsg; k++)
            r += sg[k].addr ? sg[k].len - (k == i ? off : 0) : 0;
        return r;
    }
};

// Walks the chunks of a die page and its program-order successors.
struct chunk_walk {
    page_view v[2];
    int cur = 0;
    xt_u32 pos = 0;
    xt_u32 hops = 0;
    xt_u32 err_acc = 0;
    bool gone = false, from_buf = false;
    bool raw_units = false;   // a read of whole units (two codewords each)

    chunk_walk() { v[0].pairs = v[1].pairs = true; }

    page_view &view() { return v[cur]; }

    void fold(const page_view &pv)
    {
        err_acc |= pv.err;
        gone |= pv.gone;
        from_buf |= pv.from_buf;
    }

    // Moves to the die page that continues the current one; false when the
    // card knows no successor.
    bool hop(simdrive_cmd *d)
    {
        page_view &pv = view();
        xt_u64 k = sim_link_get(d, pv.die, pv.block, pv.page, pv.good_mask());
        if (k == 0 || hops > 64)
            return false;
        fold(pv);
        xt_u8 vt = pv.vt;
        cur ^= 1;
        v[cur].err = 0;
        v[cur].gone = false;
        v[cur].open(d, (xt_u32)((k >> 44) & 0xFFF), (xt_u32)((k >> 22) & 0x3FFFFF), (xt_u32)(k & 0x3FFFFF),
                    (xt_u8)((k >> 56) & 0xF), vt, scratch(d, cur), nullptr);
        pos = 0;
        hops++;
        return true;
    }

    // Next chunk: *at points to it, where it lies when it lies in one slot,
    // else at its copy in out (SIM_CHUNK_RAW_BYTES); its stored size in
    // *len. With raw_units, a whole slot that holds no chunk (the backup map
    // page the card writes itself, a raw unit image) is taken as it lies and
    // *is_raw set. false when nothing valid follows.
    bool next(simdrive_cmd *d, xt_u8 *out, const xt_u8 **at, xt_u32 *len, bool *is_raw)
    {
        *at = out;
        *is_raw = false;
        for (int tries = 0; tries < 2; tries++) {
            page_view &pv = view();
            if (pos + SIM_MIN_CHUNK <= pv.space()) {
                xt_u32 bytes = sim_chunk_stored_bytes(pv.load64(pos));
                if (bytes) {
                    if (const xt_u8 *in_place = pv.span(pos, bytes))
                        *at = in_place;
                    else if (!pv.copy(pos, bytes, out))
                        return false;   // a chunk cut at the end of the page
                    pos += bytes;
                    *len = bytes;
                    return true;
                }
                if (raw_units && pos % SIM_UNIT_BYTES == 0 && pv.copy(pos, SIM_UNIT_BYTES, out)) {
                    pos += SIM_UNIT_BYTES;
                    *len = SIM_UNIT_BYTES;
                    *is_raw = true;
                    return true;
                }
                // Only the padding after the last chunk of a page may end it.
                if (pos == 0)
                    return false;
            }
            if (!hop(d))
                return false;
        }
        return false;
    }

    xt_u32 bits()
    {
        fold(v[0]);
        fold(v[1]);
        return err_acc;
    }
};

xt_u64 lp_bitmap_of(const rvn_nvme_rw_command *cmd)
{
    xt_u64 lp;
    memcpy(&lp, (const xt_u8 *)cmd + offsetof(rvn_nvme_rw_command, reftag), sizeof lp);
    return lp;
}

struct read_ctx {
    simdrive_cmd *d;
    const rvn_nvme_rw_command *cmd;
    const simdrive_io *io;
    xt_u32 die;
    sim_hw_addr a;
    xt_u8 vt;
    xt_u32 result = 0;
    xt_u32 ext = 0;
    bool gone = false;
};

// The decoding a chunk read leaves for after the card's lock: its chunks
// back to back in `staged`, where each goes, and what its record needs.
struct read_later {
    struct item {
        xt_u8 *dst;
        size_t off;
        xt_u32 len;
    };
    bool active = false;
    xt_u32 n = 0;
    item items[64];
    std::vector<xt_u8> staged;
    qlm_nvme_cmpl rec{};
    xt_u64 due_ns = 0;
    xt_u32 bits = 0;          // result bits the walk found
    bool check_lba = false;   // whether the LBA check applies once all decode
    xt_u64 lbas[64];
    xt_u64 lp = 0;
    xt_u64 metadata = 0;
};

read_later &later()
{
    thread_local read_later l;
    return l;
}

void finish_bits(read_ctx &r, xt_u32 bits, bool gone, bool from_buf)
{
    r.result |= bits;
    if (from_buf)
        r.result |= (xt_u32)QLM_RD_FROM_BUFFER;
    r.gone |= gone;
}

// Chunk reads: decompressed into one host page per chunk (scheme 0), or the
// wanted chunks raw and back to back (scheme 2).
void read_chunks(read_ctx &r, const xt_u8 *forced)
{
    simdrive_cmd *d = r.d;
    const rvn_nvme_rw_command *cmd = r.cmd;
    xt_u32 n = (xt_u32)cmd->length + 1;
    xt_u64 lp = lp_bitmap_of(cmd);
    if (lp == 0)
        lp = n >= 64 ? ~0ULL : ((1ULL << n) - 1);
    bool raw = cmd->dsmgmt.dsmgmt_member.scheme == 2;
    chunk_walk w;
    w.v[0].open(d, r.die, r.a.block, r.a.page, (xt_u8)cmd->slba.slba_rd.bd_pl_mask, r.vt, scratch(d, 0),
                forced);
    xt_u32 ps0 = r.a.plane * d->g->units_per_plane + r.a.unit;
    xt_u32 gi = 0;
    if (w.v[0].slot == d->all_slots)   // no bad plane: slot gi is gi
        gi = ps0 < w.v[0].nslots ? ps0 : w.v[0].nslots;
    else
        while (gi < w.v[0].nslots && w.v[0].slot[gi] != ps0)
            gi++;
    xt_u32 bits = 0;
    if (gi == w.v[0].nslots) {
        // The first header lies on a plane the command calls bad.
        r.result |= sim_failed_plane_bits((xt_u8)(1u << r.a.plane));
        return;
    }
    w.pos = gi * SIM_UNIT_BYTES + (xt_u32)cmd->slba.slba_rd.epa * SIM_HALF_BYTES +
            (xt_u32)cmd->extctr.extctr_rd.offset * 4;
    // A read that names the LBAs of its chunks (their CRC in the metadata,
    // marked by `lba_chk`: a CRC of 0 is one too) wants chunks: a unit there
    // without a chunk header is a damaged chunk, never a raw unit image to
    // hand back as it lies.
    const bool lba_chk = cmd->dsmgmt.dsmgmt_member.lba_chk;
    w.raw_units = !raw && !lba_chk && w.pos % SIM_UNIT_BYTES == 0 &&
                  (xt_u32)cmd->dsmgmt.dsmgmt_member.nxs + 1 == 2 * n;
    sg_stream out{r.io->sg, r.io->nsg};
    xt_u64 lbas[64];   // set for every wanted chunk before it is checked
    xt_u8 chunk[SIM_CHUNK_RAW_BYTES];
    bool bad = false;
    read_later &L = later();
    if (L.staged.size() < (size_t)n * SIM_CHUNK_RAW_BYTES)
        L.staged.resize((size_t)n * SIM_CHUNK_RAW_BYTES);
    size_t staged = 0;
    for (xt_u32 t = 0; t < n; t++) {
        xt_u32 len = 0;
        bool is_raw = false;
        const xt_u8 *at = nullptr;
        if (!w.next(d, chunk, &at, &len, &is_raw)) {
            bad = true;
            break;
        }
        if (!(lp & (1ULL << t)))
            continue;
        lbas[t] = sim_chunk_load64(at + 8) & SIM_LBA_WORD_CRC_MASK;
        if (raw) {
            out.put(at, len);
        } else if (is_raw) {
            memcpy(r.io->sg[t].addr, at, 4096);
        } else {
            // Decoded after the card's lock is let go (sim_read_finish).
            memcpy(L.staged.data() + staged, at, len);
            L.items[L.n++] = {(xt_u8 *)r.io->sg[t].addr, staged, len};
            staged += len;
        }
    }
    bits = w.bits();
    // A chunk stream that breaks off without a media error is a fault of the
    // compression path: the CRC bit.
    if (bad && !(bits & (QLM_RD_ERR_BITS | QLM_RD_ERASED_PAGE)))
        bits |= (xt_u32)QLM_RD_CRC_BIT;
    if (out.overflow)
        bits |= 1u;
    const bool check_lba = !bad && !raw && lba_chk;
    if (L.n) {
        L.active = true;
        L.bits = bits;
        L.check_lba = check_lba;
        memcpy(L.lbas, lbas, sizeof lbas);
        L.lp = lp;
        L.metadata = cmd->metadata;
    } else if (check_lba && sim_lba_crc(lbas, lp) != cmd->metadata) {
        bits |= (xt_u32)QLM_RD_LBA_MISMATCH;
    }
    finish_bits(r, bits, w.gone, w.from_buf);
}

// Header list of a die page: one {header word, LBA word} entry per chunk.
void read_headers(read_ctx &r, const xt_u8 *forced)
{
    simdrive_cmd *d = r.d;
    page_view v;
    v.headers = true;
    v.open(d, r.die, r.a.block, r.a.page, (xt_u8)r.cmd->slba.slba_rd.bd_pl_mask, r.vt, scratch(d, 0),
           forced);
    sg_stream out{r.io->sg, r.io->nsg};
    xt_u32 pos = 0;
    while (pos + SIM_MIN_CHUNK <= v.space() && out.room() >= 16) {
        xt_u8 e[16];
        v.copy(pos, 16, e);
        xt_u32 bytes = sim_chunk_stored_bytes(sim_chunk_load64(e));
        if (!bytes)
            break;
        out.put(e, 16);
        if (pos + bytes > v.space()) {
            // The chunk stream is cut at the end of the page.
            r.ext |= QLM_EXT_HDR_CUT;
            break;
        }
        pos += bytes;
    }
    if (out.room() >= 16) {
        xt_u8 end[16];
        memset(end, 0xFF, sizeof end);
        out.put(end, 16);
    }
    // A header read senses the whole unit: the erased or failed state of
    // every good plane is reported, not only of the planes the list reached.
    xt_u8 seen = 0;
    for (xt_u32 gi = 0; gi < v.nslots; gi++) {
        const xt_u32 pl = v.slot[gi] / d->g->units_per_plane;
        if (pl < 8 && !(seen & (1u << pl))) {
            seen |= (xt_u8)(1u << pl);
            (void)v.phys_slot(v.slot[gi]);
        }
    }
    finish_bits(r, v.err, v.gone, v.from_buf);
}

// One raw unit as on NAND, padded to 4,128 bytes.
void read_raw_unit(read_ctx &r, const xt_u8 *forced)
{
    simdrive_cmd *d = r.d;
    page_view v;
    // A raw read ignores bad-plane masks: it returns whatever the unit holds.
    v.open(d, r.die, r.a.block, r.a.page, 0, r.vt, scratch(d, 0), forced);
    xt_u32 ps = r.a.plane * d->g->units_per_plane + r.a.unit;
    sg_stream out{r.io->sg, r.io->nsg};
    out.put(v.phys_slot(ps), SIM_UNIT_BYTES);
    out.put(nullptr, 8);
    finish_bits(r, v.err, v.gone, v.from_buf);
}

void read_shape(read_ctx &r, const xt_u8 *forced)
{
    const rvn_nvme_rw_command *cmd = r.cmd;
    xt_u8 pm = (xt_u8)cmd->slba.slba_rd.parity_mode;
    if (cmd->slba.slba_rd.hdr_extn || pm == RAID_HEADER)
        read_headers(r, forced);
    else if (cmd->dsmgmt.dsmgmt_member.scheme == 1 || pm == RAID_RAW)
        read_raw_unit(r, forced);
    else
        read_chunks(r, forced);
}

std::vector<xt_u8> &raid_buf(simdrive_cmd *d, xt_u32 id)
{
    std::vector<xt_u8> &b = d->raid[id % SIM_RAID_BUFFERS];
    if (b.size() != d->die_page_bytes)
        b.assign(d->die_page_bytes, 0);
    return b;
}

// RAID member read: XOR the units read into the RAID buffer at their slots.
void read_member(read_ctx &r)
{
    simdrive_cmd *d = r.d;
    const rvn_nvme_rw_command *cmd = r.cmd;
    std::vector<xt_u8> &b = raid_buf(d, cmd->slba.slba_rd.raid_bufid);
    if (cmd->slba.slba_rd.parity_mode == RAID_START || cmd->slba.slba_rd.parity_mode == RAID_START_HW)
        std::fill(b.begin(), b.end(), 0);
    page_view v;
    v.open(d, r.die, r.a.block, r.a.page, (xt_u8)cmd->slba.slba_rd.bd_pl_mask, r.vt, scratch(d, 0),
           nullptr);
    xt_u32 ps0 = r.a.plane * d->g->units_per_plane + r.a.unit;
    xt_u32 units = ((xt_u32)cmd->dsmgmt.dsmgmt_member.nxs + 2) / 2;
    const xt_u8 bad = (xt_u8)cmd->slba.slba_rd.bd_pl_mask;
    const xt_u32 end = ps0 + units < d->slots_per_page ? ps0 + units : d->slots_per_page;
    auto member_slot = [&](xt_u32 ps) { return !(bad & (1u << (ps / d->g->units_per_plane))); };
    for (xt_u32 ps = ps0; ps < end; ps++)
        if (member_slot(ps))
            v.phys_slot(ps);
    // A member that cannot be read adds nothing to the buffer: the engine
    // only accumulates data it could decode (a later retry adds it once).
    if (!(v.err & (QLM_RD_ERR_BITS | QLM_RD_ERASED_PAGE))) {
        for (xt_u32 ps = ps0; ps < end; ps++) {
            if (!member_slot(ps))
                continue;
            const xt_u8 *src = v.phys_slot(ps);
            xt_u8 *dst = b.data() + (size_t)ps * SIM_UNIT_BYTES;
            for (xt_u32 i = 0; i < SIM_UNIT_BYTES; i++)
                dst[i] ^= src[i];
        }
    }
    finish_bits(r, v.err, v.gone, v.from_buf);
}

// Page-out: every unit of the RAID buffer raw, 4,128 bytes apart.
void read_page_out(read_ctx &r)
{
    simdrive_cmd *d = r.d;
    std::vector<xt_u8> &b = raid_buf(d, r.cmd->slba.slba_rd.raid_bufid);
    sg_stream out{r.io->sg, r.io->nsg};
    xt_u32 n = d->slots_per_page < 16 ? d->slots_per_page : 16;
    for (xt_u32 ps = 0; ps < n; ps++) {
        out.put(b.data() + (size_t)ps * SIM_UNIT_BYTES, SIM_UNIT_BYTES);
        out.put(nullptr, 8);
    }
    std::fill(b.begin(), b.end(), 0);
}

// A raw read while the OTP area is open reads the die's OTP page as the maker
// wrote it: the factory bad-plane table, one word per bad plane (value low
// byte, its complement, value high byte, its complement; value = plane |
// block << (hw_off_pt - hw_off_pl)) ended by a zero word, each unit of the
// page holding the same copy. A geometry whose blocks do not fit the 16-bit
// value lists none (the marker scan still finds them).
void read_otp(read_ctx &r)
{
    simdrive_cmd *d = r.d;
    xt_u8 *t = scratch(d, 0);
    std::fill(t, t + SIM_UNIT_BYTES, 0);
    const xt_u32 shift = (xt_u32)(d->desc->hw_off_pt - d->desc->hw_off_pl);
    const xt_u32 max_words = SIM_UNIT_BYTES / 4 - 1;   // room for the end word
    xt_u32 n = 0;
    for (xt_u32 b = 0; shift < 16 && b < d->g->num_blk; b++) {
        for (xt_u32 p = 0; p < d->g->num_planes && n < max_words; p++) {
            sim_block_info bi{};
            const xt_u32 v = p | (b << shift);
            if (v > 0xFFFF || sim_nand_block_info(d->nand, r.die, p, b, &bi) != NO_ERROR || !bi.factory_bad)
                continue;
            xt_u8 *w = t + 4 * n++;
            w[0] = (xt_u8)v;
            w[1] = (xt_u8)~v;
            w[2] = (xt_u8)(v >> 8);
            w[3] = (xt_u8)~(v >> 8);
        }
    }
    sg_stream out{r.io->sg, r.io->nsg};
    out.put(t, SIM_UNIT_BYTES);
    out.put(nullptr, 8);
    finish_bits(r, 0, false, false);
}

}  // namespace

bool sim_read_shared(const rvn_nvme_rw_command *cmd)
{
    if (cmd->opcode != qlm_cmd_read)
        return false;
    const xt_u8 pm = (xt_u8)cmd->slba.slba_rd.parity_mode;
    return pm != RAID_START && pm != RAID_XOR && pm != RAID_START_HW && pm != RAID_XOR_HW && pm != RAID_PAGEINOUT &&
           pm != RAID_PARITY_WRITE;
}

int sim_read_submit(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io)
{
    read_later &L = later();
    L.active = false;
    L.n = 0;
    read_ctx r{d, cmd, io, 0, {}, 0};
    if (sim_hw_decode(d->desc, cmd->slba.slba_rd.pba, &r.a) != NO_ERROR)
        return -EINVAL;
    xt_u8 pm = (xt_u8)cmd->slba.slba_rd.parity_mode;
    // The OTP area is read in raw mode whatever page the address names.
    const bool raw = pm == RAID_RAW || cmd->dsmgmt.dsmgmt_member.scheme == 1;
    const bool otp = raw && sim_regs_otp_open(sim_drive_regs(d->media));
    xt_u32 pages = cmd->slba.slba_rd.slc ? d->g->num_slc_pg : d->g->num_pg;
    if (!otp && r.a.page >= pages && r.a.page >= d->g->num_pg)
        return -EINVAL;
    xt_u32 n = (xt_u32)cmd->length + 1;
    if (n > 64)
        return -EINVAL;
    // The card takes every address as a hardware one: the member modes named
    // by hardware address are the member modes.
    const bool member = pm == RAID_START || pm == RAID_XOR || pm == RAID_START_HW || pm == RAID_XOR_HW;
    bool decompress = !cmd->slba.slba_rd.hdr_extn && pm != RAID_HEADER && pm != RAID_RAW && !member &&
                      pm != RAID_PAGEINOUT && cmd->dsmgmt.dsmgmt_member.scheme == 0;
    if (decompress) {
        xt_u64 lp = lp_bitmap_of(cmd);
        if (io->nsg < n)
            return -EINVAL;
        for (xt_u32 t = 0; t < n; t++)
            if ((lp == 0 || (lp & (1ULL << t))) && (!io->sg[t].addr || io->sg[t].len < 4096))
                return -EINVAL;
    }
    r.die = sim_die_index(d->g, r.a.ch, r.a.ce, r.a.lun);
    r.vt = (xt_u8)(cmd->slba.slba_rd.vt | (cmd->extctr.extctr_rd.vt_h << 3));
    if (sim_card_gone(d)) {
        r.gone = true;
    } else if (otp) {
        read_otp(r);
    } else if (member) {
        read_member(r);
    } else if (pm == RAID_PAGEINOUT) {
        read_page_out(r);
    } else if (pm == RAID_PARITY_WRITE) {
        // The rebuilt die page stands in for the failed one.
        std::vector<xt_u8> &b = raid_buf(d, cmd->slba.slba_rd.raid_bufid);
        read_shape(r, b.data());
        std::fill(b.begin(), b.end(), 0);
    } else {
        read_shape(r, nullptr);
    }
    qlm_nvme_cmpl c = sim_mk_cmpl(qid, cmd->command_id, qlm_cmd_read, r.gone ? 0 : r.result, r.gone ? 0 : r.ext,
                                  r.gone ? QLM_CMPL_STATUS_GONE : 0);
    c.length = cmd->length;
    if (L.active) {
        L.rec = c;
        L.due_ns = d->take_ns;
        return 0;
    }
    sim_push_cmpl(d, c);
    return 0;
}

bool sim_read_finish(simdrive_cmd *d)
{
    read_later &L = later();
    if (!L.active)
        return false;
    L.active = false;
    bool bad = false;
    for (xt_u32 i = 0; i < L.n && !bad; i++)
        bad = sim_chunk_extract(L.staged.data() + L.items[i].off, L.items[i].len, L.items[i].dst) != NO_ERROR;
    L.n = 0;
    xt_u32 add = 0;
    if (bad && !(L.bits & (QLM_RD_ERR_BITS | QLM_RD_ERASED_PAGE)))
        add |= (xt_u32)QLM_RD_CRC_BIT;
    if (!bad && L.check_lba && sim_lba_crc(L.lbas, L.lp) != L.metadata)
        add |= (xt_u32)QLM_RD_LBA_MISMATCH;
    if (L.rec.status != QLM_CMPL_STATUS_GONE)
        L.rec.result |= add;
    // A card that lost its power meanwhile answers nothing: the driver
    // completes what it is owed as gone.
    if (!sim_drive_powered(d->media))
        return true;
    sim_push_cmpl_due(d, L.rec, L.due_ns);
    return true;
}
