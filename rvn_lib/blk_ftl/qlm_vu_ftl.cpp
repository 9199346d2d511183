// Vendor debug commands on the block FTL's own state: super-block counts
// and space, GC triggers, stop switches and stages, the wear leveller's
// switches, the map-page flush and padding switches, the error handler's
// switches, the read prefetcher, the compression ratio of a range and the
// single-LBA metadata check. Most read or write one field; the thread that
// reads the field acts on it at its next check.
#include <cstring>

#include "blk_ftl_throttle.h"
#include "blk_ftl_wl.h"
#include "drive_service.h"
#include "gc.h"
#include "log.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "meta_data_verify.h"
#include "mpage.h"
#include "mpage_pool.h"
#include "qlm_space_acct.h"
#include "qlm_vu_cmds.h"
#include "vendor_blk.h"
#include "wear_level.h"

namespace {

// These are the numbers of Linux -EFAULT and -ENOMEM. The handlers return them through the same
// int as qlmError codes such as ERROR_UNKNOWN, so a caller has to expect both kinds.
constexpr int ERR_FAULT = -14;
constexpr int ERR_NOMEM = -12;
constexpr xt_u64 ALL_ONES = ~0ull;
// Upper bound for gcdelay, five seconds: 5000000 is still accepted, 5000001 is refused.
constexpr xt_u32 GC_DELAY_MAX_US = 5000000;

xt_u8 dev(const vu_call &c) { return c.d->rvn_devID; }
// Keeps the low 32 bits of an argument, so 0x100000001 arrives as 1. Commands that take an LBA
// read c.a directly instead.
xt_u32 u32(const vu_call &c, int i) { return (xt_u32)c.a[i]; }
// May be null; each caller below tests the pointer before it touches a GC field.
gc_t *gc_of(const vu_call &c) { return static_cast<gc_t *>(c.d->gc); }
int out32(vu_call &c, xt_u32 v) { return vu_out(c, &v, sizeof v); }

// Refuses whatever is not 0 or 1 and logs it; a negative number has become a large unsigned one by
// now and is refused too. The caller chooses the code to return, and the callers differ: wlstop
// returns 0 and puts the error in the result, diswlfifochk returns ERR_FAULT.
bool bad_type(vu_call &c, xt_u32 t)
{
    if (t <= 1) return false;
    vu_log(c, "!! Invalid vu cmd type:%d\n", (int)t);
    return true;
}

// The text form of the set/get pairs reads only the type; a set then sets 0.
int type_and_value(vu_call &c, xt_u32 *type, xt_u32 *value)
{
    // On a parse failure the two outputs stay as they were, so callers leave at once without using
    // them.
    if (int rc = vu_args(c)) return rc;
    *type = u32(c, 0);
    *value = c.script ? u32(c, 1) : 0;
    return 0;
}

}  // namespace

// One record of thresholds for the whole library: saving for one drive and
// restoring for another must not interleave.
struct all_threshold {
    xt_u32 gc_start_trigger, gc_stop_trigger, wl_max_th, wl_min_th;
    xt_u32 read_disturb_higher_bound, read_disturb_low_bound, capacitor_th, capacitor_interval;
};
// Eight 32-bit fields without padding: 8 * 4 = 32.
static_assert(sizeof(all_threshold) == 32);
// Starts as zeros, so a save has to come before the first restore; otherwise the restore writes
// zeros into the drive's triggers.
static all_threshold g_thresholds;

// Works in both directions despite its name: set_flag 0 copies the drive's values into
// g_thresholds, any other value writes the record back to the drive. The GC triggers are fields of
// the drive, the wear-levelling and capacitor values go through their own accessors.
int get_all_threshold(qlm_mul_drv *drive, xt_u32 set_flag)
{
    const xt_u8 d = drive->rvn_devID;
    if (set_flag == 0) {
        g_thresholds.gc_start_trigger = drive->gc_start_trigger;
        g_thresholds.gc_stop_trigger = drive->gc_stop_trigger;
        g_thresholds.wl_max_th = get_wl_max_threshold(d);
        g_thresholds.wl_min_th = get_wl_min_threshold(d);
        rvn_vu_get_capacitor_threshold(d, &g_thresholds.capacitor_th, &g_thresholds.capacitor_interval);
        return 0;
    }
    qlm_sync_set_32bit(&drive->gc_start_trigger, g_thresholds.gc_start_trigger);
    qlm_sync_set_32bit(&drive->gc_stop_trigger, g_thresholds.gc_stop_trigger);
    set_wl_max_threshold(d, g_thresholds.wl_max_th);
    set_wl_min_threshold(d, g_thresholds.wl_min_th);
    rvn_vu_set_capacitor_threshold(d, g_thresholds.capacitor_th, g_thresholds.capacitor_interval);
    return 0;
}

