// A simulated card: opening and closing its image, its factory state, the
// capacitor and the persistent life counters.
#include "sim_drive.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "sim_cap.h"
#include "sim_card.h"
#include "sim_parts.h"

namespace {

// Capacitance a healthy card measures (the software check passes up to 160).
constexpr xt_u32 kDefaultCapacitance = 160;
// Bytes of NOR the bad-block area may use from its base: meta pages and
// footers (64 KiB) and three extended-list copies.
constexpr xt_u32 kBbtAreaBytes = 0x40000;

// Serves both an orderly close and an open that fails after the image exists, so it can run before
// sim_cap_power_on has.
void destroy(sim_drive *d) {
    // Closed in order: whatever the buffers held is not the capacitor's to save.
    sim_cap_power_off(d->img);
    // The register file may hold pointers into the image's capacitor area since the open; they are
    // withdrawn while the image is still there.
    sim_regs_keep(d->regs, nullptr, nullptr);
    // NAND, NOR and registers were created with the address of d->offline, and the first two with
    // the image, so they go before both.
    sim_nand_destroy(d->nand);
    sim_nor_destroy(d->nor);
    sim_regs_destroy(d->regs);
    sim_image_close(d->img);
    delete d;
}

// Marks the maker's bad planes on the NAND and writes the NOR bad-block area
// of a new image.
qlmError write_factory_state(sim_drive *d, const sim_drive_config *cfg) {
    const sim_geometry &g = d->img->geo;
    std::vector<xt_u32> entries;
    for (xt_u32 i = 0; i < cfg->n_factory_bad; ++i) {
        const sim_bad_plane &b = cfg->factory_bad[i];
        qlmError e = sim_nand_mark_factory_bad(d->nand, b.die, b.plane, b.block);
        if (e != NO_ERROR) return e;
        if (b.marker_only) continue;
        // Undoes the die index, in which the channel runs fastest, then the chip enable, then the
        // LUN. With 4 channels and 2 chip enables, die 13 gives ch 1, ce 1, lun 1 (1 + 1 x 4 + 1 x
        // 8).
        const xt_u32 ch = b.die % g.num_ch;
        const xt_u32 ce = (b.die / g.num_ch) % g.num_ce;
        const xt_u32 lun = b.die / (g.num_ch * g.num_ce);
        entries.push_back(sim_nor_bbt_entry(ch, ce, b.plane, lun, b.block));
    }
    for (xt_u32 i = 0; i < cfg->n_factory_bad_sblocks; ++i)
        if (cfg->factory_bad_sblocks[i] >= g.num_blk) return ERROR_INVALID_PARAM;
    sim_factory_bbt t{};
    t.bad_sblocks = cfg->factory_bad_sblocks;
    t.n_bad_sblocks = cfg->n_factory_bad_sblocks;
    // Taken only after the last push_back, since growth of the vector would move the data.
    t.bad_planes = entries.data();
    t.n_bad_planes = static_cast<xt_u32>(entries.size());
    return sim_nor_write_factory_bbt(d->nor, d->img->hdr->sn_start_addr, &t);
}

}  // namespace

void sim_drive_default_config(sim_drive_config *cfg) {
    if (!cfg) return;
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->model = SIM_CARD_T0_SMALL;
    cfg->sn_start_addr = SIM_NOR_DEFAULT_SN_START;
    sim_regs_default_config(&cfg->regs);
    cfg->regs_set = QLM_TRUE;
}

// NAND, NOR and registers watch only this one flag, through the pointer they got at the open. It
// has to be recomputed after each change of `gone` or `powered`.
void sim_drive_update_offline(sim_drive *d) {
    d->offline.store(d->gone.load() || !d->powered.load(), std::memory_order_release);
}

