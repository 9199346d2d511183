// Tail of the open-block scan after a power loss (boot-load states 56 to
// 72): last written unit, forward scan, map-log padding and boundary, and the
// parity check of the last parity group. Scheduler thread only; every read
// is a polled direct read into the scan buffer's 32 KiB read slots.
#include "pf_tail.h"

#include <cstring>

#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "bpage_locator.h"
#include "diagnosis.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_decide.h"
#include "pf_scan.h"
#include "program_order.h"
#include "qlm.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *bcp_of(const pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
const qlm_board_nand_type *cf_of(const pf_protection_mgr *pmp) { return &pmp->ccp->cf; }
void go(pf_protection_mgr *pmp, xt_u32 state) { pf_set_load_state(pmp, state); }
unsigned long long ull(xt_u64 v) { return (unsigned long long)v; }
unsigned long long hw(const pf_protection_mgr *pmp, xt_u64 pba) { return ull(remap_xlat(bcp_of(pmp), pba)); }
// Streams 3, 4 and 5 carry map log. The scan treats them more leniently than user streams: a read
// error there is remembered and stepped over, while on a user stream it turns the block into a
// data loss.
bool mlog(xt_u32 s) { return s >= 3 && s <= 5; }
bool erased(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_RD_ERASED_BIT) != 0; }

// Origin of the offsets in this scan: lengths such as commit_len and gsd_scan_len count data units
// from here, so they mean nothing once scan_sblock changes.
xt_u64 S(const pf_protection_mgr *pmp) { return get_first_valid_pba_sblock(bcp_of(pmp), pmp->scan_sblock); }
xt_u32 offset_of(const pf_protection_mgr *pmp, xt_u64 x)
{
    return pf_pba_offset(bcp_of(pmp), S(pmp), x, (xt_u8)pmp->scan_idx_stream);
}
// First good slot of the unit holding the PBA n data units after S.
xt_u64 candidate(const pf_protection_mgr *pmp, xt_64 n)
{
    // n is signed because callers subtract a back-off that may be larger than the length. Without
    // the clamp, -5 would reach pba_shift as 4294967291; with it, the walk stops at the block's
    // first unit, which the callers recognise as the end of the walk.
    if (n < 0) n = 0;
    return pf_unit_slot(bcp_of(pmp), pba_shift(bcp_of(pmp), S(pmp), (xt_u32)n), 0);
}
// Parity group number of p: the bits above bit sw_off_ce and below the page field. With sw_off_ce
// 10 and sw_off_pg 16 that is 5 bits taken from bit 11 up. PBAs that differ only in bit 10 or
// lower give the same group, and the page does not count.
xt_u8 group_of(const pf_protection_mgr *pmp, xt_u64 p)
{
    const qlm_board_nand_type *cf = cf_of(pmp);
    const xt_u64 bits = cf->sw_off_pg - cf->sw_off_ce - 1;
    return (xt_u8)((p >> (cf->sw_off_ce + 1)) & ((1ull << bits) - 1));
}
// Distance, in data units, that the backward walks move per step: the parity size of p's group
// times the parity gap at p. It depends on p, so it is worked out again for each step.
xt_u32 backoff(const pf_protection_mgr *pmp, xt_u64 p)
{
    return get_parity_size(bcp_of(pmp), pmp->scan_sblock, group_of(pmp, p)) * parity_gap(pmp, p);
}
// PBA of the last data unit before a committed length L.
xt_u64 end_pba(const pf_protection_mgr *pmp, xt_u64 L)
{
    // pf_delta_length is taken off before the step to the last unit. With L = 100 and a delta of 0
    // the result is data unit 99; with a delta of 4 it is unit 95. A result below zero is held at
    // unit 0.
    const xt_64 d = pf_delta_length(bcp_of(pmp), S(pmp), (xt_u32)L);
    const xt_64 n = (xt_64)L - d - 1;
    return pba_shift(bcp_of(pmp), S(pmp), (xt_u32)(n > 0 ? n : 0));
}
xt_u32 page_of(const pf_protection_mgr *pmp, xt_u64 p)
{
    return (xt_u32)((p >> cf_of(pmp)->sw_off_pg) & cf_of(pmp)->sw_mask_pg);
}
// Adds one to the page field and leaves the lower fields as they are, so the result is the same
// position one page further on. The page is not checked against the end of the block.
xt_u64 next_page(const pf_protection_mgr *pmp, xt_u64 p) { return p + (1ull << cf_of(pmp)->sw_off_pg); }

// Header reads go out with the scan's own purpose: an erased unit is the
// normal end of these walks, and under the parity-rebuild purpose the read
// path would first try to rebuild it from its parity group, which before the
// system runs holds the boot load past its time-out.
void header_read(pf_protection_mgr *pmp, xt_u32 i, xt_u64 pba) { pf_scan_read(pmp, i, pba, RAID_HEADER, CP_CHECKPOINT); }

// Common exit for a state the block list cannot explain. The fault note comes before the assert so
// that the block and page are on record, and it prints pf_last_4k_scan_pba, so that field should
// name the unit in question. No load state is set here; callers return straight after.
void fail(pf_protection_mgr *pmp)
{
    rvn_note_start_fault(pmp->ccp, "the end of open block %u does not read where the block list puts it (page %llxh)",
                         (unsigned)pmp->scan_sblock, ull(pmp->pf_last_4k_scan_pba));
    FTL_ASSERT(pmp->ccp);
}

// Index of the first header of kind `kind` in read slot 0 among the unit's
// c headers, c when there is none.
xt_u32 first_kind(pf_protection_mgr *pmp, xt_u32 c, xt_u8 kind)
{
    // Returning c for "not found" lets callers use c - i as the number of slots from the first
    // match to the end of the unit, which is then 0.
    for (xt_u32 i = 0; i < c; i++)
        if (pf_hdr_kind(pmp, 0, i) == kind) return i;
    return c;
}

// System-band unit evaluated: last good slot, padding count, append points.
void sys_band_result(pf_protection_mgr *pmp, xt_u64 unit, xt_u32 last_slot, xt_u32 pad, const char *what)
{
    // The real and the _temp fields get the same values here, because for a system-band block the
    // result is final. Callers must pass a last_slot that lies within the unit; it is turned into
    // a PBA without a check.
    qlm_active_blk *a = pf_scan_slot(pmp);
    pmp->lst_val_PBA = pf_unit_slot(bcp_of(pmp), unit, last_slot);
    a->lst_val_PBA = a->lst_val_PBA_temp = pmp->lst_val_PBA;
    a->append_PBA = a->append_PBA_temp = get_append_point(bcp_of(pmp), (xt_u16)pmp->scan_sblock, 0);
    a->sys_band_b2n_padding_num = pad;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "%s: blk %d is sys-band. Stream %d, lst_val_PBA %llxh (hw_pba %llxh), block-status %d, data_offset %d, "
            "append_point %llx \n",
            what, pmp->scan_sblock, pmp->scan_idx_stream, ull(pmp->lst_val_PBA), hw(pmp, pmp->lst_val_PBA), a->status,
            pad, ull(a->append_PBA));
    go(pmp, BT_PF_READ_TAIL);
}

// Chooses between filling up the map log and going straight to the search for its first unit.
// Padding needs an append point inside the scanned block, a non-zero group count and, with
// need_footer, a footer already found; if one of these is missing, nothing is written.
void maplog_decision(pf_protection_mgr *pmp, bool need_footer)
{
    if (pf_in_scan_block(pmp, pmp->maplog_append_pba) && (!need_footer || pmp->find_footer)) {
        pmp->padding_gp = pf_cal_padding_group(pmp->maplog_append_pba, bcp_of(pmp));
        if (pmp->padding_gp) {
            pmp->maplog_padding_pba = pmp->maplog_append_pba;
            go(pmp, BT_PF_MAPLOG_PADDING);
            return;
        }
    }
    go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
}

