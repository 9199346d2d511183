// Fuzz target of the load of a copy of the system tables (master record and
// super-block table) read from superblock 0: the input is the copy's page
// unit as the media gave it, checked and expanded in both the compact form
// and the full form; a copy that holds goes into a table that the super-block
// manager's queue set-up then uses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "master_table.h"

namespace {

constexpr size_t kUnitBytes = 16 * 4096;

// A sound copy: what a format stores.
std::vector<uint8_t> seed()
{
    std::vector<uint8_t> u(kUnitBytes, 0);
    auto *t = new mim_mem_id_psafe_t();
    std::memset(t, 0, sizeof(*t));
    t->id = MIM_G_MEM_ID;
    t->total_user_mem_id = 62;
    t->user_mem_id_size = 0x10000;
    t->fmap_size = 1;
    t->open_fifo[0].m_size = 1;
    master_map_t m{};
    m.id = MASTER_MEM_ID_NEW;
    m.version = 0xFFFFFFFE;
    m.state = 12;
    m.lba_per_drive = 20480;
    std::memcpy(u.data(), &m, sizeof(m));
    copy_master_table(0, u.data() + 128, t, 0);
    delete t;
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input and ends.
    if (const char *out = getenv("QLM_FUZZ_SEED")) {
        const std::vector<uint8_t> s = seed();
        FILE *f = fopen(out, "wb");
        if (!f || fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
        fclose(f);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> unit(kUnitBytes, 0);
    std::memcpy(unit.data(), data, size < kUnitBytes ? size : kUnitBytes);
    static mim_mem_id_psafe_t table;
    for (xt_u8 nand_type : {0, 1}) {
        master_map_t m;
        char why[128];
        // A short read and a whole page unit.
        (void)mt_parse_copy(unit.data(), size, nand_type, &m, &table, why, sizeof why);
        if (!mt_parse_copy(unit.data(), unit.size(), nand_type, &m, &table, why, sizeof why)) continue;
        // What a loaded copy is used for: its block records and queues.
        xt_u32 sum = 0;
        for (xt_u32 i = 0; i < table.total_user_mem_id && i < MIM_MAX_MEM_ID; i++) sum += table.param[i].state;
        for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) sum += table.open_fifo[s].m_cnt;
        if (sum == 0xFFFFFFFFu) std::abort();
    }
    return 0;
}
