// Vendor debug commands that follow a logical block to flash and back:
// translation of an LBA through the map, raw reads of a physical unit, the
// LBAs a page's chunk headers record, what a PBA holds, the footer of a
// super block and a double program.
#include <cstring>

#include "blk_meta.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "log.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"
#include "qlm_vu_cmds.h"
#include "read.h"
#include "vendor_blk.h"
#include "grown_bad.h"

namespace {

constexpr int ERR_FAULT = -14;
constexpr int ERR_NOMEM = -12;
constexpr xt_u64 ALL_ONES = ~0ull;
// The low 36 bits of a map entry are the software PBA; the bits above them must be cut off before
// the value is used as an address or compared with one.
constexpr xt_u64 PBA_MASK = (1ull << 36) - 1;
// Size of the buffer that each caller of vu_read_pba allocates, and the limit for the header walk
// in vu_header_parse. Changing it affects both.
constexpr xt_u32 RAW_BYTES = 65920;
// Compared with the low 24 bits of a header word; the top byte is ignored.
constexpr xt_u32 CCP_MARK = 0x434D50;
// Chosen so that the answer is exactly 1024 bytes: 8 + 126 * 8 + 8.
constexpr xt_u32 P2L_MAX = 126;
// Length of one wait slice, not a deadline: vu_read_pba starts another slice when one runs out.
constexpr xt_u64 READ_WAIT_US = 1000000;
constexpr xt_u32 BS_SEALED = 4;
// These numbers go out to the caller as the answer of getdatatype, so they are part of its
// interface.
enum { DT_USER_V = 0, DT_EMPTY_V = 4, DT_GBB_V = 13, DT_READ_ERR_V = 15 };
constexpr xt_u32 DT_INVALID_USER_V = 16, DT_PART_INVLD_USR_V = 17;

xt_u8 dev(const vu_call &c) { return c.d->rvn_devID; }

#pragma pack(push, 1)
// Answer of lba2pba. Fields that the translation does not fill, such as flash_memid and offset,
// keep the all-ones value from lba_info_init.
struct vu_lba2pba_info_t {
    xt_u64 lba;
    xt_u64 mentry;
    xt_u64 sblock_id;
    xt_u64 flash_memid;
    xt_u64 offset;
    xt_u64 sw_pba;
    xt_u64 hw_pba;
};
// lba_count is the number of chunk headers found in the page, valid_lba_count the number of LBAs
// that still map to it; the latter stays 0 when no check was asked for.
struct pba_to_lba {
    xt_u64 lba_count;
    xt_u64 lba[P2L_MAX];
    xt_u64 valid_lba_count;
};
#pragma pack(pop)
static_assert(sizeof(vu_lba2pba_info_t) == 56);
static_assert(sizeof(pba_to_lba) == 1024);
static_assert(offsetof(pba_to_lba, valid_lba_count) == 1016);

// One raw read in flight. The reader may see `done` while the completion
// is still inside its wake-up: the reader and the completion each hold a
// reference, and the last one to let go frees the record.
struct raw_read {
    qlm_wait_queue_head_t wq;
    qlm_atomic_t done;
    qlm_atomic_t refs;
    volatile xt_u32 status;
    qlm_mul_drv *d;
};

// The caller's reference ends here, so the record must not be touched afterwards: whichever side
// comes last destroys the queue and frees it.
void put_raw_read(raw_read *r)
{
    if (!qlm_atomic_dec_and_test(&r->refs)) return;
    linux_destroy_waitqueue_head(&r->wq);
    qlm_free(r);
}

qlmError vu_read_pba_cb(qlmError status, void *context, xt_u32)
{
    auto *r = static_cast<raw_read *>(context);
    rvn_log(r->d->rvn_devID, BLK_ERH, PL_ACT, "vu read pba callback, error code %x!\n", (unsigned)status);
    // A completion status of 1 is turned into 0, so that the waiter can treat 0 as success. A
    // record already marked ERROR_ERASED_PAGE keeps that mark.
    if (r->status != ERROR_ERASED_PAGE) r->status = status == 1 ? 0 : (xt_u32)status;
    // The status has to be stored before this, since the waiter reads it as soon as it sees done.
    // The reference is dropped last because the wake-up still uses the queue inside the record.
    qlm_atomic_set(&r->done, 1);
    linux_wake_up(&r->wq);
    put_raw_read(r);
    return NO_ERROR;
}

// A frozen drive ends the wait too, so vu_read_pba looks at done again to tell the two cases
// apart.
int read_done(void *arg)
{
    auto *r = static_cast<raw_read *>(arg);
    return qlm_atomic_read(&r->done) || r->d->flag_dev_freeze;
}

// Converts the drive's sector number to the map's 4K unit: with 512-byte sectors LBA 17 becomes 2,
// with 4096-byte sectors it stays 17. Without a block table the size reads as 0 and the call
// fails.
bool sector_lba(vu_call &c, xt_u64 lba, xt_u64 *lba4k)
{
    const xt_32 ss = c.d->gpmem_id ? c.d->gpmem_id->ps.sector_size : 0;
    if (ss == 512) *lba4k = lba / 8;
    else if (ss == 4096) *lba4k = lba;
    else {
        vu_log(c, "sector_size %d is wrong\n", (int)ss);
        return false;
    }
    return true;
}

}  // namespace

