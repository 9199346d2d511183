// Download of a new FPGA image into the card's SPI NOR flash, chunk by chunk:
// open the interface, erase and program a chunk, read it back and compare,
// close the interface. Signature checks and retries are the caller's.
#pragma once

#include "qlm_types.h"

// NOR transactions of a chunk are at most this long.
#define FW_PIECE_BYTES 128u
// Room of the image area from its start (the drive's image_saddr).
#define FW_IMAGE_MAX_BYTES 0x800000u

// The driver's SPI open result (0 = ready); -19 for a drive that is not open.
int rvn_unlock_fw(xt_u8 dev);
// Erases and programs one chunk at image offset offset_in. 0 (an erase
// result 4 counts as success), the driver's failing result, or -22 for a
// chunk that leaves the image area or has no data.
int rvn_download_fw(xt_u8 dev, xt_u32 offset_in, xt_u32 xfer_len, const void *ibuf);
// Reads one chunk back and compares it: 0, -1 at the first differing byte,
// the driver's read result, or -22 as for the download.
int rvn_verify_fw(xt_u8 dev, xt_u32 offset_in, xt_u32 xfer_len, const void *wbufp);
void rvn_lock_fw(xt_u8 dev);
