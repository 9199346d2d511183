// Power-fail write services of the protection manager that the open-block
// scan calls, declared here until they land: the padding length of a cut
// parity group, its padding and the page-in of a rebuilt parity.
#pragma once

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

struct b2n_manager_s;

// A page-in write of a rebuilt parity unit.
typedef struct pf_pagein_req {
    xt_u64 pba;
    void *host_add;
    xt_u8 parity_mode;
    xt_u8 slc;
    xt_u8 pagein_only;
    xt_u8 stream;
} pf_pagein_req;

// 4 KiB units of padding that close the open parity group of the slot's
// superblock at its committed length; *head_offset its header offset.
xt_u32 pf_cal_parity_padding_size(block_ctrl *bcp, const qlm_active_blk *act, xt_u32 *head_offset, xt_u8 stream);
// Writes the padding of the slot's open parity group through the stream;
// 0 when nothing was written.
xt_u8 pf_padding_buf2nand_submit(struct b2n_manager_s *b2n, xt_u8 stream, qlm_active_blk *act);
// Page-in write of a rebuilt unit; 0 when nothing was written.
xt_u32 pf_pagein_submit(pf_protection_mgr *pmp, const pf_pagein_req *req);
