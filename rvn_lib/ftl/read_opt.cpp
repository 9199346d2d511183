// How a read command asks the drive to sense its page (snap read, program
// suspend, open-word-line flag, page type, read-voltage step, sequential
// mark), and the arithmetic shared with the drive: parity members and the
// LBA CRC the drive checks the chunk headers against.
#include "address.h"
#include "log.h"
#include "page_table.h"
#include "read.h"
#include "scheduler.h"
#include "sblock_layout.h"

// ---------------------------------------------------------------------------
// Parity members and the LBA CRC
// ---------------------------------------------------------------------------

xt_u8 parity_group_check(const block_ctrl *bcp, xt_u64 pba)
{
    // The chip-enable test must come first: it keeps position 15 of an even chip enable an
    // ordinary data position.
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Only a card with an odd chip enable has parity members; the geometry
    // checks at build refuse a single chip enable.
    if (!((pba >> cf->sw_off_ce) & 1))
        return 0;
    // The product of groups and channels is used as a mask, so it has to be a power of two. With
    // 16 positions the last one, 15, is the parity member; with 8 the masked position ends at 7
    // and the result is 0.
    const xt_u64 pos_mask = (xt_u64)cf->num_sw_gr * cf->num_sw_ch - 1;
    return ((pba >> cf->sw_off_ch) & pos_mask) == 15 ? 1 : 0;
}

namespace {

// Filled at compile time with the CRC-8 of each byte value for polynomial 0x07, top bit first. For
// entry 1, seven shifts give 0x80 and the eighth carries out, which leaves 0x07.
struct crc8_table {
    xt_u8 t[256];
    constexpr crc8_table() : t{}
    {
        for (int i = 0; i < 256; i++) {
            xt_u8 c = (xt_u8)i;
            for (int b = 0; b < 8; b++)
                c = (xt_u8)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
            t[i] = c;
        }
    }
};
constexpr crc8_table CRC_TABLE;

} // namespace

xt_u8 crc8ccitt(const void *data, xt_u64 size)
{
    const xt_u8 *p = static_cast<const xt_u8 *>(data);
    // The start value is also the result for a size of 0.
    xt_u8 c = 0xFF;
    // Last byte first: a little-endian value is taken most significant first.
    while (size--)
        c = CRC_TABLE.t[c ^ p[size]];
    return c;
}

// Each set bit i of lp_bitmap XORs the CRC of lba + i into byte lane i % 8, so bits 0 and 8 meet
// in lane 0. For lba 100 and bitmap 0x101 that lane holds crc(100) ^ crc(108) and the other seven
// stay 0. An empty bitmap gives 0.
void crcCal(xt_u64 *lba_crc, xt_u64 lba, xt_u64 lp_bitmap)
{
    xt_u64 lanes = 0;
    for (xt_u32 i = 0; i < 64; i++) {
        if (!(lp_bitmap & (1ULL << i)))
            continue;
        const xt_u64 v = lba + i;
        lanes ^= (xt_u64)crc8ccitt(&v, sizeof v) << (8 * (i % 8));
    }
    *lba_crc = lanes;
}

// ---------------------------------------------------------------------------
// Page stability
// ---------------------------------------------------------------------------

static xt_u8 rd_page_type(const block_ctrl *bcp, xt_u32 page)
{
    // Without a property table, or for a page past the block, the type reads as 0. That value is
    // in neither group tested below, and rd_cmd_page_type passes it on as 0.
    if (!bcp->page_property_B17 || page >= bcp->geo.cf->num_pg)
        return 0;
    return bcp->page_property_B17[page].page_type;
}

static bool rd_pt_258(xt_u8 pt) { return pt == 2 || pt == 5 || pt == 8; }
static bool rd_pt_147(xt_u8 pt) { return pt == 1 || pt == 4 || pt == 7; }

// Window width from a word-line table; a page whose index falls outside the
// table (the first pages of a range start below its table) has no window.
template <size_t N>
static xt_32 rd_window(const xt_u8 (&tbl)[N], xt_32 idx)
{
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    // Page 2148 against a table that starts at 2150 gives -2 and so no window.
    return idx >= 0 && (size_t)idx < N ? tbl[idx] : -1;
}

