// Card services of the driver by device handle: registers, the geometry
// descriptor, NOR flash over SPI, NOR dump control, capacitor, life
// counters, NAND reset, power-fail trigger and injected feature values.
// A handle that names no open drive gets a negative errno (register reads:
// all ones, as from a card that does not answer).
#include <cerrno>
#include <cstring>

#include "qlm_linux_funcs.h"
#include "qlmv_host.h"
#include "qlmv_internal.h"
#include "simdrive/sim_nor.h"

namespace {

// Life-counter record type the device layer keeps in NOR.
constexpr xt_u32 kLifeRecordType = 2;
// NOR dump sub-sectors.
constexpr xt_u32 kNorDumpSectors = 16;
// First word of a NAND reset request.
constexpr xt_u16 kNandResetTag = 0x1FFF;
// The device layer's feature number of the FPGA temperature.
constexpr xt_u32 kFeatFpgaTemp = 20;

int nor_access(qlmv_drive *d, bool write)
{
    std::lock_guard<std::mutex> g(d->svc_lock);
    if (d->spi_mode == QLMV_SPI_OFF)
        return -EIO;
    if (write && d->spi_mode != QLMV_SPI_READ_WRITE)
        return -EPERM;
    return 0;
}

}  // namespace

xt_u32 qlm_reg_read(handle h, xt_u32 reg)
{
    qlmv_use d(h);
    if (!d)
        return 0xFFFFFFFFu;
    return sim_reg_read(sim_drive_regs(d->media), reg);
}

void qlm_reg_write(handle h, xt_u32 reg, xt_u32 value)
{
    qlmv_use d(h);
    if (d)
        sim_reg_write(sim_drive_regs(d->media), reg, value);
}

int qlm_get_card_feature(handle h, xt_u32 feature, void *buf, xt_u32 len)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    int hooked = 0;
    if (qlmv_test_service(d.get(), QLMV_SVC_CARD_FEATURE, buf, len, feature, &hooked))
        return hooked;
    if (feature != QLM_CARD_FEATURE_NAND_TYPE || !buf || len < sizeof(qlm_board_nand_type))
        return -EINVAL;
    if (sim_drive_gone(d->media))
        return -ENODEV;
    std::memcpy(buf, sim_drive_descriptor(d->media), sizeof(qlm_board_nand_type));
    return 0;
}

// ---------------------------------------------------------------------------
// NOR flash over SPI. Reads need an initialised SPI; writes and erases need
// it initialised read-write.
// ---------------------------------------------------------------------------

static int spi_set(handle h, int mode)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (sim_drive_gone(d->media))
        return -ENODEV;
    std::lock_guard<std::mutex> g(d->svc_lock);
    d->spi_mode = mode;
    return 0;
}

int qlm_spi_init_read_only(handle h) { return spi_set(h, QLMV_SPI_READ_ONLY); }
int qlm_spi_init(handle h) { return spi_set(h, QLMV_SPI_READ_WRITE); }

void qlm_spi_exit(handle h)
{
    qlmv_use d(h);
    if (!d)
        return;
    std::lock_guard<std::mutex> g(d->svc_lock);
    d->spi_mode = QLMV_SPI_OFF;
}

int qlm_nor_flash_read(handle h, xt_u32 addr, xt_u32 len, void *buf)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!buf)
        return -EINVAL;
    if (int rc = nor_access(d.get(), false))
        return rc;
    return qlmv_errno_of(sim_nor_read(sim_drive_nor(d->media), addr, len, buf));
}

int spi_write_data(handle h, xt_u32 addr, xt_u32 len, const void *src)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!src)
        return -EINVAL;
    if (int rc = nor_access(d.get(), true))
        return rc;
    return qlmv_errno_of(sim_nor_program(sim_drive_nor(d->media), addr, len, src));
}

int spi_erase_data(handle h, xt_u32 addr, xt_u32 len)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (int rc = nor_access(d.get(), true))
        return rc;
    if (len == 0)
        return 0;
    // The flash erases whole sub-sectors: every one the range touches.
    const xt_u64 first = addr & ~(xt_u64)(SIM_NOR_SECTOR - 1);
    const xt_u64 end = ((xt_u64)addr + len + SIM_NOR_SECTOR - 1) & ~(xt_u64)(SIM_NOR_SECTOR - 1);
    if (end > SIM_NOR_SIZE)
        return -EINVAL;
    return qlmv_errno_of(sim_nor_erase(sim_drive_nor(d->media), (xt_u32)first, (xt_u32)(end - first)));
}

int driver_nor_dump_ctrl(handle h, int enable, int wait)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    int hooked = 0;
    if (qlmv_test_service(d.get(), QLMV_SVC_NOR_DUMP_CTRL, nullptr, 0, static_cast<xt_u64>(enable), &hooked))
        return hooked;
    std::lock_guard<std::mutex> g(d->svc_lock);
    d->nor_dump_on = enable != 0;
    return 0;
}

