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

// Boot-load state while the boot scan recovers after a power failure.
#define BT_PF_SCAN 43

// Requests a checkpoint; the writer takes it on a later scheduler pass.
qlmError start_checkpoint(pf_protection_mgr *pfp);
// Non-zero once a checkpoint has been written and none is pending; the reset
// makes a caller see only the next one.
xt_u32 return_se_check_point_flag(xt_u8 dev_id);
void reset_se_check_point_flag(xt_u8 dev_id);
struct block_ctrl;
// Data 4 KiB units from start to pba in the same superblock, bad planes and
// parity positions skipped.
xt_u32 pf_pba_offset(struct block_ctrl *bcp, xt_u64 start, xt_u64 pba, xt_u8 stream);
