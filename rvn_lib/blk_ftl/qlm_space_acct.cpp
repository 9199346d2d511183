// Space accounting for the host tools and the heartbeat.
//
// The partition walks and extent walks are as long as the caller asks: they
// run under mutexes (never a spin lock) and yield the processor as they go,
// and every range is checked against the namespace before it is walked.
// Changing a partition account needs CAP_SYS_ADMIN; the queries do not.
#include "qlm_space_acct.h"

#include <cstdio>
#include <cstring>

#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "log.h"
#include "mem_id_mgr.h"

namespace {

// Linux's number for the capability. The two error constants after it are the negated EFAULT and
// EACCES that the ioctl handlers return.
constexpr int CAP_SYS_ADMIN = 21;
constexpr int ERR_FAULT = -14;
constexpr int ERR_ACCES = -13;
// Counted in lookups by the map walks, and in sectors by the extent ioctl.
constexpr xt_u64 YIELD_EVERY = 500000;
// Microseconds. The heartbeat returns while the elapsed time is at or below this, so two reports
// are at least 60,000,000 us (one minute) apart.
constexpr xt_u64 HB_PERIOD_US = 59999999;
constexpr xt_u32 LOG_GAP_MS = 9999;
// Stored in a partition's cap to mark the slot unused. PT_CREATE cannot store this value for a
// real partition, because the range has to fit inside the namespace.
constexpr xt_u64 FREE_SLOT = ~0ull;

xt_u8 dev(const qlm_mul_drv *d) { return d->rvn_devID; }

bool frozen(const qlm_mul_drv *d) { return __atomic_load_n(&d->flag_dev_freeze, __ATOMIC_SEQ_CST) != 0; }

// Either sign of removal counts. The queue context is tested for null first, so this can be asked
// before that context exists.
bool removing(const qlm_mul_drv *d)
{
    return qlm_atomic_read(&d->surprising_remove) || (d->ftl_mq_ctx && d->ftl_mq_ctx->state_remove);
}

// Logical capacity in 4 KiB blocks: the host's, or the physical one.
xt_u64 logical_cap(const qlm_mul_drv *d) { return d->user_lba_cnt ? d->user_lba_cnt : __atomic_load_n(&d->gmap.lba_per_drive, __ATOMIC_RELAXED); }

// Sectors the namespace disk offers (0 when none is known).
xt_u64 disk_sectors(const qlm_mul_drv *d)
{
    // Without a disk, or with a disk that reports no size yet, the logical capacity stands in,
    // converted from 4 KiB blocks to 512-byte sectors by the factor of 8.
    if (d->qlm_bd0 && d->qlm_bd0->qlm_bd_lba_cnt) return d->qlm_bd0->qlm_bd_lba_cnt;
    return logical_cap(d) * 8;
}

// True once per LOG_GAP_MS for message kind `k`.
bool log_due(qlm_mul_drv *d, int k)
{
    const xt_u32 now = __atomic_load_n(&logtime, __ATOMIC_RELAXED);
    // Unsigned subtraction keeps the gap right when the millisecond counter wraps. The strict
    // comparison means at least 10,000 ms must pass before the same kind is logged again.
    if (now - d->space_log_ms[k] <= LOG_GAP_MS) return false;
    d->space_log_ms[k] = now;
    return true;
}

// Adds a per-CPU 64-bit counter over the online CPUs. A null pointer gives 0 because the loop
// condition tests it. The counters are read without a lock, so under load the sum is a close
// estimate and not a snapshot.
xt_u64 pcp_sum(void *pcp)
{
    xt_u64 s = 0;
    for (unsigned c = 0; pcp && c < linux_num_online_cpus(); c++) s += (xt_u64)linux_per_cpu_read_xt_64(pcp, (int)c);
    return s;
}

// `member` is the byte offset of a field in mim_percpu_param and `size` is its width. The two must
// match the field's declaration, 4 or 8 bytes in the calls here.
xt_u64 blk_sum(qlm_mul_drv *d, xt_u32 i, size_t member, size_t size) { return mim_percpu_sum(d, i, member, size); }

// Blocks in these three states are still being filled, so qlm_get_free_space takes their totals
// from the per-CPU counts and not from the per-block total.
bool is_open_user(xt_u32 state)
{
    return state == MIM_OPEN_HOT_MEM_ID || state == MIM_OPEN_COLD_MEM_ID || state == MIM_OPEN_WL_MEM_ID;
}

// Sectors of the system band that a range of `cap` sectors bears.
xt_u64 system_share(qlm_mul_drv *d, xt_u64 cap)
{
    // Both this and `cap` are in sectors, so their ratio is the range's part of the drive. With
    // 1,000 system blocks and a range covering a quarter of the drive, the share is 1,000 * 8 / 4
    // = 2,000 sectors.
    const xt_u64 l = logical_cap(d) * 8;
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || !l) return 0;
    xt_u64 units = 0;
    for (xt_u32 i = 0; i < mim_mem_id_count(d); i++)
        if (t->ps.param[i].stream == MIM_SYS_STREAM) units += (xt_u64)qlm_atomic_read(&t->param_nps[i].size);
    return units * 8 * cap / l;
}

