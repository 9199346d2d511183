// Fuzz target of the power-fail replay of a flex map: the map log of one
// user block as the replay reads it back (its entries and CLEN bytes),
// replayed into a flex map (map unit 4 or 8) that already holds the chunks of
// an older and of a newer block. The input: a byte whose low bit chooses the
// map unit, a 16-bit count of map-log entries, the entries (LBA, map entry),
// then the CLEN bytes. Runs longer than a map takes and lengths that run out
// assert before anything is installed (checks of their own): the input's
// runs stay within 67 chunks past their first and the lengths it leaves out
// read as 16, so that inputs reach the map. Whatever the log says, the
// replay must end, never freeze the drive and answer 0, and, when it ends
// well, have changed no LBA the log does not name, never replaced a chunk
// with an older one and left no LBA that was mapped empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flex_pf_replay.h"
#include "fuzz_input.h"
#include "fuzz_seed.h"
#include "hdr_abstr.h"
#include "map_rig.h"
#include "pf_recovery.h"
#include "recovery_util.h"

namespace {

constexpr xt_u64 kCap = 8192;
constexpr xt_u32 kReplayed = 5, kOlder = 6, kNewer = 7;
constexpr xt_u32 kMaxEntries = 512;

// A run of `n` chunks from `first`, each `len` long, one after the other.
std::vector<mentry> chunks(xt_u8 dev, mentry first, xt_u32 n, xt_u8 len)
{
    std::vector<mentry> out{first};
    qlmError st = NO_ERROR;
    while (out.size() < n && st == NO_ERROR) out.push_back(chunk_after(dev, out.back(), len, &st));
    return out;
}

mentry entry(xt_u64 pba, xt_u32 len)
{
    mentry e{};
    e.pba = pba;
    e.comp_len = len;
    return e;
}

// The map before the replay: the older block's chunks over the first half,
// whole groups of 8; the newer block's over a stretch inside it, groups of 4
// that straddle the groups of 8.
bool fill(map_rig::map &m)
{
    mim_mem_id_t *t = m.d.gpmem_id;
    t->ps.param[kReplayed].open_sequence_number = 40;
    t->ps.param[kOlder].open_sequence_number = 30;
    t->ps.param[kNewer].open_sequence_number = 50;
    for (xt_u32 b : {kReplayed, kOlder, kNewer}) t->ps.param[b].stream = 0;
    const xt_u8 dev = m.d.rvn_devID;
    // A run of chunks each, from a page of its own (8 channels of 64 pages).
    const auto at = [](xt_u32 sb, xt_u64 run) { return map_rig::map::pba(sb, (xt_u32)(run % 64), (xt_u32)(run / 64)); };
    for (xt_u64 lba = 0; lba < kCap / 2; lba += 8)
        if (m.write(lba, chunks(dev, entry(at(kOlder, lba / 8), 10), 8, 10)) != NO_ERROR) return false;
    for (xt_u64 lba = 1002; lba < 1402; lba += 4)
        if (m.write(lba, chunks(dev, entry(at(kNewer, (lba - 1002) / 4), 20), 4, 20)) != NO_ERROR) return false;
    return true;
}

void put_entry(std::vector<xt_u8> &s, xt_u64 lba, mentry e)
{
    fuzz_input::put(s, lba, 8);
    fuzz_input::put(s, e.data, 8);
}

// Map logs as the block's replay reads them: runs of whole and partial
// groups over what the older and the newer block hold, padding between
// them, a run the drive padded and one that reaches the drive's end.
std::vector<std::vector<xt_u8>> seeds()
{
    std::vector<std::vector<xt_u8>> all;
    for (xt_u8 unit : {0, 1}) {
        std::vector<xt_u8> s{unit}, cl;
        struct run {
            xt_u64 lba;
            xt_u32 n;
            xt_u8 len;
        } runs[] = {{16, 8, 12}, {41, 3, 12}, {998, 8, 7}, {1200, 2, 9}, {3000, 16, 5}, {kCap - 3, 6, 4}};
        std::vector<std::pair<xt_u64, mentry>> ml;
        xt_u32 page = 0;
        for (const run &r : runs) {
            mentry e = entry(map_rig::map::pba(kReplayed, page++), r.len);
            e.nr_extra_lba = (xt_u8)(r.n - 1);
            ml.push_back({r.lba, e});
            for (xt_u32 k = 1; k < r.n; k++) cl.push_back(r.len);
            mentry pad{};
            pad.data = MLOG_PAD_MAP_ENTRY;
            ml.push_back({MLOG_PAD_LBA, pad});
        }
        mentry padded = entry(map_rig::map::pba(kReplayed, page++), 3);
        padded.nr_extra_lba = 1;
        ml.push_back({0xFFFFFFFFFFull, padded});
        cl.push_back(3);
        fuzz_input::put(s, ml.size(), 2);
        for (const auto &[lba, e] : ml) put_entry(s, lba, e);
        s.insert(s.end(), cl.begin(), cl.end());
        all.push_back(s);
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_write_seeds_if_asked(seeds);
    (void)map_rig::controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input::reader in{data, size};
    const xt_u32 unit = in.u8() & 1 ? 8 : 4;
    const xt_u32 n = in.u16() % (kMaxEntries + 1);
    std::vector<mlog_entry> ml(n ? n : 1);
    std::vector<bool> named(kCap, false);
    for (xt_u32 i = 0; i < n; i++) {
        ml[i].lba = in.u64();
        mentry e;
        e.data = in.u64();
        // A run longer than a map takes asserts (a check of its own): the
        // input's runs stay within it, so that most inputs reach the map.
        if (e.data != MLOG_PAD_MAP_ENTRY) e.nr_extra_lba %= 68;
        ml[i].map_entry = e.data;
        for (xt_u64 k = 0; k <= e.nr_extra_lba; k++)
            if (ml[i].lba + k < kCap) named[ml[i].lba + k] = true;
    }
    size_t rest = 0;
    const xt_u8 *clen = in.take(in.n, &rest);
    std::vector<xt_u8> cl(clen, clen + rest);
    // Lengths the input leaves out read as 16 (a log whose lengths run out
    // asserts, a check of its own).
    size_t need = 0;
    for (xt_u32 i = 0; i < n; i++)
        if (ml[i].map_entry != MLOG_PAD_MAP_ENTRY) need += ml[i].map_entry >> 56;
    if (cl.size() < need) cl.resize(need, 16);
    cl.push_back(0);

    // A map whose replay failed is made again: a start that failed takes
    // no further update.
    static map_rig::map *maps[2] = {new map_rig::map(kCap, 4), new map_rig::map(kCap, 8)};
    static bool failed[2] = {false, false};
    const int k = unit == 8;
    map_rig::map *&mp = maps[k];
    if (failed[k] || mp->frozen()) {
        delete mp;
        mp = new map_rig::map(kCap, unit);
    }
    map_rig::map &m = *mp;
    if (!m.ok || m.trim(0, kCap) != NO_ERROR || !fill(m)) std::abort();
    std::vector<mentry> before(kCap);
    for (xt_u64 l = 0; l < kCap; l++) before[l] = m.at(l);
    (void)qlm_os_console_take();

    usr_recvr_ctx c;
    usr_recvr_ctx_init(&c, &m.d, 40, 0);
    qlm_b2n_mlog b{};
    b.m_buf = ml.data();
    b.c_buf = cl.data();
    b.sid = kReplayed;
    b.mlog_off = n;
    b.clen_off = (xt_u32)(cl.size() - 1);
    qlmError rc = update_l2p_map(&c, &b);
    if (rc == NO_ERROR) rc = flex_issue_pending_update(&m.d, &c.grp);
    const std::string log = qlm_os_console_take();
    failed[k] = rc != NO_ERROR;
    if (rc == NO_ERROR && m.frozen()) {
        fprintf(stderr, "the replay froze the drive and answered 0\n%s\n", fuzz_input::tail(log).c_str());
        __builtin_trap();
    }
    if (rc != NO_ERROR) return 0;
    for (xt_u64 l = 0; l < kCap; l++) {
        const mentry was = before[l], now = m.at(l);
        if (is_equal_mentry(was, now)) continue;
        const bool was_mapped = was.data != MENTRY_NONE;
        const char *why = !named[l]                                          ? "not named by the log"
                          : was_mapped && now.data == MENTRY_NONE            ? "emptied"
                          : was_mapped && pf_loc_newer(&m.d, was, now) != 0 ? "given an older chunk"
                                                                             : nullptr;
        if (why) {
            fprintf(stderr, "LBA %llu %s: 0x%llx -> 0x%llx\n%s\n", (unsigned long long)l, why,
                    (unsigned long long)was.data, (unsigned long long)now.data, fuzz_input::tail(log).c_str());
            __builtin_trap();
        }
    }
    return 0;
}
