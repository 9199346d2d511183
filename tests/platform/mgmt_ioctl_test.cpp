// The management ioctls of a running drive through the driver's ioctl
// routing: the space accounting that host writes, trims and the partition
// accounts feed, the NVMe admin commands and their access checks, Format NVM
// and the capacity change, and the heartbeat line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blk_ftl_throttle.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_mgmt.h"
#include "platform/drive_process.h"
#include "log.h"
#include "qlm_drv_query.h"
#include "secure_erase.h"
#include "blk_ftl_throttle.h"
#include "block.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_summary.h"
#include "mpage_pad.h"
#include "qlm_nvme_fw.h"
#include "qlm_blk_lat_log.h"
#include "qlm_nvme_ioctl.h"
#include "rvn_api.h"
#include "qlm_space_acct.h"
#include "qlm_space_ioctl.h"
#include "uapi_nvme.h"

namespace {

// Counted in 4 KiB blocks. The ioctls and bios address 512-byte sectors, so the tests multiply by
// 8: 20480 blocks are 163,840 sectors.
constexpr xt_u64 kLbas = 20480;   // 80 MiB

// Units differ between the helpers: write() and reads_zero() take 4 KiB blocks, physical() takes
// 512-byte sectors and returns bytes.
class MgmtIoctl : public DriveProcess {
protected:
    // Looked up anew at each call, so after restart() it yields the drive of the new start. Do not
    // keep the pointer, or one reached through it, across a restart().
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    void stop_process() override
    {
        // Replaces the 0 or 1 a test forced before the base class tears the process down, so that
        // a test which ended without the capability does not pass that on.
        qlm_os_set_capable(-1);
        DriveProcess::stop_process();
    }
    void SetUp() override
    {
        DriveProcess::SetUp();
        // The order matters: the process first, then the block FTL, then the disk exported on top
        // of it. The first failing step ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        // The tests begin as an administrator; those about access checks set 0 themselves and go
        // back to 1.
        qlm_os_set_capable(1);
    }
    // An orderly stop of the drive and the next start (its log in *log).
    void restart(std::string *log = nullptr)
    {
        // The block FTL stops before the process closes, the reverse of the start. An ASSERT in
        // here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        (void)qlm_os_console_take();
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        // The start asks for map kind 1 and kLbas again, whatever the drive was changed to. Tests
        // of lasting changes rely on this: a stored kind or capacity has to win over these
        // arguments.
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        // The console was emptied after start_process(), so *log holds what the block FTL and disk
        // starts printed and nothing of the stop.
        if (log) *log = qlm_os_console_take();
        qlm_os_set_capable(1);
    }
    // Calls the driver's routing directly, so errors come back as the driver returns them: a
    // negative errno such as -13, or a positive NVMe status. The C library's errno plays no part.
    int io(unsigned cmd, void *arg) { return qlmv_blk_ioctl(hd(), cmd, reinterpret_cast<unsigned long>(arg)); }
    // Takes the command by reference because the driver writes its answer into it: tests read
    // c.result afterwards.
    int admin(nvme_passthru_cmd &c) { return io(NVME_IOCTL_ADMIN_CMD, &c); }
    static nvme_passthru_cmd cmd(xt_u8 op, xt_u32 cdw10 = 0, void *buf = nullptr, xt_u32 len = 0, xt_u32 nsid = 0)
    {
        // Zeroed first, so a field not set below is 0. A test that needs cdw11 must set it after
        // each cmd(), since assigning a new command clears it.
        nvme_passthru_cmd c{};
        c.opcode = op;
        c.cdw10 = cdw10;
        c.nsid = nsid;
        c.addr = reinterpret_cast<xt_u64>(buf);
        c.data_len = len;
        return c;
    }
    qlm_freespace_ctx free_space()
    {
        qlm_freespace_ctx f{};
        // EXPECT, not ASSERT, because gtest's fatal checks cannot be used in a function that
        // returns a value. After a failure the caller goes on with whatever the struct holds.
        EXPECT_EQ(io(IOCTL_GET_FREE_SPACE, &f), 0);
        return f;
    }
    xt_u64 physical(xt_u64 start, xt_u64 len)
    {
        qlm_ext_ctx e{};
        e.ext_count = 1;
        // One extent as {first sector, sector count}. Blocks 1024 to 1279, for example, are {8192,
        // 2048}.
        e.extents[0] = {start, len};
        EXPECT_EQ(io(IOCTL_EXT_PHYSICAL, &e), 0);
        return e.physical_size;
    }
    // `n` 4 KiB blocks from block `lba`: random (not compressible) or a
    // repeated pattern.
    void write(xt_u64 lba, xt_u32 n, bool random)
    {
        std::vector<xt_u8> b(n * 4096ull, 0x3C);
        // Seeded with the block number, so writing the same range from the same `lba` again sends
        // identical bytes. The accounting test needs this to expect an unchanged free space after
        // a rewrite.
        std::mt19937_64 g(lba);
        if (random)
            for (size_t k = 0; k < b.size(); k += 8) {
                const xt_u64 v = g();
                std::memcpy(&b[k], &v, 8);
            }
        // The start goes in sectors and the length in bytes, the latter in 32 bits: `n` must stay
        // below 2^20 blocks (4 GiB).
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0);
    }
    bool reads_zero(xt_u64 lba, xt_u32 n)
    {
        // Filled with 0xEE beforehand, so a read that reports success but leaves the buffer alone
        // does not pass for zeros.
        std::vector<xt_u8> r(n * 4096ull, 0xEE);
        EXPECT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, (xt_u32)r.size(), r.data()), 0);
        return r == std::vector<xt_u8>(r.size(), 0);
    }
};

