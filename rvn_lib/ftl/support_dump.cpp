// Support dumps of a drive; see support_dump.h.
#include "support_dump.h"

#include <cstdarg>
#include <cstdio>

#include "address.h"
#include "b2n_manager.h"
#include "b2n_stat.h"
#include "block.h"
#include "diagnosis.h"
#include "fifo.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "perf_stat.h"
#include "qlm_linux_funcs.h"
#include "queue_diag.h"
#include "reg_script.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "sblock_list.h"
#include "scheduler.h"
#include "scheduler_hooks.h"
#include "se_drain.h"
#include "secure_erase.h"
#include "writer.h"

// Formats the state of a drive as log lines; the one routine here that changes the drive is the
// secure-erase test. Entry points that take a device number look up its controller and return
// early when a manager they need is absent, while the superblock printers work from a block_ctrl.
// Lines sent through rvn_dump_log go to the driver log and to a host log, so a dump that wants a
// file copy opens that host log first and closes it last. Tables are largely read while the drive
// runs, so the values in one dump need not belong to the same instant.
void rvn_dump_log(int log, xt_u32 dev, xt_u32 module, xt_u32 level, const char *fmt, ...)
{
    // A longer message is cut to 1023 characters plus the terminator, because vsnprintf writes no
    // more than the size it is given.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so a percent sign inside it is not
    // interpreted a second time.
    rvn_log(dev, module, level, "%s", line);
    // A log that is not open refuses the write; the console has the line.
    (void)qlm_logprintf(log, "%s", line);
}

// ---------------------------------------------------------------------------
// Snapshots
// ---------------------------------------------------------------------------

void rvn_snapshot_tables(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // The acquire load keeps the reads of the controller's managers further down from moving ahead
    // of the readiness test. A nonzero probe_sr also ends the call before anything is printed.
    if (!ccp || !ctrl_scheduler(ccp) || !ccp->ftl_mq_ctx || !__atomic_load_n(&ccp->init_ready, __ATOMIC_ACQUIRE) ||
        qlm_atomic_read(&ccp->probe_sr))
        return;
    rvn_scheduler *sch = ctrl_scheduler(ccp);
    // The snapshot's own clock: the scheduler's pass clock is its thread's,
    // which may be in a pass still.
    const xt_u64 now = qlm_gettimeus();
    // Just the low 32 bits of the microsecond clock are printed here, and they wrap about every
    // 71.6 minutes; the host log line further down carries the full value.
    rvn_log(dev, RVN_INIT, PL_LOG, "Calling %s, timestamp %10u\n", __func__, (xt_u32)now);
    if (__atomic_load_n(&sch->snapshot_table_on, __ATOMIC_ACQUIRE) == 1) {
        rvn_log(dev, RVN_INIT, PL_WNT, "Re-entry SnapshotTable function.. exit.\n");
        return;
    }
    __atomic_store_n(&sch->snapshot_table_on, 1, __ATOMIC_RELEASE);
    (void)qlm_initlog(QLM_LOG_FCQ);
    rvn_dump_log(QLM_LOG_FCQ, dev, RVN_INIT, PL_LOG, "Snapshot of drive %u, timestamp %llu us\n", dev,
                 (unsigned long long)now);
    if (sched_system_state(sch) > STS_DETECT) print_reg(dev);
    qlmv_dump_driver_counter(ccp->dev_handle.fdk);
    print_background_status(sch);
    // Code 2 prints both variants of the write command table. They are directed at QLM_LOG_FCQ, so
    // this call has to stay between the opening and the closing of that log.
    rvn_dump_app_q(dev, 2);
    (void)qlm_closelog(QLM_LOG_FCQ);
    if (ccp->b2n_mgr) print_act_blk(ccp->b2n_mgr);
    if (ccp->blk_ctrl) {
        rvn_log(dev, RVN_BLK, PL_ACT, "RecycleFIFO:\n");
        fifo_print(&ccp->blk_ctrl->block_manager.recycleBlockFifo, dev);
    }
    if (ccp->map_mgr && ccp->blk_ctrl) get_free_sblock_num(ccp->map_mgr);
    (void)qlm_flushlog(QLM_LOG_SLOG);
    // The value 2 marks a finished snapshot. Only 1 turns a caller away, so the next snapshot can
    // run. A return added between the two stores would leave 1 behind and block later snapshots.
    __atomic_store_n(&sch->snapshot_table_on, 2, __ATOMIC_RELEASE);
}

