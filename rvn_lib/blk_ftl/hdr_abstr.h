// Header abstraction of user blocks: the chunk record as the drive reads it
// back for one write unit, the iterator over every chunk of a super block,
// and the read and parse thread pair that streams a block's write units from
// a read thread to a parse thread in unit order.
#pragma once

#include "fifo.h"
#include "qlm_blk_ftl.h"

// ---------------------------------------------------------------------------
// Chunk records.
// ---------------------------------------------------------------------------
#define CHUNK_SIGNATURE 0x434D50u
#define CHUNK_RAW_SIZE_4B 1030u             // stored size of an uncompressed chunk (4,120 bytes)
#define CHUNK_PAD_SIGNATURE 0x4857464C55504144ULL
#define CHUNK_PAD_SIGNATURE_LO 0x55504144u  // low 32 bits alone also mark padding
#define CHUNK_LBA_MASK 0xFFFFFFFFFFULL      // bits 0-39; all ones: error-handling padding
#define CHUNK_AW_BIT (1ULL << 58)           // an atomic-write group still open
#define CHUNK_BAD_LBA_BITS (3ULL << 62)     // both set: the LBA failed the drive's check
#define CHUNK_CLEN_RAW 255u

#pragma pack(push, 1)
// One record of a write unit's header abstraction: the chunk's compression
// header (`ccp_header`) and its LBA word.
typedef struct chunk_record {
    xt_u64 hdr;
    xt_u64 lp;
} chunk_record;
#pragma pack(pop)
static_assert(sizeof(chunk_record) == 16);

static inline xt_u32 chunk_size_4b(const chunk_record *r) { return (xt_u32)((r->hdr >> 24) & 0xFFFu); }
static inline bool chunk_is_record(const chunk_record *r)
{
    return (r->hdr & 0xFFu) != 0xFFu && (r->hdr & 0xFFFFFFu) == CHUNK_SIGNATURE &&
           chunk_size_4b(r) <= CHUNK_RAW_SIZE_4B;
}
static inline bool chunk_is_pad(const chunk_record *r)
{
    return r->hdr == CHUNK_PAD_SIGNATURE || (xt_u32)r->hdr == CHUNK_PAD_SIGNATURE_LO;
}
// Compressed length as a map entry holds it (16-byte units, 255 uncompressed).
static inline xt_u8 chunk_clen(const chunk_record *r)
{
    return chunk_size_4b(r) == CHUNK_RAW_SIZE_4B ? (xt_u8)CHUNK_CLEN_RAW : (xt_u8)((r->hdr >> 26) & 0xFFu);
}
static inline xt_u32 chunk_stored_bytes(const chunk_record *r) { return chunk_size_4b(r) * 4u; }
static inline xt_u64 chunk_lba(const chunk_record *r) { return r->lp & CHUNK_LBA_MASK; }
static inline bool chunk_bad(const chunk_record *r) { return (r->lp & CHUNK_BAD_LBA_BITS) == CHUNK_BAD_LBA_BITS; }
static inline bool chunk_aw(const chunk_record *r) { return (r->lp & CHUNK_AW_BIT) != 0; }

// Location of the chunk that follows the chunk at `cur` (whose comp_len is
// its own length) in the compressed stream, with comp_len `next_len`.
mentry chunk_after(xt_u8 dev, mentry cur, xt_u8 next_len, qlmError *status);

// Read buffers: 32 of 128 KiB (order-5 pages) per block walked.
#define HDR_ABSTR_BUFS 32u
#define HDR_ABSTR_BUF_ORDER 5u
#define HDR_ABSTR_BUF_BYTES (4096u << HDR_ABSTR_BUF_ORDER)
#define HDR_ABSTR_RECORDS (HDR_ABSTR_BUF_BYTES / sizeof(chunk_record))

// ---------------------------------------------------------------------------
// Iterator over every chunk of a super block.
// ---------------------------------------------------------------------------
typedef struct hdr_read_ret {
    xt_u64 mentry;
    xt_u64 lp_hdr;
    xt_u32 lead_b2n;
    xt_u32 lead_share_page_b2n;  // not filled
    xt_u32 b2n_idx;
    xt_u32 end;
    xt_u32 padded;
} hdr_read_ret;

typedef struct hdr_abstr_private_s {
    qlm_mul_drv *drive;
    xt_u32 sbid;
    xt_u32 cur_b2n_idx;
    xt_u32 end;
    void *buff[HDR_ABSTR_BUFS];
    qlm_atomic_t ost[HDR_ABSTR_BUFS];   // read in flight
    const chunk_record *cur_ptr;
    mentry cur_pba;                     // location of the current chunk, its length in comp_len
    xt_u32 buff_boundary;               // the current chunk is its unit's first
    xt_u32 total_b2n_num;
    rb_mentry *rb;                      // 256-byte scratch
    qlm_atomic_t data_loss;
} hdr_abstr_private_s;