// Number of 32 KiB read slots that fit in boot_page_size, capped at the number of completion
// contexts: 256 KiB gives 8 if the cap allows it. The forward scan reads one unit fewer than this
// per round, so it needs at least 2 to read anything.
xt_u32 batch(const pf_protection_mgr *pmp)
{
    const xt_u32 n = pmp->ccp->sw_cfg.boot_page_size >> 15;
    return n < PF_CMPL_CTX_NUM ? n : PF_CMPL_CTX_NUM;
}

// The headers of read slot `from` become those of read slot 0.
void move_headers(pf_protection_mgr *pmp, xt_u32 from)
{
    if (from) memmove(pf_read_slot(pmp, 0), pf_read_slot(pmp, from), PF_READ_SLOT_BYTES);
}
// Brings back the headers of the last unit of the previous batch, which bt_pf_scan_last_4k_wait
// saves before the next batch overwrites the read slots. They belong to prev_pba.
void restore_backup(pf_protection_mgr *pmp) { memcpy(pf_read_slot(pmp, 0), pmp->buf_backup, PF_READ_SLOT_BYTES); }

}  // namespace

// ---------------------------------------------------------------------------
// 56 to 59: last 4K and tail
// ---------------------------------------------------------------------------

void bt_pf_find_last_4k(pf_protection_mgr *pmp)
{
    // Runs in three modes. A system-band block after an orderly stop is walked back here, with
    // this state polling its own reads. After a power loss the same kind of block is settled by
    // the headers of one unit. A user block moves back one step per visit and leaves the verdict
    // to the wait state, which returns here while it finds padding or a footer.
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    // gsd_slc_scan_start says that this walk has a read of its own outstanding. On the first visit
    // it is clear, and read slot 0 still holds the headers read for pf_scan_pba by an earlier
    // state.
    if (pmp->slc && bcp->block_manager.power_safe) {
        // Orderly stop: walk back over padding units to the last system data.
        if (pmp->gsd_slc_scan_start) {
            if (!pf_reads_done(pmp)) return;
            const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
            if (r.cmpl_status.val & PF_SCAN_FAIL_BITS) {
                // Failures one to three read the same unit again; the fourth gives up. The counter
                // is cleared after a good read, so each unit gets its own three retries.
                if (++pmp->read_retry_cnt <= 3) {
                    header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
                    return;
                }
                rvn_log(dev(pmp), RVN_PF, PL_ERR, "BT_PF_FIND_LAST_4K: read eor found on last 4K: val %xh, pba %llxh\n ",
                        r.cmpl_status.val, ull(pmp->pf_last_4k_scan_pba));
                fail(pmp);
                return;
            }
            pmp->read_retry_cnt = 0;
        }
        if (pmp->gsd_slc_scan_start || pf_hdr_stream_byte(pmp, 0, 0) == RVN_SYS_STREAM) {
            if (pf_hdr_stream_byte(pmp, 0, 0) == RVN_SYS_STREAM) {
                // The headers belong to the walk's candidate once the walk has begun, and to
                // pf_scan_pba before that. Taking the wrong one would record a last valid page in
                // another unit.
                const xt_u64 unit = pmp->gsd_slc_scan_start ? pmp->pf_last_4k_scan_pba : pmp->pf_scan_pba;
                const xt_u32 c = pf_unit_slots(bcp, unit);
                // A unit with no good slot, or one that names the system stream but starts with
                // padding, has no last data slot. Stopping here also keeps i - 1 below from
                // wrapping.
                if (!c || pf_hdr_kind(pmp, 0, 0) == PF_HDR_KIND_PADDING) {
                    fail(pmp);
                    return;
                }
                const xt_u32 i = first_kind(pmp, c, PF_HDR_KIND_PADDING);
                // With 8 good slots and the first padding in slot 5, the last data slot is 4 and
                // the padding count 3. Without padding i is 8, which gives slot 7 and a count of
                // 0.
                sys_band_result(pmp, unit, i - 1, c - i, "BT_PF_FIND_LAST_4K: GSD");
                return;
            }
            if (pf_hdr_kind(pmp, 0, 0) != PF_HDR_KIND_PADDING) {
                rvn_log(dev(pmp), RVN_PF, PL_ERR, "BT_PF_FIND_LAST_4K: pba %llxh (hw_pba %llxh) stream content %llxh \n",
                        ull(pmp->pf_last_4k_scan_pba), hw(pmp, pmp->pf_last_4k_scan_pba), ull(pf_hdr_w1(pmp, 0, 0)));
                fail(pmp);
                return;
            }
            // A length of 0 means the unit just seen was the first of the block and held padding,
            // so there is no system data to find.
            if (!pmp->gsd_scan_len) {
                fail(pmp);
                return;
            }
            // Going back one data unit lands in the previous unit, and candidate rounds down to
            // its first good slot. With units of 8 slots, a length of 24 gives data unit 23, whose
            // unit starts at 16; 16 becomes the new length. The length thus shrinks with each step
            // and the walk ends.
            const xt_u64 cand = candidate(pmp, (xt_64)pmp->gsd_scan_len - 1);
            pmp->gsd_scan_len = offset_of(pmp, cand);
            pmp->pf_last_4k_scan_pba = cand;
            header_read(pmp, 0, cand);
            return;
        }
        xt_u64 cand;
        // A block already marked as sealed has no append point to step back from, so the walk
        // starts at the unit an earlier state left in pf_last_4k_scan_pba. An open block starts at
        // the last data unit before its append point.
        if (a->status == BS_SEALED_BLOCK_TO_BE) {
            cand = pmp->pf_last_4k_scan_pba;
        } else {
            pmp->commit_len = offset_of(pmp, a->append_PBA);
            if (!pmp->commit_len) {
                fail(pmp);
                return;
            }
            cand = pf_unit_slot(bcp, end_pba(pmp, pmp->commit_len), 0);
        }
        pmp->gsd_scan_len = offset_of(pmp, cand);
        pmp->pf_last_4k_scan_pba = cand;
        // Set together with the read below and without a state change, so the next visit waits for
        // this read instead of judging the old headers again.
        pmp->gsd_slc_scan_start = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                " BT_PF_FIND_LAST_4K: GSD scan sys-band block %d, start scan b2n pba %llxh (hw_pba %llxh) \n",
                pmp->scan_sblock, ull(cand), hw(pmp, cand));
        header_read(pmp, 0, cand);
        return;
    }
    if (pmp->slc) {
        // Power loss: the headers of the unit before the erased point decide.
        if (a->status == BS_SEALED_BLOCK_TO_BE) {
            // No read is needed for a sealed block: read slot 0 is taken to hold the headers of
            // pf_last_4k_scan_pba already. Unlike after an orderly stop, the last valid page is
            // the unit's last good slot even when it is padding; the padding is reported through
            // the count alone.
            const xt_u32 c = pf_unit_slots(bcp, pmp->pf_last_4k_scan_pba);
            const xt_u32 i = first_kind(pmp, c, PF_HDR_KIND_PADDING);
            sys_band_result(pmp, pmp->pf_last_4k_scan_pba, c ? c - 1 : 0, c - i, "BT_PF_FIND_LAST_4K");
            return;
        }
        // The append point of an open block rests on the erased page found earlier. Without one
        // there is no written end to step back from.
        if (!pmp->find_erase_page) {
            fail(pmp);
            return;
        }
        // commit_len is the written length up to the append point. Zero would mean an open block
        // with nothing written, which cannot have a last unit.
        pmp->commit_len = offset_of(pmp, a->append_PBA);
        if (!pmp->commit_len) {
            fail(pmp);
            return;
        }
        pmp->pf_last_4k_scan_pba = pf_unit_slot(bcp, end_pba(pmp, pmp->commit_len), 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, " BT_PF_FIND_LAST_4K: scan sys-band block %d, start scan b2n pba %llxh (hw_pba %llxh) \n",
                pmp->scan_sblock, ull(pmp->pf_last_4k_scan_pba), hw(pmp, pmp->pf_last_4k_scan_pba));
        header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
        go(pmp, BT_PF_FIND_LAST_4K_WAIT);
        return;
    }
    // User block: step back one parity back-off per visit.
    const bool was_scanned = pmp->maplog_scanned;
    // was_scanned keeps the flag as it was on entry, since maplog_scanned is set further down on
    // the first visit. The later tests need to know whether this is a first visit, not whether the
    // flag is set by now.
    xt_u64 L = 0;
    if (was_scanned) {
        // A later visit measures from the unit it looked at last, so the steps add up and the walk
        // moves steadily towards the start of the block.
        pmp->commit_len = offset_of(pmp, pmp->pf_last_4k_scan_pba);
    } else if (a->status == BS_SEALED_BLOCK_TO_BE) {
        // A sealed block is taken as full: its length is the whole superblock. L, its last PBA,
        // supplies the parity group for the back-off, where an open block uses the unit before its
        // append point.
        L = pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block);
        pmp->commit_len = a->total_sblk_sz;
    } else {
        pmp->maplog_scanned = 1;
        if (!pmp->find_erase_page) {
            fail(pmp);
            return;
        }
        pmp->commit_len = offset_of(pmp, a->append_PBA);
        if (!pmp->commit_len) {
            fail(pmp);
            return;
        }
    }
    xt_u64 cand;
    if (was_scanned || a->status != BS_SEALED_BLOCK_TO_BE) {
        const xt_u64 P = end_pba(pmp, pmp->commit_len);
        // With a length of 1000 and a back-off of 64 the candidate is the unit that holds data
        // unit 936. A back-off larger than the length gives the first unit of the block.
        cand = candidate(pmp, (xt_64)pmp->commit_len - backoff(pmp, P));
        rvn_log(dev(pmp), RVN_PF, PL_LOG,
                "BT_PF_FIND_LAST_4K: scan TLC block %d, status %d last_4K_scan_pba %llxh, hw_pba %llxh, pmp->slc %d \n",
                pmp->scan_sblock, a->status, ull(cand), hw(pmp, cand), pmp->slc);
    } else {
        pmp->maplog_scanned = 1;
        cand = candidate(pmp, (xt_64)pmp->commit_len - backoff(pmp, L));
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_FIND_LAST_4K: for BS_SEALED_BLOCK_TO_BE scan TLC block %d, status %d last_4K_scan_pba %llxh, "
                "hw_pba %llxh, pmp->slc %d \n",
                pmp->scan_sblock, a->status, ull(cand), hw(pmp, cand), pmp->slc);
    }
    // A walk that reaches the block's start has no earlier unit to look at.
    if (was_scanned && cand == pmp->pf_last_4k_scan_pba) {
        go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
        return;
    }
    pmp->pf_last_4k_scan_pba = cand;
    header_read(pmp, 0, cand);
    go(pmp, BT_PF_FIND_LAST_4K_WAIT);
}

