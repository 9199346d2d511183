// Boot-page locator: die screen, bisection of the head die, image reads and
// analysis, next write position and the end-of-ring check.
#include "bpage_locator.h"

#include <cstring>
#include <initializer_list>

#include "checkpoint.h"
#include "cp_writer.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm.h"
#include "read.h"
#include "rvn_controller.h"

namespace {
constexpr xt_u32 kPieceUnits = 8;          // 4 KiB units of one image read
constexpr xt_u32 kPieceBytes = 32 * 1024;
constexpr xt_u32 kMaxProbes = 32;

rvn_controller *C(const pf_protection_mgr *pmp) { return pmp->ccp; }
xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
xt_u32 ring_dies(const pf_protection_mgr *pmp)
{
    const xt_u32 n = C(pmp)->sw_cfg.boot_page_die_num;
    return n ? n : 1;
}
xt_u32 slot_pages(const pf_protection_mgr *pmp) { return C(pmp)->sw_cfg.boot_page_num; }
xt_u64 mirror_of(const pf_protection_mgr *pmp, xt_u64 pba) { return pba + (1ull << C(pmp)->cf.sw_off_ch); }
xt_u64 pages(const pf_protection_mgr *pmp, xt_u32 n) { return (xt_u64)n << C(pmp)->cf.sw_off_pg; }

bool failed(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_RD_ERR_BITS) != 0; }
bool erased(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_RD_ERASED_BIT) != 0; }
bool not_issued(const rvn_cmpl_ctx &c) { return c.cmd_id == RD_DIRECT_NOT_ISSUED || c.cmd_id == RD_DIRECT_REFUSED; }

// A read the engine did not take has no result: it counts as failed and not
// erased, so a missing read is never taken for a programmed page, a readable
// header or an empty block.
void mark_unread(rvn_cmpl_ctx *c)
{
    if (c->cmd_id == RD_DIRECT_NOT_ISSUED || c->cmd_id == RD_DIRECT_REFUSED) c->cmpl_status.val = PF_RD_ERR_BITS;
}

xt_u8 die_class(const rvn_cmpl_ctx *r)
{
    if (erased(r[0]) && erased(r[1])) return DIE_EMPTY;
    if (erased(r[2]) && erased(r[3])) return DIE_PARTLY;
    return DIE_FULL;
}

// Head of a ring of n blocks written in ring order with the block after the
// head erased ahead: entry 0 partly written is the head; entry 0 full: the
// first entry that is not full, or the full one before an empty one; entry 0
// empty (the ring wrapped): the highest entry that is not empty.
constexpr xt_u32 RING_ALL_FULL = 0xFFFFFFFEu;
constexpr xt_u32 RING_ALL_EMPTY = 0xFFFFFFFFu;
xt_u32 ring_head(const xt_u8 *st, xt_u32 n)
{
    if (st[0] == DIE_PARTLY) return 0;
    if (st[0] == DIE_FULL) {
        for (xt_u32 i = 1; i < n; i++)
            if (st[i] != DIE_FULL) return st[i] == DIE_PARTLY ? i : i - 1;
        return RING_ALL_FULL;
    }
    for (xt_u32 i = n; i-- > 0;)
        if (st[i] != DIE_EMPTY) return i;
    return RING_ALL_EMPTY;
}

// Address of the piece after the k-th (from 0) of a page write at a. A
// type-5 page write covers both plane halves of its physical die, the second
// half under the remap-die bit: the second piece lies there, and every later
// one a position further on.
xt_u64 next_piece(const pf_protection_mgr *pmp, xt_u64 a, xt_u32 k)
{
    const qlm_board_nand_type &cf = C(pmp)->cf;
    if (cf.nand_type != 5) return a + kPieceUnits;
    const xt_u64 remap = cf.sw_mask_remap_die << cf.sw_off_remap_die;
    if (k == 0) return a | remap;
    return (a & ~remap) + (1ull << cf.sw_off_ch);
}

xt_u32 image_pieces(const pf_protection_mgr *pmp) { return C(pmp)->sw_cfg.boot_page_size / kPieceBytes; }
xt_u32 page_writes(const pf_protection_mgr *pmp)
{
    return C(pmp)->sw_cfg.boot_page_size / (C(pmp)->cf.blk0_page_data_unit * 4096);
}
}  // namespace

