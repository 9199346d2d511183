// qlmv_sim: plays the driver's part against one simulated drive. It attaches
// the drive as "/dev/qlmv0" (its image is created blank on the first run),
// prints what the card reports, opens the drive through the device layer,
// waits a bounded time for it to become ready, prints what it reports and
// closes it in order (a blank drive is formatted on its first open; the
// next run over the same image comes up from the checkpoint written at the
// close).
//
// With --export DIR the drive's block device is served as the file
// DIR/qlmv0 through FUSE until DIR is unmounted or the program is
// interrupted; a loop device on that file is a real block device. The map
// is not persisted yet: the data lives until the drive is closed, which is
// then done frozen.
//
//   qlmv_sim [--image PATH] [--logdir DIR] [--card NAME] [--wait SECONDS]
//            [--export DIR [--size MIB]]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "driver/qlmv_device.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_host.h"
#include "fuse_export.h"
#include "ftl_assert.h"
#include "init.h"
#include "pf_services_standins.h"
#include "rvn_controller.h"
#include "teardown.h"
#include "writer.h"
#include "os/os_control.h"
#include "qlm_linux_funcs.h"
#include "simdrive/sim_card.h"

namespace {

constexpr int kDriveIndex = 0;
constexpr unsigned kDefaultWaitS = 10;
constexpr unsigned kMaxWaitS = 3600;

struct options {
    const char *image = nullptr;
    const char *logdir = nullptr;
    const char *card = nullptr;
    unsigned wait_s = kDefaultWaitS;
    const char *export_dir = nullptr;
    const char *null_dir = nullptr;
    unsigned size_mib = 0;   // 0: half the card's data capacity
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: qlmv_sim [--image PATH] [--logdir DIR] [--card NAME] [--wait SECONDS]\n"
                 "  --image PATH    drive image, created blank when missing (default: in memory)\n"
                 "  --logdir DIR    directory of the host log files\n"
                 "  --card NAME     card of a new image:");
    for (int m = 0; m < SIM_CARD_MODEL_COUNT; ++m)
        std::fprintf(to, " %s", sim_card_model_name(static_cast<sim_card_model>(m)));
    std::fprintf(to, "\n  --wait SECONDS  longest wait for the drive to become ready (default %u)\n", kDefaultWaitS);
    std::fprintf(to, "  --export DIR    serve the block device as DIR/qlmv0 through FUSE (as root)\n"
                     "  --null-export DIR  serve a null device (zeros, writes dropped) of --size MIB, no drive\n"
                     "  --size MIB      size of the exported device (default: half the card's data capacity)\n");
}

// 0 when parsed, 1 for --help, -1 on a bad command line.
int parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h"))
            return 1;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qlmv_sim: %s needs a value\n", a);
            return -1;
        }
        const char *v = argv[++i];
        if (!std::strcmp(a, "--image")) {
            o->image = v;
        } else if (!std::strcmp(a, "--logdir")) {
            o->logdir = v;
        } else if (!std::strcmp(a, "--card")) {
            o->card = v;
        } else if (!std::strcmp(a, "--export")) {
            o->export_dir = v;
        } else if (!std::strcmp(a, "--null-export")) {
            o->null_dir = v;
        } else if (!std::strcmp(a, "--size")) {
            if (kstrtouint(v, 10, &o->size_mib) || o->size_mib < 1) {
                std::fprintf(stderr, "qlmv_sim: --size takes a number of MiB from 1\n");
                return -1;
            }
        } else if (!std::strcmp(a, "--wait")) {
            unsigned s = 0;
            // No wait at all would freeze every drive, even one about to be ready.
            if (kstrtouint(v, 10, &s) || s < 1 || s > kMaxWaitS) {
                std::fprintf(stderr, "qlmv_sim: --wait takes 1 to %u seconds\n", kMaxWaitS);
                return -1;
            }
            o->wait_s = s;
        } else {
            std::fprintf(stderr, "qlmv_sim: unknown option %s\n", a);
            return -1;
        }
    }
    return 0;
}

