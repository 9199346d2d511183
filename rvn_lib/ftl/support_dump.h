// Support dumps: snapshots of a drive's registers, driver counters and
// command tables, the superblock table with its FIFOs, the fill state of open
// and sealed superblocks and one-line read-command prints. They print and
// change nothing in the drive (the snapshot's re-entry flag aside).
#pragma once

#include "qlm_types.h"

struct block_ctrl;
struct rvn_app_cmd_new;

// Logs a line and, while host log `log` is open, writes it into that file
// too: the dumps a support request reads back are bracketed by host logs.
void rvn_dump_log(int log, xt_u32 dev, xt_u32 module, xt_u32 level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

void rvn_snapshot_tables(xt_u8 dev);
void snapshot_tables(void);
void rvn_snapshot_tables_pf(xt_u8 dev);
void rvn_dump_app_q(xt_u8 dev, xt_u32 op_code);
// Hooks that print nothing.
void rvn_dump_nvme_q(xt_u8 dev, xt_u16 qid, xt_u32 op_code);
void rvn_dump_ws(xt_u8 dev);
void dump_ws(void);
void rvn_dump_nvme(xt_u8 dev);
void dump_nvme(void);
xt_u64 rvn_rd_debug_func(xt_u8 dev, xt_u32 op);
void rvn_dump_sblk(xt_u8 dev);
void dump_sblk(void);
// The block manager's buffer-to-NAND statistics (print_b2n_stat).
void rvn_dump_b2n_stat(xt_u8 dev);
void rvn_rebuild_cnt(xt_u8 dev);
void rvn_dump_data(xt_u8 dev, xt_u64 swpba, xt_u32 num_4k);
// Secure-erase test of the device layer alone, on a running drive: internal
// writes stop, the streams are drained and their open superblocks sealed,
// every used user superblock is erased, internal writes resume; the result
// is logged. op_code is not used.
void rvn_secure_erase_test(xt_u8 dev, xt_u32 op_code);

// The superblock table with FIFOs and statistics: every superblock
// (print_sblock) or only those not virgin (rvn_print_sblock).
void print_sblock(struct block_ctrl *bcp);
void rvn_print_sblock(xt_u8 dev);
// Fill state of every open and sealed superblock.
void rvn_print_blk_statu(struct block_ctrl *bcp);
// One superblock's record; an index beyond the table is refused with
// ERROR_INVALID_PARAM.
qlmError blk_status_show(xt_u8 dev, xt_u32 blk_index);
// One line describing a read command.
void print_read_nvme_new(xt_u8 dev, const char *title, struct rvn_app_cmd_new *app_io, xt_u32 result,
                         xt_u32 ext_result);
