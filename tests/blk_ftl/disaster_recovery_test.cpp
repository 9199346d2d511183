// Disaster recovery on a simulated drive, through the driver's entry
// points: a drive that was written (sealed blocks, overwrites, an open
// block) and stopped in order has its system band made unreadable and is
// started in disaster-recovery mode. The map is rebuilt from the user
// blocks: every LBA reads back its newest data, the start ends with the
// stored state of rebuild done, and the cross-checker finds the rebuilt map
// consistent with the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blk_ftl/blk_stack_rig.h"
#include "blk_ftl/gc_rig.h"
#include "address.h"
#include "block.h"
#include "disaster_recovery.h"
#include "driver/qlmv_device.h"
#include "flat_map.h"
#include "l2p_mpage.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "mpage_pool.h"
#include "meta_data_verify.h"
#include "qlm_assert.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

class DisasterRecovery : public BlkStackRig {
protected:
    sim_nand *nand() { return sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx))); }
    // Every read of `blk` fails on every die from now on.
    void fault_block(xt_u32 blk)
    {
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.die = SIM_ANY;
        f.block = blk;
        f.page = SIM_ANY;
        f.clear_step = SIM_STEP_NEVER;
        xt_u32 id = 0;
        ASSERT_EQ(sim_nand_fault_add(nand(), &f, &id), NO_ERROR);
        faults_.push_back(id);
        faulted_.push_back(blk);
    }
    sim_nand_loc loc_of(xt_u64 pba)
    {
        sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
        sim_hw_addr a{};
        EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(rvn_get_ctrl(kIdx)->blk_ctrl, pba & PBA_NONE), &a),
                  NO_ERROR);
        return sim_nand_loc{sim_die_index(sim_drive_geometry(m), a.ch, a.ce, a.lun), a.block, a.page};
    }
    // The two write units before the footer's of sealed block `blk` (its
    // map log, CLEN and offset table), on one die page of two dies, where
    // no rebuild gives them back; they hold no data of a mapped LBA.
    void metadata_pages(xt_u32 blk, sim_nand_loc meta[2])
    {
        const xt_u64 footer = drv()->gpmem_id->param_nps[blk].footer_pba;
        const xt_u32 units = rvn_num_valid_b2n(kIdx, blk, 0);
        xt_u32 k = 0;
        while (k < units && rvn_get_b2n_pba(kIdx, k, blk, 0).pba != rvn_pba2b2n(kIdx, footer & PBA_NONE)) k++;
        ASSERT_LT(k, units);
        ASSERT_GE(k, 2u);
        meta[0] = loc_of(rvn_get_b2n_pba(kIdx, k - 1, blk, 0).pba);
        meta[1] = loc_of(rvn_get_b2n_pba(kIdx, k - 2, blk, 0).pba);
        ASSERT_EQ(meta[0].page, meta[1].page);
        ASSERT_NE(meta[0].die, meta[1].die);
        for (xt_u64 l = 0; l < written_; l++) {
            mentry e{};
            if (!mdata_vfy_map_entry(drv(), l, &e) || !mentry_has_data(e)) continue;
            if (rvn_pba2sbid(kIdx, e.pba) != blk) continue;
            const sim_nand_loc at = loc_of(e.pba);
            for (xt_u32 i = 0; i < 2; i++) ASSERT_FALSE(at.page == meta[i].page && at.die == meta[i].die) << l;
        }
    }
    // Disaster GC on a flex map (map unit 4), by the data mover, of a
    // sealed block with whole groups, groups split by single-LBA
    // overwrites, trimmed LBAs and groups whose entries the read-ahead
    // replaced by markers; then every LBA is read back, by bios of
    // kBioLbas or one LBA at a time (`per_lba`).
    void flex_mover_empties_a_block(bool per_lba)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        drv()->gc_on = 0;   // the mover alone empties the block
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_EQ(drv()->fmap_size, 4u);
        load(2, 20, 31);
        // Trims of single LBAs of whole groups and of a whole group.
        for (xt_u64 l : {1, 6, 16, 17, 18, 19}) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, l * 8, 4096, nullptr), 0) << l;
            gen_[l] = ~0u;
        }
        mentry first{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), 0, &first));
        const xt_u32 blk = rvn_pba2sbid(kIdx, first.pba);
        ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[blk].seal), SEAL_DONE);
        const xt_u32 seq = drv()->gpmem_id->ps.param[blk].open_sequence_number;
        xt_u64 in_blk = 0;
        for (xt_u64 l = 0; l < written_; l++) {
            mentry e{};
            if (mdata_vfy_map_entry(drv(), l, &e) && rvn_pba2sbid(kIdx, e.pba) == blk) in_blk++;
        }
        ASSERT_GT(in_blk, 0u);
        // Reads ahead of the move leave the read-ahead's markers in the map
        // in place of some groups' entries.
        for (xt_u64 l = 0; l < written_; l++) {
            if (gen_[l] != ~0u) {
                ASSERT_TRUE(reads_back(l)) << "before the move: " << l;
            }
        }

        disaster_recovery_mgr *mgr = init_recovery_mgr(drv());
        ASSERT_NE(mgr, nullptr);
        std::vector<xt_u8> flags(MIM_MAX_MEM_ID, 0);
        flags[blk] = 1;
        EXPECT_EQ(dst_rcvy_gc_helper(mgr, flags.data(), MIM_MAX_MEM_ID), NO_ERROR);
        EXPECT_EQ(mgr->user_data_loss, 0u);
        free_recovery_mgr(mgr);
        ASSERT_FALSE(qlm_drive_frozen(drv()));
        EXPECT_NE(drv()->gpmem_id->ps.param[blk].open_sequence_number, seq) << "block " << blk << " not freed";
        for (xt_u64 l = 0; l < written_; l++) {
            mentry e{};
            if (mdata_vfy_map_entry(drv(), l, &e) && mentry_has_data(e)) {
                ASSERT_NE(rvn_pba2sbid(kIdx, e.pba), blk) << "lba " << l << " left in the freed block";
            }
        }
        const xt_u32 step = per_lba ? 1 : kBioLbas;
        std::vector<xt_u8> got((size_t)step * 4096), want(4096);
        for (xt_u64 l = 0; l < written_; l += step) {
            const xt_u32 n = (xt_u32)std::min<xt_u64>(step, written_ - l);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, l * 8, n * 4096, got.data()), 0) << "read " << l;
            for (xt_u32 k = 0; k < n; k++) {
                if (gen_[l + k] == ~0u) std::fill(want.begin(), want.end(), 0);
                else fill(l + k, gen_[l + k], want.data());
                ASSERT_EQ(memcmp(&got[(size_t)k * 4096], want.data(), 4096), 0) << "lba " << l + k;
            }
        }
        EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    }
    // Reads of the die page of `pba` fail.
    void fault_page(sim_nand_loc l)
    {
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.die = l.die;
        f.block = l.block;
        f.page = l.page;
        f.clear_step = SIM_STEP_NEVER;
        xt_u32 id = 0;
        ASSERT_EQ(sim_nand_fault_add(nand(), &f, &id), NO_ERROR);
        faults_.push_back(id);
    }
    // The superblocks of the system band (the map pages), as the device
    // layer's block table has them, made unreadable.
    void fault_system_band()
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        const auto &bm = ccp->blk_ctrl->block_manager;
        xt_u32 n = 0;
        for (xt_u32 blk = 2; blk < ccp->cf.num_blk; blk++)
            if (bm.blockTable[blk].stream == 6 && bm.blockTable[blk].status != BS_FREE_BLOCK &&
                bm.blockTable[blk].status != BS_FREE_BLOCK_ERASED) {
                fault_block(blk);
                n++;
            }
        ASSERT_GT(n, 0u);
    }
    // A drive loaded as load() does and stopped in order, then started
    // with its system band unreadable.
    void written_then_disaster_start(xt_u64 sealed, int random, xt_u32 seed)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        start_blk(false);
        load(sealed, random, seed);
        if (HasFatalFailure()) return;
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        fault_system_band();
        start_blk(true);
    }
    // The block of LBA 0 and its opening number before the start that lost
    // its metadata, and what that start printed.
    struct lost_meta {
        xt_u32 blk = 0;
        xt_u32 seq = 0;
        std::string log;
    };
    // A drive of map unit `unit` loaded as load() does, stopped in order and
    // started again in disaster-recovery mode with its system band and the
    // metadata pages of LBA 0's sealed block (map log, CLEN, offset table)
    // unreadable, GC off: only the recovery's data mover can empty the block.
    void metadata_lost_then_disaster_start(xt_u32 unit, int random, xt_u32 seed, lost_meta *out)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), unit), NO_ERROR);
        drv()->disaster_recovery = 0;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_EQ(drv()->fmap_size, unit);
        load(2, random, seed);
        if (HasFatalFailure()) return;
        mentry first{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), 0, &first));
        out->blk = rvn_pba2sbid(kIdx, first.pba);
        ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[out->blk].seal), SEAL_DONE);
        out->seq = drv()->gpmem_id->ps.param[out->blk].open_sequence_number;
        sim_nand_loc meta[2];
        metadata_pages(out->blk, meta);
        if (HasFatalFailure()) return;
        qlmv_blk_ftl_stop(hd());
        close_in_order();

        ASSERT_EQ(start_process(), NO_ERROR);
        fault_system_band();
        for (const sim_nand_loc &m : meta) fault_page(m);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), unit), NO_ERROR);
        drv()->disaster_recovery = 1;
        drv()->gc_on = 0;
        (void)qlm_os_console_take();
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        out->log = qlm_os_console_take();
    }
    // A flex map (map unit 4); with `disaster`, in disaster-recovery mode.
    void start_flex(bool disaster)
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        drv()->disaster_recovery = disaster ? 1 : 0;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_EQ(drv()->fmap_size, 4u);
    }
    // An orderly stop; the faults go with the stopped drive's media.
    void stop_in_order()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        faults_.clear();
        faulted_.clear();
    }
    // `n` single-block overwrites over what was written, on a running drive.
    void overwrite(int n, xt_u32 seed)
    {
        std::vector<xt_u8> b(4096);
        std::mt19937_64 g(seed);
        for (int i = 0; i < n; i++) {
            const xt_u64 at = g() % written_;
            fill(at, ++gen_[at], b.data());
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, at * 8, 4096, b.data()), 0) << at;
        }
    }
    void TearDown() override
    {
        for (xt_u32 id : faults_) (void)sim_nand_fault_remove(nand(), id);
        BlkStackRig::TearDown();
    }
    std::vector<xt_u32> faults_;
    std::vector<xt_u32> faulted_;   // blocks
};

