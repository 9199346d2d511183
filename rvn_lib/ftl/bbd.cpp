// NOR bad-block tables: CRC and vote of the three copies of each part of the
// factory area, and the decoding of its entries into the bad-plane bytes.
#include "bbd.h"

#include <zlib.h>

#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

// zlib applies the initial and final inversion inside each call, so a result can be passed back in
// as the next start value: hashing "a" and then "b" gives the CRC of "ab". crc_of_word and
// crc_list rely on this to hash a list one word at a time.
xt_u32 crc_32bit_continue(xt_u32 crc, const void *message, xt_u32 len)
{
    // zlib answers its start value 0 for a null buffer, so without this return an empty message
    // given as null would wipe the running CRC.
    if (!len) return crc;
    return (xt_u32)crc32(crc, static_cast<const Bytef *>(message), (uInt)len);
}

xt_u32 crc_32bit(const void *message, xt_u32 len) { return crc_32bit_continue(0, message, len); }

// Reflected 8-bit CRC with constant 0x20, start 0xFF and final inversion. A single byte 0xFF
// cancels the start value and gives 0xFF; a single byte 0x00 leaves 0x0F after the eight steps and
// gives 0xF0. len is 8 bits wide, so one call covers at most 255 bytes.
xt_u8 crc32b(const void *message, xt_u8 len)
{
    if (!len) return 0;
    const xt_u8 *p = static_cast<const xt_u8 *>(message);
    xt_u8 c = 0xFF;
    for (xt_u8 i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c & 1) ? (xt_u8)((c >> 1) ^ 0x20) : (xt_u8)(c >> 1);
    }
    return (xt_u8)~c;
}

// Entry 0x00A12305 splits into channel 5, chip enable 3, plane 2, LUN 1 and superblock 10; with
// masks wide enough for these values, bit 2 (0x04) of fblock[10][die] is set. The bit is ORed in,
// so loading an entry twice changes nothing.
void add_bbd(block_ctrl *bcp, xt_u32 block)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u8 dev = bcp->ccp ? bcp->ccp->rvn_devID : RVN_NO_DRIVE;
    const xt_u32 ch = block & 0xFF, ce = (block >> 8) & 0xF, pl = (block >> 12) & 0xF, lun = (block >> 16) & 0xF;
    const xt_u32 blk_in = block >> 20;
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: input ch %d, ce %d, pl %d, lun %d, blk %d\n", __func__, ch, ce, pl, lun, blk_in);
    const xt_u32 blk = (xt_u32)(blk_in & cf->sw_mask_blk);
    const xt_u32 plane = (xt_u32)(pl & cf->hw_mask_pl);
    // This mask acts as a modulo only while num_ch_total is a power of two.
    const xt_u32 ch_part = ch & (bcp->geo.num_ch_total - 1);
    // The die index is formed as in a software address: chip enable and LUN go to their software
    // bit positions, and the shift by sw_off_gr then drops the bits below the die field. The
    // channel is added after the shift, as the lowest part of the index.
    const xt_u64 die_bits = ((xt_u64)(ce & cf->hw_mask_ce) << cf->sw_off_ce) + ((xt_u64)(lun & cf->hw_mask_lu) << cf->sw_off_lu);
    const xt_u32 die = ch_part + (xt_u32)(die_bits >> cf->sw_off_gr);
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: add blk %d, plane %d, channel entity %d to bad block info\n", __func__, blk, plane,
            ch_part);
    // blk and die index fblock directly, so this check keeps an odd NOR entry from writing outside
    // the array. The plane limit comes from the four factory bits of the byte.
    if (blk >= cf->num_blk || die >= bcp->geo.num_blk_entrity || plane >= 4) return;
    fblock_set_bad(&bcp->block_manager.fblock[blk][die], (xt_u8)(1u << plane));
}

