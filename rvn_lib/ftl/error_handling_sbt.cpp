// The error-handling manager's sealed block table (map-page superblocks to
// move for data retention) and read-disturb counting with the relocation
// range it hands to the block FTL.
#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "block.h"
#include "error_handling.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"

namespace {

// Doubles as the answer of sbt_peek when no block qualifies and as the "nothing reported yet" mark
// of mpage_reported_blk. It can't be mistaken for an entry, since indexes stay below num_blk.
constexpr xt_u32 SBT_NONE = 0xFFFFFFFF;

// A non-null param is the mark that the table exists, so between release and the next init the
// table functions see no table and fall back to their defaults.
sealed_blk_table *sbt_of(xt_u32 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->err_hdl_mgr && ccp->err_hdl_mgr->rvn_sbt.param ? &ccp->err_hdl_mgr->rvn_sbt : nullptr;
}

bool sbt_index_ok(const sealed_blk_table *t, xt_u32 blk) { return blk >= 2 && blk < t->num_blk; }

// The block FTL's answer whether it holds blk sealed (not sealed while it
// has registered no callback).
bool fm_blk_sealed(rvn_controller *ccp, xt_u32 blk)
{
    flash_mgr_t *f = ccp->flash_mgr;
    if (!f || !f->blk_ftl_is_blk_sealed || !f->is_blk_sealed_ctx)
        return false;
    // The callback gets the block twice, in the registered context and as an argument. The context
    // is one shared object, so this overwrites the block of the previous query.
    f->is_blk_sealed_ctx->sb_id = blk;
    return f->blk_ftl_is_blk_sealed(NO_ERROR, f->is_blk_sealed_ctx, blk) == BLK_IS_SEALED;
}

// Current erase count of blk, or 0 when it can't be looked up. sbt_peek compares it with the count
// stored at listing time.
xt_u32 hotcnt(rvn_controller *ccp, xt_u32 blk)
{
    return ccp->blk_ctrl && blk < ccp->cf.num_blk ? ccp->blk_ctrl->block_manager.blockTable[blk].hotCount : 0;
}

// The caller holds t->lock. A block already listed keeps its first pe and is not counted again, so
// tot_blk equals the number of entries with is_in_sbt set.
void sbt_push_locked(rvn_controller *ccp, sealed_blk_table *t, xt_u32 blk, xt_u32 pe)
{
    if (!sbt_index_ok(t, blk) || t->param[blk].is_in_sbt)
        return;
    t->param[blk].pe = pe;
    t->param[blk].is_in_sbt = 1;
    t->tot_blk++;
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s blk %d, pe %d, tot blk %d\n", "sbt_push", blk, pe, t->tot_blk);
}

}  // namespace

int err_hdl_sbt_init(err_hdl_manager_s *m)
{
    rvn_controller *ccp = m->ccp;
    sealed_blk_table *t = &m->rvn_sbt;
    __linux_spin_lock_init(&t->lock);
    t->num_blk = ccp->cf.num_blk;
    // With num_blk 0 one entry is still allocated, so param is non-null and init succeeds;
    // sbt_index_ok then rejects every block.
    t->param = static_cast<rvn_sbt_param *>(rvn_ctrl_zalloc(ccp, (xt_u64)(t->num_blk ? t->num_blk : 1) *
                                                                     sizeof(rvn_sbt_param)));
    m->mpage_reported_blk = SBT_NONE;
    return t->param ? 0 : -12;
}

void err_hdl_sbt_release(err_hdl_manager_s *m)
{
    rvn_ctrl_free(m->ccp, m->rvn_sbt.param);
    m->rvn_sbt.param = nullptr;
}

// pe has to be the block's present erase count: sbt_peek takes any difference from hotCount as an
// erase since listing and drops the entry.
void sbt_push(xt_u32 dev_id, xt_u32 blk, xt_u32 pe)
{
    sealed_blk_table *t = sbt_of(dev_id);
    if (!t)
        return;
    unsigned long flags;
    linux_spin_lock_irqsave(&t->lock, &flags);
    sbt_push_locked(rvn_get_ctrl(dev_id), t, blk, pe);
    linux_spin_unlock_irqrestore(&t->lock, flags);
}

