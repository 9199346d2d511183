// Victims for garbage collection on a running simulated drive, for the GC
// tests and benchmark: the host stream's open superblock is made to move on
// and its data programmed, so that the block FTL's metadata flusher writes
// its map log and footer and the device layer seals it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "act_blk.h"
#include "b2n_manager.h"
#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "os/os_control.h"
#include "rvn_controller.h"

// Waits until `cond` holds, at most `secs` seconds: long enough for a machine
// that runs many drives side by side, where a seal or a victim's move can take
// tens of seconds. A condition may read the engine's progress fields under
// the engine's lock although its threads advance some without it: it only
// decides when to look again (suppressed for ThreadSanitizer by this name).
constexpr int kGcRigWaitSecs = 180;
inline bool gc_rig_wait(const std::function<bool()> &cond, int secs = kGcRigWaitSecs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The block FTL's table learns `blk` sealed, of `stream`, with `consumed`
// bytes written to it.
inline void gc_rig_mark_sealed(qlm_mul_drv *d, xt_u32 blk, xt_u64 consumed, xt_u32 stream = 0)
{
    mim_mem_id_t *t = d->gpmem_id;
    // Under the lock of the state's word, which the drive's threads read.
    mim_set_mem_id_stream(d, blk, stream, MIM_SEALED_MEM_ID);
    qlm_atomic_set(&t->param_nps[blk].seal, SEAL_DONE);
    qlm_atomic_set(&t->param_nps[blk].size, 1);
    qlm_atomic64_set(&t->param_nps[blk].c_space, (xt_64)consumed);
}

// Moves the host stream on from its open superblock: `write(lba, n)` writes
// host data (filler LBAs from `filler` on, 256 of them at most) until the
// stream has moved on and the block's units are all programmed. The block,
// or GC_NONE.
inline xt_u32 gc_rig_move_on(rvn_controller *ccp, xt_u64 filler, const std::function<int(xt_u64, xt_u32)> &write)
{
    const xt_u8 idx = ccp->rvn_devID;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    if (!a) return GC_NONE;
    const xt_u16 blk = a->blk_id;
    // The read-disturb mark asks the stream to move on (the buffer-to-NAND
    // thread tests it as the drive's own setters leave it).
    __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
    b2n_wake(b2n);
    xt_u64 lba = filler;
    for (int i = 0; i < 2000 && rvn_get_act_blk(idx, 0) == blk; i++, lba = filler + (lba + 16 - filler) % 256)
        if (write(lba, 16)) return GC_NONE;
    if (rvn_get_act_blk(idx, 0) == blk) return GC_NONE;
    // What it booked is programmed with the data that follows.
    for (int i = 0; i < 2000 && qlm_atomic_read(&a->bf2nand_outstanding); i++, lba = filler + (lba + 16 - filler) % 256)
        if (write(lba, 16)) return GC_NONE;
    if (!gc_rig_wait([&] { return qlm_atomic_read(&a->bf2nand_outstanding) == 0; })) return GC_NONE;
    return blk;
}

// Whether the block FTL's metadata flusher wrote the map log and footer of
// superblock `blk` (its table marks it sealed) and the device layer sealed it.
inline bool gc_rig_sealed_by_flusher(qlm_mul_drv *d, rvn_controller *ccp, xt_u32 blk)
{
    const mim_mem_id_t *t = d->gpmem_id;
    return mim_get_mem_id_state(d, blk) == MIM_SEALED_MEM_ID && qlm_atomic_read(&t->param_nps[blk].seal) == SEAL_DONE &&
           sblock_status(&ccp->blk_ctrl->block_manager.blockTable[blk]) == BS_SEALED_BLOCK;
}

// Seals the host stream's open superblock: gc_rig_move_on, then the block
// FTL's metadata flusher writes its map log and footer (the only writer of a
// block's map log: a second one would race it for the map-log stream). The
// block, or GC_NONE.
inline xt_u32 gc_rig_seal_host_block(qlm_mul_drv *d, rvn_controller *ccp, xt_u64 filler,
                                     const std::function<int(xt_u64, xt_u32)> &write)
{
    const xt_u32 blk = gc_rig_move_on(ccp, filler, write);
    if (blk == GC_NONE || !gc_rig_wait([&] { return gc_rig_sealed_by_flusher(d, ccp, blk); })) return GC_NONE;
    gc_rig_mark_sealed(d, blk, (xt_u64)ccp->blk_ctrl->block_manager.blockTable[blk].total_aval_len * 4096);
    return blk;
}

// Moves the host stream on from its open superblock and waits until the
// block FTL's metadata flusher has sealed it (the table keeps what the
// flusher set: its space is in its footer): the block, or GC_NONE.
inline xt_u32 gc_rig_seal_by_flusher(qlm_mul_drv *d, rvn_controller *ccp, xt_u64 filler,
                                     const std::function<int(xt_u64, xt_u32)> &write)
{
    const xt_u32 blk = gc_rig_move_on(ccp, filler, write);
    if (blk == GC_NONE || !gc_rig_wait([&] { return gc_rig_sealed_by_flusher(d, ccp, blk); })) return GC_NONE;
    return blk;
}

// Moves stream `st`'s open superblock on once it took `units` (the
// read-disturb mark asks a stream to switch). With `blk`, only while that
// superblock is the one the stream has open: a caller that saw it open may
// find the stream already on its next one, fresh and empty, whose switch
// would leave a block that never takes data.
inline void gc_rig_switch_stream(b2n_manager_s *b2n, xt_u8 st, xt_u64 units, xt_u32 blk = ~0u)
{
    qlm_active_blk *a = get_act_blk(b2n, st, 0, 1);
    if (a && (blk == ~0u || __atomic_load_n(&a->blk_id, __ATOMIC_RELAXED) == blk) &&
        __atomic_load_n(&a->stream, __ATOMIC_ACQUIRE) == st && slot_count(&a->booked_sz) >= units &&
        !__atomic_load_n(&a->rd_distb_in, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(b2n);
    }
}

// Moves the open superblocks of the host and GC streams (with `wl_too` the
// wear-levelling stream's as well) on once they took `units`, so that a
// small card's large superblocks fill and recycle in a test's time.
inline void gc_rig_switch_blocks(b2n_manager_s *b2n, xt_u64 units, bool wl_too = false)
{
    for (xt_u8 st = 0; st <= (wl_too ? 2 : 1); st++) gc_rig_switch_stream(b2n, st, units);
}

// Whether superblock `b` is one a data stream holds that took no data yet:
// open (an idle stream's block, GC's when every victim is wholly
// overwritten), or left empty for the stream's later data (a stream whose
// block was switched while it had posted units but no data: the rigs'
// switches of an idle stream). It keeps its erase count until data comes,
// and nothing can level a block that holds nothing.
inline bool gc_rig_idle_open(rvn_controller *ccp, xt_u32 b)
{
    rvn_ml_state st{};
    return rvn_ml_blk_state(ccp->rvn_devID, b, &st) && !st.lbas_placed;
}

// Erase counts of the superblocks the wear leveller can act on: every one
// from 2 up except the retired ones and the system band's, the erased ones
// kept for it and the ones it holds open or sealed (the device layer's own
// figures count those too, though no user data ever lands on them: the
// band's blocks are reclaimed by the map-page GC, and one it opens keeps
// its count until the band has filled it).
struct gc_rig_wear {
    xt_u32 min = ~0u, max = 0, avg = 0;
};
// `skip` leaves out more superblocks (by number) when given.
inline gc_rig_wear gc_rig_user_wear(rvn_controller *ccp, const std::function<bool(xt_u32)> &skip = nullptr)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    std::vector<bool> sys(bm.numOfSuperBlock, false);
    unsigned long f;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &f);
    const qlm_blk_fifo &q = bm.blk_fifo;
    for (xt_u16 i = q.blk_que[SLC_ERASE_FIFO].head, n = 0; i != BLK_FIFO_NONE && n < RVN_ACT_BLK_SLOTS;
         i = q.blk_elem[i].next, n++)
        if (q.blk_list[i].blk_id < sys.size()) sys[q.blk_list[i].blk_id] = true;
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, f);
    gc_rig_wear w;
    xt_u64 sum = 0, n = 0;
    for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++) {
        // They move on as the drive runs: read whole.
        const xt_u8 st = sblock_status(&bm.blockTable[b]);
        const bool band = __atomic_load_n(&bm.blockTable[b].stream, __ATOMIC_RELAXED) == RVN_SYS_STREAM &&
                          st != BS_FREE_BLOCK && st != BS_FREE_BLOCK_ERASED;
        if (sys[b] || band || st == BS_GROWN_DEFECT || (skip && skip(b))) continue;
        const xt_u32 pe = __atomic_load_n(&bm.blockTable[b].hotCount, __ATOMIC_RELAXED);
        w.min = pe < w.min ? pe : w.min;
        w.max = pe > w.max ? pe : w.max;
        sum += pe;
        n++;
    }
    w.avg = n ? (xt_u32)(sum / n) : 0;
    return w;
}