TEST_F(DisasterRecovery, AnUnreadableSystemBandStartsThroughDisasterRecoveryWithEveryLbaBack)
{
    // Two sealed blocks, then overwrites spread over them that end in the
    // open block.
    written_then_disaster_start(2, 600, 5);
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
}

// The rebuild keeps, of two copies of an LBA, the one the driver's
// `qlm_newer` calls newer. The device hands a freed block out again whatever
// its address, so a later write may lie at a lower address: two blocks'
// locations are ordered by the blocks' opening order, their addresses only
// within one block or where a block has no number.
TEST_F(DisasterRecovery, LocationsInDifferentBlocksAreOrderedByTheBlocksOpening)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    load(2, 0, 1);
    ASSERT_FALSE(HasFatalFailure());
    // A location in each of two blocks, the first at the lower address.
    mim_mem_id_t *t = drv()->gpmem_id;
    mentry lo{}, hi{};
    lo.data = hi.data = MENTRY_NONE;
    for (xt_u64 l = 0; l < written_; l++) {
        mentry e{};
        if (!mdata_vfy_map_entry(drv(), l, &e) || !mentry_has_data(e)) continue;
        const xt_u32 b = rvn_pba2sbid(kIdx, e.pba);
        if (b < 2 || b >= mim_mem_id_count(drv()) || !t->ps.param[b].open_sequence_number) continue;
        if (!mentry_has_data(lo)) lo = e;
        else if (rvn_pba2sbid(kIdx, e.pba) != rvn_pba2sbid(kIdx, lo.pba)) {
            hi = e;
            break;
        }
    }
    ASSERT_TRUE(mentry_has_data(hi));
    if (rvn_compare_pba(kIdx, lo.pba, hi.pba) > 0) std::swap(lo, hi);
    ASSERT_LT(rvn_compare_pba(kIdx, lo.pba, hi.pba), 0);
    const xt_u32 blo = rvn_pba2sbid(kIdx, lo.pba), bhi = rvn_pba2sbid(kIdx, hi.pba);
    const xt_u32 slo = t->ps.param[blo].open_sequence_number, shi = t->ps.param[bhi].open_sequence_number;
    ASSERT_NE(slo, shi);
    // As opened.
    EXPECT_EQ(qlm_newer(drv(), hi.data, lo.data, 0), slo < shi ? 1u : 0u);
    // The lower address handed out again later.
    struct swap_seq {
        mim_mem_id_t *t;
        xt_u32 a, b;
        swap_seq(mim_mem_id_t *t, xt_u32 a, xt_u32 b) : t(t), a(a), b(b) { flip(); }
        ~swap_seq() { flip(); }
        void flip()
        {
            const xt_u32 x = __atomic_load_n(&t->ps.param[a].open_sequence_number, __ATOMIC_RELAXED);
            __atomic_store_n(&t->ps.param[a].open_sequence_number,
                             __atomic_load_n(&t->ps.param[b].open_sequence_number, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
            __atomic_store_n(&t->ps.param[b].open_sequence_number, x, __ATOMIC_RELAXED);
        }
    };
    {
        swap_seq s(t, blo, bhi);
        const bool lo_newer = t->ps.param[blo].open_sequence_number > t->ps.param[bhi].open_sequence_number;
        for (xt_u32 mode : {0u, 2u}) {
            EXPECT_EQ(qlm_newer(drv(), lo.data, hi.data, mode), lo_newer ? 1u : 0u) << "mode " << mode;
            EXPECT_EQ(qlm_newer(drv(), hi.data, lo.data, mode), lo_newer ? 0u : 1u) << "mode " << mode;
        }
    }
    // A location is never newer than itself, and is newer than none.
    EXPECT_EQ(qlm_newer(drv(), lo.data, lo.data, 0), 0u);
    EXPECT_EQ(qlm_newer(drv(), lo.data, ~0ull, 0), 1u);
    EXPECT_EQ(qlm_newer(drv(), ~0ull, lo.data, 0), 0u);
}

// The blocks' space after a disaster-recovery start is what the rebuilt
// map holds: each user block's written less invalid LBAs are the LBAs the
// map points into it, its consumed less released bytes the space their
// chunks take, for the sealed blocks and the block open at the stop alike
// (garbage collection picks its victims by these figures).
TEST_F(DisasterRecovery, BlockCountsAfterTheRecoveryMatchTheMap)
{
    written_then_disaster_start(2, 600, 5);
    ASSERT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    mim_mem_id_t *t = drv()->gpmem_id;
    const xt_u32 n = mim_mem_id_count(drv());
    std::vector<xt_u64> lbas(n, 0), bytes(n, 0);
    for (xt_u64 l = 0; l < written_; l++) {
        mentry e{};
        if (!mdata_vfy_map_entry(drv(), l, &e) || !mentry_has_data(e)) continue;
        const xt_u32 b = rvn_pba2sbid(kIdx, e.pba);
        ASSERT_LT(b, n) << l;
        lbas[b]++;
        bytes[b] += chunk_release_len(e.comp_len);
    }
    xt_u32 sealed = 0, open = 0;
    for (xt_u32 b = 2; b < n; b++) {
        if (t->ps.param[b].stream > 2 || !t->percpu_stat[b]) continue;
        const auto sum = [&](size_t member, size_t size) { return mim_percpu_sum(drv(), b, member, size); };
        const xt_u64 written = sum(offsetof(mim_percpu_param, total_lba_per), 4);
        const xt_u64 invalid = sum(offsetof(mim_percpu_param, invalid_lba_per), 4);
        const xt_u64 consumed = sum(offsetof(mim_percpu_param, c_space_per), 8);
        const xt_u64 released = sum(offsetof(mim_percpu_param, r_space_per), 8);
        EXPECT_EQ(written - invalid, lbas[b]) << "block " << b;
        EXPECT_EQ(consumed - released, bytes[b]) << "block " << b;
        if (!lbas[b]) continue;
        if (qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE) sealed++;
        else open++;
    }
    EXPECT_GE(sealed, 2u);
    EXPECT_GE(open, 1u);
}

// A sealed user block that no longer reads on any die (its parity cannot
// rebuild a header unit) is user data lost: the start goes on without
// freezing the drive, every other block's data is mapped where it was,
// and the drive stays in data-loss mode, where a read fails rather than
// return an older copy or zeros.
TEST_F(DisasterRecovery, AnUnreadableUserBlockEndsInDataLossModeNotAnAssert)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    load(2, 300, 9);
    std::vector<mentry> before(written_);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &before[l])) << l;
    const xt_u32 lost = rvn_pba2sbid(kIdx, before[0].pba);
    ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[lost].seal), SEAL_DONE);
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    fault_system_band();
    fault_block(lost);
    start_blk(true);
    EXPECT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 1);
    EXPECT_EQ(qlm_atomic_read(&hd()->mdrv_state), QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    xt_u64 elsewhere = 0;
    for (xt_u64 l = 0; l < written_; l++) {
        if (rvn_pba2sbid(kIdx, before[l].pba) == lost) continue;
        elsewhere++;
        mentry e{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &e)) << l;
        ASSERT_EQ(e.pba, before[l].pba) << l;
    }
    EXPECT_GT(elsewhere, 0u);
    // Every LBA of the lost block fails to read, by bios of the lost LBAs
    // that follow one another: nothing is put in the buffer.
    std::vector<xt_u64> in_lost;
    for (xt_u64 l = 0; l < written_; l++)
        if (rvn_pba2sbid(kIdx, before[l].pba) == lost) in_lost.push_back(l);
    ASSERT_FALSE(in_lost.empty());
    std::vector<xt_u8> got(kBioLbas * 4096);
    for (size_t i = 0; i < in_lost.size();) {
        size_t n = 1;
        while (i + n < in_lost.size() && n < kBioLbas && in_lost[i + n] == in_lost[i] + n) n++;
        std::fill(got.begin(), got.end(), 0xEE);
        EXPECT_NE(qlmv_blk_rw(hd(), QLM_BIO_READ, in_lost[i] * 8, (xt_u32)(n * 4096), got.data()), 0)
            << "lost lba " << in_lost[i] << " (+" << n << ") read";
        EXPECT_TRUE(std::all_of(got.begin(), got.begin() + (long)(n * 4096), [](xt_u8 b) { return b == 0xEE; }))
            << "lost lba " << in_lost[i] << " (+" << n << ") gave data";
        i += n;
    }
    // The administrator's way out of data-loss mode: every LBA whose data
    // is still on the drive reads back its newest data.
    (void)rvn_reset_data_loss_mode(kIdx);
    rvn_clear_read_only_signal(kIdx);
    qlm_mdrv_state_machine(drv(), QLM_DEVICE_STATE_RUNNING);
    for (xt_u64 l = 0; l < written_; l++) {
        if (rvn_pba2sbid(kIdx, before[l].pba) == lost) continue;
        ASSERT_TRUE(reads_back(l)) << "lba " << l << " outside the lost block";
    }
}

}  // namespace

