// Boot-load state machine: a table of one step function per state.
#include "bootload.h"

#include "block.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_decide.h"
#include "pf_finish.h"
#include "pf_scan.h"
#include "pf_tail.h"
#include "qlm.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "support_dump.h"

// Runs the boot load as a polled state machine: each call of the task runs the one step of the
// stored load state, and a step whose reads are still out returns without changing that state. The
// path screens the dies of the boot page ring, narrows down the end of the written slots on the
// head die, reads headers and images until one loads, then checks the last image for erased pages
// and ends in BT_LOAD_PADDING_DONE. The steps share bpage_pba, the completion records and the
// image buffer, so BT_CTX_INIT has to come first and reads must finish before their records are
// judged or reused.
void assign_version_id(pf_protection_mgr *pmp, xt_32 val) { pmp->version_id = (xt_u32)val; }

namespace {
typedef void (*bt_step)(pf_protection_mgr *pmp);

xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
void go(pf_protection_mgr *pmp, xt_u32 state) { pf_set_load_state(pmp, state); }
bool reads_done(pf_protection_mgr *pmp) { return direct_read_finished_new(pmp->ccp->flash_mgr) != 0; }
xt_u32 slot_pages(const pf_protection_mgr *pmp) { return pmp->ccp->sw_cfg.boot_page_num; }

void st_parked(pf_protection_mgr *) {}

void st_ctx_init(pf_protection_mgr *pmp)
{
    // Every later state reads the ring into the image buffers: without them
    // the machine stays here and tries again on the next pass.
    if (!cp_writer_ctx_init(pmp, 1)) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "%s: no memory for the boot page buffers, retry\n", __func__);
        return;
    }
    pmp->bpage_pba = 0;
    // All ones means not found yet. The header analysis records cp_last_data_pba only while it
    // still has this value, and the search for the next write position takes an all-ones
    // cp_first_erase_pba as a head die without an empty slot.
    pmp->last_bpage_pba = PF_ALL_ONES32;
    pmp->cp_first_erase_pba = PF_ALL_ONES32;
    pmp->cp_last_data_pba = PF_ALL_ONES32;
    pmp->cp_prime_read = 1;
    // Stays so when every die screens as erased; st_load_done then skips the padding check.
    pmp->cp_active_die = CP_NO_ACTIVE_DIE;
    pmp->cp_error_copy = 0;
    pmp->suspend_cp_dump = 0;
    if (pmp->ccp->cf.nand_type == 3) qlm_reg_write(pmp->ccp->dev_handle, BT_REG_NAND3, BT_REG_NAND3_VAL);
    go(pmp, BT_LOAD_IDLE);
}

// Runs once for each die of the ring: bpage_pba serves as the die cursor, and bpage_die_status_set
// moves it on by one die before this state is entered again.
void st_screen(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    // The ring is not searched here, so bpage_pba keeps the 0 from the context set-up, which is
    // page 0 of die 0.
    if (ccp->clean == 2) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "ccp clean is 2, skip bpage screen\n");
        go(pmp, BT_LOAD_PADDING_DONE);
        return;
    }
    pmp->buf_offset = 0;
    pmp->buf = pmp->bpage;
    const xt_u64 die0 = bpage_slot(pmp, bpage_die(pmp, pmp->bpage_pba), 0);
    // First page of the die's last slot: with 256 ring pages and 16 pages in a slot this is page
    // 240.
    const xt_u64 last = die0 | ((xt_u64)(cp_ring_pages(ccp) - slot_pages(pmp)) << ccp->cf.sw_off_pg);
    const xt_u64 m = 1ull << ccp->cf.sw_off_ch;
    // The order is fixed by the die classification: records 0 and 1 are the first slot and its
    // mirror, 2 and 3 the last slot and its mirror. Both of the first pair erased means an empty
    // die, otherwise both of the second pair erased means a partly written one.
    const xt_u64 reads[4] = {die0, die0 + m, last, last + m};
    for (xt_u32 i = 0; i < 4; i++) bpage_ring_read(pmp, i, reads[i], 1, RAID_BYPASS_SCAN, i * 4096);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "Die %d screen boot page0 pba %08xh mirror page0 pba %08xh, last page pba %08xh, last page mirror pba %08xh\n",
            bpage_die(pmp, die0), (xt_u32)reads[0], (xt_u32)reads[1], (xt_u32)reads[2], (xt_u32)reads[3]);
    pmp->bt_status = BT_START;
    // Taken again for each die, so the time-out counts from the screen of the last die. Without a
    // scheduler both this and the current time are 0 and the time-out cannot fire.
    pmp->bt_start_time = ccp->scheduler ? ccp->scheduler->time_us : 0;
    go(pmp, BT_LOAD_SCREEN_STATUS_SET);
}

