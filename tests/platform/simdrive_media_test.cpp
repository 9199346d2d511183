// Media of the simulated drive: card catalog, NAND rules, image persistence,
// NOR, the factory bad-block area, registers, power cuts and fault injection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/killed_child.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_image.h"
#include "simdrive/sim_parts.h"
#include "test_dir.h"

namespace {

// ---- helpers -------------------------------------------------------------------

struct drive_ptr {
    sim_drive *d = nullptr;
    ~drive_ptr() { sim_drive_close(d); }
    sim_drive *operator->() const { return d; }
};

sim_drive *open_mem(sim_card_model model = SIM_CARD_T0_SMALL,
                    const std::function<void(sim_drive_config &)> &tweak = nullptr) {
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    cfg.model = model;
    if (tweak) tweak(cfg);
    sim_drive *d = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &d), NO_ERROR);
    return d;
}

struct temp_image {
    std::string path;
    temp_image() {
        char buf[] = "/tmp/simdrive_media_XXXXXX";
        int fd = mkstemp(buf);
        close(fd);
        unlink(buf);   // the drive creates it
        path = buf;
    }
    ~temp_image() { unlink(path.c_str()); }
};

// An attach of the image `img` that says why it is refused in `why`.
template <size_t N>
sim_drive_config attach_config(const temp_image &img, char (&why)[N]) {
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    cfg.image_path = img.path.c_str();
    cfg.why = why;
    cfg.why_len = N;
    return cfg;
}

size_t die_page_bytes(sim_drive *d) {
    const sim_geometry *g = sim_drive_geometry(d);
    return static_cast<size_t>(g->num_planes) * g->plane_page_bytes;
}

std::vector<xt_u8> pattern(size_t n, xt_u8 seed) {
    std::vector<xt_u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<xt_u8>(seed + i * 7 + (i >> 11));
    return v;
}

xt_u8 all_planes(sim_drive *d) { return static_cast<xt_u8>((1u << sim_drive_geometry(d)->num_planes) - 1); }

qlmError program(sim_drive *d, xt_u32 die, xt_u32 block, xt_u32 page, const std::vector<xt_u8> &data,
                 xt_u8 mask = 0, xt_u8 slc = 0, sim_nand_status *out = nullptr) {
    sim_nand_loc loc{die, block, page};
    sim_nand_status st;
    qlmError e = sim_nand_program(sim_drive_nand(d), &loc, mask ? mask : all_planes(d), data.data(), 0x5A, slc, &st);
    if (out) *out = st;
    return e;
}

std::vector<xt_u8> read_page(sim_drive *d, xt_u32 die, xt_u32 block, xt_u32 page, sim_nand_status *st,
                             xt_u8 step = 0, qlmError *err = nullptr) {
    const sim_geometry *g = sim_drive_geometry(d);
    const xt_u32 slots = g->num_planes * g->units_per_plane;
    std::vector<xt_u8> out(static_cast<size_t>(slots) * SIM_UNIT_BYTES);
    sim_nand_loc loc{die, block, page};
    qlmError e = sim_nand_read(sim_drive_nand(d), &loc, 0, slots, step, out.data(), st);
    if (err) *err = e;
    else EXPECT_EQ(e, NO_ERROR);
    return out;
}

xt_u32 rd32(const xt_u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<xt_u32>(p[3]) << 24); }
xt_u64 rd64(const xt_u8 *p) { return rd32(p) | (static_cast<xt_u64>(rd32(p + 4)) << 32); }

// ---- card catalog ------------------------------------------------------------------

TEST(SimCard, EveryCatalogCardValidatesAndRoundTripsHardwareAddresses) {
    for (unsigned m = 0; m < SIM_CARD_MODEL_COUNT; ++m) {
        qlm_board_nand_type d;
        ASSERT_EQ(sim_card_descriptor(static_cast<sim_card_model>(m), &d), NO_ERROR);
        char why[128] = "";
        EXPECT_EQ(sim_card_validate(&d, why, sizeof why), NO_ERROR) << sim_card_model_name(static_cast<sim_card_model>(m)) << ": " << why;
        sim_card_model back;
        ASSERT_EQ(sim_card_model_by_name(sim_card_model_name(static_cast<sim_card_model>(m)), &back), NO_ERROR);
        EXPECT_EQ(back, static_cast<sim_card_model>(m));

        // Corners of every field survive encode/decode.
        const sim_hw_addr corners[] = {
            {0, 0, 0, 0, 0, 0, 0},
            {d.num_blk - 1u, d.num_pg - 1u, d.num_lun - 1u, d.num_ce - 1u, d.num_ch - 1u, d.num_hw_pl - 1u, d.num_of - 1u},
            {1, 3, 0, 1, 5, 2, 1},
        };
        for (const sim_hw_addr &a : corners) {
            sim_hw_addr b;
            const xt_u64 hw = sim_hw_encode(&d, &a);
            EXPECT_LT(hw, 1ULL << 40);
            ASSERT_EQ(sim_hw_decode(&d, hw, &b), NO_ERROR);
            EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "model " << m << " hw " << std::hex << hw;
        }
        // The page lies right above the planes: every bit below hw_off_pg is unit or plane.
        EXPECT_EQ(d.hw_off_pg, d.hw_off_pl + 2u);
    }
    EXPECT_EQ(sim_card_descriptor(SIM_CARD_MODEL_COUNT, nullptr), ERROR_INVALID_PARAM);
    sim_card_model m;
    EXPECT_EQ(sim_card_model_by_name("t9-huge", &m), ERROR_INVALID_PARAM);
}

TEST(SimCard, ValidatorRefusesInconsistentDescriptors) {
    struct bad_case {
        const char *name;
        std::function<void(qlm_board_nand_type &)> mutate;
    };
    const bad_case cases[] = {
        {"unsupported NAND type", [](qlm_board_nand_type &d) { d.nand_type = 4; }},
        {"one chip enable", [](qlm_board_nand_type &d) { d.num_ce = 1; d.sw_mask_ce = 0; }},
        {"group field apart from channel", [](qlm_board_nand_type &d) { d.sw_off_gr = d.sw_off_ch + 1; }},
        {"eight channels", [](qlm_board_nand_type &d) { d.num_sw_ch = 8; }},
        {"CE not 4 bits above channel", [](qlm_board_nand_type &d) { d.sw_off_ce += 1; }},
        {"free FIFO above 20", [](qlm_board_nand_type &d) { d.free_block_fifo_size = 21; }},
        {"page unit not a power of two", [](qlm_board_nand_type &d) { d.page_data_unit = 12; }},
        {"boot page unit not a multiple of 8", [](qlm_board_nand_type &d) { d.blk0_page_data_unit = 12; }},
        {"too many superblocks", [](qlm_board_nand_type &d) { d.num_blk = 5000; }},
        {"page mask too small", [](qlm_board_nand_type &d) { d.num_pg = 200; }},
        {"hardware fields overlap", [](qlm_board_nand_type &d) { d.hw_off_ch = d.hw_off_ce; }},
        {"hardware page not above planes", [](qlm_board_nand_type &d) { d.hw_off_pg += 1; d.hw_mask_lp <<= 1; }},
        {"two software dies on type 0", [](qlm_board_nand_type &d) { d.num_2pl_die = 2; }},
        {"SLC pages above pages", [](qlm_board_nand_type &d) { d.num_slc_pg = d.num_pg + 1; }},
        {"units per plane", [](qlm_board_nand_type &d) { d.num_of = 8; }},
        {"capacity 0", [](qlm_board_nand_type &d) { d.card_capacity = 0; }},
        {"mask of every bit", [](qlm_board_nand_type &d) { d.hw_mask_blk = ~0ull; }},
        {"offset beyond the address", [](qlm_board_nand_type &d) { d.hw_off_pl = 200; }},
    };
    for (const bad_case &c : cases) {
        qlm_board_nand_type d;
        ASSERT_EQ(sim_card_descriptor(SIM_CARD_T0_SMALL, &d), NO_ERROR);
        c.mutate(d);
        char why[128] = "";
        EXPECT_EQ(sim_card_validate(&d, why, sizeof why), ERROR_INVALID_PARAM) << c.name;
        EXPECT_NE(why[0], '\0') << c.name;
    }
    qlm_board_nand_type d;
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T5_SMALL, &d), NO_ERROR);
    d.hw_mask_pl = 1;   // type 5 needs the remap-die bit in the hardware plane field
    EXPECT_EQ(sim_card_validate(&d, nullptr, 0), ERROR_INVALID_PARAM);
    // A type-5 system page is programmed on both plane halves of its die.
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T5_SMALL, &d), NO_ERROR);
    d.blk0_page_data_unit = d.page_data_unit;
    EXPECT_EQ(sim_card_validate(&d, nullptr, 0), ERROR_INVALID_PARAM);
    // A type-5 card of one LUN puts its remap-die bit at 8, inside the
    // block FTL's master-table areas (0x100, 0x180).
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T5_SMALL, &d), NO_ERROR);
    d.num_lun = 1;
    d.sw_mask_lu = 0;
    d.sw_off_remap_die = 8;
    d.sw_off_pg = 9;
    d.sw_off_blk = 15;
    d.sw_off_hi = 27;
    char why[128] = "";
    EXPECT_EQ(sim_card_validate(&d, why, sizeof why), ERROR_INVALID_PARAM);
    EXPECT_NE(std::string(why).find("master-table areas"), std::string::npos) << why;
    EXPECT_EQ(sim_card_validate(nullptr, nullptr, 0), ERROR_INVALID_PARAM);

    // A drive refuses an inconsistent descriptor.
    sim_drive *drv = open_mem(SIM_CARD_T0_SMALL, nullptr);
    sim_drive_close(drv);
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T0_SMALL, &d), NO_ERROR);
    d.num_ce = 3;
    cfg.descriptor = &d;
    EXPECT_EQ(sim_drive_open(&cfg, &drv), ERROR_INVALID_PARAM);
}

TEST(SimDrive, OpenRefusesBadConfiguration) {
    sim_bad_plane off_card{64, 0, 3, QLM_FALSE};
    sim_bad_plane bad_plane{0, 4, 3, QLM_FALSE};
    const xt_u32 bad_sb = 64;
    struct cfg_case {
        const char *name;
        std::function<void(sim_drive_config &)> tweak;
    };
    const cfg_case cases[] = {
        {"unknown model", [](sim_drive_config &c) { c.model = SIM_CARD_MODEL_COUNT; }},
        {"bad plane on a missing die", [&](sim_drive_config &c) { c.factory_bad = &off_card; c.n_factory_bad = 1; }},
        {"bad plane beyond the planes", [&](sim_drive_config &c) { c.factory_bad = &bad_plane; c.n_factory_bad = 1; }},
        {"bad superblock beyond the card", [&](sim_drive_config &c) { c.factory_bad_sblocks = &bad_sb; c.n_factory_bad_sblocks = 1; }},
        {"list without entries", [](sim_drive_config &c) { c.n_factory_bad = 2; }},
        {"unaligned NOR area", [](sim_drive_config &c) { c.sn_start_addr = 0x07F00010; }},
        {"NOR area over the backup-map copies", [](sim_drive_config &c) { c.sn_start_addr = 0x07FC0000; }},
        {"image in a missing directory", [](sim_drive_config &c) { c.image_path = "/nonexistent-dir/x.img"; }},
    };
    for (const cfg_case &c : cases) {
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        c.tweak(cfg);
        sim_drive *d = nullptr;
        EXPECT_NE(sim_drive_open(&cfg, &d), NO_ERROR) << c.name;
        EXPECT_EQ(d, nullptr) << c.name;
    }
}

TEST(SimCard, DecodeRefusesAddressesOutsideTheGeometry) {
    qlm_board_nand_type d;
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T0_SMALL, &d), NO_ERROR);
    sim_hw_addr a{d.num_blk, 0, 0, 0, 0, 0, 0};
    sim_hw_addr b;
    EXPECT_EQ(sim_hw_decode(&d, sim_hw_encode(&d, &a), &b), ERROR_INVALID_PARAM);
    EXPECT_EQ(sim_hw_decode(&d, 1ULL << 40, &b), ERROR_INVALID_PARAM);
    // A block above the hardware block field comes back through bit 32.
    EXPECT_EQ(sim_hw_encode(&d, &a) & 0x100000000ULL, 0ULL);
    sim_hw_addr big{static_cast<xt_u32>(d.hw_mask_blk + 2), 0, 0, 0, 0, 0, 0};
    const xt_u64 hw = sim_hw_encode(&d, &big);
    EXPECT_NE(hw & 0x100000000ULL, 0ULL);
    sim_hw_decode(&d, hw, &b);
    EXPECT_EQ(b.block, big.block);
}

