// Fuzz target of the disaster replay of a sealed user block: the walk of its
// chunk headers, each installed for its LBA where it is newer than the map's
// entry, then its map log, footer and offset table checked against what the
// headers said. The drive is a running one (drive_rig) with host data
// written; the input is what its first die pages in the block's write order
// hold (kPages pages one after the other, what the input leaves out as the
// drive wrote it). Whatever the pages hold, the walk must end and leave the
// drive running.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block_rig.h"
#include "disaster_recovery.h"
#include "drive_rig.h"

namespace {

constexpr xt_u32 kPages = 2;

struct walked {
    block_rig::rig b{100};
    disaster_recovery_mgr *mgr = nullptr;
    // The die pages the input stands for, in the block's write order.
    std::vector<sim_nand_loc> pages;
    walked()
    {
        qlm_mul_drv *d = b.r.d();
        mgr = init_recovery_mgr(d);
        if (!mgr) b.r.fail("recovery manager");
        const xt_u32 units = rvn_num_valid_b2n(b.r.dev(), b.blk, 0);
        for (xt_u32 k = 0; k < units && pages.size() < kPages; k++) {
            const sim_nand_loc l = b.loc_of(rvn_get_b2n_pba(b.r.dev(), k, b.blk, 0).pba);
            bool seen = false;
            for (const sim_nand_loc &p : pages) seen |= p.die == l.die && p.block == l.block && p.page == l.page;
            if (!seen) pages.push_back(l);
        }
        for (const sim_nand_loc &p : pages) {
            const block_rig::die_block &db = b.keep(p);
            if (p.page >= db.pages.size()) b.r.fail("a written page of the block");
        }
        (void)b.r.log();
    }
    const std::vector<xt_u8> &page(xt_u32 i) { return b.keep(pages[i]).pages[pages[i].page]; }
};

walked &drive()
{
    static walked *w = new walked;
    return *w;
}

// The pages as the drive wrote them, and the same with the first one erased.
std::vector<std::vector<xt_u8>> seeds()
{
    walked &w = drive();
    std::vector<xt_u8> s;
    for (xt_u32 i = 0; i < w.pages.size(); i++) s.insert(s.end(), w.page(i).begin(), w.page(i).end());
    std::vector<xt_u8> erased = s;
    memset(erased.data(), 0xFF, w.page(0).size());
    return {s, erased};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    drive_rig::write_seeds_if_asked(seeds);
    (void)drive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    walked &w = drive();
    qlm_mul_drv *d = w.b.r.d();
    // The input over the pages, die block by die block.
    std::vector<std::vector<xt_u8>> laid(w.pages.size());
    std::map<std::pair<xt_u32, xt_u32>, std::map<xt_u32, const std::vector<xt_u8> *>> by_block;
    size_t at = 0;
    for (xt_u32 i = 0; i < w.pages.size(); i++) {
        laid[i] = w.page(i);
        if (at < size) memcpy(laid[i].data(), data + at, std::min(size - at, laid[i].size()));
        at += laid[i].size();
        by_block[{w.pages[i].die, w.pages[i].block}][w.pages[i].page] = &laid[i];
    }
    for (const auto &[key, with] : by_block) w.b.lay(w.b.saved.at(key), with);

    dst_rcvy_seal_blk_thrd_ctx ctx{};
    ctx.dst_rcvy_mgr = w.mgr;
    w.mgr->user_data_loss = 0;
    const qlmError rc = dst_rcvy_seal_blk_scan(&ctx, w.b.blk);
    const std::string log = w.b.r.log();
    if (w.b.r.frozen()) {
        fprintf(stderr, "the replay of block %u froze the drive (%d)\n%s\n", w.b.blk, (int)rc,
                drive_rig::tail(log).c_str());
        __builtin_trap();
    }
    return 0;
}
