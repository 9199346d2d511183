// What an administrator asks of a drive, on a simulated drive opened through
// the entry points the driver uses and brought to running by the device
// layer's own start: the health log pages and SMART fields of a fresh drive,
// the counters and settings that must outlive a power cut or a close and
// reopen of the same image, a firmware image downloaded into the card's
// NOR, and register scripts against the card's registers. Outside input that
// is refused leaves the caller's buffer, the NOR and the registers as they
// were.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "bb_report.h"
#include "block.h"
#include "feature.h"
#include "fw_download.h"
#include "health.h"
#include "health_mode.h"
#include "platform/drive_process.h"
#include "platform/os_test_util.h"
#include "qual_map.h"
#include "reg_script.h"
#include "rvn_controller.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nor.h"
#include "simdrive/sim_regs.h"
#include "vendor_blk.h"
#include "write_stack.h"

namespace {

class HealthStack : public DriveProcess {
protected:
    sim_drive *media() { return qlmv_media(qlmv_drive_at(kIdx)); }
    sim_regs *regs() { return sim_drive_regs(media()); }
    block_ctrl *bcp() { return ccp_->blk_ctrl; }
    BLOCK_MANAGER &bm() { return ccp_->blk_ctrl->block_manager; }

    // A page as the admin handler asks for it, in a buffer with a guard
    // behind the length asked for.
    xt_u32 get_log(xt_u8 page, std::vector<xt_u8> &buf, xt_u32 len, xt_u32 cdw11 = 0)
    {
        buf.assign((size_t)len + 64, 0xEE);
        return rvn_get_log(kIdx, page, cdw11, buf.data(), len);
    }
    xt_u32 feature(xt_u16 op)
    {
        xt_u32 v = 0xDEADBEEF;
        EXPECT_EQ(rvn_get_feature(kIdx, op, &v), NO_ERROR) << op;
        return v;
    }
    nvme_smart_log smart()
    {
        nvme_smart_log s;
        memset(&s, 0xEE, sizeof s);
        EXPECT_EQ(get_nvme_smart_log(kIdx, &s), 0u);
        return s;
    }
    std::vector<xt_u8> nor_at(xt_u32 addr, size_t n)
    {
        std::vector<xt_u8> v(n);
        EXPECT_EQ(sim_nor_read(sim_drive_nor(media()), addr, (xt_u32)n, v.data()), NO_ERROR);
        return v;
    }
    static xt_u64 le(const xt_u8 *p, size_t n)
    {
        xt_u64 v = 0;
        memcpy(&v, p, n);
        return v;
    }
};

// One factory-bad plane of a fresh card: plane 1 of die 1 of block 9.
constexpr xt_u32 kBadDie = 1, kBadPlane = 1, kBadBlock = 9;

TEST_F(HealthStack, FreshDriveReadsAsItIs)
{
    factory_bad_.push_back(sim_bad_plane{kBadDie, kBadPlane, kBadBlock, 0});
    ASSERT_EQ(start_process(), NO_ERROR);
    sim_regs_set_temperature(regs(), 45000);

    // SMART / health page: Kelvin, a whole spare (the one bad plane was
    // there at the first format), nothing used, no warning, no power cycle.
    const nvme_smart_log s = smart();
    const xt_u32 kelvin = s.temperature[0] | s.temperature[1] << 8;
    EXPECT_NEAR(kelvin, 45 + 273, 1);
    EXPECT_EQ(s.temp_sensor[0], kelvin);
    EXPECT_EQ(feature(FEAT_OP_TEM_SENSOR1), kelvin);
    EXPECT_EQ(s.critical_warning, 0);
    EXPECT_EQ(s.avail_spare, 100);
    EXPECT_EQ(s.spare_thresh, RVN_SPARE_THRESH);
    EXPECT_EQ(s.percent_used, 0);
    EXPECT_EQ(le(s.power_cycles, 8), 0u);
    EXPECT_EQ(le(s.unsafe_shutdowns, 8), 0u);
    EXPECT_EQ(le(s.media_errors, 8), 0u);
    for (xt_u8 b : s.rsvd216) ASSERT_EQ(b, 0);

    // A temperature the driver injects is reported as it is; at the
    // thermal controller's set point it raises the critical warning's
    // temperature bit.
    const xt_u32 set_point = ccp_->scheduler->temp_throttl.temp_set;
    qlmv_inject_feat_data(qlmv_drive_at(kIdx), FEAT_OP_FPGA_tmp, true, set_point);
    const nvme_smart_log hot = smart();
    EXPECT_EQ(hot.temperature[0] | hot.temperature[1] << 8, (int)(set_point / 1024 + 273));
    EXPECT_EQ(hot.critical_warning, 1 << 1);
    qlmv_inject_feat_data(qlmv_drive_at(kIdx), FEAT_OP_FPGA_tmp, false, 0);
    EXPECT_EQ(smart().critical_warning, 0);

    // The block FTL's per-CPU host counters, folded in before the page is
    // asked for: data units in thousands, commands as counted.
    xt_u64 *pcp[4];
    for (xt_u64 *&c : pcp) {
        c = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), sizeof(xt_u64)));
        ASSERT_NE(c, nullptr);
    }
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    xt_u64 cpus = 0;
    for (int c = qlm_cpumask_next(-1, online); c < (int)qlm_nr_cpu_ids(); c = qlm_cpumask_next(c, online), cpus++)
        for (int k = 0; k < 4; k++) *linux_per_cpu_ptr_to_xt_64(pcp[k], c) = 1000 * (k + 1) + 1;
    const qlm_percpu_blk_log host = {pcp[0], pcp[1], pcp[2], pcp[3]};
    rvn_set_blk_smart_log(kIdx, nullptr, &host);
    const nvme_smart_log t = smart();
    EXPECT_EQ(le(t.data_units_read, 8), (1001 * cpus) / 1000);
    EXPECT_EQ(le(t.data_units_written, 8), (2001 * cpus) / 1000);
    EXPECT_EQ(le(t.host_reads, 8), 3001 * cpus);
    EXPECT_EQ(le(t.host_writes, 8), 4001 * cpus);
    for (xt_u64 *c : pcp) linux_free_percpu(c);

    bb_static st;
    ASSERT_EQ(get_bb_static(kIdx, &st), 0u);
    EXPECT_EQ(st.mf_total, 1u);
    EXPECT_EQ(st.total_bad, 1u);
    const sim_geometry *g = sim_drive_geometry(media());
    EXPECT_EQ(st.thrs_per_sb, g->num_blk * g->num_dies * g->num_planes / 10);

    // Bad-block table page: the header, the factory plane, then 0xFF.
    std::vector<xt_u8> buf;
    ASSERT_EQ(get_log(0xC7, buf, 4096), 0u);
    rvn_bb_table_hdr h;
    memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.mf_total, 1u);
    EXPECT_EQ(h.total_bad, 1u);
    EXPECT_EQ(h.grown, 0u);
    ASSERT_EQ(h.mf_cnt, 1u);
    EXPECT_EQ(h.gbb_cnt, 0u);
    const xt_u64 sw = le(buf.data() + sizeof h, 8);
    EXPECT_EQ(addr_sblock(&bcp()->geo, sw), kBadBlock);
    EXPECT_EQ(addr_plane(&bcp()->geo, sw), kBadPlane);
    for (size_t i = sizeof h + 8; i < 4096; i++) ASSERT_EQ(buf[i], 0xFF) << i;
    // Its hardware form names the card's own bad plane.
    std::vector<xt_u8> hw(4096, 0xFF);
    ASSERT_EQ(get_bb_table(kIdx, hw.data(), 1, (xt_u32)hw.size()), 0u);
    sim_hw_addr a;
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media()), le(hw.data() + sizeof h, 8), &a), NO_ERROR);
    EXPECT_EQ(a.block, kBadBlock);
    EXPECT_EQ(a.plane, kBadPlane);
    EXPECT_EQ(sim_die_index(g, a.ch, a.ce, a.lun), kBadDie);

    // Media page of the first ten blocks: in the entry of the bad plane's die
    // (by its software die fields) the plane's code says bad, the die's other
    // planes are good ones.
    const xt_u32 sb_bytes = media_page_sblock_bytes(ccp_);
    ASSERT_EQ(sb_bytes, g->num_dies * (xt_u32)sizeof(log_page_0xc6));
    ASSERT_EQ(get_log(0xC6, buf, 10 * sb_bytes), 0u);
    log_page_0xc6 e;
    const blk_geom *geo = &bcp()->geo;
    const xt_u32 ce = addr_ce(geo, sw), lun = addr_lun(geo, sw), ch = addr_ch(geo, sw);
    memcpy(&e, buf.data() + kBadBlock * sb_bytes + ((ce * g->num_lun + lun) * geo->num_ch_total + ch) * sizeof e,
           sizeof e);
    EXPECT_EQ(e.location, kBadBlock << 20 | lun << 16 | ce << 8 | ch);
    for (xt_u32 p = 0; p < g->num_planes; p++) {
        const xt_u32 code = (e.code[p / 2] >> (4 * (p % 2))) & 0xF;
        if (p == kBadPlane)
            EXPECT_GE(code, 6u) << p;
        else
            EXPECT_LT(code, 6u) << p;
    }
    EXPECT_EQ(buf[10 * sb_bytes], 0xEE);

    // Vendor SMART, additional SMART and identify pages.
    ASSERT_EQ(get_log(0xC2, buf, sizeof(qlm_smart_log)), 0u);
    qlm_smart_log q;
    memcpy(&q, buf.data(), sizeof q);
    EXPECT_EQ(q.qlm_critical_warning, 0u);
    EXPECT_EQ(q.pf_bbd_read_cnt, 0u);
    ASSERT_EQ(get_log(0xCA, buf, sizeof(nvme_additional_smart_log)), 0u);
    nvme_additional_smart_log x;
    memcpy(&x, buf.data(), sizeof x);
    EXPECT_EQ(x.program_fail_cnt.norm, 100);
    EXPECT_EQ(x.wear_leveling_cnt.norm, 100);
    EXPECT_EQ(x.grown_bb.norm, 0);
    ASSERT_EQ(get_log(0xCC, buf, 512), 0u);
    qlm_identify_log id;
    memcpy(&id, buf.data(), sizeof id);
    EXPECT_EQ(std::string(id.manufacturer_str), "Quillmere");
    EXPECT_EQ(std::string(id.serial_number, 11), "QLMVSIM0009");
    EXPECT_EQ(le(id.pcie_vendor_id, 2), sim_reg_read(regs(), SIM_REG_PCI_VENDOR) & 0xFFFF);
    // The latency statistics are off: the marker word, then zeros.
    ASSERT_EQ(get_log(0xC1, buf, sizeof(qlm_latency_log)), 0u);
    EXPECT_EQ(le(buf.data(), 4), 0xFFFFFFFFu);
    close_in_order();
}

