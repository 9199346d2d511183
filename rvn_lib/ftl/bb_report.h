// Bad-block reports for the host: the table of factory and grown bad planes
// (vendor log page 0xC7 and the vendor debug command) and the helpers of the
// scan comparison.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

// Header of the bad-block table record; the factory-bad and then the
// grown-bad planes follow as 64-bit PBAs.
#pragma pack(push, 1)
typedef struct rvn_bb_table_hdr {
    xt_u32 mf_total;     // bad planes at first format
    xt_u32 grown;        // total_bad - mf_total
    xt_u32 total_bad;
    xt_u32 mf_cnt;       // factory-bad entries that follow
    xt_u32 gbb_cnt;      // grown-bad entries that follow
} rvn_bb_table_hdr;
#pragma pack(pop)
static_assert(sizeof(rvn_bb_table_hdr) == 20);

// Writes the bad-block table record at the start of buf (len bytes): software
// PBAs for mode 0, hardware PBAs otherwise. Entries that would not fit in
// len are left out (the counts say how many were written). 0, or
// ERROR_INVALID_PARAM for a drive without block manager or a buffer smaller
// than the header.
xt_u32 get_bb_table(xt_u8 dev_id, void *buf, xt_u32 mode, xt_u32 len);
// 1 when the NAND type keeps a factory table in OTP (type 2).
xt_u32 is_nand_support_otp(xt_u8 dev_id);
// Counts, per hardware block, the runs of a sorted list of hardware PBAs into
// per_blk (num_blk entries).
void count_bad_pl_in_blks(struct rvn_controller *ccp, const xt_u64 *list, xt_u32 count, xt_u32 *per_blk);

// Scan table record of the marker and OTP reports: a 32-bit count, then the
// bad planes' raw hardware PBAs (sorted by hardware block).
#define BB_SCAN_HDR_BYTES 4u

// Fresh marker scan of every plane of the running drive into buf (len
// bytes; entries that do not fit are left out and the count says what was
// written). The scan reads every plane by its raw hardware address while the
// drive goes on with its own traffic; it blocks the caller for the scan.
// 0; ERROR_INVALID_PARAM for a drive without block manager or a buffer
// without room for the count, ERROR_DEVICE_NOT_READY unless the drive is
// running, ERROR_TOO_MANY_SESSIONS while another scan report runs,
// ERROR_MALLOC when the scan buffers cannot be had.
xt_u32 get_mfbb_table(xt_u8 dev_id, void *buf, xt_u32 len);
// Fresh OTP scan, the same record and refusals; a NAND type without an OTP
// table (other than 2, 3 and 5) is refused with ERROR_INVALID_PARAM, a card
// that does not answer the OTP feature command gives ERROR_TIMEOUT.
xt_u32 get_otpbb_table(xt_u8 dev_id, void *buf, xt_u32 len);
// Evaluates the completed marker reads of the current group into list
// (bbd_cnt counts) and advances the cursors: 1 after the last superblock.
// A bad plane of superblock 0 is listed like any other.
xt_u8 vu_bbd_check(struct block_ctrl *bcp, xt_u64 *list);
// Runs both reports and logs how they differ per superblock.
void scan_bad_blocks(xt_u8 dev_id);
void compare_otp_mf_bbd(struct rvn_controller *ccp, const void *otp_table, const void *mf_table);