// Bytes of one run the map answers: its head chunk and the chunks after it.
xt_u64 run_bytes(const l2p_lookup_ctx &c)
{
    // The head's length code sits in the map entry and the followers' codes in plen, shifted by
    // one: a run of 3 adds the head, plen[0] and plen[1]. The second loop condition keeps the
    // index inside plen whatever rlen says.
    xt_u64 b = chunk_used_len(c.mentry.comp_len);
    for (xt_u32 k = 1; k < c.rlen && k - 1 < L2P_RCTX_NUM; k++) b += chunk_used_len(c.plen[k - 1]);
    return b;
}

// One lookup of at most `n` blocks from `lba`; a page that no longer covers
// the block (it moved on) is looked up again.
qlmError look(qlm_mul_drv *d, xt_u64 lba, xt_u32 n, l2p_lookup_ctx *c)
{
    for (int tries = 0;; tries++) {
        // The context is cleared and refilled on each try, so nothing from a page that has moved
        // on leaks into the next lookup.
        std::memset(c, 0, sizeof *c);
        c->lba = lba;
        c->llen = n;
        qlm_mpage *page = nullptr;
        qlmError rc = l2p_map_lookup(d, c, &page, 0);
        if (rc != NO_ERROR) return rc;
        // No page (none made yet) fills as unmapped.
        rc = l2p_fill_lookup_ctx(d, c, page, nullptr, 0);
        if (rc != NO_ERROR) return rc;
        if (c->invalid != 2) break;
        // Bounds the retries so that a page that keeps moving ends in an error and not in an
        // endless loop. qlm_schedule between tries lets other work run, which is why callers must
        // be in a context that may sleep.
        if (tries >= 1000) return ERROR_UNKNOWN;
        rvn_log(dev(d), BLK_MAP, PL_ACT, "%s, PAGEIN, lba=%llx\n", "ext_physical", (unsigned long long)lba);
        qlm_schedule();
    }
    // Callers step over unmapped blocks by clen, so it is kept at 1 or more to guarantee progress.
    if (c->clen == 0) c->clen = 1;
    return NO_ERROR;
}

// The kernel copy routines return the number of bytes left uncopied, so true means that the whole
// object was transferred.
bool copy_in(void *to, const void *from, unsigned long n) { return qlm_copy_from_user(to, from, n) == 0; }
bool copy_out(void *to, const void *from, unsigned long n) { return qlm_copy_to_user(to, from, n) == 0; }

}  // namespace

// Must run before the partition and extent ioctls, which take these two mutexes and rely on the
// slot markers.
void qlm_space_init(qlm_mul_drv *drive)
{
    __linux_mutex_init(&drive->pt_admin_lock);
    __linux_mutex_init(&drive->ext_physical_lock);
    for (auto &p : drive->pt_entry) {
        std::memset(&p, 0, sizeof p);
        // Zero would not do as the empty mark: the ioctl treats a slot as used whenever cap
        // differs from FREE_SLOT.
        p.cap = p.sec_start = p.sec_end = FREE_SLOT;
    }
    drive->pt_ref_cnt = 0;
}

