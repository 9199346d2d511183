// A used drive whose image is damaged between two processes: chunks of user
// data overwritten with random bytes, with another LBA's chunk or with
// zeros. The next start comes up; then every LBA either reads back its last
// written data (a single damaged member of a parity stripe is rebuilt) or
// fails with an I/O error; none reads back other bytes without one. And
// seeded rounds of random damage anywhere on the image (DamageCampaign).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blk_ftl/blk_stack_rig.h"
#include "ftl_assert.h"
#include "blk_ftl/image_units.h"
#include "blk_ftl/media_fault.h"
#include "l2p_mpage.h"
#include "master_table.h"
#include "rvn_api.h"
#include "teardown.h"
#include "mem_id_mgr.h"
#include "address.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_image.h"

namespace {

class DamagedImage : public BlkStackRig {
protected:
    static constexpr xt_u64 kUsed = 2048;   // LBAs written
    xt_u64 used_ = kUsed;

    // Where a chunk's header lies in the image file: the byte offset of
    // its plane page's record and the header's offset in that record.
    using at_rec = image_unit;

    at_rec where(xt_u64 lba)
    {
        const mentry e = rig_map_entry(drv(), lba);
        at_rec r = place_of(e.pba);
        r.off += (xt_u32)e.ep_idx * 2060 + (xt_u32)e.ccp_off * 4;
        return r;
    }

