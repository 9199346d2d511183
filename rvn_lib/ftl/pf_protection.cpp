// Power-fail protection: the device registers of recover mode, erase modes,
// LDPC and features; the arming of the power-fail backup area; the direct
// writes and padding of recovery and boot; and the offset arithmetic of open
// superblocks.
#include "pf_protection.h"

#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "writer.h"

namespace {

constexpr xt_u32 REG_PF_RECOVER = 0x101028;    // bit 0: hardware power-fail flush held off
constexpr xt_u32 REG_ERASE_SINGLE = 0x8280;    // bit 24: single-die erase
constexpr xt_u32 REG_ERASE_MULTI = 0x101000;   // bit 31: multi-die erase
constexpr xt_u32 REG_ERASE_CREDIT = 0x2140C;   // dies erased together
constexpr xt_u32 REG_LDPC = 0x101880;
constexpr xt_u32 REG_FEATURE = 0x100054;
constexpr xt_u32 REG_PF_BACKUP = 0x101200;     // pair i: low word + 8 i, high word + 4
constexpr xt_u32 ERASE_SINGLE_BIT = 1u << 24;
constexpr xt_u32 ERASE_MULTI_BIT = 1u << 31;
constexpr xt_u32 DEFAULT_ERASE_CREDIT = 32;
// Bits of the old register value that survive set_ldpc_iteration. They do not overlap LDPC_SET,
// and a bit in neither mask is written as zero.
constexpr xt_u32 LDPC_KEEP = 0xC003000F;
constexpr xt_u32 LDPC_SET = 0x01E00800;

// The table splits into entries 0 to 61 for data and entries 62 and 63 for the map, so the two
// constants below must add up to this one.
constexpr xt_u32 PF_ENTRIES = 64;
constexpr xt_u32 PF_DATA_ENTRIES_MAX = 62;
constexpr xt_u32 PF_MAP_ENTRIES = 2;
// Written to both register words of a pair, so an unarmed entry reads as all ones in the full 64
// bits.
constexpr xt_u32 PF_UNARMED = 0xFFFFFFFF;
constexpr xt_u32 BACKUP_SBLOCK = 1;

// All 40 bits set: the direct and page-in writes carry no host address, so both of their LBA
// fields get this value.
constexpr xt_u64 NO_LBA = 0xFFFFFFFFFFull;
// Hardware addresses are cut to 40 bits before they go into a command or a backup register pair.
constexpr xt_u64 PBA40 = 0xFFFFFFFFFFull;

rvn_controller *C(pf_protection_mgr *pmp) { return pmp->ccp; }
handle H(pf_protection_mgr *pmp) { return pmp->ccp->dev_handle; }
xt_u8 dev(pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
bool down(pf_protection_mgr *pmp) { return blk_drive_down(pmp->ccp->blk_ctrl); }

// Clears first and sets second, so a bit given in both masks ends up set. Bits in neither mask
// keep the value just read.
void reg_update(pf_protection_mgr *pmp, xt_u32 reg, xt_u32 set, xt_u32 clear)
{
    const xt_u32 v = qlm_reg_read(H(pmp), reg);
    qlm_reg_write(H(pmp), reg, (v & ~clear) | set);
}

// Pages programmed together with the page of hw and the program's dp field.
struct prog_shape {
    xt_u32 pages;
    xt_u8 dp;
};

// Chooses the shape from the page type of the hardware page, so hw must already be translated. A
// NAND without multi-pass programming, a missing property table or a page past num_pg falls back
// to one page with dp 0. For example, nand_type 5 with page type 2 gives two pages and dp 2, while
// the same page in SLC mode gives one page and dp 0.
prog_shape direct_shape(const block_ctrl *bcp, xt_u64 hw, xt_u8 slc)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (!nand_multi_pass(cf) || !bcp->page_property_B17) return {1, 0};
    const xt_u32 page = (xt_u32)((hw >> cf->hw_off_pg) & cf->hw_mask_pg);
    if (page >= cf->num_pg) return {1, 0};
    const xt_u8 t = bcp->page_property_B17[page].page_type;
    if (cf->nand_type == 5) {
        if (slc) return {1, 0};
        switch (t) {
        case 0: return {1, 0};
        case 1:
        case 2: return {2, 2};
        case 3: return {3, 1};
        default: return {3, 3};
        }
    }
    // On the other multi-pass types only page types 1, 4 and 7 program two pages together, and SLC
    // mode reduces even these to one.
    if (t == 1 || t == 4 || t == 7) return slc ? prog_shape{1, 0} : prog_shape{2, 2};
    return {1, 0};
}

// Keeps the first failure of the direct writes the waiter waits for.
void note_failure(pf_protection_mgr *pmp, qlmError err)
{
    // The exchange succeeds only while the status is still NO_ERROR, so a later failure cannot
    // overwrite the first one. Nothing here resets the status.
    if (err != NO_ERROR) (void)qlm_atomic_cmpxchg(&pmp->cmpl_status, NO_ERROR, (xt_32)err);
}

// A refused or impossible command: the failure is what the waiter finds in
// cmpl_status, then its count is taken back.
void take_back(pf_protection_mgr *pmp)
{
    // The failure must be stored before the count drops: a waiter that sees the count reach zero
    // reads the status next and would otherwise miss it.
    note_failure(pmp, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    qlm_atomic_dec(&pmp->direct_write);
}

// Queues one program command on the stream-7 program queue and counts it in direct_write. The
// result tells the caller whether the program's data may follow. On false the count has already
// been taken back and cmpl_status holds a failure, so the caller has nothing to undo.
bool send_b2n_cmd(pf_protection_mgr *pmp, xt_u64 pba, xt_u64 hw, xt_u8 mask, prog_shape sh, xt_u8 slc, void *context,
                  rvn_callback_t cb)
{
    rvn_controller *ccp = C(pmp);
    flash_mgr_t *fmp = ccp->flash_mgr;
    // Counted before the submit because the completion may arrive before the submit returns.
    // direct_wr_cmpl_cb does not go below zero, so a count added afterwards would stay with no
    // completion left to remove it.
    qlm_atomic_inc(&pmp->direct_write);
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_S7_B2N);
    if (fid == QLM_APPQ_NO_SLOT) {
        // Having no slot is expected only while the drive is down; at other times it breaks an
        // assumption of this path and asserts.
        if (!down(pmp)) FTL_ASSERT(ccp);
        take_back(pmp);
        return false;
    }
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_S7_B2N, fid);
    slot->rw.opcode = qlm_cmd_buf2nand;
    slot->rw.command_id = fid;
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.b2n.bd_pl = mask & 0xF;
    slot->rw.extctr.b2n.stream = PF_DIRECT_STREAM;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.b2n.pba = hw & PBA40;
    slot->rw.slba.b2n.dp = sh.dp;
    slot->rw.slba.b2n.slc = slc ? 1 : 0;
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->qid = QLM_HWQ_S7_B2N;
    c->cid = fid;
    c->stream = PF_DIRECT_STREAM;
    c->length = 1;
    c->cb = cb;
    c->context = context;
    // Keeps the address as the caller passed it, next to the translated one in the command. When
    // the caller gave a hardware address, this field holds that hardware address too.
    c->b2n.sw_pba = pba;
    if (fm_submit_app_cmd(fmp, QLM_HWQ_S7_B2N, fid, &FM_SUBMIT_NAND, 0) != NO_ERROR) {
        rvn_log(dev(pmp), RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n", "send_b2n_cmd",
                qlm_cmd_buf2nand, fid);
        take_back(pmp);
        return false;
    }
    return true;
}

