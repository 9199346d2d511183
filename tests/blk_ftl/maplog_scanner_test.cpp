// The map-log scanner over a sealed block's metadata, read from pages the
// test lays out (the metadata flusher that writes them on flash is another
// component): runs expand into one entry per block across buffer
// boundaries, padded entries pass as they are, the offset table walks to
// its last entry, and a media error or an invalid footer ends the scan.
#include "maplog_scanner.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "blk_ftl/l2p_fixture.h"
#include "hdr_abstr.h"
#include "qlm_assert.h"
#include "rvn_controller.h"

namespace {

constexpr xt_u32 kSb = 5;

struct Media {
    qlm_mul_drv *d = nullptr;
    std::map<xt_u64, std::vector<xt_u8>> units;
    std::set<xt_u64> bad;
    // Reads of these units are taken and answered only by answer_held().
    std::set<xt_u64> hold;
    struct Held {
        mentry unit;
        void *buf;
        rvn_callback_t cb;
        void *ctx;
    };
    std::vector<Held> held;
    static Media *cur;
    static qlmError read(qlm_mul_drv *, mentry unit, void *buf, rvn_callback_t cb, void *ctx)
    {
        if (cur->hold.count(unit.pba)) {
            cur->held.push_back({unit, buf, cb, ctx});
            return NO_ERROR;
        }
        answer(unit, buf, cb, ctx);
        return NO_ERROR;
    }
    static void answer(mentry unit, void *buf, rvn_callback_t cb, void *ctx)
    {
        auto it = cur->units.find(unit.pba);
        if (it != cur->units.end()) memcpy(buf, it->second.data(), BLK_META_UNIT);
        (void)cb(cur->bad.count(unit.pba) ? ERROR_MEDIA_ERROR : NO_ERROR, ctx, 0);
    }
    void answer_held()
    {
        for (const Held &h : held) answer(h.unit, h.buf, h.cb, h.ctx);
        held.clear();
    }
};
Media *Media::cur = nullptr;

class MlScan : public ::testing::Test {
protected:
    l2p_rig r{3000};
    Media m;
    std::vector<mlog_entry> ml;
    std::vector<xt_u8> cl;
    std::vector<mlog_cl_offset> off;
    qlm_footer_t foot{};
    mentry first{};

