// The driver's part of the block FTL: the services the library calls and the
// start, resume and stop of the block FTL of a drive.
#include "qlmv_blk_ftl.h"

#include <algorithm>
#include <cstdio>

#include "blk_ftl_coh.h"
#include "blk_meta.h"
#include "blk_ftl_throttle.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "mpage_pool.h"
#include "qlmv_blk_io.h"
#include "qlm_nvme_fw.h"
#include "qlmv_device.h"
#include "qlmv_mgmt.h"

#include "qlm_drv_query.h"
#include "qlm_linux_funcs.h"

namespace {

qlmv_host_drive *host_of(void *driver_handle) { return static_cast<qlmv_host_drive *>(driver_handle); }

// Lets one parked record go on (the thread consumes the completion).
void release_parked(qlm_blk_ftl_thread *t)
{
    if (t && t->inited && qlm_atomic_read(&t->state) == QLM_THRD_PARKING) linux_complete(&t->parked);
}

void release_all_parked(qlm_thread_pool *p)
{
    for (xt_u32 i = 0; i < QLM_PRIV_THREAD_SLOT_TOTAL; i++)
        if (i != QLM_PRIV_THREAD_SLOT_ASSERT) release_parked(&p->thread_array[i]);
    for (xt_u32 i = 0; p->blk_ftl_coh_thread && i < p->coh_thd_cnt; i++) release_parked(p->blk_ftl_coh_thread[i]);
    for (xt_u32 i = 0; p->mpage_threads && i < p->mpage_thd_cnt; i++) release_parked(p->mpage_threads[i]);
    for (xt_u32 i = 0; p->bg_polling_threads && i < p->bg_poll_thd_cnt; i++) release_parked(p->bg_polling_threads[i]);
}

constexpr xt_u64 ALL_ONES = ~0ull;

qlmv_host_drive *host_of_drive(qlm_mul_drv *d)
{
    return d && d->ftl_mq_ctx ? host_of(d->ftl_mq_ctx->driver_handle) : nullptr;
}

// KiB per second read and written since `sample` (time us, read, written),
// which then takes the present values.
void bandwidth_since(qlmv_host_drive *hd, xt_u64 sample[3], xt_u64 *wr_kbs, xt_u64 *rd_kbs)
{
    const xt_u64 now = qlm_gettimeus();
    const xt_u64 rd = (xt_u64)qlm_atomic64_read(&hd->host_rd_bytes);
    const xt_u64 wr = (xt_u64)qlm_atomic64_read(&hd->host_wr_bytes);
    const xt_u64 us = now - sample[0];
    const bool first = sample[0] == 0;
    *rd_kbs = first || !us ? 0 : (rd - sample[1]) * 1000000 / 1024 / us;
    *wr_kbs = first || !us ? 0 : (wr - sample[2]) * 1000000 / 1024 / us;
    sample[0] = now;
    sample[1] = rd;
    sample[2] = wr;
}

// Size class of a request: 4K, 8K, ... 256K, other.
xt_u32 size_class(xt_u32 bytes)
{
    for (xt_u32 c = 0, sz = 4096; c + 1 < QLM_MQ_SIZE_CLASSES; c++, sz <<= 1)
        if (bytes == sz) return c;
    return QLM_MQ_SIZE_CLASSES - 1;
}

void count_class(void *pcp)
{
    if (!pcp) return;
    linux_this_cpu_add_xt_64(pcp, 1);
}

void size_counters(qlm_ftl_mq_ctx *mq, bool make)
{
    for (xt_u32 i = 0; i < QLM_MQ_SIZE_CLASSES; i++) {
        if (make) {
            mq->prd_pcnt[i] = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
            mq->pwr_pcnt[i] = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
            continue;
        }
        if (mq->prd_pcnt[i]) linux_free_percpu(mq->prd_pcnt[i]);
        if (mq->pwr_pcnt[i]) linux_free_percpu(mq->pwr_pcnt[i]);
        mq->prd_pcnt[i] = mq->pwr_pcnt[i] = nullptr;
    }
}

int credit_cond(void *arg)
{
    auto *hd = static_cast<qlmv_host_drive *>(arg);
    qlm_mul_drv *d = hd->blk_ftl;
    return qlm_atomic64_read(&hd->mq.credit) > 0 || !d->blk_ftl_throttle_is_on || qlm_sync_fetch(&d->flag_dev_freeze);
}

}  // namespace