// Counters an administrator sets or restores are in the checkpoint the
// command waits for: a power cut right after it keeps them (the restart then
// counts one more unsafe shutdown). The counter reset's checkpoint carries
// the cleared values.
TEST_F(HealthStack, SetAndRestoredCountersOutliveAPowerCut)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    // The vendor command that sets the unsafe-shutdown and power-cycle
    // counts, as the block FTL runs it.
    set_unsafe_shutdown(kIdx, 7);
    set_ps_cnt(kIdx, 12, 7);
    rvn_start_checkpoint(kIdx);
    rvn_wait_checkpoint_write_done(kIdx);
    EXPECT_EQ(feature(FEAT_OP_UNSAFE_SHUTDOWN), 7u);
    EXPECT_EQ(feature(FEAT_OP_PS_CNT), 12u);

    // A key-SMART record from another drive.
    std::vector<xt_u8> rec(sizeof(t_backup_sblock_info));
    ASSERT_EQ(backup_sblock_info(kIdx, rec.data(), (xt_u32)rec.size()), 0u);
    t_backup_sblock_info r;
    memcpy(&r, rec.data(), sizeof r);
    r.prog_err_cnt = 11;
    r.erase_err_cnt = 12;
    r.raid_recover_cnt = 13;
    r.double_raid_err_cnt = 2;
    r.lba_mismatch_cnt = 3;
    r.temp_warn_cnt = 3750 * 4;
    r.pcie_crc_count = 21;
    for (xt_u32 i = 0; i < ccp_->cf.num_blk; i++) r.pe[i] = 600;
    // NAND totals of 64 MiB written and 32 MiB read (in 4 KiB units); the
    // drive's own system writes and reads add a few MiB.
    r.total_nand_write = 64ull << 20;
    r.total_nand_read = 32ull * 256;
    memcpy(rec.data(), &r, sizeof r);
    ASSERT_EQ(restore_sblock_info(kIdx, rec.data(), (xt_u32)rec.size()), 0u);
    const auto near_mib = [&](xt_u16 op, xt_u32 mib) {
        const xt_u32 v = feature(op);
        EXPECT_GE(v, mib) << op;
        EXPECT_LE(v, mib + 8) << op;
    };
    near_mib(FEAT_OP_WR_DATA_ALL, 64);
    near_mib(FEAT_OP_RD_DATA_ALL, 32);
    EXPECT_EQ(feature(FEAT_OP_INTEL_WR_DATA_ALL), 2u);
    freeze_rvn(kIdx);
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(feature(FEAT_OP_UNSAFE_SHUTDOWN), 8u);
    EXPECT_EQ(feature(FEAT_OP_PS_CNT), 13u);
    EXPECT_EQ(feature(FEAT_OP_PROG_ERR), 11u);
    EXPECT_EQ(feature(FEAT_OP_ERZ_ERR), 12u);
    EXPECT_EQ(feature(FEAT_OP_RAID_RCV), 13u);
    EXPECT_EQ(feature(FEAT_OP_MEDIA_DATA_INTEGRITY_ERR), 5u);
    EXPECT_EQ(feature(FEAT_WARNING_TEMP_TIME), 4u);
    EXPECT_EQ(feature(FEAT_OP_PCIE_CRC_CNT), 21u);
    near_mib(FEAT_OP_WR_DATA_ALL, 64);
    near_mib(FEAT_OP_RD_DATA_ALL, 32);
    const nvme_smart_log s = smart();
    EXPECT_EQ(le(s.unsafe_shutdowns, 8), 8u);
    EXPECT_EQ(le(s.power_cycles, 8), 13u);
    EXPECT_EQ(le(s.media_errors, 8), 5u);
    // Wear from the restored program/erase counts against the target
    // endurance, which the vendor command sets.
    const xt_u32 endurance = rvn_vu_get_tbw_endurance(kIdx);
    ASSERT_GT(endurance, 600u);
    EXPECT_EQ(s.percent_used, 600 * 100 / endurance);
    std::vector<xt_u8> buf;
    ASSERT_EQ(get_log(0xCA, buf, sizeof(nvme_additional_smart_log)), 0u);
    nvme_additional_smart_log x;
    memcpy(&x, buf.data(), sizeof x);
    const xt_u16 avg = x.wear_leveling_cnt.wear_level.avg;
    EXPECT_EQ(avg, 600);
    EXPECT_EQ(x.wear_leveling_cnt.norm, 100 - 600 * 100 / endurance);
    ASSERT_EQ(rvn_vu_set_tbw_endurance(kIdx, 1200), 0u);
    EXPECT_EQ(rvn_vu_get_tbw_endurance(kIdx), 1200u);
    EXPECT_EQ(feature(FEAT_OP_PERCENTAGE_USED), 50u);
    EXPECT_EQ(smart().percent_used, 50);

    // The counter reset, then a power cut once its checkpoint is written.
    rvn_reset_log(kIdx);
    rvn_wait_checkpoint_write_done(kIdx);
    freeze_rvn(kIdx);
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(feature(FEAT_OP_PROG_ERR), 0u);
    EXPECT_EQ(feature(FEAT_OP_ERZ_ERR), 0u);
    EXPECT_EQ(feature(FEAT_OP_RAID_RCV), 0u);
    EXPECT_EQ(feature(FEAT_OP_PCIE_CRC_CNT), 0u);
    EXPECT_LT(feature(FEAT_OP_WR_DATA_ALL), 8u);
    EXPECT_LT(feature(FEAT_OP_RD_DATA_ALL), 8u);
    // Not among the counters the reset clears.
    EXPECT_EQ(feature(FEAT_OP_UNSAFE_SHUTDOWN), 9u);
    EXPECT_EQ(feature(FEAT_WARNING_TEMP_TIME), 4u);
    close_in_order();
}

