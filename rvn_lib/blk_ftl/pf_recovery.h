// The start after a power failure (start-up state 14): the map comes back
// from what reached flash. The system band says where each map page was
// last written (its summaries, and the pages of the open system block
// written after its last summary, read one by one) and which ranges a trim
// emptied; those pages are loaded; the user blocks whose map updates the
// pages may not hold yet (beyond their stream's cover range) are replayed
// in their open order from their map logs, the open ones from the map logs
// the open-block scan rebuilt from their chunk headers; last the space the
// map holds is counted again.
#pragma once

#include <vector>

#include "fifo.h"
#include "flex_pf_replay.h"
#include "mpage_summary.h"
#include "open_blk_scan.h"

// 1 when the map page whose first LBA is `lba_start` of `zone` lies beyond
// the drive's LBAs (a page a summary still lists from before the drive was
// made smaller, or a damaged entry): its location is not taken. While a
// change to a larger capacity is pending, pages below the new capacity are
// kept.
xt_u32 out_of_range_mpage(qlm_mul_drv *drive, xt_u32 zone, xt_u64 lba_start);
// Where a map page lies, given to the zone's routing slot (a `mentry` whose
// PBA is the 4 KiB slot and whose `ep_idx` names the 2 KiB half). A radix
// page, or a flex map's primary page; ERROR_ASSERT for a zone or page the
// map does not have. A page beyond the drive's LBAs is passed over.
qlmError update_radix_mpage_pba(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, mentry scan_pba);
// A flex map's primary page (ERROR_ASSERT on a radix map).
qlmError update_flex_mpage_pba(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, mentry scan_pba);
// The pages a trim-range page at `scan_pba` covers wholly (LBAs
// [first, first + len)) take its location: they load with every entry
// unmapped. The trim journal's walk (TRIM_SCAN_PF) finds them.
qlmError parse_trim_range_sumry(qlm_mul_drv *drive, xt_u64 first, xt_u64 len, mentry scan_pba);
// A trim-range page's location `at` for the map page at `lba_start` of
// `zone` (a flex map's extended pages keep theirs: their recovery is the
// flex map's own).
qlmError flat_tr_update_mpage_pba_pf(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, mentry at);
qlmError flex_tr_update_mpage_pba_pf(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, xt_u32 primary, mentry at);

// One summary page of system block `sbid` read back, for the section that
// starts at slot `first_slot`: every map page and trim range it lists goes
// to the routing slots, its cover ranges replace the current ones.
qlmError pf_apply_sumry(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 first_slot, const qlm_mpage_sumry_t *sum);
// One 4 KiB slot of the open system block after its last summary, read
// back: 1 when it holds what the band writes (a map page, trim page,
// padding...), 0 when it does not (the end of what was written).
xt_u32 pf_apply_sys_slot(qlm_mul_drv *drive, xt_u64 slot_pba, const void *page);
// One 2 KiB half of such a slot at `loc` (its `ep_idx` the half): a map
// page or trim-range page goes to the routing slots; `*kind` the summary
// entry kind the half takes (DUMMY for a half the drive padded, all ones
// for a tag the band never writes). ERROR_ASSERT when the map has no place
// for the page.
qlmError open_sumry_recover(qlm_mul_drv *drive, const void *half, mentry loc, xt_u32 *kind);
qlmError open_sumry_recover_mpage(qlm_mul_drv *drive, const void *half, mentry loc);
// One slot read of the open system block's scan: the 4 KiB page read back,
// and the slot it was read from.
typedef struct sys_slot_read {
    qlm_mul_drv *drive;
    void *page;
    xt_u32 sbid;
    xt_u32 slot;
    xt_u64 pba;
} sys_slot_read;
// The end of one slot read with `status`: a media error or a read the
// device never answered marks data loss and ends the scan; a slot that
// read is applied half by half and its entries go back into the open
// summary page. 1 when the scan goes on to the next slot, 0 at the end of
// what the band wrote (or of what could be read).
xt_u32 submit_4k_mpage_read_cb(qlmError status, sys_slot_read *req);
// The open system block's slots after its last summary (the block at the
// head of the system stream's open FIFO), once the sealed blocks' summaries
// are applied.
qlmError scan_open_system_blocks(qlm_mul_drv *drive);
// The open user blocks this start numbered (the start-up record's
// `last_recover_seqid_blks`) are raised, all by one offset, above the
// largest cover range of `s` when the smallest of them is not above it
// already: their table entry, footer and opening number; the next number
// given out follows the largest raised one.
void update_global_seq(qlm_mul_drv *drive, sys_stream_ctx_t *s);
// Once the replay's map pages are written: each user stream's cover range
// rises to the largest open sequence number among its sealed blocks (never
// falls).
void recover_scr_pf(qlm_mul_drv *drive);

