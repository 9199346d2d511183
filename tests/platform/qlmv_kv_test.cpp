// The driver's key-value service on the drive's namespaces, through its
// ioctl entry: the records at the end of a namespace, the append order of a
// linked block, the staging buffer, the namespace information; what the
// service reads back from the drive when it finds a namespace again; the
// namespace made for the SDK; a namespace that would cut a key-value
// namespace refused; bad requests refused without a change.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_kv.h"
#include "driver/qlmv_mgmt.h"
#include "driver/qlmv_ns.h"
#include "platform/drive_process.h"
#include "qlm_kv_ioctl.h"
#include "uapi_nvme.h"

namespace {

// The small card's whole data capacity in 256 MiB entries: namespace 1 keeps
// room for one key-value block (8 GiB of the SDK's sectors).
constexpr xt_u64 kZoneLbas = 65536;
constexpr xt_u64 kLbas = 60 * kZoneLbas;
constexpr xt_u64 kSeg = 2048;   // sectors of a 1 MiB log segment
constexpr xt_u32 kPages = 16 + 5 * 256;

class DriverKv : public DriveProcess {
protected:
    xt_u64 E = 0;

    void start_host_io()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        E = qlmv_ns_entry_sectors(hd());
        ASSERT_EQ(E, kZoneLbas * 8);
    }
    int io(xt_u32 nsid, unsigned cmd, void *arg, bool writable = true)
    {
        return qlmv_kv_ioctl(hd(), nsid, writable, cmd, reinterpret_cast<unsigned long>(arg));
    }
    int write(xt_u32 nsid, xt_u32 stream, xt_u64 page, void *buf, xt_u32 bytes, xt_u32 staged = 0, xt_u32 cnt = 0)
    {
        nvme_passthru_cmd c{};
        c.cdw2 = bytes;
        c.cdw3 = stream;
        c.addr = reinterpret_cast<xt_u64>(buf);
        c.cdw10 = 1;
        c.cdw11 = (xt_u32)((page * 4096) >> 32);
        c.cdw12 = (xt_u32)(page * 4096);
        c.cdw13 = staged;
        c.cdw14 = cnt;
        return io(nsid, IOCTL_KV_WRITE, &c);
    }
    xt_u32 lba_at(xt_u32 nsid, xt_u32 memid, xt_u32 point)
    {
        xt_u32 page = 0;
        nvme_passthru_cmd c{};
        c.cdw12 = memid;
        c.cdw13 = point;
        c.addr = reinterpret_cast<xt_u64>(&page);
        EXPECT_EQ(io(nsid, IOCTL_KV_GET_LBA, &c), 0);
        return page;
    }
    ns_entry_x info(xt_u32 index)
    {
        ns_entry_x e;
        std::memset(&e, 0xAB, sizeof e);
        nvme_passthru_cmd c{};
        c.cdw2 = index;
        c.addr = reinterpret_cast<xt_u64>(&e);
        EXPECT_EQ(io(1, IOCTL_KV_NS_INFO, &c), 0);
        return e;
    }
    int admin_create(xt_u32 nsid, xt_u64 sectors, xt_u32 *id)
    {
        static xt_u64 data[512];
        data[0] = data[1] = sectors;
        nvme_passthru_cmd c{};
        c.opcode = QLM_KV_NS_MGMT_OPCODE;
        c.addr = reinterpret_cast<xt_u64>(data);
        c.data_len = 4096;
        const int rc = nsid ? io(nsid, NVME_IOCTL_ADMIN_CMD, &c)
                            : qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&c));
        *id = c.result;
        return rc;
    }
};

