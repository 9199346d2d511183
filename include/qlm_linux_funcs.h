// Services the driver qlmvdriver offers to the kernel libraries: memory,
// threads, time, printing, host log files, the card (registers, NOR flash,
// life counters) and the NVMe queues. The first groups are implemented in
// platform/os, the card and NVMe groups in platform/driver on top of the
// simulated drive.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "osal.h"
#include "qlm_types.h"

struct rvn_nvme_rw_command;
struct qlm_nvme_status;

// ---------------------------------------------------------------------------
// Memory and strings. A null result means no memory; every allocation is
// zero-filled.
// ---------------------------------------------------------------------------
void *qlm_malloc(size_t size);
void *qlm_malloc_atomic(size_t size);
void qlm_mfree(void *p);
void qlm_kfree(void *p);
void *qlm_valloc(size_t size);
void *qlm_vmalloc(size_t size);
void qlm_vfree(void *p);
void qlm_free(void *p);
// 2^order pages of 4 KiB, page aligned.
#define QLM_PAGE_SIZE 4096
void *qlm_alloc_pages(unsigned int order, xt_u32 gfp);
void *qlm_alloc_pages_node(unsigned int order, int node, xt_u32 gfp);
void *qlm_alloc_pages_atomic(unsigned int order);
void qlm_free_pages(void *addr, unsigned int order);
// Host memory still free, in bytes.
xt_u64 qlm_get_freeram(void);

void *qlm_memset(void *dst, int c, size_t n);
void *qlm_memcpy(void *dst, const void *src, size_t n);
char *qlm_strcpy(char *dst, const char *src);
char *qlm_strncat(char *dst, const char *src, size_t n);
int qlm_strcmp(const char *a, const char *b);
unsigned long qlm_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long qlm_copy_from_user(void *to, const void *from, unsigned long n);
// Non-zero when the caller holds capability `cap` (21: administration).
int qlm_capable(int cap);

// ---------------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------------
typedef int (*qlm_thread_fn)(void *arg);
typedef int (*qlm_wait_cond_fn)(void *arg);

// Creates and starts a named thread; its handle is stored in *slot before the
// body runs and is also the answer (null: no thread). The thread's pid is
// readable as soon as the call returns.
struct qlm_task *qlm_thread_create(struct qlm_task **slot, qlm_thread_fn fn, void *arg, const char *name);
struct qlm_task *qlm_thread_create_on_node(struct qlm_task **slot, qlm_thread_fn fn, void *arg, int node,
                                           const char *name);
// Waits on `wq` until cond(arg) answers non-zero; 0 then.
int qlm_thread_wait_event_interruptible(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg);
// Same with a time-out in ticks: 0 when it passed with the condition still
// false, otherwise the ticks left (at least 1).
long qlm_thread_wait_event_timeout(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg, long ticks);
// Same with a time-out in microseconds: non-zero when cond(arg) answered
// non-zero, 0 when the time passed with it still false.
int qlm_thread_wait_event_timeout_us(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg, xt_u64 us);
void qlm_schedule(void);
// Ends the calling thread (created by qlm_thread_create); never returns.
[[noreturn]] void qlmvdriver_do_exit(int pid);

// Placement. Real-time class and nice values are recorded on the thread and
// applied where the host allows it; CPU masks are applied as affinity.
int qlm_set_realtime_thread(struct qlm_task *t);
int qlm_set_user_nice(struct qlm_task *t, int nice);
int qlm_task_nice(struct qlm_task *t);
int qlm_task_is_realtime(struct qlm_task *t);
int qlm_set_thd_cpu_group_mask(struct qlm_task *t, const qlm_cpumask_t *mask);
int qlm_cpu_pin_enable(void);
int qlm_bind_thread_to_cpu(struct qlm_task *t, int cpu);
int qlm_set_cpus_node(struct qlm_task *t, int node);
unsigned int qlm_nr_cpu_ids(void);
// Next CPU of `mask` after `cpu` (-1 starts the walk); qlm_nr_cpu_ids() when
// none is left.
int qlm_cpumask_next(int cpu, const qlm_cpumask_t *mask);
int qlm_get_cpuid(void);

// ---------------------------------------------------------------------------
// Time and pseudo-random numbers.
// ---------------------------------------------------------------------------
xt_u64 qlm_gettimeus(void);  // monotonic microseconds
void qlm_usleep(xt_u64 us);
// Sleep that a stop request of the calling thread cuts short; 0 when the full
// time passed, otherwise the microseconds left.
xt_u64 qlm_usleep_interruptible(xt_u64 us);
void qlm_msleep(xt_u32 ms);
void qlm_udelay(xt_u64 us);  // busy wait (a short gap after a card command: kept by the card)
typedef struct qlm_timeval {
    xt_64 tv_sec;
    xt_64 tv_usec;
} qlm_timeval;
void qlm_do_gettimeofday(qlm_timeval *tv);
// Per-thread generator: the same seed gives the same sequence in the seeding
// thread. Values are 31 bits.
void qlm_srand(xt_u32 seed);
xt_u32 qlm_random(void);

// ---------------------------------------------------------------------------
// Output.
// ---------------------------------------------------------------------------
int qlm_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The console printers of the libraries' message routing: error code, drive
// index (255 = none), level, module name, then the message.
int qlm_ftl_vprintk(int err, xt_u32 drive, xt_u32 level, const char *module_name, const char *fmt, va_list args);
int qlm_ftl_vprintk_extra(int err, xt_u32 drive, xt_u32 level, const char *module_name, const char *fmt,
                          va_list args);
void qlm_dump_stack(void);
// Fatal stop naming the drive.
[[noreturn]] void qlm_panic(xt_u32 drive, const char *text);

