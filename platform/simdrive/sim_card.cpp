// Catalog of simulated cards and the checks every descriptor must pass.
#include "sim_card.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Field layout of one catalog card, in bit positions. The software form puts
// the die position (channel, chip enable, LUN, remap-die bit) right above the
// planes so that a superblock's die positions are contiguous; the hardware
// form puts the page right above the planes, since everything below the
// hardware page field travels unchanged from the software address.
struct card_layout {
    const char *name;
    xt_u8 nand_type;
    const char *nand_name;
    xt_u32 num_blk, num_pg, num_slc_pg;
    xt_u8 num_ce, num_lun;
    // Units in a die page as software sees it, and in a page of superblock 0. Type 5 has 2 x 4 = 8
    // and 4 x 4 = 16, because a software die there is only half the planes; type 0 has 16 for
    // both.
    xt_u32 page_data_unit, blk0_page_data_unit;
    // software positions
    xt_u32 sw_ch, sw_ce, sw_lu, sw_remap, sw_pg, sw_blk, sw_hi, sw_pg_bits, sw_blk_bits;
    // hardware positions and widths
    xt_u32 hw_pg, hw_lu, hw_ce, hw_ch, hw_blk, hw_pg_bits, hw_blk_bits;
};

// Sixteen channels take four address bits, which is why the chip enable starts at sw_ch + 4 in
// every row.
constexpr xt_u32 kChannels = 16;
constexpr xt_u32 kPlanes = 4;
// Four units take address bits 0 and 1, so fill puts the plane field at bit 2 in both forms.
constexpr xt_u32 kUnitsPerPlane = 4;

// Indexed by sim_card_model, so the rows must keep the order of that enum. In the t0-small row the
// software address has the unit in bits 0-1, plane 2-3, channel 4-7, CE 8, LUN 9, page 10-15 and
// block 16-27. The hardware address moves the page down to 4-9, followed by LUN 10, CE 11, channel
// 12-15 and block 16-27.
const card_layout kCards[SIM_CARD_MODEL_COUNT] = {
    // T0 small: 16 ch x 2 CE x 2 LUN = 64 die positions, 64 blocks of 64 pages.
    {"t0-small", 0, "SIM-T0-64P", 64, 64, 32, 2, 2, 16, 16,
     4, 8, 9, 9, 10, 16, 28, 6, 12,
     4, 10, 11, 12, 16, 6, 12},
    // T0 bench: same die layout, 256 blocks of 256 pages.
    {"t0-bench", 0, "SIM-T0-256P", 256, 256, 128, 2, 2, 16, 16,
     4, 8, 9, 9, 10, 18, 30, 8, 12,
     4, 12, 13, 14, 18, 8, 12},
    // T5 small: 16 ch x 2 CE x 2 LUN = 64 physical dies, 128 software dies
    // (each pair of planes is a die of its own); 64 pages: 4 single pages,
    // then 20 programs of three pages. A superblock-0 page spans both halves.
    {"t5-small", 5, "SIM-T5-64P", 64, 64, 32, 2, 2, 8, 16,
     3, 7, 8, 9, 10, 16, 28, 6, 12,
     4, 10, 11, 12, 16, 6, 12},
    // T5 bench: 16 ch x 2 CE x 2 LUN, 2,112 pages a block.
    {"t5-bench", 5, "SIM-T5-2112P", 64, 2112, 704, 2, 2, 8, 16,
     3, 7, 8, 9, 10, 22, 34, 12, 12,
     4, 16, 17, 18, 22, 12, 10},
};

// 6 bits give 0x3F. The case of 64 is separate because shifting a 64-bit value by 64 is undefined.
xt_u64 mask_of_bits(xt_u32 bits) { return bits >= 64 ? ~0ULL : ((1ULL << bits) - 1); }

// Smallest b with 2^b >= count: 4 gives 2, 3 also gives 2, and 1 gives 0, so a field with a single
// value takes no address bit.
xt_u32 bits_for(xt_u64 count) {
    xt_u32 b = 0;
    while (b < 64 && (1ULL << b) < count) ++b;
    return b;
}

