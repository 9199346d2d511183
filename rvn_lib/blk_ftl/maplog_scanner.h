// Iterator over the metadata the metadata flusher leaves at the end of a
// sealed user block (footer, map log, CLEN log, offset table): every map-log
// run expanded into one map entry per 4 KiB logical block, with two 4 KiB
// buffers per kind read ahead, and a media error anywhere in the block's
// metadata turned into a sticky data-loss result.
#pragma once

#include "blk_meta.h"
#include "qlm_blk_ftl.h"

// FOOTER: the footer page, read on its own.
enum meta_type { MLOG = 0, CLEN = 1, OFFSET = 2, META_KINDS = 3, FOOTER = 3 };

typedef struct ml_scan_ret {
    mlog_entry ml_entry;
    xt_u32 mlog_idx;
    xt_u32 clen_idx;
    xt_u32 end;
} ml_scan_ret;

typedef struct ml_offset_ret {
    mlog_cl_offset mc_offset;
    xt_u32 end;
} ml_offset_ret;

// Reads one 4 KiB metadata unit into `buf`; `cb(status, ctx, 0)` runs once
// when the read ends. 0 when submitted. The drive's direct read by default.
typedef qlmError (*ml_scan_read_fn)(qlm_mul_drv *drive, mentry unit, void *buf, rvn_callback_t cb, void *ctx);

struct ml_scanner_private_s;

typedef struct maplog_scanner {
    qlmError (*get_cur_mlog_entry)(struct maplog_scanner *s, ml_scan_ret *ret);
    qlmError (*move_next)(struct maplog_scanner *s, xt_u32 *end);
    qlmError (*copy_footer)(struct maplog_scanner *s, void *dst);
    qlmError (*get_cur_mc_offset)(struct maplog_scanner *s, ml_offset_ret *ret);
    qlmError (*move_next_mc_offset)(struct maplog_scanner *s, xt_u32 *end);
    struct ml_scanner_private_s *priv;
} maplog_scanner;

// The scanner of sealed block `sbid` (its footer location from the
// super-block table), standing on map-log entry 0; null with the reason in
// *err (ERROR_MEDIA_ERROR, ERROR_FOOTER_CORRUPTED, a read's or wait's
// result). `reader` null: the drive's direct read.
maplog_scanner *alloc_maplog_scanner(qlm_mul_drv *drive, xt_u32 sbid, qlmError *err,
                                     ml_scan_read_fn reader = nullptr);
// Frees the scanner once no read of it is in flight (it waits for them).
// On a drive that is gone, with reads still in flight that may yet be
// answered, the scanner is left to the drive instead.
qlmError free_maplog_scanner(maplog_scanner *s);
// The drive's stop, once the threads that scan have ended: frees the
// scanners left to it whose reads have ended or that a frozen drive will
// never answer (one still answerable is kept). How many it freed.
xt_u32 free_left_maplog_scanners(qlm_mul_drv *drive);
void dump_ml_scanner(maplog_scanner *s);
// Bytes one entry of a metadata kind takes: 16 for the map log, 1 for the
// CLEN log, 8 for the offset table; all ones (logged) for another kind.
xt_u32 get_maplog_entry_size(qlm_mul_drv *drive, xt_u32 type);
