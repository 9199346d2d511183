// NOR bad-block tables: the load of the factory area of a simulated card
// (through the driver stand-in's SPI services) into the bad-plane bytes, copy
// selection by CRC, the word vote, the footer and extended list, and a NOR
// that cannot be read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <vector>

#include "bbd.h"
#include "driver/qlmv_device.h"
#include "ftl_fixture.h"
#include "layout_fixture.h"

namespace {

constexpr int kIdx = 9;
constexpr xt_u32 kEnd = NOR_BBD_END_MARKER;

class NorBbd : public ::testing::Test {
protected:
    void TearDown() override { detach(); }
    void detach()
    {
        drv.reset();
        if (ccp) free_bare_controller(kIdx);
        if (opened) qlm_device_close(h);
        if (attached) qlmv_detach(kIdx);
        ccp = nullptr;
        opened = attached = false;
        qlm_os_console_capture(false);
    }

    // A fresh t0-small card with these factory bad planes and superblocks.
    void attach(const std::vector<sim_bad_plane> &bad = {}, const std::vector<xt_u32> &bad_sblocks = {})
    {
        qlm_os_console_capture(true);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.model = SIM_CARD_T0_SMALL;
        cfg.media.factory_bad = bad.data();
        cfg.media.n_factory_bad = (xt_u32)bad.size();
        cfg.media.factory_bad_sblocks = bad_sblocks.data();
        cfg.media.n_factory_bad_sblocks = (xt_u32)bad_sblocks.size();
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        attached = true;
        char node[32];
        snprintf(node, sizeof node, QLMV_NODE_FMT, kIdx);
        ASSERT_GE(qlm_device_open(node, &h), 0);
        opened = true;
        media = qlmv_media(qlmv_drive_at(kIdx));
        nor = sim_drive_nor(media);
        base = sim_drive_sn_start_addr(media);
        ccp = bare_controller(kIdx);
        ccp->dev_handle = h;
        ccp->sn_start_addr = base;
        drv = std::make_unique<layout_test::drive>(*sim_drive_descriptor(media));
        drv->b()->ccp = ccp;
    }

    xt_u8 bad(xt_u32 s, xt_u32 die) { return drv->die(s, die).bad_bitmap; }
    // Number of set factory bits over the whole table.
    xt_u32 total_bad()
    {
        xt_u32 n = 0;
        for (xt_u32 s = 0; s < drv->cf.num_blk; s++)
            for (xt_u32 d = 0; d < drv->g()->num_blk_entrity; d++) n += __builtin_popcount(drv->die(s, d).byte);
        return n;
    }

    void put(xt_u32 addr, xt_u32 w)
    {
        const xt_u8 b[4] = {(xt_u8)w, (xt_u8)(w >> 8), (xt_u8)(w >> 16), (xt_u8)(w >> 24)};
        ASSERT_EQ(sim_nor_program(nor, addr, 4, b), NO_ERROR);
    }
    static xt_u32 crc_words(const std::vector<xt_u32> &a, const std::vector<xt_u32> &b = {})
    {
        uLong c = crc32(0L, Z_NULL, 0);
        for (const auto *v : {&a, &b})
            for (xt_u32 w : *v) {
                if (w == kEnd) break;
                const xt_u8 by[4] = {(xt_u8)w, (xt_u8)(w >> 8), (xt_u8)(w >> 16), (xt_u8)(w >> 24)};
                c = crc32(c, by, 4);
            }
        return (xt_u32)c;
    }
    void erase_area() { ASSERT_EQ(sim_nor_erase(nor, base, 0x10000), NO_ERROR); }
    // Meta-page copy k: the lists as given (an end marker added when room
    // is left) and the CRC of the taken words unless `crc` overrides it.
    void meta(int k, std::vector<xt_u32> sb, std::vector<xt_u32> grown, const xt_u32 *crc = nullptr)
    {
        const xt_u32 c = base + 0x1000u * k;
        if (sb.size() < 63) sb.push_back(kEnd);
        if (grown.size() < 896) grown.push_back(kEnd);
        for (size_t i = 0; i < sb.size(); i++) put(c + 0x80 + 4 * (xt_u32)i, sb[i]);
        for (size_t i = 0; i < grown.size(); i++) put(c + 0x180 + 4 * (xt_u32)i, grown[i]);
        put(c + 0xF80, crc ? *crc : crc_words(sb, grown));
    }
    void footer(int k, xt_u32 gbb_cnt, xt_u32 extm, const xt_u32 *crc = nullptr)
    {
        const xt_u32 c = base + 0xF000u - 0x1000u * k;
        const std::vector<xt_u32> w = {0, 0, gbb_cnt, 0, extm, 0};
        for (size_t i = 0; i < w.size(); i++) put(c + 4 * (xt_u32)i, w[i]);
        put(c + 0xF80, crc ? *crc : crc_words(w));
    }
    void ext(xt_u32 extm, int k, std::vector<xt_u32> e, const xt_u32 *crc = nullptr)
    {
        const xt_u32 c = extm + 0x10000u * k;
        ASSERT_EQ(sim_nor_erase(nor, c, 0x10000), NO_ERROR);
        e.push_back(kEnd);
        for (size_t i = 0; i < e.size(); i++) put(c + 4 * (xt_u32)i, e[i]);
        put(c + 0xFF80, crc ? *crc : crc_words(e));
    }
    // NOR entry of software die position `die` of the t0 layout (channel
    // bits 0-3, CE bit 4, LUN bit 5).
    static xt_u32 entry(xt_u32 die, xt_u32 plane, xt_u32 blk)
    {
        return sim_nor_bbt_entry(die & 15, (die >> 4) & 1, plane, (die >> 5) & 1, blk);
    }

