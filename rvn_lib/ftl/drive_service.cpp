// Drive service entry points; see drive_service.h.
#include "drive_service.h"

#include <cstdio>
#include <cstring>

#include "address.h"
#include "block.h"
#include "log.h"
#include "page_table.h"
#include "program_order.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

// Gives 1 for any nonzero multi_stream_mode parameter, and 0 both when the mode is off and when
// the drive has no controller, so a caller cannot tell those two apart.
xt_u32 rvn_multi_stream_mode(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->param.multi_stream_mode ? 1 : 0;
}

xt_u32 get_max_session(void) { return RVN_MAX_SESSION; }

// The pointer still belongs to the drive's ftl_mq_ctx. Null means that the controller, its queue
// context or the block FTL context itself is absent.
void *get_qlmmdrv_from_devid(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp && ccp->ftl_mq_ctx ? ccp->ftl_mq_ctx->blk_ftl_ctx : nullptr;
}

// Fills the parallel-unit manager in two steps: the latency, throughput and size figures first,
// then the die queues of each channel. Every check that can refuse the drive comes before the
// first write to pu, so a failed call leaves the structure as the caller had it.
qlmError qlm_pu_init_dev_parameter(xt_u8 dev, qlm_pu_res_manager *pu)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !pu) {
        rvn_log(dev, RVN_INIT, PL_ERR, "RVN data structure is corrupted ccp=%p\n", (void *)ccp);
        return ERROR_CODE;
    }
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u8 t = cf->nand_type;
    if (t != 0 && t != 1 && t != 2 && t != 3 && t != 5) {
        rvn_log(dev, RVN_INIT, PL_ERR, "%s: Unknown nand type %u!\n", __func__, t);
        return ERROR_CODE;
    }
    const xt_u32 chan = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    const xt_u32 dies = ccp->sw_cfg.number_of_die;
    // The die queues have room for 16 channels of 16 dies.
    if (chan > QLM_PU_MAX_CHAN || dies > QLM_PU_MAX_DIE) {
        rvn_log(dev, RVN_INIT, PL_ERR, "%s: %u channels of %u dies do not fit\n", __func__, chan, dies);
        return ERROR_CODE;
    }
    pu->prog_lat = 1500;
    pu->sense_lat = 100;
    if (ccp->card_form_factor == 1) {
        pu->peak_wr = 2400;
        pu->peak_rd = 2800;
    } else {
        // A form factor other than 1 or 2 is logged but does not fail the call; the drive then
        // runs with the figures of form factor 2.
        if (ccp->card_form_factor != 2)
            rvn_log(dev, RVN_INIT, PL_ERR, "%s: Unknown form factor %u!\n", __func__, ccp->card_form_factor);
        pu->peak_wr = 1800;
        pu->peak_rd = 2800;
    }
    // Size of one plane's share of a page, 4096 shifted by the plane offset: a sw_off_pl of 2
    // gives 16384. The throughputs below are integer quotients, so with that unit die_wr_thrpt is
    // 2 * 16384 / 1500 = 21, fraction dropped.
    const xt_u32 unit = 4096u << cf->sw_off_pl;
    pu->tot_chan = chan;
    pu->tot_die = chan * dies;
    pu->num_prog_plane = 2;
    pu->num_read_plane = 2;
    pu->max_prog_plane = cf->num_hw_pl;
    pu->die_wr_thrpt = 2 * unit / pu->prog_lat;
    pu->peak_wr_die_thrpt = pu->max_prog_plane * unit / pu->prog_lat;
    pu->die_rd_thrpt = 2 * unit / pu->sense_lat;
    __linux_mutex_init(&pu->pu_res_mgr_lock);
    for (xt_u32 c = 0; c < chan; c++) {
        qlm_die_usage *u = &pu->die_usage[c];
        u->die_ll = {u->die_que, u->die_elem, 1, (xt_u16)dies};
        // Every queue is emptied first, with 0xFFFF standing for no die. Queue 1 is filled only
        // afterwards, so each die of the channel starts out there and the other queues start
        // empty.
        for (com_queue_t &q : u->die_que) q = {0xFFFF, 0xFFFF, 0, 0};
        com_queue_t &q = u->die_que[1];
        for (xt_u16 d = 0; d < dies; d++) {
            // Appends die d at the tail. With three dies the links run 0, 1, 2 and then 0xFFFF,
            // leaving head 0, tail 2 and cnt 3. The new element is terminated before it is linked,
            // so the list always ends in 0xFFFF.
            u->die_elem[d].next = 0xFFFF;
            if (q.cnt == 0)
                q.head = d;
            else
                u->die_elem[q.tail].next = d;
            q.tail = d;
            q.cnt++;
        }
    }
    return NO_ERROR;
}