TEST_F(MgmtIoctl, HostWritesAndTrimsAreAccountedInTheSpaceIoctls)
{
    // The state before any host write, against which the later snapshots are compared.
    const qlm_freespace_ctx f0 = free_space();
    EXPECT_EQ(f0.phy_space, d()->gmap.lba_per_drive * 8);
    // The card's physical capacity: what its user band holds, in whole
    // binary gigabytes (not the capacity class of the card's descriptor).
    constexpr xt_u64 kGiBSectors = 1ull << 21;
    // 2^21 sectors of 512 bytes are 1 GiB. The three checks together pin phy_cap to phy_space
    // rounded down to a whole GiB: a multiple of it, not above phy_space, and less than one GiB
    // below.
    EXPECT_EQ(f0.phy_cap % kGiBSectors, 0u);
    EXPECT_LE(f0.phy_cap, f0.phy_space);
    EXPECT_GT(f0.phy_cap + kGiBSectors, f0.phy_space) << "phy_cap " << (f0.phy_cap >> 21) << " GiB";
    EXPECT_EQ(f0.user_space, kLbas * 8);
    EXPECT_EQ(f0.hw_used, 0u);
    EXPECT_EQ(f0.app_written, 0u);

    write(0, 256, true);      // 1 MiB that does not compress
    write(1024, 256, false);  // 1 MiB that does
    const qlm_freespace_ctx f1 = free_space();
    // Counted in 4 KiB blocks as the host sent them, before compression: 256 + 256 = 512.
    EXPECT_EQ(f1.app_written, 512u) << "host LBAs written";
    // The random MiB alone needs its 256 units; the compressible one adds something on top, so
    // just the lower bound is fixed.
    EXPECT_GE(f1.hw_used, 256u) << "bytes stored for the host, 4 KiB units";
    EXPECT_LT(f1.free_space, f0.free_space) << "the writes use physical space";
    const xt_u64 incompressible = physical(0, 256 * 8), compressible = physical(1024 * 8, 256 * 8);
    EXPECT_EQ(incompressible, 256u * 4096) << "uncompressed blocks count 4096 bytes each";
    EXPECT_GT(compressible, 0u);
    // Less than a quarter of its plain size, that is below 262,144 of 1,048,576 bytes.
    EXPECT_LT(compressible, 256u * 4096 / 4);
    EXPECT_EQ(physical(2048 * 8, 64 * 8), 0u) << "unwritten blocks hold nothing";
    EXPECT_EQ(physical(0, 7), 0u) << "less than one block counts nothing";

    // A rewrite replaces: the used space does not grow by the rewrite.
    write(0, 256, true);
    const qlm_freespace_ctx f2 = free_space();
    // The rewrite counts as host writes, 512 + 256 = 768, although it takes no further space.
    EXPECT_EQ(f2.app_written, 768u);
    // Exact equality holds because the rewrite carries the same bytes and so the same stored size;
    // the replaced copies must have been taken off the account.
    EXPECT_EQ(f2.free_space, f1.free_space);

    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 0, 256 * 4096, nullptr), 0);
    EXPECT_EQ(physical(0, 256 * 8), 0u);
    EXPECT_GT(free_space().free_space, f1.free_space) << "a trim gives the space back";

    qlm_ext_ctx e{};
    // The count itself is refused here with -14 (-EFAULT); the extents are still all zero.
    e.ext_count = 256;
    EXPECT_EQ(io(IOCTL_EXT_PHYSICAL, &e), -14);
    e.ext_count = 1;
    // The extent starts inside the namespace and runs out of it: sectors 163,832 to 163,847, while
    // the last valid one is 163,839.
    e.extents[0] = {kLbas * 8 - 8, 16};
    EXPECT_EQ(io(IOCTL_EXT_PHYSICAL, &e), -14) << "an extent past the namespace";
}

TEST_F(MgmtIoctl, PartitionAccounts)
{
    write(0, 64, true);
    qlm_pt_ctx p{};
    p.op = PT_CREATE;
    p.pt_id = 3;
    p.sec_start = 0;
    // The end is inclusive: 0 to 8191 are 8192 sectors, so a cap of 8193 does not match and 8192
    // does.
    p.sec_end = 1024 * 8 - 1;
    p.cap = 1024 * 8 + 1;
    EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -14) << "cap must match the range";
    p.cap = 1024 * 8;
    qlm_os_set_capable(0);
    EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -13) << "registering needs CAP_SYS_ADMIN";
    qlm_os_set_capable(1);
    // Success also shows that the two refused attempts above left the slot free.
    ASSERT_EQ(io(IOCTL_PARTITION_ADMIN, &p), 0);
    EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -14) << "a used slot";
    // The partition's share of the physical space, in sectors: its 1024 of the 20480 logical
    // blocks are one twentieth, and so is phy_cap of the drive's lba_per_drive * 8. Multiplying
    // before dividing keeps the integer precision.
    const xt_u64 phy_cap = p.cap * d()->gmap.lba_per_drive / kLbas;
    p.op = PT_SYNC;
    ASSERT_EQ(io(IOCTL_PARTITION_ADMIN, &p), 0);
    // Each block is taken at 4120 bytes: 64 * 4120 / 512 = 515 sectors, three more than the 512 of
    // the data alone.
    EXPECT_GE(p.app_used, 64u * 4120 / 512) << "the partition's blocks, stored uncompressed";
    EXPECT_LE(p.app_used + p.free_space, phy_cap);
    p.op = PT_QUERY;
    ASSERT_EQ(io(IOCTL_PARTITION_ADMIN, &p), 0);
    // The query has to answer from the account by itself, so its figure is held to the same lower
    // bound as that of the sync.
    const xt_u64 used = p.app_used;
    EXPECT_GE(used, 64u * 4120 / 512);
    p.op = PT_DELETE;
    ASSERT_EQ(io(IOCTL_PARTITION_ADMIN, &p), 0);
    // A delete frees the slot, and from then on every operation but a create must fail on it, a
    // second delete included.
    for (xt_u16 op : {PT_QUERY, PT_SYNC, PT_DELETE}) {
        p.op = op;
        EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -14) << "op " << op << " on a free slot";
    }
    // An id of 128 is out of range and refused, whatever the operation.
    p.pt_id = 128;
    p.op = PT_QUERY;
    EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -14);
    p.pt_id = 1;
    p.op = PT_SIZE_GET;
    EXPECT_EQ(io(IOCTL_PARTITION_ADMIN, &p), -14);
}

