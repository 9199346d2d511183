// Start-time initialisation of the block manager.
#include "block.h"

#include <cstring>

#include "bbd.h"
#include "block_diag.h"
#include "die_remap.h"
#include "free.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"
#include "se_drain.h"
#include "read_scrub.h"
#include "scheduler.h"
#include "writer.h"

namespace {

// Counters of the saved record lie at packed offsets that need not be
// aligned; they are cleared byte by byte, before any other thread counts.
void clear_counter(qlm_atomic_t *c) { memset((void *)c, 0, sizeof(*c)); }

// Number of bits needed to count to c (0 for 1).
xt_u32 bits_for(xt_u32 c)
{
    xt_u32 b = 0;
    while ((1u << b) < c)
        b++;
    return b;
}

// The driver's lists of planes and superblocks marked bad for this drive.
void apply_marked_bad(block_ctrl *bcp)
{
    const rvn_controller *ccp = bcp->ccp;
    const bd_param_t *p = &ccp->param;
    if (p->goldimg || p->comp_only)
        return;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 pl_w = cf->hw_off_pl;
    const xt_u32 die_w = bits_for((xt_u32)cf->num_sw_gr * cf->num_sw_ch) + bits_for(cf->num_ce) +
                         bits_for(cf->num_lun);
    const xt_u32 n = bcp->geo.num_blk_entrity;
    const xt_u32 entries = p->marked_bad_num < 100 ? p->marked_bad_num : 100;
    for (xt_u32 i = 0; i < entries; i++) {
        const xt_u32 v = p->marked_bad[i];
        const xt_u32 plane = v & ((1u << pl_w) - 1);
        // The die field is die_w bits wide, the superblock starts right above
        // it; a wider mask would take superblock bits into the die index.
        const xt_u32 die = (v >> pl_w) & ((1u << die_w) - 1) & 0x7F;
        const xt_u32 sb = v >> (pl_w + die_w);
        if (sb >= cf->num_blk || die >= n || plane >= 4)
            continue;
        bm->fblock[sb][die].bad_bitmap |= (xt_u8)(1u << plane);
    }
    const xt_u32 blocks = p->marked_bad_block_num < 6 ? p->marked_bad_block_num : 6;
    const xt_u32 planes = (1u << pl_w) < 4 ? (1u << pl_w) : 4;
    const xt_u32 dies = (1u << die_w) < n ? (1u << die_w) : n;
    for (xt_u32 i = 0; i < blocks; i++) {
        const xt_u32 sb = p->marked_bad_block[i];
        if (sb >= cf->num_blk)
            continue;
        for (xt_u32 d = 0; d < dies; d++)
            bm->fblock[sb][d].bad_bitmap |= (xt_u8)((1u << planes) - 1);
    }
}

} // namespace