void sbt_pop(xt_u32 dev_id, xt_u32 blk)
{
    sealed_blk_table *t = sbt_of(dev_id);
    if (!t)
        return;
    unsigned long flags;
    linux_spin_lock_irqsave(&t->lock, &flags);
    // Testing is_in_sbt keeps a repeated pop from lowering tot_blk twice for one block.
    if (sbt_index_ok(t, blk) && t->param[blk].is_in_sbt) {
        t->param[blk] = rvn_sbt_param{};
        t->tot_blk--;
        rvn_log((xt_u8)dev_id, RVN_EH, PL_ACT, "%s blk %d, tot blk %d\n", __func__, blk, t->tot_blk);
    }
    linux_spin_unlock_irqrestore(&t->lock, flags);
}

// Picks the listed, sealed block with the highest pe and leaves it listed; sbt_pop removes it. On
// a tie the lower index wins: blocks 4, 7 and 8 with pe 5, 9 and 9 give 7.
xt_u32 sbt_peek(xt_u32 dev_id)
{
    sealed_blk_table *t = sbt_of(dev_id);
    if (!t)
        return SBT_NONE;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    xt_u32 best = SBT_NONE, best_pe = 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&t->lock, &flags);
    // tot_blk is tested on each turn, so the scan also ends once the last entry has been dropped
    // as stale.
    for (xt_u32 b = 2; t->tot_blk && b < t->num_blk; b++) {
        rvn_sbt_param *p = &t->param[b];
        if (!p->is_in_sbt || !fm_blk_sealed(ccp, b))
            continue;
        // An entry that can't beat the best so far is passed over before its erase count is
        // checked, so a stale one may stay listed until a later call reaches it.
        if (best != SBT_NONE && p->pe <= best_pe)
            continue;
        const xt_u32 cur = hotcnt(ccp, b);
        if (p->pe == cur) {
            best = b;
            best_pe = p->pe;
            continue;
        }
        // Erased since it was listed: its data has gone already.
        rvn_log((xt_u8)dev_id, RVN_EH, PL_ACT, "%s skip blk %d because pe is different %d %d\n", __func__, b, p->pe,
                cur);
        *p = rvn_sbt_param{};
        t->tot_blk--;
    }
    if (best != SBT_NONE)
        rvn_log((xt_u8)dev_id, RVN_EH, PL_ACT, "%s blk %d, pe %d, tot blk %d\n", __func__, best, best_pe, t->tot_blk);
    linux_spin_unlock_irqrestore(&t->lock, flags);
    return best;
}

// Not a pure query: while en_open_sys_blk is set, asking about an unsealed block also lists it.
xt_32 blk_is_in_sbt(xt_u32 dev_id, xt_u32 blk)
{
    sealed_blk_table *t = sbt_of(dev_id);
    if (!t || !sbt_index_ok(t, blk))
        return 0;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    unsigned long flags;
    linux_spin_lock_irqsave(&t->lock, &flags);
    xt_32 r = t->param[blk].is_in_sbt ? 1 : 0;
    // One setting of the switch serves one block, since it is cleared here. The lock is already
    // held, hence sbt_push_locked; sbt_push would try to take it again and hang.
    if (t->en_open_sys_blk && !fm_blk_sealed(ccp, blk)) {
        sbt_push_locked(ccp, t, blk, hotcnt(ccp, blk));
        t->en_open_sys_blk = 0;
        r = 1;
    }
    linux_spin_unlock_irqrestore(&t->lock, flags);
    return r;
}

// Returns 1 when no listed block is sealed, or without a table. Erase counts are not compared, so
// a 0 here doesn't promise that sbt_peek finds a block: it may drop the stale entries and return
// SBT_NONE.
xt_u32 is_sbt_sealed_blk_empty(xt_u32 dev_id)
{
    sealed_blk_table *t = sbt_of(dev_id);
    if (!t)
        return 1;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    xt_u32 r = 1;
    unsigned long flags;
    linux_spin_lock_irqsave(&t->lock, &flags);
    for (xt_u32 b = 2; t->tot_blk && b < t->num_blk && r; b++)
        if (t->param[b].is_in_sbt && fm_blk_sealed(ccp, b))
            r = 0;
    linux_spin_unlock_irqrestore(&t->lock, flags);
    return r;
}

