// Checkpoint image: the stored layout (an image assembled byte by byte from
// the format's numbers must load), snapshot and load round trip, the header
// CRC, the version word and the load's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bbd.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "feature.h"
#include "free.h"
#include "ftl_fixture.h"
#include "layout_fixture.h"
#include "scheduler.h"

namespace {

// Checks the checkpoint image from two sides: images assembled from literal offsets must load into
// the block manager's tables, and a snapshot of those tables must come back through the same load.
// A test calls make() to build a controller, its tables and the image buffers, fills a flat byte
// vector, copies it into the buffers with to_image() and runs cp_load(), then reads the result
// through bm(), pmp and sch. The snapshot tests go the other way, from the tables through
// cp_snapshot() to from_image(). Other cases damage single fields to find what the load refuses
// and whether the tables stay untouched.
constexpr xt_u8 DEV = 13;
constexpr xt_u32 MiB = 1024 * 1024;

// The format has four-byte fields at offsets that are not multiples of four, such as the version
// id at 13922 in the block manager slice, so values go through memcpy instead of a cast pointer.
// They are stored in host byte order.
void put16(std::vector<xt_u8> &img, size_t off, xt_u16 v) { memcpy(&img[off], &v, 2); }
void put32(std::vector<xt_u8> &img, size_t off, xt_u32 v) { memcpy(&img[off], &v, 4); }
xt_u32 get32(const std::vector<xt_u8> &img, size_t off)
{
    xt_u32 v;
    memcpy(&v, &img[off], 4);
    return v;
}

// The tests call make() themselves because the NAND type and the image size vary from test to
// test. The layout test never calls it, so the teardown must cope with a fixture that holds
// nothing.
class Checkpoint : public ::testing::Test {
protected:
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override
    {
        // The image buffers are released first, while the controller that pmp points to still
        // exists; the tables and the controller follow.
        if (pmp) cp_writer_ctx_free(pmp.get());
        drv.reset();
        if (g_rvn_ctrl[DEV]) free_bare_controller(DEV);
        qlm_os_console_capture(false);
    }
    void make(xt_u8 nand_type = 0, xt_u32 image = MiB)
    {
        ccp = bare_controller(DEV, nand_type);
        // The tables on the type-0 test geometry; the image format follows
        // this controller's NAND type.
        qlm_board_nand_type cf = layout_test::type0();
        // The tables are built before the NAND type is changed, so their dimensions stay those of
        // type 0 and just the stored format varies.
        drv = std::make_unique<layout_test::drive>(cf);
        cf.nand_type = nand_type;
        ccp->cf = cf;
        ccp->blk_ctrl = drv->b();
        ccp->scheduler = &sch;
        ccp->sw_cfg.boot_page_size = image;
        ccp->sw_cfg.boot_page_num = 2;
        ccp->sw_cfg.boot_page_die_num = 2;
        ccp->sw_cfg.die_mask = 3;
        pmp.reset(new pf_protection_mgr());
        pmp->ccp = ccp;
        // This is the running id that the stored one is compared with: a stored 0 becomes 4, a
        // stored 3 stays 3 and a stored 5 is refused.
        pmp->version_id = 4;
        ccp->pfp_mgr = pmp.get();
        ASSERT_EQ(cp_writer_ctx_init(pmp.get(), 1), 1u);
        // Queues and the active-block list as a format leaves them.
        init_free_system(drv->b());
        // The count is part of the stored slice and the load refuses one above num_blk, so it has
        // to match the geometry before a snapshot is taken.
        bm()->numOfSuperBlock = cf.num_blk;
    }
    BLOCK_MANAGER *bm() { return &drv->b()->block_manager; }
    xt_u32 nb() { return ccp->cf.num_blk; }
    xt_u32 ne() { return drv->g()->num_blk_entrity; }
    // Computed from the controller's current configuration, so make() has to run first.
    cp_image_layout layout()
    {
        cp_image_layout l;
        cp_layout_of(&l, ccp->cf.nand_type, nb(), ne());
        return l;
    }
    // The last argument of bp_mem_cpy gives the direction: 1 writes into the image, 0 reads from
    // it. The const cast is needed because both directions share one pointer parameter.
    void to_image(const std::vector<xt_u8> &img) { bp_mem_cpy(pmp.get(), (void *)img.data(), 0, (xt_u32)img.size(), 1); }
    // Copies the whole boot page and not just the valid part, since the header CRC sits in its
    // last four bytes.
    std::vector<xt_u8> from_image()
    {
        std::vector<xt_u8> img(ccp->sw_cfg.boot_page_size);
        bp_mem_cpy(pmp.get(), img.data(), 0, (xt_u32)img.size(), 0);
        return img;
    }
    // The block manager's queues as a format leaves them: the rings empty
    // with their sizes, every active-block slot in the pending queue.
    void put_empty_queues(std::vector<xt_u8> &img, size_t slice)
    {
        const xt_u32 f = ccp->cf.free_block_fifo_size;
        // Eight 24-byte ring headers come first, with the ring size at byte 12. Their entries fill
        // the space up to the next ring: 8 * 24 + 8 * 16 * 4 = 704.
        for (xt_u32 i = 0; i < 8; i++) put32(img, slice + i * 24 + 12, 16);   // open blocks
        // Each pair is a ring's offset and its size. A ring takes a 24-byte header and four bytes
        // per entry, so 5080 + 24 + 2 * 4 = 5112. The spacing also fixes the FIFO size these
        // offsets fit: 1936 - 1832 = 24 + 20 * 4, that is 20 entries.
        const std::pair<size_t, xt_u32> rings[] = {{704, f + 256}, {1832, f}, {1936, 256}, {2984, 256},
                                                   {4032, 256}, {5080, 2}, {5112, f}};
        for (const auto &[at, size] : rings) put32(img, slice + at + 12, size);
        const size_t list = slice + 5216;
        // The 30 slots of 200 bytes take 6000 bytes, and their links follow at four bytes each.
        // Slot i links to i + 1 and slot 29 ends the chain with 0xFFFF.
        for (xt_u16 i = 0; i < 30; i++) put16(img, list + 6000 + i * 4, i + 1 < 30 ? i + 1 : 0xFFFF);
        // The queue records start after the links, at 6000 + 30 * 4 = 6120: head, tail and count.
        // Queue 7 owns the whole chain, 0 to 29 with 30 slots, while the other seven have 0xFFFF
        // at both ends and a count of 0.
        for (xt_u32 q = 0; q < 8; q++) {
            put16(img, list + 6120 + q * 8, q == 7 ? 0 : 0xFFFF);
            put16(img, list + 6120 + q * 8 + 2, q == 7 ? 29 : 0xFFFF);
            put16(img, list + 6120 + q * 8 + 4, q == 7 ? 30 : 0);
        }
        put16(img, list + 6184 + 16, 7);    // queues
        put16(img, list + 6184 + 18, 30);   // slots
    }