void snapshot_tables(void) { rvn_snapshot_tables(0); }

// Prints the driver counters before and after the other dumps, so the difference between the two
// shows what moved meanwhile. Unlike rvn_snapshot_tables it neither touches the re-entry flag nor
// opens a host log.
void rvn_snapshot_tables_pf(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->scheduler || qlm_atomic_read(&ccp->probe_sr)) return;
    qlmv_dump_driver_counter(ccp->dev_handle.fdk);
    qlmv_dump_driver_polling_profile(ccp->dev_handle);
    rvn_dump_app_q(dev, 2);
    // Together with the call before it, this prints the buffer-to-NAND time statistics twice and
    // the write command table as variants 1, 0 and 1.
    rvn_dump_app_q(dev, 1);
    qlmv_dump_driver_counter(ccp->dev_handle.fdk);
}

// Code 0 prints variant 0 of the write command table and nothing else. Any other code prints the
// time statistics and variant 1, and code 2 adds variant 0 after them.
void rvn_dump_app_q(xt_u8 dev, xt_u32 op_code)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->write_mgr) return;
    if (op_code == 0) {
        print_acmd_wr(QLM_LOG_FCQ, ccp->write_mgr, 0);
        return;
    }
    rvn_dump_b2n_time_stat(dev);
    print_acmd_wr(QLM_LOG_FCQ, ccp->write_mgr, 1);
    if (op_code == 2) print_acmd_wr(QLM_LOG_FCQ, ccp->write_mgr, 0);
}

void rvn_dump_nvme_q(xt_u8, xt_u16, xt_u32) {}
void rvn_dump_ws(xt_u8) {}
void dump_ws(void) {}
void rvn_dump_nvme(xt_u8) {}
void dump_nvme(void) {}
xt_u64 rvn_rd_debug_func(xt_u8, xt_u32) { return 0; }

void rvn_dump_sblk(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // print_sblock itself turns away a null block_ctrl or one without geometry, so testing the
    // controller is enough here.
    if (ccp) print_sblock(ccp->blk_ctrl);
}
void dump_sblk(void) { rvn_dump_sblk(0); }

void rvn_dump_b2n_stat(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp) print_b2n_stat(ccp->blk_ctrl);
}