// ---- NAND rules --------------------------------------------------------------------

TEST(SimNand, ProgramOnceAndInOrderRules) {
    drive_ptr d{open_mem()};
    const auto data = pattern(die_page_bytes(d.d), 1);
    ASSERT_EQ(program(d.d, 3, 5, 0, data), NO_ERROR);
    ASSERT_EQ(program(d.d, 3, 5, 2, data), NO_ERROR);   // skipping pages is allowed

    struct prog_case {
        const char *name;
        xt_u32 die, block, page;
        xt_u8 mask, slc;
        qlmError want;
    };
    const xt_u32 pages = sim_drive_geometry(d.d)->num_pg;
    const xt_u32 slc_pages = sim_drive_geometry(d.d)->num_slc_pg;
    const prog_case cases[] = {
        {"same page again", 3, 5, 2, 0, 0, ERROR_DOUBLE_PROG},
        {"lower page after a higher one", 3, 5, 1, 0, 0, ERROR_DOUBLE_PROG},
        {"one plane of a written page", 3, 5, 0, 0x4, 0, ERROR_DOUBLE_PROG},
        {"other mode in a TLC block", 3, 5, 3, 0, 1, ERROR_INVALID_PARAM},
        {"page beyond the block", 3, 6, pages, 0, 0, ERROR_INVALID_PARAM},
        {"SLC page beyond the SLC pages", 3, 6, slc_pages, 0, 1, ERROR_INVALID_PARAM},
        {"die beyond the card", sim_drive_geometry(d.d)->num_dies, 0, 0, 0, 0, ERROR_INVALID_PARAM},
        {"plane beyond the die", 3, 6, 0, 0x10, 0, ERROR_INVALID_PARAM},
    };
    for (const prog_case &c : cases) {
        sim_nand_loc loc{c.die, c.block, c.page};
        sim_nand_status st;
        const xt_u8 mask = c.mask ? c.mask : all_planes(d.d);
        EXPECT_EQ(sim_nand_program(sim_drive_nand(d.d), &loc, mask, data.data(), 0, c.slc, &st), c.want) << c.name;
    }
    // The refused programs changed nothing.
    sim_nand_status st;
    auto back = read_page(d.d, 3, 5, 2, &st);
    EXPECT_EQ(st.failed_planes, 0);
    EXPECT_EQ(st.erased_planes, 0);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), data.size()));
    back = read_page(d.d, 3, 5, 1, &st);
    EXPECT_EQ(st.erased_planes, all_planes(d.d));
    EXPECT_EQ(back, std::vector<xt_u8>(back.size(), 0xFF));

    // A partial read of one plane's units returns exactly those units.
    const sim_geometry *g = sim_drive_geometry(d.d);
    std::vector<xt_u8> two(2 * SIM_UNIT_BYTES);
    sim_nand_loc loc{3, 5, 0};
    ASSERT_EQ(sim_nand_read(sim_drive_nand(d.d), &loc, 5, 2, 0, two.data(), &st), NO_ERROR);
    EXPECT_EQ(0, std::memcmp(two.data(), data.data() + 5 * SIM_UNIT_BYTES, two.size()));
    EXPECT_EQ(st.erased_planes, 0);
    EXPECT_EQ(sim_nand_read(sim_drive_nand(d.d), &loc, g->num_planes * g->units_per_plane - 1, 2, 0, two.data(), &st),
              ERROR_INVALID_PARAM);

    // Spare: the tag and a growing program sequence.
    sim_page_state ps;
    sim_nand_spare s0, s2;
    ASSERT_EQ(sim_nand_page_state(sim_drive_nand(d.d), &loc, 1, &ps, &s0), NO_ERROR);
    EXPECT_EQ(ps, SIM_PG_PROGRAMMED);
    loc.page = 2;
    ASSERT_EQ(sim_nand_page_state(sim_drive_nand(d.d), &loc, 1, &ps, &s2), NO_ERROR);
    EXPECT_EQ(s0.tag, 0x5AULL);
    EXPECT_LT(s0.seq, s2.seq);
}

TEST(SimNand, EraseCountsModeAndBadPlanes) {
    sim_bad_plane fb{7, 2, 9, QLM_FALSE};
    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) {
        c.factory_bad = &fb;
        c.n_factory_bad = 1;
    })};
    sim_nand *n = sim_drive_nand(d.d);
    const auto data = pattern(die_page_bytes(d.d), 9);
    sim_nand_status st;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(program(d.d, 1, 4, 0, data, 0, cycle & 1), NO_ERROR) << cycle;
        EXPECT_EQ(program(d.d, 1, 4, 0, data, 0, cycle & 1), ERROR_DOUBLE_PROG);
        ASSERT_EQ(sim_nand_erase(n, 1, 4, 0x3, 0, &st), NO_ERROR);   // planes 0 and 1 only
        ASSERT_EQ(sim_nand_erase(n, 1, 4, 0xC, 0, &st), NO_ERROR);
    }
    sim_block_info bi;
    ASSERT_EQ(sim_nand_block_info(n, 1, 2, 4, &bi), NO_ERROR);
    EXPECT_EQ(bi.erase_count, 3u);
    EXPECT_EQ(bi.next_page, 0u);
    ASSERT_EQ(sim_nand_block_info(n, 1, 2, 5, &bi), NO_ERROR);
    EXPECT_EQ(bi.erase_count, 0u);

    // The factory-bad plane carries its marker, and programs and erases fail on it only.
    read_page(d.d, 7, 9, 0, &st);
    EXPECT_EQ(st.marker_planes, 0x4);
    EXPECT_EQ(program(d.d, 7, 9, 0, data, 0, 0, &st), ERROR_MEDIA_ERROR);
    EXPECT_EQ(st.failed_planes, 0x4);
    auto back = read_page(d.d, 7, 9, 0, &st);
    EXPECT_EQ(st.erased_planes, 0x4);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), 2 * sim_drive_geometry(d.d)->plane_page_bytes));
    EXPECT_EQ(sim_nand_erase(n, 7, 9, 0xF, 0, &st), ERROR_MEDIA_ERROR);
    EXPECT_EQ(st.failed_planes, 0x4);
    ASSERT_EQ(sim_nand_block_info(n, 7, 2, 9, &bi), NO_ERROR);
    EXPECT_TRUE(bi.factory_bad);
    EXPECT_EQ(bi.erase_count, 0u);
    ASSERT_EQ(sim_nand_block_info(n, 7, 1, 9, &bi), NO_ERROR);
    EXPECT_EQ(bi.erase_count, 1u);
}

TEST(SimNand, PartlyWrittenPagesAndBlocksAreReported) {
    drive_ptr d{open_mem()};
    sim_nand *n = sim_drive_nand(d.d);
    const auto data = pattern(die_page_bytes(d.d), 3);
    ASSERT_EQ(program(d.d, 2, 3, 0, data, 0x3), NO_ERROR);   // planes 2, 3 left erased
    sim_nand_status st;
    read_page(d.d, 2, 3, 0, &st);
    EXPECT_EQ(st.erased_planes, 0xC);
    EXPECT_EQ(st.failed_planes, 0);

    sim_nand_loc loc{2, 3, 1};
    ASSERT_EQ(sim_nand_mark_partial_page(n, &loc, 0x1), NO_ERROR);
    read_page(d.d, 2, 3, 1, &st);
    EXPECT_EQ(st.partial_planes, 0x1);
    EXPECT_EQ(st.failed_planes, 0x1);
    EXPECT_EQ(program(d.d, 2, 3, 1, data), ERROR_DOUBLE_PROG);

    ASSERT_EQ(sim_nand_mark_partial_erase(n, 2, 3, 0xF), NO_ERROR);
    read_page(d.d, 2, 3, 0, &st);
    EXPECT_EQ(st.erased_planes, 0xF);
    EXPECT_EQ(st.partial_planes, 0xF);
    ASSERT_EQ(sim_nand_erase(n, 2, 3, 0xF, 0, &st), NO_ERROR);
    read_page(d.d, 2, 3, 0, &st);
    EXPECT_EQ(st.partial_planes, 0);
}

TEST(SimNand, ParallelProgramsOnDifferentDies) {
    drive_ptr d{open_mem()};
    const auto data = pattern(die_page_bytes(d.d), 5);
    std::atomic<int> errors{0};
    std::vector<std::thread> t;
    for (xt_u32 die = 0; die < 8; ++die) {
        t.emplace_back([&, die] {
            for (xt_u32 page = 0; page < 16; ++page)
                if (program(d.d, die, 2, page, data) != NO_ERROR) ++errors;
        });
    }
    for (auto &th : t) th.join();
    EXPECT_EQ(errors.load(), 0);
    sim_nand_status st;
    auto back = read_page(d.d, 7, 2, 15, &st);
    EXPECT_EQ(back, data);
}

// Records of an in-memory drive come out of its reserve first, then from
// slabs taken as the programs need them (several dies at once), and an
// erased page's record serves the next program: every page reads back what
// was last programmed into it.
TEST(SimNand, InMemoryRecordsFromTheReserveAndBeyondReadBack) {
    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [](sim_drive_config &c) { c.mem_reserve_mib = 1; })};
    sim_nand *n = sim_drive_nand(d.d);
    constexpr xt_u32 kDies = 8, kPages = 32;   // about 17 MiB of plane pages
    const size_t bytes = die_page_bytes(d.d);
    auto seed = [](xt_u32 die, xt_u32 page, xt_u32 round) { return static_cast<xt_u8>(die * 37 + page * 5 + round * 101); };
    std::atomic<int> errors{0};
    std::vector<std::thread> t;
    for (xt_u32 die = 0; die < kDies; ++die)
        t.emplace_back([&, die] {
            for (xt_u32 page = 0; page < kPages; ++page)
                if (program(d.d, die, 3, page, pattern(bytes, seed(die, page, 0))) != NO_ERROR) ++errors;
        });
    for (auto &th : t) th.join();
    ASSERT_EQ(errors.load(), 0);
    sim_nand_status st;
    for (xt_u32 die = 0; die < kDies; ++die)
        for (xt_u32 page = 0; page < kPages; ++page)
            ASSERT_EQ(read_page(d.d, die, 3, page, &st), pattern(bytes, seed(die, page, 0))) << die << "/" << page;
    // Erased and programmed again: half the block, on the erased records.
    ASSERT_EQ(sim_nand_erase(n, 2, 3, all_planes(d.d), 0, &st), NO_ERROR);
    for (xt_u32 page = 0; page < kPages / 2; ++page)
        ASSERT_EQ(program(d.d, 2, 3, page, pattern(bytes, seed(2, page, 1))), NO_ERROR);
    for (xt_u32 page = 0; page < kPages; ++page) {
        const auto back = read_page(d.d, 2, 3, page, &st);
        if (page < kPages / 2)
            EXPECT_EQ(back, pattern(bytes, seed(2, page, 1))) << page;
        else
            EXPECT_EQ(st.erased_planes, all_planes(d.d)) << page;
    }
    EXPECT_EQ(read_page(d.d, 5, 3, kPages - 1, &st), pattern(bytes, seed(5, kPages - 1, 0)));
}