    // Where the 4-KiB unit at the device layer's address `pba` lies in the
    // image file (the header of the image read first).
    at_rec place_of(xt_u64 pba)
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
        const sim_geometry *g = sim_drive_geometry(m);
        sim_hw_addr a{};
        EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(ccp->blk_ctrl, pba), &a), NO_ERROR);
        const xt_u32 die = sim_die_index(g, a.ch, a.ce, a.lun);
        const xt_u64 idx = ((xt_u64)(die * g->num_planes + a.plane) * g->num_blk + a.block) * g->num_pg + a.page;
        at_rec r;
        r.rec = hdr_.data_off + idx * hdr_.record_bytes;
        r.off = a.unit * SIM_UNIT_BYTES;
        return r;
    }

    void read_header()
    {
        const int fd = open(image_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, &hdr_, sizeof hdr_, 0), (ssize_t)sizeof hdr_);
        close(fd);
    }

    // Writes `n` bytes at `off` of the stopped drive's image.
    void poke(xt_u64 off, const xt_u8 *p, size_t n)
    {
        const int fd = open(image_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, p, n, (off_t)off), (ssize_t)n);
        close(fd);
    }
    std::vector<xt_u8> peek(xt_u64 off, size_t n)
    {
        std::vector<xt_u8> b(n);
        const int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), n, (off_t)off), (ssize_t)n);
        close(fd);
        return b;
    }

    // A drive with `used_` LBAs written.
    void used_drive()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        start_blk(false);
        written_ = 0;
        gen_.assign(used_, 0);
        std::vector<xt_u8> b(kBioLbas * 4096);
        for (xt_u64 lba = 0; lba < used_; lba += kBioLbas) {
            for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, 0, &b[i * 4096]);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << lba;
        }
        written_ = used_;
        read_header();
    }

    // Every LBA read alone: its data, or an I/O error; the count of each.
    struct outcome {
        xt_u64 good = 0, failed = 0, wrong = 0;
        std::string first_wrong;
    };
    // `first` are read before the others, each on its own (no read-ahead
    // takes them into a run).
    outcome read_all(const std::vector<xt_u64> &first = {})
    {
        outcome o;
        std::vector<xt_u8> want(4096), got(4096);
        std::vector<xt_u64> order = first;
        for (xt_u64 l = 0; l < written_; l++)
            if (std::find(first.begin(), first.end(), l) == first.end()) order.push_back(l);
        for (xt_u64 l : order) {
            fill(l, gen_[l], want.data());
            const int rc = qlmv_blk_rw(hd(), QLM_BIO_READ, l * 8, 4096, got.data());
            if (rc != 0) {
                o.failed++;
            } else if (got == want) {
                o.good++;
            } else {
                if (!o.wrong) o.first_wrong = std::to_string(l);
                o.wrong++;
            }
        }
        return o;
    }

    // One start of the damaged drive up to its host I/O: what it answered,
    // in words (a refusal with the reason its layer noted, or how it came
    // up); the drive stays attached for the reads when `*up`.
    std::string start_answer(bool *up)
    {
        *up = false;
        if (start_process() != NO_ERROR) return std::string("the drive did not open: ") + rvn_start_fault(kIdx);
        return map_answer(up);
    }
    // The same from the block FTL's start on, the device layer attached.
    std::string map_answer(bool *up)
    {
        *up = false;
        if (qlmv_blk_ftl_start(hd(), 1) != NO_ERROR) return "no block FTL";
        const qlmError io = qlmv_blk_io_start(hd(), kLbas);
        if (io != NO_ERROR) {
            const xt_u64 route = __atomic_load_n(&drv()->route_load_failed, __ATOMIC_RELAXED);
            if (route) return std::to_string(route) + " routing pages did not read";
            const xt_u64 unread = __atomic_load_n(&drv()->mpage_load_failed, __ATOMIC_RELAXED);
            if (unread) return std::to_string(unread) + " map pages did not read";
            return "the map did not come up: " + std::string(qlm_start_fault(drv()));
        }
        *up = true;
        return drv()->disaster_recovery ? "rebuilt from the blocks" : "came up";
    }

    // Random bytes over every programmed page of block `blk` of dies
    // `first_die` and up, every plane, of the stopped drive's image (erased
    // pages stay holes).
    void scramble_block(xt_u32 blk, xt_u64 seed, xt_u32 first_die = 0)
    {
        qlm_board_nand_type desc{};
        sim_geometry g{};
        ASSERT_EQ(sim_card_descriptor(model_, &desc), NO_ERROR);
        ASSERT_EQ(sim_card_geometry(&desc, &g), NO_ERROR);
        const int fd = open(image_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::mt19937_64 r(seed);
        std::vector<xt_u8> junk(hdr_.record_bytes);
        for (xt_u32 die = first_die; die < g.num_dies; die++)
            for (xt_u32 pl = 0; pl < g.num_planes; pl++)
                for (xt_u32 pg = 0; pg < g.num_pg; pg++) {
                    const xt_u64 idx = ((xt_u64)(die * g.num_planes + pl) * g.num_blk + blk) * g.num_pg + pg;
                    const off_t at = (off_t)(hdr_.data_off + idx * hdr_.record_bytes);
                    if (lseek(fd, at, SEEK_DATA) != at) continue;
                    for (auto &c : junk) c = (xt_u8)r();
                    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), (ssize_t)junk.size());
                }
        close(fd);
    }

    // Stops the drive in order and overwrites the unit zone 0's first map
    // page was saved in (both map pages of it) with random bytes.
    void damage_first_map_page()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        // Where zone 0's first map page was saved, as the next start reads it.
        ASSERT_EQ(start_process(), NO_ERROR);
        start_blk(false);
        qlm_mpage **leaf = _get_rtree_root(drv(), 0);
        ASSERT_NE(leaf, nullptr);
        ASSERT_NE(leaf[0], nullptr);
        mentry at{};
        at.data = leaf[0]->tail.od_pba[1];
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
        const sim_geometry *g = sim_drive_geometry(m);
        sim_hw_addr a{};
        ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(ccp->blk_ctrl, at.pba), &a), NO_ERROR);
        const xt_u32 die = sim_die_index(g, a.ch, a.ce, a.lun);
        const xt_u64 idx = ((xt_u64)(die * g->num_planes + a.plane) * g->num_blk + a.block) * g->num_pg + a.page;
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        // Both map pages of its unit overwritten with random bytes.
        std::vector<xt_u8> junk(SIM_UNIT_BYTES);
        std::mt19937_64 r(3);
        for (auto &c : junk) c = (xt_u8)r();
        poke(hdr_.data_off + idx * hdr_.record_bytes + a.unit * SIM_UNIT_BYTES, junk.data(), junk.size());
    }

    // A read fault on the plane page that holds the image's unit `at`
    // (`every_die`: that page of the block on every die, which no parity
    // can rebuild).
    sim_fault fault_at(const at_rec &at, bool every_die)
    {
        const sim_geometry *g = sim_drive_geometry(qlmv_media(qlmv_drive_at(kIdx)));
        const xt_u64 idx = (at.rec - hdr_.data_off) / hdr_.record_bytes;
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.page = (xt_u32)(idx % g->num_pg);
        f.block = (xt_u32)(idx / g->num_pg % g->num_blk);
        const xt_u64 plane = idx / g->num_pg / g->num_blk;
        f.die = every_die ? SIM_ANY : (xt_u32)(plane / g->num_planes);
        f.plane_mask = every_die ? 0 : (xt_u8)(1u << (plane % g->num_planes));
        f.clear_step = SIM_STEP_NEVER;
        return f;
    }

    // Each record of the master table's two areas as the running block FTL
    // places them: for area m and record k, every unit of both its copies.
    using record_places = std::vector<at_rec>;
    std::vector<std::vector<record_places>> master_records()
    {
        mt_geom g{};
        EXPECT_TRUE(mt_geometry(&drv()->card_info, &g));
        std::vector<std::vector<record_places>> out(2);
        for (xt_u32 m = 0; m < 2; m++)
            for (xt_u32 off = 0; off + g.unit <= g.area; off += g.unit) {
                record_places units;
                const xt_u64 a = fm_mt_copy_pba(drv(), m, off);
                for (const xt_u64 c : {a, fm_get_mirror_pba(kIdx, a)})
                    for (xt_u32 u = 0; u < g.unit; u++) units.push_back(place_of(c + u));
                out[m].push_back(units);
            }
        return out;
    }

    // Random bytes over both copies of the newest record (the last one
    // programmed) of each area of the master table, on the stopped drive's
    // image: the block FTL's start finds no table to load.
    void damage_newest_master_records(const std::vector<std::vector<record_places>> &areas, xt_u64 seed)
    {
        std::mt19937_64 r(seed);
        std::vector<xt_u8> junk(SIM_UNIT_BYTES);
        int damaged = 0;
        for (const auto &records : areas) {
            const record_places *newest = nullptr;
            for (const record_places &units : records) {
                const std::vector<xt_u8> b = peek(units[0].rec + units[0].off, SIM_UNIT_BYTES);
                if (std::any_of(b.begin(), b.end(), [](xt_u8 c) { return c != 0; })) newest = &units;
            }
            if (!newest) continue;
            for (const at_rec &u : *newest) {
                for (auto &c : junk) c = (xt_u8)r();
                poke(u.rec + u.off, junk.data(), junk.size());
            }
            damaged++;
        }
        ASSERT_GT(damaged, 0) << "no master-table record on the image";
    }

    // The close the driver makes after a start whose map did not come up:
    // the block FTL stopped, no system-band tail reported (the next start
    // checks the drive as after a power loss), the device layer closed.
    void close_failed_start()
    {
        qlmv_blk_ftl_stop(hd());
        if (rvn_get_ctrl(kIdx)) {
            gsd_sys_band_tail_pba(kIdx, 0);
            rvnv_destroy_table(kIdx);
        }
        stop_process();
    }

    // Overwrites the chunk headers at `spots` with random bytes.
    void damage_headers(const std::vector<at_rec> &spots, xt_u64 seed)
    {
        std::mt19937_64 r(seed);
        for (const at_rec &s : spots) {
            xt_u8 junk[SIM_CHUNK_HDR_BYTES];
            for (auto &c : junk) c = (xt_u8)r();
            poke(s.rec + s.off, junk, sizeof junk);
        }
    }

    // The start that finds a map page that does not read refuses; the next
    // one rebuilds the map from the blocks and comes up.
    void refuse_then_rebuild()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_NE(qlmv_blk_io_start(hd(), kLbas), NO_ERROR) << "a start without part of its map";
        stop_process();
        ASSERT_EQ(start_process(), NO_ERROR);
        (void)qlm_os_console_take();
        start_blk(false);
        ASSERT_TRUE(drv()->disaster_recovery);
    }

    sim_image_header hdr_{};
};

