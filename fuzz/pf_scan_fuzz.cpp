// Fuzz target of the open-block scan at a start after a cut: the input is a
// damaged open superblock (which die pages in program order hold data, which
// were cut while they were programmed and which are still erased, and the
// chunk headers at the start of the written ones) and how the checkpoint left
// its slot; the scan searches its end, reads its tail and closes it. It must
// end, and never assert: what it cannot trust is data loss.
//
// Input: byte 0 how the block is held (active slot, open queue of its
// stream, sealed slot or head of the erase queue), byte 1 its stream (0 to
// 2), then runs of die pages in program order: a count byte (pages less
// one), a kind byte (bits 0-1 erased, programmed or cut; bit 2 the written
// pages start with the next 64 input bytes, else with zeros), until the block
// or the input ends. Pages after the last run stay erased.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pf_rig.h"
#include "program_order.h"
#include "sblock_layout.h"

namespace {

constexpr xt_u16 kSb = 5;
constexpr xt_u32 kHeadBytes = 64;

enum holder : xt_u8 { ACTIVE_SLOT = 0, OPEN_QUEUE = 1, SEALED_SLOT = 2, ERASE_QUEUE = 3 };

// Die pages of superblock sb in program order.
std::vector<sim_nand_loc> program_order(pf_rig::rig &d, xt_u16 sb)
{
    std::vector<sim_nand_loc> pages;
    const qlm_board_nand_type *cf = &d.ccp->cf;
    auto in_block = [&](xt_u64 p) { return ((p >> cf->sw_off_blk) & cf->sw_mask_blk) == sb; };
    xt_u64 p = get_first_valid_pba_sblock(d.bcp, sb);
    for (int n = 0; n < 1 << 20 && in_block(p); n++, p = get_next_b2n_pba(d.bcp, p, 0, 0)) {
        sim_nand_loc l{};
        if (!d.loc_of(remap_xlat(d.bcp, p), &l)) continue;
        const sim_nand_loc &b = pages.empty() ? l : pages.back();
        if (pages.empty() || b.die != l.die || b.block != l.block || b.page != l.page) pages.push_back(l);
    }
    return pages;
}

void hold(pf_rig::rig &d, xt_u8 how, xt_u8 stream)
{
    block_ctrl *bcp = d.bcp;
    BLOCK_MANAGER &bm = bcp->block_manager;
    qlm_blk_fifo &f = bm.blk_fifo;
    if (how == ERASE_QUEUE) {
        push_erase_sblock(bcp, ERASE_FIFO, kSb);
        return;
    }
    const xt_u16 s = blk_que_pop(&f, PENDING_IDX_FIFO);
    if (s >= RVN_ACT_BLK_SLOTS) std::abort();
    create_skip_maps(bcp, kSb, stream);
    qlm_active_blk &a = f.blk_list[s];
    memset(&a, 0, sizeof a);
    a.blk_id = kSb;
    a.stream = stream;
    a.status = how == ACTIVE_SLOT ? BS_ACTIVE_BLOCK : how == SEALED_SLOT ? BS_SEALED_BLOCK : BS_OPEN_BLOCK;
    a.seq_id = 3;
    a.total_sblk_sz = get_sblock_space(bcp, kSb, 1);
    a.append_PBA = get_first_pba(bcp, kSb);
    bm.blockTable[kSb].status = a.status;
    bm.blockTable[kSb].total_aval_len = (xt_u32)a.total_sblk_sz;
    if (how == OPEN_QUEUE) blk_que_append(&f, (xt_u16)(OPEN_HOT_BLK_FIFO + stream), s);
}

void run(const xt_u8 *data, size_t size)
{
    pf_rig::rig d;
    pf_rig::reader in{data, size};
    const xt_u8 how = in.u8() & 3;
    const xt_u8 stream = in.u8() % 3;
    hold(d, how, stream);
    const std::vector<sim_nand_loc> pages = program_order(d, kSb);
    std::vector<xt_u8> head(kHeadBytes, 0);
    for (size_t at = 0; at < pages.size() && in.n;) {
        const xt_u32 count = in.u8() + 1u;
        const xt_u8 kind = in.u8();
        std::fill(head.begin(), head.end(), 0);
        if (kind & 4) {
            size_t got = 0;
            const xt_u8 *h = in.take(kHeadBytes, &got);
            memcpy(head.data(), h, got);
        }
        for (xt_u32 k = 0; k < count && at < pages.size(); k++, at++)
            d.lay(pages[at], (pf_rig::rig::page_kind)(kind % 3), head.data(), head.size());
    }

    d.pfp.bt_page_load_state = BT_PF_SCAN;
    const bool ended = d.step_while([&] { return d.pfp.bt_page_load_state < BT_PF_ERASE_BACKUP_BLK && !d.asserted(); });
    pf_rig::check_end(d, ended, "open-block scan");
}

// Seeds: an open block of stream 0 written for 40 die pages, the last of
// them cut; the same block written to its last page, which is cut; an
// active block of stream 1 whose written pages start with a chunk header.
std::vector<std::vector<xt_u8>> seeds()
{
    std::vector<std::vector<xt_u8>> s;
    s.push_back({OPEN_QUEUE, 0, 38, 1, 0, 2});
    pf_rig::rig d;
    hold(d, OPEN_QUEUE, 0);
    size_t left = program_order(d, kSb).size() - 1;
    std::vector<xt_u8> full = {OPEN_QUEUE, 0};
    for (; left; left -= left < 256 ? left : 256) {
        full.push_back((xt_u8)((left < 256 ? left : 256) - 1));
        full.push_back(1);
    }
    full.insert(full.end(), {0, 2});
    s.push_back(full);
    std::vector<xt_u8> head = {ACTIVE_SLOT, 1, 99, 1 | 4};
    const xt_u64 w0 = 0x434D50 | (64ull << 22), w1 = 0x1234 | (1ull << 50);
    for (int i = 0; i < 8; i++) head.push_back((xt_u8)(w0 >> (8 * i)));
    for (int i = 0; i < 8; i++) head.push_back((xt_u8)(w1 >> (8 * i)));
    head.resize(4 + kHeadBytes, 0);
    head.insert(head.end(), {9, 2});
    s.push_back(head);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_write_seeds_if_asked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size);
    return 0;
}