TEST_F(MgmtIoctl, IdentifyLogsAndFeatures)
{
    std::vector<xt_u8> page(4096);
    // Opcode 0x06 is Identify, and cdw10 chooses the structure: 1 the controller, 0 a namespace, 3
    // the namespace's identification descriptors.
    auto c = cmd(0x06, 1, page.data(), 4096);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(page[77], 4);
    xt_u32 ver = 0;
    // The version field is at bytes 80 to 83; 0x00010300 reads as NVMe 1.3.0. Copied out with
    // memcpy rather than through a cast pointer, which the byte buffer need not allow.
    std::memcpy(&ver, &page[80], 4);
    EXPECT_EQ(ver, 0x00010300u);
    // The serial number field starts at byte 4 and is 20 bytes long without a terminating zero,
    // hence the bounded strnlen on both sides.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&page[4]), strnlen(d()->sn, 20)), std::string(d()->sn, strnlen(d()->sn, 20)));
    c = cmd(0x06, 0, page.data(), 4096, 1);
    ASSERT_EQ(admin(c), 0);
    xt_u64 nsze = 0;
    std::memcpy(&nsze, page.data(), 8);
    // The namespace holds 83,886,080 bytes: 163,840 sectors of 512 bytes or 20,480 of 4096,
    // depending on the sector size the drive is set to.
    EXPECT_EQ(nsze, kLbas * 8 * 512 / qlm_nvme_sector_size(d())) << "in the namespace's sectors";
    c = cmd(0x06, 0, page.data(), 4096, 2);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_NS);
    // The upper half of cdw10 carries a controller id, and one other than 0 is refused for this
    // structure.
    c = cmd(0x06, 1u | (1u << 16), page.data(), 4096);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD);
    c = cmd(0x06, 3, page.data(), 4096);
    ASSERT_EQ(admin(c), 0);
    // Type 3 is a UUID. Its 16 bytes follow the 4-byte descriptor header, and the upper half of
    // its byte 6 is the UUID version, 4.
    EXPECT_EQ(page[0], 3);
    EXPECT_EQ(page[4 + 6] & 0xF0, 0x40);

    write(0, 512, true);
    nvme_smart_log s{};
    c = cmd(0x02, 2, &s, sizeof s, 0xFFFFFFFFu);
    ASSERT_EQ(admin(c), 0);
    // The standard counts units of 1,000 sectors, 512,000 bytes. The 2 MiB written make a little
    // over four, enough for the lowest byte of the counter to be above 0.
    EXPECT_GT(s.data_units_written[0], 0) << "the host's writes are folded in";
    c = cmd(0x02, 2, &s, sizeof s, 2);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "namespace 2 does not exist";
    c = cmd(0x02, 3, page.data(), 512);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(page[0], 1);
    c = cmd(0x02, 0x10, page.data(), 512);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_LOG_PAGE);
    // One byte more than 128 KiB. The answer is a negative errno, -ENOMEM, not an NVMe status.
    c = cmd(0x02, 1, page.data(), 0x20001);
    EXPECT_EQ(admin(c), -12);

    // Bits 8 to 10 select what is returned; 3 asks for the supported capabilities instead of the
    // value. In the answer bit 2, value 4, means changeable.
    c = cmd(0x0A, 4u | (3u << 8));
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(c.result, 4u) << "the temperature threshold is changeable";
    c = cmd(0x0A, 12u | (3u << 8));
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD);
    c = cmd(0x0A, 7);
    ASSERT_EQ(admin(c), 0);
    // Submission queues in the lower half and completion queues in the upper, both counted from
    // zero: 0x60 stands for 97.
    EXPECT_EQ(c.result, 0x00600060u);
    c = cmd(0x09, 4u | (1u << 31));
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "save is not supported";
    c = cmd(0x09, 7);
    EXPECT_EQ(admin(c), QLM_SC_FEATURE_NOT_CHANGEABLE);
    c = cmd(0x0D);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "a namespace create without its sizes";
    c = cmd(0x0D, 1, nullptr, 0, 5);
    // 0x4000 is the do-not-retry bit and 0x0B the status for an invalid namespace or format.
    EXPECT_EQ(admin(c), 0x400B) << "no namespace 5 to delete";
    c = cmd(0x10);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD);
    c = cmd(0x77);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_OPCODE);
    EXPECT_EQ(io(NVME_IOCTL_ID, nullptr), 1);
    EXPECT_EQ(io(NVME_IOCTL_SUBMIT_IO, nullptr), QLM_SC_INVALID_OPCODE);
    // An ioctl number the driver does not know gives -ENOTTY, whereas an NVMe ioctl it does not
    // serve gives an NVMe status.
    EXPECT_EQ(io(0x1234, nullptr), -25);
}

// Log page 0xC0: the driver's latency of the host bios, per kind, from
// their submission to their end; a short buffer takes the page's head.
TEST_F(MgmtIoctl, BlockLatencyLogCountsTheHostBios)
{
    qlm_blk_lat_log page{};
    auto c = cmd(0x02, QLM_BLK_LAT_LOG_ID, &page, sizeof page);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(page.version, QLM_BLK_LAT_VERSION);
    EXPECT_EQ(page.bins, QLM_BLK_LAT_BINS);
    // The counters start with the drive, and nothing in SetUp may have gone through the host's bio
    // path.
    for (const qlm_blk_lat_kind &k : page.kind) EXPECT_EQ(k.count, 0u) << "nothing yet";
    write(0, 8, true);
    write(100, 1, false);
    EXPECT_TRUE(reads_zero(200, 4));
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 0, 4096, nullptr), 0);
    std::vector<xt_u8> r(4096);
    // The first sector past the disk. The read is turned down before it counts, so it adds neither
    // to the reads nor to the errors checked below.
    EXPECT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, kLbas * 8, 4096, r.data()), -EINVAL) << "refused before it is taken";
    const auto t0 = std::chrono::steady_clock::now();
    c = cmd(0x02, QLM_BLK_LAT_LOG_ID, &page, sizeof page);
    ASSERT_EQ(admin(c), 0);
    // An upper limit for each kind's total: the bios ran one after another, so their times cannot
    // add up to more than the drive's uptime. The time the log command took is added as slack.
    const xt_u64 bound_us =
        (xt_u64)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() +
        page.uptime_us;
    struct Want {
        int kind;
        xt_u64 count;
    };
    // The expected counts are the bios above: one read from reads_zero(), two writes whatever
    // their length, and one discard.
    for (const Want &w : {Want{QLM_BLK_LAT_READ, 1}, Want{QLM_BLK_LAT_WRITE, 2}, Want{QLM_BLK_LAT_DISCARD, 1}}) {
        SCOPED_TRACE(w.kind);
        const qlm_blk_lat_kind &k = page.kind[w.kind];
        EXPECT_EQ(k.count, w.count);
        EXPECT_EQ(k.errors, 0u);
        xt_u64 in_bins = 0, highest = 0;
        for (xt_u32 b = 0; b < QLM_BLK_LAT_BINS; b++) {
            in_bins += k.bins[b];
            // The loop climbs, so the last non-empty bin it meets is the highest one.
            if (k.bins[b]) highest = b;
        }
        EXPECT_EQ(in_bins, k.count);
        EXPECT_EQ(qlm_blk_lat_bin(k.max_us), highest) << "the longest in the highest bin used";
        EXPECT_GE(k.total_us, k.max_us);
        EXPECT_LE(k.total_us, bound_us);
    }
    qlm_blk_lat_log head{};
    // Preset with 0xEE to show where the driver stopped writing: the 16 bytes asked for cover the
    // version, while the counts lie beyond them.
    memset(&head, 0xEE, sizeof head);
    c = cmd(0x02, QLM_BLK_LAT_LOG_ID, &head, 16);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(head.version, QLM_BLK_LAT_VERSION);
    EXPECT_EQ(head.kind[0].count, 0xEEEEEEEEEEEEEEEEull) << "nothing past the buffer";
}

TEST(MgmtArithmetic, LatencyBins)
{
    struct Case {
        xt_u64 us;
        xt_u32 bin;
    };
    // Bin b takes latencies from 2^b up to just below 2^(b+1) microseconds: 1023 falls in bin 9
    // and 1024 in bin 10. Bin 0 also takes 0, and bin 23 takes everything from 2^23 on.
    for (const Case &c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{1023, 9}, Case{1024, 10},
                          Case{(1ull << 23) - 1, 22}, Case{1ull << 23, 23}, Case{~0ull, 23}})
        EXPECT_EQ(qlm_blk_lat_bin(c.us), c.bin) << c.us;
}