// Zero needs its own test, since v & (v - 1) is 0 for it too.
bool is_pow2(xt_u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// Position of the highest set bit plus one: 0x3F gives 6 and 0 gives 0. Zero bits inside a mask do
// not shorten it.
xt_u32 width(xt_u64 mask) {
    xt_u32 b = 0;
    while (b < 64 && (mask >> b)) ++b;
    return b;
}

// Expands a catalog row into a full descriptor. Fields not assigned here stay 0 from the memset.
// Offsets come from the row while most masks follow from counts, so a change to a count may need
// new offsets in the row; sim_card_validate checks that the two agree.
void fill(const card_layout &c, qlm_board_nand_type *d) {
    std::memset(d, 0, sizeof(*d));
    const bool t5 = c.nand_type == 5;
    d->num_blk = c.num_blk;
    d->num_slc_pg = c.num_slc_pg;
    d->num_pg = c.num_pg;
    // On type 5 each physical die counts as two software dies of two planes, so this doubles while
    // num_sw_pl halves and the four hardware planes stay covered.
    d->num_2pl_die = t5 ? 2 : 1;
    d->num_lun = c.num_lun;
    d->num_ce = c.num_ce;
    d->num_ch = kChannels;
    d->num_hw_pt = 1;
    d->num_hw_pl = kPlanes;
    d->num_of = kUnitsPerPlane;
    d->num_sw_gr = 1;
    d->num_sw_ch = kChannels;
    d->num_sw_pl = t5 ? kPlanes / 2 : kPlanes;

    d->sw_off_hi = c.sw_hi;
    d->sw_off_blk = c.sw_blk;
    d->sw_off_pg = c.sw_pg;
    d->sw_off_lu = c.sw_lu;
    // On type 0 this is the bit just below the page, already used by the LUN; its mask of 0 keeps
    // it from selecting anything.
    d->sw_off_remap_die = c.sw_remap;
    d->sw_off_ce = c.sw_ce;
    // Group and channel share one offset; with a single group the group mask is 0 and adds no
    // bits.
    d->sw_off_gr = c.sw_ch;
    d->sw_off_ch = c.sw_ch;
    d->sw_off_pl = 2;

    // The same bit that sim_hw_encode sets, and sim_hw_decode tests, for block numbers above the
    // block field.
    d->hw_off_blkh = 32;
    d->hw_off_blk = c.hw_blk;
    d->hw_off_pg = c.hw_pg;
    d->hw_off_lu = c.hw_lu;
    d->hw_off_ce = c.hw_ce;
    d->hw_off_ch = c.hw_ch;
    // No pt field (width 0). On type 5 the host sets the bit just below it for
    // its second look at the backup pages; bit 33 lies outside every field, so
    // that read reaches the same page.
    d->hw_off_pt = t5 ? 34 : c.hw_blk + c.hw_blk_bits;
    d->hw_off_pl = 2;

    d->sw_mask_blk = mask_of_bits(c.sw_blk_bits);
    d->sw_mask_pg = mask_of_bits(c.sw_pg_bits);
    d->sw_mask_remap_die = t5 ? 1 : 0;
    d->sw_mask_lu = c.num_lun - 1;
    d->sw_mask_ce = c.num_ce - 1;
    d->sw_mask_gr = 0;
    d->sw_mask_ch = kChannels - 1;
    d->sw_mask_pl = (t5 ? kPlanes / 2 : kPlanes) - 1;
    d->sw_mask_plrmap = 0;
    d->sw_mask_pt = 0;

    d->hw_mask_blk = mask_of_bits(c.hw_blk_bits);
    d->hw_mask_pg = mask_of_bits(c.hw_pg_bits);
    d->hw_mask_lu = c.num_lun - 1;
    d->hw_mask_ce = c.num_ce - 1;
    d->hw_mask_ch = kChannels - 1;
    // The page mask shifted into place: 0x3F << 4 = 0x3F0 on t0-small.
    d->hw_mask_lp = mask_of_bits(c.hw_pg_bits) << c.hw_pg;
    d->hw_mask_pt = 0;
    d->hw_mask_pl = kPlanes - 1;
    d->hw_mask_of = kUnitsPerPlane - 1;

    d->nand_type = c.nand_type;
    std::snprintf(reinterpret_cast<char *>(d->nand_name), sizeof(d->nand_name), "%s", c.nand_name);
    d->board_type = 0;
    d->board_rev = 1;
    // A nominal class from the list sim_card_validate accepts, not computed from the blocks and
    // pages above.
    d->card_capacity = 1600;
    d->die_remap = 0;
    d->page_data_unit = c.page_data_unit;
    d->blk0_page_data_unit = c.blk0_page_data_unit;
    d->free_block_fifo_size = 4;
    d->b17_logic_page_num = 0;
    d->image_rev = 1;
}

// Carries the caller's text buffer through the checks. fail writes the reason, cut to the buffer's
// length, and returns the error code, so that a check can return it directly. With a null or
// zero-length buffer the text is dropped and only the code remains.
struct why_buf {
    char *buf;
    size_t len;
    // The format attribute counts the implicit this as argument 1, so fmt is 2 and the values
    // start at 3.
    qlmError fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (buf && len) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(buf, len, fmt, ap);
            va_end(ap);
        }
        return ERROR_INVALID_PARAM;
    }
};

