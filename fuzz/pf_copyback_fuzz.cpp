// Fuzz target of the copy back of the power-fail backup area at a start after
// a cut: the input is a damaged backup area (the backup map page, the saved
// units on the first dies of the backup superblock) and the state of the
// pages the map sends the units home to; the copy back reads and parses it
// all, writes back what it trusts and records the rest as lost. It must end,
// and never assert.
//
// Input: byte 0 flags (bit 0: the map page is there), byte 1 the number of
// saved units' dies (1 to 8), then one 17-byte record per map entry (a
// control byte and the entry's two words) until 64 or the input ends, then
// 4,096 bytes per saved unit's die. A control byte's bit 0 points the
// entry's saved copy at die (bits 4-6) of the saved units, bit 1 puts its
// home into a user superblock (bits 2-3), bits 5-6 leave the home erased,
// programmed or cut; without them the words stand as given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pf_rig.h"

namespace {

constexpr xt_u64 kPba40 = 0xFFFFFFFFFFull;
constexpr xt_u32 kSavedBytes = 4096;
constexpr xt_u32 kMaxSavedDies = 8;

// Hardware PBA of page 0 of the backup superblock on die position e.
xt_u64 backup_hw(pf_rig::rig &d, xt_u32 e)
{
    const qlm_board_nand_type *cf = &d.ccp->cf;
    const xt_u64 sw = ((xt_u64)e << cf->sw_off_ch) | ((xt_u64)PF_BACKUP_SBLOCK << cf->sw_off_blk);
    return remap_xlat(d.bcp, sw) & kPba40;
}

void run(const xt_u8 *data, size_t size)
{
    pf_rig::rig d;
    pf_rig::reader in{data, size};
    const qlm_board_nand_type *cf = &d.ccp->cf;
    const xt_u8 flags = in.u8();
    const xt_u32 dies = in.u8() % kMaxSavedDies + 1;
    std::vector<xt_u8> map(d.page_bytes(), 0);
    struct home {
        xt_u64 hw;
        pf_rig::rig::page_kind kind;
    };
    std::vector<home> homes;
    for (xt_u32 j = 0; j < PF_MAP_PAGE_ENTRIES && in.n; j++) {
        const xt_u8 c = in.u8();
        pf_rsvd_meta e;
        xt_u64 w[2] = {in.u64(), in.u64()};
        memcpy(&e, w, sizeof e);
        if (c & 1) e.flush_pba_hw = backup_hw(d, (c >> 4 & 7) % dies);
        if (c & 2) {
            const xt_u64 blk = 2 + ((c >> 2) & 3);
            e.orig_pba_hw = ((xt_u64)e.orig_pba_hw & ~((xt_u64)cf->hw_mask_blk << cf->hw_off_blk)) | (blk << cf->hw_off_blk);
        }
        memcpy(map.data() + sizeof e * j, &e, sizeof e);
        homes.push_back({e.orig_pba_hw, (pf_rig::rig::page_kind)((c >> 5) & 3)});
    }
    for (xt_u32 e = 0; e < dies; e++) {
        size_t got = 0;
        const xt_u8 *unit = in.take(kSavedBytes, &got);
        sim_nand_loc l{};
        if (got && d.loc_of(backup_hw(d, e), &l)) d.lay(l, pf_rig::rig::PROGRAMMED, unit, got);
    }
    sim_nand_loc l{};
    if ((flags & 1) && d.loc_of(backup_hw(d, PF_BACKUP_DATA_ENTRIES), &l))
        d.lay(l, pf_rig::rig::PROGRAMMED, map.data(), map.size());
    // Homes are laid last: a home inside the backup superblock is laid over
    // what is there, or refused by the card.
    const std::vector<xt_u8> zeros(d.page_bytes(), 0);
    for (const home &h : homes)
        if (h.kind != pf_rig::rig::ERASED && d.loc_of(h.hw, &l)) d.lay(l, h.kind, zeros.data(), zeros.size());

    d.pfp.bt_page_load_state = BT_PF_DATA_CHECK;
    const bool ended = d.step_while([&] {
        const xt_u32 s = d.pfp.bt_page_load_state;
        return s >= BT_PF_DATA_CHECK && s <= BT_PF_DATA_COPYBACK_COMPLETION && !d.asserted();
    });
    pf_rig::check_end(d, ended, "copy back");
}

// Two saved units listed by an intact map, their homes erased.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s = {1, 1};
    for (xt_u32 j = 0; j < 2; j++) {
        s.push_back((xt_u8)(1 | 2 | (j << 2) | (j << 4)));
        for (int k = 0; k < 16; k++) s.push_back(k == 0 ? 0x40 : 0);
    }
    s.resize(s.size() + 2 * kSavedBytes, 0);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_write_seed_if_asked(seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size);
    return 0;
}