// Translation of `info->lba` (the drive's sector units) through the map.
int vu_lba_to_pba(vu_call &c, vu_lba2pba_info_t *info)
{
    // The caller must have prepared info with lba_info_init, because a missing entry is recognised
    // by mentry still being all ones. A return of 0 alone does not prove that the LBA is mapped.
    xt_u64 lba4k = 0;
    if (!sector_lba(c, info->lba, &lba4k)) return ERROR_UNKNOWN;
    vu_log(c, "lba(sector):0x%llx, lba_4k:0x%llx\n", (unsigned long long)info->lba, (unsigned long long)lba4k);
    // The range is checked in 4K units, after the conversion, because that is what lba_per_drive
    // is compared with.
    if (!c.d->l2pmap_ctx || lba4k >= c.d->gmap.lba_per_drive) return ERROR_UNKNOWN;
    for (int tries = 0;; tries++) {
        l2p_lookup_ctx lk;
        // The lookup context is rebuilt on each try, so nothing from a page that moved is carried
        // over.
        std::memset(&lk, 0, sizeof lk);
        lk.lba = lba4k;
        lk.llen = 1;
        qlm_mpage *page = nullptr;
        const qlmError rc = l2p_map_lookup(c.d, &lk, &page, 0);
        // These two codes are passed on unchanged; other failures below are reported as an
        // unmapped LBA.
        if (rc == ERROR_ASSERT || rc == GC_LBA_OUT_OF_RANGE) return rc;
        if (rc != NO_ERROR || !page) {
            vu_log(c, "empty pba\n");
            info->mentry = ALL_ONES;
            return ERROR_UNKNOWN;
        }
        l2p_fill_lookup_ctx(c.d, &lk, page, nullptr, 0);
        if (lk.invalid == 1) {
            vu_log(c, "map_lookup.invalid == 1\n");
            info->mentry = ALL_ONES;
            return ERROR_UNKNOWN;
        }
        if (lk.invalid == 2) {
            // The page moved on while it was read: look again, a bounded
            // number of times.
            if (tries < 1000) {
                rvn_log(dev(c), BLK_REQ, PL_ACT, "%s, PAGEIN\n", "vu_lba_to_pba");
                qlm_schedule();
                continue;
            }
            vu_log(c, "map_lookup.invalid == 2\n");
            info->mentry = ALL_ONES;
            return ERROR_UNKNOWN;
        }
        // An entry of 0 is not copied, so mentry stays all ones and the address fields below are
        // skipped, yet the function still returns 0.
        if (lk.mentry.data != 0) info->mentry = lk.mentry.data;
        break;
    }
    if (info->mentry != ALL_ONES) {
        info->sw_pba = info->mentry & PBA_MASK;
        info->hw_pba = rvn_obtain_hw_pba(dev(c), info->sw_pba);
        info->sblock_id = get_super_block_of_pba(dev(c), info->sw_pba);
        vu_log(c, "sw_pba:0x%llx, hw_pba:0x%llx\n", (unsigned long long)info->sw_pba, (unsigned long long)info->hw_pba);
    }
    return 0;
}

static void lba_info_init(vu_lba2pba_info_t *i, xt_u64 lba)
{
    // Setting each byte to 0xFF makes each 64-bit field read as ALL_ONES, the mark for a value
    // that is not known.
    std::memset(i, 0xFF, sizeof *i);
    i->lba = lba;
}