void st_screen_status_set(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    // 2 asks for the screen of the next die and 1 means that all dies are empty. Otherwise the
    // search goes on in the head die, between last_bpage_pba at its first slot and bpage_pba at
    // its last.
    const xt_u8 r = bpage_die_status_set(pmp);
    if (r == 2) {
        go(pmp, BT_LOAD_SCREEN);
    } else if (r == 1) {
        go(pmp, BT_LOAD_DONE);
    } else {
        pmp->bpage_found = 0;
        go(pmp, BT_LOAD_SCREEN_CHECKPOINT);
    }
}

void st_screen_checkpoint(pf_protection_mgr *pmp)
{
    go(pmp, BT_LOAD_FIRST_CHECKPOINT);
    last_cp_pba_screen(pmp);
}

// One round of the search: the probes between last_bpage_pba and bpage_pba are judged, and the
// first erased pair becomes the new upper bound. Result 2 means slots are still left between the
// bounds, so another round of probes is sent; the other results end the search.
void st_first_checkpoint(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    const xt_u8 r = parse_cp_pba_screen(pmp);
    if (r == 2) {
        go(pmp, BT_LOAD_SCREEN_CHECKPOINT);
        return;
    }
    pmp->bpage_found = 0;
    // The search probes one position of a slot, and an image cut by a power
    // loss before that position reads as erased there: the header reads
    // start at the slot taken for the first empty one, so that its header
    // tells.
    if (r == 0 && pmp->cp_first_erase_pba != PF_ALL_ONES32) pmp->bpage_pba = pmp->cp_first_erase_pba;
    // Here the very first probe was erased. bpage_pba stays at the upper end of the range, and the
    // header reads step down from there.
    if (r == 1)
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s two erase pages: 1 st_pba %llxh, last_pba %llxh\n", __func__,
                (unsigned long long)pmp->last_bpage_pba, (unsigned long long)pmp->bpage_pba);
    else
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s found ck page st_pba %llxh, last_pba %llxh, erase pba %llxh\n", __func__,
                (unsigned long long)pmp->last_bpage_pba, (unsigned long long)pmp->bpage_pba,
                (unsigned long long)pmp->cp_first_erase_pba);
    go(pmp, BT_LOAD_READ);
}

void st_read(pf_protection_mgr *pmp)
{
    // While no header is found, only the first 4 KiB of the slot and of its mirror are read. Once
    // bpage_found is set the same state reads the whole image, or just the pieces marked
    // PF_NO_READ when the mirror copy is tried.
    cp_bpage_load(pmp, pmp->bpage_found ? 0 : 1);
    go(pmp, BT_LOAD_WAIT);
}

void st_wait(pf_protection_mgr *pmp)
{
    if (reads_done(pmp)) go(pmp, BT_LOAD_ANALYZE);
}

void st_analyze(pf_protection_mgr *pmp)
{
    // BPAGE_READ_AGAIN closes the loop of read, wait and analyze: after a good header, for the
    // mirror copy, and for each step back to an older slot or die. The analyzer has already set
    // bpage_pba and bpage_found for the next read.
    const xt_u8 r = bpage_analyzer(pmp);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "bt_page status %d \n", r);
    switch (r) {
    case BPAGE_READ_AGAIN: go(pmp, BT_LOAD_READ); break;
    case BPAGE_FAILURE: go(pmp, BT_PF_ERROR); break;
    // This state has no step of its own, so the machine parks there.
    case BPAGE_VERSION_NEWER: go(pmp, BT_LOAD_VERSION_MISMATCH); break;
    // Also taken for BPAGE_CLEAN_START and for a blank ring; st_load_done tells the blank ring by
    // its missing active die.
    default: go(pmp, BT_LOAD_DONE); break;
    }
}

void st_load_done(pf_protection_mgr *pmp)
{
    if (pmp->cp_active_die == CP_NO_ACTIVE_DIE) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "All die are erased, skip padding check\n");
        go(pmp, BT_LOAD_PADDING_DONE);
        return;
    }
    pmp->padding_page = 0;
    // 0 selects the read pass, which must come first: the padding pass decides by the erased bits
    // that the reads leave in the completion records.
    pmp->padding_rw_flag = 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "start check last boot page at pba %08x, next boot page pba %08x\n",
            (xt_u32)pmp->cp_last_data_pba, (xt_u32)pmp->bpage_pba);
    go(pmp, BT_LOAD_ERR_CHECK);
}

void st_err_check(pf_protection_mgr *pmp)
{
    if (pmp->padding_rw_flag)
        cp_bpage_eor_check_padding(pmp);
    else
        cp_bpage_eor_check_read(pmp);
    go(pmp, BT_LOAD_PADDING_WAIT);
}

