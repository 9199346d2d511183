// Power-fail services for the block FTL.
#include "pf_services.h"

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "fifo.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "program_order.h"
#include "qlm_linux_funcs.h"
#include "raid_rebuild.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "support_dump.h"
#include "writer.h"

namespace {
// Both checkpoint limits count passes of the wait loop, not time: the first 100000 or so passes
// spin, later ones yield the processor, and past 15000000 the wait gives up.
constexpr xt_u32 CP_WAIT_CHECKS = 15000000;
constexpr xt_u32 CP_WAIT_BUSY_CHECKS = 100000;
// Each pass sleeps 100 us, so 100000 passes are nominally 10 s. Because sleeps can return early, a
// first round of passes counts as a time-out only when more than 999999 us have really gone by.
constexpr xt_u32 ERASE_WAIT_CHECKS = 100000;
constexpr xt_u64 ERASE_WAIT_MIN_US = 999999;
constexpr xt_u32 MULTI_PAGE_TYPES = 0x92;  // page types 1, 4 and 7
// The hand-back's wait for the system stream's programs: a card programs a
// whole unit within milliseconds; one that has not in 10 s is not going to.
constexpr xt_u64 SYS_PROG_WAIT_US = 10000000;
// Longest single sleep of that wait, so that the condition and the total time are looked at again
// every 100 ms even if nobody wakes the queue.
constexpr xt_u64 SYS_PROG_SLICE_US = 100000;

// The last unit the system stream placed since its thread started, when it
// ends a parity group: its superblock and write unit (false when there is
// none: nothing placed, or a group the next writes go on filling, whose
// programs the card reports only once the group is whole).
struct sys_unit {
    // Carried along because the wait callback receives a single pointer and needs the controller
    // for both the stream and the drive state.
    rvn_controller *ccp;
    xt_u16 blk;
    // Unit address as blk_pba2b2n gives it, the form compared with the stream's programmed point.
    xt_u64 unit;
};

// Decides from the append point whether the group is closed: an append point still in the same
// superblock but not at the first address of a parity group means later writes go on filling the
// group. An append point that has left the superblock counts as closed. *u is written only when
// the answer is true.
bool sys_unit_ending_group(rvn_controller *ccp, sys_unit *u)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u64 last = bcp ? b2n_placed(&ccp->b2n_mgr->act_b2n_list[RVN_SYS_STREAM]) : 0;
    if (!last) return false;
    const xt_u32 b = addr_sblock(&bcp->geo, last);
    // The range check comes before the block number is narrowed to 16 bits and used for the append
    // point.
    if (b >= bcp->geo.cf->num_blk) return false;
    const xt_u64 unit = blk_pba2b2n(bcp, last);
    const xt_u64 next = get_append_point(bcp, (xt_u16)b, 0);
    if (addr_sblock(&bcp->geo, next) == b && !isfirstpba_paritygroup(bcp, next)) return false;
    u->ccp = ccp;
    u->blk = (xt_u16)b;
    u->unit = unit;
    return true;
}

// The programmed point counts only when it lies in the same superblock as the unit, because the
// order of two addresses says nothing about progress across superblocks. Zero means that no
// program has completed yet.
bool sys_unit_programmed(const sys_unit *u)
{
    block_ctrl *bcp = u->ccp->blk_ctrl;
    const xt_u64 done = b2n_prog_done(&u->ccp->b2n_mgr->act_b2n_list[RVN_SYS_STREAM]);
    return done && addr_sblock(&bcp->geo, done) == u->blk && blk_compare_pba(bcp, done, u->unit) >= 0;
}

// Wait condition that also turns true when the drive goes down, so a true result does not prove
// the program happened; the caller asks sys_unit_programmed again to tell the two apart.
int sys_prog_wait_over(void *arg)
{
    const sys_unit *u = static_cast<const sys_unit *>(arg);
    return sys_unit_programmed(u) || blk_drive_down(u->ccp->blk_ctrl);
}

