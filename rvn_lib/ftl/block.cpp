// Geometry derivation and the plane offset maps of the block manager.
#include "block.h"

#include "bbd_scan.h"
#include "block_diag.h"
#include "read_scrub.h"
#include "ftl_assert.h"
#include "page_table.h"
#include "rvn_controller.h"
#include "scheduler.h"

#include <cstdarg>
#include <cstring>

#include "act_blk.h"
#include "die_remap.h"
#include "free.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "writer.h"

namespace {

// Mask of the smallest power of two not below count (0 for 0 or 1).
xt_u64 count_mask(xt_u64 count)
{
    xt_u64 p = 1;
    // A count of 24 stops at p = 32 and gives mask 31; a count of 32 stops there too, so an exact
    // power of two is not doubled once more.
    while (p < count)
        p <<= 1;
    return count <= 1 ? 0 : p - 1;
}

} // namespace

// Fills geo from the board description and rejects a layout the address arithmetic cannot handle.
// geo keeps the cf pointer, so cf has to outlive it. After ERROR_INVALID_PARAM geo is partly
// filled and must not be used.
qlmError blk_geom_init(blk_geom *geo, const qlm_board_nand_type *cf)
{
    if (!geo || !cf)
        return ERROR_NULL_POINTER;
    std::memset(geo, 0, sizeof(*geo));
    geo->cf = cf;
    switch (cf->nand_type) {
    case 1:
        geo->number_of_4k_per_plane = 12;
        geo->parity_map_group_bits = 4;
        break;
    case 0: case 2: case 3: case 5:
        geo->number_of_4k_per_plane = 4;
        geo->parity_map_group_bits = 2;
        break;
    default:
        return ERROR_INVALID_PARAM;
    }
    geo->number_of_die = (xt_u32)cf->num_lun * cf->num_ce;
    geo->num_blk_phy_entrity = (xt_u32)cf->num_sw_gr * cf->num_sw_ch * geo->number_of_die;
    // A die counts num_2pl_die times here, so with a value of 2, 32 physical dies become 64
    // entities. The per-die tables and the parity groups are sized by this larger number.
    geo->num_blk_entrity = (xt_u32)cf->num_2pl_die * geo->num_blk_phy_entrity;
    geo->blk_phy_entrity_mask = count_mask(geo->num_blk_phy_entrity);
    geo->blk_entrity_mask = count_mask(geo->num_blk_entrity);
    // Two flag bits for NAND types 1 and 5, four for the others; the value is the pattern with
    // every one of those bits set.
    geo->blk_all_bad_flags = (cf->nand_type == 1 || cf->nand_type == 5) ? 3 : 15;
    geo->groups = geo->num_blk_entrity / RVN_PARITY_GROUP_DIES;
    geo->slots_per_group = RVN_PARITY_GROUP_DIES << cf->sw_off_ch;
    geo->die_width = (xt_u32)cf->num_sw_pl * geo->number_of_4k_per_plane;
    geo->base_w = cf->nand_type == 5 ? (xt_u32)cf->sw_off_pl + 1 : (xt_u32)cf->sw_off_ch;
    geo->num_ch_total = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;

    // Relations the arithmetic relies on: five die bits per parity group,
    // whole parity groups, at most 16 dies (die-map nibbles), 16-bit skip-map
    // slots, and a hardware page field right above unit and planes so that
    // the low part of an address carries over unchanged between the forms.
    const xt_u32 extra_pl = cf->nand_type == 5 ? 1 : 0;
    // The order of the tests matters: zero is ruled out before the modulo, and sw_off_pg is known
    // to exceed sw_off_ce + 1 before the difference is used as a shift. Group bits lie between the
    // five die bits and the page field: sw_off_ce 8 and sw_off_pg 10 leave one bit, so groups must
    // be 2. The num_blk limit keeps 0xFFFF from ever being a superblock number, which lets tables
    // use it as the empty mark.
    if (geo->number_of_die == 0 || geo->number_of_die > 16 || geo->num_ch_total > 16 ||
        geo->num_blk_entrity == 0 || geo->num_blk_entrity % RVN_PARITY_GROUP_DIES ||
        cf->sw_off_ce != cf->sw_off_ch + 4 || cf->sw_off_ch > 10 ||
        cf->hw_off_pg != cf->sw_off_ch + extra_pl || cf->sw_off_blk >= 36 ||
        (1u << geo->parity_map_group_bits) > RVN_SKIP_MAPS || cf->num_pg == 0 ||
        cf->num_blk == 0 || cf->num_blk > 0xFFFF || geo->die_width == 0 ||
        cf->sw_off_pg <= cf->sw_off_ce + 1 || geo->groups != (1u << (cf->sw_off_pg - cf->sw_off_ce - 1)) ||
        (cf->nand_type == 5 && (cf->num_2pl_die != 2 || cf->sw_off_remap_die + 1 != cf->sw_off_pg)))
        return ERROR_INVALID_PARAM;
    return NO_ERROR;
}

