// Stored formats of a user super block's own metadata and of the orderly
// stop's routing save, defined once for every writer and reader.
//
// A filled user block ends with four parts, each rounded up to whole 4 KiB
// units and written in this order behind the block's user data: the map log
// (one `mlog_entry` per run written), the compressed-length log (CLEN, one
// byte per logical block), the offset table (one `mlog_cl_offset` per write
// unit) and the footer page (`qlm_footer_t`, then zeros). The footer's own
// location is kept in the super-block table's run-time record (`footer_pba`);
// the map log starts at `mlog_start`; the CLEN log and the offset table
// follow it unit by unit in the block's write order.
//
// At an orderly stop the map's routing leaves go to the system band as ROUTE
// pages (two per leaf, four halves of `route_half`), followed by one TAIL page
// (`tail_page`, holding the `routing_tail`) in the first slot of a summary
// section.
//
// All multi-byte fields are little-endian (the host's order).
#pragma once

#include "mpage_summary.h"

// ---------------------------------------------------------------------------
// User-block metadata
// ---------------------------------------------------------------------------

#define BLK_META_UNIT 4096u
// Map entry of a padded map-log entry (its `lba` is all ones): maps nothing.
#define MLOG_PAD_MAP_ENTRY 0x494E564C44504241ULL
#define MLOG_PAD_LBA 0xFFFFFFFFFFFFFFFFULL
// A map-log area may start with a header page whose first eight bytes are
// this value; readers skip it.
#define MLOG_HDR_PAGE_BYTE 0xFE
// CLEN byte of a block stored uncompressed (a 4,120-byte chunk); other
// values count 16-byte units.
#define CLEN_UNCOMPRESSED 255u
#define CLEN_UNIT_BYTES 16u
// Offset-table field of a write unit without entries in that part.
#define MLOG_NO_OFFSET 0xFFFFFFFFu
// Footer ids (`FM_TABLE_ID_E`).
#define L2P_MEM_ID_FOOTER 0xaadb100cu
#define INVALID_FOOTER 0u
#define FOOTER_RECORD_BYTES 760u
#define FOOTER_EARLY_ENTRIES 16u
// Offset-table entries one GC footer buffer (128 KiB) holds.
#define FOOTER_BUF_BYTES (128u * 1024u)
#define FOOTER_BUF_ENTRIES (FOOTER_BUF_BYTES / 8u)

#pragma pack(push, 1)

// One map-log entry: the first logical block of a run and the map entry of
// that block (its `nr_extra_lba` counts the blocks of the run after it).
typedef struct mlog_entry {
    xt_u64 lba;
    xt_u64 map_entry;
} mlog_entry;

// One offset-table entry per write unit of the block: where in the map log
// and in the CLEN log the unit's entries begin (bytes; MLOG_NO_OFFSET none).
typedef struct mlog_cl_offset {
    xt_u32 ml_offset;
    xt_u32 cl_offset;
} mlog_cl_offset;

// An early-acknowledge entry (16 of them from byte 248 of every footer).
typedef struct early_l2p_entry {
    xt_u64 lba;
    xt_u64 pba;
    xt_u32 seq;
    xt_u32 unused;
    xt_u64 unused2;
} early_l2p_entry;

