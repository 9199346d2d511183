/*
 * Builds the SMART and vendor health pages of a drive and derives the health figures behind them.
 * rvn_get_log picks a builder by page id; page structures start zeroed, take their values through
 * rvn_get_feature or straight from the block manager, and go out cut to the shorter of page and
 * request. The standard SMART page is filled directly in the caller's structure instead, without a
 * copy-out step. The figure functions turn block-manager state into percentages, hours and warning
 * bits; get_critical_warning also changes that state and can ask for read-only mode.
 */
#include "health.h"

#include <cstring>

#include "bb_report.h"
#include "block.h"
#include "feature.h"
#include "flashmanager.h"
#include "grown_bad.h"
#include "health_mode.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "qual_map.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "thermal.h"
#include "wear_level.h"

namespace {

// Linux errno values carried in an unsigned status, so -12 reads as 0xFFFFFFF4. A count of
// uncopied bytes is bounded by the request length and stays far below them.
constexpr xt_u32 ERR_NOMEM = (xt_u32)-12;
constexpr xt_u32 ERR_FAULT = (xt_u32)-14;
constexpr xt_u32 ERR_NODEV = (xt_u32)-19;

xt_u32 min_u32(xt_u32 a, xt_u32 b) { return a < b ? a : b; }

// Copies a built page out; the copy routine's count of bytes not copied.
xt_u32 copy_out(void *addr, const void *page, xt_u32 len) { return (xt_u32)linux_copy_to_user(addr, page, len); }

// The request's status is dropped, so a builder has no way to tell a refused request from an
// answered one; the page goes out either way.
void feat(rvn_controller *ccp, xt_u16 op, void *out) { rvn_get_feature(ccp->rvn_devID, op, out); }

// Ids 0xC1 and 0xC3 share one layout and 0xC8 and 0xC9 the other; within each pair the higher id
// selects the write statistics. Both structures are small enough for the stack.
xt_u32 latency_page(rvn_controller *ccp, xt_u8 option, void *addr, xt_u32 data_len)
{
    if (option == 0xC1 || option == 0xC3) {
        qlm_latency_log page;
        get_qlm_latency_log(ccp, option == 0xC3, &page);
        return copy_out(addr, &page, min_u32(data_len, sizeof(page)));
    }
    qlm_flex_latency_log page;
    get_flex_latency_log(ccp, option == 0xC9, &page);
    return copy_out(addr, &page, min_u32(data_len, sizeof(page)));
}

xt_u32 bad_block_page(rvn_controller *ccp, void *addr, xt_u32 data_len)
{
    // This page is exempt from the dispatcher's general length limit, so its own bound is checked
    // here. It also lets the copy below use data_len unclamped without reading past the area.
    if (data_len > RVN_LOG_BB_AREA) {
        rvn_log(ccp->rvn_devID, RVN_LOG, PL_WNT, "Warning: Invalid argument! \n");
        return RVN_LOG_INVALID;
    }
    xt_u8 *area = static_cast<xt_u8 *>(qlm_vmalloc(RVN_LOG_BB_AREA));
    if (!area) return ERR_NOMEM;
    // Bytes that the table does not fill reach the caller as 0xFF rather than as leftover kernel
    // memory.
    memset(area, 0xFF, RVN_LOG_BB_AREA);
    (void)get_bb_table(ccp->rvn_devID, area, 0, RVN_LOG_BB_AREA);
    xt_u32 rc = 0;
    // Unlike the other copies here, a partial copy is reported as a fault code and not as the
    // number of bytes left. The area is still freed on this path.
    if (copy_out(addr, area, data_len)) {
        rvn_log(ccp->rvn_devID, BLK_REQ, PL_ERR, "%s: Failed to copy bb info to user\n", "rvn_get_log");
        rc = ERR_FAULT;
    }
    qlm_vfree(area);
    return rc;
}

// Built in a temporary buffer: the page the handler copies may be large
// in later layouts and the admin thread's stack is small.
template <typename Page, typename Fill> xt_u32 temp_page(void *addr, xt_u32 data_len, Fill fill)
{
    Page *page = static_cast<Page *>(qlm_vmalloc(sizeof(Page)));
    if (!page) return ERR_NOMEM;
    // qlm_vmalloc memory is cleared before fill runs, so a fill that returns early still yields
    // defined bytes.
    memset(page, 0, sizeof(Page));
    fill(page);
    const xt_u32 rc = copy_out(addr, page, min_u32(data_len, sizeof(Page)));
    qlm_vfree(page);
    return rc;
}

}  // namespace