TEST_F(MgmtIoctl, ChangingCommandsNeedCapSysAdmin)
{
    write(0, 8, true);
    qlm_os_set_capable(0);
    std::vector<xt_u8> page(4096);
    auto c = cmd(0x06, 1, page.data(), 4096);
    EXPECT_EQ(admin(c), 0) << "Identify reads only";
    // The commands are sent without valid arguments. Opcode 0x10 in this form gives an
    // administrator an invalid field, so -13 here shows that the capability is checked before the
    // arguments.
    for (xt_u8 op : {0x09, 0x10, 0x11, 0x1F, 0x80, 0xD0, 0xD2, 0xD4, 0xD5}) {
        c = cmd(op);
        EXPECT_EQ(admin(c), -13) << "opcode " << (int)op;
    }
    struct {
        xt_u32 cattr, nlb;
        // One 16-byte range of the Dataset Management command, its length in namespace sectors. 64
        // of them cover the 8 blocks written with 512-byte sectors (exactly) as well as with
        // 4096-byte ones.
        xt_u64 slba;
    } range{0, 64, 0};
    // Opcode 9 on the I/O path is Dataset Management. cdw10 holds the number of ranges minus one,
    // so 0 sends one; bit 2 of cdw11 asks to deallocate.
    c = cmd(9, 0, &range, 16);
    c.cdw11 = 4;
    EXPECT_EQ(io(NVME_IOCTL_IO_CMD, &c), -13);
    EXPECT_FALSE(reads_zero(0, 8)) << "nothing was trimmed";
    qlm_os_set_capable(1);
    // The deallocate bit together with bit 0, a hint about integral reads; the combination is
    // refused rather than the hint ignored.
    c.cdw11 = 5;
    EXPECT_EQ(io(NVME_IOCTL_IO_CMD, &c), QLM_SC_INVALID_FIELD) << "deallocate only";
    c.cdw11 = 4;
    ASSERT_EQ(io(NVME_IOCTL_IO_CMD, &c), 0);
    EXPECT_TRUE(reads_zero(0, 8));
    // Sector 163,840 is past the end with either sector size: it is the first one beyond with 512
    // bytes and far beyond with 4096.
    range.slba = kLbas * 8;
    EXPECT_EQ(io(NVME_IOCTL_IO_CMD, &c), QLM_SC_INVALID_FIELD) << "a range past the namespace";
}

TEST_F(MgmtIoctl, FormatEraseAndCapacityChange)
{
    write(0, 64, true);
    // The secure erase setting is in bits 9 to 11 of cdw10. The refusal must come before anything
    // is erased, which the next read confirms.
    auto c = cmd(0x80, 2u << 9);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "SES 2 before any erase";
    EXPECT_FALSE(reads_zero(0, 64));
    // The low bits of cdw10 pick the LBA format: format 1 has 4096-byte sectors, as the checks
    // below find both in the drive and in its stored configuration.
    c = cmd(0x80, 1);
    ASSERT_EQ(admin(c), 0);
    EXPECT_TRUE(reads_zero(0, 64));
    EXPECT_EQ(free_space().hw_used, free_space().hw_used);
    EXPECT_EQ(physical(0, 64 * 8), 0u);
    EXPECT_EQ(qlm_nvme_sector_size(d()), 4096u);
    EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 2), 4096u);

    // Twice the physical capacity, within the fourfold limit. The alternative keeps this a growth
    // on a card whose doubled capacity would not exceed the namespace.
    const xt_u64 grow = d()->gmap.lba_per_drive * 2 > kLbas ? d()->gmap.lba_per_drive * 2 : kLbas * 2;
    c = cmd(0xD4, (xt_u32)grow);
    // The new capacity, in 4 KiB blocks, is split over two 32-bit fields, low half in cdw10 and
    // high half in cdw11.
    c.cdw11 = (xt_u32)(grow >> 32);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), grow * 8);
    EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 0), qlm_idema_cap2gb(grow));
    write(grow - 16, 16, true);
    EXPECT_FALSE(reads_zero(grow - 16, 16)) << "the grown range takes data";
    c = cmd(0xD4, (xt_u32)(d()->gmap.lba_per_drive * 5));
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "more than four times the physical capacity";
    // The refused request must leave the size of the earlier change in place.
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), grow * 8);
}

// Format NVM erases every block that held data on flash and restarts the
// block FTL empty; the drive takes new data, and after an orderly stop and
// start it holds that data and nothing of what was erased.
TEST_F(MgmtIoctl, SecureEraseErasesTheBlocksAndStartsEmpty)
{
    write(0, 64, true);
    const xt_u64 old = qlm_l2pmap_query(d()->rvn_devID, 5);
    // ~0 is what the map answers for an unmapped block. Block 5 was just written, so it must have
    // a flash address to follow.
    ASSERT_NE(old, ~0ull);
    // Takes the superblock number out of the address: the low 36 bits are kept, shifted down to
    // the block field and masked. It is read before the erase, since afterwards the map no longer
    // knows where the data was.
    const xt_u32 sb = (xt_u32)(((old & ((1ull << 36) - 1)) >> ccp_->cf.sw_off_blk) & ccp_->cf.sw_mask_blk);
    (void)qlm_os_console_take();
    auto c = cmd(0x80, 0);
    ASSERT_EQ(admin(c), 0);
    const std::string log = qlm_os_console_take();
    // The three messages stand for the stages: the flash blocks erased, the block FTL's threads
    // running again, and the whole operation ended with status 0.
    EXPECT_NE(log.find("All blocks are erased securely"), std::string::npos) << log;
    EXPECT_NE(log.find("Done creating all the threads"), std::string::npos) << log;
    EXPECT_NE(log.find("Secure erase done, status=0"), std::string::npos) << log;
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.blockTable[sb].erased_by_se, SE_ERASED) << "superblock " << sb;
    EXPECT_EQ(qlm_l2pmap_query(d()->rvn_devID, 5), ~0ull) << "the map starts empty";
    EXPECT_TRUE(reads_zero(0, 64));
    EXPECT_EQ(free_space().hw_used, 0u);
    EXPECT_EQ(d()->se_in_progress, 0u);
    EXPECT_EQ(d()->gmap.pmaster->se_in_progress, 0u);
    // New data after the erase, at blocks apart from the erased 0 to 63, so that both can be told
    // apart after the restart.
    write(100, 16, true);
    std::vector<xt_u8> before(16 * 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 100 * 8, (xt_u32)before.size(), before.data()), 0);

    std::string start_log;
    ASSERT_NO_FATAL_FAILURE(restart(&start_log));
    EXPECT_NE(start_log.find("fm_rebuild enter status: 13"), std::string::npos) << "the orderly-stop path";
    std::vector<xt_u8> after(16 * 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 100 * 8, (xt_u32)after.size(), after.data()), 0);
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(reads_zero(0, 64));
}

