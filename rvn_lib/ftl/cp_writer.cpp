// Checkpoint requests, the writer step and the boot-page ring.
#include "cp_writer.h"

#include <cstring>

#include "block.h"
#include "checkpoint.h"
#include "bootload.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "free.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sys_page.h"

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

qlmError start_checkpoint(pf_protection_mgr *pmp)
{
    // Asked from the completions (an error's checkpoint) and from the
    // scheduler beside them: the note is stored whole.
    if (pmp->ccp && pmp->ccp->blk_ctrl)
        __atomic_store_n(&pmp->wl_block, (xt_u32)bm_count_read(&pmp->ccp->blk_ctrl->block_manager.wl_blk), __ATOMIC_RELAXED);
    // This is a count of requests, not a queue. The idle step of the writer sets it back to zero,
    // so five requests made before it looks give one image.
    qlm_atomic_inc(&pmp->checkpoint_cnt);
    return NO_ERROR;
}

namespace {
// Null both for an unknown device and for a controller whose pfp_mgr is not set, so the entry
// points below do nothing in either case.
pf_protection_mgr *pmp_of(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->pfp_mgr : nullptr;
}
}  // namespace

void rvn_trigger_checkpoint(xt_u8 dev_id)
{
    if (pf_protection_mgr *pmp = pmp_of(dev_id)) start_checkpoint(pmp);
}

void rvn_suspend_checkpoint(xt_u8 dev_id)
{
    // Only wr_idle tests this flag. An image already under way runs to its end, and requests made
    // meanwhile stay counted in checkpoint_cnt.
    if (pf_protection_mgr *pmp = pmp_of(dev_id)) pmp->suspend_cp_dump = 1;
}

void reset_se_check_point_flag(xt_u8 dev_id)
{
    // Clear this before asking for the checkpoint to wait for; cleared later, it could wipe out
    // the mark of an image that has just finished.
    if (pf_protection_mgr *pmp = pmp_of(dev_id)) pmp->se_check_point_write_done = 0;
}

xt_u32 return_se_check_point_flag(xt_u8 dev_id)
{
    // A missing controller reads as 0, the same as a checkpoint not yet written.
    pf_protection_mgr *pmp = pmp_of(dev_id);
    return pmp ? pmp->se_check_point_write_done : 0;
}

// ---------------------------------------------------------------------------
// Ring geometry
// ---------------------------------------------------------------------------

xt_u32 cp_ring_pages(const rvn_controller *ccp)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    if (cf->nand_type == 2) return cf->b17_logic_page_num;
    if (cf->nand_type == 3 || cf->nand_type == 5) return cf->num_slc_pg;
    return cf->num_pg;
}

xt_u32 cp_page_write_cmpls(const rvn_controller *ccp, xt_u8 mirror)
{
    // Completions to expect for one page. With blk0_page_data_unit 4, type 5 gives 6 per copy and
    // 12 with the mirror; the other types give 5 and 10. The writer waits for this exact number,
    // so it must match what the submit issues.
    const xt_u32 per_copy = ccp->cf.blk0_page_data_unit + (ccp->cf.nand_type == 5 ? 2 : 1);
    return mirror ? 2 * per_copy : per_copy;
}

namespace {
struct ring_geo {
    xt_u32 n;     // ring dies
    xt_u32 p;     // pages of a ring block
    xt_u32 g;     // positions of a page
    xt_u32 e;     // width of the position field
    xt_u32 w;     // width of the page field
};

ring_geo ring_of(const rvn_controller *ccp)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    ring_geo r;
    // A die count of zero becomes 1, because n is the divisor of every die calculation on the
    // ring.
    r.n = ccp->sw_cfg.boot_page_die_num ? ccp->sw_cfg.boot_page_die_num : 1;
    r.p = cp_ring_pages(ccp);
    r.g = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    // The widths are differences of shifts, so the position field must end where the die field
    // starts, and the page field where the block field starts.
    r.e = (xt_u32)(cf->sw_off_ce - cf->sw_off_ch);
    r.w = (xt_u32)(cf->sw_off_blk - cf->sw_off_pg);
    return r;
}

xt_u32 pba_die(const rvn_controller *ccp, xt_u64 pba) { return (xt_u32)((pba >> ccp->cf.sw_off_ce) & ccp->sw_cfg.die_mask); }
xt_u32 pba_page(const rvn_controller *ccp, xt_u64 pba) { return (xt_u32)((pba >> ccp->cf.sw_off_pg) & ccp->cf.sw_mask_pg); }
}  // namespace