// The footer record, bytes 0 to 759 of the footer page (760 to 4,095 are
// zero). Bytes 72 to 219 are the write path's working state while the block
// is open: the working pointers are written as zero and readers interpret
// none of it.
typedef struct qlm_footer_t {
    xt_u32 id;                 // L2P_MEM_ID_FOOTER, or INVALID_FOOTER
    xt_u32 mlog_sz;            // map-log bytes
    xt_u32 clen_sz;            // CLEN bytes
    xt_u32 mlog_b2n_cnt;       // write units counted by the staging
    xt_u64 mlog_start;         // location of the first map-log unit
    xt_u64 time_stamp;
    xt_u64 seq_id;             // open sequence number of the block
    xt_u32 open_cold;          // hot block: the GC block open at its seal (0 none); GC block: 1
    xt_u32 pe_cnt;
    xt_u32 total_b2n;          // write units of the block: offset-table entries
    xt_u32 footer_total_lba;   // logical blocks written, without error-handling padding
    xt_u64 footer_c_space;     // compressed space of the block
    xt_u32 last_sealed_cold;
    xt_u32 stream;             // 0 host, 1 GC, 2 wear levelling
    // In memory: drive pointer and staging tokens; zero on media.
    xt_u64 qlm_mdrv;
    xt_u64 mtoken[4];
    xt_u64 ctoken[4];
    // Staging counters of the write path.
    xt_u64 mlog_idx;
    xt_u64 clen_idx;
    xt_u32 mlog_sent, clen_sent, last_mlog, last_clen, mlog_done, clen_done, mlog_consum, clen_consum;
    xt_u32 mlog_sz_idx, clen_sz_idx, mlog_cur, clen_cur, pf_stat, sid, selected;
    xt_u32 padded;             // padded units
    xt_u32 eh_padded;          // units padded by error handling
    xt_u32 parsed_cpy_rd_b2n_number;
    xt_u32 total_b2n_number;
    xt_u32 mlog_start_set;     // 1 once mlog_start is recorded
    xt_u32 open_wl;            // hot block: the wear-levelling block open at its seal; WL block: 1
    xt_u32 aw_padded;          // units padded to complete atomic-write groups
    early_l2p_entry pf_early_pba[FOOTER_EARLY_ENTRIES];
} qlm_footer_t;

// The footer page as it lies in its 4 KiB unit. A hot block's footer
// records after the record the opening numbers GC (pending_seq[0]) and
// wear levelling (pending_seq[1]) had taken for a block they had not opened
// yet when the footer was made (0 none; older footers hold zeros there).
// Then the block's own opening number (`init_seq`: the number it took at its
// first write, below `f.seq_id` where GC or wear levelling raised it while
// it was open; 0 unknown, as in older footers): a table saved after GC
// freed the block no longer holds it, while a start may still replay the
// block from this footer against trims that name it by a number it had.
typedef struct qlm_footer_page {
    qlm_footer_t f;
    xt_u32 pending_seq[2];
    xt_u32 init_seq;
    xt_u8 zero[BLK_META_UNIT - FOOTER_RECORD_BYTES - 12];
} qlm_footer_page;

// What garbage collection keeps of a victim's footer (88 bytes): the
// footer's first 52 bytes, its padding counts and the locations of the
// CLEN log and the offset table.
typedef struct gc_footer_header {
    xt_u32 id;
    xt_u32 mlog_sz;
    xt_u32 clen_sz;
    xt_u32 mlog_b2n_cnt;
    xt_u64 mlog_start;
    xt_u64 time_stamp;
    xt_u64 seq_id;
    xt_u32 open_cold;
    xt_u32 pe_cnt;
    xt_u32 total_b2n;
    xt_u32 padded;
    xt_u32 eh_padded;
    xt_u32 rsvd0;
    xt_u64 footer_start;       // first unit of the offset table
    xt_u64 clen_start;         // first unit of the CLEN log
    xt_u32 aw_padded;
    xt_u32 rsvd1;
} gc_footer_header;

#pragma pack(pop)

