// Open-block scan after a power loss (boot-load states 42 to 55). Runs in
// the scheduler thread inside the boot-load step, before the free system and
// the writers start: the active-block list and the superblock table are
// changed without their locks. Every read is a polled direct read.
#include "pf_scan.h"

#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "flashmanager.h"
#include "free_fifo.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_decide.h"
#include "program_order.h"
#include "qlm.h"
#include "raid_rebuild.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

// Finds where the data of each block that a power loss may have left half written ends, one state
// per call. bt_pf_scan selects a block and issues a read; the later states judge it, search by
// rows and then by write units for the first erased unit, verify that unit, pad the cut parity
// group and settle the slot's accounting. They share the scan fields of pmp, above all
// scan_sblock, pf_scan_pba and commit_len, and the read contexts with their buffer slots, so a
// state must wait for pf_reads_done before it looks at a result.
xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *bcp_of(const pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
BLOCK_MANAGER *bm_of(const pf_protection_mgr *pmp) { return &pmp->ccp->blk_ctrl->block_manager; }
const qlm_board_nand_type *cf_of(const pf_protection_mgr *pmp) { return &pmp->ccp->cf; }
void go(pf_protection_mgr *pmp, xt_u32 state) { pf_set_load_state(pmp, state); }
unsigned long long ull(xt_u64 v) { return (unsigned long long)v; }
// Hardware address of a software PBA, used for the log messages only; the scan itself compares
// software PBAs.
unsigned long long hw(const pf_protection_mgr *pmp, xt_u64 pba) { return ull(remap_xlat(bcp_of(pmp), pba)); }

// Erased and failed are separate masks on one status word. bt_pf_scan_read tests for erased first,
// so that an erased unit is not counted as a read error.
bool st_erased(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_RD_ERASED_BIT) != 0; }
bool st_failed(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_SCAN_FAIL_BITS) != 0; }

// Size of one write unit in 4 KiB units. open_phase takes a non-zero committed length below it as
// impossible.
xt_u32 wu_len(const pf_protection_mgr *pmp) { return (xt_u32)cf_of(pmp)->num_of * cf_of(pmp)->num_sw_pl; }

// 4 KiB data units of one page row of the superblock (parity dies left out).
xt_u32 row_len(const pf_protection_mgr *pmp)
{
    // The units of the whole row less one write unit per 32 block entities, which is the share of
    // the parity dies. With 64 entities two write units are taken off; the division rounds down,
    // so below 32 entities nothing is.
    const CONFIG_TABLE *c = &pmp->ccp->sw_cfg;
    const qlm_board_nand_type *cf = cf_of(pmp);
    return c->number_of_4k_per_plane * c->number_of_die * cf->num_sw_ch * cf->num_hw_pl * cf->num_sw_gr -
           (xt_u32)cf->num_of * cf->num_sw_pl * (c->num_blk_entrity / 32);
}

// Depends on scan_sblock, so a block must have been selected before this or offset_of is called.
xt_u64 first_valid(const pf_protection_mgr *pmp) { return get_first_valid_pba_sblock(bcp_of(pmp), pmp->scan_sblock); }

// Moves a PBA to the first good unit of its write unit. Positions are compared with == in the
// search, which works only when both sides went through here.
xt_u64 unit_start(const pf_protection_mgr *pmp, xt_u64 pba) { return pf_unit_slot(bcp_of(pmp), pba, 0); }

xt_u32 offset_of(const pf_protection_mgr *pmp, xt_u64 pba)
{
    // Data units that lie before pba, bad planes and parity left out. For the first erased unit
    // this is the block's committed length, which is why the search stores the result in
    // commit_len. pba must not lie before the block's first valid unit, or the assert sequence
    // runs.
    return pf_pba_offset(bcp_of(pmp), first_valid(pmp), pba, (xt_u8)pmp->scan_idx_stream);
}

// Stream that selects the program order. Every block that is not SLC uses the order of stream 0,
// so the walk does not depend on scan_idx_stream, which changes as headers are read.
xt_u16 scan_stream(const pf_protection_mgr *pmp) { return pmp->slc ? RVN_SYS_STREAM : 0; }

// Next write unit of the block in program order, as a unit start.
xt_u64 next_unit(const pf_protection_mgr *pmp, xt_u64 pba)
{
    return unit_start(pmp, get_next_b2n_pba(bcp_of(pmp), pba, scan_stream(pmp), 0));
}


// A copy of user data was cut by the power loss: the block it was filling
// is retired instead of scanned.
bool copy_interrupted(const BLOCK_MANAGER *bm, xt_u8 stream)
{
    // Streams 3 to 5 are folded onto 0 to 2. Record 0 concerns only user 0, while records 1 and 2
    // concern every stream: stream 3 folds to 0 and is hit by any of the three records, stream 4
    // folds to 1 and is hit by records 1 and 2 only.
    const xt_u8 user = (stream >= 3 && stream <= 5) ? (xt_u8)(stream - 3) : stream;
    return (bm->user_blk_pf_rec[0] && user == 0) || bm->user_blk_pf_rec[1] || bm->user_blk_pf_rec[2];
}

// Gives up a slot without scanning it. The slot is not unlinked from a queue here; empty_act_blk
// makes open_phase pass over it if it turns up there later.
void retire_slot(pf_protection_mgr *pmp, qlm_active_blk *a)
{
    a->status = BS_DEALLOCATED_BLOCK;
    a->empty_act_blk = 1;
    BLOCK_PARAM *bp = &bm_of(pmp)->blockTable[a->blk_id];
    // The free space goes back to that of the whole superblock, because nothing written to it is
    // kept.
    bp->freeSpace = get_sblock_space(bcp_of(pmp), a->blk_id, 1);
    qlm_atomic_set(&a->bf2nand_outstanding, 0);
}

// Runs at the start of each bt_pf_scan call, so that no decision about one block reaches the next.
// The cursors scan_act_blk and scan_open_blk are left alone on purpose: they carry the progress
// over the calls.
void clear_block_flags(pf_protection_mgr *pmp)
{
    pmp->pf_parity_rebuild_dp = pmp->skip_padding = pmp->empty_block = 0;
    pmp->lst_val_PBA = 0;
    pmp->maplog_scanned = pmp->maplog_scanned_first_4K = pmp->last_4K_scan_end = pmp->find_footer = 0;
    pmp->gp_id = pmp->end_of_block = pmp->skip_parity_rebuild = pmp->gsd_slc_scan_start = 0;
    pmp->read_error_found = pmp->read_error_found_footer_up = 0;
    pmp->rd_err_cnt_on_stripe = pmp->pf_is_wl_block = 0;
    pmp->scan_find_nextmid = pmp->find_erase_page = pmp->pf_scan_last_pba = 0;
    pmp->read_retry_cnt = 0;
}

// Makes slot idx the block under scan. The stream taken from the slot is provisional, as
// bt_pf_scan_read replaces it by the one in the unit's header when there is one.
void select(pf_protection_mgr *pmp, xt_u32 idx, const qlm_active_blk *a, xt_u8 kind, xt_u8 slc)
{
    pmp->pf_scan_blk_type = kind;
    pmp->rd_err_cnt_on_stripe = 0;
    pmp->scan_sblock = a->blk_id;
    pmp->scan_idx_block = idx;
    pmp->scan_idx_stream = a->stream;
    pmp->slc = slc;
    // Committed length as the slot and table accounting has it at selection; the search overwrites
    // it with what it finds on the NAND.
    pmp->commit_len = get_block_commit_len(bcp_of(pmp), a->blk_id, nullptr, 0);
}

// Start PBA of a block with a committed length.
void set_start_pba(pf_protection_mgr *pmp, const char *corner)
{
    block_ctrl *bcp = bcp_of(pmp);
    // An append point outside the block means the accounting sees the block as full, so only its
    // last unit is worth reading first. Otherwise the scan starts near the end of the committed
    // data.
    const xt_u64 ap = get_append_point(bcp, (xt_u16)pmp->scan_sblock, 0);
    if (!pf_in_scan_block(pmp, ap)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, corner, pmp->scan_sblock);
        pmp->end_of_block = 1;
        pmp->pf_scan_pba = unit_start(pmp, pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block));
    } else {
        // The first unit stays the start when nothing is committed or when the committed data does
        // not reach past the first unit.
        const xt_u64 first = first_valid(pmp);
        xt_u64 start = first;
        // The system stream's partial unit was read back from the backup for
        // the block FTL, which writes its pages again; it was never
        // programmed. The checkpoint may count slots of it, but the block's
        // data ends before it: the scan starts below it, else its erased
        // unit would be taken for lost data and the whole block dropped.
        if (pmp->slc && pmp->pf_mpage_cnt && addr_sblock(&bcp->geo, pmp->pf_mpage_sw_pba) == pmp->scan_sblock) {
            // Data units in front of the partial unit's position; a larger committed length is cut
            // down to it.
            const xt_u32 held = offset_of(pmp, unit_start(pmp, pmp->pf_mpage_sw_pba));
            if (pmp->commit_len > held) pmp->commit_len = held;
        }
        if (pmp->commit_len) {
            // Signed: a short committed length must not wrap into a shift
            // beyond the block.
            const xt_64 d = pf_delta_length(bcp, first, (xt_u32)pmp->commit_len);
            // Index of the last committed unit, commit_len - 1, less the offset d. With commit_len
            // 100 and d 3 the shift is 96; with commit_len 2 and d 4 it is -3 and the start stays
            // at the first unit.
            const xt_64 n = (xt_64)pmp->commit_len - 1 - d;
            if (n > 0) start = unit_start(pmp, pba_shift(bcp, first, (xt_u32)n));
        }
        pmp->pf_scan_pba = start;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "scan block %d, block_status %d, start scan pba %llxh (hw_pba %llxh), appendpoint %llxh (hw_pba %llxh), "
            "commit_len %d\n",
            pmp->scan_sblock, pf_scan_slot(pmp)->status, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), ull(ap),
            hw(pmp, ap), (xt_u32)pmp->commit_len);
}

