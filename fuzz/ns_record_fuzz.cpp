// Fuzz target of the check a saved namespace record passes at the start,
// before its device entries are taken from the pool: the input's first byte
// gives the pool's size (1 to 256 entries), the next the entry size (2^shift
// sectors, shift 0 to 63), the rest the 64-byte record as stored (what the
// input leaves out reads as zero). A record taken names only entries inside
// the pool, as many as its sectors take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_seed.h"
#include "qlm_namespace.h"

namespace {

// A namespace of three entries of 2^21 sectors in two runs, in a pool of 8.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(2 + sizeof(ns_entry_t), 0);
    s[0] = 7;
    s[1] = 21;
    ns_entry_t r{};
    r.ns_lba_cnt = 3ull << 21;
    r.nr_runs = 2;
    r.runs[0] = {0, 1};
    r.runs[1] = {5, 2};
    memcpy(&s[2], &r, sizeof r);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a record as saved) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const xt_u32 pool = (xt_u32)data[0] + 1, shift = data[1] & 63;
    ns_entry_t rec;
    memset(&rec, 0, sizeof rec);
    memcpy(&rec, data + 2, size - 2 < sizeof rec ? size - 2 : sizeof rec);
    if (!namespace_saved_record_fits(&rec, shift, pool)) return 0;
    if (!rec.ns_lba_cnt || rec.nr_runs > NS_ENTRY_RUNS) std::abort();
    unsigned __int128 entries = 0;
    for (xt_u32 k = 0; k < rec.nr_runs; k++) {
        const unsigned __int128 end = (unsigned __int128)rec.runs[k].first + rec.runs[k].count;
        if (rec.runs[k].first >= pool || end > pool) std::abort();
        entries += rec.runs[k].count;
    }
    if (entries != (rec.ns_lba_cnt >> shift)) std::abort();
    return 0;
}