// How the chunk of a damaged LBA is overwritten.
enum class hit { random_unit, random_payload, zeros, other_lba, signature };

struct damage_case {
    const char *name;
    hit how;
    bool zero_crc = false;   // only LBAs whose LBA CRC is 0
};

// The LBA CRC a read of one LBA carries.
xt_u8 lba_crc_of(xt_u64 lba)
{
    xt_u8 b[8];
    memcpy(b, &lba, 8);
    return sim_crc8(b, 8);
}

class DamagedChunks : public DamagedImage, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedChunks, EveryLbaReadsItsDataOrFails)
{
    used_drive();
    if (HasFatalFailure()) return;
    // Some LBAs of either kind of chunk (compressible: lba % 3 == 0); for a
    // broken signature, uncompressed chunks that start a unit (a unit without
    // a chunk header must not pass for a raw unit image).
    // A CRC of 0 is a CRC like any other: those LBAs are checked too.
    const damage_case &k = GetParam();
    std::vector<xt_u64> victims = {3, 10, 301, 777, 1202, 1500, 2001};
    if (k.how == hit::signature || k.zero_crc) {
        victims.clear();
        for (xt_u64 l = 0; l < kUsed && victims.size() < 6; l++) {
            if (k.zero_crc ? lba_crc_of(l) != 0 : l % 3 != 1) continue;
            const mentry e = rig_map_entry(drv(), l);
            if (k.how != hit::signature || (l % 3 != 0 && e.ep_idx == 0 && e.ccp_off == 0)) victims.push_back(l);
        }
        ASSERT_GE(victims.size(), k.zero_crc ? 1u : 3u);
    }
    std::vector<at_rec> spots;
    for (xt_u64 l : victims) spots.push_back(where(l));
    const at_rec donor = where(1999);
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    std::mt19937_64 g(7);
    const xt_u32 page_bytes = hdr_.record_bytes - (xt_u32)sizeof(sim_nand_spare);
    for (const at_rec &s : spots) {
        std::vector<xt_u8> b;
        xt_u32 off = s.off;
        switch (GetParam().how) {
        case hit::random_unit:
            b.resize(SIM_UNIT_BYTES);
            for (auto &c : b) c = (xt_u8)g();
            break;
        case hit::random_payload:
            // The header stands; the data behind it does not.
            off += SIM_CHUNK_HDR_BYTES + 40;
            b.resize(64);
            for (auto &c : b) c = (xt_u8)g();
            break;
        case hit::zeros:
            // The whole plane page reads zeros, as a hole in the image does.
            off = 0;
            b.assign(page_bytes, 0);
            break;
        case hit::other_lba:
            b = peek(donor.rec + donor.off, SIM_CHUNK_RAW_BYTES);
            break;
        case hit::signature:
            // Only the signature's first byte: the LBA word behind it stands.
            b = peek(s.rec + s.off, 1);
            b[0] ^= 0xFF;
            break;
        }
        const xt_u32 n = (xt_u32)std::min<size_t>(b.size(), page_bytes - off);
        poke(s.rec + off, b.data(), n);
    }

    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    const outcome o = read_all(victims);
    EXPECT_EQ(o.wrong, 0u) << "first silently wrong LBA " << o.first_wrong << " (" << o.failed << " failed)";
    EXPECT_GT(o.good, kUsed - 400);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedChunks,
                         ::testing::Values(damage_case{"RandomUnit", hit::random_unit},
                                           damage_case{"RandomPayload", hit::random_payload},
                                           damage_case{"Zeros", hit::zeros},
                                           damage_case{"OtherLba", hit::other_lba},
                                           damage_case{"BrokenSignature", hit::signature},
                                           damage_case{"OtherLbaZeroCrc", hit::other_lba, true},
                                           damage_case{"BrokenSignatureZeroCrc", hit::signature, true}),
                         [](const ::testing::TestParamInfo<damage_case> &i) { return std::string(i.param.name); });