// Host writes on the running drive count into the NAND write total as the
// card stores them; the key-SMART backup taken right after reports them.
TEST_F(HealthStack, NandTotalsFollowWritesIntoTheBackup)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const xt_u64 before = rvn_device_write_total(ccp_);
    {
        // 2 MiB that do not compress: stored as they are.
        Stream0Writes w;
        constexpr xt_u32 kCmds = 128, kLen = 4;
        w.submit(kIdx, kCmds, kLen, 1000, [](xt_u32) { return false; });
        ASSERT_TRUE(w.who.wait_for(2 * kCmds));
    }
    // A unit is counted once its completion has answered the host, so the
    // last one may still be on its way; the drive's own system writes may go
    // on meanwhile.
    EXPECT_TRUE(Eventually([&] { return rvn_device_write_total(ccp_) - before >= (2ull << 20); }, 20000))
        << rvn_device_write_total(ccp_) - before;
    const xt_u64 t0 = rvn_device_write_total(ccp_);
    const xt_u32 mib = feature(FEAT_OP_WR_DATA_ALL);
    EXPECT_GE(mib, (xt_u32)(t0 >> 20));
    EXPECT_LE(mib, (xt_u32)(rvn_device_write_total(ccp_) >> 20));

    std::vector<xt_u8> rec(sizeof(t_backup_sblock_info));
    ASSERT_EQ(backup_sblock_info(kIdx, rec.data(), (xt_u32)rec.size()), 0u);
    t_backup_sblock_info r;
    memcpy(&r, rec.data(), sizeof r);
    EXPECT_GE(r.total_nand_write, t0);
    EXPECT_LE(r.total_nand_write, rvn_device_write_total(ccp_));
    freeze_rvn(kIdx);
    stop_process();
}

