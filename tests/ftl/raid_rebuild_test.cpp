// RAID rebuild on the simulated card: a read failing at every step is
// rebuilt from its parity strip with the right bytes and reported to the
// block FTL's error callback; a second failure in the strip makes every
// rebuild fail, and after the cooled retries the read ends once with a media
// error; a removed drive ends a rebuild at once; the strip queries check
// the caller's address.
#include "driver/qlmv_test.h"
#include "err_path.h"

namespace {

// The block FTL's error callback as a test records it.
struct ErrRec {
    std::mutex m;
    std::vector<error_info_ctx> recs;
    std::vector<xt_u32> vals;
    static qlmError cb(qlmError st, void *ctx, xt_u32 v)
    {
        auto *rec = static_cast<error_info_ctx *>(ctx);
        auto *self = static_cast<ErrRec *>(rec->qlm_mdrv);
        std::lock_guard<std::mutex> g(self->m);
        self->recs.push_back(*rec);
        self->vals.push_back(v);
        return NO_ERROR;
    }
};

}  // namespace

TEST_F(ErrPath, EveryStepFailsIsRebuiltFromTheStrip)
{
    ErrRec er;
    error_info_ctx reg{};
    reg.qlm_mdrv = &er;
    rvn_reg_err_handler_cb(kIdx, ErrRec::cb, &reg);
    qlm_atomic_set(&ccp->scheduler->blk_ftl_err_hdl_ready, 1);

    const xt_u32 page = 8;
    auto c = strip(page);
    // Sealed after the strip: its parity is on the card.
    fail_reads(c[1].e.pba, SIM_STEP_NEVER);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[1], run, tok, &who);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(who.calls(), 1u);
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(tok, 0), c[1].data.data(), 4096), 0) << "the rebuilt block";
    EXPECT_EQ(retries(), 15u);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.raid_recover_cnt), 1);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.raid_recover_total_cnt), 1);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.double_raid_err_cnt), 0);
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_EQ(ccp->rrb_mgr->rrb_task_state, RRB_IDLE);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));

    // The block FTL heard of the read error once, with the group's record.
    std::lock_guard<std::mutex> g(er.m);
    ASSERT_EQ(er.recs.size(), 1u);
    const error_info_ctx &r = er.recs[0];
    EXPECT_EQ(r.qlm_mdrv, &er);
    EXPECT_EQ(r.sb_id, kSb);
    EXPECT_EQ(er.vals[0], kSb);
    EXPECT_EQ(r.err_type, EH_ERR_READ);
    EXPECT_EQ(r.stream, 0u);
    EXPECT_EQ(r.step, 1u);
    EXPECT_EQ(r.num_page, 1u);
    EXPECT_EQ(r.erase_retention, 0u);
    // Page 8 of this card is one of three pages programmed together.
    EXPECT_EQ(r.parity_gp_sz, get_parity_b2n_num(bcp, kSb, 0) * 3u);
    EXPECT_EQ(r.remain_len, 0u) << "the append point lies outside the group";
}