// One synchronous raw read of the unit at `pba` in read mode 0 to 4 into a
// buffer of RAW_BYTES.
int vu_read_pba(vu_call &c, xt_u32 mode, xt_u64 pba, void *buf)
{
    // Both tables are indexed by the read mode and passed to the direct read. Mode 2 fetches the
    // chunk headers for pba2lba; mode 4 serves getdatatype and dblprog.
    static const xt_u32 method[5] = {0, 0, RAID_HEADER, 7, 6};
    static const xt_u32 code[5] = {0, 2, 0, 2, 7};
    // Has to come before the tables are indexed, as they have five entries.
    if (mode > 4) {
        vu_log(c, "!! Invalid argument! read mode must be 0 ~ 3\n");
        return ERR_FAULT;
    }
    if (get_super_block_of_pba(dev(c), pba) >= c.d->card_info.num_blk) {
        vu_log(c, "!! Invalid block number:%d, maxmum block number is:%d!\n", (int)get_super_block_of_pba(dev(c), pba),
               (int)c.d->card_info.num_blk - 1);
        return ERR_FAULT;
    }
    auto *r = static_cast<raw_read *>(qlm_malloc(sizeof(raw_read)));
    if (!r) {
        (void)QLM_BLK_ASSERT(c.d, 1000);  // BLK_GEN_FAIL
        return ERROR_ASSERT;
    }
    std::memset(r, 0, sizeof *r);
    linux_init_waitqueue_head(&r->wq);
    r->d = c.d;
    r->status = 1;
    // Both references are taken before the read is submitted, because the completion may run and
    // drop its own before the submit call returns.
    qlm_atomic_set(&r->refs, 2);
    // Header reads start on a group boundary, 8 units for nand_type 5 and 16 otherwise: PBA 29
    // becomes 24 or 16. Only this function's copy is rounded, so the caller still compares against
    // the exact PBA.
    if (mode == 2) pba &= c.d->card_info.nand_type == 5 ? ~7ull : ~15ull;
    // This switches the mode of the drive and not of one request, so it is switched back after a
    // failed submit and after a completed read.
    if (mode == 1) set_read_mode(dev(c), 1);
    rvn_wait_checkpoint_write_done(dev(c));
    if (blk_ftl_direct_read(dev(c), buf, pba, 1, method[mode], 0, vu_read_pba_cb, code[mode], r) != 0) {
        if (mode == 1) set_read_mode(dev(c), 0);
        // Nothing was queued: no completion will let go of the record.
        qlm_atomic_set(&r->refs, 1);
        put_raw_read(r);
        // Decides between the two codes returned below: a drive that was pulled out reports
        // ERROR_DEVICE_GONE, any other submit failure ERROR_ASSERT.
        const bool gone = qlm_atomic_read(&c.d->surprising_remove) != 0;
        (void)QLM_BLK_ASSERT(c.d, 2002);  // IO_SUBMIT_ERROR
        return gone ? ERROR_DEVICE_GONE : ERROR_ASSERT;
    }
    vu_log(c, "vu read pba=%llxh wait cmd finish!\n", (unsigned long long)pba);
    // Repeats timed waits until the read completes or the drive is frozen; there is no overall
    // limit. The buffer has to stay allocated for as long as the read may still write to it.
    while (!qlm_thread_wait_event_timeout_us(&r->wq, read_done, r, READ_WAIT_US)) {
    }
    // A frozen drive may still complete the read later: the record is then
    // left to it.
    if (!qlm_atomic_read(&r->done)) {
        put_raw_read(r);
        return ERROR_ASSERT;
    }
    // Copied out first, because dropping the reference may free the record.
    const int st = (int)r->status;
    put_raw_read(r);
    vu_log(c, "vu read pba=%llxh finished with sta %x!\n", (unsigned long long)pba, (unsigned)st);
    if (mode == 1) set_read_mode(dev(c), 0);
    return st;
}

// Fills the P2L answer from a page read in header mode; with `check` keeps
// only the LBAs that map back to `pba`.
void vu_header_parse(vu_call &c, pba_to_lba *ans, const xt_u8 *buf, xt_u64 pba, bool check)
{
    // Finds the first chunk header, collects one LBA for each header that follows it without a gap
    // and, if asked, looks each LBA up in the map again. lba_count keeps the number of headers
    // even when the check removes LBAs.
    ans->valid_lba_count = 0;
    const xt_32 ss = c.d->gpmem_id ? c.d->gpmem_id->ps.sector_size : 4096;
    xt_u32 first = ALL_ONES & 0xFFFFFFFFu;
    // Only the first 1033 words, 4132 bytes, are searched for the start of the headers, well
    // inside the buffer.
    for (xt_u32 w = 0; w <= 1032; w++) {
        xt_u32 v;
        std::memcpy(&v, buf + 4 * w, 4);
        if ((v & 0xFFFFFF) == CCP_MARK) {
            first = w;
            break;
        }
    }
    xt_u32 n = 0;
    if (first != 0xFFFFFFFFu) {
        vu_log(c, "[VU] ccp_header %p\n", (const void *)(buf + 4 * first));
        // Headers are 16 bytes apart. The walk ends at the first one without the mark, after 126
        // entries, or where a whole header no longer fits in the buffer.
        for (xt_u64 off = 4ull * first; n < P2L_MAX && off + 16 <= RAW_BYTES; off += 16) {
            xt_u32 v;
            std::memcpy(&v, buf + off, 4);
            if ((v & 0xFFFFFF) != CCP_MARK) break;
            xt_u64 lw;
            std::memcpy(&lw, buf + off + 8, 8);
            // The LBA is the low 40 bits of the header's second 8 bytes, in 4K units. It is
            // returned in drive sectors, so with 512-byte sectors LBA 2 becomes 16.
            const xt_u64 lba = lw & ((1ull << 40) - 1);
            ans->lba[n] = ss == 512 ? lba * 8 : lba;
            vu_log(c, "[VU] P2L %d = 0x%llx\n", (int)n, (unsigned long long)(lba * 8));
            n++;
        }
    }
    ans->lba_count = n;
    vu_log(c, "[VU] count: %d\n", (int)n);
    if (!check) return;
    xt_u64 kept[P2L_MAX];
    xt_u32 k = 0;
    // Walks backwards, so the surviving LBAs come out in reverse header order: headers A, B, C
    // that all still map here give C, B, A.
    for (xt_u32 i = n; i-- > 0;) {
        vu_lba2pba_info_t info;
        lba_info_init(&info, ans->lba[i]);
        // An LBA counts as valid only if the map points to exactly this PBA; one that was
        // rewritten elsewhere or is no longer mapped drops out.
        if (vu_lba_to_pba(c, &info) == 0 && info.mentry != ALL_ONES && (info.mentry & PBA_MASK) == pba)
            kept[k++] = ans->lba[i];
    }
    // Only the first k slots are overwritten. With 3 headers and 1 valid LBA, slots 1 and 2 still
    // hold the old list, so readers must go by valid_lba_count.
    for (xt_u32 i = 0; i < k; i++) ans->lba[i] = kept[i];
    ans->valid_lba_count = k;
    // Callers that return just lba[0] can tell by this mark that no valid LBA was found.
    if (k == 0) ans->lba[0] = ALL_ONES;
}

