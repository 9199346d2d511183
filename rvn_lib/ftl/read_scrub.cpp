// Read scrub: pace, walk, issue and count. Runs on the scheduler thread; the
// completion only counts the read back.
#include "read_scrub.h"

#include <cstdint>
#include <cstring>

#include "address.h"
#include "block.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "program_order.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"
#include "system_state.h"

namespace {

// Superblocks 0 and 1 are never read. The walk still spends a step on each of them, so a round
// takes num_blk steps whatever their contents.
constexpr xt_u32 FIRST_USER_SBLOCK = 2;
// READ_SCRUB_NO_READ has this same value, so a masked PBA with all 36 bits set cannot be told from
// a step without a read.
constexpr xt_u64 PBA36_MASK = 0xFFFFFFFFFULL;
constexpr xt_u64 SCRUB_BUF_UNIT_SHIFT = 14;  // the buffer is read_scrub_len x 16 KiB

// Window of one walk over a page of every superblock, us.
xt_u64 scrub_window_us(xt_u32 nand_type)
{
    if (nand_type == 1) return 5760000000ULL;
    return nand_type == 5 ? 80000000ULL : 120000000ULL;
}

bool drive_down(const rvn_controller *ccp)
{
    // One raised flag is enough: a frozen, removed or probing drive gets no new scrub read.
    return qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->probe_sr);
}

// Open superblocks and those sealed by a power failure are not in this list, so the walk passes
// over them without a read.
bool scrubbed_status(xt_u8 st) { return st == BS_ACTIVE_BLOCK || st == BS_SEALED_BLOCK || st == BS_WL_COLD_BLOCK; }

xt_u32 page_of(const qlm_board_nand_type *cf, xt_u64 pba) { return (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg); }

// Moves the unit position inside a die's page: the same unit on the next
// plane, then the next unit from plane 0, back to 0 after the last.
void next_offset(BLOCK_MANAGER &bm, xt_u32 n4k, xt_u32 planes)
{
    // The offset steps by n4k while that stays inside the page, then falls back to plane 0 one
    // unit further. With n4k 4 and 2 planes the sequence is 0, 4, 1, 5, 2, 6, 3, 7 and 0 again.
    if (bm.read_scrub_offset + n4k < n4k * planes) {
        bm.read_scrub_offset += n4k;
        return;
    }
    const xt_u32 next = bm.read_scrub_offset % n4k + 1;
    bm.read_scrub_offset = next >= n4k ? 0 : next;
}

// End of a walk over one page of every superblock and unit index: a walk
// that took less than the window waits for it to pass.
void check_window(block_ctrl *bcp)
{
    READ_SCRUB &rs = bcp->read_scrub;
    const xt_u8 dev = bcp->ccp->rvn_devID;
    // When the walk ended early, the credit goes to 0 and rech_ms is kept, so the time used so far
    // still counts towards the window. Only the other branch zeroes rech_ms and starts a new
    // window.
    if (rs.rech_ms < rs.total_time) {
        rs.credit = 0;
        rvn_log(dev, RVN_BLK, PL_LOG, "suspend read scrub time used %d, window %d\n", rs.rech_ms, (int)rs.total_time);
    } else {
        rvn_log(dev, RVN_BLK, PL_LOG, "keep read scrub time used %d, window %d reset timer\n", rs.rech_ms,
                (int)rs.total_time);
        rs.credit = 1;
        rs.rech_ms = 0;
    }
}

void free_buf(block_ctrl *bcp)
{
    READ_SCRUB &rs = bcp->read_scrub;
    if (rs.buf) rvn_ctrl_free(bcp->ccp, rs.buf);
    // Clearing the pointer makes a second release harmless and tells read_scrub that there is
    // nowhere to read to.
    rs.buf = nullptr;
}

// Width of the unit bits below a die base.
xt_u32 base_width(const qlm_board_nand_type *cf)
{
    // The completion splits an address at this width: the bits below it are the unit in the die's
    // page, and the rest is the base.
    return (xt_u32)(cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch);
}

xt_u32 entity_of(const block_ctrl *bcp, xt_u64 pba)
{
    // This is the die position inside the superblock, the innermost index of the read-count table.
    return (xt_u32)((pba >> bcp->geo.cf->sw_off_ch) & bcp->geo.blk_entrity_mask);
}