qlmError sim_drive_open(const sim_drive_config *cfg, sim_drive **out) {
    if (!cfg || !out) return ERROR_INVALID_PARAM;
    *out = nullptr;
    if ((cfg->n_factory_bad && !cfg->factory_bad) || (cfg->n_factory_bad_sblocks && !cfg->factory_bad_sblocks))
        return ERROR_INVALID_PARAM;
    const xt_u32 sn = cfg->sn_start_addr ? cfg->sn_start_addr : SIM_NOR_DEFAULT_SN_START;
    // The sum is made in 64 bits: in 32 bits a base of 0xFFFFF000 would wrap to 0x3F000 and pass
    // the limit.
    if (sn % SIM_NOR_SECTOR || static_cast<xt_u64>(sn) + kBbtAreaBytes > SIM_NOR_PF_MAP_SECTOR * 4096ULL)
        return ERROR_INVALID_PARAM;

    // An existing image keeps its own card unless the caller names one.
    qlm_board_nand_type from_model;
    const qlm_board_nand_type *desc = cfg->descriptor;
    const bool exists = cfg->image_path && ::access(cfg->image_path, F_OK) == 0;
    if (!desc && !exists) {
        if (sim_card_descriptor(cfg->model, &from_model) != NO_ERROR) return ERROR_INVALID_PARAM;
        // desc points at the function-level from_model, which has to live until sim_image_open has
        // used it.
        desc = &from_model;
    }
    // desc is null here only for an existing image whose caller named no card.
    if (desc && sim_card_validate(desc, cfg->why, cfg->why_len) != NO_ERROR) return ERROR_INVALID_PARAM;

    auto d = new sim_drive;
    bool fresh = false;
    qlmError e = sim_image_open(cfg->image_path, desc, &d->img, &fresh, cfg->why, cfg->why_len);
    if (e != NO_ERROR) {
        // Nothing but the bare object exists yet, so destroy, which needs an image, cannot be
        // used.
        delete d;
        return e;
    }
    // Widened before the shift: 4096 MiB is 2^32 bytes, which 32 bits would turn into 0.
    sim_image_reserve(d->img, static_cast<size_t>(cfg->mem_reserve_mib) << 20);
    d->nand = sim_nand_create(d->img, &d->offline);
    d->nor = sim_nor_create(d->img, &d->offline);
    sim_regs_config rc;
    if (cfg->regs_set) {
        rc = cfg->regs;
    } else {
        sim_regs_default_config(&rc);
    }
    d->regs = sim_regs_create(&rc, &d->offline);
    if (fresh) {
        // Set before write_factory_state, which takes the NOR base from the header. For an
        // existing image the base, capacitance and factory lists of cfg are not applied.
        d->img->hdr->sn_start_addr = sn;
        d->img->hdr->capacitance = kDefaultCapacitance;
        e = write_factory_state(d, cfg);
        if (e != NO_ERROR) {
            destroy(d);
            // A half-initialised file left behind would be taken for an existing card by the next
            // open.
            if (cfg->image_path) ::unlink(cfg->image_path);
            return e;
        }
    } else {
        sim_drive_dump_left_buffers(d);
    }
    sim_cap_power_on(d->img);
    if (d->img->cap) sim_regs_keep(d->regs, d->img->cap->backup, &d->img->cap->recover);
    *out = d;
    return NO_ERROR;
}

void sim_drive_close(sim_drive *d) {
    if (!d) return;
    destroy(d);
}

// The pointers these accessors return belong to the drive and end with sim_drive_close; a null
// drive is not accepted.
const qlm_board_nand_type *sim_drive_descriptor(const sim_drive *d) { return &d->img->hdr->desc; }
const sim_geometry *sim_drive_geometry(const sim_drive *d) { return &d->img->geo; }
sim_nand *sim_drive_nand(sim_drive *d) { return d->nand; }
sim_nor *sim_drive_nor(sim_drive *d) { return d->nor; }
sim_regs *sim_drive_regs(sim_drive *d) { return d->regs; }
xt_u32 sim_drive_sn_start_addr(const sim_drive *d) { return d->img->hdr->sn_start_addr; }