// NAND type 2 by page type, a8 and a16 the append page less 8 and 16.
static xt_u8 rd_snap_b17(const block_ctrl *bcp, xt_u32 page, xt_u8 pt, xt_u32 a8, xt_u32 a16, xt_u32 *vt)
{
    const PAGE_PROPERTY_B17 *pp = &bcp->page_property_B17[page];
    // The append page must be at least 16 past the page named by snapread_ppage; only the type 3
    // branch uses this.
    const xt_u8 stable = pp->snapread_ppage <= a16 ? 1 : 0;
    xt_32 w = -1;   // window width, -1: no window
    if (pt == 5 || pt == 4) {
        // Types 5 and 4 can be snap read in every case; the window only decides on the voltage
        // step. Pages below lo have a fixed width of 36, and pages above 2265 have no window.
        const xt_u32 lo = pt == 5 ? 2185 : 2184;
        if (page < lo)
            w = 36;
        else if (page <= 2218)
            w = rd_window(bcp->B17_owl_wl67, (xt_32)page - (xt_32)lo);
        else if (page <= 2265)
            w = rd_window(bcp->B17_owl_wl68, (xt_32)page - (pt == 5 ? 2221 : 2220));
        // The step is needed until the append page has left the window behind. Page 100 with width
        // 36 gets it while a8 is below 136. The test for w >= 0 keeps -1 from being cast to
        // unsigned.
        if (w >= 0 && page + (xt_u32)w > a8)
            *vt = 1;
        return 1;
    }
    if (pt == 3) {
        if (page >= 36 && page <= 59)
            w = rd_window(bcp->B17_owl_lp_wl4, (xt_32)page - 36);
        else if (page >= 2114 && page <= 2147)
            w = rd_window(bcp->B17_owl_lp_wl67, (xt_32)page - 2114);
        else if (page >= 2148 && page <= 2183)
            w = rd_window(bcp->B17_owl_lp_wl68, (xt_32)page - 2150);
        if (w >= 0) {
            // Inside the window a type 3 page is refused for snap read but still asks for the
            // voltage step, so a result of 0 can come with *vt set to 1.
            if (page + (xt_u32)w > a8) {
                *vt = 1;
                return 0;
            }
            return stable;
        }
        // Pages between the table ranges have a band instead of a window: page 100 gets snap read
        // plus step while a8 is 170 to 206, and depends on the stable test outside it.
        if (page >= 60 && page <= 2113 && a8 >= page + 70 && a8 < page + 107) {
            *vt = 1;
            return 1;
        }
        return stable;
    }
    return 1;
}

// Returns 1 if the page may be snap read and puts the voltage step, 0 or 1, in *vt. The answer
// rests on how far the append point has moved past the page, with a separate rule for each NAND
// type. Callers must look at both results, as the step can be set without the snap read.
xt_u8 can_do_snap_read(flash_mgr_t *fmp, xt_u64 pba, xt_u32 *vt)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    *vt = 0;
    if (!bcp)
        return 0;
    const blk_geom *g = &bcp->geo;
    const xt_u32 blk = addr_sblock(g, pba);
    if (blk >= g->cf->num_blk)
        return 0;
    const xt_u32 page = addr_page(g, pba);
    // This has to precede the type rules below, which index the property table without another
    // check.
    if (nand_multi_pass(g->cf) && (!bcp->page_property_B17 || page >= g->cf->num_pg))
        return 0;
    const xt_u64 a = get_append_point(bcp, (xt_u16)blk, 0);
    const xt_u32 ap_page = addr_page(g, a);
    const bool elsewhere = addr_sblock(g, a) != blk;
    const xt_u8 nt = g->cf->nand_type;

    switch (nt) {
    case 0: {
        // Raising the append page to at least 8 first keeps the unsigned subtraction from wrapping
        // on a block that has just been opened.
        const xt_u32 gp = (ap_page > 8 ? ap_page : 8) - 8;
        if (page > gp)
            return 0;
        // The pages left over are 32 to 63 and the odd ones from 65 to 959, as long as the append
        // page is near. Page 101 is refused at gp 150 but allowed from 164 on, where page + 63 is
        // reached.
        if (page < 32 || page >= 960 || (page % 2 == 0 && page >= 64) || page + 63 <= gp || 2 * page <= gp)
            return 1;
        return elsewhere ? 1 : 0;
    }
    case 1:
    case 5:
        if (elsewhere)
            return 1;
        // With the append page at 20, pages up to 10 qualify; at 9 or below none do.
        return page + 9 < (ap_page > 9 ? ap_page : 9) ? 1 : 0;
    case 2:
    case 3: {
        if (elsewhere)
            return 1;
        xt_u32 w = ap_page;
        // A die at or after the append position has not reached the append page yet, so its own
        // progress is taken one page back, or two if the append page is of type 2, 5 or 8. Append
        // page 50 of type 5 gives w 48, a8 40 and a16 32.
        if (addr_die_pos(g, pba) >= addr_die_pos(g, a))
            w = rd_pt_258(rd_page_type(bcp, ap_page)) ? (ap_page >= 2 ? ap_page - 2 : 0) : (ap_page ? ap_page - 1 : 0);
        const xt_u32 a8 = (w > 8 ? w : 8) - 8;
        const xt_u32 a16 = (a8 > 8 ? a8 : 8) - 8;
        if (nt == 2)
            return rd_snap_b17(bcp, page, rd_page_type(bcp, page), a8, a16, vt);
        const PAGE_PROPERTY_B17 *pp = &bcp->page_property_B17[page];
        const xt_u8 s = pp->snapread_ppage < a8 ? 1 : 0;
        *vt = (s && a8 < pp->vt1_ppage) ? 1 : 0;
        return s;
    }
    default:
        return 0;
    }
}

