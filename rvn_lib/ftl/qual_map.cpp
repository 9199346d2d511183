/*
 * Answers two diagnostic log pages: 0xc6 gives code, pe and poh for the planes of each die of a
 * hardware block, 0xc4 gives error histograms per page and die. The 0xc6 values are worked out on
 * request from the block manager's tables and the bad-block hash. The histograms live in a
 * three-level page table that the start trigger builds, qual_err_cnt_accum counts into and the end
 * trigger frees. Lookups go through get_qual_map_pt, which answers null without a map, so counting
 * and reading need no check of the flag. The rvn_log_page functions build the pages in a kernel
 * buffer and copy them to the user.
 */
#include "qual_map.h"

#include <cstring>

#include "address.h"
#include "block.h"
#include "die_remap.h"
#include "grown_bad.h"
#include "health.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

// A page of the map: the root and second-level pages hold pointers, a leaf
// holds eight entries. Every page is 4 KiB so that no large contiguous
// allocation is needed.
struct qual_leaf {
    qual_entry e[QUAL_ENTRIES_PER_LEAF];
};
struct qual_l2 {
    qual_leaf *leaf[QUAL_PTRS_PER_PAGE];
};
struct qual_map {
    qual_l2 *l2[QUAL_PTRS_PER_PAGE];
};
// The map pages are allocated as QLM_PAGE_SIZE bytes and cast to these types, so a change to
// qual_entry or a fan-out must keep the sizes equal.
static_assert(sizeof(qual_leaf) == QLM_PAGE_SIZE);
static_assert(sizeof(qual_l2) == QLM_PAGE_SIZE);
static_assert(sizeof(qual_map) == QLM_PAGE_SIZE);