void print_card(handle h)
{
    qlm_board_nand_type d;
    if (qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &d, sizeof d) != 0) {
        std::printf("card: no geometry descriptor\n");
        return;
    }
    char name[sizeof d.nand_name + 1] = {};
    std::memcpy(name, d.nand_name, sizeof d.nand_name);
    std::printf("card: NAND type %u (%s), board type %u rev %u, capacity %u GB\n", d.nand_type, name, d.board_type,
                d.board_rev, d.card_capacity);
    std::printf("geometry: %u blocks x %u pages (%u SLC), %u channels x %u CE x %u LUN, %u planes x %u units,"
                " page data unit %u\n",
                d.num_blk, d.num_pg, d.num_slc_pg, d.num_ch, d.num_ce, d.num_lun, d.num_hw_pl, d.num_of,
                d.page_data_unit);
    std::printf("registers: board type %u, board version %u, features 0x%08x, temperature code 0x%04x\n",
                qlm_reg_read(h, 0x10005C), qlm_reg_read(h, 0x100018), qlm_reg_read(h, 0x100054),
                qlm_reg_read(h, 0x100400) & 0xFFFF);
}

const char *readiness_text(qlmError e)
{
    switch (e) {
    case DEVICE_READY:
        return "ready";
    case DEVICE_NOT_READY:
        return "not ready";
    default:
        return "failed";
    }
}

// Serves the drive until the export ends; 0 after a clean unmount.
int export_drive(qlmv_host_drive *hd, const options &o)
{
    const xt_u64 card_lbas = rvn_get_card_size(static_cast<xt_u8>(kDriveIndex));
    xt_u64 lbas = o.size_mib ? static_cast<xt_u64>(o.size_mib) * 256 : card_lbas / 2;
    if (!lbas || (card_lbas && lbas > card_lbas)) {
        std::fprintf(stderr, "qlmv_sim: an export of %llu MiB does not fit the card (%llu MiB of data)\n",
                     (unsigned long long)(lbas / 256), (unsigned long long)(card_lbas / 256));
        return 1;
    }
    const qlmError se = qlmv_blk_io_start(hd, lbas);
    if (se != NO_ERROR) {
        std::fprintf(stderr, "qlmv_sim: cannot start the host I/O (%d)\n", se);
        return 1;
    }
    return qlmv_fuse_export(hd, o.export_dir, "qlmv_sim");
}

}  // namespace

