#include <gtest/gtest.h>

#include "rvn_api.h"

TEST(Types, ResultRangesAndDescriptorLayout) {
    EXPECT_EQ(ERROR_COMPRESSION_PATH, 4118);
    EXPECT_EQ(ERROR_LDPC_ERROR_INJECT, 146);
    EXPECT_EQ(sizeof(qlm_board_nand_type), 384u);
}
