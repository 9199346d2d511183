// Error injection on the simulated drive: an injected read error makes the
// read fail at every retry step until the entry is removed; injected erase
// and program errors rewrite the completions of the commands they name and
// no others; addresses outside the drive are refused; removal takes out the
// named entry of its type with its saved copy; power-safe entries come back
// after an orderly restart and stay gone once removed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "err_inject.h"
#include "err_path.h"
#include "flashmanager.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "running_drive.h"

namespace {

class Inject : public ErrPath {
protected:
    void SetUp() override
    {
        ErrPath::SetUp();
        // The card of the fixture is not formatted: every superblock is
        // taken as in use, on the hardware block of its own number
        bcp->block_manager.numOfSuperBlock = ccp->cf.num_blk;
        // with its channels in place and no parity die swapped: the hardware
        // form of every address
        // translates back to it.
        BLOCK_MANAGER &bm = bcp->block_manager;
        for (xt_u32 s = 0; s < ccp->cf.num_blk; s++) {
            bm.remapBlockList[0][s] = (xt_u16)s;
            for (xt_u32 c = 0; c < sizeof bm.blockTable[s].p2l_ch_map; c++) bm.blockTable[s].p2l_ch_map[c] = (xt_u8)c;
            for (xt_u32 g = 0; g < bcp->geo.num_blk_entrity / 32; g++) bm.remapParityList[g][s] = 0xFFFF;
        }
        init_hw2sw_map(bcp);
    }
    vu_error_inject_t *inj() { return ccp->flash_mgr->vu_err_inject_info; }
    const qlm_board_nand_type *cf() { return &ccp->cf; }
    xt_u64 hw(xt_u64 sw) { return remap_xlat(bcp, sw); }
    xt_u32 entry(xt_u32 type, xt_u32 mode, xt_u64 hw_pba, xt_u32 enable = VU_ERR_ACTIVE, xt_u64 mask = ~0ull)
    {
        vu_error_inject_element_t e{};
        e.errtype = type;
        e.errmode = mode;
        e.hw_pba = hw_pba;
        e.mask = mask;
        e.enable = enable;
        return rvn_vu_inject_error(kIdx, &e);
    }
    xt_u32 remove(xt_u32 type, xt_u64 hw_pba) { return entry(type, 0, hw_pba, VU_ERR_FREE); }

    // The completion a command on queue qid at sw_pba would get, after the
    // injection check: its result and whether an error was injected.
    struct Seen {
        xt_u32 result, ext_result;
        xt_u8 flag;
    };
    Seen complete(xt_u16 qid, xt_u8 op, xt_u64 sw_pba)
    {
        flash_mgr_t *fmp = ccp->flash_mgr;
        const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
        EXPECT_NE(fid, 0xFFFF);
        rvn_app_cmd_new *s = fm_app_cmd(ccp, qid, fid);
        s->app_ctrl.read.sw_pba = sw_pba;
        qlm_nvme_cmpl c{};
        c.opcode = op;
        c.sq_id = qid;
        c.command_id = fid;
        Seen r{};
        vu_error_injection_check_new(fmp, &c, &r.flag);
        r.result = c.result;
        r.ext_result = c.ext_result;
        release_app_cmd_id_new(fmp, qid, fid);
        return r;
    }
};

// A read of an injected address fails at every voltage step; once the entry
// is removed the same read succeeds, and a read elsewhere never failed.
TEST_F(Inject, ReadErrorFiresWhereInjectedAndIsGoneAfterRemoval)
{
    sched_set_system_state(ccp->scheduler, STS_WAIT_SYSTEM_READY);
    auto c = place(die_page(kSb, 4, 2), 0, {0x901, 0x902}, true);
    auto other = place(die_page(kSb, 4, 5), 0, {0x911}, true);
    ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, hw(c[0].e.pba)), 0u);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 1);

    auto read = [&](const Placed &p) {
        ReadIssuer who;
        void *tok = token(1);
        std::vector<xt_u8> run;
        blk_ftl_io_ctx io = read_of(p, run, tok, &who);
        EXPECT_EQ(rvn_submit_read(&io), NO_ERROR);
        EXPECT_TRUE(pump([&] { return who.calls() > 0; }));
        EXPECT_TRUE(drained(io.qid));
        return who.st.empty() ? ERROR_UNKNOWN : who.st[0];
    };
    EXPECT_EQ(read(other[0]), NO_ERROR);
    EXPECT_EQ(retries(), 0u);
    EXPECT_EQ(read(c[0]), CMD_PENDING);
    EXPECT_EQ(retries(), 15u) << "every retry step is failed by the entry";

    ASSERT_EQ(remove(VU_ERR_READ_INJECT, hw(c[0].e.pba)), 0u);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 0);
    EXPECT_EQ(read(c[0]), NO_ERROR);
    EXPECT_EQ(retries(), 15u);
}

