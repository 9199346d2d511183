// A drive with a block manager, a scheduler and a power-fail manager whose
// checkpoint requests can be counted, every module at `level`, the console
// captured: for the tests of the block manager's single-field operations
// (health modes, superblock queries).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "layout_fixture.h"
#include "os/os_control.h"
#include "pf_protection.h"

template <int level>
class ModeDrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        std::memset(d.ccp->debug_level, level, sizeof d.ccp->debug_level);
        d.sched->ccp = d.ccp.get();
        d.ccp->pfp_mgr = &pfp;
        pfp.ccp = d.ccp.get();
        dev = d.slot;
    }
    void TearDown() override
    {
        d.ccp->pfp_mgr = nullptr;
        qlm_os_console_capture(false);
    }
    BLOCK_MANAGER &bm() { return d.b()->block_manager; }
    int cps() { return qlm_atomic_read(&pfp.checkpoint_cnt); }
    std::string log() { return qlm_os_console_take(); }

    layout_test::drive d{layout_test::type0()};
    pf_protection_mgr pfp{};
    xt_u8 dev = 0;
};
