// Victims for garbage collection on a running simulated drive, for the GC
// tests and benchmark: the host stream's open superblock is made to move on,
// its data programmed and its map log written (as the block FTL's metadata
// flusher will), so that the device layer seals it; the block FTL's table is
// then told, as its seal path will tell it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "act_blk.h"
#include "b2n_manager.h"
#include "flashmanager.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "rvn_controller.h"

inline bool gc_rig_wait(const std::function<bool()> &cond, int secs = 30)
{
    for (int i = 0; i < secs * 1000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

// The block FTL's table learns `blk` sealed, of `stream`, with `consumed`
// bytes written to it.
inline void gc_rig_mark_sealed(qlm_mul_drv *d, xt_u32 blk, xt_u64 consumed, xt_u32 stream = 0)
{
    mim_mem_id_t *t = d->gpmem_id;
    t->ps.param[blk].state = MIM_SEALED_MEM_ID;
    t->ps.param[blk].stream = stream;
    qlm_atomic_set(&t->param_nps[blk].seal, SEAL_DONE);
    qlm_atomic_set(&t->param_nps[blk].size, 1);
    qlm_atomic64_set(&t->param_nps[blk].c_space, (xt_64)consumed);
}

// The map log of superblock `blk` on stream 3 (two units, the block's last
// write), offered until the stream takes the block; true once written.
inline bool gc_rig_map_log(xt_u8 idx, xt_u16 blk)
{
    struct done_t {
        std::mutex m;
        std::condition_variable cv;
        bool called = false;
    } done;
    std::vector<xt_u8> mlog(2 * 4096, 0x5A);
    // The device layer's context of a write starts with its map entries.
    struct holder {
        blk_ftl_gc_wr_ctx w;
        done_t *d;
    } h{};
    h.d = &done;
    rvn_controller *ccp = rvn_get_ctrl(idx);
    blk_ftl_io_ctx io{};
    io.stream = 3;
    xt_u32 n = 0;
    io.qid = fm_wr_qid(ccp, 3, 0, &n);
    io.len = 2;
    io.host_addr = mlog.data();
    io.sid = blk;
    io.last = 1;
    io.context = &h;
    io.pos_ctx.rvn_devID = idx;
    io.cb = [](qlmError, void *c, xt_u32) -> qlmError {
        done_t *x = static_cast<holder *>(c)->d;
        std::lock_guard<std::mutex> g(x->m);
        x->called = true;
        x->cv.notify_all();
        return NO_ERROR;
    };
    qlmError r = ERROR_INVALID_MID;
    for (int i = 0; i < 20000 && r != NO_ERROR; i++) {
        io.len = 2;
        r = rvn_submit_write(&io);
        if (r != NO_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r != NO_ERROR) return false;
    std::unique_lock<std::mutex> g(done.m);
    return done.cv.wait_for(g, std::chrono::seconds(30), [&] { return done.called; });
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
    // The read-disturb mark asks the stream to move on.
    a->rd_distb_in = 1;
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

// Seals the host stream's open superblock with a map log of the test's own
// (gc_rig_move_on, then the map log): the block, or GC_NONE.
inline xt_u32 gc_rig_seal_host_block(qlm_mul_drv *d, rvn_controller *ccp, xt_u64 filler,
                                     const std::function<int(xt_u64, xt_u32)> &write)
{
    const xt_u32 blk = gc_rig_move_on(ccp, filler, write);
    if (blk == GC_NONE || !gc_rig_map_log(ccp->rvn_devID, (xt_u16)blk)) return GC_NONE;
    const BLOCK_PARAM &bp = ccp->blk_ctrl->block_manager.blockTable[blk];
    if (!gc_rig_wait([&] { return bp.status == BS_SEALED_BLOCK; })) return GC_NONE;
    gc_rig_mark_sealed(d, blk, (xt_u64)bp.total_aval_len * 4096);
    return blk;
}

// Moves the host stream on from its open superblock and waits until the
// block FTL's metadata flusher has written its map log and footer and the
// table has it sealed: the block, or GC_NONE.
inline xt_u32 gc_rig_seal_by_flusher(qlm_mul_drv *d, rvn_controller *ccp, xt_u64 filler,
                                     const std::function<int(xt_u64, xt_u32)> &write)
{
    const xt_u32 blk = gc_rig_move_on(ccp, filler, write);
    if (blk == GC_NONE) return GC_NONE;
    mim_mem_id_t *t = d->gpmem_id;
    if (!gc_rig_wait([&] {
            return t->ps.param[blk].state == MIM_SEALED_MEM_ID && qlm_atomic_read(&t->param_nps[blk].seal) == SEAL_DONE;
        }))
        return GC_NONE;
    return blk;
}

// Moves the open superblocks of the host and GC streams on once they took
// `units` (the read-disturb mark asks a stream to switch), so that a small
// card's large superblocks fill and recycle in a test's time.
inline void gc_rig_switch_blocks(b2n_manager_s *b2n, xt_u64 units)
{
    for (xt_u8 st = 0; st <= 1; st++) {
        qlm_active_blk *a = get_act_blk(b2n, st, 0, 1);
        if (a && a->stream == st && a->booked_sz >= units && !a->rd_distb_in) {
            a->rd_distb_in = 1;
            b2n_wake(b2n);
        }
    }
}