// ---- health figures ---------------------------------------------------------

xt_u32 get_total_bb_cnt(rvn_controller *ccp)
{
    if (!ccp || !ccp->blk_ctrl) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 d = bcp->geo.num_blk_phy_entrity;
    const xt_u32 all = d * ccp->cf.num_hw_pl;
    xt_u32 total = 0;
    for (xt_u32 s = 0; s < ccp->cf.num_blk; s++) {
        xt_u32 bad = 0;
        unsigned long flags;
        linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
        // The two maps are joined before counting, so a plane marked in both counts once: 0011 and
        // 0010 give 2 planes, not 3.
        for (xt_u32 e = 0; e < d; e++) bad += count_planes(bcp, (xt_u8)(bm.fblock[s][e].bad_bitmap | bm.fblock[s][e].gbb_bitmap));
        linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
        // The comparison is strict. With 512 planes in a superblock and a threshold of 40, 40 bad
        // planes add 40, while 41 add 512.
        total += bad > retired_bb_threshold(bcp) ? all : bad;
    }
    for (xt_u32 s = bm.numOfSuperBlock; s < ccp->cf.num_blk; s++) total += all;
    return total;
}

// Spare left as a percentage from 0 to 100, scaled between the factory bad count f, where it is
// 100, and the threshold t, where it is 0.
static xt_u32 available_spare(rvn_controller *ccp)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    // A value set by vendor command replaces the calculation and is returned without a range
    // check, so it also drives the low-spare branch of get_critical_warning.
    if (bcp->vu_available_spare_flag) return bcp->vu_available_spare_val;
    bb_static st;
    bb_static_of(ccp, &st);
    const xt_u32 t = st.thrs_per_sb, f = st.mf_total, n = st.total_bad;
    // Either count reaching the threshold ends the spare. The test also keeps both unsigned
    // subtractions below from wrapping and the divisor above zero.
    if ((f > n ? f : n) >= t) return 0;
    // Capping at 99 before adding 1 keeps the result within 1 to 100, so 0 is left to the
    // exhausted case above. With t = 100, f = 20 and n = 60, 40 * 100 / 80 = 50 gives 51; n = f
    // gives 100.
    return min_u32((t - n) * 100 / (t - f), 99) + 1;
}

xt_u32 obtain_available_spare(flash_mgr *fm)
{
    // Without a drive behind it nothing is known to be used up.
    if (!fm || !fm->ccp || !fm->ccp->blk_ctrl) return 100;
    return available_spare(fm->ccp);
}

// Bits follow the NVMe critical warning byte. This is not a plain getter: each call that finds the
// spare low sets the flag again and asks for read-only mode again.
xt_u32 get_critical_warning(flash_mgr *fm, xt_u32 *out)
{
    if (!fm || !fm->ccp || !fm->ccp->blk_ctrl || !out) return ERROR_INVALID_PARAM;
    rvn_controller *ccp = fm->ccp;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    xt_u32 w = 0;
    if (available_spare(ccp) < RVN_SPARE_THRESH) {
        w |= 1u << 0;
        rvn_log(ccp->rvn_devID, RVN_LOG, PL_WNT, "available spare is too low, enter ro mode\n");
        // Set before the mode is requested, because that request starts a checkpoint and the flag
        // is saved with the block manager. The mode function returns early when the data-loss flag
        // is already set.
        bm.avail_spare_less = 1;
        rvn_enter_non_data_loss_readonly_mode(ccp->rvn_devID);
    }
    xt_u32 scaled = 0;
    get_fpga_scaled_tmp(ccp->dev_handle, &scaled);
    // Without a scheduler there is no limit to compare with, and the temperature bit stays clear.
    if (ccp->scheduler && scaled >= ccp->scheduler->temp_throttl.temp_set) w |= 1u << 1;
    // Any non-zero mark sets the bit, whichever media error mode it stands for.
    if (bm.media_error) w |= 1u << 2;
    if (qlm_atomic_read(&ccp->assert_handle_action) == QLM_FREEZE_TO_NORMAL) w |= 1u << 3;
    if (bm.capacitor_broken) w |= 1u << 4;
    *out = w;
    return NO_ERROR;
}