// The vendor spare override is a setting of the running drive; a spare
// below the threshold raises the critical warning and puts the drive into
// read-only mode, whose flag is kept across a close and reopen while the
// override is not.
TEST_F(HealthStack, SpareOverrideWarnsAndItsReadOnlyFlagIsKept)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(rvn_vu_set_available_spare(kIdx, 1, 5), 0u);
    EXPECT_EQ(feature(FEAT_OP_AVAILABLE_SPARE), 5u);
    const nvme_smart_log s = smart();
    EXPECT_EQ(s.avail_spare, 5);
    EXPECT_EQ(s.critical_warning & 1, 1);
    EXPECT_EQ(qlm_atomic_read(&hd_->mdrv_state), QLM_DEVICE_STATE_READONLY);
    EXPECT_EQ(rvn_is_nonassert_readonly(kIdx), 1u);
    rvn_wait_checkpoint_write_done(kIdx);
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_is_nonassert_readonly(kIdx), 1u);
    EXPECT_EQ(feature(FEAT_OP_AVAILABLE_SPARE), 100u);
    EXPECT_EQ(smart().critical_warning & 1, 0);
    rvn_clear_read_only_signal(kIdx);
    rvn_start_checkpoint(kIdx);
    rvn_wait_checkpoint_write_done(kIdx);
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_is_nonassert_readonly(kIdx), 0u);
    close_in_order();
}

