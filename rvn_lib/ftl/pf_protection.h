// Power-fail protection manager: checkpoint writer, boot load and the
// power-fail backup area.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

#define PF_MPAGE_BUF_SIZE (64 * 1024)

enum { BT_IDLE = 0, BT_START = 1, BT_DONE = 2 };

typedef struct pf_protection_mgr {
    struct rvn_controller *ccp;
    xt_u32 cp_wr_state;          // checkpoint writer, 0 idle
    xt_u32 bt_page_load_state;   // boot-load machine, 0 idle
    xt_u8 cp_prime_read;
    xt_u8 bt_status;
    qlm_atomic_t checkpoint_cnt;
    xt_u32 finish_cnt;
    xt_u32 *seq_id;              // one per superblock, all bits set = none
    xt_u8 mfb_step;
    xt_u64 bpage_pba;
    xt_u64 last_bpage_pba;
    xt_u32 cp_version;
    xt_u32 version_id;
    qlm_atomic_t bpage_write;
    xt_u32 cmpl_status;
    void *buf;
    void *bpage;
    void **bpage_arr;
    void *pf_mapge_buf;          // PF_MPAGE_BUF_SIZE bytes
    void *buf_backup;
    xt_u8 data_loss;
    xt_u8 data_loss_type;
    xt_u8 life_meter_update_state;
    xt_u8 gsd_as_pf;
    xt_u8 gsd_cp_wr;
} pf_protection_mgr;