void rvn_rebuild_cnt(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->diag_mgr) return;
    const diag_manager *dm = ccp->diag_mgr;
    rvn_log(dev, RVN_INIT, PL_ACT, "dev %d rebuild cnt hot=%d gc=%d head=%d diag=%d other=%d\n", dev,
            dm->rebuild_cnt[0], dm->rebuild_cnt[1], dm->rebuild_cnt[2], dm->rebuild_cnt[3], dm->rebuild_cnt[4]);
    // The format below prints sixteen entries in groups of four, so cmd_plane has to hold at least
    // that many.
    const xt_u32 *p = dm->cmd_plane;
    rvn_log(dev, RVN_INIT, PL_ACT,
            "dev %d rebuild pl cnt[%d,%d,%d,%d, %d,%d,%d,%d, %d,%d,%d,%d, %d,%d,%d,%d]\n", dev, p[0], p[1], p[2], p[3],
            p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

// Logs the requested address and length alone; no flash is read and no data is printed.
void rvn_dump_data(xt_u8 dev, xt_u64 swpba, xt_u32 num_4k)
{
    rvn_log(dev, RVN_INIT, PL_ACT, "dump pba %llxh data length %d.\n ", (unsigned long long)swpba, num_4k);
}

void rvn_secure_erase_test(xt_u8 dev, xt_u32)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->scheduler) return;
    rvn_scheduler *sch = ccp->scheduler;
    sched_set_stop_internal(sch, 1);
    // The scheduler's hand-off, as the secure erase's: its free system and
    // the other background machines stay idle until the erase is over (the
    // free system would erase the same superblocks meanwhile), then the
    // free system starts again and the drive comes back to running.
    blk_ftl_se_in_progress(dev, 1);
    // r carries the first error through the sequence: a failed reset skips the padding check, and
    // a failure of either skips both the sealing and the erase.
    qlmError r = rvn_security_erase_reset_bf2n(dev);
    if (r == NO_ERROR) r = rvn_security_erase_check_padding_status(dev);
    // A drain that failed has asserted: erasing under data still in flight
    // would be worse than no erase.
    if (r == NO_ERROR) {
        rvn_security_erase_seal_block(dev);
        r = blk_ftl_secure_erase(dev);
    }
    // Both settings are undone in the reverse order of their setting, on success and on failure
    // alike. An early return added above would leave the background machines idle and internal
    // writes stopped.
    blk_ftl_se_in_progress(dev, 0);
    sched_set_stop_internal(sch, 0);
    // Only the low byte of the result is logged, so a code of 0x123 would appear as 23h.
    rvn_log(dev, RVN_INIT, PL_ACT, " %s, status %xh   ~~~~~~~~~~~\n", __func__, (xt_u32)(r & 0xFF));
}

// ---------------------------------------------------------------------------
// Superblock tables
// ---------------------------------------------------------------------------