namespace {

constexpr xt_u32 REG_NAND_CTRL = 0x101000;
constexpr xt_u32 QUAL_REPORT_BIT = 7;
constexpr xt_u32 ENTRIES_PER_L2 = QUAL_PTRS_PER_PAGE * QUAL_ENTRIES_PER_LEAF;
// Kept as an unsigned word because the page handlers return xt_u32.
constexpr xt_u32 ERR_NOMEM = (xt_u32)-12;
// Media codes.
constexpr xt_u8 CODE_STREAM0 = 0, CODE_OTHER_STREAM = 1, CODE_SYSTEM = 2, CODE_RECYCLED = 3, CODE_FREE = 4,
                CODE_VIRGIN = 5, CODE_BAD = 6, CODE_OTHER = 15;

// Without a block control the count is 0, and get_qual_map_pt then refuses every index.
xt_u32 dies_of(const rvn_controller *ccp) { return ccp->blk_ctrl ? ccp->blk_ctrl->geo.num_blk_entrity : 0; }

// Second-level pages a map of D dies needs (D x 128 entries, 4096 a page).
xt_u32 l2_pages(xt_u32 dies) { return (dies * QUAL_PAGES_PER_DIE + ENTRIES_PER_L2 - 1) / ENTRIES_PER_L2; }

// The page is read while the drive runs: a hand-out sets a superblock's
// stream before it publishes the status (with release), so both are taken
// after the status is loaded with acquire.
xt_u8 good_plane_code(const BLOCK_PARAM &b)
{
    const xt_u8 st = __atomic_load_n(&b.status, __ATOMIC_ACQUIRE);
    switch (st) {
    case BS_FREE_BLOCK: return CODE_VIRGIN;
    case BS_FREE_BLOCK_ERASED: return CODE_FREE;
    case BS_RECYCLED_BLOCK: return CODE_RECYCLED;
    case BS_SYSTEM_BLOCK: return CODE_SYSTEM;
    case BS_SEALED_BLOCK_TO_BE:
    case BS_PF_SEALED_USER_BLOCK:
    case BS_DEALLOCATED_BLOCK:
    case BS_WL_HOT_CANDIDATE:
    case BS_WL_COLD_CANDIDATE: return CODE_OTHER;
    // Statuses not named above and below BS_GROWN_DEFECT are told apart by stream alone.
    default: return st >= BS_GROWN_DEFECT ? CODE_OTHER : (b.stream == 0 ? CODE_STREAM0 : CODE_OTHER_STREAM);
    }
}

// Plane values of one die: code, pe and poh for each hardware plane.
struct plane_vals {
    xt_u8 code[MEDIA_ENTRY_PLANES];
    xt_u16 pe[MEDIA_ENTRY_PLANES];
    xt_u16 poh[MEDIA_ENTRY_PLANES];
};

// Values of a plane that cannot take them from a superblock. A hash entry supplies wear, hours and
// a code of 6 plus its status. Without one, pe and poh stay at the zeros plane_values wrote, and
// logged_bad decides between CODE_BAD (the superblock's bitmaps marked the plane) and CODE_VIRGIN
// (the block belongs to no superblock).
void bad_plane_vals(block_ctrl *bcp, xt_u32 key, xt_u32 p, plane_vals &v, bool logged_bad, xt_u32 blk,
                    xt_u32 entity)
{
    const HASH_BLK_ENTRY *e = hash_blk_retrieve(bcp, key);
    if (e) {
        v.pe[p] = e->pec;
        v.poh[p] = e->poh;
        v.code[p] = (xt_u8)(CODE_BAD + e->blk_status);
        return;
    }
    const xt_u8 dev = bcp->ccp->rvn_devID;
    if (logged_bad) {
        rvn_log(dev, RVN_LOG, PL_DBG_0, "blk %d, entity %d bad plane %d:", (int)blk, (int)entity, (int)p);
        v.code[p] = CODE_BAD;
    } else {
        rvn_log(dev, RVN_LOG, PL_DBG_0,
                "blk %d, entity %d: good planes' nand log is invalid (in remap or donor talbes)\n", (int)blk,
                (int)entity);
        v.code[p] = CODE_VIRGIN;
    }
}

// Values of every hardware plane of die `entity` of hardware block blk.
void plane_values(block_ctrl *bcp, xt_u32 blk, xt_u32 entity, plane_vals &v)
{
    memset(&v, 0, sizeof(v));
    rvn_controller *ccp = bcp->ccp;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const qlm_board_nand_type &cf = ccp->cf;
    // Bounds the index into the arrays of plane_vals; planes the card does not have keep zeros.
    const xt_u32 planes = cf.num_hw_pl < MEDIA_ENTRY_PLANES ? cf.num_hw_pl : MEDIA_ENTRY_PLANES;
    // In fast cycle mode a block outside the cycled set is reported as virgin, with zero pe and
    // poh, without looking at the tables.
    if (ccp->param.fast_cycle_mode && !is_fast_cycle_block(bcp, (xt_u16)blk)) {
        for (xt_u32 p = 0; p < planes; p++) v.code[p] = CODE_VIRGIN;
        return;
    }
    for (xt_u32 t = 0; t < bm.numOfSuperBlock && t < cf.num_blk; t++) {
        if (bm.remapBlockList[0][t] != blk) continue;
        const xt_u64 pba_t = ((xt_u64)t << cf.sw_off_blk) | ((xt_u64)entity << cf.sw_off_ch);
        // The fblock row is indexed by the die position after die remapping, whereas the hash key
        // below is built from the address before it. Mixing the two would look up another die.
        const xt_u32 die = addr_phy_die_pos(&bcp->geo, get_remap(bcp, pba_t));
        unsigned long flags;
        linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
        // A copy of the bitmaps is taken under the lock, so the plane loop works on one consistent
        // byte and the logging and hash lookups run with the lock released.
        const PHYBLOCK byte = bm.fblock[t][die];
        linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
        const xt_u8 bad = byte.bad_bitmap | byte.gbb_bitmap;
        for (xt_u32 p = 0; p < planes; p++) {
            if ((bad >> p) & 1) {
                bad_plane_vals(bcp, hash_blk_key(bcp, pba_t, p), p, v, true, blk, entity);
            } else {
                // Wear is kept per superblock, so its good planes all report the same count.
                v.pe[p] = __atomic_load_n(&bm.blockTable[t].hotCount, __ATOMIC_RELAXED);
                // The counter is divided by 3600 before it is cut to 16 bits: 7200 is reported as
                // 2.
                v.poh[p] = (xt_u16)(__atomic_load_n(&bm.power_on_hours, __ATOMIC_RELAXED) / 3600);
                v.code[p] = good_plane_code(bm.blockTable[t]);
            }
        }
        return;
    }
    // No superblock uses the block, so there is no software address to build a key from; the key
    // comes from block, die and plane directly.
    for (xt_u32 p = 0; p < planes; p++) bad_plane_vals(bcp, hash_blk_key_phys(bcp, blk, entity, p), p, v, false, blk, entity);
}

bool die_fields_ok(const rvn_controller *ccp, xt_u32 lun, xt_u32 ce, xt_u32 chan)
{
    return lun < ccp->cf.num_lun && ce < ccp->cf.num_ce && chan < ccp->blk_ctrl->geo.num_ch_total;
}

// Packs a die's place: block or page 5, lun 1, ce 2, channel 3 give 0x00510203. The upper field
// has 12 bits, so higher bits of `hi` are shifted out.
xt_u32 location_word(xt_u32 hi, xt_u32 lun, xt_u32 ce, xt_u32 chan)
{
    return (hi << 20) | ((lun & 0xF) << 16) | ((ce & 0xFF) << 8) | (chan & 0xFF);
}

}  // namespace

