// Fuzz target of the partial map-log rebuild's load of what reached flash: a
// sealed user block of a running drive (drive_rig) taken as one whose
// metadata write a power cut stopped. The input's first two bytes choose the
// last metadata unit written (the footer never is); the rest is what the
// first die pages of the metadata hold, in write order (what the input
// leaves out as the drive wrote it). The rebuild walks the block's chunk
// headers, loads the metadata pages up to the cut, finds where the write
// stopped, rebuilds the rest in memory and checks it against flash (its
// writes are left out). Whatever the pages hold, the rebuild must end; a
// rebuild that freezes the drive (it refuses the block) must have said why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block_rig.h"
#include "drive_rig.h"
#include "flat_map.h"
#include "fuzz_input.h"
#include "partial_maplog.h"

namespace {

constexpr xt_u32 kPages = 2;

struct cut_block {
    block_rig::rig b{100};
    xt_u64 mlog_start = 0;                // the footer's word
    std::vector<xt_u64> units;            // the metadata units from the map log's first to the footer
    std::vector<sim_nand_loc> pages;      // the die pages the input stands for
    cut_block()
    {
        qlm_mul_drv *d = b.r.d();
        const xt_u64 footer = d->gpmem_id->param_nps[b.blk].footer_pba;
        qlm_footer_page fp{};
        const char *why = nullptr;
        if (fm_read_sync(d, footer, &fp, 1) != NO_ERROR || fm_check_footer(&fp.f, &why) != NO_ERROR)
            b.r.fail("the footer");
        mlog_start = fp.f.mlog_start;
        mentry m;
        m.data = mlog_start;
        mentry f;
        f.data = footer;
        for (xt_u32 k = 0; units.size() < 4096; k++) {
            xt_u64 at = m.pba;
            if (k && fm_meta_unit_after(d, m.pba, k, &at) != NO_ERROR) b.r.fail("the metadata units");
            units.push_back(at & PBA_NONE);
            if ((at & PBA_NONE) == (f.pba & PBA_NONE)) break;
        }
        if (units.size() < 2 || units.back() != (f.pba & PBA_NONE)) b.r.fail("the metadata ends at the footer");
        for (xt_u64 u : units) {
            const sim_nand_loc l = b.loc_of(u);
            bool seen = false;
            for (const sim_nand_loc &p : pages) seen |= p.die == l.die && p.block == l.block && p.page == l.page;
            if (!seen && pages.size() < kPages) pages.push_back(l);
        }
        for (const sim_nand_loc &p : pages)
            if (p.page >= b.keep(p).pages.size()) b.r.fail("a written page of the metadata");
        (void)b.r.log();
    }
    const std::vector<xt_u8> &page(xt_u32 i) { return b.keep(pages[i]).pages[pages[i].page]; }
};

cut_block *the()
{
    static cut_block *c = new cut_block;
    return c;
}

// Cut after the first map-log unit, and after the last unit before the
// footer, over the pages as the drive wrote them.
std::vector<std::vector<xt_u8>> seeds()
{
    cut_block &c = *the();
    std::vector<xt_u8> pages;
    for (xt_u32 i = 0; i < c.pages.size(); i++) pages.insert(pages.end(), c.page(i).begin(), c.page(i).end());
    std::vector<std::vector<xt_u8>> all;
    for (const xt_u32 cut : {0u, (xt_u32)c.units.size() - 2}) {
        std::vector<xt_u8> s;
        fuzz_input::put(s, cut, 2);
        s.insert(s.end(), pages.begin(), pages.end());
        all.push_back(s);
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    drive_rig::write_seeds_if_asked(seeds);
    (void)the();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cut_block &c = *the();
    qlm_mul_drv *d = c.b.r.d();
    fuzz_input::reader in{data, size};
    const xt_u32 cut = in.u16() % (xt_u32)(c.units.size() - 1);
    std::vector<std::vector<xt_u8>> laid(c.pages.size());
    std::map<std::pair<xt_u32, xt_u32>, std::map<xt_u32, const std::vector<xt_u8> *>> by_block;
    for (xt_u32 i = 0; i < c.pages.size(); i++) {
        laid[i] = c.page(i);
        size_t got = 0;
        const xt_u8 *p = in.take(laid[i].size(), &got);
        memcpy(laid[i].data(), p, got);
        by_block[{c.pages[i].die, c.pages[i].block}][c.pages[i].page] = &laid[i];
    }
    for (const auto &[key, with] : by_block) c.b.lay(c.b.saved.at(key), with);

    // The block as the device layer reports one cut in its metadata write,
    // and the start-up record the rebuild runs in.
    mim_param_not_power_safe_t &nps = d->gpmem_id->param_nps[c.b.blk];
    const xt_u64 hdr = nps.ml_hdr_pba, last = nps.footer_pba;
    nps.ml_hdr_pba = c.mlog_start;
    mentry l{};
    l.pba = c.units[cut];
    nps.footer_pba = l.data;
    rebuild_t rec{};
    g_partial_ml_rbld_ctx g{};
    __linux_spin_lock_init(&g.temp_early_l2p_lock);
    rec.g_partial_ml_rbld = &g;
    rebuild_t *const had = d->gmap.rebuild;
    d->gmap.rebuild = &rec;
    qlmError rc = ERROR_MALLOC;
    if (partial_ml_rbld_ctx *p = alloc_partial_ml_rbld_ctx(d, c.b.blk)) {
        rc = set_pf_location(p);
        if (rc == NO_ERROR) {
            (void)rebuild_partial_mlog(p);
            (void)reset_unused_cl_offset(p);
            (void)maplog_rebuild_cross_check(p);
        }
        (void)free_partial_ml_rbld_ctx(d);
    }
    d->gmap.rebuild = had;
    nps.ml_hdr_pba = hdr;
    nps.footer_pba = last;
    qlm_atomic_set(&d->delay_data_loss, 0);
    const std::string log = c.b.r.log();
    if (c.b.r.frozen()) {
        // A refusal says why. The frozen drive takes nothing more: this
        // process ends there (fuzz/run.sh runs the target in fork mode, each
        // process on a drive of its own).
        if (log.find("[BLK_PF][0]") == std::string::npos) {
            fprintf(stderr, "the rebuild froze the drive without a reason (%d)\n%s\n", (int)rc,
                    drive_rig::tail(log).c_str());
            __builtin_trap();
        }
        fprintf(stderr, "partial_maplog_fuzz: the rebuild refused (%d), the drive is frozen: this process ends\n",
                (int)rc);
        std::_Exit(0);
    }
    return 0;
}