int main(int argc, char **argv)
{
    // Lines interleave with the console output of the libraries.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    const int pr = parse(argc, argv, &o);
    if (pr != 0) {
        usage(pr > 0 ? stdout : stderr);
        return pr > 0 ? 0 : 2;
    }
    if (o.null_dir) {
        const xt_u64 mib = o.size_mib ? o.size_mib : 256;
        return qlmv_fuse_export_null(mib << 20, o.null_dir, "qlmv_sim") ? 1 : 0;
    }
    if (o.logdir) {
        const int le = qlm_os_set_log_dir(o.logdir);
        if (le != 0) {
            std::fprintf(stderr, "qlmv_sim: cannot use log directory %s: %s\n", o.logdir, std::strerror(-le));
            return 1;
        }
    }

    qlmv_attach_cfg cfg;
    qlmv_default_attach_cfg(&cfg);
    cfg.media.image_path = o.image;
    // A card named for an existing image must be the image's own: the
    // simulated drive refuses another one.
    qlm_board_nand_type named;
    if (o.card) {
        if (sim_card_model_by_name(o.card, &cfg.media.model) != NO_ERROR) {
            std::fprintf(stderr, "qlmv_sim: unknown card %s\n", o.card);
            usage(stderr);
            return 2;
        }
        if (sim_card_descriptor(cfg.media.model, &named) == NO_ERROR) cfg.media.descriptor = &named;
    }
    char why[256] = "";
    cfg.media.why = why;
    cfg.media.why_len = sizeof why;
    const qlmError ae = qlmv_attach(kDriveIndex, &cfg);
    if (ae != NO_ERROR) {
        std::fprintf(stderr, "qlmv_sim: cannot attach the drive%s%s: %s (error %d)\n", o.image ? " image " : "",
                     o.image ? o.image : "", why[0] ? why : "refused", ae);
        return 1;
    }
    char node[32];
    std::snprintf(node, sizeof node, QLMV_NODE_FMT, kDriveIndex);
    std::printf("%s: attached, image %s\n", node, o.image ? o.image : "(in memory)");

    handle h{};
    if (qlm_device_open(node, &h) < 0) {
        std::fprintf(stderr, "qlmv_sim: cannot open %s\n", node);
        return 1;
    }
    print_card(h);
    qlm_device_close(h);

    // The host state outlives main's frame: the device layer keeps pointers
    // into it.
    static qlmv_host_drive hd;
    if (qlmv_host_init(&hd, kDriveIndex, nullptr) != NO_ERROR) {
        std::fprintf(stderr, "qlmv_sim: cannot prepare the open of %s\n", node);
        return 1;
    }

    // The device layer's open waits for readiness without a limit; it runs
    // in its own thread so that the wait here stays bounded.
    std::atomic<bool> open_done{false};
    qlmError open_rc = ERROR_UNKNOWN;
    xt_u8 dev_id = QLM_NO_DRIVE;
    std::thread opener([&] {
        open_rc = rvnv_open_rvn_dev(node, &dev_id, 0, &hd.gctx, qlmv_rvn_thread_register);
        open_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.wait_s);
    while (!open_done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!open_done.load()) {
        std::printf("%s: not ready after %u s; freezing the drive to end the open\n", node, o.wait_s);
        freeze_rvn(static_cast<xt_u8>(kDriveIndex));
    }
    opener.join();

    const qlmError ready = rvn_identify_device(static_cast<xt_u8>(kDriveIndex));
    std::printf("%s: device-layer open result %d, drive index %u, readiness %s (%d)\n", node, open_rc, dev_id,
                readiness_text(ready), ready);
    std::printf("%s: drive state %d, scheduler thread %s\n", node, qlm_atomic_read(&hd.mdrv_state),
                hd.sched_thread ? "registered" : "not registered");

    // An orderly close of a drive that came up: the block FTL would report
    // the tail of its system band first; none runs here, so the program
    // names the first page after the system superblocks, which tells the
    // next start that this stop was orderly. The close runs the shutdown
    // states (the final checkpoint) and stops the drive's threads.
    bool closed = false;
    if (ready == DEVICE_READY && open_rc == NO_ERROR) {
        // The block FTL runs on the drive from here to the close, which
        // stops it first.
        const qlmError be = qlmv_blk_ftl_start(&hd, 1);
        std::printf("%s: block FTL %s (%d)\n", node, be == NO_ERROR ? "started" : "failed to start", be);
        if (be == NO_ERROR && o.export_dir) {
            const int xe = export_drive(&hd, o);
            qlmv_blk_ftl_stop(&hd);
            // The host's writes left write units open that the orderly close
            // cannot pad yet; the map is not kept either: close frozen.
            freeze_rvn(static_cast<xt_u8>(kDriveIndex));
            rvnv_destroy_table(static_cast<xt_u8>(kDriveIndex));
            std::printf("%s: export ended; drive closed (its data is not kept)\n", node);
            std::fflush(stdout);
            std::quick_exit(xe ? 1 : 0);
        }
        qlmv_blk_ftl_stop(&hd);
        if (be == NO_ERROR) std::printf("%s: block FTL stopped\n", node);
        rvn_controller *ccp = rvn_get_ctrl(static_cast<xt_u8>(kDriveIndex));
        gsd_sys_band_tail_pba(static_cast<xt_u8>(kDriveIndex), 2ull << ccp->cf.sw_off_blk);
        // The closer may outlive this scope (a close that does not finish in
        // time is left running): what it writes is shared, not on this stack.
        auto close_done = std::make_shared<std::atomic<bool>>(false);
        std::thread closer([close_done] {
            rvnv_destroy_table(static_cast<xt_u8>(kDriveIndex));
            *close_done = true;
        });
        const auto close_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.wait_s);
        while (!close_done->load() && std::chrono::steady_clock::now() < close_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (close_done->load()) {
            closer.join();
            closed = true;
            std::printf("%s: closed in order\n", node);
        } else {
            closer.detach();
            std::printf("%s: close did not finish within %u s\n", node, o.wait_s);
        }
    }

    // A drive that did not come up (or close) still has threads that use the
    // node: the image is synced and the process ends without tearing down
    // what they still use.
    qlmv_drive *d = qlmv_drive_at(kDriveIndex);
    const qlmError se = sim_drive_sync(qlmv_media(d));
    std::printf("%s: image %s\n", node, se == NO_ERROR ? "synced" : "sync failed");
    // A backing file that could not be written (a full file system): the
    // card's programs failed, and the drive behind them did not get its state
    // onto the image.
    if (const int we = sim_drive_store_errno(qlmv_media(d))) {
        std::fprintf(stderr, "qlmv_sim: writing the image %s failed: %s; the drive state on it may be incomplete\n",
                     o.image ? o.image : "", std::strerror(we));
        closed = false;
    }
    for (int t = 0; t < QLM_LOG_NUMENTRIES; ++t)
        qlm_flushlog(t);
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(closed ? 0 : 3);
}
