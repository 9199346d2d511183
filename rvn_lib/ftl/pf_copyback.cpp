// Power-loss start-up, copy back of the power-fail backup: the boot-load
// states that read page 0 of the backup superblock on every die, find the
// backup map (or its NOR copy) and collect the saved units it lists, and the
// state that ends the copy back and chooses where the start goes on.
#include <cstdio>
#include <cstring>

#include "address.h"
#include "block.h"
#include "block_diag.h"
#include "bootload_standins.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_decide.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

constexpr xt_u32 RD_FAIL_BITS = 0x38003;      // a backup-area read failed (when not erased)
constexpr xt_u32 RD_UNUSABLE_BITS = 0x38007;  // a page that cannot be the map page
constexpr xt_u32 RD_ERASED_BIT = 1u << 29;
constexpr xt_u32 NOT_READ = 0xFFFFFFFF;
constexpr xt_u8 MAX_BACKUP_RETRIES = 10;
constexpr xt_u32 UNIT_BYTES = 4096;
constexpr xt_u32 NOR_READ_CHUNK = 64;
constexpr xt_u64 PBA40 = 0xFFFFFFFFFFull;

rvn_controller *C(pf_protection_mgr *pmp) { return pmp->ccp; }
xt_u8 dev(pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *B(pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
bool down(pf_protection_mgr *pmp) { return blk_drive_down(pmp->ccp->blk_ctrl); }
void go(pf_protection_mgr *pmp, xt_u32 st) { pmp->bt_page_load_state = st; }
bool reads_done(pf_protection_mgr *pmp) { return direct_read_finished_new(C(pmp)->flash_mgr) != 0; }

xt_u32 status_of(const rvn_cmpl_ctx &c) { return c.cmpl_status.val; }
bool was_read(const rvn_cmpl_ctx &c) { return c.cmd_id != NOT_READ; }
bool erased(const rvn_cmpl_ctx &c) { return (status_of(c) & RD_ERASED_BIT) != 0; }

// A die of the backup superblock with a bad plane holds no backup page.
bool backup_die_bad(pf_protection_mgr *pmp, xt_u32 e)
{
    block_ctrl *bcp = B(pmp);
    return e >= bcp->geo.num_blk_phy_entrity || (bcp->block_manager.fblock[PF_BACKUP_SBLOCK][e].byte & 0xF) != 0;
}

// Hardware PBA of page 0 of the backup superblock on entity e.
xt_u64 backup_hw(pf_protection_mgr *pmp, xt_u32 e)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u64 sw = ((xt_u64)e << cf->sw_off_ch) | ((xt_u64)PF_BACKUP_SBLOCK << cf->sw_off_blk);
    return remap_xlat(B(pmp), sw) & PBA40;
}

void read_backup_pages(pf_protection_mgr *pmp, const char *what)
{
    const xt_u32 n = C(pmp)->sw_cfg.pf_data_scan_num < PF_CMPL_CTX_NUM ? C(pmp)->sw_cfg.pf_data_scan_num : PF_CMPL_CTX_NUM;
    for (xt_u32 i = 0; i < n; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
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
    if (C(pmp)->debug_mode) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "rsvd pba cannot be read successfully \n");
        if (!down(pmp)) FTL_ASSERT(C(pmp));
        return;
    }
    set_data_loss_blk(pmp, type, nullptr);
}

// Takes one backup-map entry into the copy-back list: empty entries and
// entries of superblock 0 are skipped; 1 when the entry is dropped as damaged.
xt_u32 accept_entry(pf_protection_mgr *pmp, const pf_rsvd_meta &e)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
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
    if (flush_blk != PF_BACKUP_SBLOCK || orig_blk == PF_BACKUP_SBLOCK || orig_blk >= cf->num_blk) {
        rvn_log(dev(pmp), RVN_PF, PL_ERR, "backup map entry dropped: original pba %llxh, flush_pba_hw %llxh\n",
                (unsigned long long)e.orig_pba_hw, (unsigned long long)e.flush_pba_hw);
        return 1;
    }
    if (pmp->pf_copyback_cnt >= PF_BACKUP_ENTRIES) return 0;
    const xt_u32 idx = pmp->pf_copyback_cnt++;
    pmp->pf_copyback_meta[idx] = e;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "idx %d, original pba %llxh, flush_pba_hw %llxh, pe_cnt %d, bd_pl_mask %xh, abort flush %d, abort parity %d, "
            "stream %d\n",
            idx, (unsigned long long)e.orig_pba_hw, (unsigned long long)e.flush_pba_hw, (int)e.pe_cnt, (int)e.bd_pl_mask,
            (int)e.abort_flush, (int)e.abort_raid_cmd, (int)e.stream_id);
    return 0;
}