// Queues the data of one 4,096-byte unit on the stream-7 write queue, with the same counting and
// take-back as send_b2n_cmd. buf has to stay valid until the completion, because only its address
// goes into the slot.
bool send_write_cmd(pf_protection_mgr *pmp, xt_u64 pba, void *buf, void *context, rvn_callback_t cb)
{
    rvn_controller *ccp = C(pmp);
    flash_mgr_t *fmp = ccp->flash_mgr;
    qlm_atomic_inc(&pmp->direct_write);
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_S7_WRITE);
    if (fid == QLM_APPQ_NO_SLOT) {
        if (!down(pmp)) FTL_ASSERT(ccp);
        take_back(pmp);
        return false;
    }
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_S7_WRITE, fid);
    slot->rw.opcode = qlm_cmd_write;
    slot->rw.command_id = fid;
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->qid = QLM_HWQ_S7_WRITE;
    c->cid = fid;
    c->stream = PF_DIRECT_STREAM;
    c->cp = CP_DIRECT_WRITE;
    // One command carries one unit, which is why length, sub_num and the low bit of lp_bitmap are
    // all 1 and only read_len[0] is filled.
    c->sub_num = 1;
    c->lba = NO_LBA;
    c->leading_lba = NO_LBA;
    c->host_addr = buf;
    c->length = 1;
    c->cb = cb;
    c->context = context;
    c->write.sw_pba = pba;
    c->write.fuse = 1;
    c->write.lp_bitmap = 1;
    c->write.read_len[0] = 4096;
    if (fm_submit_app_cmd(fmp, QLM_HWQ_S7_WRITE, fid, &FM_SUBMIT_DATA_WRITE, 0) != NO_ERROR) {
        rvn_log(dev(pmp), RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n",
                "send_write_cmd", qlm_cmd_write, fid);
        take_back(pmp);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device registers
// ---------------------------------------------------------------------------

void set_pf_recover_mode(pf_protection_mgr *pmp) { reg_update(pmp, REG_PF_RECOVER, 1, 0); }

// With disable_hw_flush set, the register is left as it is, so a device put into recover mode by
// set_pf_recover_mode stays in it.
void quit_pf_recover_mode(pf_protection_mgr *pmp)
{
    if (C(pmp)->disable_hw_flush) {
        rvn_log(dev(pmp), RVN_SCHDL, PL_ACT, "%s: disable PF HW flush for testing purpose\n", __func__);
        return;
    }
    reg_update(pmp, REG_PF_RECOVER, 0, 1);
    rvn_log(dev(pmp), RVN_SCHDL, PL_ACT, "%s: has been triggered\n", __func__);
}

// Turns single-die erase off before multi-die erase on, so the two mode bits are not set together
// on the way. The credit is written as given, with no range check.
void set_multi_die_erase_credit(pf_protection_mgr *pmp, xt_u32 credit)
{
    reg_update(pmp, REG_ERASE_SINGLE, 0, ERASE_SINGLE_BIT);
    reg_update(pmp, REG_ERASE_MULTI, ERASE_MULTI_BIT, 0);
    qlm_reg_write(H(pmp), REG_ERASE_CREDIT, credit);
}

void set_multi_die_erase_mode(pf_protection_mgr *pmp) { set_multi_die_erase_credit(pmp, DEFAULT_ERASE_CREDIT); }

// Mirror image of the multi-die setting; the credit of 1 matches one die erased at a time, so a
// credit set earlier does not linger.
void set_single_die_erase_mode(pf_protection_mgr *pmp)
{
    reg_update(pmp, REG_ERASE_SINGLE, ERASE_SINGLE_BIT, 0);
    reg_update(pmp, REG_ERASE_MULTI, 0, ERASE_MULTI_BIT);
    qlm_reg_write(H(pmp), REG_ERASE_CREDIT, 1);
}

// Besides changing the credit this also switches the device to multi-die erase, even if single-die
// mode was active. An unknown device, or one without a power-fail manager, is ignored.
void rvn_set_erase_num(xt_u8 devId, xt_u32 num)
{
    rvn_controller *ccp = rvn_get_ctrl(devId);
    if (ccp && ccp->pfp_mgr) set_multi_die_erase_credit(ccp->pfp_mgr, num);
}

void check_device_feature(pf_protection_mgr *pmp)
{
    qlm_board_nand_type *cf = &C(pmp)->cf;
    const xt_u32 v = qlm_reg_read(H(pmp), REG_FEATURE);
    cf->b17_mlc_prog_susp = (xt_u8)((v >> 9) & 1);
    cf->lba_chk_4B = (xt_u8)((v >> 10) & 1);
    cf->multi_sec_nor_dump = (xt_u8)((v >> 28) & 1);
    cf->nor_mapping = (xt_u8)((v >> 15) & 1);
    // Both of these fields follow the nor_mapping bit and have no register bit of their own here,
    // so a change to how bit 15 is read changes three settings.
    cf->seq_read_eh = cf->nor_mapping;
    cf->lba_mismatch_chk_with_mask = cf->nor_mapping;
    cf->arc_enable = (xt_u8)((v >> 25) & 1);
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            " %s: b17_mlc_prog_susp %d, lba_4B_crc_check %d, multi_sec_nor_dump %d nor_mapping %d, arc_enable %d\n",
            __func__, cf->b17_mlc_prog_susp, cf->lba_chk_4B, cf->multi_sec_nor_dump, cf->nor_mapping, cf->arc_enable);
}

void set_ldpc_iteration(pf_protection_mgr *pmp)
{
    // On nand_type 3 the register is neither read nor written and keeps its present value.
    if (C(pmp)->cf.nand_type == 3) return;
    const xt_u32 v = qlm_reg_read(H(pmp), REG_LDPC);
    qlm_reg_write(H(pmp), REG_LDPC, (v & LDPC_KEEP) | LDPC_SET);
}

// ---------------------------------------------------------------------------
// Backup area arming
// ---------------------------------------------------------------------------