xt_u32 get_default_rd_thd(flash_mgr_t *fmp, xt_u64 pba)
{
    block_ctrl *bcp = fmp->ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    if (s >= g->cf->num_blk)
        return 0;
    const xt_u32 e = addr_phy_die_pos(g, pba);
    const xt_u32 rd = bcp->block_manager.fblock_rdcnt ? bcp->block_manager.fblock_rdcnt[s][e] : 0;
    // Both limits must be passed: at least 500000 reads of this die's part of the block and a
    // hotCount of at least 3000. A missing read counter table counts as no reads.
    return rd > 499999 && bcp->block_manager.blockTable[s].hotCount > 2999 ? 1 : 0;
}

xt_u8 open_block_set_vt(rvn_controller *ccp, xt_u64 pba)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    // The block number is not checked here. Both callers ask only for a page with the snap mark
    // set, which can_do_snap_read grants only inside the block range.
    const xt_u32 s = addr_sblock(&bcp->geo, pba);
    return addr_sblock(&bcp->geo, get_append_point(bcp, (xt_u16)s, 0)) == s ? 1 : 0;
}

void rvn_flip_adaptive_read(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp)
        return;
    // Logged before the flip, so the message is chosen from the old state and names the new one.
    rvn_log(dev_id, RVN_READ, PL_LOG, ccp->adaptive_read ? "%s: turn off adaptive read mode \n"
                                                         : "%s: turn on adaptive read mode \n",
            __func__);
    ccp->adaptive_read = ccp->adaptive_read ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Sequential reads
// ---------------------------------------------------------------------------

static xt_u32 rd_bits(xt_u32 n)
{
    // Smallest b with 2^b >= n: 1024 gives 10, 1025 gives 11, and 0 or 1 give 0.
    xt_u32 b = 0;
    while (n > 1 && (1u << b) < n)
        b++;
    return b;
}