xt_u32 bpage_die(const pf_protection_mgr *pmp, xt_u64 pba)
{
    return (xt_u32)((pba >> C(pmp)->cf.sw_off_ce) & C(pmp)->sw_cfg.die_mask);
}

xt_u32 bpage_page(const pf_protection_mgr *pmp, xt_u64 pba)
{
    return (xt_u32)((pba >> C(pmp)->cf.sw_off_pg) & C(pmp)->cf.sw_mask_pg);
}

xt_u64 bpage_slot(const pf_protection_mgr *pmp, xt_u32 die, xt_u32 page)
{
    return ((xt_u64)die << C(pmp)->cf.sw_off_ce) | pages(pmp, page);
}

qlmError pf_read_cb(qlmError, void *, xt_u32) { return NO_ERROR; }

void bpage_ring_read(pf_protection_mgr *pmp, xt_u32 rec, xt_u64 pba, xt_u32 units, xt_u32 mode, xt_u32 off)
{
    rvn_cmpl_ctx *c = &pmp->cmpl_ctx[rec];
    memset(c, 0, sizeof(*c));
    c->ccp = C(pmp);
    c->sw_pba = pba;
    c->logic_pba = pba;
    c->cmd_id = direct_read_b17(C(pmp)->flash_mgr, get_bpage_buff(pmp, off), pba, units, mode, (xt_u16)rec,
                                pf_read_cb, CP_CHECKPOINT, c);
    mark_unread(c);
}

// ---------------------------------------------------------------------------
// Die screen
// ---------------------------------------------------------------------------

xt_u8 bpage_die_status_set(pf_protection_mgr *pmp)
{
    const xt_u32 n = ring_dies(pmp);
    const xt_u32 d = bpage_die(pmp, pmp->bpage_pba);
    const rvn_cmpl_ctx *r = pmp->cmpl_ctx;
    if (d < 4) pmp->die_status[d] = die_class(r);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "die %d status %08xh: fid 0 %d, sta %08xh; 1 %d , sta %08xh; 2 %d, sta %08xh; 3 %d , sta %08xh\n", d,
            d < 4 ? pmp->die_status[d] : 0, r[0].cmd_id, r[0].cmpl_status.val, r[1].cmd_id, r[1].cmpl_status.val,
            r[2].cmd_id, r[2].cmpl_status.val, r[3].cmd_id, r[3].cmpl_status.val);
    if (d + 1 < n) {
        pmp->bpage_pba += 1ull << C(pmp)->cf.sw_off_ce;
        return 2;
    }
    const xt_u8 *st = pmp->die_status;
    const xt_u32 h = ring_head(st, n);
    if (h == RING_ALL_FULL) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "die %d\n", n);
        FTL_ASSERT(C(pmp));
        return 0;
    }
    if (h == RING_ALL_EMPTY) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Can't find any valid boot page, all dies are empty (erased)!\n");
        pmp->bpage_pba = 0;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "next boot page pba %08x\n", 0);
        return 1;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "After screen all boot page dies, total die number %d\n", n);
    for (xt_u32 i = 0; i < n && i < 4; i++) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Die %d: status %d\n", i, st[i]);
    pmp->cp_active_die = (xt_u16)h;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Start scan boot page at die %d\n", h);
    pmp->bpage_pba = bpage_slot(pmp, h, cp_ring_pages(C(pmp)) - slot_pages(pmp));
    pmp->last_bpage_pba = bpage_slot(pmp, h, 0);
    return 4;
}

// ---------------------------------------------------------------------------
// Bisection of the head die
// ---------------------------------------------------------------------------

