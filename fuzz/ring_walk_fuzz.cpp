// Fuzz target of the checkpoint ring walk at a start: the input lays out a
// boot-page ring as the checkpoint writer, power cuts, later starts and the
// media can leave it (a run of images from some slot on, in ring order with
// the writer's erase-ahead, each whole, cut after some page writes, cut and
// padded by a later start, torn in its header page or damaged in one or both
// copies of a page write), and a new start of a drive on the simulated card
// runs its checkpoint phase over it. A run starts at a die's first slot, as
// the writer's first image after a format or an erase-ahead does. A whole image always lies beyond the
// ring, in the power-fail backup area's first page.
//
// What must hold: the walk stays on the ring (the image beyond it is never
// loaded, the next write position is a ring position); a ring that holds a
// whole readable image loads the newest one; a ring whose images are all
// damaged stops the start, and only an empty ring ends as a blank card.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "address.h"
#include "bootload.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "sched_fixture.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u32 kSblocks = 16;
constexpr xt_u32 kMarked = 5;          // the superblock whose hotCount tells the images apart
constexpr xt_u32 kImages = 16;         // images kept to lay out
constexpr xt_u32 kDecoyMark = 0xDEC0;  // the image beyond the ring
constexpr xt_u32 kMaxRun = 100;        // images of one ring: the writer goes round it once and more

// One die page of the card as it was programmed.
struct page_copy {
    std::vector<xt_u8> data;
    xt_u64 tag = 0;
};

// An image as the writer put it on the card: its page writes in ring order,
// each with its mirror copy.
struct image_copy {
    xt_u32 mark = 0;
    std::vector<page_copy> primary, mirror;
};

enum fate : xt_u8 { kWhole, kCut, kCutPadded, kTornHeader, kDamagedOneCopy, kDamagedBoth, kFates };

struct placed {
    xt_u32 slot;   // ring slot: die x slots of a die + slot in the die
    xt_u32 image;  // index into the kept images
    fate what;
    xt_u32 writes; // page writes on the card (cut images)
    xt_u32 hit;    // page write a damage hits
    bool erased_ahead = false;
};

bool passes_until(SchedDrive &d, const std::function<bool()> &done, int max = 20000)
{
    for (int i = 0; i < max && !done(); i++) {
        scheduler_pass(d.ccp);
        d.poll();
    }
    return done();
}

struct rig {
    SchedDrive d{kSblocks};
    std::vector<image_copy> images;
    image_copy decoy;
    xt_u32 dies = 0, slots = 0, writes = 0, slot_pages = 0;

    sim_nand *nand() { return sim_drive_nand(d.media()); }

    sim_nand_loc loc_of(xt_u64 sw_pba)
    {
        sim_drive *m = d.media();
        sim_hw_addr a{};
        if (sim_hw_decode(sim_drive_descriptor(m), remap_xlat(d.bcp, sw_pba), &a) != NO_ERROR) std::abort();
        return {sim_die_index(sim_drive_geometry(m), a.ch, a.ce, a.lun), a.block, a.page};
    }

    xt_u8 all_planes() { return (xt_u8)((1u << sim_drive_geometry(d.media())->num_planes) - 1); }
    size_t page_bytes()
    {
        const sim_geometry *g = sim_drive_geometry(d.media());
        return (size_t)g->num_planes * g->plane_page_bytes;
    }

    page_copy read_page(xt_u64 sw_pba)
    {
        const sim_nand_loc l = loc_of(sw_pba);
        const sim_geometry *g = sim_drive_geometry(d.media());
        page_copy p;
        p.data.resize(page_bytes());
        sim_nand_status st{};
        if (sim_nand_read(nand(), &l, 0, g->num_planes * g->units_per_plane, 0, p.data.data(), &st) != NO_ERROR)
            std::abort();
        sim_page_state state{};
        sim_nand_spare spare{};
        sim_nand_page_state(nand(), &l, 0, &state, &spare);
        p.tag = spare.tag;
        return p;
    }

    void program(xt_u64 sw_pba, const page_copy &p)
    {
        const sim_nand_loc l = loc_of(sw_pba);
        sim_nand_status st{};
        sim_nand_program(nand(), &l, all_planes(), p.data.data(), p.tag, 0, &st);
    }

    std::vector<xt_u64> page_writes(xt_u64 first)
    {
        std::vector<xt_u64> v;
        for (xt_u32 w = 0; w < writes; w++, first = cp_ring_next(d.ccp, first)) v.push_back(first);
        return v;
    }
    xt_u64 mirror(xt_u64 pba) { return pba + (1ull << d.ccp->cf.sw_off_ch); }
    xt_u64 slot_pba(xt_u32 slot) { return bpage_slot(&d.pfp, slot / slots, (slot % slots) * slot_pages); }