// Cuts the page field out of the address and looks up its type in page_property_B17. Without that
// table, or for a page beyond num_pg, the field is returned unchanged; a drive without controller
// or block control gives 0.
xt_u32 blk_get_rvn_page(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return 0;
    const xt_u32 page = (xt_u32)((pba >> ccp->cf.sw_off_pg) & ccp->cf.sw_mask_pg);
    const block_ctrl *bcp = ccp->blk_ctrl;
    if (bcp->page_property_B17 && page < ccp->cf.num_pg) {
        const xt_u8 t = bcp->page_property_B17[page].page_type;
        // Types 2, 5 and 8 step back to the page before. The test for page 0 keeps the unsigned
        // subtraction from wrapping to 0xFFFFFFFF.
        if ((t == 2 || t == 5 || t == 8) && page > 0) return page - 1;
    }
    return page;
}

xt_u32 rvn_block_status(xt_u8 dev, xt_u32 sblock)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // A missing controller, block control or block table gives the same 0xFFFFFFFF as a superblock
    // out of range.
    if (!ccp || !ccp->blk_ctrl || !ccp->blk_ctrl->block_manager.blockTable || sblock >= ccp->cf.num_blk)
        return 0xFFFFFFFFu;
    const xt_u32 st = sblock_status(&ccp->blk_ctrl->block_manager.blockTable[sblock]);
    rvn_log(dev, RVN_BLK, PL_LOG, "%s: blk %d, status %d\n", __func__, sblock, st);
    return st;
}

void nvme_ost_cmds(xt_u8 dev, xt_u32 qid, xt_u32 *sq_ost, xt_u32 *cq_ost)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    xt_u32 c[4] = {};
    if (ccp) {
        // Counter k of a queue is selected as 4 * qid + k, so queue 3 uses 12 to 15, and each
        // select must precede its data read. Counters 0 and 3 are read before the ones subtracted
        // from them, 2 and 1. Those can move on in between, which is why the differences below
        // stop at 0 instead of wrapping.
        static const xt_u32 order[4] = {0, 2, 3, 1};
        for (xt_u32 k : order) {
            qlm_reg_write(ccp->dev_handle, REG_QCNT_SEL, 4 * qid + k);
            c[k] = qlm_reg_read(ccp->dev_handle, REG_QCNT_DATA);
        }
    }
    if (sq_ost) *sq_ost = c[0] > c[2] ? c[0] - c[2] : 0;
    if (cq_ost) *cq_ost = c[3] > c[1] ? c[3] - c[1] : 0;
}

void rvn_set_blk_ftl_ready(xt_u8 dev, xt_u8 mode)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    // The tail address is reset before the release store of the flag, so a thread that reads
    // blk_ftl_ready with acquire and sees mode 1 also sees the reset.
    if (mode == 1 && ccp->blk_ctrl) ccp->blk_ctrl->block_manager.sys_band_tail_pba = 0;
    __atomic_store_n(&ccp->blk_ftl_ready, mode, __ATOMIC_RELEASE);
}

// Returns NO_ERROR even for a drive without controller, where the value is logged but stored
// nowhere.
qlmError rvn_set_fr_flag(xt_u8 dev, xt_u8 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    rvn_log(dev, RVN_INIT, PL_ACT, "%s: RVN fast recovery flag is set to %d\n", __func__, value);
    if (ccp) ccp->fr_flag = value;
    return NO_ERROR;
}

qlmError rvn_set_pcie_crc_flag(xt_u8 dev, xt_u8 flag)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp) ccp->pcie_crc_error_inject_flag = flag;
    return NO_ERROR;
}

