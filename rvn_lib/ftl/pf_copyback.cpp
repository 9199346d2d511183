// Power-loss start-up, copy back of the power-fail backup: the boot-load
// states that read page 0 of the backup superblock on every die, find the
// backup map (or its NOR copy) and collect the saved units it lists, group
// them into write units, check each unit's chunk headers and write it back
// where it belongs when that place still reads erased, and the state that
// ends the copy back and chooses where the start goes on.
#include <cstdio>
#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_decide.h"
#include "pf_protection.h"
#include "pf_scan.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "sblock_list.h"

namespace {

// These five bits fail a read without the help of bit 2, which is tested apart: RD_UNUSABLE_BITS
// is this value plus RD_CRC_BIT, and VERIFY_FAIL_BITS is this value plus RD_ERASED_BIT. A change
// to one of the masks has to keep the three in step.
constexpr xt_u32 RD_FAIL_BITS = 0x38003;      // a backup-area read failed (when not erased)
// A page with just bit 2 set is not read again by the retry state, yet it cannot be picked as the
// map page and its unit cannot be written back.
constexpr xt_u32 RD_UNUSABLE_BITS = 0x38007;  // a page that cannot be the map page
constexpr xt_u32 RD_ERASED_BIT = 1u << 29;
// Put into cmd_id of a context no read was issued for. It also ends the list of verify reads,
// where the first context holding it stops the loop.
constexpr xt_u32 NOT_READ = 0xFFFFFFFF;
// The retry state gives up when its count is above this, so the first read may be followed by ten
// more; the eleventh failing pass makes the count 11 and ends the retries.
constexpr xt_u8 MAX_BACKUP_RETRIES = 10;
constexpr xt_u32 UNIT_BYTES = 4096;
// One chunk is 16 words while a map entry takes three, so entries straddle chunks. The end mark is
// therefore looked for word by word, and entries are unpacked after the whole list is in memory.
constexpr xt_u32 NOR_READ_CHUNK = 64;
constexpr xt_u64 PBA40 = 0xFFFFFFFFFFull;

rvn_controller *C(pf_protection_mgr *pmp) { return pmp->ccp; }
xt_u8 dev(pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *B(pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
bool down(pf_protection_mgr *pmp) { return blk_drive_down(pmp->ccp->blk_ctrl); }
void go(pf_protection_mgr *pmp, xt_u32 st) { pf_set_load_state(pmp, st); }
// The states poll this and return without changing the load state while it is false, so the same
// state runs again on the next pass. Reading contexts or buffers before it turns true would judge
// results still on their way.
bool reads_done(pf_protection_mgr *pmp) { return direct_read_finished_new(C(pmp)->flash_mgr) != 0; }

xt_u32 status_of(const rvn_cmpl_ctx &c) { return c.cmpl_status.val; }
bool was_read(const rvn_cmpl_ctx &c) { return c.cmd_id != NOT_READ; }
bool erased(const rvn_cmpl_ctx &c) { return (status_of(c) & RD_ERASED_BIT) != 0; }

// A die of the backup superblock with a bad plane holds no backup page.
bool backup_die_bad(pf_protection_mgr *pmp, xt_u32 e)
{
    block_ctrl *bcp = B(pmp);
    // The range test has to come first: it keeps an entity past the end of the card from being
    // used as an index into fblock, and makes such an entity count as bad.
    return e >= bcp->geo.num_blk_phy_entrity || (bcp->block_manager.fblock[PF_BACKUP_SBLOCK][e].byte & 0xF) != 0;
}

// Hardware PBA of page 0 of the backup superblock on entity e.
xt_u64 backup_hw(pf_protection_mgr *pmp, xt_u32 e)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    // Only the entity and block fields are set, so page and unit are zero. The translation then
    // gives the physical address, cut to 40 bits so that it compares directly with a flush_pba_hw
    // from the map.
    const xt_u64 sw = ((xt_u64)e << cf->sw_off_ch) | ((xt_u64)PF_BACKUP_SBLOCK << cf->sw_off_blk);
    return remap_xlat(B(pmp), sw) & PBA40;
}

// Issues one 4 KiB read for page 0 of each scanned entity. Entity i uses context i and buffer
// offset i * 4096, and the later states depend on that pairing: the index of the context that
// holds the map page is also the index of its buffer.
void read_backup_pages(pf_protection_mgr *pmp, const char *what)
{
    // The configured number is held to the size of the context array. scan_num applies the same
    // bound, so the loops that check the results visit the contexts filled here.
    const xt_u32 n = C(pmp)->sw_cfg.pf_data_scan_num < PF_CMPL_CTX_NUM ? C(pmp)->sw_cfg.pf_data_scan_num : PF_CMPL_CTX_NUM;
    for (xt_u32 i = 0; i < n; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
        // Clearing drops the status of an earlier pass. A skipped die is left with status 0, which
        // looks like a good read, so was_read has to be asked before the status is looked at.
        memset(c, 0, sizeof(*c));
        c->ccp = C(pmp);
        if (backup_die_bad(pmp, i)) {
            c->cmd_id = NOT_READ;
            continue;
        }
        const xt_u64 hw = backup_hw(pmp, i);
        c->sw_pba = c->logic_pba = hw;
        rvn_log(dev(pmp), RVN_PF, PL_LOG, "%s %d scan pf backup block %d, entity %d, HW_pba %llxh\n", what, i,
                PF_BACKUP_SBLOCK, i, (unsigned long long)hw);
        // The entity number goes along as the tag and the context as the callback's argument, so
        // completions may arrive in another order than the reads were issued.
        c->cmd_id = direct_read_new(C(pmp)->flash_mgr, get_bpage_buff(pmp, i * UNIT_BYTES), hw, 1, RAID_BYPASS_HWPBA,
                                    (xt_u16)i, pf_read_cb, CP_CHECKPOINT, c, nullptr, 0);
        // A read the engine did not take counts as failed, never as erased.
        if (c->cmd_id == RD_DIRECT_NOT_ISSUED || c->cmd_id == RD_DIRECT_REFUSED) c->cmpl_status.val = RD_FAIL_BITS;
    }
}

xt_u32 scan_num(pf_protection_mgr *pmp)
{
    const xt_u32 n = C(pmp)->sw_cfg.pf_data_scan_num;
    return n < PF_CMPL_CTX_NUM ? n : PF_CMPL_CTX_NUM;
}

// Data loss, or the assert sequence on a drive in debug mode.
void data_loss(pf_protection_mgr *pmp, xt_u8 type)
{
    // On a drive in debug mode no loss is recorded. Both ways return to the caller, which still
    // has to choose the next state itself.
    if (C(pmp)->debug_mode) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "rsvd pba cannot be read successfully \n");
        if (!down(pmp)) FTL_ASSERT(C(pmp));
        return;
    }
    set_data_loss_blk(pmp, type, nullptr);
}

// Declared ahead of its definition among the grouping helpers because accept_entry needs the plane
// row to test for a good plane.
xt_u8 mask_row(pf_protection_mgr *pmp, xt_u8 m);

// Takes one backup-map entry into the copy-back list: empty entries and
// entries of superblock 0 are skipped; 1 when the entry is dropped as damaged.
xt_u32 accept_entry(pf_protection_mgr *pmp, const pf_rsvd_meta &e)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    // A zero home address marks an unused slot. The map page is walked over its full number of
    // entries, so such slots are normal and do not count as damage.
    if (e.orig_pba_hw == 0) return 0;
    if (((e.orig_pba_hw >> cf->hw_off_blk) & cf->hw_mask_blk) == 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found pf happened on super block 0 at pba %xh, skipped data copyback\n",
                (xt_u32)e.orig_pba_hw);
        return 0;
    }
    // A unit saved outside the backup superblock, or meant for the backup
    // superblock itself or for no block of the card, would steer the write
    // back by a damaged map: it is dropped, never copied.
    const xt_u64 flush_blk = (e.flush_pba_hw >> cf->hw_off_blk) & cf->hw_mask_blk;
    const xt_u64 orig_blk = (e.orig_pba_hw >> cf->hw_off_blk) & cf->hw_mask_blk;
    // So would a unit of a die without a good plane: it has no place to go.
    const bool no_plane = b2n_good_units(B(pmp), mask_row(pmp, (xt_u8)e.bd_pl_mask)) == 0;
    // Any one of these is enough to drop the entry. The unit's home decides where data is later
    // written, so the block range is checked here, before the address reaches the list.
    if (flush_blk != PF_BACKUP_SBLOCK || orig_blk == PF_BACKUP_SBLOCK || orig_blk >= cf->num_blk || no_plane) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "backup map entry dropped: original pba %llxh, flush_pba_hw %llxh\n",
                (unsigned long long)e.orig_pba_hw, (unsigned long long)e.flush_pba_hw);
        // The callers add these results up and hand the sum to report_corrupt_map, which records
        // one data loss for the whole map.
        return 1;
    }
    if (pmp->pf_copyback_cnt >= PF_BACKUP_ENTRIES) return 0;
    // The list has no gaps: dropped and empty entries take no index. Both callers set the count to
    // zero before the first entry.
    const xt_u32 idx = pmp->pf_copyback_cnt++;
    pmp->pf_copyback_meta[idx] = e;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "idx %d, original pba %llxh, flush_pba_hw %llxh, pe_cnt %d, bd_pl_mask %xh, abort flush %d, abort parity %d, "
            "stream %d\n",
            idx, (unsigned long long)e.orig_pba_hw, (unsigned long long)e.flush_pba_hw, (int)e.pe_cnt, (int)e.bd_pl_mask,
            (int)e.abort_flush, (int)e.abort_raid_cmd, (int)e.stream_id);
    return 0;
}

// Whether a unit the map lists reads erased. The card writes the map page
// after every unit it lists, and the hand-back erases the map's entries
// only after all the data entries: such a backup was copied back by an earlier
// start, which was cut while it erased the backup. Its units are home
// already; copied again they would be reported lost.
bool copied_back_before(pf_protection_mgr *pmp, xt_u32 n_scan)
{
    for (xt_u32 j = 0; j < pmp->pf_copyback_cnt; j++) {
        // Both sides are cut to 40 bits. The contexts hold the addresses of page 0 of the scanned
        // dies, so an entry saved on another page finds no match and says nothing here.
        const xt_u64 at = pmp->pf_copyback_meta[j].flush_pba_hw & PBA40;
        for (xt_u32 i = 0; i < n_scan; i++) {
            const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
            // The context must have been read before its erased bit means anything. One erased
            // unit is enough, because the map page is written after the units it lists.
            if (!was_read(c) || (c.sw_pba & PBA40) != at || !erased(c)) continue;
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "backup map entry %d, flush_pba_hw %llxh reads erased: the backup erase of an earlier start was "
                    "cut\n",
                    j, (unsigned long long)at);
            return true;
        }
    }
    return false;
}

// Units of a damaged map that were dropped are lost data.
void report_corrupt_map(pf_protection_mgr *pmp, xt_u32 errors)
{
    // A map without dropped entries leaves no trace. Unlike data_loss, this records the loss on a
    // drive in debug mode as well.
    if (!errors) return;
    rvn_log(dev(pmp), RVN_PF, PL_ERR, "Hit map eor %d, map is corrupted\n", errors);
    set_data_loss_blk(pmp, RSVD_PBA_READ_ERROR, nullptr);
}

// What follows the collected entries: the copy back of each saved group, or
// the end of the copy back when the list is empty.
void after_parse(pf_protection_mgr *pmp, const char *none)
{
    if (pmp->pf_copyback_cnt) {
        // Grouping must come before the first header read: it fills pf_rsvd_data and lowers
        // pf_copyback_cnt from the number of map entries to the number of groups.
        pf_cb_header(pmp);
        pmp->pf_copyback_curr = 0;
        go(pmp, BT_PF_PARSE_DATA_HEADER);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s", none);
    // With current and count equal the completion state neither steps on nor returns to the header
    // state, so the copy back ends there at once.
    pmp->pf_copyback_curr = pmp->pf_copyback_cnt;
    go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
}

}  // namespace

