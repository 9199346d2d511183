// Vendor debug commands that forward to the device layer: block tables,
// address helpers, error injection, temperature, capacitor and endurance
// settings, life counters, read scrub and wear-levelling lists. Ranges the
// block FTL can check (superblock, channel, chip enable, LUN) are checked
// against the card's geometry before the device layer is called.
#include <cstring>

#include "bb_report.h"
#include "block.h"
#include "cp_writer.h"
#include "drive_service.h"
#include "err_inject.h"
#include "gc.h"
#include "grown_bad.h"
#include "log.h"
#include "perf_stat.h"
#include "pf_services.h"
#include "qlm_vu_cmds.h"
#include "read.h"
#include "read_scrub.h"
#include "support_dump.h"
#include "thermal.h"
#include "vendor_blk.h"
#include "wear_level.h"

namespace {

// Must stay equal to what vu_args returns for text that does not parse, because some handlers
// compare its answer with this constant.
constexpr int ERR_FAULT = -14;
// Returned when a working buffer cannot be allocated, before the device layer is asked for
// anything.
constexpr int ERR_NOMEM = -12;
// 1048576 bytes, used both for the buffer and for the copy, so a structured caller needs an output
// area of at least this size to get a table.
constexpr xt_u32 BB_TABLE_BYTES = 1u << 20;
// Marks an address that is not valid and, written to the result, an output record that was not
// delivered.
constexpr xt_u64 ALL_ONES = ~0ull;
// The life-counter record the device layer keeps in NOR.
constexpr xt_u32 LIFE_NOR_RECORD = 2;

// The device layer identifies a drive by this byte, not by the drive pointer.
xt_u8 dev(const vu_call &c) { return c.d->rvn_devID; }
// Keeps the low 32 bits of the 64-bit slot: 0x100000002 reads as 2. Handlers that must notice the
// upper half look at c.a directly.
xt_u32 u32(const vu_call &c, int i) { return (xt_u32)c.a[i]; }

// A working buffer of `n` bytes filled with `fill`, released on every path.
struct vu_buf {
    // Null when the allocation failed, so each user tests it before passing it on.
    void *p;
    xt_u64 n;
    // The fill value decides what the caller sees in places the device layer does not write: 0xFF
    // bytes read as all ones, 0 as zero entries. It also keeps old memory contents out of the
    // copied record.
    vu_buf(xt_u64 size, int fill) : p(qlm_vmalloc(size)), n(size)
    {
        if (p) std::memset(p, fill, size);
    }
    ~vu_buf() { qlm_vfree(p); }
    // A copy would hold the same pointer, and both destructors would free it.
    vu_buf(const vu_buf &) = delete;
    vu_buf &operator=(const vu_buf &) = delete;
};

// Copies a u32 or u64 answer in the structured form.
int out32(vu_call &c, xt_u32 v) { return vu_out(c, &v, sizeof v); }
int out64(vu_call &c, xt_u64 v) { return vu_out(c, &v, sizeof v); }

// The table commands: a 1 MiB buffer of 0xFF the device layer fills.
int bb_table(vu_call &c, xt_u32 (*fill)(vu_call &, void *))
{
    // The fill argument is a plain function pointer, so a lambda passed here cannot capture; it
    // reaches the drive through the vu_call it is given.
    vu_buf b(BB_TABLE_BYTES, 0xFF);
    if (!b.p) return ERR_NOMEM;
    // The value returned by fill is not used: the whole buffer is copied out, and places fill left
    // alone stay 0xFF.
    fill(c, b.p);
    return vu_out(c, b.p, BB_TABLE_BYTES);
}

// A two-state switch above 1 is refused.
bool bad_type(vu_call &c, xt_u32 t)
{
    // True means refused and already logged; the calling handler still has to return its own
    // error.
    if (t <= 1) return false;
    vu_log(c, "!! Invalid vu cmd type:%d\n", (int)t);
    return true;
}

// The checks of the read-count commands, in their order: 0 or -14.
int check_die(vu_call &c, xt_u32 sb, xt_u32 ch, xt_u32 ce, xt_u32 lun)
{
    // The superblock is tested first, then chip enable, channel and LUN, so with several bad
    // values only the first in this order is reported. Limits are exclusive: num_ce 4 accepts 0 to
    // 3.
    if (int rc = vu_check_block(c, sb)) return rc;
    const qlm_board_nand_type &g = c.d->card_info;
    if (ce >= g.num_ce) {
        vu_log(c, "!! Invalid ce:%d, maxmum is:%d!\n", (int)ce, (int)g.num_ce);
        return ERR_FAULT;
    }
    if (ch >= g.num_ch) {
        vu_log(c, "!! Invalid ch:%d, maxmum is:%d!\n", (int)ch, (int)g.num_ch);
        return ERR_FAULT;
    }
    if (lun >= g.num_lun) {
        vu_log(c, "!! Invalid lun:%d, maxmum is:%d!\n", (int)lun, (int)g.num_lun);
        return ERR_FAULT;
    }
    return 0;
}

}  // namespace

// Opens a handler definition with the name and signature that VU_HANDLERS declares in
// qlm_vu_cmds.h. A new handler needs its suffix in that list too, or the table has no declaration
// to refer to.
#define VU(n) int qlm_blk_ftl_vu_##n(vu_call &c)

// ---- Superblock and bad-block tables -------------------------------------------

