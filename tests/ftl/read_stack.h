// Test fixture of the read path: the whole-stack drive of read_drive.h
// opened as drive 9 for each test.
#pragma once

#include <gtest/gtest.h>

#include "read_drive.h"

class ReadStack : public ::testing::Test, public ReadDrive {
protected:
    static constexpr int kIdx = 9;

    void SetUp() override { ASSERT_TRUE(open(kIdx)); }
    void TearDown() override { EXPECT_TRUE(close()); }
};