// A completion target in front of the driver's own (`rvn_cmpl_driver_cb` on
// `ctx`) for the scope: the records of `drive` go to `fn` first, and the
// driver's own target is given back at the end.
struct gc_rig_cmpl_target {
    qlmv_drive *drive;
    qlm_ftl_mq_ctx *ctx;
    gc_rig_cmpl_target(qlmv_drive *d, qlmv_cmpl_target_fn fn, void *arg, qlm_ftl_mq_ctx *c) : drive(d), ctx(c)
    {
        qlmv_set_cmpl_target(drive, fn, arg);
    }
    ~gc_rig_cmpl_target() { qlmv_set_cmpl_target(drive, rvn_cmpl_driver_cb, ctx); }
    gc_rig_cmpl_target(const gc_rig_cmpl_target &) = delete;
    gc_rig_cmpl_target &operator=(const gc_rig_cmpl_target &) = delete;
};

// The command of completion record `r` when it is a GC write into the cold
// stream (compressed) that the device placed; nullptr for any other record.
inline const rvn_app_cmd_new *gc_rig_cold_write(rvn_controller *ccp, const qlm_nvme_cmpl *r)
{
    if ((r->opcode & 0xFF) != qlm_cmd_write || r->status != 0) return nullptr;
    const rvn_app_cmd_new *slot = fm_app_cmd(ccp, r->sq_id, r->command_id);
    if (!slot || slot->rw.opcode != qlm_cmd_write || slot->app_ctrl.stream != 1 || !slot->app_ctrl.write.comp_stream)
        return nullptr;
    return slot;
}

// Hands a completion record held back from the driver to it (`ctx`), as the
// completion thread delivers one.
inline void gc_rig_deliver(qlm_ftl_mq_ctx *ctx, qlm_nvme_cmpl *r)
{
    qlm_os_irq_enter();
    (void)rvn_cmpl_driver_cb(ctx, r);
    qlm_os_irq_exit();
}