// ---------------------------------------------------------------------------
// The throttle's services and the host write pacing.
// ---------------------------------------------------------------------------

int qlm_set_and_fetch_bd_ro(qlm_mul_drv *drive, int ro, int)
{
    // The block device follows the drive state the device layer set: in a
    // read-only state it already refuses writes and discards.
    qlmv_host_drive *hd = host_of_drive(drive);
    if (!hd || !ro) return 0;
    const xt_32 st = qlm_atomic_read(&hd->mdrv_state);
    return st == QLM_DEVICE_STATE_READONLY || st == QLM_DEVICE_STATE_READONLY_BY_DATALOSS ||
           st == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS;
}

void qlm_mdrv_ftl_perf_update(qlm_mul_drv *drive)
{
    qlmv_host_drive *hd = host_of_drive(drive);
    if (!hd) return;
    ftl_moniter_t *m = &hd->mq.ftl_moniter;
    bandwidth_since(hd, hd->mon_sample, &m->host_write_bandwidth, &m->host_read_bandwidth);
}

xt_u64 qlm_flex_pool_size(qlm_mul_drv *drive)
{
    // Flex pages come from the drive's map-page pool.
    return drive && drive->mpage_pool ? get_free_mpage_num(drive->mpage_pool) : ALL_ONES;
}

void get_host_bandwidth(qlm_mul_drv *drive, xt_u64 *write_kbs, xt_u64 *read_kbs)
{
    *write_kbs = *read_kbs = 0;
    if (qlmv_host_drive *hd = host_of_drive(drive)) bandwidth_since(hd, hd->bw_sample, write_kbs, read_kbs);
}

void qlmv_host_io_admit(qlmv_host_drive *hd, xt_u16 op, xt_u32 bytes)
{
    qlm_mul_drv *d = hd->blk_ftl;
    if (op == QLM_BIO_DISCARD || !d) return;
    const bool write = op == QLM_BIO_WRITE;
    qlm_atomic64_add(bytes, write ? &hd->host_wr_bytes : &hd->host_rd_bytes);
    count_class((write ? hd->mq.pwr_pcnt : hd->mq.prd_pcnt)[size_class(bytes)]);
    // The throttle paces once it has set a tick's credit.
    if (!write || !d->blk_ftl_throttle_is_on || !qlm_sync_fetch(&hd->mq.credit_recharged)) return;
    const xt_u64 until = qlm_gettimeus() + QLMV_CREDIT_WAIT_MAX_US;
    while (!credit_cond(hd) && qlm_gettimeus() < until)
        (void)qlm_thread_wait_event_timeout_us(&d->blk_ftl_credit_wait, credit_cond, hd, THROTTLE_SLEEP_US);
    if (!credit_cond(hd)) qlm_atomic_inc(&hd->credit_waits_cut);
    qlm_atomic64_sub(bytes, &hd->mq.credit);
}

// ---------------------------------------------------------------------------
// Services the block FTL calls.
// ---------------------------------------------------------------------------

void qlmv_assert_probecnt(void *driver_handle)
{
    if (driver_handle) qlm_atomic_inc(&host_of(driver_handle)->assert_probecnt);
}

void print_coh(qlm_mul_drv *drive)
{
    // Requests reach the block FTL only through its coherency table; the
    // driver keeps none of its own in flight.
    if (drive) rvn_log(drive->rvn_devID, BLK_COH, PL_ACT, "%s: no request in flight\n", "print_coh");
}