// Judges the unit that bt_pf_find_last_4k chose. Padding and footers send the walk one step
// further back; the first unit with real content names the block's stream and the parity group in
// which the forward scan then looks for the exact end.
void bt_pf_find_last_4k_wait(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    xt_u32 R = 0;
    bool map_err = false;
    if (r.cmpl_status.val & PF_SCAN_FAIL_BITS_NARROW) {
        if (++pmp->read_retry_cnt <= 3) {
            header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
            return;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_FIND_LAST_4K_WAIT: read status found on last 4K: val %xh, pba %llxh (hw_pba %llxh)\n ",
                r.cmpl_status.val, ull(pmp->pf_last_4k_scan_pba), hw(pmp, pmp->pf_last_4k_scan_pba));
        // The outcome of a unit that stays unreadable depends on whose data it is. A system-band
        // block cannot be started without its tail, so it asserts; a user block goes to data loss;
        // a map-log block carries on and is noted as unverified.
        if (a->stream == RVN_SYS_STREAM || pmp->slc) {
            fail(pmp);
            return;
        }
        if (!mlog(a->stream)) {
            rvn_log(dev(pmp), RVN_PF, PL_WNT,
                    "BT_PF_FIND_LAST_4K_WAIT: read status 0x%x found on user region, enter data loss mode\n",
                    r.cmpl_status.val);
            pf_scan_data_loss(pmp, ERROR_DURING_LAST_4K_WAIT);
            return;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_FIND_LAST_4K_WAIT: read status 0x%x found on maplog region,continue scanning\n", r.cmpl_status.val);
        pmp->read_error_found = 1;
        pmp->read_retry_cnt = 0;
        // R is what footer_verify gets below: the block's index in the list when its unit could
        // not be read, 0 when it could. Such an index tells a later block of the same stream that
        // this one's end is still in doubt.
        R = pmp->scan_idx_block;
        map_err = true;
    }
    if (!map_err) {
        pmp->read_retry_cnt = 0;
        if (pmp->slc) {
            const xt_u32 c = pf_unit_slots(bcp, pmp->pf_last_4k_scan_pba);
            const xt_u32 i = first_kind(pmp, c, PF_HDR_KIND_PADDING);
            sys_band_result(pmp, pmp->pf_last_4k_scan_pba, c ? c - 1 : 0, c - i, "BT_PF_FIND_LAST_4K_WAIT");
            return;
        }
        const xt_u8 kind = pf_hdr_kind(pmp, 0, 0);
        // The card's flush padding (after an orderly stop it fills every
        // posted unit up to the flush address, whole parity groups of it)
        // is stepped over like the device layer's own padding: its header
        // names no stream.
        if (kind == PF_HDR_KIND_PADDING || pf_hdr_flush_padding(pmp, 0)) {
            // The flag must be set before the walk goes round again. With it clear,
            // bt_pf_find_last_4k would start from the append point once more and choose the same
            // unit.
            if (!pmp->maplog_scanned) {
                fail(pmp);
                return;
            }
            go(pmp, BT_PF_FIND_LAST_4K);
            return;
        }
        // A footer marks the end of the map log but does not end the walk: its position is kept as
        // the last valid page, and one more step back finds a unit whose header names the stream.
        if (kind == PF_HDR_KIND_FOOTER) {
            pmp->find_footer = 1;
            pmp->lst_val_PBA = pmp->pf_last_4k_scan_pba;
            go(pmp, BT_PF_FIND_LAST_4K);
            return;
        }
    }
    // After a read error the headers cannot be relied on, so the stream already recorded for the
    // block stays. Otherwise the low three bits of the header's stream byte replace it.
    if (!pmp->read_error_found) {
        pmp->scan_idx_stream = pf_hdr_stream_byte(pmp, 0, 0) & 7;
        a->stream = (xt_u8)pmp->scan_idx_stream;
    }
    if (mlog(a->stream)) {
        // A non-zero entry is the list index of an earlier block of this stream whose unit could
        // not be read. Finding another block of the same stream shows that the earlier one was
        // finished, so it goes from active to sealed.
        const xt_u32 j = pmp->footer_verify[a->stream];
        if (j) {
            // Bounds the index before it is used on blk_list: 1 to 29 are accepted, and 0 stands
            // for no block in doubt.
            if (j > 29) {
                rvn_log(dev(pmp), RVN_SYS, PL_ERR, "stream %d, blk_idx %d\n", a->stream, j);
                fail(pmp);
                return;
            }
            qlm_active_blk *o = &bcp->block_manager.blk_fifo.blk_list[j];
            if (o->status == BS_ACTIVE_BLOCK) o->status = BS_SEALED_BLOCK_TO_BE;
        }
        pmp->footer_verify[a->stream] = R;
    }
    // Remembered for the forward scan, which stops as soon as the next unit belongs to another
    // group.
    pmp->gp_id = group_of(pmp, pmp->pf_last_4k_scan_pba);
    // With the footer known, the end of the block is known too, so the forward scan is skipped and
    // the block can be padded or searched for its first map-log unit at once.
    if (pmp->find_footer) {
        a->status = BS_SEALED_BLOCK_TO_BE;
        a->lst_val_PBA = pmp->lst_val_PBA;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_FIND_LAST_4K_WAIT: open-block at maplog region: blk %d, stream %d, page %d, last_valid_pba %llxh, "
                "hw_pba %llxh, find_footer %d, block_status %d \n ",
                pmp->scan_sblock, a->stream, page_of(pmp, pmp->lst_val_PBA), ull(pmp->lst_val_PBA),
                hw(pmp, pmp->lst_val_PBA), pmp->find_footer, a->status);
        maplog_decision(pmp, false);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_FIND_LAST_4K_WAIT: scan last_4K_scan_pba %llxh (hw_pba %llxh), READBACK_STREAM %xh \n",
            ull(pmp->pf_last_4k_scan_pba), hw(pmp, pmp->pf_last_4k_scan_pba), pmp->scan_idx_stream);
    go(pmp, BT_PF_SCAN_LAST_4K);
}