void add_super_bbd(block_ctrl *bcp, xt_u32 block)
{
    if (block >= bcp->geo.cf->num_blk) return;
    // One bit per plane, up to the four the factory nibble holds: 2 planes give 0x3, 4 or more
    // give 0xF.
    const xt_u8 planes = (xt_u8)((1u << (bcp->geo.cf->num_hw_pl < 4 ? bcp->geo.cf->num_hw_pl : 4)) - 1);
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) fblock_set_bad(&bcp->block_manager.fblock[block][d], planes);
}

namespace {

// One bracket of read-only NOR access. Every read after a failure answers an
// erased word and leaves `failed` set, so a caller checks it once at the end.
struct nor_session {
    handle h;
    bool open = false;
    bool failed = false;

    // When the open fails, no read reaches the flash, since word() tests `failed` first. Sessions
    // must not overlap: the functions below end theirs before they call one that opens its own.
    explicit nor_session(block_ctrl *bcp) : h(bcp->ccp->dev_handle)
    {
        if (qlm_spi_init_read_only(h) != 0)
            failed = true;
        else
            open = true;
    }
    ~nor_session()
    {
        if (open) qlm_spi_exit(h);
    }
    nor_session(const nor_session &) = delete;
    nor_session &operator=(const nor_session &) = delete;