// Starts the scan of the selected block with one read in context 0. The caller must have set
// pf_scan_pba and commit_len.
void issue_first_read(pf_protection_mgr *pmp)
{
    // Keeps the committed bytes from before the search, since commit_len changes from here on.
    // write_data_credit compares the final length with this value.
    pmp->scan_sblock_prog_size_cp = pmp->commit_len * RVN_UNIT_BYTES;
    pf_scan_read(pmp, 0, pmp->pf_scan_pba, RAID_HEADER, CP_CHECKPOINT);
    go(pmp, BT_PF_SCAN_READ);
}

// Phase A: active and sealed slots. True when the call is done.
bool phase_a(pf_protection_mgr *pmp)
{
    // Handles at most one sealed or active slot per call and passes over slots of any other
    // status. False means that the list is finished.
    BLOCK_MANAGER *bm = bm_of(pmp);
    qlm_blk_fifo *f = &bm->blk_fifo;
    while (pmp->scan_act_blk < RVN_ACT_BLK_SLOTS) {
        // The cursor moves on before the slot is looked at, so each return below resumes at the
        // next slot on the following call.
        const xt_u32 i = pmp->scan_act_blk++;
        qlm_active_blk *a = &f->blk_list[i];
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "################## block %d ,stream %d, pf_rec %d %d %d \n ", a->blk_id,
                a->stream, bm->user_blk_pf_rec[0], bm->user_blk_pf_rec[1], bm->user_blk_pf_rec[2]);
        // The buffer-to-NAND counters restart at zero for every slot visited, also for those the
        // loop then passes over.
        qlm_atomic_set(&a->bf2nand_outstanding, 0);
        a->b2n_cnt = 0;
        a->sys_band_b2n_padding_num = 0;
        if (a->status == BS_SEALED_BLOCK) {
            // System stream blocks are exempt, because the copy records concern user data only.
            if (a->stream != RVN_SYS_STREAM && copy_interrupted(bm, a->stream)) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "PF happens during user block data copy, deallocate the new block %d, stream %d \n", a->blk_id,
                        a->stream);
                retire_slot(pmp, a);
                // The state is still BT_PF_SCAN, so the next scheduler pass continues with the
                // following slot.
                return true;
            }
            // Holds until the last unit has been read: bt_pf_scan_read confirms the seal, or sends
            // the block into the search, where it becomes active.
            a->status = BS_WAIT_SEAL_BLOCK;
            select(pmp, i, a, PF_SCAN_SEALED_BLK, a->stream == RVN_SYS_STREAM);
            // A sealed block was filled to the end, so one read of its last unit is enough to
            // confirm it.
            pmp->pf_scan_pba = unit_start(pmp, pf_get_last_pba(bcp_of(pmp), (xt_u16)pmp->scan_idx_block));
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "scan last pba %llxh of sealed block %d.\n", ull(pmp->pf_scan_pba),
                    a->blk_id);
            issue_first_read(pmp);
            return true;
        }
        if (a->status == BS_ACTIVE_BLOCK) {
            if (a->stream != RVN_SYS_STREAM && copy_interrupted(bm, a->stream)) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "PF happens during user block data copy, deallocate the new active block %d, stream %d \n",
                        a->blk_id, a->stream);
                retire_slot(pmp, a);
                a->stream = 0;
                return true;
            }
            select(pmp, i, a, PF_SCAN_ACTIVE_BLK, a->stream == RVN_SYS_STREAM);
            set_start_pba(pmp, "Hit corner case: A full active block %d !!!\n");
            issue_first_read(pmp);
            return true;
        }
    }
    return false;
}

// Phases B and C: open blocks of the user streams, then the open system block.
bool open_phase(pf_protection_mgr *pmp, xt_u16 q, xt_u8 slc)
{
    // Takes one slot off queue q. True means the call is done, also when the slot was only passed
    // over; the caller then comes back to the same queue until it is empty, and false lets it move
    // on.
    qlm_blk_fifo *f = &bm_of(pmp)->blk_fifo;
    // A head outside the slot table is treated like an empty queue, as it is used as an index
    // below.
    if (!f->blk_que[q].cnt || f->blk_que[q].head >= RVN_ACT_BLK_SLOTS) return false;
    const xt_u16 idx = f->blk_que[q].head;
    ll_pop(&f->blk_ll, q);
    qlm_active_blk *a = &f->blk_list[idx];
    // These blocks were dealt with in phase A, retired, or closed as deallocated or lost. They
    // have left the queue and need no scan.
    if (pf_scan_skip_open(pmp, a->blk_id) || a->status == BS_SEALED_BLOCK || a->status == BS_SEALED_BLOCK_TO_BE ||
        a->status == BS_ACTIVE_BLOCK || a->empty_act_blk == 1)
        return true;
    // A user block sealed only because of a power loss is opened again, so that it can be filled
    // further.
    if (a->status == BS_PF_SEALED_USER_BLOCK) a->status = BS_ACTIVE_BLOCK;
    select(pmp, idx, a, PF_SCAN_OPEN_BLK, slc);
    // Data is committed in whole write units, so a length above zero but below one unit means that
    // the accounting is broken. The block is not read in that case.
    if (pmp->commit_len > 0 && pmp->commit_len < wu_len(pmp)) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, slc ? "commit_len %d\n" : "COMMIT_LEN %d\n", (xt_u32)pmp->commit_len);
        FTL_ASSERT(pmp->ccp);
        return true;
    }
    set_start_pba(pmp, slc ? "Hit corner case: A full open  SLC block %d !!!\n"
                           : "Hit corner case: A full open TLC block %d !!!\n");
    issue_first_read(pmp);
    return true;
}

// Phase D: free blocks a stream may have started to program (the head of a
// queue is only looked at here).
bool free_phase(pf_protection_mgr *pmp)
{
    // Looks at the three free queues in a fixed order and takes the first usable head. The phase
    // is over when none of them offers one.
    BLOCK_MANAGER *bm = bm_of(pmp);
    qlm_blk_fifo *f = &bm->blk_fifo;
    struct {
        xt_u16 q;
        xt_u8 slc;
        xt_u8 wl;
    } const order[] = {{ERASE_FIFO, 0, 0}, {SLC_ERASE_FIFO, 1, 0}, {WL_FIFO, 0, 1}};
    // SLC and wear-levelling membership follow from the queue and are noted in slc and
    // pf_is_wl_block, because the slot itself does not tell them.
    for (const auto &o : order) {
        if (!f->blk_que[o.q].cnt || f->blk_que[o.q].head >= RVN_ACT_BLK_SLOTS) continue;
        const xt_u16 idx = f->blk_que[o.q].head;
        qlm_active_blk *a = &f->blk_list[idx];
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "################## block %d, stream %d, pf_rec %d %d %d \n ", a->blk_id,
                a->stream, bm->user_blk_pf_rec[0], bm->user_blk_pf_rec[1], bm->user_blk_pf_rec[2]);
        // Blocks of the erase queue are judged by their stream. Those of the wear-levelling queue
        // are retired when record 1 or 2 is set, and those of the SLC queue are never retired
        // here.
        const bool retire = o.q == ERASE_FIFO ? copy_interrupted(bm, a->stream)
                            : o.q == WL_FIFO  ? (bm->user_blk_pf_rec[1] || bm->user_blk_pf_rec[2])
                                              : false;
        if (retire) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    o.q == WL_FIFO ? "PF happens during user block data copy, deallocate the wl block %d, stream %d \n"
                                   : "PF happens during user block data copy, deallocate the new free block %d, stream %d \n",
                    a->blk_id, a->stream);
            a->status = BS_DEALLOCATED_BLOCK;
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
            a->stream = 0;
            // The block has to leave the queue here, or the next pass would find the same head
            // again.
            ll_pop(&f->blk_ll, o.q);
            pf_create_skip_maps(bcp_of(pmp), a->blk_id, 0);
            return true;
        }
        pmp->pf_scan_blk_type = PF_SCAN_FREE_BLK;
        pmp->rd_err_cnt_on_stripe = 0;
        pmp->scan_sblock = a->blk_id;
        // The slot stays in its free queue during the first read. bt_pf_skip_block pops an empty
        // block; for a written one bt_pf_scan_read calls get_sblock.
        pmp->scan_idx_block = idx;
        pmp->scan_idx_stream = a->stream;
        // A free block has no committed data, so its scan starts at the first valid unit.
        pmp->commit_len = 0;
        pmp->slc = o.slc;
        pmp->pf_is_wl_block = o.wl;
        pmp->pf_scan_pba = first_valid(pmp);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "scan free %s block %d, first_valid_pba %llxh (hw_pba %llxh).\n",
                o.slc ? "SLC" : o.wl ? "WL" : "TLC", a->blk_id, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba));
        issue_first_read(pmp);
        return true;
    }
    return false;
}

void read_last_unit(pf_protection_mgr *pmp)
{
    // Tells bt_pf_readpage_1 that the result belongs to the probe of the last unit. pf_scan_pba is
    // left at the unit read before, as the coarse search steps on from there when the probe does
    // not read back.
    pmp->pf_scan_last_pba = 1;
    const xt_u64 last = unit_start(pmp, pf_get_last_pba(bcp_of(pmp), (xt_u16)pmp->scan_idx_block));
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_SCAN_READ: block %d, issue read to pba %llxh (hw_pba %llxh), scan_find_nextmid %d, pf_scan_last_pba "
            "%d \n",
            pmp->scan_sblock, ull(last), hw(pmp, last), pmp->scan_find_nextmid, pmp->pf_scan_last_pba);
    pf_scan_read(pmp, 0, last, RAID_HEADER, CP_CHECKPOINT);
    go(pmp, BT_PF_READPAGE_1);
}

// Accounting of a scanned block's slot for a committed length of L units.
void account(pf_protection_mgr *pmp, qlm_active_blk *a, xt_u32 stream, xt_u64 L, bool all_data_streams)
{
    // Streams 3 to 5 and the system stream keep L as units in ucp_cpl_sz. Data streams keep it as
    // bytes in cp_cpl_sz and as units in booked_sz and s_cp_sz, so L 10 gives 10 * RVN_UNIT_BYTES
    // and 10. Without all_data_streams the fields of streams 1 and 2 stay as they were.
    if ((stream >= 3 && stream <= 5) || stream == RVN_SYS_STREAM) {
        a->ucp_cpl_sz = L;
        a->cp_cpl_sz = a->s_cp_sz = a->size_spare_padding = 0;
    } else if (stream == 0 || (all_data_streams && stream <= 2)) {
        a->cp_cpl_sz = L * RVN_UNIT_BYTES;
        a->booked_sz = a->s_cp_sz = L;
        a->ucp_cpl_sz = a->size_spare_padding = 0;
    }
    (void)pmp;
}