// A disaster-recovery start of a flex-map drive asks the host for more
// memory than a normal start (the rebuild's widened pool of extended
// pages): on a host with 4 GiB free, enough for a normal start of this
// drive, the probe is refused, logged and the drive frozen, rather than
// running short in the middle of the rebuild.
TEST_F(DisasterRecovery, AHostShortOfMemoryForTheRebuildRefusesTheStart)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_flex(false);
    load(1, 0, 3);
    stop_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    qlm_os_set_freeram(4ull << 30);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
    drv()->disaster_recovery = 1;
    (void)qlm_os_console_take();
    EXPECT_NE(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("probe rejected, no enough free memory"), std::string::npos) << log.substr(0, 4000);
    EXPECT_TRUE(qlm_drive_frozen(drv()));
}

// A drive that came back through disaster recovery runs on as any other:
// new writes after that start, an orderly stop and a normal start, and
// every LBA reads back its newest data (the map written after the recovery
// must not depend on the unreadable band of the run before).
TEST_F(DisasterRecovery, AfterADisasterRecoveryStartAnOrderlyStopAndStartKeepEveryLba)
{
    written_then_disaster_start(2, 300, 11);
    ASSERT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    ASSERT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    // The unreadable band is discarded: the map goes to new blocks only.
    const mim_mem_id_t *t = drv()->gpmem_id;
    for (xt_u32 b : faulted_) EXPECT_NE(t->ps.param[b].stream, MIM_SYS_STREAM) << b;
    overwrite(400, 12);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    stop_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    ASSERT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
}