    xt_u32 word(xt_u32 addr)
    {
        // The erased word ends the loading loops without a test of their own. crc_list takes
        // erased words as data and therefore tests `failed` itself.
        if (failed) return NOR_ERASED_WORD;
        xt_u8 b[4];
        if (qlm_nor_flash_read(h, addr, 4, b) != 0) {
            failed = true;
            return NOR_ERASED_WORD;
        }
        return (xt_u32)b[0] | ((xt_u32)b[1] << 8) | ((xt_u32)b[2] << 16) | ((xt_u32)b[3] << 24);
    }
};

xt_u8 dev_of(const block_ctrl *bcp) { return bcp->ccp->rvn_devID; }

// Turns the word back into its byte order in the flash, so that the CRC covers the stored bytes
// whatever the byte order of the host.
xt_u32 crc_of_word(xt_u32 crc, xt_u32 w)
{
    const xt_u8 b[4] = {(xt_u8)w, (xt_u8)(w >> 8), (xt_u8)(w >> 16), (xt_u8)(w >> 24)};
    return crc_32bit_continue(crc, b, 4);
}

// CRC of the words of a list up to its end marker or `max` words; erased
// words are data here.
xt_u32 crc_list(nor_session &nor, xt_u32 crc, xt_u32 addr, xt_u32 max)
{
    // The end marker is not hashed, and a list without one stops at `max`. After a failed read the
    // value means nothing, so callers test `failed` before they compare it.
    for (xt_u32 i = 0; i < max && !nor.failed; i++) {
        const xt_u32 w = nor.word(addr + 4 * i);
        if (w == NOR_BBD_END_MARKER) break;
        crc = crc_of_word(crc, w);
    }
    return crc;
}

// A stored CRC word that cannot belong to a written copy.
bool crc_word_invalid(xt_u32 w) { return w == NOR_ERASED_WORD || (w & 0xFF) == 0x23; }

// Value two of three copies share: copy 1 when copies 1 and 2 agree, else
// copy 3; false when all three differ.
bool vote3(const xt_u32 v[3], xt_u32 *out)
{
    // {5, 5, 9} gives 5 here, while {5, 9, 5} and {9, 5, 5} give 5 through copy 3. When all three
    // differ, *out is not written and may be used only after a true result.
    if (v[0] == v[1]) {
        *out = v[0];
        return true;
    }
    if (v[0] == v[2] || v[1] == v[2]) {
        *out = v[2];
        return true;
    }
    return false;
}

// Messages of one voted list of bad-plane entries.
struct plane_vote_msgs {
    const char *end;
    const char *differ;
    const char *copy1;
    const char *copy2;
    const char *add;
};

const plane_vote_msgs kGrownVote = {
    "%s: found invalid bad block number block %d block1 %d block2 %d\n",
    "%s: data not right addr %08xh, value %08xh\n",
    "%s: copy1: addr %08xh, value %08xh\n",
    "%s: copy2: addr %08xh, value %08xh\n",
    "%s: add grown bad block %08xh\n",
};
const plane_vote_msgs kExtVote = {
    "%s: found invalid extended bad block number block %d block1 %d block2 %d\n",
    " %s: extended data not right addr %08xh, value %08xh\n",
    " %s: copy1: addr %08xh, value %08xh\n",
    " %s: copy2: addr %08xh, value %08xh\n",
    "%s: add extended grown bad block %08xh\n",
};

// Votes a list of bad-plane entries whose copies start at addr[0..2].
void vote_plane_list(block_ctrl *bcp, nor_session &nor, const xt_u32 addr[3], xt_u32 max, const plane_vote_msgs &m)
{
    // Walks the three copies in step and hands add_bbd the entries that two copies agree on. It
    // stops where one copy ends, where all three differ or where a read fails; planes added before
    // that stay marked. A read failure is not reported here: the caller looks at nor.failed.
    const xt_u8 dev = dev_of(bcp);
    for (xt_u32 p = 0; p < max; p++) {
        xt_u32 v[3];
        for (int k = 0; k < 3; k++) v[k] = nor.word(addr[k] + 4 * p);
        if (nor.failed) return;
        bool end = false;
        for (int k = 0; k < 3; k++) end |= v[k] == NOR_BBD_END_MARKER || v[k] == NOR_ERASED_WORD;
        if (end) {
            rvn_log(dev, RVN_BLK, PL_LOG, m.end, "nor_bbd_load", v[0], v[1], v[2]);
            return;
        }
        xt_u32 val;
        if (!vote3(v, &val)) {
            rvn_log(dev, RVN_BLK, PL_ACT, m.differ, "nor_bbd_load", addr[0] + 4 * p, v[0]);
            rvn_log(dev, RVN_BLK, PL_ACT, m.copy1, "nor_bbd_load", addr[1] + 4 * p, v[1]);
            rvn_log(dev, RVN_BLK, PL_ACT, m.copy2, "nor_bbd_load", addr[2] + 4 * p, v[2]);
            return;
        }
        rvn_log(dev, RVN_BLK, PL_ACT, m.add, "nor_bbd_load", val);
        add_bbd(bcp, val);
    }
}

// Word-wise vote of the three meta-page copies.
qlmError vote_meta(block_ctrl *bcp, xt_u32 base)
{
    const xt_u8 dev = dev_of(bcp);
    nor_session nor(bcp);
    const xt_u32 num_blk = bcp->geo.cf->num_blk;
    for (xt_u32 p = 0; p < NOR_META_SUPER_BBD_MAX; p++) {
        xt_u32 v[3], a[3];
        for (int k = 0; k < 3; k++) {
            // For copy 2 (k = 1) and entry p = 3 this is base + 0x1000 + 0x080 + 12 = base +
            // 0x108C. The 63 words end at 0x17C, below the grown list at 0x180.
            a[k] = base + k * NOR_META_COPY_STRIDE + NOR_META_SUPER_BBD_OFF + 4 * p;
            v[k] = nor.word(a[k]);
        }
        if (nor.failed) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        bool end = false;
        for (int k = 0; k < 3; k++) end |= v[k] == NOR_BBD_END_MARKER || v[k] == NOR_ERASED_WORD || v[k] >= num_blk;
        // Only the superblock list ends here. The grown list is separate and is still voted below,
        // so this must not become a return.
        if (end) break;
        xt_u32 val;
        if (!vote3(v, &val)) {
            rvn_log(dev, RVN_BLK, PL_ACT, " data not right addr %08xh, value %08xh\n", a[0], v[0]);
            rvn_log(dev, RVN_BLK, PL_ACT, " copy1: addr %08xh, value %08xh\n", a[1], v[1]);
            rvn_log(dev, RVN_BLK, PL_ACT, " copy2: addr %08xh, value %08xh\n", a[2], v[2]);
            break;
        }
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: add bad superblock %08xh\n", "nor_bbd_load", val);
        add_super_bbd(bcp, val);
    }
    const xt_u32 grown[3] = {base + NOR_META_BBD_OFF, base + NOR_META_COPY_STRIDE + NOR_META_BBD_OFF,
                             base + 2 * NOR_META_COPY_STRIDE + NOR_META_BBD_OFF};
    vote_plane_list(bcp, nor, grown, NOR_META_BBD_MAX, kGrownVote);
    return nor.failed ? ERROR_DRIVER_RESOURCE_NOT_AVAILABLE : NO_ERROR;
}

// Loads the list of bad-plane entries at addr (up to max, ending at the end
// marker or an erased word).
void load_plane_list(block_ctrl *bcp, nor_session &nor, xt_u32 addr, xt_u32 max, const char *func, const char *fmt)
{
    for (xt_u32 i = 0; i < max; i++) {
        const xt_u32 w = nor.word(addr + 4 * i);
        if (nor.failed || w == NOR_BBD_END_MARKER || w == NOR_ERASED_WORD) return;
        rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, fmt, func, w);
        add_bbd(bcp, w);
    }
}