xt_u64 get_next_sp_die(pf_protection_mgr *pmp, xt_u32 blk_id, xt_u32 cur_die, xt_u32 bd_pl_flag)
{
    block_ctrl *bcp = C(pmp)->blk_ctrl;
    const xt_u32 n = bcp->geo.num_blk_phy_entrity;
    // A cur_die at or past the end comes back unchanged, so it still fails the caller's test
    // against the number of dies and reads as nothing found.
    if (cur_die >= n || blk_id >= bcp->geo.cf->num_blk) return cur_die;
    for (xt_u32 d = cur_die; d < n; d++) {
        // The low four bits hold the die's bad-plane flags. With bd_pl_flag 0 the search stops at
        // the first die with none of them set, otherwise at the first die with at least one; a
        // return of n means there is no such die from cur_die on.
        const bool bad = (bcp->block_manager.fblock[blk_id][d].byte & 0xF) != 0;
        if (bad == (bd_pl_flag != 0)) return d;
    }
    return n;
}

namespace {
// Good dies of the backup superblock (no bad plane).
xt_u32 backup_good_dies(block_ctrl *bcp)
{
    // Counts by the same test that get_next_sp_die applies with flag 0, so a search over the whole
    // superblock finds exactly this many dies.
    xt_u32 good = 0;
    for (xt_u32 d = 0; d < bcp->geo.num_blk_phy_entrity; d++)
        if (!(bcp->block_manager.fblock[BACKUP_SBLOCK][d].byte & 0xF)) good++;
    return good;
}

// Data entries armed with `good` good dies: with fewer than two nothing is
// left for data.
xt_u32 backup_data_entries(xt_u32 good)
{
    // Reserves two dies for the map entries before any go to data. For example, 50 good dies give
    // 48 data entries, 64 or more give 62, and two or fewer give 0.
    const xt_u32 usable = good < PF_ENTRIES ? good : PF_ENTRIES;
    return usable > PF_MAP_ENTRIES ? usable - PF_MAP_ENTRIES : 0;
}
}  // namespace

xt_u32 pf_backup_first_map_entity(pf_protection_mgr *pmp)
{
    // Repeats the die walk of set_pf_backup_pba without touching registers: it steps over the good
    // dies used for data and returns the next one. With 50 good dies that is the 49th. The two
    // agree only while the plane flags of the superblock stay the same. A result not below the
    // number of dies means no good die exists.
    block_ctrl *bcp = C(pmp)->blk_ctrl;
    const xt_u32 data = backup_data_entries(backup_good_dies(bcp));
    xt_u32 cursor = 0;
    for (xt_u32 i = 0; i < data; i++) cursor = (xt_u32)get_next_sp_die(pmp, BACKUP_SBLOCK, cursor, 0) + 1;
    return (xt_u32)get_next_sp_die(pmp, BACKUP_SBLOCK, cursor, 0);
}

// Fills the 64 backup register pairs from the good dies of superblock 1, in ascending die order,
// data entries first. Each used entry consumes one whole die; the others are written as unarmed so
// that no earlier address stays in the registers.
void set_pf_backup_pba(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = C(pmp);
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 dies = bcp->geo.num_blk_phy_entrity;
    // Handled before the dies are counted, since the count and the search below both read the
    // bad-plane flags. Clearing the flag makes a recorded failure lead to one update only.
    if (pmp->sblock1_erase_failure) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s: update gbb for sblock1\n", __func__);
        update_gbb_map(bcp, BACKUP_SBLOCK);
        pmp->sblock1_erase_failure = 0;
    }
    // The figures 62 or 49 here, and the margin of 2 or 15 below, appear only in the log. The
    // number of armed entries depends on the good dies alone.
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "RSVD pba configuration:total pba die %d: map %d, data required %d\n", PF_ENTRIES,
            PF_MAP_ENTRIES, cf->nand_type == 1 ? 62 : 49);
    xt_u32 good = 0, bad = 0;
    for (xt_u32 d = 0; d < dies; d++) {
        if (bcp->block_manager.fblock[BACKUP_SBLOCK][d].byte & 0xF) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "detect bad die %d of sblock%d\n", d, BACKUP_SBLOCK);
            bad++;
        } else {
            good++;
        }
    }
    const xt_u32 data = backup_data_entries(good);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "RSVD configuration: bad blocks (%d) good (%d), required %d, margin %d\n", bad,
            good, PF_ENTRIES, cf->nand_type == 1 ? 2 : 15);
    // First die not yet handed out. It runs on from the data entries into the map entries, which
    // keeps any die from being used twice.
    xt_u32 cursor = 0;
    for (xt_u32 i = 0; i < PF_ENTRIES; i++) {
        const xt_u32 reg = REG_PF_BACKUP + 8 * i;
        // Map entries keep their fixed places 62 and 63 even when data entries are short. With 50
        // good dies, entries 0 to 47 take data, 48 to 61 stay unarmed, and 62 and 63 take the 49th
        // and 50th good dies. With a single good die, entry 62 gets it and entry 63 stays unarmed.
        const bool map = i >= PF_DATA_ENTRIES_MAX;
        xt_u32 die = dies;
        if (map || i < data) {
            die = (xt_u32)get_next_sp_die(pmp, BACKUP_SBLOCK, cursor, 0);
            if (map && die >= dies) {
                // No good die is left for this map entry: it stays unarmed.
                rvn_log(dev(pmp), RVN_PF, PL_ERR, "no good die of sblock%d left for backup map entry %d\n",
                        BACKUP_SBLOCK, i);
            } else if (map && die >= ccp->sw_cfg.pf_data_scan_num && !down(pmp)) {
                // A map die is expected to lie below pf_data_scan_num. The check is left out for
                // data entries and while the drive is down.
                FTL_ASSERT(ccp);
            }
        }
        if (die >= dies) {
            pmp->pf_flush_pba_HW[i] = PF_UNARMED;
            qlm_reg_write(H(pmp), reg, PF_UNARMED);
            qlm_reg_write(H(pmp), reg + 4, PF_UNARMED);
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "set PF backup donor data pba: stripe_num %d, i %d, entity %d, sw_pba %llxh, hw_pba %llxh, reg add "
                    "%xh\n",
                    PF_ENTRIES, i, 0xffff, 0xffffffffull, ~0ull, reg);
            // The cursor is not moved, so an unarmed data entry uses up no die and the map entries
            // carry on right after the last armed one.
            continue;
        }
        // Only the die and superblock fields are filled, so the address is page 0 and the first
        // unit of that die.
        const xt_u64 sw = ((xt_u64)die << cf->sw_off_ch) | ((xt_u64)BACKUP_SBLOCK << cf->sw_off_blk);
        const xt_u64 hw = remap_xlat(bcp, sw) & PBA40;
        // Despite its name the array keeps the software address; the translated one goes only to
        // the registers.
        pmp->pf_flush_pba_HW[i] = sw;
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                map ? "set PF backup map pba: stripe_num %d, i %d, entity %d, sw_pba %llxh, hw_pba %llxh, reg add %xh\n"
                    : "set PF backup data pba: stripe_num %d, i %d, entity %d, sw_pba %llxh, hw_pba %llxh, reg add %xh\n",
                PF_ENTRIES, i, die, (unsigned long long)sw, (unsigned long long)hw, reg);
        cursor = die + 1;
        // The address is wider than a register: the low 32 bits go to the first word, and the
        // remaining 8 of the 40 bits to the word four bytes higher.
        qlm_reg_write(H(pmp), reg, (xt_u32)hw);
        qlm_reg_write(H(pmp), reg + 4, (xt_u32)(hw >> 32));
    }
}