// Packs die, page and position next to each other, so that plain addition carries from position to
// page to die. With e = 3 and w = 4, die 1, page 2, position 6 becomes 128 + 16 + 6 = 150; adding
// 2 gives 152, which is page 3, position 0. Bits below sw_off_ch are dropped.
xt_u64 pba_to_bootpba(rvn_controller *ccp, xt_u64 pba)
{
    const ring_geo r = ring_of(ccp);
    const xt_u64 pos = (pba >> ccp->cf.sw_off_ch) & ((1ull << r.e) - 1);
    return ((xt_u64)(pba_die(ccp, pba) % r.n) << (r.e + r.w)) | ((xt_u64)pba_page(ccp, pba) << r.e) | pos;
}

xt_u64 bootpba_to_pba(rvn_controller *ccp, xt_u64 b)
{
    const ring_geo r = ring_of(ccp);
    const qlm_board_nand_type *cf = &ccp->cf;
    // The modulo closes the ring: a carry out of the last die lands on die 0.
    xt_u32 die = (xt_u32)(b >> (r.e + r.w)) % r.n;
    xt_u32 page = (xt_u32)((b >> r.e) & ((1ull << r.w) - 1));
    xt_u64 pos = b & ((1ull << r.e) - 1);
    // The page field can hold more values than a ring block has pages. With p = 12, w = 4, e = 3
    // and g = 8, page 11, position 6 of die 0 is 94; the step to 96 reads as page 12 and is turned
    // into page 0, position 0 of die 1. When p fills the field exactly, the carry reaches the die
    // without this branch.
    if (page >= r.p) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "page = %d exceed maximum(%d), die = %d, die++\n", page, r.p, die);
        pos = b % (r.g ? r.g : 1);
        page = 0;
        die = (die + 1) % r.n;
    }
    return ((xt_u64)die << cf->sw_off_ce) | ((xt_u64)page << cf->sw_off_pg) | (pos << cf->sw_off_ch);
}

xt_u64 cp_ring_next(rvn_controller *ccp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    const ring_geo r = ring_of(ccp);
    // The writer moves two positions per page write. On a two-die card with num_ch 8, g 8 and e 3,
    // position 2 steps to 4, which is in the upper half, so 4 more are added and the result is
    // position 0 of the next page.
    xt_u64 b = pba_to_bootpba(ccp, pba) + 2;
    // A card of two dies uses only the lower half of the positions of a page.
    if ((xt_u32)cf->num_ce * cf->num_lun == 2 && r.g && (b % r.g) >= (xt_u32)cf->num_ch / 2) b += cf->num_ch / 2;
    return bootpba_to_pba(ccp, b);
}

void cp_ring_erase_ahead(rvn_controller *ccp, xt_u32 cur_die)
{
    const xt_u32 d = (cur_die + 1) % ring_of(ccp).n;
    erase_block(ccp->blk_ctrl, 0, (xt_u16)d, CP_CHECKPOINT, 0);
    // The hot counts go up once per lap, when the erase reaches die 0, and not for every die's
    // block.
    if (d == 0) {
        BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
        bm->blockTable[0].hotCount++;
        bm->totalHotCount++;
        bm->totalHotCountWithoutInject++;
        bm->blk0HotCountWithoutInject++;
    }
    trigger_rvn_crash(ccp, CRASH_CP_ERASE);
}

// Returns the next ring address without storing it; the caller assigns bpage_pba. With with_erase
// set it may also erase the following die's block.
xt_u64 cp_bpage_pba_update(pf_protection_mgr *pmp, xt_u8 with_erase)
{
    rvn_controller *ccp = pmp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    const ring_geo r = ring_of(ccp);
    const xt_u64 next = cp_ring_next(ccp, pmp->bpage_pba);
    const xt_u32 cur_die = pba_die(ccp, pmp->bpage_pba);
    const xt_u64 pos = (next >> cf->sw_off_ch) & ((1ull << r.e) - 1);
    // True once per ring block: on the step that leaves its middle page for a new one. With p =
    // 256, leaving page 128 of die 0 erases block 0 of die 1, while pages 129 to 255 are still
    // ahead of the writer.
    if (with_erase && pos == 0 && pba_page(ccp, pmp->bpage_pba) == r.p / 2) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "Next page pba: %xh, current page %d, current die %d\n", (xt_u32)next,
                pba_page(ccp, pmp->bpage_pba), cur_die);
        cp_ring_erase_ahead(ccp, cur_die);
    }
    // A step that does not move would send the next page of the image to the address just written.
    if (next == pmp->bpage_pba) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR, "pba %llx bpage_pba %llx\n", (unsigned long long)next,
                (unsigned long long)pmp->bpage_pba);
        FTL_ASSERT(ccp);
    }
    return next;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