// Bytes of one skip map, with 16-bit entries. The superblocks are shared out over 1 << b maps, so
// a map has a row per 1 << b superblocks, and the + 1 covers a remainder. With b = 2, 1,002
// superblocks, 2 groups and 512 slots per group this is 2 * 251 * 2 * 514 = 516,056 bytes.
size_t blk_skip_map_bytes(const blk_geom *geo)
{
    const xt_u32 b = geo->parity_map_group_bits;
    return 2 * (((size_t)geo->cf->num_blk >> b) + 1) * geo->groups * (geo->slots_per_group + 2);
}

// Builds, for every bad-plane mask m, the two-way mapping between a unit's position in the die
// page and its place among the good units. It needs geo.cf, so blk_geom_init must have succeeded
// first.
void blk_init_pl_maps(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Chunks are packed across the good units of a die page on every NAND
    // type, single-pass ones included: the chunk walk and the contiguity
    // check find a unit's place among the good ones through these rows.
    std::memset(bcp->pl_pba_off_map, 0xFF, sizeof(bcp->pl_pba_off_map));
    std::memset(bcp->pl_off_pba_map, 0xFF, sizeof(bcp->pl_off_pba_map));
    const xt_u32 masks = cf->nand_type == 5 ? 4 : 16;
    const xt_u32 units = cf->nand_type == 5 ? 8 : 16;
    for (xt_u32 m = 0; m < masks; m++) {
        xt_u32 k = 0;
        for (xt_u32 i = 0; i < units; i++) {
            // With hw_off_pl = 2 and a plane mask of 3, units 4 to 7 belong to plane 1. For m = 2
            // they are skipped and keep the 0xFF fill, while unit 8 gets place 4.
            const xt_u32 plane = (xt_u32)((i >> cf->hw_off_pl) & cf->hw_mask_pl);
            if (m & (1u << plane))
                continue;
            bcp->pl_pba_off_map[m][i] = k;
            bcp->pl_off_pba_map[m][k] = i;
            k++;
        }
        // Entry 16 lies past the last unit and holds the number of good units in both rows: 12 in
        // the example above, 0 when every plane is bad.
        bcp->pl_pba_off_map[m][16] = k;
        bcp->pl_off_pba_map[m][16] = k;
    }
}

