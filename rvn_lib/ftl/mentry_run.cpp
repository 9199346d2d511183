// Walking the chunks of a map-entry run.
#include "mentry_run.h"

#include "block_diag.h"
#include "program_order.h"
#include "qlm_linux_funcs.h"

namespace {

// Bytes of a chunk of compressed length byte x.
xt_u32 chunk_bytes(xt_u8 x) { return x == 255 ? RVN_UNIT_BYTES : (xt_u32)x * 16; }

// Byte position of the header within its unit: ep_idx picks the half and ccp_off counts words of 4
// bytes. Half 1 with ccp_off 10 is 2,060 + 40 = 2,100.
xt_u32 header_pos(const mentry &e) { return e.ep_idx * RVN_HALF_UNIT_BYTES + e.ccp_off * 4; }

// Header byte h of a unit as ep_idx and ccp_off; byte 2,060 exactly stays in
// the first half (ccp_off 515).
void set_header(mentry *e, xt_u32 h)
{
    e->ep_idx = h > RVN_HALF_UNIT_BYTES ? 1 : 0;
    // Division by 4 drops the two low bits, so h should be a multiple of 4. Byte 2,064 becomes
    // half 1, ccp_off 1.
    e->ccp_off = (h > RVN_HALF_UNIT_BYTES ? h - RVN_HALF_UNIT_BYTES : h) / 4;
}

// Walks from the chunk at (pba, hdr) over `steps` chunks; len_of(i) is the
// length byte of chunk i of the walk. False with *status set on a bad address.
template <typename LenOf>
bool walk_chunks(const block_ctrl *bcp, xt_u64 *pba, xt_u32 *hdr, xt_u32 steps, xt_u8 slc_mode, LenOf len_of,
                 qlmError *status)
{
    for (xt_u32 i = 0; i < steps; i++) {
        qlmError st = NO_ERROR;
        // Fetched again at each step, because the previous one may have moved to another die page
        // with different space.
        const xt_u32 space = page_space_offset(bcp, *pba, &st);
        if (st != NO_ERROR) {
            *status = st;
            return false;
        }
        const xt_u32 end = *hdr + chunk_bytes(len_of(i));
        // A chunk that ends exactly at the unit's end counts as crossing, since the next header
        // cannot start there. The next chunk's length is passed too, so len_of is asked for index
        // steps at the end, and callers must be able to answer that.
        xt_u16 h = 0;
        *pba = next_header_pba(bcp, *pba, end > RVN_UNIT_BYTES - 1, slc_mode, end, space, chunk_bytes(len_of(i + 1)),
                               &h);
        *hdr = h;
    }
    return true;
}

// Clears the unit bits and leaves the address of the die page: with base_w 4, 0x1237 becomes
// 0x1230.
xt_u64 die_page_mask(const block_ctrl *bcp) { return ~((1ULL << bcp->geo.base_w) - 1); }

} // namespace

mentry blk_get_pba(const block_ctrl *bcp, blk_ftl_pos_ctx *pos_ctx, qlmError *status)
{
    const mentry e = pos_ctx->map_entry->entry;
    const xt_u32 off = pos_ctx->off;
    mentry r{};
    // The first chunk is the stored entry itself. Neither status nor b2n_pba is written on this
    // path.
    if (off == 0)
        return e;
    if (pos_ctx->io_mode.comp_stream) {
        // nr_extra_lba chunks follow the first one, so an offset equal to it is still valid and
        // names the last chunk.
        if (off > e.nr_extra_lba) {
            *status = ERROR_INVALID_PARAM; // the run has no such chunk
            return r;
        }
        const xt_u8 *len = pos_ctx->map_entry->len;
        xt_u64 pba = e.pba;
        xt_u32 hdr = header_pos(e);
        // The first length sits in the entry and the list starts with the second chunk, hence i -
        // 1. The walk asks for index off at most, which is len[off - 1].
        auto len_of = [&](xt_u32 i) { return i == 0 ? (xt_u8)e.comp_len : len[i - 1]; };
        if (!walk_chunks(bcp, &pba, &hdr, off, (xt_u8)pos_ctx->io_mode.slc_mode, len_of, status))
            return r;
        r.pba = pba & RVN_PBA_MASK;
        set_header(&r, hdr);
        r.comp_len = len[off - 1];
        // Chunks still following this one: 5 extra chunks with off 2 leave 3.
        r.nr_extra_lba = e.nr_extra_lba - off;
        // Set for compressed runs alone; other paths leave the caller's old value.
        pos_ctx->b2n_pba = get_front_pba(bcp, r.pba) & die_page_mask(bcp);
        return r;
    }
    // Uncompressed chunks begin at the start of a unit, so shifting the address by off is enough.
    if (e.ep_idx == 0 && e.ccp_off == 0) {
        *status = NO_ERROR;
        r.pba = pba_shift(bcp, e.pba, off) & RVN_PBA_MASK;
        return r;
    }
    // An uncompressed entry with a header offset contradicts itself. It is logged and asserted
    // unless the drive is down, when contents may be unreliable; the caller gets ERROR_ASSERT
    // either way.
    if (!blk_drive_down(bcp)) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "%s: pba %llxh (hw_pba %llxh) epa %d ccp_off %d slc %d: mentry content %llxh \n",
                "rvn_get_pba", (unsigned long long)e.pba, (unsigned long long)remap_xlat(bcp, e.pba), (int)e.ep_idx,
                (int)e.ccp_off, pos_ctx->io_mode.slc_mode, (unsigned long long)e.data);
        BLK_ASSERT(bcp);
    }
    *status = ERROR_ASSERT;
    return r;
}

