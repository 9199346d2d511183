// The drive's NAND log files: records of the NAND-log sink collected in a
// double buffer in host memory and programmed, one half at a time, into two
// rings of reserved blocks of superblock 0 (the slow and the fast file).
#pragma once

#include <cstddef>

#include "osal.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;

enum { LOG_FILE_SLOW = 0, LOG_FILE_FAST = 1, LOG_FILE_NUM = 2 };

// State of one half of a file's buffer; the hand-over word between the
// appenders, the log thread and the write completion.
typedef enum log_file_status {
    LOG_FILE_UNUSED = 0,
    LOG_FILE_ALLOC = 1,       // free to be filled
    LOG_FILE_BUF_FULL = 2,    // full, waiting for the thread
    LOG_FILE_BUF_IN_PRG = 3,  // handed to the write path
    LOG_FILE_BUF_FILLING = 4,
} log_file_status;

typedef enum block_state {
    LOG_BLK_UNUSED = 0,
    LOG_BLK_ERASED = 1,
    LOG_BLK_PROGRAMMING = 2,
    LOG_BLK_BAD_BLOCK = 3,  // skipped by the ring
    LOG_BLK_FULL = 4,
} block_state;

#pragma pack(push, 1)
// Header of one record on the log page; the text follows, padded with zeros
// to 8 bytes. Little-endian. A header whose `len` is 0 ends the page.
typedef struct msg_info {
    xt_u64 ts_nsec;
    xt_u16 len;       // whole record, 24 + text rounded up to 8
    xt_u16 text_len;
    xt_u8 flags;      // LOG_NEWLINE or LOG_CONT
    xt_u8 module;
    xt_16 tz_adj;
    xt_u32 severity;
    xt_u32 rsvd;      // not written
} msg_info;
#pragma pack(pop)
static_assert(sizeof(msg_info) == 24);
static_assert(offsetof(msg_info, len) == 8);
static_assert(offsetof(msg_info, text_len) == 10);
static_assert(offsetof(msg_info, flags) == 12);
static_assert(offsetof(msg_info, module) == 13);
static_assert(offsetof(msg_info, tz_adj) == 14);
static_assert(offsetof(msg_info, severity) == 16);

// Bytes a record of text_len bytes takes on the page.
static inline xt_u32 nand_log_record_size(xt_u32 text_len) { return (xt_u32)sizeof(msg_info) + ((text_len + 7) & ~7u); }

typedef struct buf_info_s {
    xt_u8 *addr;          // the half: data or data + B
    qlm_atomic_t status;  // log_file_status
} buf_info_t;

// The double buffer of one file: 2 x B bytes, B the page size of the log.
typedef struct dram_buff_s {
    xt_u8 *data;
    xt_u64 log_first_seq;     // oldest record still held
    xt_u32 log_first_idx;
    xt_u64 log_next_seq;      // records appended so far
    xt_u32 log_next_idx;      // where the next record goes, 0 .. 2 x B
    xt_u32 cur_nand_write_pos;// the half being filled
    buf_info_t b_info[2];
} dram_buff_t;

typedef struct nand_ring_buf_elem_s {
    xt_u32 start_pba;   // software PBA of the block's first page
    xt_u32 cur_wr_pba;  // next page to program in it
    xt_u32 state;       // block_state
} nand_ring_buf_elem_t;

typedef struct nand_ring_buf {
    xt_u32 blk_num;
    xt_u32 cur_wr_blk;    // element being programmed
    xt_u32 cur_erase_blk; // element kept erased ahead of the writer
    nand_ring_buf_elem_t *blk;
} nand_ring_buf_t;

typedef struct log_file {
    dram_buff_t *dram_buffer;
    nand_ring_buf_t *ring;
    xt_u32 status;               // stays LOG_FILE_UNUSED
    qlm_atomic_t waiting_for_cbs;// 1 while the shutdown's padded page is programmed
    xt_u32 write_cbs;            // completions one page write reports
    xt_u8 qlm_dev_id;
    struct nand_log *log;        // owner (wake-ups of the shutdown's waits)
} log_file_t;

typedef struct qlm_nand_log_file_grp {
    log_file_t log_files[LOG_FILE_NUM];
    xt_u32 log_file_cur;  // files created so far
} qlm_nand_log_file_grp_t;

