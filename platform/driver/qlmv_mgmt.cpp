#include "qlmv_mgmt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qlm_blk_lat_log.h"
#include "qlm_nvme_ioctl.h"
#include "qlm_space_acct.h"
#include "qlm_vu.h"
#include "rvn_api.h"
#include "qlmv_blk_io.h"
#include "qlmv_kv.h"
#include "qlmv_ns.h"
#include "uapi_nvme.h"

namespace {

constexpr int kMaxDrives = 32;
constexpr xt_u32 kItems = 5;
// The persistent software configuration of each drive. This stand-in keeps
// it in memory: a restart starts from the drive's defaults again.
xt_u64 g_sw_config[kMaxDrives][kItems];

qlm_mul_drv *drive_of(qlmv_host_drive *hd) { return hd ? hd->blk_ftl : nullptr; }

void copy_text(char *to, size_t n, const xt_u8 *from, size_t have)
{
    std::memset(to, 0, n);
    std::memcpy(to, from, std::min(n - 1, strnlen(reinterpret_cast<const char *>(from), have)));
}

// Namespace Management (admin opcode 0x0D), which the driver serves itself:
// it owns the block devices. Create (cdw10 0) takes the size in 512-byte
// sectors from the second u64 of its data (ncap) and answers the new
// namespace's identifier in `result`; delete (cdw10 1) takes `nsid`.
constexpr int kScInvalidField = 0x4002, kScInvalidNs = 0x400B, kScNsCapacity = 0x4115;
int ns_management(qlmv_host_drive *hd, void *user, nvme_passthru_cmd &c)
{
    if (!qlm_capable(21)) return -13;
    if (c.cdw10 == 0) {
        xt_u64 size[2] = {};
        if (c.data_len < sizeof size || !c.addr ||
            qlm_copy_from_user(size, reinterpret_cast<void *>(c.addr), sizeof size))
            return c.data_len < sizeof size ? kScInvalidField : -14;
        if (qlmv_kv_refuses_create(hd, size[1])) return kScNsCapacity;
        xt_u32 id = 0;
        const int rc = qlmv_ns_create(hd, size[1], &id);
        if (rc == -EINVAL) return kScInvalidField;
        if (rc) return kScNsCapacity;
        c.result = id;
        return qlm_copy_to_user(user, &c, sizeof c) ? -14 : 0;
    }
    if (c.cdw10 == 1) return qlmv_ns_delete(hd, c.nsid) ? kScInvalidNs : 0;
    return kScInvalidField;
}

}  // namespace

void qlmv_mgmt_init(qlmv_host_drive *hd, qlm_mul_drv *d)
{
    copy_text(d->sn, sizeof d->sn, hd->param.sn, sizeof hd->param.sn);
    copy_text(d->opn, sizeof d->opn, hd->param.opn, sizeof hd->param.opn);
    copy_text(d->firmware_rev, sizeof d->firmware_rev, hd->param.firmware_rev, sizeof hd->param.firmware_rev);
    d->pci_vender_id = 0x1DE5;
    d->rab = 6;
    d->goldimg_dev = hd->param.goldimg ? 1 : 0;
    d->comp_only = hd->param.comp_only;
    qlm_nvme_ioctl_init(d);
}

int qlmv_blk_ioctl(qlmv_host_drive *hd, unsigned int cmd, unsigned long arg)
{
    qlm_mul_drv *d = drive_of(hd);
    if (!d || !d->qlm_bd0) return -19;
    void *user = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case IOCTL_GET_FREE_SPACE:
        return qlm_get_free_space_ioctl(d, user);
    case IOCTL_PARTITION_ADMIN:
        return qlm_partition_admin_ioctl(d, user);
    case IOCTL_EXT_PHYSICAL:
        return qlm_ext_physical_ioctl(d, user);
    case IOCTL_VU_CMD:
        return qlm_vu_ioctl(d, user);
    case NVME_IOCTL_ADMIN_CMD: {
        nvme_passthru_cmd c{};
        if (qlm_copy_from_user(&c, user, sizeof c)) return -14;
        if (c.opcode == 0x0D) return ns_management(hd, user, c);
        return qlm_ioctl(d->qlm_bd0, cmd, arg);
    }
    default:
        return qlm_ioctl(d->qlm_bd0, cmd, arg);
    }
}

bool qlmv_blk_ioctl_needs_quiet(qlmv_host_drive *hd, unsigned int cmd, unsigned long arg)
{
    if (!drive_of(hd) || !qlm_capable(21)) return false;
    switch (cmd) {
    case IOCTL_GET_FREE_SPACE:
    case IOCTL_EXT_PHYSICAL:
    case NVME_IOCTL_ID:
        return false;
    case NVME_IOCTL_ADMIN_CMD: {
        nvme_passthru_cmd c{};
        // A record that cannot be read is refused by the command itself.
        if (qlm_copy_from_user(&c, reinterpret_cast<void *>(arg), sizeof c)) return false;
        return !qlm_admin_reads_only(c.opcode);
    }
    default:
        return true;
    }
}

xt_u64 qlmv_nor_sw_config(int index, xt_u32 item)
{
    return index >= 0 && index < kMaxDrives && item < kItems ? g_sw_config[index][item] : 0;
}

// --- Services of the ioctl entry ----------------------------------------------

