// Rebuild of a user block's metadata that a power failure cut short. When a
// user block fills, the metadata flusher writes its map log, CLEN log,
// offset table and footer behind its data; a cut during that write leaves a
// prefix of them on flash. At the next power-fail start, before the block
// table is built, each such block (the device layer reports them per
// map-log stream) is rebuilt: the chunk headers of its data give one copy
// unit per chunk, the metadata pages that reached flash are loaded, the
// point where the write stopped is found, the missing part of the map log,
// CLEN log and offset table is rebuilt in memory from the copy units
// (keeping what is on flash), checked against flash, and the missing pages
// and a new footer are written behind what is there. The block then reads
// like any sealed block.
//
// The rebuilt parts keep the flusher's format (blk_meta.h): map-log entries
// in program order, one CLEN byte for every logical block of a run, one
// offset-table entry per write unit of the data.
#pragma once

#include "blk_meta.h"
#include "hdr_abstr.h"
#include "maplog_scanner.h"
#include "qlm_blk_ftl.h"

#pragma pack(push, 1)
// One copy unit per chunk of the block's data, in write order: the chunk
// record's LBA word (bits 0-39 the LBA, all ones for error-handling
// padding) and the chunk's map entry, whose top byte (`nr_extra_lba` in a
// map entry) carries the CU_* flags. A padded write unit leaves one padded
// unit {all ones, 0}.
typedef struct ml_copy_unit {
    xt_u64 lba_word;
    xt_u64 map_entry;
} ml_copy_unit;
#pragma pack(pop)
static_assert(sizeof(ml_copy_unit) == 16);

#define CU_CONSUMED 0x1u   // covered by a map-log entry
#define CU_LEAD 0x2u       // first chunk of its write unit

// The drive-wide part, present during the pre-pass of the block table only
// (the start-up record's `g_partial_ml_rbld`).
typedef struct g_partial_ml_rbld_ctx {
    struct partial_ml_rbld_ctx *maplog_rebuild_ctx;   // the block being rebuilt
    // The early-acknowledge entries as of the newest sealed footer, brought
    // up to date by every block rebuilt in this start; each rebuilt footer
    // carries a copy.
    early_l2p_entry temp_early_l2p[FOOTER_EARLY_ENTRIES];
    qlm_spinlock_t temp_early_l2p_lock;
    xt_u32 max_footer_read_done;
    // The device layer's listing of the blocks holding data (the start's
    // own copy, for the blocks open at the cut).
    const struct rvn_blk_tb *rows;
    xt_u32 nrows;
} g_partial_ml_rbld_ctx;

// The rebuild of one block: made and freed inside pf_rebuild_partial_maplog.
typedef struct partial_ml_rbld_ctx {
    qlm_mul_drv *qlm_mdrv;
    xt_u32 sid;
    xt_u32 pf_loc;             // meta_type where the write stopped (MLOG, CLEN, OFFSET)
    xt_u64 meta_start_pba;     // first map-log unit on flash (0: none); then where page 0 landed
    xt_u64 last_4k_pba;        // last unit written into the block
    xt_u32 lba_num;            // chunks found in the data
    xt_u32 aw_padded;          // copy units reset because their atomic-write group was cut
    xt_u64 c_space;            // stored bytes of the chunks found
    qlm_footer_page *footer;
    xt_u8 *meta_raw_buff;      // the metadata pages loaded, page i at i * 4096
    xt_u32 raw_buff_len;       // pages loaded
    xt_u32 raw_buff_cap;
    xt_u32 mlog_end_idx;       // map-log entries found on flash
    xt_u32 clen_end_idx;       // CLEN bytes found on flash
    ml_copy_unit *cps;
    xt_u32 cps_cap;
    xt_u32 cps_append_idx;
    header_absrt_ctx *absrt_ctx;
    header_parse_ctx *parse_ctx;
    // The rebuilt parts, each with room for whole pages.
    mlog_entry *mlog;
    xt_u32 mlog_cap;
    xt_u8 *clen;
    xt_u32 clen_cap;
    xt_u32 *ent_clen;          // CLEN offset of each rebuilt map-log entry
    mlog_cl_offset *off;
    xt_u32 total_b2n;          // write units of the data: offset-table entries
    xt_u32 off_built;
    xt_u32 valid_mlog_4k_num, valid_mlog_num, valid_clen_4k_num, valid_clen_num, valid_off_4k_num;
    xt_u32 mlog_append_idx, clen_append_idx;
    xt_u32 eh_padded;          // chunks of error-handling padding
    xt_u32 stream;             // the block's data stream (0 to 2)
    qlmError err;              // ERROR_MEDIA_ERROR after a failed metadata read
} partial_ml_rbld_ctx;

// The pre-pass of the block table on the power-fail path: every block a
// map-log stream reports is rebuilt and its row in `mid_list` (`rows` rows)
// then describes a sealed block at its new footer. A block that cannot be
// rebuilt keeps its row (it is scanned as an open block) and ends the
// pre-pass with the error.
qlmError rebuild_partial_maplogs(qlm_mul_drv *drive, rvn_blk_tb *mid_list);

// One block; the caller has set its `ml_hdr_pba`, `ml_size`, `footer_pba`
// (the last unit written) and its map-log stream. 0 once the missing
// metadata and the footer are written (the footer's location in the block's
// `footer_pba`), ERROR_MEDIA_ERROR when the block's headers or metadata do
// not read (the drive is then in its read/write lock of data loss), or the
// error of the location step.
qlmError pf_rebuild_partial_maplog(qlm_mul_drv *drive, xt_u32 sid);

partial_ml_rbld_ctx *alloc_partial_ml_rbld_ctx(qlm_mul_drv *drive, xt_u32 sid);
qlmError free_partial_ml_rbld_ctx(qlm_mul_drv *drive);

// The steps, in the order pf_rebuild_partial_maplog runs them.
qlmError unset_aw_padded(partial_ml_rbld_ctx *c);
qlmError load_raw_meta_buff(partial_ml_rbld_ctx *c);
qlmError set_pf_location(partial_ml_rbld_ctx *c);
qlmError rebuild_partial_mlog(partial_ml_rbld_ctx *c);
qlmError reset_unused_cl_offset(partial_ml_rbld_ctx *c);
qlmError maplog_rebuild_cross_check(partial_ml_rbld_ctx *c);
qlmError flush_rebuild_maplog(partial_ml_rbld_ctx *c);
qlmError rebuild_maplog_footer(partial_ml_rbld_ctx *c);
// Disaster recovery rebuilds nothing: the block gets a footer of id 0.
qlmError flush_invalid_footer(qlm_mul_drv *drive, xt_u32 sid);

// The parse operation PARTIAL_MLOG: the copy units of one write unit.
qlmError partial_mlog_thrd(header_parse_ctx *p, const hdr_parse_unit *u);

// Copy-unit access: ERROR_ASSERT for another kind than MLOG or an index
// beyond the units.
qlmError read_ext_big_array(partial_ml_rbld_ctx *c, xt_u32 kind, xt_u32 idx, ml_copy_unit *out);
qlmError write_ext_big_array(partial_ml_rbld_ctx *c, xt_u32 kind, xt_u32 idx, const ml_copy_unit *in);
// The copy unit whose map entry names the same chunk as `map_entry`,
// searched outwards from `hint`, or 0xFFFFFFFF.
xt_u32 get_cp_start_idx(const partial_ml_rbld_ctx *c, xt_u64 map_entry, xt_u32 hint);