void last_cp_pba_screen(pf_protection_mgr *pmp)
{
    pmp->buf = pmp->bpage;
    const xt_u64 S = pmp->last_bpage_pba, E = pmp->bpage_pba;
    const xt_u32 D = bpage_page(pmp, E) - bpage_page(pmp, S);
    const xt_u32 bp = slot_pages(pmp);
    const xt_u32 q = (D / 32) / bp;
    const xt_u32 gap = 32 * bp * q < D ? q + 1 : q;
    const xt_u64 step = pages(pmp, (gap ? gap : 1) * bp);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s st_pba %llxh page (%d), last_pba %llxh page (%d), gap %d, cp pg num %d,  del pba %llxh\n",
            __func__, (unsigned long long)S, bpage_page(pmp, S), (unsigned long long)E, bpage_page(pmp, E), gap, bp,
            (unsigned long long)step);
    if (E < S) {
        FTL_ASSERT(C(pmp));
        return;
    }
    xt_u64 a = S;
    for (xt_u32 k = 0; k < kMaxProbes; k++) {
        // Probe k reads channel pair k mod 8 of the slot.
        const xt_u64 p = a + ((xt_u64)(2 * (k % 8)) << C(pmp)->cf.sw_off_ch);
        bpage_ring_read(pmp, 2 * k, p, 1, RAID_BYPASS_SCAN, 0);
        bpage_ring_read(pmp, 2 * k + 1, mirror_of(pmp, p), 1, RAID_BYPASS_SCAN, 0);
        pmp->cmpl_ctx[2 * k].logic_pba = a;
        pmp->cmpl_ctx[2 * k + 1].logic_pba = mirror_of(pmp, a);
        rvn_log(dev(pmp), RVN_PF, PL_LOG, "%s ck scan i %d, index %d,  pba0 %llxh\n", __func__, k, 2 * k,
                (unsigned long long)p);
        if (a + step <= E) {
            a += step;
        } else if (a != E) {
            a = E;
        } else {
            if (k + 1 < kMaxProbes) {
                for (xt_u32 j : {2 * k + 2, 2 * k + 3}) {
                    pmp->cmpl_ctx[j].cmd_id = PF_NO_READ;
                    pmp->cmpl_ctx[j].logic_pba = ~0ull;
                }
            }
            return;
        }
    }
}

xt_u8 parse_cp_pba_screen(pf_protection_mgr *pmp)
{
    const rvn_cmpl_ctx *c = pmp->cmpl_ctx;
    for (xt_u32 k = 0; k < kMaxProbes; k++) {
        const rvn_cmpl_ctx &a = c[2 * k], &b = c[2 * k + 1];
        if (a.cmd_id == PF_NO_READ) break;
        if (failed(a) || failed(b))
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s i %d index %d pba %llxh,mirror pba %llxh, read status %xh, %xh\n",
                    __func__, k, 2 * k, (unsigned long long)a.logic_pba, (unsigned long long)b.logic_pba,
                    a.cmpl_status.val, b.cmpl_status.val);
        if (!(erased(a) && erased(b))) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s erase page i %d pba %llxh\n", __func__, k,
                (unsigned long long)a.logic_pba);
        if (k == 0) return 1;
        pmp->last_bpage_pba = c[2 * (k - 1)].logic_pba;
        if (bpage_page(pmp, a.logic_pba) < slot_pages(pmp)) {
            FTL_ASSERT(C(pmp));
            return 0;
        }
        pmp->cp_first_erase_pba = a.logic_pba;
        pmp->bpage_pba = a.logic_pba - pages(pmp, slot_pages(pmp));
        return pmp->bpage_pba == pmp->last_bpage_pba ? 0 : 2;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Image reads and analysis
// ---------------------------------------------------------------------------

void cp_bpage_load(pf_protection_mgr *pmp, xt_u8 header_only)
{
    pmp->buf = pmp->bpage;
    pmp->buf_offset = 0;
    if (header_only) {
        bpage_ring_read(pmp, 0, pmp->bpage_pba, 1, RAID_BYPASS_SCAN, 0);
        bpage_ring_read(pmp, 1, mirror_of(pmp, pmp->bpage_pba), 1, RAID_BYPASS_SCAN, 4096);
        return;
    }
    // The image's page writes in ring order, each read as pieces of 32 KiB.
    const xt_u32 per_write = C(pmp)->cf.blk0_page_data_unit / kPieceUnits;
    xt_u64 p = pmp->bpage_pba;
    xt_u32 piece = 0;
    for (xt_u32 w = 0; w < page_writes(pmp); w++) {
        xt_u64 a = p;
        for (xt_u32 k = 0; k < per_write && piece < PF_CMPL_CTX_NUM; a = next_piece(pmp, a, k), k++, piece++) {
            if (!pmp->cp_prime_read) {
                if (pmp->cmpl_ctx[piece].cmd_id != PF_NO_READ) continue;
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "boot page primary copy has read eor, try mirror pba %xh!\n",
                        (xt_u32)a);
            }
            bpage_ring_read(pmp, piece, a, kPieceUnits, RAID_BYPASS, piece * kPieceBytes);
        }
        p = cp_ring_next(C(pmp), p);
    }
}