// A page write or erase of the log handed to the card, from its submission
// until its completion has ended; `ctx` is the context it was given (one
// qlm_malloc block).
typedef struct nand_log_owed_s {
    qlm_list_head link;
    void *ctx;
} nand_log_owed_t;

typedef struct nand_log {
    qlm_nand_log_file_grp_t *nand_log_files;
    xt_u32 log_file[LOG_FILE_NUM];  // index in the group of the slow and the fast file
    qlm_atomic_t flush_required;    // a half waits to be programmed
    // Woken by every write and erase completion: the shutdown and a writer
    // that reached a block not yet erased sleep here.
    qlm_wait_queue_head_t cb_wait;
    // Commands of the log the card has not answered yet (owed_lock): what
    // the drive's release frees of those a card never answers.
    qlm_spinlock_t owed_lock;
    qlm_list_head owed;
} nand_log_t;

// Context of one page write.
typedef struct log_buf_cb_cntx_s {
    nand_log_owed_t owed;   // on the log's list while the card owes completions
    xt_u32 which_buff;
    qlm_atomic_t num_cbs;   // completions counted (and those that will never come)
    log_file_t *log_file;
    xt_u32 pad_data;        // 1 for the shutdown's padded page
    struct nand_log_print_s *lp;  // the drive's log state, which outlives the files
} log_buf_cb_cntx_t;

// A list of log blocks: start PBAs of one die-block each.
typedef struct logfile_block_map {
    const xt_u32 *block_list;
    xt_u32 nblocks;
} logfile_block_map_t;

// Lists of NAND type 0 (entry c: slow file of capacity class c, c + 4: fast
// file) and of NAND type 1. The configuration table's die tables point at
// the type 0 lists.
extern const logfile_block_map_t g_logfile_blockmap[8];
extern const logfile_block_map_t g_logfile_blockmap_tsb[8];

// Capacity class of a card capacity in GB: 0 (1.6 TB class) to 3, -1 for a
// capacity outside the table.
int nand_log_capacity_class(xt_u32 gb);

// Creates the drive's NAND log and starts its thread (NAND types 0 and 1).
void qlm_nand_log_init(xt_u8 dev_id);
// Appends one record; ts_nsec 0 stamps it now. The caller holds the drive's
// logbuf_lock.
void qlm_log_file_write(xt_u8 dev_id, xt_u32 file_type, xt_u32 module, xt_u32 severity, xt_u32 flags,
                        xt_u64 ts_nsec, const char *text, xt_u32 text_len);
// qlm_nand_log_exit (shutdown) is declared in rvn_api.h.
// The drive's release, once no completion can reach the controller any more
// (its queues are gone): frees the files a shutdown kept for commands the
// card never answered (a page write or erase it held at a power cut), with
// those commands' contexts.
void qlm_nand_log_release(rvn_controller *ccp);
// Frees one file's buffers and ring.
void log_file_close(xt_u8 dev_id, xt_u32 file_id);
// Restores both rings from the saved positions of the block manager.
void nand_log_update_info(xt_u8 dev_id);
// Treats every block of both NAND-log rings as erased (a fresh table).
void nand_log_blk_erase_state(xt_u8 dev_id);

// ---------------------------------------------------------------------------
// Reading the log back (support dumps)
// ---------------------------------------------------------------------------
// One record found on a log page; text is not terminated.
typedef void (*nand_log_record_fn)(void *ctx, const msg_info *hdr, const char *text);
// Hands out the records of one log page of `len` bytes in order and returns
// their number. Parsing stops at a header with `len` 0, at the end of the
// page and at a header that does not hold (too short, past the page, text
// longer than the record).
xt_u32 nand_log_parse_page(const xt_u8 *page, xt_u32 len, nand_log_record_fn fn, void *ctx);
// Reads the pages of one log file from the drive's flash, oldest block
// first, and hands out their records. Works on a running drive whose log is
// running or already shut down. Answers the number of records, or a negative
// qlmError: ERROR_INVALID_PARAM (no such drive or file, a NAND type without
// a log), ERROR_MALLOC, ERROR_READ_ERROR (a page could not be read).
xt_64 qlm_nand_log_dump(xt_u8 dev_id, xt_u32 file_type, nand_log_record_fn fn, void *ctx);