VU(markbb)
{
    // The text form is scanned by hand here, not by vu_args, so that the message can say which of
    // the two arguments is missing.
    if (!c.script) {
        unsigned long long pba = 0;
        unsigned type = 0;
        const char *pos = qlm_sscanf(reinterpret_cast<const char *>(c.p->cmdline_buf), "%llx", &pba);
        if (!pos) {
            vu_log(c, "!! Invalid argument (pba)!\n");
            return ERR_FAULT;
        }
        // Scanning goes on where the first token ended, and the type is hexadecimal as well: "1a2b
        // 1" gives pba 0x1a2b and type 1.
        if (!qlm_sscanf(pos, "%x", &type)) {
            vu_log(c, "!! Invalid argument (type)!\n");
            return ERR_FAULT;
        }
        // Stored in the slots vu_args would have filled, so the checks below serve both forms.
        c.a[0] = pba;
        c.a[1] = type;
    } else if (int rc = vu_args(c)) {
        return rc;
    }
    const xt_u64 pba = c.a[0];
    const xt_u32 type = u32(c, 1);
    // All ones is the marker for no address and is refused before a superblock is derived from it.
    if (pba == ALL_ONES) {
        vu_log(c, "!! Invalid pba: 0x%llxh\n", (unsigned long long)pba);
        return ERR_FAULT;
    }
    if (type > 1) {
        vu_log(c, "!! Invalid type: 0x%xh\n", type);
        return ERR_FAULT;
    }
    // The range check works on superblocks, so the address is translated first.
    if (int rc = vu_check_block(c, get_super_block_of_pba(dev(c), pba))) return rc;
    vu_log(c, "Markbb: input pba:%x\n", (unsigned)pba);
    qlmError st = NO_ERROR;
    // The outcome comes back through st, which has to start as NO_ERROR for the test below to mean
    // anything.
    vu_mark_bb(dev(c), pba, type, &st);
    if (st != NO_ERROR) {
        vu_log(c, "!! Input pba invalid!\n");
        return st;
    }
    vu_log(c, "pba:%llx has been marked as BB\n", (unsigned long long)pba);
    return 0;
}

// The pattern of the simple queries: fetch the arguments, check the superblock, ask the device
// layer, log, copy. The text form gets its answer from the log line, since vu_out copies in the
// structured form only.
VU(geterasecount)
{
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    const xt_u32 n = get_erase_count_of_block(dev(c), u32(c, 0));
    vu_log(c, "super block:%d, erase count:%d \n", (int)u32(c, 0), (int)n);
    return out32(c, n);
}

VU(seterasecount)
{
    if (int rc = vu_args(c)) {
        // Only an input record that could not be read gets this message; text that does not parse
        // has been reported by vu_args already.
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data to user failed\n");
        return rc;
    }
    const xt_u32 b = u32(c, 0);
    if (int rc = vu_check_block(c, b)) return rc;
    vu_log(c, "set erase count, block:%d, erase count\n", (int)b);
    set_erase_count_of_block(dev(c), b, u32(c, 1));
    // The count is read back from the device layer, so the log shows what is now stored and not
    // merely what was asked for.
    vu_log(c, "erase count of block:%d has been set to be:%d\n", (int)b, (int)get_erase_count_of_block(dev(c), b));
    return 0;
}

VU(getsuperblkcnt)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 n = c.d->card_info.num_blk;
    // The text form reports the card's block count whatever the argument. In the structured form 0
    // selects that same count and any other value the number of available blocks.
    if (!c.script) {
        vu_log(c, ">> super block count:%d \n", (int)n);
        return 0;
    }
    return out32(c, u32(c, 0) ? rvn_get_avail_blk_num(dev(c)) : n);
}

VU(lastpba)
{
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "parameter received is: sblock:%d\n", (int)u32(c, 0));
    const xt_u64 pba = vu_get_sblock_last_pba(dev(c), u32(c, 0));
    // The log shows the low 32 bits of the address; the copied record carries all 64.
    vu_log(c, "last PBA in this block is :0x%x\n", (unsigned)pba);
    return out64(c, pba);
}

VU(nextpba)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 stream = u32(c, 0), type = u32(c, 1);
    vu_log(c, "stream received is:0x%x, type %x\n", stream, type);
    // The status must be looked at before the address is used, as a stream without a next address
    // reports that through st alone.
    qlmError st = NO_ERROR;
    const xt_u64 pba = vu_get_next_pba(dev(c), stream, type, &st);
    vu_log(c, "get next pba info:0x%x\n", (unsigned)pba);
    if (st != NO_ERROR) {
        vu_log(c, "!! Cannot get next pba for stream 0x%x !\n", stream);
        return st;
    }
    // Preset to all ones so that a caller whose stream yields an address out of range receives a
    // recognisable record and not leftovers.
    xt_u64 rec[2] = {ALL_ONES, ALL_ONES};
    if (get_super_block_of_pba(dev(c), pba) > vu_get_max_block_num(dev(c))) {
        vu_log(c, "    sw pba invalid\n");
        // The answer of this copy is dropped because the command ends in ERROR_UNKNOWN either way.
        vu_out(c, rec, sizeof rec);
        return ERROR_UNKNOWN;
    }
    // The 16-byte record holds the software address first and the hardware address translated from
    // it second.
    rec[0] = pba;
    rec[1] = rvn_obtain_hw_pba(dev(c), pba);
    vu_log(c, "    sw pba:0x%llx, hw pba:0x%llx\n", (unsigned long long)rec[0], (unsigned long long)rec[1]);
    return vu_out(c, rec, sizeof rec);
}

VU(actblock)
{
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "stream received is:0x%x\n", u32(c, 0));
    const xt_u32 b = vu_get_act_block(dev(c), u32(c, 0));
    vu_log(c, "get active block info:0x%x\n", b);
    return out32(c, b);
}

VU(st_last_pba)
{
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "stream received is:0x%x\n", u32(c, 0));
    const xt_u64 pba = vu_get_last_pba(dev(c), u32(c, 0));
    vu_log(c, "get last pba info:0x%llx\n", (unsigned long long)pba);
    return out64(c, pba);
}

VU(getblocktype)
{
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    const xt_u32 t = get_block_type(dev(c), u32(c, 0));
    vu_log(c, "block: %d, block type:%d\n", (int)u32(c, 0), (int)t);
    return out32(c, t);
}