namespace {
// The walk back from page 0 of a die goes on at the last slot of the die
// before it in ring order (4 with bpage_pba there), and over its empty slots
// to its last written image, unless that die holds nothing or is the head
// die again (the walk has gone round the ring). A walk that ends there
// without a loadable image has nothing to load: 1 when it met no image at
// all (a blank card), 6 when it skipped images, so that the drive stops with
// its data instead of being formatted anew.
xt_u8 previous_die(pf_protection_mgr *pmp, const char *msg)
{
    const xt_u32 n = ring_dies(pmp);
    const xt_u32 d = bpage_die(pmp, pmp->bpage_pba);
    const xt_u32 prev = d ? d - 1 : n - 1;
    if (prev < 4 && prev != pmp->cp_active_die && pmp->die_status[prev] != DIE_EMPTY) {
        pmp->bpage_pba = bpage_slot(pmp, prev, cp_ring_pages(C(pmp)) - slot_pages(pmp));
        return BPAGE_READ_AGAIN;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s", msg);
    if (pmp->cp_error_copy) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "no loadable boot page, %d damaged images on the ring: card kept, not formatted\n",
                pmp->cp_error_copy);
        rvn_note_start_fault(C(pmp), "no checkpoint loads: %d images on the ring are damaged in both copies",
                             pmp->cp_error_copy);
        return BPAGE_FAILURE;
    }
    bpage_find_next_cp_pba(pmp);
    return BPAGE_DONE;
}

// The image at bpage_pba is lost in both copies: counted, and the walk goes
// on with the image before it.
xt_u8 skip_damaged_image(pf_protection_mgr *pmp)
{
    pmp->cp_error_copy++;
    pmp->bpage_found = 0;
    if (bpage_page(pmp, pmp->bpage_pba) != 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "boot page eor at page %d, pba %08xh\n", bpage_page(pmp, pmp->bpage_pba),
                (xt_u32)pmp->bpage_pba);
        pmp->bpage_pba -= pages(pmp, slot_pages(pmp));
        return BPAGE_READ_AGAIN;
    }
    return previous_die(pmp, "1. Can't find any valid boot page!\n");
}