int driver_update_nor_dump_sector(handle h, xt_u32 sector)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    int hooked = 0;
    if (qlmv_test_service(d.get(), QLMV_SVC_NOR_DUMP_SECTOR, nullptr, 0, sector, &hooked))
        return hooked;
    if (sector >= kNorDumpSectors)
        return -EINVAL;
    std::lock_guard<std::mutex> g(d->svc_lock);
    d->nor_dump_sector = sector;
    return 0;
}

// ---------------------------------------------------------------------------
// Capacitor, life counters, NAND reset, power-fail trigger.
// ---------------------------------------------------------------------------

int qlm_capacitor_issue(handle h, xt_u32 cmd, xt_u32 arg)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (cmd > 3)
        return -EINVAL;
    return sim_drive_capacitor_issue(d->media, cmd, arg);
}

// 0 with the stored record, -EFAULT when the record cannot be read, -EINVAL
// for a record type the driver does not keep.
int qlm_lifecnt_read(handle h, xt_u32 type, xt_u32 *words)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!words || type != kLifeRecordType)
        return -EINVAL;
    sim_life_record r{};
    if (sim_drive_life_read(d->media, &r) != NO_ERROR)
        return -EFAULT;
    words[0] = r.totalLifeCount;
    words[1] = r.lifeACount;
    words[2] = r.totalLifeCount0n1Max;
    words[3] = r.lifeACount0n1Max;
    return 0;
}

// Stores the record (the device layer hands the whole new record); 0 when
// stored.
int qlm_lifecnt_add(handle h, const xt_u32 *rec)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!rec)
        return -EINVAL;
    int hooked = 0;
    if (qlmv_test_service(d.get(), QLMV_SVC_LIFECNT_ADD, const_cast<xt_u32 *>(rec), 4, 0, &hooked))
        return hooked;
    // The card only adds to its counters: the step from the stored record to
    // the new one is added, in 32-bit arithmetic, under the service lock so
    // that two stores cannot interleave.
    std::lock_guard<std::mutex> g(d->svc_lock);
    sim_life_record cur{};
    if (sim_drive_life_read(d->media, &cur) != NO_ERROR)
        return -EFAULT;
    sim_life_record step{rec[0] - cur.totalLifeCount, rec[1] - cur.lifeACount, rec[2] - cur.totalLifeCount0n1Max,
                         rec[3] - cur.lifeACount0n1Max};
    return sim_drive_life_add(d->media, &step) == NO_ERROR ? 0 : -EFAULT;
}

int qlm_nand_reset(handle h, const xt_u16 *cmd)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    int hooked = 0;
    if (cmd && qlmv_test_service(d.get(), QLMV_SVC_NAND_RESET, const_cast<xt_u16 *>(cmd), 3, 0, &hooked))
        return hooked;
    if (!cmd || cmd[0] != kNandResetTag)
        return -EINVAL;
    // The simulated NAND has no operation in flight to abort.
    return sim_drive_gone(d->media) ? -ENODEV : 0;
}

int qlm_trigger_pf(handle h)
{
    qlmv_drive *drive = nullptr;
    int rc;
    {
        qlmv_use d(h);
        if (!d)
            return -ENODEV;
        int hooked = 0;
        if (qlmv_test_service(d.get(), QLMV_SVC_TRIGGER_PF, nullptr, 0, 0, &hooked))
            return hooked;
        drive = d.get();
        rc = qlmv_errno_of(sim_drive_power_cut(d->media, nullptr));
        // Work the card held is gone with the power: what it was owed is
        // settled now, before anyone can power the card on again.
        qlmv_cmpl_collect(drive);
    }
    qlmv_cmpl_kick(drive);
    return rc;
}

int qlm_vu_get_feat_data(handle h, xt_u32 feature, xt_u32 *flag, xt_u32 *value)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!flag || !value)
        return -EINVAL;
    std::lock_guard<std::mutex> g(d->svc_lock);
    const bool hit = d->feat_injected && d->feat_id == feature;
    *flag = hit ? 1 : 0;
    *value = hit ? d->feat_value : 0;
    // The override a vendor command set in the drive's multi-queue context.
    auto *hd = static_cast<qlmv_host_drive *>(qlmv_host_ctx(d.get()));
    if (!hit && feature == kFeatFpgaTemp && hd && __atomic_load_n(&hd->mq.vu_feat_flag, __ATOMIC_ACQUIRE)) {
        *flag = 1;
        *value = __atomic_load_n(&hd->mq.vu_feat_val, __ATOMIC_RELAXED);
    }
    return 0;
}

void qlmv_inject_feat_data(qlmv_drive *d, xt_u32 feature, bool on, xt_u32 value)
{
    if (!d)
        return;
    std::lock_guard<std::mutex> g(d->svc_lock);
    d->feat_injected = on;
    d->feat_id = feature;
    d->feat_value = value;
}

void qlm_hw_hang_handler(void *drive_ctx)
{
    // The simulated card cannot hang; a report is all there is to do.
    qlm_printk("qlmv: hardware hang reported for drive context %p\n", drive_ctx);
}

int qlm_wait_datamove_done(void *, xt_u64, xt_u32, xt_u32)
{
    // The simulated card moves no data on its own: the block FTL's moved
    // data reaches it through stream 0, and its caller has already waited
    // for every queue to drain. Nothing is left to wait for.
    return 0;
}
