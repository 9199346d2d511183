// Timed housekeeping of the scheduler: read-scrub pacing, the write-credit
// refill every 16 ms, the once-a-second duties, the erase-retention scan every
// 2 s (and the post-secure-erase check every 17.9 min) and the NOR life
// counters every 67 s. Every duty runs when its tick counter changed.
#pragma once

#include "qlm_types.h"
#include "scheduler.h"

struct block_ctrl;

// Register of the card's latched PCIe receiver errors: bit 7 correctable,
// bit 6 uncorrectable; writing them back clears them.
#define REG_PCIE_RX_ERR 0x100040
#define PCIE_RX_ERR_BITS 0xC0
// Reads 0xDEADBEEF while the card does not answer.
#define REG_CARD_ALIVE 0x100E20
#define CARD_DEAD 0xDEADBEEF
#define REG_PCIE_CRC 0x80104
#define PCIE_CRC_BIT 0x80000
#define REG_PLL_UNLOCK0 0x83B0
#define REG_PLL_UNLOCK1 0x1018F0

// Temperatures in 1/1024 degree Celsius: from 78 degrees on the credits of
// both pools are cut to nothing, and while throttling the power-fail path is
// triggered to save the data in the drive's buffers.
#define TEMP_OVERHEAT 79872
// Lowest credit the thermal gain leaves in a pool, 4 KiB units.
#define TEMP_CREDIT_FLOOR 400
// Superblock 0 erase count from which error events no longer take
// checkpoints (they would wear superblock 0 out).
#define FLUSH_CP_MAX_HOTCOUNT 1499
// Power-on ticks (2^20 us) after which the thermal sampling runs.
#define TEMP_THROTTLE_MIN_POH 30

// The tick counters of the low 32 bits of a microsecond time.
static inline xt_u32 sched_tick_1ms(xt_u64 time_us) { return (xt_u32)time_us >> 10; }
// The sweep keeps the tick counters (time_1ms and the longer ones) only
// while the system runs and no secure erase is in progress: at other times
// they stand still.
bool sched_ticks_run(const rvn_scheduler *sch);

void sweeping_tasks(rvn_scheduler *sch);
void erase_retention_scan(rvn_scheduler *sch);
void life_meter_update_task(rvn_scheduler *sch);
void pcie_err_status_update(rvn_scheduler *sch);
// Adds one 16-ms tick of write credits to both pools, less the thermal cut.
void refill_write_credits(rvn_scheduler *sch);