// Data found beyond the checkpointed length counts as written.
void write_data_credit(pf_protection_mgr *pmp, xt_u32 T)
{
    // Only growth since the selection is added. With 100 units committed then and T 130, the bytes
    // of 30 units are credited; with an equal or smaller T nothing is, which also keeps the
    // unsigned difference from wrapping. Nothing is added when is_gsd is set.
    if (pmp->ccp->is_gsd) return;
    const xt_u64 have = (xt_u64)T * RVN_UNIT_BYTES;
    if (pmp->scan_sblock_prog_size_cp < have)
        __atomic_fetch_add(&bm_of(pmp)->log_write_data_all, have - pmp->scan_sblock_prog_size_cp, __ATOMIC_SEQ_CST);
}

// First address behind the scanned superblock, used as the append point of a full block.
// pf_in_scan_block is false for it.
xt_u64 next_sblock_pba(const pf_protection_mgr *pmp)
{
    return (xt_u64)(pmp->scan_sblock + 1) << cf_of(pmp)->sw_off_blk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

xt_u64 pf_unit_base(const block_ctrl *bcp, xt_u64 pba)
{
    // On NAND type 5 a unit covers the address bits up to and including the one at sw_off_pl, on
    // the other types those below sw_off_ch. Clearing them gives the unit's base, whether or not
    // its first plane is good.
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u64 low = cf->nand_type == 5 ? (1ull << (cf->sw_off_pl + 1)) - 1 : (1ull << cf->sw_off_ch) - 1;
    return pba & ~low;
}

namespace {
// Single-pass types keep no plane-offset tables: the units of a die page run
// plane by plane, number_of_4k_per_plane each, and a bad plane holds none.
bool single_pass_unit_good(const block_ctrl *bcp, xt_u8 m, xt_u32 i)
{
    // With 4 units per plane, bit 1 of the mask set makes units 4 to 7 bad.
    return !(m & (1u << (i / bcp->geo.number_of_4k_per_plane)));
}
}  // namespace

// PBA of the k-th good data unit in the write unit of pba. Multi-pass types look it up by
// bad-plane mask; the others count the good units, so with 4 units per plane, plane 1 bad and k 4
// the offset is 8. A k with no unit behind it gives the base, on multi-pass types from 16 on.
xt_u64 pf_unit_slot(const block_ctrl *bcp, xt_u64 pba, xt_u32 k)
{
    const xt_u8 m = get_vbd_pl_mask(bcp, pba) & 0xF;
    if (nand_multi_pass(bcp->geo.cf)) return pf_unit_base(bcp, pba) | (k < 16 ? bcp->pl_off_pba_map[m][k] : 0);
    for (xt_u32 i = 0, n = 0; i < bcp->geo.die_width; i++)
        if (single_pass_unit_good(bcp, m, i) && n++ == k) return pf_unit_base(bcp, pba) | i;
    return pf_unit_base(bcp, pba);
}

// Number of good units, so the valid k of pf_unit_slot run from 0 to this value less 1.
xt_u32 pf_unit_slots(const block_ctrl *bcp, xt_u64 pba) { return b2n_good_units(bcp, get_vbd_pl_mask(bcp, pba)); }

// The test by which every walk notices that it left the block: pba_shift and get_next_b2n_pba may
// hand back an address in another superblock.
bool pf_in_scan_block(const pf_protection_mgr *pmp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = cf_of(pmp);
    return ((pba >> cf->sw_off_blk) & cf->sw_mask_blk) == pmp->scan_sblock;
}

// The slots lie in the buffer of the checkpoint image, PF_READ_SLOT_BYTES apart. A slot's content
// holds only until the next read with the same index.
xt_u8 *pf_read_slot(pf_protection_mgr *pmp, xt_u32 i) { return get_bpage_buff(pmp, i * PF_READ_SLOT_BYTES); }

namespace {
// What a refused read needs to be issued again, kept in its own context.
void keep_request(rvn_cmpl_ctx *c, xt_u32 i, xt_u32 mode, xt_u32 purpose)
{
    // Packs the request into logic_pba: mode in bits 0 to 7, purpose in bits 8 to 15, the slot
    // index from bit 16, and bit 40 as a mark. Mode 2, purpose 3 and index 5 give 0x10000050302.
    // The mark lets refused() tell these contexts from zeroed ones.
    c->logic_pba = (xt_u64)mode | ((xt_u64)purpose << 8) | ((xt_u64)i << 16) | (1ull << 40);
}

// Not queued for the moment (queue at its limit, no free slot): issued again.
bool refused(const rvn_cmpl_ctx &c) { return c.cmd_id == RD_DIRECT_NOT_ISSUED && (c.logic_pba >> 40) == 1; }

// Submits the request kept in c, for the first time or again; mode, purpose and slot come from
// logic_pba and the address from sw_pba.
void issue(pf_protection_mgr *pmp, rvn_cmpl_ctx *c)
{
    const xt_u32 mode = (xt_u32)(c->logic_pba & 0xFF), purpose = (xt_u32)((c->logic_pba >> 8) & 0xFF);
    const xt_u32 i = (xt_u32)((c->logic_pba >> 16) & 0xFFFF);
    // Cleared before the submission, so that no status of an earlier try is left and a completion
    // is not wiped.
    c->cmpl_status.val = 0;
    c->cmd_id = direct_read_new(pmp->ccp->flash_mgr, pf_read_slot(pmp, i), c->sw_pba, 1, mode, 0, pf_read_cb, purpose,
                                c, nullptr, pmp->slc);
    // A read the engine can never take (not a readable address) is a failed
    // read, not an erased or a good one.
    if (c->cmd_id == RD_DIRECT_REFUSED) c->cmpl_status.val = PF_RD_ERR_BITS;
}
}  // namespace

// Issues one read through context i into buffer slot i. There can be one read per index at a time,
// and a new one discards the status and data of the last.
void pf_scan_read(pf_protection_mgr *pmp, xt_u32 i, xt_u64 pba, xt_u32 mode, xt_u32 purpose)
{
    rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
    // Also removes a PF_BATCH_END or a partial_erase left by an earlier batch, either of which
    // would mislead the state that checks this one.
    memset(c, 0, sizeof(*c));
    c->ccp = pmp->ccp;
    // Header reads take the whole unit from its base; a page read its own PBA.
    c->sw_pba = mode == RAID_HEADER ? pf_unit_base(bcp_of(pmp), pba) : pba;
    // Has to come before issue, which reads mode, purpose and index back from the context.
    keep_request(c, i, mode, purpose);
    issue(pmp, c);
}

// True only when the read engine is idle and no read of the scan was turned away. Every polling
// state returns at once on false and is called again.
bool pf_reads_done(pf_protection_mgr *pmp)
{
    if (!direct_read_finished_new(pmp->ccp->flash_mgr)) return false;
    // A read the queue did not take is issued again instead of being
    // classified by a context that no completion filled.
    bool again = false;
    // Looks at all contexts, not just those of the current batch. Finished reads and zeroed end
    // marks do not count as refused, so only the reads that never started are issued again.
    for (xt_u32 i = 0; i < PF_CMPL_CTX_NUM; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
        if (!refused(*c)) continue;
        issue(pmp, c);
        again = true;
    }
    if (again) rvn_log(dev(pmp), RVN_PF, PL_ACT, "scan read not queued, issued again\n");
    // After a new submission the answer must be false, since those reads have not completed yet.
    return !again;
}

// First word of header entry i; the entries are 16 bytes each. memcpy is used because the buffer
// is a byte array.
xt_u64 pf_hdr_w0(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i)
{
    xt_u64 v;
    memcpy(&v, pf_read_slot(pmp, slot) + 16 * i, 8);
    return v;
}

xt_u64 pf_hdr_w1(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i)
{
    xt_u64 v;
    memcpy(&v, pf_read_slot(pmp, slot) + 16 * i + 8, 8);
    return v;
}

// Bits 50 to 57 of the second word. The low three bits are the stream and the upper five are what
// pf_hdr_kind returns: 0xAB splits into stream 3 and kind 0x15.
xt_u8 pf_hdr_stream_byte(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i) { return (xt_u8)(pf_hdr_w1(pmp, slot, i) >> 50); }

xt_u8 pf_hdr_kind(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i) { return (xt_u8)((pf_hdr_w1(pmp, slot, i) >> 53) & 0x1F); }
bool pf_hdr_flush_padding(pf_protection_mgr *pmp, xt_u32 slot)
{
    // True when the first entry of the slot lacks the user tag in its low 24 bits. Such a unit
    // names no stream, so callers must not use its stream bits.
    return (pf_hdr_w0(pmp, slot, 0) & 0xFFFFFF) != PF_HDR_USER_TAG;
}

// Slot of the block under scan. An index outside the table, as get_sblock can leave one, falls
// back to slot 0, so the pointer stays inside the list.
qlm_active_blk *pf_scan_slot(pf_protection_mgr *pmp)
{
    return &bm_of(pmp)->blk_fifo.blk_list[pmp->scan_idx_block < RVN_ACT_BLK_SLOTS ? pmp->scan_idx_block : 0];
}

// Closes the block under scan as data loss and goes on with the next one. In debug mode the assert
// is raised and the state stays as it is, so callers must return straight after this.
void pf_scan_data_loss(pf_protection_mgr *pmp, xt_u8 type)
{
    // Debug mode stops at the first loss instead.
    if (pmp->ccp->debug_mode) {
        FTL_ASSERT(pmp->ccp);
        return;
    }
    set_data_loss_blk(pmp, type, pf_scan_slot(pmp));
    go(pmp, BT_PF_SCAN);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

xt_u8 pf_scan_skip_open(pf_protection_mgr *pmp, xt_u32 blk_id)
{
    block_ctrl *bcp = bcp_of(pmp);
    // An id outside the table counts as BS_INVALID_BLOCK, which does not ask for a skip.
    const xt_u8 st = blk_id < bcp->geo.cf->num_blk ? bcp->block_manager.blockTable[blk_id].status : (xt_u8)BS_INVALID_BLOCK;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s: blk %d, status %d\n", __func__, blk_id, st);
    return st == BS_DEALLOCATED_BLOCK || st == BS_DATA_LOSS_BLOCK;
}

// Offset that the callers subtract, together with 1, from a committed length to get from the end
// of the data back to the last written unit.
xt_u8 pf_delta_length(const block_ctrl *bcp, xt_u64 start, xt_u32 commit_len)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // A single-pass die page is programmed whole: nothing of it to step back.
    if (!nand_multi_pass(cf))
        return 0;
    // The position commit_len units after start, which is the one right behind the committed data.
    const xt_u64 p = pba_shift(bcp, start, commit_len);
    // The die's bad-plane row (converted on NAND type 5 by the mask helper).
    const xt_u8 mask = get_vbd_pl_mask(bcp, p) & 0xF;
    // The low address bits inside the unit index the offset table of the die's bad-plane mask; 16
    // is the largest index used.
    const xt_u64 low = cf->nand_type == 5 ? p & ((1ull << (cf->sw_off_pl + 1)) - 1) : p & ((1ull << cf->sw_off_ch) - 1);
    return (xt_u8)(bcp->pl_pba_off_map[mask][low < 16 ? low : 16] & 0xFF);
}

// Rebuilds a superblock's skip maps and sets its table entry to match: the stream, and the whole
// usable space as both available and free.
void pf_create_skip_maps(block_ctrl *bcp, xt_u32 sblock, xt_u8 stream)
{
    if (sblock >= bcp->geo.cf->num_blk) return;
    create_skip_maps(bcp, sblock, stream);
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[sblock];
    bp->stream = stream;
    bp->total_aval_len = bp->freeSpace = get_sblock_space(bcp, sblock, 1);
}

// Writes the slot's state into the superblock table, the opposite direction of
// pf_active_block_update. The sizes of the slot have to be final before it is called.
void pf_block_table_update(pf_protection_mgr *pmp, qlm_active_blk *act)
{
    block_ctrl *bcp = bcp_of(pmp);
    const xt_u16 b = act->blk_id;
    if (b >= bcp->geo.cf->num_blk) return;
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[b];
    sblock_set_status(bp, act->status);
    // Both sizes are in bytes and are turned into units here, with the padding counted as
    // committed.
    const xt_64 n = ((xt_64)act->cp_cpl_sz + (xt_64)act->size_spare_padding) / RVN_UNIT_BYTES;
    act->s_cp_sz = (xt_u64)n;
    bp->total_cp_sz = (xt_u32)n;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // A block whose append point lies outside it is full, so its whole size is taken. Otherwise
    // the offset of the last valid data position applies, unless valid_data_pba returns one of its
    // two values for none.
    xt_u32 off = (xt_u32)act->total_sblk_sz;
    if (((act->append_PBA >> cf->sw_off_blk) & cf->sw_mask_blk) == b) {
        const xt_u64 v = valid_data_pba(bcp, act->append_PBA);
        if (v != (xt_u64)-1 && v != PF_ALL_ONES32)
            off = pf_pba_offset(bcp, get_first_valid_pba_sblock(bcp, b), v, act->stream);
    }
    // The part written beyond the committed units: an offset of 120 with 100 committed gives 20.
    bp->total_ucp_sz = off - (xt_u32)n;
    act->s_ucp_sz = bp->total_ucp_sz;
    bp->seq_id = act->seq_id;
    if (pmp->seq_id) pmp->seq_id[b] = act->seq_id;
    rvn_log(dev(pmp), RVN_BLK, PL_ACT, "%s: blk %d, status %d, total_cp_sz %xh, total_ucp_sz %xh, seq_id %d\n",
            __func__, b, bp->status, (xt_u32)n, bp->total_ucp_sz, act->seq_id);
}

// Loads the sequence id, the committed length and the available length from the superblock table
// into the slot.
void pf_active_block_update(pf_protection_mgr *pmp, xt_u32 blk_id, qlm_active_blk *act)
{
    block_ctrl *bcp = bcp_of(pmp);
    if (blk_id >= bcp->geo.cf->num_blk) return;
    const BLOCK_PARAM *bp = &bcp->block_manager.blockTable[blk_id];
    act->seq_id = bp->seq_id;
    act->s_cp_sz = bp->total_cp_sz;
    act->total_sblk_sz = bp->total_aval_len;
}

// Number of parity pages that the group of this page spans, 1 to 3. Without the page table or with
// a page beyond it the answer is 1.
xt_u8 parity_gap(const pf_protection_mgr *pmp, xt_u64 pba)
{
    const block_ctrl *bcp = bcp_of(pmp);
    const qlm_board_nand_type *cf = cf_of(pmp);
    if (!bcp->page_property_B17) return 1;
    const xt_u32 page = (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg);
    if (page >= cf->num_pg) return 1;
    // The page's NAND page type, not its program pass: on type 5 the three
    // pages of a three-page program (types 3, 4 and 5) are all of pass 2, and
    // the group of such a page spans three pages of parity.
    const xt_u8 t = (xt_u8)bcp->page_property_B17[page].page_type;
    if (cf->nand_type == 5) return t == 0 ? 1 : (t == 1 || t == 2) ? 2 : 3;
    if (t > 8) return 1;
    // The constant has bits 1, 2, 4, 5, 7 and 8 set, so page types 0, 3 and 6 give 1 and the other
    // types up to 8 give 2.
    return (xt_u8)(1 + ((0x1B6u >> t) & 1));
}

// When the cut parity group of pba has units still held in the backup area, registers where they
// are saved in the type 2 entries of the rebuild manager, so that a rebuild can read them there.
// It returns without registering when no saved group belongs to the block, no entry is free, or
// the page is not the first of its set.
void partial_rebuild_check(pf_protection_mgr *pmp, xt_u64 pba)
{
    if (!pmp->pf_copyback_cnt) return;
    block_ctrl *bcp = bcp_of(pmp);
    const qlm_board_nand_type *cf = cf_of(pmp);
    const xt_u32 cnt_max = pmp->pf_copyback_cnt < PF_BACKUP_ENTRIES ? pmp->pf_copyback_cnt : PF_BACKUP_ENTRIES;
    // The saved records carry hardware addresses, so the block comparison is made on those.
    const xt_u64 hwp = remap_xlat(bcp, pba);
    auto hw_blk = [cf](xt_u64 p) { return (p >> cf->hw_off_blk) & cf->hw_mask_blk; };
    xt_u32 r = 0;
    while (r < cnt_max && hw_blk(pmp->pf_rsvd_data[r].pf_cb_hw_pba) != hw_blk(hwp)) r++;
    if (r == cnt_max) return;
    // The stream of the first record that matches the block; records of another stream are left
    // out below.
    const xt_u8 s = pmp->pf_rsvd_data[r].stream;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s: stream %d append_pba %llxh\n", __func__, s, ull(pba));
    // del_str_page is the distance back to the first page of the set. A user block's first erased
    // unit must lie on that first page, so any other distance is logged and nothing is registered.
    if (s != RVN_SYS_STREAM) {
        page_feature pf{};
        get_page_feature(bcp, (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg), &pf);
        if (pf.del_str_page) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Wrong erase page pba %llxh\n", ull(pba));
            return;
        }
    }
    raid_rebuild_mgr *rrb = pmp->ccp->rrb_mgr;
    if (!rrb) return;
    // Index of the first free entry: a last_pba of zero marks an entry as unused.
    xt_u32 m = 0;
    while (m < RRB_TYPE2_ENTRIES && rrb->t2_ctrl[m].last_pba) m++;
    if (m == RRB_TYPE2_ENTRIES) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Too many open parity group %llxh\n", ull(pba));
        return;
    }
    const xt_u64 low_mask = cf->nand_type == 5 ? (1ull << (cf->sw_off_pl + 1)) - 1 : (1ull << cf->sw_off_ch) - 1;
    xt_u32 cnt = 0;
    for (xt_u32 j = 0; j < cnt_max; j++) {
        const pf_rsvd_hd *rec = &pmp->pf_rsvd_data[j];
        // A unit that was already written back is read from its own place and needs no entry.
        if (rec->stream != s || rec->copybk_done) continue;
        xt_u64 cb = rec->pf_cb_hw_pba;
        const bool parity = rec->abort_raid_cmd[0] == 3;
        // A parity record with one of these two target values carries no usable address. It is
        // given the append position, so that it passes the block comparison below.
        if (parity && (cb & ~0x10ull) == 0xFFFFFFFFEEull)
            cb = hwp;
        else
            cb &= ~low_mask;
        if (hw_blk(cb) != hw_blk(hwp)) continue;
        xt_u64 sw = hw2sw_pba(bcp, cb);
        const xt_u32 page = (xt_u32)((sw >> cf->sw_off_pg) & cf->sw_mask_pg);
        // Pages that follow in the same set; 0 for the system stream, whose units have one page.
        xt_u32 k = 0;
        if (s != RVN_SYS_STREAM) {
            page_feature pf{};
            get_page_feature(bcp, page, &pf);
            k = pf.del_lst_page;
        }
        // The same address with the page number raised by t.
        auto follow = [&](xt_u32 t) {
            return (sw & ~(cf->sw_mask_pg << cf->sw_off_pg)) | ((xt_u64)(page + t) << cf->sw_off_pg);
        };
        // An entry is filled with at most three saved units; more are only logged.
        if (cnt < 3) {
            // A set of k + 1 pages takes the entries m to m + k, one per page, and is split up
            // only when all of them fit. With k 2, m can be at most RRB_TYPE2_ENTRIES - 3. The
            // saved pages 0, 1 and 2 go to entries m, m + 1 and m + 2.
            if (k >= 1 && k + m <= RRB_TYPE2_ENTRIES - 1) {
                rrb->t2_ctrl[m].pba[cnt] = rec->pf_scan_hw_pba[0];
                rrb->t2_ctrl[m].bad_pl[cnt] = rec->bd_pl_mask;
                rrb->t2_ctrl[m + 1].pba[cnt] = rec->pf_scan_hw_pba[1];
                rrb->t2_ctrl[m + 1].bad_pl[cnt] = rec->bd_pl_mask;
                if (k != 1) {
                    rrb->t2_ctrl[m + 2].pba[cnt] = rec->pf_scan_hw_pba[2];
                    rrb->t2_ctrl[m + 2].bad_pl[cnt] = rec->bd_pl_mask;
                }
            } else {
                // Either the unit has a single page or its set does not fit any more; in both
                // cases only its first page is registered.
                if (k) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Too many open parity group:pba %llxh, blk %d\n", ull(pba),
                               pmp->scan_sblock);
                rrb->t2_ctrl[m].pba[cnt] = rec->pf_scan_hw_pba[0];
                rrb->t2_ctrl[m].bad_pl[cnt] = rec->bd_pl_mask;
            }
            // The first record fixes last_pba for each entry of the set, which also marks these
            // entries as used. A parity record puts it one sw_off_ch step further.
            if (!rrb->t2_ctrl[m].last_pba) {
                const xt_u64 step = parity ? (1ull << cf->sw_off_ch) : 0;
                rrb->t2_ctrl[m].last_pba = sw + step;
                if (k >= 1 && k + m < RRB_TYPE2_ENTRIES)
                    for (xt_u32 t = 1; t <= k; t++) rrb->t2_ctrl[m + t].last_pba = follow(t) + step;
            }
        } else {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Too many otd data in a parity group:pba %llxh, blk %d\n", ull(pba),
                    pmp->scan_sblock);
        }
        cnt++;
    }
    if (cnt) rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s: append_pba %llxh, flag %d\n", __func__, ull(pba), 1);
}