// The card acknowledges a write once it has placed it in its buffer, and
// programs a unit some time after the unit is full. The backup erase of the
// hand-back takes away what a cut would have restored, and in recover mode a
// cut saves nothing: when the system stream's last placed unit ends a parity
// group (the start pads its open system block to a group end), its program
// is waited for first. A frozen or removed drive ends the wait; a card that
// never completes it is logged and handed back all the same.
void wait_sys_units_programmed(rvn_controller *ccp)
{
    // The manager pointer is tested first because sys_unit_ending_group dereferences it. A unit
    // that is already programmed returns here without logging anything.
    sys_unit u{};
    if (!ccp->b2n_mgr || !sys_unit_ending_group(ccp, &u) || sys_unit_programmed(&u)) return;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_log(dev, RVN_PF, PL_ACT, "%s: waiting for the program of system unit %llxh (blk %d)\n", __func__,
            (unsigned long long)u.unit, u.blk);
    const xt_u64 start = qlm_gettimeus();
    bool over = false;
    // The condition is evaluated before the clock, so `over` is false only when the time ran out.
    // The last slice may carry the wait up to about 100 ms beyond the 10 s.
    while (!(over = sys_prog_wait_over(&u) != 0) && qlm_gettimeus() - start < SYS_PROG_WAIT_US)
        (void)qlm_thread_wait_event_timeout_us(&ccp->b2n_mgr->sys_prog_wait, sys_prog_wait_over, &u,
                                               SYS_PROG_SLICE_US);
    const unsigned long long waited = qlm_gettimeus() - start;
    // Programmed is tested before `over`: both can hold when the drive goes down just after the
    // program, and a program that completes right after the last check is still reported as done.
    if (sys_unit_programmed(&u))
        rvn_log(dev, RVN_PF, PL_ACT, "%s: system unit %llxh is programmed\n", __func__, (unsigned long long)u.unit);
    else if (over)
        rvn_log(dev, RVN_PF, PL_ACT, "%s: drive down, system unit %llxh not waited for after %llu us\n", __func__,
                (unsigned long long)u.unit, waited);
    else
        rvn_log(dev, RVN_PF, PL_ERR, "%s: system unit %llxh not programmed after %llu us\n", __func__,
                (unsigned long long)u.unit, waited);
}
}  // namespace

// An unknown device reads as 0, the same as a controller whose flag is clear.
xt_u8 rvn_report_pf(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->report_pf : 0;
}

xt_u8 rvn_report_gsd(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->is_gsd : 0;
}

void rvn_pf_flag_clean(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp) ccp->report_pf = 0;
}

// Hands out the manager's own buffer, not a copy, and returns how many 4 KiB units of it are
// filled. On 0 neither output has been written, so the caller must test the result before using
// them.
xt_u32 rvn_pf_mpage_buf(xt_u8 dev, const void **buf, xt_u64 *sw_pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    const pf_protection_mgr *pmp = ccp ? ccp->pfp_mgr : nullptr;
    if (!pmp || !buf || !sw_pba || !pmp->pf_mpage_cnt || !pmp->pf_mapge_buf) return 0;
    *buf = pmp->pf_mapge_buf;
    *sw_pba = pmp->pf_mpage_sw_pba;
    // The stored count is capped at what the buffer can hold, so a caller that walks the returned
    // number of units stays inside it.
    const xt_u32 most = PF_MPAGE_BUF_SIZE / 4096;
    return pmp->pf_mpage_cnt < most ? pmp->pf_mpage_cnt : most;
}

void gsd_sys_band_tail_pba(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    ccp->blk_ctrl->block_manager.sys_band_tail_pba = pba;
    rvn_log(dev, RVN_PF, PL_ACT, "%s: sys_band_tail_pba %llxh\n", __func__, (unsigned long long)pba);
}

// Returns 0 both for a device without block control and for a tail that was set to 0; the caller
// cannot tell these apart.
xt_u64 rvn_sys_band_tail_pba(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->blk_ctrl ? ccp->blk_ctrl->block_manager.sys_band_tail_pba : 0;
}

