// The metadata flusher on a running drive, through the driver's bio entry:
// sustained host writes fill user superblocks, each full one gets its map
// log, CLEN log, offset table and footer behind its data and is sealed, and
// what lies on the media (read back raw) describes exactly what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blk_meta.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_host.h"
#include "mem_id_mgr.h"
#include "driver/qlmv_device.h"
#include "platform/drive_process.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

constexpr xt_u64 kLbas = 2u << 20;   // 8 GiB exported: more than the card places
constexpr xt_u32 kBioLbas = 256;     // 1 MiB a bio

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

class BlkMetaStack : public DriveProcess {
protected:
    qlm_mul_drv *drv() { return hd_->blk_ftl; }
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // Data of LBA `lba`: incompressible, or compressible to a few hundred
    // bytes, by a pattern of its own.
    static void fill(xt_u64 lba, xt_u8 *p, bool mixed = true)
    {
        std::mt19937_64 g(lba * 7919 + 1);
        if (mixed && lba % 3 == 0) {
            memset(p, (int)(lba & 0xFF), 4096);
            memcpy(p, &lba, 8);
            return;
        }
        for (size_t i = 0; i < 4096; i += 8) {
            const xt_u64 v = g();
            memcpy(p + i, &v, 8);
        }
    }
    // Sequential bios from `first` until `sealed` blocks were sealed by the
    // flusher (or the card is full); the LBAs written.
    xt_u64 write_until_sealed(xt_u64 first, xt_u64 sealed)
    {
        std::vector<xt_u8> b(kBioLbas * 4096);
        xt_u64 lba = first;
        while (fm_meta_sealed_count(drv()) < sealed && lba + kBioLbas <= kLbas) {
            for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, &b[i * 4096]);
            const int rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data());
            EXPECT_EQ(rc, 0) << "lba " << lba;
            if (rc) break;
            lba += kBioLbas;
        }
        return lba - first;
    }
    // Sealed user blocks with their recorded footer location.
    std::vector<xt_u32> sealed_blocks()
    {
        std::vector<xt_u32> out;
        mim_mem_id_t *t = drv()->gpmem_id;
        for (xt_u32 b = 2; b < mim_mem_id_count(drv()); b++)
            if (t->param_nps[b].footer_pba && mim_get_mem_id_state(drv(), b) == MIM_SEALED_MEM_ID) out.push_back(b);
        return out;
    }
    // `units` units of a part from its first unit, in the block's write order.
    std::vector<xt_u8> read_part(xt_u64 start, xt_u32 units)
    {
        std::vector<xt_u8> out((size_t)units * 4096);
        for (xt_u32 u = 0; u < units; u++) {
            xt_u64 at = 0;
            EXPECT_EQ(fm_meta_unit_after(drv(), start, u, &at), NO_ERROR);
            EXPECT_EQ(fm_read_sync(drv(), at, &out[(size_t)u * 4096], 1), NO_ERROR) << "unit " << u;
        }
        return out;
    }
};