// A saved map page overwritten in the image: the start that finds it does
// not serve its LBAs as unwritten. It refuses, saying how many map pages did
// not read, and leaves the drive asking for a rebuild from the blocks; the
// next start rebuilds the map from the blocks' map logs and chunk headers,
// says what it rebuilt, and every LBA reads its data or fails.
TEST_F(DamagedImage, AMapPageThatDoesNotReadIsRebuiltFromTheBlocks)
{
    used_drive();
    if (HasFatalFailure()) return;
    damage_first_map_page();
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    (void)qlm_os_console_take();
    EXPECT_NE(qlmv_blk_io_start(hd(), kLbas), NO_ERROR) << "a start without part of its map";
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("map pages did not read: the next start rebuilds the map from the blocks"), std::string::npos);
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    (void)qlm_os_console_take();
    start_blk(false);
    log = qlm_os_console_take();
    EXPECT_NE(log.find("the map was rebuilt from the blocks: "), std::string::npos);
    const outcome o = read_all();
    EXPECT_EQ(o.wrong, 0u) << "first silently wrong LBA " << o.first_wrong << " (" << o.failed << " failed)";
    EXPECT_EQ(o.good, kUsed) << "every block still reads: nothing is lost";
    // The rebuilt map is saved: the start after the next orderly stop loads it.
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    const outcome again = read_all();
    EXPECT_EQ(again.wrong, 0u);
    EXPECT_EQ(again.good, kUsed);
}