    bool attached = false, opened = false;
    handle h{};
    sim_drive *media = nullptr;
    sim_nor *nor = nullptr;
    xt_u32 base = 0;
    rvn_controller *ccp = nullptr;
    std::unique_ptr<layout_test::drive> drv;
};

// The factory writer's area, as a new card carries it: bad superblocks set
// every plane, bad planes one bit, marker-only planes none; above 895 planes
// the extended list supplies the rest.
TEST_F(NorBbd, FactoryAreaOfANewCard)
{
    struct Case {
        const char *name;
        std::vector<sim_bad_plane> planes;
        std::vector<xt_u32> sblocks;
    };
    std::vector<sim_bad_plane> many;
    for (xt_u32 i = 0; i < 900; i++) many.push_back({i % 64, (i / 64) % 4, 2 + i / 256, 0});
    const Case cases[] = {
        {"blank", {}, {}},
        {"planes and superblocks", {{3, 1, 5, 0}, {40, 3, 63, 0}, {7, 2, 9, 1}}, {12, 30}},
        {"extended list", many, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.planes, c.sblocks);
        ASSERT_EQ(nor_bbd_load(drv->b()), NO_ERROR);
        xt_u32 expect = 0;
        for (xt_u32 s : c.sblocks) {
            for (xt_u32 d = 0; d < 64; d++) EXPECT_EQ(bad(s, d), 0xF) << s << " " << d;
            expect += 64 * 4;
        }
        for (const sim_bad_plane &p : c.planes) {
            const bool set = bad(p.block, p.die) & (1u << p.plane);
            EXPECT_EQ(set, !p.marker_only) << p.block << " " << p.die << " " << p.plane;
            expect += !p.marker_only;
        }
        EXPECT_EQ(total_bad(), expect);
        detach();
    }
}

TEST_F(NorBbd, ErasedAreaMeansNoBadBlocks)
{
    attach({{3, 1, 5, 0}}, {7});
    erase_area();
    ASSERT_EQ(nor_bbd_load(drv->b()), NO_ERROR);
    EXPECT_EQ(total_bad(), 0u);
}

// Which meta-page copy is read, and the vote when none is valid. Copy
// contents differ so that the chosen copy shows in the bytes.
TEST_F(NorBbd, MetaCopySelectionAndVote)
{
    const xt_u32 A = entry(1, 0, 3), B = entry(2, 1, 4), C = entry(3, 2, 5), D = entry(4, 3, 6);
    const xt_u32 erased = 0xFFFFFFFF, wrong = 0x12345678;
    struct Copy {
        std::vector<xt_u32> sb, grown;
        const xt_u32 *crc;
    };
    struct Case {
        const char *name;
        Copy c[3];
        std::vector<xt_u32> want_sblocks;
        std::vector<xt_u32> want_planes;  // NOR entries expected set
    };
    const Case cases[] = {
        {"all valid: copy 1", {{{}, {A}, nullptr}, {{}, {B}, nullptr}, {{}, {C}, nullptr}}, {}, {A}},
        {"copy 1 erased CRC: copy 2", {{{}, {A}, &erased}, {{}, {B}, nullptr}, {{}, {C}, nullptr}}, {}, {B}},
        {"vote 1 and 3 agree", {{{}, {A, C}, &wrong}, {{}, {B, C}, &wrong}, {{}, {A, C}, &wrong}}, {}, {A, C}},
        {"vote 2 and 3 agree", {{{}, {B}, &wrong}, {{}, {A}, &wrong}, {{}, {A}, &wrong}}, {}, {A}},
        {"vote ends at an earlier end marker", {{{}, {A, B}, &wrong}, {{}, {A}, &wrong}, {{}, {A, B}, &wrong}}, {},
         {A}},
        {"three-way difference ends the list", {{{}, {A, D}, &wrong}, {{}, {B, D}, &wrong}, {{}, {C, D}, &wrong}}, {},
         {}},
        {"voted superblocks", {{{9, 10}, {}, &wrong}, {{9, 11}, {}, &wrong}, {{9, 10}, {}, &wrong}}, {9, 10}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        erase_area();
        for (int k = 0; k < 3; k++) meta(k, c.c[k].sb, c.c[k].grown, c.c[k].crc);
        ASSERT_EQ(nor_bbd_load(drv->b()), NO_ERROR);
        for (xt_u32 s : c.want_sblocks) EXPECT_EQ(bad(s, 17), 0xF);
        for (xt_u32 e : c.want_planes) {
            const xt_u32 die = (e & 0xF) + ((e >> 8 & 1) << 4) + ((e >> 16 & 1) << 5);
            EXPECT_TRUE(bad(e >> 20, die) & (1u << (e >> 12 & 3))) << std::hex << e;
        }
        EXPECT_EQ(total_bad(), c.want_sblocks.size() * 64 * 4 + c.want_planes.size());
        detach();
    }
}

// A bad-superblock list of 63 numbers has no end marker: all 63 are read and
// the word after them (the first word of the grown list's area) is not taken
// as a superblock.
TEST_F(NorBbd, FullSuperblockListAndOutOfRangeEntries)
{
    attach();
    erase_area();
    std::vector<xt_u32> sb;
    for (xt_u32 i = 0; i < 63; i++) sb.push_back(i % 2 ? 1 : 2);
    const xt_u32 out_of_range = entry(0, 0, 64);  // block field = num_blk
    meta(0, sb, {out_of_range});
    put(base + 0x17C, 3);  // the 64th word: never a superblock number
    ASSERT_EQ(nor_bbd_load(drv->b()), NO_ERROR);
    EXPECT_EQ(total_bad(), 2u * 64 * 4);
    EXPECT_EQ(bad(1, 5), 0xF);
}

// The footer decides whether an extended list exists.
TEST_F(NorBbd, FooterAndExtendedList)
{
    const xt_u32 E = entry(6, 2, 8);
    const xt_u32 erased = 0xFFFFFFFF, wrong = 0x11111111;
    struct Case {
        const char *name;
        xt_u32 gbb[3];
        const xt_u32 *crc[3];
        bool ext_valid;
        bool want_ext;
    };
    const Case cases[] = {
        {"895 entries: no extended list", {895, 895, 895}, {nullptr, nullptr, nullptr}, true, false},
        {"896 entries: extended list", {896, 896, 896}, {nullptr, nullptr, nullptr}, true, true},
        {"erased copy 1 wins over valid copies", {896, 896, 896}, {&erased, nullptr, nullptr}, true, false},
        {"footer vote", {900, 7, 900}, {&wrong, &wrong, &wrong}, true, true},
        {"extended list voted", {896, 896, 896}, {nullptr, nullptr, nullptr}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        erase_area();
        const xt_u32 extm = base + 0x10000;
        meta(0, {}, {});
        for (int k = 0; k < 3; k++) footer(k, c.gbb[k], extm, c.crc[k]);
        for (int k = 0; k < 3; k++) ext(extm, k, {E}, c.ext_valid ? nullptr : &wrong);
        ASSERT_EQ(nor_bbd_load(drv->b()), NO_ERROR);
        EXPECT_EQ(bad(8, 6) == 0x4, c.want_ext);
        EXPECT_EQ(total_bad(), c.want_ext ? 1u : 0u);
        if (c.want_ext) {
            EXPECT_EQ(ccp->extm, extm);
        }
        detach();
    }
}

TEST_F(NorBbd, FooterVoteWithoutMajorityAsserts)
{
    attach();
    erase_area();
    const xt_u32 wrong = 0x11111111;
    meta(0, {}, {});
    for (int k = 0; k < 3; k++) footer(k, 1000 + k, base + 0x10000, &wrong);
    EXPECT_EQ(nor_bbd_load(drv->b()), ERROR_ASSERT);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

// A NOR that cannot be opened or read is a failure, never "no bad blocks".
TEST_F(NorBbd, UnreadableNorIsAnError)
{
    attach({{3, 1, 5, 0}});
    qlmv_set_gone(qlmv_drive_at(kIdx), true);
    EXPECT_EQ(nor_bbd_load(drv->b()), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    qlmv_set_gone(qlmv_drive_at(kIdx), false);

    // A valid footer naming an extended list outside the NOR.
    erase_area();
    meta(0, {}, {});
    for (int k = 0; k < 3; k++) footer(k, 2000, 0x07FFF000);
    EXPECT_EQ(nor_bbd_load(drv->b()), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
}

TEST(BbdChecksums, KnownValues)
{
    const char digits[] = "123456789";
    EXPECT_EQ(crc_32bit(digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc_32bit(digits, 0), 0u);
    EXPECT_EQ(crc_32bit_continue(crc_32bit(digits, 4), digits + 4, 5), 0xCBF43926u);
    EXPECT_EQ(crc32b(digits, 0), 0u);
    // Two keys that differ in one bit get different check bytes.
    const xt_u32 k1 = 0x00010203, k2 = 0x00010202;
    EXPECT_NE(crc32b(&k1, 4), crc32b(&k2, 4));
}

} // namespace
