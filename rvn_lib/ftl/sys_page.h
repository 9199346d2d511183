// System pages of superblock 0: one page written as a stream-7 program plus
// the write carrying its data (normally twice, the mirror copy one channel
// higher), and the erase of one block of one die of a system superblock.
#pragma once

#include "pf_protection.h"
#include "qlm_types.h"

// Writes one system page. `lost`, when given, receives the number of
// completions that will never come because the driver refused commands of
// this page (0 when every command was taken). Returns NO_ERROR,
// ERROR_ACT_IS_FULL (nothing submitted) or ERROR_ASSERT (wrong length,
// nothing submitted).
qlmError cp_wr_fcmd_submit(pf_protection_mgr *pmp, void *buf, xt_u64 pba, xt_u32 len, xt_u8 no_mirror,
                           xt_u8 bypass_pcie, xt_u16 ssid, void *context, rvn_callback_t cb,
                           xt_u32 *lost = nullptr);
// The same after the boot-page translation of NAND type 2; also
// ERROR_INVALID_PARAM for a page beyond the logical pages of block 0.
qlmError cp_wr_fcmd_submit_b17(pf_protection_mgr *pmp, void *buf, xt_u64 pba, xt_u32 len, xt_u8 no_mirror,
                               xt_u8 bypass_pcie, xt_u16 ssid, void *context, rvn_callback_t cb,
                               xt_u32 *lost = nullptr);
qlmError blk_ftl_cp_wr_fcmd_submit(xt_u8 dev_id, void *buf, xt_u64 pba, xt_u32 len, xt_u8 cp_or_journal,
                                   xt_u8 bypass_pcie, xt_u16 ssid, rvn_callback_t cb, void *context);
qlmError erase_single_block(pf_protection_mgr *pmp, xt_u64 pba, rvn_callback_t cb, void *context, xt_u32 len);
qlmError blk_ftl_erase_single_block(xt_u8 dev_id, xt_u64 pba, rvn_callback_t cb, void *context);

// Stream of the system pages and its bad-plane word on NAND type 5.
#define SYS_PAGE_STREAM 7
#define SYS_PAGE_BD_PL_T5 12
#define SYS_PAGE_BD_PL_T5_2ND 3