// Walks the user-band blocks to count valid data, then compares the bytes in user_used with the
// physical capacity. Results are in 4 KiB blocks. It returns 0 on success and 1 when the drive
// cannot be described now; in that case the outputs are left untouched, so callers must test the
// result before using them.
xt_u32 qlm_get_free_space(qlm_mul_drv *drive, xt_u64 *free_space, xt_u64 *usize, xt_u64 *nr_valid_lba,
                          xt_u64 *space_margin)
{
    // Asked by the throttle while the start still builds the map context.
    if (!drive || !__atomic_load_n(&drive->l2pmap_ctx, __ATOMIC_ACQUIRE) || !drive->gpmem_id) return 1;
    qlm_mul_drv *d = drive;
    const bool rm = d->ftl_mq_ctx && d->ftl_mq_ctx->state_remove;
    // The erase and capacity-change marks are set by management commands
    // while the throttle asks: read whole.
    const xt_u32 se = __atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST);
    const xt_u32 chg = __atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST);
    if (se || chg || rm) {
        // The refusal itself is not rate limited, just its message, because this function can be
        // asked often while an erase is running.
        if (log_due(d, 0))
            rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: Current state se %u ChangeCapacity %u remove %u\n",
                    "qlm_get_free_space", se, chg, rm ? 1u : 0u);
        return 1;
    }
    mim_mem_id_t *t = d->gpmem_id;
    xt_u64 logical = 0, margin = 0, total = 0;
    for (xt_u32 i = 0; i < mim_mem_id_count(d); i++) {
        const mim_param_t p = mim_param_get(d, i);
        // Blocks of streams above this one, such as the system stream that system_share adds up,
        // do not count as user data.
        if (p.stream > MIM_WL_HOT_STREAM) continue;
        const xt_u64 inv = blk_sum(d, i, offsetof(mim_percpu_param, invalid_lba_per), 4);
        const xt_u64 c_sp = blk_sum(d, i, offsetof(mim_percpu_param, c_space_per), 8);
        const xt_u64 r_sp = blk_sum(d, i, offsetof(mim_percpu_param, r_space_per), 8);
        xt_u64 e;
        // A block not yet sealed by its metadata keeps its count per CPU.
        const bool sealed = qlm_atomic_read(&t->param_nps[i].seal) == SEAL_DONE;
        if (is_open_user(p.state) || !sealed) {
            // No footer marks blocks padded by error handling yet: none is.
            e = blk_sum(d, i, offsetof(mim_percpu_param, total_lba_per), 4);
            // Here the margin is the difference of two byte counters. The comparison before the
            // subtraction prevents an unsigned wrap when the per-CPU sums are momentarily out of
            // step; the same holds for the sealed case below.
            if (c_sp > r_sp) margin += (c_sp - r_sp) / 4096;
        } else {
            // A sealed block has its final count in one place, so no per-CPU sum is needed for the
            // total.
            e = (xt_u64)qlm_atomic_read(&t->param_nps[i].blk_total_lba);
            const xt_u64 size = (xt_u64)qlm_atomic_read(&t->param_nps[i].size);
            if (r_sp / 4096 < size) margin += size - r_sp / 4096;
        }
        total += e;
        // Valid blocks are the total less the invalidated ones, floored at zero. With a total of
        // 500 and 120 invalid it adds 380; with 100 and 120 it adds 0 and does not wrap.
        logical += (e > inv ? e : inv) - inv;
    }
    // With no valid data left the byte counter is reset, which drops any drift it has gathered.
    // This has to come before the read below so that this call already reports the reset value.
    if (logical == 0) qlm_atomic64_set(&d->user_used, 0);
    const xt_64 uu = qlm_atomic64_read(&d->user_used);
    // The counter is signed and can be momentarily negative, which is read as 0. Bytes become 4
    // KiB blocks here.
    xt_u64 used = uu > 0 ? (xt_u64)uu / 4096 : 0;
    const xt_u64 cap = __atomic_load_n(&d->gmap.lba_per_drive, __ATOMIC_RELAXED);
    // A value beyond a hundred times the capacity is treated as a corrupt count and reported as
    // nothing used. The stored counter is not changed.
    if (used > 100 * cap) {
        if (log_due(d, 1))
            rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: Receive free_space user_used 4k %llu set to 0\n",
                    "qlm_get_free_space", (unsigned long long)used);
        used = 0;
    }
    xt_u64 excess = 0, free_4k = 0;
    // Splits usage at the capacity. With a capacity of 1,000 blocks, 700 used gives 300 free and
    // no excess, while 1,200 used gives 0 free, an excess of 200 and a reported usage of 1,000.
    // Adding usage and excess therefore restores the real figure, as the heartbeat does.
    if (used < cap) {
        free_4k = cap - used;
    } else {
        excess = used - cap;
        used = cap;
    }
    const xt_u64 lcap = d->user_lba_cnt ? d->user_lba_cnt : __atomic_load_n(&d->gmap.lba_per_drive, __ATOMIC_RELAXED);
    // The counts are gathered while writes go on, so the sum can overshoot; the report is held to
    // the logical capacity.
    if (logical > lcap) logical = lcap;
    rvn_log(dev(d), BLK_SYS, PL_LOG,
            "%s: Receive free_space report request. User-band size=%llu user_used_space_4k size=%llu cap=%llu free "
            "space=%llu (4kB) user size=%llu (4kB) logical usage %llu (4kB), total lba %llu, margin %llu total margin "
            "%llu\n",
            "qlm_get_free_space", (unsigned long long)cap, (unsigned long long)used, (unsigned long long)cap,
            (unsigned long long)free_4k, (unsigned long long)used, (unsigned long long)logical,
            (unsigned long long)total, (unsigned long long)margin, (unsigned long long)(cap + cap / 100));
    *free_space = free_4k;
    *usize = used;
    *nr_valid_lba = logical;
    *space_margin = excess;
    return 0;
}