// The routing pages the orderly stop saved (the ROUTE pages naming where
// each map page lies, the TAIL naming where they are) overwritten in the
// image: the start cannot place any map page, so it refuses as for map
// pages that do not read, saying how many routing pages did not read, and
// leaves the drive asking for a rebuild from the blocks; started again, it
// rebuilds the map from the blocks' map logs and chunk headers and every
// LBA reads its data. The rebuilt map is saved: the start after the next
// orderly stop loads it.
enum class route_hit { every_route, one_route, tail };

struct routing_case {
    const char *name;
    route_hit what;
    bool read_fault = false;   // the pages' reads fail on the card instead of reading random bytes
};

class DamagedRouting : public DamagedImage, public ::testing::WithParamInterface<routing_case> {};

TEST_P(DamagedRouting, TheNextStartRebuildsTheMapFromTheBlocks)
{
    const routing_case &k = GetParam();
    used_drive();
    if (HasFatalFailure()) return;
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    std::vector<at_rec> spots =
        image_units_tagged(image_, k.what == route_hit::tail ? TAIL_HEADER_MAGIC : ROUTE_HEADER_MAGIC);
    ASSERT_FALSE(spots.empty()) << "no routing page on the image";
    if (k.what == route_hit::one_route) spots.resize(1);
    if (!k.read_fault) {
        ASSERT_TRUE(image_scramble_units(image_, spots, 11));
    }
    ASSERT_EQ(start_process(), NO_ERROR);
    if (k.read_fault) {
        // The TAIL's page on every die; else each plane page of a ROUTE
        // page that holds no TAIL (two or more of them: beyond what parity
        // rebuilds).
        const std::vector<at_rec> tails = image_units_tagged(image_, TAIL_HEADER_MAGIC);
        auto same_page = [&](const at_rec &a, const at_rec &b) { return a.rec == b.rec; };
        for (const at_rec &at : spots) {
            if (k.what != route_hit::tail &&
                std::any_of(tails.begin(), tails.end(), [&](const at_rec &t) { return same_page(t, at); }))
                continue;
            const sim_fault f = fault_at(at, k.what == route_hit::tail);
            ASSERT_EQ(sim_nand_fault_add(rig_nand(kIdx), &f, nullptr), NO_ERROR);
        }
    }
    (void)qlm_os_console_take();
    bool up = false;
    const std::string first = map_answer(&up);
    std::string log = qlm_os_console_take();
    ASSERT_FALSE(up) << "a start without the places of its map pages";
    EXPECT_NE(first.find("routing pages did not read"), std::string::npos) << first;
    // The TAIL alone, or that one ROUTE page.
    if (k.what != route_hit::every_route) {
        EXPECT_EQ(first, "1 routing pages did not read");
    }
    EXPECT_NE(log.find("routing pages did not read: the next start rebuilds the map from the blocks"),
              std::string::npos);
    stop_process();

    const std::string again = start_answer(&up);
    log = qlm_os_console_take();
    ASSERT_TRUE(up) << again;
    EXPECT_EQ(again, "rebuilt from the blocks");
    EXPECT_NE(log.find("the map was rebuilt from the blocks: "), std::string::npos);
    const outcome o = read_all();
    EXPECT_EQ(o.wrong, 0u) << "first silently wrong LBA " << o.first_wrong << " (" << o.failed << " failed)";
    EXPECT_EQ(o.good, kUsed) << "every user block still reads: nothing is lost";
    EXPECT_EQ(qlm_atomic_read(&drv()->device_state), QLM_DEVICE_STATE_RUNNING);
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    const std::string third = start_answer(&up);
    ASSERT_TRUE(up) << third;
    EXPECT_EQ(third, "came up");
    const outcome loaded = read_all();
    EXPECT_EQ(loaded.wrong, 0u);
    EXPECT_EQ(loaded.good, kUsed);
}

INSTANTIATE_TEST_SUITE_P(Pages, DamagedRouting,
                         ::testing::Values(routing_case{"EveryRoutePage", route_hit::every_route},
                                           routing_case{"OneRoutePage", route_hit::one_route},
                                           routing_case{"TheTail", route_hit::tail},
                                           routing_case{"RoutePagesFailToRead", route_hit::every_route, true},
                                           routing_case{"TheTailFailsToRead", route_hit::tail, true}),
                         [](const ::testing::TestParamInfo<routing_case> &i) { return std::string(i.param.name); });

