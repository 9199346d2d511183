// Block-device ioctl entry and NVMe admin command set.
//
// Access: every admin passthrough that changes the drive (features, format,
// firmware, register scripts, counts, capacity, map and provisioning
// changes, key-SMART restore, tuning) needs CAP_SYS_ADMIN, as does a
// Dataset Management deallocate; reading commands (Identify, log pages, Get
// Features) do not. A DSM range count is the NVMe one (8 bits, at most 256)
// and each range must lie inside the namespace. No signal disposition of
// the caller is changed: a command runs to its end in the serving context.
#include "qlm_nvme_ioctl.h"
#include "qlm_namespace.h"

#include <cstring>

#include "fw_download.h"
#include "health.h"
#include "hw_settings.h"
#include "l2p_map.h"
#include "log.h"
#include "flat_map.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "mpage_pool.h"
#include "qlm_nvme_fw.h"
#include "qlm_nvme_smart.h"
#include "qlm_space_acct.h"
#include "qual_map.h"
#include "qlm_assert.h"
#include "read_scrub.h"
#include "reg_script.h"
#include "scheduler_hooks.h"
#include "se_drain.h"
#include "secure_erase.h"
#include "thermal.h"
#include "vendor_blk.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "blk_ftl_coh.h"
#include "blk_ftl_throttle.h"
#include "blk_ftl_error_handling.h"
#include "blk_ftl_migration.h"
#include "blk_ftl_pad.h"
#include "blk_ftl_read_disturb.h"
#include "blk_meta.h"
#include "gc.h"
#include "mpage_fls.h"
#include "mpage_gc.h"
#include "wear_level.h"
#include "writer.h"

namespace {

// The handlers below share one int as their answer: 0 for success, a negative errno-style value
// for a failure on the host side, or an NVMe status such as QLM_SC_INVALID_FIELD. Some
// device-layer codes pass through the same way, and qlm_ioctl_admin_cmd hands the value on without
// translating it, so a new handler has to pick the form its caller should see.
constexpr int CAP_SYS_ADMIN = 21;
constexpr int ERR_PERM = -1;
constexpr int ERR_NOMEM = -12;
constexpr int ERR_ACCES = -13;
constexpr int ERR_FAULT = -14;
constexpr int ERR_BUSY = -16;
constexpr int ERR_INVAL = -22;
constexpr int ERR_NOTTY = -25;
constexpr xt_u32 PAGE = 4096;
// Size of the register script's result buffer in bytes: 128 KiB, or 32,768 words of 32 bits.
// reg_put allocates and clears this much, and reg_get copies out no more than this.
constexpr xt_u32 REG_MEM = 0x20000;

xt_u8 dev(const qlm_mul_drv *d) { return d->rvn_devID; }
bool admin() { return qlm_capable(CAP_SYS_ADMIN) != 0; }
void *uptr(xt_u64 a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Copies to the caller: 0, or -14 when any byte could not be copied.
int put(xt_u64 addr, const void *src, xt_u32 n) { return n && qlm_copy_to_user(uptr(addr), src, n) ? ERR_FAULT : 0; }
// The counterpart of put: a count of 0 succeeds without touching the address, and a partial copy
// counts as a failure, so `dst` may be partly filled when -14 comes back.
int get(void *dst, xt_u64 addr, xt_u32 n) { return n && qlm_copy_from_user(dst, uptr(addr), n) ? ERR_FAULT : 0; }

xt_u32 min32(xt_u32 a, xt_u32 b) { return a < b ? a : b; }

// The drive's host sector size (the super-block table's; 512 when unset).
xt_u32 sector_size(qlm_mul_drv *d)
{
    // A drive without its super-block table, or with a stored value other than 4096, reads as 512,
    // so callers have just two sizes to handle.
    const xt_32 s = d->gpmem_id ? d->gpmem_id->ps.sector_size : 0;
    return s == 4096 ? 4096u : 512u;
}

// A zero-filled 4 KiB page that frees itself.
struct page_buf {
    // The allocation can fail, and the constructor then leaves `p` null: users test `b.p` before
    // writing. The zero fill matters, because the Identify and log handlers set just the fields
    // they support and leave the rest reading as zero.
    xt_u8 *p = static_cast<xt_u8 *>(qlm_malloc(PAGE));
    page_buf()
    {
        if (p) std::memset(p, 0, PAGE);
    }
    ~page_buf() { qlm_mfree(p); }
};

// The three writers go through memcpy, so the target needs no alignment and no cast. The value
// lands in the host's byte order, which is the NVMe layout on a little-endian host.
void put16(xt_u8 *p, xt_u16 v) { std::memcpy(p, &v, 2); }
void put32(xt_u8 *p, xt_u32 v) { std::memcpy(p, &v, 4); }
void put64(xt_u8 *p, xt_u64 v) { std::memcpy(p, &v, 8); }
void put_text(xt_u8 *p, const char *s, size_t field, size_t have)
{
    // `have` bounds the search for the terminator, so a source that fills its whole array needs
    // none. Text longer than `field` is cut; after shorter text the remaining bytes keep what the
    // page held, which is zero in a fresh page_buf.
    size_t n = strnlen(s, have);
    std::memcpy(p, s, n < field ? n : field);
}

// Namespace n is bit n - 1 of the bitmap, so 3 tests bit 2. The range test comes first because it
// also keeps the shift count valid: for 0 the subtraction would wrap.
bool ns_exists(const qlm_mul_drv *d, xt_u32 nsid) { return nsid >= 1 && nsid <= 32 && ((d->qlm_bd_bmap >> (nsid - 1)) & 1); }

// Hands the host's read and write totals to the device layer. It has to run before a log that
// reports them is built, as get_log does for pages 2 and 0xCA, or that log would show the totals
// of the previous fold.
void fold_smart(qlm_mul_drv *d)
{
    // The order is fixed by position: units read, units written, read commands, write commands.
    // key_smart uses the same order for its 32-byte header.
    const xt_u64 t[4] = {mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_rd)),
                         mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_wr)),
                         mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_read_cmds)),
                         mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_write_cmds))};
    qlm_fold_host_totals(dev(d), t);
}

// --- Get Log Page -------------------------------------------------------------

int get_log(qlm_mul_drv *d, qlm_bd_device *disk, nvme_passthru_cmd &c)
{
    const xt_u32 id = c.cdw10 & 0xFF, len = c.data_len;
    // A drive on its golden image or in comp_only state answers page 0xCC alone. The test compares
    // 16 bits of cdw10 where `id` takes 8, so bits set above the page identifier make the request
    // fail here.
    if (d->goldimg_dev || d->comp_only) {
        if ((c.cdw10 & 0xFFFF) == 0x00CC) return (int)rvn_get_log(dev(d), 0xCC, c.cdw11, uptr(c.addr), len);
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: goldimg %u comp_only %u,no support for cmd.option 0x%x\n",
                "qlm_nvme_get_log_handler", d->goldimg_dev, d->comp_only, c.cdw10);
        return ERR_ACCES;
    }
    // SMART (page 2) may be asked for an existing namespace, for 0 or for the broadcast identifier
    // 0xFFFFFFFF. Other pages take 0 or broadcast and refuse a specific namespace.
    if (id == 2) {
        if (c.nsid >= 1 && c.nsid <= 0xFFFFFFFEu && !ns_exists(d, c.nsid)) return QLM_SC_INVALID_FIELD;
    } else if (c.nsid != 0 && c.nsid != 0xFFFFFFFFu) {
        return QLM_SC_INVALID_FIELD;
    }
    // The general limit is 256 KiB, from which pages 0xC6 and 0xC7 are exempt. The standard pages
    // below 0x80 have a tighter one of 128 KiB just below.
    if (len > 0x40000 && id != 0xC6 && id != 0xC7) return QLM_SC_INVALID_FIELD;
    if (id < 0x80) {
        if (len > 0x20000) {
            rvn_log(dev(d), RVN_SYS, PL_WNT, "Warning:  Invalid argument! \n");
            return ERR_NOMEM;
        }
        page_buf b;
        if (!b.p) return ERR_NOMEM;
        switch (id) {
        case 1: {
            // Entries are copied only when the buffer holds every valid one.
            const xt_u32 n = min32(len, 1024);
            unsigned long fl = 0;
            // The write pointer, the slot test and the copies must see one state of the ring, so
            // the lock is held across them. The copy to the caller waits until after the unlock,
            // since it may fault.
            qlm_spin_lock(&d->nvme_elp_lock, &fl);
            xt_u32 cnt, from;
            xt_u64 errs = 0;
            // The first 8 bytes of the slot the write pointer stands on tell whether the ring has
            // wrapped. With the pointer at 5 and that slot still zero, entries 0 to 4 are valid.
            // With the pointer at 21 the slot is again 5; if it is in use, 16 entries are valid
            // and the oldest is at 5. This relies on a written entry not starting with 8 zero
            // bytes.
            std::memcpy(&errs, d->nvme_elp[d->nvme_elp_wptr % 16], 8);
            if (errs == 0) {
                cnt = d->nvme_elp_wptr % 16;
                from = 0;
            } else {
                cnt = 16;
                from = d->nvme_elp_wptr % 16;
            }
            // Entries go out oldest first. Three valid entries need 192 bytes: a caller with 128
            // gets zeros and a successful status, not the first two entries.
            if (cnt * 64 <= n)
                for (xt_u32 i = 0; i < cnt; i++) std::memcpy(b.p + i * 64, d->nvme_elp[(from + i) % 16], 64);
            qlm_spin_unlock(&d->nvme_elp_lock, fl);
            return put(c.addr, b.p, n);
        }
        case 2: {
            // The fold must precede get_nvme_smart_log, so that the page includes host traffic
            // counted since the last one.
            fold_smart(d);
            auto *s = reinterpret_cast<nvme_smart_log *>(b.p);
            (void)get_nvme_smart_log(dev(d), s);
            // Bit 3 of the NVMe critical warning says that the media is read-only. It is added
            // here because the block layer holds `read_mode`; it is merged with the warnings the
            // device layer reported.
            if (d->read_mode) s->critical_warning |= 0x08;
            return put(c.addr, b.p, min32(len, 512));
        }
        // The firmware slot page names slot 1 as the active one and gives its revision at byte 8,
        // the place of slot 1.
        case 3:
            b.p[0] = 1;
            put_text(b.p + 8, d->firmware_rev, 8, sizeof d->firmware_rev);
            return put(c.addr, b.p, min32(len, 512));
        default:
            return QLM_SC_INVALID_LOG_PAGE;
        }
    }
    // Page 0xC0 holds the block layer's own latency data for this disk. The other vendor pages
    // come from the device layer, which writes to the caller's buffer itself.
    if (id == 0xC0) return qlm_get_blk_lat(disk, uptr(c.addr), len);
    if (id == 0xCA) fold_smart(d);
    return (int)rvn_get_log(dev(d), (xt_u8)id, c.cdw11, uptr(c.addr), len);
}

// --- Identify -------------------------------------------------------------------