// Footer vote of one field: the shared value, or the FTL assert.
qlmError vote_footer_field(block_ctrl *bcp, const xt_u32 addr[3], const xt_u32 v[3], const char *const msgs[4],
                           xt_u32 *out)
{
    const xt_u8 dev = dev_of(bcp);
    // A disagreement in a list only ends the list, but without a majority in the footer it is
    // unknown whether and where an extended list exists, so the FTL assert runs and the load ends.
    // msgs holds one line for each copy, then the line for success.
    if (!vote3(v, out)) {
        rvn_log(dev, RVN_BLK, PL_ACT, msgs[0], "nor_bbd_load", addr[0], v[0]);
        rvn_log(dev, RVN_BLK, PL_ACT, msgs[1], "nor_bbd_load", addr[1], v[1]);
        rvn_log(dev, RVN_BLK, PL_ACT, msgs[2], "nor_bbd_load", addr[2], v[2]);
        FTL_ASSERT(bcp->ccp);
        return ERROR_ASSERT;
    }
    rvn_log(dev, RVN_BLK, PL_ACT, msgs[3], "nor_bbd_load", *out);
    return NO_ERROR;
}

const char *const kGbbCntMsgs[4] = {
    "%s: gbb_cnt not right addr %08xh, value %08xh\n",
    "%s: copy1-gbb_cnt not right addr %08xh, value %08xh\n",
    "%s: copy2-gbb_cnt not right addr %08xh, value %08xh\n",
    "%s: gbb_cnt read from footer is %08xh\n",
};
const char *const kExtmMsgs[4] = {
    "%s: extm not right addr %08xh, value %08xh\n",
    "%s: copy1-extm not right addr %08xh, value %08xh\n",
    "%s: copy2-extm not right addr %08xh, value %08xh\n",
    "%s: EXTM read from footer is %08xh\n",
};

// Footer copies lie downwards: k = 2 gives base + 0xF000 - 0x2000 = base + 0xD000. The extended
// copies go upwards, so k = 2 gives extm + 0x20000.
xt_u32 footer_copy(xt_u32 base, int k) { return base + NOR_FOOTER_COPY1_OFF - (xt_u32)k * NOR_FOOTER_COPY_STRIDE; }
xt_u32 ext_copy(xt_u32 extm, int k) { return extm + (xt_u32)k * NOR_EXT_COPY_STRIDE; }

// Reads a copy's stored CRC word: false when the NOR cannot be read.
bool read_crc_word(block_ctrl *bcp, xt_u32 addr, xt_u32 *w)
{
    nor_session nor(bcp);
    *w = nor.word(addr);
    return !nor.failed;
}

