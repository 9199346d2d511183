// Namespaces of a drive through the driver: made (the default namespace
// giving up its last entries), written and read at their edges and across
// their entries (also where a namespace's next entry is not the device's
// next), deleted, and made again on entries another namespace used, which
// then read as zeros. No namespace ever reads or writes another's sectors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_mgmt.h"
#include "driver/qlmv_ns.h"
#include "uapi_nvme.h"
#include "platform/drive_process.h"
#include "qlm_namespace.h"
#include "qlm_nvme_ioctl.h"

namespace {

// Four map zones (entries) of 65,536 LBAs: a map larger than the small
// card, which the test never fills.
constexpr xt_u64 kZoneLbas = 65536;
constexpr xt_u64 kLbas = 4 * kZoneLbas;
constexpr xt_u32 kEdge = 8192;   // bytes written at each edge

std::vector<xt_u8> pattern(size_t n, xt_u32 seed)
{
    std::vector<xt_u8> v(n);
    std::mt19937 g(seed);
    for (auto &b : v) b = (xt_u8)g();
    return v;
}

class Namespaces : public DriveProcess {
protected:
    xt_u64 E = 0;   // sectors of an entry

    void start_host_io()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        E = qlmv_ns_entry_sectors(hd());
        ASSERT_EQ(E, kZoneLbas * 8);
    }
    xt_u32 make(xt_u64 entries)
    {
        xt_u32 id = 0;
        EXPECT_EQ(qlmv_ns_create(hd(), entries * E, &id), 0);
        return id;
    }
    // Device entries of a namespace, in its order.
    std::vector<xt_u32> owned(xt_u32 id)
    {
        std::vector<xt_u32> v;
        qlm_namespace_context_t *c = get_namespace_context(hd()->blk_ftl->namespace_mgr, id);
        for (xt_u32 k = 0; c && k < get_namespace_entry_count(c); k++) v.push_back(get_namespace_table_entry(c, k)->entry_id);
        return v;
    }
    // What each namespace wrote where (namespace sector -> bytes).
    std::map<xt_u32, std::map<xt_u64, std::vector<xt_u8>>> wrote;
    void put(xt_u32 id, xt_u64 sector, const std::vector<xt_u8> &b)
    {
        ASSERT_EQ(qlmv_ns_rw(hd(), id, QLM_BIO_WRITE, sector, (xt_u32)b.size(), const_cast<xt_u8 *>(b.data())), 0)
            << "ns " << id << " sector " << sector;
        wrote[id][sector] = b;
    }
    // Both edges of the namespace and, with more than one entry, across each
    // of its entry boundaries.
    void write_edges(xt_u32 id, xt_u32 seed)
    {
        const xt_u64 n = qlmv_ns_sectors(hd(), id);
        put(id, 0, pattern(kEdge, seed));
        put(id, n - kEdge / 512, pattern(kEdge, seed + 1));
        for (xt_u64 b = E; b < n; b += E) put(id, b - kEdge / 1024, pattern(kEdge, seed + 2 + (xt_u32)(b / E)));
    }
    void expect_all()
    {
        for (auto &[id, m] : wrote)
            for (auto &[sector, b] : m) {
                std::vector<xt_u8> r(b.size(), 0xEE);
                ASSERT_EQ(qlmv_ns_rw(hd(), id, QLM_BIO_READ, sector, (xt_u32)r.size(), r.data()), 0);
                EXPECT_TRUE(r == b) << "ns " << id << " sector " << sector << " holds other bytes";
            }
    }
    // The namespace's data is where its entries say on the device.
    void expect_on_device(xt_u32 id)
    {
        const auto ents = owned(id);
        for (auto &[sector, b] : wrote[id]) {
            std::vector<xt_u8> r(512);
            const xt_u64 dev = ents[sector / E] * E + sector % E;
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, dev, 512, r.data()), 0);
            EXPECT_EQ(memcmp(r.data(), b.data(), 512), 0) << "ns " << id << " sector " << sector;
        }
    }
};