// The fields are shifted and merged without masks, so a value too large for its field changes the
// next one. Callers check lun, ce and chan with die_fields_ok first.
xt_u64 get_log_pba(const rvn_controller *ccp, xt_u32 blk, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan)
{
    const qlm_board_nand_type &cf = ccp->cf;
    return ((xt_u64)blk << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg) | ((xt_u64)lun << cf.sw_off_lu) |
           ((xt_u64)ce << cf.sw_off_ce) | ((xt_u64)chan << cf.sw_off_ch);
}

void reg32_bit_set(handle h, xt_u32 reg, xt_u32 bit)
{
    // A shift by 32 or more is undefined in C++, so such a bit number leaves the register alone.
    if (bit < 32) qlm_reg_write(h, reg, qlm_reg_read(h, reg) | (1u << bit));
}

void reg32_bit_unset(handle h, xt_u32 reg, xt_u32 bit)
{
    if (bit < 32) qlm_reg_write(h, reg, qlm_reg_read(h, reg) & ~(1u << bit));
}

// ---- plane values ---------------------------------------------------------------

xt_u32 get_fblock_log(block_ctrl *bcp, xt_u32 block, xt_u32 entity, xt_u32 type, void *data, xt_u32 *length)
{
    if (length) *length = 0;
    if (!bcp || !bcp->ccp || !data || entity >= bcp->geo.num_blk_phy_entrity) return ERROR_INVALID_PARAM;
    if (type != QUAL_BLKSTAT_PE && type != QUAL_BLKSTAT_POH && type != QUAL_BLKSTAT_CODE) return ERROR_INVALID_PARAM;
    plane_vals v;
    plane_values(bcp, block, entity, v);
    xt_u8 *out = static_cast<xt_u8 *>(data);
    memset(out, 0, 8);
    if (type == QUAL_BLKSTAT_CODE) {
        // Two planes share a byte, the even one in the low half: code 3 on plane 0 and 6 on plane
        // 1 give 0x63.
        for (xt_u32 p = 0; p < MEDIA_ENTRY_PLANES; p++) out[p / 2] |= (xt_u8)((v.code[p] & 0xF) << (4 * (p % 2)));
        if (length) *length = 1;
    } else {
        memcpy(out, type == QUAL_BLKSTAT_PE ? v.pe : v.poh, 8);
        if (length) *length = 8;
    }
    return NO_ERROR;
}

// ---- qualification map --------------------------------------------------------

int _qual_map_page_init(xt_u32 nr_pages, void **store, int init_value)
{
    if (!store) return -12;
    for (xt_u32 i = 0; i < nr_pages; i++) {
        store[i] = qlm_malloc(QLM_PAGE_SIZE);
        if (!store[i]) {
            // Give back what this call got, newest first.
            while (i--) {
                qlm_mfree(store[i]);
                store[i] = nullptr;
            }
            return -12;
        }
        memset(store[i], init_value, QLM_PAGE_SIZE);
    }
    return 0;
}