xt_u32 cp_writer_ctx_init(pf_protection_mgr *pmp, xt_u8 load)
{
    rvn_controller *ccp = pmp->ccp;
    // Clears every field declared before bpage_found. Fields that must outlive a new image, such
    // as ccp, bpage and bpage_pba, which wr_init and the later steps go on using, have to stay at
    // or behind that member.
    if (ccp->scheduler && sched_system_state(ccp->scheduler) > STS_WAIT_SYSTEM_READY)
        memset(pmp, 0, offsetof(pf_protection_mgr, bpage_found));
    // The request is moved to ccp->clean and cleared at its source, so a later call does not take
    // it again.
    if (ccp->param.clean) {
        pmp->mfb_step = 1;
        ccp->clean = ccp->param.clean;
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "init mfb_step = %d, clean = %d\n", pmp->mfb_step, ccp->clean);
        ccp->param.clean = 0;
    }
    // Returns 1 for success and 0 for failure, unlike the qlmError functions. Buffers already
    // present are kept, so repeated calls with load set do not allocate twice.
    if (!load || pmp->bpage_arr) return 1;
    const xt_u32 size = ccp->sw_cfg.boot_page_size;
    const xt_u32 chunks = size / BPAGE_CHUNK_BYTES;
    if (!chunks) return 0;
    pmp->bpage_arr = static_cast<xt_u8 **>(rvn_ctrl_zalloc(ccp, chunks * sizeof(xt_u8 *)));
    if (!pmp->bpage_arr) return 0;
    // Set before the loop so that cp_writer_ctx_free can walk the array when an allocation fails
    // midway.
    pmp->bpage_chunks = chunks;
    // Chunk 0 also takes the power-fail copyback's contiguous reads; the others
    // only ever hold their 128 KiB of the image.
    const xt_u32 first = size < BPAGE_CHUNK_ALLOC_MAX ? size : BPAGE_CHUNK_ALLOC_MAX;
    for (xt_u32 i = 0; i < chunks; i++) {
        pmp->bpage_arr[i] = static_cast<xt_u8 *>(rvn_ctrl_zalloc(ccp, i ? BPAGE_CHUNK_BYTES : first));
        if (!pmp->bpage_arr[i]) {
            // Everything is given back on failure, which leaves bpage_arr null and lets wr_init
            // try the whole allocation again on its next step.
            cp_writer_ctx_free(pmp);
            return 0;
        }
    }
    pmp->bpage = pmp->bpage_arr[0];
    pmp->buf_backup = rvn_ctrl_zalloc(ccp, BPAGE_BUF_BACKUP_BYTES);
    if (!pmp->buf_backup) {
        cp_writer_ctx_free(pmp);
        return 0;
    }
    rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "allocate boot page double size: %d Bytes, st add %p, ttl %d\n", size,
            (void *)pmp->bpage, chunks);
    return 1;
}

void cp_writer_ctx_free(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    if (pmp->bpage_arr) {
        for (xt_u32 i = 0; i < pmp->bpage_chunks; i++) rvn_ctrl_free(ccp, pmp->bpage_arr[i]);
        rvn_ctrl_free(ccp, pmp->bpage_arr);
    }
    rvn_ctrl_free(ccp, pmp->buf_backup);
    // A null bpage_arr is what makes the next cp_writer_ctx_init allocate again. buf points into
    // one of the freed chunks, so it has to go too.
    pmp->bpage_arr = nullptr;
    pmp->bpage = nullptr;
    pmp->buf = nullptr;
    pmp->buf_backup = nullptr;
    pmp->bpage_chunks = 0;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

qlmError cp_wr_cmpl_cb(qlmError status, void *context, xt_u32)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(context);
    pf_protection_mgr *pmp = ccp ? ccp->pfp_mgr : nullptr;
    if (!pmp) return NO_ERROR;
    // Counted before the outstanding count drops, so that once wr_bpage_cmpl sees zero outstanding
    // the failure is already recorded.
    if (status != NO_ERROR) qlm_atomic_inc(&pmp->cp_failed);
    for (;;) {
        // Takes one off without going below zero. If another thread changed the count since the
        // read, the exchange fails and the loop reads again; at zero the completion is ignored.
        const xt_32 v = qlm_atomic_read(&pmp->bpage_write);
        if (v <= 0 || qlm_atomic_cmpxchg(&pmp->bpage_write, v, v - 1) == v) break;
    }
    return NO_ERROR;
}