int identify(qlm_mul_drv *d, qlm_bd_device *disk, nvme_passthru_cmd &c)
{
    const xt_u32 cns = c.cdw10 & 0xFF, cntid = c.cdw10 >> 16;
    rvn_log(dev(d), RVN_SYS, PL_LOG, "cns:%d, nsid:%d, cntid:%d\n", (int)cns, (int)c.nsid, (int)cntid);
    // A controller identifier makes sense just for the two controller lists, 0x12 and 0x13; with
    // another CNS value a non-zero one is refused.
    if (cntid && cns != 0x12 && cns != 0x13) return QLM_SC_INVALID_FIELD;
    page_buf b;
    if (!b.p) return ERR_NOMEM;
    xt_u8 *p = b.p;
    switch (cns) {
    case 0: {
        if (c.nsid != 1) return QLM_SC_INVALID_NS;
        // The ioctl may arrive through another namespace's disk, so namespace 1 is looked up
        // unless `disk` is already it.
        qlm_bd_device *bd = disk->qlm_bd_id == 1 ? disk : qlm_get_bd_by_ns(d, 1);
        if (!bd) return QLM_SC_INVALID_NS;
        const xt_u64 sectors = bd->qlm_bd_lba_cnt;
        // The number of LBA formats is zero-based, so 1 announces two. Their data sizes are stored
        // as powers of two: 9 for 512 bytes (format 0) and 12 for 4096 (format 1). format_nvm
        // takes the same two indexes, so the lists must change together.
        p[25] = 1;
        p[130] = 9;
        p[134] = 12;
        const xt_u32 ss = sector_size(d);
        // The disk counts 512-byte sectors while Identify reports formatted blocks. With 8,000,000
        // sectors a 4096-byte format reports 1,000,000 blocks, and the byte capacity at offset 48
        // is 4,096,000,000 in either format.
        const xt_u64 n = ss == 4096 ? sectors / 8 : sectors;
        p[26] = ss == 4096 ? 1 : 0;
        put64(p, n);
        put64(p + 8, n);
        put64(p + 16, n);
        put64(p + 48, sectors * 512);
        rvn_log(dev(d), RVN_SYS, PL_LOG, "nlbaf %d flbas %d\n", 1, (int)p[26]);
        // A short buffer is logged but still served: the copy at the end is cut to the caller's
        // length.
        if (c.data_len < PAGE)
            rvn_log(dev(d), RVN_SYS, PL_LOG,
                    "Warning: buf is not large enough to hold sizeof(struct nvme_id_ns): %d cmd.data_len: %d\n",
                    (int)PAGE, (int)c.data_len);
        break;
    }
    case 1: {
        if (c.data_len < PAGE)
            rvn_log(dev(d), RVN_SYS, PL_LOG,
                    "Warning: buf is not large enough to hold sizeof(struct nvme_id_ctrl): %d cmd.data_len: %d\n",
                    (int)PAGE, (int)c.data_len);
        put16(p, d->pci_vender_id);
        put16(p + 2, d->pci_vender_id);
        put_text(p + 4, d->sn, 20, sizeof d->sn);
        put_text(p + 24, d->opn, 40, sizeof d->opn);
        put_text(p + 64, d->firmware_rev, 8, sizeof d->firmware_rev);
        p[72] = d->rab;
        p[77] = 4;
        put16(p + 78, 0x2000);
        put32(p + 80, 0x00010300);
        put16(p + 256, 0x0002);
        p[259] = 3;
        p[260] = 0x02;
        // The error log size is zero-based: 15 announces 16 entries, the length of the ring that
        // log page 1 reads. Changing the ring means changing this byte too.
        p[262] = 15;
        xt_32 wc = 0;
        xt_u32 cc = 0;
        // The temperatures arrive in degrees Celsius and NVMe wants Kelvin, hence the 273; a
        // warning limit of 70 is reported as 343.
        rvn_get_wc_temperature(dev(d), &wc, &cc);
        put16(p + 266, (xt_u16)(wc + 273));
        put16(p + 268, (xt_u16)(cc + 273));
        put64(p + 280, qlm_get_gendisk_capacity(disk) * 512);
        p[512] = 0x66;
        p[513] = 0x44;
        put32(p + 516, 1);
        put16(p + 520, 0x0014);
        p[524] = 3;
        put16(p + 2048, 2500);
        break;
    }
    case 2:
    case 0x10: {
        if (c.nsid == 0xFFFFFFFEu) {
            rvn_log(dev(d), RVN_SYS, PL_ACT,
                    "%s(nsid=0x%X): invalid nsid - (NVME_SC_INVALID_NS(=0x%X) | NVME_SC_DNR(=0x%X))=0x%X, \n",
                    "qlm_nvme_identify_handler", c.nsid, 0xB, 0x4000, QLM_SC_INVALID_NS);
            return QLM_SC_INVALID_NS;
        }
        const xt_u32 ns = c.nsid ? c.nsid : 1;
        if (ns_exists(d, ns)) put32(p, ns);
        break;
    }
    case 3:
        // One identification descriptor: type 3 (UUID), 16 bytes long, with the value from byte 4.
        // The zeros behind it end the descriptor list.
        p[0] = 3;
        p[1] = 16;
        qlm_sn_uuid(d->sn, p + 4);
        break;
    case 0x12:
    case 0x13:
        if (cntid == 0) put16(p, 1);
        break;
    default:
        return QLM_SC_INVALID_FIELD;
    }
    // The page is built in full and then cut to the caller's length, so a data_len of 0 succeeds
    // without a copy.
    return put(c.addr, p, min32(c.data_len, PAGE));
}

// --- Features -------------------------------------------------------------------

// The latency statistics the device layer keeps for the host: read then
// write buckets (388 bytes each), and the flex form (96 bytes each: eight
// 32-bit thresholds, then eight 64-bit counts).
constexpr xt_u32 LAT_PART = 388, FLEX_PART = 96, FLEX_COUNTS = 32;

// Null until the drive has its queue context; the setters then refuse the feature. The two
// statistics buffers inside may be null as well, so they are tested separately.
io_latency_management_t *latency(qlm_mul_drv *d) { return d->ftl_mq_ctx ? &d->ftl_mq_ctx->latency_mgt : nullptr; }

// cdw11 selects the action: 0 clears the buckets and stops the collection, 2 clears them and
// leaves it running or stopped as it was, and another value starts it with the old counts kept.
// `write` picks the second 388-byte part of the buffer and the write switch.
int set_latency(qlm_mul_drv *d, nvme_passthru_cmd &c, bool write)
{
    // Bit 31 asks for the setting to be saved across a reset. The switches live in memory alone,
    // so the request is refused instead of being half done.
    if ((c.cdw10 >> 31) & 1) return QLM_SC_INVALID_FIELD;
    io_latency_management_t *l = latency(d);
    if (!l) return QLM_SC_INVALID_FIELD;
    if ((c.cdw11 == 0 || c.cdw11 == 2) && l->latency_stats)
        std::memset(static_cast<xt_u8 *>(l->latency_stats) + (write ? LAT_PART : 0), 0, LAT_PART);
    const xt_u32 on = c.cdw11 == 0 ? 0 : 1;
    if (c.cdw11 != 2) {
        if (write) l->lat_info_write = on;
        else l->lat_info_read = on;
    }
    return 0;
}

// Like set_latency, but value 2 can also install new thresholds. One 96-byte part is 32 bytes of
// thresholds followed by 64 bytes of counts, and the clears below start at FLEX_COUNTS so that the
// thresholds survive them.
int set_flex_latency(qlm_mul_drv *d, nvme_passthru_cmd &c, bool write)
{
    if ((c.cdw10 >> 31) & 1) return QLM_SC_INVALID_FIELD;
    io_latency_management_t *l = latency(d);
    if (!l) return QLM_SC_INVALID_FIELD;
    xt_u8 *part = l->flex_latency_stats ? static_cast<xt_u8 *>(l->flex_latency_stats) + (write ? FLEX_PART : 0) : nullptr;
    if (c.cdw11 == 2) {
        if (c.addr && c.data_len) {
            xt_u32 v[8];
            // The list is parsed into a local array and checked before anything is stored: a bad
            // list leaves both the old thresholds and their counts. A command without a buffer
            // keeps the thresholds and just clears the counts.
            if (qlm_parse_check_threshold(uptr(c.addr), c.data_len, v) != 0) return QLM_SC_INVALID_FIELD;
            if (part) std::memcpy(part, v, sizeof v);
        }
        if (part) std::memset(part + FLEX_COUNTS, 0, FLEX_PART - FLEX_COUNTS);
        return 0;
    }
    // Turning the collection off clears the counts; turning it on goes on from what they hold.
    if (c.cdw11 == 0 && part) std::memset(part + FLEX_COUNTS, 0, FLEX_PART - FLEX_COUNTS);
    const xt_u32 on = c.cdw11 == 0 ? 0 : 1;
    if (write) l->flex_lat_info_write = on;
    else l->flex_lat_info_read = on;
    return 0;
}

// Two kinds of refusal are kept apart: identifiers 0, 3 and 6 are unknown here, while the listed
// standard features exist but have fixed values. Get Features with select 3 has to agree with this
// split.
int set_features(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    const xt_u32 fid = c.cdw10 & 0xFF;
    const bool sv = (c.cdw10 >> 31) & 1;
    switch (fid) {
    case 0:
    case 3:
    case 6:
        return QLM_SC_INVALID_FIELD;
    case 1: case 2: case 5: case 7: case 8: case 9: case 10: case 11:
        return QLM_SC_FEATURE_NOT_CHANGEABLE;
    case 4: {
        if (sv) return QLM_SC_INVALID_FIELD;
        // cdw11 carries the threshold in bits 0 to 15, the sensor in bits 16 to 19 and the
        // threshold type in bits 20 and 21. A sensor the card does not have is refused. Type 1,
        // the under-temperature threshold, is accepted without effect.
        const xt_u32 sel = (c.cdw11 >> 16) & 0xF;
        if (sel >= rvn_get_temp_sensor_num(dev(d))) return QLM_SC_INVALID_FIELD;
        if (((c.cdw11 >> 20) & 3) == 1) {
            c.result = 0;
            return 0;
        }
        // The threshold still in force is kept before the next line replaces it, so the two must
        // not be swapped. The field can select up to 15, hence the bound on the index.
        if (sel < 9) d->overts[sel] = (xt_u16)rvn_get_temp_thrd(dev(d), (xt_u8)sel);
        // Kelvin to Celsius, the reverse of get_features: a host value of 343 sets 70 and reads
        // back as 343.
        rvn_set_temp_thrd(dev(d), (xt_u16)((c.cdw11 & 0xFFFF) - 273), (xt_u8)sel);
        return 0;
    }
    case 0xC1:
    case 0xC3:
        // The identifiers come in read and write pairs; the comparison turns the higher one of a
        // pair into `write`.
        return set_latency(d, c, fid == 0xC3);
    case 0xC8:
    case 0xC9:
        return set_flex_latency(d, c, fid == 0xC9);
    default:
        return QLM_SC_INVALID_FIELD;
    }
}