// Ends the power-fail data copy: clears its records, frees the source blocks, then requests a
// checkpoint and waits for it. The tables change before the request is raised so that the
// checkpoint carries the new state. As the scheduler thread writes the checkpoint, calling this
// from that thread would wait for itself.
void pf_user_block_copy_flag_clean(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->pfp_mgr) return;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    for (xt_u8 &f : bm->user_blk_pf_rec) f = 0;
    bm->pf_data_movement_cnt = 0;
    rvn_log(dev, RVN_PF, PL_ACT,
            "%s: user_blk_pf_rec and  pf_data_movement_cnt has been reset to 0: before checkpoint write \n", __func__);
    // The walk starts at 2, so superblocks 0 and 1 keep their status whatever it is. Only blocks
    // sealed by the power-fail path are freed.
    for (xt_u32 s = 2; s < bm->numOfSuperBlock; s++) {
        if (bm->blockTable[s].status != BS_PF_SEALED_USER_BLOCK) continue;
        sblock_set_status(&bm->blockTable[s], BS_DEALLOCATED_BLOCK);
        rvn_log(dev, RVN_BLK, PL_ACT, "%s, sblock %d, has finished pf data copy and is deallocated \n", __func__, s);
    }
    // The wear-levelling block count is stored before the request counter is raised.
    __atomic_store_n(&pmp->wl_block, (xt_u32)bm_count_read(&bm->wl_blk), __ATOMIC_RELAXED);
    qlm_atomic_inc(&pmp->checkpoint_cnt);
    // The checkpoint writer runs in the scheduler thread: wait until it has
    // taken the request and written it.
    for (xt_u32 n = 0; cp_wr_state_of(pmp) != CP_WR_IDLE || qlm_atomic_read(&pmp->checkpoint_cnt) != 0; n++) {
        // A checkpoint that does not finish asserts only while the drive is up; on a drive that
        // went down the wait just ends.
        if (n > CP_WAIT_CHECKS) {
            rvn_log(dev, RVN_PF, PL_ERR, "%s: checkpoint write cannot be finished \n", __func__);
            if (!blk_drive_down(ccp->blk_ctrl)) FTL_ASSERT(ccp);
            break;
        }
        if (n > CP_WAIT_BUSY_CHECKS) qlm_schedule();
        qlm_smp_mb();
    }
    rvn_log(dev, RVN_PF, PL_ACT, "%s: user_blk_pf_rec has been reset to 0: after checkpoint write \n", __func__);
}

// Peeks at the head of the stream's active-block FIFO without removing it and returns that
// superblock's number. 0xFFFF stands for bad input, an empty FIFO, an index out of range, or a
// sealed block whose map-log region has not been reached yet.
xt_u32 rvn_report_maplog_blk(xt_u8 dev, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream >= B2N_NUM_STREAMS) return 0xFFFF;
    block_ctrl *bcp = ccp->blk_ctrl;
    FIFO *f = &ccp->b2n_mgr->active_blk_Fifo[stream];
    xt_u32 idx = 0xFFFF, b = 0xFFFF;
    if (f->m_cnt) {
        // FIFO entries are indexes into the active-block slots, not block numbers, so the value is
        // range-checked before the lookup.
        idx = (xt_u32)fifo_peek(f);
        if (idx < RVN_ACT_BLK_SLOTS) b = bcp->block_manager.blk_fifo.blk_list[idx].blk_id;
    }
    xt_u32 result = b;
    // Every slot holding this block number is examined and logged, and any one of them can
    // withdraw the result. With no block found the loop does not run at all.
    for (xt_u32 i = 0; b != 0xFFFF && i < RVN_ACT_BLK_SLOTS; i++) {
        const qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[i];
        if (a->blk_id != b) continue;
        const xt_u64 app = get_append_point(bcp, (xt_u16)b, 0);
        rvn_log(dev, RVN_PF, PL_ACT, "%s: blk %d, input_stream %d, blk_stream %d, status %d, append_pba %llxh, ml_pba %llxh\n",
                __func__, b, stream, a->stream, a->status, (unsigned long long)app, (unsigned long long)a->ml_app_PBA);
        // A zero ml_app_PBA means there is no map-log start to compare with. Otherwise -1 says
        // that the append point still lies before that start, so user-region units are outstanding
        // and the block is not reported. The answer is kept apart from b so that the loop and the
        // log still see the real number.
        if (a->status == BS_PF_SEALED_USER_BLOCK && a->ml_app_PBA && rvn_compare_pba(dev, app, a->ml_app_PBA) == -1) {
            rvn_log(dev, RVN_PF, PL_ACT, "%s: blk %d hasn't consumed all oustanding B2Ns in user region\n", __func__, b);
            result = 0xFFFF;
        }
    }
    rvn_log(dev, RVN_PF, PL_ACT, "%s stream %d, blk_idx %d, sblock %d\n", __func__, stream, idx, b);
    return result;
}

// Classifies the page of an address; 0 is also the answer for a missing controller or a page out
// of range. NAND type 5 decodes the page's feature word, other types look up the page type.
xt_u32 rvn_b2n_type(xt_u8 devId, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(devId);
    if (!ccp || !ccp->blk_ctrl) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 p = (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg);
    if (cf->nand_type == 5) {
        page_feature f{};
        get_page_feature(bcp, p, &f);
        const xt_u64 w = f.word;
        // A low nibble of 0 or 1 returns the 16 bits starting at bit 20: word 0x300000 gives 3. A
        // low nibble of 2 gives 2 only if the 16 bits above it are zero: word 0x2 gives 2, word
        // 0x12 gives 0.
        if ((w & 0xF) <= 1) return (xt_u32)((w >> 20) & 0xFFFF);
        if ((w & 0xF) == 2) return ((w >> 4) & 0xFFFF) == 0 ? 2u : 0u;
        return 0;
    }
    if (!bcp->page_property_B17 || p >= cf->num_pg) return 0;
    const xt_u8 t = bcp->page_property_B17[p].page_type;
    // The test t < 8 keeps the shift within the mask's byte. Page type 4 meets a set bit of 0x92
    // and gives 1, page type 5 does not and gives 0.
    return t < 8 && (MULTI_PAGE_TYPES & (1u << t)) ? 1u : 0u;
}