// ---------------------------------------------------------------------------
// 42, 43, 45: block selection and the first read
// ---------------------------------------------------------------------------

void bt_pf_scan(pf_protection_mgr *pmp)
{
    // Selects at most one block per call and returns; the states that follow come back here when
    // the block is finished. The order is active and sealed slots, open user blocks, the open
    // system block, then free blocks, and the boot load leaves the scan when all four phases have
    // nothing left.
    clear_block_flags(pmp);
    if (phase_a(pmp)) return;
    while (pmp->scan_open_blk < 3) {
        const xt_u16 q = (xt_u16)(pmp->scan_open_blk + OPEN_HOT_BLK_FIFO);
        const qlm_blk_fifo *f = &bm_of(pmp)->blk_fifo;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "fifo_id %d, empty %d\n", q, f->blk_que[q].cnt == 0);
        // The queue counter does not move here, so the same queue is tried again on the next pass
        // until it is empty.
        if (open_phase(pmp, q, 0)) return;
        pmp->scan_open_blk++;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN: scan_open_blk %d\n", pmp->scan_open_blk);
    }
    if (open_phase(pmp, OPEN_SYS_BLK_FIFO, 1)) return;
    if (free_phase(pmp)) return;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Complete power loss handling.\n");
    block_ctrl *bcp = bcp_of(pmp);
    // No erase is pending any more as far as the free system is concerned, which starts from these
    // values later.
    qlm_atomic_set(&bcp->erase_pending_count, 0);
    bcp->free_erase_die = 0;
    bcp->sblock1_free_erase_die = 0;
    bcp->free_sblock = 1;
    // gsd_as_pf goes straight to erasing the backup area, otherwise BT_PF_CLEANUP_BLKFIFO is
    // entered.
    go(pmp, pmp->gsd_as_pf ? BT_PF_ERASE_BACKUP_BLK : BT_PF_CLEANUP_BLKFIFO);
}