// VU(gc) expands to int qlm_blk_ftl_vu_gc(vu_call &c), so a text search for the full function name
// does not find its definition here.
#define VU(n) int qlm_blk_ftl_vu_##n(vu_call &c)

// ---- Super-block manager state ---------------------------------------------------

VU(getblkcnt)
{
    // Walks the super-block table once to count the open blocks, then derives the data blocks from
    // the totals. The answer is four words in the order data, free, open, reserve.
    mim_mem_id_t *t = c.d->gpmem_id;
    if (!t) return ERROR_UNKNOWN;
    const bool fast = c.d->fast_cycle_mode != 0;
    // Ids 0 and 1 are left out of the walk, hence the + 1: with num_block 100 it covers ids 2 to
    // 101, which is 100 blocks. In fast mode ids 2 to 56 give the 55 printed below.
    const xt_u32 last = fast ? 56 : c.d->num_block + 1;
    const xt_u32 n = mim_mem_id_count(c.d);
    xt_u32 open = 0;
    // The second condition keeps the index inside the table when it has fewer entries than the
    // block count suggests.
    for (xt_u32 b = 2; b <= last && b < n; b++) {
        const xt_u32 s = t->ps.param[b].state;
        vu_log(c, "memid %x, %x\n", b, s);
        // Open states are tested as a range, so the enum must keep them contiguous between these
        // two names; a new state placed between them is counted as open.
        if (s >= MIM_OPEN_HOT_MEM_ID && s <= MIM_OPEN_PFAIL_MEM_ID) open++;
    }
    // The counters sit unaligned in the packed table: read as bytes.
    xt_32 free_ids = 0, retired = 0;
    std::memcpy(&free_ids, &t->ps.total_free_mem_id, sizeof free_ids);
    std::memcpy(&retired, &t->non_psafe.total_retire_block, sizeof retired);
    // Retired blocks are still part of the free-id counter and are taken out here.
    const xt_u32 free_blk = (xt_u32)free_ids - (xt_u32)retired;
    const xt_u32 total = t->ps.total_user_mem_id;
    // Data blocks are what remains: with 1000 user ids, 300 free ids, 10 retired and 5 open, free
    // is 290 and data is 1000 - 290 - 5 = 705.
    const xt_u32 rec[4] = {total - free_blk - open, free_blk, open, 2};
    vu_log(c, "open: %d, free: %d, data: %d, reserve: %d, total %d %d\n", (int)open, (int)free_blk, (int)rec[0], 2,
           (int)total, (int)(fast ? 55 : c.d->num_block));
    return vu_out(c, rec, sizeof rec, false);
}

VU(getblkseqnumber)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 b = u32(c, 0);
    if (int rc = vu_check_block(c, b)) return rc;
    // Passing vu_check_block does not prove that the table has an entry for b, so the bound is
    // tested again. A sequence number of 0 can therefore also mean that there is no entry.
    const xt_u32 seq = c.d->gpmem_id && b < mim_mem_id_count(c.d) ? c.d->gpmem_id->ps.param[b].open_sequence_number : 0;
    vu_log(c, "block:%d, open sequence number:%d\n", (int)b, (int)seq);
    return out32(c, seq);
}

VU(getinvalidspace)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 b = u32(c, 0);
    if (!c.script) vu_log(c, "block received is: %d\n", (int)b);
    // All three tests have to pass before param_nps[b] is indexed below.
    if (b >= vu_get_max_block_num(dev(c)) || !c.d->gpmem_id || b >= mim_mem_id_count(c.d)) {
        vu_log(c, "invalid block:0x%x\n", b);
        return ERROR_UNKNOWN;
    }
    vu_log(c, "block:0x%x\n", b);
    mim_mem_id_t *t = c.d->gpmem_id;
    // The order of the answer is free space, total LBAs, invalid LBAs, valid LBAs.
    xt_u64 rec[4];
    // The invalid count is spread over per-CPU counters and has to be summed. The other two values
    // are read afterwards, so the three are not one snapshot.
    rec[2] = mim_percpu_sum(c.d, b, offsetof(mim_percpu_param, invalid_lba_per), sizeof(xt_u32));
    // The inner cast stops sign extension: a counter at -1 would go out as 0xFFFFFFFF, not as 64
    // one bits.
    rec[0] = (xt_u64)(xt_u32)qlm_atomic_read(&t->param_nps[b].avail_space);
    rec[1] = (xt_u64)(xt_u32)qlm_atomic_read(&t->param_nps[b].blk_total_lba);
    // Clamped because the invalid sum and the total are read at different moments: total 1000 with
    // invalid 1200 gives 0 instead of wrapping to a huge number.
    rec[3] = rec[1] > rec[2] ? rec[1] - rec[2] : 0;
    vu_log(c, "Super Block [%d]:\nfree space: %llu\ntotal lba: %llu\ninvalid lba: %llu\nvalid lba: %llu\n", (int)b,
           (unsigned long long)rec[0], (unsigned long long)rec[1], (unsigned long long)rec[2],
           (unsigned long long)rec[3]);
    return vu_out(c, rec, sizeof rec);
}