// Reads the last valid page of the system-band block itself, not just its headers, because the
// next state looks at the first bytes of its data.
void bt_pf_read_tail(pf_protection_mgr *pmp)
{
    pf_scan_read(pmp, 0, pf_scan_slot(pmp)->lst_val_PBA, RAID_BYPASS, CP_PARITY_RB);
    go(pmp, BT_PF_READ_TAIL_WAIT);
}

void bt_pf_read_tail_wait(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    qlm_active_blk *a = pf_scan_slot(pmp);
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    xt_u64 magic;
    // Copied out rather than read through a cast pointer, which avoids any alignment or aliasing
    // assumption about the byte buffer.
    memcpy(&magic, pf_read_slot(pmp, 0), 8);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_READ_TAIL_WAIT: blk %d is sys-band. magic data %llx, lst_val_PBA %llxh (hw_pba %llxh), block-status "
            "%d, append_point %llx. cmpl_status.val %xh, ext %xh \n",
            pmp->scan_sblock, ull(magic), ull(a->lst_val_PBA), hw(pmp, a->lst_val_PBA), a->status, ull(a->append_PBA),
            r.cmpl_status.val, r.ext_result);
    // The read result is tested before the magic, so bytes of a failed read cannot seal the block.
    // Both outcomes go on to the parity check; a data loss here marks the block but does not stop
    // the load.
    if ((r.cmpl_status.val & PF_SCAN_FAIL_BITS) || (r.ext_result & 0x81)) {
        rvn_log(dev(pmp), RVN_PF, PL_WNT, "entry data loss mode");
        set_data_loss_blk(pmp, ERROR_DURING_LAST_4K_WAIT, a);
    } else if ((magic & 0xFFFFFFFFFFull) == 0x4C4153554Dull) {
        a->status = BS_SEALED_BLOCK_TO_BE;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "find a sealed sys blk %d\n", pmp->scan_sblock);
    }
    go(pmp, BT_PF_PARITY_CHECK);
}

// ---------------------------------------------------------------------------
// 60 to 62: forward scan
// ---------------------------------------------------------------------------

void bt_pf_scan_last_4k(pf_protection_mgr *pmp)
{
    // Posts a batch of header reads in program order, starting at pf_last_4k_scan_pba. The wait
    // state judges them in the same order and comes back here for the next batch while the end is
    // not found.
    const xt_u32 n = batch(pmp);
    block_ctrl *bcp = bcp_of(pmp);
    if (!pf_in_scan_block(pmp, pmp->pf_last_4k_scan_pba)) {
        // The start already lies outside the block, so no read goes out. The cleared context with
        // PF_BATCH_END in place 0 tells the wait state that the last unit of the previous batch
        // was the last of the block.
        memset(&pmp->cmpl_ctx[0], 0, sizeof(rvn_cmpl_ctx));
        pmp->cmpl_ctx[0].cmd_id = PF_BATCH_END;
        go(pmp, BT_PF_SCAN_LAST_4K_WAIT);
        return;
    }
    xt_u64 p = pmp->pf_last_4k_scan_pba;
    // With n = 4 the reads go to slots 0, 1 and 2. The loop leaves at k = 2 before it looks at the
    // next unit, so context 3 gets neither a read nor an end mark and must not be consulted.
    for (xt_u32 k = 0; k + 1 < n; k++) {
        header_read(pmp, k, p);
        p = pf_unit_slot(bcp, get_next_b2n_pba(bcp, p, pmp->scan_idx_stream, 0), 0);
        if (k + 2 >= n) break;
        if (!pf_in_scan_block(pmp, p)) {
            // The block ends inside the batch. The mark goes in the place after the last read;
            // clearing it first removes the status an earlier batch left there.
            memset(&pmp->cmpl_ctx[k + 1], 0, sizeof(rvn_cmpl_ctx));
            pmp->cmpl_ctx[k + 1].cmd_id = PF_BATCH_END;
            break;
        }
    }
    go(pmp, BT_PF_SCAN_LAST_4K_WAIT);
}

namespace {
// Evaluates unit E whose headers are in read slot 0 (forward scan's end).
void evaluate(pf_protection_mgr *pmp, xt_u64 E)
{
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    // For a stream outside the map log the first good slot of the unit is enough as last valid
    // page, and no footer or padding is looked for.
    if (!mlog(a->stream)) {
        pmp->lst_val_PBA = a->lst_val_PBA = pf_unit_slot(bcp, E, 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_SCAN_LAST_4K_WAIT: open-block at user region: blk %d, stream %d last_valid_pba %llxh, hw_pba %llxh, "
                "block_status %d \n ",
                pmp->scan_sblock, a->stream, ull(pmp->lst_val_PBA), hw(pmp, pmp->lst_val_PBA), a->status);
        go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
        return;
    }
    // The status starts again from active, so that the block counts as sealed only if a footer
    // turns up in this unit or in a later page of the same program.
    a->status = BS_ACTIVE_BLOCK;
    const xt_u32 c = pf_unit_slots(bcp, E);
    xt_u32 i = 0;
    bool early = false;
    for (; i < c; i++) {
        const xt_u8 k = pf_hdr_kind(pmp, 0, i);
        if (k == PF_HDR_KIND_FOOTER) {
            a->status = BS_SEALED_BLOCK_TO_BE;
            pmp->find_footer = 1;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_LAST_4K_WAIT: blk %d, stream %d, i %d is a sealed block. \n ",
                    pmp->scan_sblock, a->stream, i);
            early = true;
            break;
        }
        if (k == PF_HDR_KIND_PADDING) {
            early = true;
            break;
        }
    }
    if (early) {
        // At a footer, i stays on the footer itself, which is the last valid page. At padding it
        // moves back to the slot before: first padding in slot 3 gives slot 2. Padding in slot 0
        // is a contradiction, since the scan picked this unit as the last one with data. After a
        // read error the slot is left where it is.
        if (!pmp->find_footer && !pmp->read_error_found) {
            if (!i) {
                fail(pmp);
                return;
            }
            i--;
        }
        pmp->lst_val_PBA = a->lst_val_PBA = pf_unit_slot(bcp, E, i);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_SCAN_LAST_4K_WAIT: open-block at maplog region: blk %d, stream %d, page %d, last_valid_pba %llxh, "
                "hw_pba %llxh, find_footer %d, block_status %d \n ",
                pmp->scan_sblock, a->stream, page_of(pmp, E), ull(pmp->lst_val_PBA), hw(pmp, pmp->lst_val_PBA),
                pmp->find_footer, a->status);
        maplog_decision(pmp, true);
        return;
    }
    page_feature f{};
    get_page_feature(bcp, page_of(pmp, E), &f);
    // The unit is full of map log, with neither footer nor padding. If a later page belongs to the
    // same program, the footer may sit there, at the same position one page up, so that page is
    // read before the end is settled.
    if (f.del_lst_page) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_LAST_4K_WAIT: try to find footer in share-page B2N: previous page %d \n",
                page_of(pmp, E));
        pmp->pf_last_4k_scan_pba = next_page(pmp, E);
        header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
        go(pmp, BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER);
        return;
    }
    pmp->lst_val_PBA = a->lst_val_PBA = pf_unit_slot(bcp, E, c ? c - 1 : 0);
    go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
}
}  // namespace