// Entry state of the copy back. It waits for reads still outstanding, clears what an earlier run
// left in the manager, and starts the scan of the backup superblock; the retry state that follows
// judges the results.
void bt_pf_data_check(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    memset(pmp->pf_copyback_meta, 0, sizeof(pmp->pf_copyback_meta));
    pmp->pf_copyback_cnt = 0;
    pmp->pf_copyback_curr = 0;
    pmp->rsvd_data_error_retry = 0;
    pmp->rsvd_data_error_retry_cnt = 0;
    pmp->gsd_skip_scan = 0;
    pmp->map_entry_cnt = 0;
    pmp->buf_offset = 0;
    pmp->pf_data_pba_num = 0;
    pmp->buf = pmp->bpage;
    const CONFIG_TABLE *cfg = &C(pmp)->sw_cfg;
    // The buffer needs 4096 bytes for each configured entity, for example 65,536 bytes for 16. The
    // product is formed in 64 bits so that a large setting cannot wrap round and pass. On failure
    // no read is issued.
    if ((xt_u64)cfg->boot_page_size < (xt_u64)cfg->pf_data_scan_num * UNIT_BYTES) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "scan_num %d\n", cfg->pf_data_scan_num);
        if (!down(pmp)) FTL_ASSERT(C(pmp));
        return;
    }
    read_backup_pages(pmp, "");
    go(pmp, BT_PF_DATA_CHECK_ERROR_RETRY);
}

// Runs again until the scan has a pass without a failed page or the retries are used up. One
// failed page causes all dies to be read again, since read_backup_pages works on the whole set.
void bt_pf_data_check_error_retry(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    const xt_u32 n = scan_num(pmp);
    // Holds the index of the first failed entity; the value n means that this pass had none.
    xt_u32 f = n;
    for (xt_u32 i = 0; i < n; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_LOG,
                "BT_PF_DATA_CHECK_ERROR_RETRY, offset %d, HW pba %llxh hw ret val %x status %x, rsvd_data_retry_cnt %d\n", i,
                (unsigned long long)c.sw_pba, status_of(c), status_of(c), pmp->rsvd_data_error_retry_cnt);
        // An erased page can carry failure bits too, so the erased bit is tested first. Without it
        // an empty backup superblock would be read again until the retries ran out.
        if (!erased(c) && (status_of(c) & RD_FAIL_BITS)) {
            pmp->rsvd_data_error_retry = 1;
            // The loop stops at the first failure, so the count goes up by one in a pass however
            // many pages failed.
            pmp->rsvd_data_error_retry_cnt++;
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_DATA_CHECK_ERROR_RETRY, offset %d, HW pba %llxh hw ret val %x status %x, rsvd_data_retry_cnt %d\n",
                    i, (unsigned long long)c.sw_pba, status_of(c), status_of(c), pmp->rsvd_data_error_retry_cnt);
            f = i;
            break;
        }
    }
    if (pmp->rsvd_data_error_retry_cnt > MAX_BACKUP_RETRIES) {
        // After an orderly stop a backup area that cannot be read is not taken as lost data: the
        // copy back ends with its list still empty.
        if (B(pmp)->block_manager.power_safe) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "GSD: rsvd pba cannot be read successfully: jump to BT_PF_DATA_COPYBACK_COMPLETION\n");
            go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
            return;
        }
        // Bad dies just before the map shift the data entries down.
        const xt_u32 cfg_n = C(pmp)->sw_cfg.pf_data_pba_num;
        xt_u32 b = 0;
        // Counts the run of bad dies downwards from cfg_n + 1 and ends at the first good one. With
        // cfg_n 8, dies 9 and 8 bad and die 7 good, b is 2, so a failure at entity 3 lies below 8
        // - 2 = 6 and is lost data.
        for (xt_u32 e = cfg_n + 1; e > f && e < n && backup_die_bad(pmp, e); e--) b++;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_DATA_CHECK_ERROR_RETRY: i %d, bd_pl_cnt %d, sw_cfg.pf_data_pba_num %d\n",
                f, b, cfg_n);
        // A failure at or past the shifted end hits no data page. It is left to the parse state,
        // which notices when no map page can be found.
        if (f < cfg_n - b) data_loss(pmp, RSVD_PBA_READ_ERROR);
        go(pmp, BT_PF_PARSE_DATA_PBA);
        return;
    }
    if (pmp->rsvd_data_error_retry) {
        // The new reads use the same contexts and buffers. The state stays as it is, so the next
        // pass waits for them and judges all pages afresh.
        read_backup_pages(pmp, "rsvd pba read_retry:");
        pmp->rsvd_data_error_retry = 0;
        return;
    }
    go(pmp, BT_PF_PARSE_DATA_PBA);
}

// Takes the last usable page of the scan as the candidate for the map page and then decides
// whether its position fits. From there the control goes to the copy back of groups, to the map
// copy in NOR, or straight to the end state.
void bt_pf_parse_data_pba(pf_protection_mgr *pmp)
{
    const xt_u32 n_scan = scan_num(pmp);
    xt_32 m = -1;
    for (xt_u32 i = 0; i < n_scan; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_LOG, "map scan, offset %d, HW pba %llxh hw ret val %x status %x\n", i,
                (unsigned long long)c.sw_pba, status_of(c), status_of(c));
        // Later pages overwrite earlier ones, so m ends as the highest usable entity, or -1. The
        // erased bit is not tested: an erased page is passed over through the RD_UNUSABLE_BITS its
        // status carries.
        if (!(status_of(c) & RD_UNUSABLE_BITS)) m = (xt_32)i;
    }
    xt_u32 n = C(pmp)->sw_cfg.pf_data_pba_num;
    if (m >= 0 && (xt_u32)m < n + 1) {
        xt_u32 bad = 0;
        // Bad dies above the candidate move the expected place of the map down. With n 8, the
        // candidate at 7, die 8 bad and die 9 good, n becomes 7 and page 7 is the map page; with
        // both dies good n stays 8 and page 7 counts as data.
        for (xt_u32 e = n + 1; e > (xt_u32)m; e--) {
            if (!backup_die_bad(pmp, e)) continue;
            bad++;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "pf_data_pba_num %d, map_id %d, i %d, bd_mask %xh, bd_pl_cnt %d\n", n, m, e,
                    e < B(pmp)->geo.num_blk_phy_entrity ? B(pmp)->block_manager.fblock[PF_BACKUP_SBLOCK][e].byte : 0xF,
                    bad);
        }
        // The subtraction stops at zero, because the result is used below as an unsigned loop
        // bound and is compared with m.
        n = bad < n ? n - bad : 0;
    }
    pmp->pf_data_pba_num = (xt_u8)n;
    pmp->map_entry_cnt = 0;
    // Counts the data pages that hold something. A page whose read failed counts as well, since
    // only erased ones are left out. The NOR map is accepted later only if it lists exactly this
    // many entries.
    for (xt_u32 i = 0; i < n && i < n_scan; i++)
        if (was_read(pmp->cmpl_ctx[i]) && !erased(pmp->cmpl_ctx[i])) pmp->map_entry_cnt++;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "rsvd mapping recount LP: bd_pl_cnt %d, pf_data_pba_num %d, map_entry_cnt %d\n",
            C(pmp)->sw_cfg.pf_data_pba_num - n, n, pmp->map_entry_cnt);
    const BLOCK_MANAGER *bm = &B(pmp)->block_manager;
    if (m < 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "0 All erased pages, there is no backup data in total entities %d\n", n_scan);
        // An empty backup area after an orderly stop, with a recorded tail of the system band,
        // lets the completion state take the fast path on NAND types 2, 3 and 5.
        if (bm->power_safe && bm->sys_band_tail_pba) pmp->gsd_skip_scan = 1;
        pmp->pf_copyback_curr = pmp->pf_copyback_cnt;
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    // From here buf points at the candidate page in bpage, so the map can be read without another
    // command.
    pmp->buf = get_bpage_buff(pmp, (xt_u32)m * UNIT_BYTES);
    if (bm->power_safe) {
        // Saved data after an orderly stop means the stop did not finish everything, and this flag
        // records it for the later steps of the start.
        pmp->gsd_as_pf = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Graceful shutdown: found data in backup pba\n");
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found backup map page at block %d entity %d, pba %llxh, status val %xh, data0 %x\n",
            PF_BACKUP_SBLOCK, m, (unsigned long long)pmp->cmpl_ctx[m].sw_pba, status_of(pmp->cmpl_ctx[m]),
            *reinterpret_cast<const xt_u32 *>(static_cast<const void *>(pmp->buf)));
    // At this point n is the number of data pages after the correction for bad dies. An index
    // below it belongs to a data page, so its contents must not be read as a map.
    if ((xt_u32)m < n) {
        // The last written page is a data page: the map page is missing.
        if (C(pmp)->cf.nor_mapping) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Cannot find backup map page, try reading from NOR\n");
            // On NAND type 5 a second page of the dies is read first, because the units saved
            // there have to be in map_entry_cnt before it is compared with the NOR copy.
            go(pmp, C(pmp)->cf.nand_type == 5 ? BT_PF_RSVD_HP_READ : BT_PF_PARSE_NOR_MAPPING);
            return;
        }
        if (C(pmp)->debug_mode) {
            rvn_log(dev(pmp), RVN_PF, PL_ERR, "map_id %d pba_num %d\n", m, n);
            if (!down(pmp)) FTL_ASSERT(C(pmp));
            return;
        }
        // Neither the map page nor a NOR copy exists, so nothing says where the saved units
        // belong. The loss is recorded and the start goes on with an empty list.
        set_data_loss_blk(pmp, MAP_PAGE_MISSING, nullptr);
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    xt_u32 errors = 0;
    for (xt_u32 k = 0; k < PF_MAP_PAGE_ENTRIES; k++) {
        pf_rsvd_meta e;
        // Each entry is copied out of the byte buffer into a local one, so the walk does not
        // depend on how the page buffer is aligned for the entry type.
        memcpy(&e, pmp->buf + sizeof(e) * k, sizeof(e));
        errors += accept_entry(pmp, e);
    }
    // This comes before the dropped entries are reported. When the units are home already, damaged
    // entries in a half-erased backup are no loss.
    if (copied_back_before(pmp, n_scan)) {
        // Emptying the list makes after_parse take its branch for an empty list, so no group is
        // built from the old entries.
        memset(pmp->pf_copyback_meta, 0, sizeof(pmp->pf_copyback_meta));
        pmp->pf_copyback_cnt = 0;
        after_parse(pmp, "2 the backup was copied back by an earlier start, nothing to copy\n");
        return;
    }
    report_corrupt_map(pmp, errors);
    after_parse(pmp, "1 there is no backup data\n");
}

// Reads a second page on the dies that hold data. The contexts and buffers of the first scan are
// overwritten, which does no harm: its result is kept in map_entry_cnt.
void bt_pf_rsvd_hp_read(pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    // Held to the number of contexts as well, since pf_data_pba_num comes from the card's
    // settings. The wait state forms the same bound.
    const xt_u32 n = pmp->pf_data_pba_num < scan_num(pmp) ? pmp->pf_data_pba_num : scan_num(pmp);
    for (xt_u32 i = 0; i < n; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
        memset(c, 0, sizeof(*c));
        c->ccp = C(pmp);
        if (backup_die_bad(pmp, i)) {
            c->cmd_id = NOT_READ;
            continue;
        }
        // Moves to the other page by setting the bit just below the hw_off_pt field. With
        // hw_off_pt 0 there is no such bit and nothing is added, which avoids a negative shift.
        const xt_u64 hw = backup_hw(pmp, i) + (cf->hw_off_pt ? 1ull << (cf->hw_off_pt - 1) : 0);
        c->sw_pba = c->logic_pba = hw;
        c->cmd_id = direct_read_new(C(pmp)->flash_mgr, get_bpage_buff(pmp, i * UNIT_BYTES), hw, 1, RAID_BYPASS_HWPBA,
                                    (xt_u16)i, pf_read_cb, CP_CHECKPOINT, c, nullptr, 0);
        if (c->cmd_id == RD_DIRECT_NOT_ISSUED || c->cmd_id == RD_DIRECT_REFUSED) c->cmpl_status.val = RD_FAIL_BITS;
    }
    go(pmp, BT_PF_RSVD_HP_READ_WAIT);
}

