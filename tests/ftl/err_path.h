// Fixture of the error-path tests: the read-path drive of read_drive.h with
// the card's fault injection, a full parity strip programmed straight into
// the card, and a pump that plays the scheduler's read-retry and RAID-rebuild
// steps (the scheduler thread is held idle by the fixture) on a millisecond
// clock the test advances.
#pragma once

#include <gtest/gtest.h>

#include "raid_rebuild.h"
#include "read_drive.h"

class ErrPath : public ::testing::Test, public ReadDrive {
protected:
    static constexpr int kIdx = 11;
    static constexpr xt_u32 kSb = 6;

    void SetUp() override
    {
        ASSERT_TRUE(open(kIdx));
        // A sealed superblock of stream 0, full: the parity of every group
        // is on the card.
        create_skip_maps(bcp, kSb, 0);
        readable(kSb);
        BLOCK_PARAM *bp = &bcp->block_manager.blockTable[kSb];
        bp->total_aval_len = get_sblock_space(bcp, kSb, 0);
        bp->total_cp_sz = bp->total_aval_len;
        bp->total_ucp_sz = 0;
        // A sealed superblock names where its map log starts: past every
        // page the tests use.
        bcp->block_manager.blockTable[kSb].ml_PBA = die_page(kSb, ccp->cf.num_pg - 1, 0);
    }
    void TearDown() override
    {
        sim_nand_fault_clear(nand());
        EXPECT_TRUE(close());
    }

    sim_nand *nand() { return sim_drive_nand(qlmv_media(d)); }