typedef struct hdr_abstractor {
    qlmError (*get_cur_header)(struct hdr_abstractor *it, hdr_read_ret *ret);
    qlmError (*move_next)(struct hdr_abstractor *it, xt_u32 *end);
    hdr_abstr_private_s *priv;
} hdr_abstractor;

// Null without memory. Reads the first units at once (at most the block's
// written units) and keeps 31 units read ahead of the position.
hdr_abstractor *alloc_header_abstractor(qlm_mul_drv *drive, xt_u32 sbid);
// The same over the block's first `units` written units only: a walk that
// must not read (nor fail on) the block's own metadata behind its data.
hdr_abstractor *alloc_header_abstractor_units(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 units);
qlmError free_header_abstractor(hdr_abstractor *it);
void dump_hdr_abstr(hdr_abstractor *it);

// ---------------------------------------------------------------------------
// Read and parse thread pair.
// ---------------------------------------------------------------------------
enum hdr_parse_op { INVALID_OP = 0, SCAN_AND_REBUILD = 1, SCAN_AND_VFY_L2P = 2, PARTIAL_MLOG = 3, HDR_PARSE_OPS = 4 };

struct header_parse_ctx;

typedef struct header_absrt_ctx {
    xt_u32 sid;
    xt_u32 issue_b2n_num;
    void *buff[HDR_ABSTR_BUFS];
    xt_u8 cmpl_flag[HDR_ABSTR_BUFS];
    xt_u32 b2n_idx[HDR_ABSTR_BUFS];
    mentry b2n_lead_pba[HDR_ABSTR_BUFS];
    FIFO buff_fifo_mgr;                 // slots in read order
    FIFO_TYPE buff_fifo_arr[HDR_ABSTR_BUFS];
    xt_u32 curr_idx;                    // next slot to fill
    qlm_mul_drv *drive;
    qlm_blk_ftl_thread thrd;
    struct header_parse_ctx *hdr_parse_ctx;
    qlm_spinlock_t b2n_fifo_lock;       // the slots, their cmpl_flag and the FIFO
    xt_u32 b2n_limit;                   // units read from the block's first (0: every valid unit)
} header_absrt_ctx;

// What a parse operation gets: the oldest complete unit, already taken off
// the queue. It consumes the records; the caller frees the buffer.
typedef struct hdr_parse_unit {
    const chunk_record *rec;
    xt_u32 b2n_idx;
    mentry lead;
} hdr_parse_unit;
typedef qlmError (*hdr_parse_fn)(struct header_parse_ctx *p, const hdr_parse_unit *u);

typedef struct header_parse_ctx {
    xt_u32 sid;
    qlm_atomic_t b2n_parser_thrd_wakeup;  // completed reads not yet parsed
    qlm_blk_ftl_thread thrd;
    header_absrt_ctx *hdr_absrt_ctx;
    qlm_atomic_t b2n_parsng_done;         // unit last parsed; -1 none yet
    qlm_mul_drv *drive;
    xt_u32 op;                            // hdr_parse_op
    hdr_parse_fn fn;                      // the operation's parser
    void *owner;                          // the operation's own state
} header_parse_ctx;

// Parsers of the operations that live elsewhere register here (the map-log
// rebuild registers itself); an operation without a parser asserts.
void hdr_parse_register(xt_u32 op, hdr_parse_fn fn);

void init_b2n_hdr_absrt_ctx(qlm_mul_drv *drive, header_absrt_ctx *a, xt_u32 sid);
void init_b2n_hdr_parse_ctx(qlm_mul_drv *drive, header_parse_ctx *p, xt_u32 op, void *owner);
void free_b2n_hdr_absrt_ctx(qlm_mul_drv *drive, header_absrt_ctx *a);
void free_b2n_hdr_parse_ctx(qlm_mul_drv *drive, header_parse_ctx *p);
// Starts both threads of a linked pair and waits until both have stopped (at
// most `polls` ms each): 0, ERROR_TIMEOUT, or ERROR_DRIVER_RESOURCE_NOT_AVAILABLE
// when a thread cannot start.
qlmError hdr_pair_run(qlm_mul_drv *drive, header_absrt_ctx *a, header_parse_ctx *p, xt_u32 polls);
int b2n_hdr_abstract_thrd(void *arg);
int b2n_hdr_parse_thrd(void *arg);
