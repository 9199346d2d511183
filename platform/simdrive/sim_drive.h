// One simulated card: its NAND array, NOR flash and register file, kept in a
// sparse backing image file (or in memory for fast tests), with the power
// model of a capacitor-backed card. Opening an image is a power-on; an
// orderly close keeps everything; a power cut keeps only what the card keeps
// (programmed NAND, NOR, the persistent counters) and, when the backup area
// is armed and recover mode is off, first dumps the stream buffers' unprogrammed
// units into superblock 1 with the backup map page and its NOR copy.
#pragma once

#include "sim_card.h"
#include "sim_nand.h"
#include "sim_nor.h"
#include "sim_regs.h"

typedef struct sim_drive sim_drive;

// A plane of a fresh card that the maker marked bad.
typedef struct sim_bad_plane {
    xt_u32 die;    // sim_die_index
    xt_u32 plane;
    xt_u32 block;
    xt_u8 marker_only;   // QLM_TRUE: only the NAND marker, not in the NOR table
} sim_bad_plane;

typedef struct sim_drive_config {
    // Backing image; null keeps the drive in memory (gone at close).
    const char *image_path;
    // Card of a new image. An existing image keeps its own descriptor; a
    // non-null `descriptor` must then match it (ERROR_INVALID_PARAM).
    sim_card_model model;
    const qlm_board_nand_type *descriptor;   // overrides `model` when set
    // Factory state of a new image: bad planes (NAND markers and NOR table),
    // whole bad superblocks (NOR table only) and the NOR area base.
    const sim_bad_plane *factory_bad;
    xt_u32 n_factory_bad;
    const xt_u32 *factory_bad_sblocks;
    xt_u32 n_factory_bad_sblocks;
    xt_u32 sn_start_addr;      // 0: SIM_NOR_DEFAULT_SN_START
    sim_regs_config regs;      // zeroed: sim_regs_default_config
    qlm_bool regs_set;         // QLM_TRUE when `regs` is filled in
    // In-memory drive: NAND memory (MiB) taken and touched at the open, so
    // that the first programs fault none (0: taken as the programs come).
    xt_u32 mem_reserve_mib;
    // Optional: a refused open writes a one-line reason here.
    char *why;
    size_t why_len;
} sim_drive_config;

void sim_drive_default_config(sim_drive_config *cfg);

// Opens (or creates) a drive: a power-on. ERROR_INVALID_PARAM for a bad
// configuration or descriptor, ERROR_CRC for an image whose header does not
// match this simulator (or whose file is shorter than its card needs),
// ERROR_DRIVER_RESOURCE_NOT_AVAILABLE when the file cannot be created, sized
// or mapped, or another process has the image open. The reason goes into
// cfg->why.
qlmError sim_drive_open(const sim_drive_config *cfg, sim_drive **out);
// Orderly close: everything is kept. Null is ignored.
void sim_drive_close(sim_drive *d);

const qlm_board_nand_type *sim_drive_descriptor(const sim_drive *d);
const sim_geometry *sim_drive_geometry(const sim_drive *d);
sim_nand *sim_drive_nand(sim_drive *d);
sim_nor *sim_drive_nor(sim_drive *d);
sim_regs *sim_drive_regs(sim_drive *d);
xt_u32 sim_drive_sn_start_addr(const sim_drive *d);

// ---- power ------------------------------------------------------------------

// One unprogrammed unit of a stream buffer that the card saves at power loss:
// the page of one die it was to be programmed at, with the die page's data.
// Low bits of orig_pba_hw that mark the partial parity of a group still open.
#define SIM_PF_OPEN_PARITY_MARK 0xFull
typedef struct sim_pf_unit {
    xt_u64 orig_pba_hw;      // hardware PBA of the target (its unit bits 0, its
                             // plane the first of the die's half on type 5; the
                             // open-group mark on a partial parity)
    xt_u8 bd_pl_mask;        // bad planes of the target die
    xt_u8 pe_cnt;            // P/E count field (4 bits)
    xt_u8 stream_id;         // 0..7
    xt_u8 abort_raid_cmd;    // 3 = parity data of a parity group
    xt_u8 abort_flush;
    const xt_u8 *data;       // num_planes x plane_page_bytes; the hook's owner keeps it
                             // valid until sim_drive_power_cut returns
} sim_pf_unit;

