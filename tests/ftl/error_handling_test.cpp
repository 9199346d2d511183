// Error-handling manager on an opened drive: program, read and erase errors
// as the block FTL's callbacks receive them (or do not), early switches, the
// sealed block table and read-disturb counting.
#include <gtest/gtest.h>

#include "err_path.h"
#include "pf_protection.h"

namespace {

struct Cb {
    std::vector<error_info_ctx> err;
    std::vector<qlmError> err_status;
    std::vector<error_info_ctx> seal;
    std::vector<xt_u32> sealed;   // superblocks the block FTL holds sealed
    std::vector<read_distb_info> distb;
    static Cb *of(void *ctx) { return static_cast<Cb *>(static_cast<error_info_ctx *>(ctx)->qlm_mdrv); }
    static qlmError on_err(qlmError st, void *ctx, xt_u32)
    {
        of(ctx)->err.push_back(*static_cast<error_info_ctx *>(ctx));
        of(ctx)->err_status.push_back(st);
        return NO_ERROR;
    }
    static qlmError on_seal(qlmError st, void *ctx, xt_u32)
    {
        of(ctx)->seal.push_back(*static_cast<error_info_ctx *>(ctx));
        return st == NEED_CHECK_BLK_STATE ? NO_ERROR : ERROR_CODE;
    }
    static qlmError on_is_sealed(qlmError, void *ctx, xt_u32 blk)
    {
        for (xt_u32 b : of(ctx)->sealed)
            if (b == blk)
                return BLK_IS_SEALED;
        return NO_ERROR;
    }
    static qlmError on_distb(qlmError, void *ctx, xt_u32)
    {
        auto *r = static_cast<read_distb_info *>(ctx);
        static_cast<Cb *>(r->qlm_mdrv)->distb.push_back(*r);
        return NO_ERROR;
    }
};

class ErrHdl : public ErrPath {
protected:
    Cb cb;
    error_info_ctx err_reg{}, seal_reg{}, sealed_reg{};
    read_distb_info distb_reg{};
    static constexpr xt_u32 kOpen = 9;

    void SetUp() override
    {
        ErrPath::SetUp();
        err_reg.qlm_mdrv = seal_reg.qlm_mdrv = sealed_reg.qlm_mdrv = distb_reg.qlm_mdrv = &cb;
        rvn_reg_err_handler_cb(kIdx, Cb::on_err, &err_reg);
        rvn_reg_err_handle_seal_user_blk(kIdx, Cb::on_seal, &seal_reg);
        rvn_reg_is_blk_sealed(kIdx, Cb::on_is_sealed, &sealed_reg);
        rvn_reg_read_distb_cb(kIdx, Cb::on_distb, &distb_reg);
        qlm_atomic_set(&ccp->scheduler->blk_ftl_err_hdl_ready, 1);
    }
    // An open superblock of stream 0 in active-block slot 0.
    qlm_active_blk *open_block(xt_u32 sb, xt_u8 stream = 0)
    {
        create_skip_maps(bcp, sb, stream);
        BLOCK_PARAM *bp = &bcp->block_manager.blockTable[sb];
        bp->status = BS_ACTIVE_BLOCK;
        bp->stream = stream;
        bp->total_aval_len = get_sblock_space(bcp, sb, 0);
        qlm_active_blk *a = &bcp->block_manager.blk_fifo.blk_list[0];
        a->blk_id = (xt_u16)sb;
        a->status = BS_ACTIVE_BLOCK;
        a->stream = stream;
        qlm_atomic_set(&a->prog_error, 0);
        // Some data committed: the last committed unit is in the superblock.
        a->cp_cpl_sz = 40 * RVN_UNIT_BYTES;
        return a;
    }
};

}  // namespace