xt_u64 linux_get_bio_bi_sector(const qlm_bio *bio) { return bio->bi_sector; }
xt_u32 linux_get_bio_bi_size(const qlm_bio *bio) { return bio->bi_size; }
xt_u16 linux_get_bio_bi_vcnt(const qlm_bio *bio) { return bio->bi_vcnt; }
int qlm_is_write_request(const qlm_bio *bio) { return bio->op == QLM_BIO_WRITE; }
int qlm_is_discard_request(const qlm_bio *bio) { return bio->op == QLM_BIO_DISCARD; }

// The map's units start afresh at every zone (a zone's last unit is short
// when the zone is not a multiple of it): the first LBA of the zone of
// `lba` and the zone's LBAs; a drive without a map has one zone.
static void unit_grid(const qlm_mul_drv *drive, xt_u64 lba, xt_u64 *first, xt_u64 *len)
{
    const qlm_l2pmap_ctx *m = drive ? drive->l2pmap_ctx : nullptr;
    if (!m || !m->lba_per_zone) {
        *first = 0;
        *len = ALL_ONES;
        return;
    }
    const xt_u64 zone = lba / m->lba_per_zone;
    *first = zone * m->lba_per_zone;
    *len = zone + 1 == m->valid_zone_num && m->lba_last_zone ? m->lba_last_zone : m->lba_per_zone;
}

xt_u64 get_trim_range_start_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 unit)
{
    if (lba == ALL_ONES || !unit) return ALL_ONES;
    xt_u64 first, len;
    unit_grid(drive, lba, &first, &len);
    const xt_u64 r = (lba - first) % unit;
    if (!r) return lba;
    // A unit that starts in the range, or the next zone's first.
    return std::min(lba + (unit - r), len == ALL_ONES ? ALL_ONES : first + len);
}

xt_u64 get_trim_range_end_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 unit)
{
    if (lba == ALL_ONES || !unit) return ALL_ONES;
    xt_u64 first, len;
    unit_grid(drive, lba, &first, &len);
    const xt_u64 upto = lba + 1 - first;   // LBAs of the zone up to lba
    if (upto == len) return lba;           // a zone's end ends its last unit
    const xt_u64 whole = upto / unit * unit;
    if (whole) return first + whole - 1;
    return first ? first - 1 : ALL_ONES;
}