std::vector<xt_u8> image_bytes(size_t n)
{
    std::vector<xt_u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (xt_u8)(i * 131 + (i >> 9));
    return v;
}

// A firmware image downloaded in the block FTL's chunks into the NOR area
// the card's board type selects, each chunk verified on the bytes the NOR
// holds; a corrupted byte fails the verify; the closed interface and chunks
// outside the area write nothing; the image is there after a reopen, the
// drive comes back from its own NOR records, and the NOR monitor dump reads
// the sub-sector of the last power event.
TEST_F(HealthStack, FirmwareImageDownloadedVerifiedAndLocked)
{
    EXPECT_EQ(rvn_unlock_fw(kIdx), -19);
    ASSERT_EQ(start_process(), NO_ERROR);
    const xt_u32 base = sim_nor_fw_base(sim_reg_read(regs(), SIM_REG_BOARD_TYPE));
    EXPECT_EQ(ccp_->image_saddr, base);
    constexpr xt_u32 kChunk = 0x20000;
    const std::vector<xt_u8> img = image_bytes(2 * kChunk + 300);

    ASSERT_EQ(rvn_unlock_fw(kIdx), 0);
    for (xt_u32 off = 0; off < img.size(); off += kChunk) {
        const xt_u32 n = std::min<xt_u32>(kChunk, (xt_u32)img.size() - off);
        ASSERT_EQ(rvn_download_fw(kIdx, off, n, img.data() + off), 0) << off;
        ASSERT_EQ(rvn_verify_fw(kIdx, off, n, img.data() + off), 0) << off;
    }
    EXPECT_EQ(nor_at(base, img.size()), img);

    // One byte of the second chunk changed in the NOR: its verify fails at
    // that byte, and repeating the chunk mends it.
    const xt_u32 at = kChunk + 777;
    const xt_u8 bad = (xt_u8)(img[at] & 0x0F);
    ASSERT_NE(bad, img[at]);
    ASSERT_EQ(sim_nor_program(sim_drive_nor(media()), base + at, 1, &bad), NO_ERROR);
    (void)qlm_os_console_take();
    EXPECT_EQ(rvn_verify_fw(kIdx, kChunk, kChunk, img.data() + kChunk), -1);
    EXPECT_NE(qlm_os_console_take().find("at " + std::to_string(base + at) + ","), std::string::npos);
    ASSERT_EQ(rvn_download_fw(kIdx, kChunk, kChunk, img.data() + kChunk), 0);
    EXPECT_EQ(rvn_verify_fw(kIdx, kChunk, kChunk, img.data() + kChunk), 0);

    // Chunks outside the image area or without data are refused before
    // anything is erased.
    const xt_u32 last = FW_IMAGE_MAX_BYTES - SIM_NOR_SECTOR;
    ASSERT_EQ(rvn_download_fw(kIdx, last, SIM_NOR_SECTOR, img.data()), 0);
    EXPECT_EQ(rvn_download_fw(kIdx, last, SIM_NOR_SECTOR + 1, img.data()), -22);
    EXPECT_EQ(rvn_download_fw(kIdx, 0xFFFFFF00u, 0x200, img.data()), -22);
    EXPECT_EQ(rvn_download_fw(kIdx, 0, 128, nullptr), -22);
    EXPECT_EQ(rvn_verify_fw(kIdx, last, SIM_NOR_SECTOR + 1, img.data()), -22);
    EXPECT_EQ(nor_at(base + last, SIM_NOR_SECTOR), std::vector<xt_u8>(img.begin(), img.begin() + SIM_NOR_SECTOR));
    EXPECT_EQ(nor_at(base, 128), std::vector<xt_u8>(img.begin(), img.begin() + 128));

    // Locked: the NOR takes no more writes.
    rvn_lock_fw(kIdx);
    const std::vector<xt_u8> zeros(256, 0);
    EXPECT_NE(rvn_download_fw(kIdx, 0, 256, zeros.data()), 0);
    EXPECT_EQ(nor_at(base, img.size()), img);
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->is_gsd, 1);
    EXPECT_EQ(nor_at(base, img.size()), img);
    ASSERT_EQ(rvn_unlock_fw(kIdx), 0);
    EXPECT_EQ(rvn_verify_fw(kIdx, 0, (xt_u32)img.size(), img.data()), 0);
    rvn_lock_fw(kIdx);

    // The monitor dump reads the sub-sector of the last power event (this
    // orderly restart) through a node of its own.
    const xt_u32 events = (xt_u32)bm().pf_cnt + bm().gsd_cnt;
    ASSERT_GT(events, 0u);
    char want[64];
    snprintf(want, sizeof want, "read NOR addr: 0x%x sub_sector_num %u\n",
             NOR_MON_BASE + (events - 1) % NOR_MON_SUBSECTORS * NOR_MON_SUBSECTOR_BYTES,
             (events - 1) % NOR_MON_SUBSECTORS);
    (void)qlm_os_console_take();
    EXPECT_EQ(nor_flash_dump(ccp_, 1, kNode), 0u);
    EXPECT_NE(qlm_os_console_take().find(want), std::string::npos) << want;
    EXPECT_EQ(nor_at(base, img.size()), img);
    close_in_order();
}