VU(getsbbthrd)
{
    const xt_u32 n = (c.d->gpmem_id ? c.d->gpmem_id->ps.total_user_mem_id : 0) - 480;
    vu_log(c, "super BB count threshold is: %d\n", (int)n);
    return vu_out(c, &n, sizeof n, false);
}

VU(getblkrhc)
{
    // The block number is validated, but the answer is the constant 0; no stored count is read.
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    vu_log(c, "super block:%d, recent hot count:%d \n", (int)u32(c, 0), 0);
    return out32(c, 0);
}

VU(setblkrhc)
{
    // Only validates the block number and logs; no state changes, which matches getblkrhc
    // answering 0.
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    vu_log(c, "set recent hot count, block:%d, recent hot cnt\n", (int)u32(c, 0));
    vu_log(c, "recent hot count of block:%d has been set to be:%d\n", (int)u32(c, 0), 0);
    return 0;
}

// cnt[0] tells whether multi-stream mode is on, and cnt[k + 1] is the number of ids for stream
// kind k, whose list is ids[k].
struct stream_info {
    xt_u32 cnt[8];
    xt_u32 ids[7][64];
};
// 8 counters and 7 * 64 ids are 456 words of 4 bytes, 1824 in all.
static_assert(sizeof(stream_info) == 1824);

VU(lsstream)
{
    // Freed at the single exit below, so a failing vu_out does not leak it. Do not add an early
    // return after this point.
    auto *r = static_cast<stream_info *>(qlm_malloc(sizeof(stream_info)));
    if (!r) return ERR_NOMEM;
    std::memset(r, 0, sizeof *r);
    const bool multi = rvn_multi_stream_mode(dev(c)) != 0;
    vu_log(c, multi ? "MULTI_STREAM_MODE: Mulit stream  mode\n" : "MULTI_STREAM_MODE: SINGLE stream mode\n");
    static const char *const lines[7] = {"hot stream id:      %d\n", "cold stream id:     %d\n",
                                         "WL stream id:       %d\n", "hot map stream id:  %d\n",
                                         "GC map stream id:   %d\n", "WL map stream id:   %d\n",
                                         "SYS stream id:      %d\n"};
    r->cnt[0] = multi ? 1 : 0;
    r->cnt[1] = multi ? 4 : 1;
    // The count for k = 0 depends on the mode and was set just above, so the loop fills in counts
    // only from k = 1 on.
    for (int k = 0; k < 7; k++) {
        vu_log(c, lines[k], k);
        if (k) r->cnt[k + 1] = 1;
        r->ids[k][0] = (xt_u32)k;
    }
    int rc = 0;
    vu_result(c, 0);
    if (c.script) {
        vu_log(c, "call from VU script\n");
        rc = vu_out(c, r, sizeof *r, false);
    }
    qlm_free(r);
    return rc;
}

// ---- Garbage collection -------------------------------------------------------------

VU(gc)
{
    // Mode 0 disables, 1 enables and 2 queries through key_bg_tasks_enabled. Any other mode is
    // logged, changes nothing and still returns 0.
    if (int rc = vu_args(c)) return rc;
    const xt_u32 mode = u32(c, 0);
    vu_log(c, "mode for gc:%d\n", (int)mode);
    if (mode == 1) {
        qlm_atomic_set(&c.d->key_bg_tasks_enabled, 1);
        vu_log(c, "enable gc task\n");
    } else if (mode == 0) {
        qlm_atomic_set(&c.d->key_bg_tasks_enabled, 0);
        vu_log(c, "disable gc task\n");
    } else if (mode == 2) {
        const xt_u32 on = (xt_u32)qlm_atomic_read(&c.d->key_bg_tasks_enabled);
        vu_log(c, "query gc task, is enabled:%d \n", (int)on);
        return out32(c, on);
    }
    return 0;
}