// The sealed system blocks' summaries, applied in the blocks' open order,
// each block's summaries in their order. A read thread keeps up to
// SUMRY_READS_IN_FLIGHT summary reads in flight, in that order, through a
// ring of entries; the reads complete in any order and a parser thread
// applies them strictly in the order they were issued (it sleeps while the
// oldest has not completed). Returns once both threads have stopped: 0, the
// failure of a summary's apply, or ERROR_ASSERT when the drive went down.
// A summary that does not read for a media error (or is never answered)
// puts the start into data-loss mode and ends the scan; one that reads
// without a summary tag ends its block's scan, the next block's goes on.
qlmError scan_sealed_system_blocks(qlm_mul_drv *drive);

#define SUMRY_READS_IN_FLIGHT 64u
// An entry's `cmpltn_flag`: its read in flight, or how it ended.
enum sumry_read_state {
    SUMRY_READ_PENDING = 0,
    SUMRY_READ_DONE = 1,        // a page tagged as a summary
    SUMRY_READ_NO_SUMRY = 2,    // read, but no summary there (or not read for a refusal)
    SUMRY_READ_LOST = 3,        // a media error, or never answered: data loss
};
// One summary read of the ring: the section it describes (its first slot,
// `prev_sumry_pba`) and the summary's slot; the page it reads into, kept
// with the ring (0xFF before the read).
typedef struct sumry_read_mgr_elem {
    void *buff;
    mentry prev_sumry_pba;
    mentry sumry_pba;
    xt_u64 cmpltn_flag;         // sumry_read_state, written under fifo_lock
    qlmError status;            // how the read ended (with cmpltn_flag)
    xt_u32 sbid, first_slot;    // the block, and the section's first slot in it
    xt_u64 issued_us;           // when the read was submitted
} sumry_read_mgr_elem;
typedef struct sumry_read_mgr {
    xt_u32 curr_idx;            // next entry to fill (wraps)
    FIFO buff_fifo_mgr;         // entries in the order their reads were issued
    FIFO_TYPE buff_fifo_arr[SUMRY_READS_IN_FLIGHT];
    sumry_read_mgr_elem entry[SUMRY_READS_IN_FLIGHT];
} sumry_read_mgr;
// `work_done`: the read thread has issued its last read (or stopped), the
// parser has stopped.
enum { sumry_read_thrd_done = 1, sumry_parsng_thrd_done = 2 };
typedef struct sealed_sys_strm_ctx_t {
    qlm_mul_drv *drive;
    xt_u64 g_sumry_num;         // the summary number the parser expects next
    sumry_read_mgr *sumry_reads;
    qlm_atomic_t sumry_parser_thrd_wakeup;  // completed reads the parser has not taken
    qlm_atomic_t work_done;
    qlm_atomic_t init_done;     // both thread records filled: the threads may start
    qlm_spinlock_t fifo_lock;   // the read manager
    // The scan's own reference and one for each read in flight: the last
    // one frees the context (a read answered after the scan gave up on it
    // finds it still there).
    qlm_atomic_t refs;
    qlm_wait_queue_head_t scan_wait;  // the scan waits here for both threads and the reads
    const xt_u32 *blks;         // the sealed blocks in their open order
    xt_u32 blk_cnt;
    xt_u32 skip_sbid;           // the parser's: a block whose scan ended early (MIM_NONE: none)
    qlmError rc;                // the parser's: a summary's apply that failed
} sealed_sys_strm_ctx_t;
// A scan context with its ring, for the drive (null without memory): one
// reference, the caller's; the blocks `blks[0..n)` (kept by the caller).
sealed_sys_strm_ctx_t *sealed_sys_strm_ctx_alloc(qlm_mul_drv *drive, const xt_u32 *blks, xt_u32 n);
void sealed_sys_strm_ctx_put(sealed_sys_strm_ctx_t *c);
// One read of a summary in flight, ended by issue_sumry_read_cb.
typedef struct sumry_read_req {
    sealed_sys_strm_ctx_t *ctx;
    xt_u32 idx;                 // its entry
} sumry_read_req;
// The next entry of the ring, filled for the summary at `sumry_slot` of
// block `sbid` describing the section from `first_slot` (its read pending,
// its page all 0xFF) and queued: its index, or all ones when the ring is
// full. Under fifo_lock.
xt_u32 sumry_read_entry_take(sealed_sys_strm_ctx_t *c, xt_u32 sbid, xt_u32 first_slot, xt_u32 sumry_slot);
// Takes the next entry of the ring for the summary at `sumry_slot` of block
// `sbid` describing the section from `first_slot`, and submits its read.
// The caller has made sure the ring has room. 0, or the refusal (the entry
// is then ended as not read).
qlmError issue_sumry_read(sealed_sys_strm_ctx_t *c, xt_u32 sbid, xt_u32 first_slot, xt_u32 sumry_slot);
// The end of one summary read: the entry takes how it ended and the parser
// is woken.
qlmError issue_sumry_read_cb(qlmError status, void *context, xt_u32 index);
// The parser's step: the completed entries at the head of the ring, in
// order, applied and released; it stops at the first one not completed.
// 1 when the scan goes on, 0 when it must end (data loss, a failed apply:
// `rc`).
xt_u32 parse_sumry_buff(sealed_sys_strm_ctx_t *c);
// Thread bodies (the argument is the scan context).
int sumry_read_thrd(void *arg);
int sumry_parser_thrd(void *arg);
// The scan of the system band: the sealed system blocks in their open
// order, then the open one. A slot that does not read stops the scan of its
// block and puts the start into data-loss mode.
qlmError scan_system_band(qlm_mul_drv *drive);

