// Bad-block reports; see bb_report.h.
#include "bb_report.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "address.h"
#include "bbd_scan.h"
#include "block.h"
#include "feature.h"
#include "health.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"

namespace {

// Software PBA of plane p of die d of superblock s as the table reports it.
xt_u64 plane_pba(const qlm_board_nand_type *cf, xt_u64 s, xt_u32 d, xt_u32 p)
{
    xt_u64 pba = (s << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr);
    // On this type planes 2 and 3 reuse the plane field values 0 and 1 and are told apart by the
    // bit just below sw_off_pg. Plane 3 thus becomes 1 << hw_off_pl plus 1 << (sw_off_pg - 1).
    if (cf->nand_type == 5 && p >= 2)
        return pba + ((xt_u64)(p - 2) << cf->hw_off_pl) + (1ull << (cf->sw_off_pg - 1));
    return pba + ((xt_u64)p << cf->hw_off_pl);
}

} // namespace

// Builds the record from the block table in memory, without reading flash: a header, then the
// factory-bad planes, then the grown ones. A nonzero mode lists hardware addresses, zero lists
// software ones. A plane with both bits set appears in both lists.
xt_u32 get_bb_table(xt_u8 dev_id, void *buf, xt_u32 mode, xt_u32 len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !buf || len < sizeof(rvn_bb_table_hdr)) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 dies = bcp->geo.num_blk_phy_entrity;
    rvn_log(dev_id, RVN_BLK, PL_LOG, "Total LUN(block entity) count:%d\n", bcp->geo.num_blk_entrity);
    // One slot per plane in each list is the upper bound, since the walk below adds a plane at
    // most once to either. The cast makes the product 64 bits wide, and the extra 8 bytes keep the
    // request from being zero.
    const xt_u64 planes = (xt_u64)cf->num_blk * dies * cf->num_hw_pl;
    xt_u64 *mf = static_cast<xt_u64 *>(qlm_vmalloc(planes * sizeof(xt_u64) + 8));
    xt_u64 *gbb = static_cast<xt_u64 *>(qlm_vmalloc(planes * sizeof(xt_u64) + 8));
    if (!mf || !gbb) {
        qlm_vfree(mf);
        qlm_vfree(gbb);
        return ERROR_MALLOC;
    }
    xt_u32 nmf = 0, ngbb = 0;
    auto hw_blk = [cf](xt_u64 hw) { return (xt_u32)((hw >> cf->hw_off_blk) & cf->hw_mask_blk); };
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        for (xt_u32 d = 0; d < dies; d++) {
            unsigned long flags;
            // The lock covers just the copy of one die's state word. Both bitmaps then come from
            // the same moment, while the translation, logging and sleep below run without the
            // spinlock. The table as a whole is not one snapshot, as other dies may change between
            // copies.
            linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
            PHYBLOCK pb;
            pb.byte = __atomic_load_n(&bm.fblock[s][d].byte, __ATOMIC_RELAXED);
            linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
            for (xt_u32 p = 0; p < cf->num_hw_pl && p < 4; p++) {
                const bool is_mf = pb.bad_bitmap & (1u << p);
                const bool is_gbb = pb.gbb_bitmap & (1u << p);
                if (!is_mf && !is_gbb) continue;
                const xt_u64 sw = plane_pba(cf, s, d, p);
                const xt_u64 hw = remap_xlat(bcp, sw);
                const xt_u64 e = mode ? hw : sw;
                if (is_mf) {
                    if (cf->nand_type == 5)
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "mf BB  detected block %d, pl %d, remap_die %d, entity %d, pl_temp %d, bb_pl_mask %xh\n", s,
                                p, p >> 1, d, p & 1, pb.bad_bitmap);
                    rvn_log(dev_id, RVN_BLK, PL_LOG,
                            "mf BB  detected, sw pba 0x%x, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n", (xt_u32)sw,
                            (unsigned long long)hw, d, p, s, hw_blk(hw));
                    mf[nmf++] = e;
                }
                if (is_gbb) {
                    if (cf->nand_type == 5)
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "GBB  detected, sw pba:0x%llx, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n",
                                (unsigned long long)sw, (unsigned long long)hw, d, p, s, hw_blk(hw));
                    else
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "GBB  detected, sw pba:0x%x, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n",
                                (xt_u32)sw, (unsigned long long)hw, d, p, s, hw_blk(hw));
                    gbb[ngbb++] = e;
                }
                // Reached only for planes that were listed, because good ones take the continue
                // above.
                qlm_usleep(5);
            }
        }
    }
    bb_static st;
    // These totals are fetched separately after the walk, so they need not equal nmf and ngbb.
    bb_static_of(ccp, &st);
    rvn_bb_table_hdr h{};
    h.mf_total = st.mf_total;
    h.total_bad = st.total_bad;
    h.grown = h.total_bad - h.mf_total;
    // The record never runs past the caller's buffer: entries that do not
    // fit are left out, factory ones first kept.
    const xt_u32 room = (len - (xt_u32)sizeof(h)) / 8;
    // Factory entries take the room first and grown ones get the rest. With room for 10, 8 factory
    // and 5 grown entries become 8 and 2, and the warning reports 10 of 13. The length check at
    // the top keeps the subtraction for room from wrapping.
    h.mf_cnt = nmf < room ? nmf : room;
    h.gbb_cnt = ngbb < room - h.mf_cnt ? ngbb : room - h.mf_cnt;
    if (h.mf_cnt < nmf || h.gbb_cnt < ngbb)
        rvn_log(dev_id, RVN_BLK, PL_WNT, "%s: table cut to %u of %u entries to fit %u bytes\n", __func__,
                h.mf_cnt + h.gbb_cnt, nmf + ngbb, len);
    xt_u8 *out = static_cast<xt_u8 *>(buf);
    memcpy(out, &h, sizeof(h));
    memcpy(out + sizeof(h), mf, (size_t)h.mf_cnt * 8);
    // Grown entries follow directly after the factory entries that were written, so a reader
    // locates them through mf_cnt.
    memcpy(out + sizeof(h) + (size_t)h.mf_cnt * 8, gbb, (size_t)h.gbb_cnt * 8);
    qlm_vfree(mf);
    qlm_vfree(gbb);
    rvn_log(dev_id, RVN_BLK, PL_LOG, "bad block scan, mfbb:%d, gbb:%d, total:%d\n", nmf, ngbb, nmf + ngbb);
    return 0;
}