TEST_F(Namespaces, EdgesStayInTheirNamespaceAndNewOnesReadZeros)
{
    start_host_io();
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0u) << "no namespace until one is made";
    EXPECT_EQ(qlmv_ns_create(hd(), E + 8, nullptr), -EINVAL);

    // The default namespace takes the drive and gives up its last entries.
    const xt_u32 a = make(1), b = make(1);
    ASSERT_EQ(a, 2u);
    ASSERT_EQ(b, 3u);
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b1110u);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), 2 * E);
    EXPECT_EQ(owned(a), (std::vector<xt_u32>{3}));
    EXPECT_EQ(owned(b), (std::vector<xt_u32>{2}));
    xt_u32 none = 0;
    EXPECT_EQ(qlmv_ns_create(hd(), 3 * E, &none), -ENOSPC) << "more than the default namespace holds";
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), 2 * E) << "a refused namespace takes nothing";

    write_edges(1, 10);
    write_edges(a, 20);
    write_edges(b, 30);
    expect_all();
    expect_on_device(a);

    // Namespace a goes; the next one takes its entry and then the default
    // namespace's last: its two entries are not neighbours on the device.
    ASSERT_EQ(qlmv_ns_delete(hd(), a), 0);
    EXPECT_EQ(qlmv_ns_sectors(hd(), a), 0u);
    std::vector<xt_u8> r(kEdge);
    EXPECT_EQ(qlmv_ns_rw(hd(), a, QLM_BIO_READ, 0, kEdge, r.data()), -ENOENT);
    wrote.erase(a);
    // The next one would take the default namespace's last entry, which
    // holds data: refused until that entry is trimmed.
    xt_u32 refused = 0;
    EXPECT_EQ(qlmv_ns_create(hd(), 2 * E, &refused), -EBUSY);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), 2 * E) << "a refused namespace takes nothing";
    expect_all();
    ASSERT_EQ(qlmv_ns_rw(hd(), 1, QLM_BIO_DISCARD, E, (xt_u32)(E * 512), nullptr), 0);
    wrote[1].erase(wrote[1].rbegin()->first);   // the default namespace's end moved
    wrote[1].erase(E - kEdge / 1024);
    const xt_u32 c = make(2);
    ASSERT_EQ(c, 2u) << "the lowest free identifier";
    EXPECT_EQ(owned(c), (std::vector<xt_u32>{1, 3}));
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), E);
    for (xt_u64 s : {(xt_u64)0, E - kEdge / 512, E, 2 * E - kEdge / 512}) {
        std::vector<xt_u8> z(kEdge, 0xEE);
        ASSERT_EQ(qlmv_ns_rw(hd(), c, QLM_BIO_READ, s, kEdge, z.data()), 0);
        EXPECT_EQ(z, std::vector<xt_u8>(kEdge, 0)) << "sector " << s << ": what others left is gone";
    }
    // A request across c's entries is cut into two device ranges; an
    // unaligned one first (read back at once: the edges' writes cover it).
    put(c, E - 3, pattern(3 * 512 + 4096, 60));
    expect_all();
    expect_on_device(c);
    wrote[c].clear();
    write_edges(c, 40);
    write_edges(1, 50);
    expect_all();
    expect_on_device(c);
    expect_on_device(b);
    EXPECT_EQ(qlmv_ns_rw(hd(), c, QLM_BIO_READ, 2 * E - 1, 1024, r.data()), -EINVAL) << "past its end";

    qlmv_blk_ftl_stop(hd());
}

// Namespace Management through the drive's ioctl: create answers the new
// identifier, delete takes it; both need CAP_SYS_ADMIN.
TEST_F(Namespaces, ManagementCommandMakesAndDeletesNamespaces)
{
    start_host_io();
    auto admin = [&](nvme_passthru_cmd &c) {
        return qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&c));
    };
    xt_u64 size[512] = {E, E};
    nvme_passthru_cmd c{};
    c.opcode = 0x0D;
    c.addr = reinterpret_cast<xt_u64>(size);
    c.data_len = 4096;
    qlm_os_set_capable(0);
    EXPECT_EQ(admin(c), -13);
    qlm_os_set_capable(1);
    ASSERT_EQ(admin(c), 0);
    EXPECT_EQ(c.result, 2u);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 2), E);
    size[1] = E / 2;
    EXPECT_EQ(admin(c), 0x4002) << "not a whole entry";
    size[1] = 4 * E;
    EXPECT_EQ(admin(c), 0x4115) << "more than the drive has";
    nvme_passthru_cmd del{};
    del.opcode = 0x0D;
    del.cdw10 = 1;
    del.nsid = 2;
    EXPECT_EQ(admin(del), 0);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 2), 0u);
    EXPECT_EQ(admin(del), 0x400B);
    qlm_os_set_capable(-1);
    qlmv_blk_ftl_stop(hd());
}

// The first namespace takes the drive's last entries from the default
// namespace, which is the drive's block device: data there refuses the
// create (nothing changes) until the host trims it.
TEST_F(Namespaces, CreateNeverTakesTheDriveDataOfTheDefaultNamespace)
{
    start_host_io();
    const xt_u64 all = qlmv_blk_io_sectors(hd());
    const auto tail = pattern(4 << 20, 5);
    const xt_u64 at = 3 * E - tail.size() / 512;   // the end of the third entry
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, at, (xt_u32)tail.size(), const_cast<xt_u8 *>(tail.data())), 0);
    xt_u32 id = 0;
    EXPECT_EQ(qlmv_ns_create(hd(), E, &id), 0) << "the last entry holds nothing";
    EXPECT_EQ(owned(id), (std::vector<xt_u32>{3}));
    (void)qlm_os_console_take();
    EXPECT_EQ(qlmv_ns_create(hd(), E, &id), -EBUSY);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("it would take sectors " + std::to_string(2 * E) + " to " + std::to_string(3 * E - 1) +
                       " of namespace 1, which hold data"),
              std::string::npos)
        << log;
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), 3 * E);
    std::vector<xt_u8> r(tail.size());
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, at, (xt_u32)r.size(), r.data()), 0);
    EXPECT_TRUE(r == tail) << "the drive's data stays";
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 2 * E, (xt_u32)(E * 512), nullptr), 0);
    EXPECT_EQ(qlmv_ns_create(hd(), E, &id), 0) << "trimmed: free to take";
    EXPECT_EQ(qlmv_blk_io_sectors(hd()), all) << "the drive's own block device stays the whole device";
    qlmv_blk_ftl_stop(hd());
}

