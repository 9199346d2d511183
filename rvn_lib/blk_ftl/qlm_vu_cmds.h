// Handlers of the vendor debug commands (one per command; the table in
// qlm_vu.cpp names them). Device-layer forwards in qlm_vu_dev.cpp, address
// translation and raw reads in qlm_vu_xlat.cpp, the block FTL's own state
// and tuning in qlm_vu_ftl.cpp.
#pragma once

#include "qlm_vu.h"

// Each X(n) entry stands for one handler, and the suffix must match the n of its VU(n) definition
// letter for letter. An entry is not tied to a single table row: blkdr serves several rows and
// picks its action by the row's id. Every line of the list except the last has to end in a
// backslash, or the macro stops there and the names below it are parsed as code.
#define VU_HANDLERS(X)                                                                                              \
    X(list_all) X(markbb) X(geterasecount) X(seterasecount) X(getsuperblkcnt) X(lastpba) X(nextpba)                \
    X(getdisturbthrd) X(ersblk) X(getwlth) X(striplist) X(xorpba) X(convertpba) X(getbbtable) X(getreadcount)      \
    X(setreadcount) X(pbalayout) X(combinepba) X(nandcfg) X(pagetype) X(getblocktype) X(injecterr) X(getbbstripe)  \
    X(getrbbthrd) X(gettemp) X(setreadonly) X(settemp) X(getchunksize) X(getlwi) X(clearinjecterr) X(nandlog)      \
    X(getfreeblk) X(enwlerltrig) X(getblockstat) X(startcp) X(getwlblk) X(setwlblk) X(getmfbb) X(getotpbb) X(blk)  \
    X(scrub) X(scrub_rc) X(pfinfo) X(scrub_cur) X(scrub_next) X(capthrd) X(tbwthrd) X(mpeh) X(st_last_pba)         \
    X(actblock) X(readretrycnt) X(settempsensor) X(setavailspare) X(getrsbitrate) X(setrsbitrate) X(getlifecnt)    \
    X(earlyswitch) X(getscrubtime) X(getscrubcnt) X(setfastreadscrub) X(enableallerr) X(disablehwflush)            \
    X(injpciecrc) X(blkdr) X(setvt) X(getvt) X(injlogprint)                                                        \
    X(lba2pba) X(pba2lba) X(rdpba) X(getdatatype) X(dblprog) X(getfootpba) X(getmetapba) X(flushdata)              \
    X(rdmpagepba) X(treenodeinfo) X(getlbainfo)                                                                    \
    X(lsstream) X(getblkseqnumber) X(wlseqck) X(gc) X(getgcthd) X(getinvalidspace) X(ehdone) X(getblkcnt)          \
    X(getsbbthrd) X(diswlfifochk) X(getblkrhc) X(gcdone) X(wldone) X(setblkrhc) X(getclrwltrig) X(setgcthd)        \
    X(getclrgctrig) X(gcdelay) X(setdcepending) X(gcblock) X(gcstopflag) X(getwlpehl) X(wldonecntop) X(wlstop)     \
    X(mpflushstopflag) X(lbacheck) X(chgcapset) X(getcmpratio) X(setreadprefetch) X(triggerreadprefetch)           \
    X(getprefetchbuffer) X(getidlegcinfo) X(getmpageflushthrottle) X(stopehwrite) X(mpagedebugprint)               \
    X(stopmigration) X(getextendresource) X(getextendresourceflag) X(getmapmode) X(setmpagegcpad)

// Pasting the suffix onto the prefix turns X(gc) into int qlm_blk_ftl_vu_gc(vu_call &c). That
// signature is the one vu_handler_fn expects, so each declared name fits the handler column of a
// row.
#define VU_DECLARE(n) int qlm_blk_ftl_vu_##n(vu_call &c);
// Only the declaring macro is undefined afterwards; VU_HANDLERS stays available to any file that
// includes this header.
VU_HANDLERS(VU_DECLARE)
#undef VU_DECLARE