void bt_pf_rsvd_hp_read_wait(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    const xt_u32 n = pmp->pf_data_pba_num < scan_num(pmp) ? pmp->pf_data_pba_num : scan_num(pmp);
    for (xt_u32 i = 0; i < n; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_LOG, "map scan hp, offset %d, HW pba %llxh hw ret val %x status %x\n", i,
                (unsigned long long)c.sw_pba, status_of(c), status_of(c));
        // Added to the count of the first scan, not started again from zero. With 6 written pages
        // in each scan the NOR map has to list 12 entries.
        if (!erased(c)) pmp->map_entry_cnt++;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "rsvd mapping recount HP: map_entry_cnt %d\n", pmp->map_entry_cnt);
    go(pmp, BT_PF_PARSE_NOR_MAPPING);
}

// Reads the map copy from NOR and fills the copy-back list from it. The return value 1 means that
// the device could not be opened or set up, and nor_data_loss is then not written; with 0 it tells
// a matching map (0) from a wrong count (1) and from a list without end mark (2).
xt_u8 rsvd_mapping_read_nor(pf_protection_mgr *pmp, xt_u8 *nor_data_loss)
{
    rvn_controller *ccp = C(pmp);
    const BLOCK_MANAGER *bm = &B(pmp)->block_manager;
    // The slots are used in turn by the number of stops, and the last stop's slot is one behind
    // the sum. Adding the number of slots before taking 1 off keeps the value from going below
    // zero: sum 1 gives slot 0, sum 0 gives the last slot.
    const xt_u32 s = ((xt_u32)bm->gsd_cnt + bm->pf_cnt + PF_NOR_MAP_SLOTS - 1) % PF_NOR_MAP_SLOTS;
    // A slot is one 4096-byte sector, so slot 2 starts 8192 bytes after the first.
    const xt_u32 addr = (PF_NOR_MAP_SECTOR + s) * 4096u;
    rvn_log(dev(pmp), RVN_INIT, PL_ACT, "%s, open nor_dump sub_sector %d, nor_addr 0x%x\n", __func__, s, addr);
    char node[32];
    snprintf(node, sizeof node, "/dev/qlmv%d", dev(pmp));
    handle h{};
    const int r = qlm_device_open(node, &h);
    if (r < 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Can't open %s, ret %d\n", node, r);
        return 1;
    }
    // The device is open by now, so this way out has to close it before it returns.
    if (qlm_spi_init_read_only(h) < 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "eor: qlm_spi_init_read_only flled. \n");
        ccp->nor_cannt_close = 1;
        qlm_device_close(h);
        return 1;
    }
    xt_u32 words[PF_NOR_MAP_READ_MAX / 4];
    memset(words, 0xFF, sizeof words);
    xt_32 end = -1;
    // Reads as far as the end mark and no further. A failed read leaves the loop with end still
    // -1, which below becomes loss 2, the same as a list that has no mark.
    for (xt_u32 off = 0; off < PF_NOR_MAP_READ_MAX && end < 0; off += NOR_READ_CHUNK) {
        if (qlm_nor_flash_read(h, addr + off, NOR_READ_CHUNK, reinterpret_cast<xt_u8 *>(words) + off) < 0) break;
        // Only the words of the new chunk are examined: offset 64 covers words 16 to 31.
        for (xt_u32 w = off / 4; w < (off + NOR_READ_CHUNK) / 4; w++) {
            rvn_log(dev(pmp), RVN_PF, PL_LOG, "index %d, cnt %d, value  0x%x \n", w, w / 3, words[w]);
            if (words[w] == PF_NOR_MAP_END) {
                end = (xt_32)w;
                break;
            }
        }
    }
    // An entry takes three words, so the index of the end mark gives the number of entries: mark
    // at word 36, 12 entries.
    const xt_u32 cnt = end >= 0 ? (xt_u32)end / 3 : 0;
    *nor_data_loss = end < 0 ? 2 : cnt != pmp->map_entry_cnt ? 1 : 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "nor_data_loss %d, mapping_end %d, cnt %d, map_entry_cnt %d\n", *nor_data_loss,
            end, cnt, pmp->map_entry_cnt);
    // The list is filled only from a map whose count agrees with the written pages seen on the
    // dies. Otherwise the copy may belong to another stop, and its addresses would steer writes.
    if (!*nor_data_loss) {
        pmp->pf_copyback_cnt = 0;
        xt_u32 errors = 0;
        for (xt_u32 k = 0; k < cnt; k++) {
            const xt_u32 *w = &words[3 * k];
            pf_rsvd_meta e{};
            // The home address is the first word plus the low byte of the second, 40 bits in all.
            // Example for the second and third words 0x12340356 and 0x330000AB: top address byte
            // 0x56, bad-plane mask 3, pe_cnt 0, saved address 0xAB1234, stream 3, abort_raid_cmd
            // 3, abort_flush 0.
            e.orig_pba_hw = (xt_u64)w[0] | ((xt_u64)(w[1] & 0xFF) << 32);
            e.bd_pl_mask = (w[1] >> 8) & 0xF;
            e.pe_cnt = (w[1] >> 12) & 0x7;
            // The saved address is split the other way round: its low 16 bits are the top half of
            // the second word and its upper 24 bits the low part of the third.
            e.flush_pba_hw = (xt_u64)(w[1] >> 16) | ((xt_u64)(w[2] & 0xFFFFFF) << 16);
            e.stream_id = (w[2] >> 24) & 0x7;
            e.abort_raid_cmd = (w[2] >> 28) & 0x7;
            e.abort_flush = (w[2] >> 31) & 1;
            errors += accept_entry(pmp, e);
        }
        report_corrupt_map(pmp, errors);
    }
    qlm_spi_exit(h);
    // A failed close is logged and the result stays 0, because the map has been taken over by
    // then.
    if (qlm_device_close(h) < 0) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Can't close %s ret %d\n", node, -1);
    return 0;
}

// Last source for the map. Either the NOR copy is complete and its entries go through the same
// grouping as those of a map page, or the loss is recorded and the copy back ends.
void bt_pf_parse_nor_mapping(pf_protection_mgr *pmp)
{
    // Has to start at 0, because the read leaves it alone when the device cannot be opened.
    xt_u8 loss = 0;
    const xt_u8 r = rsvd_mapping_read_nor(pmp, &loss);
    if (r || loss) {
        if (C(pmp)->debug_mode) {
            if (!down(pmp)) FTL_ASSERT(C(pmp));
            return;
        }
        // The reason tells a device that could not be opened or set up from a map that was read
        // but does not fit.
        set_data_loss_blk(pmp, r ? MAP_NOR_OPEN : MAP_NOR_DATA_LOSS, nullptr);
        pmp->pf_copyback_cnt = 0;
        pmp->pf_copyback_curr = 0;
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    after_parse(pmp, "There is no backup data in NOR\n");
}

// ---------------------------------------------------------------------------
// Saved groups: grouping, header reads, chunk checks, verify and data reads
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u64 CHUNK_TAG = 0x434D50;
constexpr xt_u64 TAG_MASK = 0xFFFFFF;
constexpr xt_u64 CHUNK_VALID_MAX = 0x3FFFFFFFFFFFFFFFull; // above: bits 62-63 set, the chunk is invalid
constexpr xt_u64 LBA_BITS = 0xFFFFFFFFFFull;              // bits 0-39 of the LBA word
// Bits 50 to 52 of the second header word, the part of the stream byte that padding and footer
// kinds keep.
constexpr xt_u64 STREAM_BITS = 7ull << 50;
constexpr xt_u64 GARBAGE_BITS = 3ull << 62;
constexpr xt_u32 HDR_PAGE_BYTES = 32 * 1024;              // header list of one page in bpage
// A header is two 64-bit words, 16 bytes, so one page area holds at most 2048 of them. The header
// walks use this as their limit, since the tag that should end them comes from the media.
constexpr xt_u32 HDR_MAX = HDR_PAGE_BYTES / 16;
constexpr xt_u32 HDR_READ_UNITS = 6;
// Raw units are laid out 8192 bytes apart although they are 4120 bytes long. read_unit relies on
// this spacing to find a unit by its physical number.
constexpr xt_u32 DATA_UNIT_STEP = 8192;                   // one raw 4,120-byte unit read
constexpr xt_u32 DATA_PAGE_UNITS = 16;
constexpr xt_u32 MPAGE_UNIT_STEP = 4096;
constexpr xt_u32 RAW_UNIT = 4120;
constexpr xt_u32 HALF_UNIT = 2060;
// Last byte offset in the chunk stream of a full page: 16 * 4120 - 1 = 65,919.
constexpr xt_u32 HDR_PAGE_END = DATA_PAGE_UNITS * RAW_UNIT - 1;
constexpr xt_u32 VERIFY_FAIL_BITS = 0x20038003;
constexpr xt_u32 RD_CRC_BIT = 1u << 2;
// The two bits of ext_result this code uses: here the header list of a page was cut short, and in
// the next line a chunk was not committed.
constexpr xt_u8 EXT_HDR_CUT = 0x01;
constexpr xt_u8 EXT_UNCOMMITTED = 0x80;
// Two values that stand in the map in place of a home address for parity that was still open. Such
// a unit has no page to go to and is discarded.
constexpr xt_u64 OPEN_PARITY_A = 0xFFFFFFFFEEull;
constexpr xt_u64 OPEN_PARITY_B = 0xFFFFFFFFFEull;
constexpr xt_u8 PARITY_UNIT = 3;
// Set in flush_pba_hw by match_page. The grouping loops test for it, so an entry that became a
// further page of one group does not start a group of its own.
constexpr xt_u64 CONSUMED = 0xFFFFFF;                     // flush_pba_hw of an entry an earlier group took
// Larger than any unit number, so a caller's test against DATA_PAGE_UNITS catches it too.
constexpr xt_u32 NO_UNIT = 0xFFFF;

xt_u64 rd64(const xt_u8 *p)
{
    xt_u64 v;
    // Copied byte by byte because headers sit at offsets that are multiples of four, not of eight.
    memcpy(&v, p, sizeof v);
    return v;
}
void wr64(xt_u8 *p, xt_u64 v) { memcpy(p, &v, sizeof v); }
bool tagged(xt_u64 w0) { return (w0 & TAG_MASK) == CHUNK_TAG; }
// The length field starts at bit 24 and counts 4-byte words; shifting by 22 multiplies by four in
// the same step. A field of 1030 gives 4120 bytes, and the largest possible result is 16,380.
xt_u32 chunk_bytes(xt_u64 w0) { return (xt_u32)((w0 >> 22) & 0x3FFC); }
// Stream of a chunk: the byte at bits 50-57, of which padding (0xA8) and
// footer (0x58) kinds keep only bits 50-52.
xt_u8 hdr_stream(xt_u64 w1)
{
    // Example: byte 0xAB has the padding kind in its upper five bits and yields stream 3, while a
    // plain byte 0x03 is returned unchanged.
    const xt_u8 b = (xt_u8)(w1 >> 50);
    return ((b & 0xF8) == 0xA8 || (b & 0xF8) == 0x58) ? (xt_u8)(b & 7) : b;
}
bool is_mlog(xt_u32 s) { return s >= 3 && s <= 5; }
bool parity_unit(const pf_rsvd_hd *r) { return r->abort_raid_cmd[0] == PARITY_UNIT; }
pf_rsvd_hd *cur(pf_protection_mgr *pmp) { return &pmp->pf_rsvd_data[pmp->pf_copyback_curr]; }
// share_page counts the pages after the first, so 2 means three pages. The limit keeps the loops
// inside the per-page arrays of the group.
xt_u32 pages_of(const pf_rsvd_hd *r) { return (xt_u32)r->share_page + 1 <= PF_RSVD_PAGES ? r->share_page + 1u : PF_RSVD_PAGES; }

// Row of the plane tables for a saved unit's bad-plane mask (on NAND type 5
// the mask holds the two plane halves of the die).
xt_u8 mask_row(pf_protection_mgr *pmp, xt_u8 m)
{
    // On type 5 a mask above 11 has the upper half of the planes bad and the low two bits describe
    // the half in use; otherwise the upper two bits do. Examples: 13 gives row 1, 7 also gives row
    // 1, and 3 gives row 0.
    if (C(pmp)->cf.nand_type == 5) return (xt_u8)(m > 11 ? m & 3 : m >> 2);
    return (xt_u8)(m & 0xF);
}
xt_u32 good_units(pf_protection_mgr *pmp, xt_u8 m) { return b2n_good_units(B(pmp), mask_row(pmp, m)); }
// Physical unit of the k-th good 4 KiB unit of a page of bad-plane row m, and
// the reverse: the plane-offset tables of the multi-level types; on the
// others every unit of a good plane counts, in order.
xt_u32 nth_good_unit(pf_protection_mgr *pmp, xt_u8 m, xt_u32 k)
{
    const block_ctrl *bcp = B(pmp);
    if (nand_multi_pass(bcp->geo.cf)) return k < 16 ? bcp->pl_off_pba_map[m & 0xF][k] : NO_UNIT;
    // Guards the division below against a geometry that gives no units per plane.
    const xt_u32 per = bcp->geo.number_of_4k_per_plane ? bcp->geo.number_of_4k_per_plane : 1;
    for (xt_u32 i = 0; i < bcp->geo.cf->page_data_unit; i++) {
        if (m & (1u << (i / per))) continue;
        // k counts down over good units only. With four units to a plane and plane 1 bad, k = 5
        // passes units 0 to 3, skips 4 to 7 and ends at unit 9.
        if (k-- == 0) return i;
    }
    return NO_UNIT;
}
xt_u32 good_index_of(pf_protection_mgr *pmp, xt_u8 m, xt_u32 unit)
{
    const block_ctrl *bcp = B(pmp);
    if (nand_multi_pass(bcp->geo.cf)) return unit < 16 ? bcp->pl_pba_off_map[m & 0xF][unit] : NO_UNIT;
    const xt_u32 per = bcp->geo.number_of_4k_per_plane ? bcp->geo.number_of_4k_per_plane : 1;
    // A unit on a bad plane has no place in the order of good units, so it gets NO_UNIT just like
    // a unit past the end of the page.
    if (unit >= bcp->geo.cf->page_data_unit || (m & (1u << (unit / per)))) return NO_UNIT;
    xt_u32 k = 0;
    // Counts the good units in front of the given one: with plane 1 bad and four units to a plane,
    // unit 9 has index 5, the reverse of the example in nth_good_unit.
    for (xt_u32 i = 0; i < unit; i++)
        if (!(m & (1u << (i / per)))) k++;
    return k;
}
// Units a page of a saved unit takes in the buffer the data reads fill: a
// page of the card's, at most 16 (a page of 8 units on type-5 cards).
xt_u32 read_page_units(pf_protection_mgr *pmp)
{
    const xt_u32 u = C(pmp)->cf.page_data_unit;
    return u < DATA_PAGE_UNITS ? u : DATA_PAGE_UNITS;
}
// Physical unit `phys` of page `page` of a saved unit, as the data reads
// left it in the buffer.
xt_u8 *read_unit(pf_protection_mgr *pmp, xt_u32 page, xt_u32 phys)
{
    // The index is the physical unit, not its rank among the good ones. pf_cb_data_read leaves a
    // gap for a unit on a bad plane, which makes this valid.
    return pmp->bpage + (size_t)(page * read_page_units(pmp) + phys) * DATA_UNIT_STEP;
}
// Bits of a hardware PBA below the die: the unit and plane fields.
xt_u64 unit_bits(pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    // On type 5 one more bit is taken in, so the bit that picks the plane half is cleared along
    // with the unit number.
    return (1ull << (cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch)) - 1;
}

// Common way to issue a read for a saved group. It starts from a cleared context k and uses k as
// the tag, so a caller must not reuse an index before reads_done.
xt_u32 issue_hw_read(pf_protection_mgr *pmp, xt_u32 k, void *buf, xt_u64 hw, xt_u32 units, xt_u32 mode, void *ctx,
                     xt_u8 slc)
{
    rvn_cmpl_ctx *c = &pmp->cmpl_ctx[k];
    memset(c, 0, sizeof(*c));
    c->ccp = C(pmp);
    c->sw_pba = c->logic_pba = hw;
    c->cmd_id = direct_read_new(C(pmp)->flash_mgr, buf, hw, units, mode, (xt_u16)k, pf_read_cb, CP_CHECKPOINT, c, ctx,
                                slc);
    // A read that was not accepted has no completion to fill in its status. The failure bits let
    // the ordinary status checks see it as failed.
    if (c->cmd_id == RD_DIRECT_NOT_ISSUED || c->cmd_id == RD_DIRECT_REFUSED) c->cmpl_status.val = RD_FAIL_BITS;
    return c->cmd_id;
}
// Tells a read that was not accepted from one that ran and failed; both carry failure bits in the
// status.
bool refused(const rvn_cmpl_ctx &c) { return c.cmd_id == RD_DIRECT_NOT_ISSUED || c.cmd_id == RD_DIRECT_REFUSED; }

void data_loss_read(pf_protection_mgr *pmp) { data_loss(pmp, RSVD_PBA_READ_ERROR); }

// Takes the first later entry of stream s saved for address `want` as page p
// of group r; false when there is none.
bool match_page(pf_protection_mgr *pmp, pf_rsvd_hd *r, xt_u32 from, xt_u32 n, xt_u8 s, xt_u64 want, xt_u32 p,
                xt_u64 plane)
{
    for (xt_u32 j = from; j < n && p < PF_RSVD_PAGES; j++) {
        pf_rsvd_meta *m = &pmp->pf_copyback_meta[j];
        // Stream and home address both have to agree, as another stream may hold an entry with the
        // same placeholder address.
        if (m->flush_pba_hw == CONSUMED || m->stream_id != s || m->orig_pba_hw != want) continue;
        r->pf_scan_hw_pba[p] = m->flush_pba_hw | plane;
        r->abort_flush[p] = m->abort_flush;
        r->abort_raid_cmd[p] = m->abort_raid_cmd;
        // Done after the saved address was copied to the group, because this overwrites it.
        m->flush_pba_hw = CONSUMED;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Found the matched data hw pba, ind %d, flush HW pba %llxh orig hw pba %llxh, stream %d\n", j,
                (unsigned long long)r->pf_scan_hw_pba[p], (unsigned long long)want, s);
        return true;
    }
    return false;
}