// Results go into `c.result`, which qlm_ioctl_admin_cmd copies to the caller. Select is 0 for the
// current value, 1 for the default, 2 for the saved one and 3 for the capabilities; higher values
// are refused.
int get_features(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    const xt_u32 fid = c.cdw10 & 0xFF, sel = (c.cdw10 >> 8) & 7;
    rvn_log(dev(d), RVN_SYS, PL_LOG, "fid:%#x\n", c.cdw10);
    if (sel > 3) return QLM_SC_INVALID_FIELD;
    if (sel == 3) {
        if (fid > 11 || fid == 0 || fid == 3 || fid == 6) return QLM_SC_INVALID_FIELD;
        // In the capability word, bit 2 means changeable. Only the temperature threshold has it,
        // matching the features that set_features answers as not changeable.
        c.result = fid == 4 ? 4 : 0;
        return 0;
    }
    int st = 0;
    switch (fid) {
    case 1: case 2: case 10: case 11:
        c.result = 0;
        break;
    case 4: {
        const xt_u32 tsel = (c.cdw11 >> 16) & 0xF;
        if (tsel >= rvn_get_temp_sensor_num(dev(d))) return ERR_INVAL;
        if (((c.cdw11 >> 20) & 7) == 1) {
            c.result = 0;
            break;
        }
        // Nothing is saved across resets, so select 1 and 2 both read the default threshold, and
        // select 0 the one in force.
        const xt_u32 t = sel == 0 ? rvn_get_temp_thrd(dev(d), (xt_u8)tsel) : rvn_get_temp_default_thrd(dev(d), (xt_u8)tsel);
        c.result = (xt_u16)(t + 273);
        break;
    }
    case 5:
        c.result = 10;
        break;
    case 7:
        c.result = 0x00600060;
        break;
    case 8:
        c.result = rvn_get_irq_coal(dev(d));
        break;
    case 9:
        // Bit 16 is the vector's coalescing-disabled flag, set when the card's coalescing value is
        // 0. The low half echoes the interrupt vector that was asked for.
        c.result = (rvn_get_irq_coal(dev(d)) == 0 ? 1u << 16 : 0) | (c.cdw11 & 0xFFFF);
        break;
    default:
        c.result = 0;
        st = QLM_SC_INVALID_FIELD;
        break;
    }
    rvn_log(dev(d), RVN_SYS, PL_LOG, "result:%#x, %d\n", c.result, st);
    return st;
}

// --- Format NVM -----------------------------------------------------------------

int format_nvm(qlm_mul_drv *d, qlm_bd_device *disk, nvme_passthru_cmd &c)
{
    // Protection information is not supported, and neither are erase settings from 2 upward.
    // Settings 0 and 1 take the same path below: a format erases the whole drive in both cases.
    const xt_u32 lbaf = c.cdw10 & 0xF, pi = (c.cdw10 >> 5) & 7, ses = (c.cdw10 >> 9) & 7;
    if (pi || ses >= 2 || lbaf >= 2) return QLM_SC_INVALID_FIELD;
    const xt_u32 size = lbaf ? 4096 : 512;
    // A sector size the disk cannot take is refused before anything is
    // erased: the format would otherwise erase and then not take it.
    if (qlm_verify_sec_size(d->dev_handle, 2, size) < 0) {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "LBAF %d is not supported\n", (int)lbaf);
        return QLM_SC_INVALID_FORMAT;
    }
    rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: lbaf %d, ses: %d\n", "qlm_ioctl_admin_cmd", (int)lbaf, (int)ses);
    // The erase comes before the new sector size is applied anywhere, so no data written with the
    // old size is left to be read with the new one.
    const int rc = secure_erase(d, 1);
    // A failed erase leaves the sector size as it was.
    if (rc) return rc;
    if (qlm_mdrv_restore_state(d) == 0 && rvn_start_checkpoint(dev(d)) == NO_ERROR)
        rvn_wait_checkpoint_write_done(dev(d));
    // The old size is read from the table, which still has it at this point; a format to the same
    // size skips the table changes and just stores the setting in NOR again.
    const xt_u32 cur = sector_size(d);
    rvn_log(dev(d), RVN_SYS, PL_ACT, "%s sector size %d %d\n", "qlm_ioctl_admin_cmd", (int)cur, (int)size);
    if (cur != size) {
        (void)qlm_bd_attr_config_sec_size(disk, size);
        if (size != 4096) {
            // Atomic writes need 4096-byte sectors, as vendor_set_feature enforces, so leaving
            // that size switches them off in the drive, in the table's bit 0 and in the NOR
            // setting.
            blk_ftl_set_atomic_write_group(d, 0);
            if (d->gpmem_id) d->gpmem_id->ps.enable[0] &= ~1ull;
            (void)qlm_update_nor_sw_config(d->dev_handle, 3, d->atomic_write);
        }
        // sector_size() reads this field, so Identify, DSM and the capacity change use the new
        // size from here on. It is set before the flush so that the stored table carries it.
        if (d->gpmem_id) d->gpmem_id->ps.sector_size = (xt_32)size;
        if (fm_flush_master_table(d, FM_NORMAL) == ERROR_ASSERT) return 0;
    }
    (void)qlm_update_nor_sw_config(d->dev_handle, 2, size);
    return 0;
}

// --- Register scripts -------------------------------------------------------------

int reg_put(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    // The counter is a permit that starts at 1. The first script takes it to 0 and goes on; a
    // second one arriving meanwhile reads -1, puts its count back and is told to try again.
    if (qlm_atomic_dec_return(&d->nvme_reg_put) != 0) {
        qlm_atomic_inc(&d->nvme_reg_put);
        return ERR_BUSY;
    }
    int rc = 0;
    // The result buffer outlives this call: it stays with the drive until reg_get fetches it.
    // Results that were not fetched are overwritten, and the buffer is used again.
    if (d->nvme_reg_mem) {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: Warning, buffer alredy contains data, will overwrite it\n",
                "qlm_ioctl_admin_cmd");
    } else {
        d->nvme_reg_mem = qlm_vmalloc(REG_MEM);
    }
    char *script = d->nvme_reg_mem && c.data_len ? static_cast<char *>(qlm_vmalloc(c.data_len)) : nullptr;
    // Covers a missing result buffer, a failed script allocation and an empty script, for which
    // `script` is deliberately left null. An empty one is answered -22, the others -12. Older
    // results are dropped in each case.
    if (!d->nvme_reg_mem || !script) {
        qlm_vfree(d->nvme_reg_mem);
        d->nvme_reg_mem = nullptr;
        rc = c.data_len ? ERR_NOMEM : ERR_INVAL;
    } else {
        std::memset(d->nvme_reg_mem, 0, REG_MEM);
        std::memset(script, 0, c.data_len);
        if (get(script, c.addr, c.data_len)) {
            rc = ERR_PERM;
        } else {
            auto *m = static_cast<xt_u32 *>(d->nvme_reg_mem);
            // Both buffers are passed as start and end. The result end counts words, so REG_MEM /
            // 4 steps of 4 bytes land exactly behind the 128 KiB.
            const int r = rvn_reg_put(dev(d), m, m + REG_MEM / 4, script, script + c.data_len);
            if (r) {
                rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: rvn_reg_put() returns %u\n", "qlm_ioctl_admin_cmd", (unsigned)r);
                rc = ERR_PERM;
            }
        }
        // After a failed copy or script the buffer is given up, so that a later reg_get finds
        // nothing instead of partial results.
        if (rc) {
            qlm_vfree(d->nvme_reg_mem);
            d->nvme_reg_mem = nullptr;
        }
    }
    qlm_vfree(script);
    qlm_atomic_set(&d->nvme_reg_put, 1);
    return rc;
}

// Hands out the results of the last reg_put once. Without results it answers 0 and leaves the
// caller's buffer alone. The buffer is released even when the copy fails or the caller asked for
// less than the whole, so the rest cannot be fetched later.
int reg_get(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    if (!d->nvme_reg_mem) {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: Warning, buffer has no data, return\n", "qlm_ioctl_admin_cmd");
        return 0;
    }
    const int rc = put(c.addr, d->nvme_reg_mem, min32(c.data_len, REG_MEM));
    qlm_vfree(d->nvme_reg_mem);
    d->nvme_reg_mem = nullptr;
    return rc;
}

// --- Capacity change ----------------------------------------------------------------

// Namespaces take their entries from the drive's end, which a change of
// capacity moves, and the change erases the drive: while any is on the drive
// the change is refused and they keep their data.
bool namespaces_hold(qlm_mul_drv *d, const char *what)
{
    // The bitmap has a bit for each registered namespace, so any set bit holds the drive; a drive
    // without a namespace manager is not held.
    if (!d->namespace_mgr || !d->namespace_mgr->nspc_bitmap) return false;
    rvn_log(dev(d), BLK_SYS, PL_ERR, "%s refused: namespaces 0x%llx are on the drive, delete them first\n", what,
            (unsigned long long)d->namespace_mgr->nspc_bitmap);
    return true;
}

// The refusals come first, then the erase, then the change itself: a target that cannot be taken
// must be turned away before the erase destroys data.
int change_cap(qlm_mul_drv *d, qlm_bd_device *disk, nvme_passthru_cmd &c)
{
    // The target is a 64-bit count of 4 KiB units split over two command words: cdw11 = 1 with
    // cdw10 = 0 asks for 2^32 units, which is 16 TiB.
    const xt_u64 target = (xt_u64)c.cdw11 << 32 | c.cdw10;
    const xt_u64 cur = qlm_get_logic_capacity(d);
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: curr cap in 4k is %llu, target is %llu\n", "qlm_ioctl_admin_cmd",
            (unsigned long long)cur, (unsigned long long)target);
    if (target == cur) {
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: target cap equal the current, do nothing\n", "qlm_ioctl_admin_cmd");
        return 0;
    }
    if (l2p_map_change_cap_check(d, target) != NO_ERROR) return QLM_SC_INVALID_FIELD;
    if (namespaces_hold(d, "capacity change")) return QLM_SC_INVALID_FIELD;
    // Shrinking erases the whole drive first, and a failed erase ends the command with the
    // capacity untouched. Growing goes straight to the change and keeps the data.
    if (target < cur) {
        rvn_log(dev(d), BLK_SYS, PL_ACT, "target: %llu, cur: %llu\n", (unsigned long long)target,
                (unsigned long long)cur);
        const int se = secure_erase(d, 1);
        if (se) return se;
        if (qlm_mdrv_restore_state(d) == 0 && rvn_start_checkpoint(dev(d)) == NO_ERROR)
            rvn_wait_checkpoint_write_done(dev(d));
    }
    // The last argument marks a host change, so the queues are stopped and the target is stored
    // for a restart. The various failure codes are folded into one status for the caller.
    const int rc = qlm_change_capacity(disk, target, 1);
    if (rc) return QLM_SC_INVALID_FIELD;
    // The configured capacity follows only a change that took place.
    const xt_u32 gb = qlm_idema_cap2gb(target);
    rvn_log(dev(d), BLK_SYS, PL_ACT, "target cap in gb %d\n,", (int)gb);
    (void)qlm_update_nor_sw_config(d->dev_handle, 0, gb);
    return 0;
}

// --- Vendor features --------------------------------------------------------------

