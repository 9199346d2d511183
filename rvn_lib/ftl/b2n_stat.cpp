// Buffer-to-NAND statistics ring of stream 0; see b2n_stat.h.
#include "b2n_stat.h"

#include "b2n_manager.h"
#include "block.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "support_dump.h"

namespace {

// Keeps a fixed-size history of programs and matches later completions to it by hardware address.
// b2n_stat_record claims the next slot and fills it; the completion and withdraw calls find that
// slot again through find_entry and update it. A posted length of zero marks a slot as unused, so
// searches and the lost-entry checks pass over it. Posting and completing threads share the ring
// without a lock, through atomics alone. print_b2n_stat reads the same fields for the dump.
bool used(const b2n_stat_ring &r, xt_u32 i) { return qlm_atomic_read(&r.b2n_data_len[i]) != 0; }

// The newest entry posted for hw_pba, -1 when the ring holds none: a
// completion belongs to a recent program, so the search runs backwards from
// the entry written last.
int find_entry(b2n_stat_ring &r, xt_u64 hw_pba)
{
    const xt_u32 next = (xt_u32)__atomic_load_n(&r.index, __ATOMIC_ACQUIRE);
    for (xt_u32 k = 1; k <= B2N_STAT_ENTRIES; k++) {
        // Adding B2N_STAT_ENTRIES first keeps the unsigned subtraction from wrapping: with next 0
        // and k 1 this gives slot 299, and k 300 ends on next itself, the oldest slot.
        const xt_u32 i = (next + B2N_STAT_ENTRIES - k) % B2N_STAT_ENTRIES;
        if (used(r, i) && (xt_u64)qlm_atomic64_read(&r.hw_pba[i]) == hw_pba) return (int)i;
    }
    return -1;
}

xt_u32 dev_of(const block_ctrl *bcp) { return bcp->ccp ? bcp->ccp->rvn_devID : RVN_NO_DRIVE; }

}  // namespace

void b2n_stat_record(block_ctrl *bcp, xt_u64 hw_pba, xt_u64 sw_pba, xt_u32 units)
{
    if (!bcp) return;
    b2n_stat_ring &r = bcp->b2n_stat;
    // The buffer-to-NAND thread posts stream 0; the power-fail padding run
    // only before it starts. The claim keeps the index in range regardless.
    xt_32 i = __atomic_load_n(&r.index, __ATOMIC_ACQUIRE);
    // A failed exchange reloads i with the current index, so the loop retries with a fresh value.
    // Slot 299 is followed by 0.
    while (!__atomic_compare_exchange_n(&r.index, &i, (i + 1) % B2N_STAT_ENTRIES, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {}
    // The old entry is judged before it is overwritten, the last moment at which a missing
    // completion can be noticed. Unused and withdrawn slots count as neither kind of loss.
    if (used(r, (xt_u32)i)) {
        if (qlm_atomic_read(&r.b2n_data_len[i]) != qlm_atomic_read(&r.data_len[i]))
            qlm_atomic_inc(&r.cnt[B2N_STAT_LEN_LOST]);
        if (qlm_atomic_read(&r.b2n_cmpl[i]) == 0) qlm_atomic_inc(&r.cnt[B2N_STAT_CMPL_LOST]);
    }
    qlm_atomic64_set(&r.hw_pba[i], (xt_64)hw_pba);
    qlm_atomic64_set(&r.sw_pba[i], (xt_64)sw_pba);
    qlm_atomic_set(&r.data_len[i], 0);
    qlm_atomic_set(&r.b2n_cmpl[i], 0);
    qlm_atomic_set(&r.b2n_data_len[i], (xt_32)(units * B2N_UNIT_BYTES));
}

void b2n_stat_withdraw(block_ctrl *bcp, xt_u64 hw_pba)
{
    if (!bcp) return;
    b2n_stat_ring &r = bcp->b2n_stat;
    const int i = find_entry(r, hw_pba);
    // Zeroing the length is enough: find_entry skips the slot from now on, and b2n_stat_record
    // won't count it as lost when it comes round again.
    if (i >= 0) qlm_atomic_set(&r.b2n_data_len[i], 0);
}

void b2n_stat_cmpl(block_ctrl *bcp, xt_u64 hw_pba, xt_u32 spare)
{
    if (!bcp) return;
    b2n_stat_ring &r = bcp->b2n_stat;
    const int i = find_entry(r, hw_pba);
    if (i >= 0) {
        qlm_atomic_add((xt_32)spare, &r.data_len[i]);
        qlm_atomic_inc(&r.b2n_cmpl[i]);
    }
    // Counted even when no entry matched, so the total stays right for programs whose slot was
    // already reused.
    qlm_atomic_inc(&r.cnt[B2N_STAT_CMPL]);
}

void b2n_stat_cmpl_done(block_ctrl *bcp, xt_u64 hw_pba)
{
    if (!bcp) return;
    b2n_stat_ring &r = bcp->b2n_stat;
    const int i = find_entry(r, hw_pba);
    if (i >= 0) qlm_atomic_inc(&r.b2n_cmpl[i]);
    qlm_atomic_inc(&r.cnt[B2N_STAT_CMPL_DONE]);
}

void b2n_stat_released(block_ctrl *bcp)
{
    if (bcp) qlm_atomic_inc(&bcp->b2n_stat.cnt[B2N_STAT_RELEASED]);
}

void print_b2n_stat(block_ctrl *bcp)
{
    if (!bcp) return;
    const xt_u32 dev = dev_of(bcp);
    if (bcp->ccp && bcp->ccp->b2n_mgr) print_act_blk(bcp->ccp->b2n_mgr);
    if (qlm_initlog(QLM_LOG_BLOCK) != 0) rvn_log(dev, RVN_BLK, PL_WNT, "Can't open block log\n");
    const int L = QLM_LOG_BLOCK;
    b2n_stat_ring &r = bcp->b2n_stat;
    auto cnt = [&](int k) { return qlm_atomic_read(&r.cnt[k]); };
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT,
                 "hw_pba   sw_pba   b2n_size   recv_size    finished b2n_cmpl. cnt[%d %d %d %d %d]\n", cnt(0), cnt(1),
                 cnt(2), cnt(3), cnt(4));
    for (xt_u32 i = 0; i < B2N_STAT_ENTRIES; i++) {
        // Both lengths are read once, so the finished flag agrees with the numbers printed beside
        // it. A withdrawn entry that had no completion shows 0, 0 and finished 1.
        const xt_32 posted = qlm_atomic_read(&r.b2n_data_len[i]);
        const xt_32 got = qlm_atomic_read(&r.data_len[i]);
        rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "%llxh,%llx, %d, %d, %d, %d\n",
                     (unsigned long long)qlm_atomic64_read(&r.hw_pba[i]),
                     (unsigned long long)qlm_atomic64_read(&r.sw_pba[i]), posted, got, posted == got ? 1 : 0,
                     qlm_atomic_read(&r.b2n_cmpl[i]));
        // Lets the console and the log files keep up.
        qlm_udelay(2);
    }
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "------------------------------------------------------------------\n");
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT,
                 " ----------End of B2nStat log, total size %d  invisible data lost %d b2n lost %d.\n",
                 B2N_STAT_ENTRIES, cnt(B2N_STAT_LEN_LOST), cnt(B2N_STAT_CMPL_LOST));
    (void)qlm_flushlog(L);
    (void)qlm_closelog(L);
}