namespace {

// A block_ctrl that is not attached to a controller yields RVN_NO_DRIVE, so its table can still be
// logged.
xt_u32 dev_of(const block_ctrl *bcp) { return bcp->ccp ? bcp->ccp->rvn_devID : RVN_NO_DRIVE; }

// Both callers have checked that bcp and its geo.cf are set, and the code below relies on it.
// skip_virgin leaves out rows with status 0 and selects the shorter first line for the rows that
// remain.
void sblock_table(block_ctrl *bcp, bool skip_virgin)
{
    const xt_u32 dev = dev_of(bcp);
    rvn_controller *ccp = bcp->ccp;
    if (ccp && ccp->b2n_mgr) print_act_blk(ccp->b2n_mgr);
    // A failed open is only warned about, since rvn_dump_log still sends each line to the driver
    // log.
    if (qlm_initlog(QLM_LOG_BLOCK) != 0) rvn_log(dev, RVN_BLK, PL_WNT, "Can't open block log\n");
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const int L = QLM_LOG_BLOCK;
    for (int i = 0; i < 8; i++) {
        rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "OpenBlockFIFO %d:\n", i);
        fifo_print(&bm->openBlockFifo[i], (xt_u8)dev);
    }
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "RecycleFIFO:\n");
    fifo_print(&bm->recycleBlockFifo, (xt_u8)dev);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "Fast recycler FIFO:\n");
    fifo_print(&bm->fast_rcl_fifo, (xt_u8)dev);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "WL FIFO:\n");
    fifo_print(&bm->freeWLBlockFifo, (xt_u8)dev);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "BB pba FIFO:\n");
    fifo_print(&bm->fast_rcl_fifo_bb_pba, (xt_u8)dev);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "Statistics");
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "Max HC %xh, Min %xh, Ave %xh, wl_max %xh, wl_min %xh\n", bcp->max_hot_hc,
                 bcp->min_cold_hc, bcp->aveHotCount, bcp->wl_threshold_max, bcp->wl_threshold_min);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "wl index1 %d wl index2 %d \n", bcp->wl_block_index1, bcp->wl_block_index2);
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "Start dumping all super blocks on the card ...\n");
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Printed for diagnosis from any thread without the table's owners
    // stopping: a row may print half updated (suppressed in the race
    // checks, scripts/tsan.supp).
    for (xt_u32 s = 0; bm->blockTable && s < cf->num_blk; s++) {
        const BLOCK_PARAM *b = &bm->blockTable[s];
        if (skip_virgin && b->status == 0) continue;
        // The first valid address of the superblock serves two purposes: it is printed as st_PBA,
        // and its translation gives the physical block number.
        const xt_u64 P = get_first_valid_pba_sblock(bcp, s);
        // The software address is translated first and the block field is then cut out of the
        // hardware address. With hw_off_blk 20 and hw_mask_blk 0xFFF, a translated address of
        // 0x12345678 gives block 0x123. The row shows it beside s because remapping can make the
        // two differ.
        const xt_u32 phy = (xt_u32)((remap_xlat(bcp, P) >> cf->hw_off_blk) & cf->hw_mask_blk);
        xt_u32 level = PL_ACT;
        if (skip_virgin) {
            rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "BLOCK[%d], phy blk %d: status: %d, HC: %d, str: %d, TSP: %xh\n", s,
                         phy, b->status, b->hotCount, b->stream, (xt_u32)b->total_aval_len);
        } else {
            // In the full table, rows with status 0 and sealed rows go out at PL_LOG and the
            // others at PL_ACT. The second line of a row reuses the level, so a filter by level
            // keeps or drops both lines together.
            level = (b->status == 0 || b->status == BS_SEALED_BLOCK) ? PL_LOG : PL_ACT;
            rvn_dump_log(L, dev, RVN_BLK, level,
                         "BLOCK[%d<-%d] status %d HC %d stream %d TSP %xh rec %d wl_tag %d alloc_t %d die_remap %8xh\n",
                         s, phy, b->status, b->hotCount, b->stream, (xt_u32)b->total_aval_len, b->rhc, b->wl_tag,
                         (xt_u32)b->alloc_time, (xt_u32)b->l2p_die_map);
        }
        rvn_dump_log(L, dev, RVN_BLK, level,
                     "      cmp_sz %xh ucmp_sz %xh pd_sz %xh st_PBA %llxh ML_PBA %llxh lst_pba %llxh App PBA 0x%llxh, FS %xh\n",
                     (xt_u32)b->total_cp_sz, (xt_u32)b->total_ucp_sz, (xt_u32)b->total_padding_len,
                     (unsigned long long)P, (unsigned long long)b->ml_PBA, (unsigned long long)b->lst_val_PBA,
                     (unsigned long long)b->append_PBA, (xt_u32)b->freeSpace);
        // Lets the console and the log files keep up.
        qlm_udelay(2);
    }
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, "------------------------------------------------------------------\n");
    rvn_dump_log(L, dev, RVN_BLK, PL_ACT, " ----------End of block log, total size %d .\n", 0);
    (void)qlm_flushlog(L);
    (void)qlm_closelog(L);
}

} // namespace

void print_sblock(block_ctrl *bcp)
{
    // The table walk takes its row count and address fields from geo.cf, so nothing is printed
    // without it.
    if (bcp && bcp->geo.cf) sblock_table(bcp, false);
}

void rvn_print_sblock(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp && ccp->blk_ctrl && ccp->blk_ctrl->geo.cf) sblock_table(ccp->blk_ctrl, true);
}

