// Card catalog of the simulated drive: the geometry descriptors the
// simulated cards report, their validator, and the hardware address helpers
// every other simulator module uses to find a die, block, page and plane.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"

// Bytes one 4 KiB unit occupies on NAND: two 2,060-byte ECC halves.
#define SIM_UNIT_BYTES 4120u
#define SIM_HALF_BYTES 2060u
// Highest plane count of a physical die (plane masks are 8 bits).
#define SIM_MAX_PLANES 8u

// The simulated card models. Each family comes in a small geometry for tests
// (few blocks, 64 pages a block) and a realistic one for benchmarks.
//  - T0: NAND type 0, the family that carries the NAND log and the checkpoint
//    ring of the start-up path (single-page program units).
//  - T5: NAND type 5, the family with per-page program tables and the
//    compressed read layout (two software dies per physical die, programs of
//    one, two or three pages).
typedef enum sim_card_model {
    SIM_CARD_T0_SMALL = 0,
    SIM_CARD_T0_BENCH = 1,
    SIM_CARD_T5_SMALL = 2,
    SIM_CARD_T5_BENCH = 3,
    SIM_CARD_MODEL_COUNT = 4,
} sim_card_model;

// Fills the descriptor of a catalog model. ERROR_INVALID_PARAM for an
// unknown model or a null output.
qlmError sim_card_descriptor(sim_card_model model, qlm_board_nand_type *out);

// Name of a catalog model ("t0-small", ...), or null for an unknown one.
const char *sim_card_model_name(sim_card_model model);
// Model by name; ERROR_INVALID_PARAM when no model has that name.
qlmError sim_card_model_by_name(const char *name, sim_card_model *out);

// Checks every constraint the address arithmetic of the device layer relies
// on. Returns NO_ERROR or ERROR_INVALID_PARAM; on failure `why` (when given)
// receives a one-line reason, truncated to why_len bytes.
qlmError sim_card_validate(const qlm_board_nand_type *d, char *why, size_t why_len);

// Physical shape of a card, derived once from a validated descriptor.
typedef struct sim_geometry {
    xt_u32 num_ch;          // physical channels
    xt_u32 num_ce;          // chip enables per channel
    xt_u32 num_lun;         // LUNs per chip enable
    xt_u32 num_dies;        // physical dies = num_ch x num_ce x num_lun
    xt_u32 num_planes;      // planes per physical die (num_hw_pl)
    xt_u32 units_per_plane; // 4 KiB units per plane page (num_of)
    xt_u32 num_blk;         // blocks per plane
    xt_u32 num_pg;          // pages per block (TLC/MLC mode)
    xt_u32 num_slc_pg;      // pages per block in SLC mode
    xt_u32 plane_page_bytes;// units_per_plane x SIM_UNIT_BYTES
    xt_u8 nand_type;
} sim_geometry;

qlmError sim_card_geometry(const qlm_board_nand_type *d, sim_geometry *out);

// One 4 KiB unit named by its physical coordinates.
typedef struct sim_hw_addr {
    xt_u32 block;
    xt_u32 page;
    xt_u32 lun;
    xt_u32 ce;
    xt_u32 ch;
    xt_u32 plane;
    xt_u32 unit;   // 4 KiB unit within the plane page
} sim_hw_addr;

// Splits a hardware PBA (the drive's 40-bit form) into its fields, using the
// hw_off_/hw_mask_ fields of the descriptor. The block-high bit (bit 32) is
// folded back into the block number. Fields beyond the geometry (a channel
// above num_ch, a page above num_pg...) give ERROR_INVALID_PARAM; `out` is
// filled in any case.
qlmError sim_hw_decode(const qlm_board_nand_type *d, xt_u64 hw_pba, sim_hw_addr *out);

// Builds the hardware PBA of a unit (inverse of sim_hw_decode).
xt_u64 sim_hw_encode(const qlm_board_nand_type *d, const sim_hw_addr *a);

// Index of a physical die: (lun x num_ce + ce) x num_ch + ch.
xt_u32 sim_die_index(const sim_geometry *g, xt_u32 ch, xt_u32 ce, xt_u32 lun);