static_assert(sizeof(mlog_entry) == 16);
static_assert(sizeof(mlog_cl_offset) == 8);
static_assert(sizeof(early_l2p_entry) == 32);
static_assert(offsetof(early_l2p_entry, seq) == 16);
static_assert(sizeof(qlm_footer_t) == FOOTER_RECORD_BYTES);
static_assert(offsetof(qlm_footer_t, mlog_sz) == 4);
static_assert(offsetof(qlm_footer_t, clen_sz) == 8);
static_assert(offsetof(qlm_footer_t, mlog_b2n_cnt) == 12);
static_assert(offsetof(qlm_footer_t, mlog_start) == 16);
static_assert(offsetof(qlm_footer_t, time_stamp) == 24);
static_assert(offsetof(qlm_footer_t, seq_id) == 32);
static_assert(offsetof(qlm_footer_t, open_cold) == 40);
static_assert(offsetof(qlm_footer_t, pe_cnt) == 44);
static_assert(offsetof(qlm_footer_t, total_b2n) == 48);
static_assert(offsetof(qlm_footer_t, footer_total_lba) == 52);
static_assert(offsetof(qlm_footer_t, footer_c_space) == 56);
static_assert(offsetof(qlm_footer_t, last_sealed_cold) == 64);
static_assert(offsetof(qlm_footer_t, stream) == 68);
static_assert(offsetof(qlm_footer_t, qlm_mdrv) == 72);
static_assert(offsetof(qlm_footer_t, mlog_idx) == 144);
static_assert(offsetof(qlm_footer_t, clen_idx) == 152);
static_assert(offsetof(qlm_footer_t, mlog_sent) == 160);
static_assert(offsetof(qlm_footer_t, selected) == 216);
static_assert(offsetof(qlm_footer_t, padded) == 220);
static_assert(offsetof(qlm_footer_t, eh_padded) == 224);
static_assert(offsetof(qlm_footer_t, parsed_cpy_rd_b2n_number) == 228);
static_assert(offsetof(qlm_footer_t, total_b2n_number) == 232);
static_assert(offsetof(qlm_footer_t, mlog_start_set) == 236);
static_assert(offsetof(qlm_footer_t, open_wl) == 240);
static_assert(offsetof(qlm_footer_t, aw_padded) == 244);
static_assert(offsetof(qlm_footer_t, pf_early_pba) == 248);
static_assert(sizeof(qlm_footer_page) == BLK_META_UNIT);
static_assert(offsetof(qlm_footer_page, pending_seq) == FOOTER_RECORD_BYTES);
static_assert(offsetof(qlm_footer_page, init_seq) == FOOTER_RECORD_BYTES + 8);
static_assert(sizeof(gc_footer_header) == 88);
static_assert(offsetof(gc_footer_header, total_b2n) == 48);
static_assert(offsetof(gc_footer_header, padded) == 52);
static_assert(offsetof(gc_footer_header, footer_start) == 64);
static_assert(offsetof(gc_footer_header, clen_start) == 72);
static_assert(offsetof(gc_footer_header, aw_padded) == 80);

// Units a part of `bytes` bytes takes.
static inline xt_u32 blk_meta_units(xt_u64 bytes) { return (xt_u32)((bytes + BLK_META_UNIT - 1) / BLK_META_UNIT); }
// Units from `mlog_start` to the first unit of the CLEN log and of the
// offset table. Readers and the writer place the parts by these.
static inline xt_u32 footer_clen_units_after_mlog(const qlm_footer_t *f) { return blk_meta_units(f->mlog_sz); }
static inline xt_u32 footer_offset_units_after_mlog(const qlm_footer_t *f)
{
    return blk_meta_units(f->mlog_sz) + blk_meta_units(f->clen_sz);
}
static inline xt_u32 footer_offset_units(const qlm_footer_t *f) { return blk_meta_units((xt_u64)f->total_b2n * 8); }

// ---------------------------------------------------------------------------
// Orderly-stop routing save (ROUTE and TAIL pages of the system band)
// ---------------------------------------------------------------------------

#define ROUTE_LEAF_SLOTS 512u
#define ROUTE_PRIMARY_SLOTS 509u      // slots 0 to 508 map pages; 509-511 extended leaves
#define ROUTE_ENTRIES_PER_HALF 252u
#define ROUTE_HALF_BYTES 2048u
#define ROUTE_PAGES_PER_LEAF 2u
#define ROUTE_EXT_LEAVES 3u
#define ROUTE_NO_PAGE_MAX 4095u       // slot values up to this (or all ones) hold no page
#define TAIL_VERSION 1u

#pragma pack(push, 1)

// Header of one 2 KiB half of a ROUTE page.
typedef struct rout_leaf_header {
    xt_u64 magic_header : 40;         // ROUTE_HEADER_MAGIC
    xt_u64 zone_index : 20;
    xt_u64 pad : 4;                   // all ones
    xt_u64 offset : 16;               // byte offset in the leaf of this half's first entry
    xt_u64 num_of_valid_bytes : 12;   // 2016, 64, 40 or 0
    xt_u64 sumry_num : 14;            // low 14 bits of the summary number
    xt_u64 loc : 3;                   // 0 primary leaf, 1 to 3 extended leaf
    xt_u64 sumry_num_ext : 2;         // bits 14-15 of the summary number on large cards
    xt_u64 rsvd1 : 17;                // all ones
} rout_leaf_header;

// One half of a ROUTE page: header, up to 252 leaf slots, 16 bytes of 0xFF.
typedef struct route_half {
    rout_leaf_header hdr;
    xt_u64 entry[ROUTE_ENTRIES_PER_HALF];
    xt_u8 ff[16];
} route_half;

typedef struct route_page {
    route_half half[2];
} route_page;

