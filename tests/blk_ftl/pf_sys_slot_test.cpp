// The power-fail scan of the open system block, one 4 KiB slot after its
// last summary at a time: each 2 KiB half takes the summary kind its tag
// names, and a slot is the end of what the band wrote when its first half
// holds nothing the band writes or both halves are the drive's padding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "l2p_mpage.h"
#include "mpage_summary.h"
#include "pf_recovery.h"

namespace {

constexpr xt_u64 kUnknown = 0x1234567890ull;
constexpr xt_u32 kNone = ~0u;

void put_tag(xt_u8 *half, xt_u64 tag)
{
    std::memset(half, 0, SYS_UNIT_BYTES);
    std::memcpy(half, &tag, 5);
}

TEST(PfOpenSysSlot, EachHalfTakesItsKindAndTheSlotSaysWhetherTheBandWroteIt)
{
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    struct row {
        const char *what;
        xt_u64 tag[2];
        xt_u32 kind[2];
        xt_u32 written;
    };
    const row rows[] = {
        {"both halves padded by the drive", {0, 0}, {DUMMY, DUMMY}, 0},
        {"padding, then drive padding", {PAD_HEADER_MAGIC, 0}, {PAD, DUMMY}, 1},
        {"drive padding, then the tail page", {0, TAIL_HEADER_MAGIC}, {DUMMY, TAIL}, 1},
        {"routing save, then a tag never written", {ROUTE_HEADER_MAGIC, kUnknown}, {ROUTE, kNone}, 1},
        {"a first half never written", {kUnknown, PAD_HEADER_MAGIC}, {kNone, PAD}, 0},
    };
    std::vector<xt_u8> page(SYS_SLOT_BYTES);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (xt_u32 h = 0; h < 2; h++) {
            put_tag(page.data() + h * SYS_UNIT_BYTES, r.tag[h]);
            mentry at{};
            at.pba = 0x1000;
            at.ep_idx = h;
            xt_u32 kind = 0;
            EXPECT_EQ(open_sumry_recover(d, page.data() + h * SYS_UNIT_BYTES, at, &kind), NO_ERROR);
            EXPECT_EQ(kind, r.kind[h]) << "half " << h;
        }
        EXPECT_EQ(pf_apply_sys_slot(d, 0x1000, page.data()), r.written);
    }
}

// The end of one slot read: what the read's status says decides whether the
// slot is applied at all, before its halves say whether the band wrote it.
TEST(PfOpenSysSlot, ASlotReadThatFailedIsNotAppliedAndAMediaErrorIsALoss)
{
    struct row {
        const char *what;
        qlmError status;
        xt_u64 tag;   // both halves
        xt_u32 go_on;
        int lost;
    };
    const row rows[] = {
        {"a slot of padding that read", NO_ERROR, PAD_HEADER_MAGIC, 1, 0},
        {"a slot the drive padded", NO_ERROR, 0, 0, 0},
        {"the same padding behind a media error", ERROR_MEDIA_ERROR, PAD_HEADER_MAGIC, 0, 1},
        {"a read the device never answered", ERROR_TIMEOUT, PAD_HEADER_MAGIC, 0, 1},
        {"a read refused for the frozen drive", ERROR_ASSERT, PAD_HEADER_MAGIC, 0, 0},
    };
    std::vector<xt_u8> page(SYS_SLOT_BYTES);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        blk_ftl_rig rig;
        qlm_mul_drv *d = &rig.d;
        for (xt_u32 h = 0; h < 2; h++) put_tag(page.data() + h * SYS_UNIT_BYTES, r.tag);
        sys_slot_read req{d, page.data(), 1, 3, 0x1000};
        EXPECT_EQ(submit_4k_mpage_read_cb(r.status, &req), r.go_on);
        EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), r.lost);
    }
}

}  // namespace