// The open sequences the replay knows: the numbers the user blocks had
// before the start numbered the open ones (sorted; a number the start gave
// is not among them), and the newest open hot block's.
typedef struct pf_replay_seqs {
    xt_u32 *seqs;
    xt_u32 n;
    xt_u32 newest_hot;
    // Open hot blocks the start raised: the number a trim in one of them
    // recorded, and the block's number now.
    xt_u32 raised_old[4], raised_new[4];
    xt_u32 raised_n;
    // The saved table's last open sequence: no start hands out a number at
    // or below it again.
    xt_u32 table_seq;
    xt_u32 trim_skips_logged;
    // The replay's decisions: entries installed, host entries dropped as
    // older than the map's or than a trim, and relocated entries (GC and
    // wear levelling) dropped for the same reasons.
    xt_u64 applied, dropped_older, dropped_trim, dropped_relocations;
    // The hot blocks by this start's number (ascending), each with the
    // highest number the run may have given it: its own where a footer the
    // run wrote or a table saved after its seal gave it, PF_SEQ_UNBOUNDED
    // where the run may have raised it past any number the start read (open
    // at the cut, its footer rebuilt under a number the start derived, or
    // the newest rebuilt under the table's number).
    xt_u32 *hot_seq, *hot_top;
    xt_u32 hot_n;
    // Such numbers the loaded map pages' trims record, ascending, and the
    // hot block each is taken for (pf_place_unknown_trims).
    xt_u32 *unk_seq, *unk_to;
    xt_u32 unk_n;
    // The hot blocks the run raised after they opened and that the start
    // kept as they were, ascending: the opening number and the number now
    // (a trim recorded in one of them may name it by any number between).
    xt_u32 *rise_from, *rise_to;
    xt_u32 rise_n;
    // The opening number of each raised open hot block (raised_old), where
    // no other hot block's number lies between it and the number the block
    // kept (a trim recorded in it may name it by any number from the one
    // to the other); 0 where that is not known.
    xt_u32 raised_init[4];
    // The loaded table's last number: a trim whose number is at or below it
    // lay in a block the table or a footer places (pf_trim_seq).
    xt_u32 loaded_seq;
} pf_replay_seqs;
#define PF_SEQ_UNBOUNDED 0xFFFFFFFFu
bool pf_seq_known(const pf_replay_seqs *r, xt_u32 seq);
// The open sequence, in this start's numbering, of the hot block a trim
// recorded as `ua_seq` (24 bits): a raised block's number now; a number a
// block has, or one at or below the saved table's, as it is, unless no
// block bears it and it lies between a hot block's opening number and its
// number now (the run raised that block after the trim): that block's
// number now; another (a number the run gave a hot block after the table
// was saved, which no footer holds) that of the oldest hot block that may
// have carried it: the trim then counts as after all of that block's
// writes up to its position and after every older block's, never after a
// later block's writes.
xt_u32 pf_trim_seq(const pf_replay_seqs *r, xt_u32 ua_seq);