// Asks the block FTL directly, without the table, so it also answers for blocks that aren't
// listed.
xt_u32 is_sbt_blk_sealed(xt_u32 dev_id, xt_u32 blk)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp && fm_blk_sealed(ccp, blk) ? BLK_IS_SEALED : 0;
}

void vu_open_usr_blk_dr(xt_u32 dev_id, xt_u32 on)
{
    if (sealed_blk_table *t = sbt_of(dev_id)) t->en_open_usr_blk = on;
}
void vu_sealed_urs_blk_dr(xt_u32 dev_id, xt_u32 on)
{
    if (sealed_blk_table *t = sbt_of(dev_id)) t->en_closed_usr_blk = on;
}
// Lasts until blk_is_in_sbt meets an unsealed block and clears it, so it must be set again for
// each further block.
void vu_open_sys_blk_dr(xt_u32 dev_id, xt_u32 on)
{
    if (sealed_blk_table *t = sbt_of(dev_id)) t->en_open_sys_blk = on;
}
void vu_sealed_sys_blk_dr(xt_u32 dev_id, xt_u32 on)
{
    if (sealed_blk_table *t = sbt_of(dev_id)) t->en_closed_sys_blk = on;
}

// ---------------------------------------------------------------------------
// Read disturb
// ---------------------------------------------------------------------------

void increase_read_cnt_new(block_ctrl *bcp, rvn_app_cmd_new *app_io)
{
    // Reads are counted per CPU and folded into the shared total only now and then, to keep the
    // read path off a common counter. The total therefore lags: with 8 CPUs and an interval of
    // 1024, up to about 8 * 1023 reads may be waiting.
    if (!bcp || !bcp->fblock_rdcnt)
        return;
    rvn_controller *ccp = bcp->ccp;
    const blk_geom *g = &bcp->geo;
    const xt_u64 sw = app_io->app_ctrl.read.sw_pba;
    const xt_u32 blk = addr_sblock(g, sw);
    const xt_u32 e = addr_die_pos(g, sw);
    const xt_u32 n = g->num_blk_entrity;
    const xt_u32 nb = g->cf->num_blk;
    const xt_u64 i = (xt_u64)blk * n + e;
    // The test of e is needed besides that of i: with n 4, block 2 and e 5 the index is 13, inside
    // the array but belonging to die 1 of block 3.
    if (e >= n || blk >= nb || i >= (xt_u64)nb * n) {
        if (rd_drive_down(ccp))
            return;
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ERR,
                "%s: bcp %p, cpu_id %d, qlm_num_online_cpus %d, blk %d, CFG_NUMBER_OF_BLOCK %d, entity %d, "
                "CFG_NUMBER_OF_BLOCKENTITY %d, current index %d, max index %d \n",
                __func__, (void *)bcp, qlm_get_cpuid(), bcp->num_rdcnt_cpus, blk, nb, e, n, (int)i, nb * n);
        FTL_ASSERT(ccp);
        return;
    }
    // The modulo keeps the index inside the per-CPU arrays when the CPU number reaches
    // num_rdcnt_cpus.
    const xt_u32 cpu = (xt_u32)qlm_get_cpuid() % bcp->num_rdcnt_cpus;
    // Threads that share a CPU number (and the sum below, which empties
    // every CPU's count) add to and read the count atomically.
    xt_u32 *mine = &bcp->fblock_rdcnt[cpu][i];
    // A sequential read adds nothing and only looks at the count.
    const xt_u32 cnt = app_io->app_ctrl.read.sub.seq_read ? __atomic_load_n(mine, __ATOMIC_RELAXED)
                                                          : __atomic_add_fetch(mine, 1u, __ATOMIC_RELAXED);
    // The tunables below are set by management commands while reads run:
    // read whole.
    const xt_u32 interval = __atomic_load_n(&ccp->performance_provision, __ATOMIC_RELAXED) ? 16 : 1024;
    // Zero is a multiple of any interval, so without the first test a sequential read on an empty
    // count would run the whole sum.
    if (cnt == 0 || cnt % interval != 0)
        return;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u32 *total = &bm->fblock_rdcnt[blk][e];
    for (xt_u32 c = 0; c < bcp->num_rdcnt_cpus; c++) {
        // Taking and clearing in one step means that a read counted meanwhile on another CPU lands
        // in this sum or the next, not in between.
        const xt_u32 v = __atomic_exchange_n(&bcp->fblock_rdcnt[c][i], 0u, __ATOMIC_RELAXED);
        __atomic_add_fetch(total, v, __ATOMIC_RELAXED);
    }
    const xt_u32 sum = __atomic_load_n(total, __ATOMIC_RELAXED);
    // Keeps the total in units of 65536 reads: 200000 is stored as 3.
    bm->fblock_rdcnt_bak[blk][e] = (xt_u8)(sum >> 16);
    const xt_u32 lo = __atomic_load_n(&ccp->read_disturb_lower_bound, __ATOMIC_RELAXED), hi = __atomic_load_n(&ccp->read_disturb_higher_bound, __ATOMIC_RELAXED);
    // The limit rises linearly with the block number: bounds 1000 and 2000 over 100 blocks give
    // 1000 for block 0, 1500 for 50 and 1990 for 99. hi must not be below lo, as the difference is
    // unsigned; the 64-bit product avoids overflow.
    const xt_u32 threshold = lo + (xt_u32)((xt_u64)(hi - lo) * blk / nb);
    if (sum < threshold)
        return;
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s Triggered read disturb on block %d\n", __func__, blk);
    reg_read_distb_info(ccp->flash_mgr, sw);
    // Counting starts afresh whatever became of the request, since reg_read_distb_info returns no
    // result.
    __atomic_store_n(total, 0u, __ATOMIC_RELAXED);
    bm->fblock_rdcnt_bak[blk][e] = 0;
    for (xt_u32 c = 0; c < bcp->num_rdcnt_cpus; c++)
        __atomic_store_n(&bcp->fblock_rdcnt[c][i], 0u, __ATOMIC_RELAXED);
}