VU(getgcthd)
{
    // The triggers are fetched one after the other, so a setgcthd running in between can show up
    // in one value and not in the other.
    const xt_u32 rec[2] = {qlm_sync_fetch(&c.d->gc_start_trigger), qlm_sync_fetch(&c.d->gc_stop_trigger)};
    vu_log(c, "gc threshold: start trigger: %d, stop trigger: %d,\n", (int)rec[0], (int)rec[1]);
    return vu_out(c, rec, sizeof rec, false);
}

VU(setgcthd)
{
    // The first argument picks the trigger, 0 for start and anything else for stop; the second is
    // the new value, which is stored without a range check.
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data to user failed\n");
        return rc;
    }
    const xt_u32 v = u32(c, 1);
    if (u32(c, 0) == 0) {
        qlm_sync_set_32bit(&c.d->gc_start_trigger, v);   // read whole by GC and the throttle
        vu_log(c, "gc_start_trigger has been set to be:%d\n", (int)v);
    } else {
        qlm_sync_set_32bit(&c.d->gc_stop_trigger, v);
        // The previous-value field gets the same number, so both stop fields agree after this
        // command.
        qlm_sync_set_32bit(&c.d->gc_stop_trigger_prev, v);
        vu_log(c, "gc_stop_trigger has been set to be:%d\n", (int)v);
    }
    return 0;
}

VU(gcstopflag)
{
    // Arguments are read here and not through vu_args because their number depends on the first:
    // sub-op 0 needs a flag as well, sub-op 1 stands alone.
    xt_u32 op = 0, flag = 0;
    if (!c.script) {
        unsigned a = 0, b = 0;
        const char *pos = qlm_sscanf(reinterpret_cast<const char *>(c.p->cmdline_buf), "%d", &a);
        // The text "1" is complete by itself and leaves the flag at 0, while "0" without a second
        // number is refused.
        if (!pos || (a == 0 && !qlm_sscanf(pos, "%d", &b))) {
            vu_log(c, "!! Invalid argument!\n");
            return ERR_FAULT;
        }
        op = a;
        flag = b;
    } else {
        xt_u32 in[2] = {};
        // The second word is fetched only when the first, already copied, is 0. A query may thus
        // pass a four-byte buffer without being read past its end.
        if (qlm_copy_from_user(&in[0], reinterpret_cast<const void *>(c.p->databuf_in_addr), 4) != 0 ||
            (in[0] == 0 && qlm_copy_from_user(&in[1], reinterpret_cast<const xt_u8 *>(c.p->databuf_in_addr) + 4, 4) != 0)) {
            vu_log(c, "copy data from user failed\n");
            return ERROR_UNKNOWN;
        }
        op = in[0];
        flag = in[1];
    }
    if (op > 1 || flag > 1) {
        vu_log(c, "!! Invalid argument! sub_op: %x, stop_flag: %x\n", op, flag);
        return ERR_FAULT;
    }
    gc_t *gc = gc_of(c);
    if (op == 0) {
        vu_log(c, "gc stop flag subop: %d, flag to set %d \n", (int)op, (int)flag);
        // Without a GC object a set is accepted and has no effect; the query below then answers 0.
        if (gc) gc_hold(gc, flag);
        return 0;
    }
    const xt_u32 cur = gc ? gc_held(gc) : 0;
    vu_log(c, "gc stop flag subop: %d, current gc stop flag is %d\n", (int)op, (int)cur);
    return out32(c, cur);
}

VU(gcdone)
{
    gc_t *gc = gc_of(c);
    // A missing GC object counts as both threads still initializing, which ends in done = 1.
    const xt_u32 rd = gc ? gc->rd_thrd_state : (xt_u32)GC_0_INIT, wr = gc ? gc->wr_thrd_state : (xt_u32)GC_0_INIT;
    xt_u32 done = 0;
    if (rd == GC_1_IDLE && wr == GC_1_IDLE) {
        done = 1;
    } else if (rd == GC_0_INIT || wr == GC_0_INIT) {
        vu_log(c, "GC R/W thread is initializing, stage: GC_0_INIT\n");
        done = 1;
    } else {
        // From here neither thread is initializing and at least one is not idle. A stage that is
        // not named below counts as stopped and sets done on its own: a read thread in
        // GC_2_SELECT_MEM_ID_ALGORITHM with a stopped write thread still answers 1.
        if (rd == GC_2_SELECT_MEM_ID_ALGORITHM)
            vu_log(c, "GC is ongoing, read thread stage: GC_2_SELECT_MEM_ID_ALGORITHM\n");
        else if (rd == GC_5_GATHER_COLD_DATA)
            vu_log(c, "GC is ongoing,read thread stage: GC_5_GATHER_COLD_DATA\n");
        else if (rd == GC_1_IDLE)
            vu_log(c, "GC read thread stage: GC_1_IDLE\n");
        else {
            vu_log(c, "GC read thread is stopped\n");
            done = 1;
        }
        if (wr == GC_1_IDLE) vu_log(c, "GC write thread stage is: GC_1_IDLE\n");
        else if (wr == GC_6_MOVE_DATA) vu_log(c, "GC is ongoing, write thread stage: GC_6_MOVE_DATA\n");
        else {
            vu_log(c, "GC write thread is stopped\n");
            done = 1;
        }
    }
    // In the text form the answer appears only in the log.
    if (c.script) vu_result(c, done);
    return 0;
}