// A program failure on an open superblock: planes marked grown bad, counted,
// the superblock switched early, a checkpoint asked for, and the block FTL
// told EH_ERR_WRITE with the group's record. The same failure on superblock
// 1, or reported from stream 4's program queue, is marked but not told.
TEST_F(ErrHdl, ProgramErrorsReachTheErrorCallback)
{
    qlm_active_blk *a = open_block(kOpen);
    const xt_u64 pba = die_page(kOpen, 3, 4);
    rvn_app_cmd_new cmd{};
    cmd.app_ctrl.qid = 16;
    cmd.app_ctrl.b2n.sw_pba = pba;
    const xt_32 errs = bm_count_read(&bcp->block_manager.program_err_cnt);
    const xt_32 cps = qlm_atomic_read(&ccp->flush_cp);
    program_eor_handler_new(ccp->flash_mgr, &cmd, 0x2);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.program_err_cnt), errs + 1);
    EXPECT_GT(qlm_atomic_read(&ccp->flush_cp), cps);
    EXPECT_EQ(qlm_atomic_read(&a->prog_error), 1);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.prog_error_blk_cnt[0]), 1);
    EXPECT_EQ(bcp->block_manager.blockTable[kOpen].early_blk_switch_flag, 1);
    ASSERT_EQ(cb.err.size(), 1u);
    const error_info_ctx &r = cb.err[0];
    EXPECT_EQ(cb.err_status[0], NO_ERROR);
    EXPECT_EQ(r.sb_id, kOpen);
    EXPECT_EQ(r.err_type, EH_ERR_WRITE);
    EXPECT_EQ(r.stream, 0u);
    EXPECT_EQ(r.step, 1u);
    EXPECT_EQ(r.num_page, 1u);
    EXPECT_GT(r.parity_gp_sz, 0u);
    EXPECT_EQ(err_reg.pe_count, bcp->block_manager.blockTable[kOpen].hotCount);

    cmd.app_ctrl.b2n.sw_pba = die_page(1, 3, 4);
    program_eor_handler_new(ccp->flash_mgr, &cmd, 0x1);
    cmd.app_ctrl.qid = 11;
    cmd.app_ctrl.b2n.sw_pba = pba + (1ULL << ccp->cf.sw_off_pg);
    program_eor_handler_new(ccp->flash_mgr, &cmd, 0x1);
    EXPECT_EQ(cb.err.size(), 1u);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.program_err_cnt), errs + 3);

    // Nothing reaches the block FTL before its error handler is ready.
    qlm_atomic_set(&ccp->scheduler->blk_ftl_err_hdl_ready, 0);
    cmd.app_ctrl.qid = 16;
    cmd.app_ctrl.b2n.sw_pba = pba;
    program_eor_handler_new(ccp->flash_mgr, &cmd, 0x1);
    EXPECT_EQ(cb.err.size(), 1u);
}

// Erase failures mark planes grown bad and are counted, never registered;
// a status naming no plane marks them all.
TEST_F(ErrHdl, EraseErrorsAreMarkedNotRegistered)
{
    const xt_u64 pba = die_page(kOpen, 0, 3);
    const xt_u32 die = addr_phy_die_pos(&bcp->geo, pba);
    const xt_u8 before = bcp->block_manager.fblock[kOpen][die].byte;
    const xt_32 n = bm_count_read(&bcp->block_manager.erase_err_cnt);
    erase_eor_handler(ccp->flash_mgr, pba, 0x00);
    const xt_u8 all = (xt_u8)((1u << ccp->cf.num_hw_pl) - 1);
    EXPECT_EQ(bcp->block_manager.fblock[kOpen][die].byte, (xt_u8)(before | (all << 4)));
    EXPECT_EQ(bm_count_read(&bcp->block_manager.erase_err_cnt), n + 1);
    erase_eor_handler(ccp->flash_mgr, die_page(1, 0, 3), 0x01);
    EXPECT_EQ(ccp->pfp_mgr->sblock1_erase_failure, 1);
    EXPECT_TRUE(cb.err.empty());
}