// Tells whether a read continues the last one on its die or on the die before it, and records it
// as the new last one. Call it once per command: a second call finds its own key and returns 1.
xt_u8 rd_sequential(rvn_controller *ccp, xt_u64 pba)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 pg_bits = rd_bits(cf->num_pg);
    const xt_u32 key_bits = rd_bits(cf->num_blk) + pg_bits;
    // Block and page packed in one number, with the page in the low pg_bits; the die is left out
    // so that keys of different dies can be compared.
    const xt_u32 key = (xt_u32)((pba >> cf->sw_off_pg) & ((1ULL << key_bits) - 1));
    const xt_u32 pos_mask = (xt_u32)cf->num_sw_gr * cf->num_sw_ch - 1;
    // Positions that differ by 16 share one slot, and the die before slot 0 is slot 15.
    const xt_u32 d = (xt_u32)((pba >> cf->sw_off_ch) & pos_mask) & 15;
    const xt_u32 pd = d ? d - 1 : 15;
    const xt_u32 pg_mask = (1u << pg_bits) - 1;
    const xt_u32 last = __atomic_load_n(&ccp->die_last_rd_pba[d], __ATOMIC_RELAXED);
    if (key == last)
        return 1;
    // Readers of one die race here; each store puts its own key in place and
    // a lost race only costs a snap read.
    auto store = [&] {
        xt_u32 old = __atomic_load_n(&ccp->die_last_rd_pba[d], __ATOMIC_RELAXED);
        while (old != key) {
            // The exchange returns the value it found; if that is not the expected one, another
            // reader got in between and the loop tries again from there.
            const xt_u32 seen = linux_cmpxchg_u32(&ccp->die_last_rd_pba[d], old, key);
            if (seen == old)
                break;
            old = seen;
        }
    };
    const xt_u32 kpage = key & pg_mask;
    // A page of type 2, 5 or 8 continues a read of the page just below it in the same block, such
    // as 11 after 10.
    if ((key >> pg_bits) == (last >> pg_bits) && rd_pt_258(rd_page_type(bcp, kpage)) && kpage == (last & pg_mask) + 1) {
        store();
        return 1;
    }
    store();
    const xt_u32 m = __atomic_load_n(&ccp->die_last_rd_pba[pd], __ATOMIC_RELAXED);
    if (key == m)
        return 1;
    // Across dies the pairing runs the other way: a page of type 1, 4 or 7 counts if the previous
    // die last read the page just above it.
    return (key >> pg_bits) == (m >> pg_bits) && rd_pt_147(rd_page_type(bcp, kpage)) && (m & pg_mask) == kpage + 1
               ? 1
               : 0;
}

// ---------------------------------------------------------------------------
// Options of a command
// ---------------------------------------------------------------------------

static xt_u8 rd_cmd_page_type(const qlm_board_nand_type *cf, xt_u8 pt)
{
    if (cf->nand_type == 2 || cf->nand_type == 5)
        return pt & 7;
    // Type 2 becomes 0, type 5 becomes 3 and type 1 wraps to 7. An unknown type 0 is kept apart,
    // as it would otherwise turn into 6.
    if (cf->nand_type == 3)
        return pt ? (xt_u8)((pt - 2) & 7) : 0;
    return 0;
}

static void rd_write_step(rvn_app_cmd_new *slot, xt_u32 v)
{
    // The command has only three bits for the step beside the address, so the next two go to vt_h:
    // step 13 is stored as 5 and 1. The undivided step stays in app_ctrl.
    slot->app_ctrl.read.vt = (xt_u8)v;
    slot->rw.slba.slba_rd.vt = v & 7;
    slot->rw.extctr.extctr_rd.vt_h = (v / 8) & 3;
}

// Codewords from the header's codeword to the end of its plane page.
static xt_u32 rd_plane_codewords(const qlm_board_nand_type *cf, xt_u64 pba, xt_u8 ep_idx)
{
    const xt_u32 o = (xt_u32)(pba & cf->hw_mask_of);
    // Each offset holds two codewords. With num_of 4, offset 3 and the second half as start, 1 is
    // left.
    return (cf->num_of - o) * 2 - ep_idx;
}

static bool rd_multi_level(const qlm_board_nand_type *cf)
{
    return cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5;
}

