// The map-log rebuild of one open block from chunk records the test lays
// out unit by unit: runs end at 64 following chunks, chunks whose LBA failed
// the drive's check and error-handling padding are counted, an atomic-write
// group cut by the stop becomes a padded entry, and a buffer never runs past
// its room.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "mempool.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 kSb = 9;

chunk_record chunk(xt_u64 lba, xt_u8 clen, xt_u64 flags = 0)
{
    return {CHUNK_SIGNATURE | ((xt_u64)clen * 4 << 24), (lba & CHUNK_LBA_MASK) | flags};
}

class Rebuild : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    open_blk_scan_ctx *S = nullptr;
    std::vector<std::vector<chunk_record>> units;

    void SetUp() override
    {
        qlm_os_console_capture(true);
        d->mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        ASSERT_EQ(open_blk_scan_init(d), NO_ERROR);
        ASSERT_EQ(open_blk_scan_queue(d, 0, kSb, 1), NO_ERROR);
        ASSERT_EQ(determine_open_blk(d), NO_ERROR);
        S = open_blk_scan_find(d, kSb);
        ASSERT_NE(S, nullptr);
    }
    void TearDown() override
    {
        open_blk_scan_free(d);
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_os_console_capture(false);
    }
    // Parses the units in order as the parse thread does.
    qlmError parse()
    {
        qlm_atomic_set(&S->total_b2n, (xt_32)units.size());
        for (xt_u32 u = 0; u < units.size(); u++) {
            std::vector<chunk_record> buf = units[u];
            buf.push_back({~0ull, ~0ull});
            const hdr_parse_unit pu{buf.data(), u, lead(u)};
            const qlmError rc = parse_headr_abstrcn_buff(&S->hdr_parse_ctx, &pu);
            if (rc != NO_ERROR) return rc;
        }
        return NO_ERROR;
    }
    mentry lead(xt_u32 u)
    {
        mentry l{};
        l.pba = rvn_get_b2n_pba(d->rvn_devID, u, kSb, 0).pba;
        return l;
    }
    std::map<xt_u64, mentry> replay()
    {
        std::map<xt_u64, mentry> m;
        EXPECT_EQ(open_blk_scan_replay(
                      d, [](void *a, xt_u32, xt_u64 lba, mentry e) { (*static_cast<std::map<xt_u64, mentry> *>(a))[lba] = e; },
                      &m),
                  NO_ERROR);
        return m;
    }
    const obs_blk_log &log() { return S->log; }
    bool padded_entry(xt_u32 i) { return log().ml[i].map_entry == MLOG_PAD_MAP_ENTRY && log().ml[i].lba == MLOG_PAD_LBA; }
};

// 70 consecutive LBAs in one unit: the first entry takes 64 following
// chunks (the 65th one starts the next entry, no assert), the next 5 more.
TEST_F(Rebuild, RunEndsAfter64FollowingChunks)
{
    units.emplace_back();
    for (xt_u64 l = 0; l < 70; l++) units[0].push_back(chunk(100 + l, 8));
    ASSERT_EQ(parse(), NO_ERROR);
    ASSERT_EQ(log().ml_cnt, 2u);
    EXPECT_EQ(log().ml[0].lba, 100u);
    EXPECT_EQ(log().ml[0].map_entry >> 56, 64u);
    EXPECT_EQ(log().ml[1].lba, 165u);
    EXPECT_EQ(log().ml[1].map_entry >> 56, 4u);
    EXPECT_EQ(log().cl_cnt, 68u);
    EXPECT_FALSE(qlm_drive_frozen(d));
    const auto m = replay();
    EXPECT_EQ(m.size(), 70u);
    mentry second;
    second.data = log().ml[1].map_entry;
    EXPECT_EQ(m.at(165).pba, second.pba);
    EXPECT_EQ(m.at(165).ccp_off, second.ccp_off);
}