xt_u32 rc_table_bytes(const rvn_controller *ccp)
{
    // One record exists for each superblock, page and die position. get_read_scrub_buff uses the
    // same three dimensions, so a change to one needs the same change in the other.
    return ccp->cf.num_blk * ccp->blk_ctrl->geo.num_blk_entrity * ccp->cf.num_pg * (xt_u32)sizeof(VU_RS_RC);
}

// A table of n 4 KiB pages, each filled with `fill`; null when memory runs out.
template <typename T> T **table_alloc(rvn_controller *ccp, xt_u32 n, int fill)
{
    T **pages = static_cast<T **>(rvn_ctrl_zalloc(ccp, (xt_u64)n * sizeof(T *)));
    if (!pages) return nullptr;
    for (xt_u32 i = 0; i < n; i++) {
        pages[i] = static_cast<T *>(rvn_ctrl_zalloc(ccp, 4096));
        if (!pages[i]) {
            // The table is built whole or not at all: a page that fails gives back the i pages
            // before it and then the pointer array, so callers need to test only for null.
            for (xt_u32 j = 0; j < i; j++) rvn_ctrl_free(ccp, pages[j]);
            rvn_ctrl_free(ccp, pages);
            return nullptr;
        }
        // The pages arrive zeroed, so a fill of 0 needs no pass. memset works per byte, so 0xFF
        // leaves every field with all bits set.
        if (fill) memset(pages[i], fill, 4096);
    }
    return pages;
}

// The pointer is taken by reference so that the owner's copy becomes null as well. n must be the
// page count the table was allocated with, because the array does not record its own length.
template <typename T> void table_free(rvn_controller *ccp, T **&pages, xt_u32 n)
{
    if (!pages) return;
    for (xt_u32 i = 0; i < n; i++) rvn_ctrl_free(ccp, pages[i]);
    rvn_ctrl_free(ccp, pages);
    pages = nullptr;
}

// The scrub state of a drive whose test mode is on, else null (with the
// message that says the mode is off).
block_ctrl *vu_drive(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return nullptr;
    block_ctrl *bcp = ccp->blk_ctrl;
    // The acquire load pairs with the release store in rvn_vu_set_scrub_read_mode: whoever sees
    // the mode on also sees the tables that were built before it.
    if (!__atomic_load_n(&bcp->read_scrub.vu_enable, __ATOMIC_ACQUIRE) || !bcp->read_scrub.vu_scrub_read_count) {
        rvn_log(dev_id, RVN_BLK, PL_ACT, "scrub vu was not enabled!!\n");
        return nullptr;
    }
    return bcp;
}

// The read-count record of a PBA (its superblock below num_blk).
VU_RS_RC *rc_record(block_ctrl *bcp, xt_u64 pba)
{
    xt_u32 idx = 0, off = 0;
    get_read_scrub_buff(bcp, pba, &idx, &off, sizeof(VU_RS_RC));
    // The page index is checked against the allocated count, so an address past the table gives
    // null instead of a stray pointer.
    return idx < bcp->read_scrub.nr_4k_pages_rc ? &bcp->read_scrub.vu_scrub_read_count[idx][off] : nullptr;
}

}  // namespace

