// The write demonstration of qlmv_sim (see write_demo.h).
#include "write_demo.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "read.h"
#include "rvn_controller.h"
#include "writer.h"

namespace {

// Block contents are computed from the LBA alone, so checking a block takes nothing but its LBA
// and its map entry. demo_write sends the LBAs in commands of at most this many blocks, gathers
// the entries from write_cmd, passes each to reads_back and then saves them. demo_check takes the
// pairs from that file and uses the same reads_back. Both kinds of request block on a Waiter,
// whose callback counts completions and remembers errors.
constexpr xt_u32 kCmdBlocks = 8;
// Bounds the wait for callbacks, so a completion that does not come ends as a failure and not as a
// hang.
constexpr auto kWait = std::chrono::seconds(30);
// Entry file: one line "lba entry" per block, both in hex.
constexpr const char *kLineFmt = "%llx %llx\n";

// A block of mixed text-like and random bytes, different for each LBA.
std::vector<xt_u8> block_of(xt_u64 lba)
{
    std::vector<xt_u8> b(4096);
    // The + 1 gives LBA 0 a nonzero seed; the shifts and xors below would keep a zero state at
    // zero.
    xt_u64 x = lba * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < b.size(); i++) {
        if (i % 8 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        // Of every 32 bytes the first 8 come from x and the other 24 repeat one letter: LBA 0 has
        // 'a' in bytes 8 to 31 and 'b' in 40 to 63, while LBA 1 starts with 'b'.
        b[i] = (i % 32 < 8) ? (xt_u8)(x >> (8 * (i % 8))) : (xt_u8)('a' + (lba + i / 32) % 26);
    }
    return b;
}

// Callbacks of one request; a write's context starts with its map entries.
struct Waiter {
    write_cb_ctx ctx{};
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m, like failed.
    xt_u32 calls = 0;
    bool failed = false;
    // Notifies with the lock held: the waiter needs that lock to return, so it cannot destroy cv
    // while notify_all still runs. An error sticks, whatever later calls report.
    static qlmError done(qlmError status, void *c, xt_u32)
    {
        Waiter *w = static_cast<Waiter *>(c);
        std::lock_guard<std::mutex> g(w->m);
        w->calls++;
        w->failed |= status != NO_ERROR;
        w->cv.notify_all();
        return NO_ERROR;
    }
    // Callbacks that ran before the wait count too, as the predicate is tested first. A timeout
    // and a reported error both give false.
    bool wait_for(xt_u32 n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] { return calls >= n; }) && !failed;
    }
};

// One command of `n` blocks from `lba` on stream 0; its map entries in
// `entries`. False when it was refused or ended with an error.
bool write_cmd(rvn_controller *ccp, xt_u64 lba, xt_u32 n, std::vector<xt_u64> &entries)
{
    std::vector<xt_u8> data;
    for (xt_u32 i = 0; i < n; i++) {
        const auto b = block_of(lba + i);
        data.insert(data.end(), b.begin(), b.end());
    }
    qlm_lba_list list{};
    list.nr_seg = 1;
    list.nr_lba = n;
    list.lba_arr[0].lba = lba;
    list.lba_arr[0].nr_seg_lba = n;
    lba_ctx lc{};
    lc.lba_list = &list;
    auto w = std::make_unique<Waiter>();
    blk_ftl_io_ctx io{};
    io.stream = 0;
    xt_u32 nq = 0;
    io.qid = fm_wr_qid(ccp, 0, 0, &nq);
    io.len = n;
    io.host_addr = data.data();
    io.cb = Waiter::done;
    io.context = w.get();
    io.lbactx = &lc;
    io.pos_ctx.rvn_devID = ccp->rvn_devID;
    io.pos_ctx.io_mode.comp_stream = 1;
    io.pos_ctx.io_mode.comp_io = 1;
    // No room for the moment is the stream's back-pressure: try again.
    qlmError r = ERROR_WS_IS_FULL;
    for (int i = 0; i < 10000 && (r == ERROR_WS_IS_FULL || r == ERROR_WS_UNMATCH); i++) {
        r = rvn_submit_write(&io);
        if (r == ERROR_WS_IS_FULL || r == ERROR_WS_UNMATCH) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The buffer and the placement series each call back once.
    if (r != NO_ERROR || !w->wait_for(2)) return false;
    entries.assign(w->ctx.each_pba, w->ctx.each_pba + n);
    return true;
}

// Reads the block of `entry` back and compares it with what LBA `lba` got.
bool reads_back(rvn_controller *ccp, xt_u64 lba, xt_u64 entry)
{
    qlmv_drive *d = qlmv_drive_at(ccp->rvn_devID);
    // The filler cannot pass for a block, which holds runs of letters, so a read that delivers
    // nothing fails the comparison.
    std::vector<xt_u8> page(4096, 0xEE);
    void *p = page.data();
    void *tok = qlmv_token_create(d, &p, 1);
    if (!tok) return false;
    rb_mentry run{};
    mentry e;
    e.data = entry;
    e.nr_extra_lba = 0;
    // The request takes an rb_mentry, so the single entry is laid over the start of a zeroed one;
    // the copy must not run past it.
    static_assert(sizeof(rb_mentry) >= sizeof(mentry));
    std::memcpy(&run, &e, sizeof e);
    auto w = std::make_unique<Waiter>();
    blk_ftl_io_ctx io{};
    io.lba = lba;
    io.stream = 0;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.host_addr = tok;
    io.cb = Waiter::done;
    io.context = w.get();
    io.pos_ctx.rvn_devID = ccp->rvn_devID;
    io.pos_ctx.map_entry = &run;
    io.pos_ctx.io_mode.comp_stream = 1;
    // The page is compared only after the callback. The result is kept in ok so that a failed read
    // also reaches the token's release.
    const bool ok = rvn_submit_read(&io) == NO_ERROR && w->wait_for(1) && page == block_of(lba);
    qlmv_token_free(d, tok);
    return ok;
}

}  // namespace