int vendor_set_feature(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    switch (c.cdw10 & 0xFF) {
    case 1: {
        if (c.cdw11 > 1) {
            rvn_log(dev(d), RVN_SYS, PL_ACT, "set feature atomic, invalid command value\n");
            return ERR_INVAL;
        }
        // The mirror of the rule in format_nvm: atomic writes are refused on 512-byte sectors, so
        // the two settings cannot be combined in either order.
        if (c.cdw11 == 1 && sector_size(d) != 4096) {
            rvn_log(dev(d), RVN_SYS, PL_ACT, "atomic requires sector size = 4096: %d\n", (int)sector_size(d));
            return QLM_SC_INVALID_FIELD;
        }
        const xt_u32 cur = d->gpmem_id ? (xt_u32)(d->gpmem_id->ps.enable[0] & 1) : d->atomic_write;
        if (cur != c.cdw11) {
            rvn_log(dev(d), RVN_SYS, PL_ACT, "set feature atomic: %d %d\n", (int)cur, (int)c.cdw11);
            // Just bit 0 is replaced and the other enable bits stay. The value was checked to be 0
            // or 1 above, so the OR cannot reach them.
            if (d->gpmem_id) d->gpmem_id->ps.enable[0] = (d->gpmem_id->ps.enable[0] & ~1ull) | c.cdw11;
            blk_ftl_set_atomic_write_group(d, (xt_u8)c.cdw11);
            if (c.cdw11 && fm_flush_master_table(d, FM_NORMAL) == ERROR_ASSERT) return QLM_SC_INVALID_FORMAT;
        }
        (void)qlm_update_nor_sw_config(d->dev_handle, 3, d->atomic_write);
        return 0;
    }
    case 2:
        if (c.cdw11 > 1) {
            rvn_log(dev(d), RVN_SYS, PL_ACT, "set feature atomic, invalid command value\n");
            return ERR_INVAL;
        }
        __atomic_store_n(&d->act_mode, (decltype(d->act_mode))c.cdw11, __ATOMIC_RELAXED);   // read by the throttle's tick
        rvn_log(dev(d), RVN_SYS, PL_ACT, "set feature act_mode: %d\n", (int)d->act_mode);
        (void)qlm_update_nor_sw_config(d->dev_handle, 4, d->act_mode);
        return 0;
    case 0xAC: {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s NVME_FEAT_UP_P_CAP %d\n", "vendor_set_feature", (int)c.cdw11);
        if (namespaces_hold(d, "provisioned capacity")) return QLM_SC_INVALID_FIELD;
        // Receives the capacity that was accepted, which is what the two NOR settings store, not
        // the raw request in cdw11.
        xt_u32 set = 0;
        const int rc = update_provision_capacity(d, c.cdw11, &set);
        // A value the drive cannot provision is the caller's error and becomes an NVMe status. It
        // is found before the erase starts, so the data is still there.
        if (rc == ERR_INVAL) return QLM_SC_INVALID_FIELD;
        // A failed erase is answered as such: the drive did not take the
        // capacity.
        if (rc) return rc;
        (void)qlm_update_nor_sw_config(d->dev_handle, 1, set);
        (void)qlm_update_nor_sw_config(d->dev_handle, 0, set);
        return 0;
    }
    default:
        return QLM_SC_INVALID_FIELD;
    }
}

int vendor_get_feature(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    switch (c.cdw10 & 0xFF) {
    case 1:
        // The table's bit is read first because it is what a flush stores; the drive's own copy
        // serves when there is no table.
        c.result = d->gpmem_id ? (xt_u32)(d->gpmem_id->ps.enable[0] & 1) : d->atomic_write;
        rvn_log(dev(d), RVN_SYS, PL_LOG, "get feature atomic: %d %d\n", (int)c.result, (int)d->atomic_write);
        return 0;
    case 2:
        c.result = d->act_mode;
        rvn_log(dev(d), RVN_SYS, PL_LOG, "get feature act mode: %d\n", (int)d->act_mode);
        return 0;
    default:
        return QLM_SC_INVALID_FIELD;
    }
}

// Key SMART: 32 bytes of host totals, then the device layer's backup record.
// A buffer below the 32-byte header, or above 128 KiB, is refused before
// anything is read or written.
int key_smart(qlm_mul_drv *d, nvme_passthru_cmd &c, bool restore)
{
    constexpr xt_u32 HDR = 32, MAX = 0x20000;
    mim_mem_id_t *t = d->gpmem_id;
    // The three conditions share one answer. The lower bound also protects the later data_len -
    // HDR, which would wrap for a shorter buffer.
    if (c.data_len < HDR || c.data_len > MAX || !t) return ERR_INVAL;
    auto *b = static_cast<xt_u8 *>(qlm_vmalloc(c.data_len));
    if (!b) return ERR_NOMEM;
    std::memset(b, 0, c.data_len);
    qlm_blk_log &l = t->ps.io_smart_log;
    int rc = 0;
    if (!restore) {
        const xt_u64 v[4] = {mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_rd)),
                             mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, data_units_wr)),
                             mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_read_cmds)),
                             mim_blk_log_sum(d, offsetof(qlm_percpu_blk_log, host_write_cmds))};
        // A backup also refreshes the totals in the table, so the table and the buffer handed out
        // agree on the same four sums.
        qlm_atomic64_set(&l.data_units_rd, (xt_64)v[0]);
        qlm_atomic64_set(&l.data_units_wr, (xt_64)v[1]);
        qlm_atomic64_set(&l.host_read_cmds, (xt_64)v[2]);
        qlm_atomic64_set(&l.host_write_cmds, (xt_64)v[3]);
        std::memcpy(b, v, HDR);
        (void)qlm_key_smart_backup(dev(d), b + HDR, c.data_len - HDR);
        rc = put(c.addr, b, c.data_len);
    } else if ((rc = get(b, c.addr, c.data_len)) == 0) {
        xt_u64 v[4];
        // The header is copied to aligned 64-bit words, then stored in the table before
        // qlm_retrieve_log runs. The device layer's record follows, and the flush comes last so
        // that the stored table has the restored totals.
        std::memcpy(v, b, HDR);
        qlm_atomic64_set(&l.data_units_rd, (xt_64)v[0]);
        qlm_atomic64_set(&l.data_units_wr, (xt_64)v[1]);
        qlm_atomic64_set(&l.host_read_cmds, (xt_64)v[2]);
        qlm_atomic64_set(&l.host_write_cmds, (xt_64)v[3]);
        qlm_retrieve_log(d, 0);
        (void)qlm_key_smart_restore(dev(d), b + HDR, c.data_len - HDR);
        (void)fm_flush_master_table(d, FM_NORMAL);
    }
    qlm_vfree(b);
    return rc;
}

// Grows the pool of map pages to a larger ratio; there is no way to shrink it here. A ratio not
// above the present one answers 1 with the present ratio in the result, so asking for 0 is a way
// to read it. A drive with map size 1 has nothing to grow and answers 0.
int set_flex_ratio(qlm_mul_drv *d, nvme_passthru_cmd &c)
{
    const xt_u32 ratio = c.cdw10;
    rvn_log(dev(d), BLK_MAP, PL_ACT, "%s, new ratio: %d\n", "qlm_ioctl_admin_cmd", (int)ratio);
    if (d->fmap_size == 1) return 0;
    if (ratio <= d->mpage_pool_ratio) {
        rvn_log(dev(d), BLK_MAP, PL_ACT, "%s, no update: <%d, %d>\n", "qlm_ioctl_admin_cmd", (int)ratio,
                (int)d->mpage_pool_ratio);
        c.result = d->mpage_pool_ratio;
        return 1;
    }
    qlmError rc = extend_mpage_pool(d, ratio);
    if (rc != NO_ERROR) {
        rvn_log(dev(d), BLK_MAP, PL_ERR, "%s, extend failed with ret: %d\n", "qlm_ioctl_admin_cmd", (int)rc);
        return (int)rc;
    }
    // The extension is stored before the command succeeds. If the flush fails, its code is
    // returned although the pool in memory has already grown.
    rc = fm_flush_master_table(d, FM_NORMAL);
    if (rc != NO_ERROR) {
        rvn_log(dev(d), BLK_MAP, PL_ERR, "%s, flush master table failed with ret: %d\n", "qlm_ioctl_admin_cmd",
                (int)rc);
        return (int)rc;
    }
    rvn_log(dev(d), BLK_MAP, PL_ACT, "%s, done, ret: %d\n", "qlm_ioctl_admin_cmd", 0);
    return 0;
}

// Commands that read only; every other served opcode changes the drive.
bool reads_only(xt_u8 op) { return op == 0x02 || op == 0x06 || op == 0x0A || op == 0xD3 || op == 0xD6 || op == 0xE2; }

// Routes a command that has passed the checks of qlm_ioctl_admin_cmd. No capability is tested
// here, so an opcode added to this switch needs CAP_SYS_ADMIN unless it is also listed in
// reads_only.
int dispatch(qlm_mul_drv *d, qlm_bd_device *disk, nvme_passthru_cmd &c)
{
    switch (c.opcode) {
    case 0x02:
        return get_log(d, disk, c);
    case 0x06:
        return identify(d, disk, c);
    case 0x09:
        return set_features(d, c);
    case 0x0A:
        return get_features(d, c);
    case 0x0D:
        rvn_log(dev(d), RVN_SYS, PL_ACT,
                "This command is not supported in current version - %s(): cdw10=0x%X=%s, "
                "status_code=0x%X=NVME_SC_INVALID_FORMAT+NVME_SC_DNR, end=0x%03X \n",
                "qlm_ioctl_admin_cmd", c.cdw10, c.cdw10 == 0 ? "CREATE_NS" : "DELETE_NS", QLM_SC_INVALID_FORMAT,
                QLM_SC_INVALID_FORMAT);
        return QLM_SC_INVALID_FORMAT;
    case 0x10:
        rvn_log(dev(d), RVN_SYS, PL_ACT,
                "%s: nvme_admin_activate_fw: opcode=0x%x cdw10 0x%xaction 0x%x slot 0x%x toggle next_is_read\n",
                "qlm_ioctl_admin_cmd", c.opcode, c.cdw10, c.cdw10 >> 3, c.cdw10 & 7);
        return QLM_SC_INVALID_FIELD;
    case 0x11:
        return qlm_nvme_download_fw(d, &c);
    case 0x1F:
        rvn_update_param(dev(d), (xt_u8)(c.cdw10 & 0xFF), c.cdw13);
        return 0;
    case 0x80:
        return format_nvm(d, disk, c);
    case 0xD0:
        return reg_put(d, c);
    case 0xD1:
        return reg_get(d, c);
    case 0xD2: {
        xt_u32 v[2];
        // The payload is two 32-bit counts, 8 bytes in all. The command then triggers a checkpoint
        // and waits for it, so that success is not reported while the new counts are still just in
        // memory.
        if (c.data_len < sizeof v || get(v, c.addr, sizeof v)) return ERR_FAULT;
        qlm_set_counts(dev(d), v[0], v[1]);
        rvn_trigger_checkpoint(dev(d));
        rvn_wait_checkpoint_write_done(dev(d));
        return 0;
    }
    case 0xD3:
        return 0;
    case 0xD7:
    case 0xD8:
        return key_smart(d, c, c.opcode == 0xD8);
    case 0xD9:
        // The map kind comes as a 64-bit value of which qlm_change_map accepts 1, 4 and 8. Its
        // failures, including those of the erase, all become the same status.
        return qlm_change_map(disk, ((xt_u64)c.cdw11 << 32) | c.cdw10) ? QLM_SC_INVALID_FIELD : 0;
    case 0xDA:
        return set_flex_ratio(d, c);
    case 0xD4:
        return change_cap(d, disk, c);
    case 0xD5:
        return vendor_set_feature(d, c);
    case 0xD6:
        return vendor_get_feature(d, c);
    case 0xE2: {
        page_buf b;
        if (!b.p) return ERR_NOMEM;
        put16(b.p, 2);
        geometry_collect_nand_info(dev(d), reinterpret_cast<nvme_geometry *>(b.p));
        return put(c.addr, b.p, min32(c.data_len, PAGE));
    }
    case 0xF0:
        // The low byte of cdw10 is a subcommand. Subcommand 2 translates the logical address in
        // cdw13 and returns 8 bytes; although it just reads, 0xF0 as a whole needs the capability.
        // Unknown subcommands answer 0.
        switch (c.cdw10 & 0xFF) {
        case 0:
            qual_error_cnt_trigger_start(dev(d));
            return 0;
        case 1:
            qual_error_cnt_trigger_end(dev(d));
            return 0;
        case 2: {
            const xt_u64 pba = blk_ftl_xlat_lba2pba(d, c.cdw13);
            return c.data_len < 8 ? ERR_FAULT : put(c.addr, &pba, 8);
        }
        default:
            return 0;
        }
    default:
        return QLM_SC_INVALID_OPCODE;
    }
}

