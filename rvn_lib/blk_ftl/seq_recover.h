// Open-block sequence recovery after a power failure: a user block opened
// after the last saved super-block table has no open sequence number; it
// gets one that fits between the sealed blocks around it, from what the
// sealed hot blocks' footers recorded of the cold and wear-levelling blocks
// open at the time and from the device layer's own opening order.
#pragma once

#include "blk_meta.h"
#include "qlm_blk_ftl.h"

// What the start-up block table hands over: the device layer's block list,
// the sealed user blocks in queue order, and the footer record of every
// block slot (null where none).
typedef struct seq_recover_input {
    const rvn_blk_tb *rows;
    xt_u32 nrows;
    const xt_u32 *seal_fifo;
    xt_u32 nseal;
    qlm_footer_t **footers;     // indexed by block, mim_mem_id_count entries
} seq_recover_input;

// What it leaves (owned by the caller, arrays of mim_mem_id_count entries):
// the sealed candidates in ascending footer sequence, the blocks numbered
// last in that order. The drive context's open_cold_blk and open_wl_blk are
// set.
typedef struct seq_recover_output {
    qlm_footer_t **seal_candi;
    xt_u32 cur_seal;
    xt_u32 *last_recover_seqid_blks;
    xt_u32 last_recover_seqid_num;
    // By block: the number an open hot block kept from the saved table and
    // was raised from (0 for none); null when not wanted.
    xt_u32 *raised_from;
} seq_recover_output;

// 0, or ERROR_ASSERT after an assert (inconsistent footers, an interval
// without enough free numbers, a member without a row), ERROR_MALLOC.
qlmError qlm_assign_seqid_open(qlm_mul_drv *drive, const seq_recover_input *in, seq_recover_output *out);
