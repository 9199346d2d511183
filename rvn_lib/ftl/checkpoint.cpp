// Checkpoint image format, version word, snapshot and load.
#include "checkpoint.h"

#include <cstdint>
#include <cstring>

#include "address.h"
#include "bbd.h"
#include "checkpoint_standins.h"
#include "qlm_nand_log.h"
#include "sblock_query.h"
#include "cp_writer.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "free.h"
#include "grown_bad.h"
#include "sblock_layout.h"
#include "scheduler.h"

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

void cp_layout_of(cp_image_layout *lay, xt_u8 nand_type, xt_u32 num_blk, xt_u32 ne)
{
    // NAND type 0 differs in two tables: read counts take 4 bytes instead of 1, and the remap row
    // is stored once per die position. With num_blk 1000 and ne 64, the read counts take 256,000
    // bytes on type 0 and 64,000 on other types; the remap table takes 128,000 against 2,000.
    const bool t0 = nand_type == 0;
    lay->size[CP_T_SBLOCK] = num_blk * CP_BLOCK_PARAM_BYTES;
    lay->size[CP_T_RESERVE] = ne * CP_RESERVE_PER_DIE_BYTES;
    lay->size[CP_T_HASH] = CP_HASH_TABLE_BYTES;
    lay->size[CP_T_BADPLANE] = num_blk * ne;
    lay->size[CP_T_RDCNT] = num_blk * ne * (t0 ? 4 : 1);
    lay->size[CP_T_BAD_TAIL] = ne * 2;
    lay->size[CP_T_DONOR_TAIL] = ne * 2;
    lay->size[CP_T_REMAP] = (t0 ? ne : 1) * num_blk * 2;
    // The integer division makes this table empty when ne is below 32. With num_blk 1000 and ne 64
    // it is 1000 * 2 * 2 = 4,000 bytes.
    lay->size[CP_T_PARITY_REMAP] = num_blk * (ne / 32) * 2;
    lay->size[CP_T_BM_SLICE] = CP_BM_SLICE_BYTES;
    lay->size[CP_T_MARKER] = CP_MARKER_BYTES;
    // Tables are packed in enum order right behind the header, without padding. Changing one size
    // or the order moves each later table, so images saved before such a change no longer match
    // these offsets. Save, load and check recompute the layout from the same three inputs.
    xt_u32 off = CP_HEADER_BYTES;
    for (int t = 0; t < CP_T_COUNT; t++) {
        lay->off[t] = off;
        off += lay->size[t];
    }
    // The CRC is not part of valid_size; callers add CP_CRC_BYTES themselves before comparing with
    // the image size.
    lay->valid_size = off;
}

// ---------------------------------------------------------------------------
// Software version word
// ---------------------------------------------------------------------------

namespace {
// The top seven bits are major and minor together, major * 16 + minor: 2.2 gives 34, 2.3 gives 35
// and 3.2 gives 50.
xt_u32 sw_v(xt_u32 w) { return w >> 25; }
xt_u32 sw_major(xt_u32 w) { return w >> 29; }
xt_u32 sw_minor(xt_u32 w) { return (w >> 25) & 0xF; }
// The four-part fields overlap the three-part patch field: sw_patch3 reads bits 18 to 24, while
// sw_third4 reads 21 to 24 and sw_fourth4 reads 16 to 20. Which reading applies is decided by
// sw_version_is_four_part.
xt_u32 sw_third4(xt_u32 w) { return (w >> 21) & 0xF; }
xt_u32 sw_fourth4(xt_u32 w) { return (w >> 16) & 0x1F; }
xt_u32 sw_patch3(xt_u32 w) { return (w >> 18) & 0x7F; }
bool sw_is_230_to_233(xt_u32 w)
{
    // The four values are 2.3.0 to 2.3.3 in the three-part format. For 0x4604 the top seven bits
    // are 35 and the patch field is 1. The whole upper half is compared, so bits 16 and 17 must be
    // 0 too.
    const xt_u32 hi = w >> 16;
    return hi == 0x4600 || hi == 0x4604 || hi == 0x4608 || hi == 0x460C;
}
}  // namespace

bool sw_version_is_four_part(xt_u32 word)
{
    const xt_u32 v = sw_v(word);
    // Versions 0.1 to 2.2 are three-part. 2.3 occurs in both formats and needs the closer look
    // below; a word whose top seven bits are 0 falls through and counts as four-part.
    if (v >= 1 && v <= 34) return false;
    if (v == 35) return !sw_is_230_to_233(word);
    return true;
}

xt_u32 get_svn_version_offset(xt_u32 word) { return sw_is_230_to_233(word) ? 0 : SVN_FOUR_PART_OFFSET; }

xt_u32 sw_version_effective_revision(xt_u32 word)
{
    // Adding the offset for four-part words puts the revisions of both formats on one scale, so
    // cp_load can compare them with fixed limits.
    return (word & SVN_BIT_MASK) + (sw_version_is_four_part(word) ? SVN_FOUR_PART_OFFSET : 0);
}

xt_u32 fast_gsd_check_sw_version(xt_u32 word)
{
    // Returns 0 for 3.0.6.x, 1 for 3.1.0.x and 2 for everything else, whatever the fourth part is.
    // cp_load treats 0 and 1 alike.
    if (sw_major(word) == 3 && sw_minor(word) == 0 && sw_third4(word) == 6) return 0;
    if (sw_major(word) == 3 && sw_minor(word) == 1 && sw_third4(word) == 0) return 1;
    return 2;
}