TEST_F(DriverKv, BlockStateIsOnTheNamespaceAndReadBackWhenFoundAgain)
{
    start_host_io();
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(id, 3u);
    const xt_u64 ns1 = qlmv_ns_sectors(hd(), 1), usable = qlmv_kv_sectors(hd(), 1);
    ASSERT_EQ(ns1, 58 * E);
    EXPECT_LT(usable, ns1) << "the records lie past what the SDK uses";
    EXPECT_GT(usable, ns1 - 16 * kSeg);
    EXPECT_EQ(usable % kSeg, 0u);
    xt_u32 count = 0;
    ASSERT_EQ(io(1, IOCTL_KV_NS_COUNT, &count), 0);
    EXPECT_EQ(count, 3u);
    xt_u32 index = 0;
    ASSERT_EQ(io(1, IOCTL_KV_SET_FLAG, &index), 0);

    // The padding page of the last segment (5), then the link: the block's
    // first page. Three data pages and a staged tail after them.
    std::vector<xt_u8> pages(4 * 4096);
    for (size_t i = 0; i < pages.size(); i++) pages[i] = (xt_u8)(i * 7 + 1);
    ASSERT_EQ(write(1, 0, 4 * 256, pages.data(), 4096), 0);
    xt_u64 block_pages = 0;
    nvme_passthru_cmd link{};
    link.nsid = 0;
    link.cdw2 = 0;
    link.addr = reinterpret_cast<xt_u64>(&block_pages);
    ASSERT_EQ(io(1, IOCTL_KV_LINK_BLOCK, &link), 0);
    EXPECT_EQ(block_pages, kPages);
    EXPECT_EQ(io(1, IOCTL_KV_LINK_BLOCK, &link), -EEXIST);
    ASSERT_EQ(write(1, 0, 0, pages.data(), 3 * 4096), 0);
    std::vector<xt_u8> nvm(4096, 0x5A);
    ASSERT_EQ(write(1, 0, 3, nvm.data(), 4096, 1, 100), 0);
    nvme_passthru_cmd last{};
    last.cdw10 = 5;
    last.cdw13 = 0;
    ASSERT_EQ(io(1, IOCTL_KV_SET_LAST_LS, &last), 0);

    auto expect_state = [&](const char *when) {
        SCOPED_TRACE(when);
        const ns_entry_x e = info(0);
        EXPECT_EQ(e.ns_lba_cnt, usable);
        EXPECT_EQ(e.ns_kv, 1u);
        EXPECT_EQ(e.ns_id, 1u);
        EXPECT_EQ(e.ns_blocks, 1u);
        EXPECT_EQ(e.ns_cur_bid, 0u);
        EXPECT_EQ(e.ns_nvm_cnt, 100u);
        EXPECT_EQ(e.ns_block_map[0].llsid, 5u);
        EXPECT_EQ(e.ns_block_map[0].preserve, 1u);
        const xt_u32 memid = e.ns_block_map[0].block_memid;
        ASSERT_NE(memid, 0u);
        EXPECT_EQ(memid & 3, 0u) << "the low bits name the stream";
        const xt_u32 want[] = {4 * 256, 0, 1, 2, 3, QKV_NO_PAGE};
        for (xt_u32 k = 0; k < 6; k++) EXPECT_EQ(lba_at(1, memid, 16 + k), want[k]) << "point " << 16 + k;
        nvm_recover_s r{};
        nvme_passthru_cmd c{};
        c.cdw2 = e.ns_nvm;
        c.cdw3 = 3;
        c.addr = reinterpret_cast<xt_u64>(&r);
        ASSERT_EQ(io(1, IOCTL_KV_NVM_RECOVER, &c), 0);
        EXPECT_EQ(r.nvm_cnt, 100u);
        EXPECT_EQ(std::memcmp(r.nvm, nvm.data(), 4096), 0);
        xt_u32 size = memid;
        ASSERT_EQ(io(1, IOCTL_KV_BLOCK_SIZE, &size), 0);
        EXPECT_EQ(size, kPages);
        std::vector<xt_u8> back(3 * 4096);
        nvme_passthru_cmd rd{};
        rd.cdw2 = (xt_u32)back.size();
        rd.addr = reinterpret_cast<xt_u64>(back.data());
        ASSERT_EQ(io(1, IOCTL_KV_WRITE, &rd), 0);
        EXPECT_EQ(std::memcmp(back.data(), pages.data(), back.size()), 0);
    };
    expect_state("as written");

    // A namespace made on a free entry changes the default namespace's
    // generation: the service drops what it held of it and reads its records
    // from the drive.
    ASSERT_EQ(qlmv_ns_delete(hd(), 3), 0);
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), ns1);
    expect_state("read back from the namespace");

    // A new namespace reads as blank to the service.
    const ns_entry_x fresh = info(2);
    EXPECT_EQ(fresh.ns_kv, 0u);
    EXPECT_EQ(fresh.ns_blocks, 0u);
    EXPECT_EQ(fresh.ns_stream_cnt, 0u);
    EXPECT_EQ(fresh.ns_stream[0].sc_bid, 0xFFFFu);
    qlmv_blk_ftl_stop(hd());
}