// The last page of the program pass before (back) or the end of the pass
// holding (!back) page p.
static xt_u32 rd_pass_adjust(block_ctrl *bcp, xt_u32 p, bool back)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (!bcp->page_property_B17 || p >= cf->num_pg)
        return p;
    const xt_u8 t = bcp->page_property_B17[p].page_type;
    xt_u32 d = 0;
    if (back) {
        // Page 100 of type 4 steps back to 97 with nand_type 5 and to 99 otherwise. A step past
        // the start of the block gives page 0.
        if (cf->nand_type == 5)
            d = (t == 2 || t == 5) ? 2 : ((t == 4 || t >= 6) ? 3 : 1);
        else
            d = (t == 2 || t == 5 || t == 8) ? 2 : 1;
        return p >= d ? p - d : 0;
    }
    // Here page 100 of type 4 stays at 100 with nand_type 5 and becomes 101 otherwise; the result
    // is capped at the last page.
    if (cf->nand_type == 5)
        d = (t == 1 || t == 5) ? 1 : (t == 3 ? 2 : 0);
    else
        d = (t == 1 || t == 4 || t == 7) ? 1 : 0;
    return p + d < cf->num_pg ? p + d : cf->num_pg - 1;
}

void reg_read_distb_info(flash_mgr_t *fmp, xt_u64 pba)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    rvn_scheduler *s = ccp->scheduler;
    const xt_u8 dev = ccp->rvn_devID;
    // Requests are dropped unless the scheduler runs, the device is ready and the drive is up.
    if (!bcp || !s || sched_system_state(s) != STS_RUN || qlm_atomic_read(&s->device_ready) != CSP_READY ||
        rd_drive_down(ccp))
        return;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 blk = addr_sblock(g, pba);
    if (blk >= cf->num_blk)
        return;
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[blk];
    if (bp->stream == RVN_SYS_STREAM)
        return;
    // The scheduler closes the block meanwhile.
    const xt_u8 st = sblock_status(bp);
    if (st != BS_ACTIVE_BLOCK && st != BS_SEALED_BLOCK) {
        rvn_log(dev, RVN_EH, PL_ACT, "no need to move data on sblock %d, pba %llxh, status %d\n", blk,
                (unsigned long long)pba, st);
        return;
    }
    const xt_u64 last = get_offset_pba(bcp, (xt_u16)blk, -1, 1);
    // Only logged; the range is still built.
    if (get_data_space(bcp, pba) < get_data_space(bcp, last))
        rvn_log(dev, RVN_EH, PL_ACT,
                "read dist triggered at meta log: pba %llxh: after the last use data pba%llxh, off0 %xh, off1 %xh\n",
                (unsigned long long)pba, (unsigned long long)last, get_data_space(bcp, pba),
                get_data_space(bcp, last));
    const xt_u64 clear = (xt_u64)cf->hw_mask_of | ((xt_u64)cf->sw_mask_pg << cf->sw_off_pg) |
                         ((xt_u64)cf->sw_mask_pl << cf->hw_off_pl);
    // Clearing the page and plane bits moves the start to page 0 of the die that was read, so the
    // range covers that die from its beginning.
    const xt_u64 start = valid_data_pba(bcp, pba) & ~clear;
    const xt_u32 m = addr_die_pos(g, start);
    xt_u32 last_page, last_die;
    // When the last used address lies in this superblock, the range ends there and the block is
    // flagged for an early switch. Otherwise it runs to the final page and die.
    if (addr_sblock(g, last) == blk) {
        last_page = addr_page(g, last);
        last_die = addr_die_pos(g, last);
        qlm_active_blk *a = nullptr;
        for (qlm_active_blk &x : bcp->block_manager.blk_fifo.blk_list)
            if (x.blk_id == blk && (x.status == BS_ACTIVE_BLOCK || x.status == BS_OPEN_BLOCK))
                a = &x;
        if (a)
            __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);  // tested by the buffer-to-NAND thread
        else
            rvn_log(dev, RVN_EH, PL_WNT, "%s, can't get act blk frm sb %d, str %d\n", __func__, blk, bp->stream);
        __atomic_store_n(&bp->early_blk_switch_flag, 1, __ATOMIC_RELAXED);
    } else {
        last_page = cf->num_pg - 1;
        last_die = g->num_blk_entrity - 1;
    }
    // Works on the view that a pass is written die by die. If the last write is on die 5, die 7
    // hasn't had this pass and ends at the one before, while die 3 has all of it and ends at the
    // pass's last page. On the same die last_page stands.
    if (last_die < m)
        last_page = rd_pass_adjust(bcp, last_page, true);
    else if (last_die > m)
        last_page = rd_pass_adjust(bcp, last_page, false);
    // Same superblock and die as start, with only the page replaced.
    const xt_u64 end = valid_data_pba(bcp, (start & ~((xt_u64)cf->sw_mask_pg << cf->sw_off_pg)) |
                                               ((xt_u64)last_page << cf->sw_off_pg));
    rvn_log(dev, RVN_EH, PL_ACT, "%s pba %llx appendpoint %llx lst pba %llxh, sblk %d last_page %d\n", __func__,
            (unsigned long long)pba, (unsigned long long)get_append_point(bcp, (xt_u16)blk, 0),
            (unsigned long long)last, blk, last_page);
    read_distb_info *reg = fmp->read_distb_ctx;
    if (!reg)
        return;
    rvn_log(dev, RVN_EH, PL_ACT, "%s blk %d, start pba %llxh, end pba %llxh, pg %d\n", __func__, blk,
            (unsigned long long)start, (unsigned long long)end, last_page);
    if (!fmp->blk_ftl_read_distb_cb)
        return;
    // The registered context supplies just qlm_mdrv. The record lives on the stack, so the
    // callback must copy what it needs after returning.
    read_distb_info rec{};
    rec.qlm_mdrv = reg->qlm_mdrv;
    rec.sb_id = blk;
    rec.start_pba = start;
    rec.end_pba = end;
    // A count from page 0: last_page 99 gives 100.
    rec.num_page = last_page + 1;
    rec.stream = bp->stream;
    fmp->blk_ftl_read_distb_cb(NO_ERROR, &rec, 0);
}

// Steps to the next page with all other address bits kept. With num_pg 100, page 98 gives 99 and
// page 99 gives all ones, which also stands for an unknown drive.
xt_u64 read_dis_next_b2n_pba(xt_u8 dev, xt_u32 blk_id, xt_u64 cur_b2n_pba)
{
    (void)blk_id;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp)
        return ~0ULL;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u64 pmask = (xt_u64)cf->sw_mask_pg << cf->sw_off_pg;
    const xt_u64 page = ((cur_b2n_pba & pmask) >> cf->sw_off_pg) + 1;
    if (page >= cf->num_pg)
        return ~0ULL;
    return (cur_b2n_pba & ~pmask) | (page << cf->sw_off_pg);
}
