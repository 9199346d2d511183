// Driver services the block FTL's super-block table calls at its format and
// at the orderly stop. The stand-in driver keeps no map-log buffers, no
// master-table flush thread and no fast-recovery cache, so each has nothing
// to release (the prefetch ring ends with the host I/O: qlmv_blk_io.cpp).
#include "qlmv_blk_ftl.h"

#include <cerrno>

#include "l2p_mpage.h"
#include "rvn_api.h"

// The simulated block devices have 4 KiB logical blocks.
xt_u32 get_sector_size(qlm_mul_drv *) { return 4096; }

qlmError blk_ftl_init_maplog(qlm_mul_drv *) { return NO_ERROR; }

void qlm_mlog_release(qlm_mul_drv *, xt_u32) {}

// The master-table copies are written by the map layer's own flush
// (fm_flush_master_table): the stand-in starts no service, and its record
// stays not started (init_done 0), so no request is counted for it and no
// one waits for it.
void blk_ftl_mt_flush_init(qlm_mul_drv *) {}

void blk_ftl_mt_flush_exit(qlm_mul_drv *) {}

// The group a Set Features of the atomic-write feature chose, kept in the
// drive context across the block FTL's stops and starts.
xt_u8 get_atomic_wr(qlm_mul_drv *drive) { return drive ? (xt_u8)drive->atomic_write : 0; }

// The stand-in keeps no fast-recovery cache: the map layer's stop released
// the map already, and nothing is handed over.
void prepare_fast_recovery_cache(qlm_mul_drv *) {}

void free_fast_recovery(qlm_mul_drv *) {}

// The simulated card cannot hang; the detection only leaves a trace.
void qlm_hw_hang_do_detection(qlm_mul_drv *drive)
{
    if (drive) rvn_log(drive->rvn_devID, BLK_SYS, PL_ERR, "%s: device layer not answering\n", "qlm_hw_hang_do_detection");
}

qlmError qlm_check_lba_oor(qlm_mul_drv *drive, xt_u64 lba)
{
    if (!drive) return ERROR_INVALID_PARAM;
    xt_u64 cap = drive->user_lba_cnt ? drive->user_lba_cnt : drive->gmap.lba_per_drive;
    if (drive->target_user_lba_cnt > cap) cap = drive->target_user_lba_cnt;
    if (!cap || lba < cap) return NO_ERROR;
    rvn_log(drive->rvn_devID, BLK_REQ, PL_ERR, "%s: lba 0x%llx out of range, capacity 0x%llx\n", "qlm_check_lba_oor",
            (unsigned long long)lba, (unsigned long long)cap);
    return ERROR_INVALID_PARAM;
}

int qlm_pin_fm_flush_thrd_to_one_cpu(xt_u8 dev)
{
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    const unsigned int n = linux_num_online_cpus();
    if (!n) return -EINVAL;
    int cpu = -1;
    for (unsigned int k = 0; k <= dev % n; k++) cpu = qlm_cpumask_next(cpu, online);
    return qlm_bind_thread_to_cpu(nullptr, cpu);
}

// Write order of two locations. Locations in different blocks are ordered
// by their blocks' opening order (the device hands blocks out again, in any
// order of their addresses); where a block has no opening number, or both
// share one, by the device layer's order of their write units. Mode 2 orders
// chunks of one unit too, by their place in it (its half, then the chunk's
// header offset): the hot stream's placements, which a trim compares. An
// entry without a location is never newer; any location is newer than none.
xt_u32 qlm_newer(qlm_mul_drv *drive, xt_u64 loc, xt_u64 ref, xt_u32 mode)
{
    mentry a, b;
    a.data = loc;
    b.data = ref;
    if (!drive || loc == 0 || loc == ~0ull) return 0;
    if (ref == 0 || ref == ~0ull) return 1;
    const xt_u8 dev = drive->rvn_devID;
    const xt_u32 block_a = rvn_pba2sbid(dev, a.pba & PBA_NONE), block_b = rvn_pba2sbid(dev, b.pba & PBA_NONE);
    if (block_a != block_b) {
        const xt_u32 sa = mim_open_seq_of_block(drive, block_a), sb = mim_open_seq_of_block(drive, block_b);
        if (sa && sb && sa != sb) return sa > sb ? 1 : 0;
    }
    const xt_8 c = rvn_compare_pba(dev, a.pba, b.pba);
    if (c || mode != 2) return c > 0 ? 1 : 0;
    if (a.ep_idx != b.ep_idx) return a.ep_idx > b.ep_idx ? 1 : 0;
    return a.ccp_off > b.ccp_off ? 1 : 0;
}