// Goes through the batch in order and stops at the first of these ends: an erased unit, padding,
// the end of the parity group or the end of the block. The last unit with data then goes to
// evaluate, which expects that unit's headers in read slot 0, so each exit moves or restores them
// first.
void bt_pf_scan_last_4k_wait(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    const xt_u32 n = batch(pmp);
    // The end mark in place 0 means that no read was posted this round. The last unit is then
    // prev_pba, and its headers exist only in the backup.
    if (pmp->cmpl_ctx[0].cmd_id == PF_BATCH_END) {
        pmp->last_4K_scan_end = 1;
        restore_backup(pmp);
        evaluate(pmp, pmp->prev_pba);
        return;
    }
    for (xt_u32 k = 0; k + 1 < n; k++) {
        const rvn_cmpl_ctx &r = pmp->cmpl_ctx[k];
        const xt_u64 A = k ? pf_unit_slot(bcp, pf_unit_base(bcp, r.sw_pba), 0) : pmp->pf_last_4k_scan_pba;
        // The unit before A comes from the previous completion, or for the first read of a batch
        // from prev_pba, which the previous batch left behind.
        const xt_u64 before = k ? pf_unit_slot(bcp, pf_unit_base(bcp, pmp->cmpl_ctx[k - 1].sw_pba), 0) : pmp->prev_pba;
        const bool user = !mlog(a->stream) && a->stream != RVN_SYS_STREAM && a->stream != 7;
        bool end_here = false;
        // Only a fully erased unit ends the scan here. A partly erased one goes on to the status
        // test below and is judged like other reads.
        if (erased(r) && !r.partial_erase) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_SCAN_LAST_4K_WAIT: open-block hits erase page: blk %d, scan pba %llxh (hw_pba %llxh), stream "
                    "%d \n",
                    pmp->scan_sblock, ull(A), hw(pmp, A), a->stream);
            end_here = true;
        } else {
            const xt_u32 bits = r.cmpl_status.val & PF_SCAN_FAIL_BITS;
            // A status whose only masked bit is 4 is accepted outside the map log. Value 4 on
            // stream 1 passes, the same value on stream 3 counts as failed, and 6 on stream 1
            // counts as failed too.
            const bool failed = bits && !(bits == 4 && !mlog(a->stream));
            if (failed) {
                if (a->stream == RVN_SYS_STREAM) {
                    fail(pmp);
                    return;
                }
                if (!mlog(a->stream)) {
                    rvn_log(dev(pmp), RVN_PF, PL_WNT,
                            "BT_PF_SCAN_LAST_4K_WAIT: read eor found on user region, enter data loss mode\n");
                    pf_scan_data_loss(pmp, ERROR_DURING_LAST_4K_WAIT);
                    return;
                }
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "BT_PF_SCAN_LAST_4K_WAIT: read status 0x%x found on maplog region, blk id: %d, sw_pba %llxh, "
                        "continue scanning\n",
                        r.cmpl_status.val, pmp->scan_sblock, ull(A));
                // An unreadable map-log unit does not end the scan: the error and the block's
                // index are noted and the loop goes on to the following unit.
                pmp->read_error_found = 1;
                pmp->footer_verify[a->stream] = pmp->scan_idx_block;
            } else if (mlog(a->stream) ? pf_hdr_kind(pmp, k, 0) == PF_HDR_KIND_PADDING
                                       : (user && pf_hdr_flush_padding(pmp, k))) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "BT_PF_SCAN_LAST_4K_WAIT: open-block hit padding. blk %d, scan pba %llxh (hw_pba %llxh), stream "
                        "%d \n",
                        pmp->scan_sblock, ull(A), hw(pmp, A), a->stream);
                end_here = true;
            }
        }
        if (end_here) {
            pmp->last_4K_scan_end = 1;
            pmp->pf_last_4k_scan_pba = A;
            pmp->prev_pba = before;
            // The headers of the unit before A are in read slot k - 1, or in the backup when A was
            // the first of the batch.
            if (k == 0)
                restore_backup(pmp);
            else
                move_headers(pmp, k - 1);
            evaluate(pmp, before);
            return;
        }
        const xt_u64 next = pf_unit_slot(bcp, get_next_b2n_pba(bcp, A, pmp->scan_idx_stream, 0), 0);
        // The scan is confined to the parity group chosen by the backward walk. If the following
        // unit is in another group, A is the last one that counts, even though no padding or
        // erased unit was met.
        if (group_of(pmp, next) != pmp->gp_id) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_SCAN_LAST_4K_WAIT: blk %d, i %d, reach the end of parity group but didn't hit flush or RVN "
                    "padding prev_pba %llxh pba %llxh current parity group %d next parity group %d \n",
                    pmp->scan_sblock, k, ull(A), ull(next), pmp->gp_id, group_of(pmp, next));
            pmp->last_4K_scan_end = 1;
            pmp->pf_last_4k_scan_pba = next;
            pmp->prev_pba = A;
            move_headers(pmp, k);
            evaluate(pmp, A);
            return;
        }
        // k is the last read of this batch. A's headers are saved before new reads reuse the
        // slots, and the scan resumes at next. This test has to come before the one for the end
        // mark, because the context at k + 1 was not written in this round.
        if (k + 2 >= n) {
            pmp->pf_last_4k_scan_pba = next;
            pmp->prev_pba = A;
            memcpy(pmp->buf_backup, pf_read_slot(pmp, k), PF_READ_SLOT_BYTES);
            go(pmp, BT_PF_SCAN_LAST_4K);
            return;
        }
        if (pmp->cmpl_ctx[k + 1].cmd_id == PF_BATCH_END) {
            pmp->last_4K_scan_end = 1;
            pmp->pf_last_4k_scan_pba = next;
            pmp->prev_pba = A;
            move_headers(pmp, k);
            evaluate(pmp, A);
            return;
        }
    }
}

