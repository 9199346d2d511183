// Factory bad-block scans of a new card: the marker scan reads the bad-block
// marker of every plane of every die of every superblock; the OTP scan (NAND
// types 2, 3 and 5) reads the table the NAND maker stored in each die's OTP
// area. Both set bad_bitmap, record the planes in the hash block table and
// list their hardware PBAs; the lists are sorted and compared. The first
// format drives them one step per scheduler pass.
#pragma once

#include "block.h"
#include "qlm.h"

struct flash_mgr;

// Completion record of one internal read: the read completion fills it
// before the reader's callback runs. Bit 15 of cmpl_status is set by the
// card on a marker read of a plane that carries the bad-block marker.
typedef struct rvn_cmpl_ctx {
    struct rvn_controller *ccp;
    xt_u64 pba;             // hardware PBA of the command
    xt_u64 sw_pba;
    xt_u64 logic_pba;
    FLASH_CMD_CMPL_STATUS cmpl_status;
    xt_u32 cmd_id;
    xt_u8 ext_result;       // completion flags AND 0x81
    xt_u8 partial_erase;
} rvn_cmpl_ctx;
#define BBD_CMPL_CTX_MAX (BBD_CMPL_CTX_BYTES / sizeof(rvn_cmpl_ctx))

// Card registers of the scans.
#define BBD_REG_P1 0x101000u         // bits 8, 9 scrambler off; bit 1 during a feature command
#define BBD_REG_LDPC 0x101880u       // bit 0 set with the scrambler off
#define BBD_REG_SEQ_READ 0x101800u   // bit 19 sequential read, bit 28 enhance
#define BBD_REG_FEAT_CMD 0x101060u
#define BBD_REG_FEAT_CNT 0x10106Cu
#define BBD_REG_FEAT_RESP 0x101068u
// OTP area: page 124 of superblock 0; a table copy is 1,024 words.
#define BBD_OTP_PAGE 124u
#define BBD_OTP_WORDS 1024u
#define BBD_OTP_FEATURE_ADDR 0x90u
// Polls of the feature response count (10 us apart) before a feature
// command counts as failed.
#define BBD_FEAT_POLLS 10000u
// direct_read_new result when the read was not queued.
#define BBD_READ_NOT_QUEUED 0xFFFFu

// Buffers of the scan context (through the driver's pool); ERROR_MALLOC
// leaves none allocated.
qlmError bbd_alloc_buffers(block_ctrl *bcp);
void bbd_free_buffers(block_ctrl *bcp);
// Cursors and count to the start of a scan; first word of rbuf 0xFF.
void bbd_reset_scan(block_ctrl *bcp);

void qlm_scrambler_dis(block_ctrl *bcp);
void qlm_scrambler_restore(block_ctrl *bcp);
void qlm_seq_read_disable(block_ctrl *bcp);
void qlm_seq_read_enable(block_ctrl *bcp);
void qlm_seq_read_enhance_enable(block_ctrl *bcp);

// One NAND feature command; ERROR_TIMEOUT when the card gives no response.
qlmError set_OTP_feature(handle h, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 value, xt_u32 addr, xt_u8 nand_type);
qlmError set_feature_before_OTP(struct rvn_controller *ccp);
qlmError clear_feature_after_OTP(struct rvn_controller *ccp);

// Issues the marker reads of the current group: NO_ERROR once every read of
// the group is queued, ERROR_ACT_IS_FULL when a read could not be queued
// (the cursors keep the place; the next call goes on there), ERROR_ASSERT
// from the sanity checks.
qlmError bbd_read(block_ctrl *bcp);
qlmError bbd_read_cb(qlmError status, void *context, xt_u32 id);
// 1 when hardware queue 2 has no command outstanding.
xt_u8 bbd_read_finished(struct flash_mgr *fmp);
// Evaluates the completed reads of the group and advances: 1 at the end of
// the scan (or after the assert for a bad plane in superblock 0).
xt_u8 bbd_check(block_ctrl *bcp);
xt_u8 check_badblk_marker(xt_u32 result);
// Reads the OTP table of the current die.
qlmError bbd_otp_read(block_ctrl *bcp);
// Parses the table of the current die and advances; 1 when all dies are
// done. data_out null: first-format form (marks the bad-plane bytes).
xt_u8 otp_bbd_check(block_ctrl *bcp, xt_u64 *data_out);
xt_u8 mf_otp_bbd_check(block_ctrl *bcp);
xt_u8 vu_otp_bbd_check(block_ctrl *bcp, xt_u64 *data_out);

// Ascending by hardware block, then by the whole value.
void bbd_sort(struct rvn_controller *ccp, xt_u64 *list, xt_u32 count);
void print_diff_mf_bbd(struct rvn_controller *ccp, xt_u32 bb_cnt_otp, xt_u32 bb_cnt_mf, const xt_u64 *bb_hw_pba_otp,
                       const xt_u64 *bb_hw_pba_mf);

// Software PBA of plane p of die d of superblock s (the plane split on
// NAND type 5).
xt_u64 bbd_plane_pba(const block_ctrl *bcp, xt_u64 s, xt_u32 d, xt_u32 p);
// Dies of one scan group.
xt_u32 bbd_group_size(const block_ctrl *bcp);

// Direct read of the read path (queue 2): 0 when queued, BBD_READ_NOT_QUEUED
// when not.
xt_u32 direct_read_new(struct flash_mgr *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context, void *ctx, xt_u8 slc);