// Allocates the tables sized by the geometry and returns 0, or -12 when an allocation failed.
// Nothing is released on failure; the caller passes bcp to blk_free_tables, which frees what was
// recorded. Only the skip maps, the hw2sw list and the plane maps are filled here, the other
// tables keep the content alloc returned.
xt_32 blk_alloc_tables(block_ctrl *bcp, blk_table_alloc_fn alloc, void *ctx, bool fast_cycle)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const size_t nb = cf->num_blk;
    const size_t n = g->num_blk_entrity;
    bool ok = true;
    bcp->table_cnt = 0;
    auto get = [&](size_t bytes) -> void * {
        // The first failure is sticky: later calls return null without calling alloc, so one test
        // of ok at the end covers them all. A full table_mem counts as a failure as well, because
        // a block that is not recorded could not be released. A new table therefore needs room
        // there, two entries for a table of rows.
        void *p = ok && bcp->table_cnt < sizeof(bcp->table_mem) / sizeof(bcp->table_mem[0]) ? alloc(ctx, bytes)
                                                                                           : nullptr;
        if (!p)
            ok = false;
        else
            bcp->table_mem[bcp->table_cnt++] = p;
        return p;
    };
    // A table of rows: one pointer per row into a single block.
    auto rows = [&](size_t count, size_t row_bytes) -> void ** {
        void **ptrs = (void **)get(count * sizeof(void *));
        char *block = (char *)get(count * row_bytes);
        // After a failure either pointer may be null, so the row pointers must not be written.
        if (!ok)
            return nullptr;
        for (size_t i = 0; i < count; i++)
            ptrs[i] = block + i * row_bytes;
        return ptrs;
    };

    bm->blockTable = (BLOCK_PARAM *)get(nb * sizeof(BLOCK_PARAM));
    bm->fblock = (PHYBLOCK **)rows(nb, n * sizeof(PHYBLOCK));
    bm->fblock_rdcnt = (xt_u32 **)rows(nb, n * sizeof(xt_u32));
    bm->fblock_rdcnt_bak = (xt_u8 **)rows(nb, n);
    bm->rsvBlockList = (RESERVE_BLOCK_STRUCT **)rows(n, 256 * sizeof(RESERVE_BLOCK_STRUCT));
    bm->rsvBad_tail = (xt_u16 *)get(n * 2);
    bm->rsvDonor_tail = (xt_u16 *)get(n * 2);
    bm->remapBlockList = (xt_u16 **)rows(1, nb * 2);
    bm->remapParityList = (xt_u16 **)rows(n / RVN_PARITY_GROUP_DIES, nb * 2);
    bm->hash_blk_table = (HASH_BLK_ENTRY *)get(65536 * sizeof(HASH_BLK_ENTRY));
    // Just the maps this geometry uses are allocated; blk_geom_init has checked that their number
    // fits RVN_SKIP_MAPS.
    const size_t maps = (size_t)1 << g->parity_map_group_bits;
    const size_t map_bytes = blk_skip_map_bytes(g);
    for (size_t k = 0; k < maps; k++) {
        bcp->blk_off2pba_map[k] = (xt_u16 *)get(map_bytes);
        bcp->blk_pba2off_map[k] = (xt_u16 *)get(map_bytes);
        // get returns null after a failure, so the fill has to depend on ok. It leaves 0xFFFF in
        // each entry.
        if (ok) {
            std::memset(bcp->blk_off2pba_map[k], 0xFF, map_bytes);
            std::memset(bcp->blk_pba2off_map[k], 0xFF, map_bytes);
        }
    }
    // Read counts of every superblock and die, one table per online CPU.
    bcp->num_rdcnt_cpus = linux_num_online_cpus() ? linux_num_online_cpus() : 1;
    // Each CPU's row is one flat array of n * nb counters. Four CPUs, 64 die entities and 1,000
    // superblocks take 1,024,000 bytes, so this table grows with the machine as well as with the
    // card.
    bcp->fblock_rdcnt = (xt_u32 **)rows(bcp->num_rdcnt_cpus, n * nb * sizeof(xt_u32));
    bcp->read_scrub_data_move = (xt_u8 **)rows(nb, blk_scrub_move_bytes(g));
    bcp->sblk_release = (xt_u8 *)get(nb);
    // The fast-cycle length is a fixed constant, independent of num_blk, so loops over the list
    // must use hw2sw_blk_list_len.
    bcp->hw2sw_blk_list_len = fast_cycle ? RVN_FAST_CYCLE_HW2SW_LEN : cf->num_blk;
    bcp->hw2sw_blk_list = (xt_u16 *)get(bcp->hw2sw_blk_list_len * 2);
    if (nand_multi_pass(cf)) {
        bcp->page_property_B17 = (PAGE_PROPERTY_B17 *)get(cf->num_pg * sizeof(PAGE_PROPERTY_B17));
        bcp->page_map = (PAGE_MAP_B17 *)get(cf->num_pg * sizeof(PAGE_MAP_B17));
    }
    if (!ok)
        return -12;
    for (size_t i = 0; i < bcp->hw2sw_blk_list_len; i++)
        bcp->hw2sw_blk_list[i] = 0xFFFF;
    blk_init_pl_maps(bcp);
    return 0;
}

