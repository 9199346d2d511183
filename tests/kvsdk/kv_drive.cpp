/*
 * Runs a simulated drive for the key-value SDK's tests and connects it to the service the SDK
 * calls. KvDrive brings up the drive process, the block FTL, block I/O and the key-value layer in
 * that order, then attaches a table of callbacks through which namespace queries, ioctls and reads
 * reach the drive. Stopping detaches the table first, so that no call meets a drive that is going
 * down. A restart keeps the drive's image and a stop removes it. Faults and call counts go
 * straight to the key-value layer.
 */
#include "kv_drive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_kv.h"
#include "driver/qlmv_ns.h"
#include "kvsvc.h"
#include "platform/drive_process.h"


namespace {

qlmv_host_drive *drive_of(void *ctx) { return static_cast<qlmv_host_drive *>(ctx); }
// The callbacks get namespaces counted from 0 and the drive counts from 1, hence the + 1. A size
// of 0 sectors means that the namespace does not exist.
bool ns_exists(void *ctx, int ns) { return qlmv_ns_sectors(drive_of(ctx), (xt_u32)ns + 1) != 0; }
int ioctl_ns(void *ctx, int ns, bool writable, unsigned long nr, void *arg)
{
    return qlmv_kv_ioctl(drive_of(ctx), (xt_u32)ns + 1, writable, (unsigned int)nr, reinterpret_cast<unsigned long>(arg));
}

// Any byte range, as a block device's file reads it: the sectors that hold
// it, then the part asked for; clipped to the namespace.
ssize_t read_ns(void *ctx, int ns, void *buf, size_t len, uint64_t off)
{
    qlmv_host_drive *hd = drive_of(ctx);
    const uint64_t size = qlmv_ns_sectors(hd, (xt_u32)ns + 1) * 512;
    // Reading at or past the end gives 0 bytes, as at the end of a file, and not an error.
    if (off >= size) return 0;
    len = (size_t)std::min<uint64_t>(len, size - off);
    std::vector<uint8_t> bounce;
    for (size_t done = 0; done < len;) {
        const uint64_t at = off + done, first = at / 512 * 512;
        // Each round handles at most 1 MiB counted from the sector start, so the widened buffer
        // never exceeds 1 MiB.
        const size_t n = (size_t)std::min<uint64_t>(len - done, (1u << 20) - (at - first));
        // Rounds the end up to a whole sector. For 100 bytes at 700, first is 512 and the end 800
        // becomes 1024: one sector is read, and the copy starts 188 bytes into it.
        bounce.resize((at + n + 511) / 512 * 512 - first);
        const int rc =
            qlmv_ns_rw(hd, (xt_u32)ns + 1, QLM_BIO_READ, first / 512, (xt_u32)bounce.size(), bounce.data());
        if (rc) return rc;
        std::memcpy(static_cast<uint8_t *>(buf) + done, bounce.data() + (at - first), n);
        done += n;
    }
    return (ssize_t)len;
}

// The drive's processes, as the driver's fixture runs them (not a test of
// its own).
class Sim : public DriveProcess {
public:
    // gtest declares TestBody pure virtual; without this body a Sim could not be created as a
    // plain member.
    void TestBody() override {}
    void begin() { DriveProcess::SetUp(); }
    void end() { DriveProcess::TearDown(); }
    using DriveProcess::hd;
    qlmError open() { return start_process(); }
    void close() { close_in_order(); }
    using DriveProcess::cut_power;
    bool after_power_loss() const { return ccp_ && ccp_->report_pf == 1; }
    void remove_image() { std::remove(image_.c_str()); }
    // Detaches before the base class ends the process, so this path too leaves no attached
    // callbacks to a stopped drive.
    void stop_process() override
    {
        kvsvc_attach_drive(nullptr);
        DriveProcess::stop_process();
    }
};

}  // namespace

struct KvDrive::impl {
    Sim sim;
    // Its address is handed to the service, so it has to live as long as the attachment and cannot
    // be a local of up().
    kvsvc_drive nodes{};
    uint64_t ns_sectors = 0;
    uint32_t block_pages = 0;
    // Makes down() harmless when repeated, as happens when stop() is followed by the destructor.
    bool running = false;
    bool after_power_loss = false;   // the last start took the power-fail path