// Units of a damaged map that were dropped are lost data.
void report_corrupt_map(pf_protection_mgr *pmp, xt_u32 errors)
{
    if (!errors) return;
    rvn_log(dev(pmp), RVN_PF, PL_ERR, "Hit map eor %d, map is corrupted\n", errors);
    set_data_loss_blk(pmp, RSVD_PBA_READ_ERROR, nullptr);
}

// What follows the collected entries: the copy back of each saved group, or
// the end of the copy back when the list is empty.
void after_parse(pf_protection_mgr *pmp, const char *none)
{
    if (pmp->pf_copyback_cnt) {
        pmp->pf_copyback_curr = 0;
        go(pmp, BT_PF_PARSE_DATA_HEADER);
        return;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s", none);
    pmp->pf_copyback_curr = pmp->pf_copyback_cnt;
    go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
}

}  // namespace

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
    if ((xt_u64)cfg->boot_page_size < (xt_u64)cfg->pf_data_scan_num * UNIT_BYTES) {
        rvn_log(dev(pmp), RVN_SYS, PL_ERR, "scan_num %d\n", cfg->pf_data_scan_num);
        if (!down(pmp)) FTL_ASSERT(C(pmp));
        return;
    }
    read_backup_pages(pmp, "");
    go(pmp, BT_PF_DATA_CHECK_ERROR_RETRY);
}

void bt_pf_data_check_error_retry(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    const xt_u32 n = scan_num(pmp);
    xt_u32 f = n;
    for (xt_u32 i = 0; i < n; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_LOG,
                "BT_PF_DATA_CHECK_ERROR_RETRY, offset %d, HW pba %llxh hw ret val %x status %x, rsvd_data_retry_cnt %d\n", i,
                (unsigned long long)c.sw_pba, status_of(c), status_of(c), pmp->rsvd_data_error_retry_cnt);
        if (!erased(c) && (status_of(c) & RD_FAIL_BITS)) {
            pmp->rsvd_data_error_retry = 1;
            pmp->rsvd_data_error_retry_cnt++;
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "BT_PF_DATA_CHECK_ERROR_RETRY, offset %d, HW pba %llxh hw ret val %x status %x, rsvd_data_retry_cnt %d\n",
                    i, (unsigned long long)c.sw_pba, status_of(c), status_of(c), pmp->rsvd_data_error_retry_cnt);
            f = i;
            break;
        }
    }
    if (pmp->rsvd_data_error_retry_cnt > MAX_BACKUP_RETRIES) {
        if (B(pmp)->block_manager.power_safe) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "GSD: rsvd pba cannot be read successfully: jump to BT_PF_DATA_COPYBACK_COMPLETION\n");
            go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
            return;
        }
        // Bad dies just before the map shift the data entries down.
        const xt_u32 cfg_n = C(pmp)->sw_cfg.pf_data_pba_num;
        xt_u32 b = 0;
        for (xt_u32 e = cfg_n + 1; e > f && e < n && backup_die_bad(pmp, e); e--) b++;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "BT_PF_DATA_CHECK_ERROR_RETRY: i %d, bd_pl_cnt %d, sw_cfg.pf_data_pba_num %d\n",
                f, b, cfg_n);
        if (f < cfg_n - b) data_loss(pmp, RSVD_PBA_READ_ERROR);
        go(pmp, BT_PF_PARSE_DATA_PBA);
        return;
    }
    if (pmp->rsvd_data_error_retry) {
        read_backup_pages(pmp, "rsvd pba read_retry:");
        pmp->rsvd_data_error_retry = 0;
        return;
    }
    go(pmp, BT_PF_PARSE_DATA_PBA);
}