// A start over damaged stored state that fails says why, and records
// nothing that changes what the next start finds: starting again gives the
// same answer (or a rebuild), never a different partial success. Random
// bytes over the system superblocks (checkpoints, master table, system band)
// wherever they were programmed.
TEST_F(DamagedImage, AFailedStartGivesTheSameAnswerWhenStartedAgain)
{
    struct damage {
        const char *what;
        std::vector<xt_u32> blocks;
        xt_u32 first_die;
    } const cases[] = {
        {"the first system superblock", {0}, 0},
        {"the second system superblock", {1}, 0},
        {"both system superblocks", {0, 1}, 0},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        used_drive();
        if (HasFatalFailure()) return;
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        for (xt_u32 b : c.blocks) scramble_block(b, 7 + b, c.first_die);
        if (HasFatalFailure()) return;
        std::string first;
        for (int start = 0; start < 3; start++) {
            bool up = false;
            const std::string said = start_answer(&up);
            std::printf("%s, start %d: %s\n", c.what, start, said.c_str());
            if (start == 0) {
                first = said;
            } else if (said != "rebuilt from the blocks") {
                EXPECT_EQ(said, first) << "start " << start;
            }
            if (up) {
                const outcome o = read_all();
                EXPECT_EQ(o.wrong, 0u) << "first silently wrong LBA " << o.first_wrong;
                break;
            }
            // A refusal names what did not load.
            const size_t why = said.rfind(": ");
            EXPECT_TRUE(said.find("map pages did not read") != std::string::npos ||
                        (why != std::string::npos && why + 2 < said.size()))
                << said;
            stop_process();
        }
        if (attached_) stop_process();
        std::remove(image_.c_str());
    }
}

// A start whose device layer comes up and whose block FTL then fails (the
// master table's newest record does not read in either copy), closed as the
// driver closes it, again and again: every start gives the same answer and
// loads the newest checkpoint the one before it left. A failed start writes
// no checkpoint that the next start refuses, so the drive never ends up
// with none that loads.
TEST_F(DamagedImage, RepeatedFailedStartsKeepTheNewestCheckpointLoadable)
{
    used_drive();
    if (HasFatalFailure()) return;
    const auto records = master_records();
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    damage_newest_master_records(records, 5);
    if (HasFatalFailure()) return;
    std::string first;
    for (int start = 0; start < 25; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        (void)qlm_os_console_take();
        bool up = false;
        const std::string said = start_answer(&up);
        const std::string log = qlm_os_console_take();
        ASSERT_FALSE(up) << said;
        if (start == 0) {
            first = said;
            EXPECT_NE(said.find("master table"), std::string::npos) << said;
        }
        EXPECT_EQ(said, first);
        ASSERT_NE(ccp_, nullptr) << said;
        EXPECT_EQ(ccp_->pfp_mgr->cp_error_copy, 0) << "checkpoints on the ring refused:\n" << log.substr(0, 4000);
        close_failed_start();
        if (HasFailure()) break;
    }
}

// The map rebuilt from the blocks where chunk headers of a run of LBAs do
// not parse: those LBAs are not left unwritten (reading zeros). In a sealed
// block the map log names them, and their reads check the header they find
// (the parity stripe rebuilds it, or the read fails); where nothing names
// them (the open block) the drive enters data-loss mode and serves no reads
// at all.
struct lost_headers_case {
    const char *name;
    bool sealed;           // the run lies in a sealed block, else in the open one
};

class HeadersLostBeforeRebuild : public DamagedImage, public ::testing::WithParamInterface<lost_headers_case> {};