// Looks for the footer in a later page of the program that holds the last map-log unit. It may run
// twice: on NAND type 5, a middle page without a footer sends a read for the page after it and
// stays in this state.
void bt_pf_scan_last_4k_wait_up_footer(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    const xt_u64 E = pmp->pf_last_4k_scan_pba;
    if (r.cmpl_status.val & PF_SCAN_FAIL_BITS) {
        if (a->stream == RVN_SYS_STREAM) {
            fail(pmp);
            return;
        }
        if (!mlog(a->stream)) {
            rvn_log(dev(pmp), RVN_PF, PL_WNT,
                    "BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER: read eor found on user region, enter data loss mode\n");
            pf_scan_data_loss(pmp, ERROR_DURING_LAST_4K_WAIT_UP_FOOTER);
            return;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER: read status found on maplog region,continue scanning\n");
        // read_error_found_footer_up stays set for the page after this one, so once one of these
        // pages has failed, a footer in the next is not used to seal the block.
        pmp->read_error_found = pmp->read_error_found_footer_up = 1;
        pmp->footer_verify[a->stream] = pmp->scan_idx_block;
    }
    page_feature f{};
    get_page_feature(bcp, page_of(pmp, E), &f);
    const bool t5_shared = cf_of(pmp)->nand_type == 5 && f.del_lst_page;
    // The middle page of a three-page program (NAND page type 5), not its
    // program pass, which is 2 for all three pages.
    const xt_u32 page_type = t5_shared ? bcp->page_property_B17[page_of(pmp, E)].page_type : 0;
    // On this NAND type the page after the first should be the middle one if it still has a
    // successor. Another page type means the address does not fit the program order, and reading
    // on would search the wrong page.
    if (t5_shared && page_type != 5) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "page %d, page_type %d, pg_ft.del_lst_page %d\n", page_of(pmp, E),
                page_type, (xt_u32)f.del_lst_page);
        fail(pmp);
        return;
    }
    const xt_u32 c = pf_unit_slots(bcp, E);
    xt_u32 i;
    if (pmp->read_error_found_footer_up) {
        // With a page unreadable the presence of a footer is unknown. The block is handled as one
        // without a footer, its last good slot is taken as the end, and no padding is written.
        pmp->find_footer = 0;
        if (t5_shared) {
            pmp->pf_last_4k_scan_pba = next_page(pmp, E);
            header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
            return;
        }
        pmp->lst_val_PBA = a->lst_val_PBA = pf_unit_slot(bcp, E, c ? c - 1 : 0);
        go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
        return;
    }
    i = first_kind(pmp, c, PF_HDR_KIND_FOOTER);
    if (i < c) {
        a->status = BS_SEALED_BLOCK_TO_BE;
        pmp->find_footer = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_LAST_4K_WAIT: blk %d, stream %d is a sealed block. \n ",
                pmp->scan_sblock, a->stream);
    } else {
        if (t5_shared) {
            pmp->pf_last_4k_scan_pba = next_page(pmp, E);
            header_read(pmp, 0, pmp->pf_last_4k_scan_pba);
            return;
        }
        if (!c) {
            fail(pmp);
            return;
        }
        // None of the pages examined holds a footer, so the last good slot of the final page is
        // the end of the map log. The call below then writes no padding, as it asks for a footer.
        i = c - 1;
    }
    pmp->lst_val_PBA = a->lst_val_PBA = pf_unit_slot(bcp, E, i);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER: open-block at maplog region: blk %d, stream %d, page %d, last_valid_pba "
            "%llxh, hw_pba %llxh, find_footer %d, block_status %d \n ",
            pmp->scan_sblock, a->stream, page_of(pmp, E), ull(pmp->lst_val_PBA), hw(pmp, pmp->lst_val_PBA),
            pmp->find_footer, a->status);
    maplog_decision(pmp, true);
}

// ---------------------------------------------------------------------------
// 63 to 66: map-log padding and the first map-log unit
// ---------------------------------------------------------------------------

void bt_pf_maplog_padding(pf_protection_mgr *pmp)
{
    pf_padding_submit(pmp, pmp->maplog_padding_pba);
    // One parity group is written per visit and taken off the count before the wait, so the wait
    // state sees what is left. With a count of 3 the two states take turns three times.
    if (pmp->padding_gp) pmp->padding_gp--;
    go(pmp, BT_PF_MAPLOG_PADDING_WAIT);
}

// Polls until the direct write is finished, then returns for the next group or, at a count of 0,
// goes on to the first map-log unit. Two padding writes are therefore not in flight together.
void bt_pf_maplog_padding_wait(pf_protection_mgr *pmp)
{
    if (!direct_write_finished(pmp->ccp->flash_mgr)) return;
    if (pmp->padding_gp) {
        go(pmp, BT_PF_MAPLOG_PADDING);
        return;
    }
    qlm_active_blk *a = pf_scan_slot(pmp);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_MAPLOG_PADDING_WAIT: sealed-block at maplog region: blk %d, stream %d, block_status %d, find_footer %d, "
            "finish padding with last maplog_padding_pba %llxh (hw_pba %llxh). \n ",
            pmp->scan_sblock, a->stream, a->status, pmp->find_footer, ull(pmp->maplog_padding_pba),
            hw(pmp, pmp->maplog_padding_pba));
    go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
}

void bt_pf_scan_first_maplog_4k(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    // Keeps the end found by the scan in the _temp fields. append_PBA itself may still be replaced
    // below for a map-log block.
    a->lst_val_PBA_temp = a->lst_val_PBA;
    a->append_PBA_temp = get_append_point(bcp, (xt_u16)pmp->scan_sblock, 0);
    // A block outside the map-log streams has no boundary to look for and goes on to the parity
    // check, or straight back to the scan if the rebuild is to be skipped.
    if (!mlog(pmp->scan_idx_stream)) {
        go(pmp, pmp->skip_parity_rebuild ? BT_PF_SCAN : BT_PF_PARITY_CHECK);
        return;
    }
    const qlm_board_nand_type *cf = cf_of(pmp);
    // The starting length has three sources: the last candidate on later visits, the append point
    // if it lies in this block, and otherwise the size of a closed block less one back-off. With a
    // size of 5000 and a back-off of 300 the closed block starts from 4700, and the step below
    // goes back further from there.
    if (pmp->maplog_scanned_first_4K) {
        pmp->commit_len = offset_of(pmp, pmp->pf_last_4k_scan_pba);
    } else if (((a->append_PBA >> cf->sw_off_blk) & cf->sw_mask_blk) == a->blk_id) {
        pmp->commit_len = offset_of(pmp, a->append_PBA);
    } else {
        const xt_u64 L = pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block);
        const xt_u32 b = backoff(pmp, L);
        pmp->commit_len = a->total_sblk_sz > b ? a->total_sblk_sz - b : 0;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_FIRST_MAPLOG_4K: for closed block scan TLC block %d, commit_len %d, \n",
                pmp->scan_sblock, (xt_u32)pmp->commit_len);
    }
    if (!pmp->commit_len) {
        // The map log reaches back to the block's start: no user data before it.
        if (pmp->maplog_scanned_first_4K) {
            // The whole block is map log: the user part gets length 0, and the map log runs from
            // the first valid PBA to the append point or, if that lies elsewhere, to the end of
            // the superblock.
            a->ml_app_PBA = S(pmp);
            a->cp_cpl_sz = 0;
            a->booked_sz = a->s_cp_sz = 0;
            a->ucp_cpl_sz = pf_in_scan_block(pmp, a->append_PBA) ? offset_of(pmp, a->append_PBA) : a->total_sblk_sz;
            a->size_spare_padding = 0;
            go(pmp, pmp->skip_parity_rebuild ? BT_PF_SCAN : BT_PF_PARITY_CHECK);
            return;
        }
        // A length of 0 on the first visit is different: no unit has been looked at yet, so
        // nothing shows that the block holds map log.
        fail(pmp);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_LOG,
            "BT_PF_SCAN_FIRST_MAPLOG_4K: block %d, maplog_scanned_first_4K %d, act_blk->append_PBA %llxh, commit_len %d, "
            "last_4K_pba %llxh \n",
            pmp->scan_sblock, pmp->maplog_scanned_first_4K, ull(a->append_PBA), (xt_u32)pmp->commit_len,
            ull(pmp->pf_last_4k_scan_pba));
    const xt_u64 P = end_pba(pmp, pmp->commit_len);
    const xt_u64 cand = candidate(pmp, (xt_64)pmp->commit_len - backoff(pmp, P));
    // Set before the read so that the next visit steps back from this candidate instead of
    // starting at the end again.
    pmp->maplog_scanned_first_4K = 1;
    pmp->pf_last_4k_scan_pba = cand;
    header_read(pmp, 0, cand);
    go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT);
}

