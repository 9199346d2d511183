// Flex extended map recovery after a power failure: primary and extended
// map pages come back from media as they were last flushed, possibly at
// different times. Zone by zone the extended pages are loaded, entries
// older than a trim their group's primary page records are dropped, the
// newer of primary and extended information wins for each group, a group
// whose blocks are all present and consecutive becomes one chunk again,
// and unreferenced extended pages go. Entries naming a block the replay
// reads again stay (the replay puts newer ones over them); the present
// blocks of linked groups are remembered for the replay (mpage_load.h).
// After an orderly stop the pages are whole, but a group held in extended
// entries names them by their address in memory, which the start relinks.
#pragma once

#include "l2p_mpage.h"

// The first length byte of a group the power-fail start found linked with
// none of its extended entries back (its extended page older than its
// primary page): the group holds no location, like an empty one, and keeps
// the present byte it loaded with until the replay has brought those
// blocks back. A page written meanwhile still names them to the start
// after a second cut.
#define FLEX_PF_AWAIT_REPLAY 0xFEu
// Whether primary entry `pe` is such a group.
bool flex_pf_awaits_replay(const void *pe);
// After the replay: a group still waiting becomes empty, and a linked group
// keeps only the present bits of the blocks its extended entries hold; the
// pages changed are queued to be written. 0, or ERROR_ASSERT.
qlmError flex_pf_settle_groups(qlm_mul_drv *drive);

// One zone (its primary pages loaded, its extended-leaf slots holding the
// media locations of its extended pages): 0, ERROR_ASSERT, or the failing
// entry's result.
qlmError recovery_ext_mpages_zone(qlm_mul_drv *drive, xt_u32 zone, qlm_mpage **leaf);
// Loads extended page `first_lba / 250` of the zone into a fresh page.
qlmError load_ext_mpages_zone(qlm_mul_drv *drive, xt_u32 zone, qlm_mpage **leaf, xt_u32 first_lba);
// Reconciles primary entry `idx` of primary page `page`.
qlmError recovery_ext_mpages_entry(qlm_mul_drv *drive, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx);
// The start after an orderly stop: links primary entry `idx` of primary
// page `page` (loaded, as are the zone's extended pages) to the extended
// entry of its first block when the group's blocks are held there, counting
// it in *link_cnt. 0, or ERROR_ASSERT when the group's present blocks and
// its extended entries disagree (the map is not whole).
qlmError relink_ext_mpage(qlm_mul_drv *drive, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx, xt_u32 *link_cnt);
// Every group of every zone in turn (the driver's parallel map scan stands
// in as a loop): the first failure ends it.
qlmError flex_gsd_relink_all(qlm_mul_drv *drive);
// Stores one extended entry keeping the page's valid count (0 to 250).
qlmError set_extended_mentry(qlm_mul_drv *drive, qlm_mpage *page, mentry *entry, xt_u64 value);

// The system-stream unit a power cut left only in the card's buffer, for a
// flex map: its primary pages and trims go over the primary pages just
// loaded (the pages remember the buffer's location, newer than any on
// media, for the reconciling); its extended pages and the trims of them
// wait for their zone's extended pages to load (recovery_ext_mpages_zone).
// Nothing without the power-fail start's reset set (mpage_load.h).
qlmError flex_pf_take_buffered_unit(qlm_mul_drv *drive);
// Once the zones are reconciled (`ok`): every page that took what the buffer
// held, and every primary page its extended pages touched, goes back to the
// location it loaded from and waits on the newest hot block's list to be
// written again. Without `ok` only the record goes.
qlmError flex_pf_requeue_buffered_unit(qlm_mul_drv *drive, bool ok);
void flex_pf_drop_buffered_unit(qlm_mul_drv *drive);