    void SetUp() override
    {
        qlm_os_console_capture(true);
        m.d = r.d;
        Media::cur = &m;
        first.pba = l2p_rig::pba(kSb, 10);
        foot.id = L2P_MEM_ID_FOOTER;
    }
    void TearDown() override { qlm_os_console_capture(false); }
    // Both layers frozen (the device layer drops its completions from
    // then on), or running again.
    void freeze(bool on)
    {
        qlm_sync_set_32bit(&r.d->flag_dev_freeze, on);
        if (rvn_controller *ccp = rvn_get_ctrl(r.d->rvn_devID)) qlm_atomic_set(&ccp->flag_dev_freeze, on);
    }
    mentry unit(xt_u32 k)
    {
        mentry u{};
        xt_u64 next = first.pba;
        if (k) {
            EXPECT_EQ(fm_meta_unit_after(r.d, first.pba, k, &next), NO_ERROR);
        }
        u.pba = next & PBA_NONE;
        return u;
    }
    void put(xt_u32 k, const void *src, size_t bytes)
    {
        std::vector<xt_u8> page(BLK_META_UNIT, 0xFF);
        memcpy(page.data(), src, bytes);
        m.units[unit(k).pba] = page;
    }
    // Lays the block's metadata out unit after unit and records the footer's place.
    void lay_out()
    {
        xt_u32 k = 0;
        auto region = [&](const void *p, size_t bytes) {
            for (size_t o = 0; o < bytes; o += BLK_META_UNIT, k++)
                put(k, static_cast<const xt_u8 *>(p) + o, std::min<size_t>(BLK_META_UNIT, bytes - o));
        };
        foot.mlog_sz = (xt_u32)(ml.size() * sizeof(mlog_entry));
        foot.clen_sz = (xt_u32)cl.size();
        foot.total_b2n = (xt_u32)off.size();
        foot.mlog_start = first.data;
        region(ml.data(), foot.mlog_sz);
        region(cl.data(), cl.size());
        region(off.data(), off.size() * sizeof(mlog_cl_offset));
        put(k, &foot, sizeof foot);
        r.d->gpmem_id->param_nps[kSb].footer_pba = unit(k).data;
    }
    // Runs of 0 to 39 following blocks, every 50th entry padded.
    void build(xt_u32 entries, xt_u32 units_b2n)
    {
        mentry loc = l2p_rig::entry(l2p_rig::pba(6, 0), 10);
        for (xt_u32 i = 0; i < entries; i++) {
            if (i % 50 == 49) {
                ml.push_back({MLOG_PAD_LBA, MLOG_PAD_MAP_ENTRY});
                continue;
            }
            mentry e = loc;
            e.nr_extra_lba = i % 40;
            ml.push_back({1000ull * i, e.data});
            // One CLEN byte per block, the run's first included.
            cl.push_back((xt_u8)e.comp_len);
            for (xt_u32 k = 0; k < i % 40; k++) cl.push_back((xt_u8)(5 + k % 7));
            loc.pba = (loc.pba + 1) & PBA_NONE;
        }
        for (xt_u32 u = 0; u < units_b2n; u++) off.push_back({u * 16, u * 8});
    }
};

TEST_F(MlScan, RunsExpandAcrossBuffersAndTheOffsetTableEnds)
{
    build(300, 600);
    lay_out();
    ASSERT_GT(cl.size(), 4096u) << "the CLEN log spans two units";
    qlmError err;
    maplog_scanner *s = alloc_maplog_scanner(r.d, kSb, &err, Media::read);
    ASSERT_NE(s, nullptr) << err;
    size_t positions = 0, c = 0;
    const size_t total = cl.size() + (size_t)std::count_if(ml.begin(), ml.end(), [](const mlog_entry &e) {
                             return e.map_entry == MLOG_PAD_MAP_ENTRY;
                         });
    for (const mlog_entry &e : ml) {
        mentry cur;
        cur.data = e.map_entry;
        const bool pad = e.map_entry == MLOG_PAD_MAP_ENTRY;
        const xt_u32 nr = pad ? 0 : cur.nr_extra_lba;
        cur.nr_extra_lba = 0;
        if (!pad) c++;   // the run's first block: its length is in the entry
        for (xt_u32 k = 0; k <= nr; k++, positions++) {
            if (k) {
                qlmError st;
                cur = chunk_after(r.d->rvn_devID, cur, cl[c++], &st);
            }
            ml_scan_ret got{};
            ASSERT_EQ(s->get_cur_mlog_entry(s, &got), NO_ERROR);
            ASSERT_EQ(got.end, 0u);
            EXPECT_EQ(got.ml_entry.lba, pad ? MLOG_PAD_LBA : e.lba + k) << positions;
            EXPECT_EQ(got.ml_entry.map_entry, pad ? MLOG_PAD_MAP_ENTRY : cur.data) << positions;
            xt_u32 end = 0;
            ASSERT_EQ(s->move_next(s, &end), NO_ERROR);
            EXPECT_EQ(end, positions + 1 == total ? 1u : 0u);
        }
    }
    xt_u32 end = 0;
    EXPECT_EQ(s->move_next(s, &end), NO_ERROR);
    EXPECT_EQ(end, 1u) << "the end is reported again";

    qlm_footer_page fp{};
    ASSERT_EQ(s->copy_footer(s, &fp), NO_ERROR);
    EXPECT_EQ(fp.f.total_b2n, 600u);
    // Two units of the offset table: 1,024 entries, the walk stays on the last.
    xt_u32 n = 0, oend = 0;
    ml_offset_ret o{};
    for (; !oend && n < 5000; n++) {
        ASSERT_EQ(s->get_cur_mc_offset(s, &o), NO_ERROR);
        if (n < 600) {
            EXPECT_EQ(o.mc_offset.ml_offset, n * 16) << n;
        }
        ASSERT_EQ(s->move_next_mc_offset(s, &oend), NO_ERROR);
    }
    EXPECT_EQ(n, 1024u);
    ASSERT_EQ(s->get_cur_mc_offset(s, &o), NO_ERROR);
    EXPECT_EQ(o.mc_offset.ml_offset, MLOG_NO_OFFSET) << "an unused entry";
    EXPECT_EQ(free_maplog_scanner(s), NO_ERROR);
}

TEST_F(MlScan, MediaErrorOrInvalidFooterGivesNoScanner)
{
    build(300, 10);
    lay_out();
    qlmError err;
    m.bad.insert(unit(1).pba);   // the map log's second unit
    EXPECT_EQ(alloc_maplog_scanner(r.d, kSb, &err, Media::read), nullptr);
    EXPECT_EQ(err, ERROR_MEDIA_ERROR);
    EXPECT_NE(qlm_os_console_take().find("data loss detected 2"), std::string::npos);
    m.bad.clear();

    foot.id = INVALID_FOOTER;
    lay_out();
    EXPECT_EQ(alloc_maplog_scanner(r.d, kSb, &err, Media::read), nullptr);
    EXPECT_EQ(err, ERROR_FOOTER_CORRUPTED);
}

// A map log longer than two units: a media error in a unit read ahead
// later ends the walk there, and stays.
TEST_F(MlScan, MediaErrorAheadIsSticky)
{
    build(900, 10);
    lay_out();
    m.bad.insert(unit(2).pba);   // third unit of the map log
    qlmError err;
    maplog_scanner *s = alloc_maplog_scanner(r.d, kSb, &err, Media::read);
    ASSERT_NE(s, nullptr);
    qlmError rc = NO_ERROR;
    xt_u32 end = 0;
    for (int i = 0; i < 100000 && rc == NO_ERROR && !end; i++) rc = s->move_next(s, &end);
    EXPECT_EQ(rc, ERROR_MEDIA_ERROR);
    ml_scan_ret got{};
    EXPECT_EQ(s->get_cur_mlog_entry(s, &got), ERROR_MEDIA_ERROR);
    EXPECT_EQ(s->move_next(s, &end), ERROR_MEDIA_ERROR);
    EXPECT_EQ(free_maplog_scanner(s), NO_ERROR);
}

// A scanner freed while a read ahead of it is still out, on a drive that
// is gone: a drive that may still answer the read gets the scanner, and its
// stop frees it once the read has been answered (the answer writes into the
// scanner's buffer and state: freed earlier, that would be a use after
// free) or the drive is frozen, which drops the answers; frozen at the free,
// the scanner goes at once. No read context outlives the scanner (the leak
// check of the sanitizer build).
TEST_F(MlScan, AScannerFreedWithAReadOutGoesOnceTheReadCannotWriteIntoIt)
{
    struct Case {
        const char *name;
        bool frozen_at_free;     // else gone by a surprise removal
        bool answered;           // the read is answered after the free
        bool frozen_at_stop;
        xt_u32 freed_by_stop;
    };
    const Case cases[] = {
        {"answered after the free", false, true, false, 1},
        {"never answered, the drive frozen before its stop", false, false, true, 1},
        {"the drive frozen at the free", true, false, true, 0},
    };
    build(900, 10);
    lay_out();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m.hold = {unit(2).pba};   // the map log's third unit, read ahead
        qlmError err;
        maplog_scanner *s = alloc_maplog_scanner(r.d, kSb, &err, Media::read);
        ASSERT_NE(s, nullptr) << err;
        xt_u32 end = 0;
        for (int i = 0; i < 100000 && m.held.empty(); i++) ASSERT_EQ(s->move_next(s, &end), NO_ERROR);
        ASSERT_EQ(m.held.size(), 1u) << "the read ahead was not taken";
        (void)qlm_os_console_take();
        if (c.frozen_at_free)
            freeze(true);
        else
            qlm_atomic_set(&r.d->surprising_remove, 1);
        EXPECT_EQ(free_maplog_scanner(s), NO_ERROR);
        EXPECT_EQ(qlm_os_console_take().find("left to the drive") != std::string::npos, !c.frozen_at_free);
        if (c.answered) m.answer_held();
        if (c.frozen_at_stop) freeze(true);
        EXPECT_EQ(free_left_maplog_scanners(r.d), c.freed_by_stop);
        EXPECT_EQ(r.d->ml_left, nullptr);
        m.held.clear();   // a frozen drive never answers
        freeze(false);
        qlm_atomic_set(&r.d->surprising_remove, 0);
    }
}

// The drive's stop while the read of a scanner left to it may still be
// answered keeps the scanner: a later look frees it once answered.
TEST_F(MlScan, AScannerLeftWithAReadStillAnswerableIsKeptByTheStop)
{
    build(900, 10);
    lay_out();
    m.hold = {unit(2).pba};
    qlmError err;
    maplog_scanner *s = alloc_maplog_scanner(r.d, kSb, &err, Media::read);
    ASSERT_NE(s, nullptr) << err;
    xt_u32 end = 0;
    for (int i = 0; i < 100000 && m.held.empty(); i++) ASSERT_EQ(s->move_next(s, &end), NO_ERROR);
    ASSERT_EQ(m.held.size(), 1u);
    qlm_atomic_set(&r.d->surprising_remove, 1);
    EXPECT_EQ(free_maplog_scanner(s), NO_ERROR);
    EXPECT_EQ(free_left_maplog_scanners(r.d), 0u);
    EXPECT_NE(r.d->ml_left, nullptr) << "the scanner was dropped";
    m.answer_held();
    EXPECT_EQ(free_left_maplog_scanners(r.d), 1u);
    qlm_atomic_set(&r.d->surprising_remove, 0);
}

}  // namespace