VU(getblockstat)
{
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    const xt_u32 s = get_status_of_block(dev(c), u32(c, 0));
    vu_log(c, "block: %d, block status:%d\n", (int)u32(c, 0), (int)s);
    return out32(c, s);
}

VU(getdisturbthrd)
{
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    const xt_u32 t = get_read_disturb_threshold_of_block(dev(c), u32(c, 0));
    vu_log(c, "the block %d to get distrub threshold is: %d", (int)u32(c, 0), (int)t);
    return out32(c, t);
}

VU(ersblk)
{
    const int rc = vu_args(c);
    // Text that does not parse is answered with ERROR_UNKNOWN here, so -14 from this command means
    // that the superblock was out of range.
    if (rc == ERR_FAULT) return ERROR_UNKNOWN;
    if (rc) return rc;
    vu_log(c, "parameter received is:0x%llx\n", (unsigned long long)c.a[0]);
    // The argument is an address inside the block; its superblock is worked out for the check,
    // while the erase call receives the address itself.
    if (int r = vu_check_block(c, get_super_block_of_pba(dev(c), c.a[0]))) return r;
    return rvn_vu_erase_sblock(dev(c), c.a[0], (xt_u8)c.a[1]);
}

VU(getreadcount)
{
    if (int rc = vu_args(c)) return rc;
    // The structured record keeps the count (ignored here) before the plane.
    const xt_u32 plane = c.script ? u32(c, 5) : u32(c, 4);
    // Slots 0 to 3 mean the same in both forms; only the slots after them differ.
    const xt_u32 sb = u32(c, 0), ch = u32(c, 1), ce = u32(c, 2), lun = u32(c, 3);
    if (int rc = check_die(c, sb, ch, ce, lun)) return rc;
    // The last two arguments are 0 because the address serves just to find the block entity. The
    // device layer keeps the count per entity and superblock.
    const xt_u64 pba = combine_pba(dev(c), ch, ce, lun, plane, sb, 0, 0);
    const xt_u32 ent = get_block_entity_of_pba(dev(c), pba);
    const xt_u32 n = get_read_count_of_block(dev(c), ent, sb);
    vu_log(c, "block_entity:%d, super block:%d, read count:%d , plane %d\n", (int)ent, (int)sb, (int)n, (int)plane);
    return out32(c, n);
}

VU(setreadcount)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 sb = u32(c, 0), ch = u32(c, 1), ce = u32(c, 2), lun = u32(c, 3);
    // Plane and count swap places between the forms. With slot 4 holding 1 and slot 5 holding 500,
    // the text form means plane 1, count 500, while the structured form means count 1, plane 500.
    const xt_u32 plane = c.script ? u32(c, 5) : u32(c, 4);
    const xt_u32 count = c.script ? u32(c, 4) : u32(c, 5);
    if (int rc = check_die(c, sb, ch, ce, lun)) return rc;
    const xt_u64 pba = combine_pba(dev(c), ch, ce, lun, plane, sb, 0, 0);
    const xt_u32 ent = get_block_entity_of_pba(dev(c), pba);
    vu_log(c, "read count from user:%d \n", (int)count);
    set_read_count_of_block(dev(c), ent, sb, count);
    // The count shown comes from a fresh read of the device layer after the set.
    vu_log(c, "read count of super block:%d has been set to:%d entity %d, plane %d\n", (int)sb,
           (int)get_read_count_of_block(dev(c), ent, sb), (int)ent, (int)plane);
    return 0;
}

VU(getbbtable)
{
    xt_u32 mode = 0;
    // The text form never reaches vu_args because of the short circuit and always asks for mode 0.
    if (c.script && vu_args(c) == 0) mode = u32(c, 0);  // a failed copy reads as mode 0
    vu_buf b(BB_TABLE_BYTES, 0xFF);
    if (!b.p) return ERR_NOMEM;
    get_bb_table(dev(c), b.p, mode, BB_TABLE_BYTES);
    return vu_out(c, b.p, BB_TABLE_BYTES);
}

VU(getmfbb)
{
    // On a NAND that supports OTP the answer comes from the same call that getotpbb uses;
    // otherwise the get_mfbb_table call fills the buffer.
    return bb_table(c, [](vu_call &k, void *p) {
        return is_nand_support_otp(k.d->rvn_devID) ? get_otpbb_table(k.d->rvn_devID, p, BB_TABLE_BYTES)
                                                    : get_mfbb_table(k.d->rvn_devID, p, BB_TABLE_BYTES);
    });
}

VU(getotpbb)
{
    return bb_table(c, [](vu_call &k, void *p) { return get_otpbb_table(k.d->rvn_devID, p, BB_TABLE_BYTES); });
}

VU(getbbstripe)
{
    if (int rc = vu_args(c)) return rc;
    if (int rc = vu_check_block(c, get_super_block_of_pba(dev(c), c.a[0]))) return rc;
    // Room for 512 addresses of 8 bytes. Entries that are not filled read as all ones, the value
    // markbb refuses as an address.
    vu_buf b(4096, 0xFF);
    if (!b.p) return ERR_NOMEM;
    get_bad_block_of_sblock(dev(c), c.a[0], static_cast<xt_u64 *>(b.p));
    return vu_out(c, b.p, 4096);
}

VU(getrbbthrd)
{
    const xt_u32 t = get_retired_bb_threshold_of_sblock(dev(c));
    vu_log(c, "retired BB threshold:%d\n", (int)t);
    // Copied in both forms.
    if (c.p->databuf_outsize < sizeof t) {
        vu_result(c, ALL_ONES);
        return 0;
    }
    // The output address is a caller's address kept as an integer, so it is never dereferenced
    // here; a nonzero answer from the copy means it failed.
    if (qlm_copy_to_user(reinterpret_cast<void *>(c.p->databuf_out_addr), &t, sizeof t) != 0) {
        vu_log(c, "copy data to user failed\n");
        vu_result(c, ALL_ONES);
        return ERROR_UNKNOWN;
    }
    return 0;
}