xt_u8 header_phase(pf_protection_mgr *pmp)
{
    rvn_cmpl_ctx *r = pmp->cmpl_ctx;
    const bool head_die = bpage_die(pmp, pmp->bpage_pba) == pmp->cp_active_die;
    // A read the engine did not take says nothing about the page: only reads
    // that reached the media tell a torn header.
    const bool issued = !not_issued(r[0]) && !not_issued(r[1]);
    const bool readable = !failed(r[0]) || !failed(r[1]);
    const bool programmed = readable || (issued && !(erased(r[0]) && erased(r[1])));
    if (pmp->bpage_pba == pmp->cp_first_erase_pba && programmed) {
        // A programmed header (readable, or torn by the power loss) in the
        // slot the search took for the first empty one: an image cut by a
        // power loss before the probed position. The slot is used; the first
        // empty one is further on (images may follow the cut one), and the
        // walk back from it meets the cut image as a damaged one.
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "boot page header in probed erase slot pba %08xh, image cut\n",
                (xt_u32)pmp->bpage_pba);
        // In the die's last slot the cut image ends the die: no slot of the
        // head die is empty, and the walk stays on the ring (the address one
        // slot further lies in the next superblock, the power-fail backup
        // area).
        if (bpage_page(pmp, pmp->cp_first_erase_pba) + 2 * slot_pages(pmp) <= cp_ring_pages(C(pmp))) {
            pmp->cp_first_erase_pba += pages(pmp, slot_pages(pmp));
            pmp->bpage_pba = pmp->cp_first_erase_pba;
        } else {
            pmp->cp_first_erase_pba = PF_ALL_ONES32;
        }
        return BPAGE_READ_AGAIN;
    }
    if (!failed(r[0]) || !failed(r[1])) {
        if (failed(r[0])) bp_mem_cpy(pmp, get_bpage_buff(pmp, 4096), 0, 4096, 1);
        if (head_die && pmp->cp_last_data_pba == PF_ALL_ONES32) {
            pmp->cp_last_data_pba = pmp->bpage_pba;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found last data pba %08xh\n", (xt_u32)pmp->bpage_pba);
        }
        pmp->bpage_found = 1;
        pmp->cp_prime_read = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "found boot page at pba %08x\n", (xt_u32)pmp->bpage_pba);
        return BPAGE_READ_AGAIN;
    }
    if (erased(r[0]) && erased(r[1])) {
        if (head_die) pmp->cp_first_erase_pba = pmp->bpage_pba;
        if (bpage_page(pmp, pmp->bpage_pba) != 0) {
            pmp->bpage_pba -= pages(pmp, slot_pages(pmp));
            return BPAGE_READ_AGAIN;
        }
        return previous_die(pmp, "3 Can't find any valid boot page!\n");
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, (r[0].cmpl_status.val & PF_RD_ERR_BITS) == 4 &&
                                              (r[1].cmpl_status.val & PF_RD_ERR_BITS) == 4
                                          ? "boot page hit crc err\n"
                                          : "boot page hit ecc er\n");
    if (!issued) {
        rvn_log(dev(pmp), RVN_BLK, PL_ERR, "boot page load fll\n");
        FTL_ASSERT(C(pmp));
        return BPAGE_FAILURE;
    }
    // Programmed but unreadable in both copies: a header torn by a power loss
    // during its write, or damaged. Its image is lost; the walk goes on with
    // the image before it, and the slot stays used.
    rvn_log(dev(pmp), RVN_PF, PL_ERR, "boot page header unreadable in both copies at pba %08xh, image skipped\n",
            (xt_u32)pmp->bpage_pba);
    if (head_die && pmp->cp_last_data_pba == PF_ALL_ONES32) pmp->cp_last_data_pba = pmp->bpage_pba;
    return skip_damaged_image(pmp);
}

xt_u8 image_phase(pf_protection_mgr *pmp)
{
    const xt_u32 n = image_pieces(pmp) < PF_CMPL_CTX_NUM ? image_pieces(pmp) : PF_CMPL_CTX_NUM;
    rvn_cmpl_ctx *r = pmp->cmpl_ctx;
    const bool from_mirror = !pmp->cp_prime_read;
    bool any = false;
    for (xt_u32 i = 0; i < n; i++) {
        if (failed(r[i])) {
            any = true;
            if (pmp->cp_prime_read)
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "++++++boot page read eor i %d value %x erase page %d, pba %08x\n", i,
                        r[i].cmpl_status.val, erased(r[i]) ? 1 : 0, (xt_u32)r[i].sw_pba);
            r[i].cmd_id = PF_NO_READ;
        }
    }
    if (pmp->cp_prime_read) {
        if (any) {
            pmp->cp_prime_read = 0;
            pmp->bpage_pba = mirror_of(pmp, pmp->bpage_pba);
            return BPAGE_READ_AGAIN;
        }
    } else {
        pmp->cp_prime_read = 1;
        pmp->bpage_pba -= 1ull << C(pmp)->cf.sw_off_ch;
        if (any) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found boot page eor at both of copies pba %08x\n", (xt_u32)pmp->bpage_pba);
            return skip_damaged_image(pmp);
        }
    }
    const xt_u64 loaded = pmp->bpage_pba;
    switch (cp_load(pmp)) {
    // An image that does not end with its header's CRC although every piece
    // read (cut by a power loss and its erased pages padded by a later start,
    // or damaged), and one whose tables do not hold, are damaged images: the
    // mirror copy, then the image before it.
    case BT_LOAD_CRC32_MISMATCH:
    case CP_LOAD_TABLES_DAMAGED:
        if (from_mirror) return skip_damaged_image(pmp);
        // The whole image again from its mirror copy.
        for (xt_u32 i = 0; i < n; i++) r[i].cmd_id = PF_NO_READ;
        pmp->cp_prime_read = 0;
        pmp->bpage_pba = mirror_of(pmp, pmp->bpage_pba);
        return BPAGE_READ_AGAIN;
    case BT_LOAD_MULTISTREAM_MISMATCH: return BPAGE_FAILURE;
    case BT_LOAD_VERSION_MISMATCH: return BPAGE_CLEAN_START;
    case BT_LOAD_VERSION_INCOMPATIBLE: return BPAGE_VERSION_NEWER;
    default: break;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "2. Load boot page for die %d, pba %08x\n", bpage_die(pmp, loaded), (xt_u32)loaded);
    bpage_find_next_cp_pba(pmp);
    if (pmp->cp_active_die == CP_NO_ACTIVE_DIE) FTL_ASSERT(C(pmp));
    if (pmp->cp_first_erase_pba != PF_ALL_ONES32 &&
        bpage_page(pmp, loaded) + slot_pages(pmp) != bpage_page(pmp, pmp->bpage_pba))
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "0 Detect power loss\n");
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "update bpage pba to %xh.\n", (xt_u32)pmp->bpage_pba);
    return BPAGE_DONE;
}
}  // namespace

