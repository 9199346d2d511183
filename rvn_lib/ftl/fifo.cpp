// Ring print and search, the stream-id LRU table and the memory dump.
#include "fifo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "qlm_linux_funcs.h"

// Prints and searches rings of 32-bit values, tracks recently used stream ids in one shared
// 16-entry table, and dumps memory words to the log. init_lru has to run before set_lru: the table
// starts zeroed, so its entries would otherwise hold id 0 instead of the free mark -1. No lock is
// taken here, so callers must serialise access.
LRU_STRUCT g_hsid_table[LRU_TABLE_SIZE];

namespace {
constexpr xt_u32 FIFO_PRINT_PER_LINE = 16;
// Entries formatted before the print gives up.
constexpr xt_u32 FIFO_PRINT_MAX = 257;
constexpr size_t FIFO_LINE_LEN = 256;
constexpr xt_u16 LRU_AGE_MAX = 0x8000;
constexpr xt_u32 DUMP_WORDS_PER_LINE = 16;
}  // namespace

void fifo_print(const FIFO *fifo, xt_u8 dev_id)
{
    char line[FIFO_LINE_LEN] = {};
    size_t used = 0;
    for (xt_u32 k = 0; k < fifo->m_cnt; k++) {
        int n = snprintf(line + used, sizeof(line) - used, "%6d", (int)fifo->m_array[fifo_index(fifo, k)]);
        // snprintf returns the length it wanted, so the clamp keeps the remaining size from
        // wrapping below zero.
        if (n > 0) used = std::min(sizeof(line) - 1, used + (size_t)n);
        if ((k + 1) % FIFO_PRINT_PER_LINE == 0 || k + 1 == fifo->m_cnt) {
            rvn_log(dev_id, RVN_BLK, PL_ACT, "%s \n", line);
            line[0] = 0;
            used = 0;
        }
        if (k + 1 == FIFO_PRINT_MAX) {
            rvn_log(dev_id, RVN_BLK, PL_ACT, "Fifo len is larger than 16\n");
            return;
        }
    }
}

// Hands back the array slot, not the queue position: with m_size 8 and m_from 6, a match at k = 3
// gives 1. On a miss *index stays unwritten.
qlmError fifo_search(const FIFO *fifo, FIFO_TYPE value, xt_u32 *index)
{
    for (xt_u32 k = 0; k < fifo->m_cnt; k++) {
        xt_u32 i = fifo_index(fifo, k);
        if (fifo->m_array[i] == value) {
            if (index) *index = i;
            return STATUS_SEARCH_FOUND;
        }
    }
    return STATUS_SEARCH_NOT_FOUND;
}

void init_lru(void)
{
    for (auto &e : g_hsid_table) e.sid = -1;
}

void lru_test(void) { init_lru(); }

void clear_lru_index(xt_u16 index)
{
    if (index < LRU_TABLE_SIZE) g_hsid_table[index].sid = -1;
}

void clear_lru_value(xt_16 sid)
{
    for (auto &e : g_hsid_table) {
        if (e.sid == sid) {
            e.sid = -1;
            return;
        }
    }
}

xt_u16 set_lru(xt_16 sid, xt_16 *replaced)
{
    // Ages stop at 0x8000; a wrap to 0 would make the oldest entry look newest.
    for (auto &e : g_hsid_table)
        if (e.age < LRU_AGE_MAX) e.age++;
    int pick = -1;
    for (int i = 0; i < LRU_TABLE_SIZE; i++)
        if (g_hsid_table[i].sid == sid) pick = i;
    for (int i = 0; pick < 0 && i < LRU_TABLE_SIZE; i++)
        if (g_hsid_table[i].sid == -1) pick = i;
    // Reached only with a full table; on equal ages the lowest index is evicted.
    if (pick < 0) {
        pick = 0;
        for (int i = 1; i < LRU_TABLE_SIZE; i++)
            if (g_hsid_table[i].age > g_hsid_table[pick].age) pick = i;
    }
    // Yields sid itself on a hit, -1 for a free entry, else the evicted id.
    if (replaced) *replaced = g_hsid_table[pick].sid;
    g_hsid_table[pick].sid = sid;
    g_hsid_table[pick].age = 0;
    return (xt_u16)pick;
}

void print_lru(void) {}

void dump_mem(xt_u8 dev_id, const char *label, const void *buf, xt_u32 length, xt_u32 size)
{
    qlm_udelay(10000);
    rvn_log(dev_id, RVN_LOG, PL_ACT, "%s %s %p len %d byte. size %d\n", __func__, label, buf, (int)length, (int)size);
    const xt_u32 words = length / 4;
    // Worst case fits exactly: 9 for offset and colon, 15 * 9 + 8 for the words, 1 terminator =
    // 153.
    char line[8 + DUMP_WORDS_PER_LINE * 9 + 1];
    size_t used = 0;
    for (xt_u32 w = 0; w < words; w++) {
        xt_u32 v;
        // memcpy allows an unaligned buf; trailing bytes beyond the last whole word are not
        // dumped.
        memcpy(&v, static_cast<const xt_u8 *>(buf) + 4 * w, sizeof(v));
        const xt_u32 col = w % DUMP_WORDS_PER_LINE;
        if (col == 0) used = (size_t)snprintf(line, sizeof(line), "%4x:", w * 4);
        used += (size_t)snprintf(line + used, sizeof(line) - used, col == DUMP_WORDS_PER_LINE - 1 ? "%08x" : "%08x ", v);
        if (col == DUMP_WORDS_PER_LINE - 1) {
            rvn_log(dev_id, RVN_LOG, PL_ACT, "%s\n", line);
            used = 0;
        }
    }
    line[used] = 0;
    rvn_log(dev_id, RVN_LOG, PL_ACT, "%s\n", line);
}
