// Read scrub: pace, walk, issue and count. Runs on the scheduler thread; the
// completion only counts the read back.
#include "read_scrub.h"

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

constexpr xt_u32 FIRST_USER_SBLOCK = 2;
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
    return qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->probe_sr);
}

bool scrubbed_status(xt_u8 st) { return st == BS_ACTIVE_BLOCK || st == BS_SEALED_BLOCK || st == BS_WL_COLD_BLOCK; }

xt_u32 page_of(const qlm_board_nand_type *cf, xt_u64 pba) { return (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg); }

// Moves the unit position inside a die's page: the same unit on the next
// plane, then the next unit from plane 0, back to 0 after the last.
void next_offset(BLOCK_MANAGER &bm, xt_u32 n4k, xt_u32 planes)
{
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

}  // namespace

xt_u32 rvn_num_valid_b2n(xt_u8 drive, xt_u32 sblock, xt_u32 user_data_flag)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    if (!ccp || !ccp->blk_ctrl || sblock >= ccp->cf.num_blk || !ccp->blk_ctrl->block_manager.blockTable) return 0;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 total = blk_valid_die_count(bcp, sblock, user_data_flag) * ccp->cf.num_pg;
    const xt_u8 st = bcp->block_manager.blockTable[sblock].status;
    if (st != BS_ACTIVE_BLOCK && st != BS_OPEN_BLOCK) return total;
    const xt_u64 ap = get_append_point(bcp, (xt_u16)sblock, user_data_flag);
    if (ap == 0 || ap >= lay_sblock_start(&bcp->geo, sblock + 1)) return total;
    // Units in program order: the first one at or after the append point.
    xt_u32 lo = 0, hi = total;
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
    const xt_u32 n4k = ccp->sw_cfg.number_of_4k_per_plane ? ccp->sw_cfg.number_of_4k_per_plane : 1;
    const xt_u64 T = scrub_window_us(cf->nand_type);
    const xt_u64 cmd_pg = ((xt_u64)n4k * cf->num_hw_pl) / ((xt_u64)n4k * 2);
    const xt_u64 cmd_num = (xt_u64)bcp->block_manager.numOfSuperBlock * bcp->geo.num_blk_entrity * cmd_pg;
    // A geometry without commands to spread paces one step a millisecond.
    const xt_u64 cmd_us = cmd_num ? T / cmd_num : 1000;
    xt_u32 len_fct;
    if (cmd_us < 1000) {
        rs.freq = 1;
        len_fct = (xt_u32)(1000 / (cmd_us ? cmd_us : 1) + 1);
    } else {
        rs.freq = (xt_u32)(cmd_us / 1000 + (cmd_us % 1000 > 500 ? 1 : 0));
        len_fct = 1;
    }
    rs.credit = 1;
    rs.rech_ms = 0;
    rs.total_time = cf->nand_type == 5 ? 80000 : 120000;
    rs.read_scrub_len = len_fct * n4k * 2;
    rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT,
            "%s: total time %d, cmd_num %d, cmd_pg %d, cmd_us %lld (us), cmd gap %d (ms), len_fct %d, read_scrub_len "
            "%d\n",
            __func__, (int)(T / 1000000), (int)cmd_num, (int)cmd_pg, (long long)cmd_us, rs.freq, len_fct,
            rs.read_scrub_len);
    if (rs.read_scrub_len > READ_SCRUB_MAX_LEN) FTL_ASSERT(ccp);
    read_scrub_release(bcp);
    if (ccp->rvn_mp_size_get)
        rs.buf = (xt_u32 *)ccp->rvn_mp_size_get(ccp->qlm_mdrv, (xt_u64)rs.read_scrub_len << SCRUB_BUF_UNIT_SHIFT);
}

void read_scrub_release(block_ctrl *bcp)
{
    READ_SCRUB &rs = bcp->read_scrub;
    if (rs.buf) rvn_ctrl_free(bcp->ccp, rs.buf);
    rs.buf = nullptr;
}