// Counts the units of a superblock that hold data. A fully written one answers valid dies times
// pages, and a partly written one is searched for its append point. An unknown drive, a superblock
// out of range or a missing block table answers 0, which the walk takes as nothing to read.
xt_u32 rvn_num_valid_b2n(xt_u8 drive, xt_u32 sblock, xt_u32 user_data_flag)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    if (!ccp || !ccp->blk_ctrl || sblock >= ccp->cf.num_blk || !ccp->blk_ctrl->block_manager.blockTable) return 0;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 total = blk_valid_die_count(bcp, sblock, user_data_flag) * ccp->cf.num_pg;
    const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[sblock]);
    // A user block that a power failure sealed holds data only up to its
    // append point, like an open one: the units after it were never written.
    if (st != BS_ACTIVE_BLOCK && st != BS_OPEN_BLOCK && st != BS_PF_SEALED_USER_BLOCK &&
        st != BS_PF_SEALED_USER_BLOCK_TEMP)
        return total;
    const xt_u64 ap = get_append_point(bcp, (xt_u16)sblock, user_data_flag);
    // An append point of 0, or one at or past the start of the next superblock, marks no place
    // inside this one, so the full count stands.
    if (ap == 0 || ap >= lay_sblock_start(&bcp->geo, sblock + 1)) return total;
    // Units in program order: the first one at or after the append point.
    xt_u32 lo = 0, hi = total;
    // Units below lo lie before the append point, and units from hi on lie at or after it. With 8
    // units and the append point at unit 5, mid runs 4, 6, 5 and both ends meet at 5, which is
    // also the number of written units.
    while (lo < hi) {
        const xt_u32 mid = lo + (hi - lo) / 2;
        const xt_u64 p = blk_get_b2n_pba(bcp, mid, sblock, user_data_flag).pba & PBA36_MASK;
        if (blk_compare_pba(bcp, p, ap) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void reset_read_scrub(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    READ_SCRUB &rs = bcp->read_scrub;
    // A setting of 0 counts as one unit per plane; it would otherwise divide by zero in cmd_pg.
    const xt_u32 n4k = ccp->sw_cfg.number_of_4k_per_plane ? ccp->sw_cfg.number_of_4k_per_plane : 1;
    const xt_u64 T = scrub_window_us(cf->nand_type);
    // n4k cancels out, so this is num_hw_pl / 2 rounded down. A single plane gives 0, then cmd_num
    // is 0 as well and the fallback pace below applies.
    const xt_u64 cmd_pg = ((xt_u64)n4k * cf->num_hw_pl) / ((xt_u64)n4k * 2);
    const xt_u64 cmd_num = (xt_u64)bcp->block_manager.numOfSuperBlock * bcp->geo.num_blk_entrity * cmd_pg;
    // A geometry without commands to spread paces one step a millisecond.
    const xt_u64 cmd_us = cmd_num ? T / cmd_num : 1000;
    xt_u32 len_fct;
    // The pace has a resolution of 1 ms, so a gap below that keeps freq at 1 and raises the length
    // factor instead. For 1,000 superblocks, 128 die positions and cmd_pg 2, a 120 s window leaves
    // 120,000,000 / 256,000 = 468 us, which gives len_fct 1000 / 468 + 1 = 3.
    if (cmd_us < 1000) {
        rs.freq = 1;
        len_fct = (xt_u32)(1000 / (cmd_us ? cmd_us : 1) + 1);
    } else {
        // Longer gaps round to the nearest millisecond, with an exact half going down: 2,500 us
        // gives 2 and 2,600 us gives 3.
        rs.freq = (xt_u32)(cmd_us / 1000 + (cmd_us % 1000 > 500 ? 1 : 0));
        len_fct = 1;
    }
    // A reset opens a fresh window with credit to spend; check_window decides about the credit
    // from then on.
    rs.credit = 1;
    rs.rech_ms = 0;
    rs.total_time = cf->nand_type == 5 ? 80000 : 120000;
    rs.read_scrub_len = len_fct * n4k * 2;
    rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT,
            "%s: total time %d, cmd_num %d, cmd_pg %d, cmd_us %lld (us), cmd gap %d (ms), len_fct %d, read_scrub_len "
            "%d\n",
            __func__, (int)(T / 1000000), (int)cmd_num, (int)cmd_pg, (long long)cmd_us, rs.freq, len_fct,
            rs.read_scrub_len);
    // With n4k 4 each factor adds 8 to the length, so len_fct 31 gives 248 and fits, while 32
    // gives 256 and trips the assertion.
    if (rs.read_scrub_len > READ_SCRUB_MAX_LEN) FTL_ASSERT(ccp);
    // The old buffer goes first because its size followed the old length. If the allocator hook is
    // not set, buf stays null, and read_scrub then moves the walk without issuing reads.
    free_buf(bcp);
    if (ccp->rvn_mp_size_get)
        rs.buf = (xt_u32 *)ccp->rvn_mp_size_get(ccp->qlm_mdrv, (xt_u64)rs.read_scrub_len << SCRUB_BUF_UNIT_SHIFT);
}

// Call this with no scrub read in flight: nothing here waits for one, and a completion may still
// use the tables. Repeating the call does no harm, since each pointer is null after its free.
void read_scrub_release(block_ctrl *bcp)
{
    READ_SCRUB &rs = bcp->read_scrub;
    free_buf(bcp);
    rs.vu_enable = 0;
    table_free(bcp->ccp, rs.vu_scrub_read_count, rs.nr_4k_pages_rc);
    table_free(bcp->ccp, rs.vu_scrub_info, rs.nr_4k_pages_rs);
}

xt_u64 advance_read_scrub(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 G = bcp->geo.num_blk_entrity;
    const xt_u32 n4k = ccp->sw_cfg.number_of_4k_per_plane ? ccp->sw_cfg.number_of_4k_per_plane : 1;

    // The walk nests four counters. The superblock moves fastest, then the unit index, then the
    // page, and the offset inside the page moves slowest. Each call takes one step, and a step
    // that finds nothing to read is still used up, which keeps the pace even.
    if (bm.read_scrub_block + 1 < cf->num_blk) {
        bm.read_scrub_block++;
    } else {
        bm.read_scrub_block = 0;
        if (bm.read_scrub_b2n_idx + 1 < G) {
            bm.read_scrub_b2n_idx++;
            // The superblock has just wrapped to 0, which is not a user superblock, so this step
            // could not have produced a read.
            return READ_SCRUB_NO_READ;
        }
        bm.read_scrub_b2n_idx = 0;
        // Reached once every num_blk x G steps, when one page has been visited at every superblock
        // and unit index.
        check_window(bcp);
        if (bm.read_scrub_page + 1 < cf->num_pg) {
            bm.read_scrub_page++;
        } else {
            bm.read_scrub_page = 0;
            // The offset changes only after the last page, so a whole pass over the pages reads
            // the same unit position in each die's page.
            next_offset(bm, n4k, cf->num_sw_pl);
        }
    }

    const xt_u32 s = bm.read_scrub_block;
    if (s < FIRST_USER_SBLOCK || !bm.blockTable) return READ_SCRUB_NO_READ;
    const BLOCK_PARAM &bp = bm.blockTable[s];
    // Acquire: an active superblock's opening is seen whole (see set_block_status).
    if (!scrubbed_status(__atomic_load_n(&bp.status, __ATOMIC_ACQUIRE))) return READ_SCRUB_NO_READ;
    const xt_u32 b = rvn_num_valid_b2n(ccp->rvn_devID, s, 1);
    // The span is at least one full stripe of G positions. A superblock with b = 40 written units
    // and G = 128 is therefore read on 40 of 128 indices and skipped on the others, instead of
    // having its few units read again and again.
    const xt_u32 span = b > G ? b : G;
    const bool slc = bp.stream == RVN_SYS_STREAM;
    // A count of 0 would make the remainder below divide by zero.
    const xt_u32 slc_pg = cf->num_slc_pg ? cf->num_slc_pg : 1;
    // System-stream superblocks wrap the page at num_slc_pg, so their pages come round more often
    // than those of the others, which use the full page number.
    const xt_u64 lin = slc ? (xt_u64)G * (bm.read_scrub_page % slc_pg) + bm.read_scrub_b2n_idx
                           : (xt_u64)bm.read_scrub_page * G + bm.read_scrub_b2n_idx;
    // For a full superblock the remainder wraps late positions back to the start when invalid dies
    // make b smaller than G times the pages.
    const xt_u32 c = span ? (xt_u32)(lin % span) : 0;
    if (c >= b) return READ_SCRUB_NO_READ;
    const xt_u64 f = rvn_get_b2n_pba(ccp->rvn_devID, c, s, 1).pba & PBA36_MASK;
    // Both the unit base and the unit actually read must lie in an SLC page, because the offset is
    // added only by the caller. With num_slc_pg 0 no page passes this test.
    if (slc && (page_of(cf, f) >= cf->num_slc_pg || page_of(cf, f + bm.read_scrub_offset) >= cf->num_slc_pg))
        return READ_SCRUB_NO_READ;
    return f;
}

void read_scrub(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp ? bcp->ccp : nullptr;
    if (!ccp || !ccp->scheduler || !ccp->flash_mgr) return;
    rvn_scheduler *sch = ccp->scheduler;
    READ_SCRUB &rs = bcp->read_scrub;
    // Checked before the walk moves, so a drive that is not ready or is going down keeps its
    // position.
    if (qlm_atomic_read(&sch->device_ready) != CSP_READY || drive_down(ccp)) return;
    // The first step only sets the pace and the buffer; the walk moves from the second step on.
    if (!rs.start) {
        reset_read_scrub(bcp);
        rs.start = 1;
        return;
    }
    if (sched_system_state(sch) > STS_RUN || sched_stop_internal(sch)) return;
    const xt_u64 f = advance_read_scrub(bcp);
    // The walk has already moved on here, so without a buffer the position advances although
    // nothing is read.
    if (f == READ_SCRUB_NO_READ || !rs.buf) return;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    // advance_read_scrub leaves the walk on the superblock it answered for, so read_scrub_block
    // still names the owner of f.
    const xt_u8 slc = bm.blockTable[bm.read_scrub_block].stream == RVN_SYS_STREAM ? 1 : 0;
    const xt_u64 pba = f + bm.read_scrub_offset;
    // The data is not kept: every scrub read lands at the start of the buffer.
    // The completion gets the command slot and finds the drive by its index.
    const xt_u32 r = direct_read_new(ccp->flash_mgr, rs.buf, pba, 1, RAID_RAW, 0, read_scrub_callback, CP_READ_SCRUB,
                                     nullptr, nullptr, slc);
    // This is recorded for a read that was not accepted too, so it names the last attempt and not
    // the last completed read.
    sch->scrub_pba = pba;
    // A read that could not be queued is dropped; the walk has moved on.
    if (r != RD_DIRECT_NOT_ISSUED && r != RD_DIRECT_REFUSED) qlm_atomic_inc(&bcp->read_scrub_outstanding_cmd);
}

// The read completion has judged the read already; only the test mode's
// count and the count of reads in flight are left.
qlmError read_scrub_callback(qlmError, void *context, xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl((xt_u8)dev_id);
    if (!ccp || !ccp->blk_ctrl) return NO_ERROR;
    block_ctrl *bcp = ccp->blk_ctrl;
    READ_SCRUB &rs = bcp->read_scrub;
    const rvn_app_cmd_new *slot = static_cast<const rvn_app_cmd_new *>(context);
    // The table pointer is tested only after the acquire load has shown the mode on. With the mode
    // off, the completion does nothing but drop the in-flight count.
    if (slot && __atomic_load_n(&rs.vu_enable, __ATOMIC_ACQUIRE) && rs.vu_scrub_read_count) {
        const qlm_board_nand_type *cf = &ccp->cf;
        const xt_u32 a = (xt_u32)slot->app_ctrl.read.sw_pba;
        const xt_u32 s = addr_sblock(&bcp->geo, a);
        if (s >= cf->num_blk) {
            rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT, "block exceeds: %d, max:%d\n", s, cf->num_blk);
        } else {
            // With a width of 5, address 0x1234567 splits into unit 0x07 and base 0x1234560.
            const xt_u32 unit = a & ((1u << base_width(cf)) - 1);
            const xt_u32 page = page_of(cf, a), e = entity_of(bcp, a);
            xt_u32 idx = 0, off = 0;
            get_read_scrub_buff(bcp, a, &idx, &off, sizeof(VU_RS_RC));
            // An index beyond the table skips the count, but the last-read fields below are still
            // updated.
            if (idx < rs.nr_4k_pages_rc) {
                VU_RS_RC &r = rs.vu_scrub_read_count[idx][off];
                r.read_cnt = r.read_cnt + 1;
                r.mem_id = (xt_u16)(a - unit);
                r.entity = e;
                r.page = (xt_u16)page;
                rvn_log(ccp->rvn_devID, RVN_BLK, PL_LOG, "buf_idx:%x, buf_off:%d, %llx, %llx\n", idx, off,
                        (unsigned long long)(uintptr_t)rs.vu_scrub_read_count[idx], (unsigned long long)(uintptr_t)&r);
                rvn_log(ccp->rvn_devID, RVN_BLK, PL_LOG, "mid:%x, block:%d, page:%d, entity:%d, rc:%d\n", r.mem_id, s,
                        page, e, (int)r.read_cnt);
            }
            if (rs.vu_scrub_info) {
                // Only the first entry of the info table is written, so it holds the position of
                // the latest counted read.
                rs.vu_scrub_info[0][0].mid = (xt_u16)s;
                rs.vu_scrub_info[0][0].page = (xt_u16)page;
            }
            // The base and the unit are stored apart; vu_get_scrub_cur_info adds them to get the
            // full address back.
            rs.vu_last_mid = a - unit;
            rs.vu_last_offset = unit;
            rvn_log(ccp->rvn_devID, RVN_BLK, PL_LOG, "%s: cur scrub info: sw pba %llx, hw pba %llx\n", __func__,
                    (unsigned long long)a, (unsigned long long)remap_xlat(bcp, a));
        }
    }
    // This must stay after the last use of the tables: switching the test mode off waits for the
    // count to reach 0 and then frees them.
    qlm_atomic_dec(&bcp->read_scrub_outstanding_cmd);
    return NO_ERROR;
}