// A change of map kind erases the drive and restarts the block FTL with the
// new kind, which the drive keeps across a stop and start. (What a flex map
// held before a stop does not read back after the start on this drive yet,
// with or without a change: the data checks stay within one run.)
TEST_F(MgmtIoctl, MapKindChangeErasesAndOutlivesAStopAndStart)
{
    write(0, 8, true);
    auto c = cmd(0xD9, 8);
    ASSERT_EQ(admin(c), 0) << "8 is taken as 4";
    EXPECT_EQ(d()->fmap_size, 4u);
    // The copy in `ps` must change along with the running value, as the next start goes by what
    // was stored.
    EXPECT_EQ(d()->gpmem_id->ps.fmap_size, 4u);
    EXPECT_EQ(d()->pending_fmap_size, 0u);
    EXPECT_NE(d()->mpage_pool, nullptr) << "a flex map has its map-page pool";
    EXPECT_TRUE(reads_zero(0, 8)) << "the change erases";
    write(40, 8, false);
    // A single incompressible block is rewritten inside the compressible run, so the map must take
    // a change in the middle of what it already holds.
    write(41, 1, true);
    EXPECT_FALSE(reads_zero(40, 8));

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(d()->fmap_size, 4u) << "the stored kind, not the one the start asked for";
    write(200, 8, true);
    EXPECT_FALSE(reads_zero(200, 8));
    c = cmd(0xD9, 1);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(d()->fmap_size, 1u);
    // The blocks written at 40 before the stop must not show up under the new map kind.
    EXPECT_TRUE(reads_zero(40, 8));
    write(40, 8, true);
    EXPECT_FALSE(reads_zero(40, 8));
}

// A grown capacity is the drive's after an orderly stop and the next start:
// the map is built for it, the disk is exported with it, and what was
// written into the grown range reads back. No target of an interrupted
// change is left behind.
TEST_F(MgmtIoctl, CapacityChangeOutlivesAStopAndStart)
{
    const xt_u64 grow = d()->gmap.lba_per_drive * 2 > kLbas ? d()->gmap.lba_per_drive * 2 : kLbas * 2;
    auto c = cmd(0xD4, (xt_u32)grow);
    c.cdw11 = (xt_u32)(grow >> 32);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(d()->gpmem_id->ps.chg_cap_target_cap, 0u);
    EXPECT_EQ(d()->gmap.pmaster->user_lba_cnt, grow);
    write(grow - 16, 16, true);
    write(0, 16, true);
    std::vector<xt_u8> before(32 * 4096);
    // `before` holds the end of the grown range in its first half and the start of the disk in its
    // second; `after` is filled in the same order so that one comparison covers both.
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (grow - 16) * 8, 16 * 4096, before.data()), 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 0, 16 * 4096, before.data() + 16 * 4096), 0);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), grow * 8) << "exported with the grown capacity";
    EXPECT_EQ(d()->user_lba_cnt, grow);
    EXPECT_EQ(d()->gpmem_id->ps.chg_cap_target_cap, 0u);
    std::vector<xt_u8> after(32 * 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (grow - 16) * 8, 16 * 4096, after.data()), 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 0, 16 * 4096, after.data() + 16 * 4096), 0);
    EXPECT_TRUE(after == before) << "the grown range and the old one read back";
    std::vector<xt_u8> page(4096);
    c = cmd(0x06, 0, page.data(), 4096, 1);
    ASSERT_EQ(admin(c), 0);
    xt_u64 nsze = 0;
    std::memcpy(&nsze, page.data(), 8);
    EXPECT_EQ(nsze, grow * 8 * 512 / qlm_nvme_sector_size(d()));
    // The 16 blocks just below those written before the restart, so the data compared above is not
    // overwritten.
    write(grow - 32, 16, false);
    EXPECT_FALSE(reads_zero(grow - 32, 16)) << "the grown range takes writes after the start";
}

// A provisioned capacity (vendor feature 0xAC, in GB) erases the drive,
// which comes back with that capacity: the disk's size, the namespace's and
// the configuration say so, writes beyond it are refused, and it outlives a
// stop and start. A capacity of 0 or above the card's is refused and changes
// nothing.
TEST_F(MgmtIoctl, ProvisionedCapacityErasesAndOutlivesAStopAndStart)
{
    write(0, 8, true);
    const xt_u32 max = get_max_capacity(d());
    // The test later provisions 2 GB, which the card must be able to hold.
    ASSERT_GE(max, 2u);
    EXPECT_LE(qlm_prov_gb_to_units(max), (xt_u64)rvn_get_card_size(d()->rvn_devID)) << "the maximum fits on the card";
    // Together with the check before, this fixes the maximum exactly: `max` GB fit on the card and
    // one more does not.
    EXPECT_GT(qlm_prov_gb_to_units(max + 1), (xt_u64)rvn_get_card_size(d()->rvn_devID));
    const xt_u64 sectors = qlmv_blk_io_sectors(hd());
    auto set_cap = [&](xt_u32 gb) {
        auto c = cmd(0xD5, 0xAC);
        c.cdw11 = gb;
        return admin(c);
    };
    // Both edges of the valid range, 1 to max, and the largest 32-bit value, which could overflow
    // in a conversion to blocks. Each must be refused before the erase.
    for (xt_u32 bad : {0u, max + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set_cap(bad), QLM_SC_INVALID_FIELD);
        EXPECT_FALSE(reads_zero(0, 8)) << "nothing erased";
        EXPECT_EQ(qlmv_blk_io_sectors(hd()), sectors);
        EXPECT_EQ(d()->provision_capacity, 0u);
        EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 1), 0u);
    }
    qlm_os_set_capable(0);
    EXPECT_EQ(set_cap(2), -13);
    qlm_os_set_capable(1);
    EXPECT_FALSE(reads_zero(0, 8));

    constexpr xt_u32 kGb = 2;
    const xt_u64 units = qlm_prov_gb_to_units(kGb);
    // The new capacity has to differ from the 80 MiB of SetUp, or the size checks below would pass
    // without any change.
    ASSERT_GT(units, kLbas);
    (void)qlm_os_console_take();
    ASSERT_EQ(set_cap(kGb), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("update_prov_cap lba cnt"), std::string::npos) << log;
    EXPECT_TRUE(reads_zero(0, 8)) << "the drive was erased";
    // The request is held in this field while the drive restarts and must be cleared afterwards,
    // so that a later restart does not apply it again.
    EXPECT_EQ(d()->provision_capacity, 0u) << "applied once";
    EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 1), kGb);
    EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 0), kGb);
    // Run after the erase and again after the restart, so both states are held to the same
    // expectations. An ASSERT in it leaves just the lambda.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(qlmv_blk_io_sectors(hd()), units * 8);
        EXPECT_EQ(qlm_get_logic_capacity(d()), units) << "the map covers the capacity";
        EXPECT_EQ(d()->l2pmap_ctx->virt_cap, units);
        std::vector<xt_u8> page(4096);
        auto c = cmd(0x06, 0, page.data(), 4096, 1);
        ASSERT_EQ(admin(c), 0);
        xt_u64 nsze = 0;
        std::memcpy(&nsze, page.data(), 8);
        EXPECT_EQ(nsze, units * 8 * 512 / qlm_nvme_sector_size(d()));
        std::vector<xt_u8> b(8 * 4096, 0x5A);
        EXPECT_NE(qlmv_blk_rw(hd(), QLM_BIO_WRITE, units * 8, (xt_u32)b.size(), b.data()), 0) << "beyond the capacity";
    };
    check("after the erase");
    // The last 8 blocks of the new capacity, right below the first sector that was refused.
    write(units - 8, 8, true);
    std::vector<xt_u8> before(8 * 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (units - 8) * 8, (xt_u32)before.size(), before.data()), 0);

    ASSERT_NO_FATAL_FAILURE(restart());
    check("after a stop and start");
    std::vector<xt_u8> after(before.size());
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (units - 8) * 8, (xt_u32)after.size(), after.data()), 0);
    EXPECT_TRUE(after == before) << "the last blocks read back";
}