void release_qual_map(qual_map *m)
{
    if (!m) return;
    for (qual_l2 *l2 : m->l2) {
        if (!l2) continue;
        // The leaf pointers are stored in the second-level page, so the leaves go before it.
        for (qual_leaf *leaf : l2->leaf) qlm_mfree(leaf);
        qlm_mfree(l2);
    }
    qlm_mfree(m);
}

qual_map *init_qual_map(rvn_controller *ccp)
{
    const xt_u32 d = dies_of(ccp);
    const xt_u32 n2 = l2_pages(d);
    rvn_log(ccp->rvn_devID, RVN_LOG, PL_DBG_0,
            "%s: qual map init: level 3 page %u, level 2 page: %u, nr ptr page inside one page %u\n", __func__, d * 16,
            n2, QUAL_PTRS_PER_PAGE);
    // The root is a single page and cannot point at more second-level pages than this.
    if (n2 > QUAL_PTRS_PER_PAGE) return nullptr;
    void *root = nullptr;
    if (_qual_map_page_init(1, &root, 0)) return nullptr;
    // Zeroed pages: a pointer not yet filled is null, so a partial map
    // releases like a whole one.
    qual_map *m = static_cast<qual_map *>(root);
    void **l2 = reinterpret_cast<void **>(m->l2);
    if (_qual_map_page_init(n2, l2, 0)) {
        release_qual_map(m);
        return nullptr;
    }
    for (xt_u32 i = 0; i < n2; i++) {
        // A second-level page gets its full set of leaves, 2 MiB, even if the last dies need
        // fewer. For 80 dies the log line below shows 5 MiB expected and 6 MiB allocated.
        if (_qual_map_page_init(QUAL_PTRS_PER_PAGE, reinterpret_cast<void **>(m->l2[i]->leaf), 0)) {
            release_qual_map(m);
            return nullptr;
        }
    }
    rvn_log(ccp->rvn_devID, RVN_LOG, PL_DBG_0, "Expected Qual mem: %d Byte alloced mem %d Byte\n", (int)(d * 65536),
            (int)(n2 * 2 * 1024 * 1024));
    return m;
}

qual_entry *get_qual_map_pt(const rvn_controller *ccp, qual_map *m, xt_u64 pba)
{
    if (!ccp || !m) return nullptr;
    const qlm_board_nand_type &cf = ccp->cf;
    // The superblock number is masked off, so the same page and die of different superblocks share
    // one entry.
    const xt_u64 in_sblock = pba & ((1ull << cf.sw_off_blk) - 1);
    const xt_u64 index = in_sblock >> cf.sw_off_ch;
    if (index >= (xt_u64)dies_of(ccp) * QUAL_PAGES_PER_DIE) return nullptr;
    // Index 5003, for example, lies in second-level page 1, leaf 625 % 512 = 113, entry 3.
    qual_l2 *l2 = m->l2[index / ENTRIES_PER_L2];
    if (!l2) return nullptr;
    qual_leaf *leaf = l2->leaf[(index / QUAL_ENTRIES_PER_LEAF) % QUAL_PTRS_PER_PAGE];
    return leaf ? &leaf->e[index % QUAL_ENTRIES_PER_LEAF] : nullptr;
}


void qual_error_cnt_trigger_start(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    // A start while the flag is not off changes nothing and just logs the flag.
    if (bcp->qual_err_cnt_flag == QUAL_OFF) {
        qual_map *m = init_qual_map(ccp);
        bcp->qual_err_cnt_flag = QUAL_BUILDING;
        // A map that could not be built stays absent; the flag and the
        // register bit stay set until the stop command resets both.
        bcp->qual_err_cnt_table = m;
        reg32_bit_set(ccp->dev_handle, REG_NAND_CTRL, QUAL_REPORT_BIT);
        // Set last, once the table pointer and the register bit are in place.
        if (m) bcp->qual_err_cnt_flag = QUAL_ON;
    }
    rvn_log(dev, RVN_LOG, PL_DBG_0, "%s: receive trigger signal to start nand qual test, flag : %d\n", __func__,
            (int)bcp->qual_err_cnt_flag);
}