// All writes finish before the first read. A failed command returns before the entries file is
// opened, but a block that reads back wrong only lowers good, and the file is still written.
int demo_write(xt_u8 dev, const char *entries_path, xt_u32 blocks, FILE *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return 1;
    std::vector<xt_u64> all;
    for (xt_u64 lba = 0; lba < blocks; lba += kCmdBlocks) {
        // The last command takes the remainder: 20 blocks go out as 8, 8 and 4.
        const xt_u32 n = blocks - lba < kCmdBlocks ? (xt_u32)(blocks - lba) : kCmdBlocks;
        std::vector<xt_u64> e;
        if (!write_cmd(ccp, lba, n, e)) {
            std::fprintf(out, "demo: the write of LBA %llu failed\n", (unsigned long long)lba);
            return 1;
        }
        all.insert(all.end(), e.begin(), e.end());
    }
    xt_u32 good = 0;
    for (xt_u64 lba = 0; lba < all.size(); lba++) good += reads_back(ccp, lba, all[lba]);
    std::fprintf(out, "demo: wrote %u blocks of 4 KiB on stream 0, %u read back bit for bit\n", blocks, good);
    FILE *f = std::fopen(entries_path, "w");
    if (!f) {
        std::fprintf(out, "demo: cannot write %s: %s\n", entries_path, std::strerror(errno));
        return 1;
    }
    for (xt_u64 lba = 0; lba < all.size(); lba++)
        std::fprintf(f, kLineFmt, (unsigned long long)lba, (unsigned long long)all[lba]);
    // Buffered lines may reach the disk only here, so a full disk can first show in this result.
    const bool written = std::fclose(f) == 0;
    if (!written) std::fprintf(out, "demo: cannot write %s\n", entries_path);
    return good == blocks && written ? 0 : 1;
}

int demo_check(xt_u8 dev, const char *entries_path, FILE *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return 1;
    FILE *f = std::fopen(entries_path, "r");
    if (!f) {
        std::fprintf(out, "demo: no entries in %s: %s\n", entries_path, std::strerror(errno));
        return 1;
    }
    unsigned long long lba = 0, entry = 0;
    xt_u32 n = 0, good = 0;
    int got;
    // A pair gives 2 and the end of the file EOF; 0 or 1 means text that is not hex or a line cut
    // short.
    while ((got = std::fscanf(f, "%llx %llx", &lba, &entry)) == 2) {
        n++;
        good += reads_back(ccp, lba, entry);
    }
    const bool clean_end = got == EOF;
    std::fclose(f);
    if (!clean_end) std::fprintf(out, "demo: %s has a line that is no \"lba entry\" pair\n", entries_path);
    std::fprintf(out, "demo: %u blocks written before the close, %u read back bit for bit\n", n, good);
    // An empty file fails as well, since it proves nothing about the image.
    return clean_end && n > 0 && good == n ? 0 : 1;
}
