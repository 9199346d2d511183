// The vendor debug command set: table, dispatcher, argument scanner and the
// conventions every handler shares.
//
// Every command can read or change internal state of the drive (raw reads
// of any flash unit, erases, bad-block marks, counters), so the ioctl that
// carries them needs CAP_SYS_ADMIN besides the drive's gate, every argument
// is checked against the drive before use, and nothing is written to the
// caller beyond the size of its output area.
#include "qlm_vu.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "qlm_vu_cmds.h"

namespace {
// Linux's own number for this capability, passed to qlm_capable() in qlm_vu_ioctl. It has to stay
// equal to the kernel's value, or the ioctl would ask for a different privilege.
constexpr int CAP_SYS_ADMIN = 21;
// Negated Linux errno values, 14 being EFAULT and 13 EACCES. Here -14 covers more than a failed
// copy: a text argument that does not scan, a block number out of range and a null drive or param
// give it too.
constexpr int ERR_FAULT = -14;
constexpr int ERR_ACCES = -13;
}  // namespace

// Builds the handler's full name from its short one, so each row needs a function
// qlm_blk_ftl_vu_<n>. Some rows share a handler (nandlog, blkdr, actblock); c.row is what tells
// such a handler which command was called. The ids have gaps and are not in order, so a row's
// position says nothing about its id. A new row goes before the closing VU_INVALID_FUNCTION_ID
// row, which ends each walk over the table, and needs VU_TABLE_ROWS raised with it.
#define H(n) qlm_blk_ftl_vu_##n
// name, id, text form, structured input, output bytes, flags, handler, help
const vu_row g_vu_table[VU_TABLE_ROWS] = {
    {"ls", 0, "", "", VU_OUT_VAR, VU_KEEP_RESULT, H(list_all), "\t\t Show all commands"},
    {"lsstream", 1, "", "", 1824, VU_KEEP_RESULT, H(lsstream), "\t\t lsstream, show the stream ids"},
    {"markbb", 2, "%llx %x", "%llx %x", 0, 0, H(markbb), "\t\t markbb pba type, mark the block of a pba bad"},
    {"geterasecount", 3, "%d", "%d", 4, 0, H(geterasecount), "\t\t geterasecount block, get erase count of a super block"},
    {"seterasecount", 4, "%d %d", "%d %d", 0, 0, H(seterasecount), "\t\t seterasecount block count, set erase count of a super block"},
    {"getsuperblkcnt", 5, "", "%d", 4, 0, H(getsuperblkcnt), "\t\t getsuperblkcnt, get super block count"},
    {"getblkseqnumber", 6, "%d", "%d", 4, 0, H(getblkseqnumber), "\t\t getblkseqnumber block, get open sequence number of a super block"},
    {"lba2pba", 7, "%llx", "%llx", 56, 0, H(lba2pba), "\t\t lba2pba lba, translate an lba to its map entry and pba"},
    {"pba2lba", 8, "%llx %x", "%llx %x %x", VU_OUT_VAR, 0, H(pba2lba), "\t\t pba2lba pba mode, list the lbas of a pba, mode 0: check, 1: list"},
    {"lastpba", 9, "%d", "%d", 8, 0, H(lastpba), "\t\t lastpba sblock, get last pba of a super block"},
    {"nextpba", 10, "%x %x", "%x %x", 16, 0, H(nextpba), "\t\t nextpba stream type, get next pba of a stream"},
    {"rdpba", 11, "%x %llx", "%llx %llx", VU_OUT_VAR, 0, H(rdpba), "\t\t rdpba mode pba, raw read of a sw pba, mode 0~4"},
    {"getdisturbthrd", 12, "%d", "%d", 4, 0, H(getdisturbthrd), "\t\t getdisturbthrd block, get read disturb threshold of a block"},
    {"ersblk", 13, "%llx %llx", "%llx %llx", 0, 0, H(ersblk), "\t\t ersblk pba slc_mode, erase the super block of a pba"},
    {"getwlth", 14, "", "", 8, 0, H(getwlth), "\t\t getwlth, get wl max and min threshold"},
    {"wlseqck", 15, "%x", "%d", 4, 0, H(wlseqck), "\t\t wlseqck mode, 0: enable, 1: disable, 2: query wl seq check"},
    {"striplist", 16, "%llx", "%llx", VU_OUT_VAR, VU_KEEP_RESULT, H(striplist), "\t\t striplist pba, list the parity strip of a pba"},
    {"xorpba", 17, "%llx", "%llx", 8, 0, H(xorpba), "\t\t xorpba pba, get the parity pba of a pba"},
    {"gc", 18, "%d", "%d", 4, 0, H(gc), "\t\t gc mode, En/Dis/query Task, 0:Dis GC 1:En GC ,2: query gc status"},
    {"convertpba", 19, "%x %llx", "%x %llx", 8, 0, H(convertpba), "\t\t convertpba pbatype, pba, convert between swpba and hwpba, pbatype:0-swpba, 1-hwpba"},
    {"getbbtable", 20, "", "%d", 1u << 20, 0, H(getbbtable), "\t\t getbbtable mode, get bad block table"},
    {"getreadcount", 21, "%d %d %d %d %d", "%d %d %d %d %d %d", 4, 0, H(getreadcount), "\t\t getreadcount sblock ch ce lun plane, get read count of a block"},
    {"setreadcount", 22, "%d %d %d %d %d %d", "%d %d %d %d %d %d", 0, 0, H(setreadcount), "\t\t setreadcount sblock ch ce lun plane count, set read count of a block"},
    {"pbalayout", 23, "%llx", "%llx", 400, 0, H(pbalayout), "\t\t pbalayout pba, show the fields of a pba"},
    {"combinepba", 24, "%d %d %d %d %d %d %d", "%d %d %d %d %d %d %d", 8, 0, H(combinepba), "\t\t combinepba ch ce lun plane block page offset, build a pba"},
    {"nandcfg", 25, "", "", 400, 0, H(nandcfg), "\t\t nandcfg, get nand configuration"},
    {"pagetype", 26, "%d", "%d", 400, 0, H(pagetype), "\t\t pagetype page, get page type"},
    {"getblocktype", 27, "%d", "%d", 4, 0, H(getblocktype), "\t\t getblocktype block, get block type"},
    {"getdatatype", 28, "%llx", "%llx", 4, 0, H(getdatatype), "\t\t getdatatype pba, get what a pba holds"},
    {"dblprog", 29, "%llx", "%llx", 4, 0, H(dblprog), "\t\t dblprog pba, program a chunk twice"},
    {"getfootpba", 31, "%llx", "%llx", 8, 0, H(getfootpba), "\t\t getfootpba pba, get footer pba of the super block of a pba"},
    {"getmetapba", 32, "%llx", "%llx", 76, 0, H(getmetapba), "\t\t getmetapba pba, get cp, mt and map log pbas of a super block"},
    {"injecterr", 33, "%x %llx %llx %x %llx %x", "%x %llx %llx %x %x %x", 32, VU_KEEP_RESULT, H(injecterr), "\t\t injecterr errtype pba mas, errtype: 1 for read, 2 for write, 4 for erase, 8 for lba mismatch"},
    {"getbbstripe", 34, "%llx", "%llx", 4096, 0, H(getbbstripe), "\t\t getbbstripe pba, get bad planes of a super block"},
    {"getrbbthrd", 35, "", "", 4, 0, H(getrbbthrd), "\t\t getrbbthrd, get retired bad block threshold"},
    {"gettemp", 36, "", "", 16, VU_KEEP_RESULT, H(gettemp), "\t\t gettemp, get nand and fpga temperature and thresholds"},
    {"setreadonly", 37, "%d", "%hhx", 0, 0, H(setreadonly), "\t\t setreadonly value, 1: read only, 0: read write"},
    {"settemp", 38, "%d %d", "%d %d", 0, VU_KEEP_RESULT, H(settemp), "\t\t settemp nand fpga, set temperature thresholds"},
    {"getchunksize", 39, "", "", 4, 0, H(getchunksize), "\t\t getchunksize, get 4k units of one program"},
    {"getgcthd", 40, "", "", 8, 0, H(getgcthd), "\t\t getgcthd, get gc start/stop threshold"},
    {"getinvalidspace", 41, "%x", "%d", 32, 0, H(getinvalidspace), "\t\t getinvalidspace block, get space of a super block"},
    {"getlwi", 42, "", "", 8, 0, H(getlwi), "\t\t getlwi, get read scrub bbd mode"},
    {"ehdone", 45, "", "", 0, VU_KEEP_RESULT, H(ehdone), "\t\t ehdone, query error handle status"},
    {"getblkcnt", 47, "", "", 16, 0, H(getblkcnt), "\t\t getblkcnt, get super block counts"},
    {"clearinjecterr", 43, "", "", 0, VU_KEEP_RESULT, H(clearinjecterr), "\t\t clearinjecterr, clear all injected errors"},
    {"rdnandlog", 44, "", "", 0, 0, H(nandlog), "\t\t rdnandlog, read nand log"},
    {"wrnandlog", 46, "", "", 0, 0, H(nandlog), "\t\t wrnandlog, write nand log"},
    {"getnandlogblk", 48, "", "", 0, 0, H(nandlog), "\t\t getnandlogblk, get nand log block"},
    {"getfreeblk", 50, "", "", 4096, 0, H(getfreeblk), "\t\t getfreeblk, list free blocks"},
    {"flushdata", 51, "%llx", "%llx", 0, 0, H(flushdata), "\t\t flushdata lba, show the stream of an lba"},
    {"enwlerltrig", 53, "%d", "%d", 0, 0, H(enwlerltrig), "\t\t enwlerltrig type, 1: trigger wl early, 0: disable"},
    {"getsbbthrd", 54, "", "", 4, 0, H(getsbbthrd), "\t\t getsbbthrd, get super bb count threshold"},
    {"getblockstat", 55, "%d", "%d", 4, 0, H(getblockstat), "\t\t getblockstat block, get block status"},
    {"startcp", 56, "%d", "%d", 0, VU_KEEP_RESULT, H(startcp), "\t\t startcp op, 0: start, 1: wait, 2: suspend checkpoint"},
    {"diswlfifochk", 57, "%d", "%d", 0, 0, H(diswlfifochk), "\t\t diswlfifochk type, 1: disable, 0: enable wl fifo size check"},
    {"getwlblk", 58, "", "", 16384, 0, H(getwlblk), "\t\t getwlblk, list wl blocks"},
    {"setwlblk", 59, "%d %d", "%d %d", 0, 0, H(setwlblk), "\t\t setwlblk block type, type 0: cold, 1: hot"},
    {"getblkrhc", 60, "%d", "%d", 4, 0, H(getblkrhc), "\t\t getblkrhc block, get recent hot count"},
    {"gcdone", 62, "", "", 0, VU_KEEP_RESULT, H(gcdone), "\t\t gcdone, query whether gc is done"},
    {"wldone", 61, "", "", 0, VU_KEEP_RESULT, H(wldone), "\t\t wldone, query whether wl is done"},
    {"setblkrhc", 63, "%d %d", "%d %d", 0, 0, H(setblkrhc), "\t\t setblkrhc block value, set recent hot count"},
    {"getclrwltrig", 65, "%d", "%d", 0, VU_KEEP_RESULT, H(getclrwltrig), "\t\t getclrwltrig type, 0: get, 1: clear wl triggered flag"},
    {"setgcthd", 64, "%d %d", "%d %d", 0, 0, H(setgcthd), "\t\t setgcthd type value, set gc start/stop threshold,type:0 for start, 1 for stop"},
    {"getclrgctrig", 66, "%d", "%d", 0, VU_KEEP_RESULT, H(getclrgctrig), "\t\t getclrgctrig type, 0: get, 1: clear gc triggered flag"},
    {"getmfbb", 67, "", "", 1u << 20, 0, H(getmfbb), "\t\t getmfbb, get manufacture bad block table"},
    {"getotpbb", 127, "", "", 1u << 20, 0, H(getotpbb), "\t\t getotpbb, get otp bad block table"},
    {"blk", 132, "%d", "%d", 0, 0, H(blk), "\t\t blk block, show a block, or blocks 0 to block-1"},
    {"scrub", 68, "%d", "%d", 0, VU_KEEP_RESULT, H(scrub), "\t\t scrub mode, set read scrub mode"},
    {"scrub_rc", 69, "%x", "%d", VU_OUT_VAR, 0, H(scrub_rc), "\t\t scrub_rc, get read scrub read count table"},
    {"gcdelay", 71, "%d %d", "%d %d", 0, 0, H(gcdelay), "\t\t gcdelay type us, 0: mlog, 1: clen read delay"},
    {"rdmpagepba", 72, "%llx", "%llx", 8, 0, H(rdmpagepba), "\t\t rdmpagepba lba, get pba of the map page of an lba"},
    {"pfinfo", 73, "", "", 4, 0, H(pfinfo), "\t\t pfinfo, whether this power on followed a power failure"},
    {"setdcepending", 74, "%d", "%llx", 0, 0, H(setdcepending), "\t\t setdcepending ms, set dce pending time"},
    {"treenodeinfo", 75, "%llx", "%llx", 40, 0, H(treenodeinfo), "\t\t treenodeinfo lba, show map tree node of a sector lba"},
    {"scrub_cur", 81, "", "", 20, 0, H(scrub_cur), "\t\t scrub_cur, get current read scrub item"},
    {"scrub_next", 82, "%x", "%d", 20, 0, H(scrub_next), "\t\t scrub_next sblock, get next read scrub item"},
    {"capthrd", 86, "%d %d %d", "%d %d %d", 8, 0, H(capthrd), "\t\t capthrd subop thrd interval, 1: set, 2: get capacitor threshold"},
    {"tbwthrd", 87, "%d %d", "%d %d", 4, 0, H(tbwthrd), "\t\t tbwthrd subop thrd, 1: set, 2: get tbw endurance"},
    {"mpeh", 131, "", "", 0, VU_KEEP_RESULT, H(mpeh), "\t\t mpeh, inject a write error at the next system pba"},
    {"st_last_pba", 145, "%x", "%d", 8, 0, H(st_last_pba), "\t\t st_last_pba stream, get last pba of a stream"},
    {"all_threshold", 146, "%x", "%d", 4, 0, H(actblock), "\t\t all_threshold stream, get active block of a stream"},
    {"actblock", 95, "%x", "%d", 4, 0, H(actblock), "\t\t actblock stream, get active block of a stream"},
    {"gcblock", 96, "", "", 8, 0, H(gcblock), "\t\t gcblock, get gc candidate and target block"},
    {"readretrycnt", 97, "", "", 4, 0, H(readretrycnt), "\t\t readretrycnt, get total read retry count"},
    {"gcstopflag", 77, "%d", "%d", 4, 0, H(gcstopflag), "\t\t gcstopflag subop flag, 0: set, 1: get gc stop flag"},
    {"getwlpehl", 80, "", "", 8, 0, H(getwlpehl), "\t\t getwlpehl, get wl high and low wear blocks"},
    {"wldonecntop", 94, "%d", "%d %d", 4, VU_KEEP_RESULT, H(wldonecntop), "\t\t wldonecntop type value, 0: set, 1: get wl done count"},
    {"wlstop", 79, "%d", "%d %d", 4, VU_KEEP_RESULT, H(wlstop), "\t\t wlstop type value, 0: set, 1: get wl stop flag"},
    {"settempsensor", 88, "%d %d", "%d %d", 0, 0, H(settempsensor), "\t\t settempsensor flag value, set temperature, value 0~120"},
    {"setavailspare", 89, "%d %d", "%d %d", 0, 0, H(setavailspare), "\t\t setavailspare flag value, set available spare, value 0~100"},
    {"getrsbitrate", 98, "", "", 4, 0, H(getrsbitrate), "\t\t getrsbitrate, get read scrub bit rate"},
    {"setrsbitrate", 99, "%d", "%d", 0, 0, H(setrsbitrate), "\t\t setrsbitrate value, set read scrub bit rate"},
    {"getlifecnt", 101, "%d", "%d", VU_OUT_VAR, 0, H(getlifecnt), "\t\t getlifecnt type, get device life count info, for type: 0 - from memory, 1 - from nor"},
    {"mpflushstopflag", 104, "%d", "%d", 0, 0, H(mpflushstopflag), "\t\t mpflushstopflag flag, 1: hold, 0: release map page flush"},
    {"lbacheck", 126, "%llx", "%llx", 0, 0, H(lbacheck), "\t\t lbacheck lba, check the metadata of an lba"},
    {"chgcapset", 103, "%d %d", "%d %d", 0, VU_KEEP_RESULT, H(chgcapset), "\t\t chgcapset valid value, set gc lba valid value"},
    {"getcmpratio", 105, "%llx %llu", "%llx %llx", 4, 0, H(getcmpratio), "\t\t getcmpratio lba len, get compression ratio of sectors"},
    {"earlyswitch", 133, "%llx %llu", "", 0, VU_KEEP_RESULT, H(earlyswitch), "\t\t earlyswitch stream block, switch the open block of a stream early"},
    {"getscrubtime", 106, "", "", 16, 0, H(getscrubtime), "\t\t getscrubtime, get read scrub times"},
    {"getscrubcnt", 107, "%llx", "%llx", 4, 0, H(getscrubcnt), "\t\t getscrubcnt pba, get read scrub count of a sw pba"},
    {"setfastreadscrub", 109, "%d", "%d", 0, 0, H(setfastreadscrub), "\t\t setfastreadscrub value, set fast read scrub mode"},
    {"enableallerr", 108, "", "", 0, VU_KEEP_RESULT, H(enableallerr), "\t\t enableallerr, enable all injected errors"},
    {"setreadprefetch", 111, "%d", "%hx", 0, 0, H(setreadprefetch), "\t\t setreadprefetch value, set read prefetch mode"},
    {"triggerreadprefetch", 112, "%d", "%hx", 0, 0, H(triggerreadprefetch), "\t\t triggerreadprefetch value, trigger read prefetch"},
    {"getprefetchbuffer", 113, "", "", VU_OUT_VAR, 0, H(getprefetchbuffer), "\t\t getprefetchbuffer, get prefetch buffer lbas"},
    {"disablehwflush", 114, "%d", "%d", 0, 0, H(disablehwflush), "\t\t 'disablehwflush 0/1', disable hw flush during pf, 1 for disable hw flush, 0 for enable hw flush"},
    {"getidlegcinfo", 116, "", "", 8, 0, H(getidlegcinfo), "\t\t getidlegcinfo, get idle gc threshold and trigger time"},
    {"getmpageflushthrottle", 117, "", "", 4, 0, H(getmpageflushthrottle), "\t\t getmpageflushthrottle, get map page flush throttle"},
    {"injpciecrc", 120, "%d", "%d", 0, VU_KEEP_RESULT, H(injpciecrc), "\t\t injpciecrc flag, set pcie crc error injection"},
    {"stopehwrite", 121, "%d", "%d", 0, 0, H(stopehwrite), "\t\t stopehwrite type, 1: stop, 0: allow eh write"},
    {"sealsysblkdr", 134, "", "", 0, VU_KEEP_RESULT, H(blkdr), "\t\t sealsysblkdr, data retention of sealed system blocks"},
    {"opensysblkdr", 135, "", "", 0, VU_KEEP_RESULT, H(blkdr), "\t\t opensysblkdr, data retention of open system blocks"},
    {"sealusrblkdr", 137, "", "", 0, VU_KEEP_RESULT, H(blkdr), "\t\t sealusrblkdr, data retention of sealed user blocks"},
    {"openursblkdr", 136, "", "", 0, VU_KEEP_RESULT, H(blkdr), "\t\t openursblkdr, data retention of open user blocks"},
    {"mpagedebugprint", 144, "", "", 0, 0, H(mpagedebugprint), "\t\t mpagedebugprint, print map page state"},
    {"setvt", 147, "%d", "%hhx", 0, 0, H(setvt), "\t\t setvt value, set read scrub read retry vt threshold"},
    {"getvt", 148, "", "", 1, 0, H(getvt), "\t\t getvt, get read scrub read retry vt threshold"},
    {"stopmigration", 149, "%d", "%d", 0, 0, H(stopmigration), "\t\t stopmigration type, 1: stop, 0: allow migration"},
    {"getextendresource", 150, "", "", 4, 0, H(getextendresource), "\t\t getextendresource, get free map pages"},
    {"getlbainfo", 151, "%d", "%llx", 16, VU_KEEP_RESULT, H(getlbainfo), "\t\t getlbainfo lba, show the flex map entry of an lba"},
    {"getextendresourceflag", 152, "", "", 4, 0, H(getextendresourceflag), "\t\t getextendresourceflag, get flex out of space flag"},
    {"getmapmode", 153, "", "", 4, 0, H(getmapmode), "\t\t getmapmode, get lbas per map entry"},
    {"injlogprint", 125, "%x", "%llx", 0, VU_KEEP_RESULT, H(injlogprint), "\t\t injlogprint flag, 1: start, 0: end injection log print"},
    {"setmpagegcpad", 154, "%d", "%d", 0, 0, H(setmpagegcpad), "\t\t setmpagegcpad type, 1: speed up map page gc padding"},
    {"", VU_INVALID_FUNCTION_ID, "", "", 0, 0, nullptr, ""},
};
#undef H