VU(gcblock)
{
    gc_t *gc = gc_of(c);
    // A candidate of 0 is also what a drive without a GC object reports.
    const xt_u32 rec[2] = {gc ? gc->current_candidate : 0, vu_get_act_block(dev(c), 1)};
    vu_log(c, "gc candidate blk: %d, gc target blk: %d\n", (int)rec[0], (int)rec[1]);
    return vu_out(c, rec, sizeof rec);
}

VU(getidlegcinfo)
{
    gc_t *gc = gc_of(c);
    const blk_ftl_throttle_s *t = c.d->g_blk_ftl_throttle;
    // The trigger time is four throttle sleeps, cut down to whole milliseconds: sleep_us 2500
    // gives 10000 / 1000 = 10, and sleep_us 100 gives 0.
    const xt_u32 rec[2] = {gc ? __atomic_load_n(&gc->idle_gc_threshold, __ATOMIC_RELAXED) : 0, t ? (xt_u32)(4u * t->sleep_us) / 1000u : 0};
    vu_log(c, "idle gc threshold: %d\n", (int)rec[0]);
    vu_log(c, "idle gc trigger time: %d ms\n", (int)rec[1]);
    return vu_out(c, rec, sizeof rec, false);
}

// 0 answers the triggered flag, 1 clears it.
static int get_clear_trigger(vu_call &c, qlm_atomic_t *flag, const char *what)
{
    // Shared body of getclrgctrig and getclrwltrig. A null flag reads as not triggered, and
    // clearing it is a successful no-op.
    if (int rc = vu_args(c)) return rc;
    const xt_u32 t = u32(c, 0);
    if (bad_type(c, t)) {
        // The script sees the error as an unsigned 32-bit number: -14 becomes 0xFFFFFFF2.
        if (c.script) vu_result(c, (xt_u32)ERR_FAULT);
        return ERR_FAULT;
    }
    if (t == 1) {
        if (flag) qlm_atomic_set(flag, 0);
        vu_log(c, "%s triggered flag was cleared! \n", what);
        if (c.script) vu_result(c, 0);
        return 0;
    }
    // Reading leaves the flag set, so a test has to send type 1 before it can detect the next
    // trigger.
    const xt_u32 v = flag ? (xt_u32)qlm_atomic_read(flag) : 0;
    vu_log(c, v ? "%s was triggerd! \n" : "%s was not triggerd! \n", what);
    if (c.script) vu_result(c, v);
    return 0;
}

VU(getclrgctrig)
{
    gc_t *gc = gc_of(c);
    return get_clear_trigger(c, gc ? &gc->vu_is_gc_triggered : nullptr, "gc");
}

// This flag is part of the drive record, so unlike the GC flag its pointer is never null.
VU(getclrwltrig) { return get_clear_trigger(c, &c.d->vu_dbg.vu_is_wl_triggered, "wl"); }

VU(gcdelay)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data to user failed\n");
        return rc;
    }
    const xt_u32 type = u32(c, 0), us = u32(c, 1);
    // Logged before either argument is checked, so an unsupported type also appears here as
    // "clen".
    vu_log(c, "gc %s delay, time is : %d us\n", type == 0 ? "mlog" : "clen", (int)us);
    if (us > GC_DELAY_MAX_US) {
        vu_log(c, "delay too long\n");
        return ERROR_UNKNOWN;
    }
    // The limit has been tested by now, so an unsupported type fails without any delay having
    // changed.
    if (type == 0) c.d->vu_mlog_udelay = us;
    else if (type == 1) c.d->vu_clen_udelay = us;
    else return ERROR_UNKNOWN;
    return 0;
}

VU(chgcapset)
{
    if (int rc = vu_args(c)) return rc;
    // A first argument of 0 leaves the field alone; the command then only logs its arguments and
    // reports success.
    if (u32(c, 0) != 0) c.d->vu_dbg.vu_force_mlog_lba_valid = u32(c, 1);
    vu_log(c, "vu chg cap set: gc lba valid: %d %d\n", (int)u32(c, 0), (int)u32(c, 1));
    if (c.script) vu_result(c, 0);
    return 0;
}