xt_u8 bpage_analyzer(pf_protection_mgr *pmp)
{
    if ((xt_u32)qlm_atomic_read(&C(pmp)->assert_pt) == ASSERT_LOC_PAGE_LOAD_2)
        ftl_assert_pt(C(pmp), RVN_PF, ASSERT_LOC_PAGE_LOAD_2);
    return pmp->bpage_found ? image_phase(pmp) : header_phase(pmp);
}

void bpage_find_next_cp_pba(pf_protection_mgr *pmp)
{
    const xt_u32 n = ring_dies(pmp);
    const xt_u32 h = pmp->cp_active_die == CP_NO_ACTIVE_DIE ? 0 : pmp->cp_active_die;
    if (pmp->cp_first_erase_pba == PF_ALL_ONES32) {
        const xt_u32 next = (h + 1) % n;
        pmp->bpage_pba = bpage_slot(pmp, next, 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "1.1 next boot page pba %08x\n", (xt_u32)pmp->bpage_pba);
        if (h < 4 && next < 4 && (pmp->die_status[h] != DIE_FULL || pmp->die_status[next] != DIE_EMPTY)) {
            const xt_u8 *s = pmp->die_status;
            rvn_log(dev(pmp), RVN_PF, PL_ERR, "active die %d status[%d %d %d %d]\n", h, s[0], s[1], s[2], s[3]);
            FTL_ASSERT(C(pmp));
        }
        return;
    }
    // An image loaded from an older die than the head die (the head die's
    // images damaged) may lie in the block after the head die.
    const bool loaded_on_head = bpage_die(pmp, pmp->bpage_pba) == h;
    const xt_u64 newest = pmp->cp_first_erase_pba - pages(pmp, slot_pages(pmp));
    pmp->bpage_pba = newest;
    for (xt_u32 i = 0; i < page_writes(pmp); i++) pmp->bpage_pba = cp_bpage_pba_update(pmp, 1);
    // The ring left the middle of the head die before the power loss: the
    // erase of the next die's block issued then may not have run, or been
    // cut half way, and the ring would come to programmed pages there. That
    // block holds only images older than the head die's, so it is erased
    // again, unless it may hold the image the start loaded.
    if (n > 1 && loaded_on_head && bpage_page(pmp, newest) > cp_ring_pages(C(pmp)) / 2) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "erase ahead again after die %d\n", bpage_die(pmp, newest));
        cp_ring_erase_ahead(C(pmp), bpage_die(pmp, newest));
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "1.0 next boot page pba %08x\n", (xt_u32)pmp->bpage_pba);
}

// ---------------------------------------------------------------------------
// End-of-ring check
// ---------------------------------------------------------------------------