// ---- Scanner -------------------------------------------------------------------

const char *qlm_sscanf(const char *pos, const char *fmt, void *dest)
{
    // Accepting a null pos lets a caller chain calls: once one argument fails, the next call fails
    // as well instead of reading through a null pointer.
    if (!pos || !fmt || !dest) return nullptr;
    while (*pos == ' ') pos++;
    // A missing argument ends here. Text that is empty or holds nothing but spaces is a failure,
    // not a value of 0.
    if (!*pos) return nullptr;
    // Converts from a copy of the token alone, so that a conversion never
    // skips to the next argument.
    char tok[130];
    // Copies up to the next space or the end of the text, at most 129 characters plus the NUL. The
    // rest of a longer token is not dropped: the returned position points into it, and the next
    // call reads it as a further argument.
    size_t n = 0;
    while (pos[n] && pos[n] != ' ' && n + 1 < sizeof tok) {
        tok[n] = pos[n];
        n++;
    }
    tok[n] = 0;
    // The format must be exactly one of the four below. Anything else, such as "%hx", leaves got
    // at 0 and fails, so the text column of the table can use no other conversions. The caller
    // picks dest to fit: 4 bytes for %d and %x, 8 bytes for %llx and %llu.
    int got = 0;
    if (!std::strcmp(fmt, "%d")) got = std::sscanf(tok, "%d", static_cast<int *>(dest));
    else if (!std::strcmp(fmt, "%x")) got = std::sscanf(tok, "%x", static_cast<unsigned *>(dest));
    else if (!std::strcmp(fmt, "%llx")) got = std::sscanf(tok, "%llx", static_cast<unsigned long long *>(dest));
    else if (!std::strcmp(fmt, "%llu")) got = std::sscanf(tok, "%llu", static_cast<unsigned long long *>(dest));
    // One converted value is enough, whatever follows it in the token. "12abc" under %d gives 12,
    // and "0x10" under %d gives 0 because the scan stops at the x, while the same text under %x
    // gives 16. In each case the whole token is used up.
    if (got != 1) return nullptr;
    return pos + n;
}