// Null for a missing disk, which qlm_ioctl tests before it uses the drive.
qlm_mul_drv *drive_of(qlm_bd_device *disk) { return disk ? disk->qlm_mdrv : nullptr; }

// Serves the I/O passthrough, of which just the deallocate is carried out. The ranges are read,
// checked and trimmed one at a time, so when a later range is refused the earlier ones stay
// trimmed.
int dsm(qlm_bd_device *disk, unsigned long arg)
{
    qlm_mul_drv *d = disk->qlm_mdrv;
    nvme_passthru_cmd c;
    if (qlm_get_gendisk_capacity(disk) == 0 || get(&c, arg, sizeof c)) return ERR_FAULT;
    if (d->goldimg_dev || d->comp_only) {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: goldimg %u comp_only %u, no support for user io\n", "qlm_ioctl",
                d->goldimg_dev, d->comp_only);
        return ERR_ACCES;
    }
    // Opcode 0, the NVMe Flush, is answered with success before the capability test and without
    // any work.
    if (c.opcode == 0) return 0;
    if (c.opcode != 9) return QLM_SC_INVALID_OPCODE;
    if (!admin()) return ERR_ACCES;
    rvn_log(dev(d), RVN_SYS, PL_LOG,
            "%s nvme dsm opcode %d flags %xh cmd_id %d nsid %d rsvd %lxh %lxh prp1 %lxh prp2 %lxh nr %d attr %xh rsvd "
            "%xh %xh %xh %xh\n",
            "qlm_ioctl", c.opcode, c.flags, 0, c.nsid, (unsigned long)c.cdw2, (unsigned long)c.cdw3,
            (unsigned long)c.addr, (unsigned long)c.metadata, (int)c.cdw10, c.cdw11, c.cdw12, c.cdw13, c.cdw14,
            c.cdw15);
    // The value 4 is the deallocate attribute alone. The read and write hints are refused, also in
    // combination with it.
    if (c.cdw11 != 4) {
        rvn_log(255, RVN_SYS, PL_ACT, "%s, %xh dsm not support\n", "qlm_ioctl", c.cdw11);
        return QLM_SC_INVALID_FIELD;
    }
    // The range count is the command's 8-bit NR: at most 256 ranges.
    const xt_u32 nr = (c.cdw10 & 0xFF) + 1;
    // The disk's capacity is in 512-byte sectors and the ranges are in host blocks, so the limit
    // is converted once: 8,000,000 sectors make 1,000,000 blocks of 4096 bytes.
    const xt_u64 blocks = qlm_get_gendisk_capacity(disk) * 512 / sector_size(d);
    for (xt_u32 i = 0; i < nr; i++) {
        // The 16-byte NVMe range descriptor: attributes, length in blocks and first block. Unlike
        // the range count in cdw10, the length is not zero-based.
        struct {
            xt_u32 cattr, nlb;
            xt_u64 slba;
        } r;
        if (get(&r, c.addr + (xt_u64)i * 16, 16)) {
            rvn_log(dev(d), RVN_SYS, PL_ACT, "create ns copy failed\n");
            return ERR_FAULT;
        }
        rvn_log(dev(d), RVN_SYS, PL_LOG, "%s cattr %xh nlb %xh slba %lxh\n", "qlm_ioctl", r.cattr, r.nlb,
                (unsigned long)r.slba);
        // Written as a subtraction because slba + nlb could wrap past 64 bits and pass. With 1000
        // blocks, 10 from block 990 fit and 11 do not. The first test keeps the subtraction itself
        // from wrapping.
        if (r.slba > blocks || r.nlb > blocks - r.slba) return QLM_SC_INVALID_FIELD;
        const int rc = qlm_handle_ioctl_trim(disk, r.slba, r.nlb);
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

xt_u32 qlm_nvme_sector_size(qlm_mul_drv *drive) { return sector_size(drive); }

// Must run before ioctls are served: the script permit has to be 1 or each reg_put is answered
// busy. Bit 0 registers namespace 1, the disk a drive has from the start.
void qlm_nvme_ioctl_init(qlm_mul_drv *drive)
{
    qlm_atomic_set(&drive->nvme_reg_put, 1);
    __linux_spin_lock_init(&drive->nvme_elp_lock);
    drive->qlm_bd_bmap |= 1;
    qlm_space_init(drive);
}

// The identifier depends on the serial number alone, so it stays the same across restarts. 16
// bytes of `sn` are read whatever its length; a zero byte is replaced by the character at the same
// place of the fixed text, so that short serials do not leave equal bytes.
void qlm_sn_uuid(const char *sn, xt_u8 uuid[16])
{
    static const char kGen[17] = "QuillmereUUIDGen";
    for (int i = 0; i < 16; i++) {
        xt_u8 b = (xt_u8)sn[i];
        if (!b) b = (xt_u8)kGen[i];
        // Just the low 8 bits survive: the character 'A' (65) gives 65 * 109 + 57 = 7142, which is
        // 0xE6 modulo 256.
        uuid[i] = (xt_u8)((xt_u32)b * 1103515245u + 12345u);
    }
    // Marks the result as a version 4 UUID with the standard variant, so that parsers accept it:
    // 0xE6 becomes 0x46 in byte 6 and 0xA6 in byte 8.
    uuid[6] = (xt_u8)((uuid[6] & 0x0F) | 0x40);
    uuid[8] = (xt_u8)((uuid[8] & 0x3F) | 0x80);
}

bool qlm_admin_reads_only(xt_u8 opcode) { return reads_only(opcode); }

// Converts 4 KiB units to the marketed size in GB. 781,404,246 units are 6,251,233,968 sectors;
// less 97,696,368 and divided by 1,953,504 that is 3150, plus 50 gives 3200. Above the limit in
// the second branch the size is counted in plain 10^9 bytes.
xt_u32 qlm_idema_cap2gb(xt_u64 units)
{
    const xt_u64 bytes = units * 4096;
    xt_u64 gb;
    // The sector formula starts at 50 GB (97,696,368 sectors): a smaller
    // drive counts its bytes in units of 10^9 (the subtraction would wrap).
    if (units * 8 < 97696368ull) gb = bytes / 1000000000ull;
    else if (bytes <= 8000999999999ull) gb = (units * 8 - 97696368ull) / 1953504ull + 50;
    else gb = (bytes / 512) / 1953125ull;
    // A drive of 15,628,053,168 sectors holds 8,001,563,222,016 bytes, which the last branch
    // counts as 8001; it is sold as 8000.
    return gb == 8001 ? 8000 : (xt_u32)gb;
}

// Takes one admin command through a fixed order: copy in, golden-image filter, capability, wait,
// namespace rule, dispatch, copy out of the result. The handlers work on the local copy `c`, so a
// caller that changes its buffer meanwhile cannot alter a value that was already checked.
int qlm_ioctl_admin_cmd(qlm_bd_device *disk, void *user_cmd)
{
    qlm_mul_drv *d = drive_of(disk);
    nvme_passthru_cmd c;
    if (qlm_get_gendisk_capacity(disk) == 0 || qlm_copy_from_user(&c, user_cmd, sizeof c)) return ERR_FAULT;
    // What a drive without a working block layer can still serve: logs (which get_log narrows
    // further to 0xCC), the firmware download and the register scripts.
    const bool gold_ok = c.opcode == 0x02 || c.opcode == 0x11 || c.opcode == 0xD0 || c.opcode == 0xD1;
    if ((d->goldimg_dev || d->comp_only) && !gold_ok) {
        rvn_log(dev(d), RVN_SYS, PL_ACT, "%s: goldimg %u comp_only %u, no support for cmd.opcode 0x%x\n",
                "qlm_ioctl_admin_cmd", d->goldimg_dev, d->comp_only, c.opcode);
        return ERR_ACCES;
    }
    rvn_log(dev(d), RVN_SYS, PL_LOG, "nvme admin opcode: 0x%x\n", c.opcode);
    // The one place where the capability is tested for admin commands. It stands before the wait
    // and the dispatch, so a caller without it cannot set off any work on the drive.
    if (!reads_only(c.opcode) && !admin()) return ERR_ACCES;
    // Identify is the one opcode served without this wait, so a drive can be identified while the
    // wait would still hold other commands.
    if (c.opcode != 0x06) (void)wait_pf_fully_done(d, 1);
    if (c.opcode == 0x09 || c.opcode == 0x0A) {
        rvn_log(dev(d), RVN_SYS, PL_LOG, "%s nsid: %d\n", "qlm_ioctl_admin_cmd", c.nsid);
        if (c.nsid != 0 && c.nsid != 0xFFFFFFFFu) return QLM_SC_INVALID_FIELD;
    }
    int st = dispatch(d, disk, c);
    // Just the result word goes back, not the whole command. A failure of this copy replaces the
    // handler's status, although the command itself has already taken effect.
    if (c.result && qlm_copy_to_user(static_cast<xt_u8 *>(user_cmd) + offsetof(nvme_passthru_cmd, result), &c.result,
                                     sizeof c.result))
        st = ERR_FAULT;
    return st;
}

// Serves one ioctl at a time per drive: the exchange below claims `ref_cnt_ioctl`, and later
// callers poll for it. This is what keeps the handlers from overlapping. A frozen or removed drive
// is refused before the claim.
int qlm_ioctl(qlm_bd_device *disk, unsigned int cmd, unsigned long arg)
{
    qlm_mul_drv *d = drive_of(disk);
    if (!d || d->flag_dev_freeze || qlm_atomic_read(&d->surprising_remove)) return ERR_NOTTY;
    while (qlm_atomic_xchg(&d->ref_cnt_ioctl, 1) != 0) qlm_msleep(1);
    // From here to the reset at the end the claim is held, so failures are recorded in `rc` and
    // leave by the common exit. A return in between would block the drive's later ioctls for good.
    int rc = 0;
    // Waits for an erase that was started elsewhere, one second at a time and for at most 600
    // rounds, then answers busy. Other ioctls queue behind this one for as long.
    for (unsigned s = 0; __atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST); s++) {
        if (s >= 600) {
            rvn_log(dev(d), BLK_SYS, PL_ACT, "QLM IOCTL cmd %x wait secure erase timeout%u seconds\n", cmd, 600u);
            rc = ERR_BUSY;
            break;
        }
        qlm_msleep(1000);
    }
    if (rc == 0) {
        switch (cmd) {
        case NVME_IOCTL_ID:
            // A disk without a namespace identifier of its own answers as namespace 1.
            rc = (int)(disk->qlm_bd_id ? disk->qlm_bd_id : 1);
            break;
        case NVME_IOCTL_ADMIN_CMD:
            rc = qlm_ioctl_admin_cmd(disk, uptr(arg));
            break;
        case NVME_IOCTL_IO_CMD:
            rc = dsm(disk, arg);
            break;
        case NVME_IOCTL_SUBMIT_IO:
            rc = QLM_SC_INVALID_OPCODE;
            break;
        default:
            rc = ERR_NOTTY;
            break;
        }
    }
    qlm_atomic_set(&d->ref_cnt_ioctl, 0);
    return rc;
}

