// The orderly stop's routing save (ROUTE pages and the TAIL page of the
// system band) and its restore at the next start. The stored formats are in
// blk_meta.h.
#pragma once

#include "blk_meta.h"

// The save: every zone's routing leaves as ROUTE pages (two a leaf), padding
// to the end of the summary section, the TAIL page in the first slot of the
// next one (its location goes to the master record and to the device layer)
// and padding to the next parity group. Runs after every dirty map page was
// written and before the master table. NO_ERROR only when every page landed
// as written within the four system blocks the restore reads;
// ERROR_DEVICE_NOT_READY (nothing written) on a removed or read-only drive
// or one without map-page persistence.
qlmError flush_routing_leaves(qlm_mul_drv *drive, xt_u32 enable_cross_check);
// One zone's leaves; one leaf's slots as two ROUTE pages.
qlmError flush_routing_leaves_zone(qlm_mul_drv *drive, xt_u32 zone);
qlmError copy_rout_leaf_pba(qlm_mul_drv *drive, xt_u32 zone, xt_u32 loc, void *const *slots, xt_u32 nslots);
// The value a ROUTE page holds for a leaf slot: the slot itself when it
// holds no page, else the media location of its map page.
xt_u64 fm_route_slot_value(const void *slot);

// What the restore found in the TAIL for the start-up.
typedef struct fm_restore_info {
    routing_tail tail;
    xt_u32 enable_cross_check;
    xt_u32 prev_tail_ver;
    xt_u32 rebuild_sys_real_move_num;   // 1: the system blocks' map-page counts are recounted
} fm_restore_info;

// Receives every restored leaf slot (zone, leaf: 0 primary, 1 to 3
// extended; slot; the media location it names). Called from read
// completions, one at a time.
typedef struct fm_route_sink {
    void (*fn)(struct fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value);
    void *arg;
} fm_route_sink;

// The checks of a TAIL page as read: its two tags and a block list of at
// most four. NO_ERROR with the tail in `out`, or ERROR_FOOTER_CORRUPTED with
// the reason in `*why` (and `out` untouched).
qlmError fm_check_tail_page(const tail_page *pg, routing_tail *out, const char **why);
// One page of the ROUTE walk as read. A page that is no ROUTE page (padding,
// a summary) gives nothing. A ROUTE page gives its slots to `sink` once both
// halves are checked (tagged, one leaf, whole entries inside the leaf), and
// none of them when a half fails: ERROR_FOOTER_CORRUPTED, the reason in
// `*why`.
qlmError fm_parse_route_page(const route_page *pg, fm_route_sink *sink, const char **why);
// The slots one checked half of a ROUTE page names, from its offset: every
// entry other than 0 and all ones goes to `sink`.
void recover_mpage_pba(const route_half *h, fm_route_sink *sink);
// One read of the 4 KiB system-band slot at `loc` into `page`, ended by
// `cb(status, ctx, 0)`. Refusals are retried every `retry_us`; a refusal
// for a bad request or a frozen drive asserts. 0 once the drive took the
// read, else nothing was queued and `cb` is never called.
qlmError submit_sys_read(qlm_mul_drv *drive, void *page, xt_u64 loc, rvn_callback_t cb, void *ctx, xt_u64 retry_us);
// A system read the device layer took but has not answered after this long
// is given up (a start would hang on it): the start takes it as lost.
#define FM_SYS_READ_GIVE_UP_US 30000000ull
// Reads the 4 KiB system-band slot at `loc` into `page` and waits for it:
// the read's own status.
qlmError fm_read_sys_sync(qlm_mul_drv *drive, xt_u64 loc, void *page);
// The location in open system block `sid` at its append point (the first
// slot not programmed; `last_valid` 1: the last programmed one, when there
// is one). All ones in the 36-bit address, with the assert raised, for a
// block that is not an open system block.
xt_u64 get_open_sys_blk_last_pba(qlm_mul_drv *drive, xt_u32 sid, xt_u32 last_valid);
// Reads the TAIL page at `tail_pba`: ERROR_FOOTER_CORRUPTED when it is not a
// TAIL page, the read's status when it does not read.
qlmError fm_read_tail(qlm_mul_drv *drive, xt_u64 tail_pba, routing_tail *out);
// Reads the ROUTE pages the tail names, block by block, into `sink`. Any
// ROUTE page that does not read, a walk the tail does not describe or reads
// that never complete fail the whole restore: a map missing the pages such a
// page named is never served as whole. Each ROUTE page that does not read
// (a media error) or is damaged counts in the drive's route_load_failed.
qlmError recover_routing_leaves(qlm_mul_drv *drive, const routing_tail *t, fm_route_sink *sink);
// The system stream's cover ranges become those the tail `t` saved.
void recover_scr_gsd(qlm_mul_drv *drive, const routing_tail *t);
// The restore of the start after an orderly stop, from the TAIL page at
// `tail_pba` (the master record's, or the open system block's recorded
// tail): the cover ranges, then every saved leaf slot into the zone's live
// routing leaf (media locations, which the map-page loading turns into
// pages), `info` filled. Nothing is stored when the tail does not read.
// A walk (a tail whose first ROUTE page is set) must give every ROUTE page
// a save of the map as it is in memory writes (a page damaged past its tag
// reads as padding): fewer fail the restore. route_load_failed counts from
// 0 the saved pages lost to damage: the pages of the walk that do not read,
// the ROUTE pages that are damaged or missing, or 1 for a TAIL that does not
// read, is no TAIL or describes no walk (a read that never completes counts
// nothing).
qlmError scan_and_update_routing_leaves(qlm_mul_drv *drive, xt_u64 tail_pba, fm_restore_info *info);
// Where the restore finds the TAIL: the tail the start-up's block table
// recorded for the first open system block, else the master record's.
xt_u64 fm_tail_location(qlm_mul_drv *drive);