// Closes one pass of the check. Each page of the last image takes a read pass and then a padding
// pass, and only the padding pass advances padding_page. With 4 pages in a slot, passes 1 and 2
// handle page 0, and pass 8 brings padding_page to 4, which ends the check.
void st_padding_wait(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    const xt_u8 t = ccp->cf.nand_type;
    // These cards need no padding of the last image, but the check's reads
    // are on the card already: the load is done once they have completed
    // into their records and the image buffer, which the next states clear
    // and reuse.
    if (t == 2 || t == 3 || t == 5) {
        if (!reads_done(pmp)) return;
        go(pmp, BT_LOAD_PADDING_DONE);
        return;
    }
    // Both kinds of work must be over: the padding pass needs the read results, and the next read
    // pass refills the image buffer that the padding writes take their data from.
    if (!reads_done(pmp) || qlm_atomic_read(&pmp->direct_write) != 0) return;
    if (pmp->padding_page != slot_pages(pmp)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "pmp->padding_rw_flag %d, page %d\n", pmp->padding_rw_flag, pmp->padding_page);
        pmp->padding_rw_flag ^= 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "flip pmp->padding_rw_flag %d, page %d\n", pmp->padding_rw_flag,
                pmp->padding_page);
        go(pmp, BT_LOAD_ERR_CHECK);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Boot page status check done pmp->padding_page %d!\n", pmp->padding_page);
    if (t == 1) {
        if (ccp->blk_ctrl->block_manager.power_safe) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "It's graceful shutdown!\n");
        } else {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found power loss, bypass power loss handler and clean card!\n");
            // init_block_manager returns early while this flag is set; with it cleared, it goes on
            // to reset the block tables.
            if (ccp->scheduler) ccp->scheduler->card_is_formated = 0;
        }
    }
    go(pmp, BT_LOAD_PADDING_DONE);
}

// Sets no new state, so the machine stays here and repeats the message on each pass.
void st_pf_error(pf_protection_mgr *pmp)
{
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Multi-stream mode is WRONG! Please switch multi-stream mode. \n");
}