// A card that comes back stays offline while its power is cut, because both conditions feed the
// flag.
void sim_drive_set_gone(sim_drive *d, qlm_bool gone) {
    if (!d) return;
    d->gone.store(gone != QLM_FALSE);
    sim_drive_update_offline(d);
}

qlm_bool sim_drive_gone(const sim_drive *d) { return d && d->gone.load() ? QLM_TRUE : QLM_FALSE; }

qlmError sim_drive_sync(sim_drive *d) {
    if (!d) return ERROR_INVALID_PARAM;
    return sim_image_sync(d->img);
}

qlmError sim_drive_release(sim_drive *d, xt_u64 hw_pba, xt_u8 bd_pl_mask) {
    if (!d) return ERROR_INVALID_PARAM;
    if (!d->powered.load()) return ERROR_DEVICE_NOT_READY;
    sim_hw_addr a;
    if (sim_hw_decode(&d->img->hdr->desc, hw_pba, &a) != NO_ERROR) return ERROR_INVALID_PARAM;
    const sim_geometry &g = d->img->geo;
    const xt_u8 all = static_cast<xt_u8>((1u << g.num_planes) - 1);
    // Only the good planes are released: with 4 planes `all` is 0x0F, and a bad-plane mask of 0x02
    // leaves 0x0D.
    return sim_nand_release(d->nand, sim_die_index(&g, a.ch, a.ce, a.lun), a.block,
                            static_cast<xt_u8>(all & ~bd_pl_mask));
}

int sim_drive_store_errno(const sim_drive *d) { return d ? d->img->store_errno.load() : 0; }

xt_32 sim_drive_capacitor_issue(sim_drive *d, xt_u32 cmd, xt_u32 arg) {
    if (!d || d->offline.load()) return -1;
    xt_u32 cap;
    {
        // The capacitance is copied under life_lock, which is let go before power_lock is taken,
        // so the two are never nested here.
        std::lock_guard<std::mutex> g(d->life_lock);
        cap = d->img->hdr->capacitance;
    }
    std::lock_guard<std::mutex> g(d->power_lock);
    switch (cmd) {
    case 0:
    case 1:
        d->cap_threshold = arg;
        sim_cap_threshold(d->img, arg);
        return 0;
    // The verdict is latched for command 3. With threshold 150 and capacitance 160 it is 1, and
    // stays 1 after the capacitance drops to 100 until command 2 runs again. Zero capacitance
    // fails even against a zero threshold.
    case 2: d->cap_result = (cap > 0 && cap >= d->cap_threshold) ? 1 : 0; return 0;
    case 3: return static_cast<xt_32>(d->cap_result);
    default: return -1;
    }
}

void sim_drive_set_capacitance(sim_drive *d, xt_u32 value) {
    if (!d) return;
    std::lock_guard<std::mutex> g(d->life_lock);
    d->img->hdr->capacitance = value;
}

qlmError sim_drive_life_read(sim_drive *d, sim_life_record *out) {
    if (!d || !out) return ERROR_INVALID_PARAM;
    if (d->offline.load()) return ERROR_DEVICE_GONE;
    std::lock_guard<std::mutex> g(d->life_lock);
    *out = d->img->hdr->life;
    return NO_ERROR;
}

qlmError sim_drive_life_add(sim_drive *d, const sim_life_record *add) {
    if (!d || !add) return ERROR_INVALID_PARAM;
    if (d->offline.load()) return ERROR_DEVICE_GONE;
    std::lock_guard<std::mutex> g(d->life_lock);
    // Summed in a copy under life_lock, so concurrent adds lose nothing. The Max fields are added
    // like the others, not compared, and every field wraps at 32 bits.
    sim_life_record r = d->img->hdr->life;
    r.totalLifeCount += add->totalLifeCount;
    r.lifeACount += add->lifeACount;
    r.totalLifeCount0n1Max += add->totalLifeCount0n1Max;
    r.lifeACount0n1Max += add->lifeACount0n1Max;
    d->img->hdr->life = r;
    return NO_ERROR;
}