    // An image written by an earlier build, laid out from the format's own
    // numbers: header, tables, marker and the CRC of the header.
    std::vector<xt_u8> handmade(xt_u32 cp_version, xt_u32 sw_version, xt_u32 power_safe, xt_u32 version_id)
    {
        // The zero fill matters: the header bytes and table entries not set below are part of the
        // image and are read as zero.
        std::vector<xt_u8> img(ccp->sw_cfg.boot_page_size, 0);
        memcpy(&img[0], "#Quill*", 7);
        put32(img, 16, 123);
        put32(img, 20, cp_version);
        put32(img, 24, sw_version);
        size_t off = 40;
        const size_t sb = off;                            // superblock table
        // A superblock record is 112 bytes, so this field lies at 40 + 3 * 112 + 52 = 428.
        put32(img, sb + 3 * 112 + 52, 0xABCD);            // seq_id of superblock 3
        put16(img, sb + 3 * 112 + 56, 77);                // hotCount
        img[sb + 3 * 112 + 92] = BS_SEALED_BLOCK;         // status
        off += nb() * 112;
        img[off + 768 + 2] = 0x5A;                        // die 1, entry 0, bad_bitmap
        off += ne() * 768;
        // Hash entries are five bytes long with the crc last; 65,536 of them make the 327,680
        // bytes skipped next.
        img[off + 5 * 10 + 4] = 0x3C;                     // hash entry 10, crc byte
        off += 327680;
        img[off + 2 * ne() + 1] = 0x21;                   // bad planes of superblock 2, die 1
        off += nb() * ne();
        const bool t0 = ccp->cf.nand_type == 0;
        // Type 0 stores the full four-byte read count. The other types keep one byte in units of
        // 65,536, so the 9 written below stands for 589,824 reads.
        if (t0) {
            put32(img, off + (4 * ne() + 3) * 4, 123456);   // read count of superblock 4, die 3
            off += nb() * ne() * 4;
        } else {
            img[off + 4 * ne() + 3] = 9;                    // read count / 65,536
            off += nb() * ne();
        }
        put16(img, off + 2, 11);                          // bad tail of die 1
        off += ne() * 2;
        put16(img, off + 2, 22);                          // donor tail of die 1
        off += ne() * 2;
        // An identity map, each superblock standing for itself, which keeps every entry below nb()
        // as the load requires. Type 0 has one such row per die position, the other types a single
        // row.
        for (xt_u32 c = 0; c < (t0 ? ne() : 1); c++)
            for (xt_u32 s = 0; s < nb(); s++) put16(img, off + (c * nb() + s) * 2, (xt_u16)s);
        off += (t0 ? ne() : 1) * nb() * 2;
        // The list has one row per 32 die positions, two rows for 64. An entry must be below ne(),
        // which 31 is.
        put16(img, off + 5 * 2, 31);                      // parity remap of superblock 5
        off += nb() * (ne() / 32) * 2;
        const size_t slice = off;
        put_empty_queues(img, slice);
        put32(img, slice + 13096, power_safe);
        put32(img, slice + 13428, nb());                  // numOfSuperBlock
        put32(img, slice + 13922, version_id);
        put16(img, slice + 13928, 5);                     // gsd_cnt
        // Takes the mode the controller has at this moment, so a test that wants a mismatch
        // changes the parameter after building the image.
        put32(img, slice + 13728, ccp->param.multi_stream_mode);
        off += 16858;
        // Six characters and the terminating zero, seven bytes in all; the header's magic fills
        // its seven bytes without one.
        memcpy(&img[off], "@Mere!", 7);
        // The CRC covers the 40 header bytes alone and is stored at the very end of the boot page,
        // whatever the length of the tables. Tests can therefore alter a table without renewing
        // it.
        const xt_u32 crc = crc_32bit(img.data(), 40);
        put32(img, img.size() - 4, crc);
        return img;
    }