// Register scripts run against the running card's registers: reads give
// what the card reports, writes land, and a bad line gives its result after
// the lines before it ran and before any line after it.
TEST_F(HealthStack, RegisterScriptsOnTheRunningCard)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const auto run = [](const std::string &text, xt_u32 *mem, size_t slots) {
        return rvn_reg_put(kIdx, mem, mem ? mem + slots : nullptr, text.data(), text.data() + text.size());
    };
    xt_u32 mem[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(run("0x100008 r fpga_version\n0x80000 r vendor\n0x20020 w 0x5a5a scratch\n0x20020 r scratch\n", mem, 4),
              REG_PUT_DONE);
    EXPECT_EQ(mem[0], sim_reg_read(regs(), SIM_REG_FPGA_VERSION));
    EXPECT_EQ(mem[1], sim_reg_read(regs(), SIM_REG_PCI_VENDOR));
    EXPECT_EQ(mem[2], 0x5a5au);
    EXPECT_EQ(mem[3], 0xAAu);

    const struct {
        const char *line;
        int rc;
    } bad[] = {
        {"0x20024 r 0x1 name\n", REG_PUT_BAD_WRITE},
        {"0x20024 x name\n", REG_PUT_BAD_READ},
        {"20024 r name\n", REG_PUT_UNSUPPORTED},
        {"0x20024 w 0x1 name", REG_PUT_INCOMPLETE},
    };
    for (const auto &c : bad) {
        sim_reg_write(regs(), 0x20020, 0);
        sim_reg_write(regs(), 0x20028, 0);
        const std::string after = c.rc == REG_PUT_INCOMPLETE ? "" : "0x20028 w 0x3 after\n";
        EXPECT_EQ(run(std::string("0x20020 w 0x9 before\n") + c.line + after, nullptr, 0), c.rc) << c.line;
        EXPECT_EQ(sim_reg_read(regs(), 0x20020), 0x9u) << c.line;
        EXPECT_EQ(sim_reg_read(regs(), 0x20024), 0u) << c.line;
        EXPECT_EQ(sim_reg_read(regs(), 0x20028), 0u) << c.line;
    }
    EXPECT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
    close_in_order();
    EXPECT_EQ(run("0x20020 r scratch\n", mem, 4), REG_PUT_UNSUPPORTED) << "no drive";
}