void print_sw_version(rvn_controller *ccp, xt_u32 word)
{
    // In STS_RUN the function leaves before the log line and also before the flag at its end, so
    // checkpoints written while the drive runs neither print nor set it. Without a scheduler it
    // goes on.
    if (ccp->scheduler && sched_system_state(ccp->scheduler) == STS_RUN) return;
    if (!sw_version_is_four_part(word)) {
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "On disk SW version %u.%u.%u-%u, running software version %s\n",
                sw_major(word), sw_minor(word), sw_patch3(word), word & SVN_BIT_MASK, qlm_sw_version_str);
        return;
    }
    rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "On disk SW version %u.%u.%u.%u-%u, running software version %s\n",
            sw_major(word), sw_minor(word), sw_third4(word), sw_fourth4(word), sw_version_effective_revision(word),
            qlm_sw_version_str);
    // Reached for four-part words alone. The flag is set for 3.2.5.x and is not cleared here for
    // other versions.
    if (sw_major(word) == 3 && sw_minor(word) == 2 && sw_third4(word) == 5) {
        ccp->pf_upgrade_incompatible = 1;
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "Reset close blocks seq_id\n");
    }
}

// ---------------------------------------------------------------------------
// Image access
// ---------------------------------------------------------------------------

namespace {
xt_u32 image_bytes(const pf_protection_mgr *pmp) { return pmp->ccp->sw_cfg.boot_page_size; }

bool drive_down(const rvn_controller *ccp)
{
    return qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->probe_sr);
}

// The assert sequence of a fatal image inconsistency: skipped on a drive that
// is already frozen or going away.
qlmError cp_fatal(rvn_controller *ccp, const char *func, int line)
{
    // ERROR_ASSERT comes back whether or not the assert fires, so a caller fails the same way on a
    // drive that is going down.
    if (!drive_down(ccp)) rvn_ftl_assert(ccp, func, line);
    return ERROR_ASSERT;
}
// A macro, so that __func__ and __LINE__ name the place of the failure and not cp_fatal itself.
#define CP_FATAL(ccp) cp_fatal((ccp), __func__, __LINE__)
}  // namespace

xt_u8 *get_bpage_buff(pf_protection_mgr *pmp, xt_u32 offset)
{
    // The image is held in separate chunks, so the pointer is good up to the end of its chunk and
    // no further. Ranges that may cross a chunk border must go through bp_mem_cpy.
    return pmp->bpage_arr[offset / BPAGE_CHUNK_BYTES] + offset % BPAGE_CHUNK_BYTES;
}

namespace {
// A save copies the tables of a running drive: the buffer-to-NAND thread, the
// completions and the reads change their fields meanwhile (append points,
// completion sums, read counts), atomically. The copy reads them atomically
// too, in whole words where the source is aligned; a field that changes
// during the copy is saved with its value of either side, as in any copy
// taken while the drive writes.
void copy_live(xt_u8 *to, const xt_u8 *from, xt_u32 n)
{
    while (n) {
        // Single bytes are copied until the source is aligned: a source address ending in 5 takes
        // three single bytes first, then words. The target may be unaligned, hence the memcpy.
        // Relaxed loads keep each word whole but give no order between words, so fields that must
        // agree with each other need a lock around the copy.
        if (n >= 8 && reinterpret_cast<uintptr_t>(from) % 8 == 0) {
            const xt_u64 w = __atomic_load_n(reinterpret_cast<const xt_u64 *>(from), __ATOMIC_RELAXED);
            memcpy(to, &w, 8);
            to += 8, from += 8, n -= 8;
        } else {
            *to++ = __atomic_load_n(from++, __ATOMIC_RELAXED);
            n--;
        }
    }
}
}  // namespace