#define VU(n) int qlm_blk_ftl_vu_##n(vu_call &c)

VU(lba2pba)
{
    if (int rc = vu_args(c)) return rc;
    vu_lba2pba_info_t info;
    lba_info_init(&info, c.a[0]);
    const int rc = vu_lba_to_pba(c, &info);
    // On a failed translation only the code is returned and no partly filled record is sent.
    if (rc != 0) return rc;
    return vu_out(c, &info, sizeof info);
}

VU(flushdata)
{
    // Translates the LBA and logs the stream of the super block that holds it; no write or flush
    // is started here.
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "lba id received is: %llx\n", (unsigned long long)c.a[0]);
    vu_lba2pba_info_t info;
    lba_info_init(&info, c.a[0]);
    const int rc = vu_lba_to_pba(c, &info);
    if (rc != 0) {
        vu_log(c, "lba is invalid\n");
        return rc;
    }
    // A successful translation can still mean unmapped, and sblock_id would then be all ones too.
    if (info.mentry == ALL_ONES) {
        vu_log(c, "FLUSH INVALID PBA!!!");
        return ERROR_UNKNOWN;
    }
    const xt_u32 sb = (xt_u32)info.sblock_id;
    const xt_u32 stream = c.d->gpmem_id && sb < mim_mem_id_count(c.d) ? c.d->gpmem_id->ps.param[sb].stream : 0;
    vu_log(c, "FLUSH STREAM %d\n", (int)stream);
    return 0;
}

VU(rdpba)
{
    // Allocated before the arguments are parsed, so each return from here on has to free it.
    auto *buf = static_cast<xt_u8 *>(qlm_vmalloc(RAW_BYTES));
    if (!buf) return ERR_NOMEM;
    int rc = vu_args(c);
    // A text-form parse error is reported as ERROR_UNKNOWN, while a failed copy from the caller
    // also sets an all-ones result.
    if (rc == ERR_FAULT) rc = ERROR_UNKNOWN;
    else if (rc == ERROR_UNKNOWN) vu_result(c, ALL_ONES);
    if (rc) {
        qlm_vfree(buf);
        return rc;
    }
    const xt_u32 mode = (xt_u32)c.a[0];
    const xt_u64 pba = c.a[1];
    vu_log(c, "rdpba read mode:0x%x, sw pba is:0x%llx\n", mode, (unsigned long long)pba);
    std::memset(buf, 0, RAW_BYTES);
    if (vu_read_pba(c, mode, pba, buf) != 0) {
        vu_log(c, "Read Error\n");
        qlm_vfree(buf);
        return ERROR_UNKNOWN;
    }
    xt_u32 first = 0;
    std::memcpy(&first, buf, 4);
    if (mode == 0) vu_log(c, "print normal read buffer:\n");
    else if (mode == 1) vu_log(c, "print raw read buffer:\n");
    else if (mode == 2) vu_log(c, "lba is:0x%llx\n", (unsigned long long)first * 8);
    if (c.script) {
        const xt_u64 lba = (xt_u64)first * 8;
        const void *src = mode == 2 ? static_cast<const void *>(&lba) : buf;
        // Mode 2 returns one 8-byte LBA, mode 1 returns 4096 bytes and the other modes 8192.
        const xt_u64 n = mode == 2 ? 8 : mode == 1 ? 4096 : 8192;
        // The result tells the cases apart: all ones when the caller's buffer is too small and
        // nothing was copied, 0 when the copy failed, otherwise the number of bytes copied. The
        // first case still returns 0.
        if (c.p->databuf_outsize < n) {
            vu_result(c, ALL_ONES);
        } else if (qlm_copy_to_user(reinterpret_cast<void *>(c.p->databuf_out_addr), src, n) != 0) {
            vu_result(c, 0);
            rc = ERROR_UNKNOWN;
        } else {
            vu_result(c, n);
        }
    }
    qlm_vfree(buf);
    return rc;
}