// Judges the first read of the selected block by its status and by the kind of block. A readable
// sealed block is finished, an erased one leads to a rescan, a skip or a data loss, an unreadable
// one gets a second try, and the rest go on to the probe of the last unit.
void bt_pf_scan_read(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    const xt_u64 w0 = pf_hdr_w0(pmp, 0, 0), w1 = pf_hdr_w1(pmp, 0, 0);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_READ 1 scan_idx_stream %d, header0 %llxh, header1 %llxh\n",
            pmp->scan_idx_stream, ull(w0), ull(w1));
    // Only a chunk header names the unit's stream. A unit the card padded at
    // a flush (no chunk tag: its header list is the all-ones end) names
    // none, nor does an erased or unreadable one: the block keeps the
    // stream it was selected with rather than take stream 7.
    if (!pf_hdr_flush_padding(pmp, 0)) pmp->scan_idx_stream = (xt_u32)((w1 >> 50) & 7);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_READ 2 scan_idx_stream %d\n", pmp->scan_idx_stream);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_READ block %d, pba %llx, %llx, status %x, erase page %d!!!\n",
            pmp->scan_sblock, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), r.cmpl_status.val, st_erased(r));
    qlm_active_blk *a = pf_scan_slot(pmp);
    const xt_u64 first = first_valid(pmp);
    if (st_erased(r)) {
        switch (pmp->pf_scan_blk_type) {
        case PF_SCAN_SEALED_BLK:
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_SCAN_READ: Hit a fake sealed blk %d, with last pba %llxh (hw_pba %llxh), read status%x \n",
                    pmp->scan_sblock, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), r.cmpl_status.val);
            // The block was not filled after all, so it is searched from its first unit with no
            // length assumed. The flag must be 0, or bt_pf_readpage_1 would take this read for the
            // probe of the last unit.
            pmp->pf_scan_last_pba = 0;
            pmp->pf_scan_pba = first;
            pmp->commit_len = 0;
            pf_scan_read(pmp, 0, first, RAID_HEADER, CP_CHECKPOINT);
            go(pmp, BT_PF_READPAGE_1);
            return;
        case PF_SCAN_ACTIVE_BLK:
        case PF_SCAN_OPEN_BLK:
            // The start unit lies inside the committed data, so finding it erased behind the first
            // unit means that committed data is gone. The same holds for any erased start once
            // data loss was recorded. Otherwise the block is just empty.
            if (bm_of(pmp)->data_loss_flag || (pmp->commit_len && pmp->pf_scan_pba != first)) {
                pf_scan_data_loss(pmp, ERROR_DURING_READMID);
                return;
            }
            a->empty_act_blk = 1;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_READ: corner case empty active/open block %d, block type %d \n",
                    pmp->scan_sblock, pmp->pf_scan_blk_type);
            // The first page of this system block is in the backup area and not on the block, so
            // it reads as empty but must stay in use: its maps and status are set up anew and it
            // remains active.
            if (pmp->scan_sblock == pmp->preserved_sysband && pmp->slc) {
                bm_of(pmp)->blockTable[pmp->scan_sblock].stream = 255;
                create_skip_maps(bcp, pmp->scan_sblock, RVN_SYS_STREAM);
                set_block_status(bcp, (xt_u16)pmp->scan_idx_block, (xt_u16)pmp->scan_sblock, RVN_SYS_STREAM);
                a->status = BS_ACTIVE_BLOCK;
                go(pmp, BT_PF_SCAN);
                return;
            }
            go(pmp, BT_PF_SKIP_BLOCK);
            return;
        default:  // free block
            if (pmp->pf_scan_pba == first) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "BT_PF_SCAN_READ: free block %d is empty, block type%d, pba %llxh (hw_pba %llxh), read status %x\n",
                        pmp->scan_sblock, pmp->pf_scan_blk_type, ull(first), hw(pmp, first), r.cmpl_status.val);
                if (pmp->scan_sblock == pmp->preserved_sysband && pmp->slc) {
                    // Here the preserved system block still sits in the SLC free queue; it is
                    // taken for the system stream rather than retired as empty.
                    const xt_u16 idx = get_sblock(bcp, RVN_SYS_STREAM);
                    if (idx < RVN_ACT_BLK_SLOTS) bm_of(pmp)->blk_fifo.blk_list[idx].status = BS_ACTIVE_BLOCK;
                    go(pmp, BT_PF_SCAN);
                    return;
                }
                go(pmp, BT_PF_SKIP_BLOCK);
                return;
            }
            // Reached only when the first unit failed to read and the step below moved on to an
            // erased one: something was written, but it cannot be recovered.
            pf_scan_data_loss(pmp, ERROR_DURING_LAST_4K_WAIT);
            return;
        }
    }
    if (st_failed(r)) {
        // One unreadable unit is tolerated and the next one in program order is tried in the same
        // state. The second failure closes the block, through set_data_loss_blk directly, so debug
        // mode does not stop here.
        if (++pmp->rd_err_cnt_on_stripe >= 2) {
            set_data_loss_blk(pmp, ERROR_DURING_SCAN_READ, a);
            go(pmp, BT_PF_SCAN);
            return;
        }
        pmp->commit_len = 0;
        const xt_u64 prev = pmp->pf_scan_pba;
        pmp->pf_scan_pba = unit_start(pmp, get_next_b2n_pba(bcp, prev, pmp->scan_idx_stream, 1));
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_SCAN_READ: block %d, issue read to pba %llxh (hw_pba %llxh), read next good plane pba pre %llx\n",
                pmp->scan_sblock, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), ull(prev));
        pf_scan_read(pmp, 0, pmp->pf_scan_pba, RAID_HEADER, CP_CHECKPOINT);
        return;
    }
    if (pmp->pf_scan_blk_type == PF_SCAN_SEALED_BLK) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Confirmed sealed block %d is indeed a sealed blk. \n", pmp->scan_sblock);
        // Its last unit reads back, so the whole block is written and no search for an append
        // point is needed.
        a->status = BS_SEALED_BLOCK_TO_BE;
        go(pmp, BT_PF_SCAN);
        return;
    }
    if (pmp->pf_scan_blk_type == PF_SCAN_FREE_BLK) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, " BT_PF_SCAN_READ: Free block %d stream %d (get_sblock) \n ",
                pmp->scan_sblock, pmp->scan_idx_stream);
        // The block leaves its free queue for the stream that wrote it; the
        // slot it is given is the one the later states bring in line.
        const xt_u8 s = pmp->slc ? RVN_SYS_STREAM : (xt_u8)(pmp->scan_idx_stream % 3);
        const xt_u16 idx = get_sblock(bcp, s);
        // The index changes only when get_sblock handed out this very block; otherwise the old
        // slot stays selected.
        if (idx < RVN_ACT_BLK_SLOTS && bm_of(pmp)->blk_fifo.blk_list[idx].blk_id == pmp->scan_sblock)
            pmp->scan_idx_block = idx;
    }
    read_last_unit(pmp);
}