namespace {
typedef void (*cp_wr_step)(pf_protection_mgr *pmp);

void wr_idle(pf_protection_mgr *pmp)
{
    if (qlm_atomic_read(&pmp->checkpoint_cnt) == 0 || pmp->suspend_cp_dump) return;
    // Requests arriving between the test and this store are absorbed: the
    // snapshot of the next state covers them.
    qlm_atomic_set(&pmp->checkpoint_cnt, 0);
    cp_wr_set_state(pmp, CP_WR_INIT);
}

void wr_init(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    if (!pmp->bpage_arr && !cp_writer_ctx_init(pmp, 1)) return;  // no memory yet: retry next round
    // Bytes the snapshot does not fill then go to flash as zero, not as remains of the previous
    // image.
    for (xt_u32 i = 0; i < pmp->bpage_chunks; i++) memset(pmp->bpage_arr[i], 0, BPAGE_CHUNK_BYTES);
    rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "boot pagev total size: %d %d.\n", ccp->sw_cfg.boot_page_size,
            ccp->cf.blk0_page_data_unit);
    // On ERROR_ASSERT the state stays CP_WR_INIT, so the next step clears the buffers and takes
    // the snapshot again.
    if (cp_snapshot(pmp, reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage)) == ERROR_ASSERT) return;
    if (!pmp->life_meter_update_state) pmp->life_meter_update_state = 1;
    // Must come before the assignments below, since it may clear part of the structure they set
    // up.
    cp_writer_ctx_init(pmp, 0);
    qlm_atomic_set(&pmp->bpage_write, 0);
    qlm_atomic_set(&pmp->cp_failed, 0);
    __atomic_store_n(&pmp->buf_offset, 0u, __ATOMIC_RELAXED);
    pmp->buf = pmp->bpage;
    // All ones means no page of this image has been submitted yet; wr_bpage_update replaces it
    // with the address of the first one.
    pmp->last_bpage_pba = PF_ALL_ONES32;
    cp_wr_set_state(pmp, CP_WR_BPAGE_UPDATE);
}

void wr_bpage_update(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    // Nothing has been changed at this point, so the same page is tried again on the next step.
    if (is_chkpt_q_full(ccp->flash_mgr)) return;
    const xt_u32 expect = cp_page_write_cmpls(ccp, 1);
    // Added before the submit because completions may arrive before it returns. Counted
    // afterwards, they would find zero, be ignored, and leave the wait for completions without an
    // end.
    qlm_atomic_add((xt_32)expect, &pmp->bpage_write);
    xt_u32 lost = 0;
    const qlmError r = cp_wr_fcmd_submit_b17(pmp, pmp->buf, pmp->bpage_pba, ccp->cf.blk0_page_data_unit, 0, 0, 0,
                                             ccp, cp_wr_cmpl_cb, &lost);
    if (r != NO_ERROR) {
        // The whole expectation is taken back. buf and bpage_pba have not moved, so the next step
        // submits the same page again.
        qlm_atomic_sub((xt_32)expect, &pmp->bpage_write);
        return;
    }
    if (lost) {
        // Commands the driver refused never complete: stop counting on them,
        // and the image is not whole on flash.
        qlm_atomic_sub((xt_32)lost, &pmp->bpage_write);
        qlm_atomic_inc(&pmp->cp_failed);
    }
    // Each page carries blk0_page_data_unit * 4096 bytes: with 4 units that is 16,384, so an image
    // of 1 MiB takes 64 steps.
    const xt_u32 size = ccp->sw_cfg.boot_page_size;
    // The image's progress, which a watcher may read from its own thread
    // (only this thread moves it).
    __atomic_store_n(&pmp->buf_offset, pmp->buf_offset + ccp->cf.blk0_page_data_unit * 4096, __ATOMIC_RELAXED);
    // Looked up again for each page because the chunks are separate allocations: advancing the old
    // pointer would run off the end of a chunk.
    if (pmp->buf_offset < size) pmp->buf = get_bpage_buff(pmp, pmp->buf_offset);
    if (pmp->last_bpage_pba == PF_ALL_ONES32) pmp->last_bpage_pba = pmp->bpage_pba;
    pmp->bpage_pba = cp_bpage_pba_update(pmp, 1);
    // Test hook that picks the crash offset from the low three bits of the clock: size, size / 2
    // and so on down to size / 128. For 1 MiB and low bits of 3 it fires at 131,072.
    if (ccp->crash_loc == CRASH_CP_WRITE && ccp->scheduler &&
        pmp->buf_offset == (size >> (ccp->scheduler->time_us & 7))) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "ck crash test: boot pagev total size: %d, crash offset %d\n", size,
                pmp->buf_offset);
        trigger_rvn_crash(ccp, CRASH_CP_WRITE);
    }
    if (pmp->buf_offset >= size) {
        pmp->cp_wait_start = qlm_gettimeus();
        cp_wr_set_state(pmp, CP_WR_BPAGE_CMPL);
    }
}