// Format NVM erases the data of every namespace but keeps the namespaces:
// what is served after it is what the next start serves, with what was
// written since.
class NamespaceRestarts : public Namespaces {
protected:
    void restart()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        start_host_io();
    }
};

TEST_F(NamespaceRestarts, NamespacesAndTheirDataOutliveFormatAndRestart)
{
    start_host_io();
    const xt_u32 a = make(1);
    ASSERT_EQ(a, 2u);
    const auto entries = owned(a);
    write_edges(a, 70);
    nvme_passthru_cmd fmt{};
    fmt.opcode = 0x80;
    qlm_os_set_capable(1);
    ASSERT_EQ(qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&fmt)), 0);
    qlm_os_set_capable(-1);
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u) << "the format keeps the namespaces";
    std::vector<xt_u8> z(kEdge, 0xEE);
    ASSERT_EQ(qlmv_ns_rw(hd(), a, QLM_BIO_READ, 0, kEdge, z.data()), 0);
    EXPECT_EQ(z, std::vector<xt_u8>(kEdge, 0)) << "and erases their data";
    wrote.clear();
    write_edges(a, 80);
    write_edges(1, 90);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u);
    EXPECT_EQ(qlmv_ns_sectors(hd(), a), E);
    EXPECT_EQ(qlmv_ns_sectors(hd(), 1), 3 * E);
    ASSERT_EQ(owned(a), entries);
    expect_all();
    expect_on_device(a);
    qlmv_blk_ftl_stop(hd());
}

// A change of map kind changes the size of an entry: refused while
// namespaces are on the drive (they and their data stay), made once they are
// deleted.
TEST_F(NamespaceRestarts, MapKindChangeWaitsUntilNoNamespaceIsLeft)
{
    start_host_io();
    const xt_u32 a = make(1);
    write_edges(a, 100);
    qlm_os_set_capable(1);
    nvme_passthru_cmd c{};
    c.opcode = 0xD9;
    c.cdw10 = 4;
    auto change = [&] { return qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&c)); };
    (void)qlm_os_console_take();
    EXPECT_EQ(change(), 0x4002);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("qlm_change_map map 4 refused: namespaces 0x6 are on the drive, delete them first"),
              std::string::npos)
        << log;
    EXPECT_EQ(hd()->blk_ftl->fmap_size, 1u);
    expect_all();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u);
    expect_all();

    qlm_os_set_capable(1);
    ASSERT_EQ(qlmv_ns_delete(hd(), a), 0);
    ASSERT_EQ(qlmv_ns_delete(hd(), 1), 0);
    EXPECT_EQ(change(), 0);
    EXPECT_EQ(hd()->blk_ftl->fmap_size, 4u);
    qlm_os_set_capable(-1);
    qlmv_blk_ftl_stop(hd());
}

// A capacity change and a change of the provisioned capacity move the
// drive's end, where the namespaces' entries lie, and erase the drive: both
// are refused while namespaces are on it, which keep their data; made once
// they are deleted.
TEST_F(NamespaceRestarts, CapacityChangesWaitUntilNoNamespaceIsLeft)
{
    start_host_io();
    const xt_u32 a = make(1);
    write_edges(a, 110);
    write_edges(1, 120);
    const xt_u64 cap = qlm_get_logic_capacity(hd()->blk_ftl);
    qlm_os_set_capable(1);
    // The smallest capacity the map takes: larger than the test's drive.
    constexpr xt_u64 kTarget = 3936256;
    nvme_passthru_cmd grow{};
    grow.opcode = 0xD4;
    grow.cdw10 = (xt_u32)kTarget;
    nvme_passthru_cmd prov{};
    prov.opcode = 0xD5;   // the vendor feature of the provisioned capacity, in GB
    prov.cdw10 = 0xAC;
    prov.cdw11 = 1;
    for (nvme_passthru_cmd *c : {&grow, &prov}) {
        SCOPED_TRACE((int)c->opcode);
        (void)qlm_os_console_take();
        EXPECT_EQ(qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(c)), 0x4002);
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find("refused: namespaces 0x6 are on the drive, delete them first"), std::string::npos) << log;
        EXPECT_EQ(qlm_get_logic_capacity(hd()->blk_ftl), cap);
        EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u);
        expect_all();
    }
    qlm_os_set_capable(-1);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(qlmv_ns_bitmap(hd()), 0b110u);
    expect_all();

    qlm_os_set_capable(1);
    ASSERT_EQ(qlmv_ns_delete(hd(), a), 0);
    ASSERT_EQ(qlmv_ns_delete(hd(), 1), 0);
    EXPECT_EQ(qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&grow)), 0);
    EXPECT_EQ(qlm_get_logic_capacity(hd()->blk_ftl), kTarget);
    qlm_os_set_capable(-1);
    qlmv_blk_ftl_stop(hd());
}

}  // namespace
