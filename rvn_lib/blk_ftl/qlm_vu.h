// The vendor debug commands of a drive: the command table, the dispatcher
// the driver hands each command to, the argument scanner and the helpers
// every handler uses for its arguments, its output record and its result.
//
// A command arrives as a vu_param_t (qlm_vu_ioctl.h): parameter text in
// cmdline_buf (text form), or an empty text and an input record at
// databuf_in_addr (structured form). The caller's areas are reached only
// through the driver's user copies.
#pragma once

#include "qlm_blk_ftl.h"
#include "qlm_vu_ioctl.h"

struct vu_row;

// One command being served: the drive, its parameter record, its row, its
// arguments in the order of the row's formats.
typedef struct vu_call {
    qlm_mul_drv *d;
    vu_param_t *p;
    const vu_row *row;
    bool script;
    bool result_set;         // the handler wrote `result` itself
    xt_u64 a[8];
    xt_u8 in[64];            // the structured input record as read
} vu_call;

typedef int (*vu_handler_fn)(vu_call &c);

// A row of the command table. `tfmt`: the scanner conversions of the text
// form, in order; `sfmt`: the fields of the structured input record, in the
// same notation (%d and %x a u32, %llx and %llu a u64, %hx a u16, %hhx a
// byte); `out`: bytes of the output record (0: none, VU_OUT_VAR: the
// handler's own size check). VU_KEEP_RESULT: the handler alone decides what
// `result` holds.
typedef struct vu_row {
    const char *name;
    xt_32 id;
    const char *tfmt;
    const char *sfmt;
    xt_u32 out;
    xt_u32 flags;
    vu_handler_fn handler;
    const char *help;
} vu_row;
#define VU_OUT_VAR 0xFFFFFFFFu
#define VU_KEEP_RESULT 1u

// The table, terminator row included (id VU_INVALID_FUNCTION_ID).
extern const vu_row g_vu_table[VU_TABLE_ROWS];

// Runs one command for the drive: 128 (ERROR_CODE) when the drive's gate is
// closed, 0 for an unknown id, else the handler's answer (a qlmError or a
// negative errno).
int qlm_dispatch_vu_command(qlm_mul_drv *drive, vu_param_t *param);
// The ioctl of the driver: `user` is the caller's qlm_vu_ioctl_rec. 0 once
// the command ran (its answer in `status`), -13 without CAP_SYS_ADMIN, -14
// when the record cannot be read or written back.
int qlm_vu_ioctl(qlm_mul_drv *drive, void *user);

// For the driver: `set_flag` 0 saves the drive's GC triggers, wear-levelling
// thresholds and capacitor settings in the library's one record; any other
// value restores them from it (saves and restores of two drives must not
// interleave). 0.
int get_all_threshold(qlm_mul_drv *drive, xt_u32 set_flag);

// One conversion ("%d", "%x", "%llx", "%llu") of the text at `pos` into
// `dest`, after leading blanks: the position after the token (its first
// blank, or the end), or null when nothing was converted.
const char *qlm_sscanf(const char *pos, const char *fmt, void *dest);

// ---- For the handlers ------------------------------------------------------
// Messages of the command set (BLK_ERH, PL_ACT).
void vu_log(vu_call &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Fills c.a from the text (each argument after the previous) or from the
// structured input record: 0, -14 for text that does not parse ("!! Invalid
// argument!\n" unless `quiet`), 4101 when the input record cannot be read.
int vu_args(vu_call &c, bool quiet = false);
// Structured form only: copies the output record when the caller's area
// holds `n` bytes (else nothing, `result` all ones). 0, or 4101 for a failed
// copy (`result` all ones; "copy data to user failed\n" with `say`).
int vu_out(vu_call &c, const void *rec, xt_u64 n, bool say = true);
void vu_result(vu_call &c, xt_u64 v);
// The superblock-range check of the commands: 0, or -14 with its message.
int vu_check_block(vu_call &c, xt_u32 blk);