// Whether a user-block map entry `e` (found in a block of open sequence
// `seq`) is older than the trim a map page's header records.
bool pf_older_than_trim(qlm_mul_drv *drive, const struct mpage_header *h, mentry e, xt_u32 seq);
// The replay's decision for one (LBA, map entry) of a block of open
// sequence `seq`: 1 when the entry replaces the map's, 0 when the map
// already holds it or something newer, or a trim after it emptied the LBA.
qlmError pf_should_update_l2p(qlm_mul_drv *drive, xt_u64 lba, mentry e, xt_u32 seq, xt_u32 stream);
// Installs the chunks e[0..n) (n up to 8) for the LBAs from `lba` on, one
// chunk each, as they stand: a whole flex group whose chunks follow one
// another becomes one run. 0, or the update's failure (asserted).
qlmError pf_install_l2p(qlm_mul_drv *drive, xt_u64 lba, const mentry *e, xt_u32 n);
// One replayed (LBA, map entry): decided and installed alone. 1 applied, 0
// skipped, or the update's failure.
qlmError qlm_pf_do_update(qlm_mul_drv *drive, xt_u64 lba, mentry e, xt_u32 seq, xt_u32 stream);
// The context of one block's replay: the block's open sequence and stream
// (what the decision weighs its entries by), the flex group pending, and
// when the replay last gave up the CPU.
typedef struct usr_recvr_ctx {
    qlm_mul_drv *qlm_mdrv;
    xt_u32 thrd_id;
    xt_u32 seq, stream;
    xt_u64 prev_yield_time;     // microseconds
    qlmError rc;                // the first failure of an install
    xt_u64 applied, skipped;
    flex_pf_group grp;          // a flex map's group pending
    struct pf_seal_usr_block_fifo *seal_usr_fifo;
} usr_recvr_ctx;
// A fresh context for the replay of a block of open sequence `seq` on
// `stream`.
void usr_recvr_ctx_init(usr_recvr_ctx *ctx, qlm_mul_drv *drive, xt_u32 seq, xt_u32 stream);
// The sealed user blocks a replay takes, in ascending open sequence.
typedef struct pf_seal_usr_block_fifo {
    xt_u32 *blocks;
    xt_u32 cnt;
    xt_u32 next;                // the next block to take
    qlm_spinlock_t fifo_lock;
} pf_seal_usr_block_fifo;