// Retires a block that holds no data, so that it can be handed out as an empty one later.
void bt_pf_skip_block(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    if (pmp->pf_scan_blk_type == PF_SCAN_FREE_BLK) {
        // The queue free_phase took the block from. The block was only looked at there, so it is
        // still the head and has to be popped now.
        const xt_u16 q = pmp->slc ? SLC_ERASE_FIFO : pmp->pf_is_wl_block ? WL_FIFO : ERASE_FIFO;
        ll_pop(&bm_of(pmp)->blk_fifo.blk_ll, q);
        pf_create_skip_maps(bcp, pmp->scan_sblock, 0);
    }
    a->status = BS_DEALLOCATED_BLOCK;
    qlm_atomic_set(&a->bf2nand_outstanding, 0);
    if (pmp->scan_sblock < cf_of(pmp)->num_blk) bm_of(pmp)->blockTable[pmp->scan_sblock].erased_by_se = 0x5A;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "assign empty block %d, stream %d, block_type %d, block_status %d \n",
            pmp->scan_sblock, pmp->scan_idx_stream, pmp->pf_scan_blk_type, a->status);
    go(pmp, BT_PF_SCAN);
}

// ---------------------------------------------------------------------------
// 46 to 52: search for the first erased unit
// ---------------------------------------------------------------------------

namespace {
// Ends the coarse search and prepares the fine one. Rows are stepped in address order but units
// are programmed in another order, so the first erased unit may lie before the point reached; the
// fine scan restarts 3 rows earlier, 6 on NAND type 5. With 10 rows found on type 5 it starts at
// row 4, and with fewer than 6 at the first unit.
void back_off(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    const xt_u64 first = first_valid(pmp);
    const xt_u64 k = cf_of(pmp)->nand_type == 5 ? 6 : 3;
    const xt_u64 rows = k * row_len(pmp);
    pmp->pf_scan_pba = pmp->commit_len < rows ? unit_start(pmp, first)
                                               : unit_start(pmp, pba_shift(bcp, first, (xt_u32)(pmp->commit_len - rows)));
    pmp->commit_len = offset_of(pmp, pmp->pf_scan_pba);
    // set_start_pba may have set this for a block that looked full; the fine scan has to decide it
    // anew.
    pmp->end_of_block = 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "PF BT_PF_READPAGE_1:blk %d, start single b2n scan from pba %llxh (hw_pba %llxh), total scanned length %xh\n",
            pmp->scan_sblock, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), (xt_u32)pmp->commit_len);
    go(pmp, BT_PF_READPAGE_2);
}

// One read per 32 KiB of boot_page_size, at most one per context: 4 MiB gives 128 reads.
xt_u32 batch(const pf_protection_mgr *pmp)
{
    const xt_u32 n = pmp->ccp->sw_cfg.boot_page_size >> 15;
    return n < PF_CMPL_CTX_NUM ? n : PF_CMPL_CTX_NUM;
}

// The fine scan ran off the end of the block at batch entry i: the read
// before it (the previous entry, or the last of the previous batch, which
// the next batch leaves in place) was of the block's last unit and failed
// without reading erased.
bool last_unit_unreadable(const pf_protection_mgr *pmp, xt_u32 i, xt_u64 last)
{
    const xt_u32 n = batch(pmp);
    // The entry before i, wrapping round: with n 128, entry 0 looks at entry 127. The end mark
    // does not count as a read.
    const rvn_cmpl_ctx &p = pmp->cmpl_ctx[(i + n - 1) % n];
    // Header reads keep the unit's base in sw_pba, so the last unit is compared by its base too.
    return p.cmd_id != PF_BATCH_END && p.sw_pba == pf_unit_base(bcp_of(pmp), last) && st_failed(p) && !st_erased(p);
}
}  // namespace

// Coarse search. The first result is usually that of the last-unit probe; when it does not show a
// full block, the block is read one page row at a time until a unit is erased or the next step
// would leave the block, and then back_off hands over to the fine scan.
void bt_pf_readpage_1(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    // Applies while the end is being searched, also to a block that was thought to be sealed.
    a->status = BS_ACTIVE_BLOCK;
    const rvn_cmpl_ctx &r = pmp->cmpl_ctx[0];
    const bool clean = !st_failed(r);
    // The last unit holds data, so the block is full: the whole size counts as committed, and
    // bt_pf_padding passes it on without padding.
    if (clean && pmp->pf_scan_last_pba) {
        pmp->pf_scan_last_pba = 0;
        pmp->pf_scan_pba = pmp->pf_last_4k_scan_pba = unit_start(pmp, pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block));
        a->status = BS_SEALED_BLOCK_TO_BE;
        pmp->commit_len = a->total_sblk_sz;
        go(pmp, BT_PF_PADDING);
        return;
    }
    if (!clean && pmp->pf_scan_last_pba) {
        const xt_u32 c = get_block_commit_len(bcp, (xt_u16)pmp->scan_sblock, nullptr, 0);
        const xt_u32 row = row_len(pmp);
        // A whole row is stepped only when more than a row is left behind the committed length;
        // otherwise the next write unit is taken. With 1000 units in all, 900 committed and rows
        // of 200, only 100 are left, so one unit is stepped.
        xt_u64 next = row < (xt_u32)(a->total_sblk_sz - c) ? pba_shift(bcp, pmp->pf_scan_pba, row)
                                                           : get_next_b2n_pba(bcp, pmp->pf_scan_pba, scan_stream(pmp), 0);
        next = unit_start(pmp, next);
        // A step that leaves the block (the probe was at the block's last
        // unit) starts the fine search from the committed length instead.
        if (!pf_in_scan_block(pmp, next)) {
            pmp->pf_scan_last_pba = 0;
            back_off(pmp);
            return;
        }
        pmp->commit_len = offset_of(pmp, next);
        pmp->pf_scan_pba = next;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "PF>>BT_PF_READPAGE_1: blk %d, block type %d, last PBA is erased page. Step back and try read pba %llxh "
                "(hw_pba %llxh) commit_len %d \n",
                pmp->scan_sblock, pmp->pf_scan_blk_type, ull(next), hw(pmp, next), (xt_u32)pmp->commit_len);
        pf_scan_read(pmp, 0, next, RAID_HEADER, CP_CHECKPOINT);
        pmp->pf_scan_last_pba = 0;
        return;
    }
    // The block's very first unit reads erased (a sealed slot rescanned from
    // its start): nothing was written. The fine scan starts behind the unit
    // it is given and would put the append point one unit in; the block is
    // retired as empty instead.
    if (!clean && st_erased(r) && !r.partial_erase && pmp->pf_scan_pba == first_valid(pmp)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "PF>>BT_PF_READPAGE_1: blk %d, first pba %llxh is erased, block is empty\n",
                pmp->scan_sblock, ull(pmp->pf_scan_pba));
        a->empty_act_blk = 1;
        go(pmp, BT_PF_SKIP_BLOCK);
        return;
    }
    // A unit that fails without reading erased was programmed, so the search goes on past it as it
    // does past a good one.
    if (clean || !st_erased(r)) {
        if (!clean)
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "PF>>BT_PF_READPAGE_1: hit read status %xh, HW pba %llxh\n",
                    r.cmpl_status.val, ull(r.pba));
        pmp->scan_offset = row_len(pmp);
        const xt_u64 next = unit_start(pmp, pba_shift(bcp, pmp->pf_scan_pba, pmp->scan_offset));
        if (pf_in_scan_block(pmp, next)) {
            pf_scan_read(pmp, 0, next, RAID_HEADER, CP_CHECKPOINT);
            pmp->pf_scan_pba = next;
            pmp->commit_len = offset_of(pmp, next);
            return;
        }
    }
    back_off(pmp);
}

// Fine scan: reads the next batch of write units in program order, starting behind pf_scan_pba.
// pf_scan_pba is not moved here, because bt_pf_readpage_wait walks the same units again while it
// judges them.
void bt_pf_readpage_2(pf_protection_mgr *pmp)
{
    const xt_u32 n = batch(pmp);
    xt_u64 p = pmp->pf_scan_pba;
    for (xt_u32 i = 0; i < n; i++) {
        p = next_unit(pmp, p);
        if (!pf_in_scan_block(pmp, p)) {
            // A step out of the block becomes an entry that looks erased, so the judging loop
            // stops there without a read. Being zeroed otherwise, it is not taken for a refused
            // read.
            memset(&pmp->cmpl_ctx[i], 0, sizeof(rvn_cmpl_ctx));
            pmp->cmpl_ctx[i].cmpl_status.val = PF_RD_ERASED_BIT;
            pmp->cmpl_ctx[i].cmd_id = PF_BATCH_END;
            break;
        }
        pf_scan_read(pmp, i, p, RAID_HEADER, CP_CHECKPOINT);
    }
    go(pmp, BT_PF_READPAGE_WAIT);
}

