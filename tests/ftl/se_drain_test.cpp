// A secure erase on the simulated drive, through the device-layer operations
// in the order the block FTL's secure erase calls them: with data still in
// the stream buffers of several streams, the drain pads and programs them,
// every user superblock is erased, none of the earlier data reads back, and
// the drive comes back empty and takes new writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "b2n_manager.h"
#include "read_scrub.h"
#include "scheduler_hooks.h"
#include "se_drain.h"
#include "secure_erase.h"
#include "write_stack.h"

namespace {

constexpr int kIdx = 12;

class SecureEraseStack : public DriveStack {
protected:
    SecureEraseStack() : DriveStack(kIdx) {}

    // One write of `len` blocks from lba on `stream`; waits for its calls.
    void write(xt_u32 stream, xt_u64 lba, xt_u32 len, WriteCtx &ctx, std::vector<xt_u8> &data, Issuer &who,
               size_t calls)
    {
        data.clear();
        for (xt_u32 i = 0; i < len; i++) {
            auto b = block_of(lba + i, true);
            data.insert(data.end(), b.begin(), b.end());
        }
        ctx.who = &who;
        list_ = std::make_unique<qlm_lba_list>();
        list_->nr_seg = 1;
        list_->nr_lba = len;
        list_->lba_arr[0].lba = lba;
        list_->lba_arr[0].nr_seg_lba = len;
        lc_.lba_list = list_.get();
        blk_ftl_io_ctx io = request(stream, len, data.data(), &ctx);
        io.lbactx = &lc_;
        if (stream == 0) {
            io.pos_ctx.io_mode.comp_stream = 1;
            io.pos_ctx.io_mode.comp_io = 1;
        }
        const size_t before = who.calls();
        ASSERT_EQ(submit(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(before + calls));
    }
    // True when the chunk of `entry` reads back as `want`.
    bool reads_as(xt_u64 entry, xt_u32 stream, bool comp, xt_u64 lba, const xt_u8 *want)
    {
        std::vector<xt_u8> page;
        return read_entry_status(entry, stream, comp, lba, page) == NO_ERROR && memcmp(page.data(), want, 4096) == 0;
    }
    xt_u32 sblock_of(xt_u64 entry) const
    {
        return (xt_u32)(((entry & 0xFFFFFFFFFULL) >> ccp_->cf.sw_off_blk) & ccp_->cf.sw_mask_blk);
    }

    std::unique_ptr<qlm_lba_list> list_;
    lba_ctx lc_{};
};

TEST_F(SecureEraseStack, DrainsErasesAndComesBackEmpty)
{
    // The drain's stream flush names the last unit the stream posted, which
    // can lie in a later parity group than the open one: the card pads and
    // programs every posted group up to it, or the drain would never end.
    // Data buffered on the host stream and on the system stream.
    Issuer who;
    WriteCtx host, sys;
    std::vector<xt_u8> host_data, sys_data;
    write(0, 4000, 6, host, host_data, who, 2);
    write(RVN_SYS_STREAM, 0, 1, sys, sys_data, who, 1);
    ASSERT_TRUE(reads_as(host.host.each_pba[0], 0, true, 4000, host_data.data())) << "readable before the erase";
    mentry se{};
    se.pba = sys.host.each_pba[2];
    se.comp_len = 255;
    const std::vector<xt_u64> old_entries{host.host.each_pba[0], host.host.each_pba[5]};
    std::set<xt_u32> used{sblock_of(host.host.each_pba[0]), sblock_of(se.data)};

    const xt_u8 dev = kIdx;
    blk_ftl_stop_rvn_internal(dev, 1);
    rvn_set_b2n_status(dev);
    rvn_se_dealloc_blk(dev);
    blk_ftl_se_in_progress(dev, 1);
    ASSERT_EQ(rvn_security_erase_reset_bf2n(dev), NO_ERROR);
    ASSERT_EQ(rvn_security_erase_check_padding_status(dev), NO_ERROR);
    rvn_security_erase_reset_outsatnding_b2n(dev);
    blk_ftl_wait_to_finish_outstanding_cmds(dev);
    ASSERT_EQ(blk_ftl_secure_erase(dev), NO_ERROR);
    // Every user superblock is erased, before the free system takes them back.
    const BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    for (xt_u32 s : used) EXPECT_EQ(bm.blockTable[s].erased_by_se, SE_ERASED) << "superblock " << s;
    for (xt_u32 s = 2; s < ccp_->cf.num_blk; s++) {
        const xt_u8 st = bm.blockTable[s].status;
        EXPECT_TRUE(st != BS_ACTIVE_BLOCK && st != BS_OPEN_BLOCK && st != BS_SEALED_BLOCK) << s << " " << (int)st;
    }
    rvn_set_se_timestamp(dev, 1);
    blk_ftl_se_in_progress(dev, 0);
    rvn_reset_read_scrub(dev);
    blk_ftl_stop_rvn_internal(dev, 0);
    rvn_reset_data_loss_status(dev);
    rvn_reset_b2n_status(dev);
    rvn_data_copy_flag_clean(dev);

    EXPECT_NE(xt_u32(bm.secure_erase_time), 0u);
    EXPECT_EQ(ccp_->sblk1_erase_state, 73);
    EXPECT_FALSE(reads_as(old_entries[0], 0, true, 4000, host_data.data())) << "earlier data is gone";
    EXPECT_FALSE(reads_as(old_entries[1], 0, true, 4005, host_data.data() + 5 * 4096));
    EXPECT_FALSE(reads_as(se.data, RVN_SYS_STREAM, false, 0, sys_data.data()));

    // The empty drive takes and returns new data.
    WriteCtx again;
    std::vector<xt_u8> again_data;
    write(0, 8000, 2, again, again_data, who, 2);
    EXPECT_TRUE(reads_as(again.host.each_pba[1], 0, true, 8001, again_data.data() + 4096));
}

}  // namespace