// An erase entry fails the erase of its block and die at any page, with the
// entry's plane in the result; a program entry fails the program of its unit.
TEST_F(Inject, EraseAndProgramCompletionsAreRewritten)
{
    const xt_u64 blk = die_page(kSb, 0, 0);
    const xt_u64 plane1 = 1ull << cf()->hw_off_pl;
    ASSERT_EQ(hw(blk) & (cf()->hw_mask_pl << cf()->hw_off_pl), 0u);
    // The page of an erase entry does not matter.
    ASSERT_EQ(entry(VU_ERR_ERASE_INJECT, VU_ERR_MODE_NAND_STATUS, hw(die_page(kSb, 7, 0)) | plane1), 0u);
    Seen e = complete(QLM_HWQ_ERASE, qlm_cmd_erase, blk);
    EXPECT_EQ(e.flag, 1);
    EXPECT_EQ(e.result & 0xF, 1u << 1);
    EXPECT_EQ(complete(QLM_HWQ_ERASE, qlm_cmd_erase, die_page(kSb + 1, 0, 0)).flag, 0) << "another block";
    EXPECT_EQ(complete(QLM_HWQ_ERASE, qlm_cmd_erase, die_page(kSb, 0, 1)).flag, 0) << "another die";
    // An erase entry does not touch programs or reads of the block.
    xt_u32 n = 0;
    const xt_u16 b2n = (xt_u16)fm_wr_qid(ccp, 0, 1, &n);
    EXPECT_EQ(complete(b2n, qlm_cmd_buf2nand, blk).flag, 0);

    const xt_u64 prog = die_page(kSb, 3, 6);
    ASSERT_EQ(entry(VU_ERR_WRITE_INJECT, VU_ERR_MODE_NAND_STATUS, hw(prog)), 0u);
    Seen p = complete(b2n, qlm_cmd_buf2nand, prog);
    EXPECT_EQ(p.flag, 1);
    EXPECT_NE(p.result & 0xF, 0u);
    EXPECT_EQ(complete(b2n, qlm_cmd_buf2nand, die_page(kSb, 3, 7)).flag, 0);

    ASSERT_EQ(remove(VU_ERR_ERASE_INJECT, hw(die_page(kSb, 7, 0)) | plane1), 0u);
    ASSERT_EQ(remove(VU_ERR_WRITE_INJECT, hw(prog)), 0u);
    EXPECT_EQ(complete(QLM_HWQ_ERASE, qlm_cmd_erase, blk).flag, 0);
    EXPECT_EQ(complete(b2n, qlm_cmd_buf2nand, prog).flag, 0);
}