VU(pba2lba)
{
    auto *buf = static_cast<xt_u8 *>(qlm_vmalloc(RAW_BYTES));
    auto *ans = static_cast<pba_to_lba *>(qlm_malloc(sizeof(pba_to_lba)));
    int rc = 0;
    if (!buf || !ans) rc = ERR_NOMEM;
    if (!rc) rc = vu_args(c);
    if (!rc) {
        std::memset(ans, 0, sizeof *ans);
        const xt_u64 pba = c.a[0];
        // A non-zero second argument returns the whole 1024-byte list without checking it against
        // the map. Zero runs the check and returns only the first surviving LBA, 8 bytes.
        const bool list_only = (xt_u32)c.a[1] != 0;
        vu_log(c, "pba received is:0x%llx\n", (unsigned long long)pba);
        qlmError st = NO_ERROR;
        if (get_super_block_of_pba(dev(c), pba) >= c.d->card_info.num_blk) {
            rc = vu_check_block(c, get_super_block_of_pba(dev(c), pba));
        } else if (check_pba_is_bb(dev(c), pba, &st)) {
            vu_log(c, "pba 0x%llx is bb, set pba_to_lba->lba[0] to INVALID_64BIT\n", (unsigned long long)pba);
            // A bad block is not read at all; the mark goes out as the answer, together with the
            // status of the check.
            ans->lba[0] = ALL_ONES;
            rc = st;
        } else if (vu_read_pba(c, 2, pba, buf) != 0) {
            vu_log(c, "Read Error, can't get this PBA's lba\n");
            rc = ERROR_UNKNOWN;
        } else {
            vu_header_parse(c, ans, buf, pba, !list_only);
        }
        // Failed reads and bad arguments send no data, while a bad block still does.
        if (c.script && rc != ERROR_UNKNOWN && rc != ERR_FAULT) {
            vu_result(c, (xt_u32)rc);
            if (vu_out(c, list_only ? static_cast<const void *>(ans) : &ans->lba[0], list_only ? sizeof *ans : 8) ==
                ERROR_UNKNOWN)
                rc = ERROR_UNKNOWN;
        }
    }
    qlm_free(ans);
    qlm_vfree(buf);
    return rc;
}

VU(getdatatype)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 pba = c.a[0];
    vu_log(c, "pba received is:0x%lx\n", (unsigned long)pba);
    if (int rc = vu_check_block(c, get_super_block_of_pba(dev(c), pba))) return rc;
    qlmError st = NO_ERROR;
    // The block-level answer is final for all types but user data. Only that one needs the read
    // below, to see whether the page is readable and its LBAs are still current.
    xt_u32 type = get_data_type_of_user_data(dev(c), pba, &st);
    if (st != NO_ERROR) {
        vu_log(c, "!! Invalid input pba!\n");
        return st;
    }
    int rc = 0;
    if (type == DT_USER_V) {
        auto *buf = static_cast<xt_u8 *>(qlm_vmalloc(RAW_BYTES));
        if (!buf) return ERR_NOMEM;
        std::memset(buf, 0, RAW_BYTES);
        const int r = vu_read_pba(c, 4, pba, buf);
        // Read failures become types of their own: a media error reports 13, an erased page 4.
        if (r == ERROR_MEDIA_ERROR) type = DT_GBB_V;
        else if (r == ERROR_ERASED_PAGE) type = DT_EMPTY_V;
        else if (r != 0) {
            vu_log(c, "Read Error %x, can't get this PBA's type\n", (unsigned)r);
            type = DT_READ_ERR_V;
            // Type 15 is still copied to the caller, and this code is returned after that copy.
            rc = ERROR_UNKNOWN;
        } else {
            pba_to_lba ans{};
            vu_header_parse(c, &ans, buf, pba, true);
            // The order of the tests matters, since no headers also means no valid LBAs. With 8
            // headers, 0 valid gives type 16, 3 valid gives 17, and 8 valid leaves the type at 0.
            if (ans.lba_count == 0) {
                vu_log(c, "no valid ccp in this pba\n");
                type = DT_EMPTY_V;
            } else if (ans.valid_lba_count == 0) {
                vu_log(c, "invalid user data\n");
                type = DT_INVALID_USER_V;
            } else if (ans.valid_lba_count < ans.lba_count) {
                vu_log(c, "partial invalid user data, lba count %d, valid %d\n", (int)ans.lba_count,
                       (int)ans.valid_lba_count);
                type = DT_PART_INVLD_USR_V;
            }
        }
        qlm_vfree(buf);
    }
    vu_log(c, "Data type of pba:0x%x is %d\n", (unsigned)pba, (int)type);
    // A failed copy takes precedence over the read error kept in rc.
    if (int r = vu_out(c, &type, sizeof type)) return r;
    return rc;
}