xt_u32 page_of_hw(pf_protection_mgr *pmp, xt_u64 hw)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    return (xt_u32)((hw >> cf->hw_off_pg) & cf->hw_mask_pg);
}

// The further pages of a type-5 unit and the target of its parity.
void group_type5(pf_protection_mgr *pmp, pf_rsvd_hd *r, xt_u32 i, xt_u32 n, xt_u32 g)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u64 orig = r->pf_cb_hw_pba;
    // A mask below 12 leaves a good plane in the upper half of the die, whose units start at 8;
    // from 12 on the lower half is used. mask_row divides the masks at the same value.
    const xt_u64 plane = r->bd_pl_mask < 12 ? 8 : 0;
    r->pf_scan_hw_pba[0] |= plane;
    xt_u64 base = (orig & 7) == 0 ? orig : orig & ~0xFull;
    if (r->stream != RVN_SYS_STREAM) {
        page_feature f{};
        const xt_u32 page = page_of_hw(pmp, orig);
        get_page_feature(B(pmp), page, &f);
        // The programming pass tells how many further pages belong to the unit: one for pass 1,
        // two for pass 2, none for the rest.
        const xt_u32 match = f.prog_pass == 1 ? 1 : f.prog_pass == 2 ? 2 : 0;
        const xt_u64 pmask = (xt_u64)cf->hw_mask_pg << cf->hw_off_pg;
        // Steps back to the first page of the unit, held at page 0 when the distance is larger
        // than the page number.
        const xt_u32 first = page >= f.del_str_page ? page - (xt_u32)f.del_str_page : 0;
        base = (orig & ~pmask) | ((xt_u64)first << cf->hw_off_pg);
        if (parity_unit(r) && (orig & 7)) base &= ~0xFull;
        for (xt_u32 k = 0; k < match; k++) {
            // Data pages are looked for at the addresses after the first page: first page 30 leads
            // to 31 and 32. Further parity pages are listed under the low nibbles 0xF and then
            // 0xD.
            const xt_u64 want = parity_unit(r) ? (base | (k == 0 ? 0xF : 0xD)) : base + ((xt_u64)(k + 1) << cf->hw_off_pg);
            if (match_page(pmp, r, i + 1, n, r->stream, want, k + 1, plane)) r->share_page = (xt_u8)match;
        }
    }
    if (!parity_unit(r)) return;
    // The home of parity is rebuilt from the unit's first page and the plane half. The low three
    // bits of the listed address are kept, because classify_parity recognizes open parity by them.
    r->pf_cb_hw_pba = (orig & 7) | plane | base;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "rsvd parity data gp_id %d stream %d pba pba_HW_share %llxh, plane %llxh, orig_pba_hw %llxh, pf_cb_hw_pba "
            "%llxh\n",
            g, r->stream, (unsigned long long)base, (unsigned long long)plane, (unsigned long long)orig,
            (unsigned long long)r->pf_cb_hw_pba);
}

// The second page of a two-page unit on the other NAND types.
void group_other(pf_protection_mgr *pmp, pf_rsvd_hd *r, xt_u32 i, xt_u32 n)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    // System-stream units have one page here, so no partner is looked for.
    if (r->stream == RVN_SYS_STREAM) return;
    const xt_u64 orig = r->pf_cb_hw_pba;
    const bool t23 = cf->nand_type == 2 || cf->nand_type == 3;
    xt_u64 want = 0;
    // The low nibble 0xE marks the first page of a parity unit. Its partner is a parity entry of
    // the same stream listed under the same address with nibble 0xF, or under the open
    // placeholder. The loop runs to the end, so the last one that fits is used.
    if ((orig & 0xF) == 0xE) {
        for (xt_u32 j = i + 1; j < n; j++) {
            const pf_rsvd_meta &m = pmp->pf_copyback_meta[j];
            if (m.flush_pba_hw == CONSUMED || m.stream_id != r->stream || m.abort_raid_cmd != PARITY_UNIT ||
                !(m.orig_pba_hw & 0xF))
                continue;
            if (m.orig_pba_hw != OPEN_PARITY_B && m.orig_pba_hw != (orig | 0xF)) {
                if (!down(pmp)) FTL_ASSERT(C(pmp));
                continue;
            }
            want = m.orig_pba_hw;
        }
    } else if ((orig & 0xF) == 0 && t23 && B(pmp)->page_property_B17) {
        const xt_u32 page = page_of_hw(pmp, orig);
        const xt_u8 t = page < cf->num_pg ? B(pmp)->page_property_B17[page].page_type : 0;
        // Pages of these three types have their partner in the next page, which is one step of the
        // page field further on.
        if (t == 1 || t == 4 || t == 7) want = orig + (1ull << cf->hw_off_pg);
    }
    // A zero address means that the unit stands alone. Types other than 2 and 3 stop here even if
    // a partner address was found.
    if (!want || !t23) return;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Try to match share page idx %d pba %llxh, stream id %d\n", i,
            (unsigned long long)want, r->stream);
    if (match_page(pmp, r, i + 1, n, r->stream, want, 1, 0))
        r->share_page = 1;
    else if (!down(pmp))
        FTL_ASSERT(C(pmp));
}

}  // namespace

// Turns the flat list of map entries into write units. Each entry not yet consumed opens a group,
// and the grouping helper pulls in the further pages that have to be programmed with it, so that
// the unit goes home in one write.
void pf_cb_header(pf_protection_mgr *pmp)
{
    memset(pmp->pf_rsvd_data, 0, sizeof(pmp->pf_rsvd_data));
    const xt_u32 n = pmp->pf_copyback_cnt < PF_BACKUP_ENTRIES ? pmp->pf_copyback_cnt : PF_BACKUP_ENTRIES;
    xt_u32 g = 0;
    for (xt_u32 i = 0; i < n; i++) {
        const pf_rsvd_meta &e = pmp->pf_copyback_meta[i];
        if (e.flush_pba_hw == CONSUMED) continue;
        pf_rsvd_hd *r = &pmp->pf_rsvd_data[g];
        r->pf_scan_hw_pba[0] = e.flush_pba_hw;
        // Set before the helpers run: they take the home address from the group and, for type-5
        // parity, replace it.
        r->pf_cb_hw_pba = e.orig_pba_hw;
        r->bd_pl_mask = (xt_u8)e.bd_pl_mask;
        r->pe_cnt = (xt_u8)e.pe_cnt;
        r->abort_flush[0] = (xt_u8)e.abort_flush;
        r->abort_raid_cmd[0] = (xt_u8)e.abort_raid_cmd;
        r->stream = (xt_u8)e.stream_id;
        r->copybk_done = 0;
        if (C(pmp)->cf.nand_type == 5)
            group_type5(pmp, r, i, n, g);
        else
            group_other(pmp, r, i, n);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "header group %d, stream %d, scan HW pba0 %llxh pba1 %llxh, pba2 %llxh, cb HW pba %llxh, share_page %d, "
                "bd_pl_mask %xh\n",
                g, r->stream, (unsigned long long)r->pf_scan_hw_pba[0], (unsigned long long)r->pf_scan_hw_pba[1],
                (unsigned long long)r->pf_scan_hw_pba[2], (unsigned long long)r->pf_cb_hw_pba, r->share_page,
                r->bd_pl_mask);
        g++;
    }
    // From here on the count means groups, and pf_copyback_curr indexes pf_rsvd_data. Twelve
    // entries that form four units of three pages leave a count of 4.
    pmp->pf_copyback_cnt = g;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "total copyback data cnt %d.\n", g);
}