// One map-log entry `ml` (a run of 1 + nr_extra_lba chunks from its LBA on)
// with the run's entry and lengths `run`: each LBA in the drive's range is
// decided and installed (a flex map's through the group). Stops at the
// first LBA past the drive's end. 0, or the failure (asserted).
qlmError pf_cmp_and_update_l2p(usr_recvr_ctx *ctx, rb_mentry *run, const mlog_entry *ml);
// One map-log buffer: `mlog_off` entries of `m_buf` (padding left out) and
// `clen_off` CLEN bytes, the extra chunks' lengths of the runs in order.
// A missing buffer, a run longer than the map allows or lengths that run
// out assert.
qlmError update_l2p_map(usr_recvr_ctx *ctx, const qlm_b2n_mlog *buf);
// One sealed user block `sid` replayed from its map log. A map log that does
// not read puts the drive into data-loss mode and leaves the block (0); 0,
// or the failure.
qlmError qlm_recover_sealed_do_work(usr_recvr_ctx *ctx, xt_u32 sid);
// The worker of the sealed replay: takes blocks from `seal_usr_fifo` until
// it is empty, a block fails or the drive goes down.
qlmError qlm_recover_sealed(usr_recvr_ctx *ctx);
// The sealed user blocks beyond their stream's cover range replayed, in
// ascending open sequence (none once data loss is detected).
qlmError qlm_pf_recover_seal(qlm_mul_drv *drive);
// One open user block replayed from the map log its scan rebuilt.
qlmError pf_update_l2p_by_maplog(qlm_mul_drv *drive, const open_blk_scan_ctx *scan);
// The open user blocks the scan rebuilt, beyond their stream's cover range,
// replayed in ascending open sequence (none once data loss is detected).
qlmError pf_recover_open_usr_blks(qlm_mul_drv *drive);
// Replays every user block beyond its stream's cover range: the sealed
// ones from the map logs of their footers, then the open ones (already
// scanned) from their rebuilt map logs; the decision keeps the newest
// location whatever the order.
qlmError qlm_pf_replay_user_blocks(qlm_mul_drv *drive);
// The open user blocks' written LBAs and consumed bytes before the replay
// (what their scans found), by block.
struct pf_open_counts {
    std::vector<xt_u32> total;
    std::vector<xt_u64> consumed;
    // The hot stream's blocks the scan took, each with its chunks of
    // error-handling padding: what was written into them since the table
    // was saved goes back into the smart log's written units.
    struct hot_blk {
        xt_u32 sid, eh_padded;
    };
    std::vector<hot_blk> hot;
};
void pf_note_open_counts(qlm_mul_drv *drive, pf_open_counts *out);
// The open blocks' written LBAs and consumed bytes back to those `counts`
// noted (a replay's installs into them counted them again).
void pf_restore_open_counts(qlm_mul_drv *drive, const pf_open_counts &counts);
// Recounts the space after the replay through the map walk: the drive's
// used bytes, and each user block's written, invalid, consumed and
// released figures (a sealed block's written and consumed from its footer,
// an open block's from `open`, or as they stand without it). With `open`,
// the smart log's written units take what the host wrote into the open hot
// blocks after the table was saved.
qlmError qlm_update_spaces(qlm_mul_drv *drive, const pf_open_counts *open = nullptr);

// Sealed user blocks whose counters, as the start rebuilt them from the map,
// hold nothing valid go back to the device layer (a release of GC's that a
// cut undid brings its block back sealed with nothing in it). Run once the
// start's map and master table are on media, before host I/O: no start
// after it needs them. Returns the blocks released.
xt_u32 pf_release_empty_blocks(qlm_mul_drv *drive);

// The space accounting against a new walk of the map, with nothing else
// moving the map (at the end of a start): each user block's valid LBAs and
// the space they hold against its counters, the drive's used bytes, and no
// sealed user block kept with nothing valid in it (out of data-loss mode,
// in which the start gives none back). Every difference is
// logged; returns how many there are (0: the accounting holds). Leaves the
// counters and the used bytes as they were.
xt_u32 qlm_space_recount(qlm_mul_drv *drive);