VU(dblprog)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 pba = c.a[0];
    vu_log(c, "pba received is:0x%llx\n", (unsigned long long)pba);
    if (int rc = vu_check_block(c, get_super_block_of_pba(dev(c), pba))) return rc;
    auto *buf = static_cast<xt_u8 *>(qlm_vmalloc(RAW_BYTES));
    if (!buf) return ERR_NOMEM;
    // Super block 1 gets a single attempt, the others up to ten.
    const int tries = rvn_get_super_block_of_pba(dev(c), pba) == 1 ? 1 : 10;
    xt_u32 len = 0;
    for (int i = 0; i < tries; i++) {
        qlmError st = NO_ERROR;
        len = double_program_one_chunk_data(dev(c), pba, &st);
        if (st != NO_ERROR && st != ERROR_MEDIA_ERROR) break;  // a block that holds something is never touched
        // A known filler shows whether the read delivered anything: a byte that is still 0x88 was
        // probably not overwritten.
        std::memset(buf, 0x88, RAW_BYTES);
        // The loop ends when the page can no longer be read, or when one randomly chosen byte
        // differs from the filler; otherwise the page is programmed again.
        if (vu_read_pba(c, 4, pba, buf) != 0 || buf[qlm_random() % RAW_BYTES] == 0x88) break;
        vu_log(c, "!! double program failed!, pba: 0x%llx\n", (unsigned long long)pba);
    }
    qlm_vfree(buf);
    vu_log(c, "succeed to double program, pba: 0x%llx, data len:%d\n", (unsigned long long)pba, (int)len);
    return vu_out(c, &len, sizeof len);
}

VU(getfootpba)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 pba = c.a[0];
    vu_log(c, "pba received is:0x%llx\n", (unsigned long long)pba);
    const xt_u32 b = get_super_block_of_pba(dev(c), pba);
    // Besides the card's block count, the table size is checked, because param_nps[b] is indexed
    // below.
    if (b >= c.d->card_info.num_blk || !c.d->gpmem_id || b >= mim_mem_id_count(c.d)) {
        vu_log(c, "invalid block:0x%x\n", b);
        return ERROR_UNKNOWN;
    }
    vu_log(c, "block:0x%x\n", b);
    const xt_u32 st = get_status_of_block(dev(c), b);
    vu_log(c, "current block status:%d, BS_SEALED_BLOCK is 4\n", (int)st);
    // The footer location is handed out only for a sealed block; a lower status means that the
    // block may still be written.
    if (st < BS_SEALED) {
        vu_log(c, "current block is not sealed!!, foot pba is incorrect\n");
        return ERROR_UNKNOWN;
    }
    const xt_u64 f = c.d->gpmem_id->param_nps[b].footer_pba;
    vu_log(c, "footer pba 0x%llx\n", (unsigned long long)f);
    return vu_out(c, &f, sizeof f);
}

VU(rdmpagepba)
{
    if (int rc = vu_args(c)) return rc;
    xt_u64 lba = c.a[0];
    vu_log(c, "recieve lba: %#x\n", (unsigned)lba);
    // Assumes 4096 when there is no block table, whereas sector_lba refuses the command in that
    // case.
    const xt_32 ss = c.d->gpmem_id ? c.d->gpmem_id->ps.sector_size : 4096;
    if (ss == 512) lba /= 8;
    xt_u64 ans = ALL_ONES;
    // Stays an error unless a flushed, clean page is found, so the all-ones answer and this code
    // go together.
    int rc = ERROR_UNKNOWN;
    qlm_mpage *page = nullptr;
    l2p_lookup_ctx lk;
    std::memset(&lk, 0, sizeof lk);
    lk.lba = lba;
    lk.llen = 1;
    // The context and the range are tested first; the lookup runs only if both hold. Only the page
    // is needed, so the entry itself is not read out.
    if (!c.d->l2pmap_ctx || lba >= c.d->gmap.lba_per_drive || l2p_map_lookup(c.d, &lk, &page, 0) != NO_ERROR || !page) {
        vu_log(c, "invalid lba, can't find mpage\n");
    } else {
        // The page's media location is kept in its tail while it sits on no
        // flush list (first word 0) and is clean; otherwise it has none yet.
        const xt_u64 w0 = page->tail.od_pba[0], w1 = page->tail.od_pba[1];
        if (!page->header.is_dirty && w0 == 0 && w1 != 0) ans = w1 & PBA_MASK;
        if (ans == ALL_ONES) {
            vu_log(c, "mpage is not flush yet\n");
        } else {
            vu_log(c, "swpba of this lba's l2p: 0x%llx\n", (unsigned long long)ans);
            rc = 0;
        }
    }
    // The script receives the answer on failure too, as all ones, and learns the reason from the
    // return code.
    if (c.script && vu_out(c, &ans, sizeof ans) == ERROR_UNKNOWN) return ERROR_UNKNOWN;
    return rc;
}

#pragma pack(push, 1)
// The "getmetapba" answer: the checkpoint and system-table copies, then the
// map log of the super block.
struct meta_data_answer {
    xt_u64 cur_cp_prime_pba;
    xt_u64 cur_cp_mirror_pba;
    xt_u64 next_cp_prime_pba;
    xt_u64 next_cp_mirror_pba;
    xt_u64 cur_mt_prime_pba;
    xt_u64 cur_mt_mirror_pba;
    xt_u64 next_mt_prime_pba;
    xt_u64 next_mt_mirror_pba;
    xt_u32 one;
    xt_u64 mlog_start;
};
#pragma pack(pop)
// Depends on the packing: eight 8-byte words put one at 64 and mlog_start at 68. With natural
// alignment mlog_start would move to 72 and the record would grow to 80 bytes.
static_assert(sizeof(meta_data_answer) == 76);
static_assert(offsetof(meta_data_answer, one) == 64);
static_assert(offsetof(meta_data_answer, mlog_start) == 68);

