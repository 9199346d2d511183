// What the fuzz targets of a sealed user block's walk share: the running
// drive of drive_rig, one of its sealed user blocks, and the die pages of
// that block laid again with other bytes. A page of NAND is written once:
// the die block holding a page to be replaced is erased and every page it
// held programmed again, the replaced ones with the input's bytes, the
// others as they were (the block table still has the block sealed). Include
// from one source file per program, after drive_rig.h.
#pragma once

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <map>
#include <vector>

#include "address.h"
#include "drive_rig.h"
#include "mem_id_mgr.h"
#include "recovery_util.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace block_rig {

struct die_block {
    xt_u32 die = 0, block = 0;
    xt_u8 slc = 0;
    std::vector<std::vector<xt_u8>> pages;   // as programmed, up to the first erased one
    std::vector<xt_u64> tags;
};

struct rig {
    drive_rig::rig r;
    xt_u32 blk = 0;                    // the sealed user block
    std::map<std::pair<xt_u32, xt_u32>, die_block> saved;

    explicit rig(int writes) : r(writes)
    {
        // Data that does not compress, written in MiB until the metadata
        // flusher sealed a user block behind it.
        std::vector<xt_u8> mib(1u << 20);
        std::mt19937_64 g(5);
        for (xt_u64 k = 0; !(blk = sealed()) && k < kMaxMib; k++) {
            for (size_t i = 0; i < mib.size(); i += 8) {
                const xt_u64 v = g();
                memcpy(&mib[i], &v, 8);
            }
            if (qlmv_blk_rw(r.hd.get(), QLM_BIO_WRITE, k * 2048, (xt_u32)mib.size(), mib.data()) != 0) r.fail("write");
        }
        for (int i = 0; i < 30000 && !(blk = sealed()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!blk) r.fail("a sealed user block");
        (void)r.log();
    }
    static constexpr xt_u64 kMaxMib = 1024;
    // A sealed user block, or 0.
    xt_u32 sealed()
    {
        qlm_mul_drv *d = r.d();
        mim_mem_id_t *t = d->gpmem_id;
        for (xt_u32 b = 2; b < d->num_block + 2 && b < MIM_MAX_MEM_ID; b++)
            if (qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE && is_user_stream(t->ps.param[b].stream) &&
                t->param_nps[b].footer_pba)
                return b;
        return 0;
    }

    sim_drive *media() { return qlmv_media(qlmv_drive_at(drive_rig::kIdx)); }
    sim_nand *nand() { return sim_drive_nand(media()); }
    const sim_geometry *geo() { return sim_nand_geometry(nand()); }
    size_t page_bytes() { return (size_t)geo()->num_planes * geo()->plane_page_bytes; }
    xt_u8 planes() { return (xt_u8)((1u << geo()->num_planes) - 1); }

    // The NAND page of a software PBA.
    sim_nand_loc loc_of(xt_u64 pba)
    {
        sim_hw_addr a{};
        if (sim_hw_decode(sim_drive_descriptor(media()), remap_xlat(r.ccp->blk_ctrl, pba), &a) != NO_ERROR)
            r.fail("the address of a unit");
        return sim_nand_loc{sim_die_index(geo(), a.ch, a.ce, a.lun), a.block, a.page};
    }

    // The die block of `l` as it is now, kept the first time it is asked.
    die_block &keep(const sim_nand_loc &l)
    {
        auto it = saved.find({l.die, l.block});
        if (it != saved.end()) return it->second;
        die_block &b = saved[{l.die, l.block}];
        b.die = l.die;
        b.block = l.block;
        // The card may still hold the block's last pages in its buffer: a
        // sealed block is whole once every page of it is programmed.
        sim_block_info info{};
        for (int i = 0; i < 30000; i++) {
            if (sim_nand_block_info(nand(), l.die, 0, l.block, &info) != NO_ERROR) r.fail("block info");
            if (info.next_page >= (info.slc ? geo()->num_slc_pg : geo()->num_pg)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        b.slc = info.slc;
        const xt_u32 slots = geo()->num_planes * geo()->units_per_plane;
        for (xt_u32 p = 0; p < info.next_page; p++) {
            const sim_nand_loc at{l.die, l.block, p};
            sim_page_state st = SIM_PG_ERASED;
            sim_nand_spare spare{};
            if (sim_nand_page_state(nand(), &at, 0, &st, &spare) != NO_ERROR || st != SIM_PG_PROGRAMMED) break;
            std::vector<xt_u8> page(page_bytes());
            sim_nand_status s{};
            if (sim_nand_read(nand(), &at, 0, slots, 0, page.data(), &s) != NO_ERROR) r.fail("page read");
            b.pages.push_back(std::move(page));
            b.tags.push_back(spare.tag);
        }
        return b;
    }

    // Lays die block `b` again: page p from `with[p]` where given, else as
    // it was kept.
    void lay(const die_block &b, const std::map<xt_u32, const std::vector<xt_u8> *> &with)
    {
        sim_nand_status s{};
        if (sim_nand_erase(nand(), b.die, b.block, planes(), b.slc, &s) != NO_ERROR) r.fail("erase");
        for (xt_u32 p = 0; p < b.pages.size(); p++) {
            const auto w = with.find(p);
            const std::vector<xt_u8> &data = w != with.end() ? *w->second : b.pages[p];
            const sim_nand_loc at{b.die, b.block, p};
            if (sim_nand_program(nand(), &at, planes(), data.data(), b.tags[p], b.slc, &s) != NO_ERROR)
                r.fail("program");
        }
    }
};

}  // namespace block_rig