mentry blk_get_pba_raw(const block_ctrl *bcp, xt_u16 ep_idx, xt_u16 ccp_off, xt_u8 num, xt_u8 slc_mode,
                       xt_u8 comp_stream, xt_u64 pba, const xt_u8 *cmp_len, xt_u16 off, qlmError *status)
{
    mentry r{};
    if (comp_stream) {
        xt_u32 hdr = ep_idx * RVN_HALF_UNIT_BYTES + ccp_off * 4;
        auto len_of = [&](xt_u32 i) { return cmp_len[i]; };
        // Takes off + 1 steps, so off 0 already moves one chunk on. The walk reads cmp_len up to
        // index off + 1, and the list must reach that far.
        if (!walk_chunks(bcp, &pba, &hdr, (xt_u32)off + 1, slc_mode, len_of, status))
            return r;
        r.pba = pba & RVN_PBA_MASK;
        set_header(&r, hdr);
        r.comp_len = cmp_len[off];
        r.nr_extra_lba = (xt_u8)(num - off);
        return r;
    }
    // Unlike blk_get_pba, this reports the odd header but still returns the shifted address and
    // leaves status alone.
    if ((ep_idx || ccp_off) && !blk_drive_down(bcp)) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "pba %llx epa %d ccp_off %d num %d slc %d off %d\n", (unsigned long long)pba,
                ep_idx, ccp_off, num, slc_mode, off);
        BLK_ASSERT(bcp);
    }
    r.pba = pba_shift(bcp, pba, off) & RVN_PBA_MASK;
    return r;
}

mentry blk_get_next_pba(const block_ctrl *bcp, blk_ftl_pos_ctx *pos_ctx, xt_u8 *same_b2n, qlmError *status)
{
    const blk_geom *g = &bcp->geo;
    // A failed lookup gives a zero entry, and the comparison below still runs on it, so check
    // status before using the flag.
    const mentry r = blk_get_pba(bcp, pos_ctx, status);
    const xt_u64 first = pos_ctx->map_entry->entry.pba;
    const xt_u64 die_mask = g->cf->nand_type == 5 ? g->blk_entrity_mask : g->blk_phy_entrity_mask;
    const xt_u32 shift = g->cf->sw_off_ch;
    *same_b2n = (((r.pba >> shift) & die_mask) == ((first >> shift) & die_mask) &&
                 addr_page(g, r.pba) == addr_page(g, first))
                    ? 1
                    : 0;
    return r;
}

qlmError blk_extend_flex_mentry(const block_ctrl *bcp, xt_u64 entry, xt_u8 size, const xt_u8 *clens,
                                xt_u64 *ret_mentries)
{
    mentry e;
    e.data = entry;
    xt_u64 pba = e.pba;
    xt_u32 hdr = header_pos(e);
    qlmError st = NO_ERROR;
    // Checks the start address before the loop, so a bad one is reported even for size 0.
    page_space_offset(bcp, pba, &st);
    if (st != NO_ERROR)
        return st;
    auto len_of = [&](xt_u32 i) { return i == 0 ? (xt_u8)e.comp_len : clens[i - 1]; };
    // Position and address carry over from one pass to the next, so the whole run is walked once
    // instead of from its start for every chunk.
    for (xt_u32 i = 0; i < size; i++) {
        // One chunk further: from chunk i of the walk to chunk i + 1.
        auto step_len = [&](xt_u32 k) { return len_of(i + k); };
        // Entries filled before a failure stay written; the caller should discard them when an
        // error is returned.
        if (!walk_chunks(bcp, &pba, &hdr, 1, 0, step_len, &st))
            return st;
        mentry out;
        // Starts from the caller's entry, so fields not set below keep their values.
        out.data = ret_mentries[i];
        out.pba = pba & RVN_PBA_MASK;
        set_header(&out, hdr);
        out.comp_len = clens[i];
        out.nr_extra_lba = 0;
        ret_mentries[i] = out.data;
    }
    return NO_ERROR;
}

