// The system band: the super blocks of stream 6, written one 4 KiB slot at a
// time, two 2 KiB units a slot. Every 126th slot holds the summary page of
// the 125 slots before it, the last slot of a block its last summary. This
// file holds the band's stored records (page header, summary page, summary
// entry), the system-stream state of the drive, the summary buffer every
// writer of the band appends to, the append point and the registration of a
// newly opened system block, the cover ranges, and the request records of
// system-stream reads and writes.
#pragma once

#include "blk_ftl_error_handling.h"
#include "l2p_mpage.h"

#define SYS_SLOT_BYTES 4096u
#define SYS_UNIT_BYTES 2048u
#define SUMRY_SECTION_SLOTS 126u   // 125 data slots and their summary
#define SUMRY_DATA_SLOTS 125u
#define SUMRY_ENTRIES 250u         // two entries a data slot
#define SUMRY_NUM_LARGE_CAP 12800u // cards from this capacity keep 16-bit summary numbers
#define SYS_NO_BLOCK 0xFFFFFFFFu
#define SYS_MAX_SBID 3001u
#define SYS_SUBMIT_TRIES 10000000u
#define SYS_SUBMIT_RETRY_US 10u

enum summary_types {
    RDX_MPAGE = 1,
    ROUTE = 2,
    SUMRY = 3,
    TAIL = 4,
    PAD = 5,
    DUMMY = 6,
    LAST_SUMRY = 7,
    TRIM_RANGE = 8,
    FLX_MPAGE = 9,
    MAX_TYPES = 10,
};

#pragma pack(push, 1)

// The 16-byte header of summary, padding, dummy and tail pages.
typedef struct magic_headers {
    xt_u64 magic_header : 40;
    xt_u64 sumry_num : 14;
    xt_u64 sbid : 10;
    xt_u32 sequence_number;
    xt_u32 sumry_num_ext : 2;
    xt_u32 offset : 30;
} magic_headers;

// One summary entry: what a 2 KiB unit of the section holds.
typedef union m_pg_sumry {
    struct {
        xt_u64 type : 4;
        xt_u64 zone_index : 20;
        xt_u64 LBA_start : 24;
        xt_u64 size : 11;
        xt_u64 unused : 5;
    };
    xt_u64 data;
} m_pg_sumry;

// The same word of a trim-range entry and of the length entry after it.
typedef union m_pg_trim_sumry {
    struct {
        xt_u64 type : 4;
        xt_u64 content : 60;
    };
    xt_u64 data;
} m_pg_trim_sumry;

// The 4 KiB summary page ("SUMRY", or "LASUM" in a block's last slot). Bytes
// 2016-2047 are zero on media; a summary read back keeps its bookkeeping
// there.
typedef struct qlm_mpage_sumry_t {
    magic_headers hdr;
    m_pg_sumry entry[SUMRY_ENTRIES];
    union {
        struct {
            qlm_list_head fls_list;
            xt_u32 sbid;
            xt_u32 two_kb_offset;
            xt_u32 start_two_kb_offset;
            xt_u32 section_size;
        };
        xt_u8 rsvd[32];
    } mem;
    xt_u32 hot_scr;
    xt_u32 gc_scr;
    xt_u32 wl_scr;
    xt_u8 zero[2036];
} qlm_mpage_sumry_t;

#pragma pack(pop)

static_assert(sizeof(magic_headers) == 16);
static_assert(offsetof(magic_headers, sequence_number) == 8);
static_assert(sizeof(m_pg_sumry) == 8);
static_assert(sizeof(m_pg_trim_sumry) == 8);
static_assert(sizeof(qlm_mpage_sumry_t) == SYS_SLOT_BYTES);
static_assert(offsetof(qlm_mpage_sumry_t, entry) == 16);
static_assert(offsetof(qlm_mpage_sumry_t, mem) == 2016);
static_assert(offsetof(qlm_mpage_sumry_t, hot_scr) == 2048);
static_assert(offsetof(qlm_mpage_sumry_t, gc_scr) == 2052);
static_assert(offsetof(qlm_mpage_sumry_t, wl_scr) == 2056);

// Slot geometry of a system block.
static inline bool sys_is_sumry_slot(xt_u32 slot) { return (slot + 1) % SUMRY_SECTION_SLOTS == 0; }
static inline xt_u32 sys_section_of(xt_u32 slot) { return slot / SUMRY_SECTION_SLOTS; }
// The unit summary entry `i` of section `n` describes.
static inline xt_u32 sys_sumry_unit(xt_u32 n, xt_u32 i) { return 2 * SUMRY_SECTION_SLOTS * n + i; }

