/*
 * Writes a firmware image into a drive's SPI NOR flash one chunk at a time and checks it by
 * reading it back. A caller brackets the work with rvn_unlock_fw and rvn_lock_fw and passes each
 * chunk first to rvn_download_fw, then to rvn_verify_fw. Each entry point finds the controller by
 * drive number, and an image offset becomes a flash address by adding image_saddr. Nothing is
 * remembered between calls, so a chunk can be repeated on its own.
 */
#include "fw_download.h"

#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Negative Linux errno values, which keeps them apart from the positive erase result 4.
constexpr int ERR_NODEV = -19;
constexpr int ERR_INVAL = -22;
// Erase result of the driver that still counts as erased.
constexpr int ERASE_DONE_ALT = 4;
constexpr xt_u32 FW_PROGRESS_STEP = 0x100000;

// A chunk must lie inside the image area and come with its data.
bool chunk_ok(xt_u32 offset_in, xt_u32 xfer_len, const void *buf)
{
    // The sum is taken in 64 bits because a 32-bit one could wrap: offset 0xFFFFFF00 plus 0x200
    // would become 0x100 and pass.
    if ((xt_u64)offset_in + xfer_len > FW_IMAGE_MAX_BYTES) return false;
    return xfer_len == 0 || buf != nullptr;
}

xt_u32 piece_len(xt_u32 left) { return left < FW_PIECE_BYTES ? left : FW_PIECE_BYTES; }

}  // namespace

int rvn_unlock_fw(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return ERR_NODEV;
    return qlm_spi_init(ccp->dev_handle);
}

void rvn_lock_fw(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp) qlm_spi_exit(ccp->dev_handle);
}

int rvn_download_fw(xt_u8 dev, xt_u32 offset_in, xt_u32 xfer_len, const void *ibuf)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return ERR_NODEV;
    if (!chunk_ok(offset_in, xfer_len, ibuf)) return ERR_INVAL;
    // Progress is logged only for a chunk that starts exactly on a step, so with chunks of 0x1000
    // bytes one in 256 logs.
    if (offset_in == 0)
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: fw-download starts\n", __func__);
    else if (offset_in % FW_PROGRESS_STEP == 0)
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: 0x%x written\n", __func__, offset_in);
    const handle h = ccp->dev_handle;
    xt_u32 addr = ccp->image_saddr + offset_in;
    // Programming NOR flash only turns 1 bits into 0, so the range has to be erased before the
    // writes.
    const int erc = spi_erase_data(h, addr, xfer_len);
    if (erc != 0 && erc != ERASE_DONE_ALT) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: spi_erase_data()                 returns %u\n", __func__, (unsigned)erc);
        return erc;
    }
    if (xfer_len == 0) return erc;
    const xt_u8 *src = static_cast<const xt_u8 *>(ibuf);
    for (xt_u32 left = xfer_len; left;) {
        // A chunk of 300 bytes goes out as pieces of 128, 128 and 44.
        const xt_u32 n = piece_len(left);
        const int rc = spi_write_data(h, addr, n, src);
        if (rc) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: spi_write_data()                 returns %u offset 0x%x xl 0x%x\n",
                    __func__, (unsigned)rc, addr, n);
            return rc;
        }
        addr += n;
        src += n;
        left -= n;
    }
    return 0;
}

int rvn_verify_fw(xt_u8 dev, xt_u32 offset_in, xt_u32 xfer_len, const void *wbufp)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return ERR_NODEV;
    if (!chunk_ok(offset_in, xfer_len, wbufp)) return ERR_INVAL;
    if (offset_in == 0)
        rvn_log(dev, RVN_SYS, PL_LOG, "%s: fw-verify starts\n", __func__);
    else if (offset_in % FW_PROGRESS_STEP == 0)
        rvn_log(dev, RVN_SYS, PL_LOG, "%s: 0x%x verified\n", __func__, offset_in);
    if (xfer_len == 0) return 0;
    xt_u32 addr = ccp->image_saddr + offset_in;
    const xt_u8 *want = static_cast<const xt_u8 *>(wbufp);
    for (xt_u32 left = xfer_len; left;) {
        const xt_u32 n = piece_len(left);
        xt_u8 got[FW_PIECE_BYTES];
        const int rc = qlm_nor_flash_read(ccp->dev_handle, addr, n, got);
        if (rc) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: spi_nor_flash_read()                  returns %u offset 0x%x xl 0x%x\n",
                    __func__, (unsigned)rc, addr, n);
            return rc;
        }
        for (xt_u32 i = 0; i < n; i++) {
            if (got[i] != want[i]) {
                // The logged position is the flash address, image_saddr included, not the image
                // offset.
                rvn_log(dev, RVN_SYS, PL_ACT, "%s: Compare failed                         at %d, wp 0x%x rp 0x%x\n",
                        __func__, (int)(addr + i), want[i], got[i]);
                return -1;
            }
        }
        addr += n;
        want += n;
        left -= n;
    }
    return 0;
}