// The programs of an in-memory image map only its first slab of records
// themselves (inside the card's locks, milliseconds each); every later one
// was mapped ahead by the image's grower. The records read back across the
// slab boundaries, and an image closed while its grower maps goes down whole.
TEST(SimImage, InMemorySlabsAfterTheFirstAreMappedAhead) {
    qlm_board_nand_type desc;
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T0_SMALL, &desc), NO_ERROR);
    sim_image *img = nullptr;
    bool fresh = false;
    ASSERT_EQ(sim_image_open(nullptr, &desc, &img, &fresh, nullptr, 0), NO_ERROR);
    const xt_u32 bytes = img->geo.plane_page_bytes;
    auto record = [&](xt_u64 idx) { return pattern(bytes, static_cast<xt_u8>(idx * 13 + 1)); };
    std::vector<xt_u64> written;
    // Records into four slabs; before the next slab is due the test waits
    // for the grower (on a loaded machine it may be late, and a program
    // would rightly map its own).
    for (xt_u64 idx = 0; img->slabs.size() < 4; idx += 3) {
        const sim_nand_spare spare{idx, idx + 1};
        ASSERT_EQ(sim_image_write_record(img, 0, idx, record(idx).data(), &spare), NO_ERROR);
        written.push_back(idx);
        if (written.size() == 1 || img->slab_end - img->slab_next < 2 * static_cast<ptrdiff_t>(bytes)) {
            ASSERT_TRUE(sim_image_wait_ahead(img, 60000));
        }
    }
    EXPECT_EQ(sim_image_slabs_mapped_inline(img), 1u);
    std::vector<xt_u8> back(bytes);
    for (xt_u64 idx : written) {
        sim_nand_spare spare{};
        ASSERT_EQ(sim_image_read_record(img, 0, idx, 0, bytes, back.data(), &spare), NO_ERROR);
        ASSERT_EQ(back, record(idx)) << idx;
        ASSERT_EQ(spare.tag, idx);
    }
    sim_image_close(img);

    // Closed at once after the first program asked for the next slab.
    ASSERT_EQ(sim_image_open(nullptr, &desc, &img, &fresh, nullptr, 0), NO_ERROR);
    const sim_nand_spare spare{1, 1};
    ASSERT_EQ(sim_image_write_record(img, 0, 0, record(0).data(), &spare), NO_ERROR);
    sim_image_close(img);
}

// ---- persistence ---------------------------------------------------------------------

TEST(SimImage, DriveSurvivesReopenOfItsImage) {
    temp_image img;
    const auto data = pattern(65920, 11);
    const xt_u8 nor_bytes[4] = {0x12, 0x34, 0x56, 0x78};
    {
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
        ASSERT_NE(d.d, nullptr);
        ASSERT_EQ(program(d.d, 5, 10, 0, data), NO_ERROR);
        sim_nand_status st;
        ASSERT_EQ(sim_nand_erase(sim_drive_nand(d.d), 5, 11, 0xF, 0, &st), NO_ERROR);
        ASSERT_EQ(sim_nor_erase(sim_drive_nor(d.d), SIM_NOR_FW_BASE, SIM_NOR_SECTOR), NO_ERROR);
        ASSERT_EQ(sim_nor_program(sim_drive_nor(d.d), SIM_NOR_FW_BASE, 4, nor_bytes), NO_ERROR);
        sim_life_record add{1, 2, 3, 4};
        ASSERT_EQ(sim_drive_life_add(d.d, &add), NO_ERROR);
        ASSERT_EQ(sim_drive_life_add(d.d, &add), NO_ERROR);
    }
    {
        // Reopened by path only: the image keeps its own card.
        drive_ptr d{open_mem(SIM_CARD_T5_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(sim_drive_descriptor(d.d)->nand_type, 0);
        sim_nand_status st;
        EXPECT_EQ(read_page(d.d, 5, 10, 0, &st), data);
        EXPECT_EQ(st.erased_planes, 0);
        EXPECT_EQ(program(d.d, 5, 10, 0, data), ERROR_DOUBLE_PROG);
        sim_block_info bi;
        ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), 5, 0, 11, &bi), NO_ERROR);
        EXPECT_EQ(bi.erase_count, 1u);
        xt_u8 back[4];
        ASSERT_EQ(sim_nor_read(sim_drive_nor(d.d), SIM_NOR_FW_BASE, 4, back), NO_ERROR);
        EXPECT_EQ(0, std::memcmp(back, nor_bytes, 4));
        sim_life_record life;
        ASSERT_EQ(sim_drive_life_read(d.d, &life), NO_ERROR);
        EXPECT_EQ(life.totalLifeCount, 2u);
        EXPECT_EQ(life.lifeACount0n1Max, 8u);
        // The factory bad-block area was written once, at creation.
        xt_u32 footer_cnt;
        ASSERT_EQ(sim_nor_read(sim_drive_nor(d.d), sim_drive_sn_start_addr(d.d) + 0xF000 + 8, 4, &footer_cnt), NO_ERROR);
        EXPECT_EQ(footer_cnt, 0u);
    }
    // Another card named for the same image is refused; a foreign file too.
    qlm_board_nand_type other;
    ASSERT_EQ(sim_card_descriptor(SIM_CARD_T5_SMALL, &other), NO_ERROR);
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    cfg.image_path = img.path.c_str();
    cfg.descriptor = &other;
    sim_drive *drv = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &drv), ERROR_INVALID_PARAM);
    FILE *f = std::fopen(img.path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("NOTADRIVE", f);
    std::fclose(f);
    cfg.descriptor = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &drv), ERROR_CRC);
}

// The image's disk use follows what the flash holds: an erase gives its
// block's data back to the file system, and an erased page reads erased,
// before and after the image is reopened.
TEST(SimImage, EraseGivesTheBlocksDataBackToTheFileSystem) {
    temp_image img;
    auto disk_bytes = [&] {
        struct stat st {};
        EXPECT_EQ(stat(img.path.c_str(), &st), 0);
        return static_cast<xt_u64>(st.st_blocks) * 512;
    };
    constexpr xt_u32 kDie = 3, kBlock = 20, kPages = 64;
    xt_u64 before = 0, programmed = 0, data_bytes = 0;
    {
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
        ASSERT_NE(d.d, nullptr);
        data_bytes = die_page_bytes(d.d);
        ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);
        before = disk_bytes();
        for (xt_u32 page = 0; page < kPages; ++page)
            ASSERT_EQ(program(d.d, kDie, kBlock, page, pattern(data_bytes, static_cast<xt_u8>(page))), NO_ERROR);
        ASSERT_EQ(program(d.d, kDie, kBlock + 1, 0, pattern(data_bytes, 99)), NO_ERROR);
        ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);
        programmed = disk_bytes();
        ASSERT_GE(programmed, before + kPages * data_bytes);
        sim_nand_status st;
        ASSERT_EQ(sim_nand_erase(sim_drive_nand(d.d), kDie, kBlock, all_planes(d.d), 0, &st), NO_ERROR);
        ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);
        // What stays is the other block's page and the file-system blocks
        // the erased block's records share with their neighbours.
        EXPECT_LE(disk_bytes(), before + 4 * data_bytes);
        read_page(d.d, kDie, kBlock, 0, &st);
        EXPECT_EQ(st.erased_planes, all_planes(d.d));
        EXPECT_EQ(read_page(d.d, kDie, kBlock + 1, 0, &st), pattern(data_bytes, 99));
    }
    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
    ASSERT_NE(d.d, nullptr);
    sim_nand_status st;
    for (xt_u32 page : {0u, kPages - 1}) {
        read_page(d.d, kDie, kBlock, page, &st);
        EXPECT_EQ(st.erased_planes, all_planes(d.d)) << page;
    }
    EXPECT_EQ(read_page(d.d, kDie, kBlock + 1, 0, &st), pattern(data_bytes, 99));
    // The erased block takes programs again.
    EXPECT_EQ(program(d.d, kDie, kBlock, 0, pattern(data_bytes, 7)), NO_ERROR);
    EXPECT_EQ(read_page(d.d, kDie, kBlock, 0, &st), pattern(data_bytes, 7));
}

// A block the host gives up keeps its pages programmed until its erase, but
// not their data: the image's room (or the memory) goes back at once, a read
// of one of its pages fails, the mark survives a reopen, and the erase makes
// the block an ordinary erased block again. Bad planes are left alone.
TEST(SimImage, ReleasedBlockGivesItsDataBackAndStaysProgrammedUntilItsErase) {
    constexpr xt_u32 kDie = 3, kBlock = 20, kPages = 64;
    for (const bool on_file : {true, false}) {
        SCOPED_TRACE(on_file ? "image file" : "in memory");
        temp_image img;
        auto open = [&] {
            return open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) {
                if (on_file) c.image_path = img.path.c_str();
            });
        };
        auto disk_bytes = [&] {
            struct stat st {};
            EXPECT_EQ(stat(img.path.c_str(), &st), 0);
            return static_cast<xt_u64>(st.st_blocks) * 512;
        };
        {
            drive_ptr d{open()};
            ASSERT_NE(d.d, nullptr);
            const size_t bytes = die_page_bytes(d.d);
            const xt_u8 all = all_planes(d.d);
            xt_u64 before = 0;
            if (on_file) {
                ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);
                before = disk_bytes();
            }
            for (xt_u32 page = 0; page < kPages; ++page)
                ASSERT_EQ(program(d.d, kDie, kBlock, page, pattern(bytes, static_cast<xt_u8>(page))), NO_ERROR);
            ASSERT_EQ(program(d.d, kDie, kBlock + 1, 0, pattern(bytes, 99)), NO_ERROR);
            // The host names the block by its hardware address; plane 1 is
            // one it knows as bad.
            const sim_geometry *g = sim_drive_geometry(d.d);
            sim_hw_addr a{};
            a.ch = kDie % g->num_ch;
            a.ce = (kDie / g->num_ch) % g->num_ce;
            a.lun = kDie / (g->num_ch * g->num_ce);
            a.block = kBlock;
            ASSERT_EQ(sim_die_index(g, a.ch, a.ce, a.lun), kDie);
            const xt_u64 pba = sim_hw_encode(sim_drive_descriptor(d.d), &a);
            ASSERT_EQ(sim_drive_release(d.d, pba, 0x2), NO_ERROR);
            sim_block_info bi{};
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), kDie, 1, kBlock, &bi), NO_ERROR);
            EXPECT_EQ(bi.released, 0) << "a plane outside the mask keeps its data";
            ASSERT_EQ(sim_drive_release(d.d, pba, 0), NO_ERROR);
            ASSERT_EQ(sim_drive_release(d.d, pba, 0), NO_ERROR);   // again: nothing more to give
            if (on_file) {
                ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);
                EXPECT_LE(disk_bytes(), before + 4 * bytes);
            }
            sim_nand_status st;
            qlmError e = NO_ERROR;
            read_page(d.d, kDie, kBlock, 0, &st, 0, &e);
            EXPECT_EQ(st.erased_planes, 0) << "a released page is not erased";
            EXPECT_EQ(st.failed_planes, all);
            EXPECT_NE(program(d.d, kDie, kBlock, 0, pattern(bytes, 5)), NO_ERROR) << "it is still programmed";
            EXPECT_EQ(read_page(d.d, kDie, kBlock + 1, 0, &st), pattern(bytes, 99));
            for (xt_u32 p = 0; p < g->num_planes; ++p) {
                ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), kDie, p, kBlock, &bi), NO_ERROR);
                EXPECT_EQ(bi.released, 1) << p;
                EXPECT_EQ(bi.next_page, kPages) << p;
            }
            // A block never programmed has nothing to give: it stays unmarked.
            a.block = kBlock + 2;
            ASSERT_EQ(sim_drive_release(d.d, sim_hw_encode(sim_drive_descriptor(d.d), &a), 0), NO_ERROR);
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), kDie, 0, kBlock + 2, &bi), NO_ERROR);
            EXPECT_EQ(bi.released, 0);
            if (!on_file) {
                ASSERT_EQ(sim_nand_erase(sim_drive_nand(d.d), kDie, kBlock, all, 0, &st), NO_ERROR);
                ASSERT_EQ(program(d.d, kDie, kBlock, 0, pattern(bytes, 7)), NO_ERROR);
                EXPECT_EQ(read_page(d.d, kDie, kBlock, 0, &st), pattern(bytes, 7));
                continue;
            }
        }
        if (!on_file) continue;
        drive_ptr d{open()};
        ASSERT_NE(d.d, nullptr);
        const size_t bytes = die_page_bytes(d.d);
        sim_nand_status st;
        qlmError e = NO_ERROR;
        read_page(d.d, kDie, kBlock, kPages - 1, &st, 0, &e);
        EXPECT_EQ(st.failed_planes, all_planes(d.d)) << "the mark survives the reopen";
        EXPECT_EQ(read_page(d.d, kDie, kBlock + 1, 0, &st), pattern(bytes, 99));
        ASSERT_EQ(sim_nand_erase(sim_drive_nand(d.d), kDie, kBlock, all_planes(d.d), 0, &st), NO_ERROR);
        sim_block_info bi{};
        ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), kDie, 0, kBlock, &bi), NO_ERROR);
        EXPECT_EQ(bi.released, 0);
        read_page(d.d, kDie, kBlock, 0, &st);
        EXPECT_EQ(st.erased_planes, all_planes(d.d));
        ASSERT_EQ(program(d.d, kDie, kBlock, 0, pattern(bytes, 7)), NO_ERROR);
        EXPECT_EQ(read_page(d.d, kDie, kBlock, 0, &st), pattern(bytes, 7));
    }
}

