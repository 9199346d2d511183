// Generic memory pool: a backing pool of 4 KiB chunks allocated once, and
// clients that borrow chunks on demand and present them as one linear byte
// array; plus a small FIFO of buffer indexes with which a user hands whole
// client sets around.
#pragma once

#include "fifo.h"
#include "qlm_blk_ftl.h"

#define QLM_MM_CHUNK 4096u
#define QLM_MM_TABLE_FAN 512u
#define QLM_MM_MAX_CHUNKS (QLM_MM_TABLE_FAN * QLM_MM_TABLE_FAN)  // 1 GiB
#define QLM_MM_CLI_BUFS 10
#define QLM_MM_CLI_PER_BUF 3
#define QLM_MM_STEP_SIZE 32
// Chunks left in a backing pool at which the drive counts as running low.
#define QLM_MM_LOW_CHUNKS 1023
#define QLM_MM_BAD_INDEX 0xDEADBEEFu

enum { MM_VAR_ARRAY = 0, MM_STACK = 1, MM_QUEUE = 2 };

// A byte position: chunk number and byte within the chunk.
typedef struct qlm_mm_data_ptr {
    xt_u32 index_l2;
    xt_u32 index_l3;
} qlm_mm_data_ptr;

static inline qlm_mm_data_ptr mm_trans_data_ptr(xt_u64 off)
{
    return qlm_mm_data_ptr{static_cast<xt_u32>(off >> 12), static_cast<xt_u32>(off & 0xFFF)};
}

struct qlm_mm;
struct qlm_gen_mm;

typedef struct qlm_mm_ops {
    qlmError (*del)(struct qlm_mm *mm);
    qlmError (*put)(struct qlm_mm *mm, qlm_mm_data_ptr pos, xt_u32 n);
    qlmError (*free)(struct qlm_mm *mm);
    qlmError (*push)(struct qlm_mm *mm, const void *src);
    qlmError (*pop)(struct qlm_mm *mm, void *dst);
    qlmError (*write)(struct qlm_mm *mm, const void *src, qlm_mm_data_ptr pos, xt_u32 len);
    qlmError (*read)(struct qlm_mm *mm, void *dst, qlm_mm_data_ptr pos, xt_u32 len);
    qlmError (*addr)(struct qlm_mm *mm, qlm_mm_data_ptr pos, void **out);
} qlm_mm_ops;

// A pool or a client.
typedef struct qlm_mm {
    xt_u64 mem_size;   // capacity in chunks
    xt_u64 offset;
    xt_u64 avil_size;  // pool: chunks it still has; client: chunks it holds
    xt_u64 type;
    void *mm_handle;   // qlm_mm_pool_int or qlm_mm_cli_var_array
    struct qlm_gen_mm *gen_mm_entry;
    const qlm_mm_ops *mm_ops;
} qlm_mm;

// Chunk table: a root page of 512 second-level pages of 512 chunk pointers.
typedef void **qlm_mm_table;

typedef struct qlm_mm_pool_int {
    qlm_spinlock_t mm_lock;
    xt_u32 free_index;     // next chunk to lend
    xt_u32 release_index;  // next slot for a returned chunk
    xt_u32 full_flag;      // 1 while every chunk is in the pool
    qlm_mm_table *mem_root;
} qlm_mm_pool_int;

typedef struct qlm_mm_cli_var_array {
    qlm_spinlock_t mm_lock;
    xt_u32 free_index;
    xt_u32 release_index;
    xt_u32 step_size;
    xt_u32 init_flag;
    xt_u8 init_val;
    qlm_mm_data_ptr tail_ptr;  // the furthest end written
    qlm_mm_table *mem_root;
    qlm_mm *pool_entry;
    qlm_mul_drv *qlm_muldrv;
} qlm_mm_cli_var_array;

typedef struct qlm_gen_mm {
    xt_u32 mm_type;
    FIFO mm_cli_fifo;
    FIFO_TYPE mm_cli_fifo_array[QLM_MM_CLI_BUFS];
    qlm_spinlock_t cli_fifo_lock;
    qlm_mm *mm_cli[QLM_MM_CLI_BUFS][QLM_MM_CLI_PER_BUF];
    qlm_mm *mm_pool;
} qlm_gen_mm;

qlm_gen_mm *new_gen_mem_pool(xt_u32 pool_size, xt_u32 type, qlm_mul_drv *drive);
qlmError new_mm_pool(qlm_mm **out, xt_u32 size);
qlmError new_mm_cli_var_array(qlm_mm **out, xt_u32 size, qlm_mul_drv *drive);
qlmError get_mem_from_pool_var_array(qlm_mm *cli, xt_u32 n);
qlmError check_avail_size_var_array(qlm_mm *cli, qlm_mm_data_ptr pos);
qlmError write_mem_cli_var_array(qlm_mm *cli, const void *src, qlm_mm_data_ptr pos, xt_u32 len);
// Answers ERROR_ASSERT (or ERROR_DEVICE_GONE) when the range lies beyond the
// chunks the client holds and ERROR_MALLOC when a chunk is missing on the
// way; the destination is then not (wholly) filled.
qlmError read_mem_cli_var_array(qlm_mm *cli, void *dst, qlm_mm_data_ptr pos, xt_u32 len);
qlmError write_big_array(qlm_mm *cli, xt_u32 elem_size, xt_u32 idx, const void *buf);
qlmError read_big_array(qlm_mm *cli, xt_u32 elem_size, xt_u32 idx, void *buf);
qlmError addr_mem_cli_var_array(qlm_mm *cli, qlm_mm_data_ptr pos, void **out);
qlmError put_mem_cli_var_array(qlm_mm *cli, qlm_mm_data_ptr pos, xt_u32 n);
qlmError free_mem_cli_var_array(qlm_mm *cli);
qlmError reset_mm_cli_size_var_array(qlm_mm *cli);
void dump_mm_cli_info(qlm_mm *cli);
qlmError push_mm_cli_fifo(qlm_mul_drv *drive, qlm_gen_mm *gen, xt_u32 buf_idx);
xt_u32 pull_mm_cli_fifo(qlm_mul_drv *drive, qlm_gen_mm *gen);
void reset_mm_cli(qlm_mul_drv *drive, qlm_gen_mm *gen);
qlmError del_mem_cli_var_array(qlm_mm *cli);
qlmError del_mem_pool(qlm_mm *pool);
void del_gen_mem(qlm_gen_mm *gen);