// Step "meta page": first valid copy, else the vote.
qlmError load_meta(block_ctrl *bcp, xt_u32 base)
{
    const xt_u8 dev = dev_of(bcp);
    // In an erased area no copy has a usable CRC word. vote_meta then finds an erased word at the
    // start of both lists, and the step ends with NO_ERROR and no plane marked.
    for (int k = 0; k < 3; k++) {
        const xt_u32 copy = base + (xt_u32)k * NOR_META_COPY_STRIDE;
        xt_u32 crc;
        if (!read_crc_word(bcp, copy + NOR_META_CRC_OFF, &crc)) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        if (crc_word_invalid(crc)) continue;
        const xt_u8 ok = nor_bbd_crc_check_single_copy(bcp, copy + NOR_META_SUPER_BBD_OFF, copy + NOR_META_BBD_OFF,
                                                       copy + NOR_META_CRC_OFF);
        // NOR_ACCESS_FAILED is 0xFF and therefore true, so it must be tested before `ok` is used
        // as a truth value; otherwise a failed read would pass as a matching CRC.
        if (ok == NOR_ACCESS_FAILED) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        if (!ok) continue;
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: valid_copy %xh\n", "nor_bbd_load", k + 1);
        return nor_bbd_read(bcp, copy + NOR_META_SUPER_BBD_OFF, copy + NOR_META_BBD_OFF);
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: valid_copy %xh\n", "nor_bbd_load", NO_VALID_COPY);
    return vote_meta(bcp, base);
}

// Steps "footer" and "footer vote": whether an extended list exists and
// where. *has_ext false ends the load.
qlmError load_footer(block_ctrl *bcp, xt_u32 base, bool *has_ext, xt_u32 *extm)
{
    const xt_u8 dev = dev_of(bcp);
    *has_ext = false;
    for (int k = 0; k < 3; k++) {
        const xt_u32 copy = footer_copy(base, k);
        xt_u32 crc;
        if (!read_crc_word(bcp, copy + NOR_FOOTER_CRC_OFF, &crc)) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        // An erased CRC word met before a valid copy ends the search at once: the later copies are
        // not looked at and no extended list is loaded.
        if (crc == NOR_ERASED_WORD) {
            rvn_log(dev, RVN_BLK, PL_ACT, "%s: valid_copy_footer %xh\n", "nor_bbd_load", ERASED_FOOTER);
            rvn_log(dev, RVN_BLK, PL_ACT, "%s: find nor erased footer. \n", "nor_bbd_load");
            return NO_ERROR;
        }
        if ((crc & 0xFF) == 0x23) continue;
        const xt_u8 ok = nor_bbd_crc_check_single_copy_footer(bcp, copy, copy + NOR_FOOTER_CRC_OFF);
        if (ok == NOR_ACCESS_FAILED) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        if (!ok) continue;
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: valid_copy_footer %xh\n", "nor_bbd_load", k + 1);
        const xt_u8 big = nor_footer_read(bcp, copy + NOR_FOOTER_GBB_CNT_OFF, extm);
        if (big == NOR_ACCESS_FAILED) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: meta_page_ext_addr %xh, \n ", "nor_bbd_load", *extm);
        *has_ext = big == 1;
        return NO_ERROR;
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: valid_copy_footer %xh\n", "nor_bbd_load", NO_VALID_COPY_FOOTER);
    xt_u32 ga[3], gv[3], ea[3], ev[3];
    {
        // Both fields are read inside this block so that the NOR session is closed before the
        // votes, which may run the FTL assert.
        nor_session nor(bcp);
        for (int k = 0; k < 3; k++) {
            ga[k] = footer_copy(base, k) + NOR_FOOTER_GBB_CNT_OFF;
            ea[k] = footer_copy(base, k) + NOR_FOOTER_EXTM_OFF;
            gv[k] = nor.word(ga[k]);
            ev[k] = nor.word(ea[k]);
        }
        if (nor.failed) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    for (int k = 0; k < 3; k++)
        rvn_log(dev, RVN_BLK, PL_ACT, "%s: NOR_ADDR_GCNT_FOOTER %xh, gbb_cnt %xh, sn_start_addr %xh, \n",
                "nor_bbd_load", ga[k], gv[k], base);
    xt_u32 gbb_cnt;
    if (qlmError st = vote_footer_field(bcp, ga, gv, kGbbCntMsgs, &gbb_cnt); st != NO_ERROR) return st;
    // 895 entries and an end marker fill the 896 words of the meta page list. extm is voted only
    // above that, so copies that disagree on it do not assert when no extended list is needed.
    if (gbb_cnt <= NOR_GBB_CNT_META_MAX) return NO_ERROR;
    if (qlmError st = vote_footer_field(bcp, ea, ev, kExtmMsgs, extm); st != NO_ERROR) return st;
    *has_ext = true;
    return NO_ERROR;
}

// Step "extended list".
qlmError load_ext(block_ctrl *bcp, xt_u32 extm)
{
    const xt_u8 dev = dev_of(bcp);
    // Stored before any copy is checked, so the controller keeps the address even when the rest of
    // this step fails.
    bcp->ccp->extm = extm;
    int valid = NO_VALID_COPY_EXT;
    for (int k = 0; k < 3 && valid == NO_VALID_COPY_EXT; k++) {
        const xt_u32 copy = ext_copy(extm, k);
        xt_u32 crc;
        if (!read_crc_word(bcp, copy + NOR_EXT_CRC_OFF, &crc)) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        if (crc_word_invalid(crc)) continue;
        const xt_u8 ok = nor_bbd_crc_check_single_copy_ext(bcp, copy, copy + NOR_EXT_CRC_OFF);
        if (ok == NOR_ACCESS_FAILED) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        if (ok) valid = k + 1;
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "%s: ccp->extm %xh, valid_copy_ext %xh\n ", "nor_bbd_load", extm, valid);
    if (valid != NO_VALID_COPY_EXT) return nor_bbd_ext_read(bcp, ext_copy(extm, valid - 1));
    nor_session nor(bcp);
    const xt_u32 addr[3] = {ext_copy(extm, 0), ext_copy(extm, 1), ext_copy(extm, 2)};
    vote_plane_list(bcp, nor, addr, NOR_EXT_BBD_MAX, kExtVote);
    return nor.failed ? ERROR_DRIVER_RESOURCE_NOT_AVAILABLE : NO_ERROR;
}

} // namespace

// The CRC of the superblock list is the start value for the grown list, so the two must be hashed
// in this order. Because `failed` stays set, one test after the last read covers them all.
xt_u8 nor_bbd_crc_check_single_copy(block_ctrl *bcp, xt_u32 super_bbd_addr, xt_u32 bbd_addr, xt_u32 crc_addr)
{
    nor_session nor(bcp);
    xt_u32 crc = crc_list(nor, 0, super_bbd_addr, NOR_META_SUPER_BBD_MAX);
    crc = crc_list(nor, crc, bbd_addr, NOR_META_BBD_MAX);
    const xt_u32 stored = nor.word(crc_addr);
    if (nor.failed) return NOR_ACCESS_FAILED;
    if (stored == crc) return 1;
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s: Meta page CRC is wrong: NOR content %xh calcluted %xh\n", __func__,
            stored, crc);
    return 0;
}

xt_u8 nor_bbd_crc_check_single_copy_footer(block_ctrl *bcp, xt_u32 footer_addr, xt_u32 crc_addr)
{
    nor_session nor(bcp);
    xt_u32 crc = 0;
    // The footer has a fixed length of six words and no end marker. They include the count at
    // 0x008 and extm at 0x010, which load_footer relies on.
    for (xt_u32 i = 0; i < NOR_FOOTER_CRC_BYTES / 4; i++) crc = crc_of_word(crc, nor.word(footer_addr + 4 * i));
    const xt_u32 stored = nor.word(crc_addr);
    if (nor.failed) return NOR_ACCESS_FAILED;
    if (stored == crc) return 1;
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s: Footer CRC is wrong: NOR content %xh calcluted %xh\n", __func__, stored,
            crc);
    return 0;
}

