// The block FTL's built-in read benchmark on drive 0: three asynchronous
// read tests (random reads with a queue-depth limit, random reads with 512
// commands outstanding, sequential reads) and a cold-read smoke test. The
// driver sets the parameters, prepares the buffers (init_iotests), runs one
// test at a time as a thread and releases the buffers. All of its state is
// global: one benchmark per loaded library. It prints on the console.
#pragma once

#include "qlm_blk_ftl.h"

#define IOTEST_SLOTS 512u
#define IOTEST_CID_IDLE 0xFFFFu

extern xt_u32 g_test_qd;      // queue depth
extern xt_u32 g_test_wbs;     // request size of the sequential test, bytes
extern xt_u32 g_test_rbs;     // request size of the first random test, bytes
extern xt_u32 g_data_length;  // tested area, units of 2 GiB
extern xt_u32 g_test_mID1;    // super block the tests read from
extern xt_u8 is_test_done;  // set when a test thread ends (atomic)

void set_test_qd(xt_u32 v);
void set_test_wbs(xt_u32 v);
void set_test_rbs(xt_u32 v);
void set_data_length(xt_u32 v);
// Slots 0 to 511 in order in the slot FIFO, each with a 4 KiB buffer filled
// with its number's low byte; ERROR_MALLOC (nothing kept) without memory.
qlmError init_iotests(void);
// Frees the slot buffers.
qlmError release_iotests(void);
// Thread bodies (argument ignored, answer 0).
int test_read_thread1(void *arg);
int test_read_thread11(void *arg);
int test_read_thread2(void *arg);
int test_read_thread3(void *arg);

// Offset (4 KiB units) of a random read at byte `pos` of an area of `area`
// bytes: a read that would pass the area's end reads from the start.
xt_u32 iotest_random_offset(xt_u64 pos, xt_u64 area, xt_u32 rbs);
// Slot at the head of the slot FIFO (IOTEST_SLOTS when it is empty).
xt_u32 iotest_first_slot(void);