// Host log files, numbered by qlm_logtype; 0 = opened. A write goes to the
// file of its type once opened.
int qlm_initlog(int type);
int qlm_log_write(int type, const void *buf, size_t len);
int qlm_logprintf(int type, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qlm_flushlog(int type);
int qlm_closelog(int type);

extern const xt_u32 qlm_driver_version;
extern const char qlm_sw_version_str[];

// ---------------------------------------------------------------------------
// Card and NVMe services, by device handle (implemented in platform/driver).
// ---------------------------------------------------------------------------
// Open count (>= 0), negative when the node cannot be opened.
int qlm_device_open(const char *node_name, handle *h);
int qlm_device_close(handle h);

xt_u32 qlm_reg_read(handle h, xt_u32 reg);
void qlm_reg_write(handle h, xt_u32 reg, xt_u32 value);
// Feature 10 fills the 384-byte geometry descriptor; 0 = filled.
int qlm_get_card_feature(handle h, xt_u32 feature, void *buf, xt_u32 len);

int qlm_spi_init_read_only(handle h);
int qlm_spi_init(handle h);
int qlm_nor_flash_read(handle h, xt_u32 addr, xt_u32 len, void *buf);
int spi_write_data(handle h, xt_u32 addr, xt_u32 len, const void *src);
int spi_erase_data(handle h, xt_u32 addr, xt_u32 len);
void qlm_spi_exit(handle h);
int driver_nor_dump_ctrl(handle h, int enable, int wait);
int driver_update_nor_dump_sector(handle h, xt_u32 sector);

int qlm_capacitor_issue(handle h, xt_u32 cmd, xt_u32 arg);
// Life counters kept by the driver: four 32-bit words.
int qlm_lifecnt_read(handle h, xt_u32 type, xt_u32 *words);
int qlm_lifecnt_add(handle h, const xt_u32 *rec);
// cmd = {0x1FFF, channel or inner index, die}
int qlm_nand_reset(handle h, const xt_u16 *cmd);
int qlm_trigger_pf(handle h);
// 0 and (flag, value) of an injected feature value.
int qlm_vu_get_feat_data(handle h, xt_u32 feature, xt_u32 *flag, xt_u32 *value);
void qlm_hw_hang_handler(void *drive_ctx);
// Blocks until the drive has finished moving the data of `block` after a
// power loss (drive context of the block FTL, the PBA of the last write unit
// before the flush point, the stream the block goes to); 0 when done.
int qlm_wait_datamove_done(void *mdrv, xt_u64 b2n_pba, xt_u32 new_stream, xt_u32 block);

// Submission of a command slot (its first member is the command); negative
// means not queued.
int qlm_submit_nvme_cmd(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async);
int qlm_submit_nvme_cmd_new(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async);
int qlm_submit_nvme_cmd_wr(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async);
int qlm_submit_invalid_cmd(handle h, xt_u32 qid);
int qlm_check_nvme(handle h, struct qlm_nvme_status *st);
xt_u32 qlm_get_nvmeq_sq_pt(handle h, xt_u32 qid, xt_u32 which);
xt_u32 qlm_get_nvmeq_cq_pt(handle h, xt_u32 qid, xt_u32 which);
xt_u32 qlm_get_nvmeq_cq_phase(handle h, xt_u32 qid);
// Hands every pending completion entry of queue `driver_qp` to the device
// layer's dispatcher; answers how many.
int qlmv_process_cq(void *driver_qp, int poll, xt_u64 ctrl);
// The same for every queue of the drive, after one look at what the card
// completed; answers how many, or a negative errno.
int qlmv_process_all_cq(handle h);
// Completion interrupts of the drive on (1) or off (0); while off, entries
// wait in their queues for qlmv_process_cq. 0 or a negative errno.
int qlmv_set_dce_irq(handle h, int enable);
int qlmv_free_nvmeq(void *driver_handle, xt_u32 qid, xt_u32 fr_flag);
// The device layer will read nothing of the block at hardware PBA hw_pba
// (the planes outside bd_pl_mask) before it erases it again: the drive may
// give back what its data takes. Its pages stay programmed. 0 or a
// negative errno.
int qlmv_release_block(handle h, xt_u64 hw_pba, xt_u8 bd_pl_mask);
// Data tokens of the driver (host pages of a read). qlm_split_token carves
// the chunks listed (indices into the token, 0xFFFF ends the list) into a
// token of their own and leaves *lp_bitmap describing its chunks; 0 when
// done. qlm_split_token_release frees such a token (*count: buffers it held).
// qlmv_get_addr_from_token answers the host address behind token + offset,
// null when there is none.
int qlm_split_token(handle h, void *token, const xt_u16 *list, xt_u32 n, xt_u64 *lp_bitmap, void *prd_buff,
                    void **new_token);
int qlm_split_token_release(handle h, void *token, xt_u32 *count);
// A token of `count` buffers for one command, written into *host_addr:
// mode 1, one 4 KiB page per entry; mode 2, one chunk per entry, chunk i at
// list[i] up to list[i + 1] (count + 1 entries). The list is copied; the
// token is released with qlm_split_token_release. 0 or a negative errno.
int qlm_user_set_pagelist(handle h, void **list, void **host_addr, xt_u32 count, xt_u32 mode, xt_u32 flag);
void *qlmv_get_addr_from_token(handle h, void *addr);
void qlmv_dump_driver_counter(void *driver_handle);
void qlmv_dump_driver_polling_profile(handle h);
// Prints the commands of queue qid the driver holds (the device layer's view
// of its ring positions and free slots given for comparison).
void qlmv_dump_nvme_cmd(handle h, xt_u32 qid, xt_u32 sq_head, xt_u32 cq_head, xt_u32 free_cnt);
int qlmvdriver_kmem_verify_ptr(const void *ptr, xt_u32 drive);