// The system-stream state of the drive (drive context's `sys_stream`).
typedef struct sys_stream_ctx_t {
    qlm_atomic_t submission_cnt;    // slot writes in flight (sys_write_slot)
    qlm_mpage_sumry_t *orgnl_sumry_buff;  // the open summary page
    m_pg_sumry *sumry_buff;         // where the next entry goes
    xt_u8 in_pg_pad_ctx;
    qlm_atomic_t sumry_entries;     // entries in the open page, 0 to 250
    qlm_atomic_t debug_rout_leaf_cnt;
    xt_u32 mpages_per_zone;
    void *rtail;
    xt_u32 sumry_num;               // section of the open block's append point
    xt_u32 hot_scr, gc_scr, wl_scr; // cover ranges of streams 0, 1 and 2
    mentry read_scr_from_pba;
    xt_u64 last_sumry_next_pba, last_sumry_pba, is_it_sumry;
    qlm_atomic_t rleaves_submsn_cnt, rleaves_cmpltn_cnt, rleaves_read_done;
    mentry debug_prev_sumry_pba;
    xt_u32 debug_prev_sumry_num;
    // Summary writes the drive refused or failed: the band is no longer
    // described, so nothing after them is taken as durable.
    qlm_atomic_t sumry_failed;
    // Dummy pages completed (their new block, if any, registered): a writer
    // that opened a block waits for its own.
    qlm_atomic_t dummy_cmpl;
    // Writes of the stream taken by the drive whose completion has not run
    // yet (sys_write_owed): a frozen drive never calls them back, and they
    // go with the stream.
    blk_ftl_owed_list owed;
} sys_stream_ctx_t;

// What travels with a summary write to its completion. The device layer
// writes the written address into the third word.
typedef struct rcovry_cb_cntx {
    qlm_mul_drv *drive;
    void *buff;
    xt_u64 map_entry;
    xt_u32 offset;   // the slot the page was issued for
    xt_u32 sblock;   // the open block then
    blk_ftl_owed_cmd owed;  // on the stream's list while the drive owes the completion
} rcovry_cb_cntx;
static_assert(offsetof(rcovry_cb_cntx, map_entry) == 16);

// Summary buffer and entries. Writers of the band hold the manager's
// fls_lock from stamping their slot to appending its two entries.
qlmError reset_sumry_buffer(qlm_mul_drv *drive);
xt_u32 add_sumry_entry_2k(qlm_mul_drv *drive, xt_u32 type, void *page);
qlmError add_sumry_entry_4k(qlm_mul_drv *drive, xt_u32 type0, void *page0, xt_u32 type1, void *page1);
qlmError issue_summary_flush(qlm_mul_drv *drive);
void check_end_of_blk(qlm_mul_drv *drive, xt_u32 type);

// Append point and the open system block.
xt_u32 mpage_get_current_append_point(qlm_mul_drv *drive, xt_u32 pad_flag);
void inc_append_point(qlm_mul_drv *drive);
// The open system block, or SYS_NO_BLOCK.
xt_u32 sys_open_block(qlm_mul_drv *drive);
xt_u32 is_sblock_changed(qlm_mul_drv *drive, xt_u64 written_address);
xt_u32 check_sumry_location(qlm_mul_drv *drive, xt_u64 address, xt_u32 loc, xt_u32 expect);
// Slot index of a system-band address in its block (data units only).
xt_u32 sys_slot_of(qlm_mul_drv *drive, xt_u64 address);
qlmError verify_sumry(qlm_mul_drv *drive, rcovry_cb_cntx *ctx);
// The completion check of a last summary ("LASUM") of block `block`: 0,
// it is accepted as written.
qlmError verify_last_sumry(qlm_mul_drv *drive, xt_u32 block);
// The map a summary read back describes: `zones` zones of `lba_per_zone`
// LBAs, map unit `fmap_size` (1: radix), `per_page` LBAs a primary (or
// radix) page.
typedef struct sumry_map_geom {
    xt_u32 zones;
    xt_u32 lba_per_zone;
    xt_u32 fmap_size;
    xt_u32 per_page;
} sumry_map_geom;
// A summary read back, checked before any of its first `n` entries is used
// to find a page: its tag, and every map-page entry names a page the map
// has (a zone of the map, a first LBA on a page boundary inside the zone).
// 0, or ERROR_INVALID_PARAM with the reason in *why.
qlmError mpage_check_sumry(const qlm_mpage_sumry_t *s, xt_u32 n, const sumry_map_geom *g, const char **why);
qlmError issue_summary_flush_cb(qlmError status, void *context, xt_u32 index);