    image_copy keep(xt_u64 first, xt_u32 mark)
    {
        image_copy c;
        c.mark = mark;
        for (xt_u64 p : page_writes(first)) {
            c.primary.push_back(read_page(p));
            c.mirror.push_back(read_page(mirror(p)));
        }
        return c;
    }

    // Writes one checkpoint whose image carries `mark`; returns its first PBA.
    xt_u64 write_checkpoint(xt_u32 mark)
    {
        d.table[kMarked].hotCount = mark;
        const int before = qlm_atomic_read(&d.pfp.finish_cnt);
        start_checkpoint(&d.pfp);
        if (!passes_until(d, [&] { return qlm_atomic_read(&d.pfp.finish_cnt) > before; })) std::abort();
        return d.pfp.last_bpage_pba;
    }

    rig()
    {
        d.run_until(STS_RUN);
        if (!passes_until(d, [&] { return qlm_atomic_read(&d.pfp.finish_cnt) >= 1; })) std::abort();
        dies = d.ccp->sw_cfg.boot_page_die_num;
        slot_pages = d.ccp->sw_cfg.boot_page_num;
        slots = cp_ring_pages(d.ccp) / slot_pages;
        writes = d.ccp->sw_cfg.boot_page_size / (d.ccp->cf.blk0_page_data_unit * 4096);
        for (xt_u32 i = 0; i < kImages; i++) {
            const xt_u64 first = write_checkpoint(1000 + i);
            images.push_back(keep(first, 1000 + i));
        }
        decoy = keep(write_checkpoint(kDecoyMark), kDecoyMark);
        (void)d.log();
    }

    // Every ring block erased; the decoy image in the backup area's first
    // slot, where a walk past the ring's last slot would land.
    void fresh_ring()
    {
        sim_nand_fault_clear(nand());
        for (xt_u32 die = 0; die < dies; die++)
            for (xt_u32 ch = 0; ch < d.ccp->cf.num_sw_ch; ch++) {
                const sim_nand_loc l = loc_of(bpage_slot(&d.pfp, die, 0) + ((xt_u64)ch << d.ccp->cf.sw_off_ch));
                sim_nand_status st{};
                sim_nand_erase(nand(), l.die, l.block, all_planes(), 0, &st);
            }
        // The backup area is superblock 1: the ring's positions one block on.
        const xt_u64 beyond = 1ull << d.ccp->cf.sw_off_blk;
        sim_page_state state{};
        const sim_nand_loc l = loc_of(beyond);
        if (sim_nand_page_state(nand(), &l, 0, &state, nullptr) == NO_ERROR && state == SIM_PG_ERASED) {
            const std::vector<xt_u64> w = page_writes(0);
            for (xt_u32 i = 0; i < writes; i++) {
                program(beyond | w[i], decoy.primary[i]);
                program(beyond | mirror(w[i]), decoy.mirror[i]);
            }
        }
    }

    // Every read of the die page at this ring position fails from now on.
    void damage(xt_u64 sw_pba)
    {
        const sim_nand_loc l = loc_of(sw_pba);
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.die = l.die;
        f.block = l.block;
        f.page = l.page;
        f.plane_mask = 0;
        f.clear_step = SIM_STEP_NEVER;
        sim_nand_fault_add(nand(), &f, nullptr);
    }

    void lay(const placed &p)
    {
        const image_copy &c = images[p.image];
        const std::vector<xt_u64> w = page_writes(slot_pba(p.slot));
        const xt_u32 n = p.what == kCut || p.what == kCutPadded ? p.writes : writes;
        for (xt_u32 i = 0; i < n; i++) {
            program(w[i], c.primary[i]);
            program(mirror(w[i]), c.mirror[i]);
        }
        if (p.what == kCutPadded) {
            // A later start's end-of-ring check filled the erased positions
            // of the image's pages.
            page_copy pad;
            pad.data.assign(page_bytes(), 0);
            for (xt_u32 i = n; i < writes; i++) {
                program(w[i], pad);
                program(mirror(w[i]), pad);
            }
        }
        if (p.what == kTornHeader) {
            for (xt_u64 a : {w[0], mirror(w[0])}) {
                const sim_nand_loc l = loc_of(a);
                sim_nand_mark_partial_page(nand(), &l, all_planes());
            }
        }
        if (p.what == kDamagedOneCopy) damage(w[p.hit % writes]);
        if (p.what == kDamagedBoth) {
            damage(w[p.hit % writes]);
            damage(mirror(w[p.hit % writes]));
        }
    }