    void up()
    {
        ASSERT_EQ(sim.open(), NO_ERROR);
        // Set before the remaining steps, so that down() still closes the process if one of them
        // fails.
        running = true;
        // The block FTL's start ends the device layer's report of the loss.
        after_power_loss = sim.after_power_loss();
        ASSERT_EQ(qlmv_blk_ftl_start(sim.hd(), 1), NO_ERROR);
        // Eight 512-byte sectors make 4 KiB; the doubled figure corresponds to two namespaces of
        // this size.
        ASSERT_EQ(qlmv_blk_io_start(sim.hd(), 2 * ns_sectors / 8), NO_ERROR);
        ASSERT_EQ(qlmv_kv_configure(sim.hd(), block_pages, 64), 0);
        // Holds across restarts; the destructor sets it back to -1.
        qlm_os_set_capable(1);
        nodes = kvsvc_drive{sim.hd(), ns_exists, ioctl_ns, read_ns};
        kvsvc_attach_drive(&nodes);
    }
    void down()
    {
        if (!running) return;
        running = false;
        kvsvc_attach_drive(nullptr);
        qlmv_blk_ftl_stop(sim.hd());
        sim.close();
    }
};

KvDrive::KvDrive() : p_(new impl) { p_->sim.begin(); }

KvDrive::~KvDrive()
{
    stop();
    qlm_os_set_capable(-1);
    p_->sim.end();
}

// Begins with a stop, which removes any earlier image, so the drive starts empty. Both sizes are
// kept for later restarts.
void KvDrive::start(uint64_t ns_sectors, uint32_t block_pages)
{
    stop();
    p_->ns_sectors = ns_sectors;
    p_->block_pages = block_pages;
    // An ASSERT in up() leaves only up(); this wrapper passes the failure on and ends the caller
    // too.
    ASSERT_NO_FATAL_FAILURE(p_->up());
    // Namespace 1 takes the whole drive when it is made; the one made and
    // deleted next leaves its entries free.
    xt_u32 id = 0;
    ASSERT_EQ(qlmv_ns_create(p_->sim.hd(), ns_sectors, &id), 0);
    ASSERT_EQ(qlmv_ns_delete(p_->sim.hd(), id), 0);
    ASSERT_EQ(qlmv_ns_sectors(p_->sim.hd(), 1), ns_sectors);
}

void KvDrive::restart()
{
    p_->down();
    ASSERT_NO_FATAL_FAILURE(p_->up());
}

// Skips the FTL's orderly stop. running is cleared first, so a later down() does not shut down a
// process that is already gone.
void KvDrive::power_cut_restart()
{
    if (p_->running) {
        p_->running = false;
        kvsvc_attach_drive(nullptr);
        ASSERT_NO_FATAL_FAILURE(p_->sim.cut_power());
    }
    ASSERT_NO_FATAL_FAILURE(p_->up());
    EXPECT_TRUE(p_->after_power_loss) << "the start after a power loss";
}

void KvDrive::stop()
{
    p_->down();
    p_->sim.remove_image();
}

// Changes only what the service sees: the drive and its content stay as they are.
void KvDrive::attach_nodes(bool on) { kvsvc_attach_drive(on ? &p_->nodes : nullptr); }

uint64_t KvDrive::kv_sectors(uint32_t nsid) { return qlmv_kv_sectors(p_->sim.hd(), nsid); }

void KvDrive::fail(qlmv_kv_op op, unsigned skip, unsigned count)
{
    qlmv_kv_test_fail(p_->sim.hd(), op, skip, count);
}

void KvDrive::clear_faults() { qlmv_kv_test_clear_faults(p_->sim.hd()); }

unsigned KvDrive::calls(qlmv_kv_op op) { return qlmv_kv_test_calls(p_->sim.hd(), op); }

void KvDrive::damage_records(uint32_t nsid)
{
    qlmv_host_drive *hd = p_->sim.hd();
    const uint64_t end = qlmv_ns_sectors(hd, nsid);
    // The two slots begin 128 and 64 sectors before the namespace's end, 32 KiB apart. Both are
    // hit so that neither can stand in for the other. nsid is the drive's own number here, counted
    // from 1.
    for (uint64_t slot : {end - 128, end - 64}) {
        std::vector<uint8_t> b(4096);
        ASSERT_EQ(qlmv_ns_rw(hd, nsid, QLM_BIO_READ, slot, 4096, b.data()), 0);
        // Flips a single bit of byte 67 and leaves the rest of the 4 KiB as read.
        b[64 + 3] ^= 0x10;
        ASSERT_EQ(qlmv_ns_rw(hd, nsid, QLM_BIO_WRITE, slot, 4096, b.data()), 0);
    }
}

int KvDrive::set_preserve(uint32_t nsid, unsigned bid, uint8_t preserve)
{
    return qlmv_kv_test_set_preserve(p_->sim.hd(), nsid, bid, preserve);
}