// The image's puncher held before the punch of one plane block (the first
// page index it names) until let go; the punches of other blocks pass.
struct punch_gate {
    xt_u64 hold = 0;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::function<void()> while_held;   // run by the puncher once held, before it waits to be let go
    static void hook(void *ctx, xt_u64 first, xt_u32) {
        auto *g = static_cast<punch_gate *>(ctx);
        if (first != g->hold) return;
        {
            std::lock_guard<std::mutex> l(g->m);
            g->entered = true;
            g->cv.notify_all();
        }
        if (g->while_held) g->while_held();
        std::unique_lock<std::mutex> l(g->m);
        g->cv.wait(l, [g] { return g->open; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return entered; });
    }
    void let_go() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

// An erase leaves its block's hole to the image's puncher. A block
// programmed again before its punch keeps what the new program wrote: a
// punch not started yet is dropped, one under way is waited for (the
// program's write after it, never before it), and the pages not programmed
// again read erased.
TEST(SimImage, AProgramIntoABlockWhoseHoleIsDueKeepsItsData) {
    constexpr xt_u32 kDie = 2, kBlock = 30, kOther = 31, kPages = 8;
    for (const bool under_way : {false, true}) {
        SCOPED_TRACE(under_way ? "punch under way" : "punch not started");
        temp_image img;
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
        ASSERT_NE(d.d, nullptr);
        sim_image *im = d.d->img;
        sim_nand *n = sim_drive_nand(d.d);
        const size_t bytes = die_page_bytes(d.d);
        const xt_u8 all = all_planes(d.d);
        for (xt_u32 b : {kBlock, kOther})
            for (xt_u32 page = 0; page < kPages; ++page)
                ASSERT_EQ(program(d.d, kDie, b, page, pattern(bytes, static_cast<xt_u8>(page + b))), NO_ERROR);
        // Under way: the puncher holds inside the block's own punch until
        // the new program waits for it (or, were it not to wait, has
        // written). Not started: it holds inside the other block's punch,
        // with the block's punches queued behind it.
        punch_gate gate;
        std::atomic<bool> written{false};
        gate.hold = sim_image_page_index(im, kDie, 0, under_way ? kBlock : kOther, 0);
        if (under_way)
            gate.while_held = [&] {
                while (!written && sim_image_punch_waiters(im) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
        sim_image_set_punch_hook(im, punch_gate::hook, &gate);
        sim_nand_status st;
        if (!under_way) {
            ASSERT_EQ(sim_nand_erase(n, kDie, kOther, all, 0, &st), NO_ERROR);
        }
        ASSERT_EQ(sim_nand_erase(n, kDie, kBlock, all, 0, &st), NO_ERROR);
        const auto fresh = pattern(bytes, 201);
        std::thread writer([&] {
            if (under_way) gate.wait_entered();
            EXPECT_EQ(program(d.d, kDie, kBlock, 0, fresh), NO_ERROR);
            written = true;
        });
        if (!under_way) {
            writer.join();
            gate.wait_entered();
        }
        gate.let_go();
        if (under_way) writer.join();
        ASSERT_EQ(sim_drive_sync(d.d), NO_ERROR);   // every punch given is done
        EXPECT_EQ(read_page(d.d, kDie, kBlock, 0, &st), fresh);
        EXPECT_EQ(st.failed_planes, 0);
        for (xt_u32 page = 1; page < kPages; ++page) {
            EXPECT_EQ(read_page(d.d, kDie, kBlock, page, &st), std::vector<xt_u8>(bytes, 0xFF)) << page;
            EXPECT_EQ(st.erased_planes, all) << page;
        }
        sim_image_set_punch_hook(im, nullptr, nullptr);
    }
}

// The drive's process killed while the holes of an erased and of a released
// block are still to punch: the next attach finds the erased block erased
// (counted, its old data nowhere, programmable from page 0) and the
// released one released (its reads fail until its erase), as if the holes
// had been punched.
TEST(SimImage, AKillBeforeTheHolesArePunchedKeepsTheErasedAndReleasedBlocks) {
    temp_image img;
    const auto on_image = [&](sim_drive_config &c) { c.image_path = img.path.c_str(); };
    constexpr xt_u32 kDie = 5, kErased = 12, kReleased = 13, kKept = 14, kPages = 4;
    xt_u32 erases = 0;
    {
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)};
        ASSERT_NE(d.d, nullptr);
        const size_t bytes = die_page_bytes(d.d);
        for (xt_u32 b : {kErased, kReleased, kKept})
            for (xt_u32 page = 0; page < kPages; ++page)
                ASSERT_EQ(program(d.d, kDie, b, page, pattern(bytes, static_cast<xt_u8>(3 * page + b))), NO_ERROR);
        sim_block_info bi{};
        ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), kDie, 0, kErased, &bi), NO_ERROR);
        erases = bi.erase_count;
    }
    int fds[2];
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(fork_with_pipe(fds, &pid));
    if (pid == 0) {
        sim_drive *d = open_mem(SIM_CARD_T0_SMALL, on_image);
        if (!d) _exit(2);
        // The puncher stops at its first punch and never goes on.
        sim_image_set_punch_hook(d->img, [](void *, xt_u64, xt_u32) { for (;;) pause(); }, nullptr);
        sim_nand_status st;
        if (sim_nand_erase(sim_drive_nand(d), kDie, kErased, all_planes(d), 0, &st) != NO_ERROR) _exit(3);
        const sim_geometry *g = sim_drive_geometry(d);
        sim_hw_addr a{};
        a.ch = kDie % g->num_ch;
        a.ce = (kDie / g->num_ch) % g->num_ce;
        a.lun = kDie / (g->num_ch * g->num_ce);
        a.block = kReleased;
        if (sim_drive_release(d, sim_hw_encode(sim_drive_descriptor(d), &a), 0) != NO_ERROR) _exit(4);
        wait_for_the_kill(fds[1]);
    }
    ASSERT_NO_FATAL_FAILURE(kill_when_there(pid, fds));

    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)};
    ASSERT_NE(d.d, nullptr);
    sim_nand *n = sim_drive_nand(d.d);
    const size_t bytes = die_page_bytes(d.d);
    const xt_u8 all = all_planes(d.d);
    sim_nand_status st;
    for (xt_u32 page = 0; page < kPages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        EXPECT_EQ(read_page(d.d, kDie, kErased, page, &st), std::vector<xt_u8>(bytes, 0xFF));
        EXPECT_EQ(st.erased_planes, all);
        qlmError e = NO_ERROR;
        read_page(d.d, kDie, kReleased, page, &st, 0, &e);
        EXPECT_EQ(st.failed_planes, all) << "a released page reads failed";
        EXPECT_EQ(st.erased_planes, 0);
        EXPECT_EQ(read_page(d.d, kDie, kKept, page, &st), pattern(bytes, static_cast<xt_u8>(3 * page + kKept)));
    }
    for (xt_u32 p = 0; p < sim_drive_geometry(d.d)->num_planes; ++p) {
        sim_block_info bi{};
        ASSERT_EQ(sim_nand_block_info(n, kDie, p, kErased, &bi), NO_ERROR);
        EXPECT_EQ(bi.erase_count, erases + 1) << p;
        EXPECT_EQ(bi.next_page, 0u) << p;
        ASSERT_EQ(sim_nand_block_info(n, kDie, p, kReleased, &bi), NO_ERROR);
        EXPECT_EQ(bi.released, 1) << p;
    }
    // Both take programs again, the released one after its erase.
    ASSERT_EQ(sim_nand_erase(n, kDie, kReleased, all, 0, &st), NO_ERROR);
    for (xt_u32 b : {kErased, kReleased}) {
        ASSERT_EQ(program(d.d, kDie, b, 0, pattern(bytes, 77)), NO_ERROR) << b;
        EXPECT_EQ(read_page(d.d, kDie, b, 0, &st), pattern(bytes, 77)) << b;
        read_page(d.d, kDie, b, 1, &st);
        EXPECT_EQ(st.erased_planes, all) << b;
    }
}

// A test's directory of drive images: making one removes what a test
// process that died left (its image included), never a live process's.
TEST(SimImage, TestDirectoriesOfDeadProcessesAreRemoved) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = "/tmp/qlm_dirtest_" + std::to_string(child) + "_left";
    const std::string live = "/tmp/qlm_dirtest_" + std::to_string(getpid()) + "_mine";
    for (const std::string &dir : {dead, live}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        FILE *f = std::fopen((dir + "/drive.img").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const std::string made = qlm_test_dir("qlm_dirtest_");
    ASSERT_FALSE(made.empty());
    struct stat st {};
    EXPECT_NE(stat(dead.c_str(), &st), 0);
    EXPECT_EQ(stat((live + "/drive.img").c_str(), &st), 0);
    EXPECT_EQ(made.rfind(live.substr(0, live.size() - 4), 0), 0u) << made;
    std::filesystem::remove_all(live);
    std::filesystem::remove_all(made);
    std::filesystem::remove_all(dead);
}

// A damaged image is refused with its reason, never mapped: a file cut short,
// a card descriptor that does not hold, a header of another layout, a file
// that is not an image, and an image another process holds.
TEST(SimImage, DamagedImageIsRefusedWithItsReason) {
    struct damage {
        const char *name;
        std::function<void(const std::string &)> apply;
        qlmError want;
        const char *why;
    };
    auto poke = [](const std::string &path, long off, const void *bytes, size_t n) {
        FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, off, SEEK_SET);
        std::fwrite(bytes, 1, n, f);
        std::fclose(f);
    };
    const xt_u32 zero = 0;
    const damage cases[] = {
        {"file cut short", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0); }, ERROR_CRC,
         "image file is 1048576 bytes, its card needs"},
        {"file shorter than its header", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); },
         ERROR_CRC, "image shorter than its"},
        {"capacity 0", [&](const std::string &p) { poke(p, 16 + offsetof(qlm_board_nand_type, card_capacity), &zero, 4); },
         ERROR_CRC, "card_capacity 0 GB"},
        {"block count 0", [&](const std::string &p) { poke(p, 16 + offsetof(qlm_board_nand_type, num_blk), &zero, 4); },
         ERROR_CRC, "a count field is 0"},
        {"layout field", [&](const std::string &p) { poke(p, 16 + sizeof(qlm_board_nand_type), "\x01", 1); },
         ERROR_CRC, "layout does not match"},
        {"not an image", [&](const std::string &p) { poke(p, 0, "NOTADRIVE", 9); }, ERROR_CRC, "not a drive image"},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        temp_image img;
        { drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &k) { k.image_path = img.path.c_str(); })}; }
        c.apply(img.path);
        char why[200] = "";
        sim_drive_config cfg = attach_config(img, why);
        sim_drive *d = nullptr;
        EXPECT_EQ(sim_drive_open(&cfg, &d), c.want);
        EXPECT_EQ(d, nullptr);
        EXPECT_NE(std::strstr(why, c.why), nullptr) << why;
    }

    // A second attach of an image in use is refused until the first closes.
    temp_image img;
    drive_ptr first{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &k) { k.image_path = img.path.c_str(); })};
    ASSERT_NE(first.d, nullptr);
    char why[200] = "";
    sim_drive_config cfg = attach_config(img, why);
    sim_drive *second = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &second), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_STREQ(why, "the image is already attached by this process");
    sim_drive_close(first.d);
    first.d = nullptr;
    ASSERT_EQ(sim_drive_open(&cfg, &second), NO_ERROR);
    sim_drive_close(second);
}