// A sealed user block whose own metadata (its map log, CLEN and offset
// table) no longer reads, while its data and footer do: the recovery
// replays its data from the chunk headers and does not take unreadable
// metadata for lost user data. The drive leaves data-loss mode, every LBA
// reads back, and the recovery's data mover empties the block by the map
// and frees it before the start ends (GC is off: nothing else could).
TEST_F(DisasterRecovery, ASealedBlockWhoseMetadataDoesNotReadLosesNoData)
{
    lost_meta lost;
    metadata_lost_then_disaster_start(1, 300, 13, &lost);
    if (HasFatalFailure()) return;
    const xt_u32 blk = lost.blk;
    EXPECT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    const mim_mem_id_t *t = drv()->gpmem_id;
    EXPECT_NE(t->ps.param[blk].open_sequence_number, lost.seq) << "block " << blk << " not emptied";
    EXPECT_EQ(t->ps.param[blk].dst_gc, 0u);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    for (int i = 0; i < 2; i++) {
        (void)sim_nand_fault_remove(nand(), faults_.back());
        faults_.pop_back();
    }
    for (xt_u64 l = 0; l < written_; l++) {
        mentry e{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &e)) << l;
        ASSERT_TRUE(reads_back(l)) << l;
    }
}

// A flex-map drive (map unit 4) with split groups (single-LBA overwrites)
// and a new drive's small pool of extended pages comes back through
// disaster recovery: the replay, which installs each block of a group on
// its own, has a pool of full width; the recovery's migration then writes
// every split group whole again, so that no extended page stays in use and
// the pool is back at its budget. Every LBA reads back, the cross-checker
// finds the map consistent, host writes go on and the drive stops and
// starts with every LBA back.
TEST_F(DisasterRecovery, AFlexMapDriveComesBackWithEveryLba)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_flex(false);
    load(2, 20, 17);
    const xt_u32 budget = drv()->mpage_pool_ratio;
    mpage_pool_mgr *p = drv()->mpage_pool;
    ASSERT_NE(p, nullptr);
    ASSERT_LT(p->free_mpage_cnt, p->mpage_num) << "no split group to migrate";
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    fault_system_band();
    start_flex(true);
    ASSERT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    // Every group is whole again: the pool is back at its budget with no
    // page in use, and the drive saves that width.
    p = drv()->mpage_pool;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(drv()->mpage_pool_ratio, budget);
    EXPECT_EQ(drv()->gpmem_id->ps.flex_map_ratio, budget);
    EXPECT_EQ(p->mpage_num, (xt_u64)calculate_mpage_num(p, budget));
    EXPECT_EQ(p->free_mpage_cnt, p->mpage_num);
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    // Host writes go on splitting groups after the start.
    overwrite(20, 19);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    stop_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    start_flex(false);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
}