void blk_get_pba_range(const block_ctrl *bcp, const rb_mentry *entry, mentry *start, mentry *end)
{
    const blk_geom *g = &bcp->geo;
    const mentry r = entry->entry;
    const xt_u32 k = r.nr_extra_lba;
    *start = r;
    // Start describes the first chunk alone. End becomes the header position just behind the last
    // chunk.
    start->nr_extra_lba = 0;
    const xt_u8 L = k > 0 ? entry->len[k - 1] : (xt_u8)r.comp_len;
    blk_ftl_pos_ctx pos{};
    pos.off = k;
    // The context holds a non-const pointer, but blk_get_pba just reads the entry through it.
    pos.map_entry = const_cast<rb_mentry *>(entry);
    pos.io_mode.comp_stream = 1;
    pos.io_mode.comp_io = 1;
    qlmError st = NO_ERROR;
    const mentry e = blk_get_pba(bcp, &pos, &st);
    if (st != NO_ERROR)
        return;
    const xt_u64 wmask = (1ULL << g->base_w) - 1;
    // True in the last unit of the die page, where adding 1 to the address would carry into the
    // bits above the unit.
    const bool last = (e.pba & wmask) == wmask;
    mentry out = e;
    if (L == 255) {
        if (last) {
            // Half 1 with ccp_off 515 is byte 4,120, the closing position that keeps the end
            // within this die page.
            out.ep_idx = 1;
            out.ccp_off = 515;
        } else {
            out.pba = (e.pba + 1) & RVN_PBA_MASK;
        }
    } else {
        // Counts from the start of the current half. With ep_idx 1, ccp_off 400 and L 100, t is
        // 1600 + 1600 = 3200, so q is 1, p is 2 and c is (3200 - 2060) / 4 = 285. The end is then
        // in the next unit, half 0, ccp_off 285.
        const xt_u32 t = e.ccp_off * 4 + (xt_u32)L * 16;
        const xt_u32 q = t / RVN_HALF_UNIT_BYTES;
        const xt_u32 p = e.ep_idx + q;
        const xt_u32 c = (t - q * RVN_HALF_UNIT_BYTES) / 4;
        if (p <= 1) {
            out.ep_idx = p;
            out.ccp_off = c;
        } else if (last) {
            out.ep_idx = 1;
            out.ccp_off = 515;
        } else {
            out.pba = (e.pba + 1) & RVN_PBA_MASK;
            out.ep_idx = p & 1;
            out.ccp_off = c;
        }
    }
    *end = out;
}

int blk_seq_pba_checker(const block_ctrl *bcp, const mentry *x, xt_u8 cnt)
{
    const blk_geom *g = &bcp->geo;
    if (cnt <= 1)
        return 1;
    const xt_u64 wmask = (1ULL << g->base_w) - 1;
    xt_u64 page0 = x[0].pba & ~wmask;
    const xt_u32 s0 = addr_sblock(g, page0);
    xt_u8 m = get_vbd_pl_mask(bcp, page0);
    // Entry 16 of the map row is the number of usable units under this plane mask, which gives the
    // bytes the die page can hold.
    xt_u32 space = bcp->pl_pba_off_map[m][16] * RVN_UNIT_BYTES;
    xt_u32 expected = 0;
    for (xt_u32 i = 0; i < cnt; i++) {
        const xt_u32 len = chunk_bytes((xt_u8)x[i].comp_len);
        const xt_u64 page_i = x[i].pba & ~wmask;
        const bool new_page = i > 0 && page_i != page0;
        if (new_page) {
            // Chunks are packed without gaps, so moving to a new die page is accepted only if the
            // previous one had no room left for this chunk.
            if (expected + len <= space)
                return 0; // it would have fitted into the previous die page
            xt_u64 next;
            // Depending on the page unit, the run continues either on the next page at the same
            // die position or at the next b2n address, which must stay in the same superblock.
            if (page_unit_of(bcp, addr_page(g, page0)).del_lst_page != 0) {
                next = page0 + (1ULL << g->cf->sw_off_pg);
            } else {
                next = get_next_b2n_pba(bcp, get_front_pba(bcp, page0), 0, 0) & ~wmask;
                if (addr_sblock(g, next) != s0)
                    return 0;
            }
            if (page_i != next)
                return 0;
            page0 = page_i;
            m = get_vbd_pl_mask(bcp, page0);
        }
        // Position counted over usable units, so planes left out by the mask make no gap: mapped
        // unit 2 with header byte 40 is two units plus 40 bytes.
        const xt_u32 head = bcp->pl_pba_off_map[m][x[i].pba & wmask] * RVN_UNIT_BYTES + header_pos(x[i]);
        BLK_LOG(bcp, RVN_BLK, PL_LOG,
                "1 i %d pba %llxh, ep %d, ccp_off %d %d, comp_len %d %dcurr head %d, next head %d\n", i,
                (unsigned long long)x[i].pba, (int)x[i].ep_idx, (int)x[i].ccp_off, (int)x[i].ccp_off * 4,
                (int)x[i].comp_len, (int)x[i].comp_len * 16, head, expected);
        if (i == 0) {
            expected = head + len;
        } else if (new_page) {
            // A new die page has to be filled from its first byte.
            if (head != 0)
                return 0;
            space = bcp->pl_pba_off_map[m][16] * RVN_UNIT_BYTES;
            expected = len;
        } else {
            if (head != expected)
                return 0;
            expected += len;
        }
    }
    return 1;
}

