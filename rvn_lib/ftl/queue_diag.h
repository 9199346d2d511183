// Queue diagnostics: the hang watchdog over the hardware queues with the
// hang level it keeps, the command-table dumps of a range of queues, one
// queue and its last commands, and small queue statistics.
#pragma once

#include "qlm.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct write_mgr;
struct rvn_controller;
struct flash_mgr;
struct rvn_scheduler_s;

// Header line of a command-table dump.
extern const char acmd_header_str[];

// A new hang sample is taken at most once per window of 2^20 us; the driver's
// hang handler runs once 2^24 us have passed without progress.
#define HANG_SAMPLE_SHIFT 20
#define HANG_RESET_US 0x1000000ull
#define HANG_LEVEL1_SAMPLES 3
#define HANG_LEVEL2_SAMPLES 9

// Whether any examined queue has a slot outstanding; their completion total
// through cmpl_num.
xt_u8 rvn_io_status_checker(xt_u32 dev_id, xt_u64 *cmpl_num);
xt_u8 read_io_status_check(xt_u32 dev_id, xt_u64 *cmpl_num);
xt_u8 write_io_status_check(xt_u32 dev_id, xt_u64 *cmpl_num);

// The scheduler's first background step: one sample per window.
void rvn_hw_hang_checker(xt_u32 dev_id);
// 0 fewer than 3 stalled samples, 1 up to 8, 2 from 9 on.
xt_u8 rvn_hw_hang_status(xt_u32 dev_id);

// Command tables of the host queues (op_code 0) or of the next range (1).
void print_acmd_wr(int log, struct write_mgr *wmp, xt_u8 op_code);
void print_acmd_qid(int log, struct write_mgr *wmp, xt_u16 qid);
void print_acmd_last_cmd(xt_u32 dev_id, xt_u32 qid);
// 1 for the queues whose last commands a dump prints.
xt_u32 debug_qid(struct write_mgr *wmp, xt_u16 qid);
void acmd_print_line_new(struct rvn_controller *ccp, int log, rvn_app_cmd_new *slot, xt_u16 cid);
// One queue's table; a queue the drive does not have is refused
// (ERROR_INVALID_PARAM).
qlmError rvn_queue_dump(xt_u32 dev_id, xt_u32 qid);
// Asks the driver to submit an invalid command on a queue of the drive;
// ERROR_INVALID_PARAM for a queue it does not have.
qlmError rvn_write_invalid_cmd(xt_u8 dev_id, xt_u32 qid);
void print_busy_die(int log, struct flash_mgr *fmp);
// Adds a released hot read's latencies to its queue's sums.
void _rvn_perf_statistic(qlm_app_queue *q, rvn_app_cmd_new *slot);
// Failure print of a host write: the drive's readiness and the error, the
// request, the write credits and the queue's depth.
void rvn_io_debug_info(blk_ftl_io_ctx *io, qlmError err);
// Every LBA of every run of a write's LBA list.
void _print_lba_list(struct rvn_scheduler_s *sch, const qlm_lba_list *list);
// Placement score of a read of `length` units at pba against the busy dies:
// 0xFFFE a die among the first four is busy twice over, 0xFFFD too busy for
// the length, 0xFFFC busy and far from the last write, else lower is better.
xt_u16 calc_fitness(struct flash_mgr *fmp, xt_u64 pba, xt_u32 length);
