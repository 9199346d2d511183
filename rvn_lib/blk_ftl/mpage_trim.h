// The trim-range journal: a trim writes one 2 KiB trim-range page naming
// its range, and every map page wholly inside the range takes that page's
// location as its own (read back, it is a page without entries); only the
// pages at the range's edges are written as map pages. The host's trim is
// acknowledged once every one of these writes is durable.
#pragma once

#include "mpage_flush.h"
#include "mpage_summary.h"

#pragma pack(push, 1)
// The trim-range page: a map-page header (tag MPG_TRIM_HDR_MAGIC, its
// location and the unaligned-trim fields), entry 0 TRIM_RANGE with the
// first LBA, entry 1 the length in LBAs.
typedef struct qlm_trim_mpage {
    mpage_header header;
    m_pg_trim_sumry entry[SUMRY_ENTRIES];
    xt_u64 od_pba[2];
} qlm_trim_mpage;
#pragma pack(pop)
static_assert(sizeof(qlm_trim_mpage) == 2048);
static_assert(offsetof(qlm_trim_mpage, entry) == 32);
static_assert(offsetof(qlm_trim_mpage, od_pba) == 2032);

// One map page wholly inside a trim's range (memory only).
typedef struct trim_range_t {
    xt_u32 zone;
    xt_u32 lba_start;
    xt_u32 header_type;
    xt_u32 prev_sbid;
    xt_u32 prev_offset;
    xt_u32 list_idx;   // the flush list it left (all ones: none), counted once the trim page is durable
} trim_range_t;

// Walk operations over the whole-page part of a range (TRIM_SCAN_PF: the
// start after a power failure gives each page's routing slot the location
// of the trim-range page, `ctx` a mentry; TRIM_SCAN_COUNT: the pages that
// stand on one trim-range unit, counted).
enum { TRIM_SCAN_COLLECT = 0, TRIM_SCAN_GC = 1, TRIM_SCAN_PF = 2, TRIM_SCAN_COUNT = 3 };

// Trim record `idx` of the trim `ctx` (the map pages its trim-range page
// stands for, in the order the walk found them); a record the trim does not
// hold is logged and asserts the drive (null).
trim_range_t *mpage_get_trim_range_ptr(qlm_mul_drv *drive, l2p_update_ctx *ctx, xt_u32 idx);
// Takes a dirty page off the flush list it waits on without writing it:
// a trim-range page persists it. The page is counted taken on that list
// (a user block's list counts it done once the trim-range page is on
// media; the GC's and the start-up's lists count it done at once) and is
// no longer dirty. `list_idx` (may be null) gets the user block list's
// slot, or 0xFFFFFFFF when the page waited on none of them. Under the
// page's zone lock; 0, or the assert of links that do not hold.
qlmError mpage_remove_mpage_from_linked_list(qlm_mul_drv *drive, struct qlm_mpage *mpage, xt_u32 *list_idx = nullptr);
// Stamps the unaligned-trim fields (the newest hot-stream append position)
// into a map-page or trim-range header; with is_lock under the page's zone
// lock.
void mpage_setup_ua_trim(qlm_mul_drv *drive, void *header, xt_u32 is_lock);
// The hot-stream position a header's unaligned-trim stamp recorded, as a
// map entry (address, half and offset in it).
mentry compose_ua_trim_pba(qlm_mul_drv *drive, const mpage_header *header);
// The unaligned-trim fields as one trim stamps them into all its pages.
struct ua_stamp {
    xt_u32 seq;      // open sequence of the block the position lies in
    xt_u32 blk;      // that block (MIM_NONE: none)
    bool have_pos;   // else the headers keep the position they hold
    xt_u32 ep, ccp, page, lun, ce, ch, plane, off;
};
// A trim's stamp, taken once its map update is done and before it stamps
// a page: the newest hot-stream append position, after which it waits
// (holding no lock) until every write that may lie at or before it is in
// the map.
ua_stamp mpage_take_trim_stamp(qlm_mul_drv *drive);
void mpage_put_ua_stamp(void *header, const ua_stamp &s);
// The driver's entry for a trim whose map update is done (ctx->lba, llen;
// the changed edge pages in dirty_mpages; ctx->tlbas from
// split_to_trim_range). `ctx` is the driver's, from qlm_malloc: the journal
// owns it from here and frees it once the trim ends, when it calls the
// driver's qlm_trim_flush_done with the trim's result. 0, or the reason it
// ended at once (it has ended either way).
qlmError mpage_trim_flush(qlm_mul_drv *drive, l2p_update_ctx *ctx);
// A trim's map page wholly inside its range, recorded for the trim-range
// page to stand for (the walk's TRIM_SCAN_COLLECT). 0, or the assert when
// no room is left for the record.
qlmError mpage_trim_add_mpage(qlm_mul_drv *drive, l2p_update_ctx *ctx, const struct qlm_mpage *page);
// The trim-range page of a trim whose walk recorded whole map pages (their
// range and the unaligned-trim stamp), or null when it covers none.
qlm_trim_mpage *setup_trim_range_mpage(qlm_mul_drv *drive, l2p_update_ctx *ctx);
// The end of a trim whose writes are all done: the extended pages it held
// go back, its host request is answered and its contexts are freed.
void mpage_trim_done_cleanup(qlm_mul_drv *drive, l2p_update_ctx *ctx);
// The writes of a trim: the trim-range page for the whole map pages inside
// the range, then the changed edge pages. The trim ends once the last one
// completes; 0, or the first refusal (the trim then fails).
qlmError mpage_trim_range_flush(qlm_mul_drv *drive, l2p_update_ctx *ctx);
// Completion of the write that holds a trim-range page.
qlmError mpage_trim_range_fls_cb(qlmError status, void *context, xt_u32 index);
// A map-page write of a trim completed (`ok`: durable).
void mpage_trim_range_fls_cb_cleanup(qlm_mul_drv *drive, l2p_update_ctx *ctx, bool ok);
// A write of a trim that a frozen drive never answered was taken back by
// the stream's free: once none of its writes is left, what the trim holds
// is freed. The host request is not answered here: the driver's release
// ends every request of the frozen drive itself.
void mpage_trim_part_taken_back(qlm_mul_drv *drive, l2p_update_ctx *ctx);
// The walk over the map pages of a range: `op` TRIM_SCAN_COLLECT records
// them in `ctx` (an l2p_update_ctx); TRIM_SCAN_GC hands those whose
// location is the trim-range unit `gc_unit` of block `gc_sbid` to the GC.
qlmError scan_trim_range_mpage(qlm_mul_drv *drive, xt_u64 start_lba, xt_u64 len, xt_u32 op, void *ctx,
                               xt_u32 gc_sbid, xt_u32 gc_unit);