// Read errors found by read scrub register once per page and group; data
// retention registers every time; an error in the map-log area is dropped.
TEST_F(ErrHdl, ReadScrubRegistersOncePerPage)
{
    ccp->blk_ftl_ready = 1;
    const xt_u64 pba = die_page(kSb, 4, 2);
    check_read_err_cnt_new(bcp, pba, 3, EHDM_READ_SCRUB);
    check_read_err_cnt_new(bcp, pba, 3, EHDM_READ_SCRUB);
    ASSERT_EQ(cb.err.size(), 1u);
    EXPECT_EQ(cb.err[0].err_type, EH_ERR_READ);
    // Data retention on a sealed user superblock: the seal callback with 21.
    check_read_err_cnt_new(bcp, pba, 7, EHDM_DR_GC);
    check_read_err_cnt_new(bcp, pba, 7, EHDM_DR_GC);
    EXPECT_EQ(cb.seal.size(), 2u);
    EXPECT_EQ(cb.seal[0].err_type, EH_DR_GC);
    EXPECT_EQ(seal_reg.pe_count, bcp->block_manager.blockTable[kSb].hotCount);
    EXPECT_EQ(bcp->block_manager.blockTable[kSb].early_blk_switch_flag, 1);
    // At or after the map-log start of the sealed superblock: dropped.
    EXPECT_EQ(reg_eor_info(ccp->flash_mgr, bcp->block_manager.blockTable[kSb].ml_PBA, EH_ERR_READ), 1);
    EXPECT_EQ(cb.err.size(), 1u);
    // A parity die is never scrubbed.
    check_read_err_cnt_new(bcp, die_page(kSb, 5, 31), 3, EHDM_READ_SCRUB);
    EXPECT_EQ(cb.err.size(), 1u);
    // Superblocks 0 and 1 answer 0 and register nothing.
    EXPECT_EQ(reg_eor_info(ccp->flash_mgr, die_page(1, 2, 2), EH_ERR_READ), 0);
    EXPECT_EQ(cb.err.size(), 1u);
}

// An early switch of an open superblock counts twice, asks for the block
// FTL's work once, and a second request is only counted.
TEST_F(ErrHdl, EarlySwitch)
{
    ccp->blk_ftl_ready = 1;
    qlm_active_blk *a = open_block(kOpen);
    rvn_set_early_switch_block(kIdx, 0, kOpen);
    EXPECT_EQ(qlm_atomic_read(&a->prog_error), 2);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.prog_error_blk_cnt[0]), 1);
    ASSERT_EQ(cb.err.size(), 1u);
    EXPECT_EQ(cb.err[0].err_type, EH_EARLY_SWITCH);
    rvn_set_early_switch_block(kIdx, 0, kOpen);
    EXPECT_EQ(qlm_atomic_read(&a->prog_error), 4);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.prog_error_blk_cnt[0]), 1);
    // Erase retention during a secure erase: an early switch that says so.
    check_read_err_cnt_new(bcp, die_page(kOpen, 1, 1), 0, EHDM_ERASE_RETENTION_SE);
    ASSERT_GE(cb.err.size(), 3u);
    EXPECT_EQ(cb.err.back().err_type, EH_EARLY_SWITCH);
    EXPECT_EQ(cb.err.back().erase_retention, 2u);
}