int qlm_get_free_space_ioctl(qlm_mul_drv *drive, void *user)
{
    // Checked before the user buffer is touched: a frozen or erasing drive has no stable figures
    // to give.
    if (frozen(drive) || qlm_se_running(drive)) {
        rvn_log(dev(drive), BLK_SYS, PL_ACT, "QLM device is not ready!\n");
        return ERR_FAULT;
    }
    qlm_freespace_ctx r;
    if (!copy_in(&r, user, sizeof r)) return ERR_FAULT;
    xt_u64 fr = 0, used = 0, logical = 0, excess = 0;
    if (qlm_get_free_space(drive, &fr, &used, &logical, &excess) != 0) return ERR_FAULT;
    // Not null here, because qlm_get_free_space returns 1 when the block table is missing.
    mim_mem_id_t *t = drive->gpmem_id;
    // Clears what was copied in, along with any padding, so that the copy back carries nothing but
    // the fields set below.
    std::memset(&r, 0, sizeof r);
    // The helper counts 4 KiB blocks and this field is in sectors, hence the factor of 8.
    r.free_space = fr * 8;
    r.phy_space = __atomic_load_n(&drive->gmap.lba_per_drive, __ATOMIC_RELAXED) * 8;
    // The card's physical capacity in whole binary gigabytes, from what its
    // user band holds (the card descriptor's capacity is only the class the
    // device layer sizes its tables by, far above a small card's).
    r.phy_cap = r.phy_space >> 21 << 21;
    r.user_space = drive->user_lba_cnt ? drive->user_lba_cnt * 8 : r.phy_space;
    r.hw_used = pcp_sum(t->non_psafe.total_bytes_used_per) / 4096;
    r.app_written = pcp_sum(t->non_psafe.total_app_lba_per);
    r.out_of_space = (xt_u64)(xt_64)(xt_32)__atomic_load_n(&drive->out_of_space, __ATOMIC_RELAXED);
    return copy_out(user, &r, sizeof r) ? 0 : ERR_FAULT;
}

// Gives the compressed-length code of the block that holds `sector`, not a physical address. An
// unmapped block fails with ERROR_UNKNOWN and a code of 0, so the partition sync simply adds
// nothing for it.
qlmError ioctl_lba_to_pba(qlm_mul_drv *drive, xt_u64 sector, xt_u32 *code)
{
    l2p_lookup_ctx c;
    *code = 0;
    const qlmError rc = look(drive, sector / 8, 1, &c);
    if (rc != NO_ERROR || c.invalid != 0 || c.rlen == 0) return ERROR_UNKNOWN;
    *code = c.mentry.comp_len;
    return NO_ERROR;
}