xt_u32 is_nand_support_otp(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp && ccp->cf.nand_type == 2 ? 1 : 0;
}

// Counts entries per block by measuring runs of equal block numbers, so the list must have each
// block's entries side by side: a second run of the same block would replace the first count.
// Blocks 7, 7, 9 give per_blk[7] = 2, per_blk[9] = 1 and a sum of 3. Blocks missing from the list
// are not written, so the caller has to zero per_blk, which needs num_blk elements.
void count_bad_pl_in_blks(rvn_controller *ccp, const xt_u64 *list, xt_u32 count, xt_u32 *per_blk)
{
    if (!ccp || !list || !per_blk || count == 0) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    xt_u32 sum = 0;
    for (xt_u32 i = 0; i < count;) {
        const xt_u32 b = (xt_u32)((list[i] >> cf->hw_off_blk) & cf->hw_mask_blk);
        xt_u32 run = 0;
        while (i < count && (xt_u32)((list[i] >> cf->hw_off_blk) & cf->hw_mask_blk) == b) {
            run++;
            i++;
        }
        // A block number beyond the array is not stored, but its run still goes into the logged
        // sum.
        if (b < cf->num_blk) per_blk[b] = run;
        sum += run;
    }
    rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT, "bbd, bb_cnt %d, bad_pl_sum %d\n", count, sum);
}