void bt_pf_scan_first_maplog_4k_wait(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    // Cleared on each visit, so that the test below speaks of this read alone and an error met
    // while looking for the tail does not keep the walk going.
    pmp->read_error_found = 0;
    if (r.cmpl_status.val & PF_SCAN_FAIL_BITS_NARROW) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT: read status %xh, val %xh\n",
                r.cmpl_status.val & PF_SCAN_FAIL_BITS_NARROW, r.cmpl_status.val);
        if (a->stream == RVN_SYS_STREAM) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT: read status found on sysband, continue scanning\n");
            go(pmp, BT_PF_SCAN);
            return;
        }
        if (!mlog(a->stream)) {
            rvn_log(dev(pmp), RVN_PF, PL_WNT,
                    "BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT: read eor found on user region, enter data loss mode\n");
            pf_scan_data_loss(pmp, ERROR_DURING_FIRST_MAPLOG_4K_WAIT);
            return;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT: read status found on maplog region,continue scanning\n");
        pmp->read_error_found = 1;
        pmp->footer_verify[a->stream] = pmp->scan_idx_block;
    }
    const xt_u8 sb = pf_hdr_stream_byte(pmp, 0, 0), kind = pf_hdr_kind(pmp, 0, 0);
    // Padding, a footer, a map-log stream or an unreadable unit all count as still inside the map
    // log, and the walk takes another step back. The first unit with none of these is the last
    // user data.
    if (pmp->read_error_found || kind == PF_HDR_KIND_PADDING || kind == PF_HDR_KIND_FOOTER || (sb >= 3 && sb <= 5)) {
        go(pmp, BT_PF_SCAN_FIRST_MAPLOG_4K);
        return;
    }
    const xt_u64 x = pmp->pf_last_4k_scan_pba;
    // The map log starts one back-off after the last user unit seen. With x at offset 936 and a
    // back-off of 64, commit_len is 1000 and ml_app_PBA is data unit 1000.
    pmp->commit_len = offset_of(pmp, x) + backoff(pmp, x);
    a->ml_app_PBA = pba_shift(bcp, S(pmp), (xt_u32)pmp->commit_len);
    // cp_cpl_sz is kept in bytes, while booked_sz, s_cp_sz and ucp_cpl_sz count units.
    a->cp_cpl_sz = pmp->commit_len * RVN_UNIT_BYTES;
    a->booked_sz = a->s_cp_sz = pmp->commit_len;
    // A map-log block without a footer is still open, so it continues at the append point recorded
    // for the map log. This has to precede the computation of end, which uses append_PBA.
    if (mlog(a->stream) && !pmp->find_footer) a->append_PBA = pmp->maplog_append_pba;
    const xt_u32 end = pf_in_scan_block(pmp, a->append_PBA) ? offset_of(pmp, a->append_PBA) : (xt_u32)a->total_sblk_sz;
    // Length of the map-log part: an end at 1200 with the boundary at 1000 gives 200. An end at or
    // before the boundary gives 0 rather than wrapping.
    a->ucp_cpl_sz = end > pmp->commit_len ? end - pmp->commit_len : 0;
    a->size_spare_padding = 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT:TLC block %d, maplog_first_4K_pba %llxh hw_pba %llxh, commit_len %xh first "
            "ml pba %llxh, append_pba %llxh\n",
            pmp->scan_sblock, ull(x), hw(pmp, x), (xt_u32)pmp->commit_len, ull(a->ml_app_PBA), ull(a->append_PBA));
    go(pmp, pmp->skip_parity_rebuild ? BT_PF_SCAN : BT_PF_PARITY_CHECK);
}

// ---------------------------------------------------------------------------
// 67 to 72: parity check and rebuild
// ---------------------------------------------------------------------------

xt_u64 pf_get_last_parity_pba(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    const qlm_board_nand_type *cf = cf_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    const xt_u16 b = a->blk_id;
    // PF_ALL_ONES32 is the answer for "no parity to rebuild", and bt_pf_parity_check skips the
    // block on it. The bound also protects the blockTable lookup that follows.
    if (b >= cf->num_blk) return PF_ALL_ONES32;
    const BLOCK_PARAM *bp = &bcp->block_manager.blockTable[b];
    xt_u64 lb = PF_ALL_ONES32;
    switch (a->status) {
    case 0:
        // A block outside the active list is judged by its table entry. A sealed one has its last
        // page on record; one sealed by power-fail handling gets it from get_offset_pba. Other
        // states leave lb at all ones, so the block is passed over.
        if (bp->status == BS_SEALED_BLOCK)
            lb = bp->lst_val_PBA;
        else if (bp->status == BS_PF_SEALED_USER_BLOCK || bp->status == BS_PF_SEALED_USER_BLOCK_TEMP)
            lb = get_offset_pba(bcp, b, -1, 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d is not in the active blk fifo,status %d, pf_parity_pba %llxh\n", b,
                bp->status, ull(lb));
        break;
    case BS_ACTIVE_BLOCK:
    case BS_SEALED_BLOCK_TO_BE:
        lb = get_offset_pba(bcp, b, -1, 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d is in the active blk fifo,status %d, pf_parity_pba %llxh, stream %d\n", b,
                a->status, ull(lb), bp->stream);
        break;
    default: break;
    }
    if (lb == PF_ALL_ONES32) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Block %xh is discard and does not need to rebuild parity:stream %d, status %d, blk_table status %d\n", b,
                bp->stream, a->status, bp->status);
        return PF_ALL_ONES32;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d  stream %d, last data pba %llxh\n", b, bp->stream, ull(lb));
    if (bp->stream == RVN_SYS_STREAM) {
        const xt_u32 s1 = get_paritygroup_size(bcp, lb, 1), s0 = get_paritygroup_size(bcp, lb, 0);
        // The sizes with and without the last argument differ by exactly one when the group is
        // closed, for example 32 and 31. Otherwise the group is marked open and the exact last
        // page is returned instead of its unit's base.
        if (s1 - 1 == s0) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "A closed parity group!\n");
            return pf_unit_base(bcp, lb);
        }
        pmp->pf_parity_open = 1;
        return lb;
    }
    const xt_u8 t = cf->nand_type;
    if (t == 2 || t == 3 || t == 5) {
        const xt_u32 g = page_of(pmp, lb);
        page_feature f{};
        get_page_feature(bcp, g, &f);
        // Moves from a later page of a shared program back to its first page: page 14 with
        // del_str_page 2 becomes page 12. The comparison keeps the subtraction from going below
        // page 0.
        if (g >= f.del_str_page)
            lb = (lb & ~(cf->sw_mask_pg << cf->sw_off_pg)) | ((xt_u64)(g - f.del_str_page) << cf->sw_off_pg);
    }
    return pf_unit_base(bcp, lb);
}