void qual_error_cnt_trigger_end(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    // Also true after a start whose map could not be built: the table is null then, but flag and
    // register bit still need the reset.
    if (bcp->qual_err_cnt_table || bcp->qual_err_cnt_flag != QUAL_OFF) {
        if (bcp->qual_err_cnt_flag != QUAL_OFF) reg32_bit_unset(ccp->dev_handle, REG_NAND_CTRL, QUAL_REPORT_BIT);
        // Counting stops before the pages go: flag and pointer first.
        qual_map *m = bcp->qual_err_cnt_table;
        bcp->qual_err_cnt_flag = QUAL_OFF;
        bcp->qual_err_cnt_table = nullptr;
        if (m) {
            release_qual_map(m);
            rvn_log(dev, RVN_LOG, PL_DBG_0, "%s release qual mem successfully!\n", __func__);
        }
    }
    rvn_log(dev, RVN_LOG, PL_DBG_0, "%s: receive trigger signal to stop nand qual test, flag : %d\n", __func__,
            (int)bcp->qual_err_cnt_flag);
}

// Adds one to a histogram counter of the entry for this address. Without a map, or with a type or
// offset outside the two histograms, the event is dropped.
void qual_err_cnt_accum(xt_u8 dev, xt_u64 pba, xt_u32 type, xt_u32 offset)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    qual_entry *e = get_qual_map_pt(ccp, ccp->blk_ctrl->qual_err_cnt_table, pba);
    if (!e) return;
    if (type == 0 && offset < QUAL_HIST0_COUNTERS)
        e->hist0[offset]++;
    else if (type == 1 && offset < QUAL_HIST1_COUNTERS)
        e->hist1[offset]++;
}

// Copies the whole entry, its location word included, so callers write the location after this
// call. When there is no entry, `data` keeps what it held and the length is 0.
void qual_get_array(xt_u8 dev, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data, xt_u32 *ret_len)
{
    if (ret_len) *ret_len = 0;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !data) return;
    // A field beyond the card would spill into its neighbour in the PBA and
    // name another die: such a die has no entry.
    if (!die_fields_ok(ccp, lun, ce, chan)) return;
    const qual_entry *e =
        get_qual_map_pt(ccp, ccp->blk_ctrl->qual_err_cnt_table, get_log_pba(ccp, 0, page, lun, ce, chan));
    if (!e) return;
    memcpy(data, e, sizeof(*e));
    if (ret_len) *ret_len = sizeof(*e);
}

void qual_get_value(xt_u8 dev, xt_u32 val_type, xt_u32 blk, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data,
                    xt_u32 *ret_len)
{
    if (ret_len) *ret_len = 0;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !data || !die_fields_ok(ccp, lun, ce, chan)) return;
    // Block and page are 0 here because just the die position is wanted; the block number travels
    // separately as a hardware block.
    const xt_u32 entity = addr_phy_die_pos(&ccp->blk_ctrl->geo, get_log_pba(ccp, 0, 0, lun, ce, chan));
    get_fblock_log(ccp->blk_ctrl, blk, entity, val_type, data, ret_len);
}

// ---- pages ---------------------------------------------------------------------

xt_u32 media_page_sblock_bytes(const rvn_controller *ccp)
{
    // rvn_log_page_0xc6 takes the 0 as an invalid request.
    if (!ccp->blk_ctrl) return 0;
    return (xt_u32)ccp->cf.num_ce * ccp->cf.num_lun * ccp->blk_ctrl->geo.num_ch_total * sizeof(log_page_0xc6);
}

// `lp` must hold media_page_sblock_bytes. The channel runs fastest, then lun, then ce: with 2 luns
// and 8 channels, ce 1, lun 0, channel 3 is entry (1 x 2 + 0) x 8 + 3 = 19.
void get_log_page_0xc6(xt_u8 dev, void *lp, xt_u32 blk)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !lp) return;
    log_page_0xc6 *e = static_cast<log_page_0xc6 *>(lp);
    for (xt_u32 ce = 0; ce < ccp->cf.num_ce; ce++)
        for (xt_u32 lun = 0; lun < ccp->cf.num_lun; lun++)
            for (xt_u32 ch = 0; ch < ccp->blk_ctrl->geo.num_ch_total; ch++, e++) {
                e->location = location_word(blk, lun, ce, ch);
                qual_get_value(dev, QUAL_BLKSTAT_CODE, blk, lun, ce, ch, e->code, nullptr);
                qual_get_value(dev, QUAL_BLKSTAT_PE, blk, lun, ce, ch, e->pe, nullptr);
                qual_get_value(dev, QUAL_BLKSTAT_POH, blk, lun, ce, ch, e->poh, nullptr);
            }
}