VU(getfreeblk)
{
    vu_buf b(4096, 0);
    if (!b.p) return ERR_NOMEM;
    // The last argument counts u32 entries, not bytes: 4096 / 4 is 1024 blocks. Entries not
    // written stay 0.
    rvn_vu_get_free_block(dev(c), static_cast<xt_u32 *>(b.p), 4096 / 4);
    return vu_out(c, b.p, 4096);
}

VU(blk)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 max = vu_get_max_block_num(dev(c));
    const xt_u32 b = u32(c, 0);
    // With max 1000, an argument of 5 shows block 5 alone, while 1000 or 5000 shows blocks 0 to
    // 999.
    if (b < max) {
        blk_status_show(dev(c), b);
        return 0;
    }
    // Any other value shows every block below it, bounded by the table.
    for (xt_u32 i = 0; i < b && i < max; i++) blk_status_show(dev(c), i);
    return 0;
}

VU(earlyswitch)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u8 stream = (xt_u8)c.a[0];
    const xt_u32 blk = (xt_u32)c.a[1];
    // The full 64-bit slot is tested because the range check sees 32 bits only: 0x100000005 would
    // otherwise pass as block 5. Block 0 skips the range check and is handed to the device layer
    // as it is.
    if (c.a[1] > 0xFFFFFFFFull || (blk && vu_check_block(c, blk))) return ERR_FAULT;
    // The device layer leaves a block alone that is not the stream's open
    // one or holds no data yet (switched, it would stop the stream): the
    // operator is told, not answered as if the switch had been set.
    if (!rvn_set_early_switch_block(dev(c), stream, blk)) {
        vu_log(c, "no early switch on stream %d, block %d: not its open block, or no data in it yet\n", (int)stream,
               (int)blk);
        // Puts the failure in the parameter record too, so a structured caller sees it there as
        // well as in the answer.
        if (c.script) vu_result(c, ERROR_UNKNOWN);
        return ERROR_UNKNOWN;
    }
    vu_log(c, "set early switch on stream %d, block %d\n", (int)stream, (int)blk);
    return 0;
}

// ---- Address helpers -----------------------------------------------------------

VU(convertpba)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 type = u32(c, 0);
    const xt_u64 pba = c.a[1];
    const xt_u64 conv = rvn_convert_pba(dev(c), type, pba);
    vu_log(c, "parameter received is: pba type[0x%16llx]:0x%x,pba[0x%16llx]:0x%x, pba after convert:0x%llx\n",
           (unsigned long long)(uintptr_t)&c.a[0], type, (unsigned long long)(uintptr_t)&c.a[1], (unsigned)pba,
           (unsigned long long)conv);
    // The copy comes before the test for zero, so a structured caller receives the converted value
    // even when the command then ends in an error.
    if (int rc = out64(c, conv)) return rc;
    // A converted address of 0 counts as a failed conversion.
    if (conv == 0) {
        if (c.script) vu_result(c, ERROR_UNKNOWN);
        return ERROR_UNKNOWN;
    }
    return 0;
}

VU(pbalayout)
{
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "the PBA received is: 0x%llx\n", (unsigned long long)c.a[0]);
    // 400 bytes are 100 u32 entries. get_pba_layout is not told the size, so whatever it writes
    // has to fit in here; if the layout grows, the buffer and the copy must grow together.
    vu_buf b(400, 0);
    if (!b.p) return ERR_NOMEM;
    get_pba_layout(dev(c), c.a[0], static_cast<xt_u32 *>(b.p));
    return vu_out(c, b.p, 400);
}

VU(combinepba)
{
    if (int rc = vu_args(c)) return rc;
    // The arguments follow the parameter order of combine_pba: channel, chip enable, LUN, plane,
    // superblock, then the two values the read-count commands leave at 0.
    const xt_u64 pba = combine_pba(dev(c), u32(c, 0), u32(c, 1), u32(c, 2), u32(c, 3), u32(c, 4), u32(c, 5), u32(c, 6));
    vu_log(c, "PBA is:0x%llx\n", (unsigned long long)pba);
    return out64(c, pba);
}

VU(nandcfg)
{
    vu_buf b(400, 0);
    if (!b.p) return ERR_NOMEM;
    // As in pbalayout, no size is passed, so the configuration must fit in 100 entries.
    get_nand_cfg(dev(c), static_cast<xt_u32 *>(b.p));
    return vu_out(c, b.p, 400);
}

VU(pagetype)
{
    if (int rc = vu_args(c)) return rc;
    vu_buf b(400, 0);
    if (!b.p) return ERR_NOMEM;
    get_page_type(dev(c), u32(c, 0), static_cast<xt_u32 *>(b.p));
    return vu_out(c, b.p, 400);
}

VU(striplist)
{
    // Any argument failure answers 0, and the structured form learns of it from the result: -14
    // cast to 32 bits, 0xFFFFFFF2, without sign extension into the upper half.
    if (vu_args(c)) {
        if (c.script) vu_result(c, (xt_u32)ERR_FAULT);
        return 0;
    }
    if (!c.script) vu_log(c, "sw pba received is:0x%llx\n", (unsigned long long)c.a[0]);
    vu_log(c, "pba list:\n");
    // Slot 0 is for the count and slots 1 to 32 for addresses, which is why the device layer is
    // given &list[1].
    xt_u64 list[33] = {};
    const xt_u32 n = get_rrb_strip_pba_list(dev(c), c.a[0], &list[1]);
    list[0] = n;
    // The count is printed as list[0], so three addresses give four lines.
    for (xt_u32 i = 0; i <= n && i < 33; i++) vu_log(c, "list[%d]:0x%x\n", (int)i, (unsigned)list[i]);
    // Only the used part is copied: a count of 3 gives 8 * 4 = 32 bytes.
    const int rc = vu_out(c, list, 8ull * (n + 1));
    // A result written during the copy, such as the all ones of an area that is too small, must
    // not be replaced by the return code.
    if (c.script && !c.result_set) vu_result(c, (xt_u32)rc);
    return rc;
}