// ---- Handler helpers -------------------------------------------------------------

void vu_log(vu_call &c, const char *fmt, ...)
{
    // A message is cut at 511 characters. It is then handed on as an argument of "%s", so a
    // percent sign that came in with the formatted data is not taken as a conversion a second
    // time.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    rvn_log(c.d->rvn_devID, BLK_ERH, PL_ACT, "%s", line);
}

namespace {

// Width in bytes of each conversion of a format list, in order.
int widths(const char *fmt, xt_u32 w[8])
{
    // Stops at 8 entries because that is the size of the caller's array. The s++ steps past the
    // percent sign just handled, so strchr finds the next one. "%llx %x" gives 8 and 4, and
    // returns 2.
    int n = 0;
    for (const char *s = fmt; (s = std::strchr(s, '%')) && n < 8; s++) {
        // The order of the tests matters: "%hhx" also begins with "%h", so the one-byte form has
        // to be tried before the two-byte one. Whatever has no length prefix counts as 4 bytes.
        if (!std::strncmp(s, "%ll", 3)) w[n++] = 8;
        else if (!std::strncmp(s, "%hh", 3)) w[n++] = 1;
        else if (!std::strncmp(s, "%h", 2)) w[n++] = 2;
        else w[n++] = 4;
    }
    return n;
}

}  // namespace