// Read modes rewrite the result as the error path expects; a mismatch entry
// only marks the LBA check and injects no media error.
TEST_F(Inject, ReadModesAndMismatch)
{
    const xt_u64 a = die_page(kSb, 9, 3);
    ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_LDPC, hw(a)), 0u);
    Seen r = complete(QLM_HWQ_INTERNAL_READ, qlm_cmd_read, a);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.result & 0x780000u, 0x780000u);
    EXPECT_EQ(r.result & 0x1000u, 0u);
    ASSERT_EQ(remove(VU_ERR_READ_INJECT, hw(a)), 0u);

    ASSERT_EQ(entry(VU_ERR_MISMATCH_INJECT, VU_ERR_MODE_ECC, hw(a)), 0u);
    r = complete(QLM_HWQ_INTERNAL_READ, qlm_cmd_read, a);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.result, 1u << 31);
}

// Addresses and values outside the drive are refused and leave nothing behind.
TEST_F(Inject, OutOfRangeRequestsAreRefused)
{
    const xt_u64 good = hw(die_page(kSb, 2, 1));
    auto with = [&](xt_u64 mask, xt_u64 off, xt_u64 v) { return (good & ~(mask << off)) | (v << off); };
    struct Case {
        const char *what;
        xt_u32 type, enable;
        xt_u64 pba;
    } cases[] = {
        {"channel", VU_ERR_READ_INJECT, cf()->num_ch <= cf()->hw_mask_ch ? 1u : 0u,
         with(cf()->hw_mask_ch, cf()->hw_off_ch, cf()->num_ch)},
        {"page", VU_ERR_READ_INJECT, cf()->num_pg <= cf()->hw_mask_pg ? 1u : 0u,
         with(cf()->hw_mask_pg, cf()->hw_off_pg, cf()->num_pg)},
        {"block", VU_ERR_WRITE_INJECT, 1, with(cf()->hw_mask_blk, cf()->hw_off_blk, cf()->hw_mask_blk)},
        {"type", 3, 1, good},
        {"state", VU_ERR_READ_INJECT, 4, good},
    };
    for (const Case &c : cases) {
        if (c.enable == 0) continue;  // the field holds no value beyond the drive
        EXPECT_EQ(entry(c.type, VU_ERR_MODE_ECC, c.pba, c.enable), 1u) << c.what;
    }
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 0);
    EXPECT_EQ((xt_u32)inj()->errlist[0].enable, 0u);
    EXPECT_EQ(remove(VU_ERR_READ_INJECT, good), 1u) << "nothing registered";
    EXPECT_EQ(rvn_vu_set_rs_rd_retry_vt_thd(kIdx, 15), ERROR_INVALID_PARAM);
    EXPECT_EQ(rvn_vu_set_rs_rd_retry_vt_thd(kIdx, 3), NO_ERROR);
    EXPECT_EQ(rvn_vu_get_rs_rd_retry_vt_thd(kIdx), 3);
    if (cf()->hw_mask_ch >= cf()->num_ch) {
        vu_error_inject_element_t hw_req{};
        hw_req.hw_pba = with(cf()->hw_mask_ch, cf()->hw_off_ch, cf()->num_ch);
        hw_req.errtype = 1;
        EXPECT_EQ(rvn_vu_inject_err_hw(kIdx, &hw_req), 1u) << "no injection register of that channel";
    }
}

// Removal names an address and a type: the other type's entry at the same
// address stays, and a power-safe entry loses its saved copy with it.
TEST_F(Inject, RemovalTakesOnlyTheNamedEntryAndItsSavedCopy)
{
    const xt_u64 a = hw(die_page(kSb, 5, 4));
    const xt_u64 b = hw(die_page(kSb, 6, 4));
    ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, a, VU_ERR_POWER_SAFE), 0u);
    ASSERT_EQ(entry(VU_ERR_WRITE_INJECT, VU_ERR_MODE_ECC, a), 0u);
    ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, b, VU_ERR_POWER_SAFE), 0u);
    BLOCK_MANAGER &bm = bcp->block_manager;
    EXPECT_EQ((xt_u32)bm.vu_inj_err_cnt, 2u);
    EXPECT_EQ(remove(VU_ERR_MISMATCH_INJECT, a), 1u) << "no mismatch entry there";

    ASSERT_EQ(remove(VU_ERR_READ_INJECT, a), 0u);
    EXPECT_EQ(qlm_atomic_read(&inj()->err_inject_cnt[VU_ERR_READ_INJECT]), 1);
    EXPECT_EQ(qlm_atomic_read(&inj()->err_inject_cnt[VU_ERR_WRITE_INJECT]), 1);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 2);
    ASSERT_EQ((xt_u32)bm.vu_inj_err_cnt, 1u);
    EXPECT_EQ((xt_u64)bm.vu_inj_err_array[0].hw_pba, b);
    EXPECT_EQ(complete(QLM_HWQ_INTERNAL_READ, qlm_cmd_read, die_page(kSb, 5, 4)).flag, 0);
    EXPECT_EQ(complete(QLM_HWQ_INTERNAL_READ, qlm_cmd_read, die_page(kSb, 6, 4)).flag, 1);
}

