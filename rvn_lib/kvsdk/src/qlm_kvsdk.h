/* qlm_kvsdk: append-only blocks on the drive's namespaces for host key-value
 * stores. The interface of the shared library; usable from C and C++. */
#ifndef QLM_KVSDK_H
#define QLM_KVSDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisation flags of resource_dev_info. */
#define QKV_FLAG_CLEAN 0x1u       /* discard the drive's key-value content, start empty */
#define QKV_FLAG_DIRECT_READ 0x2u /* reads go through a direct-I/O descriptor */
#define QKV_FLAG_MODE1 0x4u       /* one stream per namespace; clear: one namespace, several streams */

typedef struct resource_s {
    uint32_t page_size; /* always 4096 */
    uint32_t block_cnt; /* blocks of the namespace */
} resource_t;

enum status {
    S_OK = 0,
    S_NOTFOUND = 1,
    S_CORRUPTION = 2,
    S_NOTSUPPORTED = 3,
    S_INVALIDARGUMENT = 4,
    S_IOERROR = 5,
    S_EXIST = 6,
    S_FULL = 7,
};

enum pl_debug { PL_ERR = 0, PL_WARN = 1, PL_ACT = 2, PL_VERB = 3, PL_VERBI = 4 };

/* nsid is a namespace index in mode 1 and a stream number in mode 2. */
enum status resource_dev_info(uint32_t *nsid, resource_t *res, int flag);
/* size: sectors of a namespace to create. */
enum status resource_dev_info_size(uint32_t *nsid, resource_t *res, int flag, uint32_t size);
enum status resource_allocate_block(uint32_t nsid, uint32_t *block, uint64_t *block_size);
/* Appends size bytes at the block's end; offset is 0 or the block's current end. */
enum status resource_write(uint32_t nsid, uint32_t block, uint64_t offset, const void *buf, uint64_t size);
enum status resource_read(uint32_t nsid, uint32_t block, uint64_t offset, void *buf, uint64_t size);
/* tail: bytes written; block_size: room left. */
enum status resource_check_tail(uint32_t nsid, uint32_t block, uint64_t *tail, uint64_t *block_size);
enum status resource_close_block(uint32_t nsid, uint32_t block);
enum status resource_release_block(uint32_t nsid, uint32_t block);
enum status resource_exit(uint32_t nsid);

#ifdef __cplusplus
}
#endif

#endif