// Reads the chunk headers of the current group, page i into its own 32 KiB area of bpage through
// context i. The checks that follow find list and status of a page by that same index.
void header_data_read(pf_protection_mgr *pmp)
{
    pmp->buf = pmp->bpage;
    pf_rsvd_hd *r = cur(pmp);
    for (xt_u32 i = 0; i < pages_of(r); i++) {
        xt_u8 *dst = pmp->bpage + (size_t)i * HDR_PAGE_BYTES;
        const xt_u32 id = issue_hw_read(pmp, i, dst, r->pf_scan_hw_pba[i], HDR_READ_UNITS, RAID_HEADER_HWPBA,
                                        &r->bd_pl_mask, 0);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Read header data back from backup %d pba: cmd idx %d, HW pba %llxh, bd_pl_mask %d, data add %p\n",
                pmp->pf_copyback_curr, id, (unsigned long long)r->pf_scan_hw_pba[i], r->bd_pl_mask, (void *)dst);
    }
}

// Looks for pages of data streams 1 and 2 whose header list was cut short, and notes where their
// committed chunks end. dump_ccp_header later uses that offset to put a stop mark into the raw
// data.
void check_ccp_error(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    r->ccp_err_flag = 0;
    memset(r->ccp_err_pg, 0, sizeof(r->ccp_err_pg));
    if ((r->stream != 1 && r->stream != 2) || parity_unit(r)) return;
    r->ccp_err_flag = 1;
    const xt_u32 full = good_units(pmp, r->bd_pl_mask) * RAW_UNIT;
    for (xt_u32 i = 0; i < pages_of(r); i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        // Three cases need no mark: the page was not read properly or is erased, its list is
        // whole, or the chunk was not committed, which the verify reads deal with.
        if ((status_of(c) & VERIFY_FAIL_BITS) || !(c.ext_result & EXT_HDR_CUT) || (c.ext_result & EXT_UNCOMMITTED))
            continue;
        r->ccp_err_pg[i] = 1;
        const xt_u8 *h = pmp->bpage + (size_t)i * HDR_PAGE_BYTES;
        xt_u32 cnt = 0, off = 0, prev = 0;
        // Adds up the chunk lengths to find the end of the listed data. Three chunks of 2060 bytes
        // end at 6180, which is byte 2060 of the second unit.
        for (; cnt < HDR_MAX && tagged(rd64(h + 16 * cnt)); cnt++) {
            prev = off;
            off += chunk_bytes(rd64(h + 16 * cnt));
        }
        r->ccp_eff_off[i] = off;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "%s: Read header dump status %xh, ext %xh, stream %d, page %d header cnt %d offset %d, offset0 %d, b2n "
                "sz %d, eor %d\n",
                __func__, status_of(c), c.ext_result, r->stream, i, cnt, off, prev, full, 1);
    }
}

// Adds to the caller's counters and does not clear them. Only valid chunks before the first
// invalid one count as valid; those after it are returned as dropped, held at 255. For valid,
// valid, invalid, valid it adds 4 to cnt and 2 to vld_cnt, and returns 1.
xt_u8 get_header_cnt(pf_protection_mgr *pmp, const xt_u64 *buf, xt_u32 *cnt, xt_u32 *vld_cnt)
{
    // The list is bounded by the page's header area, whatever the media says.
    xt_u32 after = 0;
    bool invalid_seen = false;
    for (xt_u32 k = 0; k < HDR_MAX && tagged(buf[2 * k]); k++) {
        (*cnt)++;
        if (buf[2 * k + 1] > CHUNK_VALID_MAX) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Hit invalid ccp id %d valid ccp %d, lba %llxh\n", k, *vld_cnt,
                    (unsigned long long)(buf[2 * k + 1] & LBA_BITS));
            invalid_seen = true;
            // The walk goes on after an invalid chunk, because cnt has to cover the tagged headers
            // that follow it.
            continue;
        }
        if (invalid_seen)
            after++;
        else
            (*vld_cnt)++;
    }
    return (xt_u8)(after > 0xFF ? 0xFF : after);
}

// Counts the headers of a group and tells whether it is complete. header_num is stored for each
// page on the way, and copyback_data_verify plans its reads from it, so this has to run first.
xt_u8 b2n_is_full_hd(pf_protection_mgr *pmp, xt_u32 id, xt_u32 *hd_cnt, xt_u32 *vld_cnt)
{
    pf_rsvd_hd *r = &pmp->pf_rsvd_data[id];
    // From stream 3 up a full unit has one header for each good 4 KiB unit, for example 3 pages of
    // 16 units = 48. The chunks of streams 0 to 2 vary in number, so 0 is expected and such a
    // group counts as full.
    const xt_u32 expect = r->stream <= 2 ? 0 : good_units(pmp, r->bd_pl_mask) * pages_of(r);
    *hd_cnt = *vld_cnt = 0;
    for (xt_u32 p = 0; p < pages_of(r); p++) {
        xt_u64 words[2 * HDR_MAX];
        // The copy gives the 64-bit words their proper alignment. It takes 32 KiB of stack for a
        // page.
        memcpy(words, pmp->bpage + (size_t)p * HDR_PAGE_BYTES, sizeof words);
        xt_u32 t = 0, v = 0;
        const xt_u8 dropped = get_header_cnt(pmp, words, &t, &v);
        *hd_cnt += t;
        *vld_cnt += v;
        r->header_num[p] = t;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Copy back data id %d, stream %d, cb pba %llxh, scan pba %llxh, header0 %llxh, header1 %llxh, ccp num "
                "%d, valid ccp num %d, tot ccp %d, tot vld ccp %d, b2n sz %d, bd_pl_mask %xh\n",
                id, r->stream, (unsigned long long)r->pf_cb_hw_pba, (unsigned long long)r->pf_scan_hw_pba[p],
                (unsigned long long)words[0], (unsigned long long)words[1], t, v, *hd_cnt, *vld_cnt, expect,
                r->bd_pl_mask);
        if (dropped) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Dropped umcommitted ccp num %d\n", dropped);
    }
    return *hd_cnt >= expect ? 1 : 0;
}

// Plans one read for each of the last chunks of the group, where a power loss leaves uncommitted
// data, and issues them afterwards. The two steps are kept apart because the reads land in bpage,
// on top of the header lists the plan is made from.
void copyback_data_verify(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    memset(pmp->read_verify_ctx, 0, sizeof(pmp->read_verify_ctx));
    pmp->buf = pmp->bpage;
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u32 pages = pages_of(r);
    xt_u32 planned = 0;
    // The budget is handed out from the last page backwards. If it were 64 and both pages had 40
    // headers, the second page would get 40 checks and the first 24, leaving its first 16 headers
    // unchecked.
    for (xt_u32 j = pages; j-- > 0;) {
        const xt_u32 left = PF_VERIFY_READS - planned;
        r->header_ck_cnt[j] = r->header_num[j] < left ? r->header_num[j] : left;
        planned += r->header_ck_cnt[j];
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s check %d ccp read at %d b2n, check header  num%d\n", __func__,
                r->header_ck_cnt[j], j, r->header_num[j]);
    }
    const xt_u8 row = mask_row(pmp, r->bd_pl_mask);
    const xt_u64 plane8 = cf->nand_type == 5 && r->bd_pl_mask < 12 ? 8 : 0;
    xt_u32 n = 0;
    for (xt_u32 j = 0; j < pages; j++) {
        const xt_u8 *h = pmp->bpage + (size_t)j * HDR_PAGE_BYTES;
        const xt_u32 ck = r->header_ck_cnt[j];
        const xt_u32 skip = r->header_num[j] - ck;
        xt_u32 off = 0, k = 0;
        bool ok = true;
        // Headers outside the plan are still walked, because the position of a chunk is the sum of
        // the lengths before it. An untagged header here makes the position unknown, and the page
        // gets no reads.
        for (; k < skip; k++) {
            if (!tagged(rd64(h + 16 * k))) {
                ok = false;
                break;
            }
            off += chunk_bytes(rd64(h + 16 * k));
        }
        for (xt_u32 c = 0; ok && c < ck && n < PF_VERIFY_READS && k < HDR_MAX; c++, k++) {
            const xt_u64 w0 = rd64(h + 16 * k), w1 = rd64(h + 16 * k + 8);
            if (!tagged(w0)) break;
            // Splits the position into unit, half and rest. Offset 6500 is unit 1 at byte 2380,
            // which is half 1 at byte 320, so ccp_off becomes 80.
            const xt_u32 slot = off / RAW_UNIT, rest = off % RAW_UNIT;
            if (slot >= DATA_PAGE_UNITS) break;
            const xt_u32 half = rest >= HALF_UNIT ? 1 : 0;
            const xt_u32 pos = rest - HALF_UNIT * half;
            tpx_dir_io_ctx *v = &pmp->read_verify_ctx[n++];
            // slot counts good units, so it is translated to the physical unit before it goes into
            // the address.
            v->hw_pba = (r->pf_scan_hw_pba[j] & ~unit_bits(pmp)) | nth_good_unit(pmp, row, slot) | plane8;
            v->map.ep_idx = half;
            v->map.ccp_off = pos / 4;
            v->lp_bitmap = 1;
            v->cp = CP_CHECKPOINT;
            v->raid_mode = RAID_BYPASS_HWPBA_NORMAL;
            v->nlb_read = 1;
            // Number of half units the chunk touches from its first one. A chunk of 2000 bytes at
            // byte 2380 ends at 4380, giving (2380 + 2000 + 2059) / 2060 - 1 = 2.
            v->nxs = (xt_u8)((rest + chunk_bytes(w0) + HALF_UNIT - 1) / HALF_UNIT - half);
            v->bd_pl_mask = r->bd_pl_mask;
            v->comp_stream = r->stream < 3 ? 1 : 0;
            // The whole second header word is kept, so mark_garbage can compare its block address
            // with the header it finds in the raw data.
            v->lba = w1;
            v->share_pg = (xt_u8)j;
            v->st_idx = (xt_u8)k;
            off += chunk_bytes(w0);
        }
    }
    // A difference arises when a header lost its tag or a chunk lies past the page. The reads that
    // could be planned are still issued.
    if (n != planned)
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Read header data verification number mismatch exp %d:  read %d\n", planned, n);
    for (xt_u32 i = 0; i < n; i++) {
        tpx_dir_io_ctx *v = &pmp->read_verify_ctx[i];
        v->host_addr = pmp->bpage + (size_t)i * UNIT_BYTES;
        const xt_u32 id = issue_hw_read(pmp, i, v->host_addr, v->hw_pba, 1, RAID_BYPASS_HWPBA_NORMAL, v,
                                        cf->nand_type == 3 ? 1 : 0);
        rvn_log(dev(pmp), RVN_PF, PL_LOG,
                "verify data from backup %d pba: cmd idx %d, HW pba %llxh, bd_pl_mask %d, data add %p\n",
                pmp->pf_copyback_curr, id, (unsigned long long)v->hw_pba, v->bd_pl_mask, v->host_addr);
    }
    // Ends the list for the verify state. Without it that state would run on into contexts left
    // over from earlier reads.
    if (n < PF_VERIFY_READS) pmp->cmpl_ctx[n].cmd_id = NOT_READ;
}