xt_u8 nor_bbd_crc_check_single_copy_ext(block_ctrl *bcp, xt_u32 bbd_addr, xt_u32 crc_addr)
{
    nor_session nor(bcp);
    const xt_u32 crc = crc_list(nor, 0, bbd_addr, NOR_EXT_BBD_MAX);
    const xt_u32 stored = nor.word(crc_addr);
    if (nor.failed) return NOR_ACCESS_FAILED;
    if (stored == crc) return 1;
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s: Meta page ext CRC is wrong: NOR content %xh calcluted %xh\n", __func__,
            stored, crc);
    return 0;
}

qlmError nor_bbd_read(block_ctrl *bcp, xt_u32 super_bbd_addr, xt_u32 bbd_addr)
{
    nor_session nor(bcp);
    const xt_u32 num_blk = bcp->geo.cf->num_blk;
    for (xt_u32 i = 0; i < NOR_META_SUPER_BBD_MAX; i++) {
        const xt_u32 w = nor.word(super_bbd_addr + 4 * i);
        if (nor.failed || w == NOR_BBD_END_MARKER || w == NOR_ERASED_WORD || w >= num_blk) break;
        rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s: add block %08xh\n", __func__, w);
        add_super_bbd(bcp, w);
    }
    load_plane_list(bcp, nor, bbd_addr, NOR_META_BBD_MAX, __func__, "%s: NOR flash result %08xh\n");
    return nor.failed ? ERROR_DRIVER_RESOURCE_NOT_AVAILABLE : NO_ERROR;
}