TEST_P(HeadersLostBeforeRebuild, TheirLbasFailAndNoneReadsZeros)
{
    const lost_headers_case &k = GetParam();
    used_drive();
    if (HasFatalFailure()) return;
    if (k.sealed) append_until_sealed(1);
    if (HasFatalFailure()) return;
    // A run of 10 LBAs among the block's data, not at its end.
    const xt_u64 first = k.sealed ? 351 : written_ - 700, count = 10;
    std::vector<xt_u64> lbas;
    std::vector<at_rec> spots;
    for (xt_u64 l = first; l < first + count; l++) {
        const mentry e = rig_map_entry(drv(), l);
        const xt_u32 b = rvn_pba2sbid(kIdx, e.pba);
        ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[b].seal) == SEAL_DONE, k.sealed) << l;
        lbas.push_back(l);
        spots.push_back(where(l));
    }
    damage_first_map_page();
    if (HasFatalFailure()) return;
    damage_headers(spots, first);
    refuse_then_rebuild();
    if (HasFatalFailure()) return;
    const std::string log = qlm_os_console_take();
    const outcome o = read_all(lbas);
    EXPECT_EQ(o.wrong, 0u) << "first silently wrong LBA " << o.first_wrong << " (" << o.failed << " failed)";
    if (k.sealed) {
        // Named by the block's map log: those read what the parity stripe
        // rebuilds or fail; the rest read.
        EXPECT_EQ(qlm_atomic_read(&drv()->device_state), QLM_DEVICE_STATE_RUNNING);
        EXPECT_NE(log.find(std::to_string(count) + " chunk headers did not parse"), std::string::npos) << log;
        EXPECT_GE(o.good, written_ - count);
    } else {
        // Nothing names them: the drive cannot tell which LBAs are gone.
        EXPECT_EQ(qlm_atomic_read(&drv()->device_state), QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS)
            << "LBAs that are unknown: no read is served";
        EXPECT_NE(log.find("chunks did not read, their LBAs are unknown"), std::string::npos) << log;
        EXPECT_EQ(o.good, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, HeadersLostBeforeRebuild,
                         ::testing::Values(lost_headers_case{"SealedBlock", true},
                                           lost_headers_case{"OpenBlock", false}),
                         [](const ::testing::TestParamInfo<lost_headers_case> &i) { return std::string(i.param.name); });

// Seeded damage rounds on a used image: each round writes a new drive,
// stops it in order, overwrites random ranges of what the image holds
// (system band, user blocks, the master table's and the checkpoints' areas
// alike: whatever pages were programmed) with random bytes, and starts it
// again. The drive either refuses, or comes up running or in data-loss
// mode; then every LBA reads back its data or fails with an I/O error. Each
// round's outcome is one line. QLM_DAMAGE_ROUNDS and QLM_DAMAGE_SEED (the
// first round's seed) run a longer campaign (scripts/damage_campaign.sh);
// QLM_DAMAGE_PIECES (default 8) ranges a round over QLM_DAMAGE_LBAS (default
// 2048) LBAs written.
class DamageCampaign : public DamagedImage {
protected:
    // Data extents of the image's records (erased pages are holes).
    std::vector<std::pair<xt_u64, xt_u64>> extents()
    {
        std::vector<std::pair<xt_u64, xt_u64>> out;
        const int fd = open(image_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        const off_t end = (off_t)(hdr_.data_off + hdr_.data_bytes);
        off_t at = (off_t)hdr_.data_off;
        while (at < end) {
            const off_t d = lseek(fd, at, SEEK_DATA);
            if (d < 0 || d >= end) break;
            off_t h = lseek(fd, d, SEEK_HOLE);
            if (h < 0 || h > end) h = end;
            out.emplace_back((xt_u64)d, (xt_u64)(h - d));
            at = h;
        }
        close(fd);
        return out;
    }

    int pieces_ = 8;   // ranges overwritten a round
    int starts_ = 2;   // starts a round at most while they refuse

    // One round: its outcome line; `wrong` LBAs that read back other data.
    std::string round(xt_u64 seed, xt_u64 *wrong)
    {
        *wrong = 0;
        used_drive();
        if (::testing::Test::HasFatalFailure()) return "no used drive";
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        std::mt19937_64 g(seed);
        const auto ext = extents();
        xt_u64 total = 0;
        for (const auto &e : ext) total += e.second;
        if (!total) return "nothing on the image";
        xt_u64 hit = 0;
        for (int i = 0; i < pieces_; i++) {
            // A byte of the programmed data, then a piece of 4 to 64 KiB.
            xt_u64 k = g() % total;
            size_t e = 0;
            while (k >= ext[e].second) k -= ext[e++].second;
            const xt_u64 len = std::min<xt_u64>(4096ull << (g() % 5), ext[e].second - k);
            std::vector<xt_u8> b(len);
            for (auto &c : b) c = (xt_u8)g();
            poke(ext[e].first + k, b.data(), len);
            hit += len;
        }
        char head[96];
        std::snprintf(head, sizeof head, "seed %llu: %llu KiB in %d pieces: ", (unsigned long long)seed,
                      (unsigned long long)(hit / 1024), pieces_);
        // A start that refuses is followed by another, as a user runs the
        // same command again: it gives the same answer or a rebuild.
        std::string said, first;
        int first_refused = 0;
        for (int start = 0; start < starts_; start++) {
            if (start) {
                said += "; again: ";
                if (attached_) stop_process();
            }
            bool up = false;
            const std::string answer = start_answer(&up);
            // Images the start refused on the ring: the damage may have hit
            // some, but none that an earlier start of the round wrote.
            const int refused = ccp_ && ccp_->pfp_mgr ? (int)ccp_->pfp_mgr->cp_error_copy : 0;
            if (start == 0) {
                first = answer;
                first_refused = refused;
            } else {
                if (answer != "rebuilt from the blocks") {
                    EXPECT_EQ(answer, first) << "seed " << seed;
                }
                EXPECT_LE(refused, first_refused) << "seed " << seed << ", start " << start
                                                  << ": a checkpoint that an earlier start wrote is refused";
            }
            if (!up) {
                said += "refused (" + answer + ")";
                continue;
            }
            const bool rwlock = rvn_is_nonassert_rwlock(kIdx) ||
                                qlm_atomic_read(&drv()->device_state) == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS;
            const char *mode = rwlock                             ? "data-loss mode (no reads or writes)"
                               : rvn_is_nonassert_data_loss(kIdx) ? "data-loss mode (read-only)"
                                                                  : "running";
            const outcome o = read_all();
            *wrong = o.wrong;
            char tail[200];
            std::snprintf(tail, sizeof tail, "%s%s, %llu LBAs read back, %llu failed, %llu wrong%s%s", mode,
                          drv()->disaster_recovery ? " (map rebuilt from the blocks)" : "", (unsigned long long)o.good,
                          (unsigned long long)o.failed, (unsigned long long)o.wrong, o.wrong ? ", first " : "",
                          o.first_wrong.c_str());
            said += tail;
            break;
        }
        return std::string(head) + said;
    }
};

// A round whose damage hits the newest checkpoint's bad-plane bytes (and
// the master table): that checkpoint is refused, not loaded to retire every
// fresh superblock, and the starts that follow load what the failed one
// wrote instead of falling back past it.
TEST_F(DamageCampaign, DamagedBadPlaneBytesAndFailedStartsLeaveLoadableCheckpoints)
{
    pieces_ = 48;
    starts_ = 6;
    xt_u64 wrong = 0;
    const std::string line = round(3, &wrong);
    if (HasFatalFailure()) return;
    std::printf("damage round %s\n", line.c_str());
    EXPECT_EQ(wrong, 0u) << line;
}

TEST_F(DamageCampaign, SeededRoundsNeverReadBackOtherData)
{
    const char *n = getenv("QLM_DAMAGE_ROUNDS");
    const char *s = getenv("QLM_DAMAGE_SEED");
    if (const char *p = getenv("QLM_DAMAGE_PIECES")) pieces_ = std::max(1, atoi(p));
    if (const char *p = getenv("QLM_DAMAGE_STARTS")) starts_ = std::max(1, atoi(p));
    // More LBAs, more map pages among what the damage hits.
    if (const char *l = getenv("QLM_DAMAGE_LBAS")) used_ = std::max<xt_u64>(kBioLbas, strtoull(l, nullptr, 0) / kBioLbas * kBioLbas);
    const int rounds = n ? atoi(n) : 3;
    const xt_u64 first = s ? strtoull(s, nullptr, 0) : 1;
    xt_u64 bad_rounds = 0;
    for (int r = 0; r < rounds; r++) {
        xt_u64 wrong = 0;
        const std::string line = round(first + (xt_u64)r, &wrong);
        if (HasFatalFailure()) return;
        std::printf("damage round %s\n", line.c_str());
        std::fflush(stdout);
        EXPECT_EQ(wrong, 0u) << line;
        bad_rounds += wrong ? 1 : 0;
        if (attached_) stop_process();
        std::remove(image_.c_str());
    }
    std::printf("damage campaign: %d rounds, %llu with LBAs read back wrong\n", rounds, (unsigned long long)bad_rounds);
}

}  // namespace