// Hooks of the command model, called from sim_drive_power_cut and
// sim_drive_power_on in the caller's thread.
typedef struct sim_power_hooks {
    // Fills up to `max` units with the buffered, unprogrammed units in the
    // order they were to be programmed and returns how many it filled.
    // Called only when the card dumps (armed, not in recover mode, capacitor
    // good).
    xt_u32 (*collect)(void *ctx, sim_pf_unit *units, xt_u32 max);
    // The card lost power: every volatile buffer is gone.
    void (*power_lost)(void *ctx);
    // The card has power again (registers at their defaults).
    void (*power_on)(void *ctx);
    void *ctx;
} sim_power_hooks;

void sim_drive_set_power_hooks(sim_drive *d, const sim_power_hooks *h);

typedef struct sim_pf_report {
    xt_u32 armed_data;      // armed data entries
    xt_u32 offered;         // units the collect hook returned
    xt_u32 saved;           // units written to superblock 1
    xt_u32 dropped;         // units lost: no armed entry left or program failed
    qlm_bool dumped;        // QLM_FALSE when nothing was saved (unarmed, recover mode, capacitor)
    qlm_bool map_written;   // backup map page programmed on the map dies
} sim_pf_report;

// Cuts the power. The card dumps as described above, then goes dark: every
// access fails with ERROR_DEVICE_GONE until sim_drive_power_on (or until the
// image is closed and opened again). `report` is optional.
qlmError sim_drive_power_cut(sim_drive *d, sim_pf_report *report);
// Power returns: registers reset (power-cycle marker cleared, backup entries
// unarmed), the power_on hook runs.
qlmError sim_drive_power_on(sim_drive *d);
qlm_bool sim_drive_powered(const sim_drive *d);
// A process that ends while its card has power (killed, crashed) cuts the
// power too: the image keeps what the card's capacitor would save, and the
// next open saves it into the backup area as sim_drive_power_cut would
// have. QLM_TRUE when this open found such an image (`report`, optional:
// what was saved).
qlm_bool sim_drive_cut_at_attach(const sim_drive *d, sim_pf_report *report);

// The card disappears (surprise removal) or comes back: while gone every NAND
// and NOR access fails with ERROR_DEVICE_GONE and every register reads
// 0xFFFFFFFF.
void sim_drive_set_gone(sim_drive *d, qlm_bool gone);
qlm_bool sim_drive_gone(const sim_drive *d);

// Orderly flush of the image to the backing file (also done at close).
qlmError sim_drive_sync(sim_drive *d);
// 0, or the errno of the first write or flush of the backing file that failed
// (ENOSPC on a full file system): the programs it belonged to failed, and
// what the card holds on the file may be behind what it reported.
int sim_drive_store_errno(const sim_drive *d);

// ---- capacitor ---------------------------------------------------------------

// The capacitor service of the driver: cmd 0 sets the threshold (detection
// on), 1 sets it (vendor), 2 starts a measurement, 3 returns the result of the
// last measurement: non-zero = pass (capacitance at or above the threshold).
xt_32 sim_drive_capacitor_issue(sim_drive *d, xt_u32 cmd, xt_u32 arg);
// Capacitance the card measures (default 160); a failed capacitor (below
// every threshold) also stops the power-loss dump.
void sim_drive_set_capacitance(sim_drive *d, xt_u32 value);

// ---- life counters (persistent) -----------------------------------------------

typedef struct sim_life_record {
    xt_u32 totalLifeCount;
    xt_u32 lifeACount;
    xt_u32 totalLifeCount0n1Max;
    xt_u32 lifeACount0n1Max;
} sim_life_record;
static_assert(sizeof(sim_life_record) == 16);

qlmError sim_drive_life_read(sim_drive *d, sim_life_record *out);
// Adds each field of `add` to the stored record.
qlmError sim_drive_life_add(sim_drive *d, const sim_life_record *add);