// ---- Wear levelling ---------------------------------------------------------------------

VU(wldone)
{
    // The preset 1 is the answer for stages that are not running: initial, idle and any stage the
    // switch does not name. 0 stands for block selection and the hot-data stage, 2 for erasing, 3
    // for moving data and 4 for WL_NONE.
    xt_u32 r = 1;
    switch (get_blk_ftl_wl_stage(c.d)) {
    case WL_0_INIT: vu_log(c, "WL is not triggered, stage: WL_0_INIT\n"); break;
    case WL_1_IDLE: break;
    case WL_2_SELECT_MEM_ID_ALGORITHM:
        vu_log(c, "WL is ongoing, stage: WL_2_SELECT_MEM_ID_ALGORITHM\n");
        r = 0;
        break;
    case WL_3_GC_HOT_DATA:
        vu_log(c, "WL is in stop state\n");
        r = 0;
        break;
    case WL_4_GC_PREPARE_PEH_PEL:
        vu_log(c, "WL is erasing peh, stage: WL_4_GC_PREPARE_PEH_PEL\n");
        r = 2;
        break;
    case WL_5_GC_COLD_DATA:
        vu_log(c, "WL start to move data, stage: WL_5_GC_COLD_DATA\n");
        r = 3;
        break;
    case WL_NONE: r = 4; break;
    default: vu_log(c, "WL thread is stopped\n"); break;
    }
    if (c.script) vu_result(c, r);
    return 0;
}

VU(wlstop)
{
    xt_u32 type = 0, value = 0;
    if (int rc = type_and_value(c, &type, &value)) return rc;
    // A bad type fails only through the script's result; the call itself returns 0.
    if (bad_type(c, type)) {
        if (c.script) vu_result(c, (xt_u32)ERR_FAULT);
        return 0;
    }
    // The wear leveller's thread reads the hold and marks it stopped.
    volatile xt_u32 *f = &c.d->vu_dbg.vu_wl_stop_here;
    if (type == 0) {
        qlm_sync_set_32bit(f, value);
        vu_log(c, "wl stop flag was set into %d! \n", (int)value);
        if (c.script) vu_result(c, 0);
        return 0;
    }
    // The hold reads 0 when disabled, 1 when requested and 2 once the thread has stopped. A test
    // that needs wear levelling at rest must poll for 2, as 1 only says that the stop was asked
    // for.
    const xt_u32 cur = qlm_sync_fetch(f);
    if (c.script && vu_out(c, &cur, sizeof cur) == ERROR_UNKNOWN) {
        vu_result(c, ERROR_UNKNOWN);
        return 0;
    }
    if (cur == 0) vu_log(c, "wl stop is disabled! \n");
    else if (cur == 1) vu_log(c, "wl stop is enabled! \n");
    else if (cur == 2) vu_log(c, "wl has been stopped! \n");
    else vu_log(c, "error status %d \n", (int)cur);
    // Sets a result only if vu_out has not already set one, so its value is not overwritten.
    if (c.script && !c.result_set) vu_result(c, 0);
    return 0;
}

VU(wldonecntop)
{
    // Same protocol as wlstop, applied to the counter of finished blocks: type 0 stores a value,
    // type 1 reads it. The text form can thus only reset the counter to 0.
    xt_u32 type = 0, value = 0;
    if (int rc = type_and_value(c, &type, &value)) return rc;
    if (bad_type(c, type)) {
        if (c.script) vu_result(c, (xt_u32)ERR_FAULT);
        return 0;
    }
    if (type == 0) {
        qlm_sync_set_32bit(&c.d->vu_dbg.vu_tot_wl_done_cnt, value);
        if (c.script) vu_result(c, 0);
        return 0;
    }
    const xt_u32 cur = qlm_sync_fetch(&c.d->vu_dbg.vu_tot_wl_done_cnt);
    if (c.script && vu_out(c, &cur, sizeof cur) == ERROR_UNKNOWN) {
        vu_result(c, ERROR_UNKNOWN);
        return 0;
    }
    vu_log(c, "Current WL done blk count is %d! \n", (int)cur);
    if (c.script && !c.result_set) vu_result(c, 0);
    return 0;
}