// Fills c.a from the text line or from the caller's input record, depending on c.script, and
// returns 0 or a negative or error code that the handler has to check before it uses c.a. On a
// text failure the arguments scanned before the bad one are already stored. With `quiet` the log
// line is left out, but the return value is the same.
int vu_args(vu_call &c, bool quiet)
{
    xt_u32 w[8];
    // Entries beyond the row's own columns read as 0, whichever form the call has.
    std::memset(c.a, 0, sizeof c.a);
    if (!c.script) {
        // Walks the text format and the text in step. For markbb, "%llx %x", the line "1f000 2"
        // gives c.a[0] = 0x1f000 and c.a[1] = 2. Text left over after the last conversion is not
        // looked at.
        const int n = widths(c.row->tfmt, w);
        const char *pos = reinterpret_cast<const char *>(c.p->cmdline_buf);
        const char *f = c.row->tfmt;
        for (int i = 0; i < n; i++) {
            f = std::strchr(f, '%');
            // qlm_sscanf compares the whole format string, so each conversion is cut out on its
            // own. The buffer starts zeroed and takes at most 7 characters, which keeps it
            // terminated.
            char conv[8] = {};
            size_t k = std::strcspn(f, " ");
            std::memcpy(conv, f, k < sizeof conv - 1 ? k : sizeof conv - 1);
            f += k;
            // The variable has to have the width that the conversion writes. A %d value goes
            // through an unsigned 32-bit variable and is widened without its sign: -1 arrives in
            // c.a as 0xffffffff, and a handler that wants a signed number must cast it back to 32
            // bits.
            if (w[i] == 8) {
                unsigned long long v = 0;
                pos = qlm_sscanf(pos, conv, &v);
                c.a[i] = v;
            } else {
                unsigned v = 0;
                pos = qlm_sscanf(pos, conv, &v);
                c.a[i] = v;
            }
            if (!pos) {
                if (!quiet) vu_log(c, "!! Invalid argument!\n");
                return ERR_FAULT;
            }
        }
        return 0;
    }
    // The structured format can differ from the text one. getsuperblkcnt takes no text argument
    // but has a 4-byte structured input, so a structured caller must supply those bytes when the
    // handler reads its arguments.
    const int n = widths(c.row->sfmt, w);
    xt_u32 size = 0;
    for (int i = 0; i < n; i++) size += w[i];
    // A row without structured input never touches databuf_in_addr, so the caller may leave that
    // field unset.
    if (!size) return 0;
    if (qlm_copy_from_user(c.in, reinterpret_cast<const void *>(c.p->databuf_in_addr), size) != 0)
        return ERROR_UNKNOWN;
    // The fields lie packed in column order, with no alignment padding. For injecterr, "%x %llx
    // %llx %x %x %x", they start at bytes 0, 4, 12, 20, 24 and 28, 32 bytes in all. A caller that
    // fills a plain C struct has to pack it the same way.
    xt_u32 off = 0;
    for (int i = 0; i < n; i++) {
        // The value is cleared first because a narrow field fills just its first bytes; on a
        // little-endian machine these are the low ones. setreadonly's "%hhx" therefore reads one
        // byte and gives 0 to 255.
        xt_u64 v = 0;
        std::memcpy(&v, c.in + off, w[i]);
        c.a[i] = v;
        off += w[i];
    }
    return 0;
}