// The lock of an image whose holder has ended goes only once the kernel
// drops the image's last reference, on a loaded host seconds later: an
// attach waits for it past its 2 s for a lock whose holder still runs. Here
// a child takes the lock on a description this process shares and ends; the
// lock goes when this process lets the description go, 3 s later. A child
// that still runs and holds it has the attach refused, named.
TEST(SimImage, AttachWaitsForTheLockOfAnEndedHolderButNotOfARunningOne) {
    temp_image img;
    {
        drive_ptr made{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &k) { k.image_path = img.path.c_str(); })};
        ASSERT_NE(made.d, nullptr);
    }
    char why[200] = "";
    sim_drive_config cfg = attach_config(img, why);
    // Ended.
    int fd = open(img.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        close(fd);
    });
    sim_drive *d = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_drive_open(&cfg, &d), NO_ERROR) << why;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    release.join();
    if (d) sim_drive_close(d);

    // Running.
    fd = open(img.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(locked[1], &c, 1);
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(fd);   // the child's copy holds the description and its lock
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    d = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &d), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_NE(std::strstr(why, ("attached elsewhere by process " + std::to_string(child)).c_str()), nullptr) << why;
    (void)!write(go[1], &c, 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (int p : {go[0], go[1], locked[0], locked[1]}) close(p);
    if (d) sim_drive_close(d);
    d = nullptr;
    EXPECT_EQ(sim_drive_open(&cfg, &d), NO_ERROR) << why;
    if (d) sim_drive_close(d);
}

// A backing file that takes no more writes (a file size limit stands in for
// a full file system): the program fails, the page does not read as written,
// and the drive keeps the failure's errno for its owner to report.
TEST(SimImage, WriteFailureOfTheBackingFileIsReported) {
    temp_image img;
    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(sim_drive_store_errno(d.d), 0);
    const auto data = pattern(die_page_bytes(d.d), 5);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = 1 << 20;   // far below the data section
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    sim_nand_status st;
    const qlmError e = program(d.d, 3, 4, 0, data, 0, 0, &st);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
    EXPECT_NE(e, NO_ERROR);
    EXPECT_NE(st.failed_planes, 0);
    EXPECT_EQ(sim_drive_store_errno(d.d), EFBIG);
    read_page(d.d, 3, 4, 0, &st);
    EXPECT_NE(st.failed_planes, 0);
    EXPECT_EQ(st.erased_planes, 0);
}

// The drive's process killed while it programs (a kill with the card
// powered stands for a power cut): the page in flight is left programmed or
// erased, and an erased one can still be programmed. A page left erased
// below the block's next programmable page refused every later program
// into it (the power-fail padding of the block after the start failed, the
// parity group could not be rebuilt and the drive went to data-loss mode).
TEST(SimImage, AProgramCutByTheProcessEndLeavesItsPageProgrammedOrProgrammable) {
    temp_image img;
    const auto on_image = [&](sim_drive_config &c) { c.image_path = img.path.c_str(); };
    { drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)}; }
    const xt_u32 die = 1, first_block = 8, blocks = 6;
    for (xt_u32 round = 0; round < 12; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The parent allows the child a number of programs (`go`) and hears
        // of each one as it starts (`fds`): the child never runs ahead of
        // the kill, however the two are scheduled.
        int fds[2], go[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            close(go[1]);
            sim_drive *d = open_mem(SIM_CARD_T0_SMALL, on_image);
            if (!d) _exit(2);
            sim_nand *n = sim_drive_nand(d);
            const xt_u32 pages = sim_drive_geometry(d)->num_pg;
            const auto data = pattern(die_page_bytes(d), (xt_u8)round);
            // Page after page from where the last round left each block,
            // each program once allowed, telling the parent before it starts,
            // until killed.
            for (xt_u32 b = first_block; b < first_block + blocks; b++) {
                sim_block_info bi{};
                if (sim_nand_block_info(n, die, 0, b, &bi) != NO_ERROR) _exit(3);
                for (xt_u32 page = bi.next_page; page < pages; page++) {
                    char c = 1;
                    if (read(go[0], &c, 1) != 1) _exit(7);
                    if (write(fds[1], &c, 1) != 1) _exit(4);
                    if (program(d, die, b, page, data) != NO_ERROR) _exit(5);
                }
            }
            _exit(6);   // every block full: the kill came too late
        }
        close(fds[1]);
        close(go[0]);
        // Killed some way into its programs (the round picks how far): while
        // the last one allowed runs, or just after it.
        const xt_u32 allowed = 1 + round * 5 % 23;
        const std::string permits(allowed, 1);
        ASSERT_EQ(write(go[1], permits.data(), allowed), (ssize_t)allowed);
        char c;
        for (xt_u32 i = 0; i < allowed; i++) ASSERT_EQ(read(fds[0], &c, 1), 1);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        close(go[1]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);

        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)};
        ASSERT_NE(d.d, nullptr);
        sim_nand *n = sim_drive_nand(d.d);
        const sim_geometry *g = sim_drive_geometry(d.d);
        for (xt_u32 b = first_block; b < first_block + blocks; b++)
            for (xt_u32 p = 0; p < g->num_planes; p++) {
                sim_block_info bi{};
                ASSERT_EQ(sim_nand_block_info(n, die, p, b, &bi), NO_ERROR);
                for (xt_u32 page = 0; page < bi.next_page; page++) {
                    sim_nand_loc loc{die, b, page};
                    sim_page_state ps{};
                    ASSERT_EQ(sim_nand_page_state(n, &loc, p, &ps, nullptr), NO_ERROR);
                    ASSERT_NE(ps, SIM_PG_ERASED) << "block " << b << " plane " << p << ": page " << page
                                                 << " erased below the next programmable page " << bi.next_page;
                }
            }
    }
}

// The drive's process killed inside a multi-plane program or erase, after
// some of its planes and before the others (a kill with the card powered
// stands for a power cut, and the card's capacitor finishes an operation it
// has started): the next attach finds a program's die page programmed in
// every plane with its data and the block at its next page, and an erased
// block erased in every plane, counted once, programmable from page 0. A die
// page left programmed in one plane and erased in the others made the
// device layer's open-block scan take it for the first erased page; its
// padding was refused there and the parity group's rebuild met the erased
// planes as a second error, so the start went to data-loss mode.
TEST(SimImage, AProgramOrEraseCutBetweenItsPlanesIsCompletedInEveryPlane) {
    temp_image img;
    const auto on_image = [&](sim_drive_config &c) { c.image_path = img.path.c_str(); };
    xt_u32 planes = 0;
    {
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)};
        ASSERT_NE(d.d, nullptr);
        planes = sim_drive_geometry(d.d)->num_planes;
    }
    ASSERT_GT(planes, 1u);
    const xt_u32 die = 2;
    // One case per operation and plane after which the process ends; each
    // in a block of its own.
    struct cut_case {
        sim_fault_kind op;
        xt_u32 plane;
    };
    std::vector<cut_case> cases;
    for (sim_fault_kind op : {SIM_FAULT_PROGRAM, SIM_FAULT_ERASE})
        for (xt_u32 p = 0; p < planes; p++) cases.push_back({op, p});
    for (size_t i = 0; i < cases.size(); i++) {
        const cut_case c = cases[i];
        const bool erase = c.op == SIM_FAULT_ERASE;
        SCOPED_TRACE(std::string(erase ? "erase" : "program") + " killed after plane " + std::to_string(c.plane));
        const xt_u32 block = 10 + (xt_u32)i;
        const xt_u8 seed = (xt_u8)(40 + i);
        int fds[2];
        pid_t pid = -1;
        ASSERT_NO_FATAL_FAILURE(fork_with_pipe(fds, &pid));
        if (pid == 0) {
            sim_drive *d = open_mem(SIM_CARD_T0_SMALL, on_image);
            if (!d) _exit(2);
            const auto data = pattern(die_page_bytes(d), seed);
            // The block an erase is cut in holds two programmed pages.
            if (erase && (program(d, die, block, 0, data) != NO_ERROR || program(d, die, block, 1, data) != NO_ERROR))
                _exit(5);
            struct stop_at {
                cut_case c;
                int fd;
            } at{c, fds[1]};
            // Tells the parent and waits there for the kill.
            sim_nand_set_plane_hook(
                sim_drive_nand(d),
                [](void *ctx, sim_fault_kind op, xt_u32, xt_u32 plane) {
                    const stop_at *a = static_cast<const stop_at *>(ctx);
                    if (op != a->c.op || plane != a->c.plane) return;
                    wait_for_the_kill(a->fd);
                },
                &at);
            sim_nand_status st;
            if (erase)
                sim_nand_erase(sim_drive_nand(d), die, block, all_planes(d), 0, &st);
            else
                program(d, die, block, 0, data);
            _exit(3);   // the hook never ran
        }
        ASSERT_NO_FATAL_FAILURE(kill_when_there(pid, fds));

        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, on_image)};
        ASSERT_NE(d.d, nullptr);
        sim_nand *n = sim_drive_nand(d.d);
        for (xt_u32 p = 0; p < planes; p++) {
            for (xt_u32 page = 0; page < 2; page++) {
                sim_nand_loc loc{die, block, page};
                sim_page_state ps{};
                ASSERT_EQ(sim_nand_page_state(n, &loc, p, &ps, nullptr), NO_ERROR);
                EXPECT_EQ(ps, erase || page > 0 ? SIM_PG_ERASED : SIM_PG_PROGRAMMED) << "plane " << p << " page " << page;
            }
            sim_block_info bi{};
            ASSERT_EQ(sim_nand_block_info(n, die, p, block, &bi), NO_ERROR);
            EXPECT_EQ(bi.next_page, erase ? 0u : 1u) << "plane " << p;
            EXPECT_EQ(bi.erase_count, erase ? 1u : 0u) << "plane " << p;
        }
        const auto want = pattern(die_page_bytes(d.d), seed);
        if (!erase) {
            sim_nand_status st{};
            EXPECT_TRUE(read_page(d.d, die, block, 0, &st) == want) << "the page does not hold the program's data";
            EXPECT_EQ(st.failed_planes, 0);
            EXPECT_EQ(st.erased_planes, 0);
        }
        EXPECT_EQ(program(d.d, die, block, erase ? 0 : 1, want), NO_ERROR);
    }
}