// Summary numbers in the headers of the band's pages.
xt_u32 get_sumry_num_in_header(qlm_mul_drv *drive, const void *header);
qlmError set_sumry_num_in_header(qlm_mul_drv *drive, void *header, xt_u32 num);

// Cover ranges of the user streams 0, 1 and 2.
qlmError update_sys_cover_range(qlm_mul_drv *drive, xt_u32 stream, xt_u32 new_seq, xt_u32 do_cmp);
xt_u32 get_scr_by_stream(qlm_mul_drv *drive, xt_u32 stream);
xt_u32 is_scr_block(qlm_mul_drv *drive, xt_u32 block);

// Takes completions the device layer holds for the system stream's writes
// (its queue 7, up to SYS_POLL_SYS) and for the cold stream's (queue 8, up
// to SYS_POLL_COLD), each freeing its command: a writer the drive refused
// makes room this way before it sleeps. The system stream's completions
// taken.
#define SYS_POLL_SYS 8u
#define SYS_POLL_COLD 4u
xt_u32 _poll_sys_cmd(qlm_mul_drv *drive);
// Requests of one 4 KiB system write or read; the caller frees them after
// the submission with qlm_mfree.
blk_ftl_io_ctx *make_general_sys_write_cntx(qlm_mul_drv *drive, void *buffer, rvn_callback_t cb, void *context);
blk_ftl_io_ctx *make_general_sys_read_cntx(qlm_mul_drv *drive, void *buffer, rvn_callback_t cb, void *context,
                                           xt_u64 map_entry);
// Submits a system write, retrying refusals every 10 us: 0, ERROR_ASSERT, or
// the last refusal when the tries ran out (logged by `fn`).
qlmError sys_submit_write(qlm_mul_drv *drive, blk_ftl_io_ctx *io, xt_u32 tries, const char *fn);
// Sleeps until no slot write of the system stream is in flight (none taken
// by the drive whose completion has not ended), the drive froze, or it was
// removed during probe.
void wait_sys_stream_traffic_done(qlm_mul_drv *drive);
// A freeze: the waiters for the stream's traffic look at the drive again
// (a frozen drive answers no write any more).
void sys_stream_wake_waiters(qlm_mul_drv *drive);
// Writes a stamped 4 KiB page of the band into the next slot of the system
// stream and counts the slot (the append point moves on); the caller holds
// fls_lock. Refusals are retried for SYS_SUBMIT_TRIES rounds, or as long as
// the drive runs when `until_stopped`. 0 once the drive took the write: the
// page and `ctx` are then the completion `cb`'s, which ends with
// sys_write_slot_end. Otherwise nothing is counted and both stay the
// caller's: ERROR_MALLOC, ERROR_ASSERT, ERROR_DEVICE_GONE or the drive's
// last refusal (logged by `fn`). `ctx` (qlm_malloc) has `buff` (qlm_valloc)
// set to `page`: a write a frozen drive never answers is freed with the
// stream (sys_stream_free).
qlmError sys_write_slot(qlm_mul_drv *drive, void *page, rvn_callback_t cb, rcovry_cb_cntx *ctx, bool until_stopped,
                        const char *fn, xt_u32 pd_flag = 0);
// The last step of a slot write's completion: the write is no longer owed,
// its page and context are freed and it leaves the stream's count.
void sys_write_slot_end(qlm_mul_drv *drive, rcovry_cb_cntx *ctx);
// Every write of the system stream the drive takes is listed on the stream
// (`owed` of its context) until its completion ends: a frozen drive never
// calls it back, and sys_stream_free then takes it back, `take_back`
// freeing what the completion would have. Listed before the submission
// (the completion may run before it returns); off the list again when the
// submission is refused, and in the completion before the context goes.
void sys_write_owed(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed,
                    void (*take_back)(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed));
void sys_write_owed_end(qlm_mul_drv *drive, blk_ftl_owed_cmd *owed);

// Prints a summary page read back on the drive's log at the map-page GC's
// print level: its header, then each of its entries (the unit an entry
// describes counted from the section's first).
void mpage_print_sumry(qlm_mul_drv *drive, const qlm_mpage_sumry_t *sum);
void mpage_print_sumry_entry(qlm_mul_drv *drive, const qlm_mpage_sumry_t *sum, xt_u32 i);

// The drive's system-stream state: made by the manager's set-up, freed by
// its teardown.
qlmError sys_stream_init(qlm_mul_drv *drive);
void sys_stream_free(qlm_mul_drv *drive);