xt_u64 advance_read_scrub(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 G = bcp->geo.num_blk_entrity;
    const xt_u32 n4k = ccp->sw_cfg.number_of_4k_per_plane ? ccp->sw_cfg.number_of_4k_per_plane : 1;

    if (bm.read_scrub_block + 1 < cf->num_blk) {
        bm.read_scrub_block++;
    } else {
        bm.read_scrub_block = 0;
        if (bm.read_scrub_b2n_idx + 1 < G) {
            bm.read_scrub_b2n_idx++;
            return READ_SCRUB_NO_READ;
        }
        bm.read_scrub_b2n_idx = 0;
        check_window(bcp);
        if (bm.read_scrub_page + 1 < cf->num_pg) {
            bm.read_scrub_page++;
        } else {
            bm.read_scrub_page = 0;
            next_offset(bm, n4k, cf->num_sw_pl);
        }
    }

    const xt_u32 s = bm.read_scrub_block;
    if (s < FIRST_USER_SBLOCK || !bm.blockTable) return READ_SCRUB_NO_READ;
    const BLOCK_PARAM &bp = bm.blockTable[s];
    if (!scrubbed_status(bp.status)) return READ_SCRUB_NO_READ;
    const xt_u32 b = rvn_num_valid_b2n(ccp->rvn_devID, s, 1);
    const xt_u32 span = b > G ? b : G;
    const bool slc = bp.stream == RVN_SYS_STREAM;
    const xt_u32 slc_pg = cf->num_slc_pg ? cf->num_slc_pg : 1;
    const xt_u64 lin = slc ? (xt_u64)G * (bm.read_scrub_page % slc_pg) + bm.read_scrub_b2n_idx
                           : (xt_u64)bm.read_scrub_page * G + bm.read_scrub_b2n_idx;
    const xt_u32 c = span ? (xt_u32)(lin % span) : 0;
    if (c >= b) return READ_SCRUB_NO_READ;
    const xt_u64 f = rvn_get_b2n_pba(ccp->rvn_devID, c, s, 1).pba & PBA36_MASK;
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
    if (qlm_atomic_read(&sch->device_ready) != CSP_READY || drive_down(ccp)) return;
    if (!rs.start) {
        reset_read_scrub(bcp);
        rs.start = 1;
        return;
    }
    if (sched_system_state(sch) > STS_RUN || sch->stop_rvn_internal) return;
    const xt_u64 f = advance_read_scrub(bcp);
    if (f == READ_SCRUB_NO_READ || !rs.buf) return;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u8 slc = bm.blockTable[bm.read_scrub_block].stream == RVN_SYS_STREAM ? 1 : 0;
    const xt_u64 pba = f + bm.read_scrub_offset;
    // The data is not kept: every scrub read lands at the start of the buffer.
    const xt_u32 r = direct_read_new(ccp->flash_mgr, rs.buf, pba, 1, RAID_RAW, 0, read_scrub_callback, CP_READ_SCRUB,
                                     bcp, nullptr, slc);
    sch->scrub_pba = pba;
    // A read that could not be queued is dropped; the walk has moved on.
    if (r != RD_DIRECT_NOT_ISSUED && r != RD_DIRECT_REFUSED) qlm_atomic_inc(&bcp->read_scrub_outstanding_cmd);
}

// The read completion has judged the read already; only the count is left.
qlmError read_scrub_callback(qlmError, void *context, xt_u32)
{
    if (block_ctrl *bcp = static_cast<block_ctrl *>(context)) qlm_atomic_dec(&bcp->read_scrub_outstanding_cmd);
    return NO_ERROR;
}

void rvn_reset_read_scrub(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    bm.read_scrub_block = 0;
    bm.read_scrub_b2n_idx = 0;
    bm.read_scrub_page = 0;
    bm.read_scrub_offset = 0;
}

void enable_fast_read_scrub_mode(xt_u8 dev_id, xt_u8 enable)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp) ccp->fast_read_scrub = enable;
}