// A page group's program (three pages programmed as one operation): a
// group with a page it may not program changes nothing, each page meets
// the fault rules on its own, and a process killed inside it, after the
// first page's states, leaves the group after the next attach as the uncut
// program does: every page programmed with its data, the one plane that
// failed on the middle page failed there only, the block's next page past
// the group.
TEST(SimImage, APageGroupsProgramIsOneOperation) {
    temp_image img;
    const auto on_image = [&](sim_drive_config &c) { c.image_path = img.path.c_str(); };
    const xt_u32 die = 3, page = 4;
    size_t dpb = 0;
    xt_u8 planes = 0;
    {
        drive_ptr d{open_mem(SIM_CARD_T5_SMALL, on_image)};
        ASSERT_NE(d.d, nullptr);
        dpb = die_page_bytes(d.d);
        planes = all_planes(d.d);
        sim_nand *n = sim_drive_nand(d.d);
        const auto data = pattern(3 * dpb, 9);
        struct refused_case {
            const char *name;
            xt_u32 page, count;
            qlmError want;
        } refused[] = {
            {"its last page programmed already", page, 3, ERROR_DOUBLE_PROG},
            {"no page", page, 0, ERROR_INVALID_PARAM},
            {"four pages", page, 4, ERROR_INVALID_PARAM},
            {"past the block's end", sim_drive_geometry(d.d)->num_pg - 2, 3, ERROR_INVALID_PARAM},
        };
        ASSERT_EQ(program(d.d, die, 20, page + 2, data), NO_ERROR);
        for (const refused_case &c : refused) {
            sim_nand_loc loc{die, 20, c.page};
            sim_nand_status st;
            EXPECT_EQ(sim_nand_program_group(n, &loc, c.count, planes, data.data(), 0, 0, &st), c.want) << c.name;
        }
        for (xt_u32 k = 0; k < 2; k++) {
            sim_nand_status st{};
            read_page(d.d, die, 20, page + k, &st);
            EXPECT_EQ(st.erased_planes, planes) << "the refused group programmed page " << page + k;
        }
        sim_block_info bi{};
        ASSERT_EQ(sim_nand_block_info(n, die, 0, 20, &bi), NO_ERROR);
        EXPECT_EQ(bi.next_page, page + 3);
    }

    // The program fails plane 1 of the middle page; uncut in `block` 10,
    // killed after the first page's states in block 11.
    const sim_fault middle{SIM_FAULT_PROGRAM, die, SIM_ANY, page + 1, 0x2, 0, 0, 0};
    const auto data = pattern(3 * dpb, 77);
    auto program_group = [&](sim_drive *d, xt_u32 block, sim_nand_status *st) {
        sim_nand_loc loc{die, block, page};
        return sim_nand_program_group(sim_drive_nand(d), &loc, 3, planes, data.data(), 0x5A, 0, st);
    };
    {
        drive_ptr d{open_mem(SIM_CARD_T5_SMALL, on_image)};
        ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(d.d), &middle, nullptr), NO_ERROR);
        sim_nand_status st{};
        EXPECT_EQ(program_group(d.d, 10, &st), ERROR_MEDIA_ERROR);
        EXPECT_EQ(st.failed_planes, 0x2);
    }
    int fds[2];
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(fork_with_pipe(fds, &pid));
    if (pid == 0) {
        sim_drive *d = open_mem(SIM_CARD_T5_SMALL, on_image);
        if (!d || sim_nand_fault_add(sim_drive_nand(d), &middle, nullptr) != NO_ERROR) _exit(2);
        struct stop_at {
            xt_u32 page, plane;
            int fd;
        } at{page, sim_drive_geometry(d)->num_planes - 1, fds[1]};
        sim_nand_set_plane_hook(
            sim_drive_nand(d),
            [](void *ctx, sim_fault_kind op, xt_u32 pg, xt_u32 plane) {
                const stop_at *a = static_cast<const stop_at *>(ctx);
                if (op != SIM_FAULT_PROGRAM || pg != a->page || plane != a->plane) return;
                wait_for_the_kill(a->fd);
            },
            &at);
        sim_nand_status st;
        program_group(d, 11, &st);
        _exit(3);   // the hook never ran
    }
    ASSERT_NO_FATAL_FAILURE(kill_when_there(pid, fds));

    drive_ptr d{open_mem(SIM_CARD_T5_SMALL, on_image)};
    ASSERT_NE(d.d, nullptr);
    const size_t ppb = sim_drive_geometry(d.d)->plane_page_bytes;
    for (xt_u32 block : {10u, 11u}) {
        SCOPED_TRACE(block == 10 ? "uncut" : "killed inside the group");
        for (xt_u32 k = 0; k < 3; k++) {
            const xt_u8 failed = k == 1 ? 0x2 : 0;
            sim_nand_status st{};
            const auto back = read_page(d.d, die, block, page + k, &st);
            EXPECT_EQ(st.erased_planes, 0) << "page " << page + k;
            EXPECT_EQ(st.failed_planes, failed) << "page " << page + k;
            for (xt_u32 p = 0; p < sim_drive_geometry(d.d)->num_planes; p++) {
                if (failed & (1u << p)) continue;
                EXPECT_EQ(0, std::memcmp(back.data() + p * ppb, data.data() + k * dpb + p * ppb, ppb))
                    << "page " << page + k << " plane " << p;
            }
        }
        for (xt_u32 p = 0; p < sim_drive_geometry(d.d)->num_planes; p++) {
            sim_block_info bi{};
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), die, p, block, &bi), NO_ERROR);
            EXPECT_EQ(bi.next_page, page + 3) << "plane " << p;
        }
    }
}

// ---- NOR -----------------------------------------------------------------------------

TEST(SimNor, EraseSetsOnesAndProgramOnlyClearsBits) {
    drive_ptr d{open_mem()};
    sim_nor *nor = sim_drive_nor(d.d);
    const xt_u32 a = 0x10000;
    xt_u8 buf[8];
    ASSERT_EQ(sim_nor_read(nor, a, 8, buf), NO_ERROR);
    EXPECT_EQ(rd64(buf), ~0ULL);   // a fresh NOR is erased
    const xt_u8 first[2] = {0xF0, 0x0F};
    const xt_u8 second[2] = {0x3C, 0xFF};
    ASSERT_EQ(sim_nor_program(nor, a, 2, first), NO_ERROR);
    ASSERT_EQ(sim_nor_program(nor, a, 2, second), NO_ERROR);
    ASSERT_EQ(sim_nor_read(nor, a, 2, buf), NO_ERROR);
    EXPECT_EQ(buf[0], 0x30);   // 0xF0 & 0x3C: no bit came back
    EXPECT_EQ(buf[1], 0x0F);
    ASSERT_EQ(sim_nor_erase(nor, a, SIM_NOR_SECTOR), NO_ERROR);
    ASSERT_EQ(sim_nor_read(nor, a, 2, buf), NO_ERROR);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);

    EXPECT_EQ(sim_nor_erase(nor, a + 1, SIM_NOR_SECTOR), ERROR_INVALID_PARAM);
    EXPECT_EQ(sim_nor_erase(nor, a, 100), ERROR_INVALID_PARAM);
    EXPECT_EQ(sim_nor_read(nor, SIM_NOR_SIZE - 4, 8, buf), ERROR_INVALID_PARAM);
    EXPECT_EQ(sim_nor_program(nor, SIM_NOR_SIZE, 1, buf), ERROR_INVALID_PARAM);
    EXPECT_EQ(sim_nor_fw_base(0), SIM_NOR_FW_BASE);
    EXPECT_EQ(sim_nor_fw_base(32), SIM_NOR_FW_BASE_HI);
    EXPECT_EQ(sim_nor_fw_base(48), SIM_NOR_FW_BASE);
}

// Reads one list the way the device layer's loader does: words until the end
// marker, an erased word or `max` words.
std::vector<xt_u32> read_list(sim_nor *nor, xt_u32 addr, xt_u32 max) {
    std::vector<xt_u32> out;
    for (xt_u32 i = 0; i < max; ++i) {
        xt_u32 w;
        EXPECT_EQ(sim_nor_read(nor, addr + 4 * i, 4, &w), NO_ERROR);
        if (w == 0x23232323u || w == 0xFFFFFFFFu) break;
        out.push_back(w);
    }
    return out;
}

xt_u32 crc_of(const std::vector<xt_u32> &w) {
    if (w.empty()) return 0;
    return static_cast<xt_u32>(crc32(0L, reinterpret_cast<const Bytef *>(w.data()), static_cast<uInt>(w.size() * 4)));
}

TEST(SimNor, FactoryBadBlockAreaRoundTrip) {
    struct area_case {
        const char *name;
        xt_u32 planes;     // bad-plane entries
        xt_u32 sblocks;    // bad superblocks
    };
    const area_case cases[] = {{"empty", 0, 0}, {"small", 5, 2}, {"meta page full", 897, 63}, {"extended", 1500, 1}};
    for (const area_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim_bad_plane> bad;
        for (xt_u32 i = 0; i < c.planes; ++i)
            bad.push_back({i % 64, i % 4, 2 + (i / 256) % 60, static_cast<xt_u8>(i == 1 ? QLM_TRUE : QLM_FALSE)});
        std::vector<xt_u32> sbs;
        for (xt_u32 i = 0; i < c.sblocks; ++i) sbs.push_back(2 + i % 60);
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &cfg) {
            cfg.factory_bad = bad.data();
            cfg.n_factory_bad = static_cast<xt_u32>(bad.size());
            cfg.factory_bad_sblocks = sbs.data();
            cfg.n_factory_bad_sblocks = static_cast<xt_u32>(sbs.size());
            cfg.sn_start_addr = 0x07000000;
        })};
        ASSERT_NE(d.d, nullptr);
        sim_nor *nor = sim_drive_nor(d.d);
        const xt_u32 base = sim_drive_sn_start_addr(d.d);
        ASSERT_EQ(base, 0x07000000u);
        const sim_geometry *g = sim_drive_geometry(d.d);

        std::vector<xt_u32> want;   // NOR entries of the non-marker-only planes
        for (const sim_bad_plane &b : bad)
            if (!b.marker_only)
                want.push_back(sim_nor_bbt_entry(b.die % g->num_ch, (b.die / g->num_ch) % g->num_ce, b.plane,
                                                 b.die / (g->num_ch * g->num_ce), b.block));
        const xt_u32 in_meta = want.size() < 896 ? static_cast<xt_u32>(want.size()) : 896u;
        for (xt_u32 copy : {0x0000u, 0x1000u, 0x2000u}) {
            const auto sb = read_list(nor, base + copy + 0x080, 63);
            const auto grown = read_list(nor, base + copy + 0x180, 896);
            EXPECT_EQ(sb, sbs);
            EXPECT_EQ(grown, std::vector<xt_u32>(want.begin(), want.begin() + in_meta));
            std::vector<xt_u32> taken = sb;
            taken.insert(taken.end(), grown.begin(), grown.end());
            xt_u32 crc;
            ASSERT_EQ(sim_nor_read(nor, base + copy + 0xF80, 4, &crc), NO_ERROR);
            EXPECT_EQ(crc, crc_of(taken));
        }
        xt_u32 extm = 0;
        for (xt_u32 copy : {0xF000u, 0xE000u, 0xD000u}) {
            xt_u8 footer[24];
            xt_u32 crc;
            ASSERT_EQ(sim_nor_read(nor, base + copy, 24, footer), NO_ERROR);
            ASSERT_EQ(sim_nor_read(nor, base + copy + 0xF80, 4, &crc), NO_ERROR);
            EXPECT_EQ(crc, static_cast<xt_u32>(crc32(0L, footer, 24)));
            EXPECT_EQ(rd32(footer + 8), want.size());
            extm = rd32(footer + 0x10);
        }
        if (want.size() > 895) {
            for (xt_u32 copy : {0x00000u, 0x10000u, 0x20000u}) {
                const auto ext = read_list(nor, extm + copy, 16352);
                EXPECT_EQ(ext, std::vector<xt_u32>(want.begin() + in_meta, want.end()));
                xt_u32 crc;
                ASSERT_EQ(sim_nor_read(nor, extm + copy + 0xFF80, 4, &crc), NO_ERROR);
                EXPECT_EQ(crc, crc_of(ext));
            }
        }
        // Every maker-marked plane carries its NAND marker, listed in NOR or not.
        for (const sim_bad_plane &b : bad) {
            sim_block_info bi;
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(d.d), b.die, b.plane, b.block, &bi), NO_ERROR);
            EXPECT_TRUE(bi.factory_bad);
        }
    }
    // Lists that do not fit are refused.
    drive_ptr d{open_mem()};
    std::vector<xt_u32> many(64, 3);
    sim_factory_bbt t{};
    t.bad_sblocks = many.data();
    t.n_bad_sblocks = 64;
    EXPECT_EQ(sim_nor_write_factory_bbt(sim_drive_nor(d.d), SIM_NOR_DEFAULT_SN_START, &t), ERROR_INVALID_PARAM);
    t.n_bad_sblocks = 1;
    EXPECT_EQ(sim_nor_write_factory_bbt(sim_drive_nor(d.d), SIM_NOR_DEFAULT_SN_START + 4, &t), ERROR_INVALID_PARAM);
}

// ---- registers ---------------------------------------------------------------------------