// ---------------------------------------------------------------------------
// Direct writes and padding
// ---------------------------------------------------------------------------

qlmError direct_wr_cmpl_cb(qlmError errCode, void *ctrl, xt_u32)
{
    // The context given at submit comes back here as ctrl, so whoever uses this callback must pass
    // the rvn_controller as context, as pf_padding_submit does.
    rvn_controller *ccp = static_cast<rvn_controller *>(ctrl);
    if (!ccp || !ccp->pfp_mgr) return errCode;
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    // The status before the count: the waiter reads it once the count is 0.
    note_failure(pmp, errCode);
    // The count never goes below zero, even for a completion it never counted.
    xt_32 v = qlm_atomic_read(&pmp->direct_write);
    while (v > 0 && qlm_atomic_cmpxchg(&pmp->direct_write, v, v - 1) != v) v = qlm_atomic_read(&pmp->direct_write);
    return errCode;
}

// Number of direct program and data commands still counted as in flight. A missing controller or
// power-fail manager reads as 0, the same as nothing outstanding.
xt_32 pf_direct_write_outstanding(rvn_controller *ccp)
{
    return ccp && ccp->pfp_mgr ? qlm_atomic_read(&ccp->pfp_mgr->direct_write) : 0;
}

xt_u32 pf_direct_write_submit(pf_protection_mgr *pmp, xt_u32 *addr, xt_u32 *, xt_u32, xt_u64 pba, xt_u32 len,
                              xt_u8 bd_pl_mask0, xt_u32, xt_u8 hw_pba_flag, xt_u8 slc, void *context,
                              rvn_callback_t callback)
{
    // Sends one program command and then the data units it needs, one write command per unit. The
    // return value is the number of units handed out, 0 when there is nothing to write, or
    // ERROR_ACT_IS_FULL; since that code shares the return value with the count, callers must test
    // for it before adding the result up.
    rvn_controller *ccp = C(pmp);
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    qlm_app_queue *q6 = fm_app_queue(ccp, QLM_HWQ_S7_B2N);
    qlm_app_queue *q5 = fm_app_queue(ccp, QLM_HWQ_S7_WRITE);
    if (!q5 || !q6) return 0;
    const xt_32 n6 = qlm_atomic_read(&q6->acmd_otd), n5 = qlm_atomic_read(&q5->acmd_otd);
    // Checked once, before anything is sent, so a full queue refuses the whole request and does
    // not leave a program with only part of its data.
    if (n6 > (xt_32)QLM_APPQ_CREDIT || n5 > (xt_32)QLM_APPQ_CREDIT) {
        rvn_log(dev(pmp), RVN_SCHDL, PL_ACT, "b2n_que %d cnt %d or cp_que %d cnt %d full \n", QLM_HWQ_S7_B2N, n6,
                QLM_HWQ_S7_WRITE, n5);
        return ERROR_ACT_IS_FULL;
    }
    xt_u8 cmd_mask = 0, skip_mask = 0;
    xt_u64 hw = pba;
    if (hw_pba_flag) {
        // For a hardware address the caller supplies the plane mask; there is no translation, and
        // no data unit is left out for a bad plane.
        cmd_mask = bd_pl_mask0;
    } else {
        // Superblock 0 skips the bad-plane lookup: both masks stay 0 and each plane is programmed.
        if (addr_sblock(g, pba) != 0) {
            skip_mask = get_vbd_pl_mask(bcp, pba);
            // With every plane bad there is nothing to program, so the caller sees a count of 0
            // and not an error.
            if (skip_mask == g->blk_all_bad_flags) return 0;
            const xt_u32 e = addr_phy_die_pos(g, pba);
            // Two masks are in use: skip_mask decides which data units are left out, while
            // cmd_mask is what the command tells the device. A die position beyond the table
            // counts as having all four planes bad.
            cmd_mask = e < g->num_blk_phy_entrity ? bcp->block_manager.fblock[addr_sblock(g, pba)][e].byte & 0xF : 0xF;
            // On nand_type 5 the address covers one pair of planes, so the other pair is masked
            // out as well. With raw flags 0x1, a nonzero remap die gives 0x3 and a zero one gives
            // 0xD.
            if (cf->nand_type == 5) cmd_mask = (xt_u8)(cmd_mask | (addr_remap_die(g, pba) ? 0x3 : 0xC));
        }
        hw = remap_xlat(bcp, pba);
    }
    const prog_shape sh = direct_shape(bcp, hw, slc);
    const xt_u32 units = sh.pages * cf->page_data_unit;
    const xt_u32 per_plane = g->number_of_4k_per_plane ? g->number_of_4k_per_plane : 1;
    xt_u32 *pad = ccp->flash_mgr->flush_stream.flush_buf_addr;
    xt_u32 count = 0;
    // Held over the program and all of its data, so another holder of this mutex cannot place its
    // commands between them.
    linux_mutex_lock(&ccp->write_mgr->sys_pail_session_mutex);
    // The card pairs each stream-7 program with the stream-7 data that
    // follows it: without its program no data goes out.
    if (send_b2n_cmd(pmp, pba, hw, cmd_mask, sh, slc, context, callback)) {
        xt_u32 data_units = 0;
        for (xt_u32 j = 0; j < units; j++) {
            // Position inside the page first, then plane. With 8 units per page and 4 per plane,
            // unit 13 is position 5 of the second page and falls on plane 1.
            const xt_u32 plane = (j % cf->page_data_unit) / per_plane;
            if ((skip_mask & g->blk_all_bad_flags) & (1u << plane)) continue;
            // len is compared with the units already sent, but the address advances with j, so the
            // caller's buffer keeps gaps for skipped planes. If plane 0 of 4 units is skipped, the
            // first unit sent is read at byte 16,384. Beyond len, or without a buffer, the flush
            // buffer supplies the data.
            void *buf = data_units < len && addr ? static_cast<void *>(reinterpret_cast<xt_u8 *>(addr) + 4096ull * j)
                                                 : static_cast<void *>(pad);
            data_units++;
            // Counts the unit whether or not its write is accepted. A refused one shows up in
            // cmpl_status, not in the return value.
            count++;
            send_write_cmd(pmp, pba, buf, context, callback);
        }
    }
    linux_mutex_unlock(&ccp->write_mgr->sys_pail_session_mutex);
    return count;
}