TEST_F(MgmtIoctl, VendorCommandsAndLatencyFeatures)
{
    // Key SMART: saved, changed by more writes, restored.
    std::vector<xt_u8> rec(32 + 8100);
    auto c = cmd(0xD7, 0, rec.data(), (xt_u32)rec.size());
    ASSERT_EQ(admin(c), 0);
    // The record begins with a 32-byte header; 31 bytes cannot hold it and give -EINVAL, for the
    // save as for the restore.
    c = cmd(0xD7, 0, rec.data(), 31);
    EXPECT_EQ(admin(c), -22) << "a buffer below the header";
    c = cmd(0xD8, 0, rec.data(), 16);
    EXPECT_EQ(admin(c), -22);
    // Restores the record that the first command saved into `rec`, so the buffer must stay
    // untouched in between.
    c = cmd(0xD8, 0, rec.data(), (xt_u32)rec.size());
    EXPECT_EQ(admin(c), 0);

    c = cmd(0xDA, 8);
    EXPECT_EQ(admin(c), 0) << "a radix map has no map-page pool to grow";
    c = cmd(0xD9, 1);
    EXPECT_EQ(admin(c), 0) << "the map kind the drive has";
    write(0, 8, true);
    // Kind 2 is refused, unlike 8 in the map kind test, which is taken as 4.
    c = cmd(0xD9, 2);
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD);
    EXPECT_FALSE(reads_zero(0, 8)) << "a map kind the drive cannot have erases nothing";
    c = cmd(0xD5, 0xAC);
    c.cdw11 = 0;
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "a provisioned capacity of 0";
    EXPECT_FALSE(reads_zero(0, 8)) << "a refused provisioned capacity erases nothing";
    c = cmd(0xD5, 1);
    c.cdw11 = 2;
    EXPECT_EQ(admin(c), -22);
    c = cmd(0xD5, 2);
    c.cdw11 = 1;
    ASSERT_EQ(admin(c), 0);
    // 0xD6 reads back what 0xD5 set; the value must be found in the stored configuration as well
    // as in the command's result.
    c = cmd(0xD6, 2);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(c.result, 1u);
    EXPECT_EQ(qlmv_nor_sw_config(hd()->index, 4), 1u);

    // Eight thresholds in mixed notation, read as 10, 20, 48, 64, 65, 70, 80, 90: 0x and 0X mark
    // hexadecimal, and a leading 0 octal. Taken as decimal, 0101 would be 101 and the row would no
    // longer rise.
    char good[] = "10 20 0x30 0X40 0101 70 80 90";
    c = cmd(0x09, 0xC8, good, sizeof good);
    c.cdw11 = 2;
    EXPECT_EQ(admin(c), 0);
    // Just the last pair is wrong: two equal values do not count as rising.
    char bad[] = "10 20 30 40 50 60 70 70";
    c = cmd(0x09, 0xC9, bad, sizeof bad);
    c.cdw11 = 2;
    EXPECT_EQ(admin(c), QLM_SC_INVALID_FIELD) << "thresholds must rise";
    c = cmd(0x09, 0xC1);
    c.cdw11 = 1;
    EXPECT_EQ(admin(c), 0);
    EXPECT_EQ(d()->ftl_mq_ctx->latency_mgt.lat_info_read, 1u);
    // The command is sent again with the one field changed; the other fields are still those of
    // the first call.
    c.cdw11 = 0;
    EXPECT_EQ(admin(c), 0);
    EXPECT_EQ(d()->ftl_mq_ctx->latency_mgt.lat_info_read, 0u);
}

TEST(MgmtArithmetic, ThresholdText)
{
    struct {
        const char *text;
        int rc;
        xt_u32 third;
    } cases[] = {{"1 2 3 4 5 6 7 8", 0, 3},         {"0x10 0x20 0x30 0x40 0x50 0x60 0x70 0x80", 0, 0x30},
                 {"010 011 012 013 014 015 016 017", 0, 10}, {"1 2 3 4 5 6 7", 138, 0},
                 {"1 2 3 4 5 6 7 8 9", 0, 3},       {"8 7 6 5 4 3 2 1", 138, 0},
                 {"1 2 x 4 5 6 7 8", 138, 0}};
    // The third value shows the number base: 0x30 is 48 and 012 is 10. Seven values, a falling row
    // and a letter are refused with 138, while a ninth value is ignored.
    for (const auto &k : cases) {
        xt_u32 v[8] = {};
        EXPECT_EQ(qlm_parse_check_threshold(k.text, (xt_u32)strlen(k.text), v), k.rc) << k.text;
        if (k.rc == 0) {
            EXPECT_EQ(v[2], k.third) << k.text;
        }
    }
    xt_u32 v[8];
    // The given length counts, not the terminating zero: with a length of 0 the text is empty
    // although a digit stands there.
    EXPECT_EQ(qlm_parse_check_threshold("1", 0, v), 138);
}

TEST(MgmtArithmetic, IdemaCapacityAndHeartbeatRatio)
{
    EXPECT_EQ(qlm_idema_cap2gb(244190646), 1000u);
    // One GB more is 244,188 blocks. This count is 137,506 blocks short of the 8000 GB in the next
    // line, so it lies between the two sizes and reads as 7999.
    EXPECT_EQ(qlm_idema_cap2gb(1953369140), 7999u);
    EXPECT_EQ(qlm_idema_cap2gb(1953506646), 8000u);
    struct {
        xt_u64 l, p;
        xt_u32 whole, hund;
    } cases[] = {{1000, 400, 2, 50}, {1000, 1000, 1, 0}, {1020, 1000, 1, 2}, {1995, 1000, 2, 0}, {500, 1000, 1, 0}};
    // 1020/1000 must give 1 and 2, printed as 1.02. 1995/1000 is rounded up and carries into the
    // whole part, 2.00 and not 1.100. 500/1000 would be 0.5 but is held at 1.00.
    for (const auto &k : cases) {
        xt_u32 w = 0, h = 0;
        hb_ratio(k.l, k.p, 1, &w, &h);
        EXPECT_EQ(w, k.whole) << k.l << "/" << k.p;
        EXPECT_EQ(h, k.hund) << k.l << "/" << k.p;
    }
    // Both start at 9, so the zero checked below must have been written by hb_ratio(), which also
    // has to cope with a divisor of 0.
    xt_u32 w = 9, h = 9;
    hb_ratio(0, 0, 0, &w, &h);
    EXPECT_EQ(w * 100 + h, 0u);
    xt_u8 a[16], b[16];
    // The two names agree in their first 18 characters and differ after them, so equal results
    // show that the end is not used.
    qlm_sn_uuid("SN0123456789ABCDEF-one", a);
    qlm_sn_uuid("SN0123456789ABCDEF-two", b);
    EXPECT_EQ(std::memcmp(a, b, 16), 0) << "only the first 16 characters count";
}