// Stores the caller-visible result and marks it as set. Without the mark, qlm_dispatch_vu_command
// would replace it with the handler's return code for a structured call whose row lacks
// VU_KEEP_RESULT.
void vu_result(vu_call &c, xt_u64 v)
{
    c.p->result = v;
    c.result_set = true;
}

// Hands a handler's finished record to a structured caller, all n bytes or, if the output area is
// smaller, none. Failure shows in param->result as all ones. The return value alone is not enough:
// a short output area returns 0, a failed copy ERROR_UNKNOWN.
int vu_out(vu_call &c, const void *rec, xt_u64 n, bool say)
{
    // A text call gets no record, and this returns 0 without looking at the output fields.
    if (!c.script) return 0;
    // The size is compared before any byte is copied. A record of 56 bytes with an output area of
    // 40 leaves the area untouched.
    if (c.p->databuf_outsize < n) {
        vu_result(c, ~0ull);
        return 0;
    }
    if (qlm_copy_to_user(reinterpret_cast<void *>(c.p->databuf_out_addr), rec, n) != 0) {
        if (say) vu_log(c, "copy data to user failed\n");
        vu_result(c, ~0ull);
        return ERROR_UNKNOWN;
    }
    return 0;
}

// Accepts block numbers 0 to num_blk - 1, so a drive with 1000 blocks takes 999 and refuses 1000.
// Since blk is unsigned, a negative number from the text line is refused too: -1 becomes
// 4294967295, though the log shows it as -1 again.
int vu_check_block(vu_call &c, xt_u32 blk)
{
    const xt_u32 max = c.d->card_info.num_blk;
    if (blk < max) return 0;
    vu_log(c, "!! Invalid block number:%d, maxmum block number is:%d!\n", (int)blk, (int)max - 1);
    return ERR_FAULT;
}