void bt_pf_parse_data_pba(pf_protection_mgr *pmp)
{
    const xt_u32 n_scan = scan_num(pmp);
    xt_32 m = -1;
    for (xt_u32 i = 0; i < n_scan; i++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[i];
        if (!was_read(c)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_LOG, "map scan, offset %d, HW pba %llxh hw ret val %x status %x\n", i,
                (unsigned long long)c.sw_pba, status_of(c), status_of(c));
        if (!(status_of(c) & RD_UNUSABLE_BITS)) m = (xt_32)i;
    }
    xt_u32 n = C(pmp)->sw_cfg.pf_data_pba_num;
    if (m >= 0 && (xt_u32)m < n + 1) {
        xt_u32 bad = 0;
        for (xt_u32 e = n + 1; e > (xt_u32)m; e--) {
            if (!backup_die_bad(pmp, e)) continue;
            bad++;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "pf_data_pba_num %d, map_id %d, i %d, bd_mask %xh, bd_pl_cnt %d\n", n, m, e,
                    e < B(pmp)->geo.num_blk_phy_entrity ? B(pmp)->block_manager.fblock[PF_BACKUP_SBLOCK][e].byte : 0xF,
                    bad);
        }
        n = bad < n ? n - bad : 0;
    }
    pmp->pf_data_pba_num = (xt_u8)n;
    pmp->map_entry_cnt = 0;
    for (xt_u32 i = 0; i < n && i < n_scan; i++)
        if (was_read(pmp->cmpl_ctx[i]) && !erased(pmp->cmpl_ctx[i])) pmp->map_entry_cnt++;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "rsvd mapping recount LP: bd_pl_cnt %d, pf_data_pba_num %d, map_entry_cnt %d\n",
            C(pmp)->sw_cfg.pf_data_pba_num - n, n, pmp->map_entry_cnt);
    const BLOCK_MANAGER *bm = &B(pmp)->block_manager;
    if (m < 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "0 All erased pages, there is no backup data in total entities %d\n", n_scan);
        if (bm->power_safe && bm->sys_band_tail_pba) pmp->gsd_skip_scan = 1;
        pmp->pf_copyback_curr = pmp->pf_copyback_cnt;
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    pmp->buf = get_bpage_buff(pmp, (xt_u32)m * UNIT_BYTES);
    if (bm->power_safe) {
        pmp->gsd_as_pf = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Graceful shutdown: found data in backup pba\n");
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found backup map page at block %d entity %d, pba %llxh, status val %xh, data0 %x\n",
            PF_BACKUP_SBLOCK, m, (unsigned long long)pmp->cmpl_ctx[m].sw_pba, status_of(pmp->cmpl_ctx[m]),
            *reinterpret_cast<const xt_u32 *>(static_cast<const void *>(pmp->buf)));
    if ((xt_u32)m < n) {
        // The last written page is a data page: the map page is missing.
        if (C(pmp)->cf.nor_mapping) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "Cannot find backup map page, try reading from NOR\n");
            go(pmp, C(pmp)->cf.nand_type == 5 ? BT_PF_RSVD_HP_READ : BT_PF_PARSE_NOR_MAPPING);
            return;
        }
        if (C(pmp)->debug_mode) {
            rvn_log(dev(pmp), RVN_PF, PL_ERR, "map_id %d pba_num %d\n", m, n);
            if (!down(pmp)) FTL_ASSERT(C(pmp));
            return;
        }
        set_data_loss_blk(pmp, MAP_PAGE_MISSING, nullptr);
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    xt_u32 errors = 0;
    for (xt_u32 k = 0; k < PF_MAP_PAGE_ENTRIES; k++) {
        pf_rsvd_meta e;
        memcpy(&e, pmp->buf + sizeof(e) * k, sizeof(e));
        errors += accept_entry(pmp, e);
    }
    report_corrupt_map(pmp, errors);
    after_parse(pmp, "1 there is no backup data\n");
}

void bt_pf_rsvd_hp_read(pf_protection_mgr *pmp)
{
    const qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u32 n = pmp->pf_data_pba_num < scan_num(pmp) ? pmp->pf_data_pba_num : scan_num(pmp);
    for (xt_u32 i = 0; i < n; i++) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[i];
        memset(c, 0, sizeof(*c));
        c->ccp = C(pmp);
        if (backup_die_bad(pmp, i)) {
            c->cmd_id = NOT_READ;
            continue;
        }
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
        if (!erased(c)) pmp->map_entry_cnt++;
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "rsvd mapping recount HP: map_entry_cnt %d\n", pmp->map_entry_cnt);
    go(pmp, BT_PF_PARSE_NOR_MAPPING);
}