// Starts the erase of superblock 1 by setting the load state, waits until that state reaches
// BT_PF_DONE, and then leaves recover mode. The state is advanced elsewhere, so this function only
// polls it. Time-out and drive-down also fall through to the exit from recover mode.
void set_bt_ld_state(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->pfp_mgr) return;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    if (ccp->rrb_mgr)
        for (type2_ctrl &t : ccp->rrb_mgr->t2_ctrl) t.last_pba = 0;
    if (ccp->blk_ctrl) ccp->blk_ctrl->sblock1_free_erase_die = 0;
    // Has to precede the load state below, since that is what sets the erase going.
    wait_sys_units_programmed(ccp);
    pf_set_load_state(pmp, ccp->sblk1_erase_state);
    qlm_usleep(100);
    qlm_smp_mb();
    xt_u64 start = qlm_gettimeus();
    bool busy_delay = false;
    // The counter has no increment in the loop header; it moves at the limit check below, and is
    // put back to 0 when a round has to be repeated.
    for (xt_u32 n = 0; pf_load_state(pmp) != BT_PF_DONE;) {
        qlm_usleep(100);
        if (busy_delay) qlm_udelay(10);
        // A drive that went down (cut, frozen or removed) erases nothing
        // more: the wait ends as at its time-out, without the assert.
        if (blk_drive_down(ccp->blk_ctrl)) {
            rvn_log(dev, RVN_SCHDL, PL_ACT, "drive down, sblock 1 erase not waited for after %llu us\n",
                    (unsigned long long)(qlm_gettimeus() - start));
            break;
        }
        if (++n < ERASE_WAIT_CHECKS) continue;
        const xt_u64 waited = qlm_gettimeus() - start;
        // Tells a slow erase from short sleeps. If 100000 passes took only 400000 us, the round is
        // repeated with a 10 us busy delay per pass. That second round lasts at least 1 s by the
        // delays alone, so its end is accepted as a time-out without looking at the clock.
        if (waited > ERASE_WAIT_MIN_US || busy_delay) {
            rvn_log(dev, RVN_SCHDL, PL_ERR, "sblock 1 erase cannot be finished in 10seconds: time2 %xh, udelay_trigger %d\n",
                    (xt_u32)waited, busy_delay ? 1 : 0);
            rvn_snapshot_tables_pf(dev);
            if (!blk_drive_down(ccp->blk_ctrl)) FTL_ASSERT(ccp);
            break;
        }
        // The sleeps came back early: count again with a busy delay added.
        rvn_log(dev, RVN_SCHDL, PL_ACT, "operation triggers udelay\n");
        busy_delay = true;
        n = 0;
        start = qlm_gettimeus();
    }
    // A failed erase records the backup address while recover mode is still on, before the call
    // that ends it.
    if (pmp->sblock1_erase_failure) {
        rvn_log(dev, RVN_PF, PL_ACT, "%s: sblock1 mal-erase is detected\n", __func__);
        set_pf_backup_pba(pmp);
    }
    quit_pf_recover_mode(pmp);
    rvn_log(dev, RVN_PF, PL_ACT, "%s: quit_pf_recover_mode is done\n", __func__);
    qlm_usleep(500);
}

// ---------------------------------------------------------------------------
// Stream change after power-fail data movement
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u32 CHANGE_POLL_US = 100;
// At 100 us a poll, both limits come to roughly 100 s of nominal sleep.
constexpr xt_u32 CHANGE_WAIT_POLLS = 1000001;
constexpr xt_u32 FLUSH_WAIT_POLLS = 1000000;
// Factor between counts of 4 KiB units and the byte counts kept in the active slots: 3 units are
// 12360 bytes. Dividing cp_cpl_sz by it gives units again.
constexpr xt_u32 UNIT_BYTES = 4120;
// Bit mask over page types: 1, 2, 4, 5, 7 and 8 are set. Padding of a whole parity group is
// doubled for these.
constexpr xt_u32 TWO_PASS_PAGE_TYPES = 0x1B6;
// Lies above the slot range, so a check against RVN_ACT_BLK_SLOTS rejects it too.
constexpr xt_u16 NO_SLOT = 0xFFFF;