    // The controller belongs to slot DEV and is released through free_bare_controller(); the two
    // smart pointers below own what it points to.
    rvn_controller *ccp = nullptr;
    rvn_scheduler sch{};
    std::unique_ptr<layout_test::drive> drv;
    std::unique_ptr<pf_protection_mgr> pmp;
};

TEST_F(Checkpoint, LayoutFollowsTheNandType)
{
    struct {
        xt_u8 type;
        xt_u32 nb, ne;
        xt_u32 rdcnt, remap, parity, valid;
    } cases[] = {
        // type 0: four-byte read counts, one remap row per die position
        {0, 64, 64, 64 * 64 * 4, 64 * 64 * 2, 64 * 2 * 2, 0},
        // other types: one byte per read count, the remap row once
        {1, 64, 64, 64 * 64, 64 * 2, 64 * 2 * 2, 0},
        // fewer than 32 die positions: no parity remap list
        {3, 100, 16, 100 * 16, 100 * 2, 0, 0},
    };
    // The parity size is nb * (ne / 32) * 2 in integer division, so 64 positions give two rows and
    // 16 give none.
    for (auto &c : cases) {
        cp_image_layout l;
        cp_layout_of(&l, c.type, c.nb, c.ne);
        SCOPED_TRACE(c.type);
        EXPECT_EQ(l.off[CP_T_SBLOCK], 40u);
        EXPECT_EQ(l.off[CP_T_RESERVE], 40 + c.nb * 112);
        EXPECT_EQ(l.off[CP_T_HASH], 40 + c.nb * 112 + c.ne * 768);
        EXPECT_EQ(l.size[CP_T_RDCNT], c.rdcnt);
        EXPECT_EQ(l.size[CP_T_REMAP], c.remap);
        EXPECT_EQ(l.size[CP_T_PARITY_REMAP], c.parity);
        EXPECT_EQ(l.size[CP_T_BM_SLICE], 16858u);
        EXPECT_EQ(l.off[CP_T_MARKER] + 7, l.valid_size);
        // The 40-byte header plus the table sizes must add up to the valid size exactly, which
        // leaves no room for padding between tables.
        xt_u32 sum = 40;
        for (int t = 0; t < CP_T_COUNT; t++) sum += l.size[t];
        EXPECT_EQ(sum, l.valid_size);
    }
}

TEST_F(Checkpoint, ImageOfAnEarlierBuildLoads)
{
    for (xt_u8 type : {0, 1}) {
        SCOPED_TRACE(type);
        make(type);
        to_image(handmade(41, 0x4604002A, 1, 0));
        // Cleared first, so that the 1 expected below must come from the load.
        sch.card_is_formated = 0;
        EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
        EXPECT_EQ(+bm()->blockTable[3].seq_id, 0xABCDu);
        EXPECT_EQ(+bm()->blockTable[3].hotCount, 77);
        EXPECT_EQ(+bm()->blockTable[3].status, BS_SEALED_BLOCK);
        EXPECT_EQ(+bm()->rsvBlockList[1][0].bad_bitmap, 0x5A);
        EXPECT_EQ(+bm()->hash_blk_table[10].crc, 0x3C);
        EXPECT_EQ(+bm()->fblock[2][1].byte, 0x21);
        if (type == 0) {
            EXPECT_EQ(+bm()->fblock_rdcnt[4][3], 123456u);
        } else {
            EXPECT_EQ(+bm()->fblock_rdcnt_bak[4][3], 9);
            // The stored byte is also expanded into the full counter: 9 * 65,536 = 589,824.
            EXPECT_EQ(+bm()->fblock_rdcnt[4][3], 9u * 65536);
        }
        EXPECT_EQ(+bm()->rsvBad_tail[1], 11);
        EXPECT_EQ(+bm()->rsvDonor_tail[1], 22);
        EXPECT_EQ(+bm()->remapBlockList[0][7], 7);
        EXPECT_EQ(+bm()->remapParityList[0][5], 31);
        EXPECT_EQ(+bm()->gsd_cnt, 6);              // an orderly stop counted
        EXPECT_EQ(+bm()->version_id, 4u);          // stored 0 takes the running id
        EXPECT_EQ(pmp->cp_version, 42u);
        EXPECT_EQ(pmp->cp_struct_ver, 123u);
        EXPECT_EQ(sch.card_is_formated, 1);
        // The next pass builds a new controller in the same slot, so everything from this one is
        // released here, buffers first.
        cp_writer_ctx_free(pmp.get());
        drv.reset();
        free_bare_controller(DEV);
    }
    // The context has already been freed in the loop; with pmp empty the teardown does not free it
    // a second time.
    pmp.reset();
}

TEST_F(Checkpoint, SnapshotAndLoadRoundTrip)
{
    make(0);
    bm()->blockTable[9].seq_id = 0x1234;
    bm()->blockTable[9].append_PBA = 0x123456789ull;
    // Die position 63 and, below, hash entry 65535 are the last ones of their tables, where a size
    // that is too small would show first.
    bm()->fblock[9][63].byte = 0x0F;
    bm()->fblock_rdcnt[9][5] = 0x70000;
    bm()->hash_blk_table[65535].crc = 0x99;
    bm()->wl_blk = 17;
    // The mode goes into the image, and the load can refuse one that differs from the parameter.
    bm()->multistream_mode = ccp->param.multi_stream_mode;
    sch.system_task_state = STS_SHUTDOWN;
    qlm_atomic_set(&sch.device_ready, CSP_READY);
    // The snapshot stores the current number, 6, and moves the counter on to 7. The load sets the
    // counter to the stored number plus one, so it ends at 7 again.
    pmp->cp_version = 6;
    BOOT_PAGE_V123 *hdr = reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage);
    ASSERT_EQ(cp_snapshot(pmp.get(), hdr), NO_ERROR);
    EXPECT_EQ(pmp->cp_version, 7u);

