// One drive across driver processes, through the entry points the driver
// uses: a process attaches the drive's image and opens the drive (which
// formats a blank one and brings it to running); it ends with an orderly close
// or, without one, as after a power cut. Tests derive from DriveProcess.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <unistd.h>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "ftl/ftl_fixture.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "platform/scratch_dir.h"
#include "qlm_assert.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "teardown.h"
#include "test_dir.h"

constexpr int kIdx = 9;
constexpr const char *kNode = "/dev/qlmv9";
constexpr auto kReadyWait = std::chrono::seconds(60);
// The host's free memory as a drive process's start sees it.
constexpr xt_u64 kHostFreeRam = 64ull << 30;

// The last `n` characters of the console not yet taken, for a failure's
// message.
inline std::string console_tail(size_t n = 6000)
{
    const std::string log = qlm_os_console_take();
    return log.size() > n ? log.substr(log.size() - n) : log;
}

// The console from now until `marker` appears in it or `ended` is set
// (ten minutes at most, a hang guard): a start running on another thread is
// cut at a point its log names. What the start printed before it ended is
// taken too: on a loaded machine it may print the marker and end between
// two looks.
inline std::string console_until(const char *marker, const std::atomic<bool> &ended)
{
    std::string log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!ended && log.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
        log += qlm_os_console_take();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return log + qlm_os_console_take();
}

// A cut at the first console line holding `marker`, made by the thread
// that prints it when `on_printer` (a start that fails there on the cut
// drive: the start's own thread asserts and ends inside the start), else by
// the test's thread; `cut` runs once.
class CutAtLine {
public:
    CutAtLine(const char *marker, bool on_printer, std::function<void()> cut)
        : cut_(std::move(cut)), on_printer_(on_printer)
    {
        if (on_printer) qlm_os_console_on_line(marker, &CutAtLine::on_line, this);
    }
    ~CutAtLine() { qlm_os_console_on_line(nullptr, nullptr, nullptr); }
    // On the test's thread once the line was seen or the start `ended`:
    // waits for the printing thread's cut (about a minute at most), else
    // cuts. True when the printing thread made it.
    bool cut_here(const std::atomic<bool> &ended)
    {
        for (int i = 0; on_printer_ && i < 60000 && by_.load() == 0 && !ended; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qlm_os_console_on_line(nullptr, nullptr, nullptr);
        int none = 0;
        if (by_.compare_exchange_strong(none, 2)) cut_();
        return by_.load() == 1;
    }

private:
    static void on_line(void *self)
    {
        auto *c = static_cast<CutAtLine *>(self);
        int none = 0;
        if (c->by_.compare_exchange_strong(none, 1)) c->cut_();
    }
    std::function<void()> cut_;
    const bool on_printer_;
    std::atomic<int> by_{0};   // 1: the printing thread cut, 2: the test's thread
};

class DriveProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under TMPDIR when set (a campaign script gives each run its own).
        const char *tmp = getenv("TMPDIR");
        scratch_ = std::make_unique<ScratchDir>("qlm_restart_", tmp && *tmp ? tmp : "/tmp");
        dir_ = scratch_->path();
        ASSERT_FALSE(dir_.empty()) << "no directory for the drive image";
        image_ = dir_ + "/drive.img";
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        // A start refuses a probe when the host has too little memory for
        // the map (over 4 GiB asked for a disaster-recovery start): the
        // simulated drive needs far less, and what other processes on a
        // shared machine hold must not decide whether a test's drive starts.
        qlm_os_set_freeram(kHostFreeRam);
    }
    void TearDown() override
    {
        if (attached_) stop_process();
        qlm_os_set_freeram(0);
        qlm_os_console_capture(false);
        scratch_.reset();
    }

    // A process of the driver's: attach the image and open the drive; the
    // open's answer once it has returned (bounded wait: a drive that never
    // becomes ready is frozen to end the open).
    virtual ~DriveProcess() = default;

    // `give_up` ends a start that will not come up (default: a boot load
    // that said it cannot go on).
    qlmError start_process(const std::function<bool()> &give_up = stopped_in_boot_load)
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = image_.c_str();
        cfg.media.model = model_;
        cfg.media.factory_bad = factory_bad_.empty() ? nullptr : factory_bad_.data();
        cfg.media.n_factory_bad = (xt_u32)factory_bad_.size();
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR) return ERROR_UNKNOWN;
        attached_ = true;
        if (on_attach_) on_attach_();
        hd_ = std::make_unique<qlmv_host_drive>();
        if (qlmv_host_init(hd_.get(), kIdx, nullptr) != NO_ERROR) return ERROR_UNKNOWN;
        const qlmError rc = open_as_driver(kNode, kIdx, hd_.get(), false, give_up, kReadyWait);
        ccp_ = rvn_get_ctrl(kIdx);
        // The open reports ready before the state machine's last step to
        // running (recover mode left, NAND log marked ready): wait for it.
        if (rc == NO_ERROR && ccp_) (void)reaches_run(ccp_);
        return rc;
    }

    // The boot load has said that it cannot go on (a power-loss start).
    static bool stopped_in_boot_load()
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        pf_protection_mgr *pfp = ccp ? __atomic_load_n(&ccp->pfp_mgr, __ATOMIC_ACQUIRE) : nullptr;
        return pfp && pf_load_state(pfp) == BT_PF_ERROR;
    }

    // The orderly close the driver makes, with the block FTL's report of its
    // system-band tail first; then the image is let go as at process end.
    void close_in_order()
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        if (!rvn_sys_band_tail_pba(kIdx)) gsd_sys_band_tail_pba(kIdx, 2ull << ccp->cf.sw_off_blk);
        rvnv_destroy_table(kIdx);
        EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
        stop_process();
    }

    // A power cut: the card keeps what its capacitor saves, nothing else
    // runs on (the block FTL gets no stop), and the process ends.
    void cut_power()
    {
        ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        // Nothing of either layer runs on: their stops take the freeze path.
        freeze_rvn(kIdx);
        if (hd_ && hd_->blk_ftl) (void)qlm_blk_assert_at(hd_->blk_ftl, 3000, "cut_power", __LINE__);
        stop_process();
    }

    qlmv_host_drive *hd() { return hd_.get(); }

    // A test that ended with the block FTL running stops it first (its
    // orderly stop, or the freeze path on a frozen drive); a test that holds
    // the drive's resources (data tokens) lets them go.
    virtual void stop_process()
    {
        if (hd_ && hd_->blk_ftl) qlmv_blk_ftl_stop(hd_.get());
        if (rvn_get_ctrl(kIdx)) release_drive(kIdx);
        if (hd_) qlmv_host_fini(hd_.get());
        hd_.reset();
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
        attached_ = false;
        ccp_ = nullptr;
    }

    std::unique_ptr<ScratchDir> scratch_;  // removed with the image when the test ends
    std::string dir_, image_;
    rvn_controller *ccp_ = nullptr;  // the open drive's controller
    // Card of a new image and its factory-bad planes (set before the first
    // start).
    sim_card_model model_ = SIM_CARD_T0_SMALL;
    std::vector<sim_bad_plane> factory_bad_;
    // Run once the image is attached and before the drive is opened (media
    // faults the start itself is to meet).
    std::function<void()> on_attach_;
    std::unique_ptr<qlmv_host_drive> hd_;
    bool attached_ = false;
};