// Never returns null, so the task can call the result directly. States without a case, such as
// BT_LOAD_IDLE, BT_LOAD_PADDING_DONE and BT_LOAD_VERSION_MISMATCH, get the empty step and last
// until something outside the step table changes the state.
bt_step step_of(xt_u32 state)
{
    switch (state) {
    case BT_CTX_INIT: return st_ctx_init;
    case BT_LOAD_SCREEN: return st_screen;
    case BT_LOAD_SCREEN_STATUS_SET: return st_screen_status_set;
    case BT_LOAD_SCREEN_CHECKPOINT: return st_screen_checkpoint;
    case BT_LOAD_FIRST_CHECKPOINT: return st_first_checkpoint;
    case BT_LOAD_READ: return st_read;
    case BT_LOAD_WAIT: return st_wait;
    case BT_LOAD_ANALYZE: return st_analyze;
    case BT_LOAD_DONE: return st_load_done;
    case BT_LOAD_ERR_CHECK: return st_err_check;
    case BT_LOAD_PADDING_WAIT: return st_padding_wait;
    // None of the load steps above leads into this group: they end at BT_LOAD_PADDING_DONE,
    // BT_PF_ERROR or the version mismatch.
    case BT_PF_DATA_CHECK: return bt_pf_data_check;
    case BT_PF_DATA_CHECK_ERROR_RETRY: return bt_pf_data_check_error_retry;
    case BT_PF_PARSE_DATA_PBA: return bt_pf_parse_data_pba;
    case BT_PF_RSVD_HP_READ: return bt_pf_rsvd_hp_read;
    case BT_PF_RSVD_HP_READ_WAIT: return bt_pf_rsvd_hp_read_wait;
    case BT_PF_PARSE_NOR_MAPPING: return bt_pf_parse_nor_mapping;
    case BT_PF_PARSE_DATA_HEADER: return bt_pf_parse_data_header;
    case BT_PF_PARSE_DATA_HEADER_ERR_CHECK: return bt_pf_parse_data_header_err_check;
    case BT_PF_PARSE_DATA_MID: return bt_pf_parse_data_mid;
    case BT_PF_CPBACK_DATA_CHECK: return bt_pf_cpback_data_check;
    case BT_PF_CPBACK_DATA_VERIFY: return bt_pf_cpback_data_verify;
    case BT_PF_PROG_CHECK: return bt_pf_prog_check;
    case BT_PF_DATA_READ: return bt_pf_data_read;
    case BT_PF_DATA_READ_ERR_CHECK: return bt_pf_data_read_err_check;
    case BT_PF_VERIFY_DATA_COPYBACK: return bt_pf_verify_data_copyback;
    case BT_PF_DATA_COPYBACK_COMPLETION: return bt_pf_data_copyback_completion;
    case BT_LOAD_LOG_PAGE_SCREEN: return bt_log_page_screen;
    case BT_LOAD_LOG_PAGE_SCREEN_STATUS_SET: return bt_log_page_screen_status_set;
    case BT_LOAD_LOG_PAGE_SCAN: return bt_log_page_scan;
    case BT_LOAD_LOG_PAGE_SCAN_WAIT: return bt_log_page_scan_wait;
    case BT_LOAD_LOG_PAGE_SCAN_DONE: return bt_log_page_scan_done;
    case BT_PF_HANDLE: return bt_pf_handle;
    case BT_PF_SCAN: return bt_pf_scan;
    case BT_PF_SCAN_READ: return bt_pf_scan_read;
    case BT_PF_SKIP_BLOCK: return bt_pf_skip_block;
    case BT_PF_READPAGE_1: return bt_pf_readpage_1;
    case BT_PF_READPAGE_2: return bt_pf_readpage_2;
    case BT_PF_READPAGE_WAIT: return bt_pf_readpage_wait;
    case BT_PF_ERASEPAGE_CHECK: return bt_pf_erasepage_check;
    case BT_PF_ERASEPAGE_VERIFY: return bt_pf_erasepage_verify;
    case BT_PF_READ_STREAM_BEFORE_PADDING: return bt_pf_read_stream_before_padding;
    case BT_PF_READ_STREAM_BEFORE_PADDING_WAIT: return bt_pf_read_stream_before_padding_wait;
    case BT_PF_PADDING: return bt_pf_padding;
    case BT_PF_SCAN_END_NO_PADDING: return bt_pf_scan_end_no_padding;
    case BT_PF_SCAN_END: return bt_pf_scan_end;
    case BT_PF_FIND_LAST_4K: return bt_pf_find_last_4k;
    case BT_PF_FIND_LAST_4K_WAIT: return bt_pf_find_last_4k_wait;
    case BT_PF_READ_TAIL: return bt_pf_read_tail;
    case BT_PF_READ_TAIL_WAIT: return bt_pf_read_tail_wait;
    case BT_PF_SCAN_LAST_4K: return bt_pf_scan_last_4k;
    case BT_PF_SCAN_LAST_4K_WAIT: return bt_pf_scan_last_4k_wait;
    case BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER: return bt_pf_scan_last_4k_wait_up_footer;
    case BT_PF_MAPLOG_PADDING: return bt_pf_maplog_padding;
    case BT_PF_MAPLOG_PADDING_WAIT: return bt_pf_maplog_padding_wait;
    case BT_PF_SCAN_FIRST_MAPLOG_4K: return bt_pf_scan_first_maplog_4k;
    case BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT: return bt_pf_scan_first_maplog_4k_wait;
    case BT_PF_PARITY_CHECK: return bt_pf_parity_check;
    case BT_PF_PARITY_REBUILD_CHECK: return bt_pf_parity_rebuild_check;
    case BT_PF_PARITY_REBUILD: return bt_pf_parity_rebuild;
    case BT_PF_PARITY_RECOVER_DONE: return bt_pf_parity_recover_done;
    case BT_PF_ERASE_BACKUP_BLK: return bt_pf_erase_backup_blk;
    case BT_PF_ERASE_BACKUP_WAITING: return bt_pf_erase_backup_waiting;
    case BT_PF_CLEANUP_BLKFIFO: return bt_pf_cleanup_blkfifo;
    case BT_PF_BACKGROUND_HANDLE: return bt_pf_background_handle;
    case BT_PF_ERROR: return st_pf_error;
    default: return st_parked;  // idle, never entered and parked states
    }
}
}  // namespace

void bt_page_load_task(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    if (pmp->bt_status == BT_START) {
        const xt_u64 now = ccp->scheduler ? ccp->scheduler->time_us : 0;
        // 0x2000000 us is 33554432 us, about 33.6 s: a screen started at 1000000 us times out once
        // the clock is past 34554432 us.
        if (now > pmp->bt_start_time + BT_LOAD_TIMEOUT_US) {
            rvn_snapshot_tables_pf(dev(pmp));
            rvn_log(dev(pmp), RVN_PF, PL_ERR, "%s: bt_page_load time out! Current status %xh st time %lld,cur time %lld\n",
                    "bt_page_load_task", pmp->bt_page_load_state, (long long)pmp->bt_start_time, (long long)now);
            FTL_ASSERT(ccp);
        } else if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) == ASSERT_LOC_PAGE_LOAD_1) {
            ftl_assert_pt(ccp, RVN_PF, ASSERT_LOC_PAGE_LOAD_1);
        }
    }
    // A state set by this step takes effect on the next call, so one pass does at most one step.
    step_of(pf_load_state(pmp))(pmp);
}