TEST_F(DriverKv, NamespacesForTheSdkAndOnesThatWouldCutAKeyValueNamespace)
{
    start_host_io();
    qlm_os_set_capable(1);
    xt_u32 id = 0;
    ASSERT_EQ(admin_create(0, E, &id), 0);
    ASSERT_EQ(id, 2u);
    xt_u32 index = 0;
    ASSERT_EQ(io(1, IOCTL_KV_SET_FLAG, &index), 0);
    // Namespace 1 holds key-value content and no entry is free: a new
    // namespace would take its end, on either path.
    const xt_u64 ns1 = qlmv_ns_sectors(hd(), 1);
    EXPECT_EQ(admin_create(0, E, &id), 0x4115);
    EXPECT_EQ(admin_create(1, kSeg, &id), 0x4115);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), ns1);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 3), 0u);
    // A freed entry holds the SDK's namespace of one segment and the records.
    ASSERT_EQ(qlmv_ns_delete(hd(), 2), 0);
    EXPECT_EQ(admin_create(1, kSeg + 1, &id), 0x4002) << "not whole segments";
    ASSERT_EQ(admin_create(1, kSeg, &id), 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 2), E);
    EXPECT_GE(qlmv_kv_sectors(hd(), 2), kSeg);
    qlm_os_set_capable(0);
    ASSERT_EQ(qlmv_ns_delete(hd(), 2), 0);
    EXPECT_EQ(admin_create(1, kSeg, &id), -13);
    qlm_os_set_capable(-1);
    qlmv_blk_ftl_stop(hd());
}

TEST_F(DriverKv, BadRequestsAreRefusedAndChangeNothing)
{
    start_host_io();
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    const xt_u64 usable = qlmv_kv_sectors(hd(), 1);
    std::vector<xt_u8> page(4096, 1);
    xt_u64 block_pages = 0;
    nvme_passthru_cmd link{};
    link.cdw2 = (xt_u32)(usable >> 24);   // one past the SDK's blocks
    link.addr = reinterpret_cast<xt_u64>(&block_pages);
    nvme_passthru_cmd none{};
    struct {
        const char *what;
        int rc;
    } cases[] = {
        {"a write past the SDK's sectors", write(1, 0, usable / 8, page.data(), 4096)},
        {"a write not of whole pages", write(1, 0, 0, page.data(), 512)},
        {"a staged count of a whole page", write(1, 0, 0, page.data(), 4096, 1, 4096)},
        {"a stream past the four", write(1, 4, 0, page.data(), 4096)},
        {"a block past the namespace's", io(1, IOCTL_KV_LINK_BLOCK, &link)},
        {"the last segment of a stream without a block", io(1, IOCTL_KV_SET_LAST_LS, &none)},
        {"a namespace that does not exist", io(9, IOCTL_KV_NS_COUNT, &id)},
        {"an unknown ioctl", io(1, 0xC0084E3Fu, &none)},
        {"an unknown ioctl, its argument unread", io(1, 0xC0084E32u, nullptr)},
    };
    const int want[] = {-EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -ENOENT, -ENOTTY, -ENOTTY};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) EXPECT_EQ(cases[i].rc, want[i]) << cases[i].what;
    const ns_entry_x e = info(0);
    EXPECT_EQ(e.ns_blocks, 0u);
    EXPECT_EQ(e.ns_nvm_cnt, 0u);
    EXPECT_EQ(e.ns_kv, 0u);
    qlmv_blk_ftl_stop(hd());
}