// What the orderly stop leaves for the next start (stored at byte 16 of the
// TAIL page).
typedef struct routing_tail {
    xt_u64 start_scan_pba;    // first ROUTE page; all ones in its 36-bit address until one is written
    xt_u64 start_sumry_pba;   // written as 0, not read
    xt_u32 sblocks[4];        // system blocks the ROUTE and TAIL pages entered, in order
    xt_u32 sblkidx;           // valid entries of sblocks
    xt_u32 rsvd0;
    xt_u64 tail_pba;          // location of the TAIL page
    xt_u32 hot_scr;
    xt_u32 gc_scr;
    xt_u32 wl_scr;
    xt_u32 tail_ver;          // TAIL_VERSION
    xt_u32 enable_cross_check;
    xt_u32 rsvd1;
} routing_tail;

// The TAIL page: zero-filled, a band header with the TAILL tag and the
// summary number, the routing tail, and the tag again at byte 2048.
typedef struct tail_page {
    magic_headers hdr;
    routing_tail tail;
    xt_u8 zero0[ROUTE_HALF_BYTES - 16 - 72];
    xt_u64 tag2;              // bits 0-39 TAIL_HEADER_MAGIC, the rest 0
    xt_u8 zero1[ROUTE_HALF_BYTES - 8];
} tail_page;

#pragma pack(pop)

static_assert(sizeof(rout_leaf_header) == 16);
static_assert(sizeof(route_half) == ROUTE_HALF_BYTES);
static_assert(offsetof(route_half, entry) == 16);
static_assert(offsetof(route_half, ff) == 2032);
static_assert(sizeof(route_page) == 4096);
static_assert(offsetof(route_page, half[1].entry) == 2064);
static_assert(sizeof(routing_tail) == 72);
static_assert(offsetof(routing_tail, sblocks) == 16);
static_assert(offsetof(routing_tail, sblkidx) == 32);
static_assert(offsetof(routing_tail, tail_pba) == 40);
static_assert(offsetof(routing_tail, hot_scr) == 48);
static_assert(offsetof(routing_tail, gc_scr) == 52);
static_assert(offsetof(routing_tail, wl_scr) == 56);
static_assert(offsetof(routing_tail, tail_ver) == 60);
static_assert(offsetof(routing_tail, enable_cross_check) == 64);
static_assert(sizeof(tail_page) == 4096);
static_assert(offsetof(tail_page, tail) == 16);
static_assert(offsetof(tail_page, tag2) == 2048);

// The tag in the low 40 bits of a ROUTE half's or a TAIL page's first word.
static inline xt_u64 blk_meta_tag40(const void *p)
{
    xt_u64 w;
    qlm_memcpy(&w, p, sizeof w);
    return w & 0xFFFFFFFFFFULL;
}

// ---------------------------------------------------------------------------
// The metadata flusher (in memory)
// ---------------------------------------------------------------------------

// Block ids the flush queue holds.
#define FM_FLUSH_QUEUE_SIZE 2048u
// Chunk level of the staging: parts go out in chunks of 2^(18 - level)
// bytes (64 units at level 0).
#define FM_MLOG_LEVEL_MAX 6u

enum FLUSH_META_TYPE_S { FM_FLUSH_MAP_LOG_OR_FOOTER = 1, FM_FLUSH_HEADER = 2 };

struct blk_meta_ctx;

// The driver's blk_ftl_send_meta that also tells how many units it took
// (`*taken`) when it fails part way: those units still call back.
qlmError blk_ftl_send_meta_units(qlm_mul_drv *drive, xt_u32 sid, xt_u32 stream, const void *data, xt_u32 len,
                                 xt_u32 footer, rvn_callback_t cb, void *ctx, xt_u32 *taken);

