// Map-page reads: a map page found in the routing, the read of one 4 KiB
// unit of the system band, and the page-in that installs a page read back
// from its stamped location. A page-in that cannot read its page, or reads
// a page that is not the one asked for, installs nothing and reports it:
// the map never takes zeros or a stale page for a page that was written.
#pragma once

#include "mpage.h"
#include "mpage_summary.h"

enum PAGE_IN_TYPE_S { MPAGE_READ = 0, MPAGE_READ_SUMRY = 1 };

struct mpage_rd_waiter;

// Context of one map-page read, from its submission to its completion
// (which frees it).
typedef struct m_pg_rd_cb_cntx_t {
    qlm_mul_drv *qlm_mdrv;
    void *buff;              // the 4 KiB read buffer (freed with the context)
    mentry map_entry;        // the location read from
    void *pmpage;            // the page to install into
    mentry input_pba;        // the location the caller passed
    xt_u32 page_in_type;     // PAGE_IN_TYPE_S
    xt_u32 sbid, offset, start_offset;
    xt_u64 s_time;           // submission, us
    xt_32 section_size;
    void *rcvry_ctx;
    s_ll_node cntx_pend_ll;  // link in the page-in queue
    mpage_rd_waiter *waiter; // a synchronous reader's, or null
} m_pg_rd_cb_cntx_t;

// The page of `zone` that starts at zone-relative `lba_start` (radix maps:
// whatever the slot holds; flex maps: the primary page, or with primary 0
// the extended page), or null.
qlm_mpage *get_mpage(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, xt_u32 primary);
// The media location a page's header is stamped with (its unit and half),
// or MENTRY_NONE for a page never written.
mentry mpage_media_location(qlm_mul_drv *drive, const qlm_mpage *page);

m_pg_rd_cb_cntx_t *mpage_rd_cntx_setup(qlm_mul_drv *drive, mentry pba, void *pmpage, xt_u32 type);
// Submits the read of one context (pmpage[0] the page, pmpage[1] the
// context; a summary read, MPAGE_READ_SUMRY, completes in the map-page
// GC's mpage_read_sumry_cb): 0 once the drive took it; ERROR_ASSERT / ERROR_DEVICE_GONE /
// ERROR_TIMEOUT (the drive kept refusing; the context is freed and the
// page-in counted failed).
qlmError mpage_read(qlm_mul_drv *drive, mentry pba, void *pmpage[2], xt_u32 type);
qlmError page_in_mpage_cb(qlmError status, void *context, xt_u32 index);
// The completion of a start-up loader's map-page read (a context whose
// `rcvry_ctx` is the loader's rcovry_mpage_load_ctx): the page read back is
// installed as page_in_mpage_cb installs it, and a page installed counts in
// the loader's `cmpltn`.
qlmError submit_mpage_reads_cb(qlmError errCode, void *context, xt_u32 idx);
// Ends one read (a completion's last act): its waiter or the page-in queue
// learns `st`, the context and its buffer (unless taken) are freed.
void mpage_rd_cntx_finish(qlm_mul_drv *drive, m_pg_rd_cb_cntx_t *c, qlmError st);

// Reads `page` back from `location` (a unit of the system band and its
// half, as mpage_media_location gives it) and installs it; waits for the
// read. 0 when installed; ERROR_READ_ERROR when the drive failed the read
// or the unit does not hold that page (the page is left as it was);
// ERROR_ASSERT / ERROR_DEVICE_GONE when the drive froze or went away. A
// start-up loader passes its context (`rcvry_ctx`): the read then completes
// in submit_mpage_reads_cb.
qlmError mpage_read_page_sync(qlm_mul_drv *drive, mentry location, qlm_mpage *page, void *rcvry_ctx = nullptr);

// The page-in queue: page_in_mpage queues the read of `page` from `pba`
// (ERROR_ASSERT when the page already has one pending); the flush worker
// submits what is queued; mpage_wait_page_in_done waits until every queued
// read completed: 0 when each installed its page, ERROR_READ_ERROR when one
// did not, ERROR_ASSERT when the drive froze or the wait timed out.
qlmError page_in_mpage(qlm_mul_drv *drive, mentry pba, qlm_mpage *page);
qlmError mpage_process_page_in(qlm_mul_drv *drive);
bool mpage_page_in_queued(qlm_mul_drv *drive);
qlmError mpage_wait_page_in_done(qlm_mul_drv *drive);
// Waits until no map-page read is in flight: 0, or ERROR_ASSERT (frozen or
// timed out).
qlmError mpage_wait_read_done(qlm_mul_drv *drive);

// The map larger than its memory (radix maps, drive->mpage_resident_max
// pages, 0 for no limit). mpage_page_in_slot reads back the page whose
// media location slot `idx` of `zone`'s routing leaf holds (the value
// `held`) and installs it there unless the slot changed meanwhile: 0 then
// (the caller looks again), or the read's failure (ERROR_READ_ERROR: the
// unit does not hold that page; nothing installed). Called without any
// zone lock held. mpage_make_room moves clean pages out while the map
// and the `coming` pages would pass its limit; with none to move it has
// every list written and lets the map run over its limit until pages are
// clean.
qlmError mpage_page_in_slot(qlm_mul_drv *drive, xt_u32 zone, xt_u32 idx, qlm_mpage *held);
void mpage_make_room(qlm_mul_drv *drive, xt_u32 coming);
// The map-page GC's read-back: a radix page moved out of memory whose
// media copy is the 2 KiB unit `unit` of system block `sbid` (the one the
// GC collects) is read back into its slot; 0 also when there is none to
// read, else the read's failure. Called without any zone lock held.
qlmError mpage_page_in_at(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, xt_u32 sbid, xt_u32 unit);
// A page whose current copy is on media and that nothing holds: not
// dirty, no write in flight (the completion of its newest write recorded
// its location), no page-in or read-ahead marker pending, not in the
// map-page GC's victim.
bool mpage_evictable(qlm_mul_drv *drive, const qlm_mpage *page);
// Whether a read-ahead marker stands in for one of the page's entries, read
// in the page's own entry format.
bool mpage_holds_marker(qlm_mul_drv *drive, const qlm_mpage *page);

// Page helpers.
// Whether a map page read back from superblock `block` (0: none) is the page
// `target` waits for (same tag, zone and first LBA, written to a block): 0,
// or ERROR_READ_ERROR for another page's unit or a damaged one.
qlmError mpage_read_back_check(const qlm_mpage *got, const qlm_mpage *target, xt_u32 block);
void mpage_rebuild_valid_mentry(qlm_mul_drv *drive, qlm_mpage *page);
void mpage_cleanup(qlm_mul_drv *drive, qlm_mpage *page);
qlmError mpage_sanity_check_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 is_flush);
// Yields the processor when more than 100 ms passed since *start_time.
void qlm_timeout_sche(xt_u64 *start_time);