// Fills the rest of a page row, from the die of pba up to but not including the last entity of its
// LUN, then moves maplog_padding_pba on by the units sent. It does not wait: the writes complete
// through direct_wr_cmpl_cb.
xt_u32 pf_padding_submit(pf_protection_mgr *pmp, xt_u64 pba)
{
    rvn_controller *ccp = C(pmp);
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    pmp->maplog_padding_pba = pba;
    const xt_u32 e0 = (xt_u32)((pba >> cf->sw_off_ch) & g->blk_entrity_mask);
    const xt_u32 lun = (xt_u32)((pba >> (cf->sw_off_ce + 1)) & ((1ull << (cf->sw_off_pg - cf->sw_off_ce - 1)) - 1));
    // Last entity of the LUN that holds pba. If the LUN field starts five bits above the entity
    // field, LUN 0 ends at entity 31 and LUN 1 at 63; the loop below stops one short of it.
    const xt_u32 e_end = ((lun + 1) << (cf->sw_off_ce + 1 - cf->sw_off_ch)) - 1;
    const xt_u32 low = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "power loss padding start at pba %08x, start offset %d, start entity %d, end entity %d\n", (xt_u32)pba,
            (xt_u32)(pba & ((1ull << low) - 1)), e0, e_end);
    // Drops all bits below the page, so each die is written from its start, even when pba points
    // into the middle of one.
    const xt_u64 page_base = pba & ~((1ull << cf->sw_off_pg) - 1);
    xt_u32 total = 0;
    for (xt_u32 e = e0; e < e_end; e++) {
        // A len of 0 makes the submit take each unit from the flush buffer, so the bpage pointer
        // passed here is not read.
        const xt_u32 r = pf_direct_write_submit(pmp, static_cast<xt_u32 *>(static_cast<void *>(pmp->bpage)), nullptr,
                                                0xFFFFFFFF, ((xt_u64)e << cf->sw_off_ch) + page_base, 0, 0, 0, 0, 0,
                                                ccp, direct_wr_cmpl_cb);
        // The refusal code must stay out of the sum, because total is used below as a distance in
        // units.
        if (r != ERROR_ACT_IS_FULL) total += r;
    }
    pmp->maplog_padding_pba = pba_shift(bcp, pba, total);
    // Once the next address has left the scanned superblock no padding groups remain for it, so
    // the counter is cleared.
    if (addr_sblock(g, pmp->maplog_padding_pba) != pmp->scan_sblock) pmp->padding_gp = 0;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "pf_padding_submit: block %d, total pading size %xh next appoint_point at %llxh, pading_pba %llx\n",
            addr_sblock(g, pba), total, (unsigned long long)pmp->maplog_padding_pba, (unsigned long long)pba);
    return total;
}

// ---------------------------------------------------------------------------
// Page-in writes
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u32 PAGEIN_RAW_SIZE = 515;          // 8-byte units: one 4,120-byte unit image
constexpr xt_u32 PAGEIN_READ_LEN = 4128;
constexpr xt_u32 PAGEIN_IMAGE_STRIDE = 8192;     // RAID_PAGEINOUT images as the raw reads left them

// Where and how a page-in request programs: the command's bad-plane field,
// the planes whose units are skipped, the hardware PBA and the shape.
struct pagein_shape {
    xt_u8 cmd_mask;
    xt_u8 skip_mask;
    xt_u64 hw;
    prog_shape sh;
    bool writable;
};

// Works out the shape before anything is sent, so that the program commands and the images that
// follow agree on planes and page count. writable is false only when all planes of the target are
// bad.
pagein_shape pagein_shape_of(pf_protection_mgr *pmp, const dir_io_ctx *w)
{
    block_ctrl *bcp = C(pmp)->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    pagein_shape r{0, 0, w->pba, {1, 0}, true};
    if (w->hw_pba_flag) {
        r.cmd_mask = w->bd_pl_mask;
        // On nand_type 5 the command mask has one plane pair filled with ones and the real flags
        // in the other. Below 12 the upper pair is not full, so the flags are there: 0x7 gives 1.
        // From 12 on they are in the lower pair: 0xE gives 2. This undoes the packing done further
        // down for software addresses.
        r.skip_mask = cf->nand_type == 5 ? (xt_u8)(w->bd_pl_mask < 12 ? w->bd_pl_mask >> 2 : w->bd_pl_mask & 3)
                                         : w->bd_pl_mask;
    } else {
        if (addr_sblock(g, w->pba) != 0) {
            const xt_u8 m = get_vbd_pl_mask(bcp, w->pba);
            if (m == g->blk_all_bad_flags) {
                r.writable = false;
                return r;
            }
            r.skip_mask = m;
            r.cmd_mask = m;
            // Places the two flags in the pair the address selects and fills the other pair with
            // ones: flag value 1 becomes 0x7 with a nonzero remap die, and 2 becomes 0xE with a
            // zero one.
            if (cf->nand_type == 5) r.cmd_mask = (xt_u8)(addr_remap_die(g, w->pba) ? m * 4 + 3 : m | 0xC);
        }
        r.hw = remap_xlat(bcp, w->pba);
    }
    // SLC writes and NAND without multi-pass programming keep the initial shape of one page with
    // dp 0.
    if (w->slc || !nand_multi_pass(cf) || !bcp->page_property_B17) return r;
    const xt_u32 page = (xt_u32)((r.hw >> cf->hw_off_pg) & cf->hw_mask_pg);
    page_feature f{};
    get_page_feature(bcp, page, &f);
    // The page count follows the program pass: 0 gives one page, 1 gives two, and any other value
    // three. On nand_type 5 dp comes from the page-type table in direct_shape; on other types it
    // is 2 for pass 1 and otherwise 0.
    r.sh.pages = f.prog_pass == 0 ? 1 : f.prog_pass == 1 ? 2 : 3;
    r.sh.dp = cf->nand_type == 5 ? direct_shape(bcp, r.hw, 0).dp : (f.prog_pass == 1 ? 2 : 0);
    return r;
}

// Queues one program for a page-in request on the queue of the request's own stream, with the
// given parity mode. Counting and take-back work as in send_b2n_cmd, but callback and context come
// from the request.
bool pagein_b2n_cmd(pf_protection_mgr *pmp, const dir_io_ctx *w, const pagein_shape &p, xt_u8 parity_mode)
{
    rvn_controller *ccp = C(pmp);
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 qid = (xt_u16)fm_wr_qid(ccp, w->stream, 1, nullptr);
    qlm_atomic_inc(&pmp->direct_write);
    const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
    if (fid == QLM_APPQ_NO_SLOT) {
        if (!down(pmp)) FTL_ASSERT(ccp);
        take_back(pmp);
        return false;
    }
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, qid, fid);
    // No active-block slot owns this program: it books nothing in any slot.
    b2n_fill_program_cmd(ccp->blk_ctrl, slot, fid, w->pba, p.cmd_mask & 0xF, p.sh.dp, w->stream, parity_mode,
                         RVN_ACT_BLK_SLOTS, 1);
    // The target may be a hardware address already, and the mode is the
    // request's, not the stream's.
    slot->rw.slba.b2n.pba = p.hw & PBA40;
    slot->rw.slba.b2n.slc = w->slc ? 1 : 0;
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->qid = qid;
    c->cid = fid;
    c->cb = w->callback;
    c->context = w->context;
    if (fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_NAND, 0) != NO_ERROR) {
        rvn_log(dev(pmp), RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n",
                "pf_pagein_b2n_submit", qlm_cmd_buf2nand, fid);
        take_back(pmp);
        return false;
    }
    return true;
}