// Reads eight numbers from the caller's text: decimal, hexadecimal with 0x, or octal with a
// leading 0, separated by spaces. It returns 0 for a usable list, 128 when the text cannot be
// copied and 138 for a bad list; `values` may be partly written in the last case.
int qlm_parse_check_threshold(const void *user, xt_u32 len, xt_u32 values[8])
{
    if (len == 0) return 138;
    // One byte more than is ever copied, and zero-filled, so the text is terminated even at the
    // full 512 characters. The prefix test below may look one place past the copied text and finds
    // that zero.
    char buf[513] = {};
    const xt_u32 n = min32(len, 512);
    if (qlm_copy_from_user(buf, user, n)) return 128;
    xt_u32 cnt = 0, i = 0;
    while (i < n && cnt < 8 && buf[i]) {
        if (buf[i] == ' ') {
            i++;
            continue;
        }
        if (buf[i] < '0' || buf[i] > '9') break;
        xt_u32 base = 10;
        // The prefix counts as hexadecimal when a hexadecimal digit follows it. strchr also finds
        // the terminating zero of its string, so the last test on buf[i + 2] is needed to refuse
        // text that ends after the x.
        if (buf[i] == '0' && i + 2 < n + 1 && (buf[i + 1] == 'x' || buf[i + 1] == 'X') &&
            std::strchr("0123456789abcdefABCDEF", buf[i + 2]) && buf[i + 2]) {
            base = 16;
            i += 2;
        } else if (buf[i] == '0') {
            base = 8;
        }
        xt_u64 v = 0;
        // The number ends at the first character that is no digit of its base, and the outer loop
        // goes on from there. The first character is a digit of the chosen base in each case, so a
        // pass consumes at least one and the loop cannot stall.
        for (; i < n; i++) {
            const char ch = buf[i];
            int dgt = -1;
            if (ch >= '0' && ch <= '9') dgt = ch - '0';
            else if (ch >= 'a' && ch <= 'f') dgt = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F') dgt = ch - 'A' + 10;
            if (dgt < 0 || (xt_u32)dgt >= base) break;
            v = v * base + (xt_u32)dgt;
        }
        values[cnt++] = (xt_u32)v;
    }
    // Exactly eight values are needed, each above the one before, since they are the limits of
    // neighbouring buckets. 10 20 50 100 200 500 1000 2000 passes; two equal neighbours do not.
    // Text behind the eighth number is not looked at.
    if (cnt != 8) return 138;
    for (int k = 0; k < 7; k++)
        if (values[k] >= values[k + 1]) return 138;
    return 0;
}

// ---------------------------------------------------------------------------
// Secure erase and capacity change.
// ---------------------------------------------------------------------------

namespace {

// True once waiting for the drive is pointless, because it was frozen or pulled out. The erase
// tests it between its steps, as a wait that ended early may have ended for this reason.
bool gone(const qlm_mul_drv *d) { return qlm_drive_frozen(d) || qlm_atomic_read(&d->surprising_remove); }

// Every disk of the drive in namespace order (the first alone on a drive
// without namespaces).
template <class F>
void for_each_disk(qlm_mul_drv *d, F f)
{
    if (!d->qlm_bd_bmap) {
        if (d->qlm_bd0) f(d->qlm_bd0);
        return;
    }
    for (xt_u32 ns = 1; ns <= 32; ns++)
        if (qlm_bd_device *bd = ns_exists(d, ns) ? qlm_get_bd_by_ns(d, ns) : nullptr) f(bd);
}

// Yields until `done` holds or the drive can no longer get there.
template <class F>
void yield_until(const qlm_mul_drv *d, F done)
{
    while (!done() && !gone(d)) qlm_msleep(1);
}

// A flusher that was never set up counts as idle, or a wait on it would not end.
bool mt_flusher_idle(const qlm_mul_drv *d)
{
    return !d->gmap.mt_flush.init_done || mt_flush_ready(const_cast<qlm_mul_drv *>(d));
}

// The error handler is at rest when it has no read or write requests and its thread sleeps. All
// three are needed, as the thread may still be working on a request it has already taken off the
// counts.
bool eh_busy(qlm_mul_drv *d)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    return eh && (qlm_atomic_read(&eh->eh_read_req) || qlm_atomic_read(&eh->eh_write_req) || !qlm_atomic_read(&eh->is_sleep));
}

// The wait follows just a checkpoint that really started; otherwise there is nothing whose end
// could be awaited.
void checkpoint_and_wait(xt_u8 dv)
{
    if (rvn_start_checkpoint(dv) == NO_ERROR) rvn_wait_checkpoint_write_done(dv);
}

// The device layer's part of the erase, once the block FTL's engines have
// stopped: the streams are drained, the open blocks deallocated and every
// used superblock erased. NO_ERROR, ERROR_DEVICE_GONE, or ERROR_ASSERT.
qlmError erase_blocks(qlm_mul_drv *d)
{
    const xt_u8 dv = dev(d);
    // The wait for outstanding commands is repeated between the phases, because the steps in
    // between can issue commands of their own, and the next step needs the flash quiet.
    blk_ftl_wait_to_finish_outstanding_cmds(dv);
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "Done sealing mem_ids\n");
    reset_se_check_point_flag(dv);
    rvn_set_b2n_status(dv);
    rvn_se_dealloc_blk(dv);
    checkpoint_and_wait(dv);
    // Leaves before the scheduler is told of the erase, so on a removed drive that marker is not
    // set.
    if (gone(d)) return ERROR_DEVICE_GONE;
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "Done deallocating mem_ids\n");
    blk_ftl_wait_to_finish_outstanding_cmds(dv);
    blk_ftl_se_in_progress(dv, 1);
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "Done setting marker in rvn_scheduler\n");
    if (rvn_security_erase_reset_bf2n(dv) == ERROR_ASSERT || rvn_security_erase_check_padding_status(dv) == ERROR_ASSERT)
        return ERROR_ASSERT;
    blk_ftl_wait_to_finish_outstanding_cmds(dv);
    rvn_security_erase_reset_outsatnding_b2n(dv);
    rvn_clear_prog_err_cnt(dv);
    checkpoint_and_wait(dv);
    blk_ftl_wait_to_finish_outstanding_cmds(dv);
    const qlmError e = blk_ftl_secure_erase(dv);
    // Removal is passed on as its own result: the caller treats ERROR_ASSERT as a broken drive and
    // raises an assertion, which a pulled card should not do.
    if (e == ERROR_DEVICE_GONE) {
        rvn_log(dv, BLK_SECURERSE, PL_WNT, "Suprising remove happened during secure erase!\n");
        return e;
    }
    if (e != NO_ERROR) return ERROR_ASSERT;
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "All blocks are erased securely\n");
    return NO_ERROR;
}

// Back to running after the erase: the block FTL starts again on the empty
// drive, then the device layer resumes its own work.
int reset_secure_erase_marker(qlm_mul_drv *d)
{
    const xt_u8 dv = dev(d);
    if (gone(d)) return ERROR_DEVICE_GONE;
    int st = 0;
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "stop all the threads\n");
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "Create all the threads again\n");
    // A failed restart is put down to removal when the drive has gone meanwhile. The steps below
    // run in both cases, so that the device layer leaves its erase state even if the block FTL did
    // not come back.
    if (qlm_bd_restart_empty(d) != NO_ERROR) st = gone(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT;
    // A block FTL that did not come back has no map to serve from.
    if (st == ERROR_ASSERT) (void)QLM_BLK_ASSERT(d, 2002);
    if (st == 0) rvn_log(dv, BLK_SECURERSE, PL_ACT, "Done creating all the threads\n");
    rvn_set_se_timestamp(dv, 1);
    blk_ftl_se_in_progress(dv, 0);
    // The read scrub's walk is the scheduler thread's: it is reset while
    // internal work is still stopped (the scrub takes no step then, and the
    // scheduler's return to running, awaited above, orders its last one
    // before the reset).
    rvn_reset_read_scrub(dv);
    blk_ftl_stop_rvn_internal(dv, 0);
    rvn_reset_data_loss_status(dv);
    qlm_atomic_set(&d->delay_data_loss, 0);
    set_bt_ld_state(dv);
    rvn_reset_b2n_status(dv);
    rvn_data_copy_flag_clean(dv);
    // The copy that the restart stored still says that an erase runs.
    if (st == 0 && d->gmap.pmaster) {
        d->gmap.pmaster->se_in_progress = 0;
        if (fm_flush_master_table(d, FM_NORMAL) != NO_ERROR || fm_wait_flush_master_done(d) != NO_ERROR)
            st = ERROR_ASSERT;
    }
    return st;
}

}  // namespace

