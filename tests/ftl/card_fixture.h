// A simulated card with its registers and NOR behind an open device handle,
// and a drive (controller with a built block manager) in a table slot that
// reaches the card through that handle. For the tests of the services that
// talk to the card directly: register scripts, NOR dumps, firmware download,
// sensors and the health pages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "ftl_fixture.h"
#include "layout_fixture.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nor.h"
#include "simdrive/sim_regs.h"

class CardFixture : public ::testing::Test {
protected:
    static constexpr int kCard = 9;

    void SetUp() override { attach(); }
    void TearDown() override
    {
        drv.reset();
        if (opened) qlm_device_close(h);
        if (attached) qlmv_detach(kCard);
        qlm_os_console_capture(false);
    }

    void attach(const sim_regs_config *regs = nullptr)
    {
        qlm_os_console_capture(true);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.model = SIM_CARD_T0_SMALL;
        if (regs) {
            cfg.media.regs = *regs;
            cfg.media.regs_set = QLM_TRUE;
        }
        ASSERT_EQ(qlmv_attach(kCard, &cfg), NO_ERROR);
        attached = true;
        snprintf(node, sizeof node, QLMV_NODE_FMT, kCard);
        ASSERT_GE(qlm_device_open(node, &h), 0);
        opened = true;
        media = qlmv_media(qlmv_drive_at(kCard));
        drv = std::make_unique<layout_test::drive>(*sim_drive_descriptor(media));
        drv->ccp->dev_handle = h;
        memset(drv->ccp->debug_level, PL_LOG, sizeof(drv->ccp->debug_level));
        dev = drv->slot;
    }

    rvn_controller *ccp() { return drv->ccp.get(); }
    block_ctrl *bcp() { return drv->b(); }
    BLOCK_MANAGER &bm() { return drv->b()->block_manager; }
    sim_regs *regs() { return sim_drive_regs(media); }
    sim_nor *nor() { return sim_drive_nor(media); }
    std::string log() { return qlm_os_console_take(); }

    char node[32] = {};
    handle h{};
    bool attached = false, opened = false;
    sim_drive *media = nullptr;
    std::unique_ptr<layout_test::drive> drv;
    xt_u8 dev = 0;
};

// The same with a zeroed flash manager record attached to the controller, for
// the health figures and features that read through it.
class CardWithFlashMgr : public CardFixture {
protected:
    void SetUp() override
    {
        CardFixture::SetUp();
        fm.reset(static_cast<flash_mgr *>(calloc(1, sizeof(flash_mgr))));
        fm->ccp = ccp();
        ccp()->flash_mgr = fm.get();
    }
    void TearDown() override
    {
        ccp()->flash_mgr = nullptr;
        CardFixture::TearDown();
    }
    struct fm_free {
        void operator()(flash_mgr *p) { free(p); }
    };
    std::unique_ptr<flash_mgr, fm_free> fm;
};