// Decides how many programs a request needs. RAID_PAGEINOUT sends a page-in program followed by a
// parity write to the same address; other modes send a single program with their own mode. With
// pagein_only set, just the page-in program remains, and in the other modes nothing is sent.
void pagein_b2n(pf_protection_mgr *pmp, const dir_io_ctx *w, const pagein_shape &p)
{
    const xt_u32 page = (xt_u32)((p.hw >> C(pmp)->cf.hw_off_pg) & C(pmp)->cf.hw_mask_pg);
    if (w->parity_mode == RAID_PAGEINOUT) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT,
                "%s pagein pba %llxh, pg %d, dp %d, tlc_gap %d, parity mode %d stream %d qid %d bd_pl_mask %xh, slc %d\n",
                "pf_pagein_b2n_submit", (unsigned long long)p.hw, page, p.sh.dp, p.sh.pages - 1, RAID_PAGEINOUT,
                w->stream, fm_wr_qid(C(pmp), w->stream, 1, nullptr), p.cmd_mask, w->slc);
        // The parity write depends on the page-in program before it, so it is dropped when that
        // one was refused.
        if (!pagein_b2n_cmd(pmp, w, p, RAID_PAGEINOUT) || w->pagein_only) return;
    } else if (w->pagein_only) {
        return;
    }
    const xt_u8 mode = w->parity_mode == RAID_PAGEINOUT ? (xt_u8)RAID_PARITY_WRITE : w->parity_mode;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "%s hwpba %llxh, page %d, dp %d, tlc_gap %d, parity mode %d stream %d qid %d bd_pl_mask %xh\n",
            "pf_pagein_b2n_submit", (unsigned long long)p.hw, page, p.sh.dp, p.sh.pages - 1, mode, w->stream,
            fm_wr_qid(C(pmp), w->stream, 1, nullptr), p.cmd_mask);
    pagein_b2n_cmd(pmp, w, p, mode);
}

}  // namespace

void pf_pagein_b2n_submit(pf_protection_mgr *pmp, dir_io_ctx *wr_ctx)
{
    // Sends the program commands without any data images. Use pf_pagein_submit when the images
    // have to go out too, because it issues these same programs itself.
    const pagein_shape p = pagein_shape_of(pmp, wr_ctx);
    if (p.writable) pagein_b2n(pmp, wr_ctx, p);
}

xt_u32 pf_pagein_submit(pf_protection_mgr *pmp, dir_io_ctx *wr_ctx)
{
    rvn_controller *ccp = C(pmp);
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    // Nothing to write from, or no queues for the stream: nothing is sent.
    if (!wr_ctx || !wr_ctx->host_add || wr_ctx->stream >= B2N_NUM_STREAMS) return 0;
    const pagein_shape p = pagein_shape_of(pmp, wr_ctx);
    if (!p.writable) return 0;
    // The programs are queued ahead of the images, the same order as in pf_direct_write_submit.
    pagein_b2n(pmp, wr_ctx, p);
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 qid = (xt_u16)fm_wr_qid(ccp, wr_ctx->stream, 0, nullptr);
    const xt_u32 per_plane = g->number_of_4k_per_plane ? g->number_of_4k_per_plane : 1;
    // Raw page-in images lie 8,192 bytes apart in the buffer, other data 4,096. The wrong stride
    // would take each image after the first from the wrong place.
    const xt_u32 stride = wr_ctx->parity_mode == RAID_PAGEINOUT ? PAGEIN_IMAGE_STRIDE : 4096;
    const xt_u32 units = p.sh.pages * cf->page_data_unit;
    // Number of images expected to go out, compared with sent to find the last one. It has to be
    // derived from the same skip mask as the loop, or the fuse flag would end on the wrong image.
    const xt_u32 total = p.sh.pages * b2n_good_units(bcp, p.skip_mask & 0xF);
    xt_u32 sent = 0, accepted = 0;
    for (xt_u32 j = 0; j < units; j++) {
        if (p.skip_mask & (1u << ((j % cf->page_data_unit) / per_plane))) continue;
        // Indexed by j and not by sent, so the buffer keeps room for the units of skipped planes.
        xt_u8 *img = reinterpret_cast<xt_u8 *>(wr_ctx->host_add) + (size_t)stride * j;
        // Advanced before a slot is requested, so a refused image still takes its place in the
        // order and the last image keeps its cleared fuse.
        sent++;
        // One slot per image: the driver takes a write's parts from one
        // buffer at one stride, and a slot is not handed out again before
        // its completion.
        qlm_atomic_inc(&pmp->direct_write);
        const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
        if (fid == QLM_APPQ_NO_SLOT) {
            if (!down(pmp)) FTL_ASSERT(ccp);
            take_back(pmp);
            // One refused image does not stop the rest; the failure is already in cmpl_status, and
            // the return value comes out smaller.
            continue;
        }
        rvn_app_cmd_new *slot = fm_app_cmd(ccp, qid, fid);
        slot->rw.opcode = qlm_cmd_write;
        slot->rw.command_id = fid;
        slot->rw.length = 0;
        app_cmd_ctrl *c = &slot->app_ctrl;
        c->qid = qid;
        c->cid = fid;
        c->stream = wr_ctx->stream;
        c->cp = CP_PAGEIN;
        c->sub_num = 1;
        c->lba = NO_LBA;
        c->leading_lba = NO_LBA;
        c->length = 1;
        c->host_addr = img;
        c->cb = wr_ctx->callback;
        c->context = wr_ctx->context;
        // Start of the whole buffer, while host_addr points at this one image.
        c->write.org_addr = wr_ctx->host_add;
        c->write.pg_inout = 1;
        c->write.raw_size = PAGEIN_RAW_SIZE;
        c->write.read_len[0] = PAGEIN_READ_LEN;
        c->write.lp_bitmap = 1;
        c->write.idx = j & 0x3FF;
        // Set on each image but the last. With 8 images, the first seven carry 1 and the eighth 0.
        c->write.fuse = sent < total ? 1 : 0;
        rvn_log(dev(pmp), RVN_READ, PL_LOG, "page in write i %d, host_addr %p, total len %d, submit len off %d, fuse %d, bd_pl_mask %xh",
                j, (void *)img, total, sent, (int)c->write.fuse, p.skip_mask);
        // The image's completion gives back one write credit of the queue,
        // as for any write part: take it here, never refused, so the
        // stream's host writes are not short of it afterwards.
        qlm_app_queue *q = fm_app_queue(ccp, qid);
        if (q) (void)fm_credit_reserve(q, 1, 0xFFFFFFFFu);
        if (fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_DATA_WRITE, 0) != NO_ERROR) {
            rvn_log(dev(pmp), RVN_WRITE, PL_ERR, "%s: !! Driver report eor when submit page_in, qid %d!!\n", __func__,
                    qid);
            // No completion will come for a refused image, so the credit taken above has to be
            // given back here.
            if (q) fm_credit_return(q, 1);
            take_back(pmp);
            continue;
        }
        // Counts only images the queue accepted, unlike pf_direct_write_submit, which counts each
        // unit it tries.
        accepted++;
    }
    return accepted;
}