void rvn_reset_read_scrub(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // Only the position goes back to the start. The pace, the window time and the buffer stay as
    // reset_read_scrub left them.
    bm.read_scrub_block = 0;
    bm.read_scrub_b2n_idx = 0;
    bm.read_scrub_page = 0;
    bm.read_scrub_offset = 0;
}

void enable_fast_read_scrub_mode(xt_u8 dev_id, xt_u8 enable)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // Read by the scheduler, the read completions and the error handling
    // while they run.
    if (ccp) __atomic_store_n(&ccp->fast_read_scrub, enable, __ATOMIC_RELAXED);
}

void get_read_scrub_buff(block_ctrl *bcp, xt_u64 sw_pba, xt_u32 *buff_idx, xt_u32 *buff_off, xt_u32 item_size)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 s = addr_sblock(&bcp->geo, sw_pba), p = page_of(cf, sw_pba), e = entity_of(bcp, sw_pba);
    // Records are ordered by superblock, then page, then die position. With 100 pages, G = 128,
    // superblock 2, page 3 and position 5, k is 5 + 203 x 128 = 25,989. At 8 bytes a record that
    // is byte 207,912, which is page 50, record 389.
    const xt_u64 k = e + ((xt_u64)cf->num_pg * s + p) * bcp->geo.num_blk_entrity;
    // Nothing here checks the range, so callers compare the superblock or the page index with the
    // table. item_size should divide 4096, or a record would cross from one separately allocated
    // page to the next.
    const xt_u64 at = (xt_u64)item_size * k;
    rvn_log(bcp->ccp->rvn_devID, RVN_BLK, PL_LOG, "blk %d, page %d, entity %d, total_size %d\n", s, p, e, (int)at);
    *buff_idx = (xt_u32)(at >> 12);
    *buff_off = item_size ? (xt_u32)((at & 0xFFF) / item_size) : 0;
}