    const std::vector<xt_u8> img = from_image();
    const cp_image_layout l = layout();
    EXPECT_EQ(memcmp(&img[0], "#Quill*\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(get32(img, 16), 123u);
    EXPECT_EQ(get32(img, 20), 6u);
    EXPECT_EQ(get32(img, 24), qlm_driver_version);
    EXPECT_EQ(get32(img, 28) | get32(img, 32) | get32(img, 36), 0u);
    EXPECT_EQ(memcmp(&img[l.off[CP_T_MARKER]], "@Mere!", 7), 0);
    // The gap between the marker and the CRC must be zero, so nothing left in the buffers from
    // earlier use gets written out.
    for (size_t i = l.valid_size; i < img.size() - 4; i++) ASSERT_EQ(img[i], 0) << i;
    EXPECT_EQ(get32(img, img.size() - 4), crc_32bit(img.data(), 40));
    EXPECT_EQ(get32(img, l.off[CP_T_BM_SLICE] + 13096), 1u);   // power-safe: written at stop
    EXPECT_EQ(get32(img, l.off[CP_T_BM_SLICE] + 13380), 17u);  // wl_blk

    // Wipe the tables and load the image back.
    bm()->blockTable[9] = BLOCK_PARAM{};
    // The fields compared below are cleared, so a load that skipped a table could not pass on the
    // old values.
    bm()->fblock[9][63].byte = 0;
    bm()->fblock_rdcnt[9][5] = 0;
    bm()->hash_blk_table[65535].crc = 0;
    bm()->wl_blk = 0;
    EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    EXPECT_EQ(+bm()->blockTable[9].seq_id, 0x1234u);
    EXPECT_EQ(+bm()->blockTable[9].append_PBA, 0x123456789ull);
    EXPECT_EQ(+bm()->fblock[9][63].byte, 0x0F);
    EXPECT_EQ(+bm()->fblock_rdcnt[9][5], 0x70000u);
    EXPECT_EQ(+bm()->hash_blk_table[65535].crc, 0x99);
    EXPECT_EQ(+bm()->wl_blk, 17u);
    EXPECT_EQ(pmp->cp_version, 7u);
}

// The unsafe-shutdown and power-cycle counts the host sets, and the key
// counters a key-SMART restore writes back, are carried by the next image.
TEST_F(Checkpoint, HostSetHealthCountersAreCarriedByTheImage)
{
    make(0);
    sch.system_task_state = STS_SHUTDOWN;
    qlm_atomic_set(&sch.device_ready, CSP_READY);
    ASSERT_EQ(set_unsafe_shutdown(DEV, 7), 0u);
    // The host gives 12 power cycles of which 7 were unsafe; the image is expected to carry the
    // difference, 12 - 7 = 5, as the orderly count.
    ASSERT_EQ(set_ps_cnt(DEV, 12, 7), 0u);
    bm()->raid_recover_total_cnt = 31;
    BOOT_PAGE_V123 *hdr = reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage);
    ASSERT_EQ(cp_snapshot(pmp.get(), hdr), NO_ERROR);
    const std::vector<xt_u8> img = from_image();
    const size_t slice = layout().off[CP_T_BM_SLICE];
    EXPECT_EQ(get32(img, slice + BM_CP_OFF(power_fail_count)), 7u);
    EXPECT_EQ(get32(img, slice + BM_CP_OFF(power_save_count)), 5u);
    EXPECT_EQ(get32(img, slice + BM_CP_OFF(raid_recover_total_cnt)), 31u);

    // Zeroed so that the values read back can only come from the image.
    bm()->power_fail_count = bm()->power_save_count = bm()->raid_recover_total_cnt = 0;
    ASSERT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    // An orderly stop: the load may count one more power cycle, never an
    // unsafe shutdown.
    EXPECT_EQ(bm()->power_fail_count, 7u);
    EXPECT_GE(bm()->power_save_count, 5u);
    EXPECT_EQ(bm()->raid_recover_total_cnt, 31u);
}

TEST_F(Checkpoint, SnapshotIsPowerSafeOnlyFromTheStopOn)
{
    // Both conditions have to hold: a stop in progress and a device that is ready. A failed or
    // frozen device leaves the mark at 0 even during the stop.
    struct {
        xt_u8 state;
        xt_u32 ready;
        xt_u32 power_safe;
    } cases[] = {
        {STS_RUN, CSP_READY, 0},
        {STS_SHUTDOWN, CSP_READY, 1},
        {STS_SHUTDOWN_END, CSP_READY, 1},
        {STS_SHUTDOWN, CSP_FAILURE, 0},
        {STS_SHUTDOWN, CSP_FREEZE, 0},
    };
    make(1);
    for (auto &c : cases) {
        sch.system_task_state = c.state;
        qlm_atomic_set(&sch.device_ready, (xt_32)c.ready);
        ASSERT_EQ(cp_snapshot(pmp.get(), reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage)), NO_ERROR);
        EXPECT_EQ(+bm()->power_safe, c.power_safe) << (int)c.state;
    }
}