// ---------------------------------------------------------------------------
// Offsets inside open superblocks
// ---------------------------------------------------------------------------

xt_u32 pf_pba_offset(block_ctrl *bcp, xt_u64 start_pba, xt_u64 offset_pba, xt_u8 stream)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    rvn_controller *ccp = bcp->ccp;
    // Both addresses become linear offsets within the superblock, and the result is their
    // difference: offsets 100 and 164 give 64. An offset address that lies before the start
    // asserts, unless the drive is down, and yields 0.
    const xt_u32 a = pba2offset(bcp, start_pba), b = pba2offset(bcp, offset_pba);
    // User streams on multi-pass NAND are ordered by linear offset alone, without looking at the
    // page numbers.
    if (nand_multi_pass(cf) && stream != RVN_SYS_STREAM) {
        if (a > b) {
            rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR, "eor cmpl data off %xh ls off %xh, off_pba %llxh, start_pba %llxh\n",
                    b, a, (unsigned long long)offset_pba, (unsigned long long)start_pba);
            if (!blk_drive_down(bcp)) FTL_ASSERT(ccp);
            return 0;
        }
        return b - a;
    }
    // For the system stream and single-pass NAND the page numbers are compared first, and the
    // offsets only when both addresses share a page.
    const xt_u32 ps = addr_page(g, start_pba), po = addr_page(g, offset_pba);
    if (po < ps) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "off_pg %d ls_pg %d\n", po, ps);
        if (!blk_drive_down(bcp)) FTL_ASSERT(ccp);
        return 0;
    }
    if (po == ps && a > b) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR,
                "ls pba %llxh, offset pba %llxh, off_size %d, ls_size %d, par_group %d, par_group1 %d\n",
                (unsigned long long)start_pba, (unsigned long long)offset_pba, b, a, lay_group(g, start_pba),
                lay_group(g, offset_pba));
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ERR, "off_size %d ls_size %d\n", b, a);
        if (!blk_drive_down(bcp)) FTL_ASSERT(ccp);
        return 0;
    }
    return b - a;
}

xt_u64 pba_offset_in_4K(xt_u8 devId, xt_u64 start_pba, xt_u64 offset_pba, xt_u16 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(devId);
    // An unknown device gives 0, which a caller cannot tell apart from two equal addresses.
    if (!ccp || !ccp->blk_ctrl) return 0;
    return pf_pba_offset(ccp->blk_ctrl, start_pba, offset_pba, (xt_u8)stream);
}

xt_u64 pf_get_last_pba(block_ctrl *bcp, xt_u16 scan_idx_block)
{
    // The argument is an open-block slot index, not a superblock number; an index out of range
    // returns all ones.
    if (scan_idx_block >= RVN_ACT_BLK_SLOTS) return ~0ull;
    const qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[scan_idx_block];
    // The last unit is size minus one. A slot of size 0 is kept from wrapping around and returns
    // the first address of its superblock.
    const xt_u32 n = a->total_sblk_sz ? (xt_u32)a->total_sblk_sz - 1 : 0;
    return pba_shift(bcp, get_first_pba(bcp, a->blk_id), n);
}

xt_u16 pf_cal_padding_group(xt_u64 append_PBA, block_ctrl *bcp)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 page = addr_page(g, append_PBA);
    const xt_u32 cap = cf->nand_type == 5 ? 60 : 180;
    // Pages left after the current one, with the last page of the superblock giving 0 and not
    // wrapping below it. The cap then limits how far the padding reaches.
    xt_u32 pages = cf->num_pg > page + 1 ? cf->num_pg - 1 - page : 0;
    if (pages > cap) pages = cap;
    const xt_u32 groups = g->num_blk_entrity / 32;
    // Full pages ahead plus what is left of the current page, counting the current group. With 128
    // entities there are 4 groups; at group 1 with 180 pages ahead the result is 4 * 180 + 3 =
    // 723.
    const xt_u16 r = (xt_u16)(groups * pages + (groups - lay_group(g, append_PBA)));
    rvn_log(bcp->ccp->rvn_devID, RVN_PF, PL_ACT, "%s curr_pba %llxh, del page %d, padding_gp %d\n", __func__,
            (unsigned long long)append_PBA, pages, r);
    return r;
}

// Returns how many pages to step back, not the page itself. On nand_type 2 and 3 the gap counts
// only pages of the listed types, so the step can be larger than page_gap; elsewhere it equals
// page_gap.
xt_u32 prev_prog_page(pf_protection_mgr *pmp, xt_u32 page_gap, xt_u64 pba)
{
    block_ctrl *bcp = C(pmp)->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 page = addr_page(&bcp->geo, pba);
    xt_u32 shift = page_gap;
    if ((cf->nand_type == 2 || cf->nand_type == 3) && bcp->page_property_B17) {
        if (page_gap == 0) {
            shift = 0;
        } else if (page == 0) {
            // Page 0 has nothing before it, yet the step is 1, so subtracting it gives -1, as the
            // signed log value shows.
            shift = 1;
        } else {
            constexpr xt_u32 FIRST_PASS_TYPES = 0x2DB;  // page types 0, 1, 3, 4, 6, 7, 9
            xt_u32 counted = 0, s = 0;
            // Stops at page 0 even if fewer pages were counted than asked for, which keeps the
            // table index from going below zero. With gap 2 and the types 2, 1, 0 met going
            // backwards, type 2 is not counted and the step is 3.
            while (counted < page_gap && s < page) {
                s++;
                if (FIRST_PASS_TYPES & (1u << bcp->page_property_B17[page - s].page_type)) counted++;
            }
            shift = s;
        }
    }
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            " prog page shift: orig pba %llxh, orig page %d, page_gap %d, shift num %d, new page %d\n",
            (unsigned long long)pba, page, page_gap, shift, (xt_32)page - (xt_32)shift);
    return shift;
}