// Average erase count as a percentage of the target endurance. It may pass 100, as the SMART field
// allows, and stops at 255: an average of 4500 against a target of 3000 gives 150.
xt_u32 get_percentage_used(rvn_controller *ccp, xt_u32 *out)
{
    if (!ccp || !ccp->blk_ctrl || !out) return ERROR_INVALID_PARAM;
    xt_u32 mn = 0, mx = 0, avg = 0;
    rvn_get_smtlog_pe(ccp->rvn_devID, &mn, &mx, &avg);
    const xt_u32 target = __atomic_load_n(&ccp->blk_ctrl->wl_target_endurance, __ATOMIC_RELAXED);
    // Both cases avoid the division. An unworn drive reports 0 even without a target; wear without
    // a target reports the maximum, 255.
    if (avg == 0 || target == 0) {
        *out = avg == 0 ? 0 : 255;
        return NO_ERROR;
    }
    // The product is formed in 64 bits, since avg * 100 would wrap 32 bits from an average of
    // 42,949,673 on.
    const xt_u64 pct = (xt_u64)avg * 100 / target;
    *out = pct > 255 ? 255 : (xt_u32)pct;
    return NO_ERROR;
}

xt_u32 get_poh(block_ctrl *bcp, xt_u32 *out)
{
    if (!bcp || !out) return ERROR_INVALID_PARAM;
    *out = (xt_u32)((xt_u64)__atomic_load_n(&bcp->block_manager.power_on_hours, __ATOMIC_RELAXED) * (1u << 20) / 3600000000ull);
    return NO_ERROR;
}

// 4096 / 234375 is 2^20 / 60,000,000 reduced by 256, microseconds per unit over microseconds per
// minute. Rounded down, 57 units give 0 minutes and 58 give 1.
xt_u32 health_busy_minutes(xt_u32 busy_time) { return (xt_u32)((xt_u64)busy_time * 4096 / 234375); }

// 3750 steps make a minute, so one step stands for 16 ms.
xt_u32 health_temp_minutes(xt_u64 steps) { return (xt_u32)(steps / 3750); }

// ---- page builders ------------------------------------------------------------

void get_qlm_latency_log(const rvn_controller *ccp, bool write, qlm_latency_log *out)
{
    memset(out, 0, sizeof(*out));
    const io_latency_management_t *lm = ccp->ftl_mq_ctx ? &ccp->ftl_mq_ctx->latency_mgt : nullptr;
    // Statistics count as present when bit 0 of the control word is set and the buffer exists.
    // Otherwise both version fields read 0xFFFF over zero buckets, which a reader can tell from an
    // enabled log without traffic.
    if (!lm || !(lm->latency_control & 1u) || !lm->latency_stats) {
        memset(out, 0xFF, 4);
        return;
    }
    out->maj = lm->version_major;
    out->min = lm->version_minor;
    const auto *stats = static_cast<const xt_u8 *>(lm->latency_stats);
    // The read buckets come first in the buffer and the write buckets follow directly, so the
    // offset is 0 or one bucket structure.
    memcpy(&out->buckets, stats + (write ? sizeof(io_latency_bucket_t) : 0), sizeof(io_latency_bucket_t));
}