int __check_pt_update(qlm_mul_drv *drive, xt_u64 lba, qlm_pt_entry **pt)
{
    const xt_u64 sector = lba * 8;
    // Registered slots need not be the first ones: a deleted slot is free
    // (all ones) and skipped.
    for (xt_u32 i = 0; drive && drive->pt_ref_cnt && i < QLM_MAX_PARTITIONS; i++) {
        qlm_pt_entry *e = &drive->pt_entry[i];
        if (e->cap != ~0ull && sector >= e->sec_start && sector <= e->sec_end) {
            if (pt) *pt = e;
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Start, resume and stop.
// ---------------------------------------------------------------------------

qlmError qlmv_blk_ftl_start(qlmv_host_drive *hd, xt_u32 fmap_size)
{
    if (!hd) return ERROR_INVALID_PARAM;
    if (hd->blk_ftl) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    auto *d = static_cast<qlm_mul_drv *>(qlm_malloc(sizeof(qlm_mul_drv)));
    if (!d) return ERROR_MALLOC;
    d->rvn_devID = static_cast<xt_u8>(hd->index);
    d->dev_handle.fdk = qlmv_drive_at(hd->index);
    d->ftl_mq_ctx = &hd->mq;
    d->priv_thrds = &hd->pool;
    d->fmap_size = fmap_size;
    blk_meta_hot_map_init(d);
    qlm_nvme_fw_init(d, hd->param.rsa_mode);
    qlmv_mgmt_init(hd, d);
    // The throttle saves the SMART figures (a checkpoint and the system
    // tables) this often; left at 0 it would save them at every 4-ms tick.
    d->flush_smart_interval_sec = QLMV_FLUSH_SMART_INTERVAL_SEC;
    // Host I/O writes the map to the system band (a test or benchmark may
    // switch it off before host I/O starts).
    d->mpage_persist = 1;
    // Host I/O starts garbage collection (a test may switch it off first).
    d->gc_on = 1;
    qlm_check_ka_versions(d);
    qlm_atomic_set(&d->device_state, QLM_DEVICE_STATE_NOT_READY);
    d->mp_mgr = qlm_mp_mgr_init(9, nullptr, reinterpret_cast<const char *>(hd->param.sn));
    if (!d->mp_mgr) {
        qlm_mfree(d);
        return ERROR_MALLOC;
    }
    hd->mq.driver_handle = hd;
    qlm_atomic_set(&hd->mq.ftl_ctx.device_ready, 1);
    // The device layer enters its threads in the pool and wakes the assert
    // thread on its own asserts (nothing to register before its open).
    (void)get_rvn_thread(static_cast<xt_u8>(hd->index), hd, &hd->pool.thread_array[QLM_PRIV_THREAD_SLOT_ASSERT],
                         &hd->pool);
    char name[32];
    std::snprintf(name, sizeof name, "qlm_assert%d", hd->index);
    qlmError rc = qlmv_host_thread_start(hd, QLM_PRIV_THREAD_SLOT_ASSERT, qlm_assert_thread, d, name);
    if (rc != NO_ERROR) {
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_mfree(d);
        return rc;
    }
    size_counters(&hd->mq, true);
    rc = blk_ftl_throttle_init(d);
    if (rc != NO_ERROR) {
        (void)qlmv_host_thread_stop(hd, QLM_PRIV_THREAD_SLOT_ASSERT);
        size_counters(&hd->mq, false);
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_mfree(d);
        return rc;
    }
    // The device layer's drive-state callback reads it from its own threads.
    __atomic_store_n(&hd->blk_ftl, d, __ATOMIC_RELEASE);
    return NO_ERROR;
}

void qlmv_blk_ftl_stop(qlmv_host_drive *hd)
{
    if (!hd || !hd->blk_ftl) return;
    qlm_mul_drv *d = hd->blk_ftl;
    qlmv_blk_io_stop(hd);
    qlm_exit_all_threads(d);
    qlmv_blk_io_release(hd);
    (void)qlmv_host_thread_stop(hd, QLM_PRIV_THREAD_SLOT_ASSERT);
    size_counters(&hd->mq, false);
    qlm_mp_mgr_exit(d->mp_mgr, 0);
    __atomic_store_n(&hd->blk_ftl, nullptr, __ATOMIC_RELEASE);
    fm_wait_master_completions(d);
    qlm_mfree(d);
    qlm_atomic_set(&hd->mq.ftl_ctx.device_ready, 0);
}

qlmError qlmv_blk_ftl_resume(qlmv_host_drive *hd, xt_u32 action)
{
    if (!hd || !hd->blk_ftl || action > QLM_FREEZE_TO_STOP) return ERROR_INVALID_PARAM;
    qlm_mul_drv *d = hd->blk_ftl;
    qlm_atomic_set(&d->assert_handle_action, static_cast<xt_32>(action));
    if (action == QLM_FREEZE_TO_NORMAL || action == QLM_RDONLY_TO_NORMAL) {
        qlm_sync_set_32bit(&d->flag_dev_freeze, 0);
        qlm_atomic_set(&hd->mq.ftl_ctx.device_ready, 1);
    }
    release_all_parked(&hd->pool);
    return NO_ERROR;
}

xt_u64 qlm_l2pmap_query(xt_u32 dev_id, xt_u64 lba)
{
    qlmv_host_drive *hd = qlmv_host_of(dev_id);
    qlm_mul_drv *d = hd ? hd->blk_ftl : nullptr;
    if (!d || !d->l2pmap_ctx || l2p_map_general_check(d, lba) != NO_ERROR) return MENTRY_NONE;
    return single_lba_read(d, lba, nullptr, nullptr, 0);
}
