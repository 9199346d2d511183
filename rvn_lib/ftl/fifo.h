// Ring of 32-bit values used for block and id queues in both libraries, a
// 16-entry least-recently-used table of stream ids and a hexadecimal memory
// dump into the log. Each owner guards its rings with its own lock.
#pragma once

#include "qlm_types.h"

typedef xt_u32 FIFO_TYPE;

// Entry k (0 <= k < m_cnt) lies at m_array[(m_from + k) % m_size]; a push
// stores at m_to, a pull takes m_from, both wrap at m_size.
typedef struct FIFO {
    xt_u32 m_from;
    xt_u32 m_to;
    xt_u32 m_cnt;
    xt_u32 m_size;
    FIFO_TYPE *m_array;
} FIFO;

// Array index of entry k of the queue.
static inline xt_u32 fifo_index(const FIFO *f, xt_u32 k)
{
    xt_u32 i = f->m_from + k;
    return i >= f->m_size ? i - f->m_size : i;
}

// Empties the ring and binds it to `array` of `size` entries.
static inline void fifo_reset(FIFO *f, FIFO_TYPE *array, xt_u32 size)
{
    f->m_from = f->m_to = f->m_cnt = 0;
    f->m_size = size;
    f->m_array = array;
}
// Stores value at m_to; 1 when stored, 0 when the ring is full.
static inline int fifo_push(FIFO *f, FIFO_TYPE value)
{
    if (f->m_cnt >= f->m_size) return 0;
    f->m_array[f->m_to] = value;
    f->m_to = f->m_to + 1 == f->m_size ? 0 : f->m_to + 1;
    f->m_cnt++;
    return 1;
}
// Takes the oldest entry into *value; 1 when taken, 0 when empty.
static inline int fifo_pull(FIFO *f, FIFO_TYPE *value)
{
    if (f->m_cnt == 0) return 0;
    if (value) *value = f->m_array[f->m_from];
    f->m_from = f->m_from + 1 == f->m_size ? 0 : f->m_from + 1;
    f->m_cnt--;
    return 1;
}
// The oldest entry; only for a ring that is not empty.
static inline FIFO_TYPE fifo_peek(const FIFO *f) { return f->m_array[f->m_from]; }
// The newest entry; only for a ring that is not empty.
static inline FIFO_TYPE fifo_peek_last(const FIFO *f) { return f->m_array[fifo_index(f, f->m_cnt - 1)]; }

void fifo_print(const FIFO *fifo, xt_u8 dev_id);
// STATUS_SEARCH_FOUND with the array index of the first entry equal to value
// (queue order), or STATUS_SEARCH_NOT_FOUND.
qlmError fifo_search(const FIFO *fifo, FIFO_TYPE value, xt_u32 *index);

typedef struct LRU_STRUCT {
    xt_16 sid;  // stream id, -1 = free
    xt_u16 age;
} LRU_STRUCT;

#define LRU_TABLE_SIZE 16
extern LRU_STRUCT g_hsid_table[LRU_TABLE_SIZE];

void init_lru(void);
void lru_test(void);
void clear_lru_index(xt_u16 index);
void clear_lru_value(xt_16 sid);
// Takes an entry for the stream id; hands back the id it held before.
xt_u16 set_lru(xt_16 sid, xt_16 *replaced);
void print_lru(void);

// Logs length / 4 words of buf, sixteen a line, for the drive.
void dump_mem(xt_u8 dev_id, const char *label, const void *buf, xt_u32 length, xt_u32 size);