namespace {
// Mask of the bits from sw_off_ch up to and including sw_off_ce. With offsets 5 and 9 it is 3E0h.
// Setting these bits gives the last position of a parity group, clearing them the first.
xt_u64 die_fields(const pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = cf_of(pmp);
    return ((1ull << (cf->sw_off_ce + 1)) - 1) & ~((1ull << cf->sw_off_ch) - 1);
}
xt_u64 parity_position(const pf_protection_mgr *pmp) { return pmp->pf_parity_pba | die_fields(pmp); }
}  // namespace

// Tells whether the next usable position after pba is the parity position, that is, whether the
// data of the group is complete. Positions where all planes are bad are skipped: from 1Dh with 1Eh
// all bad the next is 1Fh and the answer is 1; with 1Eh usable it is 0. If 32 positions in a row
// are bad the answer is 0.
xt_u8 pf_is_last_parity_b2n(pf_protection_mgr *pmp, xt_u64 pba)
{
    block_ctrl *bcp = bcp_of(pmp);
    const qlm_board_nand_type *cf = cf_of(pmp);
    const xt_u32 all_bad = pmp->ccp->sw_cfg.blk_all_bad_flags;
    xt_u64 p = pba;
    for (int i = 0; i < 32; i++) {
        p += 1ull << cf->sw_off_ch;
        if (get_vbd_pl_mask(bcp, p) == all_bad) continue;
        const xt_u64 ent = (p >> cf->sw_off_ch) & bcp->geo.blk_entrity_mask;
        return (ent & 0x1F) == 0x1F;
    }
    return 0;
}

void bt_pf_parity_check(pf_protection_mgr *pmp)
{
    go(pmp, BT_PF_PARITY_REBUILD_CHECK);
    // Has to be cleared before the call below, which may set it for a system-band block. The later
    // test can set it as well but does not clear it, so either finding is enough to mark the group
    // open.
    pmp->pf_parity_open = 0;
    pmp->pf_parity_pba = pf_get_last_parity_pba(pmp);
    if (pmp->pf_parity_pba == PF_ALL_ONES32) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "skip parity rebuild for sblock %d, idx %d\n", pmp->scan_sblock,
                pmp->scan_idx_block);
        go(pmp, BT_PF_SCAN);
        return;
    }
    pmp->buf = pmp->bpage;
    const xt_u64 pp = parity_position(pmp);
    // Reads the headers at the parity position just to learn whether it is erased. The rebuild is
    // started only in that case.
    pf_scan_read(pmp, 0, pp, RAID_HEADER, CP_CHECKPOINT);
    if (!pf_is_last_parity_b2n(pmp, pmp->pf_parity_pba)) pmp->pf_parity_open = 1;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "Verify parity data stream %d, start scan pba %llxh, , data pba %llxh, parity pba %llxh page %d, open parity gp? "
            "%d\n",
            pmp->scan_idx_stream, ull(pmp->pf_scan_pba), ull(pmp->pf_parity_pba), ull(pp), page_of(pmp, pp),
            pmp->pf_parity_open);
}

void bt_pf_parity_rebuild_check(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    // Anything but an erased result counts as programmed, a failed read included, and the position
    // is not written again.
    if (!erased(r)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Parity data is already programmed at pba %llxh, sw_pba %llxh\n", ull(r.pba),
                ull(r.sw_pba));
        go(pmp, BT_PF_SCAN);
        return;
    }
    diag_submit req{};
    req.mp_entry.data = 0;
    // The rebuild covers the group from its first position, with the channel to CE bits cleared
    // and the address cut to 36 bits, up to the last data unit found.
    req.mp_entry.pba = (pmp->pf_parity_pba & ~die_fields(pmp)) & ((1ull << 36) - 1);
    req.end_pba = pmp->pf_parity_pba;
    req.slc_mode = pmp->slc;
    req.rb_type = 9;
    req.op_code = 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "PF rebuild raid data: sblock %d, st pba %llxh, end pba %llxh, slc %d\n",
            pmp->scan_sblock, ull(req.mp_entry.pba), ull(req.end_pba), pmp->slc);
    // Cleared before the request goes out. Clearing it afterwards could wipe out a completion that
    // had already arrived, and bt_pf_parity_rebuild would then wait without end.
    pmp->parity_rb_done = 0;
    diag_req_submit(dev(pmp), &req);
    pmp->pf_parity_rebuild_offset = 0;
    go(pmp, BT_PF_PARITY_REBUILD);
}

void bt_pf_parity_rebuild(pf_protection_mgr *pmp)
{
    if (!pmp->parity_rb_done) return;
    diag_manager *dm = pmp->ccp->diag_mgr;
    // A second read error within the group leaves too little to compute the parity from, so the
    // block goes to data loss and nothing is written.
    if (dm && dm->double_read_error) {
        rvn_log(dev(pmp), RVN_PF, PL_WNT, "BT_PF_PARITY_REBUILD: double read eor, enter data loss mode\n");
        pf_scan_data_loss(pmp, ERROR_DURING_PARITY_REBUILD);
        return;
    }
    dir_io_ctx w{};
    w.pba = parity_position(pmp);
    w.context = pmp->ccp;
    w.host_add = dm ? static_cast<xt_u32 *>(dm->pagein_buf) : nullptr;
    w.callback = direct_wr_cmpl_cb;
    w.parity_mode = RAID_PAGEINOUT;
    w.slc = pmp->slc;
    // Passes on whether the group is still open, so that an open group's parity is only paged in,
    // to be continued as further data is written, while a closed group's parity is complete.
    w.pagein_only = pmp->pf_parity_open;
    w.stream = (xt_u8)pmp->scan_idx_stream;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "Parity data rebuild is done and page in parity: sblock %d, stream %dsw pba %llxh, data addr %p, slc %d\n",
            pmp->scan_sblock, pmp->scan_idx_stream, ull(w.pba), w.host_add, pmp->slc);
    // Reset before the submit, because bt_pf_parity_recover_done takes any value other than
    // NO_ERROR as a failed write, and an old error would condemn a good block.
    qlm_atomic_set(&pmp->cmpl_status, NO_ERROR);
    pf_pagein_submit(pmp, &w);
    go(pmp, BT_PF_PARITY_RECOVER_DONE);
}

void bt_pf_parity_recover_done(pf_protection_mgr *pmp)
{
    if (!direct_write_finished(pmp->ccp->flash_mgr)) return;
    const xt_u64 pp = parity_position(pmp);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Write for parity data is done for sw_pba %llxh\n", ull(pp));
    // A parity write that failed leaves the group without protection: that is
    // a data loss of the block, not a finished rebuild.
    const xt_32 st = qlm_atomic_read(&pmp->cmpl_status);
    if (st != NO_ERROR) {
        rvn_log(dev(pmp), RVN_PF, PL_WNT, "parity write of sblock %d at %llxh failed: status %xh\n", pmp->scan_sblock,
                ull(pp), (xt_u32)st);
        pf_scan_data_loss(pmp, ERROR_DURING_PARITY_REBUILD);
        return;
    }
    // The stream number is checked before it indexes act_b2n_list. b2n_start is cleared only for a
    // group that is still open; a closed one leaves the stream's entry alone.
    if (pmp->pf_parity_open && pmp->scan_idx_stream < B2N_NUM_STREAMS) {
        pmp->ccp->b2n_mgr->act_b2n_list[pmp->scan_idx_stream].b2n_start = 0;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Open parity data rebuild sblock %d, stream %d, last used b2n pba %llxh\n",
                pmp->scan_sblock, pmp->scan_idx_stream, ull(pmp->pf_parity_pba));
    }
    go(pmp, BT_PF_SCAN);
}