// The assert sequence of a failed change (nothing while the drive is already
// down), then its result.
qlmError change_fails(rvn_controller *ccp, qlmError e)
{
    if (!blk_drive_down(ccp->blk_ctrl)) FTL_ASSERT(ccp);
    return e;
}

// Sleeps between checks, so it must run where sleeping is allowed. The extra check at the end
// catches a condition that came true during the last sleep.
template <class Done> bool poll_until(Done done, xt_u32 polls)
{
    for (xt_u32 i = 0; i < polls; i++) {
        if (done()) return true;
        qlm_usleep(CHANGE_POLL_US);
    }
    return done();
}

// The number alone is not enough: a slot may still name the block after its status has changed, so
// only an active one matches. The first match wins.
xt_u16 active_slot_of(block_ctrl *bcp, xt_u32 block)
{
    const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
        if (f->blk_list[i].blk_id == block && f->blk_list[i].status == BS_ACTIVE_BLOCK) return i;
    return NO_SLOT;
}

// First good 4 KiB unit of the die of pba: the planes of the die's bad-plane
// nibble are skipped.
xt_u64 unit_start(block_ctrl *bcp, xt_u64 pba)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 sb = addr_sblock(g, pba), e = addr_phy_die_pos(g, pba);
    // A superblock or die out of range is treated as having no bad planes, so the table is not
    // read beyond its end.
    const xt_u8 mask = sb < cf->num_blk && e < g->num_blk_entrity ? bcp->block_manager.fblock[sb][e].byte & 0xF : 0;
    xt_u32 p = 0;
    while (p < 4 && (mask & (1u << p))) p++;
    // Everything below the channel field is cleared before the plane is put in. With bad-plane
    // mask 0x3, planes 0 and 1 are skipped and the address gets plane 2.
    return (pba & ~((1ull << cf->sw_off_ch) - 1)) | ((xt_u64)p << cf->sw_off_pl);
}

}  // namespace