// A device open for reading changes nothing: every call that writes data or
// the service's records is EBADF there (what it would have done is checked
// through the namespace afterwards), while the queries answer.
TEST_F(DriverKv, ADeviceOpenForReadingChangesNothing)
{
    start_host_io();
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    const xt_u64 ns1 = qlmv_ns_sectors(hd(), 1);
    std::vector<xt_u8> page(4096, 0x3C), back(4096, 0);
    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_WRITE, 0, 4096, page.data()), 0);
    // A block linked and a tail staged through a writable device, for the
    // unlink, the last segment and the clean to act on.
    xt_u64 block_pages = 0;
    nvme_passthru_cmd link{};
    link.addr = reinterpret_cast<xt_u64>(&block_pages);
    ASSERT_EQ(io(1, IOCTL_KV_LINK_BLOCK, &link), 0);
    nvme_passthru_cmd link1 = link;
    link1.cdw2 = 1;
    std::vector<xt_u8> zeros(4096, 0);
    nvme_passthru_cmd unlink{};
    nvme_passthru_cmd last{};
    last.cdw10 = 5;
    nvme_passthru_cmd rec{};
    rec.cdw2 = 1;
    xt_u32 index = 0;
    int clean_arg = 0;
    xt_u64 range[2] = {0, 4096};
    const ns_entry_x before = info(0);
    auto ro_write = [&](xt_u32 staged, xt_u32 cnt) {
        nvme_passthru_cmd c{};
        c.cdw2 = 4096;
        c.addr = reinterpret_cast<xt_u64>(zeros.data());
        c.cdw10 = 1;
        c.cdw13 = staged;
        c.cdw14 = cnt;
        return io(1, IOCTL_KV_WRITE, &c, false);
    };
    struct {
        const char *what;
        int rc;
    } cases[] = {
        {"a plain write", ro_write(0, 0)},
        {"a staged write", ro_write(1, 100)},
        {"a link", io(1, IOCTL_KV_LINK_BLOCK, &link1, false)},
        {"an unlink", io(1, IOCTL_KV_UNLINK_BLOCK, &unlink, false)},
        {"a last segment", io(1, IOCTL_KV_SET_LAST_LS, &last, false)},
        {"a stream record", io(1, IOCTL_KV_RECORD_STREAM, &rec, false)},
        {"the key-value mark", io(1, IOCTL_KV_SET_FLAG, &index, false)},
        {"a clean", io(1, IOCTL_KV_CLEAN, &clean_arg, false)},
        {"a discard", io(1, 0x1277, range, false)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, -EBADF) << c.what;

    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_READ, 0, 4096, back.data()), 0);
    EXPECT_EQ(back, page) << "the namespace's data is as it was";
    const ns_entry_x after = info(0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the records are as they were";
    EXPECT_EQ(after.ns_blocks, 1u);
    EXPECT_EQ(after.ns_kv, 0u);
    EXPECT_EQ(after.ns_nvm_cnt, 0u);

    // The queries answer on a device open for reading.
    xt_u32 count = 0;
    EXPECT_EQ(io(1, IOCTL_KV_NS_COUNT, &count, false), 0);
    EXPECT_EQ(count, 2u);
    xt_u32 size = before.ns_block_map[0].block_memid;
    EXPECT_EQ(io(1, IOCTL_KV_BLOCK_SIZE, &size, false), 0);
    EXPECT_EQ(size, kPages);
    nvme_passthru_cmd rd{};
    rd.cdw2 = 4096;
    rd.addr = reinterpret_cast<xt_u64>(back.data());
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(io(1, IOCTL_KV_WRITE, &rd, false), 0);
    EXPECT_EQ(back, page);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), ns1);
    qlmv_blk_ftl_stop(hd());
}

// A call acts on the namespace of the device it is sent to: the key-value
// mark of another namespace's index is refused and writes nothing there
// (the records of namespace 1 lie at its end, which is the main block
// device's too).
TEST_F(DriverKv, ACallNeverActsOnAnotherNamespace)
{
    start_host_io();
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(id, 2u);
    const xt_u64 ns1 = qlmv_ns_sectors(hd(), 1);
    // The last 256 KiB of namespace 1, where its service records would go.
    constexpr xt_u32 kTail = 256 * 1024;
    std::vector<xt_u8> pattern(kTail), back(kTail);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (xt_u8)(i * 13 + 5);
    const xt_u64 at = ns1 - kTail / 512;
    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_WRITE, at, kTail, pattern.data()), 0);
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable" : "open for reading");
        xt_u32 index = 0;   // namespace 1's, sent to namespace 2
        EXPECT_EQ(io(2, IOCTL_KV_SET_FLAG, &index, writable), writable ? -EINVAL : -EBADF);
        index = 5;
        EXPECT_EQ(io(2, IOCTL_KV_SET_FLAG, &index, writable), writable ? -EINVAL : -EBADF);
    }
    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_READ, at, kTail, back.data()), 0);
    EXPECT_EQ(back, pattern) << "namespace 1's end is untouched";
    EXPECT_EQ(info(0).ns_kv, 0u);
    EXPECT_EQ(info(1).ns_kv, 0u);
    // Its own index marks the namespace the device belongs to.
    xt_u32 own = 1;
    ASSERT_EQ(io(2, IOCTL_KV_SET_FLAG, &own), 0);
    EXPECT_EQ(info(1).ns_kv, 1u);
    EXPECT_EQ(info(0).ns_kv, 0u);
    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_READ, at, kTail, back.data()), 0);
    EXPECT_EQ(back, pattern);
    qlmv_blk_ftl_stop(hd());
}