// Reads the saved unit itself in one of two forms: as raw units into bpage for the write back, or,
// for a partial system unit, as plain 4 KiB units into its own buffer for loading.
void pf_cb_data_read(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    pmp->buf = pmp->bpage;
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const blk_geom *g = &B(pmp)->geo;
    const xt_u8 skip = mask_row(pmp, r->bd_pl_mask);
    const xt_u32 per_plane = g->number_of_4k_per_plane ? g->number_of_4k_per_plane : 1;
    const xt_u32 units = read_page_units(pmp);
    const bool mpage = r->stream == RVN_SYS_STREAM && r->part_mpage;
    xt_u8 *buf = mpage ? static_cast<xt_u8 *>(pmp->pf_mapge_buf) : pmp->bpage;
    const xt_u32 pages = mpage ? 1 : pages_of(r);
    const xt_u32 step = mpage ? MPAGE_UNIT_STEP : DATA_UNIT_STEP;
    const xt_u32 mode = mpage ? RAID_BYPASS_HWPBA : RAID_RAW_HWPBA;
    xt_u32 read = 0;
    for (xt_u32 j = 0; j < pages; j++) {
        for (xt_u32 k = 0; k < units; k++) {
            // The context index follows the physical unit, with a full page of contexts for each
            // page. bt_pf_data_read_err_check walks the same layout.
            rvn_cmpl_ctx *c = &pmp->cmpl_ctx[j * cf->page_data_unit + k];
            // A partial unit is read only as far as its usable headers go. The other contexts are
            // marked, so their old status is not taken for a result.
            if (mpage && read >= r->header_cnt) {
                memset(c, 0, sizeof(*c));
                c->cmd_id = NOT_READ;
                continue;
            }
            if (skip & (1u << (k / per_plane))) {
                memset(c, 0, sizeof(*c));
                c->cmd_id = NOT_READ;
                // In the raw form a bad-plane unit leaves an empty slot, as read_unit expects. In
                // the partial form the good units lie one after the other without gaps.
                if (!mpage) buf += step;
                continue;
            }
            const xt_u64 hw = r->pf_scan_hw_pba[j] + k;
            const xt_u32 id = issue_hw_read(pmp, j * cf->page_data_unit + k, buf, hw, 1, mode, nullptr,
                                            r->stream == RVN_SYS_STREAM ? 1 : 0);
            rvn_log(dev(pmp), RVN_PF, PL_LOG, "read data back i %d, ind %d, hwpba %llxh, buff %p\n", k, id,
                    (unsigned long long)hw, (void *)buf);
            buf += step;
            read++;
        }
    }
    if (mpage)
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "load partial mpage data: idx %d, HW pba %llxh, bad_pl %xh, cnt %d, rd mmode %d, addr %p\n",
                pmp->pf_copyback_curr, (unsigned long long)r->pf_scan_hw_pba[0], r->bd_pl_mask, r->header_cnt, mode,
                pmp->pf_mapge_buf);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "Read data back idx %d, stream %d: tlc %d mode %xh, partial mpage %d from backup pba HW pba %llxh, bs_pl_mask "
            "%xh, rd sz %d, add %p, s_sz %d, t_sz %d\n",
            pmp->pf_copyback_curr, r->stream, pages - 1, mode, r->part_mpage, (unsigned long long)r->pf_scan_hw_pba[0],
            r->bd_pl_mask, read, mpage ? pmp->pf_mapge_buf : (void *)pmp->bpage, step, read * step);
}

// Writes a stop mark into the raw data behind the last listed chunk of the pages check_ccp_error
// noted. It has to follow the data reads, which fill the buffer it changes.
void dump_ccp_header(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    if (!r->ccp_err_flag || (r->stream != 1 && r->stream != 2) || parity_unit(r)) return;
    const xt_u8 row = (xt_u8)(r->bd_pl_mask & 0xF);
    for (xt_u32 i = 0; i < pages_of(r); i++) {
        if (!r->ccp_err_pg[i]) continue;
        const xt_u32 slot = r->ccp_eff_off[i] / RAW_UNIT, rest = r->ccp_eff_off[i] % RAW_UNIT;
        // An offset of 16 units or more means that the page is filled to its end and has no room
        // for a mark.
        if (slot >= DATA_PAGE_UNITS) continue;
        const xt_u32 p = nth_good_unit(pmp, row, slot);
        if (p >= DATA_PAGE_UNITS) continue;
        xt_u8 *h = read_unit(pmp, i, p) + (rest & ~3u);
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "%s: 0 cpy idx %d, page %d, bd_pl_mask %xh, header_off %d, pba off %d, ccp_off %d, header0 %llxh, "
                "header1 %llxh, header2 %llxh, header %p, bpage %p\n",
                __func__, pmp->pf_copyback_curr, i, r->bd_pl_mask, rest, p, rest / 4, (unsigned long long)rd64(h),
                (unsigned long long)rd64(h + 8), (unsigned long long)rd64(h + 16), (void *)h, (void *)pmp->bpage);
        // A walk of the unit's chunk headers stops at the mark: neither form
        // carries the chunk tag.
        const xt_u32 room = RAW_UNIT - (rest & ~3u);
        // The form depends on the room left in the unit. At the start of a unit three words are
        // written; elsewhere one word and three zero words if their 32 bytes fit; otherwise the
        // single word. At byte 4100 there are 20 bytes left, which selects the last form.
        if (rest == 0) {
            for (xt_u32 w = 0; w < 3; w++) wr64(h + 8 * w, 0x4857464C55504144ull);
        } else if (room >= 32) {
            wr64(h, 0x0000000055504144ull);
            for (xt_u32 w = 1; w < 4; w++) wr64(h + 8 * w, 0);
        } else {
            wr64(h, 0x0000000055504144ull);
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "%s: 1 cpy idx %d, bd_pl_mask %xh, header_off %d, pba off %d, ccp_off %d, header0 %llxh, header1 %llxh, "
                "header2 %llxh, header3 %llxh\n",
                __func__, pmp->pf_copyback_curr, r->bd_pl_mask, rest, p, rest / 4, (unsigned long long)rd64(h),
                (unsigned long long)rd64(h + 8), (unsigned long long)rd64(h + 16), (unsigned long long)rd64(h + 24));
    }
}

// ---------------------------------------------------------------------------
// States 22 to 30: one saved group at a time
// ---------------------------------------------------------------------------

void bt_pf_parse_data_header(pf_protection_mgr *pmp)
{
    header_data_read(pmp);
    go(pmp, BT_PF_PARSE_DATA_HEADER_ERR_CHECK);
}

void bt_pf_parse_data_header_err_check(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    go(pmp, BT_PF_PARSE_DATA_MID);
    // Works on the header lists and on their contexts, so it has to run before the verify reads
    // reuse both.
    check_ccp_error(pmp);
}

namespace {

void classify_parity(pf_protection_mgr *pmp, pf_rsvd_hd *r, xt_u64 h0, xt_u64 h1, xt_u8 s)
{
    // On type 5 bit 3 is the plane half that group_type5 puts into the home address, so just the
    // lower three bits can mark open parity there.
    const xt_u64 low = C(pmp)->cf.nand_type == 5 ? 7 : 15;
    const xt_u64 cb = r->pf_cb_hw_pba;
    if (cb == OPEN_PARITY_A || cb == OPEN_PARITY_B || (cb & low)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Discard open parity data id %d, cb pba %llxh, header0 %llxh, header 1 %llxh, header sign %llxh, stream "
                "%d, parity flag %d, flush flag %d\n",
                pmp->pf_copyback_curr, (unsigned long long)cb, (unsigned long long)h0, (unsigned long long)h1,
                (unsigned long long)r->pf_hd_sig[0], s, r->abort_raid_cmd[0], r->abort_flush[0]);
        r->is_invalid = 1;
    } else if (s == RVN_SYS_STREAM || is_mlog(s)) {
        // Closed parity of the system and map-log streams is kept only when its flush was not
        // aborted.
        r->is_invalid = r->abort_flush[0] ? 1 : 0;
    } else {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Copy back closed parity data id %d, cb pba %llxh, header0 %llxh, header 1 %llxh, header sign %llxh, "
                "stream %d, parity flag %d, flush flag %d\n",
                pmp->pf_copyback_curr, (unsigned long long)cb, (unsigned long long)h0, (unsigned long long)h1,
                (unsigned long long)r->pf_hd_sig[0], s, r->abort_raid_cmd[0], r->abort_flush[0]);
        r->is_invalid = 0;
    }
}

void classify_data(pf_protection_mgr *pmp, pf_rsvd_hd *r, xt_u64 h0, xt_u64 h1, xt_u8 s, xt_u32 status)
{
    const xt_u32 e = pmp->pf_copyback_curr;
    xt_u32 hd = 0, vld = 0;
    // Also fills header_num for the group, and the counts in hd and vld that the decisions below
    // are based on.
    const bool full = b2n_is_full_hd(pmp, e, &hd, &vld) & 1;
    if (!hd) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "B2n starting with padding data id %d, cb pba %llxh, header0 %llxh, header 1 %llxh, header sign %llxh, "
                "stream %d, parity flag %d, flush flag %d\n",
                e, (unsigned long long)r->pf_cb_hw_pba, (unsigned long long)h0, (unsigned long long)h1,
                (unsigned long long)r->pf_hd_sig[0], s, r->abort_raid_cmd[0], r->abort_flush[0]);
    } else if (s != r->stream) {
        // The map's stream holds: a header can carry a padding kind.
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "Copy data unconsistent:id %d, pmp->pf_rsvd_data[id].stream %xh , stream %xh copy_pba %llxh， read status "
                "%xh, ext %xh\n",
                e, r->stream, s, (unsigned long long)r->pf_cb_hw_pba, status, pmp->cmpl_ctx[0].ext_result);
    }
    r->is_invalid = 0;
    // These streams are either complete or not written back. The data streams pass this block
    // untouched, since their units may end in padding.
    if (r->stream == RVN_SYS_STREAM || is_mlog(r->stream)) {
        r->header_cnt = hd;
        if (!full) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "uncompleted data id %d, stream %d, cb pba %llxh, header0 %llxh, header 1 %llxh, header sign %llxh, "
                    "stream %ddata sz %d, bd_pl_mask %d\n",
                    e, r->stream, (unsigned long long)r->pf_cb_hw_pba, (unsigned long long)h0, (unsigned long long)h1,
                    (unsigned long long)r->pf_hd_sig[0], s, hd, r->bd_pl_mask);
            // An incomplete system unit still holds map pages found nowhere else. If it has at
            // least one valid leading header it is loaded from the backup and not discarded.
            if (r->stream == RVN_SYS_STREAM && vld) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "Reload mpage data: cnt %d\n", vld);
                r->part_mpage = 1;
                pmp->pf_mpage_cnt = (xt_u8)(vld > 0xFF ? 0xFF : vld);
            } else {
                r->is_invalid = 1;
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "Discard data copyback idx %d stream %d\n", e, r->stream);
            }
        }
    }
    if (!r->is_invalid)
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "===>Copy back data: id %d, stream %d cb pba %llxh, shared pg %d, Rsvd pba0 %llxh, Rsvd pba1 %llxh, tot "
                "ccp num %d vld num %d\n",
                e, r->stream, (unsigned long long)r->pf_cb_hw_pba, r->share_page, (unsigned long long)r->pf_scan_hw_pba[0],
                (unsigned long long)r->pf_scan_hw_pba[1], hd, vld);
}

}  // namespace

// Decides what becomes of the group from its header reads: discard it, go straight to the check of
// its home, or verify its last chunks first.
void bt_pf_parse_data_mid(pf_protection_mgr *pmp)
{
    const xt_u32 e = pmp->pf_copyback_curr;
    pf_rsvd_hd *r = cur(pmp);
    r->copybk_done = 0;
    pmp->buf = pmp->bpage;
    // Every page of the unit counts: a page that cannot be read is never
    // written back from what the read left in the buffer.
    xt_u32 status = 0;
    // The status bits of the pages are merged, so one bad page is enough to fail the unit; it can
    // only be programmed as a whole.
    for (xt_u32 p = 0; p < pages_of(r); p++) status |= status_of(pmp->cmpl_ctx[p]);
    if (status & RD_UNUSABLE_BITS) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Wn!!! discard all eor data id %d, cb pba %llxh, status %xh share pg %d\n", e,
                (unsigned long long)r->pf_cb_hw_pba, status, r->share_page);
        r->is_invalid = 1;
        data_loss_read(pmp);
    } else {
        const xt_u64 h0 = rd64(pmp->bpage), h1 = rd64(pmp->bpage + 8);
        const xt_u8 s = hdr_stream(h1);
        r->pf_hd_sig[0] = h0 & TAG_MASK;
        if (parity_unit(r))
            classify_parity(pmp, r, h0, h1, s);
        else
            classify_data(pmp, r, h0, h1, s, status);
    }
    // Verification walks the chunk headers, so it is left out for parity, for map-log units and
    // for groups already given up. The other streams, the system stream included, go through it.
    if (r->is_invalid || is_mlog(r->stream) || parity_unit(r)) {
        pmp->fid[0] = 0xFFFFFFFF;
        go(pmp, BT_PF_PROG_CHECK);
        return;
    }
    go(pmp, BT_PF_CPBACK_DATA_CHECK);
}