xt_u32 pf_cal_parity_padding_size(block_ctrl *bcp, xt_u32 sblock_id, xt_u32 *head_offset, xt_u8 stream)
{
    // Here too sblock_id is a slot index; the real superblock number is read from the slot. An
    // index out of range gives 0 and leaves head_offset unwritten.
    if (sblock_id >= RVN_ACT_BLK_SLOTS) return 0;
    const qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[sblock_id];
    return parity_padding_len(bcp, a->blk_id, (xt_u32)a->total_sblk_sz, stream, head_offset, RVN_PF, 1);
}

// Issues program commands only, from the append point up to but not including the last entity of
// its group of 32. The append point, b2n_cnt and booked_sz of the slot move with each command and
// are put back if it cannot be queued. These programs are not counted in direct_write, so
// pf_direct_write_outstanding does not cover them.
void pf_padding_buf2nand_submit(b2n_manager_s *b2n, xt_u16 stream, xt_u16 blk_idx)
{
    rvn_controller *ccp = b2n->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    flash_mgr_t *fmp = ccp->flash_mgr;
    if (blk_idx >= RVN_ACT_BLK_SLOTS || stream >= B2N_NUM_STREAMS) return;
    qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[blk_idx];
    const xt_u32 id = a->blk_id;
    const xt_u16 qid = b2n->act_b2n_list[stream].qid;
    // The system stream is limited to the SLC page count, other streams to the full page count.
    const xt_u32 pages = stream == RVN_SYS_STREAM ? cf->num_slc_pg : cf->num_pg;
    const xt_u32 low = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
    const xt_u32 row_last = cf->num_sw_ch * cf->num_sw_gr * cf->num_2pl_die * g->number_of_die - 1;
    // The append point is kept in the slot and, as its low 32 bits, in the block table. Changing
    // it only through this helper keeps the two in step, also when it is rolled back.
    auto set_append = [&](xt_u64 p) {
        a->append_PBA = p;
        bcp->block_manager.blockTable[id].append_PBA = (xt_u32)p;
    };
    // Position within the group of 32. An append point at entity 37 starts at 5, so positions 5 to
    // 30 are visited.
    xt_u32 d = (xt_u32)((a->append_PBA >> cf->sw_off_ch) & g->blk_entrity_mask & 0x1F);
    while (d < 31) {
        const xt_u64 prev_append = a->append_PBA;
        const xt_u64 pba = a->append_PBA & ~((1ull << low) - 1) & PBA40;
        const xt_u32 page = addr_page(g, pba);
        const xt_u8 kind = b2n_page_kind(bcp, page, (xt_u8)stream);
        xt_u64 next = a->append_PBA + (1ull << cf->sw_off_ch);
        if (addr_die_pos(g, pba) >= row_last) {
            // At the end of a die row the next page follows. On multi-pass NAND it comes from
            // page_next_prog, since the page just programmed may have taken others along with it.
            const xt_u32 np = stream == RVN_SYS_STREAM || !nand_multi_pass(cf) ? page + 1 : page_next_prog(bcp, page);
            next = lay_sblock_start(g, id) | ((xt_u64)np << cf->sw_off_pg);
        }
        if (addr_page(g, next) >= pages || addr_sblock(g, next) != id) {
            rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "blk %d is done in buf2nand list and is removed, final pba %08xh\n",
                    id, (xt_u32)pba);
            // A full superblock is marked by an append point at the start of the following one.
            next = lay_sblock_start(g, id + 1);
        }
        // Moved before the command is built, which is why prev_append is kept for the paths that
        // fail.
        set_append(next);
        const xt_u32 phy = addr_phy_die_pos(g, pba);
        const xt_u8 raw = phy < g->num_blk_phy_entrity ? (bcp->block_manager.fblock[id][phy].byte & 0xF) : 0xF;
        // The tested mask decides whether the position is skipped and how many units count; the
        // raw flags of the physical die go into the command.
        const xt_u8 tested = get_vbd_pl_mask(bcp, pba);
        const xt_u8 cmd_mask = cf->nand_type == 5 ? b47r_plane_mask_add(g, pba, raw) : raw;
        if ((tested & g->blk_all_bad_flags) == g->blk_all_bad_flags) {
            // A position with all planes bad gets no command, but the append point has already
            // moved past it and stays there.
            d++;
            continue;
        }
        if (cmd_mask == 0xF)
            rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ERR, "%s 1 pba %llxh  append pba %llxh,  bd_pl_mask %xh vd_bd_mask %xh die %d\n",
                    __func__, (unsigned long long)pba, (unsigned long long)a->append_PBA, raw, tested, phy);
        // Pages filled by one program: kind 0 takes one and kind 2 takes two, while other kinds
        // take three on nand_type 5 and two elsewhere. With 8 good units per page, kind 2 books
        // 16.
        const xt_u32 factor = kind == 0 ? 1u : kind == 2 ? 2u : cf->nand_type == 5 ? 3u : 2u;
        const xt_u32 n = b2n_good_units(bcp, tested) * factor;
        const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
        if (fid == QLM_APPQ_NO_SLOT) {
            // Nothing was sent for this position, so the append point returns to it before
            // leaving.
            set_append(prev_append);
            if (!blk_drive_down(bcp)) FTL_ASSERT(ccp);
            return;
        }
        if (addr_sblock(g, pba) != id || page >= pages) {
            rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT,
                    "B2n out of range: stream %d, blk_idx %d, sblock %d, pba %llxh, qid %d pba %llxh\n", stream, blk_idx,
                    id, (unsigned long long)pba, qid, (unsigned long long)pba);
            print_act_blk(b2n);
            qlm_udelay(5);
            if (!blk_drive_down(bcp)) FTL_ASSERT(ccp);
        }
        rvn_app_cmd_new *slot = fm_app_cmd(ccp, qid, fid);
        b2n_fill_program_cmd(bcp, slot, fid, pba, cmd_mask, kind, stream, 0, blk_idx, n);
        slot->app_ctrl.b2n.b2n_idx = a->b2n_cnt++;
        // Booked before the submit, so the units are already counted if the program completes at
        // once; a refusal subtracts the same n again.
        __atomic_add_fetch(&a->booked_sz, (xt_u64)n, __ATOMIC_SEQ_CST);
        // Remembers the address of the latest program per stream; the bound check is needed
        // because the array covers only the flush streams.
        if (stream < FM_FLUSH_STREAMS) fmp->flush_stream.b2n_fpba[stream] = pba;
        if (fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_NAND, 0) != NO_ERROR) {
            // Not queued: the unit is not booked and the append point stays,
            // so the follow-up flush sees the run where it really ended.
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit opcode %x cid %d.\n",
                    __func__, qlm_cmd_buf2nand, fid);
            __atomic_sub_fetch(&a->booked_sz, (xt_u64)n, __ATOMIC_SEQ_CST);
            a->b2n_cnt--;
            set_append(prev_append);
            return;
        }
        d++;
    }
}