void get_flex_latency_log(const rvn_controller *ccp, bool write, qlm_flex_latency_log *out)
{
    memset(out, 0, sizeof(*out));
    const io_latency_management_t *lm = ccp->ftl_mq_ctx ? &ccp->ftl_mq_ctx->latency_mgt : nullptr;
    if (!lm || !(lm->latency_control & 1u) || !lm->flex_latency_stats) {
        memset(out, 0xFF, 4);
        return;
    }
    out->maj = lm->version_major;
    out->min = lm->version_minor;
    const auto *stats = static_cast<const xt_u8 *>(lm->flex_latency_stats);
    // Same arrangement as the plain latency buffer, with the offset measured in the smaller flex
    // structure.
    memcpy(&out->buckets, stats + (write ? sizeof(flex_latency_bucket_t) : 0), sizeof(flex_latency_bucket_t));
}

// A drive that is not open leaves the page all zero. pf_bbd_read_cnt is not filled here and stays
// zero too.
void get_qlm_smart_log(xt_u8 dev, qlm_smart_log *out)
{
    memset(out, 0, sizeof(*out));
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    feat(ccp, FEAT_OP_SOFT_ERR, &out->soft_read_recoverable_errs);
    feat(ccp, FEAT_OP_RAID_RCV, &out->flash_die_raid_recoverable_errs);
    feat(ccp, FEAT_OP_WR_DATA_ALL, &out->data_write_to_flash);
    feat(ccp, FEAT_OP_RD_DATA_ALL, &out->data_read_from_flash);
    feat(ccp, FEAT_OP_PCIE_RX_CORRECT_CNT, &out->pcie_rx_correct_errs);
    feat(ccp, FEAT_OP_PCIE_RX_UNCORRECT_CNT, &out->pcie_rx_uncorrect_errs);
    feat(ccp, FEAT_OP_TEMP_THROTTLE, &out->temp_throttle_info);
    feat(ccp, FEAT_OP_POWER, &out->power_consumption);
    feat(ccp, FEAT_OP_PRINT, nullptr);
    if (ccp->blk_ctrl) {
        out->qlm_critical_warning = ccp->blk_ctrl->block_manager.pfail_dataloss ? 1 : 0;
        out->raid_recovery_total_count = (xt_u32)bm_count_read(&ccp->blk_ctrl->block_manager.raid_recover_total_cnt);
    }
}

void get_lbamismatch_log(xt_u8 dev, qlm_lbamismatch_log *out)
{
    memset(out, 0, sizeof(*out));
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // The count is the number of entries the log holds; a count past the
    // log's room (only a damaged or foreign record gives one) lists the room.
    out->count = min_u32(bm.lba_mismatch_cnt, RVN_LBA_MISMATCH_ENTRIES);
    // Four bytes per entry; slots past the count keep the zero from the memset, so readers must go
    // by count and not by a zero LBA.
    memcpy(out->lba, bm.lba_mismatch_fifo, out->count * 4);
}

// Fills the first four of the six raw bytes in host byte order; the remaining two keep the page's
// zero.
static void put_value32(nvme_additional_smart_log_item &it, xt_u32 v) { memcpy(it.raw, &v, 4); }