int qlm_partition_admin_ioctl(qlm_mul_drv *drive, void *user)
{
    qlm_pt_ctx r;
    if (!copy_in(&r, user, sizeof r)) return ERR_FAULT;
    // Must precede the reference into pt_entry below, since the id comes straight from the caller.
    if (r.pt_id >= QLM_MAX_PARTITIONS) return ERR_FAULT;
    const xt_u8 dv = dev(drive);
    if (r.verbose)
        rvn_log(dv, BLK_SYS, PL_ACT, "%s: op=%u id=%u cap=%llxh sec_start=%llxh sec_end=%llxh\n",
                "qlm_partition_admin_ioctl", (unsigned)r.op, r.pt_id, (unsigned long long)r.cap,
                (unsigned long long)r.sec_start, (unsigned long long)r.sec_end);
    if ((r.op == PT_CREATE || r.op == PT_DELETE || r.op == PT_SYNC) && !qlm_capable(CAP_SYS_ADMIN)) return ERR_ACCES;
    const xt_u64 l = logical_cap(drive) * 8, p = __atomic_load_n(&drive->gmap.lba_per_drive, __ATOMIC_RELAXED) * 8;
    qlm_pt_entry &pt = drive->pt_entry[r.pt_id];
    int rc = 0;
    bool back = false;
    linux_mutex_lock(&drive->pt_admin_lock);
    // Read under the mutex, so two creates for the same slot cannot both find it unused.
    const bool used = pt.cap != FREE_SLOT;
    switch (r.op) {
    case PT_CREATE:
        // A partition is a range of the namespace: one that reaches past it
        // would make the sync walk blocks that do not exist.
        if (used || r.sec_end < r.sec_start || r.cap != r.sec_end - r.sec_start + 1 || r.sec_end >= disk_sectors(drive) ||
            l / 4096 == 0) {
            rc = ERR_FAULT;
            break;
        }
        pt.cap = r.cap;
        pt.sec_start = r.sec_start;
        pt.sec_end = r.sec_end;
        pt.user_size = 0;
        // Scales the logical size by the drive's physical to logical ratio, dividing first to keep
        // the product small. With 3 physical and 2 logical units of 4,096 sectors, a partition of
        // 8,192 sectors gets 12,288. The check above that l / 4096 is not zero protects this
        // division.
        pt.phy_cap = r.cap * (p / 4096) / (l / 4096);
        // Partition accounts are kept in bytes, while the ioctl reports sectors; the 512 factors
        // in the cases below convert between the two.
        pt.free_space = (xt_64)(pt.phy_cap * 512);
        drive->pt_ref_cnt++;
        break;
    case PT_DELETE:
        if (!used) {
            rc = ERR_FAULT;
            break;
        }
        pt.user_size = 0;
        pt.cap = pt.sec_start = pt.sec_end = FREE_SLOT;
        drive->pt_ref_cnt--;
        break;
    case PT_QUERY: {
        if (!used) {
            rc = ERR_FAULT;
            break;
        }
        const xt_u64 s = system_share(drive, r.cap);
        if (r.verbose)
            rvn_log(dv, BLK_SYS, PL_ACT, "%s: system band size=%llu sectors, self free space=%llu sectors\n",
                    "qlm_partition_admin_ioctl", (unsigned long long)s, (unsigned long long)pt.free_space);
        // Signed arithmetic, because the system share can exceed what is left; the next line then
        // reports 0.
        const xt_64 f = pt.free_space / 512 - (xt_64)s;
        r.free_space = f > 0 ? (xt_u64)f : 0;
        r.app_used = (xt_u64)(pt.user_size / 512);
        back = true;
        break;
    }
    case PT_SYNC: {
        if (!used) {
            rc = ERR_FAULT;
            break;
        }
        const xt_u64 s = system_share(drive, r.cap);
        xt_u64 b = 0, n = 0;
        // One lookup per 4 KiB block. A partition from sector 0 to 15 looks up sectors 0 and 8.
        // The mutex is held for the whole walk, so other partition requests wait until it ends.
        for (xt_u64 sec = pt.sec_start; sec < pt.sec_end; sec += 8) {
            xt_u32 code = 0;
            if (ioctl_lba_to_pba(drive, sec, &code) == NO_ERROR) b += chunk_release_len(code);
            if (++n % YIELD_EVERY == 0) qlm_schedule();
        }
        // Sectors taken: the released length of the mapped chunks plus the system share.
        const xt_u64 w = b / 512 + s;
        const xt_u64 f = pt.free_space > 0 ? (xt_u64)pt.free_space / 512 : 0;
        if (f >= w) {
            pt.free_space = (xt_64)((f - w) * 512);
            r.free_space = f - w;
        } else {
            pt.free_space = 0;
            r.free_space = 0;
        }
        pt.user_size = (xt_64)(w * 512);
        r.app_used = w;
        back = true;
        break;
    }
    default:
        rvn_log(dv, BLK_SYS, PL_ERR, "%s OP code %u is invalid\n", "qlm_partition_admin_ioctl", (unsigned)r.op);
        rc = ERR_FAULT;
        break;
    }
    linux_mutex_unlock(&drive->pt_admin_lock);
    // Done after the unlock, from the local copy, so a slow user page does not hold up other
    // requests. If this copy fails, the changes a sync made to the account remain.
    if (rc == 0 && back && !copy_out(user, &r, sizeof r)) rc = ERR_FAULT;
    return rc;
}