void get_next_read_scrub_pba(block_ctrl *bcp, xt_u32 block, xt_u64 *pba, xt_u32 *offset)
{
    rvn_controller *ccp = bcp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    // This is a preview: it works from the walk's position without moving it, so it can be asked
    // repeatedly with the same answer until the walk steps.
    const bool next_page = bm.read_scrub_page + 1 < cf->num_pg;
    xt_u32 off = bm.read_scrub_offset;
    if (!next_page) {
        off++;
        if (off > 15) off = 0;
    }
    *offset = off;
    *pba = READ_SCRUB_NO_READ;
    // A superblock outside the table has no position either.
    if (block < FIRST_USER_SBLOCK || block >= cf->num_blk || !bm.blockTable) return;
    const BLOCK_PARAM &bp = bm.blockTable[block];
    const xt_u8 st = sblock_status(&bp);
    // System-stream superblocks get no answer here, nor do wear-levelling cold ones, although the
    // walk itself reads both.
    if (bp.stream == RVN_SYS_STREAM || (st != BS_ACTIVE_BLOCK && st != BS_SEALED_BLOCK)) return;
    const xt_u32 G = bcp->geo.num_blk_entrity;
    const xt_u32 b = rvn_num_valid_b2n(ccp->rvn_devID, block, 1);
    const xt_u32 span = b > G ? b : G;
    if (!span) return;
    // The preview looks one page ahead, so the indices start at the next page's first position, or
    // at 0 when the walk stands on the last page.
    const xt_u64 base = next_page ? (xt_u64)(bm.read_scrub_page + 1) * G : 0;
    // Every index once, from the walk's own.
    for (xt_u32 n = 0; n < span; n++) {
        const xt_u32 h = (xt_u32)(((xt_u64)bm.read_scrub_b2n_idx + n + base) % span);
        // Indices from b to the end of the span have no written unit behind them, as in
        // advance_read_scrub.
        if (h >= b) continue;
        const xt_u64 f = rvn_get_b2n_pba(ccp->rvn_devID, h, block, 1).pba & PBA36_MASK;
        // Position 31 in a die group is treated as parity, so the search goes on to the next
        // index.
        if (lay_die_in_group(&bcp->geo, lay_slot(&bcp->geo, f)) == 31) {
            rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT, "%s hit parity die, block %d read_scrub_b2n_idx %d\n", __func__,
                    block, bm.read_scrub_b2n_idx + n);
            continue;
        }
        *pba = f;
        return;
    }
}