// ---- Listing ---------------------------------------------------------------------

int qlm_blk_ftl_vu_list_all(vu_call &c)
{
    // The readable listing goes to the log for a text call only. It stops at the closing row,
    // whose empty name and help are not printed.
    if (!c.script) {
        vu_log(c, "All VU Command:\n\n");
        for (const vu_row *r = g_vu_table; r->id != VU_INVALID_FUNCTION_ID; r++) vu_log(c, "\n\t%s %s", r->name, r->help);
    }
    vu_log(c, "copy vu command table:\n\n");
    // This path does its own size check instead of using vu_out, and is reached by text calls as
    // well. A caller whose output area is below VU_TABLE_BYTES gets all ones as result and a
    // return of 0.
    if (c.p->databuf_outsize < VU_TABLE_BYTES) {
        vu_result(c, ~0ull);
        return 0;
    }
    // The table is rebuilt in the layout the caller expects, as g_vu_table itself holds pointers
    // that mean nothing outside this program. The copy is taken from the heap and must be freed on
    // the way out.
    auto *rows = static_cast<vu_handler_table_t *>(qlm_malloc(VU_TABLE_BYTES));
    if (!rows) return -12;
    // Clearing the buffer does two jobs: bytes not filled below go out as zeros instead of old
    // heap contents, and strncpy, which stops one byte short of each field, always leaves a NUL at
    // its end.
    std::memset(rows, 0, VU_TABLE_BYTES);
    // Runs over all rows including the closing one, so the caller can find the end of the list by
    // VU_INVALID_FUNCTION_ID as the loops here do.
    for (int i = 0; i < VU_TABLE_ROWS; i++) {
        std::strncpy(rows[i].vu_name, g_vu_table[i].name, sizeof rows[i].vu_name - 1);
        rows[i].vu_funcid = g_vu_table[i].id;
        std::strncpy(rows[i].vu_helpmsg, g_vu_table[i].help, sizeof rows[i].vu_helpmsg - 1);
    }
    (void)qlm_copy_to_user(reinterpret_cast<void *>(c.p->databuf_out_addr), rows, VU_TABLE_BYTES);
    qlm_free(rows);
    return 0;
}