int blk_seq_pba_test(const block_ctrl *bcp)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    // Drawn within the drive's tables (superblock, die position, page).
    const xt_u32 s = qlm_random() % cf->num_blk;
    const xt_u32 die = qlm_random() % (g->num_blk_entrity - 1);
    const xt_u32 page = qlm_random() % cf->num_pg;
    // -1 means the draw was unsuitable and nothing was checked, as opposed to 0 for a run found
    // not sequential.
    if ((die & 31) == RVN_PARITY_DIE)
        return -1;
    const xt_u32 b = bcp->block_manager.fblock[s][die % g->num_blk_phy_entrity].bad_bitmap;
    // Limits the test to certain plane patterns: bitmap 6 passes, with low bits 2 and upper part
    // 1, while 14 fails because its upper part is 3.
    if (!(((b & 3) == 2 && (b >> 2) != 3) || b == 5))
        return -1;
    mentry x[4] = {};
    xt_u32 pos = (qlm_random() % 4) * RVN_UNIT_BYTES;
    xt_u32 prev_unit = 0;
    for (int i = 0; i < 4; i++) {
        const xt_u32 o = pos / RVN_UNIT_BYTES, r = pos % RVN_UNIT_BYTES;
        // Turns the position among usable units into a real unit address, the reverse of the map
        // the checker uses.
        const xt_u32 unit = bcp->pl_off_pba_map[b][o & 0xF] & ((1u << g->base_w) - 1);
        x[i].pba = ((xt_u64)s << cf->sw_off_blk) + ((xt_u64)page << cf->sw_off_pg) + ((xt_u64)die << cf->sw_off_ch) + unit;
        x[i].ep_idx = r >= RVN_HALF_UNIT_BYTES;
        x[i].ccp_off = (r - (x[i].ep_idx ? RVN_HALF_UNIT_BYTES : 0)) / 4;
        // Yields length bytes from 4 to 191, which is 64 to 3,056 bytes, so the whole-unit value
        // 255 does not occur.
        x[i].comp_len = (qlm_random() % 3000 + 64) >> 4;
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "0 i %d pba %llxh, ep %d, ccp_off %d %d, comp_len %d %d, header %d\n", i,
                (unsigned long long)x[i].pba, (int)x[i].ep_idx, (int)x[i].ccp_off, (int)x[i].ccp_off * 4,
                (int)x[i].comp_len, (int)x[i].comp_len * 16, pos);
        if (i > 0 && unit > prev_unit + 3)
            BLK_LOG(bcp, RVN_BLK, PL_ACT, "<===cross plane!!!!!!!!!!!!!!!!! pre pba %d, cur pba %d\n", prev_unit, unit);
        prev_unit = unit;
        // The next chunk starts right where this one ends, which is the packing
        // blk_seq_pba_checker looks for.
        pos += x[i].comp_len * 16;
    }
    const int flag = blk_seq_pba_checker(bcp, x, 4);
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: input pba %llxh, flag %d\n", "seq_pba_test", (unsigned long long)x[0].pba, flag);
    if (!flag)
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "not seq read!!!!!!!!!!!!!!!!!\n");
    return flag;
}

void blk_sblock2rvn_pba(const block_ctrl *bcp, xt_u64 sblock, mentry *entry)
{
    if (sblock >= bcp->geo.cf->num_blk) {
        // Only the pba field is written, here and below; the caller's other fields stay as they
        // were.
        entry->pba = RVN_PBA_MASK;
        return;
    }
    entry->pba = get_first_pba(bcp, (xt_u16)sblock) & RVN_PBA_MASK;
}
