// Diagnosis manager of the device layer: slow investigations of the NAND run
// one at a time from a ring of requests that the scheduler's diagnosis step
// advances one step per pass: a software RAID rebuild of one page position
// of a stripe (member reads XORed into the rebuild buffer), and a raw read of
// one unit for the write completion's inconsistency report.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"
#include "read.h"

struct rvn_controller;

#define DIAG_NUM_BUFS 32
#define DIAG_BUF_SIZE (8 * 1024)
#define DIAG_FILE_INFO_SIZE 800
#define DIAG_PAGEIN_BUF_SIZE (256 * 1024)
#define DIAG_HEADER_EXT_BUF_SIZE (32 * 1024)
#define DIAG_LAT_HIST_LOCKS 8
#define DIAG_RING_SIZE 100
#define DIAG_CMD_PLANES 32
#define DIAG_REBUILD_KINDS 16
// Rebuild type whose members end at the entity of end_pba.
#define DIAG_RB_TYPE_PARTIAL 9
// Bytes of one rebuilt unit and of a raw member read.
#define DIAG_UNIT_BYTES 4120
#define DIAG_RAW_BYTES 4128

enum { DIAG_OP_REBUILD = 0, DIAG_OP_PARITY_REBUILD = 1, DIAG_OP_RAW = 2 };

typedef enum diag_status {
    DIAG_INIT = 0,
    DIAG_EXEC = 1,
    DIAG_WAITING_CMPL = 2,
    DIAG_CMPL_HANDLER = 3,
    DIAG_DOUBLE_READ_ERR = 4,
} diag_status;

typedef struct read_raw_data_ctx {
    rvn_cmpl_ctx cmpl_ctx[DIAG_NUM_BUFS];   // one per member read, filled by the read completion
    xt_u32 raid_mode;
    xt_u32 raw_data_read_cnt;
    xt_u8 length;
    xt_u8 scheme;
} read_raw_data_ctx;

typedef struct diag_ctx {
    xt_u8 active;
    xt_u8 index;
    xt_u8 op;
    xt_u8 rsvd;
    qlm_atomic_t submit_cnt;
    qlm_atomic_t finish_cnt;
    mentry addr;
    read_raw_data_ctx raw_data;
    xt_u64 end_pba;
    xt_u8 rebuild_offset;
    xt_u8 rebuild_len;
    xt_u8 rebuild_type;
    xt_u8 slc_mode;
    xt_u16 ctx_idx;
    xt_u32 target_idx;
} diag_ctx;

// A request's state (0 free, 1 filled in, 3 its reads sent): set by the
// thread that fills the request in once it is whole, read by the scheduler's
// diagnosis step, which then reads what was filled in.
static inline xt_u8 diag_active(const diag_ctx *c) { return __atomic_load_n(&c->active, __ATOMIC_ACQUIRE); }
static inline void diag_set_active(diag_ctx *c, xt_u8 v) { __atomic_store_n(&c->active, v, __ATOMIC_RELEASE); }

typedef struct diag_submit {
    mentry mp_entry;
    xt_u64 end_pba;
    xt_u8 slc_mode;
    xt_u8 rb_type;
    xt_u8 op_code;
} diag_submit;

typedef struct diag_manager {
    struct rvn_controller *ccp;
    diag_ctx ctx[DIAG_RING_SIZE];
    xt_u32 head, tail, count;
    void *sft_rb_buf[DIAG_NUM_BUFS];
    void *raw_buf[DIAG_NUM_BUFS];
    void *pagein_buf;                 // slot k (8 KiB apart) receives rebuilt unit k
    void *header_ext_buf;
    xt_32 raw_data_read_cnt;
    qlm_spinlock_t diag_lock;         // guards head, tail and count
    qlm_spinlock_t lat_hist_lock[DIAG_LAT_HIST_LOCKS];
    xt_u32 status;                    // diag_status of the head request
    xt_u32 rebuild_cnt[DIAG_REBUILD_KINDS];
    xt_u32 cmd_plane[DIAG_CMD_PLANES];
    qlm_atomic_t write_err;
    xt_u64 lat_hist[8][100];
    xt_u64 lat_max[8];
    xt_u64 lat_cmd[8][2];
    char fn_name[256];
    xt_u16 line;
    qlm_atomic_t assert_flag;
    void *FileInfo;                   // DIAG_FILE_INFO_SIZE bytes
    xt_u8 double_read_error;
    // The log-print test: set by a vendor command, read by the
    // buffer-to-NAND thread (vu_log_print), each read and written whole; the
    // gap is stored before the switch. vu_ptime_pre is the thread's own.
    xt_u8 vu_print;
    xt_u64 vu_ptime_tus;
    xt_u64 vu_ptime_pre;
    xt_u64 vu_ptime_cur;
} diag_manager;

void diag_req_submit(xt_u8 dev_id, diag_submit *req);
void diad_task(diag_manager *dmp);
qlmError diag_read_cb(qlmError errCode, void *context, xt_u32 id);
void diag_reg_assert(xt_u8 dev_id, const char *fn, xt_u16 line);
xt_u32 is_active_diag_ctx(diag_manager *dmp, xt_u32 index);
qlmError parity_rebuild_cb(qlmError errCode, void *ccp, xt_u32 cmd_idx);
void data_xor(xt_u32 *dst, const xt_u32 *src, xt_u32 words);
