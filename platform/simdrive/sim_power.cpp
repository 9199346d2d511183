// Power model of the simulated card: the capacitor-backed dump of the stream
// buffers into the backup superblock at a power cut, and the power-on.
#include <cstring>
#include <vector>

#include "sim_cap.h"
#include "sim_drive.h"
#include "sim_parts.h"

namespace {

// End of the packed NOR copy of the backup map.
constexpr xt_u32 kNorMapEnd = 0xBABEBABEu;
// Bytes of one backup-map entry on NAND and in the NOR copy.
constexpr xt_u32 kMapEntryBytes = 16;
constexpr xt_u32 kNorEntryBytes = 12;
constexpr xt_u64 kPba40 = (1ULL << 40) - 1;

struct saved_entry {
    sim_pf_unit unit;
    xt_u64 flush_pba_hw;
};

void put64(xt_u8 *p, xt_u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<xt_u8>(v >> (8 * i));
}

void put32(xt_u8 *p, xt_u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<xt_u8>(v >> (8 * i));
}

// Planes of block `block` on `die` that can still be programmed.
xt_u8 good_planes(sim_drive *d, xt_u32 die, xt_u32 block) {
    const sim_geometry &g = d->img->geo;
    xt_u8 mask = 0;
    for (xt_u32 p = 0; p < g.num_planes; ++p) {
        sim_block_info bi;
        if (sim_nand_block_info(d->nand, die, p, block, &bi) == NO_ERROR && !bi.factory_bad && !bi.grown_bad)
            mask |= static_cast<xt_u8>(1u << p);
    }
    return mask;
}

// Programs one die page of the backup superblock at the armed hardware PBA.
bool program_backup(sim_drive *d, xt_u64 hw_pba, const xt_u8 *data) {
    sim_hw_addr a;
    if (sim_hw_decode(&d->img->hdr->desc, hw_pba, &a) != NO_ERROR) return false;
    const sim_geometry &g = d->img->geo;
    const sim_nand_loc loc{sim_die_index(&g, a.ch, a.ce, a.lun), a.block, a.page};
    const xt_u8 mask = good_planes(d, loc.die, loc.block);
    if (!mask) return false;
    sim_nand_status st;
    return sim_nand_program(d->nand, &loc, mask, data, 0, 0, &st) == NO_ERROR;
}

void encode_map_page(const std::vector<saved_entry> &saved, xt_u8 *page) {
    for (size_t n = 0; n < saved.size(); ++n) {
        const sim_pf_unit &u = saved[n].unit;
        const xt_u64 w0 = (u.orig_pba_hw & kPba40) | (static_cast<xt_u64>(u.bd_pl_mask & 0xF) << 56) |
                          (static_cast<xt_u64>(u.pe_cnt & 0xF) << 60);
        const xt_u64 w1 = (saved[n].flush_pba_hw & kPba40) | (static_cast<xt_u64>(u.stream_id & 7) << 40) |
                          (static_cast<xt_u64>(u.abort_raid_cmd & 7) << 44) |
                          (static_cast<xt_u64>(u.abort_flush & 1) << 47);
        put64(page + kMapEntryBytes * n, w0);
        put64(page + kMapEntryBytes * n + 8, w1);
    }
}

// The packed NOR copy: 12-byte entries, then the end marker.
std::vector<xt_u8> encode_nor_map(const std::vector<saved_entry> &saved) {
    std::vector<xt_u8> out(saved.size() * kNorEntryBytes + 4);
    for (size_t n = 0; n < saved.size(); ++n) {
        const sim_pf_unit &u = saved[n].unit;
        const xt_u64 orig = u.orig_pba_hw & kPba40;
        const xt_u64 flush = saved[n].flush_pba_hw & kPba40;
        const xt_u32 w0 = static_cast<xt_u32>(orig);
        const xt_u32 w1 = static_cast<xt_u32>((orig >> 32) & 0xFF) | ((u.bd_pl_mask & 0xFu) << 8) |
                          ((u.pe_cnt & 7u) << 12) | (static_cast<xt_u32>(flush & 0xFFFF) << 16);
        const xt_u32 w2 = static_cast<xt_u32>((flush >> 16) & 0xFFFFFF) | ((u.stream_id & 7u) << 24) |
                          ((u.abort_raid_cmd & 7u) << 28) | ((u.abort_flush & 1u) << 31);
        put32(&out[kNorEntryBytes * n], w0);
        put32(&out[kNorEntryBytes * n + 4], w1);
        put32(&out[kNorEntryBytes * n + 8], w2);
    }
    put32(&out[saved.size() * kNorEntryBytes], kNorMapEnd);
    return out;
}

// The host picks the NOR sub-sector from its own load counters, which the
// card does not know: the copy goes to all of them.
void write_nor_map(sim_drive *d, const std::vector<xt_u8> &copy) {
    for (xt_u32 s = 0; s < SIM_NOR_PF_MAP_SLOTS; ++s) {
        const xt_u32 addr = (SIM_NOR_PF_MAP_SECTOR + s) * SIM_NOR_SECTOR;
        if (sim_nor_erase(d->nor, addr, SIM_NOR_SECTOR) == NO_ERROR)
            sim_nor_program(d->nor, addr, static_cast<xt_u32>(copy.size()), copy.data());
    }
}

// The backup entries armed in a register file's words.
void armed_entries(const xt_u32 (*words)[2], std::vector<xt_u64> &data_pba, std::vector<xt_u64> &map_pba) {
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; ++i) {
        if (words[i][0] == SIM_PF_UNARMED && words[i][1] == SIM_PF_UNARMED) continue;
        (i < SIM_PF_DATA_ENTRIES ? data_pba : map_pba).push_back((static_cast<xt_u64>(words[i][1]) << 32) | words[i][0]);
    }
}