// A flex-map drive (map unit 4) whose system band does not read and one of
// whose sealed blocks has lost its metadata (map log, CLEN, offset table)
// while its data reads: disaster recovery replays the block from its chunk
// headers, and the data mover empties it group by group (whole groups and
// groups the overwrites split) and frees it before the start ends. Every LBA reads back, the cross-checker finds the map
// consistent, and an orderly stop and start keep every LBA.
TEST_F(DisasterRecovery, AFlexMapBlockWhoseMetadataDoesNotReadIsEmptiedByTheMover)
{
    lost_meta lost;
    metadata_lost_then_disaster_start(4, 20, 37, &lost);
    if (HasFatalFailure()) return;
    const xt_u32 blk = lost.blk;
    const std::string &log = lost.log;
    ASSERT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_NE(log.find("will disaster GC"), std::string::npos) << "the block's metadata check did not fail";
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    const mim_mem_id_t *t = drv()->gpmem_id;
    EXPECT_NE(t->ps.param[blk].open_sequence_number, lost.seq) << "block " << blk << " not emptied";
    EXPECT_EQ(t->ps.param[blk].dst_gc, 0u);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << "after the recovery: " << l;
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    stop_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    start_flex(false);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << "after a stop and start: " << l;
}

// A flex-map drive whose capacity is no multiple of the map unit: its last
// group is partial, no write makes it whole, and its extended page stays
// in use. The recovery's shrink still gives the pool back its budget, with
// that one page kept where it is; the drive's last LBAs read back, and
// every LBA the load wrote reads back after a stop and start too.
TEST_F(DisasterRecovery, AFlexMapWithAPartialLastGroupKeepsOneExtendedPage)
{
    constexpr xt_u64 cap = kLbas - 2;
    auto start = [&](bool disaster) {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        drv()->disaster_recovery = disaster ? 1 : 0;
        ASSERT_EQ(qlmv_blk_io_start(hd(), cap), NO_ERROR);
        ASSERT_EQ(drv()->fmap_size, 4u);
    };
    std::vector<xt_u8> last(2 * 4096), got(2 * 4096);
    fill(cap - 2, 5, &last[0]);
    fill(cap - 1, 5, &last[4096]);
    ASSERT_EQ(start_process(), NO_ERROR);
    start(false);
    ASSERT_EQ(drv()->l2pmap_ctx->virt_cap, cap);
    ASSERT_NE(drv()->l2pmap_ctx->lba_last_zone % 4, 0u);
    load(2, 20, 41);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, (cap - 2) * 8, (xt_u32)last.size(), last.data()), 0);
    const xt_u32 budget = drv()->mpage_pool_ratio;
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    fault_system_band();
    start(true);
    ASSERT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    mpage_pool_mgr *p = drv()->mpage_pool;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(drv()->mpage_pool_ratio, budget);
    EXPECT_EQ(drv()->gpmem_id->ps.flex_map_ratio, budget);
    EXPECT_EQ(p->mpage_num, (xt_u64)calculate_mpage_num(p, budget));
    EXPECT_EQ(p->free_mpage_cnt + 1, p->mpage_num) << "one extended page in use";
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (cap - 2) * 8, (xt_u32)got.size(), got.data()), 0);
    EXPECT_EQ(got, last);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    stop_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    start(false);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << "after a stop and start: " << l;
}

