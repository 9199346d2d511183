/*
 * Pins values that callers outside the driver depend on: two error codes, the size of the board
 * NAND descriptor, and the record size packed into three NVMe ioctl numbers.
 */
#include <gtest/gtest.h>

#include "rvn_api.h"

TEST(Types, ResultRangesAndDescriptorLayout) {
    EXPECT_EQ(ERROR_COMPRESSION_PATH, 4118);
    EXPECT_EQ(ERROR_LDPC_ERROR_INJECT, 146);
    EXPECT_EQ(sizeof(qlm_board_nand_type), 384u);
}

#include "uapi_nvme.h"

TEST(Types, NvmeIoctlNumbersEncodeTheirRecordSizes) {
    // _IOWR('N', nr, size): direction 3 in bits 30-31, size in bits 16-29.
    EXPECT_EQ((NVME_IOCTL_ADMIN_CMD >> 16) & 0x3FFF, sizeof(nvme_passthru_cmd));
    EXPECT_EQ((NVME_IOCTL_IO_CMD >> 16) & 0x3FFF, sizeof(nvme_passthru_cmd));
    EXPECT_EQ((NVME_IOCTL_SUBMIT_IO >> 16) & 0x3FFF, sizeof(nvme_user_io));
}