qlmError rvn_vu_set_scrub_read_mode(xt_u8 dev_id, xt_u32 scrub_test_mode)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = ccp->blk_ctrl;
    READ_SCRUB &rs = bcp->read_scrub;
    rvn_log(dev_id, RVN_BLK, PL_ACT, "%s: current mode:%d, set to :%d\n", __func__, rs.vu_enable, scrub_test_mode);
    const xt_u32 rc_bytes = rc_table_bytes(ccp);
    const xt_u32 rs_bytes = ccp->cf.num_pg * 12000u;
    // Sizes are rounded up to whole 4 KiB pages: 4,097 bytes take 2 pages.
    const xt_u32 rc_pages = (rc_bytes + 4095) / 4096, rs_pages = (rs_bytes + 4095) / 4096;
    rvn_log(dev_id, RVN_BLK, PL_LOG, "%s: total size of scrub count:%d, nr_4k_pages_rc:%d %d\n", __func__, rc_bytes,
            rc_pages, rc_bytes % 4096);
    rvn_log(dev_id, RVN_BLK, PL_LOG, "%s: total size of scrub info:%d, nr_4k_pages_rs:%d\n", __func__, rs_bytes,
            rs_pages);
    if (scrub_test_mode) {
        rvn_log(dev_id, RVN_BLK, PL_ACT, "scrub read test mode is enabled\n");
        // A table that already exists is kept, so switching the mode on twice does not lose the
        // counts.
        if (!rs.vu_scrub_read_count) {
            rs.vu_scrub_read_count = table_alloc<VU_RS_RC>(ccp, rc_pages, 0);
            if (!rs.vu_scrub_read_count) return ERROR_MALLOC;
            rs.nr_4k_pages_rc = rc_pages;
        }
        if (!rs.vu_scrub_info) {
            rs.vu_scrub_info = table_alloc<VU_RS_INFO>(ccp, rs_pages, 0xFF);
            // The read-count table stays allocated after this failure. The next attempt to switch
            // on reuses it, and switching off frees it.
            if (!rs.vu_scrub_info) return ERROR_MALLOC;
            rs.nr_4k_pages_rs = rs_pages;
        }
        // Stored last, with release order, so that a completion which sees the mode on finds both
        // tables complete.
        __atomic_store_n(&rs.vu_enable, scrub_test_mode, __ATOMIC_RELEASE);
        return NO_ERROR;
    }
    // Off first, then wait: a completion that still saw the mode on is
    // counted in flight until it has left the tables.
    __atomic_store_n(&rs.vu_enable, 0u, __ATOMIC_RELEASE);
    rvn_log(dev_id, RVN_BLK, PL_ACT, "wait for all scrub read finished...\n");
    while (qlm_atomic_read(&bcp->read_scrub_outstanding_cmd) > 0) qlm_usleep(100);
    rvn_log(dev_id, RVN_BLK, PL_ACT, "scrub read test mode is disabled\n");
    rs.vu_cur_scrub_info_pos = 0;
    // Freed only after the wait above, since a completion that read the mode as on may have been
    // writing to these tables until it dropped the count.
    table_free(ccp, rs.vu_scrub_read_count, rs.nr_4k_pages_rc);
    table_free(ccp, rs.vu_scrub_info, rs.nr_4k_pages_rs);
    return NO_ERROR;
}