bool drive_gone(const rvn_controller *ccp)
{
    return qlm_atomic_read(&ccp->surprising_remove) || qlm_atomic_read(&ccp->probe_sr);
}

void wr_bpage_cmpl(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    trigger_rvn_crash(ccp, CRASH_CP_WRITE);
    const xt_32 ost = qlm_atomic_read(&pmp->bpage_write);
    // A drive that is gone completes nothing more.
    if (ost != 0 && !drive_gone(ccp)) {
        const xt_u64 now = qlm_gettimeus();
        // This only limits the log to one line per interval; the wait itself has no time limit.
        if (now - pmp->cp_wait_start >= CP_WAIT_LOG_US) {
            pmp->cp_wait_start = now;
            rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "cp_write wait, ost = %d\n", ost);
        }
        return;
    }
    rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "cp_write finished, ost = %d\n", ost);
    const xt_32 failed = qlm_atomic_read(&pmp->cp_failed);
    if (failed == 0 && !drive_gone(ccp)) {
        // A request that came in while this image was being written needs a newer snapshot, so the
        // done flag waits for that image.
        if (qlm_atomic_read(&pmp->checkpoint_cnt) == 0) pmp->se_check_point_write_done = 1;
        qlm_atomic_inc(&pmp->finish_cnt);
        if (pmp->gsd_cp_wr == 1) pmp->gsd_cp_wr = 0;
        pmp->cp_failed_images = 0;
        // Reached only when every page write of the image completed without a failure.
        if (ccp->blk_ctrl) sblk_release_garbage(ccp->blk_ctrl);
    } else if (drive_gone(ccp)) {
        // Nothing more can reach the flash; let a waiting stop go on.
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR, "checkpoint not written, device gone\n");
        if (pmp->gsd_cp_wr == 1) pmp->gsd_cp_wr = 0;
    } else if (++pmp->cp_failed_images < CP_MAX_FAILED_IMAGES) {
        // An image with a failed page is not recorded as written: the next
        // image goes to the following ring positions.
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR, "checkpoint #%d failed on %d page writes, writing a new one\n",
                pmp->cp_version - 1, failed);
        // Going back to idle below lets the next step pick this request up. gsd_cp_wr stays set,
        // so a waiting stop keeps waiting for the new image. With a limit of 3, the first two
        // failures in a row come here and the third freezes the drive.
        start_checkpoint(pmp);
    } else {
        // The ring keeps failing: more tries only erase ring blocks ahead and
        // nothing waiting for a checkpoint would ever go on. The drive is
        // frozen with the failure said; a waiting stop ends.
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR,
                "checkpoint #%d failed on %d page writes, %d images in a row: no checkpoint can be written, "
                "freezing the drive\n",
                pmp->cp_version - 1, failed, pmp->cp_failed_images);
        pmp->cp_failed_images = 0;
        if (pmp->gsd_cp_wr == 1) pmp->gsd_cp_wr = 0;
        // Set before the assert, so the writer is not left in the completion state with the
        // failure still counted.
        cp_wr_set_state(pmp, CP_WR_IDLE);
        FTL_ASSERT(ccp);
        return;
    }
    cp_wr_set_state(pmp, CP_WR_IDLE);
}

void wr_fault(pf_protection_mgr *pmp) { FTL_PANIC(pmp->ccp); }

cp_wr_step wr_step_of(xt_u32 state)
{
    switch (state) {
    case CP_WR_IDLE: return wr_idle;
    case CP_WR_INIT: return wr_init;
    case CP_WR_BPAGE_UPDATE: return wr_bpage_update;
    case CP_WR_BPAGE_CMPL: return wr_bpage_cmpl;
    default: return wr_fault;
    }
}
}  // namespace

// Runs one step and returns; the state lives in pmp, so it has to be called again and again. An
// image goes from idle through init to one page per call, then waits for completions and returns
// to idle. A step that cannot go on leaves the state as it is and is run again on the next call.
void cp_writer_task(pf_protection_mgr *pmp) { wr_step_of(cp_wr_state_of(pmp))(pmp); }