// ---- Scan reports ------------------------------------------------------------

namespace {

// Planes of every die of every superblock: the most a scan can list.
xt_u32 all_planes(const rvn_controller *ccp)
{
    return ccp->cf.num_blk * ccp->blk_ctrl->geo.num_blk_phy_entrity * ccp->cf.num_hw_pl;
}

// Ends the waits and scan loops below, which could otherwise go on waiting for reads that never
// complete.
bool drive_frozen(rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

// Waits until the scan's reads on queue 2 completed (or the drive froze).
void wait_scan_reads(rvn_controller *ccp)
{
    while (!bbd_read_finished(ccp->flash_mgr) && !drive_frozen(ccp)) qlm_usleep(1000);
}

// A scan report of one kind: the claim of the scan context, its list and
// the scrambler switch, given back in the same order whatever the outcome.
class scan_report {
public:
    explicit scan_report(rvn_controller *ccp) : ccp_(ccp), bcp_(ccp->blk_ctrl) {}
    ~scan_report()
    {
        // Runs only if finish() was not reached after scrambler_off(), since finish() clears the
        // flag once it has restored the scrambler.
        if (scrambler_off_) qlm_scrambler_restore(bcp_);
        // Only the object that won the claim clears it, so a caller turned away by begin() leaves
        // the running scan's claim in place.
        if (claimed_) __atomic_store_n(&bcp_->bctx.report, 0, __ATOMIC_SEQ_CST);
        qlm_vfree(list_);
    }
    // Claims the scan context and prepares its buffers and cursors.
    xt_u32 begin()
    {
        if (!ccp_->scheduler || sched_system_state(ccp_->scheduler) != STS_RUN || !ccp_->flash_mgr)
            return ERROR_DEVICE_NOT_READY;
        xt_u32 idle = 0;
        // The exchange from 0 to 1 lets one report in at a time; the scans share the cursors,
        // completion slots and counter in bctx. A second caller is refused at once instead of
        // waiting.
        if (!__atomic_compare_exchange_n(&bcp_->bctx.report, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return ERROR_TOO_MANY_SESSIONS;
        // Set before the allocations, so that a return with ERROR_MALLOC still gives the claim
        // back through the destructor.
        claimed_ = true;
        // The OTP decode stops at BBD_LIST_MAX entries, the marker scan at one
        // per plane: the list holds either.
        cap_ = std::max<xt_u32>(all_planes(ccp_), BBD_LIST_MAX);
        list_ = static_cast<xt_u64 *>(qlm_vmalloc((size_t)cap_ * sizeof(xt_u64)));
        if (!list_ || bbd_alloc_buffers(bcp_) != NO_ERROR) return ERROR_MALLOC;
        bbd_reset_scan(bcp_);
        return NO_ERROR;
    }
    void scrambler_off()
    {
        qlm_scrambler_dis(bcp_);
        scrambler_off_ = true;
    }
    // Sorts the list, restores the scrambler and writes the record.
    void finish(void *buf, xt_u32 len)
    {
        // The count is held to the capacity of the list before anything sorts or copies it.
        const xt_u32 n = std::min(bcp_->bctx.bbd_cnt, cap_);
        if (n) bbd_sort(ccp_, list_, n);
        // The scrambler comes back on before the record is written, and clearing the flag keeps
        // the destructor from restoring it a second time.
        if (scrambler_off_) qlm_scrambler_restore(bcp_);
        scrambler_off_ = false;
        // Relies on report_ctrl having refused a len below the header size, otherwise the
        // subtraction would wrap. With the 4-byte count, a len of 100 leaves (100 - 4) / 8 = 12
        // entries.
        const xt_u32 fit = std::min<xt_u32>(n, (len - BB_SCAN_HDR_BYTES) / 8);
        if (fit < n)
            rvn_log(ccp_->rvn_devID, RVN_BLK, PL_WNT, "%s: table cut to %u of %u entries to fit %u bytes\n", __func__,
                    fit, n, len);
        xt_u8 *out = static_cast<xt_u8 *>(buf);
        // The stored count is the number of entries that fit, not the number found, so a reader
        // stays inside the buffer. The log line below gives the full number.
        memcpy(out, &fit, BB_SCAN_HDR_BYTES);
        memcpy(out + BB_SCAN_HDR_BYTES, list_, (size_t)fit * 8);
        rvn_log(ccp_->rvn_devID, RVN_BLK, PL_ACT, "bad block scan, mfbb:%d\n", n);
    }
    xt_u64 *list() { return list_; }

private:
    rvn_controller *ccp_;
    block_ctrl *bcp_;
    xt_u64 *list_ = nullptr;
    xt_u32 cap_ = 0;
    bool claimed_ = false;
    bool scrambler_off_ = false;
};

// Shared argument check of both scan reports; a null result becomes ERROR_INVALID_PARAM in the
// callers. The length test is what finish() depends on.
rvn_controller *report_ctrl(xt_u8 dev_id, void *buf, xt_u32 len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !ccp->blk_ctrl->block_manager.fblock || !buf || len < BB_SCAN_HDR_BYTES)
        return nullptr;
    return ccp;
}

} // namespace

// Evaluates the completions of one die group of the current block, appends its bad planes to the
// list and moves the cursors on. Returns 0 while groups remain and 1 at the end of the scan. The
// group's reads must have completed before the call, because their status is taken straight from
// cmpl_ctx.
xt_u8 vu_bbd_check(block_ctrl *bcp, xt_u64 *list)
{
    bbd_context *c = &bcp->bctx;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u8 dev = bcp->ccp->rvn_devID;
    rvn_log(dev, RVN_READ, PL_LOG, "%s: done blk %d\n", __func__, (xt_u32)c->block);
    // The group follows the dies bbd_read read (physical die positions).
    const xt_u32 gs = bbd_group_size(bcp), npl = std::min<xt_u32>(cf->num_hw_pl, 4);
    // NAND type 1 has two reads per plane, and either one can mark the plane bad.
    const xt_u32 rpp = cf->nand_type == 1 ? 2 : 1;
    const xt_u32 groups = bcp->geo.num_blk_phy_entrity / (gs ? gs : 1);
    xt_u32 n = 0;
    for (xt_u32 t = 0; t < gs && list; t++) {
        // With a group size of 4, t = 1 in group 2 is die 9.
        const xt_u32 d = t + gs * c->bbd_group;
        for (xt_u32 p = 0; p < npl; p++) {
            bool bad = false;
            // Goes through all reads of the plane even after a bad one, since n has to advance
            // past each status to stay in step with the planes that follow.
            for (xt_u32 r = 0; r < rpp; r++) bad |= check_badblk_marker(c->cmpl_ctx[n++].cmpl_status.val) != 0;
            if (!bad) continue;
            const xt_u64 sw = bbd_plane_pba(bcp, c->block, d, p);
            // While a report holds the claim, addresses are translated by raw_xlat; other callers
            // get the result of remap_xlat.
            const xt_u64 hw = c->report ? raw_xlat(bcp, sw) : remap_xlat(bcp, sw);
            rvn_log(dev, RVN_READ, PL_ACT, "%s: BB--> sw_pba:0x%x, hw pba:0x%llx, blk:%d, entity: %d, plane: %d\n",
                    __func__, (xt_u32)sw, (unsigned long long)hw, (xt_u32)c->block, d, p);
            list[c->bbd_cnt++] = hw;
        }
    }
    // The group moves fastest, the block after it: 16 dies in groups of 4 give 4 groups, so group
    // 3 is followed by group 0 of the next block.
    if (++c->bbd_group >= groups) {
        c->bbd_group = 0;
        c->block++;
    }
    // Without a list there is nothing to collect into, so the scan ends after this call whatever
    // the block.
    if (c->block < cf->num_blk && list) return 0;
    rvn_log(dev, RVN_BLK, PL_ACT, "End of bad block detection total raw block number %d.\n", (xt_u32)c->block);
    return 1;
}

// Scans every block for bad-block markers by alternating bbd_read, a wait for its reads and
// vu_bbd_check, which moves to the next group. The scan_report object releases the claim and the
// list on each return path.
xt_u32 get_mfbb_table(xt_u8 dev_id, void *buf, xt_u32 len)
{
    rvn_controller *ccp = report_ctrl(dev_id, buf, len);
    if (!ccp) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = ccp->blk_ctrl;
    scan_report rep(ccp);
    if (const xt_u32 st = rep.begin(); st != NO_ERROR) return st;
    rep.scrambler_off();
    for (;;) {
        const qlmError st = bbd_read(bcp);
        if (st == ERROR_ASSERT) {
            rvn_log(dev_id, RVN_BLK, PL_ERR, "bbd read eor! cur block %d, bbd group %d\n", (xt_u32)bcp->bctx.block,
                    bcp->bctx.bbd_group);
            break;
        }
        // Waited for even when the queue was full, so the reads that did get in are finished
        // before bbd_read runs again.
        wait_scan_reads(ccp);
        if (drive_frozen(ccp)) break;
        // A full queue keeps the cursors: the group is read on once the
        // drive's own reads made room.
        if (st == ERROR_ACT_IS_FULL) continue;
        if (vu_bbd_check(bcp, rep.list()) == 1) break;
    }
    // All exits of the loop lead here, so a scan cut short by a read error or a freeze still
    // delivers the entries found up to then and returns NO_ERROR.
    rep.finish(buf, len);
    return NO_ERROR;
}

xt_u32 get_otpbb_table(xt_u8 dev_id, void *buf, xt_u32 len)
{
    rvn_controller *ccp = report_ctrl(dev_id, buf, len);
    if (!ccp) return ERROR_INVALID_PARAM;
    const xt_u8 t = ccp->cf.nand_type;
    // Only these NAND types keep a factory table in OTP; on the others the
    // feature command would never be answered.
    if (t != 2 && t != 3 && t != 5) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = ccp->blk_ctrl;
    scan_report rep(ccp);
    // The claim comes before the feature command, so a refused caller never changes the NAND's
    // feature setting under a running scan.
    if (const xt_u32 st = rep.begin(); st != NO_ERROR) return st;
    // A failed set is followed by a clear as well, before the error is passed on. The scrambler
    // has not been touched yet, and the destructor drops the claim.
    if (const qlmError st = set_feature_before_OTP(ccp); st != NO_ERROR) {
        (void)clear_feature_after_OTP(ccp);
        return st;
    }
    rep.scrambler_off();
    rvn_log(dev_id, RVN_READ, PL_ACT, "%s: blk %d/%d/%d. \n", __func__, (xt_u32)bcp->bctx.block, bcp->bctx.bbd_group,
            ccp->cf.num_blk);
    for (;;) {
        const qlmError st = bbd_otp_read(bcp);
        // The wait comes before the status check here, so reads already posted have finished, or
        // the drive has frozen, before an error leaves the loop.
        wait_scan_reads(ccp);
        if (st == ERROR_ASSERT) {
            rvn_log(dev_id, RVN_BLK, PL_ERR, "bbd read eor! cur block %d, bbd group %d\n", (xt_u32)bcp->bctx.block,
                    bcp->bctx.bbd_group);
            break;
        }
        if (drive_frozen(ccp) || vu_otp_bbd_check(bcp, rep.list()) == 1) break;
    }
    // The record is written and the scrambler restored first; the feature setting is cleared last.
    rep.finish(buf, len);
    (void)clear_feature_after_OTP(ccp);
    return NO_ERROR;
}

// Compares two scan records, first by the number of bad planes per block in the log, then entry by
// entry through print_diff_mf_bbd. Each table must really hold as many entries as its leading
// count says, because that count sets how much is copied.
void compare_otp_mf_bbd(rvn_controller *ccp, const void *otp_table, const void *mf_table)
{
    if (!ccp || !ccp->blk_ctrl || !otp_table || !mf_table) return;
    const xt_u32 nb = ccp->cf.num_blk;
    // The records put their entries behind a 4-byte count: copied out to
    // have them aligned.
    auto entries_of = [](const void *table) {
        xt_u32 n;
        memcpy(&n, table, 4);
        // The 8 spare bytes keep the request above zero for an empty table, so a null pointer here
        // means failed memory and not "no entries".
        xt_u64 *v = static_cast<xt_u64 *>(qlm_vmalloc((size_t)n * 8 + 8));
        if (v && n) memcpy(v, static_cast<const xt_u8 *>(table) + BB_SCAN_HDR_BYTES, (size_t)n * 8);
        return std::make_pair(v, n);
    };
    const auto [otp, n_otp] = entries_of(otp_table);
    const auto [mf, n_mf] = entries_of(mf_table);
    xt_u32 *c_otp = static_cast<xt_u32 *>(qlm_vmalloc((size_t)nb * 4));
    xt_u32 *c_mf = static_cast<xt_u32 *>(qlm_vmalloc((size_t)nb * 4));
    if (otp && mf && c_otp && c_mf) {
        // Zeroed because count_bad_pl_in_blks writes only the blocks it meets; the loop below
        // reads all of them.
        memset(c_otp, 0, (size_t)nb * 4);
        memset(c_mf, 0, (size_t)nb * 4);
        count_bad_pl_in_blks(ccp, otp, n_otp, c_otp);
        count_bad_pl_in_blks(ccp, mf, n_mf, c_mf);
        for (xt_u32 i = 0; i < nb; i++) {
            // Blocks without a bad plane in either table are left out of the log.
            if (!c_otp[i] && !c_mf[i]) continue;
            rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT,
                    c_otp[i] == c_mf[i] ? "Bad Pl Counts in Blk %3d, OTP %4d, BBMarker %4d\n"
                                        : "Bad Pl Counts in Blk %3d, OTP %4d, BBMarker %4d -- Different\n",
                    i, c_otp[i], c_mf[i]);
        }
        print_diff_mf_bbd(ccp, n_otp, n_mf, otp, mf);
    }
    qlm_vfree(otp);
    qlm_vfree(mf);
    qlm_vfree(c_otp);
    qlm_vfree(c_mf);
}

// Runs the marker scan and then the OTP scan, and compares them only if both succeed. On NAND
// types that get_otpbb_table refuses, the marker scan still runs but no comparison follows.
void scan_bad_blocks(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    // Sized by the same maximum as the list inside scan_report, so neither record gets cut to fit.
    const size_t bytes = BB_SCAN_HDR_BYTES + (size_t)std::max<xt_u32>(all_planes(ccp), BBD_LIST_MAX) * 8;
    xt_u8 *mf = static_cast<xt_u8 *>(qlm_vmalloc(bytes));
    xt_u8 *otp = static_cast<xt_u8 *>(qlm_vmalloc(bytes));
    if (mf && otp) {
        memset(mf, 0xFF, bytes);
        memset(otp, 0xFF, bytes);
        // The scans have to run one after the other: each claims the same scan context, and the
        // first gives it back when it returns.
        if (get_mfbb_table(dev_id, mf, (xt_u32)bytes) == NO_ERROR &&
            get_otpbb_table(dev_id, otp, (xt_u32)bytes) == NO_ERROR)
            compare_otp_mf_bbd(ccp, otp, mf);
    }
    qlm_vfree(mf);
    qlm_vfree(otp);
}