// Sixty-four power-safe entries are kept; the sixty-fifth is refused.
TEST_F(Inject, SixtyFifthPowerSafeEntryIsRefused)
{
    qlm_os_console_capture(true, false);
    for (xt_u32 p = 0; p < VU_ERR_INJECT_SAVED_CNT; p++)
        ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, hw(die_page(kSb, p, 1)), VU_ERR_POWER_SAFE), 0u) << p;
    EXPECT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, hw(die_page(kSb, 70, 1)), VU_ERR_POWER_SAFE), 1u);
    EXPECT_NE(qlm_os_console_take().find("ps inject err OOB"), std::string::npos);
    qlm_os_console_capture(false);
    EXPECT_EQ((xt_u32)bcp->block_manager.vu_inj_err_cnt, (xt_u32)VU_ERR_INJECT_SAVED_CNT);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), VU_ERR_INJECT_SAVED_CNT);
    rvn_clear_all_injected_error(kIdx);
    EXPECT_EQ((xt_u32)bcp->block_manager.vu_inj_err_cnt, 0u);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 0);
}

// Twenty program entries from the page of the address.
TEST_F(Inject, BatchErrorsCoverTwentyPages)
{
    inject_batch_errors(kIdx, die_page(kSb, 10, 2));
    EXPECT_EQ(qlm_atomic_read(&inj()->err_inject_cnt[VU_ERR_WRITE_INJECT]), 20);
}

// The rebuild hook fails a parity-rebuild read of entity 2 only while the
// boot load rebuilds a checkpoint read (states 68 and 69).
TEST_F(Inject, RebuildReadHookFiresOnlyForItsReadAndState)
{
    // The drive's own manager, its boot-load state set for each case (the
    // buffer-to-NAND thread reads it meanwhile; the held scheduler does
    // not step it) and put back at the end.
    pf_protection_mgr *pmp = ccp->pfp_mgr;
    const xt_u32 saved = pf_load_state(pmp);
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_INTERNAL_READ);
    ASSERT_NE(fid, 0xFFFF);
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_INTERNAL_READ, fid);
    const xt_u64 ent2 = 2ull << cf()->sw_off_ch;
    struct Case {
        const char *what;
        xt_u32 cp, parity_mode, state;
        xt_u64 sw;
        qlmError want;
    };
    const Case cases[] = {
        {"its read in state 68", CP_PARITY_RB, 0, 68, ent2, ERROR_MEDIA_ERROR},
        {"its read in state 69", CP_PARITY_RB, 1, 69, ent2, ERROR_MEDIA_ERROR},
        {"another state", CP_PARITY_RB, 0, 67, ent2, NO_ERROR},
        {"parity mode 3", CP_PARITY_RB, 3, 68, ent2, NO_ERROR},
        {"another entity", CP_PARITY_RB, 0, 68, 1ull << cf()->sw_off_ch, NO_ERROR},
        {"another purpose", CP_BBD, 0, 68, ent2, NO_ERROR},
    };
    for (const Case &c : cases) {
        slot->app_ctrl.cp = c.cp;
        slot->rw.slba.slba_rd.parity_mode = c.parity_mode;
        slot->app_ctrl.read.sw_pba = c.sw;
        pf_set_load_state(pmp, c.state);
        qlm_nvme_cmpl cmpl{};
        EXPECT_EQ(inject_err_raid_data_rebuild(fmp, slot, &cmpl), c.want) << c.what;
    }
    release_app_cmd_id_new(fmp, QLM_HWQ_INTERNAL_READ, fid);
    pf_set_load_state(pmp, saved);
}

