// Test helpers of the command-engine tests on top of the test drive.
#pragma once

#include <gtest/gtest.h>

#include "cmdengine_drive.h"

// Captures the console for the life of the object.
struct Console {
    Console() { qlm_os_console_capture(true); (void)qlm_os_console_take(); }
    ~Console() { qlm_os_console_capture(false); }
    std::string take() { return qlm_os_console_take(); }
};