// A hardware field as [off, off + width(mask)).
struct hw_field {
    const char *name;
    xt_u64 off;
    xt_u64 mask;
};

}  // namespace

// The cast to unsigned turns a negative model into a large number, so one comparison covers both
// ends of the table. On failure out is left as it was.
qlmError sim_card_descriptor(sim_card_model model, qlm_board_nand_type *out) {
    if (!out || static_cast<unsigned>(model) >= SIM_CARD_MODEL_COUNT) return ERROR_INVALID_PARAM;
    fill(kCards[model], out);
    return NO_ERROR;
}

const char *sim_card_model_name(sim_card_model model) {
    if (static_cast<unsigned>(model) >= SIM_CARD_MODEL_COUNT) return nullptr;
    return kCards[model].name;
}

// The match is exact, including case, and out is written only when a name matches.
qlmError sim_card_model_by_name(const char *name, sim_card_model *out) {
    if (!name || !out) return ERROR_INVALID_PARAM;
    for (unsigned i = 0; i < SIM_CARD_MODEL_COUNT; ++i) {
        if (std::strcmp(kCards[i].name, name) == 0) {
            *out = static_cast<sim_card_model>(i);
            return NO_ERROR;
        }
    }
    return ERROR_INVALID_PARAM;
}

// Stops at the first broken rule and describes only that one; on success the buffer is not
// touched. The order matters: counts are known to be nonzero, and offsets to be at most 40, before
// later checks use them in masks and shifts.
qlmError sim_card_validate(const qlm_board_nand_type *d, char *why, size_t why_len) {
    why_buf w{why, why_len};
    if (!d) return w.fail("no descriptor");
    const xt_u8 t = d->nand_type;
    if (t != 0 && t != 1 && t != 2 && t != 3 && t != 5) return w.fail("nand_type %u unsupported", t);
    const bool t5 = t == 5;

    // The device layer sizes its checkpoint image from the capacity class.
    static const xt_u32 kCapacities[] = {1600, 1920, 2000, 3200, 3840, 4000, 6400, 7680, 8000, 12800, 15400};
    bool known_capacity = false;
    for (xt_u32 c : kCapacities) known_capacity |= d->card_capacity == c;
    if (!known_capacity) return w.fail("card_capacity %u GB is not a capacity the card comes in", d->card_capacity);

    // Counts.
    if (!d->num_blk || !d->num_pg || !d->num_slc_pg || !d->num_lun || !d->num_ce || !d->num_ch ||
        !d->num_hw_pl || !d->num_of || !d->num_sw_gr || !d->num_sw_ch || !d->num_sw_pl || !d->num_hw_pt)
        return w.fail("a count field is 0");
    if (d->num_blk < 3 || d->num_blk > 1502)
        return w.fail("num_blk %u outside 3..1502 (sealed-block table)", d->num_blk);
    if (d->num_slc_pg > d->num_pg) return w.fail("num_slc_pg %u above num_pg %u", d->num_slc_pg, d->num_pg);
    if (d->num_2pl_die != (t5 ? 2 : 1)) return w.fail("num_2pl_die %u wrong for nand_type %u", d->num_2pl_die, t);
    if (d->num_of != (t == 1 ? 12 : 4)) return w.fail("num_of %u wrong for nand_type %u", d->num_of, t);
    if (d->num_hw_pl > SIM_MAX_PLANES) return w.fail("num_hw_pl %u above %u", d->num_hw_pl, SIM_MAX_PLANES);
    if (d->num_sw_gr * d->num_sw_ch != 16) return w.fail("num_sw_gr x num_sw_ch must be 16");
    if (d->num_sw_gr != 1) return w.fail("num_sw_gr must be 1 (group and channel share sw_off_ch)");
    if (d->num_ch != 16) return w.fail("num_ch %u: the channel maps have 16 entries", d->num_ch);
    if (d->num_ce < 2) return w.fail("num_ce %u: parity dies need at least 2 chip enables", d->num_ce);
    if (!is_pow2(d->num_ce) || !is_pow2(d->num_lun)) return w.fail("num_ce and num_lun must be powers of two");
    // Counts chip enables times LUNs on one channel; the catalog cards have 2 x 2 = 4.
    if (d->num_ce * d->num_lun > 16) return w.fail("more than 16 dies a channel");
    if (d->num_sw_pl != (t5 ? d->num_hw_pl / 2 : d->num_hw_pl))
        return w.fail("num_sw_pl %u wrong for %u planes", d->num_sw_pl, d->num_hw_pl);
    if (d->num_sw_pl * d->num_of > 16) return w.fail("more than 16 units a die page");
    const xt_u32 phys = d->num_sw_gr * d->num_sw_ch * d->num_ce * d->num_lun;
    // 1 x 16 x 2 x 2 gives 64 physical dies on the catalog cards, hence 64 entries on type 0 and
    // 128 on type 5.
    const xt_u32 ent = phys * d->num_2pl_die;
    if (ent % 32) return w.fail("num_blk_entrity %u not a multiple of 32", ent);
    if (ent > 256) return w.fail("num_blk_entrity %u above 256", ent);
    if (!d->free_block_fifo_size || d->free_block_fifo_size > 20)
        return w.fail("free_block_fifo_size %u outside 1..20", d->free_block_fifo_size);
    // With 4 units a plane this comes to 16 for four software planes and 8 for the two of type 5.
    if (!is_pow2(d->page_data_unit) || d->page_data_unit != d->num_sw_pl * d->num_of)
        return w.fail("page_data_unit %u must be num_sw_pl x num_of, a power of two", d->page_data_unit);
    if (!d->blk0_page_data_unit || d->blk0_page_data_unit % 8)
        return w.fail("blk0_page_data_unit %u not a multiple of 8", d->blk0_page_data_unit);
    if ((t == 0 || t == 1) && d->blk0_page_data_unit != d->page_data_unit)
        return w.fail("blk0_page_data_unit must equal page_data_unit on types 0 and 1");
    // A type-5 system page is one program of each plane half of its physical
    // die, both fed from the page's one data write.
    if (t5 && d->blk0_page_data_unit != d->num_hw_pl * d->num_of)
        return w.fail("blk0_page_data_unit must be num_hw_pl x num_of on type 5");

    // Every field lies inside a 40-bit address (the shifts below rely on it).
    for (xt_u64 off : {d->sw_off_pl, d->sw_off_ch, d->sw_off_gr, d->sw_off_ce, d->sw_off_lu, d->sw_off_remap_die,
                       d->sw_off_pg, d->sw_off_blk, d->sw_off_hi, d->hw_off_pl, d->hw_off_pg, d->hw_off_lu,
                       d->hw_off_ce, d->hw_off_ch, d->hw_off_blk, d->hw_off_blkh, d->hw_off_pt})
        if (off > 40) return w.fail("a field offset lies beyond bit 40");

    // Software form.
    if ((1ULL << d->hw_off_pl) != d->num_of || d->hw_mask_of != d->num_of - 1ULL)
        return w.fail("unit bits: num_of must be 1 << hw_off_pl and hw_mask_of its mask");
    if (d->sw_off_pl != d->hw_off_pl) return w.fail("sw_off_pl must equal hw_off_pl");
    if (d->sw_mask_pl != d->num_sw_pl - 1ULL || !is_pow2(d->num_sw_pl)) return w.fail("sw_mask_pl wrong");
    // Type 0 has four software planes, so the channel starts at 2 + 2 = 4; type 5 has two, so it
    // starts at 2 + 1 = 3.
    if (d->sw_off_ch != d->hw_off_pl + bits_for(d->num_sw_pl))
        return w.fail("sw_off_ch %llu must sit right above the planes", (unsigned long long)d->sw_off_ch);
    if (d->sw_off_gr != d->sw_off_ch) return w.fail("sw_off_gr must equal sw_off_ch");
    if (d->sw_off_ce != d->sw_off_ch + 4) return w.fail("sw_off_ce must be sw_off_ch + 4 (5-bit die in group)");
    if (d->sw_mask_ce != d->num_ce - 1ULL) return w.fail("sw_mask_ce wrong");
    if (d->sw_off_lu != d->sw_off_ce + bits_for(d->num_ce)) return w.fail("LUN must sit directly above the CE");
    if (d->sw_mask_lu != d->num_lun - 1ULL) return w.fail("sw_mask_lu wrong");
    // First free bit above the LUN. With two LUNs that is 9 + 1 = 10 on type 0, where the page
    // starts, and 8 + 1 = 9 on type 5, where the remap-die bit comes first and the page follows at
    // 10.
    const xt_u64 above_lu = d->sw_off_lu + bits_for(d->num_lun);
    if (t5) {
        if (d->sw_off_remap_die != above_lu || d->sw_mask_remap_die != 1)
            return w.fail("remap-die bit must sit above the LUN with mask 1");
        if (d->sw_off_pg != d->sw_off_remap_die + 1) return w.fail("sw_off_pg must be sw_off_remap_die + 1");
        // The block FTL keeps its master table at die positions 0x100 and
        // 0x180 of superblock 0 (and their mirrors one channel on): those
        // addresses must name the first half of a die, not its second.
        const xt_u64 highest = 0x180ULL + (1ULL << d->sw_off_ch);
        // With the channel at bit 3 the highest position is 0x180 + 8 = 0x188, which lies below
        // bit 9, so the catalog's type 5 cards pass; a remap-die bit at 8 would be refused.
        if (highest >> d->sw_off_remap_die)
            return w.fail("type 5: the remap-die bit %llu falls inside the master-table areas 0x100 and 0x180",
                          (unsigned long long)d->sw_off_remap_die);
    } else {
        if (d->sw_off_pg != above_lu) return w.fail("page field must sit above the LUN");
        if (d->sw_off_remap_die != d->sw_off_pg - 1) return w.fail("sw_off_remap_die must be sw_off_pg - 1");
    }
    // A mask of n one bits holds 2^n pages: 2,112 pages need 12 bits, as 11 reach only 2,048.
    if (d->sw_mask_pg + 1 < d->num_pg) return w.fail("sw_mask_pg too small for num_pg");
    // Using the mask's width ties the two fields together without a gap: 10 + 6 = 16 for 64 pages,
    // 10 + 12 = 22 for 2,112.
    if (d->sw_off_blk != d->sw_off_pg + width(d->sw_mask_pg)) return w.fail("superblock field must follow the page");
    if (d->sw_mask_blk + 1 < d->num_blk) return w.fail("sw_mask_blk too small for num_blk");
    if (d->sw_off_hi != d->sw_off_blk + width(d->sw_mask_blk)) return w.fail("sw_off_hi must end the superblock field");
    if (d->sw_off_hi > 36) return w.fail("software PBA wider than 36 bits");
    if (d->sw_off_pg > 31) return w.fail("fields below the superblock must fit 32 bits");

    // Hardware form: page right above the planes, no overlaps, 40 bits.
    const xt_u32 pl_bits = width(d->hw_mask_pl);
    if (d->hw_mask_pl + 1 < d->num_hw_pl) return w.fail("hw_mask_pl too small for num_hw_pl");
    // The remap-die bit becomes the top bit of the hardware plane: one software plane bit (mask 1)
    // must give two hardware bits (mask 3), so that planes 0-1 and 2-3 are the two halves.
    if (t5 && d->hw_mask_pl != 2 * d->sw_mask_pl + 1) return w.fail("type 5: hardware plane field needs the remap-die bit");
    if (d->hw_off_pg != d->hw_off_pl + pl_bits) return w.fail("hw_off_pg must sit right above the planes");
    if (d->hw_mask_pg + 1 < d->num_pg) return w.fail("hw_mask_pg too small for num_pg");
    if (d->hw_mask_lp != (d->hw_mask_pg << d->hw_off_pg)) return w.fail("hw_mask_lp must be the page bits in place");
    if (d->hw_mask_ch + 1 < d->num_ch || d->hw_mask_ce + 1 < d->num_ce || d->hw_mask_lu + 1 < d->num_lun)
        return w.fail("hardware channel, CE or LUN mask too small");
    if (d->hw_mask_blk + 1 < d->num_blk) return w.fail("hw_mask_blk too small for num_blk");
    // Every field of the hardware form belongs in this list, because the loop below can find
    // overlaps only among the fields it names.
    const hw_field f[] = {
        {"unit", 0, d->hw_mask_of},          {"plane", d->hw_off_pl, d->hw_mask_pl},
        {"page", d->hw_off_pg, d->hw_mask_pg}, {"lun", d->hw_off_lu, d->hw_mask_lu},
        {"ce", d->hw_off_ce, d->hw_mask_ce},   {"ch", d->hw_off_ch, d->hw_mask_ch},
        {"block", d->hw_off_blk, d->hw_mask_blk}, {"pt", d->hw_off_pt, d->hw_mask_pt},
    };
    xt_u64 used = 0;
    for (const hw_field &x : f) {
        // A field whose mask is 0 has no width and cannot overlap, but its offset must still be no
        // more than 40.
        if (x.off + width(x.mask) > 40) return w.fail("hardware %s field beyond bit 39", x.name);
        const xt_u64 bits = x.mask << x.off;
        // used gathers the bits of the fields seen so far, so a shared bit shows up whatever order
        // the fields come in. Gaps between fields are allowed.
        if (used & bits) return w.fail("hardware %s field overlaps another", x.name);
        used |= bits;
    }
    // The limit may be met exactly: on t5-bench the field starts at 22 and is 10 bits wide, so it
    // ends at bit 31.
    if (d->hw_off_blk + width(d->hw_mask_blk) > 32) return w.fail("hardware block field must lie below the block-high bit 32");
    return NO_ERROR;
}