VU(xorpba)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u64 x = get_rrb_xor_pba(dev(c), c.a[0]);
    vu_log(c, "xor pba:0x%x\n", (unsigned)x);
    return out64(c, x);
}

VU(getchunksize)
{
    const xt_u32 n = c.d->card_info.page_data_unit;
    vu_log(c, "chunk size for one program(4k based) %d,\n", (int)n);
    // The last argument keeps vu_out from logging a failed copy; the error is still returned.
    return vu_out(c, &n, sizeof n, false);
}

VU(getwlth)
{
    // The maximum comes first in the record, then the minimum.
    const xt_u32 rec[2] = {get_wl_max_threshold(dev(c)), get_wl_min_threshold(dev(c))};
    vu_log(c, "WL max threshold 0x%x, min threshold 0x%x\n", rec[0], rec[1]);
    return vu_out(c, rec, sizeof rec, false);
}

// ---- Error injection and data retention -----------------------------------------

VU(injecterr)
{
    if (int rc = vu_args(c)) return rc;
    // Zeroed first because the whole element goes back to the caller, including fields not set
    // below.
    vu_error_inject_element_t e{};
    e.errtype = u32(c, 0);
    e.hw_pba = c.a[1];
    e.mask = c.a[2];
    e.enable = u32(c, 3);
    e.is_hw = u32(c, 4);
    e.errmode = u32(c, 5);
    vu_log(c, "inject ER: errtype:0x%x, hw pba:0x%llx, mask:0x%llx, enable:0x%x, is_hw: %d, err_mode: %d\n", e.errtype,
           (unsigned long long)e.hw_pba, (unsigned long long)e.mask, e.enable, (int)e.is_hw, (int)e.errmode);
    // The hardware path needs is_hw set and a type other than 8. Type 2 with is_hw 1 goes to
    // rvn_vu_inject_err_hw, while type 8 goes to rvn_vu_inject_error whatever is_hw says.
    const int r = (int)((e.is_hw && e.errtype != 8) ? rvn_vu_inject_err_hw(dev(c), &e) : rvn_vu_inject_error(dev(c), &e));
    if (c.script) {
        // The element is copied after the injection, so anything the device layer changed in it
        // reaches the caller.
        if (vu_out(c, &e, sizeof e, false) == ERROR_UNKNOWN) return ERROR_UNKNOWN;
        // The injection's own answer becomes the result unless the copy has already written one.
        if (!c.result_set) vu_result(c, (xt_u32)r);
    }
    return r;
}

VU(clearinjecterr)
{
    rvn_clear_all_injected_error(dev(c));
    vu_log(c, "clear all injected error\n");
    if (c.script) vu_result(c, 0);
    return 0;
}

VU(enableallerr)
{
    rvn_enable_all_injected_error(dev(c));
    vu_log(c, "enable all injected error\n");
    if (c.script) vu_result(c, 0);
    return 0;
}

VU(mpeh)
{
    qlmError st = NO_ERROR;
    const xt_u64 pba = vu_get_next_pba(dev(c), SYS_MP_STREAM, 0, &st);
    // Without a next address on the stream there is nowhere to inject, and the command ends with
    // 0.
    if (st != NO_ERROR) return 0;
    vu_error_inject_element_t e{};
    e.errtype = 2;
    // The element takes a hardware address, so the stream's software address is translated first.
    e.hw_pba = rvn_obtain_hw_pba(dev(c), pba);
    e.mask = ALL_ONES;
    e.enable = 1;
    return (int)rvn_vu_inject_error(dev(c), &e);
}

VU(injpciecrc)
{
    if (int rc = vu_args(c)) return rc;
    rvn_set_pcie_crc_flag(dev(c), (xt_u8)c.a[0]);
    vu_log(c, "vu set pcie error inj flag: %d\n", (int)u32(c, 0));
    if (c.script) vu_result(c, 0);
    return 0;
}

VU(injlogprint)
{
    if (int rc = vu_args(c)) return rc;
    // The structured form packs both values into one u64, flag in the low half and gap in the high
    // half: 0x000003E800000001 is flag 1 with a gap of 1000 us. The text form has no gap and uses
    // 0.
    const xt_u32 flag = (xt_u32)c.a[0];
    const xt_u32 gap = c.script ? (xt_u32)(c.a[0] >> 32) : 0;
    if (!c.script) vu_log(c, "Injection print setting:%d (1 on, 0 off) print gap %d(us)\n", (int)flag, (int)gap);
    rvn_vu_inject_log_print(dev(c), flag, gap);
    vu_log(c, "succeed to inject/close log print: flag %d: (1 start, 0 end), print gap: %d (us)\n", (int)flag, (int)gap);
    if (c.script) vu_result(c, 0);
    return 0;
}

VU(blkdr)
{
    // One handler serves several rows, so the row's id decides the action. Any id other than 134,
    // 135 and 137 takes the last branch; a new row using this handler needs its own case in both
    // the name and the call.
    const xt_32 id = c.row->id;
    const char *name = id == 134 ? "qlm_blk_ftl_vu_sealsysblkdr"
                       : id == 135 ? "qlm_blk_ftl_vu_opensysblkdr"
                       : id == 137 ? "qlm_blk_ftl_vu_sealusrblkdr"
                                   : "qlm_blk_ftl_vu_openusrblkdr";
    vu_log(c, "%s\n", name);
    if (id == 134) vu_sealed_sys_blk_dr(dev(c), 1);
    else if (id == 135) vu_open_sys_blk_dr(dev(c), 1);
    else if (id == 137) vu_sealed_urs_blk_dr(dev(c), 1);
    else vu_open_usr_blk_dr(dev(c), 1);
    return 0;
}