// Moves a block filled by power-fail data movement from stream 0 to a cold stream. It finds out
// whether the block has gone over to its map-log stream, drains the queues, parks stream 0,
// flushes and pads the open parity group, and then rewrites the slot's progress before handing the
// block over. It sleeps and may wait for minutes. Stream 0 needs no change and returns at once.
qlmError pf_change_stream(xt_u32 dev, xt_u32 block, xt_u32 stream)
{
    rvn_controller *ccp = dev < 32 ? rvn_get_ctrl((xt_u8)dev) : nullptr;
    if (!ccp || !ccp->blk_ctrl || !ccp->b2n_mgr || !ccp->flash_mgr || !ccp->pfp_mgr) return ERROR_INVALID_PARAM;
    const xt_u8 d = (xt_u8)dev;
    rvn_log(d, RVN_PF, PL_ACT, "%s: block %d stream %d needs stream change \n", __func__, block, stream);
    if (stream == 0) return NO_ERROR;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    // Moved data goes to a cold stream, which has an open queue of its own.
    if ((stream != 1 && stream != 2) || block >= cf->num_blk) {
        rvn_log(d, RVN_PF, PL_ERR, "%s: block %d stream %d cannot take moved data\n", __func__, block, stream);
        return ERROR_INVALID_PARAM;
    }
    b2n_manager_s *b2n = ccp->b2n_mgr;
    flash_mgr_t *fmp = ccp->flash_mgr;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    qlm_blk_fifo *f = &bm->blk_fifo;

    xt_u8 mlog = 0;
    // A missing slot is tolerated here and leaves mlog at 0; the second lookup, after the waits,
    // insists on one.
    xt_u16 k = active_slot_of(bcp, block);
    if (k != NO_SLOT) {
        qlm_active_blk *a = &f->blk_list[k];
        const xt_u8 s = a->stream;
        if (is_mlog_stream(b2n, s)) {
            mlog = 1;
        } else if (b2n_spare_held(b2n, s) || spare_check(b2n, s)) {
            // The stream is read again because the buffer-to-NAND thread may have switched the
            // block between the first read and the spare check.
            mlog = is_mlog_stream(b2n, __atomic_load_n(&a->stream, __ATOMIC_ACQUIRE));
        } else {
            // The block is full: the buffer-to-NAND thread switches it to its
            // map-log stream.
            if (!poll_until([&] { return is_mlog_stream(b2n, __atomic_load_n(&a->stream, __ATOMIC_ACQUIRE)) != 0; },
                            CHANGE_WAIT_POLLS)) {
                rvn_log(d, RVN_SCHDL, PL_ERR, "%s: need block switch for block %d stream %d but nver  finished\n",
                        __func__, block, stream);
                rvn_snapshot_tables_pf(d);
                return change_fails(ccp, ERROR_TIMEOUT);
            }
            mlog = 1;
        }
    }
    if (!poll_until([&] { return all_nvme_queue_is_empty(fmp) != 0; }, CHANGE_WAIT_POLLS)) {
        rvn_log(d, RVN_SCHDL, PL_ERR, "%s: outstanding cmds cannot be finished\n", __func__);
        rvn_snapshot_tables_pf(d);
        return change_fails(ccp, ERROR_TIMEOUT);
    }
    rvn_dump_app_q(d, 2);
    rvn_log(d, RVN_PF, PL_ACT,
            "%s: block %d stream %d is_mlog_stream %d data movement is done. Start to change stream \n", __func__, block,
            stream, mlog);
    // The buffer-to-NAND thread leaves stream 0 alone from here on: a pass
    // that began before would still post a program and move the stream's
    // flush point read below, so the park waits for it to end.
    b2n_park_streams(b2n, 1u << 0, B2N_STOPPED);

    // Looked up afresh, since slots may have changed during the waits above.
    k = active_slot_of(bcp, block);
    if (k == NO_SLOT) {
        rvn_log(d, RVN_SYS, PL_ERR, "%s: cannot find block %d, stream %d in active block list \n", __func__, block,
                stream);
        return change_fails(ccp, ERROR_ASSERT);
    }
    qlm_active_blk *a = &f->blk_list[k];
    // Read only after the park, when the flush point no longer moves.
    const xt_u64 fpba = fmp->flush_stream.b2n_fpba[0];
    xt_u64 ppba = fpba, ap = 0;
    // In the map-log case the flush target is the flush point itself, and if that lies in another
    // block, that block is noted for discarding. Otherwise the target is the parity address of the
    // append point's group, and a flush point outside the block is an error.
    if (mlog) {
        if (addr_sblock(g, fpba) != block) {
            bcp->pf_data_movement_discard = 1;
            bcp->pf_data_movement_discard_block = (xt_u16)addr_sblock(g, fpba);
            rvn_log(d, RVN_PF, PL_ACT, "%s, ppba %llxh, discard_block %d\n", __func__, (unsigned long long)ppba,
                    bcp->pf_data_movement_discard_block);
        }
    } else {
        ap = get_append_point(bcp, (xt_u16)block, 0);
        ppba = get_parity_pba(bcp, ap, 0);
        if (addr_sblock(g, fpba) != block) {
            rvn_log(d, RVN_SYS, PL_ERR,
                    "%s: ppba %llxh, fbpa %llxh (block %d) stream %d and input block %d stream %d are different \n",
                    __func__, (unsigned long long)ppba, (unsigned long long)fpba, addr_sblock(g, fpba), 0, block,
                    stream);
            return change_fails(ccp, ERROR_ASSERT);
        }
    }
    bcp->pf_data_movement_padding = 1;
    bcp->pf_padding_sz = slot_count(&a->size_spare_padding);
    bcp->pf_data_movement_ppba = ppba;

    // The write unit before the flush point: one die back at a time, past
    // dies whose planes are all bad.
    xt_u64 b2n_pba = 0;
    // Subtracting from the whole address lets a step back from the first die borrow from the
    // fields above. The search gives up when i + 1 matches the die count in its low byte: with 128
    // dies, i = 1 to 126 are tried and 127 ends it.
    for (xt_u32 i = 1;; i++) {
        const xt_u64 cand = ppba - ((xt_u64)i << cf->sw_off_ch);
        if (((i + 1) & 0xFF) == (g->num_blk_entrity & 0xFF)) {
            rvn_log(d, RVN_PF, PL_ERR,
                    "%s, cannot find the previous b2n: current b2n pba %llxh,entity %d, bd_pl_mask %xh\n", __func__,
                    (unsigned long long)cand, (xt_u32)((cand >> cf->sw_off_ch) & g->blk_phy_entrity_mask),
                    get_vbd_pl_mask(bcp, cand));
            return change_fails(ccp, ERROR_TIMEOUT);
        }
        if (get_vbd_pl_mask(bcp, cand) != g->blk_all_bad_flags) {
            b2n_pba = cand;
            break;
        }
    }

    xt_u32 h = 0;
    xt_u64 pad = (xt_u64)cal_parity_padding_size(bcp, (xt_u16)block, &h) * UNIT_BYTES;
    // No padding can mean two things for a data block. If the append point is already past the
    // parity address (r is 1), nothing is left to pad; otherwise the whole group is, and its size
    // is worked out here.
    if (!pad && !mlog) {
        const xt_8 r = rvn_compare_pba(d, ap, ppba);
        rvn_log(d, RVN_PF, PL_ACT, "%s padding_len %xh, result %d, whole parity group\n", __func__, (xt_u32)pad, r);
        if (r != 1) {
            // The group number is the bit field from sw_off_ce + 1 up to just below the page
            // field. With offsets 10 and 14, for example, that is bits 11 to 13.
            const xt_u8 gp = (xt_u8)((ap >> (cf->sw_off_ce + 1)) & ((1ull << (cf->sw_off_pg - cf->sw_off_ce - 1)) - 1));
            pad = (xt_u64)get_parity_size(bcp, block, gp) * UNIT_BYTES;
            const xt_u32 page = addr_page(g, ap);
            const xt_u8 pt = bcp->page_property_B17 && page < cf->num_pg ? bcp->page_property_B17[page].page_type : 0;
            // A group of 100 units is 412000 bytes, and 824000 when the page type is in the mask.
            // Type 4 is in it, type 3 is not; the test pt < 9 bounds the shift.
            if (pt < 9 && ((TWO_PASS_PAGE_TYPES >> pt) & 1)) pad *= 2;
            rvn_log(d, RVN_PF, PL_ACT, "%s gp_id %d, padding_len %xh, block %d, lst_pba %llxh\n", __func__, gp,
                    (xt_u32)pad, block, (unsigned long long)ap);
        }
    }
    rvn_log(d, RVN_PF, PL_ACT,
            "%s, padding for act_block %d, append_point %llxh, ppba %llxh, fpba %llx. block is changed to stream %d, "
            "is_mlog_stream %d, b2n_pba %llxh, pf_data_movement_discard %d, pf_data_movement_discard_block %d, "
            "pf_data_movement_padding %d, pf_data_movement_ppba %llxh, pf data movement %d\n",
            __func__, k, (unsigned long long)ap, (unsigned long long)ppba, (unsigned long long)fpba, stream, mlog,
            (unsigned long long)b2n_pba, bcp->pf_data_movement_discard, bcp->pf_data_movement_discard_block,
            bcp->pf_data_movement_padding, (unsigned long long)bcp->pf_data_movement_ppba, bm->pf_data_movement);
    // Any non-zero result is passed on to the caller as the error code.
    const xt_u8 fr = data_stream_flush(b2n, 0, ppba, fpba);
    if (fr) {
        rvn_log(d, RVN_SYS, PL_ERR, "%s: padding eor: %xh \n", __func__, fr);
        return change_fails(ccp, (qlmError)fr);
    }
    (void)qlm_wait_datamove_done(ccp->qlm_mdrv, b2n_pba, stream, block);
    update_padding_size(b2n, 0, (xt_u16)block, pad, h);
    qlm_usleep(CHANGE_POLL_US);
    if (!poll_until([&] { return !fm_flush_pending(&fmp->flush_stream, 0); },
                    FLUSH_WAIT_POLLS)) {
        rvn_log(d, RVN_PF, PL_ERR, "%s: HW flushing cannot be finished \n", __func__);
        return change_fails(ccp, ERROR_TIMEOUT);
    }
    rvn_log(d, RVN_PF, PL_ACT, "%s: padding finished \n", __func__);

    xt_u16 ks = NO_SLOT;
    if (mlog) {
        const b2n_cmd_ctx *c0 = &b2n->act_b2n_list[0];
        // The slot behind stream 0's current ring entry need not be the slot of the block being
        // changed, so it is looked up separately. An index outside the ring gives NO_SLOT, which
        // skips both the wait below and the later deallocation.
        ks = c0->active_wid < B2N_RING ? c0->block_idx[c0->active_wid] : NO_SLOT;
        rvn_log(d, RVN_PF, PL_ACT, "%s: is_mlog block %d wait for all b2n completion\n", __func__, block);
        qlm_usleep(CHANGE_POLL_US);
        // The slot's outstanding programs must reach zero before its status may be set to
        // deallocated further down.
        if (ks < RVN_ACT_BLK_SLOTS &&
            !poll_until([&] { return qlm_atomic_read(&f->blk_list[ks].bf2nand_outstanding) == 0; }, FLUSH_WAIT_POLLS)) {
            rvn_log(d, RVN_PF, PL_ERR, "%s: HW flush padding b2n callback cannot be finished\n", __func__);
            return change_fails(ccp, ERROR_TIMEOUT);
        }
    }

    a->pf_stream = 0;
    const xt_u64 first = get_first_valid_pba_sblock(bcp, block);
    rvn_log(d, RVN_PF, PL_ACT, "%s: block %d, start PBA %llxh, cp_cpl_sz %llxh, size_spare_padding %llxh, offset %llxh\n",
            __func__, block, (unsigned long long)first, (unsigned long long)slot_count(&a->cp_cpl_sz),
            (unsigned long long)slot_count(&a->size_spare_padding),
            (unsigned long long)(slot_count(&a->cp_cpl_sz) / UNIT_BYTES));
    xt_u32 hd_off = 0, commit = 0;
    // A map-log block ends, for the count below, at its map-log append address; a data block has
    // its end recomputed from the committed length.
    xt_u64 end = a->ml_app_PBA;
    if (!mlog) {
        commit = get_block_commit_len(bcp, (xt_u16)block, &hd_off, 1);
        // The committed length is counted from the first valid address, and the result is moved to
        // the first good plane of its die so that the next write does not start on a bad one.
        a->append_PBA = unit_start(bcp, pba_shift(bcp, first, commit));
        end = a->append_PBA;
    }
    // Completed size becomes the distance from the first valid address to the end, in bytes: 1000
    // units are stored as 4120000.
    __atomic_store_n(&a->cp_cpl_sz, (xt_u64)pf_pba_offset(bcp, first, end, (xt_u8)stream) * UNIT_BYTES,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&a->size_spare_padding, (xt_u64)0, __ATOMIC_RELAXED);
    rvn_log(d, RVN_PF, PL_ACT, "%s: block %d - %d  hd_off %xh, commit_len %xh, append_pba %llxh \n", __func__, block, k,
            hd_off, commit, (unsigned long long)a->append_PBA);
    if (!mlog) {
        // The buffer-to-NAND thread reads the slot's stream and takes the
        // cold stream's open queue under the FIFO lock.
        __atomic_store_n(&a->stream, (xt_u8)stream, __ATOMIC_RELEASE);
        bm->blockTable[block].stream = (xt_u8)stream;
        // Open queues of the cold streams sit at stream + 3, so stream 1 uses queue 4 and stream 2
        // queue 5. A map-log block is not queued and keeps its stream.
        blk_que_append_locked(bcp, (xt_u16)(stream + 3), k);
    } else if (bcp->pf_data_movement_discard && ks < RVN_ACT_BLK_SLOTS) {
        f->blk_list[ks].status = BS_DEALLOCATED_BLOCK;
        rvn_log(d, RVN_PF, PL_ACT, "%s: block %d %d is deallocated\n", __func__, f->blk_list[ks].blk_id, ks);
    }
    // A count never set ends the movement here rather than wrapping.
    if (pmp->pf_data_movement_cnt) pmp->pf_data_movement_cnt--;
    // When blocks remain, the target alternates between the two cold streams: 3 - 1 is 2 and 3 - 2
    // is 1.
    if (!pmp->pf_data_movement_cnt)
        bm->pf_data_movement = 0;
    else
        bm->pf_data_movement_stream = (xt_u8)(3 - bm->pf_data_movement_stream);
    b2n_set_status(&b2n->act_b2n_list[stream], B2N_IDLE);
    // Counterpart of the park above; until this call the buffer-to-NAND thread leaves stream 0
    // alone.
    b2n_release_streams(b2n, 1u << 0, B2N_IDLE);
    bcp->pf_data_movement_padding = 0;
    bcp->pf_data_movement_ppba = 0;
    // The flag is only raised in the map-log branch and not lowered there, so a leftover 1 would
    // make the next map-log change retire a slot it should keep.
    bcp->pf_data_movement_discard = 0;
    bcp->pf_data_movement_discard_block = 0;
    rvn_log(d, RVN_PF, PL_ACT,
            "%s: block %d has been changed to stream %d, pf_data_movement_cnt %d/%d pf_data_movement_stream %d, "
            "pf_data_movement %d \n ",
            __func__, block, stream, pmp->pf_data_movement_cnt, bm->pf_data_movement_cnt, bm->pf_data_movement_stream,
            bm->pf_data_movement);
    return NO_ERROR;
}

