// The stored copy of the system tables: the compact and full forms of the
// super-block table, the places of the two areas, and the checks a copy read
// from media must pass before it is loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"
#include "simdrive/sim_card.h"

namespace {

// A sound copy in its page unit: master record, then the table's image.
std::vector<xt_u8> sound_copy(xt_u8 nand_type, mim_mem_id_psafe_t *table = nullptr)
{
    std::vector<xt_u8> u(16 * 4096, 0);
    auto *t = new mim_mem_id_psafe_t();
    std::memset(t, 0, sizeof(*t));
    t->id = MIM_G_MEM_ID;
    t->total_user_mem_id = 62;
    t->user_mem_id_size = 0x10000;
    t->fmap_size = 1;
    for (xt_u32 i = 0; i < MIM_MAX_MEM_ID; i++) t->param[i].open_sequence_number = i + 1;
    t->open_mid_size = 0x1234;
    t->total_bytes_used = 77;
    master_map_t m{};
    m.id = MASTER_MEM_ID_NEW;
    m.version = 0xFFFFFFFE;
    m.state = FM_FLUSH_MASTER_GSD_STATE;
    m.lba_per_drive = 20480;
    std::memcpy(u.data(), &m, sizeof(m));
    copy_master_table(nand_type, u.data() + 128, t, 0);
    if (table) *table = *t;
    delete t;
    return u;
}

}  // namespace

// The compact form keeps blocks 0 to 1,501 and the table's tail: a loaded
// compact copy has the later blocks' records zero and takes open_mid_size
// from its second place; the full form (NAND type 1) keeps everything.
TEST(MasterTable, CompactFormDropsLaterBlocksAndKeepsTheTail)
{
    auto *in = new mim_mem_id_psafe_t(), *out = new mim_mem_id_psafe_t();
    const std::vector<xt_u8> u = sound_copy(0, in);
    EXPECT_EQ(u[128 + MT_COMPACT_OPEN_MID_OFF], 0x34);
    master_map_t m{};
    char why[128] = "";
    ASSERT_TRUE(mt_parse_copy(u.data(), u.size(), 0, &m, out, why, sizeof why)) << why;
    EXPECT_EQ(m.version, 0xFFFFFFFEu);
    EXPECT_EQ(m.state, (xt_u32)FM_FLUSH_MASTER_GSD_STATE);
    EXPECT_EQ(out->param[1501].open_sequence_number, 1502u);
    EXPECT_EQ(out->param[1502].open_sequence_number, 0u);
    EXPECT_EQ(out->param[3001].open_sequence_number, 0u);
    EXPECT_EQ(out->open_mid_size, 0x1234u);
    EXPECT_EQ(out->total_bytes_used, 77u);
    EXPECT_EQ(out->total_user_mem_id, 62u);

    const std::vector<xt_u8> full = sound_copy(1, in);
    ASSERT_TRUE(mt_parse_copy(full.data(), full.size(), 1, &m, out, why, sizeof why)) << why;
    EXPECT_EQ(out->param[3001].open_sequence_number, 3002u);
    EXPECT_EQ(std::memcmp(in, out, sizeof(*in)), 0);
    delete in;
    delete out;
}