VU(getmetapba)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 pba = c.a[0];
    vu_log(c, "pba received is:0x%llx\n", (unsigned long long)pba);
    const xt_u32 b = get_super_block_of_pba(dev(c), pba);
    // The table test is needed because both param_nps[b] and popen_footer[b] are indexed with this
    // number later.
    if (b >= vu_get_max_block_num(dev(c)) || !c.d->gpmem_id || b >= mim_mem_id_count(c.d)) {
        vu_log(c, "invalid block from pba:0x%x\n", b);
        return ERROR_UNKNOWN;
    }
    vu_log(c, "block:0x%x\n", b);
    meta_data_answer a{};
    xt_u64 cp[VU_CP_INFO_WORDS];
    (void)get_cp_info(dev(c), cp);
    // The first four words are used in this order: current prime, current mirror, next prime, next
    // mirror.
    a.cur_cp_prime_pba = cp[0];
    a.cur_cp_mirror_pba = cp[1];
    a.next_cp_prime_pba = cp[2];
    a.next_cp_mirror_pba = cp[3];
    vu_log(c, "current cp prime pba:0x%x\n", (unsigned)a.cur_cp_prime_pba);
    vu_log(c, "current cp mirror pba:0x%x\n", (unsigned)a.cur_cp_mirror_pba);
    vu_log(c, "Next cp prime pba:0x%x\n", (unsigned)a.next_cp_prime_pba);
    vu_log(c, "Next cp mirror pba:0x%x\n", (unsigned)a.next_cp_mirror_pba);
    xt_u32 latest = 0, erased = 0;
    const qlmError found = fm_linear_search_latest_master_mem_id(c.d, &latest, &erased);
    // Any outcome but a found master-table block ends the command with that code, since the
    // positions below are computed from that block.
    if (found != STATUS_SEARCH_FOUND) {
        vu_log(c, "!!master mem id not found !!\n");
        return found;
    }
    // The append point is where the next copy goes; the current one ends there.
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&c.d->gpmem_id->param_nps[latest].append_point);
    const xt_u32 unit = c.d->card_info.blk0_page_data_unit;
    // With an append point of 64 and a unit of 16 the current copy is at 48 and the next at 64.
    // Below one unit no copy has been written in this block yet, so the answer is all ones.
    a.cur_mt_prime_pba = ap >= unit ? fm_mt_copy_pba(c.d, latest, ap - unit) : ALL_ONES;
    a.next_mt_prime_pba = fm_mt_copy_pba(c.d, latest, ap);
    // A mirror is looked up only for a real prime address, so the all-ones mark is passed on and
    // not translated.
    a.cur_mt_mirror_pba = a.cur_mt_prime_pba == ALL_ONES ? ALL_ONES : fm_get_mirror_pba(dev(c), a.cur_mt_prime_pba);
    a.next_mt_mirror_pba = a.next_mt_prime_pba == ALL_ONES ? ALL_ONES : fm_get_mirror_pba(dev(c), a.next_mt_prime_pba);
    vu_log(c, "current mt prime pba:0x%x\n", (unsigned)a.cur_mt_prime_pba);
    vu_log(c, "current mt mirror pba:0x%x\n", (unsigned)a.cur_mt_mirror_pba);
    vu_log(c, "Next mt prime pba:0x%x\n", (unsigned)a.next_mt_prime_pba);
    vu_log(c, "Next mt mirror pba:0x%x\n", (unsigned)a.next_mt_mirror_pba);
    auto *buf = static_cast<xt_u8 *>(qlm_vmalloc(4096));
    if (!buf) return ERR_NOMEM;
    // If no open footer exists for the block, mlog_start is read from this fill and goes out as
    // all ones.
    std::memset(buf, 0xFF, 4096);
    int rc = 0;
    const xt_u32 st = get_status_of_block(dev(c), b);
    vu_log(c, "cur blk status:%d, SEALED_BLOCK=4\n", (int)st);
    // A sealed block has its footer on flash; for an open one the footer is taken from memory.
    if (st >= BS_SEALED) {
        vu_log(c, "get map log entry from footer pba\n");
        const qlmError r = fm_read_sync(c.d, c.d->gpmem_id->param_nps[b].footer_pba, buf, 1);
        // Only this code is tested directly; after any other read outcome the footer id decides
        // whether the buffer can be used.
        if (r == ERROR_ASSERT) {
            rc = r;
        } else if (reinterpret_cast<const qlm_footer_t *>(buf)->id != L2P_MEM_ID_FOOTER) {
            vu_log(c, "read wrong footer pba, id:%x, not map log address table\n",
                   reinterpret_cast<const qlm_footer_t *>(buf)->id);
            rc = ERROR_UNKNOWN;
        } else {
            vu_log(c, "valid footer pba found, get meta done\n");
        }
    } else {
        vu_log(c, "current block is not sealed, get map log entry from open footer\n");
        if (c.d->gmap.popen_footer && c.d->gmap.popen_footer[b])
            std::memcpy(buf, c.d->gmap.popen_footer[b], sizeof(qlm_footer_t));
    }
    if (rc == 0) {
        a.one = 1;
        a.mlog_start = reinterpret_cast<const qlm_footer_t *>(buf)->mlog_start;
        vu_log(c, "map log pba:%llx\n", (unsigned long long)a.mlog_start);
        rc = vu_out(c, &a, sizeof a);
    }
    qlm_vfree(buf);
    return rc;
}
#pragma pack(push, 1)
struct t_tree_node_info {
    xt_u32 mpage_type;
    xt_u32 reserved;
    xt_u64 radix_zone_size;
    xt_u64 radix_mpage_size;
    xt_u32 radix_zone_index;
    xt_u32 radix_mpage_index;
    xt_u32 valid_radix_zone_num;
    xt_u32 valid_leaves_num;
};
#pragma pack(pop)
// The fields line up without gaps: 4 + 4 + 8 + 8 + 4 * 4 = 40.
static_assert(sizeof(t_tree_node_info) == 40);
static_assert(offsetof(t_tree_node_info, radix_zone_index) == 24);