void bt_pf_cpback_data_check(pf_protection_mgr *pmp)
{
    go(pmp, BT_PF_CPBACK_DATA_VERIFY);
    copyback_data_verify(pmp);
}

void bt_pf_cpback_data_verify(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    pf_rsvd_hd *r = cur(pmp);
    xt_u32 cnt = 0, checked = 0;
    xt_32 first = -1;
    // The loop ends at the first context marked as not read, which copyback_data_verify places
    // behind its last read.
    for (xt_u32 i = 0; i < PF_VERIFY_READS && was_read(pmp->cmpl_ctx[i]); i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        tpx_dir_io_ctx *v = &pmp->read_verify_ctx[i];
        checked++;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "++++++++verify data pf read i %d cmpl %xh, ext %xh, read pba %llxh \n", i,
                status_of(c), c.ext_result, (unsigned long long)v->hw_pba);
        // A read that failed says nothing about whether its chunk was committed. It is counted as
        // checked but not as garbage, and the later reads of the full unit decide about the data.
        if (refused(c) || (status_of(c) & VERIFY_FAIL_BITS)) continue;
        // Uncommitted shows in two ways: a CRC error without any extended result, or the extended
        // bit itself. err_flag marks the chunk for mark_garbage.
        if (((status_of(c) & RD_CRC_BIT) && c.ext_result == 0) || (c.ext_result & EXT_UNCOMMITTED)) {
            v->err_flag = 1;
            cnt++;
            if (first < 0) first = (xt_32)i;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "++++++++discard pf read i %d cmpl %xh, ext %xh, lba %llxh \n", i,
                    status_of(c), c.ext_result, (unsigned long long)(v->lba & LBA_BITS));
        }
    }
    go(pmp, BT_PF_PROG_CHECK);
    if (first < 0) return;
    const tpx_dir_io_ctx *v0 = &pmp->read_verify_ctx[first];
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "+++++++stream %d :discard garbage data padding pba %llxh,epidx %d offset %d\n",
            r->stream, (unsigned long long)v0->hw_pba, (int)v0->map.ep_idx, (int)v0->map.ccp_off * 4);
    // The last number counts committed chunks behind the first bad one: 10 checked, the first bad
    // at 6 and 3 bad leaves 10 - 3 - 6 = 1.
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "pf unstable data start from i %d, cnt %d, total checked %d, corr hole %d\n", first,
            cnt, checked, (int)checked - (int)cnt - first);
    // System data is cut at the first uncommitted unit, since map pages behind it cannot be relied
    // on. With nothing in front of it the whole group is given up.
    if (r->stream == RVN_SYS_STREAM) {
        r->header_cnt = (xt_u32)first;
        if (first == 0) r->is_invalid = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "mpage loss: scan whole sblock\n");
    } else {
        // Other streams keep their unit. The bad chunks are turned into garbage once the raw data
        // is in the buffer, starting from this index.
        r->verify_err = 1;
        r->verify_err_idx = (xt_u8)first;
    }
}

// The unit's home cannot be read back: the unit cannot go home and is lost.
static void home_lost(pf_protection_mgr *pmp, pf_rsvd_hd *r)
{
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Data copyback target cannot be read: idx %d at pba %llxh, cmd status %xh\n",
            pmp->pf_copyback_curr, (unsigned long long)r->pf_cb_hw_pba, status_of(pmp->cmpl_ctx[0]));
    // The completion state steps on to the next group, so the loss of one unit does not hold up
    // the others.
    r->copybk_done = 0;
    data_loss_read(pmp);
    go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
}

// Address read to see whether the unit's home is still erased: its first good
// unit.
static xt_u64 home_probe(pf_protection_mgr *pmp, const pf_rsvd_hd *r)
{
    // Unit 0 may lie on a bad plane and would say nothing about the page. With plane 0 bad and
    // four units to a plane, the probe reads unit 4.
    return (r->pf_cb_hw_pba & ~unit_bits(pmp)) | nth_good_unit(pmp, mask_row(pmp, r->bd_pl_mask), 0);
}

// Reads one unit at the home address to learn whether the page is still free. NAND cannot be
// programmed twice without an erase, so the write back depends on this answer.
void bt_pf_prog_check(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    if (r->is_invalid) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Skip data copyback: idx %d at pba %llxh\n", pmp->pf_copyback_curr,
                (unsigned long long)r->pf_cb_hw_pba);
        r->copybk_done = 0;
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    const xt_u64 hw = home_probe(pmp, r);
    // The probe may overwrite the start of bpage, because the raw data of the unit is read only
    // after its result is known.
    issue_hw_read(pmp, 0, pmp->bpage, hw, 1, RAID_BYPASS_HWPBA, nullptr, r->stream == RVN_SYS_STREAM ? 1 : 0);
    // A home the card cannot read at all (a damaged map names no place on
    // it) can take nothing back: the saved unit is lost.
    if (pmp->cmpl_ctx[0].cmd_id == RD_DIRECT_REFUSED) {
        home_lost(pmp, r);
        return;
    }
    // A read the queue did not take says nothing about the page: asked again
    // on the next pass.
    if (refused(pmp->cmpl_ctx[0])) return;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Issue read to verify erase page before data copyback: idx %d at pba %llxh, stream %d\n",
            pmp->pf_copyback_curr, (unsigned long long)hw, r->stream);
    go(pmp, BT_PF_DATA_READ);
}

// Whether the checkpoint this start loaded ends the unit's superblock at
// the unit's home page or before it: what is programmed there came after
// that checkpoint, from the start that took the unit and was cut before it
// erased the backup (that start's checkpoint precedes its block FTL's
// writes). A backup kept after a start that went on (its erase skipped for
// data loss) has checkpoints past the home once the drive ran.
static bool home_past_checkpoint(pf_protection_mgr *pmp, const pf_rsvd_hd *r)
{
    block_ctrl *bcp = B(pmp);
    // The append point is a software address, so the home has to be translated before the two can
    // be compared.
    const xt_u64 home = hw2sw_pba(bcp, r->pf_cb_hw_pba);
    const xt_u32 sb = addr_sblock(&bcp->geo, home);
    if (sb >= bcp->geo.cf->num_blk) return false;
    const xt_u64 ap = get_append_point(bcp, (xt_u16)sb, 0);
    // Drops the bits below the die field, so that the comparison does not depend on which unit of
    // the page either address names.
    const xt_u64 page = ~((1ull << C(pmp)->cf.sw_off_ch) - 1);
    // The superblock is compared as well: an append point that has moved to another block is no
    // evidence about this one.
    return addr_sblock(&bcp->geo, ap) == sb && (ap & page) <= (home & page);
}

// Acts on the probe. An erased home lets the data be read for the write back; otherwise the unit
// is loaded, given up as lost, or taken as already home, in that order of tests.
void bt_pf_data_read(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    pf_rsvd_hd *r = cur(pmp);
    const rvn_cmpl_ctx &c = pmp->cmpl_ctx[0];
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "test erase page at orig HW pba %llxh, ind %d status %xh\n",
            (unsigned long long)c.pba, pmp->pf_copyback_curr, status_of(c));
    if (erased(c)) {
        pf_cb_data_read(pmp);
        go(pmp, BT_PF_DATA_READ_ERR_CHECK);
        return;
    }
    // A partial system-stream unit never goes home: the card saved it
    // because it was not programmed, and only the block FTL writes its map
    // pages again, before this backup is erased. Its home is the open system
    // block's append point, so a start cut before that erase may have
    // programmed the home with its own system pages or padding (or been cut
    // while it did): the unit is in the backup alone and is loaded all the
    // same, as long as the checkpoint still ends the block at the home.
    if (r->part_mpage && home_past_checkpoint(pmp, r)) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "partial mpage home is not erased: idx %d at pba %llxh, cmd status %xh, loaded from the backup\n",
                pmp->pf_copyback_curr, (unsigned long long)r->pf_cb_hw_pba, status_of(c));
        pf_cb_data_read(pmp);
        go(pmp, BT_PF_DATA_READ_ERR_CHECK);
        return;
    }
    // Programmed before the loss, or cut while it was programmed: never
    // written over. A page that does not read back lost the unit the backup
    // holds.
    if (status_of(c) & RD_FAIL_BITS) {
        home_lost(pmp, r);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Data copyback was already done: idx %d at pba %llxh, cmd status %xh\n",
            pmp->pf_copyback_curr, (unsigned long long)r->pf_cb_hw_pba, status_of(c));
    r->copybk_done = r->part_mpage ? 0 : 1;
    // A partial system unit left here is not loaded: the block FTL is
    // offered none.
    if (r->part_mpage) pmp->pf_mpage_cnt = 0;
    go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
}

namespace {

// Turns the uncommitted chunks of the read data into garbage: their headers
// keep their place in the chunk stream but name no block.
void mark_garbage(pf_protection_mgr *pmp, pf_rsvd_hd *r)
{
    // Starts from the first uncommitted chunk the verify state found. Its context still gives
    // page, unit and offset, although the buffer has been filled again since.
    const tpx_dir_io_ctx *v0 = &pmp->read_verify_ctx[r->verify_err_idx];
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "modify header of garbage data, id %d, share page %d, read pba %llxh, copy back HWpba %llxh, ep %dhead off "
            "%d\n",
            pmp->pf_copyback_curr, v0->share_pg, (unsigned long long)v0->hw_pba, (unsigned long long)r->pf_cb_hw_pba,
            (int)v0->map.ep_idx, (int)v0->map.ccp_off);
    const xt_u8 row = mask_row(pmp, r->bd_pl_mask);
    const xt_u32 phys0 = (xt_u32)(v0->hw_pba & (DATA_PAGE_UNITS - 1));
    const xt_u32 u0 = good_index_of(pmp, row, phys0);
    // Without a place among the good units the start of the walk is unknown, and the data is left
    // as it was read.
    if (u0 == NO_UNIT) return;
    // Byte offset in its page of the header a verify read checked.
    const auto header_at = [&](const tpx_dir_io_ctx &v) {
        // Puts together again what copyback_data_verify took apart: unit 1, half 1 and ccp_off 80
        // give 4120 + 2060 + 320 = 6500.
        return good_index_of(pmp, row, (xt_u32)(v.hw_pba & (DATA_PAGE_UNITS - 1))) * RAW_UNIT +
               v.map.ep_idx * HALF_UNIT + v.map.ccp_off * 4;
    };
    const tpx_dir_io_ctx *vr = pmp->read_verify_ctx;
    xt_u32 handled = 0, ck = 0, next = r->verify_err_idx;
    for (xt_u32 p = v0->share_pg; p < pages_of(r); p++) {
        // The first page is entered at the bad chunk itself; the pages after it are walked from
        // their start.
        xt_u32 o = p == v0->share_pg ? u0 * RAW_UNIT + v0->map.ep_idx * HALF_UNIT + v0->map.ccp_off * 4 : 0;
        xt_u32 st = 0;
        while (o <= HDR_PAGE_END) {
            const xt_u32 slot = o / RAW_UNIT;
            const xt_u32 phys = nth_good_unit(pmp, row, slot);
            if (phys >= DATA_PAGE_UNITS) break;
            xt_u8 *h = read_unit(pmp, p, phys) + ((o % RAW_UNIT) & ~3u);
            const xt_u64 w0 = rd64(h);
            xt_u64 w1 = rd64(h + 8);
            // An untagged word ends the chunks of this page, and the walk goes on with the next
            // page.
            if (!tagged(w0)) break;
            ck++;
            st++;
            // Reads of headers already passed are done with, whether their
            // chunk was committed or not: a committed chunk between two
            // uncommitted ones must not hold the walk on its read.
            while (next < PF_VERIFY_READS &&
                   (vr[next].share_pg < p || (vr[next].share_pg == p && header_at(vr[next]) < o)))
                next++;
            const bool checked = next < PF_VERIFY_READS && vr[next].share_pg == p && header_at(vr[next]) == o;
            // Position, error flag and block address must all agree before a header is changed, so
            // a committed chunk keeps its address.
            if (checked && vr[next].err_flag && (w1 & LBA_BITS) == (vr[next].lba & LBA_BITS)) {
                const xt_u8 hs = (xt_u8)((w1 >> 50) & 7);
                if (hs != r->stream)
                    rvn_log(dev(pmp), RVN_PF, PL_ACT,
                            "header stream %d actual stream %d inconsistent. Replace with actual stream\n", hs, r->stream);
                // Sets all address bits, puts in the stream the map named and sets bits 62 and 63,
                // which get_header_cnt treats as invalid. The first word with tag and length
                // stays, so a later walk still finds the next chunk.
                w1 = (w1 & ~(LBA_BITS | STREAM_BITS)) | LBA_BITS | ((xt_u64)r->stream << 50) | GARBAGE_BITS;
                wr64(h + 8, w1);
                handled++;
                // Only addresses and header words are logged: the unit holds
                // host data.
                rvn_log(dev(pmp), RVN_PF, PL_ACT,
                        "modify header of garbage data, b2n page %d, head0 %llxh, head1 %llxh, offset %d, pba_off %d, "
                        "ccp off %d, cnt %d, err idx %d, lba %llxh\n",
                        p, (unsigned long long)w0, (unsigned long long)w1, o, slot, (o % RAW_UNIT) / 4, handled, next,
                        (unsigned long long)(vr[next].lba & LBA_BITS));
            }
            // Moves on to the next verify read whether or not the header was changed, as this
            // position has been dealt with.
            if (checked) next++;
            const xt_u32 d = chunk_bytes(w0);
            // A header too short to hold itself would never move the walk on.
            if (d < 16) break;
            o += d;
            rvn_log(dev(pmp), RVN_PF, PL_LOG, "new header0 %llxh, header1 %llxh, sz %d, addr %p, header offset %xh\n",
                    (unsigned long long)w0, (unsigned long long)w1, d, (void *)h, o);
        }
        if (o > HDR_PAGE_END)
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "b2n end: share page id %d, checked header %d, st header %d, total %d\n", p,
                    ck, st, handled);
    }
    // Nothing was changed although a bad chunk was known. This is logged, and the write back still
    // goes on.
    if (!handled)
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "++++++++verify miss header,id %d read pba %llxh, copy back HWpba %llxh, ep %d, head off %d\n",
                pmp->pf_copyback_curr, (unsigned long long)v0->hw_pba, (unsigned long long)r->pf_cb_hw_pba,
                (int)v0->map.ep_idx, (int)v0->map.ccp_off);
}

}  // namespace

