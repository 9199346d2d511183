// The drive of the fuzz targets that need a running block FTL: a small
// type-0 simulated card kept in memory, opened as the driver opens it (a
// blank card is formatted and brought to running), the block FTL and its
// host I/O started and some host data written, so that the map, the system
// band and the user blocks hold what a used drive holds. Made once per
// program and kept for every input; the program's end stops it. Include
// from one source file per program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_seed.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "ftl_fixture.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"

namespace drive_rig {

using fuzz_input::tail;

constexpr int kIdx = 9;
constexpr xt_u64 kLbas = 1u << 20;

struct rig {
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    rvn_controller *ccp = nullptr;

    // `writes` host writes of 4 KiB at random LBAs (seeded), after the start.
    explicit rig(int writes = 600)
    {
        // QLM_TEST_ECHO=1 also prints what the drive logs.
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        // The map of a small card needs little host memory, whatever the
        // machine has free.
        qlm_os_set_freeram(64ull << 30);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR) fail("attach");
        if (qlmv_host_init(hd.get(), kIdx, nullptr) != NO_ERROR) fail("host init");
        char node[32];
        snprintf(node, sizeof node, QLMV_NODE_FMT, kIdx);
        if (open_as_driver(node, kIdx, hd.get(), false) != NO_ERROR) fail("open");
        ccp = rvn_get_ctrl(kIdx);
        if (!ccp || !reaches_run(ccp)) fail("not running");
        if (qlmv_blk_ftl_start(hd.get(), 1) != NO_ERROR) fail("block FTL start");
        if (qlmv_blk_io_start(hd.get(), kLbas) != NO_ERROR) fail("host I/O start");
        std::vector<xt_u8> b(4096);
        std::mt19937_64 g(21);
        for (int i = 0; i < writes; i++) {
            for (size_t k = 0; k < b.size(); k += 8) {
                const xt_u64 v = g();
                memcpy(&b[k], &v, 8);
            }
            if (qlmv_blk_rw(hd.get(), QLM_BIO_WRITE, (g() % kLbas) * 8, 4096, b.data()) != 0) fail("write");
        }
        (void)log();
        // The program's end stops the drive first: its threads must not run
        // on while the program's own objects go. The stop runs on a thread
        // of its own (this thread's own state is gone by then).
        the() = this;
        std::atexit([] {
            if (rig *r = the()) std::thread([r] { r->stop(); }).join();
        });
    }
    // The driver's stop of the block FTL and the drive (the freeze path on a
    // frozen one), then the image let go.
    void stop()
    {
        the() = nullptr;
        if (hd->blk_ftl) qlmv_blk_ftl_stop(hd.get());
        if (rvn_get_ctrl(kIdx)) release_drive(kIdx);
        qlmv_host_fini(hd.get());
        (void)qlmv_detach(kIdx);
        (void)log();
    }
    static rig *&the()
    {
        static rig *r = nullptr;
        return r;
    }
    qlm_mul_drv *d() { return hd->blk_ftl; }
    xt_u8 dev() const { return kIdx; }
    bool frozen() { return qlm_drive_frozen(d()) || qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }
    // What the drive logged since the last call.
    std::string log() { return qlm_os_console_take(); }

    [[noreturn]] void fail(const char *what)
    {
        fprintf(stderr, "drive_rig: %s failed\n%s\n", what, tail(log()).c_str());
        std::abort();
    }
};

// QLM_FUZZ_SEED=FILE writes the seed inputs (FILE, FILE-1, ...) and ends
// the program without its exit handlers (the rig's stop is not wanted
// there); without it nothing happens and `seeds` is not called.
template <class Seeds>
void write_seeds_if_asked(Seeds seeds)
{
    fuzz_write_seeds_if_asked(seeds, fuzz_seed_end::quick);
}

}  // namespace drive_rig