void cp_bpage_eor_check_read(pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u32 g = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    const xt_u64 page = pmp->cp_last_data_pba + pages(pmp, pmp->padding_page);
    for (xt_u32 i = 0; i < g && i < PF_CMPL_CTX_NUM; i++)
        bpage_ring_read(pmp, i, page + ((xt_u64)i << cf->sw_off_ch), 1, RAID_BYPASS, i * 4096);
}

void cp_bpage_eor_check_padding(pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u32 g = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    const xt_u8 slc = cf->nand_type == 3 || cf->nand_type == 5;
    for (xt_u32 i = 0; i < g && i < PF_CMPL_CTX_NUM; i++) {
        if (!erased(pmp->cmpl_ctx[i])) continue;
        const xt_u64 pba = pmp->cmpl_ctx[i].sw_pba;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Detect erase eor in boot page, and padding pba %08x,\n", (xt_u32)pba);
        pf_direct_write_submit(pmp, reinterpret_cast<xt_u32 *>(pmp->bpage), nullptr, 0xFFFFFFFF, pba, 0, 0, 7, 0, slc,
                               C(pmp), direct_wr_cmpl_cb);
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Boot page pba %xh, pf_flag %d\n",
            (xt_u32)(pmp->cp_last_data_pba + pages(pmp, pmp->padding_page)), 0);
    pmp->padding_page++;
}

// ---------------------------------------------------------------------------
// NAND-log die screen
// ---------------------------------------------------------------------------

void log_die_status_screen(pf_protection_mgr *pmp)
{
    pmp->buf = pmp->bpage;
    pmp->log_pba = pmp->log_pba_table[pmp->log_die_ind];
    const xt_u64 reads[2] = {pmp->log_pba, pmp->log_pba + pages(pmp, cp_ring_pages(C(pmp)) - 1)};
    for (xt_u32 i = 0; i < 2; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
        memset(c, 0, sizeof(*c));
        c->ccp = C(pmp);
        c->sw_pba = c->logic_pba = reads[i];
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "screen pba %08xh\n", (xt_u32)reads[i]);
        c->cmd_id = direct_read_new(C(pmp)->flash_mgr, get_bpage_buff(pmp, i * 4096), reads[i], 1, RAID_BYPASS_SCAN,
                                    (xt_u16)i, pf_read_cb, CP_CHECKPOINT, c, nullptr, 0);
        mark_unread(c);
    }
}

xt_u8 log_die_status_set(pf_protection_mgr *pmp)
{
    const rvn_cmpl_ctx *r = pmp->cmpl_ctx;
    const xt_u32 n = pmp->log_die_table_size < 256 ? pmp->log_die_table_size : 256;
    const xt_u8 st = erased(r[0]) ? DIE_EMPTY : erased(r[1]) ? DIE_PARTLY : DIE_FULL;
    if (pmp->log_die_ind < 256) pmp->log_die_status[pmp->log_die_ind] = st;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "pmp->log_slow_fast_flag %d, pmp->log_die_ind %d, pba %08x, status %d, table size %d\n",
            pmp->log_slow_fast_flag, pmp->log_die_ind, (xt_u32)pmp->log_pba, st, pmp->log_die_table_size);
    pmp->log_die_ind++;
    if (pmp->log_die_ind < n) {
        pmp->log_pba = pmp->log_pba_table[pmp->log_die_ind];
        return 0;
    }
    const xt_u32 e = ring_head(pmp->log_die_status, n);
    if (e == RING_ALL_FULL) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "index %d table_size %d\n", n, pmp->log_die_table_size);
        FTL_ASSERT(C(pmp));
        return 0;
    }
    if (e == RING_ALL_EMPTY) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Can't find any valid log page, all dies are empty (erased)!\n");
        pmp->log_slow_fast_pba[pmp->log_slow_fast_flag & 1] = pmp->log_pba_table[0];
        return 3;
    }
    for (xt_u32 i = 0; i < n; i++) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Die %d: status %d\n", i, pmp->log_die_status[i]);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Start scan log page at ind %d with pba %xh\n", e, pmp->log_pba_table[e]);
    pmp->log_slow_fast_pba[pmp->log_slow_fast_flag & 1] = pmp->log_pba_table[e];
    pmp->log_block_ind = (xt_u16)e;
    return 1;
}