void get_intel_nvme_smart_log(xt_u8 dev, nvme_additional_smart_log *out)
{
    memset(out, 0, sizeof(*out));
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    nvme_additional_smart_log_item *items = &out->program_fail_cnt;
    // Walks the packed 12-byte items as an array from the first member. The page has 23 items, so
    // the last three, from out_of_space_flag on, keep norm 0; reordering the members would shift
    // which ones those are.
    for (int i = 0; i < 20; i++) items[i].norm = 100;

    put_value32(out->program_fail_cnt, (xt_u32)bm_count_read(&bm.program_err_cnt));
    put_value32(out->erase_fail_cnt, (xt_u32)bm_count_read(&bm.erase_err_cnt));
    xt_u32 mn = 0, mx = 0, avg = 0;
    rvn_get_smtlog_pe(dev, &mn, &mx, &avg);
    // The item holds 16-bit fields, so erase counts above 65,535 lose their high bits here.
    out->wear_leveling_cnt.wear_level.min = (xt_u16)mn;
    out->wear_leveling_cnt.wear_level.max = (xt_u16)mx;
    out->wear_leveling_cnt.wear_level.avg = (xt_u16)avg;
    const xt_u32 target = bcp->wl_target_endurance;
    // Life left, falling from 100 to 0: an average of 750 against a target of 3000 gives 75. The
    // avg > target test keeps the subtraction from going below zero, and a zero target gives 0
    // instead of a division by zero.
    out->wear_leveling_cnt.norm = (target == 0 || avg > target) ? 0 : (xt_u8)(100 - avg * 100 / target);
    xt_u32 v = 0;
    feat(ccp, FEAT_OP_PCIE_CRC_CNT, &v);
    put_value32(out->crc_err_cnt, v);
    out->thermal_throttle_status.thermal_throttle.pct = 0;
    out->thermal_throttle_status.thermal_throttle.count = bm.temp_event_count;
    feat(ccp, FEAT_OP_PLL_LOST_CNT, &v);
    put_value32(out->pll_lock_loss_cnt, v);
    feat(ccp, FEAT_OP_INTEL_WR_DATA_ALL, &v);
    put_value32(out->nand_bytes_written, v);
    feat(ccp, FEAT_OP_INTEL_WR_DATA, &v);
    put_value32(out->host_bytes_written, v);
    put_value32(out->raid_recover_cnt, (xt_u32)bm_count_read(&bm.raid_recover_cnt));
    put_value32(out->read_ecc_cnt, (xt_u32)bm_count_read(&bm.soft_read_recover_cnt));
    put_value32(out->non_media_crc_err_cnt, (xt_u32)bm_count_read(&bm.non_media_crc_err_cnt));
    put_value32(out->compression_path_err_cnt, (xt_u32)bm_count_read(&bm.compression_path_err_cnt));
}

void get_qlm_identify_log(xt_u8 dev, qlm_identify_log *out)
{
    memset(out, 0, sizeof(*out));
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    xt_u32 v = 0;
    feat(ccp, FEAT_OP_CARD_ID, &v);
    // Ids are stored low byte first, so 0x1234 becomes 0x34, 0x12.
    out->pcie_vendor_id[0] = (xt_u8)v;
    out->pcie_vendor_id[1] = (xt_u8)(v >> 8);
    feat(ccp, FEAT_OP_SUB_ID, &v);
    out->pcie_subsys_vendor_id[0] = (xt_u8)v;
    out->pcie_subsys_vendor_id[1] = (xt_u8)(v >> 8);
    // Copies the letters without a terminator; the cleared page supplies it.
    memcpy(out->manufacturer_str, "Quillmere", 9);
    feat(ccp, FEAT_OP_OPN, out->model_str);
    feat(ccp, FEAT_OP_SERI, out->serial_number);
    feat(ccp, FEAT_OP_OPN, out->opn);
    feat(ccp, FEAT_OP_FPGA_VER, &v);
    int2ascii(v, out->fpga_version, 10);
    const size_t n = strlen(qlm_sw_version_str);
    // A version string of 16 characters or more fills the field completely and leaves no
    // terminator, so readers must bound it by the field size.
    memcpy(out->software_revision, qlm_sw_version_str, n < sizeof(out->software_revision) ? n : sizeof(out->software_revision));
}

// ---- the SMART page and the dispatcher ------------------------------------------

