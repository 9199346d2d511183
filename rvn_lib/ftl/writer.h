// Write manager of the device layer (write streams): the write interface the
// block FTL and the device layer's own writers use, the padding arithmetic of
// open parity groups and the write completions that turn each completed
// 4 KiB part into its map entry.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;
struct block_ctrl;
struct flash_mgr;

#define WM_KEY_TABLE 1024

typedef struct wm_key_entry {
    xt_u8 key[32];
    xt_u8 iv[16];
    xt_u32 file_offset;
    xt_u8 status;
    xt_u8 sid;
} wm_key_entry;

typedef struct write_mgr {
    struct rvn_controller *ccp;
    qlm_spinlock_t write_session_mutex;
    qlm_mutex_t sys_pail_session_mutex;  // held by every power-fail and checkpoint direct write
    qlm_mutex_t coherency_table_mutex;
    void *parityPage[16];
    wm_key_entry key_table[WM_KEY_TABLE];
    // ms (logtime) of the last print of each rate-limited message.
    xt_u32 log_ms[6];
} write_mgr;

// Most 4 KiB units of one write.
#define WM_MAX_UNITS 68
// Credit limit of a write queue; stream 6 keeps below WM_S6_CREDIT unless padding.
#define WM_CREDIT 1152
#define WM_S6_CREDIT 512
// Combined stream byte of a padding write and of the last map-log write.
#define WM_COMB_PADDING 0xA8
#define WM_COMB_LAST_ML 0x58


// ---- Write submission ----------------------------------------------------

qlmError rvn_submit_write(blk_ftl_io_ctx *io_ctx);
// A garbage-collection write (streams 1 and 2) goes out one chunk rewrite a
// unit; unit i's raw size (8-byte units) comes from the compressed lengths
// of its context (16-byte units, 255: uncompressed) and its data from the
// i-th 4 KiB of the host address (the same page for every unit of a
// padding write). The submission and the completion's diagnosis both use
// these: the slot holds only the unit being submitted.
inline xt_u32 gc_unit_raw_size(const xt_u8 *lens, xt_u32 i)
{
    const xt_u8 l = lens ? lens[i] : 255;
    return l == 255 ? 515 : 2u * l;
}
inline void *gc_unit_host_addr(void *first, xt_u32 i, bool padding)
{
    return static_cast<xt_u8 *>(first) + (padding ? 0 : (size_t)i * 4096);
}
qlmError rvn_handle_write_stream(blk_ftl_io_ctx *io_ctx);
int get_next_lba(lba_list_ctx *cur, xt_u32 off);
void set_tpx_atomic_write_group(xt_u8 dev_id, xt_u32 flag);
xt_u32 rvn_get_card_size(xt_u8 rvn_devID);
xt_u32 internal_get_card_size(write_mgr *wmp);
void init_key_table(write_mgr *wmp);

// Interface operations that do nothing.
qlmError tpx_append_meta(xt_u8 rvn_devID, xt_u32 memID, void *host_addr, xt_u32 append_size, xt_u8 last_metalog,
                         rvn_callback_t cb, void *context, lba_ctx *lbactx);
qlmError rvn_seal_mem(xt_u8 rvn_devID, xt_u32 memID);
qlmError rvn_trim_mem(xt_u8 rvn_devID, xt_u32 mid, xt_u32 length);
qlmError rvn_alloc_mem(xt_u8 rvn_devID, xt_u32 *mid);
qlmError rvn_append_mem(xt_u8 rvn_devID, xt_u32 memID, void *host_addr, xt_u32 append_size, xt_u32 sdp,
                        xt_u32 keyid, xt_u32 *wlen);
qlmError rvn_abort_cmd(xt_u8 rvn_devID, xt_u32 cid);
qlmError append_men(xt_u32 memID, void *host_addr, xt_u32 append_size, xt_u32 sdp, xt_u32 keyid, xt_u32 *wlen);
qlmError trim_men(xt_u32 mid, xt_u32 length);
qlmError about_cmd(xt_u32 cid);
qlmError set_key(void *key, xt_u32 *keyid);
qlmError release_key(xt_u32 keyid);
qlmError direct_buf2nand(xt_u32 fid);

// ---- Padding ---------------------------------------------------------------

xt_u32 get_padding_len(struct block_ctrl *bcp, xt_u8 stream);
xt_u32 cal_parity_padding_size(struct block_ctrl *bcp, xt_u16 sblock, xt_u32 *head_offset);
// The padding that completes the parity group the committed data of sblock
// ends in, for a superblock of `total` usable units on stream s; the flush
// units it will cause are counted in the stream's flush_cmd_cnt. Messages go
// to log module `mod`. When the data ends at a group's end with a partial
// unit pending, the padding is the whole next group, less the partial unit
// when `partial_taken` is 1 (the power-fail scan's count).
xt_u32 parity_padding_len(struct block_ctrl *bcp, xt_u16 sblock, xt_u32 total, xt_u8 s, xt_u32 *head_offset,
                          xt_u32 mod, xt_u8 partial_taken);
xt_u32 gsd_cal_parity_padding_size(xt_u8 devId, xt_u16 sblock, xt_u32 *head_offset);

// ---- Orderly stop of the streams ---------------------------------------------

// Crash test points of the stop, one per stream (0-6) each.
#define CRASH_GSD_PADDING_CHECK0 1024
#define CRASH_GSD_PADDING0 1031
#define CRASH_GSD_STREAM_SEAL0 1038

// 1 when some stream 0-6 has an open superblock to pad, 0 when none has
// (buffer-to-NAND is suspended for all streams either way); ERROR_ASSERT when
// an open superblock has no active-block slot.
qlmError flush_stream_padding_check(write_mgr *wmp);
// Starts the padding of every stream the check chose.
void flush_stream_padding(write_mgr *wmp);
// 1 while some stream's padding is not yet submitted or not yet programmed.
qlmError flush_stream_check_status(write_mgr *wmp);
// Puts each padded stream's open superblock back into its open queue with
// its append point; `mode` is not used.
qlmError flush_stream_seal(write_mgr *wmp, xt_u8 mode);
// The padding and its check for one stream (the vendor flush of a stream).
void flush_single_stream_padding(write_mgr *wmp, xt_u8 stream);
qlmError flush_single_stream_check_status(write_mgr *wmp, xt_u8 stream);

// ---- Write completions -------------------------------------------------------

qlmError nvme_wrdce_cmpl_update(struct flash_mgr *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream, xt_u8 op_code);
qlmError comp_dce_update(struct flash_mgr *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream);
qlmError uncomp_wr_update(struct flash_mgr *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream);
void app_cld_cmpl_update(struct flash_mgr *fmp, rvn_app_cmd_new *app_cmd);
qlmError app_dce_cmpl_update(struct flash_mgr *fmp, rvn_app_cmd_new *app_cmd);
xt_u64 get_lba_gc_wr(struct flash_mgr *fmp, void *gc_ctx, xt_u32 idx);
xt_u32 get_b2n_avail_size(struct rvn_controller *ccp, xt_u64 pba, xt_u32 *len1, xt_u32 *len2);