// Releases every block recorded in table_mem, which covers both the pointer arrays and the row
// blocks, and also a set left incomplete by a failed blk_alloc_tables. The release function must
// match the allocator used there.
void blk_free_tables(block_ctrl *bcp, blk_table_free_fn release, void *ctx)
{
    for (xt_u32 i = 0; i < bcp->table_cnt; i++)
        release(ctx, bcp->table_mem[i]);
    // With the count at zero a second call releases nothing.
    bcp->table_cnt = 0;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    bm->blockTable = nullptr;
    bm->fblock = nullptr;
    bm->fblock_rdcnt = nullptr;
    bm->fblock_rdcnt_bak = nullptr;
    bm->rsvBlockList = nullptr;
    bm->rsvBad_tail = bm->rsvDonor_tail = nullptr;
    bm->remapBlockList = bm->remapParityList = nullptr;
    bm->hash_blk_table = nullptr;
    for (int k = 0; k < RVN_SKIP_MAPS; k++)
        bcp->blk_off2pba_map[k] = bcp->blk_pba2off_map[k] = nullptr;
    bcp->hw2sw_blk_list = nullptr;
    bcp->fblock_rdcnt = nullptr;
    bcp->read_scrub_data_move = nullptr;
    bcp->sblk_release = nullptr;
    bcp->page_property_B17 = nullptr;
    bcp->page_map = nullptr;
}

// ---- Controller side -------------------------------------------------------

xt_u8 blk_dev_id(const block_ctrl *bcp) { return bcp && bcp->ccp ? bcp->ccp->rvn_devID : QLM_NO_DRIVE; }

// True when any one of the freeze, removal or probe flags is set. A block manager without a
// controller counts as not down, and a missing scheduler just skips the device_ready test.
bool blk_drive_down(const block_ctrl *bcp)
{
    const rvn_controller *ccp = bcp ? bcp->ccp : nullptr;
    if (!ccp)
        return false;
    const rvn_scheduler *s = ccp->scheduler;
    return (s && qlm_atomic_read(&s->device_ready) == CSP_FREEZE) || qlm_atomic_read(&ccp->flag_dev_freeze) ||
           qlm_atomic_read(&ccp->surprising_remove) || qlm_atomic_read(&ccp->probe_sr);
}

// Without a controller there is no drive to assert on, and the call does nothing.
void blk_raise_assert(const block_ctrl *bcp, const char *func, int line)
{
    if (bcp && bcp->ccp)
        rvn_ftl_assert(bcp->ccp, func, line);
}

bool blk_card_formatted(const block_ctrl *bcp)
{
    // Reads as not formatted as long as no controller or scheduler is attached; bcp itself must
    // not be null.
    const rvn_controller *ccp = bcp->ccp;
    return ccp && ccp->scheduler && ccp->scheduler->card_is_formated;
}

xt_u32 blk_fast_cycle_mode(const block_ctrl *bcp) { return bcp->ccp ? bcp->ccp->param.fast_cycle_mode : 0; }

namespace {

// Adapters that let the table code run on the controller's pool; ctx is the controller. They
// belong together: tables taken with pool_alloc go back through pool_free.
void *pool_alloc(void *ctx, size_t bytes) { return rvn_ctrl_zalloc(static_cast<rvn_controller *>(ctx), bytes); }
void pool_free(void *ctx, void *ptr) { rvn_ctrl_free(static_cast<rvn_controller *>(ctx), ptr); }

} // namespace

void free_block_manager_contex(block_ctrl *bcp)
{
    if (bcp && bcp->ccp) blk_free_tables(bcp, pool_free, bcp->ccp);
}