// Records that were written but whose two state slots both fail their check
// are not taken for a new namespace: every call on the namespace answers
// EUCLEAN (the drive-wide queries still answer) until a clean formats the
// records again. The first state cut short while it was written (the other
// slot never written) leaves a new namespace.
TEST_F(DriverKv, DamagedRecordsAreReportedAndFormattedOnlyByAClean)
{
    start_host_io();
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(id, 3u);
    const xt_u64 ns1 = qlmv_ns_sectors(hd(), 1), ns3 = qlmv_ns_sectors(hd(), 3);
    xt_u32 index = 0;
    ASSERT_EQ(io(1, IOCTL_KV_SET_FLAG, &index), 0);
    xt_u64 block_pages = 0;
    nvme_passthru_cmd link{};
    link.addr = reinterpret_cast<xt_u64>(&block_pages);
    ASSERT_EQ(io(1, IOCTL_KV_LINK_BLOCK, &link), 0);   // both slots written now
    // The two 32 KiB slots end the namespace; a byte of each one's body flips.
    auto flip = [&](xt_u32 nsid, xt_u64 sector) {
        std::vector<xt_u8> b(4096);
        ASSERT_EQ(qlmv_ns_rw(hd(), nsid, QLM_BIO_READ, sector, 4096, b.data()), 0);
        b[64 + 3] ^= 0x10;
        ASSERT_EQ(qlmv_ns_rw(hd(), nsid, QLM_BIO_WRITE, sector, 4096, b.data()), 0);
    };
    flip(1, ns1 - 128);
    flip(1, ns1 - 64);
    // The service reads namespace 1 from the drive again once namespace 2
    // is made anew.
    ASSERT_EQ(qlmv_ns_delete(hd(), 2), 0);
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    ASSERT_EQ(qlmv_ns_sectors(hd(), 1), ns1);

    ns_entry_x e{};
    nvme_passthru_cmd q{};
    q.addr = reinterpret_cast<xt_u64>(&e);
    EXPECT_EQ(io(1, IOCTL_KV_NS_INFO, &q), -EUCLEAN) << "not answered as a new namespace";
    EXPECT_EQ(io(2, IOCTL_KV_NS_INFO, &q), -EUCLEAN) << "also asked through another namespace";
    std::vector<xt_u8> page(4096, 7);
    EXPECT_EQ(write(1, 0, 0, page.data(), 4096), -EUCLEAN);
    EXPECT_EQ(io(1, IOCTL_KV_SET_FLAG, &index), -EUCLEAN);
    xt_u32 count = 0;
    EXPECT_EQ(io(1, IOCTL_KV_NS_COUNT, &count), 0) << "the drive's count answers";
    EXPECT_EQ(count, 3u);
    int clean_arg = 0;
    EXPECT_EQ(io(1, IOCTL_KV_CLEAN, &clean_arg, false), -EBADF);
    EXPECT_EQ(io(1, IOCTL_KV_NS_INFO, &q), -EUCLEAN);
    ASSERT_EQ(io(1, IOCTL_KV_CLEAN, &clean_arg), 0);
    e = info(0);
    EXPECT_EQ(e.ns_kv, 0u);
    EXPECT_EQ(e.ns_blocks, 0u);
    EXPECT_EQ(e.ns_lba_cnt, qlmv_kv_sectors(hd(), 1));
    // The clean's state is the one read back from the drive.
    ASSERT_EQ(io(1, IOCTL_KV_SET_FLAG, &index), 0);
    ASSERT_EQ(qlmv_ns_delete(hd(), 2), 0);
    ASSERT_EQ(qlmv_ns_create(hd(), E, &id), 0);
    EXPECT_EQ(info(0).ns_kv, 1u);

    // Namespace 3's first state cut short: its slot 1 holds the head of
    // state 1 and a body that fails the check, slot 0 was never written.
    std::vector<xt_u8> slot(4096, 0);
    const char magic[8] = {'Q', 'L', 'M', 'K', 'V', 'N', 'S', '1'};
    std::memcpy(slot.data(), magic, 8);
    const xt_u64 seq = 1;
    const xt_u32 body = 64, crc = 0x12345678;
    std::memcpy(slot.data() + 8, &seq, 8);
    std::memcpy(slot.data() + 16, &body, 4);
    std::memcpy(slot.data() + 20, &crc, 4);
    ASSERT_EQ(qlmv_ns_rw(hd(), 3, QLM_BIO_WRITE, ns3 - 64, 4096, slot.data()), 0);
    const ns_entry_x fresh = info(2);
    EXPECT_EQ(fresh.ns_kv, 0u);
    EXPECT_EQ(fresh.ns_blocks, 0u);
    ASSERT_EQ(io(3, IOCTL_KV_SET_FLAG, &(index = 2)), 0);
    EXPECT_EQ(info(2).ns_kv, 1u);
    qlmv_blk_ftl_stop(hd());
}