qlmError bp_mem_cpy(pf_protection_mgr *pmp, void *mem, xt_u32 offset, xt_u32 size, xt_u8 flag)
{
    // The sum is taken in 64 bits so that a large offset cannot wrap round and pass. A refused
    // range copies nothing at all.
    if ((xt_u64)offset + size > image_bytes(pmp)) return ERROR_INVALID_PARAM;
    xt_u8 *m = static_cast<xt_u8 *>(mem);
    // Pieces: the rest of the first chunk, whole chunks, the head of the last.
    while (size) {
        // If offset lies 8 bytes before the end of a chunk and size is 20, the first piece is 8
        // bytes and the next starts at the head of the following chunk. A size of 0 copies nothing
        // and succeeds.
        const xt_u32 in_chunk = BPAGE_CHUNK_BYTES - offset % BPAGE_CHUNK_BYTES;
        const xt_u32 n = size < in_chunk ? size : in_chunk;
        xt_u8 *img = get_bpage_buff(pmp, offset);
        // A nonzero flag copies from memory into the image, 0 copies from the image into memory.
        // The same meaning holds for the flag of block_manager_contex_copy_save.
        if (flag)
            copy_live(img, m, n);
        else
            memcpy(m, img, n);
        m += n;
        offset += n;
        size -= n;
    }
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Table copy
// ---------------------------------------------------------------------------

void print_blk_add_size(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    const block_ctrl *bcp = ccp->blk_ctrl;
    cp_image_layout lay;
    cp_layout_of(&lay, ccp->cf.nand_type, ccp->cf.num_blk, bcp->geo.num_blk_entrity);
    for (int t = 0; t < CP_T_COUNT; t++)
        rvn_log(ccp->rvn_devID, RVN_PF, PL_LOG, "table %d offset %u size %u\n", t, lay.off[t], lay.size[t]);
}

qlmError block_manager_contex_copy_save(pf_protection_mgr *pmp, xt_u8 flag)
{
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = ccp->rvn_devID;
    // cp_snapshot and cp_load both set cp_struct_ver before they call this; a 0 means that neither
    // has prepared the manager.
    if (pmp->cp_struct_ver == 0) {
        if (!drive_down(ccp)) {
            rvn_log(dev, RVN_SYS, PL_ERR, "cp_struct_ver %d\n", pmp->cp_struct_ver);
            rvn_ftl_assert(ccp, __func__, __LINE__);
        }
        return ERROR_ASSERT;
    }
    const xt_u32 nb = ccp->cf.num_blk;
    const xt_u32 ne = bcp->geo.num_blk_entrity;
    const bool t0 = ccp->cf.nand_type == 0;
    cp_image_layout lay;
    cp_layout_of(&lay, ccp->cf.nand_type, nb, ne);
    // The last four bytes carry the CRC: content reaching into them is refused.
    if (lay.valid_size + CP_CRC_BYTES > image_bytes(pmp)) {
        rvn_log(dev, RVN_PF, PL_ACT, "Total boot page size %d, valid data size of boot page %d \n", image_bytes(pmp),
                lay.valid_size);
        if (!drive_down(ccp)) {
            rvn_log(dev, RVN_SYS, PL_ERR, "offset %d\n", lay.valid_size);
            rvn_ftl_assert(ccp, __func__, __LINE__);
        }
        return ERROR_ASSERT;
    }
    print_blk_add_size(pmp);
    // One list of copies serves both directions, which keeps save and load on the same offsets.
    // The results are dropped because the size check above has already shown that the tables fit
    // the image.
    auto cp = [&](void *mem, xt_u32 off, xt_u32 size) { bp_mem_cpy(pmp, mem, off, size, flag); };

    if (flag) {
        // A superblock handed out has its row rebuilt under the list lock.
        unsigned long fl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        cp(bm->blockTable, lay.off[CP_T_SBLOCK], lay.size[CP_T_SBLOCK]);
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    } else {
        cp(bm->blockTable, lay.off[CP_T_SBLOCK], lay.size[CP_T_SBLOCK]);
    }
    for (xt_u32 d = 0; d < ne; d++)
        cp(bm->rsvBlockList[d], lay.off[CP_T_RESERVE] + d * CP_RESERVE_PER_DIE_BYTES, CP_RESERVE_PER_DIE_BYTES);
    cp(bm->hash_blk_table, lay.off[CP_T_HASH], CP_HASH_TABLE_BYTES);
    for (xt_u32 s = 0; s < nb; s++) cp(bm->fblock[s], lay.off[CP_T_BADPLANE] + s * ne, ne);
    // Type 0 saves and restores the full 32-bit counters. For the other types a save takes the
    // byte-wide copy in fblock_rdcnt_bak, and a load has to rebuild the counters from it.
    if (t0) {
        for (xt_u32 s = 0; s < nb; s++) cp(bm->fblock_rdcnt[s], lay.off[CP_T_RDCNT] + s * ne * 4, ne * 4);
    } else if (flag) {
        for (xt_u32 s = 0; s < nb; s++) cp(bm->fblock_rdcnt_bak[s], lay.off[CP_T_RDCNT] + s * ne, ne);
    } else {
        // A stored byte is the counter divided by 65,536.
        for (xt_u32 s = 0; s < nb; s++)
            for (xt_u32 d = 0; d < ne; d++) {
                // A stored byte of 3 comes back as 196,608. What the counter held below a multiple
                // of 65,536 is not in the image, so the restored value is rounded down.
                const xt_u8 b = *get_bpage_buff(pmp, lay.off[CP_T_RDCNT] + s * ne + d);
                bm->fblock_rdcnt_bak[s][d] = b;
                bm->fblock_rdcnt[s][d] = (xt_u32)b << 16;
            }
    }
    cp(bm->rsvBad_tail, lay.off[CP_T_BAD_TAIL], ne * 2);
    cp(bm->rsvDonor_tail, lay.off[CP_T_DONOR_TAIL], ne * 2);
    // NAND type 0 stores the row once per die position; a load reads the first.
    const xt_u32 copies = (t0 && flag) ? ne : 1;
    for (xt_u32 c = 0; c < copies; c++) cp(bm->remapBlockList[0], lay.off[CP_T_REMAP] + c * nb * 2, nb * 2);
    // The reverse map is derived from the remap row, so it can be rebuilt only after the row has
    // been loaded. A save leaves the row as it is and needs no rebuild.
    if (!flag) init_hw2sw_map(bcp);
    // With fewer than 32 die positions this table has no bytes, and remapParityList is not
    // touched.
    if (lay.size[CP_T_PARITY_REMAP]) cp(bm->remapParityList[0], lay.off[CP_T_PARITY_REMAP], lay.size[CP_T_PARITY_REMAP]);
    if (flag) {
        // The active-block list changes under its lock in the write path's
        // threads: the saved copy is taken whole, so that a load finds its
        // queues as consistent chains.
        unsigned long fl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        // The slice is a raw run of bytes from inside BLOCK_MANAGER. The order, size and type of
        // the fields in it are therefore part of the stored format: moving one changes what an
        // existing image means.
        cp(reinterpret_cast<xt_u8 *>(bm) + BLOCK_MANAGER_CP_START, lay.off[CP_T_BM_SLICE], CP_BM_SLICE_BYTES);
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    } else {
        cp(reinterpret_cast<xt_u8 *>(bm) + BLOCK_MANAGER_CP_START, lay.off[CP_T_BM_SLICE], CP_BM_SLICE_BYTES);
    }
    if (flag) {
        // The cast is needed because bp_mem_cpy takes one pointer for both directions; with flag 1
        // the memory side is just read.
        bp_mem_cpy(pmp, const_cast<char *>(CP_MARKER), lay.off[CP_T_MARKER], CP_MARKER_BYTES, 1);
    } else {
        // A load moves mfb_step from 1 to 2, and cp_load sets it to 3 once this function has
        // returned.
        if (pmp->mfb_step == 1) {
            pmp->mfb_step = 2;
            rvn_log(dev, RVN_PF, PL_ACT, "mfb_step = %d changeMode\n", pmp->mfb_step);
        }
        char marker[CP_MARKER_BYTES];
        bp_mem_cpy(pmp, marker, lay.off[CP_T_MARKER], CP_MARKER_BYTES, 0);
        // The comparison decides whether this line is logged; the result returned does not depend
        // on it.
        if (memcmp(marker, CP_MARKER, CP_MARKER_BYTES) == 0)
            rvn_log(dev, RVN_PF, PL_ACT,
                    "check version flag str2 =%s match, offset=%d checkpoint length is correct!\n", marker,
                    lay.off[CP_T_MARKER]);
        copy_log_data(dev);
    }
    rvn_log(dev, RVN_PF, PL_ACT, "Total boot page size %d, valid data size of boot page %d \n", image_bytes(pmp),
            lay.valid_size);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Table check
// ---------------------------------------------------------------------------

namespace {
// Reads of the image's tables for the check, by stored offset.
struct image_reader {
    pf_protection_mgr *pmp;
    template <class T> T at(xt_u32 off) const
    {
        // The value starts zeroed, so a read that bp_mem_cpy refuses yields zeros. Copying it out
        // also lets a structure lie across a chunk border or at an unaligned offset.
        T v{};
        bp_mem_cpy(pmp, &v, off, sizeof(v), 0);
        return v;
    }
};

// A stored ring whose array has `capacity` entries: its size, cursors and
// count must describe a ring inside that array, and, when `limit` is not 0,
// every queued value must lie below it.
bool fifo_holds(const image_reader &r, xt_u32 fifo_off, xt_u32 array_off, xt_u32 capacity, xt_u32 limit)
{
    const FIFO f = r.at<FIFO>(fifo_off);
    // m_size must be tested first, since a 0 would divide by zero in the modulo below. A count
    // equal to the size is accepted: it is a full ring, where m_from equals m_to just as in an
    // empty one.
    if (f.m_size == 0 || f.m_size > capacity || f.m_from >= f.m_size || f.m_to >= f.m_size || f.m_cnt > f.m_size)
        return false;
    // The cursors and the count must agree. With m_size 8, m_from 6 and m_cnt 5, the ring wraps
    // and m_to has to be 3.
    if ((f.m_from + f.m_cnt) % f.m_size != f.m_to) return false;
    // Walks the queued entries alone; what lies in the unused part of the array does not matter.
    for (xt_u32 k = 0; limit && k < f.m_cnt; k++) {
        const xt_u32 i = (f.m_from + k) % f.m_size;
        if (r.at<FIFO_TYPE>(array_off + i * sizeof(FIFO_TYPE)) >= limit) return false;
    }
    return true;
}

// The active-block list: every queue a chain of distinct slots from its head
// to its tail, of its own count.
bool active_list_holds(const image_reader &r, xt_u32 off, xt_u32 nb)
{
    const qlm_blk_ll ll = r.at<qlm_blk_ll>(off + offsetof(qlm_blk_fifo, blk_ll));
    // The stored list dimensions must equal the ones this driver is built with, because the loops
    // below and the offsets they use rest on those constants.
    if (ll.l_wqnum != PENDING_IDX_FIFO || ll.l_size != RVN_ACT_BLK_SLOTS) return false;
    // Shared by all queues, so a slot linked into two queues is refused as well as a loop within
    // one. It also bounds the walk when a count is damaged: the first repeated slot ends it. Slots
    // that are in no queue are accepted.
    bool seen[RVN_ACT_BLK_SLOTS] = {};
    for (xt_u32 q = 0; q < RVN_ACT_BLK_QUEUES; q++) {
        const qlm_blk_que qu = r.at<qlm_blk_que>(off + offsetof(qlm_blk_fifo, blk_que) + q * sizeof(qlm_blk_que));
        if (qu.cnt == 0) {
            if (qu.head != BLK_FIFO_NONE || qu.tail != BLK_FIFO_NONE) return false;
            continue;
        }
        xt_u16 s = qu.head;
        for (xt_u32 k = 0; k < qu.cnt; k++) {
            if (s >= RVN_ACT_BLK_SLOTS || seen[s]) return false;
            seen[s] = true;
            const qlm_blk_elem e = r.at<qlm_blk_elem>(off + offsetof(qlm_blk_fifo, blk_elem) + s * sizeof(qlm_blk_elem));
            // The count, the tail and the end of the chain must coincide: the element reached
            // after cnt steps has to be the tail and must have no successor.
            if (k + 1 == qu.cnt) {
                if (s != qu.tail || e.next != BLK_FIFO_NONE) return false;
            }
            s = e.next;
        }
    }
    // Block ids and states are checked for every slot, queued or not.
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        const xt_u32 a = off + offsetof(qlm_blk_fifo, blk_list) + i * sizeof(qlm_active_blk);
        if (r.at<xt_u16>(a + offsetof(qlm_active_blk, blk_id)) >= nb) return false;
        if (r.at<xt_u8>(a + offsetof(qlm_active_blk, status)) > BS_PF_SEALED_USER_BLOCK_TEMP) return false;
    }
    return true;
}

bool ch_map_holds(const xt_u8 *m)
{
    // 0xFF passes as an entry without a channel; any other value must be below 16.
    for (xt_u32 c = 0; c < 16; c++)
        if (m[c] != 0xFF && m[c] >= 16) return false;
    return true;
}
}  // namespace

const char *cp_image_tables_fault(pf_protection_mgr *pmp)
{
    // Returns a fixed text naming the first fault found, or nullptr when the tables pass. It works
    // on the image alone, so cp_load can refuse an image before anything in BLOCK_MANAGER has been
    // overwritten.
    rvn_controller *ccp = pmp->ccp;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 nb = ccp->cf.num_blk;
    const xt_u32 ne = bcp->geo.num_blk_entrity;
    cp_image_layout lay;
    cp_layout_of(&lay, ccp->cf.nand_type, nb, ne);
    // Has to come before the reads, since a read past the image would give zeros and not an error.
    if (lay.valid_size + CP_CRC_BYTES > image_bytes(pmp)) return "tables larger than the image";
    const image_reader r{pmp};

    for (xt_u32 s = 0; s < nb; s++) {
        const BLOCK_PARAM bp = r.at<BLOCK_PARAM>(lay.off[CP_T_SBLOCK] + s * CP_BLOCK_PARAM_BYTES);
        if (bp.status > BS_PF_SEALED_USER_BLOCK_TEMP) return "superblock status out of range";
        if (!ch_map_holds(bp.l2p_ch_map) || !ch_map_holds(bp.p2l_ch_map)) return "superblock channel map out of range";
    }
    // A superblock with more bad planes than the retirement threshold is
    // retired when it is freed: one that is not retired holds no more (the
    // image's CRC covers its header only, and random bytes over the
    // bad-plane bytes would retire every fresh superblock).
    const xt_u32 retire_above = retired_bb_threshold(bcp);
    // Superblocks 0 and 1 are left out of this count.
    for (xt_u32 s = 2; s < nb; s++) {
        if (r.at<BLOCK_PARAM>(lay.off[CP_T_SBLOCK] + s * CP_BLOCK_PARAM_BYTES).status == BS_GROWN_DEFECT) continue;
        xt_u32 bad = 0;
        // Each row holds ne bytes, so the loop stops there even if there are more physical
        // entities; otherwise it would run into the next superblock's row. The planes are summed
        // over the row, and a sum equal to the threshold still passes.
        for (xt_u32 d = 0; d < bcp->geo.num_blk_phy_entrity && d < ne; d++) {
            PHYBLOCK pb;
            pb.byte = r.at<xt_u8>(lay.off[CP_T_BADPLANE] + s * ne + d);
            bad += count_planes(bcp, pb.bad_bitmap);
        }
        if (bad > retire_above) return "bad planes of a superblock in use out of range";
    }
    for (xt_u32 d = 0; d < ne; d++) {
        // A tail equal to CP_RESERVE_PER_DIE is accepted, as a list filled to the end.
        if (r.at<xt_u16>(lay.off[CP_T_BAD_TAIL] + d * 2) > CP_RESERVE_PER_DIE) return "reserve list tail out of range";
        if (r.at<xt_u16>(lay.off[CP_T_DONOR_TAIL] + d * 2) > CP_RESERVE_PER_DIE) return "donor list tail out of range";
    }
    // Hardware blocks of the remap row, as the reverse map is built from it.
    const bool fast = ccp->param.fast_cycle_mode != 0;
    for (xt_u32 s = 0; s < nb; s++) {
        // 0 passes in any mode. Other entries index the hardware-to-software list and must lie
        // inside it; outside fast cycle mode they must also be below nb. On type 0 the first
        // stored row is checked, the same one a load reads.
        const xt_u16 t = r.at<xt_u16>(lay.off[CP_T_REMAP] + s * 2);
        if (t != 0 && (t >= bcp->hw2sw_blk_list_len || (!fast && t >= nb))) return "remap entry out of range";
    }
    for (xt_u32 i = 0; i < lay.size[CP_T_PARITY_REMAP] / 2; i++) {
        const xt_u16 d = r.at<xt_u16>(lay.off[CP_T_PARITY_REMAP] + i * 2);
        // 0xFFFF passes as an unused entry; anything else must be a die position below ne.
        if (d != 0xFFFF && d >= ne) return "parity remap entry out of range";
    }

    // BM_CP_OFF counts from the start of the slice, so adding it to this offset gives a field's
    // place in the image.
    const xt_u32 bm = lay.off[CP_T_BM_SLICE];
// The capacity is taken from the declared array, so the check follows when an array is resized.
// The null pointer is never followed, as sizeof does not evaluate its operand.
#define CP_FIFO_HOLDS(fifo, arr, limit)                                                                    \
    fifo_holds(r, bm + BM_CP_OFF(fifo), bm + BM_CP_OFF(arr), sizeof(((BLOCK_MANAGER *)0)->arr) / sizeof(FIFO_TYPE), \
               (limit))
    // The eight queues share one array, 16 entries each: queue 3 owns entries 48 to 63. With limit
    // 0 the ring's shape is checked but not the queued values.
    for (xt_u32 i = 0; i < 8; i++)
        if (!fifo_holds(r, bm + BM_CP_OFF(openBlockFifo) + i * sizeof(FIFO),
                        bm + BM_CP_OFF(openBlockFifoArray) + i * 16 * sizeof(FIFO_TYPE), 16, 0))
            return "open block queue out of range";
    // Queues checked against nb must hold values below the superblock count. Those given 0 are
    // checked for their shape alone, because their values are not held to that limit.
    if (!CP_FIFO_HOLDS(recycleBlockFifo, recycleBlockFifoArray, nb)) return "recycle queue out of range";
    if (!CP_FIFO_HOLDS(fast_rcl_fifo, fast_rcl_fifo_arr, nb)) return "fast recycle queue out of range";
    if (!CP_FIFO_HOLDS(fast_rcl_fifo_bb_pba, fast_rcl_fifo_bb_pba_arr, 0)) return "recycle address queue out of range";
    if (!CP_FIFO_HOLDS(slow_rcl_fifo, slow_rcl_fifo_arr, nb)) return "slow recycle queue out of range";
    if (!CP_FIFO_HOLDS(freeWLBlockFifo, freeWLBlockFifoArray, nb)) return "wear-levelling queue out of range";
    if (!CP_FIFO_HOLDS(HotMidFifo, HotMidFifoArray, 0)) return "hot mid queue out of range";
#undef CP_FIFO_HOLDS
    if (!active_list_holds(r, bm + BM_CP_OFF(blk_fifo), nb)) return "active block list out of range";
    const xt_u32 sblocks = r.at<xt_u32>(bm + BM_CP_OFF(numOfSuperBlock));
    if (sblocks > nb || r.at<xt_u32>(bm + BM_CP_OFF(curVirginBlock)) > sblocks) return "superblock count out of range";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------

namespace {
void merge_life_counters(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    // Wear of superblocks 0 and 1 is taken out of the total and tracked on its own, as the larger
    // of the two.
    const xt_u32 local_total =
        (xt_u32)bm->totalHotCountWithoutInject - bm->blk0HotCountWithoutInject - bm->blk1HotCountWithoutInject;
    const xt_u32 local_max = bm->blk0HotCountWithoutInject > bm->blk1HotCountWithoutInject
                                 ? bm->blk0HotCountWithoutInject
                                 : bm->blk1HotCountWithoutInject;
    xt_u32 nor[4] = {0, 0, 0, 0};
    const int rc = qlm_lifecnt_read(ccp->dev_handle, 2, nor);
    bm->lifeCountInfoInNOR = {nor[0], nor[1]};
    bm->lifeCountInfo0n1MaxInNOR = {nor[2], nor[3]};
    // A result of 1 discards the stored total, 2 the stored maximum and -14 both; other results
    // keep both. With 1000 stored and 50 counted locally the total becomes 1050, or 50 when the
    // stored total is discarded.
    const bool nor_total_ok = rc != -14 && rc != 1;
    const bool nor_max_ok = rc != -14 && rc != 2;
    bm->lifeCountInfo = {nor_total_ok ? nor[0] + local_total : local_total, local_total};
    bm->lifeCountInfo0n1Max = {nor_max_ok ? nor[2] + local_max : local_max, local_max};
    if (rc == 0) return;
    const xt_u32 value = (rc == -14 || rc == 2) ? nor[2] : nor[2] + local_max;
    // The driver stores a whole record: the merged counters with the value as
    // the maximum's total.
    const xt_u32 rec[4] = {bm->lifeCountInfo.totalLifeCount, bm->lifeCountInfo.lifeACount, value,
                           bm->lifeCountInfo0n1Max.lifeACount};
    // The InNOR fields are changed after a successful write alone, so after a failed one they
    // still show what was read.
    if (qlm_lifecnt_add(ccp->dev_handle, rec) == 0) {
        bm->lifeCountInfoInNOR = bm->lifeCountInfo;
        bm->lifeCountInfo0n1MaxInNOR = bm->lifeCountInfo0n1Max;
    }
}

xt_u32 ring_pages(const rvn_controller *ccp)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    if (cf->nand_type == 2) return cf->b17_logic_page_num;
    if (cf->nand_type == 3 || cf->nand_type == 5) return cf->num_slc_pg;
    return cf->num_pg;
}
}  // namespace

qlmError cp_snapshot(pf_protection_mgr *pmp, BOOT_PAGE_V123 *header)
{
    rvn_controller *ccp = pmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    rvn_scheduler *sch = ccp->scheduler;
    header->cp_struct_ver = CP_STRUCT_VER;
    // The manager needs the value too: block_manager_contex_copy_save refuses to run while it is 0
    // there.
    pmp->cp_struct_ver = CP_STRUCT_VER;
    memcpy(header->name, CP_NAME, sizeof(CP_NAME));
    if (image_bytes(pmp) < CP_HEADER_BYTES) {
        if (!drive_down(ccp)) rvn_log(dev, RVN_SYS, PL_ERR, "BOOT_PAGE_LEN %d CFG_BOOT_PAGE_SIZE %d\n", CP_HEADER_BYTES, image_bytes(pmp));
        return CP_FATAL(ccp);
    }
    rvn_log(dev, RVN_PF, PL_ACT, "Start a new checkpoint #%d to pba %xh, sblock0 pe_cnt %d.\n", pmp->cp_version,
            (xt_u32)pmp->bpage_pba, bm->blockTable[0].hotCount);
    const xt_u32 page = (xt_u32)((pmp->bpage_pba >> ccp->cf.sw_off_pg) & ccp->cf.sw_mask_pg);
    if (page == 0) trigger_rvn_crash(ccp, CRASH_CP_WRITE_FIRST_PAGE);
    // The last image of the ring starts boot_page_num pages before its end: with 256 pages and 4
    // per image that is page 252.
    if (page == ring_pages(ccp) - ccp->sw_cfg.boot_page_num) trigger_rvn_crash(ccp, CRASH_CP_WRITE_LAST_PAGE);
    header->sw_version = qlm_driver_version;
    if (qlm_driver_version == SW_VERSION_UNKNOWN) {
        if (!drive_down(ccp)) rvn_log(dev, RVN_SYS, PL_ERR, "SW release version overflow or unknown %s.\n", qlm_sw_version_str);
        return CP_FATAL(ccp);
    }
    // The header takes the current number and the manager moves on to the next, even if the copy
    // below then fails.
    header->cp_version = pmp->cp_version++;
    const xt_u32 sts = sch ? (xt_u32)sched_system_state(sch) : (xt_u32)STS_POWER_ON;
    const xt_u32 ready = sch ? (xt_u32)qlm_atomic_read(&sch->device_ready) : (xt_u32)CSP_NOT_READY;
    const bool safe = sts >= STS_SHUTDOWN && !qlm_atomic_read(&ccp->surprising_remove) && ready != CSP_FREEZE &&
                      ready != CSP_FAILURE && !qlm_atomic_read(&ccp->flag_dev_freeze);
    // Must be set before the tables are copied, since cp_load reads it from the restored
    // BLOCK_MANAGER to tell an orderly shutdown from a power loss. Being frozen, removed or not
    // yet in shutdown each make it 0.
    bm->power_safe = safe ? 1 : 0;
    if (!safe && sts > STS_WAIT_PF_REC) next_cp_block(ccp->blk_ctrl);
    if (header->cp_version == 0) merge_life_counters(pmp);
    // Brings the per-CPU totals into BLOCK_MANAGER before the copy is taken.
    save_log_data(dev);
    const qlmError r = block_manager_contex_copy_save(pmp, 1);
    if (r == NO_ERROR) {
        sblk_note_garbage(ccp->blk_ctrl);
        // Taken over the header at the start of pmp->bpage, after its fields are filled in.
        // Changing a header field later without redoing the CRC makes cp_load refuse the image.
        const xt_u32 crc = crc_32bit(pmp->bpage, CP_HEADER_BYTES);
        // The CRC sits in the last bytes of the image and not right behind the tables, so its
        // place does not depend on the table sizes.
        bp_mem_cpy(pmp, const_cast<xt_u32 *>(&crc), image_bytes(pmp) - CP_CRC_BYTES, CP_CRC_BYTES, 1);
        print_sw_version(ccp, header->sw_version);
    }
    return r;
}

void save_log_data(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    xt_u64 wr = 0, rd = 0;
    // Per-CPU totals: every CPU's copy counts.
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    for (int c = qlm_cpumask_next(-1, online); c < (int)qlm_nr_cpu_ids(); c = qlm_cpumask_next(c, online)) {
        // A counter that was not allocated adds nothing, and its total is saved as 0.
        if (ccp->log_write_data_all) wr += (xt_u64)linux_per_cpu_read_xt_64(ccp->log_write_data_all, c);
        if (ccp->log_read_data_all) rd += (xt_u64)linux_per_cpu_read_xt_64(ccp->log_read_data_all, c);
    }
    // The sums replace the previous values instead of being added to them, so calling this for
    // each checkpoint counts nothing twice.
    bm->log_write_data_all = wr;
    bm->log_read_data_all = rd;
}

void map_switch_wr_ver_id(xt_u8 dev_id, xt_u32 version_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->pfp_mgr || !ccp->blk_ctrl) return;
    // Both copies must change together: cp_load compares the one restored from the image with the
    // one in the manager. The checkpoint started below is what puts the new id on the drive.
    ccp->blk_ctrl->block_manager.version_id = version_id;
    ccp->pfp_mgr->version_id = version_id;
    rvn_log(dev_id, RVN_PF, PL_ACT, "%s: write version id %d\n", __func__, version_id);
    start_checkpoint(ccp->pfp_mgr);
}