// Derives the geometry, allocates the tables and fills the page tables, in that order since each
// step uses the one before. Failures come back as -12 or as a qlmError value, so callers should
// test for nonzero. The tables are released here on failure, but the block_ctrl record stays with
// the caller.
xt_32 alloc_block_manager_contex(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    if (!ccp)
        return -12;
    if (blk_geom_init(&bcp->geo, &ccp->cf) != NO_ERROR) {
        BLK_LOG(bcp, RVN_INIT, PL_ERR, "%s: nand geometry not supported, nand type %d\n", __func__,
                ccp->cf.nand_type);
        return ERROR_INVALID_PARAM;
    }
    const xt_32 r = blk_alloc_tables(bcp, pool_alloc, ccp, ccp->param.fast_cycle_mode != 0);
    if (r != 0) {
        BLK_LOG(bcp, RVN_INIT, PL_ERR, "Cann't get memory for block manager tables\n");
        free_block_manager_contex(bcp);
        return r;
    }
    // The page tables are filled by drive index, which has to lead back to
    // this block manager; a drive whose index does not would run with empty
    // page tables.
    if (nand_multi_pass(&ccp->cf)) {
        const rvn_controller *reg = rvn_get_ctrl(ccp->rvn_devID);
        if (reg != ccp || ccp->blk_ctrl != bcp) {
            BLK_LOG(bcp, RVN_INIT, PL_ERR, "%s: block manager not reachable through drive %d\n", __func__,
                    ccp->rvn_devID);
            free_block_manager_contex(bcp);
            return ERROR_INVALID_PARAM;
        }
        // The page tables are allocated for multi-pass NAND alone, so these calls have to stay
        // inside this branch and after blk_alloc_tables.
        switch (ccp->cf.nand_type) {
        case 2: b17_page_tbl_init(ccp->rvn_devID); break;
        case 3: n28_page_tbl_init(ccp->rvn_devID); break;
        default: b47_page_tbl_init(ccp->rvn_devID); break;
        }
    }
    // A nonzero pe_preload gives every superblock the same starting hotCount, of which the low 16
    // bits are kept. Zero leaves the table as allocated.
    if (ccp->param.pe_preload) {
        for (xt_u32 s = 0; s < ccp->cf.num_blk; s++)
            bcp->block_manager.blockTable[s].hotCount = (xt_u16)ccp->param.pe_preload;
    }
    return 0;
}

// Creates the block manager of a drive and attaches it as ccp->blk_ctrl. On any nonzero return the
// controller holds no pointer to a new record.
int rvn_block_manager_build(rvn_controller *ccp)
{
    // The record itself comes from the driver's sized pool where the driver
    // offers one, else from its general pool.
    block_ctrl *bcp = nullptr;
    if (ccp->rvn_mp_size_get)
        bcp = static_cast<block_ctrl *>(ccp->rvn_mp_size_get(ccp->qlm_mdrv, sizeof(block_ctrl)));
    else
        bcp = static_cast<block_ctrl *>(rvn_ctrl_zalloc(ccp, sizeof(block_ctrl)));
    if (!bcp) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "Cann't get memory for block_ctrl\n");
        return -12;
    }
    // Every pointer, count and flag of the record has to start at zero, whichever pool it came
    // from, and this must precede the assignments below.
    std::memset(bcp, 0, sizeof(*bcp));
    bcp->ccp = ccp;
    bcp->dr_eer_cnt_threshold = 30;
    // Both locks are set up before the record becomes reachable through the controller.
    __linux_spin_lock_init(&bcp->card_capacity_mutex);
    __linux_spin_lock_init(&bcp->fblock_mutex);
    // Held by the controller from the start: the page tables are reached
    // through the drive.
    ccp->blk_ctrl = bcp;
    const xt_32 r = alloc_block_manager_contex(bcp);
    if (r != 0) {
        // The pointer is cleared before the record is freed, so the controller does not keep a
        // pointer to freed memory. The tables were already released by alloc_block_manager_contex.
        ccp->blk_ctrl = nullptr;
        rvn_ctrl_free(ccp, bcp);
        return r;
    }
    return 0;
}

// Undoes rvn_block_manager_build. It returns at once when no block manager is attached, as after a
// failed build or an earlier release.
void rvn_block_manager_release(rvn_controller *ccp)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp)
        return;
    // A drive closed while a bad-block scan ran still holds its buffers.
    bbd_free_buffers(bcp);
    // The scan buffers and the scrub state are reached through bcp, so both go before the record
    // itself, which is freed last.
    read_scrub_release(bcp);
    blk_free_tables(bcp, pool_free, ccp);
    ccp->blk_ctrl = nullptr;
    rvn_ctrl_free(ccp, bcp);
}
