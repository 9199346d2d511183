// Checkpoint writer: checkpoint requests, the writer step of the scheduler's
// background round and the boot-page ring of superblock 0 that the images
// are written into.
#pragma once

#include "pf_protection.h"
#include "qlm_types.h"

struct rvn_controller;

// Requests a checkpoint; the writer takes it on a later scheduler pass.
qlmError start_checkpoint(pf_protection_mgr *pmp);
void rvn_trigger_checkpoint(xt_u8 dev_id);
// From now on requests stay pending (the boot load clears the flag).
void rvn_suspend_checkpoint(xt_u8 dev_id);
// A caller that must know a checkpoint taken after a given moment is on flash
// resets the flag, requests a checkpoint and polls the flag.
void reset_se_check_point_flag(xt_u8 dev_id);
xt_u32 return_se_check_point_flag(xt_u8 dev_id);

// One step of the writer.
void cp_writer_task(pf_protection_mgr *pmp);
// Resets the writer's context; with load set also allocates the image
// chunks and the boot load's work buffer. Returns 1, or 0 when an allocation
// failed (the chunks are then absent and the writer stays idle).
xt_u32 cp_writer_ctx_init(pf_protection_mgr *pmp, xt_u8 load);
// Releases what cp_writer_ctx_init allocated.
void cp_writer_ctx_free(pf_protection_mgr *pmp);

// Ring positions: linear boot PBA <-> software PBA of superblock 0.
xt_u64 pba_to_bootpba(struct rvn_controller *ccp, xt_u64 pba);
xt_u64 bootpba_to_pba(struct rvn_controller *ccp, xt_u64 bpba);
// The ring position of the page write after the one at pba.
xt_u64 cp_ring_next(struct rvn_controller *ccp, xt_u64 pba);
// The ring position after bpage_pba; with_erase erases the next die's ring
// block ahead when the current block is half written.
xt_u64 cp_bpage_pba_update(pf_protection_mgr *pmp, xt_u8 with_erase);
// Erases the ring block of the die after cur_die, ready for the ring to cross
// into it.
void cp_ring_erase_ahead(struct rvn_controller *ccp, xt_u32 cur_die);
// Completion of one command of a checkpoint page write.
qlmError cp_wr_cmpl_cb(qlmError status, void *context, xt_u32 index);

// Pages of a ring block (P) and completions one page write produces.
xt_u32 cp_ring_pages(const struct rvn_controller *ccp);
xt_u32 cp_page_write_cmpls(const struct rvn_controller *ccp, xt_u8 mirror);
// Log interval of the completion wait (us).
#define CP_WAIT_LOG_US 10000000ull
// Images in a row with a failed page write after which the writer gives up
// and freezes the drive: each new try erases ring blocks ahead.
#define CP_MAX_FAILED_IMAGES 3