void bt_pf_data_read_err_check(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    pf_rsvd_hd *r = cur(pmp);
    // A saved unit that cannot be read whole is not written back from what
    // the reads left in the buffer.
    const xt_u32 n = pages_of(r) * C(pmp)->cf.page_data_unit;
    for (xt_u32 i = 0; i < n && i < PF_CMPL_CTX_NUM && !r->part_mpage; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c) || !(refused(c) || (status_of(c) & RD_UNUSABLE_BITS))) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Wn!!! discard all eor data id %d, cb pba %llxh, status %xh share pg %d\n",
                pmp->pf_copyback_curr, (unsigned long long)r->pf_cb_hw_pba, status_of(c), r->share_page);
        // One unreadable unit gives up the whole group, and the start goes on with the next one.
        r->is_invalid = 1;
        r->copybk_done = 0;
        data_loss_read(pmp);
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    // Both changes are made to the raw images in bpage, so they belong between the last read and
    // the submit in the next state.
    if (r->verify_err) mark_garbage(pmp, r);
    dump_ccp_header(pmp);
    go(pmp, BT_PF_VERIFY_DATA_COPYBACK);
}

// Last step for a group: sends the images in bpage to their home as one write, or, for a partial
// system unit, just notes where the loaded map pages belong.
void bt_pf_verify_data_copyback(pf_protection_mgr *pmp)
{
    pf_rsvd_hd *r = cur(pmp);
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    if (r->part_mpage) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "partial mapge data load only: idx %d at pba %llxh, cnt(4k) %d\n",
                pmp->pf_copyback_curr, (unsigned long long)r->pf_cb_hw_pba, r->header_cnt);
        r->copybk_done = 0;
        // The saved home is kept as a software address for the loaded pages, which stay in
        // pf_mapge_buf.
        pmp->pf_mpage_sw_pba = hw2sw_pba(B(pmp), r->pf_cb_hw_pba);
        // A home on page 0 means that the unit was the first of its superblock, so the number of
        // that superblock is kept.
        if (page_of_hw(pmp, r->pf_cb_hw_pba) == 0) {
            pmp->preserved_sysband =
                get_sw_sblock(B(pmp), (xt_u32)((r->pf_cb_hw_pba >> cf->hw_off_blk) & cf->hw_mask_blk));
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "partial mpage: reserved_sysband %d\n", pmp->preserved_sysband);
        }
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    dir_io_ctx w{};
    // The address is a physical one, and hw_pba_flag says so. The group's mask goes along with it,
    // since the images in the buffer have gaps at the bad planes.
    w.pba = r->pf_cb_hw_pba;
    w.hw_pba_flag = 1;
    w.bd_pl_mask = r->bd_pl_mask;
    w.stream = r->stream;
    w.slc = r->stream == RVN_SYS_STREAM ? 1 : 0;
    w.parity_mode = RAID_PAGEINOUT;
    // The unit images stay in bpage until state 31 has seen every write complete.
    w.host_add = reinterpret_cast<xt_u32 *>(pmp->bpage);
    w.callback = direct_wr_cmpl_cb;
    w.context = C(pmp);
    // Tells that the write was accepted, not that it finished. The completion state waits for the
    // end of the write.
    r->copybk_done = pf_pagein_submit(pmp, &w) ? 1 : 0;
    go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
}

namespace {

// Open queue of a slot's stream: the data streams' blocks wait in the queue
// of their map-log stream.
xt_u16 open_queue_of(const qlm_active_blk *a) { return (xt_u16)(a->stream <= 2 ? a->stream + 3 : a->stream); }

// After an orderly stop that left the backup area empty, the slots the
// checkpoint saved are exact: their append points are taken from the
// superblock records instead of scanning the open blocks, an open block with
// nothing written is let go, and each active slot goes back to its open
// queue. The backup superblock is not erased on this path.
void gsd_fast_path(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = C(pmp);
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    qlm_blk_fifo *f = &bm->blk_fifo;
    const xt_u32 num_blk = bcp->geo.cf->num_blk;
    bcp->free_erase_die = 0;
    bcp->sblock1_free_erase_die = 0;
    if (ccp->map_mgr) get_free_sblock_num(ccp->map_mgr);
    auto empty_queue = [&](xt_u16 q) {
        // Stops on an empty count or when the pop yields nothing, so a count that does not fit the
        // queue cannot keep the loop running.
        while (f->blk_que[q].cnt && blk_que_pop(f, q) != BLK_FIFO_NONE) {
        }
    };
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *a = &f->blk_list[i];
        // Slots without a block of the card, or with a stream outside the range of the open
        // queues, are left alone. The test also guards the table accesses below.
        if (a->blk_id >= num_blk || a->stream >= PENDING_IDX_FIFO) continue;
        const xt_u16 q = open_queue_of(a);
        if (a->status == BS_ACTIVE_BLOCK || a->status == BS_OPEN_BLOCK || a->status == BS_DATA_LOSS_BLOCK) {
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
            a->append_PBA = get_append_point(bcp, a->blk_id, 0);
            // An append point still at the first valid address means that nothing was written. The
            // block is released and its queue emptied, so the second loop does not find an entry
            // for it there.
            if (a->append_PBA == get_first_valid_pba_sblock(bcp, a->blk_id)) {
                rvn_log(dev(pmp), RVN_PF, PL_ACT, "GSD empty block %d, stream %d, ll_cnt %d \n", a->blk_id, a->stream,
                        f->blk_que[q].cnt);
                empty_queue(q);
                bm->blockTable[a->blk_id].erased_by_se = 0x5A;
                a->status = BS_DEALLOCATED_BLOCK;
            } else {
                pf_block_table_update(pmp, a);
            }
        }
        if (a->stream == RVN_SYS_STREAM &&
            (a->status == BS_ACTIVE_BLOCK || a->status == BS_OPEN_BLOCK || a->status == BS_SEALED_BLOCK)) {
            // For the system stream a sealed block is looked at as well. If the append point still
            // lies inside the block there is room left, and the slot becomes active again.
            a->append_PBA = get_append_point(bcp, a->blk_id, 0);
            if (addr_sblock(&bcp->geo, a->append_PBA) == a->blk_id) a->status = BS_ACTIVE_BLOCK;
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
            pf_block_table_update(pmp, a);
        }
        // The slot says sealed while the block table says active. The append point is taken again
        // from the records and both are brought into line through pf_block_table_update.
        if (a->stream <= 5 && a->status == BS_SEALED_BLOCK &&
            bm->blockTable[a->blk_id].status == BS_ACTIVE_BLOCK) {
            qlm_atomic_set(&a->bf2nand_outstanding, 0);
            a->append_PBA = get_append_point(bcp, a->blk_id, 0);
            pf_block_table_update(pmp, a);
        }
    }
    // A second loop, because the first one may still change a slot's status or empty a queue.
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *a = &f->blk_list[i];
        if (a->status != BS_ACTIVE_BLOCK || a->stream >= PENDING_IDX_FIFO) continue;
        const xt_u16 q = open_queue_of(a);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "GSD active_block %d, stream %d, qid %d, ll_cnt %d\n", a->blk_id, a->stream,
                q, f->blk_que[q].cnt);
        // A slot is put only on an empty queue. Streams 0 to 2 share the queues of streams 3 to 5,
        // for example stream 1 that of stream 4, so the lower slot number is placed first.
        if (f->blk_que[q].cnt) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "GSD push  block %d, stream %d, to blk_fifo\n", a->blk_id, a->stream);
        blk_que_append(f, q, (xt_u16)i);
    }
    bcp->free_erase_die = 0;
    bcp->sblock1_free_erase_die = 0;
    quit_pf_recover_mode(pmp);
    // Marks the whole start as finished; the states that would scan open blocks are not entered on
    // this path.
    pmp->bt_status = BT_DONE;
    go(pmp, BT_PF_DONE);
}

}  // namespace

// ---------------------------------------------------------------------------
// State 31: end of the copy back
// ---------------------------------------------------------------------------

void bt_pf_data_copyback_completion(pf_protection_mgr *pmp)
{
    // The images of the last write are still in bpage, and the next group's header reads would
    // overwrite them, so nothing moves on before the write is finished.
    if (!direct_write_finished(C(pmp)->flash_mgr)) return;
    // The test leaves an empty list alone, where both values are equal. Otherwise the step happens
    // once for each group, whether it was written, skipped or lost.
    if (pmp->pf_copyback_curr < pmp->pf_copyback_cnt) pmp->pf_copyback_curr++;
    if (pmp->pf_copyback_curr < pmp->pf_copyback_cnt) {
        // With a crash point set, this runs between two groups and not after the last one, where
        // part of the units is home and part is still in the backup alone.
        if (C(pmp)->pf_crash_point) trigger_rvn_crash_pf(C(pmp), CRASH_PF_RSVD_COPYBACK);
        go(pmp, BT_PF_PARSE_DATA_HEADER);
        return;
    }
    pmp->buf = pmp->bpage;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Copyback write are done, total num %d\n", pmp->pf_copyback_cnt);
    // Runs on both ways out, also when the fast path is taken and the state it returns is not
    // used.
    const xt_u32 next = pf_log_screen_prepare(pmp);
    const xt_u8 t = C(pmp)->cf.nand_type;
    // The flag was set by the parse state when it found the backup area empty after an orderly
    // stop. Other NAND types go on with the normal sequence even then.
    if ((t == 2 || t == 3 || t == 5) && pmp->gsd_skip_scan) {
        gsd_fast_path(pmp);
        return;
    }
    go(pmp, next);
}