// A copy that must not be loaded is refused with the reason.
TEST(MasterTable, DamagedCopiesAreRefusedWithTheReason)
{
    struct damage {
        const char *what;
        size_t off;
        xt_u32 value;
        const char *reason;
    };
    const size_t tbl = 128;
    const damage cases[] = {
        {"no master id", 0, 0x12345678, "no master id"},
        {"table id", tbl + offsetof(mim_mem_id_psafe_t, id), 0, "super-block table id"},
        {"no user blocks", tbl + MT_COMPACT_HEAD_BYTES + (offsetof(mim_mem_id_psafe_t, total_user_mem_id) - MT_FULL_TAIL_OFF), 0,
         "user super blocks 0"},
        {"too many user blocks", tbl + MT_COMPACT_HEAD_BYTES + (offsetof(mim_mem_id_psafe_t, total_user_mem_id) - MT_FULL_TAIL_OFF),
         5000, "user super blocks 5000"},
        {"block size 0", tbl + MT_COMPACT_HEAD_BYTES + (offsetof(mim_mem_id_psafe_t, user_mem_id_size) - MT_FULL_TAIL_OFF), 0,
         "user super-block size 0"},
        {"map kind", tbl + offsetof(mim_mem_id_psafe_t, fmap_size), 3, "map kind 3"},
        {"start-up state", offsetof(master_map_t, state), 52, "start-up state 52"},
        {"block state", tbl + offsetof(mim_mem_id_psafe_t, param) + 7 * sizeof(mim_param_t) + 12, 0x1Fu << 8, "super block 7"},
        {"open queue count", tbl + offsetof(mim_mem_id_psafe_t, open_fifo) + offsetof(FIFO, m_cnt), 9, "open queue 0"},
    };
    for (const damage &c : cases) {
        std::vector<xt_u8> u = sound_copy(0);
        std::memcpy(u.data() + c.off, &c.value, sizeof(c.value));
        char why[128] = "";
        master_map_t m{};
        EXPECT_FALSE(mt_parse_copy(u.data(), u.size(), 0, &m, nullptr, why, sizeof why)) << c.what;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    char why[128] = "";
    const std::vector<xt_u8> u = sound_copy(0);
    EXPECT_FALSE(mt_parse_copy(u.data(), 100, 0, nullptr, nullptr, why, sizeof why));
    EXPECT_NE(std::string(why).find("shorter"), std::string::npos) << why;
}

// Where the two areas lie, by NAND type and capacity.
TEST(MasterTable, AreaBasesFollowTypeAndCapacity)
{
    struct row {
        xt_u8 type;
        xt_u32 gb;
        bool placed;
        xt_u64 a0, a1;
    };
    const row rows[] = {
        {0, 1600, true, 512, 768},   {0, 6400, true, 1024, 1280}, {1, 3200, true, 1024, 1536},
        {2, 1920, true, 128, 384},   {2, 3840, true, 512, 768},   {2, 7680, true, 1024, 1280},
        {3, 8000, true, 512, 768},   {3, 15400, true, 1024, 1280}, {5, 8000, true, 256, 384},
        {5, 12800, false, 0, 0},     {4, 1600, false, 0, 0},
    };
    for (const row &r : rows) {
        xt_u64 b[2] = {0, 0};
        EXPECT_EQ(mt_area_bases(r.type, r.gb, b), r.placed) << (int)r.type << " " << r.gb;
        if (r.placed) {
            EXPECT_EQ(b[0], r.a0) << (int)r.type << " " << r.gb;
            EXPECT_EQ(b[1], r.a1) << (int)r.type << " " << r.gb;
        }
    }
}

// The areas are placed at their bases on the simulated type-5 card; a
// type-5 card whose remap-die bit falls inside them cannot keep the tables
// and refuses to start, saying why, rather than coming up as a new drive
// at every start.
TEST(MasterTable, AType5CardKeepsItsAreasOrRefusesToStart)
{
    qlm_os_console_capture(true);
    for (bool remap_in_areas : {false, true}) {
        SCOPED_TRACE(remap_in_areas ? "remap-die bit at 8" : "t5-small");
        (void)qlm_os_console_take();
        blk_ftl_rig rig;
        ASSERT_EQ(sim_card_descriptor(SIM_CARD_T5_SMALL, &rig.d.card_info), NO_ERROR);
        if (remap_in_areas) rig.d.card_info.sw_off_remap_die = 8;
        auto table = std::make_unique<mim_mem_id_t>();
        rig.d.gpmem_id = table.get();
        const qlmError rc = fm_init_system_mem_id(&rig.d);
        const std::string log = qlm_os_console_take();
        if (!remap_in_areas) {
            EXPECT_EQ(rc, NO_ERROR);
            EXPECT_EQ(table->param_nps[0].mstr_mem_id, 256u);
            EXPECT_EQ(table->param_nps[1].mstr_mem_id, 384u);
            EXPECT_EQ(qlm_drive_frozen(&rig.d), 0);
        } else {
            EXPECT_EQ(rc, ERROR_ASSERT);
            EXPECT_NE(log.find("the master-table areas 100 and 180 are not free on this card, the drive does not start"),
                      std::string::npos)
                << log;
            EXPECT_NE(qlm_drive_frozen(&rig.d), 0);
        }
        rig.d.gpmem_id = nullptr;
    }
    qlm_os_console_capture(false);
}
