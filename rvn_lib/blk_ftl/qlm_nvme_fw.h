// Firmware Image Download (NVMe admin opcode 0x11): a new card image written
// into the card's NOR flash through the device layer, in signed mode only
// after its RSA-2048 signature over the SHA-256 digest of the body verified.
#pragma once

#include "qlm_blk_ftl.h"
#include "uapi_nvme.h"

#define QLM_FW_RSA_LIMBS 64u             // 2048-bit modulus, 32-bit limbs
#define QLM_FW_SIG_BYTES 256u
#define QLM_FW_CHUNK_BYTES 0x20000u      // one download / verify of the flash
#define QLM_FW_IMAGE_REFUSED 769         // 0x301: signature or image check failed

// The public key of the signed images: the modulus, most significant limb
// first, and the public exponent. No key (all zero) refuses every signed
// image.
extern xt_u32 g_modulus[QLM_FW_RSA_LIMBS];
extern xt_u32 g_pub_exp;
// Installs the public key (the driver's setting); ERROR_INVALID_PARAM for an
// even modulus or an exponent below 3, which no signing key has.
qlmError qlm_fw_set_pub_key(const xt_u32 modulus[QLM_FW_RSA_LIMBS], xt_u32 pub_exp);

// Per-drive state of the download: the single-flight permit free, the mode
// as the driver sets it (0 unsigned, else signed).
void qlm_nvme_fw_init(qlm_mul_drv *drive, xt_u32 rsa_mode);

// Writes the image of `cmd` (addr, data_len; cdw11 the image offset). 0;
// -13 without CAP_SYS_ADMIN; -16 while another download of the drive runs;
// -12 without memory; -14 when the flash cannot be opened or the signature
// not copied; 769 for a refused image (nothing written); -1 when the image
// cannot be copied or a chunk not written and verified; -22 for an image
// that does not fit the flash's image area.
int qlm_nvme_download_fw(qlm_mul_drv *drive, const nvme_passthru_cmd *cmd);