// One metadata write of the flusher (a chunk of a part, or the footer),
// handed to the driver's blk_ftl_send_meta. It belongs to the flusher, which
// keeps it until every unit of it has completed.
typedef struct meta_cb_ctx {
    xt_u64 pba;               // location of the chunk's first unit, set by the completion of that unit
    xt_u32 meta_idx;          // running number of the write within the block's metadata
    xt_u32 last;              // 1 for the footer
    xt_u32 sid;
    xt_u32 stream;
    qlm_atomic_t meta_cb_flag;   // 1 once a completion has run
    xt_u32 rsvd;
    qlm_mul_drv *qlm_mdrv;
    void *pwr_buffer;         // the chunk's data, or the footer page
    xt_u32 len;               // units
    qlm_atomic_t cmpl_cnt;    // units completed
    qlm_atomic_t err_cnt;     // units that failed
    xt_64 sb_start_time;      // start of the flush (ns)
    xt_32 cur_open_sid;       // the stream's open block when the flush started
    void *pf_rbld_maplog;     // the partial map-log rebuild's context; none here
} meta_cb_ctx;
static_assert(offsetof(meta_cb_ctx, pba) == 0, "the write completion stores the location in the first word");

// Per-drive state: the drive context's `bmeta`, made by fm_meta_init and
// freed by fm_meta_free (the driver's host I/O start and release).
qlmError fm_meta_init(qlm_mul_drv *drive);
void fm_meta_free(qlm_mul_drv *drive);

// Fills a footer's `open_cold` and `open_wl`. A hot block's footer names the
// GC and wear-levelling blocks open when it is sealed (0 for none): a start
// after a power cut numbers such a block whose number never reached the
// saved table below this hot block. A GC or wear-levelling block's own
// footer marks its stream there (1).
void blk_meta_name_open_blocks(qlm_mul_drv *drive, qlm_footer_t *f, xt_u32 stream);

// The opening number the footer of user block `sid`, numbered `seq`,
// records (`qlm_footer_page::init_seq`): the table's, where it has one at or
// below `seq`; 0 otherwise.
xt_u32 blk_meta_footer_init_seq(qlm_mul_drv *drive, xt_u32 sid, xt_u32 seq);
// Whether `init` can be the opening number of user block `sid` numbered
// `seq`: set, at or below its number, and the block has a slot for it.
bool blk_meta_init_seq_fits(xt_u32 sid, xt_u32 init, xt_u32 seq);

// 1 while user block `sid` has left its stream with data staged and its map
// log not yet written (it becomes sealed, and a GC victim, once flushed).
xt_u32 blk_meta_seal_pending(qlm_mul_drv *drive, xt_u32 sid);

// Staging of an open block's map log. A run of `n` logical blocks from `lba`
// written into user block `sid` of data stream `stream` (0 to 2): `entry` is
// the map entry of its first block, `clen` the compressed length of each of
// its blocks (16-byte units, 255 uncompressed). The write path calls it once
// a write is placed. When a run lands in a block of the stream new to the
// staging, every earlier block of the stream goes to the flush queue: the
// device layer has moved on from it. A run staged for a block whose map log
// was written is dropped, and the block marked as holding data its map log
// leaves out (garbage collection then goes by the map).
qlmError blk_meta_stage_run(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u64 lba, mentry entry, const xt_u8 *clen,
                            xt_u32 n);
// The start-up's form, for what it rebuilt of a block open at a power cut:
// the device layer's counts of a block it goes on filling leave those runs
// out, and the block's map log waits for the runs placed after them.
qlmError blk_meta_stage_rebuilt_run(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u64 lba, mentry entry,
                                    const xt_u8 *clen, xt_u32 n);
// The host write path's form: the placed parts of a stream-0 write (`n`
// logical blocks from `lba`, their map entries in `w->each_pba`), split into
// one run per superblock.
void blk_meta_stage_host_write(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u64 lba, xt_u32 n);
// The hot stream's newest placement on this CPU: the write's last part. A
// trim records the newest over the CPUs, so that a start after a power
// failure tells the writes before the trim from those after it: noted
// after the write's staging (which numbers a block new to the stream: a
// position in a block without its number is never the newest) and before
// the write is acknowledged, while blk_meta_hot_map_begin counts it.
void blk_meta_note_host_write(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u32 n);
// A hot-stream write is counted from before its submission (the card may
// place it at once, and the report of a placement may be delivered after
// that of a later one) to the end of its map update, or to its refusal:
// begin answers the slot that end gives back. The wait queue is set up
// once with the drive.
void blk_meta_hot_map_init(qlm_mul_drv *drive);
xt_u32 blk_meta_hot_map_begin(qlm_mul_drv *drive);
void blk_meta_hot_map_end(qlm_mul_drv *drive, xt_u32 slot);
// One submission of a hot-stream write, counted in *slot; a refused one is
// not counted (its end is done).
qlmError blk_meta_submit_hot_write(qlm_mul_drv *drive, blk_ftl_io_ctx *io, xt_u32 *slot);
// Waits (asleep, holding no lock of the map) until every hot-stream write
// counted so far has ended its map update: a write whose position lies at
// or before one noted before the call is in the map when it returns.
// Returns early on a frozen or removed drive.
void blk_meta_wait_hot_mapped(qlm_mul_drv *drive);
// Whether every placed part of a stream-0 write lies in the block the
// stream staged into last: its staging then queues no block for the flusher.
bool blk_meta_host_write_in_current(qlm_mul_drv *drive, const write_cb_ctx *w, xt_u32 n);
// Queues a full block for the flusher and wakes it (the driver's hand-over).
qlmError fm_queue_flush_mlog(qlm_mul_drv *drive, xt_u32 sid);