// ---- Temperature, capacitor, endurance, spare, life counters, mode, checkpoints -----

VU(gettemp)
{
    // Zeroed so that the copy below has defined contents even when the temperatures could not be
    // read.
    vu_temp_setting_t t{};
    const qlmError st = rvn_vu_get_temeperature(dev(c), &t);
    if (st != NO_ERROR) vu_log(c, "can't get correct temp, try later\n");
    else
        vu_log(c, "nand temp thrd:%d, cur:%d, fpga temp thrd:%d, cur:%d\n", (int)t.nand_temp_thrd,
               (int)t.nand_current_temp, (int)t.fpga_temp_thrd, (int)t.fpga_current_temp);
    if (!c.script) return st;
    // The status is written first and replaced by all ones if the record cannot be delivered. A
    // failed reading still copies the record, with the failure in the result.
    vu_result(c, (xt_u32)st);
    if (c.p->databuf_outsize < sizeof t) {
        vu_result(c, ALL_ONES);
        return st;
    }
    if (qlm_copy_to_user(reinterpret_cast<void *>(c.p->databuf_out_addr), &t, sizeof t) != 0) {
        vu_result(c, ALL_ONES);
        return ERROR_UNKNOWN;
    }
    return st;
}

VU(settemp)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_result(c, ALL_ONES);
        return rc;
    }
    rvn_vu_set_temeperature_thrd(dev(c), u32(c, 0), u32(c, 1));
    return 0;
}

VU(settempsensor)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 flag = u32(c, 0), val = u32(c, 1);
    // The comparison is unsigned, so -1, which is 0xFFFFFFFF in 32 bits, is refused along with
    // 121; 120 itself is accepted.
    if (val > 120) {
        vu_log(c, "temp_val should be 0~120 \n");
        return ERROR_UNKNOWN;
    }
    rvn_vu_set_temeperature(dev(c), flag, val);
    vu_log(c, "vu set temp. flag: %d val: %d\n", (int)flag, (int)val);
    return 0;
}

VU(setavailspare)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 flag = u32(c, 0), val = u32(c, 1);
    // 100 is still accepted; as an unsigned value, a negative number is too large and is refused.
    if (val > 100) {
        vu_log(c, "available_spare_val should be 0~100 \n");
        return ERROR_UNKNOWN;
    }
    rvn_vu_set_available_spare(dev(c), flag, val);
    vu_log(c, "vu set available spare. flag: %d val: %d\n", (int)flag, (int)val);
    return 0;
}

VU(capthrd)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data from user failed\n");
        return rc;
    }
    const xt_u32 op = u32(c, 0), thrd = u32(c, 1), interval = u32(c, 2);
    vu_log(c, "cap subop: %d, thrd: %d, interval: %d\n", (int)op, (int)thrd, (int)interval);
    // Operation 1 sets the threshold and the interval. Operation 2 reads both back and ignores the
    // other two arguments.
    if (op == 1) {
        rvn_vu_set_capacitor_threshold(dev(c), thrd, interval);
        return 0;
    }
    if (op == 2) {
        xt_u32 rec[2] = {};
        rvn_vu_get_capacitor_threshold(dev(c), &rec[0], &rec[1]);
        if (!c.script) {
            vu_log(c, "cur thrd is %d\n", (int)rec[0]);
            vu_log(c, "cur interval is %d\n", (int)rec[1]);
            return 0;
        }
        return vu_out(c, rec, sizeof rec);
    }
    vu_log(c, "invalid subop\n");
    return 0;
}

VU(tbwthrd)
{
    if (int rc = vu_args(c)) {
        if (rc == ERROR_UNKNOWN) vu_log(c, "copy data from user failed\n");
        return rc;
    }
    const xt_u32 op = u32(c, 0), thrd = u32(c, 1);
    vu_log(c, "tbw subop: %d, thrd %d \n", (int)op, (int)thrd);
    if (op == 1) {
        rvn_vu_set_tbw_endurance(dev(c), thrd);
        return 0;
    }
    // The threshold argument plays no part when reading; the text form gets the value from the
    // log, the structured form as a u32.
    if (op == 2) {
        const xt_u32 cur = rvn_vu_get_tbw_endurance(dev(c));
        if (!c.script) {
            vu_log(c, "cur thrd is %d\n", (int)cur);
            return 0;
        }
        return out32(c, cur);
    }
    vu_log(c, "invalid subop\n");
    return 0;
}

VU(getlifecnt)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 type = u32(c, 0);
    vu_log(c, "%s, type: %d\n", "qlm_blk_ftl_vu_getlifecnt", (int)type);
    if (type > 1) {
        vu_log(c, "!! Invalid argument! type cannot be %d\n", (int)type);
        return ERROR_UNKNOWN;
    }
    // Sixteen words cover the larger of the two answers: type 0 uses the first 4 (16 bytes), type
    // 1 all 16 (64 bytes).
    xt_u32 w[16] = {};
    if (type == 0) {
        vu_get_life_cnt_info(dev(c), 0, &w[0], &w[1], &w[2], &w[3]);
        vu_log(c,
               "Life Count Info in Memory:Total Life Count: 0x%x, Life A Count: 0x%x, Total Life Count blk 0/1 max: "
               "0x%x, Life A Count blk 0/1 max: 0x%x\n",
               w[0], w[1], w[2], w[3]);
        return vu_out(c, w, 16);
    }
    // NOR form: the driver reads the record the NOR keeps; the answer holds
    // it for each of the four copies, interleaved in pairs of copies.
    xt_u32 rec[4] = {};
    // Type 1 of the command maps to record 2 of the device layer. It is read once before the loop,
    // so the four copies in the answer carry equal values.
    if (vu_get_life_cnt_info(dev(c), LIFE_NOR_RECORD, &rec[0], &rec[1], &rec[2], &rec[3]) != NO_ERROR)
        return ERROR_UNKNOWN;
    static const char *const names[4] = {"B1C1", "B1C2", "B2C1", "B2C2"};
    for (int k = 0; k < 4; k++) {
        // The bases for k = 0 to 3 are 0, 2, 8 and 10. Each copy fills base, base + 1, base + 4
        // and base + 5, so k = 1 takes words 2, 3, 6 and 7, and together the four copies fill all
        // 16 words without overlap.
        const int base = (k / 2) * 8 + (k % 2) * 2;
        w[base] = rec[0];
        w[base + 1] = rec[1];
        w[base + 4] = rec[2];
        w[base + 5] = rec[3];
        vu_log(c,
               "Life Count Info in NOR: %s Total Life Count: 0x%x, Life A Count: 0x%x, Total Life Count blk 0/1 max: "
               "0x%x, Life A Count blk 0/1 max: 0x%x\n",
               names[k], w[base], w[base + 1], w[base + 4], w[base + 5]);
    }
    return vu_out(c, w, 64);
}