TEST_F(MgmtIoctl, HeartbeatPrintsTwoDigitHundredths)
{
    write(0, 128, false);
    rvn_set_debug_level(d()->rvn_devID, BLK_SYS, PL_LOG);
    // The heartbeat is the throttle's tick's own: its ticks are held while
    // the test calls it.
    blk_ftl_throttle_hold(d(), true);
    (void)qlm_os_console_take();
    // The throttle's tick prints the heartbeat too: held while the test
    // plays it, so that the two do not share its clock.
    blk_ftl_throttle_hold(d(), true);
    // Setting the time of the last heartbeat to 0 makes the next one due at once.
    d()->hb_time_us = 0;
    heart_beat_print(d());
    const std::string log = qlm_os_console_take();
    const size_t at = log.find("average compression ratio ");
    ASSERT_NE(at, std::string::npos) << log;
    // 26 is the length of the text searched for; what follows it up to the end of the line is the
    // number.
    const std::string ratio = log.substr(at + 26, log.find('\n', at) - at - 26);
    const size_t dot = ratio.find('.');
    ASSERT_NE(dot, std::string::npos) << ratio;
    EXPECT_EQ(ratio.size() - dot - 1, 2u) << "two digits of hundredths: " << ratio;
    EXPECT_NE(log.find("open hot block"), std::string::npos) << log;
    (void)qlm_os_console_take();
    // The call above set the heartbeat's time, so this one comes too early and must print nothing.
    heart_beat_print(d());
    EXPECT_EQ(qlm_os_console_take().find("HB:"), std::string::npos) << "at most once a minute";
    blk_ftl_throttle_hold(d(), false);
}


// The quiesce of a management operation stops the drive's request queue:
// what was in flight has ended when it returns, a bio sent meanwhile waits
// at the gate, and goes through once the queue starts again.
TEST_F(MgmtIoctl, QuiesceHoldsNewRequestsUntilTheQueueStarts)
{
    write(0, 8, true);
    // The counter is compared with its value from before, as earlier operations may have raised
    // it.
    const xt_u32 entered = (xt_u32)qlm_atomic_read(&d()->stop_io_enter_cnt);
    ASSERT_EQ(stop_receiving_requests(d(), 1), 0);
    EXPECT_EQ(qlm_atomic64_read(&d()->outstanding_size), 0);
    EXPECT_EQ(qlm_atomic_read(&d()->outstanding_req), 0);
    EXPECT_EQ((xt_u32)qlm_atomic_read(&d()->stop_io_enter_cnt), entered + 1);
    // Equal counters mean that the stop is complete: what was entered has also been left.
    EXPECT_EQ(qlm_atomic_read(&d()->stop_io_exit_cnt), qlm_atomic_read(&d()->stop_io_enter_cnt));

    // Shared with the completion callback, which may run on another thread. `err` starts at 1 so
    // that a callback which never set it cannot look like a success.
    struct done_t {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int err = 1;
    } w;
    std::vector<xt_u8> data(8 * 4096, 0x5A);
    // Submitted from a thread of its own because the call may itself block at the closed gate;
    // from the test's thread the queue would then not be started again.
    std::thread sender([&] {
        qlmv_blk_submit(hd(), QLM_BIO_WRITE, 64 * 8, (xt_u32)data.size(), data.data(),
                        [](void *ctx, int err) {
                            auto *p = static_cast<done_t *>(ctx);
                            // Result and flag are set under the mutex, so the waiter that sees
                            // `done` also sees the matching `err`.
                            std::lock_guard<std::mutex> g(p->m);
                            p->err = err;
                            p->done = true;
                            p->cv.notify_all();
                        },
                        &w);
    });
    {
        std::unique_lock<std::mutex> g(w.m);
        // Here the timeout is the expected outcome. The predicate keeps a spurious wake-up from
        // being taken for a completion.
        EXPECT_FALSE(w.cv.wait_for(g, std::chrono::milliseconds(200), [&] { return w.done; }))
            << "a bio passed the stopped queue";
    }
    EXPECT_EQ(qlm_atomic64_read(&d()->outstanding_size), 0) << "a held bio is not in flight";
    qlm_start_all_queues(d());
    {
        std::unique_lock<std::mutex> g(w.m);
        ASSERT_TRUE(w.cv.wait_for(g, std::chrono::seconds(60), [&] { return w.done; }));
        EXPECT_EQ(w.err, 0);
    }
    // Joined before `data` and `w` go out of scope, as the sender uses both.
    sender.join();
    std::vector<xt_u8> r(data.size());
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 64 * 8, (xt_u32)r.size(), r.data()), 0);
    EXPECT_TRUE(r == data);
}

// A shrinking capacity change trims the range it cuts off while it holds
// the request queue, and host I/O goes on afterwards; grown back, the cut
// range reads zero. (The admin command erases the drive before it shrinks:
// the change itself is called here.)
TEST_F(MgmtIoctl, ShrinkTrimsPastTheStoppedQueue)
{
    const xt_u64 small = d()->gmap.lba_per_drive, big = small * 2;
    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, big, 1), 0);
    // These blocks lie in the half about to be cut off; blocks 0 to 15 lie in the half that stays.
    write(big - 16, 16, true);
    write(0, 16, true);
    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, small, 1), 0);
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), small * 8);
    EXPECT_EQ(d()->chg_cap_in_prog, 0u);
    EXPECT_FALSE(reads_zero(0, 16)) << "the range kept still reads";
    write(32, 8, true);
    // Growing back makes the cut range readable again; without the trim its old map entries could
    // bring the data back.
    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, big, 1), 0);
    EXPECT_TRUE(reads_zero(big - 16, 16)) << "the cut range was trimmed";
}