// Fills the sensing fields of a read of ecc_num codewords. The slot's qid must be set before,
// since it decides on the suspend flag, and the step is written last because several rules below
// can still change it.
void rd_set_general_options(rvn_controller *ccp, rvn_app_cmd_new *slot, xt_u64 pba, xt_u8 ep_idx, xt_32 ecc_num)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 E = ecc_num > 0 ? (xt_u32)ecc_num : 0;
    const xt_u32 R = rd_plane_codewords(cf, pba, ep_idx);
    const bool fits = R >= E && E <= 4;
    // Four codewords that start in a second half touch three offsets (1 + 2 + 1) and are never
    // snap read.
    const bool second_half_four = E == 4 && ep_idx == 1;

    xt_u32 v = 0;
    const xt_u8 S = can_do_snap_read(fmp, pba, &v);
    const xt_u8 owl = rd_multi_level(cf) && !S ? 1 : 0;
    const xt_u8 ptype = rd_cmd_page_type(cf, rd_page_type(bcp, addr_page(&bcp->geo, pba)));
    xt_u8 N = 0;
    if (cf->nand_type != 3) {
        N = S && fits && !second_half_four ? 1 : 0;
    } else if (S) {
        const xt_u32 o = (xt_u32)(pba & cf->hw_mask_of);
        const xt_u32 plane = (xt_u32)((pba >> cf->hw_off_pl) & cf->hw_mask_pl);
        // Type 3 may also run over into the next plane if it starts at the last offset. With
        // num_of 4, offset 3 and four codewords only 2 fit, yet the mark stays as long as another
        // plane follows.
        N = (fits && !second_half_four) ||
                    (!fits && E <= 4 && !second_half_four && o == (xt_u32)cf->num_of - 1 && plane + 1 < cf->num_hw_pl)
                ? 1
                : 0;
    }
    const bool r = v == 1 && E <= 4 && !second_half_four;
    xt_u32 seq = 0;
    if (N == 1 || v == 1) {
        seq = rd_sequential(ccp, pba);
        if (seq)
            N = 0;
    } else {
        N = 0;
    }
    slot->app_ctrl.read.sub.seq_read = seq;
    // Without seq_read_eh a sequential read of up to four codewords drops its step.
    if (!cf->seq_read_eh && seq && r)
        v = 0;
    const xt_u32 q = slot->app_ctrl.qid;
    // This follows S and not N, so a read that lost its snap mark through length or sequence can
    // still suspend a program.
    slot->rw.extctr.extctr_rd.susp = (q == QLM_HWQ_INTERNAL_READ || q == QLM_HWQ_S6_READ) ? 0 : S;
    if (N == 1) {
        // Counted by every reading thread (the mover's readers side by side).
        __atomic_fetch_add(&fmp->log_snap_rd_count, 1, __ATOMIC_RELAXED);
        if (cf->nand_type == 5 && v == 0)
            v = open_block_set_vt(ccp, pba);
    }
    slot->rw.extctr.extctr_rd.snaprd = N;
    slot->rw.extctr.extctr_rd.owl = owl;
    slot->rw.extctr.extctr_rd.page_type = ptype;
    rd_write_step(slot, v);
}

// Variant for n codewords that takes the start half from the slot, so epa and qid must be filled
// in beforehand.
void rd_set_hot_options(rvn_controller *ccp, rvn_app_cmd_new *slot, xt_u64 pba, xt_u32 n)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    extctr_rd_msg *x = &slot->rw.extctr.extctr_rd;
    const xt_u32 R = rd_plane_codewords(cf, pba, (xt_u8)slot->rw.slba.slba_rd.epa);
    xt_u32 S = 0, v = 0;

    // A heavily read block goes straight to step 1 with the other options off. As snaprd and v
    // stay 0, none of the rules below changes that step.
    if (ccp->adaptive_read && get_default_rd_thd(fmp, pba)) {
        rd_write_step(slot, 1);
        slot->app_ctrl.read.retry_Vt = 1;
        x->snaprd = 0;
        x->susp = 0;
        x->owl = 0;
        x->page_type = 0;
    } else {
        S = can_do_snap_read(fmp, pba, &v);
        x->snaprd = S;
        x->susp = S;
        if (rd_multi_level(cf)) {
            x->owl = S ? 0 : 1;
            x->page_type = rd_cmd_page_type(cf, rd_page_type(bcp, addr_page(&bcp->geo, pba)));
        }
        rd_write_step(slot, v);
    }
    // Type 3 is left out here and loses the mark only at the end, so a long read still goes
    // through the sequence check first.
    if (cf->nand_type != 3 && R < n)
        x->snaprd = 0;
    xt_u32 seq = 0;
    if (x->snaprd || v == 1) {
        seq = rd_sequential(ccp, pba);
        if (seq)
            x->snaprd = 0;
    }
    slot->app_ctrl.read.sub.seq_read = seq;
    if (!cf->seq_read_eh && seq)
        rd_write_step(slot, 0);
    const xt_u32 q = slot->app_ctrl.qid;
    if (q == QLM_HWQ_INTERNAL_READ || q == QLM_HWQ_S6_READ)
        x->susp = 0;
    if (cf->nand_type == 5 && x->snaprd && v == 0)
        rd_write_step(slot, open_block_set_vt(ccp, pba));
    if (R < n)
        x->snaprd = 0;
}