VU(setreadonly)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 v = (xt_u8)c.a[0];
    // The text form checks the whole value because 256 would narrow to 0 and switch read-only mode
    // off; the structured form looks at the low byte alone.
    if (v > 1 || (!c.script && c.a[0] > 1)) {
        vu_log(c, "!! Invalid argument value:%d!\n", (int)u32(c, 0));
        return ERR_FAULT;
    }
    // The mode is changed through the drive's state machine and not by writing read_mode, so the
    // messages below report the mode the drive is in after the transition.
    qlm_mdrv_state_machine(c.d, v ? QLM_DEVICE_STATE_READONLY : QLM_DEVICE_STATE_RUNNING);
    vu_log(c, "set read only mode, current mode:%d\n", (int)c.d->read_mode);
    vu_log(c, c.d->read_mode ? "read only mode has been enabled!\n" : "read only mode has been disabled!\n");
    return 0;
}

VU(pfinfo)
{
    vu_log(c, "%s handle\n", "qlm_blk_ftl_vu_pfinfo");
    // The sense is inverted: a nonzero report gives 0, a zero report gives 1.
    const xt_u32 pf = rvn_report_gsd(dev(c)) ? 0 : 1;
    if (!c.script) vu_log(c, "current power on did pf: %d\n", (int)pf);
    return out32(c, pf);
}

VU(startcp)
{
    // Arguments that cannot be read skip the switch, so no checkpoint call is made. Starting and
    // waiting are separate commands: 0 starts a checkpoint, 1 waits for its write to finish.
    if (vu_args(c) == 0) {
        switch (u32(c, 0)) {
        case 0:
            vu_log(c, "start a checkpoint by VU\n");
            rvn_start_checkpoint(dev(c));
            break;
        case 1:
            vu_log(c, "wait checkpoint\n");
            rvn_wait_checkpoint_write_done(dev(c));
            vu_log(c, "checkpoint done\n");
            break;
        case 2:
            rvn_suspend_checkpoint(dev(c));
            vu_log(c, "suspend checkpoint dump!\n");
            break;
        default:
            vu_log(c, "invalid cp opcode\n");
        }
    }
    if (c.script) vu_result(c, 0);
    return 0;
}

// ---- Read scrub, read retry, read threshold, hardware flush -----------------------

VU(getlwi)
{
    // A fixed answer: the record is the 8-byte value 1, and the device layer is not asked.
    const xt_u64 mode = 1;
    vu_log(c, "Query Read Scrub bbd mode: %x cmd_buf[0]=%d\n", 1u, (int)c.p->cmdline_buf[0]);
    return vu_out(c, &mode, sizeof mode);
}

VU(scrub)
{
    if (int rc = vu_args(c)) return rc;
    rvn_vu_set_scrub_read_mode(dev(c), u32(c, 0));
    if (c.script) vu_result(c, 0);
    return 0;
}

VU(scrub_rc)
{
    // The command uses no argument, so text that does not parse is ignored quietly; only an input
    // record that cannot be read ends it.
    if (int rc = vu_args(c, true); rc == ERROR_UNKNOWN) {
        vu_log(c, "copy data to user failed\n");
        return ERR_FAULT;
    }
    vu_buf b(8192, 0xFF);
    if (!b.p) return ERR_NOMEM;
    xt_u32 total = 0;
    // Page 0 also delivers the total number of pages, from which the size of the caller's area is
    // worked out.
    const qlmError st = vu_get_scrub_rc_table(dev(c), 0, static_cast<xt_u64 *>(b.p), &total);
    if (st != NO_ERROR) return st;
    if (!c.script) return 0;
    // The two counts and the first page, then each further page after them.
    const xt_u64 need = 8192ull + (total > 1 ? (xt_u64)(total - 1) * 4096 : 0);
    if (c.p->databuf_outsize < need) {
        vu_result(c, ALL_ONES);
        return 0;
    }
    char *out = reinterpret_cast<char *>(c.p->databuf_out_addr);
    if (qlm_copy_to_user(out, b.p, 8192) != 0) {
        vu_log(c, "copy data to user failed\n");
        return ERROR_UNKNOWN;
    }
    for (xt_u32 pg = 1; pg < total; pg++) {
        if (vu_get_scrub_rc_table(dev(c), pg, static_cast<xt_u64 *>(b.p), &total) != NO_ERROR) break;
        // Page 1 lands at offset 8192 and page 2 at 12288. Every page is fetched into the same
        // buffer, so it has to be copied out before the next one is read.
        if (qlm_copy_to_user(out + 8192 + (xt_u64)(pg - 1) * 4096, b.p, 4096) != 0) {
            vu_log(c, "copy data to user failed\n");
            return ERROR_UNKNOWN;
        }
    }
    return 0;
}

VU(scrub_cur)
{
    VU_RS_ITEM_INFO r{};
    const qlmError st = vu_get_scrub_cur_info(dev(c), &r);
    if (st != NO_ERROR) return st;
    return vu_out(c, &r, sizeof r);
}