// Adds up the compressed bytes behind a sector range, one mapped run at a time. Start and length
// are each rounded down to 4 KiB blocks: start 16 with length 20 covers blocks 2 and 3, and a
// length under 8 covers nothing. On an error *bytes holds the sum so far, so use it only after
// NO_ERROR.
qlmError ext_physical(qlm_mul_drv *drive, xt_u64 start, xt_u64 len, xt_u64 *bytes)
{
    *bytes = 0;
    xt_u64 lba = start / 8;
    const xt_u64 end = lba + len / 8;
    xt_u64 lookups = 0;
    while (lba < end) {
        const xt_u64 left = end - lba;
        l2p_lookup_ctx c;
        // The lookup length is 32 bits wide, so a longer remainder is clamped and the loop picks
        // up the rest.
        const qlmError rc = look(drive, lba, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xt_u32)left, &c);
        if (rc != NO_ERROR) return rc;
        xt_u64 done;
        if (c.invalid != 0 || c.rlen == 0) {
            // Unmapped blocks hold nothing.
            done = c.clen;
        } else {
            const xt_u64 b = run_bytes(c);
            *bytes += b;
            rvn_log(dev(drive), BLK_MAP, PL_LOG, "%s, lba=%llx, run %u, bytes %llu\n", "ext_physical",
                    (unsigned long long)lba, c.rlen, (unsigned long long)b);
            done = c.rlen;
        }
        // Moves at least one block even if the lookup reports no length, so the walk always ends.
        lba += done ? done : 1;
        if (++lookups % YIELD_EVERY == 0) qlm_schedule();
    }
    return NO_ERROR;
}

// Finds the first mapped block in [lba, lba + n), skipping unmapped stretches by the length each
// lookup reports. If none is mapped, *first is lba + n, so a caller detects this by comparing with
// the end.
qlmError qlm_first_mapped_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u64 n, xt_u64 *first)
{
    const xt_u64 end = lba + n;
    xt_u64 lookups = 0;
    while (lba < end) {
        const xt_u64 left = end - lba;
        l2p_lookup_ctx c;
        const qlmError rc = look(drive, lba, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xt_u32)left, &c);
        if (rc != NO_ERROR) return rc;
        if (c.invalid == 0 && c.rlen != 0) break;
        lba += c.clen ? c.clen : 1;
        if (++lookups % YIELD_EVERY == 0) qlm_schedule();
    }
    *first = lba < end ? lba : end;
    return NO_ERROR;
}