// Validates first, so a geometry is produced only from a descriptor that passes, and out stays
// untouched otherwise. A null descriptor is caught by that same check.
qlmError sim_card_geometry(const qlm_board_nand_type *d, sim_geometry *out) {
    if (!out) return ERROR_INVALID_PARAM;
    qlmError e = sim_card_validate(d, nullptr, 0);
    if (e != NO_ERROR) return e;
    out->num_ch = d->num_ch;
    out->num_ce = d->num_ce;
    out->num_lun = d->num_lun;
    // Physical dies: 16 x 2 x 2 = 64 on type 5 as well, where the two plane halves are not counted
    // apart.
    out->num_dies = d->num_ch * d->num_ce * d->num_lun;
    out->num_planes = d->num_hw_pl;
    out->units_per_plane = d->num_of;
    out->num_blk = d->num_blk;
    out->num_pg = d->num_pg;
    out->num_slc_pg = d->num_slc_pg;
    out->plane_page_bytes = d->num_of * SIM_UNIT_BYTES;
    out->nand_type = d->nand_type;
    return NO_ERROR;
}

// Splits a hardware address into its fields, then checks them against the card's counts. On
// t0-small 0x153A7 gives unit 3, plane 1, page 58, LUN 0, CE 0, channel 5 and block 1. After an
// error from the later checks out still holds the decoded fields; only a null argument leaves it
// unwritten.
qlmError sim_hw_decode(const qlm_board_nand_type *d, xt_u64 hw, sim_hw_addr *out) {
    if (!d || !out) return ERROR_INVALID_PARAM;
    out->unit = static_cast<xt_u32>(hw & d->hw_mask_of);
    out->plane = static_cast<xt_u32>((hw >> d->hw_off_pl) & d->hw_mask_pl);
    out->page = static_cast<xt_u32>((hw >> d->hw_off_pg) & d->hw_mask_pg);
    out->lun = static_cast<xt_u32>((hw >> d->hw_off_lu) & d->hw_mask_lu);
    out->ce = static_cast<xt_u32>((hw >> d->hw_off_ce) & d->hw_mask_ce);
    out->ch = static_cast<xt_u32>((hw >> d->hw_off_ch) & d->hw_mask_ch);
    xt_u32 blk = static_cast<xt_u32>((hw >> d->hw_off_blk) & d->hw_mask_blk);
    // Block numbers above the field carry bit 32 and the masked remainder.
    if (hw & 0x100000000ULL) blk += static_cast<xt_u32>(d->hw_mask_blk + 1);
    out->block = blk;
    // Bits 40 and up make the address invalid, whereas stray bits between the fields below that
    // are ignored.
    if (hw >> 40) return ERROR_INVALID_PARAM;
    // A mask can hold more than the card has: the 12-bit page field of t5-bench reaches 4,095, yet
    // pages stop at 2,111.
    if (out->plane >= d->num_hw_pl || out->page >= d->num_pg || out->lun >= d->num_lun ||
        out->ce >= d->num_ce || out->ch >= d->num_ch || out->block >= d->num_blk)
        return ERROR_INVALID_PARAM;
    return NO_ERROR;
}