int qlm_handle_ioctl_trim(qlm_bd_device *disk, xt_u64 start, xt_u64 len)
{
    qlm_mul_drv *d = disk ? disk->qlm_mdrv : nullptr;
    qlmv_host_drive *hd = d ? qlmv_host_of(d->rvn_devID) : nullptr;
    if (!hd) return -19;
    // Logical blocks of the namespace's sector size; the bio entry counts
    // 512-byte sectors. Pieces of 4 MiB: a discard of many map pages at once
    // runs past the map update's list of dirty pages.
    const xt_u64 per = qlm_nvme_sector_size(d) / 512;
    xt_u64 sec = start * per, left = len * per;
    constexpr xt_u64 kPiece = 8192;
    while (left) {
        const xt_u64 n = left < kPiece ? left : kPiece;
        // A capacity change trims while it holds the request queue.
        const int rc = qlmv_blk_rw(hd, QLM_BIO_DISCARD | QLMV_BIO_PAST_STOP, sec, (xt_u32)(n * 512), nullptr);
        if (rc) return rc;
        sec += n;
        left -= n;
    }
    return 0;
}

// The drive's namespaces share one request queue here: stopping any of its
// disks holds the drive's bios.
void qlm_bd_stop_queue(qlm_bd_device *disk)
{
    qlm_mul_drv *d = disk ? disk->qlm_mdrv : nullptr;
    qlmv_blk_io_hold(d ? qlmv_host_of(d->rvn_devID) : nullptr, true);
}

void qlm_bd_start_queue(qlm_bd_device *disk)
{
    qlm_mul_drv *d = disk ? disk->qlm_mdrv : nullptr;
    qlmv_blk_io_hold(d ? qlmv_host_of(d->rvn_devID) : nullptr, false);
}

xt_u64 qlm_get_gendisk_capacity(qlm_bd_device *disk) { return disk ? disk->qlm_bd_lba_cnt : 0; }

// The block-layer latency the bio entry keeps, as much of the page as the
// caller's buffer takes.
int qlm_get_blk_lat(qlm_bd_device *disk, void *user, xt_u32 len)
{
    qlm_mul_drv *d = disk ? disk->qlm_mdrv : nullptr;
    if (!d) return -ENODEV;
    qlm_blk_lat_log page;
    qlmv_blk_io_latency(qlmv_host_of(d->rvn_devID), &page);
    const xt_u32 n = std::min<xt_u32>(len, sizeof page);
    return n && qlm_copy_to_user(user, &page, n) ? -EFAULT : 0;
}

qlm_bd_device *qlm_get_bd_by_ns(qlm_mul_drv *drive, xt_u32 nsid)
{
    return drive && nsid == 1 ? drive->qlm_bd0 : nullptr;
}

// The power-fail path ends before host I/O starts here.
int wait_pf_fully_done(qlm_mul_drv *, int) { return 0; }

int qlm_mdrv_restore_state(qlm_mul_drv *) { return 0; }

int qlm_verify_sec_size(handle, int, xt_u32 size) { return size == 512 || size == 4096 ? 0 : -22; }

// The export serves bytes: the sector size is what the namespace reports.
int qlm_bd_attr_config_sec_size(qlm_bd_device *, xt_u32) { return 0; }

int qlm_update_nor_sw_config(handle h, xt_u32 item, xt_u64 value)
{
    for (int i = 0; i < kMaxDrives; i++) {
        qlmv_host_drive *hd = qlmv_host_of((xt_u32)i);
        if (hd && hd->blk_ftl && hd->blk_ftl->dev_handle.fdk == h.fdk && item < kItems) {
            g_sw_config[i][item] = value;
            return 0;
        }
    }
    return -22;
}

void qlm_bd_update_cap(qlm_bd_device *disk, xt_u64 sectors, int) { disk->qlm_bd_lba_cnt = sectors; }

// A drive formatted to its full logical capacity (a provisioned one) keeps
// no user count: the map's capacity is the system tables'.
xt_u64 qlm_get_logic_capacity(qlm_mul_drv *drive)
{
    return drive->user_lba_cnt ? drive->user_lba_cnt : qlm_master_lba_per_drive(drive);
}

// Capacities in whole GB as drives are sold (IDEMA: 97,696,368 sectors of
// 512 bytes for 50 GB and 1,953,504 for each GB more or less, up to 8,000
// GB; 10^9 bytes a GB above). Signed: a card below 50 GB gives a negative
// offset, not a wrapped one.
xt_u64 qlm_prov_gb_to_units(xt_u32 gb)
{
    if (gb > 8000) return (xt_u64)gb * 1000000000ull / 4096;
    const xt_64 sectors = 97696368ll + 1953504ll * ((xt_64)gb - 50);
    return sectors > 0 ? (xt_u64)sectors / 8 : 0;
}

xt_u32 get_max_capacity(qlm_mul_drv *drive)
{
    // The card's size rounded down to a whole GB that fits on it.
    const xt_u64 units = rvn_get_card_size(drive->rvn_devID);
    xt_u32 gb = (xt_u32)(units * 4096 / 1000000000ull) + 1;
    while (gb && qlm_prov_gb_to_units(gb) > units) gb--;
    return gb;
}

xt_u32 set_provision_cap(qlm_mul_drv *drive, xt_u32 max_gb, xt_u32 gb, xt_u32 *card_gb)
{
    if (!gb || gb > max_gb) {
        rvn_log(drive->rvn_devID, RVN_SYS, PL_WNT, "%s: provisioned capacity %u GB refused: 1 to %u GB\n",
                "set_provision_cap", gb, max_gb);
        return 0;
    }
    if (card_gb) *card_gb = gb;
    return gb;
}

int qlm_update_logic_capacity(qlm_bd_device *disk, xt_u64 units)
{
    if (!disk || !disk->qlm_mdrv || !units) return -22;
    // Read by the throttle's space check while the capacity changes.
    __atomic_store_n(&disk->qlm_mdrv->user_lba_cnt, units, __ATOMIC_RELAXED);
    return 0;
}