// Whether the card saves its buffers: backup armed, hardware flush not held
// off by recover mode, capacitor charged.
bool dump_enabled(sim_drive *d, bool recover, xt_u32 threshold, const std::vector<xt_u64> &map_pba) {
    if (d->gone.load() || recover) return false;
    xt_u32 cap;
    {
        std::lock_guard<std::mutex> g(d->life_lock);
        cap = d->img->hdr->capacitance;
    }
    return cap > 0 && cap >= threshold && !map_pba.empty();
}

// Programs `offered` units into the armed data entries, then the backup map
// page on the map entries and its NOR copy.
void dump_units(sim_drive *d, const std::vector<xt_u64> &data_pba, const std::vector<xt_u64> &map_pba,
                const sim_pf_unit *units, xt_u32 offered, sim_pf_report &rep) {
    rep.armed_data = static_cast<xt_u32>(data_pba.size());
    rep.offered = offered < SIM_PF_DATA_ENTRIES ? offered : SIM_PF_DATA_ENTRIES;
    std::vector<saved_entry> saved;
    size_t next = 0;
    for (xt_u32 i = 0; i < rep.offered; ++i) {
        // A unit whose backup page cannot be programmed takes the next armed one.
        while (next < data_pba.size()) {
            const xt_u64 pba = data_pba[next++];
            if (units[i].data && program_backup(d, pba, units[i].data)) {
                saved.push_back({units[i], pba});
                break;
            }
        }
    }
    rep.saved = static_cast<xt_u32>(saved.size());
    rep.dropped = rep.offered - rep.saved;
    // With nothing saved the backup area stays erased, which the host
    // reads as "no backup data" (also after an orderly stop).
    if (saved.empty()) return;
    const sim_geometry &geo = d->img->geo;
    std::vector<xt_u8> page(static_cast<size_t>(geo.num_planes) * geo.plane_page_bytes, 0);
    encode_map_page(saved, page.data());
    for (xt_u64 pba : map_pba)
        if (program_backup(d, pba, page.data())) rep.map_written = QLM_TRUE;
    write_nor_map(d, encode_nor_map(saved));
    rep.dumped = QLM_TRUE;
}

}  // namespace

void sim_drive_set_power_hooks(sim_drive *d, const sim_power_hooks *h) {
    if (!d) return;
    std::lock_guard<std::mutex> g(d->power_lock);
    d->hooks = h ? *h : sim_power_hooks{};
}

qlm_bool sim_drive_powered(const sim_drive *d) { return d && d->powered.load() ? QLM_TRUE : QLM_FALSE; }

qlmError sim_drive_power_cut(sim_drive *d, sim_pf_report *report) {
    if (!d) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(d->power_lock);
    if (!d->powered.load()) return ERROR_DEVICE_GONE;
    // The card stops taking commands the moment the power goes: a write it
    // placed (and acknowledged) after its buffers were collected would be
    // neither saved nor programmed. Its media stay reachable (`offline` is
    // set below) for the dump the capacitor powers.
    d->powered.store(false);
    sim_pf_report rep{};
    std::vector<xt_u64> data_pba, map_pba;
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; ++i) {
        xt_u64 pba;
        if (sim_regs_backup_entry(d->regs, i, &pba)) (i < SIM_PF_DATA_ENTRIES ? data_pba : map_pba).push_back(pba);
    }
    if (dump_enabled(d, sim_regs_recover_mode(d->regs), d->cap_threshold, map_pba) && d->hooks.collect) {
        std::vector<sim_pf_unit> units(SIM_PF_DATA_ENTRIES);
        const xt_u32 n = d->hooks.collect(d->hooks.ctx, units.data(), SIM_PF_DATA_ENTRIES);
        dump_units(d, data_pba, map_pba, units.data(), n, rep);
    }
    if (d->hooks.power_lost) d->hooks.power_lost(d->hooks.ctx);
    sim_cap_power_off(d->img);
    sim_drive_update_offline(d);
    sim_image_sync(d->img);
    if (report) *report = rep;
    return NO_ERROR;
}

qlmError sim_drive_power_on(sim_drive *d) {
    if (!d) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(d->power_lock);
    sim_regs_reset(d->regs);
    d->cap_threshold = 0;
    d->cap_result = 0;
    sim_cap_power_on(d->img);
    d->powered.store(true);
    sim_drive_update_offline(d);
    if (d->hooks.power_on) d->hooks.power_on(d->hooks.ctx);
    return NO_ERROR;
}

void sim_drive_dump_left_buffers(sim_drive *d) {
    if (!sim_cap_live(d->img)) return;
    const sim_cap_header *c = d->img->cap;
    sim_pf_report rep{};
    std::vector<xt_u64> data_pba, map_pba;
    armed_entries(c->backup, data_pba, map_pba);
    if (dump_enabled(d, (c->recover & 1u) != 0, c->cap_threshold, map_pba)) {
        std::vector<sim_pf_unit> units(SIM_PF_DATA_ENTRIES);
        const xt_u32 n = sim_cap_units(d->img, units.data(), SIM_PF_DATA_ENTRIES);
        dump_units(d, data_pba, map_pba, units.data(), n, rep);
    }
    d->dumped_at_attach = true;
    d->attach_report = rep;
    sim_cap_power_off(d->img);
    sim_image_sync(d->img);
}

qlm_bool sim_drive_cut_at_attach(const sim_drive *d, sim_pf_report *report) {
    if (!d || !d->dumped_at_attach) return QLM_FALSE;
    if (report) *report = d->attach_report;
    return QLM_TRUE;
}