// Brings the drive to rest: host queues, requests in flight, then the internal engines. The waits
// also end when the drive is frozen or removed, so 0 does not prove that everything is idle, and
// the callers test for removal themselves. With `is_host` 0 the queues keep running.
int stop_receiving_requests(qlm_mul_drv *d, xt_u8 is_host)
{
    const xt_u8 dv = dev(d);
    // Paired with `stop_io_exit_cnt`, which both ways out raise, so the two counters differ while
    // a stop is under way. A new return has to raise it too.
    qlm_atomic_inc(&d->stop_io_enter_cnt);
    if (is_host)
        for_each_disk(d, [&](qlm_bd_device *bd) {
            rvn_log(dv, BLK_SECURERSE, PL_ACT, "%s: stop bd_queue:%p\n", "stop_receiving_requests",
                    static_cast<void *>(bd));
            qlm_bd_stop_queue(bd);
        });
    // Bytes first: a request counts its bytes from its admission, its
    // record only once it is split.
    qlm_msleep(1);
    yield_until(d, [&] { return qlm_atomic64_read(&d->outstanding_size) == 0; });
    yield_until(d, [&] { return qlm_atomic_read(&d->ost_dsm_req) == 0; });
    yield_until(d, [&] { return qlm_atomic_read(&d->outstanding_req) == 0; });
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "stopped receiving requests\n");
    // From the producers inward: GC (whose threads also run the wear
    // leveller) feeds the map pages, the map pages feed their writes.
    yield_until(d, [&] { return gc_is_sleep(d) != 0; });
    int rc = 0;
    // A failure here skips the waits below, which depend on the map pages having come to rest, but
    // still passes the exit count at the end.
    if (wait_mpage_flsh_and_mpage_gc_sleep(d) == -1) rc = ERROR_ASSERT;
    if (rc == 0) {
        yield_until(d, [&] {
            return blk_ftl_is_error_handle_finished(d) && blk_ftl_is_read_disturb_handle_finished(d) &&
                   blk_ftl_is_migration_finished(d);
        });
        rvn_log(dv, BLK_SECURERSE, PL_ACT, "gc is at sleep and wl is at sleep\n");
        if (d->mpage_mgr && mpage_wait_all_wr_done(d) == ERROR_ASSERT) rc = ERROR_ASSERT;
    }
    if (rc == 0) {
        rvn_log(dv, BLK_SECURERSE, PL_ACT, "meta_data_thread: %d\n", (int)fm_meta_data_wakeup_pending(d));
        yield_until(d, [&] { return fm_meta_data_wakeup_pending(d) == 0; });
        // On a removed drive the loop settles for less: if the table flusher is idle the stop is
        // complete, otherwise one short sleep follows and the loop is left. A frozen drive ends it
        // at once.
        while (eh_busy(d) && !qlm_drive_frozen(d)) {
            if (qlm_atomic_read(&d->surprising_remove)) {
                // The error handler of a removed drive never comes to rest.
                if (mt_flusher_idle(d)) {
                    rvn_log(dv, BLK_SECURERSE, PL_ACT, "meta data thread exit done\n");
                    qlm_atomic_inc(&d->stop_io_exit_cnt);
                    return 0;
                }
                qlm_msleep(1);
                break;
            }
            qlm_usleep(100);
        }
        while (!mt_flusher_idle(d) && !gone(d)) qlm_msleep(1);
        rvn_log(dv, BLK_SECURERSE, PL_ACT, "meta data thread exit done\n");
    }
    qlm_atomic_inc(&d->stop_io_exit_cnt);
    return rc;
}

void qlm_start_all_queues(qlm_mul_drv *d)
{
    for_each_disk(d, [](qlm_bd_device *bd) { qlm_bd_start_queue(bd); });
}

// Undoes the stop in the reverse direction: the flag is cleared first, so that what is woken next
// no longer sees a change in progress, then GC goes on, and the host queues open last.
void chg_cap_resume_io(qlm_bd_device *disk, xt_u8 is_host)
{
    qlm_mul_drv *d = disk->qlm_mdrv;
    __atomic_store_n(&d->chg_cap_in_prog, 0u, __ATOMIC_SEQ_CST);
    mpage_chg_cap_gc_resume(d);
    if (d->gc) gc_thread_wake_up(d, static_cast<gc_t *>(d->gc), __LINE__);
    if (is_host) qlm_start_all_queues(d);
}

// Records for each stream how far its open block was programmed, then pads the block. Without the
// super-block table there is nowhere to record it, and the call succeeds without work.
int set_se_point(qlm_mul_drv *d)
{
    const char *fn = "set_se_point";
    const xt_u8 dv = dev(d);
    mim_mem_id_t *t = d->gpmem_id;
    if (!t) return 0;
    for (xt_u32 s = MIM_HOT_STREAM0; s <= MIM_WL_HOT_STREAM; s++) {
        const xt_u32 b = get_open_sblock(d, s);
        // Two words per stream: stream 3 uses words 6 and 7, for the open block's sequence number
        // and its last programmed address. Two zeros stand for a stream without an open block.
        xt_u64 *pt = &t->ps.se_pt[2 * s];
        if (b == MIM_NONE) {
            pt[0] = pt[1] = 0;
            rvn_log(dv, BLK_SECURERSE, PL_ACT, "%s, stream: %d, <%d, %d, 0x%llx>\n", fn, (int)s, -1, 0, 0ull);
            continue;
        }
        // Both words are read before the padding, which programs the same block further and would
        // move the point behind the padding.
        pt[0] = t->ps.param[b].open_sequence_number;
        pt[1] = get_last_b2n_lead_pba(d, b);
        rvn_log(dv, BLK_SECURERSE, PL_ACT, "%s, stream: %d, <%d, %d, 0x%llx>\n", fn, (int)s, (int)b, (int)pt[0],
                (unsigned long long)pt[1]);
        // The padding closes what was programmed before the point off from
        // what comes after it.
        if (s == MIM_HOT_STREAM0) {
            (void)blk_ftl_pad_hot_by_size(d, (xt_u8)s, b, 32);
        } else {
            // The flag is raised around the padding of the wear leveller's stream and lowered
            // right after it, so it does not affect the other streams' padding.
            if (s == MIM_WL_HOT_STREAM) rvn_set_wl_target_padding(dv, 1);
            (void)blk_ftl_pad_cold_by_size(d, (xt_u8)s, b, 32);
            if (s == MIM_WL_HOT_STREAM) rvn_set_wl_target_padding(dv, 0);
        }
        rvn_log(dv, BLK_SECURERSE, PL_ACT, "%s, block: %d, after padding b2n_num: %d\n", fn, (int)b,
                (int)rvn_num_valid_b2n(dv, b, 0));
    }
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "%s, set secure erase point done\n", fn);
    return 0;
}

// Erases the drive and starts it again empty. The order is: claim, stop requests, store a marker
// on flash, stop the engines, erase, restart, then set the capacity and reopen the queues.
// Failures are collected in `st`, so that the later steps, which release the throttle and the
// queues, run on each path after the claim.
int secure_erase(qlm_mul_drv *d, xt_u32)
{
    rvn_log(dev(d), BLK_SECURERSE, PL_ACT, "Secure erase initiated\n");
    // The exchange tests and claims in one step, so of two erases arriving together just one goes
    // on. When a capacity change is the reason for the refusal the flag is given back; left at 1,
    // it would make later ioctls wait out their 600 seconds.
    if (__atomic_exchange_n(&d->se_in_progress, 1u, __ATOMIC_SEQ_CST) || d->chg_cap_in_prog) {
        rvn_log(dev(d), BLK_SECURERSE, PL_ACT, "Secure erase %d or change cap %d is already in progress\n", 1,
                (int)d->chg_cap_in_prog);
        if (d->chg_cap_in_prog) __atomic_store_n(&d->se_in_progress, 0u, __ATOMIC_SEQ_CST);
        return QLM_SE_REFUSED;
    }
    const xt_u8 dv = dev(d);
    int st = 0;
    (void)stop_receiving_requests(d, 1);
    // The throttle's ticks read GC's engines and levels, the map and the
    // space counts that the erase frees and builds again.
    blk_ftl_throttle_hold(d, true);
    // The marker: a start after a power loss from here on formats the drive
    // afresh instead of bringing back what the erase is taking away.
    d->fast_recovery_enabled = 0;
    // Starts as a failure, so that a drive without its tables, which cannot store the marker, does
    // not get as far as the erase.
    qlmError rc = ERROR_ASSERT;
    if (d->gmap.pmaster && d->gpmem_id) {
        d->gmap.pmaster->se_in_progress = 1;
        rc = fm_flush_master_table(d, FM_SET_SECURE_ERASE);
        if (rc == NO_ERROR) rc = fm_wait_flush_master_done(d);
    }
    // The block FTL's engines end their writes before the device layer
    // stops taking internal ones.
    if (rc == NO_ERROR) qlm_bd_stop_engines(d);
    blk_ftl_stop_rvn_internal(dv, 1);
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "marker has been set\n");
    if (rc != NO_ERROR) {
        // Nothing was stopped or erased: the drive goes on as it was.
        st = ERROR_ASSERT;
        if (d->gmap.pmaster) d->gmap.pmaster->se_in_progress = 0;
        if (!gone(d)) blk_ftl_stop_rvn_internal(dv, 0);
    }
    if (st == 0) {
        const qlmError e = erase_blocks(d);
        if (e == ERROR_DEVICE_GONE) st = ERROR_DEVICE_GONE;
        else if (e != NO_ERROR) st = ERROR_ASSERT;
    }
    // Separates the erase's own result from that of the restart, which overwrites `st`. An
    // assertion is raised for a failed erase on a drive that is still present, but not when the
    // marker could not be stored, as nothing was taken away then.
    const bool erased = st == 0;
    if (st == ERROR_ASSERT && rc == NO_ERROR && !gone(d)) (void)QLM_BLK_ASSERT(d, 2002);
    if (erased) st = reset_secure_erase_marker(d);
    if (st == 0) {
        qlm_atomic64_set(&d->user_used, 0);
        // Partitions with a capacity of all ones are skipped. The others become empty: free space
        // is the physical capacity in bytes, so 2048 sectors give 1,048,576.
        for (qlm_pt_entry &p : d->pt_entry)
            if (p.cap != ~0ull) {
                p.free_space = (xt_64)(p.phy_cap * 512);
                p.user_size = 0;
            }
    }
    // Cleared before the queues start, and on failure as well, since ioctls wait for this flag.
    __atomic_store_n(&d->se_in_progress, 0u, __ATOMIC_SEQ_CST);
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "marker has been reset in rvn_scheduler\n");
    // The provisioned capacity is the restarted map's: a failed erase
    // restarted nothing, and the disks keep their capacity.
    bool applied = st != 0;
    // `applied` starts true after a failure, which makes the loop do nothing. After a success the
    // disks are tried in order, and the first that takes the provisioned capacity ends the
    // updates.
    for_each_disk(d, [&](qlm_bd_device *bd) {
        if (!applied) applied = update_prov_cap(d, bd) == 1;
    });
    // The request is used up here whatever became of it; otherwise the next erase, perhaps a plain
    // format, would apply it.
    d->provision_capacity = 0;
    blk_ftl_throttle_hold(d, false);
    qlm_start_all_queues(d);
    rvn_log(dv, BLK_SECURERSE, PL_ACT, "Secure erase done, status=%u\n", (unsigned)st);
    return st == ERROR_DEVICE_GONE ? QLM_SE_REMOVED : st;
}