// Adds up the write counters of the two compression managers, either of which may be absent, then
// formats one "mgr" and one "ftl" line. Times are collected in microseconds and printed divided by
// 1000.
int rvn_dce_stat(xt_u8 dev, char *buf)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !buf) return 0;
    xt_u32 writes = 0, sessions = 0;
    xt_u64 sectors = 0, ticks = 0;
    if (ccp->ec_mgr) {
        writes += ccp->ec_mgr->write_cnt;
        sectors += ccp->ec_mgr->write_sectors;
        ticks += ccp->ec_mgr->write_ticks_us;
        sessions += ccp->ec_mgr->act_session_num;
    }
    if (ccp->comp_mgr) {
        writes += ccp->comp_mgr->write_cnt;
        sectors += ccp->comp_mgr->write_sectors;
        ticks += ccp->comp_mgr->write_ticks_us;
        sessions += ccp->comp_mgr->act_session_num;
    }
    // The accumulated time, the active flag and the start time are read under one lock so that
    // they belong together. A busy period still running is added: 5000 stored plus 2000 since the
    // start gives 7000, printed as 7.
    linux_mutex_lock(&ccp->dce_mutex);
    xt_u64 busy = ccp->io_ticks_us;
    if (ccp->dce_active) busy += qlm_gettimeus() - ccp->io_ticks_start_time;
    linux_mutex_unlock(&ccp->dce_mutex);
    using ull = unsigned long long;
    int n = snprintf(buf, RVN_DCE_STAT_LEN, "mgr %8u %8u %8u %8u %8u %8u %8llu %8llu %8u %8llu %8llu\n", 0u, 0u, 0u,
                     0u, writes, 0u, (ull)sectors, (ull)(ticks / 1000), sessions, (ull)(busy / 1000),
                     (ull)(ticks / 1000));
    // Stays zeroed when there is no queue context, so the second line is printed in any case.
    ftl_moniter_t m{};
    if (ccp->ftl_mq_ctx) m = ccp->ftl_mq_ctx->ftl_moniter;
    // Writing starts on the terminating null of the first line, which makes buf one string of two
    // lines. The returned length does not count the final null.
    n += snprintf(buf + n, RVN_DCE_STAT_LEN - (size_t)n,
                  "ftl %8u %8u %8llu %8llu %8llu %8llu %8llu %8llu %8llu %8u %8u\n", m.max_erase_count,
                  m.average_erase_count, (ull)m.host_write_bandwidth, (ull)m.host_write_latency,
                  (ull)m.host_read_bandwidth, (ull)m.host_read_latency, (ull)m.total_write_bandwidth,
                  (ull)m.total_wl_logicbs, (ull)m.total_gc_logicbs, m.seu_crc_error, m.in_flight_write_reqs);
    return n;
}

void rvn_b2n_header_extraction(xt_u8, xt_u32) {}

void rvn_get_next_b2n_pba(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // An address whose superblock lies outside the drive is dropped here, before the program-order
    // lookup sees it.
    if (!ccp || !ccp->blk_ctrl || addr_sblock(&ccp->blk_ctrl->geo, pba) >= ccp->cf.num_blk) return;
    const xt_u64 out = get_next_b2n_pba(ccp->blk_ctrl, pba, 6, 0);
    rvn_log(dev, BLK_REQ, PL_ACT, "%s  @@@@ input_pba %llx, output_pba %llx \n", __func__, (unsigned long long)pba,
            (unsigned long long)out);
}

void rvn_get_pba_test(xt_u8 dev, xt_u32 chunk_offset)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    const xt_u64 test_entry = 0x074C7C607B447BDEull;
    rvn_log(dev, BLK_REQ, PL_ACT, "%s  @@@@ mentry %lx \n", __func__, (unsigned long)test_entry);
    static const xt_u8 lens[7] = {0x4C, 0x4D, 0x4C, 0x4D, 0x4C, 0x4D, 0x4D};
    // The entry and its seven length bytes must lie next to each other, because the lookup
    // receives one rb_mentry pointer to both. The buffer is aligned to 8 for that cast.
    alignas(8) xt_u8 raw[sizeof(mentry) + sizeof lens];
    memcpy(raw, &test_entry, sizeof(mentry));
    memcpy(raw + sizeof(mentry), lens, sizeof lens);
    if (chunk_offset > sizeof lens) return;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = dev;
    pos.off = chunk_offset;
    pos.map_entry = reinterpret_cast<rb_mentry *>(raw);
    pos.io_mode.comp_stream = 1;
    qlmError st = NO_ERROR;
    const mentry r = rvn_get_pba(&pos, &st);
    xt_u64 v = 0;
    memcpy(&v, &r, sizeof v);
    // The log takes the result apart: bits 0 to 35 are the address, bit 37 is ep_idx and bits 38
    // to 47 are the header offset.
    rvn_log(dev, BLK_REQ, PL_ACT, "%s  @@@@ mentry1 %lx, pba %llx, header_offset %d, ep_idx %d \n", __func__,
            (unsigned long)v, (unsigned long long)(v & 0xFFFFFFFFFull), (int)((v >> 38) & 0x3FF), (int)((v >> 37) & 1));
}

// Uses its argument for the first log line only. It makes four rounds of a 1 ms sleep, logs tick
// values 300, 600, 900 and 1200, and ends with 0.
int thread_cmd_md_scheduler(void *ccp)
{
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_LOG, "thread_cmd_md_scheduler is created, ccp: %p\n", ccp);
    long ticks = 0;
    for (int i = 0; i < 4; i++) {
        qlm_msleep(1);
        ticks += 300;
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_LOG, "thread_cmd_md_scheduler: current ticks = %ld\n", ticks);
    }
    return 0;
}