TEST(SimRegs, RegisterFileBehaviour) {
    drive_ptr d{open_mem()};
    sim_regs *r = sim_drive_regs(d.d);
    EXPECT_EQ(sim_reg_read(r, 0x123450), 0u);
    sim_reg_write(r, 0x123450, 0xCAFE);
    EXPECT_EQ(sim_reg_read(r, 0x123450), 0xCAFEu);
    EXPECT_EQ(sim_reg_read(r, SIM_REG_FEATURES), SIM_DEFAULT_FEATURES);
    sim_reg_write(r, SIM_REG_FEATURES, 0);
    EXPECT_EQ(sim_reg_read(r, SIM_REG_FEATURES), SIM_DEFAULT_FEATURES);   // read only
    EXPECT_LE(sim_reg_read(r, SIM_REG_BOARD_VERSION), 6u);

    // Temperature code: 40 degC reads about 41,599.
    const xt_u32 code = sim_reg_read(r, SIM_REG_TEMPERATURE) & 0xFFFF;
    EXPECT_NEAR(static_cast<double>(code), 41599.0, 2.0);
    sim_regs_set_temperature(r, 80000);
    const xt_64 scaled = static_cast<xt_64>(sim_reg_read(r, SIM_REG_TEMPERATURE) & 0xFFFF) * 501 / 64 - 284672;
    EXPECT_NEAR(scaled / 1024.0, 80.0, 0.1);

    // PCIe receive errors clear by writing the bits back.
    sim_reg_write(r, SIM_REG_PCIE_RX_ERR, 0);
    // NAND feature command: three words in, at least three response words out.
    for (int i = 0; i < 3; ++i) sim_reg_write(r, SIM_REG_FEAT_CMD, 0x00030B00);
    EXPECT_GE(sim_reg_read(r, SIM_REG_FEAT_RESP_CNT), 3u);
    for (int i = 0; i < 3; ++i) sim_reg_read(r, SIM_REG_FEAT_RESP);
    EXPECT_EQ(sim_reg_read(r, SIM_REG_FEAT_RESP_CNT), 0u);

    // Backup pairs: armed only when a word differs from all ones.
    xt_u64 pba;
    EXPECT_FALSE(sim_regs_backup_entry(r, 5, &pba));
    sim_reg_write(r, SIM_REG_PF_BACKUP_BASE + 8 * 5, 0x12345678);
    sim_reg_write(r, SIM_REG_PF_BACKUP_BASE + 8 * 5 + 4, 0x9A);
    ASSERT_TRUE(sim_regs_backup_entry(r, 5, &pba));
    EXPECT_EQ(pba, 0x9A12345678ULL);
    EXPECT_FALSE(sim_regs_backup_entry(r, 64, &pba));

    // Recover mode keeps the other bits of its register.
    sim_reg_write(r, SIM_REG_PF_RECOVER, 0x80000001);
    EXPECT_TRUE(sim_regs_recover_mode(r));
    sim_reg_write(r, SIM_REG_PF_RECOVER, 0x80000000);
    EXPECT_FALSE(sim_regs_recover_mode(r));
    EXPECT_EQ(sim_reg_read(r, SIM_REG_PF_RECOVER), 0x80000000u);
}

TEST(SimRegs, PowerCycleMarkerSurvivesOnlyWhilePowered) {
    drive_ptr d{open_mem()};
    sim_regs *r = sim_drive_regs(d.d);
    EXPECT_NE(sim_reg_read(r, SIM_REG_PWR_CYCLE_MARK), 0x88u);
    sim_reg_write(r, SIM_REG_PWR_CYCLE_MARK, 0x88);
    sim_reg_write(r, SIM_REG_PF_BACKUP_BASE, 0x1000);
    EXPECT_EQ(sim_reg_read(r, SIM_REG_PWR_CYCLE_MARK), 0x88u);   // kept while the card has power
    ASSERT_EQ(sim_drive_power_cut(d.d, nullptr), NO_ERROR);
    EXPECT_EQ(sim_reg_read(r, SIM_REG_PWR_CYCLE_MARK), 0xFFFFFFFFu);
    ASSERT_EQ(sim_drive_power_on(d.d), NO_ERROR);
    EXPECT_NE(sim_reg_read(r, SIM_REG_PWR_CYCLE_MARK), 0x88u);
    EXPECT_FALSE(sim_regs_backup_entry(r, 0, nullptr));
    EXPECT_EQ(sim_reg_read(r, SIM_REG_FEATURES), SIM_DEFAULT_FEATURES);
}

TEST(SimDrive, CapacitorAndLifeCounters) {
    drive_ptr d{open_mem()};
    EXPECT_EQ(sim_drive_capacitor_issue(d.d, 0, 144), 0);
    EXPECT_EQ(sim_drive_capacitor_issue(d.d, 2, 0), 0);
    EXPECT_NE(sim_drive_capacitor_issue(d.d, 3, 0), 0);
    sim_drive_set_capacitance(d.d, 100);
    EXPECT_EQ(sim_drive_capacitor_issue(d.d, 2, 0), 0);
    EXPECT_EQ(sim_drive_capacitor_issue(d.d, 3, 0), 0);
    EXPECT_EQ(sim_drive_capacitor_issue(d.d, 9, 0), -1);
    sim_life_record add{5, 0, 0, 1}, life;
    ASSERT_EQ(sim_drive_life_add(d.d, &add), NO_ERROR);
    ASSERT_EQ(sim_drive_life_read(d.d, &life), NO_ERROR);
    EXPECT_EQ(life.totalLifeCount, 5u);
    EXPECT_EQ(life.lifeACount0n1Max, 1u);
}

// ---- power cut -------------------------------------------------------------------------------

// Command-model stand-in of the tests: buffered units and hook bookkeeping.
struct fake_buffers {
    std::vector<std::vector<xt_u8>> pages;
    std::vector<sim_pf_unit> units;
    int lost = 0, powered_on = 0, collected = 0;
    sim_drive *drive = nullptr;
    bool taking_commands = false;   // the card still took commands while its buffers were collected

    static xt_u32 collect(void *ctx, sim_pf_unit *out, xt_u32 max) {
        auto *f = static_cast<fake_buffers *>(ctx);
        ++f->collected;
        f->taking_commands = f->drive && sim_drive_powered(f->drive);
        xt_u32 n = 0;
        for (; n < f->units.size() && n < max; ++n) out[n] = f->units[n];
        return n;
    }
    static void lost_cb(void *ctx) { ++static_cast<fake_buffers *>(ctx)->lost; }
    static void on_cb(void *ctx) { ++static_cast<fake_buffers *>(ctx)->powered_on; }
};

// Hardware PBA of page 0 of superblock 1 on physical die `die` (no remap).
xt_u64 backup_pba(sim_drive *d, xt_u32 die) {
    const sim_geometry *g = sim_drive_geometry(d);
    sim_hw_addr a{1, 0, die / (g->num_ch * g->num_ce), (die / g->num_ch) % g->num_ce, die % g->num_ch, 0, 0};
    return sim_hw_encode(sim_drive_descriptor(d), &a);
}

void arm(sim_drive *d, xt_u32 data_entries) {
    sim_regs *r = sim_drive_regs(d);
    xt_u32 die = 0;
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; ++i) {
        if (i < SIM_PF_DATA_ENTRIES && i >= data_entries) continue;
        const xt_u64 pba = backup_pba(d, die++);
        sim_reg_write(r, SIM_REG_PF_BACKUP_BASE + 8 * i, static_cast<xt_u32>(pba));
        sim_reg_write(r, SIM_REG_PF_BACKUP_BASE + 8 * i + 4, static_cast<xt_u32>(pba >> 32));
    }
}