// A member of the strip fails too: every rebuild fails, each failure is
// retried after its cooling, and the eleventh failed rebuild completes the
// read with a media error, once.
TEST_F(ErrPath, RebuildThatKeepsFailingEndsWithMediaErrorOnce)
{
    const xt_u32 page = 9;
    auto c = strip(page);
    fail_reads(c[0].e.pba, SIM_STEP_NEVER);
    fail_reads(die_page(kSb, page, 7), SIM_STEP_NEVER);
    const ReadEnd r = read_to_end(c[0]);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(r.st, ERROR_MEDIA_ERROR);
    // Cooling of the ten retried rebuilds: 2 + 4 + 8 x 10 ms at least.
    EXPECT_GE(r.ms, 86u);
    EXPECT_GE(bm_count_read(&bcp->block_manager.raid_recover_total_cnt), 1);
    EXPECT_EQ(qlm_atomic_read(&ccp->flash_mgr->rebuild_retry_cnt), 0);
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// Every die of a strip fails at every step (a block gone unreadable): each
// read still ends once with a media error after its ten cooled retries, but
// the strip's members are read through their steps once in each span of
// time the rebuild remembers their failures, not again for each retried
// rebuild nor for each read of the strip. Once the failures are older than
// that, the members are read again: a read that fails alone is rebuilt with
// the right bytes.
TEST_F(ErrPath, AnUnreadableStripIsReadThroughOnceForAllItsRebuilds)
{
    struct MemberCount {
        std::atomic<int> reads{0};
        static void submit(void *ctx, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd,
                           qlmv_submit_answer *)
        {
            const xt_u32 pm = cmd->slba.slba_rd.parity_mode;
            if (cmd->opcode == qlm_cmd_read && (pm == RAID_XOR || pm == RAID_START))
                static_cast<MemberCount *>(ctx)->reads++;
        }
    } members;
    const qlmv_test_hooks hooks{&members, MemberCount::submit, nullptr};

    const xt_u32 page = 14;
    auto c = strip(page);
    ASSERT_GE(c.size(), 3u);
    for (xt_u32 die = 0; die < 32; die++)
        fail_reads(die_page(kSb, page, die), SIM_STEP_NEVER);
    qlmv_test_set_hooks(d, &hooks);
    const xt_u32 t0 = ccp->scheduler->time_1ms;
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE("read " + std::to_string(k));
        const ReadEnd r = read_to_end(c[k]);
        EXPECT_EQ(r.st, ERROR_MEDIA_ERROR);
        EXPECT_GE(r.ms, 86u) << "the ten cooled retries";
    }
    qlmv_test_set_hooks(d, nullptr);
    // The 31 other members of the strip, each through the 15 steps of its
    // retry, once a span (every step of a read takes a millisecond of this
    // clock: a slow build may see a second span begin).
    const xt_u32 spans = 1 + (ccp->scheduler->time_1ms - t0) / RRB_FAILED_MEMBER_MS;
    EXPECT_LE(members.reads.load(), (int)spans * 31 * 16) << spans << " spans";
    EXPECT_GT(members.reads.load(), 0);
    EXPECT_EQ(qlm_atomic_read(&ccp->flash_mgr->rebuild_retry_cnt), 0);
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_TRUE(drained(RD_INTERNAL_QID));

    sim_nand_fault_clear(nand());
    fail_reads(c[0].e.pba, SIM_STEP_NEVER);
    __atomic_fetch_add(&ccp->scheduler->time_1ms, RRB_FAILED_MEMBER_MS, __ATOMIC_RELAXED);
    const ReadEnd r = read_to_end(c[0]);
    EXPECT_EQ(r.st, NO_ERROR) << "the strip's members were not read again";
    EXPECT_EQ(memcmp(page_of(r.tok, 0), c[0].data.data(), 4096), 0) << "the rebuilt block";
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// A read of a power-failed open group whose parity was kept in reserved
// locations is rebuilt from the strip's dies below the group's last data die
// and from the reserved members, read by hardware address (one of them lies
// outside the strip). When a reserved member fails too, every rebuild fails
// like one with a second failure in the strip (the failed member holds
// zeros here, so the parity buffer's bytes would even be right), whether
// its superblock is known or not, and the read ends with a media error
// after the cooled retries.
TEST_F(ErrPath, ReservedParityRebuildFailsWithAFailedMember)
{
    const xt_u32 page = 12, last = 30;
    auto c = strip(page, last);   // the group's last data die adds nothing to its parity
    const xt_u64 reserved = die_page(kSb, page + 1, 5);
    program_zeros(reserved);
    // The superblock of the members' hardware block is known.
    const xt_u16 remap_before = bcp->block_manager.remapBlockList[0][kSb];
    bcp->block_manager.remapBlockList[0][kSb] =
        (xt_u16)((remap_xlat(bcp, c[0].e.pba) >> ccp->cf.hw_off_blk) & ccp->cf.hw_mask_blk);
    type2_ctrl &t2 = ccp->rrb_mgr->t2_ctrl[0];
    t2 = type2_ctrl{};
    t2.last_pba = die_page(kSb, page, last);
    t2.pba[0] = remap_xlat(bcp, reserved);
    t2.pba[1] = remap_xlat(bcp, die_page(kSb, page, 31));
    fail_reads(c[0].e.pba, SIM_STEP_NEVER);
    struct Read {
        ReadIssuer who;
        std::vector<xt_u8> run;
        void *tok;
    };
    auto read_block = [&](Read &r) {
        r.tok = token(1);
        blk_ftl_io_ctx io = read_of(c[0], r.run, r.tok, &r.who);
        io.pf_open_str6_read = 1;
        ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
        ASSERT_TRUE(pump([&] { return r.who.calls() > 0; }, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(r.who.calls(), 1u);
    };
    Read good;
    read_block(good);
    EXPECT_EQ(good.who.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(good.tok, 0), c[0].data.data(), 4096), 0) << "rebuilt with the reserved members";

    fail_reads(reserved, SIM_STEP_NEVER);
    Read bad;
    read_block(bad);
    EXPECT_EQ(bad.who.st[0], ERROR_MEDIA_ERROR);
    // A member whose superblock is not known ends without a rebuild of its
    // own, failed: the same.
    bcp->block_manager.remapBlockList[0][kSb] = remap_before;
    Read unknown;
    read_block(unknown);
    EXPECT_EQ(unknown.who.st[0], ERROR_MEDIA_ERROR);
    t2 = type2_ctrl{};
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// A rebuild under way when the drive is surprise-removed ends at once with
// the device-gone status and submits nothing more.
TEST_F(ErrPath, RemovedDriveEndsTheRebuild)
{
    const xt_u32 page = 10;
    auto c = strip(page);
    fail_reads(c[2].e.pba, SIM_STEP_NEVER);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[2], run, tok, &who);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->rrb_task_state != RRB_IDLE; }));
    qlm_atomic_set(&ccp->surprising_remove, 1);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }, 200));
    EXPECT_EQ(who.st[0], ERROR_DEVICE_GONE);
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 200));
    qlm_atomic_set(&ccp->surprising_remove, 0);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// The driver refuses member reads and the parity-buffer read of a rebuild:
// a refused member read is issued again on a later pass, a refused
// parity-buffer read fails that rebuild, which is tried again after its
// cooling; the read ends once with the right bytes and nothing stays queued.
TEST_F(ErrPath, RefusedRebuildReadsAreIssuedAgain)
{
    // Refuses the first `members` member reads and the first `parity`
    // parity-buffer reads.
    struct Refuser {
        std::atomic<int> members{2}, parity{1}, seen_members{0}, seen_parity{0};
        static void submit(void *ctx, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd,
                           qlmv_submit_answer *a)
        {
            auto *r = static_cast<Refuser *>(ctx);
            if (cmd->opcode != qlm_cmd_read) return;
            const xt_u32 pm = cmd->slba.slba_rd.parity_mode;
            std::atomic<int> *left = pm == RAID_XOR ? &r->members : pm == RAID_PARITY_WRITE ? &r->parity : nullptr;
            if (!left) return;
            (pm == RAID_XOR ? r->seen_members : r->seen_parity)++;
            if (left->fetch_sub(1) > 0) {
                a->action = QLMV_SUBMIT_REFUSE;
                a->rc = -EAGAIN;
            }
        }
    } ref;
    const qlmv_test_hooks hooks{&ref, Refuser::submit, nullptr};

    const xt_u32 page = 11;
    auto c = strip(page);
    fail_reads(c[1].e.pba, SIM_STEP_NEVER);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[1], run, tok, &who);
    qlmv_test_set_hooks(d, &hooks);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    const bool ended = pump([&] { return who.calls() > 0; });
    qlmv_test_set_hooks(d, nullptr);
    ASSERT_TRUE(ended) << "members seen " << ref.seen_members << ", parity reads seen " << ref.seen_parity;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(who.calls(), 1u);
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(tok, 0), c[1].data.data(), 4096), 0) << "the rebuilt block";
    EXPECT_LT(ref.members.load(), 0) << "the refused member reads were issued again";
    EXPECT_GE(ref.seen_parity.load(), 2) << "a second rebuild after the refused parity-buffer read";
    ASSERT_TRUE(pump([&] { return ccp->rrb_mgr->count == 0; }, 100));
    EXPECT_EQ(ccp->rrb_mgr->rrb_task_state, RRB_IDLE);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// The strip queries of the vendor commands: the usable members of a strip
// and its parity member, nothing for an address outside the card.
TEST_F(ErrPath, StripQueries)
{
    const xt_u64 p = die_page(kSb, 2, 5) | 1;
    std::vector<xt_u64> list(32, 0);
    const xt_u32 n = get_rrb_strip_pba_list(kIdx, p, list.data());
    EXPECT_EQ(n, get_raid_strip_len(ccp->rrb_mgr, p));
    ASSERT_GE(n, 1u);
    EXPECT_EQ(list[0], die_page(kSb, 2, 0) | 1);
    EXPECT_EQ(get_rrb_xor_pba(kIdx, p), die_page(kSb, 2, 31) | 1);
    EXPECT_EQ(get_rrb_strip_pba_list(kIdx, ~0ULL, list.data()), 0u);
    EXPECT_EQ(get_rrb_xor_pba(kIdx, (xt_u64)ccp->cf.num_blk << ccp->cf.sw_off_blk), QLM_INVALID_PBA);
}