// Chunks whose LBA failed the drive's check become padded entries (counted
// in `padded`), error-handling padding (LBA all ones) is counted in
// `eh_padded`; a unit that ends at the padding signature closes its buffer
// with a padded entry; a unit without records hands the buffer over.
TEST_F(Rebuild, BadLbasPaddingAndUnreadableUnits)
{
    units.push_back({chunk(10, 8), chunk(11, 8), chunk(12, 8, CHUNK_BAD_LBA_BITS), chunk(13, 8),
                     chunk(CHUNK_LBA_MASK, 8), {CHUNK_PAD_SIGNATURE, ~0ull}});
    units.push_back({});                         // nothing arrived
    units.push_back({chunk(20, 8), chunk(21, 8)});
    ASSERT_EQ(parse(), NO_ERROR);
    const auto m = replay();
    EXPECT_EQ(m.count(12), 0u) << "a chunk whose LBA failed the check maps nothing";
    for (xt_u64 l : {10u, 11u, 13u, 20u, 21u}) EXPECT_EQ(m.count(l), 1u) << l;
    EXPECT_EQ(S->footer.eh_padded, 1u);
    EXPECT_EQ(S->footer.padded, 2u) << "the bad LBA and the padding signature";
    EXPECT_TRUE(padded_entry(1)) << "the bad LBA";
    bool closed = false;
    for (xt_u32 i = 2; i < log().ml_cnt; i++) closed = closed || padded_entry(i);
    EXPECT_TRUE(closed) << "the padding signature closed the buffer";
    EXPECT_EQ(log().ml_cnt + log().cl_cnt - S->footer.padded - S->footer.eh_padded, S->footer.footer_total_lba);
}

// Atomic writes on: a group still open when the data ends (its last chunk
// has bit 58 set) is voided into a padded entry, its chunks counted in
// `aw_padded` and its CLEN bytes dropped; the group before it stays.
TEST_F(Rebuild, AtomicGroupCutByTheStopIsPadded)
{
    d->atomic_write = 1;
    units.push_back({chunk(0, 8, CHUNK_AW_BIT), chunk(1, 8), chunk(50, 8, CHUNK_AW_BIT), chunk(51, 8, CHUNK_AW_BIT),
                     chunk(52, 8, CHUNK_AW_BIT)});
    ASSERT_EQ(parse(), NO_ERROR);
    const auto m = replay();
    EXPECT_EQ(m.count(0), 1u);
    EXPECT_EQ(m.count(1), 1u);
    for (xt_u64 l : {50u, 51u, 52u}) EXPECT_EQ(m.count(l), 0u) << l;
    EXPECT_EQ(S->footer.aw_padded, 3u);
    EXPECT_EQ(S->footer.padded, 1u);
    EXPECT_EQ(log().cl_cnt, 1u) << "only the first group's CLEN byte";
    d->atomic_write = 0;
}

// The last chunk before the padding signature failed the LBA check with its
// atomic-write bit set: its entry is already padded and has no run to void;
// the CLEN bytes of the run before it stay.
TEST_F(Rebuild, PaddedEntryIsNotVoidedAgain)
{
    d->atomic_write = 1;
    units.push_back({chunk(0, 8), chunk(1, 8), chunk(2, 8, CHUNK_BAD_LBA_BITS | CHUNK_AW_BIT),
                     {CHUNK_PAD_SIGNATURE, ~0ull}});
    ASSERT_EQ(parse(), NO_ERROR);
    EXPECT_EQ(log().cl_cnt, 1u);
    EXPECT_EQ(log().ml_cnt, 3u);
    EXPECT_EQ(S->footer.aw_padded, 0u);
    EXPECT_EQ(replay().size(), 2u);
    d->atomic_write = 0;
}

// More runs in one unit than a b2n buffer has entries: the buffer is handed
// over and the rebuild goes on in a new one, nothing written past its room.
TEST_F(Rebuild, FullBufferIsHandedOverNotOverrun)
{
    units.emplace_back();
    for (xt_u64 l = 0; l < B2N_MLOG_ENTRIES + 100; l++) units[0].push_back(chunk(l * 2, 1));
    ASSERT_EQ(parse(), NO_ERROR);
    EXPECT_EQ(log().ml_cnt, B2N_MLOG_ENTRIES + 100);
    EXPECT_GE(log().buffers, 2u);
    EXPECT_EQ(replay().size(), B2N_MLOG_ENTRIES + 100);
}

}  // namespace