// No disaster recovery involved: a flex-map drive whose capacity is no
// multiple of the map unit keeps its last, partial group in extended
// entries; the start links that group to its loaded extended page like any
// split group, and its LBAs read back after an orderly stop and start.
TEST_F(DisasterRecovery, APartialLastFlexGroupReadsBackAfterAnOrderlyStopAndStart)
{
    constexpr xt_u64 cap = kLbas - 2;
    std::vector<xt_u8> last(2 * 4096), got(2 * 4096);
    fill(cap - 2, 5, &last[0]);
    fill(cap - 1, 5, &last[4096]);
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), cap), NO_ERROR);
        if (run == 0) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, (cap - 2) * 8, (xt_u32)last.size(), last.data()), 0);
            stop_in_order();
            continue;
        }
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (cap - 2) * 8, (xt_u32)got.size(), got.data()), 0);
        EXPECT_EQ(got, last);
    }
}

// The data mover never writes what it did not read and never frees a
// source before its moves are written: a block emptied by the map whose
// die page (on two dies, beyond the parity's rebuild) no longer reads.
// Every LBA of the block either moved (mapped elsewhere, its data back) or
// stays where it was and fails to read (lost, the drive in data-loss mode);
// none reads wrong data, and the block is kept with what it holds.
TEST_F(DisasterRecovery, TheMoverLeavesDataItCannotReadLostAndKeepsItsBlock)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    drv()->gc_on = 0;   // the mover alone empties the block
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    load(2, 300, 21);
    mentry first{};
    ASSERT_TRUE(mdata_vfy_map_entry(drv(), 0, &first));
    const xt_u32 blk = rvn_pba2sbid(kIdx, first.pba);
    ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[blk].seal), SEAL_DONE);
    const xt_u32 seq = drv()->gpmem_id->ps.param[blk].open_sequence_number;
    // Two dies' copies of one page of the block: LBA 0's and another LBA's
    // on the same page of another die.
    std::vector<xt_u64> in_blk;
    for (xt_u64 l = 0; l < written_; l++) {
        mentry e{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &e)) << l;
        if (rvn_pba2sbid(kIdx, e.pba) == blk) in_blk.push_back(l);
    }
    const sim_nand_loc a = loc_of(first.pba);
    bool paired = false;
    for (xt_u64 l : in_blk) {
        mentry e{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &e));
        const sim_nand_loc b = loc_of(e.pba);
        if (b.page == a.page && b.die != a.die) {
            fault_page(a);
            fault_page(b);
            paired = true;
            break;
        }
    }
    ASSERT_TRUE(paired);

    disaster_recovery_mgr *mgr = init_recovery_mgr(drv());
    ASSERT_NE(mgr, nullptr);
    std::vector<xt_u8> flags(MIM_MAX_MEM_ID, 0);
    flags[blk] = 1;
    EXPECT_EQ(dst_rcvy_gc_helper(mgr, flags.data(), MIM_MAX_MEM_ID), NO_ERROR);
    EXPECT_EQ(mgr->user_data_loss, 1u);
    free_recovery_mgr(mgr);
    EXPECT_FALSE(qlm_drive_frozen(drv()));
    const mim_mem_id_t *t = drv()->gpmem_id;
    EXPECT_EQ(t->ps.param[blk].open_sequence_number, seq) << "a block with unread data was freed";

    xt_u64 moved = 0, lost = 0;
    std::vector<xt_u8> got(4096), want(4096);
    for (xt_u64 l : in_blk) {
        mentry e{};
        ASSERT_TRUE(mdata_vfy_map_entry(drv(), l, &e)) << l;
        const bool stayed = rvn_pba2sbid(kIdx, e.pba) == blk;
        fill(l, gen_[l], want.data());
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_READ, l * 8, 4096, got.data());
        if (rc == 0) {
            EXPECT_EQ(want, got) << "lba " << l << " read wrong data";
        }
        if (stayed) {
            EXPECT_NE(rc, 0) << "lba " << l << " read but was not moved";
            lost++;
        } else {
            EXPECT_EQ(rc, 0) << l;
            moved++;
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GT(moved, 0u);
}

