// Channel and die permutations of the superblocks.
#include "die_remap.h"

#include "address.h"
#include "bbd.h"
#include "block_diag.h"
#include "first_format.h"

#include <cstring>

namespace {

// Generator seeded by the superblock number: the maps depend only on the
// superblock and are stored with the superblock table anyway.
struct sblock_rng {
    xt_u64 state;
    explicit sblock_rng(xt_u32 seed) : state(seed) {}
    xt_u32 next()
    {
        xt_u64 z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return (xt_u32)((z ^ (z >> 31)) >> 33);
    }
};

} // namespace

void rand_map(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        BLOCK_PARAM *bp = &bcp->block_manager.blockTable[s];
        // The maps follow from the superblock's number alone: a reset of a
        // running drive that makes them again writes nothing under the
        // address paths, which read them without a lock.
        xt_u8 l2p[sizeof(bp->l2p_ch_map)], p2l[sizeof(bp->p2l_ch_map)];
        std::memset(l2p, 0xFF, sizeof(l2p));
        std::memset(p2l, 0xFF, sizeof(p2l));
        if (s <= 1) {
            for (xt_u8 c = 0; c < 16; c++)
                l2p[c] = p2l[c] = c;
        } else {
            sblock_rng rng(s);
            for (xt_u8 j = 0; j < 16;) {
                const xt_u32 c = rng.next() % 16;
                if (p2l[c] != 0xFF)
                    continue;
                p2l[c] = j;
                l2p[j] = (xt_u8)c;
                j++;
            }
        }
        if (std::memcmp(bp->l2p_ch_map, l2p, sizeof(l2p)) != 0)
            std::memcpy(bp->l2p_ch_map, l2p, sizeof(l2p));
        if (std::memcmp(bp->p2l_ch_map, p2l, sizeof(p2l)) != 0)
            std::memcpy(bp->p2l_ch_map, p2l, sizeof(p2l));
        if (cf->nand_type != 0)
            create_die_remap(bcp, (xt_u16)s);
    }
}

void create_die_remap(block_ctrl *bcp, xt_u16 sblock)
{
    const xt_u32 n = bcp->geo.number_of_die;
    if (n > 16) {
        BLK_ASSERT(bcp);
        return;
    }
    if (sblock >= bcp->geo.cf->num_blk)
        return;
    xt_u8 forward[16], inverse[16];
    std::memset(forward, 0xFF, sizeof(forward));
    std::memset(inverse, 0xFF, sizeof(inverse));
    if (sblock <= 1) {
        for (xt_u32 i = 0; i < n; i++)
            forward[i] = inverse[i] = (xt_u8)i;
    } else {
        sblock_rng rng(sblock);
        for (xt_u32 count = 0; count < n;) {
            const xt_u32 r = rng.next() % n;
            if (inverse[r] != 0xFF)
                continue;
            inverse[r] = (xt_u8)count;
            forward[count] = (xt_u8)r;
            count++;
        }
    }
    xt_u64 map = 0;
    for (xt_u32 i = 0; i < n; i++)
        map += (xt_u64)forward[i] << (4 * i);
    // A superblock's map follows from its number alone: a reset that makes
    // it again finds it there and writes nothing under the readers of the
    // running drive (the address paths read it without a lock).
    if (bcp->block_manager.blockTable[sblock].l2p_die_map != map)
        bcp->block_manager.blockTable[sblock].l2p_die_map = map;
}

void fblock_remap(block_ctrl *bcp, xt_u16 sblock)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    if (sblock >= cf->num_blk)
        return;
    PHYBLOCK *row = bcp->block_manager.fblock[sblock];
    PHYBLOCK copy[512];
    const xt_u32 n = g->num_blk_entrity < 512 ? g->num_blk_entrity : 512;
    const xt_u64 map = bcp->block_manager.blockTable[sblock].l2p_die_map;
    const xt_u32 k = cf->sw_off_ce - cf->sw_off_ch;
    // The row is rewritten under the lock of the bad-plane bytes, which the
    // bad-block report and the health scan read from other threads; a
    // grown-bad mark may land on a byte meanwhile without the lock, so each
    // byte is read whole and only its factory nibble replaced.
    unsigned long flags;
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
    for (xt_u32 i = 0; i < n; i++)
        copy[i].byte = __atomic_load_n(&row[i].byte, __ATOMIC_RELAXED);
    for (xt_u32 i = 0; i < n; i++) {
        const xt_u32 d = i >> k;
        const xt_u32 p = d < 16 ? (xt_u32)((map >> (4 * d)) & 0xF) : d;
        const xt_u32 source = (p << k) + (i & (g->num_ch_total - 1));
        if (source >= n)
            continue;
        fblock_store_bad(&row[i], copy[source].bad_bitmap);
    }
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
}

xt_u8 init_fast_cycle_remap_pool(block_ctrl *bcp)
{
    const xt_u32 z = blk_fast_cycle_mode(bcp);
    if (z == 0)
        return 1;
    bcp->fast_cycle_remap[0] = 0;
    bcp->fast_cycle_remap[1] = 1;
    if (z > 9) {
        BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s eor!! fast cycle zone[%d] is too large!!!", __func__, z);
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "FTL panic at function %s line %d\n", __func__, __LINE__);
        BLK_ASSERT(bcp);
        return 1;
    }
    for (xt_u32 s = 2; s < RVN_FAST_CYCLE_BLOCKS; s++)
        bcp->fast_cycle_remap[s] = (xt_32)(z + 9 * (s - 2) + 1);
    return 0;
}

xt_u8 is_fast_cycle_block(const block_ctrl *bcp, xt_u16 block)
{
    for (xt_u32 i = 0; i < 40; i++) {
        if ((xt_u32)bcp->fast_cycle_remap[i] == block)
            return 1;
    }
    return 0;
}

qlmError skip_detach_gbb(block_ctrl *bcp, xt_u32 sblock)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    if (sblock >= cf->num_blk) return ERROR_INVALID_PARAM;
    const xt_u8 planes = (xt_u8)((1u << cf->num_hw_pl) - 1);
    xt_u32 count = 0;
    qlmError r = NO_ERROR;
    for (xt_u32 i = 0; i < bcp->geo.num_blk_entrity; i++) {
        const xt_u8 b = bm->fblock[sblock][i].bad_bitmap;
        count += (xt_u32)__builtin_popcount(b & planes);
        const bool all_bad = (b & planes) == planes;
        const xt_u64 hw = get_remap(bcp, ((xt_u64)sblock << cf->sw_off_blk) + ((xt_u64)i << cf->sw_off_ch));
        r = update_rsvblk_list(bcp, addr_sblock(&bcp->geo, hw), addr_die_pos(&bcp->geo, hw), b, all_bad ? 2 : 0);
        if (r == ERROR_ASSERT) return ERROR_ASSERT;
    }
    // The count never goes below zero: a table whose total was reset keeps 0.
    bm->total_badpl = bm->total_badpl > count ? bm->total_badpl - count : 0;
    return r;
}
