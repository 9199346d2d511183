// Diagnosis manager of the device layer.
#pragma once

#include "osal.h"
#include "qlm_types.h"

struct rvn_controller;

#define DIAG_NUM_BUFS 32
#define DIAG_BUF_SIZE (8 * 1024)
#define DIAG_FILE_INFO_SIZE 800
#define DIAG_PAGEIN_BUF_SIZE (256 * 1024)
#define DIAG_HEADER_EXT_BUF_SIZE (32 * 1024)
#define DIAG_LAT_HIST_LOCKS 8

typedef struct diag_manager {
    struct rvn_controller *ccp;
    qlm_spinlock_t diag_lock;
    void *FileInfo;  // DIAG_FILE_INFO_SIZE bytes
    void *sft_rb_buf[DIAG_NUM_BUFS];
    void *raw_buf[DIAG_NUM_BUFS];
    void *pagein_buf;
    void *header_ext_buf;
    qlm_spinlock_t lat_hist_lock[DIAG_LAT_HIST_LOCKS];
    xt_u32 rebuild_cnt[5];
    xt_u32 cmd_plane[16];
    xt_u8 vu_print;
    xt_u64 vu_ptime_tus;
    qlm_atomic_t write_err;   // response-type conflicts of write completions
} diag_manager;