xt_u8 nor_footer_read(block_ctrl *bcp, xt_u32 gbb_cnt_addr, xt_u32 *extm)
{
    nor_session nor(bcp);
    const xt_u32 gbb_cnt = nor.word(gbb_cnt_addr);
    const xt_u32 e = nor.word(gbb_cnt_addr + NOR_FOOTER_EXTM_OFF - NOR_FOOTER_GBB_CNT_OFF);
    if (nor.failed) return NOR_ACCESS_FAILED;
    *extm = e;
    // A count of 895 gives 0 and 896 gives 1. *extm is written in both cases but left alone when a
    // read failed.
    return gbb_cnt > NOR_GBB_CNT_META_MAX ? 1 : 0;
}

qlmError nor_bbd_ext_read(block_ctrl *bcp, xt_u32 bbd_addr)
{
    nor_session nor(bcp);
    load_plane_list(bcp, nor, bbd_addr, NOR_EXT_BBD_MAX, __func__, "%s: NOR flash extended bad block result %08xh\n");
    return nor.failed ? ERROR_DRIVER_RESOURCE_NOT_AVAILABLE : NO_ERROR;
}

// Runs the meta page, the footer and the extended list in this order, each only after the one
// before succeeded, because the footer tells whether and where the extended list is. sn_start_addr
// must be set beforehand. Nothing is rolled back on an error: planes marked so far stay marked in
// fblock.
qlmError nor_bbd_load(block_ctrl *bcp)
{
    if (!bcp || !bcp->ccp) return ERROR_INVALID_PARAM;
    const xt_u32 base = bcp->ccp->sn_start_addr;
    qlmError st = load_meta(bcp, base);
    bool has_ext = false;
    xt_u32 extm = 0;
    if (st == NO_ERROR) st = load_footer(bcp, base, &has_ext, &extm);
    if (st == NO_ERROR && has_ext) st = load_ext(bcp, extm);
    if (st == ERROR_DRIVER_RESOURCE_NOT_AVAILABLE)
        rvn_log(dev_of(bcp), RVN_BLK, PL_ERR, "%s: NOR bad-block area at %xh cannot be read\n", __func__, base);
    return st;
}