TEST(SimPower, PowerCutDumpsBuffersOnlyWhenArmed) {
    struct cut_case {
        const char *name;
        bool armed;
        bool recover_mode;
        xt_u32 capacitance;
        xt_u8 units;
        bool want_dump;
    };
    const cut_case cases[] = {
        {"armed", true, false, 160, 3, true},
        {"armed, buffers empty", true, false, 160, 0, false},
        {"not armed", false, false, 160, 3, false},
        {"recover mode", true, true, 160, 3, false},
        {"capacitor dead", true, false, 0, 3, false},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        drive_ptr d{open_mem()};
        fake_buffers fb;
        const size_t bytes = die_page_bytes(d.d);
        for (xt_u8 k = 0; k < 3; ++k) fb.pages.push_back(pattern(bytes, static_cast<xt_u8>(40 + k)));
        const xt_u64 orig[3] = {0x0000A0010ULL, 0x0000B0020ULL, 0x0000C0030ULL};
        for (xt_u8 k = 0; k < c.units; ++k) fb.units.push_back({orig[k], 0x2, 5, k, static_cast<xt_u8>(k == 2 ? 3 : 0), 1, fb.pages[k].data()});
        fb.drive = d.d;
        sim_power_hooks h{fake_buffers::collect, fake_buffers::lost_cb, fake_buffers::on_cb, &fb};
        sim_drive_set_power_hooks(d.d, &h);
        const auto prior = pattern(bytes, 99);
        ASSERT_EQ(program(d.d, 9, 20, 0, prior), NO_ERROR);
        if (c.armed) arm(d.d, 62);
        if (c.recover_mode) sim_reg_write(sim_drive_regs(d.d), SIM_REG_PF_RECOVER, 1);
        sim_drive_set_capacitance(d.d, c.capacitance);

        sim_pf_report rep;
        ASSERT_EQ(sim_drive_power_cut(d.d, &rep), NO_ERROR);
        EXPECT_EQ(fb.lost, 1);
        EXPECT_EQ(rep.dumped, c.want_dump ? QLM_TRUE : QLM_FALSE);
        EXPECT_EQ(fb.collected, c.armed && !c.recover_mode && c.capacitance ? 1 : 0);
        // What is collected is final: no command is taken from then on.
        EXPECT_FALSE(fb.taking_commands);
        // Dark until power returns.
        sim_nand_status st;
        EXPECT_EQ(program(d.d, 9, 20, 1, prior), ERROR_DEVICE_GONE);
        EXPECT_EQ(sim_drive_power_cut(d.d, nullptr), ERROR_DEVICE_GONE);
        ASSERT_EQ(sim_drive_power_on(d.d), NO_ERROR);
        EXPECT_EQ(fb.powered_on, 1);
        // Programmed NAND is kept in every case.
        EXPECT_EQ(read_page(d.d, 9, 20, 0, &st), prior);

        const sim_geometry *g = sim_drive_geometry(d.d);
        auto sb1 = read_page(d.d, 0, 1, 0, &st);
        if (!c.want_dump) {
            EXPECT_EQ(st.erased_planes, all_planes(d.d));
            EXPECT_EQ(rep.saved, 0u);
            xt_u32 w;
            ASSERT_EQ(sim_nor_read(sim_drive_nor(d.d), SIM_NOR_PF_MAP_SECTOR * 4096, 4, &w), NO_ERROR);
            EXPECT_EQ(w, 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(rep.saved, 3u);
        EXPECT_EQ(rep.dropped, 0u);
        EXPECT_TRUE(rep.map_written);
        for (xt_u32 k = 0; k < 3; ++k) EXPECT_EQ(read_page(d.d, k, 1, 0, &st), fb.pages[k]) << k;
        // Map dies follow the 62 data dies; the map page lies in their first unit.
        for (xt_u32 md : {62u, 63u}) {
            const xt_u32 die = md % g->num_dies;
            auto page = read_page(d.d, die, 1, 0, &st);
            ASSERT_EQ(st.failed_planes, 0);
            for (xt_u32 k = 0; k < 3; ++k) {
                const xt_u64 w0 = rd64(&page[16 * k]);
                const xt_u64 w1 = rd64(&page[16 * k + 8]);
                EXPECT_EQ(w0 & ((1ULL << 40) - 1), orig[k]);
                EXPECT_EQ((w0 >> 56) & 0xF, 0x2u);
                EXPECT_EQ(w0 >> 60, 5u);
                EXPECT_EQ(w1 & ((1ULL << 40) - 1), backup_pba(d.d, k));
                EXPECT_EQ((w1 >> 40) & 7, k);
                EXPECT_EQ((w1 >> 44) & 7, k == 2 ? 3u : 0u);
                EXPECT_EQ((w1 >> 47) & 1, 1u);
            }
            EXPECT_EQ(rd64(&page[16 * 3]), 0ULL);   // empty entry
        }
        // NOR copy in every rotating sub-sector.
        for (xt_u32 s = 0; s < SIM_NOR_PF_MAP_SLOTS; ++s) {
            xt_u8 nor[40];
            ASSERT_EQ(sim_nor_read(sim_drive_nor(d.d), (SIM_NOR_PF_MAP_SECTOR + s) * 4096, sizeof nor, nor), NO_ERROR);
            EXPECT_EQ(rd32(nor), static_cast<xt_u32>(orig[0]));
            EXPECT_EQ(rd32(nor + 4) & 0xFF, static_cast<xt_u32>(orig[0] >> 32));
            EXPECT_EQ((rd32(nor + 4) >> 8) & 0xF, 0x2u);
            const xt_u64 flush = (rd32(nor + 4) >> 16) | (static_cast<xt_u64>(rd32(nor + 8) & 0xFFFFFF) << 16);
            EXPECT_EQ(flush, backup_pba(d.d, 0));
            EXPECT_EQ((rd32(nor + 32) >> 28) & 7, 3u);   // third entry: parity
            EXPECT_EQ(rd32(nor + 36), 0xBABEBABEu);
        }
    }
}

TEST(SimPower, UnitsBeyondTheArmedEntriesAreLost) {
    drive_ptr d{open_mem()};
    fake_buffers fb;
    const size_t bytes = die_page_bytes(d.d);
    for (xt_u8 k = 0; k < 5; ++k) {
        fb.pages.push_back(pattern(bytes, k));
    }
    for (xt_u8 k = 0; k < 5; ++k) fb.units.push_back({0x100000ULL + k, 0, 0, 0, 0, 0, fb.pages[k].data()});
    sim_power_hooks h{fake_buffers::collect, nullptr, nullptr, &fb};
    sim_drive_set_power_hooks(d.d, &h);
    arm(d.d, 2);
    // The second data die's backup block is bad: its unit moves on, and only
    // one unit fits.
    sim_nand_mark_grown_bad(sim_drive_nand(d.d), 1, 0, 1);
    sim_nand_mark_grown_bad(sim_drive_nand(d.d), 1, 1, 1);
    sim_nand_mark_grown_bad(sim_drive_nand(d.d), 1, 2, 1);
    sim_nand_mark_grown_bad(sim_drive_nand(d.d), 1, 3, 1);
    sim_pf_report rep;
    ASSERT_EQ(sim_drive_power_cut(d.d, &rep), NO_ERROR);
    EXPECT_EQ(rep.armed_data, 2u);
    EXPECT_EQ(rep.offered, 5u);
    EXPECT_EQ(rep.saved, 1u);
    EXPECT_EQ(rep.dropped, 4u);
    ASSERT_EQ(sim_drive_power_on(d.d), NO_ERROR);
    xt_u8 nor[16];
    ASSERT_EQ(sim_nor_read(sim_drive_nor(d.d), SIM_NOR_PF_MAP_SECTOR * 4096, sizeof nor, nor), NO_ERROR);
    EXPECT_EQ(rd32(nor + 12), 0xBABEBABEu);
}

TEST(SimPower, CutImageReopensAsPowerOn) {
    temp_image img;
    fake_buffers fb;
    {
        drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
        fb.pages.push_back(pattern(die_page_bytes(d.d), 77));
        fb.units.push_back({0x4000ULL, 0, 0, 0, 0, 0, fb.pages[0].data()});
        sim_power_hooks h{fake_buffers::collect, nullptr, nullptr, &fb};
        sim_drive_set_power_hooks(d.d, &h);
        arm(d.d, 62);
        sim_reg_write(sim_drive_regs(d.d), SIM_REG_PWR_CYCLE_MARK, 0x88);
        ASSERT_EQ(sim_drive_power_cut(d.d, nullptr), NO_ERROR);
    }
    drive_ptr d{open_mem(SIM_CARD_T0_SMALL, [&](sim_drive_config &c) { c.image_path = img.path.c_str(); })};
    EXPECT_NE(sim_reg_read(sim_drive_regs(d.d), SIM_REG_PWR_CYCLE_MARK), 0x88u);
    sim_nand_status st;
    EXPECT_EQ(read_page(d.d, 0, 1, 0, &st), fb.pages[0]);
}

// ---- fault injection ----------------------------------------------------------------------

TEST(SimFaults, ReadErrorsClearAtTheirStep) {
    drive_ptr d{open_mem()};
    sim_nand *n = sim_drive_nand(d.d);
    const auto data = pattern(die_page_bytes(d.d), 21);
    ASSERT_EQ(program(d.d, 4, 6, 0, data), NO_ERROR);
    struct step_case {
        const char *name;
        xt_u8 clear_step;
        xt_u8 plane_mask;
        xt_u32 hits;
        std::vector<xt_u8> want_failed;   // failed planes at steps 0, 1, 2, ...
    };
    const step_case cases[] = {
        {"clears at step 2", 2, 0x2, 0, {0x2, 0x2, 0, 0}},
        {"never clears", SIM_STEP_NEVER, 0, 0, {0xF, 0xF, 0xF, 0xF}},
        {"clean but noisy", 0, 0x1, 0, {0, 0, 0}},
        {"one hit only", SIM_STEP_NEVER, 0x8, 1, {0x8, 0, 0}},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_fault f{SIM_FAULT_READ, 4, 6, 0, c.plane_mask, c.clear_step, 17, c.hits};
        xt_u32 id;
        ASSERT_EQ(sim_nand_fault_add(n, &f, &id), NO_ERROR);
        for (xt_u8 step = 0; step < c.want_failed.size(); ++step) {
            sim_nand_status st;
            auto back = read_page(d.d, 4, 6, 0, &st, step);
            EXPECT_EQ(st.failed_planes, c.want_failed[step]) << "step " << int(step);
            EXPECT_EQ(back, data);   // the stored data is never damaged
        }
        sim_nand_fault_clear(n);
    }
    // Other pages and dies are untouched by a rule.
    sim_fault f{SIM_FAULT_READ, 4, 6, 1, 0, SIM_STEP_NEVER, 0, 0};
    xt_u32 id;
    ASSERT_EQ(sim_nand_fault_add(n, &f, &id), NO_ERROR);
    sim_nand_status st;
    read_page(d.d, 4, 6, 0, &st);
    EXPECT_EQ(st.failed_planes, 0);
    ASSERT_EQ(sim_nand_fault_remove(n, id), NO_ERROR);
    EXPECT_EQ(sim_nand_fault_remove(n, id), ERROR_INVALID_PARAM);
}

TEST(SimFaults, ProgramAndEraseFailures) {
    drive_ptr d{open_mem()};
    sim_nand *n = sim_drive_nand(d.d);
    const auto data = pattern(die_page_bytes(d.d), 31);
    sim_fault pf{SIM_FAULT_PROGRAM, 2, SIM_ANY, 1, 0x2, 0, 0, 1};
    ASSERT_EQ(sim_nand_fault_add(n, &pf, nullptr), NO_ERROR);
    ASSERT_EQ(program(d.d, 2, 8, 0, data), NO_ERROR);
    sim_nand_status st;
    EXPECT_EQ(program(d.d, 2, 8, 1, data, 0, 0, &st), ERROR_MEDIA_ERROR);
    EXPECT_EQ(st.failed_planes, 0x2);
    auto back = read_page(d.d, 2, 8, 1, &st);
    EXPECT_EQ(st.failed_planes, 0x2);
    const size_t ppb = sim_drive_geometry(d.d)->plane_page_bytes;
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), ppb));                  // plane 0 written
    EXPECT_EQ(0, std::memcmp(back.data() + 2 * ppb, data.data() + 2 * ppb, 2 * ppb));
    EXPECT_EQ(program(d.d, 2, 8, 2, data), NO_ERROR);                          // the rule retired

    sim_fault ef{SIM_FAULT_ERASE, 2, 8, 0, 0x4, 0, 0, 0};
    ASSERT_EQ(sim_nand_fault_add(n, &ef, nullptr), NO_ERROR);
    EXPECT_EQ(sim_nand_erase(n, 2, 8, 0xF, 0, &st), ERROR_MEDIA_ERROR);
    EXPECT_EQ(st.failed_planes, 0x4);
    sim_block_info bi;
    ASSERT_EQ(sim_nand_block_info(n, 2, 2, 8, &bi), NO_ERROR);
    EXPECT_TRUE(bi.grown_bad);
    EXPECT_EQ(bi.erase_count, 0u);
    ASSERT_EQ(sim_nand_block_info(n, 2, 3, 8, &bi), NO_ERROR);
    EXPECT_FALSE(bi.grown_bad);
    EXPECT_EQ(bi.erase_count, 1u);
    sim_nand_fault_clear(n);
    EXPECT_EQ(sim_nand_erase(n, 2, 8, 0x4, 0, &st), ERROR_MEDIA_ERROR);   // stays bad
    // A program into the block grown bad fails on its plane and leaves the
    // page there unreadable, not erased.
    ASSERT_EQ(sim_nand_erase(n, 2, 9, 0xF, 0, &st), NO_ERROR);
    ASSERT_EQ(sim_nand_mark_grown_bad(n, 2, 1, 9), NO_ERROR);
    EXPECT_EQ(program(d.d, 2, 9, 0, data, 0, 0, &st), ERROR_MEDIA_ERROR);
    EXPECT_EQ(st.failed_planes, 0x2);
    read_page(d.d, 2, 9, 0, &st);
    EXPECT_EQ(st.failed_planes, 0x2);
    EXPECT_EQ(st.erased_planes, 0);
    sim_fault bogus{static_cast<sim_fault_kind>(7), 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sim_nand_fault_add(n, &bogus, nullptr), ERROR_INVALID_PARAM);
}

TEST(SimFaults, DriveThatDisappears) {
    drive_ptr d{open_mem()};
    const auto data = pattern(die_page_bytes(d.d), 41);
    ASSERT_EQ(program(d.d, 0, 2, 0, data), NO_ERROR);
    sim_drive_set_gone(d.d, QLM_TRUE);
    EXPECT_TRUE(sim_drive_gone(d.d));
    sim_nand_status st;
    qlmError e;
    auto back = read_page(d.d, 0, 2, 0, &st, 0, &e);
    EXPECT_EQ(e, ERROR_DEVICE_GONE);
    EXPECT_EQ(back, std::vector<xt_u8>(back.size(), 0xFF));
    EXPECT_EQ(program(d.d, 0, 2, 1, data), ERROR_DEVICE_GONE);
    EXPECT_EQ(sim_nand_erase(sim_drive_nand(d.d), 0, 2, 0xF, 0, &st), ERROR_DEVICE_GONE);
    xt_u32 w = 0;
    EXPECT_EQ(sim_nor_read(sim_drive_nor(d.d), 0, 4, &w), ERROR_DEVICE_GONE);
    EXPECT_EQ(w, 0xFFFFFFFFu);
    EXPECT_EQ(sim_reg_read(sim_drive_regs(d.d), SIM_REG_FEATURES), 0xFFFFFFFFu);
    sim_life_record life;
    EXPECT_EQ(sim_drive_life_read(d.d, &life), ERROR_DEVICE_GONE);
    sim_drive_set_gone(d.d, QLM_FALSE);
    EXPECT_EQ(read_page(d.d, 0, 2, 0, &st), data);
}

// ---- timing model -----------------------------------------------------------------------------

TEST(SimTiming, OperationsQueuePerDieOnAnInjectedClock) {
    drive_ptr d{open_mem()};
    sim_nand *n = sim_drive_nand(d.d);
    xt_u64 now = 1000;
    auto clock = [](void *ctx) { return *static_cast<xt_u64 *>(ctx); };
    const sim_nand_timing t{50, 1500, 300, 4000};
    sim_nand_set_timing(n, &t, clock, &now);
    const auto data = pattern(die_page_bytes(d.d), 51);
    sim_nand_status st;
    ASSERT_EQ(program(d.d, 0, 2, 0, data, 0, 0, &st), NO_ERROR);
    EXPECT_EQ(st.done_us, 2500u);
    ASSERT_EQ(program(d.d, 0, 2, 1, data, 0, 0, &st), NO_ERROR);
    EXPECT_EQ(st.done_us, 4000u);   // waits for the die
    ASSERT_EQ(program(d.d, 1, 2, 0, data, 0, 0, &st), NO_ERROR);
    EXPECT_EQ(st.done_us, 2500u);   // another die is free
    now = 10000;
    read_page(d.d, 0, 2, 0, &st);
    EXPECT_EQ(st.done_us, 10050u);
    ASSERT_EQ(sim_nand_erase(n, 0, 3, 0xF, 0, &st), NO_ERROR);
    EXPECT_EQ(st.done_us, 14050u);
    ASSERT_EQ(program(d.d, 0, 3, 0, data, 0, 1, &st), NO_ERROR);
    EXPECT_EQ(st.done_us, 14350u);
    sim_nand_set_timing(n, nullptr, nullptr, nullptr);
    read_page(d.d, 0, 2, 0, &st);
    EXPECT_EQ(st.done_us, 0u);
}

// A type-5 card works the same way: its die has four physical planes.
TEST(SimCard, TypeFiveCardStoresAndReadsDiePages) {
    drive_ptr d{open_mem(SIM_CARD_T5_SMALL)};
    ASSERT_NE(d.d, nullptr);
    const sim_geometry *g = sim_drive_geometry(d.d);
    EXPECT_EQ(g->num_dies, 64u);
    EXPECT_EQ(g->num_planes, 4u);
    const auto data = pattern(die_page_bytes(d.d), 61);
    ASSERT_EQ(program(d.d, 63, 63, 63, data), NO_ERROR);
    sim_nand_status st;
    EXPECT_EQ(read_page(d.d, 63, 63, 63, &st), data);
}

}  // namespace