    bool on_ring(xt_u64 pba)
    {
        return (pba >> d.ccp->cf.sw_off_blk) == 0 && bpage_die(&d.pfp, pba) < dies &&
               bpage_page(&d.pfp, pba) < cp_ring_pages(d.ccp);
    }
};

rig *g_rig = nullptr;

[[noreturn]] void finding(const char *what, const std::string &log)
{
    fprintf(stderr, "ring walk: %s\n--- the start's log ---\n%s\n", what, log.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_rig = new rig();
    // QLM_FUZZ_SEED=FILE writes a seed input (whole images from the ring's
    // start once round the ring and into its second lap, then one cut) and
    // ends.
    if (const char *out = getenv("QLM_FUZZ_SEED")) {
        const xt_u32 images = g_rig->dies * g_rig->slots + 6;
        std::vector<xt_u8> s{0, (xt_u8)images};
        for (xt_u32 i = 0; i + 1 < images; i++) s.insert(s.end(), {kWhole, 0});
        s.insert(s.end(), {kCut, 3});
        FILE *f = fopen(out, "wb");
        if (!f || fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
        fclose(f);
        std::exit(0);
    }
    return 0;
}

// Input: the die whose first slot the run starts at, the number of images,
// then two bytes per image (its fate, and the page writes of a cut or the
// page write a damage hits).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rig &r = *g_rig;
    if (size < 2) return 0;
    const xt_u32 ring_slots = r.dies * r.slots;
    const xt_u32 first = data[0] % r.dies * r.slots;
    const xt_u32 count = data[1] % (kMaxRun + 1);
    std::vector<placed> run;
    for (xt_u32 i = 0; i < count; i++) {
        const xt_u8 f = 2 + 2 * i < size ? data[2 + 2 * i] : kWhole;
        const xt_u8 a = 3 + 2 * i < size ? data[3 + 2 * i] : 0;
        placed p{(first + i) % ring_slots, i % kImages, (fate)(f % kFates), 1 + a % (r.writes - 1), a};
        // The writer erases the next die's ring block once it writes the
        // middle of a die: what lay there is gone.
        if (p.slot % r.slots == r.slots / 2)
            for (placed &q : run)
                if (q.slot / r.slots == (p.slot / r.slots + 1) % r.dies) q.erased_ahead = true;
        run.push_back(p);
    }

    r.fresh_ring();
    for (const placed &p : run)
        if (!p.erased_ahead) r.lay(p);
    // The newest image that loads: whole, or damaged in one copy only.
    const placed *newest = nullptr;
    bool any = false;
    for (const placed &p : run) {
        if (p.erased_ahead) continue;
        any = true;
        if (p.what == kWhole || p.what == kDamagedOneCopy) newest = &p;
    }

    SchedDrive &d = r.d;
    d.table[kMarked].hotCount = 0xDEAD;
    d.restart();
    const bool ended = passes_until(d, [&] {
        const xt_u32 bt = d.pfp.bt_page_load_state;
        return d.sch->system_task_state >= STS_WAIT_BPAGE_LOAD &&
               (bt == BT_LOAD_PADDING_DONE || bt == BT_LOAD_VERSION_MISMATCH || bt == BT_PF_ERROR);
    });
    const std::string log = d.log();
    const xt_u32 bt = d.pfp.bt_page_load_state;
    const xt_u32 mark = d.table[kMarked].hotCount;
    if (!ended) finding("the checkpoint phase did not end", log);
    if (mark == kDecoyMark) finding("loaded the image beyond the ring", log);
    if (bt == BT_LOAD_PADDING_DONE && d.pfp.cp_active_die != CP_NO_ACTIVE_DIE && !r.on_ring(d.pfp.bpage_pba))
        finding("the next write position is not on the ring", log);
    if (newest) {
        if (bt != BT_LOAD_PADDING_DONE || d.sch->card_is_formated != 1) finding("a loadable image was not loaded", log);
        if (mark != r.images[newest->image].mark) finding("loaded an image other than the newest loadable one", log);
    } else if (any) {
        if (bt == BT_LOAD_PADDING_DONE && d.sch->card_is_formated != 1)
            finding("a ring with images ended as a blank card", log);
    } else if (bt != BT_LOAD_PADDING_DONE || d.pfp.cp_active_die != CP_NO_ACTIVE_DIE) {
        finding("an empty ring did not end as a blank card", log);
    }
    // Whatever the walk did, the drive is ready for the next ring.
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&d.ccp->signle_to_blk, 0);
    return 0;
}