qlmError init_block_manager(block_ctrl *bcp)
{
    rvn_controller *ccp = bcp->ccp;
    rvn_scheduler *sch = ccp->scheduler;
    pf_protection_mgr *pfp = ccp->pfp_mgr;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u8 clean = ccp->clean;
    const bool full = clean == 0 || clean == 2 || pfp->mfb_step == 1;

    rvn_log(dev, RVN_BLK, PL_ACT, "mfb_step = %d\n", pfp->mfb_step);
    qlm_atomic_set(&bcp->blk_ftl_trigger_wl, 0);
    qlm_atomic_set(&bcp->is_wl_target_padding, 0);
    bcp->max_hot_hc = bcp->min_cold_hc = bcp->max_cold_rhc = bcp->min_hot_rhc = bcp->min_hot_hc = 0;
    bcp->wl_hot_status = bcp->wl_cold_status = 0;
    // The erase completions test it on their own thread (a vendor command
    // sets it): stored and loaded whole.
    __atomic_store_n(&bcp->trigger_wl_early, 0u, __ATOMIC_RELAXED);
    bcp->stop_wl = 1;
    bcp->wl_target_endurance = cf->nand_type == 3 ? 1225 : cf->nand_type == 2 ? 5475 : 5975;
    bcp->wl_default_threshold = 150;
    bcp->wl_default_gap = 50;
    bm->wl_blk = 0;
    // The link's error counts are read by the features on the host's threads
    // (a SMART read) and counted by the housekeeping: stored whole here too.
    __atomic_store_n(&bcp->pcie_rx_correct_cnt, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&bcp->pcie_rx_uncorrect_cnt, 0u, __ATOMIC_RELAXED);
    fifo_reset(&bcp->missingfreeBlockFifo, bcp->missingfreeBlockFifoArray, cf->free_block_fifo_size + 256);
    bcp->read_scrub.credit = 1;
    bcp->read_scrub.freq = 1;
    if (sch->card_is_formated)
        return NO_ERROR;

    if (full) {
        bm->totalHotCount = bm->totalHotCountWithoutInject = 0;
        bm->temp_warning_cnt = bm->temp_critical_cnt = 0;
        bm->temp_event_count = 0;
        bm->blk0HotCountWithoutInject = bm->blk1HotCountWithoutInject = 0;
    }
    bm->wl_cold_count = bm->wl_hot_count = bm->wl_peh_switched = 0;
    bcp->aveHotCount = 0;
    bm->multistream_mode = ccp->param.multi_stream_mode;
    if (!nand_multi_pass(cf))
        nand_log_blk_erase_state(dev);
    if (full) {
        bm->mf_total_bbd = bm->mf_real_bbd = 0;
        for (xt_u32 k = 0; k < 65536; k++) {
            HASH_BLK_ENTRY *e = &bm->hash_blk_table[k];
            e->pec = 0;
            e->blk_status = 0;
            e->poh = 0x7FFF;
            e->inject_flag = 0;
            e->crc = 0xFF;
        }
    }

    const xt_u32 n = bcp->geo.num_blk_entrity;
    const bool reset_planes = full && !(pfp->mfb_step == 3 && clean != 2);
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        BLOCK_PARAM *bp = &bm->blockTable[s];
        sblock_set_status(bp, s < 2 ? BS_SYSTEM_BLOCK : BS_FREE_BLOCK);
        bp->freeSpace = 0;
        bp->stream = RVN_NO_STREAM;
        bp->wid = 16;
        bp->wl_tag = 0;
        bp->total_padding_len = 0;
        bp->total_append_len = 0;
        if (full && pfp->mfb_step != 3)
            bp->hotCount = 0;
        if (s < 40)
            rvn_log(dev, RVN_BLK, PL_ACT, "mfb_step=%d hotCnt[%d]=%d\n", pfp->mfb_step, s, bp->hotCount);
        if (reset_planes)
            for (xt_u32 d = 0; d < n; d++) {
                bm->fblock[s][d].bad_bitmap = 0;
                bm->fblock_rdcnt[s][d] = 0;
                bm->fblock_rdcnt_bak[s][d] = 0;
            }
        if (full)
            for (xt_u32 g = 0; g < n / RVN_PARITY_GROUP_DIES; g++)
                bm->remapParityList[g][s] = 0xFFFF;
    }
    if (pfp->mfb_step == 3) {
        pfp->mfb_step = 0;
        rvn_log(dev, RVN_BLK, PL_ACT, "mfb_step=%d\n", pfp->mfb_step);
    }
    for (xt_u32 c = 0; c < bcp->num_rdcnt_cpus; c++)
        memset(bcp->fblock_rdcnt[c], 0, (size_t)n * cf->num_blk * sizeof(xt_u32));

    qlmError nor = NO_ERROR;
    if (full) {
        for (xt_u32 d = 0; d < n; d++) {
            for (xt_u32 k = 0; k < 256; k++)
                bm->rsvBlockList[d][k].status = 0;
            bm->rsvBad_tail[d] = 0;
            bm->rsvDonor_tail[d] = 256;
        }
        apply_marked_bad(bcp);
        nor = nor_bbd_load(bcp);
        if (nor == ERROR_ASSERT)
            return ERROR_ASSERT;
        // A NOR that cannot be read leaves the factory bad planes unknown; the
        // counters and flags below are reset all the same so that the drive
        // does not start from a half-initialised table.
        if (nor != NO_ERROR)
            rvn_log(dev, RVN_BLK, PL_ERR, "%s: NOR bad block table not loaded, err %d\n", __func__, nor);
    }

    bcp->deallocate_blk_cnt = 0;
    for (int f = 0; f < 2; f++)
        bm->log_rd_op_num[f] = bm->log_rd_data_len[f] = bm->log_wr_op_num[f] = 0;
    if (full) {
        clear_counter(&bm->program_err_cnt);
        bm->raid_recover_cnt = bm->double_raid_err_cnt = 0;
        clear_counter(&bm->erase_err_cnt);
        qlm_sync_set_32bit(&bm->busy_time, 0);
        qlm_sync_set_32bit(&bm->power_on_hours, 0);
        clear_counter(&bm->soft_read_recover_cnt);
        bm->power_fail_count = 0;
        clear_counter(&bm->prog_timeout_cnt);
        bm->pf_cnt = bm->gsd_cnt = 0;
        clear_counter(&bm->erase_timeout_cnt);
        bm->avail_spare_less = 0;
        clear_counter(&bm->read_timeout_cnt);
        bm->raid_recover_total_cnt = bm->lba_mismatch_cnt = 0;
        clear_counter(&bm->err_log_entry_cnt);
        bm->power_save_count = bm->pcie_crc_count = 0;
        bm->log_read_data_all = 0;
        bm->pll_unlocked_count = 0;
        bm->log_write_data_all = 0;
        clear_counter(&bm->non_media_crc_err_cnt);
        clear_counter(&bm->compression_path_err_cnt);
    }
    bm->pfail_dataloss = 0;
    bm->data_loss_flag = bm->data_loss_counter = 0;
    bm->wl_hot_backup = bm->wl_cold_backup = 0;
    bm->capacitor_broken = bm->media_error = 0;
    memset(bm->timestamp_of_data_loss, 0, sizeof(bm->timestamp_of_data_loss));
    rvn_reset_read_scrub(dev);
    rvn_data_copy_flag_clean(dev);
    memset(bm->read_retry_cnt, 0, sizeof(bm->read_retry_cnt));
    bcp->bctx.alloc_flag = 0;
    if (full)
        rand_map(bcp);
    return NO_ERROR;
}
