// Parallel units of a drive: reserved shares of its NAND dies and channels,
// sized by a capacity and by guaranteed and peak throughputs. The manager
// decides whether a request can be met, picks dies round-robin over the
// channels that have free dies, and keeps the allocation in the super-block
// table (written with the master table) so that a start rebuilds it.
#pragma once

#include "qlm_blk_ftl.h"

#define QLM_PU_CHAN_THRPT 300u          // MB/s a channel carries

// Builds the drive's manager (pu_res_mgr): 0, or ERROR_CODE (128) when it
// cannot (no memory, a geometry the die queues do not fit).
int init_pu_res_manager(qlm_mul_drv *drive);
// Allocates and persists a unit for `req` (its capacity in sectors and its
// throughputs; the rest is filled): 0, or -1 when refused. `isolation` has
// no effect.
int alloc_pu_internal(qlm_mul_drv *drive, xt_u32 isolation, qlm_pu_res *req);
// Frees unit `puid` (0 to 3) and persists the change; nothing for another id
// or a slot without a unit.
void dealloc_pu_internal(qlm_mul_drv *drive, xt_u32 puid);
// Rebuilds the units of the persisted allocation at a start: 0, or 128 when
// a unit's lists cannot be allocated.
int qlm_pu_res_recover(qlm_mul_drv *drive);
// Frees every unit's lists and the manager.
void qlm_pu_free(qlm_mul_drv *drive);
// Dumps.
void qlm_print_resource(qlm_mul_drv *drive);
void qlm_print_pu_resource(qlm_mul_drv *drive, xt_u32 puid);
void qlm_print_pu_checkpoint(qlm_mul_drv *drive);
