// Buffer-to-NAND statistics of stream 0: a ring of the last programs posted
// for the host stream, with what their completions reported, kept in the
// block manager for support dumps. Submission and completion fill it from
// different threads; every field is atomic and an entry may be read while
// it is being rewritten (it is a diagnostic, not state).
#pragma once

#include "osal.h"
#include "qlm_types.h"

struct block_ctrl;

#define B2N_STAT_ENTRIES 300
#define B2N_STAT_CNTS 10

// Counters of the ring (`cnt`).
enum b2n_stat_cnt {
    B2N_STAT_CMPL = 0,       // completions of stream-0 programs
    B2N_STAT_CMPL_DONE = 1,  // of those, the ones whose program left the slot's outstanding count
    B2N_STAT_RELEASED = 2,   // command slots handed back
    B2N_STAT_LEN_LOST = 5,   // overwritten entries whose posted and completed lengths differ
    B2N_STAT_CMPL_LOST = 6,  // overwritten entries whose completion never arrived
};

struct b2n_stat_ring {
    qlm_atomic64_t hw_pba[B2N_STAT_ENTRIES];
    qlm_atomic64_t sw_pba[B2N_STAT_ENTRIES];
    qlm_atomic_t b2n_data_len[B2N_STAT_ENTRIES];  // bytes posted (units x 4,120)
    qlm_atomic_t data_len[B2N_STAT_ENTRIES];      // spare bytes the completions reported
    qlm_atomic_t b2n_cmpl[B2N_STAT_ENTRIES];      // completion steps seen (2 once completed)
    qlm_atomic_t cnt[B2N_STAT_CNTS];
    xt_32 index;                                  // next entry to write
};

// A stream-0 program of `units` 4 KiB units at software address sw_pba,
// posted with the 40-bit hardware address hw_pba.
void b2n_stat_record(struct block_ctrl *bcp, xt_u64 hw_pba, xt_u64 sw_pba, xt_u32 units);
// The stream-0 program at hw_pba was never taken by the card: its newest
// entry no longer waits for a completion.
void b2n_stat_withdraw(struct block_ctrl *bcp, xt_u64 hw_pba);
// The completion of the stream-0 program at hw_pba reported `spare` bytes.
void b2n_stat_cmpl(struct block_ctrl *bcp, xt_u64 hw_pba, xt_u32 spare);
// The program at hw_pba no longer counts as outstanding on its slot.
void b2n_stat_cmpl_done(struct block_ctrl *bcp, xt_u64 hw_pba);
// A stream-0 program's command slot was handed back.
void b2n_stat_released(struct block_ctrl *bcp);

// Dumps the ring into host log 1 (and the console), after the active-block
// list.
void print_b2n_stat(struct block_ctrl *bcp);