// Lists how much room is left in each superblock with status 2 to 4. Sealed ones are computed from
// the table's own totals, active and open ones from the counts in their slot of blk_list. An
// inconsistent slot raises an assert and ends the listing before the total is printed.
void rvn_print_blk_statu(block_ctrl *bcp)
{
    if (!bcp || !bcp->geo.cf || !bcp->ccp) return;
    rvn_controller *ccp = bcp->ccp;
    const xt_u32 dev = ccp->rvn_devID;
    print_sblock(bcp);
    if (ccp->b2n_mgr) print_act_blk(ccp->b2n_mgr);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u32 used = 0;
    // Superblocks 0 and 1 are the system ones and are left out. The index is held below both the
    // manager's count and the geometry's, whichever is smaller.
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *b = &bm->blockTable[s];
        // The hand-out fills a slot and sets its superblock's status under
        // the list lock, and the slot keeps the superblock until after the
        // close has sealed it; the completions add to the slot's counts. So
        // an active or open row and its slot are read under the lock (the
        // counts whole) and printed after it.
        unsigned long fl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        // Status and stream are copied under the lock, and the decisions below use these copies,
        // so a superblock sealed after the unlock is still handled by the branch its slot counts
        // were read for.
        const xt_u8 status = sblock_status(b);
        const xt_u8 stream = __atomic_load_n(&b->stream, __ATOMIC_RELAXED);
        bool found = false;
        xt_u8 slot_stream = 0;
        xt_u64 cp = 0, spare = 0, ucp = 0, last = 0;
        if (status == BS_ACTIVE_BLOCK || status == BS_OPEN_BLOCK) {
            for (const qlm_active_blk &a : bm->blk_fifo.blk_list)
                if (a.blk_id == s) {
                    found = true;
                    slot_stream = __atomic_load_n(&a.stream, __ATOMIC_RELAXED);
                    cp = slot_count(&a.cp_cpl_sz);
                    spare = slot_count(&a.size_spare_padding);
                    ucp = slot_count(&a.ucp_cpl_sz);
                    last = slot_count(&a.lst_val_PBA);
                    break;
                }
        }
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        // The lock has been released by now, so this continue and the returns below cannot leave
        // it held, and the logging and asserts run outside it.
        if (status < 2 || status > 4) continue;
        xt_u64 aval;
        xt_u32 st;
        if (status == BS_SEALED_BLOCK) {
            // The table's totals are in the unit of the capacity and are subtracted directly: a
            // capacity of 1000h with 300h uncompressed and 500h compressed leaves 800h.
            aval = b->total_aval_len - b->total_ucp_sz - b->total_cp_sz;
            last = b->lst_val_PBA;
            // The status printed at the end of the line is this flag, 1 for sealed and 0 for
            // active or open, and not the superblock's own status value.
            st = 1;
        } else {
            // Status and slot were read under one lock, so an active or open superblock without a
            // slot means that the table and the list disagree.
            if (!found) {
                rvn_log(dev, RVN_BLK, PL_ACT, "%s, can not find the active block %d\n", __func__, s);
                rvn_ftl_assert(ccp, __func__, __LINE__);
                return;
            }
            // A slot carrying stream 3, 4 or 5 is treated as an inconsistency, not as a row to
            // print.
            if (slot_stream >= 3 && slot_stream <= 5) {
                rvn_ftl_assert(ccp, __func__, __LINE__);
                return;
            }
            // Compressed data and its padding must together fill whole units of 4120. For example,
            // cp 41000 and spare 200 make 41200, which is 10 units with no remainder, while 41201
            // leaves 1 and asserts.
            const xt_u64 n = (cp + spare) / 4120, r = (cp + spare) % 4120;
            if (r) {
                rvn_log(dev, RVN_SYS, PL_ERR, "hd_off %d cp_cpl_sz %d spare_padding %d cp_len_4k %d\n", (xt_u32)r,
                        (xt_u32)cp, (xt_u32)spare, (xt_u32)n);
                rvn_ftl_assert(ccp, __func__, __LINE__);
                return;
            }
            // ucp is already counted in units, so it is added to n undivided: a capacity of 1000
            // with ucp 100 and n 10 leaves 890.
            aval = b->total_aval_len - (ucp + n);
            st = 0;
        }
        rvn_log(dev, RVN_BLK, PL_ACT,
                "%s, blk %d, stream %d, cpcty %xh, aval space %xh, lst_4k_pba 0x%xh, status %d\n", __func__, s,
                stream, (xt_u32)b->total_aval_len, (xt_u32)aval, (xt_u32)last, st);
        used++;
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "%s total used blk num %d\n", __func__, used);
}

