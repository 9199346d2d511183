// Fuzz target of the power-safe error-injection entries a start registers
// again from the block manager's persisted state: the input is that state's
// count of saved entries (4 bytes) and the saved entries as loaded, each
// hardware address, mask, type and mode (what the input leaves out reads as
// zeros). Registered again may only be entries of a known type at an address
// inside the drive, at most the 64 the state has room for; what the restore
// refuses it names and leaves out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err_inject.h"
#include "fuzz_seed.h"
#include "pf_rig.h"

namespace {

pf_rig::rig &drive()
{
    static pf_rig::rig *d = [] {
        auto *r = new pf_rig::rig;
        // Every superblock in use on the hardware block of its own number,
        // with its channels in place and no parity die swapped, so that
        // every hardware address translates back; then, as the flash
        // manager's start, the injection tables.
        BLOCK_MANAGER &bm = r->bcp->block_manager;
        bm.numOfSuperBlock = r->ccp->cf.num_blk;
        for (xt_u32 s = 0; s < r->ccp->cf.num_blk; s++) {
            bm.remapBlockList[0][s] = (xt_u16)s;
            for (xt_u32 c = 0; c < sizeof bm.blockTable[s].p2l_ch_map; c++) bm.blockTable[s].p2l_ch_map[c] = (xt_u8)c;
            for (xt_u32 g = 0; g < r->bcp->geo.num_blk_entrity / 32; g++) bm.remapParityList[g][s] = 0xFFFF;
        }
        init_hw2sw_map(r->bcp);
        init_uv_err_injection(r->fmp);
        return r;
    }();
    return *d;
}

bool known_type(xt_u32 t)
{
    return t == VU_ERR_READ_INJECT || t == VU_ERR_WRITE_INJECT || t == VU_ERR_ERASE_INJECT ||
           t == VU_ERR_MISMATCH_INJECT;
}

// Every field of a hardware address names something the card has.
bool inside(const qlm_board_nand_type *cf, xt_u64 hw)
{
    auto f = [hw](xt_u64 off, xt_u64 mask) { return (xt_u32)((hw >> off) & mask); };
    return f(cf->hw_off_ch, cf->hw_mask_ch) < cf->num_ch && f(cf->hw_off_ce, cf->hw_mask_ce) < cf->num_ce &&
           f(cf->hw_off_lu, cf->hw_mask_lu) < cf->num_lun && f(cf->hw_off_pg, cf->hw_mask_pg) < cf->num_pg &&
           f(cf->hw_off_pl, cf->hw_mask_pl) < cf->num_hw_pl;
}

using fuzz_input::put;

// Two saved entries as an orderly stop leaves them: a read error and a
// program error on pages of hardware block 5.
std::vector<xt_u8> seed()
{
    pf_rig::rig &d = drive();
    const qlm_board_nand_type *cf = &d.ccp->cf;
    std::vector<xt_u8> s;
    put(s, 2, 4);
    const xt_u64 block = 5ull << cf->hw_off_blk;
    const xt_u64 at[2] = {block | 2ull << cf->hw_off_pg, block | 7ull << cf->hw_off_pg | 1ull << cf->hw_off_ch};
    const xt_u16 type[2] = {VU_ERR_READ_INJECT, VU_ERR_WRITE_INJECT};
    for (int i = 0; i < 2; i++) {
        put(s, at[i], 8);
        put(s, ~0ull, 8);
        put(s, type[i], 2);
        put(s, VU_ERR_MODE_ECC, 2);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (two saved entries) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    (void)drive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pf_rig::rig &d = drive();
    rvn_clear_all_injected_error(d.ccp->rvn_devID);
    BLOCK_MANAGER &bm = d.bcp->block_manager;
    pf_rig::reader in{data, size};
    const xt_u32 count = in.u32();
    bm.vu_inj_err_cnt = count;
    for (xt_u32 i = 0; i < VU_ERR_INJECT_SAVED_CNT && in.n; i++) {
        vu_err_inj_ele_ps_t &e = bm.vu_inj_err_array[i];
        e.hw_pba = in.u64();
        e.mask = in.u64();
        e.errtype = in.u16();
        e.errmode = in.u16();
    }
    restore_vu_injected_errors(d.ccp->rvn_devID);
    (void)d.log();

    const vu_error_inject_t *inj = d.fmp->vu_err_inject_info;
    if (!inj) std::abort();
    const xt_u32 saved = count < VU_ERR_INJECT_SAVED_CNT ? count : VU_ERR_INJECT_SAVED_CNT;
    xt_u32 active = 0, used = 0;
    for (; used < VU_ERR_INJECT_MAX_CNT && inj->errlist[used].enable != VU_ERR_FREE; used++) {
        const vu_error_inject_element_t &e = inj->errlist[used];
        if (e.enable != VU_ERR_ACTIVE || !known_type(e.errtype) || !inside(&d.ccp->cf, e.hw_pba)) std::abort();
        active++;
    }
    if (used > saved || (xt_u32)qlm_atomic_read(&inj->all_err_inject_cnt) != active) std::abort();
    xt_u32 by_type = 0;
    for (const qlm_atomic_t &c : inj->err_inject_cnt) by_type += (xt_u32)qlm_atomic_read(&c);
    if (by_type != active) std::abort();
    // The saved copies stay as they were loaded: the restore adds none.
    if (bm.vu_inj_err_cnt != count) std::abort();
    return 0;
}