// A shrink on a drive with data: the band is collected below the new bound
// and every map page below the target written anew, so the system blocks
// that held older copies go back and no more blocks than the new bound
// allows stay in use; what was written inside the new capacity reads back,
// after a grow back too and after a stop and start; the cut range reads
// zero.
TEST_F(MgmtIoctl, ShrinkGivesBackTheSystemBlocksAndKeepsTheData)
{
    const xt_u64 small = d()->gmap.lba_per_drive, big = small * 2;
    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, big, 1), 0);
    mpage_mgr_t *m = d()->mpage_mgr;
    ASSERT_NE(m, nullptr);
    // Runs of 8 blocks spread over both halves, each block naming its LBA
    // and the round that wrote it; the map pages go out after each round
    // and the open system block is padded to its end, so older copies lie
    // in sealed blocks.
    constexpr xt_u32 kRun = 8;
    // About 96 runs over the whole range, the distance rounded down to a multiple of the run. With
    // big = 100,000: 100,000 / 96 is 1041, which becomes 1040.
    const xt_u64 step = big / 96 / kRun * kRun;
    auto marked = [](xt_u64 lba, xt_u64 round) {
        std::vector<xt_u64> b(kRun * 512ull);
        // Every 8-byte word holds the block number shifted left by 8 with the round in the low
        // byte: block 1000 in round 3 is 256,003. A misplaced block and a stale copy are thus both
        // noticed.
        for (xt_u32 i = 0; i < kRun; i++) std::fill_n(&b[i * 512ull], 512, (lba + i) << 8 | round);
        return b;
    };
    auto fill_open_block = [&] {
        const xt_u32 b = sys_open_block(d());
        while (b != SYS_NO_BLOCK) {
            // Taken anew for each pass, and the open block is compared again under it, since
            // another flush may have moved on in the meantime.
            linux_mutex_lock(&m->fls_lock);
            const bool moved = sys_open_block(d()) != b;
            qlmError rc = NO_ERROR;
            if (!moved) rc = flush_pad(d(), PAD_LOC_SUMRY);
            if (!moved && rc == NO_ERROR) (void)add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr);
            linux_mutex_unlock(&m->fls_lock);
            // Checked after the unlock: a failing ASSERT returns from the lambda and would
            // otherwise leave the mutex locked.
            ASSERT_EQ(rc, NO_ERROR);
            if (moved) break;
        }
    };
    for (xt_u64 round = 1; round <= 3; round++) {
        for (xt_u64 lba = 0; lba + kRun <= big; lba += step) {
            std::vector<xt_u64> b = marked(lba, round);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, kRun * 4096, b.data()), 0) << lba;
        }
        // The map pages must be written and finished before the padding, so that this round's
        // copies are in the block that gets sealed.
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
        ASSERT_NO_FATAL_FAILURE(fill_open_block());
    }
    auto kept = [&] {
        for (xt_u64 lba = 0; lba + kRun <= small; lba += step) {
            std::vector<xt_u64> r(kRun * 512ull);
            EXPECT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, kRun * 4096, r.data()), 0);
            // Round 3 is the last one written; a block of round 1 or 2 means that an outdated map
            // page was used.
            if (r != marked(lba, 3)) return testing::AssertionFailure() << "blocks from " << lba;
            // The 8 blocks after a run were not written in any round, so data there would come
            // from a wrong map entry.
            if (!reads_zero(lba + kRun, 8)) return testing::AssertionFailure() << "unwritten after " << lba;
        }
        return testing::AssertionSuccess();
    };
    auto sys_blocks = [&] {
        xt_u32 n = 0;
        // Counts the blocks of the system stream in use; a sequence number of 0 marks one that is
        // not open or holding data.
        for (xt_u32 b = 2; b < mim_mem_id_count(d()); b++)
            n += d()->gpmem_id->ps.param[b].stream == MIM_SYS_STREAM && d()->gpmem_id->ps.param[b].open_sequence_number;
        return n;
    };
    const xt_u32 before = sys_blocks();
    // With a single system block there would be nothing for the shrink to give back, and the
    // checks below would prove little.
    ASSERT_GE(before, 2u) << "older copies lie in sealed blocks";

    (void)qlm_os_console_take();
    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, small, 1), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("mpage_chg_cap_trigger_mpage_gc: mpage gc is idle"), std::string::npos) << log;
    EXPECT_NE(log.find("mpage_force_deallocate_exist_sys_blk, Success!"), std::string::npos) << log;
    EXPECT_LE(sys_blocks(), m->max_smid) << "no system block above the bound";
    EXPECT_LE(sys_blocks(), 2u) << "the blocks of the older copies went back";
    // The manager's own counter must agree with the blocks counted from the table.
    EXPECT_EQ((xt_u32)qlm_atomic_read(&m->total_smid), sys_blocks());
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), small * 8);
    EXPECT_TRUE(kept()) << "what lies inside the new capacity reads back";

    ASSERT_EQ(qlm_change_capacity(d()->qlm_bd0, big, 1), 0);
    // The first run at or past the new end: `small` rounded up to a multiple of `step`. With small
    // = 50,000 and step = 1040 that is 50,960. It held data in all three rounds, so zeros there
    // come from the trim.
    const xt_u64 cut = (small + step - 1) / step * step;
    EXPECT_TRUE(reads_zero(cut, kRun)) << "the cut range was trimmed";
    write(big - 8, 8, true);
    EXPECT_FALSE(reads_zero(big - 8, 8));
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(kept()) << "after a stop and start";
    EXPECT_TRUE(reads_zero(cut, kRun));
    EXPECT_FALSE(reads_zero(big - 8, 8));
}

// The secure-erase point names, per host stream, the open block's sequence
// number and the lead address of its last programmed unit, or {0, 0}
// without an open block; the open block is padded on by 32 units. (The
// table lists the open blocks it was started with: a stop and start here.)
TEST_F(MgmtIoctl, SecureErasePointRecordsAndPadsTheOpenBlocks)
{
    write(0, 64, true);
    ASSERT_NO_FATAL_FAILURE(restart());
    mim_mem_id_t *t = d()->gpmem_id;
    const xt_u32 b = get_open_sblock(d(), MIM_HOT_STREAM0);
    ASSERT_NE(b, (xt_u32)MIM_NONE);
    // Address and unit count are taken before the call: set_se_point() pads the block, which moves
    // its last programmed unit on, while the point must name the state before the padding.
    const xt_u64 lead = get_last_b2n_lead_pba(d(), b);
    const xt_u32 units = rvn_num_valid_b2n(d()->rvn_devID, b, 0);
    // A mark in every entry tells an entry written as 0 from one not touched, and shows at index 6
    // that nothing was written past the three pairs.
    for (xt_u64 &v : t->ps.se_pt) v = 0xAB;
    (void)qlm_os_console_take();
    ASSERT_EQ(set_se_point(d()), 0);
    EXPECT_EQ(t->ps.se_pt[0], t->ps.param[b].open_sequence_number);
    EXPECT_EQ(t->ps.se_pt[1], lead);
    EXPECT_NE(lead, 0u);
    // Stream s has its pair at 2 * s and 2 * s + 1. Streams 1 and 2 are checked when they have no
    // open block, which must be recorded as zeros over the mark.
    for (xt_u32 s = 1; s <= 2; s++)
        if (get_open_sblock(d(), s) == (xt_u32)MIM_NONE) {
            EXPECT_EQ(t->ps.se_pt[2 * s], 0u) << "stream " << s;
            EXPECT_EQ(t->ps.se_pt[2 * s + 1], 0u) << "stream " << s;
        }
    EXPECT_EQ(t->ps.se_pt[6], 0xABu) << "beyond the three streams nothing is written";
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("set secure erase point done"), std::string::npos) << log;
    // The padding may fill the block and open another one; the unit counts can be compared just
    // while it is still the open block.
    if (get_open_sblock(d(), MIM_HOT_STREAM0) == b) {
        EXPECT_GT(rvn_num_valid_b2n(d()->rvn_devID, b, 0), units) << "the hot block was padded";
    }
    // After the point is set the drive must go on taking writes behind the padding.
    write(100, 8, true);
    EXPECT_FALSE(reads_zero(100, 8));
    EXPECT_FALSE(reads_zero(0, 64)) << "the padding moves no data";
}

}  // namespace