void set_cp_ver(pf_protection_mgr *pmp, xt_u32 version) { pmp->cp_version = version; }

// ---------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------

xt_u32 cp_load(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    rvn_scheduler *sch = ccp->scheduler;
    BOOT_PAGE_V123 hdr;
    bp_mem_cpy(pmp, &hdr, 0, sizeof(hdr), 0);
    const xt_u32 crc = crc_32bit(&hdr, CP_HEADER_BYTES);
    print_sw_version(ccp, hdr.sw_version);
    pmp->cp_struct_ver = CP_STRUCT_VER;
    // Set from the header before the CRC has been compared, so after a refused image the manager
    // still carries that image's number and version.
    pmp->cp_version = hdr.cp_version;
    pmp->sw_version = hdr.sw_version;
    rvn_log(dev, RVN_PF, PL_ACT, "Find checkpoint #%d\n", hdr.cp_version);
    xt_u32 saved = 0;
    bp_mem_cpy(pmp, &saved, image_bytes(pmp) - CP_CRC_BYTES, CP_CRC_BYTES, 0);
    // The header CRC is checked first and the table contents second. Both refusals return before
    // the tables are copied, leaving BLOCK_MANAGER as it was.
    if (saved != crc) {
        rvn_log(dev, RVN_PF, PL_ACT,
                "boot page crc32 are mismatched saved crc %08x, calculated from loaded data crc %08x\n", saved, crc);
        return BT_LOAD_CRC32_MISMATCH;
    }
    if (const char *why = cp_image_tables_fault(pmp)) {
        rvn_log(dev, RVN_PF, PL_ERR, "checkpoint #%d at %xh refused: %s\n", hdr.cp_version, (xt_u32)pmp->bpage_pba, why);
        return CP_LOAD_TABLES_DAMAGED;
    }
    // In this mode the tables are restored, but the card is marked unformatted and a version
    // mismatch is returned although the image passed its checks. The copy sets mfb_step to 2, and
    // the 3 set here keeps a later load out of this branch.
    if (pmp->mfb_step == 1) {
        block_manager_contex_copy_save(pmp, 0);
        if (sch) sch->card_is_formated = 0;
        pmp->cp_active_die = CP_NO_ACTIVE_DIE;
        pmp->mfb_step = 3;
        return BT_LOAD_VERSION_MISMATCH;
    }
    rvn_log(dev, RVN_PF, PL_ACT, "Find checkpoint #%d at %xh.\n", hdr.cp_version, (xt_u32)pmp->bpage_pba);
    if (block_manager_contex_copy_save(pmp, 0) == ERROR_ASSERT) return BT_LOAD_DONE;

    rvn_log(dev, RVN_PF, PL_ACT, "On disk version id %d, running version id %d \n", bm->version_id, pmp->version_id);
    // The id now in BLOCK_MANAGER came from the image. An image with id 5 is refused by a driver
    // running 4, while 0 is exempt from the comparison. Otherwise the image takes over the running
    // id, except that 3 stays 3 under a driver running 4.
    if (bm->version_id != 0 && bm->version_id > pmp->version_id) return BT_LOAD_VERSION_INCOMPATIBLE;
    if (!(bm->version_id == 3 && pmp->version_id == 4)) bm->version_id = pmp->version_id;

    const xt_u8 t = ccp->cf.nand_type;
    if (t != 2 && t != 3 && t != 5) nand_log_update_info(ccp->rvn_devID);
    recover_skip_maps(ccp->blk_ctrl);
    print_capacity(ccp->blk_ctrl);

    // Three-part images with a revision of 38712 or less are accepted in any stream mode; from
    // 38713 on, and for each four-part version, the modes must match.
    if (ccp->param.multi_stream_mode != bm->multistream_mode &&
        (sw_version_is_four_part(hdr.sw_version) || sw_version_effective_revision(hdr.sw_version) > 38712))
        return BT_LOAD_MULTISTREAM_MISMATCH;

    // The mark makes power_save_count and power_fail_count rise once while it stays in the
    // register. Loading again with the mark present raises gsd_cnt or pf_cnt alone.
    const xt_u32 mark = qlm_reg_read(ccp->dev_handle, CP_REG_POWER_CYCLE);
    if (bm->power_safe == 1) {
        bm->gsd_cnt++;
        if (mark != CP_POWER_CYCLE_MARK) {
            rvn_log(dev, RVN_PF, PL_ACT, "%s pf: %d, gsd: %d, pf_value: %#x\n", __func__, bm->power_fail_count,
                    bm->gsd_cnt, mark);
            bm->power_save_count++;
            qlm_reg_write(ccp->dev_handle, CP_REG_POWER_CYCLE, CP_POWER_CYCLE_MARK);
        }
    } else {
        bm->pf_cnt++;
        if (mark != CP_POWER_CYCLE_MARK) {
            bm->power_fail_count++;
            qlm_reg_write(ccp->dev_handle, CP_REG_POWER_CYCLE, CP_POWER_CYCLE_MARK);
        }
        rvn_log(dev, RVN_PF, PL_ACT, "detected power loss #%d - %d.\n", bm->power_fail_count, bm->pf_cnt);
    }
    // The load counts as done but leaves the card unformatted. The request is cleared in memory so
    // that the next checkpoint does not carry it again.
    if (bm->invalid_checkpoint) {
        if (sch) sch->card_is_formated = 0;
        bm->invalid_checkpoint = 0;
        rvn_log(dev, RVN_PF, PL_ACT, "Find too many mids (more than 4k), do card clean.\n");
        return BT_LOAD_DONE;
    }
    if (sch) sch->card_is_formated = 1;
    // The next checkpoint's number skips as many as cp_error_copy counts: a header with 41 and a
    // cp_error_copy of 2 make cp_snapshot stamp 44.
    pmp->cp_version = hdr.cp_version + pmp->cp_error_copy + 1;
    const xt_u32 eff = sw_version_effective_revision(hdr.sw_version);
    rvn_log(dev, RVN_PF, PL_ACT, "%s: on-disk sw_version %d\n", __func__, eff);
    const xt_u32 g = fast_gsd_check_sw_version(hdr.sw_version);
    // Fast recovery is skipped after an image from 3.0.6.x or 3.1.0.x, or one whose effective
    // revision is 50652 or less. For four-part versions that revision already includes the offset.
    if (g != 2 || eff <= 50652) {
        rvn_log(dev, RVN_PF, PL_ACT, "first time to activate fast gsd recovery, sw_version %d\n", 55510);
        pmp->fast_gsd_recovery_skip = 1;
    } else {
        pmp->fast_gsd_recovery_skip = 0;
    }
    return BT_LOAD_DONE;
}