qlmError vu_get_scrub_rc_table(xt_u8 dev_id, xt_u32 buf_id, xt_u64 *data_buf, xt_u32 *total_nr_pages)
{
    block_ctrl *bcp = vu_drive(dev_id);
    if (!bcp) return ERROR_UNKNOWN;
    READ_SCRUB &rs = bcp->read_scrub;
    // Set before the page number is judged, so a caller can learn the table size even from a
    // refused request.
    if (total_nr_pages) *total_nr_pages = rs.nr_4k_pages_rc;
    // The host names the page: one past the table or no buffer is refused.
    if (!data_buf || buf_id >= rs.nr_4k_pages_rc) return ERROR_INVALID_PARAM;
    if (buf_id) {
        memcpy(data_buf, rs.vu_scrub_read_count[buf_id], 4096);
        return NO_ERROR;
    }
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 G = bcp->geo.num_blk_entrity;
    xt_u32 valid = 0;
    // Asking for page 0 scans the whole table to count the records in use, so it costs far more
    // than the other pages, which are plain copies.
    for (xt_u32 s = 0; s < cf->num_blk; s++)
        for (xt_u32 e = 0; e < G; e++)
            for (xt_u32 p = 0; p < cf->num_pg; p++) {
                // The index formula of get_read_scrub_buff is repeated here, with a fixed record
                // size of 8 bytes; both must change together.
                const xt_u64 k = e + ((xt_u64)cf->num_pg * s + p) * G;
                const VU_RS_RC &r = rs.vu_scrub_read_count[(k * 8) >> 12][((k * 8) & 0xFFF) / 8];
                if (!r.read_cnt) continue;
                valid++;
                rvn_log(dev_id, RVN_BLK, PL_LOG, "scrub read count: sb:%x, page:%d, entity:%d, rc:%xh\n", s, p, e,
                        (unsigned)r.read_cnt);
            }
    const xt_u32 head[2] = {cf->num_pg * G, valid};
    memcpy(data_buf, head, sizeof head);
    rvn_log(dev_id, RVN_BLK, PL_LOG, "scrub read count: total valid count:%d\n", valid);
    // The cast to bytes matters: adding the header size to the xt_u64 pointer would skip 64 bytes
    // instead of 8.
    memcpy(reinterpret_cast<xt_u8 *>(data_buf) + sizeof head, rs.vu_scrub_read_count[0], 4096);
    return NO_ERROR;
}

