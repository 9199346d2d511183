// A drive on a simulated card image, opened as the driver opens it: a blank
// image is formatted and brought to running; closed in order it writes its
// final checkpoint, and a later start comes back from it. Host log files go
// to a directory of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "b2n_manager.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "ftl_fixture.h"
#include "os/os_control.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "teardown.h"
#include "test_dir.h"

class RunningDrive : public ::testing::Test {
protected:
    static constexpr int kRIdx = 12;

    void SetUp() override
    {
        dir_ = qlm_test_dir("qlm_running_");
        ASSERT_FALSE(dir_.empty());
        image_ = dir_ + "/drive.img";
        logs_ = dir_ + "/logs";
        ASSERT_EQ(qlm_os_set_log_dir(logs_.c_str()), 0);
    }
    void TearDown() override
    {
        if (attached_) stop();
        std::remove(image_.c_str());
        for (int t = 0; t < QLM_LOG_NUMENTRIES; t++) std::remove((logs_ + "/" + qlm_os_log_file_name(t)).c_str());
        rmdir(logs_.c_str());
        rmdir(dir_.c_str());
    }
    qlmError start()
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = image_.c_str();
        cfg.media.model = model_;
        cfg.media.factory_bad = factory_bad_.empty() ? nullptr : factory_bad_.data();
        cfg.media.n_factory_bad = (xt_u32)factory_bad_.size();
        if (qlmv_attach(kRIdx, &cfg) != NO_ERROR) return ERROR_UNKNOWN;
        attached_ = true;
        hd_ = std::make_unique<qlmv_host_drive>();
        if (qlmv_host_init(hd_.get(), kRIdx, nullptr) != NO_ERROR) return ERROR_UNKNOWN;
        char node[32];
        snprintf(node, sizeof node, QLMV_NODE_FMT, kRIdx);
        return open_as_driver(node, kRIdx, hd_.get(), false);
    }
    // start() returns once the drive is opened; its scheduler then brings it
    // to running. Tests that need a running drive wait for it, bounded: the
    // failure names the state the drive stayed in.
    ::testing::AssertionResult wait_running(int seconds = 60)
    {
        rvn_controller *ccp = rvn_get_ctrl(kRIdx);
        if (!ccp || !ccp->scheduler) return ::testing::AssertionFailure() << "no started drive";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (sched_system_state(ccp->scheduler) != STS_RUN) {
            if (std::chrono::steady_clock::now() > until)
                return ::testing::AssertionFailure()
                       << "not running after " << seconds << " s, state " << (int)sched_system_state(ccp->scheduler);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }
    void close_in_order()
    {
        rvn_controller *ccp = rvn_get_ctrl(kRIdx);
        ASSERT_NE(ccp, nullptr);
        gsd_sys_band_tail_pba(kRIdx, 2ull << ccp->cf.sw_off_blk);
        rvnv_destroy_table(kRIdx);
        stop();
    }
    void stop()
    {
        if (rvn_get_ctrl(kRIdx)) release_drive(kRIdx);
        if (hd_) qlmv_host_fini(hd_.get());
        hd_.reset();
        EXPECT_EQ(qlmv_detach(kRIdx), NO_ERROR);
        attached_ = false;
    }
    // What host log `type` holds.
    std::string host_log(int type)
    {
        std::ifstream f(logs_ + "/" + qlm_os_log_file_name(type));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir_, image_, logs_;
    // Card of a new image and its factory-bad planes (set before start).
    sim_card_model model_ = SIM_CARD_T0_SMALL;
    std::vector<sim_bad_plane> factory_bad_;
    std::unique_ptr<qlmv_host_drive> hd_;
    bool attached_ = false;
};

// The drive started in SetUp and closed in order in TearDown.
class StartedDrive : public RunningDrive {
protected:
    void SetUp() override
    {
        RunningDrive::SetUp();
        ASSERT_EQ(start(), NO_ERROR);
        ccp = rvn_get_ctrl(kRIdx);
        ASSERT_NE(ccp, nullptr);
    }
    void TearDown() override
    {
        if (attached_) close_in_order();
        RunningDrive::TearDown();
    }
    // Stream 0 opens its first superblock shortly after the start: the
    // superblock, or 0xFFFFFFFF when none opened within 30 s.
    xt_u32 stream0_block()
    {
        for (int i = 0; i < 30000 && rvn_get_act_blk(kRIdx, 0) == 0xFFFFFFFFu; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rvn_get_act_blk(kRIdx, 0);
    }
    rvn_controller *ccp = nullptr;
};
