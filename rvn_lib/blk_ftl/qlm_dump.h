// Hex dumps of a buffer on the driver's console (not the NAND log).
#pragma once

#include "qlm_blk_ftl.h"

typedef enum DUMP_WIDTH_T {
    DW_CHAR = 1,
    DW_SHORT = 2,
    DW_INT = 4,
} DUMP_WIDTH_T;

// `len` bytes of `buf` as values of `width` bytes: a heading, then lines of
// 16 bytes (width 1) or 8 values (widths 2 and 4), each led by its address;
// the last line holds what is left, never read past the buffer.
void qlm_dump_buf(qlm_mul_drv *drive, const void *buf, xt_u32 len, DUMP_WIDTH_T width);
// One line: `count` values of `width` bytes from `values`, led by `addr`.
void qlm_dump_buf_line(qlm_mul_drv *drive, const void *values, xt_u64 addr, xt_u32 count, DUMP_WIDTH_T width);
