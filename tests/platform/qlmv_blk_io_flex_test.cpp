// Host I/O on a flex map (map unit 4), started the way the driver stand-in
// starts a drive, on both kinds of card: the start gives the map its
// map-page pool and the stop frees it; host writes that split a stored group
// (one LBA or a partial group rewritten), merge it back (the whole group
// rewritten), trims of single LBAs, whole groups and ranges with partial
// groups at their edges, and sub-block writes all read back through the bio
// entry.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "mpage_pool.h"
#include "platform/drive_process.h"

namespace {

constexpr xt_u64 kLbas = 20480;
constexpr xt_u32 kLba = 4096;
constexpr xt_u32 kSpan = 64;   // LBAs the test works on: 16 groups

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// One bio through the entry, waited for (bounded: a bio that never ends
// fails the test instead of hanging it). The bio's data lives here so that
// a bio left behind never writes into the caller's buffer.
struct Bio {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int err = 0;
    std::vector<xt_u8> data;
    static void on_done(void *ctx, int err)
    {
        auto *b = static_cast<Bio *>(ctx);
        std::lock_guard<std::mutex> g(b->m);
        b->done = true;
        b->err = err;
        b->cv.notify_all();
    }
};

class FlexHostIo : public DriveProcess, public ::testing::WithParamInterface<sim_card_model> {
protected:
    // The host's view of the LBAs: what each must read back as.
    std::vector<xt_u8> model_data = std::vector<xt_u8>(kSpan * kLba, 0);

    // Waits for one bio; -ETIMEDOUT when it has not ended in a minute (the
    // bio is then left to the drive).
    int rw(xt_u16 op, xt_u64 sector, xt_u32 bytes, xt_u8 *buf)
    {
        auto *b = new Bio();
        if (buf) b->data.assign(buf, buf + bytes);
        qlmv_blk_submit(hd(), op, sector, bytes, buf ? b->data.data() : nullptr, Bio::on_done, b);
        std::unique_lock<std::mutex> g(b->m);
        if (!b->cv.wait_for(g, std::chrono::seconds(60), [&] { return b->done; })) return -ETIMEDOUT;
        const int err = b->err;
        if (buf && op == QLM_BIO_READ) memcpy(buf, b->data.data(), bytes);
        g.unlock();
        delete b;
        return err;
    }
    // Compressible content that differs per LBA and per write.
    static void fill(xt_u8 *p, xt_u32 bytes, xt_u64 first_lba, xt_u8 gen)
    {
        for (xt_u32 k = 0; k < bytes; k++) p[k] = (xt_u8)(((first_lba + k / kLba) * 13 + gen) ^ (k % 512 / 64));
    }
    void write(xt_u64 lba, xt_u32 n, xt_u8 gen)
    {
        std::vector<xt_u8> b(n * kLba);
        fill(b.data(), (xt_u32)b.size(), lba, gen);
        ASSERT_EQ(rw(QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << "write " << lba << "+" << n;
        memcpy(&model_data[lba * kLba], b.data(), b.size());
    }
    // A write of `bytes` from 512-byte sector `sector` (not whole LBAs).
    void write_sectors(xt_u64 sector, xt_u32 bytes, xt_u8 gen)
    {
        std::vector<xt_u8> b(bytes);
        for (xt_u32 k = 0; k < bytes; k++) b[k] = (xt_u8)(k * 31 + gen);
        ASSERT_EQ(rw(QLM_BIO_WRITE, sector, bytes, b.data()), 0) << "write at sector " << sector;
        memcpy(&model_data[sector * 512], b.data(), bytes);
    }
    void trim(xt_u64 lba, xt_u32 n)
    {
        ASSERT_EQ(rw(QLM_BIO_DISCARD, lba * 8, n * kLba, nullptr), 0) << "trim " << lba << "+" << n;
        memset(&model_data[lba * kLba], 0, n * kLba);
    }
    // Every LBA of the span reads back as the model has it, in one read and
    // LBA by LBA.
    void reads_back(const char *after)
    {
        std::vector<xt_u8> b(kSpan * kLba, 0xEE);
        ASSERT_EQ(rw(QLM_BIO_READ, 0, (xt_u32)b.size(), b.data()), 0) << after;
        for (xt_u32 l = 0; l < kSpan; l++)
            EXPECT_EQ(memcmp(&b[l * kLba], &model_data[l * kLba], kLba), 0) << after << ": LBA " << l;
        std::vector<xt_u8> one(kLba);
        for (xt_u32 l = 0; l < kSpan; l++) {
            ASSERT_EQ(rw(QLM_BIO_READ, l * 8, kLba, one.data()), 0) << after << ": LBA " << l;
            EXPECT_EQ(memcmp(one.data(), &model_data[l * kLba], kLba), 0) << after << ": LBA " << l << " alone";
        }
    }
};

TEST_P(FlexHostIo, SplitsMergesAndTrimsReadBack)
{
    model_ = GetParam();
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_NE(d->mpage_pool, nullptr) << "a flex map starts with its map-page pool";
    const xt_u32 pool = get_free_mpage_num(d->mpage_pool);
    EXPECT_GT(pool, 0u);

    write(0, kSpan, 1);
    reads_back("whole groups");
    write(5, 1, 2);          // one LBA inside group 4-7: the group splits
    write(9, 2, 3);          // a partial group
    write(14, 4, 4);         // across two groups, partial in both
    reads_back("splits");
    EXPECT_LT(get_free_mpage_num(d->mpage_pool), pool) << "split groups hang extended pages";
    write(4, 4, 5);          // the split group whole again: merged
    write(8, 8, 6);
    reads_back("merges");
    trim(21, 1);             // a single LBA
    trim(24, 4);             // a whole group
    trim(30, 12);            // partial groups at both edges
    write_sectors(8 * 45 + 3, 9 * 512, 7);   // inside one LBA and across into the next
    reads_back("trims and sub-block writes");
    write(20, 24, 8);        // trimmed LBAs written again
    reads_back("rewritten");

    (void)qlm_os_console_take();
    qlmv_blk_ftl_stop(hd());
    EXPECT_EQ(hd()->blk_ftl, nullptr);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "free_mpage_pool, start")) << "the stop frees the pool";
    EXPECT_FALSE(has(log, "free mpage cnt does not match")) << log;
    EXPECT_FALSE(has(log, "mpage pool is NULL")) << log;
    close_in_order();
}

INSTANTIATE_TEST_SUITE_P(Cards, FlexHostIo, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