// Refused log page requests: an unknown page or an oversized length gives
// the refusal and leaves the caller's buffer alone, a buffer that cannot be
// written gives the copy's failure; a qualification request
// naming a die or page beyond the card has no counters instead of another
// die's.
TEST_F(HealthStack, RefusedLogRequestsWriteNothing)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    std::vector<xt_u8> buf;
    const xt_u32 sb_bytes = media_page_sblock_bytes(ccp_);
    const struct {
        xt_u8 page;
        xt_u32 len;
    } refused[] = {
        {0x00, 16}, {0x02, 16}, {0xC0, 16}, {0xCB, 16}, {0xCD, 16}, {0xFF, 16},
        {0xC2, RVN_LOG_MAX_LEN + 1}, {0xC4, RVN_LOG_MAX_LEN + 1}, {0xCC, 0xFFFFFFFFu},
        {0xC7, RVN_LOG_BB_AREA + 1}, {0xC6, ccp_->cf.num_blk * sb_bytes + 1},
    };
    for (const auto &c : refused) {
        buf.assign(64, 0xEE);
        EXPECT_EQ(rvn_get_log(kIdx, c.page, 0, buf.data(), c.len), RVN_LOG_INVALID) << (int)c.page;
        for (xt_u8 b : buf) ASSERT_EQ(b, 0xEE) << (int)c.page;
    }
    EXPECT_EQ(rvn_get_log(kIdx + 1, 0xC2, 0, buf.data(), 16), (xt_u32)-19);
    // A buffer the copy cannot reach: the bytes not copied, for the media
    // page those of its first superblock (later ones would hide the
    // failure), and the bad-block page's own failure.
    EXPECT_EQ(rvn_get_log(kIdx, 0xC2, 0, nullptr, sizeof(qlm_smart_log)), (xt_u32)sizeof(qlm_smart_log));
    EXPECT_EQ(rvn_get_log(kIdx, 0xC6, 0, nullptr, 2 * sb_bytes), sb_bytes);
    EXPECT_EQ(rvn_get_log(kIdx, 0xC7, 0, nullptr, 4096), (xt_u32)-14);

    // The qualification map on: its page selects an entry by page and die.
    const sim_geometry *g = sim_drive_geometry(media());
    qual_error_cnt_trigger_start(kIdx);
    EXPECT_NE(sim_reg_read(regs(), SIM_REG_NAND_CTRL) & (1u << 7), 0u);
    qual_entry *probe = get_qual_map_pt(ccp_, static_cast<qual_map *>(bcp()->qual_err_cnt_table),
                                        get_log_pba(ccp_, 0, 3, 0, 0, 0));
    ASSERT_NE(probe, nullptr);
    probe->hist0[5] = 42;
    const xt_u32 cases[] = {
        3u << 20,                                   // page 3 of die (0, 0, 0): the counters
        3u << 20 | g->num_ch,                       // a channel beyond the card
        3u << 20 | g->num_ce << 8,                  // a chip enable beyond the card
        3u << 20 | g->num_lun << 16,                // a LUN beyond the card
        4095u << 20,                                // a page beyond the map
    };
    for (xt_u32 cdw11 : cases) {
        ASSERT_EQ(get_log(0xC4, buf, sizeof(qual_entry), cdw11), 0u) << std::hex << cdw11;
        qual_entry e;
        memcpy(&e, buf.data(), sizeof e);
        EXPECT_EQ(e.location, cdw11);
        EXPECT_EQ(e.hist0[5], cdw11 == cases[0] ? 42u : 0u) << std::hex << cdw11;
        EXPECT_EQ(buf[sizeof e], 0xEE);
    }
    qual_error_cnt_trigger_end(kIdx);
    EXPECT_EQ(sim_reg_read(regs(), SIM_REG_NAND_CTRL) & (1u << 7), 0u);
    EXPECT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
    close_in_order();
}

}  // namespace