VU(wlseqck)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 mode = u32(c, 0);
    vu_log(c, "wl seq check: %d\n", (int)mode);
    if (mode == 1 || mode == 0) {
        // The sense is inverted: the stored 1 disables the sequence check and 0 enables it, and
        // mode 2 returns that raw value.
        qlm_sync_set_32bit(&c.d->vu_dbg.vu_lower_cold_seq_thrd, mode);
        vu_log(c, mode ? "WL disable seq check\n" : "WL enable seq check\n");
    } else if (mode == 2) {
        const xt_u32 cur = qlm_sync_fetch(&c.d->vu_dbg.vu_lower_cold_seq_thrd);
        vu_log(c, "WL seq check status %x\n", cur);
        return out32(c, cur);
    } else {
        vu_log(c, "error input\n");
    }
    return 0;
}

VU(diswlfifochk)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 t = u32(c, 0);
    if (bad_type(c, t)) return ERR_FAULT;
    // Here too 1 means that the check is off.
    qlm_atomic_set(&c.d->vu_dbg.vu_disable_wl_fifosize_check, (int)t);
    vu_log(c, t ? "wl fifo size check is disabled! \n" : "wl fifo size check is enabled! \n");
    return 0;
}

VU(getwlpehl)
{
    // The helper's return code is dropped, so the zeros are what gets reported if it leaves the
    // outputs unwritten.
    xt_u64 hot = 0, cold = 0;
    (void)wl_vu_get_peh_and_pel(c.d, &hot, &cold);
    const xt_u32 peh = (xt_u32)hot, pel = (xt_u32)cold;
    vu_log(c, "wl peh blk:%d, pel blk %d\n", (int)peh, (int)pel);
    // Hot block in the upper half, cold block in the lower: 5 and 9 give 0x500000009.
    const xt_u64 v = ((xt_u64)peh << 32) | pel;
    return vu_out(c, &v, sizeof v);
}

// ---- Map pages, error handling, prefetch and checks ------------------------------------

VU(mpflushstopflag)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data from user failed\n");
        return rc;
    }
    const xt_u32 f = u32(c, 0);
    if (f > 1) {
        vu_log(c, "!! Invalid argument! stop_flag: %x (can only be 0 or 1)\n", f);
        return ERR_FAULT;
    }
    vu_log(c, "mpage flush stop flag to set %d \n", (int)f);
    c.d->vu_mpage_flush_stop_here = f;
    return 0;
}

VU(setmpagegcpad)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 t = u32(c, 0);
    if (bad_type(c, t)) return ERR_FAULT;
    // Without a map-page manager there is nowhere to store the switch, yet the command logs and
    // returns as usual.
    if (c.d->mpage_mgr) qlm_atomic_set(&c.d->mpage_mgr->vu_gc_padding, (int)t);
    vu_log(c, t ? "speed up mpage gc padding!\n" : "not speed up mpage gc padding!\n");
    return 0;
}

VU(setdcepending)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data to user failed\n");
        return rc;
    }
    vu_log(c, "pending time is : %d ms\n", (int)u32(c, 0));
    c.d->vu_dce_pending_ms = u32(c, 0);
    return 0;
}

VU(getmpageflushthrottle)
{
    const xt_u32 v = c.d->mpage_mgr ? c.d->mpage_mgr->mpage_stop_throt : 0;
    vu_log(c, "mpage flush throttle: %d\n", (int)v);
    return out32(c, v);
}

// 0 can mean an empty pool or no pool at all.
VU(getextendresource) { return out32(c, c.d->mpage_pool ? get_free_mpage_num(c.d->mpage_pool) : 0); }

// The throttle's tick sets the mark whole while the command reads it.
VU(getextendresourceflag) { return out32(c, __atomic_load_n(&c.d->flex_oos, __ATOMIC_RELAXED)); }

VU(getmapmode)
{
    // getlbainfo refuses a drive for which this answer is 1.
    rvn_log(dev(c), BLK_COH, PL_ACT, "%s %d\n", "qlm_blk_ftl_vu_getmapmode", (int)c.d->fmap_size);
    return out32(c, c.d->fmap_size);
}

VU(mpagedebugprint)
{
    mem_id_mgm_print(c.d);
    if (c.d->mpage_mgr) mpage_debug_print(c.d, 0xD92015CA);
    return 0;
}

// Common body for the error handler's switches: 1 stores and logs the "on" text, 0 the "off" text,
// and other values are refused before the flag is touched.
static int two_state(vu_call &c, qlm_atomic_t *f, const char *on, const char *off)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 t = u32(c, 0);
    if (bad_type(c, t)) return ERR_FAULT;
    qlm_atomic_set(f, (int)t);
    vu_log(c, "%s", t ? on : off);
    return 0;
}

VU(stopehwrite) { return two_state(c, &c.d->vu_dbg.vu_stop_eh_write, "stop eh write!\n", "allow eh write!\n"); }