// Looks through the batch for the first fully erased unit. A batch without one leads to the next
// batch, and a partly erased unit counts as written.
void bt_pf_readpage_wait(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    block_ctrl *bcp = bcp_of(pmp);
    const xt_u32 n = batch(pmp);
    const xt_u64 last = unit_start(pmp, pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block));
    for (xt_u32 i = 0; i < n; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        const bool end = c.cmd_id == PF_BATCH_END;
        pmp->pf_scan_pba = next_unit(pmp, pmp->pf_scan_pba);
        // The units before the one being looked at, hence the committed length if it proves
        // erased. At the end mark the last value inside the block is kept, as the offset cannot be
        // taken outside it.
        if (!end) pmp->commit_len = offset_of(pmp, pmp->pf_scan_pba);
        if (!(st_erased(c) && !c.partial_erase)) continue;
        // Only the last unit is erased. There is nothing behind it to verify, so end_of_block lets
        // bt_pf_erasepage_check skip that step.
        if (pmp->pf_scan_pba == last) {
            pmp->end_of_block = 1;
            pmp->find_erase_page = 1;
        } else if (end && last_unit_unreadable(pmp, i, last)) {
            // A cut while the block's last page was programmed: the data
            // runs to that unit, which cannot be read back. It ends the
            // block and its data is lost; every later unit was read.
            pmp->pf_scan_pba = last;
            pmp->commit_len = offset_of(pmp, last);
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "PF>> BT_PF_READPAGE_WAIT: blk %d blk type %d, last pba %llxh (hw_pba %llxh) does not read back, "
                    "read status %xh\n",
                    pmp->scan_sblock, pmp->pf_scan_blk_type, ull(last), hw(pmp, last),
                    pmp->cmpl_ctx[(i + n - 1) % n].cmpl_status.val);
            pf_scan_data_loss(pmp, ERROR_DURING_SCAN_READ);
            return;
        } else if (!pf_in_scan_block(pmp, pmp->pf_scan_pba)) {
            // The data runs to the end of the block although its last unit
            // read erased: the block is full after all.
            rvn_log(dev(pmp), RVN_PF, PL_ERR,
                    "PF>> BT_PF_READPAGE_WAIT: blk %d blk type %d, last pba %llxh (hw_pba %llxh) still has data but 1st "
                    "tailscan shows erased page. Current scan_pba %llxh (hw_pba %llxh) \n",
                    pmp->scan_sblock, pmp->pf_scan_blk_type, ull(last), hw(pmp, last), ull(pmp->pf_scan_pba),
                    hw(pmp, pmp->pf_scan_pba));
            FTL_ASSERT(pmp->ccp);
            return;
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "PF>> BT_PF_READPAGE_WAIT: blk %d blk type %d, find erased page at scan_pba %llxh, HW pba %llxh, "
                "end_of_block %d \n",
                pmp->scan_sblock, pmp->pf_scan_blk_type, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba),
                pmp->end_of_block);
        go(pmp, BT_PF_ERASEPAGE_CHECK);
        return;
    }
    go(pmp, BT_PF_READPAGE_2);
}

// Reads up to 16 positions from the erased unit on, to make sure that it is the end of the data
// and not a gap inside it.
void bt_pf_erasepage_check(pf_protection_mgr *pmp)
{
    if (pmp->end_of_block) {
        pmp->scan_find_nextmid = 0;
        go(pmp, BT_PF_READ_STREAM_BEFORE_PADDING);
        return;
    }
    block_ctrl *bcp = bcp_of(pmp);
    // Units of one die page with all its planes, so each step goes on to the next die page.
    const xt_u32 step = (xt_u32)cf_of(pmp)->num_sw_pl * pmp->ccp->sw_cfg.number_of_4k_per_plane;
    for (xt_u32 i = 0; i < 16; i++) {
        const xt_u64 p = unit_start(pmp, pba_shift(bcp, pmp->pf_scan_pba, i * step));
        // Leaving the block or landing on the start unit again ends the list early.
        if (!pf_in_scan_block(pmp, p) || (i && p == pmp->pf_scan_pba)) {
            memset(&pmp->cmpl_ctx[i], 0, sizeof(rvn_cmpl_ctx));
            pmp->cmpl_ctx[i].cmd_id = PF_BATCH_END;
            break;
        }
        pf_scan_read(pmp, i, p, RAID_HEADER, CP_CHECKPOINT);
    }
    go(pmp, BT_PF_ERASEPAGE_VERIFY);
}

// Accepts the append point only when each unit read is fully erased. Data or a partial erase
// behind it would mean that new writes hit pages already programmed, so the block is closed as
// data loss instead.
void bt_pf_erasepage_verify(pf_protection_mgr *pmp)
{
    if (!pf_reads_done(pmp)) return;
    for (xt_u32 i = 0; i < 16; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (c.cmd_id == PF_BATCH_END) break;
        if (st_erased(c) && !c.partial_erase) continue;
        rvn_log(dev(pmp), RVN_PF, !st_failed(c) ? PL_ERR : PL_ACT,
                "BT_PF_ERASEPAGE_VERIFY: blk %d blk type %d, scan_pba %llxh is erase page, but erase_verify_pba "
                "%llxh has %s, read val %xh \n",
                pmp->scan_sblock, pmp->pf_scan_blk_type, ull(pmp->pf_scan_pba), ull(c.sw_pba),
                !st_failed(c) ? "real data" : st_erased(c) ? "partial erase" : "read status", c.cmpl_status.val);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "BT_PF_ERASEPAGE_VERIFY: blk %d blk type %d. Hit a fake erase page at scan pba %llxh (hw_pba %llxh)\n",
                pmp->scan_sblock, pmp->pf_scan_blk_type, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba));
        pf_scan_data_loss(pmp, ERROR_DURING_ERASEPAGE_VERIFY);
        return;
    }
    pmp->scan_find_nextmid = 0;
    pmp->find_erase_page = 1;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_ERASEPAGE_VERIFY: blk %d blk type %d, expect next pba %llxh, hw_pba %llxh as the starting pba, "
            "pmp->commit_len %d\n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba),
            (xt_u32)pmp->commit_len);
    go(pmp, BT_PF_READ_STREAM_BEFORE_PADDING);
}

// Reads the last written unit again, because bt_pf_padding needs its header to learn the stream.
// commit_len must still be the offset of the first erased unit.
void bt_pf_read_stream_before_padding(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    const xt_u64 first = first_valid(pmp);
    const xt_64 d = pf_delta_length(bcp, first, (xt_u32)pmp->commit_len);
    const xt_64 n = (xt_64)pmp->commit_len - 1 - d;
    // The same step back as in set_start_pba; with nothing to step over, the first unit is read.
    const xt_u64 p = n > 0 ? unit_start(pmp, pba_shift(bcp, first, (xt_u32)n)) : first;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_READ_STREAM_BEFORE_PADDING: blk %d blk type %d, find erase page at pba %llxh (hw_pba %llxh), scan "
            "stream_ID at previous pba %llxh (hw_pba %llxh) \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, ull(pmp->pf_scan_pba), hw(pmp, pmp->pf_scan_pba), ull(p),
            hw(pmp, p));
    // Done before any padding is written, while pf_scan_pba is still the first erased unit.
    partial_rebuild_check(pmp, pmp->pf_scan_pba);
    pf_scan_read(pmp, 0, p, RAID_HEADER, CP_CHECKPOINT);
    go(pmp, BT_PF_READ_STREAM_BEFORE_PADDING_WAIT);
}

// Does not judge the read: bt_pf_padding takes the status from context 0 and the header from slot
// 0.
void bt_pf_read_stream_before_padding_wait(pf_protection_mgr *pmp)
{
    if (pf_reads_done(pmp)) go(pmp, BT_PF_PADDING);
}

// ---------------------------------------------------------------------------
// 53 to 55: end of a block's scan
// ---------------------------------------------------------------------------

namespace {
// Pads the cut group of the scanned slot up to its parity die and flushes
// the stream; the parity check that follows the tail scan finds the group's
// parity position still erased and rebuilds it from the programmed units.
void pad_cut_group(pf_protection_mgr *pmp, qlm_active_blk *a, xt_u32 stream)
{
    block_ctrl *bcp = bcp_of(pmp);
    const xt_u32 all_bad = pmp->ccp->sw_cfg.blk_all_bad_flags;
    // The loop steps back from the parity die to the nearest die with a good plane, which is where
    // the flush has to end. It steps before it tests, so the parity die itself is not chosen, and
    // the number of entities bounds it.
    xt_u64 ppba = get_parity_pba(bcp, pmp->pf_scan_pba, (xt_u8)stream);
    for (xt_u32 i = 0; i < pmp->ccp->sw_cfg.num_blk_entrity; i++) {
        ppba -= 1ull << cf_of(pmp)->sw_off_ch;
        if (get_vbd_pl_mask(bcp, ppba) != all_bad) break;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_PADDING: all bad pl on %llx\n", ull(ppba));
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_PADDING: blk %d blk type %d, stream %d, ppba %llxh, fpba %llxh \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, stream, ull(ppba), ull(ppba));
    // A group whose padding could not be written has no parity to rebuild
    // from: its open positions are erased.
    const xt_u32 before = a->b2n_cnt;
    pf_padding_buf2nand_submit(pmp->ccp->b2n_mgr, (xt_u16)stream, (xt_u16)pmp->scan_idx_block);
    if (a->b2n_cnt == before) pmp->skip_parity_rebuild = 1;
    // bt_pf_scan_end waits for this flush; a flush that could not be started ends in the assert
    // and leaves the state unchanged.
    if (data_stream_flush(pmp->ccp->b2n_mgr, (xt_u8)stream, ppba, ppba)) {
        FTL_ASSERT(pmp->ccp);
        return;
    }
    go(pmp, BT_PF_SCAN_END);
}
}  // namespace