    // The card's die, block and page of a software PBA.
    sim_nand_loc loc_of(xt_u64 pba)
    {
        sim_hw_addr a{};
        EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(qlmv_media(d)), remap_xlat(bcp, pba), &a), NO_ERROR);
        return sim_nand_loc{sim_die_index(sim_drive_geometry(qlmv_media(d)), a.ch, a.ce, a.lun), a.block, a.page};
    }
    // A read fault on the die page of pba that clears at `step`.
    void fail_reads(xt_u64 pba, xt_u8 step, sim_fault_kind kind = SIM_FAULT_READ)
    {
        const sim_nand_loc l = loc_of(pba);
        sim_fault f{};
        f.kind = kind;
        f.die = l.die;
        f.block = l.block;
        f.page = l.page;
        f.clear_step = step;
        ASSERT_EQ(sim_nand_fault_add(nand(), &f, nullptr), NO_ERROR);
    }

    // Programs dies 0 to 30 of parity group 0 at `page` with chunks (the
    // chunks of die 0 returned) and die 31 with their slot-wise XOR, the way
    // the card builds a group's parity. Die `zero_die`, when one of them, is
    // programmed with zero bytes instead: it adds nothing to the parity.
    std::vector<Placed> strip(xt_u32 page, xt_u32 zero_die = 31)
    {
        std::vector<Placed> first;
        for (xt_u32 die = 0; die < 31; die++) {
            if (die == zero_die) {
                program_zeros(die_page(kSb, page, die));
                continue;
            }
            std::vector<xt_u64> lbas;
            for (xt_u64 k = 0; k < 3; k++)
                lbas.push_back(0x1000 + die * 16 + k);
            auto c = place(die_page(kSb, page, die), 0, lbas, true, die % 2 == 0);
            if (die == 0)
                first = c;
        }
        const sim_geometry *g = sim_drive_geometry(qlmv_media(d));
        const size_t bytes = (size_t)g->num_planes * g->plane_page_bytes;
        std::vector<xt_u8> parity(bytes, 0), buf(bytes);
        for (xt_u32 die = 0; die < 31; die++) {
            const sim_nand_loc l = loc_of(die_page(kSb, page, die));
            sim_nand_status st{};
            EXPECT_EQ(sim_nand_read(nand(), &l, 0, g->num_planes * g->units_per_plane, 0, buf.data(), &st),
                      NO_ERROR);
            for (size_t i = 0; i < bytes; i++)
                parity[i] ^= buf[i];
        }
        const xt_u64 pbase = die_page(kSb, page, 31);
        const sim_nand_loc l = loc_of(pbase);
        sim_hw_addr a{};
        sim_hw_decode(sim_drive_descriptor(qlmv_media(d)), remap_xlat(bcp, pbase), &a);
        // The software die's planes only (on NAND type 5 half of the die).
        xt_u8 planes = 0;
        for (xt_u32 k = 0; k < good_slots(pbase); k++) {
            sim_hw_decode(sim_drive_descriptor(qlmv_media(d)), remap_xlat(bcp, slot_pba(pbase, k)), &a);
            planes |= (xt_u8)(1u << a.plane);
        }
        sim_nand_status st{};
        EXPECT_EQ(sim_nand_program(nand(), &l, planes, parity.data(), 0, 0, &st), NO_ERROR);
        return first;
    }

    // The software die of `pba` programmed with zero bytes in all its planes.
    void program_zeros(xt_u64 pba)
    {
        const sim_geometry *g = sim_drive_geometry(qlmv_media(d));
        std::vector<xt_u8> zeros((size_t)g->num_planes * g->plane_page_bytes, 0);
        xt_u8 planes = 0;
        sim_hw_addr a{};
        for (xt_u32 k = 0; k < good_slots(pba); k++) {
            sim_hw_decode(sim_drive_descriptor(qlmv_media(d)), remap_xlat(bcp, slot_pba(pba, k)), &a);
            planes |= (xt_u8)(1u << a.plane);
        }
        const sim_nand_loc l = loc_of(pba);
        sim_nand_status st{};
        EXPECT_EQ(sim_nand_program(nand(), &l, planes, zeros.data(), 0, 0, &st), NO_ERROR);
    }

    // Plays the scheduler's read-retry and RAID-rebuild steps, one
    // millisecond a pass, until done() holds; false after `passes`.
    template <typename F>
    bool pump(F done, int passes = 20000)
    {
        for (int i = 0; i < passes; i++) {
            if (done())
                return true;
            read_retry_task_new(ccp->flash_mgr);
            raid_rebuild_task(ccp->rrb_mgr);
            __atomic_fetch_add(&ccp->scheduler->time_1ms, 1, __ATOMIC_RELAXED);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    xt_u64 retries()
    {
        xt_u64 n = 0;
        for (xt_u64 v : bcp->block_manager.read_retry_cnt)
            n += v;
        return n;
    }

    // A read of chunk c played until it has ended, once: its status, the
    // scheduler time it took and its token (that holds the bytes read).
    struct ReadEnd {
        qlmError st = ERROR_UNKNOWN;
        xt_u32 ms = 0;
        void *tok = nullptr;
    };
    ReadEnd read_to_end(const Placed &c)
    {
        ReadEnd r;
        ReadIssuer who;
        r.tok = token(1);
        std::vector<xt_u8> run;
        blk_ftl_io_ctx io = read_of(c, run, r.tok, &who);
        const xt_u32 t0 = ccp->scheduler->time_1ms;
        EXPECT_EQ(rvn_submit_read(&io), NO_ERROR);
        EXPECT_TRUE(pump([&] { return who.calls() > 0; }, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r.ms = ccp->scheduler->time_1ms - t0;
        EXPECT_EQ(who.calls(), 1u);
        if (who.calls() > 0)
            r.st = who.st[0];
        return r;
    }

    // A single read of chunk c on stream 0.
    blk_ftl_io_ctx read_of(const Placed &c, std::vector<xt_u8> &run, void *tok, ReadIssuer *who)
    {
        run.assign(sizeof(mentry), 0);
        memcpy(run.data(), &c.e, sizeof c.e);
        blk_ftl_io_ctx io = request(run, c.lba, 1, 0, true, tok, who);
        return io;
    }
};