// The flusher thread "qlm_maplog%d" (private slot 0): created once (a second
// call does nothing) and stopped by fm_stop_meta_data_flush_thread, which
// lets it finish the blocks that are ready first.
qlmError fm_create_meta_data_flush_thread(qlm_mul_drv *drive);
void fm_stop_meta_data_flush_thread(qlm_mul_drv *drive);
xt_u32 fm_meta_data_flusher_running(qlm_mul_drv *drive);
// The flusher's wake request (`meta_data_thread_need_wakeup`): set while it
// has blocks queued that it has not taken yet.
xt_u32 fm_meta_data_wakeup_pending(qlm_mul_drv *drive);
// `debug_loc` 1: the head of the queue waits for the device (a tick); 2: a
// stream's current block may yet be left (a second); 0: until woken.
xt_u32 fm_meta_data_thread_sleep(qlm_mul_drv *drive, xt_u32 debug_loc);
void fm_meta_data_thread_wake_up(qlm_mul_drv *drive, xt_u32 debug_loc, FLUSH_META_TYPE_S type);
// Writes the map log, CLEN log, offset table and footer of block `sid`
// (always 0: what goes wrong is logged and leaves the block unsealed).
xt_u32 blk_ftl_flush_mlog(qlm_mul_drv *drive, xt_u32 sid, xt_u32 stream);
// The offset table of user block `sid` whose map log (`n` entries in
// program order, entry i's first CLEN byte at `ent_clen[i]`) begins at
// `mlog_start`: one entry per write unit of the data before it, naming the
// first entry that lies in the unit (MLOG_NO_OFFSET where none begins).
// `*off` takes whole units (qlm_vmalloc; the caller frees it with
// qlm_vfree), `*total_b2n` its entries; `*complete` answers whether the
// first entry lies in the block's first write unit and every entry in the
// data. False without memory.
// Bytes a block of compressed length `clen` takes on the media.
inline xt_u64 fm_stored_bytes(xt_u8 clen) { return clen == CLEN_UNCOMPRESSED ? 4120u : (xt_u64)clen * CLEN_UNIT_BYTES; }
bool fm_build_offset_table(qlm_mul_drv *drive, xt_u32 sid, xt_u64 mlog_start, const mlog_entry *ent, xt_u32 n,
                           const xt_u32 *ent_clen, mlog_cl_offset **off, xt_u32 *total_b2n, bool *complete);
// Completion of every unit of a metadata write (`idx`: the unit in its chunk).
qlmError orvel_flush_mlog_callback(qlmError errCode, void *context, xt_u32 idx);

// The footer record of an open or sealed block (the map context's
// `popen_footer` entry), or null.
qlm_footer_t *fm_get_footer(qlm_mul_drv *drive, xt_u32 sid);
// The sequence number of block `sid`'s footer record (0 for none), read under
// the lock a block's deallocation clears the record under.
xt_u32 fm_footer_seq(qlm_mul_drv *drive, xt_u32 sid);
// Blocks the flusher sealed, and those it gave an invalid footer (its staging
// did not hold the whole block).
xt_u64 fm_meta_sealed_count(qlm_mul_drv *drive);
xt_u64 fm_meta_invalid_count(qlm_mul_drv *drive);
// Blocks whose map log waited, once their programs had ended, for writes
// that may have parts in them to complete.
xt_u64 fm_meta_write_wait_count(qlm_mul_drv *drive);
// Runs staged for a block after the flusher took its staging for its map
// log (a write it gave up waiting for): dropped, never written.
xt_u64 fm_meta_late_staging_count(qlm_mul_drv *drive);
// Blocks whose map log, every write into them ended, waited for the staging
// of what the device layer placed in them.
xt_u64 fm_meta_stage_wait_count(qlm_mul_drv *drive);
// Test control: the next block the flusher writes stops before unit `unit`
// of part `part` (its last unit at most; FM_META_FOOTER: everything but the
// footer) and is left as a power cut during that write would leave it;
// FM_META_PARTS disarms. fm_meta_test_cut_done answers the block once it
// stopped (0 before).
enum { FM_META_MLOG = 0, FM_META_CLEN = 1, FM_META_OFFSET = 2, FM_META_FOOTER = 3, FM_META_PARTS = 4 };
void fm_meta_test_cut(qlm_mul_drv *drive, xt_u32 part, xt_u32 unit);
xt_u32 fm_meta_test_cut_done(qlm_mul_drv *drive);