// Determines the block's final stream and decides whether its open parity group has to be padded.
void bt_pf_padding(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    // A full block has no open group.
    if (a->status == BS_SEALED_BLOCK_TO_BE) {
        go(pmp, BT_PF_SCAN_END_NO_PADDING);
        return;
    }
    // The last written unit has to read back, since both the stream and the committed data rest on
    // it.
    if (pmp->cmpl_ctx[0].cmpl_status.val & PF_SCAN_FAIL_BITS_NARROW) {
        pf_scan_data_loss(pmp, ERROR_DURING_READMID);
        return;
    }
    xt_u32 stream;
    if (pmp->slc) {
        // System blocks are never padded here; they continue at their append point.
        stream = RVN_SYS_STREAM;
        pmp->skip_padding = 1;
    } else {
        const xt_u32 v = (xt_u32)(pf_hdr_w1(pmp, 0, 0) >> 50);
        // Stream bytes 0xA8 to 0xAF and 0x58 to 0x5F are taken as stream 3 whatever their low
        // three bits are. Without the user tag the next line overrides the result with stream 0.
        stream = ((v & 0xF8) == 0xA8 || (v & 0xF8) == 0x58) ? 3 : (v & 0xFF);
        if (pf_hdr_flush_padding(pmp, 0)) stream = 0;
    }
    pmp->scan_idx_stream = stream;
    // Has to be set before the padding, which programs from the slot's append point.
    a->append_PBA = pmp->maplog_append_pba = pmp->pf_scan_pba;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_PADDING: blk %d blk type %d, stream %d skip_padding %d \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, stream, pmp->skip_padding);
    if (!pmp->skip_padding) {
        pmp->commit_len = offset_of(pmp, pmp->pf_scan_pba);
        // The slot must hold the new committed length before pf_cal_parity_padding_size is called,
        // because the padding is worked out from where the committed data ends.
        account(pmp, a, stream, pmp->commit_len, true);
        xt_u32 head = 0;
        const xt_u32 p = pf_cal_parity_padding_size(bcp, pmp->scan_idx_block, &head, (xt_u8)stream);
        // No padding needed means that the data ends exactly on a group boundary.
        pmp->skip_padding = p == 0;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_PADDING: blk %d blk type %d, stream %d, id %d padding len %xh, skip_padding %d \n",
                pmp->scan_sblock, pmp->pf_scan_blk_type, stream, pmp->scan_idx_block, p, pmp->skip_padding);
        // Only streams 0 to 2 are padded; other streams go on with the group left open.
        if (p && stream <= 2) {
            pad_cut_group(pmp, a, stream);
            return;
        }
        go(pmp, BT_PF_SCAN_END);
        return;
    }
    go(pmp, stream == RVN_SYS_STREAM ? BT_PF_SCAN_END_NO_PADDING : BT_PF_SCAN_END);
}

// Settles full blocks and system blocks, where nothing was padded: the length comes from the block
// size or from the position of the first erased unit and is checked against the slot's accounting.
void bt_pf_scan_end_no_padding(pf_protection_mgr *pmp)
{
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    pmp->pf_last_4k_scan_pba = pmp->pf_scan_pba;
    if (a->status == BS_SEALED_BLOCK_TO_BE) {
        pmp->commit_len = a->total_sblk_sz;
        a->cp_cpl_sz = a->total_sblk_sz * RVN_UNIT_BYTES;
        a->booked_sz = a->s_cp_sz = a->total_sblk_sz;
        a->ucp_cpl_sz = a->size_spare_padding = 0;
    } else {
        pmp->commit_len = offset_of(pmp, pmp->pf_scan_pba);
    }
    account(pmp, a, pmp->scan_idx_stream, pmp->commit_len, false);
    const xt_u32 T = get_block_commit_len(bcp, (xt_u16)pmp->scan_sblock, nullptr, 0);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_END_NO_PADDING: commit_len %xh total_sblk_sz %xh\n",
            (xt_u32)pmp->commit_len, (xt_u32)a->total_sblk_sz);
    if (a->total_sblk_sz < pmp->commit_len) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "commit_len %d blk_sz %d\n", (xt_u32)pmp->commit_len, (xt_u32)a->total_sblk_sz);
        FTL_ASSERT(pmp->ccp);
        return;
    }
    // The length found on the NAND and the one the accounting yields must agree, or the append
    // point derived from it would be wrong.
    if (a->status != BS_SEALED_BLOCK_TO_BE && T != pmp->commit_len) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "commit_len %d total_len %d\n", (xt_u32)pmp->commit_len, T);
        FTL_ASSERT(pmp->ccp);
        return;
    }
    const xt_u64 ap = get_append_point(bcp, (xt_u16)pmp->scan_sblock, 0);
    if (pf_in_scan_block(pmp, ap)) {
        a->append_PBA = ap;
    } else {
        // Only a full block may have its append point outside, and then exactly at the start of
        // the next superblock.
        a->append_PBA = next_sblock_pba(pmp);
        if (a->append_PBA != ap || a->status != BS_SEALED_BLOCK_TO_BE) {
            rvn_log(dev(pmp), RVN_SYS, PL_ERR, "appendpoint %llx append_pba %llx\n", ull(ap), ull(a->append_PBA));
            FTL_ASSERT(pmp->ccp);
            return;
        }
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_SCAN_END_NO_PADDING: after pf scan, blk %d blk type %d, block status %d, final appendpoint %llxh "
            "(hw_pba %llxh), pf_last_4k_scan_pba %llxh \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, a->status, ull(a->append_PBA), hw(pmp, a->append_PBA),
            ull(pmp->pf_last_4k_scan_pba));
    write_data_credit(pmp, T);
    // Clears the first header entry that the last read left in slot 0 before the next state runs.
    if (pmp->slc && bm_of(pmp)->power_safe) memset(pf_read_slot(pmp, 0), 0, 16);
    go(pmp, BT_PF_FIND_LAST_4K);
}

// Settles a user block after its padding: waits for the flush, counts the padding as committed,
// fixes the append point and chooses where the parity check starts.
void bt_pf_scan_end(pf_protection_mgr *pmp)
{
    const xt_u32 s = pmp->scan_idx_stream;
    flash_mgr_t *fmp = pmp->ccp->flash_mgr;
    // The accounting below must not run before the padding is on the NAND.
    if (s < FM_FLUSH_STREAMS && fm_flush_pending(&fmp->flush_stream, s)) return;
    block_ctrl *bcp = bcp_of(pmp);
    qlm_active_blk *a = pf_scan_slot(pmp);
    pmp->commit_len = offset_of(pmp, pmp->pf_scan_pba);
    account(pmp, a, s, pmp->commit_len, false);
    xt_u32 head = 0;
    const xt_u32 p = pf_cal_parity_padding_size(bcp, pmp->scan_idx_block, &head, (xt_u8)s);
    // Data and padding together make up the committed length: 1000 units with 24 to pad give 1024,
    // while size_spare_padding keeps the 24 as bytes.
    pmp->commit_len += p;
    a->size_spare_padding = (xt_u64)p * RVN_UNIT_BYTES;
    const xt_u32 T = get_block_commit_len(bcp, (xt_u16)pmp->scan_sblock, nullptr, 0);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_SCAN_END: commit_len %xh total_sblk_sz %xh\n", (xt_u32)pmp->commit_len,
            (xt_u32)a->total_sblk_sz);
    if (a->total_sblk_sz < pmp->commit_len) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "commit_len %d blk_sz %d\n", (xt_u32)pmp->commit_len, (xt_u32)a->total_sblk_sz);
        FTL_ASSERT(pmp->ccp);
        return;
    }
    write_data_credit(pmp, T);
    if (a->status != BS_SEALED_BLOCK_TO_BE && T != pmp->commit_len) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "commit_len %d total_len %d\n", (xt_u32)pmp->commit_len, T);
        FTL_ASSERT(pmp->ccp);
        return;
    }
    const xt_u64 ap = get_append_point(bcp, (xt_u16)pmp->scan_sblock, 0);
    a->append_PBA = ap;
    const xt_u64 last = unit_start(pmp, pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block));
    // The padding filled the block. It becomes sealed, and its length must then equal the block
    // size exactly.
    if (!pf_in_scan_block(pmp, ap)) {
        a->status = BS_SEALED_BLOCK_TO_BE;
        a->append_PBA = next_sblock_pba(pmp);
        if (a->total_sblk_sz != pmp->commit_len) {
            rvn_log(dev(pmp), RVN_SYS, PL_ERR, "len %d sblk_sz %d\n", (xt_u32)pmp->commit_len, (xt_u32)a->total_sblk_sz);
            FTL_ASSERT(pmp->ccp);
            return;
        }
        pmp->pf_last_4k_scan_pba = last;
    } else {
        pmp->pf_last_4k_scan_pba = a->status != BS_SEALED_BLOCK_TO_BE ? a->append_PBA : last;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "BT_PF_SCAN_END: after SW padding, blk %d blk type %d, block status %d, final appendpoint %llxh (hw_pba "
            "%llxh), pf_last_4k_scan_pba %llxh \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, a->status, ull(a->append_PBA), hw(pmp, a->append_PBA),
            ull(pmp->pf_last_4k_scan_pba));
    // Parity check start: die 0 of the parity group of the last written unit.
    const xt_u8 t = cf_of(pmp)->nand_type;
    const bool multi = t == 2 || t == 3 || t == 5;
    // Last written unit: commit_len - 1 units behind the first, or the block's last PBA when a
    // multi-pass block is full.
    const xt_u64 lw = (!multi || pf_in_scan_block(pmp, a->append_PBA))
                          ? pba_shift(bcp, first_valid(pmp), (xt_u32)(pmp->commit_len ? pmp->commit_len - 1 : 0))
                          : pf_get_last_pba(bcp, (xt_u16)pmp->scan_idx_block);
    pmp->pf_parity_rb_page_num = 0;
    const qlm_board_nand_type *cf = cf_of(pmp);
    // Clearing the address bits up to and including the one at sw_off_ce moves the position to die
    // 0 of the group.
    pmp->pf_scan_pba = unit_start(pmp, lw) & ~((1ull << (cf->sw_off_ce + 1)) - 1);
    if (multi) {
        const xt_u32 page = (xt_u32)((pmp->pf_scan_pba >> cf->sw_off_pg) & cf->sw_mask_pg);
        page_feature f{};
        get_page_feature(bcp, page, &f);
        // Goes back to the first page of the set, so that all its pages are checked: page 41 with
        // a distance of 2 starts at page 39.
        if (f.del_str_page && page >= f.del_str_page)
            pmp->pf_scan_pba = (pmp->pf_scan_pba & ~(cf->sw_mask_pg << cf->sw_off_pg)) |
                               ((xt_u64)(page - f.del_str_page) << cf->sw_off_pg);
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d blk type %d, stream %d start parity check app pba %llxh, start scan pba %llxh \n",
            pmp->scan_sblock, pmp->pf_scan_blk_type, s, ull(a->append_PBA), ull(pmp->pf_scan_pba));
    go(pmp, BT_PF_FIND_LAST_4K);
}
