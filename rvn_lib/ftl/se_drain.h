// Secure-erase drain and the device layer's reset operations. Before a
// secure erase can erase the user superblocks, the data the drive still holds
// in its stream buffers must leave them: each stream is padded up to the
// point its last submitted buffer-to-NAND unit needs, the padding is awaited,
// and the outstanding counts are forgotten. Afterwards the buffer-to-NAND
// state, read scrub, data-copy and data-loss records are reset so that the
// empty drive starts clean.
//
// The block FTL's secure erase calls, in this order: stop internal writes;
// rvn_set_b2n_status; rvn_se_dealloc_blk; a checkpoint;
// rvn_security_erase_reset_bf2n and rvn_security_erase_check_padding_status
// (ERROR_ASSERT from either aborts); rvn_security_erase_reset_outsatnding_b2n;
// the program-error reset and a checkpoint; blk_ftl_secure_erase;
// rvn_set_se_timestamp(1); rvn_reset_read_scrub (while internal writes are
// still stopped); internal writes resumed; rvn_reset_data_loss_status,
// rvn_reset_b2n_status and rvn_data_copy_flag_clean. The paddings themselves are submitted by
// secure_erase_padding on the scheduler thread.
#pragma once

#include "qlm_types.h"

struct rvn_controller;
struct b2n_manager_s;

// se_padding_status of a stream.
enum { SE_PAD_IDLE = 0, SE_PAD_SUBMIT = 1, SE_PAD_WAIT = 2 };
// se_status of an active-block slot whose superblock was open at the drain.
#define SE_SLOT_OPEN 2
// Padding writes of one attempt, 4 KiB units.
#define SE_PAD_CHUNK 64
// Padding attempts of one stream in one scheduler pass; a stream that is not
// taken is tried again at the next pass instead of holding the scheduler.
#define SE_PAD_ATTEMPTS_PER_PASS 16
// Passes without an accepted padding after which a stream gives up.
#define SE_PAD_MAX_PASSES 100000
// Longest wait for the drain, us.
#define SE_PAD_WAIT_US 5000000

void rvn_set_b2n_status(xt_u8 dev_id);
void rvn_se_dealloc_blk(xt_u8 dev_id);
qlmError rvn_security_erase_reset_bf2n(xt_u8 dev_id);
// Background step of the scheduler pass.
void secure_erase_padding(struct rvn_controller *ccp);
qlmError se_padding_append(struct b2n_manager_s *b2n, xt_u8 stream);
// 1 while a data stream's drain flush or programs are in flight.
qlmError se_flush_stream_check_status(struct rvn_controller *ccp, xt_u8 stream);
qlmError rvn_security_erase_check_padding_status(xt_u8 dev_id);
void rvn_security_erase_reset_outsatnding_b2n(xt_u8 dev_id);
void rvn_security_erase_seal_block(xt_u8 dev_id);
qlmError rvn_se_check_blk_status_done(xt_u8 dev_id);
void rvn_set_b2n_susp_flag(xt_u8 dev_id, xt_u8 stream, xt_u16 sblock);
void rvn_reset_b2n_status(xt_u8 dev_id);
void rvn_data_copy_flag_clean(xt_u8 dev_id);
void rvn_reset_data_loss_status(xt_u8 dev_id);
// val 0 clears the secure-erase time; otherwise records the power-on month
// once until the full-drive write after the erase is done.
void rvn_set_se_timestamp(xt_u8 dev_id, xt_u32 val);
xt_u16 pending_b2n_cnt(struct b2n_manager_s *b2n, xt_u8 stream);
xt_u32 rvn_is_wl_data_b2n_done(xt_u8 dev_id);
xt_u32 is_ad_erase_done(struct b2n_manager_s *b2n);
xt_u32 se_is_rwcmdq_empty(struct b2n_manager_s *b2n, xt_u8 stream, xt_u8 op_code);