TEST_F(Checkpoint, HeaderCrcCoversTheHeaderOnly)
{
    make(0);
    const std::vector<xt_u8> good = handmade(3, 0x4604002A, 0, 0);
    // One bit is flipped in the magic, the structure version, the checkpoint number and byte 39,
    // the last one the CRC covers.
    for (size_t byte : {0u, 16u, 22u, 39u}) {
        std::vector<xt_u8> img = good;
        img[byte] ^= 0x01;
        to_image(img);
        bm()->blockTable[3].seq_id = 0;
        EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_CRC32_MISMATCH) << byte;
        EXPECT_EQ(+bm()->blockTable[3].seq_id, 0u) << "nothing loaded";
    }
    // A damaged table under an intact header is not caught by the CRC.
    std::vector<xt_u8> img = good;
    // Flipping the low byte turns 0xABCD into 0xAB32, and that altered value is what the load
    // hands over.
    img[40 + 3 * 112 + 52] ^= 0xFF;
    to_image(img);
    EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    EXPECT_EQ(+bm()->blockTable[3].seq_id, 0xAB32u);
}

// Tables that do not hold behind a sound header are refused before anything
// is taken from them, with the reason in the log: counts, cursors and
// indexes out of range, and whole records of all ones.
TEST_F(Checkpoint, TablesThatDoNotHoldAreRefused)
{
    make(0);
    const std::vector<xt_u8> good = handmade(3, 0x4604002A, 0, 0);
    const cp_image_layout l = layout();
    const size_t sb = l.off[CP_T_SBLOCK], bm_at = l.off[CP_T_BM_SLICE];
    const size_t recycle = bm_at + 704, list = bm_at + 5216;
    auto ones = [](std::vector<xt_u8> &img, size_t at, size_t n) { memset(&img[at], 0xFF, n); };
    // Many cases use the first value past a limit: a ring size of 17 where 16 is stored, a remap
    // entry equal to nb(), a superblock count of nb() + 1. The loop case links slot 5 back to 3,
    // so the walk goes 3, 4, 5, 3 and never reaches the tail at 29.
    struct Case {
        const char *why;
        std::function<void(std::vector<xt_u8> &)> damage;
    } cases[] = {
        {"superblock status out of range", [&](auto &img) { img[sb + 7 * 112 + 92] = 23; }},
        {"superblock status out of range", [&](auto &img) { ones(img, sb, l.size[CP_T_SBLOCK]); }},
        {"superblock channel map out of range", [&](auto &img) { img[sb + 2 * 112 + 60 + 4] = 16; }},
        {"reserve list tail out of range", [&](auto &img) { put16(img, l.off[CP_T_BAD_TAIL] + 6, 257); }},
        {"donor list tail out of range", [&](auto &img) { put16(img, l.off[CP_T_DONOR_TAIL], 0xFFFF); }},
        {"remap entry out of range", [&](auto &img) { put16(img, l.off[CP_T_REMAP] + 10, (xt_u16)nb()); }},
        {"parity remap entry out of range", [&](auto &img) { put16(img, l.off[CP_T_PARITY_REMAP], (xt_u16)ne()); }},
        {"open block queue out of range", [&](auto &img) { put32(img, bm_at + 3 * 24 + 12, 17); }},
        {"recycle queue out of range", [&](auto &img) { ones(img, recycle, 16); }},
        {"recycle queue out of range", [&](auto &img) { put32(img, recycle, 260); }},       // cursor
        {"recycle queue out of range", [&](auto &img) { put32(img, recycle + 8, 3); }},     // count without entries
        {"recycle queue out of range",
         [&](auto &img) {   // an entry naming no superblock
             // Cursor and count agree on one entry, so the ring itself holds and the entry's
             // value, nb(), is the sole reason to refuse it.
             put32(img, recycle + 4, 1);
             put32(img, recycle + 8, 1);
             put32(img, bm_at + 728, nb());
         }},
        {"slow recycle queue out of range", [&](auto &img) { put32(img, bm_at + 4032 + 12, 0); }},
        {"wear-levelling queue out of range", [&](auto &img) { put32(img, bm_at + 5080 + 12, 3); }},
        {"hot mid queue out of range", [&](auto &img) { put32(img, bm_at + 5112 + 12, 21); }},
        {"active block list out of range", [&](auto &img) { ones(img, list + 6120, 64); }},
        {"active block list out of range", [&](auto &img) { ones(img, list, 6208); }},
        {"active block list out of range", [&](auto &img) { put16(img, list + 6000 + 5 * 4, 3); }},   // a loop
        {"active block list out of range", [&](auto &img) { put16(img, list + 3 * 200 + 136, (xt_u16)nb()); }},
        {"superblock count out of range", [&](auto &img) { put32(img, bm_at + 13428, nb() + 1); }},
        {"superblock count out of range", [&](auto &img) { put32(img, bm_at + 13432, nb() + 1); }},
        // Every plane of a free superblock bad: one that is not retired has
        // no more bad planes than the retirement allows.
        {"bad planes of a superblock in use out of range",
         [&](auto &img) { ones(img, l.off[CP_T_BADPLANE] + 5 * ne(), ne()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<xt_u8> img = good;
        c.damage(img);
        to_image(img);
        bm()->blockTable[3].seq_id = 0;
        // Drains the log, so the reason found below belongs to this load and not to the previous
        // case.
        qlm_os_console_take();
        EXPECT_EQ(cp_load(pmp.get()), CP_LOAD_TABLES_DAMAGED);
        EXPECT_EQ(+bm()->blockTable[3].seq_id, 0u) << "nothing taken";
        EXPECT_TRUE(contains(qlm_os_console_take(), std::string("refused: ") + c.why));
    }
    // A retired superblock keeps the bad planes it was retired for.
    std::vector<xt_u8> retired = good;
    // The same damage as in the last case above, but the status now says the superblock is
    // retired, which makes a full set of bad planes legitimate.
    ones(retired, l.off[CP_T_BADPLANE] + 5 * ne(), ne());
    retired[sb + 5 * 112 + 92] = BS_GROWN_DEFECT;
    to_image(retired);
    EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    // The refused loads must leave nothing behind that would keep a sound image from loading.
    to_image(good);
    EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    EXPECT_EQ(+bm()->blockTable[3].seq_id, 0xABCDu);
}

TEST_F(Checkpoint, LoadRules)
{
    const xt_u32 three_part = 0x4604002A;            // 2.3.1, revision 42
    // All rows store checkpoint number 7. A load continues with 7 + 1 = 8, and two skipped copies
    // add their number to that, giving 10. The multi-stream rows bracket the limit: revision
    // 38,712 may differ from the parameter, 38,713 may not.
    struct {
        const char *what;
        xt_u32 sw;
        xt_u32 stored_id;
        xt_u32 multi_param, multi_stored;
        xt_u8 mfb_step;
        xt_u32 error_copy;
        xt_u32 result;
        xt_u32 next_cp;   // 0: not checked
        xt_u32 id_after;  // version_id after a load, 0: not checked
    } cases[] = {
        {"stored id 0 takes the running id", three_part, 0, 0, 0, 0, 0, BT_LOAD_DONE, 8, 4},
        {"stored 3 stays 3 under running 4", three_part, 3, 0, 0, 0, 0, BT_LOAD_DONE, 8, 3},
        {"stored id newer than the running one", three_part, 5, 0, 0, 0, 0, BT_LOAD_VERSION_INCOMPATIBLE, 0, 0},
        {"multi-stream change, old three-part word", 0x46040000u | 38712, 0, 1, 0, 0, 0, BT_LOAD_DONE, 8, 0},
        {"multi-stream change, revision 38,713", 0x46040000u | 38713, 0, 1, 0, 0, 0,
         BT_LOAD_MULTISTREAM_MISMATCH, 0, 0},
        {"multi-stream change, four-part word", 0x60000001u, 0, 1, 0, 0, 0, BT_LOAD_MULTISTREAM_MISMATCH, 0, 0},
        {"two skipped copies", three_part, 0, 0, 0, 0, 2, BT_LOAD_DONE, 10, 0},
        {"clean start", three_part, 0, 0, 0, 1, 0, BT_LOAD_VERSION_MISMATCH, 0, 0},
    };
    make(1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // handmade() copies the mode from the parameter, so the parameter holds the stored mode
        // while the image is built and is then switched to the running one.
        ccp->param.multi_stream_mode = c.multi_stored;
        std::vector<xt_u8> img = handmade(7, c.sw, 0, c.stored_id);
        ccp->param.multi_stream_mode = c.multi_param;
        to_image(img);
        pmp->mfb_step = c.mfb_step;
        pmp->cp_error_copy = c.error_copy;
        // A real die number, so that the clean start's reset to CP_NO_ACTIVE_DIE can be seen.
        pmp->cp_active_die = 1;
        EXPECT_EQ(cp_load(pmp.get()), c.result);
        if (c.next_cp) {
            EXPECT_EQ(pmp->cp_version, c.next_cp);
        }
        if (c.id_after) {
            EXPECT_EQ(+bm()->version_id, c.id_after);
        }
        // A clean start returns a mismatch although the tables have been taken over. It also moves
        // the step from 1 to 3 and drops the ring head.
        if (c.mfb_step) {
            EXPECT_EQ(pmp->mfb_step, 3);
            EXPECT_EQ(pmp->cp_active_die, CP_NO_ACTIVE_DIE);
            EXPECT_EQ(sch.card_is_formated, 0);
            EXPECT_EQ(+bm()->blockTable[3].seq_id, 0xABCDu) << "tables loaded";
        }
    }
}

TEST_F(Checkpoint, InvalidCheckpointStartsUnformatted)
{
    make(1);
    std::vector<xt_u8> img = handmade(7, 0x4604002A, 0, 0);
    cp_image_layout l = layout();
    // This word, just after the power-safe one, is the invalid_checkpoint flag. The load consumes
    // it: the card counts as unformatted and the flag in the tables is 0 afterwards.
    put32(img, l.off[CP_T_BM_SLICE] + 13100, 1);
    put32(img, img.size() - 4, crc_32bit(img.data(), 40));
    to_image(img);
    sch.card_is_formated = 1;
    EXPECT_EQ(cp_load(pmp.get()), (xt_u32)BT_LOAD_DONE);
    EXPECT_EQ(sch.card_is_formated, 0);
    EXPECT_EQ(+bm()->invalid_checkpoint, 0u);
}

TEST_F(Checkpoint, ContentThatDoesNotFitIsRefused)
{
    // 128 KiB cannot hold the hash table.
    make(1, 128 * 1024);
    qlm_atomic_set(&ccp->flag_dev_freeze, 1);  // frozen: no assert sequence, only the result
    // The hash table alone needs 327,680 bytes and the image has 131,072; the snapshot must report
    // this and not write past the buffers.
    EXPECT_EQ(cp_snapshot(pmp.get(), reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage)), ERROR_ASSERT);
}

TEST_F(Checkpoint, ImageCopiesCrossChunks)
{
    make(1, 2 * MiB);
    std::vector<xt_u8> data(300 * 1024);
    for (size_t i = 0; i < data.size(); i++) data[i] = (xt_u8)(i * 7 + 1);
    // Five bytes before a chunk boundary: data[0] to data[4] end chunk 0 and data[5] opens chunk
    // 1. The last byte lands at 131,067 + 307,199 = 438,266, which is byte 45,050 of chunk 3, so
    // one copy touches four chunks.
    const xt_u32 at = 128 * 1024 - 5;
    ASSERT_EQ(bp_mem_cpy(pmp.get(), data.data(), at, (xt_u32)data.size(), 1), NO_ERROR);
    EXPECT_EQ(*get_bpage_buff(pmp.get(), at), data[0]);
    EXPECT_EQ(*get_bpage_buff(pmp.get(), 128 * 1024), data[5]);
    EXPECT_EQ(pmp->bpage_arr[3][(at + 300 * 1024 - 1) % (128 * 1024)], data.back());
    std::vector<xt_u8> back(data.size());
    ASSERT_EQ(bp_mem_cpy(pmp.get(), back.data(), at, (xt_u32)back.size(), 0), NO_ERROR);
    EXPECT_EQ(back, data);
    // Starts inside the image but ends four bytes past it; the range is judged by its end, not by
    // its start alone.
    EXPECT_EQ(bp_mem_cpy(pmp.get(), back.data(), 2 * MiB - 4, 8, 0), ERROR_INVALID_PARAM);
}

TEST(SwVersion, Forms)
{
    // A four-part word adds 44,500 to the revision in its low bits, so 0x46020005 gives 44,505,
    // while a three-part word gives its low 16 bits unchanged.
    struct {
        xt_u32 word;
        bool four_part;
        xt_u32 effective;
        xt_u32 gsd;
    } cases[] = {
        {0x46040000, false, 0, 2},                        // 2.3.1, offset 0
        {0x4600FFFF, false, 0xFFFF, 2},
        {0x46020005, true, 44500 + 5, 2},                 // V 35 outside the set
        {0x02000010, false, 16, 2},                       // V 1
        {0x00000010, true, 44500 + 16, 2},                // bits 31-25 zero
        {0x48000000, true, 44500, 2},                     // V 36
        {(3u << 29) | (0u << 25) | (6u << 21) | 7, true, 44507, 0},
        {(3u << 29) | (1u << 25) | (0u << 21), true, 44500, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(sw_version_is_four_part(c.word), c.four_part);
        EXPECT_EQ(sw_version_effective_revision(c.word), c.effective);
        EXPECT_EQ(fast_gsd_check_sw_version(c.word), c.gsd);
    }
    // These two neighbouring values mark an edge of the three-part set: 0x460C still has offset 0,
    // 0x460D already gets 44,500.
    EXPECT_EQ(get_svn_version_offset(0x460C0000), 0u);
    EXPECT_EQ(get_svn_version_offset(0x460D0000), 44500u);
}

}  // namespace

namespace {

// The device totals the checkpoint saves are per-CPU counters: the saved
// figure is the sum of every CPU's copy, and the copies stay intact.
TEST_F(Checkpoint, SavedDeviceTotalsSumEveryCpusCopy)
{
    make();
    ccp->log_write_data_all = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), sizeof(xt_u64)));
    ccp->log_read_data_all = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), sizeof(xt_u64)));
    ASSERT_NE(ccp->log_write_data_all, nullptr);
    ASSERT_NE(ccp->log_read_data_all, nullptr);
    xt_u64 wr = 0, rd = 0;
    // Each CPU's copy gets a different value, so reading one copy several times would give a wrong
    // sum. With two CPUs the totals are 4096 + 8192 = 12,288 and 7 + 8 = 15.
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        *linux_per_cpu_ptr_to_xt_64(ccp->log_write_data_all, (int)c) = 4096 * (c + 1);
        *linux_per_cpu_ptr_to_xt_64(ccp->log_read_data_all, (int)c) = c + 7;
        wr += 4096 * (c + 1);
        rd += c + 7;
    }
    save_log_data(DEV);
    EXPECT_EQ((xt_u64)drv->b()->block_manager.log_write_data_all, wr);
    EXPECT_EQ((xt_u64)drv->b()->block_manager.log_read_data_all, rd);
    // The save must replace the stored total and not add to it, or this second call would double
    // the figure.
    save_log_data(DEV);  // a second save reads the same copies
    EXPECT_EQ((xt_u64)drv->b()->block_manager.log_write_data_all, wr);
    linux_free_percpu(ccp->log_write_data_all);
    linux_free_percpu(ccp->log_read_data_all);
    // The controller outlives this test body until the teardown, so it must not keep pointers to
    // the freed counters.
    ccp->log_write_data_all = ccp->log_read_data_all = nullptr;
}

}  // namespace