// Disaster GC on a flex map (map unit 4), by the data mover: a sealed
// block with whole groups, groups split by single-LBA overwrites and
// trimmed LBAs is emptied by the map and freed. Each group with data in the
// block is written whole again (one read of a run, or block by block for a
// split group, or through the slot of a read-ahead marker); a trimmed LBA
// stays reading zeros, and every LBA, in the block or not, reads back its
// data; the cross-checker finds the map consistent.
TEST_F(DisasterRecovery, TheMoverEmptiesAFlexMapBlockWithEveryLbaBack) { flex_mover_empties_a_block(false); }

// The same, read back one LBA at a time: the read-ahead's markers stand in
// the map for the groups it fetched, the drive's first LBAs among them, and
// a block sealed meanwhile (the mover's writes filled one) reads its
// footer's early-acknowledge entries through them.
TEST_F(DisasterRecovery, AfterTheMoverEveryFlexLbaReadsBackOneByOne) { flex_mover_empties_a_block(true); }

// The open block a disaster recovery finds goes on being filled after the
// start: when it is sealed, its map log names what it held before the
// recovery as well as what came after, and the cross-checker finds every
// sealed block's map log consistent with the map.
TEST_F(DisasterRecovery, AnOpenBlockFilledAfterTheRecoveryIsSealedWithAWholeMapLog)
{
    written_then_disaster_start(1, 300, 23);
    ASSERT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    ASSERT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    // New LBAs until the block open at the start is sealed.
    append_until_sealed(fm_meta_sealed_count(drv()) + 1);
    EXPECT_EQ(fm_meta_invalid_count(drv()), 0u) << "a block sealed with a map log of part of its data";
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
}