qlmError blk_status_show(xt_u8 dev, xt_u32 blk_index)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->blk_ctrl->block_manager.blockTable) return ERROR_INVALID_PARAM;
    // The index is checked before the table is addressed; the highest one accepted is num_blk - 1.
    if (blk_index >= ccp->cf.num_blk) return ERROR_INVALID_PARAM;
    const BLOCK_PARAM *b = &ccp->blk_ctrl->block_manager.blockTable[blk_index];
    // The list lock is not taken, so on a running drive the fields of this record may come from
    // different moments.
    rvn_log(dev, BLK_SYS, PL_ACT,
            "blk[%d]:\n   status     - %d\n   freespace  - %d\n   hotCount   - %d\n   rhc        - %d\n   stream     - %d\n   totalCpSz  - %d\n   totaluCpSz - %d\n   wlTag      - %d\n   slc erase  - %d\n",
            blk_index, sblock_status(b), sblock_free_space(b), __atomic_load_n(&b->hotCount, __ATOMIC_RELAXED), b->rhc, b->stream, (xt_u32)b->total_cp_sz,
            (xt_u32)b->total_ucp_sz, b->wl_tag, b->slc_erase);
    return NO_ERROR;
}

void print_read_nvme_new(xt_u8 dev, const char *title, rvn_app_cmd_new *app_io, xt_u32 result, xt_u32 ext_result)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // Without a command or a block_ctrl there is nothing to decode, so the title alone is logged,
    // or an empty line when that is null too.
    if (!app_io || !ccp || !ccp->blk_ctrl) {
        rvn_log(dev, RVN_BLK, PL_ACT, "%s\n", title ? title : "");
        return;
    }
    const block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const app_cmd_ctrl *c = &app_io->app_ctrl;
    const rvn_nvme_rw_command *rw = &app_io->rw;
    const xt_u64 sw = c->read.sw_pba;
    const xt_u32 sb = addr_sblock(g, sw);
    // The superblock number is derived from the address in the command, so it is checked against
    // the table size before it is used as an index. 0xFF is printed when no stream can be looked
    // up.
    const xt_u32 sb_stream =
        (sb < g->cf->num_blk && bcp->block_manager.blockTable) ? bcp->block_manager.blockTable[sb].stream : 0xFF;
    // 65535 is printed when the command has no gp_cmd_p link; otherwise the linked command's cid
    // appears first in the pair, ahead of this command's own.
    const xt_u32 gcid = c->gp_cmd_p ? (xt_u32)c->gp_cmd_p->app_ctrl.cid : 65535;
    // Paired values are meant for comparison: st gives the command's stream and then the
    // superblock's, and pba gives the address in the drive command and then the software address.
    rvn_log(dev, RVN_BLK, PL_ACT,
            "%s qid %d, cid [%d %d]: op %d stat %d, comp %d dm %d st[%d %d] Vt %d bp %x LP %llx aes %d lba %llx pba[%llx %llx %d %d] blk %d pg %d die %d nlb %d nxs %d pmod %d SLC %d owl %d susp %d sch %d cp %d addr %p ret[%x %x] len[%d, %d] subtime %lld, seq_id %d\n",
            title ? title : "", (int)c->qid, gcid, (int)c->cid, rw->opcode, (int)c->cmd_status, (int)c->read.comp_stream,
            (int)c->read.direct_mode, (int)c->stream, sb_stream, c->read.retry_Vt, (xt_u32)rw->slba.slba_rd.bd_pl_mask,
            (unsigned long long)c->read.lp_bitmap, c->read.aes_bvalue, (unsigned long long)c->lba,
            (unsigned long long)rw->slba.slba_rd.pba, (unsigned long long)sw, (int)rw->slba.slba_rd.epa,
            (int)rw->extctr.extctr_rd.offset, sb, addr_page(g, sw), addr_die_pos(g, sw), rw->length,
            (int)rw->dsmgmt.dsmgmt_member.nxs, (int)rw->slba.slba_rd.parity_mode, (int)rw->slba.slba_rd.slc,
            (int)rw->extctr.extctr_rd.owl, (int)rw->extctr.extctr_rd.susp, (int)rw->dsmgmt.dsmgmt_member.scheme,
            (int)c->cp, c->host_addr, result, ext_result, c->length, c->cmpl_len,
            (long long)c->t_prof.timestamp_toHW, (int)c->acmd_seq_num);
}