int qlm_ext_physical_ioctl(qlm_mul_drv *drive, void *user)
{
    // From here every path leads to the qlm_mfree at the end; a new early return would leak this
    // buffer. The -12 below is the negated ENOMEM.
    auto *r = static_cast<qlm_ext_ctx *>(qlm_malloc(sizeof(qlm_ext_ctx)));
    if (!r) return -12;
    int rc = 0;
    // The count is read only once the copy has succeeded, and the limit keeps the loop below
    // inside the extents array.
    if (!copy_in(r, user, sizeof *r) || r->ext_count > QLM_EXT_MAX) rc = ERR_FAULT;
    const xt_u8 dv = dev(drive);
    const xt_u64 cap = disk_sectors(drive);
    if (rc == 0) {
        rvn_log(dv, BLK_SYS, PL_DBG_0, "%s: ext_count is %llu\n ", "qlm_ext_physical_ioctl",
                (unsigned long long)r->ext_count);
        linux_mutex_lock(&drive->ext_physical_lock);
        xt_u64 total = 0, walked = 0;
        for (xt_u64 i = 0; i < r->ext_count; i++) {
            const qlm_lba_ext &e = r->extents[i];
            xt_u64 b = 0;
            // An extent outside the namespace is refused before it is walked.
            const bool inside = e.start_lba <= cap && e.len <= cap - e.start_lba;
            if (!inside || ext_physical(drive, e.start_lba, e.len, &b) != NO_ERROR) {
                rvn_log(dv, BLK_SYS, PL_ERR, "%s: inputed error, lba is %llu, len is %d, index is %d\n ",
                        "qlm_ext_physical_ioctl", (unsigned long long)e.start_lba, (int)e.len, (int)i);
                rc = ERR_FAULT;
                break;
            }
            total += b;
            // Carries the count over from extent to extent: many short extents would not reach the
            // yield inside ext_physical, which starts counting afresh on each call.
            walked += (xt_u32)e.len;
            if (walked >= YIELD_EVERY) {
                walked = 0;
                qlm_schedule();
            }
        }
        linux_mutex_unlock(&drive->ext_physical_lock);
        r->physical_size = total;
    }
    // Any bad extent fails the whole request, so a partial total is not handed to the caller.
    if (rc == 0 && !copy_out(user, r, sizeof *r)) rc = ERR_FAULT;
    qlm_mfree(r);
    return rc;
}

// Takes a block index from the user buffer and overwrites it with that block's size. Returns -6
// (ENXIO) when the tables do not exist and -34 (ERANGE) for an index past the last block.
int qlm_get_euid_size(qlm_mul_drv *drive, void *user)
{
    xt_u64 idx = 0;
    if (!copy_in(&idx, user, sizeof idx)) return ERR_FAULT;
    if (!drive->l2pmap_ctx || !drive->gpmem_id) {
        rvn_log(dev(drive), BLK_SYS, PL_ERR, "QLM device global map is lost!\n");
        return -6;
    }
    if ((xt_u32)idx >= mim_mem_id_count(drive)) {
        rvn_log(dev(drive), BLK_SYS, PL_ERR, "euid %llu is out of range!\n", (unsigned long long)idx);
        return -34;
    }
    const xt_u64 size = (xt_u64)(xt_64)qlm_atomic_read(&drive->gpmem_id->param_nps[(xt_u32)idx].size);
    return copy_out(user, &size, sizeof size) ? 0 : ERR_FAULT;
}

// The whole physical capacity in 4 KiB blocks, with no usage taken off.
xt_u64 qlm_get_init_free_space(qlm_mul_drv *drive) { return __atomic_load_n(&drive->gmap.lba_per_drive, __ATOMIC_RELAXED); }

int qlm_get_euid(void) { return 0; }

// Splits logical over physical into a whole part and hundredths for printing without floating
// point. 2,500 over 1,000 gives 2 and 50. Nothing used gives 1.00, or 0.00 if there is no logical
// data either, and a ratio under 1 is shown as 1.00.
void hb_ratio(xt_u64 logical, xt_u64 physical, xt_u64 used, xt_u32 *whole, xt_u32 *hundredths)
{
    *whole = 0;
    *hundredths = 0;
    if (used == 0) {
        *whole = logical ? 1 : 0;
    } else if ((logical < physical && logical) || physical == 0) {
        *whole = 1;
    } else {
        *whole = (xt_u32)(logical / physical);
        *hundredths = (xt_u32)((logical % physical) * 100 / physical);
        // 99 hundredths is rounded up to the next whole number: 1,990 over 1,000 prints as 2.00,
        // while 1,980 stays 1.98.
        if (*hundredths > 98) {
            *hundredths = 0;
            ++*whole;
        }
    }
}