// The sealed block table: kept per superblock of the drive (0 and 1 never),
// peeked by stored PE count among the superblocks the block FTL holds
// sealed, emptied of superblocks erased since they were listed.
TEST_F(ErrHdl, SealedBlockTable)
{
    const xt_u32 last = ccp->cf.num_blk - 1;
    sbt_push(kIdx, 1, 5);
    sbt_push(kIdx, ccp->cf.num_blk, 5);
    EXPECT_EQ(blk_is_in_sbt(kIdx, 1), 0);
    EXPECT_EQ(sbt_peek(kIdx), 0xFFFFFFFFu);
    BLOCK_PARAM *bt = bcp->block_manager.blockTable;
    bt[7].hotCount = 300;
    bt[8].hotCount = 300;
    bt[last].hotCount = 301;
    sbt_push(kIdx, 7, 300);
    sbt_push(kIdx, 8, 300);
    sbt_push(kIdx, last, 301);
    EXPECT_EQ(blk_is_in_sbt(kIdx, last), 1);
    EXPECT_EQ(is_sbt_sealed_blk_empty(kIdx), 1u) << "none is sealed for the block FTL";
    cb.sealed = {7, 8};
    EXPECT_EQ(is_sbt_sealed_blk_empty(kIdx), 0u);
    EXPECT_EQ(sbt_peek(kIdx), 7u) << "equal counts: the lower superblock";
    cb.sealed.push_back(last);
    EXPECT_EQ(sbt_peek(kIdx), last);
    bt[last].hotCount = 302;   // erased since it was listed
    EXPECT_EQ(sbt_peek(kIdx), 7u);
    EXPECT_EQ(blk_is_in_sbt(kIdx, last), 0);
    sbt_pop(kIdx, 7);
    EXPECT_EQ(sbt_peek(kIdx), 8u);
    EXPECT_EQ(is_sbt_blk_sealed(kIdx, 8), (xt_u32)BLK_IS_SEALED);
    // Data retention on a sealed map-page superblock lists it.
    bt[12].status = BS_SEALED_BLOCK;
    bt[12].stream = RVN_SYS_STREAM;
    bt[12].hotCount = 40;
    reg_eor_info(ccp->flash_mgr, die_page(12, 1, 1), EH_DR_GC);
    EXPECT_EQ(blk_is_in_sbt(kIdx, 12), 1);
}

// Read-disturb counting: with performance provisioning a die's total moves
// every 16 reads of a CPU; reaching the superblock's threshold hands the
// block FTL the die's range and starts over.
TEST_F(ErrHdl, ReadDisturbTriggersAtTheThreshold)
{
    ccp->performance_provision = 1;
    ccp->read_disturb_lower_bound = 64;
    ccp->read_disturb_higher_bound = 64 + ccp->cf.num_blk * 16;
    const xt_u32 threshold = 64 + 16 * kSb;
    rvn_app_cmd_new cmd{};
    cmd.app_ctrl.read.sw_pba = die_page(kSb, 2, 3);
    const xt_u32 e = addr_die_pos(&bcp->geo, cmd.app_ctrl.read.sw_pba);
    for (xt_u32 i = 0; i < threshold - 16; i++)
        increase_read_cnt_new(bcp, &cmd);
    EXPECT_TRUE(cb.distb.empty());
    EXPECT_GE(bcp->block_manager.fblock_rdcnt[kSb][e], threshold - 32);
    for (xt_u32 i = 0; i < 32 && cb.distb.empty(); i++)
        increase_read_cnt_new(bcp, &cmd);
    ASSERT_EQ(cb.distb.size(), 1u);
    const read_distb_info &r = cb.distb[0];
    EXPECT_EQ(r.sb_id, kSb);
    EXPECT_EQ(r.stream, 0u);
    EXPECT_EQ(addr_die_pos(&bcp->geo, r.start_pba), e);
    EXPECT_EQ(addr_page(&bcp->geo, r.start_pba), 0u);
    EXPECT_EQ(r.num_page, ccp->cf.num_pg);
    EXPECT_EQ(bcp->block_manager.fblock_rdcnt[kSb][e], 0u);
    EXPECT_EQ(read_dis_next_b2n_pba(kIdx, kSb, die_page(kSb, ccp->cf.num_pg - 1, 3)), ~0ULL);
    EXPECT_EQ(read_dis_next_b2n_pba(kIdx, kSb, die_page(kSb, 2, 3)), die_page(kSb, 3, 3));
}
