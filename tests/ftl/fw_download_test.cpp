// Firmware image download into the simulated card's NOR: chunks written and
// verified on the bytes the NOR holds, a corrupted byte failing the verify,
// the upper image area, and chunks outside the area refused.
#include <vector>

#include "card_fixture.h"
#include "fw_download.h"
#include "init.h"

namespace {

// The tests drive the firmware download in the order it needs: pick the image base, unlock, write
// and verify chunks, lock. What landed is judged on bytes read straight from the simulated NOR
// through nor_at(), so a verify that passed by mistake could not hide a bad write.
class FwDownload : public CardFixture {
protected:
    std::vector<xt_u8> image(size_t n, xt_u8 seed = 1)
    {
        // The step of 7 is odd, so the byte values repeat only after 256 bytes: seed 1 gives 1, 8,
        // 15 and so on. Seeds 1 and 9 differ at every offset, so swapped chunks would show.
        std::vector<xt_u8> v(n);
        for (size_t i = 0; i < n; i++) v[i] = (xt_u8)(seed + i * 7);
        return v;
    }
    std::vector<xt_u8> nor_at(xt_u32 addr, size_t n)
    {
        std::vector<xt_u8> v(n);
        EXPECT_EQ(sim_nor_read(nor(), addr, (xt_u32)n, v.data()), NO_ERROR);
        return v;
    }
};

TEST_F(FwDownload, ChunksAreWrittenVerifiedAndLocked)
{
    ccp()->image_saddr = RVN_IMAGE_SADDR_KUS;
    ASSERT_EQ(rvn_unlock_fw(dev), 0);
    // 300 bytes leave a tail of 44 after the first 256, so a length that is no multiple of 256 is
    // covered too.
    const auto a = image(300), b = image(256, 9);
    EXPECT_EQ(rvn_download_fw(dev, 0, 300, a.data()), 0);
    EXPECT_EQ(rvn_verify_fw(dev, 0, 300, a.data()), 0);
    EXPECT_EQ(rvn_download_fw(dev, 0x200000, 256, b.data()), 0);
    EXPECT_EQ(rvn_verify_fw(dev, 0x200000, 256, b.data()), 0);
    rvn_lock_fw(dev);
    EXPECT_EQ(nor_at(RVN_IMAGE_SADDR_KUS, 300), a);
    EXPECT_EQ(nor_at(RVN_IMAGE_SADDR_KUS + 0x200000, 256), b);
    const std::string out = log();
    EXPECT_TRUE(contains(out, "rvn_download_fw: fw-download starts\n"));
    EXPECT_TRUE(contains(out, "rvn_download_fw: 0x200000 written\n"));
    EXPECT_TRUE(contains(out, "rvn_verify_fw: 0x200000 verified\n"));
    // The interface is closed again: NOR writes are refused.
    EXPECT_NE(rvn_download_fw(dev, 0, 128, a.data()), 0);
}

TEST_F(FwDownload, ACorruptedByteFailsTheVerify)
{
    ccp()->image_saddr = RVN_IMAGE_SADDR_KUS;
    ASSERT_EQ(rvn_unlock_fw(dev), 0);
    const auto a = image(4096);
    ASSERT_EQ(rvn_download_fw(dev, 0, 4096, a.data()), 0);
    // Programming NOR can only turn ones into zeros, so the bad byte keeps a subset of the
    // original bits and needs no erase. Here a[1000] is (1 + 7000) mod 256 = 0x59, which becomes
    // 0x09.
    const xt_u8 bad = (xt_u8)(a[1000] & 0x0F);
    ASSERT_NE(bad, a[1000]);
    ASSERT_EQ(sim_nor_program(nor(), RVN_IMAGE_SADDR_KUS + 1000, 1, &bad), NO_ERROR);
    log();
    EXPECT_EQ(rvn_verify_fw(dev, 0, 4096, a.data()), -1);
    EXPECT_TRUE(contains(log(), "Compare failed"));
    // Repeating the chunk erases it again and the verify passes.
    ASSERT_EQ(rvn_download_fw(dev, 0, 4096, a.data()), 0);
    EXPECT_EQ(rvn_verify_fw(dev, 0, 4096, a.data()), 0);
    // A length of zero verifies successfully even with a null buffer.
    EXPECT_EQ(rvn_verify_fw(dev, 0, 0, nullptr), 0);
    rvn_lock_fw(dev);
}

TEST_F(FwDownload, UpperImageAreaAndChunksOutsideTheArea)
{
    ccp()->image_saddr = RVN_IMAGE_SADDR_KUSP;
    ASSERT_EQ(rvn_unlock_fw(dev), 0);
    const auto a = image(128);
    EXPECT_EQ(rvn_download_fw(dev, 0, 128, a.data()), 0);
    EXPECT_EQ(nor_at(RVN_IMAGE_SADDR_KUSP, 128), a);
    // The window covers the last 64 bytes of the area and the 64 after it. Comparing it again
    // later shows that a refused chunk wrote nothing, not even the half that would have fit.
    const auto before = nor_at(RVN_IMAGE_SADDR_KUSP + FW_IMAGE_MAX_BYTES - 64, 128);
    EXPECT_EQ(rvn_download_fw(dev, FW_IMAGE_MAX_BYTES - 64, 128, a.data()), -22);
    EXPECT_EQ(rvn_verify_fw(dev, FW_IMAGE_MAX_BYTES - 64, 128, a.data()), -22);
    EXPECT_EQ(rvn_download_fw(dev, 0, 128, nullptr), -22);
    EXPECT_EQ(nor_at(RVN_IMAGE_SADDR_KUSP + FW_IMAGE_MAX_BYTES - 64, 128), before);
    rvn_lock_fw(dev);
}

}  // namespace