xt_u8 rsvd_mapping_read_nor(pf_protection_mgr *pmp, xt_u8 *nor_data_loss)
{
    rvn_controller *ccp = C(pmp);
    const BLOCK_MANAGER *bm = &B(pmp)->block_manager;
    const xt_u32 s = ((xt_u32)bm->gsd_cnt + bm->pf_cnt + PF_NOR_MAP_SLOTS - 1) % PF_NOR_MAP_SLOTS;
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
    if (qlm_spi_init_read_only(h) < 0) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "eor: qlm_spi_init_read_only flled. \n");
        ccp->nor_cannt_close = 1;
        qlm_device_close(h);
        return 1;
    }
    xt_u32 words[PF_NOR_MAP_READ_MAX / 4];
    memset(words, 0xFF, sizeof words);
    xt_32 end = -1;
    for (xt_u32 off = 0; off < PF_NOR_MAP_READ_MAX && end < 0; off += NOR_READ_CHUNK) {
        if (qlm_nor_flash_read(h, addr + off, NOR_READ_CHUNK, reinterpret_cast<xt_u8 *>(words) + off) < 0) break;
        for (xt_u32 w = off / 4; w < (off + NOR_READ_CHUNK) / 4; w++) {
            rvn_log(dev(pmp), RVN_PF, PL_LOG, "index %d, cnt %d, value  0x%x \n", w, w / 3, words[w]);
            if (words[w] == PF_NOR_MAP_END) {
                end = (xt_32)w;
                break;
            }
        }
    }
    const xt_u32 cnt = end >= 0 ? (xt_u32)end / 3 : 0;
    *nor_data_loss = end < 0 ? 2 : cnt != pmp->map_entry_cnt ? 1 : 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "nor_data_loss %d, mapping_end %d, cnt %d, map_entry_cnt %d\n", *nor_data_loss,
            end, cnt, pmp->map_entry_cnt);
    if (!*nor_data_loss) {
        pmp->pf_copyback_cnt = 0;
        xt_u32 errors = 0;
        for (xt_u32 k = 0; k < cnt; k++) {
            const xt_u32 *w = &words[3 * k];
            pf_rsvd_meta e{};
            e.orig_pba_hw = (xt_u64)w[0] | ((xt_u64)(w[1] & 0xFF) << 32);
            e.bd_pl_mask = (w[1] >> 8) & 0xF;
            e.pe_cnt = (w[1] >> 12) & 0x7;
            e.flush_pba_hw = (xt_u64)(w[1] >> 16) | ((xt_u64)(w[2] & 0xFFFFFF) << 16);
            e.stream_id = (w[2] >> 24) & 0x7;
            e.abort_raid_cmd = (w[2] >> 28) & 0x7;
            e.abort_flush = (w[2] >> 31) & 1;
            errors += accept_entry(pmp, e);
        }
        report_corrupt_map(pmp, errors);
    }
    qlm_spi_exit(h);
    if (qlm_device_close(h) < 0) rvn_log(dev(pmp), RVN_PF, PL_ACT, "Can't close %s ret %d\n", node, -1);
    return 0;
}

void bt_pf_parse_nor_mapping(pf_protection_mgr *pmp)
{
    xt_u8 loss = 0;
    const xt_u8 r = rsvd_mapping_read_nor(pmp, &loss);
    if (r || loss) {
        if (C(pmp)->debug_mode) {
            if (!down(pmp)) FTL_ASSERT(C(pmp));
            return;
        }
        set_data_loss_blk(pmp, r ? MAP_NOR_OPEN : MAP_NOR_DATA_LOSS, nullptr);
        pmp->pf_copyback_cnt = 0;
        pmp->pf_copyback_curr = 0;
        go(pmp, BT_PF_DATA_COPYBACK_COMPLETION);
        return;
    }
    after_parse(pmp, "There is no backup data in NOR\n");
}

void bt_pf_data_copyback_completion(pf_protection_mgr *pmp)
{
    if (!direct_write_finished(C(pmp)->flash_mgr)) return;
    if (pmp->pf_copyback_curr < pmp->pf_copyback_cnt) pmp->pf_copyback_curr++;
    if (pmp->pf_copyback_curr < pmp->pf_copyback_cnt) {
        if (C(pmp)->pf_crash_point) trigger_rvn_crash_pf(C(pmp), CRASH_PF_RSVD_COPYBACK);
        go(pmp, BT_PF_PARSE_DATA_HEADER);
        return;
    }
    pmp->buf = pmp->bpage;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Copyback write are done, total num %d\n", pmp->pf_copyback_cnt);
    go(pmp, pf_log_screen_prepare(pmp));
}