TEST_F(Inject, FlashManagerTestToggles)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    ASSERT_EQ(fmp->disable_fm, 0u);
    disable_fm(fmp);
    EXPECT_EQ(fmp->disable_fm, 1u);
    enable_fm(fmp);
    EXPECT_EQ(fmp->disable_fm, 0u);
}

// A new run of the scheduler empties the list while a vendor command
// registers and removes entries: every registration finds the tables in
// place, and once the clears are done the list and its counts agree.
TEST_F(Inject, RegistrationsBesideTheClearOfANewSchedulerRun)
{
    const xt_u64 a = hw(die_page(kSb, 9, 3));
    std::atomic<bool> stop{false};
    std::thread runs([&] {
        while (!stop.load()) init_uv_err_injection(ccp->flash_mgr);
    });
    for (int i = 0; i < 20000; i++) {
        (void)entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, a);
        (void)remove(VU_ERR_READ_INJECT, a);
    }
    stop = true;
    runs.join();
    init_uv_err_injection(ccp->flash_mgr);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 0);
    EXPECT_EQ((xt_u32)inj()->errlist[0].enable, (xt_u32)VU_ERR_FREE);
    ASSERT_EQ(entry(VU_ERR_READ_INJECT, VU_ERR_MODE_ECC, a), 0u);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 1);
    EXPECT_EQ(remove(VU_ERR_READ_INJECT, a), 0u);
}

// --- Across a restart ---------------------------------------------------------

class InjectRestart : public RunningDrive {
protected:
    static vu_error_inject_t *inj() { return rvn_get_ctrl(kRIdx)->flash_mgr->vu_err_inject_info; }
};

TEST_F(InjectRestart, PowerSafeEntryComesBackUntilRemoved)
{
    ASSERT_EQ(start(), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kRIdx);
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u64 sw = (10ull << cf->sw_off_blk) | (3ull << cf->sw_off_pg);
    const xt_u64 hw = remap_xlat(ccp->blk_ctrl, sw);
    vu_error_inject_element_t e{};
    e.errtype = VU_ERR_READ_INJECT;
    e.errmode = VU_ERR_MODE_ECC;
    e.hw_pba = hw;
    e.mask = ~0ull;
    e.enable = VU_ERR_POWER_SAFE;
    ASSERT_EQ(rvn_vu_inject_error(kRIdx, &e), 0u);
    vu_error_inject_element_t plain = e;
    plain.hw_pba = remap_xlat(ccp->blk_ctrl, sw + (1ull << cf->sw_off_pg));
    plain.enable = VU_ERR_ACTIVE;
    ASSERT_EQ(rvn_vu_inject_error(kRIdx, &plain), 0u);
    close_in_order();

    ASSERT_EQ(start(), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 1) << "only the power-safe entry comes back";
    const vu_error_inject_element_t back = inj()->errlist[0];
    EXPECT_EQ((xt_u64)back.hw_pba, hw);
    EXPECT_EQ((xt_u32)back.enable, (xt_u32)VU_ERR_ACTIVE);
    e.enable = VU_ERR_FREE;
    ASSERT_EQ(rvn_vu_inject_error(kRIdx, &e), 0u);
    close_in_order();

    ASSERT_EQ(start(), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&inj()->all_err_inject_cnt), 0) << "a removed entry stays removed";
    EXPECT_EQ((xt_u32)rvn_get_ctrl(kRIdx)->blk_ctrl->block_manager.vu_inj_err_cnt, 0u);
    close_in_order();
}

} // namespace
