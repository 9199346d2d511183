// Error injection for qualification: injected errors registered by hardware
// address make matching read, program and erase completions look as if the
// card had failed them, so that the whole error path runs; power-safe ones
// are kept in the block manager's persisted state and come back after every
// start. Also the controller's own per-channel injection registers, the
// endurance injection and the read-retry threshold step.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"

struct flash_mgr;
struct block_ctrl;
struct rvn_app_cmd_new;

// Error types (bit values) and modes.
#define VU_ERR_READ_INJECT 1
#define VU_ERR_WRITE_INJECT 2
#define VU_ERR_ERASE_INJECT 4
#define VU_ERR_MISMATCH_INJECT 8

#define VU_ERR_MODE_TIMEOUT 1
#define VU_ERR_MODE_ECC 2
#define VU_ERR_MODE_NAND_STATUS 3
#define VU_ERR_MODE_CECC 4
#define VU_ERR_MODE_CECC_ON_DIE 5
#define VU_ERR_MODE_LDPC 6
#define VU_ERR_MODE_NON_MEDIA_CRC 7
#define VU_ERR_MODE_COMPRESSION_PATH 8

#define VU_ERR_INJECT_TYPE_CNT 9
#define VU_ERR_INJECT_SAVED_CNT 64
#define VU_ERR_INJECT_MAX_CNT 10000

// Entry states.
#define VU_ERR_FREE 0
#define VU_ERR_ACTIVE 1
#define VU_ERR_INACTIVE 2
#define VU_ERR_POWER_SAFE 3

// One injected error; also the record a vendor command hands in.
#pragma pack(push, 1)
typedef struct vu_error_inject_element_t {
    xt_u32 errtype;
    xt_u64 hw_pba;   // hardware address
    xt_u64 mask;     // address bits that must match
    xt_u32 enable;   // VU_ERR_FREE .. VU_ERR_POWER_SAFE
    xt_u32 is_hw;    // the controller injects the error itself
    xt_u32 errmode;
} vu_error_inject_element_t;
#pragma pack(pop)
static_assert(sizeof(vu_error_inject_element_t) == 32);

typedef struct vu_error_inject_t {
    qlm_atomic_t all_err_inject_cnt;                     // active entries
    qlm_atomic_t err_inject_cnt[VU_ERR_INJECT_TYPE_CNT]; // active entries by type
    xt_u64 pre_tiemstamp_us;                             // last injected program error
    vu_error_inject_element_t errlist[VU_ERR_INJECT_MAX_CNT];
    xt_u8 *blk_die_state;    // [block x entities + entity]: OR of the types injected there
    xt_u8 **page_die_state;  // per block: one bit per page and entity
    xt_u32 page_map_bytes;   // bytes of one block's page bitmap
    xt_u32 endurance_seq;    // calls of the endurance injection: varies its seed
    // Held by every change of the list and the die-state tables (registration
    // from a vendor command, the clear of a new scheduler run); the completion
    // check reads them without it.
    qlm_mutex_t lock;
} vu_error_inject_t;

// Allocates (or, on a later run, clears) the tables of the flash manager.
void init_uv_err_injection(struct flash_mgr *fmp);
// Frees them.
void release_uv_err_injection(struct flash_mgr *fmp);

// Registers (enable not 0) or removes (enable 0) an injected error: 0 done,
// 1 refused (address outside the drive's geometry, list full, 65th power-safe
// entry, removal of an address not registered with that type).
xt_u32 rvn_vu_inject_error(xt_u32 dev_id, vu_error_inject_element_t *ele);
// Programs the controller's injection registers of the address's channel:
// 0, or 1 for a channel the controller does not have.
xt_u32 rvn_vu_inject_err_hw(xt_u32 dev_id, vu_error_inject_element_t *ele);
void rvn_clear_all_injected_error(xt_u32 dev_id);
void rvn_enable_all_injected_error(xt_u32 dev_id);
// Registers the power-safe entries of the loaded block-manager state again.
void restore_vu_injected_errors(xt_u32 dev_id);

// Rewrites a matching completion before it is routed; *inject_flag = 1 when
// a read, program or erase error was injected.
void vu_error_injection_check_new(struct flash_mgr *fmp, qlm_nvme_cmpl *cmpl, xt_u8 *inject_flag);
// The injected error (a qlmError) of the entry matching the command, 0 for none.
qlmError rvn_vu_inject_error_check_pba_exist_new(struct flash_mgr *fmp, xt_u32 err_type,
                                                 struct rvn_app_cmd_new *slot, xt_u32 *pindex);
// True when the two hardware addresses lie in the same program unit.
xt_u8 same_b2n_stripe(struct flash_mgr *fmp, xt_u64 hw_pba0, xt_u64 hw_pba1);
void rvn_vu_hwpba_convert(xt_u32 dev_id, xt_u64 *pba);

// Read-retry threshold step; a step outside 0..14 is refused (ERROR_INVALID_PARAM).
qlmError rvn_vu_set_rs_rd_retry_vt_thd(xt_u8 dev_id, xt_u8 vt_thd);
xt_u8 rvn_vu_get_rs_rd_retry_vt_thd(xt_u8 dev_id);

// Called by the erase completion while endurance injection is on.
void endurance_inject(struct block_ctrl *bcp, xt_u32 sb);

// Registers program errors on the 20 pages from the page of sw_pba.
void inject_batch_errors(xt_u8 dev_id, xt_u64 sw_pba);

// Controller registers of the hardware injection.
#define VU_HW_INJ_CTRL(c) (0x101A00u + 0x10u * (c))
#define VU_HW_INJ_ADDR(c) (0x101A04u + 0x10u * (c))
#define VU_HW_INJ_CHANNELS 16
#define VU_BOARD_FLAG_REG 0x101004u

// Test hook of the RAID rebuild's member reads: ERROR_MEDIA_ERROR for a
// parity-rebuild read of entity 2 while the boot load is in state 68 or 69
// (a rebuild of a checkpoint read), else 0. Prints a failed read once the
// boot load is past state 66.
qlmError inject_err_raid_data_rebuild(struct flash_mgr *fmp, struct rvn_app_cmd_new *slot, qlm_nvme_cmpl *cmpl);
// Test toggles of the flash manager's disable_fm: 0 -> 1 and 1 -> 0; called
// in the other state they assert.
void disable_fm(struct flash_mgr *fmp);
void enable_fm(struct flash_mgr *fmp);