// A state slot as read back, checked on its own: its head, its CRC and the
// records its body must hold.
TEST(KvSlot, ASlotIsTakenOnlyWhenItsBodyHoldsWhatItNames)
{
    constexpr size_t kHead = 64;
    constexpr xt_u64 kSectors = 1ull << 25;   // 16 GiB: two blocks' append orders
    struct slot_case {
        const char *name;
        xt_u32 blocks;       // linked blocks named in the head
        xt_u32 body_cut;     // bytes the body falls short of its records
        bool staged;         // a stream with staged bytes
        bool bad_crc;
        int want;
        xt_u32 pages = kPages;   // append points of a block
    } cases[] = {
        {"as written", 2, 0, true, false, 0},
        {"nothing linked", 0, 0, false, false, 0},
        {"body short of its last block", 2, 24, true, false, -EUCLEAN},
        {"body short of the staged bytes", 0, 1, true, false, -EUCLEAN},
        {"body of the head alone", 2, 64 + 4096 + 48, true, false, -EUCLEAN},
        {"more blocks than a namespace links", QKV_BLOCK_MAX + 1, 0, false, false, -EUCLEAN},
        {"CRC does not hold", 2, 0, true, true, -EUCLEAN},
        {"blocks of all the 8 GiB between two block ids", 2, 0, true, false, 0, 1u << 21},
        {"blocks larger than the space between two block ids", 2, 0, true, false, -EUCLEAN, (1u << 21) + 1},
    };
    for (const slot_case &c : cases) {
        const xt_u32 named = c.blocks > 2 ? 0 : c.blocks;
        const size_t full = 4 * 16 + (c.staged ? QKV_NVM_SIZE : 0) + named * 24;
        std::vector<xt_u8> slot(kHead + full, 0);
        memcpy(&slot[0], "QLMKVNS1", 8);
        slot[8] = 5;
        const xt_u32 body = (xt_u32)(full - c.body_cut), pages = c.pages;
        memcpy(&slot[16], &body, 4);
        memcpy(&slot[24], &pages, 4);
        memcpy(&slot[28], &c.blocks, 4);
        if (c.staged) slot[kHead + 16 + 8] = 10;   // stream 1's staged bytes
        for (xt_u32 b = 0; b < named; b++) {
            const size_t at = kHead + 4 * 16 + (c.staged ? QKV_NVM_SIZE : 0) + b * 24;
            slot[at] = (xt_u8)b;   // bid
            slot[at + 20] = 9;     // points
        }
        xt_u32 crc = (xt_u32)crc32(0, slot.data() + kHead, body) ^ (c.bad_crc ? 1u : 0u);
        memcpy(&slot[20], &crc, 4);
        xt_u32 blocks = ~0u;
        EXPECT_EQ(qlmv_kv_test_parse_slot(slot.data(), slot.size(), kSectors, &blocks), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(blocks, named) << c.name;
        }
    }
    const std::vector<xt_u8> zeros(kHead, 0);
    EXPECT_EQ(qlmv_kv_test_parse_slot(zeros.data(), zeros.size(), kSectors, nullptr), 1) << "a blank slot";
}

}  // namespace
