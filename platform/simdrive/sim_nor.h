// SPI NOR flash of the simulated card: sector erase to all ones, programs
// that can only clear bits, byte reads; the factory bad-block area written by
// a factory helper and the firmware image area. The contents live in the
// drive image.
#pragma once

#include "qlm_types.h"

typedef struct sim_nor sim_nor;

// Monitor area ends at 0x08000000: the NOR is 128 MiB.
#define SIM_NOR_SIZE 0x08000000u
// Erase granularity (a 4 KiB sub-sector).
#define SIM_NOR_SECTOR 4096u
// Firmware image start: board types 32..47 use the upper address.
#define SIM_NOR_FW_BASE 0x800000u
#define SIM_NOR_FW_BASE_HI 0x1000000u
// Rotating backup-map sub-sectors: (SIM_NOR_PF_MAP_SECTOR + s) x 4096, s < 16.
#define SIM_NOR_PF_MAP_SECTOR 0x7FE0u
#define SIM_NOR_PF_MAP_SLOTS 16u
// Default NOR bad-block area base (open parameter sn_start_addr).
#define SIM_NOR_DEFAULT_SN_START 0x07F00000u

// Reads len bytes at addr. ERROR_INVALID_PARAM when the range leaves the
// NOR; ERROR_DEVICE_GONE on a removed drive.
qlmError sim_nor_read(sim_nor *nor, xt_u32 addr, xt_u32 len, void *buf);
// Programs len bytes: every stored bit becomes stored AND new, so a program
// can clear bits but never set them.
qlmError sim_nor_program(sim_nor *nor, xt_u32 addr, xt_u32 len, const void *buf);
// Fault injection: the next `programs` programs that cover byte `addr` leave
// it erased (0xFF), whatever they write.
void sim_nor_weak_cell(sim_nor *nor, xt_u32 addr, xt_u32 programs);
// Erases every sector the range touches to 0xFF; addr and len must be
// sector aligned (ERROR_INVALID_PARAM otherwise).
qlmError sim_nor_erase(sim_nor *nor, xt_u32 addr, xt_u32 len);

// Firmware image base for a board type.
xt_u32 sim_nor_fw_base(xt_u32 board_type);

// ---- factory bad-block area --------------------------------------------------

// One NOR bad-plane entry: channel bits 0-7, chip enable 8-11, plane 12-15,
// LUN 16-19, superblock 20-31.
xt_u32 sim_nor_bbt_entry(xt_u32 ch, xt_u32 ce, xt_u32 plane, xt_u32 lun, xt_u32 block);

typedef struct sim_factory_bbt {
    const xt_u32 *bad_sblocks;  // whole bad superblocks (at most 63)
    xt_u32 n_bad_sblocks;
    const xt_u32 *bad_planes;   // sim_nor_bbt_entry words
    xt_u32 n_bad_planes;        // above 895 the extra entries go to the extended list
    xt_u32 extm;                // extended list base; 0 = base + 0x10000
} sim_factory_bbt;

// Writes the bad-block area at `base` as the factory tool does: three copies
// of the meta page, of the footer and (when needed) of the extended list,
// each with its CRC-32. Erases the sectors it uses first.
// ERROR_INVALID_PARAM when the lists do not fit (63 superblocks, 895 + 16,352
// planes) or the area leaves the NOR.
qlmError sim_nor_write_factory_bbt(sim_nor *nor, xt_u32 base, const sim_factory_bbt *t);