VU(stopmigration)
{
    // On success the argument itself is returned, so stopping migration returns 1 and allowing it
    // returns 0; the 1 is not an error code.
    const int rc = two_state(c, &c.d->vu_dbg.vu_stop_migration, "stop migration!\n", "allow migration!\n");
    return rc ? rc : (int)u32(c, 0);
}

VU(ehdone)
{
    // No error handling or read-disturb handling runs in the block FTL: both
    // are finished.
    const xt_u32 v = 1;
    vu_log(c, "EH status: %x\n", v);
    vu_result(c, v);
    return 0;
}

// Stores the low 16 bits of the first argument in the given flag, unless prefetch is disabled, in
// which case the flag keeps its value.
static int prefetch_flag(vu_call &c, xt_u16 *flag)
{
    if (int rc = vu_args(c)) return rc;
    if (c.d->prefetch_control.disable_prefetch) {
        vu_log(c, "!! prefetch is disabled!\n");
        return ERR_FAULT;
    }
    *flag = (xt_u16)c.a[0];
    return 0;
}

VU(setreadprefetch) { return prefetch_flag(c, &c.d->prefetch_control.set_flag); }
VU(triggerreadprefetch) { return prefetch_flag(c, &c.d->prefetch_control.trig_flag); }

VU(getprefetchbuffer)
{
    if (c.d->prefetch_control.disable_prefetch) {
        vu_log(c, "!! prefetch is disabled!\n");
        return ERR_FAULT;
    }
    if (!c.script) return 0;
    vu_log(c, "get prefetch buffer triggered\n");
    // The block FTL keeps no list of prefetch threads: the list is empty, and
    // nothing is written to the caller's area.
    vu_log(c, "get a empty thread list\n");
    vu_log(c, "finish buffer copy\n");
    return 0;
}

VU(getcmpratio)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data from user failed\n");
        return rc;
    }
    const xt_u64 lba = c.a[0], len = c.a[1];
    if (len == 0) {
        vu_log(c, "!! Invalid argument! len is 0\n");
        return ERROR_UNKNOWN;
    }
    vu_log(c, "vu get comp ratio: lba is %llx, len is %u\n", (unsigned long long)lba, (unsigned)len);
    xt_u64 bytes = 0;
    // The range is walked only inside the namespace (the walk is as long as
    // the caller asks).
    const xt_u64 cap = c.d->qlm_bd0 && c.d->qlm_bd0->qlm_bd_lba_cnt ? c.d->qlm_bd0->qlm_bd_lba_cnt
                                                                    : (c.d->user_lba_cnt ? c.d->user_lba_cnt
                                                                                         : c.d->gmap.lba_per_drive) * 8;
    // The preset error is what a range outside the namespace returns, as the walk is then skipped.
    qlmError st = ERROR_UNKNOWN;
    // Testing lba first keeps cap - lba from wrapping, and no sum lba + len is formed that could
    // overflow. With cap 1000 and lba 990, a length of 10 passes and 11 does not.
    if (lba <= cap && len <= cap - lba) {
        // Held only around the walk; the checks before it and the copy to the caller run without
        // the mutex.
        linux_mutex_lock(&c.d->ext_physical_lock);
        st = ext_physical(c.d, lba, len, &bytes);
        linux_mutex_unlock(&c.d->ext_physical_lock);
    }
    if (st != NO_ERROR) {
        rvn_log(dev(c), BLK_SYS, PL_ERR, "%s: inputed error, lba is %llx, len is %d\n ", "qlm_blk_ftl_vu_getcmpratio",
                (unsigned long long)lba, (int)len);
        return st;
    }
    // A length of 8 held in 2048 bytes gives 409600 / 2048 = 200, and in 4096 bytes 100. No stored
    // bytes at all answer 1, which also avoids a division by zero.
    const xt_u32 ratio = bytes ? (xt_u32)(len * 51200 / bytes) : 1;
    vu_log(c, "vu get comp ratio: %u, cmp_len %llu\n", ratio, (unsigned long long)bytes);
    return out32(c, ratio);
}

VU(lbacheck)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 lba = c.a[0];
    // The map context is tested first because the range check is only made on a drive that has
    // one.
    if (!c.d->l2pmap_ctx || l2p_map_general_check(c.d, lba) != NO_ERROR) {
        vu_log(c, "!! Invalid argument! lba 0x%llx\n", (unsigned long long)lba);
        return ERROR_UNKNOWN;
    }
    const int rc = mdata_vfy_scan_single_lba(c.d, lba);
    // Widened through a signed type, so a negative code keeps its sign in the 64-bit result.
    if (c.script) vu_result(c, (xt_u64)(xt_64)rc);
    return rc;
}