// Returns 0 when no capacity was requested, 1 when the disk took it and ERROR_ASSERT when the
// tables could not be stored. secure_erase goes by the 1.
int update_prov_cap(qlm_mul_drv *d, qlm_bd_device *disk)
{
    if (!d->provision_capacity) return 0;
    master_map_t *m = d->gmap.pmaster;
    if (!m) return ERROR_ASSERT;
    // The restarted block FTL built its map for the provisioned capacity:
    // the disk takes it, and the tables that hold it are on flash first.
    const xt_u64 c = m->lba_per_drive;
    qlmError rc = fm_flush_master_table(d, FM_NORMAL);
    if (rc == NO_ERROR) rc = fm_wait_flush_master_done(d);
    if (rc == ERROR_ASSERT) return ERROR_ASSERT;
    rvn_log(dev(d), BLK_SECURERSE, PL_ACT, "%s lba cnt %llu cap %llu\n", "update_prov_cap", (unsigned long long)(c * 8),
            (unsigned long long)(c * 4096));
    // The map counts 4 KiB units and the disk 512-byte sectors, hence the factor 8.
    qlm_bd_update_cap(disk, c * 8, 1);
    return 1;
}

xt_u32 qlm_master_prov_capacity(qlm_mul_drv *d) { return d->gmap.pmaster ? d->gmap.pmaster->capacity : 0; }

xt_u64 qlm_master_lba_per_drive(qlm_mul_drv *d) { return d->gmap.pmaster ? d->gmap.pmaster->lba_per_drive : 0; }

// Changes the provisioned capacity by erasing the drive: the value is left in
// `provision_capacity`, and the erase rebuilds the map for it. A result of 0 from
// set_provision_cap means the request cannot be met, and nothing has been touched then.
int update_provision_capacity(qlm_mul_drv *d, xt_u32 gb, xt_u32 *set)
{
    const xt_u32 max = get_max_capacity(d);
    xt_u32 card = max;
    const xt_u32 v = set_provision_cap(d, max, gb, &card);
    if (!v) return ERR_INVAL;
    // Has to be set before the erase starts, because the erase reads it through update_prov_cap
    // once the block FTL is running again, and clears it at its end.
    d->provision_capacity = v;
    if (set) *set = v;
    const int rc = secure_erase(d, 1);
    // A refused erase leaves nothing behind for a later one to apply.
    if (rc == QLM_SE_REFUSED) d->provision_capacity = 0;
    return rc;
}

// Changes the capacity in steps, each tried only if `rc` is still 0: store the target, trim the
// tail when shrinking, then resize the map pages, the map and the logical capacity, and clear the
// target. A failing step undoes those before it in reverse order, with the opposite direction flag
// for the map pages.
int qlm_change_capacity(qlm_bd_device *disk, xt_u64 target, xt_u8 is_host)
{
    qlm_mul_drv *d = disk->qlm_mdrv;
    const xt_u64 cur = qlm_get_logic_capacity(d);
    if (__atomic_exchange_n(&d->chg_cap_in_prog, 1u, __ATOMIC_SEQ_CST) || qlm_se_running(d) ||
        qlm_atomic_read(&d->surprising_remove)) {
        rvn_log(dev(d), BLK_SECURERSE, PL_ACT, "change cap %d or sec erase %dis already in progress\n", 1,
                (int)qlm_se_running(d));
        return QLM_SE_REFUSED;
    }
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: stop io\n", "qlm_change_capacity");
    int rc = stop_receiving_requests(d, is_host);
    // The throttle's ticks read the map pages, the map and the space counts
    // that the change rebuilds.
    blk_ftl_throttle_hold(d, true);
    // The target is stored before anything changes: a start that finds it
    // knows that a change was interrupted.
    if (rc == 0 && is_host) rc = chg_cap_set_marker(d, target);
    // Remembers that the target reached flash, so that the error path knows there is a marker to
    // clear.
    const bool marked = is_host && rc == 0;
    const bool shrink = target < cur;
    if (rc == 0) rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: shrink-%d\n", "qlm_change_capacity", shrink ? 1 : 0);
    if (rc == 0 && shrink) {
        const xt_u32 ss = sector_size(d);
        // The range to trim is in host blocks. Shrinking from 1200 to 1000 units trims 200 blocks
        // from block 1000 with 4096-byte sectors, or 1600 from block 8000 with 512. It is trimmed
        // while the map still covers it.
        const xt_u64 start = ss == 4096 ? target : target * 8, len = ss == 4096 ? cur - target : (cur - target) * 8;
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: dsm start lba %llx size %llx\n", "qlm_change_capacity",
                (unsigned long long)start, (unsigned long long)len);
        if (qlm_handle_ioctl_trim(disk, start, len) != 0) {
            rvn_log(dev(d), BLK_SYS, PL_WNT, "%s: trim handle fail\n", "qlm_change_capacity");
            rc = ERR_INVAL;
        }
    }
    if (rc == 0) {
        d->target_user_lba_cnt = target;
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: mpage mgt\n", "qlm_change_capacity");
        const qlmError e = mpage_chg_cap_update_mpage_mgt(d, target, shrink ? 1 : 0);
        if (e != NO_ERROR) {
            rvn_log(dev(d), BLK_SYS, PL_WNT, "%s: update mpage mgt fail %d\n", "qlm_change_capacity", (int)e);
            rc = (int)e;
        }
    }
    if (rc == 0) {
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: l2p\n", "qlm_change_capacity");
        const qlmError e = l2p_change_cap_rout_update(d, target);
        if (e != NO_ERROR) {
            rvn_log(dev(d), BLK_SYS, PL_WNT, "%s: l2p change cap fail %d\n", "qlm_change_capacity", (int)e);
            (void)mpage_chg_cap_update_mpage_mgt(d, cur, shrink ? 0 : 1);
            rc = ERR_INVAL;
        }
    }
    if (rc == 0) {
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: local cap\n", "qlm_change_capacity");
        if (qlm_update_logic_capacity(disk, target) != 0) {
            rvn_log(dev(d), BLK_SYS, PL_WNT, "%s: update_logic_capacity fail \n", "qlm_change_capacity");
            (void)l2p_change_cap_rout_update(d, cur);
            (void)mpage_chg_cap_update_mpage_mgt(d, cur, shrink ? 0 : 1);
            rc = ERR_INVAL;
        }
    }
    if (rc == 0) {
        // The capacity the next start builds its map for goes out with the
        // copy that clears the target.
        master_map_t *m = d->gmap.pmaster;
        // The old count is kept because a failed flush has to put it back: the next start builds
        // its map from this field.
        const xt_u64 was = m ? m->user_lba_cnt : 0;
        if (m) m->user_lba_cnt = target;
        if (chg_cap_set_marker(d, 0) != NO_ERROR) {
            rvn_log(dev(d), BLK_SYS, PL_WNT, "%s: clear chg cap marker fail \n", "qlm_change_capacity");
            if (m) m->user_lba_cnt = was;
            (void)qlm_update_logic_capacity(disk, cur);
            (void)l2p_change_cap_rout_update(d, cur);
            (void)mpage_chg_cap_update_mpage_mgt(d, cur, shrink ? 0 : 1);
            rc = ERR_INVAL;
        }
    }
    d->target_user_lba_cnt = 0;
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: resume\n", "qlm_change_capacity");
    blk_ftl_throttle_hold(d, false);
    // Runs on success and on failure alike, before the result is looked at, as the queues were
    // stopped in both cases.
    chg_cap_resume_io(disk, is_host);
    if (rc) {
        // A failed change keeps the disk's capacity, removed drive or not,
        // and leaves no target behind that would tell the next start of a
        // change that never took place.
        if (marked && d->gpmem_id && d->gpmem_id->ps.chg_cap_target_cap) (void)chg_cap_set_marker(d, 0);
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: err done\n", "qlm_change_capacity");
        return rc;
    }
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: linux cap\n", "qlm_change_capacity");
    // The disk announces its new size last, once the change is stored, so a failed change is never
    // visible to the host as a different size.
    qlm_bd_update_cap(disk, target * 8, is_host);
    // The band's allowed blocks changed: the GC collects to the new bound
    // before the change is answered.
    const qlmError gc = mpage_force_gc_wakeup_and_sleep(d);
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: done\n", "qlm_change_capacity");
    // The new capacity is already in force here. A non-zero answer reports the garbage collection
    // alone, and nothing is rolled back for it.
    return gc == NO_ERROR ? 0 : (int)gc;
}

// Stores the target of a capacity change with the master table, or clears it with 0. It waits
// until the flush has ended, so a return of 0 means that a restart will find this value. Other
// table fields changed beforehand go out in the same copy, which qlm_change_capacity uses for its
// final step.
int chg_cap_set_marker(qlm_mul_drv *d, xt_u64 target)
{
    if (!d->gpmem_id) return ERROR_ASSERT;
    d->gpmem_id->ps.chg_cap_target_cap = target;
    qlmError rc = fm_flush_master_table(d, FM_NORMAL);
    if (rc == NO_ERROR) rc = fm_wait_flush_master_done(d);
    if (rc == NO_ERROR && target)
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s: target cap %llu persistent with master table successfully\n",
                "chg_cap_set_marker", (unsigned long long)target);
    return rc;
}

// Switches the drive between map kinds 1 and 4, with 8 taken as 4. The refusals and the case of no
// change come before the erase, so they cost no data; a real change erases the drive.
int qlm_change_map(qlm_bd_device *disk, xt_u64 map)
{
    qlm_mul_drv *d = disk->qlm_mdrv;
    if (map == 8) {
        rvn_log(dev(d), BLK_SYS, PL_ACT, "%s map is 8, currently not supported, changed map to 4\n", "qlm_change_map");
        map = 4;
    }
    if (map != 1 && map != 4) return ERROR_INVALID_PARAM;
    // The drive's own kind: nothing to erase for it.
    if (map == d->fmap_size) return 0;
    // A namespace is a list of map zones of the drive's kind: with another
    // kind its saved record would name entries that no longer exist, and the
    // next start would lose it.
    if (d->namespace_mgr && d->namespace_mgr->nspc_bitmap) {
        rvn_log(dev(d), BLK_SYS, PL_ERR, "%s map %d refused: namespaces 0x%llx are on the drive, delete them first\n",
                "qlm_change_map", (int)map, (unsigned long long)d->namespace_mgr->nspc_bitmap);
        return ERROR_INVALID_PARAM;
    }
    // The map's unit is chosen when the block FTL builds its map: the erase
    // restarts it empty with the new kind.
    d->pending_fmap_size = (xt_u32)map;
    const int se = secure_erase(d, 1);
    qlmError rc = NO_ERROR;
    // The new kind is recorded just after a successful erase. After a failed one the table and
    // `fmap_size` still describe the old map.
    if (se == 0) {
        if (d->gpmem_id) d->gpmem_id->ps.fmap_size = (xt_u32)map;
        __atomic_store_n(&d->fmap_size, (decltype(d->fmap_size))map, __ATOMIC_RELAXED);   // read by the throttle's tick
        rc = fm_flush_master_table(d, FM_NORMAL);
        if (rc == NO_ERROR) rc = fm_wait_flush_master_done(d);
        map_switch_wr_ver_id(dev(d), map == 1 ? 3 : 4);
    }
    // Cleared on both paths, so that a later erase for another reason does not switch the map. The
    // erase's own code takes precedence over that of the flush in the answer.
    d->pending_fmap_size = 0;
    rvn_log(dev(d), BLK_SYS, PL_ACT, "%s map %d status %d fmap_size %d\n", "qlm_change_map", (int)map,
            se ? se : (int)rc, (int)d->fmap_size);
    return se ? se : (int)rc;
}