// A flex-map drive short of free blocks when the recovery shrinks its pool
// (every free block counted as kept free): the migration's writes would
// take the blocks the drive keeps free, so the shrink first empties the
// sealed block with the most to reclaim by the data mover (its groups
// written whole) and migrates nothing while it stays short. The emptied
// block is freed, what stays split keeps its extended pages (the pool is
// narrowed around them with the budget's own pages free beside them), every
// LBA reads back and the map is consistent.
TEST_F(DisasterRecovery, ShortOfFreeBlocksTheShrinkEmptiesTheMostReclaimableBlockFirst)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_flex(false);
    load(2, 20, 29);
    const xt_u32 budget = drv()->mpage_pool_ratio;
    std::vector<xt_u32> seq(MIM_MAX_MEM_ID);
    for (xt_u32 b = 0; b < MIM_MAX_MEM_ID; b++) seq[b] = drv()->gpmem_id->ps.param[b].open_sequence_number;
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    fault_system_band();
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
    drv()->disaster_recovery = 1;
    drv()->gc_on = 0;
    // Read by the throttle and GC as they run: stored whole.
    const xt_u32 fifo = qlm_free_fifo_size(drv());
    __atomic_store_n(&drv()->card_info.free_block_fifo_size, 1000, __ATOMIC_RELAXED);
    (void)qlm_os_console_take();
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    const std::string log = qlm_os_console_take();
    __atomic_store_n(&drv()->card_info.free_block_fifo_size, fifo, __ATOMIC_RELAXED);
    ASSERT_FALSE(qlm_drive_frozen(drv()));
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    EXPECT_NE(log.find("flex_map_shrink, trigger GC"), std::string::npos);
    EXPECT_EQ(log.find("flex_map_shrink, do migration"), std::string::npos) << "a migration took reserved blocks";
    const size_t at = log.find("select_dst_gc_blk, blk: ");
    ASSERT_NE(at, std::string::npos) << "no block chosen";
    const xt_u32 gc_blk = (xt_u32)std::stoul(log.substr(at + 24));
    ASSERT_LT(gc_blk, MIM_MAX_MEM_ID);
    EXPECT_NE(drv()->gpmem_id->ps.param[gc_blk].open_sequence_number, seq[gc_blk])
        << "block " << gc_blk << " not emptied";
    mpage_pool_mgr *p = drv()->mpage_pool;
    ASSERT_NE(p, nullptr);
    EXPECT_GE(drv()->mpage_pool_ratio, budget);
    EXPECT_GE(p->free_mpage_cnt, (xt_u64)calculate_mpage_num(p, budget));
    EXPECT_EQ(drv()->gpmem_id->ps.flex_map_ratio, drv()->mpage_pool_ratio);
    for (xt_u64 l = 0; l < written_; l++) ASSERT_TRUE(reads_back(l)) << l;
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
}