// Host writes switch superblocks; every full superblock is sealed with a
// footer whose map log, CLEN log and offset table read back raw from the
// media and describe the block: each run maps LBAs written, into that
// block, their CLEN bytes add up to the footer's counts, the offset table
// goes forward, the working fields of the footer page are zero, the page
// records the block's opening number after the record, and reading a
// run's first block through its map-log entry gives the data written.
// Garbage collection's footer read finds the same. The drive closes in order.
TEST_F(BlkMetaStack, FullBlocksAreSealedWithMapLogsThatDescribeThem)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    const xt_u64 written = write_until_sealed(0, 2);
    ASSERT_GE(fm_meta_sealed_count(drv()), 2u) << "after " << written << " LBAs";
    const std::vector<xt_u32> blocks = sealed_blocks();
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(fm_meta_invalid_count(drv()), 0u);
    std::set<xt_u64> seen;
    for (xt_u32 blk : blocks) {
        SCOPED_TRACE(blk);
        const xt_u64 fpba = drv()->gpmem_id->param_nps[blk].footer_pba;
        std::vector<xt_u8> page(4096);
        ASSERT_EQ(fm_read_sync(drv(), fpba, page.data(), 1), NO_ERROR);
        qlm_footer_t f;
        memcpy(&f, page.data(), sizeof f);
        EXPECT_EQ(f.id, L2P_MEM_ID_FOOTER);
        EXPECT_EQ(f.stream, 0u);
        EXPECT_TRUE(std::all_of(page.begin() + 72, page.begin() + 144, [](xt_u8 c) { return c == 0; }));
        // After the record: no pending GC or wear-levelling number (neither
        // ran), the block's opening number (its number at the seal, as
        // nothing raised it), zeros.
        qlm_footer_page fp;
        memcpy(&fp, page.data(), sizeof fp);
        EXPECT_EQ(fp.pending_seq[0], 0u);
        EXPECT_EQ(fp.pending_seq[1], 0u);
        EXPECT_NE(fp.init_seq, 0u);
        EXPECT_EQ(fp.init_seq, (xt_u32)f.seq_id);
        EXPECT_TRUE(std::all_of(page.begin() + 772, page.end(), [](xt_u8 c) { return c == 0; }));
        ASSERT_EQ(f.mlog_start_set, 1u);
        ASSERT_EQ(f.mlog_sz % 16, 0u);
        ASSERT_GT(f.mlog_sz, 0u);
        EXPECT_EQ(rvn_pba2sbid(kIdx, f.mlog_start), blk);
        const auto mlog = read_part(f.mlog_start, blk_meta_units(f.mlog_sz));
        xt_u64 clen_at = 0, off_at = 0;
        ASSERT_EQ(fm_meta_unit_after(drv(), f.mlog_start, footer_clen_units_after_mlog(&f), &clen_at), NO_ERROR);
        ASSERT_EQ(fm_meta_unit_after(drv(), f.mlog_start, footer_offset_units_after_mlog(&f), &off_at), NO_ERROR);
        const auto clen = read_part(clen_at, blk_meta_units(f.clen_sz));
        const auto offs = read_part(off_at, footer_offset_units(&f));
        // The runs: in the block, of LBAs written once, their CLEN bytes
        // consumed in order; the bytes a block takes as its CLEN says.
        xt_u64 cl = 0, c_space = 0;
        const auto *ent = reinterpret_cast<const mlog_entry *>(mlog.data());
        const xt_u32 n = f.mlog_sz / 16;
        for (xt_u32 i = 0; i < n; i++) {
            mentry e;
            e.data = ent[i].map_entry;
            ASSERT_NE(ent[i].lba, MLOG_PAD_LBA);
            EXPECT_EQ(rvn_pba2sbid(kIdx, e.pba), blk) << "entry " << i;
            EXPECT_EQ(clen[cl], e.comp_len) << "entry " << i;
            for (xt_u32 k = 0; k <= e.nr_extra_lba; k++) {
                EXPECT_LT(ent[i].lba + k, written);
                EXPECT_TRUE(seen.insert(ent[i].lba + k).second) << "lba " << ent[i].lba + k << " in two runs";
                const xt_u8 c = clen[cl + k];
                c_space += c == CLEN_UNCOMPRESSED ? 4120 : c * 16u;
            }
            cl += e.nr_extra_lba + 1;
        }
        EXPECT_EQ(cl, f.clen_sz);
        EXPECT_EQ(f.footer_total_lba, f.clen_sz);
        EXPECT_EQ(f.footer_c_space, c_space);
        // The offset table: one entry per write unit of the data, going
        // forward through the map log and the CLEN log.
        const auto *off = reinterpret_cast<const mlog_cl_offset *>(offs.data());
        ASSERT_GT(f.total_b2n, 0u);
        EXPECT_EQ(off[0].ml_offset, 0u);
        EXPECT_EQ(off[0].cl_offset, 0u);
        xt_u32 prev_ml = 0, prev_cl = 0, with = 0;
        for (xt_u32 k = 0; k < f.total_b2n; k++) {
            if (off[k].ml_offset == MLOG_NO_OFFSET) continue;
            with++;
            EXPECT_GE(off[k].ml_offset, prev_ml);
            EXPECT_GE(off[k].cl_offset, prev_cl);
            EXPECT_LT(off[k].ml_offset, f.mlog_sz);
            EXPECT_EQ(off[k].ml_offset % 16, 0u);
            prev_ml = off[k].ml_offset;
            prev_cl = off[k].cl_offset;
        }
        EXPECT_GT(with, 0u);
        // Garbage collection's read of the same footer.
        fm_footer_read r{};
        ASSERT_EQ(fm_read_blk_footer(drv(), blk, &r), NO_ERROR);
        EXPECT_EQ(r.hdr.mlog_start, f.mlog_start);
        EXPECT_EQ(r.hdr.total_b2n, f.total_b2n);
        EXPECT_EQ(r.hdr.clen_start, clen_at);
        EXPECT_EQ(r.hdr.footer_start, off_at);
        ASSERT_GE(r.nbuf, 1u);
        EXPECT_EQ(memcmp(r.buf[0], offs.data(), std::min<size_t>(offs.size(), (size_t)f.total_b2n * 8)), 0);
        EXPECT_EQ(fm_print_footer(drv(), &r, 0, 0), 0u) << "no offset out of order";
        fm_footer_read_free(&r);
    }
    EXPECT_GT(seen.size(), 0u);
    // A footer that no longer reads is answered as such, never handed to
    // garbage collection as read.
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = SIM_ANY;
    f.block = blocks[0];
    f.page = SIM_ANY;
    f.clear_step = SIM_STEP_NEVER;
    xt_u32 id = 0;
    sim_nand *nand = sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx)));
    ASSERT_EQ(sim_nand_fault_add(nand, &f, &id), NO_ERROR);
    fm_footer_read bad{};
    EXPECT_EQ(fm_read_blk_footer(drv(), blocks[0], &bad), ERROR_MEDIA_ERROR);
    EXPECT_EQ(bad.footer, nullptr);
    (void)sim_nand_fault_remove(nand, id);
    // What the map logs hold reads back: a host read of a run's LBA gives
    // the data written there.
    std::vector<xt_u8> got(4096), want(4096);
    for (xt_u64 lba : {*seen.begin(), *seen.rbegin()}) {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()), 0);
        fill(lba, want.data());
        EXPECT_EQ(got, want) << "lba " << lba;
    }
    (void)qlm_os_console_take();
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// With the flusher writing map logs, sustained writes no longer stop when
// full superblocks wait for them (the device layer holds at most four): the
// host, left seven free superblocks of the card, fills and seals them all
// and is refused once none is left, with a message that says so.
TEST_F(BlkMetaStack, SustainedWritesGoOnUntilTheFreeFloor)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    rvn_room r{};
    (void)rvn_stream_room(kIdx, 0, 0, &r);
    ASSERT_GT(r.free_sblocks, 10u);
    hd()->keep_free_sblocks = r.free_sblocks - 7;
    // The host's floor alone: garbage collection would keep two of the
    // seven for its cold stream.
    drv()->gc_on = 0;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    std::vector<xt_u8> b(kBioLbas * 4096);
    xt_u64 lba = 0;
    int rc = 0;
    (void)qlm_os_console_take();
    while (lba + kBioLbas <= kLbas) {
        for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, &b[i * 4096], false);
        rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data());
        if (rc) break;
        lba += kBioLbas;
    }
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(rc, -ENOSPC);
    EXPECT_TRUE(has(log, "free superblocks left, kept for the system")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_FALSE(has(log, "wait for their map logs"));
    EXPECT_GE(fm_meta_sealed_count(drv()), 5u);
    EXPECT_EQ(fm_meta_invalid_count(drv()), 0u);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// A map-layer read goes to the card only when the LBA it names lies on the
// drive: the last LBA reads, the first beyond the drive and one far beyond
// are refused before submission and never complete.
TEST_F(BlkMetaStack, AReadNamingAnLbaBeyondTheDriveIsRefusedBeforeTheCard)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    const xt_u64 cap = drv()->user_lba_cnt;
    ASSERT_GT(cap, 0u);
    std::vector<xt_u8> data(4096);
    fill(cap - 1, data.data(), false);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, (cap - 1) * 8, 4096, data.data()), 0);
    l2p_lookup_ctx c{};
    c.lba = cap - 1;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    ASSERT_EQ(l2p_map_lookup(drv(), &c, &page, 0), NO_ERROR);
    ASSERT_EQ(l2p_fill_lookup_ctx(drv(), &c, page, nullptr, 0), NO_ERROR);
    ASSERT_TRUE(mentry_has_data(c.mentry));
    mentry unit{};
    unit.pba = c.mentry.pba;

    struct done_count {
        std::mutex m;
        std::condition_variable cv;
        int n = 0;
    } done;
    const rvn_callback_t cb = [](qlmError, void *ctx, xt_u32) -> qlmError {
        auto *d = static_cast<done_count *>(ctx);
        std::lock_guard<std::mutex> g(d->m);
        d->n++;
        d->cv.notify_all();
        return NO_ERROR;
    };
    const struct {
        xt_u64 lba;
        qlmError want;
    } cases[] = {{cap - 1, NO_ERROR}, {cap, ERROR_INVALID_PARAM}, {cap + (1ull << 32), ERROR_INVALID_PARAM}};
    std::vector<std::vector<xt_u8>> bufs(std::size(cases), std::vector<xt_u8>(4096));
    int accepted = 0;
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].lba);
        blk_ftl_io_ctx io{};
        io.stream = 1;
        io.qid = QLM_HWQ_INTERNAL_READ;
        io.len = 1;
        io.lba = cases[k].lba;
        io.host_addr = bufs[k].data();
        io.cb = cb;
        io.context = &done;
        io.pos_ctx.rvn_devID = kIdx;
        io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&io.rsvd_tail[0]);
        io.pos_ctx.map_entry->entry.data = unit.data;
        const qlmError rc = qlm_read_async_callback(drv(), &io);
        EXPECT_EQ(rc, cases[k].want);
        if (rc == NO_ERROR) accepted++;
    }
    {
        std::unique_lock<std::mutex> g(done.m);
        EXPECT_TRUE(done.cv.wait_for(g, std::chrono::seconds(120), [&] { return done.n >= accepted; }));
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(done.n, accepted);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

}  // namespace