xt_u32 get_log_page_0xc4(xt_u8 dev, void *out, xt_u32 cdw11)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !out) return 0;
    const xt_u32 page = cdw11 >> 20;
    qual_entry *e = static_cast<qual_entry *>(out);
    // The low 20 bits have the layout of location_word; all ones ask for the page's entry on every
    // die instead of one.
    if ((cdw11 & 0xFFFFF) == 0xFFFFF) {
        xt_u32 n = 0;
        for (xt_u32 ce = 0; ce < ccp->cf.num_ce; ce++)
            for (xt_u32 lun = 0; lun < ccp->cf.num_lun; lun++)
                for (xt_u32 ch = 0; ch < ccp->blk_ctrl->geo.num_ch_total; ch++, e++, n++) {
                    qual_get_array(dev, page, lun, ce, ch, e, nullptr);
                    e->location = location_word(page, lun, ce, ch);
                }
        return n * sizeof(qual_entry);
    }
    qual_get_array(dev, page, (cdw11 >> 16) & 0xF, (cdw11 >> 8) & 0xFF, cdw11 & 0xFF, e, nullptr);
    e->location = cdw11;
    return sizeof(qual_entry);
}

xt_u32 rvn_log_page_0xc4(rvn_controller *ccp, xt_u32 cdw11, void *addr, xt_u32 data_len)
{
    if (!ccp->blk_ctrl) return RVN_LOG_INVALID;
    const xt_u32 size =
        (xt_u32)ccp->cf.num_ce * ccp->cf.num_lun * ccp->blk_ctrl->geo.num_ch_total * sizeof(qual_entry);
    // Sized for all dies even if cdw11 names one, because the builder is not told the length.
    void *buf = qlm_vmalloc(size);
    if (!buf) return ERR_NOMEM;
    // Dies without an entry are left unwritten by the builder apart from the location, so they
    // read as zero counters. For a request of one die, the space behind its entry is zero too.
    memset(buf, 0, size);
    get_log_page_0xc4(ccp->rvn_devID, buf, cdw11);
    const xt_u32 rc = (xt_u32)linux_copy_to_user(addr, buf, data_len < size ? data_len : size);
    qlm_vfree(buf);
    return rc;
}

xt_u32 rvn_log_page_0xc6(rvn_controller *ccp, void *addr, xt_u32 data_len)
{
    const xt_u32 s = media_page_sblock_bytes(ccp);
    // The product is taken in 64 bits, as blocks times bytes can exceed 32. A request longer than
    // the whole page is refused before anything is allocated.
    if (!s || data_len > (xt_u64)ccp->cf.num_blk * s) {
        rvn_log(ccp->rvn_devID, RVN_LOG, PL_WNT, "Warning: Invalid argument! \n");
        return RVN_LOG_INVALID;
    }
    // One superblock's worth is reused for each block, so the memory needed does not grow with the
    // number of blocks.
    void *buf = qlm_vmalloc(s);
    if (!buf) return ERR_NOMEM;
    xt_u32 rc = 0;
    for (xt_u32 b = 0; b < ccp->cf.num_blk; b++) {
        memset(buf, 0, s);
        get_log_page_0xc6(ccp->rvn_devID, buf, b);
        // Whole superblocks are copied: with s = 1000 and data_len = 2500, blocks 0 and 1 go out
        // and block 2, which would end at 3000, stops the loop.
        if ((xt_u64)(b + 1) * s > data_len) break;
        // A copy that fails ends the page with its result: later superblocks
        // would hide it.
        rc = (xt_u32)linux_copy_to_user(static_cast<xt_u8 *>(addr) + (size_t)b * s, buf, s);
        if (rc) break;
    }
    qlm_vfree(buf);
    return rc;
}