// A trim-range page read back in place of `target`: the page takes its
// location and holds no entry. 0, or ERROR_READ_ERROR when the range does
// not cover the page.
qlmError mpage_trim_rd_cb_setup(qlm_mul_drv *drive, qlm_mpage *target, const qlm_trim_mpage *tp, mentry read_at);
// The checks of a trim-range page read back for the map page of `lba`: its
// range (entry 0 TRIM_RANGE with the first LBA, entry 1 the length) holds
// the LBA, and its header carries the unaligned-trim fields.
bool mpage_trim_page_covers(const qlm_trim_mpage *tp, xt_u64 lba);
bool mpage_trim_page_marked(const qlm_trim_mpage *tp);
// A summary read back while the trim-range share of its block's valid
// count is recounted: each trim-range page it lists adds to the block's
// c_space one for every map page that still stands on it, less the one the
// unit itself counts while valid.
void mpage_update_valid_trim_range(qlm_mul_drv *drive, const qlm_mpage_sumry_t *psum);
// That count for the trim-range page of entry `idx` of summary `psum` of
// system block `sbid`.
qlmError mpage_trim_range_lookup_and_update(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx,
                                            const qlm_mpage_sumry_t *psum);
// Recounts the trim-range share of system block `sbid`'s valid count
// (c_space starts from 0): its written summaries are read back through the
// GC's summary reader, and an open block's open summary counted too. The
// GC worker is held meanwhile and forgets its victim (a later selection
// starts over). 0; ERROR_BUSY during a stop or while another recount runs;
// ERROR_INVALID_PARAM for a block that is not a system block in use.
qlmError mpage_update_trim_range_valid_count(qlm_mul_drv *drive, xt_u32 sbid);
// The map-page GC meets a TRIM_RANGE entry `idx` of a victim's summary.
qlmError mpage_trim_gc_lookup_and_add(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx, qlm_mpage_sumry_t *psum);

// The map page that holds the first (last) LBA of the range [lba, lba +
// size) (a flex map's primary page; null when not in memory), and in
// `*pret_len` how many of the range's LBAs that page holds.
struct qlm_mpage *mpage_get_first_mpage_and_tot_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 size, xt_u32 *pret_len);
struct qlm_mpage *mpage_get_last_mpage_and_tot_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 size, xt_u32 *pret_len);