xt_u32 get_nvme_smart_log(xt_u8 dev, nvme_smart_log *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!out) return 0;
    const xt_u32 err_entries =
        ccp && ccp->blk_ctrl ? (xt_u32)bm_count_read(&ccp->blk_ctrl->block_manager.err_log_entry_cnt) : 0;
    memset(out, 0, sizeof(*out));
    if (!ccp) return 0;
    // Every request writes 4 bytes (8 for the data-unit and command counts)
    // into the page in this order: later ones overwrite the high bytes of
    // earlier ones, as the page layout expects.
    xt_u8 *p = reinterpret_cast<xt_u8 *>(out);
    feat(ccp, FEAT_OP_CRITICAL_WARNING, p + 0);
    feat(ccp, FEAT_OP_FPGA_tmp, p + 1);
    feat(ccp, FEAT_OP_AVAILABLE_SPARE, p + 3);
    // Has to follow the spare request, whose four bytes cover offsets 3 to 6 and would overwrite
    // the threshold. The next request starts at offset 5 and leaves it intact.
    p[4] = RVN_SPARE_THRESH;
    feat(ccp, FEAT_OP_PERCENTAGE_USED, p + 5);
    feat(ccp, FEAT_OP_RD_DATA, p + 32);
    feat(ccp, FEAT_OP_WR_DATA, p + 48);
    feat(ccp, FEAT_OP_WR_NUM, p + 80);
    feat(ccp, FEAT_OP_RD_NUM, p + 64);
    feat(ccp, FEAT_OP_BUSY_TIME, p + 96);
    feat(ccp, FEAT_OP_PS_CNT, p + 112);
    feat(ccp, FEAT_OP_UNSAFE_SHUTDOWN, p + 144);
    feat(ccp, FEAT_OP_POH, p + 128);
    feat(ccp, FEAT_WARNING_TEMP_TIME, p + 192);
    feat(ccp, FEAT_CRITICAL_TEMP_TIME, p + 196);
    feat(ccp, FEAT_OP_MEDIA_DATA_INTEGRITY_ERR, p + 160);
    memcpy(out->num_err_log_entries, &err_entries, 4);
    // The first sensor repeats the composite temperature, put together low byte first from the
    // bytes at offsets 1 and 2. It must come after the requests that write there.
    out->temp_sensor[0] = (xt_u16)(out->temperature[0] | out->temperature[1] << 8);
    return 0;
}

xt_u32 rvn_get_log(xt_u8 dev, xt_u8 option, xt_u32 cdw11, void *addr, xt_u32 data_len)
{
    rvn_log(dev, BLK_SYS, PL_LOG, "%s(option=0x%X): entry - cdw11=0x%X, data_len=0x%X, \n", __func__, option, cdw11,
            data_len);
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return ERR_NODEV;
    // Pages 0xC6 and 0xC7 may be longer and skip this limit; 0xC7 checks its own in
    // bad_block_page.
    if (option != 0xC6 && option != 0xC7 && data_len > RVN_LOG_MAX_LEN) {
        rvn_log(dev, RVN_LOG, PL_WNT, "Warning:  Invalid argument! \n");
        return RVN_LOG_INVALID;
    }
    switch (option) {
    case 0xC1:
    case 0xC3:
    case 0xC8:
    case 0xC9:
        return latency_page(ccp, option, addr, data_len);
    case 0xC2: {
        qlm_smart_log page;
        get_qlm_smart_log(dev, &page);
        return copy_out(addr, &page, min_u32(data_len, sizeof(page)));
    }
    case 0xC4:
        return rvn_log_page_0xc4(ccp, cdw11, addr, data_len);
    case 0xC5:
        return temp_page<qlm_lbamismatch_log>(addr, data_len, [&](qlm_lbamismatch_log *p) { get_lbamismatch_log(dev, p); });
    case 0xC6:
        return rvn_log_page_0xc6(ccp, addr, data_len);
    case 0xC7:
        return bad_block_page(ccp, addr, data_len);
    case 0xCA:
        return temp_page<nvme_additional_smart_log>(addr, data_len,
                                                    [&](nvme_additional_smart_log *p) { get_intel_nvme_smart_log(dev, p); });
    case 0xCC: {
        qlm_identify_log page;
        get_qlm_identify_log(dev, &page);
        return copy_out(addr, &page, min_u32(data_len, sizeof(page)));
    }
    default:
        return RVN_LOG_INVALID;
    }
}