// The reverse of sim_hw_decode, without its checks: both pointers must be valid, and apart from
// the block a value too large for its field is cut to the field's bits, so page 64 on t0-small
// would come out as page 0. Callers must pass values within the card's counts.
xt_u64 sim_hw_encode(const qlm_board_nand_type *d, const sim_hw_addr *a) {
    xt_u64 blk = a->block;
    xt_u64 hi = 0;
    // The block number is split: the field keeps the low bits and bit 32 records that one field's
    // worth was taken off.
    if (blk > d->hw_mask_blk) {
        blk &= d->hw_mask_blk;
        hi = 0x100000000ULL;
    }
    return (a->unit & d->hw_mask_of) | ((a->plane & d->hw_mask_pl) << d->hw_off_pl) |
           ((a->page & d->hw_mask_pg) << d->hw_off_pg) | ((a->lun & d->hw_mask_lu) << d->hw_off_lu) |
           ((a->ce & d->hw_mask_ce) << d->hw_off_ce) | ((a->ch & d->hw_mask_ch) << d->hw_off_ch) |
           (blk << d->hw_off_blk) | hi;
}

// Numbers the dies without gaps, the channel running fastest, then CE, then LUN. With 16 channels
// and 2 CEs, channel 5, CE 1, LUN 1 is (1 x 2 + 1) x 16 + 5 = 53. Arguments are not range-checked,
// and one that is too large gives the index of another die or one past the end.
xt_u32 sim_die_index(const sim_geometry *g, xt_u32 ch, xt_u32 ce, xt_u32 lun) {
    return (lun * g->num_ce + ce) * g->num_ch + ch;
}