// ---- Dispatcher ------------------------------------------------------------------

int qlm_dispatch_vu_command(qlm_mul_drv *drive, vu_param_t *param)
{
    // Runs one command: checks the drive's gate, finds the row by func_id, decides between text
    // and structured form, calls the handler and settles param->result. The return value is the
    // handler's, or a code of its own when no handler ran. The privilege check is not here but in
    // qlm_vu_ioctl, so another caller has to make its own.
    if (!drive || !param) return ERR_FAULT;
    const xt_u8 dev = drive->rvn_devID;
    // The gate is tested before the table is searched, so while it is closed a caller cannot tell
    // a known id from an unknown one.
    if (qlm_atomic_read(&drive->enable_vu_flag) == 0) {
        rvn_log(dev, BLK_ERH, PL_ACT, "\r\n\r\n-->>VU function is closed\n");
        return ERROR_CODE;
    }
    const vu_row *row = g_vu_table;
    for (;; row++) {
        // The closing row has to be recognised before the ids are compared. Otherwise a func_id
        // equal to VU_INVALID_FUNCTION_ID would match it and call its null handler. An unknown id
        // is logged and answered with NO_ERROR, and param->result stays as it came in.
        if (row->id == VU_INVALID_FUNCTION_ID) {
            rvn_log(dev, BLK_ERH, PL_ACT, "\n       !!! VU command not found,func id:%d !!!\n", (int)param->func_id);
            return NO_ERROR;
        }
        // Compared at full 64 bits: func_id 7 runs lba2pba, while 0x100000007 matches nothing
        // instead of being cut down to 7.
        if ((xt_u64)(xt_64)row->id == param->func_id) break;
    }
    // The text is taken as ending at its last byte when the caller left no NUL.
    param->cmdline_buf[sizeof param->cmdline_buf - 1] = 0;
    qlm_usleep(10);
    rvn_log(dev, BLK_ERH, PL_LOG, "\r\n\r\n-->>Exec VU: %s, param:%s\n", row->name,
            reinterpret_cast<const char *>(param->cmdline_buf));
    // Starts zeroed, so result_set is false until the handler calls vu_result. It lives on the
    // stack for this one call, and a handler must not keep a pointer to it.
    vu_call c{};
    c.d = drive;
    c.p = param;
    c.row = row;
    // An empty text selects the structured form. A text caller of a command without arguments
    // therefore has to put something in the buffer; a single space is enough, as the scanner skips
    // it.
    c.script = param->cmdline_buf[0] == 0;
    const int rc = row->handler(c);
    // For a structured call the return code becomes the result, unless the handler set one or the
    // row asks to keep the caller's value. The cast through 32 bits drops the sign extension: -14
    // is stored as 0xfffffff2, which stays distinct from the all-ones mark of vu_out.
    if (c.script && !c.result_set && !(row->flags & VU_KEEP_RESULT)) param->result = (xt_u64)(xt_u32)rc;
    return rc;
}

// Entry from the ioctl. A return of 0 means the record made the round trip, not that the command
// worked: the command's own code is in rec.status and its value in rec.param.result. The other
// returns are -19 without a drive, -13 without the capability and -14 for a failed copy.
int qlm_vu_ioctl(qlm_mul_drv *drive, void *user)
{
    if (!drive) return -19;
    // Tested before the caller's record is read, so an unprivileged call ends without touching
    // `user`.
    if (!qlm_capable(CAP_SYS_ADMIN)) return ERR_ACCES;
    // The command works on this local copy, so the caller cannot change func_id or the text
    // between the dispatcher's checks and the handler's use of them. The data buffers are not part
    // of it; the record just holds their addresses, which must go through the copy functions.
    qlm_vu_ioctl_rec rec;
    if (qlm_copy_from_user(&rec, user, sizeof rec) != 0) return ERR_FAULT;
    rec.status = qlm_dispatch_vu_command(drive, &rec.param);
    // The whole record goes back, whatever the status. If this copy fails, the command has already
    // run and its effects on the drive remain, so -14 does not mean that nothing happened.
    if (qlm_copy_to_user(user, &rec, sizeof rec) != 0) return ERR_FAULT;
    return 0;
}