VU(scrub_next)
{
    const int rc = vu_args(c);
    // The same mapping as in ersblk: text that does not parse becomes ERROR_UNKNOWN, which leaves
    // -14 for a block out of range.
    if (rc == ERR_FAULT) return ERROR_UNKNOWN;
    if (rc) return rc;
    if (int r = vu_check_block(c, u32(c, 0))) return r;
    VU_RS_ITEM_INFO r{};
    const qlmError st = vu_get_scrub_next_info(dev(c), u32(c, 0), &r);
    if (st != NO_ERROR) return st;
    return vu_out(c, &r, sizeof r);
}

VU(readretrycnt)
{
    const xt_u32 n = vu_get_read_retry_count(dev(c));
    vu_log(c, "total read retry count: %d\n", (int)n);
    return out32(c, n);
}

VU(getrsbitrate)
{
    const xt_u32 n = get_dr_eer_cnt(dev(c));
    vu_log(c, "read scrub bit rate: %d\n", (int)n);
    return out32(c, n);
}

VU(setrsbitrate)
{
    if (int rc = vu_args(c)) return rc;
    set_dr_eer_cnt(dev(c), u32(c, 0));
    // Reads the value back after setting it, so the log shows what the device layer now holds.
    vu_log(c, "set read scrub bit rate, current value:%d\n", (int)get_dr_eer_cnt(dev(c)));
    return 0;
}

VU(getscrubtime)
{
    _read_scrub_time_info t{};
    get_read_scrub_time(dev(c), &t);
    vu_log(c, "once read scrub time: %d s\n", (int)t.once_time);
    vu_log(c, "full read scrub time: %d s\n", (int)t.full_time);
    return vu_out(c, &t, sizeof t);
}

VU(getscrubcnt)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u32 n = get_read_scrub_status(dev(c), c.a[0]);
    vu_log(c, "read scrub count for sw pba: 0x%llx is %d\n", (unsigned long long)c.a[0], (int)n);
    if (int rc = out32(c, n)) return rc;
    // All ones from the device layer means there is no count. The value has been copied by then,
    // so the caller sees it together with the error.
    return n == 0xFFFFFFFFu ? ERROR_UNKNOWN : 0;
}

VU(setfastreadscrub)
{
    if (int rc = vu_args(c)) return rc;
    enable_fast_read_scrub_mode(dev(c), (xt_u8)c.a[0]);
    vu_log(c, "set read scrub bit rate, current value:%d\n", (int)get_dr_eer_cnt(dev(c)));
    return 0;
}

VU(getvt)
{
    const xt_u8 v = rvn_vu_get_rs_rd_retry_vt_thd(dev(c));
    vu_log(c, "RS vt thd: %d\n", (int)v);
    // The output record is a single byte, unlike the u32 of most counters here.
    return vu_out(c, &v, sizeof v);
}

VU(setvt)
{
    if (int rc = vu_args(c)) return rc;
    // Read before the new value is set, as the log line needs both.
    const xt_u8 old = rvn_vu_get_rs_rd_retry_vt_thd(dev(c));
    const xt_u8 v = (xt_u8)c.a[0];
    rvn_vu_set_rs_rd_retry_vt_thd(dev(c), v);
    vu_log(c, "RS vt thd was changed from %d to %d\n", (int)old, (int)v);
    return 0;
}

VU(disablehwflush)
{
    if (int rc = vu_args(c)) return rc;
    const xt_u8 v = (xt_u8)c.a[0];
    // A nonzero value disables the flush and 0 enables it again; the argument is cut to one byte
    // first.
    disable_hw_flush(dev(c), v);
    vu_log(c, "disable hw flush during pf, current value: %d, state: %s\n", (int)v, v ? "disabled" : "enabled");
    return 0;
}

// ---- Wear-levelling block lists and triggers ---------------------------------------

VU(getwlblk)
{
    vu_buf b(16384, 0);
    if (!b.p) return ERR_NOMEM;
    // The size is given in entries: 16384 / 4 = 4096. The answer is kept in r and returned after
    // the copy, so a failed copy takes precedence over it.
    const int r = rvn_vu_get_wl_blocks(dev(c), static_cast<xt_u32 *>(b.p), 16384 / 4);
    const gc_t *gc = static_cast<const gc_t *>(c.d->gc);
    // The drive may have no GC state, in which case 0 is logged. The relaxed atomic load gives one
    // whole value even if another thread is changing it, and a log line needs no ordering beyond
    // that.
    vu_log(c, "gc->idle_gc_threshold:%d\n", gc ? (int)__atomic_load_n(&gc->idle_gc_threshold, __ATOMIC_RELAXED) : 0);
    if (int rc = vu_out(c, b.p, 16384)) return rc;
    return r;
}

VU(setwlblk)
{
    if (int rc = vu_args(c)) return rc;
    vu_log(c, "set wl block parameter: block:%d, type:%d\n", (int)u32(c, 0), (int)u32(c, 1));
    // Checked here because the block number goes straight to the wear-levelling lists; the type is
    // passed on for the device layer to judge, and its answer becomes the command's.
    if (int rc = vu_check_block(c, u32(c, 0))) return rc;
    return rvn_vu_set_wl_blocks_hot_cold(dev(c), u32(c, 0), u32(c, 1));
}

VU(enwlerltrig)
{
    if (int rc = vu_args(c)) return rc;
    // Tested on 32 bits before the cast to a byte, so 256 is refused and does not slip through as
    // 0.
    if (bad_type(c, u32(c, 0))) return ERR_FAULT;
    trigger_wl_early(dev(c), (xt_u8)u32(c, 0));
    vu_log(c, u32(c, 0) ? "trigger_wl_early flag was enabled! \n" : "trigger_wl_early flag was disabled! \n");
    return 0;
}

VU(nandlog) { return 0; }
