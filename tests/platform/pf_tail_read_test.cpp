// A power cut with a user block open, and the block's last written die
// pages no longer read when the drive starts again. The power-loss start
// must not take the unreadable end for erased flash: every acknowledged
// write either reads back as written, or the drive is in data-loss mode
// and says so. A start that comes up serving older data or zeros for an
// acknowledged write is the fault.
#include <algorithm>

#include "blk_ftl/media_fault.h"
#include "platform/pf_cut_rig.h"
#include "program_order.h"
#include "sblock_layout.h"
#include "simdrive/sim_nand.h"

namespace {

class PfTailRead : public PfCutRig, public ::testing::WithParamInterface<sim_card_model> {
protected:
    PfTailRead() { model_ = GetParam(); }

    // The die pages of the superblock holding `pba`, in program order.
    std::vector<sim_nand_loc> block_pages(xt_u64 pba)
    {
        block_ctrl *bcp = ccp_->blk_ctrl;
        const qlm_board_nand_type *cf = &ccp_->cf;
        const xt_u64 sb = (pba >> cf->sw_off_blk) & cf->sw_mask_blk;
        std::vector<sim_nand_loc> pages;
        xt_u64 p = get_first_valid_pba_sblock(bcp, (xt_u32)sb);
        for (int n = 0; n < 1000000 && ((p >> cf->sw_off_blk) & cf->sw_mask_blk) == sb;
             n++, p = get_next_b2n_pba(bcp, p, 0, 0)) {
            const sim_nand_loc l = rig_nand_loc(kIdx, ccp_, p);
            if (std::none_of(pages.begin(), pages.end(), [&](const sim_nand_loc &o) {
                    return o.die == l.die && o.block == l.block && o.page == l.page;
                }))
                pages.push_back(l);
        }
        return pages;
    }
};

// The newest host writes lie in the open block's last written pages; those
// pages fail every read at the start (one page, or the last pages on several
// dies, so that no parity group can rebuild them). The start either reads
// them back (a parity rebuild) or ends in data-loss mode; no read returns
// anything but the last acknowledged data of its LBA.
TEST_P(PfTailRead, AnOpenBlockWhoseLastPagesDoNotReadIsNotTakenForEmpty)
{
    // A page that reads at a later read-voltage step is not lost: the start
    // reads it there and comes up with everything.
    const struct {
        const char *name;
        size_t pages;
        xt_u8 clear_step;
    } cases[] = {{"the last written page", 1, SIM_STEP_NEVER},
                 {"the last four written pages", 4, SIM_STEP_NEVER},
                 {"the last four written pages, read at a retry step", 4, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_fresh());
        std::mt19937_64 g(41);
        for (xt_u32 i = 0; i < 150; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
        // The last write's block is the host stream's open block.
        for (xt_u32 i = 0; i < 40; i++) ASSERT_EQ(write(kLbas - 64 + i, 1, 2), 0);
        const mentry e = rig_map_entry(hd()->blk_ftl, kLbas - 64 + 39);
        ASSERT_NE(e.data, MENTRY_NONE);
        const std::vector<sim_nand_loc> pages = block_pages(e.pba);
        ASSERT_GT(pages.size(), c.pages);
        cut_power();

        // The pages the cut left programmed, the last `c.pages` of them
        // failing every read from the start on.
        size_t faulted = 0;
        on_attach_ = [&] {
            sim_nand *n = rig_nand(kIdx);
            std::vector<sim_nand_loc> written;
            for (const sim_nand_loc &l : pages) {
                sim_page_state st = SIM_PG_ERASED;
                ASSERT_EQ(sim_nand_page_state(n, &l, 0, &st, nullptr), NO_ERROR);
                if (st != SIM_PG_ERASED) written.push_back(l);
            }
            ASSERT_GT(written.size(), c.pages);
            for (size_t k = written.size() - c.pages; k < written.size(); k++) {
                sim_fault f{};
                f.kind = SIM_FAULT_READ;
                f.die = written[k].die;
                f.block = written[k].block;
                f.page = written[k].page;
                f.clear_step = c.clear_step;
                ASSERT_EQ(sim_nand_fault_add(n, &f, nullptr), NO_ERROR);
                faulted++;
            }
        };
        (void)qlm_os_console_take();
        const qlmError rc = start_process();
        on_attach_ = nullptr;
        ASSERT_EQ(faulted, c.pages);
        const std::string log = qlm_os_console_take();
        if (rc != NO_ERROR) {
            // A start that refuses has served nothing; it says why.
            EXPECT_NE(log.find("does not read"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
            stop_process();
            continue;
        }
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        // The export comes up (in data-loss mode or not), so its start prints
        // the line that says how it came up.
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        const xt_u8 dev = (xt_u8)kIdx;
        const bool loss = rvn_is_nonassert_rwlock(dev) || rvn_is_nonassert_data_loss(dev) ||
                          qlm_atomic_read(&hd()->blk_ftl->delay_data_loss) != 0;
        size_t unread = 0, wrong = 0;
        std::vector<xt_u8> got(4096), want(4096);
        for (const auto &[lba, version] : acked_) {
            if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) {
                unread++;
                continue;
            }
            fill(lba, version, want.data());
            if (got != want && wrong++ < 5) {
                xt_u64 l = 0;
                xt_u32 v = 0;
                memcpy(&l, got.data(), 8);
                memcpy(&v, got.data() + 8, 4);
                ADD_FAILURE() << "LBA " << lba << " version " << version << " reads LBA " << l << " version " << v
                              << map_of(lba);
            }
        }
        EXPECT_EQ(wrong, 0u) << "reads served data never acknowledged there";
        if (c.clear_step != SIM_STEP_NEVER) {
            EXPECT_FALSE(loss) << "data-loss mode for pages that read at a retry step";
            EXPECT_EQ(unread, 0u);
        }
        if (unread) {
            EXPECT_TRUE(loss) << unread << " LBAs do not read and the drive is not in data-loss mode";
            // The start counts what it lost: the line of its start says so.
            EXPECT_GE(rvn_pf_lost_blocks(dev), 1u);
            // The lock outlasts an orderly stop: the next start keeps it.
            qlmv_blk_ftl_stop(hd());
            close_in_order();
            ASSERT_EQ(start_process(), NO_ERROR);
            EXPECT_EQ(rvn_is_nonassert_rwlock(dev), 1u) << "the next start lifted the read/write lock";
        }
        stop_process();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, PfTailRead, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