VU(treenodeinfo)
{
    if (int rc = vu_args(c)) return rc;
    // The input is always divided by 8, whatever the drive's sector size: 80 becomes 10.
    const xt_u64 lba = c.a[0] / 8;
    vu_log(c, "%s lba : %#x\n", "qlm_blk_ftl_vu_treenodeinfo", (unsigned)lba);
    const qlm_l2pmap_ctx *m = c.d->l2pmap_ctx;
    if (!m || lba >= c.d->gmap.lba_per_drive) {
        vu_log(c, "!! Invalid argument!\n");
        return ERR_FAULT;
    }
    t_tree_node_info t{};
    t.mpage_type = m->mpage_type;
    // The zone size is stored as a power of two: an order of 20 gives 1048576 LBAs.
    t.radix_zone_size = 1ull << m->order_lba_per_zone;
    t.radix_mpage_size = m->num_entry_mpage;
    t.radix_zone_index = get_radix_zone(c.d, lba);
    xt_u32 rem = 0;
    // Needs the zone index from the line before it: the page is counted from the start of its
    // zone. The remainder, the place inside the page, is not reported.
    t.radix_mpage_index = mpage_index_in_zone(c.d, lba - get_start_lba_inzone(c.d, t.radix_zone_index), &rem);
    t.valid_radix_zone_num = m->valid_zone_num;
    t.valid_leaves_num = m->num_radix_leave;
    if (!c.script) {
        vu_log(c, "type: %d\n", (int)t.mpage_type);
        vu_log(c, "radix zone size: %d\n", (int)t.radix_zone_size);
        vu_log(c, "radix mpage size: %d\n", (int)t.radix_mpage_size);
        vu_log(c, "radix zone index: %d\n", (int)t.radix_zone_index);
        vu_log(c, "radix mpage index: %d\n", (int)t.radix_mpage_index);
        vu_log(c, "valid zone num: %d\n", (int)t.valid_radix_zone_num);
        vu_log(c, "valid leaves num: %d\n", (int)t.valid_leaves_num);
    }
    return vu_out(c, &t, sizeof t);
}
#pragma pack(push, 1)
struct flex_map_lba_info {
    xt_u64 pba;
    xt_u32 location;
    xt_u32 bitmap;
};
#pragma pack(pop)
static_assert(sizeof(flex_map_lba_info) == 16);
static_assert(offsetof(flex_map_lba_info, bitmap) == 12);

VU(getlbainfo)
{
    if (int rc = vu_args(c)) return rc;
    const char *fn = "qlm_blk_ftl_vu_getlbainfo";
    const xt_u64 lba = c.a[0];
    // A drive with fmap_size 1 is refused, and the map context must exist before the LBA is
    // checked against it.
    if (!c.d->l2pmap_ctx || c.d->fmap_size == 1 || l2p_map_general_check(c.d, lba) != NO_ERROR) {
        vu_log(c, "!! Invalid argument! lba 0x%llx of a drive with map %d\n", (unsigned long long)lba,
               (int)c.d->fmap_size);
        return ERROR_UNKNOWN;
    }
    flex_lba_where w{};
    // The helper's own error code is not passed on; any failure reads as ERROR_UNKNOWN.
    if (flex_lba_info(c.d, lba, fn, &w) != NO_ERROR) return ERROR_UNKNOWN;
    // A non-zero location means that the LBA is in the extended part, 0 the primary one; the same
    // number goes to the caller.
    vu_log(c, w.location ? "%s extended lba %lxh off %d pba %lx leading %lx\n"
                         : "%s primary lba %lxh off %d pba %lx leading %lx\n",
           fn, (unsigned long)lba, (int)w.off, (unsigned long)w.pba, (unsigned long)w.leading);
    // Filled by position, so the order here must follow the struct's fields.
    const flex_map_lba_info a{w.pba, w.location, w.bitmap};
    return vu_out(c, &a, sizeof a);
}