// Called often and mostly returns early; once a period it logs capacity, usage, compression ratio,
// open blocks and host traffic.
void heart_beat_print(qlm_mul_drv *drive)
{
    qlm_mul_drv *d = drive;
    if (__atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST) || __atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST) ||
        frozen(d) || removing(d))
        return;
    // The throttle runs before the start has built the block tables (and
    // while a later start rebuilds them): nothing to describe until then.
    if (!__atomic_load_n(&d->gmap.is_rebuild_done, __ATOMIC_ACQUIRE)) return;
    const xt_u64 now = qlm_gettimeus();
    if (d->hb_time_us && now - d->hb_time_us <= HB_PERIOD_US) return;
    // 0 means no report has been made yet, so a clock reading of 0 is stored as 1. The time is set
    // before the space query, so a refused query also waits a full period before the next try.
    d->hb_time_us = now ? now : 1;
    xt_u64 fr = 0, used = 0, logical = 0, excess = 0;
    if (qlm_get_free_space(d, &fr, &used, &logical, &excess) != 0) return;
    // Excess is added back so that the ratio uses the real physical usage and not the one cut at
    // the capacity.
    const xt_u64 phys = (used + excess) * 8, lsec = logical * 8;
    xt_u32 whole = 0, hund = 0;
    hb_ratio(lsec, phys, used, &whole, &hund);
    const xt_u64 cap = __atomic_load_n(&d->gmap.lba_per_drive, __ATOMIC_RELAXED);
    // The comparison also avoids a division by zero, since usage below the capacity implies a
    // capacity above 0.
    const xt_u32 pct = used < cap ? (xt_u32)(used * 100 / cap) : 100;
    const xt_u8 dv = dev(d);
    // Two digits of hundredths: 1,020 over 1,000 is 1.02, not 1.2.
    rvn_report_extra(dv, BLK_SYS, PL_LOG,
                     "QLM device %u HB: cap: %llu GB; used physical size %llu sectors (%u%%); logical size %llu "
                     "sectors; average compression ratio %u.%02u\n",
                     (unsigned)dv, (unsigned long long)(cap * 4 / 1000000), (unsigned long long)phys, pct,
                     (unsigned long long)lsec, whole, hund);
    char blk[3][16], seq[3][16];
    // Fills the texts for the hot, gc and wl open blocks, in that order. An empty queue prints
    // null, and a block number outside the table prints sequence 0 instead of indexing past the
    // array.
    for (xt_u32 s = 0; s < 3; s++) {
        unsigned long fl = 0;
        if (!mim_is_open_fifo_empty(d, s, &fl)) {
            const xt_u32 b = mim_peek_open_fifo(d, s, &fl);
            std::snprintf(blk[s], sizeof blk[s], "%u", b);
            std::snprintf(seq[s], sizeof seq[s], "%x",
                          b < MIM_MAX_MEM_ID
                              ? __atomic_load_n(&d->gpmem_id->ps.param[b].open_sequence_number, __ATOMIC_RELAXED)
                              : 0u);
        } else {
            std::snprintf(blk[s], sizeof blk[s], "null");
            std::snprintf(seq[s], sizeof seq[s], "null");
        }
    }
    // Host traffic totals for the second line, with data in sectors and commands in bios.
    const xt_u64 wr = mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_wr));
    const xt_u64 rd = mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_rd));
    const xt_u64 wc = mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_write_cmds));
    const xt_u64 rcm = mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_read_cmds));
    rvn_report_extra(dv, BLK_SYS, PL_LOG,
                     "QLM device %u HB: total write data %llu sectors %llu bio; total read data %llu sectors %llu bio; "
                     "open hot block %s seq-id %s; open gc block %s seq-id %s; open wl block %s seq-id %s\n",
                     (unsigned)dv, (unsigned long long)wr, (unsigned long long)wc, (unsigned long long)rd,
                     (unsigned long long)rcm, blk[0], seq[0], blk[1], seq[1], blk[2], seq[2]);
}