qlmError vu_get_scrub_cur_info(xt_u8 dev_id, VU_RS_ITEM_INFO *rs_info)
{
    block_ctrl *bcp = vu_drive(dev_id);
    if (!bcp) return ERROR_UNKNOWN;
    if (!rs_info) return ERROR_INVALID_PARAM;
    const READ_SCRUB &rs = bcp->read_scrub;
    rs_info->mid = rs.vu_last_mid;
    rs_info->offset = rs.vu_last_offset;
    // The hardware address is worked out at the time of the query from the stored parts, and not
    // saved by the completion.
    rs_info->hw_pba = remap_xlat(bcp, (xt_u64)rs.vu_last_mid + rs.vu_last_offset);
    rvn_log(dev_id, RVN_BLK, PL_ACT, "cur scrub info: b2n_id:%x, offset %x, hw pba %llx\n", rs.vu_last_mid,
            rs.vu_last_offset, (unsigned long long)rs_info->hw_pba);
    return NO_ERROR;
}

qlmError vu_get_scrub_next_info(xt_u8 dev_id, xt_u32 block, VU_RS_ITEM_INFO *rs_info)
{
    block_ctrl *bcp = vu_drive(dev_id);
    if (!bcp) return ERROR_UNKNOWN;
    if (!rs_info) return ERROR_INVALID_PARAM;
    xt_u64 pba = 0;
    xt_u32 off = 0;
    get_next_read_scrub_pba(bcp, block, &pba, &off);
    rs_info->mid = pba;
    rs_info->offset = off;
    // The no-read value is passed on untranslated; adding the offset to it would give an address
    // that means nothing. The offset is reported either way.
    rs_info->hw_pba = pba == READ_SCRUB_NO_READ ? READ_SCRUB_NO_READ : remap_xlat(bcp, pba + off);
    rvn_log(dev_id, RVN_BLK, PL_ACT, "%s next scrub info: b2n_id:%llx, offset %x, hw pba %llx\n", __func__,
            (unsigned long long)pba, off, (unsigned long long)rs_info->hw_pba);
    return NO_ERROR;
}

void get_read_scrub_time(xt_u8 dev_id, _read_scrub_time_info *read_scrub_time_in)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !read_scrub_time_in) return;
    // These are seconds, where the window in READ_SCRUB is kept in milliseconds: 80 here against
    // 80,000 there.
    read_scrub_time_in->once_time = ccp->cf.nand_type == 5 ? 80 : 120;
    read_scrub_time_in->full_time = read_scrub_time_in->once_time * ccp->cf.num_pg * 16;
}

xt_u32 get_read_scrub_status(xt_u8 dev_id, xt_u64 sw_pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return 0xFFFFFFFFu;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!__atomic_load_n(&bcp->read_scrub.vu_enable, __ATOMIC_ACQUIRE) || !bcp->read_scrub.vu_scrub_read_count)
        return 0xFFFFFFFFu;
    // rc_record expects a superblock inside the table, so the range is checked first. The all-ones
    // answer means that no count is available, while 0 means that no read has been counted.
    if (addr_sblock(&bcp->geo, sw_pba) >= ccp->cf.num_blk) return 0xFFFFFFFFu;
    const VU_RS_RC *r = rc_record(bcp, sw_pba);
    return r ? (xt_u32)r->read_cnt : 0xFFFFFFFFu;
}
