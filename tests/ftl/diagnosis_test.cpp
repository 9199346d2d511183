// Diagnosis manager on the simulated card: a software rebuild XORs the raw
// units of the stripe's members into the rebuild buffer, a member that cannot
// be read fails that rebuild only, and a raw-read request completes.
#include "diagnosis.h"
#include "err_path.h"
#include "pf_protection.h"

namespace {

class Diag : public ErrPath {
protected:
    bool run_until_done()
    {
        return pump([&] {
            diad_task(ccp->diag_mgr);
            return ccp->pfp_mgr->parity_rb_done != 0;
        });
    }
    void rebuild(xt_u32 page, xt_u32 end_die)
    {
        diag_submit req{};
        req.mp_entry.pba = die_page(kSb, page, 0);
        req.end_pba = die_page(kSb, page, end_die);
        req.rb_type = DIAG_RB_TYPE_PARTIAL;
        req.op_code = DIAG_OP_REBUILD;
        ccp->pfp_mgr->parity_rb_done = 0;
        diag_req_submit(kIdx, &req);
    }
    // Slot k of the software die page at base as it lies on the card.
    std::vector<xt_u8> raw_slot(xt_u64 base, xt_u32 k)
    {
        const sim_nand_loc l = loc_of(base);
        sim_hw_addr a{};
        sim_hw_decode(sim_drive_descriptor(qlmv_media(d)), remap_xlat(bcp, base + k), &a);
        const sim_geometry *g = sim_drive_geometry(qlmv_media(d));
        std::vector<xt_u8> out(RVN_UNIT_BYTES);
        sim_nand_status st{};
        sim_nand_read(nand(), &l, a.plane * g->units_per_plane + a.unit, 1, 0, out.data(), &st);
        return out;
    }
};

}  // namespace

// Members 0 to 30 of a strip XORed unit by unit give the parity die's units;
// a member that cannot be read fails its request (and only that one).
TEST_F(Diag, SoftwareRebuildAndAFailedMember)
{
    const xt_u32 page = 2;   // a single-pass page: one page of units
    strip(page);
    rebuild(page, 30);
    ASSERT_TRUE(run_until_done());
    diag_manager *dm = ccp->diag_mgr;
    EXPECT_EQ(dm->double_read_error, 0);
    const xt_u32 N = ccp->cf.num_sw_pl * bcp->geo.number_of_4k_per_plane;
    const xt_u64 parity = die_page(kSb, page, 31);
    for (xt_u32 k = 0; k < N; k++) {
        const std::vector<xt_u8> want = raw_slot(parity, k);
        EXPECT_EQ(memcmp(static_cast<xt_u8 *>(dm->pagein_buf) + (size_t)k * DIAG_BUF_SIZE, want.data(),
                         RVN_UNIT_BYTES),
                  0)
            << "unit " << k;
    }
    EXPECT_EQ(dm->count, 0u);

    // Dies 4 and 7 of page 3 cannot be read at any step: each member read
    // fails its retries and its own rebuild (the other is in its strip).
    strip(3);
    fail_reads(die_page(kSb, 3, 4), SIM_STEP_NEVER);
    fail_reads(die_page(kSb, 3, 7), SIM_STEP_NEVER);
    rebuild(3, 30);
    ASSERT_TRUE(run_until_done());
    EXPECT_EQ(dm->double_read_error, 1);
    EXPECT_EQ(dm->count, 0u);

    // The next request starts clean and succeeds.
    rebuild(page, 30);
    ASSERT_TRUE(run_until_done());
    EXPECT_EQ(dm->double_read_error, 0);
    EXPECT_EQ(memcmp(dm->pagein_buf, raw_slot(parity, 0).data(), RVN_UNIT_BYTES), 0);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// A member read that comes back with read-error bits in its completion
// status, though not as a media error, fails the rebuild like one: the drive
// is not frozen, the waiter sees the end and the failure, and the next
// request succeeds.
TEST_F(Diag, AMemberWithAReadErrorStatusFailsTheRebuild)
{
    diag_manager *dm = ccp->diag_mgr;
    const xt_u32 page = 1;
    strip(page);
    rebuild(page, 30);
    diad_task(dm);   // the request starts
    diad_task(dm);   // the member reads of its first unit go out
    diag_ctx *c = &dm->ctx[dm->head];
    ASSERT_EQ(dm->status, (xt_u32)DIAG_WAITING_CMPL);
    ASSERT_TRUE(pump([&] { return qlm_atomic_read(&c->finish_cnt) == qlm_atomic_read(&c->submit_cnt); }));
    ASSERT_EQ(dm->double_read_error, 0);
    ASSERT_NE(c->raw_data.cmpl_ctx[5].cmd_id, 0xFFFF);
    c->raw_data.cmpl_ctx[5].cmpl_status.val |= 1u;   // a read-error bit
    ASSERT_TRUE(run_until_done());
    EXPECT_EQ(dm->double_read_error, 1);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0) << "a failed member does not freeze the drive";
    EXPECT_EQ(dm->count, 0u);

    rebuild(page, 30);
    ASSERT_TRUE(run_until_done());
    EXPECT_EQ(dm->double_read_error, 0);
    EXPECT_EQ(memcmp(dm->pagein_buf, raw_slot(die_page(kSb, page, 31), 0).data(), RVN_UNIT_BYTES), 0);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// A raw read of a unit completes on the diagnosis steps; the ring refuses
// its 101st request.
TEST_F(Diag, RawReadAndTheRing)
{
    auto c = place(die_page(kSb, 5, 2), 0, {0x44}, false);
    diag_submit req{};
    req.mp_entry.pba = c[0].e.pba;
    req.op_code = DIAG_OP_RAW;
    diag_req_submit(kIdx, &req);
    diag_manager *dm = ccp->diag_mgr;
    ASSERT_TRUE(pump([&] {
        diad_task(dm);
        return dm->count == 0;
    }));
    EXPECT_EQ(memcmp(dm->raw_buf[0], c[0].raw.data(), c[0].raw.size()), 0);
    for (int i = 0; i < DIAG_RING_SIZE; i++)
        diag_req_submit(kIdx, &req);
    EXPECT_EQ(dm->count, (xt_u32)DIAG_RING_SIZE);
    diag_req_submit(kIdx, &req);
    EXPECT_EQ(dm->count, (xt_u32)DIAG_RING_SIZE);
    ASSERT_TRUE(pump([&] {
        diad_task(dm);
        return dm->count == 0;
    }));
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}