// Synchronous read of `len` units from `pba` into `host_addr`: the read's
// own completion status (ERROR_MEDIA_ERROR and the like), not only whether
// it was taken.
qlmError fm_read_sync(qlm_mul_drv *drive, xt_u64 pba, void *host_addr, xt_u32 len);
// Submits the map layer's read `ctx`, again every 10 us while the device
// layer is busy (at most a million times, then a suspected hang is
// reported): NO_ERROR once queued, ERROR_ASSERT when the drive froze
// meanwhile, else the device layer's refusal (logged).
qlmError qlm_read_async_callback(qlm_mul_drv *drive, blk_ftl_io_ctx *ctx);
// The location `n` units after `pba` in its block's write order, or an error.
qlmError fm_meta_unit_after(qlm_mul_drv *drive, xt_u64 pba, xt_u32 n, xt_u64 *out);

// A victim's footer and offset table as garbage collection reads them: the
// header, the footer page, and the offset table in 128 KiB buffers (taken
// and given back by fm_read_blk_footer / fm_footer_read_free).
typedef struct fm_footer_read {
    gc_footer_header hdr;
    qlm_footer_page *footer;
    mlog_cl_offset *buf[8];   // FOOTER_BUF_ENTRIES each; the last holds the rest
    xt_u32 nbuf;
} fm_footer_read;
// Reads block `blk`'s footer (at its recorded `footer_pba`) and offset table
// into `out`. A footer that does not read, or that is not a valid footer,
// answers the failure (ERROR_MEDIA_ERROR, ERROR_FOOTER_CORRUPTED) instead of
// leaving an unread buffer to be used.
qlmError fm_read_blk_footer(qlm_mul_drv *drive, xt_u32 blk, fm_footer_read *out);
// The offset-table part of that read: `footer_buf_needed` buffers of the
// table whose first unit is `start` (its location in `entry`), for the
// footer already in `out->footer`. A buffer that does not read or cannot be
// taken gives the read's whole result back (`out` freed).
qlmError fm_read_blk_footer_helper(qlm_mul_drv *drive, fm_footer_read *out, const rb_mentry *start,
                                   xt_u32 footer_buf_needed);
// The checks the read makes of what it read, before anything is taken from
// it. A footer: its id, a recorded map-log start, a map log of whole entries
// and an offset table the buffers hold. An offset table (`r->nbuf` buffers
// of `r->hdr.total_b2n` entries in all): every entry that names a place
// names one inside the map log and the CLEN log, after the entries before
// it. NO_ERROR, or ERROR_FOOTER_CORRUPTED with the reason in `*why`.
qlmError fm_check_footer(const qlm_footer_t *f, const char **why);
qlmError fm_check_offset_table(const fm_footer_read *r, const char **why);
void fm_footer_read_free(fm_footer_read *r);
// Logs a footer header and checks an offset-table buffer (`all`: print every
// entry): an entry whose ml_offset lies beyond the next one's, or a last one
// beyond mlog_sz, is reported "mlog off is wrong". Answers the number of such
// entries.
xt_u32 fm_verify_footer(qlm_mul_drv *drive, const fm_footer_read *r);
xt_u32 fm_print_footer(qlm_mul_drv *drive, const fm_footer_read *r, xt_u32 idx, xt_u8 all);
// Logs a footer record's counts, map-log start, sequence and padding.
void print_footer(qlm_mul_drv *drive, const qlm_footer_t *f);
